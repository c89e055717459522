// 802.11n commands: transmit buffer size, A-MSDU aggregation control, the 0x0119 configuration, and the rest of 802.11n.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "cora_ioctl.h"
#include "wlan_util.h"

namespace {

constexpr USHORT RECFG_TX_BUF_SIZE = 12;
constexpr USHORT AMSDU_AGGR_CTRL_SIZE = 14;
constexpr USHORT CFG_0x119_SIZE = 14;

}  // namespace

cora_status wlan_cmd_recfg_tx_buf(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf) {
    (void)priv;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_RECFG_TX_BUF);
    w.u16(HOST_CMD_OFF_SIZE, RECFG_TX_BUF_SIZE);
    w.u16(HOST_CMD_OFF_ACTION, cmd_action);
    USHORT size = 0;
    if (cmd_action == HOST_CMD_ACT_SET && data_buf != nullptr) {
        size = rd_le16(static_cast<const UCHAR*>(data_buf));
        PRINTM(CORA_PRINT_CMD, "set tx_buf = %d\n", size);
    }
    w.u16(10, size);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_recfg_tx_buf(cora_private* priv, UCHAR* resp) {
    cora_adapter* adapter = priv->adapter;
    USHORT size = 0;
    if (!resp_reader(resp).u16(10, &size)) return CORA_STATUS_FAILURE;
    adapter->tx_buf_size = size;
    adapter->curr_tx_buf_size = size;
    PRINTM(CORA_PRINT_CMD, "max_tx_buf_size=%d, tx_buf_size=%d\n", adapter->max_tx_buf_size, size);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_cmd_amsdu_aggr_ctrl(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf) {
    (void)priv;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_AMSDU_AGGR_CTRL);
    w.u16(HOST_CMD_OFF_SIZE, AMSDU_AGGR_CTRL_SIZE);
    w.u16(HOST_CMD_OFF_ACTION, cmd_action);
    if (cmd_action == HOST_CMD_ACT_SET && data_buf != nullptr) w.u16(10, rd_le16(static_cast<const UCHAR*>(data_buf)));
    w.u16(12, 0);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_amsdu_aggr_ctrl(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    if (request == nullptr) return CORA_STATUS_SUCCESS;
    cora_reader r = resp_reader(resp);
    cora_writer out = req_writer(request);
    USHORT enable = 0;
    USHORT curr_size = 0;
    if (r.u16(10, &enable)) out.u16(4, enable);
    if (r.u16(12, &curr_size)) out.u16(6, curr_size);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_cmd_0x119_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf) {
    (void)priv;
    if (cmd_action != HOST_CMD_ACT_SET || data_buf == nullptr) return CORA_STATUS_NOSUPPORT;
    const auto* bytes = static_cast<const UCHAR*>(data_buf);
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_0x119_CFG);
    w.u16(HOST_CMD_OFF_SIZE, CFG_0x119_SIZE);
    w.u16(HOST_CMD_OFF_ACTION, HOST_CMD_ACT_SET);
    w.u32(10, (bytes[0] & 1U) | ((bytes[2] & 1U) << 2));
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_noop(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_SUCCESS; }

// The block-ack request and DELBA builders: the caller's record behind the header, unchanged.
cora_status wlan_cmd_11n_addba_req(cora_private*, UCHAR* cmd_buf, void* data_buf) {
    constexpr USHORT ADDBA_REQ_CMD_SIZE = 22;
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_11N_ADDBA_REQ);
    w.u16(HOST_CMD_OFF_SIZE, ADDBA_REQ_CMD_SIZE);
    w.bytes(HOST_CMD_HEADER_SIZE, static_cast<const UCHAR*>(data_buf), ADDBA_REQ_CMD_SIZE - HOST_CMD_HEADER_SIZE);
    return CORA_STATUS_SUCCESS;
}
cora_status wlan_cmd_11n_delba(cora_private*, UCHAR* cmd_buf, void* data_buf) {
    constexpr USHORT DELBA_CMD_SIZE = 20;
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_11N_DELBA);
    w.u16(HOST_CMD_OFF_SIZE, DELBA_CMD_SIZE);
    w.bytes(HOST_CMD_HEADER_SIZE, static_cast<const UCHAR*>(data_buf), DELBA_CMD_SIZE - HOST_CMD_HEADER_SIZE);
    return CORA_STATUS_SUCCESS;
}

