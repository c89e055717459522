// Registration, optional handlers, attributes, status indications and the pendable life-cycle calls.
#include <gtest/gtest.h>

#include <cstring>

#include "host/bugcheck_host.h"
#include "host/trace_host.h"
#include "ndis_fixture.h"
#include "platform/bugcheck.h"
#include "platform/trace.h"
#include "platform/ndis_status.h"
#include "platform/ndis_timer.h"
#include "scripted_miniport.h"

namespace ndis_registration_test {

using platform_test::NdisTest;
using platform_test::Script;
using platform_test::ScriptScope;

// Fixture that loads the scripted miniport driver and stops any adapters it started; helpers
// return references into the fixture's ndis host, so they stay valid only while the test runs.
class RegistrationTest : public NdisTest {
protected:
    // Unloads every driver that is still loaded, so a test that stops early leaves nothing
    // running. The loaded() check skips drivers the test already unloaded, which avoids unloading
    // them twice.
    ~RegistrationTest() override {
        for (host::Driver* d : ndis.drivers())
            if (d->loaded()) d->unload();
    }
    // Each call loads a new driver instance from the same scripted entry point and keeps it in
    // `driver`, which later steps such as add_adapter and unload use.
    host::Driver& load() {
        driver = &ndis.load(platform_test::scripted::driver_entry, {"scripted"});
        return *driver;
    }
    // Uses EXPECT rather than ASSERT so the adapter is still returned when start fails; the
    // failure is recorded and later checks run against whatever state the adapter reached.
    host::Adapter& start(host::AdapterConfig config = {}) {
        host::Adapter& adapter = load().add_adapter(std::move(config));
        EXPECT_EQ(adapter.start(), NDIS_STATUS_SUCCESS);
        return adapter;
    }
    // Declared before `scope` so the script is built before the scope takes it and is destroyed
    // after the scope ends.
    Script script;
    ScriptScope scope{script};
};

// Loads the driver once per case, each time with a different edit to the characteristics its entry
// point registers. Every case must fail driver entry with the listed status and leave the driver
// unregistered.
TEST_F(RegistrationTest, CharacteristicsNdisCannotUseAreRefused) {
    struct Case {
        const char* name;
        void (*edit)(NDIS_MINIPORT_DRIVER_CHARACTERISTICS&);
        NDIS_STATUS expected;
    };
    const Case cases[] = {
        {"wrong type", [](auto& c) { c.Header.Type = NDIS_OBJECT_TYPE_DEFAULT; }, NDIS_STATUS_BAD_CHARACTERISTICS},
        {"revision 2 of 72 bytes", [](auto& c) { c.Header.Size = 72; }, NDIS_STATUS_BAD_CHARACTERISTICS},
        {"NDIS 5", [](auto& c) { c.MajorNdisVersion = 5; }, NDIS_STATUS_BAD_VERSION},
        {"no pause handler", [](auto& c) { c.PauseHandler = nullptr; }, NDIS_STATUS_BAD_CHARACTERISTICS},
    };
    // SCOPED_TRACE tags any failure with the case name; assigning `characteristics` before load()
    // makes the edit apply to that load only.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script.characteristics = c.edit;
        host::Driver& d = load();
        EXPECT_EQ(d.entry_status(), c.expected);
        EXPECT_FALSE(d.registered());
    }
    expect_clean();
}

