// 802.11d regulatory domain: universal lists, country elements, the learnt channel table and DOMAIN_INFO.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_scan.h"
#include "wlan_util.h"

namespace {

// The single power that every entry of both universal lists carries, since these lists hold no
// per-channel limit of their own.
constexpr USHORT kUniversalPower = 10;

// Channel 14 is the one 2.4 GHz channel off the 5 MHz grid. Every other channel maps as 2407 + 5 ×
// channel, so channel 6 gives 2437 and channel 14 gives 2484.
constexpr chan_freq_power u24(USHORT channel) {
    return chan_freq_power{channel, channel == 14 ? 2484U : 2407U + 5U * channel, kUniversalPower, 0};
}
// Frequency is 5000 + 5 × channel, so channel 36 gives 5180 and channel 8 gives 5040.
constexpr chan_freq_power u5(USHORT channel) {
    return chan_freq_power{channel, 5000U + 5U * channel, kUniversalPower, 0};
}

// Channels 1 to 14 in order, so channel n sits at index n − 1. Country triplets on 2.4 GHz walk
// this list from their first channel.
constexpr chan_freq_power kUniversal24[] = {u24(1), u24(2),  u24(3),  u24(4),  u24(5),  u24(6),  u24(7),
                                            u24(8), u24(9),  u24(10), u24(11), u24(12), u24(13), u24(14)};
// The order matters: a country triplet names consecutive entries of this list.
constexpr chan_freq_power kUniversal5[] = {
    u5(8),   u5(12),  u5(16),  u5(34),  u5(38),  u5(42),  u5(46),  u5(36),  u5(40),  u5(44),  u5(48),
    u5(52),  u5(56),  u5(60),  u5(64),  u5(100), u5(104), u5(108), u5(112), u5(116), u5(120), u5(124),
    u5(128), u5(132), u5(136), u5(140), u5(149), u5(153), u5(157), u5(161), u5(165)};
// The counts come from the arrays themselves. The static_assert below pins them at 14 and 31, so
// editing either list means updating that check too.
constexpr UCHAR kUniversal24Count = sizeof(kUniversal24) / sizeof(kUniversal24[0]);
constexpr UCHAR kUniversal5Count = sizeof(kUniversal5) / sizeof(kUniversal5[0]);
static_assert(kUniversal24Count == 14 && kUniversal5Count == 31);

}  // namespace

// Learning starts switched off (state 0), with an empty learnt table and domain record. enable_11d
// is 0 for setting 0 or 2 and 1 for any other value. Only the first universal slot is cleared
// here; wlan_11d_set_universaltable clears the whole array before it fills it.
void wlan_11d_init(cora_adapter* adapter) {
    adapter->state_11d = 0;
    adapter->enable_11d = adapter->cfg_11d_setting == 0 || adapter->cfg_11d_setting == 2 ? 0 : 1;
    wlan_memset(adapter, &adapter->parsed_region_chan, 0, sizeof(adapter->parsed_region_chan));
    wlan_memset(adapter, &adapter->universal_chan[0], 0, sizeof(adapter->universal_chan[0]));
    wlan_memset(adapter, &adapter->domain_info, 0, sizeof(adapter->domain_info));
}

// Returns the raw state value; the learning and download paths below act only when it is 1.
ULONG wlan_11d_get_state(cora_private* priv) { return priv->adapter->state_11d; }

// Rebuilds the universal slots from scratch. A 2.4 GHz entry goes first when any of B, G or GN is
// set, then a 5 GHz entry goes in the next free slot. So a band with both kinds of bits fills
// slots 0 and 1, while a 5 GHz-only band uses slot 0. The entries point at the constant lists
// above, so nothing is allocated or freed.
cora_status wlan_11d_set_universaltable(cora_private* priv, UCHAR band) {
    cora_adapter* adapter = priv->adapter;
    wlan_memset(adapter, adapter->universal_chan, 0, sizeof(adapter->universal_chan));
    ULONG next = 0;
    if ((band & (BAND_B | BAND_G | BAND_GN)) != 0) {
        // The 2.4 GHz entry is tagged G when G or GN is present, and B only for a B-only band.
        const UCHAR entry_band = (band & (BAND_GN | BAND_G)) != 0 ? BAND_G : BAND_B;
        adapter->universal_chan[next++] = region_chan{1, 0xFF, entry_band, kUniversal24Count, kUniversal24};
        PRINTM(CORA_PRINT_INFO, "11D: BG-band num_cfp=%d\n", kUniversal24Count);
    }
    if (wlan_band_is_5ghz(band)) {
        adapter->universal_chan[next] = region_chan{1, 0xFF, BAND_A, kUniversal5Count, kUniversal5};
        PRINTM(CORA_PRINT_INFO, "11D: AJ-band num_cfp=%d\n", kUniversal5Count);
    }
    return CORA_STATUS_SUCCESS;
}

