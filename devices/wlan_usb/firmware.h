// The running adapter firmware: host commands in, responses and events out, data frames with their descriptors.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devices/wlan_usb/fw_air_crypto.h"
#include "devices/wlan_usb/fw_air_peer.h"
#include "devices/wlan_usb/fw_protocol.h"
#include "devices/wlan_usb/fw_radio.h"
#include "devices/wlan_usb/fw_wfd.h"
#include "devices/wlan_usb/wpa_authenticator.h"
#include "devices/wlan_usb/wpa_keys.h"
#include "devices/wlan_usb/wpa_supplicant.h"

namespace wlan_fw {

using MacAddress = std::array<std::uint8_t, 6>;

// One interface the firmware serves; commands, events and descriptors name it by (bss_type, bss_num).
struct InterfaceConfig {
    std::uint8_t bss_type = kBssTypeStation;
    std::uint8_t bss_num = 0;
    MacAddress mac{};
};

// The rate and transmit-power settings: the config's are what the firmware starts with, the state's what it runs with.
struct TxRateSettings {
    std::array<std::uint16_t, kRateBitmapCount> rate_bitmaps{0x000f, 0x00ff, 0xffff, 0, 0, 0, 0, 0, 0, 0};
    std::uint8_t tx_rate_index = 0;
    std::uint8_t tx_rate_info = 0;
    std::int16_t tx_power = 15;
    std::int8_t max_tx_power = 20;
    std::int8_t min_tx_power = 0;
};

// What the firmware reports about itself and starts with.
struct FirmwareConfig : TxRateSettings {
    MacAddress permanent_mac{0x02, 0x1e, 0x5a, 0x10, 0x00, 0x01};
    // Empty: a station, a micro-AP and three Wi-Fi Direct interfaces, addresses counted up from the permanent one.
    std::vector<InterfaceConfig> interfaces;
    std::uint16_t hw_if_version = 0x0001;
    std::uint16_t version = 0x0002;
    std::uint16_t region_code = 0x10;
    std::uint16_t antennas = 2;
    std::uint32_t fw_release = 0x0E0A0210;     // bytes A.B.C.D from the top
    std::uint32_t fw_capability = 0x00000F00;  // bits 8-11: the bands
    std::uint32_t ht_capability = 0x15810000;  // aggregates A-MPDUs (bit 28), as the adapter asks by default
    std::uint8_t mcs_support = 0x22;
    std::uint8_t hw_spec_extra = 0;
    std::uint16_t max_tx_buf_size = 4096;
    std::map<std::uint16_t, std::uint32_t> registers{{0x2188, 0x00000000}};
    std::string version_text;  // empty: made from fw_release
    std::string hardware_id = "TV-WLAN-USB-2B02";
    std::array<std::uint16_t, 4> boot_version{14, 10, 2, 16};  // major, minor, build, revision
    std::uint32_t boot_status_1 = 0;
    std::uint32_t boot_status_2 = 0;
    std::size_t eeprom_size = 512;  // filled with the low byte of each address
    // Virtual time between a command and its answer (0: answered inside handle_host_command).
    std::uint64_t answer_latency_ns = 0;
    // The networks on the air and the channels where a measurement finds radar.
    std::vector<RadioNetwork> neighbourhood;
    std::set<std::uint8_t> radar_channels;
};

std::vector<InterfaceConfig> default_interfaces(const MacAddress& permanent_mac);

// One custom-IE slot as the management IE list carries it.
struct CustomIe {
    std::uint16_t mask = 0;
    std::vector<std::uint8_t> ie;
};

// A simulated station of the micro-AP BSS that protects its link (WPA2 personal): its supplicant, the keys the
// handshake gave it, and what it opened of the access point's frames.
struct UapStationLink {
    std::string passphrase;  // the station's configuration, never sent anywhere
    std::shared_ptr<wpa::SupplicantCore> supplicant;  // shared by copies of the state (snapshots)
    std::optional<AirKey> pairwise;
    std::optional<AirKey> group;
    std::uint64_t tx_pn = 0;
    std::uint16_t sequence = 0;
    std::vector<std::vector<std::uint8_t>> received;  // data frames it opened, 802.11 and in the clear
    std::uint64_t undecryptable = 0;                  // protected frames it had no key for or that failed
};

// A micro-AP BSS: its configuration TLVs by type, whether it runs, its stations and those waiting for the host.
struct UapState {
    std::map<std::uint32_t, std::vector<std::uint8_t>> config;  // type << 16 | selector (antenna, key, protocol)
    bool started = false;
    std::vector<MacAddress> stations;
    std::map<MacAddress, std::vector<std::uint8_t>> waiting;  // address -> its association request (FC onward)
    std::vector<std::pair<MacAddress, std::uint16_t>> refused;  // address, status code the host gave
    // Stations in power save: the unicast frames the host sends them wait here, in order, until they wake.
    std::set<MacAddress> dozing;
    std::vector<std::pair<MacAddress, std::vector<std::uint8_t>>> buffered;
    // Unicast frames that reached a station of the BSS, in order; and those lost because it left while dozing.
    std::vector<std::pair<MacAddress, std::vector<std::uint8_t>>> delivered;
    std::size_t dropped_for_leavers = 0;
    std::uint16_t frame_sequence = 0;  // of the management frames a Wi-Fi Direct group passes up
    // Stations that protect their link, by address, from their request until they leave.
    std::map<MacAddress, UapStationLink> links;
    std::uint64_t tx_pn = 0;              // the access point's last packet number
    std::uint16_t sequence = 0;           // its next sequence number
    std::uint64_t rx_undecryptable = 0;   // stations' protected frames no installed key opened
    std::uint64_t unprotected_refused = 0;  // stations' plain data (not EAPOL) once their key is installed
    bool frames_80211 = true;             // the form the host's frames come in
};

// A key the host installed: its type (0 WEP, 1 TKIP, 2 AES-CCMP, 3 WAPI, 4 BIP), key info bits, the WEP index or
// group key index, the peer (all 0xFF for group keys) and the key bytes.
struct InstalledKey {
    std::uint16_t type = 0;
    std::uint16_t info = 0;
    std::uint8_t index = 0;
    MacAddress peer{};
    std::vector<std::uint8_t> key;
    bool default_key = false;  // WEP: the key the station sends with
    bool pairwise() const { return (info & 0x0002) != 0 && type != 0; }
};

// A station interface's link to a network of the neighbourhood.
struct StationLink {
    enum class Kind : std::uint8_t { none, infrastructure, ad_hoc_started, ad_hoc_joined };
    Kind kind = Kind::none;
    MacAddress bssid{};
    std::string ssid;
    std::uint8_t channel = 0;
    std::uint16_t aid = 0;
    bool qos = false;             // both sides asked for WMM: data goes as QoS data with its TID
    std::size_t network = 0;      // the joined access point in the neighbourhood
    std::uint16_t sequence = 0;   // the station's next sequence number
    std::uint64_t tx_pn = 0;      // the station's last packet number
    std::uint64_t rx_undecryptable = 0;  // protected frames no installed key opened
    std::uint64_t generation = 0;        // which link: work scheduled for an earlier one is dropped
    bool connected() const { return kind != Kind::none; }
};

using Authenticator = wpa::Authenticator;

// The access point's side of the link: the keys it protects and checks the station's frames with, and what it got.
struct AccessPointSide {
    Authenticator authenticator;
    std::optional<AirKey> pairwise;
    std::optional<AirKey> group;
    std::uint64_t tx_pn = 0;
    std::uint16_t sequence = 0;
    std::vector<std::vector<std::uint8_t>> received;  // the station's data frames, decrypted
    std::uint64_t undecryptable = 0;         // protected frames that did not decrypt or failed their check
    std::uint64_t unprotected_refused = 0;   // plain data (not EAPOL) while the link asks for protection
};

struct InterfaceState {
    std::uint8_t bss_type = 0;
    std::uint8_t bss_num = 0;
    MacAddress mac{};
    std::optional<std::uint16_t> mac_control;
    std::optional<std::uint8_t> bss_mode;
    std::map<std::uint16_t, CustomIe> custom_ies;  // by slot index
    UapState uap;
    std::vector<InstalledKey> keys;                // what KEY_MATERIAL installed and not yet removed
    std::uint16_t wfd_mode = 0;                    // the last Wi-Fi Direct mode set
    StationLink link;
    AccessPointSide ap;
};

struct PowerSaveState {
    std::uint16_t bitmap = 0;
    std::array<std::uint16_t, 7>
        station_params{};  // null interval, multiple DTIM, beacon miss, listen, ad hoc awake, mode, delay
    std::uint16_t deep_sleep_idle_time = 0;
    std::optional<std::array<std::uint32_t, 3>> uap_sleep_params;
    std::optional<std::array<std::uint32_t, 3>> uap_inactivity_params;
    bool asleep = false;
    std::uint32_t sleep_confirms_accepted = 0;
    std::uint32_t sleep_confirms_refused = 0;
    std::uint8_t sleep_confirm_bss_type = 0;  // who confirmed, for the awake event
    std::uint8_t sleep_confirm_bss_num = 0;
};

struct HostSleepState {
    bool configured = false;  // conditions other than cancel are set
    bool activated = false;   // the host is asleep; the next event or received frame wakes it
    std::uint32_t conditions = kHsConditionsCancel;
    std::uint8_t gpio = 0;
    std::uint8_t gap = 0;
    std::optional<std::uint32_t> dtim_interval;
    std::optional<std::uint32_t> inactivity_timeout;
    std::vector<std::uint8_t> arp_filter;
    std::uint32_t activations = 0;
    std::uint32_t host_wakeups = 0;
};

struct SleepParams {
    std::uint16_t value_1 = 0;
    std::uint16_t value_2 = 0;
    std::uint16_t value_3 = 0;
    std::uint8_t control_1 = 0;
    std::uint8_t control_2 = 0;
    std::uint16_t value_4 = 0;
};

struct PowerGroup {
    std::uint8_t modulation_class = 0;
    std::uint8_t first_rate = 0;
    std::uint8_t last_rate = 0;
    std::int8_t power_step = 0;
    std::int8_t power_min = 0;
    std::int8_t power_max = 0;
    std::uint8_t ht_bandwidth = 0;
};

struct HeartBeatState {
    std::uint16_t host_period = 0;    // 100 ms units; the host's own beat
    std::uint16_t device_period = 0;  // 100 ms units; 0: the firmware raises no beat
    std::uint16_t third = 0;
    bool silent = false;  // the device has gone quiet: beats are due but not raised
    std::uint64_t beats_raised = 0;
    std::uint64_t generation = 0;  // a new period or a shutdown ends the beats of the old one
};

struct NetMonitorState {
    std::uint16_t enable = 0;
    std::uint16_t filter = 0;
    std::uint8_t band = 0;  // bits 0-1 radio type, 4-5 channel width
    std::uint8_t channel = 0;
};

struct TimesliceState {
    std::uint32_t radio_temperature = 41;
    std::uint32_t min_switch = 0;
    std::uint32_t max_switch = 0;
    std::uint32_t avg_switch = 0;
    std::uint32_t switches = 0;
    std::vector<std::array<std::uint32_t, 4>> slices;  // min, max, average length, count
};

// The receive filters the firmware applies to the peer's frames besides the MAC control word and monitor mode.
struct RxFilterState {
    std::vector<MacAddress> multicast;                      // the last multicast list set
    std::vector<std::vector<std::uint8_t>> coalesce_rules;  // each rule's TLV value as sent
    std::vector<std::uint8_t> mef_program;                  // 0x009a, kept opaque
    std::vector<std::uint8_t> mef_enh_program;              // 0x0109 as last sent; emptied by a delete
    struct WakeFilter {
        std::uint32_t pattern_id = 0;
        std::uint32_t pattern_type = 0;  // the wake-condition bit it reports
        std::uint8_t expression_kind = 0;
        std::vector<std::uint8_t> expression;
    };
    std::vector<WakeFilter> wake_filters;                   // 0x0109 records held, one per pattern id
    std::uint32_t wake_patterns = 0;                        // enabled wake patterns
    std::uint32_t wake_reason = 0;                          // answered to a wake-reason get
    std::uint32_t wake_pattern_id = 0;
    std::uint32_t wake_third = 0;                           // the count of wake-ups
};

// Whether a wake filter's expression matches a frame in its 802.3 form (SNAP header, ethertype at 20).
bool wake_filter_matches(const RxFilterState::WakeFilter& filter, std::span<const std::uint8_t> frame);

// The firmware's WMM state: admission per AC, the AP's parameter element and the host's traffic streams.
struct WmmState {
    struct AcStatus {
        std::uint8_t disabled = 0;
        std::uint8_t flow_required = 0;
        std::uint8_t flow_created = 0;
    };
    std::array<AcStatus, 4> ac_status{};        // BK, BE, VI, VO
    std::vector<std::uint8_t> param_ie;         // the element's body from the OUI on (24 bytes), empty when none
    std::vector<std::vector<std::uint8_t>> tspecs;  // TSPECs of the traffic streams added and not deleted
    std::uint8_t addts_ieee_status = 0;         // the AP's answer to an ADDTS
    std::array<std::uint8_t, 10> queue_config{};
    std::uint32_t queue_stats_seen = 0;
    std::uint32_t ts_status_seen = 0;
};

struct FirmwareState : TxRateSettings {
    bool initialised = false;  // INIT seen since power-up or SHUTDOWN
    std::vector<InterfaceState> interfaces;
    std::map<std::uint16_t, std::uint32_t> registers;
    std::map<std::uint16_t, std::uint16_t> snmp;
    std::uint16_t subscribed_events = 0;
    std::uint8_t low_rssi_threshold = 0;
    std::uint8_t low_rssi_frequency = 0;
    std::uint8_t event_0008_value = 0;
    std::uint16_t tx_buf_size = 2048;
    bool amsdu_enabled = false;
    std::uint32_t cfg_0x119 = 0;
    std::optional<std::array<std::uint32_t, 6>> association_timing;
    std::uint16_t ibss_coalescing = 0;
    std::uint16_t sleep_period = 0;
    SleepParams sleep_params;
    PowerSaveState power_save;
    HostSleepState host_sleep;
    // Information and maintenance.
    std::array<std::uint32_t, kLogCounters> log_counters{};
    std::array<std::uint32_t, kStatsCounters> stats_counters{};
    std::array<std::uint16_t, kEapolCounters> eapol_counters{};
    std::array<std::uint8_t, kLinkStatsPayloadSize> link_stats{};
    TimesliceState timeslices;
    std::array<std::map<std::uint16_t, std::uint8_t>, 4> byte_registers;  // REG_ACCESS_2 to 5
    std::vector<std::uint8_t> eeprom;
    std::map<std::uint32_t, std::uint32_t> memory;
    std::vector<std::vector<std::uint8_t>> code_upgrade_blocks;
    std::array<std::uint16_t, 4> inactivity_timeouts{};
    std::uint16_t ht_tx_cap = 0;   // 802.11n configuration (0x00CD)
    std::uint16_t ht_tx_info = 0;
    std::uint16_t clock_1 = 0;
    std::uint16_t clock_2 = 0;
    std::vector<std::uint16_t> clocks;
    std::uint16_t module_type = 0;
    std::array<std::uint16_t, 2> func_if_ctrl{};
    std::uint32_t leaky_ap_period = 0;
    std::vector<MacAddress> authorized_devices;
    std::vector<std::pair<MacAddress, std::uint16_t>> deauthentications;  // peer, reason
    std::uint32_t ad_hoc_stops = 0;
    // Radio.
    bool radio_on = true;
    std::uint16_t rf_channel = 6;
    std::uint16_t rf_type = 0;
    std::uint16_t antenna_mode = 1;
    std::uint32_t tx_power_mode = 0;  // 0 automatic
    std::vector<PowerGroup> power_groups;
    std::uint16_t rssi_factor_1 = 8;
    std::uint16_t rssi_factor_2 = 8;
    // data RSSI last, data NF last, data RSSI average, data NF average, then the same four of beacons
    std::array<std::int16_t, 8> signal{-55, -92, -57, -91, -50, -90, -52, -90};
    HeartBeatState heart_beat;
    NetMonitorState net_monitor;
    RxFilterState rx_filter;
    WmmState wmm;
    RadioState radio;  // scans, 802.11d/h/n extras, background scan (fw_scan_commands.cpp)
    WfdState wfd;      // Wi-Fi Direct parameters, modes, action frames and peers (fw_wfd_commands.cpp)
};

// Every command transfer that carried a whole header, in arrival order.
struct ReceivedCommand {
    std::uint64_t time_ns = 0;
    std::uint16_t code = 0;
    std::uint16_t size = 0;
    std::uint16_t sequence = 0;
    std::uint16_t action = 0;         // the u16 behind the header, 0 when there is none
    std::vector<std::uint8_t> bytes;  // the command as sent, header included, type word left out
    std::uint16_t result = 0;         // what the firmware answered (or would have)
};

// Something the host sent that a real firmware would not accept.
struct ProtocolError {
    std::uint64_t time_ns = 0;
    std::uint8_t endpoint = 0;
    std::uint16_t code = 0;  // the command code, 0 when none could be read
    std::string what;
};

// A frame the host sent on the data endpoint, with its descriptor.
struct TransmittedFrame {
    std::uint64_t time_ns = 0;
    std::uint8_t bss_type = 0;
    std::uint8_t bss_num = 0;
    std::uint16_t pkt_type = 0;
    std::uint32_t tx_control = 0;
    std::uint8_t priority = 0;
    std::uint8_t flags = 0;
    std::uint8_t pkt_delay_2ms = 0;
    std::uint8_t is_80211_frame = 0;
    std::uint8_t tx_option = 0;  // station: tx option; micro-AP: the tx flag byte
    std::vector<std::uint8_t> frame;
    bool null_packet() const { return (flags & kTxPdFlagNullPacket) != 0; }
};

// A frame the firmware hands to the host; several make one aggregated transfer.
struct RxFrame {
    std::uint8_t bss_type = kBssTypeStation;
    std::uint8_t bss_num = 0;
    std::uint16_t pkt_type = 0;
    std::uint16_t seq_num = 0;
    std::uint8_t priority = 0;
    std::uint8_t rx_rate = 0;
    std::int8_t snr = 0;
    std::int8_t nf = 0;
    std::uint8_t ht_info = 0;
    std::uint8_t flags = 0;
    std::uint8_t byte_17 = 0;
    std::uint16_t pkt_offset = kRxPdSize;  // from the descriptor to the payload
    std::vector<std::uint8_t> payload;     // what rx_pkt_length counts (pad bytes included for type 0xE2)
};

// How the answer to a command goes wrong.
enum class FaultKind {
    late,             // answered after delay_ns
    silent,           // dropped: no state change, no answer
    error_result,     // refused with `result`, no state change
    too_short,        // the transfer is cut to keep_bytes (type word included)
    size_overrun,     // the size field claims size_excess more bytes than sent
    wrong_sequence,   // the sequence word is XORed with sequence_xor
    no_response_bit,  // the code comes back without bit 15
    oversize,         // padded with zeros to oversize_to bytes (type word included), size field to match
};

struct CommandFault {
    std::optional<std::uint16_t> code;  // nullopt: any command
    std::uint64_t nth = 1;              // the nth matching command from now (1 = the next)
    std::uint64_t count = 1;            // how many from the nth on; 0 = every one
    FaultKind kind = FaultKind::late;
    std::uint64_t delay_ns = 0;  // every kind but silent may also come late
    std::uint16_t result = kResultFailure;
    std::size_t keep_bytes = kTypeWordSize + 2;
    std::uint16_t size_excess = 64;
    std::uint16_t sequence_xor = 0x0F0F;
    std::size_t oversize_to = kTypeWordSize + kMaxCommandSize + 1;
};

class FirmwareSim {
public:
    // Gets every IN transfer the firmware produces: endpoint address and bytes.
    using InSink = std::function<void(std::uint8_t endpoint_address, std::vector<std::uint8_t> bytes)>;

