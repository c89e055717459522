// The authenticator's side of the WPA and WPA2 personal handshakes over EAPOL bytes: messages 1 and 3 of the 4-way
// handshake and the group key message, the supplicant's answers checked before any key goes in force. The simulated
// access point runs it in the firmware model; the host program runs it as the operating system's authenticator of
// the adapter's own access point. Timing (when to send again, when to give up) is the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "devices/wlan_usb/wpa_keys.h"

namespace wlan_fw::wpa {

struct Authenticator {
    enum class Stage : std::uint8_t { idle, message_1_sent, message_3_sent, group_sent, done };
    // What a frame of the supplicant did.
    enum class Taken : std::uint8_t {
        dropped,          // failed a check (shape, replay counter, MIC): not answered
        message_3_next,   // message 2 checked: the pairwise key is derived, message 3 is next
        pairwise_done,    // message 4 checked: the pairwise key (and with WPA2 the group key) may go in force
        group_done,       // the group key message was answered: the group key may go in force
        element_differs,  // message 2 carries another security element than the association: deauthenticate
    };

    Stage stage = Stage::idle;
    bool rsn = false;                 // WPA2 (CCMP, key wrap) or WPA (TKIP, RC4, a group key handshake of its own)
    MacAddress own_address{};         // the authenticator's (the BSSID)
    MacAddress station_address{};     // the supplicant's
    Pmk pmk{};
    Nonce anonce{};
    std::optional<Ptk> ptk;           // from message 2, in force once message 4 checked
    std::vector<std::uint8_t> gtk;
    std::uint8_t gtk_id = 1;
    std::vector<std::uint8_t> pending_gtk;  // a group key handshake's new key until its answer
    std::uint64_t replay_counter = 0;
    std::uint64_t salt = 0;           // makes nonces and keys differ between associations
    int tries = 0;                    // sends of the message now awaited
    std::uint32_t round = 0;          // which message is awaited: a retry of an older one is dropped
    std::vector<std::uint8_t> station_element;  // the RSN or WPA element of the association request
    std::vector<std::uint8_t> own_element;      // the access point's, as its beacons carry it
    std::uint32_t dropped = 0;        // station frames that failed a check (MIC, replay counter, shape)
    std::uint32_t completed = 0;      // handshakes (4-way and group) finished

    ~Authenticator();

    // A new association: the PMK from the passphrase and SSID, fresh nonce and group key; message 1 is awaited an
    // answer to. False (and idle) when the passphrase cannot make a key.
    bool start(std::string_view passphrase, std::span<const std::uint8_t> ssid, const MacAddress& authenticator,
               const MacAddress& supplicant, bool wpa2, std::uint64_t association_salt);
    // The EAPOL frame (from the EAPOL header on) of the message whose answer is awaited, with the next replay
    // counter: for its first send and each retry. Empty when nothing is awaited.
    std::vector<std::uint8_t> message();
    // One EAPOL frame of the supplicant.
    Taken take(std::span<const std::uint8_t> eapol);
    // A group key handshake with a new key; false unless the handshakes are done.
    bool rekey_group();
    // The pairwise key's temporal key (empty before message 2 checked).
    std::span<const std::uint8_t> temporal_key() const;
};

// Whether an element is a security element an access point advertises: RSN, or the WPA vendor element.
bool is_security_element(std::span<const std::uint8_t> element);

}  // namespace wlan_fw::wpa
