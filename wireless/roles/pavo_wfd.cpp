// pavo_wfd: the Wi-Fi Direct module: its context, ports and role states, addresses, notifications and core events.
#include "roles/pavo_wfd.h"

#include "control/pavo_mib.h"
#include "control/pavo_miniport.h"
#include "core/wlan_bytes.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_rx.h"
#include "frame/pavo_tx.h"

namespace {

constexpr ULONG WFD_DEVICE_SLOT = 2;  // core interface 2 is the device interface

// Management-frame event body: a 2-byte field, the four-address header, the frame body from 32.
constexpr ULONG MGMT_OFF_FRAME_CONTROL = 2;
constexpr ULONG MGMT_OFF_ADDR2 = 12;
constexpr ULONG MGMT_OFF_ADDR3 = 18;
constexpr ULONG MGMT_OFF_BODY = 32;
constexpr UCHAR MGMT_SUBTYPE_ACTION = 0xD0;
constexpr ULONG ACTION_MIN_BODY = 8;
constexpr ULONG ACTION_OFF_SUBTYPE = 38;
constexpr ULONG ACTION_OFF_TOKEN = 39;
constexpr ULONG ACTION_OFF_IES = 40;
constexpr UCHAR P2P_OUI[4] = {0x50, 0x6F, 0x9A, 0x09};

// Transmit status (event 42): u16 length, u16 subtype, u16 status, peer, elements from 12.
constexpr ULONG TX_OFF_SUBTYPE = 2;
constexpr ULONG TX_OFF_STATUS = 4;
constexpr ULONG TX_OFF_PEER = 6;
constexpr ULONG TX_OFF_IES = 12;
constexpr ULONG TX_MIN_IES_LENGTH_FIELD = 13;

// BSS start (event 32): channel, band, country string.
constexpr ULONG BSS_START_SIZE = 5;

constexpr ULONG CLIENT_CONNECTED = 5;
constexpr UCHAR BAND_24_BITS = 0x0B;
constexpr UCHAR BAND_5_BITS = 0x14;

// One row of an operating-class table: channels from first to last, both inclusive, map to
// op_class. class_of scans the rows in order and stops at the first range that holds the channel.
struct class_row {
    UCHAR op_class;
    UCHAR first;
    UCHAR last;
};
// For example, channel 6 falls in the first row and gives 81, and channel 14 gives 82. A channel
// in no row, such as 0 or 15, gives 0.
constexpr class_row kClasses24[] = {{81, 1, 13}, {82, 14, 14}};
// For example, channel 36 gives 115 and channel 157 gives 125. A channel between the rows, such as
// 100, gives 0.
constexpr class_row kClasses5[] = {{112, 8, 34}, {115, 36, 48}, {125, 149, 169}};

// The module context; `terse` picks the start and close wording of the failure line.
pavo_wfd_context* wfd_context(pavo_adapter* ppavo, bool terse = false) {
    PVOID pcontext = nullptr;
    const cora_status cstatus = pavo_get_module_handle(ppavo, PAVO_MODULE_ID_WFD, &pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) {
        if (terse) PAVO_LOG_E("Cannot get WFD module handle. Returning status= %s\n", pavo_cora_status_name(cstatus));
        else PAVO_LOG_E("Cannot get WFD module handle.  Returning status= %s\n", pavo_cora_status_name(cstatus));
        return nullptr;
    }
    return static_cast<pavo_wfd_context*>(pcontext);
}

// A missing driver-mode row counts as no interfaces, so the loops bounded by this count run zero
// times instead of dereferencing null.
ULONG interface_count(pavo_adapter* ppavo) {
    return ppavo->drv_mode_row != nullptr ? ppavo->drv_mode_row->num_interfaces : 0;
}

// Port number 0 marks a free entry (add_port claims entries whose port is 0, and remove_port
// stores 0). So a lookup for port 0 never matches, even though every free entry holds 0. Callers
// in this file hold port_lock, which keeps entries from being claimed or released during the scan.
pavo_wfd_port_entry* find_port(pavo_wfd_context* pcontext, NDIS_PORT_NUMBER port) {
    for (pavo_wfd_port_entry& entry : pcontext->port_table)
        if (pavo_wfd_load(entry.ndis_port) == port && port != 0) return &entry;
    return nullptr;
}

// Whether an interface holds the port and runs in `mode`.
cora_status port_in_mode(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG mode) {
    const pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    return ppriv->operation_mode != mode ? CORA_STATUS_PERM : CORA_STATUS_SUCCESS;
}

// Runs at up to DISPATCH; takes port_lock. Reads (pread) or writes (`write`, without pread) the role state of a port
// whose interface runs in `mode`; no entry gives `missing`. The interface, its mode and the entry are looked at under
// the lock a delete and a create take, so a completion still holding a deleted port's number finds no interface, no
// entry or the new port's mode, and never moves the state of the entry a create reused.
cora_status access_role_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG mode, ULONG* pread, ULONG write,
                              cora_status missing) {
    pavo_wfd_context* pcontext = wfd_context(ppavo);
    // With no module context there is no table to read or write. A missing interface or a wrong
    // mode is still reported first, and only a matching port falls through to EMPTY.
    if (pcontext == nullptr) {
        const cora_status cstatus = port_in_mode(ppavo, port, mode);
        return cstatus != CORA_STATUS_SUCCESS ? cstatus : CORA_STATUS_EMPTY;
    }
    pavo_spin_lock(&pcontext->port_lock);
    cora_status cstatus = port_in_mode(ppavo, port, mode);
    if (cstatus == CORA_STATUS_SUCCESS) {
        pavo_wfd_port_entry* pentry = find_port(pcontext, port);
        // The interface runs in the right mode but the table has no entry for its port. Readers
        // pass INVALID_STATE here and writers pass NO_CONNECTION, so callers can tell the two
        // cases apart.
        if (pentry == nullptr) cstatus = missing;
        else if (pread != nullptr) *pread = pentry->role_state;
        else pentry->role_state = write;
    }
    pavo_spin_unlock(&pcontext->port_lock);
    return cstatus;
}

