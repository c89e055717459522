// The simulated bus address space: host memory the devices may reach by bus address, and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/machine.h"

namespace host {

constexpr std::uint64_t kFourGb = 0x1'0000'0000ull;
constexpr std::uint64_t kDmaPageSize = 0x1000;
// Where blocks are placed when the caller leaves the choice to the platform.
enum class DmaPlacement { Low, Above4Gb };

// One range of host memory visible to devices.
struct DmaRegion {
    std::uint64_t bus = 0;
    std::size_t size = 0;
    std::byte* host = nullptr;
    std::string kind;    // "shared", "contiguous", "queue-shared", "sg" (a mapping of memory the caller owns)
    bool owned = false;  // the space allocated the host memory (false for scatter-gather mappings)
};

class DmaSpace : public Facility {
public:
    static constexpr std::string_view kFacilityName = "dma";
    static DmaSpace& current();
    ~DmaSpace() override;

    // Test settings.
    void set_placement(DmaPlacement placement) { placement_ = placement; }
    DmaPlacement placement() const { return placement_; }
    // Blocks larger than this cannot be allocated (a fragmented machine); 0 = no limit.
    void set_largest_block(std::size_t bytes) { largest_block_ = bytes; }
    // The next block that may lie above 4 GB starts one page below the 4 GB line, so that it crosses it (once).
    void place_next_across_4gb() { across_next_ = true; }

    struct Block {
        void* host = nullptr;
        std::uint64_t bus = 0;
    };
    // Allocates size bytes whose bus addresses lie in [lowest, highest] and do not cross a multiple of boundary
    // (0 = no boundary). The memory is filled with a pattern, not zeroed. Recorded in the ledger under kind.
    std::optional<Block> allocate(std::size_t size, std::uint64_t lowest, std::uint64_t highest,
                                  std::uint64_t boundary, std::string kind);
    // Releases a block from allocate(); a violation of call when it is not a live block of that kind and size.
    bool release(const void* host, std::size_t size, std::string_view kind, const char* call);
    // Makes caller-owned host memory visible for a scatter-gather transfer; returns its bus address.
    std::uint64_t map_host(const void* host, std::size_t size);
    bool unmap_host(std::uint64_t bus, const char* call);

    // Host memory to bus address (any byte inside a live region); nullopt for memory no device can see.
    std::optional<std::uint64_t> bus_address_of(const void* host) const;
    // Bus address to host memory when [bus, bus + size) lies inside one live region; null otherwise.
    std::byte* host_address_of(std::uint64_t bus, std::size_t size) const;
    const DmaRegion* region_at(std::uint64_t bus) const;

    // Device side: a bus master reads or writes host memory. Outside a live region this is a violation
    // reported for who() (the device's name, built only then), and nothing moves.
    using Who = std::function<std::string()>;
    bool read(std::uint64_t bus, std::span<std::byte> out, const Who& who);
    bool write(std::uint64_t bus, std::span<const std::byte> in, const Who& who);

    std::vector<DmaRegion> live() const;
    std::uint64_t bytes_read() const { return bytes_read_; }
    std::uint64_t bytes_written() const { return bytes_written_; }

private:
    struct Zone {
        std::uint64_t first;
        std::uint64_t end;  // one past the last usable address
        std::uint64_t next;
    };
    std::optional<std::uint64_t> place(std::size_t size, std::uint64_t lowest, std::uint64_t highest,
                                       std::uint64_t boundary);
    const DmaRegion* find_containing(std::uint64_t bus, std::size_t size) const;

    DmaPlacement placement_ = DmaPlacement::Low;
    std::size_t largest_block_ = 0;
    Zone low_{0x0200'0000ull, kFourGb, 0x0200'0000ull};
    bool across_next_ = false;
    Zone high_{kFourGb + 0x1000'0000ull, 0x10'0000'0000'0000ull, kFourGb + 0x1000'0000ull};
    std::map<std::uint64_t, DmaRegion> regions_;  // by bus address
    // Entries of removed scatter-gather mappings, used again by the next one (one comes and goes per frame).
    std::vector<decltype(regions_)::node_type> spare_mappings_;
    std::uint64_t bytes_read_ = 0;
    std::uint64_t bytes_written_ = 0;
};

}  // namespace host
