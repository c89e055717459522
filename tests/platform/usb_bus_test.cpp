// The USB stack: configuration helpers on good and malformed descriptors, bulk transfers and their completions,
// cancel, abort, stalls, faults, removal and re-arrival, buffer checks and the idle notification.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>

#include "fixtures.h"
#include "host/usb_bus.h"
#include "usb_test_client.h"

namespace usb_bus_test {

using platform_test::MachineTest;
using usb_test::PoolBuffer;
using usb_test::Transfer;

// Returned as the NTSTATUS of the fail fault below.
constexpr NTSTATUS kStatusIoTimeout = static_cast<NTSTATUS>(0xC00000B5);

// The standard 9-byte interface layout: length, type, number, alternate setting 0, endpoint count,
// class, subclass and protocol 0xFF, and string index 0.
std::vector<std::uint8_t> interface_descriptor(UCHAR number, UCHAR endpoints, UCHAR interface_class = 0xFF) {
    return {9, USB_INTERFACE_DESCRIPTOR_TYPE, number, 0, endpoints, interface_class, 0xFF, 0xFF, 0};
}

// The 7-byte endpoint layout. The packet size is split low byte first, so 512 becomes 0x00, 0x02,
// and the interval is 0.
std::vector<std::uint8_t> endpoint_descriptor(UCHAR address, UCHAR attributes, USHORT max_packet) {
    return {7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, attributes, static_cast<UCHAR>(max_packet),
            static_cast<UCHAR>(max_packet >> 8), 0};
}

// A configuration descriptor around the given descriptors; wTotalLength is the true length unless stated.
std::vector<std::uint8_t> configuration(const std::vector<std::vector<std::uint8_t>>& parts, UCHAR interfaces = 1,
                                        int stated_total = -1) {
    // Bytes 2 and 3 hold wTotalLength and are filled in below. Byte 5 is the configuration value
    // 1, which the device is expected to receive when selected.
    std::vector<std::uint8_t> out = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, interfaces, 1, 0, 0x80, 50};
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    // A stated total lets a test lie about the length. For example, header 9 plus interface 9 is
    // 18 true bytes, and stating 14 cuts the interface short.
    const std::size_t total = stated_total >= 0 ? static_cast<std::size_t>(stated_total) : out.size();
    out[2] = static_cast<std::uint8_t>(total);
    out[3] = static_cast<std::uint8_t>(total >> 8);
    return out;
}

// One interface with bulk IN 0x81, bulk OUT 0x01 and interrupt IN 0x83: 9 + 9 + 3 × 7 = 39 bytes.
std::vector<std::uint8_t> standard_configuration() {
    return configuration({interface_descriptor(0, 3), endpoint_descriptor(0x81, USB_ENDPOINT_TYPE_BULK, 512),
                          endpoint_descriptor(0x01, USB_ENDPOINT_TYPE_BULK, 512),
                          endpoint_descriptor(0x83, USB_ENDPOINT_TYPE_INTERRUPT, 64)});
}

// A device model whose configuration, OUT status and OUT side effect each test can change before
// plugging or during transfers.
class ScriptedDevice : public host::UsbDeviceModel {
public:
    std::vector<std::uint8_t> device_descriptor() const override {
        return {18, USB_DEVICE_DESCRIPTOR_TYPE, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1};
    }
    std::vector<std::uint8_t> configuration_descriptor() const override { return config; }
    // The data is recorded before on_out runs, so a hook that unplugs the device still leaves the
    // bytes in received.
    USBD_STATUS bulk_out(UCHAR endpoint_address, std::span<const std::uint8_t> data) override {
        received.push_back({endpoint_address, std::vector<std::uint8_t>(data.begin(), data.end())});
        if (on_out) on_out();
        return out_status;
    }
    // Stays -1 until a select reaches the device, so a test can tell that no configuration
    // happened.
    void configured(UCHAR value) override { configured_value = value; }

    std::vector<std::uint8_t> config = standard_configuration();
    USBD_STATUS out_status = USBD_STATUS_SUCCESS;
    std::function<void()> on_out;
    std::vector<std::pair<UCHAR, std::vector<std::uint8_t>>> received;
    int configured_value = -1;
};

class Listener : public host::UsbBusListener {
public:
    // Arrivals are recorded as true and removals as false, in order, with the device object each
    // one concerned.
    void device_arrived(host::UsbBus&, DEVICE_OBJECT* pdo) override { events.push_back({true, pdo}); }
    void device_removed(host::UsbBus&, DEVICE_OBJECT* pdo) override { events.push_back({false, pdo}); }
    std::vector<std::pair<bool, DEVICE_OBJECT*>> events;
};

