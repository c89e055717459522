// Scan set-up: the TLVs every slice shares, the channel list per region, band, 802.11d and 802.11h, and the slices.
#include "cora_internal.h"
#include "wlan_scan_cmd.h"
#include "wlan_shared.h"
#include "wlan_util.h"

namespace {

// Channels 1, 6 and 11, which a Wi-Fi Direct group search revisits between other channels in
// wlan_scan_create_channel_list.
constexpr UCHAR kSocialChannels[3] = {1, 6, 11};
// A social channel is put back in the list once the channels scanned since its last visit add up
// to at least this many milliseconds.
constexpr ULONG kWfdRevisitMs = 80;
// The seven bytes the first user SSID must start with for wfd_direct_scan to hold; there is no
// terminating zero, so sizeof gives 7.
constexpr UCHAR kDirectPrefix[] = {'D', 'I', 'R', 'E', 'C', 'T', '-'};

// In an unfiltered scan, wlan_scan_channel_list closes a slice before and after each of these
// channels, so each one is sent alone.
bool is_social(UCHAR channel) { return channel == 1 || channel == 6 || channel == 11; }

// The SSID text of a user entry: up to 32 characters before the first zero byte.
ULONG user_ssid_len(const wlan_user_scan_ssid& entry) {
    // A 32-byte entry with no zero byte gives 32, so the length never passes the array.
    ULONG len = 0;
    while (len < CORA_MAX_SSID_LEN && entry.ssid[len] != 0) ++len;
    return len;
}

// A Wi-Fi Direct interface looking for a group: its scan leaves radar channels out and revisits the social ones.
bool wfd_direct_scan(const cora_private* priv, const wlan_user_scan_cfg* user_cfg) {
    // Only a WFD interface with a user configuration can run this scan; a null configuration is a
    // plain scan.
    if (priv->bss_type != CORA_BSS_TYPE_WFD || user_cfg == nullptr) return false;
    const wlan_user_scan_ssid& first = user_cfg->ssid_list[0];
    // A first SSID shorter than the prefix cannot match, which also covers an empty SSID.
    if (user_ssid_len(first) < sizeof(kDirectPrefix)) return false;
    for (ULONG i = 0; i < sizeof(kDirectPrefix); ++i)
        if (first.ssid[i] != kDirectPrefix[i]) return false;
    return true;
}

// Saturates instead of wrapping: 70000 ms becomes 65535, not 4464.
USHORT clamp_ms(ULONG ms) { return ms > 0xFFFF ? 0xFFFF : static_cast<USHORT>(ms); }

// Appends {type, length, value} at pos; false (nothing written) when it does not fit.
bool put_tlv(cora_writer& out, ULONG* pos, USHORT type, const UCHAR* value, ULONG length) {
    // The room check comes before any write, so a failed append leaves both the buffer and *pos as
    // they were.
    if (!out.fits(*pos, SCAN_TLV_HEADER_SIZE + length)) return false;
    out.u16(*pos, type);
    out.u16(*pos + 2, static_cast<USHORT>(length));
    if (length != 0) out.bytes(*pos + SCAN_TLV_HEADER_SIZE, value, length);
    *pos += SCAN_TLV_HEADER_SIZE + length;
    return true;
}

// Bytes the scan's vendor elements will take as TLVs.
ULONG vendor_tlv_bytes(const cora_private* priv) {
    // Counts only the slots with mask bit 0 set: each takes a TLV header plus the element's 2-byte
    // header plus its length byte ie[1].
    ULONG total = 0;
    for (const cora_vs_ie& slot : priv->role.vs_ie)
        if ((slot.mask & 1) != 0) total += SCAN_TLV_HEADER_SIZE + 2U + slot.ie[1];
    return total;
}

// Both times are set from the arguments; user channel lists pass the same value twice, the region
// list passes 0 as the minimum.
void set_entry(chan_scan_param_set* entry, UCHAR radio, UCHAR channel, UCHAR mode, USHORT min_ms, USHORT max_ms) {
    entry->radio_type = radio;
    entry->chan_number = channel;
    entry->scan_mode = mode;
    entry->min_scan_time = min_ms;
    entry->max_scan_time = max_ms;
}

}  // namespace

