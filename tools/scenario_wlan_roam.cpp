// Scenario wlan_roam: the station joins the WPA2 network on one access point and passes traffic; that access
// point's signal fades and the station roams to the second one of the same network (a new handshake), traffic goes
// on byte for byte with the frames lost during the roam counted; then the access point deauthenticates the station
// and no network is left to roam to, so the disconnection follows.
#include <string>
#include <vector>

#include "devices/wlan_usb/fw_radio.h"
#include "devices/wlan_usb/wlan_usb_device.h"
#include "platform/dot11.h"
#include "platform/dot11_status.h"
#include "scenario.h"
#include "wlan_capture.h"
#include "wlan_device_options.h"
#include "wlan_station.h"
#include "wlan_supplicant.h"

namespace {

constexpr tools::Mac kStation{0x02, 0xA0, 0xC6, 0x00, 0x00, 0x01};
constexpr tools::Mac kWiredHost{0x02, 0x57, 0x49, 0x52, 0x45, 0x44};
constexpr std::array<std::uint8_t, 6> kFirstAp{0x02, 0x52, 0x4D, 0x00, 0x00, 0x01};
constexpr std::array<std::uint8_t, 6> kSecondAp{0x02, 0x52, 0x4D, 0x00, 0x00, 0x02};
constexpr std::string_view kSsid = "TV-Roam";
constexpr std::string_view kPassphrase = "one network on two channels";
constexpr USHORT kEtherType = 0x88B5;
// Times are in nanoseconds: kSecond is one second and kFrameGapNs is 20 ms.
constexpr std::uint64_t kSecond = 1000ull * 1000 * 1000;
constexpr std::uint64_t kFrameGapNs = 20ull * 1000 * 1000;
constexpr std::uint8_t kFadedSignal = 88;  // -88 dBm: below the station's -80 dBm threshold
constexpr std::uint16_t kDeauthReason = 3;

// LLC/SNAP with the EtherType, then the frame's number and numbered bytes.
host::Frame msdu(std::size_t size, std::uint16_t number) {
    // The first ten bytes are the six LLC/SNAP bytes, then the EtherType high byte first, then the
    // frame number high byte first.
    host::Frame body = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, static_cast<UCHAR>(kEtherType >> 8),
                        static_cast<UCHAR>(kEtherType & 0xFF), static_cast<UCHAR>(number >> 8),
                        static_cast<UCHAR>(number)};
    // The filler starts at the low byte of the number, rises by one per byte and wraps at 256. For
    // example, msdu(200, 12) adds 190 bytes, 12 through 201.
    for (UCHAR i = static_cast<UCHAR>(number); body.size() < size; ++i) body.push_back(i);
    return body;
}

host::Frame body_of(std::span<const std::uint8_t> frame) {
    // When header length is zero the frame is unusable. Its body is then empty, so it matches none
    // of the frames sent.
    const std::size_t header = wlan_fw::dot11_header_length(frame);
    return header == 0 ? host::Frame{} : host::Frame(frame.begin() + static_cast<std::ptrdiff_t>(header), frame.end());
}

// The network sends `count` numbered frames to the station, one every 20 ms; how many NDIS received byte for byte.
std::size_t downstream(tools::ScenarioContext& context, host::Adapter& adapter, wlan_fw::FirmwareSim& firmware,
                       std::uint16_t first, std::size_t count, const std::function<void(std::size_t)>& between) {
    std::vector<host::Frame> sent;
    // Only receives recorded after this index are compared, so earlier deliveries do not count.
    const std::size_t before = adapter.receives().size();
    for (std::size_t i = 0; i < count; ++i) {
        sent.push_back(msdu(200, static_cast<std::uint16_t>(first + i)));
        firmware.network_send(0, kStation, kWiredHost, sent.back());
        context.machine.advance(kFrameGapNs);
        // between runs after each frame with that frame's index. The roam step uses it to fade the
        // first access point mid-stream.
        if (between) between(i);
    }
    // One extra gap after the last frame gives it time to arrive before the count.
    context.machine.advance(kFrameGapNs);
    std::size_t identical = 0;
    for (std::size_t r = before; r < adapter.receives().size(); ++r) {
        for (const auto& frame : adapter.receives()[r].frames) {
            const host::Frame body = body_of(frame);
            // Every received body is compared with every frame sent. Numbered bodies differ, so
            // each delivery matches at most one; a frame delivered twice would be counted twice.
            for (const host::Frame& s : sent) identical += body == s ? 1 : 0;
        }
    }
    // The receives are handed back to the driver once they have been compared.
    adapter.return_receives();
    return identical;
}