class UsbBusTest : public MachineTest {
protected:
    // The listener is added before plug, so the arrival becomes events[0]. A failed configure ends
    // the test here.
    void SetUp() override {
        bus.add_listener(&listener);
        bus.plug(device);
        ASSERT_TRUE(usb_test::configure(pdo(), &pipes));
    }
    // This becomes nullptr once the device is unplugged.
    DEVICE_OBJECT* pdo() { return bus.physical_device_object(); }
    USBD_PIPE_HANDLE pipe(UCHAR address) { return pipes.pipe(address); }
    // Builds a pipe URB (abort, reset and so on) and sends it synchronously. The result collapses
    // to STATUS_SUCCESS when both the call and the URB status report success; otherwise the call's
    // own NTSTATUS is handed back.
    NTSTATUS pipe_request(USHORT function, UCHAR address) {
        URB urb{};
        UsbBuildPipeRequest(&urb, function, pipe(address));
        const NTSTATUS status = usb_test::call_usbd(pdo(), &urb);
        return NT_SUCCESS(status) && USBD_SUCCESS(urb.UrbHeader.Status) ? STATUS_SUCCESS : status;
    }

    // Members are destroyed in reverse order, so the bus goes before the listener and device it
    // refers to.
    ScriptedDevice device;
    Listener listener;
    host::UsbBus bus;
    usb_test::Configuration pipes;
};

