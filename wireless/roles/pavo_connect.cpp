// pavo_connect: the connection manager's records, port map, connect state and accessors.
#include "roles/pavo_connect.h"

#include "control/pavo_mib.h"
#include "core/wlan_bytes.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_timer.h"
#include "roles/pavo_ap.h"
#include "roles/pavo_connect_nlo.h"
#include "roles/pavo_wfd.h"

namespace {

// Authentication algorithms whose keys come from a handshake: WPA, WPA-PSK, WPA-None, RSNA, RSNA-PSK, and the two
// RSNA forms with SHA-256 key management that protected-management-frame networks use.
constexpr ULONG PAVO_AUTH_ALGO_WPA = 2;
constexpr ULONG PAVO_AUTH_ALGO_RSNA_PSK = 6;
constexpr ULONG PAVO_AUTH_ALGO_RSNA_SHA256 = 9;
constexpr ULONG PAVO_AUTH_ALGO_RSNA_PSK_SHA256 = 10;

// Returns true for the handshake-keyed algorithms, the contiguous range from PAVO_AUTH_ALGO_WPA
// through PAVO_AUTH_ALGO_RSNA_PSK plus the two SHA-256 forms. For example, 4 and 9 give true,
// while 1, 7 and 8 give false. pavo_connect_is_key_pending uses this to decide whether a connected
// port must still wait for keys.
bool pavo_auth_algo_has_handshake(ULONG algo) {
    return (algo >= PAVO_AUTH_ALGO_WPA && algo <= PAVO_AUTH_ALGO_RSNA_PSK) || algo == PAVO_AUTH_ALGO_RSNA_SHA256 ||
           algo == PAVO_AUTH_ALGO_RSNA_PSK_SHA256;
}

// Returns nullptr when the look-up fails, when no handle is stored, or when the handle is
// PAVO_MODULE_HANDLE_EMPTY, the value pavo_connect_close stores. Every public entry point below
// therefore sees nullptr after close and answers CORA_STATUS_INVAL instead of touching freed
// memory.
inline pavo_connect_context* pavo_connect_context_of(pavo_adapter* ppavo) {
    PVOID pcontext = nullptr;
    if (pavo_get_module_handle(ppavo, PAVO_MODULE_ID_CONNECT, &pcontext) != CORA_STATUS_SUCCESS) return nullptr;
    if (pcontext == nullptr || pcontext == PAVO_MODULE_HANDLE_EMPTY) return nullptr;
    return static_cast<pavo_connect_context*>(pcontext);
}

// Releases the three captured frames and the IBSS information elements. It leaves every pointer
// null and every length 0, so a second call on the same record frees nothing.
void pavo_connect_free_frames(pavo_connection_context* precord) {
    // These are addresses of the fields, not their values, so the loop can null each field in
    // place after freeing it.
    UCHAR** frames[] = {&precord->assoc_req_frame, &precord->assoc_rsp_frame, &precord->beacon_frame};
    for (UCHAR** pframe : frames) {
        if (*pframe != nullptr) pavo_free_memory(*pframe);
        *pframe = nullptr;
    }
    precord->assoc_req_frame_len = 0;
    precord->assoc_rsp_frame_len = 0;
    precord->beacon_frame_len = 0;
    if (precord->ibss_ies != nullptr) pavo_free_memory(precord->ibss_ies);
    precord->ibss_ies = nullptr;
    precord->ibss_ies_len = 0;
}

}  // namespace