// Returns the class of the first row whose inclusive range holds the channel, or 0 when none does.
// The count must match the table's length, because the loop trusts it.
UCHAR class_of(const class_row* rows, ULONG count, UCHAR channel) {
    for (ULONG i = 0; i < count; ++i)
        if (channel >= rows[i].first && channel <= rows[i].last) return rows[i].op_class;
    return 0;
}

// Handles a BSS start event. It records the started group's channel in the MIB, then passes
// channel, operating class and country string to NDIS. A failed MIB update skips the indication
// altogether.
void wfd_bss_started(pavo_adapter* ppavo, const pavo_priv* ppriv, const cora_event* pevent) {
    // The body's channel, band and country string, when the event carries them.
    if (pevent->event_len < BSS_START_SIZE) {
        PAVO_LOG_E("BSS start event of %d bytes is too short\n", static_cast<int>(pevent->event_len));
        return;
    }
    // Layout as read here: byte 0 is the channel, byte 1 is the band passed to the class lookup,
    // and bytes 2 and 3 are printed as the two country characters and handed on as a pointer.
    const UCHAR* body = cora_event_body(pevent);
    PAVO_LOG_I("Setting Current Operating channel to MIB : %d\n", body[0]);
    cora_status cstatus = MIB::set_dot11_current_channel(ppavo, body[0], pavo_port_of(ppriv));
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot set current channel in MIB! Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return;
    }
    // Bit 0x04 of the band picks the 5 GHz table. For example, band 0x04 with channel 36 gives
    // class 115, and band 0x01 with channel 6 gives 81.
    const UCHAR op_class = pavo_wfd_get_operating_class(body[1], body[0]);
    PAVO_LOG_I("Indicating started Go details -Channel:%d, Op Class: %d, Rgn String : %c%c \n", body[0], op_class,
               body[2], body[3]);
    cstatus = pavo_ndis_indicate_wfd_group_operating_channel(ppavo, pavo_port_of(ppriv), body[0], op_class, body + 2);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failure in indicating Op channel info to ndis! Returning cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
    }
}

