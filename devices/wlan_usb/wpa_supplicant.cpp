// The supplicant's side of the WPA and WPA2 personal handshakes over EAPOL bytes.
#include "devices/wlan_usb/wpa_supplicant.h"

#include <algorithm>
#include <cstdio>

namespace wlan_fw::wpa {

namespace {

// Group key lengths that are accepted. A 16-byte key is installed as CCMP and a 32-byte key as
// TKIP. A key of any other length fails the handshake, in message 3 and in the group message
// alike.
constexpr std::size_t kGroupKeyCcmp = 16;
constexpr std::size_t kGroupKeyTkip = 32;
// Element IDs. ID 48 always counts as RSN. ID 221 is vendor-specific and counts as WPA only when
// its body starts with the four bytes of kWpaOui.
constexpr std::uint8_t kElementRsn = 48;
constexpr std::uint8_t kElementVendor = 221;
constexpr std::uint8_t kWpaOui[4] = {0x00, 0x50, 0xF2, 0x01};
// The station's element when the association left none to repeat: the usual PSK forms.
constexpr std::uint8_t kDefaultRsn[] = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F,
                                        0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};
// Message 2 repeats one of these two elements only when associated() recorded no element of the
// station's own. The descriptor type of message 1 picks which one: the WPA one for WPA
// descriptors, the RSN one otherwise.
constexpr std::uint8_t kDefaultWpa[] = {0xDD, 0x16, 0x00, 0x50, 0xF2, 0x01, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02,
                                        0x01, 0x00, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02};

// Six lowercase hex pairs joined by colons take 17 characters, so with the terminator they fill
// the 18-byte buffer exactly.
std::string mac_text(const Mac& mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

}  // namespace

// Walks the elements as ID, length, body triples and returns a copy of the first match, including
// its two header bytes. Kind Any matches both RSN and WPA. Rsn skips WPA vendor elements, and Wpa
// skips RSN elements. Skipped elements do not stop the scan, so with Rsn a WPA element is passed
// over and a later RSN element is still found.
std::vector<std::uint8_t> security_element(std::span<const std::uint8_t> elements, SecurityKind kind) {
    std::size_t at = 0;
    // A single trailing byte cannot hold a header, so it is ignored and the scan ends.
    while (at + 2 <= elements.size()) {
        const std::size_t length = elements[at + 1];
        // The loop condition keeps the subtraction from going below zero. A body that runs past
        // the end stops the scan, so nothing after it is read. Example: {48, 5, 1, 2} has size 4,
        // and length 5 is greater than 4 - 0 - 2 = 2, so the result is empty.
        if (length > elements.size() - at - 2) break;
        const auto body = elements.subspan(at + 2, length);
        const bool rsn = elements[at] == kElementRsn;
        // The length >= 4 test comes first so that std::equal never reads past a short body.
        const bool wpa = elements[at] == kElementVendor && length >= 4 &&
                         std::equal(std::begin(kWpaOui), std::end(kWpaOui), body.begin());
        if ((rsn && kind != SecurityKind::Wpa) || (wpa && kind != SecurityKind::Rsn))
            return {elements.begin() + static_cast<std::ptrdiff_t>(at),
                    elements.begin() + static_cast<std::ptrdiff_t>(at + 2 + length)};
        at += 2 + length;
    }
    return {};
}

const char* to_string(SupplicantState state) {
    switch (state) {
    case SupplicantState::Idle: return "idle";
    case SupplicantState::WaitingForMessage3: return "waiting for message 3";
    case SupplicantState::PairwiseDone: return "pairwise key installed";
    case SupplicantState::Complete: return "complete";
    case SupplicantState::Failed: return "failed";
    }
    return "?";
}

// The PMK is derived once, here. It yields nullopt when derive_pmk fails. The station address and
// nonce_seed are the only other inputs to the nonces, so the same seed gives the same nonces. The
// core starts Idle and has no authenticator until associated() is called.
std::optional<SupplicantCore> SupplicantCore::make(std::string_view passphrase, std::span<const std::uint8_t> ssid,
                                                   const Mac& station, std::uint32_t nonce_seed) {
    const auto pmk = derive_pmk(passphrase, ssid);
    if (!pmk) return std::nullopt;
    SupplicantCore core;
    core.pmk_ = *pmk;
    core.station_ = station;
    core.nonce_seed_ = nonce_seed;
    return core;
}

// The PMK and, when a PTK exists, each of its three parts are passed to wipe before the members
// are destroyed.
SupplicantCore::~SupplicantCore() {
    wipe(pmk_);
    if (ptk_) {
        wipe(ptk_->kck);
        wipe(ptk_->kek);
        wipe(ptk_->tk);
    }
}
// Moves are member-wise. A moved-from core still runs the destructor above on whatever its members
// hold.
SupplicantCore::SupplicantCore(SupplicantCore&&) noexcept = default;
SupplicantCore& SupplicantCore::operator=(SupplicantCore&&) noexcept = default;

// Clears every piece of per-handshake state, so frames of an earlier association cannot complete
// here. The replay counter is emptied, so the first verified counter is taken fresh. Version and
// descriptor type go back to zero, and ptk_ is reset, so message 3 needs a new message 1. The
// nonce count is kept, so SNonces keep advancing across associations. The drop count and events
// are kept too.
void SupplicantCore::associated(const Mac& authenticator, std::span<const std::uint8_t> own_element,
                                std::span<const std::uint8_t> advertised) {
    authenticator_ = authenticator;
    own_element_.assign(own_element.begin(), own_element.end());
    advertised_.assign(advertised.begin(), advertised.end());
    state_ = SupplicantState::Idle;
    replay_counter_.reset();
    message1_counter_ = 0;
    ptk_.reset();
    version_ = 0;
    descriptor_type_ = 0;
    failure_.clear();
    event("associated with " + mac_text(authenticator));
}

// Needs only the PMK and the two addresses, so it can be asked for before or without any
// handshake.
Pmkid SupplicantCore::pmkid_for(const Mac& authenticator) const {
    return derive_pmkid(pmk_, authenticator, station_);
}

// Only the first reason is kept. Later calls while Failed change nothing, so failure() names the
// cause that stopped the handshake until associated() resets the state.
void SupplicantCore::fail(std::string reason) {
    if (state_ == SupplicantState::Failed) return;
    state_ = SupplicantState::Failed;
    failure_ = std::move(reason);
    event("handshake failed: " + failure_);
}

// A drop leaves the state as it was, so a later valid frame can still carry the handshake forward.
void SupplicantCore::drop(const std::string& why) {
    ++dropped_;
    event("EAPOL frame dropped: " + why);
}

// Checks run in order, and the first failing one drops the frame. In the Failed state frames are
// ignored without being counted as dropped.
SupplicantActions SupplicantCore::receive(std::span<const std::uint8_t> eapol) {
    if (state_ == SupplicantState::Failed) return {};
    const auto key = parse_eapol_key(eapol);
    if (!key) {
        drop("not a well-formed EAPOL-Key frame");
        return {};
    }
    if (key->descriptor_type != kDescriptorTypeRsn && key->descriptor_type != kDescriptorTypeWpa) {
        drop("unknown key descriptor type");
        return {};
    }
    if (key->version() != kDescriptorVersionMd5Rc4 && key->version() != kDescriptorVersionSha1Aes) {
        drop("unknown key descriptor version");
        return {};
    }
    // Frames of the authenticator must have Ack set and Request clear. A frame with Request set is
    // one a supplicant sends.
    if ((key->key_info & kKeyInfoAck) == 0 || (key->key_info & kKeyInfoRequest) != 0) {
        drop("not a request of the authenticator");
        return {};
    }
    // A counter not above the last verified one is a replay.
    if (replay_counter_ && key->replay_counter <= *replay_counter_) {
        drop("replayed counter");
        return {};
    }
    // Trims the frame to the EAPOL header plus the body length in bytes 2 and 3 (big-endian), so
    // bytes after the body stay out of the MIC check. Example: bytes 0x00 0x5f give 95 body bytes.
    const std::size_t body = std::size_t{eapol[2]} << 8 | eapol[3];
    const auto frame = eapol.first(kEapolHeaderSize + body);
    // The Pairwise bit selects the 4-way handshake; a frame without it is treated as a group key
    // message.
    return (key->key_info & kKeyInfoPairwise) != 0 ? pairwise_message(*key, frame) : group_message(*key, frame);
}

// Copies the EAPOL version, descriptor type and replay counter from the frame being answered. Key
// length is echoed only for WPA descriptors and is zero for RSN. The reply is signed with the KCK
// under the received descriptor version, so ptk_ must already be set. Returns an empty vector when
// building or signing fails; callers turn that into fail().
std::vector<std::uint8_t> SupplicantCore::answer(const EapolKey& to, std::uint16_t key_info,
                                                 std::span<const std::uint8_t> key_data, const Nonce& nonce) {
    EapolKey reply;
    reply.eapol_version = to.eapol_version;
    reply.descriptor_type = to.descriptor_type;
    reply.key_info = key_info;
    reply.key_length = to.descriptor_type == kDescriptorTypeWpa ? to.key_length : 0;
    reply.replay_counter = to.replay_counter;
    reply.nonce = nonce;
    reply.key_data.assign(key_data.begin(), key_data.end());
    auto frame = build_eapol_key(reply);
    if (!frame || !sign_eapol_key(to.version(), ptk_->kck, *frame)) return {};
    return *frame;
}

SupplicantActions SupplicantCore::pairwise_message(const EapolKey& key, std::span<const std::uint8_t> frame) {
    const std::uint8_t version = key.version();
    SupplicantActions actions;
    // A frame without MIC is treated as message 1. Message 3 carries a MIC.
    if ((key.key_info & kKeyInfoMic) == 0) {
        // Message 1: a fresh nonce each time, the key from both nonces.
        std::array<std::uint8_t, 10> seed{};
        // The seed is nonce_seed_ in little-endian order followed by the station MAC, so stations
        // that share a seed still get different nonces.
        for (std::size_t i = 0; i < 4; ++i) seed[i] = static_cast<std::uint8_t>(nonce_seed_ >> (8 * i));
        std::copy(station_.begin(), station_.end(), seed.begin() + 4);
        // The count is little-endian: 0x0102 gives {0x02, 0x01, 0x00, 0x00}. It goes up on each
        // message 1, so a repeated message 1 gets a new SNonce and a new PTK.
        const std::array<std::uint8_t, 4> count{static_cast<std::uint8_t>(nonce_count_),
                                                static_cast<std::uint8_t>(nonce_count_ >> 8),
                                                static_cast<std::uint8_t>(nonce_count_ >> 16),
                                                static_cast<std::uint8_t>(nonce_count_ >> 24)};
        ++nonce_count_;
        prf(seed, "Init Counter", count, snonce_);
        anonce_ = key.nonce;
        // The counter of message 1 is stored as the bound that message 3 must exceed.
        // replay_counter_ is not touched, because message 1 carries no MIC to verify.
        message1_counter_ = key.replay_counter;
        version_ = version;
        descriptor_type_ = key.descriptor_type;
        // MD5/RC4 descriptors derive a TKIP PTK; the other accepted version derives CCMP.
        // Installation in message 3 makes the same choice.
        const Cipher cipher = version == kDescriptorVersionMd5Rc4 ? Cipher::Tkip : Cipher::Ccmp;
        ptk_ = derive_ptk(pmk_, authenticator_, station_, anonce_, snonce_, cipher);
        std::vector<std::uint8_t> element = own_element_;
        if (element.empty()) {
            if (key.descriptor_type == kDescriptorTypeWpa)
                element.assign(std::begin(kDefaultWpa), std::end(kDefaultWpa));
            else
                element.assign(std::begin(kDefaultRsn), std::end(kDefaultRsn));
        }
        const auto reply = answer(key, static_cast<std::uint16_t>(version | kKeyInfoPairwise | kKeyInfoMic),
                                  element, snonce_);
        if (reply.empty()) {
            fail("message 2 could not be built");
            return {};
        }
        actions.send.push_back(reply);
        // A later message 1 while waiting runs this branch again and replaces the nonces and the
        // PTK.
        state_ = SupplicantState::WaitingForMessage3;
        event("message 1 of 4 from " + mac_text(authenticator_) + ": answered with message 2");
        return actions;
    }

    // Message 3: the same nonce as message 1 and a MIC of the key both ends derived.
    if (!ptk_ || state_ == SupplicantState::Idle) {
        drop("message 3 before message 1");
        return {};
    }
    // Only the Idle state is refused above. After PairwiseDone or Complete, a message 3 with a
    // higher counter is processed again and its keys are installed again. Its version and type
    // must match message 1, because the PTK's cipher came from that version.
    if (version != version_ || key.descriptor_type != descriptor_type_) {
        drop("message 3 of another descriptor than message 1");
        return {};
    }
    if (key.nonce != anonce_) {
        drop("message 3 nonce differs from message 1");
        return {};
    }
    // Example: after message 1 with counter 1, a message 3 with counter 1 is dropped and one with
    // counter 2 goes on.
    if (key.replay_counter <= message1_counter_) {
        drop("message 3 counter not after message 1");
        return {};
    }
    if (!verify_eapol_key(version, ptk_->kck, frame)) {
        drop("message 3 MIC does not verify");
        return {};
    }
    // The counter is recorded only after the MIC verifies, so an unverified frame cannot raise it.
    replay_counter_ = key.replay_counter;
    const bool rsn = key.descriptor_type == kDescriptorTypeRsn;
    const SecurityKind kind = rsn ? SecurityKind::Rsn : SecurityKind::Wpa;
    std::optional<GroupKey> gtk;
    std::vector<std::uint8_t> carried;
    // Encrypted key data is unwrapped with the KEK and must hold both the element and a GTK KDE.
    // Plain key data carries only the element; the group key then comes from a later group
    // message.
    if ((key.key_info & kKeyInfoEncryptedData) != 0) {
        auto plain = decrypt_key_data(version, ptk_->kek, key.key_iv, key.key_data);
        if (!plain) {
            fail("message 3 key data does not decrypt");
            return {};
        }
        carried = security_element(*plain, kind);
        gtk = find_gtk_kde(*plain);
        // The decrypted bytes are wiped once the element and the GTK have been copied out.
        wipe(*plain);
        if (!gtk || (gtk->key.size() != kGroupKeyCcmp && gtk->key.size() != kGroupKeyTkip)) {
            if (gtk) wipe(gtk->key);
            fail("message 3 carries no usable group key");
            return {};
        }
    } else {
        carried = security_element(key.key_data, kind);
    }
    // The element must be the one the access point advertised, byte for byte: else someone between the two
    // offered the station a weaker choice than the access point's.
    const std::vector<std::uint8_t> advertised = security_element(advertised_, kind);
    // A message 3 without any element fails as well, even when the access point advertised none.
    if (carried.empty() || carried != advertised) {
        if (gtk) wipe(gtk->key);
        fail(advertised.empty() ? "message 3 security element, but the access point advertised none"
                                : "message 3 security element differs from the access point's advertised one");
        return {};
    }
    // Message 4 carries no key data and a zero nonce. The Secure bit is set for RSN descriptors
    // only.
    const auto reply = answer(
        key, static_cast<std::uint16_t>(version | kKeyInfoPairwise | kKeyInfoMic | (rsn ? kKeyInfoSecure : 0)),
        {}, Nonce{});
    if (reply.empty()) {
        fail("message 4 could not be built");
        return {};
    }
    actions.send.push_back(reply);
    SupplicantKey pairwise;
    pairwise.pairwise = true;
    pairwise.cipher = version == kDescriptorVersionMd5Rc4 ? Cipher::Tkip : Cipher::Ccmp;
    // The pairwise key is queued before the group key, so installers see it first.
    const auto tk = ptk_->temporal_key();
    pairwise.key.assign(tk.begin(), tk.end());
    actions.install.push_back(std::move(pairwise));
    event("message 3 of 4: MIC verified, answered with message 4");
    // With a GTK in message 3 the handshake is done. Without one it waits in PairwiseDone for the
    // group message.
    if (gtk) {
        SupplicantKey group;
        group.key_id = gtk->key_id;
        group.cipher = gtk->key.size() == kGroupKeyTkip ? Cipher::Tkip : Cipher::Ccmp;
        group.key = std::move(gtk->key);
        // Only the first six bytes of the frame's RSC field go into the installed key.
        std::copy_n(key.rsc.begin(), group.rsc.size(), group.rsc.begin());
        actions.install.push_back(std::move(group));
        state_ = SupplicantState::Complete;
    } else {
        state_ = SupplicantState::PairwiseDone;
    }
    return actions;
}

// Accepted in both PairwiseDone and Complete, so later group rekeys run here again and each
// installs a new group key.
SupplicantActions SupplicantCore::group_message(const EapolKey& key, std::span<const std::uint8_t> frame) {
    const std::uint8_t version = key.version();
    if (state_ != SupplicantState::PairwiseDone && state_ != SupplicantState::Complete) {
        drop("group message before the pairwise key");
        return {};
    }
    // The MIC is required, and the version must equal that of message 1, because the KCK was
    // derived under it.
    if (version != version_ || (key.key_info & kKeyInfoMic) == 0 ||
        !verify_eapol_key(version, ptk_->kck, frame)) {
        drop("group message MIC does not verify");
        return {};
    }
    // The counter is recorded once the MIC verifies, before decryption. A decryption failure after
    // this fails the handshake anyway.
    replay_counter_ = key.replay_counter;
    auto plain = decrypt_key_data(version, ptk_->kek, key.key_iv, key.key_data);
    if (!plain) {
        fail("group message key data does not decrypt");
        return {};
    }
    SupplicantKey group;
    if (key.descriptor_type == kDescriptorTypeWpa) {
        // WPA carries the bare key, its length in the key length field and its index in the key information.
        if (key.key_length > plain->size() || (key.key_length != kGroupKeyCcmp && key.key_length != kGroupKeyTkip)) {
            wipe(*plain);
            fail("group message key length does not fit its key data");
            return {};
        }
        group.key.assign(plain->begin(), plain->begin() + key.key_length);
        // The key index bits are shifted down by four to give the key ID.
        group.key_id = static_cast<std::uint8_t>((key.key_info & kKeyInfoIndexMask) >> 4);
    } else {
        auto gtk = find_gtk_kde(*plain);
        if (!gtk || (gtk->key.size() != kGroupKeyCcmp && gtk->key.size() != kGroupKeyTkip)) {
            wipe(*plain);
            fail("group message carries no usable group key");
            return {};
        }
        group.key = std::move(gtk->key);
        group.key_id = gtk->key_id;
    }
    wipe(*plain);
    group.cipher = group.key.size() == kGroupKeyTkip ? Cipher::Tkip : Cipher::Ccmp;
    std::copy_n(key.rsc.begin(), group.rsc.size(), group.rsc.begin());
    // The reply echoes the received index bits for WPA descriptors only. An RSN reply carries no
    // index bits.
    const std::uint16_t info = static_cast<std::uint16_t>(
        version | kKeyInfoMic | kKeyInfoSecure |
        (key.descriptor_type == kDescriptorTypeWpa ? (key.key_info & kKeyInfoIndexMask) : 0));
    const auto reply = answer(key, info, {}, Nonce{});
    if (reply.empty()) {
        fail("group message 2 could not be built");
        return {};
    }
    SupplicantActions actions;
    actions.send.push_back(reply);
    // The event names the key ID only. It is logged before the key is moved into the install list.
    event("group message 1 (key " + std::to_string(group.key_id) + "): answered with group message 2");
    actions.install.push_back(std::move(group));
    state_ = SupplicantState::Complete;
    return actions;
}

}  // namespace wlan_fw::wpa