bool handshake(tools::ScenarioContext& context, host::Adapter& adapter, const std::string& when) {
    const std::vector<std::uint8_t> ssid(kSsid.begin(), kSsid.end());
    // The supplicant's core is keyed from the passphrase, the SSID and the station's address. An
    // empty result means the passphrase was refused.
    auto core = tools::SupplicantCore::make(kPassphrase, ssid, kStation);
    if (!context.expect_true("supplicant keyed " + when, core.has_value(), "keyed", "refused the passphrase")) return false;
    tools::WlanSupplicant supplicant(context.machine, adapter, std::move(*core));
    bool ok = context.expect_true("supplicant associated " + when, supplicant.associated(), "associated", "no association");
    // The handshake gets up to 5 s of machine time.
    const bool done = supplicant.run_handshake(5 * kSecond);
    context.transcript.flush(context.ndis);
    ok &= context.expect_true("handshake " + when, done, "complete", tools::to_string(supplicant.core().state()));
    return ok;
}

// The air as a monitor heard it, both handshakes included, so that an analyser checks them as in the other
// wireless scenarios; written at the end, whether or not a step failed.
struct AirCapture {
    // Members are set up in declaration order, so path exists before file is opened on it with the
    // 802.11 link type.
    AirCapture(tools::ScenarioContext& context, wlan_fw::FirmwareSim& firmware)
        : context(context), firmware(firmware), path(context.capture_path("air", "wlan_roam_air.pcap")),
          file(path, tools::kLinkTypeIeee80211) {}
    // The air log is written only here, so the capture holds every frame up to whichever return
    // left run_steps. The summary line appears only when the file is open.
    ~AirCapture() {
        for (const wlan_fw::AirRecord& record : firmware.air_log()) file.write(record.time_ns, record.frame);
        if (file.is_open())
            context.transcript.say("capture files: " + path + " (" + std::to_string(file.records()) +
                                   " 802.11 frame(s) on the air)");
    }
    AirCapture(const AirCapture&) = delete;
    AirCapture& operator=(const AirCapture&) = delete;

    tools::ScenarioContext& context;
    wlan_fw::FirmwareSim& firmware;
    const std::string path;
    tools::CaptureFile file;
};

bool run_steps(tools::ScenarioContext& context, host::Adapter& adapter, wlan_fw::FirmwareSim& firmware) {
    AirCapture air(context, firmware);
    // Without an open capture file nothing runs. The destructor then writes nothing and prints no
    // summary.
    if (!context.expect_true("capture file open", air.file.is_open(), "open",
                             "not open (is the packet-capture library there?)"))
        return false;
    bool ok = tools::scan_networks(context, adapter);
    tools::StationProfile wpa2;
    wpa2.ssid = std::string(kSsid);
    wpa2.auth_algorithm = DOT11_AUTH_ALGO_RSNA_PSK;
    wpa2.unicast_cipher = DOT11_CIPHER_ALGO_CCMP;
    wpa2.multicast_cipher = DOT11_CIPHER_ALGO_CCMP;
    ok &= tools::set_station_profile(context, adapter, wpa2);
    const tools::ConnectOutcome connected = tools::connect_station(context, adapter);
    ok &= context.expect_status("connect request", NDIS_STATUS_SUCCESS, connected.oid_status);
    // The first access point is expected because its signal, 45, means -45 dBm. That is stronger
    // than the second's -60 dBm in the neighbourhood below.
    ok &= context.expect_true("connected to the first access point", connected.bssid == kFirstAp,
                              tools::mac_text(kFirstAp.data()), tools::mac_text(connected.bssid.data()));
    if (!ok) return false;
    ok &= handshake(context, adapter, "with the first access point");
    if (!ok) return false;
    // Frames 0 to 9 go out before the roam, and all ten must arrive byte for byte.
    const std::size_t before_roam = downstream(context, adapter, firmware, 0, 10, nullptr);
    context.transcript.say("before the roam: 10 frame(s) from the network, " + std::to_string(before_roam) +
                           " received byte for byte");
    ok &= context.expect_equal<std::size_t>("frames before the roam", 10, before_roam);

    // The first access point fades while frames keep coming; the station roams to the second one.
    const std::size_t indications = adapter.status_indications().size();
    context.transcript.say("the first access point's signal fades to -" + std::to_string(kFadedSignal) + " dBm");
    // Frames 10 to 19 run through the roam. The fade hits after the third frame, at index 2.
    const std::size_t during_roam = downstream(context, adapter, firmware, 10, 10, [&](std::size_t i) {
        if (i == 2) firmware.set_network_signal(kFirstAp, kFadedSignal);
    });
    // The roam counts as done when interface 0's link names the second access point, waited for up
    // to 10 s.
    const bool roamed = context.wait_for(
        "the roaming completion", [&] { return firmware.state().interfaces.at(0).link.bssid == kSecondAp; },
        10 * kSecond);
    context.transcript.flush(context.ndis);
    // Only the status indications raised since the fade began are reported.
    tools::tell_indications(context, adapter, indications);
    ok &= context.expect_true("roamed to the second access point", roamed, tools::mac_text(kSecondAp.data()),
                              tools::mac_text(firmware.state().interfaces.at(0).link.bssid.data()));
    if (!ok) return false;
    ok &= handshake(context, adapter, "with the second access point");
    context.transcript.say("during the roam: 10 frame(s) from the network, " + std::to_string(during_roam) +
                           " received byte for byte, " + std::to_string(10 - during_roam) + " lost");
    // Frames 20 to 29 follow the second handshake, and all ten must arrive.
    const std::size_t after_roam = downstream(context, adapter, firmware, 20, 10, nullptr);
    context.transcript.say("after the roam: 10 frame(s) from the network, " + std::to_string(after_roam) +
                           " received byte for byte");
    ok &= context.expect_equal<std::size_t>("frames after the roam", 10, after_roam);

    // The second access point deauthenticates the station with nothing else on the air: the disconnection.
    for (auto& network : firmware.state().radio.networks) network.on_air = false;
    const std::size_t before_deauth = adapter.status_indications().size();
    context.transcript.say("the access point deauthenticates the station (reason " + std::to_string(kDeauthReason) +
                           ")");
    // network_leave returns false when the station has no link to leave.
    ok &= context.expect_true("deauthentication sent", firmware.network_leave(0, kDeauthReason), "sent", "no link");
    // The disconnection is taken as any roaming-completion indication raised after the
    // deauthentication, waited for up to 20 s.
    const bool disconnected = context.wait_for(
        "the disconnection",
        [&] {
            const auto& all = adapter.status_indications();
            std::size_t ends = 0;
            for (std::size_t i = before_deauth; i < all.size(); ++i)
                ends += all[i].code == NDIS_STATUS_DOT11_ROAMING_COMPLETION ? 1 : 0;
            return ends != 0;
        },
        20 * kSecond);
    context.transcript.flush(context.ndis);
    tools::tell_indications(context, adapter, before_deauth);
    ok &= context.expect_true("disconnected", disconnected, "disconnected", "still roaming");
    return ok;
}

