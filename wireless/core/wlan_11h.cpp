// 802.11h spectrum management: scanned BSS elements, radar rules, join and start TLVs, channel switch, TPC commands.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_scan.h"

namespace {

// Defaults that wlan_11h_init writes into the adapter. The join and start TLVs and the TPC
// information command then send them as the {min, max} power capability.
constexpr UCHAR MIN_TX_POWER_CAPABILITY = 5;
constexpr UCHAR MAX_TX_POWER_CAPABILITY = 20;
// Capability information bits: bit 1 marks an IBSS (ad hoc) network and bit 8 marks spectrum
// management. set_cap_bit switches them in the caller's cap_info.
constexpr USHORT CAPINFO_IBSS = 1U << 1;
constexpr USHORT CAPINFO_SPECTRUM_MGMT = 1U << 8;
// TLV type under which the raw Supported Channels element goes out on an infrastructure join.
constexpr USHORT TLV_TYPE_PASSTHROUGH = 0x010A;
// Each power TLV carries a 2-byte value, so with its header each takes TLV_HEADER_SIZE + 2 bytes,
// and the pair takes twice that.
constexpr ULONG POWER_TLV_SIZE = TLV_HEADER_SIZE + 2;
constexpr ULONG MAX_SUPP_CHANNEL_PAIRS = 4;
// Element id and length bytes plus up to four {first channel, count} pairs, which gives 2 + 2 * 4
// = 10 bytes. k5_us, the largest table, has exactly four pairs.
constexpr ULONG SUPP_CHANNELS_IE_SIZE = 2 + 2 * MAX_SUPP_CHANNEL_PAIRS;
constexpr ULONG IBSS_DFS_MAX_PAIRS = 25;
// IBSS DFS layout: byte 0 is the id, byte 1 the length, bytes 2..7 the owner MAC, byte 8 the
// recovery interval, and the channel map starts at byte 9.
constexpr ULONG IBSS_DFS_OFF_OWNER = 2;
constexpr ULONG IBSS_DFS_OFF_RECOVERY = 8;
constexpr ULONG IBSS_DFS_OFF_MAP = 9;
constexpr UCHAR IBSS_DFS_RECOVERY_INTERVAL = 100;
// Map byte written beside every channel in the IBSS DFS map.
constexpr UCHAR IBSS_DFS_UNMEASURED = 0x10;
// Used both as the duration inside the measurement request and as the value passed to
// wlan_meas_util_send_req.
constexpr USHORT RADAR_MEAS_DURATION = 60000;
constexpr ULONG CHANSWANN_EVENT_SIZE = 8;  // counted with the 4-byte event code
// The upward event body holds the new channel at byte 0 and the switch time as a little-endian
// 32-bit value at bytes 4..7. Bytes 1..3 stay zero.
constexpr ULONG CHANSWANN_BODY_SIZE = 8;
// Command sizes count the header as well as the body. TPC information writes through offset 19, so
// it is 20 bytes. TPC request is 17 = 8 + 9 and channel switch is 11 = 8 + 3, with the body at
// HOST_CMD_HEADER_SIZE.
constexpr USHORT TPC_INFO_SIZE = 20;
constexpr USHORT TPC_REQUEST_SIZE = 17;
constexpr ULONG TPC_REQUEST_BODY = 9;
constexpr USHORT CHAN_SW_ANN_SIZE = 11;
constexpr ULONG CHAN_SW_ANN_BODY = 3;


// The radar rule by region code: the first and last channel that need detection, none when first is 0.
struct radar_range {
    UCHAR first;
    UCHAR last;
};
// Example: region 0x40 gives {52, 99}, so channel 100 needs no detection. An unlisted region gives
// first = 0, which means detection is never required.
radar_range radar_range_of(USHORT region) {
    switch (region) {
    case 0x10:
    case 0x20:
    case 0x30:
    case 0x33:
    case 0x51: return {52, 148};
    case 0x40:
    case 0x41: return {52, 99};
    default: return {0, 0};
    }
}

// A TLV written at *pos when it fits in the room left; false (nothing written) otherwise.
struct tlv_out {
    UCHAR* pos;
    ULONG room;
    // Writes the type and length little-endian, then the value. On failure pos and room are left
    // untouched, so a caller can stop with the buffer unchanged. The length is truncated to 16
    // bits.
    bool put(USHORT type, const UCHAR* value, ULONG len) {
        if (TLV_HEADER_SIZE + len > room) return false;
        wr_le16(pos, type);
        wr_le16(pos + 2, static_cast<USHORT>(len));
        for (ULONG i = 0; i < len; ++i) pos[TLV_HEADER_SIZE + i] = value[i];
        pos += TLV_HEADER_SIZE + len;
        room -= TLV_HEADER_SIZE + len;
        return true;
    }
};

// An element as a TLV {id, length, body}; an element with id 0 gives nothing.
bool wlan_11h_convert_ieee_to_tvra_ie(tlv_out& out, const UCHAR* element) {
    // A zero id is taken as "no element" and returns true without writing anything, so a cleared
    // IBSS DFS buffer is skipped rather than treated as an error. The element's id becomes the TLV
    // type and its length byte the TLV length.
    if (element[0] == 0) return true;
    return out.put(element[0], element + 2, element[1]);
}

// The Supported Channels element for a band and region; its full length (0 for a band without 2.4 or 5 GHz).
ULONG wlan_11h_set_supp_channels_ie(cora_private* priv, UCHAR band, UCHAR* element) {
    // Each table entry is a {first channel, number of channels} pair. Example: region 0x40 on
    // BAND_A selects k5_jp, giving the element id, 4, 8, 3, 34, 4, a return of 6.
    struct pair {
        UCHAR first;
        UCHAR count;
    };
    static constexpr pair k24_13[] = {{1, 13}};
    static constexpr pair k24_14[] = {{14, 1}};
    static constexpr pair k24_all[] = {{1, 13}, {14, 1}};
    static constexpr pair k24_11[] = {{1, 11}};
    static constexpr pair k5_us[] = {{36, 4}, {52, 4}, {100, 11}, {149, 5}};
    static constexpr pair k5_jp[] = {{8, 3}, {34, 4}};
    static constexpr pair k5_cn[] = {{149, 5}};
    static constexpr pair k5_other[] = {{36, 4}, {52, 4}, {100, 11}};
    const USHORT region = priv->adapter->region_code;
    const pair* pairs = nullptr;
    ULONG count = 0;
    // sizeof on the referenced array divided by one entry gives the pair count for each table.
    auto use = [&pairs, &count](const auto& table) {
        pairs = table;
        count = sizeof(table) / sizeof(table[0]);
    };
    // The 2.4 GHz bits are tested first, so a band value that also has BAND_A set gets the 2.4 GHz
    // list.
    if ((band & (BAND_B | BAND_G)) != 0) {
        if (region == 0x30 || region == 0x32 || region == 0x41 || region == 0x50) use(k24_13);
        else if (region == 0x40) use(k24_14);
        else if (region == 0xFF) use(k24_all);
        else use(k24_11);
    } else if ((band & BAND_A) != 0) {
        if (region == 0x10 || region == 0x20 || region == 0x32) use(k5_us);
        else if (region == 0x40 || region == 0x41 || region == 0xFF) use(k5_jp);
        else if (region == 0x50) use(k5_cn);
        else use(k5_other);
    }
    // count stays 0 only when no band bit matched. The element is then not written at all.
    if (count == 0) return 0;
    element[0] = ELEM_SUPP_CHANNELS;
    element[1] = static_cast<UCHAR>(2 * count);
    for (ULONG i = 0; i < count; ++i) {
        element[2 + 2 * i] = pairs[i].first;
        element[3 + 2 * i] = pairs[i].count;
    }
    DBG_HEXDUMP(CORA_PRINT_INFO, "11h: SupChan", element, 2 + 2 * count);
    return 2 + 2 * count;
}

// Power capability {min, max} and local power constraint {channel, constraint}.
bool wlan_11h_set_local_power_constraint_tlv(cora_private* priv, tlv_out& out, UCHAR channel, UCHAR constraint) {
    cora_adapter* adapter = priv->adapter;
    // The capability comes from the adapter's configured limits, not from anything the BSS
    // announced.
    const UCHAR capability[2] = {adapter->min_tx_power_capability, adapter->max_tx_power_capability};
    const UCHAR local[2] = {channel, constraint};
    PRINTM(CORA_PRINT_INFO, "11h: Set local power constraint = %d channel=%d min_tx_pwr=%d max_tx_pwr=%d\n",
           constraint, channel, capability[0], capability[1]);
    // Room for both TLVs is checked before either is written, so the capability and constraint go
    // out together or not at all.
    if (2 * POWER_TLV_SIZE > out.room) return false;
    return out.put(ELEM_POWER_CAPABILITY, capability, 2) && out.put(ELEM_POWER_CONSTRAINT, local, 2);
}

// The Power Constraint value a BSS announced (0 when it announced none).
UCHAR bss_power_constraint(const bss_11h_info* info) {
    // The slot holds the id at byte 0, the length at byte 1 and the constraint at byte 2. A
    // missing slot, a different id or a zero length gives 0.
    if (info == nullptr || info->power_constraint[0] != ELEM_POWER_CONSTRAINT || info->power_constraint[1] < 1)
        return 0;
    return info->power_constraint[2];
}

// Infrastructure join: the power capability and constraint TLVs come first, then the Supported
// Channels element as a passthrough TLV. Returns false only when the TLV buffer runs out of room.
// When the band has no channel list, only the power TLVs are added.
bool wlan_11h_process_infra_join(cora_private* priv, tlv_out& out, UCHAR band, UCHAR channel,
                                 const bss_11h_info* info) {
    if (!wlan_11h_set_local_power_constraint_tlv(priv, out, channel, bss_power_constraint(info))) return false;
    UCHAR supported[SUPP_CHANNELS_IE_SIZE] = {};
    const ULONG len = wlan_11h_set_supp_channels_ie(priv, band, supported);
    if (len == 0) return true;
    return out.put(TLV_TYPE_PASSTHROUGH, supported, len);
}

// The IBSS DFS element: owner, recovery interval and one unmeasured map pair per learnt channel (at most 25).
void wlan_11h_set_ibss_dfs_ie(cora_private* priv, UCHAR* element) {
    cora_adapter* adapter = priv->adapter;
    // Clearing first means element[0] stays 0 when no channels were learnt, and callers read a 0
    // id as "no IBSS DFS element".
    wlan_memset(adapter, element, 0, BSS_11H_IBSS_DFS_SIZE);
    const parsed_region_chan_11d& parsed = adapter->parsed_region_chan;
    // Example: 30 learnt channels are capped to 25 pairs, giving a length byte of 7 + 50 = 57.
    ULONG pairs = parsed.no_of_chan < IBSS_DFS_MAX_PAIRS ? parsed.no_of_chan : IBSS_DFS_MAX_PAIRS;
    if (pairs == 0) return;
    element[0] = ELEM_IBSS_DFS;
    // The 7 covers the 6-byte owner address and the 1-byte recovery interval.
    element[1] = static_cast<UCHAR>(7 + 2 * pairs);
    wlan_memcpy(adapter, element + IBSS_DFS_OFF_OWNER, priv->curr_addr, CORA_MAC_ADDR_LEN);
    element[IBSS_DFS_OFF_RECOVERY] = IBSS_DFS_RECOVERY_INTERVAL;
    for (ULONG i = 0; i < pairs; ++i) {
        element[IBSS_DFS_OFF_MAP + 2 * i] = parsed.chan_pwr[i].channel;
        element[IBSS_DFS_OFF_MAP + 2 * i + 1] = IBSS_DFS_UNMEASURED;
    }
    PRINTM(CORA_PRINT_INFO, "11h: Added %d channels to IBSS DFS Map\n", static_cast<int>(pairs));
}

// Ad hoc TLVs: IBSS DFS, the BSS's Quiet element on a join, power capability and constraint. Bytes, or -1.
int wlan_11h_process_adhoc(cora_private* priv, tlv_out& out, UCHAR channel, const bss_11h_info* info) {
    // The starting position is kept so the byte count appended can be returned at the end.
    UCHAR* start = out.pos;
    UCHAR dfs[BSS_11H_IBSS_DFS_SIZE];
    wlan_11h_set_ibss_dfs_ie(priv, dfs);
    // On a join to a BSS whose IBSS DFS element is long enough to hold the owner and recovery
    // interval, those two fields are taken from the BSS. The channel map built from the learnt
    // channels is kept.
    if (dfs[0] != 0 && info != nullptr && info->ibss_dfs[0] == ELEM_IBSS_DFS && info->ibss_dfs[1] >= 7) {
        wlan_memcpy(priv->adapter, dfs + IBSS_DFS_OFF_OWNER, info->ibss_dfs + IBSS_DFS_OFF_OWNER, CORA_MAC_ADDR_LEN);
        dfs[IBSS_DFS_OFF_RECOVERY] = info->ibss_dfs[IBSS_DFS_OFF_RECOVERY];
    }
    if (dfs[0] != 0) {
        DBG_HEXDUMP(CORA_PRINT_INFO, "11h: IBSS-DFS", dfs, dfs[1] + 2U);
        if (!wlan_11h_convert_ieee_to_tvra_ie(out, dfs)) return -1;
    }
    // The kept Quiet element's length byte already says what its slot holds.
    if (info != nullptr && info->quiet[0] == ELEM_QUIET) {
        DBG_HEXDUMP(CORA_PRINT_INFO, "11h: Quiet", info->quiet, info->quiet[1] + 2U);
        if (!wlan_11h_convert_ieee_to_tvra_ie(out, info->quiet)) return -1;
    }
    // A join uses the BSS's announced constraint, or 0 if it announced none. A start (info null)
    // uses the adapter's local_power_constraint.
    const UCHAR constraint = info != nullptr ? bss_power_constraint(info) : priv->adapter->local_power_constraint;
    if (!wlan_11h_set_local_power_constraint_tlv(priv, out, channel, constraint)) return -1;
    return static_cast<int>(out.pos - start);
}

// Folds each time field to roughly 17 bits by adding its high and low 16-bit halves, then combines
// them. Example: sec 0x00010002 folds to 3 and usec 5 folds to 5, giving 3 * 65536 + 5 = 196613.
// It always reports success.
cora_status wlan_11h_get_random_num(cora_adapter* adapter, ULONG* number) {
    const cora_time now = wlan_get_time(adapter);
    const ULONG sec = (now.sec >> 16) + (now.sec & 0xFFFF);
    const ULONG usec = (now.usec >> 16) + (now.usec & 0xFFFF);
    *number = usec + sec * 65536UL;
    return CORA_STATUS_SUCCESS;
}

// The TLVs are built aside and go out whole or not at all: the largest set (IBSS DFS, Quiet, power) is 83 bytes.
constexpr ULONG TLV_SCRATCH_SIZE = 96;
// Copies the scratch TLVs to *out only when all of them fit in room. On failure *out is not
// advanced and nothing is written.
bool copy_out(cora_adapter* adapter, UCHAR** out, ULONG room, const UCHAR* scratch, const UCHAR* end) {
    const ULONG length = static_cast<ULONG>(end - scratch);
    if (length > room) {
        PRINTM(CORA_PRINT_ERROR, "11h: TLVs need %lu bytes, %lu left\n", static_cast<unsigned long>(length),
               static_cast<unsigned long>(room));
        return false;
    }
    wlan_memcpy(adapter, *out, scratch, length);
    *out += length;
    return true;
}

void set_cap_bit(USHORT* cap_info, USHORT bit, bool on) {
    // A null cap_info is ignored, so callers may omit it.
    if (cap_info != nullptr) *cap_info = static_cast<USHORT>(on ? *cap_info | bit : *cap_info & ~bit);
}

}  // namespace

