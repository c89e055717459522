// pavo_ndis: overflow-checked sums, the crash-dump contribution, the command-timeout work item and NDIS ports.
#include "frame/pavo_ndis.h"

#include "frame/pavo_adapter.h"
#include "frame/pavo_driver.h"
#include "frame/pavo_log.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_main.h"
#include "roles/pavo_connect.h"
#include "roles/pavo_wfd.h"
#include "platform/ndis_port.h"
#include "control/pavo_miniport.h"
#include "platform/ndis_nbl.h"
#include "platform/dot11.h"
#include "platform/ndis_workitem.h"
#include "platform/pool.h"

static_assert(PAVO_BUGCHECK_RECORD_TAG == make_tag("Btag"));

KBUGCHECK_REASON_CALLBACK_RECORD* pavo_bugcheck_record = nullptr;

namespace {
// The component name the system shows for the secondary dump data.
UCHAR pavo_bugcheck_component[] = "tv_wlan";
}  // namespace

NTSTATUS pavo_ulong_add(ULONG a, ULONG b, ULONG* presult) {
    const ULONG sum = a + b;
    if (sum < a) {
        *presult = 0xFFFFFFFF;
        return STATUS_INTEGER_OVERFLOW;
    }
    *presult = sum;
    return STATUS_SUCCESS;
}