    FirmwareSim(FirmwareConfig config, InSink sink);
    ~FirmwareSim();
    FirmwareSim(const FirmwareSim&) = delete;
    FirmwareSim& operator=(const FirmwareSim&) = delete;

    // A bulk OUT transfer on endpoint 1 (commands) or 2 (data); a zero-length transfer carries nothing.
    void handle_bulk_out(std::uint8_t endpoint_address, std::span<const std::uint8_t> bytes);
    void handle_host_command(std::span<const std::uint8_t> bulk_out_bytes);
    void handle_data_out(std::span<const std::uint8_t> bulk_out_bytes);

    // Events: type word, event word, body.
    void raise_event(std::uint16_t id, std::uint8_t bss_type, std::uint8_t bss_num,
                     std::span<const std::uint8_t> body = {}, std::uint64_t delay_ns = 0);
    // The WMM status changed: with the status TLVs (queue status of each AC and the parameter element, as the
    // WMM_GET_STATUS answer carries them) or empty, which makes the host ask for them.
    void raise_wmm_status_changed(std::uint8_t bss_type, std::uint8_t bss_num, bool with_status,
                                  std::span<const std::uint8_t> extra_tlvs = {});
    // The peer tore a block-ack agreement down: {one byte, peer address, DELBA parameter set}.
    void raise_peer_delba(std::uint8_t bss_type, std::uint8_t bss_num, const MacAddress& peer, std::uint8_t tid,
                          bool initiator);
    // The firmware wakes from power save and says so; false when it was not asleep.
    bool wake();
    // A debug record on the data endpoint (kind 2 carries text), as the firmware's trace sends it.
    void inject_debug_record(std::string_view text, std::uint8_t kind = kDebugRecordText, std::uint64_t delay_ns = 0);
    // The device goes quiet (its heart beats stop) or speaks again.
    void set_heart_beat_silent(bool silent);
    // Received frames, aggregated into one transfer on endpoint 0x82.
    void inject_rx(std::span<const RxFrame> frames, std::uint64_t delay_ns = 0);
    static std::vector<std::uint8_t> build_rx_transfer(std::span<const RxFrame> frames);
    // Scans and station events (fw_scan_commands.cpp): the background scan found something; the Wi-Fi Direct
    // peer-detect event; the channel switch announcement (the host reads bytes 6 and 7 of the event).
    void raise_bg_scan_report(std::uint8_t bss_type, std::uint8_t bss_num, std::uint64_t delay_ns = 0);
    void raise_peer_detected(std::uint8_t bss_type, std::uint8_t bss_num, const PeerReport& report,
                             std::uint64_t delay_ns = 0);
    void raise_channel_switch_announcement(std::uint8_t bss_type, std::uint8_t bss_num, std::uint8_t mode,
                                           std::uint8_t channel, std::uint8_t count, std::uint64_t delay_ns = 0);
    // A station on the air asks the micro-AP BSS to take it: its (re)association request (frame control, fixed
    // fields, elements) goes to the host; false when no BSS runs there or the BSS is full.
    // With a passphrase the station protects its link: once the host takes it, it answers the host's 4-way handshake
    // as supplicant and, keyed, protects what it sends and opens what it receives.
    bool uap_station_request(std::uint8_t bss_num, const MacAddress& station, std::span<const std::uint8_t> request,
                             std::string_view passphrase = {});
    // A station of the BSS sends an MSDU (LLC header and payload) to da through the access point: on the air as a
    // data frame to the DS, protected once the station holds its key; opened with the key the host installed for
    // the station and passed up as an 802.11 frame. False when the station is not in the BSS or the frame did not
    // reach the host.
    bool uap_station_send(std::uint8_t bss_num, const MacAddress& station, const MacAddress& da,
                          std::span<const std::uint8_t> msdu, std::uint64_t delay_ns = 0);
    // A station asks the group a Wi-Fi Direct interface owns to take it; its frames reach the host as received
    // management frames.
    // `sequence` is the frame's sequence number (a repeat keeps it). With a passphrase the station protects its link
    // as a micro-AP station does.
    bool wfd_station_request(std::uint8_t bss_num, const MacAddress& station, std::span<const std::uint8_t> request,
                             std::uint16_t sequence, std::string_view passphrase = {});
    // A station of the group sends an MSDU to da through the group owner, as uap_station_send does for the micro-AP.
    bool wfd_station_send(std::uint8_t bss_num, const MacAddress& station, const MacAddress& da,
                          std::span<const std::uint8_t> msdu, std::uint64_t delay_ns = 0);
    // A station of the group leaves it with this reason (its disconnect event goes to the host).
    bool wfd_station_leaves(std::uint8_t bss_num, const MacAddress& station, std::uint16_t reason);
    // A station of the BSS enters (true) or leaves power save; leaving, it gets what was held for it. False when
    // the station is not in the BSS.
    bool uap_station_power_save(std::uint8_t bss_num, const MacAddress& station, bool dozing);
    // Any bytes on an IN endpoint, for transfers no well-behaved firmware sends.
    void queue_raw_in(std::uint8_t endpoint_address, std::vector<std::uint8_t> bytes, std::uint64_t delay_ns = 0);

