// The 36 registry keywords read from an adapter's keyword store, and the appliers that send them to the core.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "control/pavo_api.h"
#include "fake_core.h"
#include "frame/pavo_adapter.h"
#include "host/ndis_host.h"
#include "wireless_fixture.h"

namespace registry_test {

using fake_core::Answer;
using fake_core::FakeCore;
using fake_core::read_le32;
using fake_core::Script;
using wireless_test::any_line_contains;
using wireless_test::take_trace_lines;
using wireless_test::WirelessTest;

class RegistryTest : public WirelessTest {
protected:
    // The members are initialised in declaration order, so ndis exists before device binds to the
    // adapter it adds. The spin lock is set up before any read. The station gets a back-pointer to
    // the adapter and fills priv slot 0, the slot the appliers need: they fail once priv[0] is
    // null.
    RegistryTest() : ndis(machine), device(ndis.add_adapter()) {
        adapter.ndis_adapter_handle = device.handle();
        KeInitializeSpinLock(&adapter.pending_oid_lock.lock);
        station.phandle = &adapter;
        adapter.priv[0] = &station;
        adapter.priv_count = 1;
    }

    // Reads every row of the production table into adapter.reg.
    cora_status read() { return pavo_read_registry_table(&adapter, pavo_reg_table, PAVO_REG_TABLE_ROWS); }

    // The value a keyword's field holds after the read, whatever its width.
    ULONG field(const char* keyword) {
        for (const auto& row : pavo_reg_table) {
            if (std::strcmp(row.name, keyword) != 0) continue;
            const auto* bytes = reinterpret_cast<const UCHAR*>(&adapter.reg) + row.field_offset;
            ULONG value = 0;
            // Widths are at most four bytes, so the largest shift is 24 and stays inside a ULONG.
            for (ULONG i = 0; i < row.var_size; ++i) value |= ULONG{bytes[i]} << (8 * i);
            return value;
        }
        ADD_FAILURE() << "no keyword " << keyword;
        return 0;
    }

