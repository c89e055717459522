// The simulated Ethernet controller: boards, configuration space, registers and windows, interrupts, DMA, removal.
#include <gtest/gtest.h>

#include <vector>

#include "devices/eth_pcie/eth_controller.h"
#include "host/dma_space.h"
#include "host/interrupt_host.h"
#include "host/machine.h"
#include "platform/dma.h"

namespace eth_pcie_test {

using devices::EthController;
using devices::RegisterPath;

// Each test gets a fresh host::Machine. violations() drains the machine's recorded violations and
// formats each one as "call: message", so a later call sees only what was recorded since the
// earlier one. The DMA test relies on this when it expects exactly one violation at each of two
// calls.
class EthPcieTest : public ::testing::Test {
protected:
    std::vector<std::string> violations() {
        std::vector<std::string> lines;
        for (const auto& v : machine.take_violations()) lines.push_back(v.call + ": " + v.message);
        return lines;
    }
    host::Machine machine;
};

// Reads a dword through the slot's configuration-space accessor, the same path the host bus uses,
// so read-only, reserved and removal behaviour all apply.
std::uint32_t config(EthController& nic, std::uint32_t offset) { return nic.slot().config_read32(offset); }

// Walks the standard PCI capability list. The low byte at 0x34 points to the first capability, and
// each header holds its ID in the low byte and the next pointer in the byte above it. A pointer
// below 0x40 (0 ends the list) stops the walk, and the cap of 10 entries stops a chain that loops
// back on itself.
std::vector<std::uint8_t> capability_chain(EthController& nic) {
    std::vector<std::uint8_t> ids;
    std::uint32_t pointer = config(nic, 0x34) & 0xFF;
    while (pointer >= 0x40 && ids.size() < 10) {
        const std::uint32_t header = config(nic, pointer);
        ids.push_back(static_cast<std::uint8_t>(header));
        pointer = (header >> 8) & 0xFF;
    }
    return ids;
}

TEST_F(EthPcieTest, BoardsComeFromTheSharedIdentifierTable) {
    EXPECT_FALSE(devices::board_for(0x1234).has_value());
    // A lookup can also take a revision, so one device ID can give boards that differ in revision
    // and features.
    const auto velka = devices::board_for(0x4700, 0x002);
    ASSERT_TRUE(velka.has_value());
    EXPECT_EQ(velka->chip_rev_id, 0x10002u);
    EXPECT_TRUE(velka->management_bar);
    EXPECT_EQ(velka->msix_messages, 17u);
    const auto legacy3 = devices::board_for(0x4630);
    ASSERT_TRUE(legacy3.has_value());
    EXPECT_EQ(legacy3->family(), 3u);
    EXPECT_EQ(legacy3->msi_messages, 0u);
    EXPECT_EQ(legacy3->msix_messages, 0u);
    EXPECT_FALSE(legacy3->management_bar);
    EXPECT_EQ(devices::board_for(0x4640, 0x200)->msi_messages, 1u);  // family 4 revision 0x42xx has MSI
}

TEST_F(EthPcieTest, ConfigurationSpaceShowsIdentityRevisionAndCapabilities) {
    EthController velka(*devices::board_for(0x4700));
    EXPECT_EQ(config(velka, 0x00), sarv_ids::pci_id_word(0x4700));
    // Bit 20 of dword 0x04 is bit 4 of the status half, the Capabilities List bit; without it the
    // pointer at 0x34 is meaningless.
    EXPECT_EQ(config(velka, 0x04) & 0x00100000u, 0x00100000u);
    // Compared as the whole upper half of 0x68. Only the lower half is writable (see the write
    // test).
    EXPECT_EQ(config(velka, 0x68) >> 16, sarv_ids::kProductIdMarker);
    // The device is in the group whose exact revision sits in 0xfc; 0xbc shows only its family.
    EXPECT_EQ(config(velka, 0xFC), 0x10001u);
    EXPECT_EQ(config(velka, 0xBC), 0x10000u);
    EXPECT_EQ(config(velka, 0xF4), 0u);
    // These are the standard capability IDs: power management (0x01), MSI (0x05), MSI-X (0x11) and
    // PCI Express (0x10), in chain order.
    EXPECT_EQ(capability_chain(velka), (std::vector<std::uint8_t>{0x01, 0x05, 0x11, 0x10}));
    // The MSI-X Table Size field occupies bits 16-26 of the capability's first dword and is
    // encoded as N - 1, so 16 means the board's 17 messages.
    EXPECT_EQ(config(velka, devices::kCapMsix) >> 16 & 0x7FF, 16u);  // table size 17
    // Link Status is the upper half of Link Control/Status: bits 3:0 give the speed code and bits
    // 9:4 the width, so code 1 and width 1 give 0x11.
    EXPECT_EQ(config(velka, devices::kCapPciExpress + 0x10) >> 16, 0x11u);  // link 2.5 GT/s, x1
    // The low nibble of a memory BAR holds type flags and is masked off. Only the lower 32 bits of
    // the slot's address are compared.
    EXPECT_EQ(config(velka, 0x10) & ~0xFu, static_cast<std::uint32_t>(velka.slot().bar_address(0)));
    // BAR 0 is 64-bit and uses both 0x10 and 0x14, so the next BAR, index 2 (the management
    // space), sits at 0x18.
    EXPECT_EQ(config(velka, 0x18) & ~0xFu, static_cast<std::uint32_t>(velka.slot().bar_address(2)));

    EXPECT_EQ(config(velka, 0x70) & 0x4, 0u) << "not a conventional bus";

    // Family 3 sits on a conventional PCI bus: no PCI Express capability, and configuration 0x70 says so.
    EthController legacy(*devices::board_for(0x4630));
    EXPECT_EQ(config(legacy, 0x68) >> 16, 0x3001u);
    EXPECT_EQ(capability_chain(legacy), (std::vector<std::uint8_t>{0x01}));
    EXPECT_EQ(config(legacy, 0x70) & 0x4, 0x4u);
    EXPECT_EQ(legacy.message_capacity(), 0u);

    // Family 6 is a PCI Express chip.
    EthController express(*devices::board_for(0x4660));
    EXPECT_EQ(capability_chain(express), (std::vector<std::uint8_t>{0x01, 0x05, 0x10}));
    EXPECT_EQ(config(express, 0x70) & 0x4, 0u);
}

TEST_F(EthPcieTest, ConfigurationWritesKeepReadOnlyBitsAndClearStatusOnOne) {
    EthController nic(*devices::board_for(0x4660));
    // The ID dword is read-only, so writing zero leaves vendor and device ID unchanged.
    nic.slot().config_write32(0x00, 0);
    EXPECT_EQ(config(nic, 0x00), sarv_ids::pci_id_word(0x4660));
    nic.slot().config_write32(0x68, 0xFFFFFFFF);
    // All ones written land only in the low half (0xFFFF), while the upper half keeps 0x6001.
    EXPECT_EQ(config(nic, 0x68), 0x6001FFFFu);  // the revision half is read-only
    const std::uint32_t pmcsr = devices::kCapPowerManagement + 4;
    // set_config_dword plants the value directly, as the device itself would, bypassing the write
    // rules that config_write32 applies.
    nic.set_config_dword(pmcsr, 0x8000);  // PME status pending
    // PMCSR bit 15 (PME status) is write-1-to-clear, so writing 0x8103 drops it. The PME enable
    // bit (8) and the power state bits 1:0 = 3 are ordinary read/write bits and stay, giving
    // 0x0103.
    nic.slot().config_write32(pmcsr, 0x8103);
    EXPECT_EQ(config(nic, pmcsr), 0x0103u);
    // BAR sizing: after all ones are written, the lowest writable address bit is bit 16, so the
    // size is 2^16 = 64 KB; the read-only low nibble 0x4 marks a 64-bit memory BAR.
    nic.slot().config_write32(0x10, 0xFFFFFFFF);
    EXPECT_EQ(config(nic, 0x10), 0xFFFF0004u);  // 64 KB, 64-bit memory BAR
    // The configuration trace records writes in order, so its last entry is the sizing write.
    ASSERT_FALSE(nic.config_trace().empty());
    EXPECT_EQ(nic.config_trace().back().offset, 0x10u);
}

TEST_F(EthPcieTest, TheRegisterSpaceMirrorsConfigurationSpaceAndViewsNicMemory) {
    EthController nic(*devices::board_for(0x4700));
    // BAR 0 offset 0 mirrors configuration space. A 2-byte read at offset 2 returns the upper half
    // of the ID word, the device ID 0x4700.
    EXPECT_EQ(nic.mmio_read(0, 0x00, 4), sarv_ids::pci_id_word(0x4700));
    EXPECT_EQ(nic.mmio_read(0, 0x02, 2), 0x4700u);
    nic.mmio_write(0, 0x68, 0x9A, 4);
    EXPECT_EQ(config(nic, 0x68) & 0xFFFF, 0x9Au);
    // NIC memory appears in BAR 0 at 0x8000 plus its own offset, for both reads and writes.
    nic.set_nic_memory(0xB54, 0x12345678);
    EXPECT_EQ(nic.mmio_read(0, 0x8000 + 0xB54, 4), 0x12345678u);
    nic.mmio_write(0, 0x8000 + 0xC04, 0x80000002, 4);
    EXPECT_EQ(nic.nic_memory(0xC04), 0x80000002u);
    nic.mmio_write(0, 0x6808, 0x20000001, 4);  // (bit 0 of 0x6804 would reset the core)
    EXPECT_EQ(nic.register_value(0x6808), 0x20000001u);
    // A 1-byte write at 0x680B replaces only the top byte of dword 0x6808: 0x20000001 becomes
    // 0xAB000001. Sub-dword writes therefore merge into the dword rather than clearing it.
    nic.mmio_write(0, 0x680B, 0xAB, 1);
    EXPECT_EQ(nic.register_value(0x6808), 0xAB000001u);
    // The management processor's space is BAR 2.
    nic.mmio_write(2, 0x4000, 0x41504521, 4);
    EXPECT_EQ(nic.management_word(0x4000), 0x41504521u);
}

TEST_F(EthPcieTest, TheConfigurationWindowsReachRegistersNicMemoryAndTheManagementSpace) {
    EthController nic(*devices::board_for(0x4700));
    // Empties the traces so the write-trace count below covers only this test's writes.
    nic.clear_traces();
    // The address dword selects the target and each data write goes there. A read of the data
    // dword goes through the same window, so it returns the register's value.
    nic.slot().config_write32(devices::kCfgRegisterWindowAddress, 0x4800);
    nic.slot().config_write32(devices::kCfgRegisterWindowData, 0x3FE);
    EXPECT_EQ(nic.register_value(0x4800), 0x3FEu);
    EXPECT_EQ(config(nic, devices::kCfgRegisterWindowData), 0x3FEu);
    // The trace keeps the full window address 0x10008, not the management word number.
    nic.slot().config_write32(devices::kCfgRegisterWindowAddress, 0x10008);  // Velka: management word 8
    nic.slot().config_write32(devices::kCfgRegisterWindowData, 0x30);
    EXPECT_EQ(nic.management_word(0x8), 0x30u);
    // The memory window reaches NIC memory. Its writes do not enter the write trace, which holds
    // only the three register writes checked below.
    nic.slot().config_write32(devices::kCfgMemoryWindowAddress, 0xB80);
    nic.slot().config_write32(devices::kCfgMemoryWindowData, 0xCAFE);
    EXPECT_EQ(nic.nic_memory(0xB80), 0xCAFEu);
    nic.mmio_write(0, 0x4C00, 6, 4);
    ASSERT_EQ(nic.write_trace().size(), 3u);
    EXPECT_EQ(nic.write_trace()[0].path, RegisterPath::RegisterWindow);
    EXPECT_EQ(nic.write_trace()[0].offset, 0x4800u);
    EXPECT_EQ(nic.write_trace()[1].offset, 0x10008u);
    EXPECT_EQ(nic.write_trace()[2].path, RegisterPath::Mmio);
    // writes_to filters the trace by offset and returns the values written there, in order.
    EXPECT_EQ(nic.writes_to(0x4C00), std::vector<std::uint32_t>{6});
}

// Records which interrupt reached the host. ~0u marks a line interrupt, which has no message
// number; a message interrupt records its number. Both ISRs claim the interrupt, set queue to
// FALSE and target no processors, so the empty DPCs are never needed.
class Recorder {
public:
    static BOOLEAN isr(NDIS_HANDLE context, BOOLEAN* queue, ULONG* targets) {
        static_cast<Recorder*>(context)->sources.push_back(~0u);
        *queue = FALSE;
        *targets = 0;
        return TRUE;
    }
    static BOOLEAN message_isr(NDIS_HANDLE context, ULONG message, BOOLEAN* queue, ULONG* targets) {
        static_cast<Recorder*>(context)->sources.push_back(message);
        *queue = FALSE;
        *targets = 0;
        return TRUE;
    }
    static void dpc(NDIS_HANDLE, PVOID, PVOID, PVOID) {}
    static void message_dpc(NDIS_HANDLE, ULONG, PVOID, PVOID, PVOID) {}
    std::vector<ULONG> sources;
};

// Binding the adapter handle to the slot lets NdisMRegisterInterruptEx find the device. With msi
// false, MsiSupported is FALSE and only the line handler applies, even on boards that have
// messages. If registration fails, the EXPECT records it and the handle returned may be null.
NDIS_HANDLE connect(EthController& nic, Recorder& recorder, NDIS_HANDLE adapter, bool msi) {
    host::PciBus::current().bind_adapter(adapter, nic.slot());
    nic.slot().start();  // the bus turns granted messages on before the driver connects
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS c{};
    c.Header = {NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT, NDIS_MINIPORT_INTERRUPT_REVISION_1,
                NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1};
    c.InterruptHandler = Recorder::isr;
    c.InterruptDpcHandler = Recorder::dpc;
    c.MsiSupported = msi ? TRUE : FALSE;
    c.MessageInterruptHandler = Recorder::message_isr;
    c.MessageInterruptDpcHandler = Recorder::message_dpc;
    NDIS_HANDLE handle = nullptr;
    EXPECT_EQ(NdisMRegisterInterruptEx(adapter, &recorder, &c, &handle), NDIS_STATUS_SUCCESS);
    return handle;
}

TEST_F(EthPcieTest, ALineInterruptShowsInThePciStateRegisterUnlessMaskedOrDisabled) {
    EthController nic(*devices::board_for(0x4630));
    Recorder recorder;
    NDIS_HANDLE handle = connect(nic, recorder, reinterpret_cast<NDIS_HANDLE>(0x51), false);
    // Bit 1 of the PCI state register is active low: it reads 1 while the chip asserts no
    // interrupt and 0 while it asserts one.
    EXPECT_EQ(config(nic, devices::kCfgPciState) & 0x2, 0x2u);
    nic.raise_interrupt();
    EXPECT_EQ(config(nic, devices::kCfgPciState) & 0x2, 0u);  // asserting
    // Delivery happens only when the machine runs, so the ISR sees the interrupt here and records
    // ~0u.
    machine.run_until_idle();
    EXPECT_EQ(recorder.sources, std::vector<ULONG>{~0u});
    nic.lower_interrupt();
    EXPECT_EQ(config(nic, devices::kCfgPciState) & 0x2, 0x2u);

    // Neither this masked raise nor the one after command bit 10 (Interrupt Disable) is set
    // reaches the ISR. Clearing the mask in between does not deliver it later, so the count stays
    // 1. The value 0x0406 also keeps the memory and bus-master bits on.
    nic.slot().config_write32(devices::kCfgMiscHostControl, 0x2);  // the chip masks its PCI interrupt
    nic.raise_interrupt();
    nic.slot().config_write32(devices::kCfgMiscHostControl, 0);
    nic.slot().config_write32(0x04, 0x0400 | 0x6);  // the command register disables line interrupts
    nic.raise_interrupt();
    machine.run_until_idle();
    EXPECT_EQ(recorder.sources.size(), 1u);
    NdisMDeregisterInterruptEx(handle);
    // An empty list means the interrupt registration and use broke none of the host's rules.
    EXPECT_TRUE(violations().empty());
}

TEST_F(EthPcieTest, MessagesGoThroughMsiOrTheMsixTableOnceThePlatformTurnsThemOn) {
    EthController msi(*devices::board_for(0x4660));
    EthController msix(*devices::board_for(0x4700));
    Recorder msi_recorder, msix_recorder;
    NDIS_HANDLE msi_handle = connect(msi, msi_recorder, reinterpret_cast<NDIS_HANDLE>(0x61), true);
    NDIS_HANDLE msix_handle = connect(msix, msix_recorder, reinterpret_cast<NDIS_HANDLE>(0x62), true);
    // Once connected with messages allowed, the MSI board has its single message on and the MSI-X
    // board has all 17 table entries on.
    EXPECT_TRUE(msi.msi_enabled());
    EXPECT_EQ(msi.messages_configured(), 1u);
    EXPECT_TRUE(msix.msix_enabled());
    EXPECT_EQ(msix.messages_configured(), 17u);
    // The message number passed to raise_interrupt is the one the message ISR receives.
    msi.raise_interrupt(0);
    msix.raise_interrupt(5);
    machine.run_until_idle();
    EXPECT_EQ(msi_recorder.sources, std::vector<ULONG>{0});
    EXPECT_EQ(msix_recorder.sources, std::vector<ULONG>{5});
    NdisMDeregisterInterruptEx(msi_handle);
    NdisMDeregisterInterruptEx(msix_handle);
    // Stopping the slot turns the messages off again, which the two checks below confirm.
    msi.slot().stop();
    msix.slot().stop();
    EXPECT_FALSE(msi.msi_enabled());
    EXPECT_FALSE(msix.msix_enabled());
    EXPECT_TRUE(violations().empty());
}

TEST_F(EthPcieTest, TheDmaPortNeedsBusMasteringAndALiveMapping) {
    EthController nic(*devices::board_for(0x4700));
    // A zero low bound, an all-ones high bound and no boundary let the block sit at any physical
    // address.
    PHYSICAL_ADDRESS low{}, high{}, none{};
    high.QuadPart = -1;
    auto* block = static_cast<ULONG*>(MmAllocateContiguousMemorySpecifyCache(64, low, high, none, MmCached));
    const auto bus = static_cast<std::uint64_t>(MmGetPhysicalAddress(block).QuadPart);
    // The command register's bus-master bit (bit 2) is still clear, so the device refuses the DMA
    // and one violation is recorded.
    EXPECT_FALSE(nic.dma_write32(bus, 1));
    ASSERT_EQ(violations().size(), 1u);  // bus mastering is off
    // 0x6 sets memory space (bit 1) and bus master (bit 2).
    nic.slot().config_write32(0x04, 0x6);
    // ULONG is four bytes, so bus + 4 lands in block[1].
    EXPECT_TRUE(nic.dma_write32(bus + 4, 0xA5A5));
    EXPECT_EQ(block[1], 0xA5A5u);
    block[2] = 77;
    EXPECT_EQ(nic.dma_read32(bus + 8), 77u);
    MmFreeContiguousMemorySpecifyCache(block, 64, MmCached);
    // The freed block is no longer a live mapping, so the same write fails again, now with the
    // mapping violation.
    EXPECT_FALSE(nic.dma_write32(bus, 1));
    const auto lines = violations();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("outside any live mapping"), std::string::npos);
}

