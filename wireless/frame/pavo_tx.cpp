// pavo_tx: the six send queues (four station access categories, soft AP, Wi-Fi Direct), the transmit gate, the
// dispatcher that copies one frame at a time into a transmit packet for the core, its completion and flushes.
#include "frame/pavo_tx.h"

#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_packet.h"
#include "platform/dot11.h"
#include "platform/interlocked.h"
#include "platform/time.h"
#include "platform/ndis_nbl.h"
#include "roles/pavo_connect.h"

namespace {

// Dispatch classes, in the order the dispatcher prefers them.
constexpr ULONG PAVO_TX_CLASS_STA = 0x1;
constexpr ULONG PAVO_TX_CLASS_AP = 0x2;
constexpr ULONG PAVO_TX_CLASS_WFD = 0x4;
constexpr ULONG PAVO_TX_CLASS_ALL = 0x7;
constexpr ULONG PAVO_TX_PRIORITY_UNSET = 255;
constexpr UCHAR PAVO_TX_CONTROL_EXEMPT = 3;

// Station queue of each user priority: 1, 2 background; 0, 3 best effort; 4, 5 video; 6, 7 voice.
constexpr ULONG PAVO_TX_QUEUE_OF_PRIORITY[8] = {1, 0, 0, 1, 2, 2, 3, 3};

// Transmit counts fewer places than receive: not offset 32 or 54, and DHCP only from client to server.
constexpr ULONG PAVO_TX_EAPOL_OFFSETS[] = {28, 30, 34, 36};
constexpr ULONG PAVO_TX_DHCP_OFFSETS[] = {50, 52, 56, 58};

pavo_tx_context* pavo_tx_context_of(pavo_adapter* ppavo) {
    PVOID pcontext = nullptr;
    if (pavo_get_module_handle(ppavo, PAVO_MODULE_ID_TX, &pcontext) != CORA_STATUS_SUCCESS) return nullptr;
    if (pcontext == nullptr || pcontext == PAVO_MODULE_HANDLE_EMPTY) return nullptr;
    return static_cast<pavo_tx_context*>(pcontext);
}

// Miniport-reserved words 0 and 1 of a queued NET_BUFFER are its queue node.
LIST_ENTRY* pavo_tx_node_of(NET_BUFFER* pnb) { return reinterpret_cast<LIST_ENTRY*>(&NET_BUFFER_MINIPORT_RESERVED(pnb)[0]); }
static_assert(sizeof(LIST_ENTRY) == 2 * sizeof(PVOID));

// Queue numbers: the station queues, then the AP queue and the Wi-Fi Direct queue.
constexpr ULONG PAVO_TX_QUEUE_AP = PAVO_TX_STA_QUEUES;
constexpr ULONG PAVO_TX_QUEUE_WFD = PAVO_TX_STA_QUEUES + 1;

pavo_list* pavo_tx_queue_of(pavo_tx_context* pcontext, ULONG queue) {
    if (queue < PAVO_TX_STA_QUEUES) return &pcontext->sta_queues[queue];
    return queue == PAVO_TX_QUEUE_AP ? &pcontext->ap_queue : &pcontext->wfd_queue;
}

// Only a hint: which classes the dispatch tries and its round robin; a queue that fills meanwhile is found by the
// next pass, as with a locked read just before the insert. A closed queue counts 0 (it closes only when empty and
// takes nothing while closed), so the count alone answers.
ULONG pavo_tx_count(const pavo_list* plist) { return __atomic_load_n(&plist->count, __ATOMIC_RELAXED); }

cora_status pavo_tx_flush_list(pavo_adapter* ppavo, pavo_list* plist) {
    for (;;) {
        LIST_ENTRY* pnode = nullptr;
        const cora_status cstatus = pavo_list_remove_head(plist, &pnode);
        if (cstatus == CORA_STATUS_EMPTY || (cstatus == CORA_STATUS_SUCCESS && pnode == nullptr)) {
            return CORA_STATUS_SUCCESS;
        }
        if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
        pavo_ndis_send_complete(ppavo, pavo_tx_net_buffer_of(pnode), CORA_STATUS_FAILURE);
    }
}

// The queue of the frame by the port's role and access category, or the refusal.
cora_status pavo_tx_choose_queue(pavo_adapter* ppavo, NET_BUFFER* pnb, NDIS_PORT_NUMBER port, ULONG* pqueue) {
    ULONG mode = 0;
    if (pavo_get_operation_mode(ppavo, &mode, port) != CORA_STATUS_SUCCESS) {
        PAVO_ASSERT_TEXT(false, "operation mode");
    } else if (mode == OPERATION_MODE_NETMON) {
        return CORA_STATUS_INVALID_STATE;
    }
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    switch (ppriv->bss_type) {
        case PAVO_BSS_TYPE_STA: {
            UCHAR priority = 0;
            const cora_status cstatus = pavo_packet6_get_user_priority(ppavo, pnb, &priority);
            if (cstatus != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("derive_user_priority_from_packet Failed.  cstatus= %s\n", pavo_cora_status_name(cstatus));
                return cstatus;
            }
            *pqueue = PAVO_TX_QUEUE_OF_PRIORITY[priority & 7];
            return CORA_STATUS_SUCCESS;
        }
        case PAVO_BSS_TYPE_UAP: *pqueue = PAVO_TX_QUEUE_AP; return CORA_STATUS_SUCCESS;
        case PAVO_BSS_TYPE_WFD: *pqueue = PAVO_TX_QUEUE_WFD; return CORA_STATUS_SUCCESS;
        default: return CORA_STATUS_FAILURE;
    }
}

}  // namespace

