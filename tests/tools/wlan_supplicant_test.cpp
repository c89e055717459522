// The host's supplicant against a small authenticator: messages, keys handed to the driver, refusals, and the
// handshake as the packet analyser reads it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "devices/wlan_usb/wpa_keys.h"
#include "wlan_capture.h"
#include "wlan_supplicant.h"

namespace wlan_supplicant_test {

namespace wpa = wlan_fw::wpa;
using Bytes = std::vector<std::uint8_t>;

// Both sides must use this pair: take_message2 feeds it to derive_ptk, and the station is built
// with kStation and told kAp on association. A different pair on either side gives a different
// PTK, so no MIC would verify.
const tools::Mac kAp{0x00, 0x1A, 0x2B, 0x00, 0x00, 0x01};
const tools::Mac kStation{0x02, 0xA0, 0xC6, 0x00, 0x00, 0x01};
// The authenticator's PMK and every station here start from this passphrase and kSsid. The
// analyser test hands the same two values to tshark.
const char kPassphrase[] = "correct horse battery";
const Bytes kSsid{'h', 'o', 'm', 'e'};
// The element the station sends in message 2 and, unless a case says otherwise, the one the beacon
// advertises and message 3 repeats. The element test changes single bytes of copies of it.
const Bytes kRsnElement{0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00,
                        0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x0C, 0x00};
// The same role as kRsnElement for the WPA and TKIP path: sent in message 2, advertised, and
// carried in clear in message 3.
const Bytes kWpaElement{0xDD, 0x16, 0x00, 0x50, 0xF2, 0x01, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02,
                        0x01, 0x00, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02};

// Turns each pair of hex digits into one byte, so "0a1b" gives {0x0A, 0x1B}. Spaces are not
// allowed; the expected buffers below are written as adjacent literals that the compiler joins.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// The access point's side, as far as these tests need it.
struct Authenticator {
    // derive_pmk's result is dereferenced, so the passphrase must be one it accepts. The GTK is 16
    // bytes for RSN and 32 for WPA, filled 0xC0, 0xC1, … so that, for example, gtk.key[3] is 0xC3.
    Authenticator(bool rsn, std::string_view passphrase = kPassphrase)
        : rsn(rsn), version(rsn ? wpa::kDescriptorVersionSha1Aes : wpa::kDescriptorVersionMd5Rc4),
          pmk(*wpa::derive_pmk(passphrase, kSsid)) {
        // A fixed ANonce, so message 1 and message 3 from one Authenticator always carry the same
        // nonce, as the station requires.
        anonce.fill(0x5A);
        gtk.key_id = 1;
        gtk.key.resize(rsn ? 16 : 32);
        for (std::size_t i = 0; i < gtk.key.size(); ++i) gtk.key[i] = static_cast<std::uint8_t>(0xC0 + i);
    }

