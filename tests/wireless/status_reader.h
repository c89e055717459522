// Reading the native 802.11 status indications an adapter handed to the NDIS host, by their literal byte places.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "host/ndis_host.h"

namespace status_reader {

inline std::uint32_t le32(const std::vector<UCHAR>& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    if (offset + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

inline std::uint16_t le16(const std::vector<UCHAR>& bytes, std::size_t offset) {
    std::uint16_t value = 0;
    if (offset + 2 <= bytes.size()) std::memcpy(&value, bytes.data() + offset, 2);
    return value;
}

// The indications of one status code, oldest first.
inline std::vector<host::StatusRecord> of_code(const host::Adapter& adapter, NDIS_STATUS code) {
    std::vector<host::StatusRecord> found;
    for (const auto& record : adapter.status_indications()) {
        if (record.code == code) found.push_back(record);
    }
    return found;
}

// A PHY-state-changed indication (0x4003000B): header 0x80/1/12, PHY id at 4, hardware and software state at 8, 9.
struct PhyState {
    NDIS_PORT_NUMBER port;
    std::uint32_t phy_id;
    UCHAR hw;
    UCHAR sw;
};

inline std::vector<PhyState> phy_states(const host::Adapter& adapter) {
    std::vector<PhyState> states;
    for (const auto& record : of_code(adapter, 0x4003000B)) {
        const auto& b = record.buffer;
        states.push_back({record.port, le32(b, 4), b.size() > 8 ? b[8] : UCHAR{0xEE}, b.size() > 9 ? b[9] : UCHAR{0xEE}});
    }
    return states;
}

}  // namespace status_reader
