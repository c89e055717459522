// The platform headers against the Windows SDK headers: every shared constant, record size and field offset, and
// the checker's own cases on planted differences.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "windows/conformance.h"
#include "windows/platform_values.h"

namespace {

using conformance::Kind;
using conformance::ListedDifference;
using conformance::PlatformEntry;
using conformance::SdkEntry;

// Differences that stand, each with its reason.
constexpr ListedDifference kListedDifferences[] = {
    {"NDIS_LINK_SPEED_UNKNOWN",
     "mingw-w64's ntddndis.h defines it through NET_IF_LINK_SPEED_UNKNOWN, which none of its headers defines"},
    {"DOT11_VWIFI_ATTRIBUTES",
     "ours holds its one combination as revision 3 (24 bytes), the block the adapter reports (32 bytes, its "
     "header giving 24); the SDK's array is of revision-1 combinations (16 bytes)"},
    {"DOT11_WFD_DEVICE_ENTRY.uChCenterFrequency",
     "the SDK's PhySpecificInfo union (12 bytes at 4) as the OFDM, ERP and HT PHYs fill it: its frequency word"},
    {"DOT11_WFD_DEVICE_ENTRY.uPhySpecificRest", "the rest of the same union"},
    {"NDIS_RECEIVE_SCALE_CAPABILITIES.Reserved", "the 2 bytes of tail padding the SDK leaves unnamed, kept zeroed"},
    {"NDIS_LINK_STATE.Reserved", "the 4 bytes of padding before XmitLinkSpeed the SDK leaves unnamed, kept zeroed"},
    {"NDIS_RSS_PROCESSOR_INFO",
     "ours is revision 1 (through RssProcessorEntrySize, 32 bytes); with NDIS 6.30 the SDK's adds revision 2's "
     "RssMaxProcessor and RssProfile (40 bytes)"},
};

// Indents each line by two spaces and ends it with a newline; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += "  " + line + "\n";
    return text;
}

// The SDK side comes from the file named by SDK_VALUES_FILE. The counts and the listed differences
// are printed even when the test passes, so the reasons stay visible in the output.
TEST(WindowsConformance, EveryNameSharedWithTheSdkHeadersAgreesOrIsListed) {
    const auto sdk = conformance::read_sdk_values(SDK_VALUES_FILE);
    const auto report = conformance::compare(conformance::platform_values(), sdk, kListedDifferences);
    std::printf("compared %zu names shared with the SDK headers: %zu constants, %zu record sizes, %zu field offsets\n",
                report.compared(), report.constants, report.sizes, report.offsets);
    std::printf("listed differences (%zu):\n%s", report.listed.size(), joined(report.listed).c_str());
    // Not empty when the SDK file is missing or the two tables differ in length.
    EXPECT_TRUE(report.problems.empty()) << joined(report.problems);
    EXPECT_TRUE(report.unlisted.empty()) << "differences from the SDK headers without a listed reason:\n"
                                         << joined(report.unlisted);
    // A listing whose difference has gone fails the test, so listings cannot outlive the
    // differences they explain.
    EXPECT_TRUE(report.stale_listings.empty()) << "listed differences that no longer differ:\n"
                                               << joined(report.stale_listings);
}

