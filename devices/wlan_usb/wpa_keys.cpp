// WPA and WPA2 personal keys over OpenSSL: PBKDF2, the 802.11 PRF, EAPOL-Key MIC, RC4 and AES key wrap.
#include "devices/wlan_usb/wpa_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace wlan_fw::wpa {
namespace {

// Implements the WPA and WPA2 personal key primitives on OpenSSL: PBKDF2 for the PMK, an HMAC-SHA1
// PRF for PTK expansion, HMAC MICs over EAPOL-Key frames, and RC4 or AES key wrap for key data.
// The frame builder and the parser share the fixed offsets from the header. Signing and verifying
// both compute the MIC over bytes whose MIC field is zero. prf, derive_ptk and encrypt_key_data
// wipe their intermediate key buffers before returning. RC4 is fetched once from a separate
// library context loaded with the legacy provider.
constexpr int kPbkdf2Rounds = 4096;
// This is the HMAC-SHA1 output size, so the PRF yields 20 bytes per round.
constexpr std::size_t kSha1Size = 20;
// A CCMP PTK is KCK 16 + KEK 16 + TK 16 = 48 bytes; a TKIP TK is 32 bytes, giving 64 in total.
constexpr std::size_t kPtkSizeCcmp = 48;
constexpr std::size_t kPtkSizeTkip = 64;
// Key wrap works in 8-byte blocks and needs at least two of them, so wrapped output is at least 24
// bytes.
constexpr std::size_t kWrapBlock = 8;
constexpr std::size_t kMinWrapPlain = 16;
// 0xdd opens a KDE and also opens the padding added before key wrap.
constexpr std::uint8_t kKdeType = 0xdd;
constexpr std::array<std::uint8_t, 3> kRsnOui{0x00, 0x0f, 0xac};
constexpr std::uint8_t kKdeGtk = 1;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::uint16_t get_be16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // EAPOL length and key information fields are big-endian.
    return static_cast<std::uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}
void put_be16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value) {
    bytes[offset] = static_cast<std::uint8_t>(value >> 8);
    bytes[offset + 1] = static_cast<std::uint8_t>(value);
}

// RC4 lives in OpenSSL's legacy provider; it is loaded into a context of its own so the default one is unchanged.
const EVP_CIPHER* rc4_cipher() {
    // The function-local static fetches the cipher once on first use; if the fetch gives nullptr,
    // it stays nullptr and rc4 returns false every time.
    static const EVP_CIPHER* const cipher = [] {
        OSSL_LIB_CTX* const context = OSSL_LIB_CTX_new();
        if (context == nullptr || OSSL_PROVIDER_load(context, "legacy") == nullptr) return static_cast<EVP_CIPHER*>(nullptr);
        return EVP_CIPHER_fetch(context, "RC4", nullptr);
    }();
    return cipher;
}

// The wrap cipher is chosen by KEK length; the 16-byte KEK from derive_ptk selects AES-128 wrap.
const EVP_CIPHER* wrap_cipher(std::size_t key_size) {
    switch (key_size) {
    case 16: return EVP_aes_128_wrap();
    case 24: return EVP_aes_192_wrap();
    case 32: return EVP_aes_256_wrap();
    default: return nullptr;
    }
}

std::optional<std::vector<std::uint8_t>> run_wrap(bool wrap, std::span<const std::uint8_t> kek,
                                                  std::span<const std::uint8_t> input, std::size_t out_size) {
    const EVP_CIPHER* const cipher = wrap_cipher(kek.size());
    if (cipher == nullptr) return std::nullopt;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    // Without this flag, OpenSSL refuses to run wrap-mode ciphers through the EVP interface.
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // With no IV given, the RFC 3394 default initial value is used.
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, kek.data(), nullptr, wrap ? 1 : 0) != 1) return std::nullopt;
    // The buffer gets one extra block of headroom for the update call and is cut to out_size on
    // success.
    std::vector<std::uint8_t> out(out_size + kWrapBlock);
    int written = 0;
    // A failed update, such as an unwrap whose integrity value does not check, or any size other
    // than out_size counts as failure, and the partial output is wiped.
    if (EVP_CipherUpdate(ctx.get(), out.data(), &written, input.data(), static_cast<int>(input.size())) != 1 ||
        static_cast<std::size_t>(written) != out_size) {
        wipe(out);
        return std::nullopt;
    }
    out.resize(out_size);
    return out;
}

}  // namespace

