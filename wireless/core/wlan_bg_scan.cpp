// Background scan, network-list offload, vendor IEs of scan commands, the saved beacon and Wi-Fi Direct peers.
#include "cora_internal.h"
#include "wlan_scan.h"
#include "wlan_scan_cmd.h"
#include "wlan_shared.h"
#include "wlan_sta.h"

namespace {

// The fixed part of the background-scan configuration command.
constexpr ULONG BG_OFF_ENABLE = 10;
constexpr ULONG BG_OFF_BSS_TYPE = 11;
constexpr ULONG BG_OFF_CHAN_PER_SCAN = 12;
constexpr ULONG BG_OFF_WORD_16 = 16;
constexpr ULONG BG_OFF_WORD_20 = 20;
constexpr ULONG BG_OFF_WORD_24 = 24;
constexpr ULONG BG_OFF_WORD_28 = 28;
// The fixed part ends at offset 30, where the first TLV of either form starts; the size written
// into the command counts from the start of the command buffer, so a command with no TLVs has size
// 30.
constexpr ULONG BG_FIXED_SIZE = 30;
constexpr UCHAR BG_BSS_TYPE_ANY = 3;
constexpr ULONG BG_WORD_16_VALUE = 100;
constexpr USHORT BG_WORD_28_ENABLED = 10;
constexpr UCHAR NLO_CHAN_PER_SCAN = 14;
// The selector passed to wlan_cmd_802_11_bg_scan_config picks the form; any other value sends only
// the default fixed part, with the enable byte 0, and still reports success when the writer stayed
// ok.
constexpr ULONG BG_SELECTOR_BG_SCAN = 0;
constexpr ULONG BG_SELECTOR_NLO = 1;

constexpr USHORT TLV_TYPE_SSID = 0x0000;
constexpr USHORT TLV_TYPE_NLO_AUTH = 0x0140;
constexpr USHORT TLV_TYPE_NLO_KEY_MGMT = 0x0141;
constexpr USHORT TLV_TYPE_NLO_CIPHER = 0x0142;
constexpr USHORT TLV_TYPE_WFD_DEVICE_ID = 0x017e;
constexpr USHORT TLV_TYPE_NLO_CONFIG = 0x019b;
constexpr USHORT TLV_TYPE_WFD_FILTER = 0x019e;

// A channel entry of the channel-list TLV: radio type, channel, scan mode, minimum and maximum time (u16 each).
constexpr ULONG CHAN_ENTRY_SIZE = 7;
// Maximum time of every background-scan channel entry; the network-list form uses the adapter's
// active_scan_time instead.
constexpr USHORT BG_CHAN_MAX_TIME = 10;
// Written in this order, each with radio type 0, when the background scan is not looking for one
// device.
constexpr UCHAR BG_SOCIAL_CHANNELS[] = {11, 6, 1};
constexpr USHORT BG_NUM_PROBES = 2;
// A brace-initialised array, not a string literal, so sizeof is 7 with no terminator and the SSID
// TLV carries exactly these 7 bytes.
constexpr UCHAR WFD_WILDCARD[] = {'D', 'I', 'R', 'E', 'C', 'T', '-'};

// The background-scan request record.
constexpr ULONG BGREQ_OFF_ENABLE = 0;
constexpr ULONG BGREQ_OFF_VIE_LEN = 4;
constexpr ULONG BGREQ_OFF_VIE = 8;
constexpr ULONG BGREQ_VIE_MAX = 256;
constexpr ULONG BGREQ_OFF_FILTER_VALUE = 264;
constexpr ULONG BGREQ_OFF_FILTER_PRESENT = 265;
constexpr ULONG BGREQ_OFF_FILTER = 268;
constexpr ULONG BGREQ_OFF_KEEP_FILTER_OFF = 312;
constexpr ULONG BGREQ_OFF_EXTRA_CHANNEL = 313;
constexpr ULONG BGREQ_OFF_EXTRA_BAND = 314;
constexpr ULONG BGREQ_SIZE = 315;
// Any of these bits in the extra band selects radio type BG for the extra channel; a band without
// them gets radio type A.
constexpr UCHAR BAND_BITS_2GHZ = 0x03;  // bands B and G

// The network-list-offload request record and its profiles.
constexpr ULONG NLOREQ_OFF_FAST_PERIOD = 0;
constexpr ULONG NLOREQ_OFF_FAST_ITER = 4;
constexpr ULONG NLOREQ_OFF_SLOW_PERIOD = 8;
constexpr ULONG NLOREQ_OFF_COUNT = 12;
constexpr ULONG NLOREQ_OFF_PROFILES = 16;
constexpr ULONG NLO_PROFILE_SIZE = 52;
constexpr ULONG NLO_PROF_OFF_SSID = 4;
constexpr ULONG NLO_PROF_OFF_KEY_MGMT = 36;
constexpr ULONG NLO_PROF_OFF_AUTH = 38;
constexpr ULONG NLO_PROF_OFF_CIPHER = 40;
constexpr ULONG NLO_PROF_OFF_CHANNELS = 42;
constexpr ULONG NLO_PROF_CHANNELS = 4;
constexpr ULONG NLO_CHANNEL_PROFILES = 11;  // only the first 11 profiles give channels
// Band codes for the channel lookup; channels up to 14 are looked up as 2.4 GHz, all others as 5
// GHz.
constexpr UCHAR BAND_2GHZ = 2;
constexpr UCHAR BAND_5GHZ = 4;
constexpr UCHAR LAST_2GHZ_CHANNEL = 14;

constexpr ULONG PEER_OFF_DATA = 6;       // peer-detect body: length u16, event type u16, 2 bytes, then the peer data
constexpr ULONG WFD_AGEOUT_MISSES = 48;  // a peer not reported for more ticks than this goes

// Returns the offset of the TLV value; the length is cut to 16 bits, and callers that do not yet
// know it pass 0 and later patch the u16 at the header's offset plus 2.
ULONG put_tlv_header(cora_writer& w, ULONG at, USHORT type, ULONG length) {
    w.u16(at, type);
    w.u16(at + 2, static_cast<USHORT>(length));
    return at + TLV_HEADER_SIZE;
}

// Always writes 7 bytes: scan mode 0 and a zero minimum time, with only the radio type, channel
// and maximum time taken from the caller.
ULONG put_chan_entry(cora_writer& w, ULONG at, UCHAR radio_type, UCHAR channel, USHORT max_time) {
    w.u8(at, radio_type);
    w.u8(at + 1, channel);
    w.u8(at + 2, 0);  // active
    w.u16(at + 3, 0);
    w.u16(at + 5, max_time);
    return at + CHAN_ENTRY_SIZE;
}

// Lengths are compared first and any length over 32 never matches, so a corrupt ssid_len cannot
// drive the loop past the 32-byte SSID field; ssid must hold len bytes.
bool ssid_equal(const bss_ssid& a, ULONG len, const UCHAR* ssid) {
    if (a.ssid_len != len || len > CORA_MAX_SSID_LEN) return false;
    for (ULONG i = 0; i < len; ++i)
        if (a.ssid[i] != ssid[i]) return false;
    return true;
}

// The current BSS's scan-table entry (same BSSID and SSID), or null; the caller holds the scan-table lock.
const bss_descriptor* current_entry(cora_private* priv) {
    cora_adapter* adapter = priv->adapter;
    const bss_descriptor* table = wlan_scan_table(adapter);
    const cora_curr_bss_params& current = priv->role.curr_bss_params;
    // A disconnected interface gets null even when its last BSS is still in the table.
    if (table == nullptr || flag_read(priv->role.media_connected) == 0) return nullptr;
    // The count is clamped to the table capacity, so a num_in_scan_table above it never indexes
    // past the table.
    const ULONG count = adapter->num_in_scan_table < CORA_MAX_SCAN_TABLE ? adapter->num_in_scan_table : CORA_MAX_SCAN_TABLE;
    for (ULONG i = 0; i < count; ++i)
        if (cora_same_mac(table[i].bssid, current.bssid) && ssid_equal(table[i].ssid, current.ssid_len, current.ssid))
            return &table[i];
    return nullptr;
}

// The flag gates peer matching in wlan_add_wfd_device_entry; zeroing the target as well keeps an
// old device address or group SSID from lingering.
void clear_wfd_target(cora_adapter* adapter) {
    adapter->wfd_search_flag = 0;
    wlan_memset(adapter, &adapter->wfd_search_target, 0, sizeof adapter->wfd_search_target);
}

// The network-list-offload form; false when the request's record does not hold what it announces.
bool build_nlo(cora_private* priv, cora_writer& w, const cora_reader& req, ULONG* size) {
    cora_adapter* adapter = priv->adapter;
    // These overrides of the caller's defaults are written before any check, so they remain in the
    // buffer even when the function returns false.
    w.u8(BG_OFF_CHAN_PER_SCAN, NLO_CHAN_PER_SCAN);
    w.u32(BG_OFF_WORD_24, 1);
    w.u16(BG_OFF_WORD_28, 0);
    // The profile count at 12 needs the first 16 bytes.
    if (!req.has(0, NLOREQ_OFF_PROFILES)) {
        PRINTM(CORA_PRINT_ERROR, "NLO: configuration of %d bytes is too short\n", static_cast<int>(req.len));
        return false;
    }
    const ULONG count = req.at32(NLOREQ_OFF_COUNT);
    // A zero count disables offload and sends only the fixed part, without reading any profile.
    if (count == 0) {
        w.u8(BG_OFF_ENABLE, 0);
        PRINTM(CORA_PRINT_INFO, "Disabling NLO\n");
        *size = BG_FIXED_SIZE;
        return true;
    }
    // Every announced profile must lie within the request; the command buffer bounds what is written.
    if (count > (req.len - NLOREQ_OFF_PROFILES) / NLO_PROFILE_SIZE) {
        PRINTM(CORA_PRINT_ERROR, "NLO: %d profiles do not fit the %d-byte configuration\n", static_cast<int>(count),
               static_cast<int>(req.len));
        return false;
    }
    w.u8(BG_OFF_ENABLE, 1);
    PRINTM(CORA_PRINT_INFO, "Configuring NLO\n");
    const ULONG fast = req.at32(NLOREQ_OFF_FAST_PERIOD);
    const ULONG iterations = req.at32(NLOREQ_OFF_FAST_ITER);
    const ULONG slow = req.at32(NLOREQ_OFF_SLOW_PERIOD);
    PRINTM(CORA_PRINT_INFO, "FastScanPeriod: %dsec, FastScanIterations: %d, SlowScanPeriod: %dsec, NoOfProfiles: %d\n",
           static_cast<int>(fast), static_cast<int>(iterations), static_cast<int>(slow), static_cast<int>(count));
    const ULONG tlv = BG_FIXED_SIZE;
    // Written with length 0 and patched once the profiles and channel list are in, so its length
    // covers every nested TLV that follows.
    ULONG at = put_tlv_header(w, tlv, TLV_TYPE_NLO_CONFIG, 0);
    w.u32(at, fast);
    w.u32(at + 4, iterations);
    w.u32(at + 8, slow);
    w.u32(at + 12, count);
    at += 16;
    for (ULONG i = 0; i < count; ++i) {
        const ULONG p = NLOREQ_OFF_PROFILES + i * NLO_PROFILE_SIZE;
        const ULONG ssid_len = req.at32(p);
        // One over-long SSID rejects the whole command even though earlier profiles are already
        // written.
        if (ssid_len > CORA_MAX_SSID_LEN) {
            PRINTM(CORA_PRINT_ERROR, "NLO: Profile[%d] SSID length %d is over 32\n", static_cast<int>(i),
                   static_cast<int>(ssid_len));
            return false;
        }
        const UCHAR* ssid = req.data + p + NLO_PROF_OFF_SSID;
        const USHORT key_mgmt = req.at16(p + NLO_PROF_OFF_KEY_MGMT);
        const USHORT auth = req.at16(p + NLO_PROF_OFF_AUTH);
        const UCHAR cipher = req.at8(p + NLO_PROF_OFF_CIPHER);
        PRINTM(CORA_PRINT_INFO, "Profile[%d] - SSID: %.*s\n", static_cast<int>(i), static_cast<int>(ssid_len),
               reinterpret_cast<const char*>(ssid));
        PRINTM(CORA_PRINT_INFO, "Profile[%d] - AuthMode: %x\n", static_cast<int>(i), auth);
        PRINTM(CORA_PRINT_INFO, "Profile[%d] - PairCipherAlgo: %x\n", static_cast<int>(i), cipher);
        PRINTM(CORA_PRINT_INFO, "Profile[%d] - Key_Mgmt: %x\n", static_cast<int>(i), key_mgmt);
        // Each profile adds 24 bytes plus its SSID: the SSID TLV (4 + len), auth (4 + 2), cipher
        // (4 + 2) and key management (4 + 4); a 5-byte SSID gives 29 bytes.
        at = put_tlv_header(w, at, TLV_TYPE_SSID, ssid_len);
        w.bytes(at, ssid, ssid_len);
        at += ssid_len;
        at = put_tlv_header(w, at, TLV_TYPE_NLO_AUTH, 2);
        w.u16(at, auth);
        at += 2;
        at = put_tlv_header(w, at, TLV_TYPE_NLO_CIPHER, 2);
        // The one-byte cipher is padded to the 2 bytes the header announces.
        w.u8(at, cipher);
        w.u8(at + 1, 0);
        at += 2;
        at = put_tlv_header(w, at, TLV_TYPE_NLO_KEY_MGMT, 4);
        w.u16(at, key_mgmt);
        w.u16(at + 2, 0);
        at += 4;
    }
    const ULONG list = at;
    at = put_tlv_header(w, at, TLV_TYPE_CHANLIST, 0);
    // At most 11 profiles give channels, so the 44-byte added array (11 × 4) always has room for
    // every entry.
    const ULONG channel_profiles = count < NLO_CHANNEL_PROFILES ? count : NLO_CHANNEL_PROFILES;
    ULONG entries = 0;
    UCHAR added[NLO_CHANNEL_PROFILES * NLO_PROF_CHANNELS];
    for (ULONG i = 0; i < channel_profiles; ++i) {
        for (ULONG c = 0; c < NLO_PROF_CHANNELS; ++c) {
            // Each channel pair is 2 bytes and only its second byte is read; e.g. profile 2, pair
            // 3 sits at 16 + 2 × 52 + 42 + 2 × 3 + 1 = 169.
            const UCHAR channel = req.at8(NLOREQ_OFF_PROFILES + i * NLO_PROFILE_SIZE + NLO_PROF_OFF_CHANNELS + 2 * c + 1);
            const bool low = channel <= LAST_2GHZ_CHANNEL;
            // A channel missing from the adapter's channel table for its band is left out rather
            // than failing the command.
            if (wlan_find_cfp_by_band_and_channel(adapter, low ? BAND_2GHZ : BAND_5GHZ, channel) == nullptr) {
                PRINTM(CORA_PRINT_INFO, "Skipping channel as it is not in range of selected band 0x%x, channel:%d\n",
                       adapter->config_bands, channel);
                continue;
            }
            bool duplicate = false;
            // Duplicates are checked across all profiles, so channel 6 named by both profile 0 and
            // profile 3 yields one entry.
            for (ULONG k = 0; k < entries; ++k) duplicate = duplicate || added[k] == channel;
            if (duplicate) {
                PRINTM(CORA_PRINT_INFO, "Duplicate Channel %d.. skipping\n", channel);
                continue;
            }
            const UCHAR radio_type = low ? SCAN_RADIO_TYPE_BG : SCAN_RADIO_TYPE_A;
            PRINTM(CORA_PRINT_INFO, "ScanChannelList[%d]- Chan: %d, RadioType: %x\n", static_cast<int>(entries),
                   channel, radio_type);
            at = put_chan_entry(w, at, radio_type, channel, adapter->active_scan_time);
            added[entries++] = channel;
        }
    }
    // The channel-list length is patched to 7 bytes per entry, e.g. 3 channels give 21; with no
    // usable channel the TLV stays with length 0.
    w.u16(list + 2, static_cast<USHORT>(entries * CHAN_ENTRY_SIZE));
    // The config TLV's length is everything after its own header up to the end of the channel
    // list.
    w.u16(tlv + 2, static_cast<USHORT>(at - tlv - TLV_HEADER_SIZE));
    *size = at;
    return true;
}

// The background-scan form; false when the request's record does not hold what it announces.
bool build_bg_scan(cora_private* priv, cora_writer& w, const cora_reader& req, ULONG* size) {
    cora_adapter* adapter = priv->adapter;
    UCHAR enable = 0;
    // A null config or zero room gives an empty reader, so even the enable byte cannot be read and
    // the command fails.
    if (!req.u8(BGREQ_OFF_ENABLE, &enable)) {
        PRINTM(CORA_PRINT_ERROR, "BG scan: configuration is empty\n");
        return false;
    }
    *size = BG_FIXED_SIZE;
    if (enable == 0) {
        w.u8(BG_OFF_ENABLE, 0);
        // Disabling clears the u32 at 24, which the caller's defaults set to 1.
        w.u32(BG_OFF_WORD_24, 0);
        PRINTM(CORA_PRINT_INFO, "Disabling BG scan\n");
        return true;
    }
    // The full 315-byte record is demanded only when enabling, since only then is anything past
    // the enable byte read.
    if (!req.has(0, BGREQ_SIZE)) {
        PRINTM(CORA_PRINT_ERROR, "BG scan: configuration of %d bytes is too short\n", static_cast<int>(req.len));
        return false;
    }
    const ULONG vie_len = req.at32(BGREQ_OFF_VIE_LEN);
    const UCHAR filter_value = req.at8(BGREQ_OFF_FILTER_VALUE);
    const bool filter_present = req.at8(BGREQ_OFF_FILTER_PRESENT) != 0;
    const UCHAR mode = req.at8(BGREQ_OFF_FILTER);
    const UCHAR* device = req.data + BGREQ_OFF_FILTER + offsetof(cora_wfd_search_target, device_addr);
    const ULONG group_len = req.at32(BGREQ_OFF_FILTER + offsetof(cora_wfd_search_target, ssid_len));
    const UCHAR* group = req.data + BGREQ_OFF_FILTER + offsetof(cora_wfd_search_target, ssid);
    // The IE length is bounded by its 256-byte field; the group SSID length is checked only in
    // group mode, the one mode that uses it as a length here.
    if (vie_len > BGREQ_VIE_MAX || (filter_present && mode == CORA_WFD_FILTER_GO && group_len > CORA_MAX_SSID_LEN)) {
        PRINTM(CORA_PRINT_ERROR, "BG scan: vendor IE length %d or group SSID length %d is over its field\n",
               static_cast<int>(vie_len), static_cast<int>(group_len));
        return false;
    }
    w.u8(BG_OFF_ENABLE, 1);
    PRINTM(CORA_PRINT_INFO, "Enabling BG scan\n");
    w.u32(BG_OFF_WORD_20, 1);
    w.u32(BG_OFF_WORD_24, 1);
    w.u16(BG_OFF_WORD_28, BG_WORD_28_ENABLED);
    // Any target from an earlier request goes first, so a request with no device or group filter
    // leaves matching off.
    clear_wfd_target(adapter);
    const bool device_mode = filter_present && mode == CORA_WFD_FILTER_DEVICE;
    const bool group_mode = filter_present && mode == CORA_WFD_FILTER_GO;
    UCHAR extra_channel = 0;
    UCHAR extra_band = 0;
    if (device_mode || group_mode) {
        adapter->wfd_search_flag = 1;
        // The whole search target is copied as laid out in the request from offset 268, including
        // its mode, device address and SSID.
        wlan_memcpy(adapter, &adapter->wfd_search_target, req.data + BGREQ_OFF_FILTER, sizeof adapter->wfd_search_target);
    }
    if (device_mode) {
        PRINTM(CORA_PRINT_INFO, "Filter:\tCORA_WFD_FILTER_BITMASK_DISCOVER_DEVICE\n");
        PRINTM(CORA_PRINT_INFO, "Filter:\tDevice ID: %02x-%02x-%02x-%02x-%02x-%02x\n", device[0], device[1], device[2],
               device[3], device[4], device[5]);
        extra_channel = req.at8(BGREQ_OFF_EXTRA_CHANNEL);
        extra_band = req.at8(BGREQ_OFF_EXTRA_BAND);
        // A zero extra channel means none was given, so wlan_find_p2p_device_channel is asked for
        // the channel and band of that device address.
        if (extra_channel == 0) wlan_find_p2p_device_channel(adapter, device, &extra_channel, &extra_band);
    } else if (group_mode) {
        PRINTM(CORA_PRINT_INFO, "Filter:\tCORA_WFD_FILTER_BITMASK_DISCOVER_GO\n");
        PRINTM(CORA_PRINT_INFO, "Filter:\tGroupSSID: %.*s\n", static_cast<int>(group_len),
               reinterpret_cast<const char*>(group));
    }
    // A nonzero byte at 312 turns matching off again after the target was set; the command below
    // is still built from the local device and group modes, so the filter TLV is still sent, but
    // peer reports no longer stop discovery.
    if (req.at8(BGREQ_OFF_KEEP_FILTER_OFF) != 0) clear_wfd_target(adapter);

    ULONG at = BG_FIXED_SIZE;
    // Group mode scans for the group SSID; every other case uses the 7-byte wildcard.
    const UCHAR* ssid = group_mode ? group : WFD_WILDCARD;
    const ULONG ssid_len = group_mode ? group_len : sizeof WFD_WILDCARD;
    PRINTM(CORA_PRINT_INFO, "Scan: SSID: %.*s\n", static_cast<int>(ssid_len), reinterpret_cast<const char*>(ssid));
    // The extra byte is the leading maximum-length byte, so the wildcard gives a TLV length of 7 +
    // 1 = 8.
    at = put_tlv_header(w, at, TLV_TYPE_WILDCARD_SSID, ssid_len + 1);
    w.u8(at, 0);  // maximum SSID length
    w.bytes(at + 1, ssid, ssid_len);
    at += ssid_len + 1;

    // Device mode scans the single extra channel; otherwise the three social channels.
    const ULONG channels = device_mode ? 1 : sizeof BG_SOCIAL_CHANNELS;
    at = put_tlv_header(w, at, TLV_TYPE_CHANLIST, channels * CHAN_ENTRY_SIZE);
    if (device_mode) {
        const UCHAR radio_type = (extra_band & BAND_BITS_2GHZ) == 0 ? SCAN_RADIO_TYPE_A : SCAN_RADIO_TYPE_BG;
        PRINTM(CORA_PRINT_INFO, "Additional channel to BG scan: channel: %d radio_type: %d\n", extra_channel, radio_type);
        at = put_chan_entry(w, at, radio_type, extra_channel, BG_CHAN_MAX_TIME);
    } else {
        for (UCHAR channel : BG_SOCIAL_CHANNELS) at = put_chan_entry(w, at, 0, channel, BG_CHAN_MAX_TIME);
    }
    // Channels per scan matches the entries just written, 1 or 3, replacing the default of 1.
    w.u8(BG_OFF_CHAN_PER_SCAN, static_cast<UCHAR>(channels));

    at = put_tlv_header(w, at, TLV_TYPE_NUM_PROBES, 2);
    w.u16(at, BG_NUM_PROBES);
    at += 2;

    // The filter TLV is sent only when it carries something: a filter value, a device ID or vendor
    // IEs.
    if (filter_value != 0 || device_mode || vie_len != 0) {
        const ULONG filter_tlv = at;
        at = put_tlv_header(w, at, TLV_TYPE_WFD_FILTER, 0);
        w.u16(at, filter_value);
        at += 2;
        if (device_mode) {
            at = put_tlv_header(w, at, TLV_TYPE_WFD_DEVICE_ID, CORA_MAC_ADDR_LEN);
            w.bytes(at, device, CORA_MAC_ADDR_LEN);
            at += CORA_MAC_ADDR_LEN;
        }
        if (vie_len != 0) {
            at = put_tlv_header(w, at, TLV_TYPE_VENDOR_IE, vie_len);
            w.bytes(at, req.data + BGREQ_OFF_VIE, vie_len);
            at += vie_len;
        }
        // The patched length covers the filter value and any nested TLVs; device mode without IEs
        // gives 2 + (4 + 6) = 12.
        w.u16(filter_tlv + 2, static_cast<USHORT>(at - filter_tlv - TLV_HEADER_SIZE));
    }
    *size = at;
    return true;
}

}  // namespace