// The fault plan: each fault acts on the nth event of its kind and target only, once, and says so.
TEST_F(EthPcieTest, PlannedFaultsActOnTheirNthEventOnce) {
    EthController nic(*devices::board_for(0x4700));
    auto& faults = nic.faults();
    // A register read: the second read of 0x6804 answers all ones, by MMIO or the register window; the register and
    // the reads of other registers are untouched.
    nic.set_register(0x6804, 0x82);
    nic.set_register(0x6808, 0x91);
    // Only reads within the dword at 0x6804 count toward the fault, so the read of 0x6808 does
    // not. The 2-byte read at 0x6806 falls inside that dword, making it the second read. fired
    // takes faults by the order they were planned.
    faults.read_all_ones(0x6804, 2);
    EXPECT_EQ(nic.mmio_read(0, 0x6804, 4), 0x82u);
    EXPECT_EQ(nic.mmio_read(0, 0x6808, 4), 0x91u);
    EXPECT_FALSE(faults.fired(0));
    EXPECT_EQ(nic.mmio_read(0, 0x6806, 2), 0xFFFFu) << "the second read of the word";
    EXPECT_TRUE(faults.fired(0));
    EXPECT_EQ(nic.mmio_read(0, 0x6804, 4), 0x82u);
    EXPECT_EQ(nic.register_value(0x6804), 0x82u);

    // DMA: the first write fails, moves nothing and shows in the write DMA status; the next one moves. A read fault
    // then shows in the read DMA status.
    PHYSICAL_ADDRESS low{}, high{}, none{};
    high.QuadPart = -1;
    auto* block = static_cast<ULONG*>(MmAllocateContiguousMemorySpecifyCache(64, low, high, none, MmCached));
    const auto bus = static_cast<std::uint64_t>(MmGetPhysicalAddress(block).QuadPart);
    nic.slot().config_write32(0x04, 0x6);
    block[0] = 5;
    // With no count given, the first DMA write fails and reads are not counted. The failure shows
    // as 1 at 0x4c04, while 0x4804 stays 0 until a read fails.
    faults.fail_dma(devices::EthDeviceFaults::DmaWay::write);
    EXPECT_EQ(nic.dma_read32(bus), 5u) << "a read is not a write";
    EXPECT_FALSE(nic.dma_write32(bus, 0xA5A5));
    EXPECT_EQ(block[0], 5u);
    EXPECT_EQ(nic.mmio_read(0, 0x4c04, 4), 1u);
    EXPECT_EQ(nic.mmio_read(0, 0x4804, 4), 0u);
    EXPECT_TRUE(nic.dma_write32(bus, 0xA5A5));
    EXPECT_EQ(block[0], 0xA5A5u);
    // With a count of 2, the first read succeeds, the second returns all ones and sets 0x4804, and
    // the third is normal again.
    faults.fail_dma(devices::EthDeviceFaults::DmaWay::read, 2);
    EXPECT_EQ(nic.dma_read32(bus), 0xA5A5u);
    EXPECT_EQ(nic.dma_read32(bus), 0xFFFFFFFFu);
    EXPECT_EQ(nic.mmio_read(0, 0x4804, 4), 1u);
    EXPECT_EQ(nic.dma_read32(bus), 0xA5A5u);
    MmFreeContiguousMemorySpecifyCache(block, 64, MmCached);
    // Three faults were planned in total; indexes 1 and 2 are the two DMA faults. Failures from
    // planned faults are not recorded as violations.
    EXPECT_EQ(faults.planned(), 3u);
    EXPECT_TRUE(faults.fired(1));
    EXPECT_TRUE(faults.fired(2));
    EXPECT_TRUE(violations().empty());
}

