// The radio neighbourhood the simulated firmware hears (access points and ad hoc cells with their elements), what
// its scans, measurements and background scans saw, the scan-response faults, and the element builders.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wlan_fw {

// Radio types of the scan channel entries and the band byte of the channel/band TLV (bits 0-1).
constexpr std::uint8_t kRadio24GHz = 0;
constexpr std::uint8_t kRadio5GHz = 1;

// Capability bits of a beacon or probe response.
constexpr std::uint16_t kCapEss = 0x0001;
constexpr std::uint16_t kCapIbss = 0x0002;
constexpr std::uint16_t kCapPrivacy = 0x0010;
constexpr std::uint16_t kCapShortPreamble = 0x0020;
constexpr std::uint16_t kCapSpectrumMgmt = 0x0100;

// Element ids the builders below write.
constexpr std::uint8_t kIeSsid = 0;
constexpr std::uint8_t kIeRates = 1;
constexpr std::uint8_t kIeDsParams = 3;
constexpr std::uint8_t kIeIbssParams = 6;
constexpr std::uint8_t kIeCountry = 7;
constexpr std::uint8_t kIePowerConstraint = 32;
constexpr std::uint8_t kIeChannelSwitch = 37;
constexpr std::uint8_t kIeQuiet = 40;
constexpr std::uint8_t kIeHtCap = 45;
constexpr std::uint8_t kIeRsn = 48;
constexpr std::uint8_t kIeExtRates = 50;
constexpr std::uint8_t kIeHtOperation = 61;
constexpr std::uint8_t kIeVendor = 221;

// How a network protects its data frames; WPA and WPA2 are the personal kinds, keyed by a passphrase.
enum class NetworkSecurity : std::uint8_t { open, wep, wpa_tkip, wpa2_ccmp };

// How a network's access point answers a station that joins it.
struct JoinAnswer {
    enum class Malformed : std::uint8_t {
        none,
        element_past_end,  // the last element of the association response claims more bytes than follow
        fixed_fields_cut,  // the response stops inside its fixed fields
    };
    std::uint16_t auth_status = 0;   // 802.11 status of the authentication answer
    std::uint16_t assoc_status = 0;  // 802.11 status of the association response
    std::uint16_t refusals = 0;      // with a non-zero assoc_status: refuse this many times, then accept (0: always)
    bool silent = false;             // answers neither authentication nor association
    Malformed malformed = Malformed::none;
    std::uint16_t refused = 0;       // refusals so far
};

