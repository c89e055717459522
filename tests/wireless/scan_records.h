// Byte builders of scan responses shared by the scan-table, BSS-request and background-scan tests.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "core_fake_os.h"

namespace scan_records {

using Bytes = std::vector<UCHAR>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// An SSID element.
inline Bytes ssid(const std::string& text) {
    Bytes e = {0, static_cast<UCHAR>(text.size())};
    for (char c : text) e.push_back(static_cast<UCHAR>(c));
    return e;
}

// A BSS record: u16 length, BSSID 02:00:00:00:00:<last>, signal byte, timestamp 11..18, interval 100, capability.
inline Bytes record(UCHAR last, UCHAR rssi, USHORT capability, const Bytes& elements) {
    Bytes r = {0,    0,    0x02, 0x00, 0x00, 0x00, 0x00, last, rssi, 11, 12, 13, 14, 15, 16, 17, 18, 0x64, 0x00,
               static_cast<UCHAR>(capability), static_cast<UCHAR>(capability >> 8)};
    r.insert(r.end(), elements.begin(), elements.end());
    core_test::put16(r, 0, static_cast<USHORT>(r.size() - 2));
    return r;
}

// An RSN element: CCMP group and pairwise, PSK.
inline const Bytes kRsnCcmp = {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 0x04, 1, 0, 0x00, 0x0F, 0xAC, 0x04,
                               1,  0,  0x00, 0x0F, 0xAC, 0x02, 0, 0};

}  // namespace scan_records