cora_status pavo_ulong_sum_list(ULONG* psum, ULONG count, const ULONG* pvalues) {
    if (psum == nullptr) {
        PAVO_LOG_E("Invalid parameter received. Returning cstatus: %s\n", pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    *psum = 0;
    if (count < 2 || pvalues == nullptr) return CORA_STATUS_FAILURE;
    ULONG sum = pvalues[0];
    for (ULONG i = 1; i < count; ++i) {
        if (!NT_SUCCESS(pavo_ulong_add(sum, pvalues[i], &sum))) {
            PAVO_LOG_E("ULONG limit over flow occurred. Returning cstatus:%s\n",
                       pavo_cora_status_name(CORA_STATUS_FAILURE));
            return CORA_STATUS_FAILURE;
        }
    }
    *psum = sum;
    return CORA_STATUS_SUCCESS;
}

NTSTATUS pavo_register_bugcheck_reason_callback() {
    auto* record = static_cast<KBUGCHECK_REASON_CALLBACK_RECORD*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(KBUGCHECK_REASON_CALLBACK_RECORD), PAVO_BUGCHECK_RECORD_TAG));
    if (record == nullptr) {
        PAVO_LOG_E("Unable to allocate memory for bugcheck reason callback record\n");
        return STATUS_UNSUCCESSFUL;
    }
    RtlZeroMemory(record, sizeof(*record));
    record->State = 0;
    pavo_bugcheck_record = record;
    if (KeRegisterBugCheckReasonCallback(record, pavo_bugcheck_callback, KbCallbackSecondaryDumpData,
                                         pavo_bugcheck_component) == FALSE) {
        PAVO_LOG_E("Unable to Register BugCheckReasonCallback.\n");
        // Nothing is registered, and a failed load never calls the deregistration: the record goes now.
        pavo_bugcheck_record = nullptr;
        ExFreePoolWithTag(record, 0);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS pavo_deregister_bugcheck_reason_callback() {
    NTSTATUS status = STATUS_SUCCESS;
    KBUGCHECK_REASON_CALLBACK_RECORD* record = pavo_bugcheck_record;
    if (record != nullptr) {
        if (KeDeregisterBugCheckReasonCallback(record) == FALSE) {
            PAVO_LOG_E("Unable to DeRegister BugCheckReasonCallback.\n");
            status = STATUS_UNSUCCESSFUL;
        }
        pavo_bugcheck_record = nullptr;
        ExFreePoolWithTag(record, 0);
    }
    return status;
}

// Runs at crash time: takes no lock, allocates nothing and logs nothing. With an adapter open the dump gets the
// core's device record, as long as the core says it is; keys live in the interface records, never in this one.
void pavo_bugcheck_callback(KBUGCHECK_CALLBACK_REASON /*reason*/, KBUGCHECK_REASON_CALLBACK_RECORD* /*record*/,
                            PVOID reason_specific_data, ULONG reason_specific_data_length) {
    if (reason_specific_data == nullptr || reason_specific_data_length < sizeof(KBUGCHECK_SECONDARY_DUMP_DATA)) return;
    auto* dump = static_cast<KBUGCHECK_SECONDARY_DUMP_DATA*>(reason_specific_data);
    dump->Guid = PAVO_TRACE_CONTROL_GUID;
    dump->OutBuffer = nullptr;
    dump->OutBufferLength = 0;
    const pavo_adapter* ppavo = pavo_global_adapter;
    if (ppavo == nullptr || ppavo->pcora == nullptr) return;
    ULONG size = 0;
    if (cora_get_adapter_size(nullptr, &size) != CORA_STATUS_SUCCESS || size == 0) return;
    dump->OutBuffer = ppavo->pcora;
    dump->OutBufferLength = size < dump->MaximumAllowed ? size : dump->MaximumAllowed;
}

// --- Command-timeout work item ---------------------------------------------------------------------------------------

cora_status pavo_init_cmdtimeout_work_item(pavo_adapter* ppavo) {
    if (ppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo");
        return CORA_STATUS_INVAL;
    }
    pavo_cmdtimeout_work_item_record* precord = nullptr;
    const cora_status cstatus = pavo_alloc_memory(sizeof(*precord), &precord, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate the command timeout work item record [status= %s]\n",
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    KeInitializeSpinLock(&precord->lock);
    NdisInitializeEvent(&precord->idle_event);
    NdisSetEvent(&precord->idle_event);
    ppavo->cmdtimeout_record = precord;
    precord->work_item = NdisAllocateIoWorkItem(ppavo->ndis_adapter_handle);
    if (precord->work_item == nullptr) {
        // The adapter works on without it: queueing becomes a no-op.
        PAVO_LOG_E("Allocate TimeoutWorkItem failed!:%x\n", 0u);
        return CORA_STATUS_SUCCESS;
    }
    precord->allocated = 1;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_queue_cmdtimeout_work_item(pavo_adapter* ppavo) {
    PAVO_LOG_I("pavo_queue_cmdtimeout_work_item  Entry<> \n");
    pavo_cmdtimeout_work_item_record* precord = ppavo != nullptr ? ppavo->cmdtimeout_record : nullptr;
    if (precord == nullptr || precord->work_item == nullptr) return CORA_STATUS_SUCCESS;
    KIRQL irql = PASSIVE_LEVEL;
    KeAcquireSpinLock(&precord->lock, &irql);
    precord->irql = irql;
    const bool queue = precord->queued == 0 && precord->closing == 0;
    if (queue) {
        precord->queued = 1;
        NdisResetEvent(&precord->idle_event);
    }
    KeReleaseSpinLock(&precord->lock, precord->irql);
    if (queue) NdisQueueIoWorkItem(precord->work_item, pavo_cmdtimeout_work_item, ppavo);
    PAVO_LOG_I("pavo_queue_cmdtimeout_work_item Leave<> \n");
    return CORA_STATUS_SUCCESS;
}

// Runs at PASSIVE level; takes the record's spin lock. Its release after setting idle_event is the routine's last
// touch of the record: the close may free it right after.
void pavo_cmdtimeout_work_item(PVOID context, NDIS_HANDLE /*work_item*/) {
    auto* ppavo = static_cast<pavo_adapter*>(context);
    PAVO_LOG_I("cmdtimeout_work_item  Entry <>\n");
    pavo_cmdtimeout_work_item_record* precord = ppavo != nullptr ? ppavo->cmdtimeout_record : nullptr;
    if (precord == nullptr) return;
    KIRQL irql = PASSIVE_LEVEL;
    KeAcquireSpinLock(&precord->lock, &irql);
    precord->irql = irql;
    precord->queued = 0;
    KeReleaseSpinLock(&precord->lock, precord->irql);
    // A firmware that stays silent would hold its command, and every request behind it, for ever: the command
    // that timed out fails and the main process goes on with the rest.
    if (ppavo->pcora != nullptr &&
        cora_cancel_timed_out_cmd(static_cast<cora_adapter*>(ppavo->pcora)) == CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Timed out command dropped\n");
        pavo_kick_main_process(ppavo);
    }
    PAVO_LOG_I("cmdtimeout_work_item  Leave <>\n");
    // The event says no run is queued or running. It is set under the lock, so a queueing meanwhile (which resets
    // it) is not undone; the close takes the lock once more after its wait, so this release is the last touch.
    KeAcquireSpinLock(&precord->lock, &irql);
    precord->irql = irql;
    if (precord->queued == 0) NdisSetEvent(&precord->idle_event);
    KeReleaseSpinLock(&precord->lock, precord->irql);
}

// Waits, without a cut-off, until a queued run is over before anything is freed: a routine left queued would
// run on a freed record, and NDIS refuses to free a queued work item.
void pavo_ndis_deinit_cmdtimeout_work_item(pavo_adapter* ppavo) {
    PAVO_LOG_I("cmd timeout DE-Init WI \n");
    if (ppavo == nullptr) {
        PAVO_LOG_E("Invalid ppavo");
        return;
    }
    pavo_cmdtimeout_work_item_record* precord = ppavo->cmdtimeout_record;
    if (precord == nullptr) {
        PAVO_LOG_E("Invalid cmdtimeout_work_item");
        return;
    }
    KIRQL irql = PASSIVE_LEVEL;
    KeAcquireSpinLock(&precord->lock, &irql);
    precord->irql = irql;
    precord->closing = 1;
    const bool queued = precord->queued != 0;
    KeReleaseSpinLock(&precord->lock, precord->irql);
    if (!queued) PAVO_LOG_I("Workitem is not scheduled,No need to wait\n");
    // A run clears `queued` as it begins, so `queued` alone cannot tell that none still runs: the event, set as the
    // last run leaves, does. Then the lock once more, so that run's release is over before the free.
    NdisWaitEvent(&precord->idle_event, 0);
    KeAcquireSpinLock(&precord->lock, &irql);
    precord->irql = irql;
    KeReleaseSpinLock(&precord->lock, precord->irql);
    ppavo->cmdtimeout_record = nullptr;
    precord->allocated = 0;
    if (precord->work_item != nullptr) NdisFreeIoWorkItem(precord->work_item);
    pavo_free_memory(precord);
}

// --- NDIS ports ------------------------------------------------------------------------------------------------------

namespace {

// The characteristics of every port the driver allocates: default authorisation, connected, speeds unknown,
// send and receive, uncontrolled, authorisation states unknown.
NDIS_PORT_CHARACTERISTICS pavo_port_characteristics(NDIS_PORT_NUMBER port, NDIS_PORT_CONTROL_STATE control) {
    NDIS_PORT_CHARACTERISTICS characteristics{};
    characteristics.Header = NDIS_OBJECT_HEADER{NDIS_OBJECT_TYPE_DEFAULT, NDIS_PORT_CHARACTERISTICS_REVISION_1,
                                                sizeof(NDIS_PORT_CHARACTERISTICS)};
    characteristics.PortNumber = port;
    characteristics.Flags = NDIS_PORT_CHAR_USE_DEFAULT_AUTH_SETTINGS;
    characteristics.Type = NdisPortTypeUndefined;
    characteristics.MediaConnectState = MediaConnectStateConnected;
    characteristics.XmitLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
    characteristics.RcvLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
    characteristics.Direction = NET_IF_DIRECTION_SENDRECEIVE;
    characteristics.SendControlState = control;
    characteristics.RcvControlState = control;
    return characteristics;
}

NDIS_STATUS pavo_port_pnp_event(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, NET_PNP_EVENT_CODE code, PVOID pbuffer,
                                ULONG length) {
    NET_PNP_EVENT_NOTIFICATION notification{};
    notification.Header = NDIS_OBJECT_HEADER{NDIS_OBJECT_TYPE_DEFAULT, NET_PNP_EVENT_NOTIFICATION_REVISION_1,
                                             sizeof(NET_PNP_EVENT_NOTIFICATION)};
    notification.PortNumber = port;
    notification.NetPnPEvent.NetEvent = code;
    notification.NetPnPEvent.Buffer = pbuffer;
    notification.NetPnPEvent.BufferLength = length;
    return NdisMNetPnPEvent(ppavo->ndis_adapter_handle, &notification);
}

}  // namespace

// Runs at PASSIVE in the create-MAC OID.
NDIS_STATUS pavo_ndis_allocate_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER* pport) {
    if (ppavo == nullptr || pport == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    NDIS_PORT_CHARACTERISTICS characteristics = pavo_port_characteristics(0, NdisPortControlStateUncontrolled);
    const NDIS_STATUS nstatus = NdisMAllocatePort(ppavo->ndis_adapter_handle, &characteristics);
    if (nstatus == NDIS_STATUS_SUCCESS) *pport = characteristics.PortNumber;
    return nstatus;
}

// Runs at PASSIVE (the port work item).
cora_status pavo_ndis_activate_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    NDIS_PORT record{};
    record.PortCharacteristics = pavo_port_characteristics(port, NdisPortControlStateUnknown);
    const NDIS_STATUS nstatus = pavo_port_pnp_event(ppavo, port, NetEventPortActivation, &record, sizeof record);
    if (nstatus == NDIS_STATUS_SUCCESS) {
        PAVO_LOG_I("Activated Port Number %d\n", static_cast<int>(port));
    } else {
        PAVO_LOG_I("Failed to activate NDIS port %d. Status = %d\n", static_cast<int>(port), static_cast<int>(nstatus));
    }
    return pavo_ndis_to_cora_status(nstatus);
}

// Runs at PASSIVE (the port work item, the adapter stop).
void pavo_ndis_deactivate_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr) return;
    NDIS_PORT_NUMBER number = port;
    const NDIS_STATUS nstatus = pavo_port_pnp_event(ppavo, port, NetEventPortDeactivation, &number, sizeof number);
    if (nstatus == NDIS_STATUS_SUCCESS) {
        PAVO_LOG_I("Deactivated Port Number %d\n", static_cast<int>(port));
    } else {
        PAVO_LOG_I("Failed to deactivate NDIS port %d. Status = %d\n", static_cast<int>(port),
                   static_cast<int>(nstatus));
    }
}

// Runs at PASSIVE (the port work item, the adapter stop). Port 0 and ports no interface holds are left alone.
cora_status pavo_ndis_free_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_priv* ppriv = port != 0 ? pavo_get_priv_by_port(ppavo, port) : nullptr;
    if (ppriv == nullptr) return CORA_STATUS_SUCCESS;
    pavo_ndis_deactivate_port(ppavo, port);
    NdisMFreePort(ppavo->ndis_adapter_handle, port);
    if (ppriv->bss_type == PAVO_BSS_TYPE_WFD) pavo_wfd_remove_port(ppavo, port);
    pavo_release_port(ppavo, port);
    return CORA_STATUS_SUCCESS;
}

