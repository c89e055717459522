// The simulated PCI bus: slots, BAR addresses, resource lists, register mappings and interrupt routing.
#include "host/pci_bus.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <sstream>

#include "host/dma_space.h"
#include "host/interrupt_host.h"

namespace host {

namespace {

constexpr ULONG kMessageToken = 0xFFFFFFFE;  // the vector of a message descriptor before assignment
// Granularity used to round register mapping reservations to whole pages.
constexpr std::size_t kPageSize = 0x1000;

// Formats a value as lower-case hex with a 0x prefix for violation messages.
std::string hex(std::uint64_t value) {
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

template <class T>
void put(std::vector<std::byte>& bytes, std::size_t offset, const T& value) {
    // Grows the buffer when the field would run past its end, so writes never go out of bounds.
    if (bytes.size() < offset + sizeof(T)) bytes.resize(offset + sizeof(T));
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

KAFFINITY all_processors() {
    // Capped at 64 because KAFFINITY has 64 bits. For 64 or more the mask is all ones, since
    // shifting by 64 is undefined. For 4 processors it is (1 << 4) - 1 = 0xF.
    const unsigned count = std::min(Machine::current().processor_count(), 64u);
    return count >= 64 ? ~KAFFINITY{0} : ((KAFFINITY{1} << count) - 1);
}

// The resource lists keep their address for the slot's life: the NDIS host hands out pointers into them.
constexpr std::size_t kResourceListRoom = 1024;

}  // namespace

// ---- PciSlot ----

PciSlot::PciSlot(PciDevice& device, unsigned index, PciSlotSettings settings)
    : device_(&device), index_(index), settings_(settings), bus_device_(*this, "pci " + device.name()) {
    // Both lists get their full room up front, so every later assign that fits within
    // kResourceListRoom reuses this storage and data() keeps the same address.
    assigned_raw_.reserve(kResourceListRoom);
    assigned_translated_.reserve(kResourceListRoom);
    // Firmware work: give each memory BAR its address and turn memory decoding on.
    for (unsigned bar = 0; bar < 6; ++bar) {
        const std::uint64_t size = device.bar_size(bar);
        if (size == 0) continue;
        // Each slot gets its own 16 MiB window and each BAR a 1 MiB step inside it. For example,
        // slot 2, BAR 1 gives 0xE0000000 + 2*0x01000000 + 0x00100000 = 0xE2100000.
        const std::uint64_t address = PciBus::kBarWindowBase + index * PciBus::kSlotStride + bar * PciBus::kBarStride;
        bar_address_[bar] = address;
        // The original value is read before the write so its type bits can still be tested below.
        const std::uint32_t original = config_read32(0x10 + 4 * bar);
        config_write32(0x10 + 4 * bar, static_cast<std::uint32_t>(address));
        // Type bits 0b10 in bits 1-2 mark a 64-bit memory BAR, whose next register holds the upper
        // address half. That half is zeroed so the full address stays below 4 GiB.
        if ((original & 0x6) == 0x4 && bar < 5) config_write32(0x10 + 4 * (bar + 1), 0);
    }
    // Sets the memory space enable bit. Only the low two bytes (the command register) are written
    // back, so the status register sharing this dword is left untouched.
    const auto command = static_cast<std::uint16_t>(config_read32(0x04) | 0x0002);
    config_write(0x04, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&command), 2));
    // Until a PnP start assigns them from a filtered list, the function holds what it asked for.
    const std::vector<std::byte> requirements = requirements_list();
    // The slot starts with the resources of its own unfiltered list, so assigned_raw() and
    // granted_messages() have values before any PnP start calls assign_resources again.
    assign_resources(reinterpret_cast<const IO_RESOURCE_REQUIREMENTS_LIST*>(requirements.data()));
}

PciSlot::~PciSlot() {
    // A slot whose device was detached earlier has device_ null and does not call back.
    if (device_ != nullptr) device_->slot_detached();
}

// Yields the first present BAR with an assigned address that holds the whole range.
std::optional<std::pair<unsigned, std::uint64_t>> PciSlot::bar_hit(std::uint64_t address, std::uint64_t length) const {
    if (device_ == nullptr) return std::nullopt;
    for (unsigned bar = 0; bar < 6; ++bar) {
        const std::uint64_t base = bar_address_[bar];
        const std::uint64_t size = device_->bar_size(bar);
        if (base == 0 || size == 0) continue;
        // The test is written with subtractions so address + length is never formed and cannot
        // wrap. With base 0xE2100000 and size 0x1000, address 0xE2100FFC hits with length 4
        // (offset 0xFFC) but misses with length 8.
        if (address >= base && address - base < size && length <= size - (address - base)) {
            return std::make_pair(bar, address - base);
        }
    }
    return std::nullopt;
}

std::uint32_t PciSlot::config_read(std::uint32_t offset, std::span<std::uint8_t> out) {
    // With no device model, reads see all ones, as on an empty PCI slot, and report the full
    // length as moved.
    if (device_ == nullptr) {
        std::fill(out.begin(), out.end(), 0xFF);
        return static_cast<std::uint32_t>(out.size());
    }
    const std::size_t size = device_->config_size();
    // An offset at or past the end moves nothing and returns 0. A partly inside range is cut
    // short, and the caller sees the shorter count.
    if (offset >= size) return 0;
    const std::size_t count = std::min<std::size_t>(out.size(), size - offset);
    device_->config_read(offset, out.first(count));
    return static_cast<std::uint32_t>(count);
}

std::uint32_t PciSlot::config_write(std::uint32_t offset, std::span<const std::uint8_t> in) {
    // Writes to a slot without a device, or past the configuration space, are dropped and report 0
    // bytes.
    if (device_ == nullptr) return 0;
    const std::size_t size = device_->config_size();
    if (offset >= size) return 0;
    const std::size_t count = std::min<std::size_t>(in.size(), size - offset);
    device_->config_write(offset, in.first(count));
    return static_cast<std::uint32_t>(count);
}

std::uint32_t PciSlot::config_read32(std::uint32_t offset) {
    // Preset to all ones so bytes beyond the configuration space, which config_read leaves
    // unwritten, read as 0xFF.
    std::uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    config_read(offset, bytes);
    std::uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

void PciSlot::config_write32(std::uint32_t offset, std::uint32_t value) {
    std::uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    config_write(offset, bytes);
}

std::uint32_t PciSlot::config_find_capability(std::uint8_t id) {
    // Bit 20 of the dword at 0x04 is the status register's capabilities-list bit. Without it there
    // is no list to walk, and the answer is 0, which also means "not found".
    if ((config_read32(0x04) & 0x00100000) == 0) return 0;
    std::uint32_t pointer = config_read32(0x34) & 0xFC;
    // Pointers below 0x40 point into the standard header and end the walk, as does the usual 0
    // terminator. The hop limit of 48 stops a list that loops back on itself.
    for (int hops = 0; pointer >= 0x40 && hops < 48; ++hops) {
        const std::uint32_t header = config_read32(pointer);
        if ((header & 0xFF) == id) return pointer;
        // The next pointer sits in bits 8-15. Its low two bits are masked off because capabilities
        // are dword aligned.
        pointer = (header >> 8) & 0xFC;
    }
    return 0;
}

std::span<const IO_RESOURCE_DESCRIPTOR> first_alternative_descriptors(std::span<const std::byte> list,
                                                                      std::size_t* claimed) {
    if (claimed != nullptr) *claimed = 0;
    // A list shorter than both headers, or one stating zero alternative lists, yields an empty
    // span with claimed left at 0.
    constexpr std::size_t kHeadersSize = kIoRequirementsHeaderSize + kIoResourceListHeaderSize;
    if (list.size() < kHeadersSize) return {};
    const auto* requirements = reinterpret_cast<const IO_RESOURCE_REQUIREMENTS_LIST*>(list.data());
    if (requirements->AlternativeLists == 0) return {};
    const auto* first = reinterpret_cast<const IO_RESOURCE_LIST*>(list.data() + kIoRequirementsHeaderSize);
    if (claimed != nullptr) *claimed = first->Count;
    // The span is clamped to the descriptors that fit in the bytes given. For example, room for 3
    // descriptors with Count 5 yields 3, and claimed reports 5.
    const std::size_t room = (list.size() - kHeadersSize) / kIoResourceDescriptorSize;
    return {first->Descriptors, std::min<std::size_t>(first->Count, room)};
}

std::vector<std::byte> PciSlot::requirements_list() const {
    std::vector<std::byte> bytes(kIoRequirementsHeaderSize + kIoResourceListHeaderSize);
    std::vector<IO_RESOURCE_DESCRIPTOR> descriptors;
    if (device_ != nullptr) {
        for (unsigned bar = 0; bar < 6; ++bar) {
            const std::uint64_t size = device_->bar_size(bar);
            if (size == 0) continue;
            IO_RESOURCE_DESCRIPTOR d{};
            d.Type = CmResourceTypeMemory;
            d.ShareDisposition = CmResourceShareDeviceExclusive;
            d.Flags = CM_RESOURCE_MEMORY_READ_WRITE;
            d.u.Memory.Length = static_cast<ULONG>(size);
            // Alignment equal to the length asks for a naturally aligned window, matching how PCI
            // BARs decode. The range is capped at 32-bit addresses.
            d.u.Memory.Alignment = static_cast<ULONG>(size);
            d.u.Memory.MinimumAddress.QuadPart = 0;
            d.u.Memory.MaximumAddress.QuadPart = 0xFFFFFFFF;
            descriptors.push_back(d);
        }
    }
    const unsigned capacity = device_ != nullptr ? device_->message_capacity() : 0;
    const unsigned messages =
        settings_.requirement_messages >= 0 ? static_cast<unsigned>(settings_.requirement_messages) : capacity;
    for (unsigned m = 0; m < messages; ++m) {
        IO_RESOURCE_DESCRIPTOR d{};
        d.Type = CmResourceTypeInterrupt;
        d.ShareDisposition = CmResourceShareDeviceExclusive;
        d.Flags = CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE;
        // Message descriptors carry kMessageToken as both vector bounds, since no vector exists
        // yet.
        d.u.Interrupt.MinimumVector = kMessageToken;
        d.u.Interrupt.MaximumVector = kMessageToken;
        d.u.Interrupt.AffinityPolicy = IrqPolicyMachineDefault;
        d.u.Interrupt.PriorityPolicy = IrqPriorityUndefined;
        descriptors.push_back(d);
    }
    IO_RESOURCE_DESCRIPTOR line{};
    // When messages are offered, the line interrupt is marked as their alternative. Otherwise it
    // is the plain requirement.
    line.Option = messages > 0 ? IO_RESOURCE_ALTERNATIVE : 0;
    line.Type = CmResourceTypeInterrupt;
    line.ShareDisposition = CmResourceShareShared;
    line.Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
    // Each slot's line is vector 0x10 plus the slot index, e.g. slot 3 gets 0x13, matching the
    // vector assign_resources grants.
    line.u.Interrupt.MinimumVector = 0x10 + index_;
    line.u.Interrupt.MaximumVector = 0x10 + index_;
    descriptors.push_back(line);

    const std::size_t list_size = kIoRequirementsHeaderSize + kIoResourceListHeaderSize +
                                  descriptors.size() * kIoResourceDescriptorSize;
    // The buffer is re-sized to the final length and zero-filled before the header fields are
    // stored. All descriptors go into one alternative list, so AlternativeLists is 1.
    bytes.assign(list_size, std::byte{0});
    put<ULONG>(bytes, offsetof(IO_RESOURCE_REQUIREMENTS_LIST, ListSize), static_cast<ULONG>(list_size));
    put<LONG>(bytes, offsetof(IO_RESOURCE_REQUIREMENTS_LIST, InterfaceType), PCIBus);
    put<ULONG>(bytes, offsetof(IO_RESOURCE_REQUIREMENTS_LIST, BusNumber), bus_number());
    put<ULONG>(bytes, offsetof(IO_RESOURCE_REQUIREMENTS_LIST, SlotNumber), slot_number());
    put<ULONG>(bytes, offsetof(IO_RESOURCE_REQUIREMENTS_LIST, AlternativeLists), 1);
    put<USHORT>(bytes, kIoRequirementsHeaderSize + offsetof(IO_RESOURCE_LIST, Version), 1);
    put<USHORT>(bytes, kIoRequirementsHeaderSize + offsetof(IO_RESOURCE_LIST, Revision), 1);
    put<ULONG>(bytes, kIoRequirementsHeaderSize + offsetof(IO_RESOURCE_LIST, Count),
               static_cast<ULONG>(descriptors.size()));
    std::memcpy(bytes.data() + kIoRequirementsHeaderSize + kIoResourceListHeaderSize, descriptors.data(),
                descriptors.size() * kIoResourceDescriptorSize);
    return bytes;
}

void PciSlot::assign_resources(const IO_RESOURCE_REQUIREMENTS_LIST* requirements) {
    // Message and line grants are recomputed from scratch on each call. A null list therefore
    // leaves no interrupt and no memory, and the built lists hold zero partial descriptors.
    message_affinity_.clear();
    has_line_ = false;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> raw;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> translated;
    bool line_wanted = false;
    unsigned memory_index = 0;
    if (requirements != nullptr) {
        // The list came back from a driver: walk it only within its own ListSize.
        std::size_t claimed = 0;
        const auto descriptors = first_alternative_descriptors(
            {reinterpret_cast<const std::byte*>(requirements), requirements->ListSize}, &claimed);
        if (claimed > descriptors.size()) {
            Machine::current().violation("IRP_MN_FILTER_RESOURCE_REQUIREMENTS",
                                         "alternative list counts " + std::to_string(claimed) +
                                             " descriptors but the list holds room for " +
                                             std::to_string(descriptors.size()));
        }
        for (const IO_RESOURCE_DESCRIPTOR& d : descriptors) {
            if (d.Type == CmResourceTypeMemory) {
                // For example, with a 64-bit BAR 0 (BAR 1 reports size 0) and a BAR 2, the first
                // memory requirement maps to BAR 0 and the second to BAR 2.
                unsigned bar = memory_index;
                // The n-th memory requirement is the n-th present BAR.
                for (unsigned b = 0, seen = 0; device_ != nullptr && b < 6; ++b) {
                    if (device_->bar_size(b) == 0) continue;
                    if (seen++ == memory_index) {
                        bar = b;
                        break;
                    }
                }
                ++memory_index;
                // Requirements with no present BAR to match are dropped from the assigned lists.
                if (device_ == nullptr || bar >= 6 || device_->bar_size(bar) == 0) continue;
                CM_PARTIAL_RESOURCE_DESCRIPTOR p{};
                p.Type = CmResourceTypeMemory;
                p.ShareDisposition = CmResourceShareDeviceExclusive;
                p.Flags = CM_RESOURCE_MEMORY_READ_WRITE;
                // Raw and translated memory entries are the same, because bus addresses are used
                // as-is.
                p.u.Memory.Start.QuadPart = static_cast<LONGLONG>(bar_address_[bar]);
                p.u.Memory.Length = static_cast<ULONG>(device_->bar_size(bar));
                raw.push_back(p);
                translated.push_back(p);
            } else if (d.Type == CmResourceTypeInterrupt && (d.Flags & CM_RESOURCE_INTERRUPT_MESSAGE) != 0) {
                // Message descriptors marked as alternatives are not granted.
                if (d.Option & IO_RESOURCE_ALTERNATIVE) continue;
                // When the platform refuses messages, each message requirement turns into a
                // request for the line interrupt instead.
                if (!settings_.messages_allowed) {
                    line_wanted = true;
                    continue;
                }
                KAFFINITY affinity = all_processors();
                if (d.u.Interrupt.AffinityPolicy == IrqPolicySpecifiedProcessors &&
                    d.u.Interrupt.TargetedProcessors != 0) {
                    // Targeted processors are masked to those present. An empty result falls back
                    // to all processors rather than granting a message no processor can take.
                    affinity = d.u.Interrupt.TargetedProcessors & all_processors();
                    if (affinity == 0) affinity = all_processors();
                }
                message_affinity_.push_back(affinity);
            } else if (d.Type == CmResourceTypeInterrupt) {
                // Only a non-alternative line requirement is taken in this pass.
                if ((d.Option & IO_RESOURCE_ALTERNATIVE) == 0) line_wanted = true;
            }
        }
        // A line given only as the alternative of the messages is taken when no message was granted.
        if (message_affinity_.empty()) {
            for (const IO_RESOURCE_DESCRIPTOR& d : descriptors) {
                if (d.Type == CmResourceTypeInterrupt && (d.Flags & CM_RESOURCE_INTERRUPT_MESSAGE) == 0) {
                    line_wanted = true;
                }
            }
        }
    }
    // Messages, when any were granted, win over the line. The two are never assigned together, so
    // has_line() is false whenever granted_messages() is non-zero.
    if (!message_affinity_.empty()) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR p{};
        p.Type = CmResourceTypeInterrupt;
        p.ShareDisposition = CmResourceShareDeviceExclusive;
        p.Flags = CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE;
        // One partial descriptor covers all granted messages through MessageCount. Per-message
        // affinities stay in message_affinity_ for signal_message to use.
        p.u.MessageInterrupt.Raw.MessageCount = static_cast<USHORT>(message_affinity_.size());
        p.u.MessageInterrupt.Raw.Vector = 0x80;
        p.u.MessageInterrupt.Raw.Affinity = all_processors();
        raw.push_back(p);
        CM_PARTIAL_RESOURCE_DESCRIPTOR t = p;
        t.u.MessageInterrupt.Translated.Level = 0;
        t.u.MessageInterrupt.Translated.Group = 0;
        t.u.MessageInterrupt.Translated.Vector = 0x80;
        t.u.MessageInterrupt.Translated.Affinity = all_processors();
        translated.push_back(t);
    } else if (line_wanted) {
        has_line_ = true;
        CM_PARTIAL_RESOURCE_DESCRIPTOR p{};
        p.Type = CmResourceTypeInterrupt;
        p.ShareDisposition = CmResourceShareShared;
        p.Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
        p.u.Interrupt.Level = static_cast<USHORT>(0x10 + index_);
        p.u.Interrupt.Vector = 0x10 + index_;
        // The line targets only the processor named in the settings. The raw and translated
        // entries are identical.
        p.u.Interrupt.Affinity = KAFFINITY{1} << settings_.line_processor;
        raw.push_back(p);
        translated.push_back(p);
    }
    // Lays out a CM_RESOURCE_LIST with one full descriptor for the PCI bus whose partial list
    // holds the given entries. An empty input still yields the headers with Count 0.
    auto build = [&](const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& partials) {
        std::vector<std::byte> bytes(kCmResourceListHeaderSize + partials.size() * kCmPartialDescriptorSize);
        put<ULONG>(bytes, 0, 1);
        put<LONG>(bytes, offsetof(CM_RESOURCE_LIST, List) + offsetof(CM_FULL_RESOURCE_DESCRIPTOR, InterfaceType),
                  PCIBus);
        const std::size_t partial_list =
            offsetof(CM_RESOURCE_LIST, List) + offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList);
        put<USHORT>(bytes, partial_list + offsetof(CM_PARTIAL_RESOURCE_LIST, Version), 1);
        put<USHORT>(bytes, partial_list + offsetof(CM_PARTIAL_RESOURCE_LIST, Revision), 1);
        put<ULONG>(bytes, partial_list + offsetof(CM_PARTIAL_RESOURCE_LIST, Count),
                   static_cast<ULONG>(partials.size()));
        if (!partials.empty()) {
            std::memcpy(bytes.data() + kCmResourceListHeaderSize, partials.data(),
                        partials.size() * kCmPartialDescriptorSize);
        }
        return bytes;
    };
    const std::vector<std::byte> raw_list = build(raw);
    const std::vector<std::byte> translated_list = build(translated);
    // An oversized list would need new storage and move the buffers whose addresses were already
    // handed out. It is reported instead, and the previously assigned lists are left in place.
    if (raw_list.size() > kResourceListRoom || translated_list.size() > kResourceListRoom) {
        Machine::current().violation("pci bus", "resource list larger than the room kept for it");
        return;
    }
    // assign copies into the reserved storage, so assigned_raw().data() keeps its address across
    // reassignments.
    assigned_raw_.assign(raw_list.begin(), raw_list.end());
    assigned_translated_.assign(translated_list.begin(), translated_list.end());
}