// A DELBA names the receive side when we were its recipient (a peer's DELBA as initiator, or ours as recipient).
void cora_11n_delete_bastream_tbl(cora_private* priv, ULONG tid, const UCHAR* ra, UCHAR direction, UCHAR initiator) {
    PRINTM(CORA_PRINT_EVENT, "DELBA: %02x:%02x:%02x:%02x:%02x:%02x tid=%d,initiator=%d\n", ra[0], ra[1], ra[2], ra[3],
           ra[4], ra[5], static_cast<int>(tid), initiator);
    const bool receive_side = (direction == 2 && initiator == 1) || (direction == 1 && initiator == 0);
    if (receive_side) {
        rx_reorder_tbl* table = wlan_11n_get_rxreorder_tbl(priv, static_cast<int>(tid), ra);
        if (table == nullptr) PRINTM(CORA_PRINT_WARN, "TID, TA not found in table!\n");
        else wlan_11n_delete_rxreorder_tbl_entry(priv, table);
        return;
    }
    tx_ba_stream_tbl* entry = wlan_11n_get_txbastream_tbl(priv, tid, ra);
    if (entry == nullptr) {
        PRINTM(CORA_PRINT_WARN, "TID, RA not found in table!\n");
        return;
    }
    wlan_11n_delete_txbastream_tbl_entry(priv, entry);
}