NET_BUFFER* pavo_tx_net_buffer_of(LIST_ENTRY* pnode) {
    return reinterpret_cast<NET_BUFFER*>(reinterpret_cast<UCHAR*>(pnode) - offsetof(NET_BUFFER, MiniportReserved));
}

cora_status pavo_tx_open(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    pavo_tx_context* pcontext = nullptr;
    cora_status cstatus = pavo_alloc_memory(sizeof(*pcontext), &pcontext, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    cstatus = pavo_set_module_handle(ppavo, PAVO_MODULE_ID_TX, pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot set module handle for the TX context.  Returning status= %s\n",
                   pavo_cora_status_name(cstatus));
        pavo_free_memory(pcontext);
        return cstatus;
    }
    for (pavo_list& queue : pcontext->sta_queues) {
        cstatus = pavo_list_open(&queue);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot open STA packet list!!  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
            break;
        }
    }
    cstatus = pavo_list_open(&pcontext->ap_queue);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot open AP packet list!!  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    cstatus = pavo_list_open(&pcontext->wfd_queue);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot open WFD packet list!!  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    InterlockedExchange(&pcontext->dispatch_flag, 0);
    KeInitializeSpinLock(&ppavo->tx_lock.lock);
    return CORA_STATUS_SUCCESS;
}

// Frames still queued are completed with failure before their queues go, so none is left with the driver.
cora_status pavo_tx_close(pavo_adapter* ppavo) {
    pavo_tx_context* pcontext = pavo_tx_context_of(ppavo);
    if (pcontext == nullptr) return CORA_STATUS_INVAL;
    pavo_list* queues[] = {&pcontext->sta_queues[0], &pcontext->sta_queues[1], &pcontext->sta_queues[2],
                           &pcontext->sta_queues[3], &pcontext->ap_queue,      &pcontext->wfd_queue};
    static constexpr const char* kNames[] = {"STA", "STA", "STA", "STA", "AP", "WFD"};
    for (ULONG i = 0; i < 6; ++i) {
        if (queues[i]->open_marker == nullptr) continue;
        pavo_tx_flush_list(ppavo, queues[i]);
        const cora_status cstatus = pavo_list_close(queues[i]);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot close %s packet list!!  Returning cstatus= %s\n", kNames[i],
                       pavo_cora_status_name(cstatus));
        }
    }
    pavo_set_module_handle(ppavo, PAVO_MODULE_ID_TX, PAVO_MODULE_HANDLE_EMPTY);
    pavo_free_lock(&ppavo->tx_lock);
    return pavo_free_memory(pcontext);
}

// Runs at up to DISPATCH; the send handler holds tx_lock.
cora_status pavo_tx_queue_packet(pavo_adapter* ppavo, NET_BUFFER* pnb, NDIS_PORT_NUMBER port) {
    pavo_tx_context* pcontext = pavo_tx_context_of(ppavo);
    if (pcontext == nullptr || pnb == nullptr) return CORA_STATUS_INVAL;
    ULONG queue = 0;
    const cora_status cstatus = pavo_tx_choose_queue(ppavo, pnb, port, &queue);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    return pavo_list_insert_tail(pavo_tx_queue_of(pcontext, queue), pavo_tx_node_of(pnb));
}

