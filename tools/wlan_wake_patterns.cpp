// The power-management OID records the wake scenarios arm the adapter with.
#include "wlan_wake_patterns.h"

#include <cstring>

namespace tools {

namespace {

// Zero-fills the vector up to at + 4 when it is shorter, then copies the value in host byte order,
// so a caller may write past the current end without sizing the vector first.
void put_u32(std::vector<UCHAR>& bytes, std::size_t at, ULONG value) {
    if (bytes.size() < at + 4) bytes.resize(at + 4, 0);
    std::memcpy(bytes.data() + at, &value, 4);
}

}  // namespace

std::vector<UCHAR> wol_pattern_record(ULONG type, ULONG id) {
    std::vector<UCHAR> record(196, 0);
    record[0] = 0x80;
    record[1] = 1;
    record[2] = 196;
    put_u32(record, 12, type);
    put_u32(record, 148, id);
    return record;
}

std::vector<UCHAR> pm_parameters(ULONG pattern_flags) {
    // Holds only the 4-byte header at first; the write at offset 16 grows it to its full 20 bytes
    // with zeros in between.
    std::vector<UCHAR> record = {0x80, 2, 20, 0};
    put_u32(record, 4, pattern_flags);
    put_u32(record, 16, 0);
    return record;
}

}  // namespace tools
