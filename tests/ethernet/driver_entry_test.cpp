// Driver entry: characteristics on each platform version, optional routines, failed registrations, add device.
#include <cstring>

#include "eth_fixture.h"
#include "host/bugcheck_host.h"
#include "host/routines_host.h"
#include "miniport/interrupts.h"
#include "miniport/oid.h"
#include "miniport/receive.h"
#include "miniport/reset.h"
#include "miniport/send.h"

namespace driver_entry_test {

using eth_test::EthTest;

// One row per platform version the test pretends to run on: the status driver entry must return,
// and the header revision, header size and minor version it must register with. The last three
// fields are not read when entry is expected to fail.
struct VersionCase {
    const char* name;
    USHORT major;
    USHORT minor;
    NTSTATUS entry;
    UCHAR revision;
    USHORT size;
    UCHAR registered_minor;
};

// The two rows that differ from the rest: 6.40 still registers as 6.30, and 5.1 is refused before
// anything is registered.
const VersionCase kVersions[] = {
    {"ndis_6_0", 6, 0, STATUS_SUCCESS, 1, 72, 0},
    {"ndis_6_1", 6, 1, STATUS_SUCCESS, 2, 80, 1},
    {"ndis_6_20", 6, 20, STATUS_SUCCESS, 2, 80, 20},
    {"ndis_6_30", 6, 30, STATUS_SUCCESS, 2, 80, 30},
    {"ndis_6_40_registers_as_6_30", 6, 40, STATUS_SUCCESS, 2, 80, 30},
    {"ndis_5_1_is_refused", 5, 1, STATUS_UNSUCCESSFUL, 0, 0, 0},
};

class DriverEntryVersions : public EthTest, public ::testing::WithParamInterface<VersionCase> {};

// Sets the version before load() so that driver entry sees it, then checks every handler and every
// global that entry filled in.
TEST_P(DriverEntryVersions, RegistersTheCharacteristicsOfTheRunningVersion) {
    const VersionCase& v = GetParam();
    machine.set_ndis_version(v.major, v.minor);
    host::Driver& d = load();
    ASSERT_EQ(d.entry_status(), v.entry);
    // A refused version must leave no registration and no bug-check callback behind. Returning
    // here skips the characteristics, which were never set.
    if (v.entry != STATUS_SUCCESS) {
        EXPECT_FALSE(d.registered());
        EXPECT_EQ(host::bugcheck_callback_count(), 0u);
        return;
    }
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& c = d.characteristics();
    EXPECT_EQ(c.Header.Type, 0x8A);
    EXPECT_EQ(c.Header.Revision, v.revision);
    EXPECT_EQ(c.Header.Size, v.size);
    EXPECT_EQ(c.MajorNdisVersion, 6);
    EXPECT_EQ(c.MinorNdisVersion, v.registered_minor);
    EXPECT_EQ(c.MajorDriverVersion, 1);
    EXPECT_EQ(c.MinorDriverVersion, 0);
    EXPECT_EQ(c.Flags, 0u);
    EXPECT_EQ(c.SetOptionsHandler, &miniport_set_options);
    EXPECT_EQ(c.InitializeHandlerEx, &miniport_initialize);
    EXPECT_EQ(c.HaltHandlerEx, &miniport_halt);
    EXPECT_EQ(c.UnloadHandler, &driver_unload);
    EXPECT_EQ(c.PauseHandler, &miniport_pause);
    EXPECT_EQ(c.RestartHandler, &miniport_restart);
    EXPECT_EQ(c.OidRequestHandler, &miniport_oid_request);
    EXPECT_EQ(c.SendNetBufferListsHandler, &miniport_send_net_buffer_lists);
    EXPECT_EQ(c.ReturnNetBufferListsHandler, &miniport_return_net_buffer_lists);
    EXPECT_EQ(c.CancelSendHandler, &miniport_cancel_send);
    EXPECT_EQ(c.CheckForHangHandlerEx, &miniport_check_for_hang);
    EXPECT_EQ(c.ResetHandlerEx, &miniport_reset);
    EXPECT_EQ(c.DevicePnPEventNotifyHandler, &miniport_pnp_event);
    EXPECT_EQ(c.ShutdownHandlerEx, &miniport_shutdown);
    EXPECT_EQ(c.CancelOidRequestHandler, &miniport_cancel_oid_request);
    // Only a revision 2 header carries the direct OID handlers; the 6.0 header (revision 1, size
    // 72) must leave both null. The direct cancel reuses the ordinary cancel routine.
    if (v.revision == 2) {
        EXPECT_EQ(c.DirectOidRequestHandler, &miniport_direct_oid_request);
        EXPECT_EQ(c.CancelDirectOidRequestHandler, &miniport_cancel_oid_request);
    } else {
        EXPECT_EQ(c.DirectOidRequestHandler, nullptr);
        EXPECT_EQ(c.CancelDirectOidRequestHandler, nullptr);
    }

    const NDIS_MINIPORT_PNP_CHARACTERISTICS* pnp = d.pnp_characteristics();
    ASSERT_NE(pnp, nullptr);
    EXPECT_EQ(pnp->Header.Type, 0x92);
    EXPECT_EQ(pnp->Header.Revision, 1);
    EXPECT_EQ(pnp->Header.Size, 24);
    EXPECT_EQ(pnp->MiniportAddDeviceHandler, &miniport_add_device);
    EXPECT_EQ(pnp->MiniportRemoveDeviceHandler, &miniport_remove_device);
    EXPECT_EQ(pnp->MiniportFilterResourceRequirementsHandler, &miniport_filter_resource_requirements);
    EXPECT_EQ(pnp->MiniportStartDeviceHandler, &optional_handler_stub);

    // Driver entry also registers the bug-check record and sets up the dump buffer. The modulo
    // checks that the buffer starts on a 0x1000 boundary.
    EXPECT_TRUE(host::bugcheck_callback_registered(&driver_globals.bugcheck_record));
    EXPECT_EQ(driver_globals.dump_size, 0x20000u);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(driver_globals.dump_buffer) % 0x1000, 0u);
    EXPECT_EQ(driver_globals.processor_info.RssNumProcs, machine.processor_count());
    EXPECT_EQ(driver_globals.driver_handle, d.handle());

