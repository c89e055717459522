// WPA and WPA2 personal keys: PMK from the passphrase, PTK, EAPOL-Key frames, their MIC and the key-data cipher.
// Both ends of the 4-way handshake use it: the simulated access point and the host's supplicant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace wlan_fw::wpa {

constexpr std::uint16_t kEtherTypeEapol = 0x888e;
constexpr std::size_t kPmkSize = 32;
constexpr std::size_t kNonceSize = 32;
constexpr std::size_t kKckSize = 16;
constexpr std::size_t kKekSize = 16;
constexpr std::size_t kMicSize = 16;
constexpr std::size_t kMaxSsidSize = 32;
constexpr std::size_t kMinPassphrase = 8;
constexpr std::size_t kMaxPassphrase = 63;

using Pmk = std::array<std::uint8_t, kPmkSize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;
using MacAddress = std::array<std::uint8_t, 6>;

enum class Cipher : std::uint8_t { Tkip, Ccmp };

// Key descriptor versions (key information bits 0-2).
constexpr std::uint8_t kDescriptorVersionMd5Rc4 = 1;   // WPA with TKIP
constexpr std::uint8_t kDescriptorVersionSha1Aes = 2;  // WPA2 with CCMP

// Key descriptor types.
constexpr std::uint8_t kDescriptorTypeRsn = 2;
constexpr std::uint8_t kDescriptorTypeWpa = 254;

// Key information bits.
constexpr std::uint16_t kKeyInfoVersionMask = 0x0007;
constexpr std::uint16_t kKeyInfoPairwise = 0x0008;
constexpr std::uint16_t kKeyInfoIndexMask = 0x0030;  // WPA only: the group key's index
constexpr std::uint16_t kKeyInfoInstall = 0x0040;
constexpr std::uint16_t kKeyInfoAck = 0x0080;
constexpr std::uint16_t kKeyInfoMic = 0x0100;
constexpr std::uint16_t kKeyInfoSecure = 0x0200;
constexpr std::uint16_t kKeyInfoError = 0x0400;
constexpr std::uint16_t kKeyInfoRequest = 0x0800;
constexpr std::uint16_t kKeyInfoEncryptedData = 0x1000;

// EAPOL header (version, type, body length) and the fixed part of the key descriptor, as offsets in the frame.
constexpr std::uint8_t kEapolTypeKey = 3;
constexpr std::size_t kEapolHeaderSize = 4;
constexpr std::size_t kKeyFixedSize = 95;  // descriptor type through key data length
constexpr std::size_t kKeyFrameMinSize = kEapolHeaderSize + kKeyFixedSize;
constexpr std::size_t kMicOffset = 81;
constexpr std::size_t kKeyDataOffset = kKeyFrameMinSize;
// Room the key data may take in a frame either end builds or accepts.
constexpr std::size_t kMaxKeyData = 512;

// PMK = PBKDF2-HMAC-SHA1(passphrase, SSID, 4096 rounds, 32 bytes); nullopt for a passphrase outside 8..63 printable
// characters or an SSID longer than 32 bytes.
std::optional<Pmk> derive_pmk(std::string_view passphrase, std::span<const std::uint8_t> ssid);

// PMKID = the first 16 bytes of HMAC-SHA1(PMK, "PMK Name" || AA || SPA): the name of a cached PMK.
using Pmkid = std::array<std::uint8_t, 16>;
Pmkid derive_pmkid(const Pmk& pmk, const MacAddress& authenticator, const MacAddress& supplicant);

// The 802.11 pseudo-random function: HMAC-SHA1 over label, 0, data, counter, cut to `out.size()` bytes.
void prf(std::span<const std::uint8_t> key, std::string_view label, std::span<const std::uint8_t> data,
         std::span<std::uint8_t> out);

// The pairwise transient key: 48 bytes for CCMP, 64 for TKIP (whose temporal key carries the two MIC keys).
struct Ptk {
    std::array<std::uint8_t, kKckSize> kck{};
    std::array<std::uint8_t, kKekSize> kek{};
    std::array<std::uint8_t, 32> tk{};
    std::size_t tk_size = 0;  // 16 for CCMP, 32 for TKIP (key, then transmit and receive MIC keys)
    std::span<const std::uint8_t> temporal_key() const { return {tk.data(), tk_size}; }
};
Ptk derive_ptk(const Pmk& pmk, const MacAddress& authenticator, const MacAddress& supplicant, const Nonce& anonce,
               const Nonce& snonce, Cipher cipher);

