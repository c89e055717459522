// Wi-Fi Direct commands of the firmware: P2P parameters, P2P modes, multi-channel time sharing and the public action
// frames, which the firmware puts on the air and reports with a transmit status; peer devices answer them over the air.
#include <algorithm>

#include "devices/wlan_usb/firmware.h"
#include "devices/wlan_usb/fw_bytes.h"
#include "devices/wlan_usb/fw_rx_traffic.h"

namespace wlan_fw {

namespace {

constexpr std::size_t kBody = kHostCmdHeaderSize;
constexpr std::size_t kModeCfgSize = 12;
constexpr std::size_t kMultiChanSetSize = 15;  // action, channel time, buffer weight
constexpr std::size_t kMultiChanGetSize = 10;
constexpr std::size_t kActionBodySize = 14;  // receiver, category, action, OUI and type, subtype, token
constexpr std::uint16_t kTlvOpChannel = 0x0187;
constexpr std::uint16_t kTlvTxParams = 0x01b3;  // send time-out in milliseconds, then a word
constexpr std::uint16_t kTxStatusNoAck = 1;
constexpr MacAddress kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr std::uint16_t kMaskProbeRequest = 0x0010;
constexpr std::uint16_t kMaskP2pElement = 0xFFFF;

// P2P public action frame fields.
constexpr std::uint8_t kCategoryPublic = 4;
constexpr std::uint8_t kActionVendor = 9;
constexpr std::array<std::uint8_t, 4> kP2pOui{0x50, 0x6F, 0x9A, 0x09};
constexpr std::array<std::uint8_t, 4> kWpsOui{0x00, 0x50, 0xF2, 0x04};
constexpr std::array<std::uint8_t, 3> kCountry{'U', 'S', 0x04};

// The transmit-status event type of each subtype the firmware sends (Wi-Fi Direct generic event).
std::optional<std::uint16_t> tx_status_type(std::uint8_t subtype) {
    switch (subtype) {
    case 0: return 18;
    case 1: return 9;
    case 2: return 10;
    case 3: return 19;
    case 4: return 20;
    case 7: return 21;
    case 8: return 22;
    default: return std::nullopt;
    }
}

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}
void attribute(std::vector<std::uint8_t>& out, std::uint8_t id, std::span<const std::uint8_t> body) {
    out.push_back(id);
    out.push_back(static_cast<std::uint8_t>(body.size()));
    out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    append(out, body);
}
// A vendor element around the attributes (P2P elements longer than 251 bytes are not produced here).
std::vector<std::uint8_t> vendor_element(const std::array<std::uint8_t, 4>& oui, std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> out{0xdd, static_cast<std::uint8_t>(4 + body.size())};
    append(out, oui);
    append(out, body);
    return out;
}

// The P2P attributes the host's TLVs ask for, in the order the P2P frames carry them.
std::vector<std::uint8_t> attributes_of(const std::vector<Tlv>& tlvs) {
    std::vector<std::uint8_t> out;
    const auto find = [&](std::uint16_t type) -> const Tlv* {
        for (const Tlv& t : tlvs)
            if (t.type == type) return &t;
        return nullptr;
    };
    const std::pair<std::uint16_t, std::uint8_t> map[] = {
        {0x01a3, 0},  {0x0182, 2}, {0x0181, 4},  {0x01a5, 5}, {0x0187, 17},
        {0x01a2, 9},  {0x01a6, 18}, {0x01a7, 7}, {0x01a0, 15},
    };
    for (const auto& [type, id] : map)
        if (const Tlv* t = find(type)) attribute(out, id, t->value);
    return out;
}

std::vector<std::uint8_t> action_header(std::uint8_t subtype, std::uint8_t token) {
    std::vector<std::uint8_t> body{kCategoryPublic, kActionVendor};
    append(body, kP2pOui);
    body.push_back(subtype);
    body.push_back(token);
    return body;
}

// A whole 802.11 management frame as it goes on the air.
std::vector<std::uint8_t> air_frame(std::uint8_t management_subtype, const MacAddress& da, const MacAddress& sa,
                                    const MacAddress& bssid, std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> frame(24, 0);
    frame[0] = static_cast<std::uint8_t>(management_subtype << 4);
    put_bytes(frame, 4, da);
    put_bytes(frame, 10, sa);
    put_bytes(frame, 16, bssid);
    append(frame, body);
    return frame;
}

// The device info attribute of a peer: address, configuration methods, primary type, no secondary types, name.
void device_info_attribute(std::vector<std::uint8_t>& attrs, const WfdPeer& peer) {
    std::vector<std::uint8_t> info(peer.device_address.begin(), peer.device_address.end());
    append(info, std::array<std::uint8_t, 2>{static_cast<std::uint8_t>(peer.config_methods >> 8),
                                             static_cast<std::uint8_t>(peer.config_methods)});
    append(info, std::array<std::uint8_t, 8>{0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05});
    info.push_back(0);
    append(info, std::array<std::uint8_t, 4>{0x10, 0x11, 0x00, static_cast<std::uint8_t>(peer.name.size())});
    info.insert(info.end(), peer.name.begin(), peer.name.end());
    attribute(attrs, 13, info);
}

// The peer's answer body to a frame of this subtype, or empty when the subtype asks for none.
std::vector<std::uint8_t> peer_answer(const WfdPeer& peer, std::uint8_t subtype, std::uint8_t token) {
    std::uint8_t answer_subtype = 0;
    if (subtype == 0) answer_subtype = 1;
    else if (subtype == 3) answer_subtype = 4;
    else if (subtype == 7) answer_subtype = 8;
    else return {};
    const std::uint8_t status = peer.answer == WfdPeerAnswer::refuses ? peer.refusal_status : 0;
    std::vector<std::uint8_t> attrs;
    const std::uint8_t status_body[] = {status};
    if (answer_subtype != 8) attribute(attrs, 0, status_body);
    if (answer_subtype == 1) {
        const std::uint8_t capability[] = {0x25, 0x00};
        attribute(attrs, 2, capability);
        const std::uint8_t intent[] = {static_cast<std::uint8_t>(peer.go_intent << 1)};
        attribute(attrs, 4, intent);
    }
    if (answer_subtype != 8) {
        const std::uint8_t timeouts[] = {100, 100};
        attribute(attrs, 5, timeouts);
        std::vector<std::uint8_t> channel(kCountry.begin(), kCountry.end());
        channel.push_back(81);
        channel.push_back(peer.listen_channel);
        attribute(attrs, 17, channel);
    }
    if (answer_subtype == 1) {
        attribute(attrs, 9, peer.device_address);
        std::vector<std::uint8_t> channels(kCountry.begin(), kCountry.end());
        append(channels, std::array<std::uint8_t, 5>{81, 3, 1, 6, 11});
        attribute(attrs, 11, channels);
        device_info_attribute(attrs, peer);
    }
    if (peer.answer == WfdPeerAnswer::malformed && !attrs.empty()) {
        attrs[1] = 0xF0;  // the first attribute claims more than its element holds
    }
    std::vector<std::uint8_t> body = action_header(answer_subtype, token);
    if (!attrs.empty()) append(body, vendor_element(kP2pOui, attrs));
    if (answer_subtype == 8) {
        const std::uint8_t wps[] = {0x10, 0x08, 0x00, 0x02, static_cast<std::uint8_t>(peer.config_methods >> 8),
                                    static_cast<std::uint8_t>(peer.config_methods)};
        append(body, vendor_element(kWpsOui, wps));
    }
    return body;
}

}  // namespace

