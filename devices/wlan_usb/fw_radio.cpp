// The simulated radio neighbourhood: element builders, what a scan hears on its channels, and the scan response body.
#include "devices/wlan_usb/fw_radio.h"

#include <algorithm>

#include "devices/wlan_usb/fw_bytes.h"

namespace wlan_fw {

namespace {

// Rates beyond this count go into a separate extended-rates element, so the twelve default rates
// of a RadioNetwork split into 8 rates and 4 extended rates.
constexpr std::size_t kMaxRatesInElement = 8;
// scan_response_body stops adding records after this many, so the one-byte set count it writes
// never exceeds 100 unless faults.claimed_sets overrides it.
constexpr std::size_t kMaxSets = 100;
// The record length word counts only what follows it, so a record's stored length is 7 plus the
// frame body size.
constexpr std::size_t kRecordFixedSize = 2 + 6 + 1;  // length, BSSID, signal
// Each reported record also adds an 8-byte item to the TSF TLV and a 2-byte {band, channel} item
// to the channel/band TLV; the room check reserves both for every record.
constexpr std::size_t kTsfItemSize = 8;
constexpr std::size_t kBandItemSize = 2;
constexpr std::uint16_t kTlvTsf = 0x0113;
constexpr std::uint16_t kTlvChanBand = 0x012a;
constexpr std::uint8_t kBandFromBeacon = 0x40;
constexpr std::uint8_t kBandFromProbeResponse = 0x80;
constexpr std::size_t kMaxSsidLength = 32;
constexpr std::uint8_t kElementExcess = 10;
constexpr std::uint16_t kRecordExcess = 200;
constexpr std::uint16_t kDescriptExcess = 500;
constexpr std::uint16_t kTlvExcess = 40;

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Writes a u16 suite count, then four bytes (OUI plus type) per suite. One type gives 2 + 4 = 6
// bytes; no types gives just a zero count.
std::vector<std::uint8_t> suites(std::span<const std::uint8_t> oui, std::span<const std::uint8_t> types) {
    std::vector<std::uint8_t> out;
    put_u16(out, 0, static_cast<std::uint16_t>(types.size()));
    for (std::uint8_t type : types) {
        append(out, oui);
        out.push_back(type);
    }
    return out;
}

// An empty entry is a wildcard limited only by length (its max_length, else 32). A prefix entry
// needs the heard name to start with the entry's name. A max_length of 0 or equal to the name's
// length asks for that name exactly. Otherwise the name is a prefix with a length cap: entry "Lab"
// with max_length 6 matches "Lab" and "Lab-2G" but not "Lab-5GHz".
bool ssid_matches(const ScanSsid& entry, std::string_view heard) {
    if (entry.ssid.empty()) return heard.size() <= (entry.max_length != 0 ? entry.max_length : kMaxSsidLength);
    const bool starts = heard.substr(0, entry.ssid.size()) == entry.ssid;
    if (entry.prefix) return starts;
    if (entry.max_length == 0 || entry.max_length == entry.ssid.size()) return heard == entry.ssid;
    return starts && heard.size() <= entry.max_length;
}

// Only the low two bits of the channel entry's radio type count. A 2.4 GHz network on channel 6
// with heard_on_adjacent is also heard on 5 and 7, but only on entries whose filter-off bit is
// set; never two channels away.
bool hears_on(const RadioNetwork& n, const ScanChannel& ch) {
    if (n.radio_type != (ch.radio_type & 0x03)) return false;
    if (n.channel == ch.channel) return true;
    const int distance = n.channel > ch.channel ? n.channel - ch.channel : ch.channel - n.channel;
    return n.heard_on_adjacent && n.radio_type == kRadio24GHz && distance == 1 && ch.filter_off();
}

}  // namespace

// Writes the id, a length byte taken from the body size, then the body bytes.
std::vector<std::uint8_t> element(std::uint8_t id, std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> out{id, static_cast<std::uint8_t>(body.size())};
    append(out, body);
    return out;
}

// The SSID's bytes go in as given with no length limit, so a 33-character name yields a 33-byte
// element.
std::vector<std::uint8_t> ssid_element(std::string_view ssid) {
    const auto* chars = reinterpret_cast<const std::uint8_t*>(ssid.data());
    return element(kIeSsid, std::span<const std::uint8_t>(chars, ssid.size()));
}

std::vector<std::uint8_t> ds_element(std::uint8_t channel) {
    const std::uint8_t body[] = {channel};
    return element(kIeDsParams, body);
}

std::vector<std::uint8_t> ibss_params_element(std::uint16_t atim_window) {
    // The ATIM window is written low byte first.
    const std::uint8_t body[] = {static_cast<std::uint8_t>(atim_window), static_cast<std::uint8_t>(atim_window >> 8)};
    return element(kIeIbssParams, body);
}

std::vector<std::uint8_t> rsn_element(std::uint8_t group, std::span<const std::uint8_t> pairwise,
                                      std::span<const std::uint8_t> akms, std::uint16_t capabilities) {
    static constexpr std::uint8_t kOui[] = {0x00, 0x0F, 0xAC};
    // Version 1 as two bytes, then the group suite (OUI plus type), the pairwise list, the AKM
    // list and finally the capabilities word, appended at the current end.
    std::vector<std::uint8_t> body{1, 0};
    append(body, kOui);
    body.push_back(group);
    append(body, suites(kOui, pairwise));
    append(body, suites(kOui, akms));
    put_u16(body, body.size(), capabilities);
    return element(kIeRsn, body);
}

std::vector<std::uint8_t> wpa_element(std::uint8_t group, std::span<const std::uint8_t> pairwise,
                                      std::span<const std::uint8_t> akms) {
    static constexpr std::uint8_t kOui[] = {0x00, 0x50, 0xF2};
    // The body opens with the vendor OUI and type 1 and version 1, then follows the RSN layout
    // without a capabilities word.
    std::vector<std::uint8_t> body{0x00, 0x50, 0xF2, 0x01, 1, 0};
    append(body, kOui);
    body.push_back(group);
    append(body, suites(kOui, pairwise));
    append(body, suites(kOui, akms));
    return element(kIeVendor, body);
}

std::vector<std::uint8_t> wmm_element(bool parameters) {
    // OUI, type 2, subtype 1 for the parameter element or 0 for the information element, version
    // 1, QoS info 0. The information form is 7 body bytes (9 in all); the parameter form adds a
    // reserved byte and 16 AC bytes, giving 24 (26 in all).
    std::vector<std::uint8_t> body{0x00, 0x50, 0xF2, 0x02, static_cast<std::uint8_t>(parameters ? 1 : 0), 0x01, 0x00};
    if (parameters) {
        body.push_back(0);  // reserved
        // AC records {ACI/AIFSN, ECWmin/max, TXOP u16} for BE, BK, VI, VO.
        const std::uint8_t acs[] = {0x03, 0xA4, 0, 0, 0x27, 0xA4, 0, 0, 0x42, 0x43, 0x5E, 0, 0x62, 0x32, 0x2F, 0};
        append(body, acs);
    }
    return element(kIeVendor, body);
}

std::vector<std::uint8_t> ht_capabilities_element(std::uint16_t info, std::uint8_t mcs_streams) {
    // 26 zero bytes; the info word goes at offset 0, and one MCS byte per stream from offset 3 is
    // set to all ones. mcs_streams 2 fills bytes 3 and 4; anything above 4 still fills only four.
    std::vector<std::uint8_t> body(26, 0);
    put_u16(body, 0, info);
    body[2] = 0x1B;  // A-MPDU parameters
    for (std::uint8_t i = 0; i < mcs_streams && i < 4; ++i) body[3 + i] = 0xFF;
    return element(kIeHtCap, body);
}

std::vector<std::uint8_t> ht_operation_element(std::uint8_t primary, std::uint8_t secondary_offset) {
    std::vector<std::uint8_t> body(22, 0);
    body[0] = primary;
    // The low two bits carry the secondary offset, and bit 2 is set whenever the offset is
    // non-zero: 1 gives 0x05, 3 gives 0x07, 0 gives 0.
    body[1] = static_cast<std::uint8_t>((secondary_offset & 0x03) | (secondary_offset != 0 ? 0x04 : 0x00));
    return element(kIeHtOperation, body);
}

std::vector<std::uint8_t> country_element(std::string_view country,
                                          std::span<const std::array<std::uint8_t, 3>> triplets) {
    // The body starts as three spaces, so "DE" becomes 'D', 'E', ' ', and a longer string is cut
    // to three characters.
    std::vector<std::uint8_t> body(3, ' ');
    std::copy_n(country.begin(), std::min<std::size_t>(3, country.size()), body.begin());
    for (const auto& t : triplets) append(body, t);
    return element(kIeCountry, body);
}

std::vector<std::uint8_t> power_constraint_element(std::uint8_t constraint) {
    const std::uint8_t body[] = {constraint};
    return element(kIePowerConstraint, body);
}

std::vector<std::uint8_t> quiet_element(std::uint8_t count, std::uint8_t period, std::uint16_t duration,
                                        std::uint16_t offset) {
    // Count and period, then duration at offset 2 and offset at offset 4, six bytes in all.
    std::vector<std::uint8_t> body{count, period};
    put_u16(body, 2, duration);
    put_u16(body, 4, offset);
    return element(kIeQuiet, body);
}

std::vector<std::uint8_t> channel_switch_element(std::uint8_t mode, std::uint8_t channel, std::uint8_t count) {
    const std::uint8_t body[] = {mode, channel, count};
    return element(kIeChannelSwitch, body);
}

std::vector<std::uint8_t> vendor_element(std::span<const std::uint8_t> oui_and_type, std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> all(oui_and_type.begin(), oui_and_type.end());
    append(all, body);
    return element(kIeVendor, all);
}

RadioNetwork make_network(std::array<std::uint8_t, 6> bssid, std::string ssid, std::uint8_t radio_type,
                          std::uint8_t channel, std::uint8_t signal, bool ad_hoc) {
    RadioNetwork n;
    n.bssid = bssid;
    n.ssid = std::move(ssid);
    n.radio_type = radio_type;
    n.channel = channel;
    n.signal = signal;
    // A network is either ESS or IBSS, never both. A 5 GHz network gets exactly 8 rates and so
    // never an extended-rates element; 2.4 GHz keeps the twelve defaults.
    n.capability = ad_hoc ? kCapIbss : kCapEss;
    if (radio_type == kRadio5GHz) n.rates = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
    return n;
}

RadioNetwork make_secured_network(std::array<std::uint8_t, 6> bssid, std::string ssid, std::uint8_t channel,
                                  NetworkSecurity security, std::string passphrase, std::vector<std::uint8_t> wep_key) {
    constexpr std::uint8_t kSuiteTkip = 2;
    constexpr std::uint8_t kSuiteCcmp = 4;
    constexpr std::uint8_t kAkmPsk = 2;
    // Every secured network is on 2.4 GHz with signal 50. WEP sets only the privacy bit and adds
    // no element; WPA adds a WPA element with TKIP for group and pairwise; WPA2 adds an RSN
    // element with CCMP and capabilities 0. All of them use PSK.
    RadioNetwork n = make_network(bssid, std::move(ssid), kRadio24GHz, channel, 50);
    n.security = security;
    n.passphrase = std::move(passphrase);
    n.wep_key = std::move(wep_key);
    if (security != NetworkSecurity::open) n.capability |= kCapPrivacy;
    const std::uint8_t akm[] = {kAkmPsk};
    if (security == NetworkSecurity::wpa_tkip) {
        const std::uint8_t pairwise[] = {kSuiteTkip};
        n.elements.push_back(wpa_element(kSuiteTkip, pairwise, akm));
    } else if (security == NetworkSecurity::wpa2_ccmp) {
        const std::uint8_t pairwise[] = {kSuiteCcmp};
        n.elements.push_back(rsn_element(kSuiteCcmp, pairwise, akm));
    }
    return n;
}

std::vector<RadioNetwork> connect_neighbourhood() {
    namespace nb = neighbourhood;
    using S = NetworkSecurity;
    // The order here is the order hear() reports networks sharing a channel in, since it walks
    // networks inside each channel.
    std::vector<RadioNetwork> all;
    all.push_back(make_secured_network(nb::kOpen, "TV-Open", 1, S::open));
    all.push_back(make_secured_network(nb::kWep40, "TV-WEP40", 6, S::wep, {},
                                       std::vector<std::uint8_t>(nb::kWep40Key.begin(), nb::kWep40Key.end())));
    all.push_back(make_secured_network(nb::kWep104, "TV-WEP104", 6, S::wep, {},
                                       std::vector<std::uint8_t>(nb::kWep104Key.begin(), nb::kWep104Key.end())));
    all.push_back(make_secured_network(nb::kWpaTkip, "TV-WPA", 11, S::wpa_tkip, std::string(nb::kWpaPassphrase)));
    all.push_back(make_secured_network(nb::kWpa2, "TV-WPA2", 11, S::wpa2_ccmp, std::string(nb::kWpa2Passphrase)));
    RadioNetwork refusing = make_secured_network(nb::kRefusing, "TV-Refuse", 1, S::open);
    // With refusals left at 0, this non-zero status refuses every association.
    refusing.answer.assoc_status = nb::kRefusingStatus;
    all.push_back(refusing);
    RadioNetwork silent = make_secured_network(nb::kSilent, "TV-Silent", 6, S::open);
    silent.answer.silent = true;
    all.push_back(silent);
    RadioNetwork malformed = make_secured_network(nb::kMalformed, "TV-Malformed", 11, S::open);
    malformed.answer.malformed = JoinAnswer::Malformed::element_past_end;
    all.push_back(malformed);
    RadioNetwork wmm = make_secured_network(nb::kWmm, "TV-WMM", 1, S::open);
    // The wmm flag governs joining; the parameter element only advertises WMM in scans.
    wmm.wmm = true;
    wmm.elements.push_back(wmm_element(true));
    all.push_back(wmm);
    all.push_back(make_network(nb::kAdHoc, "TV-AdHoc", kRadio24GHz, 6, 55, true));
    return all;
}

std::vector<std::uint8_t> frame_body(const RadioNetwork& n, bool probe_response, std::uint64_t now_us) {
    // Twelve fixed bytes: the 8-byte TSF (this network's offset added to now_us, written low byte
    // first), the beacon interval at offset 8 and the capability at offset 10.
    std::vector<std::uint8_t> body(12, 0);
    const std::uint64_t tsf = now_us + n.tsf_offset_us;
    for (std::size_t i = 0; i < 8; ++i) body[i] = static_cast<std::uint8_t>(tsf >> (8 * i));
    put_u16(body, 8, n.beacon_interval);
    put_u16(body, 10, n.capability);
    // A hidden network's beacon carries an empty SSID or the same number of zero bytes; a probe
    // response always names it.
    if (n.hidden && !probe_response)
        append(body, ssid_element(n.hidden_zero_fill ? std::string(n.ssid.size(), '\0') : std::string()));
    else
        append(body, ssid_element(n.ssid));
    const std::span<const std::uint8_t> rates(n.rates);
    if (!rates.empty()) append(body, element(kIeRates, rates.first(std::min(rates.size(), kMaxRatesInElement))));
    if (n.ds_element) append(body, ds_element(n.channel));
    // Element order is SSID, rates, DS, IBSS parameters, extended rates, then the extra elements
    // in the order they were added.
    if (n.ad_hoc()) append(body, ibss_params_element(n.atim_window));
    if (rates.size() > kMaxRatesInElement) append(body, element(kIeExtRates, rates.subspan(kMaxRatesInElement)));
    for (const auto& e : n.elements) append(body, e);
    return body;
}

std::vector<Heard> hear(std::span<const RadioNetwork> networks, const ScanAsk& ask) {
    static constexpr std::array<std::uint8_t, 6> kAny{};
    // The probe counts as broadcast when the ask lists no SSIDs or lists an empty one.
    const bool broadcast_probe =
        ask.ssids.empty() || std::any_of(ask.ssids.begin(), ask.ssids.end(), [](const ScanSsid& s) {
            return s.ssid.empty();
        });
    std::vector<Heard> heard;
    // Channels form the outer loop, so records follow channel-list order. A network heard on
    // several entries (a repeated channel or an adjacent one) is kept only for the first, found by
    // pointer comparison.
    for (const ScanChannel& ch : ask.channels) {
        for (const RadioNetwork& n : networks) {
            if (!n.on_air || !hears_on(n, ch)) continue;
            if (std::any_of(heard.begin(), heard.end(), [&](const Heard& h) { return h.network == &n; })) continue;
            // bss_mode 1 drops ad hoc cells and 2 drops access points; any other value keeps both.
            // An all-zero BSSID in the ask means no BSSID filter.
            if (ask.bss_mode == 1 && n.ad_hoc()) continue;
            if (ask.bss_mode == 2 && !n.ad_hoc()) continue;
            if (ask.bssid != kAny && ask.bssid != n.bssid) continue;
            const bool named = std::any_of(ask.ssids.begin(), ask.ssids.end(), [&](const ScanSsid& s) {
                return !s.ssid.empty() && s.ssid == n.ssid;
            });
            // On a passive channel everything is a beacon. On an active one a network answers if
            // named exactly, or if the probe is broadcast and the network isn't hidden.
            const bool probe_response = !ch.passive() && (named || (broadcast_probe && !n.hidden));
            const std::string visible = n.hidden && !probe_response ? std::string() : n.ssid;
            // The SSID filter sees the name as heard. A hidden "Lab" probed as "Lab" on an active
            // channel passes, but on a passive channel its visible name is empty and only a
            // wildcard entry lets it through.
            if (!ask.ssids.empty() &&
                std::none_of(ask.ssids.begin(), ask.ssids.end(),
                             [&](const ScanSsid& s) { return ssid_matches(s, visible); }))
                continue;
            // Heard keeps pointers into networks and ask.channels, so both must outlive the
            // result.
            heard.push_back(Heard{&n, &ch, probe_response});
        }
    }
    return heard;
}

std::vector<std::uint8_t> scan_response_body(std::span<const Heard> heard, const ScanFaults& faults,
                                             std::uint64_t now_us, std::size_t room,
                                             std::vector<std::array<std::uint8_t, 6>>& reported) {
    std::vector<std::uint8_t> records;
    std::vector<std::uint8_t> tsfs;
    std::vector<std::uint8_t> bands;
    std::size_t count = 0;
    std::size_t last_record = 0;
    // Layout: u16 record-area size, one-byte set count, the records, then the TSF TLV and the
    // channel/band TLV, whose two headers are reserved once.
    const std::size_t tlv_overhead = faults.no_tlvs ? 0 : 2 * kTlvHeaderSize;
    for (const Heard& h : heard) {
        if (count == kMaxSets) break;
        const RadioNetwork& n = *h.network;
        std::vector<std::uint8_t> body = frame_body(n, h.probe_response, now_us);
        if (faults.element_past_record && body.size() > 12) {
            // Find the last element and let its length run past the record.
            std::size_t at = 12;
            std::size_t last = 12;
            // Walks element headers from offset 12; last ends on the final element's start. Its
            // length byte then grows by 10, wrapping past 255.
            while (at + 2 <= body.size()) {
                last = at;
                at += 2 + body[at + 1];
            }
            body[last + 1] = static_cast<std::uint8_t>(body[last + 1] + kElementExcess);
        }
        const std::size_t record_size = kRecordFixedSize + body.size();
        const std::size_t per_record_tlvs = faults.no_tlvs ? 0 : kTsfItemSize + kBandItemSize;
        // The check counts the 3 header bytes, the records so far, this record, both TLV headers
        // and TLV items for every record including this one. The first record that doesn't fit
        // ends the loop, so later smaller ones aren't tried.
        if (3 + records.size() + record_size + tlv_overhead + (count + 1) * per_record_tlvs > room) break;
        last_record = records.size();
        put_u16(records, records.size(), static_cast<std::uint16_t>(record_size - 2));
        append(records, n.bssid);
        records.push_back(n.signal);
        append(records, body);
        // The TSF TLV gets the firmware's own now_us, not the network's offset TSF written into
        // the frame body.
        const std::uint64_t tsf = now_us;
        for (std::size_t i = 0; i < 8; ++i) tsfs.push_back(static_cast<std::uint8_t>(tsf >> (8 * i)));
        // Band byte: the radio type bits plus 0x80 for a probe response or 0x40 for a beacon,
        // followed by the channel.
        bands.push_back(static_cast<std::uint8_t>((n.radio_type & 0x03) |
                                                  (h.probe_response ? kBandFromProbeResponse : kBandFromBeacon)));
        bands.push_back(n.channel);
        // Only BSSIDs of records that fit are appended, in record order.
        reported.push_back(n.bssid);
        ++count;
    }
    if (faults.record_past_response && count != 0) {
        // last_record is the start of the final record, so its length word is read and raised by
        // 200.
        const std::uint16_t length = ByteReader(records).u16(last_record);
        put_u16(records, last_record, static_cast<std::uint16_t>(length + kRecordExcess));
    }
    std::vector<std::uint8_t> out;
    // The size counts record bytes only, not the TLVs.
    std::uint16_t descript_size = static_cast<std::uint16_t>(records.size());
    if (faults.descript_size_past_response) descript_size = static_cast<std::uint16_t>(descript_size + kDescriptExcess);
    put_u16(out, 0, descript_size);
    out.push_back(faults.claimed_sets != 0 ? faults.claimed_sets : static_cast<std::uint8_t>(count));
    append(out, records);
    if (!faults.no_tlvs) {
        put_tlv(out, out.size(), kTlvTsf, tsfs);
        // The band TLV's start is kept so its length word, two bytes in, can be rewritten to
        // bands.size() plus 40.
        const std::size_t band_at = out.size();
        put_tlv(out, band_at, kTlvChanBand, bands);
        if (faults.tlv_past_response)
            put_u16(out, band_at + 2, static_cast<std::uint16_t>(bands.size() + kTlvExcess));
    }
    return out;
}

std::vector<std::uint8_t> peer_detect_body(const PeerReport& report, std::uint64_t now_us) {
    constexpr std::uint16_t kPeerDetected = 14;
    constexpr std::size_t kPayloadAt = 6;
    const RadioNetwork& n = report.network;
    // Six zero bytes come first, then transmitter, BSSID, radio type bits, channel, signal and
    // subtype, then a frame body treated as a probe response only for subtype 5.
    std::vector<std::uint8_t> out(kPayloadAt, 0);
    append(out, report.transmitter);
    append(out, n.bssid);
    out.push_back(static_cast<std::uint8_t>(n.radio_type & 0x03));
    out.push_back(n.channel);
    out.push_back(n.signal);
    out.push_back(report.subtype);
    append(out, frame_body(n, report.subtype == 5, now_us));
    // The length word defaults to the whole size including the six header bytes; the word at
    // offset 4 stays zero.
    put_u16(out, 0, report.claimed_length.value_or(static_cast<std::uint16_t>(out.size())));
    put_u16(out, 2, kPeerDetected);
    // The cut comes after the length word is written, so that word still gives the uncut size:
    // cut_body_to 10 keeps the header and four transmitter bytes.
    if (report.cut_body_to && *report.cut_body_to < out.size()) out.resize(*report.cut_body_to);
    return out;
}

}  // namespace wlan_fw