// Runs in the request's caller context; takes no lock.
cora_status wlan_scan_setup_scan_config(cora_private* priv, const wlan_user_scan_cfg* user_cfg,
                                        wlan_scan_cmd_config* cfg, UCHAR** chan_tlv, chan_scan_param_set* chan_list,
                                        ULONG* max_chan_per_scan, UCHAR* filtered_scan, UCHAR* scan_current_only) {
    // Writes every TLV except the channel list into cfg; from the first TLV that does not fit,
    // later appends are skipped through the fits chain and the call fails.
    ENTER();
    cora_adapter* adapter = priv->adapter;
    // The outputs are reset first, so they read zero on every failure path and for a request with
    // no user configuration.
    cfg->tlv_buf_len = 0;
    *filtered_scan = 0;
    *scan_current_only = 0;
    cora_writer out{cfg->tlv_buf, WLAN_SCAN_TLV_BUF_SIZE};
    ULONG pos = 0;
    bool fits = true;
    USHORT num_probes;
    if (user_cfg == nullptr) {
        // Without a user configuration the adapter's mode and probe count apply and the scan stays
        // unfiltered.
        cfg->bss_mode = static_cast<UCHAR>(adapter->scan_mode);
        num_probes = adapter->scan_probes;
    } else {
        cfg->bss_mode = user_cfg->bss_mode != 0 ? user_cfg->bss_mode : static_cast<UCHAR>(adapter->scan_mode);
        num_probes = user_cfg->num_probes != 0 ? user_cfg->num_probes : adapter->scan_probes;
        wlan_memcpy(adapter, cfg->specific_bssid, user_cfg->specific_bssid, CORA_MAC_ADDR_LEN);
        bool ssid_written = false;
        // Stops at the first entry with an empty SSID and max_len 0; an empty SSID with a nonzero
        // max_len is still written. For "abc" with max_len 0 the value is {0,'a','b','c',0},
        // length 5.
        for (ULONG i = 0; i < WLAN_USER_SCAN_SSID_SLOTS; ++i) {
            const wlan_user_scan_ssid& entry = user_cfg->ssid_list[i];
            const ULONG len = user_ssid_len(entry);
            if (len == 0 && entry.max_len == 0) break;
            UCHAR value[2 + CORA_MAX_SSID_LEN];
            value[0] = entry.max_len;
            wlan_memcpy(adapter, value + 1, entry.ssid, len);
            value[1 + len] = 0;
            fits = fits && put_tlv(out, &pos, TLV_TYPE_WILDCARD_SSID, value, len + 2);
            // The log gets its own terminated copy: the entry need not hold a zero byte.
            CHAR text[CORA_MAX_SSID_LEN + 1];
            wlan_memcpy(adapter, text, entry.ssid, len);
            text[len] = 0;
            // The logged length is len + 1, counting the terminating zero the TLV carries.
            PRINTM(CORA_PRINT_INFO, "Scan: ssid_list[%d]: %s, ssid_len: %d, Max_ssid_len: %d\n", static_cast<int>(i),
                   text, static_cast<int>(len + 1), entry.max_len);
            ssid_written = true;
        }
        // Any nonzero byte counts as a given BSSID; a filtered scan takes fewer channels per
        // command.
        bool bssid_given = false;
        for (UCHAR byte : user_cfg->specific_bssid) bssid_given = bssid_given || byte != 0;
        *filtered_scan = ssid_written || bssid_given ? 1 : 0;
    }
    *max_chan_per_scan = *filtered_scan != 0 ? SCAN_CHAN_PER_CMD_FILTERED : SCAN_CHAN_PER_CMD_UNFILTERED;

    // A probe count of zero, from both the user and the adapter, writes no TLV.
    if (num_probes != 0) {
        UCHAR value[2];
        wr_le16(value, num_probes);
        fits = fits && put_tlv(out, &pos, TLV_TYPE_NUM_PROBES, value, sizeof(value));
        PRINTM(CORA_PRINT_INFO, "Scan: num_probes = %d\n", num_probes);
    }
    UCHAR rates[CORA_SUPPORTED_RATES_LEN] = {};
    // An infrastructure interface (mode 1) takes its rates from config_bands, any other mode from
    // adhoc_start_band.
    const UCHAR band = priv->role.bss_mode == 1 ? adapter->config_bands : adapter->adhoc_start_band;
    ULONG rates_size = wlan_get_supported_rates(priv, priv->role.bss_mode, band, rates);
    if (rates_size > sizeof(rates)) rates_size = sizeof(rates);
    fits = fits && put_tlv(out, &pos, TLV_TYPE_RATES, rates, rates_size);
    PRINTM(CORA_PRINT_INFO, "SCAN_CMD: Rates size = %d\n", static_cast<int>(rates_size));
    // HT capabilities go out only when the firmware has 11n and a configured band is GN or AN.
    if ((adapter->fw_capability & FW_CAP_11N) != 0 && (adapter->config_bands & (BAND_GN | BAND_AN)) != 0) {
        UCHAR ht[SCAN_TLV_HEADER_SIZE + SCAN_HT_CAP_BODY_SIZE] = {};
        wr_le16(ht, TLV_TYPE_HT_CAP);
        wr_le16(ht + 2, SCAN_HT_CAP_BODY_SIZE);
        wlan_fill_cap_info(priv, ht, 1, adapter->config_bands);
        // Only the body is passed on: put_tlv writes its own header, and the local header serves
        // the hexdump of the complete TLV.
        fits = fits && put_tlv(out, &pos, TLV_TYPE_HT_CAP, ht + SCAN_TLV_HEADER_SIZE, SCAN_HT_CAP_BODY_SIZE);
        DBG_HEXDUMP(CORA_PRINT_CMD, "SCAN: HT_CAPABILITIES IE", ht, sizeof(ht));
    }
    // The vendor elements and the largest channel-list TLV of a slice must both still fit.
    const ULONG chan_tlv_room = SCAN_TLV_HEADER_SIZE + *max_chan_per_scan * sizeof(chan_scan_param_set);
    // The vendor TLVs are appended only when the largest channel-list TLV a slice may need still
    // fits after them, so wlan_scan_channel_list cannot run out of room for its channel entries.
    if (fits && pos + vendor_tlv_bytes(priv) + chan_tlv_room <= WLAN_SCAN_TLV_BUF_SIZE) {
        UCHAR* at = cfg->tlv_buf + pos;
        pos += wlan_cmd_append_vsie_tlv(priv, 1, &at);
    } else {
        fits = false;
    }
    if (!fits) {
        PRINTM(CORA_PRINT_ERROR, "Scan: TLVs do not fit the scan command\n");
        LEAVE();
        return CORA_STATUS_FAILURE;
    }
    *chan_tlv = cfg->tlv_buf + pos;

    // A user list is used when its first channel is nonzero and is read up to the first zero
    // channel or the last slot.
    if (user_cfg != nullptr && user_cfg->chan_list[0].chan_number != 0) {
        PRINTM(CORA_PRINT_INFO, "Scan: Using supplied channel list\n");
        const bool wfd_direct = wfd_direct_scan(priv, user_cfg);
        ULONG count = 0;
        for (ULONG i = 0; i < WLAN_USER_SCAN_CHAN_SLOTS && user_cfg->chan_list[i].chan_number != 0; ++i) {
            const wlan_user_scan_chan& entry = user_cfg->chan_list[i];
            UCHAR scan_type = entry.scan_type;
            // A radar channel is dropped from a Wi-Fi Direct group search and forced passive in
            // any other scan.
            if (entry.radio_type == SCAN_RADIO_TYPE_A && wlan_11h_radar_detect_required(priv, entry.chan_number)) {
                if (wfd_direct) continue;
                scan_type = USER_SCAN_PASSIVE;
            }
            const bool passive = scan_type == USER_SCAN_PASSIVE;
            USHORT time;
            // Time precedence: the entry's own time, clamped, then the passive time, then the
            // specific time for a filtered scan, then the active time.
            if (entry.scan_time != 0) time = clamp_ms(entry.scan_time);
            else if (passive) time = adapter->passive_scan_time;
            else if (*filtered_scan != 0) time = adapter->specific_scan_time;
            else time = adapter->active_scan_time;
            set_entry(&chan_list[count++], entry.radio_type, entry.chan_number, passive ? CHAN_SCAN_MODE_PASSIVE : 0,
                      time, time);
        }
        // A single requested channel equal to the current BSS channel marks a current-channel-only
        // scan.
        if (count == 1 && user_cfg->chan_list[0].chan_number == priv->role.curr_bss_params.channel) {
            PRINTM(CORA_PRINT_INFO, "Scan: Scanning current channel only\n");
            *scan_current_only = 1;
        }
    } else {
        PRINTM(CORA_PRINT_INFO, "Scan: Creating full region channel list\n");
        wlan_scan_create_channel_list(priv, user_cfg, chan_list, *filtered_scan);
    }
    LEAVE();
    return CORA_STATUS_SUCCESS;
}

