// Scenario wlan_data: frames between the wireless driver and the simulated peer on the air, both ways (the station
// connected to the peer's open network through the connect request), with the USB bus and the air written to
// capture files.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "devices/wlan_usb/fw_radio.h"
#include "devices/wlan_usb/wlan_usb_device.h"
#include "host/usb_bus.h"
#include "platform/ndis_nbl.h"
#include "scenario.h"
#include "wlan_capture.h"
#include "wlan_device_options.h"
#include "wlan_station.h"

namespace {

// A local experimental EtherType, so that analysers show the payload as data.
constexpr USHORT kEtherType = 0x88B5;
constexpr UCHAR kPeer[6] = {0x02, 0x50, 0x45, 0x45, 0x52, 0x01};
constexpr UCHAR kStation[6] = {0x02, 0xA0, 0xC6, 0x00, 0x00, 0x01};
// Frames cross in microseconds; a device fault that stops the driver must not keep a wait running for ever.
constexpr std::uint64_t kWaitNs = 2000 * host::kNsPerMs;
constexpr const char* kPeerSsid = "wlan-data-peer";

// An 802.11 data frame of `size` bytes: LLC/SNAP with the EtherType, then numbered bytes. from_ds: the peer (as the
// access point) sends it to the station; otherwise the station sends it to the peer.
host::Frame data_frame(std::size_t size, bool from_ds, UCHAR seed) {
    host::Frame frame(24, 0);
    frame[0] = 0x08;
    frame[1] = from_ds ? 0x02 : 0x01;
    const UCHAR* a1 = from_ds ? kStation : kPeer;
    const UCHAR* a2 = from_ds ? kPeer : kStation;
    for (int i = 0; i < 6; ++i) {
        frame[4 + i] = a1[i];
        frame[10 + i] = a2[i];
        frame[16 + i] = kPeer[i];
    }
    for (UCHAR b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00}) frame.push_back(b);
    frame.push_back(static_cast<UCHAR>(kEtherType >> 8));
    frame.push_back(static_cast<UCHAR>(kEtherType & 0xFF));
    for (UCHAR i = seed; frame.size() < size; ++i) frame.push_back(i);
    return frame;
}

// One send call: lists of these sizes, all of one priority (the 802.1Q user priority).
struct SendCall {
    std::vector<std::size_t> sizes;
    UCHAR priority;
};
const std::vector<SendCall> kSendCalls = {
    {{64, 256, 1500}, 0},  // best effort
    {{64}, 7},             // voice
    {{512, 1024}, 5},      // video
    {{300, 1500}, 1},      // background
    {{1200}, 6},           // voice
};

struct SentFrame {
    host::Frame frame;
    UCHAR priority;
};

// Lists of `ids` completed (once: the host flags a second completion) with `status`.
std::size_t count_completed(host::Adapter& adapter, const std::vector<std::uint64_t>& ids, NDIS_STATUS status) {
    std::size_t count = 0;
    for (auto id : ids) {
        const host::SendRecord* record = adapter.send_record(id);
        if (record != nullptr && record->completed && record->status == status) ++count;
    }
    return count;
}

[[maybe_unused]] const bool wlan_data_captures = tools::register_capture_kinds("wlan_data", {"usb", "air"});

}  // namespace

