// Smoke: load, plug, initialise, halt, unload.
#include "eth_fixture.h"

namespace {
using eth_test::EthTest;

// Runs the whole adapter lifecycle once on the Velka board; expect_clean runs only after the
// driver is unloaded.
TEST_F(EthTest, Smoke) {
    plug(eth_test::board(eth_test::kVelka));
    EXPECT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
    machine.run_until_idle();
    adapter->halt();
    host::unplug_pci_device(*adapter);
    driver->unload();
    // Prints every seam name to standard output; nothing here checks the list.
    for (ULONG i = 0; i < seam_total(); ++i) std::printf("%s\n", seam_name(i));
    expect_clean();
}
}  // namespace
