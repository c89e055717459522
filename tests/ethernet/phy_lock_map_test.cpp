// The PHY's management lock on the multi-function chips: each function's PHY address picks the lock it asks for.
#include <gtest/gtest.h>

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip_bench.h"

namespace {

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

}  // namespace
