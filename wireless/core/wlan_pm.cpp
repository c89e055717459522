// Power save: the power-save mode command and response, the sleep-confirm exchange, host sleep and the version query.
#include "cora_internal.h"
#include "wlan_shared.h"

namespace {

constexpr USHORT TLV_TYPE_PS_PARAM = 0x0172;
constexpr USHORT TLV_TYPE_AUTO_DS_PARAM = 0x0171;
constexpr USHORT TLV_TYPE_UAP_SLEEP_PARAM = 0x016a;
constexpr USHORT TLV_TYPE_UAP_INACT_PARAM = 0x016b;
// Seven 16-bit values make up this TLV's body (see the loop below), so 14 is 7 × 2 bytes.
constexpr ULONG PS_PARAM_TLV_LEN = 14;
// Each micro-AP TLV body is three 32-bit values, so 12 is 3 × 4 bytes.
constexpr ULONG UAP_PARAM_TLV_LEN = 12;
// The command header, the action at HOST_CMD_OFF_ACTION and the bitmap at offset 10 end here, so
// any TLVs start at byte 12.
constexpr ULONG PS_MODE_FIXED_SIZE = 12;

// Bits of the record's flags byte. On send they choose which micro-AP TLVs go out; on a GET reply
// they report which TLVs came back.
constexpr UCHAR PS_PARAM_FLAG_SLEEP = 0x02;
constexpr UCHAR PS_PARAM_FLAG_INACT = 0x04;

// Sub-command ids that wlan_ret_ps_mode compares against when a GET_PS reply has to fill a request
// payload.
constexpr ULONG OID_PM_CFG_IEEE_PS = 0x90001;
constexpr ULONG OID_PM_CFG_UAP_MODE = 0x90008;

// Driver-wide count of sleep confirms, for the progress marks.
ULONG g_sleep_confirm_marks = 0;

// The transfers that post work for the main process are not kept, so the receive path does not kick for them.
void ask_main_pass(cora_adapter* adapter) {
    // With no kick callback, nothing else happens here. The posted flag stays set until some later
    // main-process pass takes it.
    if (adapter->callbacks.os_main_process_kick != nullptr) adapter->callbacks.os_main_process_kick(adapter->os_handle);
}

}  // namespace