    host::NdisHost ndis;
    host::Adapter& device;
    pavo_adapter adapter{};
    pavo_priv station{};
};

// One row of expectations: keyword, field width in bytes, and the default the read must store when
// the keyword is absent or refused.
struct Expected {
    const char* keyword;
    ULONG width;
    ULONG value;
};

// The defaults, and the widths of the adapter fields, row by row.
const Expected kDefaults[] = {
    {"RTSThresh", 2, 2347},        {"FragThresh", 2, 2346},        {"EnableWOW", 1, 1},
    {"Band", 1, 6},                {"AdhocBand", 1, 0},            {"AdhocChannel", 1, 6},
    {"DataRate", 1, 12},           {"EnableDot11d", 1, 0},         {"Dot11nDataRate", 1, 255},
    {"Dot11nAggMode", 1, 1},       {"GuardInterval", 1, 0},        {"EnableGF", 1, 0},
    {"2.4GhzAutoUse40MHz", 1, 0},  {"5GhzAutoUse40MHz", 1, 0},     {"HTTxRxStream", 1, 2},
    {"RadioEnabled", 1, 1},        {"SleepPeriod", 2, 20},         {"InactivityTimeout", 2, 20},
    {"LocalListenInterval", 1, 0}, {"EnforceOnBoardFW", 1, 1},     {"NumOfRxBuffer", 4, 256},
    {"RxLowWaterLevel", 4, 25},    {"NumOfTxBuffer", 4, 256},      {"MfgMode", 4, 0},
    {"EnableTracing", 4, 0},       {"DebugMask", 4, 0x68400017},   {"PoorRssiFactor", 1, 4},
    {"RoamBssRssiFactor", 1, 3},   {"ATIMWindow", 1, 4},           {"PSProto", 4, 0},
    {"rstt", 4, 32},               {"tstt", 4, 32},                {"BeamForming", 4, 0},
    {"*PacketCoalescing", 4, 1},   {"*SelectiveSuspend", 4, 1},    {"SdClock", 4, 0},
};
// Keeps kDefaults the same length as the production table, so adding a row there without a default
// here fails to compile.
static_assert(sizeof(kDefaults) / sizeof(kDefaults[0]) == PAVO_REG_TABLE_ROWS);

// Checks each row in order: its name, width and default, and that it is an integer. No row may be
// mandatory. Every row uses the default-on-refusal range mode except DebugMask, which has no range
// check.
TEST_F(RegistryTest, TheTableHasThe36KeywordsInOrderWithTheirWidths) {
    for (ULONG i = 0; i < PAVO_REG_TABLE_ROWS; ++i) {
        const auto& row = pavo_reg_table[i];
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(row.name, kDefaults[i].keyword);
        EXPECT_EQ(row.var_size, kDefaults[i].width);
        EXPECT_EQ(row.default_value, kDefaults[i].value);
        EXPECT_EQ(row.reg_type, NdisParameterInteger);
        EXPECT_EQ(row.flags & PAVO_REG_MANDATORY, 0);
        EXPECT_EQ(row.flags & PAVO_REG_RANGE_MASK,
                  std::strcmp(row.name, "DebugMask") == 0 ? PAVO_REG_RANGE_NONE : PAVO_REG_RANGE_DEFAULT);
        // The counted keyword's Length is in bytes, so it is divided by sizeof(WCHAR) before
        // narrowing and comparing with the plain name.
        EXPECT_EQ(host::narrow(std::u16string_view(row.keyword.Buffer, row.keyword.Length / sizeof(WCHAR))), row.name);
    }
}

TEST_F(RegistryTest, AnEmptyStoreGivesEveryDefault) {
    // Filling the block with 0xA5 makes a field the read never wrote show up. With a zeroed block,
    // a row whose default is 0 (AdhocBand, MfgMode) would pass even if it were skipped.
    std::memset(&adapter.reg, 0xA5, sizeof(adapter.reg));
    ASSERT_EQ(read(), CORA_STATUS_SUCCESS);
    for (const auto& e : kDefaults) EXPECT_EQ(field(e.keyword), e.value) << e.keyword;
    expect_no_violations();
}

// Each case stores one keyword and reads the whole table. The field must hold either the stored
// value or the row's default.
TEST_F(RegistryTest, ValuesInRangeAreTakenAndValuesOutOfRangeTakeTheDefault) {
    struct Case {
        const char* keyword;
        ULONG stored;
        ULONG expected;
    };
    // The RxLowWaterLevel cases show that a refused value takes the default even when that default
    // (25) lies outside the row's own range of 64 to 256.
    const Case cases[] = {
        {"RTSThresh", 500, 500},
        {"FragThresh", 100, 2346},  // below 256
        {"FragThresh", 256, 256},
        {"Band", 9, 6},
        {"Band", 2, 2},
        {"AdhocChannel", 0, 6},
        {"AdhocChannel", 165, 165},
        {"AdhocChannel", 166, 6},
        // Kept in 16 bits: the whole range reaches the core (a one-byte field would have kept 44).
        {"InactivityTimeout", 300, 300},
        {"InactivityTimeout", 1000, 1000},
        {"InactivityTimeout", 1001, 20},
        {"InactivityTimeout", 0, 20},
        {"RxLowWaterLevel", 300, 25},  // the default lies below the minimum
        {"RxLowWaterLevel", 128, 128},
        {"NumOfRxBuffer", 64, 64},
        {"DebugMask", 0, 0},  // no range check
        {"DebugMask", 0xFFFFFFFF, 0xFFFFFFFF},
        {"SdClock", 104000, 104000},
        {"SdClock", 104001, 0},
        {"*SelectiveSuspend", 0, 0},
        {"EnableTracing", 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.keyword) + "=" + std::to_string(c.stored));
        // Clearing the store between cases keeps an earlier keyword from leaking into the next
        // read.
        device.keywords().clear();
        device.keywords().set_int(c.keyword, c.stored);
        ASSERT_EQ(read(), CORA_STATUS_SUCCESS);
        EXPECT_EQ(field(c.keyword), c.expected);
    }
    expect_no_violations();
}