// The self-selective-suspend and PnP blocks are told apart by their header type and stored
// separately. A fault on the first NdisSetOptionalHandlers call makes driver entry return that
// status instead.
TEST_F(RegistrationTest, OptionalHandlerBlocksAreRecordedByType) {
    // Static so the captureless lambda below can use it, and so the test can compare the stored
    // IdleNotificationHandler against it after load.
    static NDIS_STATUS (*idle)(NDIS_HANDLE, BOOLEAN) = [](NDIS_HANDLE, BOOLEAN) { return NDIS_STATUS_BUSY; };
    script.set_options = [](NDIS_HANDLE driver_handle) {
        NDIS_MINIPORT_SS_CHARACTERISTICS ss{{NDIS_OBJECT_TYPE_MINIPORT_SS_CHARACTERISTICS, 1, 16}, 0, idle, nullptr};
        NDIS_STATUS status =
            NdisSetOptionalHandlers(driver_handle, reinterpret_cast<NDIS_DRIVER_OPTIONAL_HANDLERS*>(&ss));
        // A PnP block with only a header (size 24); the host keeps it, and the size recorded on
        // the driver is checked below.
        NDIS_MINIPORT_PNP_CHARACTERISTICS pnp{{NDIS_OBJECT_TYPE_MINIPORT_PNP_CHARACTERISTICS, 1, 24}};
        // The second block is set only if the first succeeded, so the returned status comes from
        // the first failing call.
        if (status == NDIS_STATUS_SUCCESS)
            status = NdisSetOptionalHandlers(driver_handle, reinterpret_cast<NDIS_DRIVER_OPTIONAL_HANDLERS*>(&pnp));
        return status;
    };
    host::Driver& d = load();
    ASSERT_TRUE(d.loaded());
    ASSERT_NE(d.selective_suspend(), nullptr);
    EXPECT_EQ(d.selective_suspend()->IdleNotificationHandler, idle);
    ASSERT_NE(d.pnp_characteristics(), nullptr);
    EXPECT_EQ(d.pnp_characteristics()->Header.Size, 24);
    d.unload();

    // The injected fault makes NdisSetOptionalHandlers fail with NDIS_STATUS_RESOURCES. The script
    // returns that status from driver entry, so the driver ends up unregistered.
    machine.faults().fail_call("NdisSetOptionalHandlers", 1, NDIS_STATUS_RESOURCES);
    host::Driver& refused = load();
    EXPECT_EQ(refused.entry_status(), NDIS_STATUS_RESOURCES);
    EXPECT_FALSE(refused.registered());
    expect_clean();
}

// The host copies attribute blocks and what they point to during NdisMSetMiniportAttributes.
// Changes the driver makes to its own buffers afterwards must not appear in the adapter's records.
TEST_F(RegistrationTest, AttributesAreCopiedDuringTheCall) {
    // With skip_attributes the script sets no attributes itself. This handler calls
    // set_default_attributes first so registration comes before general, as the host requires.
    script.skip_attributes = true;
    script.initialize = [this](NDIS_HANDLE handle) {
        NDIS_STATUS status = platform_test::scripted::set_default_attributes(handle);
        NDIS_OID oids[] = {OID_GEN_LINK_SPEED, OID_GEN_XMIT_OK};
        UCHAR pm[NDIS_SIZEOF_PNP_CAPABILITIES] = {1, 2, 3, 4};
        NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES general{};
        general.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, 1, 208};
        general.MtuSize = 1500;
        general.SupportedOidList = oids;
        general.SupportedOidListLength = sizeof(oids);
        general.PowerManagementCapabilities = reinterpret_cast<NDIS_PNP_CAPABILITIES*>(pm);
        // Its status replaces the one from set_default_attributes and is what initialize returns.
        status = NdisMSetMiniportAttributes(handle, reinterpret_cast<NDIS_MINIPORT_ADAPTER_ATTRIBUTES*>(&general));
        oids[0] = 0;  // the driver's copy changes after the call; the record must not
        pm[0] = 0;
        // Hand-built offload block: a 4-byte NDIS_OBJECT_HEADER followed by three ULONGs, 16 bytes
        // in all, matching the header's size field.
        struct {
            NDIS_OBJECT_HEADER header;
            ULONG words[3];
        } offload{{NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES, 1, 16}, {7, 8, 9}};
        NdisMSetMiniportAttributes(handle, reinterpret_cast<NDIS_MINIPORT_ADAPTER_ATTRIBUTES*>(&offload));
        // A third set, which fails through an injected fault; it must return NDIS_STATUS_RESOURCES
        // and add no second offload record.
        machine.faults().fail_call("NdisMSetMiniportAttributes", 1, NDIS_STATUS_RESOURCES);
        EXPECT_EQ(NdisMSetMiniportAttributes(handle, reinterpret_cast<NDIS_MINIPORT_ADAPTER_ATTRIBUTES*>(&offload)),
                  NDIS_STATUS_RESOURCES);
        return status;
    };
    host::Adapter& adapter = start();
    EXPECT_EQ(adapter.context(), &script.context_marker);
    // Still LINK_SPEED first, although oids[0] was zeroed after the call, so the list was copied.
    EXPECT_EQ(adapter.supported_oids(), (std::vector<NDIS_OID>{OID_GEN_LINK_SPEED, OID_GEN_XMIT_OK}));
    ASSERT_NE(adapter.general_attributes(), nullptr);
    EXPECT_EQ(adapter.general_attributes()->MtuSize, 1500u);
    // Reads 1, not the 0 written to pm[0] afterwards, so the capabilities bytes were copied too.
    EXPECT_EQ(reinterpret_cast<const UCHAR*>(adapter.general_attributes()->PowerManagementCapabilities)[0], 1);
    const host::AttributeRecord* offload = adapter.attribute(NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES);
    ASSERT_NE(offload, nullptr);
    EXPECT_EQ(offload->bytes().size(), 16u);
    // Byte 12 is the low byte of words[2]; on a little-endian host that byte is 9.
    EXPECT_EQ(offload->bytes()[12], 9);
    expect_clean();
}