// Runs at DISPATCH_LEVEL in the main process (command preparation); takes no lock.
cora_status wlan_cmd_802_11_bg_scan_config(cora_private* priv, UCHAR* cmd_buf, ULONG selector, const void* config,
                                           ULONG config_room) {
    ENTER();
    // The default fixed part is written first and the builders only overwrite fields, so every
    // form starts from the same values.
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_802_11_BG_SCAN_CONFIG);
    w.u16(HOST_CMD_OFF_ACTION, HOST_CMD_ACT_SET);
    w.u8(BG_OFF_ENABLE, 0);
    w.u8(BG_OFF_BSS_TYPE, BG_BSS_TYPE_ANY);
    w.u8(BG_OFF_CHAN_PER_SCAN, 1);
    // Zeroes offsets 13 to 15, leaving no byte unwritten between the channels-per-scan byte and
    // the u32 at 16.
    w.zero(BG_OFF_CHAN_PER_SCAN + 1, 3);
    w.u32(BG_OFF_WORD_16, BG_WORD_16_VALUE);
    w.u32(BG_OFF_WORD_20, 0);
    w.u32(BG_OFF_WORD_24, 1);
    w.u16(BG_OFF_WORD_28, 0);
    // A null config becomes a zero-length reader, so the builders' bound checks reject every read
    // instead of touching null.
    const cora_reader req{static_cast<const UCHAR*>(config), config != nullptr ? config_room : 0};
    ULONG size = BG_FIXED_SIZE;
    bool built = true;
    if (selector == BG_SELECTOR_NLO) built = build_nlo(priv, w, req, &size);
    else if (selector == BG_SELECTOR_BG_SCAN) built = build_bg_scan(priv, w, req, &size);
    // The size is written even when building failed, from whatever offset the builder reached.
    w.u16(HOST_CMD_OFF_SIZE, static_cast<USHORT>(size));
    LEAVE();
    // Fails when a builder rejected the request or the writer's ok flag is false.
    return built && w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