// DIS_PS and GET_PS send only the fixed 12 bytes. EN_PS appends one TLV per requested feature, in
// a fixed order: STA, auto deep sleep, micro-AP sleep, micro-AP inactivity. For example, STA_PS
// plus AUTO_DS gives a size of 12 + (TLV_HEADER_SIZE + 14) + (TLV_HEADER_SIZE + 2).
cora_status wlan_cmd_ps_mode(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, USHORT ps_bitmap, const void* data_buf) {
    cora_adapter* adapter = priv->adapter;
    PRINTM(CORA_PRINT_CMD, "PS Command: action = 0x%x, bitmap = 0x%x\n", cmd_action, ps_bitmap);
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_PS_MODE_ENH);
    if (cmd_action == DIS_PS || cmd_action == GET_PS) {
        w.u16(HOST_CMD_OFF_ACTION, cmd_action);
        w.u16(10, ps_bitmap);
        w.u16(HOST_CMD_OFF_SIZE, PS_MODE_FIXED_SIZE);
        return CORA_STATUS_SUCCESS;
    }
    if (cmd_action != EN_PS) {
        // An action the firmware does not know would go out as an empty command; refuse it here instead.
        PRINTM(CORA_PRINT_ERROR, "PS Command: unknown action 0x%x\n", cmd_action);
        return CORA_STATUS_FAILURE;
    }
    // data_buf may be null. Auto deep sleep then sends an idle time of 0, and the micro-AP TLVs
    // are skipped entirely.
    const auto* record = static_cast<const UCHAR*>(data_buf);
    w.u16(HOST_CMD_OFF_ACTION, cmd_action);
    w.u16(10, ps_bitmap);
    ULONG pos = PS_MODE_FIXED_SIZE;
    if ((ps_bitmap & BITMAP_STA_PS) != 0) {
        w.u16(pos, TLV_TYPE_PS_PARAM);
        w.u16(pos + 2, PS_PARAM_TLV_LEN);
        // The array order is the order on the wire. Reordering it changes which adapter field the
        // firmware reads as which parameter.
        const USHORT values[] = {adapter->null_pkt_interval, adapter->multiple_dtim, adapter->bcn_miss_time_out,
                                 adapter->local_listen_interval, adapter->adhoc_awake_period, adapter->ps_param_mode,
                                 adapter->delay_to_ps};
        for (ULONG i = 0; i < 7; ++i) w.u16(pos + TLV_HEADER_SIZE + 2 * i, values[i]);
        pos += TLV_HEADER_SIZE + PS_PARAM_TLV_LEN;
    }
    if ((ps_bitmap & BITMAP_AUTO_DS) != 0) {
        w.u16(pos, TLV_TYPE_AUTO_DS_PARAM);
        w.u16(pos + 2, 2);
        w.u16(pos + TLV_HEADER_SIZE,
              record != nullptr ? rd_le16(record + offsetof(ps_param_record, idle_time)) : static_cast<USHORT>(0));
        pos += TLV_HEADER_SIZE + 2;
    }
    // The micro-AP bitmap bits alone add nothing. Each TLV is sent only if its flag bit is set in
    // the caller's record.
    if ((ps_bitmap & (BITMAP_UAP_INACT_PS | BITMAP_UAP_DTIM_PS)) != 0 && record != nullptr) {
        const UCHAR flags = record[offsetof(ps_param_record, flags)];
        if ((flags & PS_PARAM_FLAG_SLEEP) != 0) {
            w.u16(pos, TLV_TYPE_UAP_SLEEP_PARAM);
            w.u16(pos + 2, UAP_PARAM_TLV_LEN);
            for (ULONG i = 0; i < 3; ++i)
                w.u32(pos + TLV_HEADER_SIZE + 4 * i, rd_le32(record + offsetof(ps_param_record, sleep_param) + 4 * i));
            pos += TLV_HEADER_SIZE + UAP_PARAM_TLV_LEN;
        }
        if ((flags & PS_PARAM_FLAG_INACT) != 0) {
            w.u16(pos, TLV_TYPE_UAP_INACT_PARAM);
            w.u16(pos + 2, UAP_PARAM_TLV_LEN);
            for (ULONG i = 0; i < 3; ++i)
                w.u32(pos + TLV_HEADER_SIZE + 4 * i, rd_le32(record + offsetof(ps_param_record, inact_param) + 4 * i));
            pos += TLV_HEADER_SIZE + UAP_PARAM_TLV_LEN;
        }
    }
    // The size covers the header and every appended TLV. Failure is reported only through w.ok,
    // which is checked once after all writes.
    w.u16(HOST_CMD_OFF_SIZE, static_cast<USHORT>(pos));
    return w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

