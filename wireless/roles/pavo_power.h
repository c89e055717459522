// The power module (slot 9): the host power machine, the core's power events and the wake reason and packet.
#pragma once

#include "core/cora.h"
#include "core/cora_status.h"
#include "frame/pavo_fsm.h"
#include "frame/pavo_list.h"
#include "platform/event.h"
#include "platform/types.h"
#include "roles/pavo_wol.h"

struct pavo_adapter;
struct pavo_adapter_event;
struct pavo_timer;

// Power machine states and events.
constexpr UCHAR PAVO_POWER_STATE_HOST_D0 = 0;
constexpr UCHAR PAVO_POWER_STATE_HOST_SLEEPING = 1;
constexpr UCHAR PAVO_POWER_STATE_HOST_D3 = 2;
constexpr UCHAR PAVO_POWER_STATE_HOST_WAKING = 3;
constexpr UCHAR PAVO_POWER_EVENT_D0 = 0;
constexpr UCHAR PAVO_POWER_EVENT_WAKING_DONE = 1;
constexpr UCHAR PAVO_POWER_EVENT_D3 = 2;
constexpr UCHAR PAVO_POWER_EVENT_SLEEPING_DONE = 3;

// Sleeping machine states and events.
constexpr UCHAR PAVO_SLEEPING_STATE_IDLE = 0;
constexpr UCHAR PAVO_SLEEPING_STATE_DS_OFF = 1;
constexpr UCHAR PAVO_SLEEPING_STATE_HS_ON = 2;
constexpr UCHAR PAVO_SLEEPING_STATE_FW_SHUTDOWN = 3;
constexpr UCHAR PAVO_SLEEPING_STATE_ENABLE_IC = 4;
constexpr UCHAR PAVO_SLEEPING_STATE_DISCONNECT = 5;
constexpr UCHAR PAVO_SLEEPING_STATE_STOP_AP = 6;
constexpr UCHAR PAVO_SLEEPING_STATE_STOP_GO = 7;
constexpr UCHAR PAVO_SLEEPING_STATE_STOP_LISTEN = 8;
constexpr UCHAR PAVO_SLEEPING_STATE_STOP_SCAN = 9;
constexpr UCHAR PAVO_SLEEPING_STATE_DEL_BA = 10;
constexpr UCHAR PAVO_SLEEPING_EVENT_START = 0;
constexpr UCHAR PAVO_SLEEPING_EVENT_DS_OFF = 1;
constexpr UCHAR PAVO_SLEEPING_EVENT_HS_ON = 2;
constexpr UCHAR PAVO_SLEEPING_EVENT_HS_ACTIVATED = 3;
constexpr UCHAR PAVO_SLEEPING_EVENT_FW_SHUTDOWN = 4;
constexpr UCHAR PAVO_SLEEPING_EVENT_NLO_ENABLED = 5;
constexpr UCHAR PAVO_SLEEPING_EVENT_DISCONNECTED = 6;
constexpr UCHAR PAVO_SLEEPING_EVENT_AP_STOPPED = 7;
constexpr UCHAR PAVO_SLEEPING_EVENT_GO_STOPPED = 8;
constexpr UCHAR PAVO_SLEEPING_EVENT_LISTEN_LEFT = 9;
constexpr UCHAR PAVO_SLEEPING_EVENT_SCANS_STOPPED = 10;
constexpr UCHAR PAVO_SLEEPING_EVENT_BA_DELETED = 11;

