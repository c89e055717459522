// Registry keywords: every row of the table at its edges, its default and a wrong type; the settings derived from
// several keywords; string keywords kept inside their buffers.
#include <algorithm>
#include <cstring>
#include <set>

#include "chip/adapter_settings.h"
#include "chip/chip_probe.h"
#include "chip_bench.h"
#include "miniport/registry.h"

namespace registry_test {

using namespace chip_test;

// Default of many rows below, and the largest of the four values the unranged keywords are tried
// with; they must keep it unchanged.
constexpr ULONG kAllOnes = 0xFFFFFFFF;
// Rows carrying this value skip only the default comparison in the edge test; in the table below
// only DelayPciGrant uses it.
constexpr ULONG kFamilyDefault = 0xFFFFFFFE;  // a default the chip family decides (not checked here)

// The keyword table as the registry documentation gives it: keyword, default, range flag, minimum, maximum.
struct Documented {
    // Compared with the driver table's wide-character names after each character is narrowed to
    // char.
    const char* keyword;
    ULONG default_value;
    // When false, minimum and maximum are zero and never compared; the edge test then tries values
    // across the whole ULONG span instead of bounds.
    bool ranged;
    // Both bounds are inclusive: the edge test expects each to be kept, and one below the minimum
    // (when above zero) or one above the maximum to fall back to the default.
    ULONG minimum;
    ULONG maximum;
};
// Indexed in step with the driver's rows, so its order must match the driver's table row for row.
const Documented kDocumented[] = {
    {"DpcLoopCnt", 20, true, 1, 100},
    {"DPCTimeLimitUSec", 10000, true, 1, 10000},
    {"GenTimeoutMs", 200, true, 0, 10000},
    {"RxPacketDescLowWaterMark", 40, false, 0, 0},
    {"IsWin9x", 0, false, 0, 0},
    {"NumOfMapRegisters", 400, false, 0, 0},
    {"TxCoalesceBufferCnt", 20, false, 0, 0},
    {"TxLsoCoalesceBufferCnt", 1, false, 0, 0},
    {"LogLevelWarn", 1, false, 0, 0},
    {"LogLevelInfo", 1, false, 0, 0},
    {"ClockControl", 0, false, 0, 0},
    {"VlanID", 0, true, 0, 4095},
    {"*PriorityVLANTag", 0, true, 0, 3},
    {"Enable8021p", 0, false, 0, 0},
    {"MpTuning", kAllOnes, false, 0, 0},
    {"NicSendBd", 0, false, 0, 0},
    {"*TransmitBuffers", 600, false, 0, 0},
    {"*ReceiveBuffers", 200, false, 0, 0},
    {"EdtRxStdDesCnt", 0, true, 200, 511},
    {"RxCoalescingTicks", 360, false, 0, 0},
    {"RxMaxCoalescedFrames", 15, false, 0, 0},
    {"TxMaxCoalescedFrames", 75, false, 0, 0},
    {"StatsCoalescingTicks", 10000, false, 0, 0},
    {"RxCoalescingTicksDuringInt", kAllOnes, false, 0, 0},
    {"TxCoalescingTicksDuringInt", kAllOnes, false, 0, 0},
    {"RxMaxCoalescedFramesDuringInt", kAllOnes, false, 0, 0},
    {"TxMaxCoalescedFramesDuringInt", kAllOnes, false, 0, 0},
    {"RxAltCoalescingTicks", kAllOnes, false, 0, 0},
    {"TxAltCoalescingTicks", kAllOnes, false, 0, 0},
    {"RxAltMaxCoalescedFrames", kAllOnes, false, 0, 0},
    {"TxAltMaxCoalescedFrames", kAllOnes, false, 0, 0},
    {"RxAltCoalescingTicksDuringInt", kAllOnes, false, 0, 0},
    {"TxAltCoalescingTicksDuringInt", kAllOnes, false, 0, 0},
    {"RxAltMaxCoalescedFramesDuringInt", kAllOnes, false, 0, 0},
    {"TxAltMaxCoalescedFramesDuringInt", kAllOnes, false, 0, 0},
    {"Svid", 0, false, 0, 0},
    {"Ssid", 0, false, 0, 0},
    {"Phyid", 0, false, 0, 0},
    {"Serdes", 0, false, 0, 0},
    {"RxClearTicksOnBd", kAllOnes, false, 0, 0},
    {"TxClearTicksOnBd", kAllOnes, false, 0, 0},
    {"TxCoalescingTicks", 360, false, 0, 0},
    {"TxBufferSize", 0, false, 0, 0},
    {"RxJumboDescCnt", 50, false, 0, 0},
    {"EnableNWI", 0, false, 0, 0},
    {"TxMtu", 1514, false, 0, 0},
    {"RxMtu", 1514, false, 0, 0},
    {"*JumboPacket", 0, true, 1500, 9000},
    {"DisableAutoNeg", 1, false, 0, 0},
    {"ResetPhyOnInit", kAllOnes, false, 0, 0},
    {"*FlowControl", 0x80000000, true, 0, 0x80000000},
    {"RequestedMediaType", 0, false, 0, 0},
    {"*SpeedDuplex", 0, true, 0, 6},
    {"TaskOffloadCap", kAllOnes, false, 0, 0},
    {"VlanEnable", 0, false, 0, 0},
    {"DropVlanPkt", 0, false, 0, 0},
    {"DmaMbufLowMark", 0, false, 0, 0},
    {"RxMacMbufLowMark", 0, false, 0, 0},
    {"MbufHighMark", 0, false, 0, 0},
    {"DelayPciGrant", kFamilyDefault, false, 0, 0},
    {"UseTaggedStatus", kAllOnes, false, 0, 0},
    {"PhyIntMode", 0, false, 0, 0},
    {"LinkChngMode", 0, false, 0, 0},
    {"LinkDetectTicks", 30, true, 1, 55},
    {"LedMode", 0, false, 0, 0},
    {"OneDmaAtOnce", kAllOnes, false, 0, 0},
    {"UseEepromInfo", 0, false, 0, 0},
    {"WolSpeed", 0, true, 0, 256},
    {"Wol1GbFallback", kAllOnes, false, 0, 0},
    {"Gradeline", 0, true, 0, 1},
    {"*WakeOnPattern", 0, true, 0, 1},
    {"*WakeOnMagicPacket", 0, true, 0, 1},
    {"*PMARPOffload", 0, true, 0, 1},
    {"*PMNSOffload", 0, true, 0, 1},
    {"*RssOrVmqPreference", 0, true, 0, 1},
    {"*VMQVlanFiltering", 0, true, 0, 1},
    {"*VMQLookaheadSplit", 0, true, 0, 1},
    {"*VMQ", 0, true, 0, 1},
    {"OneShotMode", 0, true, 0, 1},
    {"LargeSizeRxRing", 0, true, 0, 1},
    {"*EEE", 0, true, 0, 1},
    {"EeeCtrlMode", 0, true, 0, 2},
    {"EeeIdleTime", 0, true, 0, 65535},
    {"TSS", 0, true, 0, 1},
    {"Limit4kBd", 0, true, 0, 1},
    {"PollTbiLink", kAllOnes, false, 0, 0},
    {"TbiSetupInFw", kAllOnes, false, 0, 0},
    {"LargeSendMaxSize", 64000, false, 0, 0},
    {"LargeSendMinNumSeg", 2, false, 0, 0},
    {"LargeSendOffload", 0, false, 0, 0},
    {"LargeSendOffloadJumboCombo", 0, false, 0, 0},
    {"EnableLongBurstRead", kAllOnes, false, 0, 0},
    {"EnableAsf", kAllOnes, false, 0, 0},
    {"SplitMode", kAllOnes, false, 0, 0},
    {"SplitModeMaxReq", kAllOnes, false, 0, 0},
    {"TbiWol", 0, false, 0, 0},
    {"MaxRxFrameLowMark", 0, false, 0, 0},
    {"DisableMavetDmaWWorkaround", 0, false, 0, 0},
    {"UserTaskOffloadCapDisable", 0, false, 0, 0},
    {"EnableOtherFeatures", 0, false, 0, 0},
    {"PreserveVlanInfoInRxPacket", 0, false, 0, 0},
    {"ForceClkRun", 0, false, 0, 0},
    {"WakeOnLink", 0, false, 0, 0},
    {"OldAutoPowerDown", 0, false, 0, 0},
    {"NoLoopbackOption", 0, false, 0, 0},
    {"DisableGig", 0, true, 0, 1},
    {"KeepAliveInterval", 5, false, 0, 0},
    {"DisableSlowCoreClock", 0, false, 0, 0},
    {"*NumRssQueues", 4, true, 1, 4},
    {"ExclusiveSend", 0, false, 0, 0},
    {"TxMinBurstSize", 0, true, 0, 65535},
    {"*InterruptModeration", 0, true, 0, 1},
    {"InterruptModerationMode", kAllOnes, true, 0, 3},
    {"*RSS", 0, true, 0, 1},
    {"*IPChecksumOffloadIPv4", 0, false, 0, 0},
    {"*UDPChecksumOffloadIPv4", 0, false, 0, 0},
    {"*TCPChecksumOffloadIPv4", 0, false, 0, 0},
    {"*TCPChecksumOffloadIPv6", 0, false, 0, 0},
    {"*UDPChecksumOffloadIPv6", 0, false, 0, 0},
    {"*TCPUDPChecksumOffloadIPv4", kAllOnes, true, 0, 3},
    {"*TCPUDPChecksumOffloadIPv6", kAllOnes, true, 0, 3},
    {"*LsoV1IPv4", 0, true, 0, 1},
    {"*LsoV2IPv4", 0, true, 0, 1},
    {"*LsoV2IPv6", 0, true, 0, 1},
    {"*IPsecOffloadV2IPv4", 0, true, 0, 3},
    {"*IPsecOffloadV2", 0, false, 0, 0},
    {"AdminSettingsLevel", 2, false, 0, 0},
    {"IPSecFlags", 0, false, 0, 0},
    {"Encry", 0, false, 0, 0},
    {"Auth", 0, false, 0, 0},
    {"EnableRecovery", 0, false, 0, 0},
    {"LowSBDThreshold", 0, false, 0, 0},
    {"CoalescedLsoBufferAlignment", 256, false, 0, 0},
    {"DoDmaLoopbackTest", 0, true, 0, 1},
    {"DelayHC", 0, true, 0, 1},
    {"pcom", 0, true, 0, 2},
    {"L1ASPM_debounce", kAllOnes, false, 0, 0},
    {"L1ASPM_debounce_ms", 10, false, 0, 0},
    {"CQ29902Errata", 0, false, 0, 0},
    {"CQ39100", 0, false, 0, 0},
    {"CQ35234", 1, false, 0, 0},
    {"CQ39763", 0, false, 0, 0},
    {"CQ39763Threshold", 1, false, 0, 0},
    {"CQ47248", 1, false, 0, 0},
    {"CQ59279", 0, false, 0, 0},
    {"PollTbiLinkForLOM", kAllOnes, false, 0, 0},
    {"EnableAirBag0", 0, false, 0, 0},
    {"EnablePerfmon", 0, false, 0, 0},
    {"GphyGreenMode", 0, false, 0, 0},
    {"RegDmpBufSize", 0, false, 0, 0},
    {"EnableReversenWay", 0, true, 0, 1},
    {"ReverseLinkNegotiation", 0, true, 0, 1},
    {"flow_control_reporting_mode", 0, false, 0, 0},
    {"MaxTxQueueLen", 0, false, 0, 0},
    {"ForceSupportForObsoletedDevice", 0, false, 0, 0},
};

// Keywords whose stored value later steps change (tested on their own below).
const std::set<std::string> kDerived = {
    "VlanID", "*PriorityVLANTag", "Enable8021p", "VlanEnable", "RequestedMediaType", "*SpeedDuplex",
    "DisableAutoNeg", "TaskOffloadCap", "*IPChecksumOffloadIPv4", "*UDPChecksumOffloadIPv4",
    "*TCPChecksumOffloadIPv4", "*TCPChecksumOffloadIPv6", "*UDPChecksumOffloadIPv6", "*TCPUDPChecksumOffloadIPv4",
    "*TCPUDPChecksumOffloadIPv6", "*LsoV1IPv4", "*LsoV2IPv4", "*LsoV2IPv6", "LargeSendOffload",
    "UserTaskOffloadCapDisable", "NumOfMapRegisters", "RxPacketDescLowWaterMark", "MpTuning", "*RSS",
    "*NumRssQueues", "PollTbiLink", "PollTbiLinkForLOM", "WakeOnLink", "WolSpeed", "RxMtu", "IsWin9x"};

// Each test gets a fresh bench whose probe must return 0 before any registry read; store() and
// ctx() both reach into that bench.
class RegistryTest : public ::testing::Test {
protected:
    // A probed Velka function (identity and register mapping), its registry empty.
    RegistryTest() : bench(board_with_phy(0x4700, 0x001, 0x2A00C030)) { EXPECT_EQ(hw_probe(ctx()), 0u); }

