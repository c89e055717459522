// The authenticator's side of the WPA and WPA2 personal handshakes over EAPOL bytes.
#include "devices/wlan_usb/wpa_authenticator.h"

#include <algorithm>

namespace wlan_fw::wpa {

namespace {

// Runs the authenticator as a stage machine held in Authenticator. start derives the PMK and makes
// a fresh ANonce and group key. message builds the frame for the current stage, and take checks
// each station frame against the stage, the replay counter and the MIC before moving on. Every
// outgoing frame goes through key_frame, which bumps the shared replay counter, so an answer must
// echo the latest send. WPA2 delivers the group key inside message 3, while WPA sends a separate
// group message after message 4. rekey_group reopens only the group stage, and only once
// everything is done.
constexpr std::size_t kCcmpKeyLength = 16;
constexpr std::size_t kTkipKeyLength = 32;
constexpr std::uint8_t kElementRsn = 48;
constexpr std::uint8_t kElementVendor = 221;
// Index 0 is the element ID, so the type byte sits at 5 after the ID, the length and the three OUI
// bytes.
constexpr std::size_t kWpaTypeAt = 5;  // vendor element: length, OUI, then the type (1: WPA)

// WPA2 uses descriptor version 2 (HMAC-SHA1 MIC, AES key wrap) and WPA uses version 1 (HMAC-MD5,
// RC4); every frame built or checked follows this choice.
std::uint8_t version_of(const Authenticator& auth) {
    return auth.rsn ? kDescriptorVersionSha1Aes : kDescriptorVersionMd5Rc4;
}

// Deterministic bytes that differ per network, association and use: nonces, group keys, key IVs.
void fill(std::span<std::uint8_t> out, const MacAddress& bssid, std::uint64_t salt, std::uint8_t use) {
    // The use byte keeps the streams apart: 1 for the nonce, 2 for the group key, 3 for a key IV
    // and 4 for a rekeyed group key. For example, with use 1 and salt 0, byte 0 is bssid[0]*31+101
    // modulo 256.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(bssid[i % 6] * 31 + salt * 17 + use * 101 + i * 7);
}

// One EAPOL-Key frame to the station: the next replay counter, the ANonce, signed once a PTK exists, key data
// encrypted when the key information asks for it (WPA's group message encrypts without the flag).
std::vector<std::uint8_t> key_frame(Authenticator& auth, std::uint16_t key_info, std::span<const std::uint8_t> key_data,
                                    bool pairwise) {
    EapolKey key;
    key.descriptor_type = auth.rsn ? kDescriptorTypeRsn : kDescriptorTypeWpa;
    key.key_info = key_info;
    // The key length is 16 for a CCMP pairwise key and 32 for a TKIP pairwise key or a WPA group
    // key; WPA2 group frames carry 0.
    key.key_length = static_cast<std::uint16_t>(pairwise ? (auth.rsn ? kCcmpKeyLength : kTkipKeyLength)
                                                         : (auth.rsn ? 0 : kTkipKeyLength));
    // The counter is incremented before use, so every send, retries included, carries a new value,
    // and take accepts only the echo of the latest one.
    key.replay_counter = ++auth.replay_counter;
    // Only pairwise messages carry the ANonce; the group message leaves the nonce zero.
    if (pairwise) key.nonce = auth.anonce;
    const bool encrypt = (key_info & kKeyInfoEncryptedData) != 0 || (!auth.rsn && !pairwise);
    // Before message 2 checks there is no PTK, so key data goes in clear; message 1 carries none
    // anyway.
    if (encrypt && auth.ptk) {
        // RC4 keying uses the key IV, so WPA gets a fresh IV per send, salted with the counter
        // just taken; for WPA2 the IV stays zero.
        if (!auth.rsn) fill(key.key_iv, auth.own_address, auth.replay_counter, 3);
        const auto sealed = encrypt_key_data(version_of(auth), auth.ptk->kek, key.key_iv, key_data);
        // On failure the caller gets an empty vector, the same result as when nothing is awaited.
        if (!sealed) return {};
        key.key_data = *sealed;
    } else {
        key.key_data.assign(key_data.begin(), key_data.end());
    }
    auto frame = build_eapol_key(key);
    if (!frame) return {};
    // Signing after the build lets the MIC cover the final bytes, key data included; message 1
    // lacks the MIC bit and goes out unsigned.
    if ((key_info & kKeyInfoMic) != 0 && auth.ptk) sign_eapol_key(version_of(auth), auth.ptk->kck, *frame);
    return *frame;
}

std::vector<std::uint8_t> group_message(Authenticator& auth) {
    // During a rekey the pending key goes out under the other index: 3 - id turns 1 into 2 and 2
    // into 1.
    const std::vector<std::uint8_t>& gtk = auth.pending_gtk.empty() ? auth.gtk : auth.pending_gtk;
    const std::uint8_t id = auth.pending_gtk.empty() ? auth.gtk_id : static_cast<std::uint8_t>(3 - auth.gtk_id);
    std::uint16_t info = version_of(auth) | kKeyInfoAck | kKeyInfoMic | kKeyInfoSecure;
    if (auth.rsn) return key_frame(auth, info | kKeyInfoEncryptedData, gtk_kde(GroupKey{id, true, gtk}), false);
    // WPA carries the index in key information bits 4-5; for example, id 2 gives 0x20.
    info |= static_cast<std::uint16_t>((id << 4) & kKeyInfoIndexMask);
    return key_frame(auth, info, gtk, false);
}

// Each new stage bumps round and resets the send count for the message now awaited.
void next_stage(Authenticator& auth, Authenticator::Stage stage) {
    auth.stage = stage;
    ++auth.round;
    auth.tries = 0;
}

}  // namespace

// Key material is cleansed before the members release their storage.
Authenticator::~Authenticator() {
    wipe(pmk);
    wipe(gtk);
    wipe(pending_gtk);
    if (ptk) {
        wipe(ptk->kck);
        wipe(ptk->kek);
        wipe(ptk->tk);
    }
}

bool Authenticator::start(std::string_view passphrase, std::span<const std::uint8_t> ssid,
                          const MacAddress& authenticator, const MacAddress& supplicant, bool wpa2,
                          std::uint64_t association_salt) {
    rsn = wpa2;
    own_address = authenticator;
    station_address = supplicant;
    salt = association_salt;
    // The previous association's PTK and pending key are dropped first, so a failed start leaves
    // the object idle with no PTK.
    ptk.reset();
    pending_gtk.clear();
    stage = Stage::idle;
    const auto derived = derive_pmk(passphrase, ssid);
    if (!derived) return false;  // a network without a usable passphrase never completes the handshake
    pmk = *derived;
    fill(anonce, own_address, salt, 1);
    // The group key takes the pairwise cipher's size: 16 bytes for WPA2, 32 for WPA.
    gtk.assign(rsn ? kCcmpKeyLength : kTkipKeyLength, 0);
    fill(gtk, own_address, salt, 2);
    // The index starts at 1, and rekeys alternate it between 1 and 2.
    gtk_id = 1;
    next_stage(*this, Stage::message_1_sent);
    return true;
}

std::vector<std::uint8_t> Authenticator::message() {
    const std::uint16_t version = version_of(*this);
    switch (stage) {
        case Stage::message_1_sent:
            return key_frame(*this, version | kKeyInfoPairwise | kKeyInfoAck, {}, true);
        case Stage::message_3_sent: {
            // Message 3 carries the access point's own security element; WPA2 also appends the GTK
            // element and sets Secure and Encrypted Data.
            std::vector<std::uint8_t> data = own_element;
            std::uint16_t info = version | kKeyInfoPairwise | kKeyInfoAck | kKeyInfoMic | kKeyInfoInstall;
            if (rsn) {
                const auto kde = gtk_kde(GroupKey{gtk_id, true, gtk});
                data.insert(data.end(), kde.begin(), kde.end());
                info |= kKeyInfoSecure | kKeyInfoEncryptedData;
            }
            auto frame = key_frame(*this, info, data, true);
            // This plaintext copy holds the GTK, so it is wiped before the frame is returned.
            wipe(data);
            return frame;
        }
        case Stage::group_sent: return group_message(*this);
        default: return {};
    }
}

Authenticator::Taken Authenticator::take(std::span<const std::uint8_t> eapol) {
    const auto key = parse_eapol_key(eapol);
    // Only stages with a message outstanding accept an answer; in idle and done every frame is
    // dropped.
    const bool awaited = stage == Stage::message_1_sent || stage == Stage::message_3_sent || stage == Stage::group_sent;
    const std::uint8_t type = rsn ? kDescriptorTypeRsn : kDescriptorTypeWpa;
    // An answer must match the descriptor type and version, echo the latest replay counter, carry
    // the MIC bit and have none of ACK, Request or Error set.
    if (!key || !awaited || key->descriptor_type != type || key->version() != version_of(*this) ||
        key->replay_counter != replay_counter || (key->key_info & kKeyInfoMic) == 0 ||
        (key->key_info & (kKeyInfoAck | kKeyInfoRequest | kKeyInfoError)) != 0) {
        ++dropped;
        return Taken::dropped;
    }
    const bool pairwise = (key->key_info & kKeyInfoPairwise) != 0;
    if (stage == Stage::message_1_sent) {
        if (!pairwise) {
            ++dropped;
            return Taken::dropped;
        }
        // The PTK from the station's SNonce is derived only to check the MIC; it is stored only
        // after the MIC checks.
        const Ptk derived = derive_ptk(pmk, own_address, station_address, anonce, key->nonce,
                                       rsn ? Cipher::Ccmp : Cipher::Tkip);
        if (!verify_eapol_key(version_of(*this), derived.kck, eapol)) {
            ++dropped;  // a wrong passphrase: the station's MIC does not check, the message is not answered
            return Taken::dropped;
        }
        // The key data of message 2 must equal the association request's element byte for byte; on
        // a mismatch the derived PTK is not kept.
        if (!std::equal(key->key_data.begin(), key->key_data.end(), station_element.begin(), station_element.end()))
            return Taken::element_differs;
        ptk = derived;
        next_stage(*this, Stage::message_3_sent);
        return Taken::message_3_next;
    }
    // Messages 4 and group answers are checked with the stored PTK's KCK.
    if (!ptk || !verify_eapol_key(version_of(*this), ptk->kck, eapol)) {
        ++dropped;
        return Taken::dropped;
    }
    // Message 4 counts one completed handshake; WPA2 ends here because message 3 already carried
    // the group key.
    if (stage == Stage::message_3_sent && pairwise) {
        ++completed;
        if (rsn) {
            stage = Stage::done;
            return Taken::pairwise_done;
        }
        next_stage(*this, Stage::group_sent);  // WPA hands the group key out in a handshake of its own
        return Taken::pairwise_done;
    }
    if (stage == Stage::group_sent && !pairwise) {
        // After a rekey the pending key replaces the old one, which is wiped, and the index flips
        // to match what group_message sent.
        if (!pending_gtk.empty()) {
            wipe(gtk);
            gtk = std::move(pending_gtk);
            // A moved-from vector has unspecified contents; clearing it keeps an empty pending_gtk
            // meaning that no rekey is under way.
            pending_gtk.clear();
            gtk_id = static_cast<std::uint8_t>(3 - gtk_id);
        }
        ++completed;
        stage = Stage::done;
        return Taken::group_done;
    }
    ++dropped;
    return Taken::dropped;
}

bool Authenticator::rekey_group() {
    if (stage != Stage::done) return false;
    // The new key has the current key's size and is salted with the replay counter, so successive
    // rekeys give different keys.
    pending_gtk.assign(gtk.size(), 0);
    fill(pending_gtk, own_address, salt + replay_counter, 4);
    next_stage(*this, Stage::group_sent);
    return true;
}

std::span<const std::uint8_t> Authenticator::temporal_key() const {
    // Once message 2 checks, the result is 16 bytes for CCMP and 32 for TKIP.
    if (!ptk) return {};
    return ptk->temporal_key();
}

// A security element is the access point's own when it is an RSN element or a WPA vendor element.
bool is_security_element(std::span<const std::uint8_t> element) {
    // Element ID 48 is RSN; for ID 221 the size check comes before the type byte at index 5 is
    // read.
    return !element.empty() &&
           (element[0] == kElementRsn || (element[0] == kElementVendor && element.size() > kWpaTypeAt &&
                                          element[kWpaTypeAt] == 1));
}

}  // namespace wlan_fw::wpa
