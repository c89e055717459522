// The air's ciphers against the published vectors: CCMP, the TKIP key mixing, Michael, the CRC-32, and round trips
// that must refuse a frame changed on the air.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "devices/wlan_usb/fw_air_crypto.h"

namespace wlan_fw_air_crypto_test {

using namespace wlan_fw;
using Bytes = std::vector<std::uint8_t>;

// Turns text of hex digit pairs into bytes. Spaces are dropped first, so vectors can be written in
// groups: "08 48" and "0848" both give {0x08, 0x48}.
Bytes hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits.push_back(c);
    // The i + 1 < size test only takes whole pairs, so an odd trailing digit is ignored: "abc"
    // yields the single byte 0xab.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Appends the parts in the order given. Below it assembles the expected air frame as header, an
// 8-byte field, the 20 protected body bytes and an 8-byte tail.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(AirCryptoTest, CcmpMatchesTheStandardVector) {
    const Bytes tk = hex("c97c1f67ce371185514a8a19f2bdd52f");
    const Bytes header = hex("08 48 c3 2c 0f d2 e1 28 a5 7c 50 30 f1 84 44 08 ab ae a5 b8 fc ba 80 33");
    const Bytes plain = hex("f8 ba 1a 55 d0 2f 85 ae 96 7b b6 2f b6 cd a8 eb 7e 78 a0 50");
    // The 8-byte field holds the packet number passed to protect, low byte first around two other
    // bytes: 0x...E70C starts 0c e7, and its high bytes 0x9776, 0x03, 0xB5 follow as 76 97 03 b5
    // after the 00 20 pair.
    const Bytes expected = concat({header,
                                   hex("0c e7 00 20 76 97 03 b5"),
                                   hex("f3 d0 a2 fe 9a 3d bf 23 42 a6 43 e4 32 46 e8 0c 3c 04 d0 19"),
                                   hex("78 45 ce 0b 16 f9 76 23")});
    // The third field is the key id that protected_key_id reads back in the round-trip test; it is
    // 0 here.
    const AirKey key{AirCipher::ccmp, tk, 0};
    const Bytes air = protect(concat({header, plain}), key, 0xB5039776E70Cull);
    EXPECT_EQ(air, expected);

    // The frame is decrypted from the expected bytes rather than from air, so this half holds even
    // if protect above fails.
    const auto back = unprotect(expected, key);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->pn, 0xB5039776E70Cull);
    Bytes clear_header = header;
    // 0x48 with the 0x40 bit cleared is 0x08.
    clear_header[1] = 0x08;  // the Protected bit comes off
    EXPECT_EQ(back->frame, concat({clear_header, plain}));
}

TEST(AirCryptoTest, TkipKeyMixingMatchesTheStandardVector) {
    const Bytes tk = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes ta = hex("102233445566");
    // The spans have fixed extents of 16 and 6, which match the vectors' sizes exactly. The last
    // argument is a counter of 0.
    const auto seed = tkip_rc4_key(std::span<const std::uint8_t, 16>(tk.data(), 16),
                                   std::span<const std::uint8_t, 6>(ta.data(), 6), 0);
    EXPECT_EQ(Bytes(seed.begin(), seed.end()), hex("00 20 00 33 ea 8d 2f 60 ca 6d 13 74 23 4a 66 0b"));
}

TEST(AirCryptoTest, MichaelMatchesTheStandardChain) {
    // Each MIC is the next vector's key; the message is empty in the pseudo-header's place.
    const struct {
        const char* key;
        std::string message;
        const char* mic;
    } cases[] = {
        {"0000000000000000", "", "82925c1ca1d130b8"},
        {"82925c1ca1d130b8", "M", "434721ca40639b3f"},
        {"434721ca40639b3f", "Mi", "e8f9becae97e5d29"},
        {"e8f9becae97e5d29", "Mic", "90038fc6cf13c1db"},
        {"90038fc6cf13c1db", "Mich", "d55e100510128986"},
        {"d55e100510128986", "Michael", "0a942b124ecaa546"},
    };
    for (const auto& c : cases) {
        const Bytes key = hex(c.key);
        const Bytes message(c.message.begin(), c.message.end());
        // The second argument is passed empty, so only the message string is hashed under the
        // row's 8-byte key. Because the rows are chained, one wrong MIC shows up in every later
        // row, and streaming c.message names the first row that failed.
        const auto mic = michael(std::span<const std::uint8_t, 8>(key.data(), 8), {}, message);
        EXPECT_EQ(Bytes(mic.begin(), mic.end()), hex(c.mic)) << c.message;
    }
}

TEST(AirCryptoTest, Crc32CheckValue) {
    const std::string text = "123456789";
    // 0xCBF43926 is the usual CRC-32 check value for the ASCII digits 1 to 9.
    EXPECT_EQ(crc32(Bytes(text.begin(), text.end())), 0xCBF43926u);
}

