// Little-endian 32-bit words in the byte buffers OID tests build and read back.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/types.h"

namespace oid_bytes {

using Bytes = std::vector<UCHAR>;

// Writes the word at offset, growing the buffer with zeros to hold it.
inline void put32(Bytes& b, std::size_t offset, ULONG value) {
    if (b.size() < offset + 4) b.resize(offset + 4, 0);
    std::memcpy(b.data() + offset, &value, 4);
}

inline ULONG get32(const Bytes& b, std::size_t offset) {
    ULONG value = 0;
    std::memcpy(&value, b.data() + offset, 4);
    return value;
}

}  // namespace oid_bytes
