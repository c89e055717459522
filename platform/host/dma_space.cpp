// The simulated bus address space: placement of DMA blocks, translation both ways and the checked device accesses.
#include "host/dma_space.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace host {

namespace {

constexpr std::uint8_t kFreshDmaFill = 0xA5;  // new DMA memory is not zeroed: callers that rely on it are caught
// A hole between blocks, so a device running past the end of one block never lands in the next.
constexpr std::uint64_t kDmaGuardGap = kDmaPageSize;

// For example, round_up(5000, 0x1000) gives 0x2000.
std::uint64_t round_up(std::uint64_t value, std::uint64_t unit) { return (value + unit - 1) / unit * unit; }

std::string hex(std::uint64_t value) {
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

}  // namespace

DmaSpace& DmaSpace::current() { return Machine::current().facility<DmaSpace>(); }

DmaSpace::~DmaSpace() {
    // Blocks still live here were reported as leaks through the ledger; give their memory back to the host.
    for (auto& [bus, region] : regions_) {
        if (region.owned) std::free(region.host);
    }
}

// Zones are bump-allocated: a zone's next only moves forward, and freed space is never placed
// again. A span larger than boundary can never fit inside one boundary window, hence the early
// refusal. On a boundary crossing the start moves to the next multiple. For example, with boundary
// 0x10000, start 0x0200F000 and span 0x2000, the last byte falls in window 0x201, so start becomes
// 0x02010000.
std::optional<std::uint64_t> DmaSpace::place(std::size_t size, std::uint64_t lowest, std::uint64_t highest,
                                             std::uint64_t boundary) {
    const std::uint64_t span = round_up(size, kDmaPageSize);
    if (boundary != 0 && span > boundary) return std::nullopt;
    auto try_zone = [&](Zone& zone) -> std::optional<std::uint64_t> {
        std::uint64_t start = round_up(std::max(zone.next, lowest), kDmaPageSize);
        if (boundary != 0 && start / boundary != (start + span - 1) / boundary) start = round_up(start, boundary);
        if (start + span > zone.end || start + span - 1 > highest) return std::nullopt;
        zone.next = start + span + kDmaGuardGap;
        return start;
    };
    // This is a one-shot placement at a fixed address that moves neither zone's cursor. It applies
    // only when there is no boundary, the block spans more than one page, [lowest, highest] admits
    // the crossing, and the block ends below high_.first. For example, a span of 0x3000 is placed
    // at 0xFFFFF000..0x100001FFF.
    if (across_next_ && boundary == 0 && span > kDmaPageSize && lowest <= kFourGb - kDmaPageSize &&
        highest >= kFourGb - kDmaPageSize + span - 1 && span < high_.first - kFourGb) {
        across_next_ = false;
        return kFourGb - kDmaPageSize;
    }
    // The high zone is tried first when Above4Gb is set or the caller demands 4 GB and up.
    // Low-first placement falls back to the high zone; high-first falls back to the low zone only
    // if lowest allows it.
    const bool high_first = placement_ == DmaPlacement::Above4Gb || lowest >= kFourGb;
    if (high_first) {
        if (auto placed = try_zone(high_)) return placed;
        if (lowest >= kFourGb) return std::nullopt;
    }
    if (auto placed = try_zone(low_)) return placed;
    if (!high_first) return try_zone(high_);
    return std::nullopt;
}

std::optional<DmaSpace::Block> DmaSpace::allocate(std::size_t size, std::uint64_t lowest, std::uint64_t highest,
                                                  std::uint64_t boundary, std::string kind) {
    if (size == 0) return std::nullopt;
    if (largest_block_ != 0 && size > largest_block_) return std::nullopt;
    auto bus = place(size, lowest, highest, boundary);
    if (!bus) return std::nullopt;
    const std::size_t backing = round_up(size, kDmaPageSize);
    // aligned_alloc needs a size that is a multiple of the alignment, hence the page-rounded
    // backing.
    auto* host = static_cast<std::byte*>(std::aligned_alloc(kDmaPageSize, backing));
    if (host == nullptr) return std::nullopt;
    std::memset(host, kFreshDmaFill, backing);
    // The region records the requested size, not the backing size, so device accesses into the
    // page's tail still fail.
    regions_[*bus] = DmaRegion{*bus, size, host, kind, true};
    // kind is copied into the region before it is moved into the ledger; swapping these two steps
    // would store an empty kind.
    Machine::current().ledger().add(host, size, 0, std::move(kind));
    return Block{host, *bus};
}

// A kind mismatch frees nothing. A size mismatch is reported but the block is still freed.
bool DmaSpace::release(const void* host, std::size_t size, std::string_view kind, const char* call) {
    for (auto it = regions_.begin(); it != regions_.end(); ++it) {
        DmaRegion& region = it->second;
        if (!region.owned || region.host != host) continue;
        if (region.kind != kind) {
            Machine::current().violation(call, "block at bus " + hex(region.bus) + " is " + region.kind +
                                                   " memory, not " + std::string(kind));
            return false;
        }
        if (region.size != size) {
            Machine::current().violation(call, "freed with length " + std::to_string(size) + " but allocated with " +
                                                   std::to_string(region.size));
        }
        Machine::current().ledger().remove(region.host, region.kind);
        std::free(region.host);
        regions_.erase(it);
        return true;
    }
    Machine::current().violation(call, "not a live " + std::string(kind) + " memory block");
    return false;
}

// Placing offset + size keeps the host's offset within its page. For example, host ...0x234 with
// size 0x100 places 0x334 bytes (one page) and returns that page's bus address + 0x234. The result
// is 0 when placement fails.
std::uint64_t DmaSpace::map_host(const void* host, std::size_t size) {
    const std::uint64_t offset = reinterpret_cast<std::uintptr_t>(host) % kDmaPageSize;
    auto bus = place(offset + size, 0, ~0ull, 0);
    if (!bus) return 0;
    auto* start = const_cast<std::byte*>(static_cast<const std::byte*>(host));
    const DmaRegion region{*bus + offset, size, start, "sg", false};
    if (spare_mappings_.empty()) {
        regions_[region.bus] = region;
        return region.bus;
    }
    auto entry = std::move(spare_mappings_.back());
    spare_mappings_.pop_back();
    entry.key() = region.bus;
    entry.mapped() = region;
    auto placed = regions_.insert(std::move(entry));
    // An entry already at that bus address is overwritten; the spare node is then dropped with the
    // insert result.
    if (!placed.inserted) placed.position->second = region;
    return region.bus;
}

// Only non-owned regions are accepted. Up to 256 extracted nodes are kept so later mappings need
// no map allocation.
bool DmaSpace::unmap_host(std::uint64_t bus, const char* call) {
    auto it = regions_.find(bus);
    if (it == regions_.end() || it->second.owned) {
        Machine::current().violation(call, "no scatter-gather mapping at bus " + hex(bus));
        return false;
    }
    constexpr std::size_t kSpareMappings = 256;
    if (spare_mappings_.size() < kSpareMappings)
        spare_mappings_.push_back(regions_.extract(it));
    else
        regions_.erase(it);
    return true;
}

// Owned blocks are searched first, so memory covered both by an owned block and by an sg mapping
// resolves to the owned block's address.
std::optional<std::uint64_t> DmaSpace::bus_address_of(const void* host) const {
    const auto* p = static_cast<const std::byte*>(host);
    for (const auto& [bus, region] : regions_) {
        if (region.owned && p >= region.host && p < region.host + region.size) return bus + (p - region.host);
    }
    for (const auto& [bus, region] : regions_) {
        if (p >= region.host && p < region.host + region.size) return bus + (p - region.host);
    }
    return std::nullopt;
}

// upper_bound finds the first region starting above bus; stepping back gives the last one starting
// at or below it. The bounds are checked as differences to avoid overflowing bus + size. For a
// region at 0x2000000 of size 0x100, bus 0x20000F0 accepts a size up to 0x10 and rejects 0x11.
const DmaRegion* DmaSpace::find_containing(std::uint64_t bus, std::size_t size) const {
    auto it = regions_.upper_bound(bus);
    if (it == regions_.begin()) return nullptr;
    --it;
    const DmaRegion& region = it->second;
    if (bus < region.bus || bus - region.bus > region.size || size > region.size - (bus - region.bus)) return nullptr;
    return &region;
}

const DmaRegion* DmaSpace::region_at(std::uint64_t bus) const { return find_containing(bus, 1); }

std::byte* DmaSpace::host_address_of(std::uint64_t bus, std::size_t size) const {
    const DmaRegion* region = find_containing(bus, size);
    return region == nullptr ? nullptr : region->host + (bus - region->bus);
}

// The whole range must lie in one region, or nothing is copied. who() is built only on failure,
// and the counters only grow on success.
bool DmaSpace::read(std::uint64_t bus, std::span<std::byte> out, const Who& who) {
    std::byte* host = host_address_of(bus, out.size());
    if (host == nullptr) {
        Machine::current().violation(who(), "DMA read of " + std::to_string(out.size()) + " bytes at bus " +
                                                           hex(bus) + " outside any live mapping");
        return false;
    }
    std::memcpy(out.data(), host, out.size());
    bytes_read_ += out.size();
    return true;
}

bool DmaSpace::write(std::uint64_t bus, std::span<const std::byte> in, const Who& who) {
    std::byte* host = host_address_of(bus, in.size());
    if (host == nullptr) {
        Machine::current().violation(who(), "DMA write of " + std::to_string(in.size()) +
                                                           " bytes at bus " + hex(bus) + " outside any live mapping");
        return false;
    }
    std::memcpy(host, in.data(), in.size());
    bytes_written_ += in.size();
    return true;
}

// The copy is in bus-address order.
std::vector<DmaRegion> DmaSpace::live() const {
    std::vector<DmaRegion> result;
    for (const auto& [bus, region] : regions_) result.push_back(region);
    return result;
}

}  // namespace host
