// The firmware's scan command answered from the radio neighbourhood, the background scan and its query, the
// 802.11d domain, the 802.11h commands and measurements, the 20/40 coexistence report and beamforming, and the
// scan-related events.
#include <algorithm>
#include <string>

#include "devices/wlan_usb/firmware.h"
#include "devices/wlan_usb/fw_bytes.h"

namespace wlan_fw {

namespace {

// Every command body starts right after the host command header, so each body offset below is
// relative to it. For example, a domain-info action word sits at kBody and its country TLV type at
// kBody + 2.
constexpr std::size_t kBody = kHostCmdHeaderSize;
// SSIDs longer than this are refused, both in scan SSID TLVs and in network-list profiles.
constexpr std::size_t kMaxSsid = 32;
// An HT capabilities TLV in a scan command must be exactly this many bytes; any other length makes
// the command malformed.
constexpr std::size_t kHtCapLength = 26;
// Upper bound on the bytes of a scan rates TLV. Fewer rates, including none, are accepted.
constexpr std::size_t kMaxRates = 14;
// Converts the per-channel dwell in milliseconds into the reply delay in nanoseconds; for example
// 40 ms becomes 40,000,000 ns.
constexpr std::uint64_t kNsPerMs = 1000ull * 1000;
// Dwell charged for a channel whose maximum time is 0, matching the rule in parse_channels that a
// maximum of 0 leaves the dwell to the firmware.
constexpr std::uint64_t kDefaultDwellMs = 100;
// The background-scan query reply puts this 32-bit report condition in front of the scan response
// body. The body therefore starts 4 bytes later and its size budget is 4 bytes smaller.
constexpr std::size_t kReportConditionSize = 4;
// Highest BSS mode the scan command accepts (modes 1 to 3), and the only BSS type a
// background-scan configuration accepts.
constexpr std::uint8_t kBssModeAny = 3;
// Fixed part at the head of a network-list TLV. parse_nlo skips it unread and parses the nested
// TLVs after it.
constexpr std::size_t kNloFixedSize = 16;
// Nested SSID TLV type inside a network-list TLV. Its value is the bare characters, with neither a
// maximum-length byte nor a closing zero.
constexpr std::uint16_t kTlvNloSsid = 0x0000;
// cmd_2040_coex requires the command's first element to have this ID with length 1.
constexpr std::uint8_t kIeCoex2040 = 72;
constexpr std::uint8_t kIeIntolerantReport = 73;
// Capacity of the beamforming peer table. Past it find_peer creates no entry, and a set for a new
// address answers failure.
constexpr std::size_t kMaxBfPeers = 32;
// Stride of one entry in an action-3 list reply: the 6-byte address, then three bytes starting 8
// bytes into the entry.
constexpr std::size_t kBfEntry3Size = 11;
// Stride of one entry in an action-4 list reply: the 6-byte address, then one byte right after it.
constexpr std::size_t kBfEntry4Size = 7;
// Measurement request and report records (offsets within the record).
constexpr std::size_t kMeasToken = 6;
// Request mode byte. Its top three bits must be clear in a request; in the report it carries the
// refused and incapable flags.
constexpr std::size_t kMeasMode = 7;
// A 32-bit measurement type word. Only type 0 is measured; any other value yields an incapable
// report.
constexpr std::size_t kMeasType = 8;
// Channel byte of the measurement. Values above 14 are treated as 5 GHz, the rest as 2.4 GHz.
constexpr std::size_t kMeasChannel = 12;
// Report byte holding the map bits built from the radar channels and the networks heard on that
// channel.
constexpr std::size_t kMeasMap = 23;
// Set in the report mode byte when a report is asked for before any measurement has been made.
constexpr std::uint8_t kReportRefused = 0x04;
// Set in the report mode byte when the requested measurement type is not 0.
constexpr std::uint8_t kReportIncapable = 0x02;
// Map bit set when the measured channel is in the radio's radar channel set.
constexpr std::uint8_t kMapRadar = 0x08;
// Map bit set when any configured network sits on the measured channel in the same band.
constexpr std::uint8_t kMapBss = 0x01;

// Rank of a scan TLV in the order the host writes them; the channel list comes last.
int scan_tlv_rank(std::uint16_t type) {
    // parse_scan_tlvs requires ranks that never decrease, so equal ranks may repeat (several SSID
    // TLVs, for instance) but a lower rank after a higher one is refused. -1 marks a type the scan
    // command does not know.
    switch (type) {
        case kTlvWildcardSsid: return 0;
        case kTlvNumProbes: return 1;
        case kTlvRates: return 2;
        case kTlvHtCapabilities: return 3;
        case kTlvVendorIe: return 4;
        case kTlvChannelList: return 5;
        default: return -1;
    }
}

// The bytes are copied into the string as they are, so an embedded zero byte stays part of the
// text.
std::string text_of(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// The channel entries of a channel list TLV; an empty optional and `error` when one is not sound. A background
// scan may name channel 0 (a device whose channel the host does not know): the firmware skips that entry.
std::optional<std::vector<ScanChannel>> parse_channels(std::span<const std::uint8_t> value, std::string& error,
                                                       bool skip_channel_0 = false) {
    // An empty list, or one with a partial trailing entry, is refused before anything is read.
    if (value.empty() || value.size() % kChannelEntrySize != 0) {
        error = "channel list of " + std::to_string(value.size()) + " bytes is no whole number of entries";
        return std::nullopt;
    }
    std::vector<ScanChannel> channels;
    const ByteReader in(value);
    // The loop steps one whole entry at a time. The error index divides by the entry size, so it
    // counts skipped channel-0 entries as well and names the position in the list as written.
    for (std::size_t at = 0; at < value.size(); at += kChannelEntrySize) {
        // The entry's three bytes and two little words fill ScanChannel in its declaration order.
        ScanChannel ch{in.u8(at), in.u8(at + 1), in.u8(at + 2), in.u16(at + 3), in.u16(at + 5)};
        // Only background scans skip channel 0. In a foreground scan, channel 0 reaches
        // valid_channel and is refused there.
        if (skip_channel_0 && ch.channel == 0) continue;
        // The low two bits pick the band for valid_channel. Bits 0xCC must be clear, while bits
        // 0x30 are not checked.
        if (!valid_channel(ch.radio_type & 0x03, ch.channel) || (ch.radio_type & 0xCC) != 0) {
            error = "channel entry " + std::to_string(at / kChannelEntrySize) + ": channel " +
                    std::to_string(ch.channel) + " with radio type " + hex_text(ch.radio_type, 2);
            return std::nullopt;
        }
        // Only scan modes 0 to 3 are accepted.
        if ((ch.mode & ~0x03) != 0) {
            error = "channel " + std::to_string(ch.channel) + " with scan mode " + hex_text(ch.mode, 2);
            return std::nullopt;
        }
        // A maximum of 0 leaves the dwell to the firmware's own default.
        if (ch.max_time != 0 && ch.min_time > ch.max_time) {
            error = "channel " + std::to_string(ch.channel) + " with times " + std::to_string(ch.min_time) + "-" +
                    std::to_string(ch.max_time) + " ms";
            return std::nullopt;
        }
        // Each entry is appended in list order, so a valid list keeps the host's channel order.
        channels.push_back(ch);
    }
    return channels;
}

// One SSID TLV: the maximum length, the characters; scan commands end them with a zero byte.
std::optional<ScanSsid> parse_ssid(std::span<const std::uint8_t> value, bool zero_ended, std::string& error) {
    // The scan form needs at least the maximum-length byte and the closing zero. The background
    // form needs only the maximum-length byte. For example, {32, 'a', 'b', 0} in scan form gives
    // "ab" with maximum 32.
    if (value.empty() || (zero_ended && (value.size() < 2 || value.back() != 0))) {
        error = "SSID TLV of " + std::to_string(value.size()) + " bytes without its maximum length and closing zero";
        return std::nullopt;
    }
    // Drops the leading maximum-length byte and, in scan form, the trailing zero.
    auto chars = value.subspan(1, value.size() - 1 - (zero_ended ? 1 : 0));
    if (chars.size() > kMaxSsid) {
        error = "SSID of " + std::to_string(chars.size()) + " bytes";
        return std::nullopt;
    }
    // The third field is true only for the background-scan form, which has no closing zero.
    return ScanSsid{text_of(chars), value[0], !zero_ended};
}

// The TLVs of a scan command, in the host's order, with exactly one channel list at the end.
std::optional<ScanAsk> parse_scan_tlvs(std::span<const std::uint8_t> bytes, std::string& error) {
    // A TLV that runs past the end makes the whole command malformed, before any order or content
    // check.
    const auto tlvs = parse_tlvs(bytes);
    if (!tlvs) {
        error = "TLVs run past the command";
        return std::nullopt;
    }
    ScanAsk ask;
    // Starting at 0 admits any known TLV first.
    int last_rank = 0;
    bool channels = false;
    for (const Tlv& tlv : *tlvs) {
        const int rank = scan_tlv_rank(tlv.type);
        if (rank < 0) {
            error = "unknown TLV " + hex_text(tlv.type);
            return std::nullopt;
        }
        // Once a channel list has been seen, anything after it is out of order, including a second
        // channel list of the same rank.
        if (rank < last_rank || channels) {
            error = "TLV " + hex_text(tlv.type) + " out of order";
            return std::nullopt;
        }
        // Ranks are recorded only after both checks pass, so an error leaves nothing half-applied
        // in the returned value.
        last_rank = rank;
        switch (tlv.type) {
            case kTlvWildcardSsid: {
                auto ssid = parse_ssid(tlv.value, true, error);
                if (!ssid) return std::nullopt;
                ask.ssids.push_back(*ssid);
                break;
            }
            case kTlvNumProbes:
                // The probe count must be exactly one word and must not be 0.
                if (tlv.value.size() != 2 || ByteReader(tlv.value).u16(0) == 0) {
                    error = "probe count TLV of " + std::to_string(tlv.value.size()) + " bytes or 0";
                    return std::nullopt;
                }
                ask.probes = ByteReader(tlv.value).u16(0);
                break;
            case kTlvRates:
                if (tlv.value.size() > kMaxRates) {
                    error = "rates TLV of " + std::to_string(tlv.value.size()) + " bytes";
                    return std::nullopt;
                }
                ask.rates.assign(tlv.value.begin(), tlv.value.end());
                break;
            case kTlvHtCapabilities:
                if (tlv.value.size() != kHtCapLength) {
                    error = "HT capabilities TLV of " + std::to_string(tlv.value.size()) + " bytes";
                    return std::nullopt;
                }
                ask.ht_capabilities.emplace(tlv.value.begin(), tlv.value.end());
                break;
            case kTlvVendorIe:
                // The value must be exactly one information element: byte 1 is that element's
                // length, so {221, 4, a, b, c, d} is 6 bytes, that is 4 + 2.
                if (tlv.value.size() < 2 || tlv.value[1] + 2u != tlv.value.size()) {
                    error = "vendor TLV of " + std::to_string(tlv.value.size()) + " bytes holds no whole element";
                    return std::nullopt;
                }
                ask.vendor_ies.emplace_back(tlv.value.begin(), tlv.value.end());
                break;
            case kTlvChannelList: {
                auto list = parse_channels(tlv.value, error);
                if (!list) return std::nullopt;
                ask.channels = std::move(*list);
                channels = true;
                break;
            }
        }
    }
    // A scan with no channel list is refused even if every other TLV is sound.
    if (!channels) {
        error = "no channel list";
        return std::nullopt;
    }
    return ask;
}

// The network-list profiles of a 0x019b TLV: their SSIDs and the channel list behind them.
bool parse_nlo(std::span<const std::uint8_t> value, ScanAsk& ask, std::string& error) {
    // Fewer bytes than the fixed part leaves no room for the nested TLVs.
    if (value.size() < kNloFixedSize) {
        error = "network-list TLV of " + std::to_string(value.size()) + " bytes";
        return false;
    }
    // Only the bytes after the fixed part are parsed as TLVs; the fixed part itself is not
    // examined.
    const auto nested = parse_tlvs(value.subspan(kNloFixedSize));
    if (!nested) {
        error = "network-list TLVs run past their TLV";
        return false;
    }
    for (const Tlv& tlv : *nested) {
        // Each SSID is stored with maximum length 0. Nested TLV types other than SSID and channel
        // list are passed over without error.
        if (tlv.type == kTlvNloSsid) {
            if (tlv.value.size() > kMaxSsid) {
                error = "network-list SSID of " + std::to_string(tlv.value.size()) + " bytes";
                return false;
            }
            ask.ssids.push_back(ScanSsid{text_of(tlv.value), 0, false});
        } else if (tlv.type == kTlvChannelList) {
            // Channel 0 entries are skipped here as in any background scan. A later channel list,
            // nested or outer, replaces an earlier one, so the last in the command wins.
            auto list = parse_channels(tlv.value, error, true);
            if (!list) return false;
            ask.channels = std::move(*list);
        }
    }
    return true;
}

// Scan results and peer events carry timestamps in microseconds.
std::uint64_t now_us_of(std::uint64_t now_ns) { return now_ns / 1000; }

}  // namespace

// The table is searched linearly. Codes not in it fall through to the WFD handler lookup, which
// chains the two tables.
const FirmwareSim::HandlerEntry* FirmwareSim::find_scan_handler(std::uint16_t code) {
    static const HandlerEntry kHandlers[] = {
        {Cmd::scan, "802_11_SCAN", &FirmwareSim::cmd_scan},
        {Cmd::domain_info, "802_11D_DOMAIN_INFO", &FirmwareSim::cmd_domain_info},
        {Cmd::tpc_info, "802_11_TPC_INFO", &FirmwareSim::cmd_tpc_info},
        {Cmd::tpc_request, "802_11_TPC_ADAPT_REQ", &FirmwareSim::cmd_tpc_request},
        {Cmd::chan_sw_ann, "802_11_CHAN_SW_ANN", &FirmwareSim::cmd_chan_sw_ann},
        {Cmd::meas_request, "MEASUREMENT_REQUEST", &FirmwareSim::cmd_meas_request},
        {Cmd::meas_get_report, "MEASUREMENT_REPORT", &FirmwareSim::cmd_meas_get_report},
        {Cmd::bg_scan_config, "802_11_BG_SCAN_CONFIG", &FirmwareSim::cmd_bg_scan_config},
        {Cmd::bg_scan_query, "802_11_BG_SCAN_QUERY", &FirmwareSim::cmd_bg_scan_query},
        {Cmd::coex_2040, "11N_2040COEX", &FirmwareSim::cmd_2040_coex},
        {Cmd::tx_bf_cfg, "TX_BF_CFG", &FirmwareSim::cmd_tx_bf_cfg},
    };
    for (const HandlerEntry& entry : kHandlers)
        if (static_cast<std::uint16_t>(entry.code) == code) return &entry;
    return find_wfd_handler(code);
}

// SCAN: one slice of the host's scan. The firmware visits the listed channels, listens (passive) or probes
// (active, for the broadcast and the named SSIDs), and answers with what it heard.
FirmwareSim::Reply FirmwareSim::cmd_scan(const Request& request) {
    const ByteReader in(request.command);
    // The length check comes before the reads of the BSS mode byte and BSSID. The TLVs are parsed
    // first, so a TLV error is reported ahead of a bad BSS mode.
    if (in.size() < kScanFixedSize) return malformed(request, "shorter than BSS mode and BSSID");
    std::string error;
    auto ask = parse_scan_tlvs(in.bytes(kScanFixedSize, in.size() - kScanFixedSize), error);
    if (!ask) return malformed(request, std::move(error));
    // The BSS mode is taken from the fixed part and checked against the range 1 to kBssModeAny.
    ask->bss_mode = in.u8(kBody);
    if (ask->bss_mode < 1 || ask->bss_mode > kBssModeAny)
        return malformed(request, "BSS mode " + std::to_string(ask->bss_mode));
    const auto bssid = in.bytes(kBody + 1, 6);
    std::copy(bssid.begin(), bssid.end(), ask->bssid.begin());

    // ScanSeen keeps the time, the request and, through scan_response_body's last argument, what
    // was reported. It is appended to the scan history once the reply is built.
    ScanSeen seen;
    seen.time_ns = now_ns();
    seen.ask = *ask;
    // With the radio off nothing is heard, but the command is still answered with an empty result
    // and still logged.
    const std::vector<Heard> heard =
        state_.radio_on ? hear(state_.radio.networks, seen.ask) : std::vector<Heard>{};
    Reply reply;
    // The reply starts with room for the header; the body is placed at kBody and limited to the
    // command size minus that header.
    reply.response.resize(kHostCmdHeaderSize);
    put_bytes(reply.response, kBody,
              scan_response_body(heard, state_.radio.faults, now_us_of(seen.time_ns),
                                 kMaxCommandSize - kHostCmdHeaderSize, seen.reported));
    // With dwell timing on, each channel adds its maximum time, or the default when 0. For
    // example, maximums of 0, 0 and 40 ms give (100 + 100 + 40) ms, a delay of 240,000,000 ns.
    if (state_.radio.scan_takes_dwell_time)
        for (const ScanChannel& ch : seen.ask.channels)
            reply.delay_ns += (ch.max_time != 0 ? ch.max_time : kDefaultDwellMs) * kNsPerMs;
    // The record is moved only after its ask and reported list have been used for the reply and
    // the delay.
    state_.radio.scans.push_back(std::move(seen));
    return reply;
}

// DOMAIN_INFO: the country and its sub-bands as the host learnt them; a get answers what was set.
FirmwareSim::Reply FirmwareSim::cmd_domain_info(const Request& request) {
    const ByteReader in(request.command);
    // The get size is the smallest command accepted; it holds the action word alone.
    if (in.size() < kDomainInfoGetSize) return malformed(request, "no action word");
    const std::uint16_t action = in.u16(kBody);
    if (action != kActGet && action != kActSet) return malformed(request, "action " + std::to_string(action));
    if (action == kActGet) {
        // A get must be exactly the get size; anything else is echoed as malformed.
        if (!expect_size(request, kDomainInfoGetSize)) return echo(request, kResultMalformed);
        Reply reply = action_reply(kActGet);
        // The country TLV is written only when a domain with sub-bands is stored. Otherwise the
        // reply is the bare action reply, padded below.
        if (state_.radio.domain && !state_.radio.domain->sub_bands.empty()) {
            const DomainInfo& d = *state_.radio.domain;
            put_u16(reply.response, kBody + 2, kTlvCountryInfo);
            // TLV length is 3 bytes of country plus 3 per sub-band; two sub-bands give 9.
            put_u16(reply.response, kBody + 4, static_cast<std::uint16_t>(3 * (d.sub_bands.size() + 1)));
            put_bytes(reply.response, kBody + 6, d.country);
            // Sub-band triples follow the country back to back, starting 9 bytes into the body.
            for (std::size_t i = 0; i < d.sub_bands.size(); ++i) put_bytes(reply.response, kBody + 9 + 3 * i, d.sub_bands[i]);
        }
        // Pads the get reply to at least the get size when no TLV was written.
        reply.response.resize(std::max(reply.response.size(), kDomainInfoGetSize));
        return reply;
    }
    DomainInfo domain;
    // A set exactly the size of a get carries no TLV. It stores an empty domain, so a later get
    // answers without a country TLV.
    if (in.size() != kDomainInfoGetSize) {
        if (in.size() < kDomainInfoFixedSize + 3) return malformed(request, "set shorter than its country TLV");
        const std::uint16_t type = in.u16(kBody + 2);
        const std::uint16_t length = in.u16(kBody + 4);
        if (type != kTlvCountryInfo) return malformed(request, "domain TLV type " + hex_text(type));
        // The TLV length must be a nonzero multiple of 3 that fills the command exactly; a length
        // of 12 gives 3 sub-bands.
        if (length < 3 || length % 3 != 0 || kDomainInfoFixedSize + length != in.size())
            return malformed(request, "domain TLV length " + std::to_string(length) + " in a command of " +
                                          std::to_string(in.size()) + " bytes");
        // Subtracting the country's 3 bytes leaves the sub-band count.
        const std::size_t count = (length - 3u) / 3u;
        if (count == 0 || count > kMaxSubBands)
            return malformed(request, std::to_string(count) + " sub-bands");
        const auto country = in.bytes(kBody + 6, 3);
        std::copy(country.begin(), country.end(), domain.country.begin());
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t at = kBody + 9 + 3 * i;
            const std::array<std::uint8_t, 3> band{in.u8(at), in.u8(at + 1), in.u8(at + 2)};
            // A sub-band starting at channel 0 or spanning 0 channels is refused; the power byte
            // is not checked.
            if (band[0] == 0 || band[1] == 0)
                return malformed(request, "sub-band " + std::to_string(i) + " starts at channel " +
                                              std::to_string(band[0]) + " with " + std::to_string(band[1]) +
                                              " channels");
            domain.sub_bands.push_back(band);
        }
    }
    // Every accepted set replaces the stored domain and is counted, including one that clears it.
    state_.radio.domain = std::move(domain);
    ++state_.radio.domain_sets;
    return echo(request);
}

// TPC information: the local power constraint and the power capability, each as a TLV.
FirmwareSim::Reply FirmwareSim::cmd_tpc_info(const Request& request) {
    if (!expect_size(request, kTpcInfoSize)) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    // Expects element 32 and then element 33, each of length 2, at body offsets 0 and 6; their
    // values are at offsets 4-5 and 10-11.
    if (in.u16(kBody) != 32 || in.u16(kBody + 2) != 2 || in.u16(kBody + 6) != 33 || in.u16(kBody + 8) != 2)
        return malformed(request, "TLVs are not {32, 2} then {33, 2}");
    // The power capability's minimum byte must not exceed its maximum.
    if (in.u8(kBody + 10) > in.u8(kBody + 11))
        return malformed(request, "power capability minimum above its maximum");
    // Both values are stored only after every check passes.
    state_.radio.tpc_local_constraint = std::array<std::uint8_t, 2>{in.u8(kBody + 4), in.u8(kBody + 5)};
    state_.radio.tpc_power_capability = std::array<std::uint8_t, 2>{in.u8(kBody + 10), in.u8(kBody + 11)};
    return echo(request);
}

// TPC request: nine bytes out, nine back (the firmware's answer when one is set).
FirmwareSim::Reply FirmwareSim::cmd_tpc_request(const Request& request) {
    if (!expect_size(request, kTpcRequestSize)) return echo(request, kResultMalformed);
    // The request is echoed; a configured answer then overwrites the body, otherwise the host's
    // nine bytes come back unchanged.
    Reply reply = echo(request);
    if (state_.radio.tpc_answer) put_bytes(reply.response, kBody, *state_.radio.tpc_answer);
    return reply;
}

// Channel switch announcement: {mode, channel, count}.
FirmwareSim::Reply FirmwareSim::cmd_chan_sw_ann(const Request& request) {
    if (!expect_size(request, kChanSwAnnSize)) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    const std::array<std::uint8_t, 3> ann{in.u8(kBody), in.u8(kBody + 1), in.u8(kBody + 2)};
    // The mode must be 0 or 1 and the channel nonzero. The count byte is stored unchecked.
    if (ann[0] > 1 || ann[1] == 0)
        return malformed(request, "mode " + std::to_string(ann[0]) + " to channel " + std::to_string(ann[1]));
    // Announcements are appended in arrival order.
    state_.radio.channel_switch_announcements.push_back(ann);
    return echo(request);
}

// Measurement request: answered at once; the report is ready after the measurement, and the event says so.
FirmwareSim::Reply FirmwareSim::cmd_meas_request(const Request& request) {
    if (!expect_size(request, kMeasRequestSize)) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    Measurement m;
    // The whole request record is kept so the report can repeat its fields.
    const auto record = in.bytes(kBody, kMeasRequestRecordSize);
    std::copy(record.begin(), record.end(), m.request.begin());
    // A dialog token of 0 is refused.
    if (m.request[kMeasToken] == 0) return malformed(request, "dialog token 0");
    if ((m.request[kMeasMode] & 0xE0) != 0) return malformed(request, "request mode " + hex_text(m.request[kMeasMode], 2));
    const std::uint8_t channel = m.request[kMeasChannel];
    // The band follows the channel number, so a 5 GHz number outside the valid set is refused as
    // well.
    if (!valid_channel(channel > 14 ? kRadio5GHz : kRadio24GHz, channel))
        return malformed(request, "measurement on channel " + std::to_string(channel));
    // The report repeats the request's address, token, type, channel, start and duration.
    std::copy_n(m.request.begin(), kMeasRequestRecordSize, m.report.begin());
    // Clears the mode so the request's mode bits are not echoed in the report.
    m.report[kMeasMode] = 0;
    // Only basic measurement type 0 is measured; any other type is answered as incapable with no
    // map built.
    if (ByteReader(m.request).u32(kMeasType) != 0) {
        m.report[kMeasMode] = kReportIncapable;
    } else {
        std::uint8_t map = 0;
        // The map bits combine: a radar channel that also carries a known network yields both
        // bits.
        if (state_.radio.radar_channels.count(channel) != 0) map |= kMapRadar;
        for (const RadioNetwork& n : state_.radio.networks)
            if (n.channel == channel && n.radio_type == (channel > 14 ? kRadio5GHz : kRadio24GHz)) map |= kMapBss;
        m.report[kMeasMap] = map;
    }
    // Each measurement is appended; a report request returns only the last one.
    state_.radio.measurements.push_back(m);
    // The ready event goes to the interface named in the request's sequence field and is delayed
    // by the configured measurement time. The command itself is answered at once.
    raise_event(kEventMeasReportReady, sequence_bss_type(request.header.sequence),
                sequence_bss_num(request.header.sequence), {}, state_.radio.measurement_time_ns);
    return echo(request);
}

// Get report: a zeroed record with the interface's address; the last measurement's report back.
FirmwareSim::Reply FirmwareSim::cmd_meas_get_report(const Request& request) {
    if (!expect_size(request, kMeasGetReportSize)) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    const auto mac = in.bytes(kBody, 6);
    // A mismatched address is only reported; the command is still answered.
    if (!std::equal(mac.begin(), mac.end(), request.iface->mac.begin()))
        report(request, "report asked for another address than the interface's");
    const auto rest = in.bytes(kBody + 6, kMeasReportRecordSize - 6);
    // Nonzero bytes after the address are likewise only reported.
    if (std::any_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b != 0; }))
        report(request, "report record not zeroed");
    Reply reply = echo(request);
    // With no measurement yet, the echoed record comes back with the refused bit in its mode byte.
    if (state_.radio.measurements.empty()) {
        put_u8(reply.response, kBody + kMeasMode, kReportRefused);
    } else {
        // The last report is returned whatever address was asked for.
        put_bytes(reply.response, kBody, state_.radio.measurements.back().report);
    }
    return reply;
}