std::optional<Pmk> derive_pmk(std::string_view passphrase, std::span<const std::uint8_t> ssid) {
    // Only 8 to 63 printable ASCII characters (0x20..0x7e) are accepted, so a 64-character
    // hexadecimal PSK gives nullopt here.
    if (passphrase.size() < kMinPassphrase || passphrase.size() > kMaxPassphrase) return std::nullopt;
    if (!std::all_of(passphrase.begin(), passphrase.end(), [](char c) { return c >= 0x20 && c <= 0x7e; }))
        return std::nullopt;
    if (ssid.size() > kMaxSsidSize) return std::nullopt;
    Pmk pmk{};
    // The SSID is the salt, so one passphrase on two SSIDs gives two different PMKs.
    if (PKCS5_PBKDF2_HMAC_SHA1(passphrase.data(), static_cast<int>(passphrase.size()), ssid.data(),
                               static_cast<int>(ssid.size()), kPbkdf2Rounds, static_cast<int>(pmk.size()),
                               pmk.data()) != 1)
        return std::nullopt;
    return pmk;
}

Pmkid derive_pmkid(const Pmk& pmk, const MacAddress& authenticator, const MacAddress& supplicant) {
    static constexpr char kLabel[] = "PMK Name";
    // sizeof counts the terminating NUL, so subtracting 1 keeps only the 8 label characters.
    std::vector<std::uint8_t> input(kLabel, kLabel + sizeof kLabel - 1);
    input.insert(input.end(), authenticator.begin(), authenticator.end());
    input.insert(input.end(), supplicant.begin(), supplicant.end());
    std::array<std::uint8_t, kSha1Size> digest{};
    unsigned size = 0;
    // HMAC-SHA1 gives 20 bytes, of which the first 16 form the PMKID.
    HMAC(EVP_sha1(), pmk.data(), static_cast<int>(pmk.size()), input.data(), input.size(), digest.data(), &size);
    Pmkid pmkid{};
    std::copy_n(digest.begin(), pmkid.size(), pmkid.begin());
    return pmkid;
}

void prf(std::span<const std::uint8_t> key, std::string_view label, std::span<const std::uint8_t> data,
         std::span<std::uint8_t> out) {
    // The input is the label, a zero byte, the data, then a one-byte counter that is rewritten
    // each round.
    std::vector<std::uint8_t> input(label.begin(), label.end());
    input.push_back(0);
    input.insert(input.end(), data.begin(), data.end());
    input.push_back(0);  // the counter
    std::size_t done = 0;
    // Each round adds up to 20 bytes. A 48-byte CCMP PTK takes rounds 0 to 2 (20+20+8), and a
    // 64-byte TKIP PTK takes four rounds (20+20+20+4).
    for (std::uint8_t counter = 0; done < out.size(); ++counter) {
        input.back() = counter;
        std::array<std::uint8_t, kSha1Size> block{};
        unsigned block_size = 0;
        HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), input.data(), input.size(), block.data(),
             &block_size);
        const std::size_t take = std::min(out.size() - done, std::size_t{kSha1Size});
        std::memcpy(out.data() + done, block.data(), take);
        done += take;
        wipe(block);
    }
}

Ptk derive_ptk(const Pmk& pmk, const MacAddress& authenticator, const MacAddress& supplicant, const Nonce& anonce,
               const Nonce& snonce, Cipher cipher) {
    std::array<std::uint8_t, 2 * 6 + 2 * kNonceSize> data{};
    // Addresses and then nonces are each placed smaller first, so both ends build the same data
    // whatever their role.
    const bool aa_first = std::lexicographical_compare(authenticator.begin(), authenticator.end(),
                                                       supplicant.begin(), supplicant.end());
    std::copy_n((aa_first ? authenticator : supplicant).begin(), 6, data.begin());
    std::copy_n((aa_first ? supplicant : authenticator).begin(), 6, data.begin() + 6);
    const bool anonce_first = std::lexicographical_compare(anonce.begin(), anonce.end(), snonce.begin(), snonce.end());
    std::copy_n((anonce_first ? anonce : snonce).begin(), kNonceSize, data.begin() + 12);
    std::copy_n((anonce_first ? snonce : anonce).begin(), kNonceSize, data.begin() + 12 + kNonceSize);

    // The buffer is sized for the larger TKIP PTK; CCMP fills only its first 48 bytes.
    std::array<std::uint8_t, kPtkSizeTkip> bytes{};
    const std::size_t size = cipher == Cipher::Tkip ? kPtkSizeTkip : kPtkSizeCcmp;
    prf(pmk, "Pairwise key expansion", data, std::span(bytes).first(size));
    Ptk ptk;
    std::copy_n(bytes.begin(), kKckSize, ptk.kck.begin());
    std::copy_n(bytes.begin() + kKckSize, kKekSize, ptk.kek.begin());
    // The TK size follows from the PTK size: 48-32 gives 16 for CCMP, and 64-32 gives 32 for TKIP.
    ptk.tk_size = size - kKckSize - kKekSize;
    std::copy_n(bytes.begin() + kKckSize + kKekSize, ptk.tk_size, ptk.tk.begin());
    wipe(bytes);
    return ptk;
}

