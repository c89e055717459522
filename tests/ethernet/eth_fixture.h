// Fixture for Ethernet driver tests: machine, simulated controller, NDIS host, linked driver, seams reset.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devices/eth_pcie/eth_controller.h"
#include "host/machine.h"
#include "host/ndis_host.h"
#include "host/ndis_pnp.h"
#include "common/adapter.h"
#include "miniport/driver_entry.h"
#include "common/seam.h"

namespace eth_test {

constexpr ULONG kVelka = 0x4700;     // newer family with MSI-X, on identifier list 1
constexpr ULONG kLegacy3 = 0x4630;   // legacy family 3: no message interrupts
constexpr ULONG kLegacy6 = 0x4660;   // legacy family 6: MSI, on no list

inline devices::EthBoard board(std::uint16_t device_id, std::uint32_t revision = 0x001) {
    auto found = devices::board_for(device_id, revision);
    EXPECT_TRUE(found.has_value()) << device_id;
    return found.value_or(devices::EthBoard{});
}

// The keywords the seamed keyword reader hands the adapter: the registry's defaults for the ones these tests
// touch. A test changes them before it initialises.
inline RegistrySettings& keywords() {
    static RegistrySettings settings;
    return settings;
}

inline void default_keywords() {
    RegistrySettings& k = keywords();
    k = RegistrySettings{};
    k.kw_DpcLoopCnt = 20;
    k.kw_DPCTimeLimitUSec = 10000;
    k.kw_GenTimeoutMs = 200;
    k.kw_RxPacketDescLowWaterMark = 40;
    k.kw_TxCoalesceBufferCnt = 20;
    k.kw_TxLsoCoalesceBufferCnt = 1;
    k.kw_LogLevelWarn = 1;
    k.kw_LogLevelInfo = 1;
    k.kw_MpTuning = KEYWORD_NOT_SET;
    k.kw_TransmitBuffers = 600;
    k.kw_ReceiveBuffers = 200;
    k.kw_TxMtu = 1514;
    k.kw_RxMtu = 1514;
    k.kw_FlowControl = 0x80000000;
    k.kw_TaskOffloadCap = KEYWORD_NOT_SET;
    k.kw_UseTaggedStatus = KEYWORD_NOT_SET;
    k.kw_EnableAsf = KEYWORD_NOT_SET;
    k.kw_EnableLongBurstRead = KEYWORD_NOT_SET;
    k.kw_NumRssQueues = 4;
    k.kw_CoalescedLsoBufferAlignment = 256;
}

inline ULONG apply_keywords(AdapterContext* ctx) {
    static_cast<RegistrySettings&>(*ctx) = keywords();
    return 0;
}


class EthTest : public ::testing::Test {
protected:
    explicit EthTest(host::MachineConfig config = {}) : machine(config) {
        seam_reset();
        default_keywords();
        seam_install("read_registry_parameters", apply_keywords);
    }
    ~EthTest() override {
        seam_reset();
    }

    host::Driver& load() {
        driver = &ndis.load(driver_entry, {loads++ == 0 ? std::string("sarvnd") : "sarvnd-" + std::to_string(loads)});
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
    int loads = 0;
};

}  // namespace eth_test
