// Simulated firmware: the receive coalescing rules the host programs, run over the peer's data frames: equal,
// masked-equal and not-equal tests, the packet type, fields past the frame, frames in their native 802.11 form,
// and a cleared rule set.
#include <vector>

#include "devices/wlan_fw_fixture.h"
#include "devices/wlan_usb/fw_rx_traffic.h"

namespace wlan_fw_test {
namespace wlan_fw_coalesce_test {

using ByteVector = std::vector<std::uint8_t>;

constexpr MacAddress kPeer{0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
constexpr MacAddress kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr MacAddress kGroup{0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB};

// COALESCEING_CFG bodies: action set, rule count, then each rule's TLV (0x019a, 4 + 8 per parameter: parameter
// count, packet type, delay, then {operation, operand length, offset, operand}).
// Broadcast ARP: ether type 08 06 at 38.
const ByteVector kEqualArpBroadcast = {0x01, 0x00, 0x01, 0x00, 0x9A, 0x01, 0x0C, 0x00, 0x01, 0x03, 0x00, 0x00,
                                       0x80, 0x02, 0x26, 0x00, 0x08, 0x06, 0x00, 0x00};
// Any packet type: the IPv4 protocol byte at 49 has bit 0x10 set (UDP, 17), delay 300.
const ByteVector kMaskedProtocol = {0x01, 0x00, 0x01, 0x00, 0x9A, 0x01, 0x0C, 0x00, 0x01, 0x00, 0x2C, 0x01,
                                    0x81, 0x01, 0x31, 0x00, 0x10, 0x00, 0x00, 0x00};
// Multicast IPv4 UDP not to port 53: 08 00 at 38, 0x11 at 49, destination port at 62 not 00 35.
const ByteVector kMulticastUdpNotDns = {0x01, 0x00, 0x01, 0x00, 0x9A, 0x01, 0x1C, 0x00, 0x03, 0x02, 0x00, 0x00,
                                       0x80, 0x02, 0x26, 0x00, 0x08, 0x00, 0x00, 0x00,
                                       0x80, 0x01, 0x31, 0x00, 0x11, 0x00, 0x00, 0x00,
                                       0x82, 0x02, 0x3E, 0x00, 0x00, 0x35, 0x00, 0x00};
const ByteVector kNoRules = {0x01, 0x00, 0x00, 0x00};

// An IPv4 header of this protocol and a UDP header to this port; `length` cuts it.
ByteVector ipv4(std::uint8_t protocol, std::uint16_t port = 0, std::size_t length = 28) {
    ByteVector b(28, 0);
    b[0] = 0x45;
    b[9] = protocol;
    b[22] = static_cast<std::uint8_t>(port >> 8);
    b[23] = static_cast<std::uint8_t>(port);
    b.resize(length);
    return b;
}

struct FrameCase {
    const char* name;
    MacAddress da;
    std::uint16_t ether_type;
    ByteVector network;
    bool dot11;
    bool coalesced;
};

struct RuleCase {
    const char* name;
    ByteVector command;
    std::vector<FrameCase> frames;
};

class CoalesceTest : public FirmwareTest {
protected:
    void SetUp() override {
        FirmwareTest::SetUp();
        init();
        InterfaceState& station = fw->state().interfaces.at(0);
        station.mac_control = static_cast<std::uint16_t>(kMacCtlRx | kMacCtlDirected | kMacCtlBroadcast | kMacCtlAllMulticast);
    }

    // Whether the frame reaches the host marked as held back by a rule (descriptor flag 0x04).
    bool coalesced(const FrameCase& c) {
        AirPeerTraffic peer{*fw, kPeer, kPeer};
        PeerFrame f = peer.data(c.da, 1, 0, c.network, c.dot11);
        const std::size_t ether_type_at = c.dot11 ? 26 + 6 : 20;
        f.frame.payload[ether_type_at] = static_cast<std::uint8_t>(c.ether_type >> 8);
        f.frame.payload[ether_type_at + 1] = static_cast<std::uint8_t>(c.ether_type);
        EXPECT_TRUE(peer.admits(f)) << c.name;
        return (f.frame.flags & 0x04) != 0;
    }
};

TEST_F(CoalesceTest, EachRuleKindHoldsBackItsFramesAndNoOthers) {
    const MacAddress own = fw->state().interfaces.at(0).mac;
    const std::vector<RuleCase> rules = {
        {"equal", kEqualArpBroadcast,
         {{"broadcast ARP", kBroadcast, 0x0806, ByteVector(28, 0), false, true},
          {"broadcast ARP, native 802.11", kBroadcast, 0x0806, ByteVector(28, 0), true, true},
          {"unicast ARP: another packet type", own, 0x0806, ByteVector(28, 0), false, false},
          {"broadcast IPv4", kBroadcast, 0x0800, ipv4(17), false, false}}},
        {"masked equal", kMaskedProtocol,
         {{"UDP (0x11)", own, 0x0800, ipv4(17), false, true},
          {"UDP, native 802.11", kGroup, 0x0800, ipv4(17), true, true},
          {"protocol 0x30: bit 0x10 and more", kBroadcast, 0x0800, ipv4(0x30), false, true},
          {"TCP (0x06)", own, 0x0800, ipv4(6), false, false},
          {"ICMP (0x01)", kBroadcast, 0x0800, ipv4(1), false, false}}},
        {"not equal", kMulticastUdpNotDns,
         {{"multicast UDP to 5353", kGroup, 0x0800, ipv4(17, 5353), false, true},
          {"multicast UDP to 5353, native 802.11", kGroup, 0x0800, ipv4(17, 5353), true, true},
          {"multicast UDP to 53", kGroup, 0x0800, ipv4(17, 53), false, false},
          {"multicast UDP to 0x3500: byte order counts", kGroup, 0x0800, ipv4(17, 0x3500), false, true},
          {"multicast TCP to 5353", kGroup, 0x0800, ipv4(6, 5353), false, false},
          {"broadcast UDP to 5353: another packet type", kBroadcast, 0x0800, ipv4(17, 5353), false, false},
          {"port field past the frame's end", kGroup, 0x0800, ipv4(17, 5353, 23), false, false},
          {"frame ends with the port", kGroup, 0x0800, ipv4(17, 5353, 24), false, true}}},
    };
    for (const RuleCase& rule : rules) {
        SCOPED_TRACE(rule.name);
        ASSERT_EQ(send(0x010a, rule.command).result(), kResultSuccess);
        ASSERT_EQ(fw->state().rx_filter.coalesce_rules.size(), 1u);
        for (const FrameCase& frame : rule.frames) EXPECT_EQ(coalesced(frame), frame.coalesced) << frame.name;
    }

    // No rule left: nothing is held back.
    ASSERT_EQ(send(0x010a, kNoRules).result(), kResultSuccess);
    EXPECT_TRUE(fw->state().rx_filter.coalesce_rules.empty());
    EXPECT_FALSE(coalesced({"multicast UDP to 5353", kGroup, 0x0800, ipv4(17, 5353), false, true}));
}

// A rule whose test the firmware cannot place (an unknown operation, an offset inside the receive descriptor) or
// that has no test holds back nothing.
TEST_F(CoalesceTest, RulesWithoutAUsableTestHoldBackNothing) {
    const FrameCase arp{"broadcast ARP", kBroadcast, 0x0806, ByteVector(28, 0), false, false};
    const std::vector<std::pair<const char*, ByteVector>> rules = {
        {"operation 0", {0x01, 0x00, 0x01, 0x00, 0x9A, 0x01, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00,
                         0x00, 0x02, 0x26, 0x00, 0x08, 0x06, 0x00, 0x00}},
        {"offset 0, length 0", {0x01, 0x00, 0x01, 0x00, 0x9A, 0x01, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00,
                                0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"no parameter", {0x01, 0x00, 0x01, 0x00, 0x9A, 0x01, 0x04, 0x00, 0x00, 0x03, 0x00, 0x00}},
    };
    for (const auto& [name, command] : rules) {
        SCOPED_TRACE(name);
        ASSERT_EQ(send(0x010a, command).result(), kResultSuccess);
        EXPECT_FALSE(coalesced(arp));
    }
}

}  // namespace wlan_fw_coalesce_test
}  // namespace wlan_fw_test
