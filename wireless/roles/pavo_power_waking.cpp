// pavo_power: the waking machine, which brings the adapter back to D0 and reports why the host was woken.
#include "control/pavo_api.h"
#include "control/pavo_mib.h"
#include "control/pavo_ndis.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_rx.h"
#include "frame/pavo_timer.h"
#include "frame/pavo_usb.h"
#include "platform/interlocked.h"
#include "platform/irql.h"
#include "roles/pavo_connect.h"
#include "roles/pavo_power.h"
#include "roles/pavo_wfd.h"

namespace {

constexpr ULONG PAVO_WAKING_STATES = 15;
constexpr ULONG PAVO_WAKING_EVENTS = 15;
constexpr ULONG PAVO_WFD_LISTEN_MODE_AUTO = 1;
constexpr ULONG PAVO_WFD_LISTEN_MODE_HIGH = 2;
constexpr LONG PAVO_WAKING_SCAN_TYPE = 1;
// Wake conditions that come with the packet that woke the host: a bitmap pattern, a magic packet.
constexpr ULONG PAVO_WAKE_WITH_PACKET = 0x1 | 0x2;

// Short local names for the state machine's shared default action and error guard, so the rows of
// the table below stay readable.
constexpr pavo_fsm_action_fn default_action = pavo_fsm::default_action;
constexpr pavo_fsm_guard_fn default_guard_is_error = pavo_fsm::default_guard_is_error;

// Each row gives state, event, next state, guard and action. For each state and event the row with
// default_guard_is_error comes first, then the guarded rows, then the unguarded one; keep that
// order when adding rows. START picks the path. With WoL on it runs HS_OFF, an optional host-sleep
// wait, the reason wait, the packet wait unless no reason came, START_LISTEN, then IDLE. With WoL
// off it runs INIT_FW, the four restores, INIT_P2P, START_LISTEN, ROAM, then IDLE. HS_OFF also
// takes an early HS_DEACTIVATED event into HS_DEACTIVATED_WAIT.
constexpr pavo_fsm_action_entry PAVO_WAKING_ACTIONS[] = {
    {PAVO_WAKING_STATE_IDLE, PAVO_WAKING_EVENT_START, PAVO_WAKING_STATE_DISABLE_IC,
     pavo_power::guard_fw_running_win7_nlo_enabled, default_action},
    {PAVO_WAKING_STATE_IDLE, PAVO_WAKING_EVENT_START, PAVO_WAKING_STATE_HS_OFF,
     pavo_power::guard_fw_running_wol_enabled, default_action},
    {PAVO_WAKING_STATE_IDLE, PAVO_WAKING_EVENT_START, PAVO_WAKING_STATE_DOWNLOAD_FW, pavo_power::guard_fw_not_running,
     default_action},
    {PAVO_WAKING_STATE_IDLE, PAVO_WAKING_EVENT_START, PAVO_WAKING_STATE_INIT_FW,
     pavo_power::guard_fw_running_wol_disabled, default_action},
    {PAVO_WAKING_STATE_DOWNLOAD_FW, PAVO_WAKING_EVENT_FW_DOWNLOADED, PAVO_WAKING_STATE_IDLE, default_guard_is_error,
     nullptr},
    {PAVO_WAKING_STATE_DOWNLOAD_FW, PAVO_WAKING_EVENT_FW_DOWNLOADED, PAVO_WAKING_STATE_INIT_FW, nullptr,
     default_action},
    {PAVO_WAKING_STATE_INIT_FW, PAVO_WAKING_EVENT_FW_INITIALISED, PAVO_WAKING_STATE_IDLE, default_guard_is_error,
     nullptr},
    {PAVO_WAKING_STATE_INIT_FW, PAVO_WAKING_EVENT_FW_INITIALISED, PAVO_WAKING_STATE_RESTORE_MACADDR, nullptr,
     default_action},
    {PAVO_WAKING_STATE_HS_OFF, PAVO_WAKING_EVENT_HS_OFF, PAVO_WAKING_STATE_IDLE, default_guard_is_error, nullptr},
    {PAVO_WAKING_STATE_HS_OFF, PAVO_WAKING_EVENT_HS_OFF, PAVO_WAKING_STATE_HS_DEACTIVATED_WAIT,
     pavo_power::guard_is_hs_activated, default_action},
    {PAVO_WAKING_STATE_HS_OFF, PAVO_WAKING_EVENT_HS_OFF, PAVO_WAKING_STATE_WAKEUP_REASON_WAIT, nullptr,
     default_action},
    {PAVO_WAKING_STATE_HS_OFF, PAVO_WAKING_EVENT_HS_DEACTIVATED, PAVO_WAKING_STATE_HS_DEACTIVATED_WAIT, nullptr,
     default_action},
    {PAVO_WAKING_STATE_HS_DEACTIVATED_WAIT, PAVO_WAKING_EVENT_HS_DEACTIVATED, PAVO_WAKING_STATE_IDLE,
     default_guard_is_error, nullptr},
    {PAVO_WAKING_STATE_HS_DEACTIVATED_WAIT, PAVO_WAKING_EVENT_HS_DEACTIVATED, PAVO_WAKING_STATE_WAKEUP_REASON_WAIT,
     nullptr, default_action},
    {PAVO_WAKING_STATE_WAKEUP_REASON_WAIT, PAVO_WAKING_EVENT_REASON, PAVO_WAKING_STATE_IDLE, default_guard_is_error,
     nullptr},
    {PAVO_WAKING_STATE_WAKEUP_REASON_WAIT, PAVO_WAKING_EVENT_REASON, PAVO_WAKING_STATE_START_LISTEN,
     pavo_power::guard_we_did_not_wake_host, default_action},
    {PAVO_WAKING_STATE_WAKEUP_REASON_WAIT, PAVO_WAKING_EVENT_REASON, PAVO_WAKING_STATE_WAKEUP_PACKET_WAIT, nullptr,
     default_action},
    {PAVO_WAKING_STATE_WAKEUP_PACKET_WAIT, PAVO_WAKING_EVENT_PACKET, PAVO_WAKING_STATE_START_LISTEN, nullptr,
     default_action},
    {PAVO_WAKING_STATE_START_LISTEN, PAVO_WAKING_EVENT_LISTEN_STARTED, PAVO_WAKING_STATE_IDLE, default_guard_is_error,
     nullptr},
    {PAVO_WAKING_STATE_START_LISTEN, PAVO_WAKING_EVENT_LISTEN_STARTED, PAVO_WAKING_STATE_IDLE,
     pavo_power::guard_fw_running_wol_enabled, default_action},
    {PAVO_WAKING_STATE_START_LISTEN, PAVO_WAKING_EVENT_LISTEN_STARTED, PAVO_WAKING_STATE_ROAM, nullptr,
     default_action},
    {PAVO_WAKING_STATE_DISABLE_IC, PAVO_WAKING_EVENT_NLO_CLEARED, PAVO_WAKING_STATE_IDLE, default_guard_is_error,
     nullptr},
    {PAVO_WAKING_STATE_DISABLE_IC, PAVO_WAKING_EVENT_NLO_CLEARED, PAVO_WAKING_STATE_HS_OFF, nullptr, default_action},
    {PAVO_WAKING_STATE_RESTORE_MACADDR, PAVO_WAKING_EVENT_MACADDR_RESTORED, PAVO_WAKING_STATE_IDLE,
     default_guard_is_error, nullptr},
    {PAVO_WAKING_STATE_RESTORE_MACADDR, PAVO_WAKING_EVENT_MACADDR_RESTORED, PAVO_WAKING_STATE_RESTORE_REGBAND,
     nullptr, default_action},
    {PAVO_WAKING_STATE_RESTORE_REGBAND, PAVO_WAKING_EVENT_REGBAND_RESTORED, PAVO_WAKING_STATE_IDLE,
     default_guard_is_error, nullptr},
    {PAVO_WAKING_STATE_RESTORE_REGBAND, PAVO_WAKING_EVENT_REGBAND_RESTORED, PAVO_WAKING_STATE_RESTORE_PS_CFG,
     nullptr, default_action},
    {PAVO_WAKING_STATE_RESTORE_PS_CFG, PAVO_WAKING_EVENT_PS_CFG_RESTORED, PAVO_WAKING_STATE_IDLE,
     default_guard_is_error, nullptr},
    {PAVO_WAKING_STATE_RESTORE_PS_CFG, PAVO_WAKING_EVENT_PS_CFG_RESTORED, PAVO_WAKING_STATE_RESTORE_PACKET_FILTER,
     nullptr, default_action},
    {PAVO_WAKING_STATE_RESTORE_PACKET_FILTER, PAVO_WAKING_EVENT_PACKET_FILTER_RESTORED, PAVO_WAKING_STATE_IDLE,
     default_guard_is_error, nullptr},
    {PAVO_WAKING_STATE_RESTORE_PACKET_FILTER, PAVO_WAKING_EVENT_PACKET_FILTER_RESTORED, PAVO_WAKING_STATE_INIT_P2P,
     nullptr, default_action},
    {PAVO_WAKING_STATE_INIT_P2P, PAVO_WAKING_EVENT_P2P_INITIALISED, PAVO_WAKING_STATE_IDLE, default_guard_is_error,
     nullptr},
    {PAVO_WAKING_STATE_INIT_P2P, PAVO_WAKING_EVENT_P2P_INITIALISED, PAVO_WAKING_STATE_START_LISTEN, nullptr,
     default_action},
    {PAVO_WAKING_STATE_ROAM, PAVO_WAKING_EVENT_ROAM_STARTED, PAVO_WAKING_STATE_IDLE, nullptr, nullptr},
    PAVO_FSM_ACTION_END,
};

// Gives each of the fifteen states its entry handler. Only IDLE and the two wake-up waits also
// have an exit handler, which clears the kept wake data or ends the bounded wait.
constexpr pavo_fsm_entry_exit_entry PAVO_WAKING_ENTRY_EXIT[] = {
    {PAVO_WAKING_STATE_IDLE, pavo_power::waking_fsm_on_entry_state_idle, pavo_power::waking_fsm_on_exit_state_idle},
    {PAVO_WAKING_STATE_DISABLE_IC, pavo_power::waking_fsm_on_entry_state_disable_ic, nullptr},
    {PAVO_WAKING_STATE_HS_OFF, pavo_power::waking_fsm_on_entry_state_hs_off, nullptr},
    {PAVO_WAKING_STATE_HS_DEACTIVATED_WAIT, pavo_power::waking_fsm_on_entry_state_hs_deactivated_wait, nullptr},
    {PAVO_WAKING_STATE_DOWNLOAD_FW, pavo_power::waking_fsm_on_entry_state_download_fw, nullptr},
    {PAVO_WAKING_STATE_INIT_FW, pavo_power::waking_fsm_on_entry_state_init_fw, nullptr},
    {PAVO_WAKING_STATE_RESTORE_MACADDR, pavo_power::waking_fsm_on_entry_restore_macaddr, nullptr},
    {PAVO_WAKING_STATE_RESTORE_REGBAND, pavo_power::waking_fsm_on_entry_restore_regband, nullptr},
    {PAVO_WAKING_STATE_RESTORE_PS_CFG, pavo_power::waking_fsm_on_entry_restore_ps_cfg, nullptr},
    {PAVO_WAKING_STATE_RESTORE_PACKET_FILTER, pavo_power::waking_fsm_on_entry_restore_packet_filter, nullptr},
    {PAVO_WAKING_STATE_ROAM, pavo_power::waking_fsm_on_entry_state_roam, nullptr},
    {PAVO_WAKING_STATE_WAKEUP_REASON_WAIT, pavo_power::waking_fsm_on_entry_state_wakeup_reason_wait,
     pavo_power::waking_fsm_on_exit_wakeup_reason_wait},
    {PAVO_WAKING_STATE_WAKEUP_PACKET_WAIT, pavo_power::waking_fsm_on_entry_state_wakeup_packet_wait,
     pavo_power::waking_fsm_on_exit_wakeup_packet_wait},
    {PAVO_WAKING_STATE_START_LISTEN, pavo_power::waking_fsm_on_entry_start_listen, nullptr},
    {PAVO_WAKING_STATE_INIT_P2P, pavo_power::waking_fsm_on_entry_init_p2p, nullptr},
    PAVO_FSM_ENTRY_EXIT_END,
};

// Any failing status from the owner lookup comes back as nullptr, so callers need to test only for
// null.
pavo_adapter* pavo_waking_owner(pavo_fsm* pfsm) {
    pavo_adapter* ppavo = nullptr;
    return pavo_fsm_get_owner(pfsm, &ppavo) == CORA_STATUS_SUCCESS ? ppavo : nullptr;
}

// A missing owner also gives nullptr, so a null result covers both the adapter and the slot being
// absent.
pavo_priv* pavo_waking_priv(pavo_fsm* pfsm, ULONG slot) {
    pavo_adapter* ppavo = pavo_waking_owner(pfsm);
    return ppavo != nullptr ? pavo_get_priv(ppavo, slot) : nullptr;
}

// Every entry handler ends by posting its step's event with the step's status, and with no
// payload. CORA_STATUS_PENDING leaves the step to a completion handler or to a firmware event.
cora_status pavo_waking_post(pavo_fsm* pfsm, UCHAR event, cora_status cstatus) {
    return pavo_fsm_event(pfsm, event, cstatus, nullptr, nullptr);
}

// Logs the exit of a state together with the status of the event that is leaving it.
void pavo_waking_log_exit(pavo_fsm* pfsm, const char* name, cora_status cstatus) {
    PAVO_LOG_M("[%p] EXIT function %s(). event_cstatus= %s\n", static_cast<void*>(pfsm), name,
               pavo_cora_status_name(cstatus));
}

// hs_activated is only ever read by exchange: the event path clears it concurrently.
bool pavo_waking_hs_activated(pavo_fsm* pfsm) {
    // A context that cannot be found reads as host sleep off, so HS_OFF then goes straight on to
    // the reason wait.
    pavo_power_context* pcontext = pavo_power::context_of_fsm(pfsm);
    // A compare-exchange of 0 with 0 never changes the value and returns it atomically.
    return pcontext != nullptr && InterlockedCompareExchange(&pcontext->hs_activated, 0, 0) != 0;
}

// A missing owner counts as WoL disabled.
bool pavo_waking_wol_enabled(pavo_fsm* pfsm) {
    pavo_adapter* ppavo = pavo_waking_owner(pfsm);
    return ppavo != nullptr && pavo_power_is_wol_enabled(ppavo) != 0;
}

// Starts a bounded wait of the machine in `state` for a firmware event; returns CORA_STATUS_PENDING for the entry
// to post. Runs at up to DISPATCH.
cora_status pavo_waking_wait(pavo_fsm* pfsm, UCHAR state) {
    // With no context or no timer the step still pends, and it waits for its event with no
    // time-out.
    pavo_power_context* pcontext = pavo_power::context_of_fsm(pfsm);
    if (pcontext == nullptr || pcontext->wait_timer == nullptr) return CORA_STATUS_PENDING;
    // This is the state the expiry handler compares with the machine's state before it acts.
    pcontext->wait_state = state;
    // Bumping the generation makes stale any expiry that was read under the old value. For
    // example, the callback reads 5 and hands over; the event then arrives and end_wait raises the
    // value to 6; the handed expiry sees 6, which differs from 5, and does nothing.
    InterlockedIncrement(&pcontext->wait_generation);
    pavo_timer_start(pcontext->wait_timer, PAVO_WAKE_WAIT_TIMEOUT_MS, 0);
    return CORA_STATUS_PENDING;
}

// The wait is over (its event came, or the machine left the state): a later expiry is stale.
void pavo_waking_end_wait(pavo_fsm* pfsm) {
    pavo_power_context* pcontext = pavo_power::context_of_fsm(pfsm);
    // An IDLE wait_state means no wait is under way. Only the first call after a wait bumps the
    // generation and stops the timer, so the idle entry and both wait exits may all call this.
    if (pcontext == nullptr || pcontext->wait_timer == nullptr || pcontext->wait_state == PAVO_WAKING_STATE_IDLE) {
        return;
    }
    // Clearing the state and bumping the generation before the timer is stopped means an expiry
    // already handed to the main process is refused even if the stop comes too late.
    pcontext->wait_state = PAVO_WAKING_STATE_IDLE;
    InterlockedIncrement(&pcontext->wait_generation);
    pavo_timer_stop(pcontext->wait_timer);
}

// Runs in the main process (DISPATCH), where the firmware events run: a wait still under way when its time ran out
// goes on as if the firmware had answered with nothing: host sleep off, no reason, no packet.
void pavo_waking_wait_expired(pavo_adapter* ppavo, NDIS_PORT_NUMBER /*port*/, ULONG generation) {
    // The power module's context is looked up again from the adapter, because only the adapter and
    // the generation travel through the hand-over.
    PVOID handle = nullptr;
    if (pavo_get_module_handle(ppavo, PAVO_MODULE_ID_POWER, &handle) != CORA_STATUS_SUCCESS || handle == nullptr ||
        handle == PAVO_MODULE_HANDLE_EMPTY) {
        return;
    }
    auto* pcontext = static_cast<pavo_power_context*>(handle);
    pavo_fsm* pfsm = &pcontext->waking_fsm;
    UCHAR state = PAVO_WAKING_STATE_IDLE;
    // The expiry acts only when three things hold: the generation still equals the one the timer
    // callback read, the machine's state can be read, and the machine is still in the state the
    // wait was started for.
    if (static_cast<ULONG>(InterlockedCompareExchange(&pcontext->wait_generation, 0, 0)) != generation ||
        pavo_fsm_get_state(pfsm, &state) != CORA_STATUS_SUCCESS || state != pcontext->wait_state) {
        return;
    }
    PAVO_LOG_E("[%p] No firmware event in state %d within %d ms: the wake goes on without it\n",
               static_cast<void*>(pfsm), static_cast<int>(state), static_cast<int>(PAVO_WAKE_WAIT_TIMEOUT_MS));
    // Each case stands in for the firmware event the wait expected, with empty data, and posts
    // SUCCESS so that the machine goes on instead of failing the wake.
    switch (state) {
        case PAVO_WAKING_STATE_HS_DEACTIVATED_WAIT:
            // Host sleep is cleared before the event is posted so that any later read of
            // hs_activated sees it off.
            InterlockedExchange(&pcontext->hs_activated, 0);
            pavo_fsm_event(pfsm, PAVO_WAKING_EVENT_HS_DEACTIVATED, CORA_STATUS_SUCCESS, nullptr, nullptr);
            break;
        case PAVO_WAKING_STATE_WAKEUP_REASON_WAIT:
            // A reason of 0 makes guard_we_did_not_wake_host pass, so the machine goes straight to
            // START_LISTEN and skips the packet wait.
            pcontext->wake_reason = 0;
            pcontext->wake_pattern_id = 0;
            pavo_fsm_event(pfsm, PAVO_WAKING_EVENT_REASON, CORA_STATUS_SUCCESS, nullptr, nullptr);
            break;
        case PAVO_WAKING_STATE_WAKEUP_PACKET_WAIT:
            // A packet length of 0 makes the packet-wait exit indicate the reason with no packet
            // attached.
            pcontext->wake_packet_len = 0;
            pavo_fsm_event(pfsm, PAVO_WAKING_EVENT_PACKET, CORA_STATUS_SUCCESS, nullptr, nullptr);
            break;
        // No other state arms the wait, so an expiry in any other state is dropped.
        default:
            break;
    }
}

// Used only for the log line after a wake reason is indicated. Values that are not listed log as
// "UNKNOWN".
const char* pavo_ndis_wake_reason_text(ULONG reason) {
    switch (reason) {
        case 0: return "Unspecified";
        case 1: return "Packet";
        case 2: return "Media Disconnect";
        case 3: return "Media Conect";
        case 0x1000: return "NLO Discovery";
        case 0x1001: return "AP Association Lost";
        case 0x1002: return "GTK Handshake Error";
        case 0x1003: return "4Way Handshake Request";
        default: return "UNKNOWN";
    }
}

}  // namespace