namespace {

struct country_row {
    UCHAR country[3];
    UCHAR region;
};
// Maps a region code to three-byte country text, space padded and not null terminated. JP appears
// for three codes, and the lookup takes the first row whose code matches.
constexpr country_row kCountryRegion[] = {
    {{'U', 'S', ' '}, 0x10}, {{'S', 'G', ' '}, 0x10}, {{'C', 'A', ' '}, 0x20}, {{'E', 'U', ' '}, 0x30},
    {{'K', 'R', ' '}, 0x30}, {{'F', 'R', ' '}, 0x32}, {{'A', 'U', ' '}, 0x33}, {{'J', 'P', ' '}, 0x40},
    {{'J', 'P', ' '}, 0x41}, {{'C', 'N', ' '}, 0x50}, {{'J', 'P', ' '}, 0xFF}, {{'T', 'W', ' '}, 0x51},
};
static_assert(sizeof(kCountryRegion) / sizeof(kCountryRegion[0]) == 12);

}  // namespace

// Scans the table in order for the region code. 0x41 gives "JP ", while a code absent from the
// table, such as 0x99, falls back to the first row's "US ". The pointer refers to the static table
// and spans exactly three bytes.
const UCHAR* wlan_11d_code_2_region(cora_adapter*, UCHAR region) {
    for (const country_row& row : kCountryRegion)
        if (row.region == region) return row.country;
    return kCountryRegion[0].country;
}

cora_status wlan_11d_enable(cora_private* priv, cora_ioctl_req* request, ULONG flag) {
    UCHAR value[2];
    // The flag goes to the firmware as a 16-bit little-endian value, so only its low 16 bits
    // count.
    wr_le16(value, static_cast<USHORT>(flag));
    cora_status ret =
        wlan_prepare_cmd(priv, HostCmd_CMD_802_11_SNMP_MIB, HOST_CMD_ACT_SET, SNMP_OID_11D_ENABLE, request, value);
    if (ret != CORA_STATUS_SUCCESS) {
        PRINTM(CORA_PRINT_ERROR, "11D: Failed to %s 11D\n", flag != 0 ? "enable" : "disable");
        return ret;
    }
    // The learnt table is emptied only after the command was prepared successfully, so learning
    // restarts from nothing after each toggle; on failure the table is kept.
    wlan_memset(priv->adapter, &priv->adapter->parsed_region_chan, 0, sizeof(priv->adapter->parsed_region_chan));
    return ret;
}

cora_status wlan_11d_clear_parsedtable(cora_private* priv) {
    cora_adapter* adapter = priv->adapter;
    // Refuses, and leaves the table alone, unless 802.11d learning is active (state 1).
    if (adapter->state_11d != 1) return CORA_STATUS_FAILURE;
    wlan_memset(adapter, &adapter->parsed_region_chan, 0, sizeof(adapter->parsed_region_chan));
    return CORA_STATUS_SUCCESS;
}

namespace {

constexpr UCHAR ELEM_COUNTRY_ID = 7;
constexpr ULONG COUNTRY_OFF_TRIPLETS = 5;  // id, length, 3-byte country text
// Three bytes of country text plus at least one byte more; shorter elements are rejected.
constexpr ULONG COUNTRY_LEN_MIN = 4;
constexpr ULONG COUNTRY_DUMP_SIZE = 30;
constexpr USHORT TLV_TYPE_DOMAIN = 7;
constexpr USHORT DOMAIN_INFO_GET_SIZE = 10;
// The TLV starts right after the ten-byte command header. Its type and length take four bytes, so
// the country text starts at 14 and sub-band triplets follow at 17.
constexpr ULONG DOMAIN_OFF_TLV = 10;
constexpr ULONG DOMAIN_OFF_COUNTRY = 14;
constexpr ULONG DOMAIN_OFF_SUB_BANDS = 17;
constexpr ULONG DOMAIN_RESP_SUB_BANDS_MAX = 83;

bool is_24ghz(UCHAR band) { return (band & (BAND_B | BAND_G | BAND_GN)) != 0; }

// The universal list of a band, or none for a band without 2.4 or 5 GHz bits.
const chan_freq_power* universal_list(UCHAR band, ULONG* count) {
    // 2.4 GHz bits are checked first, so a band with both 2.4 and 5 GHz bits resolves to the 2.4
    // GHz list.
    if (is_24ghz(band)) {
        *count = kUniversal24Count;
        return kUniversal24;
    }
    if (wlan_band_is_5ghz(band)) {
        *count = kUniversal5Count;
        return kUniversal5;
    }
    *count = 0;
    return nullptr;
}

void dump_parsed(const parsed_region_chan_11d* parsed) {
    // The count is clamped so the dump never reads past the table's end, whatever no_of_chan
    // holds.
    const ULONG n = parsed->no_of_chan < CORA_PARSED_CHAN_MAX ? parsed->no_of_chan : CORA_PARSED_CHAN_MAX;
    DBG_HEXDUMP(CORA_PRINT_INFO, "11D: parsed_region_chan", parsed->chan_pwr, n * sizeof(parsed_chan_entry));
}

// The channel `position` entries after first_chan in the band's universal list.
bool wlan_11d_get_chan(UCHAR band, UCHAR first_chan, ULONG position, UCHAR* chan) {
    // Positions count list entries, not channel numbers. On 5 GHz, first channel 36 (index 7) with
    // position 3 gives index 10, which is channel 48. A first channel absent from the list, such
    // as 37, fails, as does a position past the list's end. From 165, the last 5 GHz entry, only
    // position 0 succeeds.
    ULONG count = 0;
    const chan_freq_power* list = universal_list(band, &count);
    if (list == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "11D: Wrong Band[%d]\n", band);
        return false;
    }
    for (ULONG i = 0; i < count; ++i) {
        if (list[i].channel != first_chan) continue;
        PRINTM(CORA_PRINT_INFO, "11D: first_chan found\n");
        // position may range from 0 to count − i − 1, the entries left from index i onward.
        if (position >= count - i) return false;
        *chan = static_cast<UCHAR>(list[i + position].channel);
        return true;
    }
    return false;
}

