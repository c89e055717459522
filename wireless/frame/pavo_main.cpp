// pavo_main: interfaces, module slots, driver modes, the main-process timer, core bring-up and firmware source.
#include "frame/pavo_main.h"

#include "control/pavo_api.h"
#include "control/pavo_mib.h"
#include "control/pavo_miniport.h"
#include "control/pavo_oid.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_ndis6.h"
#include "frame/pavo_shim.h"
#include "frame/pavo_timer.h"
#include "frame/pavo_usb.h"
#include "platform/event.h"
#include "platform/interlocked.h"
#include "platform/ndis_config.h"
#include "platform/ndis_file.h"
#include "platform/ndis_workitem.h"
#include "platform/ntstrsafe.h"
#include "platform/time.h"
#include "roles/pavo_connect.h"

namespace {

// Interface rows: bss_type, frame type (native 802.11), active, priority, firmware interface number.
constexpr cora_bss_attr PAVO_STA_ROWS[] = {{0, 2, 1, 0, 0}};
// The access-point row: bss_type 1 on firmware interface 0.
constexpr cora_bss_attr PAVO_UAP_ROWS[] = {{1, 2, 1, 0, 0}};
// Five interfaces: a station, an access point and three of bss_type 2 that differ only in their
// firmware interface number (0, 1 and 2).
constexpr cora_bss_attr PAVO_MULTI_ROWS[] = {
    {0, 2, 1, 0, 0}, {1, 2, 1, 0, 0}, {2, 2, 1, 0, 0}, {2, 2, 1, 0, 1}, {2, 2, 1, 0, 2},
};

// Rows are mode number, interface count and interface table; modes 3 and 4 share the five-row
// table, and pavo_register_cora copies at most CORA_MAX_BSS_NUM of the rows.
constexpr pavo_drv_mode PAVO_DRV_MODES[] = {
    {1, 1, PAVO_STA_ROWS},
    {2, 1, PAVO_UAP_ROWS},
    {3, 5, PAVO_MULTI_ROWS},
    {4, 5, PAVO_MULTI_ROWS},
};

// Used only in the log line; pavo_get_fw_image opens the file through its own string constant, so
// both must change together.
constexpr char PAVO_FW_FILE_NAME[] = "tvfwusb.bin";
// Printed as the last dotted field of the driver version text.
constexpr ULONG PAVO_DRIVER_VERSION_TAIL = 93;
// Sizes both the narrow text and its wide copy in pavo_update_driver_version.
constexpr ULONG PAVO_DRIVER_VERSION_TEXT_SIZE = 256;

// The callback table handed to the core; slot 0 (firmware data read) stays empty.
const cora_callbacks PAVO_CORA_CALLBACKS = {
    nullptr,
    pavo_init_fw_complete_callback,
    pavo_shutdown_fw_complete_callback,
    pavo_send_packet_complete_callback,
    pavo_tx_resume_callback,
    pavo_recv_complete,
    pavo_recv_packet,
    pavo_recv_flush_callback,
    pavo_recv_event,
    pavo_ioctl_complete_callback,
    pavo_shim::pavo_alloc_cora_buffer,
    pavo_shim::pavo_free_cora_buffer,
    pavo_write_data_async,
    pavo_usb_get_cmd_urb_pending,
    pavo_write_data_sync,
    pavo_read_data_sync,
    pavo_malloc,
    pavo_shim_realloc,
    pavo_shim_mfree,
    pavo_shim_memset,
    pavo_shim_memcpy,
    pavo_shim_memmove,
    pavo_shim_memcmp,
    pavo_shim_get_system_time,
    pavo_shim_init_timer,
    pavo_shim_free_timer,
    pavo_shim_start_timer,
    pavo_shim_stop_timer,
    pavo_shim_init_lock,
    pavo_shim_free_lock,
    pavo_shim_spin_lock,
    pavo_shim_spin_unlock,
    pavo_shim_print,
    pavo_shim_assert,
    pavo_shim_main_process_kick,
    pavo_shim_ulong_add,
};

}  // namespace

// The table has static storage, so the pointer stays valid for the life of the driver;
// pavo_register_cora copies the same table by value.
const cora_callbacks* pavo_cora_callbacks() { return &PAVO_CORA_CALLBACKS; }

// A linear search of four rows; an unknown mode gives null, and pavo_init_sw then fails the whole
// bring-up.
const pavo_drv_mode* pavo_find_drv_mode(ULONG mode) {
    for (const pavo_drv_mode& row : PAVO_DRV_MODES) {
        if (row.mode == mode) return &row;
    }
    return nullptr;
}

// --- Interfaces ----------------------------------------------------------------------------------------------------

cora_status pavo_add_interface(pavo_adapter* ppavo, ULONG bss_index, ULONG bss_type, pavo_priv** pppriv) {
    // The out pointer is checked first, so it is cleared only when the other arguments are also
    // valid.
    if (pppriv == nullptr) {
        PAVO_ASSERT_TEXT(false, "pppriv");
        return CORA_STATUS_INVAL;
    }
    if (ppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo");
        return CORA_STATUS_INVAL;
    }
    if (bss_index >= CORA_MAX_BSS_NUM) {
        PAVO_ASSERT_TEXT(false, "bss_index < CORA_MAX_BSS_NUM");
        return CORA_STATUS_INVAL;
    }
    *pppriv = nullptr;
    pavo_priv* ppriv = nullptr;
    // The pavo_priv is allocated here and owned through ppavo->priv until pavo_remove_interface
    // frees it.
    const cora_status cstatus = pavo_alloc_memory(sizeof(pavo_priv), &ppriv, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate memory for pavo_priv struct. [status= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    ppriv->phandle = ppavo;
    ppriv->bss_type = bss_type;
    ppriv->bss_index = bss_index;
    // Publishing into the adapter's slot is what makes the interface visible to the lookups by
    // index, type and port.
    ppavo->priv[bss_index] = ppriv;
    *pppriv = ppriv;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_remove_interface(pavo_adapter* ppavo, ULONG bss_index) {
    if (ppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo");
        return CORA_STATUS_INVAL;
    }
    if (bss_index >= CORA_MAX_BSS_NUM) {
        PAVO_ASSERT_TEXT(false, "bss_index < CORA_MAX_BSS_NUM");
        return CORA_STATUS_INVAL;
    }
    pavo_priv* ppriv = ppavo->priv[bss_index];
    // An empty slot is refused, so removing the same index twice frees only once.
    if (ppriv == nullptr) return CORA_STATUS_INVAL;
    PAVO_LOG_I("pavo_remove_interface removing interface i=%d\n", static_cast<int>(bss_index));
    // The slot is cleared before the memory goes, so no lookup can return the freed interface.
    ppavo->priv[bss_index] = nullptr;
    return pavo_free_memory(ppriv);
}

pavo_priv* pavo_get_priv_by_bss_index(pavo_adapter* ppavo, ULONG bss_index) {
    return ppavo != nullptr ? pavo_priv_at_bss(ppavo, bss_index) : nullptr;
}

pavo_priv* pavo_get_priv(pavo_adapter* ppavo, ULONG slot) {
    // Accepts slots 0 to 3 only; slot 0 is the one the radio and firmware-info paths always use.
    if (ppavo == nullptr || slot > 3) return nullptr;
    return ppavo->priv[slot];
}

cora_status pavo_get_port_by_bss_type(pavo_adapter* ppavo, ULONG bss_type, NDIS_PORT_NUMBER* pport) {
    // Only types 0 to 3 are accepted; the first interface of that type in slot order wins, so a
    // second interface of the same type is never reached here.
    if (ppavo == nullptr || bss_type > 3 || pport == nullptr) {
        PAVO_LOG_E("Invalid parameters: ppavo-%p bss_type-%d\n", static_cast<void*>(ppavo), static_cast<int>(bss_type));
        return CORA_STATUS_INVAL;
    }
    // CORA_STATUS_FAILURE, not INVAL, means the arguments were valid but no interface has that
    // type.
    for (pavo_priv* ppriv : ppavo->priv) {
        if (ppriv != nullptr && ppriv->bss_type == bss_type) {
            *pport = pavo_port_of(ppriv);
            return CORA_STATUS_SUCCESS;
        }
    }
    return CORA_STATUS_FAILURE;
}

cora_status pavo_get_port_by_bss_index(pavo_adapter* ppavo, ULONG bss_index, NDIS_PORT_NUMBER* pport) {
    if (ppavo == nullptr || bss_index >= CORA_MAX_BSS_NUM || pport == nullptr) {
        PAVO_LOG_E("Invalid parameters: ppavo-%p bss_index-%d\n", static_cast<void*>(ppavo), static_cast<int>(bss_index));
        return CORA_STATUS_INVAL;
    }
    // A slot's own bss_index is compared rather than its position, though pavo_add_interface
    // stores both equal.
    for (pavo_priv* ppriv : ppavo->priv) {
        if (ppriv != nullptr && ppriv->bss_index == bss_index) {
            *pport = pavo_port_of(ppriv);
            return CORA_STATUS_SUCCESS;
        }
    }
    return CORA_STATUS_FAILURE;
}

pavo_priv* pavo_get_priv_by_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    return ppavo != nullptr ? pavo_priv_on_port(ppavo, port) : nullptr;
}

// Index 0 is the station on the default port; allocated ports go to the other interfaces.
cora_status pavo_assign_port(pavo_adapter* ppavo, ULONG bss_type, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr || bss_type > 3) return CORA_STATUS_FAILURE;
    // Slot 0 is skipped so the station never takes an allocated port; an interface still on port 0
    // counts as unassigned, so two interfaces of type 2 in slots 2 and 3 take the first and second
    // allocated ports in that order.
    for (ULONG i = 1; i < CORA_MAX_BSS_NUM; ++i) {
        pavo_priv* ppriv = ppavo->priv[i];
        if (ppriv != nullptr && ppriv->bss_type == bss_type && pavo_port_of(ppriv) == 0) {
            pavo_set_port_of(ppriv, port);
            return CORA_STATUS_SUCCESS;
        }
    }
    return CORA_STATUS_FAILURE;
}

cora_status pavo_release_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr) return CORA_STATUS_FAILURE;
    // The first interface on the port goes back to port 0; with port 0 itself the first interface
    // still on it matches, is left as it was and success is returned.
    for (pavo_priv* ppriv : ppavo->priv) {
        if (ppriv != nullptr && pavo_port_of(ppriv) == port) {
            pavo_set_port_of(ppriv, 0);
            return CORA_STATUS_SUCCESS;
        }
    }
    return CORA_STATUS_FAILURE;
}

