// Ring set-up: one shared-memory block carved into status blocks, statistics, producer, return and send rings;
// the packet records of both directions; then the hardware initialisation.
#include "chip/ring_setup.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/hw_init.h"
#include "chip/phy.h"
#include "chip/regs_config.h"
#include "common/tracked_memory.h"
#include "platform/interlocked.h"

namespace {

// Upper bound for the register-dump buffer that init_rings allocates; a RegDmpBufSize keyword
// above 0x10000 bytes is cut down to this before the allocation.
constexpr ULONG REG_DUMP_LIMIT = 0x10000;
// Buffer sizes for the standard receive ring: 1536 bytes normally, and 10240 bytes when jumbo
// frames are taken on that ring (see standard_rx_buffer_size).
constexpr ULONG STANDARD_BUFFER = 1536;
constexpr ULONG STANDARD_JUMBO_BUFFER = 10240;

// Hands out consecutive pieces of the ring block with their bus addresses (the high half carries).
struct Carver {
    // Both cursors move forward together, so each piece's virtual pointer and bus address always
    // describe the same bytes.
    UCHAR* virtual_cursor;
    ULONG64 bus_cursor;
    // Returns the piece at the current position and stores its bus address in physical, then
    // advances both cursors by bytes. Pieces are packed back to back with no padding, so the sizes
    // taken must add up to no more than ring_layout's total.
    UCHAR* take(ULONG bytes, NDIS_PHYSICAL_ADDRESS* physical) {
        UCHAR* piece = virtual_cursor;
        physical->QuadPart = static_cast<LONGLONG>(bus_cursor);
        virtual_cursor += bytes;
        bus_cursor += bytes;
        return piece;
    }
};

// The receive ring geometry the keyword reader leaves (its defaults when it has not run).
void ring_geometry(AdapterContext* ctx) {
    // Zero entries means the keyword reader left no geometry. Large rings (2048 standard, 1024
    // jumbo) are chosen only when LargeSizeRxRing is enabled on the four listed families;
    // otherwise 512 and 256 are used.
    if (ctx->std_ring_entries == 0) {
        const bool large = keyword_enabled(ctx->kw_LargeSizeRxRing) &&
                           family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO, FAMILY_LEFFA);
        ctx->std_ring_entries = large ? 2048 : 512;
        ctx->jumbo_ring_entries = large ? 1024 : 256;
    }
    // The masks wrap ring indices with a bitwise AND, so the entry counts must be powers of two:
    // for example 512 entries give mask 511 (0x1ff).
    ctx->std_ring_mask = ctx->std_ring_entries - 1;
    ctx->jumbo_ring_mask = ctx->jumbo_ring_entries - 1;
}

// Bytes of each send record's coalescing buffer: TxBufferSize plus 0x400 on chips whose major id
// is 0x71 or 0x20. For example, TxBufferSize 2048 gives 3072 on those chips and 2048 on the
// others.
ULONG coalesce_stride(const AdapterContext* ctx) {
    const bool padded = chip_major(ctx) == 0x71 || chip_major(ctx) == 0x20;
    return ctx->kw_TxBufferSize + (padded ? 0x400 : 0);
}

}  // namespace

namespace {
// Gives a LONG view of the status word so the Interlocked calls can act on it.
volatile LONG* status_word_at(UCHAR* block) { return reinterpret_cast<volatile LONG*>(block + STATUS_WORD); }
}  // namespace

ULONG status_word(const UCHAR* block) {
    return shared_load(*reinterpret_cast<const volatile ULONG*>(block + STATUS_WORD));
}

void status_word_change(UCHAR* block, ULONG clear, ULONG set) {
    volatile LONG* word = status_word_at(block);
    for (;;) {
        // A compare-exchange of 0 with 0 reads the word atomically; it writes only when the word
        // is already 0, and then leaves it unchanged.
        const LONG seen = InterlockedCompareExchange(word, 0, 0);
        const LONG wanted = static_cast<LONG>((static_cast<ULONG>(seen) & ~clear) | set);
        // If another vector or the chip changed the word between the read and the swap, the
        // exchange fails and the loop recomputes from the new value. For example, seen 0x3 with
        // clear 0x2 and set 0 stores 0x1.
        if (InterlockedCompareExchange(word, wanted, seen) == seen) return;
    }
}

void rx_buffers_unposted(AdapterContext* ctx, const RxUnposted& taken) {
    // The rings' DPCs give buffers back at once; the posting side adds under the free-list lock.
    if (taken.standard != 0) count_drop(interlocked_view(ctx->std_posted), taken.standard);
    if (taken.jumbo != 0) count_drop(interlocked_view(ctx->jumbo_posted), taken.jumbo);
}

bool jumbo_ring_extended(const AdapterContext* ctx) {
    return family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO, FAMILY_LEFFA, FAMILY_RUVIK, FAMILY_VORSK);
}

bool jumbo_on_standard_ring(const AdapterContext* ctx) {
    // Needs both one of the three families and jumbo_on set; otherwise jumbo buffers go to the
    // jumbo ring.
    return family_in(ctx, FAMILY_8, FAMILY_9, FAMILY_CASKO) && ctx->jumbo_on != 0;
}

