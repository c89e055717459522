// WEP, TKIP and CCMP on the simulated air: RC4 and AES-CCM from OpenSSL, the TKIP key mixing and Michael as the
// 802.11 standard gives them.
#include "devices/wlan_usb/fw_air_crypto.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "devices/wlan_usb/wpa_keys.h"

namespace wlan_fw {

namespace {

// Bits of the second frame-control byte; when both are set, a fourth address follows the sequence
// control.
constexpr std::uint8_t kFcToDs = 0x01;
constexpr std::uint8_t kFcFromDs = 0x02;
// Ext IV flag in the fourth IV byte, beside the key id in bits 6-7; TKIP and CCMP set it and
// unprotect requires it.
constexpr std::uint8_t kExtIv = 0x20;
// IV sizes: 4 for WEP, 8 for TKIP's extended IV and for the CCMP header; the ICV and MIC come
// after the body.
constexpr std::size_t kIvSize = 4;
constexpr std::size_t kExtIvSize = 8;
constexpr std::size_t kIcvSize = 4;
constexpr std::size_t kMicSize = 8;

// Little-endian 32-bit read and write; callers must supply four bytes at p.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Deleter so that every early return in ccm frees the OpenSSL context.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// RC4 over bytes in place (the WPA key module's, which holds the legacy provider); false when it is unavailable.
bool rc4(std::span<const std::uint8_t> key, std::span<std::uint8_t> bytes) {
    // An empty span succeeds without calling the key module.
    return bytes.empty() || wpa::rc4(key, 0, bytes);
}

// The TKIP S-box: the AES S-box entry s as {2s, 3s} in one 16-bit word (high byte 2s).
std::array<std::uint16_t, 256> make_tkip_sbox() {
    // Doubling in GF(2^8): shift left and, if a bit carried out, reduce with 0x1B.
    auto xtime = [](std::uint8_t b) {
        return static_cast<std::uint8_t>((b << 1) ^ ((b & 0x80) != 0 ? 0x1B : 0));
    };
    // Shift-and-add product of a and b in the same field; the eight rounds cover every bit of b.
    auto gmul = [&](std::uint8_t a, std::uint8_t b) {
        std::uint8_t p = 0;
        for (int i = 0; i < 8; ++i) {
            if ((b & 1) != 0) p ^= a;
            a = xtime(a);
            b >>= 1;
        }
        return p;
    };
    std::array<std::uint16_t, 256> sbox{};
    for (int i = 0; i < 256; ++i) {
        std::uint8_t inverse = 0;
        // Searches every j for the field inverse, the j with i*j == 1. Zero has no inverse and
        // keeps 0. The table is built once, so these ~65k products are not paid per frame.
        for (int j = 1; j < 256 && i != 0; ++j) {
            if (gmul(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(j)) == 1) {
                inverse = static_cast<std::uint8_t>(j);
                break;
            }
        }
        std::uint8_t s = inverse;
        // The AES affine step: the inverse XOR its left rotations by 1 through 4, then XOR 0x63.
        for (int k = 1; k <= 4; ++k) s ^= static_cast<std::uint8_t>((inverse << k) | (inverse >> (8 - k)));
        s ^= 0x63;
        // Entry 0 as a worked case: inverse 0, s = 0x63, 2s = 0xC6, 3s = 0xC6^0x63 = 0xA5, so
        // sbox[0] = 0xC6A5.
        const std::uint8_t two = xtime(s);
        sbox[i] = static_cast<std::uint16_t>((two << 8) | static_cast<std::uint8_t>(two ^ s));
    }
    return sbox;
}

std::uint16_t tkip_s(std::uint16_t v) {
    // A function-local static, built on the first call and then reused for every frame.
    static const std::array<std::uint16_t, 256> sbox = make_tkip_sbox();
    // A 16-bit S-box: the low byte's entry XOR the high byte's entry with its two bytes swapped.
    const std::uint16_t high = sbox[v >> 8];
    return static_cast<std::uint16_t>(sbox[v & 0xFF] ^ static_cast<std::uint16_t>((high << 8) | (high >> 8)));
}
std::uint16_t rotr1(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 1) | (v << 15)); }
std::uint16_t mk16(std::uint8_t high, std::uint8_t low) { return static_cast<std::uint16_t>((high << 8) | low); }