// Builds the module's state in a fixed order: the context, its registration as the module handle,
// the NLO part, the scan-retry timer, then every slot's peer list, frames and timers. A failure
// after registration returns at once. What was made so far stays in the registered context.
cora_status pavo_connect_open(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    pavo_connect_context* pcontext = nullptr;
    cora_status cstatus = pavo_alloc_memory(sizeof(*pcontext), &pcontext, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate memory for the Connect context.  Returning status= %s\n",
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // From here on, lookups through pavo_connect_context_of find this context, even before its
    // records are filled in.
    cstatus = pavo_set_module_handle(ppavo, PAVO_MODULE_ID_CONNECT, pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot set module handle for the Connect context.  Returning status= %s\n",
                   pavo_cora_status_name(cstatus));
        pavo_free_memory(pcontext);
        return cstatus;
    }
    cstatus = pavo_connect_nlo_open(ppavo);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // PAVO_CONNECT_PORT_FREE marks that no port currently owns the scan-retry timer.
    ppavo->scan_retry_port = PAVO_CONNECT_PORT_FREE;
    cstatus = pavo_timer_create(ppavo->ndis_adapter_handle, &ppavo->tm_scan_retry, pavo_connect_scan_retry_timer_cb,
                                ppavo);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot open tm_scan_retry!!  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    for (ULONG slot = 0; slot < PAVO_CONNECT_SLOTS; ++slot) {
        // Slot 0 is bound to port 0 for the module's whole life. pavo_connect_map_port and
        // pavo_connect_unmap_port only ever search slots 1 and up, and they return success for
        // port 0 without touching the map.
        pcontext->port_map[slot] = slot == 0 ? 0 : PAVO_CONNECT_PORT_FREE;
        pavo_connection_context* precord = &pcontext->records[slot];
        cstatus = pavo_list_open(&precord->peer_list);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot open the AP peer list!!  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
            return cstatus;
        }
        UCHAR** frames[] = {&precord->assoc_req_frame, &precord->assoc_rsp_frame, &precord->beacon_frame};
        for (UCHAR** pframe : frames) {
            // Each record gets three buffers of PAVO_CONNECT_FRAME_SIZE bytes.
            // pavo_connect_free_frames and close release them.
            cstatus = pavo_alloc_memory(PAVO_CONNECT_FRAME_SIZE, pframe, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
            if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
        }
        // This table pairs each of the record's timer fields with its callback. Every timer is
        // created with the adapter, not the record, as its context, so a callback must find its
        // record again by port.
        struct {
            pavo_timer** pptimer;
            pavo_timer_proc proc;
        } const timers[] = {{&precord->tm_update_txrx_rate, pavo_connect_rate_timer_cb},
                            {&precord->tm_obss_scan, pavo_connect_obss_scan_timer_cb},
                            {&precord->tm_roam_trigger_after_csa, pavo_connect_csa_roam_timer_cb}};
        for (const auto& timer : timers) {
            cstatus = pavo_timer_create(ppavo->ndis_adapter_handle, timer.pptimer, timer.proc, ppavo);
            if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
        }
        // This is the record's initial WMM priority order. pavo_connect_get_wmm_priority_order
        // hands out a pointer to this array, so changes here are seen by its callers.
        precord->wmm_priority[0] = 3;
        precord->wmm_priority[1] = 2;
        precord->wmm_priority[2] = 1;
        precord->wmm_priority[3] = 0;
    }
    return CORA_STATUS_SUCCESS;
}

// This configures scanning only on the interface at index 0 of pavo_get_priv. It fails without a
// call when that interface does not exist.
cora_status pavo_connect_start(pavo_adapter* ppavo) {
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    pavo_scan_cfg cfg{};
    cfg.scan_type = 1;
    return pavo_set_scan_config(ppriv, &cfg);
}

cora_status pavo_connect_stop(pavo_adapter* ppavo) {
    // drv_mode_row supplies the interface count walked below, so without it nothing can be
    // stopped.
    if (ppavo == nullptr || ppavo->drv_mode_row == nullptr) return CORA_STATUS_INVAL;
    // The NLO work and the scan-retry timer are adapter-wide. They stop before any per-port record
    // is touched.
    pavo_connect_nlo_stop(ppavo);
    if (ppavo->tm_scan_retry != nullptr) pavo_timer_stop(ppavo->tm_scan_retry);
    for (ULONG bss_index = 0; bss_index < ppavo->drv_mode_row->num_interfaces; ++bss_index) {
        pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, bss_index);
        if (ppriv == nullptr) continue;
        const NDIS_PORT_NUMBER port = pavo_port_of(ppriv);
        // An interface after the first that reports port 0 is skipped. Port 0's record was already
        // handled at index 0 and would otherwise be stopped twice.
        if (bss_index != 0 && port == 0) continue;
        pavo_connection_context* precord = nullptr;
        cora_status cstatus = pavo_connect_get_context(ppavo, port, &precord);
        // A port that never connected as a station (a group owner's, an access point's) has no record; the
        // interfaces after it may still be connected.
        if (cstatus == CORA_STATUS_NO_CONNECTION) continue;
        // Any look-up error other than a missing record ends the whole stop. The interfaces after
        // it are then left as they are.
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot get Connection context for Port: %d.  Returning status= %s\n", static_cast<int>(port),
                       pavo_cora_status_name(cstatus));
            return cstatus;
        }
        ULONG state = 0;
        cstatus = pavo_connect_get_state(ppavo, port, &state);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot get connect state.  Returning status= %s\n", pavo_cora_status_name(cstatus));
            return cstatus;
        }
        // The timers stop for every record that exists, whatever its state. Only a port that is
        // not already disconnected gets a disconnect, and that disconnect has no completion
        // callback.
        pavo_connect_stop_rate_timer(ppavo, port);
        pavo_connect_stop_obss_scan_timer(ppavo, port);
        if (precord->tm_roam_trigger_after_csa != nullptr) pavo_timer_stop(precord->tm_roam_trigger_after_csa);
        if (state != PAVO_CONNECT_STATE_DISCONNECTED) {
            pavo_connect_disconnect_by_main_process(ppavo, port, nullptr, nullptr);
        }
    }
    return CORA_STATUS_SUCCESS;
}

