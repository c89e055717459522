// pavo_packet: transmit packets and their free list, accessors, byte access, 802.11 offsets and classification.
#include "frame/pavo_packet.h"

#include "control/pavo_api.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_shim.h"
#include "platform/interlocked.h"

namespace {

// 802.11 frame control: byte 0 carries type (bits 2-3) and subtype (bits 4-7), byte 1 the DS bits.
constexpr UCHAR PAVO_FC0_TYPE_MASK = 0x0C;
// The type sits in bits 2-3 of byte 0, so a first byte of 0x08 gives (0x08 & 0x0C) >> 2 = 2, and
// 0x88 gives 2 as well, with subtype 0x88 >> 4 = 8.
constexpr UCHAR PAVO_FC0_TYPE_SHIFT = 2;
constexpr UCHAR PAVO_FC1_TO_DS = 0x01;
constexpr UCHAR PAVO_FC1_FROM_DS = 0x02;
constexpr UCHAR PAVO_SUBTYPE_QOS_DATA = 8;
// Subtypes 8 and 9 are the QoS data forms, whose header carries a 2-byte QoS control field after
// the addresses, so the payload starts 2 bytes later.
constexpr UCHAR PAVO_SUBTYPE_QOS_DATA_CF_ACK = 9;
// Frame control (2 bytes) and duration (2 bytes) come first, so address 1 (the destination) starts
// at 4, address 2 at 10 and address 3 at 16; sequence control fills 22-23, which puts address 4 at
// 24.
constexpr ULONG PAVO_DA_OFFSET = 4;
constexpr ULONG PAVO_ADDR2_OFFSET = 10;
constexpr ULONG PAVO_ADDR3_OFFSET = 16;
constexpr ULONG PAVO_ADDR4_OFFSET = 24;
// A header without address 4 ends at 24; with it, 24 + 6 = 30.
constexpr ULONG PAVO_HEADER_LEN = 24;
constexpr ULONG PAVO_HEADER_ADDR4_LEN = 30;
constexpr ULONG PAVO_QOS_CONTROL_LEN = 2;
// Eight bytes are peeked at the payload start, the size of an LLC/SNAP header.
constexpr ULONG PAVO_SNAP_PEEK_LEN = 8;
constexpr ULONG PAVO_MAC_LEN = 6;

}  // namespace

// The receive side is opened before the transmit side in pavo_packet_open, and is closed after it
// in both the failure path and pavo_packet_close.
cora_status pavo_open_rx_resources(pavo_adapter* ppavo, pavo_packet_context* pcontext);
cora_status pavo_close_rx_resources(pavo_adapter* ppavo, pavo_packet_context* pcontext);

namespace {

// The free list is a stack headed by tx_free_top; pushes and pops go through pavo_pkt_stack_push
// and pavo_pkt_stack_pop, never through a lock here.
void pavo_tx_free_push(pavo_packet_context* pcontext, pavo_pkt* ppkt) {
    pavo_pkt_stack_push(&pcontext->tx_free_top, ppkt);
}

// The pop is given the packet table and its count along with the head.
pavo_pkt* pavo_tx_free_pop(pavo_packet_context* pcontext) {
    return pavo_pkt_stack_pop(&pcontext->tx_free_top, pcontext->tx_packets, pcontext->tx_packet_count);
}

}  // namespace