// Runs in the request's caller context; takes no lock.
void wlan_scan_create_channel_list(cora_private* priv, const wlan_user_scan_cfg* user_cfg,
                                   chan_scan_param_set* chan_list, UCHAR filtered_scan) {
    ENTER();
    cora_adapter* adapter = priv->adapter;
    // With 802.11d in state 1 and no connection, the universal table stands in for the region
    // table.
    const bool state_11d = wlan_11d_get_state(priv) == 1;
    const region_chan* tables =
        state_11d && flag_read(priv->role.media_connected) == 0 ? adapter->universal_chan : adapter->region_chan_tbl;
    // Whole-band means the first user entry has channel 0 and the whole-band bit; want_bg then
    // keeps only the B and G tables, otherwise only the A table.
    const bool whole_band = user_cfg != nullptr && user_cfg->chan_list[0].chan_number == 0 &&
                            (user_cfg->chan_list[0].radio_type & SCAN_RADIO_TYPE_WHOLE_BAND) != 0;
    const bool want_bg = whole_band && (user_cfg->chan_list[0].radio_type & SCAN_RADIO_TYPE_BAND_MASK) == SCAN_RADIO_TYPE_BG;
    const bool wfd_direct = wfd_direct_scan(priv, user_cfg);
    ULONG revisit[3] = {0, 0, 0};
    // One entry always stays zero so the list ends.
    constexpr ULONG kLast = WLAN_SCAN_CHAN_LIST_ENTRIES - 1;
    ULONG count = 0;
    for (ULONG t = 0; t < 2; ++t) {
        const region_chan& rc = tables[t];
        if (rc.valid == 0 || rc.cfp == nullptr) continue;
        const bool band_a = rc.band == BAND_A;
        if (whole_band) {
            if (want_bg && rc.band != BAND_B && rc.band != BAND_G) continue;
            if (!want_bg && !band_a) continue;
        }
        for (ULONG j = 0; j < rc.num_cfp && count < kLast; ++j) {
            const UCHAR channel = static_cast<UCHAR>(rc.cfp[j].channel);
            const bool radar = band_a && wlan_11h_radar_detect_required(priv, channel) != 0;
            if (radar && wfd_direct) continue;
            // Any type other than passive becomes active; 802.11d may then turn an active channel
            // passive, and without 802.11d a radar channel is always passive.
            UCHAR scan_type = user_cfg != nullptr ? static_cast<UCHAR>(user_cfg->scan_type & 0xFF) : adapter->scan_type;
            scan_type = scan_type == USER_SCAN_PASSIVE ? USER_SCAN_PASSIVE : USER_SCAN_ACTIVE;
            if (scan_type == USER_SCAN_ACTIVE && state_11d)
                scan_type = wlan_11d_get_scan_type(adapter, rc.band, channel, &adapter->parsed_region_chan);
            if (radar && !state_11d) scan_type = USER_SCAN_PASSIVE;
            const bool passive = scan_type == USER_SCAN_PASSIVE;
            USHORT max_ms;
            // A time on the first user entry applies to every channel of the region list.
            if (user_cfg != nullptr && user_cfg->chan_list[0].scan_time != 0)
                max_ms = clamp_ms(user_cfg->chan_list[0].scan_time);
            else
                max_ms = passive ? adapter->passive_scan_time : adapter->active_scan_time;
            UCHAR mode = passive ? CHAN_SCAN_MODE_PASSIVE : 0;
            // A filtered scan overrides the time with the specific time and sets the
            // disable-filter bit, whether the channel is active or passive.
            if (filtered_scan != 0) {
                max_ms = adapter->specific_scan_time;
                mode |= CHAN_SCAN_MODE_DISABLE_FILTER;
            }
            set_entry(&chan_list[count++], band_a ? SCAN_RADIO_TYPE_A : SCAN_RADIO_TYPE_BG, channel, mode, 0, max_ms);
            if (!wfd_direct) continue;
            // Each counter grows by the scanned time of every channel except its own social
            // channel. With channels 1, 2, 3 at 30 ms each, the counters reach 60, 90, 90, so
            // channel 6 is inserted after channel 3 and its counter returns to 0.
            for (ULONG k = 0; k < 3; ++k)
                if (band_a || channel != kSocialChannels[k]) revisit[k] += max_ms;
            // At most one social channel is inserted after each region channel, and its own time
            // is not counted.
            for (ULONG k = 0; k < 3 && count < kLast; ++k) {
                if (revisit[k] < kWfdRevisitMs) continue;
                revisit[k] = 0;
                set_entry(&chan_list[count++], SCAN_RADIO_TYPE_BG, kSocialChannels[k], CHAN_SCAN_MODE_DISABLE_FILTER, 0,
                          adapter->specific_scan_time);
                break;
            }
        }
    }
    LEAVE();
}