NTSTATUS PciSlot::dispatch_irp(DEVICE_OBJECT* device_object, IRP* irp) {
    (void)device_object;
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    // Only PnP configuration reads and writes are handled. Every other IRP is completed at once.
    const bool config = stack->MajorFunction == IRP_MJ_PNP &&
                        (stack->MinorFunction == IRP_MN_READ_CONFIG || stack->MinorFunction == IRP_MN_WRITE_CONFIG);
    if (!config) {
        // Nothing else is served here: the request keeps the status it came with.
        const NTSTATUS status = irp->IoStatus.Status;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    // Counted whether the request later succeeds, fails or pends.
    ++config_irps_;
    const bool write = stack->MinorFunction == IRP_MN_WRITE_CONFIG;
    // The transfer captures the slot, the IRP and its stack location. In the pending case it runs
    // later, so the slot must still exist when the scheduler calls it.
    auto transfer = [this, irp, write, stack]() -> NTSTATUS {
        const auto& parameters = stack->Parameters.ReadWriteConfig;
        NTSTATUS status;
        std::uint32_t moved = 0;
        // An injected fault wins over every other check. It completes the IRP with that status and
        // moves nothing.
        if (auto failure = Machine::current().faults().should_fail_call(write ? "IRP_MN_WRITE_CONFIG"
                                                                               : "IRP_MN_READ_CONFIG")) {
            status = *failure;
        } else if (parameters.WhichSpace != PCI_WHICHSPACE_CONFIG || parameters.Buffer == nullptr) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            auto* bytes = static_cast<std::uint8_t*>(parameters.Buffer);
            moved = write ? config_write(parameters.Offset, std::span<const std::uint8_t>(bytes, parameters.Length))
                          : config_read(parameters.Offset, std::span<std::uint8_t>(bytes, parameters.Length));
            // A transfer cut short by the end of configuration space moved some bytes, yet still
            // fails with STATUS_INVALID_PARAMETER. Information reports the bytes actually moved.
            status = moved == parameters.Length ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
        }
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = moved;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    };
    // Without pending, the IRP is completed inside this call and its status returned directly.
    if (!settings_.config_irps_pend) return transfer();
    IoMarkIrpPending(irp);
    Machine& machine = Machine::current();
    // The IRP is marked pending before scheduling, and STATUS_PENDING is returned. The transfer
    // then runs at DISPATCH_LEVEL on the calling processor with no delay.
    machine.schedule_after(0, DISPATCH_LEVEL, machine.current_processor(), "configuration IRP",
                           [transfer] { transfer(); });
    return STATUS_PENDING;
}

