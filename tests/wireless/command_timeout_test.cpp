// A firmware that never answers a command: the command fails after its time-out, its OID and request complete
// once, and halt finishes; the debug-dump event and the command-timeout work item that carry the recovery.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter_fixture.h"
#include "core/cora_internal.h"
#include "frame/pavo_main.h"
#include "frame/pavo_usb.h"
#include "platform/ndis_oid.h"

namespace command_timeout_test {

using adapter_test::AdapterTest;

constexpr UCHAR kCommandOut = 0x01;  // the host-command endpoint
constexpr std::uint64_t kSecond = 1'000'000'000ull;

class CommandTimeoutTest : public AdapterTest {
protected:
    host::Adapter& running() {
        host::Adapter& device = add_device();
        EXPECT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
        ppavo = pavo_global_adapter;
        EXPECT_NE(ppavo, nullptr);
        return device;
    }
    cora_adapter* core() { return static_cast<cora_adapter*>(ppavo->pcora); }
    // Issues a packet-filter set, which pends on one firmware command.
    std::uint64_t issue_filter_set(host::Adapter& device) {
        host::OidRequestArgs args;
        args.type = NdisRequestSetInformation;
        args.oid = OID_GEN_CURRENT_PACKET_FILTER;
        args.input = {0x0b, 0x00, 0x00, 0x00};  // directed, multicast, broadcast
        return device.issue(args);
    }