// Undoes pavo_connect_open. Each record's peers, peer list, frames and timers are released first.
// The module handle is then replaced by PAVO_MODULE_HANDLE_EMPTY before the context memory is
// freed, so no later look-up can return the freed pointer. The result is the status of that final
// free. The earlier errors are only logged.
cora_status pavo_connect_close(pavo_adapter* ppavo) {
    pavo_connect_context* pcontext = pavo_connect_context_of(ppavo);
    if (pcontext == nullptr) return CORA_STATUS_INVAL;
    pavo_connect_nlo_close(ppavo);
    if (ppavo->tm_scan_retry != nullptr) pavo_timer_destroy(ppavo->tm_scan_retry);
    ppavo->tm_scan_retry = nullptr;
    for (pavo_connection_context& record : pcontext->records) {
        LIST_ENTRY* pnode = nullptr;
        // This drains the list node by node. Each node is the link field of a pavo_connect_peer,
        // so CONTAINING_RECORD recovers the allocation to free.
        while (pavo_list_remove_head(&record.peer_list, &pnode) == CORA_STATUS_SUCCESS && pnode != nullptr) {
            pavo_free_memory(CONTAINING_RECORD(pnode, pavo_connect_peer, link));
        }
        const cora_status cstatus = pavo_list_close(&record.peer_list);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot close the peer list!!  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        }
        pavo_connect_free_frames(&record);
        pavo_timer** timers[] = {&record.tm_update_txrx_rate, &record.tm_obss_scan, &record.tm_roam_trigger_after_csa};
        for (pavo_timer** ptimer : timers) {
            if (*ptimer != nullptr) pavo_timer_destroy(*ptimer);
            *ptimer = nullptr;
        }
    }
    cora_status cstatus = pavo_set_module_handle(ppavo, PAVO_MODULE_ID_CONNECT, PAVO_MODULE_HANDLE_EMPTY);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to set Connect module handle to INVALID at close time  Returning status= %s\n",
                   pavo_cora_status_name(cstatus));
    }
    cstatus = pavo_free_memory(pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot free Connect context memory.  Returning status= %s\n", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

namespace {

// The connect state and the port map are written in the main process but read from the send path, OID queries and
// the power module too: whole words, interlocked, so that every reader sees a value that was written.
ULONG shared_word(const ULONG& word) { return __atomic_load_n(&word, __ATOMIC_ACQUIRE); }

// ULONG and LONG have the same width here, so the cast round-trips every value.
// PAVO_CONNECT_PORT_FREE, for instance, is stored bit for bit and compares equal when read back
// through shared_word.
void set_shared_word(ULONG& word, ULONG value) {
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&word), static_cast<LONG>(value));
}

}  // namespace