void wlan_11d_copy_chan_power(parsed_chan_entry* to, const parsed_chan_entry* from) { *to = *from; }

// The entry of the table with this channel and band, or -1.
int wlan_11d_channel_known(const parsed_region_chan_11d* parsed, UCHAR channel, UCHAR band) {
    // Returns the first index whose channel and band both match; the same channel number under
    // another band is a separate entry. The loop also stops at CORA_PARSED_CHAN_MAX, whatever
    // no_of_chan says.
    for (ULONG i = 0; i < parsed->no_of_chan && i < CORA_PARSED_CHAN_MAX; ++i)
        if (parsed->chan_pwr[i].channel == channel && parsed->chan_pwr[i].band == band) return static_cast<int>(i);
    return -1;
}

bool append_parsed(parsed_region_chan_11d* parsed, UCHAR channel, UCHAR band, UCHAR power, UCHAR ap_seen) {
    // A full table drops the entry and returns false. The callers here ignore that result, so
    // channels past the limit are not recorded.
    if (parsed->no_of_chan >= CORA_PARSED_CHAN_MAX) return false;
    parsed->chan_pwr[parsed->no_of_chan++] = parsed_chan_entry{channel, band, power, ap_seen};
    return true;
}

// Whether the region's own channel lists (not the universal ones) hold the channel for the band.
bool region_has_channel(const cora_adapter* adapter, UCHAR channel, UCHAR band) {
    // Looks through the region's channel tables, not the universal slots. A 5 GHz band matches
    // tables with the A bit, any other band matches tables with the B or G bit, and entries marked
    // unsupported never count.
    for (const region_chan& rc : adapter->region_chan_tbl) {
        if (!rc.valid || rc.cfp == nullptr) continue;
        const bool same_band = wlan_band_is_5ghz(band) ? (rc.band & BAND_A) != 0 : (rc.band & (BAND_B | BAND_G)) != 0;
        if (!same_band) continue;
        for (ULONG k = 0; k < rc.num_cfp; ++k)
            if (rc.cfp[k].channel == channel && !rc.cfp[k].unsupported) return true;
    }
    return false;
}

// A channel heard in a scan: its region power limit, lowered into an existing entry or appended as seen.
void wlan_11d_update_chan_pwr_table(cora_private* priv, parsed_region_chan_11d* parsed, UCHAR channel, UCHAR band) {
    // The power comes from the region table, looked up by channel number alone. Zero or negative
    // means the region has no such channel, and the heard channel is dropped.
    const CHAR power = wlan_get_txpwr_of_chan_from_cfp(priv, channel);
    if (power <= 0) {
        PRINTM(CORA_PRINT_INFO, "11D: Invalid channel\n");
        return;
    }
    const int at = wlan_11d_channel_known(parsed, channel, band);
    // A channel already known keeps the lower of its stored power and the region power, so this
    // path never raises it. The channel is also marked as having an AP seen.
    if (at >= 0) {
        parsed_chan_entry& entry = parsed->chan_pwr[at];
        if (static_cast<UCHAR>(power) < entry.max_tx_power) entry.max_tx_power = static_cast<UCHAR>(power);
        entry.ap_seen = 1;
        return;
    }
    // New channels enter with ap_seen set, which wlan_11d_get_scan_type uses to allow active scans
    // on radar channels.
    append_parsed(parsed, channel, band, static_cast<UCHAR>(power), 1);
}

