// pavo_ndis6: the miniport handlers NDIS calls, configuration access, pool memory and the adapter attributes.
#include "frame/pavo_ndis6.h"

#include "control/pavo_ioctl.h"
#include "control/pavo_mib.h"
#include "control/pavo_ndis.h"
#include "control/pavo_miniport.h"
#include "control/pavo_oid.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_driver.h"
#include "frame/pavo_log.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_packet.h"
#include "frame/pavo_rx.h"
#include "frame/pavo_tx.h"
#include "frame/pavo_usb.h"
#include "platform/dot11.h"
#include "platform/irql.h"
#include "platform/time.h"
#include "roles/pavo_connect.h"
#include "platform/ndis_capabilities.h"
#include "platform/ndis_config.h"
#include "platform/ndis_nbl.h"
#include "platform/ndis_oid.h"
#include "platform/pool.h"

// Pins the pool tag to the four characters "PAVO"; pavo_ndis_alloc_pool tags every allocation it
// makes with it.
static_assert(PAVO_POOL_TAG == make_tag("PAVO"));

namespace {
// NDIS hands back the context that pavo_ndis_set_registration_attributes registered as
// MiniportAdapterContext, which is the adapter itself. Each handler below gets its adapter through
// this cast.
pavo_adapter* pavo_adapter_of(NDIS_HANDLE adapter_context) { return static_cast<pavo_adapter*>(adapter_context); }
}  // namespace

// Registers the selective-suspend idle handlers. NDIS tells which optional handler set this is
// from the header Type, so the characteristics block is passed through the generic
// optional-handlers pointer.
NDIS_STATUS pavo_ndis::set_options_handler(NDIS_HANDLE ndis_driver_handle, NDIS_HANDLE /*driver_context*/) {
    PAVO_LOG_I("%s()...\n", "pavo_ndis::set_options_handler");
    NDIS_MINIPORT_SS_CHARACTERISTICS ss_chars;
    // Zeroing first leaves every field not set below, the reserved ones included, at zero, as the
    // versioned NDIS structure expects.
    RtlZeroMemory(&ss_chars, sizeof(ss_chars));
    ss_chars.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_SS_CHARACTERISTICS;
    ss_chars.Header.Revision = NDIS_MINIPORT_SS_CHARACTERISTICS_REVISION_1;
    ss_chars.Header.Size = NDIS_SIZEOF_MINIPORT_SS_CHARACTERISTICS_REVISION_1;
    ss_chars.Flags = 0;
    ss_chars.IdleNotificationHandler = pavo_ndis::miniport_idle_notification;
    ss_chars.CancelIdleNotificationHandler = pavo_ndis::miniport_cancel_idle_notification;
    const NDIS_STATUS nstatus =
        NdisSetOptionalHandlers(ndis_driver_handle, reinterpret_cast<NDIS_DRIVER_OPTIONAL_HANDLERS*>(&ss_chars));
    if (nstatus != NDIS_STATUS_SUCCESS) {
        // The failure is logged here and also returned, so the caller decides whether driver
        // registration goes on without selective suspend.
        PAVO_LOG_E(" Failed to register optional services nstatus= %s\n", pavo_ndis_status_name(nstatus));
    }
    return nstatus;
}

NDIS_STATUS pavo_ndis::initialize_handler_ex(NDIS_HANDLE miniport_adapter_handle, NDIS_HANDLE driver_context,
                                             NDIS_MINIPORT_INIT_PARAMETERS* init_parameters) {
    PAVO_LOG_M("%s()...\n", "pavo_ndis::initialize_handler_ex");
    // A null parameter block gives a null resource list rather than a dereference.
    // pavo_open_adapter then receives the same null it would get for an adapter with no allocated
    // resources.
    PVOID allocated_resources = init_parameters != nullptr ? init_parameters->AllocatedResources : nullptr;
    return pavo_open_adapter(miniport_adapter_handle, driver_context, allocated_resources);
}

void pavo_ndis::halt_handler_ex(NDIS_HANDLE adapter_context, NDIS_HALT_ACTION /*halt_action*/) {
    PAVO_LOG_M("%s()...\n", "pavo_ndis::halt_handler_ex");
    // The halt action is ignored: every halt closes the adapter the same way, with flag 0.
    pavo_close_adapter(pavo_adapter_of(adapter_context), 0);
}

void pavo_ndis::unload_handler(DRIVER_OBJECT* /*driver_object*/) {
    PAVO_LOG_M("%s()...\n", "pavo_ndis::unload_handler");
    pavo_driver_unload();
}

// Finishes before it returns: the pause flushes the queues synchronously.
NDIS_STATUS pavo_ndis::pause_handler(NDIS_HANDLE adapter_context, NDIS_MINIPORT_PAUSE_PARAMETERS* /*pause_parameters*/) {
    PAVO_LOG_M("%s()...\n", "pavo_ndis::pause_handler");
    // A null context can only mean the adapter was never registered, so the pause fails rather
    // than touching state.
    pavo_adapter* ppavo = pavo_adapter_of(adapter_context);
    if (ppavo == nullptr) return NDIS_STATUS_FAILURE;
    // pavo_pause reports a cora status. It is translated so NDIS sees an NDIS status, and it
    // completes before returning, so this never pends.
    return pavo_cora_to_ndis_status(pavo_pause(ppavo));
}

NDIS_STATUS pavo_ndis::restart_handler(NDIS_HANDLE adapter_context,
                                       NDIS_MINIPORT_RESTART_PARAMETERS* /*restart_parameters*/) {
    PAVO_LOG_M("%s()...\n", "pavo_ndis::restart_handler");
    pavo_adapter* ppavo = pavo_adapter_of(adapter_context);
    if (ppavo == nullptr) {
        PAVO_ASSERT(ppavo);
        return NDIS_STATUS_FAILURE;
    }
    // Restart does work only from PAUSED. Any other run state, RUNNING included, returns success
    // without resetting anything, so a repeated restart is harmless.
    if (pavo_run_state(ppavo) != PAVO_RUN_STATE_PAUSED) {
        PAVO_LOG_W("Adapter is not in paused state <%d>, no need to restart. Exit with success\n",
                   static_cast<int>(pavo_run_state(ppavo)));
        return NDIS_STATUS_SUCCESS;
    }
    NDIS_PORT_NUMBER port = 0;
    // The STA port, if one exists, is notified and has its receive state reset before traffic
    // resumes.
    if (pavo_get_port_by_bss_type(ppavo, PAVO_BSS_TYPE_STA, &port) == CORA_STATUS_SUCCESS) {
        pavo_miniport_port_notify(ppavo, 0);
        pavo_rx_reset_port(ppavo, port);
    }
    // A UAP port is reset the same way, but only when its number is not 0; port 0 is never reset
    // by this branch.
    if (pavo_get_port_by_bss_type(ppavo, PAVO_BSS_TYPE_UAP, &port) == CORA_STATUS_SUCCESS && port != 0) {
        pavo_miniport_port_notify(ppavo, 0);
        pavo_rx_reset_port(ppavo, port);
    }
    // The packet reset and the switch to RUNNING come last. pavo_send_state_refusal rejects sends
    // while the state is PAUSED or PAUSING, so no send is accepted until every reset above has
    // finished.
    pavo_packet_reset(ppavo);
    pavo_set_run_state(ppavo, PAVO_RUN_STATE_RUNNING);
    return NDIS_STATUS_SUCCESS;
}

namespace {
const char* pavo_request_kind_name(ULONG oid_type) {
    switch (oid_type) {
        case PAVO_OID_TYPE_QUERY:
            return "QUERY";
        case PAVO_OID_TYPE_SET:
            return "SET";
        case PAVO_OID_TYPE_METHOD:
            return "METHOD";
        default:
            return "??";
    }
}
}  // namespace

