// Device power states and wake: the register states of each transition, the pattern table and its bounds, the
// pattern-match memory and the management firmware's hand-off block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip/device_power.h"
#include "chip_bench.h"
#include "devices/eth_pcie/eth_wake.h"

namespace chip_power_test {

using chip_test::ChipBench;

// A probed, running chip without a link partner, with every wake method the board can offer.
struct PowerBench : ChipBench {
    explicit PowerBench(const devices::EthBoard& board) : ChipBench(board) {
        EXPECT_EQ(hw_probe(ctx()), 0u);
        AdapterContext* c = ctx();
        c->AdapterState = ADAPTER_STATE_ENTERING_LOW_POWER;
        c->link_state.state = LINK_STATE_DOWN;
        c->wake_flags = 7;
        c->kw_WolSpeed = 2;
        c->wol_speed_copy = 2;
        c->kw_LedMode = 0x800;
        c->nvram_write_protect = 0;
        c->power_flag_b58 = 0;
        device().clear_traces();
        chip().phy().clear_trace();
    }
    std::vector<std::uint32_t> outputs() {
        std::vector<std::uint32_t> series;
        for (std::uint32_t value : device().writes_to(0x6808)) series.push_back(value & 0x1F800);
        return series;
    }
    std::vector<std::uint16_t> phy_writes(unsigned reg) {
        std::vector<std::uint16_t> values;
        for (const auto& a : chip().phy().trace()) {
            if (a.write && a.reg == reg) values.push_back(a.value);
        }
        return values;
    }
};

devices::EthBoard unplugged(std::uint16_t device) {
    const std::uint32_t phy = device == 0x4760 ? sarv_ids::kPhyHoskaGigA : 0x2A00C010;
    auto board = chip_test::board_with_phy(device, 0x001, phy);
    board.chip.partner.cable = false;
    return board;
}

struct TransitionRow {
    const char* name;
    std::uint16_t device;
    ULONG state;
    ULONG halting;
    ULONG wake_enabled;
    ULONG wol_speed;
    UCHAR wol_capable;
    // What the sequence leaves.
    std::uint32_t mac_mode;                  // register 0x400
    std::vector<std::uint32_t> outputs;      // register 0x6808 AND 0x1F800, in order
    std::vector<std::uint32_t> clock;        // register 0x74 in order (the core reset's write first)
    ULONG wake_speed;                        // "WolSpeed"
    ULONG media;                             // speed_duplex_setting
    bool phy_powered_down;                   // PHY register 0 = 0x0800 written
    std::size_t led_writes;                  // register 0x40c: the link set-up's write, and the sequence's own
};

const std::vector<std::uint32_t> kAux = {0x1B800, 0x1F800, 0xF800};
const std::vector<std::uint32_t> kNoAux = {0x9000, 0x1000, 0x9000};

const TransitionRow kRows[] = {
    {"family 4, D3, magic packet", 0x4640, 3, 0, 1, 2, 0, 0x4040404, kAux,
     {0x6000000, 0x6180000, 0x6181000, 0x6181000}, 2, 3, false, 1},
    {"family 4, D1, magic packet", 0x4640, 1, 0, 1, 2, 0, 0x4040404, kAux,
     {0x6000000, 0x6180000, 0x6181000, 0x6181000}, 2, 3, false, 2},
    {"family 4, D3, no wake", 0x4640, 3, 0, 0, 2, 0, 0x4000404, kNoAux, {0x6000000, 0x6180000, 0x6181000}, 1, 3,
     true, 1},
    {"family 4, D3, link change only", 0x4640, 3, 0, 4, 2, 0, 0x4000404, kAux,
     {0x6000000, 0x6180000, 0x6181000, 0x6181000}, 2, 3, false, 1},
    {"family 4, D3, magic packet at 1000 Mb/s", 0x4640, 3, 0, 1, 3, 0, 0x4040808, kAux,
     {0x6000000, 0x6180000, 0x6181000}, 3, 7, false, 1},
    {"family 4, halt with wake capability", 0x4640, 3, 1, 0, 1, 1, 0x4040404, kAux,
     {0x6000000, 0x6180000, 0x6181000, 0x6181000}, 2, 3, false, 1},
    {"family 4, halt without wake capability", 0x4640, 3, 1, 0, 2, 0, 0x4000404, kNoAux,
     {0x6000000, 0x6180000, 0x6181000}, 1, 3, true, 1},
    {"family 1, D2, magic packet", 0x4610, 2, 0, 1, 2, 0, 0x40404, kAux, {0x1000, 0x41000, 0x40000}, 2, 3, false, 2},
    {"family 0xc, D3, no wake", 0x46C0, 3, 0, 0, 2, 0, 0x4000404, kNoAux, {0, 0x6180000, 0x6181000}, 1, 3, false, 0},
    {"Velka, D3, pattern", 0x4700, 3, 0, 2, 2, 0, 0x4080404, kAux, {0}, 2, 3, false, 1},
    {"Velka, D3, no wake", 0x4700, 3, 0, 0, 2, 0, 0x4000404, kNoAux, {0}, 1, 3, true, 1},
    {"Hoska, D3, magic packet", 0x4760, 3, 0, 1, 2, 0, 0x4040004, kAux, {0}, 2, 3, false, 1},
    {"Vorsk, D3, magic packet", 0x4770, 3, 0, 1, 2, 0, 0x40404, kAux, {0}, 2, 3, false, 1},
};

// Each transition leaves the MAC mode, the board's power outputs, the PCI clock, the wake speed and media, the
// PHY and the LEDs as its family and wake settings ask; the control word waits in pm_control_saved.
TEST(ChipPower, TransitionsLeaveTheRegistersTheFamilyAndWakeSettingsAsk) {
    for (const TransitionRow& row : kRows) {
        SCOPED_TRACE(row.name);
        PowerBench bench(unplugged(row.device));
        AdapterContext* c = bench.ctx();
        c->wake_enabled = row.wake_enabled;
        c->kw_WolSpeed = row.wol_speed;
        c->wol_capable = row.wol_capable;
        const ULONG pmcsr = bench.device().config_dword(c->pm_cap + 4);
        ASSERT_EQ(set_power_state(c, row.state, row.halting), 0u);
        EXPECT_EQ(bench.device().register_value(0x400), row.mac_mode);
        EXPECT_EQ(bench.device().register_value(0x468), 0x102u);
        EXPECT_EQ(bench.outputs(), row.outputs);
        EXPECT_EQ(bench.device().writes_to(0x74), row.clock);
        EXPECT_EQ(c->kw_WolSpeed, row.wake_speed);
        EXPECT_EQ(c->speed_duplex_setting, row.media);
        EXPECT_EQ(c->wol_link_mode, 1u);
        const auto bmcr = bench.phy_writes(0);
        EXPECT_EQ(!bmcr.empty() && bmcr.back() == 0x0800, row.phy_powered_down);
        const auto leds = bench.device().writes_to(0x40C);
        EXPECT_EQ(leds.size(), row.led_writes);
        for (std::uint32_t led : leds) EXPECT_EQ(led, 0x800u);
        EXPECT_EQ(c->pm_control_saved, (pmcsr & ~3u) | 0x8000 | row.state);
        EXPECT_EQ(bench.device().config_dword(c->pm_cap + 4) & 3, pmcsr & 3) << "the state is not written here";
    }
}

// Back to D0: the control word with state 0 and PME status, the probe's wake speed, and this function's status
// field 1 (running) on the multi-function chips.
TEST(ChipPower, D0PutsBackThePowerStateTheWakeSpeedAndTheRunningFunction) {
    PowerBench bench(unplugged(0x4700));
    AdapterContext* c = bench.ctx();
    c->wake_enabled = 2;
    ASSERT_EQ(set_power_state(c, 3, 0), 0u);
    EXPECT_EQ((bench.device().management_word(0x0008) >> 4) & 3, 2u) << "wake armed, driver stopped";
    c->kw_WolSpeed = 3;
    bench.device().clear_traces();
    ASSERT_EQ(set_power_state(c, 0, 0), 0u);
    EXPECT_EQ(c->kw_WolSpeed, 2u);
    EXPECT_EQ(bench.device().config_dword(c->pm_cap + 4) & 0x8003, 0u) << "D0, PME status cleared (written 1)";
    EXPECT_EQ((bench.device().management_word(0x0008) >> 4) & 3, 1u);
}

// Two functions of one chip: while the sibling still runs its outputs are left alone; the last function to go
// down switches them, to auxiliary power because the first one armed wake.
TEST(ChipPower, TheLastFunctionDownSwitchesThePowerOutputs) {
    auto board0 = unplugged(0x4680);
    auto board1 = board0;
    board1.mac_address[5] = 0x21;
    PowerBench bench(board0);
    chip_test::ChipFunction second(bench.ndis, board1);
    second.device->share_chip_with(bench.device());
    ASSERT_EQ(hw_probe(second.ctx), 0u);
    for (AdapterContext* c : {bench.ctx(), second.ctx}) {
        c->AdapterState = ADAPTER_STATE_ENTERING_LOW_POWER;
        c->link_state.state = LINK_STATE_DOWN;
        c->wake_flags = 7;
        c->nvram_write_protect = 0;
        c->power_flag_b58 = 0;
        function_state_set(c, 1);
    }
    bench.ctx()->wake_enabled = 1;
    ASSERT_EQ(set_power_state(bench.ctx(), 3, 0), 0u);
    EXPECT_TRUE(bench.outputs().empty()) << "the sibling runs";
    ULONG field = 0;
    function_state_get(bench.ctx(), &field);
    EXPECT_EQ(field & 3, 2u) << "wake armed, no longer running";

    second.ctx->wake_enabled = 0;
    second.device->clear_traces();
    ASSERT_EQ(set_power_state(second.ctx, 3, 0), 0u);
    std::vector<std::uint32_t> series;
    for (std::uint32_t value : second.device->writes_to(0x6808)) series.push_back(value & 0x1F800);
    EXPECT_EQ(series, kAux);
}

// A state above D3 returns 1 after the preamble and leaves the chip alone.
TEST(ChipPower, AStateAboveD3IsRefusedAfterThePreamble) {
    PowerBench bench(unplugged(0x4640));
    const std::size_t resets = bench.chip().core_resets();
    EXPECT_EQ(set_power_state(bench.ctx(), 4, 0), 1u);
    EXPECT_EQ(bench.chip().core_resets(), resets);
    EXPECT_TRUE(bench.device().writes_to(0x400).empty());
    EXPECT_EQ(bench.ctx()->pm_control_saved, 0u);
}

// With the write-protect strap the board's power outputs are never switched; with the power flag neither.
TEST(ChipPower, WriteProtectionAndThePowerFlagLeaveThePowerOutputsAlone) {
    for (int which = 0; which < 2; ++which) {
        PowerBench bench(unplugged(0x4640));
        bench.ctx()->wake_enabled = 1;
        if (which == 0) bench.ctx()->nvram_write_protect = 1;
        if (which == 1) bench.ctx()->power_flag_b58 = 1;
        ASSERT_EQ(set_power_state(bench.ctx(), 3, 0), 0u);
        EXPECT_TRUE(bench.outputs().empty()) << which;
    }
}

// The pattern table: refusals leave it unchanged; ids are unique; eight entries while the management firmware
// takes the patterns, nine otherwise; the legacy forms compare mask and selected bytes.
TEST(ChipPower, WakePatternTableKeepsItsBounds) {
    PowerBench bench(unplugged(0x4640));
    AdapterContext* c = bench.ctx();
    const UCHAR mask[16] = {0x3F, 0x00, 0x01};
    UCHAR pattern[128] = {};
    for (int i = 0; i < 128; ++i) pattern[i] = static_cast<UCHAR>(0xA0 + i);

    // Mask length 0 or 17, a size of 0 or beyond 8 x mask length (no end pair), and nothing is stored.
    EXPECT_EQ(wake_pattern_write(c, 5, 0, mask, pattern, 8), 1u);
    EXPECT_EQ(wake_pattern_write(c, 5, 17, mask, pattern, 8), 1u);
    EXPECT_EQ(wake_pattern_write(c, 5, 3, mask, pattern, 0), 1u);
    EXPECT_EQ(wake_pattern_write(c, 5, 3, mask, pattern, 25), 1u);
    EXPECT_EQ(legacy_wake_pattern_add(c, 2, mask, pattern, 17), 1u);
    for (const WakePatternEntry& entry : c->wake_patterns) EXPECT_EQ(entry.mask_length, 0u);
    // The largest size ends in the mask's last pair.
    ASSERT_EQ(wake_pattern_write(c, 4, 3, mask, pattern, 24), 0u);
    EXPECT_EQ(c->wake_patterns[0].image[16], 0xB0);
    ASSERT_EQ(wake_pattern_erase(c, 4), 0u);

    // Stored: the selected bytes within the size, zeros elsewhere (byte 16 is selected but beyond size 12).
    ASSERT_EQ(wake_pattern_write(c, 5, 3, mask, pattern, 12), 0u);
    const WakePatternEntry& first = c->wake_patterns[0];
    EXPECT_EQ(first.pattern_id, 5u);
    EXPECT_EQ(first.mask_length, 3u);
    EXPECT_EQ(first.pattern_size, 12u);
    EXPECT_EQ(first.image[0], 0xA0);
    EXPECT_EQ(first.image[5], 0xA5);
    EXPECT_EQ(first.image[6], 0);
    EXPECT_EQ(first.image[16], 0);
    EXPECT_EQ(wake_pattern_write(c, 5, 1, mask, pattern, 8), 17u);

    for (ULONG id = 6; id < 14; ++id) ASSERT_EQ(wake_pattern_write(c, id, 1, mask, pattern, 8), 0u) << id;
    EXPECT_EQ(wake_pattern_write(c, 14, 1, mask, pattern, 8), 16u) << "nine entries in use";
    EXPECT_EQ(wake_pattern_erase(c, 13), 0u);
    EXPECT_EQ(wake_pattern_erase(c, 13), 1u);
    c->kw_PMARPOffload = 1;  // the management firmware takes the patterns: the ninth entry is not used
    EXPECT_EQ(wake_pattern_write(c, 14, 1, mask, pattern, 8), 16u);
    c->kw_PMARPOffload = 0;

    // Legacy forms: an identical pattern is a duplicate; a removal differing in one selected byte finds nothing.
    ASSERT_EQ(wake_pattern_erase(c, 12), 0u);
    const UCHAR legacy_mask[2] = {0x81, 0x01};
    ASSERT_EQ(legacy_wake_pattern_add(c, 2, legacy_mask, pattern, 9), 0u);
    EXPECT_EQ(legacy_wake_pattern_add(c, 2, legacy_mask, pattern, 9), 17u);
    UCHAR other[9];
    for (int i = 0; i < 9; ++i) other[i] = pattern[i];
    other[7] = 0x00;
    EXPECT_EQ(legacy_wake_pattern_remove(c, 2, legacy_mask, other, 9), 1u);
    other[7] = pattern[7];
    other[3] = 0x00;  // not selected: does not matter
    EXPECT_EQ(legacy_wake_pattern_remove(c, 2, legacy_mask, other, 9), 0u);
}

// pm_capability_flags: magic-packet or pattern wake reports bits 0 and 1; link change bit 2.
TEST(ChipPower, CapabilityFlags) {
    PowerBench bench(unplugged(0x4640));
    for (const auto& [flags, expected] : {std::pair<ULONG, UCHAR>{0, 0}, {1, 3}, {2, 3}, {4, 4}, {5, 7}}) {
        bench.ctx()->wake_flags = flags;
        EXPECT_EQ(pm_capability_flags(bench.ctx()), expected) << flags;
    }
}

// The pattern-match memory of family 4 at 0x4000: records (P, g) at 0x4000 + 8 (3P + g); a free entry compares
// all 128 bytes with 0 and ends in pair 63; the simulated chip wakes on a frame that matches entry 1.
TEST(ChipPower, PatternMatchMemoryLayoutAndAFrameThatMatchesIt) {
    PowerBench bench(unplugged(0x4640));
    AdapterContext* c = bench.ctx();
    c->wake_enabled = 2;
    const UCHAR skip_mask[1] = {0xFF};
    UCHAR zeros[8] = {};
    ASSERT_EQ(wake_pattern_write(c, 1, 1, skip_mask, zeros, 8), 0u);  // entry 0: eight zero bytes
    const UCHAR mask[2] = {0x0C, 0x01};  // bytes 2, 3 and 8
    const UCHAR pattern[9] = {0, 0, 0x11, 0x22, 0, 0, 0, 0, 0x33};
    ASSERT_EQ(wake_pattern_write(c, 2, 2, mask, pattern, 9), 0u);  // entry 1
    ASSERT_EQ(set_power_state(c, 3, 0), 0u);

    // Pair 1 (bytes 2, 3), group 0: entry 0 compares both (bits 29, 28), entry 1 both (27, 26), entry 2 is free
    // (25, 24); data: entry 0 zeros, entry 1 0x1122, entry 2 zeros.
    EXPECT_EQ(bench.device().nic_memory(0x4000 + 8 * 3), 0x3F000000u);
    EXPECT_EQ(bench.device().nic_memory(0x4000 + 8 * 3 + 4), 0x11220000u);
    // Pair 3 (bytes 6, 7): entry 0 ends there (size 8: 2P + 2 = 8), entry 1 compares nothing.
    EXPECT_EQ(bench.device().nic_memory(0x4000 + 8 * 9), 0x33040000u);
    // Pair 4 (bytes 8, 9): entry 0 is past its mask; entry 1 compares byte 8 (bit 27) and ends (size 9, bit 17).
    EXPECT_EQ(bench.device().nic_memory(0x4000 + 8 * 12), 0x0B020000u);
    EXPECT_EQ(bench.device().nic_memory(0x4000 + 8 * 12 + 4), 0x33000000u);
    // Pair 63, group 2: three free entries, all compared, all ending.
    EXPECT_EQ(bench.device().nic_memory(0x4000 + 8 * (3 * 63 + 2)), 0x3F070000u);
    EXPECT_EQ(bench.device().register_value(0x434), 0xC0u);

    std::vector<std::uint8_t> frame(60, 0x55);
    frame[2] = 0x11, frame[3] = 0x22, frame[8] = 0x33;
    EXPECT_EQ(bench.chip().wake().match_pattern(frame), 1);
    EXPECT_FALSE(bench.chip().datapath().receive(frame));
    ASSERT_TRUE(bench.chip().wake().last_wake().has_value());
    EXPECT_EQ(bench.chip().wake().last_wake()->pattern, 1);
    EXPECT_EQ(bench.device().nic_memory(0xD80), 1u);
    EXPECT_EQ(bench.device().nic_memory(0xD6C), (devices::EthWake::kWakePacketBlocks << 12) | 64u);
    EXPECT_EQ(bench.device().nic_memory(devices::EthWake::kWakePacketBlocks), 0x55551122u);
}

// With the management firmware serving the sleeping host, the patterns go to it as a bitmap (byte k, bit n: entry n
// selects byte k) and images at 0x24000 on Velka; the MAC mode carries no pattern wake, and the firmware wakes the
// host on a frame that matches.
TEST(ChipPower, TheManagementFirmwareTakesThePatternsAndWakesOnAMatch) {
    PowerBench bench(unplugged(0x4700));
    AdapterContext* c = bench.ctx();
    c->kw_PMARPOffload = 1;  // the management firmware serves the host while it sleeps
    c->wake_enabled = 2;
    const UCHAR mask[2] = {0x0C, 0x01};  // bytes 2, 3 and 8
    const UCHAR pattern[9] = {0, 0, 0x11, 0x22, 0, 0, 0, 0, 0x33};
    ASSERT_EQ(wake_pattern_write(c, 7, 1, mask, pattern, 8), 0u);      // entry 0: bytes 2 and 3
    ASSERT_EQ(wake_pattern_write(c, 8, 2, mask, pattern, 9), 0u);      // entry 1: bytes 2, 3 and 8
    ASSERT_EQ(set_power_state(c, 3, 0), 0u);
    EXPECT_EQ(bench.device().register_value(0x400) & 0x80000, 0u);
    EXPECT_EQ(bench.device().nic_memory(0x24000), 0x03030000u);  // bytes 0-3: bytes 2 and 3 selected by 0 and 1
    EXPECT_EQ(bench.device().nic_memory(0x24008), 0x00000002u);  // byte 8: entry 1
    EXPECT_EQ(bench.device().nic_memory(0x24080), 0x22110000u);  // entry 0's image, byte 4i in bits 7-0
    EXPECT_EQ(bench.device().nic_memory(0x24108), 0x00000033u);

    std::vector<std::uint8_t> frame(60, 0x55);
    frame[2] = 0x11, frame[3] = 0x22, frame[8] = 0x34;
    EXPECT_FALSE(bench.chip().datapath().receive(frame));
    ASSERT_TRUE(bench.chip().wake().last_wake().has_value());
    EXPECT_EQ(bench.chip().wake().last_wake()->pattern, 0) << "entry 1 differs in byte 8";
}

// The hand-off block: ARP and NS entries with their presence bits, the station address, proxy words, keep-alive
// slots 0 and 1 (slot 2 never), a target address whose first byte is 0 left out, and the frame cut at 80 bytes.
TEST(ChipPower, OffloadHandOffWritesTheBlockAndBoundsTheKeepAliveFrame) {
    PowerBench bench(unplugged(0x4700));
    AdapterContext* c = bench.ctx();
    const UCHAR mac[6] = {0x02, 0x1F, 0x3C, 0x10, 0x20, 0x30};
    for (int i = 0; i < 6; ++i) c->mac_addr[i] = mac[i];
    c->pm_offload_enabled = 3;
    c->arp_offload_entries[1] = ArpOffloadEntry{7, {192, 168, 1, 20}};
    NsOffloadEntry ns{};
    ns.offload_id = 9;
    for (int i = 0; i < 16; ++i) ns.solicited_node[i] = static_cast<UCHAR>(0xF0 + i);
    ns.targets[0][0] = 0;  // not handed over
    ns.targets[1][0] = 0xFE, ns.targets[1][15] = 0x01;
    c->ns_offload_entries[0] = ns;
    c->private_oid.proxy.slot_mask = 0x7;
    c->private_oid.proxy.keepalive[0].interval_ms = 1000;
    c->private_oid.proxy.keepalive[0].length = 88;  // longer than the frame area
    for (int i = 0; i < 80; ++i) c->private_oid.proxy.keepalive[0].frame[i] = static_cast<UCHAR>(i);
    c->private_oid.proxy.keepalive[2].interval_ms = 5;
    c->private_oid.proxy.keepalive[2].length = 4;
    c->private_oid.proxy.proxy_word = 0x1234;
    c->private_oid.proxy.address_a = ProxyAddress{1, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}};
    c->private_oid.proxy.address_b = ProxyAddress{1, {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5}};
    bench.device().set_nic_memory(0x9008 + 256, 0xDEAD);

