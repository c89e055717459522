// The core's callback slots on the OS side: completions, events, buffers, memory, time, timers, locks, print.
#include <string>
#include <vector>

#include "platform/irql.h"
#include "platform/time.h"
#include "usb_fixture.h"

namespace bringup_callbacks_test {

using namespace usb_fixture;

// Each test starts with the USB device plugged in and the adapter's software state initialized; a
// failed init stops the test.
class BringupCallbacksTest : public UsbTransportTest {
protected:
    void SetUp() override {
        plug();
        ASSERT_EQ(pavo_init_sw(ppavo), CORA_STATUS_SUCCESS);
    }
};

// One routing row: an event id sent on a BSS index, and the status pavo_recv_event must return.
struct Routing {
    const char* name;
    ULONG event_id;
    ULONG bss_index;
    cora_status result;
};

class BringupEventTest : public BringupCallbacksTest, public ::testing::WithParamInterface<Routing> {};

TEST_P(BringupEventTest, RoutesEachEventToItsModule) {
    const Routing& r = GetParam();
    // Stack interfaces in slots 1 and 2 give the access point and Wi-Fi Direct handlers an
    // interface to find.
    pavo_priv ap{ppavo, PAVO_BSS_TYPE_UAP, 1};
    pavo_priv wfd{ppavo, PAVO_BSS_TYPE_WFD, 2};
    ppavo->priv[1] = &ap;
    ppavo->priv[2] = &wfd;
    cora_event event{};
    event.bss_index = r.bss_index;
    event.event_id = r.event_id;
    EXPECT_EQ(pavo_recv_event(ppavo, &event), r.result);
    // Both slots are cleared before the locals go out of scope, so the adapter keeps no pointer to
    // dead stack memory.
    ppavo->priv[1] = nullptr;
    ppavo->priv[2] = nullptr;
}

// Each row's first field is its name, which the generator at the end returns as the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Events, BringupEventTest,
    ::testing::Values(
        // The connection manager's handler is real: with no station interface here it answers FAILURE.
        Routing{"disconnected", CORA_EVENT_ID_FW_DISCONNECTED, 0, CORA_STATUS_FAILURE},
        Routing{"rssi_low", CORA_EVENT_ID_FW_BCN_RSSI_LOW, 0, CORA_STATUS_FAILURE},
        Routing{"background_scan_renamed", CORA_EVENT_ID_FW_BG_SCAN, 0, CORA_STATUS_FAILURE},
        Routing{"connected", CORA_EVENT_ID_DRV_CONNECTED, 0, CORA_STATUS_FAILURE},
        // The access point's and Wi-Fi Direct's handlers are real: without their module contexts (not opened here)
        // they answer EMPTY.
        Routing{"bss_active_on_the_ap", CORA_EVENT_ID_UAP_FW_BSS_ACTIVE, 1, CORA_STATUS_EMPTY},
        Routing{"station_connect_on_wfd", CORA_EVENT_ID_UAP_FW_STA_CONNECT, 2, CORA_STATUS_EMPTY},
        Routing{"bss_active_without_interface", CORA_EVENT_ID_UAP_FW_BSS_ACTIVE, 7, CORA_STATUS_SUCCESS},
        Routing{"wfd_frame_sent", CORA_EVENT_ID_WFD_TX_SENT, 0, CORA_STATUS_EMPTY},
        // Reaches the driver-event handler, which finds no station port here (its own tests are with the
        // command time-out's).
        Routing{"debug_dump", CORA_EVENT_ID_DRV_DBG_DUMP, 0, CORA_STATUS_FAILURE},
        Routing{"nlo_from_the_core_dropped", CORA_EVENT_ID_DRV_NLO_STATE_CHANGED, 0, CORA_STATUS_SUCCESS},
        Routing{"scan_report_ignored", CORA_EVENT_ID_DRV_SCAN_REPORT, 0, CORA_STATUS_SUCCESS},
        Routing{"link_sensed_ignored", CORA_EVENT_ID_FW_ADHOC_LINK_SENSED, 0, CORA_STATUS_SUCCESS},
        Routing{"data_rssi_low_unhandled", 12, 0, CORA_STATUS_NOSUPPORT},
        Routing{"heart_beat_defer_unhandled", CORA_EVENT_ID_DRV_DEFER_HANDLING, 0, CORA_STATUS_NOSUPPORT},
        Routing{"unknown_unhandled", 0x1234, 0, CORA_STATUS_NOSUPPORT}),
    [](const auto& info) { return std::string(info.param.name); });