// Runs at up to DISPATCH. Each request is recorded as the single pending OID before its entry point runs, and
// forgotten again unless the entry point pended it.
NDIS_STATUS pavo_ndis::oid_request_handler(NDIS_HANDLE adapter_context, NDIS_OID_REQUEST* oid_request) {
    // The context comes from NDIS and the request may be null. Either case is refused as
    // unsupported before anything is recorded.
    pavo_adapter* ppavo = pavo_adapter_of(adapter_context);
    if (ppavo == nullptr) PAVO_ASSERT(ppavo);
    if (ppavo == nullptr || oid_request == nullptr) return NDIS_STATUS_NOT_SUPPORTED;
    // The port is taken from the request and passed through to each entry point, so one adapter
    // serves OIDs for several NDIS ports.
    const NDIS_PORT_NUMBER port = oid_request->PortNumber;
    NDIS_STATUS nstatus = NDIS_STATUS_INVALID_OID;
    ULONG oid_type = 0;
    NDIS_OID oid = 0;
    switch (oid_request->RequestType) {
        case NdisRequestQueryInformation:
        case NdisRequestQueryStatistics: {
            auto& query = oid_request->DATA.QUERY_INFORMATION;
            oid = query.Oid;
            oid_type = PAVO_OID_TYPE_QUERY;
            PAVO_LOG_O("QUERY %s [0x%08lx] received on Port: %d ...\n", pavo_oid_name(oid),
                       static_cast<unsigned long>(oid), static_cast<int>(port));
            // The request is recorded before the query entry point runs, so that entry point can
            // return PENDING and finish later through pavo_ndis_complete_pending_oid. That later
            // call finds this record and the NDIS request to complete.
            pavo_set_pending_oid(ppavo, oid, PAVO_OID_TYPE_QUERY, query.InformationBuffer,
                                 query.InformationBufferLength, oid_request, &query.BytesWritten, &query.BytesNeeded,
                                 port);
            nstatus = query_information_handler(ppavo, port, oid, query.InformationBuffer,
                                                query.InformationBufferLength, &query.BytesWritten,
                                                &query.BytesNeeded);
            break;
        }
        case NdisRequestSetInformation: {
            auto& set = oid_request->DATA.SET_INFORMATION;
            oid = set.Oid;
            oid_type = PAVO_OID_TYPE_SET;
            PAVO_LOG_O("SET %s [0x%08lx] received on Port: %d ...\n", pavo_oid_name(oid),
                       static_cast<unsigned long>(oid), static_cast<int>(port));
            // A SET records its BytesRead, not BytesWritten, as the count field, since a set
            // consumes the buffer rather than filling it.
            pavo_set_pending_oid(ppavo, oid, PAVO_OID_TYPE_SET, set.InformationBuffer, set.InformationBufferLength,
                                 oid_request, &set.BytesRead, &set.BytesNeeded, port);
            nstatus = set_information_handler(ppavo, port, oid, set.InformationBuffer, set.InformationBufferLength,
                                              &set.BytesRead, &set.BytesNeeded);
            break;
        }
        case NdisRequestMethod: {
            auto& method = oid_request->DATA.METHOD_INFORMATION;
            oid = method.Oid;
            oid_type = PAVO_OID_TYPE_METHOD;
            PAVO_LOG_O("METHOD %s [0x%08lx] received on Port: %d ...\n", pavo_oid_name(oid),
                       static_cast<unsigned long>(oid), static_cast<int>(port));
            // For a method, the record holds the method id in the slot where queries and sets keep
            // the buffer pointer, and the input length in the length slot. method_handler itself
            // still gets the real buffer with both input and output lengths.
            pavo_set_pending_oid(ppavo, oid, PAVO_OID_TYPE_METHOD,
                                 reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(method.MethodId)),
                                 method.InputBufferLength, oid_request, &method.BytesRead, &method.BytesNeeded, port);
            nstatus = method_handler(ppavo, port, oid, method.MethodId, method.InformationBuffer,
                                     method.InputBufferLength, method.OutputBufferLength, &method.BytesWritten,
                                     &method.BytesRead, &method.BytesNeeded);
            break;
        }
        default:
            PAVO_LOG_O("UNKNOWN request type= %d received. Returning nstatus= %s\n",
                       static_cast<int>(oid_request->RequestType), pavo_ndis_status_name(nstatus));
            break;
    }
    // A result other than PENDING means the request is already finished, so its record is dropped
    // at once. oid_type stays 0 only on the unknown-type path, which recorded nothing and so has
    // nothing to clear.
    if (nstatus != NDIS_STATUS_PENDING && oid_type != 0) pavo_clear_pending_oid(ppavo);
    PAVO_LOG_O("%s %s returning with nstatus= %s\n", pavo_request_kind_name(oid_type), pavo_oid_name(oid),
               pavo_ndis_status_name(nstatus));
    return nstatus;
}

namespace {
// The sets the direct path serves: their handlers only read or write the MIB and never pend, so no completion is
// ever owed. Anything that could pend would have nothing to complete it: the pending record is the regular path's.
constexpr NDIS_OID PAVO_DIRECT_SET_OIDS[] = {
    OID_GEN_CURRENT_LOOKAHEAD, OID_DOT11_DESIRED_BSS_TYPE, OID_DOT11_FRAGMENTATION_THRESHOLD,
    OID_DOT11_RTS_THRESHOLD,   OID_DOT11_POWER_MGMT_REQUEST,
};

// A linear scan of the five allowed OIDs. Every OID not listed, including 0, returns false.
bool pavo_direct_set_allowed(NDIS_OID oid) {
    for (NDIS_OID allowed : PAVO_DIRECT_SET_OIDS) {
        if (allowed == oid) return true;
    }
    return false;
}
}  // namespace

// Runs at up to DISPATCH. Not recorded: the pending record belongs to the regular path.
NDIS_STATUS pavo_ndis::direct_oid_request_handler(NDIS_HANDLE adapter_context, NDIS_OID_REQUEST* oid_request) {
    // Same null checks as the regular path: a bad context or request is refused, never asserted
    // past.
    pavo_adapter* ppavo = pavo_adapter_of(adapter_context);
    if (ppavo == nullptr) PAVO_ASSERT(ppavo);
    if (ppavo == nullptr || oid_request == nullptr) return NDIS_STATUS_NOT_SUPPORTED;
    NDIS_STATUS nstatus = NDIS_STATUS_INVALID_OID;
    ULONG oid_type = 0;
    NDIS_OID oid = 0;
    switch (oid_request->RequestType) {
        case NdisRequestQueryInformation:
        case NdisRequestQueryStatistics:
            // Queries on the direct path are refused outright. Only the sets allowed below are
            // served without going through the pending record.
            oid_type = PAVO_OID_TYPE_QUERY;
            oid = oid_request->DATA.QUERY_INFORMATION.Oid;
            PAVO_LOG_O("QUERY %s [0x%08lx] received...\n", pavo_oid_name(oid), static_cast<unsigned long>(oid));
            nstatus = NDIS_STATUS_NOT_SUPPORTED;
            break;
        case NdisRequestSetInformation: {
            auto& set = oid_request->DATA.SET_INFORMATION;
            oid_type = PAVO_OID_TYPE_SET;
            oid = set.Oid;
            PAVO_LOG_O("SET %s [0x%08lx] received...\n", pavo_oid_name(oid), static_cast<unsigned long>(oid));
            // The allowlist check comes before any handler runs, so an OID outside
            // PAVO_DIRECT_SET_OIDS never reaches set_information_handler from this path.
            if (!pavo_direct_set_allowed(oid)) {
                nstatus = NDIS_STATUS_NOT_SUPPORTED;
                break;
            }
            nstatus = set_information_handler(ppavo, oid_request->PortNumber, oid, set.InformationBuffer,
                                              set.InformationBufferLength, &set.BytesRead, &set.BytesNeeded);
            // There is no pending record on this path, so nothing could ever complete a pended
            // direct request. A PENDING result is asserted against and turned into FAILURE, so
            // NDIS gets a final status now.
            if (nstatus == NDIS_STATUS_PENDING) {
                PAVO_ASSERT_TEXT(false, "NDIS_STATUS_PENDING != nstatus");
                nstatus = NDIS_STATUS_FAILURE;
            }
            break;
        }
        case NdisRequestMethod:
            oid_type = PAVO_OID_TYPE_METHOD;
            oid = oid_request->DATA.METHOD_INFORMATION.Oid;
            PAVO_LOG_O("METHOD %s [0x%08lx] received...\n", pavo_oid_name(oid), static_cast<unsigned long>(oid));
            // Methods are likewise refused on the direct path.
            nstatus = NDIS_STATUS_NOT_SUPPORTED;
            break;
        default:
            PAVO_LOG_O("UNKNOWN request type= %d received. Returning nstatus= %s\n",
                       static_cast<int>(oid_request->RequestType), pavo_ndis_status_name(nstatus));
            break;
    }
    PAVO_LOG_O("%s %s returning with nstatus= %s\n", pavo_request_kind_name(oid_type), pavo_oid_name(oid),
               pavo_ndis_status_name(nstatus));
    return nstatus;
}

