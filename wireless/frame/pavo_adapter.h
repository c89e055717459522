// The adapter object (one per device): its fields, module life cycle, notifications, registry keywords and appliers.
#pragma once

#include "control/pavo_api.h"
#include "control/pavo_oid.h"
#include "core/cora.h"
#include "core/cora_status.h"
#include "frame/pavo_fsm.h"
#include "frame/pavo_list.h"
#include "frame/pavo_main.h"
#include "frame/pavo_timer.h"
#include "platform/interlocked.h"
#include "platform/event.h"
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

struct pavo_adapter_event;
struct pavo_cmdtimeout_work_item_record;

// hardware_status: where the firmware stands.
constexpr ULONG PAVO_HW_STATUS_READY = 0;
constexpr ULONG PAVO_HW_STATUS_INITIALIZING = 1;
constexpr ULONG PAVO_HW_STATUS_FW_INIT_PENDING = 2;
constexpr ULONG PAVO_HW_STATUS_SHUTTING_DOWN = 4;
constexpr ULONG PAVO_HW_STATUS_SHUT_DOWN = 5;

// run_state: the adapter's NDIS data-path state.
constexpr ULONG PAVO_RUN_STATE_RUNNING = 0;
constexpr ULONG PAVO_RUN_STATE_PAUSING = 1;
constexpr ULONG PAVO_RUN_STATE_PAUSED = 2;

// power_transition: a selective suspend confirmed (1) or entered (2), or a set-power to D3 (4) under way.
constexpr ULONG PAVO_POWER_TRANSITION_NONE = 0;
constexpr ULONG PAVO_POWER_TRANSITION_SS = 1;
constexpr ULONG PAVO_POWER_TRANSITION_SS_SUSPENDED = 2;
constexpr ULONG PAVO_POWER_TRANSITION_D3 = 4;

// device_power_state: the selective-suspend state the set-power OID reads and writes.
constexpr ULONG PAVO_SS_STATE_NONE = 0;
constexpr ULONG PAVO_SS_STATE_CONFIRMED = 1;
constexpr ULONG PAVO_SS_STATE_SUSPENDED = 2;

// Wake-on-WLAN patterns the firmware holds at most.
constexpr ULONG PAVO_MAX_WOL_PATTERNS = 16;

constexpr ULONG PAVO_MAC_ADDRESS_LEN = 6;
constexpr ULONG PAVO_PMKID_CANDIDATE_LIST_SIZE = 144;

// The OS layer's object for one wireless device, from NDIS's initialise to its halt.
constexpr ULONG PAVO_COMPLETION_OWNER_SLOTS = 64;  // processors whose completions are matched

