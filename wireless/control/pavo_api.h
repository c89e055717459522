// The request API: one operation per piece of core or firmware work the OS side asks for, and its helper routines.
#pragma once

#include "core/cora_status.h"
#include "platform/types.h"

struct pavo_adapter;
struct pavo_priv;
struct cora_ioctl_req;

// The caller's completion of a core request that pended: (adapter, BSS index, status, result, length, context). The
// result may point into the request and is valid only during the call.
using pavo_ioctl_completion = cora_status (*)(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                              ULONG result_len, PVOID context);

// Every operation: CORA_STATUS_PENDING when the callback (if any) follows later; any other status is final and no
// callback runs. Gets copy their answer out only on CORA_STATUS_SUCCESS.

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

// The scan parameters of the scan-configuration requests: type, mode, probes and three channel times (ms).
struct pavo_scan_cfg {
    ULONG scan_type;
    ULONG scan_mode;
    ULONG probes;
    ULONG specific_time;
    ULONG active_time;
    ULONG passive_time;
};

// The core's scan table as it lends it: entry count and the first descriptor.
struct pavo_scan_table {
    ULONG count;
    PVOID table;
};

// An SSID as the requests carry it.
struct pavo_api_ssid {
    ULONG length;
    UCHAR ssid[32];
};

// One network the core proposes for a connection, and the list of them.
constexpr ULONG PAVO_BSS_CANDIDATES_MAX = 64;
struct pavo_bss_candidate {
    pavo_api_ssid ssid;
    UCHAR bssid[6];
    LONG index;   // scan-table position + 1
    LONG signal;  // 256 - |RSSI|: larger is stronger
    UCHAR core_fields[2060];
};
struct pavo_bss_candidate_list {
    pavo_api_ssid ssid;
    UCHAR bssid[6];
    UCHAR wait_for_wps;
    UCHAR count;
    pavo_bss_candidate entries[PAVO_BSS_CANDIDATES_MAX];
};

// The firmware information record: version word, the interface's MAC address, two hardware bytes.
struct pavo_fw_info {
    ULONG fw_version;
    UCHAR mac[6];
    UCHAR mcs_support;
    UCHAR hw_spec_ext;
};
static_assert(sizeof(pavo_fw_info) == 12);

// The signal record: selector, then twelve signal values.
struct pavo_signal_info {
    USHORT selector;
    SHORT values[12];
};
static_assert(sizeof(pavo_signal_info) == 26);

// Supported rates as the rate request answers them.
struct pavo_supported_rates {
    ULONG count;
    UCHAR rates[32];
};

constexpr ULONG PAVO_AGGR_PRIO_TABLE_ENTRIES = 8;
constexpr ULONG PAVO_HT_MCS_RATES = 33;

// --- scan --------------------------------------------------------------------------------------------------------
// One channel a caller wants scanned: radio type 0 2.4 GHz, 1 5 GHz; scan type 1 active, 2 passive; time in ms.
struct pavo_scan_chan_entry {
    UCHAR channel;
    ULONG radio_type;
    ULONG scan_type;
    ULONG scan_time;
};
constexpr ULONG PAVO_SCAN_SSID_SLOTS = 10;
constexpr ULONG PAVO_SCAN_CHAN_SLOTS = 65;
// The scan engine's configuration record, read field by field (packed).
#pragma pack(push, 1)
struct pavo_user_scan_ssid {
    CHAR ssid[33];
    UCHAR max_len;
};
struct pavo_user_scan_chan {
    UCHAR chan_number;
    UCHAR radio_type;
    UCHAR scan_type;
    UCHAR reserved;
    ULONG scan_time;
};
struct pavo_user_scan_cfg {
    UCHAR keep_previous_scan;
    UCHAR bss_mode;
    UCHAR num_probes;
    UCHAR reserved;
    UCHAR specific_bssid[6];
    pavo_user_scan_ssid ssid_list[PAVO_SCAN_SSID_SLOTS];
    pavo_user_scan_chan chan_list[PAVO_SCAN_CHAN_SLOTS];
    ULONG default_scan_type;
};
#pragma pack(pop)
static_assert(sizeof(pavo_user_scan_cfg) == 874);
// Builds and issues one scan: combo, specific-SSID or user-configured form; CORA_STATUS_POWER_STATE_INVALID while
// the radio is off.
cora_status pavo_request_scan(pavo_priv* ppriv, const pavo_api_ssid* pssids, UCHAR ssid_count,
                              const pavo_scan_chan_entry* pchannels, UCHAR channel_count, const UCHAR* pbssid,
                              LONG scan_type, UCHAR combo, pavo_ioctl_completion callback, PVOID context);
