// 802.11n commands: transmit buffer size, A-MSDU aggregation control, the 0x0119 configuration, and the rest of 802.11n.
#include "wlan_shared.h"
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

// The rest of 802.11n (configuration, block-ack agreements, 20/40 coexistence, beamforming) is not built yet:
// its commands are refused and its hooks do nothing.
cora_status wlan_cmd_11n_cfg(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_11n_cfg(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_11n_addba_req(cora_private*, UCHAR*, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_11n_addba_rspgen(cora_private*, UCHAR*, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_11n_delba(cora_private*, UCHAR*, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_11n_addba_req(cora_private*, UCHAR*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_11n_addba_resp(cora_private*, UCHAR*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_11n_delba(cora_private*, UCHAR*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_11n_2040coex(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_cmd_tx_bf_cfg(cora_private*, UCHAR*, USHORT, void*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_tx_bf_cfg(cora_private*, UCHAR*, cora_ioctl_req*) { return CORA_STATUS_NOSUPPORT; }
void wlan_show_dot11ndevcap(cora_adapter*, ULONG) {}
void wlan_show_devmcssupport(cora_adapter*, UCHAR) {}
void wlan_set_no_drop_all_bss(cora_adapter*, UCHAR) {}
// No block-ack stream or reorder table exists yet.
void wlan_11n_cleanup_reorder_tbl(cora_private*) {}
void wlan_11n_deleteall_txbastream_tbl(cora_private*) {}
ULONG wlan_get_txbastream_tbl(cora_private*, cora_dbg_tx_ba_stream*) { return 0; }
ULONG wlan_get_rxreorder_tbl(cora_private*, cora_dbg_rx_reorder_table*) { return 0; }
// The 802.11n request group comes with the 802.11n code: its requests answer unknown.
cora_status wlan_11n_cfg_ioctl(cora_adapter*, cora_ioctl_req* request) {
    request->status_word = CORA_ERROR_UNKNOWN_REQUEST;
    return CORA_STATUS_FAILURE;
}
