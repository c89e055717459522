// Shutdown on a chip whose two PCI functions share the power outputs: the function that goes down while the
// other still runs leaves the outputs alone; the last one switches them.
#include "chip_bench.h"
#include "miniport/power.h"

namespace shutdown_functions_test {

using chip_test::board_of;

std::size_t output_writes(devices::EthController& device, std::size_t from) {
    std::size_t count = 0;
    const auto& trace = device.write_trace();
    for (std::size_t i = from; i < trace.size(); ++i) count += trace[i].offset == 0x6808 ? 1 : 0;
    return count;
}

TEST(ShutdownFunctions, AnotherRunningFunctionKeepsTheOutputs) {
    auto board0 = board_of(0x4620, 0x003);
    auto board1 = board0;
    board1.mac_address[5] = 0x21;
    chip_test::ChipBench bench(board0);
    chip_test::ChipFunction second(bench.ndis, board1);
    second.device->share_chip_with(bench.device());
    ASSERT_EQ(hw_probe(bench.ctx()), 0u);
    ASSERT_EQ(hw_probe(second.ctx), 0u);
    function_state_set(bench.ctx(), 0x1);
    function_state_set(second.ctx, 0x1);

    std::size_t from = bench.device().write_trace().size();
    power_down(bench.ctx());
    EXPECT_EQ(output_writes(bench.device(), from), 0u) << "the other function still runs";
    ULONG own = 0;
    function_state_get(bench.ctx(), &own);
    EXPECT_EQ(own, 0x0u) << "bit 0 cleared all the same; no wake, so bit 1 stays clear";

    // The last function down switches the outputs: no wake anywhere, so the no-wake series ending in 0x9000.
    from = second.device->write_trace().size();
    power_down(second.ctx);
    const auto writes = second.device->writes_to(0x6808);
    ASSERT_EQ(output_writes(*second.device, from), 3u);
    EXPECT_EQ(writes.back() & 0x1F800, 0x9000u);
    function_state_get(second.ctx, &own);
    EXPECT_EQ(own, 0x0u);
}

}  // namespace shutdown_functions_test
