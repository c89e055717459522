// The adapter's services: the command-timeout work item (a queued run always ends before the close frees it),
// module slots and interface objects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "frame/pavo_main.h"
#include "interleave_seed.h"

namespace adapter_services_test {

using adapter_test::AdapterTest;
using wireless_test::take_trace_lines;
using wireless_test::WirelessTest;

std::size_t count_lines(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

class CmdTimeoutTest : public WirelessTest {
protected:
    CmdTimeoutTest() : ndis(machine), device(ndis.add_adapter()) {
        adapter.ndis_adapter_handle = device.handle();
        start_tracing();
    }

    // The deinit frees the record only after a queued run has left, and waits for it without polling sleeps. With
    // processors interleaving the run may be over before the deinit looks (then it has nothing to wait for).
    void deinit_with_a_queued_run() {
        ASSERT_EQ(pavo_init_cmdtimeout_work_item(&adapter), CORA_STATUS_SUCCESS);
        take_trace_lines();
        queue_at_dispatch();
        const std::uint64_t before = machine.now_ns();
        pavo_ndis_deinit_cmdtimeout_work_item(&adapter);
        const auto lines = take_trace_lines();
        EXPECT_EQ(count_lines(lines, "cmdtimeout_work_item  Leave <>"), 1u);
        if (!machine.interleaving()) {
            EXPECT_EQ(count_lines(lines, "No need to wait"), 0u);
        }
        EXPECT_EQ(machine.now_ns(), before);
        EXPECT_EQ(adapter.cmdtimeout_record, nullptr);
        // Nothing is queued after the close: a late time-out finds no record.
        queue_at_dispatch();
        machine.run_until_idle();
        expect_no_violations();
    }

    void queue_at_dispatch() {
        machine.run_on(0, DISPATCH_LEVEL, [&] { EXPECT_EQ(pavo_queue_cmdtimeout_work_item(&adapter), CORA_STATUS_SUCCESS); });
    }

    host::NdisHost ndis;
    host::Adapter& device;
    pavo_adapter adapter{};
};

// In one order both time-outs come before the routine runs and queue it once. With processors interleaving the
// routine may start on another one between them, and the second then queues it again: at most one run per
// time-out, each run entered and left once.
TEST_F(CmdTimeoutTest, TwoTimeOutsBeforeTheRoutineRunsQueueItOnce) {
    ASSERT_EQ(pavo_init_cmdtimeout_work_item(&adapter), CORA_STATUS_SUCCESS);
    ASSERT_NE(adapter.cmdtimeout_record, nullptr);
    EXPECT_EQ(adapter.cmdtimeout_record->allocated, 1);
    queue_at_dispatch();
    queue_at_dispatch();
    if (!machine.interleaving()) {
        EXPECT_EQ(adapter.cmdtimeout_record->queued, 1);
    }
    machine.run_until_idle();
    EXPECT_EQ(adapter.cmdtimeout_record->queued, 0);
    const auto lines = take_trace_lines();
    const std::size_t runs = count_lines(lines, "cmdtimeout_work_item  Entry <>");
    EXPECT_EQ(count_lines(lines, "cmdtimeout_work_item  Leave <>"), runs);
    if (machine.interleaving()) {
        EXPECT_GE(runs, 1u);
        EXPECT_LE(runs, 2u);
    } else {
        EXPECT_EQ(runs, 1u);
    }

    // Once it has run it can be queued again.
    queue_at_dispatch();
    machine.run_until_idle();
    EXPECT_EQ(count_lines(take_trace_lines(), "cmdtimeout_work_item  Leave <>"), 1u);
    pavo_ndis_deinit_cmdtimeout_work_item(&adapter);
    EXPECT_EQ(adapter.cmdtimeout_record, nullptr);
    expect_no_violations();
}

TEST_F(CmdTimeoutTest, DeinitWaitsForAQueuedRunBeforeFreeingWithoutPolling) { deinit_with_a_queued_run(); }

// Seeds 2008 and 2047 start the run on another processor just before the deinit looks: it saw nothing queued and
// freed the record under the running routine.
TEST(CmdTimeoutRace, TheDeinitWaitsForARunThatHasBegun) {
    struct Run : CmdTimeoutTest {
        void TestBody() override { deinit_with_a_queued_run(); }
    };
    for (const std::uint64_t seed : {2008u, 2047u}) {
        SCOPED_TRACE("interleave seed " + std::to_string(seed));
        test_support::InterleaveSeed interleaved(seed);
        Run run;
        run.TestBody();
    }
}

TEST_F(CmdTimeoutTest, DeinitWithNothingQueuedFreesAtOnce) {
    ASSERT_EQ(pavo_init_cmdtimeout_work_item(&adapter), CORA_STATUS_SUCCESS);
    pavo_ndis_deinit_cmdtimeout_work_item(&adapter);
    EXPECT_EQ(count_lines(take_trace_lines(), "Workitem is not scheduled,No need to wait"), 1u);
    pavo_ndis_deinit_cmdtimeout_work_item(&adapter);  // no record: reported, nothing done
    pavo_ndis_deinit_cmdtimeout_work_item(nullptr);
    const auto lines = take_trace_lines();
    EXPECT_EQ(count_lines(lines, "Invalid cmdtimeout_work_item"), 1u);
    EXPECT_EQ(count_lines(lines, "Invalid ppavo"), 1u);
    expect_no_violations();
}

TEST_F(CmdTimeoutTest, AFailedRecordAllocationFailsTheInit) {
    machine.faults().fail_nth_allocation(1);
    EXPECT_EQ(pavo_init_cmdtimeout_work_item(&adapter), CORA_STATUS_NOMEM);
    EXPECT_EQ(adapter.cmdtimeout_record, nullptr);
    EXPECT_EQ(pavo_init_cmdtimeout_work_item(nullptr), CORA_STATUS_INVAL);
    expect_no_violations();
}

TEST_F(AdapterTest, HaltWithATimeOutRunQueuedLetsItRunFirst) {
    host::Adapter& device = add_device();
    ASSERT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
    pavo_adapter* ppavo = pavo_global_adapter;
    machine.run_on(0, DISPATCH_LEVEL, [&] { pavo_queue_cmdtimeout_work_item(ppavo); });
    ASSERT_EQ(ppavo->cmdtimeout_record->queued, 1);
    device.halt();
    EXPECT_EQ(pavo_global_adapter, nullptr);
    expect_no_violations();
}

class SlotsAndInterfacesTest : public WirelessTest {
protected:
    pavo_adapter adapter{};
};

TEST_F(SlotsAndInterfacesTest, ModuleSlotsRefuseBadArgumentsAndTellAnEmptySlot) {
    PVOID module = nullptr;
    int context = 0;
    EXPECT_EQ(pavo_set_module_handle(nullptr, 0, &context), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_set_module_handle(&adapter, PAVO_MODULE_ID_MAX, &context), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_get_module_handle(nullptr, 0, &module), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_get_module_handle(&adapter, 0, nullptr), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_get_module_handle(&adapter, PAVO_MODULE_ID_MAX, &module), CORA_STATUS_INVAL);

    EXPECT_EQ(pavo_set_module_handle(&adapter, PAVO_MODULE_ID_POWER, PAVO_MODULE_HANDLE_EMPTY), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_get_module_handle(&adapter, PAVO_MODULE_ID_POWER, &module), CORA_STATUS_EMPTY);
    EXPECT_EQ(pavo_set_module_handle(&adapter, PAVO_MODULE_ID_POWER, &context), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_get_module_handle(&adapter, PAVO_MODULE_ID_POWER, &module), CORA_STATUS_SUCCESS);
    EXPECT_EQ(module, &context);
}

TEST_F(SlotsAndInterfacesTest, InterfacesAreMadeAndRemovedByIndexAndFoundByType) {
    host::NdisHost ndis(machine);
    pavo_priv* ppriv = nullptr;
    EXPECT_EQ(pavo_add_interface(&adapter, 0, PAVO_BSS_TYPE_STA, nullptr), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_add_interface(&adapter, CORA_MAX_BSS_NUM, PAVO_BSS_TYPE_STA, &ppriv), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_add_interface(nullptr, 0, PAVO_BSS_TYPE_STA, &ppriv), CORA_STATUS_INVAL);

    ASSERT_EQ(pavo_add_interface(&adapter, 0, PAVO_BSS_TYPE_STA, &ppriv), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_add_interface(&adapter, 5, PAVO_BSS_TYPE_UAP, &ppriv), CORA_STATUS_SUCCESS);
    EXPECT_EQ(ppriv->phandle, &adapter);
    EXPECT_EQ(ppriv->bss_index, 5u);
    EXPECT_EQ(ppriv->ndis_port, 0u);
    ppriv->ndis_port = 7;
    EXPECT_EQ(pavo_get_priv_by_bss_index(&adapter, 5), ppriv);
    EXPECT_EQ(pavo_get_priv(&adapter, 5), nullptr);  // slots above 3 are not answered by slot
    NDIS_PORT_NUMBER port = 0;
    EXPECT_EQ(pavo_get_port_by_bss_type(&adapter, PAVO_BSS_TYPE_UAP, &port), CORA_STATUS_SUCCESS);
    EXPECT_EQ(port, 7u);
    EXPECT_EQ(pavo_get_port_by_bss_type(&adapter, PAVO_BSS_TYPE_WFD, &port), CORA_STATUS_FAILURE);
    EXPECT_EQ(pavo_get_port_by_bss_type(&adapter, 4, &port), CORA_STATUS_INVAL);

    EXPECT_EQ(pavo_remove_interface(&adapter, 5), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_remove_interface(&adapter, 5), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_remove_interface(&adapter, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_remove_interface(&adapter, CORA_MAX_BSS_NUM), CORA_STATUS_INVAL);
    expect_no_violations();
}

}  // namespace adapter_services_test
