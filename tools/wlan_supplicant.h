// The operating system's side of WPA and WPA2 personal: the supplicant of the 4-way and group key handshakes, fed
// with the EAPOL frames the wireless driver indicates, answering through its send path and installing the keys
// through the key OIDs.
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
#include "host/ndis_host.h"
#include "platform/dot11.h"

namespace tools {

using Mac = wlan_fw::wpa::MacAddress;

// A key the handshake hands to the driver. `key` holds the temporal key as 802.11 orders it (TKIP: the key, the
// authenticator's transmit MIC key, then its receive MIC key); `rsc` the receive counter frames continue from.
struct SupplicantKey {
    bool pairwise = false;
    std::uint8_t key_id = 0;        // group keys
    ULONG cipher = 0;               // DOT11_CIPHER_ALGO_CCMP or DOT11_CIPHER_ALGO_TKIP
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
    wlan_fw::wpa::Pmkid pmkid_for(const Mac& authenticator) const;

private:
    SupplicantCore() = default;
    SupplicantActions pairwise_message(const wlan_fw::wpa::EapolKey& key, std::span<const std::uint8_t> frame);
    SupplicantActions group_message(const wlan_fw::wpa::EapolKey& key, std::span<const std::uint8_t> frame);
    std::vector<std::uint8_t> answer(const wlan_fw::wpa::EapolKey& to, std::uint16_t key_info,
                                     std::span<const std::uint8_t> key_data, const wlan_fw::wpa::Nonce& nonce);
    void drop(const std::string& why);
    void event(std::string line) { events_.push_back(std::move(line)); }

    wlan_fw::wpa::Pmk pmk_{};
    Mac station_{};
    Mac authenticator_{};
    std::vector<std::uint8_t> own_element_;
    std::vector<std::uint8_t> advertised_;
    std::uint32_t nonce_seed_ = 0;
    std::uint32_t nonce_count_ = 0;
    SupplicantState state_ = SupplicantState::Idle;
    std::optional<std::uint64_t> replay_counter_;   // the last one whose MIC verified
    std::uint64_t message1_counter_ = 0;             // message 3 must come after the message 1 it answers
    wlan_fw::wpa::Nonce anonce_{};
    wlan_fw::wpa::Nonce snonce_{};
    std::optional<wlan_fw::wpa::Ptk> ptk_;
    std::uint8_t version_ = 0;
    std::uint8_t descriptor_type_ = 0;
    ULONG group_cipher_ = 0;
    std::string failure_;
    std::vector<std::string> events_;
    std::size_t dropped_ = 0;
};

// The supplicant over a running tevwlan adapter: reads the EAPOL frames the adapter indicated on its port, sends
// the answers as NDIS sends (native 802.11 data frames, exempt while no pairwise key exists) and installs keys
// with OID_DOT11_CIPHER_KEY_MAPPING_KEY (pairwise) and OID_DOT11_CIPHER_DEFAULT_KEY (group).
class WlanSupplicant {
public:
    WlanSupplicant(host::Machine& machine, host::Adapter& adapter, SupplicantCore core, NDIS_PORT_NUMBER port = 0);

    // Takes the association from the adapter's latest successful association completion indication (the BSSID
    // and the RSN or WPA element of the request); false when there is none.
    bool associated();
    // Runs the machine until the handshake completes, fails, or `timeout_ns` passes without completion (then it
    // fails). Handles the EAPOL frames indicated so far and returns their lists. True when it completed.
    bool run_handshake(std::uint64_t timeout_ns);
    // Handles EAPOL frames indicated since the last call (a rekey after the handshake).
    void poll();

    const SupplicantCore& core() const { return core_; }
    // Keys installed, as "pairwise CCMP", "group 1 CCMP": no key bytes.
    const std::vector<std::string>& installed() const { return installed_; }
    // EAPOL frames sent through NDIS, with the status each send completed with.
    std::size_t frames_sent() const { return sent_ids_.size(); }
    // OID results of the key installs, in order.
    const std::vector<NDIS_STATUS>& install_statuses() const { return install_statuses_; }
    // Answers the latest PMKID candidate list the adapter indicated since the last call, as the OS does: one
    // OID_DOT11_PMKID_LIST naming the held PMK for each candidate. Its status; success when no list came.
    NDIS_STATUS answer_pmkid_candidates();

private:
    void handle(const SupplicantActions& actions);
    bool send_eapol(const std::vector<std::uint8_t>& eapol);
    NDIS_STATUS install(const SupplicantKey& key);

    host::Machine& machine_;
    host::Adapter& adapter_;
    SupplicantCore core_;
    NDIS_PORT_NUMBER port_;
    std::size_t next_receive_ = 0;
    std::optional<Mac> bssid_;
    bool pairwise_installed_ = false;
    DOT11_EXTSTA_SEND_CONTEXT send_context_{};
    std::vector<std::uint64_t> sent_ids_;
    std::vector<std::string> installed_;
    std::vector<NDIS_STATUS> install_statuses_;
    std::size_t next_status_ = 0;
};

// The EAPOL body of a native 802.11 data frame (after its header and LLC/SNAP), with the frame's transmitter;
// nullopt for any other frame or one too short for what it claims.
struct EapolFrame {
    Mac transmitter{};
    std::span<const std::uint8_t> eapol;
};
std::optional<EapolFrame> eapol_of_frame(std::span<const std::uint8_t> frame);
// A native 802.11 data frame to the access point `bssid` from `station` carrying `eapol`.
std::vector<std::uint8_t> eapol_frame_to(const Mac& bssid, const Mac& station, std::span<const std::uint8_t> eapol);

// The candidates' BSSIDs of a PMKID candidate list indication; empty when its header, count or offset does not
// fit the buffer or the count passes the driver's cache of 8.
std::vector<Mac> pmkid_candidates_of(std::span<const std::uint8_t> indication);
// An OID_DOT11_PMKID_LIST buffer of (BSSID, PMKID) entries, flags 0.
std::vector<UCHAR> pmkid_list_buffer(std::span<const std::pair<Mac, wlan_fw::wpa::Pmkid>> entries);

// The OID buffers of the key installs.
std::vector<UCHAR> key_mapping_key_buffer(const SupplicantKey& key, const Mac& peer);
std::vector<UCHAR> default_key_buffer(const SupplicantKey& key);

}  // namespace tools