TEST_F(UsbBusTest, SelectingTheConfigurationGivesOnePipePerEndpointWithTheDevicesSettings) {
    ASSERT_EQ(pipes.pipes.size(), 3u);
    const USBD_PIPE_INFORMATION& in = pipes.pipes.at(0x81);
    EXPECT_EQ(in.PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(in.MaximumPacketSize, 512);
    // The pipe gets the default maximum transfer size, not a value from the descriptor.
    EXPECT_EQ(in.MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
    EXPECT_EQ(pipes.pipes.at(0x83).PipeType, UsbdPipeTypeInterrupt);
    EXPECT_EQ(pipes.pipes.at(0x83).MaximumPacketSize, 64);
    EXPECT_NE(pipe(0x01), pipe(0x81));
    // The value 1 comes from byte 5 of the configuration header.
    EXPECT_EQ(device.configured_value, 1);
    EXPECT_TRUE(bus.configured());
    ASSERT_EQ(listener.events.size(), 1u);
    EXPECT_TRUE(listener.events[0].first);

    // Two descriptor reads (the header, then wTotalLength bytes) and the select, all on the control pipe.
    const auto control = bus.transfers_on(0x00);
    ASSERT_EQ(control.size(), 3u);
    // First the 9-byte header, whose wTotalLength (39) sizes the second read.
    EXPECT_EQ(control[0].moved, 9u);
    EXPECT_EQ(control[1].moved, device.config.size());
    EXPECT_EQ(control[2].function, URB_FUNCTION_SELECT_CONFIGURATION);
}

TEST_F(UsbBusTest, BulkWritePendsAndCompletesFromTheSchedulerAtDispatchLevel) {
    PoolBuffer data(100);
    std::memset(data.data(), 0x5A, 100);
    Transfer write(pdo());
    // Submission only queues the write: the device has seen nothing until the scheduler runs.
    ASSERT_EQ(write.submit(pipe(0x01), false, data.data(), 100), STATUS_PENDING);
    EXPECT_EQ(write.completions, 0);
    EXPECT_TRUE(device.received.empty());
    machine.run_until_idle();
    EXPECT_EQ(write.completions, 1);
    EXPECT_EQ(write.status, STATUS_SUCCESS);
    EXPECT_EQ(write.usbd, USBD_STATUS_SUCCESS);
    EXPECT_EQ(write.moved, 100u);
    // The completion routine runs from the scheduler at DISPATCH_LEVEL, not inside the submit
    // call.
    EXPECT_EQ(write.irql, DISPATCH_LEVEL);
    EXPECT_TRUE(write.pending_returned);
    ASSERT_EQ(device.received.size(), 1u);
    EXPECT_EQ(device.received[0].first, 0x01);
    EXPECT_EQ(device.received[0].second, std::vector<std::uint8_t>(100, 0x5A));
}

TEST_F(UsbBusTest, ImmediateCompletionRunsTheRoutineInsideTheCall) {
    // The third field picks which transfer on endpoint 0x01 the fault hits, here the first, which
    // then completes inside IofCallDriver.
    bus.add_fault({0x01, host::UsbFaultAction::immediate, 1, 1});
    PoolBuffer data(4);
    Transfer write(pdo());
    EXPECT_EQ(write.submit(pipe(0x01), false, data.data(), 4), STATUS_SUCCESS);
    EXPECT_EQ(write.completions, 1);
    EXPECT_FALSE(write.pending_returned);
    EXPECT_TRUE(bus.transfers().back().completed_inline);
    // Only the nth transfer: the next one pends again.
    EXPECT_EQ(write.submit(pipe(0x01), false, data.data(), 4), STATUS_PENDING);
    // Drains the pending write so nothing is left outstanding when the bus is torn down.
    machine.run_until_idle();
}

TEST_F(UsbBusTest, ReadWaitsForDeviceDataAndTakesOneQueuedTransferPerRead) {
    PoolBuffer buffer(2048);
    Transfer read(pdo());
    ASSERT_EQ(read.submit(pipe(0x81), true, buffer.data(), 2048), STATUS_PENDING);
    machine.run_until_idle();
    // With no data queued, the read stays pending however long the scheduler runs.
    EXPECT_EQ(read.completions, 0);  // nothing to read yet

    bool delivered = false;
    // Each entry carries its data, its status and an optional hook run when it is delivered. One
    // read takes one entry, so {4, 5} stays queued.
    bus.queue_in(0x81, {{1, 2, 3}, USBD_STATUS_SUCCESS, [&] { delivered = true; }});
    bus.queue_in(0x81, {{4, 5}, USBD_STATUS_SUCCESS, nullptr});
    machine.run_until_idle();
    EXPECT_EQ(read.completions, 1);
    EXPECT_EQ(read.moved, 3u);
    EXPECT_EQ(buffer.bytes(3), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_TRUE(delivered);
    EXPECT_EQ(bus.queued_in(0x81), 1u);
}

TEST_F(UsbBusTest, DataLongerThanTheReadSplitsOnAPacketBoundaryAndBabblesOtherwise) {
    PoolBuffer buffer(1024);
    Transfer read(pdo());
    bus.queue_in(0x81, {std::vector<std::uint8_t>(1500, 0x11), USBD_STATUS_SUCCESS, nullptr});
    // 1024 is exactly two 512-byte packets, so the 1500 bytes split there. The next read gets 1500
    // − 1024 = 476.
    read.submit(pipe(0x81), true, buffer.data(), 1024);  // two whole 512-byte packets
    machine.run_until_idle();
    EXPECT_EQ(read.moved, 1024u);
    read.submit(pipe(0x81), true, buffer.data(), 1024);
    machine.run_until_idle();
    EXPECT_EQ(read.moved, 476u);

    bus.queue_in(0x81, {std::vector<std::uint8_t>(600, 0x22), USBD_STATUS_SUCCESS, nullptr});
    // 600 bytes do not fit in 100, and 100 is not a whole packet, so the transfer babbles. The
    // entry is consumed rather than kept for a later read.
    read.submit(pipe(0x81), true, buffer.data(), 100);
    machine.run_until_idle();
    EXPECT_EQ(read.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(read.usbd, USBD_STATUS_BABBLE_DETECTED);
    EXPECT_EQ(bus.queued_in(0x81), 0u);
}

TEST_F(UsbBusTest, CancelledReadCompletesCancelledAfterTheCancelReturns) {
    PoolBuffer buffer(64);
    Transfer read(pdo());
    ASSERT_EQ(read.submit(pipe(0x81), true, buffer.data(), 64), STATUS_PENDING);
    // The cancel is accepted at once, but the completion runs only later from the scheduler.
    EXPECT_TRUE(IoCancelIrp(read.irp()));
    EXPECT_EQ(read.completions, 0);
    machine.run_until_idle();
    EXPECT_EQ(read.completions, 1);
    EXPECT_EQ(read.status, STATUS_CANCELLED);
    EXPECT_EQ(read.usbd, USBD_STATUS_CANCELED);
    EXPECT_EQ(bus.pending_transfers(0x81), 0u);

    // Data the device sends later goes to the next read, not to the cancelled one.
    bus.queue_in(0x81, {{9}, USBD_STATUS_SUCCESS, nullptr});
    // moved 1 shows that the queued byte went to this new read, not to the cancelled one.
    read.submit(pipe(0x81), true, buffer.data(), 64);
    machine.run_until_idle();
    EXPECT_EQ(read.moved, 1u);
    EXPECT_EQ(read.completions, 1);
}

TEST_F(UsbBusTest, AbortPipeCompletesEveryTransferOnThePipeBeforeItself) {
    PoolBuffer first_buffer(64), second_buffer(64);
    Transfer first(pdo()), second(pdo());
    first.submit(pipe(0x81), true, first_buffer.data(), 64);
    second.submit(pipe(0x81), true, second_buffer.data(), 64);
    // A synchronous abort while two reads are pending on the same pipe.
    EXPECT_EQ(pipe_request(URB_FUNCTION_ABORT_PIPE, 0x81), STATUS_SUCCESS);
    // The synchronous abort returned: both reads have already been completed.
    EXPECT_EQ(first.completions, 1);
    EXPECT_EQ(second.completions, 1);
    EXPECT_EQ(first.status, STATUS_CANCELLED);
    EXPECT_EQ(second.usbd, USBD_STATUS_CANCELED);
    const auto log = bus.transfers();
    ASSERT_GE(log.size(), 3u);
    // The abort's own record comes last in the log, after the records of the two reads it
    // cancelled.
    EXPECT_EQ(log[log.size() - 1].function, URB_FUNCTION_ABORT_PIPE);
    EXPECT_EQ(bus.outstanding_requests(), 0u);
}

TEST_F(UsbBusTest, StalledEndpointFailsUntilThePipeIsReset) {
    // Only the first write stalls, but the halt persists past it.
    bus.add_fault({0x01, host::UsbFaultAction::stall, 1, 1});
    PoolBuffer data(8);
    const auto write = [&] {
        // Waits at most 100 ms of virtual time and returns the status, USBD status, byte count and
        // whether it finished in time.
        return usb_test::transfer_sync(pdo(), pipe(0x01), false, data.data(), 8, 100);
    };
    EXPECT_EQ(write().usbd, USBD_STATUS_STALL_PID);
    EXPECT_TRUE(bus.halted(0x01));
    // The halted endpoint fails the next write without passing it to the device.
    EXPECT_EQ(write().usbd, USBD_STATUS_ENDPOINT_HALTED);
    EXPECT_TRUE(device.received.empty());
    // Resetting the pipe clears the halt, so the following write reaches the device.
    EXPECT_EQ(pipe_request(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, 0x01), STATUS_SUCCESS);
    const auto after = write();
    EXPECT_EQ(after.status, STATUS_SUCCESS);
    EXPECT_EQ(device.received.size(), 1u);
}

TEST_F(UsbBusTest, FailFaultHitsOnlyTheNthTransferWithItsStatuses) {
    // The second write fails with this USBD status and NTSTATUS, and moves no bytes.
    bus.add_fault({0x01, host::UsbFaultAction::fail, 2, 1, USBD_STATUS_XACT_ERROR, kStatusIoTimeout});
    PoolBuffer data(8);
    const auto write = [&] { return usb_test::transfer_sync(pdo(), pipe(0x01), false, data.data(), 8, 100); };
    EXPECT_EQ(write().status, STATUS_SUCCESS);
    const auto failed = write();
    EXPECT_EQ(failed.status, kStatusIoTimeout);
    EXPECT_EQ(failed.usbd, USBD_STATUS_XACT_ERROR);
    EXPECT_EQ(failed.moved, 0u);
    EXPECT_EQ(write().status, STATUS_SUCCESS);
    EXPECT_EQ(device.received.size(), 2u);  // the failed one never reached the device
}

// A refused submission ends inside the call: its status comes back at once, the routine has run with it, nothing
// reached the device or stays with the bus, and the transfers before and after it go through.
TEST_F(UsbBusTest, RefuseFaultFailsTheNthSubmissionInsideTheCall) {
    struct Case {
        const char* name;
        NTSTATUS status;
        USBD_STATUS usbd;
    };
    // The raw NTSTATUS values are paired with the USBD statuses named in each case.
    const Case cases[] = {
        {"invalid parameter", static_cast<NTSTATUS>(0xC000000D), USBD_STATUS_INVALID_PARAMETER},
        {"device not connected", static_cast<NTSTATUS>(0xC000009D), USBD_STATUS_DEVICE_GONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the device log and the faults keeps each case from seeing the previous one's
        // counts or rule.
        device.received.clear();
        bus.clear_faults();
        // add_fault returns the rule's index, which fault_hits reads back below.
        const std::size_t rule = bus.add_fault({0x01, host::UsbFaultAction::refuse, 2, 1, c.usbd, c.status});
        PoolBuffer data(8);
        Transfer first(pdo()), refused(pdo()), third(pdo());
        EXPECT_EQ(first.submit(pipe(0x01), false, data.data(), 8), STATUS_PENDING);
        // The refusal's status is returned from the submit call itself, and the completion routine
        // has already run with it.
        EXPECT_EQ(refused.submit(pipe(0x01), false, data.data(), 8), c.status);
        EXPECT_EQ(refused.completions, 1);
        EXPECT_EQ(refused.status, c.status);
        EXPECT_EQ(refused.usbd, c.usbd);
        EXPECT_EQ(refused.moved, 0u);
        EXPECT_FALSE(refused.pending_returned);
        EXPECT_TRUE(bus.transfers().back().completed_inline);
        EXPECT_EQ(bus.fault_hits(rule), 1u);
        EXPECT_EQ(third.submit(pipe(0x01), false, data.data(), 8), STATUS_PENDING);
        machine.run_until_idle();
        EXPECT_EQ(first.status, STATUS_SUCCESS);
        EXPECT_EQ(third.status, STATUS_SUCCESS);
        EXPECT_EQ(refused.completions, 1);
        // Only the first and third writes reached the device.
        EXPECT_EQ(device.received.size(), 2u);
        EXPECT_EQ(bus.outstanding_requests(), 0u);
    }
}

TEST_F(UsbBusTest, HeldTransferWaitsUntilItsSynchronousCallerTimesOutAndCancels) {
    // The held transfer never completes by itself; only the caller's cancel after the timeout ends
    // it.
    bus.add_fault({0x01, host::UsbFaultAction::hold, 1, 1});
    PoolBuffer data(8);
    const auto result = usb_test::transfer_sync(pdo(), pipe(0x01), false, data.data(), 8, 100);
    EXPECT_FALSE(result.completed_in_time);
    EXPECT_EQ(result.status, STATUS_CANCELLED);
    // The timeout is measured on the virtual clock, which advanced at least 100 ms.
    EXPECT_GE(machine.now_ns(), 100 * host::kNsPerMs);
    EXPECT_EQ(device.received.size(), 0u);
}

TEST_F(UsbBusTest, CancellingAHeldTransferLetsTheOnesQueuedBehindItThrough) {
    bus.add_fault({0x01, host::UsbFaultAction::hold, 1, 1});
    PoolBuffer data(8);
    Transfer held(pdo()), behind(pdo());
    held.submit(pipe(0x01), false, data.data(), 8);
    behind.submit(pipe(0x01), false, data.data(), 8);
    machine.run_until_idle();
    // The held write blocks the pipe, so the write behind it cannot finish before it.
    EXPECT_EQ(behind.completions, 0);  // a pipe keeps its order
    IoCancelIrp(held.irp());
    machine.run_until_idle();
    EXPECT_EQ(held.status, STATUS_CANCELLED);
    EXPECT_EQ(behind.status, STATUS_SUCCESS);
    // Only the write queued behind reached the device; the held one was cancelled before sending.
    EXPECT_EQ(device.received.size(), 1u);
}

TEST_F(UsbBusTest, RemovalFailsOutstandingAndLaterRequestsAndANewArrivalHasANewDeviceObject) {
    PoolBuffer buffer(64);
    Transfer read(pdo());
    read.submit(pipe(0x81), true, buffer.data(), 64);
    DEVICE_OBJECT* old_pdo = pdo();
    // Listeners hear of the removal inside unplug, but the pending read fails only later, when the
    // scheduler runs.
    bus.unplug();
    ASSERT_EQ(listener.events.size(), 2u);
    EXPECT_FALSE(listener.events[1].first);
    EXPECT_EQ(listener.events[1].second, old_pdo);
    EXPECT_EQ(pdo(), nullptr);
    machine.run_until_idle();
    EXPECT_EQ(read.status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(read.usbd, USBD_STATUS_DEVICE_GONE);

    // A new request on the old device object fails at once, after its completion routine has run.
    Transfer late(old_pdo);
    // A late request on the old device object fails with a different status from an outstanding
    // one: STATUS_NO_SUCH_DEVICE rather than STATUS_DEVICE_NOT_CONNECTED.
    EXPECT_EQ(late.submit(pipe(0x81), true, buffer.data(), 64), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(late.completions, 1);
    EXPECT_EQ(late.usbd, USBD_STATUS_DEVICE_GONE);

    bus.plug(device);
    ASSERT_EQ(listener.events.size(), 3u);
    EXPECT_TRUE(listener.events[2].first);
    EXPECT_NE(pdo(), old_pdo);
    // Each plug counts as an enumeration, and the new device starts unconfigured until a select
    // runs again.
    EXPECT_EQ(bus.enumerations(), 2u);
    EXPECT_FALSE(bus.configured());
}

TEST_F(UsbBusTest, RemovalFromInsideATransferReachesTheListenersOnlyAfterTheTransferCompleted) {
    PoolBuffer data(8);
    Transfer write(pdo());
    std::size_t events_during_transfer = 0;
    // The device unplugs itself from inside its own bulk OUT handler.
    device.on_out = [&] {
        bus.unplug();
        events_during_transfer = listener.events.size();
    };
    // Processors that interleave may tell the listeners on another processor while the completion still runs.
    bus.set_transfer_observer([&](const host::UsbTransferRecord&) {
        if (!machine.interleaving()) {
            EXPECT_EQ(listener.events.size(), 1u);
        }
    });
    write.submit(pipe(0x01), false, data.data(), 8);
    machine.run_until_idle();
    if (!machine.interleaving()) {  // only the arrival
        EXPECT_EQ(events_during_transfer, 1u);
    }
    // bulk_out returned success before the unplug took effect, so the write succeeds.
    EXPECT_EQ(write.status, STATUS_SUCCESS);  // the device had the data before it left
    ASSERT_EQ(listener.events.size(), 2u);
    EXPECT_FALSE(listener.events[1].first);
}

TEST_F(UsbBusTest, TransferRunningPastItsBufferIsReportedAndTheDeviceNeverSeesForeignBytes) {
    PoolBuffer data(16);
    std::memset(data.data(), 0x77, 16);
    Transfer write(pdo());
    // The stated length of 32 runs 16 bytes past the 16-byte buffer.
    write.submit(pipe(0x01), false, data.data(), 32);
    expect_violation("IofCallDriver", "runs 16 bytes past the end of its buffer");
    machine.run_until_idle();
    ASSERT_EQ(device.received.size(), 1u);
    EXPECT_EQ(device.received[0].second.size(), 32u);
    EXPECT_EQ(device.received[0].second[15], 0x77);
    // Byte 16 holds the bus's 0xCC fill, not whatever memory follows the buffer.
    EXPECT_EQ(device.received[0].second[16], 0xCC);
}

TEST_F(UsbBusTest, BufferFreedWhileItsReadIsInFlightIsReported) {
    auto buffer = std::make_unique<PoolBuffer>(64);
    Transfer read(pdo());
    read.submit(pipe(0x81), true, buffer->data(), 64);
    // The buffer is freed while the read is still pending. The data queued next makes the bus try
    // to write into it.
    buffer.reset();
    bus.queue_in(0x81, {{1, 2, 3}, USBD_STATUS_SUCCESS, nullptr});
    machine.run_until_idle();
    expect_violation("UsbBus", "freed while the request was in flight");
    EXPECT_EQ(read.status, STATUS_UNSUCCESSFUL);
}

// Builds its own machine and bus so the bus can be destroyed while a read is still outstanding.
TEST(UsbBusTeardownTest, RequestStillOutstandingWhenTheBusGoesIsReported) {
    host::Machine machine;
    ScriptedDevice device;
    auto bus = std::make_unique<host::UsbBus>();
    bus->plug(device);
    usb_test::Configuration pipes;
    ASSERT_TRUE(usb_test::configure(bus->physical_device_object(), &pipes));
    PoolBuffer buffer(64);
    Transfer read(bus->physical_device_object());
    read.submit(pipes.pipe(0x81), true, buffer.data(), 64);
    bus.reset();
    platform_test::expect_one_violation(machine, "UsbBus", "still outstanding at teardown");
    // The bus is gone; finish the request by hand so that the IRP can be freed.
    read.irp()->IoStatus.Status = STATUS_CANCELLED;
    IofCompleteRequest(read.irp(), IO_NO_INCREMENT);
}

// ---- Idle notification ----

struct IdleRequest {
    // The IRP gets one stack location more than the device object needs, because submit fills the
    // next location. It is allocated once and reused.
    explicit IdleRequest(DEVICE_OBJECT* pdo) : pdo(pdo), irp(IoAllocateIrp(static_cast<CHAR>(pdo->StackSize + 1), FALSE)) {
        info.IdleCallback = &IdleRequest::callback;
        info.IdleContext = this;
    }
    ~IdleRequest() { IoFreeIrp(irp); }
    NTSTATUS submit() {
        // Resets the IRP so the same IRP can be sent again after a completion.
        IoReuseIrp(irp, STATUS_SUCCESS);
        IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
        // The bus reads the callback info through this pointer, so the IdleRequest must outlive
        // the pending request.
        next->Parameters.DeviceIoControl.Type3InputBuffer = &info;
        next->Parameters.DeviceIoControl.InputBufferLength = sizeof info;
        // The three TRUEs make the routine run on success, on error and on cancel.
        IoSetCompletionRoutine(irp, &IdleRequest::completed, this, TRUE, TRUE, TRUE);
        return IofCallDriver(pdo, irp);
    }
    // Called by the bus when it suspends. It only counts the call and notes the IRQL, leaving the
    // IRP pending.
    static void callback(PVOID context) {
        auto* self = static_cast<IdleRequest*>(context);
        ++self->callbacks;
        self->callback_irql = KeGetCurrentIrql();
    }
    static NTSTATUS completed(DEVICE_OBJECT*, IRP* irp, PVOID context) {
        auto* self = static_cast<IdleRequest*>(context);
        ++self->completions;
        self->status = irp->IoStatus.Status;
        // Stops completion processing, so the IRP stays with this object for reuse and IoFreeIrp.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    DEVICE_OBJECT* pdo;
    IRP* irp;
    USB_IDLE_CALLBACK_INFO info{};
    int callbacks = 0;
    // HIGH_LEVEL is a starting value the callback must overwrite, so the check against
    // PASSIVE_LEVEL proves the callback ran.
    KIRQL callback_irql = HIGH_LEVEL;
    int completions = 0;
    NTSTATUS status = STATUS_PENDING;
};

TEST_F(UsbBusTest, IdleNotificationPendsCallsBackWhenTheHubSuspendsAndEndsOnCancel) {
    IdleRequest idle(pdo());
    // With no idle request pending, the bus refuses to suspend.
    EXPECT_FALSE(bus.suspend());
    ASSERT_EQ(idle.submit(), STATUS_PENDING);
    EXPECT_TRUE(bus.idle_request_pending());

    IdleRequest second(pdo());
    // A second request while one is pending is completed at once with this status.
    EXPECT_EQ(second.submit(), static_cast<NTSTATUS>(0x80000011));  // one at a time
    EXPECT_EQ(second.completions, 1);

    // Suspend is called at DISPATCH_LEVEL, yet the callback is seen at PASSIVE_LEVEL. The idle IRP
    // stays pending afterwards.
    machine.run_on(0, DISPATCH_LEVEL, [&] { EXPECT_TRUE(bus.suspend()); });
    EXPECT_EQ(idle.callbacks, 1);
    EXPECT_EQ(idle.callback_irql, PASSIVE_LEVEL);
    EXPECT_EQ(idle.completions, 0);

    // Twice in a row on the same IRP.
    for (int cycle = 1; cycle <= 2; ++cycle) {
        // Only a cancel ends the idle IRP. The loop resubmits the same IRP once and cancels it
        // again.
        EXPECT_TRUE(IoCancelIrp(idle.irp));
        machine.run_until_idle();
        EXPECT_EQ(idle.completions, cycle);
        EXPECT_EQ(idle.status, STATUS_CANCELLED);
        EXPECT_FALSE(bus.idle_request_pending());
        if (cycle == 1) {
            ASSERT_EQ(idle.submit(), STATUS_PENDING);
        }
    }
}

TEST_F(UsbBusTest, IdleNotificationCanBeAnsweredAtOnce) {
    // The bus completes the next idle request inside the call with this status, so the callback
    // never runs.
    bus.set_idle_answer(host::UsbBus::IdleAnswer::complete_at_once, STATUS_NOT_SUPPORTED);
    IdleRequest idle(pdo());
    EXPECT_EQ(idle.submit(), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(idle.completions, 1);
    EXPECT_EQ(idle.callbacks, 0);
}

// A suspended port moves nothing: a posted read with data waiting, a write and a descriptor read all stay
// pending until the idle notification ends; a cancel still ends a held transfer, and a removal ends the rest.
TEST_F(UsbBusTest, ASuspendedDeviceHoldsEveryTransferUntilTheIdleNotificationEnds) {
    PoolBuffer in_buffer(64);
    PoolBuffer out_buffer(32);
    Transfer read(pdo());
    // The read is posted before the suspend, with no data yet.
    ASSERT_EQ(read.submit(pipe(0x81), true, in_buffer.data(), 64), STATUS_PENDING);
    IdleRequest idle(pdo());
    ASSERT_EQ(idle.submit(), STATUS_PENDING);
    EXPECT_FALSE(bus.suspended());
    ASSERT_TRUE(bus.suspend());
    EXPECT_TRUE(bus.suspended());

    bus.queue_in(0x81, {{7, 8, 9}, USBD_STATUS_SUCCESS, nullptr});
    Transfer write(pdo());
    // Without a count, this fault would complete writes inline, but the suspended port pends this
    // one anyway.
    bus.add_fault({0x01, host::UsbFaultAction::immediate});
    EXPECT_EQ(write.submit(pipe(0x01), false, out_buffer.data(), 32), STATUS_PENDING);  // not even at once
    Transfer cancelled(pdo());
    ASSERT_EQ(cancelled.submit(pipe(0x01), false, out_buffer.data(), 32), STATUS_PENDING);
    // Snapshots the log size, so any transfer finishing during the wait below would show up.
    const std::size_t finished = bus.transfers().size();
    // One second of virtual time passes with data queued and writes pending.
    machine.advance(1'000'000'000);
    EXPECT_EQ(read.completions, 0);
    EXPECT_EQ(write.completions, 0);
    EXPECT_TRUE(device.received.empty());
    EXPECT_EQ(bus.transfers().size(), finished);

    // A cancel still ends a held transfer, and the port stays suspended.
    EXPECT_TRUE(IoCancelIrp(cancelled.irp()));
    machine.run_until_idle();
    EXPECT_EQ(cancelled.completions, 1);
    EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
    EXPECT_TRUE(bus.suspended());

    // The idle notification ends: the port is up before its completion runs, and the held transfers go on in order.
    bool up_at_completion = false;
    // The observer sees the idle request's own record and notes whether the port was already up at
    // that moment.
    bus.set_transfer_observer([&](const host::UsbTransferRecord& record) {
        if (record.function == host::kUsbIdleFunction) up_at_completion = !bus.suspended();
    });
    EXPECT_TRUE(IoCancelIrp(idle.irp));
    machine.run_until_idle();
    EXPECT_EQ(idle.completions, 1);
    EXPECT_TRUE(up_at_completion);
    EXPECT_FALSE(bus.suspended());
    EXPECT_EQ(read.completions, 1);
    EXPECT_EQ(read.moved, 3u);
    EXPECT_EQ(in_buffer.bytes(3), (std::vector<std::uint8_t>{7, 8, 9}));
    EXPECT_EQ(write.completions, 1);
    EXPECT_EQ(write.status, STATUS_SUCCESS);
    // Only the write reached the device; the cancelled one never did.
    ASSERT_EQ(device.received.size(), 1u);

    // Suspended again, then removed: what is held fails with the device, the idle notification too.
    bus.set_transfer_observer(nullptr);
    ASSERT_EQ(idle.submit(), STATUS_PENDING);
    ASSERT_TRUE(bus.suspend());
    Transfer last(pdo());
    ASSERT_EQ(last.submit(pipe(0x81), true, in_buffer.data(), 64), STATUS_PENDING);
    // Removal while suspended fails the held read, completes the idle IRP a second time and clears
    // the suspended state.
    bus.unplug();
    machine.run_until_idle();
    EXPECT_EQ(last.completions, 1);
    EXPECT_EQ(last.status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(idle.completions, 2);
    EXPECT_FALSE(bus.suspended());
}

// ---- Configuration helpers on malformed descriptors ----

struct MalformedConfiguration {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t interface_at;  // where an interface descriptor sits, for the select-request builder
    bool parser_finds_it;      // the parser stops at the first match and need not see the fault
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const MalformedConfiguration& variant, std::ostream* out) { *out << variant.name; }

class MalformedConfigurationTest : public MachineTest,
                                   public ::testing::WithParamInterface<MalformedConfiguration> {};

TEST_P(MalformedConfigurationTest, IsRefusedByTheParserAndTheSelectRequestBuilder) {
    const auto& bytes = GetParam().bytes;
    PoolBuffer buffer(bytes.size());
    // Copied into a PoolBuffer of exact size, so a read past the descriptor's end falls outside
    // the allocation the pool knows.
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    auto* configuration = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(buffer.data());
    const USB_INTERFACE_DESCRIPTOR* found =
        USBD_ParseConfigurationDescriptorEx(configuration, configuration, -1, -1, -1, -1, -1);
    EXPECT_EQ(found != nullptr, GetParam().parser_finds_it);
    // The second, zeroed entry ends the list for the builder.
    USBD_INTERFACE_LIST_ENTRY list[2]{};
    list[0].InterfaceDescriptor = reinterpret_cast<USB_INTERFACE_DESCRIPTOR*>(buffer.data() + GetParam().interface_at);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(configuration, list), nullptr);
    // A refused build leaves the entry's Interface untouched.
    EXPECT_EQ(list[0].Interface, nullptr);
}

// Takes the vector by value and returns a copy with one byte replaced.
std::vector<std::uint8_t> with_byte(std::vector<std::uint8_t> bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
}

// Offsets count from the 9-byte header. The zero-length descriptor takes bytes 9–10, so the
// interface sits at 11. A stated 14 cuts off an interface that ends at 18. Two endpoints are
// announced but only one follows, yet the parser still finds the interface. A 15-byte descriptor
// at 9 contains interface-like bytes at 13. Byte 1 set to the device type breaks the header's
// type. A total of 5 is shorter than the header itself.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, MalformedConfigurationTest,
    ::testing::Values(
        // A zero-length descriptor before the interface would loop a naive walk forever.
        MalformedConfiguration{"zero_length_descriptor",
                               configuration({{0, 0x24}, interface_descriptor(0, 0)}), 11, false},
        // The interface descriptor runs past wTotalLength.
        MalformedConfiguration{"interface_past_total",
                               configuration({interface_descriptor(0, 0)}, 1, 14), 9, false},
        // The interface announces more endpoints than follow it.
        MalformedConfiguration{"endpoints_missing",
                               configuration({interface_descriptor(0, 2),
                                              endpoint_descriptor(0x81, USB_ENDPOINT_TYPE_BULK, 512), {2, 0x24}}),
                               9, true},
        // The listed interface pointer lands inside another descriptor.
        MalformedConfiguration{"interface_inside_another",
                               configuration({{15, 0x24, 0, 0, 9, 4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0}}), 13, false},
        MalformedConfiguration{"not_a_configuration",
                               with_byte(configuration({interface_descriptor(0, 0)}), 1, USB_DEVICE_DESCRIPTOR_TYPE), 9,
                               false},
        MalformedConfiguration{"total_below_header", configuration({interface_descriptor(0, 0)}, 1, 5), 9, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MachineTest, ParserFindsInterfacesByCriteriaAndTheBuilderListsTheirPipes) {
    const auto bytes = configuration({interface_descriptor(0, 1, 0x02), endpoint_descriptor(0x81, 2, 512),
                                      interface_descriptor(1, 2, 0xFF), endpoint_descriptor(0x02, 2, 512),
                                      endpoint_descriptor(0x82, 2, 512)},
                                     2);
    PoolBuffer buffer(bytes.size());
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    auto* configuration_descriptor = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(buffer.data());
    // Interface 0 has class 0x02, so searching for class 0xFF finds interface 1.
    USB_INTERFACE_DESCRIPTOR* second =
        USBD_ParseConfigurationDescriptorEx(configuration_descriptor, configuration_descriptor, -1, -1, 0xFF, -1, -1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->bInterfaceNumber, 1);
    USBD_INTERFACE_LIST_ENTRY list[3]{};
    list[0].InterfaceDescriptor =
        USBD_ParseConfigurationDescriptorEx(configuration_descriptor, configuration_descriptor, 0, -1, -1, -1, -1);
    list[1].InterfaceDescriptor = second;
    URB* urb = USBD_CreateConfigurationRequestEx(configuration_descriptor, list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    // The size for 2 interfaces with 1 + 2 = 3 pipes in all.
    EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(2, 3));
    ASSERT_NE(list[1].Interface, nullptr);
    EXPECT_EQ(list[0].Interface->NumberOfPipes, 1u);
    EXPECT_EQ(list[1].Interface->NumberOfPipes, 2u);
    EXPECT_EQ(list[1].Interface->InterfaceNumber, 1);
    // The builder fills in the default maximum transfer size for each pipe.
    EXPECT_EQ(list[1].Interface->Pipes[1].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
    // The caller owns the URB the builder returns and frees it here.
    ExFreePool(urb);
}

TEST_F(MachineTest, TotalLengthBeyondTheCallersBufferIsReportedAndTheWalkStaysInside) {
    // The device said 64 bytes, the caller kept only the 18 it got.
    auto bytes = configuration({interface_descriptor(0, 0)}, 1, 64);
    PoolBuffer buffer(bytes.size());
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    auto* configuration_descriptor = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(buffer.data());
    // Interface 0 lies within the 18 real bytes, so it is found, but the stated total is still
    // reported.
    EXPECT_NE(USBD_ParseConfigurationDescriptorEx(configuration_descriptor, configuration_descriptor, 0, -1, -1, -1,
                                                  -1),
              nullptr);
    expect_violation("USBD_ParseConfigurationDescriptorEx", "runs past the 18-byte buffer");
    // Interface 1 does not exist, so the walk reaches the end of the buffer and stops there,
    // returning nullptr instead of reading on toward the stated 64.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(configuration_descriptor, configuration_descriptor, 1, -1, -1, -1,
                                                  -1),
              nullptr);
    expect_violation("USBD_ParseConfigurationDescriptorEx", "runs past");
}

}  // namespace usb_bus_test