// First run: only general attributes are set, with no registration attributes, which gives two
// violations. Second run: initialize fails while still holding a timer, which the host reports as
// a leak.
TEST_F(RegistrationTest, InitialisationMustSetItsAttributesInOrderAndReleaseEverythingWhenItFails) {
    script.skip_attributes = true;
    script.initialize = [](NDIS_HANDLE handle) {
        NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES general{};
        general.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, 2, 208};
        NdisMSetMiniportAttributes(handle, reinterpret_cast<NDIS_MINIPORT_ADAPTER_ATTRIBUTES*>(&general));
        return NDIS_STATUS_SUCCESS;
    };
    host::Adapter& adapter = load().add_adapter();
    adapter.initialize();
    // Expects exactly two lines: general attributes set before registration, and initialize
    // returning without registration attributes.
    const auto lines = take_violation_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("before the registration attributes"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("without registration attributes"), std::string::npos) << lines[1];
    // Halts the first adapter so the second run starts from a driver with no live adapters.
    adapter.halt();

    NDIS_HANDLE timer = nullptr;
    script.skip_attributes = false;
    // Captures `timer` by reference so the test can free the leaked timer itself after the
    // violation is checked.
    script.initialize = [&](NDIS_HANDLE handle) {
        NDIS_TIMER_CHARACTERISTICS ch{{NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, 1, 16}, 0x4c6b6165, nullptr, nullptr};
        ch.TimerFunction = [](PVOID, PVOID, PVOID, PVOID) {};
        NdisAllocateTimerObject(handle, &ch, &timer);
        return NDIS_STATUS_RESOURCES;  // fails, forgetting the timer
    };
    host::Adapter& second = driver->add_adapter();
    EXPECT_EQ(second.initialize(), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(second.state(), host::AdapterState::Halted);
    // The violation names the leaked timer by its tag, as the host formats it from the
    // characteristics.
    expect_violation("MiniportInitializeEx", "timer tag 'eakL'");
    // Freed here so the leaked timer does not outlive the test.
    NdisFreeTimerObject(timer);
}

// NdisMIndicateStatusEx copies the status buffer into the adapter's record. A null SourceHandle is
// reported, and error-log entries keep their code and values.
TEST_F(RegistrationTest, StatusIndicationsAreDeepCopiesFromTheAdapter) {
    host::Adapter& adapter = start();
    // Two ULONGs give an 8-byte buffer. On a little-endian host the record reads 11 00 00 00 22 00
    // 00 00.
    ULONG buffer[2] = {0x11, 0x22};
    NDIS_STATUS_INDICATION indication{};
    indication.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, 1, NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
    indication.SourceHandle = adapter.handle();
    indication.PortNumber = 2;
    indication.StatusCode = NDIS_STATUS_MEDIA_SPECIFIC_INDICATION;
    indication.StatusBuffer = buffer;
    indication.StatusBufferSize = sizeof(buffer);
    NdisMIndicateStatusEx(adapter.handle(), &indication);
    // Changed after the call; the record checked below still starts with 0x11, so it was copied.
    buffer[0] = 0;
    ASSERT_EQ(adapter.status_indications().size(), 1u);
    const auto& record = adapter.status_indications()[0];
    EXPECT_EQ(record.port, 2u);
    EXPECT_EQ(record.buffer, (std::vector<UCHAR>{0x11, 0, 0, 0, 0x22, 0, 0, 0}));
    expect_clean();

    // The same indication with its source cleared must be reported by NdisMIndicateStatusEx.
    indication.SourceHandle = nullptr;
    NdisMIndicateStatusEx(adapter.handle(), &indication);
    expect_violation("NdisMIndicateStatusEx", "SourceHandle");

    // Count 2 followed by the two values 5 and 6, which the error-log record keeps in order.
    NdisWriteErrorLogEntry(adapter.handle(), 0xC0050014, 2, 5u, 6u);
    ASSERT_EQ(adapter.error_log().size(), 1u);
    EXPECT_EQ(adapter.error_log()[0].code, 0xC0050014u);
    EXPECT_EQ(adapter.error_log()[0].values, (std::vector<ULONG>{5, 6}));
}

