// The packet module (slot 4): packet descriptors tying NDIS packets to core buffers, their free lists and the
// byte-level helpers of the data path.
#pragma once

#include "core/cora.h"
#include "core/cora_status.h"
#include "platform/dot11.h"
#include "platform/list_entry.h"
#include "platform/ndis_nbl.h"
#include "platform/types.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_list.h"
#include "frame/pavo_usb.h"
#include "platform/interlocked.h"

struct pavo_adapter;
struct pavo_priv;

// Head room in front of a transmit frame in its core buffer, for the transport and transmit descriptors.
constexpr ULONG PAVO_TX_HEADROOM = 40;
// Transmit and receive packets the module can own (the "NumOfTxBuffer" and "NumOfRxBuffer" maxima).
constexpr ULONG PAVO_MAX_TX_PACKETS = 256;
constexpr ULONG PAVO_MAX_RX_PACKETS = 256;

// A packet descriptor: one NDIS packet and one core buffer, in either direction.
struct pavo_pkt {
    cora_buffer* pcbuf;
    NET_BUFFER* pos_packet;
    LIST_ENTRY link;
    DOT11_EXTSTA_RECV_CONTEXT recv_context;
    ULONG number;  // 1 up to the count of its direction; transmit packets: their core buffer's owner word
    ULONG next_free;  // on a free stack: the number of the one below, 0 at the bottom
    BOOLEAN mdl_kept;  // receive: the NET_BUFFER's MDL is its cached buffer's, not to be freed on return
};

// Receive buffers a cache can hold: one per receive packet at most.
constexpr ULONG PAVO_MAX_CACHED_BUFFERS = PAVO_MAX_RX_PACKETS;

// Core buffers of one data size kept for the receive path (reads, frames copied out of an aggregate), so that in the
// steady state neither takes memory from the pool or a lock per frame or per read: one block made at open and cut
// into `count` buffers numbered 1 to count, the free ones on a numbered stack (see tx_free_top).
struct pavo_buffer_cache {
    volatile LONG64 free_top;
    UCHAR* pblock;  // null when it could not be made: the receive path then allocates as it goes
    ULONG stride;   // bytes from one buffer of the block to the next
    ULONG count;
    ULONG data_size;
    ULONG next_free[PAVO_MAX_CACHED_BUFFERS];  // by number - 1: the number below it on the stack, 0 at the bottom
    // By number - 1: an MDL over the buffer's whole data area, made at open (null when that failed), so that a
    // frame in the buffer is described by an offset and a length rather than an MDL of its own.
    MDL* mdls[PAVO_MAX_CACHED_BUFFERS];
};

// Module slot 4. The transmit packets are also kept by number: a core buffer's owner word is 32 bits wide, so it
// holds the packet's number plus one rather than its address.
struct pavo_packet_context {
    // The free transmit and receive packets, each a stack changed interlocked (pavo_pkt_stack_push and _pop): the
    // low 16 bits hold the top packet's number (0 when empty), the rest a count of changes, so that a packet taken
    // and given back meanwhile fails the exchange.
    volatile LONG64 tx_free_top;
    volatile LONG64 rx_free_top;
    ULONG rx_packet_count;
    pavo_pkt* rx_packets[PAVO_MAX_RX_PACKETS];  // by number - 1; those of a failed open's end may be null
    pavo_buffer_cache rx_buffers[2];  // reads, then copies
    USHORT tx_buf_size;
    NDIS_HANDLE nbl_pool;
    ULONG tx_packet_count;
    pavo_pkt* tx_packets[PAVO_MAX_TX_PACKETS];
};


// A free stack of things kept by number 1 to count (see tx_free_top): the number of the one below each is kept in
// a word of the caller's (next_of(number)). Lock-free, at up to DISPATCH: what is numbered lives until close, so
// reading the word of one just taken by another processor is safe, and the change count makes that exchange fail.
constexpr LONG64 PAVO_FREE_NUMBER_MASK = 0xFFFF;
constexpr LONG64 PAVO_FREE_CHANGE = 0x10000;
static_assert(PAVO_MAX_TX_PACKETS < PAVO_FREE_NUMBER_MASK && PAVO_MAX_RX_PACKETS < PAVO_FREE_NUMBER_MASK,
              "a number fits the top word's low bits");