struct pavo_adapter {
    PVOID pcora;
    NDIS_HANDLE ndis_adapter_handle;
    NDIS_HANDLE ndis_driver_context;
    pavo_reg_params reg;
    PVOID module_handles[PAVO_MODULE_ID_MAX];
    pavo_fw_info fw_info;
    pavo_ioctl_completion init_complete_callback;
    PVOID init_complete_context;
    pavo_priv* priv[PAVO_MAX_PRIV];
    ULONG priv_count;
    const pavo_drv_mode* drv_mode_row;
    ULONG hardware_status;
    ULONG run_state;
    pavo_lock tx_lock;
    UCHAR set_default_mib;
    UCHAR surprise_removed;
    NDIS_EVENT fw_ready_event;
    ULONG power_transition;
    NDIS_EVENT close_event;
    NDIS_EVENT reset_event;
    volatile LONG pending_ioctl_count;
    // The one pending OID: set by the request handler, read and cleared by completions on other processors, so
    // every access goes through pavo_oid.h under pending_oid_lock.
    pavo_pending_oid pending_oid;
    mutable pavo_lock pending_oid_lock;
    volatile LONG oid_completions;  // pended OIDs completed so far: work that may answer its OID compares it
    // Per processor: the OID request the core-request completion running there was issued for (null outside one,
    // or when none was pending at the issue). A completion finishes the pending OID only when it is that one.
    NDIS_OID_REQUEST* completion_owner[PAVO_COMPLETION_OWNER_SLOTS];
    pavo_timer* main_timer;
    volatile LONG main_passes;  // main-process passes under way: pause, reset and removal wait for none
    volatile LONG main_pass_running;  // 1 while one callback carries out the main process
    volatile LONG main_pass_asked;    // 1 when a callback came since the running pass last looked
    pavo_lock main_work_lock;         // guards main_work and main_work_sequence
    pavo_main_work_entry main_work[PAVO_MAIN_WORK_SLOTS];
    ULONG main_work_sequence;
    volatile LONG main_work_waiting;  // filled main_work slots: changed under main_work_lock, read without it
    volatile LONG send_calls;   // send-handler calls under way, from entry to their last act
    volatile LONG return_calls;  // receive-return calls under way, likewise
    NDIS_HANDLE fw_file_handle;
    PVOID fw_file_image;
    UCHAR fw_dnld_required;  // set by the USB transport for a boot-loader device
    UCHAR fw_dnld_done;      // set by the bring-up once the image was downloaded to that boot loader
    cora_fw_image fw_image;
    // Frame counters, bumped from several processors at once: through pavo_count only.
    ULONG64 tx_ok_count;
    ULONG64 tx_failure_count;
    ULONG64 rx_ok_count;
    ULONG64 rx_error_count;
    ULONG64 rx_excluded_unencrypted_count;
    UCHAR current_mac[PAVO_MAC_ADDRESS_LEN];
    UCHAR permanent_mac[PAVO_MAC_ADDRESS_LEN];
    UCHAR last_pmkid_candidates[PAVO_PMKID_CANDIDATE_LIST_SIZE];
    pavo_custom_ie custom_ie[PAVO_CUSTOM_IE_SLOTS];
    pavo_timer* tm_nlo_offload;
    pavo_timer* tm_scan_retry;
    NDIS_PORT_NUMBER scan_retry_port;
    pavo_timer* tm_nlo_scan;
    NDIS_HANDLE registry_work_item;
    // The radio-state writer: queued at most once (registry_queued under registry_lock), registry_runs counts the
    // runs queued and not finished, and the close waits for 0 after registry_closing is set.
    KSPIN_LOCK registry_lock;
    UCHAR registry_queued;
    UCHAR registry_closing;
    volatile LONG registry_runs;
    pavo_cmdtimeout_work_item_record* cmdtimeout_record;
    UCHAR nlo_indicated;
    ULONG64 replay_counter;
    UCHAR hw_wol_supported;  // no keyword sets these two: both stay 0
    UCHAR nlo_supported;
    UCHAR obss_scan_enabled;  // the private switch; the OBSS scan timer runs only while it is set
    ULONG device_power_state;
    ULONG wol_num_entries;
    // The ids of the patterns the firmware holds (wol_num_entries of them), so that only a removal of a pattern
    // that exists lowers the count.
    ULONG wol_pattern_ids[PAVO_MAX_WOL_PATTERNS];

    // The operational-state receiver of adapter notifications (connect, disconnect, reset).
    static cora_status event(pavo_adapter* ppavo, const pavo_adapter_event* pevent);
};

// The removal flag: the PnP handler writes it while completions on other processors read it; nothing rides on it.
inline bool pavo_removed(const pavo_adapter* ppavo) {
    return __atomic_load_n(&ppavo->surprise_removed, __ATOMIC_RELAXED) != 0;
}
inline void pavo_set_removed(pavo_adapter* ppavo, UCHAR removed) {
    __atomic_store_n(&ppavo->surprise_removed, removed, __ATOMIC_RELAXED);
}

// Where the firmware stands: halt's shutdown and the start-up's completion write it while kicks and completions on
// other processors read it; each access is whole.
inline ULONG pavo_hw_status(const pavo_adapter* ppavo) {
    return __atomic_load_n(&ppavo->hardware_status, __ATOMIC_RELAXED);
}
inline void pavo_set_hw_status(pavo_adapter* ppavo, ULONG status) {
    __atomic_store_n(&ppavo->hardware_status, status, __ATOMIC_RELAXED);
}

