// pavo_power: the sleeping machine, which stops every role and then arms host sleep or shuts the firmware down.
#include "control/pavo_api.h"
#include "control/pavo_mib.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "platform/interlocked.h"
#include "roles/pavo_ap.h"
#include "roles/pavo_connect.h"
#include "roles/pavo_power.h"
#include "roles/pavo_wfd.h"

namespace {

// One more than the highest sleeping state and event constants (10 and 11), so every state and
// event the tables name lies inside the counts handed to pavo_fsm_open.
constexpr ULONG PAVO_SLEEPING_STATES = 11;
constexpr ULONG PAVO_SLEEPING_EVENTS = 12;

// Short local names for pavo_fsm's shared action and guard, so the table rows fit.
constexpr pavo_fsm_action_fn default_action = pavo_fsm::default_action;
constexpr pavo_fsm_guard_fn default_guard_is_error = pavo_fsm::default_guard_is_error;

// Most steps have two rows for their own completion event. One is guarded by
// default_guard_is_error and goes back to idle with no action. The other is unguarded and moves on
// with default_action. The path is idle, stop AP, stop GO, stop listen, stop scan and delete BA.
// From there it goes either to host-sleep-on, or to deep-sleep-off, disconnect and firmware
// shutdown. Host-sleep-on's HS_ON row is only the error row. HS_ACTIVATED is what takes it back to
// idle. Firmware shutdown goes back to idle either way; only its success row runs default_action.
constexpr pavo_fsm_action_entry PAVO_SLEEPING_ACTIONS[] = {
    {PAVO_SLEEPING_STATE_IDLE, PAVO_SLEEPING_EVENT_START, PAVO_SLEEPING_STATE_STOP_AP, nullptr, nullptr},
    {PAVO_SLEEPING_STATE_STOP_AP, PAVO_SLEEPING_EVENT_AP_STOPPED, PAVO_SLEEPING_STATE_IDLE, default_guard_is_error,
     nullptr},
    {PAVO_SLEEPING_STATE_STOP_AP, PAVO_SLEEPING_EVENT_AP_STOPPED, PAVO_SLEEPING_STATE_STOP_GO, nullptr,
     default_action},
    {PAVO_SLEEPING_STATE_STOP_GO, PAVO_SLEEPING_EVENT_GO_STOPPED, PAVO_SLEEPING_STATE_IDLE, default_guard_is_error,
     nullptr},
    {PAVO_SLEEPING_STATE_STOP_GO, PAVO_SLEEPING_EVENT_GO_STOPPED, PAVO_SLEEPING_STATE_STOP_LISTEN, nullptr,
     default_action},
    {PAVO_SLEEPING_STATE_STOP_LISTEN, PAVO_SLEEPING_EVENT_LISTEN_LEFT, PAVO_SLEEPING_STATE_IDLE,
     default_guard_is_error, nullptr},
    {PAVO_SLEEPING_STATE_STOP_LISTEN, PAVO_SLEEPING_EVENT_LISTEN_LEFT, PAVO_SLEEPING_STATE_STOP_SCAN, nullptr,
     default_action},
    {PAVO_SLEEPING_STATE_STOP_SCAN, PAVO_SLEEPING_EVENT_SCANS_STOPPED, PAVO_SLEEPING_STATE_IDLE,
     default_guard_is_error, nullptr},
    {PAVO_SLEEPING_STATE_STOP_SCAN, PAVO_SLEEPING_EVENT_SCANS_STOPPED, PAVO_SLEEPING_STATE_DEL_BA, nullptr,
     default_action},
    {PAVO_SLEEPING_STATE_DEL_BA, PAVO_SLEEPING_EVENT_BA_DELETED, PAVO_SLEEPING_STATE_IDLE, default_guard_is_error,
     nullptr},
    {PAVO_SLEEPING_STATE_DEL_BA, PAVO_SLEEPING_EVENT_BA_DELETED, PAVO_SLEEPING_STATE_ENABLE_IC,
     pavo_power::guard_win7_nlo_enabled, default_action},
    {PAVO_SLEEPING_STATE_DEL_BA, PAVO_SLEEPING_EVENT_BA_DELETED, PAVO_SLEEPING_STATE_HS_ON,
     pavo_power::guard_wol_enabled, default_action},
    {PAVO_SLEEPING_STATE_DEL_BA, PAVO_SLEEPING_EVENT_BA_DELETED, PAVO_SLEEPING_STATE_DS_OFF,
     pavo_power::guard_ds_enabled, default_action},
    {PAVO_SLEEPING_STATE_ENABLE_IC, PAVO_SLEEPING_EVENT_NLO_ENABLED, PAVO_SLEEPING_STATE_IDLE,
     default_guard_is_error, nullptr},
    {PAVO_SLEEPING_STATE_ENABLE_IC, PAVO_SLEEPING_EVENT_NLO_ENABLED, PAVO_SLEEPING_STATE_HS_ON, nullptr,
     default_action},
    {PAVO_SLEEPING_STATE_DS_OFF, PAVO_SLEEPING_EVENT_DS_OFF, PAVO_SLEEPING_STATE_IDLE, default_guard_is_error,
     nullptr},
    {PAVO_SLEEPING_STATE_DS_OFF, PAVO_SLEEPING_EVENT_DS_OFF, PAVO_SLEEPING_STATE_DISCONNECT, nullptr,
     default_action},
    {PAVO_SLEEPING_STATE_DISCONNECT, PAVO_SLEEPING_EVENT_DISCONNECTED, PAVO_SLEEPING_STATE_IDLE,
     default_guard_is_error, nullptr},
    {PAVO_SLEEPING_STATE_DISCONNECT, PAVO_SLEEPING_EVENT_DISCONNECTED, PAVO_SLEEPING_STATE_FW_SHUTDOWN, nullptr,
     default_action},
    {PAVO_SLEEPING_STATE_HS_ON, PAVO_SLEEPING_EVENT_HS_ON, PAVO_SLEEPING_STATE_IDLE, default_guard_is_error, nullptr},
    {PAVO_SLEEPING_STATE_HS_ON, PAVO_SLEEPING_EVENT_HS_ACTIVATED, PAVO_SLEEPING_STATE_IDLE, nullptr, nullptr},
    {PAVO_SLEEPING_STATE_FW_SHUTDOWN, PAVO_SLEEPING_EVENT_FW_SHUTDOWN, PAVO_SLEEPING_STATE_IDLE,
     default_guard_is_error, nullptr},
    {PAVO_SLEEPING_STATE_FW_SHUTDOWN, PAVO_SLEEPING_EVENT_FW_SHUTDOWN, PAVO_SLEEPING_STATE_IDLE, nullptr,
     default_action},
    PAVO_FSM_ACTION_END,
};

// Every state has an entry handler and none has an exit handler. Each entry starts its step's
// work, so reaching a state is what issues the next firmware or role command.
constexpr pavo_fsm_entry_exit_entry PAVO_SLEEPING_ENTRY_EXIT[] = {
    {PAVO_SLEEPING_STATE_IDLE, pavo_power::sleeping_fsm_on_entry_state_idle, nullptr},
    {PAVO_SLEEPING_STATE_DS_OFF, pavo_power::sleeping_fsm_on_entry_ds_off, nullptr},
    {PAVO_SLEEPING_STATE_HS_ON, pavo_power::sleeping_fsm_on_entry_hs_on, nullptr},
    {PAVO_SLEEPING_STATE_FW_SHUTDOWN, pavo_power::sleeping_fsm_on_entry_fw_shutdown, nullptr},
    {PAVO_SLEEPING_STATE_ENABLE_IC, pavo_power::sleeping_fsm_on_entry_enable_ic, nullptr},
    {PAVO_SLEEPING_STATE_DISCONNECT, pavo_power::sleeping_fsm_on_entry_disconnect, nullptr},
    {PAVO_SLEEPING_STATE_STOP_AP, pavo_power::sleeping_fsm_on_entry_stop_ap, nullptr},
    {PAVO_SLEEPING_STATE_STOP_GO, pavo_power::sleeping_fsm_on_entry_stop_go, nullptr},
    {PAVO_SLEEPING_STATE_STOP_LISTEN, pavo_power::sleeping_fsm_on_entry_stop_listen, nullptr},
    {PAVO_SLEEPING_STATE_STOP_SCAN, pavo_power::sleeping_fsm_on_entry_stop_scan, nullptr},
    {PAVO_SLEEPING_STATE_DEL_BA, pavo_power::sleeping_fsm_on_entry_del_ba, nullptr},
    PAVO_FSM_ENTRY_EXIT_END,
};

// Yields null when the machine has no owner adapter. The entries still pass that null on to the
// role calls they make.
pavo_adapter* pavo_sleeping_owner(pavo_fsm* pfsm) {
    pavo_adapter* ppavo = nullptr;
    return pavo_fsm_get_owner(pfsm, &ppavo) == CORA_STATUS_SUCCESS ? ppavo : nullptr;
}

// Null either when the owner cannot be found or when the adapter has no interface in that slot.
// Each caller chooses whether that skips its step or fails it.
pavo_priv* pavo_sleeping_priv(pavo_fsm* pfsm, ULONG slot) {
    pavo_adapter* ppavo = pavo_sleeping_owner(pfsm);
    return ppavo != nullptr ? pavo_get_priv(ppavo, slot) : nullptr;
}

// Each entry ends by posting its own step's event with the status of what it started.
cora_status pavo_sleeping_post(pavo_fsm* pfsm, UCHAR event, cora_status cstatus) {
    // Both arguments are null. Completions reach the machine through post_completion rather than
    // through this path.
    return pavo_fsm_event(pfsm, event, cstatus, nullptr, nullptr);
}

}  // namespace