// RC4 keystream over `data` in place after discarding the first `skip` bytes; false (data unchanged or partly
// changed, never to be sent) when the cipher is unavailable.
[[nodiscard]] bool rc4(std::span<const std::uint8_t> key, std::size_t skip, std::span<std::uint8_t> data);

// AES key wrap and unwrap (RFC 3394) with a 16-, 24- or 32-byte key; the plaintext is a multiple of 8 bytes, at
// least 16. Unwrap answers nullopt when the integrity check fails or the sizes are wrong.
std::optional<std::vector<std::uint8_t>> aes_key_wrap(std::span<const std::uint8_t> kek,
                                                      std::span<const std::uint8_t> plain);
std::optional<std::vector<std::uint8_t>> aes_key_unwrap(std::span<const std::uint8_t> kek,
                                                        std::span<const std::uint8_t> wrapped);

// One EAPOL-Key frame, from the EAPOL header on.
struct EapolKey {
    std::uint8_t eapol_version = 1;
    std::uint8_t descriptor_type = kDescriptorTypeRsn;
    std::uint16_t key_info = 0;
    std::uint16_t key_length = 0;
    std::uint64_t replay_counter = 0;
    Nonce nonce{};
    std::array<std::uint8_t, 16> key_iv{};
    std::array<std::uint8_t, 8> rsc{};
    std::array<std::uint8_t, kMicSize> mic{};
    std::vector<std::uint8_t> key_data;

    std::uint8_t version() const { return static_cast<std::uint8_t>(key_info & kKeyInfoVersionMask); }
};

// The frame's bytes with the MIC field as the record holds it; nullopt when the key data exceeds kMaxKeyData.
std::optional<std::vector<std::uint8_t>> build_eapol_key(const EapolKey& key);
// Parses a frame (EAPOL header first); nullopt unless it is an EAPOL-Key frame whose body and key data fit the
// bytes given and the key data fits kMaxKeyData. Bytes after the EAPOL body (padding) are ignored.
std::optional<EapolKey> parse_eapol_key(std::span<const std::uint8_t> frame);

// The MIC over a frame whose MIC field is zero: HMAC-MD5 for version 1, HMAC-SHA1 cut to 16 bytes for version 2.
std::optional<std::array<std::uint8_t, kMicSize>> eapol_mic(std::uint8_t version,
                                                            std::span<const std::uint8_t, kKckSize> kck,
                                                            std::span<const std::uint8_t> frame);
// Computes the MIC of a built frame and writes it into the frame's MIC field.
bool sign_eapol_key(std::uint8_t version, std::span<const std::uint8_t, kKckSize> kck,
                    std::span<std::uint8_t> frame);
// True when the frame's MIC field matches the MIC computed with it zeroed (compared in constant time).
bool verify_eapol_key(std::uint8_t version, std::span<const std::uint8_t, kKckSize> kck,
                      std::span<const std::uint8_t> frame);

// Key data encryption of message 3 and the group message: version 1 is RC4 keyed with the frame's key IV and the
// KEK, first 256 bytes skipped; version 2 is AES key wrap with the KEK, the data padded with 0xdd then zeros to a
// multiple of 8 and at least 16 bytes.
std::optional<std::vector<std::uint8_t>> encrypt_key_data(std::uint8_t version, std::span<const std::uint8_t> kek,
                                                          std::span<const std::uint8_t, 16> key_iv,
                                                          std::span<const std::uint8_t> plain);
std::optional<std::vector<std::uint8_t>> decrypt_key_data(std::uint8_t version, std::span<const std::uint8_t> kek,
                                                          std::span<const std::uint8_t, 16> key_iv,
                                                          std::span<const std::uint8_t> cipher);

// The group key element carried in RSN key data (type 0xdd, OUI 00-0f-ac, data type 1).
struct GroupKey {
    std::uint8_t key_id = 0;
    bool tx = false;
    std::vector<std::uint8_t> key;
};
constexpr std::size_t kMaxGroupKey = 32;
std::vector<std::uint8_t> gtk_kde(const GroupKey& gtk);
// Finds the group key element among the key data's elements; nullopt when none is there or one runs past the end.
// Walking stops at the 0xdd 00 padding that key wrap adds.
std::optional<GroupKey> find_gtk_kde(std::span<const std::uint8_t> key_data);

// Wipes key bytes so that a freed buffer does not keep them.
void wipe(std::span<std::uint8_t> bytes);

}  // namespace wlan_fw::wpa