// Waking machine states and events.
constexpr UCHAR PAVO_WAKING_STATE_IDLE = 0;
constexpr UCHAR PAVO_WAKING_STATE_DISABLE_IC = 1;
constexpr UCHAR PAVO_WAKING_STATE_HS_OFF = 2;
constexpr UCHAR PAVO_WAKING_STATE_HS_DEACTIVATED_WAIT = 3;
constexpr UCHAR PAVO_WAKING_STATE_DOWNLOAD_FW = 4;
constexpr UCHAR PAVO_WAKING_STATE_INIT_FW = 5;
constexpr UCHAR PAVO_WAKING_STATE_RESTORE_MACADDR = 6;
constexpr UCHAR PAVO_WAKING_STATE_RESTORE_REGBAND = 7;
constexpr UCHAR PAVO_WAKING_STATE_RESTORE_PS_CFG = 8;
constexpr UCHAR PAVO_WAKING_STATE_RESTORE_PACKET_FILTER = 9;
constexpr UCHAR PAVO_WAKING_STATE_ROAM = 10;
constexpr UCHAR PAVO_WAKING_STATE_WAKEUP_REASON_WAIT = 11;
constexpr UCHAR PAVO_WAKING_STATE_WAKEUP_PACKET_WAIT = 12;
constexpr UCHAR PAVO_WAKING_STATE_START_LISTEN = 13;
constexpr UCHAR PAVO_WAKING_STATE_INIT_P2P = 14;
constexpr UCHAR PAVO_WAKING_EVENT_START = 0;
constexpr UCHAR PAVO_WAKING_EVENT_NLO_CLEARED = 1;
constexpr UCHAR PAVO_WAKING_EVENT_HS_OFF = 2;
constexpr UCHAR PAVO_WAKING_EVENT_HS_DEACTIVATED = 3;
constexpr UCHAR PAVO_WAKING_EVENT_FW_DOWNLOADED = 4;
constexpr UCHAR PAVO_WAKING_EVENT_FW_INITIALISED = 5;
constexpr UCHAR PAVO_WAKING_EVENT_MACADDR_RESTORED = 6;
constexpr UCHAR PAVO_WAKING_EVENT_REGBAND_RESTORED = 7;
constexpr UCHAR PAVO_WAKING_EVENT_PS_CFG_RESTORED = 8;
constexpr UCHAR PAVO_WAKING_EVENT_PACKET_FILTER_RESTORED = 9;
constexpr UCHAR PAVO_WAKING_EVENT_ROAM_STARTED = 10;
constexpr UCHAR PAVO_WAKING_EVENT_REASON = 11;
constexpr UCHAR PAVO_WAKING_EVENT_PACKET = 12;
constexpr UCHAR PAVO_WAKING_EVENT_LISTEN_STARTED = 13;
constexpr UCHAR PAVO_WAKING_EVENT_P2P_INITIALISED = 14;

// Interface slots the machines work on.
constexpr ULONG PAVO_POWER_STATION_SLOT = 0;
constexpr ULONG PAVO_POWER_WFD_SLOT = 2;

// The wake packet buffer's size at open; a larger packet grows it.
constexpr ULONG PAVO_WAKE_PACKET_SIZE = 1484;
// Wake-up reason body: condition bitmap, pattern id, firmware wake-up count.
constexpr ULONG PAVO_WAKE_REASON_BODY_SIZE = 12;
// How long the waking machine waits for a firmware event (host sleep deactivated, wake-up reason, wake packet):
// the core's command time-out. A firmware that stays silent, or an event the core dropped, ends the wait there and
// the wake goes on as without that event.
constexpr ULONG PAVO_WAKE_WAIT_TIMEOUT_MS = 10000;

struct pavo_power_context {
    pavo_fsm power_fsm;
    pavo_fsm sleeping_fsm;
    pavo_fsm waking_fsm;
    volatile LONG hs_activated;
    UCHAR* wake_packet;
    ULONG wake_packet_len;
    ULONG wake_reason;
    ULONG wake_pattern_id;
    ULONG fw_wakeup_count;
    ULONG d0_count;
    pavo_lock lock;  // guards work_item_queued, sleep_requested, fw_init_requested and work_item_idle
    NDIS_HANDLE sleeping_work_item;
    UCHAR lock_initialised;
    UCHAR work_item_queued;
    // Set by every host_sleeping entry; the work item clears it before it reads the power state and runs again if
    // it finds it set at its end, so a sleep requested while the item runs is not lost.
    UCHAR sleep_requested;
    // Set by a waking init_fw entry that ran above PASSIVE (inside a main-process pass, as when NDIS hands the D0
    // down from the D3 completion): the firmware start-up waits for the pass to end, so the work item runs it.
    UCHAR fw_init_requested;
    NDIS_EVENT work_item_idle;  // set while no sleeping work item is queued or running
    // Bounds the waking machine's waits for the firmware. Each wait takes a new generation; an expiry whose
    // generation or state is no longer the one waiting is stale and changes nothing.
    pavo_timer* wait_timer;
    volatile LONG wait_generation;
    UCHAR wait_state;
};