    pavo_adapter* ppavo = nullptr;
};

TEST_F(CommandTimeoutTest, AnUnansweredCommandFailsItsOidOnceAfterTenSecondsAndTheNextCommandsGoOn) {
    host::Adapter& device = running();
    device_of().faults().hold_transfer(kCommandOut);  // the next command never leaves the bus
    const std::uint64_t start = machine.now_ns();
    const std::uint64_t id = issue_filter_set(device);
    ASSERT_TRUE(device.wait_oid(id));
    const host::OidResult& result = device.oid(id);
    EXPECT_TRUE(result.pended);
    EXPECT_EQ(result.status, static_cast<NDIS_STATUS>(0xC023000C));  // aborted: the command timed out
    // Not before the command's 10-second time-out.
    EXPECT_GE(result.completed_at_ns - start, 10 * kSecond);
    EXPECT_LT(result.completed_at_ns - start, 11 * kSecond);
    EXPECT_EQ(device.oid_results().size(), 1u);

    // The engine is free again: each of the close's two commands ends at its own time-out behind the held write,
    // dropped by the time-out's work, and halt never needs its longer bound on them.
    const std::uint64_t halt_start = machine.now_ns();
    device.halt();
    EXPECT_EQ(device.state(), host::AdapterState::Halted);
    EXPECT_LT(machine.now_ns() - halt_start, 21 * kSecond);
    expect_no_violations();
}

TEST_F(CommandTimeoutTest, HaltFinishesWhenTheFirmwareNeverAnswersTheDeepSleepOffCommand) {
    host::Adapter& device = running();
    ASSERT_EQ(device.pause(), NDIS_STATUS_SUCCESS);
    device_of().faults().hold_transfer(kCommandOut);
    const std::uint64_t start = machine.now_ns();
    device.halt();
    EXPECT_EQ(device.state(), host::AdapterState::Halted);
    // Each of the two commands of the close waits its own time-out behind the held write, no longer.
    EXPECT_LT(machine.now_ns() - start, 21 * kSecond);
    EXPECT_EQ(pavo_global_adapter, nullptr);
    expect_no_violations();
}

// Whatever way the firmware or the bus keeps the close's two commands (deep sleep off, then shut-down) from being
// answered, halt ends within their time-outs, with no transfer left with the bus and no block left behind.
TEST_F(CommandTimeoutTest, HaltEndsWithinTheCommandTimeOutsWhateverKeepsTheCloseCommandsUnanswered) {
    constexpr UCHAR kCommandIn = 0x81;  // responses and events
    enum class How { silent, stall_write, hold_writes, hold_reads };
    struct Case {
        const char* name;
        How how;
        std::optional<std::uint16_t> code;  // the command the firmware drops (silent)
        std::uint64_t count;                // how many (0: every one from then on)
        std::uint64_t at_least_ns;          // each silent command waits about its whole time-out
    };
    const Case cases[] = {
        {"deep sleep off never answered", How::silent, 0x00e4, 1, 9 * kSecond},
        {"shut-down never answered", How::silent, 0x00aa, 1, 9 * kSecond},
        {"no command answered", How::silent, std::nullopt, 0, 19 * kSecond},
        {"the command write stalls", How::stall_write, std::nullopt, 1, 0},
        {"every command write held", How::hold_writes, std::nullopt, 50, 0},
        {"no response read completes", How::hold_reads, std::nullopt, 50, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = live_blocks();
        host::Adapter& device = running();
        wlan_usb::WlanUsbDevice& adapter = device_of(devices.size() - 1);
        host::UsbBus& bus = *buses.back();
        ASSERT_EQ(device.pause(), NDIS_STATUS_SUCCESS);
        switch (c.how) {
        case How::silent: {
            wlan_fw::CommandFault fault;
            fault.code = c.code;
            fault.count = c.count;
            fault.kind = wlan_fw::FaultKind::silent;
            adapter.firmware()->add_fault(fault);
            break;
        }
        case How::stall_write: adapter.faults().stall_transfer(kCommandOut); break;
        case How::hold_writes: adapter.faults().hold_transfer(kCommandOut, 1, c.count); break;
        case How::hold_reads: adapter.faults().hold_transfer(kCommandIn, 1, c.count); break;
        }
        const std::uint64_t start = machine.now_ns();
        device.halt();
        EXPECT_EQ(device.state(), host::AdapterState::Halted);
        EXPECT_GE(machine.now_ns() - start, c.at_least_ns);
        EXPECT_LT(machine.now_ns() - start, 21 * kSecond);
        EXPECT_EQ(pavo_global_adapter, nullptr);
        EXPECT_EQ(bus.outstanding_requests(), 0u);
        EXPECT_EQ(live_blocks(), before);
        expect_no_violations();
    }
}

// Without the command-time-out work item (its allocation failed; the adapter runs on without it) nothing drops a
// command that timed out while a response read is still posted: the close's own wait must still end.
TEST_F(CommandTimeoutTest, HaltEndsWhenAnUnansweredCloseCommandIsNeverDropped) {
    for (const std::uint16_t code : {std::uint16_t{0x00e4}, std::uint16_t{0x00aa}}) {
        SCOPED_TRACE(code);
        const std::size_t before = live_blocks();
        host::Adapter& device = add_device();
        wlan_usb::WlanUsbDevice& adapter = device_of(devices.size() - 1);
        host::UsbBus& bus = *buses.back();
        const std::uint64_t nth = nth_work_item_of_command_timeout(device);
        ASSERT_NE(nth, 0u);
        machine.faults().fail_call("NdisAllocateIoWorkItem", nth);
        ASSERT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
        machine.faults().clear();
        ASSERT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(device.pause(), NDIS_STATUS_SUCCESS);
        wlan_fw::CommandFault fault;
        fault.code = code;
        fault.kind = wlan_fw::FaultKind::silent;
        adapter.firmware()->add_fault(fault);
        const std::uint64_t start = machine.now_ns();
        device.halt();
        EXPECT_EQ(device.state(), host::AdapterState::Halted);
        EXPECT_GE(machine.now_ns() - start, 10 * kSecond);
        EXPECT_LT(machine.now_ns() - start, 31 * kSecond);
        EXPECT_EQ(pavo_global_adapter, nullptr);
        EXPECT_EQ(bus.outstanding_requests(), 0u);
        EXPECT_EQ(live_blocks(), before);
        expect_no_violations();
    }
}

// A command write whose request cannot be built fails at once: during the start-up that ends the initialise,
// cleanly, instead of leaving it waiting for a firmware-ready signal nothing would give.
TEST_F(CommandTimeoutTest, EachRequestOfTheStartUpThatCannotBeAllocatedFailsInitialiseWithNothingLeft) {
    host::Adapter& device = add_device();
    const std::size_t before = live_blocks();
    std::size_t failures = 0;
    for (std::uint64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        machine.faults().clear();
        machine.faults().fail_call("IoAllocateIrp", n);
        const std::uint64_t start = machine.now_ns();
        const NDIS_STATUS status = device.initialize();
        machine.faults().clear();
        if (status == NDIS_STATUS_SUCCESS) {
            device.halt();
            break;
        }
        ++failures;
        EXPECT_TRUE(status == NDIS_STATUS_RESOURCES || status == NDIS_STATUS_FAILURE) << std::hex << status;
        // Ended by the failed write at once, or (a read that was never posted) by the command's 10-second time-out.
        EXPECT_LT(machine.now_ns() - start, 11 * kSecond);
        EXPECT_EQ(pavo_global_adapter, nullptr);
        EXPECT_EQ(live_blocks(), before);
        ASSERT_LT(n, 200u);
    }
    // The configuration requests, the reads posted at the start and the start-up commands.
    EXPECT_GE(failures, 10u);
    expect_no_violations();
}

// The default adapter's start-up chain (five interfaces) is 36 commands: 0x00a9 first, 0x0028 ending the station's
// part before the micro-AP's 0x00b0 as the 15th, 0x0119 before the last, 0x004d. Whichever write of it cannot be
// made, because the USB stack refuses it or because no I/O descriptor is free, initialise fails at once (no
// time-out, no wait for a firmware-ready signal nothing would give), the commands after it never go out, and nothing
// is left. The first goes out from the start-up call itself, whose failure initialise sees directly; the others go
// out from the main process.
TEST_F(CommandTimeoutTest, AStartUpCommandWhoseWriteCannotBeMadeFailsInitialiseAtOnceWithNothingLeft) {
    enum class How { refused, no_free_descriptor };
    struct Case {
        const char* name;
        How how;
        std::uint64_t nth;     // the command write that cannot be made
        USHORT last_answered;  // the code of the command before it (0: none)
    };
    const Case cases[] = {
        {"refused: first", How::refused, 1, 0},
        {"refused: the micro-AP's first", How::refused, 15, 0x0028},
        {"refused: last", How::refused, 36, 0x0119},
        {"no free descriptor: the micro-AP's first", How::no_free_descriptor, 15, 0x0028},
        {"no free descriptor: last", How::no_free_descriptor, 36, 0x0119},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::Adapter& device = add_device();
        wlan_usb::WlanUsbDevice& adapter = device_of(devices.size() - 1);
        host::UsbBus& bus = *buses.back();
        const auto is_write = [](const host::UsbTransferRecord& record) {
            return record.endpoint_address == kCommandOut && record.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        };
        if (c.how == How::refused) {
            adapter.faults().refuse_transfer(kCommandOut, c.nth);
        } else {
            // From the write before it on, every descriptor that comes free is taken again at once, as if other
            // requests held them all.
            bus.set_transfer_observer([&, written = std::uint64_t{0}](const host::UsbTransferRecord& record) mutable {
                if (is_write(record)) ++written;
                if (written < c.nth - 1 || pavo_global_adapter == nullptr) return;
                if (usbdev* usb = pavo_usb_get_dev(pavo_global_adapter, "test")) InterlockedExchange(&usb->free_mask, 0);
            });
        }
        const std::size_t before = live_blocks();
        const std::uint64_t start = machine.now_ns();
        EXPECT_EQ(device.initialize(), static_cast<NDIS_STATUS>(0xC0000001));
        EXPECT_LT(machine.now_ns() - start, kSecond);
        bus.set_transfer_observer(nullptr);
        const auto codes = adapter.firmware()->command_codes();
        ASSERT_EQ(codes.size(), c.nth - 1);
        if (c.last_answered != 0) {
            EXPECT_EQ(codes.back(), c.last_answered);
        }
        std::vector<host::UsbTransferRecord> writes;
        for (const auto& record : bus.transfers()) {
            if (is_write(record)) writes.push_back(record);
        }
        if (c.how == How::refused) {
            EXPECT_TRUE(adapter.faults().fired(0));
            ASSERT_EQ(writes.size(), c.nth);
            EXPECT_TRUE(writes.back().completed_inline);
            EXPECT_EQ(writes.back().status, static_cast<NTSTATUS>(0xC000000D));
        } else {
            EXPECT_EQ(writes.size(), c.nth - 1);  // nothing reached the bus
        }
        EXPECT_EQ(pavo_global_adapter, nullptr);
        EXPECT_EQ(live_blocks(), before);
        EXPECT_EQ(bus.outstanding_requests(), 0u);
    }
    expect_no_violations();
}

// The radio-state writer is queued at most once however many radio completions come before it runs, and the close
// waits for a queued run before it frees the work item.
TEST_F(CommandTimeoutTest, RadioStoresQueueOneRegistryWriteAndHaltWaitsForIt) {
    host::Adapter& device = running();
    machine.run_on(0, DISPATCH_LEVEL, [&] {
        pavo_store_radio_state(ppavo, 0);
        pavo_store_radio_state(ppavo, 0);
    });
    expect_no_violations();  // a work item queued again before it ran would be one
    // Processors that interleave may run the write between the two stores; never two queued at once.
    EXPECT_LE(ppavo->registry_runs, 1);
    if (!machine.interleaving()) {
        EXPECT_EQ(ppavo->registry_runs, 1);
    }
    device.halt();
    EXPECT_EQ(device.keywords().get_int("RadioEnabled"), std::optional<ULONG>(0));
    expect_no_violations();
}

std::size_t lines_with(const std::vector<std::string>& lines, std::string_view text) {
    std::size_t count = 0;
    for (const auto& line : lines) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

TEST_F(CommandTimeoutTest, TwoDebugDumpsBeforeTheWorkItemRunsQueueItOnce) {
    running();
    start_tracing();
    for (UCHAR still_current : {1, 0}) {
        cora_event event{};
        event.event_id = 0x80000012;
        event.event_len = 1;
        event.body[0] = still_current;
        machine.run_on(0, DISPATCH_LEVEL, [&] { EXPECT_EQ(pavo_ndis_driver_event(ppavo, &event), CORA_STATUS_SUCCESS); });
    }
    // Interleaved processors may run the routine between the two events: then it runs once per event.
    const std::size_t runs = machine.interleaving() ? 2 : 1;
    if (!machine.interleaving()) {
        EXPECT_EQ(ppavo->cmdtimeout_record->queued, 1);
    }
    machine.run_until([&] { return ppavo->cmdtimeout_record->queued == 0; });
    EXPECT_EQ(ppavo->cmdtimeout_record->queued, 0);
    const auto lines = wireless_test::take_trace_lines();
    EXPECT_EQ(lines_with(lines, "CORA_EVENT_ID_DRV_DBG_DUMP recived in PAVO"), 2u);
    EXPECT_GE(lines_with(lines, "cmdtimeout_work_item  Entry <>"), 1u);
    EXPECT_LE(lines_with(lines, "cmdtimeout_work_item  Entry <>"), runs);
    // Nothing timed out in the core: the routine drops nothing.
    EXPECT_EQ(lines_with(lines, "Timed out command dropped"), 0u);
}

TEST_F(CommandTimeoutTest, OtherDriverEventsAndANullEventAreRefused) {
    running();
    cora_event event{};
    event.event_id = 0x80000002;  // the host heart beat
    EXPECT_EQ(pavo_ndis_driver_event(ppavo, &event), CORA_STATUS_NOSUPPORT);
    EXPECT_EQ(pavo_ndis_driver_event(ppavo, nullptr), CORA_STATUS_INVAL);
    EXPECT_EQ(ppavo->cmdtimeout_record->queued, 0);
}

TEST_F(CommandTimeoutTest, AResponseThatComesBeforeTheWorkItemRunsKeepsItsCommand) {
    running();
    cora_adapter* pcore = core();
    // Nothing timed out: asking to drop has nothing to drop.
    EXPECT_EQ(cora_cancel_timed_out_cmd(pcore), CORA_STATUS_EMPTY);
}

}  // namespace command_timeout_test