KAFFINITY PciSlot::message_affinity(unsigned message) const {
    // A message index beyond those granted has affinity 0, which signal_message turns into
    // processor 0.
    return message < message_affinity_.size() ? message_affinity_[message] : 0;
}

// Uses the count granted by the latest assign_resources, so resources must be assigned before
// start is called.
void PciSlot::start() { set_message_signalling(granted_messages()); }

void PciSlot::set_message_signalling(unsigned count) {
    // MSI-X is preferred when the device has both capabilities. Bit 31 of its header dword is the
    // MSI-X enable bit in the message control word.
    if (const std::uint32_t msix = config_find_capability(0x11); msix != 0) {
        const std::uint32_t header = config_read32(msix);
        config_write32(msix, count > 0 ? (header | 0x80000000u) : (header & ~0x80000000u));
    } else if (const std::uint32_t msi = config_find_capability(0x05); msi != 0) {
        std::uint32_t header = config_read32(msi);
        if (count > 0) {
            // Bit 23 marks the 64-bit address form, which moves the data register from offset 8 to
            // offset 12 and needs the upper address register zeroed.
            const bool is64 = (header & 0x00800000u) != 0;
            config_write32(msi + 4, kMsiAddress);
            if (is64) config_write32(msi + 8, 0);
            const std::uint32_t data_offset = msi + (is64 ? 12 : 8);
            const std::uint32_t data = config_read32(data_offset);
            // Only the low 16 data bits are replaced. The upper half read back from the device is
            // kept.
            config_write32(data_offset, (data & 0xFFFF0000u) | 0x4080u);
            // Multiple Message Enable holds the log2 of the count, rounded up. For example, a
            // count of 1 gives 0, 3 or 4 gives 2, and 5 gives 3, so 8 messages are enabled.
            const unsigned log2 = count <= 1 ? 0 : static_cast<unsigned>(std::bit_width(count - 1));
            header = (header & ~0x00700000u) | (log2 << 20) | 0x00010000u;
        } else {
            // Clears both the enable bit (bit 16) and the multiple message field (bits 20-22).
            header &= ~0x00710000u;
        }
        config_write32(msi, header);
    }
    // The device hears the count even when it has neither capability and nothing in configuration
    // space changed.
    if (has_device()) device().messages_configured(count);
}

