// The controller's receive-descriptor fetch and status-block write, driven through its registers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devices/eth_pcie/eth_controller.h"
#include "host/machine.h"
#include "platform/dma.h"

namespace eth_rings_model_test {

using devices::EthController;
using devices::EthRings;

// Host memory the controller may reach, freed at the end of the test.
struct HostBlock {
    // Allocates contiguous memory at any physical address and zeroes it, so descriptor bytes the
    // test does not write read as zero. bus is the address the device uses to reach the block. The
    // destructor frees the block at the end of the test.
    explicit HostBlock(ULONG size) : size(size) {
        PHYSICAL_ADDRESS low{}, high{}, none{};
        high.QuadPart = -1;
        base = static_cast<UCHAR*>(MmAllocateContiguousMemorySpecifyCache(size, low, high, none, MmCached));
        std::memset(base, 0, size);
        bus = static_cast<std::uint64_t>(MmGetPhysicalAddress(base).QuadPart);
    }
    ~HostBlock() { MmFreeContiguousMemorySpecifyCache(base, size, MmCached); }
    ULONG size;
    UCHAR* base;
    std::uint64_t bus;
};

// Lays out a 32-byte receive descriptor in host byte order: address high dword at 0, low dword at
// 4, length at 8, index at 10, flags at 12 and cookie at 0x1c. Bytes in between are left as they
// were, zero in a fresh HostBlock.
void put_descriptor(UCHAR* at, std::uint64_t address, std::uint16_t length, std::uint16_t index,
                    std::uint16_t flags, std::uint32_t cookie) {
    const auto high = static_cast<std::uint32_t>(address >> 32);
    const auto low = static_cast<std::uint32_t>(address);
    std::memcpy(at, &high, 4);
    std::memcpy(at + 4, &low, 4);
    std::memcpy(at + 8, &length, 2);
    std::memcpy(at + 10, &index, 2);
    std::memcpy(at + 12, &flags, 2);
    std::memcpy(at + 0x1c, &cookie, 4);
}

class EthRingsModel : public ::testing::Test {
protected:
    // Unlike the PCI test fixture, the lines hold only the message, with no call name in front.
    std::vector<std::string> violations() {
        std::vector<std::string> lines;
        for (const auto& v : machine.take_violations()) lines.push_back(v.message);
        return lines;
    }
    void write(EthController& nic, std::uint32_t offset, std::uint32_t value) { nic.mmio_write(0, offset, value, 4); }
    // Writes the ring's 64-bit bus address into the control block at rcb: high dword at rcb, low
    // dword at rcb + 4.
    void place_ring(EthController& nic, std::uint32_t rcb, std::uint64_t bus) {
        write(nic, rcb, static_cast<std::uint32_t>(bus >> 32));
        write(nic, rcb + 4, static_cast<std::uint32_t>(bus));
    }
    host::Machine machine;
};

TEST_F(EthRingsModel, TheInitiatorFetchesPostedDescriptorsOnlyOnceItRuns) {
    EthController nic(*devices::board_for(0x4640));
    // Without the bus-master bit the controller's descriptor fetches would be refused.
    nic.slot().config_write32(0x04, 0x6);
    HostBlock ring(512 * 32), buffers(4 * 1536);
    place_ring(nic, 0x2450, ring.bus);
    for (std::uint16_t slot = 0; slot < 3; ++slot) {
        put_descriptor(ring.base + 32 * slot, buffers.bus + 1536ull * slot, 1536, slot, 0x0004, 0x100 + slot);
    }
    // With the receive initiator off, advancing the producer index fetches nothing.
    write(nic, 0x26c, 2);
    EXPECT_EQ(nic.chip().rings().fetched(EthRings::kStandard), 0u) << "receive initiator (0x2c00) not enabled";

    write(nic, 0x2c00, 6);
    // With the initiator running, the same producer value 2 fetches slots 0 and 1, and posted
    // holds them in order.
    write(nic, 0x26c, 2);
    const auto& posted = nic.chip().rings().posted(EthRings::kStandard);
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted.at(1).address, buffers.bus + 1536);
    EXPECT_EQ(posted.at(1).length, 1536u);
    EXPECT_EQ(posted.at(1).cookie, 0x101u);
    // Producer 3 fetches only slot 2, so fetched reaches 3: each fetch resumes where the last one
    // stopped.
    write(nic, 0x26c, 3);
    EXPECT_EQ(nic.chip().rings().fetched(EthRings::kStandard), 3u);
    EXPECT_TRUE(violations().empty());

