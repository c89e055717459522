// The comparison of the platform headers' constants, record sizes and field offsets with the SDK's values.
#include "windows/conformance.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace conformance {
namespace {

// Formats the value as lowercase hex with a 0x prefix and no padding: 0x0E040104 comes out as
// "0xe040104". The checker's test cases match this text exactly.
std::string hex(unsigned long long value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", value);
    return text;
}

// Constants agree when the bytes both types hold agree: an NDIS_STATUS and a ULONG of the same bits are one value.
bool same_constant(const PlatformEntry& ours, const SdkEntry& theirs) {
    // Compares only the bytes that both types hold, so the smaller size decides. With ours 0x81 in
    // 1 byte and theirs 0x82 in 4 bytes, one byte is compared, and 0x81 against 0x82 differs.
    const unsigned long long bytes = ours.size < theirs.size ? ours.size : theirs.size;
    // At 8 bytes or more the mask is all ones, because shifting 1ULL by 64 is undefined. At 4
    // bytes it is 0xFFFFFFFF, so 0xFFFFFFFFC0010015 and 0xC0010015 agree. compare rules out a size
    // of 0 before calling here.
    const unsigned long long mask = bytes >= 8 ? ~0ULL : ((1ULL << (8 * bytes)) - 1);
    return (ours.value & mask) == (theirs.value & mask);
}

// Builds the line that goes into the report; the tests compare this wording character for
// character.
std::string describe(const PlatformEntry& ours, const SdkEntry& theirs) {
    const std::string name = ours.name;
    switch (ours.kind) {
    case Kind::constant:
        // A size of 0 on either side means the constant is not a number there. If both sides are
        // 0, "our" side is named.
        if (ours.size == 0 || theirs.size == 0) {
            return name + ": not a number on " + (ours.size == 0 ? "our" : "the SDK's") + " side";
        }
        return name + ": ours " + hex(ours.value) + ", the SDK's " + hex(theirs.value);
    case Kind::size:
        return name + ": ours " + std::to_string(ours.value) + " bytes, the SDK's " + std::to_string(theirs.value);
    case Kind::offset:
        // This is checked before the values, since a missing field and a field at offset 0 both
        // carry the value 0.
        if (theirs.size == 0) return name + ": the SDK's record has no such field";
        return name + ": ours at " + std::to_string(ours.value) + ", the SDK's at " + std::to_string(theirs.value);
    }
    // Reached only for a kind outside the three cases.
    return name;
}

}  // namespace

// Entries are paired by position, not by name, because the SDK side carries no names. Both tables
// must therefore list the same names in the same order.
Report compare(std::span<const PlatformEntry> platform, std::span<const SdkEntry> sdk,
               std::span<const ListedDifference> listed) {
    Report report;
    // With unequal lengths, pairing by index means nothing. One problem is recorded, nothing is
    // compared, and all counts stay 0. An SDK file that was not read (an empty vector) ends up
    // here.
    if (platform.size() != sdk.size()) {
        report.problems.push_back("the platform side has " + std::to_string(platform.size()) +
                                  " entries, the SDK side " + std::to_string(sdk.size()));
        return report;
    }
    // Records which listings explained at least one difference, so the unused ones can be reported
    // as stale.
    std::vector<bool> listing_used(listed.size(), false);
    for (std::size_t i = 0; i < platform.size(); ++i) {
        const PlatformEntry& ours = platform[i];
        const SdkEntry& theirs = sdk[i];
        bool same = false;
        switch (ours.kind) {
        case Kind::constant:
            ++report.constants;
            // A constant that is not a number on either side always counts as a difference.
            same = ours.size != 0 && theirs.size != 0 && same_constant(ours, theirs);
            break;
        case Kind::size:
            ++report.sizes;
            same = ours.value == theirs.value;
            break;
        case Kind::offset:
            ++report.offsets;
            // A field the SDK lacks is a difference even when our offset is 0.
            same = theirs.size != 0 && ours.value == theirs.value;
            break;
        }
        if (same) continue;
        const std::string text = describe(ours, theirs);
        bool explained = false;
        // Every listing with this name is applied, so a name listed twice adds two lines to
        // report.listed.
        for (std::size_t l = 0; l < listed.size(); ++l) {
            if (std::strcmp(listed[l].name, ours.name) == 0) {
                listing_used[l] = true;
                explained = true;
                report.listed.push_back(text + " (" + listed[l].reason + ")");
            }
        }
        if (!explained) report.unlisted.push_back(text);
    }
    // An unused listing means the name now agrees or is not among the compared names.
    for (std::size_t l = 0; l < listed.size(); ++l) {
        if (!listing_used[l]) report.stale_listings.push_back(listed[l].name);
    }
    return report;
}

// A file that cannot be opened reads as no bytes, and the function then returns an empty vector.
std::vector<SdkEntry> read_sdk_values(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // {count, "SDKC"} first, then the entries; anything behind them is the section's padding.
    SdkEntry head{};
    if (bytes.size() < sizeof(head)) return {};
    std::memcpy(&head, bytes.data(), sizeof(head));
    // Counts the whole entries behind the header and drops any partial tail. With 16-byte entries,
    // a 100-byte file gives 6 - 1 = 5.
    const std::size_t available = bytes.size() / sizeof(SdkEntry) - 1;
    // The header reuses SdkEntry's fields: size holds the tag and value holds the entry count,
    // which must fit in what the file holds.
    if (head.size != 0x434B4453 || head.value > available) return {};
    std::vector<SdkEntry> entries(head.value);
    // The copy is skipped for a count of 0.
    if (!entries.empty()) std::memcpy(entries.data(), bytes.data() + sizeof(head), entries.size() * sizeof(SdkEntry));
    return entries;
}

}  // namespace conformance