// Runs at DISPATCH_LEVEL in the main process (command preparation).
cora_status wlan_cmd_802_11_bg_scan_query(cora_private*, UCHAR* cmd_buf) {
    constexpr USHORT BG_SCAN_QUERY_SIZE = 9;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_802_11_BG_SCAN_QUERY);
    w.u16(HOST_CMD_OFF_SIZE, BG_SCAN_QUERY_SIZE);
    // The only body byte is the one right after the header, set to 1.
    w.u8(HOST_CMD_HEADER_SIZE, 1);
    return w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

// Runs at DISPATCH_LEVEL in the main process (command preparation).
ULONG wlan_cmd_append_vsie_tlv(cora_private* priv, USHORT mask, UCHAR** position) {
    // Any null pointer appends nothing and leaves the position untouched.
    if (priv == nullptr || position == nullptr || *position == nullptr) return 0;
    ULONG appended = 0;
    for (const cora_vs_ie& slot : priv->role.vs_ie) {
        // A slot is appended when its mask shares any bit with the requested mask; each such slot
        // goes in array order.
        if ((slot.mask & mask) == 0) continue;
        const ULONG ie_len = slot.ie[1] + 2U;  // id and length with the data: always inside the 256-byte slot
        // Nothing here bounds the caller's buffer: it must have room for every selected slot.
        UCHAR* tlv = *position;
        wr_le16(tlv, TLV_TYPE_VENDOR_IE);
        wr_le16(tlv + 2, static_cast<USHORT>(ie_len));
        wlan_memcpy(priv->adapter, tlv + TLV_HEADER_SIZE, slot.ie, ie_len);
        DBG_HEXDUMP(CORA_PRINT_CMD, "VENDOR_SPEC_IE", tlv, TLV_HEADER_SIZE + ie_len);
        *position += TLV_HEADER_SIZE + ie_len;
        appended += TLV_HEADER_SIZE + ie_len;
    }
    // The total equals how far the position moved.
    return appended;
}