NDIS_HOST_SCENARIO(wlan_data, "tevwlan",
                   "frames between the driver and the simulated peer both ways, with USB and air capture files") {
    tools::expect_connect_errors(context);
    host::Driver* driver = tools::load_wlan_driver(context);
    if (driver == nullptr) return false;

    wlan_usb::WlanUsbConfig device_config;
    if (!tools::wlan_device_config(context, wlan_usb::Personality::firmware, device_config)) return false;
    // The peer is an open network's access point the station joins.
    device_config.firmware.neighbourhood = {wlan_fw::make_secured_network(
        {kPeer[0], kPeer[1], kPeer[2], kPeer[3], kPeer[4], kPeer[5]}, kPeerSsid, 1, wlan_fw::NetworkSecurity::open)};
    tools::WlanRig rig(context, device_config);
    host::Adapter* started = rig.start(*driver, {{"NetworkAddress", "02A0C6000001"}});
    if (started == nullptr) return false;
    host::Adapter& adapter = *started;
    bool ok = true;

    const std::string usb_path = context.capture_path("usb", "wlan_data_usb.pcap");
    const std::string air_path = context.capture_path("air", "wlan_data_air.pcap");
    auto usb = std::make_unique<tools::UsbCapture>(usb_path);
    auto air = std::make_unique<tools::CaptureFile>(air_path, tools::kLinkTypeIeee80211);
    ok &= context.expect_true("capture files open", usb->is_open() && air->is_open(), "open",
                              "not open (is the packet-capture library there?)");
    rig.bus.set_transfer_observer([&](const host::UsbTransferRecord& record) { usb->take(record); });

    // The peer to the driver: frames on the air, one aggregated USB transfer, indicated to NDIS and returned.
    const std::vector<std::size_t> sizes = {64, 256, 512, 1024, 1500, 64, 1500, 300};
    std::vector<wlan_fw::RxFrame> incoming;
    std::vector<host::Frame> sent_by_peer;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        host::Frame frame = data_frame(sizes[i], true, static_cast<UCHAR>(i * 16));
        wlan_fw::RxFrame rx;
        rx.payload = frame;
        rx.seq_num = static_cast<std::uint16_t>(i);
        incoming.push_back(rx);
        sent_by_peer.push_back(frame);
        air->write(context.machine.now_ns(), frame);
    }
    rig.device.firmware()->inject_rx(incoming);
    const auto& air_peer = rig.device.firmware()->air_peer();
    ok &= context.wait_for("the peer's frames indicated",
                           [&] { return adapter.receives().size() >= sent_by_peer.size(); }, kWaitNs);
    context.transcript.flush(context.ndis);
    std::size_t identical = 0;
    for (std::size_t i = 0; i < adapter.receives().size() && i < sent_by_peer.size(); ++i) {
        const auto& frames = adapter.receives()[i].frames;
        if (frames.size() == 1 && frames[0] == sent_by_peer[i]) ++identical;
    }
    const std::size_t returned = adapter.return_receives();
    context.transcript.flush(context.ndis);
    context.transcript.say("peer to driver: " + std::to_string(sent_by_peer.size()) + " frame(s) on the air, " +
                           std::to_string(adapter.receives().size()) + " indicated to NDIS (" +
                           std::to_string(identical) + " byte for byte), " + std::to_string(returned) + " returned");
    ok &= context.expect_equal<std::size_t>("frames indicated byte for byte", sent_by_peer.size(), identical);
    ok &= context.expect_equal<std::size_t>("frames returned", sent_by_peer.size(), returned);

    // The driver to the peer before the station is connected: each list is refused at once with media-disconnected
    // and nothing goes on the air.
    const auto refused_ids = adapter.send({data_frame(64, false, 0xF0), data_frame(1500, false, 0xF8)});
    context.transcript.flush(context.ndis);
    const std::size_t refused = count_completed(adapter, refused_ids, NDIS_STATUS_MEDIA_DISCONNECTED);
    const std::size_t on_air_unconnected = air_peer.received().size();
    context.transcript.say("driver to peer, not connected: " + std::to_string(refused_ids.size()) +
                           " frame(s) sent by NDIS, " + std::to_string(refused) + " refused (media disconnected), " +
                           std::to_string(on_air_unconnected) + " on the air");
    ok &= context.expect_equal<std::size_t>("sends refused while unconnected", refused_ids.size(), refused);
    ok &= context.expect_equal<std::size_t>("frames on the air while unconnected", 0, on_air_unconnected);

    // The station joins the peer's network as NDIS asks: the profile, then the connect request.
    tools::StationProfile profile;
    profile.ssid = kPeerSsid;
    ok &= tools::set_station_profile(context, adapter, profile);
    const tools::ConnectOutcome connected = tools::connect_station(context, adapter);
    ok &= context.expect_status("connect request", NDIS_STATUS_SUCCESS, connected.oid_status);
    ok &= context.expect_true("station connected", connected.connected, "connected", "not connected");
    context.transcript.say("station port 0 connected to the peer " + tools::mac_text(kPeer));

    // The driver to the peer: lists of several sizes, one priority per call, several lists per call.
    std::vector<SentFrame> sent;
    std::size_t calls = 0;
    std::size_t completed = 0;
    for (const SendCall& call : kSendCalls) {
        std::vector<host::Frame> frames;
        for (std::size_t size : call.sizes) {
            frames.push_back(data_frame(size, false, static_cast<UCHAR>(sent.size() * 16 + 1)));
            sent.push_back({frames.back(), call.priority});
        }
        host::SendOptions options;
        options.prepare = [priority = call.priority](NET_BUFFER_LIST* nbl) {
            NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo) =
                reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(priority) << 16);
        };
        const auto ids = adapter.send(frames, options);
        completed += count_completed(adapter, ids, NDIS_STATUS_SUCCESS);
        ++calls;
    }
    ok &= context.wait_for("the driver's frames on the air", [&] { return air_peer.received().size() >= sent.size(); },
                           kWaitNs);
    context.transcript.flush(context.ndis);
    // Each frame the peer took is matched to one sent (the priorities may reorder them): same bytes, same priority.
    const auto& on_air = air_peer.received();
    std::vector<bool> matched(sent.size(), false);
    std::size_t on_air_identical = 0;
    for (const auto& frame : on_air) {
        air->write(frame.time_ns, frame.air.empty() ? frame.frame : frame.air);
        for (std::size_t i = 0; i < sent.size(); ++i) {
            if (matched[i] || frame.frame != sent[i].frame || frame.priority != sent[i].priority) continue;
            matched[i] = true;
            ++on_air_identical;
            break;
        }
    }
    context.transcript.say("driver to peer: " + std::to_string(sent.size()) + " frame(s) sent by NDIS in " +
                           std::to_string(calls) + " call(s), " + std::to_string(completed) +
                           " completed with success, " + std::to_string(on_air.size()) + " on the air (" +
                           std::to_string(on_air_identical) + " byte for byte with their priority)");
    ok &= context.expect_equal<std::size_t>("sends completed once each with success", sent.size(), completed);
    ok &= context.expect_equal<std::size_t>("frames on the air", sent.size(), on_air.size());
    ok &= context.expect_equal<std::size_t>("frames on the air byte for byte", sent.size(), on_air_identical);

    // The station disconnects again: the send gate refuses once more.
    ok &= tools::disconnect_station(context, adapter);
    const auto after_ids = adapter.send({data_frame(128, false, 0xE0)});
    context.machine.advance(10'000'000);  // time enough for a frame that slipped through to reach the air
    context.transcript.flush(context.ndis);
    const std::size_t refused_after = count_completed(adapter, after_ids, NDIS_STATUS_MEDIA_DISCONNECTED);
    context.transcript.say("station port 0 disconnected: " + std::to_string(refused_after) + " of " +
                           std::to_string(after_ids.size()) + " frame(s) refused (media disconnected), " +
                           std::to_string(air_peer.received().size() - on_air.size()) + " more on the air");
    ok &= context.expect_equal<std::size_t>("sends refused after the disconnection", after_ids.size(), refused_after);

    rig.bus.set_transfer_observer({});
    const std::size_t usb_transfers = usb->transfers();
    const std::size_t air_frames = air->records();
    const bool written = usb->is_open() && air->is_open();
    usb.reset();
    air.reset();
    if (written)
        context.transcript.say("capture files: " + usb_path + " (" + std::to_string(usb_transfers) +
                               " USB request(s), usbmon link type), " + air_path + " (" + std::to_string(air_frames) +
                               " 802.11 frame(s))");

    tools::unload_wlan_driver(context, *driver, adapter);
    return ok;
}
