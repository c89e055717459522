// The simulated access point's authenticator: the 4-way handshake and the group key handshake of WPA and WPA2
// personal, EAPOL-Key frames sent to the station as data and the station's answers checked before keys go in force.
#include <algorithm>
#include <memory>

#include "devices/wlan_usb/firmware.h"
#include "host/machine.h"

namespace wlan_fw {

namespace {

// The access point's answer time and how often it sends a message before it gives the station up.
constexpr std::uint64_t kAnswerNs = 2ull * 1000 * 1000;
constexpr std::uint64_t kFirstMessageNs = 20ull * 1000 * 1000;
constexpr std::uint64_t kGroupMessageNs = 50ull * 1000 * 1000;  // time for the station to install its keys
constexpr std::uint64_t kRetryNs = 1000ull * 1000 * 1000;
constexpr int kTries = 3;
// Deauthentication reasons: the handshake timed out; the element of message 2 differs from the association's.
constexpr std::uint16_t kReasonHandshakeTimeout = 15;
constexpr std::uint16_t kReasonElementDiffers = 17;
constexpr std::uint8_t kEapolLlc[] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};
constexpr std::size_t kCcmpKeyLength = 16;
constexpr std::size_t kTkipKeyLength = 32;

using Stage = Authenticator::Stage;

std::uint8_t version_of(const Authenticator& auth) {
    return auth.rsn ? wpa::kDescriptorVersionSha1Aes : wpa::kDescriptorVersionMd5Rc4;
}

// Deterministic bytes that differ per network, link and use: nonces, group keys, key IVs.
template <std::size_t N>
void fill(std::span<std::uint8_t, N> out, const MacAddress& bssid, std::uint64_t generation, std::uint8_t use) {
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(bssid[i % 6] * 31 + generation * 17 + use * 101 + i * 7);
}

}  // namespace

void FirmwareSim::authenticator_start(InterfaceState& iface, const RadioNetwork& network) {
    Authenticator& auth = iface.ap.authenticator;
    auth.rsn = network.security == NetworkSecurity::wpa2_ccmp;
    const auto* ssid = reinterpret_cast<const std::uint8_t*>(network.ssid.data());
    const auto pmk = wpa::derive_pmk(network.passphrase, std::span(ssid, network.ssid.size()));
    if (!pmk) return;  // a network without a usable passphrase never completes the handshake
    auth.pmk = *pmk;
    fill(std::span(auth.anonce), network.bssid, iface.link.generation, 1);
    auth.gtk.assign(auth.rsn ? kCcmpKeyLength : kTkipKeyLength, 0);
    fill(std::span(auth.gtk), network.bssid, iface.link.generation, 2);
    auth.gtk_id = 1;
    for (const auto& e : network.elements)
        if (!e.empty() && (e[0] == kIeRsn || (e[0] == kIeVendor && e.size() > 5 && e[5] == 1))) auth.own_element = e;
    auth.stage = Stage::message_1_sent;
    ++auth.round;
    auth.tries = 0;
    authenticator_schedule(iface, kFirstMessageNs);
}

// Sends the message the stage awaits an answer to (again), or gives the station up after its tries.
void FirmwareSim::authenticator_schedule(InterfaceState& iface, std::uint64_t delay_ns) {
    host::Machine* machine = host::Machine::current_or_null();
    if (machine == nullptr) return;
    const std::uint8_t bss_num = iface.bss_num;
    const std::uint64_t generation = iface.link.generation;
    const std::uint32_t round = iface.ap.authenticator.round;
    auto id = std::make_shared<std::uint64_t>(0);
    *id = machine->schedule_after(delay_ns, DISPATCH_LEVEL, 0, "wlan_fw authenticator",
                                  [this, id, bss_num, generation, round] {
        scheduled_.erase(*id);
        InterfaceState* at = find_interface(kBssTypeStation, bss_num);
        if (at == nullptr || at->link.generation != generation || !at->link.connected()) return;
        Authenticator& auth = at->ap.authenticator;
        if (auth.round != round || auth.stage == Stage::done || auth.stage == Stage::idle) return;
        if (auth.tries >= kTries) {
            network_leave(bss_num, kReasonHandshakeTimeout);
            return;
        }
        ++auth.tries;
        const std::uint16_t version = version_of(auth);
        switch (auth.stage) {
            case Stage::message_1_sent:
                authenticator_send(*at, version | wpa::kKeyInfoPairwise | wpa::kKeyInfoAck, {}, true);
                break;
            case Stage::message_3_sent: {
                std::vector<std::uint8_t> data = auth.own_element;
                std::uint16_t info = version | wpa::kKeyInfoPairwise | wpa::kKeyInfoAck | wpa::kKeyInfoMic |
                                     wpa::kKeyInfoInstall;
                if (auth.rsn) {
                    const auto kde = wpa::gtk_kde(wpa::GroupKey{auth.gtk_id, true, auth.gtk});
                    data.insert(data.end(), kde.begin(), kde.end());
                    info |= wpa::kKeyInfoSecure | wpa::kKeyInfoEncryptedData;
                }
                authenticator_send(*at, info, data, true);
                break;
            }
            case Stage::group_sent: authenticator_group(*at); break;
            default: break;
        }
        authenticator_schedule(*at, kRetryNs);
    });
    scheduled_.insert(*id);
}