// Turns a transmit-status event into the matching NDIS send-complete indication. Each indication
// carries the peer address, the context's current dialog token, any trailing elements and a
// failure flag.
void wfd_tx_sent(pavo_adapter* ppavo, pavo_wfd_context* pcontext, const cora_event* pevent) {
    if (pevent->event_len < TX_OFF_IES) {
        PAVO_LOG_E("WFD transmit status of %d bytes is too short\n", static_cast<int>(pevent->event_len));
        return;
    }
    const UCHAR* body = cora_event_body(pevent);
    const USHORT status = rd_le16(body + TX_OFF_STATUS);
    PAVO_LOG_I("WFD event subtye (Status): %x\n", status);
    // The length field counts the elements, bounded by what the event carries.
    ULONG length = rd_le16(body);
    // Clamping keeps the element range inside the event. For example, a field of 100 in a 30-byte
    // event becomes 30, so the elements run 18 bytes. A field of 20 in a 40-byte event stays 20,
    // giving 8 bytes.
    if (length > pevent->event_len) length = pevent->event_len;
    // Elements are passed only when the length reaches at least one byte past offset 12. A field
    // of exactly 12 gives a null pointer and a length of 0, not an empty range.
    const UCHAR* pies = length >= TX_MIN_IES_LENGTH_FIELD ? body + TX_OFF_IES : nullptr;
    const ULONG ie_length = pies != nullptr ? length - TX_OFF_IES : 0;
    const UCHAR* peer = body + TX_OFF_PEER;
    // Any nonzero status counts as a failed send; the value itself is only logged.
    const BOOLEAN failed = status != 0 ? TRUE : FALSE;
    // The token comes from the context, not from the event.
    const UCHAR token = pavo_wfd_load(pcontext->dialog_token);
    // The case values follow the names in the log lines. Any other subtype is only logged, and
    // nothing is indicated.
    switch (rd_le16(body + TX_OFF_SUBTYPE)) {
        case 9:
            PAVO_LOG_I("WFD Event: WFD_GO_NEGOTIATION_RESPONSE_TX_EVENT\n");
            pavo_ndis_indicate_wfd_go_neg_response_send_complete(ppavo, peer, token, pies, ie_length, failed);
            break;
        case 10:
            PAVO_LOG_I("WFD Event: WFD_GO_NEGOTIATION_CONFIRM_TX_EVENT\n");
            pavo_ndis_indicate_wfd_go_neg_confirmation_send_complete(ppavo, peer, token, pies, ie_length, failed);
            break;
        case 18:
            PAVO_LOG_I("WFD Event: WFD_GO_NEGOTIATION_REQUEST_TX_EVENT\n");
            pavo_ndis_indicate_wfd_go_neg_request_send_complete(ppavo, peer, token, pies, ie_length, failed);
            break;
        case 19:
            PAVO_LOG_I("WFD Event: WFD_INVITATION_REQUEST_TX_EVENT\n");
            pavo_ndis_indicate_wfd_invitation_request_send_complete(ppavo, peer, token, pies, ie_length, failed);
            break;
        case 20:
            PAVO_LOG_I("WFD Event: WFD_INVITATION_RESPONSE_TX_EVENT\n");
            pavo_ndis_indicate_wfd_invitation_response_send_complete(ppavo, peer, token, pies, ie_length, failed);
            break;
        case 21:
            PAVO_LOG_I("WFD Event: WFD_PROVISION_DISCOVERY_REQUEST_TX_EVENT\n");
            pavo_ndis_indicate_wfd_provision_discovery_request_send_complete(ppavo, peer, token, pies, ie_length,
                                                                             failed);
            break;
        case 22:
            PAVO_LOG_I("WFD Event: WFD_PROVISION_DISCOVERY_RESPONSE_TX_EVENT\n");
            pavo_ndis_indicate_wfd_provision_discovery_response_send_complete(ppavo, peer, token, pies, ie_length,
                                                                              failed);
            break;
        default: PAVO_LOG_I("WFD Event: Unknown Event for CORA_EVENT_ID_WFD_TX_SENT \n"); break;
    }
}

// Turns a received P2P action frame into the matching NDIS receive indication. Frames that fail
// validation are dropped without one.
void wfd_rx_received(pavo_adapter* ppavo, const cora_event* pevent) {
    UCHAR transmitter[6];
    UCHAR bssid[6];
    UCHAR subtype = 0;
    UCHAR token = 0;
    const UCHAR* pies = nullptr;
    ULONG ie_length = 0;
    if (!pavo_wfd_validate_action_frame(pevent, transmitter, bssid, &subtype, &token, &pies, &ie_length)) return;
    // An action frame with nothing after the token is validated with a length of 0 and a pointer
    // at its end. That pointer is swapped for null so indications see "no elements" the same way
    // as in the transmit path.
    if (ie_length == 0) pies = nullptr;
    switch (subtype) {
        case CORA_P2P_GO_NEG_REQUEST:
            PAVO_LOG_I("WFD Event: ACTION_GO_NEGOTIATION_REQ\n");
            pavo_ndis_indicate_wfd_received_go_neg_request(ppavo, transmitter, token, pies, ie_length);
            break;
        case CORA_P2P_GO_NEG_RESPONSE:
            PAVO_LOG_I("WFD Event: ACTION_GO_NEGOTIATION_RESP\n");
            pavo_ndis_indicate_wfd_received_go_neg_response(ppavo, transmitter, token, pies, ie_length);
            break;
        case CORA_P2P_GO_NEG_CONFIRM:
            PAVO_LOG_I("WFD Event: ACTION_GO_NEGOTIATION_CNFM\n");
            pavo_ndis_indicate_wfd_received_go_neg_confirmation(ppavo, transmitter, token, pies, ie_length);
            break;
        case CORA_P2P_INVITATION_REQUEST:
            PAVO_LOG_I("WFD Event: ACTION_WIFI_DIRECT_INVITATION_REQ\n");
            // The invitation's parameters are saved before NDIS is told, so they are already
            // stored when the indication is raised.
            pavo_wfd_save_invitation_params(ppavo, pies, ie_length);
            pavo_ndis_indicate_wfd_received_invitation_request(ppavo, transmitter, bssid, token, pies, ie_length);
            break;
        case CORA_P2P_INVITATION_RESPONSE:
            PAVO_LOG_I("WFD Event: ACTION_WIFI_DIRECT_INVITATION_RESP\n");
            pavo_ndis_indicate_wfd_received_invitation_response(ppavo, transmitter, bssid, token, pies, ie_length);
            break;
        case CORA_P2P_PROV_DISC_REQUEST:
            PAVO_LOG_I("WFD Event: ACTION_PROVISION_DISCOVERY_REQ\n");
            pavo_ndis_indicate_wfd_received_provision_discovery_request(ppavo, transmitter, bssid, token, pies,
                                                                        ie_length);
            break;
        case CORA_P2P_PROV_DISC_RESPONSE:
            PAVO_LOG_I("WFD Event: ACTION_PROVISION_DISCOVERY_RESP\n");
            pavo_ndis_indicate_wfd_received_provision_discovery_response(ppavo, transmitter, bssid, token, pies,
                                                                         ie_length);
            break;
        default: PAVO_LOG_I("WFD Event: Unknown Event for CORA_EVENT_ID_WFD_RX_RECEIVED \n"); break;
    }
}

}  // namespace