// Every ranged keyword just inside and just outside each bound (bounds are compared unsigned, so 0 - 1 is above
// every maximum).
TEST_F(RegistryTest, EveryRangedKeywordTakesItsBoundsAndRefusesTheValuesNextToThem) {
    // fallback is the row's default, as in kDefaults.
    struct Range {
        const char* keyword;
        ULONG minimum, maximum, fallback;
    };
    // For minimum 0 the value below it wraps to 0xFFFFFFFF, which the unsigned compare still
    // refuses. For AdhocChannel, a stored 0 is refused because the minimum is 1.
    const Range ranges[] = {
        {"RTSThresh", 0, 2347, 2347},       {"FragThresh", 256, 2346, 2346},    {"EnableWOW", 0, 1, 1},
        {"Band", 0, 6, 6},                  {"AdhocBand", 0, 3, 0},             {"AdhocChannel", 1, 165, 6},
        {"DataRate", 0, 12, 12},            {"EnableDot11d", 0, 1, 0},          {"Dot11nDataRate", 0, 255, 255},
        {"Dot11nAggMode", 0, 3, 1},         {"GuardInterval", 0, 1, 0},         {"EnableGF", 0, 1, 0},
        {"2.4GhzAutoUse40MHz", 0, 1, 0},    {"5GhzAutoUse40MHz", 0, 1, 0},      {"HTTxRxStream", 0, 2, 2},
        {"RadioEnabled", 0, 1, 1},          {"SleepPeriod", 0, 60, 20},         {"InactivityTimeout", 1, 1000, 20},
        {"LocalListenInterval", 0, 20, 0},  {"EnforceOnBoardFW", 0, 1, 1},      {"NumOfRxBuffer", 64, 256, 256},
        {"RxLowWaterLevel", 64, 256, 25},   {"NumOfTxBuffer", 32, 256, 256},    {"MfgMode", 0, 1, 0},
        {"EnableTracing", 0, 1, 0},         {"PoorRssiFactor", 1, 10, 4},       {"RoamBssRssiFactor", 1, 10, 3},
        {"ATIMWindow", 0, 50, 4},           {"PSProto", 0, 3, 0},               {"rstt", 1, 32, 32},
        {"tstt", 1, 32, 32},                {"BeamForming", 0, 1, 0},           {"*PacketCoalescing", 0, 1, 1},
        {"*SelectiveSuspend", 0, 1, 1},     {"SdClock", 0, 104000, 0},
    };
    // A refused value is said so: a bound taken for the default (a minimum equal to the default) still shows.
    start_tracing();
    // Each keyword gets four tries: both bounds are accepted unchanged, and the value just outside
    // each bound is replaced by the fallback.
    for (const Range& r : ranges) {
        struct Try {
            ULONG stored, expected;
            bool refused;
        };
        for (const Try& t : {Try{r.minimum, r.minimum, false}, Try{r.maximum, r.maximum, false},
                             Try{r.minimum - 1, r.fallback, true}, Try{r.maximum + 1, r.fallback, true}}) {
            SCOPED_TRACE(std::string(r.keyword) + "=" + std::to_string(t.stored));
            device.keywords().clear();
            device.keywords().set_int(r.keyword, t.stored);
            // Drains the trace lines first, so only this read's lines are checked below.
            take_trace_lines();
            ASSERT_EQ(read(), CORA_STATUS_SUCCESS);
            EXPECT_EQ(field(r.keyword), t.expected);
            const auto lines = take_trace_lines();
            // The stored value is printed as a signed int, so a wrapped 0xFFFFFFFF shows as -1.
            // The same "< Min=" wording is expected whether the value fell below the minimum or
            // rose above the maximum.
            const std::string refused = "\t" + std::string(r.keyword) + ": parm_value= " +
                                        std::to_string(static_cast<int>(t.stored)) + " < Min= ";
            // An accepted bound must not produce the refusal line. This holds even where the
            // minimum equals the default (AdhocBand: 0 and 0), so the check cannot be done by
            // comparing the stored value with the default.
            EXPECT_EQ(any_line_contains(lines, refused), t.refused);
            if (t.refused) {
                EXPECT_TRUE(any_line_contains(lines, refused + std::to_string(r.minimum) + ".  Assuming default"));
            }
        }
    }
    expect_no_violations();
}

// A value flagged as hex is still an integer and is taken: 0x20 stores 32. A string value under a
// keyword is treated as absent. The keyword matches regardless of case, the type mismatch is
// traced, and Band keeps its default 6.
TEST_F(RegistryTest, HexIntegersCountAndStringsAreTreatedAsAbsent) {
    start_tracing();
    device.keywords().set("ATIMWindow", host::KeywordValue::of_int(0x20, true));
    device.keywords().set_string("bAnD", "2");  // the keyword match ignores case
    ASSERT_EQ(read(), CORA_STATUS_SUCCESS);
    EXPECT_EQ(adapter.reg.atim_window, 0x20);
    EXPECT_EQ(adapter.reg.band, 6);
    const auto lines = take_trace_lines();
    EXPECT_TRUE(any_line_contains(lines, "Band: Returned parameter type 2 did not match requested 0. Assuming "
                                         "parameter was not found."));
    EXPECT_TRUE(any_line_contains(lines, "\tATIMWindow: parm_value= 32 Default= 4 Size= 1 (Value from Registry)"));
    EXPECT_TRUE(any_line_contains(lines, "\tBand: parm_value= 6 Default= 6 Size= 1 (Default Value used)"));
}

