// Core request wrappers the frame calls (one small function per request).
#pragma once

#include "core/cora_status.h"
#include "platform/types.h"

struct pavo_adapter;
struct pavo_priv;
struct cora_ioctl_req;

// The caller's completion of a core request that pended: (adapter, BSS index, status, result, length, context).
using pavo_ioctl_completion = cora_status (*)(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                              ULONG result_len, PVOID context);

// The power-save record of the get and set requests: seven words.
struct pavo_ps_cfg {
    LONG null_interval;
    LONG multiple_dtim;
    LONG listen_interval;
    LONG adhoc_awake_period;
    LONG beacon_miss_timeout;
    LONG delay_to_ps;
    LONG ps_mode;
};
static_assert(sizeof(pavo_ps_cfg) == 28);

constexpr ULONG PAVO_AGGR_PRIO_TABLE_ENTRIES = 8;

cora_status pavo_get_band_cfg(pavo_priv* ppriv, ULONG* pinfra_bands, ULONG* padhoc_bands, ULONG* padhoc_channel,
                              ULONG* padhoc_sec_channel);
cora_status pavo_set_band_cfg(pavo_priv* ppriv, ULONG infra_bands, ULONG adhoc_bands, ULONG adhoc_channel,
                              ULONG adhoc_sec_channel);
cora_status pavo_set_11d_enable(pavo_priv* ppriv, ULONG enable);
cora_status pavo_set_inactivity_timeout(pavo_priv* ppriv, const ULONG* pwords);
cora_status pavo_get_ps_cfg(pavo_priv* ppriv, pavo_ps_cfg* pps_cfg);
cora_status pavo_set_ps_cfg(pavo_priv* ppriv, const pavo_ps_cfg* pps_cfg);
cora_status pavo_set_atim_window(pavo_priv* ppriv, ULONG atim_window);
cora_status pavo_get_aggr_prio_table(pavo_priv* ppriv, UCHAR* pampdu, ULONG ampdu_len, UCHAR* pamsdu,
                                     ULONG amsdu_len);
cora_status pavo_set_aggr_prio_table(pavo_priv* ppriv, const UCHAR* pampdu, ULONG ampdu_len, const UCHAR* pamsdu,
                                     ULONG amsdu_len);
cora_status pavo_set_htcap_cfg(pavo_priv* ppriv, ULONG htcap, ULONG band_select);
cora_status pavo_set_stream_cfg(pavo_priv* ppriv, ULONG stream_cfg);
cora_status pavo_set_max_tx_buf_size(pavo_priv* ppriv, ULONG size);
cora_status pavo_set_11n_tx_cfg(pavo_priv* ppriv, ULONG tx_cfg, ULONG band_select);

// The permanent MAC address from the core (answered at once).
cora_status pavo_get_mac_address(pavo_priv* ppriv, UCHAR* pmac);
// Requests with a completion: CORA_STATUS_PENDING when the callback follows, CORA_STATUS_SUCCESS when the core
// answered at once (no callback), otherwise the failure.
cora_status pavo_set_mac_address(pavo_priv* ppriv, const UCHAR* pmac, pavo_ioctl_completion callback, PVOID context);
cora_status pavo_set_deep_sleep(pavo_priv* ppriv, ULONG sleep, USHORT interval, pavo_ioctl_completion callback,
                                PVOID context);
cora_status pavo_shutdown_firmware(pavo_priv* ppriv, pavo_ioctl_completion callback, PVOID context);
cora_status pavo_set_radio(pavo_priv* ppriv, UCHAR on, pavo_ioctl_completion callback, PVOID context);
// The radio state (0 off, 1 on) the core reports (synchronous).
cora_status pavo_get_radio(pavo_priv* ppriv, UCHAR* pradio, ULONG reserved0, ULONG reserved1);
// Switches the firmware's network-monitor mode; results as pavo_set_radio.
cora_status pavo_set_netmon_cfg(pavo_priv* ppriv, UCHAR enable, ULONG band, USHORT filter, ULONG channel,
                                pavo_ioctl_completion callback, PVOID context);
// Asks the core to flush the packets it holds for the interface; no completion.
cora_status pavo_flush_pending_packets(pavo_priv* ppriv);
// The firmware information (three words) and the four firmware version bytes, answered at once.
cora_status pavo_get_fw_info(pavo_priv* ppriv, ULONG* pfw_info);
cora_status pavo_log_fw_version(pavo_priv* ppriv, UCHAR* pversion);
// Whether the core has work in hand (synchronous).
cora_status pavo_get_adapter_busy(pavo_priv* ppriv, UCHAR* pbusy, ULONG flag);
// The core's completion of a request issued through cora_ioctl.
cora_status pavo_ioctl_complete(pavo_adapter* ppavo, cora_ioctl_req* prequest, cora_status cstatus);