// Applies the echoed action and bitmap to adapter state. It fails only when those two fields can't
// be read. An unknown action changes nothing and still succeeds.
cora_status wlan_ret_ps_mode(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    cora_adapter* adapter = priv->adapter;
    cora_reader r = resp_reader(resp);
    USHORT action = 0;
    USHORT bitmap = 0;
    if (!r.u16(HOST_CMD_OFF_ACTION, &action) || !r.u16(10, &bitmap)) return CORA_STATUS_FAILURE;
    PRINTM(CORA_PRINT_INFO, "CMD_RESP: PS_MODE cmd reply result=%#x action=0x%X\n", cmd_result(resp), action);
    if (action == EN_PS) {
        if ((bitmap & BITMAP_AUTO_DS) != 0) {
            adapter->auto_deep_sleep_enabled = 1;
            PRINTM(CORA_PRINT_CMD, "Enabled auto deep sleep\n");
        }
        if ((bitmap & BITMAP_STA_PS) != 0) {
            PRINTM(CORA_PRINT_CMD, "Enabled STA power save\n");
            // uapsd mode is tied to a nonzero sleep_period. Without one, enabling STA power save
            // leaves uapsd_ps_mode untouched.
            if (adapter->sleep_period != 0) {
                PRINTM(CORA_PRINT_CMD, "Setting uapsd/pps mode to TRUE\n");
                adapter->uapsd_ps_mode = 1;
            }
        }
        if ((bitmap & (BITMAP_UAP_INACT_PS | BITMAP_UAP_DTIM_PS)) != 0) {
            adapter->ps_mode = 1;
            PRINTM(CORA_PRINT_CMD, "Enabled uAP power save\n");
        }
    } else if (action == DIS_PS) {
        if ((bitmap & BITMAP_AUTO_DS) != 0) {
            adapter->auto_deep_sleep_enabled = 0;
            PRINTM(CORA_PRINT_CMD, "Disabled auto deep sleep\n");
        }
        if ((bitmap & BITMAP_STA_PS) != 0) {
            PRINTM(CORA_PRINT_CMD, "Disabled STA power save\n");
            if (adapter->sleep_period != 0) {
                // Leaving uapsd mode also drops any pending null packet and unblocks transmission,
                // so traffic isn't left held after power save ends.
                flag_write(adapter->null_packet_due, 0);
                adapter->tx_blocked = 0;
                adapter->uapsd_ps_mode = 0;
            }
        }
        if ((bitmap & (BITMAP_UAP_INACT_PS | BITMAP_UAP_DTIM_PS)) != 0) {
            adapter->ps_mode = 0;
            PRINTM(CORA_PRINT_CMD, "Disabled uAP power save\n");
        }
    } else if (action == GET_PS) {
        adapter->ps_mode = (bitmap & 0x0310) != 0 ? 1 : 0;
        PRINTM(CORA_PRINT_CMD, "ps_bitmap=0x%x\n", bitmap);
        if (request != nullptr) {
            cora_writer out = req_writer(request);
            const ULONG sub = req_sub_command(request);
            if (sub == OID_PM_CFG_IEEE_PS) {
                // Reports bit 4 of the bitmap as 0 or 1 at payload offset 4. For example, bitmap
                // 0x0010 gives 1 and 0x0000 gives 0.
                out.u32(4, (bitmap >> 4) & 1U);
            } else if (sub == OID_PM_CFG_UAP_MODE) {
                constexpr ULONG base = 4;  // the micro-AP power-save record behind the sub-command id
                USHORT flags = 1;
                // Inactivity wins over DTIM: both bits set gives 2, DTIM alone gives 1, neither
                // gives 0. The value is stored in the record's idle_time slot.
                USHORT mode = (bitmap & BITMAP_UAP_INACT_PS) != 0 ? 2 : (bitmap & BITMAP_UAP_DTIM_PS) != 0 ? 1 : 0;
                ULONG pos = PS_MODE_FIXED_SIZE;
                // Walks the reply's TLVs from byte 12 and stops when a header or its declared body
                // doesn't fit. Unknown types are stepped over by their length. Values are copied
                // only for the two micro-AP types with a body of at least 12 bytes.
                while (r.has(pos, TLV_HEADER_SIZE)) {
                    const USHORT type = r.at16(pos);
                    const USHORT len = r.at16(pos + 2);
                    if (!r.has(pos + TLV_HEADER_SIZE, len)) break;
                    ULONG dest = 0;
                    if (type == TLV_TYPE_UAP_SLEEP_PARAM) {
                        // flags starts at 1 and gains a bit per TLV found. For example, a reply
                        // carrying only a sleep TLV yields 0x03.
                        flags |= PS_PARAM_FLAG_SLEEP;
                        dest = base + offsetof(ps_param_record, sleep_param);
                    } else if (type == TLV_TYPE_UAP_INACT_PARAM) {
                        flags |= PS_PARAM_FLAG_INACT;
                        dest = base + offsetof(ps_param_record, inact_param);
                    }
                    if (dest != 0 && len >= UAP_PARAM_TLV_LEN)
                        for (ULONG i = 0; i < 3; ++i) out.u32(dest + 4 * i, r.at32(pos + TLV_HEADER_SIZE + 4 * i));
                    pos += TLV_HEADER_SIZE + len;
                }
                out.u16(base + offsetof(ps_param_record, flags), flags);
                out.u16(base + offsetof(ps_param_record, idle_time), mode);
            }
        }
    }
    return CORA_STATUS_SUCCESS;
}