// Runs synthetic one-row tables through pavo_read_registry_table to cover the range modes,
// mandatory rows, and width and type errors that the production table never uses.
TEST_F(RegistryTest, RangeModesMandatoryRowsAndTableErrorsOfOtherTables) {
    struct Block {
        ULONG a;
        USHORT b;
    };
    // Only checks that adapter.reg is at least as large as a ULONG plus a USHORT, so a write of up
    // to four bytes at offset 0 stays inside it.
    static_assert(sizeof(Block) <= sizeof(pavo_reg_params));
    // Every synthetic row writes at offset 0, with default 7 and range 5 to 10. The wide keyword's
    // Length and MaximumLength are both its byte count, with no room for a terminator.
    auto row = [](const char* keyword, const char16_t* wide, UCHAR flags, UCHAR size, UCHAR type) {
        pavo_reg_table_entry r{};
        r.keyword.Buffer = const_cast<WCHAR*>(wide);
        r.keyword.Length = static_cast<USHORT>(std::char_traits<char16_t>::length(wide) * sizeof(WCHAR));
        r.keyword.MaximumLength = r.keyword.Length;
        r.reg_type = type;
        r.flags = flags;
        r.var_size = size;
        r.field_offset = 0;
        r.default_value = 7;
        r.min_value = 5;
        r.max_value = 10;
        r.name = keyword;
        return r;
    };
    struct Case {
        const char* what;
        pavo_reg_table_entry entry;
        std::optional<ULONG> stored;
        cora_status expected;
        ULONG value;  // the field after a successful read
    };
    // Clamp mode moves 2 up to 5 and 20 down to 10. Fail mode fails the whole read on 20 but takes
    // 6. No-check mode keeps 20. A missing mandatory row fails the read; a present one takes 8. A
    // two-byte field keeps only the low bytes, so 0x12345 becomes 0x2345. Width 3 fails, and a
    // string type returns INVAL.
    const Case cases[] = {
        {"clamp below", row("K", u"K", PAVO_REG_RANGE_CLAMP, 4, NdisParameterInteger), 2, CORA_STATUS_SUCCESS, 5},
        {"clamp above", row("K", u"K", PAVO_REG_RANGE_CLAMP, 4, NdisParameterInteger), 20, CORA_STATUS_SUCCESS, 10},
        {"range fails", row("K", u"K", PAVO_REG_RANGE_FAIL, 4, NdisParameterInteger), 20, CORA_STATUS_FAILURE, 0},
        {"range passes", row("K", u"K", PAVO_REG_RANGE_FAIL, 4, NdisParameterInteger), 6, CORA_STATUS_SUCCESS, 6},
        {"no check", row("K", u"K", PAVO_REG_RANGE_NONE, 4, NdisParameterInteger), 20, CORA_STATUS_SUCCESS, 20},
        {"mandatory absent", row("K", u"K", PAVO_REG_MANDATORY, 4, NdisParameterInteger), std::nullopt,
         CORA_STATUS_FAILURE, 0},
        {"mandatory present", row("K", u"K", PAVO_REG_MANDATORY, 4, NdisParameterInteger), 8, CORA_STATUS_SUCCESS,
         8},
        {"two bytes keep the low bytes", row("K", u"K", PAVO_REG_RANGE_NONE, 2, NdisParameterInteger), 0x12345,
         CORA_STATUS_SUCCESS, 0x2345},
        {"bad size", row("K", u"K", 0, 3, NdisParameterInteger), 6, CORA_STATUS_FAILURE, 0},
        {"bad type", row("K", u"K", 0, 4, NdisParameterString), 6, CORA_STATUS_INVAL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        device.keywords().clear();
        if (c.stored) device.keywords().set_int("K", *c.stored);
        // Zeroing reg first means copying var_size bytes into a zeroed ULONG yields just what the
        // read wrote.
        std::memset(&adapter.reg, 0, sizeof(adapter.reg));
        EXPECT_EQ(pavo_read_registry_table(&adapter, &c.entry, 1), c.expected);
        if (c.expected == CORA_STATUS_SUCCESS) {
            ULONG value = 0;
            std::memcpy(&value, &adapter.reg, c.entry.var_size);
            EXPECT_EQ(value, c.value);
        }
    }
    expect_no_violations();  // the configuration was closed on every path
}

TEST_F(RegistryTest, AConfigurationThatCannotBeOpenedFailsTheRead) {
    start_tracing();
    // Makes NdisOpenConfigurationEx return NDIS_STATUS_RESOURCES. The read must fail and trace
    // both the status and the open failure.
    machine.faults().fail_call("NdisOpenConfigurationEx", 1, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(read(), CORA_STATUS_FAILURE);
    const auto lines = take_trace_lines();
    EXPECT_TRUE(any_line_contains(lines, "Failed to open the registry/configuration status= [0xc000009a] "
                                         "NDIS_STATUS_RESOURCES"));
    EXPECT_TRUE(any_line_contains(lines, "open_configuration failed"));
    // A null adapter is rejected with INVAL rather than FAILURE.
    EXPECT_EQ(pavo_read_registry_table(nullptr, pavo_reg_table, PAVO_REG_TABLE_ROWS), CORA_STATUS_INVAL);
}

// --- Appliers ---------------------------------------------------------------------------------------------------

class ApplierTest : public RegistryTest {
protected:
    // Every applier test starts from a completed read, so adapter.reg holds stored values or
    // defaults before the test changes any field.
    ApplierTest() { EXPECT_EQ(read(), CORA_STATUS_SUCCESS); }
};

// The band appliers against the scriptable core: the device's band configuration is read, then set.
class BandApplierTest : public ApplierTest {
protected:
    // The core is attached to the adapter. The device reports 31, 31 and channel 6 unless a test
    // overrides it, and band sets are given the default Script{}.
    BandApplierTest() : core(&adapter) {
        device_bands(31, 31, 6);
        core.script(0x30000, 0x30002, CORA_ACT_SET, Script{});
    }
    // Scripts the band get to answer at once with success and four little-endian words: infra, ad
    // hoc, channel, 0.
    void device_bands(ULONG infra, ULONG adhoc, ULONG channel) {
        core.script(0x30000, 0x30002, CORA_ACT_GET,
                    Script{Answer::now, CORA_STATUS_SUCCESS, 0, 4, fake_core::le32_words({infra, adhoc, channel, 0})});
    }
    // The band configurations set, each as {infra, ad hoc, channel, secondary channel}.
    std::vector<std::vector<ULONG>> band_sets() const {
        std::vector<std::vector<ULONG>> sets;
        for (const auto& seen : core.seen()) {
            if (seen.req_id != 0x30000 || seen.sub_command != 0x30002 || seen.action != CORA_ACT_SET) continue;
            sets.push_back({read_le32(seen.payload, 4), read_le32(seen.payload, 8), read_le32(seen.payload, 12),
                            read_le32(seen.payload, 16)});
        }
        return sets;
    }

    FakeCore core;
};

// Each case sets the two band keywords, applies them, and checks the words in the one new band
// set.
TEST_F(BandApplierTest, BandsMapToTheCoreBandBitsWithinWhatTheDeviceSupports) {
    struct Case {
        UCHAR band;
        UCHAR adhoc_band;
        ULONG infra;
        ULONG adhoc;
    };
    const Case cases[] = {
        {0, 0, 31, 3}, {1, 1, 20, 11}, {2, 2, 4, 4}, {3, 3, 11, 20}, {4, 0, 3, 3}, {5, 0, 1, 3}, {6, 0, 31, 3},
    };
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.band});
        adapter.reg.band = c.band;
        adapter.reg.adhoc_band = c.adhoc_band;
        ASSERT_EQ(pavo_set_reg_bands(&adapter), CORA_STATUS_SUCCESS);
        const auto sets = band_sets();
        // core.seen() accumulates across cases, so the expected count grows by one per case. A
        // case that sent two sets or none fails here.
        ASSERT_EQ(sets.size(), ++sent);
        EXPECT_EQ(sets.back()[0], c.infra);
        EXPECT_EQ(sets.back()[1], c.adhoc);
        // The channel word is the read adhoc_channel, and the secondary channel stays 0 because
        // both 40 MHz keywords keep their default 0.
        EXPECT_EQ(sets.back()[2], adapter.reg.adhoc_channel);
        EXPECT_EQ(sets.back()[3], 0u);
    }
}