// n must lie in 1..31 because n = 0 would shift by 32; the callers pass 17, 3 and 30.
std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
// Michael's block function updates l and r in place. It rotates, adds, and swaps the bytes inside
// each 16-bit half (0xAABBCCDD becomes 0xBBAADDCC), then rotates again.
void michael_block(std::uint32_t& l, std::uint32_t& r) {
    r ^= rotl(l, 17);
    l += r;
    r ^= ((l & 0xff00ff00u) >> 8) | ((l & 0x00ff00ffu) << 8);
    l += r;
    r ^= rotl(l, 3);
    l += r;
    r ^= rotl(l, 30);
    l += r;
}

// Pointers into the caller's frame, valid only as long as that frame is.
struct Addresses {
    const std::uint8_t* da;
    const std::uint8_t* sa;
    const std::uint8_t* ta;
};
// Chooses DA, SA and TA from the DS bits: to DS {A3, A2, A2}, from DS {A1, A3, A2}, both {A3, A4,
// A2}, neither {A1, A2, A2}. The caller must first pass dot11_header_length, which ensures A4 is
// present.
Addresses addresses(std::span<const std::uint8_t> frame) {
    const std::uint8_t ds = frame[1] & (kFcToDs | kFcFromDs);
    const std::uint8_t* a1 = frame.data() + 4;
    const std::uint8_t* a2 = frame.data() + 10;
    const std::uint8_t* a3 = frame.data() + 16;
    if (ds == kFcToDs) return {a3, a2, a2};
    if (ds == kFcFromDs) return {a1, a3, a2};
    if (ds == (kFcToDs | kFcFromDs)) return {a3, frame.data() + 24, a2};
    return {a1, a2, a2};
}

// Michael pseudo-header: DA, SA, then the TID as priority; value-initialization leaves the last
// three bytes zero.
std::array<std::uint8_t, 16> michael_header(std::span<const std::uint8_t> frame) {
    const Addresses a = addresses(frame);
    std::array<std::uint8_t, 16> header{};
    std::copy_n(a.da, 6, header.begin());
    std::copy_n(a.sa, 6, header.begin() + 6);
    header[12] = dot11_tid(frame);
    return header;
}

// The type bits (0x0C) must equal data and the QoS subtype bit (0x80) must be set; false for
// frames under 2 bytes.
bool is_qos_data(std::span<const std::uint8_t> frame) {
    return frame.size() >= 2 && (frame[0] & 0x0C) == 0x08 && (frame[0] & 0x80) != 0;
}

// AES-CCM with an 8-byte MIC over the AAD and nonce of one frame.
bool ccm(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t, 13> nonce,
         std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
         std::span<std::uint8_t, 8> mic) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // Accepts only AES-128 keys.
    if (!ctx || key.size() != 16) return false;
    // These steps follow the order OpenSSL's CCM mode expects: cipher, nonce length 13, tag length
    // 8 (with the expected tag when decrypting), key and nonce, total length, AAD, then data.
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ccm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) return false;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_CCM_SET_IVLEN, 13, nullptr) != 1) return false;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_CCM_SET_TAG, 8, encrypt ? nullptr : mic.data()) != 1) return false;
    if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1) return false;
    int n = 0;
    // Null input and output give CCM the body length, which it needs before the AAD.
    if (EVP_CipherUpdate(ctx.get(), nullptr, &n, nullptr, static_cast<int>(in.size())) != 1) return false;
    // A null output marks these bytes as AAD, which is authenticated but not encrypted.
    if (EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) return false;
    // An empty body still runs the update, so the MIC is checked.
    std::uint8_t none = 0;
    // A dummy pointer stands in for an empty body, because a null output would make OpenSSL treat
    // the call as another length or AAD call.
    if (EVP_CipherUpdate(ctx.get(), in.empty() ? &none : out.data(), &n, in.empty() ? &none : in.data(),
                         static_cast<int>(in.size())) != 1)
        return false;
    // Only encryption finalizes and reads the tag. When decrypting, the data update itself fails
    // if the tag does not match.
    if (encrypt) {
        if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &n) != 1) return false;
        return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_CCM_GET_TAG, 8, mic.data()) == 1;
    }
    return true;
}