// A sleep confirm is sent only when nothing is being downloaded, no command is in flight, and no
// command response, event or received data is pending. Otherwise the delay is logged with D, C and
// R markers for whichever conditions held, and a later call has to retry.
void wlan_check_ps_cond(cora_adapter* adapter) {
    const bool waiting = flag_read(adapter->cmd_resp_received) || flag_read(adapter->event_received) ||
                         !util_list_empty(&adapter->rx_data_q);
    const bool in_flight = wlan_cmd_in_flight(adapter);
    if (!flag_read(adapter->cmd_sent) && !in_flight && !waiting) {
        wlan_dnld_sleep_confirm_cmd(adapter);
        return;
    }
    PRINTM(CORA_PRINT_CMD, "Delay Sleep Confirm (%s%s%s)\n", flag_read(adapter->cmd_sent) ? "D" : "",
           in_flight ? "C" : "", waiting ? "R" : "");
}

// Sends a fresh copy of the prepared template in adapter->sleep_cfm_buf. Only the sequence number
// is restamped, so the template stays reusable for the next confirm. The template's resp_ctrl
// decides whether a response is awaited.
cora_status wlan_dnld_sleep_confirm_cmd(cora_adapter* adapter) {
    cora_buffer* prepared = adapter->sleep_cfm_buf;
    cora_private* first = wlan_find_priv_by_role(adapter, CORA_BSS_ROLE_ANY);
    if (prepared == nullptr || first == nullptr) return CORA_STATUS_FAILURE;
    UCHAR* transfer = cora_buffer_bytes(prepared);
    UCHAR* cmd = transfer + offsetof(sleep_confirm_transfer, header);
    cmd_set_seq(cmd, wlan_next_cmd_seq(adapter, first));
    DBG_HEXDUMP(0x00020000, "SLEEP_CFM", cmd, SLEEP_CFM_CMD_SIZE);
    const USHORT resp_ctrl = rd_le16(transfer + offsetof(sleep_confirm_transfer, resp_ctrl));

    cora_buffer* out = wlan_alloc_cora_buffer(adapter, SLEEP_CFM_TRANSFER_SIZE, 0, CORA_ALLOC_FROM_MEMORY);
    if (out == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "Failed to allocate sleep confirm buffers\n");
        return CORA_STATUS_FAILURE;
    }
    out->buffer_type = CORA_BUF_TYPE_CMD;
    wlan_memcpy(adapter, cora_buffer_bytes(out), transfer, SLEEP_CFM_TRANSFER_SIZE);
    out->data_len = SLEEP_CFM_TRANSFER_SIZE;
    cora_status ret = CORA_STATUS_FAILURE;
    if (adapter->callbacks.os_write_data_async != nullptr)
        ret = adapter->callbacks.os_write_data_async(adapter->os_handle, out, CORA_USB_EP_CMD_EVENT);
    // The new buffer is freed here only when the write returned a status outside this list. For
    // listed statuses it is treated as handed over.
    const bool taken = ret == CORA_STATUS_SUCCESS || ret == CORA_STATUS_PENDING || ret == CORA_STATUS_RESOURCE ||
                       ret == CORA_STATUS_PENDING_NO_RESOURCE || ret == CORA_STATUS_FAILURE;
    if (!taken) wlan_free_cora_buffer(adapter, out);
    // Only a confirm that actually left may move the device towards sleep; otherwise the next pass tries again.
    if (ret != CORA_STATUS_SUCCESS && ret != CORA_STATUS_PENDING && ret != CORA_STATUS_PENDING_NO_RESOURCE) {
        PRINTM(CORA_PRINT_ERROR, "SLEEP_CFM: failed\n");
        adapter->dbg.num_sleep_cfm_failure++;
        return CORA_STATUS_FAILURE;
    }
    // A micro-AP, or a confirm with resp_ctrl 1, waits in SLEEP_CFM for the firmware's answer. Any
    // other confirm goes straight to SLEEP.
    if (first->bss_role == CORA_BSS_ROLE_UAP) {
        flag_write(adapter->ps_state, PS_STATE_SLEEP_CFM);
    } else if (resp_ctrl == 1) {
        flag_write(adapter->ps_state, PS_STATE_SLEEP_CFM);
    } else {
        flag_write(adapter->ps_state, PS_STATE_SLEEP);
        // No answer will come on this path. So if host sleep is configured and no sleep_period is
        // set, wake-up is requested and host sleep is activated now.
        if (flag_read(adapter->hs_configured) && adapter->sleep_period == 0) {
            flag_write(adapter->wakeup_requested, 1);
            wlan_host_sleep_activated_event(wlan_find_priv_by_role(adapter, CORA_BSS_ROLE_STA), 1);
        }
    }
    PRINTM(CORA_PRINT_EVENT, "+");
    // The counter is shared across adapters, so every 16th confirm driver-wide ends the line of
    // '+' marks.
    if (++g_sleep_confirm_marks % 16 == 0) PRINTM(CORA_PRINT_EVENT, "\n");
    return ret;
}