void pavo_tx_batch_init(pavo_tx_batch* pbatch) {
    for (ULONG i = 0; i < PAVO_TX_QUEUES; ++i) {
        InitializeListHead(&pbatch->chains[i]);
        pbatch->counts[i] = 0;
    }
}

// Runs at up to DISPATCH; the send handler holds tx_lock. Takes no lock.
cora_status pavo_tx_batch_packet(pavo_adapter* ppavo, pavo_tx_batch* pbatch, NET_BUFFER* pnb, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr || pbatch == nullptr || pnb == nullptr) return CORA_STATUS_INVAL;
    ULONG queue = 0;
    const cora_status cstatus = pavo_tx_choose_queue(ppavo, pnb, port, &queue);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    InsertTailList(&pbatch->chains[queue], pavo_tx_node_of(pnb));
    ++pbatch->counts[queue];
    return CORA_STATUS_SUCCESS;
}

// Runs at up to DISPATCH; the send handler holds tx_lock. Takes each queue's lock once.
cora_status pavo_tx_queue_batch(pavo_adapter* ppavo, pavo_tx_batch* pbatch) {
    pavo_tx_context* pcontext = pavo_tx_context_of(ppavo);
    if (pcontext == nullptr || pbatch == nullptr) return CORA_STATUS_INVAL;
    cora_status result = CORA_STATUS_SUCCESS;
    for (ULONG i = 0; i < PAVO_TX_QUEUES; ++i) {
        if (pbatch->counts[i] == 0) continue;
        const cora_status cstatus = pavo_list_append_chain(pavo_tx_queue_of(pcontext, i), &pbatch->chains[i],
                                                           pbatch->counts[i]);
        if (cstatus == CORA_STATUS_SUCCESS) {
            pbatch->counts[i] = 0;
        } else {
            result = cstatus;
        }
    }
    return result;
}

cora_status pavo_tx_check_state(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    if (pavo_removed(ppavo)) {
        PAVO_LOG_E("Surprise removed\n");
        return CORA_STATUS_CLOSING;
    }
    const ULONG run_state = pavo_run_state(ppavo);
    if (run_state == PAVO_RUN_STATE_PAUSING || run_state == PAVO_RUN_STATE_PAUSED) {
        PAVO_LOG_E("Adapter state is paused\n");
        return CORA_STATUS_PAUSED;
    }
    if (pavo_reset_in_progress(ppavo)) {
        PAVO_LOG_E("Dot11 reset in progress\n");
        return CORA_STATUS_RESET_IN_PROGRESS;
    }
    if (ppavo->power_transition == PAVO_POWER_TRANSITION_D3) {
        PAVO_LOG_E("SET-PNP D3 is in progress !\n");
        return CORA_STATUS_POWER_STATE_INVALID;
    }
    return CORA_STATUS_SUCCESS;
}