// Background scan / network-list offload configuration.
FirmwareSim::Reply FirmwareSim::cmd_bg_scan_config(const Request& request) {
    const ByteReader in(request.command);
    if (in.size() < kBgScanFixedSize) return malformed(request, "shorter than its fixed part");
    // Only the set action is accepted; there is no get form.
    if (in.u16(kBody) != kActSet) return malformed(request, "action " + std::to_string(in.u16(kBody)));
    const std::uint8_t enable = in.u8(kBody + 2);
    // Enable must be 0 or 1, and the BSS type must be the any mode.
    if (enable > 1 || in.u8(kBody + 3) != kBssModeAny)
        return malformed(request, "enable " + std::to_string(enable) + ", BSS type " + std::to_string(in.u8(kBody + 3)));
    if (in.u8(kBody + 5) != 0 || in.u16(kBody + 6) != 0) return malformed(request, "reserved bytes set");
    // The fixed words must match: 100 at offset 8, 0 or 1 at offsets 12 and 16, and 0 or 10 at
    // offset 20.
    if (in.u32(kBody + 8) != 100 || in.u32(kBody + 12) > 1 || in.u32(kBody + 16) > 1 ||
        (in.u16(kBody + 20) != 0 && in.u16(kBody + 20) != 10))
        return malformed(request, "fixed words " + std::to_string(in.u32(kBody + 8)) + ", " +
                                      std::to_string(in.u32(kBody + 12)) + ", " + std::to_string(in.u32(kBody + 16)) +
                                      ", " + std::to_string(in.u16(kBody + 20)));
    const auto tlvs = parse_tlvs(in.bytes(kBgScanFixedSize, in.size() - kBgScanFixedSize));
    if (!tlvs) return malformed(request, "TLVs run past the command");
    std::string error;
    ScanAsk ask;
    bool nlo = false;
    std::size_t entries = 0;  // channel entries as listed, channel 0 included
    // Unlike the scan command, TLVs here may come in any order and may repeat; later channel lists
    // replace earlier ones.
    for (const Tlv& tlv : *tlvs) {
        switch (tlv.type) {
            case kTlvWildcardSsid: {
                // Background SSIDs have no closing zero.
                auto ssid = parse_ssid(tlv.value, false, error);
                if (!ssid) return malformed(request, std::move(error));
                ask.ssids.push_back(*ssid);
                break;
            }
            case kTlvChannelList: {
                auto list = parse_channels(tlv.value, error, true);
                if (!list) return malformed(request, std::move(error));
                ask.channels = std::move(*list);
                // The count is taken from the raw length, so channel-0 entries skipped by the
                // parser still count.
                entries = tlv.value.size() / kChannelEntrySize;
                break;
            }
            case kTlvNumProbes:
                ask.probes = ByteReader(tlv.value).u16(0);
                break;
            case kTlvNloProfiles:
                if (!parse_nlo(tlv.value, ask, error)) return malformed(request, std::move(error));
                nlo = true;
                break;
            // Filter TLVs are accepted and ignored.
            case kTlvBgFilter:
                break;
            default:
                return malformed(request, "unknown TLV " + hex_text(tlv.type));
        }
    }
    const std::uint8_t chan_per_scan = in.u8(kBody + 4);
    // The channels-per-scan byte is checked against the raw entry count only when enabling without
    // network-list profiles. For example, 3 listed entries including a channel 0 need a value of
    // 3. A mismatch is reported, not refused.
    if (enable != 0 && !nlo && chan_per_scan != entries)
        report(request, "channels per scan " + std::to_string(chan_per_scan) + " for " + std::to_string(entries) +
                            " channels");
    // The whole command, header included, is kept as sent.
    const auto whole = in.bytes(0, in.size());
    state_.radio.bg_config.assign(whole.begin(), whole.end());
    state_.radio.bg_enabled = enable != 0;
    // Disabling drops the stored ask, so a later query hears nothing.
    if (enable != 0)
        state_.radio.bg_ask = std::move(ask);
    else
        state_.radio.bg_ask.reset();
    const std::uint8_t bss_type = sequence_bss_type(request.header.sequence);
    const std::uint8_t bss_num = sequence_bss_num(request.header.sequence);
    // Events follow only when enabling with a report delay configured.
    if (enable != 0 && state_.radio.bg_report_delay_ns != 0) {
        // Peer-detected events are raised only for WiFi Direct interfaces with the radio on and
        // peer reports enabled. Each heard network gets one event with the same delay, raised
        // before the report event.
        if (state_.radio.bg_peer_reports && bss_type == kBssTypeWifiDirect && state_.radio_on) {
            const std::vector<Heard> heard = hear(state_.radio.networks, *state_.radio.bg_ask);
            // Probes are logged only when the interface exists; the events are raised either way.
            if (const InterfaceState* iface = find_interface(bss_type, bss_num)) log_wfd_probes(*iface, heard);
            for (const Heard& h : heard) {
                PeerReport peer;
                peer.transmitter = h.network->bssid;
                peer.network = *h.network;
                raise_peer_detected(bss_type, bss_num, peer, state_.radio.bg_report_delay_ns);
            }
        }
        raise_bg_scan_report(bss_type, bss_num, state_.radio.bg_report_delay_ns);
    }
    return echo(request);
}