// Runs at DISPATCH_LEVEL; the caller holds the interface's saved-beacon lock and the scan-table lock.
void wlan_save_curr_bcn(cora_private* priv) {
    cora_adapter* adapter = priv->adapter;
    const bss_descriptor* current = current_entry(priv);
    // When no current entry or beacon is found, an earlier copy is kept unchanged.
    if (current == nullptr || current->pbeacon_buf == nullptr) return;
    const UCHAR* body = current->pbeacon_buf;
    const ULONG size = current->beacon_buf_size;
    // A new block is requested only when the size changed or nothing is held; os_realloc takes the
    // old block and returns the new one through block.
    if (priv->curr_bcn_size != size || priv->curr_bcn_buf == nullptr) {
        void* block = priv->curr_bcn_buf;
        const cora_status grown = size != 0 && adapter->callbacks.os_realloc != nullptr
                                      ? adapter->callbacks.os_realloc(adapter->os_handle, size, 0, &block)
                                      : CORA_STATUS_FAILURE;
        // A zero size, a missing os_realloc or a failed call all take this path, so a zero-byte
        // beacon leaves no saved copy.
        if (grown != CORA_STATUS_SUCCESS || block == nullptr) {
            // A block that did not grow never takes the body: the old copy goes and the restore finds none.
            if (block != nullptr) wlan_mfree(adapter, block);
            priv->curr_bcn_buf = nullptr;
            priv->curr_bcn_size = 0;
            if (size != 0) PRINTM(CORA_PRINT_ERROR, "current beacon of %d bytes not saved\n", static_cast<int>(size));
            return;
        }
        priv->curr_bcn_buf = static_cast<UCHAR*>(block);
        priv->curr_bcn_size = size;
        wlan_memcpy(adapter, priv->curr_bcn_buf, body, size);
    } else if (wlan_memcmp(adapter, priv->curr_bcn_buf, body, size) != 0) {
        wlan_memcpy(adapter, priv->curr_bcn_buf, body, size);
    }
    PRINTM(CORA_PRINT_INFO, "current beacon saved %d\n", static_cast<int>(priv->curr_bcn_size));
}

