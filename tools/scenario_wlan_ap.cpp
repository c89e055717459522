// Scenario wlan_ap: the adapter as a WPA2-personal access point: a created MAC in access-point mode, the start, two
// simulated stations joining by the host's decision and keyed by the host's 4-way handshake (a third, with a wrong
// passphrase, refused), a station's frame to NDIS, NDIS to a station in power save, station to station through the
// bridge, one station disassociated by NDIS, the reset that stops the access point, the port back in station mode,
// and the halt. The air goes to a capture file the packet analyser decrypts with the passphrase and the SSID.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "devices/wlan_usb/fw_air_crypto.h"
#include "devices/wlan_usb/wlan_usb_device.h"
#include "host/usb_bus.h"
#include "platform/dot11.h"
#include "scenario.h"
#include "wlan_authenticator.h"
#include "wlan_capture.h"
#include "wlan_device_options.h"
#include "wlan_station.h"

namespace {

constexpr NDIS_OID kCreateMac = 0x0E040101;
constexpr NDIS_OID kOperationMode = 0x0D010308;
constexpr NDIS_OID kDesiredSsidList = 0x0E01017C;
constexpr NDIS_OID kStartAp = 0x0E030102;
constexpr NDIS_OID kDecision = 0x0E030106;
constexpr NDIS_OID kDisassociate = 0x0E030105;
constexpr NDIS_OID kPeerInfo = 0x0E030108;
constexpr NDIS_STATUS kRequestReceived = 0x4003000E;
constexpr NDIS_STATUS kCompletion = 0x4003000F;
constexpr NDIS_STATUS kDisassociation = 0x40030008;
constexpr ULONG kOperationModeStation = 0x00000004;
constexpr ULONG kOperationModeAp = 0x00000008;
constexpr std::uint16_t kRxPacketTypeAmsdu = 0x00E6;
const wlan_fw::MacAddress kStationA = {0x02, 0x57, 0x41, 0x00, 0x00, 0x0A};
const wlan_fw::MacAddress kStationB = {0x02, 0x57, 0x41, 0x00, 0x00, 0x0B};
const wlan_fw::MacAddress kStationC = {0x02, 0x57, 0x41, 0x00, 0x00, 0x0C};
// The network's passphrase, and the one station C was given.
constexpr char kPassphrase[] = "tevap-passphrase";
constexpr char kWrongPassphrase[] = "not-the-passphrase";
// A WPA2 association request: frame control, capability (ESS, privacy), listen interval, SSID "tevap", four rates,
// the RSN element of PSK with CCMP.
const std::vector<UCHAR> kAssocRequest = {0x00, 0x00, 0x11, 0x00, 0x0A, 0x00, 0x00, 0x05, 't',  'e',  'v',  'a',
                                          'p',  0x01, 0x04, 0x82, 0x84, 0x8B, 0x96, 0x30, 0x14, 0x01, 0x00, 0x00,
                                          0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00,
                                          0x0F, 0xAC, 0x02, 0x00, 0x00};
constexpr std::uint64_t kHandshakeTimeoutNs = 10ull * 1000 * 1000 * 1000;
const std::vector<UCHAR> kLlcScenarioType = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};

std::vector<UCHAR> u32_bytes(std::vector<UCHAR> bytes, std::size_t offset, ULONG value) {
    if (bytes.size() < offset + 4) bytes.resize(offset + 4, 0);
    std::memcpy(bytes.data() + offset, &value, 4);
    return bytes;
}

