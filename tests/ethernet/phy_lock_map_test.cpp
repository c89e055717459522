// The PHY's management lock on the multi-function chips: each function's PHY address picks the lock it asks for.
#include <gtest/gtest.h>

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip_bench.h"

namespace phy_lock_map_test {

struct PhyLockCase {
    const char* name;
    std::uint32_t function;
    ULONG phy_address;
    ULONG lock;
    ULONG request;
    ULONG grant;
};

// Pirel copper functions: PHY address = function + 1; 2 takes lock 2, 3 lock 3, 1 keeps lock 0.
constexpr PhyLockCase kCases[] = {
    {"function 0, address 1, lock 0", 0, 1, 0, 0x5000, 0x5020},
    {"function 1, address 2, lock 2", 1, 2, 2, 0x5008, 0x5028},
    {"function 2, address 3, lock 3", 2, 3, 3, 0x500c, 0x502c},
};

TEST(PhyLockMap, EachPirelFunctionAsksForTheLockOfItsPhyAddress) {
    for (const PhyLockCase& c : kCases) {
        SCOPED_TRACE(c.name);
        auto board = chip_test::board_with_phy(0x4710, 0x001, 0x2A00C010);
        board.chip.boot_config = 1u << 21;  // management firmware enabled
        board.chip.pci_function = c.function;
        chip_test::ChipBench bench(board);
        ASSERT_EQ(hw_probe(bench.ctx()), 0u);
        ASSERT_EQ(bench.ctx()->phy_addr, c.phy_address);
        devices::EthMproc& mproc = *bench.chip().mproc();
        EXPECT_EQ(mproc_lock_acquire(bench.ctx(), MPROC_LOCK_PHY, MPROC_LOCK_DRIVER_BIT), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(mproc.lock_grant(c.lock, bench.now()), chip_test::kDriverLockBit);
        EXPECT_EQ(mproc.request_register(c.lock), c.request);
        EXPECT_EQ(mproc.grant_register(c.lock), c.grant);
        mproc_lock_release(bench.ctx(), MPROC_LOCK_PHY, MPROC_LOCK_DRIVER_BIT);
        EXPECT_EQ(mproc.lock_grant(c.lock, bench.now()), 0u);
    }
}

// Lock 0 (the PHY's) on the multi-function chips follows the PHY address, SerDes addresses (8 + function) included:
// 2 or 9 give lock 2 on all three; on Pirel 3 or 10 give lock 3 and 4 or 11 lock 5.
TEST(PhyLockMap, TheLockFollowsTheSerdesPhyAddressToo) {
    struct Row {
        std::uint16_t device;
        ULONG phy_address, lock;
    };
    for (Row row : {Row{0x4700, 9, 2}, Row{0x4700, 10, 0}, Row{0x4720, 9, 2}, Row{0x4710, 9, 2},
                    Row{0x4710, 10, 3}, Row{0x4710, 11, 5}, Row{0x4710, 4, 5}, Row{0x4710, 12, 0}}) {
        auto board = chip_test::board_with_phy(row.device, 0x001, 0x2A00C010);
        board.chip.boot_config = 1u << 21;  // management firmware enabled
        chip_test::ChipBench bench(board);
        ASSERT_EQ(hw_probe(bench.ctx()), 0u);
        bench.ctx()->phy_addr = row.phy_address;
        devices::EthMproc& mproc = *bench.chip().mproc();
        EXPECT_EQ(mproc_lock_acquire(bench.ctx(), 0, MPROC_LOCK_DRIVER_BIT), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(mproc.lock_grant(row.lock, bench.now()), chip_test::kDriverLockBit)
            << std::hex << row.device << std::dec << " address " << row.phy_address;
        mproc_lock_release(bench.ctx(), 0, MPROC_LOCK_DRIVER_BIT);
        EXPECT_EQ(mproc.lock_grant(row.lock, bench.now()), 0u);
    }
}

}  // namespace phy_lock_map_test