cora_status pavo_set_scan_config(pavo_priv* ppriv, const pavo_scan_cfg* pcfg);
cora_status pavo_get_scan_config(pavo_priv* ppriv, pavo_scan_cfg* pcfg);
cora_status pavo_get_scan_table(pavo_priv* ppriv, pavo_scan_table* ptable);
cora_status pavo_flush_scan_table(pavo_priv* ppriv);
cora_status pavo_stop_scan(pavo_priv* ppriv);
cora_status pavo_get_scan_state(pavo_priv* ppriv, UCHAR* pstate);
cora_status pavo_get_p2p_device_present(pavo_priv* ppriv, const UCHAR* pdevice_id, UCHAR* ppresent);
// Records the OS side only passes through, copied whole (at most the class record).
cora_status pavo_set_nlo_config(pavo_priv* ppriv, const void* pconfig, ULONG length, pavo_ioctl_completion callback,
                                PVOID context);
cora_status pavo_set_bg_scan(pavo_priv* ppriv, const void* pconfig, ULONG length, pavo_ioctl_completion callback,
                             PVOID context);

// --- BSS ---------------------------------------------------------------------------------------------------------
cora_status pavo_get_mac_address(pavo_priv* ppriv, UCHAR* pmac);
cora_status pavo_set_mac_address(pavo_priv* ppriv, const UCHAR* pmac, pavo_ioctl_completion callback, PVOID context);
cora_status pavo_set_multicast_list(pavo_priv* ppriv, ULONG count, const UCHAR* paddresses,
                                    pavo_ioctl_completion callback, PVOID context);
cora_status pavo_set_packet_filter(pavo_priv* ppriv, USHORT filter, pavo_ioctl_completion callback, PVOID context);
cora_status pavo_set_coalesce_filter(pavo_priv* ppriv, const void* pfilters, ULONG length,
                                     pavo_ioctl_completion callback, PVOID context);
cora_status pavo_clear_coalesce_filter(pavo_priv* ppriv, pavo_ioctl_completion callback, PVOID context);
cora_status pavo_request_bss_stop(pavo_priv* ppriv, const UCHAR* ppeer, pavo_ioctl_completion callback,
                                  PVOID context);
cora_status pavo_bss_start(pavo_priv* ppriv, const pavo_bss_candidate* pcandidate, pavo_ioctl_completion callback,
                           PVOID context);
cora_status pavo_set_beacon_interval(pavo_priv* ppriv, ULONG interval);
cora_status pavo_get_beacon_interval(pavo_priv* ppriv, LONG* pinterval, pavo_ioctl_completion callback);
cora_status pavo_set_atim_window(pavo_priv* ppriv, ULONG atim_window);
cora_status pavo_set_bss_mode(pavo_priv* ppriv, ULONG mode, pavo_ioctl_completion callback, PVOID context);
cora_status pavo_get_bss_ssid_channel(pavo_priv* ppriv, const pavo_api_ssid* pssid, UCHAR* pchannel);
cora_status pavo_find_best_network(pavo_priv* ppriv, const pavo_api_ssid* pssid, pavo_bss_candidate_list* plist,
                                   const UCHAR* pbssid, UCHAR wait_for_wps);
cora_status pavo_ap_remove_peer_request(pavo_priv* ppriv, const UCHAR* ppeer, USHORT reason,
                                        pavo_ioctl_completion callback, PVOID context);
cora_status pavo_ap_bss_stop_request(pavo_priv* ppriv, pavo_ioctl_completion callback, PVOID context);
cora_status pavo_ap_bss_start_request(pavo_priv* ppriv, const void* pconfig, ULONG length,
                                      pavo_ioctl_completion callback, PVOID context);
cora_status pavo_ap_deauth_peer_request(pavo_priv* ppriv, const void* pdecision, ULONG length,
                                        pavo_ioctl_completion callback, PVOID context);
cora_status pavo_set_bss_role(pavo_priv* ppriv, UCHAR role, pavo_ioctl_completion callback, PVOID context);