// A scanned BSS's country element merged into the learnt table. The element is unauthenticated: its channels
// count only where the region's own lists have them, and never above the region's power for the channel.
void wlan_11d_process_country_info(cora_private* priv, const UCHAR* country_ie, UCHAR band) {
    // The element is first parsed on its own, then filtered into scratch. A parse failure leaves
    // the learnt table untouched.
    cora_adapter* adapter = priv->adapter;
    parsed_region_chan_11d heard{};
    if (wlan_11d_parse_domain_info(adapter, country_ie, band, &heard) != CORA_STATUS_SUCCESS) return;
    parsed_region_chan_11d scratch{};
    for (ULONG i = 0; i < heard.no_of_chan; ++i) {
        parsed_chan_entry entry = heard.chan_pwr[i];
        if (!region_has_channel(adapter, entry.channel, entry.band)) continue;
        const CHAR limit = wlan_get_txpwr_of_chan_from_cfp(priv, entry.channel);
        // Caps power at the region limit, so an element claiming 30 where the region allows 20 is
        // stored as 20. A non-positive limit leaves the element's power as it is.
        if (limit > 0 && entry.max_tx_power > static_cast<UCHAR>(limit)) entry.max_tx_power = static_cast<UCHAR>(limit);
        // scratch cannot outgrow its array, because heard holds at most CORA_PARSED_CHAN_MAX
        // entries and scratch takes a subset of them.
        scratch.chan_pwr[scratch.no_of_chan++] = entry;
    }
    parsed_region_chan_11d* parsed = &adapter->parsed_region_chan;
    // An empty learnt table is replaced whole by the filtered element, with every entry carrying
    // ap_seen 0.
    if (parsed->no_of_chan == 0) {
        *parsed = scratch;
        return;
    }
    // Otherwise a known channel takes the element's capped power, which may be above or below its
    // previous value. A new channel is appended with ap_seen 0.
    for (ULONG i = 0; i < scratch.no_of_chan; ++i) {
        const parsed_chan_entry& entry = scratch.chan_pwr[i];
        const int at = wlan_11d_channel_known(parsed, entry.channel, entry.band);
        if (at >= 0) parsed->chan_pwr[at].max_tx_power = entry.max_tx_power;
        else append_parsed(parsed, entry.channel, entry.band, entry.max_tx_power, 0);
    }
}

// Insertion sort by channel; equal channels keep their order.
void wlan_11d_sort_parsed_region_chan(parsed_region_chan_11d* parsed) {
    // Sorts on channel number only, ignoring band, and the strict comparison keeps equal channels
    // in their existing order. Ascending order is what lets wlan_11d_generate_domain_info merge
    // consecutive channels into runs.
    for (ULONG i = 1; i < parsed->no_of_chan && i < CORA_PARSED_CHAN_MAX; ++i) {
        parsed_chan_entry moving{};
        wlan_11d_copy_chan_power(&moving, &parsed->chan_pwr[i]);
        ULONG j = i;
        while (j > 0 && parsed->chan_pwr[j - 1].channel > moving.channel) {
            wlan_11d_copy_chan_power(&parsed->chan_pwr[j], &parsed->chan_pwr[j - 1]);
            --j;
        }
        wlan_11d_copy_chan_power(&parsed->chan_pwr[j], &moving);
    }
}

// Runs of consecutive channels with one power become sub-bands; the country text is the region's.
void wlan_11d_generate_domain_info(cora_adapter* adapter, const parsed_region_chan_11d* parsed,
                                   cora_domain_info* domain) {
    // The country text always comes from the adapter's region code, not from any element that was
    // heard.
    wlan_memcpy(adapter, domain->country_code, wlan_11d_code_2_region(adapter, static_cast<UCHAR>(adapter->region_code)),
                3);
    ULONG bands = 0;
    const ULONG n = parsed->no_of_chan < CORA_PARSED_CHAN_MAX ? parsed->no_of_chan : CORA_PARSED_CHAN_MAX;
    // Stops once CORA_MAX_SUB_BANDS runs are built; channels after that point are left out of the
    // record.
    for (ULONG i = 0; i < n && bands < CORA_MAX_SUB_BANDS; ++i) {
        const parsed_chan_entry& e = parsed->chan_pwr[i];
        domain_sub_band* run = bands != 0 ? &domain->sub_band[bands - 1] : nullptr;
        // A channel joins the open run only when it is exactly one above the previous entry and
        // has the run's power. 2.4 GHz channels 1 to 11 at 20 make one run {1, 11, 20}, while 5
        // GHz channels 36 and 40 make two runs of one, because 40 is not 37.
        if (i != 0 && run != nullptr && e.channel == parsed->chan_pwr[i - 1].channel + 1 &&
            e.max_tx_power == run->max_tx_pwr) {
            run->no_of_chan++;
            continue;
        }
        // A new run starts at this channel with a count of 1. A power change also splits a run, so
        // 1 and 2 at 20 followed by 3 at 17 give {1, 2, 20} and {3, 1, 17}.
        domain->sub_band[bands++] = domain_sub_band{e.channel, 1, e.max_tx_power};
    }
    domain->no_of_sub_band = static_cast<UCHAR>(bands);
    PRINTM(CORA_PRINT_INFO, "11D: Number of channel = %d\n", static_cast<int>(n));
    PRINTM(CORA_PRINT_INFO, "11D: Number of sub-band =0x%x\n", static_cast<unsigned>(bands));
    DBG_HEXDUMP(CORA_PRINT_INFO, "11D: domain_info", domain, 4 + 3 * bands);
}