std::vector<wlan_fw::RadioNetwork> roam_neighbourhood() {
    // Both networks share the SSID, the WPA2-CCMP security and the passphrase. They differ in
    // address, in the numeric argument (1 and 11) and in signal strength.
    wlan_fw::RadioNetwork first = wlan_fw::make_secured_network(kFirstAp, std::string(kSsid), 1,
                                                                wlan_fw::NetworkSecurity::wpa2_ccmp,
                                                                std::string(kPassphrase));
    first.signal = 45;
    wlan_fw::RadioNetwork second = wlan_fw::make_secured_network(kSecondAp, std::string(kSsid), 11,
                                                                 wlan_fw::NetworkSecurity::wpa2_ccmp,
                                                                 std::string(kPassphrase));
    second.signal = 60;
    return {first, second};
}

}  // namespace

// Registration runs during static initialisation, and the flag itself is never read.
[[maybe_unused]] const bool wlan_roam_captures = tools::register_capture_kinds("wlan_roam", {"air"});

NDIS_HOST_SCENARIO(wlan_roam, "tevwlan",
                   "WPA2 on one access point, its signal fades, roam to the second with traffic, then a deauthentication") {
    // Expected errors are registered before the driver loads. That includes the roam's pending
    // attempt and both logs of the empty search at the deauthentication.
    tools::expect_connect_errors(context);
    context.transcript.expect_error("pavo_bss_start returned pending!", "a roam's attempt that pends is logged at error level");
    context.transcript.expect_error("No roaming candidate detected!", "a roam search that finds nothing is logged at error level");
    context.transcript.expect_error("roam_to_profile() returned cstatus= CORA_STATUS_EMPTY",
                                    "the empty search again, from the roam's scan completion");
    host::Driver* driver = tools::load_wlan_driver(context);
    if (driver == nullptr) return false;
    wlan_usb::WlanUsbConfig device_config;
    if (!tools::wlan_device_config(context, wlan_usb::Personality::firmware, device_config)) return false;
    // The neighbourhood must be set before the rig is built from this configuration.
    device_config.firmware.neighbourhood = roam_neighbourhood();
    tools::WlanRig rig(context, device_config);
    // rig.start adds the adapter with the given address keyword and starts it. A null result ends
    // the scenario.
    host::Adapter* started = rig.start(*driver, {{"NetworkAddress", "02A0C6000001"}});
    if (started == nullptr) return false;
    host::Adapter& adapter = *started;
    // The device runs the firmware personality, so firmware() is dereferenced here. The steps'
    // result is kept so the driver unloads either way.
    const bool ok = run_steps(context, adapter, *rig.device.firmware());
    tools::unload_wlan_driver(context, *driver, adapter);
    return ok;
}