namespace {

// Makes up to `wanted` packets, each with a core buffer of the transmit buffer size; *pmade tells how many.
cora_status pavo_alloc_tx_packets(pavo_packet_context* pcontext, ULONG wanted, ULONG* pmade) {
    ULONG made = 0;
    cora_status cstatus = CORA_STATUS_SUCCESS;
    // The count is capped by the table size: with wanted 64 and a cap of 32, made stops at 32 and
    // the result is CORA_STATUS_RESOURCE.
    for (; made < wanted && made < PAVO_MAX_TX_PACKETS; ++made) {
        pavo_pkt* ppkt = nullptr;
        cstatus = pavo_alloc_memory(sizeof(*ppkt), &ppkt, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
        if (cstatus != CORA_STATUS_SUCCESS) break;
        cora_buffer* pcbuf = nullptr;
        // From the pool, not the receive path's cached buffers, which a transmit packet would hold until close.
        cstatus = pavo_shim::pavo_alloc_cora_buffer(nullptr, pcontext->tx_buf_size, &pcbuf);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Unable to allocate cora buffer.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
            pavo_free_memory(ppkt);
            break;
        }
        // Each buffer starts out covering its full size, the same state pavo_put_free_tx_packet
        // restores on return.
        pcbuf->data_offset = 0;
        pcbuf->data_len = pcontext->tx_buf_size;
        // Numbers are 1-based, so a reserved value of 0 never maps to a packet; the number stored
        // in the buffer's reserved field is how pavo_packet_of_tx_buffer and
        // pavo_put_free_tx_packet find the table slot again.
        ppkt->number = made + 1;
        pcbuf->reserved = ppkt->number;
        ppkt->pcbuf = pcbuf;
        pcontext->tx_packets[made] = ppkt;
        // The count is raised as each slot is filled, so after a failure partway it still matches
        // the filled slots, and the close frees exactly those.
        pcontext->tx_packet_count = made + 1;
        pavo_tx_free_push(pcontext, ppkt);
    }
    *pmade = made;
    // All made gives SUCCESS, some gives RESOURCE, none gives NOMEM; with wanted 0, made equals
    // wanted and SUCCESS comes back.
    if (made == wanted) return CORA_STATUS_SUCCESS;
    return made != 0 ? CORA_STATUS_RESOURCE : CORA_STATUS_NOMEM;
}

cora_status pavo_open_tx_resources(pavo_adapter* ppavo, pavo_packet_context* pcontext) {
    // The free list is emptied before any packet is pushed.
    InterlockedExchange64(&pcontext->tx_free_top, 0);
    cora_status cstatus = CORA_STATUS_SUCCESS;
    // The transmit buffer size is read from the private context of index 0, and every transmit
    // buffer is made with that size.
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.  Returning cstatus= %s...\n", pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    cstatus = pavo_get_max_tx_buf_size(ppriv, &pcontext->tx_buf_size);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to get txbuf_cfg at open time.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    const ULONG wanted = ppavo->reg.num_tx_buffer;
    ULONG made = 0;
    cstatus = pavo_alloc_tx_packets(pcontext, wanted, &made);
    // This is tested before the status, so having no packets at all fails the open even when the
    // registry asked for none and the allocation reported SUCCESS.
    if (made == 0) {
        PAVO_LOG_E("Cannot allocate *ANY* Tx packets at init time.  Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_NOMEM));
        return CORA_STATUS_NOMEM;
    }
    // A partial allocation only warns; the module runs with the packets it got.
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_W("Cannot allocate all the Tx packets at init time.  Allocated= %d; Wanted= %d.  Returning cstatus= %s\n",
                   static_cast<int>(made), static_cast<int>(wanted), pavo_cora_status_name(cstatus));
    }
    return CORA_STATUS_SUCCESS;
}

// Runs after the core was shut down: every transmit packet is released through the table, so a packet the core
// never handed back is freed as well as those on the free list.
cora_status pavo_close_tx_resources(pavo_adapter* ppavo, pavo_packet_context* pcontext) {
    // The free list is dropped without popping, since the table reaches every packet, whether it
    // is free or still out.
    InterlockedExchange64(&pcontext->tx_free_top, 0);
    for (ULONG i = 0; i < pcontext->tx_packet_count; ++i) {
        pavo_pkt* ppkt = pcontext->tx_packets[i];
        // A slot can be empty, so it is skipped.
        if (ppkt == nullptr) continue;
        pcontext->tx_packets[i] = nullptr;
        if (ppkt->pcbuf != nullptr) pavo_shim::pavo_free_cora_buffer(ppavo, ppkt->pcbuf);
        pavo_free_memory(ppkt);
    }
    // With the count at zero, any packet number is out of range, so pavo_put_free_tx_packet and
    // pavo_packet_of_tx_buffer refuse it.
    pcontext->tx_packet_count = 0;
    return CORA_STATUS_SUCCESS;
}

}  // namespace