namespace {

// The sizes used to step through a frame: a 24-byte base 802.11 header, plus 2 bytes of QoS
// control, plus 6 bytes for a fourth address, then the 6-byte LLC/SNAP header and the 2-byte
// EtherType.
constexpr ULONG PAVO_DOT11_HEADER_LEN = 24;
constexpr ULONG PAVO_DOT11_QOS_LEN = 2;
constexpr ULONG PAVO_DOT11_ADDR4_LEN = 6;
constexpr ULONG PAVO_LLC_SNAP_LEN = 6;
constexpr USHORT PAVO_ETHERTYPE_EAPOL = 0x888E;

// True when the first frame of the list is an 802.11 data frame carrying EAPOL behind its LLC/SNAP header.
bool pavo_is_eapol_frame(NET_BUFFER* pnb) {
    // Sized for the longest header the parse can meet: 24 + 2 + 6 + 6 + 2 = 40 bytes.
    // NdisGetDataBuffer copies into it when the bytes span several MDLs.
    UCHAR storage[PAVO_DOT11_HEADER_LEN + PAVO_DOT11_QOS_LEN + PAVO_DOT11_ADDR4_LEN + PAVO_LLC_SNAP_LEN + 2];
    // Reads only the 2-byte frame control first, because the header length depends on it. A buffer
    // shorter than 2 bytes yields null, and the frame is treated as not EAPOL.
    const auto* pfc = static_cast<const UCHAR*>(NdisGetDataBuffer(pnb, 2, storage, 1, 0));
    if (pfc == nullptr) return false;
    const UCHAR fc0 = pfc[0];
    const UCHAR fc1 = pfc[1];
    // In the first frame-control byte, bits 2 and 3 give the frame type, and the value 0x08 is the
    // 802.11 data type. Management and control frames stop here.
    if ((fc0 & 0x0C) != 0x08) return false;  // not a data frame
    ULONG header = PAVO_DOT11_HEADER_LEN;
    // For a data frame, bit 7 of the subtype marks QoS data, which adds the 2-byte QoS field. When
    // ToDS and FromDS are both set in the second byte, the frame carries a fourth address.
    // Example: a QoS frame with both bits set has a header of 24 + 2 + 6 = 32, so needed = 40.
    if ((fc0 & 0x80) != 0) header += PAVO_DOT11_QOS_LEN;
    if ((fc1 & 0x03) == 0x03) header += PAVO_DOT11_ADDR4_LEN;
    const ULONG needed = header + PAVO_LLC_SNAP_LEN + 2;
    // Fetches everything up to the EtherType in one view. A frame too short for it returns null
    // and counts as not EAPOL.
    const auto* pframe = static_cast<const UCHAR*>(NdisGetDataBuffer(pnb, needed, storage, 1, 0));
    if (pframe == nullptr) return false;
    const UCHAR* psnap = pframe + header;
    // Requires the LLC/SNAP header AA AA 03. The EtherType is then read big-endian from the two
    // bytes right after the 6-byte SNAP header, and only 0x888E counts as EAPOL.
    if (psnap[0] != 0xAA || psnap[1] != 0xAA || psnap[2] != 0x03) return false;
    const USHORT ether_type = static_cast<USHORT>((psnap[6] << 8) | psnap[7]);
    return ether_type == PAVO_ETHERTYPE_EAPOL;
}

// The refusal of a whole chain by the adapter's state, or success.
NDIS_STATUS pavo_send_state_refusal(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    // The checks run in a fixed order and the first match decides the status. For example, an
    // adapter both removed and paused refuses with CLOSING, not PAUSED.
    if (pavo_removed(ppavo)) {
        PAVO_LOG_I("send_net_buffer_lists_handler: called when surprise removed\n");
        return NDIS_STATUS_CLOSING;
    }
    const ULONG run_state = pavo_run_state(ppavo);
    if (run_state == PAVO_RUN_STATE_PAUSED || run_state == PAVO_RUN_STATE_PAUSING) {
        PAVO_LOG_I("send_net_buffer_lists_handler: called when adapter state is paused\n");
        return NDIS_STATUS_PAUSED;
    }
    if (pavo_reset_in_progress(ppavo)) {
        PAVO_LOG_I("send_net_buffer_lists_handler: called when  dot11 reset in progress\n");
        return NDIS_STATUS_RESET_IN_PROGRESS;
    }
    // During a D3 power transition the chain is refused with the dot11 power-state status, even
    // while the run state is still RUNNING.
    if (ppavo->power_transition == PAVO_POWER_TRANSITION_D3) {
        PAVO_LOG_I("send_net_buffer_lists_handler: called when  SET-PNP D3 is in progress !\n");
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    }
    // A port that is not connected refuses the whole chain as media-disconnected. This check comes
    // last, so every adapter-wide state takes precedence over it.
    if (get_connect_state(ppavo, port) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_I("send_net_buffer_lists_handler: called when Not connected");
        return NDIS_STATUS_MEDIA_DISCONNECTED;
    }
    return NDIS_STATUS_SUCCESS;
}

// While the port has no key, its EAPOL frames must go out unencrypted for the handshake to run. Only those: every
// other frame keeps the exemption NDIS gave it, so no data leaves unencrypted on a port that expects a key.
void pavo_send_mark_exemption(NET_BUFFER_LIST* pnbl) {
    // The exemption lives in the NBL's native 802.11 send context. Without that context, or when
    // the frame is not EAPOL, the list is left as NDIS gave it.
    auto* pcontext = static_cast<DOT11_EXTSTA_SEND_CONTEXT*>(NET_BUFFER_LIST_INFO(pnbl, MediaSpecificInformation));
    if (pcontext == nullptr || !pavo_is_eapol_frame(NET_BUFFER_LIST_FIRST_NB(pnbl))) return;
    PAVO_LOG_I("As key is absent overwriting Exempt Action from %d to %d\n",
               static_cast<int>(pcontext->usExemptionActionType), static_cast<int>(DOT11_EXEMPT_ALWAYS));
    pcontext->usExemptionActionType = DOT11_EXEMPT_ALWAYS;
}


// Runs at up to DISPATCH; takes tx_lock over the state checks and the queueing, and calls the dispatcher and the
// completion of refused lists only after releasing it.
void pavo_send_lists(pavo_adapter* ppavo, NET_BUFFER_LIST* net_buffer_lists, NDIS_PORT_NUMBER port_number,
                     ULONG send_flags) {
    // The batch gathers every accepted frame while tx_lock is held. It is handed to the queues in
    // one call at the end, instead of queueing each list on its own.
    pavo_tx_batch batch;
    pavo_tx_batch_init(&batch);
    pavo_spin_lock(&ppavo->tx_lock);
    NDIS_STATUS refusal = pavo_send_state_refusal(ppavo, port_number);
    // If the adapter state refuses, the whole chain becomes the refused chain unchanged and the
    // loop below never runs.
    NET_BUFFER_LIST* prefused = refusal != NDIS_STATUS_SUCCESS ? net_buffer_lists : nullptr;
    bool queued = false;
    // Asked once per chain: every list of it goes to the same port.
    const bool key_pending = prefused == nullptr && pavo_connect_is_key_pending(ppavo, port_number);
    NET_BUFFER_LIST* pnbl = prefused == nullptr ? net_buffer_lists : nullptr;
    while (pnbl != nullptr) {
        NET_BUFFER_LIST* pnext = NET_BUFFER_LIST_NEXT_NBL(pnbl);
        // Each list is unlinked before it is handed on, so the transmit path sees one list at a
        // time. If it is refused, the link is restored below.
        NET_BUFFER_LIST_NEXT_NBL(pnbl) = nullptr;
        ULONG count = 0;
        // Counts the NET_BUFFERs in the list and keeps the count in the list's first
        // miniport-reserved slot, truncated to 16 bits. Example: a list carrying three buffers
        // stores 3.
        for (NET_BUFFER* pnb = NET_BUFFER_LIST_FIRST_NB(pnbl); pnb != nullptr; pnb = NET_BUFFER_NEXT_NB(pnb)) ++count;
        NET_BUFFER* pfirst = NET_BUFFER_LIST_FIRST_NB(pnbl);
        NET_BUFFER_LIST_MINIPORT_RESERVED(pnbl)[0] =
            reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(static_cast<USHORT>(count)));
        if (pfirst != nullptr) {
            // The first buffer carries a back pointer to its list in slot 2 and the port in slot
            // 3. The refusal drain below uses slot 2 to find the list again from a buffer it takes
            // out of the batch.
            NET_BUFFER_MINIPORT_RESERVED(pfirst)[2] = pnbl;
            NET_BUFFER_MINIPORT_RESERVED(pfirst)[3] = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(port_number));
        }
        if (key_pending) pavo_send_mark_exemption(pnbl);
        const cora_status cstatus = pavo_tx_batch_packet(ppavo, &batch, pfirst, port_number);
        // Both SUCCESS and PENDING mean the frame joined the batch. The list's status is set to
        // success now, and it will be completed later by the transmit path rather than here.
        if (cstatus == CORA_STATUS_SUCCESS || cstatus == CORA_STATUS_PENDING) {
            NET_BUFFER_LIST_STATUS(pnbl) = NDIS_STATUS_SUCCESS;
            queued = true;
            pnbl = pnext;
            continue;
        }
        // The first refused list ends the loop. Lists before it stay in the batch, and it and
        // every list after it are refused with its translated status.
        refusal = pavo_cora_to_ndis_status(cstatus);
        PAVO_ASSERT_TEXT(refusal != NDIS_STATUS_SUCCESS && refusal != NDIS_STATUS_PENDING,
                         "( NDIS_STATUS_SUCCESS != nstatus ) && ( NDIS_STATUS_PENDING != nstatus )");
        PAVO_LOG_E("cora_send_packet failed to send packet.  cstatus= %s\n", pavo_cora_status_name(cstatus));
        // The refused list leads the rest of the chain again, in the order the lists came.
        NET_BUFFER_LIST_NEXT_NBL(pnbl) = pnext;
        prefused = pnbl;
        break;
    }
    // The gathered frames join their queues before tx_lock goes, as each would have alone.
    const cora_status queued_status = queued ? pavo_tx_queue_batch(ppavo, &batch) : CORA_STATUS_SUCCESS;
    if (queued_status != CORA_STATUS_SUCCESS) {
        // A queue that refused keeps its frames in the batch: they are refused ahead of the rest of the chain.
        if (refusal == NDIS_STATUS_SUCCESS) refusal = pavo_cora_to_ndis_status(queued_status);
        PAVO_LOG_E("cora_send_packet failed to send packet.  cstatus= %s\n", pavo_cora_status_name(queued_status));
        // Each frame is taken from the tail of its chain and pushed onto the front of the refused
        // chain, which keeps the chain's own order. Example: a chain A, B, C yields C then B then
        // A at the front, giving A → B → C → the lists refused before.
        for (LIST_ENTRY& chain : batch.chains) {
            while (!IsListEmpty(&chain)) {
                NET_BUFFER* pnb = pavo_tx_net_buffer_of(RemoveTailList(&chain));
                auto* plist = static_cast<NET_BUFFER_LIST*>(NET_BUFFER_MINIPORT_RESERVED(pnb)[2]);
                NET_BUFFER_LIST_NEXT_NBL(plist) = prefused;
                prefused = plist;
            }
        }
    }
    // tx_lock is released before dispatch and before completion. NdisMSendNetBufferListsComplete
    // can re-enter the driver with a new send, which would try to take this same lock.
    pavo_spin_unlock(&ppavo->tx_lock);

    // Dispatch runs only when something was batched. A chain refused entirely never starts the
    // transmit path.
    if (queued) pavo_tx_dispatch(ppavo);
    if (prefused != nullptr) {
        // Every refused list gets the same status before the whole chain goes back to NDIS in one
        // completion call.
        for (NET_BUFFER_LIST* p = prefused; p != nullptr; p = NET_BUFFER_LIST_NEXT_NBL(p)) {
            NET_BUFFER_LIST_STATUS(p) = refusal;
        }
        NdisMSendNetBufferListsComplete(ppavo->ndis_adapter_handle, prefused, send_flags);
    }
}

}  // namespace