void PciSlot::raise_line() {
    // The asserted state is kept even when no line registration exists, so line_asserted()
    // reflects the device side on its own.
    line_asserted_ = true;
    if (interrupt_ != nullptr && interrupt_->type == NDIS_CONNECT_LINE_BASED) {
        // Each raise delivers once to the processor the settings name. lower_line only clears the
        // flag and delivers nothing.
        deliver_interrupt(*interrupt_, InterruptRegistration::kLine, settings_.line_processor);
    }
}

void PciSlot::lower_line() { line_asserted_ = false; }

void PciSlot::signal_message(unsigned message) {
    // A message is dropped unless a message-based registration exists and the index is below the
    // number it connected.
    if (interrupt_ == nullptr || interrupt_->type != NDIS_CONNECT_MESSAGE_BASED || message >= interrupt_->messages) {
        return;  // nobody connected this message: the write goes nowhere
    }
    const KAFFINITY affinity = message_affinity(message);
    // The lowest processor in the affinity takes the message. For example, affinity 0xC picks
    // processor 2.
    const unsigned processor = affinity == 0 ? 0 : static_cast<unsigned>(std::countr_zero(affinity));
    deliver_interrupt(*interrupt_, message, processor);
}

unsigned PciSlot::message_of_table_entry(unsigned entry) const {
    auto it = msix_routes_.find(entry);
    // Entries with no route set by route_table_entry map to the message of the same number.
    return it == msix_routes_.end() ? entry : it->second;
}