// Runs in the main process (DISPATCH). A command that timed out with its read still posted is left to the work
// item, which drops it at PASSIVE through the main process.
cora_status pavo_ndis_driver_event(pavo_adapter* ppavo, cora_event* pevent) {
    if (pevent == nullptr) {
        PAVO_ASSERT_TEXT(false, "pcevent");
        return CORA_STATUS_INVAL;
    }
    if (ppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo");
        return CORA_STATUS_INVAL;
    }
    if (pevent->event_id != CORA_EVENT_ID_DRV_DBG_DUMP) {
        PAVO_LOG_W("CORA_EVENT_ID %d [%s] received but not handled.  Returning cstatus= %s\n",
                   static_cast<int>(pevent->event_id), pavo_cora_event_name(pevent->event_id),
                   pavo_cora_status_name(CORA_STATUS_NOSUPPORT));
        return CORA_STATUS_NOSUPPORT;
    }
    NDIS_PORT_NUMBER port = 0;
    if (pavo_get_port_by_bss_type(ppavo, 0, &port) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to get the ndis port by type\n");
        return CORA_STATUS_FAILURE;
    }
    PAVO_LOG_I("CORA_EVENT_ID_DRV_DBG_DUMP recived in PAVO\n");
    if (pevent->event_len >= 1 && pevent->body[0] != 0) pavo_connect_stop_rate_timer(ppavo, port);
    return pavo_queue_cmdtimeout_work_item(ppavo);
}

