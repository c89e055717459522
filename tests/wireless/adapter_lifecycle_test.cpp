// The adapter's open and close through the NDIS host: module order, state left behind, and full rollback of failures.
#include <gtest/gtest.h>

#include <map>

#include <functional>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "control/pavo_miniport.h"
#include "frame/pavo_main.h"
#include "platform/ndis_capabilities.h"

namespace adapter_lifecycle_test {

using adapter_test::AdapterTest;

class AdapterLifecycleTest : public AdapterTest {};

TEST_F(AdapterLifecycleTest, InitialiseOpensTheModulesInOrderAndLeavesTheAdapterPaused) {
    host::KeywordStore keywords;
    keywords.set_int("NumOfRxBuffer", 64);
    // Set above NumOfRxBuffer on purpose of the check below: 200 asked against 64 buffers, so the
    // adapter keeps 64 as its low-water level.
    keywords.set_int("RxLowWaterLevel", 200);
    keywords.set_int("DebugMask", 0x4);
    host::Adapter& device = add_device(keywords);

    ASSERT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(device.state(), host::AdapterState::Paused);

    pavo_adapter* ppavo = pavo_global_adapter;
    ASSERT_NE(ppavo, nullptr);
    // The host's context for the device and the driver's global adapter must be the same record,
    // and the record must hold the handle the host gave.
    EXPECT_EQ(device.context(), ppavo);
    EXPECT_EQ(ppavo->ndis_adapter_handle, device.handle());
    EXPECT_EQ(ppavo->run_state, PAVO_RUN_STATE_PAUSED);
    EXPECT_EQ(ppavo->hardware_status, PAVO_HW_STATUS_READY);
    EXPECT_EQ(ppavo->pending_oid.oid, 0u);
    // The low-water level never exceeds the buffers there are; the mask comes from the registry.
    EXPECT_EQ(ppavo->reg.rx_low_water_level, 64u);
    EXPECT_EQ(pavo_debug_mask, 0x4u);
    // A successful open fills every module slot; the slot number streamed on failure names the
    // module that was left empty.
    for (ULONG id = 0; id < PAVO_MODULE_ID_MAX; ++id) {
        EXPECT_NE(ppavo->module_handles[id], PAVO_MODULE_HANDLE_EMPTY) << "slot " << id;
    }
    ASSERT_NE(ppavo->cmdtimeout_record, nullptr);
    EXPECT_EQ(ppavo->cmdtimeout_record->allocated, 1);
    EXPECT_NE(ppavo->registry_work_item, nullptr);
    // The main-process timer exists and is not armed once the last request of the open has been answered.
    ASSERT_NE(ppavo->main_timer, nullptr);
    // Reads a fresh snapshot from the host each call; a timer the host no longer knows counts as
    // not armed.
    const auto main_timer_armed = [&] {
        const auto state = ndis.timer(ppavo->main_timer->ndis_timer);
        return state.has_value() && state->armed;
    };
    // Runs the simulated machine until the last request of the open has been answered and the
    // timer is disarmed, before its armed state and tag are read again.
    EXPECT_TRUE(machine.run_until([&] { return !main_timer_armed(); }));
    const auto timer = ndis.timer(ppavo->main_timer->ndis_timer);
    ASSERT_TRUE(timer.has_value());
    EXPECT_FALSE(timer->armed);
    EXPECT_EQ(timer->tag, PAVO_TIMER_TAG);

    const auto* registration = device.registration_attributes();
    ASSERT_NE(registration, nullptr);
    // Header, flags, hang-check period and interface type are compared as the raw values the
    // driver handed NDIS in its registration record.
    EXPECT_EQ(registration->Header.Type, 0x9E);
    EXPECT_EQ(registration->Header.Revision, 1);
    EXPECT_EQ(registration->Header.Size, 20);
    EXPECT_EQ(registration->AttributeFlags, 0x107u);
    EXPECT_EQ(registration->CheckForHangTimeInSeconds, 10u);
    EXPECT_EQ(registration->InterfaceType, NdisInterfaceUSB);
    const auto* general = device.general_attributes();
    ASSERT_NE(general, nullptr);
    EXPECT_EQ(general->MediaType, NdisMediumNative802_11);

    // After the halt the global adapter pointer is cleared and the host holds no timer objects, so
    // the main-process timer was freed as well as stopped.
    device.halt();
    EXPECT_EQ(pavo_global_adapter, nullptr);
    EXPECT_TRUE(ndis.timers().empty());
    expect_no_violations();
}

TEST_F(AdapterLifecycleTest, HaltFlushesTheStationPortBeforeStoppingAndFreesHeldPortsAndWorkItems) {
    host::Adapter& device = add_device();
    ASSERT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
    pavo_adapter* ppavo = pavo_global_adapter;
    ASSERT_NE(ppavo, nullptr);
    // A created MAC: the micro-AP interface holds an active NDIS port and its work item.
    const host::OidResult created = device.method(0x0E040101, {}, 16);
    ASSERT_EQ(created.status, NDIS_STATUS_SUCCESS);
    machine.advance(10'000'000);
    const NDIS_PORT_NUMBER port = ppavo->priv[1]->ndis_port;
    // Port 0 would mean no NDIS port was allocated for the interface.
    ASSERT_NE(port, 0u);
    ASSERT_NE(ppavo->priv[1]->io_work_item, nullptr);
    // Exactly one port is known to the host, and it is active (true).
    EXPECT_EQ(device.ports(), (std::map<NDIS_PORT_NUMBER, bool>{{port, true}}));

    device.halt();
    // What the flushes do to queued frames is the data-path tests' part. The port is deactivated, then freed.
    EXPECT_TRUE(device.ports().empty());
    using Event = std::pair<ULONG, NDIS_PORT_NUMBER>;
    // Both events name the same port and must come in this order: deactivation (10) before freeing
    // (11).
    EXPECT_EQ(device.port_events(), (std::vector<Event>{{10, port}, {11, port}}));
    expect_no_violations();
}

TEST_F(AdapterLifecycleTest, ASecondAdapterLifeStartsClean) {
    host::Adapter& device = add_device();
    // The same host adapter is opened and halted twice; the second open fails if the first halt
    // left the global adapter or any other state behind.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_NE(pavo_global_adapter, nullptr);
        device.halt();
        EXPECT_EQ(pavo_global_adapter, nullptr);
    }
    expect_no_violations();
}