// --- Module slots --------------------------------------------------------------------------------------------------

// The refusals of pavo_get_module_handle, off its path for a filled slot.
cora_status pavo_refuse_module_handle(pavo_adapter* ppavo, ULONG module_id, PVOID* pmodule) {
    // One assert line covers every refusal, then the branch below picks the status.
    PAVO_ASSERT_TEXT(ppavo != nullptr && pmodule != nullptr && module_id < PAVO_MODULE_ID_MAX,
                     "ppavo && pmodule && ( module_id < PAVO_MODULE_ID_MAX )");
    if (ppavo == nullptr || pmodule == nullptr) {
        PAVO_LOG_E("Invalid parameter. Returning status= %s\n", pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    if (module_id >= PAVO_MODULE_ID_MAX) {
        PAVO_LOG_E("Invalid pavo id trying to get module handle. Returning status= %s\n",
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    // Reached only with valid arguments: the requested slot held nothing, reported as
    // CORA_STATUS_EMPTY.
    PAVO_LOG_E("Invalid pavo id trying to get module handle.  Returning status= %s\n",
               pavo_cora_status_name(CORA_STATUS_EMPTY));
    return CORA_STATUS_EMPTY;
}

// Storing null empties the slot; no check is made on what the slot held before.
cora_status pavo_set_module_handle(pavo_adapter* ppavo, ULONG module_id, PVOID module) {
    PAVO_ASSERT_TEXT(ppavo != nullptr && module_id < PAVO_MODULE_ID_MAX, "ppavo && ( module_id < PAVO_MODULE_ID_MAX )");
    if (ppavo == nullptr) {
        PAVO_LOG_E("Invalid pavo handle. Returning %s\n", pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    if (module_id >= PAVO_MODULE_ID_MAX) {
        PAVO_LOG_E("Invalid pavo id trying to get module handle. Returning %s\n",
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    // Interlocked: buffer frees on other processors read the packet module's slot around its open and close.
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&ppavo->module_handles[module_id]), module);
    return CORA_STATUS_SUCCESS;
}

// --- Operation mode ------------------------------------------------------------------------------------------------

cora_status pavo_set_operation_mode(pavo_adapter* ppavo, ULONG mode, NDIS_PORT_NUMBER port) {
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get priv for ndis port.  Returning status= %s\n", pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    // Setting the same mode again has no side effects, so the NETMON shutdown below never runs for
    // a repeated NETMON.
    if (ppriv->operation_mode == mode) {
        PAVO_LOG_W("Setting Operation mode that we are already IN.  Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_SUCCESS));
        return CORA_STATUS_SUCCESS;
    }
    // Recorded before the switch overwrites operation_mode.
    const bool was_netmon = ppriv->operation_mode == OPERATION_MODE_NETMON;
    switch (mode) {
        case OPERATION_MODE_STA:
            ppriv->operation_mode = mode;
            PAVO_LOG_I("##### Changed OPERATION_MODE to STA\n");
            break;
        case OPERATION_MODE_AP: {
            ppriv->operation_mode = mode;
            // The access point starts from its own IEs, never from what a station left behind.
            const pavo_mib_ies empty{};
            // Both IE sets of this port are replaced by an empty set before the access point
            // builds its own.
            MIB::set_dot11_beacon_ies(ppavo, &empty, port);
            MIB::set_dot11_probe_response_ies(ppavo, &empty, port);
            PAVO_LOG_I("##### Changed OPERATION_MODE to AP\n");
            break;
        }
        case OPERATION_MODE_NETMON:
            // The monitor mode is refused on any port but 0, and the mode then stays as it was.
            if (port != 0) {
                PAVO_LOG_E("Setting NETMON mode on non-STA ndis_port. This case is not handled \n");
                return CORA_STATUS_FAILURE;
            }
            // Any connection is dropped before the mode changes, so the station is not associated
            // while it monitors.
            pavo_connect_disconnect_by_main_process(ppavo, 0, nullptr, nullptr);
            ppriv->operation_mode = mode;
            PAVO_LOG_I("##### Changed OPERATION_MODE to NETMON\n");
            break;
        case OPERATION_MODE_WFD_DEVICE:
            ppriv->operation_mode = mode;
            PAVO_LOG_I("##### Changed OPERATION_MODE to WFD_DEVICE\n");
            break;
        case OPERATION_MODE_WFD_GROUP_OWNER:
            ppriv->operation_mode = mode;
            PAVO_LOG_I("##### Changed OPERATION_MODE to WFD_GROUP_OWNER\n");
            break;
        case OPERATION_MODE_WFD_CLIENT:
            ppriv->operation_mode = mode;
            PAVO_LOG_I("##### Changed OPERATION_MODE to WFD_CLIENT\n");
            break;
        // An unknown mode leaves the current mode unchanged.
        default:
            return CORA_STATUS_INVAL;
    }
    // Only a change away from NETMON reaches the firmware; every other change is purely local.
    if (!was_netmon) return CORA_STATUS_SUCCESS;
    // Leaving the monitor: the firmware stops sniffing; a pending answer completes the OID later.
    const cora_status cstatus = pavo_set_netmon_cfg(ppriv, 0, 0, 0, 0, pavo_netmon_off_complete, nullptr);
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        PAVO_LOG_W("Turning NetMon mode Off failed.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
    }
    // The mode has already changed even when turning the monitor off failed; the caller gets that
    // status.
    return cstatus;
}

cora_status pavo_get_operation_mode(pavo_adapter* ppavo, ULONG* pmode, NDIS_PORT_NUMBER port) {
    // The out pointer is checked before the port lookup, so a bad pointer is refused even for an
    // unknown port.
    if (pmode == nullptr) return CORA_STATUS_INVAL;
    const pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get priv for ndis port.  Returning status= %s\n", pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    *pmode = ppriv->operation_mode;
    return CORA_STATUS_SUCCESS;
}

namespace {

// The status a finished request hands NDIS. A request that still reads as pending cannot complete an OID with that
// status; it is a failure.
NDIS_STATUS pavo_completion_ndis_status(cora_status cstatus) {
    // E.g. a CORA_STATUS_PENDING that maps to NDIS_STATUS_PENDING is asserted, then reported as
    // NDIS_STATUS_FAILURE.
    const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
    PAVO_ASSERT_TEXT(nstatus != NDIS_STATUS_PENDING, "NDIS_STATUS_PENDING != nstatus");
    return nstatus == NDIS_STATUS_PENDING ? NDIS_STATUS_FAILURE : nstatus;
}

}  // namespace

cora_status pavo_netmon_off_complete(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status cstatus,
                                     PVOID /*presult*/, ULONG /*result_len*/, PVOID /*context*/) {
    // bss_index, the result and the context are ignored: the one pending OID of the adapter is
    // completed.
    return pavo_ndis_complete_pending_oid(ppavo, pavo_completion_ndis_status(cstatus));
}

// --- Main-process timer --------------------------------------------------------------------------------------------

cora_status pavo_main_open(pavo_adapter* ppavo) {
    if (ppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo");
        return CORA_STATUS_INVAL;
    }
    // The lock is ready before the timer exists, because the first timer callback takes it through
    // take_main_work.
    KeInitializeSpinLock(&ppavo->main_work_lock.lock);
    const cora_status cstatus =
        pavo_timer_create(ppavo->ndis_adapter_handle, &ppavo->main_timer, pavo_main_process_callback, ppavo);
    // pavo_main_close returns at once when no timer was stored, so the cleanup after a failed
    // create does nothing more.
    if (cstatus != CORA_STATUS_SUCCESS) pavo_main_close(ppavo);
    return cstatus;
}

namespace {

// Takes the oldest handed-over work out of its slot; false when none waits. Takes main_work_lock.
bool take_main_work(pavo_adapter* ppavo, pavo_main_work_entry* pentry) {
    // Most passes find nothing: an entry filled after this look kicks a pass of its own.
    if (InterlockedCompareExchange(&ppavo->main_work_waiting, 0, 0) == 0) return false;
    // Under the lock the slots are scanned and one is emptied, so queue_main_work never sees a
    // slot half written.
    pavo_spin_lock(&ppavo->main_work_lock);
    pavo_main_work_entry* poldest = nullptr;
    for (pavo_main_work_entry& slot : ppavo->main_work) {
        // Sequences compare by signed difference so the order survives wrap: for 0xFFFFFFFF and 2,
        // 2 - 0xFFFFFFFF is 3 as ULONG, positive as LONG, so 0xFFFFFFFF is the older.
        if (slot.work != nullptr && (poldest == nullptr || LONG(slot.sequence - poldest->sequence) < 0)) {
            poldest = &slot;
        }
    }
    // The slot is copied out, emptied (work set to null) and uncounted in one hold of the lock.
    if (poldest != nullptr) {
        *pentry = *poldest;
        *poldest = pavo_main_work_entry{};
        InterlockedDecrement(&ppavo->main_work_waiting);
    }
    pavo_spin_unlock(&ppavo->main_work_lock);
    return poldest != nullptr;
}

}  // namespace

// A call handed to the main process and the caller waiting for its answer.
struct pavo_main_call_record {
    // The function to run inside the pass and its context.
    pavo_main_call_fn fn;
    PVOID context;
    // Preset to CORA_STATUS_FAILURE by pavo_main_call; overwritten by the pass before done is set.
    cora_status result;
    // The waiting caller sleeps on this until run_main_work sets it.
    NDIS_EVENT done;
};

namespace {

// The work that runs a waiting caller's call; its entry carries the record.
void run_main_call(pavo_adapter*, NDIS_PORT_NUMBER, ULONG) {}

// Runs in the main process, or where no pass follows any more.
void run_main_work(pavo_adapter* ppavo) {
    // Reused for every entry; each successful take overwrites it whole.
    pavo_main_work_entry entry{};
    while (take_main_work(ppavo, &entry)) {
        // A plain hand-over has no call record: its work is run directly with its port and value.
        if (entry.call == nullptr) {
            entry.work(ppavo, entry.port, entry.value);
            continue;
        }
        // A call entry's work is only a marker; the record's function runs instead and its result
        // is written before the event.
        entry.call->result = entry.call->fn(ppavo, entry.port, entry.call->context);
        // The record lives on the waiting caller's stack: setting the event is the last touch.
        NdisSetEvent(&entry.call->done);
    }
}

// Takes the entry of the given sequence back when it still waits. Takes main_work_lock.
bool take_back_main_work(pavo_adapter* ppavo, ULONG sequence) {
    // Sequences are unique until the counter wraps, so at most one slot normally matches.
    bool taken = false;
    pavo_spin_lock(&ppavo->main_work_lock);
    for (pavo_main_work_entry& slot : ppavo->main_work) {
        if (slot.work != nullptr && slot.sequence == sequence) {
            slot = pavo_main_work_entry{};
            // The counter drops together with the slot, under the lock, as take_main_work does it.
            InterlockedDecrement(&ppavo->main_work_waiting);
            taken = true;
        }
    }
    pavo_spin_unlock(&ppavo->main_work_lock);
    return taken;
}

// queued: in a slot with a pass kicked; already_waiting: merged with identical plain work;
// no_pass: the caller must run it itself.
enum class main_queueing { queued, already_waiting, no_pass };

// Queues the entry for the next pass and kicks it; no_pass when it must run in the caller's context (no timer, no
// free slot, or no pass can follow and the entry was taken back). A call is never merged with waiting work. Takes
// main_work_lock.
main_queueing queue_main_work(pavo_adapter* ppavo, pavo_main_work_entry entry) {
    // Without the timer (before the open, after the close) no pass runs: nothing to keep apart from.
    if (ppavo->main_timer == nullptr) return main_queueing::no_pass;
    bool queued = false;
    bool waiting = false;
    ULONG sequence = 0;
    pavo_spin_lock(&ppavo->main_work_lock);
    pavo_main_work_entry* pfree = nullptr;
    for (pavo_main_work_entry& slot : ppavo->main_work) {
        // Only plain work merges: the same function, port and value already waiting make the new
        // hand-over redundant.
        if (entry.call == nullptr && slot.work == entry.work && slot.port == entry.port && slot.value == entry.value)
            waiting = true;
        // The first free slot is remembered; the scan still runs to the end to find a duplicate.
        if (slot.work == nullptr && pfree == nullptr) pfree = &slot;
    }
    if (!waiting && pfree != nullptr) {
        // The sequence is taken under the lock, so slot order by sequence matches the order of
        // hand-over.
        sequence = ++ppavo->main_work_sequence;
        entry.sequence = sequence;
        *pfree = entry;
        // Counted under the lock; take_main_work reads it without the lock to skip empty passes.
        InterlockedIncrement(&ppavo->main_work_waiting);
        queued = true;
    }
    pavo_spin_unlock(&ppavo->main_work_lock);
    // A merged hand-over sends no kick: the waiting entry already had one.
    if (waiting) return main_queueing::already_waiting;
    if (!queued) {
        PAVO_LOG_E("No slot left for work of the main process; it runs in this context\n");
        return main_queueing::no_pass;
    }
    // Without a pass to follow, the work that still waits is this caller's to run.
    if (pavo_kick_main_process(ppavo) != CORA_STATUS_SUCCESS && take_back_main_work(ppavo, sequence)) {
        // If the pass took the entry between the failed kick and the take-back, it has run or is
        // running, so queued is reported instead.
        return main_queueing::no_pass;
    }
    // The kick succeeded, so a pass will take the entry.
    return main_queueing::queued;
}

}  // namespace

void pavo_main_hand_over(pavo_adapter* ppavo, pavo_main_work work, NDIS_PORT_NUMBER port, ULONG value) {
    if (ppavo == nullptr || work == nullptr) return;
    // A hand-over gives no result: merged or queued work runs later, and only a no_pass outcome
    // runs it here, in the caller's context.
    if (queue_main_work(ppavo, pavo_main_work_entry{work, port, value, 0, nullptr}) == main_queueing::no_pass) {
        work(ppavo, port, value);
    }
}

cora_status pavo_main_call(pavo_adapter* ppavo, pavo_main_call_fn fn, NDIS_PORT_NUMBER port, PVOID context) {
    if (ppavo == nullptr || fn == nullptr) return CORA_STATUS_INVAL;
    // Above PASSIVE the caller cannot wait on an event, so the function runs at once in the
    // caller's context.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return fn(ppavo, port, context);
    // The record lives on this stack; run_main_work sets done as its last touch, so returning
    // after the wait is safe for it.
    pavo_main_call_record call{fn, context, CORA_STATUS_FAILURE, {}};
    NdisInitializeEvent(&call.done);
    // A record makes the entry a call, which is never merged, so already_waiting cannot come back
    // here.
    if (queue_main_work(ppavo, pavo_main_work_entry{run_main_call, port, 0, 0, &call}) == main_queueing::no_pass) {
        return fn(ppavo, port, context);
    }
    // A timeout of 0 waits without limit; the pass or pavo_main_close must answer the call.
    NdisWaitEvent(&call.done, 0);
    return call.result;
}

cora_status pavo_main_close(pavo_adapter* ppavo) {
    if (ppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo");
        return CORA_STATUS_INVAL;
    }
    // A partly opened adapter may have no timer yet.
    if (ppavo->main_timer == nullptr) return CORA_STATUS_SUCCESS;
    // Destroying the timer first means no new pass can start from it.
    const cora_status cstatus = pavo_timer_destroy(ppavo->main_timer);
    // With the timer gone queue_main_work returns no_pass and pavo_kick_main_process fails, so
    // later hand-overs run in their callers.
    ppavo->main_timer = nullptr;
    // What was handed over to a pass that will never come is answered here, once.
    run_main_work(ppavo);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to terminate CORA main process thread [status = %s].\n", pavo_cora_status_name(cstatus));
    }
    PAVO_LOG_I("pavo_main exit\n");
    return cstatus;
}

// Runs at DISPATCH in the timer's callback. One pass at a time: the connection work handed over by other contexts
// and the core's completions and events must never overlap, so a callback that finds a pass under way leaves its
// turn to that pass, which looks again before it ends. Each callback is counted while it runs, so that what stops
// the data path can wait for the one under way.
void pavo_main_process_callback(PVOID context) {
    auto* ppavo = static_cast<pavo_adapter*>(context);
    if (ppavo == nullptr) return;
    // Counted for the whole callback, including one that only leaves its turn, so
    // pavo_main_wait_idle sees it.
    InterlockedIncrement(&ppavo->main_passes);
    // The turn is asked for before trying to run, so a pass already running will see it on its
    // next look.
    InterlockedExchange(&ppavo->main_pass_asked, 1);
    // Only the callback that swaps 0 to 1 runs passes; any other leaves the loop at once with its
    // turn still asked for.
    while (InterlockedCompareExchange(&ppavo->main_pass_running, 1, 0) == 0) {
        // Each turn asked for, including ones set while running, gives one more round of
        // handed-over work and core processing.
        while (InterlockedExchange(&ppavo->main_pass_asked, 0) != 0) {
            run_main_work(ppavo);
            // The core's processing runs only once pavo_register_cora has stored the core.
            if (ppavo->pcora != nullptr) cora_main_process(static_cast<cora_adapter*>(ppavo->pcora));
        }
        // Released before the last look, so a callback arriving now can take the flag itself.
        InterlockedExchange(&ppavo->main_pass_running, 0);
        // A turn asked for after the last look and before the release is taken here, or by its own caller.
        if (InterlockedCompareExchange(&ppavo->main_pass_asked, 0, 0) == 0) break;
    }
    // Dropped last, after the running flag is released.
    InterlockedDecrement(&ppavo->main_passes);
}

// Polls every 50 microseconds until no callback is inside pavo_main_process_callback; callers must
// stop kicks first or it may never end.
void pavo_main_wait_idle(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return;
    while (InterlockedCompareExchange(&ppavo->main_passes, 0, 0) != 0) NdisMSleep(50);
}

cora_status pavo_main_init_core_fw(pavo_adapter* ppavo) {
    while (InterlockedCompareExchange(&ppavo->main_pass_running, 1, 0) != 0) NdisMSleep(50);
    // Holding main_pass_running keeps every timer callback from running a pass while the core
    // starts the firmware.
    const cora_status cstatus = cora_init_fw(static_cast<cora_adapter*>(ppavo->pcora));
    // From here a callback can run passes again.
    InterlockedExchange(&ppavo->main_pass_running, 0);
    // A callback that found the pass held has left its turn asked for.
    if (InterlockedCompareExchange(&ppavo->main_pass_asked, 0, 0) != 0) (void)pavo_kick_main_process(ppavo);
    return cstatus;
}

// A zero-delay one-shot: kicks that arrive before it fires re-arm the same expiry instead of adding passes.
cora_status pavo_kick_main_process(pavo_adapter* ppavo) {
    // Without a timer there is nothing to arm; queue_main_work relies on this failure to take its
    // entry back.
    if (ppavo == nullptr || ppavo->main_timer == nullptr) return CORA_STATUS_FAILURE;
    // Once shutdown of the core has begun, no new pass is started.
    if (pavo_hw_status(ppavo) == PAVO_HW_STATUS_SHUTTING_DOWN || pavo_hw_status(ppavo) == PAVO_HW_STATUS_SHUT_DOWN) {
        return CORA_STATUS_FAILURE;
    }
    return pavo_timer_start(ppavo->main_timer, 0, 0);
}

// --- Custom information elements -----------------------------------------------------------------------------------

BOOLEAN pavo_is_wps_ie(const UCHAR* pie) {
    if (pie == nullptr) return FALSE;
    constexpr UCHAR WPS_OUI_TYPE[] = {0x00, 0x50, 0xF2, 0x04};
    // 221 is the vendor-specific element ID; byte 1, the length, is not checked here.
    if (pie[0] != 221) return FALSE;
    // Bytes 2 to 5 must be the OUI 00-50-F2 followed by type 4.
    for (ULONG i = 0; i < sizeof(WPS_OUI_TYPE); ++i) {
        if (pie[2 + i] != WPS_OUI_TYPE[i]) return FALSE;
    }
    return TRUE;
}

cora_status pavo_alloc_custom_ie_index(pavo_adapter* ppavo, ULONG owner, USHORT mask, USHORT length, const UCHAR* pie,
                                       ULONG* pindex) {
    // A null element is allowed only with length zero; longer than PAVO_CUSTOM_IE_MAX_LEN is
    // refused before any slot is touched.
    if (ppavo == nullptr || pindex == nullptr || length > PAVO_CUSTOM_IE_MAX_LEN || (pie == nullptr && length != 0)) {
        PAVO_LOG_E("Invalid IE buffer\n");
        return CORA_STATUS_INVAL;
    }
    // The WPS check reads six bytes; a shorter element cannot be one.
    const bool wps = length >= 6 && pavo_is_wps_ie(pie) != FALSE;
    // A slot that already holds this element (or the WPS element it replaces) wins over a free one, so that the
    // same element never lands in two slots.
    for (ULONG pass = 0; pass < 2; ++pass) {
        for (ULONG i = 0; i < PAVO_CUSTOM_IE_SLOTS; ++i) {
            pavo_custom_ie& slot = ppavo->custom_ie[i];
            // Owner and mask together identify who placed a slot.
            const bool same_owner = slot.owner == owner && slot.mask == mask;
            LONG diff = 0;
            const bool same_ie =
                same_owner && slot.length == length &&
                (length == 0 || (pavo_memcmp(slot.ie, pie, length, &diff) == CORA_STATUS_SUCCESS && diff == 0));
            // A new WPS element takes the slot of the same owner and mask's older WPS element,
            // even when the bytes differ.
            const bool replaces_wps = same_owner && wps && slot.length >= 6 && pavo_is_wps_ie(slot.ie) != FALSE;
            // A slot with mask 0 counts as free, whatever else it holds.
            const bool free = slot.mask == 0;
            // Any request with mask 0xFFFF reuses a slot already at 0xFFFF, whatever its owner.
            const bool shared_all = slot.mask == 0xFFFF && mask == 0xFFFF;
            const bool taken = same_ie || replaces_wps || shared_all;
            // The first pass takes only matching slots, the second only free ones; e.g. owner 1
            // with mask 3 replacing its WPS element in slot 2 rewrites slot 2, not the first free
            // slot.
            if (pass == 0 ? !taken : !free) continue;
            *pindex = i;
            slot.owner = owner;
            slot.mask = mask;
            slot.length = length;
            if (length != 0) pavo_memcpy(slot.ie, pie, length);
            return CORA_STATUS_SUCCESS;
        }
    }
    // Every slot holds some other element.
    return CORA_STATUS_FAILURE;
}

cora_status free_custom_ie_index(pavo_adapter* ppavo, ULONG owner, USHORT mask, ULONG* pindex) {
    if (ppavo == nullptr || pindex == nullptr) return CORA_STATUS_INVAL;
    for (ULONG i = 0; i < PAVO_CUSTOM_IE_SLOTS; ++i) {
        pavo_custom_ie& slot = ppavo->custom_ie[i];
        // Only the first slot with this owner and mask is freed; a later one with the same pair
        // stays.
        if (slot.owner != owner || slot.mask != mask) continue;
        *pindex = i;
        slot.owner = 0;
        slot.mask = 0;
        // The stored length bounds the clearing, so only bytes the slot used are zeroed.
        pavo_memset(slot.ie, 0, slot.length);
        slot.length = 0;
        return CORA_STATUS_SUCCESS;
    }
    // CORA_STATUS_EMPTY when no slot carries this owner and mask; pindex is then untouched.
    return CORA_STATUS_EMPTY;
}

// --- Data rates ----------------------------------------------------------------------------------------------------

namespace {

// Rate indexes 0 to 11 are the legacy rates.
constexpr ULONG PAVO_LEGACY_RATES = 12;
// Indexes 12 to 44 are MCS 0 to 32; MCS n is rate index n + 12.
constexpr ULONG PAVO_MCS_RATES = 33;
// Units of 100 kbit/s: legacy rates, then MCS 0..32 for 20 MHz long GI, 20 MHz short GI, 40 MHz long GI, 40 MHz
// short GI.
constexpr ULONG PAVO_RATE_TABLE[PAVO_LEGACY_RATES + 4 * PAVO_MCS_RATES] = {
    10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540,
    // 20 MHz, long GI
    65, 130, 195, 260, 390, 520, 585, 650, 130, 260, 390, 520, 780, 1040, 1170, 1300,
    195, 390, 585, 780, 1170, 1560, 1755, 1950, 260, 520, 780, 1040, 1560, 2080, 2340, 2600, 0,
    // 20 MHz, short GI
    72, 144, 217, 289, 433, 578, 650, 722, 144, 289, 433, 578, 867, 1156, 1300, 1444,
    217, 433, 650, 867, 1300, 1733, 1950, 2167, 289, 578, 867, 1156, 1733, 2311, 2600, 2889, 0,
    // 40 MHz, long GI
    135, 270, 405, 540, 810, 1080, 1215, 1350, 270, 540, 810, 1080, 1620, 2160, 2430, 2700,
    405, 810, 1215, 1620, 2430, 3240, 3645, 4050, 540, 1080, 1620, 2160, 3240, 4320, 4860, 5400, 60,
    // 40 MHz, short GI
    150, 300, 450, 600, 900, 1200, 1350, 1500, 300, 600, 900, 1200, 1800, 2400, 2700, 3000,
    450, 900, 1350, 1800, 2700, 3600, 4050, 4500, 600, 1200, 1800, 2400, 3600, 4800, 5400, 6000, 67,
};
// 12 legacy entries plus four blocks of 33 make 144.
static_assert(sizeof(PAVO_RATE_TABLE) / sizeof(PAVO_RATE_TABLE[0]) == 144);

}  // namespace

cora_status pavo_rate_from_index(ULONG rate_index, ULONG bandwidth, ULONG guard_interval, ULONG* prate) {
    if (prate == nullptr) return CORA_STATUS_INVAL;
    // Legacy rates ignore bandwidth and guard interval.
    if (rate_index < PAVO_LEGACY_RATES) {
        *prate = PAVO_RATE_TABLE[rate_index];
        return CORA_STATUS_SUCCESS;
    }
    // Index 45 and above is past MCS 32.
    if (rate_index >= PAVO_LEGACY_RATES + PAVO_MCS_RATES) {
        PAVO_LOG_E("Invalid MCS Rate Index[%d] value\n", static_cast<int>(rate_index));
        return CORA_STATUS_INVAL;
    }
    // Only 0 and 1 are accepted for each: 20 or 40 MHz, long or short guard interval.
    if (bandwidth > 1 || guard_interval > 1) {
        PAVO_LOG_E("Invalid GI [%d] / BW[%d] value\n", static_cast<int>(guard_interval), static_cast<int>(bandwidth));
        return CORA_STATUS_INVAL;
    }
    *prate = PAVO_RATE_TABLE[(guard_interval + 2 * bandwidth) * PAVO_MCS_RATES + rate_index];
    return CORA_STATUS_SUCCESS;
}

// --- Radio state ---------------------------------------------------------------------------------------------------

namespace {

// Clears the queued mark before it reads the state, so a store made meanwhile queues one more run; the count
// drops last.
void pavo_save_radio_state_routine(PVOID context, NDIS_HANDLE work_item) {
    auto* ppavo = static_cast<pavo_adapter*>(context);
    KIRQL irql = PASSIVE_LEVEL;
    // The queued mark is cleared under the lock that pavo_store_radio_state tests it under, so a
    // store after this point queues another run.
    KeAcquireSpinLock(&ppavo->registry_lock, &irql);
    ppavo->registry_queued = 0;
    KeReleaseSpinLock(&ppavo->registry_lock, irql);
    // The saved state is the last one stored before the save reads it.
    pavo_save_radio_state_work_item(ppavo, work_item);
    // Dropped only after the save, so pavo_stop_radio_state_writer waits for the registry write to
    // finish.
    InterlockedDecrement(&ppavo->registry_runs);
}

}  // namespace

// The radio completions run at DISPATCH; the registry is written later at PASSIVE, by one queued run at a time
// (a work item must not be queued again before it has run). Takes registry_lock.
void pavo_store_radio_state(pavo_adapter* ppavo, UCHAR on) {
    if (ppavo == nullptr) return;
    // Stored whole: the queued run reads it at PASSIVE while a later completion may store again.
    __atomic_store_n(&ppavo->reg.radio_enabled, on, __ATOMIC_RELAXED);
    // Without a work item the state is kept in memory only.
    if (ppavo->registry_work_item == nullptr) return;
    bool queue = false;
    KIRQL irql = PASSIVE_LEVEL;
    KeAcquireSpinLock(&ppavo->registry_lock, &irql);
    // At most one run is queued at a time, and none after pavo_stop_radio_state_writer set
    // closing.
    if (ppavo->registry_queued == 0 && ppavo->registry_closing == 0) {
        ppavo->registry_queued = 1;
        // Counted before queuing, so a stop that starts now already waits for this run.
        InterlockedIncrement(&ppavo->registry_runs);
        queue = true;
    }
    KeReleaseSpinLock(&ppavo->registry_lock, irql);
    // Queued outside the lock; the routine takes the same lock at PASSIVE.
    if (queue) NdisQueueIoWorkItem(ppavo->registry_work_item, pavo_save_radio_state_routine, ppavo);
}

void pavo_stop_radio_state_writer(pavo_adapter* ppavo) {
    if (ppavo == nullptr || ppavo->registry_work_item == nullptr) return;
    KIRQL irql = PASSIVE_LEVEL;
    KeAcquireSpinLock(&ppavo->registry_lock, &irql);
    // Set under the lock, so no store after this can queue a run.
    ppavo->registry_closing = 1;
    KeReleaseSpinLock(&ppavo->registry_lock, irql);
    // Read interlocked: a run's last decrement then orders everything it did before what halt frees next.
    while (InterlockedCompareExchange(&ppavo->registry_runs, 0, 0) != 0) NdisMSleep(1000);
}

cora_status pavo_save_radio_state(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    // drv_mode_row is set by pavo_init_sw and serves here as the mark that the adapter was set up.
    if (ppavo->drv_mode_row == nullptr) return CORA_STATUS_NOT_INITIALIZED;
    const ULONG radio = __atomic_load_n(&ppavo->reg.radio_enabled, __ATOMIC_RELAXED);
    // Only 0 or 1 is written to the registry; anything else is refused and logged.
    if (radio > 1) {
        PAVO_LOG_E("[Radio] Radio State is bad= %d.  Returning cstatus= %s\n", static_cast<int>(radio),
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    NDIS_HANDLE config = nullptr;
    if (!pavo_ndis_open_configuration(ppavo, &config)) {
        PAVO_LOG_E("open_configuration failed\n");
        return CORA_STATUS_FAILURE;
    }
    // The value name in the adapter's configuration that holds the radio setting.
    NDIS_STRING keyword = NDIS_STRING_CONST("RadioEnabled");
    NDIS_CONFIGURATION_PARAMETER value{};
    value.ParameterType = NdisParameterInteger;
    value.ParameterData.IntegerData = radio;
    NDIS_STATUS nstatus = NDIS_STATUS_FAILURE;
    NdisWriteConfiguration(&nstatus, config, &keyword, &value);
    // Closed before the status is checked, so both outcomes leave the configuration closed.
    NdisCloseConfiguration(config);
    PAVO_LOG_I("[Radio] Radio state write configuration returned nstatus= %s\n", pavo_ndis_status_name(nstatus));
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("write_configuration failed\n");
        return CORA_STATUS_FAILURE;
    }
    PAVO_LOG_I("[Radio] ============>>>>>>>>>>>>> Radio state updated in Registry to: %s [%d] \n",
               radio != 0 ? "ON" : "OFF", static_cast<int>(radio));
    return CORA_STATUS_SUCCESS;
}

// The work item handle is not used: the save needs only the adapter.
void pavo_save_radio_state_work_item(pavo_adapter* ppavo, NDIS_HANDLE /*work_item*/) { pavo_save_radio_state(ppavo); }

// Completion of the radio request made while the adapter opens: the MIB's PHY states follow what the radio has.
cora_status toggle_radio_state_complete_handler(pavo_adapter* ppavo, ULONG bss_index, cora_status api_cstatus,
                                                PVOID /*presult*/, ULONG /*result_len*/, PVOID /*context*/) {
    // A completion must carry a final status, never CORA_STATUS_PENDING.
    PAVO_ASSERT_TEXT(api_cstatus != CORA_STATUS_PENDING, "CORA_STATUS_PENDING != api_cstatus");
    if (api_cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("[Radio] Received api_cstatus= %s in toggle_radio_state_complete_handler()\n",
                   pavo_cora_status_name(api_cstatus));
    } else {
        PAVO_LOG_I("[Radio] Received api_cstatus= %s in toggle_radio_state_complete_handler()\n",
                   pavo_cora_status_name(api_cstatus));
    }
    // The result is logged first, so a null adapter still shows what the core answered.
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    USHORT phy_state = 0;
    if (api_cstatus != CORA_STATUS_SUCCESS) {
        // The radio kept its state: the setting follows what the device really has.
        const UCHAR radio = ppavo->reg.radio_enabled != 0 ? 0 : 1;
        pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, bss_index);
        if (ppriv == nullptr) {
            PAVO_LOG_E("Cannot get ppriv fron bss index: 0x%X.  Returning cstatus= %s...\n",
                       static_cast<unsigned>(bss_index), pavo_cora_status_name(CORA_STATUS_FAILURE));
            return CORA_STATUS_FAILURE;
        }
        // In the radio's terms 0 is off and 1 is on, so the PHY state takes the value directly.
        phy_state = radio;
        const cora_status cstatus = set_common_phy_sw_state(ppavo, phy_state, pavo_port_of(ppriv));
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("set_common_phy_sw_state failed! cstatus= %s \n", pavo_cora_status_name(cstatus));
            return cstatus;
        }
        // The stored setting changes only after the MIB accepted the state.
        ppavo->reg.radio_enabled = radio;
    } else {
        // On success the stored setting itself becomes the PHY state through the MIB's mapping.
        const cora_status cstatus = pavo_mib_radio_to_phy_state(ppavo->reg.radio_enabled, &phy_state);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot translate radio state to MIB phy state! Returning cstatus= %s\n",
                       pavo_cora_status_name(cstatus));
            return cstatus;
        }
    }
    // Indicated on port 0 whichever path set phy_state.
    const cora_status cstatus = pavo_ndis_indicate_all_phy_states(ppavo, phy_state, 0);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to indicate_phy_state_changed to the OS [cstatus= %s]", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

// --- Radio on/off through the software PHY state ---------------------------------------------------------------------

cora_status pavo_get_radio_state_trigger(pavo_adapter* ppavo, UCHAR* ptrigger, UCHAR* pnew_radio,
                                         USHORT requested_phy_state, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr || ptrigger == nullptr || pnew_radio == nullptr) return CORA_STATUS_INVAL;
    *ptrigger = 0;
    ULONG supported = 0;
    cora_status cstatus = get_dot11_supported_phy_count(ppavo, &supported, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("get_dot11_supported_phy_count Failed! cstatus= %s \n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    ULONG active = 0;
    cstatus = get_active_phy_count(ppavo, &active, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("get_active_phy_count Failed! cstatus= %s \n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // The radio is read through the interface in slot 0, whatever the port.
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    UCHAR radio = 0;
    cstatus = pavo_get_radio(ppriv, &radio, 0, 0);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("pavo_api::pavo_get_radio Failed! cstatus= %s \n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // E.g. requested 1 while the radio reads 0 triggers a change to 1; requested 5 triggers with
    // 0xFF; requested 0 while off leaves no trigger.
    if (requested_phy_state != radio) {
        *ptrigger = 1;
        // A state that is neither off nor on stays invalid (0xFF) so that the radio request refuses it.
        *pnew_radio = requested_phy_state <= 1 ? static_cast<UCHAR>(requested_phy_state) : 0xFF;
    }
    // Only 0 and 1 have names; any other state prints as question marks.
    const char* name = requested_phy_state == 1 ? "ON" : requested_phy_state == 0 ? "OFF" : "????????????";
    PAVO_LOG_I("PHYS:  Active= %d NumPhys= %d Current Radio:%d New Radio State is %s Trigger= 0x%x\n",
               static_cast<int>(active), static_cast<int>(supported), static_cast<int>(radio), name,
               static_cast<unsigned>(*ptrigger));
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_toggle_radio_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    // The radio belongs to the interface in slot 0, whatever port the request came on.
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.\tReturning nstatus= %s...\n", pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    USHORT phy_state = 0;
    // The software PHY state the MIB holds for this port is the requested radio state.
    cora_status cstatus = MIB::get_dot11_sw_phy_state(ppavo, &phy_state, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get Software PHY state from MIB! cstatus= %s returning\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    UCHAR trigger = 0;
    UCHAR new_radio = 0;
    cstatus = pavo_get_radio_state_trigger(ppavo, &trigger, &new_radio, phy_state, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failure in obtaining radio state change trigger ! cstatus= %s \n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    if (trigger != 0) {
        // toggle_radio_state_by_oid_complete_handler finishes the work when the answer comes
        // later.
        cstatus = pavo_set_radio(ppriv, new_radio, toggle_radio_state_by_oid_complete_handler, nullptr);
        // A pending request returns without indicating; the completion handler indicates and
        // stores.
        if (cstatus == CORA_STATUS_PENDING) return cstatus;
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Failure in setting new radio state in FW! cstatus= %s \n", pavo_cora_status_name(cstatus));
            return cstatus;
        }
        // Answered at once: no completion follows, so the setting is kept here.
        pavo_store_radio_state(ppavo, new_radio);
    }
    // Reached with no change or an immediate success; the OS is told the PHY state in both cases.
    cstatus = pavo_ndis_indicate_all_phy_states(ppavo, phy_state, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to indicate_phy_state_changed to the OS [cstatus= %s]", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

cora_status toggle_radio_state_by_oid_complete_handler(pavo_adapter* ppavo, ULONG bss_index, cora_status api_cstatus,
                                                       PVOID /*presult*/, ULONG /*result_len*/, PVOID /*context*/) {
    // A lingering pending status becomes a failure, so the OID is never completed as pending.
    const NDIS_STATUS nstatus = pavo_completion_ndis_status(api_cstatus);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Received nstatus= %s in pending toggle_radio_state_by_oid_complete_handler\n",
                   pavo_ndis_status_name(nstatus));
    } else {
        PAVO_LOG_I("Received nstatus= %s in pending toggle_radio_state_by_oid_complete_handler\n",
                   pavo_ndis_status_name(nstatus));
    }
    // Checked after logging, so a null adapter still shows the status.
    if (ppavo == nullptr) return CORA_STATUS_INVAL;

    // Whatever fails on the way, the pending OID is completed at the end.
    const pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, bss_index);
    USHORT phy_state = 0;
    cora_status cstatus = CORA_STATUS_FAILURE;
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv fron bss index: 0x%X.  Returning cstatus= %s...\n",
                   static_cast<unsigned>(bss_index), pavo_cora_status_name(CORA_STATUS_FAILURE));
    } else {
        cstatus = MIB::get_dot11_sw_phy_state(ppavo, &phy_state, pavo_port_of(ppriv));
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot get Software PHY state from MIB! cstatus= %s \n", pavo_cora_status_name(cstatus));
        }
    }
    // The indications and the stored setting need a PHY state that was actually read.
    if (cstatus == CORA_STATUS_SUCCESS) {
        // The port comes from the pending OID's record, not from the interface found by bss_index.
        const NDIS_PORT_NUMBER port = pavo_pending_oid_read(ppavo).port;
        PAVO_LOG_I("toggle_radio_state_by_oid_complete_handler, ndis_port:%d\n", static_cast<int>(port));
        if (nstatus != NDIS_STATUS_SUCCESS) {
            // The radio did not change: the PHYs go back to the state they had.
            const USHORT kept = phy_state != 0 ? 0 : 1;
            cstatus = set_common_phy_sw_state(ppavo, kept, port);
            if (cstatus != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("set_common_phy_sw_state failed! cstatus= %s \n", pavo_cora_status_name(cstatus));
            }
            cstatus = pavo_ndis_indicate_all_phy_states(ppavo, kept, port);
            if (cstatus != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("Unable to indicate_phy_state_changed to the OS [cstatus= %s]\n",
                           pavo_cora_status_name(cstatus));
            }
        } else {
            cstatus = pavo_ndis_indicate_all_phy_states(ppavo, phy_state, port);
            if (cstatus != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("Unable to indicate_phy_state_changed to the OS [cstatus= %s]\n",
                           pavo_cora_status_name(cstatus));
            }
            UCHAR radio = 0;
            // The stored setting follows the state that took effect; a state the MIB cannot map
            // leaves it unchanged.
            cstatus = pavo_mib_phy_state_to_radio(phy_state, &radio);
            if (cstatus != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("Cannot translate MIB phy state to radio state! Returning cstatus= %s\n",
                           pavo_cora_status_name(cstatus));
            } else {
                pavo_store_radio_state(ppavo, radio);
            }
        }
    }
    // The OID's status is the radio request's result, whatever the steps above returned.
    cstatus = pavo_ndis_complete_pending_oid(ppavo, nstatus);
    // CORA_STATUS_EMPTY is not logged as an error; the returned status is the completion's own.
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_EMPTY) {
        PAVO_LOG_E("Cannot complete the pending OID.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

// --- Core bring-up -------------------------------------------------------------------------------------------------

cora_status pavo_init_sw(pavo_adapter* ppavo) {
    if (ppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo");
        return CORA_STATUS_INVAL;
    }
    // The three events are ready before anything can wait on or set them.
    NdisInitializeEvent(&ppavo->fw_ready_event);
    NdisInitializeEvent(&ppavo->close_event);
    NdisInitializeEvent(&ppavo->reset_event);
    // The row is chosen by the build-time PAVO_DRV_MODE; a mode with no row fails the bring-up
    // here.
    const pavo_drv_mode* row = pavo_find_drv_mode(PAVO_DRV_MODE);
    if (row == nullptr) {
        PAVO_LOG_E("Invalid drv_mode=%d\n", static_cast<int>(PAVO_DRV_MODE));
        return CORA_STATUS_FAILURE;
    }
    // Later steps test drv_mode_row to know the adapter was set up (saving the radio, the driver
    // version, removing the card).
    ppavo->drv_mode_row = row;
    PAVO_LOG_I("Using drv_mode=%d\n", static_cast<int>(row->mode));
    pavo_set_hw_status(ppavo, PAVO_HW_STATUS_INITIALIZING);
    pavo_set_removed(ppavo, 0);
    // No firmware file is held yet; pavo_get_fw_image fills both when it maps one.
    ppavo->fw_file_handle = nullptr;
    ppavo->fw_file_image = nullptr;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_register_cora(pavo_adapter* ppavo) {
    if (ppavo == nullptr || ppavo->drv_mode_row == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo && ppavo->drv_mode_row");
        return CORA_STATUS_INVAL;
    }
    cora_registration registration{};
    registration.os_handle = ppavo;
    const pavo_drv_mode* row = ppavo->drv_mode_row;
    // Rows beyond CORA_MAX_BSS_NUM are not passed; each matching priv slot is cleared before
    // pavo_add_card fills it.
    for (ULONG i = 0; i < row->num_interfaces && i < CORA_MAX_BSS_NUM; ++i) {
        registration.bss_attr[i] = row->interfaces[i];
        PAVO_LOG_I("BSSType: %d\n", static_cast<int>(row->interfaces[i].bss_type));
        ppavo->priv[i] = nullptr;
    }
    // The table is copied into the registration by value.
    registration.callbacks = PAVO_CORA_CALLBACKS;
    const bool mfg_mode = ppavo->reg.mfg_mode != 0;
    // Manufacturing mode changes the initial command mode and the deep-sleep mode handed to the
    // core.
    registration.init_cmd_mode = mfg_mode ? 1 : 0;
    registration.auto_deep_sleep_mode = mfg_mode ? 2 : 1;
    registration.ps_mode_setting = 2;
    registration.ps_param_mode = 1;
    // A beam_forming setting of exactly 1 sets every capability bit; any other value sets none.
    registration.tx_bf_cap_setting = ppavo->reg.beam_forming == 1 ? 0xFFFFFFFF : 0;

    cora_adapter* pcora = nullptr;
    const cora_status cstatus = cora_register(&registration, &pcora);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("cora_register failed\n");
        return cstatus;
    }
    PAVO_LOG_I("cora_register success\n");
    // The core gets the addresses of both switches, so its prints follow later changes to them.
    cora_set_print_filter(&pavo_debug_mask, &pavo_tracing_enabled);
    // Stored only on success, so pcora non-null always means a registered core.
    ppavo->pcora = pcora;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_unregister_cora(pavo_adapter* ppavo) {
    PAVO_LOG_I("pavo_unregister_cora\n");
    if (ppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo");
        return CORA_STATUS_INVAL;
    }
    if (ppavo->pcora == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo->pcora");
        return CORA_STATUS_INVAL;
    }
    const cora_status cstatus = cora_unregister(static_cast<cora_adapter*>(ppavo->pcora));
    // Cleared whatever the core answered, so a second call is refused instead of unregistering
    // twice.
    ppavo->pcora = nullptr;
    return cstatus;
}

cora_status pavo_get_fw_image(pavo_adapter* ppavo, cora_fw_image* pfw_image) {
    if (ppavo == nullptr || pfw_image == nullptr) {
        PAVO_ASSERT(ppavo && pfw_image);
        return CORA_STATUS_INVAL;
    }
    *pfw_image = {};
    // The built-in image is the default, so every outcome below leaves a usable image.
    pfw_image->image = wlan_fw_builtin_image;
    pfw_image->image_len = static_cast<ULONG>(wlan_fw_builtin_image_length);

    PAVO_LOG_I("Loading firmware from <%s>...\n", PAVO_FW_FILE_NAME);
    NDIS_STRING file_name = NDIS_STRING_CONST("tvfwusb.bin");
    NDIS_STATUS nstatus = NDIS_STATUS_FAILURE;
    NDIS_HANDLE file_handle = nullptr;
    ULONG file_length = 0;
    // The all-ones physical address is the highest acceptable address NDIS is given for the file.
    NdisOpenFile(&nstatus, &file_handle, &file_length, &file_name, NDIS_PHYSICAL_ADDRESS_CONST(0xFFFFFFFF, -1));
    PAVO_LOG_I("NdisOpenFile returned %x, Length = %d\n", static_cast<unsigned>(nstatus), static_cast<int>(file_length));
    if (nstatus == NDIS_STATUS_SUCCESS) {
        PVOID mapped = nullptr;
        NdisMapFile(&nstatus, &mapped, file_handle);
        // Only a mapped, non-empty file replaces the built-in image.
        if (nstatus == NDIS_STATUS_SUCCESS && mapped != nullptr && file_length != 0) {
            PAVO_LOG_I("NdisMapFile returned %x, Buffer = %p\n", static_cast<unsigned>(nstatus), mapped);
            pfw_image->image = static_cast<const UCHAR*>(mapped);
            pfw_image->image_len = file_length;
            // The open handle and the mapping stay with the adapter while the core may read the
            // image.
            ppavo->fw_file_handle = file_handle;
            ppavo->fw_file_image = mapped;
        } else {
            // An empty file is no image either: keep the built-in one and leave nothing open.
            if (nstatus == NDIS_STATUS_SUCCESS) {
                NdisUnmapFile(file_handle);
                nstatus = NDIS_STATUS_FILE_NOT_FOUND;
            }
            NdisCloseFile(file_handle);
        }
    }
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_I("Firmware file error: Status=0x%X. Loading internal image!!\n", static_cast<unsigned>(nstatus));
    }
    // A missing or empty file is no error: the built-in image is used and success is returned.
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_init_fw(pavo_adapter* ppavo) {
    if (ppavo == nullptr || ppavo->pcora == nullptr) {
        PAVO_ASSERT(ppavo && ppavo->pcora);
        return CORA_STATUS_INVAL;
    }
    auto* pcora = static_cast<cora_adapter*>(ppavo->pcora);
    // While a download is needed the adapter only downloads: neither HID nor the firmware init
    // runs.
    if (ppavo->fw_dnld_required != 0) {
        pavo_get_fw_image(ppavo, &ppavo->fw_image);
        const cora_status cstatus = cora_dnld_fw(pcora, &ppavo->fw_image);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Failed to download helper / firmware image to device.\n");
            return cstatus;
        }
        // The boot loader restarts with the firmware; this adapter's open ends here.
        ppavo->fw_dnld_done = 1;
        // A successful download still fails the open, so pavo_add_card stops before adding
        // interfaces; fw_dnld_done tells the cases apart.
        return CORA_STATUS_FAILURE;
    }

    // HID starts before the firmware init, and a failure here stops the open.
    cora_status cstatus = pavo_hid::start(ppavo);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("cannot start HID [status= %s]\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // Set before the init, so pavo_shutdown_cora accepts an adapter that is still waiting for the
    // firmware.
    pavo_set_hw_status(ppavo, PAVO_HW_STATUS_FW_INIT_PENDING);
    // Reset before the init, so a set left from an earlier attempt cannot end the wait below.
    NdisResetEvent(&ppavo->fw_ready_event);
    // The init runs with the main-process pass held off.
    cstatus = pavo_main_init_core_fw(ppavo);
    if (cstatus == CORA_STATUS_PENDING) {
        PAVO_LOG_I("cora_init_fw returned pending, wait for firmware ready\n");
        // Waits without limit; the hardware state read afterwards decides success.
        NdisWaitEvent(&ppavo->fw_ready_event, 0);
        PAVO_LOG_E("Hardware_status: 0x%x\n", pavo_hw_status(ppavo));
        if (pavo_hw_status(ppavo) != PAVO_HW_STATUS_READY) {
            PAVO_LOG_E("Failed to initialize firmware\n");
            return CORA_STATUS_FAILURE;
        }
        return CORA_STATUS_SUCCESS;
    }
    // Only CORA_STATUS_FAILURE fails here; any other non-pending status counts as an immediate
    // success.
    if (cstatus == CORA_STATUS_FAILURE) {
        PAVO_LOG_E("Failed to initialize firmware...\n");
        return CORA_STATUS_FAILURE;
    }
    pavo_set_hw_status(ppavo, PAVO_HW_STATUS_READY);
    return CORA_STATUS_SUCCESS;
}

// E.g. bytes 1, 2, 3, 5 give "1.2.3005.93"; with 45 as the fourth the third becomes 30 and the
// text "1.2.3045.93"; with 145 it stays 3 and gives "1.2.3145.93".
cora_status pavo_format_driver_version(UCHAR a, UCHAR b, UCHAR c, UCHAR d, char* text, ULONG text_size) {
    if (text == nullptr || text_size == 0) return CORA_STATUS_INVAL;
    // The fourth byte reads as a three-digit tail of the third.
    ULONG third = c;
    if (d < 10) {
        third = static_cast<ULONG>(c) * 100;
    } else if (d < 100) {
        third = static_cast<ULONG>(c) * 10;
    }
    const NTSTATUS status = RtlStringCbPrintfA(text, text_size, "%d.%d.%d%d.%d", a, b, third, d,
                                               static_cast<int>(PAVO_DRIVER_VERSION_TAIL));
    return NT_SUCCESS(status) ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

cora_status pavo_update_driver_version(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    if (ppavo->drv_mode_row == nullptr) return CORA_STATUS_NOT_INITIALIZED;
    NDIS_HANDLE config = nullptr;
    if (!pavo_ndis_open_configuration(ppavo, &config)) {
        PAVO_LOG_E("open_configuration failed\n");
        return CORA_STATUS_FAILURE;
    }
    UCHAR version[4] = {};
    // The four version bytes come from the interface in slot 0.
    cora_status cstatus = pavo_log_fw_version(pavo_get_priv(ppavo, 0), version);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_I("Get Fw info failed cstatus = %s\n", pavo_cora_status_name(cstatus));
        // The configuration is closed on every return path.
        NdisCloseConfiguration(config);
        return cstatus;
    }
    char text[PAVO_DRIVER_VERSION_TEXT_SIZE] = {};
    cstatus = pavo_format_driver_version(version[0], version[1], version[2], version[3], text, sizeof(text));
    if (cstatus == CORA_STATUS_SUCCESS) {
        WCHAR wide[PAVO_DRIVER_VERSION_TEXT_SIZE] = {};
        USHORT length = 0;
        // Widened byte by byte; the formatted version holds only digits and dots.
        while (static_cast<ULONG>(length) + 1 < PAVO_DRIVER_VERSION_TEXT_SIZE && text[length] != '\0') {
            wide[length] = static_cast<WCHAR>(static_cast<UCHAR>(text[length]));
            ++length;
        }
        NDIS_CONFIGURATION_PARAMETER parameter{};
        parameter.ParameterType = NdisParameterString;
        parameter.ParameterData.StringData.Buffer = wide;
        // Length counts bytes without the terminator; MaximumLength is the whole wide buffer.
        parameter.ParameterData.StringData.Length = static_cast<USHORT>(length * sizeof(WCHAR));
        parameter.ParameterData.StringData.MaximumLength = static_cast<USHORT>(sizeof(wide));
        // The value name under which the version text is written.
        NDIS_STRING keyword = NDIS_STRING_CONST("TvraDriverVersion");
        NDIS_STATUS nstatus = NDIS_STATUS_FAILURE;
        NdisWriteConfiguration(&nstatus, config, &keyword, &parameter);
        if (nstatus != NDIS_STATUS_SUCCESS) cstatus = CORA_STATUS_FAILURE;
    }
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("write_configuration failed\n");
        NdisCloseConfiguration(config);
        return CORA_STATUS_FAILURE;
    }
    PAVO_LOG_I("[TvraDriverVersion] ============>>>>>>>>>>>>> Driver Version updated in Registry to: [%s] \n", text);
    NdisCloseConfiguration(config);
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_add_card(pavo_adapter* ppavo) {
    if (ppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo");
        return CORA_STATUS_INVAL;
    }
    // The order matters: software state, then core registration, then firmware, then interfaces,
    // each step relying on the one before.
    cora_status cstatus = pavo_init_sw(ppavo);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("pavo_init_sw() failed [status= %s]\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    cstatus = pavo_register_cora(ppavo);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("pavo_register_cora() failed [status= %s]\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    cstatus = pavo_init_fw(ppavo);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("pavo_init_fw() failed [status= %s]\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // Counted up only as interfaces are added, so after a failure it tells how many exist.
    ppavo->priv_count = 0;
    const pavo_drv_mode* row = ppavo->drv_mode_row;
    // Interface i of the mode row becomes priv slot i with that row's bss_type.
    for (ULONG i = 0; i < row->num_interfaces; ++i) {
        pavo_priv* ppriv = nullptr;
        cstatus = pavo_add_interface(ppavo, i, row->interfaces[i].bss_type, &ppriv);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("pavo_add_interface() failed [status= %s]\n", pavo_cora_status_name(cstatus));
            return cstatus;
        }
        PAVO_LOG_I("pavo priv Index: %d\n", static_cast<int>(i));
        ++ppavo->priv_count;
    }
    // Firmware information is read through slot 0, which must exist by now.
    cstatus = pavo_get_fw_info(pavo_get_priv(ppavo, 0), &ppavo->fw_info);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("pavo_get_fw_info() failed [status= %s]\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // A failed registry write only logs; the card is still added.
    cstatus = pavo_update_driver_version(ppavo);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_I("Failed to update driver version in the registry [status= %s]\n", pavo_cora_status_name(cstatus));
    }
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_shutdown_cora(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    // Only a core that is ready, or still waiting for its firmware, is shut down; anything else
    // reports not initialized.
    if ((pavo_hw_status(ppavo) != PAVO_HW_STATUS_READY &&
         pavo_hw_status(ppavo) != PAVO_HW_STATUS_FW_INIT_PENDING) ||
        ppavo->pcora == nullptr) {
        return CORA_STATUS_NOT_INITIALIZED;
    }
    // From here pavo_kick_main_process refuses kicks.
    pavo_set_hw_status(ppavo, PAVO_HW_STATUS_SHUTTING_DOWN);
    // Reset before the request, so only this shutdown's completion can end the wait.
    NdisResetEvent(&ppavo->close_event);
    const cora_status cstatus = cora_shutdown_fw(static_cast<cora_adapter*>(ppavo->pcora));
    if (cstatus == CORA_STATUS_PENDING) {
        PAVO_LOG_I("pavo_shutdown_cora returned pending, wait for shutdown complete\n");
        NdisWaitEvent(&ppavo->close_event, 0);
        // After the wait the hardware state, not a returned status, tells whether the firmware
        // stopped.
        if (pavo_hw_status(ppavo) != PAVO_HW_STATUS_SHUT_DOWN) {
            PAVO_LOG_E("FW failed to shutdown.  hardware_status= %d\n", static_cast<int>(pavo_hw_status(ppavo)));
            return CORA_STATUS_FAILURE;
        }
        return CORA_STATUS_SUCCESS;
    }
    // An immediate failure is logged and returned; state stays SHUTTING_DOWN.
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("cora_shutdown_fw() failed to shutdown FW.  Returned cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

cora_status pavo_remove_card(pavo_adapter* ppavo) {
    PAVO_LOG_I("pavo_remove_card\n");
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    // A core that never registered has nothing to unregister; the interfaces still go.
    if (ppavo->pcora != nullptr) pavo_unregister_cora(ppavo);
    // Without a mode row the number of interfaces is unknown, so none are removed.
    if (ppavo->drv_mode_row == nullptr) return CORA_STATUS_INVAL;
    for (ULONG i = 0; i < ppavo->drv_mode_row->num_interfaces; ++i) {
        // Empty slots are skipped, so a card whose bring-up stopped partway is removed without
        // errors.
        if (ppavo->priv[i] != nullptr) pavo_remove_interface(ppavo, i);
    }
    ppavo->priv_count = 0;
    return CORA_STATUS_SUCCESS;
}
