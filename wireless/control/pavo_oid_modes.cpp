// pavo_oid_modes: the operation-mode, operation-mode capability, ExtSTA capability and address OIDs, and the
// access point's channel lists and port-state notification.
#include "control/pavo_miniport.h"
#include "control/pavo_oid6.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_ndis6.h"
#include "platform/dot11.h"
#include "platform/interlocked.h"
#include "platform/ndis_port.h"
#include "platform/ndis_status.h"
#include "platform/ndis_workitem.h"
#include "platform/time.h"
#include "roles/pavo_wfd.h"

// The handlers run in the NDIS OID context (up to DISPATCH), one OID at a time; fixed-size rows arrive with the
// buffer checked and the byte count preset by the dispatcher.

namespace {

constexpr ULONG OP_MODE_OFF_VALUE = 4;
constexpr ULONG CAP_OFF_RESERVED = 0;
constexpr ULONG CAP_OFF_MAJOR = 4;
constexpr ULONG CAP_OFF_MINOR = 8;
constexpr ULONG CAP_OFF_TX_BUFFERS = 12;
constexpr ULONG CAP_OFF_RX_BUFFERS = 16;
constexpr ULONG CAP_OFF_MODES = 20;
constexpr ULONG CAP_MAJOR_VERSION = 2;
constexpr ULONG CAP_MINOR_VERSION = 0;
constexpr ULONG CAP_ALL_MODES = 0x8000007C;
constexpr ULONG EXTSTA_CAPABILITY_SIZE = 44;
constexpr ULONG PORT_STATE_OFF_PEER = 4;
constexpr ULONG PORT_STATE_OFF_OPEN = 10;

void put_u32(PVOID pbuffer, ULONG offset, ULONG value) {
    pavo_memcpy(static_cast<UCHAR*>(pbuffer) + offset, &value, sizeof value);
}

ULONG get_u32(const void* pbuffer, ULONG offset) {
    ULONG value = 0;
    __builtin_memcpy(&value, static_cast<const UCHAR*>(pbuffer) + offset, sizeof value);
    return value;
}

}  // namespace

PAVO_OID_HANDLER(query_dot11_current_operation_mode) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    ULONG mode = 0;
    cora_status cstatus = pavo_get_operation_mode(ppavo, &mode, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Cannot get current op mode from adapter [cstats= %s]  Returning nstatus = %s\n",
                   pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    ULONG dot11_mode = 0;
    cstatus = pavo_ndis_xlat_op_mode_to_dot11(mode, &dot11_mode);
    if (cstatus != CORA_STATUS_SUCCESS) {
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Cannot translate current OP mode to NDIS value [cstatus= %s] Returning nstatus= %s\n",
                   pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    put_u32(pbuffer, 0, 0);
    put_u32(pbuffer, OP_MODE_OFF_VALUE, dot11_mode);
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(set_dot11_current_operation_mode) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    const ULONG dot11_mode = get_u32(pbuffer, OP_MODE_OFF_VALUE);
    PAVO_LOG_I("##### Requested OPERATION_MODE: 0x%x for port number %d\n", dot11_mode, static_cast<int>(port));
    ULONG mode = 0;
    const cora_status cstatus = pavo_ndis_xlat_op_mode_from_dot11(dot11_mode, &mode);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to translate NDIS operation mode [= 0x%04x] into a valid PAVO type [cstatus= %s] "
                   "Returning nstatus= %s\n",
                   dot11_mode, pavo_cora_status_name(cstatus), pavo_ndis_status_name(NDIS_STATUS_BAD_VERSION));
        return NDIS_STATUS_BAD_VERSION;
    }
    return pavo_cora_to_ndis_status(pavo_set_operation_mode(ppavo, mode, port));
}