// Finds the record by scanning the port map for the slot holding port. Port 0 always matches slot
// 0. PAVO_CONNECT_PORT_FREE is rejected up front, because it would otherwise match whichever slot
// is unused. CORA_STATUS_NO_CONNECTION means the port has no record; pavo_connect_get_state turns
// that into the disconnected state.
cora_status pavo_connect_get_context(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_connection_context** pprecord) {
    pavo_connect_context* pcontext = pavo_connect_context_of(ppavo);
    if (pcontext == nullptr || pprecord == nullptr || port == PAVO_CONNECT_PORT_FREE) {
        PAVO_LOG_E("Cannot get Connect module handle.\tReturning status= %s\n",
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    for (ULONG slot = 0; slot < PAVO_CONNECT_SLOTS; ++slot) {
        if (shared_word(pcontext->port_map[slot]) == port) {
            *pprecord = &pcontext->records[slot];
            return CORA_STATUS_SUCCESS;
        }
    }
    return CORA_STATUS_NO_CONNECTION;
}

// Mapping is idempotent. The first pass returns success if the port already owns a slot, so a port
// never holds two records. The second pass takes the lowest free slot. For example, with slot 1
// holding port 2 and slot 2 free, mapping port 3 fills slot 2. When every slot from 1 on is taken,
// the answer is CORA_STATUS_NOSUPPORT.
cora_status pavo_connect_map_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_connect_context* pcontext = pavo_connect_context_of(ppavo);
    if (pcontext == nullptr || port == PAVO_CONNECT_PORT_FREE) return CORA_STATUS_INVAL;
    if (port == 0) return CORA_STATUS_SUCCESS;
    for (ULONG slot = 1; slot < PAVO_CONNECT_SLOTS; ++slot) {
        if (shared_word(pcontext->port_map[slot]) == port) return CORA_STATUS_SUCCESS;
    }
    for (ULONG slot = 1; slot < PAVO_CONNECT_SLOTS; ++slot) {
        if (shared_word(pcontext->port_map[slot]) == PAVO_CONNECT_PORT_FREE) {
            set_shared_word(pcontext->port_map[slot], port);
            return CORA_STATUS_SUCCESS;
        }
    }
    return CORA_STATUS_NOSUPPORT;
}

// This frees the slot owning port, after which pavo_connect_get_context answers
// CORA_STATUS_NO_CONNECTION for it. An unmapped port gives CORA_STATUS_PERM. Port 0 is never
// unmapped.
cora_status pavo_connect_unmap_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_connect_context* pcontext = pavo_connect_context_of(ppavo);
    if (pcontext == nullptr) return CORA_STATUS_INVAL;
    if (port == 0) return CORA_STATUS_SUCCESS;
    for (ULONG slot = 1; slot < PAVO_CONNECT_SLOTS; ++slot) {
        if (shared_word(pcontext->port_map[slot]) == port) {
            set_shared_word(pcontext->port_map[slot], PAVO_CONNECT_PORT_FREE);
            return CORA_STATUS_SUCCESS;
        }
    }
    return CORA_STATUS_PERM;
}

// The returned pointer points into the record itself. It is nullptr when the port has no record.
const UCHAR* pavo_connect_get_wmm_priority_order(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_connection_context* precord = nullptr;
    const cora_status cstatus = pavo_connect_get_context(ppavo, port, &precord);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get Connection context for Port: %d.  Returning status= %s\n", static_cast<int>(port),
                   pavo_cora_status_name(cstatus));
        return nullptr;
    }
    return precord->wmm_priority;
}

// Runs at up to DISPATCH (connect completions and core events come from the main process).
cora_status pavo_connect_set_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG state) {
    // Setting the state it already holds returns early. Repeated calls therefore raise no
    // duplicate connect or disconnect events.
    pavo_connection_context* precord = nullptr;
    const cora_status cstatus = pavo_connect_get_context(ppavo, port, &precord);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get Connection context for Port: %d.  Returning status= %s\n", static_cast<int>(port),
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    if (shared_word(precord->connect_state) == state) return CORA_STATUS_SUCCESS;
    set_shared_word(precord->connect_state, state);
    PAVO_LOG_AT(PAVO_DBG_CONNECT, " ", "=> PAVO Connection state changing to %s\n", pavo_connect_state_name(state));
    pavo_adapter_event event{};
    event.ndis_port = port;
    // The disconnect event goes out while the port is still mapped, so handlers can still reach
    // the record. The unmap afterwards is skipped during a D3 power transition, which keeps the
    // record bound to its port across that transition.
    if (state == PAVO_CONNECT_STATE_DISCONNECTED) {
        event.type = PAVO_ADAPTER_EVENT_DISCONNECT;
        pavo_adapter_notify(ppavo, &event);
        if (ppavo->power_transition != PAVO_POWER_TRANSITION_D3) pavo_connect_unmap_port(ppavo, port);
    } else if (state == PAVO_CONNECT_STATE_CONNECTED) {
        event.type = PAVO_ADAPTER_EVENT_CONNECT;
        // The encrypted flag is 1 whenever core_encrypt_mode is nonzero, whatever its value.
        // States other than connected and disconnected change the word but raise no event.
        event.value.encrypted = precord->core_encrypt_mode != 0 ? 1 : 0;
        pavo_adapter_notify(ppavo, &event);
    }
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_connect_get_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG* pstate) {
    if (pstate == nullptr) return CORA_STATUS_INVAL;
    pavo_connection_context* precord = nullptr;
    const cora_status cstatus = pavo_connect_get_context(ppavo, port, &precord);
    // A port with no record reads as disconnected with success. Callers such as pavo_connect_stop
    // rely on this for access-point and group-owner ports.
    if (cstatus == CORA_STATUS_NO_CONNECTION) {
        *pstate = PAVO_CONNECT_STATE_DISCONNECTED;
        return CORA_STATUS_SUCCESS;
    }
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    *pstate = shared_word(precord->connect_state);
    return CORA_STATUS_SUCCESS;
}

