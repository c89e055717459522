// USB selective suspend: the idle request to the hub, D2 confirmed when the hub suspends, the set-power OIDs that
// follow without the power module, the cancel that wakes, the reused request, the suspended bus that moves nothing,
// and a removal while suspended.
#include <gtest/gtest.h>

#include <vector>

#include "adapter_fixture.h"
#include "devices/wlan_usb/firmware.h"
#include "frame/pavo_ndis6.h"
#include "frame/pavo_usb.h"
#include "roles/pavo_power.h"

namespace {

class SelectiveSuspendTest : public adapter_test::AdapterTest {
protected:
    SelectiveSuspendTest() : device(add_device()) {
        EXPECT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
        ppavo = pavo_global_adapter;
        pusbdev = pavo_usb_get_dev(ppavo, "test");
        PVOID handle = nullptr;
        EXPECT_EQ(pavo_get_module_handle(ppavo, 9, &handle), CORA_STATUS_SUCCESS);
        power = static_cast<pavo_power_context*>(handle);
    }

    host::UsbBus& bus() { return *buses.back(); }

    // Until the core has no command in flight or queued: only an idle adapter may suspend.
    void settle() {
        ASSERT_TRUE(machine.run_until([&] {
            UCHAR busy = 1;
            return pavo_usb_is_adapter_busy(ppavo, &busy) == CORA_STATUS_SUCCESS && busy == 0;
        }));
    }

