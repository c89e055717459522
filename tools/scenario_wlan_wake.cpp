// Scenario wlan_wake: the wireless adapter's power roads. Selective suspend: the idle adapter's USB device is
// suspended and a frame waits on the bus until the wake. Wake-on-WLAN: a magic packet and a bitmap pattern armed
// through the power-management OIDs become filters in the firmware, D3 arms host sleep, the peer's frames meet the
// filters while the host sleeps, a matching one wakes it, and D0 tells NDIS the reason and the packet.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devices/wlan_usb/fw_rx_traffic.h"
#include "devices/wlan_usb/wlan_usb_device.h"
#include "host/usb_bus.h"
#include "platform/ndis_oid.h"
#include "scenario.h"
#include "wlan_device_options.h"
#include "wlan_wake_patterns.h"

namespace {

constexpr ULONG kD2 = 3;
constexpr ULONG kD3 = 4;
constexpr ULONG kMagicPacketId = 12;
constexpr ULONG kBitmapPatternId = 7;
constexpr USHORT kPatternEtherType = 0x88B5;
constexpr UCHAR kPatternByte = 0x42;
const wlan_fw::MacAddress kPeer{0x02, 0x50, 0x45, 0x45, 0x52, 0x01};

void put32(std::vector<UCHAR>& b, std::size_t at, ULONG v) {
    if (b.size() < at + 4) b.resize(at + 4, 0);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<UCHAR>(v >> (8 * i));
}

std::string hex(unsigned long v, int width = 2) {
    char s[24];
    std::snprintf(s, sizeof(s), "0x%0*lx", width, v);
    return s;
}

// A native 802.11 data frame from the peer (From DS) to `station`, numbered bytes behind LLC/SNAP.
std::vector<std::uint8_t> dot11_frame(const wlan_fw::MacAddress& station, std::size_t size) {
    std::vector<std::uint8_t> frame(32, 0);
    frame[0] = 0x08;
    frame[1] = 0x02;
    std::copy(station.begin(), station.end(), frame.begin() + 4);
    std::copy(kPeer.begin(), kPeer.end(), frame.begin() + 10);
    std::copy(kPeer.begin(), kPeer.end(), frame.begin() + 16);
    const UCHAR snap[] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, kPatternEtherType >> 8, kPatternEtherType & 0xFF};
    std::copy(std::begin(snap), std::end(snap), frame.begin() + 24);
    for (UCHAR i = 0; frame.size() < size; ++i) frame.push_back(i);
    return frame;
}

// A bitmap pattern on the ether type 0x88b5 and the byte after it (mask bits 12 to 14 of the 802.3 frame).
std::vector<UCHAR> bitmap_pattern() {
    std::vector<UCHAR> b = tools::wol_pattern_record(1, kBitmapPatternId);
    put32(b, 160, 196);
    put32(b, 164, 2);
    put32(b, 168, 198);
    put32(b, 172, 15);
    const std::vector<UCHAR> tail = {0x00, 0x70, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0, 0, kPatternEtherType >> 8, kPatternEtherType & 0xFF, kPatternByte};
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// The wake-condition bits the firmware reports (the enabled-pattern bitmap's meaning).
std::string wake_reason_name(std::uint32_t reason) {
    switch (reason) {
    case 0x1: return "bitmap pattern";
    case 0x2: return "magic packet";
    default: return "reason " + hex(reason, 8);
    }
}

std::string bytes_text(const std::vector<std::uint8_t>& b, std::size_t count) {
    std::string out;
    char s[4];
    for (std::size_t i = 0; i < b.size() && i < count; ++i) {
        std::snprintf(s, sizeof(s), "%02x", b[i]);
        out += (i == 0 ? "" : " ") + std::string(s);
    }
    return out;
}

}  // namespace

