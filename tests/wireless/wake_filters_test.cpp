// The simulated firmware runs the driver's wake filters over the peer's frames while the host sleeps: each built
// filter matches its frame and not a near miss, and a magic packet set through the OIDs wakes the host with its
// reason and packet.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "adapter_fixture.h"
#include "devices/wlan_usb/firmware.h"
#include "devices/wlan_usb/fw_rx_traffic.h"
#include "oid_bytes.h"
#include "roles/pavo_power.h"
#include "roles/pavo_wol.h"

namespace wake_filters_test {

using oid_bytes::Bytes;
using oid_bytes::put32;

// A frame as the firmware sees it: addresses, length, SNAP with the ethertype at 20, then the network layer.
Bytes frame(std::uint16_t ethertype, const Bytes& network) {
    Bytes f = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x00, 0x00,
               0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, static_cast<UCHAR>(ethertype >> 8), static_cast<UCHAR>(ethertype)};
    f.insert(f.end(), network.begin(), network.end());
    return f;
}

wlan_fw::RxFilterState::WakeFilter held(const pavo_mef_cmd& cmd) {
    wlan_fw::RxFilterState::WakeFilter filter;
    filter.pattern_id = cmd.pattern_id;
    filter.pattern_type = cmd.pattern_type;
    filter.expression_kind = cmd.expression_kind;
    filter.expression.assign(cmd.expression, cmd.expression + cmd.expression_length);
    return filter;
}

class WakeFilterMatchTest : public wireless_test::WirelessTest {
protected:
    pavo_mef_cmd from_pattern(const Bytes& pattern) {
        pavo_mef_cmd cmd{};
        EXPECT_EQ(pavo_wol::mef_cmd_from_wol_pattern(&adapter, pattern.data(), static_cast<ULONG>(pattern.size()),
                                                     &cmd, 1, scratch, sizeof(scratch)),
                  CORA_STATUS_SUCCESS);
        return cmd;
    }
    static Bytes pattern(ULONG type) {
        Bytes b(196, 0);
        b[0] = 0x80;
        b[1] = 1;
        b[2] = 196;
        put32(b, 12, type);
        put32(b, 148, 7);
        return b;
    }
    pavo_adapter adapter{};
    UCHAR scratch[1024] = {};
};

TEST_F(WakeFilterMatchTest, EachBuiltFilterMatchesItsFrameAndNotANearMiss) {
    // IPv4 TCP SYN from 10.0.0.1 to 10.0.0.2, port 8080.
    Bytes syn = pattern(3);
    const Bytes v4 = {10, 0, 0, 1, 10, 0, 0, 2, 0x00, 0x00, 0x1F, 0x90};
    std::copy(v4.begin(), v4.end(), syn.begin() + 160);
    Bytes ip(40, 0);
    ip[0] = 0x45;
    ip[9] = 6;
    std::copy(v4.begin(), v4.begin() + 8, ip.begin() + 12);
    ip[22] = 0x1F;
    ip[23] = 0x90;
    ip[33] = 0x02;  // SYN
    const auto syn_filter = held(from_pattern(syn));
    EXPECT_TRUE(wlan_fw::wake_filter_matches(syn_filter, frame(0x0800, ip)));
    Bytes ack = ip;
    ack[33] = 0x12;  // SYN+ACK: not a connection request
    EXPECT_FALSE(wlan_fw::wake_filter_matches(syn_filter, frame(0x0800, ack)));
    Bytes other_port = ip;
    other_port[23] = 0x91;
    EXPECT_FALSE(wlan_fw::wake_filter_matches(syn_filter, frame(0x0800, other_port)));

    // Magic packet: the ethertype alone; EAPOL request identity.
    const auto magic = held(from_pattern(pattern(2)));
    EXPECT_TRUE(wlan_fw::wake_filter_matches(magic, frame(0x0842, {})));
    EXPECT_FALSE(wlan_fw::wake_filter_matches(magic, frame(0x0843, {})));
    const auto eap = held(from_pattern(pattern(5)));
    EXPECT_TRUE(wlan_fw::wake_filter_matches(eap, frame(0x888E, {0x02, 0x00, 0x00, 0x05, 0x01})));
    EXPECT_FALSE(wlan_fw::wake_filter_matches(eap, frame(0x888E, {0x02, 0x00, 0x00, 0x05, 0x02})));

    // Bitmap: the ethertype 0x88B5 and the byte after it, the rest ignored.
    Bytes bitmap = pattern(1);
    put32(bitmap, 160, 196);
    put32(bitmap, 164, 2);
    put32(bitmap, 168, 198);
    put32(bitmap, 172, 15);
    const Bytes mask = {0x00, 0x70};  // bits 12, 13, 14
    const Bytes bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0xB5, 0x42};
    bitmap.insert(bitmap.end(), mask.begin(), mask.end());
    bitmap.insert(bitmap.end(), bytes.begin(), bytes.end());
    const auto block = held(from_pattern(bitmap));
    EXPECT_TRUE(wlan_fw::wake_filter_matches(block, frame(0x88B5, {0x42, 0x99})));
    EXPECT_FALSE(wlan_fw::wake_filter_matches(block, frame(0x88B5, {0x43})));

    // ARP offload for 192.168.7.9 and the neighbour solicitation for a target (variant 2).
    Bytes arp(240, 0);
    put32(arp, 12, 1);
    put32(arp, 148, 3);
    const Bytes host = {192, 168, 7, 9};
    std::copy(host.begin(), host.end(), arp.begin() + 164);
    pavo_mef_cmd cmd{};
    ASSERT_EQ(pavo_wol::mef_cmd(&adapter, arp.data(), 0xFF, &cmd, scratch, sizeof(scratch)), CORA_STATUS_SUCCESS);
    Bytes request(28, 0);
    std::copy(host.begin(), host.end(), request.begin() + 24);
    Bytes broadcast = frame(0x0806, request);
    std::fill(broadcast.begin(), broadcast.begin() + 6, 0xFF);
    EXPECT_TRUE(wlan_fw::wake_filter_matches(held(cmd), broadcast));
    broadcast[49] = 10;
    EXPECT_FALSE(wlan_fw::wake_filter_matches(held(cmd), broadcast));

    Bytes ns(240, 0);
    put32(ns, 12, 2);
    for (UCHAR i = 0; i < 16; ++i) ns[202 + i] = static_cast<UCHAR>(0xF0 + i);
    ASSERT_EQ(pavo_wol::mef_cmd(&adapter, ns.data(), 2, &cmd, scratch, sizeof(scratch)), CORA_STATUS_SUCCESS);
    Bytes ipv6(64, 0);
    ipv6[0] = 0x6F;  // version 6, the traffic class nibble ignored
    ipv6[6] = 58;
    for (UCHAR i = 0; i < 16; ++i) {
        ipv6[24 + i] = static_cast<UCHAR>(0xF0 + i);  // destination
        ipv6[48 + i] = static_cast<UCHAR>(0xF0 + i);  // target
    }
    ipv6[40] = 135;
    EXPECT_TRUE(wlan_fw::wake_filter_matches(held(cmd), frame(0x86DD, ipv6)));
    ipv6[40] = 136;  // an advertisement
    EXPECT_FALSE(wlan_fw::wake_filter_matches(held(cmd), frame(0x86DD, ipv6)));

    // A malformed expression matches nothing.
    wlan_fw::RxFilterState::WakeFilter broken = magic;
    broken.expression.pop_back();
    EXPECT_FALSE(wlan_fw::wake_filter_matches(broken, frame(0x0842, {})));
}

