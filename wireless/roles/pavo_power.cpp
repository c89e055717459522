// pavo_power: the power module's context, the host power machine, the sleeping work item and the core's power events.
#include "roles/pavo_power.h"

#include "control/pavo_mib.h"
#include "control/pavo_miniport.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis6.h"
#include "frame/pavo_packet.h"
#include "frame/pavo_timer.h"
#include "platform/interlocked.h"
#include "platform/ndis_workitem.h"
#include "platform/spinlock.h"
#include "roles/pavo_connect.h"

namespace {

constexpr ULONG PAVO_POWER_STATES = 4;
constexpr ULONG PAVO_POWER_EVENTS = 4;

constexpr pavo_fsm_action_entry PAVO_POWER_ACTIONS[] = {
    {PAVO_POWER_STATE_HOST_D0, PAVO_POWER_EVENT_D3, PAVO_POWER_STATE_HOST_SLEEPING, nullptr, nullptr},
    {PAVO_POWER_STATE_HOST_D0, PAVO_POWER_EVENT_D0, PAVO_POWER_STATE_HOST_D0, nullptr, nullptr},
    {PAVO_POWER_STATE_HOST_SLEEPING, PAVO_POWER_EVENT_SLEEPING_DONE, PAVO_POWER_STATE_HOST_D3, nullptr,
     pavo_power::power_fsm_action_state_any_event_any},
    {PAVO_POWER_STATE_HOST_D3, PAVO_POWER_EVENT_D0, PAVO_POWER_STATE_HOST_WAKING, nullptr, nullptr},
    {PAVO_POWER_STATE_HOST_WAKING, PAVO_POWER_EVENT_WAKING_DONE, PAVO_POWER_STATE_HOST_D0, nullptr,
     pavo_power::power_fsm_action_state_any_event_any},
    {PAVO_POWER_STATE_HOST_D3, PAVO_POWER_EVENT_D3, PAVO_POWER_STATE_HOST_D3, nullptr, nullptr},
    PAVO_FSM_ACTION_END,
};

constexpr pavo_fsm_entry_exit_entry PAVO_POWER_ENTRY_EXIT[] = {
    {PAVO_POWER_STATE_HOST_D0, pavo_power::power_fsm_on_entry_state_host_D0, nullptr},
    {PAVO_POWER_STATE_HOST_SLEEPING, pavo_power::power_fsm_on_entry_state_host_sleeping, nullptr},
    {PAVO_POWER_STATE_HOST_D3, pavo_power::power_fsm_on_entry_state_host_D3, nullptr},
    {PAVO_POWER_STATE_HOST_WAKING, pavo_power::power_fsm_on_entry_state_host_waking, nullptr},
    PAVO_FSM_ENTRY_EXIT_END,
};

constexpr const char* PAVO_WAKE_REASON_NAMES[] = {
    "BITMAP",
    "MAGIC_PKT",
    "EAPOL_REQ_ID_MSG",
    "IPV4_TCP_SYN",
    "IPV6_TCP_SYN",
    "IPV4_DEST_ADDR_WILDCARD",
    "IPV6_DEST_ADDR_WILDCARD",
    "PROTOCOL_OFFLOAD_ARP",
    "PROTOCOL_OFFLOAD_NS",
    "OFFLOAD_80211_RSN_REKEY",
    "WAKE_ON_LINK_CHANGE",
    "WAKE_ON_GTK_REF_ERR",
    "WAKE_ON_NLO",
    "WAKE_ON_4WAY_REQ",
    "WAKE_ON_SLP_CNFM_TO",
    "WAKE_ON_EVT_BUF_WATERMARK",
};

pavo_power_context* pavo_power_context_of(pavo_adapter* ppavo, cora_status* pcstatus) {
    PVOID pcontext = nullptr;
    cora_status cstatus = pavo_get_module_handle(ppavo, PAVO_MODULE_ID_POWER, &pcontext);
    if (cstatus == CORA_STATUS_SUCCESS && (pcontext == nullptr || pcontext == PAVO_MODULE_HANDLE_EMPTY)) {
        cstatus = CORA_STATUS_EMPTY;
    }
    if (pcstatus != nullptr) *pcstatus = cstatus;
    return cstatus == CORA_STATUS_SUCCESS ? static_cast<pavo_power_context*>(pcontext) : nullptr;
}

bool pavo_power_fsm_is_open(const pavo_fsm& fsm) { return fsm.magic == PAVO_FSM_MAGIC; }

// Takes `lock`. Clears the request flag: from here its owner asks for one more run. True when it was set.
bool pavo_power_take_request(pavo_power_context* pcontext, UCHAR* prequested) {
    pavo_spin_lock(&pcontext->lock);
    const bool requested = *prequested != 0;
    *prequested = 0;
    pavo_spin_unlock(&pcontext->lock);
    return requested;
}

// Takes `lock`. Sets the request flag and queues the work item unless it is queued or running: a running item
// looks at the flags again before it ends. False when there is no work item to queue.
bool pavo_power_queue_work_item(pavo_power_context* pcontext, pavo_fsm* pfsm, UCHAR* prequested) {
    if (pcontext->sleeping_work_item == nullptr || pcontext->lock_initialised == 0) return false;
    pavo_spin_lock(&pcontext->lock);
    *prequested = 1;
    const bool queue = pcontext->work_item_queued == 0;
    if (queue) {
        pcontext->work_item_queued = 1;
        NdisResetEvent(&pcontext->work_item_idle);
    }
    pavo_spin_unlock(&pcontext->lock);
    if (queue) NdisQueueIoWorkItem(pcontext->sleeping_work_item, pavo_sleeping_fsm_work_item, pfsm);
    return true;
}

// Takes `lock`. False when a sleep or a firmware start-up was requested since the run began: the item runs again.
// Otherwise clears work_item_queued, logs the item's end (the close may end the adapter's logging once the event is
// set) and sets the idle event under the lock, so an entry that queues the item anew cannot have its reset overtaken
// by this set; the close takes the lock after the event before it frees the context.
bool pavo_power_finish_work_item(pavo_power_context* pcontext) {
    pavo_spin_lock(&pcontext->lock);
    const bool finished = pcontext->sleep_requested == 0 && pcontext->fw_init_requested == 0;
    if (finished) {
        pcontext->work_item_queued = 0;
        PAVO_LOG_I("pavo_sleeping_fsm_work_item  Leave <>\n");
        NdisSetEvent(&pcontext->work_item_idle);
    }
    pavo_spin_unlock(&pcontext->lock);
    return finished;
}

}  // namespace