cora_status pavo_power_waking_open(pavo_adapter* ppavo, pavo_power_context* pcontext) {
    // The machine is opened over both tables, with the power context as its owner data and the
    // counts of states and events.
    const cora_status cstatus =
        pavo_fsm_open(ppavo, &pcontext->waking_fsm, pcontext, PAVO_WAKING_STATES, PAVO_WAKING_EVENTS,
                      PAVO_WAKING_ACTIONS, PAVO_WAKING_ENTRY_EXIT, PAVO_FSM_END);
    // On failure the status is logged and returned unchanged, and no waking event can be posted.
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot open Waking FSM.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    PAVO_LOG_I("[%p]= Waking FSM\n", static_cast<void*>(&pcontext->waking_fsm));
    return CORA_STATUS_SUCCESS;
}

// Runs at DISPATCH in the timer's callback, outside the main process: the time-out is handed to it.
void pavo_power_wait_timer_cb(PVOID context) {
    // The adapter is this timer's context. A missing adapter or a missing or empty power module
    // makes the callback do nothing.
    auto* ppavo = static_cast<pavo_adapter*>(context);
    PVOID handle = nullptr;
    if (ppavo == nullptr || pavo_get_module_handle(ppavo, PAVO_MODULE_ID_POWER, &handle) != CORA_STATUS_SUCCESS ||
        handle == nullptr || handle == PAVO_MODULE_HANDLE_EMPTY) {
        return;
    }
    auto* pcontext = static_cast<pavo_power_context*>(handle);
    // The generation is read when the timer fires, not when it was armed. The check after the
    // hand-over catches any wait that was ended or restarted in between.
    const auto generation = static_cast<ULONG>(InterlockedCompareExchange(&pcontext->wait_generation, 0, 0));
    // Port 0 is passed along because the expiry handler ignores its port argument.
    pavo_main_hand_over(ppavo, pavo_waking_wait_expired, 0, generation);
}

