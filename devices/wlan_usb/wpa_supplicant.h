// The supplicant's side of the WPA and WPA2 personal handshakes over EAPOL bytes: the 4-way and group key
// handshakes, with the keys each ends in. The host's supplicant and the simulated stations of the micro-AP run it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devices/wlan_usb/wpa_keys.h"

namespace wlan_fw::wpa {

using Mac = MacAddress;

// A key the handshake hands to whoever installs it. `key` holds the temporal key as 802.11 orders it (TKIP: the key, the
// authenticator's transmit MIC key, then its receive MIC key); `rsc` the receive counter frames continue from.
struct SupplicantKey {
    bool pairwise = false;
    std::uint8_t key_id = 0;        // group keys
    Cipher cipher = Cipher::Ccmp;
    std::vector<std::uint8_t> key;
    std::array<std::uint8_t, 6> rsc{};
};

// What the protocol asks for after a frame: frames to send (in order), then keys to install (in order).
struct SupplicantActions {
    std::vector<std::vector<std::uint8_t>> send;  // EAPOL frames, from the EAPOL header on
    std::vector<SupplicantKey> install;
};

enum class SupplicantState { Idle, WaitingForMessage3, PairwiseDone, Complete, Failed };
const char* to_string(SupplicantState state);

// The handshakes alone, over EAPOL bytes: no adapter. Nonces come from a seed, so runs repeat byte for byte.
class SupplicantCore {
public:
    // nullopt when the passphrase or SSID cannot make a key (the caller says so without echoing the passphrase).
    static std::optional<SupplicantCore> make(std::string_view passphrase, std::span<const std::uint8_t> ssid,
                                              const Mac& station, std::uint32_t nonce_seed = 1);
    ~SupplicantCore();
    SupplicantCore(SupplicantCore&&) noexcept;
    SupplicantCore& operator=(SupplicantCore&&) noexcept;

    // A new association with `authenticator`; `own_element` is the RSN or WPA element the station's association
    // request carried (message 2 repeats it); `advertised` the elements of the beacon or probe response the station
    // associated from (message 3 must carry the same RSN or WPA element, else the handshake fails: a downgrade).
    // Forgets the previous handshake.
    void associated(const Mac& authenticator, std::span<const std::uint8_t> own_element,
                    std::span<const std::uint8_t> advertised);
    // One EAPOL frame from the authenticator. Frames that fail their checks are dropped and counted.
    SupplicantActions receive(std::span<const std::uint8_t> eapol);
    // Gives up (no answer in time): nothing more is installed or sent until the next association.
    void fail(std::string reason);

    SupplicantState state() const { return state_; }
    const std::string& failure() const { return failure_; }
    // What happened, one line per event, for transcripts: never a key byte.
    const std::vector<std::string>& events() const { return events_; }
    std::size_t dropped() const { return dropped_; }
    const Mac& station() const { return station_; }
    // The name of the PMK this supplicant holds, as an access point `authenticator` knows it.
    Pmkid pmkid_for(const Mac& authenticator) const;

private:
    SupplicantCore() = default;
    SupplicantActions pairwise_message(const EapolKey& key, std::span<const std::uint8_t> frame);
    SupplicantActions group_message(const EapolKey& key, std::span<const std::uint8_t> frame);
    std::vector<std::uint8_t> answer(const EapolKey& to, std::uint16_t key_info,
                                     std::span<const std::uint8_t> key_data, const Nonce& nonce);
    void drop(const std::string& why);
    void event(std::string line) { events_.push_back(std::move(line)); }

    Pmk pmk_{};
    Mac station_{};
    Mac authenticator_{};
    std::vector<std::uint8_t> own_element_;
    std::vector<std::uint8_t> advertised_;
    std::uint32_t nonce_seed_ = 0;
    std::uint32_t nonce_count_ = 0;
    SupplicantState state_ = SupplicantState::Idle;
    std::optional<std::uint64_t> replay_counter_;   // the last one whose MIC verified
    std::uint64_t message1_counter_ = 0;             // message 3 must come after the message 1 it answers
    Nonce anonce_{};
    Nonce snonce_{};
    std::optional<Ptk> ptk_;
    std::uint8_t version_ = 0;
    std::uint8_t descriptor_type_ = 0;
    std::string failure_;
    std::vector<std::string> events_;
    std::size_t dropped_ = 0;
};

// The first RSN or WPA element among `elements` (RSN or WPA only, when asked); empty when none is there or an
// element runs past the end.
enum class SecurityKind { Any, Rsn, Wpa };
std::vector<std::uint8_t> security_element(std::span<const std::uint8_t> elements,
                                           SecurityKind kind = SecurityKind::Any);

}  // namespace wlan_fw::wpa