// 11h starts enabled but not active. It becomes active only through wlan_11h_activate once the
// SNMP command has been prepared.
void wlan_11h_init(cora_adapter* adapter) {
    adapter->is_11h_enabled = 1;
    adapter->is_11h_active = 0;
    adapter->tx_disabled_11h = 0;
    adapter->min_tx_power_capability = MIN_TX_POWER_CAPABILITY;
    adapter->max_tx_power_capability = MAX_TX_POWER_CAPABILITY;
    adapter->local_power_constraint = 0;
}

int wlan_11h_is_enabled(cora_private* priv) { return priv->adapter->is_11h_enabled != 0 ? 1 : 0; }
int wlan_11h_is_active(cora_private* priv) { return priv->adapter->is_11h_active != 0 ? 1 : 0; }
void wlan_11h_tx_enable(cora_private* priv) { priv->adapter->tx_disabled_11h = 0; }
void wlan_11h_tx_disable(cora_private* priv) { priv->adapter->tx_disabled_11h = 1; }

// The flag is normalised to 0 or 1 and sent as a 16-bit little-endian SNMP MIB value.
// is_11h_active changes only when wlan_prepare_cmd succeeds, so on failure it keeps its old value.
cora_status wlan_11h_activate(cora_private* priv, ULONG flag) {
    const ULONG value = flag != 0 ? 1 : 0;
    UCHAR data[2];
    wr_le16(data, static_cast<USHORT>(value));
    PRINTM(CORA_PRINT_INFO, "11h: %s\n", value != 0 ? "Activate" : "Deactivate");
    if (wlan_prepare_cmd(priv, HostCmd_CMD_802_11_SNMP_MIB, HOST_CMD_ACT_SET, SNMP_OID_11H_ENABLE, nullptr, data) !=
        CORA_STATUS_SUCCESS)
        return CORA_STATUS_FAILURE;
    priv->adapter->is_11h_active = value;
    return CORA_STATUS_SUCCESS;
}