    // Idle request, hub suspend, D2 through the OID: the adapter is suspended.
    void suspend() {
        // A vetoed idle is asked again later, as NDIS does: with processors interleaved, a pass that queues a
        // command may still be finishing when the core first reads idle.
        NDIS_STATUS idle = NDIS_STATUS_BUSY;
        for (int attempt = 0; attempt < 5 && idle == NDIS_STATUS_BUSY; ++attempt) {
            settle();
            idle = device.idle_notification(false);
        }
        ASSERT_EQ(idle, NDIS_STATUS_PENDING);
        ASSERT_TRUE(bus().idle_request_pending());
        ASSERT_TRUE(bus().suspend());
        EXPECT_EQ(ppavo->device_power_state, 1u);
        EXPECT_EQ(ppavo->power_transition, 1u);
        ASSERT_EQ(device.set(OID_PNP_SET_POWER, {3, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);  // at once
        EXPECT_EQ(ppavo->device_power_state, 2u);
        EXPECT_EQ(ppavo->power_transition, 2u);
        EXPECT_EQ(power->power_fsm.current_state, 0);  // the power module is not involved
    }

    host::Adapter& device;
    pavo_adapter* ppavo = nullptr;
    usbdev* pusbdev = nullptr;
    pavo_power_context* power = nullptr;
};

TEST_F(SelectiveSuspendTest, AnIdleAdapterSuspendsAndWakesTwiceOnTheSameRequest) {
    ASSERT_NE(pusbdev, nullptr);
    IRP* const irp = pusbdev->pending_ss_ioreq->irp;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        suspend();
        EXPECT_EQ(pusbdev->ss_urb_pending, 1);
        // NDIS wants the device back: the idle request is cancelled and completes once, then D0.
        device.cancel_idle_notification();
        ASSERT_TRUE(machine.run_until([&] { return pusbdev->ss_urb_pending == 0; }));
        EXPECT_EQ(pusbdev->ss_urb_pending, 0);
        ASSERT_EQ(device.set(OID_PNP_SET_POWER, {1, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(ppavo->device_power_state, 0u);
        EXPECT_EQ(ppavo->power_transition, 0u);
        EXPECT_EQ(pusbdev->pending_ss_ioreq->irp, irp);
    }
    EXPECT_EQ(device.idle_confirmations(),
              (std::vector<NDIS_DEVICE_POWER_STATE>{NdisDeviceStateD2, NdisDeviceStateD2}));
    EXPECT_EQ(bus().idle_callbacks(), 2u);
    device.halt();
    expect_no_violations();
}

// The suspended bus moves nothing: a frame the firmware has for the host waits, and nothing the driver does times
// out. Back in D0 the adapter reads with exactly one set of reads, however many times it slept.
TEST_F(SelectiveSuspendTest, TheSuspendedBusHoldsTrafficAndEachWakeRestoresOneSetOfReads) {
    constexpr UCHAR kCommandOut = 0x01;
    constexpr UCHAR kDataOut = 0x02;
    constexpr UCHAR kCommandIn = 0x81;
    constexpr UCHAR kDataIn = 0x82;
    start_tracing();
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        suspend();
        ASSERT_TRUE(bus().suspended());
        wlan_fw::RxFrame frame;
        frame.payload.assign(60, static_cast<std::uint8_t>(0x40 + round));
        device_of().firmware()->inject_rx(std::vector<wlan_fw::RxFrame>{frame});
        const std::size_t finished = bus().transfers().size();
        machine.advance(30'000 * host::kNsPerMs);  // longer than any command time-out
        EXPECT_EQ(bus().transfers().size(), finished);
        EXPECT_EQ(bus().pending_transfers(kCommandOut), 0u);  // the driver sends nothing to a sleeping device
        EXPECT_EQ(bus().pending_transfers(kDataOut), 0u);
        EXPECT_EQ(bus().queued_in(kDataIn), 1u);
        EXPECT_EQ(ppavo->power_transition, 2u);

        device.cancel_idle_notification();
        ASSERT_TRUE(machine.run_until([&] { return pusbdev->ss_urb_pending == 0; }));
        ASSERT_EQ(device.set(OID_PNP_SET_POWER, {1, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(machine.run_until([&] { return bus().queued_in(kDataIn) == 0; }));
        machine.advance(100 * host::kNsPerMs);
        EXPECT_EQ(pusbdev->rx_cmd_urb_pending, 1);
        EXPECT_EQ(pusbdev->rx_data_urb_pending, 6);
        EXPECT_EQ(bus().pending_transfers(kCommandIn), 1u);
        EXPECT_EQ(bus().pending_transfers(kDataIn), 6u);
    }
    // After the wake the command path works: an OID the firmware answers completes.
    const std::size_t commands = bus().transfers_on(kCommandOut).size();
    EXPECT_EQ(device.set(OID_PM_PARAMETERS, {0x80, 2, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).status,
              NDIS_STATUS_SUCCESS);
    EXPECT_GT(bus().transfers_on(kCommandOut).size(), commands);
    device.halt();
    EXPECT_FALSE(wireless_test::any_line_contains(wireless_test::take_trace_lines(), "PASSERT"));
    expect_no_violations();
}

// An idle request NDIS takes back before the hub suspends leaves the adapter awake: a later sleep is a real one.
TEST_F(SelectiveSuspendTest, ACancelBeforeAnySuspendLeavesTheAdapterAwake) {
    EXPECT_EQ(pavo_usb_cancel_idle_notification(ppavo), CORA_STATUS_SUCCESS);  // nothing sent: nothing to do
    EXPECT_FALSE(bus().idle_request_pending());
    settle();
    ASSERT_EQ(device.idle_notification(false), NDIS_STATUS_PENDING);
    ASSERT_TRUE(bus().suspend());
    device.cancel_idle_notification();
    ASSERT_TRUE(machine.run_until([&] { return pusbdev->ss_urb_pending == 0; }));
    EXPECT_EQ(ppavo->device_power_state, 0u);
    EXPECT_EQ(ppavo->power_transition, 0u);
    EXPECT_EQ(pavo_usb_cancel_idle_notification(ppavo), CORA_STATUS_SUCCESS);  // already completed
    device.halt();
    expect_no_violations();
}

TEST_F(SelectiveSuspendTest, ADetachedDeviceOrARefusingHubIsAnsweredBusy) {
    pusbdev->attached = 0;
    EXPECT_EQ(pavo_usb_send_idle_notification(ppavo), CORA_STATUS_AGAIN);
    pusbdev->attached = 1;
    bus().set_idle_answer(host::UsbBus::IdleAnswer::complete_at_once, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(device.idle_notification(true), NDIS_STATUS_BUSY);
    EXPECT_EQ(pusbdev->ss_urb_pending, 0);
    bus().set_idle_answer(host::UsbBus::IdleAnswer::complete_at_once, STATUS_SUCCESS);
    EXPECT_EQ(pavo_usb_send_idle_notification(ppavo), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_usb_alloc_ss_ioreq(pusbdev, nullptr, nullptr, nullptr), CORA_STATUS_INVAL);
    device.halt();
    expect_no_violations();
}

TEST_F(SelectiveSuspendTest, ARemovalWhileSuspendedEndsCleanly) {
    const std::size_t before = live_blocks();
    (void)before;
    suspend();
    device_of().remove();  // the hub fails the idle request with the device
    ASSERT_TRUE(machine.run_until([&] { return pusbdev->ss_urb_pending == 0; }));
    EXPECT_EQ(pusbdev->ss_urb_pending, 0);
    device.pnp_event(NdisDevicePnPEventSurpriseRemoved);
    device.halt();
    EXPECT_EQ(pavo_global_adapter, nullptr);
    expect_no_violations();
}

}  // namespace
