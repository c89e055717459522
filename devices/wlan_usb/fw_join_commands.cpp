// The station joining the neighbourhood's networks: authentication and association with an access point, ad hoc
// cells started and joined, leaving again, and data frames on a joined link (QoS and protection as the link wants).
#include <algorithm>
#include <cstdio>
#include <string>

#include "devices/wlan_usb/firmware.h"
#include "devices/wlan_usb/fw_bytes.h"
#include "devices/wlan_usb/fw_rx_traffic.h"

namespace wlan_fw {

namespace {

// Command fields are addressed from kBody, the first byte after the host command header.
constexpr std::size_t kBody = kHostCmdHeaderSize;
// ASSOCIATE: peer, capability, listen interval, beacon interval, DTIM, then TLVs.
constexpr std::size_t kAssocFixed = 13;
constexpr std::uint16_t kTlvSsid = 0x0000;
constexpr std::uint16_t kTlvDsParam = 0x0003;
constexpr std::uint16_t kTlvCfParam = 0x0004;
constexpr std::uint16_t kTlvAuthType = 0x011f;
constexpr std::uint16_t kTlvTsf = 0x0113;
constexpr std::uint16_t kTlvRsn = 0x0030;
constexpr std::uint16_t kTlvVendorElement = 0x00dd;
constexpr std::uint16_t kTlvAdHocBssid = 0x0123;
constexpr std::uint16_t kTlvElementLimit = 0x0100;  // TLV types below it are elements by their id
constexpr std::size_t kCfParamLength = 6;
constexpr std::size_t kTsfLength = 16;
constexpr std::size_t kMaxRates = 14;
constexpr std::size_t kMaxSsid = 32;
// AD_HOC_START and AD_HOC_JOIN: fixed bodies (sizes with the header), the fields read, the answer.
constexpr std::size_t kAdHocStartSize = 77;
constexpr std::size_t kAdHocJoinSize = 101;
// These offsets are counted from kBody. The two size constants above include the header.
constexpr std::size_t kStartBssType = 32;
constexpr std::size_t kStartIbssParams = 36;
constexpr std::size_t kStartDsParams = 44;
constexpr std::size_t kStartCapability = 53;
constexpr std::size_t kJoinSsid = 6;
constexpr std::size_t kJoinBssType = 38;
constexpr std::size_t kJoinPhyParams = 58;
constexpr std::size_t kJoinCapability = 73;
constexpr std::uint8_t kBssTypeIndependent = 2;
// Both ad hoc replies carry the BSSID three bytes past kBody.
constexpr std::size_t kAdHocAnswerPad = 3;
// 802.11 status codes the firmware and the access points answer with.
constexpr std::uint16_t kStatusUnspecified = 1;
constexpr std::uint16_t kStatusUnsupportedAuth = 13;
constexpr std::uint16_t kStatusChallengeFailure = 15;
constexpr std::uint16_t kStatusInvalidElement = 40;
// The firmware's own status when the access point never answered; outside the range 802.11 assigns.
constexpr std::uint16_t kStatusNoAnswer = 0xFFFF;
// The firmware tries authentication this often, waiting this long for each answer.
constexpr int kAuthTries = 3;
// 200 ms per try. With kAuthTries = 3, an unanswered association reply is delayed by 600 ms.
constexpr std::uint64_t kAuthWaitNs = 200ull * 1000 * 1000;
// The association response sets the top two AID bits, so AID 1 goes out as 0xC001. The link stores
// the AID with these bits stripped.
constexpr std::uint16_t kAidBits = 0xC000;
// Frame control byte 0 of the frames the link uses.
constexpr std::uint8_t kFcAssocRequest = 0x00;
constexpr std::uint8_t kFcAssocResponse = 0x10;
constexpr std::uint8_t kFcBeacon = 0x80;
constexpr std::uint8_t kFcDisassoc = 0xA0;
constexpr std::uint8_t kFcAuth = 0xB0;
constexpr std::uint8_t kFcDeauth = 0xC0;
constexpr std::uint8_t kFcData = 0x08;
constexpr std::uint8_t kFcQosData = 0x88;
// This goes in frame control byte 1 (the flags), passed as the second argument of header_frame.
constexpr std::uint8_t kFcFromDs = 0x02;
constexpr std::uint8_t kIeChallenge = 16;
constexpr std::size_t kChallengeLength = 128;
constexpr std::uint16_t kAuthOpen = 0;
constexpr std::uint16_t kAuthSharedKey = 1;
// A data frame sent with this transmit option skips encryption even when a key is installed.
constexpr std::uint8_t kTxOptionExempt = 3;
// These OUI prefixes are matched against the start of a vendor element's value. The WPA one marks
// a WPA security element; the WMM one marks QoS support.
constexpr std::uint8_t kWpaOui[] = {0x00, 0x50, 0xF2, 0x01};
constexpr std::uint8_t kWmmOui[] = {0x00, 0x50, 0xF2, 0x02};
// LLC/SNAP header for EtherType 0x888E (EAPOL). Frames whose body starts with it are handshake
// messages.
constexpr std::uint8_t kEapolLlc[] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};
constexpr MacAddress kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::string mac_text(const MacAddress& mac) {
    // Six two-digit bytes and five colons make 17 characters, plus the terminator.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// Fixed part of an authentication frame body: algorithm at offset 0, transaction sequence at 2,
// status at 4.
std::vector<std::uint8_t> auth_body(std::uint16_t algorithm, std::uint16_t sequence, std::uint16_t status) {
    std::vector<std::uint8_t> body;
    put_u16(body, 0, algorithm);
    put_u16(body, 2, sequence);
    put_u16(body, 4, status);
    return body;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
    // Fails when bytes is shorter than prefix. An empty prefix always matches.
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// A WEP key of the network as its access point (or an ad hoc peer) uses it.
std::optional<AirKey> network_wep_key(const RadioNetwork& network) {
    // Only WEP networks yield a key. For others the AP-side keys stay unset until the handshake
    // provides them.
    if (network.security != NetworkSecurity::wep) return std::nullopt;
    return AirKey{AirCipher::wep, network.wep_key, network.wep_key_id};
}

// What the association command asked for, from its TLVs.
struct AssociationAsk {
    MacAddress peer{};
    std::uint16_t capability = 0;
    std::uint16_t listen_interval = 0;
    std::string ssid;
    std::optional<std::uint8_t> channel;
    std::vector<std::uint8_t> rates;
    // Unset when the command has no authentication TLV. Callers then fall back to open system.
    std::optional<std::uint16_t> auth;
    // rsn, wpa and wmm record that a matching TLV was present, whether or not its element fit into
    // 255 bytes.
    bool rsn = false;
    bool wpa = false;
    bool wmm = false;
    std::vector<std::uint8_t> security_element;  // the RSN or WPA element, whole
    // The SSID element is kept first, whatever the TLV order. The rates are added later, in the
    // request frame only.
    std::vector<std::uint8_t> elements;  // the request frame's elements, rebuilt from the TLVs
};

}  // namespace

const FirmwareSim::HandlerEntry* FirmwareSim::find_join_handler(std::uint16_t code) {
    // Function-local static, so the returned pointer stays valid. Codes other than these three
    // give nullptr.
    static const HandlerEntry kHandlers[] = {
        {Cmd::associate, "802_11_ASSOCIATE", &FirmwareSim::cmd_associate},
        {Cmd::ad_hoc_start, "802_11_AD_HOC_START", &FirmwareSim::cmd_ad_hoc_start},
        {Cmd::ad_hoc_join, "802_11_AD_HOC_JOIN", &FirmwareSim::cmd_ad_hoc_join},
    };
    for (const HandlerEntry& entry : kHandlers)
        if (static_cast<std::uint16_t>(entry.code) == code) return &entry;
    return nullptr;
}

void FirmwareSim::log_air(bool from_station, std::vector<std::uint8_t> frame) {
    // Each over-the-air record carries the current time and its direction: true is station to
    // network.
    air_log_.push_back(AirRecord{now_ns(), from_station, std::move(frame)});
}

void FirmwareSim::end_link(InterfaceState& iface) {
    // Resetting both sides drops the link and the AP's keys, counters and authenticator state
    // together.
    iface.link = StationLink{};
    iface.ap = AccessPointSide{};
    // Leaving drops every key but the WEP default keys, which the host removes itself.
    std::erase_if(iface.keys, [](const InstalledKey& k) { return !(k.type == 0 && k.peer == kBroadcast); });
}

// Authentication with the access point: open system, or shared key with the WEP default key answering the
// challenge. The 802.11 status the access point answered.
std::uint16_t FirmwareSim::authenticate(InterfaceState& iface, RadioNetwork& network, std::uint16_t algorithm) {
    const MacAddress& bssid = network.bssid;
    // Station frames go to the AP and use up a link sequence number. The AP's replies are
    // addressed to the station with sequence 0.
    auto auth_frame = [&](bool from_station, std::span<const std::uint8_t> body) {
        std::vector<std::uint8_t> f = from_station ? header_frame(kFcAuth, 0, bssid, iface.mac, bssid, iface.link.sequence++)
                                                   : header_frame(kFcAuth, 0, iface.mac, bssid, bssid, 0);
        append(f, body);
        return f;
    };
    // The first frame is logged even when the algorithm is then refused.
    log_air(true, auth_frame(true, auth_body(algorithm, 1, 0)));
    // Only open system, or shared key on a WEP network, go further. For example, shared key
    // against a WPA2 network is answered with status 13 in frame 2.
    if (algorithm != kAuthOpen && (algorithm != kAuthSharedKey || network.security != NetworkSecurity::wep)) {
        log_air(false, auth_frame(false, auth_body(algorithm, 2, kStatusUnsupportedAuth)));
        return kStatusUnsupportedAuth;
    }
    // Open system ends at frame 2 with the network's configured status. Shared key with a nonzero
    // configured status is also refused before any challenge.
    if (algorithm == kAuthOpen || network.answer.auth_status != 0) {
        log_air(false, auth_frame(false, auth_body(algorithm, 2, network.answer.auth_status)));
        return network.answer.auth_status;
    }
    std::vector<std::uint8_t> challenge(kChallengeLength);
    // The 128 challenge bytes mix the index, the last BSSID byte and the time in microseconds, so
    // they change from one attempt to the next.
    for (std::size_t i = 0; i < challenge.size(); ++i)
        challenge[i] = static_cast<std::uint8_t>(i * 37 + bssid[5] + now_ns() / 1000);
    std::vector<std::uint8_t> second = auth_body(algorithm, 2, 0);
    append(second, element(kIeChallenge, challenge));
    log_air(false, auth_frame(false, second));
    // The station answers with whatever key it would transmit with. It fails unless that key is
    // WEP.
    std::optional<AirKey> key = station_tx_key(iface);
    if (!key || key->cipher != AirCipher::wep) return kStatusChallengeFailure;  // nothing to answer with
    std::vector<std::uint8_t> third = auth_body(algorithm, 3, 0);
    append(third, element(kIeChallenge, challenge));
    // WEP's IV is 24 bits, hence the mask on the incremented packet number.
    const std::vector<std::uint8_t> sealed = protect(auth_frame(true, third), *key, ++iface.link.tx_pn & 0xFFFFFF);
    log_air(true, sealed);
    // This point is reached only on WEP networks (checked above), so the network key is present.
    // The check passes only when the station's key opens to exactly the frame-3 body; the
    // four-iterator equal also compares lengths.
    const auto opened = unprotect(sealed, *network_wep_key(network));
    const bool passed = opened && std::equal(third.begin(), third.end(), opened->frame.begin() + kDot11HeaderSize,
                                             opened->frame.end());
    const std::uint16_t status = passed ? 0 : kStatusChallengeFailure;
    log_air(false, auth_frame(false, auth_body(algorithm, 4, status)));
    return status;
}

// ASSOCIATE: authenticate with the access point, send the association request built from the TLVs, and answer
// with the access point's association response (capability, status, AID, elements).
FirmwareSim::Reply FirmwareSim::cmd_associate(const Request& request) {
    InterfaceState& iface = *request.iface;
    // A Wi-Fi Direct interface in the station mode joins a peer's group as its client.
    const bool group_client = iface.bss_type == kBssTypeWifiDirect && iface.bss_mode != kBssModeAp;
    // Plain station interfaces, and Wi-Fi Direct interfaces not in AP mode, are accepted.
    if (iface.bss_type != kBssTypeStation && !group_client) return malformed(request, "not a station interface");
    const ByteReader in(request.command);
    // 13 fixed bytes: peer (6), capability (2), listen interval (2), beacon interval (2), DTIM
    // (1). Only the first three are read.
    if (!in.has(kBody, kAssocFixed)) return malformed(request, "shorter than its fixed fields");
    AssociationAsk ask;
    ask.peer = mac_at(request.command, kBody);
    ask.capability = in.u16(kBody + 6);
    ask.listen_interval = in.u16(kBody + 8);
    const auto tlvs = parse_tlvs(request.command.subspan(kBody + kAssocFixed));
    if (!tlvs) return malformed(request, "a TLV runs past the command");
    bool cf = false;
    bool tsf = false;
    for (const Tlv& tlv : *tlvs) {
        const auto length = tlv.value.size();
        switch (tlv.type) {
            case kTlvSsid:
                if (length > kMaxSsid) return malformed(request, "SSID of " + std::to_string(length) + " bytes");
                ask.ssid.assign(tlv.value.begin(), tlv.value.end());
                break;
            case kTlvDsParam:
                if (length != 1) return malformed(request, "DS parameter TLV of " + std::to_string(length) + " bytes");
                ask.channel = tlv.value[0];
                break;
            // CF and TSF TLVs are only checked for length. A wrong length counts as absent and
            // fails the check after the loop.
            case kTlvCfParam: cf = length == kCfParamLength; break;
            case kTlvRates:
                if (length == 0 || length > kMaxRates) return malformed(request, std::to_string(length) + " rates");
                ask.rates.assign(tlv.value.begin(), tlv.value.end());
                break;
            case kTlvAuthType:
                if (length != 2) return malformed(request, "authentication TLV of " + std::to_string(length) + " bytes");
                ask.auth = ByteReader(tlv.value).u16(0);
                break;
            case kTlvTsf: tsf = length == kTsfLength; break;
            case kTlvRsn:
                ask.rsn = true;
                // An element length byte cannot exceed 255, so a longer RSN value still sets rsn
                // but is not kept as the security element.
                if (length <= 0xFF) ask.security_element = element(kIeRsn, tlv.value);
                break;
            case kTlvVendorElement:
                // A later WPA vendor TLV replaces an earlier RSN element here, and the reverse.
                // The last one present is kept.
                if (starts_with(tlv.value, kWpaOui) && length <= 0xFF) ask.security_element = element(kIeVendor, tlv.value);
                ask.wpa = ask.wpa || starts_with(tlv.value, kWpaOui);
                ask.wmm = ask.wmm || starts_with(tlv.value, kWmmOui);
                break;
            default: break;
        }
        // Elements of the request frame: every TLV named by an element id but the rates, DS and CF parameters.
        if (tlv.type < kTlvElementLimit && tlv.type != kTlvRates && tlv.type != kTlvDsParam &&
            tlv.type != kTlvCfParam && length <= 0xFF) {
            // The SSID element is moved to the front. For example, TLVs [RSN, SSID] give elements
            // SSID then RSN.
            if (tlv.type == kTlvSsid) {
                std::vector<std::uint8_t> rest = std::move(ask.elements);
                ask.elements = element(kIeSsid, tlv.value);
                append(ask.elements, rest);
            } else {
                append(ask.elements, element(static_cast<std::uint8_t>(tlv.type), tlv.value));
            }
        }
    }
    // All four of DS, rates, CF and TSF must be present and well formed, or the command is
    // malformed.
    if (!ask.channel || ask.rates.empty() || !cf || !tsf)
        return malformed(request, "lacks one of the DS, CF, rates and TSF TLVs");

    auto found = std::find_if(state_.radio.networks.begin(), state_.radio.networks.end(), [&](const RadioNetwork& n) {
        // Only infrastructure networks answer an association. Ad hoc cells with the same BSSID are
        // skipped.
        return n.bssid == ask.peer && !n.ad_hoc();
    });
    // The old link is left even when this association then fails.
    if (iface.link.connected()) end_link(iface);  // a new association leaves the old network first
    Reply reply;
    // Reply body layout: capability at kBody, status at +2, AID at +4, then the response elements.
    auto answer = [&](std::uint16_t capability, std::uint16_t status, std::uint16_t aid,
                      std::span<const std::uint8_t> elements) {
        put_u16(reply.response, kBody, capability);
        put_u16(reply.response, kBody + 2, status);
        put_u16(reply.response, kBody + 4, aid);
        put_bytes(reply.response, kBody + 6, elements);
    };
    // To be heard, the network must exist, be on the requested channel and the radio must be on.
    // found is only dereferenced below when heard is true.
    const bool heard = found != state_.radio.networks.end() && found->channel == *ask.channel && state_.radio_on;
    if (!heard || found->answer.silent) {
        // Nobody answers: the firmware tries authentication a few times and gives up.
        for (int i = 0; i < kAuthTries; ++i) {
            std::vector<std::uint8_t> f = header_frame(kFcAuth, 0, ask.peer, iface.mac, ask.peer, iface.link.sequence++);
            append(f, auth_body(ask.auth.value_or(kAuthOpen), 1, 0));
            log_air(true, std::move(f));
        }
        reply.delay_ns = kAuthTries * kAuthWaitNs;
        answer(0, kStatusNoAnswer, 0, {});
        return reply;
    }
    RadioNetwork& network = *found;
    std::vector<std::uint8_t> beacon = header_frame(kFcBeacon, 0, kBroadcast, network.bssid, network.bssid, 0);
    // A beacon from the AP is logged before authentication, as a station would hear one first.
    append(beacon, frame_body(network, false, now_ns() / 1000));
    log_air(false, std::move(beacon));

    const std::uint16_t auth_status = authenticate(iface, network, ask.auth.value_or(kAuthOpen));
    // A failed authentication answers with capability 0, AID 0 and no elements. No association
    // request is logged.
    if (auth_status != 0) {
        answer(0, auth_status, 0, {});
        return reply;
    }
    std::vector<std::uint8_t> request_frame =
        header_frame(kFcAssocRequest, 0, network.bssid, iface.mac, network.bssid, iface.link.sequence++);
    put_u16(request_frame, kDot11HeaderSize, ask.capability);
    put_u16(request_frame, kDot11HeaderSize + 2, ask.listen_interval);
    const std::span<const std::uint8_t> rates(ask.rates);
    std::vector<std::uint8_t> elements = ask.elements;
    // Length of the leading SSID element, so the rates go right after it. For SSID "net",
    // elements[1] = 3 and the insert point is 5.
    const std::size_t after_ssid = elements.size() >= 2 && elements[0] == kIeSsid ? 2 + elements[1] : 0;
    // At most eight rates fit Supported Rates; the rest go into Extended Rates. For example, 12
    // rates split 8 + 4.
    std::vector<std::uint8_t> rate_elements = element(kIeRates, rates.first(std::min<std::size_t>(rates.size(), 8)));
    if (rates.size() > 8) append(rate_elements, element(kIeExtRates, rates.subspan(8)));
    elements.insert(elements.begin() + static_cast<std::ptrdiff_t>(after_ssid), rate_elements.begin(),
                    rate_elements.end());
    append(request_frame, elements);
    log_air(true, std::move(request_frame));

    std::uint16_t status = 0;
    const bool wants_rsn = network.security == NetworkSecurity::wpa2_ccmp;
    const bool wants_wpa = network.security == NetworkSecurity::wpa_tkip;
    // Checks run in order: SSID mismatch (1), then a missing RSN or WPA element the network needs
    // (40), then a configured refusal.
    if (ask.ssid != network.ssid) {
        status = kStatusUnspecified;
    } else if ((wants_rsn && !ask.rsn) || (wants_wpa && !ask.wpa)) {
        status = kStatusInvalidElement;
    } else if (network.answer.assoc_status != 0 &&
               (network.answer.refusals == 0 || network.answer.refused < network.answer.refusals)) {
        ++network.answer.refused;
        status = network.answer.assoc_status;
    }
    // QoS is used only on success, and only when both the network and the station's request carry
    // WMM.
    const bool qos = status == 0 && network.wmm && ask.wmm;
    std::vector<std::uint8_t> answered;
    const std::span<const std::uint8_t> own_rates(network.rates);
    append(answered, element(kIeRates, own_rates.first(std::min<std::size_t>(own_rates.size(), 8))));
    if (own_rates.size() > 8) append(answered, element(kIeExtRates, own_rates.subspan(8)));
    if (qos) append(answered, wmm_element(true));
    // An HT access point answers an HT station with its own HT capabilities.
    bool station_ht = false;
    // Walks the request's TLV-built elements by their length bytes, looking for an HT capabilities
    // element.
    for (std::size_t at = 0; at + 2 <= ask.elements.size(); at += 2u + ask.elements[at + 1])
        station_ht = station_ht || ask.elements[at] == kIeHtCap;
    if (status == 0 && station_ht) {
        for (const std::vector<std::uint8_t>& e : network.elements)
            if (e.size() >= 2 && e[0] == kIeHtCap) append(answered, e);
    }
    const std::uint16_t aid = status == 0 ? static_cast<std::uint16_t>(kAidBits | 1) : 0;
    const std::uint16_t capability = network.capability;
    switch (network.answer.malformed) {
        case JoinAnswer::Malformed::none: answer(capability, status, aid, answered); break;
        // Appends a vendor element that declares 255 bytes but carries four, so it runs past the
        // response.
        case JoinAnswer::Malformed::element_past_end: {
            const std::uint8_t cut[] = {kIeVendor, 0xFF, 0x00, 0x50, 0xF2, 0x02};
            append(answered, cut);
            answer(capability, status, aid, answered);
            break;
        }
        // Writes the capability and one status byte only. The link below is still set up when the
        // status is 0.
        case JoinAnswer::Malformed::fixed_fields_cut:
            put_u16(reply.response, kBody, capability);
            reply.response.push_back(static_cast<std::uint8_t>(status));
            break;
    }
    std::vector<std::uint8_t> response_frame =
        header_frame(kFcAssocResponse, 0, iface.mac, network.bssid, network.bssid, 0);
    // The air log's response body is exactly what the host receives after the header.
    append(response_frame, std::span(reply.response).subspan(kBody));
    log_air(false, std::move(response_frame));
    // A refusal leaves the interface without a link, because the old one was already ended.
    if (status != 0) return reply;

    StationLink& link = iface.link;
    link.kind = StationLink::Kind::infrastructure;
    link.bssid = network.bssid;
    link.ssid = network.ssid;
    link.channel = network.channel;
    // Stores AID 1 without the two top bits set in the response.
    link.aid = static_cast<std::uint16_t>(aid & ~kAidBits);
    link.qos = qos;
    // The network is remembered by index into the radio's network list. send_on_link and link_send
    // look it up that way.
    link.network = static_cast<std::size_t>(found - state_.radio.networks.begin());
    // Each new link gets a fresh number from one counter shared by all interfaces.
    link.generation = ++link_generation_;
    if (auto key = network_wep_key(network)) {
        iface.ap.pairwise = key;
        iface.ap.group = key;
    }
    // WPA and WPA2 networks start the AP-side handshake, keeping the station's RSN or WPA element
    // for comparison. Their keys come later, from that handshake.
    if (wants_rsn || wants_wpa) {
        iface.ap.authenticator.station_element = ask.security_element;
        authenticator_start(iface, network);
    }
    return reply;
}

// What is wrong with an ad hoc command's interface, size or BSS type; null when nothing is.
const char* FirmwareSim::ad_hoc_fault(const Request& request, std::size_t size, std::size_t bss_type_at) {
    // Checks run in order: interface type, size including the header, then the BSS type byte at
    // kBody + bss_type_at.
    if (request.iface->bss_type != kBssTypeStation) return "not a station interface";
    if (request.header.size < size) return "shorter than its fixed body";
    if (ByteReader(request.command).u8(kBody + bss_type_at) != kBssTypeIndependent) return "BSS type is not independent";
    return nullptr;
}

// AD_HOC_START: a cell of the firmware's own, with the host's BSSID or one made from the interface address.
FirmwareSim::Reply FirmwareSim::cmd_ad_hoc_start(const Request& request) {
    InterfaceState& iface = *request.iface;
    if (const char* wrong = ad_hoc_fault(request, kAdHocStartSize, kStartBssType)) return malformed(request, wrong);
    const ByteReader in(request.command);
    // IBSS parameter set must have length 2 and DS parameter set length 1, each at its fixed
    // offset with its element ID.
    if (in.u8(kBody + kStartIbssParams) != kIeIbssParams || in.u8(kBody + kStartIbssParams + 1) != 2 ||
        in.u8(kBody + kStartDsParams) != kIeDsParams || in.u8(kBody + kStartDsParams + 1) != 1)
        return malformed(request, "IBSS or DS parameter set malformed");
    const std::uint16_t capability = in.u16(kBody + kStartCapability);
    // A cell's capability must set IBSS and clear ESS.
    if ((capability & kCapIbss) == 0 || (capability & kCapEss) != 0)
        return malformed(request, "capability " + hex_text(capability) + " is not an IBSS's");
    const auto tlvs = parse_tlvs(request.command.subspan(kAdHocStartSize));
    if (!tlvs) return malformed(request, "a TLV runs past the command");
    MacAddress bssid = iface.mac;
    // Sets the locally administered bit and clears the group bit, then XORs the last byte with
    // 0x5A. For example, 00:11:22:33:44:55 gives 02:11:22:33:44:0f.
    bssid[0] = static_cast<std::uint8_t>((bssid[0] | 0x02) & 0xFE);
    bssid[5] ^= 0x5A;
    for (const Tlv& tlv : *tlvs) {
        // A BSSID TLV of six bytes replaces the derived BSSID. If several appear, the last wins.
        if (tlv.type != kTlvAdHocBssid) continue;
        if (tlv.value.size() != 6) return malformed(request, "BSSID TLV of " + std::to_string(tlv.value.size()) + " bytes");
        bssid = mac_at(tlv.value, 0);
    }
    // The SSID is 32 bytes at kBody, cut at the first zero byte or kept whole when it has none.
    const auto ssid = in.bytes(kBody, kMaxSsid);
    if (iface.link.connected()) end_link(iface);
    // A started cell belongs to no radio network, so link.network is left unset. Code that uses it
    // first checks the link kind.
    iface.link.kind = StationLink::Kind::ad_hoc_started;
    iface.link.bssid = bssid;
    iface.link.ssid.assign(ssid.begin(), std::find(ssid.begin(), ssid.end(), 0));
    // The channel is the DS parameter set's value byte, after its ID and length.
    iface.link.channel = in.u8(kBody + kStartDsParams + 2);
    iface.link.generation = ++link_generation_;
    Reply reply;
    put_bytes(reply.response, kBody + kAdHocAnswerPad, bssid);
    return reply;
}

// AD_HOC_JOIN: a cell the firmware hears on the named channel; refused when there is none.
FirmwareSim::Reply FirmwareSim::cmd_ad_hoc_join(const Request& request) {
    InterfaceState& iface = *request.iface;
    if (const char* wrong = ad_hoc_fault(request, kAdHocJoinSize, kJoinBssType)) return malformed(request, wrong);
    const ByteReader in(request.command);
    const std::uint16_t capability = in.u16(kBody + kJoinCapability);
    // Only the IBSS bit is required here; ESS is not checked as it is on start.
    if ((capability & kCapIbss) == 0) return malformed(request, "capability " + hex_text(capability) + " is not an IBSS's");
    // TLVs are only checked for fitting inside the command; their values are not used.
    if (!parse_tlvs(request.command.subspan(kAdHocJoinSize))) return malformed(request, "a TLV runs past the command");
    const MacAddress bssid = mac_at(request.command, kBody);
    const auto ssid = in.bytes(kBody + kJoinSsid, kMaxSsid);
    const std::string name(ssid.begin(), std::find(ssid.begin(), ssid.end(), 0));
    const std::uint8_t channel = in.u8(kBody + kJoinPhyParams + 2);
    auto found = std::find_if(state_.radio.networks.begin(), state_.radio.networks.end(), [&](const RadioNetwork& n) {
        // Only a cell matching BSSID, SSID and channel all at once is joined.
        return n.ad_hoc() && n.bssid == bssid && n.ssid == name && n.channel == channel;
    });
    // A refused join answers with a failure result and leaves any existing link in place, since
    // end_link runs only after this.
    if (found == state_.radio.networks.end() || !state_.radio_on) return echo(request, kResultFailure);
    if (iface.link.connected()) end_link(iface);
    iface.link.kind = StationLink::Kind::ad_hoc_joined;
    iface.link.bssid = bssid;
    iface.link.ssid = name;
    iface.link.channel = channel;
    iface.link.network = static_cast<std::size_t>(found - state_.radio.networks.begin());
    iface.link.generation = ++link_generation_;
    if (auto key = network_wep_key(*found)) {
        iface.ap.pairwise = key;
        iface.ap.group = key;
    }
    Reply reply;
    put_bytes(reply.response, kBody + kAdHocAnswerPad, bssid);
    return reply;
}

bool FirmwareSim::network_leave(std::uint8_t bss_num, std::uint16_t reason, bool disassociate) {
    // Only plain station interfaces are looked up here, not Wi-Fi Direct ones.
    InterfaceState* iface = find_interface(kBssTypeStation, bss_num);
    return iface != nullptr && link_leave(*iface, reason, disassociate);
}

bool FirmwareSim::link_leave(InterfaceState& iface, std::uint16_t reason, bool disassociate) {
    // Only infrastructure links can be left this way. Ad hoc links give false.
    if (iface.link.kind != StationLink::Kind::infrastructure) return false;
    std::vector<std::uint8_t> f =
        header_frame(disassociate ? kFcDisassoc : kFcDeauth, 0, iface.mac, iface.link.bssid, iface.link.bssid, 0);
    put_u16(f, kDot11HeaderSize, reason);
    log_air(false, std::move(f));
    end_link(iface);
    std::vector<std::uint8_t> body;
    put_u16(body, 0, reason);
    // The event carries the two-byte reason, little-endian as put_u16 writes it.
    raise_event(disassociate ? kEventDisassociated : kEventDeauthenticated, iface.bss_type, iface.bss_num, body);
    return true;
}

bool FirmwareSim::network_lost(std::uint8_t bss_num) {
    InterfaceState* iface = find_interface(kBssTypeStation, bss_num);
    if (iface == nullptr || iface->link.kind != StationLink::Kind::infrastructure) return false;
    end_link(*iface);
    // A lost link reports a two-byte body of zeros.
    raise_event(kEventLinkLost, kBssTypeStation, bss_num, std::vector<std::uint8_t>(2, 0));
    return true;
}

bool FirmwareSim::set_network_signal(const MacAddress& bssid, std::uint8_t signal) {
    auto& networks = state_.radio.networks;
    // Only the first network with this BSSID gets the new signal.
    const auto it = std::find_if(networks.begin(), networks.end(), [&](const RadioNetwork& n) { return n.bssid == bssid; });
    if (it == networks.end()) return false;
    it->signal = signal;
    for (InterfaceState& iface : state_.interfaces) {
        if (iface.bss_type != kBssTypeStation || iface.link.kind != StationLink::Kind::infrastructure ||
            iface.link.bssid != bssid)
            continue;
        // Beacon RSSI last and average of the signal answers.
        state_.signal[4] = static_cast<std::int16_t>(-signal);
        state_.signal[6] = static_cast<std::int16_t>(-signal);
        // A larger magnitude is a weaker signal. With threshold 60, a signal of 70 raises the
        // event once for each linked station interface.
        if ((state_.subscribed_events & kEventBitBeaconLowRssi) != 0 && signal > state_.low_rssi_threshold) {
            // A one-shot report is used up; a periodic one stays.
            if (state_.low_rssi_frequency == 0) state_.subscribed_events &= static_cast<std::uint16_t>(~kEventBitBeaconLowRssi);
            raise_event(kEventBeaconRssiLow, kBssTypeStation, iface.bss_num);
        }
    }
    return true;
}

bool FirmwareSim::network_mic_failure(std::uint8_t bss_num, bool group) {
    InterfaceState* iface = find_interface(kBssTypeStation, bss_num);
    // Any connected link, ad hoc included, can report a MIC failure.
    if (iface == nullptr || !iface->link.connected()) return false;
    raise_event(group ? kEventMicErrMulticast : kEventMicErrUnicast, kBssTypeStation, bss_num);
    return true;
}

// --- keys and data on the link ------------------------------------------------------------------------------------

std::optional<AirKey> FirmwareSim::station_tx_key(const InterfaceState& iface) const {
    // Preference order: a pairwise TKIP (type 1) or CCMP (type 2) key for the BSSID, then a WEP
    // key-mapping key for it, then the WEP default key marked for sending.
    for (const InstalledKey& k : iface.keys)
        if (k.pairwise() && k.peer == iface.link.bssid && (k.type == 1 || k.type == 2))
            return AirKey{k.type == 1 ? AirCipher::tkip : AirCipher::ccmp, k.key, 0, 24, 16};
    for (const InstalledKey& k : iface.keys)
        if (k.type == 0 && k.peer == iface.link.bssid) return AirKey{AirCipher::wep, k.key, 0};
    for (const InstalledKey& k : iface.keys)
        if (k.type == 0 && k.peer == kBroadcast && k.default_key) return AirKey{AirCipher::wep, k.key, k.index};
    return std::nullopt;
}

std::optional<AirKey> FirmwareSim::station_rx_key(const InterfaceState& iface,
                                                  std::span<const std::uint8_t> frame) const {
    // Frames without protection, or without a readable key ID, give no key.
    const auto key_id = protected_key_id(frame);
    if (!key_id) return std::nullopt;
    // Address 1 (the receiver) is at offset 4 and address 2 (the transmitter) at offset 10. A
    // multicast receiver marks a group frame.
    const MacAddress receiver = mac_at(frame, 4);
    const MacAddress transmitter = mac_at(frame, 10);
    const bool group = (receiver[0] & 0x01) != 0;
    for (const InstalledKey& k : iface.keys) {
        if (k.type != 1 && k.type != 2) continue;
        const AirCipher cipher = k.type == 1 ? AirCipher::tkip : AirCipher::ccmp;
        // Unicast frames use the pairwise key of their transmitter. Group frames use the group key
        // whose index matches the frame's key ID.
        if (!group && k.pairwise() && k.peer == transmitter) return AirKey{cipher, k.key, 0, 24, 16};
        if (group && !k.pairwise() && k.index == *key_id) return AirKey{cipher, k.key, k.index, 16, 16};
    }
    for (const InstalledKey& k : iface.keys)
        if (k.type == 0 && !group && k.peer == transmitter) return AirKey{AirCipher::wep, k.key, 0};
    for (const InstalledKey& k : iface.keys)
        if (k.type == 0 && k.peer == kBroadcast && k.index == *key_id) return AirKey{AirCipher::wep, k.key, k.index};
    return std::nullopt;
}

void FirmwareSim::send_on_link(InterfaceState& iface, const TransmittedFrame& sent, AirFrame& air) {
    StationLink& link = iface.link;
    std::vector<std::uint8_t> f = sent.frame;
    std::size_t header = dot11_header_length(f);
    // Type bits 0x0C equal to 0x08 mark a data frame, plain or QoS. A zero header length means the
    // frame is not parsed as a data frame.
    const bool data = header != 0 && (f[0] & 0x0C) == kFcData;
    if (data) {
        // On a QoS link, plain data is turned into QoS data. A two-byte QoS control holding the
        // TID (priority & 7) goes in right after the header.
        if (link.qos && f[0] == kFcData) {
            f[0] = kFcQosData;
            const std::uint8_t qos_control[] = {static_cast<std::uint8_t>(sent.priority & 0x07), 0};
            f.insert(f.begin() + static_cast<std::ptrdiff_t>(header), qos_control, qos_control + 2);
            header += kQosControlSize;
        }
        // Sequence control sits at offset 22: a 12-bit sequence number above a zero fragment
        // number. Sequence 5 becomes 0x0050.
        put_u16(f, 22, static_cast<std::uint16_t>((link.sequence++ & 0xFFF) << 4));
    }
    // Only data frames are encrypted, and not those sent with the exempt option.
    const std::optional<AirKey> key = data && sent.tx_option != kTxOptionExempt ? station_tx_key(iface) : std::nullopt;
    if (key) {
        ++link.tx_pn;
        f = protect(f, *key, key->cipher == AirCipher::wep ? link.tx_pn & 0xFFFFFF : link.tx_pn);
    }
    air.air = f;
    log_air(true, f);
    // Non-data frames stop at the air log. Only data reaches the network's side.
    if (!data) return;

    // The network's side: the access point (or the cell's peer) opens and checks it.
    AccessPointSide& ap = iface.ap;
    std::vector<std::uint8_t> plain;
    if ((f[1] & kFcProtected) != 0) {
        // Before message 4 checks out the access point already holds the pairwise key the station may send it with.
        std::optional<AirKey> key = ap.pairwise;
        const Authenticator& auth = ap.authenticator;
        // Between message 3 and a checked message 4, the AP opens the station's frames with the
        // handshake's temporal key.
        if (!key && auth.ptk && auth.stage == Authenticator::Stage::message_3_sent)
            key = AirKey{auth.rsn ? AirCipher::ccmp : AirCipher::tkip,
                         std::vector<std::uint8_t>(auth.ptk->temporal_key().begin(), auth.ptk->temporal_key().end()),
                         0, 16, 24};
        const auto opened = key ? unprotect(f, *key) : std::nullopt;
        // Frames the network cannot open are counted and dropped there, though the transmit has
        // already reached the air log.
        if (!opened) {
            ++ap.undecryptable;
            return;
        }
        plain = opened->frame;
    } else {
        plain = f;
        // In the clear, EAPOL always passes. Other frames are refused on a joined network that is
        // not open. A started cell has no network, so it accepts them.
        const bool eapol = starts_with(std::span(plain).subspan(header), kEapolLlc);
        const RadioNetwork* network =
            link.kind == StationLink::Kind::infrastructure || link.kind == StationLink::Kind::ad_hoc_joined
                ? &state_.radio.networks[link.network]
                : nullptr;
        if (!eapol && network != nullptr && network->security != NetworkSecurity::open) {
            ++ap.unprotected_refused;
            return;
        }
    }
    const std::size_t body = dot11_header_length(plain);
    std::vector<std::uint8_t> eapol;
    // The EAPOL payload after the LLC/SNAP header goes to the authenticator. An empty payload
    // after the header is not passed on.
    if (body != 0 && starts_with(std::span(plain).subspan(body), kEapolLlc))
        eapol.assign(plain.begin() + static_cast<std::ptrdiff_t>(body + sizeof kEapolLlc), plain.end());
    ap.received.push_back(std::move(plain));
    if (!eapol.empty()) authenticator_take(iface, eapol);
}

bool FirmwareSim::network_send(std::uint8_t bss_num, const MacAddress& da, const MacAddress& sa,
                               std::span<const std::uint8_t> msdu, std::uint8_t tid, std::uint64_t delay_ns) {
    InterfaceState* iface = find_interface(kBssTypeStation, bss_num);
    return iface != nullptr && link_send(*iface, da, sa, msdu, tid, delay_ns);
}

bool FirmwareSim::wfd_network_send(std::uint8_t bss_num, const MacAddress& da, const MacAddress& sa,
                                   std::span<const std::uint8_t> msdu) {
    InterfaceState* iface = find_interface(kBssTypeWifiDirect, bss_num);
    // A Wi-Fi Direct interface can receive this way only as a group client, not while it runs its
    // own BSS. It uses TID 0 and no delay.
    return iface != nullptr && !runs_bss(*iface) && link_send(*iface, da, sa, msdu, 0, 0);
}

bool FirmwareSim::link_send(InterfaceState& iface, const MacAddress& da, const MacAddress& sa,
                            std::span<const std::uint8_t> msdu, std::uint8_t tid, std::uint64_t delay_ns) {
    if (!iface.link.connected()) return false;
    StationLink& link = iface.link;
    AccessPointSide& ap = iface.ap;
    const bool infrastructure = link.kind == StationLink::Kind::infrastructure;
    // Network-to-station frames number themselves from the AP side's counter, separate from the
    // station's.
    const std::uint16_t sequence = ap.sequence++;
    // Infrastructure frames come From DS with addresses DA, BSSID, SA. Ad hoc frames carry DA, SA,
    // BSSID.
    std::vector<std::uint8_t> f = infrastructure
                                      ? header_frame(link.qos ? kFcQosData : kFcData, kFcFromDs, da, link.bssid, sa, sequence)
                                      : header_frame(kFcData, 0, da, sa, link.bssid, sequence);
    if (infrastructure && link.qos) {
        f.push_back(static_cast<std::uint8_t>(tid & 0x07));
        f.push_back(0);
    }
    append(f, msdu);
    // A multicast DA selects the group key, otherwise the pairwise key.
    const bool group = (da[0] & 0x01) != 0;
    const std::optional<AirKey>& key = group ? ap.group : ap.pairwise;
    // A protected network's controlled port stays shut until the handshake gave the key: only EAPOL goes before it.
    const bool joined = infrastructure || link.kind == StationLink::Kind::ad_hoc_joined;
    // Joined networks that are not open send nothing but EAPOL before a key is installed. A
    // started cell has no network entry to check.
    if (!key && joined && state_.radio.networks.at(link.network).security != NetworkSecurity::open &&
        !starts_with(msdu, kEapolLlc))
        return false;
    if (key) {
        ++ap.tx_pn;
        f = protect(f, *key, key->cipher == AirCipher::wep ? ap.tx_pn & 0xFFFFFF : ap.tx_pn);
    }
    log_air(false, f);
    std::vector<std::uint8_t> plain = f;
    // The station opens the frame with its own receive key. A missing or wrong key counts as
    // undecryptable and nothing is delivered.
    if ((f[1] & kFcProtected) != 0) {
        const std::optional<AirKey> own = station_rx_key(iface, f);
        const auto opened = own ? unprotect(f, *own) : std::nullopt;
        if (!opened) {
            ++link.rx_undecryptable;
            return false;
        }
        plain = opened->frame;
    }
    PeerFrame peer_frame;
    peer_frame.da = da;
    peer_frame.frame.payload = std::move(plain);
    peer_frame.frame.priority = tid;
    // The descriptor gets the 12-bit sequence number, as it goes in sequence control.
    peer_frame.frame.seq_num = sequence & 0xFFF;
    // Descriptor byte 17 tells the host how the frame came over the air: 0 protected, anything else in the clear.
    peer_frame.frame.byte_17 = (f[1] & kFcProtected) != 0 ? 0 : 1;
    AirPeerTraffic traffic(*this, sa, link.bssid, iface.bss_type, iface.bss_num);
    // Succeeds only when the one frame was handed over.
    return traffic.send({std::move(peer_frame)}, delay_ns) == 1;
}

std::vector<std::string> FirmwareSim::installed_key_list(std::uint8_t bss_type, std::uint8_t bss_num) const {
    // Indexed by key type 0 to 4. Other types are listed as "type N".
    static const char* const kTypes[] = {"WEP", "TKIP", "AES-CCMP", "WAPI", "BIP"};
    std::vector<std::string> out;
    for (const InterfaceState& iface : state_.interfaces) {
        if (iface.bss_type != bss_type || iface.bss_num != bss_num) continue;
        for (const InstalledKey& k : iface.keys) {
            std::string line = k.type < 5 ? kTypes[k.type] : "type " + std::to_string(k.type);
            // WEP keys are either default keys (broadcast peer, e.g. "WEP default key 1 (sends),
            // 13 bytes") or key-mapping keys for one peer. Other types are pairwise or group.
            if (k.type == 0)
                line += k.peer == kBroadcast ? " default key " + std::to_string(k.index) + (k.default_key ? " (sends)" : "")
                                             : " key-mapping key for " + mac_text(k.peer);
            else
                line += k.pairwise() ? " pairwise key for " + mac_text(k.peer)
                                     : " group key " + std::to_string(k.index);
            line += ", " + std::to_string(k.key.size()) + " bytes";
            out.push_back(std::move(line));
        }
    }
    return out;
}

}  // namespace wlan_fw