// Only the secondary-channel word is checked. It is 1 only in cases where the ad hoc band includes
// an 11n band whose 40 MHz keyword is set.
TEST_F(BandApplierTest, TheAdhocSecondaryChannelFollowsThe40MHzKeywordsOfTheBandsInUse) {
    struct Case {
        UCHAR adhoc_band;
        UCHAR use_2_4;
        UCHAR use_5;
        ULONG secondary;
    };
    const Case cases[] = {
        {1, 1, 0, 1},  // 2.4 GHz 11n bands with the 2.4 GHz keyword
        {1, 0, 1, 0},  // 5 GHz keyword, but no 5 GHz 11n band
        {3, 0, 1, 1},
        {3, 1, 1, 1},
        {2, 1, 1, 0},  // A only: no 11n bit
        {0, 1, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.adhoc_band});
        adapter.reg.adhoc_band = c.adhoc_band;
        adapter.reg.auto_use_40mhz_2_4ghz = c.use_2_4;
        adapter.reg.auto_use_40mhz_5ghz = c.use_5;
        ASSERT_EQ(pavo_set_reg_bands(&adapter), CORA_STATUS_SUCCESS);
        ASSERT_FALSE(band_sets().empty());
        EXPECT_EQ(band_sets().back()[3], c.secondary);
    }
}

