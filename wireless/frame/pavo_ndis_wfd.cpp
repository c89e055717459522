// Wi-Fi Direct status indications: discover complete, the fourteen action-frame statuses, the group channel.
#include <cstddef>

#include "control/pavo_miniport.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis.h"
#include "platform/dot11_wfd.h"
#include "platform/ndis_driver.h"

namespace {

// Builds Wi-Fi Direct status indications and hands each one to pavo_ndis_indicate_status. Each
// action indication passes its parameter struct type, an NDIS status code and two lambdas to
// indicate_action. The first lambda logs an allocation failure and the second fills the fixed
// fields. The template then places the IEs right after the struct, indicates the buffer on the
// device port and frees it. Discover complete calls the device-list getter twice: once with no
// buffer to learn the size, then again to write the list behind the struct. No state is kept
// between calls, and every heap buffer is allocated and freed within one call.
constexpr ULONG DEVICE_LIST_PROBE_ROOM = 95;
// Entry cap passed unchanged to both device-list calls in discover complete.
constexpr ULONG DEVICE_LIST_MAX_ENTRIES = 100;

// The header's size field holds only sizeof the fixed struct, never the trailing IEs or device
// list. The full buffer length travels separately as the indication size.
constexpr NDIS_OBJECT_HEADER wfd_header(USHORT size) {
    return NDIS_OBJECT_HEADER{NDIS_OBJECT_TYPE_DEFAULT, DOT11_WFD_INDICATION_REVISION_1, size};
}

// The port of the Wi-Fi Direct device interface (0 when it has none).
NDIS_PORT_NUMBER device_port(pavo_adapter* ppavo) {
    // Starts at 0, so the caller gets 0 if the lookup leaves it unwritten. The lookup's return
    // value is ignored.
    NDIS_PORT_NUMBER port = 0;
    pavo_get_port_by_bss_type(ppavo, PAVO_BSS_TYPE_WFD, &port);
    return port;
}

// Always writes exactly six bytes. A null source gives an all-zero address, so callers may pass a
// null peer, transmitter or BSSID.
void copy_mac(UCHAR* pout, const UCHAR* pin) {
    for (ULONG i = 0; i < 6; ++i) pout[i] = pin != nullptr ? pin[i] : 0;
}

// One action indication: the structure T with the elements behind it, built, indicated and freed at once.
// Runs at up to DISPATCH; takes no lock.
template <class T, class LogAllocation, class Fill>
cora_status indicate_action(pavo_adapter* ppavo, NDIS_STATUS code, const UCHAR* pies, ULONG ie_length,
                            LogAllocation log_allocation, Fill fill) {
    // A null adapter returns before anything is allocated, so log_allocation is not called in that
    // case.
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    // A null IE pointer forces the length to 0. No copy is then made and uIEsOffset/uIEsLength are
    // left unwritten, whatever length the caller passed.
    if (pies == nullptr) ie_length = 0;
    ULONG size = 0;
    // Guards the total against wrapping. For example, a 20-byte struct plus 0xFFFFFFF0 IE bytes
    // would wrap to 4, so the add fails and nothing is allocated.
    if (pavo_ulong_add(sizeof(T), ie_length, &size) != STATUS_SUCCESS) {
        PAVO_LOG_E("Ulong buffer over flow occurred while calculating buffer length. \t\t\t\t\t\t\t\tReturning "
                   "cstatus: %s\n",
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    UCHAR* pbuffer = nullptr;
    const cora_status cstatus = pavo_alloc_memory(size, &pbuffer, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        // Each caller supplies its own message through this lambda. Nothing has been allocated
        // yet, so nothing needs freeing.
        log_allocation(size, cstatus);
        return cstatus;
    }
    // Layout: T sits at offset 0 and the IE bytes follow directly at offset sizeof(T).
    T* pparams = reinterpret_cast<T*>(pbuffer);
    // The header is set before fill runs, so the fill lambdas only touch the per-type fields.
    pparams->Header = wfd_header(sizeof(T));
    // Runs synchronously inside this call, which is why the callers' lambdas may capture their
    // arguments by reference.
    fill(*pparams);
    if (ie_length != 0) {
        // The offset is measured from the start of the buffer. The IEs follow the struct with no
        // padding, so the offset equals sizeof(T).
        pparams->uIEsOffset = sizeof(T);
        pparams->uIEsLength = ie_length;
        __builtin_memcpy(pbuffer + sizeof(T), pies, ie_length);
    }
    // The indicated size covers the struct plus the IEs. The port always comes from device_port,
    // not from the caller.
    pavo_ndis_indicate_status(ppavo, device_port(ppavo), code, pbuffer, size);
    // The buffer is freed as soon as the indication call returns. That call's result is not
    // checked, so success is reported once the buffer was built.
    pavo_free_memory(pbuffer);
    return CORA_STATUS_SUCCESS;
}

// Maps the caller's failed flag to the NDIS status written into the send-complete structs and into
// their success log line.
NDIS_STATUS send_status(BOOLEAN failed) { return failed ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS; }

}  // namespace

// Sends the discover-complete status with the current device list appended when there is one. If
// there is no list, only the fixed struct is indicated.
cora_status pavo_ndis_indicate_wfd_discover_complete(pavo_adapter* ppavo, cora_status cstatus) {
    if (ppavo == nullptr) {
        PAVO_LOG_E("ppavo is NULL !!!\n");
        return CORA_STATUS_INVAL;
    }
    // These four outputs are filled by the probe call and then overwritten by the second
    // device-list call.
    ULONG written = 0;
    ULONG needed = 0;
    ULONG entries = 0;
    ULONG total = 0;
    // Stays at the bare struct size unless the probe shows a list, so an empty list indicates only
    // the header and status.
    ULONG size = sizeof(DOT11_WFD_DISCOVER_COMPLETE_PARAMETERS);
    // First pass with a null buffer, used only to learn how many bytes and entries the list needs.
    const NDIS_STATUS probe = pavo_ndis_get_wfd_device_list(ppavo, nullptr, &written, &needed, &entries, &total,
                                                             DEVICE_LIST_PROBE_ROOM, DEVICE_LIST_MAX_ENTRIES, FALSE);
    // A list is attached only when the probe reports BUFFER_OVERFLOW with non-zero total and
    // needed. Success, any other error or a zero count all send no list. Example: overflow with
    // needed 300 and total 4 makes size equal to sizeof the struct plus 300.
    const bool listed = probe == NDIS_STATUS_BUFFER_OVERFLOW && total != 0 && needed != 0;
    if (listed && pavo_ulong_add(sizeof(DOT11_WFD_DISCOVER_COMPLETE_PARAMETERS), needed, &size) != STATUS_SUCCESS) {
        PAVO_LOG_E("Ulong Over Flow Occured in while calculating buffer_size. Returning cstatus: %s\n",
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        // Returns without indicating anything when the list size would wrap the total.
        return CORA_STATUS_INVAL;
    }
    UCHAR* pbuffer = nullptr;
    const cora_status allocated = pavo_alloc_memory(size, &pbuffer, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (allocated != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Not Able to indicate NDIS_STATUS_DOT11_WFD_DISCOVER_COMPLETE due tounavaliability of memory \n");
        // On allocation failure the allocator's status is returned and no indication is sent.
        return allocated;
    }
    auto* pparams = reinterpret_cast<DOT11_WFD_DISCOVER_COMPLETE_PARAMETERS*>(pbuffer);
    pparams->Header = wfd_header(sizeof(DOT11_WFD_DISCOVER_COMPLETE_PARAMETERS));
    // The reported status comes from the caller's cstatus, converted to NDIS, and is independent
    // of the device-list result.
    pparams->Status = pavo_cora_to_ndis_status(cstatus);
    if (listed) {
        // The list starts immediately after the fixed struct.
        pparams->uListOffset = sizeof(DOT11_WFD_DISCOVER_COMPLETE_PARAMETERS);
        // Second pass writes into the space behind the struct. The room given is size minus the
        // struct, which equals needed from the probe. Its return value is ignored, and the count
        // and length fields below take this call's outputs.
        pavo_ndis_get_wfd_device_list(ppavo, pbuffer + sizeof(DOT11_WFD_DISCOVER_COMPLETE_PARAMETERS), &written,
                                      &needed, &entries, &total, size - sizeof(DOT11_WFD_DISCOVER_COMPLETE_PARAMETERS),
                                      DEVICE_LIST_MAX_ENTRIES, FALSE);
        pparams->uNumOfEntries = entries;
        pparams->uTotalNumOfEntries = total;
        pparams->uListLength = written;
    }
    // The indicated size is the full allocation even if the second call wrote fewer than needed
    // bytes; uListLength carries the written amount.
    pavo_ndis_indicate_status(ppavo, device_port(ppavo), NDIS_STATUS_DOT11_WFD_DISCOVER_COMPLETE, pbuffer, size);
    PAVO_LOG_I("!!!! Indicated NDIS_STATUS_DOT11_WFD_DISCOVER_COMPLETE\n");
    pavo_free_memory(pbuffer);
    return CORA_STATUS_SUCCESS;
}

// The indication carries the peer address, dialog token, send status and trailing IEs. The success
// log is written only when the indication was built.
cora_status pavo_ndis_indicate_wfd_go_neg_request_send_complete(pavo_adapter* ppavo, const UCHAR* ppeer, UCHAR token,
                                                                const UCHAR* pies, ULONG ie_length, BOOLEAN failed) {
    const cora_status cstatus = indicate_action<DOT11_GO_NEGOTIATION_REQUEST_SEND_COMPLETE_PARAMETERS>(
        ppavo, NDIS_STATUS_DOT11_WFD_GO_NEGOTIATION_REQUEST_SEND_COMPLETE, pies, ie_length,
        [](ULONG size, cora_status cstatus) {
            PAVO_LOG_E("Cannot allocate %d bytes of memory for the wfd GO negotiation send_complete parameters!  Returning "
                       "cstatus= %s\n", static_cast<int>(size),
                       pavo_cora_status_name(cstatus));
        },
        [&](auto& p) {
            copy_mac(p.PeerDeviceAddress, ppeer);
            p.DialogToken = token;
            p.Status = send_status(failed);
        });
    if (cstatus == CORA_STATUS_SUCCESS) {
        PAVO_LOG_I("!!!! Indicated NDIS_STATUS_DOT11_WFD_GO_NEGOTIATION_REQUEST_SEND_COMPLETE status: %d\n",
                   static_cast<int>(send_status(failed)));
    }
    return cstatus;
}

// The received variant has no Status field; only the peer address, token and IEs are passed.
cora_status pavo_ndis_indicate_wfd_received_go_neg_request(pavo_adapter* ppavo, const UCHAR* ppeer, UCHAR token,
                                                           const UCHAR* pies, ULONG ie_length) {
    const cora_status cstatus = indicate_action<DOT11_RECEIVED_GO_NEGOTIATION_REQUEST_PARAMETERS>(
        ppavo, NDIS_STATUS_DOT11_WFD_RECEIVED_GO_NEGOTIATION_REQUEST, pies, ie_length,
        [](ULONG size, cora_status cstatus) {
            PAVO_LOG_E("Cannot allocate %d bytes of memory for the wfd GO negotiation received parameters!  Returning cstatus= %s\n", static_cast<int>(size),
                       pavo_cora_status_name(cstatus));
        },
        [&](auto& p) {
            copy_mac(p.PeerDeviceAddress, ppeer);
            p.DialogToken = token;
        });
    if (cstatus == CORA_STATUS_SUCCESS) PAVO_LOG_I("!!!! Indicated NDIS_STATUS_DOT11_WFD_RECEIVED_GO_NEGOTIATION_REQUEST\n");
    return cstatus;
}

// Same shape as the request send-complete, using the response struct and status code.
cora_status pavo_ndis_indicate_wfd_go_neg_response_send_complete(pavo_adapter* ppavo, const UCHAR* ppeer, UCHAR token,
                                                                 const UCHAR* pies, ULONG ie_length, BOOLEAN failed) {
    const cora_status cstatus = indicate_action<DOT11_GO_NEGOTIATION_RESPONSE_SEND_COMPLETE_PARAMETERS>(
        ppavo, NDIS_STATUS_DOT11_WFD_GO_NEGOTIATION_RESPONSE_SEND_COMPLETE, pies, ie_length,
        [](ULONG size, cora_status cstatus) {
            PAVO_LOG_E("Cannot allocate %d bytes of memory for the wfd GO negotiation response sent parameters!  Returning "
                       "cstatus= %s\n", static_cast<int>(size),
                       pavo_cora_status_name(cstatus));
        },
        [&](auto& p) {
            copy_mac(p.PeerDeviceAddress, ppeer);
            p.DialogToken = token;
            p.Status = send_status(failed);
        });
    if (cstatus == CORA_STATUS_SUCCESS) {
        PAVO_LOG_I("!!!! Indicated NDIS_STATUS_DOT11_WFD_GO_NEGOTIATION_RESPONSE_SEND_COMPLETE status: %d\n",
                   static_cast<int>(send_status(failed)));
    }
    return cstatus;
}

// Received GO negotiation response: peer address, token and IEs, with no status.
cora_status pavo_ndis_indicate_wfd_received_go_neg_response(pavo_adapter* ppavo, const UCHAR* ppeer, UCHAR token,
                                                            const UCHAR* pies, ULONG ie_length) {
    const cora_status cstatus = indicate_action<DOT11_RECEIVED_GO_NEGOTIATION_RESPONSE_PARAMETERS>(
        ppavo, NDIS_STATUS_DOT11_WFD_RECEIVED_GO_NEGOTIATION_RESPONSE, pies, ie_length,
        [](ULONG size, cora_status cstatus) {
            PAVO_LOG_E("Cannot allocate %d bytes of memory for the wfd GO negotiation response received parameters!  Returning "
                       "cstatus= %s\n", static_cast<int>(size),
                       pavo_cora_status_name(cstatus));
        },
        [&](auto& p) {
            copy_mac(p.PeerDeviceAddress, ppeer);
            p.DialogToken = token;
        });
    if (cstatus == CORA_STATUS_SUCCESS) {
        PAVO_LOG_I("!!!! Indicated NDIS_STATUS_DOT11_WFD_RECEIVED_GO_NEGOTIATION_RESPONSE\n");
    }
    return cstatus;
}

// Confirmation send-complete: peer, token and send status taken from failed.
cora_status pavo_ndis_indicate_wfd_go_neg_confirmation_send_complete(pavo_adapter* ppavo, const UCHAR* ppeer,
                                                                     UCHAR token, const UCHAR* pies, ULONG ie_length,
                                                                     BOOLEAN failed) {
    const cora_status cstatus = indicate_action<DOT11_GO_NEGOTIATION_CONFIRMATION_SEND_COMPLETE_PARAMETERS>(
        ppavo, NDIS_STATUS_DOT11_WFD_GO_NEGOTIATION_CONFIRMATION_SEND_COMPLETE, pies, ie_length,
        [](ULONG size, cora_status cstatus) {
            PAVO_LOG_E("Cannot allocate %d bytes of memory for the wfd GO negotiation Confirmation Sent parameters!  Returning "
                       "cstatus= %s\n", static_cast<int>(size),
                       pavo_cora_status_name(cstatus));
        },
        [&](auto& p) {
            copy_mac(p.PeerDeviceAddress, ppeer);
            p.DialogToken = token;
            p.Status = send_status(failed);
        });
    if (cstatus == CORA_STATUS_SUCCESS) {
        PAVO_LOG_I("!!!! Indicated NDIS_STATUS_DOT11_WFD_GO_NEGOTIATION_CONFIRMATION_SEND_COMPLETE status: %d\n",
                   static_cast<int>(send_status(failed)));
    }
    return cstatus;
}

// Received confirmation: peer, token and IEs only.
cora_status pavo_ndis_indicate_wfd_received_go_neg_confirmation(pavo_adapter* ppavo, const UCHAR* ppeer, UCHAR token,
                                                                const UCHAR* pies, ULONG ie_length) {
    const cora_status cstatus = indicate_action<DOT11_RECEIVED_GO_NEGOTIATION_CONFIRMATION_PARAMETERS>(
        ppavo, NDIS_STATUS_DOT11_WFD_RECEIVED_GO_NEGOTIATION_CONFIRMATION, pies, ie_length,
        [](ULONG size, cora_status cstatus) {
            PAVO_LOG_E("Cannot allocate %d bytes of memory for the wfd GO negotiation Confirmation Received parameters!  "
                       "Returning cstatus= %s\n", static_cast<int>(size),
                       pavo_cora_status_name(cstatus));
        },
        [&](auto& p) {
            copy_mac(p.PeerDeviceAddress, ppeer);
            p.DialogToken = token;
        });
    if (cstatus == CORA_STATUS_SUCCESS) {
        PAVO_LOG_I("!!!! Indicated NDIS_STATUS_DOT11_WFD_RECEIVED_GO_NEGOTIATION_CONFIRMATION\n");
    }
    return cstatus;
}

// The one peer address is copied into both PeerDeviceAddress and ReceiverAddress.
cora_status pavo_ndis_indicate_wfd_invitation_request_send_complete(pavo_adapter* ppavo, const UCHAR* ppeer,
                                                                    UCHAR token, const UCHAR* pies, ULONG ie_length,
                                                                    BOOLEAN failed) {
    const cora_status cstatus = indicate_action<DOT11_INVITATION_REQUEST_SEND_COMPLETE_PARAMETERS>(
        ppavo, NDIS_STATUS_DOT11_WFD_INVITATION_REQUEST_SEND_COMPLETE, pies, ie_length,
        [](ULONG size, cora_status cstatus) {
            PAVO_LOG_E("Cannot allocate %d bytes of memory for the wfd Invitation Request Sent parameters!  Returning cstatus= %s\n", static_cast<int>(size),
                       pavo_cora_status_name(cstatus));
        },
        [&](auto& p) {
            copy_mac(p.PeerDeviceAddress, ppeer);
            copy_mac(p.ReceiverAddress, ppeer);
            p.DialogToken = token;
            p.Status = send_status(failed);
        });
    if (cstatus == CORA_STATUS_SUCCESS) {
        PAVO_LOG_I("!!!! Indicated NDIS_STATUS_DOT11_WFD_INVITATION_REQUEST_SEND_COMPLETE status: %d\n",
                   static_cast<int>(send_status(failed)));
    }
    return cstatus;
}

// The transmitter and BSSID are filled from separate arguments; a null BSSID becomes an all-zero
// address through copy_mac.
cora_status pavo_ndis_indicate_wfd_received_invitation_request(pavo_adapter* ppavo, const UCHAR* ptransmitter,
                                                               const UCHAR* pbssid, UCHAR token, const UCHAR* pies,
                                                               ULONG ie_length) {
    const cora_status cstatus = indicate_action<DOT11_RECEIVED_INVITATION_REQUEST_PARAMETERS>(
        ppavo, NDIS_STATUS_DOT11_WFD_RECEIVED_INVITATION_REQUEST, pies, ie_length,
        [](ULONG size, cora_status cstatus) {
            PAVO_LOG_E("Cannot allocate %d bytes of memory for the wfd Invitation Request Received parameters!  Returning "
                       "cstatus= %s\n", static_cast<int>(size),
                       pavo_cora_status_name(cstatus));
        },
        [&](auto& p) {
            copy_mac(p.TransmitterDeviceAddress, ptransmitter);
            copy_mac(p.BSSID, pbssid);
            p.DialogToken = token;
        });
    if (cstatus == CORA_STATUS_SUCCESS) PAVO_LOG_I("!!!! Indicated NDIS_STATUS_DOT11_WFD_RECEIVED_INVITATION_REQUEST\n");
    return cstatus;
}

// Only ReceiverDeviceAddress is filled from the peer argument; there is no PeerDeviceAddress here.
cora_status pavo_ndis_indicate_wfd_invitation_response_send_complete(pavo_adapter* ppavo, const UCHAR* ppeer,
                                                                     UCHAR token, const UCHAR* pies, ULONG ie_length,
                                                                     BOOLEAN failed) {
    const cora_status cstatus = indicate_action<DOT11_INVITATION_RESPONSE_SEND_COMPLETE_PARAMETERS>(
        ppavo, NDIS_STATUS_DOT11_WFD_INVITATION_RESPONSE_SEND_COMPLETE, pies, ie_length,
        [](ULONG size, cora_status cstatus) {
            PAVO_LOG_E("Cannot allocate %d bytes of memory for the wfd Invitation Response Sent parameters!  Returning cstatus= %s\n", static_cast<int>(size),
                       pavo_cora_status_name(cstatus));
        },
        [&](auto& p) {
            copy_mac(p.ReceiverDeviceAddress, ppeer);
            p.DialogToken = token;
            p.Status = send_status(failed);
        });
    if (cstatus == CORA_STATUS_SUCCESS) {
        PAVO_LOG_I("!!!! Indicated NDIS_STATUS_DOT11_WFD_INVITATION_RESPONSE_SEND_COMPLETE status:%d\n",
                   static_cast<int>(send_status(failed)));
    }
    return cstatus;
}

// Mirrors the received invitation request: transmitter, BSSID, token and IEs.
cora_status pavo_ndis_indicate_wfd_received_invitation_response(pavo_adapter* ppavo, const UCHAR* ptransmitter,
                                                                const UCHAR* pbssid, UCHAR token, const UCHAR* pies,
                                                                ULONG ie_length) {
    const cora_status cstatus = indicate_action<DOT11_RECEIVED_INVITATION_RESPONSE_PARAMETERS>(
        ppavo, NDIS_STATUS_DOT11_WFD_RECEIVED_INVITATION_RESPONSE, pies, ie_length,
        [](ULONG size, cora_status cstatus) {
            PAVO_LOG_E("Cannot allocate %d bytes of memory for the wfd Invitation Response Received parameters!  Returning "
                       "cstatus= %s\n", static_cast<int>(size),
                       pavo_cora_status_name(cstatus));
        },
        [&](auto& p) {
            copy_mac(p.TransmitterDeviceAddress, ptransmitter);
            copy_mac(p.BSSID, pbssid);
            p.DialogToken = token;
        });
    if (cstatus == CORA_STATUS_SUCCESS) PAVO_LOG_I("!!!! Indicated NDIS_STATUS_DOT11_WFD_RECEIVED_INVITATION_RESPONSE\n");
    return cstatus;
}

// Fills both PeerDeviceAddress and ReceiverAddress from the one peer, like the invitation request
// send-complete.
cora_status pavo_ndis_indicate_wfd_provision_discovery_request_send_complete(pavo_adapter* ppavo, const UCHAR* ppeer,
                                                                             UCHAR token, const UCHAR* pies,
                                                                             ULONG ie_length, BOOLEAN failed) {
    const cora_status cstatus = indicate_action<DOT11_PROVISION_DISCOVERY_REQUEST_SEND_COMPLETE_PARAMETERS>(
        ppavo, NDIS_STATUS_DOT11_WFD_PROVISION_DISCOVERY_REQUEST_SEND_COMPLETE, pies, ie_length,
        [](ULONG size, cora_status cstatus) {
            PAVO_LOG_E("Cannot allocate %d bytes of memory for the wfd Provision Request Sent parameters!  Returning cstatus= %s\n", static_cast<int>(size),
                       pavo_cora_status_name(cstatus));
        },
        [&](auto& p) {
            copy_mac(p.PeerDeviceAddress, ppeer);
            copy_mac(p.ReceiverAddress, ppeer);
            p.DialogToken = token;
            p.Status = send_status(failed);
        });
    if (cstatus == CORA_STATUS_SUCCESS) {
        PAVO_LOG_I("!!!! Indicated NDIS_STATUS_DOT11_WFD_PROVISION_DISCOVERY_REQUEST_SEND_COMPLETE status:%d\n",
                   static_cast<int>(send_status(failed)));
    }
    return cstatus;
}

// Received provision discovery request: transmitter, BSSID and token from separate arguments.
cora_status pavo_ndis_indicate_wfd_received_provision_discovery_request(pavo_adapter* ppavo, const UCHAR* ptransmitter,
                                                                        const UCHAR* pbssid, UCHAR token,
                                                                        const UCHAR* pies, ULONG ie_length) {
    const cora_status cstatus = indicate_action<DOT11_RECEIVED_PROVISION_DISCOVERY_REQUEST_PARAMETERS>(
        ppavo, NDIS_STATUS_DOT11_WFD_RECEIVED_PROVISION_DISCOVERY_REQUEST, pies, ie_length,
        [](ULONG size, cora_status cstatus) {
            PAVO_LOG_E("Cannot allocate %d bytes of memory for the wfd Provision Request Received parameters!  Returning "
                       "cstatus= %s\n", static_cast<int>(size),
                       pavo_cora_status_name(cstatus));
        },
        [&](auto& p) {
            copy_mac(p.TransmitterDeviceAddress, ptransmitter);
            copy_mac(p.BSSID, pbssid);
            p.DialogToken = token;
        });
    if (cstatus == CORA_STATUS_SUCCESS) {
        PAVO_LOG_I("!!!! Indicated NDIS_STATUS_DOT11_WFD_RECEIVED_PROVISION_DISCOVERY_REQUEST\n");
    }
    return cstatus;
}

// Only ReceiverDeviceAddress and the send status are set, as in the invitation response
// send-complete.
cora_status pavo_ndis_indicate_wfd_provision_discovery_response_send_complete(pavo_adapter* ppavo, const UCHAR* ppeer,
                                                                              UCHAR token, const UCHAR* pies,
                                                                              ULONG ie_length, BOOLEAN failed) {
    const cora_status cstatus = indicate_action<DOT11_PROVISION_DISCOVERY_RESPONSE_SEND_COMPLETE_PARAMETERS>(
        ppavo, NDIS_STATUS_DOT11_WFD_PROVISION_DISCOVERY_RESPONSE_SEND_COMPLETE, pies, ie_length,
        [](ULONG size, cora_status cstatus) {
            PAVO_LOG_E("Cannot allocate %d bytes of memory for the wfd Provision Response Sent parameters!  Returning cstatus= %s\n", static_cast<int>(size),
                       pavo_cora_status_name(cstatus));
        },
        [&](auto& p) {
            copy_mac(p.ReceiverDeviceAddress, ppeer);
            p.DialogToken = token;
            p.Status = send_status(failed);
        });
    if (cstatus == CORA_STATUS_SUCCESS) {
        PAVO_LOG_I("!!!! Indicated NDIS_STATUS_DOT11_WFD_PROVISION_DISCOVERY_RESPONSE_SEND_COMPLETE status:%d\n",
                   static_cast<int>(send_status(failed)));
    }
    return cstatus;
}

// Received provision discovery response: transmitter, BSSID, token and IEs.
cora_status pavo_ndis_indicate_wfd_received_provision_discovery_response(pavo_adapter* ppavo,
                                                                         const UCHAR* ptransmitter,
                                                                         const UCHAR* pbssid, UCHAR token,
                                                                         const UCHAR* pies, ULONG ie_length) {
    const cora_status cstatus = indicate_action<DOT11_RECEIVED_PROVISION_DISCOVERY_RESPONSE_PARAMETERS>(
        ppavo, NDIS_STATUS_DOT11_WFD_RECEIVED_PROVISION_DISCOVERY_RESPONSE, pies, ie_length,
        [](ULONG size, cora_status cstatus) {
            PAVO_LOG_E("Cannot allocate %d bytes of memory for the wfd Provision Response Received parameters!  Returning "
                       "cstatus= %s\n", static_cast<int>(size),
                       pavo_cora_status_name(cstatus));
        },
        [&](auto& p) {
            copy_mac(p.TransmitterDeviceAddress, ptransmitter);
            copy_mac(p.BSSID, pbssid);
            p.DialogToken = token;
        });
    if (cstatus == CORA_STATUS_SUCCESS) {
        PAVO_LOG_I("!!!! Indicated NDIS_STATUS_DOT11_WFD_RECEIVED_PROVISION_DISCOVERY_RESPONSE\n");
    }
    return cstatus;
}

// Unlike the others, the caller picks the port and nothing is allocated; the payload is a
// five-byte stack block.
cora_status pavo_ndis_indicate_wfd_group_operating_channel(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, UCHAR channel,
                                                           UCHAR op_class, const UCHAR* pcountry) {
    // pcountry must point to at least three readable bytes; only null pointers are rejected.
    if (ppavo == nullptr || pcountry == nullptr) return CORA_STATUS_INVAL;
    // Byte order is the three country bytes, then the operating class, then the channel.
    UCHAR block[5] = {pcountry[0], pcountry[1], pcountry[2], op_class, channel};
    // Returns whatever the indication call returns, whereas the heap-based indications ignore it.
    return pavo_ndis_indicate_status(ppavo, port, NDIS_STATUS_DOT11_WFD_GROUP_OPERATING_CHANNEL, block, sizeof block);
}
