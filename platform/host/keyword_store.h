// Registry stand-ins the NDIS host offers: an adapter's keyword store and the folder of files a driver may open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace host {

// One registry value as the store keeps it.
struct KeywordValue {
    enum class Kind { Integer, String, MultiString, Binary };
    Kind kind = Kind::Integer;
    ULONG integer = 0;
    bool hex = false;                    // written as NdisParameterHexInteger
    std::u16string text;                 // String
    std::vector<std::u16string> strings; // MultiString
    std::vector<UCHAR> binary;           // Binary

    static KeywordValue of_int(ULONG value, bool hex = false);
    static KeywordValue of_string(std::string_view value);
    static KeywordValue of_multi_string(const std::vector<std::string>& values);
    static KeywordValue of_binary(std::span<const UCHAR> bytes);
    std::string describe() const;  // "0x1f", "\"text\"", "[\"a\", \"b\"]", "<4 bytes>"
    bool operator==(const KeywordValue&) const = default;
};

// A value the driver wrote through NdisWriteConfiguration.
struct RegistryWrite {
    std::string keyword;
    KeywordValue value;
    std::uint64_t at_ns = 0;
};

// The keywords of one adapter (or of the driver). Keyword match is case-insensitive; the spelling first set is kept.
class KeywordStore {
public:
    void set_int(std::string_view keyword, ULONG value);
    void set_string(std::string_view keyword, std::string_view value);
    void set_multi_string(std::string_view keyword, const std::vector<std::string>& values);
    void set_binary(std::string_view keyword, std::span<const UCHAR> bytes);
    void set(std::string_view keyword, KeywordValue value);
    // "NetworkAddress" as the registry holds it: hexadecimal digits, two per byte.
    void set_network_address(std::span<const UCHAR> bytes);
    void remove(std::string_view keyword);
    void clear();

    std::optional<KeywordValue> get(std::string_view keyword) const;
    std::optional<ULONG> get_int(std::string_view keyword) const;
    std::optional<std::string> get_string(std::string_view keyword) const;
    std::vector<std::string> keywords() const;
    // Values the driver wrote, in order.
    const std::vector<RegistryWrite>& writes() const { return writes_; }

    // Used by the NDIS calls.
    const KeywordValue* find(std::u16string_view keyword) const;
    void record_write(std::u16string_view keyword, KeywordValue value, std::uint64_t at_ns);

private:
    struct Entry {
        std::u16string keyword;
        KeywordValue value;
    };
    Entry* find_entry(std::u16string_view keyword);
    std::vector<Entry> entries_;
    std::vector<RegistryWrite> writes_;
};

// Files NdisOpenFile can reach: an in-memory set first, then a folder. Names are plain file names (no paths),
// matched without regard to case.
class FileStore {
public:
    void set_folder(std::filesystem::path folder) { folder_ = std::move(folder); }
    void put(std::string name, std::vector<UCHAR> bytes);
    void remove(std::string_view name);
    void clear();
    // Null when the name is not a plain file name or no such file exists.
    std::optional<std::vector<UCHAR>> load(std::u16string_view name) const;
    static bool is_plain_file_name(std::u16string_view name);

private:
    std::optional<std::filesystem::path> folder_;
    std::map<std::string, std::vector<UCHAR>> files_;  // lower-case name -> contents
};

// Conversions between the drivers' counted wide strings and host text (ASCII case folding only).
std::u16string widen(std::string_view text);
std::string narrow(std::u16string_view text);
std::u16string fold_case(std::u16string_view text);

}  // namespace host
