// WPA key derivation, key wrap and EAPOL-Key frames against the published vectors and their bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/wlan_usb/wpa_keys.h"

namespace wpa_keys_test {

using namespace wlan_fw::wpa;
using Bytes = std::vector<std::uint8_t>;

// Turns each pair of hex digits into one byte. An odd trailing digit is dropped, and an empty
// string gives no bytes. A non-hex pair makes std::stoi throw, failing the test.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}
// Raw characters of the text with no terminator, for SSIDs, PRF data and HMAC messages.
Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
// Byte i holds i, wrapping through the cast after 255. This gives the 00 01 02 ... keys of the RFC
// key-wrap vectors.
Bytes counting(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i);
    return out;
}

// One passphrase vector: ASCII passphrase, SSID text and the expected 32-byte PMK as hex.
struct PmkCase {
    const char* passphrase;
    const char* ssid;
    const char* pmk;
};

// The passphrase-to-PSK vectors of IEEE 802.11.
TEST(WpaKeys, PmkMatchesPublishedVectors) {
    // The third case uses a 32-character passphrase and a 32-byte SSID, the longest SSID
    // derive_pmk accepts in the range test below.
    const PmkCase cases[] = {
        {"password", "IEEE", "f4283b8e6940bc1d97d04814799eeff98ed1b904ac01079fbff2591de6862e91"},
        {"ThisIsAPassword", "ThisIsASSID", "0dc6e368c20ad8b091d39484626366da2481302443ee8419b473201c1b64a0b6"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ",
         "becb93866bb8c3832cb777c2f559807c8c59afcb6eae734885001300a981cc62"},
    };
    for (const PmkCase& c : cases) {
        // derive_pmk returns an optional-like value that is empty when it refuses its input, so
        // the ASSERT stops this case before it is dereferenced.
        const auto pmk = derive_pmk(c.passphrase, text_bytes(c.ssid));
        ASSERT_TRUE(pmk) << c.passphrase;
        EXPECT_EQ(Bytes(pmk->begin(), pmk->end()), hex(c.pmk)) << c.passphrase;
    }
}

// The accepted passphrase length is 8 to 63 characters, and the SSID is at most 32 bytes. Both
// bounds are checked one step inside and one step outside.
TEST(WpaKeys, PmkRefusesPassphraseAndSsidOutsideTheirRanges) {
    const Bytes ssid = text_bytes("net");
    EXPECT_FALSE(derive_pmk(std::string(7, 'p'), ssid));
    EXPECT_TRUE(derive_pmk(std::string(8, 'p'), ssid));
    EXPECT_TRUE(derive_pmk(std::string(63, 'p'), ssid));
    EXPECT_FALSE(derive_pmk(std::string(64, 'p'), ssid));
    // The length is passed explicitly so the control byte is the eighth character. The length is
    // valid, so only the character itself can cause the refusal, as with 0x7f below.
    EXPECT_FALSE(derive_pmk(std::string("passwor\x01", 8), ssid));
    EXPECT_FALSE(derive_pmk(std::string("passwor\x7f", 8), ssid));
    EXPECT_TRUE(derive_pmk("password", Bytes(32, 'z')));
    EXPECT_FALSE(derive_pmk("password", Bytes(33, 'z')));
}

// One PRF vector: HMAC key, label text, data text and the expected 64 output bytes as hex.
struct PrfCase {
    Bytes key;
    const char* label;
    const char* data;
    const char* out;
};

