// Scenario wlan_connect: the station scans, connects to a WPA2 network through the connect OID with the host's
// supplicant running the handshake, passes frames both ways, disconnects (the keys leave the firmware) and joins an
// ad hoc cell and passes frames both ways with it. The air and what NDIS sent and received go to capture files the
// packet analyser decrypts.
#include <memory>
#include <string>
#include <vector>

#include "devices/wlan_usb/fw_air_crypto.h"
#include "devices/wlan_usb/fw_radio.h"
#include "devices/wlan_usb/wlan_usb_device.h"
#include "platform/dot11.h"
#include "scenario.h"
#include "wlan_capture.h"
#include "wlan_device_options.h"
#include "wlan_station.h"
#include "wlan_supplicant.h"

namespace {

namespace nb = wlan_fw::neighbourhood;

constexpr USHORT kEtherType = 0x88B5;  // local experimental: analysers show the payload as data
constexpr tools::Mac kStation{0x02, 0xA0, 0xC6, 0x00, 0x00, 0x01};
constexpr tools::Mac kWiredHost{0x02, 0x57, 0x49, 0x52, 0x45, 0x44};  // behind the access point
constexpr tools::Mac kCellPeer{0x02, 0x43, 0x45, 0x4C, 0x4C, 0x01};   // another station of the ad hoc cell
constexpr std::uint64_t kHandshakeTimeoutNs = 5ull * 1000 * 1000 * 1000;
constexpr std::uint64_t kAirTimeNs = 10ull * 1000 * 1000;

// LLC/SNAP with the EtherType, then numbered bytes: `size` bytes in all.
host::Frame msdu(std::size_t size, UCHAR seed) {
    host::Frame body = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, static_cast<UCHAR>(kEtherType >> 8),
                        static_cast<UCHAR>(kEtherType & 0xFF)};
    for (UCHAR i = seed; body.size() < size; ++i) body.push_back(i);
    return body;
}

// A data frame from the station to `da` through the access point `bssid`.
host::Frame to_ds_frame(const tools::Mac& bssid, const tools::Mac& da, const host::Frame& body) {
    host::Frame frame(24 + body.size(), 0);
    frame[0] = 0x08;
    frame[1] = 0x01;
    std::copy(bssid.begin(), bssid.end(), frame.begin() + 4);
    std::copy(kStation.begin(), kStation.end(), frame.begin() + 10);
    std::copy(da.begin(), da.end(), frame.begin() + 16);
    std::copy(body.begin(), body.end(), frame.begin() + 24);
    return frame;
}

// A data frame from the station to `da` in the ad hoc cell `bssid`.
host::Frame ibss_frame(const tools::Mac& bssid, const tools::Mac& da, const host::Frame& body) {
    host::Frame frame(24 + body.size(), 0);
    frame[0] = 0x08;
    std::copy(da.begin(), da.end(), frame.begin() + 4);
    std::copy(kStation.begin(), kStation.end(), frame.begin() + 10);
    std::copy(bssid.begin(), bssid.end(), frame.begin() + 16);
    std::copy(body.begin(), body.end(), frame.begin() + 24);
    return frame;
}

// The body of an 802.11 data frame (after its header), empty when it has none.
host::Frame body_of(std::span<const std::uint8_t> frame) {
    const std::size_t header = wlan_fw::dot11_header_length(frame);
    return header == 0 ? host::Frame{} : host::Frame(frame.begin() + static_cast<std::ptrdiff_t>(header), frame.end());
}

bool sends_completed(host::Adapter& adapter, const std::vector<std::uint64_t>& ids) {
    for (auto id : ids) {
        const host::SendRecord* record = adapter.send_record(id);
        if (record == nullptr || !record->completed || record->status != NDIS_STATUS_SUCCESS) return false;
    }
    return true;
}

void tell_firmware_keys(tools::ScenarioContext& context, wlan_fw::FirmwareSim& firmware, const std::string& when) {
    const auto keys = firmware.installed_key_list(wlan_fw::kBssTypeStation, 0);
    context.transcript.say("firmware keys " + when + ": " + (keys.empty() ? "none" : std::to_string(keys.size())));
    for (const auto& key : keys) context.transcript.say("  " + key);
}