// length is the full received length, while resp holds at most the header. An empty or
// shorter-than-header answer is only logged.
void wlan_process_sleep_confirm_resp(cora_adapter* adapter, UCHAR* resp, ULONG length) {
    if (length == 0) {
        PRINTM(CORA_PRINT_ERROR, "Command size is 0\n");
        return;
    }
    if (length < HOST_CMD_HEADER_SIZE) {
        PRINTM(CORA_PRINT_ERROR, "Sleep confirm response too short: %d\n", static_cast<int>(length));
        return;
    }
    // The masked code and the low byte of the sequence are written back into resp before the code
    // is compared.
    const USHORT code = cmd_code(resp) & HOST_CMD_CODE_MASK;
    cmd_set_code(resp, code);
    cmd_set_seq(resp, cmd_seq(resp) & 0x00FF);
    const USHORT result = cmd_result(resp);
    if (code != HostCmd_CMD_PS_MODE_ENH) {
        PRINTM(CORA_PRINT_ERROR, "Received unexpected response for command %x, result = %x\n", code, result);
        return;
    }
    PRINTM(CORA_PRINT_EVENT, "Sleep Confirm cmd response result: %d\n", result);
    // Result 0 completes the sleep. Any other result returns the state to AWAKE and withdraws the
    // wake-up request, so the next wlan_check_ps_cond pass may confirm again.
    if (result == 0) {
        flag_write(adapter->wakeup_requested, 1);
        if (flag_read(adapter->hs_configured))
            wlan_host_sleep_activated_event(wlan_find_priv_by_role(adapter, CORA_BSS_ROLE_ANY), 1);
        flag_write(adapter->ps_state, PS_STATE_SLEEP);
    } else {
        PRINTM(CORA_PRINT_ERROR, "Sleep confirm command failed\n");
        flag_write(adapter->wakeup_requested, 0);
        flag_write(adapter->ps_state, PS_STATE_AWAKE);
    }
}