// The PRF-512 vectors of IEEE 802.11.
// The PMKID names a PMK for one access point and station: HMAC-SHA1 over "PMK Name", AA and SPA, cut to 16 bytes
// (the expected bytes computed apart from this code).
TEST(WpaKeys, PmkidNamesThePmkForOneAccessPointAndStation) {
    // PMK bytes are 00 to 1f, counting up.
    Pmk pmk{};
    for (std::size_t i = 0; i < pmk.size(); ++i) pmk[i] = static_cast<std::uint8_t>(i);
    const MacAddress aa{0x02, 0x4E, 0x42, 0x00, 0x00, 0x31};
    const MacAddress spa{0x02, 0xA0, 0xC6, 0x00, 0x00, 0x01};
    const Pmkid pmkid = derive_pmkid(pmk, aa, spa);
    EXPECT_EQ(Bytes(pmkid.begin(), pmkid.end()), hex("bfd9b4cf77d8d8589086bffdaf77c8e3"));
    // Either address changes it.
    EXPECT_NE(derive_pmkid(pmk, spa, aa), pmkid);
    // Only the last byte of AA differs, so the PMKID depends on every address byte, not just the
    // prefix.
    EXPECT_NE(derive_pmkid(pmk, MacAddress{0x02, 0x4E, 0x42, 0x00, 0x00, 0x32}, spa), pmkid);
}

// The keys are the HMAC test keys. The third is 80 bytes, longer than the 64-byte block, so HMAC
// must hash the key first.
TEST(WpaKeys, PrfMatchesPublishedVectors) {
    const PrfCase cases[] = {
        {Bytes(20, 0x0b), "prefix", "Hi There",
         "bcd4c650b30b9684951829e0d75f9d54b862175ed9f00606e17d8da35402ffee75df78c3d31e0f889f012120c0862beb67753e7439"
         "ae242edb8373698356cf5a"},
        {text_bytes("Jefe"), "prefix-2", "what do ya want for nothing?",
         "47c4908e30c947521ad20be9053450ecbea23d3aa604b77326d8b3825ff7475c06f51fb9c5313d1e9f90d897d134b72e090fc231"
         "50bc8414382043418678e700"},
        {Bytes(80, 0xaa), "prefix-3", "Test Using Larger Than Block-Size Key - Hash Key First",
         "0ab6c33ccf70d0d736f4b04c8a7373255511abc5073713163bd0b8c9eeb7e1956fa066820a73ddee3f6d3bd407e0682a8b21b58b"
         "67358e7a423c3a7b02f154f3"},
    };
    for (const PrfCase& c : cases) {
        // The output length is taken from the buffer size: 64 bytes here is PRF-512.
        Bytes out(64);
        prf(c.key, c.label, text_bytes(c.data), out);
        EXPECT_EQ(out, hex(c.out)) << c.label;
        // A shorter output is the same stream cut (PRF-384 for CCMP).
        Bytes short_out(48);
        prf(c.key, c.label, text_bytes(c.data), short_out);
        EXPECT_EQ(short_out, Bytes(out.begin(), out.begin() + 48)) << c.label;
    }
}