// --- Guards -----------------------------------------------------------------------------------------------------

cora_status pavo_power::guard_fw_running_win7_nlo_enabled(pavo_fsm* pfsm, cora_status cstatus) {
    // The condition is fixed at false, so the DISABLE_IC row is never chosen and START falls
    // through to the rows that follow it.
    return log_guard(pfsm, "pavo_power::guard_fw_running_win7_nlo_enabled", cstatus, false);
}

cora_status pavo_power::guard_fw_running_wol_enabled(pavo_fsm* pfsm, cora_status cstatus) {
    // Used twice. At START it leads to HS_OFF. At LISTEN_STARTED it ends the wake in IDLE and
    // skips ROAM, so a WoL wake never roams.
    return log_guard(pfsm, "pavo_power::guard_fw_running_wol_enabled", cstatus,
                     pavo_power_is_fw_running(pavo_waking_owner(pfsm)) && pavo_waking_wol_enabled(pfsm));
}

// When this holds, START leads to DOWNLOAD_FW.
cora_status pavo_power::guard_fw_not_running(pavo_fsm* pfsm, cora_status cstatus) {
    return log_guard(pfsm, "pavo_power::guard_fw_not_running", cstatus,
                     !pavo_power_is_fw_running(pavo_waking_owner(pfsm)));
}

