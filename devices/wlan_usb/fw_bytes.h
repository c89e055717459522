// Bounded little-endian reads and writes over byte buffers, and the TLV walk, for the simulated firmware.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devices/wlan_usb/fw_protocol.h"

namespace wlan_fw {

// A code, word or TLV type as the firmware's reports show it: 0x and `width` hex digits.
inline std::string hex_text(unsigned value, int width = 4) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", width, value);
    return text;
}

// Reads fields at offsets; a read that does not fit answers 0 and marks the reader bad.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t size() const { return bytes_.size(); }
    bool has(std::size_t offset, std::size_t count) const {
        return offset <= bytes_.size() && count <= bytes_.size() - offset;
    }
    bool ok() const { return ok_; }

    std::uint8_t u8(std::size_t offset) const { return static_cast<std::uint8_t>(read(offset, 1)); }
    std::uint16_t u16(std::size_t offset) const { return static_cast<std::uint16_t>(read(offset, 2)); }
    std::uint32_t u32(std::size_t offset) const { return static_cast<std::uint32_t>(read(offset, 4)); }
    std::span<const std::uint8_t> bytes(std::size_t offset, std::size_t count) const {
        if (!has(offset, count)) {
            ok_ = false;
            return {};
        }
        return bytes_.subspan(offset, count);
    }
    // A fixed record read whole (the caller's record is a packed wire layout).
    template <class Record>
    bool record(std::size_t offset, Record& out) const {
        if (!has(offset, sizeof(Record))) {
            ok_ = false;
            return false;
        }
        std::memcpy(&out, bytes_.data() + offset, sizeof(Record));
        return true;
    }

private:
    std::uint64_t read(std::size_t offset, std::size_t width) const {
        if (!has(offset, width)) {
            ok_ = false;
            return 0;
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{bytes_[offset + i]} << (8 * i);
        return value;
    }

    std::span<const std::uint8_t> bytes_;
    mutable bool ok_ = true;
};

// Writes fields at offsets, growing the buffer as needed (new bytes are zero).
inline void put_u8(std::vector<std::uint8_t>& out, std::size_t offset, std::uint8_t value) {
    if (out.size() < offset + 1) out.resize(offset + 1);
    out[offset] = value;
}
inline void put_u16(std::vector<std::uint8_t>& out, std::size_t offset, std::uint16_t value) {
    if (out.size() < offset + 2) out.resize(offset + 2);
    out[offset] = static_cast<std::uint8_t>(value);
    out[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}
inline void put_u32(std::vector<std::uint8_t>& out, std::size_t offset, std::uint32_t value) {
    if (out.size() < offset + 4) out.resize(offset + 4);
    for (std::size_t i = 0; i < 4; ++i) out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline void put_bytes(std::vector<std::uint8_t>& out, std::size_t offset, std::span<const std::uint8_t> bytes) {
    if (out.size() < offset + bytes.size()) out.resize(offset + bytes.size());
    if (!bytes.empty()) std::memcpy(out.data() + offset, bytes.data(), bytes.size());
}
template <class Record>
void put_record(std::vector<std::uint8_t>& out, std::size_t offset, const Record& record) {
    if (out.size() < offset + sizeof(Record)) out.resize(offset + sizeof(Record));
    std::memcpy(out.data() + offset, &record, sizeof(Record));
}

struct Tlv {
    std::uint16_t type = 0;
    std::span<const std::uint8_t> value;
};

// Splits bytes into TLVs back to back; nullopt when a header or a value runs past the end.
inline std::optional<std::vector<Tlv>> parse_tlvs(std::span<const std::uint8_t> bytes) {
    std::vector<Tlv> tlvs;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        if (bytes.size() - offset < kTlvHeaderSize) return std::nullopt;
        const ByteReader reader(bytes);
        const std::uint16_t type = reader.u16(offset);
        const std::uint16_t length = reader.u16(offset + 2);
        offset += kTlvHeaderSize;
        if (length > bytes.size() - offset) return std::nullopt;
        tlvs.push_back(Tlv{type, bytes.subspan(offset, length)});
        offset += length;
    }
    return tlvs;
}

inline void put_tlv(std::vector<std::uint8_t>& out, std::size_t offset, std::uint16_t type,
                    std::span<const std::uint8_t> value) {
    put_u16(out, offset, type);
    put_u16(out, offset + 2, static_cast<std::uint16_t>(value.size()));
    put_bytes(out, offset + kTlvHeaderSize, value);
}

// Six address bytes at an offset the caller has checked.
inline std::array<std::uint8_t, 6> mac_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::array<std::uint8_t, 6> mac{};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), 6, mac.begin());
    return mac;
}

// A 24-byte 802.11 header: frame control, three addresses, the sequence number.
inline std::vector<std::uint8_t> header_frame(std::uint8_t fc0, std::uint8_t fc1, std::span<const std::uint8_t, 6> a1,
                                              std::span<const std::uint8_t, 6> a2, std::span<const std::uint8_t, 6> a3,
                                              std::uint16_t sequence) {
    constexpr std::size_t kHeaderSize = 24;
    std::vector<std::uint8_t> f(kHeaderSize, 0);
    f[0] = fc0;
    f[1] = fc1;
    put_bytes(f, 4, a1);
    put_bytes(f, 10, a2);
    put_bytes(f, 16, a3);
    put_u16(f, 22, static_cast<std::uint16_t>((sequence & 0xFFF) << 4));
    return f;
}

}  // namespace wlan_fw