// Builds CCMP's AAD and nonce. It accepts either the clear or the protected frame, and the masks
// below make both produce the same bytes.
void ccmp_aad_nonce(std::span<const std::uint8_t> frame, std::size_t header, std::uint64_t pn,
                    std::vector<std::uint8_t>& aad, std::array<std::uint8_t, 13>& nonce) {
    aad.clear();
    // For QoS data, mask 0x8F clears bits 4-6 of the first frame-control byte; other frames keep
    // that byte whole.
    aad.push_back(static_cast<std::uint8_t>(frame[0] & (is_qos_data(frame) ? 0x8F : 0xFF)));
    // Clears bits 3-5 and forces Protected on. This way protect, working from the clear frame, and
    // unprotect, working from the protected frame, build equal AAD.
    aad.push_back(static_cast<std::uint8_t>((frame[1] & 0xC7) | kFcProtected));
    // Frame bytes 4-21 are A1, A2 and A3.
    aad.insert(aad.end(), frame.begin() + 4, frame.begin() + 22);
    // Keeps only the fragment number; the sequence number bits are zeroed.
    aad.push_back(static_cast<std::uint8_t>(frame[22] & 0x0F));
    aad.push_back(0);
    const bool four = (frame[1] & (kFcToDs | kFcFromDs)) == (kFcToDs | kFcFromDs);
    // A4, only in four-address frames.
    if (four) aad.insert(aad.end(), frame.begin() + 24, frame.begin() + 30);
    if (is_qos_data(frame)) {
        // QoS control is the header's last two bytes; only its TID nibble is kept and the second
        // byte is zeroed.
        aad.push_back(static_cast<std::uint8_t>(frame[header - 2] & 0x0F));
        aad.push_back(0);
    }
    // Nonce layout: priority (0 unless QoS data), A2, then the PN most significant byte first. For
    // example, pn 0xA1B2C3D4 gives 00 00 A1 B2 C3 D4.
    nonce[0] = dot11_tid(frame);
    std::copy_n(frame.begin() + 10, 6, nonce.begin() + 1);
    for (int i = 0; i < 6; ++i) nonce[7 + i] = static_cast<std::uint8_t>(pn >> (8 * (5 - i)));
}

}  // namespace

// Example: QoS data with both DS bits set needs 24+6+2 = 32 bytes, and a 31-byte frame answers 0.
std::size_t dot11_header_length(std::span<const std::uint8_t> frame) {
    if (frame.size() < kDot11HeaderSize) return 0;
    std::size_t length = kDot11HeaderSize;
    if ((frame[1] & (kFcToDs | kFcFromDs)) == (kFcToDs | kFcFromDs)) length += 6;
    if (is_qos_data(frame)) length += kQosControlSize;
    return frame.size() >= length ? length : 0;
}

// The TID is the low nibble of the first QoS control byte.
std::uint8_t dot11_tid(std::span<const std::uint8_t> frame) {
    const std::size_t header = dot11_header_length(frame);
    if (header == 0 || !is_qos_data(frame)) return 0;
    return frame[header - 2] & 0x0F;
}