// Runs in the request's caller context; wlan_prepare_cmd takes the queue locks.
cora_status wlan_scan_channel_list(cora_private* priv, cora_ioctl_req* request, ULONG max_chan_per_scan,
                                   UCHAR filtered_scan, wlan_scan_cmd_config* cfg, UCHAR* chan_tlv,
                                   chan_scan_param_set* chan_list, UCHAR last_pass) {
    ENTER();
    // Every failure sets the request's status to scan-failed when there is a request; slices
    // queued before the failure stay queued, and wlan_scan_networks cancels them.
    auto fail = [request]() {
        if (request != nullptr) request->status_word = CORA_ERROR_SCAN_FAILED;
        LEAVE();
        return CORA_STATUS_FAILURE;
    };
    if (cfg == nullptr || chan_tlv == nullptr || chan_list == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "Scan: Null detect: %p, %p, %p\n", static_cast<void*>(cfg),
               static_cast<void*>(chan_tlv), static_cast<void*>(chan_list));
        return fail();
    }
    // An empty list fails and queues nothing.
    if (chan_list[0].chan_number == 0) {
        PRINTM(CORA_PRINT_ERROR, "Scan: No channel configured\n");
        return fail();
    }
    // The offset of the channel-list TLV; each slice rewrites its entries and length from here in
    // the same cfg.
    const ULONG tlv_at = static_cast<ULONG>(chan_tlv - cfg->tlv_buf);
    if (tlv_at > WLAN_SCAN_TLV_BUF_SIZE) return fail();
    cora_writer out{cfg->tlv_buf, WLAN_SCAN_TLV_BUF_SIZE};
    // The type is written once; only the length and entries change from slice to slice.
    out.u16(tlv_at, TLV_TYPE_CHANLIST);
    ULONG next = 0;
    while (next < WLAN_SCAN_CHAN_LIST_ENTRIES && chan_list[next].chan_number != 0) {
        ULONG tlv_len = 0;
        ULONG count = 0;
        ULONG time_sum = 0;
        for (;;) {
            const chan_scan_param_set& e = chan_list[next];
            PRINTM(CORA_PRINT_INFO, "Scan: Chan(%3d), Radio(%d), Mode(%d,%d), Dur(%d)\n", e.chan_number, e.radio_type,
                   e.scan_mode & CHAN_SCAN_MODE_PASSIVE, (e.scan_mode & CHAN_SCAN_MODE_DISABLE_FILTER) != 0 ? 1 : 0,
                   static_cast<int>(e.max_scan_time));
            // Each entry is packed field by field into the command buffer, and the room check
            // stops the scan before any partial entry.
            const ULONG at = tlv_at + SCAN_TLV_HEADER_SIZE + tlv_len;
            if (!out.fits(at, sizeof(chan_scan_param_set))) return fail();
            out.u8(at, e.radio_type);
            out.u8(at + 1, e.chan_number);
            out.u8(at + 2, e.scan_mode);
            out.u16(at + 3, e.min_scan_time);
            out.u16(at + 5, e.max_scan_time);
            tlv_len += sizeof(chan_scan_param_set);
            // The length and tlv_buf_len are rewritten after each entry, so the TLV always matches
            // the entries written so far.
            out.u16(tlv_at + 2, static_cast<USHORT>(tlv_len));
            cfg->tlv_buf_len = tlv_at + SCAN_TLV_HEADER_SIZE + tlv_len;
            time_sum += e.max_scan_time;
            ++count;
            ++next;
            // A slice ends at the list's end or at max_chan_per_scan entries. Unfiltered, it also
            // ends at a social channel: channels 1, 2, 3, 6 go out as {1}, {2, 3}, {6}.
            if (next >= WLAN_SCAN_CHAN_LIST_ENTRIES || chan_list[next].chan_number == 0) break;
            if (count >= max_chan_per_scan) break;
            if (filtered_scan == 0 && (is_social(e.chan_number) || is_social(chan_list[next].chan_number))) break;
        }
        // A slice whose summed maximum times pass the limit fails the whole request.
        if (time_sum > SCAN_SLICE_TIME_LIMIT_MS) {
            PRINTM(CORA_PRINT_ERROR, "Total scan time %d ms is over limit (%d ms), scan skipped\n",
                   static_cast<int>(time_sum), static_cast<int>(SCAN_SLICE_TIME_LIMIT_MS));
            return fail();
        }
        // Only the final slice of the last pass carries the request, so it is completed once,
        // after every slice of the scan.
        const bool last = next >= WLAN_SCAN_CHAN_LIST_ENTRIES || chan_list[next].chan_number == 0;
        cora_ioctl_req* carried = last && last_pass != 0 ? request : nullptr;
        if (wlan_prepare_cmd(priv, HostCmd_CMD_802_11_SCAN, HOST_CMD_ACT_SET, 0, carried, cfg) != CORA_STATUS_SUCCESS)
            return fail();
    }
    LEAVE();
    return CORA_STATUS_SUCCESS;
}