template <typename NextOf>
inline void pavo_numbered_stack_push(volatile LONG64* ptop, ULONG number, NextOf next_of) {
    LONG64 top = __atomic_load_n(ptop, __ATOMIC_ACQUIRE);  // the exchange below checks it
    for (;;) {
        __atomic_store_n(next_of(number), static_cast<ULONG>(top & PAVO_FREE_NUMBER_MASK), __ATOMIC_RELAXED);
        const LONG64 wanted = ((top & ~PAVO_FREE_NUMBER_MASK) + PAVO_FREE_CHANGE) | number;
        const LONG64 seen = InterlockedCompareExchange64(ptop, wanted, top);
        if (seen == top) return;
        top = seen;
    }
}
// The top number, or 0 when the stack is empty; next_of answers null for a number that has no word.
template <typename NextOf>
inline ULONG pavo_numbered_stack_pop(volatile LONG64* ptop, ULONG count, NextOf next_of) {
    LONG64 top = __atomic_load_n(ptop, __ATOMIC_ACQUIRE);  // the exchange below checks it
    for (;;) {
        const auto number = static_cast<ULONG>(top & PAVO_FREE_NUMBER_MASK);
        if (number == 0 || number > count) return 0;
        const ULONG* pnext = next_of(number);
        if (pnext == nullptr) return 0;
        const LONG64 wanted = ((top & ~PAVO_FREE_NUMBER_MASK) + PAVO_FREE_CHANGE) | __atomic_load_n(pnext, __ATOMIC_RELAXED);
        const LONG64 seen = InterlockedCompareExchange64(ptop, wanted, top);
        if (seen == top) return number;
        top = seen;
    }
}

// A free stack of packets kept by number (see tx_free_top). Lock-free, at up to DISPATCH: packets live until close,
// so reading one just taken by another processor is safe, and the change count makes that exchange fail.
// Inline: every frame takes and gives back one each way.
inline void pavo_pkt_stack_push(volatile LONG64* ptop, pavo_pkt* ppkt) {
    pavo_numbered_stack_push(ptop, ppkt->number, [ppkt](ULONG) { return &ppkt->next_free; });
}
// The top packet, or null when the stack is empty.
inline pavo_pkt* pavo_pkt_stack_pop(volatile LONG64* ptop, pavo_pkt* const* ptable, ULONG count) {
    const ULONG number = pavo_numbered_stack_pop(ptop, count, [ptable](ULONG n) -> const ULONG* {
        return ptable[n - 1] != nullptr ? &ptable[n - 1]->next_free : nullptr;
    });
    return number != 0 ? ptable[number - 1] : nullptr;
}

// The module's context, or null while it is not open.
inline pavo_packet_context* pavo_packet_context_of(pavo_adapter* ppavo) {
    PVOID pcontext = nullptr;
    if (pavo_get_module_handle(ppavo, PAVO_MODULE_ID_PACKET, &pcontext) != CORA_STATUS_SUCCESS) return nullptr;
    if (pcontext == nullptr || pcontext == PAVO_MODULE_HANDLE_EMPTY) return nullptr;
    return static_cast<pavo_packet_context*>(pcontext);
}

// Data areas of the two cached sizes: a whole read, and a frame copied out of an aggregated read (a command read
// fits it too).
constexpr ULONG PAVO_RX_COPY_DATA_SIZE = 2048;

// The packet module's context without a word: core buffers come and go before it opens and after it closes, on
// other processors, so the slot is read interlocked (its open publishes the filled caches the same way).
inline pavo_packet_context* pavo_buffer_cache_context(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return nullptr;
    PVOID pcontext = InterlockedCompareExchangePointer(
        reinterpret_cast<PVOID volatile*>(&ppavo->module_handles[PAVO_MODULE_ID_PACKET]), nullptr, nullptr);
    return pcontext == PAVO_MODULE_HANDLE_EMPTY ? nullptr : static_cast<pavo_packet_context*>(pcontext);
}

inline pavo_buffer_cache* pavo_buffer_cache_for(pavo_packet_context* pcontext, ULONG data_size) {
    if (data_size == PAVO_USB_DATA_RX_SIZE) return &pcontext->rx_buffers[0];
    if (data_size != 0 && data_size <= PAVO_RX_COPY_DATA_SIZE) return &pcontext->rx_buffers[1];
    return nullptr;
}

