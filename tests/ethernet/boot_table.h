// Boot firmware table images for tests: a checksummed table naming up to two boot NICs by MAC address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace eth_test {

// signature "iBFT", "BIFT" or "BFFT"; NIC structures at 0x100 and 0x200 (MAC 90 bytes in, or 6 for "BFFT").
inline std::vector<std::uint8_t> boot_table(const std::string& signature,
                                            std::optional<std::array<std::uint8_t, 6>> nic0,
                                            std::optional<std::array<std::uint8_t, 6>> nic1 = std::nullopt,
                                            std::uint32_t length = 0x300) {
    std::vector<std::uint8_t> t(length, 0);
    for (std::size_t i = 0; i < 4; ++i) t[i] = static_cast<std::uint8_t>(signature[i]);
    for (std::size_t i = 0; i < 4; ++i) t[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    const std::size_t mac_at = signature == "BFFT" ? 6 : 90;
    auto place = [&](std::size_t offset_field, std::uint16_t nic, const std::array<std::uint8_t, 6>& mac) {
        t[offset_field] = static_cast<std::uint8_t>(nic);
        t[offset_field + 1] = static_cast<std::uint8_t>(nic >> 8);
        for (std::size_t i = 0; i < 6 && nic + mac_at + i < t.size(); ++i) t[nic + mac_at + i] = mac[i];
    };
    if (nic0) place(58, 0x100, *nic0);
    if (nic1) place(62, 0x200, *nic1);
    std::uint8_t sum = 0;
    for (std::uint8_t b : t) sum = static_cast<std::uint8_t>(sum + b);
    t[9] = static_cast<std::uint8_t>(t[9] - sum);  // byte 9: the checksum byte of the header
    return t;
}

}  // namespace eth_test
