// pavo_api: the request wrappers stand in until the request API is built; each records its call and answers.
#include "control/pavo_api.h"

#include "frame/pavo_main.h"
#include "frame/pavo_seam.h"

namespace {

ULONG_PTR pavo_mac_word(const UCHAR* pmac) {
    ULONG_PTR word = 0;
    for (ULONG i = 0; pmac != nullptr && i < 6; ++i) word |= static_cast<ULONG_PTR>(pmac[i]) << (8 * i);
    return word;
}

// A request told to pend completes at once with success, before it returns, so its waiter finds the event set.
cora_status pavo_seam_request(const char* name, pavo_priv* ppriv, pavo_ioctl_completion callback, PVOID context) {
    const cora_status cstatus = pavo_seam_answer(name);
    if (cstatus == CORA_STATUS_PENDING && callback != nullptr && ppriv != nullptr) {
        callback(ppriv->phandle, ppriv->bss_index, CORA_STATUS_SUCCESS, nullptr, 0, context);
    }
    return cstatus;
}

}  // namespace

// Without a test's values the device reports every band and ad hoc channel 6.
cora_status pavo_get_band_cfg(pavo_priv* ppriv, ULONG* pinfra_bands, ULONG* padhoc_bands, ULONG* padhoc_channel,
                              ULONG* padhoc_sec_channel) {
    pavo_seam_record("pavo_get_band_cfg", pavo_seam_word(ppriv));
    const cora_status cstatus = pavo_seam_answer("pavo_get_band_cfg");
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    ULONG values[8];
    if (!pavo_seam_values("pavo_get_band_cfg", values)) {
        values[0] = 31;
        values[1] = 31;
        values[2] = 6;
        values[3] = 0;
    }
    if (pinfra_bands != nullptr) *pinfra_bands = values[0];
    if (padhoc_bands != nullptr) *padhoc_bands = values[1];
    if (padhoc_channel != nullptr) *padhoc_channel = values[2];
    if (padhoc_sec_channel != nullptr) *padhoc_sec_channel = values[3];
    return cstatus;
}

cora_status pavo_set_band_cfg(pavo_priv* ppriv, ULONG infra_bands, ULONG adhoc_bands, ULONG adhoc_channel,
                              ULONG adhoc_sec_channel) {
    pavo_seam_record("pavo_set_band_cfg", infra_bands, adhoc_bands, adhoc_channel, adhoc_sec_channel);
    (void)ppriv;
    return pavo_seam_answer("pavo_set_band_cfg");
}

cora_status pavo_set_11d_enable(pavo_priv* ppriv, ULONG enable) {
    pavo_seam_record("pavo_set_11d_enable", pavo_seam_word(ppriv), enable);
    return pavo_seam_answer("pavo_set_11d_enable");
}

cora_status pavo_set_inactivity_timeout(pavo_priv* ppriv, const ULONG* pwords) {
    if (pwords == nullptr) return CORA_STATUS_INVAL;
    pavo_seam_record("pavo_set_inactivity_timeout", pwords[0], pwords[1], pwords[2], pwords[3]);
    (void)ppriv;
    return pavo_seam_answer("pavo_set_inactivity_timeout");
}

cora_status pavo_get_ps_cfg(pavo_priv* ppriv, pavo_ps_cfg* pps_cfg) {
    pavo_seam_record("pavo_get_ps_cfg", pavo_seam_word(ppriv));
    ULONG values[8];
    const cora_status cstatus = pavo_seam_query("pavo_get_ps_cfg", values);
    if (cstatus != CORA_STATUS_SUCCESS || pps_cfg == nullptr) return cstatus;
    pps_cfg->null_interval = static_cast<LONG>(values[0]);
    pps_cfg->multiple_dtim = static_cast<LONG>(values[1]);
    pps_cfg->listen_interval = static_cast<LONG>(values[2]);
    pps_cfg->adhoc_awake_period = static_cast<LONG>(values[3]);
    pps_cfg->beacon_miss_timeout = static_cast<LONG>(values[4]);
    pps_cfg->delay_to_ps = static_cast<LONG>(values[5]);
    pps_cfg->ps_mode = static_cast<LONG>(values[6]);
    return cstatus;
}

cora_status pavo_set_ps_cfg(pavo_priv* ppriv, const pavo_ps_cfg* pps_cfg) {
    if (pps_cfg == nullptr) return CORA_STATUS_INVAL;
    pavo_seam_record("pavo_set_ps_cfg", static_cast<ULONG>(pps_cfg->multiple_dtim),
                     static_cast<ULONG>(pps_cfg->listen_interval), static_cast<ULONG>(pps_cfg->adhoc_awake_period),
                     pavo_seam_word(ppriv));
    return pavo_seam_answer("pavo_set_ps_cfg");
}