// Takes the interface's saved-beacon lock (runs at DISPATCH_LEVEL while it holds it).
void wlan_release_curr_bcn(cora_private* priv) {
    if (priv == nullptr) return;
    cora_adapter* adapter = priv->adapter;
    wlan_spin_lock(adapter, priv->curr_bcn_lock);
    // The pointer is detached under the lock and freed after it is dropped, so no holder of the
    // lock can see a pointer to freed memory and the free runs without the lock.
    UCHAR* copy = priv->curr_bcn_buf;
    priv->curr_bcn_buf = nullptr;
    priv->curr_bcn_size = 0;
    wlan_spin_unlock(adapter, priv->curr_bcn_lock);
    if (copy != nullptr) wlan_mfree(adapter, copy);
}

// Runs at DISPATCH_LEVEL in the main process (event handling); takes the scan-table lock, then, apart from it, the
// command lock to cancel the scan.
int wlan_add_wfd_device_entry(cora_private* priv, UCHAR* body, ULONG body_len) {
    ENTER();
    cora_adapter* adapter = priv->adapter;
    // At least the 2 length bytes must have arrived before the length is read.
    if (body == nullptr || body_len < 2) {
        PRINTM(CORA_PRINT_ERROR, "Peer detect event without a length\n");
        LEAVE();
        return 0;
    }
    const ULONG length = rd_le16(body);
    PRINTM(CORA_PRINT_INFO, "Peer detect Event Length: %d\n", static_cast<int>(length));
    // The length the firmware gives is bounded by what arrived before any peer byte is read.
    if (length < PEER_OFF_DATA || length > body_len) {
        PRINTM(CORA_PRINT_ERROR, "Peer detect event length %d does not fit the %d bytes received\n",
               static_cast<int>(length), static_cast<int>(body_len));
        LEAVE();
        return 0;
    }
    // The descriptor is heap-allocated and freed on every path after this point; only allocation
    // failure returns -1, malformed events return 0.
    auto* desc = static_cast<bss_descriptor*>(wlan_malloc(adapter, sizeof(bss_descriptor), 0));
    if (desc == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "Memory allocation for bss_new_entry failed!\n");
        LEAVE();
        return -1;
    }
    wlan_memset(adapter, desc, 0, sizeof(bss_descriptor));
    UCHAR* peer = body + PEER_OFF_DATA;
    // The parser gets only the bytes after the 6-byte prefix, up to the announced length.
    ULONG left = length - PEER_OFF_DATA;
    // An SSID length over 32 is rejected here as well, before it is used in comparisons and stored
    // in the table.
    if (wlan_interpret_wfd_peer_desc_with_ie(adapter, desc, &peer, &left) != CORA_STATUS_SUCCESS ||
        desc->ssid.ssid_len > CORA_MAX_SSID_LEN) {
        PRINTM(CORA_PRINT_ERROR, "SCAN_RESP: wlan_interpret_bss_desc_with_ie returned error\n");
        wlan_mfree(adapter, desc);
        LEAVE();
        return 0;
    }
    const UCHAR* b = desc->bssid;
    PRINTM(CORA_PRINT_INFO, "SCAN_RESP: BSSID = %02x:%02x:%02x:%02x:%02x:%02x\n", b[0], b[1], b[2], b[3], b[4], b[5]);

    bss_descriptor* table = wlan_scan_table(adapter);
    bool matched = false;
    wlan_spin_lock(adapter, adapter->scan_table_lock);
    // The count is clamped to the capacity before it bounds the search and the new index.
    ULONG count = adapter->num_in_scan_table < CORA_MAX_SCAN_TABLE ? adapter->num_in_scan_table : CORA_MAX_SCAN_TABLE;
    ULONG index = count;
    for (ULONG i = 0; i < count; ++i) {
        if (cora_same_mac(table[i].bssid, desc->bssid) &&
            ssid_equal(table[i].ssid, desc->ssid.ssid_len, desc->ssid.ssid)) {
            PRINTM(CORA_PRINT_INFO, "SCAN_RESP: Duplicate of index: %d\n", static_cast<int>(i));
            index = i;
            break;
        }
    }
    // A new peer takes the slot after the last entry while the table has room; a full table
    // overwrites its last slot and keeps its count.
    if (index == count) {
        if (count < CORA_MAX_SCAN_TABLE) ++count;
        else index = CORA_MAX_SCAN_TABLE - 1;
    }
    wlan_ret_802_11_scan_store_beacon(priv, index, count, nullptr, desc);
    const chan_freq_power* cfp =
        wlan_find_cfp_by_band_and_channel(adapter, static_cast<UCHAR>(desc->bss_band), static_cast<USHORT>(desc->channel));
    // A channel not found in the adapter's channel table leaves the frequency at 0.
    desc->freq = cfp != nullptr ? cfp->freq : 0;
    // A fresh report restarts the peer's age-out count.
    desc->scan_miss_count = 0;
    // The table slot takes a copy of the descriptor, so the heap descriptor can be freed at the
    // end.
    wlan_memcpy(adapter, &table[index], desc, sizeof(bss_descriptor));
    // Matching happens only while a search target is set.
    if (adapter->wfd_search_flag != 0) {
        const cora_wfd_search_target& target = adapter->wfd_search_target;
        if (target.mode == CORA_WFD_FILTER_DEVICE && cora_same_mac(desc->bssid, target.device_addr)) {
            PRINTM(CORA_PRINT_INFO, "The specific Device Id has been detected.\n");
            matched = true;
        } else if (target.mode == CORA_WFD_FILTER_GO && ssid_equal(desc->ssid, target.ssid_len, target.ssid)) {
            PRINTM(CORA_PRINT_INFO, "The specific Group has been detected.\n");
            matched = true;
        }
    }
    // The new count is published while the scan-table lock is still held.
    adapter->num_in_scan_table = count;
    wlan_spin_unlock(adapter, adapter->scan_table_lock);

    // The cancel and the event run after the scan-table lock is released, so the command lock is
    // never taken while it is held.
    if (matched) {
        if (flag_read(adapter->scan_in_progress) != 0) wlan_cancel_pending_scan_cmds(priv, 0, 0);
        wlan_recv_event(priv, CORA_EVENT_ID_DRV_DEVICE_DETECTED_STOP_DISCOVERY, nullptr);
        // Clearing the target means later reports of the same peer raise no second stop event.
        clear_wfd_target(adapter);
    }
    wlan_mfree(adapter, desc);
    LEAVE();
    return 0;
}