    AdapterContext* ctx() { return bench.ctx(); }
    // Keyword store of the primary function's adapter; read() sees whatever was set here since the
    // last clear().
    host::KeywordStore& store() { return bench.primary->adapter->keywords(); }

    // The probe's code defaults, then the reader.
    ULONG read() {
        // Resets only the RegistrySettings base of the context, so a previous read cannot leak
        // into this one, while the probe's results in the rest of the context stay.
        static_cast<RegistrySettings&>(*ctx()) = RegistrySettings{};
        // Code defaults go in before the reader so that absent or rejected keywords fall back to
        // them.
        settings_code_defaults(ctx());
        // The reader's status: 0 on success, 1 when the configuration cannot be opened, as the
        // last test shows.
        return read_registry_parameters(ctx());
    }

    // Finds the keyword in the driver's own table and reads the field its row points to, so tests
    // check any keyword without naming its member.
    ULONG field_of(const std::string& keyword) {
        ULONG count = 0;
        const KeywordRow* rows = registry_keyword_rows(&count);
        for (ULONG i = 0; i < count; ++i) {
            std::string name;
            // Narrowing is exact only for names that are plain ASCII, as every documented one is.
            for (const WCHAR* c = rows[i].keyword; *c != 0; ++c) name.push_back(static_cast<char>(*c));
            // The row's field is a pointer to member, applied to the context with ->*.
            if (name == keyword) return ctx()->*(rows[i].field);
        }
        // An unknown keyword fails the test, and 0 comes back so the caller keeps running.
        ADD_FAILURE() << keyword << " is not in the driver's table";
        return 0;
    }

