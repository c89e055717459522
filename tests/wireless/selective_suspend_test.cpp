// USB selective suspend: the idle request to the hub, D2 confirmed when the hub suspends, the set-power OIDs that
// follow without the power module, the cancel that wakes, the reused request, the suspended bus that moves nothing,
// and a removal while suspended.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "adapter_fixture.h"
#include "core/cora_internal.h"
#include "core/wlan_shared.h"
#include "devices/wlan_usb/firmware.h"
#include "frame/pavo_ndis6.h"
#include "frame/pavo_usb.h"
#include "platform/ndis_oid.h"
#include "roles/pavo_connect.h"
#include "roles/pavo_power.h"
#include "station_connect.h"

namespace selective_suspend_test {

class SelectiveSuspendTest : public adapter_test::AdapterTest {
protected:
    // The open access point of the air peer is in reach, for the tests that connect.
    SelectiveSuspendTest() : device(add_device_near_peer()) {
        EXPECT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
        ppavo = pavo_global_adapter;
        pusbdev = pavo_usb_get_dev(ppavo, "test");
        PVOID handle = nullptr;
        EXPECT_EQ(pavo_get_module_handle(ppavo, 9, &handle), CORA_STATUS_SUCCESS);
        power = static_cast<pavo_power_context*>(handle);
    }

    host::Adapter& add_device_near_peer() {
        firmware_config.neighbourhood = station_connect::peer_neighbourhood();
        return add_device();
    }

    host::UsbBus& bus() { return *buses.back(); }

    // Until the core has no command in flight or queued: only an idle adapter may suspend.
    void settle() {
        ASSERT_TRUE(machine.run_until([&] {
            UCHAR busy = 1;
            return pavo_usb_is_adapter_busy(ppavo, &busy) == CORA_STATUS_SUCCESS && busy == 0;
        }));
    }

    // A vetoed idle is asked again later, as NDIS does: with processors interleaved, a pass that queues a command
    // may still be finishing when the core first reads idle.
    NDIS_STATUS request_idle(bool force = false) {
        NDIS_STATUS idle = NDIS_STATUS_BUSY;
        for (int attempt = 0; attempt < 5 && idle == NDIS_STATUS_BUSY; ++attempt) {
            settle();
            idle = device.idle_notification(force);
        }
        return idle;
    }