// Sends no payload itself. The command builder below reads adapter->domain_info, so that record
// must be filled before this call.
cora_status wlan_11d_set_domain_info(cora_private* priv) {
    cora_status ret = wlan_prepare_cmd(priv, HostCmd_CMD_802_11D_DOMAIN_INFO, HOST_CMD_ACT_SET, 0, nullptr, nullptr);
    if (ret != CORA_STATUS_SUCCESS) PRINTM(CORA_PRINT_ERROR, "11D: Failed to download domain Info\n");
    return ret;
}

// Clears the record, rebuilds it from the given table and downloads it, returning the download
// result unchanged.
cora_status generate_and_send(cora_private* priv, const parsed_region_chan_11d* parsed) {
    cora_adapter* adapter = priv->adapter;
    wlan_memset(adapter, &adapter->domain_info, 0, sizeof(adapter->domain_info));
    wlan_11d_generate_domain_info(adapter, parsed, &adapter->domain_info);
    cora_status ret = wlan_11d_set_domain_info(priv);
    if (ret != CORA_STATUS_SUCCESS) PRINTM(CORA_PRINT_ERROR, "11D: Error setting domain info in FW\n");
    return ret;
}

// Merges a country element (none: nothing to merge) into a copy of the learnt table and downloads it.
cora_status parse_dnld_country(cora_private* priv, const UCHAR* country_ie, UCHAR band) {
    cora_adapter* adapter = priv->adapter;
    // With learning inactive, nothing is sent and the call still reports success.
    if (adapter->state_11d != 1) return CORA_STATUS_SUCCESS;
    wlan_memset(adapter, &adapter->domain_info, 0, sizeof(adapter->domain_info));
    // Works on a copy, so the joined network's element shapes only this download and never the
    // learnt table itself.
    parsed_region_chan_11d merged = adapter->parsed_region_chan;
    parsed_region_chan_11d bss{};
    // The element can only lower the power of channels already in the table; channels the table
    // lacks are ignored. A missing or unparsable element sends the learnt table as it stands.
    if (country_ie != nullptr && wlan_11d_parse_domain_info(adapter, country_ie, band, &bss) == CORA_STATUS_SUCCESS) {
        for (ULONG i = 0; i < bss.no_of_chan; ++i) {
            const int at = wlan_11d_channel_known(&merged, bss.chan_pwr[i].channel, bss.chan_pwr[i].band);
            if (at >= 0 && bss.chan_pwr[i].max_tx_power < merged.chan_pwr[at].max_tx_power)
                merged.chan_pwr[at].max_tx_power = bss.chan_pwr[i].max_tx_power;
        }
    }
    return generate_and_send(priv, &merged);
}

// The first station interface of the adapter (role bit 0 clear).
cora_private* first_station(cora_adapter* adapter) {
    // Interfaces with role bit 0 clear count as stations; returns null when the adapter has none.
    for (cora_private* priv : adapter->priv)
        if (priv != nullptr && (priv->bss_role & 1U) == CORA_BSS_ROLE_STA) return priv;
    return nullptr;
}

}  // namespace

ULONG wlan_11d_chan_2_freq(cora_adapter*, UCHAR channel, UCHAR band) {
    // Any band without 5 GHz bits uses the 2.4 GHz list, so channel 8 gives 2447 there but 5040
    // with a 5 GHz band. A channel in neither list gives 0.
    const bool five = wlan_band_is_5ghz(band);
    const chan_freq_power* list = five ? kUniversal5 : kUniversal24;
    const ULONG count = five ? kUniversal5Count : kUniversal24Count;
    for (ULONG i = 0; i < count; ++i)
        if (list[i].channel == channel) return list[i].freq;
    return 0;
}