// 20/40 coexistence and beamforming are not built yet: their commands are refused and their hooks do nothing.
cora_status wlan_cmd_11n_2040coex(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_tx_bf_cfg(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_tx_bf_cfg(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
void wlan_show_dot11ndevcap(cora_adapter*, ULONG) {}
void wlan_show_devmcssupport(cora_adapter*, UCHAR) {}
// --- the 802.11n configuration requests ---------------------------------------------------------------------------

namespace {

constexpr ULONG N11_PAYLOAD_MIN = 132;
constexpr USHORT N11_CFG_SIZE = 16;
constexpr ULONG N11_CAP_40MHZ = 1UL << 17;
constexpr ULONG N11_CAP_INTOLERANT_40 = 1UL << 8;
constexpr UCHAR N11_NO_AGGREGATION = 0xFF;

// Set: a capability the device lacks (the 40 MHz intolerant bit excepted) is refused; the selector picks the band.
cora_status wlan_11n_ioctl_htusrcfg(cora_adapter* adapter, cora_ioctl_req* request) {
    const ULONG capability = req_u32(request, 4);
    const ULONG selector = req_u32(request, 8);
    if (request->action == CORA_ACT_SET) {
        if ((capability & ~N11_CAP_INTOLERANT_40 & ~adapter->hw_ht_capability) != 0) {
            return req_refuse(request, CORA_ERROR_BAD_REQUEST);
        }
        if (selector == 1 || selector == 0) adapter->usr_dot_11n_dev_cap_bg = capability;
        if (selector == 2 || selector == 0) adapter->usr_dot_11n_dev_cap_a = capability;
        PRINTM(CORA_PRINT_INFO, "Set: UsrDot11nCap 0x%x (band selector %d)\n", capability, static_cast<int>(selector));
        return CORA_STATUS_SUCCESS;
    }
    cora_writer out = req_writer(request);
    if (req_u32(request, 12) != 0) {
        out.u32(4, adapter->hw_ht_capability);
    } else if (selector == 1) {
        out.u32(4, adapter->usr_dot_11n_dev_cap_bg);
    } else if (selector == 2) {
        out.u32(4, adapter->usr_dot_11n_dev_cap_a);
    }
    return CORA_STATUS_SUCCESS;
}

// Refused while connected; TID by TID, a bad value stops the store (earlier TIDs keep theirs).
cora_status wlan_11n_ioctl_aggr_prio_tbl(cora_private* priv, cora_ioctl_req* request) {
    cora_writer out = req_writer(request);
    if (request->action == CORA_ACT_GET) {
        for (ULONG tid = 0; tid < CORA_MAX_TID; ++tid) {
            out.u8(4 + tid, priv->aggr_prio_tbl[tid].ampdu_prio);
            out.u8(12 + tid, priv->aggr_prio_tbl[tid].amsdu_prio);
        }
        return CORA_STATUS_SUCCESS;
    }
    if (priv->role.media_connected != 0) {
        PRINTM(CORA_PRINT_ERROR, "Can not set aggr priority table in connected state\n");
        return req_refuse(request, CORA_ERROR_UNKNOWN_REQUEST);
    }
    const UCHAR* bytes = request->payload;
    for (ULONG tid = 0; tid < CORA_MAX_TID; ++tid) {
        const UCHAR ampdu = bytes[4 + tid];
        if (ampdu > 7 && ampdu != N11_NO_AGGREGATION) return req_refuse(request, CORA_ERROR_BAD_REQUEST);
        priv->aggr_prio_tbl[tid].ampdu_prio = ampdu;
        priv->aggr_prio_tbl[tid].ampdu_prio_in_use = ampdu;
        const UCHAR amsdu = bytes[12 + tid];
        if (amsdu > 7 && amsdu != N11_NO_AGGREGATION) return req_refuse(request, CORA_ERROR_BAD_REQUEST);
        priv->aggr_prio_tbl[tid].amsdu_prio = amsdu;
    }
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_11n_ioctl_max_tx_buf_size(cora_adapter* adapter, cora_ioctl_req* request) {
    if (request->action == CORA_ACT_SET) {
        const ULONG size = req_u32(request, 4);
        if (size != 2048 && size != 4096 && size != 8192) return req_refuse(request, CORA_ERROR_BAD_REQUEST);
        adapter->max_tx_buf_size = static_cast<USHORT>(size);
    } else {
        req_writer(request).u32(4, adapter->max_tx_buf_size);
    }
    req_set_bytes_done(request, 8);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_11n_ioctl_supported_mcs_set(cora_adapter* adapter, cora_private* priv, cora_ioctl_req* request) {
    if (request->action == CORA_ACT_SET) {
        PRINTM(CORA_PRINT_ERROR, "Set operation is not supported\n");
        return req_refuse(request, CORA_ERROR_UNKNOWN_REQUEST);
    }
    cora_writer out = req_writer(request);
    const ULONG streams = adapter->htstream_cfg & 0x0F;
    for (ULONG i = 0; i < 16; ++i) out.u8(4 + i, i < streams ? 0xFF : 0x00);
    const bool user_40 = ((adapter->usr_dot_11n_dev_cap_bg | adapter->usr_dot_11n_dev_cap_a) & N11_CAP_40MHZ) != 0;
    if (priv->role.bss_mode == 1 || ((adapter->hw_ht_capability & N11_CAP_40MHZ) != 0 && user_40)) {
        UCHAR byte4 = 0;
        req_reader(request).u8(8, &byte4);
        out.u8(8, static_cast<UCHAR>(byte4 | 0x01));
    }
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_11n_ioctl_stream_cfg(cora_adapter* adapter, cora_ioctl_req* request) {
    UCHAR value = 0;
    req_reader(request).u8(4, &value);
    if (request->action == CORA_ACT_GET) {
        req_writer(request).u8(4, adapter->htstream_cfg);
        return CORA_STATUS_SUCCESS;
    }
    if (request->action != CORA_ACT_SET) return CORA_STATUS_SUCCESS;
    if (value == 0x11 || (value == 0x22 && adapter->hw_dev_mcs_support != 0x11)) {
        adapter->htstream_cfg = value;
        return CORA_STATUS_SUCCESS;
    }
    if (value == 0x22) {
        PRINTM(CORA_PRINT_ERROR, "HW does not support this mode\n");
        return CORA_STATUS_FAILURE;
    }
    PRINTM(CORA_PRINT_ERROR, "Invalid stream mode\n");
    return req_refuse(request, CORA_ERROR_BAD_REQUEST);
}

}  // namespace

// Command 0x00CD: action, then the request's two u16 words at 10 and 12.
cora_status wlan_cmd_11n_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    (void)priv;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_11N_CFG);
    w.u16(HOST_CMD_OFF_SIZE, N11_CFG_SIZE);
    w.u16(HOST_CMD_OFF_ACTION, cmd_action);
    if (data_buf != nullptr) {
        const auto* words = static_cast<const UCHAR*>(data_buf);
        w.u16(10, rd_le16(words));
        w.u16(12, rd_le16(words + 2));
    }
    w.u16(14, 0);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_11n_cfg(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    if (request == nullptr) return CORA_STATUS_SUCCESS;
    cora_reader r = resp_reader(resp);
    cora_writer out = req_writer(request);
    USHORT first = 0;
    USHORT second = 0;
    if (r.u16(10, &first)) out.u16(4, first);
    if (r.u16(12, &second)) out.u16(6, second);
    return CORA_STATUS_SUCCESS;
}

void wlan_11n_init_aggr_prio(cora_private* priv) {
    static constexpr UCHAR kRanks[CORA_MAX_TID] = {2, 0, 1, 3, 4, 5, N11_NO_AGGREGATION, N11_NO_AGGREGATION};
    for (ULONG tid = 0; tid < CORA_MAX_TID; ++tid) {
        priv->aggr_prio_tbl[tid] = cora_aggr_prio{kRanks[tid], kRanks[tid], N11_NO_AGGREGATION};
    }
}

// The configuration requests this build answers; block-ack agreements, 20/40 coexistence and beamforming come with
// the rest of 802.11n and answer unknown until then.
cora_status wlan_11n_cfg_ioctl(cora_adapter* adapter, cora_ioctl_req* request) {
    if (request->payload_len < N11_PAYLOAD_MIN) {
        PRINTM(CORA_PRINT_INFO, "CORA bss IOCTL length is too short.\n");
        return req_short_payload(request, N11_PAYLOAD_MIN);
    }
    cora_private* priv = req_priv(adapter, request);
    switch (req_sub_command(request)) {
        case 0xC0001:  // CFG_TX: the firmware's 802.11n configuration
            return wlan_queue_request_cmd(adapter, request, HostCmd_CMD_11N_CFG, req_host_action(request), 4);
        case 0xC0002: return wlan_11n_ioctl_htusrcfg(adapter, request);
        case CORA_OID_11N_CFG_ADDBA_REJECT: return wlan_11n_ioctl_addba_reject(adapter, request);
        case 0xC0004: return wlan_11n_ioctl_aggr_prio_tbl(priv, request);
        case CORA_OID_11N_CFG_ADDBA_PARAM: return wlan_11n_ioctl_addba_param(adapter, request);
        case CORA_OID_11N_FLUSH_ACTIVE_STREAMS: return wlan_bss_ioctl_flush_active_streams(adapter, request);
        case 0xC0006: return wlan_11n_ioctl_max_tx_buf_size(adapter, request);
        case 0xC0008: return wlan_11n_ioctl_supported_mcs_set(adapter, priv, request);
        case 0xC000C: return wlan_11n_ioctl_stream_cfg(adapter, request);
        default: return req_refuse(request, CORA_ERROR_UNKNOWN_REQUEST);
    }
}