inline cora_buffer* pavo_buffer_cache_buffer(const pavo_buffer_cache* pcache, ULONG number) {
    return reinterpret_cast<cora_buffer*>(pcache->pblock + static_cast<ULONG_PTR>(number - 1) * pcache->stride);
}

// The number of a buffer cut from the cache's block, or 0 for any other buffer (a cache without a block has a
// count of 0, so it holds none).
inline ULONG pavo_buffer_cache_number(const pavo_buffer_cache* pcache, const cora_buffer* pcbuf) {
    const ULONG_PTR at = reinterpret_cast<ULONG_PTR>(pcbuf) - reinterpret_cast<ULONG_PTR>(pcache->pblock);
    if (at >= static_cast<ULONG_PTR>(pcache->stride) * pcache->count || at % pcache->stride != 0) return 0;
    return static_cast<ULONG>(at / pcache->stride) + 1;
}

// The cache a buffer was cut from and its number there (copies first: most buffers given back are frames), or 0.
inline ULONG pavo_buffer_cache_locate(pavo_packet_context* pcontext, const cora_buffer* pcbuf,
                                      pavo_buffer_cache** ppcache) {
    for (ULONG i = 2; i-- != 0;) {
        pavo_buffer_cache* pcache = &pcontext->rx_buffers[i];
        const ULONG number = pavo_buffer_cache_number(pcache, pcbuf);
        if (number != 0) {
            *ppcache = pcache;
            return number;
        }
    }
    return 0;
}

inline void pavo_buffer_cache_push(pavo_buffer_cache* pcache, ULONG number) {
    pavo_numbered_stack_push(&pcache->free_top, number, [pcache](ULONG n) { return &pcache->next_free[n - 1]; });
}

// The receive path's cached core buffers (inline: every frame and read takes one and gives it back): a buffer of
// the data size asked for (or larger), or null when none is kept, with *pdata_size raised to the cached size so
// that a buffer allocated instead can be kept when it comes back. Runs at up to DISPATCH; lock-free.
inline cora_buffer* pavo_buffer_cache_take(pavo_adapter* ppavo, ULONG* pdata_size) {
    pavo_packet_context* pcontext = pavo_buffer_cache_context(ppavo);
    pavo_buffer_cache* pcache = pcontext != nullptr ? pavo_buffer_cache_for(pcontext, *pdata_size) : nullptr;
    if (pcache == nullptr || pcache->pblock == nullptr) return nullptr;
    *pdata_size = pcache->data_size;
    const ULONG number = pavo_numbered_stack_pop(&pcache->free_top, pcache->count,
                                                 [pcache](ULONG n) -> const ULONG* { return &pcache->next_free[n - 1]; });
    return number != 0 ? pavo_buffer_cache_buffer(pcache, number) : nullptr;
}

// A buffer given back is kept (TRUE) when it was cut from a cache's block, else left to its caller to free. Runs at
// up to DISPATCH; lock-free.
inline BOOLEAN pavo_buffer_cache_keep(pavo_adapter* ppavo, cora_buffer* pcbuf) {
    pavo_packet_context* pcontext = pavo_buffer_cache_context(ppavo);
    if (pcontext == nullptr || pcbuf == nullptr) return FALSE;
    pavo_buffer_cache* pcache = nullptr;
    const ULONG number = pavo_buffer_cache_locate(pcontext, pcbuf, &pcache);
    if (number == 0) return FALSE;
    pavo_buffer_cache_push(pcache, number);
    return TRUE;
}
cora_status pavo_packet_open(pavo_adapter* ppavo);
cora_status pavo_packet_close(pavo_adapter* ppavo);
// Nothing to do at pause and restart.
cora_status pavo_packet_reset(pavo_adapter* ppavo);

// Transmit packets. CORA_STATUS_EMPTY when none is free; pnb (which may be null until the frame is chosen) is
// attached to the packet.
cora_status pavo_get_free_tx_packet(pavo_adapter* ppavo, NET_BUFFER* pnb, pavo_pkt** pppkt);
// Completes a still attached NET_BUFFER to NDIS with cstatus, then recycles the packet at the head of the list.
cora_status pavo_put_free_tx_packet(pavo_adapter* ppavo, pavo_pkt* ppkt, cora_status cstatus);
// The transmit packet whose core buffer this is, or null.
pavo_pkt* pavo_packet_of_tx_buffer(pavo_adapter* ppavo, const cora_buffer* pcbuf);