// Timer callback at DISPATCH_LEVEL; takes the scan-table lock.
void wlan_ageout_wfd_entries(void* context) {
    auto* adapter = static_cast<cora_adapter*>(context);
    bss_descriptor* table = wlan_scan_table(adapter);
    if (table == nullptr) return;
    wlan_spin_lock(adapter, adapter->scan_table_lock);
    ULONG i = adapter->num_in_scan_table < CORA_MAX_SCAN_TABLE ? adapter->num_in_scan_table : CORA_MAX_SCAN_TABLE;
    // Walks backward only through the trailing run of P2P entries and stops at the first entry
    // without p2p_present, so P2P entries before a non-P2P entry never age here.
    while (i > 0 && table[i - 1].p2p_present != 0) {
        --i;
        bss_descriptor& entry = table[i];
        // Each tick adds one miss; an entry reported again is reset to 0 by
        // wlan_add_wfd_device_entry, so 49 ticks without a report push the count over 48 and the
        // entry is deleted.
        if (++entry.scan_miss_count <= WFD_AGEOUT_MISSES) continue;
        const UCHAR* m = entry.bssid;
        // Clamped to 32 so a corrupt length cannot make the print read past the SSID field.
        const ULONG ssid_len = entry.ssid.ssid_len <= CORA_MAX_SSID_LEN ? entry.ssid.ssid_len : CORA_MAX_SSID_LEN;
        PRINTM(CORA_PRINT_INFO, "Aging Out WFD scan entry(%02d): %02x:%02x:%02x:%02x:%02x:%02x, SSID[%.*s]\n",
               static_cast<int>(i), m[0], m[1], m[2], m[3], m[4], m[5], static_cast<int>(ssid_len),
               reinterpret_cast<const char*>(entry.ssid.ssid));
        wlan_scan_delete_table_entry(adapter, i);
    }
    wlan_spin_unlock(adapter, adapter->scan_table_lock);
}

