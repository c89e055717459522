// Shared helpers of the adapter tests: the driver loaded into the NDIS host, devices with keywords.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include "devices/wlan_usb/wlan_usb_device.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_driver.h"
#include "frame/pavo_ndis.h"
#include "host/ndis_host.h"
#include "host/usb_bus.h"
#include "roles/pavo_ap.h"
#include "roles/pavo_power.h"
#include "platform/ndis_oid.h"
#include "platform/ndis_workitem.h"
#include "wireless_fixture.h"

namespace adapter_test {

// The soft access point's state word, for tests that need its port counted as started without starting a BSS.
inline volatile ULONG& ap_state_of(pavo_adapter* ppavo) {
    return static_cast<pavo_ap_context*>(ppavo->module_handles[PAVO_MODULE_ID_AP])->ap_state;
}

// The host answers each incoming association request on `port` at once: accept, or refuse with `reason`, by the
// incoming-association decision OID (0x0E030106) on the request indication (0x4003000E). Each request's id goes to
// `issued` when one is given.
inline void decide_incoming_at_once(host::Adapter& device, NDIS_PORT_NUMBER port, bool accept, USHORT reason = 0,
                                    std::vector<std::uint64_t>* issued = nullptr) {
    device.set_status_observer([&device, port, accept, reason, issued](const host::StatusRecord& record) {
        if (record.code != 0x4003000E) return;
        std::vector<UCHAR> decision(24, 0);
        decision[0] = 0x80, decision[1] = 1, decision[2] = 24;
        std::memcpy(decision.data() + 4, record.buffer.data() + 4, 6);
        decision[10] = accept ? 1 : 0;
        decision[12] = static_cast<UCHAR>(reason), decision[13] = static_cast<UCHAR>(reason >> 8);
        host::OidRequestArgs args;
        args.type = NdisRequestSetInformation;
        args.oid = 0x0E030106;
        args.input = decision;
        args.port = port;
        const std::uint64_t id = device.issue(args);
        if (issued != nullptr) issued->push_back(id);
    });
}

// An OID that stays pending for as long as a test needs: the power machine is taken to D3 and the D0 request then
// waits for the waking machine's report. Both machines are held in a state that no firmware event moves (the work
// item then finds the sleep under way and reports D3 at once), so neither touches the firmware. A wake left waiting
// by an earlier call is reported finished first.
inline std::uint64_t issue_pending_wake(host::Adapter& device, ULONG buffer_length = 4) {
    PVOID handle = nullptr;
    pavo_power_context* power = nullptr;
    if (pavo_global_adapter != nullptr &&
        pavo_get_module_handle(pavo_global_adapter, PAVO_MODULE_ID_POWER, &handle) == CORA_STATUS_SUCCESS) {
        power = static_cast<pavo_power_context*>(handle);
        if (power->power_fsm.current_state == PAVO_POWER_STATE_HOST_WAKING) {
            power->waking_fsm.current_state = PAVO_WAKING_STATE_IDLE;
            pavo_fsm_event(&power->power_fsm, PAVO_POWER_EVENT_WAKING_DONE, CORA_STATUS_SUCCESS, nullptr, nullptr);
        }
        power->sleeping_fsm.current_state = PAVO_SLEEPING_STATE_ENABLE_IC;
    }
    EXPECT_EQ(device.set(OID_PNP_SET_POWER, {4, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
    if (power != nullptr) {
        power->sleeping_fsm.current_state = PAVO_SLEEPING_STATE_IDLE;
        power->waking_fsm.current_state = PAVO_WAKING_STATE_DOWNLOAD_FW;
    }
    host::OidRequestArgs args;
    args.type = NdisRequestSetInformation;
    args.oid = OID_PNP_SET_POWER;
    args.input = {1, 0, 0, 0};
    args.buffer_length = buffer_length;
    return device.issue(args);
}

// The simulated firmware's HT capability word with the A-MPDU bit (28) the default "Dot11nAggMode" asks for.
constexpr std::uint32_t kHtCapabilityWithAmpdu = 0x15810000;

// The driver loaded into the host; each test adds the devices it needs, each a simulated adapter on its own USB bus.
class AdapterTest : public wireless_test::WirelessTest {
public:
    // The simulated adapter of the index-th device added.
    wlan_usb::WlanUsbDevice& device_of(std::size_t index = 0) { return *devices.at(index); }
    host::FaultPlan& faults() { return machine.faults(); }

protected:
    AdapterTest() : ndis(machine) {
        pavo_miniport_driver_handle = nullptr;
        pavo_bugcheck_record = nullptr;
        driver = &ndis.load(pavo_driver_entry);
        EXPECT_TRUE(driver->loaded());
    }

    host::Adapter& add_device(const host::KeywordStore& keywords = {},
                              wlan_usb::Personality personality = wlan_usb::Personality::firmware,
                              wlan_usb::UsbLayout layout = {}) {
        buses.push_back(std::make_unique<host::UsbBus>());
        wlan_usb::WlanUsbConfig device_config;
        device_config.personality = personality;
        device_config.firmware = firmware_config;
        device_config.layout = std::move(layout);
        devices.push_back(std::make_unique<wlan_usb::WlanUsbDevice>(*buses.back(), std::move(device_config)));
        devices.back()->plug();
        host::AdapterConfig config;
        config.keywords = keywords;
        config.physical_device_object = buses.back()->physical_device_object();
        return driver->add_adapter(config);
    }


    // Which allocation of a work item, counted from an initialise of `device`, is the command time-out's: opened
    // and halted once per try, so the device is left halted. 0 when none is.
    std::uint64_t nth_work_item_of_command_timeout(host::Adapter& device) {
        for (std::uint64_t n = 1; n < 16; ++n) {
            machine.faults().clear();
            machine.faults().fail_call("NdisAllocateIoWorkItem", n);
            const NDIS_STATUS status = device.initialize();
            machine.faults().clear();
            if (status != NDIS_STATUS_SUCCESS) continue;
            const bool found = pavo_global_adapter != nullptr && pavo_global_adapter->cmdtimeout_record != nullptr &&
                               pavo_global_adapter->cmdtimeout_record->work_item == nullptr;
            device.halt();
            if (found) return n;
        }
        return 0;
    }

    // Live blocks other than the driver's own (which stay from load to unload).
    std::size_t live_blocks() const { return const_cast<host::Machine&>(machine).ledger().count(); }

    // The firmware the next device runs: a device that aggregates A-MPDUs, the capability the adapter asks for in
    // its default aggregation mode.
    wlan_fw::FirmwareConfig firmware_config = [] {
        wlan_fw::FirmwareConfig config;
        config.ht_capability = kHtCapabilityWithAmpdu;
        return config;
    }();

    // Made before the host and gone after it: the host halts what is left while the devices still exist.
    std::vector<std::unique_ptr<host::UsbBus>> buses;
    std::vector<std::unique_ptr<wlan_usb::WlanUsbDevice>> devices;
    host::NdisHost ndis;
    host::Driver* driver = nullptr;
};

}  // namespace adapter_test
