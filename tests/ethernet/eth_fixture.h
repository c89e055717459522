// Fixture for Ethernet driver tests: a machine, the simulated controller on its PCI bus, the NDIS host, the
// driver linked in, and the seam record cleared before each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devices/eth_pcie/eth_controller.h"
#include "host/machine.h"
#include "host/ndis_host.h"
#include "host/ndis_pnp.h"
#include "miniport/adapter.h"
#include "miniport/driver_entry.h"
#include "miniport/seam.h"

namespace eth_test {

constexpr ULONG kVelka = 0x4700;     // newer family with MSI-X, on identifier list 1
constexpr ULONG kLegacy3 = 0x4630;   // legacy family 3: no message interrupts
constexpr ULONG kLegacy6 = 0x4660;   // legacy family 6: MSI, on no list

inline devices::EthBoard board(std::uint16_t device_id, std::uint32_t revision = 0x001) {
    auto found = devices::board_for(device_id, revision);
    EXPECT_TRUE(found.has_value()) << device_id;
    return found.value_or(devices::EthBoard{});
}

class EthTest : public ::testing::Test {
protected:
    explicit EthTest(host::MachineConfig config = {}) : machine(config) { seam_reset(); }
    ~EthTest() override { seam_reset(); }

    host::Driver& load() {
        driver = &ndis.load(driver_entry, {"sarvnd"});
        return *driver;
    }

    // Loads the driver (once) and plugs a controller of the board in.
    host::Adapter& plug(const devices::EthBoard& b, host::PciSlotSettings settings = {}) {
        if (driver == nullptr) load();
        nic = std::make_unique<devices::EthController>(b, settings);
        arrival = host::plug_pci_device(*driver, nic->slot());
        EXPECT_TRUE(arrival.arrived());
        adapter = arrival.adapter;
        return *adapter;
    }

    AdapterContext* context() { return static_cast<AdapterContext*>(adapter->context()); }

    std::vector<std::string> violation_lines() {
        std::vector<std::string> lines;
        for (const auto& v : machine.take_violations()) lines.push_back(v.call + ": " + v.message);
        return lines;
    }
    void expect_clean() {
        for (const auto& line : violation_lines()) ADD_FAILURE() << "unexpected violation: " << line;
    }

    host::Machine machine;
    std::unique_ptr<devices::EthController> nic;
    host::NdisHost ndis{machine};
    host::Driver* driver = nullptr;
    host::Adapter* adapter = nullptr;
    host::PnpArrival arrival;
};

}  // namespace eth_test
