// The wireless station's scan, profile, connect and disconnect requests as NDIS issues them, and their indications.
#include "wlan_station.h"

#include <cstdio>

#include "devices/wlan_usb/fw_bytes.h"
#include "platform/dot11.h"
#include "platform/dot11_status.h"

namespace tools {
namespace {

// Sixty seconds of simulated time (60 × 10^9 ns), the bound scan_networks puts on waiting for a
// scan confirmation.
constexpr std::uint64_t kScanWaitNs = 60ull * 1000 * 1000 * 1000;
// Scan request: BSS type, BSSID, scan type, SSID list offset and count, IE offset and length; records from 56.
constexpr std::size_t kScanVariablePart = 56;
// One SSID record: a 32-bit length followed by room for kMaxSsid bytes, 4 + 32 = 36.
constexpr std::size_t kSsidRecordSize = 36;
// An NDIS object header (type, revision, 16-bit size) followed by two 32-bit counts at 4 and 8;
// the list builders set both counts to 1.
constexpr std::size_t kListHeader = 12;
// Longer SSIDs are cut to this length when sent, and an indicated SSID length above it is not
// shown.
constexpr std::size_t kMaxSsid = 32;

// connect_station calls this only after checking that the buffer holds the four bytes it reads.
std::uint32_t le32_at(const std::vector<UCHAR>& bytes, std::size_t offset) {
    return wlan_fw::ByteReader(bytes).u32(offset);
}

// Names the four authentication algorithms the transcript shows; any other value is printed as
// 8-digit hex.
std::string algorithm_text(ULONG value) {
    switch (value) {
    case DOT11_AUTH_ALGO_80211_OPEN: return "open";
    case DOT11_AUTH_ALGO_80211_SHARED_KEY: return "shared key";
    case DOT11_AUTH_ALGO_WPA_PSK: return "WPA-PSK";
    case DOT11_AUTH_ALGO_RSNA_PSK: return "RSNA-PSK";
    default: return wlan_fw::hex_text(value, 8);
    }
}

// Same scheme as algorithm_text: six ciphers by name, any other value as 8-digit hex.
std::string cipher_text(ULONG value) {
    switch (value) {
    case DOT11_CIPHER_ALGO_NONE: return "none";
    case DOT11_CIPHER_ALGO_WEP40: return "WEP40";
    case DOT11_CIPHER_ALGO_TKIP: return "TKIP";
    case DOT11_CIPHER_ALGO_CCMP: return "CCMP";
    case DOT11_CIPHER_ALGO_WEP104: return "WEP104";
    case DOT11_CIPHER_ALGO_WEP: return "WEP";
    default: return wlan_fw::hex_text(value, 8);
    }
}

// Sets one station OID; false (the failure in the transcript) when it is refused.
bool set_oid(ScenarioContext& context, host::Adapter& adapter, const char* what, NDIS_OID oid,
             std::vector<UCHAR> buffer) {
    // The transcript is flushed before the verdict, so whatever the request logged is written
    // ahead of the success or refusal line.
    const host::OidResult result = adapter.set(oid, std::move(buffer));
    context.transcript.flush(context.ndis);
    return context.expect_status(what, NDIS_STATUS_SUCCESS, result.status);
}

}  // namespace

// `mac` must point at six readable bytes; 17 characters plus the terminator fill the 18-byte
// buffer exactly.
std::string mac_text(const std::uint8_t* mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// A null return makes tell_indications skip the record, so only these codes reach the transcript.
const char* dot11_indication_name(NDIS_STATUS code) {
    switch (code) {
    case NDIS_STATUS_DOT11_SCAN_CONFIRM: return "NDIS_STATUS_DOT11_SCAN_CONFIRM";
    case NDIS_STATUS_DOT11_ASSOCIATION_START: return "NDIS_STATUS_DOT11_ASSOCIATION_START";
    case NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION: return "NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION";
    case NDIS_STATUS_DOT11_CONNECTION_START: return "NDIS_STATUS_DOT11_CONNECTION_START";
    case NDIS_STATUS_DOT11_CONNECTION_COMPLETION: return "NDIS_STATUS_DOT11_CONNECTION_COMPLETION";
    case NDIS_STATUS_DOT11_DISASSOCIATION: return "NDIS_STATUS_DOT11_DISASSOCIATION";
    case NDIS_STATUS_DOT11_ROAMING_START: return "NDIS_STATUS_DOT11_ROAMING_START";
    case NDIS_STATUS_DOT11_ROAMING_COMPLETION: return "NDIS_STATUS_DOT11_ROAMING_COMPLETION";
    case NDIS_STATUS_LINK_STATE: return "NDIS_STATUS_LINK_STATE";
    default: return nullptr;
    }
}

// 92 bytes: the 56-byte fixed part and one 36-byte SSID record. Every field not written stays
// zero, the BSSID and the IE offset and length among them, so no extra elements are sent.
std::vector<UCHAR> scan_request_buffer() {
    std::vector<UCHAR> request(kScanVariablePart + kSsidRecordSize, 0);
    wlan_fw::put_u32(request, 0, 3);   // any BSS type
    wlan_fw::put_u32(request, 12, 3);  // auto
    wlan_fw::put_u32(request, 20, 0);  // SSID records at the start of the variable part
    wlan_fw::put_u32(request, 24, 1);  // one, empty: every network
    return request;
}

// 48 bytes: the 12-byte list header and one SSID record whose length sits at 12 and whose bytes
// start at 16.
std::vector<UCHAR> ssid_list_buffer(std::string_view ssid) {
    std::vector<UCHAR> list(kListHeader + kSsidRecordSize, 0);
    // The same header bytes the privacy exemption list uses; the size field below covers the whole
    // 48-byte buffer.
    list[0] = 0x80;
    list[1] = 1;
    wlan_fw::put_u16(list, 2, static_cast<std::uint16_t>(kListHeader + kSsidRecordSize));
    wlan_fw::put_u32(list, 4, 1);
    wlan_fw::put_u32(list, 8, 1);
    // Example: a 40-character name is sent as its first 32 bytes with length 32; an empty name
    // gives length 0.
    const std::size_t length = ssid.size() < kMaxSsid ? ssid.size() : kMaxSsid;
    wlan_fw::put_u32(list, 12, static_cast<std::uint32_t>(length));
    for (std::size_t i = 0; i < length; ++i) list[16 + i] = static_cast<UCHAR>(ssid[i]);
    return list;
}

// 16 bytes: the list header with both counts 1, then the single algorithm or cipher value at 12.
std::vector<UCHAR> algorithm_list_buffer(ULONG value) {
    std::vector<UCHAR> list(kListHeader + 4, 0);
    list[0] = 0x80;
    list[1] = 1;
    wlan_fw::put_u16(list, 2, static_cast<std::uint16_t>(kListHeader + 4));
    wlan_fw::put_u32(list, 4, 1);
    wlan_fw::put_u32(list, 8, 1);
    wlan_fw::put_u32(list, 12, value);
    return list;
}

void expect_connect_errors(ScenarioContext& context) {
    context.transcript.expect_error("returning status= NDIS_STATUS_PENDING",
                                    "every result but success is logged at error level, a pended request too");
    context.transcript.expect_error("SCAN_RESP: Refresh age_timestamp",
                                    "each scan-table refresh is logged at error level");
}

bool scan_networks(ScenarioContext& context, host::Adapter& adapter) {
    // Only indications recorded after this point count, so a confirmation left over from an
    // earlier scan cannot end this wait.
    const std::size_t before = adapter.status_indications().size();
    const host::OidResult scan = adapter.set(OID_DOT11_SCAN_REQUEST, scan_request_buffer());
    context.transcript.flush(context.ndis);
    if (!context.expect_status("scan request", NDIS_STATUS_SUCCESS, scan.status)) return false;
    auto confirmed = [&] {
        const auto& statuses = adapter.status_indications();
        for (std::size_t i = before; i < statuses.size(); ++i)
            if (statuses[i].code == NDIS_STATUS_DOT11_SCAN_CONFIRM) return true;
        return false;
    };
    // The deadline is taken after the request returns, so the full 60 s are allowed for the
    // confirmation alone.
    const std::uint64_t deadline = context.machine.now_ns() + kScanWaitNs;
    context.machine.run_until([&] { return confirmed() || context.machine.now_ns() >= deadline; });
    context.transcript.flush(context.ndis);
    // confirmed() is checked again after the run, so a run that stopped on the deadline yields
    // false and the "not indicated" line.
    return context.expect_true("scan confirmation indicated", confirmed(), "indicated", "not indicated");
}

bool set_station_profile(ScenarioContext& context, host::Adapter& adapter, const StationProfile& profile) {
    // The BSS type goes as a four-byte value with only its low byte set: type 2 becomes {2, 0, 0,
    // 0}.
    bool ok = set_oid(context, adapter, "desired BSS type", OID_DOT11_DESIRED_BSS_TYPE,
                      {static_cast<UCHAR>(profile.bss_type), 0, 0, 0});
    // Each set runs only while every earlier one succeeded, so the first refusal is the only
    // failure told and the later OIDs are never sent.
    ok = ok && set_oid(context, adapter, "desired SSID list", OID_DOT11_DESIRED_SSID_LIST,
                       ssid_list_buffer(profile.ssid));
    ok = ok && set_oid(context, adapter, "authentication algorithm", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM,
                       algorithm_list_buffer(profile.auth_algorithm));
    ok = ok && set_oid(context, adapter, "unicast cipher", OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM,
                       algorithm_list_buffer(profile.unicast_cipher));
    ok = ok && set_oid(context, adapter, "multicast cipher", OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM,
                       algorithm_list_buffer(profile.multicast_cipher));
    // As the operating system does for a network keyed by a handshake: nothing unencrypted reaches it but the
    // handshake's own EAPOL frames, and those only while no pairwise key is in place.
    const bool handshake =
        profile.auth_algorithm >= DOT11_AUTH_ALGO_WPA && profile.auth_algorithm <= DOT11_AUTH_ALGO_RSNA_PSK;
    // Handshake algorithms are taken by numeric range, WPA through RSNA-PSK, so any value between
    // those constants counts as one.
    if (handshake) {
        // 20 bytes: the list header with counts 1 and 1, then one exemption entry: EtherType at
        // 12, action at 14, packet type at 16.
        std::vector<UCHAR> exemptions(20, 0);
        exemptions[0] = 0x80;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1, size 20
        exemptions[1] = 1;
        wlan_fw::put_u16(exemptions, 2, 20);
        wlan_fw::put_u32(exemptions, 4, 1);
        wlan_fw::put_u32(exemptions, 8, 1);
        exemptions[12] = 0x88;  // EtherType in network order
        exemptions[13] = 0x8E;
        wlan_fw::put_u16(exemptions, 14, DOT11_EXEMPT_ON_KEY_MAPPING_KEY_UNAVAILABLE);
        wlan_fw::put_u16(exemptions, 16, DOT11_EXEMPT_BOTH);
        ok = ok && set_oid(context, adapter, "privacy exemption list", OID_DOT11_PRIVACY_EXEMPTION_LIST, exemptions);
        ok = ok && set_oid(context, adapter, "exclude unencrypted", OID_DOT11_EXCLUDE_UNENCRYPTED, {1});
    }
    // The summary line appears only when every set succeeded; a BSS type of 2 reads "independent",
    // any other value "infrastructure".
    if (ok)
        context.transcript.say("profile: \"" + profile.ssid + "\", " +
                               (profile.bss_type == 2 ? "independent" : "infrastructure") + ", " +
                               algorithm_text(profile.auth_algorithm) + ", unicast " +
                               cipher_text(profile.unicast_cipher) + ", multicast " +
                               cipher_text(profile.multicast_cipher));
    return ok;
}

void tell_indications(ScenarioContext& context, const host::Adapter& adapter, std::size_t from) {
    const auto& statuses = adapter.status_indications();
    // Scan confirmations and codes without a name are passed over; NDIS_STATUS_LINK_STATE has no
    // case below and is told by name alone.
    for (std::size_t i = from; i < statuses.size(); ++i) {
        const host::StatusRecord& record = statuses[i];
        const char* name = dot11_indication_name(record.code);
        if (name == nullptr || record.code == NDIS_STATUS_DOT11_SCAN_CONFIRM) continue;
        const std::vector<UCHAR>& b = record.buffer;
        const wlan_fw::ByteReader in(b);
        std::string line = std::string("indication ") + name;
        switch (record.code) {
        case NDIS_STATUS_DOT11_CONNECTION_START:
            // Every field is appended only when in.has shows the buffer holds it, so a short
            // buffer gives the bare indication name.
            if (in.has(4, 4)) line += in.u32(4) == 2 ? ": independent" : ": infrastructure";
            break;
        case NDIS_STATUS_DOT11_ASSOCIATION_START:
            if (in.has(4, 6)) line += ": " + mac_text(b.data() + 4);
            // The SSID length is read at 12 and its bytes from 16; a length above 32 or beyond the
            // buffer leaves the SSID out.
            if (in.has(12, 4) && in.u32(12) <= kMaxSsid && in.has(16, in.u32(12)))
                line += " \"" + std::string(b.begin() + 16, b.begin() + 16 + in.u32(12)) + "\"";
            break;
        case NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION:
            // All fields are printed only when the buffer holds 64 bytes: MAC at 4, status at 12,
            // authentication at 52, unicast cipher at 56, multicast cipher at 60.
            if (in.has(0, 64))
                line += ": " + mac_text(b.data() + 4) + " status " + wlan_fw::hex_text(in.u32(12), 8) + ", " +
                        algorithm_text(in.u32(52)) + ", unicast " + cipher_text(in.u32(56)) + ", multicast " +
                        cipher_text(in.u32(60));
            break;
        case NDIS_STATUS_DOT11_CONNECTION_COMPLETION:
            if (in.has(4, 4)) line += ": status " + wlan_fw::hex_text(in.u32(4), 8);
            break;
        case NDIS_STATUS_DOT11_DISASSOCIATION:
            if (in.has(4, 6)) line += ": " + mac_text(b.data() + 4);
            if (in.has(12, 4)) line += " reason " + wlan_fw::hex_text(in.u32(12), 8);
            break;
        case NDIS_STATUS_DOT11_ROAMING_START:
            if (in.has(4, 4)) line += ": reason " + wlan_fw::hex_text(in.u32(4), 8);
            break;
        case NDIS_STATUS_DOT11_ROAMING_COMPLETION:
            if (in.has(4, 4)) line += ": status " + wlan_fw::hex_text(in.u32(4), 8);
            break;
        default:
            break;
        }
        context.transcript.say(line);
    }
}

ConnectOutcome connect_station(ScenarioContext& context, host::Adapter& adapter) {
    // Marks where this connect's indications begin; both the telling and the scan for outcomes
    // start there.
    const std::size_t before = adapter.status_indications().size();
    host::OidRequestArgs args;
    args.type = NdisRequestSetInformation;
    args.oid = OID_DOT11_CONNECT_REQUEST;
    // The request is issued without blocking, so the completion can be awaited separately and the
    // status read from the OID record afterwards.
    const std::uint64_t id = adapter.issue(args);
    ConnectOutcome outcome;
    outcome.completed = adapter.wait_oid(id);
    outcome.oid_status = adapter.oid(id).status;
    context.transcript.flush(context.ndis);
    tell_indications(context, adapter, before);
    const auto& statuses = adapter.status_indications();
    for (std::size_t i = before; i < statuses.size(); ++i) {
        const std::vector<UCHAR>& b = statuses[i].buffer;
        // A completion counts as associated only with status 0 at offset 12; when several succeed,
        // the last one's BSSID (bytes 4 to 9) stays in the outcome.
        if (statuses[i].code == NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION && b.size() >= 16 && le32_at(b, 12) == 0) {
            outcome.associated = true;
            std::copy_n(b.begin() + 4, 6, outcome.bssid.begin());
        }
        // Each connection completion overwrites the flag, so the last one decides: status 0 then
        // nonzero leaves connected false.
        if (statuses[i].code == NDIS_STATUS_DOT11_CONNECTION_COMPLETION && b.size() >= 8)
            outcome.connected = le32_at(b, 4) == 0;
    }
    context.transcript.say("connect request completed with " + host::ndis_status_name(outcome.oid_status));
    return outcome;
}

bool disconnect_station(ScenarioContext& context, host::Adapter& adapter) {
    const std::size_t before = adapter.status_indications().size();
    // The disconnect request carries no buffer; its indications are told before the status is
    // judged, so they appear even when it was refused.
    const host::OidResult result = adapter.set(OID_DOT11_DISCONNECT_REQUEST, {});
    context.transcript.flush(context.ndis);
    tell_indications(context, adapter, before);
    return context.expect_status("disconnect request", NDIS_STATUS_SUCCESS, result.status);
}

bool reset_port(ScenarioContext& context, host::Adapter& adapter, NDIS_PORT_NUMBER port, const std::string& what) {
    host::OidRequestArgs args;
    args.type = NdisRequestMethod;
    args.oid = 0x0D010310;  // OID_DOT11_RESET_REQUEST
    args.input = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    // The method request gets 12 bytes of room for its output.
    args.output_length = 12;
    args.port = port;
    const std::uint64_t id = adapter.issue(args);
    // Bounded past the driver's own command time-outs.
    const bool completed =
        context.wait_for_request("reset the " + what + " port", [&] { return adapter.oid(id).completed; },
                                 60'000'000'000);
    // This 20 ms advance runs whether or not the wait succeeded, before the transcript is flushed.
    context.machine.advance(20'000'000);
    context.transcript.flush(context.ndis);
    // The status is read only when the request completed; a wait that ran out yields false without
    // a status check.
    return completed &&
           context.expect_status("reset the " + what + " port", NDIS_STATUS_SUCCESS, adapter.oid(id).status);
}

}  // namespace tools