ULONG standard_rx_buffer_size(const AdapterContext* ctx) {
    return jumbo_on_standard_ring(ctx) ? STANDARD_JUMBO_BUFFER : STANDARD_BUFFER;
}



RingLayout ring_layout(const AdapterContext* ctx) {
    RingLayout layout{};
    if (chip_has_msix_eee(ctx)) {
        // Extra per-vector status blocks exist only on chips where chip_has_msix_eee holds: 16
        // when multiple send rings and VMQ are both active, else 4.
        layout.extra_status_blocks = (ctx->multiple_send_rings && ctx->vmq_active) ? 16 : 4;
    }
    layout.std_entries = ctx->std_ring_entries;
    layout.jumbo_entries = ctx->jumbo_ring_entries;
    layout.jumbo_entry_size = jumbo_ring_extended(ctx) ? 64 : 32;
    layout.return_entries = ctx->return_ring_size;
    // With NicSendBd set, send descriptors live in NIC memory (see init_rings), so no host bytes
    // are reserved for send rings.
    layout.send_rings = ctx->kw_NicSendBd != 0 ? 0 : send_rings_in_use(ctx);
    // The sum must cover everything init_rings carves from the block, or the carver runs past its
    // end. Example: 512 standard entries take 512 × 32 = 16384 bytes, and 256 jumbo entries of 32
    // bytes take 8192.
    layout.total = (layout.std_entries + RX_RETURN_RINGS * (layout.return_entries + 17)) * RX_DESCRIPTOR_SIZE +
                   layout.jumbo_entries * layout.jumbo_entry_size + layout.send_rings * TX_RING_BYTES +
                   layout.extra_status_blocks * STATUS_BLOCK_SIZE;
    return layout;
}