// ---- End to end: the magic packet through the OIDs, host sleep in the firmware, the peer's frames ----

class WakeEndToEndTest : public adapter_test::AdapterTest {
protected:
    WakeEndToEndTest() : device(add_device()) {
        EXPECT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
        ppavo = pavo_global_adapter;
        PVOID handle = nullptr;
        EXPECT_EQ(pavo_get_module_handle(ppavo, 9, &handle), CORA_STATUS_SUCCESS);
        power = static_cast<pavo_power_context*>(handle);
    }
    ~WakeEndToEndTest() override {
        device.halt();
        expect_no_violations();
    }
    wlan_fw::FirmwareSim& firmware() { return *device_of().firmware(); }

    host::Adapter& device;
    pavo_adapter* ppavo = nullptr;
    pavo_power_context* power = nullptr;
};

TEST_F(WakeEndToEndTest, AMagicPacketWakesTheHostWithItsReasonAndPacket) {
    Bytes magic(196, 0);
    magic[0] = 0x80;
    magic[1] = 1;
    magic[2] = 196;
    put32(magic, 12, 2);
    put32(magic, 148, 12);
    ASSERT_EQ(device.set(OID_PM_ADD_WOL_PATTERN, magic).status, NDIS_STATUS_SUCCESS);
    Bytes parameters = {0x80, 2, 20, 0};
    put32(parameters, 4, 0x2);
    put32(parameters, 16, 0);
    ASSERT_EQ(device.set(OID_PM_PARAMETERS, parameters).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(firmware().state().rx_filter.wake_filters.size(), 1u);
    EXPECT_EQ(firmware().state().rx_filter.wake_patterns, 0x2u);

    // Host sleep as the sleeping machine arms it.
    firmware().state().host_sleep.configured = true;
    firmware().state().host_sleep.activated = true;
    wlan_fw::AirPeerTraffic peer{firmware(), {0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E}, {0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E}};
    const wlan_fw::MacAddress own = firmware().state().interfaces[0].mac;
    Bytes body(30, 0x5C);
    EXPECT_EQ(peer.send({peer.data(own, 1, 0, body, false)}), 0u);  // IPv4: no filter wakes for it
    EXPECT_TRUE(firmware().state().host_sleep.activated);
    wlan_fw::PeerFrame wake = peer.data(own, 2, 0, body, false);
    wake.frame.payload[20] = 0x08;
    wake.frame.payload[21] = 0x42;
    EXPECT_EQ(peer.send({wake}), 1u);
    EXPECT_EQ(firmware().state().rx_filter.wake_reason, 0x2u);
    EXPECT_EQ(firmware().state().rx_filter.wake_pattern_id, 12u);
    ASSERT_TRUE(machine.run_until([&] { return power->wake_packet_len != 0; }));
    EXPECT_FALSE(firmware().state().host_sleep.activated);

    // The reason the firmware answers reaches the power module.
    ASSERT_EQ(pavo_get_wowlan_pattern_bitmap(pavo_get_priv(ppavo, 0), nullptr, nullptr), CORA_STATUS_PENDING);
    ASSERT_TRUE(machine.run_until([&] { return power->wake_reason != 0; }));
    EXPECT_EQ(power->wake_reason, 0x2u);
    EXPECT_EQ(power->wake_pattern_id, 12u);
    EXPECT_EQ(power->fw_wakeup_count, 1u);
}

}  // namespace wake_filters_test