// Runs at up to DISPATCH. Each call is counted from before it reads the state to its last act, so that a pause,
// removal or halt can wait until none is still in the driver.
void pavo_ndis::send_net_buffer_lists_handler(NDIS_HANDLE adapter_context, NET_BUFFER_LIST* net_buffer_lists,
                                              NDIS_PORT_NUMBER port_number, ULONG send_flags) {
    PAVO_LOG_M("%s() received on Port: %d ... \n", "pavo_ndis::send_net_buffer_lists_handler",
               static_cast<int>(port_number));
    // A null context is asserted and returned from without counting. That call never entered the
    // driver's send state, so there is nothing for a pause to wait on.
    pavo_adapter* ppavo = pavo_adapter_of(adapter_context);
    if (ppavo == nullptr) {
        PAVO_ASSERT(ppavo);
        return;
    }
    // An empty chain returns before the count is raised, so it never holds up a pause or halt.
    if (net_buffer_lists == nullptr) return;
    // send_calls is raised before pavo_send_lists reads any state and lowered after its completion
    // call returns. A waiter that sees zero knows no send is still running inside the driver.
    InterlockedIncrement(&ppavo->send_calls);
    pavo_send_lists(ppavo, net_buffer_lists, port_number, send_flags);
    InterlockedDecrement(&ppavo->send_calls);
}