    void add_fault(const CommandFault& fault);
    void clear_faults();

    const FirmwareConfig& config() const { return config_; }
    const FirmwareState& state() const { return state_; }
    FirmwareState& state() { return state_; }
    const std::vector<ReceivedCommand>& commands() const { return commands_; }
    std::vector<std::uint16_t> command_codes() const;
    void clear_commands() { commands_.clear(); }
    const std::vector<ProtocolError>& protocol_errors() const { return protocol_errors_; }
    std::vector<ProtocolError> take_protocol_errors();
    // The latest record_limit frames sent, oldest first, so a long run's record stays bounded.
    const std::deque<TransmittedFrame>& transmitted() const { return transmitted_; }
    void clear_transmitted() { transmitted_.clear(); }
    std::size_t record_limit = 8192;
    // The station at the other end of the air: every data frame the host sent reaches it.
    // Every 802.11 frame on the air of a station interface's links (joining, data, leaving), in order.
    const std::vector<AirRecord>& air_log() const { return air_log_; }
    void clear_air_log() { air_log_.clear(); }
    // The joined network sends an MSDU (LLC header and payload) from sa to da with a TID: as QoS data when the link
    // has QoS, protected with the network's key. True when the station firmware opened it and passed it on.
    bool network_send(std::uint8_t bss_num, const MacAddress& da, const MacAddress& sa,
                      std::span<const std::uint8_t> msdu, std::uint8_t tid = 0, std::uint64_t delay_ns = 0);
    // The joined access point ends the link: deauthenticated (event 0x0008) or disassociated (0x0009) with a reason.
    bool network_leave(std::uint8_t bss_num, std::uint16_t reason, bool disassociate = false);
    // The group a Wi-Fi Direct client interface joined sends an MSDU to it, as network_send does for the station.
    bool wfd_network_send(std::uint8_t bss_num, const MacAddress& da, const MacAddress& sa,
                          std::span<const std::uint8_t> msdu);
    // The joined access point is no longer heard: the link ends with the link-lost event.
    bool network_lost(std::uint8_t bss_num);
    // An access point's signal fades or rises (dBm without its sign). For the joined one the signal answers
    // follow, and a subscribed low-beacon-RSSI event is raised once the signal is weaker than its threshold.
    bool set_network_signal(const MacAddress& bssid, std::uint8_t signal);
    // A received frame of the link failed its TKIP MIC check: unicast or group.
    bool network_mic_failure(std::uint8_t bss_num, bool group);
    // The access point of a WPA or WPA2 link hands out a new group key (group key handshake); false without one.
    bool network_rekey_group(std::uint8_t bss_num);
    // The keys installed on an interface, for display: type, index, peer and length, never the key bytes.
    std::vector<std::string> installed_key_list(std::uint8_t bss_type, std::uint8_t bss_num) const;
    // A wake filter matched a frame while the host slept: the reason and pattern the wake-reason get answers.
    void note_wake(std::uint32_t pattern_type, std::uint32_t pattern_id) {
        state_.rx_filter.wake_reason = pattern_type;
        state_.rx_filter.wake_pattern_id = pattern_id;
        ++state_.rx_filter.wake_third;
    }
    AirPeer& air_peer() { return air_peer_; }
    const AirPeer& air_peer() const { return air_peer_; }
    // Answers and transfers waiting on the virtual clock.
    std::size_t scheduled_transfers() const { return scheduled_.size(); }

private:
    struct Request {
        HostCmdHeader header{};
        std::span<const std::uint8_t> command;  // header included; header.size bytes once the size checked out
        InterfaceState* iface = nullptr;
    };
    struct Reply {
        std::uint16_t result = kResultSuccess;
        std::vector<std::uint8_t> response;  // header room included; the header is written when framed
        bool none = false;                   // the command is not answered
        std::uint64_t delay_ns = 0;          // the answer waits this long besides the latency (a scan's dwell)
    };
    using Handler = Reply (FirmwareSim::*)(const Request&);
    struct HandlerEntry {
        Cmd code;
        const char* name;
        Handler handler;
    };
    struct FaultRule {
        CommandFault fault;
        std::uint64_t seen = 0;
    };
    static const HandlerEntry* find_handler(std::uint16_t code);
    static const HandlerEntry* find_scan_handler(std::uint16_t code);
    static const HandlerEntry* find_wfd_handler(std::uint16_t code);
    Reply cmd_wfd_params_config(const Request& request);
    Reply cmd_wfd_mode_cfg(const Request& request);
    Reply cmd_wfd_action_frame(const Request& request);
    Reply cmd_multi_chan_cfg(const Request& request);