cora_status pavo_power_sleeping_open(pavo_adapter* ppavo, pavo_power_context* pcontext) {
    // Cleared before the machine opens, because the host-sleep step reads this word to decide
    // whether to ask the firmware at all.
    InterlockedExchange(&pcontext->hs_activated, 0);
    const cora_status cstatus =
        pavo_fsm_open(ppavo, &pcontext->sleeping_fsm, pcontext, PAVO_SLEEPING_STATES, PAVO_SLEEPING_EVENTS,
                      PAVO_SLEEPING_ACTIONS, PAVO_SLEEPING_ENTRY_EXIT, PAVO_FSM_END);
    if (cstatus != CORA_STATUS_SUCCESS) {
        // The open status is returned unchanged, so the caller sees the same reason pavo_fsm_open
        // gave.
        PAVO_LOG_E("Cannot open Sleeping FSM.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    PAVO_LOG_I("[%p]= Sleeping FSM\n", static_cast<void*>(&pcontext->sleeping_fsm));
    return CORA_STATUS_SUCCESS;
}

// --- Guards -----------------------------------------------------------------------------------------------------

// Network list offload is never kept active in standby here.
cora_status pavo_power::guard_win7_nlo_enabled(pavo_fsm* pfsm, cora_status cstatus) {
    // Because this guard never passes, the enable-IC row placed first after BA deletion is never
    // taken.
    return log_guard(pfsm, "pavo_power::guard_win7_nlo_enabled", cstatus, false);
}

cora_status pavo_power::guard_wol_enabled(pavo_fsm* pfsm, cora_status cstatus) {
    // Passing keeps the firmware running and sends the machine to host-sleep-on instead of the
    // firmware shutdown path.
    return log_guard(pfsm, "pavo_power::guard_wol_enabled", cstatus,
                     pavo_power_is_wol_enabled(pavo_sleeping_owner(pfsm)) != 0);
}

cora_status pavo_power::guard_ds_enabled(pavo_fsm* pfsm, cora_status cstatus) {
    // This guard passes for every status, so a host without wake-on-LAN patterns always ends on
    // deep-sleep-off, disconnect and firmware shutdown.
    return log_guard(pfsm, "pavo_power::guard_ds_enabled", cstatus, true);
}

// --- Entries (the first from the sleeping work item at PASSIVE, the rest nested in completions at DISPATCH) -----

// The entry at open only clears the activated word; every run's end is reported to the power machine.
cora_status pavo_power::sleeping_fsm_on_entry_state_idle(pavo_fsm* pfsm, cora_status cstatus) {
    log_entry(pfsm, "pavo_power::sleeping_fsm_on_entry_state_idle", cstatus);
    pavo_power_context* pcontext = context_of_fsm(pfsm);
    if (pcontext == nullptr) return CORA_STATUS_INVAL;
    if (cstatus == CORA_STATUS_NOT_INITIALIZED) InterlockedExchange(&pcontext->hs_activated, 0);
    // The power machine gets the status that brought this machine back. That is an error from
    // whichever step failed, or the last step's success. For example, a failed BA deletion reports
    // its error, while a finished firmware shutdown reports success.
    return pavo_fsm_event(&pcontext->power_fsm, PAVO_POWER_EVENT_SLEEPING_DONE, cstatus, nullptr, nullptr);
}

cora_status pavo_power::sleeping_fsm_on_entry_stop_ap(pavo_fsm* pfsm, cora_status cstatus) {
    log_entry(pfsm, "pavo_power::sleeping_fsm_on_entry_stop_ap", cstatus);
    // The immediate result is posted now. If the stop finishes later, stop_ap_complete_handler
    // posts AP_STOPPED again with the final status.
    const cora_status result = pavo_ap_stop_bss(pavo_sleeping_owner(pfsm), stop_ap_complete_handler, pfsm);
    return pavo_sleeping_post(pfsm, PAVO_SLEEPING_EVENT_AP_STOPPED, result);
}

// A pending group-owner stop ends with the core's group-owner-stop event (pavo_power::event).
cora_status pavo_power::sleeping_fsm_on_entry_stop_go(pavo_fsm* pfsm, cora_status cstatus) {
    log_entry(pfsm, "pavo_power::sleeping_fsm_on_entry_stop_go", cstatus);
    const cora_status result = pavo_wfd_stop_go_ports(pavo_sleeping_owner(pfsm));
    return pavo_sleeping_post(pfsm, PAVO_SLEEPING_EVENT_GO_STOPPED, result);
}

cora_status pavo_power::sleeping_fsm_on_entry_stop_listen(pavo_fsm* pfsm, cora_status cstatus) {
    log_entry(pfsm, "pavo_power::sleeping_fsm_on_entry_stop_listen", cstatus);
    // With no interface in the WFD slot, the step fails and the machine returns to idle.
    pavo_priv* pwfd = pavo_sleeping_priv(pfsm, PAVO_POWER_WFD_SLOT);
    if (pwfd == nullptr) return pavo_sleeping_post(pfsm, PAVO_SLEEPING_EVENT_LISTEN_LEFT, CORA_STATUS_FAILURE);
    ULONG listen_mode = 0;
    // The listen mode is read from the MIB for the WFD interface's own port.
    cora_status result = MIB::get_dot11_wfd_listen_mode(pavo_sleeping_owner(pfsm), &listen_mode, pavo_port_of(pwfd));
    // A MIB read failure becomes the step's result, which sends the machine to idle.
    if (result != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to get listen mode to MIB.  Returning cstatus= %s\n", pavo_cora_status_name(result));
    } else if (listen_mode != 0) {
        result = pavo_set_wfd_mode(pwfd, PAVO_WFD_MODE_LISTEN_OFF, stop_listen_complete_handler, pfsm);
    }
    return pavo_sleeping_post(pfsm, PAVO_SLEEPING_EVENT_LISTEN_LEFT, result);
}

// The scan stop's own result is not used; a discovery that was not running counts as stopped.
cora_status pavo_power::sleeping_fsm_on_entry_stop_scan(pavo_fsm* pfsm, cora_status cstatus) {
    log_entry(pfsm, "pavo_power::sleeping_fsm_on_entry_stop_scan", cstatus);
    pavo_priv* pstation = pavo_sleeping_priv(pfsm, PAVO_POWER_STATION_SLOT);
    if (pstation == nullptr) {
        // In builds where the assert does nothing, success is posted so that a missing station
        // interface does not block sleep.
        PAVO_ASSERT_TEXT(false, "0");
        return pavo_sleeping_post(pfsm, PAVO_SLEEPING_EVENT_SCANS_STOPPED, CORA_STATUS_SUCCESS);
    }
    (void)pavo_stop_scan(pstation);
    pavo_priv* pwfd = pavo_sleeping_priv(pfsm, PAVO_POWER_WFD_SLOT);
    // Starts as failure, so a missing WFD interface fails the step rather than skipping it.
    cora_status result = CORA_STATUS_FAILURE;
    if (pwfd != nullptr) {
        result = pavo_wfd_cancel_discover(pwfd);
        if (result == CORA_STATUS_INVALID_STATE) result = CORA_STATUS_SUCCESS;
    }
    return pavo_sleeping_post(pfsm, PAVO_SLEEPING_EVENT_SCANS_STOPPED, result);
}

cora_status pavo_power::sleeping_fsm_on_entry_del_ba(pavo_fsm* pfsm, cora_status cstatus) {
    log_entry(pfsm, "pavo_power::sleeping_fsm_on_entry_del_ba", cstatus);
    pavo_priv* pstation = pavo_sleeping_priv(pfsm, PAVO_POWER_STATION_SLOT);
    if (pstation == nullptr) {
        PAVO_ASSERT_TEXT(false, "0");
        return pavo_sleeping_post(pfsm, PAVO_SLEEPING_EVENT_BA_DELETED, CORA_STATUS_SUCCESS);
    }
    // All block-ack sessions on the station interface are deleted. The completion handler is what
    // finally reports this step.
    const cora_status result = pavo_delete_all_ba(pstation, del_ba_complete_handler, pfsm);
    return pavo_sleeping_post(pfsm, PAVO_SLEEPING_EVENT_BA_DELETED, result);
}

// Never entered here (its guard always fails); kept for the table's completeness.
cora_status pavo_power::sleeping_fsm_on_entry_enable_ic(pavo_fsm* pfsm, cora_status cstatus) {
    log_entry(pfsm, "pavo_power::sleeping_fsm_on_entry_enable_ic", cstatus);
    pavo_priv* pstation = pavo_sleeping_priv(pfsm, PAVO_POWER_STATION_SLOT);
    if (pstation == nullptr) {
        PAVO_ASSERT_TEXT(false, "0");
        return pavo_sleeping_post(pfsm, PAVO_SLEEPING_EVENT_NLO_ENABLED, CORA_STATUS_SUCCESS);
    }
    // Zeroed before the MIB read, and the whole buffer size is passed on with it.
    UCHAR list[PAVO_MIB_NLO_LIST_SIZE] = {};
    cora_status result = MIB::get_dot11_nlo_offload_list(pavo_sleeping_owner(pfsm), list, pavo_port_of(pstation));
    if (result != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("[%p] Could not getthe  NLO offload list from the MIB.  MIB API returned %s\n",
                   static_cast<void*>(pfsm), pavo_cora_status_name(result));
    } else {
        result = pavo_set_nlo_config(pstation, list, sizeof(list), enable_nlo_list_complete_handler, pfsm);
    }
    return pavo_sleeping_post(pfsm, PAVO_SLEEPING_EVENT_NLO_ENABLED, result);
}

// A successful request matches no row: the machine waits for the firmware's host-sleep-activated event. Host sleep
// still armed (a wake that could not cancel it) is where the sleep would end: the firmware takes no command but the
// cancel then, so a request would wait behind it for good.
cora_status pavo_power::sleeping_fsm_on_entry_hs_on(pavo_fsm* pfsm, cora_status cstatus) {
    log_entry(pfsm, "pavo_power::sleeping_fsm_on_entry_hs_on", cstatus);
    pavo_power_context* pcontext = context_of_fsm(pfsm);
    // A compare-exchange of 0 with 0 reads the word atomically without changing it. For example,
    // when the word is 1, HS_ACTIVATED is posted with success, and the unguarded row takes the
    // machine straight back to idle.
    if (pcontext != nullptr && InterlockedCompareExchange(&pcontext->hs_activated, 0, 0) != 0) {
        PAVO_LOG_I("Host sleep is still armed: nothing to ask for\n");
        return pavo_sleeping_post(pfsm, PAVO_SLEEPING_EVENT_HS_ACTIVATED, CORA_STATUS_SUCCESS);
    }
    pavo_priv* pstation = pavo_sleeping_priv(pfsm, PAVO_POWER_STATION_SLOT);
    // A missing station interface posts failure, which returns the machine to idle and reports the
    // failure to the power machine.
    const cora_status result = pstation == nullptr ? CORA_STATUS_FAILURE
                                                   : pavo_enable_host_sleep(pstation, hs_on_complete_callback, pfsm);
    return pavo_sleeping_post(pfsm, PAVO_SLEEPING_EVENT_HS_ON, result);
}

cora_status pavo_power::sleeping_fsm_on_entry_ds_off(pavo_fsm* pfsm, cora_status cstatus) {
    log_entry(pfsm, "pavo_power::sleeping_fsm_on_entry_ds_off", cstatus);
    pavo_priv* pstation = pavo_sleeping_priv(pfsm, PAVO_POWER_STATION_SLOT);
    // With no station interface, the deep-sleep step is skipped as a success and the disconnect
    // follows.
    const cora_status result = pstation == nullptr
                                   ? CORA_STATUS_SUCCESS
                                   : pavo_set_deep_sleep(pstation, 0, 0, ds_off_complete_callback, pfsm);
    return pavo_sleeping_post(pfsm, PAVO_SLEEPING_EVENT_DS_OFF, result);
}

namespace {

// Runs in the main process, where the connection's completions and events run.
cora_status stop_station_in_main_process(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, PVOID pfsm) {
    // Standby is given as the stop reason. The port is the one pavo_main_call passes, and the
    // machine is the completion's context.
    return Connect::stop(ppavo, PAVO_CONNECT_STOP_REASON_STANDBY, port, pavo_power::disconnect_complete_handler, pfsm);
}

}  // namespace

// A port that is not connected has nothing to disconnect. The entry runs in the main process when the deep-sleep
// step's answer brings it there, and in the sleeping work item (PASSIVE) when that step answered at once: the
// station's stop then waits for a pass to run it.
cora_status pavo_power::sleeping_fsm_on_entry_disconnect(pavo_fsm* pfsm, cora_status cstatus) {
    log_entry(pfsm, "pavo_power::sleeping_fsm_on_entry_disconnect", cstatus);
    // Port 0 is passed, and the machine goes along for disconnect_complete_handler.
    cora_status result = pavo_main_call(pavo_sleeping_owner(pfsm), stop_station_in_main_process, 0, pfsm);
    if (result == CORA_STATUS_PERM) result = CORA_STATUS_SUCCESS;
    return pavo_sleeping_post(pfsm, PAVO_SLEEPING_EVENT_DISCONNECTED, result);
}

cora_status pavo_power::sleeping_fsm_on_entry_fw_shutdown(pavo_fsm* pfsm, cora_status cstatus) {
    log_entry(pfsm, "pavo_power::sleeping_fsm_on_entry_fw_shutdown", cstatus);
    pavo_priv* pstation = pavo_sleeping_priv(pfsm, PAVO_POWER_STATION_SLOT);
    // With no station interface there is no firmware command to send. Success is posted, and the
    // machine returns to idle through the default_action row.
    const cora_status result = pstation == nullptr
                                   ? CORA_STATUS_SUCCESS
                                   : pavo_shutdown_firmware(pstation, fw_shutdown_complete_callback, pfsm);
    return pavo_sleeping_post(pfsm, PAVO_SLEEPING_EVENT_FW_SHUTDOWN, result);
}

// --- Completions (the core's main process, DISPATCH) ---------------------------------------------------------------

cora_status pavo_power::ds_off_complete_callback(pavo_adapter*, ULONG, cora_status cstatus, PVOID, ULONG,
                                                 PVOID context) {
    // Each completion gets back the machine that its entry passed as context, and posts that
    // step's event with the final status.
    return post_completion("pavo_power::ds_off_complete_callback", context, PAVO_SLEEPING_EVENT_DS_OFF, cstatus);
}

cora_status pavo_power::hs_on_complete_callback(pavo_adapter*, ULONG, cora_status cstatus, PVOID, ULONG,
                                                PVOID context) {
    // An error here returns the machine to idle. A success matches no row, so the step still waits
    // for HS_ACTIVATED, which pavo_power::event posts.
    return post_completion("pavo_power::hs_on_complete_callback", context, PAVO_SLEEPING_EVENT_HS_ON, cstatus);
}

cora_status pavo_power::fw_shutdown_complete_callback(pavo_adapter*, ULONG, cora_status cstatus, PVOID, ULONG,
                                                      PVOID context) {
    // Both firmware shutdown rows lead to idle, so this status goes straight on to the power
    // machine as the run's result.
    return post_completion("pavo_power::fw_shutdown_complete_callback", context, PAVO_SLEEPING_EVENT_FW_SHUTDOWN,
                           cstatus);
}

cora_status pavo_power::enable_nlo_list_complete_handler(pavo_adapter*, ULONG, cora_status cstatus, PVOID, ULONG,
                                                         PVOID context) {
    // Reached only if enable-IC ran, and its guard rules that out.
    return post_completion("pavo_power::enable_nlo_list_complete_handler", context, PAVO_SLEEPING_EVENT_NLO_ENABLED,
                           cstatus);
}

cora_status pavo_power::disconnect_complete_handler(pavo_adapter*, ULONG, cora_status cstatus, PVOID, ULONG,
                                                    PVOID context) {
    // An error returns the machine to idle. A success moves on to the firmware shutdown.
    return post_completion("pavo_power::disconnect_complete_handler", context, PAVO_SLEEPING_EVENT_DISCONNECTED,
                           cstatus);
}

cora_status pavo_power::stop_ap_complete_handler(pavo_adapter*, ULONG, cora_status cstatus, PVOID, ULONG,
                                                 PVOID context) {
    // The final AP stop status decides between idle and the group-owner stop.
    return post_completion("pavo_power::stop_ap_complete_handler", context, PAVO_SLEEPING_EVENT_AP_STOPPED, cstatus);
}

cora_status pavo_power::stop_listen_complete_handler(pavo_adapter*, ULONG, cora_status cstatus, PVOID, ULONG,
                                                     PVOID context) {
    // Only reached when a listen mode was set and the firmware was asked to turn listening off.
    return post_completion("pavo_power::stop_listen_complete_handler", context, PAVO_SLEEPING_EVENT_LISTEN_LEFT,
                           cstatus);
}

// Streams the firmware could not delete do not keep the host awake.
cora_status pavo_power::del_ba_complete_handler(pavo_adapter*, ULONG, cora_status cstatus, PVOID, ULONG,
                                                PVOID context) {
    // PENDING is not reported as a failure; only other non-success statuses are logged.
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        PAVO_LOG_E("------------>  DELETE BA FAILED  <------------\n");
    }
    // Success is always posted, so the machine moves on to the wake-on-LAN and deep-sleep guards
    // whatever the firmware answered.
    return post_completion("pavo_power::del_ba_complete_handler", context, PAVO_SLEEPING_EVENT_BA_DELETED,
                           CORA_STATUS_SUCCESS);
}