    // Unload must take back both the callback and the buffer. expect_clean then fails the test on
    // any violation the machine recorded.
    d.unload();
    EXPECT_EQ(host::bugcheck_callback_count(), 0u);
    EXPECT_EQ(driver_globals.dump_buffer, nullptr);
    expect_clean();
}

// The row's name becomes the test name's suffix, so each name must be unique and usable as an
// identifier.
INSTANTIATE_TEST_SUITE_P(Versions, DriverEntryVersions, ::testing::ValuesIn(kVersions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EthTest, AFailedRegistrationLeavesNoCallbackAndNothingAllocated) {
    // Only the first call fails, with NDIS_STATUS_RESOURCES. Entry must return that status
    // unchanged, and the empty ledger shows that all it allocated before the call was freed.
    machine.faults().fail_call("NdisMRegisterMiniportDriver", 1, NDIS_STATUS_RESOURCES);
    host::Driver& d = load();
    EXPECT_EQ(d.entry_status(), NDIS_STATUS_RESOURCES);
    EXPECT_FALSE(d.registered());
    EXPECT_EQ(host::bugcheck_callback_count(), 0u);
    EXPECT_EQ(machine.ledger().count(), 0u);
    expect_clean();
}

TEST_F(EthTest, AFailedVersionQueryIsReturned) {
    // The status of the failed version query is passed straight out of driver entry; nothing is
    // registered after it.
    machine.faults().fail_call("RtlGetVersion", 1, STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(load().entry_status(), STATUS_NOT_IMPLEMENTED);
    EXPECT_FALSE(driver->registered());
    expect_clean();
}

TEST_F(EthTest, TheBugCheckCallbackNeedsItsBufferAndGivesItBackWhenRefused) {
    // The dump buffer cannot be had: no callback without it.
    machine.faults().fail_tag(make_tag("Svxd"));
    // Registration still succeeds when the tagged allocation fails; only the callback is skipped.
    load();
    EXPECT_TRUE(driver->registered());
    EXPECT_EQ(host::bugcheck_callback_count(), 0u);
    driver->unload();
    // Clears the allocation fault so that the second load gets its buffer and only the callback
    // registration fails.
    machine.faults().clear();

    // The callback is refused: the buffer goes back at once.
    machine.faults().fail_call("KeRegisterBugCheckReasonCallback");
    // Calls the host directly, under a name of its own, so the fixture's load counter is left as
    // it was.
    driver = &ndis.load(driver_entry, {"sarvnd-again"});
    EXPECT_EQ(host::bugcheck_callback_count(), 0u);
    // A null allocation shows that the buffer was freed as soon as the callback was refused, not
    // at unload.
    EXPECT_EQ(driver_globals.dump_allocation, nullptr);
    driver->unload();
    EXPECT_EQ(machine.ledger().count(), 0u);
    expect_clean();
}

TEST_F(EthTest, OptionalRoutinesAreLookedUpByNameAndAMissingOneStaysNull) {
    // Withdrawn before load so that the look-up in driver entry finds nothing for these two names.
    host::withdraw_routine("NdisMQueueDpcEx");
    host::withdraw_routine("NdisGroupActiveProcessorCount");
    load();
    EXPECT_NE(driver_globals.fn_NdisAllocateSharedMemory, nullptr);
    EXPECT_NE(driver_globals.fn_NdisFreeSharedMemory, nullptr);
    EXPECT_NE(driver_globals.fn_NdisMConfigMSIXTableEntry, nullptr);
    EXPECT_EQ(driver_globals.fn_NdisMQueueDpcEx, nullptr);
    EXPECT_NE(driver_globals.fn_NdisCurrentProcessorIndex, nullptr);
    EXPECT_NE(driver_globals.fn_NdisGetRssProcessorInformation, nullptr);
    EXPECT_NE(driver_globals.fn_NdisCurrentGroupAndProcessor, nullptr);
    EXPECT_NE(driver_globals.fn_NdisActiveGroupCount, nullptr);
    EXPECT_EQ(driver_globals.fn_NdisGroupActiveProcessorCount, nullptr);
    // The look-up strings were given back.
    driver->unload();
    // An empty ledger after unload shows that the strings built for the look-ups were freed.
    EXPECT_EQ(machine.ledger().count(), 0u);
    expect_clean();
}

TEST_F(EthTest, AddDeviceRegistersItsContextAndRemoveDeviceFreesIt) {
    plug(eth_test::board(eth_test::kVelka));
    ASSERT_NE(adapter->add_device_context(), nullptr);
    auto* device = static_cast<AddDeviceContext*>(adapter->add_device_context());
    EXPECT_EQ(device->adapter_handle, adapter->handle());
    EXPECT_EQ(device->lower_device, nic->slot().physical_device_object());
    const host::LedgerEntry* entry = machine.ledger().find(device);
    ASSERT_NE(entry, nullptr);
    // The ledger entry proves that the context was allocated through the host under this tag.
    EXPECT_EQ(entry->tag, make_tag("bAdb"));
    // Unplugging runs the remove-device handler, which must free the context.
    host::unplug_pci_device(*adapter);
    EXPECT_EQ(machine.ledger().find(device), nullptr);
    driver->unload();
    expect_clean();
}

TEST_F(EthTest, AddDeviceFailsWithoutALowerDeviceOrWhenItsAttributesAreRefused) {
    load();
    host::AdapterConfig no_lower;
    no_lower.no_next_device_object = true;
    host::Adapter& a = driver->add_adapter(std::move(no_lower));
    // Without a lower device, add device fails with NDIS_STATUS_FAILURE and keeps no context.
    EXPECT_EQ(host::pnp_add_device(a), NDIS_STATUS_FAILURE);
    EXPECT_EQ(a.add_device_context(), nullptr);

    host::Adapter& b = driver->add_adapter();
    // The first attributes call fails; add device returns its status unchanged.
    machine.faults().fail_call("NdisMSetMiniportAttributes", 1, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(host::pnp_add_device(b), NDIS_STATUS_RESOURCES);
    // No NDIS object may stay live after the failed attributes call.
    EXPECT_EQ(machine.ledger().live_of_kind("ndis").size(), 0u);
    driver->unload();
    expect_clean();
}

}  // namespace driver_entry_test