namespace {

// Runs at up to DISPATCH inside the dispatcher, which holds the dispatch flag.
// Copies the frame attached to the packet into its core buffer, completes it to NDIS and hands the buffer to the
// core. A failure before the completion leaves the frame attached (its caller completes it with failure).
cora_status pavo_tx_send_one(pavo_adapter* ppavo, pavo_pkt* ppkt) {
    NET_BUFFER* pnb = ppkt->pos_packet;
    cora_buffer* pcbuf = nullptr;
    cora_status cstatus = pavo_packet_get_field(ppavo, ppkt, &pcbuf);
    if (cstatus != CORA_STATUS_SUCCESS || pcbuf == nullptr) {
        PAVO_ASSERT_TEXT(false, "pcbuf");
        PAVO_LOG_E("Unable to get pavo Tx packet.  cstatus= %s\n", pavo_cora_status_name(cstatus));
        return CORA_STATUS_FAILURE;
    }
    const auto port = static_cast<NDIS_PORT_NUMBER>(reinterpret_cast<ULONG_PTR>(NET_BUFFER_MINIPORT_RESERVED(pnb)[3]));
    if (get_connect_state(ppavo, port) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Send_packet: called when Not connected\n");
        return CORA_STATUS_FAILURE;
    }
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Invalid param ppriv cstatus= %s\n", pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    // The buffer's data size is what its data length is reset to on the free list.
    const ULONG capacity = pcbuf->data_len > PAVO_TX_HEADROOM ? pcbuf->data_len - PAVO_TX_HEADROOM : 0;
    pcbuf->bss_index = ppriv->bss_index;
    pcbuf->data_offset = PAVO_TX_HEADROOM;
    ULONG copied = capacity;
    cstatus = pavo_extract_packet_data(ppavo, ppkt, pcbuf->data + PAVO_TX_HEADROOM, &copied, 0, 0);
    if (cstatus != CORA_STATUS_SUCCESS || copied == 0) {
        PAVO_ASSERT_TEXT(false, "extract");
        PAVO_LOG_E("Unable extract Tx data from OS packet into cora_buffer.  cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        return CORA_STATUS_FAILURE;
    }
    pcbuf->data_len = copied;
    const UCHAR* pframe = pcbuf->data + PAVO_TX_HEADROOM;
    if (pavo_tx_is_eapol(pframe, copied)) {
        ++ppriv->eapol_tx_frames_from_ndis;
        PAVO_LOG_I("EAPOL Type Tx Pkt on port - %d , count: %d\n", static_cast<int>(pavo_port_of(ppriv)),
                   static_cast<int>(ppriv->eapol_tx_frames_from_ndis));
    }
    if (pavo_tx_is_dhcp(pframe, copied)) {
        ++ppriv->dhcp_tx_frames;
        PAVO_LOG_I("DHCP Type Tx Pkt on port - %d , count: %d\n", static_cast<int>(pavo_port_of(ppriv)),
                   static_cast<int>(ppriv->dhcp_tx_frames));
    }
    pcbuf->priority = PAVO_TX_PRIORITY_UNSET;
    UCHAR priority = 0;
    cstatus = classify_packet(ppavo, ppkt, &priority);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("classify_packet Failed.  cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    pcbuf->priority = priority;
    auto* pnbl = static_cast<NET_BUFFER_LIST*>(NET_BUFFER_MINIPORT_RESERVED(pnb)[2]);
    const auto* psend_context = pnbl != nullptr ? static_cast<const DOT11_EXTSTA_SEND_CONTEXT*>(
                                                      NET_BUFFER_LIST_INFO(pnbl, MediaSpecificInformation))
                                                : nullptr;
    pcbuf->tx_control = psend_context != nullptr && psend_context->usExemptionActionType == DOT11_EXEMPT_ALWAYS
                            ? PAVO_TX_CONTROL_EXEMPT
                            : 0;
    // NDIS has its packet back from here on; only the core buffer is in flight.
    ppkt->pos_packet = nullptr;
    pavo_ndis_send_complete(ppavo, pnb, CORA_STATUS_SUCCESS);
    cstatus = cora_send_packet(static_cast<cora_adapter*>(ppavo->pcora), pcbuf);
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        PAVO_LOG_E("cora_send_packet failed.  cstatus= %s\n", pavo_cora_status_name(cstatus));
        return CORA_STATUS_FAILURE;
    }
    return CORA_STATUS_SUCCESS;
}

}  // namespace

namespace {

// One dispatch pass; pavo_tx_dispatch counts it in and out.
cora_status pavo_tx_dispatch_pass(pavo_adapter* ppavo, pavo_tx_context* pcontext) {
    ULONG mask = PAVO_TX_CLASS_ALL;
    bool kick = false;
    bool holding = false;
    bool failed = false;
    pavo_pkt* ppkt = nullptr;
    cora_status cstatus = CORA_STATUS_SUCCESS;
    for (;;) {
        cstatus = pavo_tx_check_state(ppavo);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Tx is stopped.  Returning status= %s\n", pavo_cora_status_name(cstatus));
            break;
        }
        ULONG sta_count = 0;
        for (pavo_list& queue : pcontext->sta_queues) sta_count += pavo_tx_count(&queue);
        const ULONG ap_count = pavo_tx_count(&pcontext->ap_queue);
        const ULONG wfd_count = pavo_tx_count(&pcontext->wfd_queue);
        if (sta_count == 0) mask &= ~PAVO_TX_CLASS_STA;
        if (ap_count == 0) mask &= ~PAVO_TX_CLASS_AP;
        if (wfd_count == 0) mask &= ~PAVO_TX_CLASS_WFD;
        if (mask == 0) {
            // A dispatcher that lost the flag meanwhile left its frame to this one: every queue is looked at again.
            if (InterlockedExchange(&pcontext->dispatch_again, 0) != 0) {
                mask = PAVO_TX_CLASS_ALL;
                continue;
            }
            if (kick) pavo_kick_main_process(ppavo);
            return failed ? CORA_STATUS_FAILURE : CORA_STATUS_SUCCESS;
        }
        // Marked before the try: a holder that releases the flag after this failed try still sees the mark.
        InterlockedExchange(&pcontext->dispatch_again, 1);
        if (InterlockedCompareExchange(&pcontext->dispatch_flag, 1, 0) != 0) {
            pavo_kick_main_process(ppavo);
            return CORA_STATUS_SUCCESS;
        }
        holding = true;

        LIST_ENTRY* pnode = nullptr;
        ULONG klass = (mask & PAVO_TX_CLASS_STA) != 0 ? PAVO_TX_CLASS_STA
                      : (mask & PAVO_TX_CLASS_AP) != 0 ? PAVO_TX_CLASS_AP
                                                        : PAVO_TX_CLASS_WFD;
        // A packet is taken before the frame so that running out of packets leaves every frame queued.
        cstatus = pavo_get_free_tx_packet(ppavo, nullptr, &ppkt);
        if (cstatus != CORA_STATUS_SUCCESS) {
            if (cstatus == CORA_STATUS_EMPTY) kick = true;
            ppkt = nullptr;
            PAVO_LOG_E("Unable to get pavo Tx packet.  cstatus= %s\n", pavo_cora_status_name(cstatus));
            break;
        }
        if (klass == PAVO_TX_CLASS_STA) {
            const UCHAR* porder = pavo_connect_get_wmm_priority_order(ppavo, 0);
            cstatus = CORA_STATUS_FAILURE;
            for (ULONG i = 0; porder != nullptr && i < PAVO_TX_STA_QUEUES; ++i) {
                const UCHAR queue = porder[i];
                // A queue that shows empty is passed without its lock, as if it had been looked at just then.
                if (queue >= PAVO_TX_STA_QUEUES || pavo_tx_count(&pcontext->sta_queues[queue]) == 0) continue;
                if (pavo_list_remove_head(&pcontext->sta_queues[queue], &pnode) == CORA_STATUS_SUCCESS &&
                    pnode != nullptr) {
                    cstatus = CORA_STATUS_SUCCESS;
                    break;
                }
            }
        } else {
            pavo_list* pqueue = klass == PAVO_TX_CLASS_AP ? &pcontext->ap_queue : &pcontext->wfd_queue;
            cstatus = pavo_list_remove_head(pqueue, &pnode);
            if (cstatus == CORA_STATUS_SUCCESS && pnode == nullptr) cstatus = CORA_STATUS_EMPTY;
        }
        if (cstatus != CORA_STATUS_SUCCESS) break;

        // Round robin between the classes.
        if (klass == PAVO_TX_CLASS_STA) {
            mask &= ~PAVO_TX_CLASS_STA;
            mask |= ap_count != 0 ? PAVO_TX_CLASS_AP : wfd_count != 0 ? PAVO_TX_CLASS_WFD : PAVO_TX_CLASS_STA;
        } else if (klass == PAVO_TX_CLASS_AP) {
            mask &= ~PAVO_TX_CLASS_AP;
            mask |= wfd_count != 0 ? PAVO_TX_CLASS_WFD : sta_count != 0 ? PAVO_TX_CLASS_STA : PAVO_TX_CLASS_AP;
        } else {
            mask &= ~PAVO_TX_CLASS_WFD;
            mask |= sta_count != 0 ? PAVO_TX_CLASS_STA : ap_count != 0 ? PAVO_TX_CLASS_AP : PAVO_TX_CLASS_WFD;
        }

        NET_BUFFER* pnb = pavo_tx_net_buffer_of(pnode);
        ppkt->pos_packet = pnb;
        cstatus = pavo_tx_send_one(ppavo, ppkt);
        if (cstatus == CORA_STATUS_SUCCESS) {
            kick = true;
        } else {
            // This frame failed alone (completed to NDIS with failure, or dropped after its completion): it is
            // counted and its packet goes back, and the frames behind it are still sent.
            failed = true;
            pavo_count(&ppavo->tx_failure_count);
            pavo_put_free_tx_packet(ppavo, ppkt, CORA_STATUS_FAILURE);
        }
        InterlockedExchange(&pcontext->dispatch_flag, 0);
        holding = false;
        ppkt = nullptr;
    }
    if (holding) InterlockedExchange(&pcontext->dispatch_flag, 0);
    pavo_count(&ppavo->tx_failure_count);
    if (ppkt != nullptr) pavo_put_free_tx_packet(ppavo, ppkt, CORA_STATUS_FAILURE);
    if (kick) pavo_kick_main_process(ppavo);
    return CORA_STATUS_FAILURE;
}

}  // namespace