// Receive packets.
// The receive packet for a buffer of ppriv's BSS index, wrapped; null with *pcstatus when none could be made. Runs at
// up to DISPATCH_LEVEL on the receive path; takes no lock (the free packets sit on an interlocked stack).
pavo_pkt* pavo_take_rx_packet(pavo_adapter* ppavo, pavo_priv* ppriv, cora_buffer* pcbuf, cora_status* pcstatus);
cora_status pavo_get_rx_packet(pavo_adapter* ppavo, cora_buffer* pcbuf, pavo_pkt** pppkt, NET_BUFFER** ppnb,
                               NET_BUFFER_LIST** ppnbl);
// Takes back a receive packet NDIS returned (or a queue flush dropped): its core buffer goes back to the core.
cora_status pavo_packet6_return_rx_packet(pavo_adapter* ppavo, pavo_pkt* ppkt);
// Puts a wrapped receive packet back on its free list without its core buffer, which stays with the core.
cora_status pavo_packet6_recycle_rx_packet(pavo_adapter* ppavo, pavo_pkt* ppkt);
cora_status pavo_packet6_wrap_rx_mbuf(pavo_adapter* ppavo, pavo_packet_context* pcontext, pavo_pkt* ppkt,
                                      NET_BUFFER** ppnb, NET_BUFFER_LIST** ppnbl);

// Accessors.
cora_status pavo_packet_get_field(pavo_adapter* ppavo, pavo_pkt* ppkt, cora_buffer** ppcbuf);
cora_status pavo_packet_take_field(pavo_adapter* ppavo, pavo_pkt* ppkt, NET_BUFFER** ppnb, BOOLEAN detach);
cora_status pavo_packet_from_net_buffer(pavo_adapter* ppavo, NET_BUFFER* pnb, pavo_pkt** pppkt);
cora_status pavo_packet_get_nbl(pavo_adapter* ppavo, NET_BUFFER* pnb, NET_BUFFER_LIST** ppnbl);
cora_status pavo_packet_total_length(pavo_adapter* ppavo, pavo_pkt* ppkt, ULONG* plength);
BOOLEAN pavo_packet6_check_packet_list(NET_BUFFER_LIST* pnbl);
// The packet descriptor of a received NET_BUFFER (its first miniport-reserved word), or null.
pavo_pkt* pavo_packet_of_net_buffer(NET_BUFFER* pnb);

// Bytes.
// Copies count bytes (0: to the end) from offset of the packet's NET_BUFFER chain; *pdest_size becomes the bytes
// copied.
cora_status pavo_extract_packet_data(pavo_adapter* ppavo, pavo_pkt* ppkt, UCHAR* pdest, ULONG* pdest_size,
                                     ULONG offset, ULONG count);
// Logs why a peek of count bytes at offset does not fit a frame of length bytes; CORA_STATUS_INVALID_LENGTH.
cora_status pavo_refuse_peek(ULONG offset, ULONG count, ULONG length);
// Points at count bytes (0: to the end) from offset of a core buffer's frame. Runs at up to DISPATCH; inline, as the
// receive path peeks several times per frame.
inline cora_status pavo_peek_packet_data(pavo_adapter* ppavo, cora_buffer* pcbuf, UCHAR** ppdata, ULONG offset,
                                         ULONG count) {
    if (ppavo == nullptr || pcbuf == nullptr || ppdata == nullptr) return CORA_STATUS_INVAL;
    const ULONG length = pcbuf->data_len;
    if (offset > length || count > length - offset) return pavo_refuse_peek(offset, count, length);
    *ppdata = pcbuf->data + pcbuf->data_offset + offset;
    return CORA_STATUS_SUCCESS;
}
cora_status pavo_packet6_get_da_offset(ULONG* poffset);
cora_status pavo_packet6_get_sa_and_payload_offset(pavo_adapter* ppavo, cora_buffer* pcbuf, ULONG* psa_offset,
                                                   ULONG* ppayload_offset);
cora_status pavo_packet6_get_frame_type(pavo_adapter* ppavo, cora_buffer* pcbuf, UCHAR* ptype);
// The 802.11 frame type of data frames (frame control bits 2-3).
constexpr UCHAR PAVO_FRAME_TYPE_DATA = 2;

