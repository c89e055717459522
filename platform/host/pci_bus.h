// The simulated PCI bus: device models attach to slots; configuration, BAR, interrupt and DMA traffic pass through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/bus_device.h"
#include "host/machine.h"
#include "platform/io.h"
#include "platform/resources.h"

namespace host {

class PciSlot;
struct InterruptRegistration;

// The descriptors of a requirements list's first alternative list, only as many as `list` holds; `claimed` (when
// given) gets the count the list states, larger than the answer's size when the list is faulty.
std::span<const IO_RESOURCE_DESCRIPTOR> first_alternative_descriptors(std::span<const std::byte> list,
                                                                      std::size_t* claimed = nullptr);

// What a PCI device model offers the bus. Every configuration and memory access of the driver reaches it by call.
class PciDevice {
public:
    virtual ~PciDevice() = default;
    virtual std::string name() const = 0;
    // Configuration space (offset and length already bounded by config_size()).
    virtual std::size_t config_size() const { return 256; }
    virtual void config_read(std::uint32_t offset, std::span<std::uint8_t> out) = 0;
    virtual void config_write(std::uint32_t offset, std::span<const std::uint8_t> in) = 0;
    // Memory BARs 0-5 (a 64-bit BAR takes two indexes; the second reports size 0). Size 0 = absent.
    virtual std::uint64_t bar_size(unsigned bar) const = 0;
    // width is 1, 2 or 4 bytes; offset already bounded by the BAR size.
    virtual std::uint32_t mmio_read(unsigned bar, std::uint64_t offset, unsigned width) = 0;
    virtual void mmio_write(unsigned bar, std::uint64_t offset, std::uint32_t value, unsigned width) = 0;
    // How many message interrupts the function can raise (its MSI-X table size, else its MSI count; 0 = none).
    virtual unsigned message_capacity() const = 0;
    // The bus tells the device when the platform turned message interrupts on (count granted) or off (0).
    virtual void messages_configured(unsigned count) { (void)count; }
    // Called by the bus when the slot it lives in goes away.
    virtual void slot_detached() {}
};

// Per-slot choices a test makes before the driver starts.
struct PciSlotSettings {
    // Message interrupt descriptors in the requirements list the bus reports (-1: the device's capacity).
    int requirement_messages = -1;
    // Whether the platform grants message interrupts at all (some machines only offer line interrupts).
    bool messages_allowed = true;
    // The processor that takes the line interrupt.
    unsigned line_processor = 0;
    // Receive throttle given to DPCs on NDIS 6.20 and later (MaxNblsToIndicate).
    ULONG throttle_max_nbls = 0xFFFFFFFF;
    // Configuration IRPs complete later, from the scheduler, instead of inside IofCallDriver.
    bool config_irps_pend = false;
    // The bus the function sits on (an endpoint behind a root port); its device number is the slot's index.
    ULONG bus_number = 1;
};

// One attached function: its addresses, its interrupt wiring, its physical device object and its DMA port.
// The physical device object answers the configuration IRPs (IRP_MN_READ_CONFIG / IRP_MN_WRITE_CONFIG).
class PciSlot : public IrpHandler {
public:
    PciSlot(PciDevice& device, unsigned index, PciSlotSettings settings);
    ~PciSlot() override;
    PciSlot(const PciSlot&) = delete;
    PciSlot& operator=(const PciSlot&) = delete;

    PciDevice& device() { return *device_; }
    unsigned index() const { return index_; }
    ULONG bus_number() const { return settings_.bus_number; }
    ULONG slot_number() const { return index_; }
    PciSlotSettings& settings() { return settings_; }

    // Bus address assigned to a BAR (0 when absent).
    std::uint64_t bar_address(unsigned bar) const { return bar < 6 ? bar_address_[bar] : 0; }
    // The BAR and offset a physical range falls into, when it lies wholly inside one BAR.
    std::optional<std::pair<unsigned, std::uint64_t>> bar_hit(std::uint64_t address, std::uint64_t length) const;

    // Configuration space as the bus driver sees it; returns the bytes moved.
    std::uint32_t config_read(std::uint32_t offset, std::span<std::uint8_t> out);
    std::uint32_t config_write(std::uint32_t offset, std::span<const std::uint8_t> in);
    std::uint32_t config_read32(std::uint32_t offset);
    void config_write32(std::uint32_t offset, std::uint32_t value);
    std::uint32_t config_find_capability(std::uint8_t id);

    // The requirements list the bus reports for this function (BARs, messages, a line interrupt as alternative).
    std::vector<std::byte> requirements_list() const;
    // Resources assigned from a (possibly filtered) requirements list: the raw and translated lists.
    void assign_resources(const IO_RESOURCE_REQUIREMENTS_LIST* requirements);
    const std::vector<std::byte>& assigned_raw() const { return assigned_raw_; }
    const std::vector<std::byte>& assigned_translated() const { return assigned_translated_; }
    unsigned granted_messages() const { return static_cast<unsigned>(message_affinity_.size()); }
    // The bus's part of a PnP start and stop: message signalling (MSI-X, else MSI) is turned on in configuration
    // space for the granted messages before the driver initialises, and off again when the device stops.
    void start();
    void stop() { set_message_signalling(0); }
    static constexpr ULONG kMsiAddress = 0xFEE00000;
    KAFFINITY message_affinity(unsigned message) const;
    bool has_line() const { return has_line_; }