RadioNetwork wfd_peer_network(const WfdPeer& peer) {
    RadioNetwork n = make_network(peer.device_address, "DIRECT-" + peer.name.substr(0, 2), kRadio24GHz,
                                  peer.listen_channel, 45);
    // A P2P device answers with OFDM rates only.
    n.rates = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
    std::vector<std::uint8_t> attrs;
    const std::uint8_t capability[] = {0x25, 0x00};
    attribute(attrs, 2, capability);
    device_info_attribute(attrs, peer);
    const std::uint8_t wps_state[] = {0x10, 0x4A, 0x00, 0x01, 0x10, 0x10, 0x44, 0x00, 0x01, 0x02};
    n.elements = {vendor_element(kP2pOui, attrs), vendor_element(kWpsOui, wps_state)};
    return n;
}

RadioNetwork wfd_peer_group(const WfdPeer& peer, const std::string& ssid, std::uint8_t channel,
                            const std::string& passphrase) {
    MacAddress bssid = peer.device_address;
    bssid[5] ^= 0x02;
    RadioNetwork n = passphrase.empty()
                         ? make_network(bssid, ssid, kRadio24GHz, channel, 40)
                         : make_secured_network(bssid, ssid, channel, NetworkSecurity::wpa2_ccmp, passphrase);
    n.rates = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
    std::vector<std::uint8_t> attrs;
    const std::uint8_t capability[] = {0x25, 0x01};  // group owner
    attribute(attrs, 2, capability);
    device_info_attribute(attrs, peer);
    n.elements.push_back(vendor_element(kP2pOui, attrs));
    return n;
}