// Reflected CRC-32 with an all-ones start and a complemented result. The mask 0u-(crc&1u) is all
// ones exactly when the low bit is set, so the polynomial XOR needs no branch.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The key is read as two little-endian words, l and r.
std::array<std::uint8_t, 8> michael(std::span<const std::uint8_t, 8> key, std::span<const std::uint8_t> header16,
                                    std::span<const std::uint8_t> data) {
    std::uint32_t l = le32(key.data());
    std::uint32_t r = le32(key.data() + 4);
    std::vector<std::uint8_t> message(header16.begin(), header16.end());
    message.insert(message.end(), data.begin(), data.end());
    // Michael padding: 0x5A, four zeros, then zeros up to a multiple of 4. With 16+3 bytes: 19+5 =
    // 24, already a multiple. With 16+4 bytes: 20+5 = 25, padded by 3 to 28.
    message.push_back(0x5A);
    message.insert(message.end(), 4, 0);
    message.resize(message.size() + (4 - message.size() % 4) % 4, 0);
    // Each little-endian word is XORed into l and then mixed. The MIC is the final l followed by
    // r, both little-endian.
    for (std::size_t i = 0; i < message.size(); i += 4) {
        l ^= le32(message.data() + i);
        michael_block(l, r);
    }
    std::array<std::uint8_t, 8> mic{};
    put_le32(mic.data(), l);
    put_le32(mic.data() + 4, r);
    return mic;
}

// Both phases run again on every call; nothing is cached between frames.
std::array<std::uint8_t, 16> tkip_rc4_key(std::span<const std::uint8_t, 16> tk, std::span<const std::uint8_t, 6> ta,
                                          std::uint64_t tsc) {
    // The 48-bit TSC splits into IV32 (bits 16-47) and IV16 (bits 0-15): tsc 0x12345678 gives IV32
    // 0x1234 and IV16 0x5678.
    const auto iv32 = static_cast<std::uint32_t>(tsc >> 16);
    const auto iv16 = static_cast<std::uint16_t>(tsc);
    // Phase-1 state: IV32 as two words and TA as three little-endian words.
    std::uint16_t p[6] = {static_cast<std::uint16_t>(iv32), static_cast<std::uint16_t>(iv32 >> 16),
                          mk16(ta[1], ta[0]), mk16(ta[3], ta[2]), mk16(ta[5], ta[4]), 0};
    for (int i = 0; i < 8; ++i) {
        // j alternates between 0 and 2 to pick alternate TK byte pairs, and the round index i is
        // added into p[4].
        const int j = 2 * (i & 1);
        p[0] = static_cast<std::uint16_t>(p[0] + tkip_s(p[4] ^ mk16(tk[1 + j], tk[0 + j])));
        p[1] = static_cast<std::uint16_t>(p[1] + tkip_s(p[0] ^ mk16(tk[5 + j], tk[4 + j])));
        p[2] = static_cast<std::uint16_t>(p[2] + tkip_s(p[1] ^ mk16(tk[9 + j], tk[8 + j])));
        p[3] = static_cast<std::uint16_t>(p[3] + tkip_s(p[2] ^ mk16(tk[13 + j], tk[12 + j])));
        p[4] = static_cast<std::uint16_t>(p[4] + tkip_s(p[3] ^ mk16(tk[1 + j], tk[0 + j])) + i);
    }
    // Phase 2 takes the five phase-1 words, plus p[4]+IV16 as the sixth.
    p[5] = static_cast<std::uint16_t>(p[4] + iv16);
    // Each word mixes in its predecessor (p[0] takes p[5]) and the i-th little-endian TK word.
    for (int i = 0; i < 6; ++i)
        p[i] = static_cast<std::uint16_t>(p[i] + tkip_s(p[(i + 5) % 6] ^ mk16(tk[2 * i + 1], tk[2 * i])));
    // The closing rotations chain the words: p[0] from p[5], then each word from the one before
    // it.
    p[0] = static_cast<std::uint16_t>(p[0] + rotr1(p[5] ^ mk16(tk[13], tk[12])));
    p[1] = static_cast<std::uint16_t>(p[1] + rotr1(p[0] ^ mk16(tk[15], tk[14])));
    for (int i = 2; i < 6; ++i) p[i] = static_cast<std::uint16_t>(p[i] + rotr1(p[i - 1]));
    std::array<std::uint8_t, 16> seed{};
    seed[0] = static_cast<std::uint8_t>(iv16 >> 8);
    // Seed bytes 0-2 come from IV16; for example, 0x5678 gives 56 76 78, where byte 1 is
    // (0x56|0x20)&0x7F. protect sends these bytes as the IV.
    seed[1] = static_cast<std::uint8_t>(((iv16 >> 8) | 0x20) & 0x7F);
    seed[2] = static_cast<std::uint8_t>(iv16);
    // Byte 3, then p[0..5] low byte first, complete the 16-byte RC4 key.
    seed[3] = static_cast<std::uint8_t>((p[5] ^ mk16(tk[1], tk[0])) >> 1);
    for (int i = 0; i < 6; ++i) {
        seed[4 + 2 * i] = static_cast<std::uint8_t>(p[i]);
        seed[5 + 2 * i] = static_cast<std::uint8_t>(p[i] >> 8);
    }
    return seed;
}