// Background-scan query: a scan response with the report condition in front, of what the background scan looks
// for (nothing when none is configured).
FirmwareSim::Reply FirmwareSim::cmd_bg_scan_query(const Request& request) {
    if (!expect_size(request, kBgScanQuerySize)) return echo(request, kResultMalformed);
    // The query byte must be 1.
    if (ByteReader(request.command).u8(kBody) != 1)
        return malformed(request, "query byte " + std::to_string(ByteReader(request.command).u8(kBody)));
    ++state_.radio.bg_queries;
    ScanSeen seen;
    seen.time_ns = now_ns();
    seen.background = true;
    std::vector<Heard> heard;
    // With no background configuration, or the radio off, the ask stays default and nothing is
    // heard. The query is still answered and logged.
    if (state_.radio.bg_ask && state_.radio_on) {
        seen.ask = *state_.radio.bg_ask;
        heard = hear(state_.radio.networks, seen.ask);
    }
    Reply reply;
    reply.response.resize(kHostCmdHeaderSize);
    // The report condition is written first, and the scan body follows it.
    put_u32(reply.response, kBody, state_.radio.bg_report_condition);
    put_bytes(reply.response, kBody + kReportConditionSize,
              scan_response_body(heard, state_.radio.faults, now_us_of(seen.time_ns),
                                 kMaxCommandSize - kHostCmdHeaderSize - kReportConditionSize, seen.reported));
    state_.radio.scans.push_back(std::move(seen));
    return reply;
}