// A Wi-Fi Direct interface's find phase as a monitor hears it: its probe request for "DIRECT-" with the elements
// the host gave for probe requests (the P2P element among them), then each peer's probe response.
void FirmwareSim::log_wfd_probes(const InterfaceState& iface, std::span<const Heard> heard) {
    std::vector<std::uint8_t> body = ssid_element("DIRECT-");
    const std::uint8_t rates[] = {0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
    append(body, element(kIeRates, rates));
    for (const auto& [slot, custom] : iface.custom_ies)
        if (custom.mask == kMaskProbeRequest || custom.mask == kMaskP2pElement) append(body, custom.ie);
    const std::uint64_t now = now_ns();
    state_.wfd.air.push_back(WfdAirFrame{now, true, 0, 0, kBroadcast,
                                         air_frame(kMgmtProbeRequest, kBroadcast, iface.mac, kBroadcast, body),
                                         kMgmtProbeRequest});
    std::uint64_t at = now;
    for (const Heard& h : heard) {
        at += 1'000'000;
        const std::vector<std::uint8_t> answer = frame_body(*h.network, true, at / 1000);
        state_.wfd.air.push_back(WfdAirFrame{
            at, false, 0, 0, h.network->bssid,
            air_frame(kMgmtProbeResponse, iface.mac, h.network->bssid, h.network->bssid, answer), kMgmtProbeResponse});
    }
}

const FirmwareSim::HandlerEntry* FirmwareSim::find_wfd_handler(std::uint16_t code) {
    static const HandlerEntry kHandlers[] = {
        {Cmd::wfd_params_config, "WFD_PARAMS_CONFIG", &FirmwareSim::cmd_wfd_params_config},
        {Cmd::wfd_mode_cfg, "WFD_MODE_CFG", &FirmwareSim::cmd_wfd_mode_cfg},
        {Cmd::wfd_action_frame, "WFD_ACTION_FRAME", &FirmwareSim::cmd_wfd_action_frame},
        {Cmd::multi_chan_cfg, "MULTI_CHAN_CFG", &FirmwareSim::cmd_multi_chan_cfg},
    };
    for (const HandlerEntry& entry : kHandlers)
        if (static_cast<std::uint16_t>(entry.code) == code) return &entry;
    return find_join_handler(code);
}

// WFD_PARAMS_CONFIG: a set keeps each TLV's value; a get answers the operating channel when asked for it.
FirmwareSim::Reply FirmwareSim::cmd_wfd_params_config(const Request& request) {
    const ByteReader in(request.command);
    if (!expect_action(request, {kActGet, kActSet})) return echo(request, kResultMalformed);
    const std::uint16_t action = in.u16(kBody);
    const auto tlvs = parse_tlvs(request.command.subspan(kBody + 2));
    if (!tlvs) return malformed(request, "TLVs run past the command");
    if (action == kActSet) {
        for (const Tlv& t : *tlvs) state_.wfd.params[t.type].assign(t.value.begin(), t.value.end());
        return echo(request);
    }
    Reply reply = action_reply(action);
    if (!tlvs->empty()) {
        if (tlvs->size() != 1 || (*tlvs)[0].type != kTlvOpChannel || (*tlvs)[0].value.size() != 1)
            return malformed(request, "get asks for more than the operating channel");
        std::vector<std::uint8_t> channel(kCountry.begin(), kCountry.end());
        channel.push_back(81);
        const auto stored = state_.wfd.params.find(kTlvOpChannel);
        channel.push_back(stored != state_.wfd.params.end() && stored->second.size() == 5 ? stored->second[4] : 6);
        put_tlv(reply.response, kBody + 2, kTlvOpChannel, channel);
    }
    return reply;
}

// WFD_MODE_CFG: the interface's mode.
FirmwareSim::Reply FirmwareSim::cmd_wfd_mode_cfg(const Request& request) {
    const auto action = fixed_action(request, kModeCfgSize, {kActGet, kActSet});
    if (!action) return echo(request, kResultMalformed);
    if (*action == kActSet) {
        request.iface->wfd_mode = ByteReader(request.command).u16(kBody + 2);
        state_.wfd.modes_set.push_back(request.iface->wfd_mode);
        return echo(request);
    }
    Reply reply = action_reply(*action);
    put_u16(reply.response, kBody + 2, request.iface->wfd_mode);
    return reply;
}

// MULTI_CHAN_CFG: a set keeps the interface's channel time and buffer weight; a get, the action alone, answers the
// last ones set.
FirmwareSim::Reply FirmwareSim::cmd_multi_chan_cfg(const Request& request) {
    const ByteReader in(request.command);
    if (!expect_action(request, {kActGet, kActSet})) return echo(request, kResultMalformed);
    const std::uint16_t action = in.u16(kBody);
    const std::uint8_t bss_type = sequence_bss_type(request.header.sequence);
    const std::uint8_t bss_num = sequence_bss_num(request.header.sequence);
    if (action == kActSet) {
        if (!expect_size(request, kMultiChanSetSize)) return echo(request, kResultMalformed);
        state_.wfd.multi_chan.push_back({bss_type, bss_num, in.u32(kBody + 2), in.u8(kBody + 6)});
        return echo(request);
    }
    if (!expect_size(request, kMultiChanGetSize)) return echo(request, kResultMalformed);
    Reply reply = action_reply(action);
    MultiChanSetting last{};
    for (const MultiChanSetting& setting : state_.wfd.multi_chan)
        if (setting.bss_type == bss_type && setting.bss_num == bss_num) last = setting;
    put_u32(reply.response, kBody + 2, last.channel_time);
    put_u8(reply.response, kBody + 6, last.buffer_weight);
    reply.response.resize(kMultiChanSetSize);
    return reply;
}

// WFD_ACTION_FRAME: the frame goes on the air, its transmit status follows, and a peer device that answers sends
// its own frame back.
FirmwareSim::Reply FirmwareSim::cmd_wfd_action_frame(const Request& request) {
    const ByteReader in(request.command);
    if (request.header.size < kBody + kActionBodySize) return malformed(request, "shorter than the frame body");
    const auto body = request.command.subspan(kBody, kActionBodySize);
    if (body[6] != kCategoryPublic || body[7] != kActionVendor ||
        !std::equal(kP2pOui.begin(), kP2pOui.end(), body.begin() + 8))
        return malformed(request, "not a P2P public action frame body");
    const std::uint8_t subtype = body[12];
    const std::uint8_t token = body[13];
    const auto tlvs = parse_tlvs(request.command.subspan(kBody + kActionBodySize));
    if (!tlvs) return malformed(request, "TLVs run past the command");
    MacAddress peer{};
    std::copy(body.begin(), body.begin() + 6, peer.begin());

    // On the air: the P2P element built from the attributes, then the host's extra elements.
    std::vector<std::uint8_t> frame_body = action_header(subtype, token);
    const std::vector<std::uint8_t> attrs = attributes_of(*tlvs);
    std::vector<std::uint8_t> element;
    if (!attrs.empty()) element = vendor_element(kP2pOui, attrs);
    append(frame_body, element);
    for (const Tlv& t : *tlvs)
        if (t.type == 0x0169) append(frame_body, t.value);
    state_.wfd.air.push_back(
        WfdAirFrame{now_ns(), true, subtype, token, peer,
                    air_frame(kMgmtAction, peer, request.iface->mac, peer, frame_body)});

    const auto found = std::find_if(state_.wfd.peers.begin(), state_.wfd.peers.end(),
                                    [&](const WfdPeer& p) { return p.device_address == peer; });
    if (const auto type = tx_status_type(subtype)) {
        // Nobody at that address acknowledges: the firmware retries until the frame's send time-out, then fails.
        std::uint64_t delay_ns = state_.wfd.tx_status_delay_ns;
        std::uint16_t result = 0;
        if (found == state_.wfd.peers.end()) {
            result = kTxStatusNoAck;
            for (const Tlv& t : *tlvs)
                if (t.type == kTlvTxParams && t.value.size() >= 2)
                    delay_ns = std::max<std::uint64_t>(delay_ns, ByteReader(t.value).u16(0) * 1'000'000ull);
        }
        std::vector<std::uint8_t> status(12, 0);
        put_u16(status, 2, *type);
        put_u16(status, 4, result);
        put_bytes(status, 6, peer);
        append(status, element);
        put_u16(status, 0, static_cast<std::uint16_t>(status.size()));
        raise_event(kEventWfdGeneric, request.iface->bss_type, request.iface->bss_num, status, delay_ns);
    }
    if (found != state_.wfd.peers.end() && found->answer != WfdPeerAnswer::silent) {
        const std::vector<std::uint8_t> answer = peer_answer(*found, subtype, token);
        if (!answer.empty()) {
            state_.wfd.air.push_back(WfdAirFrame{now_ns() + state_.wfd.answer_delay_ns, false, answer[6], token, peer,
                                                 air_frame(kMgmtAction, request.iface->mac, peer, peer, answer)});
            AirPeerTraffic traffic(*this, peer, peer, request.iface->bss_type, request.iface->bss_num);
            // The host takes management frames in the four-address form: address 4 (unused) leads the body.
            std::vector<std::uint8_t> with_address_4(6, 0);
            append(with_address_4, answer);
            traffic.send({traffic.management(kMgmtAction, request.iface->mac, with_address_4)},
                         state_.wfd.answer_delay_ns);
        }
    }
    return echo(request);
}

}  // namespace wlan_fw
