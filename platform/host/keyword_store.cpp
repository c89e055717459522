// Keyword store and file store of the NDIS host: registry values by case-insensitive keyword, files by plain name.
#include "host/keyword_store.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace host {

// Each char becomes the code unit of its unsigned byte value, with no UTF-8 decoding, so a
// two-byte UTF-8 letter turns into two code units, each in 0x80–0xFF.
std::u16string widen(std::string_view text) {
    std::u16string wide;
    wide.reserve(text.size());
    for (char c : text) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return wide;
}

// Any code unit at or above 0x80 becomes '?', so narrow(widen(s)) gives back s only when s is
// plain ASCII.
std::string narrow(std::u16string_view text) {
    std::string result;
    result.reserve(text.size());
    for (char16_t c : text) result.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return result;
}

// Only A–Z are folded, so keywords that differ in the case of a non-ASCII letter never match each
// other.
std::u16string fold_case(std::u16string_view text) {
    std::u16string folded(text);
    for (auto& c : folded)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return folded;
}

KeywordValue KeywordValue::of_int(ULONG value, bool hex) {
    KeywordValue v;
    v.kind = Kind::Integer;
    v.integer = value;
    v.hex = hex;
    return v;
}

KeywordValue KeywordValue::of_string(std::string_view value) {
    KeywordValue v;
    v.kind = Kind::String;
    v.text = widen(value);
    return v;
}

KeywordValue KeywordValue::of_multi_string(const std::vector<std::string>& values) {
    KeywordValue v;
    v.kind = Kind::MultiString;
    for (const auto& s : values) v.strings.push_back(widen(s));
    return v;
}

KeywordValue KeywordValue::of_binary(std::span<const UCHAR> bytes) {
    KeywordValue v;
    v.kind = Kind::Binary;
    v.binary.assign(bytes.begin(), bytes.end());
    return v;
}

// The Integer case prints into a 16-byte buffer, and snprintf cuts off anything longer than 15
// characters.
std::string KeywordValue::describe() const {
    switch (kind) {
        case Kind::Integer: {
            char text[16];
            std::snprintf(text, sizeof(text), hex ? "0x%x" : "%u", integer);
            return text;
        }
        case Kind::String: return "\"" + narrow(text) + "\"";
        case Kind::MultiString: {
            std::string all = "[";
            for (std::size_t i = 0; i < strings.size(); ++i) all += (i ? ", \"" : "\"") + narrow(strings[i]) + "\"";
            return all + "]";
        }
        case Kind::Binary: return "<" + std::to_string(binary.size()) + " bytes>";
    }
    // Reached only when kind holds a value outside the four enumerators.
    return "?";
}

// A linear scan that folds every stored keyword again on each call. set and record_write add an
// entry only when this finds none, so each folded keyword has at most one entry.
KeywordStore::Entry* KeywordStore::find_entry(std::u16string_view keyword) {
    const std::u16string folded = fold_case(keyword);
    for (auto& entry : entries_)
        if (fold_case(entry.keyword) == folded) return &entry;
    return nullptr;
}

const KeywordValue* KeywordStore::find(std::u16string_view keyword) const {
    // Reuses the non-const search. The result is handed back only as a pointer to const.
    const Entry* entry = const_cast<KeywordStore*>(this)->find_entry(keyword);
    return entry != nullptr ? &entry->value : nullptr;
}

// Replacing an entry keeps its first spelling. Setting "speed" after "Speed" changes the value,
// but keywords() still reports "Speed".
void KeywordStore::set(std::string_view keyword, KeywordValue value) {
    const std::u16string wide = widen(keyword);
    if (Entry* entry = find_entry(wide)) {
        entry->value = std::move(value);
        return;
    }
    entries_.push_back(Entry{wide, std::move(value)});
}

void KeywordStore::set_int(std::string_view keyword, ULONG value) { set(keyword, KeywordValue::of_int(value)); }
void KeywordStore::set_string(std::string_view keyword, std::string_view value) {
    set(keyword, KeywordValue::of_string(value));
}
void KeywordStore::set_multi_string(std::string_view keyword, const std::vector<std::string>& values) {
    set(keyword, KeywordValue::of_multi_string(values));
}
void KeywordStore::set_binary(std::string_view keyword, std::span<const UCHAR> bytes) {
    set(keyword, KeywordValue::of_binary(bytes));
}