// 20/40 coexistence: the coexistence element and the intolerant channel report, back to back.
FirmwareSim::Reply FirmwareSim::cmd_2040_coex(const Request& request) {
    const ByteReader in(request.command);
    // Requires at least the 3-byte first element and the second element's header plus one byte.
    if (in.size() < kBody + 3 + 3) return malformed(request, "shorter than both elements");
    if (in.u8(kBody) != kIeCoex2040 || in.u8(kBody + 1) != 1)
        return malformed(request, "first element " + std::to_string(in.u8(kBody)) + " of length " +
                                      std::to_string(in.u8(kBody + 1)));
    const std::uint8_t id = in.u8(kBody + 3);
    const std::uint8_t length = in.u8(kBody + 4);
    // The second element must fill the command exactly and be at least 2 bytes long. Its first
    // value byte is skipped, and the remaining length − 1 bytes are channels. A length of 3 gives
    // two channels and a command of kBody + 8 bytes.
    if (id != kIeIntolerantReport || length < 2 || kBody + 5u + length != in.size())
        return malformed(request, "second element " + std::to_string(id) + " of length " + std::to_string(length) +
                                      " in a command of " + std::to_string(in.size()) + " bytes");
    const auto channels = in.bytes(kBody + 6, length - 1u);
    if (std::any_of(channels.begin(), channels.end(), [](std::uint8_t c) { return !valid_channel(kRadio24GHz, c); }))
        return malformed(request, "intolerant channel outside 1-14");
    // Both elements are stored together as one byte vector.
    const auto elements = in.bytes(kBody, in.size() - kBody);
    state_.radio.coex_reports.emplace_back(elements.begin(), elements.end());
    return echo(request);
}