namespace {

// Runs at up to DISPATCH. Completes the pending OID when owner (if set) is that request. The record is cleared
// before NDIS is called, so a request NDIS hands down from inside the completion finds it free.
cora_status complete_pending_oid_of(pavo_adapter* ppavo, const NDIS_OID_REQUEST* owner, NDIS_STATUS nstatus) {
    // Without an adapter there is no record to take, so the call fails as an invalid argument.
    if (ppavo == nullptr) {
        PAVO_ASSERT(ppavo);
        return CORA_STATUS_INVAL;
    }
    // The checks and the clearing are one step: two completions racing for the record cannot both finish it.
    pavo_pending_oid pending{};
    // With a null owner, any pending request may be taken. Otherwise the record is taken only if
    // it holds that exact request, and a mismatch leaves it in place and returns FAILURE.
    const cora_status taken = pavo_take_pending_oid(ppavo, owner, &pending);
    if (taken == CORA_STATUS_EMPTY) {
        PAVO_LOG_E("Call to complete a PENDING request but no OID is pending!  Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_EMPTY));
        return CORA_STATUS_EMPTY;
    }
    if (taken != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Completion of a request issued for another OID; pending OID %s left alone\n",
                   pavo_oid_name(pending.oid));
        return CORA_STATUS_FAILURE;
    }
    static constexpr const char* kKinds[] = {"??", "Query", "Set", "Method"};
    PAVO_LOG_I("Completing PENDING %s OID= %s with nstatus= %s\n", kKinds[pending.oid_type <= 3 ? pending.oid_type : 0],
               pavo_oid_name(pending.oid), pavo_ndis_status_name(nstatus));
    // The completion count goes up before NDIS is called. A reader of oid_completions therefore
    // sees this completion even while NDIS is still inside it.
    InterlockedIncrement(&ppavo->oid_completions);
    NdisMOidRequestComplete(ppavo->ndis_adapter_handle, pending.request, nstatus);
    return CORA_STATUS_SUCCESS;
}

}  // namespace

cora_status pavo_ndis_complete_pending_oid(pavo_adapter* ppavo, NDIS_STATUS nstatus) {
    // The owner comes from the adapter's completion-owner record. With a null adapter, a null
    // owner is passed and complete_pending_oid_of rejects the call anyway.
    return complete_pending_oid_of(ppavo, ppavo != nullptr ? pavo_completion_owner(ppavo) : nullptr, nstatus);
}

cora_status pavo_ndis_complete_pending_request(pavo_adapter* ppavo, const NDIS_OID_REQUEST* request,
                                               NDIS_STATUS nstatus) {
    // Unlike pavo_ndis_complete_pending_oid, this entry requires a specific request. A null
    // request would otherwise match any pending record, so it is refused.
    if (request == nullptr) return CORA_STATUS_INVAL;
    return complete_pending_oid_of(ppavo, request, nstatus);
}

namespace {

// Adds what a return call counted to the adapter's received counters, once per call.
void add_return_counts(pavo_adapter* ppavo, LONG64 ok, LONG64 failed) {
    // The counters are updated with one interlocked add each, and only when non-zero. This keeps
    // concurrent return calls from losing counts, and a call that returned nothing touches no
    // shared state.
    if (ppavo == nullptr) return;
    if (ok != 0) InterlockedExchangeAdd64(reinterpret_cast<volatile LONG64*>(&ppavo->rx_ok_count), ok);
    if (failed != 0) InterlockedExchangeAdd64(reinterpret_cast<volatile LONG64*>(&ppavo->rx_error_count), failed);
}

// Runs at up to DISPATCH; takes no lock (the packet module's lists lock themselves).
void return_lists(pavo_adapter* ppavo, NET_BUFFER_LIST* net_buffer_lists) {
    // Lists are tallied locally and added once at the end, instead of doing an interlocked add per
    // list.
    LONG64 ok = 0;
    LONG64 failed = 0;
    NET_BUFFER_LIST* pnbl = net_buffer_lists;
    while (pnbl != nullptr) {
        NET_BUFFER_LIST* pnext = NET_BUFFER_LIST_NEXT_NBL(pnbl);
        // Each list is unlinked before its packet goes back, so the returned packet no longer
        // points into the rest of the chain.
        NET_BUFFER_LIST_NEXT_NBL(pnbl) = nullptr;
        NET_BUFFER* pnb = NET_BUFFER_LIST_FIRST_NB(pnbl);
        if (pnb == nullptr) {
            PAVO_ASSERT_TEXT(false, "pos_packet");
            PAVO_LOG_E("Cannot derive the NBL pointer from the input NetBuffer!\n");
            break;
        }
        // The driver's packet is found from the first buffer of the list. Each received list is
        // expected to carry exactly one driver packet.
        pavo_pkt* ppkt = pavo_packet_of_net_buffer(pnb);
        if (ppkt == nullptr) {
            PAVO_LOG_E("Cannot derive the pavo_pkt from the OS packet!\n");
            break;
        }
        // The status is read before the packet is returned. After pavo_packet6_return_rx_packet
        // the list belongs to the packet module again.
        const NDIS_STATUS list_status = NET_BUFFER_LIST_STATUS(pnbl);
        const cora_status cstatus = pavo_packet6_return_rx_packet(ppavo, ppkt);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("return_rx_packet() failed with cstatus= %s!\n", pavo_cora_status_name(cstatus));
            // The loop stops at the first list it cannot map or return. The counts then cover only
            // the lists returned before that one.
            break;
        }
        // A list NDIS marked with any status other than success counts as a receive error.
        if (list_status == NDIS_STATUS_SUCCESS) {
            ++ok;
        } else {
            ++failed;
        }
        pnbl = pnext;
    }
    add_return_counts(ppavo, ok, failed);
}

}  // namespace

// Runs at up to DISPATCH. Counted from entry to last act: halt frees the buffer caches a return gives back to.
void pavo_ndis_return_net_buffer_lists(NDIS_HANDLE adapter_context, NET_BUFFER_LIST* net_buffer_lists,
                                       ULONG /*return_flags*/) {
    pavo_adapter* ppavo = pavo_adapter_of(adapter_context);
    // Even without an adapter the lists are handed back. add_return_counts skips counting when the
    // adapter is null.
    if (ppavo == nullptr) {
        return_lists(ppavo, net_buffer_lists);
        return;
    }
    // return_calls spans the whole return, so a halt that waits for it to reach zero does not free
    // the buffer caches while a packet is still going back to them.
    InterlockedIncrement(&ppavo->return_calls);
    return_lists(ppavo, net_buffer_lists);
    InterlockedDecrement(&ppavo->return_calls);
}

// Sends are never cancelled: the handler only logs. Batched lists complete through the transmit
// path as usual.
void pavo_ndis::cancel_send_handler(NDIS_HANDLE /*adapter_context*/, PVOID /*cancel_id*/) {
    PAVO_LOG_M("%s()...\n", "pavo_ndis::cancel_send_handler");
}

void pavo_ndis::device_pnp_event_notify_handler(NDIS_HANDLE adapter_context, NET_DEVICE_PNP_EVENT* net_device_pnp_event) {
    PAVO_LOG_M("%s()...\n", "pavo_ndis::device_pnp_event_notify_handler");
    pavo_adapter* ppavo = pavo_adapter_of(adapter_context);
    // Processing continues even with a null adapter, and pavo_pnp_event_handler receives that
    // null.
    if (ppavo == nullptr) PAVO_ASSERT(ppavo);
    LONG event = 0;
    // A null event block or an event that cannot be translated is passed on as event 0. Every
    // notification still reaches pavo_pnp_event_handler.
    if (net_device_pnp_event == nullptr ||
        pavo_xlat_pnp_event(static_cast<LONG>(net_device_pnp_event->DevicePnPEvent), &event) != CORA_STATUS_SUCCESS) {
        event = 0;
    }
    PAVO_LOG_I("received ndis PnP event =%s\n", pavo_pnp_event_name(static_cast<ULONG>(event)));
    pavo_pnp_event_handler(ppavo, event);
}