cora_status wlan_11d_parse_domain_info(cora_adapter* adapter, const UCHAR* country_ie, UCHAR band,
                                       parsed_region_chan_11d* parsed) {
    (void)adapter;
    // On any rejection, parsed is left untouched; its count is reset only after the element passes
    // the checks below.
    if (country_ie == nullptr || parsed == nullptr) return CORA_STATUS_FAILURE;
    // The element's own length, never past the 254 bytes a descriptor keeps of it.
    const ULONG len = country_ie[1] < BSS_COUNTRY_INFO_SIZE - 2 ? country_ie[1] : BSS_COUNTRY_INFO_SIZE - 2;
    DBG_HEXDUMP(CORA_PRINT_INFO, "country_info", country_ie, len + 2 < COUNTRY_DUMP_SIZE ? len + 2 : COUNTRY_DUMP_SIZE);
    // The element is rejected unless its id is the country element id, its length covers the three
    // text bytes plus one more, and its first text byte is nonzero.
    if (country_ie[0] != ELEM_COUNTRY_ID || len < COUNTRY_LEN_MIN || country_ie[2] == 0) return CORA_STATUS_FAILURE;
    parsed->no_of_chan = 0;
    // Each triplet is first channel, channel count and power. A length of 6 gives one triplet and
    // a length of 10 gives two, with any trailing byte ignored.
    const ULONG triplets = (len - 3) / 3;
    UCHAR last_chan = 0;
    for (ULONG t = 0; t < triplets && parsed->no_of_chan < CORA_PARSED_CHAN_MAX; ++t) {
        const UCHAR* triplet = country_ie + COUNTRY_OFF_TRIPLETS + 3 * t;
        const UCHAR first = triplet[0];
        // Triplets must rise: one whose first channel is not above the last channel added is
        // skipped whole. last_chan starts at 0, so the first triplet is skipped only when its
        // first channel is 0.
        if (first <= last_chan) {
            PRINTM(CORA_PRINT_INFO, "11D: Chan[%d>%d] Overlap\n", last_chan, first);
            continue;
        }
        for (ULONG pos = 0; pos < triplet[1] && parsed->no_of_chan < CORA_PARSED_CHAN_MAX; ++pos) {
            UCHAR chan = 0;
            // Channels are taken as consecutive universal-list entries from the first channel, so
            // {36, 4, 17} on 5 GHz yields 36, 40, 44 and 48 at power 17. The first channel the
            // list cannot supply ends that triplet.
            if (!wlan_11d_get_chan(band, first, pos, &chan)) {
                PRINTM(CORA_PRINT_INFO, "11D: channel is not supported: %d\n", static_cast<int>(pos));
                break;
            }
            // Every entry takes the caller's band, not one worked out per channel, and ap_seen 0.
            append_parsed(parsed, chan, band, triplet[2], 0);
            last_chan = chan;
        }
    }
    PRINTM(CORA_PRINT_INFO, "11D: number of channel=0x%x\n", parsed->no_of_chan);
    dump_parsed(parsed);
    return CORA_STATUS_SUCCESS;
}

UCHAR wlan_11d_get_scan_type(cora_adapter* adapter, UCHAR band, UCHAR channel, const parsed_region_chan_11d* parsed) {
    dump_parsed(parsed);
    const int at = wlan_11d_channel_known(parsed, channel, band);
    if (at < 0) {
        PRINTM(CORA_PRINT_INFO, "11D: Could not find channel:%d (band:%d)\n", channel, band);
        PRINTM(CORA_PRINT_INFO, "11D: Channel not found and doing Passive Scan\n");
        return SCAN_TYPE_PASSIVE;
    }
    PRINTM(CORA_PRINT_INFO, "11D: Found channel:%d (band:%d)\n", channel, band);
    cora_private* station = first_station(adapter);
    // Radar channels on 5 GHz are scanned actively only when a scan has heard an AP there. That
    // flag is set by wlan_11d_update_chan_pwr_table, not by country elements. With no station
    // interface this check is skipped and the channel is scanned actively.
    if ((band & BAND_A) != 0 && station != nullptr && wlan_11h_radar_detect_required(station, channel)) {
        const UCHAR seen = parsed->chan_pwr[at].ap_seen;
        PRINTM(CORA_PRINT_INFO, "11H: DFS channel %d, and ap_seen=%d\n", channel, seen);
        return seen != 0 ? SCAN_TYPE_ACTIVE : SCAN_TYPE_PASSIVE;
    }
    PRINTM(CORA_PRINT_INFO, "11D: Channel found and doing Active Scan\n");
    return SCAN_TYPE_ACTIVE;
}