// --- radio, SNMP, information, adapter busy ---------------------------------------------------------------------
cora_status pavo_set_radio(pavo_priv* ppriv, UCHAR on, pavo_ioctl_completion callback, PVOID context);
// The radio state (0 off, 1 on).
cora_status pavo_get_radio(pavo_priv* ppriv, UCHAR* pradio, pavo_ioctl_completion callback, PVOID context);
cora_status pavo_get_band_cfg(pavo_priv* ppriv, ULONG* pinfra_bands, ULONG* padhoc_bands, ULONG* padhoc_channel,
                              ULONG* padhoc_sec_channel);
cora_status pavo_set_band_cfg(pavo_priv* ppriv, ULONG infra_bands, ULONG adhoc_bands, ULONG adhoc_channel,
                              ULONG adhoc_sec_channel);
cora_status pavo_set_rts_threshold(pavo_priv* ppriv, USHORT threshold);
cora_status pavo_set_frag_threshold(pavo_priv* ppriv, USHORT threshold);
cora_status pavo_get_retry_count(pavo_priv* ppriv, ULONG* pcount, ULONG length, pavo_ioctl_completion callback);
// The core's BSS information record (148 bytes), copied whole into a buffer of at least that size.
constexpr ULONG PAVO_BSS_INFO_SIZE = 148;
cora_status pavo_get_bss_info(pavo_priv* ppriv, UCHAR* pinfo, ULONG length);
cora_status pavo_get_fw_info(pavo_priv* ppriv, pavo_fw_info* pfw_info);
cora_status pavo_get_signal(pavo_priv* ppriv, pavo_signal_info* psignal, pavo_ioctl_completion callback,
                            PVOID context);
// Whether the core has work in hand: *pbusy is 1 before the request and the answer on success.
cora_status pavo_get_adapter_busy(pavo_priv* ppriv, UCHAR* pbusy, pavo_ioctl_completion callback);

// --- security and rate -----------------------------------------------------------------------------------------
cora_status pavo_set_auth_mode(pavo_priv* ppriv, ULONG mode);
cora_status pavo_set_encrypt_mode(pavo_priv* ppriv, ULONG mode);
cora_status pavo_set_enable_security(pavo_priv* ppriv, ULONG value);
// The key index of a pairwise (key-mapping) key, and the length of a WAPI key record (encryption, integrity, 16 more).
constexpr ULONG PAVO_KEY_INDEX_PAIRWISE = 0x40000000;
constexpr ULONG PAVO_WAPI_KEY_LENGTH = 48;
// A null key removes the key at the index; a key of up to 48 bytes adds it.
cora_status pavo_set_encrypt_key(pavo_priv* ppriv, const UCHAR* pkey, ULONG key_length, ULONG key_index,
                                 const UCHAR* pmac, pavo_ioctl_completion callback, PVOID context);
cora_status pavo_get_txrx_rate(pavo_priv* ppriv, ULONG* ptx_rate, ULONG* prx_rate, pavo_ioctl_completion callback,
                               PVOID context);
cora_status pavo_set_rate_cfg(pavo_priv* ppriv, ULONG rate_index);
cora_status pavo_get_supported_rates(pavo_priv* ppriv, UCHAR bss_mode, UCHAR band, pavo_supported_rates* prates);

// --- power, power management, WMM, WPS, 802.11n, 802.11d -------------------------------------------------------
cora_status pavo_set_power_cfg_ext(pavo_priv* ppriv, const ULONG* pwords, ULONG length, pavo_ioctl_completion callback);
cora_status pavo_get_power_cfg_ext(pavo_priv* ppriv, ULONG* pwords, ULONG* plength, pavo_ioctl_completion callback);
cora_status pavo_set_ieee_ps(pavo_priv* ppriv, USHORT enable, pavo_ioctl_completion callback, PVOID context);
cora_status pavo_set_deep_sleep(pavo_priv* ppriv, ULONG sleep, USHORT interval, pavo_ioctl_completion callback,
                                PVOID context);