// A device that shows the boot loader: the download ends the open with the 802.3 attributes, and only then.
struct BootLoaderCase {
    const char* name;
    // May be null; the test then runs the case without arranging anything.
    std::function<void(AdapterTest&)> arrange;  // before the initialise
    wlan_usb::UsbLayout layout;
    NDIS_STATUS expected;
};

class BootLoaderTest : public AdapterTest, public ::testing::WithParamInterface<BootLoaderCase> {};

TEST_P(BootLoaderTest, OnlyAConfirmedBootLoaderWithASuccessfulDownloadEndsInSuccess) {
    const BootLoaderCase& c = GetParam();
    host::Adapter& device = add_device({}, wlan_usb::Personality::boot_loader, c.layout);
    if (c.arrange) c.arrange(*this);
    // Counted after the device and its faults are set up, so only blocks taken by the open itself
    // have to be given back.
    const std::size_t before = live_blocks();

    EXPECT_EQ(device.initialize(), c.expected);
    // On success the adapter reports itself as 802.3 (IfType 6 here against 71 for the native
    // adapter), with no OID list and power capabilities whose flags are all clear.
    if (c.expected == NDIS_STATUS_SUCCESS) {
        ASSERT_NE(pavo_global_adapter, nullptr);
        EXPECT_EQ(pavo_global_adapter->fw_dnld_required, 1);
        EXPECT_EQ(pavo_global_adapter->fw_dnld_done, 1);
        EXPECT_TRUE(device_of().boot_loader().complete());
        const auto* general = device.general_attributes();
        ASSERT_NE(general, nullptr);
        EXPECT_EQ(general->MediaType, NdisMedium802_3);
        EXPECT_EQ(general->PhysicalMediumType, NdisPhysicalMedium802_3);
        EXPECT_EQ(general->SupportedPacketFilters, 0x2Fu);
        EXPECT_EQ(general->IfType, 6);
        EXPECT_EQ(general->SupportedOidList, nullptr);
        EXPECT_EQ(general->SupportedOidListLength, 0u);
        ASSERT_NE(general->PowerManagementCapabilitiesEx, nullptr);
        EXPECT_EQ(general->PowerManagementCapabilitiesEx->Flags, 0u);
        device.halt();
    } else {
        // A failed open reports no general attributes at all.
        EXPECT_EQ(device.general_attributes(), nullptr);
    }
    EXPECT_EQ(pavo_global_adapter, nullptr);
    // Whatever the outcome, every block the open took is freed again.
    EXPECT_EQ(live_blocks(), before);
    expect_no_violations();
}

