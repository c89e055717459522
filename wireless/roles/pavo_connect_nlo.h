// The connection manager's network list offload and D0 packet-coalescing filters.
#pragma once

#include "control/pavo_api.h"
#include "core/cora_status.h"
#include "platform/types.h"

struct pavo_adapter;
struct pavo_priv;

constexpr ULONG PAVO_NLO_MAX_NETWORKS = 11;
constexpr ULONG PAVO_NLO_CHANNEL_HINTS = 4;
constexpr ULONG PAVO_NLO_FLAG_SCAN_AT_RESUME = 4;
constexpr ULONG PAVO_NLO_RETRY_MS = 1000;
constexpr ULONG PAVO_COALESCE_FIELD_TESTS = 5;

// One network of the offload list, as the connection manager keeps it in the MIB.
struct pavo_nlo_network {
    ULONG ssid_len;
    UCHAR ssid[32];
    USHORT core_auth;      // key management
    USHORT security_mode;  // core authentication mode
    UCHAR cipher;
    UCHAR reserved;
    UCHAR channels[PAVO_NLO_CHANNEL_HINTS][2];  // {radio type (the core fills it in), channel number}
    UCHAR pad[2];
};
static_assert(sizeof(pavo_nlo_network) == 52);

struct pavo_nlo_list {
    ULONG flags;
    ULONG fast_scan_period;
    ULONG fast_scan_iterations;
    ULONG slow_scan_period;
    ULONG count;
    pavo_nlo_network networks[PAVO_NLO_MAX_NETWORKS];
};
static_assert(sizeof(pavo_nlo_list) == 592);

// The coalescing filter record: one rule of up to five field tests.
#pragma pack(push, 1)
struct pavo_coalesce_field_test {
    UCHAR operation;  // 128 equal, 129 masked equal, 130 not equal, 0 other
    UCHAR length;
    USHORT offset;
    UCHAR value[4];
};
struct pavo_coalesce_rule {
    USHORT max_delay;
    UCHAR test_count;
    UCHAR packet_type;
    pavo_coalesce_field_test tests[PAVO_COALESCE_FIELD_TESTS];
};
struct pavo_coalesce_filter {
    USHORT rule_count;
    pavo_coalesce_rule rule;
};
#pragma pack(pop)
static_assert(sizeof(pavo_coalesce_filter) == 46);

// Creates, stops and destroys the adapter's offload timers (connection manager open, stop and close).
cora_status pavo_connect_nlo_open(pavo_adapter* ppavo);
void pavo_connect_nlo_stop(pavo_adapter* ppavo);
void pavo_connect_nlo_close(pavo_adapter* ppavo);

// The offload OID's back end (the request checked by its handler): SUCCESS, PENDING or an error.
cora_status pavo_connect_set_nlo_list(pavo_priv* ppriv, const UCHAR* prequest);
// Sends the MIB's offload list when it is marked for a scan at system resume; FAILURE when there is none.
cora_status pavo_connect_resume_nlo_scan(pavo_priv* ppriv);
void pavo_connect_nlo_offload_timer_cb(PVOID context);
void tm_nlo_scan_cb(PVOID context);

// The set-filter method's back end: NDIS receive filter parameters of `length` bytes.
cora_status set_coalesce_filter_cfg(pavo_priv* ppriv, const UCHAR* pparams, ULONG length);
cora_status pavo_connect_clear_coalesce_filter(pavo_priv* ppriv, const UCHAR* pparams);
cora_status set_coalesce_filter_cfg_complete_handler(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus,
                                                     PVOID presult, ULONG result_len, PVOID context);
cora_status clear_coalesce_filter_cfg_complete_handler(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus,
                                                       PVOID presult, ULONG result_len, PVOID context);
cora_status pavo_connect_get_coalesced_count(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG64* pcount);
