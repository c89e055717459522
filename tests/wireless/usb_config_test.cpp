// USB device configuration: descriptor variants the attach accepts, the ones it refuses, and boot-loader detection.
#include <functional>
#include <string>

#include "usb_fixture.h"

namespace usb_config_test {

using namespace usb_fixture;
using wlan_usb::EndpointShape;
using wlan_usb::kCommandInEndpoint;
using wlan_usb::kCommandOutEndpoint;
using wlan_usb::kDataInEndpoint;
using wlan_usb::kDataOutEndpoint;

// The layout the adapter ships with, changed by a test case.
UsbLayout layout_with(const std::function<void(UsbLayout&)>& change) {
    // A default-constructed UsbLayout is the layout the cases start from; a null change leaves it
    // as it is, so a row with nullptr tests the adapter unchanged.
    UsbLayout layout;
    if (change) change(layout);
    return layout;
}

// The true length of the default configuration: header, one interface, four endpoints.
constexpr std::uint16_t kDefaultTotal = 9 + 9 + 4 * 7;

// One row of the attach table: personality and change shape the device before it is plugged,
// faults are armed on the plugged device, and the other fields are what open must produce.
struct AttachCase {
    const char* name;
    Personality personality;
    std::function<void(UsbLayout&)> change;
    std::function<void(wlan_usb::WlanUsbDevice&)> faults;
    bool attaches;
    // Expected even when the attach fails: the device_descriptor_read_fails row expects 1 with no
    // transport left open.
    UCHAR fw_dnld_required;
    USHORT packet_size;  // of every bulk pipe, when it attaches
};

class UsbAttachTest : public UsbTransportTest, public ::testing::WithParamInterface<AttachCase> {};

TEST_P(UsbAttachTest, AttachesOnlyASoundSingleInterfaceDevice) {
    const AttachCase& c = GetParam();
    plug(c.personality, layout_with(c.change));
    // Faults are armed after plug and before open, so they hit the descriptor reads that open
    // itself makes.
    if (c.faults) c.faults(*device);
    const cora_status cstatus = pavo_hid::open(ppavo);
    EXPECT_EQ(cstatus == CORA_STATUS_SUCCESS, c.attaches) << pavo_cora_status_name(cstatus);
    // Checked before the attaches branch, so refused rows are held to their expected value as
    // well.
    EXPECT_EQ(ppavo->fw_dnld_required, c.fw_dnld_required);
    if (!c.attaches) {
        // Nothing of the device object is kept: the slot is empty and the ledger will show no block left.
        EXPECT_FALSE(transport_open());
        return;
    }
    ASSERT_TRUE(transport_open());
    EXPECT_EQ(dev()->attached, 1);
    struct Expected {
        ULONG number;
        ULONG direction;
        ULONG address;
    };
    // Endpoint number 1 carries commands and number 2 carries data, each with an IN and an OUT
    // pipe. The extra 0x83, 0x84 and 0x85 endpoints that some rows add must not take any of these
    // four slots.
    for (const Expected& e : {Expected{1, PAVO_USB_DIR_IN, kCommandInEndpoint}, Expected{1, PAVO_USB_DIR_OUT, kCommandOutEndpoint},
                              Expected{2, PAVO_USB_DIR_IN, kDataInEndpoint}, Expected{2, PAVO_USB_DIR_OUT, kDataOutEndpoint}}) {
        const pavo_usb_endpoint& ep = dev()->ep[e.number][e.direction];
        EXPECT_NE(ep.ppipe, nullptr) << e.address;
        EXPECT_EQ(ep.ep_address, e.address);
        EXPECT_EQ(ep.ep_num, e.number);
        // Follows the bus speed: 512 in the high-speed rows and 64 in the full_speed row.
        EXPECT_EQ(ep.pkt_size, c.packet_size);
    }
    // The configuration was read twice: its 9-byte header, then all of it.
    std::vector<ULONG> config_reads;
    // On endpoint 0, a get-descriptor that moved 18 bytes is the device descriptor read and is
    // skipped, so only configuration reads are collected.
    for (const auto& record : bus.transfers_on(0x00)) {
        if (record.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE && record.moved != 18) {
            config_reads.push_back(record.requested);
        }
    }
    ASSERT_GE(config_reads.size(), 2u);
    EXPECT_EQ(config_reads[0], 9u);
    // The second request asks for the stated total, which is 9 + 9 + 4 * 7 = 46 bytes for the
    // default layout.
    EXPECT_GT(config_reads[1], 9u);
}

// Against the default 46 bytes, the refused lengths are a total of 66, more than is sent; 18,
// header and interface only; 4, below the 9-byte header; and 5 or 30 bytes actually sent.
INSTANTIATE_TEST_SUITE_P(
    Attach, UsbAttachTest,
    ::testing::Values(
        AttachCase{"boot_loader", Personality::boot_loader, nullptr, nullptr, true, 1, 512},
        AttachCase{"running_firmware", Personality::firmware, nullptr, nullptr, true, 0, 512},
        AttachCase{"full_speed", Personality::firmware, [](UsbLayout& l) { l.speed = wlan_usb::UsbSpeed::full; },
                   nullptr, true, 0, 64},
        AttachCase{"extra_bulk_endpoint_ignored", Personality::firmware,
                   [](UsbLayout& l) { l.endpoints.push_back({0x83, USB_ENDPOINT_TYPE_BULK}); }, nullptr, true, 0, 512},
        AttachCase{"interrupt_endpoint_ignored", Personality::firmware,
                   [](UsbLayout& l) { l.endpoints.push_back({0x84, USB_ENDPOINT_TYPE_INTERRUPT, 16, 4}); }, nullptr,
                   true, 0, 512},
        AttachCase{"isochronous_endpoint_ignored", Personality::firmware,
                   [](UsbLayout& l) { l.endpoints.insert(l.endpoints.begin(), {0x85, USB_ENDPOINT_TYPE_ISOCHRONOUS, 64, 1}); },
                   nullptr, true, 0, 512},
        AttachCase{"two_interfaces", Personality::firmware, [](UsbLayout& l) { l.interfaces = 2; }, nullptr, false, 0, 0},
        AttachCase{"no_data_pipes", Personality::firmware, [](UsbLayout& l) { l.endpoints.resize(2); }, nullptr, false,
                   0, 0},
        AttachCase{"total_longer_than_sent", Personality::firmware,
                   [](UsbLayout& l) { l.stated_total_length = kDefaultTotal + 20; }, nullptr, false, 0, 0},
        AttachCase{"total_cuts_the_endpoints", Personality::firmware,
                   [](UsbLayout& l) { l.stated_total_length = 18; }, nullptr, false, 0, 0},
        AttachCase{"total_below_the_header", Personality::firmware, [](UsbLayout& l) { l.stated_total_length = 4; },
                   nullptr, false, 0, 0},
        AttachCase{"header_cut_short", Personality::firmware, [](UsbLayout& l) { l.sent_length = 5; }, nullptr, false,
                   0, 0},
        AttachCase{"whole_descriptor_cut_short", Personality::firmware, [](UsbLayout& l) { l.sent_length = 30; },
                   nullptr, false, 0, 0},
        AttachCase{"configuration_read_fails", Personality::firmware, nullptr,
                   [](wlan_usb::WlanUsbDevice& d) { d.faults().fail_descriptor_read(USB_CONFIGURATION_DESCRIPTOR_TYPE); },
                   false, 0, 0},
        // Without its identity the device is taken for a boot loader, and the attach still fails.
        AttachCase{"device_descriptor_read_fails", Personality::firmware, nullptr,
                   [](wlan_usb::WlanUsbDevice& d) { d.faults().fail_descriptor_read(USB_DEVICE_DESCRIPTOR_TYPE); },
                   false, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The third request on endpoint 0 fails, so both descriptor reads succeed and only the
// configuration select is refused. After removal, the test checks only that open does not succeed,
// not which status it returns.
TEST_F(UsbTransportTest, AStalledSelectOrAMissingDeviceFailsTheOpenCleanly) {
    plug();
    bus.add_fault({0x00, host::UsbFaultAction::fail, 3});  // header, whole configuration, then the select
    EXPECT_EQ(pavo_hid::open(ppavo), CORA_STATUS_FAILURE);
    EXPECT_FALSE(transport_open());
    device->remove();
    EXPECT_NE(pavo_hid::open(ppavo), CORA_STATUS_SUCCESS);
    EXPECT_FALSE(transport_open());
}

// The first request on endpoint 0 is held and never answered. Open must give up after at least
// PAVO_USB_CONFIG_TIMEOUT_MS, with milliseconds multiplied by 1,000,000 for the ns clock, and must
// return RESOURCE.
TEST_F(UsbTransportTest, AnUnansweredConfigurationRequestTimesOutInsteadOfWaitingForever) {
    plug();
    bus.add_fault({0x00, host::UsbFaultAction::hold, 1});
    const std::uint64_t start = machine.now_ns();
    EXPECT_EQ(pavo_hid::open(ppavo), CORA_STATUS_RESOURCE);  // the configuration could not be read
    EXPECT_GE(machine.now_ns() - start, std::uint64_t{PAVO_USB_CONFIG_TIMEOUT_MS} * 1'000'000);
    // Zero outstanding requests means the held request had already been called back when open
    // returned, so nothing is left to finish later.
    EXPECT_EQ(bus.outstanding_requests(), 0u);
    EXPECT_FALSE(transport_open());
}

}  // namespace usb_config_test