// What the recording start-up callback was handed, one entry per call.
struct InitCompleteCall {
    ULONG bss_index;
    PVOID presult;
    ULONG result_len;
    PVOID context;
};
// Shared by all tests, so the test that uses it clears it first.
std::vector<InitCompleteCall> init_complete_calls;

cora_status record_init_complete(pavo_adapter*, ULONG bss_index, cora_status, PVOID presult, ULONG result_len,
                                 PVOID context) {
    init_complete_calls.push_back({bss_index, presult, result_len, context});
    return CORA_STATUS_SUCCESS;
}

TEST_F(BringupCallbacksTest, CompletionsMoveTheHardwareStatusAndEndTheWaits) {
    int context = 0;
    init_complete_calls.clear();
    ppavo->init_complete_callback = record_init_complete;
    ppavo->init_complete_context = &context;
    ppavo->hardware_status = PAVO_HW_STATUS_FW_INIT_PENDING;
    // A failed firmware start is passed back as FAILURE: the hardware status stays pending, yet
    // the ready event is still signalled so a waiter wakes.
    EXPECT_EQ(pavo_init_fw_complete_callback(ppavo, CORA_STATUS_FAILURE), CORA_STATUS_FAILURE);
    EXPECT_EQ(ppavo->hardware_status, PAVO_HW_STATUS_FW_INIT_PENDING);
    EXPECT_NE(KeReadStateEvent(&ppavo->fw_ready_event.Event), 0);
    // Reset so that the next check sees only the signal from the following call.
    NdisResetEvent(&ppavo->fw_ready_event);
    // The callback answers one start-up: a second answer reaches it only when it is armed again.
    EXPECT_EQ(init_complete_calls.size(), 1u);
    EXPECT_EQ(ppavo->init_complete_callback, nullptr);
    ppavo->init_complete_callback = record_init_complete;
    EXPECT_EQ(pavo_init_fw_complete_callback(ppavo, CORA_STATUS_SUCCESS), CORA_STATUS_SUCCESS);
    EXPECT_EQ(ppavo->hardware_status, PAVO_HW_STATUS_READY);
    EXPECT_NE(KeReadStateEvent(&ppavo->fw_ready_event.Event), 0);
    // A second success while the callback is not re-armed still returns SUCCESS, but the recorded
    // call count stays at two.
    EXPECT_EQ(pavo_init_fw_complete_callback(ppavo, CORA_STATUS_SUCCESS), CORA_STATUS_SUCCESS);
    ASSERT_EQ(init_complete_calls.size(), 2u);
    const InitCompleteCall& last = init_complete_calls.back();
    // The callback gets BSS index 0, no result buffer and the context stored beforehand.
    EXPECT_EQ(last.bss_index, 0u);
    EXPECT_EQ(last.presult, nullptr);
    EXPECT_EQ(last.result_len, 0u);
    EXPECT_EQ(last.context, &context);

    EXPECT_EQ(pavo_shutdown_fw_complete_callback(nullptr, CORA_STATUS_SUCCESS), CORA_STATUS_INVAL);
    // Shutdown completion moves the status to SHUT_DOWN and signals the close event rather than
    // the ready event.
    EXPECT_EQ(pavo_shutdown_fw_complete_callback(ppavo, CORA_STATUS_SUCCESS), CORA_STATUS_SUCCESS);
    EXPECT_EQ(ppavo->hardware_status, PAVO_HW_STATUS_SHUT_DOWN);
    EXPECT_NE(KeReadStateEvent(&ppavo->close_event.Event), 0);
}