// Every band set is refused with INVAL. The applier must make exactly one retry using the device's
// own bands and a fall-back channel, then return the refusal.
TEST_F(BandApplierTest, ARefusedBandSetIsRetriedOnceWithTheFallBacks) {
    start_tracing();
    // The device supports only B and G for infrastructure and A for ad hoc.
    device_bands(PAVO_BAND_B | PAVO_BAND_G, PAVO_BAND_A, 36);
    core.script(0x30000, 0x30002, CORA_ACT_SET, Script{Answer::now, CORA_STATUS_INVAL, 1});
    adapter.reg.band = 2;        // A: nothing in common with B + G
    adapter.reg.adhoc_band = 2;  // A
    adapter.reg.adhoc_channel = 40;
    EXPECT_EQ(pavo_set_reg_bands(&adapter), CORA_STATUS_INVAL);

    // Two sets exactly: a third would mean the retry looped, one would mean no retry.
    const auto sets = band_sets();
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0][0], 31u);  // empty intersection selects every band first
    EXPECT_EQ(sets[0][1], 4u);  // A
    EXPECT_EQ(sets[0][2], 40u);
    EXPECT_EQ(sets[1][0], 3u);  // then the device's own bands, B + G
    EXPECT_EQ(sets[1][1], 4u);
    EXPECT_EQ(sets[1][2], 36u);  // the selected fall-back channel for A
    EXPECT_TRUE(any_line_contains(take_trace_lines(), "pavo_set_band_cfg. Failed  cstatus= CORA_STATUS_INVAL"));
}

// With mfg_mode set, both appliers succeed while priv[0] still holds the station. With mfg_mode
// clear and slot 0 empty they fail, and a null adapter gives INVAL.
TEST_F(ApplierTest, ManufacturingModeSendsNothingAndAMissingInterfaceFails) {
    adapter.reg.mfg_mode = 1;
    EXPECT_EQ(pavo_set_reg_bands(&adapter), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_set_reg_params(&adapter), CORA_STATUS_SUCCESS);

    adapter.reg.mfg_mode = 0;
    adapter.priv[0] = nullptr;
    EXPECT_EQ(pavo_set_reg_bands(&adapter), CORA_STATUS_FAILURE);
    EXPECT_EQ(pavo_set_reg_params(&adapter), CORA_STATUS_FAILURE);
    EXPECT_EQ(pavo_set_reg_bands(nullptr), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_set_reg_params(nullptr), CORA_STATUS_INVAL);
}

// The requests of the parameter appliers, in their order: {class, sub-command, action}.
struct ParamStep {
    const char* name;
    ULONG req_id;
    ULONG sub_command;
    ULONG action;
};
// The order here is the order the appliers send in. AFailingStepEndsTheAppliersWithItsStatus
// relies on it to decide which requests must not have been seen after a failure.
const ParamStep kParamSteps[] = {
    {"radio", 0x30000, 0x30001, CORA_ACT_SET},        {"aggregation table get", 0xC0000, 0xC0004, CORA_ACT_GET},
    {"aggregation table", 0xC0000, 0xC0004, CORA_ACT_SET}, {"HT capabilities", 0xC0000, 0xC0002, CORA_ACT_SET},
    {"streams", 0xC0000, 0xC000C, CORA_ACT_SET},      {"transmit buffer", 0xC0000, 0xC0006, CORA_ACT_SET},
    {"11n transmit", 0xC0000, 0xC0001, CORA_ACT_SET}, {"802.11d", 0xD0000, 0xD0001, CORA_ACT_SET},
    {"inactivity", 0x90000, 0x90003, CORA_ACT_SET},   {"power-save get", 0x90000, 0x90006, CORA_ACT_GET},
    {"power-save", 0x90000, 0x90006, CORA_ACT_SET},   {"ATIM window", 0x20000, 0x2000A, CORA_ACT_SET},
};

// Scripts every step: gets answer at once (the aggregation table and a power-save record), sets as given.
void script_param_steps(FakeCore& core, Answer sets) {
    // Gets are skipped here because they are scripted below with fixed immediate answers. Only
    // sets follow the requested answer mode.
    for (const ParamStep& step : kParamSteps) {
        if (step.action == CORA_ACT_GET) continue;
        core.script(step.req_id, step.sub_command, step.action, Script{sets});
    }
    // The aggregation-table get answers with 16 bytes of 3. The 11n test later expects the A-MSDU
    // half of the table to come back as these 3s.
    core.script(0xC0000, 0xC0004, CORA_ACT_GET, Script{Answer::now, CORA_STATUS_SUCCESS, 0, 4, std::vector<UCHAR>(16, 3)});
    // The power-save get answers with seven words. The 0 in word one and the 1 in word seven
    // reappear in the set as the null interval and mode "as read".
    core.script(0x90000, 0x90006, CORA_ACT_GET,
                Script{Answer::now, CORA_STATUS_SUCCESS, 0, 4, fake_core::le32_words({0, 1, 10, 0, 0, 0, 1})});
}

// Counts every request the core saw that matches the step's three identifiers.
size_t count_of(const FakeCore& core, const ParamStep& step) {
    size_t n = 0;
    for (const auto& seen : core.seen())
        if (seen.req_id == step.req_id && seen.sub_command == step.sub_command && seen.action == step.action) ++n;
    return n;
}