    // Every message shares this header. The pre-increment gives message 1 the replay counter 1,
    // message 3 the counter 2 and a later group message 3, which is what the tests check against
    // message 2 and message 4.
    wpa::EapolKey request(std::uint16_t info) {
        wpa::EapolKey key;
        key.eapol_version = 2;
        key.descriptor_type = rsn ? wpa::kDescriptorTypeRsn : wpa::kDescriptorTypeWpa;
        key.key_info = static_cast<std::uint16_t>(version | info);
        key.key_length = rsn ? 16 : 32;
        key.replay_counter = ++counter;
        return key;
    }
    // Message 1 carries no MIC, since neither side has a PTK yet.
    Bytes message1() {
        wpa::EapolKey key = request(wpa::kKeyInfoPairwise | wpa::kKeyInfoAck);
        key.nonce = anonce;
        return *wpa::build_eapol_key(key);
    }
    // Takes message 2: the key from its nonce; false when its MIC does not verify.
    bool take_message2(const Bytes& frame) {
        // Must run before message3 or group_message1, because those sign and encrypt with the ptk
        // set here. An unparsable frame leaves ptk and message2 untouched.
        const auto key = wpa::parse_eapol_key(frame);
        if (!key) return false;
        // The PTK needs the station's SNonce, so it can only be derived from message 2. The KCK
        // used to check that same message comes from it.
        ptk = wpa::derive_ptk(pmk, kAp, kStation, anonce, key->nonce, rsn ? wpa::Cipher::Ccmp : wpa::Cipher::Tkip);
        // Kept even when the MIC fails, so tests can still inspect what the station sent.
        message2 = *key;
        // With a wrong passphrase on the station, the two PMKs differ, so the KCKs differ and this
        // returns false.
        return wpa::verify_eapol_key(version, ptk.kck, frame);
    }
    // For RSN, the element and a GTK KDE are encrypted under the KEK and the Secure and
    // EncryptedData bits are set. For WPA, the element goes in clear and no group key is sent.
    Bytes message3() {
        wpa::EapolKey key = request(wpa::kKeyInfoPairwise | wpa::kKeyInfoInstall | wpa::kKeyInfoAck |
                                    wpa::kKeyInfoMic |
                                    (rsn ? wpa::kKeyInfoSecure | wpa::kKeyInfoEncryptedData : 0));
        key.nonce = anonce;
        // Its first byte, 7, reappears as the installed group key's RSC "070000000000" in the WPA2
        // test.
        key.rsc = {0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        if (rsn) {
            // A non-empty element replaces the advertised one only in message 3, so the beacon and
            // message 2 stay as they were.
            Bytes data = element.empty() ? kRsnElement : element;
            const Bytes kde = wpa::gtk_kde(gtk);
            data.insert(data.end(), kde.begin(), kde.end());
            key.key_data = *wpa::encrypt_key_data(version, ptk.kek, key.key_iv, data);
        } else {
            key.key_data = element.empty() ? kWpaElement : element;
        }
        Bytes frame = *wpa::build_eapol_key(key);
        // The MIC is computed over the built frame, so signing must come after building. An EXPECT
        // inside this helper still fails the calling test.
        EXPECT_TRUE(wpa::sign_eapol_key(version, ptk.kck, frame));
        return frame;
    }
    // For WPA, the key index travels in key_info as gtk.key_id << 4 and the raw GTK is the key
    // data. For RSN, the GTK goes inside a KDE. Both are encrypted under the PTK's KEK, so
    // take_message2 must have run first.
    Bytes group_message1() {
        wpa::EapolKey key = request(wpa::kKeyInfoAck | wpa::kKeyInfoMic | wpa::kKeyInfoSecure |
                                    (rsn ? wpa::kKeyInfoEncryptedData : std::uint16_t(gtk.key_id << 4)));
        key.key_iv.fill(0x3C);
        // The station is expected to install this RSC as "020100000000".
        key.rsc = {0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        key.key_data = *wpa::encrypt_key_data(version, ptk.kek, key.key_iv, rsn ? wpa::gtk_kde(gtk) : gtk.key);
        Bytes frame = *wpa::build_eapol_key(key);
        EXPECT_TRUE(wpa::sign_eapol_key(version, ptk.kck, frame));
        return frame;
    }
    // Checks the station's message 4 and group answers with the authenticator's KCK, which shows
    // that the station derived the same PTK.
    bool verifies(const Bytes& frame) const { return wpa::verify_eapol_key(version, ptk.kck, frame); }

    bool rsn;
    // Chosen in the constructor and passed to every sign, verify and encrypt call, so it fixes the
    // MIC and key-wrap algorithms.
    std::uint8_t version;
    wpa::Pmk pmk;
    wpa::Nonce anonce{};
    wpa::Ptk ptk;
    wpa::GroupKey gtk;
    wpa::EapolKey message2;
    // Starts at 0 so the first request carries 1.
    std::uint64_t counter = 0;
    Bytes element;  // what message 3 carries instead of the advertised element, when set
};

// The beacon's elements: SSID, rates, then the access point's security element.
Bytes beacon_with(const Bytes& element) {
    // The SSID bytes spell kSsid. The security element is appended unchanged, so the advertised
    // bytes equal whatever was passed in.
    Bytes out{0x00, 0x04, 'h', 'o', 'm', 'e', 0x01, 0x02, 0x82, 0x84};
    out.insert(out.end(), element.begin(), element.end());
    return out;
}

// An empty advertised argument means the beacon advertises the same element the station uses. A
// non-empty one lets a case advertise something else. make's result is checked, then moved out.
tools::SupplicantCore supplicant(std::string_view passphrase = kPassphrase, const Bytes& element = kRsnElement,
                                 const Bytes& advertised = {}) {
    auto core = tools::SupplicantCore::make(passphrase, kSsid, kStation);
    EXPECT_TRUE(core);
    core->associated(kAp, element, advertised.empty() ? beacon_with(element) : advertised);
    return std::move(*core);
}

// Only the first tk_size bytes of tk are key material: 32 for TKIP, as the WPA test checks.
Bytes tk_of(const wpa::Ptk& ptk) { return Bytes(ptk.tk.begin(), ptk.tk.begin() + ptk.tk_size); }

TEST(WlanSupplicant, Wpa2HandshakeAnswersBothMessagesAndHandsOverBothKeys) {
    Authenticator ap(true);
    tools::SupplicantCore sta = supplicant();

    // Message 1 is answered with message 2 alone; nothing is installed before a MIC-protected
    // message arrives.
    const tools::SupplicantActions one = sta.receive(ap.message1());
    ASSERT_EQ(one.send.size(), 1u);
    EXPECT_TRUE(one.install.empty());
    ASSERT_TRUE(ap.take_message2(one.send[0]));
    EXPECT_EQ(ap.message2.key_info, 0x010a);
    EXPECT_EQ(ap.message2.descriptor_type, 2);
    EXPECT_EQ(ap.message2.replay_counter, 1u);
    EXPECT_EQ(ap.message2.key_data, kRsnElement);  // the association's element, as sent
    EXPECT_EQ(sta.state(), tools::SupplicantState::WaitingForMessage3);

    // A verified message 3 yields message 4 and both keys at once: the pairwise TK and the GTK
    // unwrapped from the key data.
    const tools::SupplicantActions three = sta.receive(ap.message3());
    ASSERT_EQ(three.send.size(), 1u);
    const auto four = wpa::parse_eapol_key(three.send[0]);
    ASSERT_TRUE(four);
    EXPECT_EQ(four->key_info, 0x030a);
    EXPECT_EQ(four->replay_counter, 2u);
    EXPECT_TRUE(four->key_data.empty());
    EXPECT_TRUE(ap.verifies(three.send[0]));
    ASSERT_EQ(three.install.size(), 2u);
    EXPECT_TRUE(three.install[0].pairwise);
    EXPECT_EQ(three.install[0].cipher, wlan_fw::wpa::Cipher::Ccmp);
    EXPECT_EQ(three.install[0].key, tk_of(ap.ptk));
    EXPECT_FALSE(three.install[1].pairwise);
    EXPECT_EQ(three.install[1].cipher, wlan_fw::wpa::Cipher::Ccmp);
    EXPECT_EQ(three.install[1].key_id, 1);
    EXPECT_EQ(three.install[1].key, ap.gtk.key);
    // The RSC is compared as its six bytes; the 7 comes from message3.
    EXPECT_EQ(Bytes(three.install[1].rsc.begin(), three.install[1].rsc.end()), hex("070000000000"));
    EXPECT_EQ(sta.state(), tools::SupplicantState::Complete);

    // A group rekey later: the new key under the pairwise key's protection.
    ap.gtk.key_id = 2;
    // A new key and id, so the rekey's install can be told apart from the one in message 3.
    // group_message1 takes replay counter 3.
    ap.gtk.key.assign(16, 0x99);
    const tools::SupplicantActions rekey = sta.receive(ap.group_message1());
    ASSERT_EQ(rekey.send.size(), 1u);
    EXPECT_EQ(wpa::parse_eapol_key(rekey.send[0])->key_info, 0x0302);
    EXPECT_TRUE(ap.verifies(rekey.send[0]));
    ASSERT_EQ(rekey.install.size(), 1u);
    EXPECT_EQ(rekey.install[0].key_id, 2);
    EXPECT_EQ(rekey.install[0].key, Bytes(16, 0x99));
    EXPECT_EQ(Bytes(rekey.install[0].rsc.begin(), rekey.install[0].rsc.end()), hex("020100000000"));
}

TEST(WlanSupplicant, WpaTkipHandshakeThenGroupKeyMessage) {
    Authenticator ap(false);
    // The station sends kWpaElement, and the beacon advertises it.
    tools::SupplicantCore sta = supplicant(kPassphrase, kWpaElement);

    const auto one = sta.receive(ap.message1());
    ASSERT_EQ(one.send.size(), 1u);
    ASSERT_TRUE(ap.take_message2(one.send[0]));
    EXPECT_EQ(ap.message2.key_info, 0x0109);
    EXPECT_EQ(ap.message2.descriptor_type, 254);
    EXPECT_EQ(ap.message2.key_data, kWpaElement);

    const auto three = sta.receive(ap.message3());
    ASSERT_EQ(three.send.size(), 1u);
    // Message 4 here carries the same key_info value the station used in message 2.
    EXPECT_EQ(wpa::parse_eapol_key(three.send[0])->key_info, 0x0109);
    EXPECT_TRUE(ap.verifies(three.send[0]));
    ASSERT_EQ(three.install.size(), 1u);  // WPA's group key comes in a message of its own
    EXPECT_EQ(three.install[0].cipher, wlan_fw::wpa::Cipher::Tkip);
    EXPECT_EQ(three.install[0].key, tk_of(ap.ptk));
    EXPECT_EQ(three.install[0].key.size(), 32u);
    // Pairwise keys are in, but the handshake is not Complete until the separate group message
    // below.
    EXPECT_EQ(sta.state(), tools::SupplicantState::PairwiseDone);

    const auto group = sta.receive(ap.group_message1());
    ASSERT_EQ(group.send.size(), 1u);
    EXPECT_EQ(wpa::parse_eapol_key(group.send[0])->key_info, 0x0311 | 0x0010);
    EXPECT_TRUE(ap.verifies(group.send[0]));
    ASSERT_EQ(group.install.size(), 1u);
    EXPECT_EQ(group.install[0].key_id, 1);
    EXPECT_EQ(group.install[0].cipher, wlan_fw::wpa::Cipher::Tkip);
    EXPECT_EQ(group.install[0].key, ap.gtk.key);
    EXPECT_EQ(sta.state(), tools::SupplicantState::Complete);
}

TEST(WlanSupplicant, WrongPassphraseInstallsNothingAndSendsNoFurtherMessage) {
    Authenticator ap(true);
    // The station's PMK differs from the authenticator's, so message 2 is sent but cannot verify.
    tools::SupplicantCore sta = supplicant("not the passphrase");
    const auto one = sta.receive(ap.message1());
    ASSERT_EQ(one.send.size(), 1u);
    EXPECT_FALSE(ap.take_message2(one.send[0]));  // the authenticator sees a bad MIC
    // Were a message 3 sent anyway, it would not verify with the station's key: dropped, nothing installed.
    const auto three = sta.receive(ap.message3());
    EXPECT_TRUE(three.send.empty());
    EXPECT_TRUE(three.install.empty());
    // The dropped count goes up while the state stays put, so a later good message 3 could still
    // complete.
    EXPECT_EQ(sta.dropped(), 1u);
    EXPECT_EQ(sta.state(), tools::SupplicantState::WaitingForMessage3);
    // After fail, the station answers nothing, even though it would otherwise still take message
    // 3.
    sta.fail("no message 3 in time");
    EXPECT_TRUE(sta.receive(ap.message3()).send.empty());
    EXPECT_EQ(sta.state(), tools::SupplicantState::Failed);

    // Both refused at creation: "short" is below WPA's 8-character passphrase minimum, and 33
    // bytes is above the 32-byte SSID maximum.
    EXPECT_FALSE(tools::SupplicantCore::make("short", kSsid, kStation));
    EXPECT_FALSE(tools::SupplicantCore::make(kPassphrase, Bytes(33, 'x'), kStation));
}

// Every message 3 that must not be trusted is dropped without an answer or a key; ones that verify but carry no
// usable group key end the handshake.
TEST(WlanSupplicant, UntrustedMessagesAreDroppedOrFail) {
    struct Case {
        const char* name;
        std::function<Bytes(Authenticator&, Bytes)> change;  // takes the good message 3
        // True when the MIC verifies but the content is unusable: the station ends Failed with
        // nothing dropped. False when the frame is dropped: the state stays WaitingForMessage3 and
        // dropped is 1.
        bool fails;
    };
    // Re-signing after a byte change means the MIC passes, so only the check the case names can
    // reject the frame.
    auto resign = [](Authenticator& ap, Bytes frame) {
        EXPECT_TRUE(wpa::sign_eapol_key(ap.version, ap.ptk.kck, frame));
        return frame;
    };
    const Case cases[] = {
        {"MIC changed", [](Authenticator&, Bytes f) { f[90] ^= 1; return f; }, false},
        {"nonce differs from message 1", [&](Authenticator& ap, Bytes f) { f[20] ^= 1; return resign(ap, f); }, false},
        {"replay counter of message 1", [&](Authenticator& ap, Bytes f) { f[16] = 0; return resign(ap, f); }, false},
        {"request bit", [&](Authenticator& ap, Bytes f) { f[5] |= 0x08; return resign(ap, f); }, false},
        {"truncated", [](Authenticator&, Bytes f) { f.resize(f.size() - 1); return f; }, false},
        {"descriptor version 3", [&](Authenticator& ap, Bytes f) { f[6] = (f[6] & 0xF8) | 3; return resign(ap, f); }, false},
        {"key data does not unwrap", [&](Authenticator& ap, Bytes f) { f[110] ^= 1; return resign(ap, f); }, true},
        {"no group key in the key data",
         [&](Authenticator& ap, Bytes) {
             // This call takes the next replay counter, one above the message 3 passed in, so only
             // the missing group key tells this frame apart.
             wpa::EapolKey key = *wpa::parse_eapol_key(ap.message3());
             // The key data is the element alone, with no GTK KDE.
             key.key_data = *wpa::encrypt_key_data(2, ap.ptk.kek, key.key_iv, kRsnElement);
             Bytes frame = *wpa::build_eapol_key(key);
             return resign(ap, frame);
         },
         true},
    };
    for (const Case& c : cases) {
        // A fresh authenticator and station for each case, so counters, dropped counts and state
        // do not carry over.
        Authenticator ap(true);
        tools::SupplicantCore sta = supplicant();
        // .at(0) turns a missing message 2 into a thrown exception rather than a read past the
        // end.
        ASSERT_TRUE(ap.take_message2(sta.receive(ap.message1()).send.at(0))) << c.name;
        const auto actions = sta.receive(c.change(ap, ap.message3()));
        EXPECT_TRUE(actions.send.empty()) << c.name;
        EXPECT_TRUE(actions.install.empty()) << c.name;
        EXPECT_EQ(sta.state(), c.fails ? tools::SupplicantState::Failed : tools::SupplicantState::WaitingForMessage3)
            << c.name;
        EXPECT_EQ(sta.dropped(), c.fails ? 0u : 1u) << c.name;
    }

    // A message 3 before any message 1, and a replayed message 3 after the handshake.
    Authenticator ap(true);
    tools::SupplicantCore sta = supplicant();
    EXPECT_TRUE(sta.receive(ap.message1()).send.size() == 1);
    // fresh is only associated; it never sees a message 1.
    tools::SupplicantCore fresh = supplicant();
    // The second message 1, counter 2, is answered too, and the authenticator derives its PTK from
    // that answer's nonce.
    ASSERT_TRUE(ap.take_message2(sta.receive(ap.message1()).send.at(0)));
    const Bytes three = ap.message3();
    // With no message 1 behind it, message 3 gets no answer.
    EXPECT_TRUE(fresh.receive(three).send.empty());
    EXPECT_EQ(sta.receive(three).send.size(), 1u);
    // The same frame again has a replay counter that is not new, so it is dropped; that drop is
    // the one counted on sta.
    EXPECT_TRUE(sta.receive(three).send.empty());
    EXPECT_EQ(sta.dropped(), 1u);
}

// Message 3 must repeat the element the access point advertised, byte for byte; any other (a weaker cipher, other
// capabilities, none at all) ends the handshake with no message 4 and no key, and a later good message 3 is ignored.
TEST(WlanSupplicant, Message3ElementOtherThanTheAdvertisedOneEndsTheHandshake) {
    Bytes rsn_tkip = kRsnElement;
    rsn_tkip[13] = 0x02;  // pairwise TKIP where the access point offers CCMP
    Bytes rsn_caps = kRsnElement;
    // The byte the case name calls the capabilities.
    rsn_caps[20] = 0x00;
    Bytes wpa_wep = kWpaElement;
    wpa_wep[11] = 0x01;  // group WEP-40
    Bytes both = kWpaElement;
    both.insert(both.end(), kRsnElement.begin(), kRsnElement.end());
    const Bytes gtk_only = hex("dd16000fac010100c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");
    struct Case {
        const char* name;
        bool rsn;
        Bytes carried;     // in message 3
        Bytes advertised;  // the beacon's elements
        bool completes;
    };
    // "Access point advertised no RSN element" fails even with an unchanged message 3: the station
    // uses RSN while the beacon offers only WPA.
    const Case cases[] = {
        {"RSN as advertised", true, {}, beacon_with(kRsnElement), true},
        {"RSN and WPA advertised, RSN used", true, {}, beacon_with(both), true},
        {"RSN pairwise TKIP", true, rsn_tkip, beacon_with(kRsnElement), false},
        {"RSN capabilities differ", true, rsn_caps, beacon_with(kRsnElement), false},
        {"RSN element missing from message 3", true, gtk_only, beacon_with(kRsnElement), false},
        {"access point advertised no RSN element", true, {}, beacon_with(kWpaElement), false},
        {"WPA as advertised", false, {}, beacon_with(kWpaElement), true},
        {"WPA group WEP", false, wpa_wep, beacon_with(kWpaElement), false},
        {"WPA element missing from message 3", false, Bytes{0x01, 0x01, 0x82}, beacon_with(kWpaElement), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Authenticator ap(c.rsn);
        // The station's own element follows the case's protocol, while the beacon's elements come
        // from the case.
        tools::SupplicantCore sta = supplicant(kPassphrase, c.rsn ? kRsnElement : kWpaElement, c.advertised);
        ASSERT_TRUE(ap.take_message2(sta.receive(ap.message1()).send.at(0)));
        // Set only after message 2, so the difference lies in message 3 alone.
        ap.element = c.carried;
        const auto three = sta.receive(ap.message3());
        if (c.completes) {
            EXPECT_EQ(three.send.size(), 1u);
            EXPECT_EQ(three.install.size(), c.rsn ? 2u : 1u);
            EXPECT_NE(sta.state(), tools::SupplicantState::Failed);
            continue;
        }
        EXPECT_TRUE(three.send.empty());
        EXPECT_TRUE(three.install.empty());
        EXPECT_EQ(sta.state(), tools::SupplicantState::Failed);
        // A mismatch ends the handshake rather than counting as a drop.
        EXPECT_EQ(sta.dropped(), 0u);
        // Clearing the override makes the next message 3 carry the advertised element with a valid
        // MIC. A Failed station must still answer nothing.
        ap.element.clear();
        const auto retry = sta.receive(ap.message3());
        EXPECT_TRUE(retry.send.empty());
        EXPECT_TRUE(retry.install.empty());
    }
}

TEST(WlanSupplicant, KeyOidBuffersAsTheDriverReadsThem) {
    tools::SupplicantKey pairwise;
    pairwise.pairwise = true;
    pairwise.cipher = wlan_fw::wpa::Cipher::Ccmp;
    for (std::uint8_t i = 0; i < 16; ++i) pairwise.key.push_back(static_cast<std::uint8_t>(0x10 + i));
    // A pairwise key buffer names the peer, here kAp.
    const Bytes mapping = tools::key_mapping_key_buffer(pairwise, kAp);
    EXPECT_EQ(mapping, hex("80011000" "30000000" "30000000"   // byte array: header, 48 bytes of key value
                           "001a2b000001" "0000"              // peer
                           "04000000" "03000000" "00" "00" "1c00"  // CCMP, both directions, add, dynamic, 28
                           "000000000000" "0000" "10000000"   // counter, key length 16
                           "101112131415161718191a1b1c1d1e1f"));

    tools::SupplicantKey group;
    group.key_id = 2;
    group.cipher = wlan_fw::wpa::Cipher::Tkip;
    for (std::uint8_t i = 0; i < 32; ++i) group.key.push_back(i);
    group.rsc = {0x05, 0x04, 0x03, 0x02, 0x01, 0x00};
    // A group key buffer has no peer address.
    const Bytes default_key = tools::default_key_buffer(group);
    EXPECT_EQ(default_key, hex("80011800" "02000000" "02000000"  // header, index 2, TKIP
                               "000000000000" "00" "00" "3000"   // no peer, add, dynamic, 48
                               "050403020100" "0000" "10000000" "10000000"  // counter, key and MIC lengths
                               "000102030405060708090a0b0c0d0e0f"           // key
                               "18191a1b1c1d1e1f" "1011121314151617"));     // transmit, then receive MIC key
}

// The candidate list is read only as far as its header, count and offset fit; the PMKID list is what the
// PMKID-list OID reads: header 0x80/1/40, both counts, 28-byte entries of BSSID, PMKID and flags.
TEST(WlanSupplicant, PmkidCandidatesAreReadWithinTheirBufferAndAnsweredAsAPmkidList) {
    const Bytes two = hex("80010c00" "02000000" "0c000000"  // header, two candidates from 12
                          "024e42000031" "0000" "01000000"  // pre-authentication
                          "024e42000032" "0000" "00000000");
    // Both entries are read, each 12 bytes on from the offset 12.
    EXPECT_EQ(tools::pmkid_candidates_of(two),
              (std::vector<tools::Mac>{{0x02, 0x4E, 0x42, 0x00, 0x00, 0x31}, {0x02, 0x4E, 0x42, 0x00, 0x00, 0x32}}));
    struct Refused {
        const char* name;
        Bytes buffer;
    };
    Bytes nine = hex("80010c00" "09000000" "0c000000");
    // The buffer is sized to hold all nine entries, so this refusal rests on the count alone.
    nine.resize(12 + 9 * 12, 0);
    const Refused refused[] = {
        {"shorter than its fixed part", Bytes(two.begin(), two.begin() + 11)},
        {"count past the buffer", Bytes(two.begin(), two.end() - 1)},
        {"offset inside the fixed part", hex("80010c00" "01000000" "08000000" "024e42000031" "0000" "01000000")},
        {"offset past the buffer", hex("80010c00" "00000000" "40000000")},
        {"nine candidates", nine},
        {"not an NDIS object", hex("00010c00" "00000000" "0c000000")},
    };
    // Each refusal gives an empty list rather than a partial one.
    for (const Refused& r : refused) EXPECT_TRUE(tools::pmkid_candidates_of(r.buffer).empty()) << r.name;

    wlan_fw::wpa::Pmkid pmkid{};
    for (std::size_t i = 0; i < pmkid.size(); ++i) pmkid[i] = static_cast<std::uint8_t>(0xA0 + i);
    const std::pair<tools::Mac, wlan_fw::wpa::Pmkid> entries[] = {{{0x02, 0x4E, 0x42, 0x00, 0x00, 0x31}, pmkid}};
    // One entry: the BSSID, the 16 PMKID bytes 0xA0…0xAF, then zeroed trailing bytes.
    EXPECT_EQ(tools::pmkid_list_buffer(entries), hex("80012800" "01000000" "01000000"
                                                     "024e42000031" "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf" "0000" "00000000"));
    // An empty list still gets the full header, with both counts zero.
    EXPECT_EQ(tools::pmkid_list_buffer({}), hex("80012800" "00000000" "00000000"));
}

TEST(WlanSupplicant, EapolIsFoundOnlyBehindAWholeDataHeader) {
    const Bytes eapol{0x02, 0x03, 0x00, 0x00};
    // The second address argument is the transmitter, as found->transmitter shows.
    const Bytes plain = tools::eapol_frame_to(kAp, kStation, eapol);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 2), hex("0801"));
    // After the 24-byte data header come the LLC/SNAP bytes, ending in the EAPOL EtherType 0x888E.
    EXPECT_EQ(Bytes(plain.begin() + 24, plain.begin() + 32), hex("aaaa03000000888e"));
    const auto found = tools::eapol_of_frame(plain);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->transmitter, kStation);
    EXPECT_EQ(Bytes(found->eapol.begin(), found->eapol.end()), eapol);