bool rc4(std::span<const std::uint8_t> key, std::size_t skip, std::span<std::uint8_t> data) {
    const EVP_CIPHER* const cipher = rc4_cipher();
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // The key length must be set before the key is supplied because RC4 takes variable-length
    // keys; encrypt_key_data passes the 16-byte IV plus the 16-byte KEK, 32 bytes.
    if (cipher == nullptr || !ctx || key.empty() ||
        EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr) != 1)
        return false;
    std::array<std::uint8_t, 256> discard{};
    int written = 0;
    // Keystream to skip is produced in chunks of up to 256 bytes into a scratch buffer and thrown
    // away, so a skip of 256 takes one step.
    while (skip > 0) {
        const std::size_t step = std::min(skip, discard.size());
        if (EVP_EncryptUpdate(ctx.get(), discard.data(), &written, discard.data(), static_cast<int>(step)) != 1)
            return false;
        skip -= step;
    }
    // Empty data succeeds without an update call.
    return data.empty() ||
           EVP_EncryptUpdate(ctx.get(), data.data(), &written, data.data(), static_cast<int>(data.size())) == 1;
}

std::optional<std::vector<std::uint8_t>> aes_key_wrap(std::span<const std::uint8_t> kek,
                                                      std::span<const std::uint8_t> plain) {
    // The plaintext must be whole 8-byte blocks and at least 16 bytes; the output is one block
    // longer.
    if (plain.size() < kMinWrapPlain || plain.size() % kWrapBlock != 0) return std::nullopt;
    return run_wrap(true, kek, plain, plain.size() + kWrapBlock);
}

std::optional<std::vector<std::uint8_t>> aes_key_unwrap(std::span<const std::uint8_t> kek,
                                                        std::span<const std::uint8_t> wrapped) {
    // Wrapped input must be at least 24 bytes of whole blocks; the result is one block shorter.
    if (wrapped.size() < kMinWrapPlain + kWrapBlock || wrapped.size() % kWrapBlock != 0) return std::nullopt;
    return run_wrap(false, kek, wrapped, wrapped.size() - kWrapBlock);
}

std::optional<std::vector<std::uint8_t>> build_eapol_key(const EapolKey& key) {
    if (key.key_data.size() > kMaxKeyData) return std::nullopt;
    // The frame is 99 fixed bytes plus the key data, so 22 bytes of key data give 121.
    std::vector<std::uint8_t> frame(kKeyFrameMinSize + key.key_data.size());
    frame[0] = key.eapol_version;
    frame[1] = kEapolTypeKey;
    // The body length excludes the 4-byte EAPOL header.
    put_be16(frame, 2, static_cast<std::uint16_t>(frame.size() - kEapolHeaderSize));
    frame[4] = key.descriptor_type;
    put_be16(frame, 5, key.key_info);
    put_be16(frame, 7, key.key_length);
    // The replay counter is written big-endian, its most significant byte at offset 9.
    for (std::size_t i = 0; i < 8; ++i) frame[9 + i] = static_cast<std::uint8_t>(key.replay_counter >> (56 - 8 * i));
    std::copy(key.nonce.begin(), key.nonce.end(), frame.begin() + 17);
    // The fields lie back to back: nonce at 17..48, key IV at 49..64, RSC at 65..72.
    std::copy(key.key_iv.begin(), key.key_iv.end(), frame.begin() + 49);
    std::copy(key.rsc.begin(), key.rsc.end(), frame.begin() + 65);
    // 73..80: reserved
    std::copy(key.mic.begin(), key.mic.end(), frame.begin() + kMicOffset);
    put_be16(frame, 97, static_cast<std::uint16_t>(key.key_data.size()));
    std::copy(key.key_data.begin(), key.key_data.end(), frame.begin() + kKeyDataOffset);
    return frame;
}