// Runs at up to DISPATCH (send handler, USB write completion, main process). One instance handles a frame at a
// time through the dispatch flag; it takes no lock of its own. Every pass is counted while it runs, so a pause can
// wait until none holds a frame it took off a queue.
cora_status pavo_tx_dispatch(pavo_adapter* ppavo) {
    pavo_tx_context* pcontext = pavo_tx_context_of(ppavo);
    if (pcontext == nullptr) return CORA_STATUS_INVAL;
    InterlockedIncrement(&pcontext->dispatchers);
    const cora_status cstatus = pavo_tx_dispatch_pass(ppavo, pcontext);
    InterlockedDecrement(&pcontext->dispatchers);
    return cstatus;
}

void pavo_tx_wait_idle(pavo_adapter* ppavo) {
    pavo_tx_context* pcontext = pavo_tx_context_of(ppavo);
    if (pcontext == nullptr) return;
    while (InterlockedCompareExchange(&pcontext->dispatchers, 0, 0) != 0) NdisMSleep(50);
}

// Runs at up to DISPATCH (the core's send-complete slot).
cora_status pavo_tx_send_complete(pavo_adapter* ppavo, cora_buffer* pcbuf, cora_status cstatus) {
    if (ppavo == nullptr || pcbuf == nullptr) return CORA_STATUS_INVAL;
    if (cstatus == CORA_STATUS_SUCCESS) {
        pavo_count(&ppavo->tx_ok_count);
    } else {
        pavo_count(&ppavo->tx_failure_count);
    }
    pavo_pkt* ppkt = pavo_packet_of_tx_buffer(ppavo, pcbuf);
    if (ppkt == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppkt");
        return CORA_STATUS_SUCCESS;
    }
    if (ppkt->pos_packet != nullptr) {
        NET_BUFFER* pnb = ppkt->pos_packet;
        ppkt->pos_packet = nullptr;
        pavo_ndis_send_complete(ppavo, pnb, CORA_STATUS_SUCCESS);
    }
    pavo_put_free_tx_packet(ppavo, ppkt, cstatus);
    return CORA_STATUS_SUCCESS;
}