cora_status pavo_set_atim_window(pavo_priv* ppriv, ULONG atim_window) {
    pavo_seam_record("pavo_set_atim_window", pavo_seam_word(ppriv), atim_window);
    return pavo_seam_answer("pavo_set_atim_window");
}

cora_status pavo_get_aggr_prio_table(pavo_priv* ppriv, UCHAR* pampdu, ULONG ampdu_len, UCHAR* pamsdu,
                                     ULONG amsdu_len) {
    pavo_seam_record("pavo_get_aggr_prio_table", pavo_seam_word(ppriv), ampdu_len, amsdu_len);
    const cora_status cstatus = pavo_seam_answer("pavo_get_aggr_prio_table");
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    for (ULONG i = 0; pampdu != nullptr && i < ampdu_len; ++i) pampdu[i] = static_cast<UCHAR>(i);
    for (ULONG i = 0; pamsdu != nullptr && i < amsdu_len; ++i) pamsdu[i] = static_cast<UCHAR>(i);
    return cstatus;
}

cora_status pavo_set_aggr_prio_table(pavo_priv* ppriv, const UCHAR* pampdu, ULONG ampdu_len, const UCHAR* pamsdu,
                                     ULONG amsdu_len) {
    ULONG ampdu_all_ff = 1;
    for (ULONG i = 0; pampdu != nullptr && i < ampdu_len; ++i) {
        if (pampdu[i] != 0xFF) ampdu_all_ff = 0;
    }
    pavo_seam_record("pavo_set_aggr_prio_table", pavo_seam_word(ppriv), ampdu_len, amsdu_len, ampdu_all_ff);
    (void)pamsdu;
    return pavo_seam_answer("pavo_set_aggr_prio_table");
}

cora_status pavo_set_htcap_cfg(pavo_priv* ppriv, ULONG htcap, ULONG band_select) {
    pavo_seam_record("pavo_set_htcap_cfg", pavo_seam_word(ppriv), htcap, band_select);
    return pavo_seam_answer("pavo_set_htcap_cfg");
}

cora_status pavo_set_stream_cfg(pavo_priv* ppriv, ULONG stream_cfg) {
    pavo_seam_record("pavo_set_stream_cfg", pavo_seam_word(ppriv), stream_cfg);
    return pavo_seam_answer("pavo_set_stream_cfg");
}

cora_status pavo_set_max_tx_buf_size(pavo_priv* ppriv, ULONG size) {
    pavo_seam_record("pavo_set_max_tx_buf_size", pavo_seam_word(ppriv), size);
    return pavo_seam_answer("pavo_set_max_tx_buf_size");
}

cora_status pavo_set_11n_tx_cfg(pavo_priv* ppriv, ULONG tx_cfg, ULONG band_select) {
    pavo_seam_record("pavo_set_11n_tx_cfg", pavo_seam_word(ppriv), tx_cfg, band_select);
    return pavo_seam_answer("pavo_set_11n_tx_cfg");
}

// Without a test's values the core reports the all-zero address.
cora_status pavo_get_mac_address(pavo_priv* ppriv, UCHAR* pmac) {
    pavo_seam_record("pavo_get_mac_address", pavo_seam_word(ppriv));
    if (ppriv == nullptr || pmac == nullptr) return CORA_STATUS_INVAL;
    ULONG values[8];
    const cora_status cstatus = pavo_seam_query("pavo_get_mac_address", values);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    for (ULONG i = 0; i < 6; ++i) pmac[i] = static_cast<UCHAR>(values[i]);
    return cstatus;
}

cora_status pavo_set_mac_address(pavo_priv* ppriv, const UCHAR* pmac, pavo_ioctl_completion callback, PVOID context) {
    pavo_seam_record("pavo_set_mac_address", pavo_seam_word(ppriv), pavo_mac_word(pmac));
    if (ppriv == nullptr || pmac == nullptr) return CORA_STATUS_INVAL;
    return pavo_seam_request("pavo_set_mac_address", ppriv, callback, context);
}

cora_status pavo_set_deep_sleep(pavo_priv* ppriv, ULONG sleep, USHORT interval, pavo_ioctl_completion callback,
                                PVOID context) {
    pavo_seam_record("pavo_set_deep_sleep", pavo_seam_word(ppriv), sleep, interval);
    if (ppriv == nullptr) return CORA_STATUS_INVAL;
    return pavo_seam_request("pavo_set_deep_sleep", ppriv, callback, context);
}

