// The adapter's MAC address: the core's permanent address, and the registry's "NetworkAddress" only when it is valid.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "adapter_fixture.h"

namespace adapter_mac_address_test {

using adapter_test::AdapterTest;
using Mac = std::array<UCHAR, 6>;

// Permanent address given to the fake firmware in most rows; its first byte 0x00 has both the
// group bit (0x01) and the locally administered bit (0x02) clear.
constexpr Mac kPermanent = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// One row of the parameterized test: the core's permanent address, the raw registry bytes, the
// current address the adapter must end up with, and whether exactly one set command must reach the
// firmware.
struct MacCase {
    const char* name;
    Mac permanent;
    std::vector<UCHAR> registry;  // empty: no "NetworkAddress"
    Mac expected_current;
    bool set_requested;
};

// The MAC-address host command and its set action.
constexpr std::uint16_t kMacAddressCommand = 0x004D;
constexpr std::uint16_t kActionSet = 1;

class MacAddressTest : public AdapterTest, public ::testing::WithParamInterface<MacCase> {
protected:
    // Stores the address in the fake firmware's configuration; every test here calls it before the
    // device is added and opened.
    void give_permanent(const Mac& mac) { firmware_config.permanent_mac = mac; }

    // The addresses the firmware was told to take, in order.
    std::vector<Mac> addresses_set(std::size_t device = 0) {
        std::vector<Mac> set;
        // Walks every command the device's firmware recorded and keeps only MAC-address commands
        // with the set action, so gets and all other commands are skipped.
        for (const auto& command : device_of(device).firmware()->commands()) {
            if (command.code != kMacAddressCommand || command.action != kActionSet) continue;
            Mac mac{};
            // Six bytes taken from offset 10 of each recorded command body are treated as the
            // address that was set.
            std::memcpy(mac.data(), command.bytes.data() + 10, mac.size());
            set.push_back(mac);
        }
        return set;
    }
};

TEST_P(MacAddressTest, TheRegistryAddressIsTakenOnlyWhenUnicastAndLocallyAdministered) {
    const MacCase& c = GetParam();
    give_permanent(c.permanent);
    host::KeywordStore keywords;
    // An empty vector means the keyword is absent, not an empty value; the five- and seven-byte
    // rows still set it, so the length check is exercised.
    if (!c.registry.empty()) keywords.set_network_address(c.registry);
    host::Adapter& device = add_device(keywords);

    ASSERT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
    pavo_adapter* ppavo = pavo_global_adapter;
    // The permanent address is never replaced: every row expects it unchanged, even when the
    // registry address is taken.
    EXPECT_EQ(std::memcmp(ppavo->permanent_mac, c.permanent.data(), 6), 0);
    EXPECT_EQ(std::memcmp(ppavo->current_mac, c.expected_current.data(), 6), 0);
    const auto* general = device.general_attributes();
    ASSERT_NE(general, nullptr);
    // The same pair must also reach NDIS through the general attributes, so the adapter record and
    // what the host was told agree.
    EXPECT_EQ(std::memcmp(general->PermanentMacAddress, c.permanent.data(), 6), 0);
    EXPECT_EQ(std::memcmp(general->CurrentMacAddress, c.expected_current.data(), 6), 0);
    // Only the locally administered unicast row asks for a set; an address equal to the permanent
    // one sends no command, just like the rejected ones.
    if (c.set_requested) {
        EXPECT_EQ(addresses_set(), std::vector<Mac>{c.expected_current});
    } else {
        EXPECT_TRUE(addresses_set().empty());
    }
    device.halt();
    expect_no_violations();
}

// The rows trace the acceptance rule: a first byte of 0x02 passes (local bit set, group bit
// clear); 0x03 fails on the group bit, 0x00 on the local bit, all-ones as broadcast, and five or
// seven bytes on length.
INSTANTIATE_TEST_SUITE_P(
    Adapter, MacAddressTest,
    ::testing::Values(
        MacCase{"no_registry_address", kPermanent, {}, kPermanent, false},
        MacCase{"locally_administered_unicast", kPermanent, {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE},
                {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}, true},
        MacCase{"group_bit_set", kPermanent, {0x03, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}, kPermanent, false},
        MacCase{"not_locally_administered", kPermanent, {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}, kPermanent, false},
        MacCase{"broadcast", kPermanent, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, kPermanent, false},
        MacCase{"five_bytes", kPermanent, {0x02, 0xAA, 0xBB, 0xCC, 0xDD}, kPermanent, false},
        MacCase{"seven_bytes", kPermanent, {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, kPermanent, false},
        MacCase{"equal_to_permanent", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55},
                {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, false}),
    [](const ::testing::TestParamInfo<MacCase>& info) { return std::string(info.param.name); });

// Reuses the fixture helpers of the parameterized suite for plain TEST_F cases.
class MacAddressRequestTest : public MacAddressTest {};

TEST_F(MacAddressRequestTest, ASetIsWaitedForAndOneTheFirmwareRefusesFailsTheOpen) {
    give_permanent(kPermanent);
    host::KeywordStore keywords;
    keywords.set_network_address(std::vector<UCHAR>{0x06, 1, 2, 3, 4, 5});
    host::Adapter& device = add_device(keywords);
    // Block count taken after the device is added but before any open, so each open can be checked
    // for leaks against it.
    const std::size_t before = live_blocks();

    // The answer comes late: the open waits for it.
    device_of().firmware()->add_fault(
        wlan_fw::CommandFault{kMacAddressCommand, 1, 1, wlan_fw::FaultKind::late, 5 * host::kNsPerMs});
    // The 5 ms late answer is waited for, so the open succeeds and the registry address becomes
    // current; its first byte 0x06 has the local bit set and the group bit clear.
    ASSERT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(pavo_global_adapter->current_mac[0], 0x06);
    device.halt();

    // A fault built from only the command code and turned into an error result makes the second
    // open fail and tears down the global adapter.
    wlan_fw::CommandFault refusal{kMacAddressCommand};
    refusal.kind = wlan_fw::FaultKind::error_result;
    device_of().firmware()->add_fault(refusal);
    EXPECT_NE(device.initialize(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(pavo_global_adapter, nullptr);
    // Equal to the count before the first open, so neither the successful open-and-halt nor the
    // failed open leaves blocks behind.
    EXPECT_EQ(live_blocks(), before);
    expect_no_violations();
}

// Without the command-time-out work item nothing drops a timed-out command while a response read is posted: the
// open still ends, failed, within its bound, and leaves nothing.
TEST_F(MacAddressRequestTest, ASetTheFirmwareNeverAnswersFailsTheOpenWithinItsBound) {
    give_permanent(kPermanent);
    host::KeywordStore keywords;
    keywords.set_network_address(std::vector<UCHAR>{0x06, 1, 2, 3, 4, 5});
    host::Adapter& device = add_device(keywords);
    const std::size_t before = live_blocks();
    // Finds which work-item allocation belongs to the command time-out; zero means none was found,
    // and the test stops.
    const std::uint64_t nth = nth_work_item_of_command_timeout(device);
    ASSERT_NE(nth, 0u);
    // Failing exactly that allocation leaves the adapter without the command-time-out work item.
    machine.faults().fail_call("NdisAllocateIoWorkItem", nth);
    wlan_fw::CommandFault silence{kMacAddressCommand};
    silence.kind = wlan_fw::FaultKind::silent;
    device_of().firmware()->add_fault(silence);
    const std::uint64_t start = machine.now_ns();
    EXPECT_NE(device.initialize(), NDIS_STATUS_SUCCESS);
    machine.faults().clear();
    // The set's wait, then the close's two commands, each within its own bound.
    EXPECT_GE(machine.now_ns() - start, 10 * host::kNsPerMs * 1000);
    EXPECT_LT(machine.now_ns() - start, 40 * host::kNsPerMs * 1000);
    EXPECT_EQ(pavo_global_adapter, nullptr);
    EXPECT_EQ(live_blocks(), before);
    expect_no_violations();
}

TEST_F(MacAddressRequestTest, WithoutTheStationInterfaceNothingIsAsked) {
    pavo_adapter adapter{};
    // A zeroed adapter has no station interface, so the call answers NOSUPPORT without sending a
    // command; null gives INVAL instead.
    EXPECT_EQ(pavo_config_mac_address(&adapter), CORA_STATUS_NOSUPPORT);
    EXPECT_EQ(pavo_config_mac_address(nullptr), CORA_STATUS_INVAL);
}

TEST(PavoIsBroadcastMac, OnlyAllOnesIsBroadcast) {
    const UCHAR all_ones[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const UCHAR almost[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    // This address has the group bit set, which shows that multicast alone does not count as
    // broadcast.
    const UCHAR multicast[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    EXPECT_TRUE(pavo_is_broadcast_mac(all_ones));
    EXPECT_FALSE(pavo_is_broadcast_mac(almost));
    EXPECT_FALSE(pavo_is_broadcast_mac(multicast));
    EXPECT_FALSE(pavo_is_broadcast_mac(nullptr));
}

}  // namespace adapter_mac_address_test