    // The physical device object the bus driver created for this function.
    DEVICE_OBJECT* physical_device_object() { return bus_device_.device_object(); }
    NTSTATUS dispatch_irp(DEVICE_OBJECT* device_object, IRP* irp) override;
    std::uint64_t config_irps() const { return config_irps_; }

    // Device side: interrupts and bus-master DMA.
    void raise_line();
    void lower_line();
    bool line_asserted() const { return line_asserted_; }
    void signal_message(unsigned message);
    // MSI-X: the device raises a table entry; the platform's routing gives the message (entry itself by default).
    void signal_table_entry(unsigned entry);
    void route_table_entry(unsigned entry, unsigned message) { msix_routes_[entry] = message; }
    unsigned message_of_table_entry(unsigned entry) const;
    bool dma_read(std::uint64_t bus_address, std::span<std::byte> out);
    bool dma_write(std::uint64_t bus_address, std::span<const std::byte> in);

    // The interrupt the driver registered on this function (null when none).
    InterruptRegistration* interrupt() const { return interrupt_; }
    void set_interrupt(InterruptRegistration* interrupt) { interrupt_ = interrupt; }

    // Called when the device model goes away before the slot.
    void forget_device() { device_ = nullptr; }
    bool has_device() const { return device_ != nullptr; }

private:
    std::string device_name() const;
    void set_message_signalling(unsigned count);

    PciDevice* device_;
    unsigned index_;
    PciSlotSettings settings_;
    std::uint64_t bar_address_[6] = {};
    std::vector<std::byte> assigned_raw_;
    std::vector<std::byte> assigned_translated_;
    std::vector<KAFFINITY> message_affinity_;
    bool has_line_ = false;
    bool line_asserted_ = false;
    InterruptRegistration* interrupt_ = nullptr;
    std::map<unsigned, unsigned> msix_routes_;
    BusDevice bus_device_;
    std::uint64_t config_irps_ = 0;
};

// A register mapping made by NdisMMapIoSpace or MmMapIoSpace over a BAR.
struct MmioMapping {
    std::byte* base = nullptr;
    std::size_t length = 0;
    PciSlot* slot = nullptr;
    unsigned bar = 0;
    std::uint64_t offset = 0;  // offset of base within the BAR
    bool live = true;
    std::string call;          // the call that made it
};

class PciBus : public Facility {
public:
    static constexpr std::string_view kFacilityName = "pci";
    static PciBus& current();
    static PciBus* current_or_null();
    ~PciBus() override;
    void at_machine_end() override;
    void reclaim_adapter(const void* adapter, std::vector<std::string>& held) override;

    // Attaches a device model to the next free slot; the slot lives until detach or the machine's end.
    PciSlot& attach(PciDevice& device, PciSlotSettings settings = {});
    void detach(PciDevice& device);
    PciSlot* slot_of(const PciDevice& device);
    PciSlot* slot_of(const DEVICE_OBJECT* physical_device_object);
    std::vector<PciSlot*> slots();
    // Which slot an NDIS adapter handle drives (the NDIS host binds them when it creates the adapter).
    void bind_adapter(NDIS_HANDLE adapter, PciSlot& slot) { adapters_[adapter] = &slot; }
    void unbind_adapter(NDIS_HANDLE adapter) { adapters_.erase(adapter); }
    PciSlot* slot_of_adapter(NDIS_HANDLE adapter) const;
    // The slot whose BARs hold [address, address + length).
    PciSlot* slot_at(std::uint64_t address, std::uint64_t length, unsigned* bar, std::uint64_t* offset);

    // Register mappings. The range is reserved address space that faults when touched directly.
    void* map(PciSlot& slot, unsigned bar, std::uint64_t offset, std::size_t length, std::string call);
    bool unmap(const void* base, std::size_t length, const char* call);
    // The live mapping holding [address, address + width); reports a violation for a dead one.
    MmioMapping* find_mapping(const volatile void* address, std::size_t width, const char* call);
    std::vector<const MmioMapping*> live_mappings() const;

    // Host memory windows made by MmMapIoSpace over DMA memory.
    void add_host_window(const void* base, std::size_t length);
    bool remove_host_window(const void* base, std::size_t length);

    // Interrupt registrations live here so the bus can route device interrupts.
    InterruptRegistration& add_interrupt(std::unique_ptr<InterruptRegistration> interrupt);
    bool remove_interrupt(const InterruptRegistration* interrupt);
    InterruptRegistration* find_interrupt(const void* handle);

    // The base of the bus addresses assigned to slot BARs.
    static constexpr std::uint64_t kBarWindowBase = 0xE000'0000ull;
    static constexpr std::uint64_t kSlotStride = 0x0100'0000ull;
    static constexpr std::uint64_t kBarStride = 0x0010'0000ull;

private:
    std::vector<std::unique_ptr<PciSlot>> slots_;
    std::map<const std::byte*, MmioMapping> mappings_;  // by base; dead mappings stay reserved until the end
    std::map<const void*, std::size_t> host_windows_;
    std::vector<std::unique_ptr<InterruptRegistration>> interrupts_;
    std::map<NDIS_HANDLE, PciSlot*> adapters_;
};

}  // namespace host