    static std::uint64_t now_ns();
    void report(std::uint8_t endpoint, std::uint16_t code, std::string what);
    void report(const Request& request, std::string what);
    // A Wi-Fi Direct find phase's probe request and the peers' probe responses, in the Wi-Fi Direct air log.
    void log_wfd_probes(const InterfaceState& iface, std::span<const Heard> heard);
    InterfaceState* find_interface(std::uint8_t bss_type, std::uint8_t bss_num);
    std::optional<CommandFault> take_fault(std::uint16_t code);
    void check_command_order(std::uint16_t code, std::uint16_t sequence);
    Reply process(const Request& request, const std::optional<CommandFault>& fault);
    std::vector<std::uint8_t> frame_response(const Request& request, const Reply& reply,
                                             const std::optional<CommandFault>& fault) const;
    // answer_token: non-zero for the answer to a command (see unanswered_token_).
    void emit(std::uint8_t endpoint, std::vector<std::uint8_t> bytes, std::uint64_t delay_ns,
              std::uint64_t answer_token);
    void deliver(std::uint8_t endpoint, std::vector<std::uint8_t> bytes, std::uint64_t answer_token);

    // Replies.
    static Reply echo(const Request& request, std::uint16_t result = kResultSuccess);
    Reply malformed(const Request& request, std::string what);
    Reply unsupported(const Request& request, std::string what);
    bool expect_size(const Request& request, std::size_t size);
    bool expect_action(const Request& request, std::initializer_list<std::uint16_t> actions);
    // The action word of a command of exactly `size` bytes, when it is one of `actions` (else reported).
    std::optional<std::uint16_t> fixed_action(const Request& request, std::size_t size,
                                              std::initializer_list<std::uint16_t> actions = {kActGet, kActSet});
    // An answer that opens with the action word.
    static Reply action_reply(std::uint16_t action);