// Writes two upper-case hex digits per byte with no separators, so bytes 00 1A 2B become "001A2B".
// pair holds two digits plus the terminator.
void KeywordStore::set_network_address(std::span<const UCHAR> bytes) {
    std::string text;
    for (UCHAR b : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof(pair), "%02X", b);
        text += pair;
    }
    set_string("NetworkAddress", text);
}

// Erases every entry whose folded keyword matches, not just the first one.
void KeywordStore::remove(std::string_view keyword) {
    const std::u16string folded = fold_case(widen(keyword));
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return fold_case(e.keyword) == folded; }),
                   entries_.end());
}

// Also drops the write log, so writes() is empty afterwards.
void KeywordStore::clear() {
    entries_.clear();
    writes_.clear();
}

std::optional<KeywordValue> KeywordStore::get(std::string_view keyword) const {
    const KeywordValue* value = find(widen(keyword));
    if (value == nullptr) return std::nullopt;
    return *value;
}

// A keyword stored as another kind reads as absent here, the same as a missing one.
std::optional<ULONG> KeywordStore::get_int(std::string_view keyword) const {
    const KeywordValue* value = find(widen(keyword));
    if (value == nullptr || value->kind != KeywordValue::Kind::Integer) return std::nullopt;
    return value->integer;
}

std::optional<std::string> KeywordStore::get_string(std::string_view keyword) const {
    const KeywordValue* value = find(widen(keyword));
    if (value == nullptr || value->kind != KeywordValue::Kind::String) return std::nullopt;
    return narrow(value->text);
}

std::vector<std::string> KeywordStore::keywords() const {
    std::vector<std::string> names;
    for (const auto& entry : entries_) names.push_back(narrow(entry.keyword));
    return names;
}

// The write is logged with a narrowed keyword, so non-ASCII units show as '?', and then applied to
// the store. An unknown keyword is added with the driver's spelling, which keywords() then
// reports.
void KeywordStore::record_write(std::u16string_view keyword, KeywordValue value, std::uint64_t at_ns) {
    writes_.push_back(RegistryWrite{narrow(keyword), value, at_ns});
    if (Entry* entry = find_entry(keyword)) {
        entry->value = std::move(value);
        return;
    }
    entries_.push_back(Entry{std::u16string(keyword), std::move(value)});
}

// ---- FileStore ----

namespace {
std::string lower(std::string_view text) {
    std::string result(text);
    for (auto& c : result)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return result;
}
}  // namespace

// The name is lower-cased on the way in, and load lower-cases the request the same way, so "A.BIN"
// and "a.bin" are one file and the later put replaces the earlier.
void FileStore::put(std::string name, std::vector<UCHAR> bytes) { files_[lower(name)] = std::move(bytes); }

void FileStore::remove(std::string_view name) { files_.erase(lower(name)); }

void FileStore::clear() {
    files_.clear();
    folder_.reset();
}

// Rejects an empty name, more than 255 units, "." and "..", control or non-ASCII units, and '/',
// '\\' or ':'. Because non-ASCII is refused, the narrow() in load loses nothing.
bool FileStore::is_plain_file_name(std::u16string_view name) {
    if (name.empty() || name.size() > 255) return false;
    if (name == u"." || name == u"..") return false;
    for (char16_t c : name) {
        if (c < 0x20 || c >= 0x7F) return false;
        if (c == u'/' || c == u'\\' || c == u':') return false;
    }
    return true;
}

// In-memory files are checked before the folder. In the folder, the first regular file whose
// lower-cased name matches is read whole in binary. If the directory cannot be opened, the
// iterator starts empty and the result is nullopt.
std::optional<std::vector<UCHAR>> FileStore::load(std::u16string_view name) const {
    if (!is_plain_file_name(name)) return std::nullopt;
    const std::string key = lower(narrow(name));
    if (auto it = files_.find(key); it != files_.end()) return it->second;
    if (!folder_) return std::nullopt;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(*folder_, error)) {
        if (!entry.is_regular_file(error)) continue;
        if (lower(entry.path().filename().string()) != key) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // A matching file that cannot be opened ends the search with nothing, without trying later
        // entries.
        if (!in) return std::nullopt;
        return std::vector<UCHAR>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return std::nullopt;
}

}  // namespace host
