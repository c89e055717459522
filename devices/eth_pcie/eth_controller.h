// The simulated PCI Express gigabit Ethernet controller: configuration space, registers, NIC memory, DMA port.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "devices/eth_pcie/eth_board.h"
#include "devices/eth_pcie/eth_chip.h"
#include "host/pci_bus.h"

namespace devices {

// Capability layout of the configuration space (the list starts at kCapPowerManagement).
constexpr std::uint32_t kCapPowerManagement = 0x48;
constexpr std::uint32_t kCapMsi = 0x58;
constexpr std::uint32_t kCapMsix = 0xA0;
constexpr std::uint32_t kCapPciExpress = 0xCC;

constexpr std::uint32_t kRegisterSpaceSize = 0x10000;
constexpr std::uint32_t kManagementSpaceSize = 0x10000;
constexpr std::uint32_t kNicMemorySize = 0x40000;
constexpr std::uint32_t kConfigMirrorEnd = 0x100;      // BAR 0 offsets below this are configuration space
constexpr std::uint32_t kNicMemoryView = 0x8000;       // BAR 0 offset of the direct view of NIC memory 0-0x7fff

// Configuration registers of the chip beyond the standard header.
constexpr std::uint32_t kCfgMiscHostControl = 0x68;
constexpr std::uint32_t kCfgPciState = 0x70;
constexpr std::uint32_t kCfgRegisterWindowAddress = 0x78;
constexpr std::uint32_t kCfgMemoryWindowAddress = 0x7C;
constexpr std::uint32_t kCfgRegisterWindowData = 0x80;
constexpr std::uint32_t kCfgMemoryWindowData = 0x84;

// How a register access reached the register file.
enum class RegisterPath { Mmio, ConfigMirror, RegisterWindow };

struct RegisterWrite {
    std::uint32_t offset;
    std::uint32_t value;
    RegisterPath path;
};

struct ConfigWrite {
    std::uint32_t offset;
    std::vector<std::uint8_t> bytes;
};

// Faults the controller can be told to show, each once. The count starts when the fault is planned (1 = the next).
class EthDeviceFaults {
public:
    // Bus-master transfers: a read of host memory (descriptors and frames to send, receive descriptors) or a write
    // (received frames, return and status blocks).
    enum class DmaWay : unsigned { read = 0, write = 1 };
    // The nth transfer that way fails: nothing moves, and the DMA status register of that way (0x4804 read, 0x4c04
    // write) shows an error until the next core reset, as the chip reports a failed transfer.
    void fail_dma(DmaWay way, std::uint64_t nth = 1);
    // The nth interrupt raised on the vector (0: the line, or the first message) never reaches the host.
    void lose_interrupt(unsigned vector, std::uint64_t nth = 1);
    // The nth read of a register (BAR 0 offset, by any path) answers all ones, as a device that left the bus does;
    // the register keeps its value.
    void read_all_ones(std::uint32_t offset, std::uint64_t nth = 1);

    // The faults planned so far, in order, and whether the nth of them has acted yet.
    std::size_t planned() const { return rules_.size(); }
    bool fired(std::size_t n) const { return n < rules_.size() && rules_[n].fired; }

private:
    friend class EthController;
    enum class Kind { dma, interrupt, register_read };
    struct Rule {
        Kind kind;
        std::uint32_t target;
        std::uint64_t remaining;
        bool fired;
    };
    void plan(Kind kind, std::uint32_t target, std::uint64_t nth);
    // True when a planned fault takes this event (each rule counts its own events).
    bool take(Kind kind, std::uint32_t target);

    std::vector<Rule> rules_;
};

class EthController : public host::PciDevice {
public:
    // Attaches itself to the current machine's PCI bus.
    explicit EthController(EthBoard board, host::PciSlotSettings settings = {});
    ~EthController() override;
    EthController(const EthController&) = delete;
    EthController& operator=(const EthController&) = delete;

    const EthBoard& board() const { return board_; }
    host::PciSlot& slot() { return *slot_; }

    // host::PciDevice
    std::string name() const override;
    void config_read(std::uint32_t offset, std::span<std::uint8_t> out) override;
    void config_write(std::uint32_t offset, std::span<const std::uint8_t> in) override;
    std::uint64_t bar_size(unsigned bar) const override;
    std::uint32_t mmio_read(unsigned bar, std::uint64_t offset, unsigned width) override;
    void mmio_write(unsigned bar, std::uint64_t offset, std::uint32_t value, unsigned width) override;
    unsigned message_capacity() const override;
    void messages_configured(unsigned count) override { messages_configured_ = count; }
    void slot_detached() override { slot_ = nullptr; }