pavo_power_context* pavo_power::context_of_fsm(pavo_fsm* pfsm) {
    PVOID pcontext = nullptr;
    if (pavo_fsm_get_context(pfsm, &pcontext) != CORA_STATUS_SUCCESS) return nullptr;
    return static_cast<pavo_power_context*>(pcontext);
}

void pavo_power::log_entry(pavo_fsm* pfsm, const char* name, cora_status cstatus) {
    PAVO_LOG_M("[%p] ENTRY function %s(). event_cstatus= %s\n", static_cast<void*>(pfsm), name,
               pavo_cora_status_name(cstatus));
}

cora_status pavo_power::log_guard(pavo_fsm* pfsm, const char* name, cora_status cstatus, bool passes) {
    const cora_status result = passes ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
    PAVO_LOG_M("[%p] GUARD function %s() in_cstatus= %s out_cstatus= %s\n", static_cast<void*>(pfsm), name,
               pavo_cora_status_name(cstatus), pavo_cora_status_name(result));
    return result;
}

// Runs in the core's main process (DISPATCH), or nested in the entry that started the step.
cora_status pavo_power::post_completion(const char* name, PVOID context, UCHAR event, cora_status cstatus) {
    auto* pfsm = static_cast<pavo_fsm*>(context);
    PAVO_LOG_I("[%p] %s() completed with event_cstatus= %s\n", context, name, pavo_cora_status_name(cstatus));
    if (pfsm == nullptr) return CORA_STATUS_INVAL;
    return pavo_fsm_event(pfsm, event, cstatus, nullptr, nullptr);
}