// The names once wrong here, and a few from each header, are among those compared, with these values on both sides.
TEST(WindowsConformance, TheNamesOnceWrongAreComparedWithTheSdkValues) {
    struct Expected {
        const char* name;
        unsigned long long value;
    };
    // The negative NDIS statuses appear sign-extended to 64 bits. That is what converting a
    // negative signed 32-bit value to unsigned long long gives, and both sides are expected to
    // hold it that way.
    const Expected expected[] = {
        {"OID_DOT11_VIRTUAL_STATION_CAPABILITY", 0x0E040204},
        {"NDIS_STATUS_INDICATION_REQUIRED", 0x40230001},
        {"NDIS_STATUS_NO_CABLE", 0xFFFFFFFFC001001FULL},
        {"NDIS_STATUS_NO_ROUTE_TO_DESTINATION", 0xFFFFFFFFC0010029ULL},
        {"NDIS_STATUS_MEDIA_DISCONNECTED", 0xFFFFFFFFC023001FULL},
        {"STATUS_PENDING", 0x103},
        {"OID_GEN_LINK_STATE", 0x00010207},
        {"NDIS_RECEIVE_SCALE_CAPABILITIES", 20},
        {"NDIS_RECEIVE_SCALE_CAPABILITIES.NumberOfIndirectionTableEntries", 16},
        {"NDIS_LINK_STATE", 40},
        {"NDIS_LINK_STATE.XmitLinkSpeed", 16},
        {"NDIS_RSS_PROCESSOR_INFO.Flags", 4},
        {"NDIS_RSS_PROCESSOR_INFO.RssBaseProcessor", 8},
        {"NDIS_RSS_PROCESSOR_INFO.RssProcessorEntrySize", 28},
        {"DOT11_WFD_DEVICE_ENTRY.dot11BSSID", 16},
    };
    const auto platform = conformance::platform_values();
    const auto sdk = conformance::read_sdk_values(SDK_VALUES_FILE);
    // Index pairing needs equal lengths, and the assertion stops the test before sdk[at] could run
    // past the end.
    ASSERT_EQ(platform.size(), sdk.size());
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        // at starts at size() to mean not found; if a name occurs more than once, the last match
        // wins.
        std::size_t at = platform.size();
        for (std::size_t i = 0; i < platform.size(); ++i) {
            if (std::string(platform[i].name) == e.name) at = i;
        }
        ASSERT_LT(at, platform.size()) << "not among the names compared";
        // Exact 64-bit equality on both sides, stricter than compare's masked comparison.
        EXPECT_EQ(platform[at].value, e.value);
        EXPECT_EQ(sdk[at].value, e.value);
    }
}

// The checker itself, on small tables with planted differences.
struct CheckerCase {
    const char* what;
    PlatformEntry ours;
    SdkEntry theirs;
    // When set, this is the exact line compare must report as unlisted.
    const char* unlisted;  // nullptr: the two agree
};