// The bus-given PDO and resource list pass through to NdisMGetDeviceProperty and the init
// parameters, along with the context registered at AddDevice time. An adapter with no next device
// object reports null for it.
TEST_F(RegistrationTest, DevicePropertyAndInitParametersCarryWhatTheBusGave) {
    DEVICE_OBJECT pdo{};
    pdo.StackSize = 3;
    // Used only for its address; the test checks that the same pointer comes back as
    // AllocatedResources.
    int resources = 0;
    host::AdapterConfig config;
    config.physical_device_object = &pdo;
    config.allocated_resources = reinterpret_cast<NDIS_RESOURCE_LIST*>(&resources);
    DEVICE_OBJECT* physical = nullptr;
    DEVICE_OBJECT* functional = nullptr;
    DEVICE_OBJECT* next = nullptr;
    script.initialize = [&](NDIS_HANDLE handle) {
        NdisMGetDeviceProperty(handle, &physical, &functional, &next, nullptr, nullptr);
        return NDIS_STATUS_SUCCESS;
    };
    host::Driver& d = load();
    host::Adapter& adapter = d.add_adapter(std::move(config));
    // What AddDevice registers comes back in the initialise parameters.
    int add_device_context = 0;
    // Registered on the adapter before start, as AddDevice would; MiniportAddDeviceContext in the
    // init parameters must then carry the same pointer.
    NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES add{{NDIS_OBJECT_TYPE_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES,
                                                          1, 12},
                                                         &add_device_context};
    NdisMSetMiniportAttributes(adapter.handle(), reinterpret_cast<NDIS_MINIPORT_ADAPTER_ATTRIBUTES*>(&add));
    EXPECT_EQ(adapter.add_device_context(), &add_device_context);
    ASSERT_EQ(adapter.start(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(script.last_init.Header.Type, NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS);
    EXPECT_EQ(script.last_init.AllocatedResources, reinterpret_cast<NDIS_RESOURCE_LIST*>(&resources));
    EXPECT_EQ(script.last_init.MiniportAddDeviceContext, &add_device_context);
    EXPECT_EQ(physical, &pdo);
    // With no filter in between, the next-lower device object is the PDO itself.
    EXPECT_EQ(next, &pdo);
    // One more than the PDO's StackSize of 3, since the functional object sits one level above it.
    EXPECT_EQ(functional->StackSize, 4);

    host::AdapterConfig lone;
    // Built without a next device object, so NdisMGetDeviceProperty must write null into `next`
    // during this second start.
    lone.no_next_device_object = true;
    host::Adapter& without = d.add_adapter(std::move(lone));
    ASSERT_EQ(without.start(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(next, nullptr);
    EXPECT_NE(physical, nullptr);
    expect_clean();
}

// A pause that pends without completing is reported, and so is one that fails. A pause with a send
// still outstanding is reported too, until the test completes that send.
TEST_F(RegistrationTest, PauseMustCompleteSucceedAndLeaveNoSendBehind) {
    bool pend = true;
    // Reads `pend` by reference on each pause, so the same handler first pends and later fails.
    script.pause = [&] { return pend ? NDIS_STATUS_PENDING : NDIS_STATUS_FAILURE; };
    host::Adapter& adapter = start();
    adapter.pause();
    auto lines = take_violation_lines();
    ASSERT_EQ(lines.size(), 2u);
    // Only the first of the two lines is matched here; it names the adapter whose pend was never
    // completed.
    EXPECT_NE(lines[0].find("NdisMPauseComplete: pause of adapter0 was pended and never completed"), std::string::npos)
        << lines[0];
    pend = false;
    // With pend false the next pause returns NDIS_STATUS_FAILURE rather than pending.
    ASSERT_EQ(adapter.restart(), NDIS_STATUS_SUCCESS);
    adapter.send({{1}});  // the scripted miniport never completes sends
    adapter.pause();
    lines = take_violation_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("pause must succeed"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("1 send(s) not yet completed"), std::string::npos) << lines[1];
    // Completes the stranded send so expect_clean finds nothing outstanding.
    NdisMSendNetBufferListsComplete(adapter.handle(), adapter.sends()[0].nbl, 0);
    expect_clean();
}

// An idle notification may be confirmed only while it is pending. Once completed, a further
// confirm is a violation. Halting with one pending first calls the cancel handler, which completes
// it.
TEST_F(RegistrationTest, IdleNotificationIsConfirmedCompletedAndCancelledBeforeHalt) {
    // Static so the captureless cancel handler can reach the script's adapter handle; set before
    // load so the handler sees this test's script.
    static Script* active = nullptr;
    active = &script;
    script.set_options = [](NDIS_HANDLE driver_handle) {
        // The idle handler always pends. The cancel handler completes the notification at once,
        // which is what lets halt finish cleanly below.
        NDIS_MINIPORT_SS_CHARACTERISTICS ss{{NDIS_OBJECT_TYPE_MINIPORT_SS_CHARACTERISTICS, 1, 16}, 0,
                                            [](NDIS_HANDLE, BOOLEAN) { return NDIS_STATUS_PENDING; },
                                            [](NDIS_HANDLE) { NdisMIdleNotificationComplete(active->adapter_handle); }};
        return NdisSetOptionalHandlers(driver_handle, reinterpret_cast<NDIS_DRIVER_OPTIONAL_HANDLERS*>(&ss));
    };
    host::Adapter& adapter = start();
    EXPECT_EQ(adapter.idle_notification(false), NDIS_STATUS_PENDING);
    // Accepted because the notification from the line above is still pending; the power state is
    // recorded in order.
    NdisMIdleNotificationConfirm(adapter.handle(), NdisDeviceStateD2);
    EXPECT_EQ(adapter.idle_confirmations(), std::vector<NDIS_DEVICE_POWER_STATE>{NdisDeviceStateD2});
    NdisMIdleNotificationComplete(adapter.handle());
    NdisMIdleNotificationConfirm(adapter.handle(), NdisDeviceStateD2);
    // The notification completed just before, so this second confirm has nothing to attach to.
    expect_violation("NdisMIdleNotificationConfirm", "no idle notification is pending");

    // Pending again, now with the flag set to true; it is left pending for halt to cancel.
    EXPECT_EQ(adapter.idle_notification(true), NDIS_STATUS_PENDING);
    adapter.halt();  // cancels the pending notification first
    expect_clean();
}


// Removing an adapter first delivers a PnP event and then halts it, and the adapter is dropped
// from the host's list. A later adapter starts normally, and the removed adapter's old handle is
// no longer accepted.
TEST_F(RegistrationTest, SurpriseRemovalTellsTheMiniportThenHaltsAndANewArrivalStartsAfresh) {
    std::vector<std::string> seen;
    // Both handlers record the numeric enum value they receive, so the expected strings are those
    // values as formatted by std::to_string.
    script.pnp = [&](NET_DEVICE_PNP_EVENT* event) { seen.push_back("pnp " + std::to_string(event->DevicePnPEvent)); };
    script.halt = [&](NDIS_HALT_ACTION action) { seen.push_back("halt " + std::to_string(action)); };
    host::Adapter& first = start();
    ndis.remove_adapter(first);
    EXPECT_EQ(seen, (std::vector<std::string>{"pnp 2", "halt 3"}));
    EXPECT_TRUE(ndis.adapters().empty());
    EXPECT_EQ(first.state(), host::AdapterState::Halted);

    host::Adapter& second = driver->add_adapter();
    ASSERT_EQ(second.start(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ndis.adapters(), std::vector<host::Adapter*>{&second});
    // The first adapter's handle is stale after removal, so NDIS calls on it are reported.
    NdisMPauseComplete(first.handle());
    expect_violation("NdisMPauseComplete", "not a miniport adapter handle");
    driver->unload();  // while `seen` still lives
    EXPECT_EQ(seen.back(), "halt 0");
}

// NdisMRemoveMiniport called twice from inside a handler leads to one halt. The halt comes only
// after the handler returns and the machine runs its queued work.
TEST_F(RegistrationTest, AReportedDeviceFailureHaltsTheAdapterOnceAfterTheReportingHandlerReturns) {
    std::vector<std::string> seen;
    script.halt = [&](NDIS_HALT_ACTION action) { seen.push_back("halt " + std::to_string(action)); };
    script.oid = [&](NDIS_OID_REQUEST*) {
        // Reported twice from inside a handler: nothing is halted under it, and only once after it.
        EXPECT_EQ(NdisMRemoveMiniport(script.adapter_handle), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(NdisMRemoveMiniport(script.adapter_handle), NDIS_STATUS_SUCCESS);
        seen.push_back("oid returns");
        return NDIS_STATUS_SUCCESS;
    };
    host::Adapter& adapter = start();
    // The query runs the oid handler, which reports the failure twice and returns before any halt.
    adapter.query(OID_GEN_VENDOR_ID, 4);
    // The deferred halt is queued work, so it happens here and not inside the handler.
    machine.run_until_idle();
    EXPECT_EQ(seen, (std::vector<std::string>{"oid returns", "halt 4"}));  // NdisHaltDeviceFailed
    // Both reports are counted, even though only one halt follows.
    EXPECT_EQ(adapter.failure_reports(), 2);
    EXPECT_EQ(adapter.state(), host::AdapterState::Halted);
    EXPECT_TRUE(ndis.adapters().empty());
    expect_clean();
}

// At DEVICE_LEVEL, NdisMRemoveMiniport returns NDIS_STATUS_FAILURE and reports an IRQL violation,
// and the report is not counted.
TEST_F(RegistrationTest, ADeviceFailureReportedAboveDispatchIsCaught) {
    host::Adapter& adapter = start();
    KIRQL old = PASSIVE_LEVEL;
    KeRaiseIrql(DEVICE_LEVEL, &old);
    EXPECT_EQ(NdisMRemoveMiniport(adapter.handle()), NDIS_STATUS_FAILURE);
    KeLowerIrql(old);
    expect_violation("NdisMRemoveMiniport", "allowed up to");
    // A refused report leaves the count at zero, so no halt was scheduled.
    EXPECT_EQ(adapter.failure_reports(), 0);
    driver->unload();
}

// Do-nothing callbacks; they exist so the ETW and bug-check registrations below have valid
// function pointers.
void no_enable(const GUID*, ULONG, UCHAR, ULONGLONG, ULONGLONG, EVENT_FILTER_DESCRIPTOR*, PVOID) {}
void no_dump(KBUGCHECK_CALLBACK_REASON, KBUGCHECK_REASON_CALLBACK_RECORD*, PVOID, ULONG) {}

TEST_F(RegistrationTest, RegistrationsLeftAfterUnloadAreNamed) {
    // Statics so the captureless set_options lambda can use them, and so the registrations stay
    // valid after unload until the test deregisters them.
    static const GUID kProvider = *host::parse_guid("5d1f0a36-8f1e-4b7a-9f1d-0c8e7a6b5c4d");
    static REGHANDLE provider = 0;
    static KBUGCHECK_REASON_CALLBACK_RECORD record;
    // Registers a trace provider and a bug-check reason callback during driver entry and leaves
    // both registered, so unload has something to report.
    script.set_options = [](NDIS_HANDLE) {
        EtwRegister(&kProvider, no_enable, nullptr, &provider);
        KeInitializeCallbackRecord(&record);
        KeRegisterBugCheckReasonCallback(&record, no_dump, KbCallbackSecondaryDumpData,
                                         reinterpret_cast<UCHAR*>(const_cast<char*>("scripted")));
        return NDIS_STATUS_SUCCESS;
    };
    host::Driver& d = load();
    // Enables the provider at level 5 with all keyword bits set, so the message below is captured.
    host::trace_enable(kProvider, 5, ~0ull);
    const char line[] = "[PAVO I   12 scripted          ] hello\n";
    // sizeof(line) includes the terminating NUL; the stored trace line drops the trailing newline,
    // as the comparison below shows.
    WmiTraceMessage(provider, 0, nullptr, 1, line, sizeof(line), nullptr, SIZE_T{0});
    EXPECT_EQ(ndis.trace_lines(), std::vector<std::string>{"[PAVO I   12 scripted          ] hello"});
    d.unload();
    const auto lines = take_violation_lines();
    ASSERT_EQ(lines.size(), 2u);
    // Unload names the driver and the count of each kind still registered, bug-check callbacks
    // first.
    EXPECT_EQ(lines[0], "MiniportDriverUnload: scripted: 1 bug-check callback(s) still registered");
    EXPECT_EQ(lines[1], "MiniportDriverUnload: scripted: 1 trace provider(s) still registered");
    // Deregistered only after the violations are taken, so the statics do not stay registered into
    // later tests.
    EtwUnregister(provider);
    KeDeregisterBugCheckReasonCallback(&record);
}

}  // namespace ndis_registration_test