void pavo_ndis::shutdown_handler_ex(NDIS_HANDLE adapter_context, NDIS_SHUTDOWN_ACTION shutdown_action) {
    PAVO_LOG_M("%s()...\n", "pavo_ndis::shutdown_handler_ex");
    // The shutdown action is mapped to a value for the port notification: power-off gives 1,
    // bug-check gives 2, and any other action gives 0.
    ULONG value = 0;
    if (shutdown_action == NdisShutdownPowerOff) value = 1;
    if (shutdown_action == NdisShutdownBugCheck) value = 2;
    pavo_miniport_port_notify(pavo_adapter_of(adapter_context), value);
}

// Pending OIDs are not cancelled here. They finish only through the completion functions above.
void pavo_ndis::cancel_oid_request_handler(NDIS_HANDLE /*adapter_context*/, PVOID /*request_id*/) {
    PAVO_LOG_M("%s()...\n", "pavo_ndis::cancel_oid_request_handler");
}

// Runs at up to DISPATCH. Vetoes while a secondary port is connected or the adapter is busy, unless forced.
NDIS_STATUS pavo_ndis::miniport_idle_notification(NDIS_HANDLE adapter_context, BOOLEAN force_idle) {
    PAVO_LOG_I("%s()... ForceIdle:%d\n", "pavo_ndis::miniport_idle_notification", force_idle);
    pavo_adapter* ppavo = pavo_adapter_of(adapter_context);
    // A null adapter always vetoes. Forced idle skips the connection and busy checks, but still
    // needs the USB idle request to pend.
    bool veto = ppavo == nullptr;
    if (!veto && force_idle == FALSE) {
        if (pavo_connect_any_port_connected(ppavo, 0) == CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Miniport is connected  Returning status= %s\n", "CORA_STATUS_BUSY");
            veto = true;
        } else {
            // busy starts at 1, so a failed busy query counts as busy and vetoes the suspend.
            UCHAR busy = 1;
            const cora_status cstatus = pavo_usb_is_adapter_busy(ppavo, &busy);
            if (cstatus != CORA_STATUS_SUCCESS || busy != 0) {
                PAVO_LOG_E("Miniport is Busy  Returning status= %s\n",
                           pavo_cora_status_name(cstatus != CORA_STATUS_SUCCESS ? cstatus : CORA_STATUS_BUSY));
                veto = true;
            }
        }
    }
    if (!veto) {
        const cora_status cstatus = pavo_usb_send_idle_notification(ppavo);
        // Only a pending USB idle request lets NDIS proceed, and NDIS hears back through the
        // confirm and complete functions below. Any other result, success included, falls through
        // to BUSY.
        if (cstatus == CORA_STATUS_PENDING) return NDIS_STATUS_PENDING;
        PAVO_LOG_E(" Failed pavo_usb_send_idle_notification cstatus= %s\n", pavo_cora_status_name(cstatus));
    }
    PAVO_LOG_I("Reject selective suspend operation by returning NDIS_STATUS_BUSY");
    return NDIS_STATUS_BUSY;
}

void pavo_ndis::miniport_cancel_idle_notification(NDIS_HANDLE adapter_context) {
    PAVO_LOG_I("%s()...\n", "pavo_ndis::miniport_cancel_idle_notification");
    const cora_status cstatus = pavo_usb_cancel_idle_notification(pavo_adapter_of(adapter_context));
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E(" Failed pavo_usb_cancel_idle_notification cstatus= %s\n", pavo_cora_status_name(cstatus));
    }
}

// Runs in the USB hub's idle callback; the port suspends once it returns. The mark is set first, so the timers that
// test it send nothing more; at PASSIVE a command one of them sent before it (after the idle check) is waited for,
// at most a command's time-out, so that none is left on the sleeping bus with its answer lost.
void pavo_ndis_idle_notification_confirm(pavo_adapter* ppavo) {
    if (ppavo == nullptr) {
        PAVO_LOG_E(" Failed Invalid param \n");
        return;
    }
    // The set-power handler reads the selective-suspend state: the confirmation sets it with the transition.
    ppavo->power_transition = PAVO_POWER_TRANSITION_SS;
    // Both marks are set before the wait, so the timers that test them stop sending new commands
    // while the bus drains.
    ppavo->device_power_state = PAVO_SS_STATE_CONFIRMED;
    // Sleeping is allowed only at PASSIVE. At a higher IRQL the confirmation goes out at once,
    // without waiting for a quiet bus.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        // Polls the adapter's busy flag every PAVO_SS_QUIET_POLL_MS and stops at the first idle
        // answer or failed query. The loop sleeps at most PAVO_SS_QUIET_WAIT_MS divided by the
        // poll interval times, rounded up. NdisMSleep takes microseconds, hence the factor of
        // 1000.
        for (ULONG waited_ms = 0; waited_ms < PAVO_SS_QUIET_WAIT_MS; waited_ms += PAVO_SS_QUIET_POLL_MS) {
            UCHAR busy = 1;
            if (pavo_usb_is_adapter_busy(ppavo, &busy) != CORA_STATUS_SUCCESS || busy == 0) break;
            NdisMSleep(PAVO_SS_QUIET_POLL_MS * 1000);
        }
    }
    // The adapter confirms idle with D2 as the device state it will enter.
    NdisMIdleNotificationConfirm(ppavo->ndis_adapter_handle, NdisDeviceStateD2);
}

void pavo_ndis_idle_notification_complete(pavo_adapter* ppavo) {
    if (ppavo == nullptr) {
        PAVO_LOG_E(" Failed Invalid param \n");
        return;
    }
    // Confirmed but never put down (NDIS took the idle notification back first): the adapter stays awake.
    if (ppavo->device_power_state == PAVO_SS_STATE_CONFIRMED) {
        ppavo->device_power_state = PAVO_SS_STATE_NONE;
        ppavo->power_transition = PAVO_POWER_TRANSITION_NONE;
    }
    // NDIS is told the idle notification is finished whether or not the state was reset above.
    NdisMIdleNotificationComplete(ppavo->ndis_adapter_handle);
}

BOOLEAN pavo_ndis_is_ss_in_progress(pavo_adapter* ppavo) {
    if (ppavo == nullptr) {
        PAVO_LOG_E("Invalid parameter passed : %p\n", static_cast<void*>(ppavo));
        return FALSE;
    }
    // Only the selective-suspend transition counts. D3 or no transition returns FALSE, and so does
    // a null adapter, so callers never treat an invalid adapter as suspending.
    if (ppavo->power_transition != PAVO_POWER_TRANSITION_SS) return FALSE;
    PAVO_LOG_I("SS is in progress\n");
    return TRUE;
}

BOOLEAN pavo_ndis_open_configuration(pavo_adapter* ppavo, NDIS_HANDLE* pconfig_handle) {
    if (ppavo == nullptr || pconfig_handle == nullptr) {
        PAVO_ASSERT(ppavo && pconfig_handle);
        return FALSE;
    }
    // NDIS opens the configuration of the adapter named by NdisHandle. On success the caller owns
    // the returned handle and must close it with NdisCloseConfiguration.
    NDIS_CONFIGURATION_OBJECT config_object;
    RtlZeroMemory(&config_object, sizeof(config_object));
    config_object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    config_object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    config_object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    config_object.NdisHandle = ppavo->ndis_adapter_handle;
    config_object.Flags = 0;
    const NDIS_STATUS nstatus = NdisOpenConfigurationEx(&config_object, pconfig_handle);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to open the registry/configuration status= [0x%08lx] %s\n",
                   static_cast<unsigned long>(static_cast<ULONG>(nstatus)), pavo_ndis_status_name(nstatus));
        return FALSE;
    }
    return TRUE;
}