// Requires a full header, the Protected bit and four bytes after the header; the key id sits in
// the fourth of those bytes for every cipher.
std::optional<std::uint8_t> protected_key_id(std::span<const std::uint8_t> frame) {
    const std::size_t header = dot11_header_length(frame);
    if (header == 0 || (frame[1] & kFcProtected) == 0 || frame.size() < header + kIvSize) return std::nullopt;
    return static_cast<std::uint8_t>(frame[header + 3] >> 6);
}

// Returns empty on a short header, a wrong key size or an RC4 failure.
std::vector<std::uint8_t> protect(std::span<const std::uint8_t> frame, const AirKey& key, std::uint64_t pn) {
    const std::size_t header = dot11_header_length(frame);
    if (header == 0) return {};
    const auto body = frame.subspan(header);
    std::vector<std::uint8_t> out(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(header));
    out[1] |= kFcProtected;
    // Only key_id's low two bits survive the cast, and they land in bits 6-7.
    const auto key_byte = static_cast<std::uint8_t>(key.key_id << 6);
    switch (key.cipher) {
        case AirCipher::wep: {
            // Only 5- or 13-byte WEP keys are accepted.
            if (key.key.size() != 5 && key.key.size() != 13) return {};
            // The IV is the low 24 bits of pn, most significant byte first; higher bits are
            // dropped.
            const std::uint8_t iv[3] = {static_cast<std::uint8_t>(pn >> 16), static_cast<std::uint8_t>(pn >> 8),
                                        static_cast<std::uint8_t>(pn)};
            out.insert(out.end(), iv, iv + 3);
            out.push_back(key_byte);
            // The RC4 key is the 3 IV bytes followed by the WEP key.
            std::vector<std::uint8_t> seed(iv, iv + 3);
            seed.insert(seed.end(), key.key.begin(), key.key.end());
            const std::size_t at = out.size();
            out.insert(out.end(), body.begin(), body.end());
            out.resize(out.size() + kIcvSize);
            // The ICV is the CRC-32 of the plaintext body, little-endian. RC4 then encrypts body
            // and ICV together, adding kWepOverhead in all.
            put_le32(out.data() + at + body.size(), crc32(body));
            if (!rc4(seed, std::span(out).subspan(at))) return {};
            return out;
        }
        case AirCipher::tkip: {
            // The key must be 32 bytes, TK followed by the two Michael keys, and the sender's MIC
            // key must fit inside it.
            if (key.key.size() != 32 || key.tx_mic_at + kMicSize > key.key.size()) return {};
            const std::span<const std::uint8_t, 16> tk(key.key.data(), 16);
            const Addresses a = addresses(frame);
            // The per-frame RC4 key comes from TK, the transmitter address and the whole pn taken
            // as TSC.
            const auto seed = tkip_rc4_key(tk, std::span<const std::uint8_t, 6>(a.ta, 6), pn);
            // Extended IV: TSC1, seed byte 1, TSC0, the key id with Ext IV set, then TSC2 through
            // TSC5.
            out.push_back(seed[0]);
            out.push_back(seed[1]);
            out.push_back(static_cast<std::uint8_t>(pn));
            out.push_back(static_cast<std::uint8_t>(key_byte | kExtIv));
            for (int i = 2; i < 6; ++i) out.push_back(static_cast<std::uint8_t>(pn >> (8 * i)));
            // Michael covers the plaintext body behind the pseudo-header, using the transmit MIC
            // key.
            const auto mic = michael(std::span<const std::uint8_t, 8>(key.key.data() + key.tx_mic_at, 8),
                                     michael_header(frame), body);
            const std::size_t at = out.size();
            out.insert(out.end(), body.begin(), body.end());
            out.insert(out.end(), mic.begin(), mic.end());
            // The ICV covers body plus MIC, so RC4 encrypts body, MIC and ICV; kTkipOverhead bytes
            // are added.
            const std::uint32_t icv = crc32(std::span(out).subspan(at));
            out.resize(out.size() + kIcvSize);
            put_le32(out.data() + out.size() - kIcvSize, icv);
            if (!rc4(seed, std::span(out).subspan(at))) return {};
            return out;
        }
        case AirCipher::ccmp: {
            if (key.key.size() != 16) return {};
            // CCMP header: PN0, PN1, a zero byte, the key id with Ext IV, then PN2 through PN5.
            const std::uint8_t ccmp_header[8] = {static_cast<std::uint8_t>(pn), static_cast<std::uint8_t>(pn >> 8), 0,
                                                 static_cast<std::uint8_t>(key_byte | kExtIv),
                                                 static_cast<std::uint8_t>(pn >> 16),
                                                 static_cast<std::uint8_t>(pn >> 24),
                                                 static_cast<std::uint8_t>(pn >> 32),
                                                 static_cast<std::uint8_t>(pn >> 40)};
            out.insert(out.end(), ccmp_header, ccmp_header + 8);
            std::vector<std::uint8_t> aad;
            std::array<std::uint8_t, 13> nonce{};
            ccmp_aad_nonce(frame, header, pn, aad, nonce);
            const std::size_t at = out.size();
            // Reserves room for the ciphertext and the 8-byte MIC.
            out.resize(at + body.size() + kMicSize);
            std::array<std::uint8_t, 8> mic{};
            if (!ccm(true, key.key, nonce, aad, body, std::span(out).subspan(at, body.size()), mic)) return {};
            std::copy(mic.begin(), mic.end(), out.begin() + static_cast<std::ptrdiff_t>(at + body.size()));
            return out;
        }
    }
    return {};
}