// The data-path state: set under the send and receive locks where queueing must stop with it, read by completions
// and dispatch passes without them; each access is whole.
inline ULONG pavo_run_state(const pavo_adapter* ppavo) { return __atomic_load_n(&ppavo->run_state, __ATOMIC_RELAXED); }
inline void pavo_set_run_state(pavo_adapter* ppavo, ULONG run_state) {
    __atomic_store_n(&ppavo->run_state, run_state, __ATOMIC_RELAXED);
}

// The interface in a BSS index's slot, or null (pavo_get_priv_by_bss_index, inline for the data path).
inline pavo_priv* pavo_priv_at_bss(const pavo_adapter* ppavo, ULONG bss_index) {
    return bss_index < CORA_MAX_BSS_NUM ? ppavo->priv[bss_index] : nullptr;
}

// The first interface on an NDIS port, or null (pavo_get_priv_by_port, inline for the data path).
inline pavo_priv* pavo_priv_on_port(const pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    for (pavo_priv* ppriv : ppavo->priv) {
        if (ppriv != nullptr && pavo_port_of(ppriv) == port) return ppriv;
    }
    return nullptr;
}

// Looked up several times for every frame: a filled slot is answered inline, before any refusal is considered.
inline cora_status pavo_get_module_handle(pavo_adapter* ppavo, ULONG module_id, PVOID* pmodule) {
    if (ppavo != nullptr && pmodule != nullptr && module_id < PAVO_MODULE_ID_MAX) {
        PVOID handle = ppavo->module_handles[module_id];
        if (handle != PAVO_MODULE_HANDLE_EMPTY) {
            *pmodule = handle;
            return CORA_STATUS_SUCCESS;
        }
    }
    return pavo_refuse_module_handle(ppavo, module_id, pmodule);
}

// Adds one to a frame counter of the adapter; safe from any processor at up to DISPATCH.
inline void pavo_count(ULONG64* pcounter) {
    InterlockedIncrement64(reinterpret_cast<volatile LONG64*>(pcounter));
}

// Module slot 8: the operational-state machine, then the 802.11 reset state. reset_lock guards reset_state's writes (it
// is read without the lock) and reset_running, so that one chain runs at a time and a step's event is taken once.
struct pavo_adapter_context {
    pavo_fsm op_state_fsm;
    ULONG reset_state;
    UCHAR reset_running;
    pavo_lock reset_lock;
};

// The 802.11 reset chain.
constexpr ULONG PAVO_RESET_STATE_IDLE = 0;
constexpr ULONG PAVO_RESET_STATE_DISCONNECTING = 1;
constexpr ULONG PAVO_RESET_STATE_STOPPING_TX = 2;
constexpr ULONG PAVO_RESET_STATE_STOPPING_RX = 3;
constexpr ULONG PAVO_RESET_STATE_RESETTING_MIB = 4;
constexpr ULONG PAVO_RESET_STATE_DONE = 5;
// Reset types: the OID passes 2 (no wait); 3 and 5 wait for the end.
constexpr ULONG PAVO_DOT11_RESET_NO_WAIT = 2;
// A waited reset gives up after this long (a disconnect whose answer never comes must not hold the caller).
constexpr ULONG PAVO_DOT11_RESET_WAIT_MS = 30000;
// The close waits this long for each of its firmware commands: the core's 10-second command time-out, with room for
// the timed-out command to be dropped. A firmware that never answers must not hold halt.
constexpr ULONG PAVO_CLOSE_CMD_WAIT_MS = 12000;

constexpr UCHAR PAVO_OP_STATE_INIT = 0;
constexpr UCHAR PAVO_OP_STATE_OPERATIONAL = 1;

// Adapter notifications, fanned out by pavo_adapter_notify.
enum pavo_adapter_event_type : ULONG {
    PAVO_ADAPTER_EVENT_CONNECT = 0,
    PAVO_ADAPTER_EVENT_DISCONNECT = 1,
    PAVO_ADAPTER_EVENT_RESET = 2,
    PAVO_ADAPTER_EVENT_EXCLUDE_UNENCRYPTED = 3,
    PAVO_ADAPTER_EVENT_CONNECT_MODULE = 4,
    PAVO_ADAPTER_EVENT_PEER_ADDRESS = 5,
    PAVO_ADAPTER_EVENT_PRIVACY_EXEMPTIONS = 6,
    PAVO_ADAPTER_EVENT_DEVICE_POWER = 7,
};
constexpr ULONG PAVO_ADAPTER_EVENT_MAX = PAVO_ADAPTER_EVENT_DEVICE_POWER;