// Runs at up to DISPATCH (the send path asks it).
cora_status get_connect_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    // Success here means "connected" for the port's role, and CORA_STATUS_NO_CONNECTION means not
    // connected. The test depends on the interface's bss_type. It is not taken from the connection
    // record.
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    // A port without an interface has nothing to be connected with.
    if (ppriv == nullptr) return CORA_STATUS_NO_CONNECTION;
    ULONG state = PAVO_CONNECT_STATE_DISCONNECTED;
    switch (ppriv->bss_type) {
        case PAVO_BSS_TYPE_STA:
            if (pavo_connect_get_state(ppavo, port, &state) == CORA_STATUS_SUCCESS &&
                state == PAVO_CONNECT_STATE_CONNECTED) {
                return CORA_STATUS_SUCCESS;
            }
            PAVO_LOG_I("get_connect_state: CORA_BSS_TYPE_STA :Not connected\n");
            return CORA_STATUS_NO_CONNECTION;
        case PAVO_BSS_TYPE_UAP: {
            ULONG ap_state = 0;
            // An access point counts as connected from PAVO_AP_STATE_STARTED on, which includes
            // PAVO_AP_STATE_BSS_ACTIVE. The stopped and start-pending states do not count.
            if (pavo_ap_get_state(ppavo, port, &ap_state) == CORA_STATUS_SUCCESS && ap_state >= PAVO_AP_STATE_STARTED) {
                return CORA_STATUS_SUCCESS;
            }
            return CORA_STATUS_NO_CONNECTION;
        }
        case PAVO_BSS_TYPE_WFD:
            // A WFD client first counts through its own connect state. Any WFD port not yet
            // connected that way falls back to pavo_wfd_is_port_active.
            if (ppriv->operation_mode == OPERATION_MODE_WFD_CLIENT &&
                pavo_connect_get_state(ppavo, port, &state) == CORA_STATUS_SUCCESS &&
                state == PAVO_CONNECT_STATE_CONNECTED) {
                return CORA_STATUS_SUCCESS;
            }
            return pavo_wfd_is_port_active(ppavo, port) ? CORA_STATUS_SUCCESS : CORA_STATUS_NO_CONNECTION;
        default:
            PAVO_LOG_E("Unsupported BSS Type:%d\n", static_cast<int>(ppriv->bss_type));
            PAVO_ASSERT_TEXT(false, "bss_type");
            return CORA_STATUS_FAILURE;
    }
}

// Returns success for the first interface found connected. Otherwise it returns the status of the
// last interface checked, or CORA_STATUS_FAILURE when no interface exists. An include_first of 0
// leaves out slot 0. For example, with only slot 0 populated and include_first 0, the result is
// CORA_STATUS_FAILURE.
cora_status pavo_connect_any_port_connected(pavo_adapter* ppavo, ULONG include_first) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    cora_status cstatus = CORA_STATUS_FAILURE;
    for (ULONG slot = include_first != 0 ? 0 : 1; slot < PAVO_MAX_PRIV; ++slot) {
        pavo_priv* ppriv = ppavo->priv[slot];
        // Interfaces after the first that report port 0 are skipped, for the same reason as in
        // pavo_connect_stop.
        if (ppriv == nullptr || (slot != 0 && pavo_port_of(ppriv) == 0)) continue;
        cstatus = get_connect_state(ppavo, pavo_port_of(ppriv));
        if (cstatus == CORA_STATUS_SUCCESS) {
            PAVO_LOG_I("Port:%d Connect state. = %s\n", static_cast<int>(pavo_port_of(ppriv)),
                       pavo_cora_status_name(cstatus));
            return cstatus;
        }
    }
    return cstatus;
}