// Allocates the module context and publishes it as the WFD module handle. It then sets up both
// locks, the peer list and the discover timer, in that order.
cora_status pavo_wfd_open(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    pavo_wfd_context* pcontext = nullptr;
    cora_status cstatus = pavo_alloc_memory(sizeof(*pcontext), &pcontext, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate memory for the AP context.  Returning status= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    cstatus = pavo_set_module_handle(ppavo, PAVO_MODULE_ID_WFD, pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot set module handle for the AP context.  Returning status= %s\n",
                   pavo_cora_status_name(cstatus));
        // Only this failure frees the context, because the handle was never set. Once the handle
        // is set, the context stays registered and pavo_wfd_close frees it.
        pavo_free_memory(pcontext);
        return cstatus;
    }
    KeInitializeSpinLock(&pcontext->peer_lock.lock);
    KeInitializeSpinLock(&pcontext->port_lock.lock);
    cstatus = pavo_list_open(&pcontext->peer_list);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot open the peer list!!  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // The callback gets the adapter, not the context. pavo_wfd_event also calls the same function
    // directly when discovery stops early.
    cstatus = pavo_timer_create(ppavo->ndis_adapter_handle, &pcontext->discover_timer, pavo_wfd_discover_timeout,
                                ppavo);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("FAILED: Initialization of WFD dicover request completion timer!!  Returning cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
    }
    // A failed timer is returned to the caller, but the context, locks and peer list stay set up.
    return cstatus;
}

// Clears every port entry under port_lock, so each port starts free with role state 0. In
// manufacturing mode it stops there. Otherwise it asks for P2P interface set-up, where PENDING
// counts as success.
cora_status pavo_wfd_start(pavo_adapter* ppavo) {
    pavo_wfd_context* pcontext = wfd_context(ppavo, true);
    if (pcontext == nullptr) return CORA_STATUS_EMPTY;
    pavo_spin_lock(&pcontext->port_lock);
    for (pavo_wfd_port_entry& entry : pcontext->port_table) entry = pavo_wfd_port_entry{};
    pavo_spin_unlock(&pcontext->port_lock);
    // Manufacturing mode sends the firmware no start-up commands.
    if (ppavo->reg.mfg_mode != 0) return CORA_STATUS_SUCCESS;
    const cora_status cstatus = pavo_wfd_init_p2p_interfaces(ppavo, nullptr, nullptr);
    if (cstatus == CORA_STATUS_SUCCESS || cstatus == CORA_STATUS_PENDING) return CORA_STATUS_SUCCESS;
    PAVO_LOG_E("Init P2P interfaces failed.  Returning status: %s\n", pavo_cora_status_name(cstatus));
    return cstatus;
}

// Stops every WFD interface that has a nonzero NDIS port, scanning bss indices up to the driver
// mode's interface count. Results of the individual stops are ignored, so this always returns
// SUCCESS for a non-null adapter.
cora_status pavo_wfd_stop_all_go(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    const ULONG count = interface_count(ppavo);
    for (ULONG i = 0; i < count; ++i) {
        pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, i);
        if (ppriv != nullptr && ppriv->bss_type == PAVO_BSS_TYPE_WFD && pavo_port_of(ppriv) != 0) {
            pavo_wfd_stop_port(ppavo, pavo_port_of(ppriv));
        }
    }
    return CORA_STATUS_SUCCESS;
}