// A later answer replaces one not yet taken; a pass is asked for. Runs at DISPATCH; takes main_proc_lock.
void wlan_post_sleep_confirm_resp(cora_adapter* adapter, const UCHAR* resp, ULONG length) {
    // Only header bytes are kept, but the full length is stored so the later length checks see the
    // true size. For example, a 3-byte answer copies 3 bytes and is later rejected as too short.
    const ULONG kept = length < HOST_CMD_HEADER_SIZE ? length : HOST_CMD_HEADER_SIZE;
    wlan_spin_lock(adapter, adapter->main_proc_lock);
    // Zeroing first keeps a short answer from mixing with bytes left by an earlier one.
    wlan_memset(adapter, adapter->sleep_cfm_resp, 0, sizeof(adapter->sleep_cfm_resp));
    if (kept != 0) wlan_memcpy(adapter, adapter->sleep_cfm_resp, resp, kept);
    adapter->sleep_cfm_resp_len = length;
    flag_write(adapter->sleep_cfm_resp_posted, 1);
    wlan_spin_unlock(adapter, adapter->main_proc_lock);
    ask_main_pass(adapter);
}

// Main process; takes main_proc_lock to take the answer.
void wlan_take_sleep_confirm_resp(cora_adapter* adapter) {
    // The header is copied out under the lock, so processing runs without holding main_proc_lock.
    UCHAR resp[HOST_CMD_HEADER_SIZE] = {};
    wlan_spin_lock(adapter, adapter->main_proc_lock);
    const bool posted = flag_read(adapter->sleep_cfm_resp_posted) != 0;
    const ULONG length = adapter->sleep_cfm_resp_len;
    if (posted) wlan_memcpy(adapter, resp, adapter->sleep_cfm_resp, sizeof(resp));
    // The flag is cleared even when nothing was posted, so each posted answer is handled at most
    // once.
    flag_write(adapter->sleep_cfm_resp_posted, 0);
    wlan_spin_unlock(adapter, adapter->main_proc_lock);
    // Only the header is read: a longer answer's length is kept for its checks alone. An answer that a host-sleep
    // cancel overtook (the device is awake again) is not for this state any more.
    if (posted && flag_read(adapter->ps_state) == PS_STATE_SLEEP_CFM)
        wlan_process_sleep_confirm_resp(adapter, resp, length);
}

// A null priv does nothing. Deactivation clears the flag, reports it and restarts timers.
// Activation needs hs_configured; it then sets HS standby and no-drop on every BSS, cancels
// pending commands, reports activation and stops timers.
void wlan_host_sleep_activated_event(cora_private* priv, UCHAR activated) {
    if (priv == nullptr) return;
    cora_adapter* adapter = priv->adapter;
    if (activated == 0) {
        PRINTM(CORA_PRINT_EVENT, "hs_deactived\n");
        flag_write(adapter->hs_activated, 0);
        wlan_recv_event(priv, CORA_EVENT_ID_DRV_HS_DEACTIVATED, nullptr);
        cora_start_timers(adapter);
        return;
    }
    if (!flag_read(adapter->hs_configured)) {
        PRINTM(CORA_PRINT_WARN, "hs_activated: HS not configured !!!\n");
        return;
    }
    flag_write(adapter->hs_activated, 1);
    flag_write(adapter->hw_status, CORA_HW_HS_STANDBY);
    wlan_set_no_drop_all_bss(adapter, 1);
    PRINTM(CORA_PRINT_EVENT, "hs_activated\n");
    // Pending commands are dropped before the activation event is raised.
    wlan_cancel_bss_pending_cmds(adapter, CORA_ALL_BSS);
    wlan_recv_event(priv, CORA_EVENT_ID_DRV_HS_ACTIVATED, nullptr);
    cora_stop_timers(adapter);
}

void wlan_auto_cancel_host_sleep(cora_adapter* adapter) {
    PRINTM(CORA_PRINT_INFO, "Auto canceling host sleep since there is some interrupt from the firmware\n");
    if (flag_read(adapter->hs_gap) == 0xff) wlan_pm_wakeup_card(adapter);
    // hs_configured is cleared as well, so later sleep confirms don't reactivate host sleep until
    // an HS_CFG reply sets it again.
    flag_write(adapter->hs_activated, 0);
    flag_write(adapter->hs_configured, 0);
    wlan_host_sleep_activated_event(wlan_find_priv_by_role(adapter, CORA_BSS_ROLE_ANY), 0);
}