    Bytes qos = plain;
    // A QoS data subtype adds two header bytes, so the SNAP header moves two bytes later.
    qos[0] = 0x88;
    qos.insert(qos.begin() + 24, {0x06, 0x00});
    EXPECT_TRUE(tools::eapol_of_frame(qos));
    Bytes four = plain;
    // ToDS and FromDS both set means a fourth address, six bytes more header.
    four[1] = 0x03;
    four.insert(four.begin() + 24, 6, 0);
    EXPECT_TRUE(tools::eapol_of_frame(four));

    struct Case {
        const char* name;
        Bytes frame;
    };
    Bytes other_type = plain;
    // Only the EtherType's last byte changes, so it is no longer 0x888E.
    other_type[31] = 0x8f;
    Bytes management = plain;
    management[0] = 0x00;
    Bytes qos_short = plain;
    qos_short[0] = 0x88;  // claims two more header bytes than are there before the SNAP header
    const Case refused[] = {
        {"other EtherType", other_type},
        {"management frame", management},
        {"QoS header over the SNAP header", qos_short},
        {"header only", Bytes(plain.begin(), plain.begin() + 24)},
        {"one byte short of the EtherType", Bytes(plain.begin(), plain.begin() + 31)},
        {"empty", Bytes{}},
    };
    for (const Case& c : refused) EXPECT_FALSE(tools::eapol_of_frame(c.frame)) << c.name;
}

TEST(WlanSupplicant, EventsCarryNoKeyOrPassphrase) {
    Authenticator ap(true);
    tools::SupplicantCore sta = supplicant();
    ASSERT_TRUE(ap.take_message2(sta.receive(ap.message1()).send.at(0)));
    sta.receive(ap.message3());
    ASSERT_EQ(sta.state(), tools::SupplicantState::Complete);
    std::string text;
    for (const std::string& line : sta.events()) text += line + "\n";
    auto hex_text = [](std::span<const std::uint8_t> bytes) {
        std::string out;
        char two[3];
        for (std::uint8_t b : bytes) {
            std::snprintf(two, sizeof two, "%02x", b);
            out += two;
        }
        return out;
    };
    EXPECT_EQ(text.find(kPassphrase), std::string::npos);
    // The first eight hex characters, four bytes, of the PMK, the TK and the GTK, as the events
    // would print them if they leaked.
    for (const std::string& secret :
         {hex_text(ap.pmk).substr(0, 8), hex_text(tk_of(ap.ptk)).substr(0, 8), hex_text(ap.gtk.key).substr(0, 8)})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // The events must still report progress, so an empty log cannot pass.
    EXPECT_NE(text.find("message 3 of 4: MIC verified"), std::string::npos) << text;
}

// The analyser, given only the passphrase and SSID, derives the same keys from the handshake on the air: it
// unwraps message 3's key data and finds the group key the authenticator put there.
TEST(WlanSupplicant, AnalyserDerivesTheKeysFromTheCapturedHandshake) {
    Authenticator ap(true);
    tools::SupplicantCore sta = supplicant();
    auto from_ap = [&](const Bytes& eapol) {
        Bytes frame = tools::eapol_frame_to(kStation, kAp, eapol);
        // The frame[1] value marks the frame as coming from the distribution system.
        frame[1] = 0x02;  // from the distribution system: A1 station, A2 and A3 the access point
        std::copy(kStation.begin(), kStation.end(), frame.begin() + 4);
        std::copy(kAp.begin(), kAp.end(), frame.begin() + 10);
        std::copy(kAp.begin(), kAp.end(), frame.begin() + 16);
        return frame;
    };
    // The process id in the name keeps parallel test runs from writing the same capture.
    const std::string path = ::testing::TempDir() + "wlan_supplicant_" + std::to_string(::getpid()) + ".pcap";
    {
        // The capture is closed at the end of this scope, so the file is complete before tshark
        // reads it.
        tools::CaptureFile air(path, tools::kLinkTypeIeee80211);
        ASSERT_TRUE(air.is_open());
        const Bytes one = ap.message1();
        // Timestamps rise in the order the messages were exchanged.
        air.write(1000, from_ap(one));
        const Bytes two = sta.receive(one).send.at(0);
        air.write(2000, tools::eapol_frame_to(kAp, kStation, two));
        // Runs after message 2 is captured and before message 3 is built, because message 3 needs
        // the PTK derived here.
        ASSERT_TRUE(ap.take_message2(two));
        const Bytes three = ap.message3();
        air.write(3000, from_ap(three));
        air.write(4000, tools::eapol_frame_to(kAp, kStation, sta.receive(three).send.at(0)));
    }
    auto gtk_seen = [&](const std::string& passphrase) {
        // Gives tshark the passphrase with the SSID "home" as a wpa-pwd key and prints only the
        // GTK field of any KDE it can decrypt.
        const std::string command = "tshark -r '" + path +
                                    "' -o wlan.enable_decryption:TRUE -o \"uat:80211_keys:\\\"wpa-pwd\\\",\\\"" +
                                    passphrase + ":home\\\"\" -T fields -e wlan.rsn.ie.gtk_kde.gtk 2>/dev/null";
        std::string out;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, pipe) != nullptr) out += line;
            pclose(pipe);
        }
        return out;
    };
    std::string expected;
    for (std::uint8_t b : ap.gtk.key) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        expected += two;
    }
    // With the right passphrase, the GTK's hex appears in tshark's output.
    EXPECT_NE(gtk_seen(kPassphrase).find(expected), std::string::npos) << gtk_seen(kPassphrase);
    // With another passphrase it does not, so the key is only reached by decrypting with the
    // derived keys.
    EXPECT_EQ(gtk_seen("some other passphrase").find(expected), std::string::npos);
    // On failure the capture is kept for inspection.
    if (!::testing::Test::HasFailure()) std::remove(path.c_str());
}

}  // namespace wlan_supplicant_test
