// Power management and wake: the power OIDs and their buffers, wake patterns at their edges, the protocol
// offloads, set-power to D3 and back, and the wake-reason indication with the saved packet.
#include <algorithm>
#include <functional>

#include "chip/ring_setup.h"
#include "datapath_fixture.h"
#include "miniport/power.h"

namespace power_test {

using eth_test::Bytes;

void le32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<UCHAR>(v >> (8 * i));
}
std::uint32_t rd32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
Bytes u32(std::uint32_t v) {
    Bytes b(4);
    le32(b, 0, v);
    return b;
}

// NDIS_PM_WOL_PATTERN (176 bytes) of type `type`, the mask and then the pattern after it.
Bytes wol_pattern(std::uint32_t id, const Bytes& mask, const Bytes& pattern, std::uint32_t type = 1) {
    Bytes b(176);
    le32(b, 12, type);
    le32(b, 148, id);
    le32(b, 160, 176);
    le32(b, 164, static_cast<std::uint32_t>(mask.size()));
    le32(b, 168, static_cast<std::uint32_t>(176 + mask.size()));
    le32(b, 172, static_cast<std::uint32_t>(pattern.size()));
    b.insert(b.end(), mask.begin(), mask.end());
    b.insert(b.end(), pattern.begin(), pattern.end());
    return b;
}

// NDIS_PM_PACKET_PATTERN (24 bytes), the mask after it, then the pattern.
Bytes legacy_pattern(const Bytes& mask, const Bytes& pattern) {
    Bytes b(24);
    le32(b, 8, static_cast<std::uint32_t>(mask.size()));
    le32(b, 12, static_cast<std::uint32_t>(24 + mask.size()));
    le32(b, 16, static_cast<std::uint32_t>(pattern.size()));
    b.insert(b.end(), mask.begin(), mask.end());
    b.insert(b.end(), pattern.begin(), pattern.end());
    return b;
}

// NDIS_PM_PROTOCOL_OFFLOAD (240 bytes): type 1 ARP with its host address, type 2 NS with its addresses.
Bytes protocol_offload(std::uint32_t type, std::uint32_t id, UCHAR fill = 0x11) {
    Bytes b(240);
    le32(b, 12, type);
    le32(b, 148, id);
    for (std::size_t i = 168; i < 172; ++i) b[i] = fill;
    for (std::size_t i = 180; i < 196; ++i) b[i] = static_cast<UCHAR>(fill + 1);
    for (std::size_t i = 202; i < 234; ++i) b[i] = static_cast<UCHAR>(fill + 2);
    return b;
}

Bytes counting(std::size_t n, UCHAR first = 0x30) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<UCHAR>(first + i);
    return b;
}

class PowerTest : public eth_test::DataPathTest {
protected:
    // A running family-6 copper board whose chip offers every wake method.
    void start_with_wake(ULONG wake_flags = 0x7) {
        start(eth_test::board(eth_test::kLegacy6));
        context()->wake_flags = wake_flags;
    }
    host::OidResult set(NDIS_OID oid, Bytes data) { return adapter->set(oid, std::move(data)); }
    NDIS_STATUS set_status(NDIS_OID oid, Bytes data) { return set(oid, std::move(data)).status; }
    // A set-power issued without waiting, for the cases where it pends.
    std::uint64_t issue_set_power(ULONG state) {
        host::OidRequestArgs args;
        args.type = NdisRequestSetInformation;
        args.oid = OID_PNP_SET_POWER;
        args.input = u32(state);
        return adapter->issue(args);
    }
    const WakePatternEntry& entry(ULONG i) { return context()->wake_patterns[i]; }
};