// What the receive filter reads of a frame's header: the destination (with its address kind), the frame type and
// the encryption flag; the source and the payload's first 8 bytes for a data frame only.
struct pavo_rx_header {
    UCHAR* pda;
    UCHAR* psa;
    UCHAR* ppayload;
    UCHAR type;
    UCHAR unicast;
    UCHAR multicast;
    UCHAR broadcast;
    UCHAR encrypted;
};
// One look at the header, failing as pavo_get_packet_info fails for the same outputs; a frame of another type than
// data is never refused for being too short for a source address or payload.
cora_status pavo_get_rx_header(pavo_adapter* ppavo, cora_buffer* pcbuf, pavo_rx_header* pheader);
// The receive filter's facts of a frame; each output is optional.
cora_status pavo_get_packet_info(pavo_adapter* ppavo, cora_buffer* pcbuf, UCHAR** ppda, UCHAR** ppsa,
                                 UCHAR* punicast, UCHAR* pmulticast, UCHAR* pbroadcast, UCHAR* ptype,
                                 UCHAR* pencrypted, UCHAR** pppayload);

// Classification.
cora_status pavo_packet6_get_user_priority(pavo_adapter* ppavo, NET_BUFFER* pnb, UCHAR* ppriority);
cora_status classify_packet(pavo_adapter* ppavo, pavo_pkt* ppkt, UCHAR* ppriority);

// The byte marks the EAPOL and DHCP counters look for: the EAPOL EtherType and the UDP port pairs 68 to 67 (client
// to server) and 67 to 68 (server to client).
inline constexpr UCHAR PAVO_MARKS_EAPOL[][2] = {{0x88, 0x8E}};
inline constexpr UCHAR PAVO_MARKS_DHCP_TO_SERVER[][4] = {{0x00, 0x44, 0x00, 0x43}};
inline constexpr UCHAR PAVO_MARKS_DHCP_EITHER_WAY[][4] = {{0x00, 0x44, 0x00, 0x43}, {0x00, 0x43, 0x00, 0x44}};
// Logs "Invalid params" and answers FALSE: a frame test's null frame or zero length.
BOOLEAN pavo_frame_mark_refused();
// The one frame test behind both directions' EAPOL and DHCP tests: whether one of the marks stands at one of the
// offsets wholly inside the frame's `length` bytes. A null frame or zero length is false with "Invalid params".
// Inline with the mark length fixed, so that each place is one load and compare per mark.
template <ULONG mark_len, ULONG offset_count, ULONG mark_count>
inline BOOLEAN pavo_frame_has_mark(const UCHAR* pframe, ULONG length, const ULONG (&offsets)[offset_count],
                                   const UCHAR (&marks)[mark_count][mark_len]) {
    if (pframe == nullptr || length == 0) return pavo_frame_mark_refused();
    // The offsets ascend: a frame that holds the last place holds them all, and no place needs its own bound.
    if (length >= offsets[offset_count - 1] + mark_len) {
#pragma GCC unroll 8
        for (const ULONG offset : offsets) {
            for (const auto& mark : marks) {
                if (__builtin_memcmp(pframe + offset, mark, mark_len) == 0) return TRUE;
            }
        }
        return FALSE;
    }
    for (const ULONG offset : offsets) {
        if (length < offset || length - offset < mark_len) continue;
        for (const auto& mark : marks) {
            if (__builtin_memcmp(pframe + offset, mark, mark_len) == 0) return TRUE;
        }
    }
    return FALSE;
}

// Receive looks for the marks at every even offset of its range and DHCP in both directions.
inline constexpr ULONG PAVO_EAPOL_OFFSETS[] = {28, 30, 32, 34, 36};
inline constexpr ULONG PAVO_DHCP_OFFSETS[] = {50, 52, 54, 56, 58};
inline BOOLEAN is_eapol_frame(const UCHAR* pframe, ULONG length) {
    return pavo_frame_has_mark(pframe, length, PAVO_EAPOL_OFFSETS, PAVO_MARKS_EAPOL);
}
inline BOOLEAN is_dhcp_frame(const UCHAR* pframe, ULONG length) {
    return pavo_frame_has_mark(pframe, length, PAVO_DHCP_OFFSETS, PAVO_MARKS_DHCP_EITHER_WAY);
}