// Example: region 0x10, channel 52, not connected gives 1. Connected with the current BSS on 52
// gives 0, and channel 36 gives 0 because it is below the range.
int wlan_11h_radar_detect_required(cora_private* priv, UCHAR channel) {
    cora_adapter* adapter = priv->adapter;
    const radar_range range = radar_range_of(adapter->region_code);
    if (range.first == 0 || channel < range.first || channel > range.last) return 0;
    if (flag_read(priv->role.media_connected) == 1 && priv->role.curr_bss_params.channel == channel) {
        PRINTM(CORA_PRINT_INFO, "11h: Radar detection not required as already operating on channel : %d\n", channel);
        return 0;
    }
    PRINTM(CORA_PRINT_INFO, "11h: Radar detection in region %#02x is required for channel %d\n", adapter->region_code,
           channel);
    return 1;
}

// The default is 36 on a 5 GHz start band and 6 otherwise. With 11h enabled on 5 GHz, each valid
// table entry for the current region's low byte with BAND_A draws a fresh random channel from its
// list, and a later matching entry replaces an earlier choice.
UCHAR wlan_11h_get_adhoc_start_channel(cora_private* priv) {
    cora_adapter* adapter = priv->adapter;
    const bool five = wlan_band_is_5ghz(adapter->adhoc_start_band);
    UCHAR channel = five ? 36 : 6;
    if (five && wlan_11h_is_enabled(priv)) {
        for (const region_chan& rc : adapter->region_chan_tbl) {
            if (!rc.valid || rc.cfp == nullptr || rc.num_cfp == 0 || rc.region != (adapter->region_code & 0xFF) ||
                (rc.band & BAND_A) == 0)
                continue;
            ULONG random = 0;
            wlan_11h_get_random_num(adapter, &random);
            // The modulo keeps the index within the entry's channel list. num_cfp = 0 was skipped
            // above, so there is no division by zero.
            channel = static_cast<UCHAR>(rc.cfp[random % rc.num_cfp].channel);
        }
    }
    PRINTM(CORA_PRINT_INFO, "11h: %s: AdHoc Channel set to %u\n", wlan_11h_is_enabled(priv) ? "Enabled" : "Disabled",
           channel);
    return channel;
}

