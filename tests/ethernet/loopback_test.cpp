// The DMA loopback self-test at initialise: five frames looped inside the MAC, a healthy controller passes, one
// whose DMA corrupts a byte makes initialise fail, and without contiguous memory the chip is not touched.
#include <cstring>
#include <optional>

#include "common/event_log.h"
#include "eth_fixture.h"
#include "miniport/loopback.h"

namespace loopback_tests {

using eth_test::EthTest;

class LoopbackTest : public EthTest {
protected:
    NDIS_STATUS initialize_with_test(std::optional<std::size_t> corrupt = std::nullopt) {
        eth_test::keywords().kw_DoDmaLoopbackTest = 1;
        plug(eth_test::board(eth_test::kVelka));
        nic->chip().datapath().corrupt_byte = corrupt;
        return adapter->initialize();
    }
    void finish() {
        if (adapter->state() != host::AdapterState::Halted) adapter->halt();
        host::unplug_pci_device(*adapter);
        driver->unload();
        driver = nullptr;
        EXPECT_EQ(machine.ledger().count(), 0u) << machine.ledger().describe_live();
        expect_clean();
    }
};

TEST_F(LoopbackTest, AHealthyControllerPassesWithFiveFramesLoopedAndNoneOnTheWire) {
    std::vector<std::vector<std::uint8_t>> wire;
    eth_test::keywords().kw_DoDmaLoopbackTest = 1;
    plug(eth_test::board(eth_test::kVelka));
    nic->chip().datapath().connect([&](std::span<const std::uint8_t> f) { wire.emplace_back(f.begin(), f.end()); });
    ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nic->chip().datapath().frames_looped(), 5u);
    EXPECT_TRUE(wire.empty());
    for (const auto& e : adapter->error_log()) EXPECT_NE(e.code, 0xC0050014u);
    // Loopback and accept-all are off again, the MAC mode is what it was before the test.
    EXPECT_EQ(nic->register_value(0x400) & 0x10, 0u);
    EXPECT_EQ(nic->register_value(0x468) & 0x100, 0u);
    const auto modes = nic->writes_to(0x400);
    ASSERT_GE(modes.size(), 2u);
    // Every loopback write carries 0x410 with bits 2-3 chosen by the port; the last restores the saved value.
    std::size_t loop_writes = 0;
    for (std::uint32_t m : modes) loop_writes += (m & 0x410) == 0x410 ? 1 : 0;
    EXPECT_EQ(loop_writes, 5u);
    // The test's receives went back to the standard ring: every buffer is free or posted again.
    AdapterContext* ctx = context();
    EXPECT_EQ(ctx->receive_indication_count, 1);
    finish();
}

struct CorruptCase {
    const char* name;
    std::size_t byte;
    NDIS_STATUS status;
};

TEST_F(LoopbackTest, AControllerWhoseDmaCorruptsAByteFailsInitialise) {
    const CorruptCase cases[] = {
        // Bytes 14 to L - 1 are compared.
        {"first compared byte", 14, NDIS_STATUS_FAILURE},
        {"middle of the smallest frame", 100, NDIS_STATUS_FAILURE},
        {"last byte of the 128-byte frame", 127, NDIS_STATUS_FAILURE},
        {"last byte of the 1514-byte frame only", 1513, NDIS_STATUS_FAILURE},
        // The length field is not compared, and a frame that is still accepted passes.
        {"length field", 13, NDIS_STATUS_SUCCESS},
    };
    for (const CorruptCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(initialize_with_test(c.byte), c.status);
        if (c.status != NDIS_STATUS_SUCCESS) {
            ASSERT_EQ(adapter->error_log().size(), 1u);
            EXPECT_EQ(adapter->error_log()[0].code, 0xC0050014u);
        }
        finish();
    }
}

TEST_F(LoopbackTest, WithoutContiguousMemoryTheTestFailsBeforeTouchingTheChip) {
    eth_test::keywords().kw_DoDmaLoopbackTest = 1;
    plug(eth_test::board(eth_test::kVelka));
    machine.faults().fail_call_always("MmAllocateContiguousMemorySpecifyCache");
    EXPECT_EQ(adapter->initialize(), NDIS_STATUS_FAILURE);
    EXPECT_EQ(nic->chip().datapath().frames_looped(), 0u);
    for (std::uint32_t m : nic->writes_to(0x400)) EXPECT_NE(m & 0x10, 0x10u) << std::hex << m;
    machine.faults().clear();
    finish();
}

TEST_F(LoopbackTest, MemoryBelow4GbIsTakenWhenNoneAboveIsLeft) {
    eth_test::keywords().kw_DoDmaLoopbackTest = 1;
    plug(eth_test::board(eth_test::kVelka));
    machine.faults().fail_call("MmAllocateContiguousMemorySpecifyCache", 1);
    EXPECT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nic->chip().datapath().frames_looped(), 5u);
    finish();
}

TEST(LoopbackFrame, BuildsTheTestFrameAndItsDescriptorWord) {
    UCHAR frame[256] = {};
    EXPECT_EQ(loopback_frame_build(nullptr, frame, 256), 0x01000004u);
    const UCHAR head[14] = {0, 1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0x01, 0x00};
    for (int i = 0; i < 14; ++i) EXPECT_EQ(frame[i], head[i]) << i;
    EXPECT_EQ(frame[14], 14);
    EXPECT_EQ(frame[255], 255);
    UCHAR other[256];
    std::memcpy(other, frame, sizeof(other));
    other[13] ^= 1;
    EXPECT_TRUE(loopback_frame_compare(nullptr, frame, other, 256));
    other[255] ^= 1;
    EXPECT_FALSE(loopback_frame_compare(nullptr, frame, other, 256));
}

}  // namespace loopback_tests
