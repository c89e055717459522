// Scenario wlan_sleep: the way to D3 and back with every role running. The station is connected, the soft access
// point and a Wi-Fi Direct group owner run and a scan is under way; D3 with a magic packet armed stops the access
// point, the group owner and the scan and arms host sleep; the access point's magic packet wakes the host; D0 tells
// NDIS the reason and the packet, the station is still connected, and NDIS starts its access point and group owner
// again.
#include <cstring>
#include <string>
#include <vector>

#include "devices/wlan_usb/fw_radio.h"
#include "devices/wlan_usb/fw_rx_traffic.h"
#include "devices/wlan_usb/wlan_usb_device.h"
#include "platform/dot11.h"
#include "platform/ndis_oid.h"
#include "scenario.h"
#include "wlan_device_options.h"
#include "wlan_station.h"
#include "wlan_wake_patterns.h"

namespace {

constexpr NDIS_OID kCreateMac = 0x0E040101;
constexpr NDIS_OID kOperationMode = 0x0D010308;
constexpr NDIS_OID kDesiredSsidList = 0x0E01017C;
constexpr NDIS_OID kStartAp = 0x0E030102;
constexpr ULONG kOperationModeAp = 0x00000008;
constexpr ULONG kOperationModeGroupOwner = 0x00000020;
constexpr ULONG kMagicPacketId = 5;
constexpr USHORT kMagicEtherType = 0x0842;

bool group_owner_runs(const wlan_fw::FirmwareSim& firmware) {
    for (const auto& i : firmware.state().interfaces) {
        if (i.bss_type == 2 && i.bss_mode == 2 && i.uap.started) return true;
    }
    return false;
}

bool access_point_runs(const wlan_fw::FirmwareSim& firmware) {
    for (const auto& i : firmware.state().interfaces) {
        if (i.bss_type == 1 && i.uap.started) return true;
    }
    return false;
}

}  // namespace

