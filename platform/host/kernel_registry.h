// Host side of the kernel registry: the keys and values a test gives the machine.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/machine.h"

namespace host {

constexpr std::string_view kPhysicalMemoryKey = "\\Registry\\Machine\\Hardware\\ResourceMap\\System Resources\\Physical Memory";

class KernelRegistry : public Facility {
public:
    static constexpr std::string_view kFacilityName = "kernel-registry";
    static KernelRegistry& current() { return Machine::current().facility<KernelRegistry>(); }

    struct Value {
        std::uint32_t type = 0;
        std::vector<std::uint8_t> data;
    };
    // Paths and names compare without regard to case, as the registry does.
    void set_value(std::string_view key, std::string_view name, std::uint32_t type, std::vector<std::uint8_t> data);
    void add_key(std::string_view key);
    void remove_key(std::string_view key);
    bool has_key(std::string_view key) const;
    const Value* find(std::string_view key, std::string_view name) const;

    // The ".Translated" value of the physical-memory resource map: one range per (start, length).
    void set_physical_memory(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges);

private:
    static std::string fold(std::string_view text);
    std::map<std::string, std::map<std::string, Value>> keys_;
};

}  // namespace host