PAVO_OID_HANDLER(query_dot11_operation_mode_capability) {
    (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    // All 24 bytes go back as written: the reserved word too, not what the buffer held.
    put_u32(pbuffer, CAP_OFF_RESERVED, 0);
    put_u32(pbuffer, CAP_OFF_MAJOR, CAP_MAJOR_VERSION);
    put_u32(pbuffer, CAP_OFF_MINOR, CAP_MINOR_VERSION);
    put_u32(pbuffer, CAP_OFF_TX_BUFFERS, ppavo->reg.num_tx_buffer);
    put_u32(pbuffer, CAP_OFF_RX_BUFFERS, ppavo->reg.num_rx_buffer);
    put_u32(pbuffer, CAP_OFF_MODES, CAP_ALL_MODES);
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(query_dot11_extsta_capability) {
    (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    // The attributes record is larger than the capability block NDIS asks for: only its first 44 bytes go out.
    DOT11_EXTSTA_ATTRIBUTES attributes{};
    const cora_status cstatus = pavo_ndis_get_extsta_attributes(ppavo, &attributes);
    if (cstatus != CORA_STATUS_SUCCESS) {
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Cannot get ExtSta capabilities [cstatus= %s].  Returning nstatus= %s\n",
                   pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    static_assert(sizeof(DOT11_EXTSTA_ATTRIBUTES) >= EXTSTA_CAPABILITY_SIZE);
    pavo_memcpy(pbuffer, &attributes, EXTSTA_CAPABILITY_SIZE);
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(query_dot11_permanent_address) {
    return pavo_query_permanent_address(ppavo, port, pbuffer, length, pbytes_used, pbytes_needed);
}

PAVO_OID_HANDLER(query_dot11_current_address) {
    return pavo_query_current_address(ppavo, port, pbuffer, length, pbytes_used, pbytes_needed);
}

// The access point chooses its channel itself: neither list is answered or taken.
PAVO_OID_HANDLER(dot11_available_channel_list_handler) {
    (void)ppavo, (void)port, (void)pbuffer, (void)length, (void)pbytes_used, (void)pbytes_needed;
    return NDIS_STATUS_NOT_SUPPORTED;
}

// Only noted: the access point keeps no port state of its peers.
PAVO_OID_HANDLER(set_dot11_port_state_notification) {
    (void)ppavo, (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    const UCHAR* peer = static_cast<const UCHAR*>(pbuffer) + PORT_STATE_OFF_PEER;
    PAVO_LOG_I("Peer: 0x%x:0x%x:0x%x:0x%x:0x%x:0x%x, port_state: %d\n", peer[0], peer[1], peer[2], peer[3], peer[4],
               peer[5], static_cast<const UCHAR*>(pbuffer)[PORT_STATE_OFF_OPEN]);
    return NDIS_STATUS_SUCCESS;
}

// --- virtual MACs ---------------------------------------------------------------------------------------------------

namespace {

constexpr ULONG MAC_PARAMS_SIZE = 8;
constexpr ULONG MAC_PARAMS_OFF_MASK = 4;
constexpr ULONG MAC_INFO_SIZE = 16;
constexpr ULONG MAC_INFO_OFF_PORT = 4;
constexpr ULONG MAC_INFO_OFF_ADDRESS = 8;
constexpr ULONG OP_MASK_WFD_DEVICE = 0x10;
constexpr ULONG OP_MASK_WFD_GROUP_OWNER = 0x20;
constexpr ULONG OP_MASK_WFD_CLIENT = 0x40;
constexpr ULONG PORT_ACTION_ACTIVATE = 0;
constexpr ULONG PORT_ACTION_DEACTIVATE = 1;

// The interface kind and the port's mode a create request asks for.
void pavo_create_mac_kind(pavo_adapter* ppavo, const UCHAR* pbuffer, ULONG input_length, ULONG* pbss_type,
                          ULONG* pmode) {
    *pbss_type = PAVO_BSS_TYPE_UAP;
    *pmode = OPERATION_MODE_AP;
    if (input_length == 0) {
        NDIS_PORT_NUMBER ap_port = 0;
        if (pavo_get_port_by_bss_type(ppavo, PAVO_BSS_TYPE_UAP, &ap_port) == CORA_STATUS_SUCCESS && ap_port != 0) {
            *pbss_type = PAVO_BSS_TYPE_WFD;
            *pmode = OPERATION_MODE_STA;
        }
        return;
    }
    const ULONG mask = get_u32(pbuffer, MAC_PARAMS_OFF_MASK);
    PAVO_LOG_I("pmac_parms->uOpmodeMask: 0x%x\n", mask);
    if ((mask & OP_MASK_WFD_DEVICE) != 0) {
        *pbss_type = PAVO_BSS_TYPE_WFD;
        *pmode = OPERATION_MODE_STA;
    } else if ((mask & OP_MASK_WFD_CLIENT) != 0) {
        *pbss_type = PAVO_BSS_TYPE_WFD;
        *pmode = OPERATION_MODE_WFD_CLIENT;
    } else if ((mask & OP_MASK_WFD_GROUP_OWNER) != 0) {
        *pbss_type = PAVO_BSS_TYPE_WFD;
        *pmode = OPERATION_MODE_WFD_GROUP_OWNER;
    }
}

}  // namespace

// Runs in the OID context (PASSIVE); the work item is allocated once per interface and kept.
cora_status pavo_queue_port_activation(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, NDIS_HANDLE* pwork_item) {
    if (ppavo == nullptr || pwork_item == nullptr) {
        PAVO_LOG_F("Invalid Input Param.  Returning status= %s\n", pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_F("Cannot get priv for ndis port.  Returning status= %s\n", pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    if (ppriv->io_work_item == nullptr) {
        ppriv->io_work_item = NdisAllocateIoWorkItem(ppavo->ndis_adapter_handle);
        if (ppriv->io_work_item == nullptr) {
            PAVO_LOG_F("Failed to Allocate WI Handle for Virtual port Activate\n");
            return CORA_STATUS_FAILURE;
        }
        PAVO_LOG_I(" Allocated Activate PORT WI handle = %x for Port no = %d\n",
                   static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(ppriv->io_work_item)), static_cast<int>(port));
    }
    *pwork_item = ppriv->io_work_item;
    return CORA_STATUS_SUCCESS;
}

namespace {

void pavo_run_port_action(pavo_priv* ppriv) {
    pavo_adapter* ppavo = ppriv != nullptr ? ppriv->phandle : nullptr;
    if (ppavo == nullptr) {
        PAVO_LOG_F("Priv or Pavo Handle is NULL hence exit without activating virtual port\n");
        return;
    }
    const NDIS_PORT_NUMBER port = pavo_port_of(ppriv);
    if (port == 0) {
        PAVO_LOG_F("Virtual Port not activated for Invalid Port No = %d\n ", static_cast<int>(port));
        return;
    }
    if (ppriv->port_action == PORT_ACTION_ACTIVATE) {
        pavo_ndis_activate_port(ppavo, port);
    } else if (ppriv->port_action == PORT_ACTION_DEACTIVATE) {
        pavo_ndis_free_port(ppavo, port);
    }
}

}  // namespace

// The NDIS I/O work routine of an interface's port; runs at PASSIVE. Whatever it finds, it tells the waiters it ran.
void pavo_port_activation_work_item(PVOID context, NDIS_HANDLE) {
    auto* ppriv = static_cast<pavo_priv*>(context);
    pavo_run_port_action(ppriv);
    if (ppriv != nullptr) InterlockedExchange(&ppriv->port_work_queued, 0);
}

// Runs at PASSIVE. NDIS neither takes a queued item again nor lets it be freed: whoever queues or frees the
// interface's item first waits until the routine queued last has run. The flag is read interlocked so that what the
// routine did is over before the waiter goes on.
void pavo_wait_port_work(pavo_priv* ppriv) {
    while (InterlockedCompareExchange(&ppriv->port_work_queued, 0, 0) != 0) NdisMSleep(1000);
}

namespace {

// Runs in the OID context (PASSIVE); the routine queued last has run before the action is written and the item is
// queued again.
void pavo_queue_port_work(pavo_priv* ppriv, NDIS_HANDLE work_item, ULONG action) {
    pavo_wait_port_work(ppriv);
    ppriv->port_action = action;
    InterlockedExchange(&ppriv->port_work_queued, 1);
    NdisQueueIoWorkItem(work_item, pavo_port_activation_work_item, ppriv);
}

}  // namespace

PAVO_OID_METHOD_HANDLER(method_dot11_create_mac) {
    (void)port, (void)method_id, (void)pbytes_read;
    if (input_length > 0 && input_length < MAC_PARAMS_SIZE) return NDIS_STATUS_BUFFER_OVERFLOW;
    PAVO_LOG_I("Input_buffer_size: %d\n", static_cast<int>(input_length));
    // The answer is written over the input: a buffer too short for it is refused before anything is allocated.
    if (output_length < MAC_INFO_SIZE) {
        *pbytes_needed = MAC_INFO_SIZE;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    // A delete's routine still running frees its interface's port: the interfaces are looked at once it is over, so
    // a create right after a delete finds the interface free.
    pavo_adapter_wait_port_work(ppavo);
    NDIS_PORT_NUMBER new_port = 0;
    const NDIS_STATUS allocated = pavo_ndis_allocate_port(ppavo, &new_port);
    if (allocated != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_F("Failed to Allocate AP Port \n");
        return allocated;
    }
    ULONG bss_type = 0;
    ULONG mode = 0;
    pavo_create_mac_kind(ppavo, static_cast<const UCHAR*>(pbuffer), input_length, &bss_type, &mode);
    cora_status cstatus = pavo_assign_port(ppavo, bss_type, new_port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_F("Cannot set ndis port! Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        NdisMFreePort(ppavo->ndis_adapter_handle, new_port);
        return NDIS_STATUS_FAILURE;
    }
    // Every failure from here on gives back both the port and the interface's hold on it.
    const auto undo = [&](cora_status failure) {
        pavo_release_port(ppavo, new_port);
        NdisMFreePort(ppavo->ndis_adapter_handle, new_port);
        return pavo_cora_to_ndis_status(failure);
    };
    pavo_set_operation_mode(ppavo, mode, new_port);
    NDIS_HANDLE work_item = nullptr;
    cstatus = pavo_queue_port_activation(ppavo, new_port, &work_item);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_F("This is an error condition if we are unable to allocate work item\n");
        return undo(cstatus);
    }
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, new_port);
    UCHAR* pinfo = static_cast<UCHAR*>(pbuffer);
    put_u32(pinfo, 0, 0);
    put_u32(pinfo, MAC_INFO_OFF_PORT, new_port);
    PAVO_LOG_I("Allocate Port Status: %d, Port Number: %d\n", static_cast<int>(allocated), static_cast<int>(new_port));
    PAVO_LOG_I("Creating MAC for BSS Type: %d\n", static_cast<int>(bss_type));
    if (bss_type == PAVO_BSS_TYPE_WFD) {
        UCHAR mac[6] = {};
        pavo_wfd_get_interface_address(ppriv, mac);
        pavo_memcpy(pinfo + MAC_INFO_OFF_ADDRESS, mac, 6);
        PAVO_LOG_I("Indicating Port Mac address: %02x-%02x-%02x-%02x-%02x-%02x\n", mac[0], mac[1], mac[2], mac[3],
                   mac[4], mac[5]);
        cstatus = pavo_wfd_add_port(ppavo, new_port);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_F("Couldn't find available wfd_connect_context. All are in use\n");
            return undo(cstatus == CORA_STATUS_SUCCESS ? CORA_STATUS_FAILURE : cstatus);
        }
    } else {
        pavo_memcpy(pinfo + MAC_INFO_OFF_ADDRESS, ppavo->current_mac, 6);
    }
    pinfo[14] = 0;
    pinfo[15] = 0;
    *pbytes_written = MAC_INFO_SIZE;
    *pbytes_needed = MAC_INFO_SIZE;
    pavo_queue_port_work(ppriv, work_item, PORT_ACTION_ACTIVATE);
    return allocated;
}

PAVO_OID_HANDLER(set_dot11_delete_mac) {
    (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    const NDIS_PORT_NUMBER target = get_u32(pbuffer, MAC_INFO_OFF_PORT);
    pavo_priv* ppriv = target != 0 ? pavo_get_priv_by_port(ppavo, target) : nullptr;
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    NDIS_HANDLE work_item = nullptr;
    const cora_status cstatus = pavo_queue_port_activation(ppavo, target, &work_item);
    if (cstatus != CORA_STATUS_SUCCESS) return pavo_cora_to_ndis_status(cstatus);
    // A delete right after the create finds the activation still queued: the queueing waits for it.
    pavo_queue_port_work(ppriv, work_item, PORT_ACTION_DEACTIVATE);
    return NDIS_STATUS_SUCCESS;
}
