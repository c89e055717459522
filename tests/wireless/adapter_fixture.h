// Shared helpers of the adapter tests: the driver loaded into the NDIS host, devices with keywords, the seam log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "frame/pavo_adapter.h"
#include "frame/pavo_driver.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_seam.h"
#include "host/ndis_host.h"
#include "platform/ndis_workitem.h"
#include "wireless_fixture.h"

namespace adapter_test {

// The seam calls made so far, in order, keeping only the names listed.
inline std::vector<std::string> seam_calls(const std::vector<std::string_view>& names) {
    const pavo_seam_call* calls = nullptr;
    const ULONG count = pavo_seam_calls(&calls);
    std::vector<std::string> result;
    for (ULONG i = 0; i < count; ++i) {
        const std::string_view name = calls[i].name;
        if (std::find(names.begin(), names.end(), name) != names.end()) result.emplace_back(name);
    }
    return result;
}

// What the open calls of the modules and the core, in the order the open makes them.
inline const std::vector<std::string_view> kOpenSteps = {
    "pavo_power_open",      "pavo_connect_open",
    "pavo_ap_open",         "pavo_wfd_open",
    "pavo_hid::open",       "pavo_add_card",
    "pavo_mib_open",        "pavo_get_mac_address",
    "pavo_packet_open",     "pavo_tx_open",
    "pavo_rx_open",         "pavo_ndis_set_native_80211_attributes",
    "pavo_ndis_set_hardware_assist_attributes", "pavo_mib_start_defaults",
    "pavo_connect_start",   "pavo_wfd_start",
};

// What the close calls, in the order the close makes them.
inline const std::vector<std::string_view> kCloseSteps = {
    "pavo_set_deep_sleep", "pavo_connect_stop", "pavo_ap_stop",     "pavo_wfd_stop_all_go", "pavo_shutdown_firmware",
    "pavo_shutdown_cora",  "pavo_hid::close",   "pavo_rx_close",    "pavo_tx_close",        "pavo_packet_close",
    "pavo_ap_close",       "pavo_wfd_close",    "pavo_connect_close", "pavo_power_close",   "pavo_mib_close",
    "pavo_remove_card",
};

inline std::vector<std::string> names_of(const std::vector<std::string_view>& names) {
    return std::vector<std::string>(names.begin(), names.end());
}

// The driver loaded into the host; each test adds the devices it needs.
class AdapterTest : public wireless_test::WirelessTest {
protected:
    AdapterTest() : ndis(machine) {
        pavo_miniport_driver_handle = nullptr;
        pavo_bugcheck_record = nullptr;
        driver = &ndis.load(pavo_driver_entry);
        EXPECT_TRUE(driver->loaded());
    }

    host::Adapter& add_device(const host::KeywordStore& keywords = {}) {
        host::AdapterConfig config;
        config.keywords = keywords;
        return driver->add_adapter(config);
    }

    // Live blocks other than the driver's own (which stay from load to unload).
    std::size_t live_blocks() const { return const_cast<host::Machine&>(machine).ledger().count(); }

    host::NdisHost ndis;
    host::Driver* driver = nullptr;
};

}  // namespace adapter_test
