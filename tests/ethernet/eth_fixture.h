// Fixture for Ethernet driver tests: machine, simulated controller, NDIS host, linked driver.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/adapter.h"
#include "devices/eth_pcie/eth_controller.h"
#include "host/machine.h"
#include "host/ndis_host.h"
#include "host/ndis_pnp.h"
#include "miniport/driver_entry.h"
#include "miniport/registry.h"

namespace eth_test {

constexpr ULONG kVelka = 0x4700;     // newer family with MSI-X, on identifier list 1
constexpr ULONG kLegacy3 = 0x4630;   // legacy family 3: no message interrupts
constexpr ULONG kLegacy6 = 0x4660;   // legacy family 6: MSI, on no list

inline devices::EthBoard board(std::uint16_t device_id, std::uint32_t revision = 0x001) {
    auto found = devices::board_for(device_id, revision);
    EXPECT_TRUE(found.has_value()) << device_id;
    return found.value_or(devices::EthBoard{});
}

// A Velka board whose subsystem vendor (0x1F3E) and subsystem identifier (0x9123) are neither the chip's vendor nor
// its device, nor each other: a mix-up of any two shows.
inline devices::EthBoard board_with_own_subsystem() {
    devices::EthBoard b = board(kVelka);
    b.subsystem_vendor_id = 0x1F3E;
    b.subsystem_id = 0x9123;
    return b;
}

// Keyword values a test wants: a test changes them before it plugs the board, and those that differ from the
// defaults below are written into the adapter's registry.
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

// Writes into an adapter's registry every table keyword a test changed from default_keywords().
inline void write_changed_keywords(host::KeywordStore& store) {
    RegistrySettings defaults = keywords();
    default_keywords();
    std::swap(defaults, keywords());
    ULONG count = 0;
    const KeywordRow* rows = registry_keyword_rows(&count);
    for (ULONG i = 0; i < count; ++i) {
        const ULONG value = keywords().*(rows[i].field);
        if (value == defaults.*(rows[i].field)) continue;
        std::string name;
        for (const WCHAR* c = rows[i].keyword; *c != 0; ++c) name.push_back(static_cast<char>(*c));
        store.set_int(name, value);
    }
}


class EthTest : public ::testing::Test {
protected:
    explicit EthTest(host::MachineConfig config = {}) : machine(config) {
        default_keywords();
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
        if (adapter != nullptr) write_changed_keywords(adapter->keywords());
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

// The register writes of a halt up to the end of its drain (the queue reset pulse, register 0x5C00 back to 0): what
// the halt writes itself before the chip's own D3 sequence starts.
inline std::vector<devices::RegisterWrite> halt_writes_before_d3(const std::vector<devices::RegisterWrite>& trace) {
    std::vector<devices::RegisterWrite> before;
    bool pulse = false;
    for (const auto& w : trace) {
        before.push_back(w);
        if (w.offset == 0x5C00 && w.value == 0xFFFFFFFF) pulse = true;
        if (pulse && w.offset == 0x5C00 && w.value == 0) return before;
    }
    ADD_FAILURE() << "the halt's drain never pulsed the queue reset";
    return before;
}
inline std::vector<std::uint32_t> values_to(const std::vector<devices::RegisterWrite>& writes, std::uint32_t offset) {
    std::vector<std::uint32_t> values;
    for (const auto& w : writes) {
        if (w.offset == offset) values.push_back(w.value);
    }
    return values;
}

}  // namespace eth_test
