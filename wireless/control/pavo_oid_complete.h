// Completions of core requests that finish the pended OID, the statistics copies into its buffer, and copy-out.
#pragma once

#include "core/cora_status.h"
#include "platform/types.h"

struct pavo_adapter;

// Every completion: (adapter, BSS index, status, result, result length, context), the pavo_ioctl_completion shape.
#define PAVO_OID_COMPLETION(name)                                                                          \
    cora_status name(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult, ULONG result_len, \
                     PVOID context)

// Completes whatever OID is pending with the mapped status; byte counts untouched.
PAVO_OID_COMPLETION(oid_generic_complete_handler);
// Complete whatever OID is pending, noting when it is not their own.
PAVO_OID_COMPLETION(pavo_host_fw_cmd_complete);
PAVO_OID_COMPLETION(pavo_reg_cmd_complete);
PAVO_OID_COMPLETION(pavo_memory_rdwr_complete);
PAVO_OID_COMPLETION(pavo_deep_sleep_complete);
PAVO_OID_COMPLETION(pavo_query_sq_rpt_complete);
// Complete only their own OID; another pending OID is left untouched.
PAVO_OID_COMPLETION(pavo_wol_pattern_complete);
PAVO_OID_COMPLETION(pavo_set_txpwr_complete);
PAVO_OID_COMPLETION(pavo_get_txpwr_complete);
PAVO_OID_COMPLETION(pavo_set_qelt_timeslice_settings_complete);
PAVO_OID_COMPLETION(pavo_auth_dev_api_complete_handler);
PAVO_OID_COMPLETION(pavo_firmware_update_complete);
PAVO_OID_COMPLETION(pavo_power_mgmt_set_complete);
// The beacon-period and short-retry queries of the firmware, answered into the OID's own buffer.
PAVO_OID_COMPLETION(pavo_beacon_period_complete);
PAVO_OID_COMPLETION(pavo_short_retry_limit_complete);
// Copy the answer into the pending OID's buffer (never past its length) and report the bytes copied.
PAVO_OID_COMPLETION(pavo_link_stats_complete);
PAVO_OID_COMPLETION(pavo_get_authorized_devices_complete);
PAVO_OID_COMPLETION(pavo_device_boot_status_complete);
PAVO_OID_COMPLETION(pavo_timeslice_statistics_complete);
PAVO_OID_COMPLETION(pavo_leaky_ap_request_complete);
PAVO_OID_COMPLETION(pavo_eapol_stats_complete);
PAVO_OID_COMPLETION(pavo_dot11_statistics_complete);
// A failed multicast set clears the port's saved list, then completes.
PAVO_OID_COMPLETION(pavo_multicast_list_complete);

// The updaters: (adapter, status, answer, answer length, port, bytes written from the buffer start or null).
#define PAVO_STATS_UPDATER(name)                                                                                 \
    cora_status name(pavo_adapter* ppavo, cora_status cstatus, PVOID presult, ULONG result_len, NDIS_PORT_NUMBER port, \
                     ULONG* pcopied = nullptr)
PAVO_STATS_UPDATER(pavo_update_link_stats_buffer);
PAVO_STATS_UPDATER(pavo_update_authorized_devices_buffer);
PAVO_STATS_UPDATER(pavo_update_boot_status_buffer);
PAVO_STATS_UPDATER(pavo_update_timeslice_stats_buffer);
PAVO_STATS_UPDATER(pavo_update_leaky_ap_buffer);
PAVO_STATS_UPDATER(pavo_update_eapol_stats_buffer);
#undef PAVO_STATS_UPDATER

// Copies min(available, wanted) bytes of one buffer of a chain after skipping *pskip bytes; returns the count.
ULONG pavo_copy_out(ULONG* pskip, const UCHAR* psource, ULONG length, UCHAR* pdestination, const ULONG* pwanted);

// Finishes a scan request: frees the scan's extra probe-request element and raises the scan confirmation.
PAVO_OID_COMPLETION(pavo_scan_complete_handler);
// The custom-IE record a scan's extra probe-request element is set and freed with: the TLV header, then one entry
// {slot, mask, element length, element bytes}.
constexpr ULONG PAVO_SCAN_IE_CONFIG_SIZE = 3148;
constexpr USHORT PAVO_CUSTOM_IE_TLV = 0x0169;
constexpr USHORT PAVO_CUSTOM_IE_ENTRY_FIXED = 6;  // slot, mask, element length
constexpr USHORT PAVO_PROBE_REQUEST_MASK = 0x0010;
constexpr ULONG PAVO_CUSTOM_IE_TLV_LENGTH_AT = 2;
constexpr ULONG PAVO_CUSTOM_IE_SLOT_AT = 4;
constexpr ULONG PAVO_CUSTOM_IE_MASK_AT = 6;
constexpr ULONG PAVO_CUSTOM_IE_LENGTH_AT = 8;
constexpr ULONG PAVO_CUSTOM_IE_BYTES_AT = 10;
// Removes the station's extra probe-request element from its custom-IE slot and from the firmware;
// CORA_STATUS_EMPTY when there is none.
cora_status pavo_free_additional_scan_ie(pavo_adapter* ppavo);
