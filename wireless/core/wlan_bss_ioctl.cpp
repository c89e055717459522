// BSS requests answered from the interface's records and the scan table: the beacon interval and the ATIM window of
// an ad hoc start, the channel and channel list, and the searches the OS side uses to choose a network.
#include "cora_internal.h"
#include "wlan_scan.h"
#include "wlan_shared.h"
#include "wlan_sta.h"
#include "wlan_util.h"

namespace {

// A reply from the word requests covers the sub-command and one 32-bit value at offset 4, so eight
// bytes are reported done for a get and for a set alike.
constexpr ULONG BSS_VALUE_BYTES_DONE = 8;

// Get: the stored value, or the current network's while connected. Set: the payload's low 16 bits.
cora_status wlan_bss_ioctl_word(cora_ioctl_req* request, USHORT* pstored, ULONG connected_value, bool connected) {
    // A set keeps only the low 16 bits: a payload value of 0x00010064 stores 0x0064, that is 100.
    // No firmware command is sent; only the stored value changes.
    if (request->action == CORA_ACT_SET) {
        *pstored = static_cast<USHORT>(req_u32(request, 4));
    } else {
        // While connected, a get reports the current network's value, so a value set meanwhile
        // does not show until the station is out of that network.
        req_writer(request).u32(4, connected ? connected_value : *pstored);
    }
    req_set_bytes_done(request, BSS_VALUE_BYTES_DONE);
    return CORA_STATUS_SUCCESS;
}

}  // namespace

// A set changes only the stored ad hoc beacon period; a get while connected reports the beacon
// period of the network in use instead.
cora_status wlan_bss_ioctl_beacon_interval(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    return wlan_bss_ioctl_word(request, &priv->role.adhoc_beacon_period, priv->role.curr_bss_params.beacon_period,
                               flag_read(priv->role.media_connected) != 0);
}