    // One handler per command code.
    Reply cmd_get_hw_spec(const Request& request);
    Reply cmd_snmp_mib(const Request& request);
    Reply cmd_reg_access_1(const Request& request);
    Reply cmd_rf_tx_power(const Request& request);
    Reply cmd_mac_control(const Request& request);
    // Receive filters (fw_rx_traffic.cpp).
    Reply cmd_multicast_adr(const Request& request);
    Reply cmd_mef_cfg(const Request& request);
    Reply cmd_mef_cfg_enh(const Request& request);
    void hold_wake_filter(std::span<const std::uint8_t> program);
    Reply cmd_coalesce_cfg(const Request& request);
    Reply cmd_wowlan_pattern(const Request& request);
    Reply cmd_mac_address(const Request& request);
    Reply cmd_sleep_params(const Request& request);
    Reply cmd_sleep_period(const Request& request);
    Reply cmd_subscribe_event(const Request& request);
    Reply cmd_tx_rate_query(const Request& request);
    Reply cmd_ibss_coalescing_status(const Request& request);
    Reply cmd_ver_ext(const Request& request);
    Reply cmd_init(const Request& request);
    Reply cmd_shutdown(const Request& request);
    Reply cmd_uap_sys_configure(const Request& request);
    Reply cmd_uap_bss_start(const Request& request);
    Reply cmd_uap_bss_stop(const Request& request);
    Reply cmd_uap_sta_list(const Request& request);
    Reply cmd_uap_sta_deauth(const Request& request);
    Reply cmd_uap_assoc_decision(const Request& request);
    bool uap_request_checked(const Request& request);
    void uap_station_left(InterfaceState& iface, const MacAddress& station, std::uint16_t reason);
    void uap_forget_held(UapState& uap, const MacAddress* station);
    void uap_take_frame(InterfaceState& iface, const TransmittedFrame& frame);
    // The micro-AP's side of the air (fw_uap_air.cpp): a frame the host sent, protected with the host's key for its
    // receiver and logged, then opened by the station (or every keyed station, for a group frame); a station's
    // supplicant set up once the host takes it; the security element the BSS advertises.
    void uap_air_send(InterfaceState& iface, std::span<const std::uint8_t> frame, bool is_80211);
    void uap_station_opens(InterfaceState& iface, const MacAddress& station, UapStationLink& link,
                           std::span<const std::uint8_t> air);
    void uap_station_taken(InterfaceState& iface, const MacAddress& station, std::span<const std::uint8_t> request);
    // A station's request waits for the host's decision; with a passphrase the station will protect its link.
    void uap_station_waits(UapState& uap, const MacAddress& station, std::span<const std::uint8_t> request,
                           std::string_view passphrase);
    // A station of a running BSS (micro-AP or Wi-Fi Direct group) sends through its access point.
    bool bss_station_send(InterfaceState& iface, const MacAddress& station, const MacAddress& da,
                          std::span<const std::uint8_t> msdu, std::uint64_t delay_ns);
    // The interface runs a BSS: a micro-AP, or a Wi-Fi Direct interface in the access-point mode.
    static bool runs_bss(const InterfaceState& iface);
    std::vector<std::uint8_t> uap_security_element(const UapState& uap) const;
    // The response to a station the host decided on (aid counts from 1), then a beacon (fw_uap_frames.cpp).
    void uap_answer_station(InterfaceState& iface, const MacAddress& station, std::span<const std::uint8_t> request,
                            std::uint16_t status, std::uint16_t aid);
    // A management frame of a Wi-Fi Direct group as the host receives it (four-address form).
    void wfd_group_frame(InterfaceState& iface, std::uint8_t fc, const MacAddress& da, const MacAddress& sa,
                         std::span<const std::uint8_t> body, std::uint16_t sequence);
    // The BSS's SSID: the configured one, else (a Wi-Fi Direct group) the group id's.
    std::vector<std::uint8_t> uap_ssid(const InterfaceState& iface) const;
    Reply cmd_association_timing(const Request& request);
    Reply cmd_soft_reset(const Request& request);
    Reply cmd_tx_rate_cfg(const Request& request);
    Reply cmd_recfg_tx_buf(const Request& request);
    Reply cmd_amsdu_aggr_ctrl(const Request& request);
    Reply cmd_ps_mode_enh(const Request& request);
    Reply sleep_confirm(const Request& request);
    Reply cmd_hs_cfg(const Request& request);
    Reply cmd_cfg_0x119(const Request& request);
    Reply cmd_get_log(const Request& request);
    Reply cmd_get_stats(const Request& request);
    Reply cmd_reg_access_byte(const Request& request);
    Reply cmd_radio_control(const Request& request);
    Reply cmd_rf_channel(const Request& request);
    Reply cmd_rf_antenna(const Request& request);
    Reply cmd_deauthenticate(const Request& request);
    // Joining and leaving networks (fw_join_commands.cpp).
    static const HandlerEntry* find_join_handler(std::uint16_t code);
    Reply cmd_associate(const Request& request);
    Reply cmd_ad_hoc_start(const Request& request);
    Reply cmd_ad_hoc_join(const Request& request);
    static const char* ad_hoc_fault(const Request& request, std::size_t size, std::size_t bss_type_at);
    void end_link(InterfaceState& iface);
    void log_air(bool from_station, std::vector<std::uint8_t> frame);
    std::uint16_t authenticate(InterfaceState& iface, RadioNetwork& network, std::uint16_t algorithm);
    // A data frame the host sent on a joined station interface: on the air as the link wants it, to the network.
    void send_on_link(InterfaceState& iface, const TransmittedFrame& frame, AirFrame& air);
    // The joined network's side of a link (the station's or a Wi-Fi Direct client's): it sends an MSDU, or ends
    // the link with a deauthentication (or disassociation) and its event.
    bool link_send(InterfaceState& iface, const MacAddress& da, const MacAddress& sa, std::span<const std::uint8_t> msdu,
                   std::uint8_t tid, std::uint64_t delay_ns);
    bool link_leave(InterfaceState& iface, std::uint16_t reason, bool disassociate);
    std::optional<AirKey> station_tx_key(const InterfaceState& iface) const;
    std::optional<AirKey> station_rx_key(const InterfaceState& iface, std::span<const std::uint8_t> frame) const;
    // The authenticator of a WPA or WPA2 link (fw_authenticator.cpp).
    void authenticator_start(InterfaceState& iface, const RadioNetwork& network);
    void authenticator_take(InterfaceState& iface, std::span<const std::uint8_t> eapol);
    void authenticator_schedule(InterfaceState& iface, std::uint64_t delay_ns);
    Reply cmd_key_material(const Request& request);
    Reply cmd_leaky_ap_detection(const Request& request);
    Reply cmd_ad_hoc_stop(const Request& request);
    Reply cmd_eeprom_read(const Request& request);
    Reply cmd_code_upgrade(const Request& request);
    Reply cmd_mem_access(const Request& request);
    Reply cmd_inactivity_timeout(const Request& request);
    Reply cmd_11n_cfg(const Request& request);
    Reply cmd_sysclock_cfg(const Request& request);
    Reply cmd_module_type(const Request& request);
    Reply cmd_rssi_info(const Request& request);
    Reply cmd_func_if_ctrl(const Request& request);
    Reply cmd_tx_power_cfg(const Request& request);
    Reply cmd_get_link_stats(const Request& request);
    Reply cmd_heart_beat(const Request& request);
    Reply cmd_bss_mode(const Request& request);
    Reply cmd_mgmt_ie_list(const Request& request);
    Reply cmd_net_monitor(const Request& request);
    Reply cmd_timeslice_stats(const Request& request);
    Reply cmd_authorized_devices(const Request& request);
    Reply cmd_device_boot_status(const Request& request);
    // WMM and block-ack commands (fw_wmm_commands.cpp).
    Reply cmd_wmm_ts_status(const Request& request);
    Reply cmd_wmm_addts(const Request& request);
    Reply cmd_wmm_delts(const Request& request);
    Reply cmd_wmm_queue_config(const Request& request);
    Reply cmd_wmm_get_status(const Request& request);
    Reply cmd_wmm_queue_stats(const Request& request);
    Reply cmd_addba_req(const Request& request);
    Reply cmd_addba_rsp(const Request& request);
    Reply cmd_delba(const Request& request);
    std::vector<std::uint8_t> wmm_status_tlvs() const;
    // Scan, 802.11d/h/n extras and background-scan commands (fw_scan_commands.cpp).
    Reply cmd_scan(const Request& request);
    Reply cmd_domain_info(const Request& request);
    Reply cmd_tpc_info(const Request& request);
    Reply cmd_tpc_request(const Request& request);
    Reply cmd_chan_sw_ann(const Request& request);
    Reply cmd_meas_request(const Request& request);
    Reply cmd_meas_get_report(const Request& request);
    Reply cmd_bg_scan_config(const Request& request);
    Reply cmd_bg_scan_query(const Request& request);
    Reply cmd_2040_coex(const Request& request);
    Reply cmd_tx_bf_cfg(const Request& request);
    // Raises the next heart beat of the current period one period from now.
    void schedule_heart_beat(std::uint8_t bss_type, std::uint8_t bss_num);

    FirmwareConfig config_;
    InSink sink_;
    FirmwareState state_;
    std::vector<ReceivedCommand> commands_;
    std::vector<ProtocolError> protocol_errors_;
    std::deque<TransmittedFrame> transmitted_;
    AirPeer air_peer_;
    std::vector<AirRecord> air_log_;
    std::uint64_t link_generation_ = 0;
    std::vector<FaultRule> faults_;
    std::set<std::uint64_t> scheduled_;  // machine event ids of transfers still to come
    std::optional<std::uint8_t> last_counter_;
    // The last command whose answer has not gone out yet: the host sends nothing else meanwhile, unless its
    // command timer ran out.
    std::uint64_t next_answer_token_ = 1;
    std::uint64_t unanswered_token_ = 0;
    std::uint16_t unanswered_code_ = 0;
    std::uint64_t unanswered_since_ns_ = 0;
};

}  // namespace wlan_fw