// Runs in the main process after a scan (DISPATCH level); takes the scan table lock while it walks the table, so
// the caller must not hold it.
cora_status wlan_11d_prepare_dnld_domain_info_cmd(cora_private* priv) {
    cora_adapter* adapter = priv->adapter;
    // Nothing happens unless learning is active and the scan table has entries.
    if (adapter->state_11d != 1 || adapter->num_in_scan_table == 0) return CORA_STATUS_SUCCESS;
    UCHAR current_country[BSS_COUNTRY_INFO_SIZE] = {};
    UCHAR current_band = 0;
    bool current_found = false;
    wlan_spin_lock(adapter, adapter->scan_table_lock);
    bss_descriptor* table = wlan_scan_table(adapter);
    // The count is clamped to the table's capacity, whatever the counter holds.
    const ULONG entries = adapter->num_in_scan_table < CORA_MAX_SCAN_TABLE ? adapter->num_in_scan_table
                                                                           : CORA_MAX_SCAN_TABLE;
    // First pass: every scanned channel the region allows enters the learnt table with ap_seen
    // set, or lowers the power of its existing entry.
    for (ULONG i = 0; i < entries; ++i)
        wlan_11d_update_chan_pwr_table(priv, &adapter->parsed_region_chan, static_cast<UCHAR>(table[i].channel),
                                       static_cast<UCHAR>(table[i].bss_band));
    // Second pass: each element longer than its three text bytes sets the power of the channels it
    // names, within region caps. Element powers therefore replace the scan-derived ones for
    // channels both passes cover.
    for (ULONG i = 0; i < entries; ++i) {
        const bss_descriptor& bss = table[i];
        if (bss.country_info[0] == ELEM_COUNTRY_ID && bss.country_info[1] > 3)
            wlan_11d_process_country_info(priv, bss.country_info, static_cast<UCHAR>(bss.bss_band));
        // The joined network's element, kept for the merge below (the table may change once the lock is gone).
        if (flag_read(priv->role.media_connected) == 1 && !current_found &&
            wlan_same_mac(adapter, bss.bssid, priv->role.curr_bss_params.bssid)) {
            wlan_memcpy(adapter, current_country, bss.country_info, sizeof(current_country));
            current_band = static_cast<UCHAR>(bss.bss_band);
            // Only the first descriptor with the joined BSSID is kept.
            current_found = true;
        }
    }
    wlan_spin_unlock(adapter, adapter->scan_table_lock);
    // The table is sorted after the lock is released, and the merge and download then run on the
    // sorted table.
    wlan_11d_sort_parsed_region_chan(&adapter->parsed_region_chan);
    // With no joined network found, the learnt table is downloaded as it is.
    return parse_dnld_country(priv, current_found ? current_country : nullptr, current_band);
}

cora_status wlan_11d_parse_dnld_countryinfo(cora_private* priv, const bss_descriptor* bss) {
    // A null descriptor downloads the learnt table unchanged.
    if (bss == nullptr) return parse_dnld_country(priv, nullptr, 0);
    return parse_dnld_country(priv, bss->country_info, static_cast<UCHAR>(bss->bss_band));
}

cora_status wlan_11d_create_dnld_countryinfo(cora_private* priv, UCHAR band) {
    cora_adapter* adapter = priv->adapter;
    // With learning inactive, nothing is sent and the call reports success.
    if (adapter->state_11d != 1) return CORA_STATUS_SUCCESS;
    PRINTM(CORA_PRINT_INFO, "11D: Band[%d]\n", band);
    const region_chan* found = nullptr;
    // Only the first two region tables are examined, and the first valid one whose band fits the
    // request wins. A table tagged exactly B or G matches band values 1, 2, 3, 8, 10 and 11. A
    // table tagged exactly A matches 4, 16 and 20.
    for (ULONG j = 0; j < 2 && found == nullptr; ++j) {
        const region_chan& rc = adapter->region_chan_tbl[j];
        PRINTM(CORA_PRINT_INFO, "11D: [%d] region_chan->Band[%d]\n", static_cast<int>(j), rc.band);
        if (!rc.valid || rc.cfp == nullptr || rc.band == 0) continue;
        const bool bg = (rc.band == BAND_B || rc.band == BAND_G) &&
                        (band == 1 || band == 2 || band == 3 || band == 8 || band == 10 || band == 11);
        const bool a = rc.band == BAND_A && (band == 4 || band == 16 || band == 20);
        if (bg || a) found = &rc;
    }
    // When no table fits, the call fails without touching the domain record.
    if (found == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "11D: region_chan not found. Band[%d]\n", band);
        return CORA_STATUS_FAILURE;
    }
    // Every channel of the list at the list's largest power.
    parsed_region_chan_11d own{};
    USHORT max_power = 0;
    // The highest power over all channels of the table is found first, so a table mixing 20 and 17
    // sends every channel at 20. Channels with consecutive numbers then fold into a single
    // sub-band.
    for (ULONG k = 0; k < found->num_cfp; ++k)
        if (found->cfp[k].max_tx_power > max_power) max_power = found->cfp[k].max_tx_power;
    for (ULONG k = 0; k < found->num_cfp && own.no_of_chan < CORA_PARSED_CHAN_MAX; ++k) {
        // Power is narrowed to a byte. Entries flagged unsupported are included, since nothing
        // here checks them. Each entry is tagged with the table's band, not the requested one.
        append_parsed(&own, static_cast<UCHAR>(found->cfp[k].channel), found->band, static_cast<UCHAR>(max_power), 0);
        PRINTM(CORA_PRINT_INFO, "11D: Chan[%d] Band[%d] Pwr[%d]\n", found->cfp[k].channel, found->band, max_power);
    }
    PRINTM(CORA_PRINT_INFO, "11D: no_of_chan[%d]\n", own.no_of_chan);
    return generate_and_send(priv, &own);
}