    // Only this keyword is stored, so every other keyword takes its default and cannot interfere;
    // the read must return 0 before the kept value is returned.
    ULONG read_with(const std::string& keyword, ULONG value) {
        store().clear();
        store().set_int(keyword, value);
        EXPECT_EQ(read(), 0u);
        return field_of(keyword);
    }

    // Owns the simulated board and context for the whole test; the constructor probes it once.
    ChipBench bench;
};

TEST_F(RegistryTest, TheDriverReadsEveryDocumentedKeywordInOrder) {
    ULONG count = 0;
    const KeywordRow* rows = registry_keyword_rows(&count);
    // Pins the driver's row count so a row added or dropped there fails here first.
    ASSERT_EQ(count, 155u);
    for (ULONG i = 0; i < count; ++i) {
        std::string name;
        for (const WCHAR* c = rows[i].keyword; *c != 0; ++c) name.push_back(static_cast<char>(*c));
        // Compared by position: a reordered row fails even when every keyword is present.
        EXPECT_EQ(name, kDocumented[i].keyword) << "row " << i;
        EXPECT_EQ(rows[i].ranged, kDocumented[i].ranged) << name;
        // Bounds are compared only for ranged rows, since the unranged rows list zeros.
        if (rows[i].ranged) {
            EXPECT_EQ(rows[i].minimum, kDocumented[i].minimum) << name;
            EXPECT_EQ(rows[i].maximum, kDocumented[i].maximum) << name;
        }
    }
}

// Each keyword at its minimum, its maximum, one past each, its default (absent) and as a string.
TEST_F(RegistryTest, EveryKeywordAtItsEdgesItsDefaultAndAWrongType) {
    for (const Documented& row : kDocumented) {
        // Later steps of the reader rewrite these keywords, so their stored value is not what was
        // read; they get their own tests.
        if (kDerived.count(row.keyword) != 0) continue;
        SCOPED_TRACE(row.keyword);
        store().clear();
        // An empty store gives every keyword its default, which becomes the fallback expected for
        // each rejected value below.
        ASSERT_EQ(read(), 0u);
        const ULONG absent = field_of(row.keyword);
        if (row.default_value != kFamilyDefault) {
            EXPECT_EQ(absent, row.default_value) << "default";
        }
        // A string where an integer is expected is ignored, leaving the default in place.
        store().set_string(row.keyword, "7");
        ASSERT_EQ(read(), 0u);
        EXPECT_EQ(field_of(row.keyword), absent) << "a string is not an integer";
        if (row.ranged) {
            EXPECT_EQ(read_with(row.keyword, row.minimum), row.minimum);
            EXPECT_EQ(read_with(row.keyword, row.maximum), row.maximum);
            // Skipped when the minimum is 0, where minimum - 1 would wrap to 0xFFFFFFFF.
            if (row.minimum > 0) {
                EXPECT_EQ(read_with(row.keyword, row.minimum - 1), absent);
            }
            // For example *FlowControl tries 0x80000001 and EeeIdleTime tries 65536; each must
            // fall back to the default.
            EXPECT_EQ(read_with(row.keyword, row.maximum + 1), absent);
        } else {
            // Unranged keywords are kept exactly as given, from 0 up to all ones.
            for (ULONG value : {0u, 1u, 0x7FFFFFFFu, kAllOnes}) {
                EXPECT_EQ(read_with(row.keyword, value), value);
            }
        }
    }
}

TEST_F(RegistryTest, VlanKeywords) {
    struct Row {
        ULONG priority_tag;
        ULONG vlan_id;
        ULONG vlan_enable, priority_enable, stored_id;
    };
    // *PriorityVLANTag splits into two bits: bit 1 sets kw_VlanEnable and bit 0 sets
    // kw_Enable8021p, so 3 sets both. VlanID is stored only with VLAN on and in range: 4095 is
    // kept, 4096 stores 0, and with tag 1 the 5 is dropped.
    const Row rows[] = {{0, 5, 0, 0, 0}, {1, 5, 0, 1, 0}, {2, 5, 1, 0, 5}, {3, 5, 1, 1, 5},
                        {2, 4095, 1, 0, 4095}, {3, 4096, 1, 1, 0}};
    for (const Row& row : rows) {
        store().clear();
        store().set_int("*PriorityVLANTag", row.priority_tag);
        store().set_int("VlanID", row.vlan_id);
        ASSERT_EQ(read(), 0u);
        EXPECT_EQ(ctx()->kw_VlanEnable, row.vlan_enable) << row.priority_tag << "/" << row.vlan_id;
        EXPECT_EQ(ctx()->kw_Enable8021p, row.priority_enable) << row.priority_tag << "/" << row.vlan_id;
        EXPECT_EQ(ctx()->kw_VlanID, row.stored_id) << row.priority_tag << "/" << row.vlan_id;
    }
}

TEST_F(RegistryTest, MediaTypeFromSpeedDuplexAndRequestedMediaType) {
    struct Row {
        ULONG speed_duplex;
        ULONG requested;  // 0: absent
        ULONG media, disable_autoneg;
    };
    // *SpeedDuplex 1 to 4 give media 3 to 6 with auto-negotiation disabled, and 6 gives 8 with it
    // left on; 0, 5 and the out-of-range 7 give 0. A RequestedMediaType replaces that: 0x1006
    // yields 6 with auto-negotiation disabled, 0x2005 yields 5 with it on, 0x100D is stored whole,
    // and 7 turns it on.
    const Row rows[] = {{0, 0, 0, 1}, {1, 0, 3, 1}, {2, 0, 4, 1}, {3, 0, 5, 1}, {4, 0, 6, 1}, {5, 0, 0, 1},
                        {6, 0, 8, 0} /* 0x2008: media 8 with auto-negotiation */, {7, 0, 0, 1}, {0, 0x1006, 6, 1}, {0, 0x2005, 5, 0},
                        {0, 0x100D, 0x100D, 1}, {0, 7, 7, 0}};
    for (const Row& row : rows) {
        store().clear();
        store().set_int("*SpeedDuplex", row.speed_duplex);
        // Zero in the row means the keyword is not stored at all, not stored as 0.
        if (row.requested != 0) store().set_int("RequestedMediaType", row.requested);
        ASSERT_EQ(read(), 0u);
        EXPECT_EQ(ctx()->kw_RequestedMediaType, row.media) << row.speed_duplex << "/" << row.requested;
        EXPECT_EQ(ctx()->kw_DisableAutoNeg, row.disable_autoneg) << row.speed_duplex << "/" << row.requested;
    }
}

TEST_F(RegistryTest, DerivedSettings) {
    // 9014 exceeds *JumboPacket's maximum of 9000, so the field falls back to 0 and RxMtu keeps
    // its default 1514.
    EXPECT_EQ(read_with("*JumboPacket", 9014), 0u);
    EXPECT_EQ(ctx()->kw_RxMtu, 1514u) << "9014 is out of range";
    // An accepted jumbo size is copied into RxMtu.
    EXPECT_EQ(read_with("*JumboPacket", 9000), 9000u);
    EXPECT_EQ(ctx()->kw_RxMtu, 9000u);
    // Below 20 the map register count is replaced by the default 400; 20 itself is kept.
    EXPECT_EQ(read_with("NumOfMapRegisters", 19), 400u);
    EXPECT_EQ(read_with("NumOfMapRegisters", 20), 20u);
    // 256 is in range yet stored as 0, with wol_speed_bit8 set in its place.
    EXPECT_EQ(read_with("WolSpeed", 256), 0u);
    EXPECT_EQ(ctx()->wol_speed_bit8, 1);
    EXPECT_EQ(read_with("WolSpeed", 257), 0u) << "out of range";
    // With IsWin9x set the low-water mark becomes 250 instead of the default 40.
    EXPECT_EQ(read_with("IsWin9x", 1), 1u);
    EXPECT_EQ(ctx()->kw_RxPacketDescLowWaterMark, 50u + 200u);
    // LargeSizeRxRing enlarges the standard ring to 2048 entries and the jumbo ring to 1024.
    EXPECT_EQ(read_with("LargeSizeRxRing", 1), 1u);
    EXPECT_EQ(ctx()->std_ring_entries, 2048u);
    EXPECT_EQ(ctx()->jumbo_ring_entries, 1024u);
    // TaskOffloadCap becomes the enabled offload word unchanged and clears the standardized
    // checksum keywords.
    EXPECT_EQ(read_with("TaskOffloadCap", 0x15), 0x15u);
    EXPECT_EQ(ctx()->enabled_offload_word, 0x15u);
    EXPECT_EQ(ctx()->kw_TCPUDPChecksumOffloadIPv4, 0u) << "the standardized offload keywords are cleared";
    // Turning *EEE on fills the timer words and also writes register 0x36B0 on the simulated
    // device during the read.
    EXPECT_EQ(read_with("*EEE", 1), 1u);
    EXPECT_EQ(ctx()->eee_timer_words[2], 0x4FF6u);
    EXPECT_EQ(bench.device().register_value(0x36B0), 0x308u);
    // An empty store shows defaults decided after the table: both TBI polling keywords end up 1 on
    // this board, though their table default is all ones.
    store().clear();
    ASSERT_EQ(read(), 0u);
    EXPECT_EQ(ctx()->kw_PollTbiLink, 1u);
    EXPECT_EQ(ctx()->kw_PollTbiLinkForLOM, 1u) << "Velka";
    // Without ProductString the text is the built-in name; its kept length, 43, is the 42
    // characters plus the terminator.
    EXPECT_EQ(std::string(ctx()->product_text), "Sarvex Pallix (TM) Gigabit Ethernet Driver");
    EXPECT_EQ(ctx()->product_text_length, 43u);
}

// The jumbo variants: legacy families 8 and 9 take jumbo on and its MTU from "LargeSendOffloadJumboCombo"; Casko
// only when the keyword is in the registry (its own two settings); other families never.
TEST(RegistryJumbo, TheCombinationKeywordByFamily) {
    struct Row {
        const char* name;
        std::uint16_t device;
        std::uint32_t revision;
        int combination;  // -1: not in the registry
        ULONG jumbo_packet;
        UCHAR jumbo_on;
        ULONG jumbo_mtu;
    };
    // From the rows: on families 8 and 9, values 2, 3 and 6 turn jumbo on with an MTU of 1500
    // times the value; 7 takes *JumboPacket and turns jumbo on only above 1514; 8 keeps the frame
    // size with jumbo off; 1 or absent leaves 1500 off. Casko turns on for 2 but not 3, and leaves
    // the MTU 0 when absent; Velka ignores the keyword.
    const Row rows[] = {
        {"family 8, absent", 0x4680, 0x002, -1, 0, 0, 1500},
        {"family 8, 1", 0x4680, 0x002, 1, 0, 0, 1500},
        {"family 8, 2", 0x4680, 0x002, 2, 0, 1, 3000},
        {"family 9, 3", 0x4690, 0x210, 3, 0, 1, 4500},
        {"family 9, 6", 0x4690, 0x210, 6, 0, 1, 9000},
        {"family 9, 7 with a standard frame", 0x4690, 0x210, 7, 0, 0, 1500},
        {"family 9, 7 with 1514", 0x4690, 0x210, 7, 1514, 0, 1500},
        {"family 9, 7 with 1515", 0x4690, 0x210, 7, 1515, 1, 1515},
        {"family 9, 7 with 9000", 0x4690, 0x210, 7, 9000, 1, 9000},
        {"family 9, 8 keeps the frame size", 0x4690, 0x210, 8, 9000, 0, 9000},
        {"Casko, 2", 0x4730, 0x100, 2, 0, 1, 3000},
        {"Casko, 3", 0x4730, 0x100, 3, 9000, 0, 1500},
        {"Casko, absent", 0x4730, 0x100, -1, 9000, 0, 0},
        {"Velka, 2", 0x4700, 0x001, 2, 9000, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row builds its own bench, since the family follows from the probed device and
        // revision.
        ChipBench bench(board_with_phy(row.device, row.revision, 0x2A00C030));
        ASSERT_EQ(hw_probe(bench.ctx()), 0u);
        host::KeywordStore& store = bench.primary->adapter->keywords();
        store.clear();
        if (row.combination >= 0) store.set_int("LargeSendOffloadJumboCombo", static_cast<ULONG>(row.combination));
        if (row.jumbo_packet != 0) store.set_int("*JumboPacket", row.jumbo_packet);
        AdapterContext* ctx = bench.ctx();
        // The same sequence as the fixture's read(), done by hand because this test has no
        // fixture.
        static_cast<RegistrySettings&>(*ctx) = RegistrySettings{};
        settings_code_defaults(ctx);
        ASSERT_EQ(read_registry_parameters(ctx), 0u);
        EXPECT_EQ(ctx->jumbo_on, row.jumbo_on);
        EXPECT_EQ(ctx->jumbo_mtu, row.jumbo_mtu);
    }
}

// Strings longer than their buffers are cut, terminated, and their kept length counts the terminator.
TEST_F(RegistryTest, StringKeywordsStayInsideTheirBuffers) {
    // The product text keeps 149 characters plus the terminator, so its length is 150.
    const std::string long_text(400, 'x');
    store().set_string("ProductString", long_text);
    store().set_string("product_version", "15.6.1.2-a-much-longer-version-text");
    ASSERT_EQ(read(), 0u);
    EXPECT_EQ(ctx()->product_text_length, 150u);
    EXPECT_EQ(std::string(ctx()->product_text), long_text.substr(0, 149));
    EXPECT_EQ(ctx()->product_version_length, 16u);
    EXPECT_EQ(std::string(ctx()->product_version), "15.6.1.2-a-much");
    store().clear();
    // A short version is kept whole: five characters plus the terminator give 6.
    store().set_string("product_version", "1.2.3");
    ASSERT_EQ(read(), 0u);
    EXPECT_EQ(ctx()->product_version_length, 6u);
}

TEST_F(RegistryTest, ExtraMacAddressesWithAndWithoutSeparators) {
    // One entry with dashes and lower case, one with neither; both must parse to the same byte
    // form.
    store().set_multi_string("NetworkAddressMMA", {"02-1f-3c-00-00-02", "021F3C000003"});
    ASSERT_EQ(read(), 0u);
    const UCHAR second[6] = {0x02, 0x1F, 0x3C, 0x00, 0x00, 0x02}, third[6] = {0x02, 0x1F, 0x3C, 0x00, 0x00, 0x03};
    EXPECT_EQ(std::memcmp(ctx()->secondary_macs[0], second, 6), 0);
    EXPECT_EQ(std::memcmp(ctx()->secondary_macs[1], third, 6), 0);
    EXPECT_EQ(ctx()->extra_mac_addresses, 1);
    ULONG value = 0;
    // hex_digit_value returns 0 and writes the digit's value on success, and returns 1 for any
    // character it rejects, lower-case letters included.
    EXPECT_EQ(hex_digit_value('F', &value), 0u);
    EXPECT_EQ(value, 15u);
    EXPECT_EQ(hex_digit_value('f', &value), 1u) << "upper case only";
    EXPECT_EQ(hex_digit_value('G', &value), 1u);
}

TEST_F(RegistryTest, ConfiguredStationAddressMustBeUnicastAndNotZero) {
    const UCHAR good[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const UCHAR multicast[6] = {0x03, 0x11, 0x22, 0x33, 0x44, 0x55};
    const UCHAR zero[6] = {};
    for (const UCHAR* address : {good, multicast, zero}) {
        store().clear();
        store().set_network_address(std::span<const UCHAR>(address, 6));
        // Snapshot taken before the read, to show that a rejected address leaves the station
        // address untouched.
        const std::array<UCHAR, 6> before{ctx()->mac_addr[0], ctx()->mac_addr[1], ctx()->mac_addr[2],
                                          ctx()->mac_addr[3], ctx()->mac_addr[4], ctx()->mac_addr[5]};
        ASSERT_EQ(read(), 0u);
        // Only the unicast, non-zero address is taken: 0x03 in the first byte has the multicast
        // bit set, and all zeros is refused.
        const bool taken = address == good;
        for (int i = 0; i < 6; ++i) EXPECT_EQ(ctx()->mac_addr[i], taken ? address[i] : before[i]);
    }
}

TEST_F(RegistryTest, ConfigurationThatCannotBeOpenedFailsWithOne) {
    // Injects NDIS_STATUS_FAILURE into the host's NdisOpenConfigurationEx; the reader must report
    // that as 1 rather than 0.
    host::Machine::current().faults().fail_call("NdisOpenConfigurationEx", 1, NDIS_STATUS_FAILURE);
    EXPECT_EQ(read(), 1u);
}

}  // namespace registry_test