PVOID pavo_ndis_alloc_pool(ULONG size) {
    // No allocation is tried until the miniport driver handle exists; callers get null before
    // driver registration has set it.
    if (pavo_miniport_driver_handle == nullptr) {
        PAVO_LOG_E("Fail due to Invalid ndis driver handle [= 0x%08lX]",
                   static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(pavo_miniport_driver_handle)));
        return nullptr;
    }
    // Memory comes tagged with PAVO_POOL_TAG at normal priority, so it fails rather than dipping
    // into reserves under memory pressure.
    return NdisAllocateMemoryWithTagPriority(pavo_miniport_driver_handle, size, PAVO_POOL_TAG, NormalPoolPriority);
}

// --- Adapter attributes ----------------------------------------------------------------------------------------------

namespace {

// The header sizes and the revision are fixed numbers that must match the NDIS structures the
// attributes are filled into.
constexpr USHORT PAVO_SIZEOF_REGISTRATION_ATTRIBUTES = 20;
constexpr USHORT PAVO_SIZEOF_GENERAL_ATTRIBUTES_REVISION_2 = 204;
constexpr UCHAR PAVO_GENERAL_ATTRIBUTES_REVISION_2 = 2;
// The registration flags are built from named NDIS flags, and the static_assert keeps their
// combined value fixed.
constexpr ULONG PAVO_REGISTRATION_FLAGS = NDIS_MINIPORT_ATTRIBUTES_HARDWARE_DEVICE | NDIS_MINIPORT_ATTRIBUTES_NDIS_WDM |
                                          NDIS_MINIPORT_ATTRIBUTES_SURPRISE_REMOVE_OK |
                                          NDIS_MINIPORT_ATTRIBUTES_NO_PAUSE_ON_SUSPEND;
static_assert(PAVO_REGISTRATION_FLAGS == 0x107);
constexpr ULONG PAVO_CHECK_FOR_HANG_SECONDS = 10;

constexpr ULONG PAVO_MTU_SIZE = 1484;
// NDIS link speeds are in bits per second, so the maximum is 150 Mbit/s in each direction. The
// current speed is reported as unknown until a connection sets it.
constexpr ULONG64 PAVO_MAX_LINK_SPEED = 150'000'000;
constexpr ULONG PAVO_MAC_OPTIONS =
    NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA | NDIS_MAC_OPTION_TRANSFERS_NOT_PEND | NDIS_MAC_OPTION_NO_LOOPBACK;
// The MAC options are likewise pinned to their combined value by a static_assert.
static_assert(PAVO_MAC_OPTIONS == 0x0D);
constexpr ULONG PAVO_MAX_MULTICAST_LIST_SIZE = 32;
constexpr USHORT PAVO_MAC_ADDRESS_LENGTH = 6;
constexpr ULONG PAVO_ACCESS_TYPE_BROADCAST = 2;
constexpr ULONG PAVO_DIRECTION_SEND_RECEIVE = 0;
constexpr ULONG PAVO_CONNECTION_TYPE_DEDICATED = 1;
constexpr USHORT PAVO_IF_TYPE_IEEE80211 = 71;
constexpr USHORT PAVO_IF_TYPE_ETHERNET = 6;
constexpr ULONG PAVO_NATIVE_PACKET_FILTERS = 0x03FF002F;  // the 802.3 filters and the ten native 802.11 ones
constexpr ULONG PAVO_RAW_PACKET_FILTERS = 0x2F;

// Power-management capabilities with wake-on-WLAN.
constexpr ULONG PAVO_PM_WAKE_PACKET_INDICATION = 0x1;
constexpr ULONG PAVO_PM_SELECTIVE_SUSPEND = 0x2;
constexpr ULONG PAVO_PM_WOL_PACKET_PATTERNS = 0x10A01;
constexpr ULONG PAVO_PM_TOTAL_WOL_PATTERNS = 16;
constexpr ULONG PAVO_PM_MAX_WOL_PATTERN_SIZE = 128;
constexpr ULONG PAVO_PM_PROTOCOL_OFFLOADS = 0x83;
constexpr ULONG PAVO_PM_ARP_OFFLOAD_ADDRESSES = 1;
constexpr ULONG PAVO_PM_NS_OFFLOAD_ADDRESSES = 2;
constexpr ULONG PAVO_PM_WAKE_ON_MEDIA_DISCONNECT = 2;
constexpr ULONG PAVO_PM_MEDIA_SPECIFIC_WAKE_EVENTS = 0xF;

// Returns the NDIS status through pnstatus and its cora translation as the result. Callers log the
// NDIS form and propagate the cora form.
cora_status pavo_ndis_set_attributes(pavo_adapter* ppavo, void* pblock, NDIS_STATUS* pnstatus) {
    *pnstatus = NdisMSetMiniportAttributes(ppavo->ndis_adapter_handle,
                                           static_cast<NDIS_MINIPORT_ADAPTER_ATTRIBUTES*>(pblock));
    return pavo_ndis_to_cora_status(*pnstatus);
}

// What the native 802.11 and the 802.3 general attributes share.
cora_status pavo_ndis_fill_general_common(pavo_adapter* ppavo, NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES* pgeneral) {
    // Zeroing first leaves every attribute not set here or by the media-specific caller at zero,
    // including the OID list and the PM capabilities.
    RtlZeroMemory(pgeneral, sizeof(*pgeneral));
    pgeneral->Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES;
    pgeneral->Header.Revision = PAVO_GENERAL_ATTRIBUTES_REVISION_2;
    pgeneral->Header.Size = PAVO_SIZEOF_GENERAL_ATTRIBUTES_REVISION_2;
    pgeneral->Flags = 0;
    pgeneral->MtuSize = PAVO_MTU_SIZE;
    pgeneral->MaxXmitLinkSpeed = PAVO_MAX_LINK_SPEED;
    pgeneral->MaxRcvLinkSpeed = PAVO_MAX_LINK_SPEED;
    pgeneral->XmitLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
    pgeneral->RcvLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
    // An adapter starts disconnected with unknown current speeds. Connection state is reported
    // later, not at registration.
    pgeneral->MediaConnectState = MediaConnectStateDisconnected;
    pgeneral->MediaDuplexState = MediaDuplexStateFull;
    // The lookahead is as large as the MTU, so protocols can always see a whole frame.
    pgeneral->LookaheadSize = PAVO_MTU_SIZE;
    pgeneral->PowerManagementCapabilities = nullptr;
    pgeneral->MacOptions = PAVO_MAC_OPTIONS;
    pgeneral->MaxMulticastListSize = PAVO_MAX_MULTICAST_LIST_SIZE;
    pgeneral->MacAddressLength = PAVO_MAC_ADDRESS_LENGTH;
    pgeneral->AccessType = PAVO_ACCESS_TYPE_BROADCAST;
    pgeneral->DirectionType = PAVO_DIRECTION_SEND_RECEIVE;
    pgeneral->ConnectionType = PAVO_CONNECTION_TYPE_DEDICATED;
    pgeneral->IfConnectorPresent = TRUE;

    // The permanent address is copied first; the current address is copied only if that succeeds.
    // The first failure is logged and returned, and the statistics query is skipped.
    cora_status cstatus = pavo_memcpy(pgeneral->PermanentMacAddress, ppavo->permanent_mac, PAVO_MAC_ADDRESS_LENGTH);
    if (cstatus == CORA_STATUS_SUCCESS) {
        cstatus = pavo_memcpy(pgeneral->CurrentMacAddress, ppavo->current_mac, PAVO_MAC_ADDRESS_LENGTH);
    }
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot copy MAC address into NDIS attributes. [status= %s]\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // A statistics failure is logged and also returned. Callers then register no attributes, since
    // they stop on any failure from here.
    cstatus = pavo_ndis_get_supported_stats(ppavo, &pgeneral->SupportedStatistics);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get supported stats. [status= %s]\n", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

void pavo_ndis_fill_pm_header(NDIS_PM_CAPABILITIES* ppm) {
    // The PM block is zeroed, so a caller that adds nothing reports no power capabilities beyond
    // the header.
    RtlZeroMemory(ppm, sizeof(*ppm));
    ppm->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    ppm->Header.Revision = NDIS_PM_CAPABILITIES_REVISION_2;
    ppm->Header.Size = NDIS_SIZEOF_PM_CAPABILITIES;
}

}  // namespace

cora_status pavo_ndis_get_supported_stats(pavo_adapter* /*ppavo*/, ULONG* pstats) {
    if (pstats == nullptr) {
        PAVO_LOG_E("Invalid return stats pointer.\n");
        return CORA_STATUS_INVAL;
    }
    *pstats = PAVO_NDIS_SUPPORTED_STATS;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_ndis_set_registration_attributes(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES registration;
    RtlZeroMemory(&registration, sizeof(registration));
    registration.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES;
    registration.Header.Revision = 1;
    registration.Header.Size = PAVO_SIZEOF_REGISTRATION_ATTRIBUTES;
    // This context is the one every NDIS handler here gets back and casts through pavo_adapter_of.
    registration.MiniportAdapterContext = ppavo;
    registration.AttributeFlags = PAVO_REGISTRATION_FLAGS;
    registration.CheckForHangTimeInSeconds = PAVO_CHECK_FOR_HANG_SECONDS;
    registration.InterfaceType = NdisInterfaceUSB;
    NDIS_STATUS nstatus = NDIS_STATUS_SUCCESS;
    // The NDIS failure is logged here, and the cora translation is returned to the caller.
    const cora_status cstatus = pavo_ndis_set_attributes(ppavo, &registration, &nstatus);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot set Registration Attributes with NDIS nstatus= %s\n", pavo_ndis_status_name(nstatus));
    }
    return cstatus;
}

cora_status pavo_ndis_set_general_attributes(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    UCHAR wol_supported = 0;
    // A failed MIB query counts as no wake-on-WLAN support, so the wake capabilities stay zero
    // rather than failing registration.
    if (MIB::get_dot11_wol_supported(ppavo, &wol_supported, 0) != CORA_STATUS_SUCCESS) wol_supported = 0;

    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES general;
    cora_status cstatus = pavo_ndis_fill_general_common(ppavo, &general);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    general.MediaType = NdisMediumNative802_11;
    general.PhysicalMediumType = NdisPhysicalMediumNative802_11;
    general.SupportedPacketFilters = PAVO_NATIVE_PACKET_FILTERS;
    general.IfType = PAVO_IF_TYPE_IEEE80211;

    // The OID table first tells its size, then fills a buffer of that size; NDIS copies the list.
    ULONG oid_list_size = 0;
    // The size query must answer NOMEM with a non-zero size. Any other answer, including SUCCESS
    // with no buffer, aborts before anything is allocated.
    if (pavo_get_supported_oid_list(nullptr, &oid_list_size) != CORA_STATUS_NOMEM || oid_list_size == 0) {
        return CORA_STATUS_FAILURE;
    }
    NDIS_OID* poid_list = nullptr;
    if (pavo_alloc_memory(oid_list_size, &poid_list, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT) != CORA_STATUS_SUCCESS) {
        return CORA_STATUS_FAILURE;
    }
    ULONG filled_size = oid_list_size;
    // The second call must fill exactly the size the first call reported. A different size means
    // the table changed between calls, and the list is freed without being registered.
    if (pavo_get_supported_oid_list(poid_list, &filled_size) != CORA_STATUS_SUCCESS || filled_size != oid_list_size) {
        pavo_free_memory(poid_list);
        return CORA_STATUS_FAILURE;
    }
    general.SupportedOidList = poid_list;
    general.SupportedOidListLength = oid_list_size;

    NDIS_PM_CAPABILITIES pm;
    pavo_ndis_fill_pm_header(&pm);
    // The wake-on-WLAN capabilities are filled only when the MIB reports support. The pattern
    // offset and save buffer are both bounded by the MTU.
    if (wol_supported != 0) {
        pm.Flags = PAVO_PM_WAKE_PACKET_INDICATION;
        pm.SupportedWoLPacketPatterns = PAVO_PM_WOL_PACKET_PATTERNS;
        pm.NumTotalWoLPatterns = PAVO_PM_TOTAL_WOL_PATTERNS;
        pm.MaxWoLPatternSize = PAVO_PM_MAX_WOL_PATTERN_SIZE;
        pm.MaxWoLPatternOffset = PAVO_MTU_SIZE;
        pm.MaxWoLPacketSaveBuffer = PAVO_MTU_SIZE;
        pm.SupportedProtocolOffloads = PAVO_PM_PROTOCOL_OFFLOADS;
        pm.NumArpOffloadIPv4Addresses = PAVO_PM_ARP_OFFLOAD_ADDRESSES;
        pm.NumNSOffloadIPv6Addresses = PAVO_PM_NS_OFFLOAD_ADDRESSES;
        pm.MinMagicPacketWakeUp = NdisDeviceStateUnspecified;
        pm.MinPatternWakeUp = NdisDeviceStateD3;
        pm.MinLinkChangeWakeUp = NdisDeviceStateD3;
        pm.SupportedWakeUpEvents = PAVO_PM_WAKE_ON_MEDIA_DISCONNECT;
        pm.MediaSpecificWakeUpEvents = PAVO_PM_MEDIA_SPECIFIC_WAKE_EVENTS;
    }
    // Selective suspend is advertised from the registry setting whether or not wake-on-WLAN is
    // supported, so either flag can appear without the other.
    if (ppavo->reg.selective_suspend != 0) pm.Flags |= PAVO_PM_SELECTIVE_SUSPEND;
    PAVO_LOG_I(" USB selecive suspend supported = %d\n", static_cast<int>(ppavo->reg.selective_suspend));
    // pm lives on this stack frame and is read only during the attribute call below.
    general.PowerManagementCapabilitiesEx = &pm;

    NDIS_STATUS nstatus = NDIS_STATUS_SUCCESS;
    cstatus = pavo_ndis_set_attributes(ppavo, &general, &nstatus);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot set General Attributes with NDIS nstatus= %s\n", pavo_ndis_status_name(nstatus));
    }
    // The OID list is freed on every path after the attribute call, success or failure, since NDIS
    // has already copied it.
    pavo_free_memory(poid_list);
    return cstatus;
}