// PASSIVE: the discover timer is destroyed, which waits for a running callback.
cora_status pavo_wfd_close(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    pavo_wfd_context* pcontext = wfd_context(ppavo, true);
    if (pcontext == nullptr) return CORA_STATUS_EMPTY;
    // The timer is destroyed first, and destroy waits for a running callback, so no discover
    // completion is still running when the context is freed below.
    if (pcontext->discover_timer != nullptr) {
        pavo_timer_destroy(pcontext->discover_timer);
        pcontext->discover_timer = nullptr;
    }
    cora_status cstatus = pavo_list_close(&pcontext->peer_list);
    // EXISTS from closing the list is let through along with SUCCESS. Any other failure returns
    // early and leaves the context allocated and registered.
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_EXISTS) {
        PAVO_LOG_E("Cannot close the WFD peer list!!  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    pavo_free_lock(&pcontext->peer_lock);
    pavo_free_lock(&pcontext->port_lock);
    if (pcontext->saved_beacon != nullptr) pavo_free_memory(pcontext->saved_beacon);
    // The handle is cleared before the memory is freed. A handle failure is only logged, and the
    // returned status is that of the free.
    cstatus = pavo_set_module_handle(ppavo, PAVO_MODULE_ID_WFD, PAVO_MODULE_HANDLE_EMPTY);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to set WFD module handle to INVALID at close time  Returning status= %s\n",
                   pavo_cora_status_name(cstatus));
    }
    cstatus = pavo_free_memory(pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot free WFD context memory.  Returning status= %s\n", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

// Claims the first free entry (port 0) for the port and resets its role state. It returns FAILURE
// when every entry is taken.
cora_status pavo_wfd_add_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_wfd_context* pcontext = wfd_context(ppavo);
    if (pcontext == nullptr) return CORA_STATUS_EMPTY;
    cora_status cstatus = CORA_STATUS_FAILURE;
    pavo_spin_lock(&pcontext->port_lock);
    for (pavo_wfd_port_entry& entry : pcontext->port_table) {
        // Duplicates are not checked. Adding a port that is already present claims a second entry,
        // and find_port then returns the earlier one.
        if (pavo_wfd_load(entry.ndis_port) != 0) continue;
        // The state is reset before the port is stored. A reader that finds the new port number
        // therefore never sees the role state left by the entry's previous port.
        entry.role_state = 0;
        pavo_wfd_store(entry.ndis_port, port);
        cstatus = CORA_STATUS_SUCCESS;
        break;
    }
    pavo_spin_unlock(&pcontext->port_lock);
    return cstatus;
}

// Frees the port's entry by storing 0. The role state is left as is, and add_port resets it on
// reuse. An unknown port is not an error and still returns SUCCESS.
cora_status pavo_wfd_remove_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_wfd_context* pcontext = wfd_context(ppavo);
    if (pcontext == nullptr) return CORA_STATUS_EMPTY;
    pavo_spin_lock(&pcontext->port_lock);
    pavo_wfd_port_entry* pentry = find_port(pcontext, port);
    if (pentry != nullptr) pavo_wfd_store(pentry->ndis_port, 0);
    pavo_spin_unlock(&pcontext->port_lock);
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_wfd_get_go_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG* pstate) {
    // This check matters because access_role_state treats a null read pointer as a write request.
    // Without it, a null pstate would write 0 into the state instead of failing.
    if (pstate == nullptr) return CORA_STATUS_INVAL;
    return access_role_state(ppavo, port, OPERATION_MODE_WFD_GROUP_OWNER, pstate, 0, CORA_STATUS_INVALID_STATE);
}

cora_status pavo_wfd_set_go_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG state) {
    const cora_status cstatus =
        access_role_state(ppavo, port, OPERATION_MODE_WFD_GROUP_OWNER, nullptr, state, CORA_STATUS_NO_CONNECTION);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    PAVO_LOG_I("Set WFD GO state: %d\n", static_cast<int>(state));
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_wfd_get_client_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG* pstate) {
    if (pstate == nullptr) return CORA_STATUS_INVAL;
    return access_role_state(ppavo, port, OPERATION_MODE_WFD_CLIENT, pstate, 0, CORA_STATUS_INVALID_STATE);
}

cora_status pavo_wfd_set_client_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG state) {
    const cora_status cstatus =
        access_role_state(ppavo, port, OPERATION_MODE_WFD_CLIENT, nullptr, state, CORA_STATUS_NO_CONNECTION);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    PAVO_LOG_I("Set WFD client connection state: %d\n", static_cast<int>(state));
    return CORA_STATUS_SUCCESS;
}

// Any nonzero GO state counts as active. A lookup failure of any kind counts as inactive.
BOOLEAN pavo_wfd_is_go_active(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    ULONG state = 0;
    return pavo_wfd_get_go_state(ppavo, port, &state) == CORA_STATUS_SUCCESS && state != 0 ? TRUE : FALSE;
}