// Same scheme as the beacon interval: the stored ATIM window is what a set changes and what a get
// reports while not connected.
cora_status wlan_bss_ioctl_atim_window(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    return wlan_bss_ioctl_word(request, &priv->role.adhoc_atim_window, priv->role.curr_bss_params.atim_window,
                               flag_read(priv->role.media_connected) != 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Scan-table searches of the BSS group
// ---------------------------------------------------------------------------------------------------------------

namespace {

// The SSID, BSSID and index record after the sub-command (the SSID-channel request adds a channel byte).
constexpr ULONG SB_OFF = 4;
// Offsets from the payload start: the SSID length word at 4 with the SSID bytes from 8, the BSSID
// at 40, the one-based index at 48 and the channel byte at 52.
constexpr ULONG SB_SSID_LEN = SB_OFF + 0;
constexpr ULONG SB_BSSID = SB_OFF + 36;
constexpr ULONG SB_IDX = SB_OFF + 44;
constexpr ULONG SB_CHANNEL = SB_OFF + 48;

// One candidate: SSID, BSSID, index, signal, the WPA, RSN and WAPI elements, a block left zero, the IE buffer.
constexpr ULONG CAND_SSID_LEN = 0;
// Offsets inside one candidate record. In the find BSS extended reply the record starts at SB_OFF,
// so its BSSID and index land on SB_BSSID and SB_IDX.
constexpr ULONG CAND_BSSID = 36;
constexpr ULONG CAND_IDX = 44;
constexpr ULONG CAND_RSSI = 48;
constexpr ULONG CAND_WPA_IE = 52;
// The RSN block is 256 bytes like the WPA block; the 256 bytes from 564 to 820, before the WAPI
// block, are only ever zeroed.
constexpr ULONG CAND_RSN_IE = 308;
constexpr ULONG CAND_WAPI_IE = 820;
constexpr ULONG CAND_IE_BLOCK = 256;
// The IE buffer runs from 1,076 to 2,100, so CAND_IES plus CAND_IES_MAX equals CAND_IES_LEN, where
// its length word follows.
constexpr ULONG CAND_IES = 1076;
constexpr ULONG CAND_IES_MAX = 1024;
constexpr ULONG CAND_IES_LEN = 2100;
constexpr ULONG CAND_BAND = 2104;
constexpr ULONG CAND_CHANNEL = 2108;
constexpr ULONG CAND_SIZE = 2112;

// The candidate list: SSID, BSSID, wait-for-WPS, count, then 64 candidates.
constexpr ULONG CL_WAIT_FOR_WPS = SB_OFF + 42;
// The count is a single byte at payload offset 47; at most 64 candidates keeps it within range.
constexpr ULONG CL_COUNT = SB_OFF + 43;
constexpr ULONG CL_CANDIDATES = SB_OFF + 44;
constexpr ULONG CL_MAX = 64;
// 48 + 64 * 2,112 = 135,216 bytes, reported done for every candidate-list reply whatever the
// count.
constexpr ULONG CL_BYTES_DONE = CL_CANDIDATES + CL_MAX * CAND_SIZE;
// The layout and the payload size must stay equal; any change to a candidate offset or to CL_MAX
// has to keep this check true.
static_assert(CL_BYTES_DONE == CORA_BSS_PAYLOAD_MIN);

// An all-zero BSSID means that no BSSID was given, in every search and log below.
bool mac_is_zero(const UCHAR* mac) {
    for (ULONG i = 0; i < CORA_MAC_ADDR_LEN; ++i)
        if (mac[i] != 0) return false;
    return true;
}

int print_len(const bss_ssid& ssid) {
    // Caps the length at CORA_MAX_SSID_LEN, so %.*s and write_ssid never read past the SSID array
    // even when a stored length is larger.
    return static_cast<int>(ssid.ssid_len <= CORA_MAX_SSID_LEN ? ssid.ssid_len : CORA_MAX_SSID_LEN);
}

// The SSID record and BSSID at base in the payload.
void read_ssid_bssid(const cora_ioctl_req* request, ULONG base, bss_ssid* ssid, UCHAR* bssid) {
    // Each reader call copies only when its field fits the payload. A short payload therefore
    // leaves the empty SSID from the reset below and the caller's zeroed BSSID, and both then
    // count as not given.
    cora_reader in = req_reader(request);
    *ssid = bss_ssid{};
    in.u32(base, &ssid->ssid_len);
    in.bytes(base + 4, ssid->ssid, CORA_MAX_SSID_LEN);
    in.bytes(base + 36, bssid, CORA_MAC_ADDR_LEN);
}

void write_ssid(cora_writer& out, ULONG base, const bss_ssid& ssid) {
    // The length written is the clamped one, while the whole SSID array is copied whatever the
    // length.
    out.u32(base, static_cast<ULONG>(print_len(ssid)));
    out.bytes(base + 4, ssid.ssid, CORA_MAX_SSID_LEN);
}

// The searches of find BSS and find BSS extended: by SSID, by BSSID, or by both. Scan table lock held.
int search_table(cora_private* priv, const bss_ssid& ssid, const UCHAR* bssid) {
    const ULONG mode = priv->role.bss_mode;
    // A zero BSSID means a search by SSID alone.
    if (mac_is_zero(bssid)) return wlan_find_ssid_in_list(priv, &ssid, nullptr, mode);
    // Both given: the entry has to match the SSID and the BSSID.
    if (ssid.ssid_len != 0) return wlan_find_ssid_in_list(priv, &ssid, bssid, mode);
    // BSSID only, as the SSID length is 0.
    return wlan_find_bssid_in_list(priv, bssid, mode);
}

void log_not_found(const bss_ssid& ssid, const UCHAR* bssid) {
    if (mac_is_zero(bssid)) {
        // With no BSSID the search was by SSID, so the SSID is what is logged; otherwise the BSSID
        // is logged.
        PRINTM(CORA_PRINT_ERROR, "Can not find ssid %.*s\n", print_len(ssid), reinterpret_cast<const char*>(ssid.ssid));
    } else {
        PRINTM(CORA_PRINT_ERROR, "Can not find bssid %02x:%02x:%02x:%02x:%02x:%02x\n", bssid[0], bssid[1], bssid[2],
               bssid[3], bssid[4], bssid[5]);
    }
}

bool selected_registrar(cora_adapter* adapter, const bss_descriptor& entry) {
    // The beacon's WPS element is tried first, then the probe response's; either one naming a
    // selected registrar is enough.
    const UCHAR* elements[] = {entry.beacon_wps_ie, entry.probe_rsp_wps_ie};
    for (const UCHAR* element : elements) {
        UCHAR registrar = 0;
        const int status = wlan_parse_wps_attributes(adapter, element, &registrar);
        PRINTM(CORA_PRINT_INFO, "parse_wps status: %d, selected_registrar:%d\n", status, registrar);
        // Only a parse with status 0 counts; a failed parse of the beacon element still lets the
        // probe response element decide.
        if (status == 0 && registrar != 0) return true;
    }
    return false;
}

// The candidate record at base in the payload gets the entry's elements and its IE buffer (at most 1,024 bytes).
void copy_best_network_ies(cora_adapter* adapter, cora_writer& out, ULONG base, const bss_descriptor& entry) {
    // Four 256-byte blocks, 52 to 1,076, clear the WPA, RSN, unused and WAPI slots; the first four
    // bytes of the IE buffer are cleared too.
    out.zero(base + CAND_WPA_IE, 4 * CAND_IE_BLOCK);
    out.zero(base + CAND_IES, 4);
    const bss_ie_ref* refs[] = {&entry.wpa_ie, &entry.rsn_ie, &entry.wapi_ie};
    const ULONG places[] = {CAND_WPA_IE, CAND_RSN_IE, CAND_WAPI_IE};
    for (ULONG i = 0; i < 3; ++i) {
        if (refs[i]->ptr == nullptr) continue;
        // The parser keeps only elements that fit their 256-byte block.
        const ULONG total = refs[i]->ptr[1] + 2U;
        if (total <= CAND_IE_BLOCK) out.bytes(base + places[i], refs[i]->ptr, total);
    }
    if (entry.pbeacon_buf != nullptr && entry.beacon_buf_size != 0) {
        ULONG size = entry.beacon_buf_size;
        // CORA_ASSERT yields the condition, so a beacon buffer over 1,024 bytes is cut to 1,024
        // and the copy still ends at CAND_IES_LEN.
        if (!CORA_ASSERT(size <= CAND_IES_MAX)) size = CAND_IES_MAX;
        out.bytes(base + CAND_IES, entry.pbeacon_buf, size);
        // The length word is written only when a beacon buffer exists; otherwise it keeps what the
        // payload already held.
        out.u32(base + CAND_IES_LEN, size);
    }
    (void)adapter;
}

}  // namespace

// Runs in the request's caller; holds the scan table lock while it reads the table.
cora_status wlan_find_bss(cora_private* priv, cora_ioctl_req* request) {
    cora_adapter* adapter = priv->adapter;
    bss_ssid ssid;
    UCHAR bssid[CORA_MAC_ADDR_LEN] = {};
    read_ssid_bssid(request, SB_OFF, &ssid, bssid);
    cora_writer out = req_writer(request);
    // Neither SSID nor BSSID given: the reply is the best network, copied as a whole
    // cora_ssid_bssid over the record from SB_OFF, and no scan-table lock is taken here.
    if (mac_is_zero(bssid) && ssid.ssid_len == 0) {
        cora_ssid_bssid best;
        const int found = wlan_find_best_network(priv, &best);
        out.bytes(SB_OFF, reinterpret_cast<const UCHAR*>(&best), sizeof best);
        // A failed best-network search returns failure without refusing the request.
        return found == 0 ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
    }
    wlan_request_scan_table_lock(adapter);
    const int index = search_table(priv, ssid, bssid);
    if (index >= 0) {
        const bss_descriptor& entry = wlan_scan_table(adapter)[index];
        // The reply fills in the half that was not given: a search by SSID writes back the BSSID,
        // and a search by BSSID or by both writes back the stored SSID.
        if (mac_is_zero(bssid)) out.bytes(SB_BSSID, entry.bssid, CORA_MAC_ADDR_LEN);
        else write_ssid(out, SB_SSID_LEN, entry.ssid);
        // Indexes are reported one-based, so entry 0 is 1; a start request hands it back and
        // choose_network subtracts the one.
        out.u32(SB_IDX, static_cast<ULONG>(index) + 1);
    }
    // The lock is released before logging and refusing, so those calls never run under it.
    wlan_release_scan_table_lock(adapter);
    if (index < 0) {
        log_not_found(ssid, bssid);
        return req_refuse(request, CORA_ERROR_BAD_REQUEST);
    }
    return CORA_STATUS_SUCCESS;
}

// Runs in the request's caller (the search takes the scan table lock).
cora_status wlan_bss_ioctl_find_bss(cora_adapter* adapter, cora_ioctl_req* request) {
    // Only resolves the interface; all the work is in wlan_find_bss.
    return wlan_find_bss(req_priv(adapter, request), request);
}

// Runs in the request's caller; holds the scan table lock while it reads the table.
cora_status wlan_bss_ioctl_find_bss_ex(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    bss_ssid ssid;
    UCHAR bssid[CORA_MAC_ADDR_LEN] = {};
    read_ssid_bssid(request, SB_OFF, &ssid, bssid);
    // Unlike wlan_find_bss, an empty SSID with a zero BSSID has no best-network fallback and
    // simply fails.
    if (mac_is_zero(bssid) && ssid.ssid_len == 0) return CORA_STATUS_FAILURE;
    cora_writer out = req_writer(request);
    wlan_request_scan_table_lock(adapter);
    const int index = search_table(priv, ssid, bssid);
    if (index >= 0) {
        const bss_descriptor& entry = wlan_scan_table(adapter)[index];
        if (mac_is_zero(bssid)) out.bytes(SB_OFF + CAND_BSSID, entry.bssid, CORA_MAC_ADDR_LEN);
        else write_ssid(out, SB_OFF + CAND_SSID_LEN, entry.ssid);
        out.u32(SB_OFF + CAND_IDX, static_cast<ULONG>(index) + 1);
        // The found entry's elements and IE buffer go into the same record, so the reply is a full
        // candidate record for that one entry.
        copy_best_network_ies(adapter, out, SB_OFF, entry);
    }
    wlan_release_scan_table_lock(adapter);
    if (index < 0) {
        log_not_found(ssid, bssid);
        // A miss returns failure without refusing the request, unlike wlan_find_bss.
        return CORA_STATUS_FAILURE;
    }
    return CORA_STATUS_SUCCESS;
}

// Runs in the request's caller; holds the scan table lock while it walks the table.
cora_status wlan_bss_ioctl_get_bss_candidate_list(cora_adapter* adapter, cora_ioctl_req* request) {
    if (request->action != CORA_ACT_GET) return CORA_STATUS_INVAL;
    cora_private* priv = req_priv(adapter, request);
    bss_ssid ssid;
    UCHAR bssid[CORA_MAC_ADDR_LEN] = {};
    read_ssid_bssid(request, SB_OFF, &ssid, bssid);
    UCHAR wait_for_wps = 0;
    // The wait-for-WPS flag is the byte just after the BSSID; a payload too short for it leaves 0,
    // which disables the registrar test.
    req_reader(request).u8(CL_WAIT_FOR_WPS, &wait_for_wps);
    PRINTM(CORA_PRINT_INFO, "Searching candidates for ssid=%.*s ssidlen=%d\n", print_len(ssid),
           reinterpret_cast<const char*>(ssid.ssid), static_cast<int>(ssid.ssid_len));
    const bool by_bssid = !mac_is_zero(bssid);
    if (by_bssid)
        PRINTM(CORA_PRINT_INFO, "Searching candidate with Bssid : %02x-%02x-%02x-%02x-%02x-%02x\n", bssid[0],
               bssid[1], bssid[2], bssid[3], bssid[4], bssid[5]);
    PRINTM(CORA_PRINT_INFO, "wait for wps: %d\n", wait_for_wps);

    cora_writer out = req_writer(request);
    // The count and all 64 records are cleared before the walk, so an empty result reads as zeros
    // rather than leftover payload bytes.
    out.u8(CL_COUNT, 0);
    out.zero(CL_CANDIDATES, CL_MAX * CAND_SIZE);
    const bool connected = flag_read(priv->role.media_connected) != 0;
    ULONG found = 0;
    wlan_request_scan_table_lock(adapter);
    bss_descriptor* table = wlan_scan_table(adapter);
    // The walk stops at the end of the table or once 64 candidates are found, whichever comes
    // first.
    for (ULONG i = 0; i < adapter->num_in_scan_table && found < CL_MAX; ++i) {
        const bss_descriptor& e = table[i];
        if (wlan_ssid_cmp(adapter, &e.ssid, &ssid) != 0) continue;
        // Entries on a channel absent from the channel tables for their band are skipped.
        if (wlan_find_cfp_by_band_and_channel(adapter, static_cast<UCHAR>(e.bss_band),
                                              static_cast<USHORT>(e.channel)) == nullptr)
            continue;
        // While connected, the network in use is never offered as a candidate.
        if (connected && wlan_same_mac(adapter, e.bssid, priv->role.curr_bss_params.bssid))
            continue;
        if (by_bssid && !wlan_same_mac(adapter, e.bssid, bssid)) continue;
        if (wait_for_wps != 0 && !selected_registrar(adapter, e)) continue;
        // The compatibility test runs last, after the cheaper filters have discarded most entries.
        if (wlan_is_network_compatible(priv, i, priv->role.bss_mode) < 0) continue;
        const ULONG base = CL_CANDIDATES + found * CAND_SIZE;
        out.u32(base + CAND_CHANNEL, e.channel);
        out.u16(base + CAND_BAND, e.bss_band);
        write_ssid(out, base + CAND_SSID_LEN, e.ssid);
        out.bytes(base + CAND_BSSID, e.bssid, CORA_MAC_ADDR_LEN);
        // Reported as 256 minus the low byte of the stored RSSI: a low byte of 196 gives 60, and a
        // low byte of 0 gives 256.
        out.u32(base + CAND_RSSI, 256 - (e.rssi & 0xFF));
        out.u32(base + CAND_IDX, i + 1);
        PRINTM(CORA_PRINT_INFO, "Found BSS Candidate[%d] = %02x %02x %02x %02x %02x %02x,RSSI = %d\n",
               static_cast<int>(found), e.bssid[0], e.bssid[1], e.bssid[2], e.bssid[3], e.bssid[4], e.bssid[5],
               static_cast<int>(256 - (e.rssi & 0xFF)));
        copy_best_network_ies(adapter, out, base, e);
        ++found;
        // The count is written after each candidate, so it always matches the records written so
        // far.
        out.u8(CL_COUNT, static_cast<UCHAR>(found));
        // A search by BSSID returns at most one candidate.
        if (by_bssid) break;
    }
    wlan_release_scan_table_lock(adapter);
    if (found == 0) PRINTM(CORA_PRINT_INFO, "No bss candidate present\n");
    // The full list size is reported even when fewer, or no, candidates were written.
    req_set_bytes_done(request, CL_BYTES_DONE);
    return CORA_STATUS_SUCCESS;
}

// Runs in the request's caller; holds the scan table lock while it walks the table.
cora_status wlan_bss_ioctl_get_ssid_channel(cora_adapter* adapter, cora_ioctl_req* request) {
    if (request->action != CORA_ACT_GET) return CORA_STATUS_INVAL;
    bss_ssid ssid;
    UCHAR bssid[CORA_MAC_ADDR_LEN] = {};
    read_ssid_bssid(request, SB_OFF, &ssid, bssid);
    cora_writer out = req_writer(request);
    wlan_request_scan_table_lock(adapter);
    const bss_descriptor* table = wlan_scan_table(adapter);
    for (ULONG i = 0; i < adapter->num_in_scan_table; ++i) {
        if (wlan_ssid_cmp(adapter, &table[i].ssid, &ssid) != 0) continue;
        // The first entry whose SSID matches wins; its channel is written as one byte at offset
        // 52.
        out.u8(SB_CHANNEL, static_cast<UCHAR>(table[i].channel));
        break;
    }
    wlan_release_scan_table_lock(adapter);
    // Success even with no match, in which case the channel byte keeps whatever the payload held.
    return CORA_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Filters, channels and the ad hoc channel
// ---------------------------------------------------------------------------------------------------------------

namespace {

constexpr ULONG REQ_RECORD = 4;  // the record after the sub-command

constexpr ULONG MCAST_MODE_PROMISC = 1;
constexpr ULONG MCAST_MODE_ALL = 4;
constexpr ULONG MCAST_OFF_MODE = 4;
constexpr ULONG MCAST_OFF_COUNT = 8;
constexpr ULONG MCAST_MAX = 32;
// 12 bytes of sub-command, mode and count, plus 32 addresses of six bytes each: 12 + 192 = 204.
constexpr ULONG MCAST_BYTES_DONE = 204;
constexpr USHORT FILTER_PROMISC = 0x0080;
constexpr USHORT FILTER_ALL_MULTICAST = 0x0100;

constexpr ULONG CHAN_LIST_OFF_COUNT = 4;
constexpr ULONG CHAN_LIST_OFF_ENTRIES = 8;
constexpr ULONG CHAN_LIST_MAX = 128;
// Each entry is a channel word then a frequency word; 128 entries fill bytes 8 to 1,032.
constexpr ULONG CHAN_LIST_ENTRY = 8;

constexpr ULONG CHAN_OFF_CHANNEL = 4;
constexpr ULONG CHAN_OFF_FREQ = 8;
constexpr ULONG CHAN_BYTES_DONE = 12;
constexpr ULONG MAX_2GHZ_FREQ = 2484;
constexpr ULONG MAX_2GHZ_CHANNEL = 14;
constexpr UCHAR CFP_BAND_2GHZ = 1;
constexpr UCHAR CFP_BAND_5GHZ = 4;
// Band bit sets stored in adhoc_start_band when a channel set moves the ad hoc start between
// bands.
constexpr UCHAR START_BAND_BG = 0x03;
constexpr UCHAR START_BAND_BGN = 0x0B;
constexpr UCHAR START_BAND_A = 0x04;
constexpr UCHAR START_BAND_AN = 0x14;

// The current network's scan-table index, or -1. Scan table lock held.
int current_network(cora_private* priv) {
    const cora_curr_bss_params& bss = priv->role.curr_bss_params;
    bss_ssid ssid{};
    ssid.ssid_len = bss.ssid_len <= CORA_MAX_SSID_LEN ? bss.ssid_len : CORA_MAX_SSID_LEN;
    for (ULONG i = 0; i < CORA_MAX_SSID_LEN; ++i) ssid.ssid[i] = bss.ssid[i];
    // The SSID is rebuilt with a capped length so the search never reads past the array, and the
    // current BSSID must match as well.
    return wlan_find_ssid_in_list(priv, &ssid, bss.bssid, priv->role.bss_mode);
}

// Appends one {channel, frequency} entry when there is room among the 128.
void append_channel(cora_writer& out, ULONG* count, ULONG channel, ULONG freq) {
    // Entries past the 128th are dropped silently, and the count stops at 128.
    if (*count >= CHAN_LIST_MAX) return;
    const ULONG at = CHAN_LIST_OFF_ENTRIES + *count * CHAN_LIST_ENTRY;
    out.u32(at, channel);
    out.u32(at + 4, freq);
    ++*count;
}

}  // namespace

// Runs in the request's caller; queues the multicast list and the MAC-control word as they change.
cora_status wlan_bss_ioctl_set_multicast_list(cora_adapter* adapter, cora_ioctl_req* request) {
    if (request->action == CORA_ACT_GET) return req_refuse(request, CORA_ERROR_UNKNOWN_REQUEST);
    cora_private* priv = req_priv(adapter, request);
    const ULONG mode = req_u32(request, MCAST_OFF_MODE);
    const ULONG count = req_u32(request, MCAST_OFF_COUNT);
    // The list holds 32 addresses; a longer count would send what lies behind it.
    if (mode != MCAST_MODE_PROMISC && mode != MCAST_MODE_ALL && count > MCAST_MAX) {
        PRINTM(CORA_PRINT_ERROR, "Multicast list of %u addresses refused\n", static_cast<unsigned>(count));
        return req_refuse(request, CORA_ERROR_BAD_REQUEST);
    }
    req_set_bytes_done(request, MCAST_BYTES_DONE);
    const USHORT old_filter = priv->curr_pkt_filter;
    bool request_queued = false;
    if (mode == MCAST_MODE_PROMISC) {
        PRINTM(CORA_PRINT_INFO, "Enable Promiscuous mode\n");
        // Promiscuous mode clears all-multicast; all-multicast mode clears promiscuous; a plain
        // list clears both.
        priv->curr_pkt_filter = static_cast<USHORT>((priv->curr_pkt_filter | FILTER_PROMISC) & ~FILTER_ALL_MULTICAST);
    } else {
        priv->curr_pkt_filter = static_cast<USHORT>(priv->curr_pkt_filter & ~FILTER_PROMISC);
        if (mode == MCAST_MODE_ALL) {
            PRINTM(CORA_PRINT_INFO, "Enabling All Multicast!\n");
            priv->curr_pkt_filter = static_cast<USHORT>(priv->curr_pkt_filter | FILTER_ALL_MULTICAST);
        } else {
            priv->curr_pkt_filter = static_cast<USHORT>(priv->curr_pkt_filter & ~FILTER_ALL_MULTICAST);
            if (count != 0) {
                PRINTM(CORA_PRINT_INFO, "Set multicast list=%d\n", static_cast<int>(count));
                // The request rides on the list command only when the filter is unchanged, since
                // otherwise the MAC-control command below carries it; one request is completed by
                // one command.
                const bool with_request = priv->curr_pkt_filter == old_filter;
                const cora_status queued =
                    wlan_prepare_cmd(priv, HostCmd_CMD_MAC_MULTICAST_ADR, HOST_CMD_ACT_SET, 0,
                                     with_request ? request : nullptr, req_record(request, REQ_RECORD));
                if (with_request) {
                    // A failure to queue a list command carrying the request is returned at once;
                    // without the request, its status is not checked.
                    if (queued != CORA_STATUS_SUCCESS) return queued;
                    request_queued = true;
                }
            }
        }
    }
    PRINTM(CORA_PRINT_INFO, "old_pkt_filter=0x%lx, curr_pkt_filter=0x%lx\n", static_cast<unsigned long>(old_filter),
           static_cast<unsigned long>(priv->curr_pkt_filter));
    // A changed filter is sent with the request attached, so the reply waits for the MAC-control
    // command.
    if (priv->curr_pkt_filter != old_filter)
        return req_queued(wlan_prepare_cmd(priv, HostCmd_CMD_MAC_CONTROL, HOST_CMD_ACT_SET, 0, request,
                                           &priv->curr_pkt_filter));
    // Pending only when the list command carries the request; with count 0 and an unchanged filter
    // nothing is sent and the request succeeds at once.
    return request_queued ? CORA_STATUS_PENDING : CORA_STATUS_SUCCESS;
}

// Runs in the request's caller.
cora_status wlan_bss_ioctl_set_receive_coalesce_filter(cora_adapter* adapter, cora_ioctl_req* request) {
    if (adapter == nullptr || request == nullptr) return CORA_STATUS_INVAL;
    // The request's action is passed through as the command action, so a get and a set both reach
    // the firmware.
    return wlan_queue_request_cmd(adapter, request, HostCmd_CMD_COALESCEING_CFG, static_cast<USHORT>(request->action),
                                  REQ_RECORD);
}

// Runs in the request's caller; takes the scan table lock to read the current network's country element.
cora_status wlan_bss_ioctl_get_channel_list(cora_adapter* adapter, cora_ioctl_req* request) {
    if (request->action != CORA_ACT_GET) return req_refuse(request, CORA_ERROR_UNKNOWN_REQUEST);
    cora_private* priv = req_priv(adapter, request);
    cora_writer out = req_writer(request);
    // Entries are appended after the count already in the payload, capped at 128; a request with
    // count 0 gets the list from its first slot.
    ULONG count = req_u32(request, CHAN_LIST_OFF_COUNT);
    if (count > CHAN_LIST_MAX) count = CHAN_LIST_MAX;
    const cora_role_state& role = priv->role;
    // The country element path applies only when the 11d state is 1 while connected, with bss_mode
    // 1 or with bss_mode 2 and adhoc_state other than 1.
    if (wlan_11d_get_state(priv) == 1 && flag_read(role.media_connected) != 0 &&
        (role.bss_mode == 1 || (role.bss_mode == 2 && role.adhoc_state != 1))) {
        // The current network's country element is the one its scan-table entry keeps.
        parsed_region_chan_11d parsed{};
        // The adapter's parsed region is the default and is kept when the current entry is missing
        // or its element fails to parse.
        const parsed_region_chan_11d* use = &adapter->parsed_region_chan;
        wlan_request_scan_table_lock(adapter);
        const int current = current_network(priv);
        // The element is parsed into a local copy while the lock is held, so the list can be
        // written after the lock is released.
        if (current >= 0 &&
            wlan_11d_parse_domain_info(adapter, wlan_scan_table(adapter)[current].country_info,
                                       role.curr_bss_params.band, &parsed) == CORA_STATUS_SUCCESS)
            use = &parsed;
        wlan_release_scan_table_lock(adapter);
        // The channel count is capped at CORA_PARSED_CHAN_MAX before chan_pwr is indexed.
        const ULONG chans = use->no_of_chan <= CORA_PARSED_CHAN_MAX ? use->no_of_chan : CORA_PARSED_CHAN_MAX;
        PRINTM(CORA_PRINT_INFO, "no_of_chan=%d\n", static_cast<int>(chans));
        for (ULONG i = 0; i < chans; ++i) {
            const parsed_chan_entry& c = use->chan_pwr[i];
            PRINTM(CORA_PRINT_INFO, "band=%d, chan_no=%d\n", c.band, c.channel);
            append_channel(out, &count, c.channel, wlan_11d_chan_2_freq(adapter, c.channel, c.band));
        }
    } else {
        // Otherwise every valid region table that has a channel array contributes all its
        // channels, in table order.
        for (const region_chan& rc : adapter->region_chan_tbl) {
            if (!rc.valid || rc.cfp == nullptr) continue;
            for (ULONG k = 0; k < rc.num_cfp; ++k) append_channel(out, &count, rc.cfp[k].channel, rc.cfp[k].freq);
        }
    }
    // The final count, including any starting count from the request, is written back.
    out.u32(CHAN_LIST_OFF_COUNT, count);
    PRINTM(CORA_PRINT_INFO, "num of channel=%d\n", static_cast<int>(count));
    return CORA_STATUS_SUCCESS;
}

// Runs in the request's caller.
cora_status wlan_bss_ioctl_channel(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    cora_writer out = req_writer(request);
    // Twelve bytes are reported done before any check, so a refused request also reports them.
    req_set_bytes_done(request, CHAN_BYTES_DONE);
    if (request->action != CORA_ACT_SET) {
        const cora_curr_bss_params& bss = priv->role.curr_bss_params;
        const chan_freq_power* cfp =
            wlan_find_cfp_by_band_and_channel(adapter, bss.band, static_cast<USHORT>(bss.channel));
        // A current channel absent from the tables is refused instead of being reported with a
        // zero frequency.
        if (cfp == nullptr) return req_refuse(request, CORA_ERROR_BAD_REQUEST);
        out.u32(CHAN_OFF_CHANNEL, cfp->channel);
        out.u32(CHAN_OFF_FREQ, cfp->freq);
        return CORA_STATUS_SUCCESS;
    }
    const ULONG channel = req_u32(request, CHAN_OFF_CHANNEL);
    const ULONG freq = req_u32(request, CHAN_OFF_FREQ);
    if (channel == 0 && freq == 0) return req_refuse(request, CORA_ERROR_BAD_REQUEST);
    // The ad hoc start band is moved to its 2.4 GHz counterpart before the lookup, and only a 5
    // GHz match moves it back below. The move stays even when the request is then refused.
    if ((adapter->adhoc_start_band & BAND_AN) != 0) adapter->adhoc_start_band = START_BAND_BGN;
    else if ((adapter->adhoc_start_band & BAND_A) != 0) adapter->adhoc_start_band = START_BAND_BG;
    const chan_freq_power* cfp = nullptr;
    bool five = false;
    // With channel 0 the frequency decides: 2412 is tried in the 2.4 GHz table, while 5180 skips
    // it and goes straight to the 5 GHz table.
    if (channel == 0) {
        if (freq <= MAX_2GHZ_FREQ) cfp = wlan_find_cfp_by_band_and_freq(adapter, CFP_BAND_2GHZ, freq);
        if (cfp == nullptr) {
            cfp = wlan_find_cfp_by_band_and_freq(adapter, CFP_BAND_5GHZ, freq);
            five = cfp != nullptr;
        }
    } else {
        // When a channel is given it wins over the frequency: channel 6 is tried in the 2.4 GHz
        // table first, while channel 36 goes only to the 5 GHz table.
        if (channel < MAX_2GHZ_CHANNEL + 1)
            cfp = wlan_find_cfp_by_band_and_channel(adapter, CFP_BAND_2GHZ, static_cast<USHORT>(channel));
        if (cfp == nullptr) {
            // Channel numbers above 0xFFFF cannot be a USHORT, so they find nothing rather than
            // being truncated.
            cfp = channel <= 0xFFFF
                      ? wlan_find_cfp_by_band_and_channel(adapter, CFP_BAND_5GHZ, static_cast<USHORT>(channel))
                      : nullptr;
            five = cfp != nullptr;
        }
    }
    if (five) adapter->adhoc_start_band = adapter->adhoc_11n_enabled != 0 ? START_BAND_AN : START_BAND_A;
    // A table entry with channel 0 is refused like a missing one.
    if (cfp == nullptr || cfp->channel == 0) {
        PRINTM(CORA_PRINT_ERROR, "Invalid channel/freq\n");
        return req_refuse(request, CORA_ERROR_BAD_REQUEST);
    }
    priv->role.adhoc_channel = static_cast<UCHAR>(cfp->channel);
    // An explicit channel turns off automatic channel selection for the ad hoc start.
    priv->role.adhoc_auto_sel = 0;
    // The chosen channel and its frequency are echoed, so a request giving only 5180 learns its
    // channel number.
    out.u32(CHAN_OFF_CHANNEL, cfp->channel);
    out.u32(CHAN_OFF_FREQ, cfp->freq);
    return CORA_STATUS_SUCCESS;
}

// Runs in the request's caller; a get while connected and every set ask the firmware.
cora_status wlan_bss_ioctl_ibss_channel(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    if (request->action != CORA_ACT_SET) {
        if (flag_read(priv->role.media_connected) == 0) {
            // While not connected, a get reports the stored ad hoc channel without asking the
            // firmware.
            req_writer(request).u32(REQ_RECORD, priv->role.adhoc_channel);
            return CORA_STATUS_SUCCESS;
        }
        return wlan_queue_request_cmd(adapter, request, HostCmd_CMD_802_11_RF_CHANNEL, HOST_CMD_ACT_GET, REQ_RECORD);
    }
    // A set stores the low byte of the value and turns off automatic selection before queueing, so
    // both stay even when queueing fails.
    priv->role.adhoc_channel = static_cast<UCHAR>(req_u32(request, REQ_RECORD));
    priv->role.adhoc_auto_sel = 0;
    return wlan_queue_request_cmd(adapter, request, HostCmd_CMD_802_11_RF_CHANNEL, HOST_CMD_ACT_SET, REQ_RECORD);
}

// ---------------------------------------------------------------------------------------------------------------
// Mode, start and stop
// ---------------------------------------------------------------------------------------------------------------

namespace {

constexpr ULONG AUTH_MODE_AUTO = 0xFF;
constexpr ULONG MODE_BYTES_DONE = 8;

bss_ssid current_ssid(const cora_private* priv) {
    const cora_curr_bss_params& bss = priv->role.curr_bss_params;
    bss_ssid ssid{};
    ssid.ssid_len = bss.ssid_len <= CORA_MAX_SSID_LEN ? bss.ssid_len : CORA_MAX_SSID_LEN;
    for (ULONG i = 0; i < CORA_MAX_SSID_LEN; ++i) ssid.ssid[i] = bss.ssid[i];
    return ssid;
}

// The network a start asks for: the entry it names when that one fits, else a search by BSSID or by SSID.
// Scan table lock held.
int choose_network(cora_private* priv, ULONG idx, const bss_ssid& ssid, const UCHAR* bssid, ULONG mode) {
    // idx is one-based, as reported by the searches; 0, an index past the table or an incompatible
    // entry falls back to a search.
    cora_adapter* adapter = priv->adapter;
    if (idx >= 1 && idx <= adapter->num_in_scan_table &&
        wlan_is_network_compatible(priv, idx - 1, priv->role.bss_mode) >= 0)
        return static_cast<int>(idx - 1);
    // Without an SSID the BSSID alone decides.
    if (ssid.ssid_len == 0) return wlan_find_bssid_in_list(priv, bssid, mode);
    // The BSSID narrows an SSID search only for an infrastructure start with a nonzero BSSID; an
    // ad hoc start matches by SSID only.
    return wlan_find_ssid_in_list(priv, &ssid, mode == MODE_INFRA && !mac_is_zero(bssid) ? bssid : nullptr, mode);
}

}  // namespace

// Runs in the request's caller.
cora_status wlan_bss_ioctl_mode(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    cora_role_state& role = priv->role;
    if (request->action != CORA_ACT_SET) {
        req_writer(request).u32(REQ_RECORD, role.bss_mode);
        req_set_bytes_done(request, MODE_BYTES_DONE);
        return CORA_STATUS_SUCCESS;
    }
    const ULONG mode = req_u32(request, REQ_RECORD);
    // A set to the current mode, or to MODE_ANY, only stores the value: no disconnect and no
    // firmware command.
    if (mode == role.bss_mode || mode == MODE_ANY) {
        PRINTM(CORA_PRINT_INFO, "Already set to required mode! No change!\n");
        role.bss_mode = mode;
        return CORA_STATUS_SUCCESS;
    }
    if (role.bss_mode == MODE_ANY) {
        // Leaving MODE_ANY resets auth_mode to 0 unless it is AUTH_MODE_AUTO; leaving any other
        // mode disconnects first, and the result is not checked.
        if (role.auth_mode != AUTH_MODE_AUTO) role.auth_mode = 0;
    } else {
        (void)wlan_disconnect(priv, nullptr, nullptr);
    }
    role.bss_mode = mode;
    // The port control mode is cleared on every real mode change.
    flag_write(role.port_ctrl_mode, 0);
    return req_queued(wlan_prepare_cmd(priv, HostCmd_CMD_BSS_MODE, HOST_CMD_ACT_SET, 0, request, nullptr));
}

// Runs in the request's caller; holds the scan table lock from the choice of the network until its command is
// queued, so the entry cannot move meanwhile.
cora_status wlan_bss_ioctl_start(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    cora_role_state& role = priv->role;
    bss_ssid ssid;
    UCHAR bssid[CORA_MAC_ADDR_LEN] = {};
    read_ssid_bssid(request, SB_OFF, &ssid, bssid);
    const ULONG idx = req_u32(request, SB_IDX);
    // With port control mode 1 the port is closed until the new network is authorised.
    if (flag_read(role.port_ctrl_mode) == 1) {
        PRINTM(CORA_PRINT_INFO, "bss_ioctl_start(): port_state=CLOSED\n");
        role.port_open = 0;
    }
    role.scan_block = 0;
    const bss_ssid current = current_ssid(priv);
    // An empty SSID never counts as the same network, so it cannot trigger the reassociation path
    // or the ad hoc early return.
    const bool same_ssid = ssid.ssid_len != 0 && wlan_ssid_cmp(adapter, &ssid, &current) == 0;

    if (role.bss_mode == MODE_INFRA) {
        const bool connected = flag_read(role.media_connected) != 0;
        if (connected) {
            // Same SSID with another BSSID is a reassociation: the association response and rates
            // are saved as the previous ones so a failure can restore the size. The same SSID and
            // BSSID disconnects and joins again.
            if (same_ssid && !wlan_same_mac(adapter, bssid, role.curr_bss_params.bssid)) {
                PRINTM(CORA_PRINT_INFO, "Accepting the Re-association request.\n");
                // The saved size is capped at the buffer size, while the whole buffer is copied
                // whatever the size.
                priv->prev_assoc_rsp_size = role.assoc_rsp_size <= CORA_ASSOC_RSP_BUF_SIZE ? role.assoc_rsp_size
                                                                                           : CORA_ASSOC_RSP_BUF_SIZE;
                wlan_memcpy(adapter, priv->prev_assoc_rsp_buf, role.assoc_rsp_buf, CORA_ASSOC_RSP_BUF_SIZE);
                priv->prev_assoc_data_rates_len = priv->assoc_data_rates_len;
                wlan_memcpy(adapter, priv->prev_assoc_data_rates, priv->assoc_data_rates,
                            sizeof priv->prev_assoc_data_rates);
            } else {
                const cora_status left = wlan_disconnect(priv, nullptr, nullptr);
                if (left != CORA_STATUS_SUCCESS) return left;
            }
        }
        // The lock is held from the choice of the entry until the association command holds its
        // pointer, so the table cannot change under it.
        wlan_request_scan_table_lock(adapter);
        const int index = choose_network(priv, idx, ssid, bssid, MODE_INFRA);
        if (index < 0) {
            wlan_release_scan_table_lock(adapter);
            PRINTM(CORA_PRINT_ERROR,
                   "SSID not found in scan list: ssid=%.*s, %02x:%02x:%02x:%02x:%02x:%02x, idx=%d\n", print_len(ssid),
                   reinterpret_cast<const char*>(ssid.ssid), bssid[0], bssid[1], bssid[2], bssid[3], bssid[4],
                   bssid[5], static_cast<int>(idx));
            return req_refuse(request, CORA_ERROR_BAD_REQUEST);
        }
        PRINTM(CORA_PRINT_INFO, "SSID found in scan list ... associating...\n");
        role.assoc_rsp_size = 0;
        priv->assoc_retry = 0;
        const cora_status ret = wlan_associate(priv, request, &wlan_scan_table(adapter)[index]);
        wlan_release_scan_table_lock(adapter);
        // A queued association completes later, so the request is pending.
        if (ret == CORA_STATUS_SUCCESS) return CORA_STATUS_PENDING;
        // connected was read before any disconnect above, so this restore runs for every start
        // made while connected.
        if (connected) {
            PRINTM(CORA_PRINT_INFO, "As re-assoc attempt failed, restoring current n/w info\n");
            role.assoc_rsp_size = priv->prev_assoc_rsp_size;
            priv->prev_assoc_rsp_size = 0;
            priv->prev_assoc_data_rates_len = 0;
        }
        return ret;
    }

    // Only a network the station is in counts as the current one.
    if (same_ssid && flag_read(role.media_connected) != 0) return CORA_STATUS_SUCCESS;
    PRINTM(CORA_PRINT_INFO, "Sending Adhoc Stop\n");
    const cora_status left = wlan_disconnect(priv, nullptr, nullptr);
    if (left != CORA_STATUS_SUCCESS) return left;
    // The link-sensed flag is cleared so the new ad hoc network starts out unsensed.
    priv->adhoc_is_link_sensed = 0;
    wlan_request_scan_table_lock(adapter);
    const int index = choose_network(priv, idx, ssid, bssid, MODE_IBSS);
    cora_status ret;
    if (index < 0) {
        PRINTM(CORA_PRINT_INFO, "Network not found in the list, creating adhoc with ssid = %.*s\n", print_len(ssid),
               reinterpret_cast<const char*>(ssid.ssid));
        // No matching entry: a new ad hoc network is started with the requested SSID and BSSID.
        ret = wlan_adhoc_start(priv, request, &ssid, bssid);
    } else {
        PRINTM(CORA_PRINT_INFO, "Network found in scan list ... joining ...\n");
        ret = wlan_adhoc_join(priv, request, &wlan_scan_table(adapter)[index]);
    }
    wlan_release_scan_table_lock(adapter);
    // A queued start or join completes later, so success becomes pending.
    return ret == CORA_STATUS_SUCCESS ? CORA_STATUS_PENDING : ret;
}

// Runs in the request's caller.
cora_status wlan_bss_ioctl_stop(cora_adapter* adapter, cora_ioctl_req* request) {
    UCHAR bssid[CORA_MAC_ADDR_LEN] = {};
    // The BSSID sits at the same offset as in the search requests; a short payload leaves it zero.
    req_reader(request).bytes(SB_BSSID, bssid, CORA_MAC_ADDR_LEN);
    return wlan_disconnect(req_priv(adapter, request), request, bssid);
}