// The PTK does not depend on which end derives it. It splits into KCK, KEK and TK, with the TK
// length set by the cipher.
TEST(WpaKeys, PtkIsTheSameFromEitherEndAndSplitsByCipher) {
    const Pmk pmk = *derive_pmk("password", text_bytes("IEEE"));
    const MacAddress aa{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    const MacAddress spa{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    Nonce anonce{}, snonce{};
    anonce.fill(0x80);
    snonce.fill(0x10);
    const Ptk ccmp = derive_ptk(pmk, aa, spa, anonce, snonce, Cipher::Ccmp);
    // The roles swapped give the same key: addresses and nonces are ordered, not placed by role.
    const Ptk swapped = derive_ptk(pmk, spa, aa, snonce, anonce, Cipher::Ccmp);
    EXPECT_EQ(ccmp.kck, swapped.kck);
    EXPECT_EQ(ccmp.kek, swapped.kek);
    EXPECT_EQ(ccmp.tk, swapped.tk);
    // The tk array is wider than CCMP needs, and tk_size records how many bytes are used.
    EXPECT_EQ(ccmp.tk_size, 16u);

    // The 802.11 PRF over min/max of the addresses and nonces, written out here.
    Bytes data;
    data.insert(data.end(), aa.begin(), aa.end());
    data.insert(data.end(), spa.begin(), spa.end());
    data.insert(data.end(), snonce.begin(), snonce.end());
    data.insert(data.end(), anonce.begin(), anonce.end());
    Bytes expected(64);
    // The 64 bytes split as KCK 0..15, KEK 16..31 and TK 32..63. TKIP takes the full 32-byte TK.
    prf(pmk, "Pairwise key expansion", data, expected);
    const Ptk tkip = derive_ptk(pmk, aa, spa, anonce, snonce, Cipher::Tkip);
    EXPECT_EQ(tkip.tk_size, 32u);
    EXPECT_EQ(Bytes(tkip.kck.begin(), tkip.kck.end()), Bytes(expected.begin(), expected.begin() + 16));
    EXPECT_EQ(Bytes(tkip.kek.begin(), tkip.kek.end()), Bytes(expected.begin() + 16, expected.begin() + 32));
    EXPECT_EQ(Bytes(tkip.tk.begin(), tkip.tk.end()), Bytes(expected.begin() + 32, expected.end()));
    // CCMP takes only PRF bytes 32..47. The rest of its tk array stays zero, not the TKIP tail.
    EXPECT_EQ(Bytes(ccmp.tk.begin(), ccmp.tk.begin() + 16), Bytes(expected.begin() + 32, expected.begin() + 48));
    EXPECT_EQ(Bytes(ccmp.tk.begin() + 16, ccmp.tk.end()), Bytes(16, 0));
}

struct WrapCase {
    Bytes kek;
    const char* plain;
    const char* wrapped;
};

// RFC 3394 section 4 vectors.
TEST(WpaKeys, AesKeyWrapMatchesRfcVectors) {
    // Wrapping adds one 8-byte block: 16 bytes become 24, and 32 become 40. A 128-bit KEK and a
    // 256-bit KEK are both covered.
    const WrapCase cases[] = {
        {counting(16), "00112233445566778899aabbccddeeff", "1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5"},
        {counting(32), "00112233445566778899aabbccddeeff", "64e8c3f9ce0f5ba263e9777905818a2a93c8191e7d6e8ae7"},
        {counting(32), "00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f",
         "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21"},
    };
    for (const WrapCase& c : cases) {
        EXPECT_EQ(aes_key_wrap(c.kek, hex(c.plain)), hex(c.wrapped)) << c.wrapped;
        EXPECT_EQ(aes_key_unwrap(c.kek, hex(c.wrapped)), hex(c.plain)) << c.wrapped;
        // Flipping one bit of the last block must fail the integrity check, so unwrap returns
        // empty instead of wrong bytes.
        Bytes tampered = hex(c.wrapped);
        tampered.back() ^= 0x01;
        EXPECT_FALSE(aes_key_unwrap(c.kek, tampered)) << c.wrapped;
    }
}

// Refused: plain data of a single 8-byte block, data that is not a multiple of 8 (20 bytes), and a
// 15-byte KEK. Unwrap also refuses input of 16 bytes or less and non-multiples of 8 (25 bytes).
TEST(WpaKeys, AesKeyWrapRefusesSizesItCannotTake) {
    const Bytes kek = counting(16);
    EXPECT_FALSE(aes_key_wrap(kek, Bytes(8)));
    EXPECT_FALSE(aes_key_wrap(kek, Bytes(20)));
    EXPECT_FALSE(aes_key_wrap(counting(15), Bytes(16)));
    EXPECT_FALSE(aes_key_unwrap(kek, Bytes(16)));
    EXPECT_FALSE(aes_key_unwrap(kek, Bytes(25)));
    EXPECT_FALSE(aes_key_unwrap(kek, Bytes{}));
}

// RFC 6229: the 40-bit key 01 02 03 04 05 at keystream offset 0.
TEST(WpaKeys, Rc4KeystreamAndSkip) {
    const Bytes key = hex("0102030405");
    // 272 bytes is the 256-byte skip plus the 16 bytes compared against the skipped call.
    Bytes stream(272);
    ASSERT_TRUE(rc4(key, 0, stream));
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 16), hex("b2396305f03dc027ccc3524a0a1118a8"));
    Bytes skipped(16);
    // An offset of 256 discards that many keystream bytes first. The output must equal bytes
    // 256..271 of the unskipped stream.
    ASSERT_TRUE(rc4(key, 256, skipped));
    EXPECT_EQ(skipped, Bytes(stream.begin() + 256, stream.end()));
    // An empty key is refused.
    EXPECT_FALSE(rc4(Bytes{}, 0, skipped));
}