BOOLEAN pavo_wfd_is_client_connected(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    ULONG state = 0;
    // Only the value CLIENT_CONNECTED counts. That is what a connect notification stores and what
    // a disconnect replaces with 0.
    return pavo_wfd_get_client_state(ppavo, port, &state) == CORA_STATUS_SUCCESS && state == CLIENT_CONNECTED ? TRUE
                                                                                                             : FALSE;
}

BOOLEAN pavo_wfd_is_listen_enabled(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    ULONG mode = 0;
    return MIB::get_dot11_wfd_listen_mode(ppavo, &mode, port) == CORA_STATUS_SUCCESS && mode > 0 ? TRUE : FALSE;
}

BOOLEAN pavo_wfd_is_port_active(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    // A port counts as active when its GO state is nonzero or its MIB listen mode is above zero.
    return pavo_wfd_is_go_active(ppavo, port) || pavo_wfd_is_listen_enabled(ppavo, port) ? TRUE : FALSE;
}

// Looks up the handle directly instead of through wfd_context, so a missing module gives FALSE
// without logging an error. A nonzero discover timeout means a discovery is pending.
BOOLEAN pavo_wfd_is_discover_pending(pavo_adapter* ppavo) {
    PVOID pcontext = nullptr;
    if (pavo_get_module_handle(ppavo, PAVO_MODULE_ID_WFD, &pcontext) != CORA_STATUS_SUCCESS) return FALSE;
    return pavo_wfd_load(static_cast<pavo_wfd_context*>(pcontext)->discover_timeout_ms) != 0 ? TRUE : FALSE;
}

// Derives the interface address from the interface's current MAC address. It sets bit 0x02 of byte
// 0 (the locally administered bit) and flips the low bit of byte 5. For bss indices 3 and up, it
// also XORs byte 4 with index minus 2; for example, index 4 flips bit 0x02 of byte 4.
cora_status pavo_wfd_get_interface_address(pavo_priv* ppriv, UCHAR* pmac) {
    if (ppriv == nullptr || pmac == nullptr || ppriv->phandle == nullptr) {
        PAVO_LOG_I("Invalid parameters \n");
        return CORA_STATUS_INVAL;
    }
    if (ppriv->bss_type != PAVO_BSS_TYPE_WFD) {
        PAVO_LOG_I("Cannot provide wfd address for non-wfd bss \n");
        return CORA_STATUS_PERM;
    }
    for (ULONG i = 0; i < PAVO_MAC_ADDRESS_LEN; ++i) pmac[i] = ppriv->phandle->current_mac[i];
    pmac[0] |= 0x02;
    pmac[5] ^= 0x01;
    // Indices 0 to 2 skip this step, so they share the address from the two steps above.
    if (ppriv->bss_index >= 3) pmac[4] ^= static_cast<UCHAR>(ppriv->bss_index - 2);
    return CORA_STATUS_SUCCESS;
}

// The device address is the interface address of the interface in WFD_DEVICE_SLOT. It fails with
// INVAL when that slot has no interface.
cora_status pavo_wfd_get_device_address(pavo_adapter* ppavo, UCHAR* pmac) {
    if (ppavo == nullptr || pmac == nullptr) return CORA_STATUS_INVAL;
    return pavo_wfd_get_interface_address(pavo_get_priv(ppavo, WFD_DEVICE_SLOT), pmac);
}

// Writes up to count 6-byte interface addresses into plist. It walks the WFD interfaces whose bss
// index is above the device interface's. The number written is not returned, and entries past it
// are left as the caller passed them.
cora_status pavo_wfd_get_interface_address_list(pavo_adapter* ppavo, ULONG count, UCHAR* plist) {
    if (ppavo == nullptr || plist == nullptr) return CORA_STATUS_INVAL;
    const pavo_priv* pdevice = pavo_get_priv(ppavo, WFD_DEVICE_SLOT);
    if (pdevice == nullptr) return CORA_STATUS_FAILURE;
    ULONG written = 0;
    for (ULONG i = pdevice->bss_index + 1; i < ppavo->priv_count && written < count; ++i) {
        pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, i);
        if (ppriv == nullptr || ppriv->bss_type != PAVO_BSS_TYPE_WFD) continue;
        UCHAR* pentry = plist + 6 * written;
        // An address that cannot be derived is skipped without advancing written, so the next
        // address takes its place and the list stays packed.
        if (pavo_wfd_get_interface_address(ppriv, pentry) != CORA_STATUS_SUCCESS) continue;
        PAVO_LOG_I("Indicating Interface address: %02x-%02x-%02x-%02x-%02x-%02x\n", pentry[0], pentry[1], pentry[2],
                   pentry[3], pentry[4], pentry[5]);
        ++written;
    }
    return CORA_STATUS_SUCCESS;
}