void PciSlot::signal_table_entry(unsigned entry) { signal_message(message_of_table_entry(entry)); }

// The device's name is built only when there is a fault to report: it costs more than the transfer itself.
bool PciSlot::dma_read(std::uint64_t bus_address, std::span<std::byte> out) {
    return DmaSpace::current().read(bus_address, out, [this] { return device_name(); });
}

bool PciSlot::dma_write(std::uint64_t bus_address, std::span<const std::byte> in) {
    return DmaSpace::current().write(bus_address, in, [this] { return device_name(); });
}

std::string PciSlot::device_name() const { return device_ != nullptr ? device_->name() : "pci device"; }

// ---- PciBus ----

PciBus& PciBus::current() { return Machine::current().facility<PciBus>(); }

PciBus* PciBus::current_or_null() {
    Machine* machine = Machine::current_or_null();
    return machine == nullptr ? nullptr : &machine->facility<PciBus>();
}

PciBus::~PciBus() {
    // Every reservation is released here, dead ones included, since unmap only marks them dead.
    for (auto& [base, mapping] : mappings_) munmap(const_cast<std::byte*>(base), mapping.length);
}

void PciBus::at_machine_end() {
    Machine& machine = Machine::current();
    for (auto& [base, mapping] : mappings_) {
        // Only mappings still live at the end are reported. A mapping whose slot lost its device
        // is named as a removed device.
        if (!mapping.live) continue;
        std::string owner = mapping.slot != nullptr && mapping.slot->has_device() ? mapping.slot->device().name()
                                                                                   : "a removed device";
        machine.violation(mapping.call, "mapping of " + std::to_string(mapping.length) + " bytes of BAR " +
                                            std::to_string(mapping.bar) + " of " + owner + " was never unmapped");
    }
    for (auto& [base, length] : host_windows_) {
        machine.violation("MmMapIoSpace", "host memory window of " + std::to_string(length) +
                                              " bytes was never unmapped");
    }
    for (auto& interrupt : interrupts_) {
        machine.violation("NdisMRegisterInterruptEx", "interrupt was never deregistered");
        // The slot's pointer to the registration is cleared, because the registration is destroyed
        // with the bus while the slot may still be read.
        if (interrupt->slot != nullptr) interrupt->slot->set_interrupt(nullptr);
    }
}

