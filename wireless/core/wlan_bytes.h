// Little-endian byte access, bounded readers and writers and MAC-address tests for every byte format exchanged with
// the firmware.
#pragma once

#include "core/cora_types.h"

inline USHORT rd_le16(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }
inline ULONG rd_le32(const UCHAR* p) {
    return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
           (static_cast<ULONG>(p[3]) << 24);
}
inline void wr_le16(UCHAR* p, USHORT v) {
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}
inline void wr_le32(UCHAR* p, ULONG v) {
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
    p[2] = static_cast<UCHAR>(v >> 16);
    p[3] = static_cast<UCHAR>(v >> 24);
}

// MAC addresses are six bytes; the core and the driver above it share these.
constexpr UCHAR CORA_BROADCAST_MAC[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline bool cora_same_mac(const UCHAR* a, const UCHAR* b) {
    for (ULONG i = 0; i < sizeof CORA_BROADCAST_MAC; ++i)
        if (a[i] != b[i]) return false;
    return true;
}
inline bool cora_is_broadcast_mac(const UCHAR* mac) { return cora_same_mac(mac, CORA_BROADCAST_MAC); }

// Reads inside [data, data + len) only; every read says whether it fitted.
struct cora_reader {
    const UCHAR* data;
    ULONG len;

    bool has(ULONG offset, ULONG count) const { return data != nullptr && offset <= len && count <= len - offset; }
    bool u8(ULONG offset, UCHAR* value) const {
        if (!has(offset, 1)) return false;
        *value = data[offset];
        return true;
    }
    bool u16(ULONG offset, USHORT* value) const {
        if (!has(offset, 2)) return false;
        *value = rd_le16(data + offset);
        return true;
    }
    bool u32(ULONG offset, ULONG* value) const {
        if (!has(offset, 4)) return false;
        *value = rd_le32(data + offset);
        return true;
    }
    bool bytes(ULONG offset, UCHAR* out, ULONG count) const {
        if (!has(offset, count)) return false;
        for (ULONG i = 0; i < count; ++i) out[i] = data[offset + i];
        return true;
    }
    // Values of fields already checked with has().
    UCHAR at8(ULONG offset) const { return data[offset]; }
    USHORT at16(ULONG offset) const { return rd_le16(data + offset); }
    ULONG at32(ULONG offset) const { return rd_le32(data + offset); }
};

// Writes inside [data, data + cap) only; a write that does not fit is dropped and clears ok.
struct cora_writer {
    UCHAR* data;
    ULONG cap;
    bool ok = true;

    bool fits(ULONG offset, ULONG count) const { return offset <= cap && count <= cap - offset; }
    void u8(ULONG offset, UCHAR value) {
        if (fits(offset, 1)) data[offset] = value;
        else ok = false;
    }
    void u16(ULONG offset, USHORT value) {
        if (fits(offset, 2)) wr_le16(data + offset, value);
        else ok = false;
    }
    void u32(ULONG offset, ULONG value) {
        if (fits(offset, 4)) wr_le32(data + offset, value);
        else ok = false;
    }
    void bytes(ULONG offset, const UCHAR* source, ULONG count) {
        if (!fits(offset, count)) {
            ok = false;
            return;
        }
        for (ULONG i = 0; i < count; ++i) data[offset + i] = source[i];
    }
    void zero(ULONG offset, ULONG count) {
        if (!fits(offset, count)) {
            ok = false;
            return;
        }
        for (ULONG i = 0; i < count; ++i) data[offset + i] = 0;
    }
};
