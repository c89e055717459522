// Host side of firmware data: the bytes of low physical memory and the tables of the "ACPI" firmware-table provider.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "host/machine.h"

namespace host {

class FirmwareData : public Facility {
public:
    static constexpr std::string_view kFacilityName = "firmware-data";
    static FirmwareData& current() { return Machine::current().facility<FirmwareData>(); }

    // Places bytes at a physical address; unset physical memory reads as zero.
    void set_physical(std::uint64_t address, const std::vector<std::uint8_t>& bytes);
    std::uint8_t physical_byte(std::uint64_t address) const;
    // size bytes from a physical address into out.
    void read_physical(std::uint64_t address, std::uint8_t* out, std::size_t size) const;
    // A table the "ACPI" provider answers for a signature (the four ASCII bytes as a little-endian word).
    void set_acpi_table(std::uint32_t signature, std::vector<std::uint8_t> bytes);
    const std::vector<std::uint8_t>* acpi_table(std::uint32_t signature) const;

private:
    std::map<std::uint64_t, std::uint8_t> physical_;
    std::map<std::uint32_t, std::vector<std::uint8_t>> acpi_;
};

}  // namespace host