// One EAPOL-Key frame to the station: the next replay counter, the ANonce, signed once a PTK exists, key data
// encrypted when the key information asks for it (WPA's group message encrypts without the flag).
void FirmwareSim::authenticator_send(InterfaceState& iface, std::uint16_t key_info,
                                     std::span<const std::uint8_t> key_data, bool pairwise) {
    Authenticator& auth = iface.ap.authenticator;
    wpa::EapolKey key;
    key.descriptor_type = auth.rsn ? wpa::kDescriptorTypeRsn : wpa::kDescriptorTypeWpa;
    key.key_info = key_info;
    key.key_length = static_cast<std::uint16_t>(pairwise ? (auth.rsn ? kCcmpKeyLength : kTkipKeyLength)
                                                         : (auth.rsn ? 0 : kTkipKeyLength));
    key.replay_counter = ++auth.replay_counter;
    if (pairwise) key.nonce = auth.anonce;
    const bool encrypt = (key_info & wpa::kKeyInfoEncryptedData) != 0 || (!auth.rsn && !pairwise);
    if (encrypt && auth.ptk) {
        if (!auth.rsn) fill(std::span(key.key_iv), iface.link.bssid, auth.replay_counter, 3);
        const auto sealed = wpa::encrypt_key_data(version_of(auth), auth.ptk->kek, key.key_iv, key_data);
        if (!sealed) return;
        key.key_data = *sealed;
    } else {
        key.key_data.assign(key_data.begin(), key_data.end());
    }
    auto frame = wpa::build_eapol_key(key);
    if (!frame) return;
    if ((key_info & wpa::kKeyInfoMic) != 0 && auth.ptk) wpa::sign_eapol_key(version_of(auth), auth.ptk->kck, *frame);
    std::vector<std::uint8_t> msdu(kEapolLlc, kEapolLlc + sizeof kEapolLlc);
    msdu.insert(msdu.end(), frame->begin(), frame->end());
    network_send(iface.bss_num, iface.mac, iface.link.bssid, msdu);
}

void FirmwareSim::authenticator_group(InterfaceState& iface) {
    Authenticator& auth = iface.ap.authenticator;
    const std::vector<std::uint8_t>& gtk = auth.pending_gtk.empty() ? auth.gtk : auth.pending_gtk;
    const std::uint8_t id = auth.pending_gtk.empty() ? auth.gtk_id : static_cast<std::uint8_t>(3 - auth.gtk_id);
    std::uint16_t info = version_of(auth) | wpa::kKeyInfoAck | wpa::kKeyInfoMic | wpa::kKeyInfoSecure;
    if (auth.rsn) {
        authenticator_send(iface, info | wpa::kKeyInfoEncryptedData, wpa::gtk_kde(wpa::GroupKey{id, true, gtk}), false);
    } else {
        info |= static_cast<std::uint16_t>((id << 4) & wpa::kKeyInfoIndexMask);
        authenticator_send(iface, info, gtk, false);
    }
}

