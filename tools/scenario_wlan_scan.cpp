// Scenario wlan_scan: a radio neighbourhood over both bands, scanned through the native 802.11 scan OID; the scan
// confirmation, the slices the firmware answered and the BSS list as NDIS reads it.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "devices/wlan_usb/fw_bytes.h"
#include "devices/wlan_usb/wlan_usb_device.h"
#include "platform/dot11.h"
#include "scenario.h"
#include "wlan_device_options.h"

namespace {

// Status code that marks the scan confirmation; only indications raised after the scan request are
// searched for it.
constexpr NDIS_STATUS kStatusScanConfirm = 0x40030000;
// Scan request: BSS type, BSSID, scan type, SSID list offset and count, IE offset and length; records from 56.
constexpr std::size_t kScanVariablePart = 56;
// Size of one SSID record, so the request is 56 + 36 = 92 zero-filled bytes and carries exactly
// one record.
constexpr std::size_t kSsidRecordSize = 36;
// BSS list: object header, byte counts, entries of 64 fixed bytes and their elements.
constexpr std::size_t kListHeaderSize = 12;
// Within one entry, parse_list reads the frequency at +4, the BSSID at +16, the BSS type at +24,
// the RSSI at +28, the beacon period at +38, the capability at +56 and the element byte count at
// +60; the elements start at +64.
constexpr std::size_t kEntryFixedSize = 64;
// Room for the full BSS list read and for the read after the flush; the exact-size checks run only
// when bytes_needed fits in it.
constexpr ULONG kListRoom = 16384;
// Sixty seconds on the simulated machine clock, in nanoseconds; the wait for the scan confirmation
// stops there even if none came.
constexpr std::uint64_t kScanWaitNs = 60ull * 1000 * 1000 * 1000;

using Mac = std::array<std::uint8_t, 6>;

// Nine networks across both bands; the scenario later checks each one's SSID, channel, signal and
// capability against the list NDIS reads back, with a signal of 42 expected as an RSSI of -42.
std::vector<wlan_fw::RadioNetwork> neighbourhood() {
    using namespace wlan_fw;
    const std::uint8_t ccmp[] = {4};
    const std::uint8_t tkip[] = {2};
    const std::uint8_t psk[] = {2};
    const std::array<std::uint8_t, 3> us24[] = {{1, 11, 20}};
    const std::array<std::uint8_t, 3> us5[] = {{36, 4, 17}, {52, 4, 20}, {149, 5, 30}};
    const std::uint8_t vendor_oui[] = {0x00, 0x0C, 0xE7, 0x01};
    const std::uint8_t vendor_body[] = {0x10, 0x20};
    std::vector<RadioNetwork> out;
    RadioNetwork home = make_network({0x00, 0x1A, 0x2B, 0x00, 0x00, 0x01}, "home", kRadio24GHz, 1, 42);
    home.capability |= kCapPrivacy | kCapShortPreamble;
    home.elements = {country_element("US", us24), rsn_element(4, ccmp, psk), ht_capabilities_element(0x016E),
                     ht_operation_element(1, 1), wmm_element(true)};
    out.push_back(home);
    RadioNetwork cafe = make_network({0x00, 0x1A, 0x2B, 0x00, 0x00, 0x06}, "cafe", kRadio24GHz, 6, 71);
    out.push_back(cafe);
    RadioNetwork old = make_network({0x00, 0x1A, 0x2B, 0x00, 0x00, 0x0B}, "legacy-wpa", kRadio24GHz, 11, 80);
    old.capability |= kCapPrivacy;
    old.elements = {wpa_element(2, tkip, psk), wmm_element(false), vendor_element(vendor_oui, vendor_body)};
    out.push_back(old);
    RadioNetwork cell = make_network({0x02, 0xAD, 0x40, 0xC0, 0x00, 0x0B}, "ad-hoc-cell", kRadio24GHz, 11, 63, true);
    cell.atim_window = 10;
    out.push_back(cell);
    RadioNetwork office = make_network({0x00, 0x1A, 0x2B, 0x00, 0x00, 0x24}, "office-5g", kRadio5GHz, 36, 58);
    office.capability |= kCapPrivacy | kCapSpectrumMgmt;
    // Without a DS element the entry's channel stays -1, so the checks fall back to channel_of on
    // the frequency, for example 5180 MHz giving (5180 - 5000) / 5 = 36.
    office.ds_element = false;
    office.elements = {country_element("US", us5), power_constraint_element(3), rsn_element(4, ccmp, psk),
                       ht_capabilities_element(0x0062), ht_operation_element(36, 1), wmm_element(true)};
    out.push_back(office);
    RadioNetwork radar = make_network({0x00, 0x1A, 0x2B, 0x00, 0x00, 0x34}, "dfs-channel", kRadio5GHz, 52, 67);
    radar.capability |= kCapSpectrumMgmt;
    radar.elements = {country_element("US", us5), power_constraint_element(6), quiet_element(2, 10, 5, 0)};
    out.push_back(radar);
    RadioNetwork moving = make_network({0x00, 0x1A, 0x2B, 0x00, 0x00, 0x95}, "about-to-move", kRadio5GHz, 149, 75);
    moving.capability |= kCapSpectrumMgmt;
    moving.elements = {channel_switch_element(1, 157, 10)};
    out.push_back(moving);
    RadioNetwork longest = make_network({0x00, 0x1A, 0x2B, 0x00, 0x00, 0x9D}, "a-thirty-two-byte-network-name-xy",
                                        kRadio5GHz, 157, 69);
    // The name passed in is 33 characters; resize keeps the first 32 and drops the final 'y', and
    // the later compare uses this trimmed name.
    longest.ssid.resize(32);
    out.push_back(longest);
    RadioNetwork hidden = make_network({0x00, 0x1A, 0x2B, 0x00, 0x00, 0x2C}, "not-broadcast", kRadio5GHz, 44, 77);
    // A hidden network is expected in the list with an empty SSID rather than its name.
    hidden.hidden = true;
    out.push_back(hidden);
    return out;
}

// Formats six bytes as lowercase colon-separated hex: 17 characters plus the terminator fill the
// 18-byte buffer.
std::string mac_text(const std::uint8_t* mac) {
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// One BSS list entry as NDIS reads it.
struct Entry {
    Mac bssid{};
    ULONG bss_type = 0;
    // Read as an unsigned 32-bit field and cast to signed, so a stored -42 comes back as -42.
    LONG rssi = 0;
    ULONG frequency = 0;
    USHORT beacon_period = 0;
    USHORT capability = 0;
    std::string ssid;
    int channel = -1;  // from the DS element, when there is one
    // Element ids in the order they appear in the entry, including the SSID and DS elements.
    std::vector<std::uint8_t> element_ids;
};

// The entries of a BSS list; false when an entry runs past the bytes written.
bool parse_list(const std::vector<UCHAR>& data, std::vector<Entry>& entries) {
    const wlan_fw::ByteReader in(data);
    // A buffer shorter than the header has no byte count to read, so the whole list is rejected.
    if (data.size() < kListHeaderSize) return false;
    std::size_t at = kListHeaderSize;
    // The entries end at the header plus the 32-bit byte count at offset 4; for example, a count
    // of 200 puts the end at 212.
    const std::size_t end = kListHeaderSize + in.u32(4);
    // A byte count that claims more than was returned rejects the list before any entry is read.
    if (end > data.size()) return false;
    while (at < end) {
        // Each entry's 64 fixed bytes must lie inside the data before any field is read.
        if (!in.has(at, kEntryFixedSize)) return false;
        Entry e;
        for (int i = 0; i < 6; ++i) e.bssid[i] = in.u8(at + 16 + i);
        e.frequency = in.u32(at + 4);
        e.bss_type = in.u32(at + 24);
        e.rssi = static_cast<LONG>(in.u32(at + 28));
        e.beacon_period = in.u16(at + 38);
        e.capability = in.u16(at + 56);
        const std::size_t length = in.u32(at + 60);
        // An entry's elements must fit both in the data and before the list end, or the whole list
        // is rejected.
        if (!in.has(at + kEntryFixedSize, length) || at + kEntryFixedSize + length > end) return false;
        std::size_t ie = at + kEntryFixedSize;
        const std::size_t ie_end = ie + length;
        // Walks id/length pairs; a final element whose body runs past the entry's elements ends
        // the walk, but the entry is still kept with what was read so far.
        while (ie + 2 <= ie_end) {
            const std::uint8_t id = in.u8(ie);
            const std::uint8_t len = in.u8(ie + 1);
            if (ie + 2 + len > ie_end) break;
            e.element_ids.push_back(id);
            // Element 0 holds the SSID; a zero length leaves the name empty, which is what the
            // check expects for the hidden network.
            if (id == 0)
                for (std::uint8_t k = 0; k < len; ++k) e.ssid.push_back(static_cast<char>(in.u8(ie + 2 + k)));
            // Element 3 carries the channel in its first body byte; an empty element leaves the
            // channel at -1.
            if (id == 3 && len >= 1) e.channel = in.u8(ie + 2);
            ie += 2 + len;
        }
        entries.push_back(e);
        // Entries are packed back to back, so the next one starts right after this entry's
        // elements.
        at += kEntryFixedSize + length;
    }
    return true;
}

// Maps MHz to a channel number: 2412–2483 gives (f - 2407) / 5, so 2437 gives 6; 2484 gives 14;
// 5000 and above gives (f - 5000) / 5; anything else gives 0.
int channel_of(ULONG frequency) {
    if (frequency == 2484) return 14;
    if (frequency >= 2412 && frequency < 2484) return static_cast<int>((frequency - 2407) / 5);
    if (frequency >= 5000) return static_cast<int>((frequency - 5000) / 5);
    return 0;
}

// Joins the names of the set bits with commas, in table order, and gives "-" when none of them is
// set; for example, 0x0031 gives "ESS,privacy,short-preamble".
std::string capability_text(USHORT cap) {
    std::string text;
    const std::pair<USHORT, const char*> bits[] = {{0x0001, "ESS"},      {0x0002, "IBSS"},    {0x0010, "privacy"},
                                                   {0x0020, "short-preamble"}, {0x0100, "spectrum-mgmt"}};
    for (const auto& [bit, name] : bits)
        if ((cap & bit) != 0) text += (text.empty() ? "" : ",") + std::string(name);
    return text.empty() ? "-" : text;
}

// Element ids as decimal numbers separated by single spaces; an empty list gives an empty string.
std::string element_text(const std::vector<std::uint8_t>& ids) {
    std::string text;
    for (std::uint8_t id : ids) text += (text.empty() ? "" : " ") + std::to_string(id);
    return text;
}

}  // namespace

NDIS_HOST_SCENARIO(wlan_scan, "tevwlan",
                   "a neighbourhood over both bands scanned through the scan OID; the BSS list as NDIS reads it") {
    // Each expected error-level log line is registered with the reason it appears, before the
    // driver can write it.
    context.transcript.expect_error("SCAN_RESP: Refresh age_timestamp",
                                    "each scan-table refresh is logged at error level");
    context.transcript.expect_error("enum bss list with output buffer too small",
                                    "the BSS list is asked for into 0 bytes on purpose");
    context.transcript.expect_error("OID_DOT11_ENUM_BSS_LIST [0x0E010179] returning status= NDIS_STATUS_BUFFER_OVERFLOW",
                                    "the BSS list is asked for into too small buffers on purpose");
    host::Driver* driver = tools::load_wlan_driver(context);
    if (driver == nullptr) return false;

    wlan_usb::WlanUsbConfig device_config;
    if (!tools::wlan_device_config(context, wlan_usb::Personality::firmware, device_config)) return false;
    const std::vector<wlan_fw::RadioNetwork> networks = neighbourhood();
    device_config.firmware.neighbourhood = networks;
    // These radar channels are the ones the passive-scan check below requires never to be probed.
    device_config.firmware.radar_channels = {52, 56, 60, 64};
    tools::WlanRig rig(context, device_config);
    host::Adapter* started = rig.start(*driver);
    if (started == nullptr) return false;
    host::Adapter& adapter = *started;
    bool ok = true;
    rig.device.firmware()->state().radio.scan_takes_dwell_time = true;  // each slice answers after its channels' time
    context.transcript.say("neighbourhood: " + std::to_string(networks.size()) +
                           " networks on 2.4 GHz channels 1, 6, 11 and 5 GHz channels 36, 44, 52 (radar), 149, 157");

    // A broadcast scan of any BSS type, auto scan type, one empty SSID, no extra elements.
    std::vector<UCHAR> request(kScanVariablePart + kSsidRecordSize, 0);
    wlan_fw::put_u32(request, 0, 3);   // any BSS type
    wlan_fw::put_u32(request, 12, 3);  // auto
    wlan_fw::put_u32(request, 20, 0);  // SSID records at the start of the variable part
    wlan_fw::put_u32(request, 24, 1);
    // Only status indications after this index can be the confirmation for this scan.
    const std::size_t confirms_before = adapter.status_indications().size();
    const host::OidResult scan = adapter.set(OID_DOT11_SCAN_REQUEST, request);
    context.transcript.flush(context.ndis);
    ok &= context.expect_status("scan request", NDIS_STATUS_SUCCESS, scan.status);

    // Returns the first scan confirmation raised since the request, or null while none has
    // arrived.
    auto confirmed = [&]() -> const host::StatusRecord* {
        const auto& statuses = adapter.status_indications();
        for (std::size_t i = confirms_before; i < statuses.size(); ++i)
            if (statuses[i].code == kStatusScanConfirm) return &statuses[i];
        return nullptr;
    };
    const std::uint64_t deadline = context.machine.now_ns() + kScanWaitNs;
    // The scan answers only after dwell time, so the machine runs until the confirmation arrives
    // or the deadline passes.
    context.machine.run_until([&] { return confirmed() != nullptr || context.machine.now_ns() >= deadline; });
    context.transcript.flush(context.ndis);
    const host::StatusRecord* confirm = confirmed();
    ok &= context.expect_true("scan confirmation indicated", confirm != nullptr, "indicated", "not indicated");
    if (confirm != nullptr) {
        const NDIS_STATUS result =
            confirm->buffer.size() >= 4 ? static_cast<NDIS_STATUS>(wlan_fw::ByteReader(confirm->buffer).u32(0)) : 0;
        context.transcript.say("scan confirmation: status buffer of " + std::to_string(confirm->buffer.size()) +
                               " byte(s)");
        ok &= context.expect_status("scan confirmation status", NDIS_STATUS_SUCCESS, result);
    }

    // What the firmware was asked: one line per scan slice.
    const auto& scans = rig.device.firmware()->state().radio.scans;
    // Prints one line per slice the firmware was asked for, giving band and channel, p for passive
    // or a for active, and the number of BSSs that slice reported.
    for (std::size_t i = 0; i < scans.size(); ++i) {
        std::string line = "slice " + std::to_string(i + 1) + ":";
        for (const wlan_fw::ScanChannel& ch : scans[i].ask.channels)
            line += " " + std::string(ch.radio_type == wlan_fw::kRadio5GHz ? "5G/" : "2G/") + std::to_string(ch.channel) +
                    (ch.passive() ? "p" : "a");
        line += " -> " + std::to_string(scans[i].reported.size()) + " BSS";
        context.transcript.say(line);
    }
    // Fails if any 5 GHz channel from 52 to 64, in any slice, was scanned actively.
    bool radar_passive = true;
    for (const auto& s : scans)
        for (const wlan_fw::ScanChannel& ch : s.ask.channels)
            if (ch.radio_type == wlan_fw::kRadio5GHz && ch.channel >= 52 && ch.channel <= 64 && !ch.passive())
                radar_passive = false;
    ok &= context.expect_true("radar channels scanned passively", radar_passive, "passive", "probed");

    // The BSS list: too small a buffer first, then room for all.
    const host::OidResult small = adapter.method(OID_DOT11_ENUM_BSS_LIST, {}, 0);
    ok &= context.expect_status("BSS list into 0 bytes", NDIS_STATUS_BUFFER_OVERFLOW, small.status);
    ok &= context.expect_equal<ULONG>("bytes needed for 0 bytes", 16, small.bytes_needed);
    const host::OidResult list = adapter.method(OID_DOT11_ENUM_BSS_LIST, {}, kListRoom);
    context.transcript.flush(context.ndis);
    ok &= context.expect_status("BSS list", NDIS_STATUS_SUCCESS, list.status);
    std::vector<Entry> entries;
    ok &= context.expect_true("BSS list entries within the bytes written", parse_list(list.data, entries), "within",
                              "past the end");
    context.transcript.say("BSS list: " + std::to_string(entries.size()) + " entr" +
                           (entries.size() == 1 ? "y" : "ies") + ", " + std::to_string(list.bytes_written) +
                           " bytes written");
    for (const Entry& e : entries) {
        // The DS element's channel is preferred; without one, the channel is derived from the
        // frequency.
        const int channel = e.channel >= 0 ? e.channel : channel_of(e.frequency);
        context.transcript.say("  " + mac_text(e.bssid.data()) + "  \"" + e.ssid + "\"  channel " +
                               std::to_string(channel) + " (" + std::to_string(e.frequency) + " MHz)  RSSI " +
                               std::to_string(e.rssi) + " dBm  " + (e.bss_type == 2 ? "ad hoc" : "infrastructure") +
                               "  beacon " + std::to_string(e.beacon_period) + " TU  capability 0x" +
                               [&] {
                                   char hex[8];
                                   std::snprintf(hex, sizeof hex, "%04x", e.capability);
                                   return std::string(hex);
                               }() +
                               " (" + capability_text(e.capability) + ")  elements " + element_text(e.element_ids));
    }

    // Exact sizes: one byte short of what the list needs overflows, exactly that much holds it all.
    const ULONG needed = list.bytes_needed;
    // A list holding entries must need more than the 12-byte header and must fit the room used for
    // the full read.
    ok &= context.expect_true("bytes needed cover the entries", needed > kListHeaderSize && needed <= kListRoom,
                              "more than the header", std::to_string(needed));
    if (needed > kListHeaderSize && needed <= kListRoom) {
        // One byte short of the full size must still overflow and report the same size needed, so
        // the driver does not write a partial list.
        const host::OidResult short_by_one = adapter.method(OID_DOT11_ENUM_BSS_LIST, {}, needed - 1);
        ok &= context.expect_status("BSS list into needed - 1 bytes", NDIS_STATUS_BUFFER_OVERFLOW,
                                    short_by_one.status);
        ok &= context.expect_equal<ULONG>("bytes needed for needed - 1 bytes", needed, short_by_one.bytes_needed);
        const host::OidResult exact = adapter.method(OID_DOT11_ENUM_BSS_LIST, {}, needed);
        ok &= context.expect_status("BSS list into needed bytes", NDIS_STATUS_SUCCESS, exact.status);
        ok &= context.expect_equal<ULONG>("bytes written into needed bytes", needed, exact.bytes_written);
        context.transcript.flush(context.ndis);
    }

    // Each network once, with its own SSID, channel, signal and capability (a hidden name stays empty).
    std::map<Mac, int> seen;
    // Counts the entries for each BSSID; any duplicate makes every entry with that BSSID fail the
    // check below.
    for (const Entry& e : entries) ++seen[e.bssid];
    std::size_t right = 0;
    for (const wlan_fw::RadioNetwork& n : networks) {
        for (const Entry& e : entries) {
            if (e.bssid != n.bssid) continue;
            const int channel = e.channel >= 0 ? e.channel : channel_of(e.frequency);
            const std::string ssid = n.hidden ? std::string() : n.ssid;
            // An entry counts only if its BSSID is unique and its SSID, channel, negated signal
            // and capability all match, so each network adds at most one to the count.
            if (seen[e.bssid] == 1 && e.ssid == ssid && channel == n.channel && e.rssi == -LONG{n.signal} &&
                e.capability == n.capability)
                ++right;
        }
    }
    // Every network must be matched, so a missing, duplicated or altered network makes the count
    // fall short.
    ok &= context.expect_equal<std::size_t>("networks listed once with their own fields", networks.size(), right);

    // A flush empties the table: the list is its header alone.
    const host::OidResult flush = adapter.set(OID_DOT11_FLUSH_BSS_LIST, {});
    ok &= context.expect_status("flush BSS list", NDIS_STATUS_SUCCESS, flush.status);
    const host::OidResult empty = adapter.method(OID_DOT11_ENUM_BSS_LIST, {}, kListRoom);
    context.transcript.flush(context.ndis);
    ok &= context.expect_status("BSS list after the flush", NDIS_STATUS_SUCCESS, empty.status);
    // After the flush, only the 12-byte list header is written, with no entries.
    ok &= context.expect_equal<ULONG>("bytes written after the flush", kListHeaderSize, empty.bytes_written);
    context.transcript.say("after the flush: " + std::to_string(empty.bytes_written) + " bytes written");

    // The driver and adapter are unloaded even when checks failed; the collected result is
    // returned afterwards.
    tools::unload_wlan_driver(context, *driver, adapter);
    return ok;
}