void PciBus::reclaim_adapter(const void* adapter, std::vector<std::string>& held) {
    PciSlot* slot = slot_of_adapter(const_cast<NDIS_HANDLE>(adapter));
    for (auto& [base, mapping] : mappings_) {
        // With no slot bound to the adapter, no mappings are reclaimed. Reclaimed mappings are
        // only marked dead and stay reserved.
        if (!mapping.live || slot == nullptr || mapping.slot != slot) continue;
        held.push_back("register mapping of " + std::to_string(mapping.length) + " bytes of BAR " +
                       std::to_string(mapping.bar) + " (" + mapping.call + ")");
        mapping.live = false;
    }
    std::vector<InterruptRegistration*> left;
    // Registrations are matched by adapter pointer and collected first. The walk over interrupts_
    // therefore ends before any deregistration call runs.
    for (auto& interrupt : interrupts_)
        if (interrupt->adapter == adapter) left.push_back(interrupt.get());
    for (InterruptRegistration* interrupt : left) {
        held.push_back("interrupt registration (NdisMRegisterInterruptEx)");
        NdisMDeregisterInterruptEx(interrupt);
    }
}

PciSlot& PciBus::attach(PciDevice& device, PciSlotSettings settings) {
    // Slots are only ever appended, so the index is the slot's position and also its device
    // number.
    const unsigned index = static_cast<unsigned>(slots_.size());
    slots_.push_back(std::make_unique<PciSlot>(device, index, settings));
    return *slots_.back();
}

