// pavo_packet6: receive packets with their NET_BUFFER_LISTs, wrapping received core buffers and taking them back.
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_packet.h"
#include "frame/pavo_rx.h"
#include "frame/pavo_shim.h"
#include "frame/pavo_usb.h"
#include "platform/interlocked.h"
#include "platform/ndis_driver.h"

namespace {

constexpr ULONG PAVO_POOL_TAG = 0x4F564150;  // "PAVO" as it reads
constexpr USHORT PAVO_RECV_CONTEXT_SIZE = 48;
// Receive filters whose frames go up raw on a network-monitor port.
constexpr ULONG PAVO_NDIS_RAW_FILTERS = 0x00410000;

cora_status pavo_packet6_alloc_nbl_pool(pavo_adapter* ppavo, pavo_packet_context* pcontext) {
    NET_BUFFER_LIST_POOL_PARAMETERS params{};
    params.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    params.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    params.Header.Size = NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    params.ProtocolId = NDIS_PROTOCOL_ID_DEFAULT;
    params.fAllocateNetBuffer = TRUE;
    params.ContextSize = 0;
    params.PoolTag = PAVO_POOL_TAG;
    params.DataSize = 0;
    pcontext->nbl_pool = NdisAllocateNetBufferListPool(ppavo->ndis_adapter_handle, &params);
    if (pcontext->nbl_pool == nullptr) {
        PAVO_LOG_E("Cannot allocate OS packet list pool for Rx. Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_RESOURCE));
        return CORA_STATUS_RESOURCE;
    }
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_packet6_alloc_rx_resources(pavo_adapter* ppavo, pavo_packet_context* pcontext, ULONG wanted) {
    cora_status cstatus = pavo_packet6_alloc_nbl_pool(ppavo, pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate OS resources.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    for (ULONG i = 0; i < wanted && i < PAVO_MAX_RX_PACKETS; ++i) {
        pavo_pkt* ppkt = nullptr;
        cstatus = pavo_alloc_memory(sizeof(*ppkt), &ppkt, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
        if (cstatus != CORA_STATUS_SUCCESS) break;
        NET_BUFFER_LIST* pnbl = NdisAllocateNetBufferAndNetBufferList(pcontext->nbl_pool, 0, 0, nullptr, 0, 0);
        if (pnbl == nullptr) {
            pavo_free_memory(ppkt);
            cstatus = CORA_STATUS_RESOURCE;
            break;
        }
        pnbl->SourceHandle = ppavo->ndis_adapter_handle;
        NET_BUFFER* pnb = NET_BUFFER_LIST_FIRST_NB(pnbl);
        ppkt->pos_packet = pnb;
        NET_BUFFER_MINIPORT_RESERVED(pnb)[0] = ppkt;
        NET_BUFFER_MINIPORT_RESERVED(pnb)[1] = pnbl;
        ppkt->number = i + 1;
        pcontext->rx_packets[i] = ppkt;
        pcontext->rx_packet_count = i + 1;
        pavo_pkt_stack_push(&pcontext->rx_free_top, ppkt);
    }
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate Rx packets.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

// Enough reads for every posted read and as many again; a copy for every receive packet.
constexpr ULONG PAVO_RX_READS_CACHED = (PAVO_USB_MAX_RX_DATA_URB + 2) * 2;
constexpr ULONG PAVO_RX_BUFFER_ALIGN = 16;

// A failed allocation leaves the cache without a block: the receive path then allocates as it goes. A buffer whose
// MDL could not be made gets one per frame.
void pavo_buffer_cache_open(pavo_adapter* ppavo, pavo_buffer_cache* pcache, ULONG data_size, ULONG count) {
    InterlockedExchange64(&pcache->free_top, 0);
    pcache->data_size = data_size;
    pcache->stride = (static_cast<ULONG>(sizeof(cora_buffer)) + data_size + PAVO_RX_BUFFER_ALIGN - 1) &
                     ~(PAVO_RX_BUFFER_ALIGN - 1);
    pcache->count = count < PAVO_MAX_CACHED_BUFFERS ? count : PAVO_MAX_CACHED_BUFFERS;
    // Both factors are bounded (a read's size, PAVO_MAX_CACHED_BUFFERS): the block stays under 5 MB.
    const ULONG total = pcache->stride * pcache->count;
    pcache->pblock = nullptr;
    if (total == 0 || pavo_alloc_memory(total, &pcache->pblock, FALSE, PAVO_MEM_DEFAULT_ALIGNMENT) != CORA_STATUS_SUCCESS) {
        pcache->pblock = nullptr;
        pcache->count = 0;
        return;
    }
    for (ULONG number = pcache->count; number != 0; --number) {
        cora_buffer* pcbuf = pavo_buffer_cache_buffer(pcache, number);
        pcache->mdls[number - 1] = NdisAllocateMdl(ppavo->ndis_adapter_handle, pcbuf + 1, data_size);
        pavo_buffer_cache_push(pcache, number);
    }
}

// Runs after the USB transport and the core have given every buffer back.
void pavo_buffer_cache_close(pavo_buffer_cache* pcache) {
    InterlockedExchange64(&pcache->free_top, 0);
    for (ULONG i = 0; i < pcache->count; ++i) {
        if (pcache->mdls[i] != nullptr) NdisFreeMdl(pcache->mdls[i]);
        pcache->mdls[i] = nullptr;
    }
    if (pcache->pblock != nullptr) pavo_free_memory(pcache->pblock);
    pcache->pblock = nullptr;
    pcache->count = 0;
}

// The cached MDL that covers the frame of a buffer cut from a cache, with the frame's offset into it; null for any
// other buffer, a buffer whose MDL could not be made, or a frame the core moved out of the buffer's own data area.
[[gnu::always_inline]] inline MDL* pavo_buffer_cache_mdl(pavo_packet_context* pcontext, const cora_buffer* pcbuf,
                                                        const UCHAR* pframe, ULONG length, ULONG* poffset) {
    pavo_buffer_cache* pcache = nullptr;
    const ULONG number = pavo_buffer_cache_locate(pcontext, pcbuf, &pcache);
    if (number == 0) return nullptr;
    const ULONG_PTR offset = reinterpret_cast<ULONG_PTR>(pframe) - reinterpret_cast<ULONG_PTR>(pcbuf + 1);
    if (offset > pcache->data_size || length > pcache->data_size - offset) return nullptr;
    // Without its MDL the caller makes one over the frame alone, which starts at offset 0.
    MDL* pmdl = pcache->mdls[number - 1];
    if (pmdl != nullptr) *poffset = static_cast<ULONG>(offset);
    return pmdl;
}

}  // namespace

cora_status pavo_open_rx_resources(pavo_adapter* ppavo, pavo_packet_context* pcontext) {
    InterlockedExchange64(&pcontext->rx_free_top, 0);
    pcontext->rx_packet_count = 0;
    pavo_buffer_cache_open(ppavo, &pcontext->rx_buffers[0], PAVO_USB_DATA_RX_SIZE, PAVO_RX_READS_CACHED);
    pavo_buffer_cache_open(ppavo, &pcontext->rx_buffers[1], PAVO_RX_COPY_DATA_SIZE, ppavo->reg.num_rx_buffer);
    return pavo_packet6_alloc_rx_resources(ppavo, pcontext, ppavo->reg.num_rx_buffer);
}

// Only packets on the free stack are released; the pool goes once the stack is empty.
cora_status pavo_close_rx_resources(pavo_adapter* /*ppavo*/, pavo_packet_context* pcontext) {
    for (pavo_buffer_cache& cache : pcontext->rx_buffers) pavo_buffer_cache_close(&cache);
    for (;;) {
        pavo_pkt* ppkt = pavo_pkt_stack_pop(&pcontext->rx_free_top, pcontext->rx_packets, pcontext->rx_packet_count);
        if (ppkt == nullptr) break;
        pcontext->rx_packets[ppkt->number - 1] = nullptr;
        if (ppkt->pos_packet == nullptr) {
            PAVO_ASSERT_TEXT(false, "pos_packet");
        } else {
            auto* pnbl = static_cast<NET_BUFFER_LIST*>(NET_BUFFER_MINIPORT_RESERVED(ppkt->pos_packet)[1]);
            if (pnbl != nullptr) NdisFreeNetBufferList(pnbl);
        }
        pavo_free_memory(ppkt);
    }
    if (pcontext->nbl_pool != nullptr) {
        NdisFreeNetBufferListPool(pcontext->nbl_pool);
        pcontext->nbl_pool = nullptr;
    }
    return CORA_STATUS_SUCCESS;
}

namespace {

// Wraps the packet's core buffer for ppriv, the interface of its BSS index: the frame is the buffer's data from its
// data offset, data-length bytes. Runs at DISPATCH inside the main process; inline for the receive path.
[[gnu::always_inline]] inline cora_status pavo_wrap_rx_frame(pavo_adapter* ppavo, pavo_packet_context* pcontext,
                                                             pavo_priv* ppriv, pavo_pkt* ppkt) {
    cora_buffer* pcbuf = ppkt->pcbuf;
    UCHAR* pframe = pcbuf->data + pcbuf->data_offset;
    const ULONG length = pcbuf->data_len;
    ULONG offset = 0;
    MDL* pmdl = pcontext != nullptr ? pavo_buffer_cache_mdl(pcontext, pcbuf, pframe, length, &offset) : nullptr;
    ppkt->mdl_kept = pmdl != nullptr ? TRUE : FALSE;
    if (pmdl == nullptr) pmdl = NdisAllocateMdl(ppavo->ndis_adapter_handle, pframe, length);
    if (pmdl == nullptr) {
        PAVO_LOG_E("Cannot allocate MDL for Rx data!  Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_RESOURCE));
        return CORA_STATUS_RESOURCE;
    }
    if (length != 0 && is_eapol_frame(pframe, length)) {
        ++ppriv->eapol_rx_frames_from_fw;
        PAVO_LOG_I("EAPOL Type Rx Pkt on port - %d , count: %d\n", static_cast<int>(pavo_port_of(ppriv)),
                   static_cast<int>(ppriv->eapol_rx_frames_from_fw));
    }
    if (length != 0 && is_dhcp_frame(pframe, length)) {
        ++ppriv->dhcp_rx_frames;
        PAVO_LOG_I("DHCP Type Rx Pkt on port - %d , count: %d\n", static_cast<int>(pavo_port_of(ppriv)),
                   static_cast<int>(ppriv->dhcp_rx_frames));
    }
    NET_BUFFER* pnb = ppkt->pos_packet;
    auto* pnbl = static_cast<NET_BUFFER_LIST*>(NET_BUFFER_MINIPORT_RESERVED(pnb)[1]);
    pnb->MdlChain = pmdl;
    pnb->CurrentMdl = pmdl;
    pnb->CurrentMdlOffset = offset;
    pnb->DataOffset = offset;
    pnb->DataLength = length;

    DOT11_EXTSTA_RECV_CONTEXT& context = ppkt->recv_context;
    context = DOT11_EXTSTA_RECV_CONTEXT{};
    context.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    context.Header.Revision = DOT11_EXTSTA_RECV_CONTEXT_REVISION_1;
    context.Header.Size = PAVO_RECV_CONTEXT_SIZE;
    context.uChCenterFrequency = pcbuf->rx_freq;
    context.usNumberOfMPDUsReceived = 1;
    context.lRSSI = pcbuf->signal;
    context.ucDataRate = pcbuf->rx_rate;
    // The port's operation mode and packet filter, as pavo_get_operation_mode and pavo_rx_get_packet_filter read
    // them, from one look-up of the port's interface (which finds one: this interface has the port).
    const pavo_priv* pport = pavo_priv_on_port(ppavo, pavo_port_of(ppriv));
    if (pport == nullptr) {
        PAVO_ASSERT_TEXT(false, "operation mode and packet filter");
    } else if (pport->operation_mode == OPERATION_MODE_NETMON && (pport->packet_filter & PAVO_NDIS_RAW_FILTERS) != 0) {
        context.uReceiveFlags |= DOT11_RECV_FLAG_RAW_PACKET;
    }
    NET_BUFFER_LIST_INFO(pnbl, MediaSpecificInformation) = &context;
    NET_BUFFER_LIST_NEXT_NBL(pnbl) = nullptr;
    NET_BUFFER_LIST_STATUS(pnbl) = NDIS_STATUS_SUCCESS;
    return CORA_STATUS_SUCCESS;
}

// Gives the packet's MDL up, unless it is its cached buffer's.
void pavo_release_rx_mdl(pavo_pkt* ppkt, NET_BUFFER* pnb) {
    if (pnb->MdlChain != nullptr && !ppkt->mdl_kept) NdisFreeMdl(pnb->MdlChain);
    ppkt->mdl_kept = FALSE;
    pnb->MdlChain = nullptr;
    pnb->CurrentMdl = nullptr;
    pnb->DataLength = 0;
}

}  // namespace

// Runs at DISPATCH inside the main process; ppriv is the interface of the buffer's BSS index.
pavo_pkt* pavo_take_rx_packet(pavo_adapter* ppavo, pavo_priv* ppriv, cora_buffer* pcbuf, cora_status* pcstatus) {
    pavo_packet_context* pcontext = pavo_packet_context_of(ppavo);
    if (pcontext == nullptr) {
        *pcstatus = CORA_STATUS_INVAL;
        return nullptr;
    }
    pavo_pkt* ppkt = pavo_pkt_stack_pop(&pcontext->rx_free_top, pcontext->rx_packets, pcontext->rx_packet_count);
    if (ppkt == nullptr) {
        PAVO_LOG_E("Cannot get Rx packet from free list.  Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_EMPTY));
        *pcstatus = CORA_STATUS_EMPTY;
        return nullptr;
    }
    ppkt->pcbuf = pcbuf;
    const cora_status cstatus = pavo_wrap_rx_frame(ppavo, pcontext, ppriv, ppkt);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot chain Rx packet.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        ppkt->pcbuf = nullptr;
        pavo_pkt_stack_push(&pcontext->rx_free_top, ppkt);
        *pcstatus = cstatus;
        return nullptr;
    }
    *pcstatus = CORA_STATUS_SUCCESS;
    return ppkt;
}

// Runs at DISPATCH inside the main process.
cora_status pavo_get_rx_packet(pavo_adapter* ppavo, cora_buffer* pcbuf, pavo_pkt** pppkt, NET_BUFFER** ppnb,
                               NET_BUFFER_LIST** ppnbl) {
    if (pavo_packet_context_of(ppavo) == nullptr || pcbuf == nullptr || pppkt == nullptr || ppnb == nullptr ||
        ppnbl == nullptr) {
        return CORA_STATUS_INVAL;
    }
    pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, pcbuf->bss_index);
    if (ppriv == nullptr) return CORA_STATUS_INVAL;
    cora_status cstatus = CORA_STATUS_SUCCESS;
    pavo_pkt* ppkt = pavo_take_rx_packet(ppavo, ppriv, pcbuf, &cstatus);
    if (ppkt == nullptr) return cstatus;
    *pppkt = ppkt;
    *ppnb = ppkt->pos_packet;
    *ppnbl = static_cast<NET_BUFFER_LIST*>(NET_BUFFER_MINIPORT_RESERVED(ppkt->pos_packet)[1]);
    return CORA_STATUS_SUCCESS;
}

// Runs at DISPATCH inside the main process.
cora_status pavo_packet6_wrap_rx_mbuf(pavo_adapter* ppavo, pavo_packet_context* pcontext, pavo_pkt* ppkt,
                                      NET_BUFFER** ppnb, NET_BUFFER_LIST** ppnbl) {
    if (ppavo == nullptr || ppkt == nullptr || ppnb == nullptr || ppnbl == nullptr) return CORA_STATUS_INVAL;
    if (ppkt->pcbuf == nullptr) {
        PAVO_ASSERT_TEXT(false, "pcbuf");
        return CORA_STATUS_INVAL;
    }
    pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, ppkt->pcbuf->bss_index);
    if (ppriv == nullptr) return CORA_STATUS_INVAL;
    const cora_status cstatus = pavo_wrap_rx_frame(ppavo, pcontext, ppriv, ppkt);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    *ppnb = ppkt->pos_packet;
    *ppnbl = static_cast<NET_BUFFER_LIST*>(NET_BUFFER_MINIPORT_RESERVED(ppkt->pos_packet)[1]);
    return CORA_STATUS_SUCCESS;
}

// Runs at up to DISPATCH (the return handler, or a queue flush).
cora_status pavo_packet6_return_rx_packet(pavo_adapter* ppavo, pavo_pkt* ppkt) {
    pavo_packet_context* pcontext = pavo_packet_context_of(ppavo);
    if (pcontext == nullptr || ppkt == nullptr) return CORA_STATUS_INVAL;
    NET_BUFFER* pnb = ppkt->pos_packet;
    if (pnb == nullptr) {
        PAVO_LOG_E("Cannot get os packet from pavo_pkt.  Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    if (pnb->MdlChain == nullptr) PAVO_ASSERT_TEXT(false, "pmdl");
    pavo_release_rx_mdl(ppkt, pnb);
    cora_buffer* pcbuf = ppkt->pcbuf;
    if (pcbuf == nullptr) {
        PAVO_ASSERT_TEXT(false, "pcbuf");
        PAVO_LOG_E("Cannot find pcbuf in the pavo_pkt!\n");
        return CORA_STATUS_SUCCESS;
    }
    ppkt->pcbuf = nullptr;
    auto* pnbl = static_cast<NET_BUFFER_LIST*>(NET_BUFFER_MINIPORT_RESERVED(pnb)[1]);
    if (pnbl != nullptr) NET_BUFFER_LIST_INFO(pnbl, MediaSpecificInformation) = nullptr;
    const cora_status cstatus =
        cora_recv_packet_complete(static_cast<cora_adapter*>(ppavo->pcora), pcbuf, CORA_STATUS_SUCCESS);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_ASSERT_TEXT(false, "cora_recv_packet_complete");
        PAVO_LOG_E("cora_recv_packet_complete is failing.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
    }
    pavo_pkt_stack_push(&pcontext->rx_free_top, ppkt);
    return CORA_STATUS_SUCCESS;
}

// Runs at DISPATCH inside the main process.
cora_status pavo_packet6_recycle_rx_packet(pavo_adapter* ppavo, pavo_pkt* ppkt) {
    pavo_packet_context* pcontext = pavo_packet_context_of(ppavo);
    if (pcontext == nullptr || ppkt == nullptr || ppkt->pos_packet == nullptr) return CORA_STATUS_INVAL;
    pavo_release_rx_mdl(ppkt, ppkt->pos_packet);
    ppkt->pcbuf = nullptr;
    pavo_pkt_stack_push(&pcontext->rx_free_top, ppkt);
    return CORA_STATUS_SUCCESS;
}