// The BSS type returned is the one recorded in the connection record. It can differ from the
// interface's bss_type that get_connect_state tests.
cora_status pavo_connect_get_bss_type(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG* pbss_type) {
    if (pbss_type == nullptr) {
        PAVO_LOG_E("Call to get bss type with invalid output pointer!  Returning cstatus = %s\n",
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    pavo_connection_context* precord = nullptr;
    const cora_status cstatus = pavo_connect_get_context(ppavo, port, &precord);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    *pbss_type = precord->bss_type;
    return CORA_STATUS_SUCCESS;
}

// The whole bss_info structure is copied out. The connect time is optional and is written only
// when a pointer is given.
cora_status pavo_connect_get_peer_info(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, cora_bss_info* pinfo,
                                       ULONG64* pconnect_time) {
    if (pinfo == nullptr) return CORA_STATUS_INVAL;
    pavo_connection_context* precord = nullptr;
    const cora_status cstatus = pavo_connect_get_context(ppavo, port, &precord);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    *pinfo = precord->bss_info;
    if (pconnect_time != nullptr) *pconnect_time = precord->connect_time;
    return CORA_STATUS_SUCCESS;
}

// *pcount carries the buffer's capacity in addresses on entry and a count on return. With no
// buffer or a capacity of 0, only the number of peers is reported. The list lock is held across
// the count and the copy, so both describe the same list.
cora_status pavo_connect_enum_peers(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG* pcount, UCHAR* pmacs) {
    if (pcount == nullptr) return CORA_STATUS_INVAL;
    pavo_connection_context* precord = nullptr;
    const cora_status cstatus = pavo_connect_get_context(ppavo, port, &precord);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    const ULONG capacity = *pcount;
    pavo_list_lock(&precord->peer_list);
    *pcount = precord->peer_list.count;
    cora_status result = CORA_STATUS_SUCCESS;
    if (pmacs != nullptr && capacity != 0) {
        ULONG copied = 0;
        for (LIST_ENTRY* pnode = precord->peer_list.anchor.Flink; pnode != &precord->peer_list.anchor;
             pnode = pnode->Flink) {
            // With more peers than capacity, the result is CORA_STATUS_INVALID_LENGTH and *pcount
            // becomes 0. For example, with 3 peers and capacity 2, two addresses are copied, the
            // third node hits the limit, and the caller must size again with capacity 0.
            if (copied == capacity) {
                result = CORA_STATUS_INVALID_LENGTH;
                copied = 0;
                break;
            }
            __builtin_memcpy(pmacs + copied * 6, CONTAINING_RECORD(pnode, pavo_connect_peer, link)->mac, 6);
            ++copied;
        }
        *pcount = copied;
    }
    pavo_list_unlock(&precord->peer_list);
    return result;
}

BOOLEAN pavo_is_same_mac_address(const UCHAR* pa, const UCHAR* pb) {
    // A null on either side gives FALSE rather than a comparison.
    return pa != nullptr && pb != nullptr && cora_same_mac(pa, pb) ? TRUE : FALSE;
}

cora_status pavo_connect_get_key_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, UCHAR* pstate) {
    if (pstate == nullptr) return CORA_STATUS_INVAL;
    pavo_connection_context* precord = nullptr;
    const cora_status cstatus = pavo_connect_get_context(ppavo, port, &precord);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    *pstate = precord->key_state;
    return CORA_STATUS_SUCCESS;
}

// Only station and WFD-client ports keep a key state. Other modes return success without writing
// anything. The value is truncated to UCHAR: 0x101, for example, is stored as 1.
cora_status pavo_connect_set_key_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG state) {
    ULONG mode = 0;
    cora_status cstatus = pavo_get_operation_mode(ppavo, &mode, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get Current_op_mode for Port: %d\n", static_cast<int>(port));
        return cstatus;
    }
    if (mode != OPERATION_MODE_STA && mode != OPERATION_MODE_WFD_CLIENT) {
        PAVO_LOG_I("Current_op_mode is :%d. Can't set key state\n", static_cast<int>(mode));
        return CORA_STATUS_SUCCESS;
    }
    pavo_connection_context* precord = nullptr;
    cstatus = pavo_connect_get_context(ppavo, port, &precord);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    precord->key_state = static_cast<UCHAR>(state);
    return CORA_STATUS_SUCCESS;
}

// Runs at up to DISPATCH (the send path asks it once per chain).
BOOLEAN pavo_connect_is_key_pending(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    // Returns TRUE only for a station or WFD-client port that is connected, uses a handshake-keyed
    // algorithm, and still has key_state 0. For example, a port connected with algorithm 6 returns
    // TRUE until pavo_connect_set_key_state stores a nonzero value. Every failed look-up answers
    // FALSE.
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) return FALSE;
    const bool station = ppriv->bss_type == PAVO_BSS_TYPE_STA;
    const bool wfd_client = ppriv->bss_type == PAVO_BSS_TYPE_WFD && ppriv->operation_mode == OPERATION_MODE_WFD_CLIENT;
    if (!station && !wfd_client) return FALSE;
    pavo_connection_context* precord = nullptr;
    if (pavo_connect_get_context(ppavo, port, &precord) != CORA_STATUS_SUCCESS) return FALSE;
    return shared_word(precord->connect_state) == PAVO_CONNECT_STATE_CONNECTED && pavo_auth_algo_has_handshake(precord->auth_algo) &&
                   precord->key_state == 0
               ? TRUE
               : FALSE;
}