const char* pavo_power_wake_reason_name(ULONG reason) {
    for (ULONG bit = 0; bit < 16; ++bit) {
        if ((reason & (1u << bit)) != 0) return PAVO_WAKE_REASON_NAMES[bit];
    }
    return "UNKNOWN";
}

// --- Open and close --------------------------------------------------------------------------------------------------

cora_status pavo_power_open(pavo_adapter* ppavo) {
    if (ppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo");
        return CORA_STATUS_INVAL;
    }
    pavo_power_context* pcontext = nullptr;
    cora_status cstatus = pavo_alloc_memory(sizeof(*pcontext), &pcontext, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate memory for the Power module context.  Returning status= %s\n",
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    cstatus = pavo_set_module_handle(ppavo, PAVO_MODULE_ID_POWER, pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot set module handle for the Power module context.  Returning status= %s\n",
                   pavo_cora_status_name(cstatus));
        pavo_free_memory(pcontext);
        return cstatus;
    }
    NdisInitializeEvent(&pcontext->work_item_idle);
    NdisSetEvent(&pcontext->work_item_idle);
    cstatus = pavo_fsm_open(ppavo, &pcontext->power_fsm, pcontext, PAVO_POWER_STATES, PAVO_POWER_EVENTS,
                            PAVO_POWER_ACTIONS, PAVO_POWER_ENTRY_EXIT, PAVO_FSM_END);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot open Power FSM.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    PAVO_LOG_I("[%p]= Power FSM\n", static_cast<void*>(&pcontext->power_fsm));
    cstatus = pavo_power_sleeping_open(ppavo, pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    pcontext->sleeping_work_item = NdisAllocateIoWorkItem(ppavo->ndis_adapter_handle);
    if (pcontext->sleeping_work_item == nullptr) {
        PAVO_LOG_E("Allocate Sleeping fsm workitem failed\n");
        return CORA_STATUS_NOMEM;
    }
    KeInitializeSpinLock(&pcontext->lock.lock);
    pcontext->lock_initialised = 1;
    pcontext->work_item_queued = 0;
    pcontext->sleep_requested = 0;
    pcontext->fw_init_requested = 0;
    cstatus = pavo_power_waking_open(ppavo, pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    cstatus = pavo_alloc_memory(PAVO_WAKE_PACKET_SIZE, &pcontext->wake_packet, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("fail to malloc wowlan wake up packet buffer cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    pcontext->wake_packet_len = 0;
    pcontext->wake_reason = 0;
    cstatus = pavo_timer_create(ppavo->ndis_adapter_handle, &pcontext->wait_timer, pavo_power_wait_timer_cb, ppavo);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot create the wake wait timer.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    return CORA_STATUS_SUCCESS;
}

// Also closes what a failed open left: the adapter runs the close after any failed open step.
cora_status pavo_power_close(pavo_adapter* ppavo) {
    if (ppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo");
        return CORA_STATUS_INVAL;
    }
    cora_status cstatus = CORA_STATUS_SUCCESS;
    pavo_power_context* pcontext = pavo_power_context_of(ppavo, &cstatus);
    if (pcontext == nullptr) {
        PAVO_LOG_E("Cannot get Power module context handle.  Returning status= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    cora_status result = CORA_STATUS_SUCCESS;
    // No expiry runs past this point; one already handed to the main process finds the module gone.
    if (pcontext->wait_timer != nullptr) {
        pavo_timer_destroy(pcontext->wait_timer);
        pcontext->wait_timer = nullptr;
    }
    // The work item is freed only once it has run: NDIS refuses to free a queued item, and a running one still
    // reads the context. It sets the idle event under `lock` and releasing that lock is its last touch, so the close
    // waits for the event even when the mark is already clear, then for the lock. It may run the waking machine's
    // firmware start-up, so the wait comes before that machine closes.
    if (pcontext->lock_initialised != 0) {
        pavo_spin_lock(&pcontext->lock);
        const bool queued = pcontext->work_item_queued != 0;
        pavo_spin_unlock(&pcontext->lock);
        if (queued) PAVO_LOG_I("Sleeping fsm work item is waiting Workitem callback\n");
        NdisWaitEvent(&pcontext->work_item_idle, 0);
        pavo_spin_lock(&pcontext->lock);
        pavo_spin_unlock(&pcontext->lock);
    }
    if (pavo_power_fsm_is_open(pcontext->waking_fsm)) {
        cstatus = pavo_fsm_close(&pcontext->waking_fsm);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Unable to close the Waking FSM [cstatus= %s]\n", pavo_cora_status_name(cstatus));
            result = cstatus;
        }
    }
    pcontext->lock_initialised = 0;
    if (pcontext->sleeping_work_item != nullptr) {
        NdisFreeIoWorkItem(pcontext->sleeping_work_item);
        pcontext->sleeping_work_item = nullptr;
    }
    if (pavo_power_fsm_is_open(pcontext->sleeping_fsm)) {
        cstatus = pavo_fsm_close(&pcontext->sleeping_fsm);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Unable to close the Sleeping FSM [cstatus= %s]\n", pavo_cora_status_name(cstatus));
            result = cstatus;
        }
    }
    if (pavo_power_fsm_is_open(pcontext->power_fsm)) {
        cstatus = pavo_fsm_close(&pcontext->power_fsm);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Unable to close the Power FSM [cstatus= %s]\n", pavo_cora_status_name(cstatus));
            result = cstatus;
        }
    }
    if (pcontext->wake_packet != nullptr) {
        pavo_free_memory(pcontext->wake_packet);
        pcontext->wake_packet = nullptr;
    }
    if (result != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to close the Power FSMs.  Returning status= %s\n", pavo_cora_status_name(result));
    }
    cstatus = pavo_set_module_handle(ppavo, PAVO_MODULE_ID_POWER, PAVO_MODULE_HANDLE_EMPTY);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to set Power module handle to INVALID at close time.  Returning status= %s\n",
                   pavo_cora_status_name(cstatus));
        result = cstatus;
    }
    cstatus = pavo_free_memory(pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot free Power module context. Returning status= %s\n", pavo_cora_status_name(cstatus));
        result = cstatus;
    }
    return result;
}

// --- Device power notification ---------------------------------------------------------------------------------------

cora_status pavo_power_set_device_power(pavo_adapter* ppavo, const pavo_adapter_event* pevent) {
    if (ppavo == nullptr || pevent == nullptr) {
        PAVO_ASSERT(ppavo && pevent);
        return CORA_STATUS_INVAL;
    }
    cora_status cstatus = CORA_STATUS_SUCCESS;
    pavo_power_context* pcontext = pavo_power_context_of(ppavo, &cstatus);
    if (pcontext == nullptr) {
        PAVO_LOG_E("Cannot get Power module context handle.  Returning status= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    if (pevent->type != PAVO_ADAPTER_EVENT_DEVICE_POWER) return CORA_STATUS_NOSUPPORT;
    UCHAR power_event = 0;
    switch (pevent->value.device_power) {
        case NdisDeviceStateD3:
        case NdisDeviceStateD2:
            power_event = PAVO_POWER_EVENT_D3;
            break;
        case NdisDeviceStateD0:
            power_event = PAVO_POWER_EVENT_D0;
            break;
        default:
            return CORA_STATUS_NOSUPPORT;
    }
    return pavo_fsm_event(&pcontext->power_fsm, power_event, CORA_STATUS_SUCCESS, nullptr, nullptr);
}

// --- Power machine ---------------------------------------------------------------------------------------------------

cora_status pavo_power::power_fsm_complete_pending_oid(pavo_fsm* pfsm, NDIS_STATUS nstatus) {
    PAVO_LOG_I("[%p] %s() with nstatus= %s\n", static_cast<void*>(pfsm), "pavo_power::power_fsm_complete_pending_oid",
               pavo_ndis_status_name(nstatus));
    pavo_adapter* ppavo = nullptr;
    const cora_status cstatus = pavo_fsm_get_owner(pfsm, &ppavo);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    return pavo_ndis_complete_pending_oid(ppavo, nstatus);
}

// The wake's final core status reaches NDIS in its NDIS form; a device gone meanwhile counts as a finished wake.
// Only the entry at open (before the open set up the lock) completes nothing: a wake that ends with
// CORA_STATUS_NOT_INITIALIZED still completes its OID.
cora_status pavo_power::power_fsm_on_entry_state_host_D0(pavo_fsm* pfsm, cora_status cstatus) {
    pavo_power::log_entry(pfsm, "pavo_power::power_fsm_on_entry_state_host_D0", cstatus);
    const pavo_power_context* pcontext = pavo_power::context_of_fsm(pfsm);
    if (cstatus == CORA_STATUS_NOT_INITIALIZED && (pcontext == nullptr || pcontext->lock_initialised == 0)) {
        return CORA_STATUS_SUCCESS;
    }
    const cora_status result = cstatus == CORA_STATUS_NO_SUCH_DEVICE ? CORA_STATUS_SUCCESS : cstatus;
    NDIS_STATUS nstatus = pavo_cora_to_ndis_status(result);
    if (nstatus == NDIS_STATUS_PENDING) {
        PAVO_ASSERT_TEXT(false, "NDIS_STATUS_PENDING != nstatus");
        nstatus = NDIS_STATUS_FAILURE;
    }
    return power_fsm_complete_pending_oid(pfsm, nstatus);
}

// Runs in the OID request context; takes `lock`. The sleeping machine starts only from the work item.
cora_status pavo_power::power_fsm_on_entry_state_host_sleeping(pavo_fsm* pfsm, cora_status cstatus) {
    pavo_power::log_entry(pfsm, "pavo_power::power_fsm_on_entry_state_host_sleeping", cstatus);
    pavo_power_context* pcontext = pavo_power::context_of_fsm(pfsm);
    if (pcontext == nullptr || !pavo_power_queue_work_item(pcontext, pfsm, &pcontext->sleep_requested)) {
        return CORA_STATUS_INVAL;
    }
    return CORA_STATUS_SUCCESS;
}

// Takes `lock`; runs at any level up to DISPATCH.
bool pavo_power_request_fw_init(pavo_power_context* pcontext) {
    return pcontext != nullptr &&
           pavo_power_queue_work_item(pcontext, &pcontext->power_fsm, &pcontext->fw_init_requested);
}

cora_status pavo_power::power_fsm_on_entry_state_host_D3(pavo_fsm* pfsm, cora_status cstatus) {
    pavo_power::log_entry(pfsm, "pavo_power::power_fsm_on_entry_state_host_D3", cstatus);
    pavo_adapter* ppavo = nullptr;
    if (pavo_fsm_get_owner(pfsm, &ppavo) != CORA_STATUS_SUCCESS) return CORA_STATUS_INVAL;
    ppavo->power_transition = PAVO_POWER_TRANSITION_D3;
    pavo_packet_reset(ppavo);
    return power_fsm_complete_pending_oid(pfsm, NDIS_STATUS_SUCCESS);
}

cora_status pavo_power::power_fsm_on_entry_state_host_waking(pavo_fsm* pfsm, cora_status cstatus) {
    pavo_power::log_entry(pfsm, "pavo_power::power_fsm_on_entry_state_host_waking", cstatus);
    pavo_adapter* ppavo = nullptr;
    if (pavo_fsm_get_owner(pfsm, &ppavo) != CORA_STATUS_SUCCESS) return CORA_STATUS_INVAL;
    pavo_power_context* pcontext = pavo_power::context_of_fsm(pfsm);
    if (pcontext == nullptr) return CORA_STATUS_INVAL;
    ppavo->power_transition = PAVO_POWER_TRANSITION_NONE;
    pavo_packet_reset(ppavo);
    ++pcontext->d0_count;
    return pavo_fsm_event(&pcontext->waking_fsm, PAVO_WAKING_EVENT_START, CORA_STATUS_SUCCESS, nullptr, nullptr);
}

// A failed sleep still ends in host_D3 and a failed wake in host_D0; a pending step keeps the machine where it is.
cora_status pavo_power::power_fsm_action_state_any_event_any(pavo_fsm* pfsm, cora_status cstatus, PVOID /*arg1*/,
                                                             PVOID /*arg2*/) {
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        PAVO_LOG_E("FAILURE event status=%s in Power FSM\n", pavo_cora_status_name(cstatus));
        cstatus = CORA_STATUS_SUCCESS;
    }
    PAVO_LOG_M("[%p] ACTION function %s(). in_cstatus= %s out_cstatus= %s\n", static_cast<void*>(pfsm),
               "pavo_power::power_fsm_action_state_any_event_any", pavo_cora_status_name(cstatus),
               pavo_cora_status_name(cstatus));
    return cstatus;
}

namespace {

// One run of the sleeping work item (PASSIVE): starts the sleeping machine if the power machine still waits for it.
void pavo_sleeping_work_item_run(pavo_adapter* ppavo, pavo_power_context* pcontext, pavo_fsm* pfsm) {
    if (pavo_power_take_request(pcontext, &pcontext->fw_init_requested)) {
        pavo_power_waking_run_fw_init(pcontext);
    }
    if (!pavo_power_take_request(pcontext, &pcontext->sleep_requested)) return;
    ULONG state = 0;
    UCHAR power_state = PAVO_POWER_STATE_HOST_SLEEPING;
    const cora_status cstatus = pavo_connect_get_state(ppavo, 0, &state);
    if (pavo_fsm_get_state(pfsm, &power_state) == CORA_STATUS_SUCCESS &&
        power_state != PAVO_POWER_STATE_HOST_SLEEPING) {
        // The sleep it was queued for ended without it: its steps would now run beside the wake that followed.
        PAVO_LOG_I("Power FSM no longer in host_sleeping (state %d): nothing to start\n", static_cast<int>(power_state));
    } else if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get Connect Status.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
    } else {
        if (state == PAVO_CONNECT_STATE_ROAMING) {
            PAVO_LOG_I("As host is going into Sleep cancelling Roam\n");
            pavo_connect_disconnect_by_main_process(ppavo, 0, nullptr, nullptr);
        }
        const cora_status start = pavo_fsm_event(&pcontext->sleeping_fsm, PAVO_SLEEPING_EVENT_START,
                                                 CORA_STATUS_SUCCESS, nullptr, nullptr);
        if (start != CORA_STATUS_SUCCESS && start != CORA_STATUS_PENDING) {
            pavo_fsm_event(&pcontext->power_fsm, PAVO_POWER_EVENT_SLEEPING_DONE, start, nullptr, nullptr);
        }
    }
}

}  // namespace

// Runs at PASSIVE. A sleep requested after a run read the power state (the last one ended, a wake followed and a
// new D3 arrived while this item was still on its way out), or a firmware start-up handed over meanwhile, makes it
// run again. Releasing `lock` after setting the idle event is its last touch of the context: the close may free it
// right after.
void pavo_sleeping_fsm_work_item(PVOID context, NDIS_HANDLE /*work_item*/) {
    auto* pfsm = static_cast<pavo_fsm*>(context);
    PAVO_LOG_I("pavo_sleeping_fsm_work_item  Entry <>\n");
    pavo_power_context* pcontext = pavo_power::context_of_fsm(pfsm);
    pavo_adapter* ppavo = nullptr;
    if (pcontext == nullptr || pavo_fsm_get_owner(pfsm, &ppavo) != CORA_STATUS_SUCCESS) return;
    do {
        pavo_sleeping_work_item_run(ppavo, pcontext, pfsm);
    } while (!pavo_power_finish_work_item(pcontext));
}

// --- Queries ---------------------------------------------------------------------------------------------------------

bool pavo_power_is_sleeping(pavo_adapter* ppavo) {
    cora_status cstatus = CORA_STATUS_SUCCESS;
    pavo_power_context* pcontext = pavo_power_context_of(ppavo, &cstatus);
    if (pcontext == nullptr) {
        PAVO_LOG_E("Cannot get Power module context handle.  Returning status= %s\n", pavo_cora_status_name(cstatus));
        return false;
    }
    if (!pavo_power_fsm_is_open(pcontext->sleeping_fsm)) return false;
    UCHAR state = 0;
    cstatus = pavo_fsm_get_state(&pcontext->sleeping_fsm, &state);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get current sleeping fsm state. Returning status= %s\n", pavo_cora_status_name(cstatus));
        return false;
    }
    return state != 0;
}