// Each power OID refuses a buffer shorter than its record with INVALID_LENGTH and the length it needs; the ones
// that take exactly one record refuse a longer one too.
TEST_F(PowerTest, PowerOidsCheckTheirBuffers) {
    start_with_wake();
    struct Case {
        const char* name;
        NDIS_OID oid;
        std::size_t length;
        ULONG needed;
    };
    const Case cases[] = {
        {"set power, 3", OID_PNP_SET_POWER, 3, 4},
        {"set power, 0", OID_PNP_SET_POWER, 0, 4},
        {"enable wake, 3", OID_PNP_ENABLE_WAKE_UP, 3, 4},
        {"PM parameters, 19", OID_PM_PARAMETERS, 19, 20},
        {"legacy add, 23", OID_PNP_ADD_WAKE_UP_PATTERN, 23, 24},
        {"legacy remove, 23", OID_PNP_REMOVE_WAKE_UP_PATTERN, 23, 24},
        {"WoL pattern add, 175", OID_PM_ADD_WOL_PATTERN, 175, 176},
        {"WoL pattern remove, 3", OID_PM_REMOVE_WOL_PATTERN, 3, 4},
        {"WoL pattern remove, 5", OID_PM_REMOVE_WOL_PATTERN, 5, 4},
        {"offload add, 239", OID_PM_ADD_PROTOCOL_OFFLOAD, 239, 240},
        {"offload add, 241", OID_PM_ADD_PROTOCOL_OFFLOAD, 241, 240},
        {"offload remove, 3", OID_PM_REMOVE_PROTOCOL_OFFLOAD, 3, 4},
        {"offload remove, 5", OID_PM_REMOVE_PROTOCOL_OFFLOAD, 5, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const host::OidResult r = set(c.oid, Bytes(c.length, 0));
        EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
        EXPECT_EQ(r.bytes_needed, c.needed);
        EXPECT_EQ(r.bytes_read, 0u);
    }
    EXPECT_EQ(context()->device_power_state, 1u) << "a short set-power changed nothing";
    EXPECT_EQ(context()->AdapterState, 0u);
    EXPECT_EQ(context()->power_transition_flags, 0u);

    // The exact sizes are taken.
    EXPECT_EQ(set_status(OID_PNP_ENABLE_WAKE_UP, u32(3)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(set_status(OID_PM_PARAMETERS, Bytes(20, 0)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(set_status(OID_PM_ADD_PROTOCOL_OFFLOAD, protocol_offload(1, 5)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(set_status(OID_PM_REMOVE_PROTOCOL_OFFLOAD, u32(5)), NDIS_STATUS_SUCCESS);
    finish();
}

// The mask and the pattern must lie inside the buffer, the mask holds 1-16 bytes and the pattern at most 128.
TEST_F(PowerTest, WakePatternBytesMasksAndSizesAreBounded) {
    start_with_wake();
    struct Case {
        const char* name;
        std::size_t mask_size;
        std::size_t pattern_size;
        std::int64_t mask_offset_shift;     // added to the mask offset
        std::int64_t pattern_offset_shift;  // added to the pattern offset
        NDIS_STATUS status;
        ULONG needed;
    };
    const Case cases[] = {
        {"mask 16, pattern 128", 16, 128, 0, 0, NDIS_STATUS_SUCCESS, 0},
        {"mask 1, pattern 1", 1, 1, 0, 0, NDIS_STATUS_SUCCESS, 0},
        {"mask 17", 17, 128, 0, 0, NDIS_STATUS_FAILURE, 0},
        {"mask 0", 0, 8, 0, 0, NDIS_STATUS_FAILURE, 0},
        {"pattern 129", 16, 129, 0, 0, NDIS_STATUS_INVALID_LENGTH, 0},
        // The pattern ends one byte past the buffer: 176 + 2 + 8 + 1.
        {"pattern past the end", 2, 8, 0, 1, NDIS_STATUS_INVALID_LENGTH, 187},
        // The mask ends one byte past the buffer: 176 + 8 + 4 + 2 + 1 (its offset moved over the pattern's end).
        {"mask past the end", 2, 8, 11, 0, NDIS_STATUS_INVALID_LENGTH, 189},
        {"offsets far away", 2, 8, 0x7FFFFFF0, 0, NDIS_STATUS_INVALID_LENGTH, 0x800000A2},
    };
    ULONG id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes record = wol_pattern(++id, Bytes(c.mask_size, 0xFF), counting(c.pattern_size));
        le32(record, 160, static_cast<std::uint32_t>(176 + c.mask_offset_shift));
        le32(record, 168, static_cast<std::uint32_t>(176 + c.mask_size + c.pattern_offset_shift));
        const host::OidResult r = set(OID_PM_ADD_WOL_PATTERN, record);
        EXPECT_EQ(r.status, c.status);
        if (c.needed != 0) {
            EXPECT_EQ(r.bytes_needed, c.needed);
        }
        if (r.status == NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(set_status(OID_PM_REMOVE_WOL_PATTERN, u32(id)), NDIS_STATUS_SUCCESS);
        }
    }
    for (ULONG i = 0; i < WAKE_PATTERN_COUNT; ++i) EXPECT_EQ(entry(i).mask_length, 0u) << "entry " << i;

    // The legacy record: the mask follows the 24 bytes, the pattern follows the mask.
    Bytes legacy = legacy_pattern(Bytes(2, 0xFF), counting(16));
    legacy.pop_back();
    const host::OidResult short_pattern = set(OID_PNP_ADD_WAKE_UP_PATTERN, legacy);
    EXPECT_EQ(short_pattern.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(short_pattern.bytes_needed, 42u);
    Bytes long_mask = legacy_pattern(Bytes(2, 0xFF), {});
    le32(long_mask, 8, 3);
    const host::OidResult short_mask = set(OID_PNP_ADD_WAKE_UP_PATTERN, long_mask);
    EXPECT_EQ(short_mask.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(short_mask.bytes_needed, 27u);
    finish();
}

// What a stored pattern holds: the selected bytes of the caller's pattern, zeros elsewhere; ids are unique, nine
// entries fit, a type other than bitmap is accepted and not stored, and the legacy OID finds a pattern by its bytes.
TEST_F(PowerTest, WakePatternTable) {
    start_with_wake();
    const Bytes mask = {0x81, 0x01};  // bytes 0, 7 and 8
    ASSERT_EQ(set_status(OID_PM_ADD_WOL_PATTERN, wol_pattern(7, mask, counting(16))), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(entry(0).pattern_id, 7u);
    EXPECT_EQ(entry(0).mask_length, 2u);
    EXPECT_EQ(entry(0).pattern_size, 16u);
    const UCHAR image[16] = {0x30, 0, 0, 0, 0, 0, 0, 0x37, 0x38, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(image, image + 16, entry(0).image));
    EXPECT_EQ(set_status(OID_PM_ADD_WOL_PATTERN, wol_pattern(7, mask, counting(16))), NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(set_status(OID_PM_ADD_WOL_PATTERN, wol_pattern(8, mask, counting(16), 2)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(entry(1).mask_length, 0u) << "a magic-packet pattern is not stored";
    for (ULONG id = 20; id < 28; ++id) {
        EXPECT_EQ(set_status(OID_PM_ADD_WOL_PATTERN, wol_pattern(id, mask, counting(16))), NDIS_STATUS_SUCCESS);
    }
    EXPECT_EQ(set_status(OID_PM_ADD_WOL_PATTERN, wol_pattern(30, mask, counting(16))), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(set_status(OID_PM_REMOVE_WOL_PATTERN, u32(99)), NDIS_STATUS_FAILURE);
    EXPECT_EQ(set_status(OID_PM_REMOVE_WOL_PATTERN, u32(7)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(entry(0).mask_length, 0u);

    // Legacy: the same pattern twice is refused; removal finds it by mask and selected bytes.
    const Bytes legacy = legacy_pattern({0x03}, counting(8, 0x50));
    EXPECT_EQ(set_status(OID_PNP_ADD_WAKE_UP_PATTERN, legacy), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(set_status(OID_PNP_ADD_WAKE_UP_PATTERN, legacy), NDIS_STATUS_INVALID_DATA);
    Bytes other = legacy;
    other[24 + 1 + 1] ^= 0xFF;  // a selected byte differs
    EXPECT_EQ(set_status(OID_PNP_REMOVE_WAKE_UP_PATTERN, other), NDIS_STATUS_FAILURE);
    EXPECT_EQ(set_status(OID_PNP_REMOVE_WAKE_UP_PATTERN, legacy), NDIS_STATUS_SUCCESS);

    // Without pattern wake in the chip the pattern OIDs are not supported.
    context()->wake_flags = 0x4;
    EXPECT_EQ(set_status(OID_PM_ADD_WOL_PATTERN, wol_pattern(40, mask, counting(16))), NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(set_status(OID_PNP_ADD_WAKE_UP_PATTERN, legacy), NDIS_STATUS_NOT_SUPPORTED);
    finish();
}

// The wake enables keep what the chip supports and report what it does not.
TEST_F(PowerTest, WakeEnablesAndProtocolOffloads) {
    eth_test::keywords().kw_PMNSOffload = 1;
    start_with_wake(0x3);  // no link-change wake
    EXPECT_EQ(set_status(OID_PNP_ENABLE_WAKE_UP, u32(7)), NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(context()->wake_enabled, 3u);
    EXPECT_EQ(set_status(OID_PNP_ENABLE_WAKE_UP, u32(1)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(context()->wake_enabled, 1u);

    // PM parameters: magic packet (patterns bit 1), ARP and NS offload; "*PMARPOffload" is 0.
    Bytes parameters(20, 0);
    le32(parameters, 4, 0x2);
    le32(parameters, 8, 0x3);
    EXPECT_EQ(set_status(OID_PM_PARAMETERS, parameters), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(context()->wake_enabled, 1u);
    EXPECT_EQ(context()->pm_offload_enabled, 2u);
    le32(parameters, 12, 0x1);  // link change
    EXPECT_EQ(set_status(OID_PM_PARAMETERS, parameters), NDIS_STATUS_NOT_SUPPORTED);

    // Two entries of each kind; a third is refused; removal clears a kind's bit only with its last entry.
    EXPECT_EQ(set_status(OID_PM_ADD_PROTOCOL_OFFLOAD, protocol_offload(1, 11, 0xA1)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(set_status(OID_PM_ADD_PROTOCOL_OFFLOAD, protocol_offload(1, 12, 0xA2)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(set_status(OID_PM_ADD_PROTOCOL_OFFLOAD, protocol_offload(1, 13)), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(set_status(OID_PM_ADD_PROTOCOL_OFFLOAD, protocol_offload(2, 21, 0xB0)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(set_status(OID_PM_ADD_PROTOCOL_OFFLOAD, protocol_offload(3, 31)), NDIS_STATUS_NOT_SUPPORTED);
    const ArpOffloadEntry& arp = context()->arp_offload_entries[1];
    EXPECT_EQ(arp.offload_id, 12u);
    EXPECT_EQ(arp.host_ipv4[0], 0xA2);
    EXPECT_EQ(arp.host_ipv4[3], 0xA2);
    const NsOffloadEntry& ns = context()->ns_offload_entries[0];
    EXPECT_EQ(ns.offload_id, 21u);
    EXPECT_EQ(ns.solicited_node[15], 0xB1);
    EXPECT_EQ(ns.targets[1][15], 0xB2);

    context()->pm_offload_enabled = 3;
    EXPECT_EQ(set_status(OID_PM_REMOVE_PROTOCOL_OFFLOAD, u32(11)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(context()->pm_offload_enabled, 3u);
    EXPECT_EQ(set_status(OID_PM_REMOVE_PROTOCOL_OFFLOAD, u32(12)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(context()->pm_offload_enabled, 2u);
    EXPECT_EQ(set_status(OID_PM_REMOVE_PROTOCOL_OFFLOAD, u32(21)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(context()->pm_offload_enabled, 0u);
    EXPECT_EQ(ns.targets[1][15], 0);
    EXPECT_EQ(set_status(OID_PM_REMOVE_PROTOCOL_OFFLOAD, u32(21)), NDIS_STATUS_INVALID_PARAMETER);
    finish();
}

// Set-power to D3 arms the wake mailbox as the enabled and supported methods say; every NDIS state other than D1-D3
// returns to D0; a set-power during a reset changes nothing.
TEST_F(PowerTest, SetPowerArmsTheWakeMailbox) {
    start_with_wake(0x3);
    struct Case {
        const char* name;
        ULONG enable;
        std::uint32_t mailbox;
    };
    const Case cases[] = {
        {"magic packet and pattern", 0x3, 0x4B1D000E},
        {"neither", 0x0, 0x4B1D0002},
        {"magic packet", 0x1, 0x4B1D0006},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(set_status(OID_PNP_ENABLE_WAKE_UP, u32(c.enable)), NDIS_STATUS_SUCCESS);
        nic->set_nic_memory(0xD6C, 0x12345678);
        context()->pm_control_saved = 0;
        EXPECT_EQ(set_status(OID_PNP_SET_POWER, u32(NdisDeviceStateD3)), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(nic->nic_memory(0xD30), c.mailbox);
        EXPECT_EQ(nic->nic_memory(0xD6C), (c.enable & 2) ? 0u : 0x12345678u);
        EXPECT_EQ(context()->device_power_state, 4u);
        EXPECT_EQ(context()->AdapterState, 7u);
        EXPECT_EQ(context()->pm_control_saved & 0x3, 3u) << "the chip went through its D3 sequence";
        EXPECT_EQ(context()->power_transition_flags, 0u);
        // Other OIDs wait for D0.
        EXPECT_EQ(set_status(OID_PNP_ENABLE_WAKE_UP, u32(1)), NDIS_STATUS_NOT_SUPPORTED);
        EXPECT_EQ(set_status(OID_PNP_SET_POWER, u32(7)), NDIS_STATUS_SUCCESS);  // undefined: back to D0
        EXPECT_EQ(context()->device_power_state, 7u);
        EXPECT_EQ(context()->AdapterState, 0u);
        EXPECT_EQ(context()->wake_enabled, 0u) << "the OIDs enable wake again before the next suspend";
        EXPECT_EQ(set_status(OID_PNP_SET_POWER, u32(NdisDeviceStateD0)), NDIS_STATUS_SUCCESS);
        machine.run_until_idle();
    }
    // Traffic flows after the round trips.
    const std::size_t received = adapter->receives().size();
    datapath().receive(eth_test::plain_frame(200, 4));
    machine.run_until_idle();
    EXPECT_EQ(adapter->receives().size(), received + 1);

    context()->AdapterState = 0xFFFFFFFF;
    EXPECT_EQ(set_status(OID_PNP_SET_POWER, u32(NdisDeviceStateD3)), NDIS_STATUS_RESET_IN_PROGRESS);
    EXPECT_EQ(context()->device_power_state, 1u);
    EXPECT_EQ(context()->power_transition_flags, 0u);
    context()->AdapterState = 0;
    finish();
}

// The return to D0 brings the PCI clock back before the chip: by family, from the slowed value it finds.
TEST_F(PowerTest, ReturnToD0RestoresTheClock) {
    struct Case {
        const char* name;
        std::uint16_t device;
        std::uint32_t found;
        std::vector<std::uint32_t> writes;
    };
    const Case cases[] = {
        {"family 3, clock run", 0x4630, 0x100000, {0x6580000, 0x400000}},
        {"family 6", 0x4660, 0x100000, {0x6180000, 0}},
        {"family 6, not slowed", 0x4660, 0, {0}},
        {"family 8", 0x4680, 0x40000, {0x41000, 0x1000, 0}},
        {"newer family", 0x4750, 0x100000, {0x6180000, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(eth_test::board(c.device));
        ASSERT_EQ(set_status(OID_PNP_SET_POWER, u32(NdisDeviceStateD3)), NDIS_STATUS_SUCCESS);
        nic->set_register(0x74, c.found);
        const std::size_t from = nic->write_trace().size();
        ASSERT_EQ(set_status(OID_PNP_SET_POWER, u32(NdisDeviceStateD0)), NDIS_STATUS_SUCCESS);
        std::vector<std::uint32_t> writes;
        const auto& trace = nic->write_trace();
        for (std::size_t i = from; i < trace.size() && writes.size() < c.writes.size(); ++i)
            if (trace[i].offset == 0x74) writes.push_back(trace[i].value);
        EXPECT_EQ(writes, c.writes);
        machine.run_until_idle();
        finish();
    }
}

// A drain that has to wait pends the set-power; the timer completes it once the rings are idle, and the pended
// completion ends like the direct one (the wake report cleared, the link reported unknown).
TEST_F(PowerTest, PendedSetPowerCompletesFromTheTimer) {
    start_with_wake();
    // A DPC still queued keeps the rings busy for 120 ms.
    context()->dpcs_queued = 1;
    machine.schedule_after(120 * host::kNsPerMs, DISPATCH_LEVEL, 0, "the DPC ends",
                           [this] { context()->dpcs_queued = 0; });
    context()->pm_control_saved = 0;
    context()->wake_report = 0xF001;
    const std::uint64_t id = issue_set_power(NdisDeviceStateD3);
    EXPECT_TRUE(adapter->oid(id).pended);
    EXPECT_EQ(context()->device_power_state, 4u);
    EXPECT_EQ(context()->power_transition_flags, 1u);
    EXPECT_EQ(context()->pm_control_saved, 0u) << "the chip waits for the rings";
    ASSERT_TRUE(adapter->wait_oid(id));
    EXPECT_EQ(adapter->oid(id).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(context()->pm_control_saved & 0x3, 3u) << "the chip went through its D3 sequence";
    EXPECT_EQ(context()->power_transition_flags, 0u);
    EXPECT_EQ(context()->wake_report, 0u);
    EXPECT_EQ(context()->link_state.state, 6u);
    const auto& statuses = adapter->status_indications();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().code, NDIS_STATUS_LINK_STATE);
    EXPECT_EQ(set_status(OID_PNP_SET_POWER, u32(NdisDeviceStateD0)), NDIS_STATUS_SUCCESS);
    machine.run_until_idle();
    finish();
}

// A link indication that is due holds a set-power to D3 back: the chip goes down only once the indication timer
// has told NDIS the link went down.
TEST_F(PowerTest, SetPowerWaitsForADueLinkIndication) {
    start_with_wake();
    devices::EthCopperPartner unplugged{};
    unplugged.cable = false;
    nic->chip().set_partner(unplugged);
    ASSERT_TRUE(machine.run_until([&] { return context()->link_indication_pending != 0; }));
    const std::uint64_t id = issue_set_power(NdisDeviceStateD3);
    EXPECT_TRUE(adapter->oid(id).pended);
    ASSERT_TRUE(adapter->wait_oid(id));
    EXPECT_EQ(adapter->oid(id).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(context()->link_indication_pending, 0u);
    bool down_before = false;
    for (const auto& s : adapter->status_indications()) {
        if (s.code == NDIS_STATUS_LINK_STATE && s.buffer.size() >= 8 && rd32(s.buffer, 4) == 2 &&
            s.at_ns <= adapter->oid(id).completed_at_ns) {
            down_before = true;
        }
    }
    EXPECT_TRUE(down_before) << "the link-down indication comes before the set-power completes";
    EXPECT_EQ(set_status(OID_PNP_SET_POWER, u32(NdisDeviceStateD0)), NDIS_STATUS_SUCCESS);
    machine.run_until_idle();
    finish();
}

// A drain that never ends: the set-power stops waiting after 40 retries and enters the low-power state all the same.
TEST_F(PowerTest, PendedSetPowerWaitsABoundedTime) {
    start_with_wake();
    context()->dpcs_queued = 1;
    context()->pm_control_saved = 0;
    const std::uint64_t id = issue_set_power(NdisDeviceStateD3);
    EXPECT_TRUE(adapter->oid(id).pended);
    ASSERT_TRUE(adapter->wait_oid(id));
    EXPECT_EQ(adapter->oid(id).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(context()->power_drain_retries, 41u) << "the first check, then 40 retries";
    EXPECT_EQ(context()->pm_control_saved & 0x3, 3u) << "the chip went through its D3 sequence";
    context()->dpcs_queued = 0;
    EXPECT_EQ(set_status(OID_PNP_SET_POWER, u32(NdisDeviceStateD0)), NDIS_STATUS_SUCCESS);
    machine.run_until_idle();
    finish();
}

// The wake packet in NIC memory: descriptor 0xd6c (block address << 12 | length with the check sequence), the
// pattern index at 0xd80, blocks of 30 data words 128 bytes apart, the first byte in bits 31-24.
class WakeReasonTest : public PowerTest {
protected:
    static constexpr std::uint32_t kBlocks = 0x6000;

    void SetUp() override {
        eth_test::keywords().kw_PMARPOffload = 1;
        start_with_wake();
    }

    void plant_packet(const Bytes& frame, std::uint32_t index, std::uint32_t address = kBlocks) {
        Bytes with_fcs = frame;
        for (int i = 0; i < 4; ++i) with_fcs.push_back(static_cast<UCHAR>(0xF0 + i));
        std::size_t p = 0;
        for (std::uint32_t block = address; p < with_fcs.size(); block += 128) {
            for (std::uint32_t w = 0; w < 30 && p < with_fcs.size(); ++w, p += 4) {
                std::uint32_t word = 0;
                for (std::size_t b = 0; b < 4; ++b) word |= std::uint32_t{p + b < with_fcs.size() ? with_fcs[p + b] : 0u} << (24 - 8 * b);
                nic->set_nic_memory(block + 4 * w, word);
            }
        }
        descriptor(address << 12 | static_cast<std::uint32_t>(with_fcs.size()), index);
    }
    void descriptor(std::uint32_t value, std::uint32_t index) {
        nic->set_nic_memory(0xD6C, value);
        nic->set_nic_memory(0xD80, index);
    }

    // A pattern on bytes 0-2 and 12-13 of the frame (the destination start and the type) as entry `slot`.
    void store_pattern(ULONG slot, ULONG id, const Bytes& frame) {
        WakePatternEntry& e = context()->wake_patterns[slot];
        e = WakePatternEntry{};
        e.pattern_id = id;
        e.mask_length = 2;
        e.pattern_size = 14;
        e.mask[0] = 0x07;
        e.mask[1] = 0x30;
        for (int b : {0, 1, 2, 12, 13}) e.image[b] = frame[b];
    }

    // Pattern wake enabled, D3, the chip's wake packet planted by `plant`, and back to D0.
    template <typename Plant>
    void suspend_and_wake(Plant plant) {
        ASSERT_EQ(set_status(OID_PNP_ENABLE_WAKE_UP, u32(2)), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(set_status(OID_PNP_SET_POWER, u32(NdisDeviceStateD3)), NDIS_STATUS_SUCCESS);
        plant();
        context()->link_up_at_suspend = 1;  // as the chip layer records it: the link indication waits for recovery
        statuses_before = adapter->status_indications().size();
        ASSERT_EQ(set_status(OID_PNP_SET_POWER, u32(NdisDeviceStateD0)), NDIS_STATUS_SUCCESS);
    }

    std::vector<const host::StatusRecord*> wake_reasons() {
        std::vector<const host::StatusRecord*> found;
        const auto& all = adapter->status_indications();
        for (std::size_t i = statuses_before; i < all.size(); ++i)
            if (all[i].code == 0x40030055) found.push_back(&all[i]);
        return found;
    }

    std::size_t statuses_before = 0;
};

TEST_F(WakeReasonTest, TheIndicationCarriesTheSavedPacket) {
    struct Case {
        const char* name;
        std::size_t frame;
        std::uint32_t saved;
    };
    for (const Case& c : {Case{"60 bytes", 60, 60}, Case{"1514 bytes", 1514, 128}}) {
        SCOPED_TRACE(c.name);
        const Bytes frame = eth_test::plain_frame(c.frame, 3);
        store_pattern(5, 0x55, frame);
        suspend_and_wake([&] { plant_packet(frame, 5); });
        const auto reasons = wake_reasons();
        ASSERT_EQ(reasons.size(), 1u);
        const Bytes& b = reasons[0]->buffer;
        ASSERT_EQ(b.size(), 184 + c.saved);
        const Bytes head = {0x80, 0x01, 0x14, 0x00, 0, 0, 0, 0, 0x01, 0, 0, 0, 0x18, 0, 0, 0};
        EXPECT_TRUE(std::equal(head.begin(), head.end(), b.begin()));
        EXPECT_EQ(rd32(b, 16), 160 + c.saved);          // InfoBufferSize
        const Bytes packet_head = {0x80, 0x01, 0x9C, 0x00, 0, 0, 0, 0, 0x55, 0, 0, 0};
        EXPECT_TRUE(std::equal(packet_head.begin(), packet_head.end(), b.begin() + 24));
        EXPECT_EQ(rd32(b, 24 + 144), c.frame);         // OriginalPacketSize
        EXPECT_EQ(rd32(b, 24 + 148), c.saved);         // SavedPacketSize
        EXPECT_EQ(rd32(b, 24 + 152), 160u);            // SavedPacketOffset
        EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + c.saved, b.begin() + 184));
        EXPECT_EQ(context()->wake_report, 1u);
        EXPECT_EQ(nic->nic_memory(0xD80), 0u);
        const std::size_t received = adapter->receives().size();
        machine.run_until_idle();
        // The kept packet went up with the link.
        ASSERT_EQ(adapter->receives().size(), received + 1);
        const auto& up = adapter->receives().back();
        ASSERT_EQ(up.data_lengths.size(), 1u);
        EXPECT_EQ(up.data_lengths[0], c.frame);
        EXPECT_EQ(context()->held_wake_packet, nullptr);
        adapter->return_receives();
    }
    finish();
}

// No indication, and the buffer back on the free list: a wake without a packet, an address of 0, a pattern index
// of 8, a packet that does not match, and lengths from the chip that are too short or longer than the buffer.
TEST_F(WakeReasonTest, NoIndicationWithoutAMatchingPacket) {
    const Bytes frame = eth_test::plain_frame(100, 9);
    struct Case {
        const char* name;
        std::function<void()> plant;
        ULONG report;
    };
    Bytes other = frame;
    other[13] ^= 1;
    const Case cases[] = {
        {"no packet, kind 2", [&] { descriptor(0xACE00002, 1); }, 0xF002},
        {"no packet, kind 1", [&] { descriptor(0xACE00001, 1); }, 0xF001},
        {"address 0", [&] { plant_packet(frame, 1, 0); }, 0},
        {"index 8", [&] { plant_packet(frame, 8); }, 0},
        {"mismatch", [&] { plant_packet(other, 1); }, 0},
        {"length 17", [&] { descriptor(kBlocks << 12 | 17, 1); }, 0},
        {"length 3", [&] { descriptor(kBlocks << 12 | 3, 1); }, 0},
        {"length 4095", [&] { descriptor(kBlocks << 12 | 0xFFF, 1); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store_pattern(1, 0x11, frame);
        suspend_and_wake(c.plant);
        EXPECT_TRUE(wake_reasons().empty());
        EXPECT_EQ(context()->wake_report, c.report);
        EXPECT_EQ(context()->held_wake_packet, nullptr);
        machine.run_until_idle();
    }
    // The shortest packet that can match (a header: 18 bytes with the check sequence) is indicated.
    suspend_and_wake([&] { plant_packet(Bytes(frame.begin(), frame.begin() + 14), 1); });
    EXPECT_EQ(wake_reasons().size(), 1u);
    machine.run_until_idle();
    finish();
}

// An empty receive free list leaves nothing to carry the packet: no indication, nothing taken.
TEST_F(WakeReasonTest, EmptyFreeListSkipsTheIndication) {
    const Bytes frame = eth_test::plain_frame(80, 2);
    store_pattern(0, 0x21, frame);
    ASSERT_EQ(set_status(OID_PNP_ENABLE_WAKE_UP, u32(2)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(set_status(OID_PNP_SET_POWER, u32(NdisDeviceStateD3)), NDIS_STATUS_SUCCESS);
    plant_packet(frame, 0);
    AdapterContext* ctx = context();
    RxBuffer* const head = ctx->rx_free_head;
    RxBuffer* const tail = ctx->rx_free_tail;
    const ULONG count = ctx->rx_free_count;
    ASSERT_NE(head, nullptr) << "the drain put the buffers back on the free list";
    ctx->rx_free_head = ctx->rx_free_tail = nullptr;
    ctx->rx_free_count = 0;
    statuses_before = adapter->status_indications().size();
    indicate_wake_reason(ctx);
    EXPECT_TRUE(wake_reasons().empty());
    EXPECT_EQ(ctx->held_wake_packet, nullptr);
    EXPECT_EQ(ctx->rx_free_head, nullptr);
    ctx->rx_free_head = head;
    ctx->rx_free_tail = tail;
    ctx->rx_free_count = count;
    // With buffers the same wake is indicated.
    indicate_wake_reason(ctx);
    EXPECT_EQ(wake_reasons().size(), 1u);
    ASSERT_NE(ctx->held_wake_packet, nullptr);
    EXPECT_EQ(ctx->rx_free_count, count - 1);
    rx_free_push(ctx, ctx->held_wake_packet);
    ctx->held_wake_packet = nullptr;
    ctx->wake_enabled = 0;
    EXPECT_EQ(set_status(OID_PNP_SET_POWER, u32(NdisDeviceStateD0)), NDIS_STATUS_SUCCESS);
    machine.run_until_idle();
    finish();
}

}  // namespace power_test