TEST_F(EthPcieTest, ALostInterruptNeverReachesTheHost) {
    EthController nic(*devices::board_for(0x4700));
    Recorder recorder;
    NDIS_HANDLE handle = connect(nic, recorder, reinterpret_cast<NDIS_HANDLE>(0x63), true);
    // Only raises of message 5 count toward the fault. Raise 1 is delivered, the raise of 3 does
    // not count, raise 2 is lost, and raise 3 is delivered, giving {5, 3, 5}.
    nic.faults().lose_interrupt(5, 2);
    nic.raise_interrupt(5);
    nic.raise_interrupt(3);
    machine.run_until_idle();
    EXPECT_FALSE(nic.faults().fired(0));
    nic.raise_interrupt(5);
    machine.run_until_idle();
    EXPECT_TRUE(nic.faults().fired(0));
    nic.raise_interrupt(5);
    machine.run_until_idle();
    EXPECT_EQ(recorder.sources, (std::vector<ULONG>{5, 3, 5}));
    NdisMDeregisterInterruptEx(handle);
    nic.slot().stop();
    EXPECT_TRUE(violations().empty());
}

TEST_F(EthPcieTest, ARemovedDeviceReadsAllOnesAndLosesWrites) {
    EthController nic(*devices::board_for(0x4700));
    nic.set_register(0x6804, 0x82);
    // After removal, reads of any width return all ones, writes are dropped (the register keeps
    // 0x82 and the write trace stays empty), and configuration reads also return all ones.
    nic.surprise_remove();
    EXPECT_EQ(nic.mmio_read(0, 0x6804, 4), 0xFFFFFFFFu);
    EXPECT_EQ(nic.mmio_read(0, 0x6804, 2), 0xFFFFu);
    nic.mmio_write(0, 0x6804, 1, 4);
    EXPECT_EQ(nic.register_value(0x6804), 0x82u);
    EXPECT_EQ(config(nic, 0x00), 0xFFFFFFFFu);
    EXPECT_EQ(nic.accesses_after_removal(), 3u);
    EXPECT_TRUE(nic.write_trace().empty());
}

}  // namespace eth_pcie_test
