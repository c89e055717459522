// The simulated access point's authenticator on the air: the handshake messages sent to the station as data, sent
// again until answered or given up, and the keys the station's answers put in force.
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

using Stage = Authenticator::Stage;
using Taken = Authenticator::Taken;

}  // namespace

void FirmwareSim::authenticator_start(InterfaceState& iface, const RadioNetwork& network) {
    Authenticator& auth = iface.ap.authenticator;
    for (const auto& e : network.elements)
        if (wpa::is_security_element(e)) auth.own_element = e;
    const auto* ssid = reinterpret_cast<const std::uint8_t*>(network.ssid.data());
    if (!auth.start(network.passphrase, std::span(ssid, network.ssid.size()), network.bssid, iface.mac,
                    network.security == NetworkSecurity::wpa2_ccmp, iface.link.generation))
        return;
    authenticator_schedule(iface, kFirstMessageNs);
}

// Sends the message the stage awaits an answer to (again), or gives the station up after its tries.
void FirmwareSim::authenticator_schedule(InterfaceState& iface, std::uint64_t delay_ns) {
    host::Machine* machine = host::Machine::current_or_null();
    if (machine == nullptr) return;
    const std::uint8_t bss_type = iface.bss_type;
    const std::uint8_t bss_num = iface.bss_num;
    const std::uint64_t generation = iface.link.generation;
    const std::uint32_t round = iface.ap.authenticator.round;
    auto id = std::make_shared<std::uint64_t>(0);
    *id = machine->schedule_after(delay_ns, DISPATCH_LEVEL, 0, "wlan_fw authenticator",
                                  [this, id, bss_type, bss_num, generation, round] {
        scheduled_.erase(*id);
        InterfaceState* at = find_interface(bss_type, bss_num);
        if (at == nullptr || at->link.generation != generation || !at->link.connected()) return;
        Authenticator& auth = at->ap.authenticator;
        if (auth.round != round || auth.stage == Stage::done || auth.stage == Stage::idle) return;
        if (auth.tries >= kTries) {
            link_leave(*at, kReasonHandshakeTimeout, false);
            return;
        }
        ++auth.tries;
        const std::vector<std::uint8_t> eapol = auth.message();
        if (!eapol.empty()) {
            std::vector<std::uint8_t> msdu(kEapolLlc, kEapolLlc + sizeof kEapolLlc);
            msdu.insert(msdu.end(), eapol.begin(), eapol.end());
            link_send(*at, at->mac, at->link.bssid, msdu, 0, 0);
        }
        authenticator_schedule(*at, kRetryNs);
    });
    scheduled_.insert(*id);
}

// A frame from the station: checked against the message awaited; anything that fails a check is dropped.
void FirmwareSim::authenticator_take(InterfaceState& iface, std::span<const std::uint8_t> eapol) {
    Authenticator& auth = iface.ap.authenticator;
    const AirCipher cipher = auth.rsn ? AirCipher::ccmp : AirCipher::tkip;
    switch (auth.take(eapol)) {
        case Taken::element_differs: link_leave(iface, kReasonElementDiffers, false); return;
        case Taken::message_3_next: authenticator_schedule(iface, kAnswerNs); return;
        case Taken::pairwise_done: {
            const auto temporal = auth.temporal_key();
            iface.ap.pairwise = AirKey{cipher, std::vector<std::uint8_t>(temporal.begin(), temporal.end()), 0, 16, 24};
            if (auth.rsn) iface.ap.group = AirKey{cipher, auth.gtk, auth.gtk_id, 16, 16};
            else authenticator_schedule(iface, kGroupMessageNs);
            return;
        }
        case Taken::group_done: iface.ap.group = AirKey{cipher, auth.gtk, auth.gtk_id, 16, 16}; return;
        case Taken::dropped: return;
    }
}

bool FirmwareSim::network_rekey_group(std::uint8_t bss_num) {
    InterfaceState* iface = find_interface(kBssTypeStation, bss_num);
    if (iface == nullptr || !iface->link.connected()) return false;
    if (!iface->ap.authenticator.rekey_group()) return false;
    authenticator_schedule(*iface, kAnswerNs);
    return true;
}

}  // namespace wlan_fw
