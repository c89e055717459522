// The Ethernet driver loaded into the NDIS host with one simulated controller plugged in, for the fuzz targets.
#pragma once

#include "eth_fixture.h"
#include "fuzz_support.h"

namespace fuzz {

// One board of each chip family the driver tells apart (legacy 0x0-0xC, then the newer families).
constexpr std::uint16_t kEthFamilyDevices[] = {0x4600, 0x4610, 0x4620, 0x4630, 0x4640, 0x4650, 0x4660, 0x4670,
                                               0x4680, 0x4690, 0x46A0, 0x46B0, 0x46C0, 0x4700, 0x4710, 0x4720,
                                               0x4730, 0x4740, 0x4750, 0x4760, 0x4770, 0x4780, 0x4790};

inline std::uint16_t eth_family_device(std::uint8_t choice) {
    return kEthFamilyDevices[choice % (sizeof kEthFamilyDevices / sizeof kEthFamilyDevices[0])];
}

// The test fixture's machine, host and keywords, driven outside GoogleTest; the stand-in's reports crash.
class EthRig : public eth_test::EthTest {
public:
    EthRig() { trap_stand_in_reports(); }
    ~EthRig() override {
        if (adapter != nullptr) {
            if (adapter->state() == host::AdapterState::Paused || adapter->state() == host::AdapterState::Running)
                adapter->halt();
            host::unplug_pci_device(*adapter);
        }
        if (driver != nullptr) driver->unload();
    }
    void TestBody() override {}

    using eth_test::EthTest::context;
    using eth_test::EthTest::machine;
    using eth_test::EthTest::nic;
    using eth_test::EthTest::plug;
    using eth_test::EthTest::adapter;
};

}  // namespace fuzz
