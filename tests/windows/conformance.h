// The comparison of the platform headers' constants, record sizes and field offsets with the SDK's values.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace conformance {

enum class Kind { constant, size, offset };

// One shared name as the platform headers give it. A constant's size is that of its type (0: not a number).
struct PlatformEntry {
    Kind kind;
    const char* name;  // "NAME", "RECORD" or "RECORD.Field"
    unsigned long long value;
    unsigned long long size;
};

// The same name as the SDK headers give it, in the same order. size 0: the SDK lacks the field, or the
// constant is not a number the compiler could evaluate.
struct SdkEntry {
    unsigned long long value;
    unsigned long long size;
};

// A difference we know of, and why it stands.
struct ListedDifference {
    const char* name;
    const char* reason;
};

struct Report {
    std::size_t constants = 0;
    std::size_t sizes = 0;
    std::size_t offsets = 0;
    std::vector<std::string> unlisted;       // differences no listing explains
    std::vector<std::string> listed;         // listed differences seen, with their reasons
    std::vector<std::string> stale_listings; // listings whose names now agree (or are not shared)
    std::vector<std::string> problems;       // the two sides do not describe the same names
    std::size_t compared() const { return constants + sizes + offsets; }
};

Report compare(std::span<const PlatformEntry> platform, std::span<const SdkEntry> sdk,
               std::span<const ListedDifference> listed);

// The SDK side as the build extracted it: the raw section of the cross-compiled object.
std::vector<SdkEntry> read_sdk_values(const std::string& path);

}  // namespace conformance