// When this holds, START leads to INIT_FW and the full restore chain, which rebuilds the address,
// the band, the power-save settings, the packet filter and the P2P ports.
cora_status pavo_power::guard_fw_running_wol_disabled(pavo_fsm* pfsm, cora_status cstatus) {
    return log_guard(pfsm, "pavo_power::guard_fw_running_wol_disabled", cstatus,
                     pavo_power_is_fw_running(pavo_waking_owner(pfsm)) && !pavo_waking_wol_enabled(pfsm));
}

cora_status pavo_power::guard_is_hs_activated(pavo_fsm* pfsm, cora_status cstatus) {
    // In HS_OFF, a true result on HS_OFF leads to HS_DEACTIVATED_WAIT; a false one falls through
    // to the reason wait.
    return log_guard(pfsm, "pavo_power::guard_is_hs_activated", cstatus, pavo_waking_hs_activated(pfsm));
}

cora_status pavo_power::guard_we_did_not_wake_host(pavo_fsm* pfsm, cora_status cstatus) {
    // A reason of 0 means the adapter did not wake the host. The machine then goes straight to
    // START_LISTEN and never passes the packet-wait exit, so no wake reason is indicated. A
    // missing context fails the guard.
    const pavo_power_context* pcontext = context_of_fsm(pfsm);
    return log_guard(pfsm, "pavo_power::guard_we_did_not_wake_host", cstatus,
                     pcontext != nullptr && pcontext->wake_reason == 0);
}

// --- Entries and exits (the start in the set-power OID's context at PASSIVE, the rest nested in the core's events
// and completions at DISPATCH) --------------------------------------------------------------------------------------

cora_status pavo_power::waking_fsm_on_entry_state_idle(pavo_fsm* pfsm, cora_status cstatus) {
    log_entry(pfsm, "pavo_power::waking_fsm_on_entry_state_idle", cstatus);
    // An entry carrying CORA_STATUS_NOT_INITIALIZED ends here: it neither ends a wait nor reports
    // to the power machine.
    if (cstatus == CORA_STATUS_NOT_INITIALIZED) return CORA_STATUS_SUCCESS;
    pavo_power_context* pcontext = context_of_fsm(pfsm);
    if (pcontext == nullptr) return CORA_STATUS_INVAL;
    // Any wait still under way is ended first, so a late expiry from this wake cannot act on the
    // next one.
    pavo_waking_end_wait(pfsm);
    // The wake's final status, whether success or the error that ended it early, goes to the power
    // machine as WAKING_DONE.
    return pavo_fsm_event(&pcontext->power_fsm, PAVO_POWER_EVENT_WAKING_DONE, cstatus, nullptr, nullptr);
}

// NDIS restarts a paused adapter itself: the wake marks only an adapter that NDIS left running. A reason or packet
// kept from before (a late event of an earlier wake) is not this wake's: each wake reports only what it delivered.
cora_status pavo_power::waking_fsm_on_exit_state_idle(pavo_fsm* pfsm, cora_status cstatus) {
    pavo_waking_log_exit(pfsm, "pavo_power::waking_fsm_on_exit_state_idle", cstatus);
    pavo_adapter* ppavo = pavo_waking_owner(pfsm);
    pavo_power_context* pcontext = context_of_fsm(pfsm);
    if (ppavo == nullptr || pcontext == nullptr) return CORA_STATUS_INVAL;
    // These are the fields the firmware events fill in. guard_we_did_not_wake_host and the
    // packet-wait exit read them.
    pcontext->wake_packet_len = 0;
    pcontext->wake_reason = 0;
    pcontext->wake_pattern_id = 0;
    if (ppavo->run_state != PAVO_RUN_STATE_PAUSED && ppavo->run_state != PAVO_RUN_STATE_PAUSING) {
        ppavo->run_state = PAVO_RUN_STATE_RUNNING;
    }
    return CORA_STATUS_SUCCESS;
}