    const ULONG result = pm_offload_handoff(c);
    const auto nic = [&](std::uint32_t address) { return bench.device().nic_memory(address); };
    EXPECT_EQ(nic(0xD80), 0x4D535030u);
    // Presence: ARP entry 1 (bit 1), NS entry 0 (bit 4), its target 1 (bit 7).
    EXPECT_EQ(nic(0xD84), (0x92u << 16) | 0x021Fu);
    EXPECT_EQ(nic(0xD88), 0x3C102030u);
    EXPECT_EQ(nic(0xD90), 0xC0A80114u);
    EXPECT_EQ(nic(0xD94), 0xF0F1F2F3u);
    EXPECT_EQ(nic(0xDA0), 0xFCFDFEFFu);
    EXPECT_EQ(nic(0xDB4), 0u);
    EXPECT_EQ(nic(0xDC4), 0xFE000000u);
    EXPECT_EQ(nic(0xDD0), 0x00000001u);
    EXPECT_EQ(nic(0xD70), 0x0FA0A1A2u);  // slots 0 and 1, A valid with bytes 0-2, B valid
    EXPECT_EQ(nic(0xD74), 0xA3A4A5B0u);
    EXPECT_EQ(nic(0xD78), 0xB1B2B3B4u);
    EXPECT_EQ(nic(0xD7C), 0xB5000000u);
    EXPECT_EQ(nic(0xD68), 0x1234u);
    EXPECT_EQ(nic(0x9008), 1000u);
    EXPECT_EQ(nic(0x900C), 80u);
    EXPECT_EQ(nic(0x9010), 0x00010203u);
    EXPECT_EQ(nic(0x9010 + 76), 0x4C4D4E4Fu);
    EXPECT_EQ(nic(0x9010 + 80), 0u) << "nothing past the 80-byte area";
    EXPECT_EQ(nic(0x9008 + 256), 0xDEADu) << "slot 2 is not handed over";
    EXPECT_EQ(result, 0x8FA0A1B2u);

    // Nothing to hand over: 0xD80 and 0xD84 cleared, the proxy words still written.
    c->pm_offload_enabled = 0;
    c->private_oid.proxy.slot_mask = 0;
    c->private_oid.proxy.address_a.valid = 0;
    c->private_oid.proxy.address_b.valid = 0;
    c->private_oid.proxy.proxy_word = 0;
    EXPECT_EQ(pm_offload_handoff(c), 0u);
    EXPECT_EQ(nic(0xD80), 0u);
    EXPECT_EQ(nic(0xD84), 0u);
    EXPECT_EQ(nic(0xD70), 0u);
}

}  // namespace chip_power_test