cora_status pavo_power_open(pavo_adapter* ppavo);
// Open the sleeping and waking machines into the module's context (pavo_power_sleeping.cpp, pavo_power_waking.cpp).
cora_status pavo_power_sleeping_open(pavo_adapter* ppavo, pavo_power_context* pcontext);
cora_status pavo_power_waking_open(pavo_adapter* ppavo, pavo_power_context* pcontext);
cora_status pavo_power_close(pavo_adapter* ppavo);
// Feeds an adapter notification of type 7 (device power state) to the power machine.
cora_status pavo_power_set_device_power(pavo_adapter* ppavo, const pavo_adapter_event* pevent);
// True while the sleeping machine is in any state but idle.
bool pavo_power_is_sleeping(pavo_adapter* ppavo);
// 1 when the port 0 wake-on-LAN pattern bitmap is not zero.
UCHAR pavo_power_is_wol_enabled(pavo_adapter* ppavo);
bool pavo_power_is_fw_running(pavo_adapter* ppavo);
// The name of the lowest set wake-condition bit ("UNKNOWN" for none).
const char* pavo_power_wake_reason_name(ULONG reason);

namespace pavo_power {

// Host-sleep and wake-up events of the core and the group-owner stop, posted to the sleeping and waking machines.
cora_status event(pavo_adapter* ppavo, cora_event* pevent);

cora_status power_fsm_on_entry_state_host_D0(pavo_fsm* pfsm, cora_status cstatus);
cora_status power_fsm_on_entry_state_host_sleeping(pavo_fsm* pfsm, cora_status cstatus);
cora_status power_fsm_on_entry_state_host_D3(pavo_fsm* pfsm, cora_status cstatus);
cora_status power_fsm_on_entry_state_host_waking(pavo_fsm* pfsm, cora_status cstatus);
cora_status power_fsm_action_state_any_event_any(pavo_fsm* pfsm, cora_status cstatus, PVOID arg1, PVOID arg2);
cora_status power_fsm_complete_pending_oid(pavo_fsm* pfsm, NDIS_STATUS nstatus);

// Shared by the three machines.
pavo_power_context* context_of_fsm(pavo_fsm* pfsm);
void log_entry(pavo_fsm* pfsm, const char* name, cora_status cstatus);
// A guard's answer (CORA_STATUS_SUCCESS passes), logged.
cora_status log_guard(pavo_fsm* pfsm, const char* name, cora_status cstatus, bool passes);
// A step's completion: logged, then the step's event is posted to the machine given as context.
cora_status post_completion(const char* name, PVOID context, UCHAR event, cora_status cstatus);

// Sleeping machine.
cora_status sleeping_fsm_on_entry_state_idle(pavo_fsm* pfsm, cora_status cstatus);
cora_status sleeping_fsm_on_entry_ds_off(pavo_fsm* pfsm, cora_status cstatus);
cora_status sleeping_fsm_on_entry_hs_on(pavo_fsm* pfsm, cora_status cstatus);
cora_status sleeping_fsm_on_entry_fw_shutdown(pavo_fsm* pfsm, cora_status cstatus);
cora_status sleeping_fsm_on_entry_enable_ic(pavo_fsm* pfsm, cora_status cstatus);
cora_status sleeping_fsm_on_entry_disconnect(pavo_fsm* pfsm, cora_status cstatus);
cora_status sleeping_fsm_on_entry_stop_ap(pavo_fsm* pfsm, cora_status cstatus);
cora_status sleeping_fsm_on_entry_stop_go(pavo_fsm* pfsm, cora_status cstatus);
cora_status sleeping_fsm_on_entry_stop_listen(pavo_fsm* pfsm, cora_status cstatus);
cora_status sleeping_fsm_on_entry_stop_scan(pavo_fsm* pfsm, cora_status cstatus);
cora_status sleeping_fsm_on_entry_del_ba(pavo_fsm* pfsm, cora_status cstatus);
cora_status guard_win7_nlo_enabled(pavo_fsm* pfsm, cora_status cstatus);
cora_status guard_wol_enabled(pavo_fsm* pfsm, cora_status cstatus);
cora_status guard_ds_enabled(pavo_fsm* pfsm, cora_status cstatus);
cora_status ds_off_complete_callback(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                     ULONG result_len, PVOID context);
cora_status hs_on_complete_callback(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                    ULONG result_len, PVOID context);
cora_status fw_shutdown_complete_callback(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                          ULONG result_len, PVOID context);
cora_status enable_nlo_list_complete_handler(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus,
                                             PVOID presult, ULONG result_len, PVOID context);
cora_status disconnect_complete_handler(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                        ULONG result_len, PVOID context);
cora_status stop_ap_complete_handler(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                     ULONG result_len, PVOID context);
cora_status stop_listen_complete_handler(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                         ULONG result_len, PVOID context);
cora_status del_ba_complete_handler(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                    ULONG result_len, PVOID context);

// Waking machine.
cora_status waking_fsm_on_entry_state_idle(pavo_fsm* pfsm, cora_status cstatus);
cora_status waking_fsm_on_exit_state_idle(pavo_fsm* pfsm, cora_status cstatus);
cora_status waking_fsm_on_entry_state_disable_ic(pavo_fsm* pfsm, cora_status cstatus);
cora_status waking_fsm_on_entry_state_hs_off(pavo_fsm* pfsm, cora_status cstatus);
cora_status waking_fsm_on_entry_state_hs_deactivated_wait(pavo_fsm* pfsm, cora_status cstatus);
cora_status waking_fsm_on_entry_state_download_fw(pavo_fsm* pfsm, cora_status cstatus);
cora_status waking_fsm_on_entry_state_init_fw(pavo_fsm* pfsm, cora_status cstatus);
cora_status waking_fsm_on_entry_restore_macaddr(pavo_fsm* pfsm, cora_status cstatus);
cora_status waking_fsm_on_entry_restore_regband(pavo_fsm* pfsm, cora_status cstatus);
cora_status waking_fsm_on_entry_restore_ps_cfg(pavo_fsm* pfsm, cora_status cstatus);
cora_status waking_fsm_on_entry_restore_packet_filter(pavo_fsm* pfsm, cora_status cstatus);
cora_status waking_fsm_on_entry_state_roam(pavo_fsm* pfsm, cora_status cstatus);
cora_status waking_fsm_on_entry_state_wakeup_reason_wait(pavo_fsm* pfsm, cora_status cstatus);
cora_status waking_fsm_on_exit_wakeup_reason_wait(pavo_fsm* pfsm, cora_status cstatus);
cora_status waking_fsm_on_entry_state_wakeup_packet_wait(pavo_fsm* pfsm, cora_status cstatus);
cora_status waking_fsm_on_exit_wakeup_packet_wait(pavo_fsm* pfsm, cora_status cstatus);
cora_status waking_fsm_on_entry_start_listen(pavo_fsm* pfsm, cora_status cstatus);
cora_status waking_fsm_on_entry_init_p2p(pavo_fsm* pfsm, cora_status cstatus);
cora_status guard_fw_running_win7_nlo_enabled(pavo_fsm* pfsm, cora_status cstatus);
cora_status guard_fw_running_wol_enabled(pavo_fsm* pfsm, cora_status cstatus);
cora_status guard_fw_not_running(pavo_fsm* pfsm, cora_status cstatus);
cora_status guard_fw_running_wol_disabled(pavo_fsm* pfsm, cora_status cstatus);
cora_status guard_is_hs_activated(pavo_fsm* pfsm, cora_status cstatus);
cora_status guard_we_did_not_wake_host(pavo_fsm* pfsm, cora_status cstatus);
cora_status disable_nlo_list_complete_handler(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus,
                                              PVOID presult, ULONG result_len, PVOID context);
cora_status hs_off_complete_callback(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                     ULONG result_len, PVOID context);
cora_status fw_init_complete_handler(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                     ULONG result_len, PVOID context);
cora_status restore_macaddr_callback(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                     ULONG result_len, PVOID context);
cora_status restore_ps_cfg_callback(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                    ULONG result_len, PVOID context);
cora_status restore_packet_filter_callback(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus,
                                           PVOID presult, ULONG result_len, PVOID context);
cora_status reason_query_complete_handler(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                          ULONG result_len, PVOID context);
cora_status start_listen_complete_handler(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                          ULONG result_len, PVOID context);
cora_status init_p2p_complete_handler(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                      ULONG result_len, PVOID context);

}  // namespace pavo_power

// After a wake: the station port's link as the connection manager has it, with its rates when connected.
cora_status pavo_power_indicate_link_state_on_wake(pavo_adapter* ppavo);

// The sleeping work item (PASSIVE): starts the sleeping machine, and runs the waking machine's firmware start-up
// handed to it.
void pavo_sleeping_fsm_work_item(PVOID context, NDIS_HANDLE work_item);
// Takes `lock`. Asks the work item for the firmware start-up of the waking machine; false when it cannot be queued.
bool pavo_power_request_fw_init(pavo_power_context* pcontext);
// The waking machine's firmware start-up step at PASSIVE (pavo_power_waking.cpp).
void pavo_power_waking_run_fw_init(pavo_power_context* pcontext);
// The wait timer's expiry (DISPATCH, context the adapter): hands the time-out to the main process.
void pavo_power_wait_timer_cb(PVOID context);