// Never entered here (its guard always fails); the offload list goes out cleared.
cora_status pavo_power::waking_fsm_on_entry_state_disable_ic(pavo_fsm* pfsm, cora_status cstatus) {
    log_entry(pfsm, "pavo_power::waking_fsm_on_entry_state_disable_ic", cstatus);
    // A zero-filled list is sent as the cleared offload list. A missing station posts FAILURE, and
    // the error row takes the machine back to IDLE.
    pavo_priv* pstation = pavo_waking_priv(pfsm, PAVO_POWER_STATION_SLOT);
    UCHAR cleared[PAVO_MIB_NLO_LIST_SIZE] = {};
    const cora_status result =
        pstation == nullptr ? CORA_STATUS_FAILURE
                            : pavo_set_nlo_config(pstation, cleared, sizeof(cleared), disable_nlo_list_complete_handler,
                                                  pfsm);
    return pavo_waking_post(pfsm, PAVO_WAKING_EVENT_NLO_CLEARED, result);
}

cora_status pavo_power::waking_fsm_on_entry_state_hs_off(pavo_fsm* pfsm, cora_status cstatus) {
    log_entry(pfsm, "pavo_power::waking_fsm_on_entry_state_hs_off", cstatus);
    pavo_priv* pstation = pavo_waking_priv(pfsm, PAVO_POWER_STATION_SLOT);
    // A missing station posts SUCCESS rather than failure, so the wake goes on to the host-sleep
    // check and the reason wait without turning host sleep off.
    if (pstation == nullptr) return pavo_waking_post(pfsm, PAVO_WAKING_EVENT_HS_OFF, CORA_STATUS_SUCCESS);
    cora_status result = pavo_hid::start(pavo_waking_owner(pfsm));
    // A PENDING result from the HID start trips the assertion and then goes on as if it had
    // succeeded.
    if (result == CORA_STATUS_PENDING) PAVO_ASSERT_TEXT(false, "CORA_STATUS_PENDING != cstatus");
    if (result != CORA_STATUS_SUCCESS && result != CORA_STATUS_PENDING) {
        PAVO_LOG_E("cannot start HID [status= %s]\n", pavo_cora_status_name(result));
        return pavo_waking_post(pfsm, PAVO_WAKING_EVENT_HS_OFF, result);
    }
    // hs_off_complete_callback later posts HS_OFF with the final status, and that decides between
    // HS_DEACTIVATED_WAIT and the reason wait.
    result = pavo_set_hs_params(pstation, hs_off_complete_callback, pfsm);
    return pavo_waking_post(pfsm, PAVO_WAKING_EVENT_HS_OFF, result);
}

// Waits for the firmware's host-sleep-deactivated event while host sleep is still reported active.
cora_status pavo_power::waking_fsm_on_entry_state_hs_deactivated_wait(pavo_fsm* pfsm, cora_status cstatus) {
    log_entry(pfsm, "pavo_power::waking_fsm_on_entry_state_hs_deactivated_wait", cstatus);
    // If host sleep is still active, a bounded wait starts and PENDING is posted; the deactivated
    // event or the expiry ends it. Otherwise SUCCESS moves the machine straight to the reason
    // wait.
    return pavo_waking_post(pfsm, PAVO_WAKING_EVENT_HS_DEACTIVATED,
                            pavo_waking_hs_activated(pfsm)
                                ? pavo_waking_wait(pfsm, PAVO_WAKING_STATE_HS_DEACTIVATED_WAIT)
                                : CORA_STATUS_SUCCESS);
}

// Never entered here: the firmware is always found running.
cora_status pavo_power::waking_fsm_on_entry_state_download_fw(pavo_fsm* pfsm, cora_status cstatus) {
    log_entry(pfsm, "pavo_power::waking_fsm_on_entry_state_download_fw", cstatus);
    pavo_adapter* ppavo = pavo_waking_owner(pfsm);
    if (ppavo == nullptr) return pavo_waking_post(pfsm, PAVO_WAKING_EVENT_FW_DOWNLOADED, CORA_STATUS_FAILURE);
    // When no download is required, the hardware status is set to init-pending, yet FAILURE is
    // still posted, so the error row returns the machine to IDLE.
    if (ppavo->fw_dnld_required == 0) {
        pavo_set_hw_status(ppavo, PAVO_HW_STATUS_FW_INIT_PENDING);
        return pavo_waking_post(pfsm, PAVO_WAKING_EVENT_FW_DOWNLOADED, CORA_STATUS_FAILURE);
    }
    // Only SUCCESS marks firmware init as pending and moves the machine on to INIT_FW; any other
    // status is posted and ends the wake.
    const cora_status result = cora_dnld_fw(static_cast<cora_adapter*>(ppavo->pcora), &ppavo->fw_image);
    if (result == CORA_STATUS_SUCCESS) {
        pavo_set_hw_status(ppavo, PAVO_HW_STATUS_FW_INIT_PENDING);
    } else {
        PAVO_LOG_E("Failed to download firmware image to device.  cora_dnld_fw() returned cstatus= %s\n",
                   pavo_cora_status_name(result));
    }
    return pavo_waking_post(pfsm, PAVO_WAKING_EVENT_FW_DOWNLOADED, result);
}

// The firmware start-up waits for the main process's pass to end: above PASSIVE (inside a pass, when NDIS handed the
// D0 down from the D3 completion) it is handed to the power work item and the step waits.
cora_status pavo_power::waking_fsm_on_entry_state_init_fw(pavo_fsm* pfsm, cora_status cstatus) {
    log_entry(pfsm, "pavo_power::waking_fsm_on_entry_state_init_fw", cstatus);
    // Above PASSIVE the start-up is requested from the power work item. PENDING is posted if the
    // request is accepted and FAILURE if it is not, and pavo_power_waking_run_fw_init then does
    // the work.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        const cora_status handed = pavo_power_request_fw_init(context_of_fsm(pfsm)) ? CORA_STATUS_PENDING
                                                                                   : CORA_STATUS_FAILURE;
        return pavo_waking_post(pfsm, PAVO_WAKING_EVENT_FW_INITIALISED, handed);
    }
    pavo_priv* pstation = pavo_waking_priv(pfsm, PAVO_POWER_STATION_SLOT);
    // At PASSIVE the radio state is restored directly, and fw_init_complete_handler posts
    // FW_INITIALISED when the restore finishes.
    const cora_status result = pstation == nullptr
                                   ? CORA_STATUS_FAILURE
                                   : pavo_restore_radio_state(pstation, fw_init_complete_handler, pfsm);
    return pavo_waking_post(pfsm, PAVO_WAKING_EVENT_FW_INITIALISED, result);
}

// Runs at PASSIVE in the power work item. Only a machine still waiting in init_fw starts the firmware; a pending
// start-up leaves the step to its completion, whose event may already have moved the machine on.
void pavo_power_waking_run_fw_init(pavo_power_context* pcontext) {
    pavo_fsm* pfsm = &pcontext->waking_fsm;
    UCHAR state = PAVO_WAKING_STATE_IDLE;
    // A machine that has already left INIT_FW, for instance through an error row, is not started
    // again.
    if (pavo_fsm_get_state(pfsm, &state) != CORA_STATUS_SUCCESS || state != PAVO_WAKING_STATE_INIT_FW) return;
    pavo_priv* pstation = pavo_waking_priv(pfsm, PAVO_POWER_STATION_SLOT);
    const cora_status result = pstation == nullptr
                                   ? CORA_STATUS_FAILURE
                                   : pavo_restore_radio_state(pstation, pavo_power::fw_init_complete_handler, pfsm);
    // PENDING leaves the step to fw_init_complete_handler. Any other result is posted here,
    // because the entry already posted its own PENDING.
    if (result != CORA_STATUS_PENDING) pavo_waking_post(pfsm, PAVO_WAKING_EVENT_FW_INITIALISED, result);
}