ULONG init_rings(AdapterContext* ctx) {
    // Fresh bookkeeping.
    ctx->apd_off = 0;
    ctx->rx_fifo_head = 0;
    ctx->rx_fifo_count = 0;
    ctx->rx_free_head = nullptr;
    ctx->rx_free_tail = nullptr;
    ctx->rx_free_count = 0;
    // Must run before ring_layout, which reads the entry counts this sets.
    ring_geometry(ctx);
    const ULONG rings = send_rings_in_use(ctx);
    // All MAX_SEND_RINGS states are reset, not only the ones in use, so unused rings keep a null
    // base.
    for (ULONG ring = 0; ring < MAX_SEND_RINGS; ++ring) ctx->tx_rings[ring] = TxRingState{};

    // The ring block, carved in order.
    const RingLayout layout = ring_layout(ctx);
    PVOID block = nullptr;
    NDIS_PHYSICAL_ADDRESS block_pa{};
    if (const ULONG status = alloc_tracked_shared_memory(ctx, layout.total, &block, &block_pa, FALSE); status != 0) {
        return status;
    }
    ctx->ring_block = static_cast<UCHAR*>(block);
    ctx->ring_block_size = layout.total;
    // Carving order: main status block, extra status blocks, statistics, standard ring, jumbo
    // ring, return rings, then send rings.
    Carver carve{ctx->ring_block, static_cast<ULONG64>(block_pa.QuadPart)};
    ctx->status_block = carve.take(STATUS_BLOCK_SIZE, &ctx->status_block_pa);
    // Every vector slot is cleared first, so slots past extra_status_blocks stay null.
    for (ULONG i = 0; i < VECTOR_STATUS_BLOCKS; ++i) {
        ctx->vector_status_block[i] = nullptr;
        ctx->vector_status_block_pa[i].QuadPart = 0;
    }
    for (ULONG i = 0; i < layout.extra_status_blocks; ++i) {
        ctx->vector_status_block[i] = carve.take(STATUS_BLOCK_SIZE, &ctx->vector_status_block_pa[i]);
    }
    ctx->stats_block = carve.take(STATS_BLOCK_SIZE, &ctx->stats_block_pa);
    ctx->std_ring = carve.take(layout.std_entries * RX_DESCRIPTOR_SIZE, &ctx->std_ring_pa);
    ctx->jumbo_ring = carve.take(layout.jumbo_entries * layout.jumbo_entry_size, &ctx->jumbo_ring_pa);
    for (RxReturnRing& ring : ctx->return_rings) {
        ring.base = carve.take(layout.return_entries * RX_RETURN_DESCRIPTOR_SIZE, &ring.physical);
        ring.consumer = 0;
        // Return-ring indices wrap with this mask, so return_ring_size must be a power of two.
        ring.mask = layout.return_entries - 1;
    }
    ctx->std_producer = ctx->jumbo_producer = 0;
    ctx->std_posted = ctx->jumbo_posted = 0;

    // Send rings.
    for (ULONG ring = 0; ring < rings; ++ring) {
        TxRingState& state = ctx->tx_rings[ring];
        // With NicSendBd, only ring 0 gets a base, which points into register space at
        // REG_NIC_SEND_RING_0; the other rings keep the null base from the reset above.
        if (ctx->kw_NicSendBd == 0) {
            state.base = carve.take(TX_RING_BYTES, &state.physical);
        } else if (ring == 0) {
            state.base = const_cast<UCHAR*>(ctx->reg_base) + REG_NIC_SEND_RING_0;
            state.in_nic_memory = 1;
        }
    }

    // Coalescing buffers for "TxBufferSize".
    ctx->tx_coalesce_block = nullptr;
    if (ctx->kw_TxBufferSize != 0) {
        PVOID coalesce = nullptr;
        NDIS_PHYSICAL_ADDRESS coalesce_pa{};
        // Sizes the block as one stride per send record. For example, 64 buffers × 2 rings × 3072
        // bytes gives 393216 bytes.
        const ULONG bytes = ctx->kw_TransmitBuffers * rings * coalesce_stride(ctx);
        if (const ULONG status = alloc_tracked_shared_memory(ctx, bytes, &coalesce, &coalesce_pa, TRUE); status != 0) {
            return status;
        }
        ctx->tx_coalesce_block = static_cast<UCHAR*>(coalesce);
    }

    // Packet records: send records ring by ring, then the receive records on the free list.
    const ULONG send_record_size = RX_RECORD_SIZE + ctx->sg_list_size;
    const ULONG send_bytes = send_record_size * ctx->kw_TransmitBuffers * rings;
    ctx->packet_records_size = send_bytes + ctx->total_rx_desc * RX_RECORD_SIZE;
    PVOID records = nullptr;
    if (const ULONG status = alloc_tracked_memory(ctx, ctx->packet_records_size, &records); status != 0) {
        return status;
    }
    ctx->packet_records = static_cast<UCHAR*>(records);
    for (ULONG ring = 0; ring < rings; ++ring) {
        TxSendQueue& queue = ctx->send_queues[ring];
        // The list head is initialised only when it has not been set up before.
        if (queue.free_records.Flink == nullptr) InitializeListHead(&queue.free_records);
        for (ULONG n = 0; n < ctx->kw_TransmitBuffers; ++n) {
            const ULONG index = ring * ctx->kw_TransmitBuffers + n;
            auto* packet = reinterpret_cast<TxPacketRecord*>(ctx->packet_records + index * send_record_size);
            packet->adapter = ctx;
            packet->ring = ring;
            packet->flags = 0;
            // The record's index also selects its coalescing buffer, so each record owns its own
            // stride-sized slice.
            packet->coalesce_buffer =
                ctx->tx_coalesce_block != nullptr ? ctx->tx_coalesce_block + index * coalesce_stride(ctx) : nullptr;
            InsertTailList(&queue.free_records, &packet->link);
        }
        queue.free_count = ctx->kw_TransmitBuffers;
        // One descriptor of the ring is not counted as free.
        ctx->tx_rings[ring].free_descriptors = TX_RING_ENTRIES - 1;
    }
    ctx->rx_records = reinterpret_cast<RxBuffer*>(ctx->packet_records + send_bytes);
    ctx->rx_record_count = ctx->total_rx_desc;
    const ULONG standard_size = standard_rx_buffer_size(ctx);
    for (ULONG i = 0; i < ctx->total_rx_desc; ++i) {
        RxBuffer* record = rx_record_at(ctx, i);
        // The first ReceiveBuffers records are standard and the rest, up to total_rx_desc, are
        // jumbo. Records are pushed in index order, so the head of the free list is record 0.
        const bool standard = i < ctx->kw_ReceiveBuffers;
        record->type = standard ? RX_RECORD_STANDARD : RX_RECORD_JUMBO;
        record->size = standard ? standard_size : ctx->jumbo_buf_size;
        rx_free_push(ctx, record);
    }

    // The receive buffers themselves.
    if (const ULONG status = alloc_rx_buffers(ctx); status != 0) return status;

    // The hardware, then what runs once it is up.
    ctx->rx_filter_bits = 0xb;
    // Cleared before hw_init so the chip is initialised with the memory window at address 0.
    reg_write(ctx, CFG_MEM_WINDOW_ADDRESS, 0);
    if (const ULONG status = hw_init(ctx); status != 0) return status;
    phy_apd_enable(ctx);
    if (chip_is_multi_function(ctx) && asf_on(ctx)) mproc_scan_records(ctx);
    if (ctx->kw_RegDmpBufSize != 0) {
        if (ctx->kw_RegDmpBufSize > REG_DUMP_LIMIT) ctx->kw_RegDmpBufSize = REG_DUMP_LIMIT;
        // Set-up returns 0 whether or not this allocation succeeds; reg_dump_buffer is left to
        // whatever the allocator stores.
        alloc_tracked_memory(ctx, ctx->kw_RegDmpBufSize, &ctx->reg_dump_buffer);
    }
    // Set last: serdes_phy_init and mgmt_fw_link_status check this flag to tell set-up from normal
    // running.
    ctx->normal_operation = 1;
    return 0;
}