// Frames both ways with the network the station is on: `sent` from NDIS, opened by the network's side byte for
// byte, then MSDUs of `sizes` from `peer`, indicated to NDIS byte for byte. Both directions go to the NDIS capture.
bool pass_frames(tools::ScenarioContext& context, host::Adapter& adapter, wlan_fw::FirmwareSim& firmware,
                 tools::CaptureFile& ndis, const std::vector<host::Frame>& sent, const tools::Mac& peer,
                 std::initializer_list<std::size_t> sizes, const std::string& who) {
    bool ok = true;
    const auto& opened = firmware.state().interfaces.at(0).ap.received;
    const std::size_t opened_before = opened.size();
    const auto ids = adapter.send(sent);
    // Every wait has its bound: a device fault may keep a transfer or a frame back for good.
    ok &= context.wait_for("the sends completed", [&] { return sends_completed(adapter, ids); }, 1'000'000'000);
    context.machine.advance(kAirTimeNs);
    context.transcript.flush(context.ndis);
    std::size_t identical_up = 0;
    for (std::size_t i = 0; i < sent.size() && opened_before + i < opened.size(); ++i)
        if (body_of(opened[opened_before + i]) == body_of(sent[i])) ++identical_up;
    context.transcript.say("station to " + who + ": " + std::to_string(sent.size()) + " frame(s) sent by NDIS, " +
                           std::to_string(opened.size() - opened_before) + " opened (" + std::to_string(identical_up) +
                           " byte for byte)");
    ok &= context.expect_true("sends completed with success", sends_completed(adapter, ids), "completed",
                              "not all completed with success");
    ok &= context.expect_equal<std::size_t>("frames opened byte for byte by the " + who, sent.size(), identical_up);
    for (auto id : ids)
        if (const host::SendRecord* record = adapter.send_record(id))
            for (const auto& frame : record->frames) ndis.write(record->completed_at_ns, frame);

    std::vector<host::Frame> from_network;
    const std::size_t receives_before = adapter.receives().size();
    for (std::size_t size : sizes) {
        from_network.push_back(msdu(size, static_cast<UCHAR>(size + 1)));
        firmware.network_send(0, kStation, peer, from_network.back());
    }
    ok &= context.wait_for("the frames from the " + who + " indicated",
                           [&] { return adapter.receives().size() >= receives_before + from_network.size(); },
                           1'000'000'000);
    context.transcript.flush(context.ndis);
    std::size_t identical_down = 0;
    for (std::size_t i = 0; i < from_network.size() && receives_before + i < adapter.receives().size(); ++i) {
        const auto& frames = adapter.receives()[receives_before + i].frames;
        if (frames.size() == 1 && body_of(frames[0]) == from_network[i]) ++identical_down;
    }
    const std::size_t indicated = adapter.receives().size() - receives_before;
    for (std::size_t i = receives_before; i < adapter.receives().size(); ++i)
        for (const auto& frame : adapter.receives()[i].frames) ndis.write(adapter.receives()[i].at_ns, frame);
    adapter.return_receives();
    context.transcript.flush(context.ndis);
    context.transcript.say(who + " to station: " + std::to_string(from_network.size()) + " frame(s) on the air, " +
                           std::to_string(indicated) + " indicated to NDIS (" + std::to_string(identical_down) +
                           " byte for byte)");
    ok &= context.expect_equal<std::size_t>("frames from the " + who + " indicated byte for byte", from_network.size(),
                                            identical_down);
    return ok;
}

// The scenario's steps on a running adapter; false when a check failed. The caller halts and unloads either way.
bool run_steps(tools::ScenarioContext& context, host::Adapter& adapter, wlan_fw::FirmwareSim& firmware) {
    bool ok = true;
    const std::string air_path = context.capture_path("air", "wlan_connect_air.pcap");
    const std::string ndis_path = context.capture_path("ndis", "wlan_connect_ndis.pcap");
    auto air = std::make_unique<tools::CaptureFile>(air_path, tools::kLinkTypeIeee80211);
    auto ndis = std::make_unique<tools::CaptureFile>(ndis_path, tools::kLinkTypeIeee80211);
    ok &= context.expect_true("capture files open", air->is_open() && ndis->is_open(), "open",
                              "not open (is the packet-capture library there?)");

    // Scan, then the WPA2 network's profile and the connect request.
    ok &= tools::scan_networks(context, adapter);
    tools::StationProfile wpa2;
    wpa2.ssid = "TV-WPA2";
    wpa2.auth_algorithm = DOT11_AUTH_ALGO_RSNA_PSK;
    wpa2.unicast_cipher = DOT11_CIPHER_ALGO_CCMP;
    wpa2.multicast_cipher = DOT11_CIPHER_ALGO_CCMP;
    ok &= tools::set_station_profile(context, adapter, wpa2);
    const tools::ConnectOutcome connected = tools::connect_station(context, adapter);
    ok &= context.expect_true("connect request completed", connected.completed, "completed", "still pending");
    ok &= context.expect_status("connect request", NDIS_STATUS_SUCCESS, connected.oid_status);
    ok &= context.expect_true("associated", connected.associated, "associated", "not associated");
    ok &= context.expect_true("connected", connected.connected, "connected", "not connected");
    if (!ok) return false;

    // The operating system's part: the 4-way handshake through the driver's data path and key OIDs.
    const std::vector<std::uint8_t> ssid(wpa2.ssid.begin(), wpa2.ssid.end());
    auto core = tools::SupplicantCore::make(nb::kWpa2Passphrase, ssid, kStation);
    ok &= context.expect_true("supplicant keyed", core.has_value(), "keyed", "refused the passphrase");
    if (!ok) return false;
    tools::WlanSupplicant supplicant(context.machine, adapter, std::move(*core));
    ok &= context.expect_true("supplicant associated", supplicant.associated(), "associated", "no association");
    const bool handshake = supplicant.run_handshake(kHandshakeTimeoutNs);
    context.transcript.flush(context.ndis);
    for (const std::string& line : supplicant.core().events()) context.transcript.say("supplicant: " + line);
    std::string installed;
    for (const std::string& key : supplicant.installed()) installed += (installed.empty() ? "" : ", ") + key;
    context.transcript.say("supplicant: keys installed: " + (installed.empty() ? std::string("none") : installed));
    ok &= context.expect_true("handshake", handshake, "complete", tools::to_string(supplicant.core().state()));
    tell_firmware_keys(context, firmware, "after the handshake");
    if (!ok) return false;

    // Frames both ways: NDIS to the access point's wired host, and back.
    std::vector<host::Frame> sent;
    for (std::size_t size : {64, 300, 1500})
        sent.push_back(to_ds_frame(connected.bssid, kWiredHost, msdu(size, static_cast<UCHAR>(size))));
    ok &= pass_frames(context, adapter, firmware, *ndis, sent, kWiredHost, {128, 1024}, "access point");

    // The operating system ends the connection: the disassociation, and the keys leave the firmware.
    ok &= tools::disconnect_station(context, adapter);
    context.machine.advance(kAirTimeNs);
    context.transcript.flush(context.ndis);
    tell_firmware_keys(context, firmware, "after the disconnect");
    ok &= context.expect_equal<std::size_t>("firmware keys after the disconnect", 0,
                                            firmware.installed_key_list(wlan_fw::kBssTypeStation, 0).size());

    // The air so far, as a monitor heard it: the handshake, then protected data.
    for (const wlan_fw::AirRecord& record : firmware.air_log()) air->write(record.time_ns, record.frame);
    firmware.clear_air_log();

    // An ad hoc cell: joined through the same connect request with an independent profile.
    tools::StationProfile cell;
    cell.ssid = "TV-AdHoc";
    cell.bss_type = 2;
    ok &= tools::set_station_profile(context, adapter, cell);
    const tools::ConnectOutcome joined = tools::connect_station(context, adapter);
    ok &= context.expect_status("ad hoc connect request", NDIS_STATUS_SUCCESS, joined.oid_status);
    ok &= context.expect_true("ad hoc cell joined", joined.connected, "joined", "not joined");
    if (joined.connected) {
        // Frames both ways with a station of the cell, in the clear.
        std::vector<host::Frame> to_cell;
        for (std::size_t size : {100, 700})
            to_cell.push_back(ibss_frame(nb::kAdHoc, kCellPeer, msdu(size, static_cast<UCHAR>(size))));
        ok &= pass_frames(context, adapter, firmware, *ndis, to_cell, kCellPeer, {200, 900}, "cell's station");
    }
    ok &= tools::disconnect_station(context, adapter);
    for (const wlan_fw::AirRecord& record : firmware.air_log()) air->write(record.time_ns, record.frame);

    const std::size_t air_frames = air->records();
    const std::size_t ndis_frames = ndis->records();
    const bool written = air->is_open() && ndis->is_open();
    air.reset();
    ndis.reset();
    if (written)
        context.transcript.say("capture files: " + air_path + " (" + std::to_string(air_frames) +
                               " 802.11 frame(s) on the air), " + ndis_path + " (" + std::to_string(ndis_frames) +
                               " frame(s) NDIS sent and received)");

    return ok;
}

[[maybe_unused]] const bool wlan_connect_captures = tools::register_capture_kinds("wlan_connect", {"air", "ndis"});

}  // namespace

NDIS_HOST_SCENARIO(wlan_connect, "tevwlan",
                   "scan, WPA2 connect with the host's supplicant, frames both ways, disconnect, then an ad hoc "
                   "cell and its frames") {
    tools::expect_connect_errors(context);
    host::Driver* driver = tools::load_wlan_driver(context);
    if (driver == nullptr) return false;

    wlan_usb::WlanUsbConfig device_config;
    if (!tools::wlan_device_config(context, wlan_usb::Personality::firmware, device_config)) return false;
    device_config.firmware.neighbourhood = wlan_fw::connect_neighbourhood();
    tools::WlanRig rig(context, device_config);
    host::Adapter* started = rig.start(*driver, {{"NetworkAddress", "02A0C6000001"}});
    if (started == nullptr) return false;
    host::Adapter& adapter = *started;
    wlan_fw::FirmwareSim& firmware = *rig.device.firmware();
    const bool ok = run_steps(context, adapter, firmware);
    tools::unload_wlan_driver(context, *driver, adapter);
    return ok;
}