// A station-to-AP data frame (To DS), QoS with TID 5 or plain.
Bytes data_frame(bool qos, std::size_t body) {
    // 24 header bytes. Byte 1 is 0x01, and the second address occupies bytes 10 to 15.
    Bytes f = hex("08 01 00 00 02 11 22 33 44 55 02 a0 c6 00 00 01 02 11 22 33 44 55 30 00");
    if (qos) {
        // 0x88 marks the frame as QoS data, and the two QoS bytes 05 00 that follow carry TID 5.
        f[0] = 0x88;
        f.push_back(0x05);
        f.push_back(0x00);
    }
    // Body byte i is i * 7 truncated to 8 bits, so byte 40 is 280 - 256 = 0x18. Without this the
    // body would be all zeros and changes would be hard to see.
    for (std::size_t i = 0; i < body; ++i) f.push_back(static_cast<std::uint8_t>(i * 7));
    return f;
}

TEST(AirCryptoTest, EveryCipherRoundTripsAndRefusesAChangedFrame) {
    // 32 bytes in all: 16 bytes, then two groups of 8.
    const Bytes tkip_key = hex("000102030405060708090a0b0c0d0e0f 1011121314151617 18191a1b1c1d1e1f");
    const struct {
        const char* name;
        AirKey key;
        std::size_t overhead;
    } cases[] = {
        {"WEP-40", {AirCipher::wep, hex("0102030405"), 2}, kWepOverhead},
        {"WEP-104", {AirCipher::wep, hex("0102030405060708090a0b0c0d"), 3}, kWepOverhead},
        {"TKIP", {AirCipher::tkip, tkip_key, 1, 24, 24}, kTkipOverhead},
        {"CCMP", {AirCipher::ccmp, hex("000102030405060708090a0b0c0d0e0f"), 1}, kCcmpOverhead},
    };
    for (const auto& c : cases) {
        for (bool qos : {false, true}) {
            for (std::size_t body : {std::size_t{0}, std::size_t{1}, std::size_t{1500}}) {
                SCOPED_TRACE(std::string(c.name) + (qos ? " QoS " : " ") + std::to_string(body));
                const Bytes plain = data_frame(qos, body);
                // WEP keeps only the low 24 bits of the number: 0x0102030405 & 0xFFFFFF =
                // 0x030405. The other ciphers take all of it.
                const Bytes air = protect(plain, c.key, 0x0102030405ull & (c.key.cipher == AirCipher::wep ? 0xFFFFFF : ~0ull));
                // Each cipher grows the frame by exactly its overhead constant, whatever the body
                // size and whether or not QoS is set.
                ASSERT_EQ(air.size(), plain.size() + c.overhead);
                EXPECT_EQ(air[1] & kFcProtected, kFcProtected);
                EXPECT_EQ(protected_key_id(air), c.key.key_id);
                const auto back = unprotect(air, c.key);
                ASSERT_TRUE(back.has_value());
                EXPECT_EQ(back->frame, plain);
                if (body != 0) {
                    // Compares the last body-sized bytes of both frames. This catches a body left
                    // in clear; with an empty body there is nothing to compare.
                    EXPECT_NE(Bytes(air.end() - static_cast<std::ptrdiff_t>(body), air.end()),
                              Bytes(plain.end() - static_cast<std::ptrdiff_t>(body), plain.end()));
                }
                // One bit flipped in the body, the last byte or the transmitter address: the frame is refused.
                const std::size_t inside = std::min(dot11_header_length(air) + 8, air.size() - 1);
                // Byte 11 lies inside the second address field, bytes 10 to 15.
                for (std::size_t at : {inside, air.size() - 1, std::size_t{11}}) {
                    Bytes changed = air;
                    changed[at] ^= 0x01;
                    if (c.key.cipher == AirCipher::wep && at == 11) continue;  // WEP protects no header
                    EXPECT_FALSE(unprotect(changed, c.key).has_value()) << "byte " << at;
                }
            }
        }
    }
}

TEST(AirCryptoTest, AWrongKeyDoesNotDecrypt) {
    const Bytes plain = data_frame(true, 64);
    const AirKey right{AirCipher::ccmp, hex("000102030405060708090a0b0c0d0e0f"), 0};
    AirKey wrong = right;
    // Flipping the top bit of the last key byte is enough for the CCMP check to fail.
    wrong.key[15] ^= 0x80;
    EXPECT_FALSE(unprotect(protect(plain, right, 1), wrong).has_value());
    EXPECT_FALSE(unprotect(plain, right).has_value());  // not protected at all
    // Ten bytes are too few to hold even a header.
    EXPECT_FALSE(unprotect(Bytes(10, 0), right).has_value());
}

}  // namespace wlan_fw_air_crypto_test
