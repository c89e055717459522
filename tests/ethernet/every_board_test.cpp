// Boards of every family and device identifier initialise and halt without a fault the simulated chip reports.
#include <algorithm>

#include "eth_fixture.h"
#include "host/ndis_pnp.h"

namespace every_board_test {

using eth_test::EthTest;

class EveryBoard : public EthTest, public ::testing::WithParamInterface<sarv_ids::DeviceIdRow> {};

TEST_P(EveryBoard, InitialisesAndHaltsWithoutAFault) {
    const sarv_ids::DeviceIdRow row = GetParam();
    plug(eth_test::board(row.device_id));
    ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS) << std::hex << row.device_id;
    AdapterContext* ctx = context();
    // Family 5 shows itself as family 6 through its straps.
    EXPECT_EQ(ctx->chip_rev_id >> 12, row.family == 5 ? 6u : row.family);
    // Boards on PCI Express show the capability; the others sit on a conventional bus.
    const bool pcie = row.family == 4 || row.family == 5 || row.family == 6 ||
                      (row.family >= 0xa && row.family <= 0xc) || row.family >= 0x10;
    EXPECT_EQ(ctx->pcie_cap != 0, pcie);
    EXPECT_EQ(ctx->pci_state_flag, pcie ? 1 : 0);
    EXPECT_NE(ctx->link_state.state, 0u) << "the link was set up";
    adapter->halt();
    // The serial-EEPROM families have no NVRAM software arbitration (register 0x7020); the others request it (2)
    // before the hardware initialisation and the core reset.
    const std::vector<std::uint32_t> arbitration = nic->writes_to(0x7020);
    const bool serial_eeprom = row.family == 0 || row.family == 7;
    if (serial_eeprom) {
        EXPECT_TRUE(arbitration.empty());
    } else {
        EXPECT_NE(std::find(arbitration.begin(), arbitration.end(), 2u), arbitration.end());
    }
    host::unplug_pci_device(*adapter);
    expect_clean();
}

std::string device_name(const ::testing::TestParamInfo<sarv_ids::DeviceIdRow>& info) {
    char text[16];
    std::snprintf(text, sizeof(text), "Device%04X", info.param.device_id);
    return text;
}

INSTANTIATE_TEST_SUITE_P(Families, EveryBoard, ::testing::ValuesIn(sarv_ids::kDevices), device_name);

}  // namespace every_board_test
