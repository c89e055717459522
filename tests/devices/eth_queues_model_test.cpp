// The controller's virtual machine queues: which queue the steering lanes, MAC slots and VLAN rules give a frame,
// and the queue-ring reset that finishes by itself.
#include <gtest/gtest.h>

#include <vector>

#include "devices/eth_pcie/eth_controller.h"
#include "host/machine.h"

namespace eth_queues_model_test {

using devices::EthController;

class EthQueuesModelTest : public ::testing::Test {
protected:
    void write(std::uint32_t offset, std::uint32_t value) { nic.mmio_write(0, offset, value, 4); }
    std::uint32_t read(std::uint32_t offset) { return nic.mmio_read(0, offset, 4); }
    static std::vector<std::uint8_t> frame(std::uint8_t last, int vlan = -1) {
        std::vector<std::uint8_t> f(60, 0);
        const std::uint8_t dst[6] = {0x02, 0x00, 0x5E, 0x10, 0x00, last};
        std::copy(dst, dst + 6, f.begin());
        if (vlan >= 0) {
            f[12] = 0x81, f[13] = 0x00, f[14] = static_cast<std::uint8_t>(vlan >> 8);
            f[15] = static_cast<std::uint8_t>(vlan);
        }
        return f;
    }
    unsigned steer(const std::vector<std::uint8_t>& f) { return nic.chip().queues().steer(f); }

    // Queue mode on; queue q's standard ring set up and its receive bit on.
    void queue_on(unsigned q) {
        write(0x6800, read(0x6800) | 0x100);
        write(0x24F8 + 32 * q, (512u << 16) | 0x17C8);
        write(0x560, read(0x560) | (1u << q));
    }

    host::Machine machine;
    EthController nic{*devices::board_for(0x4700)};
};

TEST_F(EthQueuesModelTest, LanesNameTheQueueByMacSlotAndVlanRule) {
    queue_on(2);
    queue_on(9);
    // Slot 5 (extra slots at 0x5670 + 8 k) holds ...:0B; queue 2, lane 1: slot 5, enabled, no VLAN.
    write(0x5670 + 8 * 5, 0x0200);
    write(0x5674 + 8 * 5, 0x5E10000B);
    write(0x5610, (0x20u | 5) << 8);
    write(0x5614, 0x80u << 8);
    // Slot 1 holds ...:0C on rule 3 (VLAN 7); queue 9, lane 0: slot 1 with rule 3.
    write(0x418, 0x0200);
    write(0x41C, 0x5E10000C);
    write(0x5480 + 4 * 3, (7u << 16) | 0xFFF);
    write(0x5400 + 4 * 3, 0x8000E000);
    write(0x5648, 0x20u | 1);
    write(0x564C, 0x80u | 0x20u | 3);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> frame;
        unsigned queue;
    };
    const Case cases[] = {
        {"slot 5, untagged", frame(0x0B), 2},
        {"slot 5, VLAN 7 (no rule in the lane)", frame(0x0B, 7), 2},
        {"slot 1 on VLAN 7", frame(0x0C, 7), 9},
        {"slot 1 on VLAN 8", frame(0x0C, 8), 0},
        {"slot 1 untagged", frame(0x0C), 0},
        {"no slot", frame(0x0D), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(steer(c.frame), c.queue) << c.name;
    // A queue without its receive bit, or with its ring stopped, takes nothing.
    write(0x560, read(0x560) & ~(1u << 2));
    EXPECT_EQ(steer(frame(0x0B)), 0u);
    write(0x24F8 + 32 * 9, 2);
    EXPECT_EQ(steer(frame(0x0C, 7)), 0u);
    // Without queue mode nothing is steered.
    write(0x560, read(0x560) | (1u << 2));
    write(0x6800, read(0x6800) & ~0x100u);
    EXPECT_EQ(steer(frame(0x0B)), 0u);
}

TEST_F(EthQueuesModelTest, QueueRingResetFinishesAtOnce) {
    queue_on(4);
    write(0x2410, (~(1u << 4) << 15) | 0x10F);
    EXPECT_EQ(read(0x2410) & 0x100, 0u) << "busy bit clear";
}

}  // namespace eth_queues_model_test