// Each field gets its own fill byte, so the layout test can find the field boundaries in the built
// frame.
EapolKey message_three() {
    EapolKey key;
    key.eapol_version = 2;
    key.descriptor_type = kDescriptorTypeRsn;
    key.key_info = 0x13ca;  // version 2, pairwise, install, ack, MIC, secure, encrypted data
    key.key_length = 16;
    key.replay_counter = 0x0102030405060708;
    key.nonce.fill(0xa5);
    key.key_iv.fill(0x11);
    key.rsc.fill(0x22);
    key.key_data = Bytes(24, 0x33);
    return key;
}

TEST(WpaKeys, EapolKeyFrameLayout) {
    const auto frame = build_eapol_key(message_three());
    ASSERT_TRUE(frame);
    // The fixed part is 99 bytes, followed by 24 bytes of key data.
    ASSERT_EQ(frame->size(), 99u + 24u);
    // EAPOL version 2, packet type 3, body length 0x77 = 119 (123 minus the 4-byte header), then
    // descriptor type 2, key_info 13ca and key length 0010, all big-endian.
    EXPECT_EQ(Bytes(frame->begin(), frame->begin() + 9), hex("02030077" "0213ca0010"));
    EXPECT_EQ(Bytes(frame->begin() + 9, frame->begin() + 17), hex("0102030405060708"));
    // Nonce spans 17..48, IV 49..64, RSC 65..72, reserved 73..80, MIC 81..96, and the key data
    // length 97..98.
    EXPECT_EQ((*frame)[17], 0xa5);
    EXPECT_EQ((*frame)[48], 0xa5);
    EXPECT_EQ((*frame)[49], 0x11);
    EXPECT_EQ((*frame)[64], 0x11);
    EXPECT_EQ((*frame)[65], 0x22);
    EXPECT_EQ((*frame)[72], 0x22);
    EXPECT_EQ(Bytes(frame->begin() + 73, frame->begin() + 97), Bytes(24, 0));  // reserved and MIC
    EXPECT_EQ((*frame)[97], 0x00);
    EXPECT_EQ((*frame)[98], 24);
    EXPECT_EQ((*frame)[99], 0x33);

    const auto parsed = parse_eapol_key(*frame);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->key_info, 0x13ca);
    // version() is the low three bits of key_info: 0x13ca & 7 = 2.
    EXPECT_EQ(parsed->version(), 2);
    EXPECT_EQ(parsed->replay_counter, 0x0102030405060708u);
    EXPECT_EQ(parsed->key_data, Bytes(24, 0x33));
    // Parsing then rebuilding reproduces the frame byte for byte.
    EXPECT_EQ(build_eapol_key(*parsed), frame);

    // Key data is capped at 512 bytes when building.
    EapolKey too_big = message_three();
    too_big.key_data.assign(513, 0);
    EXPECT_FALSE(build_eapol_key(too_big));
    too_big.key_data.assign(512, 0);
    EXPECT_TRUE(build_eapol_key(too_big));
}

