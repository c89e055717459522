// Driver entry and unload through the NDIS host: characteristics, registrations made and undone, failed loads.
#include <gtest/gtest.h>

#include "control/pavo_miniport.h"
#include "frame/pavo_driver.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_ndis6.h"
#include "host/bugcheck_host.h"
#include "host/ndis_host.h"
#include "host/routines_host.h"
#include "wireless_fixture.h"

namespace driver_test {

using wireless_test::WirelessTest;

// Every test builds a fresh NdisHost over the fixture's machine. The driver-handle and
// crash-record globals are cleared first because, as globals, they keep whatever an earlier test's
// load left in them, and several tests check that they end up null.
class DriverTest : public WirelessTest {
protected:
    DriverTest() : ndis(machine) {
        pavo_miniport_driver_handle = nullptr;
        pavo_bugcheck_record = nullptr;
    }
    host::NdisHost ndis;
};

TEST_F(DriverTest, TheCharacteristicsHoldExactlyTheHandlerTable) {
    // Loading through the host runs pavo_driver_entry, which registers the characteristics read
    // below; entry_status is what the entry routine returned.
    host::Driver& driver = ndis.load(pavo_driver_entry);
    ASSERT_TRUE(driver.loaded());
    EXPECT_EQ(driver.entry_status(), STATUS_SUCCESS);
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& c = driver.characteristics();
    EXPECT_EQ(c.Header.Type, 0x8A);
    EXPECT_EQ(c.Header.Revision, 2);
    EXPECT_EQ(c.Header.Size, 80);
    EXPECT_EQ(c.MajorNdisVersion, 6);
    EXPECT_EQ(c.MinorNdisVersion, 30);
    EXPECT_EQ(c.MajorDriverVersion, 0);
    EXPECT_EQ(c.MinorDriverVersion, 0);
    EXPECT_EQ(c.Flags, 0u);
    EXPECT_EQ(c.SetOptionsHandler, &pavo_ndis::set_options_handler);
    EXPECT_EQ(c.InitializeHandlerEx, &pavo_ndis::initialize_handler_ex);
    EXPECT_EQ(c.HaltHandlerEx, &pavo_ndis::halt_handler_ex);
    EXPECT_EQ(c.UnloadHandler, &pavo_ndis::unload_handler);
    EXPECT_EQ(c.PauseHandler, &pavo_ndis::pause_handler);
    EXPECT_EQ(c.RestartHandler, &pavo_ndis::restart_handler);
    EXPECT_EQ(c.OidRequestHandler, &pavo_ndis::oid_request_handler);
    EXPECT_EQ(c.SendNetBufferListsHandler, &pavo_ndis::send_net_buffer_lists_handler);
    EXPECT_EQ(c.ReturnNetBufferListsHandler, &pavo_ndis_return_net_buffer_lists);
    EXPECT_EQ(c.CancelSendHandler, &pavo_ndis::cancel_send_handler);
    // Both the hang-check and reset slots must stay empty, because the driver registers neither
    // handler.
    EXPECT_EQ(c.CheckForHangHandlerEx, nullptr);
    EXPECT_EQ(c.ResetHandlerEx, nullptr);
    EXPECT_EQ(c.DevicePnPEventNotifyHandler, &pavo_ndis::device_pnp_event_notify_handler);
    EXPECT_EQ(c.ShutdownHandlerEx, &pavo_ndis::shutdown_handler_ex);
    EXPECT_EQ(c.CancelOidRequestHandler, &pavo_ndis::cancel_oid_request_handler);
    EXPECT_EQ(c.DirectOidRequestHandler, &pavo_ndis::direct_oid_request_handler);
    // The direct-OID cancel slot holds the same function as the ordinary OID cancel slot, so one
    // handler serves both kinds of request.
    EXPECT_EQ(c.CancelDirectOidRequestHandler, c.CancelOidRequestHandler);

    // Set-options registered the selective-suspend handlers.
    const NDIS_MINIPORT_SS_CHARACTERISTICS* ss = driver.selective_suspend();
    // The selective-suspend block exists only because the set-options handler ran during load and
    // registered it.
    ASSERT_NE(ss, nullptr);
    EXPECT_EQ(ss->Header.Type, 0xB4);
    EXPECT_EQ(ss->Header.Revision, 1);
    EXPECT_EQ(ss->Header.Size, 16);
    EXPECT_EQ(ss->IdleNotificationHandler, &pavo_ndis::miniport_idle_notification);
    EXPECT_EQ(ss->CancelIdleNotificationHandler, &pavo_ndis::miniport_cancel_idle_notification);
    driver.unload();
}

TEST_F(DriverTest, LoadRegistersEverythingQuietlyAndUnloadUndoesItOnce) {
    // The host switches tracing on and the globals are dirtied before load. The checks below then
    // prove that entry restores the default debug mask and clears the tracing flag, and that load
    // still writes no trace message.
    host::trace_enable(PAVO_TRACE_CONTROL_GUID, 0, 0x1);
    pavo_tracing_enabled = 1;  // left on by an earlier load: entry resets it before anything could be written
    pavo_debug_mask = 0xFFFFFFFF;
    host::Driver& driver = ndis.load(pavo_driver_entry);
    ASSERT_TRUE(driver.loaded());
    EXPECT_EQ(pavo_miniport_driver_handle, driver.handle());
    EXPECT_EQ(pavo_debug_mask, PAVO_DEFAULT_DEBUG_MASK);
    EXPECT_EQ(pavo_tracing_enabled, 0u);
    EXPECT_EQ(pavo_global_adapter, nullptr);
    EXPECT_EQ(pavo_ndis_versions.ndis_major, 6);
    EXPECT_EQ(pavo_ndis_versions.ndis_minor, 30);
    EXPECT_EQ(host::trace_registration_count(PAVO_TRACE_CONTROL_GUID), 1u);
    EXPECT_EQ(host::bugcheck_callback_count(), 1u);
    EXPECT_TRUE(host::take_trace_messages().empty());

    driver.unload();
    // Unload deregisters exactly once and clears the global handle, the trace registration and the
    // crash callback.
    EXPECT_EQ(driver.deregistrations(), 1);
    EXPECT_EQ(pavo_miniport_driver_handle, nullptr);
    EXPECT_EQ(host::trace_registration_count(PAVO_TRACE_CONTROL_GUID), 0u);
    EXPECT_EQ(host::bugcheck_callback_count(), 0u);
    pavo_deregister_miniport_driver();  // a second deregistration finds no handle
    EXPECT_EQ(driver.deregistrations(), 1);
}

TEST_F(DriverTest, AFailedRegistrationReturnsNdisStatusAndLeavesNothingBehind) {
    // Only the first call to the registration routine fails, with the bad-characteristics status,
    // which the entry must pass back unchanged.
    machine.faults().fail_call("NdisMRegisterMiniportDriver", 1, NDIS_STATUS_BAD_CHARACTERISTICS);
    host::Driver& driver = ndis.load(pavo_driver_entry);
    EXPECT_FALSE(driver.loaded());
    EXPECT_EQ(driver.entry_status(), NDIS_STATUS_BAD_CHARACTERISTICS);
    EXPECT_EQ(pavo_miniport_driver_handle, nullptr);
    EXPECT_EQ(host::trace_registration_count(PAVO_TRACE_CONTROL_GUID), 0u);
    EXPECT_EQ(host::bugcheck_callback_count(), 0u);
    // A failed load leaves no crash record behind and never calls deregistration.
    EXPECT_EQ(pavo_bugcheck_record, nullptr);
    EXPECT_EQ(driver.deregistrations(), 0);
    expect_no_violations();
}

TEST_F(DriverTest, WithoutTheTracingRoutinesOrACrashCallbackTheDriverStillLoads) {
    // With the tracing routine unavailable and the crash-callback registration failing, load must
    // still succeed with neither registered.
    host::withdraw_routine("EtwRegister");
    machine.faults().fail_call("KeRegisterBugCheckReasonCallback");
    host::Driver& driver = ndis.load(pavo_driver_entry);
    ASSERT_TRUE(driver.loaded());
    EXPECT_EQ(host::trace_registration_count(PAVO_TRACE_CONTROL_GUID), 0u);
    EXPECT_EQ(host::bugcheck_callback_count(), 0u);
    driver.unload();
    expect_no_violations();
}

TEST_F(DriverTest, HandlersCalledWithoutAnAdapterAnswerWithoutTouchingOne) {
    host::Driver& driver = ndis.load(pavo_driver_entry);
    ASSERT_TRUE(driver.loaded());
    // Each handler is called with a null adapter context. The ones that return a status answer a
    // fixed refusal, and the void ones must return without touching anything, which
    // expect_no_violations checks.
    EXPECT_EQ(pavo_ndis::pause_handler(nullptr, nullptr), NDIS_STATUS_FAILURE);
    EXPECT_EQ(pavo_ndis::restart_handler(nullptr, nullptr), NDIS_STATUS_FAILURE);
    EXPECT_EQ(pavo_ndis::oid_request_handler(nullptr, nullptr), NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(pavo_ndis::miniport_idle_notification(nullptr, FALSE), NDIS_STATUS_BUSY);
    pavo_ndis::shutdown_handler_ex(nullptr, NdisShutdownPowerOff);
    pavo_ndis::cancel_oid_request_handler(nullptr, nullptr);
    driver.unload();
    expect_no_violations();
}

// Fails the first allocation of a load, then the second, and so on, each on a fresh machine. It
// stops once a load makes fewer allocations than the one chosen to fail, and every failed load
// must leave no registrations.
TEST(DriverLoadFaults, EachAllocationOfTheLoadFailingOnceEndsCleanly) {
    bool reached_end = false;
    std::uint64_t failures_injected = 0;
    for (std::uint64_t n = 1; n <= 32 && !reached_end; ++n) {
        SCOPED_TRACE(n);
        host::Machine machine;
        {
            host::NdisHost ndis(machine);
            pavo_miniport_driver_handle = nullptr;
            pavo_bugcheck_record = nullptr;
            machine.faults().fail_nth_allocation(n);
            host::Driver& driver = ndis.load(pavo_driver_entry);
            // If the load made, say, 5 allocations, n from 1 to 5 each inject a failure, and n = 6
            // sees 5 < 6, so that pass ran without a fault and ends the loop.
            reached_end = machine.faults().allocations_seen() < n;
            if (!reached_end) ++failures_injected;
            if (driver.loaded()) driver.unload();
            EXPECT_EQ(host::trace_registration_count(PAVO_TRACE_CONTROL_GUID), 0u);
            EXPECT_EQ(host::bugcheck_callback_count(), 0u);
        }
        // Checked after the host is destroyed, so anything a failed or unloaded driver still held
        // shows up as an outstanding ledger entry.
        EXPECT_EQ(machine.ledger().count(), 0u);
    }
    EXPECT_TRUE(reached_end);
    EXPECT_GE(failures_injected, 1u);
    // Restores the driver globals this test changed outside any fixture, for the tests that run
    // after it.
    pavo_init_driver_globals();
}

}  // namespace driver_test