// Runs at up to DISPATCH (pause, halt, the 802.11 reset); the queues lock themselves.
cora_status pavo_tx_flush_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_tx_context* pcontext = pavo_tx_context_of(ppavo);
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (pcontext == nullptr || ppriv == nullptr) {
        PAVO_LOG_E("Failed to retrieve pavo_private from ndis port value: %d.  Returning status= %s\n",
                   static_cast<int>(port), pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    switch (ppriv->bss_type) {
        case PAVO_BSS_TYPE_STA:
            for (pavo_list& queue : pcontext->sta_queues) {
                const cora_status cstatus = pavo_tx_flush_list(ppavo, &queue);
                if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
            }
            return CORA_STATUS_SUCCESS;
        case PAVO_BSS_TYPE_UAP: return pavo_tx_flush_list(ppavo, &pcontext->ap_queue);
        case PAVO_BSS_TYPE_WFD: return pavo_tx_flush_list(ppavo, &pcontext->wfd_queue);
        default: return CORA_STATUS_INVAL;
    }
}

cora_status pavo_tx_flush_port_nostatus(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_tx_flush_port(ppavo, port);
    return CORA_STATUS_SUCCESS;
}

BOOLEAN pavo_tx_is_eapol(const UCHAR* pframe, ULONG length) {
    return pavo_frame_has_mark(pframe, length, PAVO_TX_EAPOL_OFFSETS, PAVO_MARKS_EAPOL);
}

BOOLEAN pavo_tx_is_dhcp(const UCHAR* pframe, ULONG length) {
    return pavo_frame_has_mark(pframe, length, PAVO_TX_DHCP_OFFSETS, PAVO_MARKS_DHCP_TO_SERVER);
}