// Order: allocate the context, open receive, open transmit, then publish the context as the packet
// module handle; each later step runs only if the earlier ones succeeded.
cora_status pavo_packet_open(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    pavo_packet_context* pcontext = nullptr;
    cora_status cstatus = pavo_alloc_memory(sizeof(*pcontext), &pcontext, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate memory for the Packet module context.  Returning status= %s\n",
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // The slot is published last: buffer frees on other processors use the caches as soon as they find it.
    cstatus = pavo_open_rx_resources(ppavo, pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot open Rx resources for the Packet module context.  Returning status= %s\n",
                   pavo_cora_status_name(cstatus));
    } else {
        cstatus = pavo_open_tx_resources(ppavo, pcontext);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot open Tx resources for the Packet module context.  Returning status= %s\n",
                       pavo_cora_status_name(cstatus));
        }
    }
    if (cstatus == CORA_STATUS_SUCCESS) {
        cstatus = pavo_set_module_handle(ppavo, PAVO_MODULE_ID_PACKET, pcontext);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot set module handle for the Packet module context.  Returning status= %s\n",
                       pavo_cora_status_name(cstatus));
        }
    }
    // Both closes run whichever step failed; the transmit close walks only tx_packet_count slots,
    // so it frees only the packets that were made.
    if (cstatus != CORA_STATUS_SUCCESS) {
        // Never published: the module's close finds nothing, so what the open made goes here.
        pavo_close_tx_resources(ppavo, pcontext);
        pavo_close_rx_resources(ppavo, pcontext);
        pavo_free_memory(pcontext);
    }
    return cstatus;
}

// A module that was never opened (the boot-loader path ends the open early) has nothing to close.
cora_status pavo_packet_close(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    // The slot is read directly: null means never opened and PAVO_MODULE_HANDLE_EMPTY means
    // already closed, so a second close returns CORA_STATUS_EMPTY and does not free twice.
    const PVOID pslot = ppavo->module_handles[PAVO_MODULE_ID_PACKET];
    if (pslot == nullptr || pslot == PAVO_MODULE_HANDLE_EMPTY) return CORA_STATUS_EMPTY;
    pavo_packet_context* pcontext = pavo_packet_context_of(ppavo);
    if (pcontext == nullptr) {
        PAVO_LOG_E("Cannot get Packet module context.  Returning status= %s\n", pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    // Withdrawn first, so that a buffer freed from now on is not kept in a cache that is closing.
    cora_status cstatus = pavo_set_module_handle(ppavo, PAVO_MODULE_ID_PACKET, PAVO_MODULE_HANDLE_EMPTY);
    // A failure to withdraw is only logged, and the close goes on.
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to set Packet module context to INVALID at close time  Returning status= %s\n",
                   pavo_cora_status_name(cstatus));
    }
    // Transmit is closed before receive, the reverse of the open order.
    cstatus = pavo_close_tx_resources(ppavo, pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to close the Tx resources.  Returning status= %s\n", pavo_cora_status_name(cstatus));
    }
    cstatus = pavo_close_rx_resources(ppavo, pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to close the Rx resources.  Returning status= %s\n", pavo_cora_status_name(cstatus));
    }
    cstatus = pavo_free_memory(pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot free Packet memory.  Returning status= %s\n", pavo_cora_status_name(cstatus));
    }
    // Every failure after the slot check is logged but not returned, so a close that reaches this
    // point reports success.
    return CORA_STATUS_SUCCESS;
}

// Reset keeps all packets and buffers as they are; it only checks the adapter pointer.
cora_status pavo_packet_reset(pavo_adapter* ppavo) { return ppavo == nullptr ? CORA_STATUS_INVAL : CORA_STATUS_SUCCESS; }

// Runs at up to DISPATCH; lock-free.
cora_status pavo_get_free_tx_packet(pavo_adapter* ppavo, NET_BUFFER* pnb, pavo_pkt** pppkt) {
    pavo_packet_context* pcontext = pavo_packet_context_of(ppavo);
    if (pcontext == nullptr || pppkt == nullptr) return CORA_STATUS_INVAL;
    pavo_pkt* ppkt = pavo_tx_free_pop(pcontext);
    // CORA_STATUS_EMPTY means every transmit packet is out; nothing waits for one to come back.
    if (ppkt == nullptr) return CORA_STATUS_EMPTY;
    // The NET_BUFFER stays attached until pavo_put_free_tx_packet completes it or
    // pavo_packet_take_field detaches it.
    ppkt->pos_packet = pnb;
    *pppkt = ppkt;
    return CORA_STATUS_SUCCESS;
}