ULONG u32_at(const std::vector<UCHAR>& bytes, std::size_t offset) {
    ULONG value = 0;
    if (bytes.size() >= offset + 4) std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

std::string mac_text(const UCHAR* mac) {
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

std::vector<UCHAR> numbered(std::size_t count, UCHAR first) {
    std::vector<UCHAR> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<UCHAR>(first + i);
    return bytes;
}

// The header of a QoS data frame with the given DS bits, three addresses, sequence control 0 and the TID; `amsdu`
// marks its body as an A-MSDU.
std::vector<UCHAR> qos_header(UCHAR ds_bits, const UCHAR* a1, const UCHAR* a2, const UCHAR* a3, UCHAR tid,
                              bool amsdu) {
    std::vector<UCHAR> h(26, 0);
    h[0] = 0x88;
    h[1] = ds_bits;
    std::copy(a1, a1 + 6, h.begin() + 4);
    std::copy(a2, a2 + 6, h.begin() + 10);
    std::copy(a3, a3 + 6, h.begin() + 16);
    h[24] = static_cast<UCHAR>(tid | (amsdu ? 0x80 : 0));
    return h;
}

// One A-MSDU subframe: destination, source, length, LLC/SNAP with the scenario's EtherType and the payload,
// padded to four bytes unless it is the last.
std::vector<UCHAR> amsdu_subframe(const UCHAR* da, const UCHAR* sa, const std::vector<UCHAR>& payload, bool last) {
    std::vector<UCHAR> s(da, da + 6);
    s.insert(s.end(), sa, sa + 6);
    const std::size_t length = 8 + payload.size();
    s.push_back(static_cast<UCHAR>(length >> 8));
    s.push_back(static_cast<UCHAR>(length));
    s.insert(s.end(), {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5});
    s.insert(s.end(), payload.begin(), payload.end());
    while (!last && s.size() % 4 != 0) s.push_back(0);
    return s;
}

}  // namespace

NDIS_HOST_SCENARIO(wlan_ap, "tevwlan",
                   "a WPA2 access point: a created MAC, two stations joining by decision and keyed by the host's "
                   "handshake (one with a wrong passphrase refused), frames both ways and bridged, a disassociation "
                   "and the stop") {
    context.enable_traces("tevwlan");
    context.transcript.expect_error("Hardware_status: 0x0", "the hardware status is logged at error level always");
    context.transcript.expect_error("returning status= NDIS_STATUS_PENDING",
                                    "an OID that pends is logged at error level; the start completes later");
    context.transcript.expect_error("Previous Peer adress is not cleared in Rx Context",
                                    "the receive module keeps one peer address: each station's pairwise key on the "
                                    "access point's port replaces the one before");
    host::Driver* driver = context.load_driver("tevwlan");
    if (driver == nullptr) return false;

    wlan_usb::WlanUsbConfig device_config;
    if (!tools::wlan_device_config(context, wlan_usb::Personality::firmware, device_config)) return false;
    tools::WlanRig rig(context, device_config);
    if (!tools::apply_wlan_faults(context, rig.device)) return false;
    rig.device.plug();
    host::Adapter& adapter = driver->add_adapter(rig.adapter_config({{"NetworkAddress", "02A0C6000001"}}));
    // A refused initialise leaves the adapter halted: nothing to restart.
    bool ok = context.expect_status("initialise", NDIS_STATUS_SUCCESS, adapter.initialize());
    ok = ok && context.expect_status("restart", NDIS_STATUS_SUCCESS, adapter.restart());
    context.transcript.flush(context.ndis);
    if (!ok) return false;
    wlan_fw::FirmwareSim& firmware = *rig.device.firmware();

    // The access point's own port: a created MAC, active once the driver's work item raised its PnP event.
    const host::OidResult created = adapter.method(kCreateMac, {}, 16);
    context.machine.advance(10'000'000);
    context.transcript.flush(context.ndis);
    ok &= context.expect_status("create MAC", NDIS_STATUS_SUCCESS, created.status);
    const NDIS_PORT_NUMBER port = u32_at(created.data, 4);
    UCHAR bssid[6] = {};
    if (created.data.size() >= 14) std::memcpy(bssid, created.data.data() + 8, 6);
    ok &= context.expect_true("port active", adapter.ports().count(port) != 0 && adapter.ports().at(port), "active",
                              "not active");
    context.transcript.say("access point port " + std::to_string(port) + ", BSSID " + mac_text(bssid));
    ok &= context.expect_status("operation mode ExtAP", NDIS_STATUS_SUCCESS,
                                adapter.set(kOperationMode, u32_bytes({}, 4, kOperationModeAp), port).status);
    std::vector<UCHAR> ssids = {0x80, 1, 48, 0, 1, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 't', 'e', 'v', 'a', 'p'};
    ssids.resize(12 + 36, 0);
    ok &= context.expect_status("SSID \"tevap\"", NDIS_STATUS_SUCCESS, adapter.set(kDesiredSsidList, ssids, port).status);
    // WPA2 personal with CCMP: the firmware learns the security, the host keeps the handshake.
    ok &= context.expect_status("authentication WPA2-PSK", NDIS_STATUS_SUCCESS,
                                adapter.set(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM,
                                            tools::algorithm_list_buffer(DOT11_AUTH_ALGO_RSNA_PSK), port).status);
    for (NDIS_OID cipher : {OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM})
        ok &= context.expect_status("cipher CCMP", NDIS_STATUS_SUCCESS,
                                    adapter.set(cipher, tools::algorithm_list_buffer(DOT11_CIPHER_ALGO_CCMP), port).status);

    // The host's decision follows each incoming request at once.
    std::vector<std::uint64_t> decisions;
    adapter.set_status_observer([&](const host::StatusRecord& record) {
        if (record.code != kRequestReceived || record.buffer.size() < 10) return;
        std::vector<UCHAR> decision(24, 0);
        decision[0] = 0x80, decision[1] = 1, decision[2] = 24;
        std::copy(record.buffer.begin() + 4, record.buffer.begin() + 10, decision.begin() + 4);
        decision[10] = 1;
        host::OidRequestArgs args;
        args.type = NdisRequestSetInformation;
        args.oid = kDecision;
        args.input = decision;
        args.port = port;
        decisions.push_back(adapter.issue(args));
    });

    ok &= context.expect_status("start the access point", NDIS_STATUS_SUCCESS, adapter.set(kStartAp, {}, port).status);
    context.transcript.flush(context.ndis);

    // The operating system's authenticator hears of each association the access point completes.
    const std::vector<std::uint8_t> ssid_bytes = {'t', 'e', 'v', 'a', 'p'};
    wlan_fw::MacAddress bssid_mac{};
    std::copy(bssid, bssid + 6, bssid_mac.begin());
    tools::WlanAuthenticator authenticator(context.machine, adapter, port, kPassphrase, ssid_bytes, bssid_mac,
                                           tools::rsn_psk_ccmp_element());
    for (const auto& [station, passphrase] : {std::pair{kStationA, kPassphrase}, std::pair{kStationB, kPassphrase},
                                              std::pair{kStationC, kWrongPassphrase}}) {
        ok &= context.expect_true("station " + mac_text(station.data()) + " asks to join",
                                  firmware.uap_station_request(0, station, kAssocRequest, passphrase), "asked",
                                  "refused");
        context.machine.advance(50'000'000);
        context.transcript.flush(context.ndis);
    }
    std::size_t accepted = 0;
    for (auto id : decisions) accepted += adapter.oid(id).completed && adapter.oid(id).status == NDIS_STATUS_SUCCESS;
    std::size_t completions = 0;
    for (const auto& s : adapter.status_indications()) completions += s.code == kCompletion && u32_at(s.buffer, 12) == 0;
    context.transcript.say(std::to_string(accepted) + " decision(s) accepted, " + std::to_string(completions) +
                           " association(s) completed, " + std::to_string(firmware.state().interfaces[1].uap.stations.size()) +
                           " station(s) in the BSS");
    ok &= context.expect_equal<std::size_t>("associations completed", 3, completions);

    // The operating system's part: the 4-way handshake with each station through the port's data path and key
    // OIDs. Station C's passphrase makes other keys: its answers never check out and it is sent away.
    ok &= context.expect_equal<std::size_t>("handshakes started", 3, authenticator.start_associated());
    authenticator.run(kHandshakeTimeoutNs);
    context.machine.advance(20'000'000);
    context.transcript.flush(context.ndis);
    for (const std::string& line : authenticator.events()) context.transcript.say("authenticator: " + line);
    for (const auto& peer : authenticator.peers()) {
        const bool wanted = peer->address != kStationC;
        ok &= context.expect_true("station " + mac_text(peer->address.data()) + (wanted ? " keyed" : " refused"),
                                  wanted ? peer->keyed : peer->refused && !peer->keyed, "as expected",
                                  peer->keyed ? "keyed" : (peer->refused ? "refused" : "neither"));
    }
    const auto& links = firmware.state().interfaces[1].uap.links;
    std::size_t stations_keyed = 0;
    for (const auto& station : {kStationA, kStationB}) {
        const auto link = links.find(station);
        stations_keyed += link != links.end() && link->second.pairwise && link->second.group;
    }
    context.transcript.say(std::to_string(stations_keyed) + " station(s) keyed on their side, " +
                           std::to_string(firmware.state().interfaces[1].uap.stations.size()) +
                           " station(s) in the BSS");
    ok &= context.expect_equal<std::size_t>("stations keyed on their side", 2, stations_keyed);
    const host::OidResult peers = adapter.query(kPeerInfo, 16 + 352 * 2, port);
    ok &= context.expect_equal<ULONG>("peers listed", 2, u32_at(peers.data, 4));
    std::size_t disassociations_before = 0;
    for (const auto& s : adapter.status_indications()) disassociations_before += s.code == kDisassociation;

    // Station A to NDIS: protected on the air, opened by the firmware, on the access point's port as station A
    // sent it.
    const std::size_t received_before = adapter.receives().size();
    std::vector<UCHAR> to_ap = kLlcScenarioType;
    const std::vector<UCHAR> to_ap_body = numbered(64, 0x10);
    to_ap.insert(to_ap.end(), to_ap_body.begin(), to_ap_body.end());
    ok &= context.expect_true("station A sends", firmware.uap_station_send(0, kStationA, bssid_mac, to_ap), "sent",
                              "not taken");
    // Bounded: an access point that did not start indicates nothing.
    ok &= context.wait_for("a frame from station A indicated",
                           [&] { return adapter.receives().size() > received_before; }, 1'000'000'000);
    context.transcript.flush(context.ndis);
    const std::size_t identical = tools::indicated_from_station(adapter, received_before, port, kStationA, to_ap);
    context.transcript.say("station A to NDIS: " + std::to_string(identical) + " frame(s) indicated on port " +
                           std::to_string(port) + " byte for byte");
    ok &= context.expect_equal<std::size_t>("frames indicated byte for byte", 1, identical);
    adapter.return_receives();

    // NDIS to station B, which is in power save: the send completes, the firmware holds the frame until B wakes.
    firmware.clear_transmitted();
    ok &= context.expect_true("station B dozes", firmware.uap_station_power_save(0, kStationB, true), "dozing",
                              "not in the BSS");
    host::SendOptions options;
    options.port = port;
    const host::Frame to_b = tools::native_data_frame(0x02, kStationB.data(), bssid, bssid, 100, 0x20);
    const auto sent = adapter.send({to_b}, options);
    context.machine.advance(20'000'000);
    context.transcript.flush(context.ndis);
    const std::size_t send_completed = tools::sends_succeeded(adapter, sent);
    std::size_t to_b_on_air = 0;
    for (const auto& t : firmware.transmitted()) to_b_on_air += t.bss_type == 1;
    const auto& uap = firmware.state().interfaces[1].uap;
    const std::size_t held = uap.buffered.size();
    firmware.uap_station_power_save(0, kStationB, false);
    std::size_t reached_b = 0;
    for (const auto& [station, frame] : uap.delivered) reached_b += station == kStationB && frame == to_b;
    // B opened it with its own key: the frame in the clear, byte for byte.
    std::size_t opened_by_b = 0;
    if (const auto link = uap.links.find(kStationB); link != uap.links.end())
        opened_by_b = tools::opened_as(link->second.received, to_b);
    context.transcript.say("NDIS to station B: " + std::to_string(send_completed) + " send(s) completed, " +
                           std::to_string(to_b_on_air) + " frame(s) into the BSS, " + std::to_string(held) +
                           " held while B dozed, " + std::to_string(reached_b) + " reached B byte for byte on waking, " +
                           std::to_string(opened_by_b) + " opened by B with its key");
    ok &= context.expect_equal<std::size_t>("sends completed", 1, send_completed);
    ok &= context.expect_equal<std::size_t>("frames into the BSS for station B", 1, to_b_on_air);
    ok &= context.expect_equal<std::size_t>("frames held while B dozed", 1, held);
    ok &= context.expect_equal<std::size_t>("frames that reached B on waking", 1, reached_b);
    ok &= context.expect_equal<std::size_t>("frames B opened with its key", 1, opened_by_b);

    // Station A to station B through the bridge: an A-MSDU whose subframe for B goes back onto the air from the
    // access point (and not to NDIS), and whose broadcast subframe goes both ways.
    firmware.clear_transmitted();
    const std::size_t received_before_bridge = adapter.receives().size();
    const UCHAR broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::vector<UCHAR> to_b_body = numbered(40, 0x40);
    const std::vector<UCHAR> to_all_body = numbered(30, 0x70);
    wlan_fw::RxFrame amsdu;
    amsdu.bss_type = 1;
    amsdu.pkt_type = kRxPacketTypeAmsdu;
    amsdu.priority = 5;
    amsdu.payload = qos_header(0x01, bssid, kStationA.data(), bssid, 0x5, true);
    for (const auto& [da, body, last] : {std::tuple{kStationB.data(), &to_b_body, false},
                                         std::tuple{broadcast, &to_all_body, true}}) {
        const std::vector<UCHAR> sub = amsdu_subframe(da, kStationA.data(), *body, last);
        amsdu.payload.insert(amsdu.payload.end(), sub.begin(), sub.end());
    }
    // The firmware hands the A-MSDU to the host opened; on the air it went out under station A's pairwise key.
    std::vector<wlan_fw::AirRecord> sent_by_stations;
    auto& station_links = firmware.state().interfaces[1].uap.links;
    if (const auto link = station_links.find(kStationA); link != station_links.end() && link->second.pairwise) {
        std::vector<std::uint8_t> sealed =
            wlan_fw::protect(amsdu.payload, *link->second.pairwise, ++link->second.tx_pn);
        if (!sealed.empty()) sent_by_stations.push_back({context.machine.now_ns(), false, std::move(sealed)});
    }
    ok &= context.expect_equal<std::size_t>("station A's A-MSDU sealed for the air", 1, sent_by_stations.size());
    firmware.inject_rx(std::vector<wlan_fw::RxFrame>{amsdu});
    context.machine.advance(20'000'000);
    context.transcript.flush(context.ndis);
    // What the bridge sends: from the access point, to the destination, from station A, one MSDU each.
    std::vector<UCHAR> expect_b = qos_header(0x02, kStationB.data(), bssid, kStationA.data(), 0x5, false);
    std::vector<UCHAR> expect_all = qos_header(0x02, broadcast, bssid, kStationA.data(), 0x5, false);
    for (auto [frame, body] : {std::pair{&expect_b, &to_b_body}, std::pair{&expect_all, &to_all_body}}) {
        frame->insert(frame->end(), {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5});
        frame->insert(frame->end(), body->begin(), body->end());
    }
    std::vector<std::vector<UCHAR>> bridged;
    for (const auto& t : firmware.transmitted())
        if (t.bss_type == 1) bridged.push_back(t.frame);
    std::size_t up = 0;
    for (std::size_t i = received_before_bridge; i < adapter.receives().size(); ++i)
        up += adapter.receives()[i].frames.size();
    adapter.return_receives();
    const bool b_bridged = std::count(bridged.begin(), bridged.end(), expect_b) == 1;
    const bool all_bridged = std::count(bridged.begin(), bridged.end(), expect_all) == 1;
    context.transcript.say("station A to station B: " + std::to_string(bridged.size()) +
                           " frame(s) bridged onto the air (" + (b_bridged ? "B's" : "not B's") + " and " +
                           (all_bridged ? "the broadcast" : "not the broadcast") + " byte for byte), " +
                           std::to_string(up) + " indicated to NDIS");
    ok &= context.expect_equal<std::size_t>("frames bridged onto the air", 2, bridged.size());
    ok &= context.expect_true("B's frame bridged byte for byte", b_bridged, "bridged", "not bridged");
    ok &= context.expect_true("the broadcast bridged byte for byte", all_bridged, "bridged", "not bridged");
    ok &= context.expect_equal<std::size_t>("frames indicated to NDIS (the broadcast only)", 1, up);

    // NDIS disassociates station A: deauthenticated in the firmware and indicated.
    std::vector<UCHAR> request(12, 0);
    request[0] = 0x80, request[1] = 1, request[2] = 12;
    std::copy(kStationA.begin(), kStationA.end(), request.begin() + 4);
    request[10] = 3;
    ok &= context.expect_status("disassociate station A", NDIS_STATUS_SUCCESS,
                                adapter.set(kDisassociate, request, port).status);
    context.machine.advance(20'000'000);
    context.transcript.flush(context.ndis);
    std::size_t disassociations = 0;
    for (const auto& s : adapter.status_indications()) disassociations += s.code == kDisassociation;
    ok &= context.expect_equal<std::size_t>("disassociations indicated", 1, disassociations - disassociations_before);

    // NDIS stops the access point with a MAC reset of its port (station B leaves with its indication) and turns the
    // port back into a station.
    ok &= tools::reset_port(context, adapter, port, "access point's");
    disassociations = 0;
    for (const auto& s : adapter.status_indications()) disassociations += s.code == kDisassociation;
    ok &= context.expect_equal<std::size_t>("disassociations after the stop", 2, disassociations - disassociations_before);
    ok &= context.expect_true("the BSS stopped", !firmware.state().interfaces[1].uap.started, "stopped", "running");
    ok &= context.expect_status("operation mode ExtSTA", NDIS_STATUS_SUCCESS,
                                adapter.set(kOperationMode, u32_bytes({}, 4, kOperationModeStation), port).status);
    const host::OidResult mode = adapter.query(kOperationMode, 8, port);
    ok &= context.expect_equal<ULONG>("the port's operation mode", kOperationModeStation, u32_at(mode.data, 4));
    context.transcript.flush(context.ndis);
    context.transcript.say(std::string("the reset stopped the access point (") +
                           (firmware.state().interfaces[1].uap.started ? "BSS still running" : "BSS stopped") +
                           "); port " + std::to_string(port) + " is back in station mode");

    // The air as a monitor heard it: the handshakes, then protected data both ways and the bridge's copies.
    const std::string air_path = context.capture_path("air", "wlan_ap_air.pcap");
    {
        tools::CaptureFile air(air_path, tools::kLinkTypeIeee80211);
        ok &= context.expect_true("capture file open", air.is_open(), "open",
                                  "not open (is the packet-capture library there?)");
        // In time order; what the firmware logged at the same moment came first.
        auto extra = sent_by_stations.begin();
        for (const wlan_fw::AirRecord& record : firmware.air_log()) {
            for (; extra != sent_by_stations.end() && extra->time_ns < record.time_ns; ++extra)
                air.write(extra->time_ns, extra->frame);
            air.write(record.time_ns, record.frame);
        }
        for (; extra != sent_by_stations.end(); ++extra) air.write(extra->time_ns, extra->frame);
        if (air.is_open())
            context.transcript.say("capture file: " + air_path + " (" + std::to_string(air.records()) +
                                   " 802.11 frame(s) on the air)");
    }

    // The halt deactivates and frees the port.
    adapter.set_status_observer(nullptr);
    adapter.halt();
    context.transcript.flush(context.ndis);
    ok &= context.expect_true("ports freed", adapter.ports().empty(), "none left", "some left");
    driver->unload();
    context.transcript.flush(context.ndis);
    context.disable_traces("tevwlan");
    return ok;
}

namespace {
[[maybe_unused]] const bool wlan_ap_captures = tools::register_capture_kinds("wlan_ap", {"air"});
}  // namespace