// DOMAIN_INFO: action; on a set with sub-bands the country TLV (type 7) follows.
cora_status wlan_cmd_802_11d_domain_info(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action) {
    // Reads the record filled by wlan_11d_generate_domain_info, with the sub-band count clamped to
    // CORA_MAX_SUB_BANDS.
    const cora_domain_info& domain = priv->adapter->domain_info;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_802_11D_DOMAIN_INFO);
    w.u16(HOST_CMD_OFF_ACTION, cmd_action);
    const ULONG bands = domain.no_of_sub_band < CORA_MAX_SUB_BANDS ? domain.no_of_sub_band : CORA_MAX_SUB_BANDS;
    PRINTM(CORA_PRINT_CMD, "11D: number of sub-band=0x%x\n", static_cast<unsigned>(bands));
    // A get, or a set with no sub-bands, stops at the header with the size at 10 and always
    // reports success.
    if (cmd_action != HOST_CMD_ACT_SET || bands == 0) {
        w.u16(HOST_CMD_OFF_SIZE, DOMAIN_INFO_GET_SIZE);
        return CORA_STATUS_SUCCESS;
    }
    // The TLV length covers the three country bytes plus three per sub-band, so two sub-bands give
    // 9, filling bytes 14 to 22.
    const USHORT tlv_len = static_cast<USHORT>(3 * (bands + 1));
    w.u16(DOMAIN_OFF_TLV, TLV_TYPE_DOMAIN);
    w.u16(DOMAIN_OFF_TLV + 2, tlv_len);
    w.bytes(DOMAIN_OFF_COUNTRY, domain.country_code, 3);
    for (ULONG i = 0; i < bands; ++i) {
        w.u8(DOMAIN_OFF_SUB_BANDS + 3 * i, domain.sub_band[i].first_chan);
        w.u8(DOMAIN_OFF_SUB_BANDS + 3 * i + 1, domain.sub_band[i].no_of_chan);
        w.u8(DOMAIN_OFF_SUB_BANDS + 3 * i + 2, domain.sub_band[i].max_tx_pwr);
    }
    // The size counts the header and the TLV's type and length fields, since the country starts at
    // 14; two sub-bands give 14 + 9 = 23.
    const USHORT size = static_cast<USHORT>(DOMAIN_OFF_COUNTRY + tlv_len);
    w.u16(HOST_CMD_OFF_SIZE, size);
    DBG_HEXDUMP(CORA_PRINT_CMD, "11D: 802_11D_DOMAIN_INFO", cmd_buf, size);
    // When the writer's ok flag is clear, the built command is reported as a failure.
    return w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

// Checks the response only and stores nothing from it.
cora_status wlan_ret_802_11d_domain_info(cora_private*, UCHAR* resp) {
    cora_reader r = resp_reader(resp);
    DBG_HEXDUMP(CORA_PRINT_CMD, "11D: DOMAIN Info Rsp Data", resp, r.len);
    USHORT action = 0;
    r.u16(HOST_CMD_OFF_ACTION, &action);
    USHORT tlv_len = 0;
    ULONG bands = 0;
    // The sub-band count is (TLV length − 3) / 3, so a length of 36 means 11. An unreadable or
    // shorter length counts as none.
    if (r.u16(DOMAIN_OFF_TLV + 2, &tlv_len) && tlv_len >= 3) bands = (tlv_len - 3UL) / 3;
    PRINTM(CORA_PRINT_CMD, "11D Domain Info Resp: number of sub-band=%d\n", static_cast<int>(bands));
    // More than 83 sub-bands fails before the action is checked.
    if (bands > DOMAIN_RESP_SUB_BANDS_MAX) {
        PRINTM(CORA_PRINT_ERROR, "11D: Invalid number of subbands %d returned!!\n", static_cast<int>(bands));
        return CORA_STATUS_FAILURE;
    }
    // Any action other than get or set fails.
    if (action != HOST_CMD_ACT_GET && action != HOST_CMD_ACT_SET) {
        PRINTM(CORA_PRINT_ERROR, "11D: Invalid Action:%d\n", action);
        return CORA_STATUS_FAILURE;
    }
    return CORA_STATUS_SUCCESS;
}