// Returns the last matching request, or nullptr if none. The pointer refers to the core's own
// record, so it is used only while that core lives.
const fake_core::Seen* last_of(const FakeCore& core, ULONG req_id, ULONG sub_command, ULONG action) {
    const fake_core::Seen* found = nullptr;
    for (const auto& seen : core.seen())
        if (seen.req_id == req_id && seen.sub_command == sub_command && seen.action == action) found = &seen;
    return found;
}

// Completes pended requests one at a time until none remain, so the test ends with nothing
// outstanding on the core.
void complete_all(FakeCore& core) {
    while (core.pending() != 0) core.complete_next(0);
}

// Every set pends. A pended request must not count as a failure or stop later steps, so each step
// is still sent exactly once and the applier succeeds.
TEST_F(ApplierTest, EverySettingIsSentEvenWhenEachRequestPends) {
    FakeCore core(&adapter);
    script_param_steps(core, Answer::pend);
    // Agg mode 2 with stream 1 makes the aggregation-table, stream and transmit-buffer steps all
    // run (see the A-MSDU 4K case below), so all twelve steps are expected.
    adapter.reg.dot11n_agg_mode = 2;
    adapter.reg.ht_tx_rx_stream = 1;
    adapter.reg.inactivity_timeout = 300;
    adapter.reg.local_listen_interval = 7;
    adapter.reg.atim_window = 12;
    adapter.reg.radio_enabled = 1;

    EXPECT_EQ(pavo_set_reg_params(&adapter), CORA_STATUS_SUCCESS);
    for (const ParamStep& step : kParamSteps) EXPECT_EQ(count_of(core, step), 1u) << step.name;

    const auto* inactivity = last_of(core, 0x90000, 0x90003, CORA_ACT_SET);
    ASSERT_NE(inactivity, nullptr);
    // The inactivity request carries the 300 read from the store in both middle words. That value
    // fits only because the field is 16 bits wide.
    EXPECT_EQ(read_le32(inactivity->payload, 4), 0u);
    EXPECT_EQ(read_le32(inactivity->payload, 8), 300u);
    EXPECT_EQ(read_le32(inactivity->payload, 12), 300u);
    EXPECT_EQ(read_le32(inactivity->payload, 16), 0u);
    const auto* ps = last_of(core, 0x90000, 0x90006, CORA_ACT_SET);
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(read_le32(ps->payload, 4), 0u);       // the null interval as read
    EXPECT_EQ(read_le32(ps->payload, 8), 65534u);   // multiple DTIM
    EXPECT_EQ(read_le32(ps->payload, 12), 7u);      // listen interval
    EXPECT_EQ(read_le32(ps->payload, 16), 4u);      // ad hoc awake period
    EXPECT_EQ(read_le32(ps->payload, 28), 1u);      // the power-save mode as read
    // The ATIM request carries the read window of 12, and the radio request carries radio_enabled
    // = 1.
    EXPECT_EQ(read_le32(last_of(core, 0x20000, 0x2000A, CORA_ACT_SET)->payload, 4), 12u);
    EXPECT_EQ(read_le32(last_of(core, 0x30000, 0x30001, CORA_ACT_SET)->payload, 4), 1u);
    complete_all(core);
}

// Each step in turn, gets included, answers NOSUPPORT. The appliers must return that status and
// send none of the steps listed after it.
TEST_F(ApplierTest, AFailingStepEndsTheAppliersWithItsStatus) {
    adapter.reg.dot11n_agg_mode = 2;  // every 802.11n step is taken
    adapter.reg.ht_tx_rx_stream = 1;
    for (size_t failing = 0; failing < sizeof(kParamSteps) / sizeof(kParamSteps[0]); ++failing) {
        SCOPED_TRACE(kParamSteps[failing].name);
        // A new core per iteration, so the counts below see only this run's requests.
        FakeCore core(&adapter);
        script_param_steps(core, Answer::now);
        const ParamStep& bad = kParamSteps[failing];
        core.script(bad.req_id, bad.sub_command, bad.action, Script{Answer::now, CORA_STATUS_NOSUPPORT, 0x8000000B});
        EXPECT_EQ(pavo_set_reg_params(&adapter), CORA_STATUS_NOSUPPORT);
        for (size_t later = failing + 1; later < sizeof(kParamSteps) / sizeof(kParamSteps[0]); ++later) {
            EXPECT_EQ(count_of(core, kParamSteps[later]), 0u) << kParamSteps[later].name;
        }
    }
}

