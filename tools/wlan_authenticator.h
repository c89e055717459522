// The operating system's side of WPA2 personal for the adapter's own access point (or Wi-Fi Direct group owner):
// the authenticator of the 4-way handshake with each station the access point took, fed with the EAPOL frames the
// driver indicates on the port, sending its messages as NDIS sends and installing the keys through the key OIDs;
// a station whose answers never check out is disassociated through the port's disassociate-peer OID.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devices/wlan_usb/wpa_authenticator.h"
#include "host/ndis_host.h"
#include "platform/dot11.h"
#include "wlan_supplicant.h"

namespace tools {

class WlanAuthenticator {
public:
    // `bssid` the port's address; `own_element` the RSN element the access point advertises (message 3 repeats it).
    WlanAuthenticator(host::Machine& machine, host::Adapter& adapter, NDIS_PORT_NUMBER port, std::string passphrase,
                      std::vector<std::uint8_t> ssid, const Mac& bssid, std::vector<std::uint8_t> own_element);

    // Starts the handshake with every station whose successful association completion the port indicated since the
    // last call. The count started; a passphrase that makes no key starts none.
    std::size_t start_associated();
    // Runs the machine until every started station completed or was given up, or `timeout_ns` passed. True when
    // every one completed.
    bool run(std::uint64_t timeout_ns);

    struct Peer {
        Mac address{};
        wlan_fw::wpa::Authenticator auth;
        bool keyed = false;    // message 4 checked and the pairwise key installed
        bool refused = false;  // given up: disassociated
        std::uint64_t next_send_ns = 0;
    };
    const std::vector<std::unique_ptr<Peer>>& peers() const { return peers_; }
    // What happened, one line per event, for transcripts: never a key byte.
    const std::vector<std::string>& events() const { return events_; }

private:
    void poll();
    void send_due();
    bool send_message(Peer& peer);
    bool install(const SupplicantKey& key, const Mac& peer);
    void give_up(Peer& peer, const char* why);
    Peer* find(const Mac& address);
    void event(std::string line) { events_.push_back(std::move(line)); }

    host::Machine& machine_;
    host::Adapter& adapter_;
    NDIS_PORT_NUMBER port_;
    std::string passphrase_;
    std::vector<std::uint8_t> ssid_;
    Mac bssid_;
    std::vector<std::uint8_t> own_element_;
    std::vector<std::uint8_t> gtk_;
    bool group_installed_ = false;
    std::size_t next_status_ = 0;
    std::size_t next_receive_ = 0;
    DOT11_EXTSTA_SEND_CONTEXT send_context_{};
    std::vector<std::unique_ptr<Peer>> peers_;
    std::vector<std::string> events_;
};

// The RSN element of a WPA2-PSK access point with CCMP as pairwise and group cipher.
std::vector<std::uint8_t> rsn_psk_ccmp_element();

// A native 802.11 data frame NDIS sends: the DS bits (0x02 from an access point, 0x01 from a station) and three
// addresses; LLC/SNAP with the scenarios' EtherType, then `body` bytes counting up from `first`.
host::Frame native_data_frame(UCHAR ds_bits, const UCHAR* a1, const UCHAR* a2, const UCHAR* a3, std::size_t body,
                              UCHAR first);
// How many single-frame receives on `port` since `from` carry the station's MSDU byte for byte, as a data frame to
// the DS from that station.
std::size_t indicated_from_station(const host::Adapter& adapter, std::size_t from, NDIS_PORT_NUMBER port,
                                   const Mac& station, std::span<const std::uint8_t> msdu);
// How many of the sends completed with success.
std::size_t sends_succeeded(const host::Adapter& adapter, std::span<const std::uint64_t> sent);
// How many frames a station opened equal `frame` once the protected bit is cleared.
std::size_t opened_as(const std::vector<std::vector<std::uint8_t>>& opened, const host::Frame& frame);

}  // namespace tools