struct pavo_peer_address {
    UCHAR mac[PAVO_MAC_ADDRESS_LEN];
    UCHAR clear;
};

constexpr ULONG PAVO_ADAPTER_EVENT_VALUE_SIZE = 16;
struct pavo_adapter_event {
    ULONG type;
    NDIS_PORT_NUMBER ndis_port;
    union {
        UCHAR encrypted;            // connect: 1 encrypted connection, 0 unencrypted
        UCHAR exclude_unencrypted;  // exclude unencrypted
        ULONG connect_event[PAVO_ADAPTER_EVENT_VALUE_SIZE / sizeof(ULONG)];  // connection-manager event data
        pavo_peer_address peer;     // peer address
        UCHAR privacy_exemptions[PAVO_ADAPTER_EVENT_VALUE_SIZE];
        ULONG device_power;         // NDIS device power state, 1 = D0
    } value;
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

// Adapter life cycle.
cora_status pavo_adapter_open(NDIS_HANDLE ndis_adapter_handle, NDIS_HANDLE ndis_driver_context,
                              pavo_adapter** pppavo);
cora_status pavo_adapter_close(pavo_adapter* ppavo);
// Waits at PASSIVE until every interface's queued port work item has run.
void pavo_adapter_wait_port_work(pavo_adapter* ppavo);
cora_status pavo_adapter_stop_modules(pavo_adapter* ppavo);
// The native 802.11 reset of a port (types 3 and 5 wait for it at PASSIVE, at most PAVO_DOT11_RESET_WAIT_MS).
constexpr ULONG PAVO_DOT11_RESET_WAIT = 5;
cora_status pavo_dot11_reset(pavo_adapter* ppavo, ULONG kind, NDIS_PORT_NUMBER port);
// Delivers reset event `event` (0 start, k: step k finished) when it matches the reset state; ignored otherwise.
cora_status pavo_dot11_reset_fsm_event(pavo_adapter* ppavo, ULONG event, NDIS_PORT_NUMBER port);
cora_status pavo_get_reset_fsm_next_state(pavo_adapter* ppavo, ULONG event, ULONG* pnext);
cora_status pavo_dot11_reset_fsm(pavo_adapter* ppavo, pavo_adapter_context* pcontext, ULONG event,
                                 NDIS_PORT_NUMBER port);
cora_status pavo_dot11_reset_complete(pavo_adapter* ppavo, cora_status cstatus, NDIS_PORT_NUMBER port);
BOOLEAN pavo_reset_in_progress(pavo_adapter* ppavo);
BOOLEAN pavo_reset_pending_disconnect(pavo_adapter* ppavo);
cora_status pavo_pause(pavo_adapter* ppavo);
// Waits (PASSIVE, never from inside the data path) until no send-handler call, receive return, dispatch pass,
// indication or main-process pass is under way. The caller has first stopped what starts new ones.
void pavo_wait_data_path_idle(pavo_adapter* ppavo);
cora_status pavo_adapter_notify(pavo_adapter* ppavo, const pavo_adapter_event* pevent);

// Operational state.
cora_status pavo_open_op_state_fsm(pavo_adapter* ppavo, pavo_adapter_context* pcontext);
BOOLEAN pavo_adapter_is_operational(pavo_adapter* ppavo);

// Adapter-wide operations.
cora_status pavo_set_radio_state(pavo_priv* ppriv, UCHAR on);
cora_status pavo_config_mac_address(pavo_adapter* ppavo);
BOOLEAN pavo_is_broadcast_mac(const UCHAR* pmac);
cora_status pavo_set_ndis_attributes(pavo_adapter* ppavo);
cora_status pavo_close_firmware_file(pavo_adapter* ppavo);

// Completions: the first sets the NDIS event given as context; the other two set close_event.
cora_status pavo_set_event_callback(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                    ULONG result_len, PVOID context);
cora_status pavo_deep_sleep_off_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                         ULONG result_len, PVOID context);
cora_status pavo_shutdown_request_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                           ULONG result_len, PVOID context);
