// Ring layout, status blocks and ring set-up.
#pragma once

#include "chip/nic_memory.h"
#include "common/adapter.h"

constexpr ULONG STATUS_BLOCK_SIZE = 128;
constexpr ULONG STATS_BLOCK_SIZE = 0x800;
constexpr ULONG RX_DESCRIPTOR_SIZE = 32;
constexpr ULONG RX_RETURN_DESCRIPTOR_SIZE = 32;
constexpr ULONG TX_RING_BYTES = TX_RING_ENTRIES * TX_DESCRIPTOR_SIZE;

// Status block fields (little-endian, 16 bits unless noted).
constexpr ULONG STATUS_WORD = 0x00;  // 32 bits: bit 0 updated, bit 1 link changed
constexpr ULONG STATUS_UPDATED = 0x1;
constexpr ULONG STATUS_TAG = 0x04;   // low 8 bits
constexpr ULONG STATUS_STD_CONSUMER = 0x0A;
constexpr ULONG STATUS_JUMBO_CONSUMER = 0x08;
constexpr ULONG STATUS_JUMBO_CONSUMER_EXTENDED = 0x14;
constexpr ULONG status_send_consumer(ULONG t) { return 0x12 + 4 * t; }

// The status word: the chip writes it, and the interrupt routines of several vectors and the link code change its
// bits at once, so it is read whole and changed interlocked (bits `clear` cleared, then `set` set).
ULONG status_word(const UCHAR* block);
void status_word_change(UCHAR* block, ULONG clear, ULONG set);

// What init_rings lays out for the adapter's settings.
struct RingLayout {
    ULONG extra_status_blocks;  // 0, 4 or 16
    ULONG std_entries;
    ULONG jumbo_entries;
    ULONG jumbo_entry_size;     // 64 (extended descriptors) or 32
    ULONG return_entries;
    ULONG send_rings;           // rings with their descriptors in host memory
    ULONG total;                // bytes of the one shared-memory block
};
RingLayout ring_layout(const AdapterContext* ctx);
// Jumbo descriptors take the second half of a 64-byte entry on these chips.
bool jumbo_ring_extended(const AdapterContext* ctx);
// Families 8, 9 and Casko with jumbo frames on take them on the standard ring (its buffers then 10 KB).
bool jumbo_on_standard_ring(const AdapterContext* ctx);
// Bytes of a buffer posted to the standard ring.
ULONG standard_rx_buffer_size(const AdapterContext* ctx);
// Send rings in use: at least one, at most MAX_SEND_RINGS.
inline ULONG send_rings_in_use(const AdapterContext* ctx) {
    const ULONG rings = ctx->send_ring_count == 0 ? 1 : ctx->send_ring_count;
    return rings > MAX_SEND_RINGS ? MAX_SEND_RINGS : rings;
}

// Appends a receive record to the tail of the free list. The caller keeps the list's lock where it is shared.
inline void rx_free_push(AdapterContext* ctx, RxBuffer* record) {
    record->next = nullptr;
    if (ctx->rx_free_tail != nullptr) {
        ctx->rx_free_tail->next = record;
    } else {
        ctx->rx_free_head = record;
    }
    ctx->rx_free_tail = record;
    ++ctx->rx_free_count;
}
// Appends a chain of count records (linked through next, tail's next null) to the free list at once.
inline void rx_free_push_chain(AdapterContext* ctx, RxBuffer* head, RxBuffer* tail, ULONG count) {
    if (ctx->rx_free_tail != nullptr) {
        ctx->rx_free_tail->next = head;
    } else {
        ctx->rx_free_head = head;
    }
    ctx->rx_free_tail = tail;
    ctx->rx_free_count += count;
}

// Buffers the chip gave back, per producer ring; they leave the rings' posted counts together
// (rx_buffers_unposted), once per pass rather than once per frame.
struct RxUnposted {
    ULONG standard = 0;
    ULONG jumbo = 0;
};
// The chip no longer holds a posted buffer: it names no descriptor and is counted in taken.
inline void rx_buffer_unposted(RxBuffer* record, RxUnposted& taken) {
    record->posted_descriptor = nullptr;
    ++(record->type == RX_RECORD_JUMBO ? taken.jumbo : taken.standard);
}
// The buffers counted in taken leave their rings' posted counts.
void rx_buffers_unposted(AdapterContext* ctx, const RxUnposted& taken);

// Lays out rings and status blocks, allocates the buffers and runs the hardware initialisation. 0 on success.
ULONG init_rings(AdapterContext* ctx);