TEST_F(BringupCallbacksTest, CoreBuffersHoldTheirDataBehindTheDescriptorAndFailCleanly) {
    cora_buffer* pcbuf = nullptr;
    ASSERT_EQ(pavo_shim::pavo_alloc_cora_buffer(ppavo, 100, &pcbuf), CORA_STATUS_SUCCESS);
    // Descriptor and data come from one block: the data starts right after the cora_buffer header.
    EXPECT_EQ(pcbuf->data, reinterpret_cast<UCHAR*>(pcbuf + 1));
    EXPECT_EQ(pcbuf->flags, 0u);
    EXPECT_EQ(pcbuf->bss_index, 0u);
    EXPECT_EQ(pcbuf->reserved, 0u);
    ULONG size = 0;
    ASSERT_EQ(pavo_memory_block_size(pcbuf, &size), CORA_STATUS_SUCCESS);
    // So a 100-byte request makes a block of sizeof(cora_buffer) + 100 bytes.
    EXPECT_EQ(size, sizeof(cora_buffer) + 100);
    EXPECT_EQ(pavo_shim::pavo_free_cora_buffer(ppavo, pcbuf), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_shim::pavo_free_cora_buffer(ppavo, nullptr), CORA_STATUS_INVAL);
    machine.faults().fail_nth_allocation(1);
    // When the first allocation fails the call answers RESOURCE and leaves the out pointer null.
    EXPECT_EQ(pavo_shim::pavo_alloc_cora_buffer(ppavo, 100, &pcbuf), CORA_STATUS_RESOURCE);
    EXPECT_EQ(pcbuf, nullptr);
    // A near-maximum size is refused with RESOURCE too.
    EXPECT_EQ(pavo_shim::pavo_alloc_cora_buffer(ppavo, 0xFFFFFFF0, &pcbuf), CORA_STATUS_RESOURCE);
    void* block = nullptr;
    EXPECT_EQ(pavo_malloc(ppavo, 0, 0, &block), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_shim_mfree(ppavo, nullptr), CORA_STATUS_INVAL);
}

TEST_F(BringupCallbacksTest, MemoryHelpersAnswerAsTheCoreExpects) {
    const UCHAR a[4] = {1, 2, 3, 4};
    const UCHAR b[4] = {1, 2, 3, 5};
    EXPECT_EQ(pavo_shim_memcmp(ppavo, a, a, 4), 0);
    // Differences are reported as -1 or 1, not as the byte difference, and a null operand compares
    // as -1.
    EXPECT_EQ(pavo_shim_memcmp(ppavo, a, b, 4), -1);
    EXPECT_EQ(pavo_shim_memcmp(ppavo, b, a, 4), 1);
    EXPECT_EQ(pavo_shim_memcmp(ppavo, nullptr, a, 4), -1);
    UCHAR c[4] = {};
    // Copy and set return their destination, and a null destination returns null.
    EXPECT_EQ(pavo_shim_memcpy(ppavo, c, a, 4), c);
    EXPECT_EQ(pavo_shim_memset(ppavo, c, 9, 2), c);
    EXPECT_EQ(c[1], 9);
    EXPECT_EQ(pavo_shim_memcpy(ppavo, nullptr, a, 4), nullptr);

    ULONG sum = 7;
    // The second argument counts the operands: 1 + 2 + 3 = 6 replaces the 7 already in sum.
    EXPECT_EQ(pavo_shim_ulong_add(&sum, 3, 1u, 2u, 3u), CORA_STATUS_SUCCESS);
    EXPECT_EQ(sum, 6u);
    // 0xFFFFFFFF + 1 overflows 32 bits, so the add fails and sum is left at 0.
    EXPECT_EQ(pavo_shim_ulong_add(&sum, 2, 0xFFFFFFFFu, 1u), CORA_STATUS_FAILURE);
    EXPECT_EQ(sum, 0u);
    // A single operand is refused as well.
    EXPECT_EQ(pavo_shim_ulong_add(&sum, 1, 5u), CORA_STATUS_FAILURE);
    EXPECT_EQ(pavo_shim_ulong_add(nullptr, 2, 1u, 2u), CORA_STATUS_INVAL);
}