// Only the flag and a kick happen here. The cancel itself runs in wlan_take_auto_cancel_host_sleep
// on the main-process pass.
void wlan_post_auto_cancel_host_sleep(cora_adapter* adapter) {
    flag_write(adapter->hs_cancel_posted, 1);
    ask_main_pass(adapter);
}

void wlan_take_auto_cancel_host_sleep(cora_adapter* adapter) {
    // The posted flag is consumed here. A cancel posted after host sleep already ended is dropped.
    if (flag_change(adapter->hs_cancel_posted, 0) && flag_read(adapter->hs_activated))
        wlan_auto_cancel_host_sleep(adapter);
}

// Reads conditions at offset 10, gpio at 14 and gap at 15. All-ones conditions means cancel:
// configuration is cleared, and host sleep is deactivated if active. Any other value marks it
// configured and activates it at once.
cora_status wlan_ret_802_11_hs_cfg(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)request;
    if (priv == nullptr) return CORA_STATUS_FAILURE;
    cora_adapter* adapter = priv->adapter;
    cora_reader r = resp_reader(resp);
    ULONG conditions = 0;
    UCHAR gpio = 0;
    UCHAR gap = 0;
    if (!r.u32(10, &conditions) || !r.u8(14, &gpio) || !r.u8(15, &gap)) return CORA_STATUS_FAILURE;
    PRINTM(CORA_PRINT_CMD, "CMD_RESP: HS_CFG cmd reply result=%#x, conditions=0x%x gpio=0x%x gap=0x%x\n",
           cmd_result(resp), conditions, gpio, gap);
    if (conditions == 0xFFFFFFFF) {
        adapter->ba_flush_flag = 0;
        flag_write(adapter->hs_configured, 0);
        if (flag_read(adapter->hs_activated)) wlan_host_sleep_activated_event(priv, 0);
    } else {
        flag_write(adapter->hs_configured, 1);
        wlan_host_sleep_activated_event(priv, 1);
    }
    return CORA_STATUS_SUCCESS;
}

// Runs when the host-sleep activation timer fires. It marks the timer unarmed and raises a
// debug-dump event on the first BSS found.
void wlan_cmd_hs_timeout(void* context) {
    auto* adapter = static_cast<cora_adapter*>(context);
    flag_write(adapter->hs_timer.armed, 0);
    PRINTM(CORA_PRINT_ERROR, "HS Activation TIMEOUT !!!\n");
    wlan_recv_event(wlan_find_priv_by_role(adapter, CORA_BSS_ROLE_ANY), CORA_EVENT_ID_DRV_DBG_DUMP, nullptr);
}

// Only the code, the fixed size of 137 and one selector byte are written. The selector is
// data_buf's first byte, or 0 when data_buf is null.
cora_status wlan_cmd_ver_ext(UCHAR* cmd_buf, const void* data_buf) {
    constexpr USHORT kVerExtSize = 137;
    cmd_set_code(cmd_buf, HostCmd_CMD_VER_EXT);
    cmd_set_size(cmd_buf, kVerExtSize);
    cmd_buf[HOST_CMD_OFF_ACTION] = data_buf != nullptr ? *static_cast<const UCHAR*>(data_buf) : 0;
    return CORA_STATUS_SUCCESS;
}

// A null request succeeds without output. The payload gets the selector as a 32-bit value at
// offset 4, and up to 128 version bytes at offset 8, copied from response offset 9.
cora_status wlan_ret_ver_ext(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    if (request == nullptr) return CORA_STATUS_SUCCESS;
    constexpr ULONG kVersionLen = 128;
    cora_reader r = resp_reader(resp);
    cora_writer out = req_writer(request);
    UCHAR selector = 0;
    if (r.u8(HOST_CMD_OFF_ACTION, &selector)) out.u32(4, selector);
    // The text is copied as far as the response carries it and the payload has room.
    for (ULONG i = 0; i < kVersionLen && r.has(9 + i, 1) && out.fits(8 + i, 1); ++i) out.u8(8 + i, r.at8(9 + i));
    return CORA_STATUS_SUCCESS;
}