// A basic measurement of the channel, 60 s long; the request completes with the command's answer.
cora_status wlan_11h_radar_detected(cora_private* priv, cora_ioctl_req* request, UCHAR channel) {
    (void)wlan_11h_radar_detect_required(priv, channel);
    // The zeroed request gets this station's MAC from offset 0, the channel at byte 12 and the
    // 60000 duration little-endian at byte 21.
    UCHAR meas[MEAS_REQUEST_SIZE] = {};
    wlan_memcpy(priv->adapter, meas, priv->curr_addr, CORA_MAC_ADDR_LEN);
    meas[12] = channel;
    wr_le16(meas + 21, RADAR_MEAS_DURATION);
    return wlan_meas_util_send_req(priv, meas, RADAR_MEAS_DURATION, request, nullptr);
}

// While connected, nothing changes: it returns 0 if the 11h active state matches what the BSS
// sensed and -1 otherwise. A BSS without 11h deactivates 11h and clears the spectrum bit.
// Otherwise 11d is ensured, 11h is activated, the bit is set and TLVs are appended at *out.
int wlan_11h_process_join(cora_private* priv, UCHAR** out, ULONG room, USHORT* cap_info, UCHAR band, UCHAR channel,
                          const bss_11h_info* info) {
    cora_adapter* adapter = priv->adapter;
    const UCHAR sensed = info != nullptr ? info->sensed_11h : 0;
    if (flag_read(priv->role.media_connected) == 1) return adapter->is_11h_active == sensed ? 0 : -1;
    if (sensed == 0) {
        wlan_11h_activate(priv, 0);
        set_cap_bit(cap_info, CAPINFO_SPECTRUM_MGMT, false);
        return 0;
    }
    if (adapter->state_11d == 0) {
        // 802.11d is only being switched on: the domain merge below downloads nothing until the firmware confirms.
        wlan_11d_enable(priv, nullptr, 1);
        wlan_11d_parse_dnld_countryinfo(priv, nullptr);
    }
    wlan_11h_activate(priv, 1);
    set_cap_bit(cap_info, CAPINFO_SPECTRUM_MGMT, true);
    // A null out, or a null *out, updates only the 11h state and the capability bit.
    if (out == nullptr || *out == nullptr) return 0;
    UCHAR scratch[TLV_SCRATCH_SIZE];
    tlv_out tlvs{scratch, sizeof scratch};
    // A null cap_info is treated as an infrastructure join.
    const bool infra = cap_info == nullptr || (*cap_info & CAPINFO_IBSS) == 0;
    int appended = 0;
    if (infra) {
        PRINTM(CORA_PRINT_INFO, "11h: Infra join: Sensed\n");
        if (!wlan_11h_process_infra_join(priv, tlvs, band, channel, info)) return -1;
    } else {
        PRINTM(CORA_PRINT_INFO, "11h: Adhoc join: Sensed\n");
        appended = wlan_11h_process_adhoc(priv, tlvs, channel, info);
        if (appended < 0) return -1;
    }
    if (!copy_out(adapter, out, room, scratch, tlvs.pos)) return -1;
    // An infrastructure join returns 0 even though TLVs were copied. Its length shows only through
    // the advance of *out. An ad hoc join returns the byte count.
    return infra ? 0 : appended;
}