TEST(WindowsConformanceChecker, FindsEveryPlantedDifferenceAndPassesWhatAgrees) {
    // One case per branch: masked constant widths, a value missing on one side, sizes, and offsets
    // including a missing field.
    const CheckerCase cases[] = {
        {"equal value", {Kind::constant, "OID_A", 0x0E040204, 4}, {0x0E040204, 4}, nullptr},
        {"wrong value", {Kind::constant, "OID_A", 0x0E040104, 4}, {0x0E040204, 4},
         "OID_A: ours 0xe040104, the SDK's 0xe040204"},
        {"low bit differs", {Kind::constant, "X", 0x40230001, 4}, {0x40230000, 4},
         "X: ours 0x40230001, the SDK's 0x40230000"},
        {"top bit differs", {Kind::constant, "X", 0x40230001, 4}, {0xC0230001, 4},
         "X: ours 0x40230001, the SDK's 0xc0230001"},
        // An NDIS_STATUS on one side, a ULONG on the other: the same 32 bits.
        {"signed and unsigned", {Kind::constant, "S", 0xFFFFFFFFC0010015ULL, 4}, {0xC0010015, 4}, nullptr},
        // A one-byte enumeration against a four-byte one: the byte both hold.
        {"narrow type", {Kind::constant, "N", 0x81, 1}, {0x81, 4}, nullptr},
        {"narrow type, other byte", {Kind::constant, "N", 0x81, 1}, {0x82, 4}, "N: ours 0x81, the SDK's 0x82"},
        {"64-bit value", {Kind::constant, "L", ~0ULL, 8}, {0xFFFFFFFFULL, 8},
         "L: ours 0xffffffffffffffff, the SDK's 0xffffffff"},
        {"not a number there", {Kind::constant, "U", 1, 8}, {0, 0}, "U: not a number on the SDK's side"},
        {"equal size", {Kind::size, "R", 24, 1}, {24, 1}, nullptr},
        {"wrong size", {Kind::size, "R", 32, 1}, {24, 1}, "R: ours 32 bytes, the SDK's 24"},
        {"size off by one", {Kind::size, "R", 21, 1}, {20, 1}, "R: ours 21 bytes, the SDK's 20"},
        {"equal offset", {Kind::offset, "R.F", 8, 1}, {8, 1}, nullptr},
        {"wrong offset", {Kind::offset, "R.F", 4, 1}, {8, 1}, "R.F: ours at 4, the SDK's at 8"},
        {"offset zero against none", {Kind::offset, "R.G", 0, 1}, {0, 0}, "R.G: the SDK's record has no such field"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case runs as a one-entry table with no listings, so any difference must show up as
        // unlisted.
        const auto report = conformance::compare({&c.ours, 1}, {&c.theirs, 1}, {});
        // compared() counts the entry whether or not it differs.
        EXPECT_EQ(report.compared(), 1u);
        EXPECT_TRUE(report.problems.empty());
        if (c.unlisted == nullptr) {
            EXPECT_TRUE(report.unlisted.empty()) << joined(report.unlisted);
        } else {
            ASSERT_EQ(report.unlisted.size(), 1u);
            EXPECT_EQ(report.unlisted[0], c.unlisted);
        }
    }
}

TEST(WindowsConformanceChecker, ListingsExplainDifferencesAndStaleListingsAreReported) {
    // A differs and is unlisted, R differs and is listed, R.F agrees, and B agrees but is listed,
    // which makes B stale.
    const PlatformEntry ours[] = {
        {Kind::constant, "A", 1, 4},
        {Kind::size, "R", 32, 1},
        {Kind::offset, "R.F", 4, 1},
        {Kind::constant, "B", 7, 4},
    };
    const SdkEntry theirs[] = {{2, 4}, {24, 1}, {4, 1}, {7, 4}};
    const ListedDifference listed[] = {{"R", "a newer revision"}, {"B", "once different"}};
    const auto report = conformance::compare(ours, theirs, listed);
    // B is counted as a constant even though it agrees; counts cover every entry.
    EXPECT_EQ(report.constants, 2u);
    EXPECT_EQ(report.sizes, 1u);
    EXPECT_EQ(report.offsets, 1u);
    ASSERT_EQ(report.unlisted.size(), 1u);
    EXPECT_EQ(report.unlisted[0], "A: ours 0x1, the SDK's 0x2");
    ASSERT_EQ(report.listed.size(), 1u);
    EXPECT_EQ(report.listed[0], "R: ours 32 bytes, the SDK's 24 (a newer revision)");
    ASSERT_EQ(report.stale_listings.size(), 1u);
    EXPECT_EQ(report.stale_listings[0], "B");
}

TEST(WindowsConformanceChecker, SidesOfDifferentLengthsCompareNothing) {
    const PlatformEntry ours[] = {{Kind::constant, "A", 1, 4}, {Kind::constant, "B", 2, 4}};
    const SdkEntry theirs[] = {{1, 4}};
    const auto report = conformance::compare(ours, theirs, {});
    // compare returns before counting anything, so compared() is 0.
    EXPECT_EQ(report.compared(), 0u);
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_EQ(report.problems[0], "the platform side has 2 entries, the SDK side 1");
}

TEST(WindowsConformanceChecker, AnSdkSideThatWasNotBuiltIsAProblemNotAPass) {
    const auto sdk = conformance::read_sdk_values("/nonexistent/sdk_values.bin");
    EXPECT_TRUE(sdk.empty());
    // As long as the platform table has entries, an empty SDK side fails the length check and
    // yields a problem rather than an empty, passing report.
    const auto report = conformance::compare(conformance::platform_values(), sdk, kListedDifferences);
    EXPECT_FALSE(report.problems.empty());
}

}  // namespace