// The firmware came back with its permanent address: a changed one is set again.
cora_status pavo_power::waking_fsm_on_entry_restore_macaddr(pavo_fsm* pfsm, cora_status cstatus) {
    log_entry(pfsm, "pavo_power::waking_fsm_on_entry_restore_macaddr", cstatus);
    pavo_adapter* ppavo = pavo_waking_owner(pfsm);
    pavo_priv* pstation = pavo_waking_priv(pfsm, PAVO_POWER_STATION_SLOT);
    if (ppavo == nullptr || pstation == nullptr) {
        return pavo_waking_post(pfsm, PAVO_WAKING_EVENT_MACADDR_RESTORED, CORA_STATUS_FAILURE);
    }
    // When the current address equals the permanent one, the step succeeds without asking the
    // firmware.
    if (pavo_is_same_mac_address(ppavo->permanent_mac, ppavo->current_mac)) {
        return pavo_waking_post(pfsm, PAVO_WAKING_EVENT_MACADDR_RESTORED, CORA_STATUS_SUCCESS);
    }
    // restore_macaddr_callback posts MACADDR_RESTORED with the status of the firmware's answer.
    const cora_status result = pavo_set_mac_address(pstation, ppavo->current_mac, restore_macaddr_callback, pfsm);
    return pavo_waking_post(pfsm, PAVO_WAKING_EVENT_MACADDR_RESTORED, result);
}

cora_status pavo_power::waking_fsm_on_entry_restore_regband(pavo_fsm* pfsm, cora_status cstatus) {
    log_entry(pfsm, "pavo_power::waking_fsm_on_entry_restore_regband", cstatus);
    pavo_adapter* ppavo = pavo_waking_owner(pfsm);
    pavo_priv* pstation = pavo_waking_priv(pfsm, PAVO_POWER_STATION_SLOT);
    // This step has no completion handler. Its result is posted directly, and PENDING trips the
    // assertion.
    const cora_status result =
        ppavo == nullptr || pstation == nullptr ? CORA_STATUS_FAILURE : pavo_set_reg_band_param(pstation, &ppavo->reg);
    if (result == CORA_STATUS_PENDING) PAVO_ASSERT_TEXT(false, "CORA_STATUS_PENDING != cstatus");
    return pavo_waking_post(pfsm, PAVO_WAKING_EVENT_REGBAND_RESTORED, result);
}

cora_status pavo_power::waking_fsm_on_entry_restore_ps_cfg(pavo_fsm* pfsm, cora_status cstatus) {
    log_entry(pfsm, "pavo_power::waking_fsm_on_entry_restore_ps_cfg", cstatus);
    pavo_priv* pstation = pavo_waking_priv(pfsm, PAVO_POWER_STATION_SLOT);
    // restore_ps_cfg_callback posts PS_CFG_RESTORED when the firmware answers.
    const cora_status result = pstation == nullptr ? CORA_STATUS_FAILURE
                                                   : pavo_adjust_ps_config(pstation, restore_ps_cfg_callback, pfsm);
    return pavo_waking_post(pfsm, PAVO_WAKING_EVENT_PS_CFG_RESTORED, result);
}

cora_status pavo_power::waking_fsm_on_entry_restore_packet_filter(pavo_fsm* pfsm, cora_status cstatus) {
    log_entry(pfsm, "pavo_power::waking_fsm_on_entry_restore_packet_filter", cstatus);
    pavo_priv* pstation = pavo_waking_priv(pfsm, PAVO_POWER_STATION_SLOT);
    if (pstation == nullptr) {
        PAVO_LOG_E("Can not get the pavo priv for station\n");
        return pavo_waking_post(pfsm, PAVO_WAKING_EVENT_PACKET_FILTER_RESTORED, CORA_STATUS_FAILURE);
    }
    // The filter is set on the station's port, and restore_packet_filter_callback posts
    // PACKET_FILTER_RESTORED.
    const cora_status result = set_current_packet_filter(pavo_waking_owner(pfsm), restore_packet_filter_callback,
                                                         pfsm, pavo_port_of(pstation));
    return pavo_waking_post(pfsm, PAVO_WAKING_EVENT_PACKET_FILTER_RESTORED, result);
}

// Without a Wi-Fi Direct port the interfaces are set up anew; with one, its configuration is restored after them.
cora_status pavo_power::waking_fsm_on_entry_init_p2p(pavo_fsm* pfsm, cora_status cstatus) {
    log_entry(pfsm, "pavo_power::waking_fsm_on_entry_init_p2p", cstatus);
    pavo_adapter* ppavo = pavo_waking_owner(pfsm);
    const pavo_priv* pwfd = pavo_waking_priv(pfsm, PAVO_POWER_WFD_SLOT);
    if (pwfd == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.\tReturning status= %s...\n", pavo_cora_status_name(CORA_STATUS_FAILURE));
        return pavo_waking_post(pfsm, PAVO_WAKING_EVENT_P2P_INITIALISED, CORA_STATUS_FAILURE);
    }
    // A nonzero Wi-Fi Direct port means there is a device port to restore.
    const bool restore = pavo_port_of(pwfd) != 0;
    // In the restore case the init call gets no completion handler, and the restore's handler
    // posts the event. Otherwise the init call's handler posts it. For example, port 0 runs the
    // init with the handler and posts PENDING, and the handler later posts the final status.
    cora_status result = pavo_wfd_init_p2p_interfaces(ppavo, restore ? nullptr : init_p2p_complete_handler,
                                                      restore ? nullptr : pfsm);
    // A failed init skips the restore and posts its failure, which the error row takes to IDLE.
    if (result != CORA_STATUS_SUCCESS && result != CORA_STATUS_PENDING) {
        PAVO_LOG_E("Init P2P interfaces failed.  Returning status: %s\n", pavo_cora_status_name(result));
    } else if (restore) {
        result = pavo_wfd_restore_device_port(ppavo, init_p2p_complete_handler, pfsm);
        if (result != CORA_STATUS_SUCCESS && result != CORA_STATUS_PENDING) {
            PAVO_LOG_E("Restore P2P Cfg failed.  Returning status: %s\n", pavo_cora_status_name(result));
        }
    }
    return pavo_waking_post(pfsm, PAVO_WAKING_EVENT_P2P_INITIALISED, result);
}