    // Stopping the initiator hands everything back; a core reset does too.
    write(nic, 0x2c00, 0);
    EXPECT_TRUE(nic.chip().rings().posted(EthRings::kStandard).empty());
}

TEST_F(EthRingsModel, BadDescriptorsAreReported) {
    EthController nic(*devices::board_for(0x4640));
    nic.slot().config_write32(0x04, 0x6);
    HostBlock ring(512 * 32), buffers(1536);
    place_ring(nic, 0x2450, ring.bus);
    write(nic, 0x2c00, 6);
    // Flags 0x24 is 36 in decimal, the value the message shows.
    put_descriptor(ring.base + 0, buffers.bus, 1536, 0, 0x0024, 0);          // jumbo flags on the standard ring
    put_descriptor(ring.base + 32, buffers.bus, 1536, 7, 0x0004, 0);         // wrong index
    put_descriptor(ring.base + 64, buffers.bus, 0, 2, 0x0004, 0);            // no length
    // This address lies 4 GiB past the mapped buffer. The last two messages both report an address
    // outside any live mapping.
    put_descriptor(ring.base + 96, buffers.bus + 0x100000000ull, 1536, 3, 0x0004, 0);  // nowhere
    write(nic, 0x26c, 4);
    const auto lines = violations();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[0].find("standard slot 0: descriptor flags 36"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("standard slot 1: descriptor index 7"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("standard slot 2: buffer length 0"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("outside any live mapping"), std::string::npos) << lines[3];
    EXPECT_NE(lines[4].find("outside any live mapping"), std::string::npos) << lines[4];

    // 600 is beyond the 512-entry ring, which gives a single violation.
    write(nic, 0x26c, 600);
    ASSERT_EQ(violations().size(), 1u) << "an index beyond the 512-entry ring";
}

TEST_F(EthRingsModel, WideJumboEntriesAndRingSizesFromTheControlBlocks) {
    EthController nic(*devices::board_for(0x4700));
    nic.slot().config_write32(0x04, 0x6);
    HostBlock ring(8 * 64), buffers(9024);
    place_ring(nic, 0x2440, ring.bus);
    // The ring size comes from the upper half of the control block's third dword. Jumbo entries
    // are 64 bytes wide, and each descriptor sits at offset 32 within its entry.
    write(nic, 0x2448, 8u << 16);  // an eight-entry jumbo ring
    write(nic, 0x2c00, 6);
    for (std::uint16_t slot = 0; slot < 8; ++slot) {
        put_descriptor(ring.base + 64 * slot + 32, buffers.bus, 9024, slot, 0x0024, slot);
    }
    write(nic, 0x274, 7);
    // Producer 7 fetches slots 0-6, and producer 2 then wraps through slots 7, 0 and 1: 7 + 3 = 10
    // fetches.
    write(nic, 0x274, 2);  // wraps round the eight entries
    EXPECT_EQ(nic.chip().rings().fetched(EthRings::kJumbo), 10u);
    EXPECT_EQ(nic.chip().rings().posted(EthRings::kJumbo).size(), 8u);
    EXPECT_TRUE(violations().empty());
}

TEST_F(EthRingsModel, UpdateNowWritesTheStatusBlockWithANewTag) {
    EthController nic(*devices::board_for(0x4640));
    nic.slot().config_write32(0x04, 0x6);
    HostBlock block(128);
    // Without a status block address, even the enabled update writes nothing.
    write(nic, 0x3c00, 0xa);
    EXPECT_EQ(nic.chip().rings().status_updates(), 0u) << "no status block address yet";
    write(nic, 0x3c38, static_cast<std::uint32_t>(block.bus >> 32));
    write(nic, 0x3c3c, static_cast<std::uint32_t>(block.bus));
    // Bit 3 alone, without enable bit 1, writes nothing; 0xa sets both bits.
    write(nic, 0x3c00, 0x8);
    EXPECT_EQ(nic.chip().rings().status_updates(), 0u) << "host coalescing is not enabled";
    write(nic, 0x3c00, 0xa);
    write(nic, 0x3c00, 0xa);
    EXPECT_EQ(nic.chip().rings().status_updates(), 2u);
    std::uint32_t words[2];
    std::memcpy(words, block.base, 8);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 2u) << "one tag per status block written";
    // After the updates, bit 3 reads back clear while enable bit 1 stays set.
    EXPECT_EQ(nic.register_value(0x3c00), 0x2u);
    EXPECT_TRUE(violations().empty());
}

}  // namespace eth_rings_model_test