void PciBus::detach(PciDevice& device) {
    for (auto& slot : slots_) {
        // The slot and its addresses stay on the bus. Only the device link is cut, so later
        // configuration reads return all ones.
        if (slot->has_device() && &slot->device() == &device) slot->forget_device();
    }
}

PciSlot* PciBus::slot_of(const PciDevice& device) {
    for (auto& slot : slots_) {
        if (slot->has_device() && &slot->device() == &device) return slot.get();
    }
    return nullptr;
}

PciSlot* PciBus::slot_of(const DEVICE_OBJECT* physical_device_object) {
    for (auto& slot : slots_) {
        if (slot->physical_device_object() == physical_device_object) return slot.get();
    }
    return nullptr;
}

std::vector<PciSlot*> PciBus::slots() {
    std::vector<PciSlot*> result;
    for (auto& slot : slots_) result.push_back(slot.get());
    return result;
}

PciSlot* PciBus::slot_of_adapter(NDIS_HANDLE adapter) const {
    auto it = adapters_.find(adapter);
    return it == adapters_.end() ? nullptr : it->second;
}

PciSlot* PciBus::slot_at(std::uint64_t address, std::uint64_t length, unsigned* bar, std::uint64_t* offset) {
    for (auto& slot : slots_) {
        // The first slot whose BAR holds the whole range wins. bar and offset are written only on
        // a hit and may be null.
        if (auto hit = slot->bar_hit(address, length)) {
            if (bar != nullptr) *bar = hit->first;
            if (offset != nullptr) *offset = hit->second;
            return slot.get();
        }
    }
    return nullptr;
}