// Only a 5 GHz ad hoc start with 11h enabled activates 11h. The TLVs are built with no BSS info,
// so the IBSS DFS owner is this station and the adapter's own constraint is used. Returns the
// bytes appended, 0 without an out buffer, or -1.
int wlan_11h_process_start(cora_private* priv, UCHAR** out, ULONG room, USHORT* cap_info, UCHAR channel,
                           UCHAR* sensed_11h) {
    cora_adapter* adapter = priv->adapter;
    if (!wlan_11h_is_enabled(priv) || !wlan_band_is_5ghz(adapter->adhoc_start_band)) {
        wlan_11h_activate(priv, 0);
        set_cap_bit(cap_info, CAPINFO_SPECTRUM_MGMT, false);
        return 0;
    }
    if (adapter->state_11d == 0) {
        wlan_11d_enable(priv, nullptr, 1);
        wlan_11d_create_dnld_countryinfo(priv, adapter->adhoc_start_band);
    }
    wlan_11h_activate(priv, 1);
    set_cap_bit(cap_info, CAPINFO_SPECTRUM_MGMT, true);
    if (sensed_11h != nullptr) *sensed_11h = 1;
    if (out == nullptr || *out == nullptr) return 0;
    UCHAR scratch[TLV_SCRATCH_SIZE];
    tlv_out tlvs{scratch, sizeof scratch};
    const int appended = wlan_11h_process_adhoc(priv, tlvs, channel, nullptr);
    if (appended < 0 || !copy_out(adapter, out, room, scratch, tlvs.pos)) return -1;
    return appended;
}