BOOLEAN pavo_is_pending_reset_request(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return FALSE;
    return pavo_pending_oid_read(ppavo).oid == OID_DOT11_RESET_REQUEST ? TRUE : FALSE;
}

// Runs at up to DISPATCH.
NDIS_STATUS pavo_ndis_send_complete(pavo_adapter* ppavo, NET_BUFFER* pnb, cora_status cstatus) {
    if (ppavo == nullptr || pnb == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo && pnb");
        return NDIS_STATUS_FAILURE;
    }
    auto* pnbl = static_cast<NET_BUFFER_LIST*>(NET_BUFFER_MINIPORT_RESERVED(pnb)[2]);
    if (pnbl == nullptr) {
        PAVO_ASSERT_TEXT(false, "pnbl");
        return NDIS_STATUS_FAILURE;
    }
    NET_BUFFER_LIST_STATUS(pnbl) = pavo_cora_to_ndis_status(cstatus);
    NET_BUFFER_LIST_NEXT_NBL(pnbl) = nullptr;
    NdisMSendNetBufferListsComplete(ppavo->ndis_adapter_handle, pnbl, 0);
    return NDIS_STATUS_SUCCESS;
}

// Runs at DISPATCH inside the main process.
cora_status pavo_ndis_indicate_receive(pavo_adapter* ppavo, NET_BUFFER_LIST* pnbl, ULONG count,
                                       NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr || pnbl == nullptr) return CORA_STATUS_INVAL;
    PAVO_LOG_I("Indicating Rx NBL(s) to Ndis, Port: %d ... \n", static_cast<int>(port));
    NdisMIndicateReceiveNetBufferLists(ppavo->ndis_adapter_handle, pnbl, port, count, 0);
    return CORA_STATUS_SUCCESS;
}