    // Idle request, hub suspend, D2 through the OID: the adapter is suspended.
    void suspend(bool force = false) {
        ASSERT_EQ(request_idle(force), NDIS_STATUS_PENDING);
        ASSERT_TRUE(bus().idle_request_pending());
        ASSERT_TRUE(bus().suspend());
        EXPECT_EQ(ppavo->device_power_state, 1u);
        EXPECT_EQ(ppavo->power_transition, 1u);
        ASSERT_EQ(device.set(OID_PNP_SET_POWER, {3, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);  // at once
        EXPECT_EQ(ppavo->device_power_state, 2u);
        EXPECT_EQ(ppavo->power_transition, 2u);
        EXPECT_EQ(power->power_fsm.current_state, 0);  // the power module is not involved
    }

    // Transfers other than the idle request itself that the bus finished.
    std::size_t device_transfers() {
        std::size_t n = 0;
        for (const auto& t : bus().transfers()) n += t.function != 0xFFFF;
        return n;
    }

    // The latest set-power OID: its state and result.
    std::pair<UCHAR, NDIS_STATUS> last_set_power() const {
        for (auto it = device.oid_results().rbegin(); it != device.oid_results().rend(); ++it)
            if (it->args.oid == OID_PNP_SET_POWER) return {it->args.input.at(0), it->status};
        return {0, NDIS_STATUS_FAILURE};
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
        // No command is left on the sleeping bus, in every interleaving: with seed 34 the rate timer's request went
        // out between the idle check and the hub's suspend and timed out there with its answer lost.
        EXPECT_EQ(bus().pending_transfers(kCommandOut), 0u);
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

        // Any OID wakes it: NDIS cancels the idle notification and sets D0 first.
        ASSERT_EQ(device.query(OID_802_3_CURRENT_ADDRESS, 6).status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(pusbdev->ss_urb_pending, 0);
        EXPECT_EQ(ppavo->power_transition, 0u);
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
    ASSERT_EQ(request_idle(), NDIS_STATUS_PENDING);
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

// NDIS itself brings an idle adapter back for a send: the idle notification is cancelled and completed once, D0
// is set, and only then does the frame reach the device, once, and its list complete once.
TEST_F(SelectiveSuspendTest, ASendToASuspendedAdapterWakesItThenReachesTheDeviceOnce) {
    constexpr UCHAR kDataOut = 0x02;
    constexpr UCHAR kPeer[6] = {0x02, 0x50, 0x45, 0x45, 0x52, 0x01};
    ASSERT_TRUE(station_connect::connect(device));
    suspend(true);  // a connected adapter only idles when forced
    const std::size_t moved = device_transfers();
    const std::size_t data_out = bus().transfers_on(kDataOut).size();
    machine.advance(1000 * host::kNsPerMs);
    EXPECT_EQ(device_transfers(), moved);  // nothing reaches a suspended device

    host::Frame frame(24, 0);
    frame[0] = 0x08;
    frame[1] = 0x01;
    std::copy(kPeer, kPeer + 6, frame.begin() + 4);
    std::copy(kPeer, kPeer + 6, frame.begin() + 16);
    for (UCHAR b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00}) frame.push_back(b);
    for (UCHAR i = 0; frame.size() < 100; ++i) frame.push_back(static_cast<UCHAR>(0xC0 ^ i));
    const auto ids = device.send({frame});
    EXPECT_EQ(device.idle_wakes(), 1);
    EXPECT_FALSE(bus().idle_request_pending());
    EXPECT_FALSE(bus().suspended());
    EXPECT_EQ(pusbdev->ss_urb_pending, 0);
    EXPECT_EQ(last_set_power(), std::make_pair(UCHAR{1}, NDIS_STATUS_SUCCESS));  // D0, set by the stand-in
    EXPECT_EQ(ppavo->device_power_state, 0u);
    EXPECT_EQ(ppavo->power_transition, 0u);

    ASSERT_EQ(ids.size(), 1u);
    ASSERT_TRUE(machine.run_until([&] { return bus().transfers_on(kDataOut).size() > data_out; }));
    machine.advance(500 * host::kNsPerMs);
    const auto sent = bus().transfers_on(kDataOut);
    ASSERT_EQ(sent.size(), data_out + 1);
    const auto& bytes = sent.back().data;
    const std::vector<UCHAR> tail(frame.end() - 40, frame.end());
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), tail.begin(), tail.end()), bytes.end());
    const host::SendRecord* record = device.send_record(ids[0]);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->completed);
    EXPECT_EQ(record->status, NDIS_STATUS_SUCCESS);
    // A second send finds the adapter awake: no second wake.
    device.send({frame});
    EXPECT_EQ(device.idle_wakes(), 1);
    device.halt();
    expect_no_violations();  // a second idle completion or list completion would be one
}

// An OID for a suspended adapter likewise waits for the wake; NDIS's own set-power requests do not wake it.
TEST_F(SelectiveSuspendTest, AnOidToASuspendedAdapterWakesItFirstButSetPowerDoesNot) {
    constexpr UCHAR kCommandOut = 0x01;
    suspend();
    EXPECT_EQ(device.idle_wakes(), 0);  // the D2 set-power inside suspend() left it idle
    EXPECT_TRUE(bus().suspended());
    const std::size_t commands = bus().transfers_on(kCommandOut).size();
    const std::size_t oids = device.oid_results().size();
    const host::OidResult result =
        device.set(OID_PM_PARAMETERS, {0x80, 2, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(result.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(device.idle_wakes(), 1);
    EXPECT_GT(bus().transfers_on(kCommandOut).size(), commands);
    // The request, then NDIS's D0, which completed before the request was handed down.
    ASSERT_EQ(device.oid_results().size(), oids + 2);
    const host::OidResult& d0 = device.oid_results()[oids + 1];
    EXPECT_EQ(d0.args.oid, OID_PNP_SET_POWER);
    EXPECT_EQ(d0.args.input, (std::vector<UCHAR>{1, 0, 0, 0}));
    EXPECT_EQ(d0.status, NDIS_STATUS_SUCCESS);
    EXPECT_LE(d0.completed_at_ns, result.completed_at_ns);
    EXPECT_EQ(pusbdev->ss_urb_pending, 0);
    EXPECT_EQ(ppavo->power_transition, 0u);
    EXPECT_EQ(device.idle_confirmations(), (std::vector<NDIS_DEVICE_POWER_STATE>{NdisDeviceStateD2}));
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

}  // namespace selective_suspend_test