std::optional<EapolKey> parse_eapol_key(std::span<const std::uint8_t> frame) {
    // The packet type must be Key; the EAPOL version byte is copied as given and not checked.
    if (frame.size() < kKeyFrameMinSize || frame[1] != kEapolTypeKey) return std::nullopt;
    const std::size_t body = get_be16(frame, 2);
    // The declared body must hold the fixed descriptor and fit in the bytes received; anything
    // beyond it is ignored as padding.
    if (body < kKeyFixedSize || body > frame.size() - kEapolHeaderSize) return std::nullopt;
    const std::size_t data_size = get_be16(frame, 97);
    // The key data length is checked against the declared body rather than the buffer, so padding
    // bytes are never read as key data.
    if (data_size > body - kKeyFixedSize || data_size > kMaxKeyData) return std::nullopt;
    EapolKey key;
    key.eapol_version = frame[0];
    key.descriptor_type = frame[4];
    key.key_info = get_be16(frame, 5);
    key.key_length = get_be16(frame, 7);
    // The counter is assembled big-endian, mirroring build_eapol_key.
    for (std::size_t i = 0; i < 8; ++i) key.replay_counter = key.replay_counter << 8 | frame[9 + i];
    std::copy_n(frame.begin() + 17, kNonceSize, key.nonce.begin());
    std::copy_n(frame.begin() + 49, key.key_iv.size(), key.key_iv.begin());
    std::copy_n(frame.begin() + 65, key.rsc.size(), key.rsc.begin());
    std::copy_n(frame.begin() + kMicOffset, kMicSize, key.mic.begin());
    key.key_data.assign(frame.begin() + kKeyDataOffset, frame.begin() + kKeyDataOffset + data_size);
    return key;
}

std::optional<std::array<std::uint8_t, kMicSize>> eapol_mic(std::uint8_t version,
                                                            std::span<const std::uint8_t, kKckSize> kck,
                                                            std::span<const std::uint8_t> frame) {
    // Version 1 selects HMAC-MD5 (16 bytes) and version 2 selects HMAC-SHA1 (20 bytes, cut to 16);
    // any other version gives nullopt.
    const EVP_MD* const digest = version == kDescriptorVersionMd5Rc4     ? EVP_md5()
                                 : version == kDescriptorVersionSha1Aes ? EVP_sha1()
                                                                        : nullptr;
    if (digest == nullptr) return std::nullopt;
    // The buffer is sized for SHA-1, the larger digest; either way the first 16 bytes form the
    // MIC.
    std::array<std::uint8_t, kSha1Size> full{};
    unsigned size = 0;
    if (HMAC(digest, kck.data(), static_cast<int>(kck.size()), frame.data(), frame.size(), full.data(), &size) ==
        nullptr)
        return std::nullopt;
    std::array<std::uint8_t, kMicSize> mic{};
    std::copy_n(full.begin(), kMicSize, mic.begin());
    return mic;
}

bool sign_eapol_key(std::uint8_t version, std::span<const std::uint8_t, kKckSize> kck,
                    std::span<std::uint8_t> frame) {
    if (frame.size() < kKeyFrameMinSize) return false;
    // The MIC is defined over the frame with its MIC field zero, so the field is cleared before
    // hashing.
    std::fill_n(frame.begin() + kMicOffset, kMicSize, 0);
    const auto mic = eapol_mic(version, kck, frame);
    if (!mic) return false;
    std::copy(mic->begin(), mic->end(), frame.begin() + kMicOffset);
    return true;
}

bool verify_eapol_key(std::uint8_t version, std::span<const std::uint8_t, kKckSize> kck,
                      std::span<const std::uint8_t> frame) {
    if (frame.size() < kKeyFrameMinSize) return false;
    // The zeroing happens on a copy, so the received MIC is still there to compare against.
    std::vector<std::uint8_t> zeroed(frame.begin(), frame.end());
    std::fill_n(zeroed.begin() + kMicOffset, kMicSize, 0);
    const auto mic = eapol_mic(version, kck, zeroed);
    return mic && CRYPTO_memcmp(mic->data(), frame.data() + kMicOffset, kMicSize) == 0;
}