cora_status pavo_power::waking_fsm_on_entry_start_listen(pavo_fsm* pfsm, cora_status cstatus) {
    log_entry(pfsm, "pavo_power::waking_fsm_on_entry_start_listen", cstatus);
    pavo_priv* pwfd = pavo_waking_priv(pfsm, PAVO_POWER_WFD_SLOT);
    if (pwfd == nullptr) return pavo_waking_post(pfsm, PAVO_WAKING_EVENT_LISTEN_STARTED, CORA_STATUS_FAILURE);
    ULONG listen_mode = 0;
    // The listen mode is read from the MIB for the Wi-Fi Direct port. A failed read is posted and
    // ends the wake.
    cora_status result = MIB::get_dot11_wfd_listen_mode(pavo_waking_owner(pfsm), &listen_mode, pavo_port_of(pwfd));
    if (result != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to get listen mode to MIB.  Returning cstatus= %s\n", pavo_cora_status_name(result));
    } else if (listen_mode == PAVO_WFD_LISTEN_MODE_AUTO || listen_mode == PAVO_WFD_LISTEN_MODE_HIGH) {
        const USHORT mode = listen_mode == PAVO_WFD_LISTEN_MODE_AUTO ? PAVO_WFD_MODE_LISTEN_AUTO
                                                                     : PAVO_WFD_MODE_LISTEN_HIGH;
        // start_listen_complete_handler posts LISTEN_STARTED, and the WoL guard then picks IDLE or
        // ROAM.
        result = pavo_set_wfd_mode(pwfd, mode, start_listen_complete_handler, pfsm);
    }
    return pavo_waking_post(pfsm, PAVO_WAKING_EVENT_LISTEN_STARTED, result);
}

// After a standby disconnect the connection manager roams back; a port with nothing to roam scans instead.
cora_status pavo_power::waking_fsm_on_entry_state_roam(pavo_fsm* pfsm, cora_status cstatus) {
    log_entry(pfsm, "pavo_power::waking_fsm_on_entry_state_roam", cstatus);
    pavo_priv* pstation = pavo_waking_priv(pfsm, PAVO_POWER_STATION_SLOT);
    // A roam request refused with CORA_STATUS_PERM falls back to a scan.
    if (pstation != nullptr &&
        pavo_connect_roam(pavo_waking_owner(pfsm), pavo_port_of(pstation)) == CORA_STATUS_PERM) {
        (void)pavo_request_scan(pstation, nullptr, 0, nullptr, 0, nullptr, PAVO_WAKING_SCAN_TYPE, 0, nullptr,
                                nullptr);
    }
    return pavo_waking_post(pfsm, PAVO_WAKING_EVENT_ROAM_STARTED, CORA_STATUS_SUCCESS);
}

// The firmware answers the query by raising the wake-up reason event.
cora_status pavo_power::waking_fsm_on_entry_state_wakeup_reason_wait(pavo_fsm* pfsm, cora_status cstatus) {
    log_entry(pfsm, "pavo_power::waking_fsm_on_entry_state_wakeup_reason_wait", cstatus);
    pavo_priv* pstation = pavo_waking_priv(pfsm, PAVO_POWER_STATION_SLOT);
    // A missing station asserts and posts FAILURE, and the error row returns the machine to IDLE.
    if (pstation == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppriv");
        return pavo_waking_post(pfsm, PAVO_WAKING_EVENT_REASON, CORA_STATUS_FAILURE);
    }
    // The completion of this query posts only on failure. A successful answer is followed by the
    // firmware's reason event, which posts REASON.
    cora_status result = pavo_get_wowlan_pattern_bitmap(pstation, reason_query_complete_handler, pfsm);
    PAVO_LOG_I("pavo_get_wowlan_pattern_bitmap() returned cstatus= %s\n", pavo_cora_status_name(result));
    // Only a pending query arms the bounded wait, so an expiry can post an empty reason. Any other
    // result is posted as it is.
    if (result == CORA_STATUS_PENDING) result = pavo_waking_wait(pfsm, PAVO_WAKING_STATE_WAKEUP_REASON_WAIT);
    return pavo_waking_post(pfsm, PAVO_WAKING_EVENT_REASON, result);
}

cora_status pavo_power::waking_fsm_on_exit_wakeup_reason_wait(pavo_fsm* pfsm, cora_status cstatus) {
    pavo_waking_log_exit(pfsm, "pavo_power::waking_fsm_on_exit_wakeup_reason_wait", cstatus);
    // The wait is ended before the status is checked, so the timer is stopped on every exit,
    // whether it was reached by an error or by success.
    pavo_waking_end_wait(pfsm);
    // An error exit skips the link indication and returns SUCCESS, and the error row takes the
    // machine to IDLE.
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("[%p] Error status= %s passed into \n", static_cast<void*>(pfsm), pavo_cora_status_name(cstatus));
        return CORA_STATUS_SUCCESS;
    }
    pavo_adapter* ppavo = pavo_waking_owner(pfsm);
    // The link state is indicated on every successful reason exit, whether or not the adapter woke
    // the host, before any deferred roam resumes. The roam's status is returned.
    pavo_power_indicate_link_state_on_wake(ppavo);
    return pavo_connect_resume_deferred_roam(ppavo);
}

// The packet may have come before the reason: only a wake by a packet with none kept yet waits for it.
cora_status pavo_power::waking_fsm_on_entry_state_wakeup_packet_wait(pavo_fsm* pfsm, cora_status cstatus) {
    log_entry(pfsm, "pavo_power::waking_fsm_on_entry_state_wakeup_packet_wait", cstatus);
    const pavo_power_context* pcontext = context_of_fsm(pfsm);
    // The wait is needed only when the reason has a packet bit set and no packet is kept yet. For
    // example, a reason with bit 0x2 and a length of 0 waits; with a length of 64 it posts SUCCESS
    // at once; a reason with neither bit set never waits.
    const bool wait = pcontext != nullptr && (pcontext->wake_reason & PAVO_WAKE_WITH_PACKET) != 0 &&
                      pcontext->wake_packet_len == 0;
    return pavo_waking_post(pfsm, PAVO_WAKING_EVENT_PACKET,
                            wait ? pavo_waking_wait(pfsm, PAVO_WAKING_STATE_WAKEUP_PACKET_WAIT) : CORA_STATUS_SUCCESS);
}