// A layout with two interfaces, which the usb_transport_fails case uses to make the USB attach
// fail.
wlan_usb::UsbLayout two_interfaces() {
    wlan_usb::UsbLayout layout;
    layout.interfaces = 2;
    return layout;
}

INSTANTIATE_TEST_SUITE_P(
    Adapter, BootLoaderTest,
    ::testing::Values(
        BootLoaderCase{"download_succeeds", nullptr, {}, NDIS_STATUS_SUCCESS},
        BootLoaderCase{"download_fails", [](AdapterTest& t) { t.device_of().faults().reject_block(0, 3); }, {},
                       NDIS_STATUS_FAILURE},
        BootLoaderCase{"device_gone_during_download",
                       [](AdapterTest& t) { t.device_of().faults().remove_on_block(10); }, {}, NDIS_STATUS_FAILURE},
        // The power module's sleeping work item is the open's first.
        BootLoaderCase{"power_module_fails_before_usb",
                       [](AdapterTest& t) { t.faults().fail_call("NdisAllocateIoWorkItem", 1); }, {},
                       NDIS_STATUS_RESOURCES},
        BootLoaderCase{"usb_transport_fails", nullptr, two_interfaces(), NDIS_STATUS_FAILURE},
        // Without its identity the device counts as a boot loader, yet the attach failed: no boot-loader outcome.
        BootLoaderCase{"identity_unreadable",
                       [](AdapterTest& t) { t.device_of().faults().fail_descriptor_read(USB_DEVICE_DESCRIPTOR_TYPE); },
                       {}, NDIS_STATUS_FAILURE}),
    [](const ::testing::TestParamInfo<BootLoaderCase>& info) { return std::string(info.param.name); });

TEST_F(AdapterLifecycleTest, ABootLoaderWhoseAttributesNdisRefusesFailsTheOpen) {
    host::Adapter& device = add_device({}, wlan_usb::Personality::boot_loader);
    const std::size_t before = live_blocks();
    // On the boot-loader path the second call sets the 802.3 general attributes, so NDIS refusing
    // them must fail the open and free everything.
    machine.faults().fail_call("NdisMSetMiniportAttributes", 2);  // the first is the registration
    EXPECT_EQ(device.initialize(), NDIS_STATUS_FAILURE);
    EXPECT_EQ(pavo_global_adapter, nullptr);
    EXPECT_EQ(live_blocks(), before);
    expect_no_violations();
}

TEST_F(AdapterLifecycleTest, EachAllocationOfTheOpenFailingAloneRollsBackFully) {
    host::Adapter& device = add_device();
    const std::size_t before = live_blocks();
    std::size_t failures = 0;
    // No end condition: the first n at which the open succeeds lies past its last allocation, and
    // the loop stops there.
    for (std::uint64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        machine.faults().clear();
        machine.faults().fail_nth_allocation(n);
        const NDIS_STATUS status = device.initialize();
        machine.faults().clear();
        if (status == NDIS_STATUS_SUCCESS) {
            device.halt();
            break;
        }
        ++failures;
        // The failure may be reported either as a lack of resources or as a plain failure; the hex
        // status helps when neither matches.
        EXPECT_TRUE(status == NDIS_STATUS_RESOURCES || status == NDIS_STATUS_FAILURE) << std::hex << status;
        EXPECT_EQ(pavo_global_adapter, nullptr);
        EXPECT_EQ(live_blocks(), before);
        // An unfaulted open and halt right after each failure shows that the failed open left
        // nothing behind that would block a fresh one.
        ASSERT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
        device.halt();
        EXPECT_EQ(live_blocks(), before);
        // Stops the loop if the open never succeeds.
        ASSERT_LT(n, 1000u);
    }
    // The adapter, its context and state machine, the modules, the interfaces, the timer, the OID list...
    EXPECT_GE(failures, 15u);
    expect_no_violations();
}

// Platform calls of the open that can fail: the status, or the open going on without what it could not get.
struct CallFailure {
    const char* call;
    std::uint64_t nth;
    NDIS_STATUS expected;
};

class OpenCallFailureTest : public AdapterTest, public ::testing::WithParamInterface<CallFailure> {};