// Reverses protect: copies the header with Protected cleared, parses the key id and pn, then
// decrypts and checks. Returns nullopt on a short or unprotected frame, a wrong key size, or a
// failed decryption or check.
std::optional<Unprotected> unprotect(std::span<const std::uint8_t> frame, const AirKey& key) {
    const std::size_t header = dot11_header_length(frame);
    if (header == 0 || (frame[1] & kFcProtected) == 0) return std::nullopt;
    Unprotected result;
    result.frame.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(header));
    result.frame[1] &= static_cast<std::uint8_t>(~kFcProtected);
    const std::uint8_t* iv = frame.data() + header;
    switch (key.cipher) {
        case AirCipher::wep: {
            // Must hold the IV and ICV; an empty body is accepted.
            if (frame.size() < header + kIvSize + kIcvSize) return std::nullopt;
            result.key_id = iv[3] >> 6;
            // Reads the 24-bit IV back most significant byte first, matching protect.
            result.pn = (std::uint64_t{iv[0]} << 16) | (std::uint64_t{iv[1]} << 8) | iv[2];
            std::vector<std::uint8_t> seed(iv, iv + 3);
            seed.insert(seed.end(), key.key.begin(), key.key.end());
            std::vector<std::uint8_t> data(frame.begin() + static_cast<std::ptrdiff_t>(header + kIvSize), frame.end());
            if (!rc4(seed, data)) return std::nullopt;
            // The body is everything before the 4-byte ICV; the size check above keeps this from
            // underflowing.
            const std::size_t body = data.size() - kIcvSize;
            if (crc32(std::span(data).first(body)) != le32(data.data() + body)) return std::nullopt;
            result.frame.insert(result.frame.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(body));
            return result;
        }
        case AirCipher::tkip: {
            // TKIP needs Ext IV, a 32-byte key, room for the receive MIC key, and room for IV, MIC
            // and ICV.
            if (frame.size() < header + kExtIvSize + kMicSize + kIcvSize || (iv[3] & kExtIv) == 0 ||
                key.key.size() != 32 || key.rx_mic_at + kMicSize > key.key.size())
                return std::nullopt;
            result.key_id = iv[3] >> 6;
            // Rebuilds TSC0 from byte 2, TSC1 from byte 0 and TSC2-5 from bytes 4-7; byte 1, the
            // seed byte, is not read. IV 12 32 34 20 78 56 00 00 gives 0x56781234.
            result.pn = std::uint64_t{iv[2]} | (std::uint64_t{iv[0]} << 8);
            for (int i = 0; i < 4; ++i) result.pn |= std::uint64_t{iv[4 + i]} << (16 + 8 * i);
            const Addresses a = addresses(frame);
            const auto seed = tkip_rc4_key(std::span<const std::uint8_t, 16>(key.key.data(), 16),
                                           std::span<const std::uint8_t, 6>(a.ta, 6), result.pn);
            std::vector<std::uint8_t> data(frame.begin() + static_cast<std::ptrdiff_t>(header + kExtIvSize),
                                           frame.end());
            if (!rc4(seed, data)) return std::nullopt;
            // The ICV over body and MIC is checked first, then Michael with the receive MIC key.
            const std::size_t checked = data.size() - kIcvSize;
            if (crc32(std::span(data).first(checked)) != le32(data.data() + checked)) return std::nullopt;
            const std::size_t body = checked - kMicSize;
            const auto mic = michael(std::span<const std::uint8_t, 8>(key.key.data() + key.rx_mic_at, 8),
                                     michael_header(frame), std::span(data).first(body));
            if (!std::equal(mic.begin(), mic.end(), data.begin() + static_cast<std::ptrdiff_t>(body)))
                return std::nullopt;
            result.frame.insert(result.frame.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(body));
            return result;
        }
        case AirCipher::ccmp: {
            // CCMP needs Ext IV, a 16-byte key, and room for the header and the MIC.
            if (frame.size() < header + kExtIvSize + kMicSize || (iv[3] & kExtIv) == 0 || key.key.size() != 16)
                return std::nullopt;
            result.key_id = iv[3] >> 6;
            // PN bytes come from positions 0-1 and 4-7; byte 2 is the zero byte and byte 3 holds
            // the key id.
            result.pn = std::uint64_t{iv[0]} | (std::uint64_t{iv[1]} << 8);
            for (int i = 0; i < 4; ++i) result.pn |= std::uint64_t{iv[4 + i]} << (16 + 8 * i);
            std::vector<std::uint8_t> aad;
            std::array<std::uint8_t, 13> nonce{};
            ccmp_aad_nonce(frame, header, result.pn, aad, nonce);
            // Example: a 24-byte header in a 100-byte frame leaves a body of 100-24-8-8 = 60
            // bytes.
            const std::size_t body = frame.size() - header - kExtIvSize - kMicSize;
            std::array<std::uint8_t, 8> mic{};
            // The last 8 bytes are the tag that CCM checks during decryption.
            std::copy_n(frame.end() - kMicSize, kMicSize, mic.begin());
            std::vector<std::uint8_t> plain(body);
            // A tag mismatch or any OpenSSL failure drops the frame. The pn is returned without
            // comparing it to any earlier value.
            if (!ccm(false, key.key, nonce, aad, frame.subspan(header + kExtIvSize, body), plain, mic))
                return std::nullopt;
            result.frame.insert(result.frame.end(), plain.begin(), plain.end());
            return result;
        }
    }
    return std::nullopt;
}

}  // namespace wlan_fw