// Runs in the main process (DISPATCH level). A short event is refused before anything happens: its channel and
// count bytes would lie past it.
void wlan_11h_handle_event_chanswann(cora_private* priv) {
    cora_adapter* adapter = priv->adapter;
    const ULONG size = adapter->current_event_buf != nullptr ? adapter->current_event_buf->data_len : 0;
    // A larger buffer is logged but still handled. Only a shorter one is refused.
    if (size != CHANSWANN_EVENT_SIZE) PRINTM(CORA_PRINT_ERROR, "Invalid Event buffer Size\n");
    if (size < CHANSWANN_EVENT_SIZE) return;
    const UCHAR* fw_event = adapter->current_event_body;  // the firmware event from its byte 4 on
    const UCHAR new_channel = fw_event[2];
    // Byte 2 is the new channel and byte 3 the count. A zero count is treated as 1 so the computed
    // switch time is not 0.
    const ULONG count = fw_event[3] != 0 ? fw_event[3] : 1;
    // The switch flag is set before the disconnect and cleared again only if the disconnect fails
    // outright. PENDING keeps it set.
    priv->role.in_chan_switch = 1;

    // The record is aligned for cora_event and zero-filled, so the unused body bytes 1..3 are 0.
    alignas(cora_event) UCHAR record[offsetof(cora_event, body) + CHANSWANN_BODY_SIZE] = {};
    auto* event = reinterpret_cast<cora_event*>(record);
    event->bss_index = priv->bss_index;
    event->event_id = CORA_EVENT_ID_FW_CHANNEL_SWITCH_ANN;
    event->event_len = CHANSWANN_BODY_SIZE;
    UCHAR* body = record + offsetof(cora_event, body);
    body[0] = new_channel;
    // The beacon period is in units of 1024 µs and is converted to milliseconds. Example: period
    // 100 with count 5 gives 100 * 1024 * 5 / 1000 = 512 ms. The 64-bit product avoids overflow
    // before the division.
    const unsigned long long switch_ms =
        static_cast<unsigned long long>(priv->role.curr_bss_params.beacon_period) * 1024ULL * count / 1000ULL;
    wr_le32(body + 4, static_cast<ULONG>(switch_ms));
    wlan_recv_event(priv, CORA_EVENT_ID_FW_CHANNEL_SWITCH_ANN, event);

    PRINTM(CORA_PRINT_INFO, "11h: handle_event_chanswann() - sending deauth\n");
    const cora_status ret = wlan_disconnect(priv, nullptr, nullptr);
    PRINTM(CORA_PRINT_INFO, "11h: handle_event_chanswann() - clear region table\n");
    // The parsed 11d table is cleared whatever the disconnect returned.
    wlan_11d_clear_parsedtable(priv);
    if (ret != CORA_STATUS_SUCCESS && ret != CORA_STATUS_PENDING) {
        PRINTM(CORA_PRINT_ERROR, "Failure in handling channel switch announcement event\n");
        priv->role.in_chan_switch = 0;
    }
}