// Drives pavo_set_dot11n_reg_parms directly, one keyword combination per case. The expected
// HT-capability, transmit and band-select words are the values the table lists. For example, only
// the agg-mode-1 cases skip the aggregation table, and only A-MSDU 4K sends a transmit buffer
// (4096).
TEST_F(ApplierTest, The11nWordsFollowThe40MHzGuardIntervalGreenfieldAndAggregationKeywords) {
    struct Case {
        const char* what;
        UCHAR use_2_4, use_5, guard_interval, enable_gf, agg_mode, stream;
        ULONG htcap, tx_cfg, band_select;
        bool prio_table;
        ULONG stream_cfg;  // 0: none sent
        ULONG tx_buf;      // 0: none sent
    };
    const Case cases[] = {
        {"defaults", 0, 0, 0, 0, 1, 2, 0x14000000, 0x0, 0, false, 0, 0},
        {"40 MHz both", 1, 1, 0, 0, 1, 2, 0x14020000, 0x2, 0, false, 0, 0},
        {"40 MHz 5 GHz", 0, 1, 0, 0, 1, 2, 0x14020000, 0x2, 2, false, 0, 0},
        {"40 MHz 2.4 GHz", 1, 0, 0, 0, 1, 2, 0x14020000, 0x2, 1, false, 0, 0},
        {"short GI", 0, 0, 1, 0, 1, 2, 0x15800000, 0x60, 0, false, 0, 0},
        {"greenfield", 0, 0, 0, 1, 1, 2, 0x34000000, 0x10, 0, false, 0, 0},
        {"no aggregation", 0, 0, 0, 0, 0, 0, 0x04000000, 0x0, 0, true, 0x11, 0},
        {"A-MSDU 4K", 0, 0, 0, 0, 2, 1, 0x04000000, 0x0, 0, true, 0x22, 4096},
        {"auto", 1, 0, 1, 1, 3, 2, 0x35820000, 0x72, 1, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new core per case, so a missing request means it was not sent in this case rather than
        // hidden by an earlier one.
        FakeCore core(&adapter);
        script_param_steps(core, Answer::now);
        // The applier gets a modified copy, so adapter.reg keeps the values it was read with and
        // every case starts from the same base.
        pavo_reg_params reg = adapter.reg;
        reg.auto_use_40mhz_2_4ghz = c.use_2_4;
        reg.auto_use_40mhz_5ghz = c.use_5;
        reg.guard_interval = c.guard_interval;
        reg.enable_gf = c.enable_gf;
        reg.dot11n_agg_mode = c.agg_mode;
        reg.ht_tx_rx_stream = c.stream;
        ASSERT_EQ(pavo_set_dot11n_reg_parms(&station, &reg), CORA_STATUS_SUCCESS);
        const auto* htcap = last_of(core, 0xC0000, 0xC0002, CORA_ACT_SET);
        ASSERT_NE(htcap, nullptr);
        EXPECT_EQ(read_le32(htcap->payload, 4), c.htcap);
        EXPECT_EQ(read_le32(htcap->payload, 8), c.band_select);
        const auto* tx = last_of(core, 0xC0000, 0xC0001, CORA_ACT_SET);
        ASSERT_NE(tx, nullptr);
        // The transmit request holds two 16-bit little-endian words at offsets 4 and 6. The
        // band-select value also appears as the 32-bit word at offset 8 of the HT-capability
        // request.
        EXPECT_EQ(tx->payload[4] | (tx->payload[5] << 8), static_cast<int>(c.tx_cfg));
        EXPECT_EQ(tx->payload[6] | (tx->payload[7] << 8), static_cast<int>(c.band_select));
        EXPECT_EQ(last_of(core, 0xC0000, 0xC0004, CORA_ACT_GET) != nullptr, c.prio_table);
        if (c.prio_table) {
            const auto* prio = last_of(core, 0xC0000, 0xC0004, CORA_ACT_SET);
            ASSERT_NE(prio, nullptr);
            // In the table set, the first eight bytes after the header are 0xFF for every TID, and
            // the next eight are the 3s returned by the scripted get.
            for (int tid = 0; tid < 8; ++tid) EXPECT_EQ(prio->payload[4 + tid], 0xFF) << tid;  // A-MPDU off
            for (int tid = 0; tid < 8; ++tid) EXPECT_EQ(prio->payload[12 + tid], 3) << tid;    // A-MSDU as read
        }
        const auto* stream = last_of(core, 0xC0000, 0xC000C, CORA_ACT_SET);
        EXPECT_EQ(stream != nullptr, c.stream_cfg != 0);
        if (stream != nullptr) {
            EXPECT_EQ(stream->payload[4], c.stream_cfg);
        }
        const auto* buf = last_of(core, 0xC0000, 0xC0006, CORA_ACT_SET);
        EXPECT_EQ(buf != nullptr, c.tx_buf != 0);
        if (buf != nullptr) {
            EXPECT_EQ(read_le32(buf->payload, 4), c.tx_buf);
        }
    }
}

}  // namespace registry_test