cora_status pavo_power::waking_fsm_on_exit_wakeup_packet_wait(pavo_fsm* pfsm, cora_status cstatus) {
    pavo_waking_log_exit(pfsm, "pavo_power::waking_fsm_on_exit_wakeup_packet_wait", cstatus);
    // The wait ends on every exit, including one made by the expiry, whose SUCCESS carries a
    // packet length of 0.
    pavo_waking_end_wait(pfsm);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("[%p] Error status= %s passed into %s() \n", static_cast<void*>(pfsm),
                   pavo_cora_status_name(cstatus), "pavo_power::waking_fsm_on_exit_wakeup_packet_wait");
        // On an error nothing is indicated and the kept data stays until the next wake's idle exit
        // clears it.
        return CORA_STATUS_SUCCESS;
    }
    pavo_power_context* pcontext = context_of_fsm(pfsm);
    pavo_adapter* ppavo = pavo_waking_owner(pfsm);
    const pavo_priv* pstation = pavo_waking_priv(pfsm, PAVO_POWER_STATION_SLOT);
    if (pcontext == nullptr || ppavo == nullptr) return CORA_STATUS_INVAL;
    ULONG reason = 0;
    // The context's raw reason is turned into the value that is indicated and logged.
    pavo_xlat_wake_reason(pcontext->wake_reason, &reason);
    // Without a station the reason is indicated on port 0.
    const NDIS_PORT_NUMBER port = pstation != nullptr ? pavo_port_of(pstation) : 0;
    const cora_status result = pavo_ndis_indicate_wake_reason(ppavo, port, reason, pcontext->wake_pattern_id,
                                                              pcontext->wake_packet, pcontext->wake_packet_len);
    PAVO_LOG_I("Indicated Wakeup Reason= [0x%x] %s pattern id=0x%08x pkt_len= %d indicated to OS... \n",
               static_cast<unsigned>(reason), pavo_ndis_wake_reason_text(reason),
               static_cast<unsigned>(pcontext->wake_pattern_id), static_cast<int>(pcontext->wake_packet_len));
    // The kept data is cleared after the indication, and the indication's status is returned as
    // the exit's result.
    pcontext->wake_packet_len = 0;
    pcontext->wake_reason = 0;
    pcontext->wake_pattern_id = 0;
    return result;
}

// --- Link state on wake --------------------------------------------------------------------------------------------

cora_status pavo_power_indicate_link_state_on_wake(pavo_adapter* ppavo) {
    const pavo_priv* pstation = ppavo != nullptr ? pavo_get_priv(ppavo, PAVO_POWER_STATION_SLOT) : nullptr;
    if (pstation == nullptr) return CORA_STATUS_FAILURE;
    const NDIS_PORT_NUMBER port = pavo_port_of(pstation);
    // Only a SUCCESS from get_connect_state counts as connected. Rates are read only then.
    const bool connected = get_connect_state(ppavo, port) == CORA_STATUS_SUCCESS;
    ULONG tx_rate = 0;
    ULONG rx_rate = 0;
    if (connected) pavo_connect_get_data_rates(ppavo, port, &tx_rate, &rx_rate, nullptr);
    PAVO_LOG_I("[%p] Indicating Link Status %s.  Host is back to D0 WoWLAN running\n", static_cast<void*>(ppavo),
               connected ? "CONNECTED" : "DISCONNECTED");
    // A disconnected link is indicated with state 0 and both rates at 0.
    return pavo_ndis_indicate_link_state(ppavo, port, connected ? PAVO_CONNECT_STATE_CONNECTED : 0,
                                         connected ? tx_rate : 0, connected ? rx_rate : 0);
}

// --- Completions (the core's main process, DISPATCH) ---------------------------------------------------------------

cora_status pavo_power::disable_nlo_list_complete_handler(pavo_adapter*, ULONG, cora_status cstatus, PVOID, ULONG,
                                                          PVOID context) {
    // Like every completion below, this one ignores the adapter, the code and the buffer
    // arguments. The context is the machine that was passed with the request, and the final status
    // is posted as the step's event.
    return post_completion("pavo_power::disable_nlo_list_complete_handler", context, PAVO_WAKING_EVENT_NLO_CLEARED,
                           cstatus);
}

cora_status pavo_power::hs_off_complete_callback(pavo_adapter*, ULONG, cora_status cstatus, PVOID, ULONG,
                                                 PVOID context) {
    // The status posted here picks between HS_DEACTIVATED_WAIT, the reason wait and the error row.
    return post_completion("pavo_power::hs_off_complete_callback", context, PAVO_WAKING_EVENT_HS_OFF, cstatus);
}

cora_status pavo_power::fw_init_complete_handler(pavo_adapter*, ULONG, cora_status cstatus, PVOID, ULONG,
                                                 PVOID context) {
    // Serves both the direct restore in the INIT_FW entry and the one that
    // pavo_power_waking_run_fw_init starts at PASSIVE.
    return post_completion("pavo_power::fw_init_complete_handler", context, PAVO_WAKING_EVENT_FW_INITIALISED,
                           cstatus);
}

cora_status pavo_power::restore_macaddr_callback(pavo_adapter*, ULONG, cora_status cstatus, PVOID, ULONG,
                                                 PVOID context) {
    // A failed address set ends the wake through the RESTORE_MACADDR error row.
    return post_completion("pavo_power::restore_macaddr_callback", context, PAVO_WAKING_EVENT_MACADDR_RESTORED,
                           cstatus);
}

cora_status pavo_power::restore_ps_cfg_callback(pavo_adapter*, ULONG, cora_status cstatus, PVOID, ULONG,
                                                PVOID context) {
    // A SUCCESS posted here moves the machine on to restoring the packet filter.
    return post_completion("pavo_power::restore_ps_cfg_callback", context, PAVO_WAKING_EVENT_PS_CFG_RESTORED,
                           cstatus);
}

cora_status pavo_power::restore_packet_filter_callback(pavo_adapter*, ULONG, cora_status cstatus, PVOID, ULONG,
                                                       PVOID context) {
    // A SUCCESS posted here moves the machine on to INIT_P2P.
    return post_completion("pavo_power::restore_packet_filter_callback", context,
                           PAVO_WAKING_EVENT_PACKET_FILTER_RESTORED, cstatus);
}

// A refused query raises no reason event: its failure ends the wake. An answered one leaves the step to that event.
cora_status pavo_power::reason_query_complete_handler(pavo_adapter*, ULONG, cora_status cstatus, PVOID, ULONG,
                                                      PVOID context) {
    // With a success the REASON event is left to the firmware's reason event or to the bounded
    // wait's expiry.
    if (cstatus == CORA_STATUS_SUCCESS) return CORA_STATUS_SUCCESS;
    return post_completion("pavo_power::reason_query_complete_handler", context, PAVO_WAKING_EVENT_REASON, cstatus);
}

cora_status pavo_power::start_listen_complete_handler(pavo_adapter*, ULONG, cora_status cstatus, PVOID, ULONG,
                                                      PVOID context) {
    // The posted status goes to the START_LISTEN rows, where an error ends the wake and a success
    // is split by the WoL guard.
    return post_completion("pavo_power::start_listen_complete_handler", context, PAVO_WAKING_EVENT_LISTEN_STARTED,
                           cstatus);
}

cora_status pavo_power::init_p2p_complete_handler(pavo_adapter*, ULONG, cora_status cstatus, PVOID, ULONG,
                                                  PVOID context) {
    // Posted by whichever of the P2P init or the device-port restore was given this handler, and
    // at most one of them is given it on each entry.
    return post_completion("pavo_power::init_p2p_complete_handler", context, PAVO_WAKING_EVENT_P2P_INITIALISED,
                           cstatus);
}
