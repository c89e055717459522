// Interrupt control, host coalescing, receive-side scaling, receive posting, default-vector work and statistics.
#pragma once

#include "chip/regs_dma.h"
#include "common/adapter.h"
#include "platform/irql.h"

// The standard receive descriptor (32 bytes in the standard ring; the jumbo ring uses the same 32 bytes, in the
// second half of a 64-byte entry on the chips with extended descriptors).
struct StandardRxDescriptor {
    ULONG address_high;
    ULONG address_low;
    USHORT length;
    USHORT index;
    USHORT flags;
    USHORT unused;
    UCHAR reserved[12];
    ULONG cookie;  // byte offset of the receive record from packet_records
};
static_assert(sizeof(StandardRxDescriptor) == 32);
static_assert(offsetof(StandardRxDescriptor, length) == 0x08 && offsetof(StandardRxDescriptor, flags) == 0x0c);
static_assert(offsetof(StandardRxDescriptor, cookie) == 0x1c);
constexpr USHORT RX_FLAGS_STANDARD = 0x0004;
constexpr USHORT RX_FLAGS_JUMBO = 0x0024;

// All return 0 so that they can run under NdisMSynchronizeWithInterruptEx.
ULONG disable_interrupts(AdapterContext* ctx);
ULONG enable_interrupts(AdapterContext* ctx);
ULONG enable_interrupts_sync(AdapterContext* ctx);
// Masks or unmasks the vectors in step with the interrupt routine when one is registered.
void disable_interrupts_synchronized(AdapterContext* ctx);
void enable_interrupts_synchronized(AdapterContext* ctx);

void coalesce_profile_apply(AdapterContext* ctx, ULONG profile);
void interrupt_moderation_off(AdapterContext* ctx);
void interrupt_moderation_on(AdapterContext* ctx);
void adaptive_moderation_run(AdapterContext* ctx, ULONG elapsed_ms);

ULONG set_rss_indirection_table(AdapterContext* ctx, ULONG hash_bits, const PROCESSOR_NUMBER* table, USHORT entries,
                                const UCHAR* key, ULONG key_size);
ULONG rss_hash_disable(AdapterContext* ctx);

USHORT read_ring_index(AdapterContext* ctx, ULONG ring);
// The first receive buffer of the free list, unlinked; null when the list is empty. The caller keeps the list's
// lock where the list is shared.
inline RxBuffer* rx_free_pop(AdapterContext* ctx) {
    RxBuffer* record = ctx->rx_free_head;
    if (record == nullptr) return nullptr;
    ctx->rx_free_head = record->next;
    if (ctx->rx_free_head == nullptr) ctx->rx_free_tail = nullptr;
    record->next = nullptr;
    --ctx->rx_free_count;
    return record;
}
// Runs at DISPATCH_LEVEL or below; takes the receive free-list lock unless the caller holds it (lock_held).
// 0, or 1 when a record of an unknown type was met.
ULONG post_rx_buffers(AdapterContext* ctx, BOOLEAN lock_held);
// 1 when it asked the link work item for a set-up, 0 otherwise.
ULONG default_vector_work(AdapterContext* ctx);
// After the link interrupt's set-up: with the link not up, a send ring the chip has not drained gets a status
// update forced (host-coalescing mode | 0xA).
void link_attention_finish(AdapterContext* ctx);
void clear_mac_statistics(AdapterContext* ctx);
// 0 when the counter index is known (value low word first), 1 otherwise; the value is zeroed first. With read_phy
// false a count the PHY keeps is answered from what was folded in so far, so a caller holding a spin lock does no
// MI transactions (it reads them beforehand with phy_crc_errors_read).
ULONG read_stat_counter(AdapterContext* ctx, ULONG counter, ULONG64* value, bool read_phy = true);
// True on the boards whose PHY counts the receive CRC errors.
bool phy_counts_crc_errors(const AdapterContext* ctx);
// Reads the PHY's receive CRC error count (cleared by the read); 0 when it cannot be read. Takes the PHY lock.
ULONG phy_crc_errors_read(AdapterContext* ctx);