// Runs at up to DISPATCH; lock-free.
cora_status pavo_put_free_tx_packet(pavo_adapter* ppavo, pavo_pkt* ppkt, cora_status cstatus) {
    pavo_packet_context* pcontext = pavo_packet_context_of(ppavo);
    if (pcontext == nullptr || ppkt == nullptr) return CORA_STATUS_INVAL;
    // The pointer is cleared before the send is completed to NDIS with the given status, so a
    // packet is completed at most once.
    if (ppkt->pos_packet != nullptr) {
        NET_BUFFER* pnb = ppkt->pos_packet;
        ppkt->pos_packet = nullptr;
        pavo_ndis_send_complete(ppavo, pnb, cstatus);
    }
    // The buffer is set back to full size at offset 0, and its number is written again, because
    // the core may have changed the offset, length or reserved field while the packet was in use.
    if (ppkt->pcbuf != nullptr) {
        ppkt->pcbuf->data_offset = 0;
        ppkt->pcbuf->data_len = pcontext->tx_buf_size;
        ppkt->pcbuf->reserved = ppkt->number;
    }
    // The packet must be the one its number names in the table: number 1..tx_packet_count and
    // tx_packets[number - 1] == ppkt; after close the count is 0, so every packet fails here.
    if (ppkt->number == 0 || ppkt->number > pcontext->tx_packet_count || pcontext->tx_packets[ppkt->number - 1] != ppkt) {
        PAVO_ASSERT_TEXT(false, "a transmit packet of the table");
        return CORA_STATUS_INVAL;
    }
    pavo_tx_free_push(pcontext, ppkt);
    return CORA_STATUS_SUCCESS;
}

// Maps a core buffer back to its transmit packet: a reserved value of 3 reads tx_packets[2], and
// the packet is returned only if its pcbuf is this very buffer, so a buffer with a matching number
// that is not a transmit buffer gives null.
pavo_pkt* pavo_packet_of_tx_buffer(pavo_adapter* ppavo, const cora_buffer* pcbuf) {
    pavo_packet_context* pcontext = pavo_packet_context_of(ppavo);
    if (pcontext == nullptr || pcbuf == nullptr) return nullptr;
    const ULONG number = pcbuf->reserved;
    if (number == 0 || number > pcontext->tx_packet_count) return nullptr;
    pavo_pkt* ppkt = pcontext->tx_packets[number - 1];
    return ppkt != nullptr && ppkt->pcbuf == pcbuf ? ppkt : nullptr;
}