UCHAR pavo_power_is_wol_enabled(pavo_adapter* ppavo) {
    UCHAR enabled = 0;
    if (MIB::get_dot11_wol_state(ppavo, &enabled, 0) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to get WOL state from MIB\n");
        return 0;
    }
    return enabled != 0 ? 1 : 0;
}

bool pavo_power_is_fw_running(pavo_adapter* ppavo) {
    return ppavo != nullptr &&
           cora_report_fw_running(static_cast<cora_adapter*>(ppavo->pcora)) == CORA_STATUS_SUCCESS;
}

// --- Core power events -----------------------------------------------------------------------------------------------

namespace {

// Keeps the wake packet; false (and no packet) when it cannot be held.
bool pavo_power_store_wake_packet(pavo_power_context* pcontext, const cora_event* pevent) {
    const ULONG size = pevent->event_len;
    pcontext->wake_packet_len = 0;
    if (size == 0) {
        PAVO_ASSERT_TEXT(false, "pcevent->event_len");
        return false;
    }
    ULONG held = 0;
    if (pcontext->wake_packet == nullptr || pavo_memory_block_size(pcontext->wake_packet, &held) != CORA_STATUS_SUCCESS) {
        held = 0;
    }
    if (size > held) {
        const cora_status cstatus = pcontext->wake_packet == nullptr
                                        ? pavo_alloc_memory(size, &pcontext->wake_packet, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT)
                                        : pavo_realloc_memory(size, &pcontext->wake_packet, TRUE);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot realloc wakeup packet buffer [size= %d].  Returning cstatus= %s\n",
                       static_cast<int>(size), pavo_cora_status_name(cstatus));
            return false;
        }
    }
    const cora_status cstatus = pavo_memcpy(pcontext->wake_packet, cora_event_body(pevent), size);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot copy wakeup Packet from event buffer into Power module.  Returning cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        return false;
    }
    pcontext->wake_packet_len = size;
    return true;
}

}  // namespace

