// Regulatory channel lists per region, the look-ups over them, and the rate sets and rate-index conversions.
#include "wlan_shared.h"
#include "wlan_util.h"

namespace {

// Channel 14 is the one exception to the 5-per-channel spacing. Channel 6 gives 2407 + 30 = 2437,
// channel 13 gives 2472 and channel 14 gives 2484. The power argument fills the field later read
// as max_tx_power, and the last field is always 0.
constexpr chan_freq_power cfp_24(USHORT channel, USHORT power) {
    return chan_freq_power{channel, channel == 14 ? 2484U : 2407U + 5U * channel, power, 0};
}
// Every 5 GHz entry is 5000 + 5 × channel. So channel 36 gives 5180, channel 165 gives 5825, and
// kA7's low channel 8 gives 5040.
constexpr chan_freq_power cfp_5(USHORT channel, USHORT power) {
    return chan_freq_power{channel, 5000U + 5U * channel, power, 0};
}

// The 2.4 GHz lists differ only in their last channel and their per-channel power. kG11 and kG13
// use 20 throughout, kG13R drops channels 10 to 13 to 10, kG13P and kG14P use 16 throughout, and
// kG14X holds channel 14 alone.
constexpr chan_freq_power kG11[] = {cfp_24(1, 20), cfp_24(2, 20), cfp_24(3, 20), cfp_24(4, 20),
                                    cfp_24(5, 20), cfp_24(6, 20), cfp_24(7, 20), cfp_24(8, 20),
                                    cfp_24(9, 20), cfp_24(10, 20), cfp_24(11, 20)};
constexpr chan_freq_power kG13[] = {cfp_24(1, 20), cfp_24(2, 20), cfp_24(3, 20),  cfp_24(4, 20),  cfp_24(5, 20),
                                    cfp_24(6, 20), cfp_24(7, 20), cfp_24(8, 20),  cfp_24(9, 20),  cfp_24(10, 20),
                                    cfp_24(11, 20), cfp_24(12, 20), cfp_24(13, 20)};
constexpr chan_freq_power kG13R[] = {cfp_24(1, 20), cfp_24(2, 20), cfp_24(3, 20),  cfp_24(4, 20),  cfp_24(5, 20),
                                     cfp_24(6, 20), cfp_24(7, 20), cfp_24(8, 20),  cfp_24(9, 20),  cfp_24(10, 10),
                                     cfp_24(11, 10), cfp_24(12, 10), cfp_24(13, 10)};
constexpr chan_freq_power kG13P[] = {cfp_24(1, 16), cfp_24(2, 16), cfp_24(3, 16),  cfp_24(4, 16),  cfp_24(5, 16),
                                     cfp_24(6, 16), cfp_24(7, 16), cfp_24(8, 16),  cfp_24(9, 16),  cfp_24(10, 16),
                                     cfp_24(11, 16), cfp_24(12, 16), cfp_24(13, 16)};
constexpr chan_freq_power kG14P[] = {cfp_24(1, 16),  cfp_24(2, 16),  cfp_24(3, 16),  cfp_24(4, 16),  cfp_24(5, 16),
                                     cfp_24(6, 16),  cfp_24(7, 16),  cfp_24(8, 16),  cfp_24(9, 16),  cfp_24(10, 16),
                                     cfp_24(11, 16), cfp_24(12, 16), cfp_24(13, 16), cfp_24(14, 16)};
constexpr chan_freq_power kG14X[] = {cfp_24(14, 16)};
// kA21 covers 36–64, 100–116, 132–140 and 149–165. kA19 adds 120–128 but stops at 140, and kA17 is
// kA21 without 36–48. kA5 holds only 149–165, at 33, and kA7 holds 8–16 and 34–46, at 16.
constexpr chan_freq_power kA21[] = {cfp_5(36, 20),  cfp_5(40, 20),  cfp_5(44, 20),  cfp_5(48, 20),  cfp_5(52, 20),
                                    cfp_5(56, 20),  cfp_5(60, 20),  cfp_5(64, 20),  cfp_5(100, 20), cfp_5(104, 20),
                                    cfp_5(108, 20), cfp_5(112, 20), cfp_5(116, 20), cfp_5(132, 20), cfp_5(136, 20),
                                    cfp_5(140, 20), cfp_5(149, 20), cfp_5(153, 20), cfp_5(157, 20), cfp_5(161, 20),
                                    cfp_5(165, 20)};
constexpr chan_freq_power kA19[] = {cfp_5(36, 20),  cfp_5(40, 20),  cfp_5(44, 20),  cfp_5(48, 20),  cfp_5(52, 20),
                                    cfp_5(56, 20),  cfp_5(60, 20),  cfp_5(64, 20),  cfp_5(100, 20), cfp_5(104, 20),
                                    cfp_5(108, 20), cfp_5(112, 20), cfp_5(116, 20), cfp_5(120, 20), cfp_5(124, 20),
                                    cfp_5(128, 20), cfp_5(132, 20), cfp_5(136, 20), cfp_5(140, 20)};
constexpr chan_freq_power kA17[] = {cfp_5(52, 20),  cfp_5(56, 20),  cfp_5(60, 20),  cfp_5(64, 20),  cfp_5(100, 20),
                                    cfp_5(104, 20), cfp_5(108, 20), cfp_5(112, 20), cfp_5(116, 20), cfp_5(132, 20),
                                    cfp_5(136, 20), cfp_5(140, 20), cfp_5(149, 20), cfp_5(153, 20), cfp_5(157, 20),
                                    cfp_5(161, 20), cfp_5(165, 20)};
constexpr chan_freq_power kA5[] = {cfp_5(149, 33), cfp_5(153, 33), cfp_5(157, 33), cfp_5(161, 33), cfp_5(165, 33)};
constexpr chan_freq_power kA7[] = {cfp_5(8, 16),  cfp_5(12, 16), cfp_5(16, 16), cfp_5(34, 16),
                                   cfp_5(38, 16), cfp_5(42, 16), cfp_5(46, 16)};

// Deduces an array's length at compile time, so a row's count cannot drift from the list it points
// at.
template <ULONG N>
constexpr ULONG count_of(const chan_freq_power (&)[N]) {
    return N;
}

// Holds one region's two lists. A null list with count 0, as on region 0x61's 5 GHz side, makes
// every look-up of that band fail for that region.
struct region_cfp_row {
    ULONG region;
    const chan_freq_power* cfp_bg;
    ULONG num_bg;
    const chan_freq_power* cfp_a;
    ULONG num_a;
};

// Rows are in the same order as region_code_index. The look-up takes the first row whose code
// matches, so a repeated code would hide the later row. 0xFF is the only row whose 2.4 GHz list
// holds all 14 channels.
constexpr region_cfp_row region_cfp_table[] = {
    {0x10, kG11, count_of(kG11), kA21, count_of(kA21)},    {0x20, kG11, count_of(kG11), kA21, count_of(kA21)},
    {0x30, kG13, count_of(kG13), kA19, count_of(kA19)},    {0x32, kG13R, count_of(kG13R), kA21, count_of(kA21)},
    {0x33, kG13, count_of(kG13), kA21, count_of(kA21)},    {0x40, kG14X, count_of(kG14X), kA7, count_of(kA7)},
    {0x41, kG13P, count_of(kG13P), kA7, count_of(kA7)},    {0x50, kG13, count_of(kG13), kA5, count_of(kA5)},
    {0x51, kG11, count_of(kG11), kA17, count_of(kA17)},    {0x61, kG11, count_of(kG11), nullptr, 0},
    {0xFF, kG14P, count_of(kG14P), kA7, count_of(kA7)},
};
// Catches a row added or removed without a matching change to REGION_CODE_COUNT. It does not check
// that the codes line up with region_code_index.
static_assert(sizeof(region_cfp_table) / sizeof(region_cfp_table[0]) == REGION_CODE_COUNT);

// These are the sets returned by wlan_get_supported_rates. Each is copied until its end, a zero
// byte or MAX_SUPPORTED_RATES entries, and none of them holds a zero.
constexpr UCHAR SupportedRates_B[] = {0x02, 0x04, 0x0B, 0x16};
constexpr UCHAR SupportedRates_G[] = {0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
constexpr UCHAR SupportedRates_BG[] = {0x02, 0x04, 0x0B, 0x0C, 0x12, 0x16, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
constexpr UCHAR SupportedRates_A[] = {0x0C, 0x12, 0x18, 0x24, 0xB0, 0x48, 0x60, 0x6C};
constexpr UCHAR SupportedRates_N[] = {0x02, 0x04};
// The ad-hoc sets carry bit 0x80 on some entries. AdhocRates_B is SupportedRates_B with 0x80 added
// to each byte (0x02 becomes 0x82), while AdhocRates_BG marks only its first four.
constexpr UCHAR AdhocRates_B[] = {0x82, 0x84, 0x8B, 0x96};
constexpr UCHAR AdhocRates_G[] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
constexpr UCHAR AdhocRates_BG[] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
constexpr UCHAR AdhocRates_A[] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};

// Data rate of each rate index, 500 kb/s units.
constexpr USHORT wlan_data_rates[32] = {2,  4,  11, 22, 0,  12,  18,  24,  36,  48,  72,  96,  108, 144, 13, 26,
                                        39, 52, 78, 104, 117, 130, 12, 27, 54, 81, 108, 162, 216, 243, 270, 0};

// The same table as the bytes it occupies (little-endian u16), for the byte search of the rate-to-index look-up.
struct data_rate_bytes {
    // Two bytes for each of the 32 entries of wlan_data_rates.
    UCHAR bytes[64];
};
// Stores each 16-bit entry low byte first at offset 2i. Every entry is below 256 except entry 30,
// 270, which becomes 0x0E then 0x01. A byte search can therefore land on a high byte, and halving
// the offset still maps it to that entry's index.
constexpr data_rate_bytes make_data_rate_bytes() {
    data_rate_bytes out{};
    for (ULONG i = 0; i < 32; ++i) {
        out.bytes[2 * i] = static_cast<UCHAR>(wlan_data_rates[i] & 0xFF);
        out.bytes[2 * i + 1] = static_cast<UCHAR>(wlan_data_rates[i] >> 8);
    }
    return out;
}
// Built at compile time from wlan_data_rates, so the byte copy always follows the table.
constexpr data_rate_bytes kDataRateBytes = make_data_rate_bytes();

// 802.11n rates of MCS 0-15 by (bandwidth, guard interval), 500 kb/s units.
constexpr USHORT kMcsRates[4][16] = {
    {13, 26, 39, 52, 78, 104, 117, 130, 26, 52, 78, 104, 156, 208, 234, 260},   // 20 MHz, long GI
    {14, 28, 43, 57, 86, 115, 130, 144, 28, 57, 86, 115, 173, 231, 260, 288},   // 20 MHz, short GI
    {27, 54, 81, 108, 162, 216, 243, 270, 54, 108, 162, 216, 324, 432, 486, 540},  // 40 MHz, long GI
    {30, 60, 90, 120, 180, 240, 270, 300, 60, 120, 180, 240, 360, 480, 540, 600},  // 40 MHz, short GI
};

// An entry of band B or G serves requested values 0–3, 8, 10 and 11, and an A entry serves 4, 16
// and 20. An entry of any other band serves none. Values are compared whole, not as bit masks, so
// a requested 7 matches neither kind.
bool band_matches(UCHAR entry_band, UCHAR requested) {
    if (entry_band == BAND_B || entry_band == BAND_G)
        return requested <= 3 || requested == 8 || requested == 10 || requested == 11;
    if (entry_band == BAND_A) return requested == 4 || requested == 16 || requested == 20;
    return false;
}

// While the 11d state is 1 the look-ups use universal_chan; otherwise they use the table that
// wlan_set_regiontable fills. Callers read two entries from whichever is returned.
const region_chan* region_pair_in_force(cora_adapter* adapter) {
    return adapter->state_11d == 1 ? adapter->universal_chan : adapter->region_chan_tbl;
}

}  // namespace

// Holds the same codes in the same order as region_cfp_table's rows, so position i names one
// region in both.
const USHORT region_code_index[REGION_CODE_COUNT] = {0x10, 0x20, 0x30, 0x32, 0x33, 0x40, 0x41, 0x50, 0x51, 0x61, 0xFF};

// Takes the first row whose low byte equals region, then picks a list by band bits. Any B, G or GN
// bit wins over A or AN, so a band with bits of both gets the 2.4 GHz list. *num_cfp is zeroed
// first and stays 0 on an unknown region or a band with none of these bits, and both cases return
// null. For example, region 0x32 with BAND_A gives kA21 and 21, while region 0x61 with BAND_A
// gives null and 0.
const chan_freq_power* wlan_get_region_cfp_table(cora_adapter* adapter, UCHAR region, UCHAR band, ULONG* num_cfp) {
    (void)adapter;
    *num_cfp = 0;
    for (ULONG i = 0; i < REGION_CODE_COUNT; ++i) {
        const region_cfp_row& row = region_cfp_table[i];
        PRINTM(CORA_PRINT_INFO, "region_cfp_table[i].region=%d\n", static_cast<int>(row.region));
        if ((row.region & 0xFF) != region) continue;
        if ((band & (BAND_B | BAND_G | BAND_GN)) != 0) {
            *num_cfp = row.num_bg;
            return row.cfp_bg;
        }
        if ((band & (BAND_A | BAND_AN)) != 0) {
            *num_cfp = row.num_a;
            return row.cfp_a;
        }
        PRINTM(CORA_PRINT_ERROR, "Error Band[0x%x]\n", band);
        return nullptr;
    }
    return nullptr;
}

// Rebuilds the adapter's two-slot region table. The 2.4 GHz entry comes first when band has B, G
// or GN bits, and the A entry takes the next free slot, so an A-only band puts it in slot 0. An
// unknown region, or region 0x61 asked for A, returns failure with the table cleared except for
// any 2.4 GHz entry already written.
cora_status wlan_set_regiontable(cora_private* priv, UCHAR region, UCHAR band) {
    cora_adapter* adapter = priv->adapter;
    // Clearing first leaves any unused slot with valid 0, which both find functions skip.
    wlan_memset(adapter, adapter->region_chan_tbl, 0, sizeof(adapter->region_chan_tbl));
    ULONG next = 0;
    if ((band & (BAND_B | BAND_G | BAND_GN)) != 0) {
        ULONG count = 0;
        const chan_freq_power* list = wlan_get_region_cfp_table(adapter, region, BAND_B | BAND_G | BAND_GN, &count);
        if (list == nullptr) {
            PRINTM(CORA_PRINT_ERROR, "wrong region code %#x in Band B-G\n", region);
            return CORA_STATUS_FAILURE;
        }
        // The slot records G when G or GN is asked for, otherwise B; band_matches treats the two
        // alike.
        adapter->region_chan_tbl[next++] =
            region_chan{1, region, static_cast<UCHAR>((band & (BAND_GN | BAND_G)) != 0 ? BAND_G : BAND_B),
                        static_cast<UCHAR>(count), list};
    }
    if ((band & (BAND_A | BAND_AN)) != 0) {
        ULONG count = 0;
        const chan_freq_power* list = wlan_get_region_cfp_table(adapter, region, BAND_A, &count);
        if (list == nullptr) {
            PRINTM(CORA_PRINT_ERROR, "wrong region code %#x in Band A\n", region);
            return CORA_STATUS_FAILURE;
        }
        adapter->region_chan_tbl[next] = region_chan{1, region, BAND_A, static_cast<UCHAR>(count), list};
    }
    return CORA_STATUS_SUCCESS;
}

// Walks the first two entries of region_channels, so the caller must supply two. It skips invalid
// entries, entries without a list, band 0 and bands that band_matches rejects, then returns the
// first element whose channel matches. Channel 0xFF matches anything, giving the first channel of
// the first usable entry. No list holds channel 0, so it always misses, and it does so without a
// log line.
const chan_freq_power* wlan_get_cfp_by_band_and_channel(cora_adapter* adapter, UCHAR band, USHORT channel,
                                                        const region_chan* region_channels) {
    (void)adapter;
    const chan_freq_power* found = nullptr;
    for (ULONG j = 0; j < 2 && found == nullptr; ++j) {
        const region_chan& rc = region_channels[j];
        if (!rc.valid || rc.cfp == nullptr || rc.band == 0 || !band_matches(rc.band, band)) continue;
        for (ULONG k = 0; k < rc.num_cfp; ++k) {
            if (channel == 0xFF || rc.cfp[k].channel == channel) {
                found = &rc.cfp[k];
                break;
            }
        }
    }
    if (found == nullptr && channel != 0)
        PRINTM(CORA_PRINT_ERROR, "wlan_get_cfp_by_band_and_channel(): cannot find cfp by band %d & channel %d\n", band,
               channel);
    return found;
}

// Runs the same look-up against the pair chosen by region_pair_in_force.
const chan_freq_power* wlan_find_cfp_by_band_and_channel(cora_adapter* adapter, UCHAR band, USHORT channel) {
    return wlan_get_cfp_by_band_and_channel(adapter, band, channel, region_pair_in_force(adapter));
}

// Matches the exact frequency value instead of the channel, and has no wildcard. Otherwise it
// behaves like wlan_get_cfp_by_band_and_channel, including the silent miss on 0. Frequency 2484 is
// found only while a list holding channel 14 is in force.
const chan_freq_power* wlan_find_cfp_by_band_and_freq(cora_adapter* adapter, UCHAR band, ULONG freq) {
    const region_chan* pair = region_pair_in_force(adapter);
    const chan_freq_power* found = nullptr;
    for (ULONG j = 0; j < 2 && found == nullptr; ++j) {
        const region_chan& rc = pair[j];
        if (!rc.valid || rc.cfp == nullptr || rc.band == 0 || !band_matches(rc.band, band)) continue;
        for (ULONG k = 0; k < rc.num_cfp; ++k) {
            if (rc.cfp[k].freq == freq) {
                found = &rc.cfp[k];
                break;
            }
        }
    }
    if (found == nullptr && freq != 0)
        PRINTM(CORA_PRINT_ERROR, "wlan_find_cfp_by_band_and_freq(): cannot find cfp by band %d & freq %d\n", band,
               static_cast<int>(freq));
    return found;
}

// Ignores the adapter's region. It scans both lists of every row in region_cfp_table and returns
// the lowest power any list gives the channel, or 0 when no list holds it. Channel 10 gives 10
// (kG13R beats 20 and 16), channel 149 gives 20 (kA21 beats kA5's 33), and channel 14 gives 16.
CHAR wlan_get_txpwr_of_chan_from_cfp(cora_private* priv, UCHAR channel) {
    (void)priv;
    int power = 0;
    bool any = false;
    for (const region_cfp_row& row : region_cfp_table) {
        const chan_freq_power* lists[] = {row.cfp_bg, row.cfp_a};
        const ULONG counts[] = {row.num_bg, row.num_a};
        for (ULONG l = 0; l < 2; ++l) {
            for (ULONG k = 0; k < counts[l]; ++k) {
                if (lists[l][k].channel != channel) continue;
                if (!any || lists[l][k].max_tx_power < power) power = lists[l][k].max_tx_power;
                any = true;
                // No list holds a channel twice, so one hit ends the search of that list.
                break;
            }
        }
    }
    return static_cast<CHAR>(power);
}

// Appends to rates from position count and returns the new count. It stops at set_size, at a zero
// byte, or once count reaches MAX_SUPPORTED_RATES, so rates needs room for that many entries.
ULONG wlan_append_rates(UCHAR* rates, ULONG count, const UCHAR* rate_set, ULONG set_size) {
    for (ULONG i = 0; i < set_size && rate_set[i] != 0 && count < MAX_SUPPORTED_RATES; ++i) rates[count++] = rate_set[i];
    return count;
}

// bss_mode 1 picks from the infrastructure sets, and any other mode picks from the ad-hoc sets,
// which have no N set and accept fewer band values. An unlisted band returns 0 and leaves rates
// untouched. For example, infrastructure band 3 yields the 12 bytes of SupportedRates_BG, while
// ad-hoc band 5 yields 0.
ULONG wlan_get_supported_rates(cora_private* priv, ULONG bss_mode, UCHAR band, UCHAR* rates) {
    (void)priv;
    const UCHAR* set = nullptr;
    ULONG size = 0;
    // Taking the array by reference keeps its type, so sizeof gives its length in bytes, one per
    // rate (12 for the BG sets), not the size of a pointer.
    auto pick = [&set, &size](const auto& table) {
        set = table;
        size = sizeof(table);
    };
    if (bss_mode == 1) {
        switch (band) {
        case 1: PRINTM(CORA_PRINT_INFO, "Infra Band=%d SupportedRates_B\n", band); pick(SupportedRates_B); break;
        case 2:
        case 10: PRINTM(CORA_PRINT_INFO, "Infra band=%d SupportedRates_G\n", band); pick(SupportedRates_G); break;
        case 3:
        case 5:
        case 7:
        case 11:
        case 31: PRINTM(CORA_PRINT_INFO, "Infra band=%d SupportedRates_BG\n", band); pick(SupportedRates_BG); break;
        case 4:
        case 6:
        case 20:
        case 30: PRINTM(CORA_PRINT_INFO, "Infra band=%d SupportedRates_A\n", band); pick(SupportedRates_A); break;
        case 8: PRINTM(CORA_PRINT_INFO, "Infra band=%d SupportedRates_N\n", band); pick(SupportedRates_N); break;
        default: break;
        }
    } else {
        switch (band) {
        case 1: PRINTM(CORA_PRINT_INFO, "Band: Adhoc B\n"); pick(AdhocRates_B); break;
        case 2:
        case 10: PRINTM(CORA_PRINT_INFO, "Band: Adhoc G only\n"); pick(AdhocRates_G); break;
        case 3:
        case 11: PRINTM(CORA_PRINT_INFO, "Band: Adhoc BG\n"); pick(AdhocRates_BG); break;
        case 4:
        case 20: PRINTM(CORA_PRINT_INFO, "Band: Adhoc A\n"); pick(AdhocRates_A); break;
        default: break;
        }
    }
    if (set == nullptr) return 0;
    return wlan_append_rates(rates, 0, set, size);
}

// Returns exactly the list of wlan_get_supported_rates.
ULONG wlan_get_active_data_rates(cora_private* priv, ULONG bss_mode, UCHAR band, UCHAR* rates) {
    return wlan_get_supported_rates(priv, bss_mode, band, rates);
}

// With bit 0 of ht_info clear, index is a legacy index, and 32 or more falls back to entry 0 (2).
// With bit 0 set, bit 2 picks the short guard interval and bit 1 picks the 40 MHz rows. Index 32
// gives 12 or 13 whatever the width. With htstream_cfg 0x11 only MCS 0–7 are accepted, and higher
// indexes return 2. E.g. ht_info 0x07 with index 7 gives kMcsRates[3][7] = 300.
USHORT wlan_index_to_data_rate(cora_adapter* adapter, UCHAR index, UCHAR ht_info) {
    if ((ht_info & 0x01) == 0) return wlan_data_rates[index < 32 ? index : 0];
    const bool short_gi = (ht_info & 0x04) != 0;
    if (index == 32) return short_gi ? 13 : 12;
    const ULONG mcs_count = adapter->htstream_cfg == 0x11 ? 8 : 16;
    if (index < mcs_count) return kMcsRates[((ht_info & 0x02) != 0 ? 2 : 0) + (short_gi ? 1 : 0)][index];
    return wlan_data_rates[0];
}

// Returns a pointer to the first byte equal to byte among the first length bytes, or null.
const UCHAR* wlan_memchr(cora_adapter* adapter, const UCHAR* buffer, UCHAR byte, ULONG length) {
    (void)adapter;
    for (ULONG i = 0; i < length; ++i)
        if (buffer[i] == byte) return buffer + i;
    return nullptr;
}

// Searches only rate & 0xFF and returns the index of the entry holding the first matching byte; 0
// means either a miss or a zero rate. Rates held by two entries resolve to the lower index: 12
// gives 5, not 22, and 108 gives 12, not 26. 270 is found at entry 30 through its low byte 0x0E.
UCHAR wlan_data_rate_to_index(cora_adapter* adapter, ULONG rate) {
    if (rate == 0) return 0;
    const UCHAR* at = wlan_memchr(adapter, kDataRateBytes.bytes, static_cast<UCHAR>(rate & 0xFF), sizeof(kDataRateBytes.bytes));
    if (at == nullptr) return 0;
    return static_cast<UCHAR>((at - kDataRateBytes.bytes) / 2);
}

// Counts the non-zero 16-bit words of rate_bitmap and reports auto (1) only when two or more of
// them hold bits. Several bits within one word still count as a fixed rate.
UCHAR wlan_is_rate_auto(cora_private* priv) {
    ULONG words = 0;
    for (USHORT word : priv->role.rate_bitmap) words += word != 0 ? 1 : 0;
    return words > 1 ? 1 : 0;
}

// size is in bytes, so size / 2 words are scanned. The result is the lowest set bit as word × 16 +
// bit, so bit 3 of word 1 gives 19. An all-zero bitmap also returns 0, the same as bit 0 alone.
ULONG wlan_get_rate_index(cora_adapter* adapter, const USHORT* rate_bitmap, ULONG size) {
    (void)adapter;
    for (ULONG word = 0; word < size / 2; ++word)
        for (ULONG bit = 0; bit < 16; ++bit)
            if ((rate_bitmap[word] >> bit) & 1U) return word * 16 + bit;
    return 0;
}

// Returns 1 only for band values 0x04, 0x10 and 0x14, and 0 for every other value.
UCHAR wlan_band_to_radio_type(UCHAR band) {
    return band == 0x04 || band == 0x10 || band == 0x14 ? 1 : 0;
}
