// Data-frame protection on the simulated air: WEP, TKIP and CCMP encapsulation and decapsulation of 802.11 frames,
// with the distribution's crypto library doing RC4 and AES-CCM.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace wlan_fw {

// Frame control bits and lengths the ciphers look at.
constexpr std::uint8_t kFcProtected = 0x40;  // second frame-control byte
constexpr std::size_t kDot11HeaderSize = 24;
constexpr std::size_t kQosControlSize = 2;

enum class AirCipher : std::uint8_t { wep, tkip, ccmp };

// Bytes one protected frame grows by: IV/header in front, MIC and ICV behind.
constexpr std::size_t kWepOverhead = 4 + 4;
constexpr std::size_t kTkipOverhead = 8 + 8 + 4;
constexpr std::size_t kCcmpOverhead = 8 + 8;

// Where the body starts: 24 bytes, 30 with a fourth address, 2 more for QoS data. 0 when the frame is too short.
std::size_t dot11_header_length(std::span<const std::uint8_t> frame);
// The TID of a QoS data frame (0 for any other frame).
std::uint8_t dot11_tid(std::span<const std::uint8_t> frame);

// The standard CRC-32 (the WEP ICV, little-endian on the air).
std::uint32_t crc32(std::span<const std::uint8_t> bytes);
// Michael over the 16-byte pseudo-header {DA, SA, priority, 0, 0, 0} and the MSDU.
std::array<std::uint8_t, 8> michael(std::span<const std::uint8_t, 8> key, std::span<const std::uint8_t> header16,
                                    std::span<const std::uint8_t> data);
// The 16-byte RC4 key of one TKIP frame: phase 1 over TK, transmitter and IV32, phase 2 over IV16.
std::array<std::uint8_t, 16> tkip_rc4_key(std::span<const std::uint8_t, 16> tk, std::span<const std::uint8_t, 6> ta,
                                          std::uint64_t tsc);

// One key as a cipher needs it. TKIP: 16 bytes TK, then the Michael keys (authenticator-to-supplicant at 16, the
// reverse at 24); tx_mic_at picks which one this sender uses.
struct AirKey {
    AirCipher cipher = AirCipher::ccmp;
    std::vector<std::uint8_t> key;
    std::uint8_t key_id = 0;
    std::size_t tx_mic_at = 16;
    std::size_t rx_mic_at = 24;
};

// The protected frame (Protected bit set, IV or CCMP header behind the MAC header, MIC/ICV behind the body).
// pn: the packet number (TSC for TKIP, the 24-bit IV for WEP). Empty when the frame has no body to protect.
std::vector<std::uint8_t> protect(std::span<const std::uint8_t> frame, const AirKey& key, std::uint64_t pn);

// The plaintext frame (Protected bit cleared) and the packet number, or nullopt when the frame does not decrypt or
// its integrity check fails.
struct Unprotected {
    std::vector<std::uint8_t> frame;
    std::uint64_t pn = 0;
    std::uint8_t key_id = 0;
};
std::optional<Unprotected> unprotect(std::span<const std::uint8_t> frame, const AirKey& key);
// The key id a protected frame names (bits 6-7 of its fourth IV byte), nullopt when it has none.
std::optional<std::uint8_t> protected_key_id(std::span<const std::uint8_t> frame);

}  // namespace wlan_fw