// Runs in the core's main process (DISPATCH).
cora_status pavo_power::event(pavo_adapter* ppavo, cora_event* pevent) {
    cora_status cstatus = CORA_STATUS_SUCCESS;
    pavo_power_context* pcontext = pavo_power_context_of(ppavo, &cstatus);
    if (pcontext == nullptr) {
        PAVO_ASSERT_TEXT(false, "CORA_STATUS_SUCCESS == cstatus");
        PAVO_LOG_E("can not get power module context cstatus=%s...\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    if (pevent == nullptr) {
        PAVO_ASSERT_TEXT(false, "pcevent");
        return CORA_STATUS_INVAL;
    }
    cora_status result = CORA_STATUS_SUCCESS;
    const pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, pevent->bss_index);
    if (ppriv == nullptr) {
        result = CORA_STATUS_FAILURE;
        PAVO_LOG_E("Cannot get ppriv fron bss index: %d.  Returning cstatus= %s...\n",
                   static_cast<int>(pevent->bss_index), pavo_cora_status_name(result));
    }
    PAVO_LOG_I("Power event %s received from CORA\n", pavo_cora_event_name(pevent->event_id));
    switch (pevent->event_id) {
        case CORA_EVENT_ID_DRV_HS_ACTIVATED:
            if (ppriv == nullptr) return result;
            InterlockedExchange(&pcontext->hs_activated, 1);
            pavo_fsm_event(&pcontext->sleeping_fsm, PAVO_SLEEPING_EVENT_HS_ACTIVATED, CORA_STATUS_SUCCESS, nullptr,
                           nullptr);
            return CORA_STATUS_SUCCESS;
        case CORA_EVENT_ID_DRV_HS_DEACTIVATED:
            InterlockedExchange(&pcontext->hs_activated, 0);
            pavo_fsm_event(&pcontext->waking_fsm, PAVO_WAKING_EVENT_HS_DEACTIVATED, CORA_STATUS_SUCCESS, nullptr,
                           nullptr);
            return CORA_STATUS_SUCCESS;
        case CORA_EVENT_HOST_WAKEUP_REASON: {
            // A short body is read as no reason, so the wake still goes on.
            const UCHAR* body = cora_event_body(pevent);
            ULONG words[3] = {};
            if (pevent->event_len >= PAVO_WAKE_REASON_BODY_SIZE) {
                pavo_memcpy(words, body, PAVO_WAKE_REASON_BODY_SIZE);
            } else {
                PAVO_LOG_E("Wake up reason event of %d bytes is too short: reading no reason\n",
                           static_cast<int>(pevent->event_len));
            }
            pcontext->wake_reason = words[0];
            pcontext->wake_pattern_id = words[1];
            pcontext->fw_wakeup_count = words[2];
            PAVO_LOG_I("Wake up reported by FW: PatternID= %d Reason= 0x%08x %s\n",
                       static_cast<int>(pcontext->wake_pattern_id), static_cast<unsigned>(pcontext->wake_reason),
                       pavo_power_wake_reason_name(pcontext->wake_reason));
            PAVO_LOG_I("FW Wakeup count: %d out of Total D0 received: %d\n", static_cast<int>(pcontext->fw_wakeup_count),
                       static_cast<int>(pcontext->d0_count));
            pavo_fsm_event(&pcontext->waking_fsm, PAVO_WAKING_EVENT_REASON, CORA_STATUS_SUCCESS, nullptr, nullptr);
            return CORA_STATUS_SUCCESS;
        }
        case CORA_EVENT_HOST_WAKEUP_PACKET: {
            PAVO_LOG_I("********************** PAVO recieve host wake up packet event.  Wake Packet size= %d\n",
                       static_cast<int>(pevent->event_len));
            // A packet that cannot be held still moves the waking machine on: it waits for this event.
            const bool stored = pavo_power_store_wake_packet(pcontext, pevent);
            pavo_fsm_event(&pcontext->waking_fsm, PAVO_WAKING_EVENT_PACKET, CORA_STATUS_SUCCESS, nullptr, nullptr);
            return stored ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
        }
        case CORA_EVENT_ID_DRV_GO_STOP_COMPLETE: {
            PAVO_LOG_I("pavo_power::event CORA_EVENT_ID_DRV_GO_STOP_COMPLETE\n");
            if (ppriv == nullptr) return result;
            // The stop's status, when the event carries it: a stop that failed ends the sleep there.
            ULONG stopped = 0;
            if (pevent->event_len >= sizeof(stopped)) __builtin_memcpy(&stopped, cora_event_body(pevent), sizeof(stopped));
            pavo_fsm_event(&pcontext->sleeping_fsm, PAVO_SLEEPING_EVENT_GO_STOPPED, static_cast<cora_status>(stopped),
                           nullptr, nullptr);
            return CORA_STATUS_SUCCESS;
        }
        default:
            return CORA_STATUS_NOSUPPORT;
    }
}