TEST(WpaKeys, EapolKeyParseBoundsEveryLength) {
    const Bytes good = *build_eapol_key(message_three());
    struct Case {
        const char* name;
        Bytes frame;
        bool parses;
    };
    // Returns a copy of the good frame with a single byte replaced.
    auto with = [&](std::size_t offset, std::uint8_t value) {
        Bytes out = good;
        out[offset] = value;
        return out;
    };
    Bytes padded = good;
    padded.resize(good.size() + 10, 0);  // padding after the EAPOL body is ignored
    // The key data is cut off, the body length is set to 95 (99 minus the header) and the key data
    // length to 0. This is the smallest frame that parses.
    Bytes no_data = good;
    no_data.resize(99);
    no_data[2] = 0;
    no_data[3] = 95;
    no_data[98] = 0;
    // The body length at bytes 2..3 must fit in the frame and cover the 95-byte fixed part. The
    // key data length at 97..98 must fit in the body. With the 122-byte "short by one" frame, the
    // declared 119-byte body is no longer available.
    const Case cases[] = {
        {"whole", good, true},
        {"padded", padded, true},
        {"no key data", no_data, true},
        {"short by one", Bytes(good.begin(), good.end() - 1), false},
        {"shorter than the fixed part", Bytes(good.begin(), good.begin() + 98), false},
        {"not a key frame", with(1, 0), false},
        {"body past the end", with(3, 0x78), false},
        {"body shorter than the fixed part", with(3, 94), false},
        {"key data past the body", with(98, 25), false},
        {"key data shorter than the body", with(98, 23), true},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_eapol_key(c.frame).has_value(), c.parses) << c.name;

    // This frame has 612 bytes, so a body of 608 = 0x260 fits. The key data length 0x201 = 513
    // also fits that body, so the refusal comes from the 512-byte key data cap alone.
    EapolKey big = message_three();
    big.key_data.assign(512, 0);
    Bytes over = *build_eapol_key(big);
    over.push_back(0);
    over[2] = 0x02;
    over[3] = 0x60;  // body 608: key data 513
    over[97] = 0x02;
    over[98] = 0x01;
    EXPECT_FALSE(parse_eapol_key(over));
}

TEST(WpaKeys, MicSignsAndVerifiesByVersion) {
    // RFC 2202's first HMAC-MD5 case has a 16-byte key, as the KCK is.
    const Bytes kck_bytes(16, 0x0b);
    // The KCK is passed as a fixed 16-byte span.
    const std::span<const std::uint8_t, 16> kck(kck_bytes.data(), 16);
    // Version 1 is HMAC-MD5, so RFC 2202 case 1 gives its 16-byte digest. Version 3 has no MIC and
    // is refused.
    const auto md5 = eapol_mic(kDescriptorVersionMd5Rc4, kck, text_bytes("Hi There"));
    ASSERT_TRUE(md5);
    EXPECT_EQ(Bytes(md5->begin(), md5->end()), hex("9294727a3638bb1c13f48ef8158bfc9d"));
    EXPECT_FALSE(eapol_mic(3, kck, text_bytes("Hi There")));

    for (const std::uint8_t version : {kDescriptorVersionMd5Rc4, kDescriptorVersionSha1Aes}) {
        Bytes frame = *build_eapol_key(message_three());
        // Signing writes the MIC into bytes 81..96, which were zero after building.
        ASSERT_TRUE(sign_eapol_key(version, kck, frame));
        EXPECT_NE(Bytes(frame.begin() + 81, frame.begin() + 97), Bytes(16, 0));
        EXPECT_TRUE(verify_eapol_key(version, kck, frame));
        const std::uint8_t other = version == 1 ? 2 : 1;
        EXPECT_FALSE(verify_eapol_key(other, kck, frame));
        // The flipped bytes are the header, the first and last MIC bytes, and the last key data
        // byte. Each one-bit change must fail verification.
        for (const std::size_t offset : {std::size_t{0}, std::size_t{81}, std::size_t{96}, frame.size() - 1}) {
            Bytes changed = frame;
            changed[offset] ^= 0x01;
            EXPECT_FALSE(verify_eapol_key(version, kck, changed)) << offset;
        }
        const Bytes other_kck(16, 0x0c);
        EXPECT_FALSE(verify_eapol_key(version, std::span<const std::uint8_t, 16>(other_kck.data(), 16), frame));
    }
    // A 98-byte frame is shorter than the fixed part and is refused.
    EXPECT_FALSE(verify_eapol_key(2, kck, Bytes(98)));
}

