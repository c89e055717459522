// Simulated firmware: the start-up commands answered from its state, and malformed commands refused and reported.
#include <functional>
#include <string>
#include <vector>

#include "devices/wlan_fw_fixture.h"

namespace wlan_fw_test {
namespace wlan_fw_commands_test {

// One command of the chain, with the bss type and number that frame() addresses it to.
struct ChainStep {
    std::uint16_t code;
    std::vector<std::uint8_t> body;
    std::uint8_t bss_type;
    std::uint8_t bss_num;
};

// The body is a get action, a zero word, a 20-byte rate-scope TLV of zeros, then a 4-byte
// rate-drop TLV. The start-up chain uses it, and so does the read-back in
// GetsAndSetsAnswerFromState.
std::vector<std::uint8_t> tx_rate_cfg_get() {
    Bytes b;
    b.u16(kActGet).u16(0).u16(kTlvRateScope).u16(20).zeros(20).u16(kTlvRateDrop).u16(4).u32(0);
    return b;
}

// What the driver's start-up chain sends with 802.11d and power save on, for a station, a micro-AP and three
// Wi-Fi Direct interfaces.
std::vector<ChainStep> start_up_chain() {
    // The first eight commands go to bss type 0, number 0, before any per-interface commands.
    std::vector<ChainStep> chain = {
        {0x00a9, {}, 0, 0},
        {0x0003, Bytes{}.zeros(8).raw(std::vector<std::uint8_t>(6, 0xff)).zeros(41), 0, 0},
        {0x00d9, Bytes{}.u16(kActSet).u16(0x800), 0, 0},
        {0x0016, Bytes{}.u16(kActSet).u16(kSnmp11dEnable).u16(2).u16(1), 0, 0},
        {0x00e4,
         Bytes{}
             .u16(kPsActEnable)
             .u16(kPsBitStation)
             .tlv(kTlvPsParams, Bytes{}.u16(0).u16(1).u16(0).u16(0).u16(0).u16(1).u16(0)),
         0, 0},
        {0x00d4, Bytes{}.u16(kActSet).u16(0).u32(1000).u32(200).u32(0).u32(50).u32(2000).u32(1000), 0, 0},
        {0x0019, Bytes{}.u16(kActGet).u16(0x2188).u32(0), 0, 0},
        {0x0075, Bytes{}.u16(kSubscribeAdd).u16(kEventBit0008).tlv(kTlvEvent0008, Bytes{}.u8(30).u8(0)), 0, 0},
    };
    // Adds the commands each station-like interface sends; it captures chain by reference. Only
    // the first call adds the 0x00e4 auto-deep-sleep enable. The other calls add a 0x004d get
    // whose answer carries that interface's address.
    auto station_share = [&](std::uint8_t type, std::uint8_t num, bool first) {
        chain.push_back({0x00d6, tx_rate_cfg_get(), type, num});
        chain.push_back({0x001e, Bytes{}.u16(kActGet).u16(0).u16(0), type, num});
        chain.push_back({0x0083, Bytes{}.u16(kActSet).u16(1).zeros(12), type, num});
        chain.push_back({0x00df, Bytes{}.u16(kActSet).u16(1).u16(0), type, num});
        chain.push_back({0x0028, Bytes{}.u16(0x0013).u16(0), type, num});
        if (first)
            chain.push_back(
                {0x00e4, Bytes{}.u16(kPsActEnable).u16(kPsBitAutoDeepSleep).tlv(kTlvAutoDeepSleep, Bytes{}.u16(100)),
                 type, num});
        chain.push_back({0x0119, Bytes{}.u16(kActSet).u32(0x5), type, num});
        if (!first) chain.push_back({0x004d, Bytes{}.u16(kActGet).zeros(6), type, num});
    };
    // The chain comes to 38 steps: 8 common, 7 for the station, 2 for the micro-AP and 7 for each
    // of three Wi-Fi Direct interfaces numbered 0 to 2. It holds one 0x00b0 and three 0x004d,
    // which gives the four addresses checked below.
    station_share(kBssTypeStation, 0, true);
    chain.push_back({0x0028, Bytes{}.u16(0x0013).u16(0), kBssTypeMicroAp, 0});
    chain.push_back({0x00b0, Bytes{}.u16(kActGet).tlv(kTlvUapMacAddress, Bytes{}.zeros(6)), kBssTypeMicroAp, 0});
    for (std::uint8_t num = 0; num < 3; ++num) station_share(kBssTypeWifiDirect, num, false);
    return chain;
}

TEST_F(FirmwareTest, StartUpChainIsAnsweredInOrderAndRecorded) {
    const auto chain = start_up_chain();
    std::vector<std::uint16_t> sent;
    std::vector<MacAddress> addresses;
    for (const ChainStep& step : chain) {
        // Each command is framed and sent on its own, and its answer is checked before the next
        // step.
        const auto transfer = frame(step.code, step.body, step.bss_type, step.bss_num);
        const Response r = send_raw(transfer);
        sent.push_back(step.code);
        EXPECT_EQ(r.code(), step.code | kResponseBit) << std::hex << step.code;
        // The answer echoes the sequence word that sits kTypeWordSize + 4 bytes into the transfer.
        EXPECT_EQ(r.sequence(), ByteReader(transfer).u16(kTypeWordSize + 4)) << std::hex << step.code;
        EXPECT_EQ(r.result(), kResultSuccess) << std::hex << step.code;
        // The size word must agree with the number of bytes actually returned.
        EXPECT_EQ(r.size(), r.bytes.size()) << std::hex << step.code;
        if (step.code == 0x00b0) {
            // In the 0x00b0 answer, the TLV type is at 10, its length of 6 at 12, and the address
            // at 14 to 19.
            EXPECT_EQ(r.u16(10), kTlvUapMacAddress);
            EXPECT_EQ(r.u16(12), 6);
            addresses.push_back(MacAddress{r.u8(14), r.u8(15), r.u8(16), r.u8(17), r.u8(18), r.u8(19)});
        }
        if (step.code == 0x004d)
            addresses.push_back(MacAddress{r.u8(10), r.u8(11), r.u8(12), r.u8(13), r.u8(14), r.u8(15)});
    }
    // The firmware keeps every code in order, repeats included: 0x0028 appears five times and
    // 0x00e4 twice.
    EXPECT_EQ(fw->command_codes(), sent);

    // Every interface answers with its own address, none of them the permanent one.
    ASSERT_EQ(addresses.size(), 4u);
    // Checks every pair once, i < j, across the four addresses.
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        EXPECT_NE(addresses[i], fw->config().permanent_mac);
        for (std::size_t j = i + 1; j < addresses.size(); ++j) EXPECT_NE(addresses[i], addresses[j]);
    }
    const FirmwareState& s = fw->state();
    EXPECT_TRUE(s.initialised);
    // The second 0x00e4 enable adds its bit to the first one's rather than replacing it.
    EXPECT_EQ(s.power_save.bitmap, kPsBitStation | kPsBitAutoDeepSleep);
    // 100 is the single word of the auto-deep-sleep TLV.
    EXPECT_EQ(s.power_save.deep_sleep_idle_time, 100);
    // Index 1 is the second word of the power-save parameter TLV, sent as 1.
    EXPECT_EQ(s.power_save.station_params[1], 1);
    EXPECT_EQ(s.snmp.at(kSnmp11dEnable), 1);
    EXPECT_EQ(s.subscribed_events, kEventBit0008);
    EXPECT_EQ(s.event_0008_value, 30);
    // 2048 is the 0x800 sent with 0x00d9.
    EXPECT_EQ(s.tx_buf_size, 2048);
    EXPECT_TRUE(s.amsdu_enabled);
    EXPECT_EQ(s.cfg_0x119, 0x5u);
    EXPECT_EQ(s.ibss_coalescing, 1);
    ASSERT_TRUE(s.association_timing);
    // Index 4 is the fifth u32 of the 0x00d4 body: 1000, 200, 0, 50, 2000.
    EXPECT_EQ((*s.association_timing)[4], 2000u);
    // Each interface received its own 0x0028 with 0x0013.
    for (const InterfaceState& iface : s.interfaces) EXPECT_EQ(iface.mac_control, 0x0013) << int(iface.bss_type);
}

TEST_F(FirmwareTest, HardwareCapabilitiesCarriesTheConfiguredCapabilities) {
    FirmwareConfig config;
    config.permanent_mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    config.region_code = 0x61;
    config.fw_release = 0x0F2A0304;
    config.fw_capability = 0x00000C00;
    config.ht_capability = 0x04800000;
    config.mcs_support = 0x11;
    config.hw_spec_extra = 0x5A;
    // The config must be applied before init so the answer reflects it.
    make(config);
    init();
    // The body fills the answer to exactly kHwSpecSize. The hw_spec_short case shows one byte less
    // is refused: 54 body bytes give size 62 against 63.
    const Response r = send(0x0003, Bytes{}.zeros(kHwSpecSize - kHostCmdHeaderSize));
    ASSERT_EQ(r.bytes.size(), kHwSpecSize);
    EXPECT_EQ(r.size(), kHwSpecSize);
    // Each configured field comes back at a fixed offset: the address at 16 to 21, then region 22,
    // antennas 24, release 26, capability 42, HT 46, MCS 50 and the extra byte 59.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(r.u8(16 + i), config.permanent_mac[i]);
    EXPECT_EQ(r.u16(22), 0x61);
    EXPECT_EQ(r.u16(24), config.antennas);
    EXPECT_EQ(r.u32(26), 0x0F2A0304u);
    EXPECT_EQ(r.u32(42), 0x00000C00u);
    EXPECT_EQ(r.u32(46), 0x04800000u);
    EXPECT_EQ(r.u8(50), 0x11);
    EXPECT_EQ(r.u8(59), 0x5A);
}

// Get and set commands answer from the firmware's own state; a set is read back by the next get.
TEST_F(FirmwareTest, GetsAndSetsAnswerFromState) {
    FirmwareConfig config;
    config.registers[0x2188] = 0x00080001;
    config.max_tx_buf_size = 4096;
    config.tx_rate_index = 7;
    config.tx_rate_info = 0x3;
    make(config);
    init();

    // The register value is read at offset 12. The set that follows is visible to the next get.
    EXPECT_EQ(send(0x0019, Bytes{}.u16(kActGet).u16(0x2188).u32(0)).u32(12), 0x00080001u);
    EXPECT_EQ(send(0x0019, Bytes{}.u16(kActSet).u16(0x2188).u32(0x00000001)).result(), kResultSuccess);
    EXPECT_EQ(send(0x0019, Bytes{}.u16(kActGet).u16(0x2188).u32(0)).u32(12), 0x00000001u);

    // The buffer size is granted up to the device's maximum.
    EXPECT_EQ(send(0x00d9, Bytes{}.u16(kActSet).u16(8192)).u16(10), 4096);
    // The enable answer reports the buffer size at 12 while enabled, and 0 after a disable.
    EXPECT_EQ(send(0x00df, Bytes{}.u16(kActSet).u16(1).u16(0)).u16(12), 4096);
    EXPECT_EQ(send(0x00df, Bytes{}.u16(kActSet).u16(0).u16(0)).u16(12), 0);

    const Response power = send(0x001e, Bytes{}.u16(kActGet).u16(0).u16(0));
    EXPECT_EQ(static_cast<std::int16_t>(power.u16(10)), 15);
    EXPECT_EQ(power.u8(12), 20);
    EXPECT_EQ(power.u8(13), 0);
    EXPECT_EQ(send(0x001e, Bytes{}.u16(kActSet).u16(21).u16(0)).result(), kResultFailure);  // beyond the range
    // The accepted value 12 is echoed as a signed word at 10.
    EXPECT_EQ(static_cast<std::int16_t>(send(0x001e, Bytes{}.u16(kActSet).u16(12).u16(0)).u16(10)), 12);

    const Response rate = send(0x007f, Bytes{}.u16(0));
    // The rate index and rate info from the config come back at bytes 8 and 9.
    EXPECT_EQ(rate.u8(8), 7);
    EXPECT_EQ(rate.u8(9), 0x3);

    Bytes fixed_rate;
    // The same layout as tx_rate_cfg_get, except that the TLV's second data word is 0x0010.
    fixed_rate.u16(kActSet)
        .u16(0)
        .u16(kTlvRateScope)
        .u16(20)
        .u16(0)
        .u16(0x0010)
        .zeros(16)
        .u16(kTlvRateDrop)
        .u16(4)
        .u32(0);
    EXPECT_EQ(send(0x00d6, fixed_rate).result(), kResultSuccess);
    const Response rates = send(0x00d6, tx_rate_cfg_get());
    // The TLV data starts at 8 in the body, plus the 8-byte header, which puts it at 16. The words
    // at 16, 18 and 20 read back 0, 0x0010 and 0.
    EXPECT_EQ(rates.u16(16), 0);
    EXPECT_EQ(rates.u16(18), 0x0010);
    EXPECT_EQ(rates.u16(20), 0);

    EXPECT_EQ(send(0x0016, Bytes{}.u16(kActSet).u16(kSnmpRtsThreshold).u16(2).u16(500)).u16(14), 500);
    const Response snmp = send(0x0016, Bytes{}.u16(kActGet).u16(kSnmpRtsThreshold).u16(128).zeros(128));
    // The get offers 128 bytes of room, but the answer is only 16 bytes: the 8-byte header, the
    // action, the object, the size and the 2-byte value.
    EXPECT_EQ(snmp.size(), 16);
    EXPECT_EQ(snmp.u16(10), kSnmpRtsThreshold);
    EXPECT_EQ(snmp.u16(14), 500);

    const MacAddress mac{0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    EXPECT_EQ(send(0x004d, Bytes{}.u16(kActSet).raw(mac)).result(), kResultSuccess);
    EXPECT_EQ(fw->state().interfaces[0].mac, mac);

    EXPECT_EQ(send(0x0068, Bytes{}.u16(kActSet).u16(0x00ff)).u16(10), 0x00ff);
    // In the body, the words 1, 2, 3 sit at 2 to 7, the bytes 4 and 5 at 8 and 9, and the word 6
    // at 10. Adding the header puts the echoed 6 at 18. The get then returns byte 4 at 16, which
    // shows the set was kept.
    EXPECT_EQ(send(0x0066, Bytes{}.u16(kActSet).u16(1).u16(2).u16(3).u8(4).u8(5).u16(6)).u16(18), 6);
    EXPECT_EQ(send(0x0066, Bytes{}.u16(kActGet).zeros(10)).u8(16), 4);

    // Subscribing: set, add and remove work on the bitmap.
    Bytes both;
    // 0x0009 names two events, and each gets its TLV. 70 becomes the low-RSSI threshold.
    both.u16(kSubscribeSet)
        .u16(0x0009)
        .tlv(kTlvBeaconLowRssi, Bytes{}.u8(70).u8(1))
        .tlv(kTlvEvent0008, Bytes{}.u8(30).u8(0));
    EXPECT_EQ(send(0x0075, both).u16(10), 0x0009);
    EXPECT_EQ(fw->state().low_rssi_threshold, 70);
    // Removing 0x0001 from 0x0009 leaves 0x0008, and the get confirms it.
    EXPECT_EQ(send(0x0075, Bytes{}.u16(kSubscribeRemove).u16(0x0001)).u16(10), 0x0008);
    EXPECT_EQ(send(0x0075, Bytes{}.u16(kSubscribeGet).u16(0)).u16(10), 0x0008);

    const Response version = send(0x0097, Bytes{}.u8(0).zeros(128));
    EXPECT_EQ(version.size(), kVerExtSize);
    // The version text starts at byte 9 and ends at its NUL byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(version.bytes.data() + 9)), "14.10.2.16");
}

TEST_F(FirmwareTest, ShutdownLeavesOnlyInit) {
    init();
    EXPECT_EQ(send(0x00aa).result(), kResultSuccess);
    // After 0x00aa, only INIT is accepted. Other commands fail and are reported until init runs
    // again.
    EXPECT_EQ(send(0x001e, Bytes{}.u16(kActGet).u16(0).u16(0)).result(), kResultFailure);
    expect_errors({"RF_TX_POWER before INIT"});
    init();
    EXPECT_EQ(send(0x001e, Bytes{}.u16(kActGet).u16(0).u16(0)).result(), kResultSuccess);
}

TEST_F(FirmwareTest, SoftResetIsNeverAnswered) {
    init();
    // The command goes straight to handle_host_command without waiting for an answer. It is still
    // recorded.
    fw->handle_host_command(frame(0x00d5, {}));
    EXPECT_EQ(in.size(), 1u);  // the INIT answer only
    EXPECT_EQ(fw->command_codes().back(), 0x00d5);
    // Nothing is owed, so the next command is in order at once.
    EXPECT_EQ(send(0x00a9).result(), kResultSuccess);
}

// The result and error fields are what the refusal must carry. error is a fragment matched by
// expect_errors.
struct MalformedCase {
    const char* name;
    std::uint16_t code;
    std::vector<std::uint8_t> body;
    std::uint8_t bss_type;
    std::uint16_t result;
    const char* error;
};

class FirmwareMalformedTest : public FirmwareTest, public ::testing::WithParamInterface<MalformedCase> {};

// Each malformed body is refused with the echo of the command and a result, and reported.
TEST_P(FirmwareMalformedTest, IsRefusedAndReported) {
    const MalformedCase& c = GetParam();
    init();
    // A copy of the state from before, so the test can check that the refusal left five fields
    // unchanged.
    const auto before = fw->state();
    const auto transfer = frame(c.code, c.body, c.bss_type, 0);
    const Response r = send_raw(transfer);
    EXPECT_EQ(r.code(), c.code | kResponseBit);
    EXPECT_EQ(r.sequence(), ByteReader(transfer).u16(kTypeWordSize + 4));
    EXPECT_EQ(r.result(), c.result);
    // The answer echoes the command body so the host can tell what was refused.
    EXPECT_EQ(std::vector<std::uint8_t>(r.bytes.begin() + 8, r.bytes.end()), c.body);
    expect_errors({c.error});
    EXPECT_EQ(fw->state().power_save.bitmap, before.power_save.bitmap);
    EXPECT_EQ(fw->state().host_sleep.conditions, before.host_sleep.conditions);
    EXPECT_EQ(fw->state().subscribed_events, before.subscribed_events);
    EXPECT_EQ(fw->state().tx_buf_size, before.tx_buf_size);
    EXPECT_EQ(fw->state().interfaces[0].mac, before.interfaces[0].mac);
}

// Two u32 words, 500 and 10, used as the contents of the wake-parameter TLV.
const Bytes kHsWake = Bytes{}.u32(500).u32(10);

// Each case is named by its name field, so names must be unique and use only letters, digits and
// underscores. The size errors count the 8-byte header: a 6-byte body reports size 14.
INSTANTIATE_TEST_SUITE_P(
    Commands, FirmwareMalformedTest,
    ::testing::Values(
        MalformedCase{"unknown_code", 0x0015, Bytes{}.u16(0), 0, kResultUnsupported, "unknown command"},
        MalformedCase{"hw_spec_short", 0x0003, Bytes{}.zeros(54), 0, kResultMalformed, "size 62, expected 63"},
        MalformedCase{"snmp_get_small_room", 0x0016, Bytes{}.u16(kActGet).u16(5).u16(2).u16(0), 0, kResultMalformed,
                      "value size 2"},
        MalformedCase{"snmp_unknown_object", 0x0016, Bytes{}.u16(kActSet).u16(3).u16(2).u16(1), 0, kResultUnsupported,
                      "unknown object 3"},
        MalformedCase{"snmp_objectless_set", 0x0016, Bytes{}.u16(0).u16(0).u16(0), 0, kResultMalformed, "size 14"},
        MalformedCase{"snmp_11d_value", 0x0016, Bytes{}.u16(kActSet).u16(9).u16(2).u16(2), 0, kResultMalformed,
                      "set to 2"},
        MalformedCase{"reg_action", 0x0019, Bytes{}.u16(4).u16(0x2188).u32(0), 0, kResultMalformed, "action 4"},
        MalformedCase{"subscribe_empty_add", 0x0075, Bytes{}.u16(kSubscribeAdd).u16(0), 0, kResultMalformed,
                      "no event named"},
        MalformedCase{"subscribe_tlv_overrun", 0x0075,
                      Bytes{}.u16(kSubscribeAdd).u16(8).u16(kTlvEvent0008).u16(6).u8(30).u8(0), 0, kResultMalformed,
                      "run past"},
        MalformedCase{"subscribe_tlv_without_bit", 0x0075,
                      Bytes{}
                          .u16(kSubscribeAdd)
                          .u16(8)
                          .tlv(kTlvBeaconLowRssi, Bytes{}.u8(1).u8(0))
                          .tlv(kTlvEvent0008, Bytes{}.u8(30).u8(0)),
                      0, kResultMalformed, "not in the bitmap"},
        MalformedCase{"subscribe_bit_without_tlv", 0x0075, Bytes{}.u16(kSubscribeSet).u16(1), 0, kResultMalformed,
                      "without its TLV"},
        MalformedCase{"subscribe_unknown_tlv", 0x0075,
                      Bytes{}.u16(kSubscribeSet).u16(8).tlv(0x0105, Bytes{}.u8(1).u8(0)), 0, kResultUnsupported,
                      "TLV type"},
        MalformedCase{"rate_scope_tlv", 0x00d6,
                      Bytes{}.u16(kActGet).u16(0).u16(0x0152).u16(20).zeros(20).u16(kTlvRateDrop).u16(4).u32(0), 0,
                      kResultMalformed, "rate-scope TLV 0x0152"},
        MalformedCase{"tx_buf_size", 0x00d9, Bytes{}.u16(kActSet).u16(3000), 0, kResultMalformed, "buffer size 3000"},
        MalformedCase{"amsdu_enable", 0x00df, Bytes{}.u16(kActSet).u16(2).u16(0), 0, kResultMalformed, "enable word 2"},
        MalformedCase{"cfg_0x119_get", 0x0119, Bytes{}.u16(kActGet).u32(0), 0, kResultMalformed, "action 0"},
        MalformedCase{"cfg_0x119_bits", 0x0119, Bytes{}.u16(kActSet).u32(0x7), 0, kResultMalformed,
                      "beyond bits 0 and 2"},
        MalformedCase{"ps_enable_without_params", 0x00e4, Bytes{}.u16(kPsActEnable).u16(kPsBitStation), 0,
                      kResultMalformed, "without its parameters"},
        MalformedCase{"ps_params_length", 0x00e4,
                      Bytes{}.u16(kPsActEnable).u16(kPsBitStation).tlv(kTlvPsParams, Bytes{}.zeros(12)), 0,
                      kResultMalformed, "of length 12"},
        MalformedCase{"ps_tlv_for_other_mode", 0x00e4,
                      Bytes{}
                          .u16(kPsActEnable)
                          .u16(kPsBitAutoDeepSleep)
                          .tlv(kTlvAutoDeepSleep, Bytes{}.u16(100))
                          .tlv(kTlvUapSleepParams, Bytes{}.zeros(12)),
                      0, kResultMalformed, "mode not enabled"},
        MalformedCase{"ps_unknown_bit", 0x00e4, Bytes{}.u16(kPsActDisable).u16(0x0002), 0, kResultMalformed,
                      "bitmap 0x0002"},
        MalformedCase{"ps_unknown_action", 0x00e4, Bytes{}.u16(7).u16(0x0010), 0, kResultMalformed, "action 0x0007"},
        MalformedCase{"sleep_confirm_word", 0x00e4, Bytes{}.u16(kPsActSleepConfirm).u16(2), 0, kResultMalformed,
                      "answer word 2"},
        MalformedCase{"hs_wake_tlv", 0x00e5, Bytes{}.u16(kHsActConfigure).u32(1).u8(0).u8(0).tlv(0x01b4, kHsWake), 0,
                      kResultMalformed, "wake-parameter TLV 0x01b4"},
        MalformedCase{"hs_arp_too_long", 0x00e5,
                      Bytes{}.u16(kHsActConfigure).u32(1).u8(0).u8(0).tlv(kTlvHsWakeParams, kHsWake).zeros(69), 0,
                      kResultMalformed, "ARP filter of 69"},
        MalformedCase{
            "hs_arp_with_cancel", 0x00e5,
            Bytes{}.u16(kHsActConfigure).u32(kHsConditionsCancel).u8(0).u8(0).tlv(kTlvHsWakeParams, kHsWake).zeros(4),
            0, kResultMalformed, "ARP filter with a cancel"},
        MalformedCase{"hs_activate_word", 0x00e5, Bytes{}.u16(kHsActActivate).u16(0).zeros(4), 0, kResultMalformed,
                      "activation word 0"},
        MalformedCase{"mac_multicast", 0x004d, Bytes{}.u16(kActSet).u8(0x01).u8(2).u8(3).u8(4).u8(5).u8(6), 0,
                      kResultMalformed, "not a unicast"},
        MalformedCase{"assoc_timing_get", 0x00d4, Bytes{}.u16(kActGet).u16(0).zeros(24), 0, kResultMalformed,
                      "action 0"},
        MalformedCase{"sleep_period_size", 0x0068, Bytes{}.u16(kActSet).u16(1).u16(0), 0, kResultMalformed,
                      "size 14, expected 12"},
        MalformedCase{"uap_on_station", 0x00b0, Bytes{}.u16(kActGet).tlv(kTlvUapMacAddress, Bytes{}.zeros(6)), 0,
                      kResultFailure, "no micro-AP"},
        MalformedCase{"uap_unknown_tlv", 0x00b0, Bytes{}.u16(kActGet).tlv(0x0000, Bytes{}.zeros(4)), kBssTypeMicroAp,
                      kResultUnsupported, "TLV type 0x0000"},
        MalformedCase{"uap_tlv_overrun", 0x00b0, Bytes{}.u16(kActGet).u16(kTlvUapMacAddress).u16(6).zeros(5),
                      kBssTypeMicroAp, kResultMalformed, "run past"},
        MalformedCase{"uap_beacon_period_49", 0x00b0, Bytes{}.u16(kActSet).tlv(0x012c, Bytes{}.u16(49)),
                      kBssTypeMicroAp, kResultMalformed, "value 49 out of range"},
        MalformedCase{"uap_ssid_33", 0x00b0, Bytes{}.u16(kActSet).tlv(0x0000, Bytes{}.zeros(33)), kBssTypeMicroAp,
                      kResultMalformed, "SSID of length 33"},
        MalformedCase{"uap_get_only_tlv_set", 0x00b0, Bytes{}.u16(kActSet).tlv(0x0131, Bytes{}.u8(0)),
                      kBssTypeMicroAp, kResultMalformed, "only answers"},
        MalformedCase{"uap_decision_nobody_waiting", 0x0105, Bytes{}.u16(0).u8(0x02).zeros(4).u8(0xA1),
                      kBssTypeMicroAp, kResultFailure, "not waiting"},
        MalformedCase{"uap_decision_stray_bytes", 0x0105, Bytes{}.u16(0).u8(0x02).zeros(4).u8(0xA1).u8(1),
                      kBssTypeMicroAp, kResultMalformed, "one management-frame TLV"},
        MalformedCase{"uap_start_on_station", 0x00b1, Bytes{}, 0, kResultFailure, "no micro-AP"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace wlan_fw_commands_test
}  // namespace wlan_fw_test