// Transmit beamforming: {beamforming action, a word passed through, body by action}. The host's get carries no
// body (action 2: the address alone), so a body beyond that is a set; a set answers like a get after it.
FirmwareSim::Reply FirmwareSim::cmd_tx_bf_cfg(const Request& request) {
    if (!expect_size(request, kTxBfCfgSize)) return echo(request, kResultMalformed);
    const ByteReader in(request.command);
    const std::uint16_t bf_action = in.u16(kBody);
    const std::uint16_t second = in.u16(kBody + 2);
    // Actions above 4 are answered as unsupported, not as malformed.
    if (bf_action > 4) return unsupported(request, "beamforming action " + std::to_string(bf_action));
    constexpr std::size_t kAt = kBody + 4;  // offset 12: the body
    std::array<std::uint8_t, 6> address{};
    const auto a = in.bytes(kAt, 6);
    std::copy(a.begin(), a.end(), address.begin());
    // For action 2, the 5 bytes after the address are examined; for other actions, all 11 body
    // bytes from the address on. Any nonzero byte makes this a set, so an action-1 request with a
    // nonzero address enables that peer.
    const auto beyond = in.bytes(bf_action == 2 ? kAt + 6 : kAt, bf_action == 2 ? 5 : 11);
    const bool set = std::any_of(beyond.begin(), beyond.end(), [](std::uint8_t b) { return b != 0; });
    auto& peers = state_.radio.bf_peers;
    // Looks the peer up by address. With create, a missing peer is added with zero fields unless
    // the table is full.
    auto find_peer = [&](bool create) -> RadioState::BfPeer* {
        for (auto& p : peers)
            if (p.address == address) return &p;
        if (!create || peers.size() == kMaxBfPeers) return nullptr;
        peers.push_back(RadioState::BfPeer{address, 0, 0, {}, 0});
        return &peers.back();
    };
    if (set) {
        if (bf_action == 0) {
            // Action 0 sets the 7 global bytes from the start of the body.
            const auto b = in.bytes(kAt, 7);
            std::copy(b.begin(), b.end(), state_.radio.bf_global.begin());
        } else {
            RadioState::BfPeer* peer = find_peer(true);
            // A full table makes a set for a new peer answer failure, and nothing is changed.
            if (peer == nullptr) return echo(request, kResultFailure);
            if (bf_action == 1) peer->enabled = 1;
            // The action-2 word and the action-4 byte are read right after the address; the
            // action-3 bytes start two bytes further on.
            if (bf_action == 2) peer->word = in.u16(kBody + 10);
            if (bf_action == 3) peer->three = {in.u8(kBody + 12), in.u8(kBody + 13), in.u8(kBody + 14)};
            if (bf_action == 4) peer->single = in.u8(kBody + 10);
        }
    }
    Reply reply;
    // The reply is built fresh at the fixed size, so fields not written stay zero.
    reply.response.resize(kTxBfCfgSize);
    put_u16(reply.response, kBody, bf_action);
    put_u16(reply.response, kBody + 2, second);
    switch (bf_action) {
        case 0:
            put_bytes(reply.response, kAt, state_.radio.bf_global);
            break;
        // When the peer is unknown, the address is echoed and the value stays zero.
        case 1:
        case 2: {
            put_bytes(reply.response, kAt, address);
            const RadioState::BfPeer* peer = find_peer(false);
            if (peer != nullptr && bf_action == 1) put_u8(reply.response, kBody + 10, peer->enabled);
            if (peer != nullptr && bf_action == 2) put_u16(reply.response, kBody + 10, peer->word);
            break;
        }
        case 3:
        case 4: {
            // List replies give the peer count and then fixed-stride entries; action 3's second
            // entry starts at kAt + 1 + 11.
            put_u8(reply.response, kAt, static_cast<std::uint8_t>(peers.size()));
            const std::size_t entry = bf_action == 3 ? kBfEntry3Size : kBfEntry4Size;
            for (std::size_t i = 0; i < peers.size(); ++i) {
                const std::size_t at = kAt + 1 + entry * i;
                put_bytes(reply.response, at, peers[i].address);
                if (bf_action == 3)
                    put_bytes(reply.response, at + 8, peers[i].three);
                else
                    put_u8(reply.response, at + 6, peers[i].single);
            }
            reply.response.resize(std::max(reply.response.size(), kTxBfCfgSize));
            break;
        }
    }
    return reply;
}