    // Registers as the chip sees them (tests and later device blocks read and preset them).
    std::uint32_t register_value(std::uint32_t offset) const;
    void set_register(std::uint32_t offset, std::uint32_t value);
    std::uint32_t config_dword(std::uint32_t offset) const;
    void set_config_dword(std::uint32_t offset, std::uint32_t value);
    std::uint32_t nic_memory(std::uint32_t address) const;
    void set_nic_memory(std::uint32_t address, std::uint32_t value);
    std::uint32_t management_word(std::uint32_t offset) const;
    void set_management_word(std::uint32_t offset, std::uint32_t value);

    // Every register write the driver made, in order, with the path it took.
    const std::vector<RegisterWrite>& write_trace() const { return writes_; }
    // The values written to one register, from the from-th write of the trace on.
    std::vector<std::uint32_t> writes_to(std::uint32_t offset, std::size_t from = 0) const;
    const std::vector<ConfigWrite>& config_trace() const { return config_writes_; }
    std::uint64_t register_reads() const { return register_reads_; }
    std::uint64_t register_accesses() const { return register_reads_ + writes_.size(); }
    void clear_traces();

    // Interrupts: a vector (message or MSI-X table entry) when messages are on, else the line.
    void raise_interrupt(unsigned vector = 0);
    void lower_interrupt();
    unsigned messages_configured() const { return messages_configured_; }
    bool msi_enabled() const;
    bool msix_enabled() const;

    // The DMA port: bus-master reads and writes of host memory.
    bool dma_read(std::uint64_t bus_address, std::span<std::byte> out);
    bool dma_write(std::uint64_t bus_address, std::span<const std::byte> in);
    std::uint32_t dma_read32(std::uint64_t bus_address);
    bool dma_write32(std::uint64_t bus_address, std::uint32_t value);

    // What a core reset leaves: registers cleared, the chip's PCI state (command, cache line and latency, the
    // writable half of 0x68, 0x70, the MSI enable) back at its power-on values. NIC memory is kept.
    void reset_register_file();
    // A word of the register window beyond the register space (internal-processor memory and the like).
    std::uint32_t window_word(std::uint32_t address) const;

    // The chip blocks (PHY, NVRAM, management processor, boot code) behind the register file.
    EthChipBlocks& chip() { return *chip_; }
    // Makes this function one of sibling's chip: they share NVRAM, OTP and the management processor.
    void share_chip_with(EthController& sibling) { chip_->share_chip_with(*sibling.chip_); }

    EthDeviceFaults& faults() { return faults_; }

    // The device leaves the bus: every read answers all ones and writes are lost.
    void surprise_remove();
    bool removed() const { return removed_; }
    // Register accesses (BAR reads and writes) that reached the device after it left the bus.
    std::uint64_t accesses_after_removal() const { return accesses_after_removal_; }

private:
    void build_config_space();
    std::uint32_t pci_state_at_power_on() const;
    std::uint32_t read_register(std::uint32_t offset, RegisterPath path);
    void write_register(std::uint32_t offset, std::uint32_t value, RegisterPath path);
    std::uint32_t read_config_dword(std::uint32_t offset);
    void write_config_bytes(std::uint32_t offset, std::span<const std::uint8_t> in);
    std::uint32_t window_read(std::uint32_t address);
    void window_write(std::uint32_t address, std::uint32_t value);

    EthBoard board_;
    host::PciSlot* slot_ = nullptr;
    std::array<std::uint8_t, 256> config_{};
    std::array<std::uint8_t, 256> config_writable_{};  // bit set = writable
    std::array<std::uint8_t, 256> config_clear_on_one_{};
    std::vector<std::uint32_t> registers_;
    std::vector<std::uint32_t> nic_memory_;
    std::vector<std::uint32_t> management_;
    std::map<std::uint32_t, std::uint32_t> window_only_;  // register-window addresses beyond the register space
    std::vector<RegisterWrite> writes_;
    std::vector<ConfigWrite> config_writes_;
    std::uint64_t register_reads_ = 0;
    unsigned messages_configured_ = 0;
    bool removed_ = false;
    std::uint64_t accesses_after_removal_ = 0;
    std::unique_ptr<EthChipBlocks> chip_;
    EthDeviceFaults faults_;
};

}  // namespace devices