// TPC information, TPC request and channel switch announcement, by the code in the header.
cora_status wlan_11h_cmd_process(cora_private* priv, UCHAR* cmd_buf, void* data_buf) {
    cora_adapter* adapter = priv->adapter;
    const auto* data = static_cast<const UCHAR*>(data_buf);
    cora_writer w = cmd_writer(cmd_buf);
    switch (cmd_code(cmd_buf)) {
    case HostCmd_CMD_11H_TPC_INFO: {
        if (data == nullptr) return CORA_STATUS_FAILURE;
        // Each TLV in the command has a 16-bit type and length: the constraint sits at offsets
        // 8..13 and the capability at 14..19.
        w.u16(HOST_CMD_OFF_SIZE, TPC_INFO_SIZE);
        w.u16(8, ELEM_POWER_CONSTRAINT);
        w.u16(10, 2);
        w.u8(12, data[0]);
        w.u8(13, data[1]);
        w.u16(14, ELEM_POWER_CAPABILITY);
        w.u16(16, 2);
        w.u8(18, adapter->min_tx_power_capability);
        w.u8(19, adapter->max_tx_power_capability);
        DBG_HEXDUMP(CORA_PRINT_CMD, "11h: TPC INFO", cmd_buf, TPC_INFO_SIZE);
        return CORA_STATUS_SUCCESS;
    }
    case HostCmd_CMD_11H_TPC_REQUEST:
        if (data == nullptr) return CORA_STATUS_FAILURE;
        w.u16(HOST_CMD_OFF_SIZE, TPC_REQUEST_SIZE);
        w.bytes(HOST_CMD_HEADER_SIZE, data, TPC_REQUEST_BODY);
        DBG_HEXDUMP(CORA_PRINT_CMD, "11h: 11_TPC_ADAPT_REQ:", cmd_buf, TPC_REQUEST_SIZE);
        return CORA_STATUS_SUCCESS;
    case HostCmd_CMD_11H_CHAN_SW_ANN:
        if (data == nullptr) return CORA_STATUS_FAILURE;
        w.u16(HOST_CMD_OFF_SIZE, CHAN_SW_ANN_SIZE);
        w.bytes(HOST_CMD_HEADER_SIZE, data, CHAN_SW_ANN_BODY);
        PRINTM(CORA_PRINT_CMD, "11h: ChSwAnn: %#x-%u, Seq=%u, Ret=%u\n", cmd_code(cmd_buf), cmd_size(cmd_buf),
               cmd_seq(cmd_buf), cmd_result(cmd_buf));
        // Per this log, the 3 copied bytes are mode, channel and count, in that order.
        PRINTM(CORA_PRINT_CMD, "11h: ChSwAnn: Ch=%d, Cnt=%d, Mode=%d\n", data[1], data[2], data[0]);
        return CORA_STATUS_SUCCESS;
    default: return CORA_STATUS_FAILURE;
    }
}