void FirmwareSim::raise_bg_scan_report(std::uint8_t bss_type, std::uint8_t bss_num, std::uint64_t delay_ns) {
    // The background-scan report event carries no body.
    raise_event(kEventBgScanReport, bss_type, bss_num, {}, delay_ns);
}

void FirmwareSim::raise_peer_detected(std::uint8_t bss_type, std::uint8_t bss_num, const PeerReport& report,
                                      std::uint64_t delay_ns) {
    // The timestamp is taken when the event is raised, not when it is delivered after the delay.
    raise_event(kEventWfdGeneric, bss_type, bss_num, peer_detect_body(report, now_us_of(now_ns())), delay_ns);
}

// The event is 8 bytes counted with its event word; the host reads bytes 6 (the new channel) and 7 (the count).
void FirmwareSim::raise_channel_switch_announcement(std::uint8_t bss_type, std::uint8_t bss_num, std::uint8_t mode,
                                                    std::uint8_t channel, std::uint8_t count, std::uint64_t delay_ns) {
    // The zero byte places the channel and the count in the body's third and fourth bytes.
    const std::uint8_t body[] = {mode, 0, channel, count};
    raise_event(kEventChanSwitchAnn, bss_type, bss_num, body, delay_ns);
}

}  // namespace wlan_fw
