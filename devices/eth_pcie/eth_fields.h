// Little-endian fields the controller reads from descriptors and status blocks in host memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace devices::eth_fields {

inline std::uint32_t le32(const std::byte* p) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

inline std::uint16_t le16(const std::byte* p) {
    std::uint16_t v = 0;
    std::memcpy(&v, p, 2);
    return v;
}

}  // namespace devices::eth_fields