// A caller that already holds the record passes it to skip the port look-up. The index must be
// below PAVO_DEFAULT_KEYS.
cora_status pavo_connect_get_default_key(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_default_key* pentry,
                                         ULONG index, pavo_connection_context* precord) {
    if (pentry == nullptr) return CORA_STATUS_INVAL;
    if (index >= PAVO_DEFAULT_KEYS) {
        PAVO_LOG_E("Invalid Key Index <%d>\n", static_cast<int>(index));
        return CORA_STATUS_INVAL;
    }
    if (precord == nullptr) {
        const cora_status cstatus = pavo_connect_get_context(ppavo, port, &precord);
        if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    }
    *pentry = precord->default_keys[index];
    return CORA_STATUS_SUCCESS;
}

// This has the same record and index rules as pavo_connect_get_default_key. The entry is copied
// into the table by value.
cora_status pavo_connect_save_default_key(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const pavo_default_key* pentry,
                                          ULONG index, pavo_connection_context* precord) {
    if (pentry == nullptr) return CORA_STATUS_INVAL;
    if (index >= PAVO_DEFAULT_KEYS) {
        PAVO_LOG_E("Invalid Key Index <%d>\n", static_cast<int>(index));
        return CORA_STATUS_INVAL;
    }
    if (precord == nullptr) {
        const cora_status cstatus = pavo_connect_get_context(ppavo, port, &precord);
        if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    }
    precord->default_keys[index] = *pentry;
    return CORA_STATUS_SUCCESS;
}

// With all set to FALSE, entries whose static_key is nonzero survive and the rest are zeroed. With
// all set to TRUE, every entry is zeroed.
cora_status pavo_connect_clear_default_keys(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, BOOLEAN all,
                                            pavo_connection_context* precord) {
    if (precord == nullptr) {
        const cora_status cstatus = pavo_connect_get_context(ppavo, port, &precord);
        if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    }
    for (pavo_default_key& entry : precord->default_keys) {
        if (all || entry.static_key == 0) pavo_zero_memory(&entry, sizeof(entry));
    }
    return CORA_STATUS_SUCCESS;
}

