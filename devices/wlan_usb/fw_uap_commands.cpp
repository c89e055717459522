// The micro-AP BSS of the simulated firmware: its configuration TLVs, start and stop, the stations that ask to
// join, the host's decisions, deauthentication and the station list, with the events each raises.
#include <algorithm>
#include <string>

#include "devices/wlan_usb/firmware.h"
#include "devices/wlan_usb/fw_bytes.h"

namespace wlan_fw {

namespace {

// Runs the micro-AP BSS through one shared UapState per interface: configuration TLVs are checked
// and kept in uap.config under a key of type and selector, and BSS start reads its SSID, channel
// and HT capabilities from there. A station first asks to join (uap_station_request or
// wfd_station_request) and waits in uap.waiting. The host then answers with UAP_ASSOC_DECISION,
// which moves it into uap.stations and starts its supplicant. Deauthentication, the WFD leave call
// and BSS stop or reset remove stations together with their links and held frames. Unicast frames
// for dozing stations are buffered until uap_station_power_save wakes them.
constexpr std::size_t kBody = kHostCmdHeaderSize;
// Bit in the channel TLV's first (band configuration) byte; when set, BSS start keeps
// kDefaultChannel instead of the configured channel byte.
constexpr std::uint8_t kBandConfigFirmwareChooses = 0x40;
constexpr std::uint8_t kDefaultChannel = 6;
// Association status for a full BSS, used both when a request arrives at capacity and when the
// host accepts a station past the limit.
constexpr std::uint16_t kStatusApFull = 17;

// The length a configuration TLV must have (0: checked by its own rule below).
std::size_t fixed_length(std::uint16_t type) {
    // Types listed here must have exactly this length, and some also face a range check in
    // config_fault; every type returning 0 goes to config_fault's own per-type rules instead.
    switch (type) {
    case 0x002d: return 26;
    case 0x011f: case 0x012d: case 0x012f: case 0x0130: case 0x0131: case 0x0134: case 0x0136: case 0x015d:
    case 0x0164: return 1;
    case 0x012a: case 0x012c: case 0x0132: case 0x0133: case 0x0135: case 0x0140: case 0x0142: case 0x0146:
    case 0x0155: case 0x0162: case 0x0192: case 0x0193: return 2;
    case 0x012b: return 6;
    case 0x0139: case 0x0147: case 0x0175: case 0x0176: case 0x0177: case 0x0178: case 0x017b: case 0x0191: return 4;
    default: return 0;
    }
}

// Why a configuration TLV is not one the firmware takes; empty when it is.
std::string config_fault(const Tlv& tlv) {
    const std::size_t len = tlv.value.size();
    const ByteReader v(tlv.value);
    const std::size_t fixed = fixed_length(tlv.type);
    // A fixed-length TLV of the wrong size fails here; for example, a 3-byte 0x0140 yields "of
    // length 3".
    if (fixed != 0) {
        if (len != fixed) return "of length " + std::to_string(len);
    } else {
        switch (tlv.type) {
        case 0x0000: if (len == 0 || len > 32) return "SSID of length " + std::to_string(len); break;
        case 0x0001: if (len == 0 || len > 14) return "rates of length " + std::to_string(len); break;
        // Channel-list entries are 7 bytes each, with at most 165 entries; a 14-byte list passes,
        // a 10-byte one fails.
        case 0x0101: if (len == 0 || len % 7 != 0 || len > 165 * 7) return "channel list of length " + std::to_string(len); break;
        case 0x0138:
            // Byte 0 is a mode up to 2 and byte 1 an address count up to 16, followed by 6 bytes
            // per address; a count of 3 needs a length of exactly 20.
            if (len < 2 || v.u8(0) > 2 || v.u8(1) > 16 || len != 2u + 6u * v.u8(1)) return "MAC filter";
            break;
        case 0x013b: if (len != 7 && len != 12 && len != 15 && len != 28) return "WEP key of length " + std::to_string(len); break;
        case 0x013c: if (len == 0 || len > 64) return "passphrase of length " + std::to_string(len); break;
        case 0x0141: if (len != 2 && len != 4) return "key management of length " + std::to_string(len); break;
        case 0x0169: if (len == 0) return "empty IE list"; break;
        // A type in neither switch is refused, so a set can only store TLVs this function knows.
        default: return "unknown TLV type";
        }
        // Variable-length types that pass their rule skip the range checks below.
        return {};
    }
    // Both bounds are inclusive: 50 and 4000 both pass for 0x012c.
    const auto range = [&](std::uint32_t value, std::uint32_t low, std::uint32_t high) {
        return value >= low && value <= high ? std::string{} : "value " + std::to_string(value) + " out of range";
    };
    switch (tlv.type) {
    case 0x012c: return range(v.u16(0), 50, 4000);
    case 0x012d: return range(v.u8(0), 1, 100);
    case 0x012f: return range(v.u8(0), 0, 20);
    case 0x0133: return range(v.u16(0), 0, 2347);
    case 0x0135: case 0x0162: return range(v.u16(0), 0, 108);
    // Zero is taken as it is; any other value must lie in 300..864000, so 299 fails.
    case 0x0139: case 0x017b: return v.u32(0) == 0 ? std::string{} : range(v.u32(0), 300, 864000);
    case 0x0146: return range(v.u16(0), 256, 2346);
    case 0x0147: return range(v.u32(0), 0, 86399);
    case 0x0155: return range(v.u16(0), 0, 10);
    case 0x015d: return range(v.u8(0), 0, 14);
    // These two have valid fixed lengths but are still refused in a set.
    case 0x0131: case 0x0193: return "a TLV the firmware only answers";
    default: return {};
    }
}

// The selector lets several TLVs of one type coexist: 0x0132 and 0x013b by their first byte, and
// 0x0191 by its leading u16. A 0x0191 for protocol 0x0020 is therefore stored under 0x01910020,
// the key uap_security_element looks up. The duplicate check in cmd_uap_sys_configure uses the
// same key.
std::uint32_t config_key(const Tlv& tlv) {
    std::uint16_t selector = 0;
    if ((tlv.type == 0x0132 || tlv.type == 0x013b) && !tlv.value.empty()) selector = tlv.value[0];
    if (tlv.type == 0x0191 && tlv.value.size() >= 2) selector = ByteReader(tlv.value).u16(0);
    return std::uint32_t{tlv.type} << 16 | selector;
}

// An 8-byte event body: a u16 (zero or a reason code) at offset 0, then the station address at
// offset 2.
std::vector<std::uint8_t> station_body(std::uint16_t first, const MacAddress& station) {
    std::vector<std::uint8_t> body;
    put_u16(body, 0, first);
    put_bytes(body, 2, station);
    return body;
}

}  // namespace

// A Wi-Fi Direct interface in the access-point mode (BSS mode 2) runs a group with the micro-AP commands.
bool FirmwareSim::uap_request_checked(const Request& request) {
    // On refusal the request is reported and every caller echoes kResultFailure.
    if (request.iface->bss_type == kBssTypeMicroAp) return true;
    if (request.iface->bss_type == kBssTypeWifiDirect && request.iface->bss_mode == kBssModeAp) return true;
    report(request, "sent for an interface that is no micro-AP");
    return false;
}

// UAP_SYS_CONFIGURE: a set keeps each TLV (the BSS address in the interface); a get answers the TLVs asked, or the
// whole configuration when none is asked.
FirmwareSim::Reply FirmwareSim::cmd_uap_sys_configure(const Request& request) {
    if (!uap_request_checked(request)) return echo(request, kResultFailure);
    if (request.header.size < kUapSysConfigFixedSize) return malformed(request, "no action word");
    if (!expect_action(request, {kActGet, kActSet})) return echo(request, kResultMalformed);
    const std::uint16_t action = ByteReader(request.command).u16(kBody);
    const auto tlvs = parse_tlvs(request.command.subspan(kUapSysConfigFixedSize));
    if (!tlvs) return malformed(request, "TLVs run past the command");
    UapState& uap = request.iface->uap;
    // The first loop only validates, so a command with any bad TLV is refused before any TLV is
    // stored or the address changes.
    std::set<std::uint32_t> seen;
    for (const Tlv& tlv : *tlvs) {
        if (!seen.insert(config_key(tlv)).second) return malformed(request, "TLV " + hex_text(tlv.type) + " twice");
        if (tlv.type == kTlvUapMacAddress) {
            if (tlv.value.size() != 6)
                return malformed(request, "TLV " + hex_text(tlv.type) + " of length " + std::to_string(tlv.value.size()));
            // A set accepts an all-zero address, but any other address with the group bit set is
            // refused; a get ignores the value.
            if (action == kActSet && !std::all_of(tlv.value.begin(), tlv.value.end(), [](auto b) { return b == 0; }) &&
                (tlv.value[0] & 0x01) != 0)
                return malformed(request, "BSS address is not a unicast address");
            continue;
        }
        // Apart from the BSS address, a get that names any TLV is answered as unsupported, so only
        // a get with no TLVs or the address TLV reaches the reply.
        if (action == kActGet) return unsupported(request, "get of TLV type " + hex_text(tlv.type));
        const std::string fault = config_fault(tlv);
        if (!fault.empty()) return malformed(request, "TLV " + hex_text(tlv.type) + " " + fault);
    }
    Reply reply = action_reply(action);
    std::size_t offset = kUapSysConfigFixedSize;
    for (const Tlv& tlv : *tlvs) {
        if (tlv.type == kTlvUapMacAddress) {
            // For both get and set, the reply carries the interface address after any change.
            if (action == kActSet) std::copy(tlv.value.begin(), tlv.value.end(), request.iface->mac.begin());
            put_tlv(reply.response, offset, kTlvUapMacAddress, request.iface->mac);
            offset += kTlvHeaderSize + 6;
        } else {
            // Only a set reaches here, so a later set under the same key overwrites the stored
            // value.
            uap.config[config_key(tlv)].assign(tlv.value.begin(), tlv.value.end());
        }
    }
    // A get with no TLVs returns the address followed by every stored TLV, with its type taken
    // back from key >> 16 and the selector dropped.
    if (action == kActGet && tlvs->empty()) {
        put_tlv(reply.response, offset, kTlvUapMacAddress, request.iface->mac);
        offset += kTlvHeaderSize + 6;
        for (const auto& [key, value] : uap.config) {
            put_tlv(reply.response, offset, static_cast<std::uint16_t>(key >> 16), value);
            offset += kTlvHeaderSize + value.size();
        }
    }
    // Sizes the response to exactly the bytes written after the fixed part.
    reply.response.resize(offset);
    return reply;
}

// UAP_BSS_START: needs an SSID; the BSS-start event names the BSS address and the channel it runs on.
FirmwareSim::Reply FirmwareSim::cmd_uap_bss_start(const Request& request) {
    if (!uap_request_checked(request)) return echo(request, kResultFailure);
    if (!expect_size(request, kHostCmdHeaderSize)) return echo(request, kResultMalformed);
    UapState& uap = request.iface->uap;
    // A second start while running, or a start with no SSID (configured, or the WFD group
    // fallback), fails with no event.
    if (uap.started || uap_ssid(*request.iface).empty()) return echo(request, kResultFailure);
    uap.started = true;
    std::uint8_t channel = kDefaultChannel;
    const auto chan = uap.config.find(std::uint32_t{kTlvUapChannel} << 16);
    // Byte 0 of the channel TLV is the band configuration and byte 1 the channel.
    if (chan != uap.config.end() && (chan->second[0] & kBandConfigFirmwareChooses) == 0) channel = chan->second[1];
    std::vector<std::uint8_t> body = station_body(0, request.iface->mac);
    // The band byte is 1 above channel 14 and 0 otherwise; channel 36 gives {1, 36}, and the
    // default gives {0, 6}.
    const std::uint8_t channel_value[2] = {static_cast<std::uint8_t>(channel > 14 ? 1 : 0), channel};
    put_tlv(body, body.size(), kTlvUapChannel, channel_value);
    const auto ht = uap.config.find(std::uint32_t{kTlvHtCapabilities} << 16);
    // HT capabilities go into the event only when the host configured them.
    if (ht != uap.config.end()) put_tlv(body, body.size(), kTlvHtCapabilities, ht->second);
    raise_event(kEventUapBssStart, request.iface->bss_type, request.iface->bss_num, body);
    return echo(request);
}

// UAP_BSS_STOP and UAP_BSS_RESET: the stations are dropped and the BSS goes idle; a reset also forgets the
// configuration.
FirmwareSim::Reply FirmwareSim::cmd_uap_bss_stop(const Request& request) {
    if (!uap_request_checked(request)) return echo(request, kResultFailure);
    if (!expect_size(request, kHostCmdHeaderSize)) return echo(request, kResultMalformed);
    UapState& uap = request.iface->uap;
    // The idle event is raised only when the BSS was running, so stopping an idle BSS is silent.
    const bool was_started = uap.started;
    uap.started = false;
    uap.stations.clear();
    uap.waiting.clear();
    uap.links.clear();
    // A null station drops every held frame and clears the whole dozing set.
    uap_forget_held(uap, nullptr);
    // Reset shares this handler and also clears the configuration, so the next start needs an SSID
    // again.
    if (request.header.code == static_cast<std::uint16_t>(Cmd::uap_bss_reset)) uap.config.clear();
    if (was_started) raise_event(kEventUapBssIdle, request.iface->bss_type, request.iface->bss_num);
    return echo(request);
}

// UAP_STA_LIST: the count, then one TLV per station {address, two status bytes}.
FirmwareSim::Reply FirmwareSim::cmd_uap_sta_list(const Request& request) {
    if (!uap_request_checked(request)) return echo(request, kResultFailure);
    if (!expect_size(request, kHostCmdHeaderSize)) return echo(request, kResultMalformed);
    const UapState& uap = request.iface->uap;
    Reply reply;
    // The station count is written as a u16 at the start of the body; each TLV value is the
    // address plus two zero status bytes, 8 bytes in all.
    put_u16(reply.response, kBody, static_cast<std::uint16_t>(uap.stations.size()));
    std::size_t offset = kBody + 2;
    for (const MacAddress& station : uap.stations) {
        std::vector<std::uint8_t> value(station.begin(), station.end());
        value.push_back(0);
        value.push_back(0);
        put_tlv(reply.response, offset, kTlvUapStaInfo, value);
        offset += kTlvHeaderSize + value.size();
    }
    reply.response.resize(offset);
    return reply;
}

// Frames held for a dozing station (all stations: null) are lost with it.
void FirmwareSim::uap_forget_held(UapState& uap, const MacAddress* station) {
    // A null station matches every entry.
    const auto held_for = [&](const auto& entry) { return station == nullptr || entry.first == *station; };
    const auto kept = std::remove_if(uap.buffered.begin(), uap.buffered.end(), held_for);
    // remove_if leaves the kept frames in front, so the tail length is the number of frames lost.
    uap.dropped_for_leavers += static_cast<std::size_t>(uap.buffered.end() - kept);
    uap.buffered.erase(kept, uap.buffered.end());
    if (station == nullptr) uap.dozing.clear(); else uap.dozing.erase(*station);
}

// A unicast frame the host sent into the BSS: to a dozing station it waits, to any other station it is delivered.
void FirmwareSim::uap_take_frame(InterfaceState& iface, const TransmittedFrame& frame) {
    constexpr std::size_t kDot11Address1 = 4;
    // An 802.11 frame's receiver sits at offset 4, while an 802.3 frame's destination sits at
    // offset 0.
    const std::size_t at = frame.is_80211_frame != 0 ? kDot11Address1 : 0;
    if (frame.frame.size() < at + 6) return;
    MacAddress destination{};
    std::copy_n(frame.frame.begin() + static_cast<std::ptrdiff_t>(at), 6, destination.begin());
    UapState& uap = iface.uap;
    // The format of the latest frame is remembered and used when buffered frames are later
    // released.
    uap.frames_80211 = frame.is_80211_frame != 0;
    // Group frames go out at once, even when some stations doze.
    if ((destination[0] & 0x01) != 0) {
        uap_air_send(iface, frame.frame, uap.frames_80211);
        return;
    }
    // A unicast frame for an address that is not in the BSS is dropped silently.
    if (std::find(uap.stations.begin(), uap.stations.end(), destination) == uap.stations.end()) return;
    if (uap.dozing.count(destination) != 0) {
        uap.buffered.emplace_back(destination, frame.frame);
        return;
    }
    uap.delivered.emplace_back(destination, frame.frame);
    uap_air_send(iface, frame.frame, uap.frames_80211);
}

// Only micro-AP interfaces are looked up, so this never reaches a Wi-Fi Direct group.
bool FirmwareSim::uap_station_power_save(std::uint8_t bss_num, const MacAddress& station, bool dozing) {
    InterfaceState* iface = find_interface(kBssTypeMicroAp, bss_num);
    if (iface == nullptr) return false;
    UapState& uap = iface->uap;
    if (std::find(uap.stations.begin(), uap.stations.end(), station) == uap.stations.end()) return false;
    if (dozing) {
        uap.dozing.insert(station);
        return true;
    }
    uap.dozing.erase(station);
    // stable_partition keeps the held frames in arrival order at the tail, so they are released in
    // the order they were buffered.
    const auto held = std::stable_partition(uap.buffered.begin(), uap.buffered.end(),
                                            [&](const auto& entry) { return entry.first != station; });
    // They are copied out before erasing, because the erase invalidates the partition point and
    // the entries.
    const std::vector<std::pair<MacAddress, std::vector<std::uint8_t>>> released(held, uap.buffered.end());
    uap.buffered.erase(held, uap.buffered.end());
    for (const auto& entry : released) {
        uap.delivered.push_back(entry);
        uap_air_send(*iface, entry.second, uap.frames_80211);
    }
    return true;
}

void FirmwareSim::uap_station_left(InterfaceState& iface, const MacAddress& station, std::uint16_t reason) {
    UapState& uap = iface.uap;
    // The link goes too, which drops the station's supplicant and keys; a station that rejoins
    // starts the handshake afresh.
    uap.stations.erase(std::remove(uap.stations.begin(), uap.stations.end(), station), uap.stations.end());
    uap.links.erase(station);
    uap_forget_held(uap, &station);
    raise_event(kEventUapStaDeauth, iface.bss_type, iface.bss_num, station_body(reason, station));
    // When the last station leaves, the BSS reports itself idle after the deauth event.
    if (uap.stations.empty()) raise_event(kEventUapBssIdle, iface.bss_type, iface.bss_num);
}

// UAP_STA_DEAUTH: the station leaves with the host's reason; a station not in the BSS is refused.
FirmwareSim::Reply FirmwareSim::cmd_uap_sta_deauth(const Request& request) {
    if (!uap_request_checked(request)) return echo(request, kResultFailure);
    if (!expect_size(request, kUapStaDeauthSize)) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    MacAddress station{};
    // The body holds the station address at offsets 0 to 5, followed by the u16 reason at offset
    // 6.
    for (std::size_t i = 0; i < station.size(); ++i) station[i] = in.u8(kBody + i);
    UapState& uap = request.iface->uap;
    if (std::find(uap.stations.begin(), uap.stations.end(), station) == uap.stations.end())
        return echo(request, kResultFailure);
    uap_station_left(*request.iface, station, in.u16(kBody + 6));
    return echo(request);
}

// UAP_ASSOC_DECISION: status 0 takes a waiting station into the BSS (the first makes it active); any other code
// sends the station away with that code.
FirmwareSim::Reply FirmwareSim::cmd_uap_assoc_decision(const Request& request) {
    if (!uap_request_checked(request)) return echo(request, kResultFailure);
    if (request.header.size < kUapAssocDecisionFixedSize) return malformed(request, "shorter than its fixed part");
    const ByteReader in(request.command);
    // Trailing bytes must form exactly one management-frame TLV, but the answer and event use the
    // request stored while the station waited.
    if (request.header.size > kUapAssocDecisionFixedSize) {
        const auto tlvs = parse_tlvs(request.command.subspan(kUapAssocDecisionFixedSize));
        if (!tlvs || tlvs->size() != 1 || (*tlvs)[0].type != kTlvUapMgmtFrame)
            return malformed(request, "frame bytes not one management-frame TLV");
    }
    MacAddress station{};
    for (std::size_t i = 0; i < station.size(); ++i) station[i] = in.u8(kBody + 2 + i);
    UapState& uap = request.iface->uap;
    const auto waiting = uap.waiting.find(station);
    if (waiting == uap.waiting.end()) {
        report(request, "decision for a station that is not waiting");
        return echo(request, kResultFailure);
    }
    // The request is copied before the erase, which invalidates the iterator.
    const std::vector<std::uint8_t> assoc_request = waiting->second;
    uap.waiting.erase(waiting);
    std::uint16_t status = in.u16(kBody);
    const auto max_tlv = uap.config.find(std::uint32_t{kTlvUapMaxStations} << 16);
    const std::size_t max_stations = max_tlv != uap.config.end() ? ByteReader(max_tlv->second).u16(0) : kUapDefaultMaxStations;
    // Even an accepted station is refused with status 17 once the configured maximum (or
    // kUapDefaultMaxStations) is reached.
    if (status == 0 && uap.stations.size() >= max_stations) status = kStatusApFull;
    if (status != 0) {
        uap.refused.emplace_back(station, status);
        // A refused station loses its link and passphrase, and nothing stays waiting for it.
        uap.links.erase(station);
        uap_answer_station(*request.iface, station, assoc_request, status, 0);
        return echo(request);
    }
    uap.stations.push_back(station);
    // The association id is the new station count: a third station gets 3.
    uap_answer_station(*request.iface, station, assoc_request, 0, static_cast<std::uint16_t>(uap.stations.size()));
    // The supplicant starts only after the answer, and only for a station that brought a
    // passphrase (one with a link).
    uap_station_taken(*request.iface, station, assoc_request);
    std::vector<std::uint8_t> body = station_body(0, station);
    put_tlv(body, body.size(), kTlvUapMgmtFrame, assoc_request);
    raise_event(kEventUapStaAssoc, request.iface->bss_type, request.iface->bss_num, body);
    // The first station to join marks the BSS active.
    if (uap.stations.size() == 1) raise_event(kEventUapBssActive, request.iface->bss_type, request.iface->bss_num);
    return echo(request);
}

bool FirmwareSim::uap_station_request(std::uint8_t bss_num, const MacAddress& station,
                                      std::span<const std::uint8_t> request, std::string_view passphrase) {
    InterfaceState* iface = find_interface(kBssTypeMicroAp, bss_num);
    if (iface == nullptr || !iface->uap.started) return false;
    UapState& uap = iface->uap;
    const auto max_tlv = uap.config.find(std::uint32_t{kTlvUapMaxStations} << 16);
    const std::size_t max_stations = max_tlv != uap.config.end() ? ByteReader(max_tlv->second).u16(0) : kUapDefaultMaxStations;
    // A full BSS answers the station itself; the host hears nothing.
    if (uap.stations.size() + uap.waiting.size() >= max_stations) {
        uap.refused.emplace_back(station, kStatusApFull);
        return false;
    }
    uap_station_waits(uap, station, request, passphrase);
    std::vector<std::uint8_t> body = station_body(0, station);
    put_tlv(body, body.size(), kTlvUapMgmtFrame, request);
    raise_event(kEventUapMgmtFrame, iface->bss_type, iface->bss_num, body);
    return true;
}

// A configured SSID wins; a Wi-Fi Direct interface otherwise uses the bytes of its group ID past
// the first six, and an ID of six bytes or fewer gives no SSID.
std::vector<std::uint8_t> FirmwareSim::uap_ssid(const InterfaceState& iface) const {
    const auto ssid = iface.uap.config.find(std::uint32_t{kTlvUapSsid} << 16);
    if (ssid != iface.uap.config.end()) return ssid->second;
    if (iface.bss_type != kBssTypeWifiDirect) return {};
    const auto group = state_.wfd.params.find(kTlvWfdGroupId);
    if (group == state_.wfd.params.end() || group->second.size() <= 6) return {};
    return {group->second.begin() + 6, group->second.end()};
}

void FirmwareSim::uap_station_waits(UapState& uap, const MacAddress& station, std::span<const std::uint8_t> request,
                                    std::string_view passphrase) {
    // A repeated request replaces the stored one; an empty passphrase removes the link, so the
    // station runs without protection.
    uap.waiting[station].assign(request.begin(), request.end());
    if (passphrase.empty()) uap.links.erase(station);
    else uap.links[station].passphrase.assign(passphrase);
}

bool FirmwareSim::runs_bss(const InterfaceState& iface) {
    return iface.bss_type == kBssTypeMicroAp || (iface.bss_type == kBssTypeWifiDirect && iface.bss_mode == kBssModeAp);
}

bool FirmwareSim::wfd_station_request(std::uint8_t bss_num, const MacAddress& station,
                                      std::span<const std::uint8_t> request, std::uint16_t sequence,
                                      std::string_view passphrase) {
    InterfaceState* iface = find_interface(kBssTypeWifiDirect, bss_num);
    // Byte 0 of the request is passed on as the frame's first byte, and the body starts at byte 2.
    if (iface == nullptr || !iface->uap.started || request.size() < 2) return false;
    uap_station_waits(iface->uap, station, request, passphrase);
    wfd_group_frame(*iface, request[0], iface->mac, station, request.subspan(2), sequence);
    return true;
}

bool FirmwareSim::wfd_station_leaves(std::uint8_t bss_num, const MacAddress& station, std::uint16_t reason) {
    InterfaceState* iface = find_interface(kBssTypeWifiDirect, bss_num);
    if (iface == nullptr) return false;
    UapState& uap = iface->uap;
    // A station that is not a member yields false with no event.
    if (std::find(uap.stations.begin(), uap.stations.end(), station) == uap.stations.end()) return false;
    uap_station_left(*iface, station, reason);
    return true;
}

}  // namespace wlan_fw