// Flushes receive queues for each WFD interface with a nonzero port, walking bss indices. Only the
// last flush's status is returned; earlier failures are overwritten, and SUCCESS comes back when
// nothing was flushed.
cora_status pavo_wfd_flush_rx_ports(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    cora_status cstatus = CORA_STATUS_SUCCESS;
    const ULONG count = interface_count(ppavo);
    for (ULONG i = 0; i < count; ++i) {
        const pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, i);
        if (ppriv != nullptr && ppriv->bss_type == PAVO_BSS_TYPE_WFD && pavo_port_of(ppriv) != 0) {
            cstatus = pavo_rx_flush_port(ppavo, pavo_port_of(ppriv));
        }
    }
    return cstatus;
}

// Same as the receive flush, but it walks the adapter's whole priv array up to PAVO_MAX_PRIV
// instead of the driver mode's interface count. Only the last flush's status is returned.
cora_status pavo_wfd_flush_tx_ports(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    cora_status cstatus = CORA_STATUS_SUCCESS;
    for (ULONG i = 0; i < PAVO_MAX_PRIV; ++i) {
        const pavo_priv* ppriv = ppavo->priv[i];
        if (ppriv != nullptr && ppriv->bss_type == PAVO_BSS_TYPE_WFD && pavo_port_of(ppriv) != 0) {
            cstatus = pavo_tx_flush_port(ppavo, pavo_port_of(ppriv));
        }
    }
    return cstatus;
}

// Reacts to adapter notifications for a WFD port. Connect and disconnect move the client role
// state, and a reset cancels a scan retry aimed at this port. Notifications for non-WFD interfaces
// are ignored.
void pavo_wfd_on_notification(pavo_adapter* ppavo, const pavo_adapter_event* pevent) {
    if (ppavo == nullptr || pevent == nullptr) return;
    const NDIS_PORT_NUMBER port = pevent->ndis_port;
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.\tReturning cstatus= %s...\n", pavo_cora_status_name(CORA_STATUS_FAILURE));
        return;
    }
    if (ppriv->bss_type != PAVO_BSS_TYPE_WFD) {
        PAVO_LOG_I("Not processing event for non-WFD BSS Type...\n");
        return;
    }
    switch (pevent->type) {
        case PAVO_ADAPTER_EVENT_CONNECT: {
            // The state is set before BSS info is read. A failed read still leaves the port marked
            // connected, but NDIS gets no channel indication.
            pavo_wfd_set_client_state(ppavo, port, CLIENT_CONNECTED);
            cora_bss_info info{};
            const cora_status cstatus = pavo_get_bss_info(ppriv, reinterpret_cast<UCHAR*>(&info), sizeof(info));
            if (cstatus != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("pavo_get_bss_info failed.  Returning cstatus= %s...\n", pavo_cora_status_name(cstatus));
                return;
            }
            const UCHAR channel = static_cast<UCHAR>(info.bss_chan);
            UCHAR op_class = 0;
            // The mask hits pick the band argument for the class lookup: 1 leaves bit 0x04 clear
            // and selects the 2.4 GHz table, and 4 selects the 5 GHz table. If neither mask hits,
            // the class stays 0 and is indicated as 0.
            if ((info.bss_band & BAND_24_BITS) != 0) op_class = pavo_wfd_get_operating_class(1, channel);
            else if ((info.bss_band & BAND_5_BITS) != 0) op_class = pavo_wfd_get_operating_class(4, channel);
            PAVO_LOG_I("Indicating Client connection details -Channel:%d, Op Class: %d, Rgn String : %c%c \n", channel,
                       op_class, info.country_code[0], info.country_code[1]);
            pavo_ndis_indicate_wfd_group_operating_channel(ppavo, port, channel, op_class, info.country_code);
            return;
        }
        case PAVO_ADAPTER_EVENT_DISCONNECT: pavo_wfd_set_client_state(ppavo, port, 0); return;
        case PAVO_ADAPTER_EVENT_RESET:
            if (ppavo->scan_retry_port == port) {
                // 0xFFFFFFFF is written so that no port matches this check again until a new retry
                // port is stored. INVALID_STATE from stopping the timer is not logged.
                ppavo->scan_retry_port = 0xFFFFFFFF;
                const cora_status cstatus = pavo_timer_stop(ppavo->tm_scan_retry);
                if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_INVALID_STATE) {
                    PAVO_LOG_E("Cannot stop the timer Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
                }
            }
            return;
        default: return;
    }
}