std::optional<std::vector<std::uint8_t>> encrypt_key_data(std::uint8_t version, std::span<const std::uint8_t> kek,
                                                          std::span<const std::uint8_t, 16> key_iv,
                                                          std::span<const std::uint8_t> plain) {
    if (version == kDescriptorVersionMd5Rc4) {
        // The RC4 key is the key IV followed by the KEK, 32 bytes, and 256 keystream bytes are
        // skipped before the data.
        std::vector<std::uint8_t> key(key_iv.begin(), key_iv.end());
        key.insert(key.end(), kek.begin(), kek.end());
        std::vector<std::uint8_t> out(plain.begin(), plain.end());
        const bool done = rc4(key, 256, out);
        wipe(key);
        if (!done) return std::nullopt;
        return out;
    }
    // Versions other than 1 and 2 are refused.
    if (version != kDescriptorVersionSha1Aes) return std::nullopt;
    std::vector<std::uint8_t> padded(plain.begin(), plain.end());
    // Padding is added only when needed. For example, 22 bytes get 0xdd and one zero to reach 24,
    // 5 bytes get 0xdd and zeros up to 16, and 24 bytes are wrapped unchanged.
    if (padded.size() < kMinWrapPlain || padded.size() % kWrapBlock != 0) {
        padded.push_back(kKdeType);
        while (padded.size() < kMinWrapPlain || padded.size() % kWrapBlock != 0) padded.push_back(0);
    }
    auto wrapped = aes_key_wrap(kek, padded);
    wipe(padded);
    return wrapped;
}

std::optional<std::vector<std::uint8_t>> decrypt_key_data(std::uint8_t version, std::span<const std::uint8_t> kek,
                                                          std::span<const std::uint8_t, 16> key_iv,
                                                          std::span<const std::uint8_t> cipher) {
    // Version 1 has no integrity check of its own: the frame's MIC covers it.
    if (version == kDescriptorVersionMd5Rc4) return encrypt_key_data(version, kek, key_iv, cipher);
    if (version != kDescriptorVersionSha1Aes) return std::nullopt;
    // The unwrap's integrity check rejects a wrong KEK or altered data; any padding added by
    // encrypt_key_data stays in the result, where find_gtk_kde stops at it.
    return aes_key_unwrap(kek, cipher);
}

std::vector<std::uint8_t> gtk_kde(const GroupKey& gtk) {
    // Keys longer than 32 bytes are cut to 32.
    const std::size_t key_size = std::min(gtk.key.size(), kMaxGroupKey);
    // The layout is type, length, three OUI bytes, data type, key ID and Tx byte, a reserved zero
    // byte, then the key; a 16-byte key gives 24 bytes with a length byte of 22.
    std::vector<std::uint8_t> kde(8 + key_size);
    kde[0] = kKdeType;
    kde[1] = static_cast<std::uint8_t>(4 + 2 + key_size);
    std::copy(kRsnOui.begin(), kRsnOui.end(), kde.begin() + 2);
    kde[5] = kKdeGtk;
    // The key ID goes in bits 0-1 and the Tx flag in bit 2.
    kde[6] = static_cast<std::uint8_t>((gtk.key_id & 0x03) | (gtk.tx ? 0x04 : 0x00));
    std::copy_n(gtk.key.begin(), key_size, kde.begin() + 8);
    return kde;
}

std::optional<GroupKey> find_gtk_kde(std::span<const std::uint8_t> key_data) {
    std::size_t offset = 0;
    // The walk covers type-length elements, and a single trailing byte ends it.
    while (offset + 2 <= key_data.size()) {
        const std::uint8_t type = key_data[offset];
        const std::size_t length = key_data[offset + 1];
        if (type == kKdeType && length == 0) return std::nullopt;  // key wrap's padding: nothing follows
        // An element running past the end stops the search with nullopt, even if a GTK element
        // would come later.
        if (length > key_data.size() - offset - 2) return std::nullopt;
        const auto body = key_data.subspan(offset + 2, length);
        // Six body bytes (OUI, data type, flags, reserved) precede the key itself.
        if (type == kKdeType && length >= 6 && std::equal(kRsnOui.begin(), kRsnOui.end(), body.begin()) &&
            body[3] == kKdeGtk) {
            const std::size_t key_size = length - 6;
            // A GTK element with an empty key or a key longer than 32 bytes is refused.
            if (key_size == 0 || key_size > kMaxGroupKey) return std::nullopt;
            GroupKey gtk;
            gtk.key_id = body[4] & 0x03;
            gtk.tx = (body[4] & 0x04) != 0;
            gtk.key.assign(body.begin() + 6, body.end());
            return gtk;
        }
        // The next element starts after the 2-byte header and this element's length.
        offset += 2 + length;
    }
    return std::nullopt;
}

void wipe(std::span<std::uint8_t> bytes) {
    // OPENSSL_cleanse is used so that the zeroing is not optimized away as a dead store.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace wlan_fw::wpa