cora_status pavo_shutdown_firmware(pavo_priv* ppriv, pavo_ioctl_completion callback, PVOID context) {
    pavo_seam_record("pavo_shutdown_firmware", pavo_seam_word(ppriv));
    if (ppriv == nullptr) return CORA_STATUS_INVAL;
    return pavo_seam_request("pavo_shutdown_firmware", ppriv, callback, context);
}

cora_status pavo_set_radio(pavo_priv* ppriv, UCHAR on, pavo_ioctl_completion callback, PVOID context) {
    pavo_seam_record("pavo_set_radio", pavo_seam_word(ppriv), on);
    if (ppriv == nullptr) return CORA_STATUS_INVAL;
    if (on > 1) return CORA_STATUS_INVAL;
    return pavo_seam_request("pavo_set_radio", ppriv, callback, context);
}

// The radio is off unless a test sets values.
cora_status pavo_get_radio(pavo_priv* ppriv, UCHAR* pradio, ULONG /*reserved0*/, ULONG /*reserved1*/) {
    pavo_seam_record("pavo_get_radio", pavo_seam_word(ppriv));
    if (ppriv == nullptr || pradio == nullptr) return CORA_STATUS_INVAL;
    ULONG values[8];
    const cora_status cstatus = pavo_seam_query("pavo_get_radio", values);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    *pradio = static_cast<UCHAR>(values[0]);
    return cstatus;
}

// The band rides in the upper half of the last recorded word, the channel in the lower.
cora_status pavo_set_netmon_cfg(pavo_priv* ppriv, UCHAR enable, ULONG band, USHORT filter, ULONG channel,
                                pavo_ioctl_completion callback, PVOID context) {
    pavo_seam_record("pavo_set_netmon_cfg", pavo_seam_word(ppriv), enable, filter,
                     (static_cast<ULONG_PTR>(band) << 32) | channel);
    if (ppriv == nullptr) return CORA_STATUS_INVAL;
    return pavo_seam_request("pavo_set_netmon_cfg", ppriv, callback, context);
}

cora_status pavo_flush_pending_packets(pavo_priv* ppriv) {
    pavo_seam_record("pavo_flush_pending_packets", pavo_seam_word(ppriv));
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    return pavo_seam_answer("pavo_flush_pending_packets");
}

// The firmware information is three zero words unless a test sets values.
cora_status pavo_get_fw_info(pavo_priv* ppriv, ULONG* pfw_info) {
    pavo_seam_record("pavo_get_fw_info", pavo_seam_word(ppriv));
    ULONG values[8];
    const cora_status cstatus = pavo_seam_query("pavo_get_fw_info", values);
    if (cstatus != CORA_STATUS_SUCCESS || pfw_info == nullptr) return cstatus;
    for (ULONG i = 0; i < 3; ++i) pfw_info[i] = values[i];
    return cstatus;
}

cora_status pavo_log_fw_version(pavo_priv* ppriv, UCHAR* pversion) {
    pavo_seam_record("pavo_log_fw_version", pavo_seam_word(ppriv));
    ULONG values[8];
    const cora_status cstatus = pavo_seam_query("pavo_log_fw_version", values);
    if (cstatus != CORA_STATUS_SUCCESS || pversion == nullptr) return cstatus;
    for (ULONG i = 0; i < 4; ++i) pversion[i] = static_cast<UCHAR>(values[i]);
    return cstatus;
}

// The core is idle unless a test says otherwise.
cora_status pavo_get_adapter_busy(pavo_priv* ppriv, UCHAR* pbusy, ULONG flag) {
    pavo_seam_record("pavo_get_adapter_busy", pavo_seam_word(ppriv), flag);
    if (pbusy != nullptr) *pbusy = 1;
    ULONG values[8];
    const cora_status cstatus = pavo_seam_query("pavo_get_adapter_busy", values);
    if (cstatus != CORA_STATUS_SUCCESS || pbusy == nullptr) return cstatus;
    *pbusy = static_cast<UCHAR>(values[0]);
    return cstatus;
}

cora_status pavo_ioctl_complete(pavo_adapter* ppavo, cora_ioctl_req* prequest, cora_status cstatus) {
    pavo_seam_record("pavo_ioctl_complete", pavo_seam_word(ppavo), pavo_seam_word(prequest), static_cast<ULONG_PTR>(cstatus));
    return pavo_seam_answer("pavo_ioctl_complete");
}