void* PciBus::map(PciSlot& slot, unsigned bar, std::uint64_t offset, std::size_t length, std::string call) {
    // Rounds up to whole pages, e.g. 0x1801 bytes reserves 0x2000. A zero length makes mmap fail,
    // and the answer is null.
    const std::size_t reserved = (length + kPageSize - 1) / kPageSize * kPageSize;
    // PROT_NONE makes any direct load or store fault. Register access has to go through
    // find_mapping and the device model.
    void* base = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    auto* start = static_cast<std::byte*>(base);
    // The map is keyed by the reservation's start address. offset records where base lies inside
    // the BAR.
    mappings_[start] = MmioMapping{start, length, &slot, bar, offset, true, std::move(call)};
    return base;
}

bool PciBus::unmap(const void* base, std::size_t length, const char* call) {
    auto it = mappings_.find(static_cast<const std::byte*>(base));
    // Unknown or already dead bases are reported and fail. A length mismatch is reported but still
    // unmaps.
    if (it == mappings_.end() || !it->second.live) {
        Machine::current().violation(call, "no live register mapping at this address");
        return false;
    }
    if (it->second.length != length) {
        Machine::current().violation(call, "unmapped with length " + std::to_string(length) + " but mapped with " +
                                               std::to_string(it->second.length));
    }
    // The range stays reserved (and faulting) so a stale pointer is caught instead of reaching new memory.
    it->second.live = false;
    return true;
}

MmioMapping* PciBus::find_mapping(const volatile void* address, std::size_t width, const char* call) {
    const auto* p = reinterpret_cast<const std::byte*>(const_cast<const void*>(address));
    // upper_bound and one step back give the mapping with the greatest base at or below the
    // address.
    auto it = mappings_.upper_bound(p);
    if (it == mappings_.begin()) return nullptr;
    --it;
    MmioMapping& mapping = it->second;
    const std::size_t reserved = (mapping.length + kPageSize - 1) / kPageSize * kPageSize;
    // Addresses past the reserved pages belong to no mapping and yield null without a violation.
    if (p >= mapping.base + reserved) return nullptr;
    if (!mapping.live) {
        Machine::current().violation(call, "register access through a mapping that was already unmapped");
        // A dead mapping is still returned after the report, as is an out-of-range or misaligned
        // access, so the caller gets the mapping in every reported case.
        return &mapping;
    }
    const std::size_t offset = static_cast<std::size_t>(p - mapping.base);
    // For example, with length 0x100, a 4-byte access at offset 0x100 lies inside the reserved
    // page but beyond the mapping and is reported.
    if (offset + width > mapping.length) {
        Machine::current().violation(call, "register access at offset " + hex(offset) + " beyond the " +
                                               std::to_string(mapping.length) + "-byte mapping");
        return &mapping;
    }
    // Alignment is checked against the access width, so offset 0x6 is fine for 2 bytes but
    // misaligned for 4.
    if (offset % width != 0) {
        Machine::current().violation(call, "misaligned " + std::to_string(width) + "-byte register access at offset " +
                                               hex(offset));
    }
    return &mapping;
}

std::vector<const MmioMapping*> PciBus::live_mappings() const {
    std::vector<const MmioMapping*> result;
    for (const auto& [base, mapping] : mappings_) {
        // Pointers refer to elements inside mappings_. They stay valid because mappings are never
        // erased before the bus is destroyed.
        if (mapping.live) result.push_back(&mapping);
    }
    return result;
}

void PciBus::add_host_window(const void* base, std::size_t length) { host_windows_[base] = length; }

bool PciBus::remove_host_window(const void* base, std::size_t length) {
    auto it = host_windows_.find(base);
    // An unknown base fails without a violation. A length mismatch is reported, and the window is
    // still removed.
    if (it == host_windows_.end()) return false;
    if (it->second != length) {
        Machine::current().violation("MmUnmapIoSpace", "unmapped with length " + std::to_string(length) +
                                                           " but mapped with " + std::to_string(it->second));
    }
    host_windows_.erase(it);
    return true;
}

InterruptRegistration& PciBus::add_interrupt(std::unique_ptr<InterruptRegistration> interrupt) {
    interrupts_.push_back(std::move(interrupt));
    return *interrupts_.back();
}

bool PciBus::remove_interrupt(const InterruptRegistration* interrupt) {
    auto it = std::find_if(interrupts_.begin(), interrupts_.end(),
                           [&](const auto& owned) { return owned.get() == interrupt; });
    // Returns false when the pointer is not an owned registration. Erasing destroys the
    // registration.
    if (it == interrupts_.end()) return false;
    interrupts_.erase(it);
    return true;
}

InterruptRegistration* PciBus::find_interrupt(const void* handle) {
    for (auto& interrupt : interrupts_) {
        // The handle matches only by pointer identity with an owned registration.
        if (interrupt.get() == handle) return interrupt.get();
    }
    return nullptr;
}

}  // namespace host