cora_status pavo_packet_get_field(pavo_adapter* ppavo, pavo_pkt* ppkt, cora_buffer** ppcbuf) {
    if (ppavo == nullptr || ppkt == nullptr || ppcbuf == nullptr) return CORA_STATUS_INVAL;
    *ppcbuf = ppkt->pcbuf;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_packet_take_field(pavo_adapter* ppavo, pavo_pkt* ppkt, NET_BUFFER** ppnb, BOOLEAN detach) {
    if (ppavo == nullptr || ppkt == nullptr || ppnb == nullptr) return CORA_STATUS_INVAL;
    *ppnb = ppkt->pos_packet;
    // Once detached, pavo_put_free_tx_packet no longer completes this NET_BUFFER, so completing it
    // falls to the caller.
    if (detach) ppkt->pos_packet = nullptr;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_packet_from_net_buffer(pavo_adapter* ppavo, NET_BUFFER* pnb, pavo_pkt** pppkt) {
    if (ppavo == nullptr || pnb == nullptr || pppkt == nullptr) return CORA_STATUS_INVAL;
    *pppkt = static_cast<pavo_pkt*>(NET_BUFFER_MINIPORT_RESERVED(pnb)[0]);
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_packet_get_nbl(pavo_adapter* ppavo, NET_BUFFER* pnb, NET_BUFFER_LIST** ppnbl) {
    if (ppavo == nullptr || pnb == nullptr || ppnbl == nullptr) return CORA_STATUS_INVAL;
    *ppnbl = static_cast<NET_BUFFER_LIST*>(NET_BUFFER_MINIPORT_RESERVED(pnb)[1]);
    return CORA_STATUS_SUCCESS;
}

pavo_pkt* pavo_packet_of_net_buffer(NET_BUFFER* pnb) {
    if (pnb == nullptr) return nullptr;
    return static_cast<pavo_pkt*>(NET_BUFFER_MINIPORT_RESERVED(pnb)[0]);
}

cora_status pavo_packet_total_length(pavo_adapter* ppavo, pavo_pkt* ppkt, ULONG* plength) {
    if (ppavo == nullptr || ppkt == nullptr || plength == nullptr) return CORA_STATUS_INVAL;
    ULONG total = 0;
    // Sums the data lengths along the chain that starts at pos_packet; an empty chain gives 0.
    for (NET_BUFFER* pnb = ppkt->pos_packet; pnb != nullptr; pnb = NET_BUFFER_NEXT_NB(pnb)) {
        const ULONG length = NET_BUFFER_DATA_LENGTH(pnb);
        // A ULONG sum that wraps comes out smaller than before: 0xFFFFFFF0 + 0x20 gives 0x10, so
        // the call fails instead of reporting a short length.
        if (total + length < total) return CORA_STATUS_INVALID_LENGTH;
        total += length;
    }
    *plength = total;
    return CORA_STATUS_SUCCESS;
}

BOOLEAN pavo_packet6_check_packet_list(NET_BUFFER_LIST* pnbl) {
    // Only a null list is refused; a non-null one is not examined.
    if (pnbl == nullptr) {
        PAVO_ASSERT_TEXT(false, "pos_packet_list");
        return FALSE;
    }
    return TRUE;
}

namespace {

// Copies count bytes from offset of the NET_BUFFER chain. An MDL that cannot be mapped, or a chain shorter than
// its lengths claim, stops the copy with a failure.
cora_status pavo_packet6_extract_bytes(NET_BUFFER* pfirst, UCHAR* pdest, ULONG offset, ULONG count, ULONG* pcopied) {
    ULONG copied = 0;
    ULONG skip = offset;
    for (NET_BUFFER* pnb = pfirst; pnb != nullptr && copied < count; pnb = NET_BUFFER_NEXT_NB(pnb)) {
        ULONG nb_left = NET_BUFFER_DATA_LENGTH(pnb);
        // A NET_BUFFER whose data lies wholly before the offset is skipped, and its length is
        // taken off the offset.
        if (skip >= nb_left) {
            skip -= nb_left;
            continue;
        }
        // A NET_BUFFER's data begins DataOffset bytes into its MDL chain, so with a data offset of
        // 14 and 10 bytes still to skip, the first 24 bytes of the chain are passed over.
        ULONG mdl_skip = NET_BUFFER_DATA_OFFSET(pnb) + skip;
        nb_left -= skip;
        skip = 0;
        for (MDL* pmdl = NET_BUFFER_FIRST_MDL(pnb); pmdl != nullptr && nb_left != 0 && copied < count;
             pmdl = pmdl->Next) {
            const ULONG mdl_bytes = MmGetMdlByteCount(pmdl);
            if (mdl_skip >= mdl_bytes) {
                mdl_skip -= mdl_bytes;
                continue;
            }
            const auto* psource = static_cast<const UCHAR*>(MmGetSystemAddressForMdlSafe(pmdl, 16));
            // On a mapping failure, *pcopied tells how much was already written to pdest.
            if (psource == nullptr) {
                *pcopied = copied;
                return CORA_STATUS_RESOURCE;
            }
            // Each copy is bounded three ways: what is left in this MDL, what is left of this
            // NET_BUFFER's data, and what is left of the request.
            ULONG take = mdl_bytes - mdl_skip;
            if (take > nb_left) take = nb_left;
            if (take > count - copied) take = count - copied;
            __builtin_memcpy(pdest + copied, psource + mdl_skip, take);
            copied += take;
            nb_left -= take;
            mdl_skip = 0;
        }
    }
    *pcopied = copied;
    // A chain that ends early leaves copied below count and gives INVALID_LENGTH, with the partial
    // count reported.
    return copied == count ? CORA_STATUS_SUCCESS : CORA_STATUS_INVALID_LENGTH;
}

}  // namespace

// Runs at up to DISPATCH.
cora_status pavo_extract_packet_data(pavo_adapter* ppavo, pavo_pkt* ppkt, UCHAR* pdest, ULONG* pdest_size,
                                     ULONG offset, ULONG count) {
    if (ppavo == nullptr || ppkt == nullptr || pdest == nullptr || pdest_size == nullptr) return CORA_STATUS_INVAL;
    ULONG length = 0;
    // A packet with no NET_BUFFER attached is refused.
    cora_status cstatus = ppkt->pos_packet != nullptr ? pavo_packet_total_length(ppavo, ppkt, &length)
                                                      : CORA_STATUS_INVAL;
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get packet size from packet.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // An offset equal to the length is allowed; with a count of 0 it extracts nothing and
    // succeeds.
    if (offset > length) return CORA_STATUS_INVAL;
    // A count of 0 means "to the end": length 100 and offset 30 give 70 bytes.
    if (count == 0) count = length - offset;
    // Comparing against length - offset, which cannot underflow after the check above, avoids the
    // wrap that offset + count could give.
    if (count > length - offset) {
        PAVO_LOG_E("Number of bytes to extract is greater than the packet size less offset [ %d > %d - %d ]!  "
                   "Returning cstatus= %s\n",
                   static_cast<int>(count), static_cast<int>(length), static_cast<int>(offset),
                   pavo_cora_status_name(CORA_STATUS_INVALID_LENGTH));
        return CORA_STATUS_INVALID_LENGTH;
    }
    // When the request exceeds the output buffer, *pdest_size is left unchanged.
    if (count > *pdest_size) {
        PAVO_LOG_E("Output buffer size is too small for extracted data. [ %d > %d ]!  Returning cstatus= %s\n",
                   static_cast<int>(count), static_cast<int>(*pdest_size), pavo_cora_status_name(CORA_STATUS_NOMEM));
        return CORA_STATUS_NOMEM;
    }
    ULONG copied = 0;
    cstatus = pavo_packet6_extract_bytes(ppkt->pos_packet, pdest, offset, count, &copied);
    *pdest_size = copied;
    return cstatus;
}

// Logs which bound was broken, the offset or the count, and always returns INVALID_LENGTH.
cora_status pavo_refuse_peek(ULONG offset, ULONG count, ULONG length) {
    if (offset > length) {
        PAVO_LOG_E("Offset is greater than the packet size [ %d > %d ]!  Returning cstatus= %s\n",
                   static_cast<int>(offset), static_cast<int>(length),
                   pavo_cora_status_name(CORA_STATUS_INVALID_LENGTH));
    } else {
        PAVO_LOG_E("Number of bytes to peek is greater than the packet size less offset [ %d > %d - %d ]!  "
                   "Returning cstatus= %s\n",
                   static_cast<int>(count), static_cast<int>(length), static_cast<int>(offset),
                   pavo_cora_status_name(CORA_STATUS_INVALID_LENGTH));
    }
    return CORA_STATUS_INVALID_LENGTH;
}

// The destination is address 1, always at offset 4 whatever the DS bits say.
cora_status pavo_packet6_get_da_offset(ULONG* poffset) {
    if (poffset == nullptr) return CORA_STATUS_INVAL;
    *poffset = PAVO_DA_OFFSET;
    return CORA_STATUS_SUCCESS;
}

namespace {

// The source address and payload offsets the frame-control bytes give.
void pavo_sa_and_payload_offsets(const UCHAR* pfc, ULONG* psa_offset, ULONG* ppayload_offset) {
    const bool from_ds = (pfc[1] & PAVO_FC1_FROM_DS) != 0;
    const bool to_ds = (pfc[1] & PAVO_FC1_TO_DS) != 0;
    // FromDS clear (whatever ToDS is): source in address 2 and a 24-byte header; both bits set:
    // source in address 4 and a 30-byte header; FromDS alone: source in address 3 and a 24-byte
    // header.
    if (!from_ds) {
        *psa_offset = PAVO_ADDR2_OFFSET;
        *ppayload_offset = PAVO_HEADER_LEN;
    } else if (to_ds) {
        *psa_offset = PAVO_ADDR4_OFFSET;
        *ppayload_offset = PAVO_HEADER_ADDR4_LEN;
    } else {
        *psa_offset = PAVO_ADDR3_OFFSET;
        *ppayload_offset = PAVO_HEADER_LEN;
    }
    // The subtype is the top nibble of byte 0: for 0x88 it is 8, so a frame with FromDS alone gets
    // source offset 16 and payload offset 24 + 2 = 26.
    const UCHAR subtype = static_cast<UCHAR>(pfc[0] >> 4);
    if (subtype == PAVO_SUBTYPE_QOS_DATA || subtype == PAVO_SUBTYPE_QOS_DATA_CF_ACK) {
        *ppayload_offset += PAVO_QOS_CONTROL_LEN;
    }
}

UCHAR pavo_frame_type_of(const UCHAR* pfc) {
    return static_cast<UCHAR>((pfc[0] & PAVO_FC0_TYPE_MASK) >> PAVO_FC0_TYPE_SHIFT);
}

// never skips the source and payload, always resolves them, and data_only resolves them only for
// data frames.
enum class pavo_addresses { never, always, data_only };

// The most of a frame any header look reads: the longest header form, its QoS control field and the SNAP header.
constexpr ULONG PAVO_HEADER_LOOK_MAX = PAVO_HEADER_ADDR4_LEN + PAVO_QOS_CONTROL_LEN + PAVO_SNAP_PEEK_LEN;

// One look at a frame's header in the order pavo_get_packet_info gives: the destination (whose peek also covers
// the frame-control bytes), then the source and payload when asked for, then the address kind, type and encryption.
// A frame that holds the longest form passes every peek's bound at once; a shorter one is peeked piece by piece.
// Inline: every received frame is looked at.
[[gnu::always_inline]] inline cora_status pavo_read_header(pavo_adapter* ppavo, cora_buffer* pcbuf, pavo_addresses addresses, pavo_rx_header* pheader) {
    // The test is made on data_len alone: 30 + 2 + 8 = 40 bytes or more takes the direct-pointer
    // path.
    const bool whole = pcbuf->data_len >= PAVO_HEADER_LOOK_MAX;
    // In the direct path, the destination pointer is worked out from the buffer without a peek.
    UCHAR* pda = pcbuf->data + pcbuf->data_offset + PAVO_DA_OFFSET;
    if (!whole) {
        const cora_status cstatus = pavo_peek_packet_data(ppavo, pcbuf, &pda, PAVO_DA_OFFSET, PAVO_MAC_LEN);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot peek data in packet.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
            return cstatus;
        }
    }
    // The frame-control bytes are found by stepping back 4 bytes from the destination.
    UCHAR* pfc = pda - PAVO_DA_OFFSET;
    pheader->pda = pda;
    pheader->type = pavo_frame_type_of(pfc);
    if (addresses == pavo_addresses::always ||
        (addresses == pavo_addresses::data_only && pheader->type == PAVO_FRAME_TYPE_DATA)) {
        ULONG sa_offset = 0;
        ULONG payload_offset = 0;
        pavo_sa_and_payload_offsets(pfc, &sa_offset, &payload_offset);
        // In the direct path both offsets fall inside the 40 bytes already known to be there, so
        // the pointers are formed without a peek.
        if (whole) {
            pheader->psa = pfc + sa_offset;
            pheader->ppayload = pfc + payload_offset;
        } else {
            cora_status cstatus = pavo_peek_packet_data(ppavo, pcbuf, &pheader->psa, sa_offset, PAVO_MAC_LEN);
            if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
            // The payload peek covers the 8 SNAP bytes, so a frame too short to hold them fails
            // here.
            cstatus = pavo_peek_packet_data(ppavo, pcbuf, &pheader->ppayload, payload_offset, PAVO_SNAP_PEEK_LEN);
            if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
        }
    }
    // The group bit is the low bit of the destination's first byte; only a group address is
    // checked for broadcast, so exactly one of the three flags is set.
    const bool unicast = (pda[0] & 0x01) == 0;
    const bool broadcast = !unicast && pavo_is_broadcast_mac(pda);
    pheader->unicast = unicast ? 1 : 0;
    pheader->multicast = !unicast && !broadcast ? 1 : 0;
    pheader->broadcast = broadcast ? 1 : 0;
    // The flag is set only when rx_flags is zero; any nonzero value marks the frame as not
    // encrypted.
    pheader->encrypted = pcbuf->rx_flags == 0 ? 1 : 0;
    return CORA_STATUS_SUCCESS;
}

}  // namespace

cora_status pavo_packet6_get_sa_and_payload_offset(pavo_adapter* ppavo, cora_buffer* pcbuf, ULONG* psa_offset,
                                                   ULONG* ppayload_offset) {
    if (psa_offset == nullptr || ppayload_offset == nullptr) return CORA_STATUS_INVAL;
    UCHAR* pfc = nullptr;
    // Two bytes are enough, because the offsets depend only on the frame-control bytes.
    const cora_status cstatus = pavo_peek_packet_data(ppavo, pcbuf, &pfc, 0, 2);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot peek data in packet.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    pavo_sa_and_payload_offsets(pfc, psa_offset, ppayload_offset);
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_packet6_get_frame_type(pavo_adapter* ppavo, cora_buffer* pcbuf, UCHAR* ptype) {
    if (ptype == nullptr) return CORA_STATUS_INVAL;
    UCHAR* pfc = nullptr;
    // One byte is enough, because the type lives in byte 0.
    const cora_status cstatus = pavo_peek_packet_data(ppavo, pcbuf, &pfc, 0, 1);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    *ptype = pavo_frame_type_of(pfc);
    return CORA_STATUS_SUCCESS;
}

// Runs at DISPATCH inside the main process.
cora_status pavo_get_packet_info(pavo_adapter* ppavo, cora_buffer* pcbuf, UCHAR** ppda, UCHAR** ppsa,
                                 UCHAR* punicast, UCHAR* pmulticast, UCHAR* pbroadcast, UCHAR* ptype,
                                 UCHAR* pencrypted, UCHAR** pppayload) {
    if (ppavo == nullptr || pcbuf == nullptr) return CORA_STATUS_INVAL;
    // Zero-initialized, so the source and payload stay null when they are not resolved.
    pavo_rx_header header{};
    // The source and payload are resolved only if the caller asks for one of them, which saves
    // their peeks on short frames.
    const bool addresses = ppsa != nullptr || pppayload != nullptr;
    const cora_status cstatus =
        pavo_read_header(ppavo, pcbuf, addresses ? pavo_addresses::always : pavo_addresses::never, &header);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    if (ppda != nullptr) *ppda = header.pda;
    if (ppsa != nullptr) *ppsa = header.psa;
    if (pppayload != nullptr) *pppayload = header.ppayload;
    if (punicast != nullptr) *punicast = header.unicast;
    if (pmulticast != nullptr) *pmulticast = header.multicast;
    if (pbroadcast != nullptr) *pbroadcast = header.broadcast;
    if (ptype != nullptr) *ptype = header.type;
    if (pencrypted != nullptr) *pencrypted = header.encrypted;
    return CORA_STATUS_SUCCESS;
}

// Runs at DISPATCH inside the main process.
cora_status pavo_get_rx_header(pavo_adapter* ppavo, cora_buffer* pcbuf, pavo_rx_header* pheader) {
    if (ppavo == nullptr || pcbuf == nullptr || pheader == nullptr) return CORA_STATUS_INVAL;
    *pheader = pavo_rx_header{};
    return pavo_read_header(ppavo, pcbuf, pavo_addresses::data_only, pheader);
}

// Runs at up to DISPATCH. The WMM priority of the wireless tag form (bits 16-18), not the 802.1Q one.
cora_status pavo_packet6_get_user_priority(pavo_adapter* ppavo, NET_BUFFER* pnb, UCHAR* ppriority) {
    if (ppavo == nullptr || pnb == nullptr || ppriority == nullptr) return CORA_STATUS_INVAL;
    // The NET_BUFFER_LIST is taken from slot 2 of the miniport-reserved area; an empty slot fails
    // the call.
    auto* pnbl = static_cast<NET_BUFFER_LIST*>(NET_BUFFER_MINIPORT_RESERVED(pnb)[2]);
    if (pnbl == nullptr) {
        PAVO_LOG_E("PAVO_OS_PACKET_NBL_REFERENCE Failed!  Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    NDIS_NET_BUFFER_LIST_8021Q_INFO info{};
    // The whole 802.1Q info value is read from the list, and the priority is taken from its
    // wireless tag view.
    info.Value = NET_BUFFER_LIST_INFO(pnbl, Ieee8021QNetBufferListInfo);
    *ppriority = static_cast<UCHAR>(info.WLanTagHeader.WMMInfo);
    return CORA_STATUS_SUCCESS;
}

cora_status classify_packet(pavo_adapter* ppavo, pavo_pkt* ppkt, UCHAR* ppriority) {
    if (ppavo == nullptr || ppkt == nullptr || ppriority == nullptr) return CORA_STATUS_INVAL;
    // A packet with no NET_BUFFER attached is refused by the callee with INVAL, and the failure is
    // logged here and passed on.
    const cora_status cstatus = pavo_packet6_get_user_priority(ppavo, ppkt->pos_packet, ppriority);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("derive_user_priority_from_packet Failed.  cstatus= %s\n", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

// Logs the refusal and returns FALSE; it takes no arguments and changes no state.
BOOLEAN pavo_frame_mark_refused() {
    PAVO_LOG_E("Invalid params\n");
    return FALSE;
}