// One network on the air: an access point, or an ad hoc cell (capability bit IBSS).
struct RadioNetwork {
    std::array<std::uint8_t, 6> bssid{};
    std::string ssid;  // written as given, so a test can send 33 bytes
    // A hidden network's beacons carry an empty SSID (or as many zero bytes as the name has, with
    // hidden_zero_fill); only a probe for its name gets a probe response that names it.
    bool hidden = false;
    bool hidden_zero_fill = false;
    std::uint8_t radio_type = kRadio24GHz;
    std::uint8_t channel = 6;
    std::uint8_t signal = 50;  // dBm without its sign: 50 is -50 dBm
    std::uint16_t beacon_interval = 100;
    std::uint16_t capability = kCapEss;
    // Rates element body (at most 8 go into the rates element, the rest into extended rates); empty: none.
    std::vector<std::uint8_t> rates{0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
    bool ds_element = true;  // false: the channel reaches the host through the channel/band TLV only
    // Further elements, each whole (id, length, body), in frame order after SSID, rates, DS and IBSS parameters.
    std::vector<std::vector<std::uint8_t>> elements;
    std::uint16_t atim_window = 0;      // IBSS parameter set of an ad hoc cell
    std::uint64_t tsf_offset_us = 0;    // the network's TSF against the firmware's clock
    bool heard_on_adjacent = false;     // 2.4 GHz: also heard one channel either side, unless channel filtering is on
    bool on_air = true;                 // false: gone (no scan hears it)
    // Joining it.
    NetworkSecurity security = NetworkSecurity::open;
    std::vector<std::uint8_t> wep_key;  // WEP: the access point's key, sent and checked with key id wep_key_id
    std::uint8_t wep_key_id = 0;
    std::string passphrase;             // WPA and WPA2 personal
    bool wmm = false;                   // takes QoS data from stations that ask for WMM
    JoinAnswer answer;

    bool ad_hoc() const { return (capability & kCapIbss) != 0; }
};

// One SSID of a scan: the characters and the maximum length byte (0 and a name: that name exactly).
struct ScanSsid {
    std::string ssid;
    std::uint8_t max_length = 0;
    bool prefix = false;  // background scans look for names beginning with ssid
};

// One channel entry of a scan's channel list TLV.
struct ScanChannel {
    std::uint8_t radio_type = 0;
    std::uint8_t channel = 0;
    std::uint8_t mode = 0;  // bit 0 passive, bit 1 channel filter off
    std::uint16_t min_time = 0;
    std::uint16_t max_time = 0;
    bool passive() const { return (mode & 0x01) != 0; }
    bool filter_off() const { return (mode & 0x02) != 0; }
};

// What one scan asks: from a scan command, or from the background-scan configuration.
struct ScanAsk {
    std::uint8_t bss_mode = 3;  // 1 infrastructure, 2 ad hoc, 3 any
    std::array<std::uint8_t, 6> bssid{};
    std::vector<ScanSsid> ssids;
    std::vector<ScanChannel> channels;
    std::uint16_t probes = 0;
    std::vector<std::uint8_t> rates;
    std::optional<std::vector<std::uint8_t>> ht_capabilities;  // the 26-byte TLV value
    std::vector<std::vector<std::uint8_t>> vendor_ies;
};

// A scan command the firmware answered and the BSSIDs it reported, in record order.
struct ScanSeen {
    std::uint64_t time_ns = 0;
    ScanAsk ask;
    std::vector<std::array<std::uint8_t, 6>> reported;
    bool background = false;  // the background-scan query's answer
};

// Ways a scan response goes wrong; each stays on until cleared.
struct ScanFaults {
    bool element_past_record = false;    // every record's last element claims 10 bytes more than the record has
    bool record_past_response = false;   // the last record claims 200 bytes more than the response holds
    bool descript_size_past_response = false;  // the record-area size says 500 bytes more than there are
    bool tlv_past_response = false;      // the channel/band TLV claims 40 bytes more than follow
    std::uint8_t claimed_sets = 0;       // non-zero: the set count says this (e.g. 101) whatever was sent
    bool no_tlvs = false;                // neither the TSF nor the channel/band TLV follows the records
};

// Domain information as the host downloaded it: country and sub-bands {first channel, count, max power}.
struct DomainInfo {
    std::array<std::uint8_t, 3> country{};
    std::vector<std::array<std::uint8_t, 3>> sub_bands;
};

// A measurement the host asked for and its report as the firmware answers it.
struct Measurement {
    std::array<std::uint8_t, 23> request{};
    std::array<std::uint8_t, 31> report{};
};

// The 802.11d, 802.11h, 802.11n extras and background-scan state of the firmware.
struct RadioState {
    std::vector<RadioNetwork> networks;
    std::set<std::uint8_t> radar_channels;  // 5 GHz channels on which a measurement finds radar
    ScanFaults faults;
    std::vector<ScanSeen> scans;
    bool scan_takes_dwell_time = false;  // the answer waits for the channels' maximum times
    // 802.11d
    std::optional<DomainInfo> domain;
    std::uint32_t domain_sets = 0;
    // 802.11h
    std::optional<std::array<std::uint8_t, 2>> tpc_local_constraint;  // {channel, constraint}
    std::optional<std::array<std::uint8_t, 2>> tpc_power_capability;  // {min, max}
    std::optional<std::array<std::uint8_t, 9>> tpc_answer;            // answered to a TPC request, else its echo
    std::vector<std::array<std::uint8_t, 3>> channel_switch_announcements;  // {mode, channel, count}
    std::vector<Measurement> measurements;
    std::uint64_t measurement_time_ns = 20ull * 1000 * 1000;  // request -> report-ready event
    // 802.11n extras
    std::vector<std::vector<std::uint8_t>> coex_reports;  // the two elements as sent
    std::array<std::uint8_t, 7> bf_global{};              // beamforming action 0: 4 bytes, u16, byte
    struct BfPeer {
        std::array<std::uint8_t, 6> address{};
        std::uint8_t enabled = 0;             // beamforming action 1
        std::uint16_t word = 0;               // action 2
        std::array<std::uint8_t, 3> three{};  // action 3
        std::uint8_t single = 0;              // action 4
    };
    std::vector<BfPeer> bf_peers;
    // Background scan and network-list offload.
    bool bg_enabled = false;
    std::vector<std::uint8_t> bg_config;  // the 0x006b command as last sent, header included
    std::optional<ScanAsk> bg_ask;        // what the background scan looks for
    std::uint32_t bg_report_condition = 0x0001;
    std::uint64_t bg_report_delay_ns = 0;  // non-zero: an enabled background scan reports after this
    // A Wi-Fi Direct interface's background scan reports each network it finds as a peer-detect event (as a probe
    // response from the network) at the same time, besides the background-scan report.
    bool bg_peer_reports = false;
    std::uint32_t bg_queries = 0;
};

// Element builders: whole elements (id, length, body).
std::vector<std::uint8_t> element(std::uint8_t id, std::span<const std::uint8_t> body);
std::vector<std::uint8_t> ssid_element(std::string_view ssid);
std::vector<std::uint8_t> ds_element(std::uint8_t channel);
std::vector<std::uint8_t> ibss_params_element(std::uint16_t atim_window);
// RSN: version 1, group cipher, pairwise ciphers, AKMs (suite types of OUI 00 0F AC), capabilities.
std::vector<std::uint8_t> rsn_element(std::uint8_t group, std::span<const std::uint8_t> pairwise,
                                      std::span<const std::uint8_t> akms, std::uint16_t capabilities = 0);
// WPA: vendor element 00 50 F2 type 1 with suites of OUI 00 50 F2.
std::vector<std::uint8_t> wpa_element(std::uint8_t group, std::span<const std::uint8_t> pairwise,
                                      std::span<const std::uint8_t> akms);
// WMM: the parameter element (26 bytes in all) or the information element (9 bytes).
std::vector<std::uint8_t> wmm_element(bool parameters);
std::vector<std::uint8_t> ht_capabilities_element(std::uint16_t info, std::uint8_t mcs_streams = 2);
std::vector<std::uint8_t> ht_operation_element(std::uint8_t primary, std::uint8_t secondary_offset);
// Country: the three characters, then {first channel, count, max power} triplets.
std::vector<std::uint8_t> country_element(std::string_view country,
                                          std::span<const std::array<std::uint8_t, 3>> triplets);
std::vector<std::uint8_t> power_constraint_element(std::uint8_t constraint);
std::vector<std::uint8_t> quiet_element(std::uint8_t count, std::uint8_t period, std::uint16_t duration,
                                        std::uint16_t offset);
std::vector<std::uint8_t> channel_switch_element(std::uint8_t mode, std::uint8_t channel, std::uint8_t count);
std::vector<std::uint8_t> vendor_element(std::span<const std::uint8_t> oui_and_type, std::span<const std::uint8_t> body);

// A network of the usual shape: an access point (or with ad_hoc an IBSS cell) on a channel.
RadioNetwork make_network(std::array<std::uint8_t, 6> bssid, std::string ssid, std::uint8_t radio_type,
                          std::uint8_t channel, std::uint8_t signal, bool ad_hoc = false);

// A network of the usual shape with its security: the privacy bit and the WPA or RSN element (PSK, the one cipher
// for pairwise and group keys).
RadioNetwork make_secured_network(std::array<std::uint8_t, 6> bssid, std::string ssid, std::uint8_t channel,
                                  NetworkSecurity security, std::string passphrase = {},
                                  std::vector<std::uint8_t> wep_key = {});

// The neighbourhood the connect scenarios join: one network of each kind (names and keys in fw_radio.cpp).
std::vector<RadioNetwork> connect_neighbourhood();
namespace neighbourhood {
constexpr std::array<std::uint8_t, 6> kOpen{0x02, 0x4E, 0x42, 0x00, 0x00, 0x01};
constexpr std::array<std::uint8_t, 6> kWep40{0x02, 0x4E, 0x42, 0x00, 0x00, 0x02};
constexpr std::array<std::uint8_t, 6> kWep104{0x02, 0x4E, 0x42, 0x00, 0x00, 0x03};
constexpr std::array<std::uint8_t, 6> kWpaTkip{0x02, 0x4E, 0x42, 0x00, 0x00, 0x04};
constexpr std::array<std::uint8_t, 6> kWpa2{0x02, 0x4E, 0x42, 0x00, 0x00, 0x05};
constexpr std::array<std::uint8_t, 6> kRefusing{0x02, 0x4E, 0x42, 0x00, 0x00, 0x06};
constexpr std::array<std::uint8_t, 6> kSilent{0x02, 0x4E, 0x42, 0x00, 0x00, 0x07};
constexpr std::array<std::uint8_t, 6> kMalformed{0x02, 0x4E, 0x42, 0x00, 0x00, 0x08};
constexpr std::array<std::uint8_t, 6> kWmm{0x02, 0x4E, 0x42, 0x00, 0x00, 0x09};
constexpr std::array<std::uint8_t, 6> kAdHoc{0x02, 0x4E, 0x42, 0x00, 0x00, 0x0A};
constexpr std::uint16_t kRefusingStatus = 17;  // the access point cannot take more stations
constexpr std::string_view kWpaPassphrase = "tkip on the simulated air";
constexpr std::string_view kWpa2Passphrase = "ccmp on the simulated air";
constexpr std::array<std::uint8_t, 5> kWep40Key{0x0A, 0x1B, 0x2C, 0x3D, 0x4E};
constexpr std::array<std::uint8_t, 13> kWep104Key{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76,
                                                  0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC};
}  // namespace neighbourhood

// The frame body of a network as one scan hears it: timestamp, beacon interval, capability, elements.
// probe_response: answered a probe (the SSID is named even for a hidden network).
std::vector<std::uint8_t> frame_body(const RadioNetwork& network, bool probe_response, std::uint64_t now_us);

// A Wi-Fi Direct peer report: who sent the frame, the network it describes and the frame subtype (4 probe
// request, 5 probe response, 8 beacon). The length word and the body's end can lie, for malformed reports.
struct PeerReport {
    std::array<std::uint8_t, 6> transmitter{};
    RadioNetwork network;
    std::uint8_t subtype = 5;
    std::optional<std::uint16_t> claimed_length;
    std::optional<std::size_t> cut_body_to;
};
// The body of the Wi-Fi Direct generic event (type 14): u16 length, u16 type, u16 0, then the peer payload.
std::vector<std::uint8_t> peer_detect_body(const PeerReport& report, std::uint64_t now_us);

// Which networks a scan reports, in channel-list order, each once: what it hears on each channel (beacons on
// passive channels, probe responses on active ones), filtered by BSS mode, BSSID and SSID list.
struct Heard {
    const RadioNetwork* network = nullptr;
    const ScanChannel* channel = nullptr;
    bool probe_response = false;
};
std::vector<Heard> hear(std::span<const RadioNetwork> networks, const ScanAsk& ask);

// The scan response body behind the header (and the background query's report condition): set count, records
// and TLVs, at most `room` bytes; the BSSIDs reported are appended to `reported`.
std::vector<std::uint8_t> scan_response_body(std::span<const Heard> heard, const ScanFaults& faults,
                                             std::uint64_t now_us, std::size_t room,
                                             std::vector<std::array<std::uint8_t, 6>>& reported);

// A channel number the radio type can carry: 1-14 on 2.4 GHz, the 5 GHz numbering (7-196) there.
constexpr bool valid_channel(std::uint8_t radio_type, std::uint8_t channel) {
    if (radio_type == kRadio24GHz) return channel >= 1 && channel <= 14;
    if (radio_type == kRadio5GHz) return channel >= 7 && channel <= 196;
    return false;
}

}  // namespace wlan_fw