// Timer callback at DISPATCH_LEVEL; takes the command lock and the pending queues' locks.
void wlan_schedule_scan_timer_callback(void* context) {
    auto* adapter = static_cast<cora_adapter*>(context);
    // Marked unarmed first, since this run is the timer's one expiry.
    flag_write(adapter->scan_timer.armed, 0);
    PRINTM(CORA_PRINT_INFO, "Inside schedule scan callback hw_status: %d\n",
           static_cast<int>(flag_read(adapter->hw_status)));
    // During a hardware reset nothing is dequeued, so pending scans stay queued.
    if (flag_read(adapter->hw_status) == CORA_HW_RESET) return;
    // Each expiry moves at most one pending scan command.
    cora_list_node* node = wlan_list_dequeue(adapter, &adapter->scan_pending_q);
    if (node == nullptr) return;
    wlan_request_cmd_lock(adapter);
    // The flag is set under the command lock before the command is queued, so the command path
    // sees a scan in progress once the command appears.
    flag_write(adapter->scan_in_progress, 1);
    wlan_release_cmd_lock(adapter);
    wlan_insert_cmd_to_pending_q(adapter, cora_container<cmd_ctrl_node>(node), 0);
    // The main process is kicked so the queued command gets sent.
    if (adapter->callbacks.os_main_process_kick != nullptr) adapter->callbacks.os_main_process_kick(adapter->os_handle);
}