// Runs in the main process (DISPATCH); the indications it raises take no lock.
cora_status pavo_wfd_event(pavo_adapter* ppavo, cora_event* pevent) {
    if (pevent == nullptr) {
        PAVO_LOG_E("!!! PASSERT !!! ( %s )\n", "pcevent");
        return CORA_STATUS_INVAL;
    }
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    pavo_wfd_context* pcontext = wfd_context(ppavo);
    if (pcontext == nullptr) return CORA_STATUS_EMPTY;
    switch (pevent->event_id) {
        case CORA_EVENT_ID_UAP_FW_BSS_START: {
            const pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, pevent->bss_index);
            if (ppriv == nullptr) {
                PAVO_LOG_E("No priv pointer for BSS_INDEX %d.  Returning status= %s\n",
                           static_cast<int>(pevent->bss_index), pavo_cora_status_name(CORA_STATUS_FAILURE));
                return CORA_STATUS_FAILURE;
            }
            wfd_bss_started(ppavo, ppriv, pevent);
            return CORA_STATUS_SUCCESS;
        }
        case CORA_EVENT_ID_WFD_TX_SENT: wfd_tx_sent(ppavo, pcontext, pevent); return CORA_STATUS_SUCCESS;
        case CORA_EVENT_ID_WFD_RX_RECEIVED: wfd_rx_received(ppavo, pevent); return CORA_STATUS_SUCCESS;
        case CORA_EVENT_ID_DRV_DEVICE_DETECTED_STOP_DISCOVERY:
            PAVO_LOG_I("Stopping Discovery as Match found for filter configured\n");
            if (pavo_timer_stop(pcontext->discover_timer) == CORA_STATUS_SUCCESS) {
                PAVO_LOG_I(" Cancelled Discover Complete Timer \n");
                // The completion runs here only when stop reports SUCCESS. If stop does not
                // succeed, the completion is left to the timer callback.
                pavo_wfd_discover_timeout(ppavo);
            }
            return CORA_STATUS_SUCCESS;
        // Event ids not handled above go to the group-event handler, and its status is returned.
        default: return pavo_wfd_group_event(ppavo, pcontext, pevent);
    }
}

// Checks that an event body holds a P2P action frame and returns its transmitter address (addr2),
// BSSID (addr3), subtype, dialog token and element range. It returns FALSE on any null argument or
// failed check. The outputs are written only on success.
BOOLEAN pavo_wfd_validate_action_frame(const cora_event* pevent, UCHAR* ptransmitter, UCHAR* pbssid, UCHAR* psubtype,
                                       UCHAR* pdialog_token, const UCHAR** ppies, ULONG* pies_length) {
    if (pevent == nullptr || ptransmitter == nullptr || pbssid == nullptr || psubtype == nullptr ||
        pdialog_token == nullptr || ppies == nullptr || pies_length == nullptr) {
        return FALSE;
    }
    const ULONG length = pevent->event_len;
    const UCHAR* body = cora_event_body(pevent);
    if (length < MGMT_OFF_BODY) {
        PAVO_LOG_E("The event buffer size is lesser than length of 802.11 header\n");
        return FALSE;
    }
    // Only the high nibble of the frame-control byte is compared with the action value; the low
    // nibble is ignored.
    if ((body[MGMT_OFF_FRAME_CONTROL] & 0xF0) != MGMT_SUBTYPE_ACTION) {
        PAVO_LOG_E("Frame SubType is not action \n");
        return FALSE;
    }
    // The body must hold at least 8 bytes: category, action field, the 4-byte OUI, subtype and
    // token. Together they end at offset 40, so length minus 40 below cannot go below zero.
    if (length - MGMT_OFF_BODY < ACTION_MIN_BODY) {
        PAVO_LOG_E("invalid action frmae length\n");
        return FALSE;
    }
    if (body[MGMT_OFF_BODY] != 4) {
        PAVO_LOG_E("Action Category not valid\n");
        return FALSE;
    }
    if (body[MGMT_OFF_BODY + 1] != 9) {
        PAVO_LOG_E("Action Field not valid\n");
        return FALSE;
    }
    for (ULONG i = 0; i < sizeof P2P_OUI; ++i) {
        if (body[MGMT_OFF_BODY + 2 + i] != P2P_OUI[i]) {
            PAVO_LOG_E("Invalid OUI & OUI Type field \n");
            return FALSE;
        }
    }
    for (ULONG i = 0; i < 6; ++i) {
        ptransmitter[i] = body[MGMT_OFF_ADDR2 + i];
        pbssid[i] = body[MGMT_OFF_ADDR3 + i];
    }
    *psubtype = body[ACTION_OFF_SUBTYPE];
    *pdialog_token = body[ACTION_OFF_TOKEN];
    *ppies = body + ACTION_OFF_IES;
    *pies_length = length - ACTION_OFF_IES;
    return TRUE;
}

UCHAR pavo_wfd_get_operating_class(UCHAR band, UCHAR channel) {
    if ((band & 0x04) != 0) return class_of(kClasses5, sizeof kClasses5 / sizeof kClasses5[0], channel);
    return class_of(kClasses24, sizeof kClasses24 / sizeof kClasses24[0], channel);
}
