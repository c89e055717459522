// The NDIS host catching a miniport's misuse: double completions, leaked handles, objects freed at the wrong time.
#include <gtest/gtest.h>

#include <functional>

#include "host/ndis_objects.h"
#include "ndis_fixture.h"
#include "platform/ndis_config.h"
#include "platform/ndis_driver.h"
#include "platform/ndis_file.h"
#include "platform/ndis_nbl.h"
#include "platform/ndis_oid.h"
#include "platform/ndis_timer.h"
#include "platform/ndis_workitem.h"

namespace ndis_misuse_test {

using platform_test::NdisTest;

// Misuse the test miniport commits on request, and the check that must catch it.
struct MiniportMisuse {
    // Used as the suffix of each instantiated test's name.
    const char* name;
    // Sets the miniport's fault flag before the adapter starts.
    void (*arm)(test_miniport::Faults&);
    // Null when the misuse happens during start or halt alone.
    std::function<void(host::Adapter&)> act;  // after a successful start
    // Together with text, this is the violation the run must report.
    const char* call;
    const char* text;
};

class MiniportMisuseTest : public NdisTest, public ::testing::WithParamInterface<MiniportMisuse> {};

// Halt and unload run before the check because some misuses are only seen there, such as the
// leaked configuration handle reported at MiniportHaltEx.
TEST_P(MiniportMisuseTest, IsCaughtByTheCallOrCheckThatSeesIt) {
    const MiniportMisuse& misuse = GetParam();
    misuse.arm(test_miniport::faults);
    host::Adapter& adapter = start_adapter();
    if (misuse.act) misuse.act(adapter);
    adapter.halt();
    driver->unload();
    expect_violation(misuse.call, misuse.text);
    // Close what the miniport leaked, so the machine's end check stays quiet.
    std::vector<NDIS_HANDLE> open;
    for (const auto& [handle, config] : ndis.objects().configs) open.push_back(const_cast<void*>(handle));
    for (NDIS_HANDLE handle : open) NdisCloseConfiguration(handle);
}

const MiniportMisuse kMiniportMisuses[] = {
    {"oid_completed_twice", [](test_miniport::Faults& f) { f.complete_oid_twice = true; },
     [](host::Adapter& a) { EXPECT_EQ(a.query(OID_GEN_VENDOR_ID, 4).status, NDIS_STATUS_SUCCESS); },
     "NdisMOidRequestComplete", "completed twice"},
    {"send_completed_twice", [](test_miniport::Faults& f) { f.complete_send_twice = true; },
     [](host::Adapter& a) { a.send({{1, 2, 3}}); }, "NdisMSendNetBufferListsComplete", "completed twice"},
    {"config_handle_leaked", [](test_miniport::Faults& f) { f.keep_config_open = true; }, nullptr, "MiniportHaltEx",
     "configuration handle"},
};

// The generator names each instance by its name field, so a failure reads as
// .../oid_completed_twice.
INSTANTIATE_TEST_SUITE_P(Ndis, MiniportMisuseTest, ::testing::ValuesIn(kMiniportMisuses),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NdisTest, FileLeftMappedIsNamedAtHalt) {
    test_miniport::faults.leave_file_mapped = true;
    ndis.files().put("testfw.bin", {1, 2, 3});
    host::Adapter& adapter = start_adapter();
    adapter.halt();
    // The halt check names the file as it was put in the store and reports that it is still
    // mapped.
    expect_violation("MiniportHaltEx", "file 'testfw.bin' (mapped) still allocated");
    // Tidy up as the driver should have, so the machine's end check stays quiet.
    auto& files = ndis.objects().files;
    ASSERT_EQ(files.size(), 1u);
    NDIS_HANDLE handle = const_cast<void*>(files.begin()->first);
    // The file is unmapped before it is closed, the order the driver itself should have used.
    NdisUnmapFile(handle);
    NdisCloseFile(handle);
    driver->unload();
    expect_clean();
}

TEST_F(NdisTest, FailedEntryMustLeaveNothingRegistered) {
    // With the driver's options call failing, its entry returns failure, and the host finds the
    // driver neither loaded nor registered.
    test_miniport::faults.set_options_fails = true;
    host::Driver& failed = ndis.load(test_miniport::driver_entry, {"testmp"});
    EXPECT_FALSE(failed.loaded());
    EXPECT_EQ(failed.entry_status(), NDIS_STATUS_FAILURE);
    EXPECT_FALSE(failed.registered());
    expect_clean();
}

TEST_F(NdisTest, RegistrationFailureFromTheFaultPlanReachesDriverEntry) {
    // The failure comes from the host's fault plan, and driver entry passes the status it received
    // back out.
    machine.faults().fail_call("NdisMRegisterMiniportDriver", 1, NDIS_STATUS_RESOURCES);
    host::Driver& failed = ndis.load(test_miniport::driver_entry, {"testmp"});
    EXPECT_EQ(failed.entry_status(), NDIS_STATUS_RESOURCES);
    EXPECT_FALSE(failed.registered());
    expect_clean();
}

TEST_F(NdisTest, UnloadThatForgetsToDeregisterIsCaught) {
    // Unload returns with the driver still registered, and the host reports it under
    // MiniportDriverUnload.
    test_miniport::faults.skip_deregister = true;
    host::Adapter& adapter = start_adapter();
    adapter.halt();
    driver->unload();
    expect_violation("MiniportDriverUnload", "still registered");
}

TEST_F(NdisTest, DeregisteringTwiceIsCaught) {
    host::Adapter& adapter = start_adapter();
    adapter.halt();
    NdisMDeregisterMiniportDriver(driver->handle());
    driver->unload();  // the miniport's unload deregisters a second time
    expect_violation("NdisMDeregisterMiniportDriver", "is not registered");
}

// Direct misuse on an adapter without a driver: a small fixture that shows one fault each.
class NdisObjectMisuseTest : public NdisTest {
protected:
    // An adapter added straight to the host with no driver loaded, so the NDIS calls below run
    // without a miniport around them.
    host::Adapter& adapter = ndis.add_adapter();
};

// Shared with the timer callback through its context pointer. It keeps the timer handle so the
// callback can free its own timer.
struct TimerProbe {
    NDIS_HANDLE timer = nullptr;
    bool free_inside = false;
    int runs = 0;
};

// The second argument is the context given in the timer characteristics, which here is the probe.
void probe_timer_function(PVOID, PVOID context, PVOID, PVOID) {
    auto* probe = static_cast<TimerProbe*>(context);
    ++probe->runs;
    if (probe->free_inside) NdisFreeTimerObject(probe->timer);
}

TEST_F(NdisObjectMisuseTest, TimerFreedWhileItsFunctionRunsIsCaughtAndStillReleased) {
    TimerProbe probe;
    probe.free_inside = true;
    // The header is revision 1 with size 16, followed by the tag, the callback and the probe as
    // its context.
    NDIS_TIMER_CHARACTERISTICS ch{{NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, 1, 16}, 0x7254534d, probe_timer_function,
                                  &probe};
    ASSERT_EQ(NdisAllocateTimerObject(adapter.handle(), &ch, &probe.timer), NDIS_STATUS_SUCCESS);
    LARGE_INTEGER due;
    // A negative due time is relative, in 100 ns units, so the timer fires after 100 µs. A period
    // of 0 makes it fire once.
    due.QuadPart = -1000;
    NdisSetTimerObject(probe.timer, due, 0, nullptr);
    machine.run_until_idle();
    EXPECT_EQ(probe.runs, 1);
    expect_violation("NdisFreeTimerObject", "freed while its function runs");
    // Although the free came from inside the callback, the timer is still removed and nothing
    // stays on the ledger.
    EXPECT_TRUE(ndis.timers().empty());
    EXPECT_EQ(machine.ledger().count(), 0u);
}

// Counts its runs through the int passed as context.
void idle_routine(PVOID context, NDIS_HANDLE) { ++*static_cast<int*>(context); }

TEST_F(NdisObjectMisuseTest, WorkItemFreedWhileQueuedIsCaughtAndNeverRuns) {
    int runs = 0;
    NDIS_HANDLE item = NdisAllocateIoWorkItem(adapter.handle());
    ASSERT_NE(item, nullptr);
    NdisQueueIoWorkItem(item, idle_routine, &runs);
    // Freeing the item while it is still queued is reported, and the queued run is dropped, which
    // the zero run count confirms.
    NdisFreeIoWorkItem(item);
    machine.run_until_idle();
    EXPECT_EQ(runs, 0);
    expect_violation("NdisFreeIoWorkItem", "freed while queued");
    EXPECT_EQ(machine.ledger().count(), 0u);
}

TEST_F(NdisObjectMisuseTest, WorkItemQueuedTwiceIsCaught) {
    int runs = 0;
    NDIS_HANDLE item = NdisAllocateIoWorkItem(adapter.handle());
    NdisQueueIoWorkItem(item, idle_routine, &runs);
    NdisQueueIoWorkItem(item, idle_routine, &runs);
    // Without interleaving the item cannot run between the two queue calls, so the second call
    // always finds it still queued.
    if (!machine.interleaving()) {
        expect_violation("NdisQueueIoWorkItem", "already queued");
        machine.run_until_idle();
        EXPECT_EQ(runs, 1);
    } else {
        // Another processor may run the item between the two calls: then the second is legal and runs it again.
        machine.run_until_idle();
        const auto violations = machine.take_violations();
        // One run means the second queue found the item still queued, which gives exactly one
        // violation. Two runs mean it did not, which gives none.
        EXPECT_EQ(violations.size(), runs == 1 ? 1u : 0u);
        EXPECT_GE(runs, 1);
        EXPECT_LE(runs, 2);
        for (const auto& v : violations) EXPECT_NE(v.message.find("already queued"), std::string::npos) << v.message;
    }
    NdisFreeIoWorkItem(item);
    expect_clean();
}

TEST_F(NdisObjectMisuseTest, CompletionCallsWithNothingPendingAreCaught) {
    struct Case {
        std::function<void()> call;
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {[&] { NdisMPauseComplete(adapter.handle()); }, "NdisMPauseComplete", "nothing is pending"},
        {[&] { NdisMRestartComplete(adapter.handle(), NDIS_STATUS_SUCCESS); }, "NdisMRestartComplete",
         "nothing is pending"},
        {[&] { NdisMResetComplete(adapter.handle(), NDIS_STATUS_SUCCESS, FALSE); }, "NdisMResetComplete",
         "nothing is pending"},
        {[&] { NdisMIdleNotificationComplete(adapter.handle()); }, "NdisMIdleNotificationComplete",
         "no idle notification is pending"},
        {[&] {
             // A zeroed request that was never passed to the miniport.
             NDIS_OID_REQUEST request{};
             NdisMOidRequestComplete(adapter.handle(), &request, NDIS_STATUS_SUCCESS);
         },
         "NdisMOidRequestComplete", "never handed to this adapter"},
        {[&] { NdisMPauseComplete(reinterpret_cast<NDIS_HANDLE>(0x1234)); }, "NdisMPauseComplete",
         "not a miniport adapter handle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.call();
        // The check runs after each call, so every case must raise its own violation.
        expect_violation(c.name, c.text);
    }
}

TEST_F(NdisObjectMisuseTest, ListsTheMiniportDoesNotOwnCannotBeCompletedOrFreed) {
    // A list from the driver's own pool was never sent; a list NDIS sent is completed, not freed.
    NET_BUFFER_LIST_POOL_PARAMETERS parameters{{NDIS_OBJECT_TYPE_DEFAULT, 1, 16}, 0, TRUE, 0, 0x6c6f6f50, 0};
    NDIS_HANDLE pool = NdisAllocateNetBufferListPool(adapter.handle(), &parameters);
    NET_BUFFER_LIST* own = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, nullptr, 0, 0);
    // A list from the driver's own pool cannot be completed as a send.
    NdisMSendNetBufferListsComplete(adapter.handle(), own, 0);
    expect_violation("NdisMSendNetBufferListsComplete", "driver's own pool");

    NET_BUFFER_LIST* sent = adapter.make_send_chain({{{1, 2}}});
    // A list NDIS sent must be completed, not freed. Completing it next gives no violation.
    NdisFreeNetBufferList(sent);
    expect_violation("NdisFreeNetBufferList", "sent by NDIS");
    NdisMSendNetBufferListsComplete(adapter.handle(), sent, 0);
    expect_clean();

    NdisFreeNetBufferListPool(pool);
    // Freeing the pool while the driver's own list is still allocated is reported with the count
    // of lists left.
    expect_violation("NdisFreeNetBufferListPool", "1 list(s) still allocated");
    // The remaining list can still be freed afterwards with no new violation.
    NdisFreeNetBufferList(own);
    expect_clean();
}

}  // namespace ndis_misuse_test