cora_status pavo_set_sleep_period(pavo_priv* ppriv, ULONG period);
cora_status pavo_set_ps_cfg(pavo_priv* ppriv, const pavo_ps_cfg* pps_cfg);
cora_status pavo_get_ps_cfg(pavo_priv* ppriv, pavo_ps_cfg* pps_cfg);
cora_status pavo_set_inactivity_timeout(pavo_priv* ppriv, const ULONG* pwords);
cora_status pavo_get_hs_params(pavo_priv* ppriv, ULONG* pparams);
cora_status pavo_set_hs_params(pavo_priv* ppriv, pavo_ioctl_completion callback, PVOID context);
cora_status pavo_enable_host_sleep(pavo_priv* ppriv, pavo_ioctl_completion callback, PVOID context);
cora_status pavo_set_wmm_enable(pavo_priv* ppriv, ULONG enable);
cora_status pavo_set_wmm_qos(pavo_priv* ppriv, UCHAR qos);
cora_status pavo_set_wps_session(pavo_priv* ppriv, ULONG session);
cora_status pavo_set_11d_enable(pavo_priv* ppriv, ULONG enable);
cora_status pavo_set_htcap_cfg(pavo_priv* ppriv, ULONG htcap, ULONG band_select);
cora_status pavo_set_11n_tx_cfg(pavo_priv* ppriv, ULONG tx_cfg, ULONG band_select);
cora_status pavo_get_aggr_prio_table(pavo_priv* ppriv, UCHAR* pampdu, ULONG ampdu_len, UCHAR* pamsdu,
                                     ULONG amsdu_len);
cora_status pavo_set_aggr_prio_table(pavo_priv* ppriv, const UCHAR* pampdu, ULONG ampdu_len, const UCHAR* pamsdu,
                                     ULONG amsdu_len);
cora_status pavo_set_max_tx_buf_size(pavo_priv* ppriv, ULONG size);
cora_status pavo_get_max_tx_buf_size(pavo_priv* ppriv, USHORT* psize);
cora_status pavo_set_stream_cfg(pavo_priv* ppriv, ULONG stream_cfg);
// Entry m is m + 12 (the rate index of MCS m) for each supported MCS 0..32, else 0.
cora_status pavo_get_ht_mcs_rates(pavo_priv* ppriv, UCHAR (&table)[PAVO_HT_MCS_RATES]);
cora_status pavo_delete_all_ba(pavo_priv* ppriv, pavo_ioctl_completion callback, PVOID context);
// The 20/40 coexistence report: the channels the AP's 40 MHz use would disturb.
cora_status pavo_send_2040coex_report(pavo_priv* ppriv, const UCHAR* pchannels, ULONG count, UCHAR intolerant,
                                      UCHAR region, USHORT ht_cap, pavo_ioctl_completion callback, PVOID context);

// --- register, EEPROM, memory, code upgrade --------------------------------------------------------------------
cora_status pavo_write_register(pavo_priv* ppriv, ULONG type, ULONG offset, ULONG value,
                                pavo_ioctl_completion callback, PVOID context);
cora_status pavo_read_register(pavo_priv* ppriv, ULONG type, ULONG offset, ULONG* pvalue,
                               pavo_ioctl_completion callback, PVOID context);
cora_status pavo_write_memory(pavo_priv* ppriv, ULONG address, ULONG value, pavo_ioctl_completion callback,
                              PVOID context);
cora_status pavo_read_memory(pavo_priv* ppriv, ULONG address, ULONG* pvalue, pavo_ioctl_completion callback,
                             PVOID context);
// Reads *plength bytes (16 bits) from the EEPROM offset; *plength becomes the bytes answered (0 unless success),
// for a pended read at its completion, before the callback: like the buffer, it must last until then.
cora_status pavo_read_eeprom(pavo_priv* ppriv, USHORT offset, ULONG* plength, UCHAR* pbuffer,
                             pavo_ioctl_completion callback, PVOID context);
// Hands the firmware's upgrade tool data (its first u16 the action) to the firmware; action 7 reboots.
constexpr ULONG PAVO_CODE_UPGRADE_DATA_MAX = 2048;
cora_status pavo_firmware_upgrade(pavo_priv* ppriv, ULONG result_length, ULONG data_length, UCHAR* pdata,
                                  pavo_ioctl_completion callback, PVOID context);

// --- Wi-Fi Direct ------------------------------------------------------------------------------------------------
// The P2P element parameters (the record after the sub-command, 1,240 bytes): the core writes the answer length
// (u16) and the attributes from this offset on.
constexpr ULONG PAVO_P2P_IE_PARAMS_SIZE = 1240;
constexpr ULONG PAVO_P2P_IE_PARAMS_ANSWER = 980;
cora_status pavo_get_wfd_p2p_ie_params(pavo_priv* ppriv, UCHAR* pparams, ULONG length,
                                       pavo_ioctl_completion callback, PVOID context);