TEST_P(OpenCallFailureTest, EndsAsTheStepSays) {
    const CallFailure& c = GetParam();
    host::Adapter& device = add_device();
    const std::size_t before = live_blocks();
    machine.faults().fail_call(c.call, c.nth);
    // Some calls fail the open; for others the open goes on without what it could not get and
    // still succeeds.
    EXPECT_EQ(device.initialize(), c.expected);
    // Cleared before the halt and the reopen so the planned failure cannot hit either of them.
    machine.faults().clear();
    if (c.expected == NDIS_STATUS_SUCCESS) {
        ASSERT_NE(pavo_global_adapter, nullptr);
        device.halt();
    }
    EXPECT_EQ(pavo_global_adapter, nullptr);
    EXPECT_EQ(live_blocks(), before);
    // Either way, a fresh open without faults must succeed afterwards.
    ASSERT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
    device.halt();
    expect_no_violations();
}

INSTANTIATE_TEST_SUITE_P(
    Adapter, OpenCallFailureTest,
    ::testing::Values(CallFailure{"NdisMSetMiniportAttributes", 1, NDIS_STATUS_FAILURE},   // registration
                      CallFailure{"NdisMSetMiniportAttributes", 2, NDIS_STATUS_FAILURE},   // general
                      CallFailure{"NdisMSetMiniportAttributes", 3, NDIS_STATUS_FAILURE},   // native 802.11
                      CallFailure{"NdisMSetMiniportAttributes", 4, NDIS_STATUS_FAILURE},   // hardware assist
                      CallFailure{"NdisOpenConfigurationEx", 1, NDIS_STATUS_FAILURE},      // registry keywords
                      CallFailure{"NdisOpenConfigurationEx", 2, NDIS_STATUS_SUCCESS},      // version string, only reported
                      CallFailure{"NdisOpenConfigurationEx", 3, NDIS_STATUS_FAILURE},      // MAC address
                      CallFailure{"NdisAllocateTimerObject", 1, NDIS_STATUS_FAILURE},      // main-process timer
                      CallFailure{"NdisAllocateIoWorkItem", 1, NDIS_STATUS_RESOURCES},     // power: sleeping
                      CallFailure{"NdisAllocateIoWorkItem", 2, NDIS_STATUS_SUCCESS},       // USB pipe reset
                      CallFailure{"NdisAllocateIoWorkItem", 3, NDIS_STATUS_SUCCESS},       // command time-out
                      CallFailure{"NdisAllocateIoWorkItem", 4, NDIS_STATUS_SUCCESS}),      // registry writer
    [](const ::testing::TestParamInfo<CallFailure>& info) {
        // Gives names such as NdisAllocateIoWorkItem_3; the count keeps cases with the same call
        // apart.
        return std::string(info.param.call) + "_" + std::to_string(info.param.nth);
    });

TEST_F(AdapterLifecycleTest, WithoutItsWorkItemsTheAdapterStillOpensAndCloses) {
    // The power module needs its own (the first): the command time-out's and the registry writer's are let go.
    host::Adapter& device = add_device();
    // The third work item is the command time-out's: the open succeeds and keeps a time-out
    // record, but one without its item.
    machine.faults().fail_call("NdisAllocateIoWorkItem", 3);
    ASSERT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
    pavo_adapter* ppavo = pavo_global_adapter;
    ASSERT_NE(ppavo->cmdtimeout_record, nullptr);
    EXPECT_EQ(ppavo->cmdtimeout_record->allocated, 0);
    // Queueing the time-out work is then a no-op.
    EXPECT_EQ(pavo_queue_cmdtimeout_work_item(ppavo), CORA_STATUS_SUCCESS);
    machine.faults().clear();
    device.halt();
    // The second round fails the fourth allocation instead, the registry writer's, which the open
    // also does without.
    machine.faults().fail_call("NdisAllocateIoWorkItem", 4);
    ASSERT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(pavo_global_adapter->registry_work_item, nullptr);
    machine.faults().clear();
    device.halt();
    expect_no_violations();
}

TEST_F(AdapterLifecycleTest, OpenAndCloseRefuseNullArguments) {
    // No device is added: each entry point is called directly with null and must refuse it, the
    // pavo_ calls with CORA_STATUS_INVAL and pavo_close_adapter with
    // NDIS_STATUS_INVALID_PARAMETER.
    EXPECT_EQ(pavo_adapter_open(nullptr, nullptr, nullptr), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_adapter_close(nullptr), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_adapter_stop_modules(nullptr), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_close_adapter(nullptr, 0), NDIS_STATUS_INVALID_PARAMETER);
    expect_no_violations();
}

}  // namespace adapter_lifecycle_test
