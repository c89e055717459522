// A minimal PCI function for platform tests: flat configuration space, flat BARs, and a log of what reached it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "host/pci_bus.h"

namespace platform_test {

// Serves configuration reads and writes from a 256-byte array and BAR accesses from arrays of
// 32-bit words, logging every BAR access and every configuration write offset for tests to
// inspect.
class FakePciFunction : public host::PciDevice {
public:
    struct Access {
        unsigned bar;
        std::uint64_t offset;
        unsigned width;
        bool write;
        std::uint32_t value;
    };

    // BAR 0 of bar0_size bytes (64-bit), BAR 2 of bar2_size bytes when non-zero; messages = MSI-X table size.
    explicit FakePciFunction(std::uint32_t bar0_size = 0x1000, std::uint32_t bar2_size = 0, unsigned messages = 0)
        : bar0_(bar0_size / 4, 0), bar2_(bar2_size / 4, 0), messages_(messages) {
        put32(0x00, 0x12345678);
        put32(0x04, 0x00100000);  // capability list present
        // Low bits 0x4 mark a 64-bit memory BAR, which takes the dwords at 0x10 and 0x14; that is
        // why BAR 2 sits at 0x18.
        put32(0x10, 0x4);
        if (bar2_size != 0) put32(0x18, 0x4);
        config_[0x34] = 0x40;
        // MSI-X at 0x40 -> MSI at 0x50 -> end.
        config_[0x40] = 0x11;
        config_[0x41] = 0x50;
        // Rewrites the id and next bytes and adds the MSI-X table size, stored as count minus one
        // from bit 16: three messages give 0x00025011, with enable bit 31 left clear.
        put32(0x40, 0x00005011u | (static_cast<std::uint32_t>(messages > 0 ? messages - 1 : 0) << 16));
        config_[0x50] = 0x05;
        config_[0x51] = 0x00;
        // MSI capability with id 5 and next 0, ending the list; bit 7 of its message control marks
        // 64-bit addresses.
        put32(0x50, 0x00800005u);
    }

    std::string name() const override { return "fake pci function"; }
    void config_read(std::uint32_t offset, std::span<std::uint8_t> out) override {
        std::memcpy(out.data(), config_.data() + offset, out.size());
    }
    void config_write(std::uint32_t offset, std::span<const std::uint8_t> in) override {
        std::memcpy(config_.data() + offset, in.data(), in.size());
        // Logs only the start offset, once per write whatever its size.
        config_writes.push_back(offset);
    }
    std::uint64_t bar_size(unsigned bar) const override {
        if (bar == 0) return bar0_.size() * 4;
        if (bar == 2) return bar2_.size() * 4;
        return 0;
    }
    // Any BAR other than 0 reads bar2_. Narrow reads take their byte lane from the containing
    // dword: offset 6, width 2 on 0xAABBCCDD shifts by 16 and gives 0xAABB.
    std::uint32_t mmio_read(unsigned bar, std::uint64_t offset, unsigned width) override {
        accesses.push_back({bar, offset, width, false, 0});
        const auto& space = bar == 0 ? bar0_ : bar2_;
        const std::uint32_t dword = space[offset / 4];
        if (width == 4) return dword;
        return (dword >> ((offset & 3) * 8)) & (width == 1 ? 0xFFu : 0xFFFFu);
    }
    void mmio_write(unsigned bar, std::uint64_t offset, std::uint32_t value, unsigned width) override {
        accesses.push_back({bar, offset, width, true, value});
        auto& space = bar == 0 ? bar0_ : bar2_;
        if (width == 4) {
            space[offset / 4] = value;
        } else {
            const unsigned shift = static_cast<unsigned>(offset & 3) * 8;
            const std::uint32_t mask = (width == 1 ? 0xFFu : 0xFFFFu) << shift;
            // Read-modify-write of one lane: width 1 at offset 1 puts the value's low byte under
            // mask 0x0000FF00 and keeps the other three bytes.
            space[offset / 4] = (space[offset / 4] & ~mask) | ((value << shift) & mask);
        }
    }
    unsigned message_capacity() const override { return messages_; }
    // Records the message count the bus configures; the tests see 3 after the slot starts and 0
    // after it stops.
    void messages_configured(unsigned count) override { configured_messages = count; }

    // Reads configuration space without adding to config_writes, as put32 writes it.
    std::uint32_t config32(std::uint32_t offset) const {
        std::uint32_t value;
        std::memcpy(&value, config_.data() + offset, 4);
        return value;
    }
    void put32(std::uint32_t offset, std::uint32_t value) { std::memcpy(config_.data() + offset, &value, 4); }
    std::uint32_t bar0_word(std::uint32_t offset) const { return bar0_[offset / 4]; }

    std::vector<Access> accesses;
    std::vector<std::uint32_t> config_writes;
    unsigned configured_messages = 0;

private:
    std::array<std::uint8_t, 256> config_{};
    std::vector<std::uint32_t> bar0_;
    std::vector<std::uint32_t> bar2_;
    unsigned messages_;
};

// A function attached to the current machine's bus, bound to an adapter handle as the NDIS host would bind it.
struct AttachedFunction {
    // slot is taken from attaching device, so device must already exist; members are initialised
    // in declaration order (adapter, device, slot), which makes this hold.
    explicit AttachedFunction(std::uint32_t bar0_size = 0x1000, std::uint32_t bar2_size = 0, unsigned messages = 0,
                              host::PciSlotSettings settings = {})
        : device(bar0_size, bar2_size, messages), slot(host::PciBus::current().attach(device, settings)) {
        host::PciBus::current().bind_adapter(adapter, slot);
    }
    ~AttachedFunction() {
        // Skips the bus calls when no machine is current.
        if (host::Machine::current_or_null() != nullptr) {
            host::PciBus::current().unbind_adapter(adapter);
            host::PciBus::current().detach(device);
        }
    }
    static NDIS_HANDLE next_handle() {
        static std::uintptr_t next = 0xADA0;
        // Each call adds 0x10 before returning, so handles run 0xADB0, 0xADC0 and so on, one
        // distinct value per function in the process.
        return reinterpret_cast<NDIS_HANDLE>(next += 0x10);
    }
    NDIS_HANDLE adapter = next_handle();
    FakePciFunction device;
    host::PciSlot& slot;
};

}  // namespace platform_test