NDIS_HOST_SCENARIO(wlan_wake, "tevwlan",
                   "selective suspend with a frame held on the suspended bus; a magic packet and a bitmap pattern "
                   "armed through the PM OIDs, D3, and a wake by a matching frame from the peer (reason and packet)") {
    tools::Transcript& t = context.transcript;
    context.enable_traces("tevwlan");
    t.expect_error("Hardware_status: 0x0", "the hardware status is logged at error level always");
    t.expect_error("returning status= NDIS_STATUS_PENDING", "the OID entry logs a pended request at error level");
    t.expect_error("enabled WOL packet patterns", "the PM parameters are logged at error level");
    host::Driver* driver = context.load_driver("tevwlan");
    if (driver == nullptr) return false;
    wlan_usb::WlanUsbConfig device_config;
    if (!tools::wlan_device_config(context, wlan_usb::Personality::firmware, device_config)) return false;
    tools::WlanRig rig(context, device_config);
    host::Adapter* running = rig.start(*driver, {{"NetworkAddress", "02A0C6000001"}});
    if (running == nullptr) return false;
    host::Adapter& adapter = *running;
    bool ok = true;
    context.machine.advance(100 * host::kNsPerMs);
    wlan_fw::FirmwareSim& firmware = *rig.device.firmware();

    const auto set = [&](const std::string& what, NDIS_OID oid, std::vector<UCHAR> data) {
        const host::OidResult result = adapter.set(oid, std::move(data));
        context.machine.advance(10 * host::kNsPerMs);
        t.say(what + ": " + host::ndis_status_text(result.status));
        return context.expect_status(what, NDIS_STATUS_SUCCESS, result.status);
    };

    // Selective suspend first: the idle adapter's USB device is suspended, and a frame for the host waits on the
    // bus until NDIS takes the idle notification back and sets D0.
    const NDIS_STATUS idle = adapter.idle_notification(false);
    t.say(std::string("idle notification: ") + host::ndis_status_text(idle));
    ok &= context.expect_status("idle notification", NDIS_STATUS_PENDING, idle);
    ok &= context.expect_true("the hub suspends the device", rig.bus.suspend() && rig.bus.suspended(), "suspended",
                              "not suspended");
    t.say("the hub suspends the USB device (the driver confirmed D2): nothing moves on the bus until the wake");
    ok &= set("set power D2 (selective suspend)", OID_PNP_SET_POWER, {UCHAR(kD2), 0, 0, 0});
    wlan_fw::RxFrame held;
    held.payload = dot11_frame(firmware.state().interfaces.at(0).mac, 120);
    firmware.inject_rx(std::vector<wlan_fw::RxFrame>{held});
    context.machine.advance(1000 * host::kNsPerMs);
    t.say("a frame for the host waits on the suspended bus for 1 s: " + std::to_string(adapter.receives().size()) +
          " indicated");
    ok &= context.expect_equal<std::size_t>("receives while suspended", 0, adapter.receives().size());
    // An OID for the idle adapter: NDIS takes the idle notification back and sets D0 before handing it down.
    const host::OidResult address = adapter.query(OID_802_3_CURRENT_ADDRESS, 6);
    context.machine.advance(10 * host::kNsPerMs);
    t.say(std::string("an OID wakes the adapter: ") + host::ndis_status_text(address.status) + ", " +
          std::to_string(adapter.idle_wakes()) + " wake");
    ok &= context.expect_status("the OID that wakes", NDIS_STATUS_SUCCESS, address.status);
    ok &= context.expect_true("the bus resumed", !rig.bus.suspended(), "resumed", "still suspended");
    // Bounded: a held data-in transfer keeps the frame back for good.
    ok &= context.wait_for("the held frame indicated", [&] { return !adapter.receives().empty(); }, 1'000'000'000);
    const bool same = adapter.receives().size() == 1 && adapter.receives()[0].frames.size() == 1 &&
                      adapter.receives()[0].frames[0] == held.payload;
    t.say("back in D0: " + std::to_string(adapter.receives().size()) + " frame indicated" +
          (same ? ", byte for byte the one that waited" : ""));
    ok &= context.expect_true("the waiting frame indicated after the wake", same);
    adapter.return_receives();

    // Arming: each pattern becomes a filter record in the firmware; the parameters enable both kinds.
    t.say("arming wake-on-WLAN: magic packet (pattern id " + std::to_string(kMagicPacketId) +
          "), bitmap pattern id " + std::to_string(kBitmapPatternId) + " (ether type " + hex(kPatternEtherType, 4) +
          ", then " + hex(kPatternByte) + ")");
    ok &= set("add the magic-packet pattern", OID_PM_ADD_WOL_PATTERN, tools::wol_pattern_record(2, kMagicPacketId));
    ok &= set("add the bitmap pattern", OID_PM_ADD_WOL_PATTERN, bitmap_pattern());
    ok &= set("enable them (OID_PM_PARAMETERS)", OID_PM_PARAMETERS,
              tools::pm_parameters(0x1 | 0x2));  // bitmap pattern and magic packet
    const auto& filters = firmware.state().rx_filter;
    for (const auto& filter : filters.wake_filters) {
        t.say("firmware holds wake filter: pattern id " + std::to_string(filter.pattern_id) + ", wake bit " +
              hex(filter.pattern_type) + " (" + wake_reason_name(filter.pattern_type) + "), expression kind " +
              std::to_string(filter.expression_kind) + ", " + std::to_string(filter.expression.size()) + " bytes");
    }
    t.say("firmware's enabled wake patterns: " + hex(filters.wake_patterns));
    ok &= context.expect_equal<std::size_t>("wake filters in the firmware", 2, filters.wake_filters.size());
    ok &= context.expect_hex("enabled wake patterns", 0x3, filters.wake_patterns);

    // To D3: NDIS pauses the adapter, then sets the power state; the sleeping machine arms host sleep.
    adapter.pause();
    ok &= set("set power D3", OID_PNP_SET_POWER, {UCHAR(kD3), 0, 0, 0});
    const auto& hs = firmware.state().host_sleep;
    t.say(std::string("the driver armed host sleep in the firmware: ") + (hs.configured ? "configured" : "not configured") +
          ", conditions " + hex(hs.conditions, 8));
    ok &= context.expect_true("host sleep armed", hs.configured, "armed", "not armed");
    // Armed, the firmware holds the quiet host asleep until something for it arrives.
    firmware.state().host_sleep.activated = true;

    // The peer's frames meet the filters.
    wlan_fw::AirPeerTraffic peer{firmware, kPeer, kPeer};
    const wlan_fw::MacAddress own = firmware.state().interfaces.at(0).mac;
    const std::vector<std::uint8_t> body(30, 0x5C);
    t.say("the peer sends an IPv4 frame to the station");
    const std::size_t plain = peer.send({peer.data(own, 1, 0, body, false)});
    context.machine.advance(100 * host::kNsPerMs);
    t.say(plain == 0 ? "no filter matches: the firmware keeps it and the host sleeps on"
                     : "it reached the sleeping host");
    ok &= context.expect_equal<std::size_t>("frames past the filters while asleep", 0, plain);
    ok &= context.expect_true("the host still sleeps", firmware.state().host_sleep.activated);

    wlan_fw::PeerFrame wake = peer.data(own, 2, 0, body, false);
    wake.frame.payload[20] = kPatternEtherType >> 8;
    wake.frame.payload[21] = kPatternEtherType & 0xFF;
    wake.frame.payload[22] = kPatternByte;
    const std::vector<std::uint8_t> wake_bytes = wake.frame.payload;
    t.say("the peer sends a frame of ether type " + hex(kPatternEtherType, 4) + " (" +
          std::to_string(wake_bytes.size()) + " bytes: " + bytes_text(wake_bytes, 24) + " ...)");
    const std::size_t receives_before = adapter.receives().size();
    const std::size_t woke = peer.send({wake});
    context.machine.advance(100 * host::kNsPerMs);
    const auto& reason = firmware.state().rx_filter;
    t.say("the firmware wakes the host: " + wake_reason_name(reason.wake_reason) + ", pattern id " +
          std::to_string(reason.wake_pattern_id) + ", wake-up " + std::to_string(reason.wake_third) +
          "; the frame goes up flagged as the wake packet and the paused adapter indicates no receive");
    ok &= context.expect_equal<std::size_t>("wake frames sent up", 1, woke);
    ok &= context.expect_true("the host is awake", !firmware.state().host_sleep.activated, "awake", "asleep");
    ok &= context.expect_hex("wake reason", 0x1, reason.wake_reason);
    ok &= context.expect_equal<std::uint32_t>("wake pattern id", kBitmapPatternId, reason.wake_pattern_id);
    ok &= context.expect_equal<std::size_t>("receives indicated while asleep", receives_before,
                                            adapter.receives().size());

    // Back to D0: the waking machine cancels host sleep, asks the firmware why it woke the host and tells NDIS.
    const std::size_t statuses_before = adapter.status_indications().size();
    ok &= set("set power D0", OID_PNP_SET_POWER, {1, 0, 0, 0});
    std::size_t told = 0;
    for (std::size_t i = statuses_before; i < adapter.status_indications().size(); ++i) {
        const host::StatusRecord& record = adapter.status_indications()[i];
        if (record.code != NDIS_STATUS_PM_WAKE_REASON) continue;
        ++told;
        t.say("NDIS is told " + host::status_buffer_text(record.code, record.buffer));
        const bool packet = record.buffer.size() >= 24 && record.buffer[8] == 1;
        ok &= context.expect_true("the wake reason is the packet", packet, "packet", "another reason");
    }
    ok &= context.expect_equal<std::size_t>("wake-reason indications", 1, told);
    ok &= context.expect_status("restart", NDIS_STATUS_SUCCESS, adapter.restart());
    t.say("NDIS restarts " + adapter.name());

    t.say("halting " + adapter.name());
    adapter.halt();
    ok &= context.expect_equal<std::string>("state after halt", "halted", host::to_string(adapter.state()));
    driver->unload();
    context.disable_traces("tevwlan");
    return ok;
}