cora_status pavo_set_wfd_config_params(pavo_priv* ppriv, const void* pparams, ULONG length,
                                       pavo_ioctl_completion callback, PVOID context);
cora_status pavo_set_wfd_mode(pavo_priv* ppriv, USHORT mode, pavo_ioctl_completion callback, PVOID context);
cora_status pavo_send_action_frame(pavo_priv* ppriv, const void* pframe, ULONG length,
                                   pavo_ioctl_completion callback, PVOID context);
// The group owner's device address, group BSSID and operating channel read from its P2P element.
cora_status pavo_get_go_op_params(pavo_priv* ppriv, const UCHAR* pie, ULONG ie_length, UCHAR* pdevice_address,
                                  UCHAR* pgroup_bssid, UCHAR* pchannel);

// --- miscellaneous ---------------------------------------------------------------------------------------------
cora_status pavo_set_gen_ie(pavo_priv* ppriv, const UCHAR* pie, ULONG length);
// The country text, and the core's region channel record that covers a band of the mask (lent, not copied).
cora_status pavo_get_region(pavo_priv* ppriv, UCHAR band_mask, UCHAR* pcountry, PVOID* pregion_chan);
cora_status pavo_send_host_command(pavo_priv* ppriv, UCHAR* pcommand, ULONG length, pavo_ioctl_completion callback,
                                   PVOID context);
cora_status pavo_set_vendor_specific_ie(pavo_priv* ppriv, ULONG index, ULONG mask, const UCHAR* pie, ULONG length);
cora_status pavo_shutdown_firmware(pavo_priv* ppriv, pavo_ioctl_completion callback, PVOID context);
// Asks the core to flush the packets it holds for the interface.
cora_status pavo_flush_pending_packets(pavo_priv* ppriv);
// Switches the firmware's network-monitor mode.
cora_status pavo_set_netmon_cfg(pavo_priv* ppriv, UCHAR enable, ULONG band, USHORT filter, ULONG channel,
                                pavo_ioctl_completion callback, PVOID context);
cora_status pavo_set_wowlan_pattern_bitmap(pavo_priv* ppriv, ULONG bitmap, pavo_ioctl_completion callback,
                                           PVOID context);
cora_status pavo_detect_leaky_ap(pavo_priv* ppriv, ULONG value, pavo_ioctl_completion callback);
cora_status pavo_set_timeslice_settings(pavo_priv* ppriv, ULONG first, ULONG second, pavo_ioctl_completion callback);
cora_status pavo_get_wowlan_pattern_bitmap(pavo_priv* ppriv, pavo_ioctl_completion callback, PVOID context);
// The custom-IE configuration record, passed through whole.
cora_status pavo_set_custom_ie_ioctl(pavo_priv* ppriv, const void* pconfig, ULONG length,
                                     pavo_ioctl_completion callback, PVOID context);

// Statistics and status records the firmware answers; an output shorter than the record is refused.
constexpr ULONG PAVO_DOT11_STATISTICS_SIZE = 368;
constexpr ULONG PAVO_EAPOL_STATISTICS_SIZE = 40;
constexpr ULONG PAVO_LINK_STATISTICS_SIZE = 60;
constexpr ULONG PAVO_BOOT_STATUS_SIZE = 272;
// Timeslice statistics: a 24-byte fixed part (the entry count u16 at 20), then 16-byte entries.
constexpr ULONG PAVO_TIMESLICE_FIXED_SIZE = 24;
constexpr ULONG PAVO_TIMESLICE_COUNT_OFFSET = 20;
constexpr ULONG PAVO_TIMESLICE_ENTRY_SIZE = 16;
// Authorised devices: u16 count, then 6-byte addresses.
constexpr ULONG PAVO_AUTHORIZED_DEVICES_MAX = 32;
cora_status pavo_get_dot11_statistics(pavo_priv* ppriv, void* pout, ULONG length, pavo_ioctl_completion callback,
                                      PVOID context);
cora_status pavo_get_eapol_statistics(pavo_priv* ppriv, void* pout, ULONG length, pavo_ioctl_completion callback,
                                      PVOID context);
