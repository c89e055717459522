// The wireless image end to end: firmware download and re-enumeration, failed downloads, faulty firmware answers and
// events, surprise removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "devices/wlan_usb/firmware.h"
#include "devices/wlan_usb/fw_protocol.h"
#include "devices/wlan_usb/wlan_usb_device.h"
#include "host/machine.h"
#include "host/ndis_host.h"
#include "host/usb_bus.h"
#include "host/usb_pnp.h"

namespace wlan_firmware_test {

using wlan_usb::Personality;

class WlanFirmwareTest : public ::testing::Test {
public:
    WlanFirmwareTest() : ndis(machine) {
        driver = ndis.load_image(TEVWLAN_IMAGE);
        EXPECT_NE(driver, nullptr);
        if (driver != nullptr) {
            EXPECT_TRUE(driver->loaded());
        }
    }
    ~WlanFirmwareTest() override {
        if (driver != nullptr && driver->loaded()) driver->unload();
        pnp.reset();
        device.reset();
        for (const auto& v : machine.take_violations()) ADD_FAILURE() << v.call << ": " << v.message;
    }

    // The adapter on the bus with the host following it; adapters get the keywords given. `arrange` readies the
    // device (its faults) before it is plugged.
    void plug(Personality personality, host::KeywordStore keywords = {},
              const std::function<void(wlan_usb::WlanUsbDevice&)>& arrange = nullptr) {
        wlan_usb::WlanUsbConfig config;
        config.personality = personality;
        // A device that aggregates A-MPDUs (HT capability bit 28), as the adapter's default "Dot11nAggMode" asks.
        config.firmware.ht_capability |= 0x10000000;
        device = std::make_unique<wlan_usb::WlanUsbDevice>(bus, config);
        if (arrange) arrange(*device);
        host::AdapterConfig base;
        base.keywords = std::move(keywords);
        pnp = std::make_unique<host::UsbPnp>(ndis, bus, *driver, base);
        device->plug();
    }

    static host::KeywordStore manufacturing() {
        host::KeywordStore keywords;
        keywords.set_int("MfgMode", 1);
        return keywords;
    }

