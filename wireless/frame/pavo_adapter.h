// The adapter object (one per device) with its registry settings, the 36-keyword table and the registry appliers.
#pragma once

#include "control/pavo_oid.h"
#include "core/cora_status.h"
#include "frame/pavo_main.h"
#include "platform/ndis_config.h"
#include "platform/types.h"

// One field per registry keyword, in the adapter's order and widths. "InactivityTimeout" is kept in 16 bits so
// that its whole range (1..1000) reaches the core.
struct pavo_reg_params {
    USHORT rts_thresh;
    USHORT frag_thresh;
    UCHAR band;
    UCHAR adhoc_band;
    UCHAR adhoc_channel;
    UCHAR data_rate;
    UCHAR enable_dot11d;
    UCHAR dot11n_data_rate;
    UCHAR dot11n_agg_mode;
    UCHAR guard_interval;
    UCHAR enable_gf;
    UCHAR auto_use_40mhz_5ghz;
    UCHAR auto_use_40mhz_2_4ghz;
    UCHAR ht_tx_rx_stream;
    UCHAR radio_enabled;
    USHORT sleep_period;
    ULONG beam_forming;
    USHORT inactivity_timeout;
    UCHAR local_listen_interval;
    UCHAR enforce_onboard_fw;
    ULONG num_rx_buffer;
    ULONG rx_low_water_level;
    ULONG num_tx_buffer;
    ULONG ps_proto;
    ULONG mfg_mode;
    ULONG enable_tracing;
    ULONG debug_mask;
    UCHAR poor_rssi_factor;
    UCHAR roam_bss_rssi_factor;
    UCHAR atim_window;
    ULONG rstt;
    ULONG tstt;
    ULONG packet_coalescing;
    ULONG selective_suspend;
    UCHAR enable_wow;
    ULONG sd_clock;
};

// The fields the frame uses so far; the adapter object's own code adds the rest in their places.
struct pavo_adapter {
    PVOID pcora;
    NDIS_HANDLE ndis_adapter_handle;
    NDIS_HANDLE ndis_driver_context;
    pavo_reg_params reg;
    pavo_priv* priv[PAVO_MAX_PRIV];
    ULONG priv_count;
    pavo_pending_oid pending_oid;
};

// Row flags: bit 0 mandatory; bits 1-2 the range mode.
constexpr UCHAR PAVO_REG_MANDATORY = 0x01;
constexpr UCHAR PAVO_REG_RANGE_MASK = 0x06;
constexpr UCHAR PAVO_REG_RANGE_DEFAULT = 0x00;  // out of range takes the default
constexpr UCHAR PAVO_REG_RANGE_CLAMP = 0x02;    // clamp to the nearer bound
constexpr UCHAR PAVO_REG_RANGE_FAIL = 0x04;     // out of range fails the read
constexpr UCHAR PAVO_REG_RANGE_NONE = 0x06;     // no range check

struct pavo_reg_table_entry {
    NDIS_STRING keyword;
    UCHAR reg_type;
    UCHAR flags;
    UCHAR var_size;
    ULONG field_offset;  // of the field in pavo_reg_params
    ULONG default_value;
    ULONG min_value;
    ULONG max_value;
    const char* name;  // the keyword as log lines print it
};

constexpr ULONG PAVO_REG_TABLE_ROWS = 36;
extern const pavo_reg_table_entry pavo_reg_table[PAVO_REG_TABLE_ROWS];

// The core's band bits and the band selections of the 802.11n settings.
constexpr ULONG PAVO_BAND_B = 0x01;
constexpr ULONG PAVO_BAND_G = 0x02;
constexpr ULONG PAVO_BAND_A = 0x04;
constexpr ULONG PAVO_BAND_GN = 0x08;
constexpr ULONG PAVO_BAND_AN = 0x10;
constexpr ULONG PAVO_BAND_SELECT_BOTH = 0;
constexpr ULONG PAVO_BAND_SELECT_BG = 1;
constexpr ULONG PAVO_BAND_SELECT_A = 2;

struct pavo_band_config {
    ULONG infra_bands;
    ULONG adhoc_bands;
    ULONG adhoc_channel;
};

cora_status pavo_read_registry_table(pavo_adapter* ppavo, const pavo_reg_table_entry* ptable, ULONG num_entries);
cora_status pavo_set_reg_bands(pavo_adapter* ppavo);
cora_status pavo_set_reg_band_param(pavo_priv* ppriv, const pavo_reg_params* preg);
cora_status pavo_parse_reg_band(pavo_priv* ppriv, ULONG band, ULONG adhoc_band, ULONG* pinfra_bands,
                                ULONG* padhoc_bands);
cora_status pavo_select_band_config(pavo_priv* ppriv, ULONG infra_bands, ULONG adhoc_bands,
                                    pavo_band_config* pband_config);
cora_status pavo_set_reg_params(pavo_adapter* ppavo);
cora_status pavo_set_dot11n_reg_parms(pavo_priv* ppriv, const pavo_reg_params* preg);

// Adapter life cycle and radio state; these stand in until the adapter object's own code is built.
cora_status pavo_adapter_open(NDIS_HANDLE ndis_adapter_handle, NDIS_HANDLE ndis_driver_context,
                              pavo_adapter** pppavo);
cora_status pavo_adapter_close(pavo_adapter* ppavo);
cora_status pavo_set_radio_state(pavo_priv* ppriv, UCHAR on);