cora_status pavo_get_link_statistics(pavo_priv* ppriv, void* pout, ULONG length, pavo_ioctl_completion callback,
                                     PVOID context);
// Copies the fixed part and as many of its entries as the answer holds and the output takes.
cora_status pavo_get_timeslice_statistics(pavo_priv* ppriv, void* pout, ULONG length,
                                          pavo_ioctl_completion callback, PVOID context);
cora_status pavo_get_authorized_device_list(pavo_priv* ppriv, void* pout, ULONG length,
                                            pavo_ioctl_completion callback, PVOID context);
cora_status pavo_set_authorized_device_list(pavo_priv* ppriv, const void* plist, ULONG length,
                                            pavo_ioctl_completion callback);
cora_status pavo_get_device_boot_status(pavo_priv* ppriv, void* pout, ULONG length, pavo_ioctl_completion callback,
                                        PVOID context);

// The event subscription record: action (0 get, 1 set, 2 add, 3 remove), event bitmap, threshold, report frequency.
struct pavo_subscribe_event_record {
    ULONG action;
    USHORT events;
    UCHAR threshold;
    UCHAR frequency;
    UCHAR more[4];
};
static_assert(sizeof(pavo_subscribe_event_record) == 12);
cora_status pavo_subscribe_event(pavo_priv* ppriv, const pavo_subscribe_event_record* precord,
                                 pavo_ioctl_completion callback, PVOID context);

// The rekey record for the core: KCK, KEK, key replay counter. Key material: never logged.
constexpr ULONG PAVO_REKEY_DATA_SIZE = 40;
cora_status pavo_set_rsn_rekey_offload(pavo_priv* ppriv, const UCHAR (&rekey)[PAVO_REKEY_DATA_SIZE],
                                       pavo_ioctl_completion callback);
cora_status pavo_get_proto_offload_params(pavo_priv* ppriv, UCHAR (&rekey)[PAVO_REKEY_DATA_SIZE],
                                          pavo_ioctl_completion callback);
cora_status pavo_set_proto_offload_params(pavo_priv* ppriv, ULONG offload_id, pavo_ioctl_completion callback);

// A wake filter {u16 type, u16 length, value}: its length field plus 4 bytes go out, at most 276.
constexpr ULONG PAVO_WOL_FILTER_MAX = 276;
cora_status pavo_set_wol_pattern(pavo_priv* ppriv, ULONG action, const UCHAR* pfilter, ULONG filter_size,
                                 pavo_ioctl_completion callback, PVOID context);
cora_status pavo_remove_wol_pattern(pavo_priv* ppriv, const UCHAR* pfilter, ULONG filter_size,
                                    pavo_ioctl_completion callback, PVOID context);

// --- helpers ---------------------------------------------------------------------------------------------------
// The four firmware version bytes (bits 16-23, 8-15, 0-7, 24-31 of the version word), logged.
cora_status pavo_log_fw_version(pavo_priv* ppriv, UCHAR* pversion);
// 0 with the element when one of the id lies wholly inside the buffer, else -1.
LONG pavo_find_ie(UCHAR element_id, const UCHAR* pbuffer, LONG length, const UCHAR** ppelement);
LONG pavo_rssi_to_link_quality(LONG rssi, UCHAR band);
LONG pavo_ssid_equal(const pavo_api_ssid* pa, const pavo_api_ssid* pb);
void pavo_sort_list_based_on_rssi(pavo_bss_candidate_list* plist);
BOOLEAN pavo_is_band_5ghz(UCHAR band);
cora_status pavo_validate_tx_power_cfg(pavo_priv* ppriv, const ULONG* pwords, ULONG count);
// The elements of a scan entry's saved beacon (after its 12 fixed bytes): 0 with the size, -1 without a usable body.
LONG pavo_get_saved_ies_size(const void* pentry, ULONG* psize);
LONG pavo_copy_saved_ies(const void* pentry, UCHAR* pdestination, ULONG* psize);
// Resume: starts the firmware and puts the radio back as the registry has it. Pending: the callback answers when
// the firmware is up. Any other result is the answer, and the callback never runs.
cora_status pavo_restore_radio_state(pavo_priv* ppriv, pavo_ioctl_completion callback, PVOID context);
// Applies the OS's automatic power-save choice with the registry's power-save protocol.
cora_status pavo_adjust_ps_config(pavo_priv* ppriv, pavo_ioctl_completion callback, PVOID context);