// Runs at DISPATCH inside the main process.
cora_status pavo_connect_count_coalesced(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    // This is a plain increment. pavo_connect_adapter_event resets the count to 0 on reset and
    // device-power events.
    pavo_connection_context* precord = nullptr;
    const cora_status cstatus = pavo_connect_get_context(ppavo, port, &precord);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    ++precord->coalesced_count;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_connect_adapter_event(pavo_adapter* ppavo, const pavo_adapter_event* pevent) {
    if (ppavo == nullptr || pevent == nullptr) return CORA_STATUS_INVAL;
    // Only these event types are handled. Any other type gives CORA_STATUS_NOSUPPORT.
    switch (pevent->type) {
        case PAVO_ADAPTER_EVENT_CONNECT_MODULE:
            return pavo_connect_excluded_mac_changed(ppavo, pevent);
        case PAVO_ADAPTER_EVENT_RESET:
        case PAVO_ADAPTER_EVENT_DEVICE_POWER: {
            pavo_connection_context* precord = nullptr;
            const cora_status cstatus = pavo_connect_get_context(ppavo, pevent->ndis_port, &precord);
            if (cstatus != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("Failed to get the connection context Returning cstatus= %s...\n",
                           pavo_cora_status_name(cstatus));
                return cstatus;
            }
            precord->coalesced_count = 0;
            return CORA_STATUS_SUCCESS;
        }
        default:
            return CORA_STATUS_NOSUPPORT;
    }
}

// The power module's stop before standby.
cora_status Connect::stop(pavo_adapter* ppavo, ULONG reason, NDIS_PORT_NUMBER port, pavo_ioctl_completion callback,
                          PVOID context) {
    PAVO_LOG_I("Connect::stop called with reason:%d\n", static_cast<int>(reason));
    pavo_connection_context* precord = nullptr;
    // A port with no record has nothing to stop, and that counts as success.
    if (pavo_connect_get_context(ppavo, port, &precord) != CORA_STATUS_SUCCESS) return CORA_STATUS_SUCCESS;
    // The timers stop before the state check, so they are stopped even when the answer below is
    // CORA_STATUS_PERM.
    pavo_connect_stop_obss_scan_timer(ppavo, port);
    pavo_connect_stop_rate_timer(ppavo, port);
    const ULONG state = shared_word(precord->connect_state);
    // A port already disconnected or disconnecting gives CORA_STATUS_PERM, and no disconnect is
    // started.
    if (state == PAVO_CONNECT_STATE_DISCONNECTED || state == PAVO_CONNECT_STATE_DISCONNECTING) {
        return CORA_STATUS_PERM;
    }
    // A standby disconnect reports the network unreachable, so that the wake-up roams back to it.
    if (state == PAVO_CONNECT_STATE_CONNECTED && reason == PAVO_CONNECT_STOP_REASON_STANDBY) {
        PAVO_LOG_I("Storing standby as the disconnect reason\n");
        precord->disconnect_reason = PAVO_DISCONNECT_REASON_STANDBY;
        precord->reason_code = 0;
    }
    return pavo_connect_disconnect(ppavo, port, callback, context);
}

namespace {

// The default WEP key of the MIB's key id, taken to (install) or from (clear) the core.
cora_status wep_default_key_to_core(pavo_adapter* ppavo, pavo_priv* ppriv, pavo_connection_context* precord,
                                    bool install) {
    // The MIB's default key id selects the table entry. An id at or above PAVO_DEFAULT_KEYS fails
    // in pavo_connect_get_default_key with CORA_STATUS_INVAL. An empty entry, with key_length 0,
    // succeeds without any call to the core.
    if (ppavo == nullptr || ppriv == nullptr || precord == nullptr) return CORA_STATUS_INVAL;
    ULONG key_id = 0;
    cora_status cstatus = MIB::get_dot11_cipher_default_key_id(ppavo, &key_id, pavo_port_of(ppriv));
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get Cipher Default Key ID from MIB! cstatus= %s \n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    pavo_default_key entry{};
    cstatus = pavo_connect_get_default_key(ppavo, pavo_port_of(ppriv), &entry, key_id, precord);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get Cipher Default Key from MIB! cstatus= %s \n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    if (entry.key_length == 0) return CORA_STATUS_SUCCESS;
    static constexpr UCHAR kNoPeer[6] = {};
    // The length is capped at PAVO_DEFAULT_KEY_SIZE, so a larger stored key_length never reads
    // past the key array.
    const ULONG length = entry.key_length <= PAVO_DEFAULT_KEY_SIZE ? entry.key_length : PAVO_DEFAULT_KEY_SIZE;
    if (install) {
        PAVO_LOG_I("Valid key present in default key table. Setting this key in cora & FW\n");
        // The core receives the entry's own key_index, not the MIB key id used to find it.
        cstatus = pavo_set_encrypt_key(ppriv, entry.key, length, entry.key_index, kNoPeer, nullptr, nullptr);
    } else {
        PAVO_LOG_I("Valid key present in default key table. Clearing this key in cora & FW\n");
        cstatus = pavo_set_encrypt_key(ppriv, nullptr, 0, entry.key_index, kNoPeer, nullptr, nullptr);
    }
    // The local copy of the key material is wiped before returning, whatever the outcome.
    pavo_zero_memory(&entry, sizeof(entry));
    // CORA_STATUS_PENDING is not logged as an error and is passed back to the caller unchanged.
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        if (install) {
            PAVO_LOG_E("Cannot set Cipher Default Key! cstatus= %s \n", pavo_cora_status_name(cstatus));
        } else {
            PAVO_LOG_E("Cannot clear Cipher Default Key! cstatus= %s \n", pavo_cora_status_name(cstatus));
        }
    }
    return cstatus;
}

}  // namespace

// Installs the MIB-selected default WEP key into the core. It returns success without a call when
// the entry is empty.
cora_status set_wep_default_key_from_table(pavo_adapter* ppavo, pavo_priv* ppriv, pavo_connection_context* precord) {
    return wep_default_key_to_core(ppavo, ppriv, precord, true);
}

// Removes the MIB-selected default WEP key from the core by sending its index with no key bytes.
cora_status clear_wep_default_key_from_table(pavo_adapter* ppavo, pavo_priv* ppriv, pavo_connection_context* precord) {
    return wep_default_key_to_core(ppavo, ppriv, precord, false);
}