TEST_F(BringupCallbacksTest, SystemTimeSplitsIntoSecondsAndMicroseconds) {
    machine.advance(3'250'000'000ULL);
    LARGE_INTEGER now{};
    KeQuerySystemTime(&now);
    ULONG seconds = 0;
    ULONG micros = 0;
    EXPECT_EQ(pavo_shim_get_system_time(ppavo, &seconds, &micros), CORA_STATUS_SUCCESS);
    // System time is counted in 100-ns units: a QuadPart of 32,500,000 gives 32,500,000 /
    // 10,000,000 = 3 seconds and (32,500,000 / 10) % 1,000,000 = 250,000 microseconds.
    EXPECT_EQ(seconds, static_cast<ULONG>(now.QuadPart / 10000000));
    EXPECT_EQ(micros, static_cast<ULONG>((now.QuadPart / 10) % 1000000));
    EXPECT_LT(micros, 1000000u);
}

void count_expiry(void* context) { ++*static_cast<int*>(context); }

TEST_F(BringupCallbacksTest, TimersRunOnceOrRepeatAsAsked) {
    int one_shot = 0;
    int periodic = 0;
    void* timer_a = nullptr;
    void* timer_b = nullptr;
    ASSERT_EQ(pavo_shim_init_timer(ppavo, &timer_a, count_expiry, &one_shot), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_shim_init_timer(ppavo, &timer_b, count_expiry, &periodic), CORA_STATUS_SUCCESS);
    // Initializing with a null callback is refused, even on a timer pointer that was already set
    // up.
    EXPECT_EQ(pavo_shim_init_timer(ppavo, &timer_a, nullptr, nullptr), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_shim_start_timer(ppavo, timer_a, 0, 100), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_shim_start_timer(ppavo, timer_b, 1, 100), CORA_STATUS_SUCCESS);
    // After 350 ms the one-shot timer (mode 0) has fired once, at 100 ms, and the repeating one
    // (mode 1) at 100, 200 and 300 ms.
    machine.advance(350'000'000);
    EXPECT_EQ(one_shot, 1);
    EXPECT_EQ(periodic, 3);
    EXPECT_EQ(pavo_shim_stop_timer(ppavo, timer_b), CORA_STATUS_SUCCESS);
    // Stopped before its fourth expiry, the repeating timer stays at three over another 300 ms.
    machine.advance(300'000'000);
    EXPECT_EQ(periodic, 3);
    EXPECT_EQ(pavo_shim_stop_timer(ppavo, nullptr), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_shim_free_timer(ppavo, timer_a), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_shim_free_timer(ppavo, timer_b), CORA_STATUS_SUCCESS);
}

TEST_F(BringupCallbacksTest, CoreLocksRaiseToDispatchAndRestoreTheLevel) {
    void* lock = nullptr;
    ASSERT_EQ(pavo_shim_init_lock(ppavo, &lock), CORA_STATUS_SUCCESS);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // Taking a core lock raises the level to DISPATCH_LEVEL, and releasing it returns to the
    // PASSIVE_LEVEL seen before.
    EXPECT_EQ(pavo_shim_spin_lock(ppavo, lock), CORA_STATUS_SUCCESS);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(pavo_shim_spin_unlock(ppavo, lock), CORA_STATUS_SUCCESS);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(pavo_shim_spin_lock(ppavo, nullptr), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_shim_free_lock(ppavo, nullptr), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_shim_free_lock(ppavo, lock), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_shim_init_lock(ppavo, nullptr), CORA_STATUS_INVAL);
    // When the allocation for the lock's storage fails, the call answers RESOURCE.
    machine.faults().fail_nth_allocation(1);
    EXPECT_EQ(pavo_shim_init_lock(ppavo, &lock), CORA_STATUS_RESOURCE);
}

TEST_F(BringupCallbacksTest, CoreLinesReachTheTraceOnlyUnderTheirMaskBit) {
    // The mask keeps CORA_PRINT_ERROR but drops PAVO_DBG_CORA, so a core line is written only once
    // both bits are present.
    start_tracing((PAVO_DEFAULT_DEBUG_MASK & ~PAVO_DBG_CORA) | CORA_PRINT_ERROR);
    pavo_shim_print(ppavo, CORA_PRINT_ERROR, "core line %d\n", 1);  // bit 27 clear: nothing
    pavo_debug_mask |= PAVO_DBG_CORA;
    pavo_shim_print(ppavo, CORA_PRINT_ERROR, "core line %d\n", 2);
    pavo_shim_print(ppavo, CORA_PRINT_DATA, "not under the mask\n");
    const UCHAR key[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    // With CORA_PRINT_HEXDUMP not in the mask, the dump writes only its label followed by a
    // newline.
    pavo_shim_print(ppavo, CORA_PRINT_HEXDUMP | CORA_PRINT_ERROR, "DUMP %s", key, 4);
    pavo_debug_mask |= CORA_PRINT_HEXDUMP;
    // Once the hexdump bit is also in the mask, this call adds no line, which is why exactly two
    // lines are captured.
    pavo_shim_print(ppavo, CORA_PRINT_HEXDUMP | CORA_PRINT_ERROR, "SILENT", key, 4);
    const auto lines = wireless_test::take_trace_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "core line 2\n");  // as the core wrote it, without the OS layer's prefix
    EXPECT_EQ(lines[1], "DUMP %s\n");       // a dump's label is never used as a format, its bytes never written
    // A true condition writes nothing, and a false one writes a line naming the condition.
    pavo_shim_assert(ppavo, 1);
    EXPECT_TRUE(wireless_test::take_trace_lines().empty());
    pavo_shim_assert(ppavo, 0);
    EXPECT_TRUE(wireless_test::any_line_contains(wireless_test::take_trace_lines(), "( cond )"));
}

}  // namespace bringup_callbacks_test