NDIS_HOST_SCENARIO(wlan_sleep, "tevwlan",
                   "station connected, soft AP and group owner running and a scan under way; D3 with a magic packet "
                   "armed; the access point's magic packet wakes the host; wake reason and packet, and the roles "
                   "back") {
    tools::Transcript& t = context.transcript;
    tools::expect_connect_errors(context);
    t.expect_error("enabled WOL packet patterns", "the PM parameters are logged at error level");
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
    bool ok = true;
    const UCHAR own_device[6] = {0x02, 0xA0, 0xC6, 0x00, 0x00, 0x01};

    // The station joins the open network.
    ok &= tools::scan_networks(context, adapter);
    tools::StationProfile open;
    open.ssid = "TV-Open";
    ok &= tools::set_station_profile(context, adapter, open);
    const tools::ConnectOutcome connected = tools::connect_station(context, adapter);
    ok &= context.expect_true("station connected", connected.connected, "connected", "not connected");

    // The soft access point on a created MAC.
    const host::OidResult created = adapter.method(kCreateMac, {}, 16);
    context.machine.advance(10'000'000);
    ok &= context.expect_status("create MAC", NDIS_STATUS_SUCCESS, created.status);
    NDIS_PORT_NUMBER port = 0;
    if (created.data.size() >= 8) std::memcpy(&port, created.data.data() + 4, 4);
    std::vector<UCHAR> mode(8, 0);  // reserved word, then the mode
    std::memcpy(mode.data() + 4, &kOperationModeAp, 4);
    ok &= context.expect_status("operation mode ExtAP", NDIS_STATUS_SUCCESS, adapter.set(kOperationMode, mode, port).status);
    std::vector<UCHAR> ssids = {0x80, 1, 48, 0, 1, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 't', 'e', 'v', 'a', 'p'};
    ssids.resize(12 + 36, 0);
    ok &= context.expect_status("SSID \"tevap\"", NDIS_STATUS_SUCCESS, adapter.set(kDesiredSsidList, ssids, port).status);
    ok &= context.expect_status("start the access point", NDIS_STATUS_SUCCESS, adapter.set(kStartAp, {}, port).status);
    t.say(std::string("soft access point on port ") + std::to_string(port) + ": " +
          (access_point_runs(firmware) ? "running" : "not running"));
    ok &= context.expect_true("access point running", access_point_runs(firmware), "running", "not running");

    // A Wi-Fi Direct group owner on a created MAC, its group named by its desired group id.
    std::vector<UCHAR> go_params = {0x80, 1, 8, 0, 0, 0, 0, 0};
    std::memcpy(go_params.data() + 4, &kOperationModeGroupOwner, 4);
    const host::OidResult go_created = adapter.method(kCreateMac, go_params, 16);
    context.machine.advance(10'000'000);
    ok &= context.expect_status("create MAC for the group owner", NDIS_STATUS_SUCCESS, go_created.status);
    NDIS_PORT_NUMBER go_port = 0;
    if (go_created.data.size() >= 8) std::memcpy(&go_port, go_created.data.data() + 4, 4);
    std::memcpy(mode.data() + 4, &kOperationModeGroupOwner, 4);
    ok &= context.expect_status("operation mode group owner", NDIS_STATUS_SUCCESS,
                                adapter.set(kOperationMode, mode, go_port).status);
    std::vector<UCHAR> group_id(44, 0);
    std::memcpy(group_id.data(), own_device, 6);
    group_id[8] = 13;
    std::memcpy(group_id.data() + 12, "DIRECT-tv-Tev", 13);
    ok &= context.expect_status("desired group id", NDIS_STATUS_SUCCESS,
                                adapter.set(OID_DOT11_WFD_DESIRED_GROUP_ID, group_id, go_port).status);
    // WPA2-PSK with CCMP, as NDIS sets a group's security.
    struct Algorithm {
        NDIS_OID oid;
        ULONG value;
    };
    for (const Algorithm& a : {Algorithm{OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, 7},
                               Algorithm{OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, 4},
                               Algorithm{OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, 4}})
        ok &= context.expect_status("the group's security", NDIS_STATUS_SUCCESS,
                                    adapter.set(a.oid, tools::algorithm_list_buffer(a.value), go_port).status);
    const auto start_group_owner = [&] {
        const host::OidResult r = adapter.set(OID_DOT11_WFD_START_GO_REQUEST, {}, go_port);
        context.machine.advance(50'000'000);
        return r.status;
    };
    ok &= context.expect_status("start the group owner", NDIS_STATUS_SUCCESS, start_group_owner());
    t.say(std::string("group owner on port ") + std::to_string(go_port) + ": " +
          (group_owner_runs(firmware) ? "running" : "not running"));
    ok &= context.expect_true("group owner running", group_owner_runs(firmware), "running", "not running");

    // Wake on a magic packet.
    ok &= context.expect_status("add the magic-packet pattern", NDIS_STATUS_SUCCESS,
                                adapter.set(OID_PM_ADD_WOL_PATTERN, tools::wol_pattern_record(2, kMagicPacketId)).status);
    ok &= context.expect_status("enable it (OID_PM_PARAMETERS)", NDIS_STATUS_SUCCESS,
                                adapter.set(OID_PM_PARAMETERS, tools::pm_parameters(0x2)).status);
    context.machine.advance(10'000'000);

    // A scan under way: its answer waits for the channels' dwell.
    firmware.state().radio.scan_takes_dwell_time = true;
    host::OidRequestArgs scan;
    scan.type = NdisRequestSetInformation;
    scan.oid = OID_DOT11_SCAN_REQUEST;
    scan.input = tools::scan_request_buffer();
    const std::uint64_t scan_id = adapter.issue(scan);
    t.say("a scan is under way");

    // To D3: NDIS pauses the adapter and sets the power state.
    adapter.pause();
    host::OidRequestArgs d3;
    d3.type = NdisRequestSetInformation;
    d3.oid = OID_PNP_SET_POWER;
    d3.input = {4, 0, 0, 0};
    const std::uint64_t d3_id = adapter.issue(d3);
    // Bounded past the driver's own command time-outs: a D3 that never completes fails the run.
    ok &= context.wait_for_request("set power D3", [&] { return adapter.oid(d3_id).completed; }, 60'000'000'000);
    ok &= context.expect_status("set power D3", NDIS_STATUS_SUCCESS, adapter.oid(d3_id).status);
    ok &= context.expect_true("the scan ended before the sleep", adapter.oid(scan_id).completed, "ended", "still open");
    const auto& hs = firmware.state().host_sleep;
    t.say(std::string("D3: the access point is ") + (access_point_runs(firmware) ? "running" : "stopped") +
          ", the group owner " + (group_owner_runs(firmware) ? "running" : "stopped") + ", host sleep " +
          (hs.configured ? "armed" : "not armed") + ", the station stays connected");
    ok &= context.expect_true("access point stopped", !access_point_runs(firmware), "stopped", "running");
    ok &= context.expect_true("group owner stopped", !group_owner_runs(firmware), "stopped", "running");
    ok &= context.expect_true("host sleep armed", hs.configured, "armed", "not armed");
    // Armed, the firmware holds the quiet host asleep until something for it arrives.
    firmware.state().host_sleep.activated = true;

    // The access point the station is joined to sends a magic packet.
    const wlan_fw::MacAddress bssid{connected.bssid[0], connected.bssid[1], connected.bssid[2],
                                    connected.bssid[3], connected.bssid[4], connected.bssid[5]};
    wlan_fw::AirPeerTraffic peer{firmware, bssid, bssid};
    const wlan_fw::MacAddress own = firmware.state().interfaces.at(0).mac;
    wlan_fw::PeerFrame wake = peer.data(own, 1, 0, std::vector<std::uint8_t>(30, 0x5C), false);
    wake.frame.payload[20] = kMagicEtherType >> 8;
    wake.frame.payload[21] = kMagicEtherType & 0xFF;
    ok &= context.expect_equal<std::size_t>("wake frames sent up", 1, peer.send({wake}));
    context.machine.advance(100'000'000);
    t.say("the access point's magic packet wakes the host (firmware wake-ups: " +
          std::to_string(hs.host_wakeups) + ")");

    // Back to D0: the reason and the packet by name, the station's link, then NDIS's restart and access point.
    const std::size_t before = adapter.status_indications().size();
    host::OidRequestArgs d0 = d3;
    d0.input = {1, 0, 0, 0};
    const std::uint64_t d0_id = adapter.issue(d0);
    ok &= context.wait_for_request("set power D0", [&] { return adapter.oid(d0_id).completed; }, 60'000'000'000);
    ok &= context.expect_status("set power D0", NDIS_STATUS_SUCCESS, adapter.oid(d0_id).status);
    std::size_t reasons = 0;
    bool link_up = false;
    for (std::size_t i = before; i < adapter.status_indications().size(); ++i) {
        const host::StatusRecord& record = adapter.status_indications()[i];
        if (record.code == NDIS_STATUS_PM_WAKE_REASON) {
            ++reasons;
            t.say("NDIS is told " + host::status_buffer_text(record.code, record.buffer));
            ok &= context.expect_true("the wake reason is the packet", record.buffer.size() > 8 && record.buffer[8] == 1,
                                      "packet", "another reason");
        } else if (record.code == NDIS_STATUS_LINK_STATE) {
            t.say("NDIS is told " + host::status_buffer_text(record.code, record.buffer));
            link_up = record.buffer.size() > 4 && record.buffer[4] == 1;
        }
    }
    ok &= context.expect_equal<std::size_t>("wake-reason indications", 1, reasons);
    ok &= context.expect_true("the station's link on wake", link_up, "connected", "not connected");
    ok &= context.expect_status("restart", NDIS_STATUS_SUCCESS, adapter.restart());
    ok &= context.expect_status("start the access point again", NDIS_STATUS_SUCCESS,
                                adapter.set(kStartAp, {}, port).status);
    ok &= context.expect_status("start the group owner again", NDIS_STATUS_SUCCESS, start_group_owner());
    t.say(std::string("after the wake: the access point is ") + (access_point_runs(firmware) ? "running" : "stopped") +
          ", the group owner " + (group_owner_runs(firmware) ? "running" : "stopped"));
    ok &= context.expect_true("access point back", access_point_runs(firmware), "running", "stopped");
    ok &= context.expect_true("group owner back", group_owner_runs(firmware), "running", "stopped");

    // To D3 with the D0 already waiting, on both roads back: NDIS hands the D0 down from inside the D3 request's
    // completion, which the firmware's answer brings in a pass of the driver's main process.
    const auto handed_down_wake = [&](const std::string& road) {
        adapter.pause();
        const std::uint64_t sleep_id = adapter.issue(d3);
        const std::uint64_t wake_id = adapter.issue(d0);
        bool in_completion = false;
        // As long as the other set-power waits: a firmware that stops answering costs each step its command
        // time-out before the machines give up.
        ok &= context.wait_for_request(
            "the set-power D3 (" + road + ")",
            [&] {
                if (!adapter.oid(sleep_id).completed) return false;
                in_completion = adapter.oid(wake_id).delivered;
                return true;
            },
            60'000'000'000);
        ok &= context.wait_for_request("the set-power D0 handed down (" + road + ")",
                                       [&] { return adapter.oid(wake_id).completed; }, 60'000'000'000);
        const host::OidResult& slept = adapter.oid(sleep_id);
        const host::OidResult& woke = adapter.oid(wake_id);
        t.say("D3, then D0 handed down from inside the D3 completion (" + road + "): D3 " +
              (slept.completed ? host::ndis_status_text(slept.status) : std::string("still pending")) + ", D0 " +
              (in_completion ? "handed down in it" : "not handed down in it") + ", " +
              (woke.completed ? host::ndis_status_text(woke.status) : std::string("still pending")));
        ok &= context.expect_true("D3 pended to the firmware's answer", slept.pended, "pended", "completed at once");
        ok &= context.expect_status("set power D3 with D0 queued", NDIS_STATUS_SUCCESS, slept.status);
        ok &= context.expect_true("D0 handed down from the D3 completion", in_completion, "handed down",
                                  "still queued");
        ok &= context.expect_status("set power D0 handed down", NDIS_STATUS_SUCCESS, woke.status);
        ok &= context.expect_status("restart after the handed-down wake", NDIS_STATUS_SUCCESS, adapter.restart());
        context.machine.advance(1'000'000'000);

        // Traffic after it: a data frame from the station reaches the access point byte for byte.
        host::Frame frame(24, 0);
        frame[0] = 0x08;
        frame[1] = 0x01;  // to the distribution system
        std::memcpy(&frame[4], connected.bssid.data(), 6);
        std::memcpy(&frame[16], connected.bssid.data(), 6);
        for (const UCHAR b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45, 0x00, 0x11, 0x22})
            frame.push_back(b);
        const auto& air = firmware.air_peer().received();
        const std::size_t on_air = air.size();
        const std::vector<std::uint64_t> sent = adapter.send({frame});
        context.wait_for("the frame after the wake on the air", [&] { return air.size() > on_air; }, 1'000'000'000);
        const host::SendRecord* record = sent.size() == 1 ? adapter.send_record(sent[0]) : nullptr;
        const bool same = air.size() > on_air && air.back().frame == frame;
        const bool sent_ok = record != nullptr && record->completed;
        t.say("a frame sent after the wake (" + road + "): " +
              (sent_ok ? host::ndis_status_text(record->status) : std::string("not completed")) +
              (same ? ", on the air byte for byte" : ", not on the air as sent"));
        ok &= context.expect_true("the frame after the wake completed", sent_ok, "completed", "not completed");
        ok &= context.expect_status("the frame after the wake", NDIS_STATUS_SUCCESS,
                                    record != nullptr ? record->status : NDIS_STATUS_PENDING);
        ok &= context.expect_true("the frame after the wake on the air", same, "byte for byte", "not as sent");
    };
    handed_down_wake("wake-on-WLAN");
    // Without a wake pattern the sleep shuts the firmware down and the wake starts it again: the restored power save
    // and the station's roam back log at error level what they do.
    t.expect_error("Failed to set APS mode [CORA_STATUS_SUCCESS]",
                   "the power-save restore logs a success at error level");
    t.expect_error("pavo_bss_start returned pending!",
                   "the roam back after the wake pends and is logged at error level");
    ok &= context.expect_status("disable the wake patterns", NDIS_STATUS_SUCCESS,
                                adapter.set(OID_PM_PARAMETERS, tools::pm_parameters(0)).status);
    handed_down_wake("firmware shut down");

    tools::unload_wlan_driver(context, *driver, adapter);
    return ok;
}