    host::Machine machine;
    host::UsbBus bus;
    host::NdisHost ndis;
    host::Driver* driver = nullptr;
    std::unique_ptr<wlan_usb::WlanUsbDevice> device;
    std::unique_ptr<host::UsbPnp> pnp;
};

TEST_F(WlanFirmwareTest, TheBootLoaderAdapterIsHaltedAndTheDeviceComesBackRunningTheFirmware) {
    plug(Personality::boot_loader);
    // A running adapter keeps periodic timers: the clock is moved on, not run dry.
    machine.advance(2'000'000'000);
    const auto& arrivals = pnp->arrivals();
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_EQ(arrivals[0].initialize_status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(arrivals[0].removed);
    EXPECT_EQ(arrivals[0].adapter->state(), host::AdapterState::Halted);
    // The boot-loader adapter spoke 802.3 to NDIS until it left.
    ASSERT_NE(arrivals[0].adapter->general_attributes(), nullptr);
    EXPECT_EQ(arrivals[0].adapter->general_attributes()->MediaType, NdisMedium802_3);
    EXPECT_EQ(device->personality(), Personality::firmware);
    EXPECT_EQ(device->identity().id_product, wlan_usb::kFirmwareIdentity.id_product);
    // The firmware answered the start-up commands: the second adapter runs.
    EXPECT_EQ(arrivals[1].initialize_status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(arrivals[1].restarted);
    EXPECT_EQ(arrivals[1].adapter->state(), host::AdapterState::Running);
    ASSERT_NE(arrivals[1].adapter->general_attributes(), nullptr);
    EXPECT_EQ(arrivals[1].adapter->general_attributes()->MediaType, NdisMediumNative802_11);
    // Its reads are posted: one on the command endpoint, six on the data endpoint.
    EXPECT_EQ(bus.pending_transfers(wlan_usb::kCommandInEndpoint), 1u);
    EXPECT_EQ(bus.pending_transfers(wlan_usb::kDataInEndpoint), 6u);
    EXPECT_TRUE(device->reports().empty());
    ASSERT_NE(device->firmware(), nullptr);
    EXPECT_FALSE(device->firmware()->commands().empty());
    // The model does not know the 802.11n configuration command (0x00CD) yet; nothing else may be off.
    for (const auto& error : device->firmware()->protocol_errors()) {
        EXPECT_EQ(error.code, 0x00CD) << error.what;
    }
}

// Manufacturing mode sends the firmware no start-up commands; the adapter comes up all the same.
TEST_F(WlanFirmwareTest, InManufacturingModeTheSecondAdapterRunsWithoutStartUpCommands) {
    plug(Personality::boot_loader, manufacturing());
    machine.advance(2'000'000'000);
    const auto& arrivals = pnp->arrivals();
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_EQ(arrivals[1].initialize_status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(arrivals[1].restarted);
    ASSERT_NE(device->firmware(), nullptr);
    EXPECT_TRUE(device->firmware()->commands().empty());
}

struct FailedDownload {
    const char* name;
    std::function<void(wlan_usb::WlanUsbDevice&)> arrange;
    bool device_leaves;
};

class WlanFailedDownloadTest : public WlanFirmwareTest, public ::testing::WithParamInterface<FailedDownload> {};

// Only a confirmed download ends the boot-loader adapter's initialise in success.
TEST_P(WlanFailedDownloadTest, FailsTheInitialiseAndLeavesNothingBehind) {
    plug(Personality::boot_loader, {}, GetParam().arrange);
    machine.run_until_idle();
    const auto& arrivals = pnp->arrivals();
    ASSERT_EQ(arrivals.size(), 1u);  // it never comes back running the firmware
    EXPECT_EQ(arrivals[0].initialize_status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(arrivals[0].removed, GetParam().device_leaves);
    EXPECT_EQ(device->personality(), Personality::boot_loader);
    EXPECT_EQ(bus.outstanding_requests(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Download, WlanFailedDownloadTest,
    ::testing::Values(
        FailedDownload{"block_refused", [](auto& d) { d.faults().reject_block(7, 3); }, false},
        FailedDownload{"answers_garbled", [](auto& d) { d.faults().corrupt_ack(3, 3); }, false},
        FailedDownload{"block_writes_fail", [](auto& d) {
                           d.faults().fail_transfer(wlan_usb::kCommandOutEndpoint, 20, USBD_STATUS_XACT_ERROR,
                                                    STATUS_UNSUCCESSFUL, 0);
                       }, false},
        FailedDownload{"device_leaves_mid_download", [](auto& d) { d.faults().remove_on_block(100); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct FaultyAnswer {
    const char* name;
    wlan_fw::CommandFault fault;
    NDIS_STATUS initialize_status;
};

class WlanFaultyAnswerTest : public WlanFirmwareTest, public ::testing::WithParamInterface<FaultyAnswer> {};

// The hardware-capabilities answer, which carries the lengths the core sizes itself by, goes wrong once: the
// start-up ends once, with the outcome the answer deserves, and nothing is read out of bounds or left behind.
TEST_P(WlanFaultyAnswerTest, TheStartUpEndsOnceAndCleanly) {
    wlan_fw::CommandFault fault = GetParam().fault;
    fault.code = 0x0003;
    plug(Personality::firmware, {}, [&](wlan_usb::WlanUsbDevice& d) { d.firmware()->add_fault(fault); });
    machine.advance(15'000'000'000);  // past the 10-second command time-out
    const auto& arrivals = pnp->arrivals();
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_EQ(arrivals[0].initialize_status, GetParam().initialize_status);
    const std::vector<std::uint16_t> codes = device->firmware()->command_codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), std::uint16_t{0x0003}), 1);
    if (GetParam().initialize_status == NDIS_STATUS_SUCCESS) {
        EXPECT_EQ(arrivals[0].adapter->state(), host::AdapterState::Running);
        device->remove();
        machine.advance(1'000'000);
    } else {
        // The start-up stops at the refused answer.
        EXPECT_EQ(codes.back(), 0x0003);
    }
    EXPECT_EQ(bus.outstanding_requests(), 0u);
}

wlan_fw::CommandFault fault_of(wlan_fw::FaultKind kind) {
    wlan_fw::CommandFault fault;
    fault.kind = kind;
    return fault;
}

INSTANTIATE_TEST_SUITE_P(
    HardwareCapabilities, WlanFaultyAnswerTest,
    ::testing::Values(
        FaultyAnswer{"late_within_the_time_out",
                     [] {
                         wlan_fw::CommandFault f = fault_of(wlan_fw::FaultKind::late);
                         f.delay_ns = 3'000'000'000;
                         return f;
                     }(),
                     NDIS_STATUS_SUCCESS},
        FaultyAnswer{"never_answered", fault_of(wlan_fw::FaultKind::silent), NDIS_STATUS_FAILURE},
        FaultyAnswer{"error_result", fault_of(wlan_fw::FaultKind::error_result), NDIS_STATUS_FAILURE},
        FaultyAnswer{"too_short", fault_of(wlan_fw::FaultKind::too_short), NDIS_STATUS_FAILURE},
        FaultyAnswer{"size_overruns_the_transfer", fault_of(wlan_fw::FaultKind::size_overrun), NDIS_STATUS_FAILURE},
        FaultyAnswer{"wrong_sequence", fault_of(wlan_fw::FaultKind::wrong_sequence), NDIS_STATUS_FAILURE},
        FaultyAnswer{"response_bit_missing", fault_of(wlan_fw::FaultKind::no_response_bit), NDIS_STATUS_FAILURE},
        FaultyAnswer{"oversized", fault_of(wlan_fw::FaultKind::oversize), NDIS_STATUS_FAILURE}),
    [](const auto& info) { return std::string(info.param.name); });

// Malformed transfers on the command endpoint of a running adapter are dropped; the read is posted again and the
// adapter runs on.
TEST_F(WlanFirmwareTest, MalformedEventsAreDroppedAndTheAdapterRunsOn) {
    plug(Personality::firmware);
    machine.advance(100'000'000);
    ASSERT_EQ(pnp->arrivals().size(), 1u);
    ASSERT_EQ(pnp->arrivals()[0].initialize_status, NDIS_STATUS_SUCCESS);
    const std::vector<std::vector<std::uint8_t>> transfers = {
        {0xCE, 0xFA},              // half a type word
        {0xCE, 0xFA, 0xEF, 0xBE},  // an event type word and no event
        {0xCE, 0xFA, 0xEF, 0xBE, 0x01},
        {0xCE, 0xFA, 0x0D, 0xF0, 0x03, 0x80},  // a response cut inside its header
        {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},  // an unknown type word
    };
    for (const auto& bytes : transfers) {
        SCOPED_TRACE(bytes.size());
        device->firmware()->queue_raw_in(wlan_fw::kCommandInEndpoint, bytes);
        machine.advance(10'000'000);
        EXPECT_EQ(pnp->arrivals()[0].adapter->state(), host::AdapterState::Running);
        EXPECT_EQ(bus.pending_transfers(wlan_usb::kCommandInEndpoint), 1u);
    }
    device->remove();
    machine.advance(1'000'000);
    EXPECT_EQ(bus.outstanding_requests(), 0u);
}

// A running adapter whose data reads fail: one failure is read again and a stalled pipe is reset, and the adapter
// runs on; a device that fails every read is reported failed, and NDIS halts the adapter as a failed device with
// every request back.
TEST_F(WlanFirmwareTest, FailedReadsAreReadAgainUntilARunOfThemReportsTheDeviceFailed) {
    plug(Personality::firmware);
    machine.advance(100'000'000);
    ASSERT_EQ(pnp->arrivals().size(), 1u);
    host::Adapter& adapter = *pnp->arrivals()[0].adapter;
    ASSERT_EQ(adapter.state(), host::AdapterState::Running);

    // Reads complete in the order they were posted: six transfers bring the failing read to the head.
    const auto six_transfers = [this] {
        for (int i = 0; i < 6; ++i) device->queue_data(std::vector<std::uint8_t>(300, 0x42));
    };
    device->faults().fail_transfer(wlan_usb::kDataInEndpoint, 1);
    six_transfers();
    machine.advance(10'000'000);
    const auto failed = [this] {
        const auto records = bus.transfers_on(wlan_usb::kDataInEndpoint);
        return std::count_if(records.begin(), records.end(),
                             [](const host::UsbTransferRecord& r) { return r.usbd_status != USBD_STATUS_SUCCESS; });
    };
    EXPECT_EQ(failed(), 1);
    EXPECT_EQ(adapter.state(), host::AdapterState::Running);
    EXPECT_EQ(bus.pending_transfers(wlan_usb::kDataInEndpoint), 6u);
    EXPECT_EQ(adapter.failure_reports(), 0);

    // A stall halts the endpoint: the driver resets the pipe, posts its reads again and runs on.
    device->faults().stall_transfer(wlan_usb::kDataInEndpoint, 1);
    six_transfers();
    machine.advance(100'000'000);
    EXPECT_EQ(adapter.state(), host::AdapterState::Running);
    EXPECT_EQ(adapter.failure_reports(), 0);
    EXPECT_FALSE(bus.halted(wlan_usb::kDataInEndpoint));
    EXPECT_EQ(bus.pending_transfers(wlan_usb::kDataInEndpoint), 6u);
    const auto before = failed();

    // A device whose every read fails from now on: ten in a row report it failed.
    device->faults().fail_transfer(wlan_usb::kDataInEndpoint, 1, USBD_STATUS_XACT_ERROR, STATUS_UNSUCCESSFUL, 0);
    six_transfers();
    machine.advance(100'000'000);
    EXPECT_EQ(adapter.failure_reports(), 1);
    EXPECT_GE(failed() - before, 10);
    EXPECT_EQ(adapter.state(), host::AdapterState::Halted);
    EXPECT_EQ(adapter.halt_action(), NdisHaltDeviceFailed);
    EXPECT_TRUE(ndis.adapters().empty());
    EXPECT_EQ(bus.outstanding_requests(), 0u);
}

struct Removal {
    const char* name;
    std::function<void(WlanFirmwareTest&)> arrange;
};

class WlanSurpriseRemovalTest : public WlanFirmwareTest, public ::testing::WithParamInterface<Removal> {};

// A running adapter whose device leaves: told, paused and halted, with every request back and nothing left.
TEST_P(WlanSurpriseRemovalTest, HaltsTheAdapterWithEveryRequestBack) {
    plug(Personality::firmware);
    machine.advance(100'000'000);
    ASSERT_EQ(pnp->arrivals().size(), 1u);
    ASSERT_EQ(pnp->arrivals()[0].initialize_status, NDIS_STATUS_SUCCESS);
    GetParam().arrange(*this);
    device->remove();
    machine.run_until_idle();  // the halted adapter leaves nothing running
    EXPECT_TRUE(pnp->arrivals()[0].removed);
    EXPECT_EQ(pnp->arrivals()[0].adapter->state(), host::AdapterState::Halted);
    EXPECT_EQ(bus.outstanding_requests(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Removal, WlanSurpriseRemovalTest,
    ::testing::Values(Removal{"reads_posted", [](WlanFirmwareTest&) {}},
                      Removal{"data_arriving", [](WlanFirmwareTest& t) {
                                  t.device->queue_data(std::vector<std::uint8_t>(300, 0x42));
                                  t.device->queue_event(0x0001, {});
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace wlan_firmware_test