// The GTK KDE is laid out as dd, length 0x16 = 22, OUI 00 0f ac, data type 01, a byte carrying key
// id 1 with tx clear, a reserved 00, then the 16 key bytes: 24 bytes in all.
TEST(WpaKeys, GroupKeyElementAndKeyDataCipher) {
    GroupKey gtk;
    gtk.key_id = 1;
    gtk.tx = false;
    gtk.key = counting(16);
    const Bytes kde = gtk_kde(gtk);
    EXPECT_EQ(kde, hex("dd16000fac010100" "000102030405060708090a0b0c0d0e0f"));

    // An RSN element ahead of it, as message 3 carries.
    Bytes key_data = hex("30140100000fac040100000fac040100000fac020000");
    key_data.insert(key_data.end(), kde.begin(), kde.end());
    const Bytes kek = counting(16);
    const Bytes iv_bytes(16, 0x44);
    const std::span<const std::uint8_t, 16> iv(iv_bytes.data(), 16);

    const auto wrapped = encrypt_key_data(kDescriptorVersionSha1Aes, kek, iv, key_data);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->size(), 56u);  // 46 bytes padded to 48 (0xdd, 0), plus the wrap's 8
    const auto unwrapped = decrypt_key_data(kDescriptorVersionSha1Aes, kek, iv, *wrapped);
    ASSERT_TRUE(unwrapped);
    // The padding bytes stay in the unwrapped data, and find_gtk_kde still finds the KDE ahead of
    // them.
    EXPECT_EQ(unwrapped->at(46), 0xdd);
    EXPECT_EQ(unwrapped->at(47), 0x00);
    const auto found = find_gtk_kde(*unwrapped);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->key_id, 1);
    EXPECT_FALSE(found->tx);
    EXPECT_EQ(found->key, counting(16));
    const Bytes wrong_kek(16, 0x99);
    // A wrong KEK fails the unwrap integrity check rather than yielding garbage.
    EXPECT_FALSE(decrypt_key_data(kDescriptorVersionSha1Aes, wrong_kek, iv, *wrapped));

    // Version 1: RC4 keyed with IV and KEK; the same size, and the IV matters.
    const auto rc4_data = encrypt_key_data(kDescriptorVersionMd5Rc4, kek, iv, kde);
    ASSERT_TRUE(rc4_data);
    EXPECT_EQ(rc4_data->size(), kde.size());
    EXPECT_NE(*rc4_data, kde);
    EXPECT_EQ(decrypt_key_data(kDescriptorVersionMd5Rc4, kek, iv, *rc4_data), kde);
    const Bytes other_iv_bytes(16, 0x45);
    // Decrypting with a different IV does not give back the plain data, so the IV is part of the
    // RC4 key.
    EXPECT_NE(decrypt_key_data(kDescriptorVersionMd5Rc4, kek, std::span<const std::uint8_t, 16>(other_iv_bytes.data(), 16),
                               *rc4_data),
              kde);
    // Version 3 has no key data cipher here.
    EXPECT_FALSE(encrypt_key_data(3, kek, iv, kde));
}

TEST(WpaKeys, GroupKeyElementSearchIsBounded) {
    struct Case {
        const char* name;
        const char* key_data;
        bool found;
    };
    // A 0x26-byte element (32-byte key) is found, but 0x27 (33 bytes) and 6 (no key) are not.
    // Elements whose length runs past the data are refused, even when they are not GTK elements.
    // After a dd 00 pair, the bytes that begin key-data padding, the following KDE is not found.
    const Case cases[] = {
        {"alone", "dd16000fac010100000102030405060708090a0b0c0d0e0f", true},
        {"32-byte key", "dd26000fac010100000102030405060708090a0b0c0d0e0f000102030405060708090a0b0c0d0e0f", true},
        {"33-byte key", "dd27000fac010100000102030405060708090a0b0c0d0e0f000102030405060708090a0b0c0d0e0f10", false},
        {"no key bytes", "dd06000fac010100", false},
        {"runs past the end", "dd16000fac010100000102030405060708090a0b0c0d0e", false},
        {"other element runs past the end", "3005010000", false},
        {"other data type", "dd16000fac020100000102030405060708090a0b0c0d0e0f", false},
        {"other OUI", "dd160050f2010100000102030405060708090a0b0c0d0e0f", false},
        {"padding first", "dd00dd16000fac010100000102030405060708090a0b0c0d0e0f", false},
        {"empty", "", false},
        {"one byte", "dd", false},
    };
    for (const Case& c : cases) EXPECT_EQ(find_gtk_kde(hex(c.key_data)).has_value(), c.found) << c.name;
}

}  // namespace wpa_keys_test