cora_status wlan_11h_cmdresp_process(cora_private* priv, UCHAR* resp) {
    cora_adapter* adapter = priv->adapter;
    cora_reader r = resp_reader(resp);
    // The code is masked with HOST_CMD_CODE_MASK so a response is matched against the command
    // codes.
    switch (cmd_code(resp) & HOST_CMD_CODE_MASK) {
    case HostCmd_CMD_11H_TPC_INFO: DBG_HEXDUMP(CORA_PRINT_CMD, "11h: TPC INFO Rsp Data:", resp, r.len); return CORA_STATUS_SUCCESS;
    case HostCmd_CMD_11H_TPC_REQUEST: {
        // The report goes back into the data the command was built from.
        cmd_ctrl_node* node = adapter->curr_cmd;
        // The report is copied only when the current command node has a data buffer and the
        // response holds the 9 body bytes after the header. Otherwise it is silently dropped and
        // success is still returned.
        if (node != nullptr && node->data_buf != nullptr && r.has(HOST_CMD_HEADER_SIZE, TPC_REQUEST_BODY))
            wlan_memcpy(adapter, node->data_buf, resp + HOST_CMD_HEADER_SIZE, TPC_REQUEST_BODY);
        return CORA_STATUS_SUCCESS;
    }
    case HostCmd_CMD_11H_CHAN_SW_ANN:
        PRINTM(CORA_PRINT_CMD, "11h: Ret ChSwAnn: Sz=%u, Seq=%u, Ret=%u\n", cmd_size(resp), cmd_seq(resp),
               cmd_result(resp));
        return CORA_STATUS_SUCCESS;
    default: return CORA_STATUS_FAILURE;
    }
}

namespace {
// N is deduced from the slot array, so each element is kept within its own fixed slot. Any element
// kept here marks the BSS as 11h-sensed.
template <ULONG N>
void keep_11h_element(cora_adapter* adapter, bss_11h_info* info, UCHAR (&slot)[N], const UCHAR* element, ULONG size,
                      const char* found) {
    PRINTM(CORA_PRINT_INFO, "%s", found);
    info->sensed_11h = 1;
    wlan_keep_element(adapter, slot, N, element, size);
}
}  // namespace

// Each element is kept cut to its slot with its length byte saying so: nothing that later reads the slot (the
// Quiet TLV of an ad hoc join, say) reaches past it.
int wlan_11h_process_bss_elem(cora_adapter* adapter, bss_11h_info* info, const UCHAR* element) {
    if (adapter == nullptr || info == nullptr || element == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "Invalid Parameter received: %p. %p\n", static_cast<const void*>(adapter),
               static_cast<const void*>(element));
        return -1;
    }
    ULONG size = 0;
    // size = element[1] + 2, computed through the OS add callback. A missing callback is treated
    // like an overflow and the element is refused.
    if (adapter->callbacks.os_ulong_add == nullptr || adapter->callbacks.os_ulong_add(&size, 2, element[1], 2UL) != 0) {
        PRINTM(CORA_PRINT_ERROR, "Integer over flow occurs while calculating 11h IE length\n");
        return -1;
    }
    if (size < 2) {
        PRINTM(CORA_PRINT_ERROR, "Invalid IE Length in wlan_11h_process_bss_elem\n");
        return -1;
    }
    // Six element kinds are stored and mark the BSS as sensed. TPC request and Supported Channels
    // are accepted but neither stored nor counted as sensing. Any other id returns -1.
    switch (element[0]) {
    case ELEM_POWER_CONSTRAINT: keep_11h_element(adapter, info, info->power_constraint, element, size, "11h: Power Constraint IE Found\n"); return 0;
    case ELEM_POWER_CAPABILITY: keep_11h_element(adapter, info, info->power_capability, element, size, "11h: Power Capability IE Found\n"); return 0;
    case ELEM_TPC_REPORT: keep_11h_element(adapter, info, info->tpc_report, element, size, "11h: Tpc Report IE Found\n"); return 0;
    case ELEM_CHAN_SWITCH_ANN: keep_11h_element(adapter, info, info->chan_switch_ann, element, size, "11h: Channel Switch Ann IE Found\n"); return 0;
    case ELEM_QUIET: keep_11h_element(adapter, info, info->quiet, element, size, "11h: Quiet IE Found\n"); return 0;
    case ELEM_IBSS_DFS: keep_11h_element(adapter, info, info->ibss_dfs, element, size, "11h: Ibss Dfs IE Found\n"); return 0;
    case ELEM_TPC_REQUEST:
    case ELEM_SUPP_CHANNELS: return 0;
    default: return -1;
    }
}
