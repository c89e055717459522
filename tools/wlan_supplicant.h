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
#include "devices/wlan_usb/wpa_supplicant.h"
#include "host/ndis_host.h"
#include "platform/dot11.h"

namespace tools {

using Mac = wlan_fw::wpa::MacAddress;

using SupplicantKey = wlan_fw::wpa::SupplicantKey;
using SupplicantActions = wlan_fw::wpa::SupplicantActions;
using SupplicantState = wlan_fw::wpa::SupplicantState;
using SupplicantCore = wlan_fw::wpa::SupplicantCore;
using wlan_fw::wpa::to_string;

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
// The same from the access point `bssid` to `station`.
std::vector<std::uint8_t> eapol_frame_from(const Mac& bssid, const Mac& station, std::span<const std::uint8_t> eapol);
// A native 802.11 data frame with these DS bits and addresses carrying `eapol` behind LLC/SNAP.
std::vector<std::uint8_t> eapol_data_frame(std::uint8_t ds_bits, const Mac& a1, const Mac& a2, const Mac& a3,
                                           std::span<const std::uint8_t> eapol);

// The candidates' BSSIDs of a PMKID candidate list indication; empty when its header, count or offset does not
// fit the buffer or the count passes the driver's cache of 8.
std::vector<Mac> pmkid_candidates_of(std::span<const std::uint8_t> indication);
// An OID_DOT11_PMKID_LIST buffer of (BSSID, PMKID) entries, flags 0.
std::vector<UCHAR> pmkid_list_buffer(std::span<const std::pair<Mac, wlan_fw::wpa::Pmkid>> entries);

// The OID buffers of the key installs.
std::vector<UCHAR> key_mapping_key_buffer(const SupplicantKey& key, const Mac& peer);
std::vector<UCHAR> default_key_buffer(const SupplicantKey& key);

}  // namespace tools