// A frame from the station: checked against the message awaited; anything that fails a check is dropped.
void FirmwareSim::authenticator_take(InterfaceState& iface, std::span<const std::uint8_t> eapol) {
    Authenticator& auth = iface.ap.authenticator;
    const auto key = wpa::parse_eapol_key(eapol);
    const bool awaited = auth.stage == Stage::message_1_sent || auth.stage == Stage::message_3_sent ||
                         auth.stage == Stage::group_sent;
    const std::uint8_t type = auth.rsn ? wpa::kDescriptorTypeRsn : wpa::kDescriptorTypeWpa;
    if (!key || !awaited || key->descriptor_type != type || key->version() != version_of(auth) ||
        key->replay_counter != auth.replay_counter || (key->key_info & wpa::kKeyInfoMic) == 0 ||
        (key->key_info & (wpa::kKeyInfoAck | wpa::kKeyInfoRequest | wpa::kKeyInfoError)) != 0) {
        ++auth.dropped;
        return;
    }
    const bool pairwise = (key->key_info & wpa::kKeyInfoPairwise) != 0;
    if (auth.stage == Stage::message_1_sent) {
        if (!pairwise) {
            ++auth.dropped;
            return;
        }
        const wpa::Ptk ptk = wpa::derive_ptk(auth.pmk, iface.link.bssid, iface.mac, auth.anonce, key->nonce,
                                             auth.rsn ? wpa::Cipher::Ccmp : wpa::Cipher::Tkip);
        if (!wpa::verify_eapol_key(version_of(auth), ptk.kck, eapol)) {
            ++auth.dropped;  // a wrong passphrase: the station's MIC does not check, the message is not answered
            return;
        }
        if (!std::equal(key->key_data.begin(), key->key_data.end(), auth.station_element.begin(),
                        auth.station_element.end())) {
            network_leave(iface.bss_num, kReasonElementDiffers);
            return;
        }
        auth.ptk = ptk;
        auth.stage = Stage::message_3_sent;
        ++auth.round;
        auth.tries = 0;
        authenticator_schedule(iface, kAnswerNs);
        return;
    }
    if (!auth.ptk || !wpa::verify_eapol_key(version_of(auth), auth.ptk->kck, eapol)) {
        ++auth.dropped;
        return;
    }
    const auto temporal = auth.ptk->temporal_key();
    const AirCipher cipher = auth.rsn ? AirCipher::ccmp : AirCipher::tkip;
    if (auth.stage == Stage::message_3_sent && pairwise) {
        iface.ap.pairwise = AirKey{cipher, std::vector<std::uint8_t>(temporal.begin(), temporal.end()), 0, 16, 24};
        ++auth.completed;
        if (auth.rsn) {
            iface.ap.group = AirKey{cipher, auth.gtk, auth.gtk_id, 16, 16};
            auth.stage = Stage::done;
            return;
        }
        auth.stage = Stage::group_sent;  // WPA hands the group key out in a handshake of its own
        ++auth.round;
        auth.tries = 0;
        authenticator_schedule(iface, kGroupMessageNs);
        return;
    }
    if (auth.stage == Stage::group_sent && !pairwise) {
        if (!auth.pending_gtk.empty()) {
            auth.gtk = std::move(auth.pending_gtk);
            auth.pending_gtk.clear();
            auth.gtk_id = static_cast<std::uint8_t>(3 - auth.gtk_id);
        }
        iface.ap.group = AirKey{cipher, auth.gtk, auth.gtk_id, 16, 16};
        ++auth.completed;
        auth.stage = Stage::done;
        return;
    }
    ++auth.dropped;
}

bool FirmwareSim::network_rekey_group(std::uint8_t bss_num) {
    InterfaceState* iface = find_interface(kBssTypeStation, bss_num);
    if (iface == nullptr || !iface->link.connected()) return false;
    Authenticator& auth = iface->ap.authenticator;
    if (auth.stage != Stage::done) return false;
    auth.pending_gtk.assign(auth.gtk.size(), 0);
    fill(std::span(auth.pending_gtk), iface->link.bssid, iface->link.generation + auth.replay_counter, 4);
    auth.stage = Stage::group_sent;
    ++auth.round;
    auth.tries = 0;
    authenticator_schedule(*iface, kAnswerNs);
    return true;
}

}  // namespace wlan_fw