cora_status pavo_ndis_set_raw_device_general_attributes(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES general;
    cora_status cstatus = pavo_ndis_fill_general_common(ppavo, &general);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    general.MediaType = NdisMedium802_3;
    general.PhysicalMediumType = NdisPhysicalMedium802_3;
    // The raw device registers as an 802.3 medium with only the 802.3 packet filters. It reports
    // no supported OID list.
    general.SupportedPacketFilters = PAVO_RAW_PACKET_FILTERS;
    general.IfType = PAVO_IF_TYPE_ETHERNET;
    general.SupportedOidList = nullptr;
    general.SupportedOidListLength = 0;
    NDIS_PM_CAPABILITIES pm;
    // Its PM capabilities are just the zeroed header: no wake or selective-suspend flags are
    // advertised.
    pavo_ndis_fill_pm_header(&pm);
    general.PowerManagementCapabilitiesEx = &pm;

    NDIS_STATUS nstatus = NDIS_STATUS_SUCCESS;
    // As with the native attributes, an NDIS failure is logged and the translated status returned.
    cstatus = pavo_ndis_set_attributes(ppavo, &general, &nstatus);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot set General Attributes with NDIS nstatus= %s\n", pavo_ndis_status_name(nstatus));
    }
    return cstatus;
}
