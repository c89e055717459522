// Virtual machine queues: allocation with MSI-X routing, start with own rings and buffers, parameter changes,
// freeing while traffic flows, the per-queue receive path, moderation and the re-programming after a reset.
#include "miniport/vm_queues.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/regs_dma.h"
#include "chip/regs_mac.h"
#include "chip/regs_queue.h"
#include "chip/ring_setup.h"
#include "common/driver_globals.h"
#include "common/event_log.h"
#include "common/queue_memory.h"
#include "common/tracked_memory.h"
#include "miniport/link_timers.h"
#include "miniport/link_work.h"
#include "miniport/receive.h"
#include "miniport/rx_filters.h"
#include "platform/interlocked.h"
#include "platform/interrupt.h"
#include "platform/irql.h"
#include "platform/ndis_oid.h"
#include "platform/ndis_workitem.h"
#include "platform/pool.h"
#include "platform/time.h"

namespace {

// Pool tag passed to NdisAllocateMemoryWithTag when vmq_queue_allocate allocates the VmQueue
// record.
constexpr ULONG kQueueTag = make_tag("SRVX");
// NDIS_RECEIVE_QUEUE_PARAMETERS fields.
constexpr ULONG QP_FLAGS = 4;
// Byte offset of the queue id in the parameter block. param32 reads it little-endian, so the id
// works the same on any host byte order.
constexpr ULONG QP_QUEUE_ID = 12;
// The 8-byte affinity mask starts here. Together with the group word at QP_AFFINITY_GROUP it makes
// the 16 bytes that vmq_queue_parameters_set copies into the queue's parameters on an affinity
// change.
constexpr ULONG QP_AFFINITY_MASK = 24;
constexpr ULONG QP_AFFINITY_GROUP = 32;
// Lookahead size in bytes. It is used only when kFlagLookaheadSplit is set in the flags word.
constexpr ULONG QP_LOOKAHEAD = 48;
// A name change needs the block to reach QP_QUEUE_NAME + QP_NAME_SIZE = 568 + 516 = 1084 bytes.
// vmq_queue_parameters_set checks this before it copies the name.
constexpr ULONG QP_QUEUE_NAME = 568;
constexpr ULONG QP_NAME_SIZE = 516;
// Flag bits of the flags word at QP_FLAGS. Per-queue indication adds
// NDIS_RECEIVE_FLAGS_SINGLE_QUEUE to every indication from the queue. Lookahead split makes the
// posted descriptors carry a header buffer address.
constexpr ULONG kFlagPerQueueIndication = 0x1;
constexpr ULONG kFlagLookaheadSplit = 0x2;
// Change flags share the flags word. vmq_queue_parameters_set acts on an affinity change only when
// the whole word is at least this value.
constexpr ULONG kChangeFlagsFirst = 0x10000;
constexpr ULONG kChangeAffinity = 0x20000;
constexpr ULONG kChangeName = 0x80000;
// Allocation-complete elements.
constexpr ULONG CE_QUEUE_ID = 8;
// Offset in each allocation-complete element where vmq_allocation_complete writes back that
// queue's own status.
constexpr ULONG CE_STATUS = 12;
// State value sent in the NDIS_STATUS_RECEIVE_QUEUE_STATE indication once a freed queue's DMA has
// been stopped.
constexpr ULONG kQueueStateDmaStopped = 3;

// Size of every standard receive buffer. vmq_rx_process drops any frame whose length minus FCS
// exceeds this size.
constexpr ULONG kStdBufferSize = 1536;
// Each jumbo ring entry takes 64 bytes, and the buffer descriptor is written 32 bytes into it. For
// example, slot 3 is written at byte 3 * 64 + 32 = 224 of the jumbo ring.
constexpr ULONG kJumboEntrySize = 64;
constexpr ULONG kJumboBufferPart = 32;
// Descriptor flags written by write_descriptor: kStdFlags for standard ring slots, kJumboFlags for
// jumbo ring slots.
constexpr USHORT kStdFlags = 0x4;
constexpr USHORT kJumboFlags = 0x24;
constexpr ULONG kOwnReturnRingFirst = 4;  // queues 1-3 use the default return ring of their index
constexpr ULONG kOwnStatusFirst = 5;      // with one send ring, queues above 4 have their own block
// Byte offsets in a status block. kStatusProducer holds the return ring producer index.
// kStatusSendConsumer holds the send ring consumer index that vmq_vector_dpc compares with the
// driver's copy.
constexpr ULONG kStatusProducer = 0x10;
constexpr ULONG kStatusSendConsumer = 0x12;
// Number of bytes at the start of a receiving queue's status block that vmq_queues_reprogram
// zeroes after a reset.
constexpr ULONG kReprogramClear = 24;

// Poll budgets for poll_clear, at kPollUs per read. The stop wait lasts at most 5000 * 100 us =
// 500 ms and the ring-reset wait at most 500 * 100 us = 50 ms. After that the code goes on
// whatever the bits show.
constexpr ULONG kStopPolls = 5000;
constexpr ULONG kResetPolls = 500;
constexpr ULONG kPollUs = 100;
// Sleep step, in microseconds, used while waiting for returned lists and while vmq_queue_free_wait
// waits for a pended free.
constexpr ULONG kReturnWaitUs = 50;
// Used during an affinity move: a 30 us stall after the DPC flush, then 2 us sleeps while the
// queue's lists come back.
constexpr ULONG kAffinityWaitStallUs = 30;
constexpr ULONG kAffinityPollUs = 2;
// Value written to a queue's interrupt mailbox on free, in place of an acknowledge tag.
constexpr ULONG kMaskVector = 1;

// Moderation.
constexpr ULONG kWindow = 3000;
// Used by vmq_moderation_apply. A queue's threshold is kTrafficScale divided by the number of
// queues, so with 4 queues each one switches against 6,250,000. kHalfScale, kRiseMargin and
// kLowBase are compared with values of the form traffic / 3.
constexpr ULONG64 kTrafficScale = 25000000;
constexpr ULONG64 kHalfScale = 12500000;
constexpr ULONG64 kRiseMargin = 8000000;
constexpr ULONG64 kLowBase = 1000000;
// Interrupt count per window that, together with the rising mark, can move a queue to the
// alternate profile. kSwitchHold is the ms since the last switch after which the same move is
// allowed.
constexpr ULONG kInterruptsHigh = 3000;
constexpr ULONG kSwitchHold = 60000;

// Descriptor fields.
constexpr ULONG RD_LENGTH = 0x08;
// Byte offsets in a return ring descriptor. The cookie at RD_COOKIE is the value write_descriptor
// put into the posted descriptor, carried back by the chip.
constexpr ULONG RD_INDEX = 0x0A;
constexpr ULONG RD_FLAGS = 0x0C;
constexpr ULONG RD_COOKIE = 0x1C;
constexpr ULONG RD_VLAN_PRESENT = 0x0040;
// Smallest length vmq_rx_process accepts: 4 + 14 = 18 bytes, counting the FCS that the length
// includes.
constexpr ULONG kFcsBytes = 4;
constexpr ULONG kEthernetHeader = 14;
// Cap on lists indicated by one vmq_rx_process call outside stop mode. Hitting it sets more_work
// so the DPC loop ends and the vector is acknowledged with work still pending.
constexpr ULONG kMostPerCall = 100;

// Reads a little-endian 32-bit value at a byte offset of a parameter block. All QP_* fields are
// read this way.
ULONG param32(const UCHAR* parameters, ULONG offset) { return le32_at(parameters, offset); }
ULONG queue_flags(const VmQueue* queue) { return param32(queue->parameters, QP_FLAGS); }
bool split_on(const VmQueue* queue) { return (queue_flags(queue) & kFlagLookaheadSplit) != 0; }
ULONG lookahead_size(const VmQueue* queue) { return param32(queue->parameters, QP_LOOKAHEAD); }

// Queue q's table slot: written and read interlocked, so that an interrupt routine or DPC finding a queue there
// sees it whole.
PVOID volatile* queue_slot(AdapterContext* ctx, ULONG q) {
    // The table holds plain pointers. The volatile cast lets the Interlocked pointer calls work on
    // the slot directly.
    return reinterpret_cast<PVOID volatile*>(&ctx->vmq_queues[q]);
}

// The message whose interrupt routine serves the queue (the one its processor's map entry answers), 0 when the
// interrupt has no such message.
ULONG queue_message(const AdapterContext* ctx, const VmQueue* queue) {
    // Processor key k maps to message k + 1, the message route_msix gives that processor in
    // vmq_queue_allocate. For example, key 3 gives message 4; with a MessageCount of 4, message 4
    // is out of range and 0 is returned.
    const ULONG message = queue->processor_key + 1;
    const ULONG count = ctx->message_info_table != nullptr ? ctx->message_info_table->MessageCount : 0;
    return message < count ? message : 0;
}

BOOLEAN interrupt_passed(PVOID context) {
    (void)context;
    // Does no work. It exists so that NdisMSynchronizeWithInterruptEx waits until any running
    // interrupt routine for the message has finished.
    return TRUE;
}

volatile LONG* map_entry(AdapterContext* ctx, ULONG key) {
    // Each entry is a bit mask of the queue ids served by that processor's message. Bit q is set
    // by allocate and by an affinity move, and cleared by free and before a move.
    // vmq_message_vectors reads it.
    return reinterpret_cast<volatile LONG*>(&ctx->processor_map[key]);
}

// Per-queue coalescing register. For example, queue 2's rx ticks register is REG_QUEUE_COALESCING
// + 2 * stride + QUEUE_RX_TICKS.
ULONG coalescing(ULONG q, ULONG field) { return REG_QUEUE_COALESCING + REG_QUEUE_COALESCING_STRIDE * q + field; }

void update_block_now(AdapterContext* ctx, ULONG q) {
    // Asks the chip to update queue q's status block now. Queue 1's update bit is the base bit
    // shifted by 0, queue 2's by 1, and so on.
    reg_write(ctx, REG_HOST_COALESCING,
              ctx->coalesce_mode_bits | HOST_COALESCING_ON | (HOST_COALESCING_QUEUE_UPDATE << (q - 1)));
}

// The first set bit of an affinity mask's low 32 bits, or 32.
ULONG first_processor(ULONG64 mask) {
    // Only bits 0 to 31 are checked. A mask whose set bits are all above bit 31 gives 32, which
    // callers treat as "no processor given".
    for (ULONG b = 0; b < 32; ++b) {
        if ((mask & (ULONG64{1} << b)) != 0) return b;
    }
    return 32;
}

NDIS_STATUS route_msix(AdapterContext* ctx, ULONG entry, ULONG message) {
    // When the NDIS routine was not found, no entry is routed and success is reported, so the
    // queue keeps the message its MSI-X entry already had.
    auto route = driver_globals.fn_NdisMConfigMSIXTableEntry;
    if (route == nullptr) return NDIS_STATUS_SUCCESS;
    NDIS_MSIX_CONFIG_PARAMETERS parameters{};
    // Header revision 1 and the structure's own size, as NDIS object headers expect.
    parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, static_cast<USHORT>(sizeof(parameters))};
    parameters.ConfigOperation = NdisPciMsixTableConfig;
    parameters.TableEntry = entry;
    parameters.MessageNumber = message;
    return route(ctx->adapter_handle, &parameters);
}

void program_lookahead(AdapterContext* ctx, ULONG size) {
    // The split bits are cleared first, so a size of 0 leaves split off. A size at or above
    // LOOKAHEAD_SPLIT_LARGEST sets only the on bit and leaves the size field 0.
    ULONG value = reg_read(ctx, REG_LOOKAHEAD_SPLIT) & ~LOOKAHEAD_SPLIT_BITS;
    if (size != 0) {
        value |= LOOKAHEAD_SPLIT_ON;
        if (size < LOOKAHEAD_SPLIT_LARGEST) value |= size << LOOKAHEAD_SPLIT_SIZE_SHIFT;
    }
    reg_write(ctx, REG_LOOKAHEAD_SPLIT, value);
}

// The receive count changes only atomically; reaching 0 sets the event, reaching 1 resets it.
LONG queue_count_add(VmQueue* queue, LONG delta) {
    // InterlockedExchangeAdd returns the old value, so adding delta gives the new count. The count
    // starts at 1 when a queue is allocated, so 1 means no indicated list is outstanding. For
    // example, indicating 4 lists takes it to 5, and returning all 4 brings it back to 1.
    const LONG now = InterlockedExchangeAdd(&queue->receive_count, delta) + delta;
    if (delta < 0 && now == 0) NdisSetEvent(&queue->receives_returned);
    if (delta > 0 && now == 1) NdisResetEvent(&queue->receives_returned);
    return now;
}

// Free list of the queue (its lock held).
void free_push(VmQueue* queue, RxBuffer* buffer) {
    // Appends at the tail, so free_pop hands buffers out in the order they came back.
    buffer->next = nullptr;
    if (queue->free_tail != nullptr) {
        queue->free_tail->next = buffer;
    } else {
        queue->free_head = buffer;
    }
    queue->free_tail = buffer;
    ++queue->free_count;
}

// The caller holds the queue's lock.
RxBuffer* free_pop(VmQueue* queue) {
    RxBuffer* buffer = queue->free_head;
    if (buffer == nullptr) return nullptr;
    queue->free_head = buffer->next;
    // Emptying the list also clears the tail, so the next free_push sets the head again.
    if (queue->free_head == nullptr) queue->free_tail = nullptr;
    buffer->next = nullptr;
    --queue->free_count;
    return buffer;
}

ULONG cookie_of(const VmQueue* queue, const RxBuffer* buffer) {
    // The cookie is the record's byte offset from the start of the records array. For example,
    // record 5 has the cookie 5 * sizeof(RxBuffer).
    return static_cast<ULONG>(reinterpret_cast<const UCHAR*>(buffer) - reinterpret_cast<const UCHAR*>(queue->buffers));
}

// The buffer a cookie names, only while the chip holds it.
RxBuffer* buffer_from_cookie(VmQueue* queue, ULONG cookie) {
    // Rejects a cookie that is not a whole multiple of the record size, one past buffer_count, and
    // one naming a record that is not posted. A second descriptor with the same cookie therefore
    // gets null once unpost has cleared posted_descriptor.
    if (queue->buffers == nullptr || cookie % sizeof(RxBuffer) != 0) return nullptr;
    const ULONG index = cookie / sizeof(RxBuffer);
    if (index >= queue->buffer_count) return nullptr;
    RxBuffer* buffer = &queue->buffers[index];
    return buffer->posted_descriptor != nullptr ? buffer : nullptr;
}

void unpost(VmQueue* queue, RxBuffer* buffer) {
    // Clears the posted mark, which makes buffer_from_cookie refuse the record, and lowers the
    // matching ring count. The counts stop at 0 rather than wrapping.
    buffer->posted_descriptor = nullptr;
    if (buffer->type == RX_RECORD_JUMBO) {
        if (queue->jumbo_posted > 0) --queue->jumbo_posted;
    } else if (queue->std_posted > 0) {
        --queue->std_posted;
    }
}

// Runs at DISPATCH_LEVEL and holds the queue's lock: takes back every buffer the chip holds and puts it on the free
// list.
void unpost_all(VmQueue* queue) {
    for (ULONG i = 0; i < queue->buffer_count; ++i) {
        RxBuffer* buffer = &queue->buffers[i];
        // Only posted records move. Free records and records held by NDIS are left where they are,
        // so nothing lands on the free list twice.
        if (buffer->posted_descriptor == nullptr) continue;
        unpost(queue, buffer);
        free_push(queue, buffer);
    }
}

// The caller holds the queue's lock (the posting walk of post_free).
void write_descriptor(VmQueue* queue, UCHAR* d, RxBuffer* buffer, ULONG slot, USHORT flags) {
    // Descriptor layout: physical address high word at 0 and low word at 4, buffer length at 8,
    // slot index, flags, then the cookie at 0x1C.
    NdisZeroMemory(d, RX_DESCRIPTOR_SIZE);
    put_le32(d, 0, buffer->physical_high);
    put_le32(d, 4, buffer->physical_low);
    put_le16(d, 8, buffer->size);
    put_le16(d, RD_INDEX, slot);
    put_le16(d, RD_FLAGS, flags);
    // With lookahead split, the header buffer's low address is stored as two 16-bit halves at 14
    // and 18, and its high word at 24.
    if (split_on(queue)) {
        put_le16(d, 14, buffer->header_physical_low & 0xFFFF);
        put_le16(d, 18, buffer->header_physical_low >> 16);
        put_le32(d, 24, buffer->header_physical_high);
    }
    put_le32(d, RD_COOKIE, cookie_of(queue, buffer));
    // Marking the record as posted is what lets buffer_from_cookie accept its cookie and
    // unpost_all take it back.
    buffer->posted_descriptor = d;
    buffer->posted_index = slot;
}

// Runs at DISPATCH_LEVEL and holds the queue's lock: posts every free buffer that fits its ring and writes the
// producer mailboxes. A queue being freed posts nothing: its rings are stopped.
void post_free(VmQueue* queue) {
    AdapterContext* ctx = queue->adapter;
    // Nothing is posted before vmq_queue_start has built the rings and set started_in_chip, or
    // while the queue is being freed. Buffers stay on the free list until a later post.
    if (queue->std_ring == nullptr || !queue->started_in_chip || shared_load(queue->state) == VMQ_STATE_FREEING) return;
    bool std_moved = false, jumbo_moved = false;
    RxBuffer* keep_head = nullptr;
    RxBuffer* keep_tail = nullptr;
    while (RxBuffer* buffer = free_pop(queue)) {
        // posted + 1 < entries leaves at least one slot empty. A 512-entry ring holds at most 511
        // posted buffers, matching the entries - 1 limit on the buffer counts in vmq_queue_start.
        if (buffer->type == RX_RECORD_JUMBO && queue->jumbo_posted + 1 < queue->jumbo_entries) {
            const ULONG slot = queue->jumbo_producer;
            write_descriptor(queue, queue->jumbo_ring + kJumboEntrySize * slot + kJumboBufferPart, buffer, slot,
                             kJumboFlags);
            // The producer wraps modulo the ring size. For example, slot 511 of a 512-entry ring
            // is followed by slot 0.
            queue->jumbo_producer = (slot + 1) % queue->jumbo_entries;
            ++queue->jumbo_posted;
            jumbo_moved = true;
        } else if (buffer->type != RX_RECORD_JUMBO && queue->std_posted + 1 < queue->std_entries) {
            const ULONG slot = queue->std_producer;
            write_descriptor(queue, queue->std_ring + RX_DESCRIPTOR_SIZE * slot, buffer, slot, kStdFlags);
            queue->std_producer = (slot + 1) % queue->std_entries;
            ++queue->std_posted;
            std_moved = true;
        } else {
            // A buffer whose ring is full goes to a local list. Pushing it straight back would let
            // free_pop return it again, and the loop would never end.
            buffer->next = nullptr;
            if (keep_tail != nullptr) {
                keep_tail->next = buffer;
            } else {
                keep_head = buffer;
            }
            keep_tail = buffer;
        }
    }
    for (RxBuffer* b = keep_head; b != nullptr;) {
        RxBuffer* next = b->next;
        free_push(queue, b);
        b = next;
    }
    const ULONG q = queue->queue_id;
    // Each producer mailbox is written once, after the walk, and only for a ring that received
    // buffers.
    if (std_moved) reg_write(ctx, queue_std_producer_mailbox(q), queue->std_producer);
    if (jumbo_moved) reg_write(ctx, queue_jumbo_producer_mailbox(q), queue->jumbo_producer);
}

// Raises to DISPATCH_LEVEL; takes the queue's lock, under which the lists given back read the queue's state.
template <typename Change>
void change_locked(VmQueue* queue, Change change) {
    KIRQL old_irql = PASSIVE_LEVEL;
    KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
    KLOCK_QUEUE_HANDLE handle{};
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&queue->lock.SpinLock, &handle);
    // Running the change under the same lock that vmq_return_nbl and vmq_rx_process hold while
    // posting means a post either sees the old state fully or the new state fully.
    change();
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
    KeLowerIrql(old_irql);
}

// Runs at or raises to DISPATCH_LEVEL; takes the queue's lock.
void locked_post(VmQueue* queue) {
    KIRQL old_irql = DISPATCH_LEVEL;
    // At DISPATCH_LEVEL already, the lock is taken directly with the AtDpcLevel call. The IRQL is
    // raised and lowered again only when the caller was below DISPATCH_LEVEL.
    const bool raise = KeGetCurrentIrql() < DISPATCH_LEVEL;
    if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
    KLOCK_QUEUE_HANDLE handle{};
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&queue->lock.SpinLock, &handle);
    post_free(queue);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
    if (raise) KeLowerIrql(old_irql);
}

// Rings, return ring control block, mailboxes, status block address and coalescing of a started queue.
void program_queue_registers(VmQueue* queue) {
    AdapterContext* ctx = queue->adapter;
    const ULONG q = queue->queue_id;
    // Register offset of this queue's ring control block set, one stride per queue id.
    const ULONG ring = REG_QUEUE_RCB_STRIDE_Q * q;
    const ULONG64 std_pa = static_cast<ULONG64>(queue->std_ring_pa.QuadPart);
    const ULONG64 jumbo_pa = static_cast<ULONG64>(queue->jumbo_ring_pa.QuadPart);
    reg_write(ctx, REG_QUEUE_STD_HIGH + ring, static_cast<ULONG>(std_pa >> 32));
    reg_write(ctx, REG_QUEUE_STD_LOW + ring, static_cast<ULONG>(std_pa));
    reg_write(ctx, REG_QUEUE_STD_CONTROL + ring, (queue->std_entries << 16) | QUEUE_STD_CONTROL_BITS);
    // The jumbo ring is disabled before its address changes, then enabled with the entry count in
    // the upper 16 bits. The return ring control block below follows the same order.
    reg_write(ctx, REG_QUEUE_JUMBO_CONTROL + ring, QUEUE_RING_DISABLED);
    reg_write(ctx, REG_QUEUE_JUMBO_HIGH + ring, static_cast<ULONG>(jumbo_pa >> 32));
    reg_write(ctx, REG_QUEUE_JUMBO_LOW + ring, static_cast<ULONG>(jumbo_pa));
    reg_write(ctx, REG_QUEUE_JUMBO_CONTROL + ring, queue->jumbo_entries << 16);
    // Queues 1 to 3 share the default return ring of their index, so its control block and status
    // block address are left as they are.
    if (q >= kOwnReturnRingFirst) {
        const ULONG rcb = NIC_QUEUE_RETURN_RCB + 16 * q;
        const ULONG64 return_pa = static_cast<ULONG64>(queue->return_ring_pa.QuadPart);
        nic_mem_write(ctx, rcb + 8, QUEUE_RING_DISABLED);
        nic_mem_write(ctx, rcb, static_cast<ULONG>(return_pa >> 32));
        nic_mem_write(ctx, rcb + 4, static_cast<ULONG>(return_pa));
        nic_mem_write(ctx, rcb + 12, 0);
        nic_mem_write(ctx, rcb + 8, queue->return_entries << 16);
    }
    // Producer mailboxes start at 0, matching std_producer and jumbo_producer, which are 0 both at
    // start and after vmq_queues_reprogram.
    reg_write(ctx, queue_std_producer_mailbox(q), 0);
    reg_write(ctx, queue_jumbo_producer_mailbox(q), 0);
    if (q >= kOwnReturnRingFirst) {
        const ULONG64 status_pa = static_cast<ULONG64>(queue->status_block_pa.QuadPart);
        reg_write(ctx, REG_QUEUE_STATUS_HIGH + REG_QUEUE_STATUS_STRIDE * q, static_cast<ULONG>(status_pa >> 32));
        reg_write(ctx, REG_QUEUE_STATUS_LOW + REG_QUEUE_STATUS_STRIDE * q, static_cast<ULONG>(status_pa));
    }
    reg_write(ctx, coalescing(q, QUEUE_RX_TICKS), ctx->kw_RxCoalescingTicks);
    reg_write(ctx, coalescing(q, QUEUE_RX_FRAMES), ctx->kw_RxMaxCoalescedFrames);
    reg_write(ctx, coalescing(q, QUEUE_RX_FRAMES_DURING_INT), ctx->kw_RxMaxCoalescedFramesDuringInt);
    // Send coalescing is set per queue only when there are several send rings, each served by the
    // vector of the same index.
    if (ctx->multiple_send_rings) {
        reg_write(ctx, coalescing(q, QUEUE_TX_TICKS), ctx->kw_TxCoalescingTicks);
        reg_write(ctx, coalescing(q, QUEUE_TX_FRAMES), ctx->kw_TxMaxCoalescedFrames);
        reg_write(ctx, coalescing(q, QUEUE_TX_FRAMES_DURING_INT), ctx->kw_TxMaxCoalescedFramesDuringInt);
    }
}

void indicate_queue_state(AdapterContext* ctx, ULONG q) {
    ULONG state[4] = {};
    // Header word: object type in the low byte, revision 1 in the next byte, and the size, 16
    // bytes for four ULONGs, in the upper half. Word 2 carries the queue id.
    state[0] = NDIS_OBJECT_TYPE_DEFAULT | (1u << 8) | (ULONG{sizeof(state)} << 16);
    state[2] = q;
    state[3] = kQueueStateDmaStopped;
    indicate_status(ctx, NDIS_STATUS_RECEIVE_QUEUE_STATE, state, sizeof(state));
}

// Sleeps in steps of `step_us` until the queue's receive count is back at 1 (every indicated list returned), so
// that the lists' owners can run and give them back; false when the device was removed meanwhile (lists given back
// then are no longer counted). Runs at PASSIVE_LEVEL.
bool wait_for_returns(VmQueue* queue, ULONG step_us) {
    // A compare-exchange of 1 with 1 reads the count atomically without changing it.
    while (InterlockedCompareExchange(&queue->receive_count, 1, 1) != 1) {
        if (device_removed(queue->adapter)) return false;
        NdisMSleep(step_us);
    }
    return true;
}

// Sleeps between reads of a chip register until the bits of `mask` are clear or the reads run out. Runs at
// PASSIVE_LEVEL.
void poll_clear(AdapterContext* ctx, ULONG offset, ULONG mask, ULONG reads) {
    // The loop ends either when the bits clear or after `reads` reads. Callers do not check which,
    // so a timeout is not reported.
    for (ULONG read = 0; read < reads && (reg_read(ctx, offset) & mask) != 0; ++read) NdisMSleep(kPollUs);
}

// The pended free-queue request, finished at PASSIVE_LEVEL; takes the adapter lock. The work item is freed before
// the mark halt waits for is cleared.
void queue_free_work(PVOID context, NDIS_HANDLE work_item) {
    auto* ctx = static_cast<AdapterContext*>(context);
    NdisAcquireSpinLock(&ctx->adapter_lock);
    // The request and queue are taken and cleared under the adapter lock before the free starts.
    NDIS_OID_REQUEST* request = ctx->pending_set_request;
    VmQueue* queue = ctx->vmq_free_queue;
    ctx->pending_set_request = nullptr;
    ctx->vmq_free_queue = nullptr;
    NdisReleaseSpinLock(&ctx->adapter_lock);
    // vmq_queue_free may sleep and flush DPCs, which is why this runs from a work item at
    // PASSIVE_LEVEL.
    const NDIS_STATUS status = vmq_queue_free(queue);
    NdisMOidRequestComplete(ctx->adapter_handle, request, status);
    NdisFreeIoWorkItem(work_item);
    NdisAcquireSpinLock(&ctx->adapter_lock);
    ctx->vmq_free_work = nullptr;
    NdisReleaseSpinLock(&ctx->adapter_lock);
}

}  // namespace

bool vmq_queue_started(const VmQueue* queue) {
    // Queues that are only allocated, or are being freed, count as not started. A null queue
    // counts as not started too.
    return queue != nullptr && shared_load(queue->state) == VMQ_STATE_STARTED;
}

VmQueue* vmq_queue_of(AdapterContext* ctx, ULONG queue_id) {
    // Ids run from 1 to VMQ_QUEUE_IDS. Id 0 has no slot, and any id outside that range gives null.
    if (queue_id == 0 || queue_id > VMQ_QUEUE_IDS) return nullptr;
    // A compare-exchange of null with null reads the slot atomically, so the caller sees either no
    // queue or a fully published one.
    return static_cast<VmQueue*>(InterlockedCompareExchangePointer(queue_slot(ctx, queue_id), nullptr, nullptr));
}

// Runs at PASSIVE or DISPATCH level; takes the VMQ lock.
NDIS_STATUS vmq_queue_allocate(AdapterContext* ctx, const UCHAR* parameters, ULONG length) {
    const ULONG q = param32(parameters, QP_QUEUE_ID);
    // Without the queues advertised, their mailboxes alias the send rings' (queue 2's standard producer is ring 11's).
    if (!ctx->multi_vector || !ctx->vmq_active || q == 0 || length < VMQ_PARAMETERS_MINIMUM) {
        return NDIS_STATUS_FAILURE;
    }
    // An id that is already in the table is refused, so two queues never share an id.
    if (q > VMQ_QUEUE_IDS || vmq_queue_of(ctx, q) != nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    PVOID memory = nullptr;
    if (NdisAllocateMemoryWithTag(&memory, sizeof(VmQueue), kQueueTag) != NDIS_STATUS_SUCCESS || memory == nullptr) {
        NdisWriteErrorLogEntry(ctx->adapter_handle, EVENT_DEVICE_BLOCK_NO_MEMORY, 0);
        return NDIS_STATUS_RESOURCES;
    }
    // The record is zeroed, so every count, pointer and flag not set below starts at 0.
    NdisZeroMemory(memory, sizeof(VmQueue));
    auto* queue = static_cast<VmQueue*>(memory);
    queue->adapter = ctx;
    queue->queue_id = q;

    // The processor that serves the queue: its MSI-X entry goes to that processor's message.
    ULONG key = q - 1;
    ULONG64 mask = 0;
    NdisMoveMemory(&mask, parameters + QP_AFFINITY_MASK, sizeof(mask));
    // A mask with no set bit in its low 32 bits skips routing and keeps key q - 1, the key whose
    // message, q, is the entry's default.
    const ULONG b = first_processor(mask);
    if (b < 32) {
        // Processors are numbered across groups as group * group0_processor_count + bit. For
        // example, group 1 with 16 processors in group 0 and bit 3 gives key 19, and then message
        // 20.
        const ULONG64 wanted = ULONG64{le16_at(parameters, QP_AFFINITY_GROUP)} * ctx->group0_processor_count + b;
        if (wanted >= PROCESSOR_MAP_SIZE) {
            NdisFreeMemory(queue, sizeof(VmQueue), 0);
            return NDIS_STATUS_INVALID_PARAMETER;
        }
        key = static_cast<ULONG>(wanted);
        // The message is key + 1, the same mapping queue_message uses to find the interrupt
        // routine to wait for.
        const NDIS_STATUS routed = route_msix(ctx, q, key + 1);
        if (routed != NDIS_STATUS_SUCCESS) {
            NdisFreeMemory(queue, sizeof(VmQueue), 0);
            return routed;
        }
    }
    queue->processor_key = key;
    const ULONG flags = param32(parameters, QP_FLAGS);
    const ULONG lookahead = param32(parameters, QP_LOOKAHEAD);
    // The lookahead programmed only grows while queues exist. vmq_queue_free resets it to 0 when
    // the last queue goes.
    if ((flags & kFlagLookaheadSplit) != 0 && lookahead > ctx->vmq_lookahead_max) {
        ctx->vmq_lookahead_max = lookahead;
        program_lookahead(ctx, lookahead);
    }

    // Base value of the receive count (see queue_count_add). The event starts not set.
    queue->receive_count = 1;
    NdisInitializeEvent(&queue->receives_returned);
    NdisAllocateSpinLock(&queue->lock);
    record_queue_init(&queue->resources, RECORD_QUEUE_CAPACITY);
    record_queue_init(&queue->free_records, RECORD_QUEUE_CAPACITY);
    // A revision 1 block copies VMQ_PARAMETERS_REVISION_1_SIZE bytes and any other revision copies
    // VMQ_PARAMETERS_SIZE, in both cases cut down to the length given.
    const ULONG copy_limit = parameters[1] == 1 ? VMQ_PARAMETERS_REVISION_1_SIZE : VMQ_PARAMETERS_SIZE;
    NdisMoveMemory(queue->parameters, parameters, length < copy_limit ? length : copy_limit);
    shared_store(queue->state, VMQ_STATE_ALLOCATED);
    NdisAcquireSpinLock(&ctx->vmq_lock);
    // The processor's map bit is set before the slot is published. An interrupt routine that meets
    // the bit while the slot is still null gets null from vmq_queue_of, and vmq_vector_dpc then
    // returns false.
    InterlockedOr(map_entry(ctx, key), static_cast<LONG>(1u << q));
    InterlockedExchangePointer(queue_slot(ctx, q), queue);
    // The queue count is changed only under vmq_lock. The last-queue test in vmq_queue_free relies
    // on this.
    ++ctx->vmq_queue_count;
    NdisReleaseSpinLock(&ctx->vmq_lock);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS vmq_queue_reallocate(AdapterContext* ctx, const UCHAR* parameters, ULONG length) {
    (void)parameters, (void)length;
    return ctx->multi_vector ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

NDIS_STATUS vmq_allocation_complete(AdapterContext* ctx, UCHAR* array, ULONG length) {
    // Checks run in order: header length, revision byte 1, element size field, then that header +
    // count * element size fits. count is 64-bit, so the product cannot wrap.
    if (length < VMQ_COMPLETE_ARRAY_HEADER) return NDIS_STATUS_INVALID_LENGTH;
    if (array[1] != 1) return NDIS_STATUS_NOT_SUPPORTED;
    if (le32_at(array, 12) != VMQ_COMPLETE_ELEMENT_SIZE) return NDIS_STATUS_INVALID_LENGTH;
    const ULONG64 count = le32_at(array, 8);
    if (VMQ_COMPLETE_ARRAY_HEADER + count * VMQ_COMPLETE_ELEMENT_SIZE > length) return NDIS_STATUS_INVALID_LENGTH;
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    ULONG bits = 0;
    for (ULONG64 i = 0; i < count; ++i) {
        UCHAR* element = array + VMQ_COMPLETE_ARRAY_HEADER + i * VMQ_COMPLETE_ELEMENT_SIZE;
        VmQueue* queue = vmq_queue_of(ctx, le32_at(element, CE_QUEUE_ID));
        if (queue == nullptr) {
            // An unknown id marks its own element and the overall result INVALID_DATA, and the
            // remaining elements are still handled.
            put_le32(element, CE_STATUS, NDIS_STATUS_INVALID_DATA);
            result = NDIS_STATUS_INVALID_DATA;
            continue;
        }
        // A queue started before keeps its rings: starting it again would post its buffers twice.
        const NDIS_STATUS status = queue->started_in_chip ? NDIS_STATUS_SUCCESS : vmq_queue_start(queue);
        put_le32(element, CE_STATUS, status);
        if (status != NDIS_STATUS_SUCCESS) {
            // Only the first failure moves the result to FAILURE, and an earlier INVALID_DATA is
            // kept.
            if (result == NDIS_STATUS_SUCCESS) result = NDIS_STATUS_FAILURE;
            continue;
        }
        shared_store(queue->state, VMQ_STATE_STARTED);
        // Only a queue that already has filters starts receiving and gets its enable bit. The
        // others are marked started without enabling reception.
        if (queue->group_count != 0) {
            queue->receiving = 1;
            bits |= 1u << queue->queue_id;
        }
    }
    // The enable bits of every such queue are ORed into the register with one read and one write.
    if (bits != 0) reg_write(ctx, REG_RX_QUEUE_ENABLE, reg_read(ctx, REG_RX_QUEUE_ENABLE) | bits);
    return result;
}

// Runs at PASSIVE_LEVEL (the queue's shared memory); takes the queue's lock to post.
NDIS_STATUS vmq_queue_start(VmQueue* queue) {
    AdapterContext* ctx = queue->adapter;
    const ULONG q = queue->queue_id;
    queue->free_head = queue->free_tail = nullptr;
    queue->free_count = 0;
    queue->std_entries = ctx->std_ring_mask + 1;
    queue->jumbo_entries = ctx->jumbo_ring_mask + 1;
    // Queues 1 to 3 size their return ring from the adapter's default ring of the same index.
    // Later queues use return_ring_size.
    queue->return_entries = q >= kOwnReturnRingFirst ? ctx->return_ring_size : ctx->return_rings[q].mask + 1;
    // At most entries - 1 standard buffers. For example, a keyword of 1000 with 512 entries gives
    // 511, the most post_free can post.
    queue->std_buffer_count = ctx->kw_ReceiveBuffers < queue->std_entries ? ctx->kw_ReceiveBuffers
                                                                          : queue->std_entries - 1;
    // No jumbo buffers unless the adapter has a jumbo buffer size, and never more than jumbo
    // entries - 1.
    ULONG jumbo_count = ctx->jumbo_buf_size != 0 ? ctx->kw_RxJumboDescCnt : 0;
    if (jumbo_count >= queue->jumbo_entries) jumbo_count = queue->jumbo_entries - 1;
    queue->jumbo_buffer_size = ctx->jumbo_buf_size;
    queue->buffer_count = queue->std_buffer_count + jumbo_count;
    // A batch size of 0 becomes 1, so vmq_rx_process indicates at least every received list.
    queue->batch_size = ctx->rx_batch_size != 0 ? ctx->rx_batch_size : 1;
    queue->low_resource_limit = ctx->rx_low_resource_limit;
    queue->std_producer = queue->jumbo_producer = queue->return_consumer = 0;
    queue->std_posted = queue->jumbo_posted = 0;

    // One block for the rings (and the queue's own status block).
    const bool own_status = !ctx->multiple_send_rings && q >= kOwnStatusFirst;
    const ULONG std_bytes = queue->std_entries * RX_DESCRIPTOR_SIZE;
    const ULONG jumbo_bytes = queue->jumbo_entries * kJumboEntrySize;
    const ULONG return_bytes = q >= kOwnReturnRingFirst ? queue->return_entries * RX_RETURN_DESCRIPTOR_SIZE : 0;
    // Layout of the block: standard ring, then jumbo ring, then the own return ring (queues 4 and
    // up), then the own status block. The cursor and bus offsets below walk the same sums.
    const ULONG total = std_bytes + jumbo_bytes + return_bytes + (own_status ? STATUS_BLOCK_SIZE : 0);
    PVOID block = nullptr;
    NDIS_PHYSICAL_ADDRESS block_pa{};
    ULONG result = queue_alloc_shared_memory(queue, total, &block, &block_pa, FALSE);
    // A nonzero result from the allocator is returned as the NDIS status.
    if (result != 0) return static_cast<NDIS_STATUS>(result);
    auto* cursor = static_cast<UCHAR*>(block);
    LONGLONG bus = block_pa.QuadPart;
    queue->std_ring = cursor;
    queue->std_ring_pa.QuadPart = bus;
    queue->jumbo_ring = cursor + std_bytes;
    queue->jumbo_ring_pa.QuadPart = bus + std_bytes;
    if (q >= kOwnReturnRingFirst) {
        queue->return_ring = cursor + std_bytes + jumbo_bytes;
        queue->return_ring_pa.QuadPart = bus + std_bytes + jumbo_bytes;
    } else {
        queue->return_ring = ctx->return_rings[q].base;
        queue->return_ring_pa = ctx->return_rings[q].physical;
    }
    if (own_status) {
        queue->status_block = cursor + std_bytes + jumbo_bytes + return_bytes;
        queue->status_block_pa.QuadPart = bus + std_bytes + jumbo_bytes + return_bytes;
        queue->own_status_block = 1;
    } else {
        // Shared status blocks are indexed by q - 1, one per vector.
        queue->status_block = ctx->vector_status_block[q - 1];
        queue->status_block_pa = ctx->vector_status_block_pa[q - 1];
        if (queue->status_block == nullptr) return NDIS_STATUS_FAILURE;
        // With one send ring the whole shared block is cleared. Otherwise only the receive
        // producer and consumer fields are zeroed, and the send consumer at kStatusSendConsumer is
        // left as it is.
        if (!ctx->multiple_send_rings) {
            NdisZeroMemory(queue->status_block, STATUS_BLOCK_SIZE);
        } else {
            put_le16(queue->status_block, STATUS_STD_CONSUMER, 0);
            put_le16(queue->status_block, kStatusProducer, 0);
            put_le16(queue->status_block, STATUS_JUMBO_CONSUMER_EXTENDED, 0);
        }
    }
    if (queue->return_ring == nullptr) return NDIS_STATUS_FAILURE;

    // Buffer records, their memory and lists.
    PVOID records = nullptr;
    // At least one record is allocated, even when buffer_count is 0.
    result = queue_alloc_memory(queue, sizeof(RxBuffer) * (queue->buffer_count != 0 ? queue->buffer_count : 1),
                                &records);
    if (result != 0) return static_cast<NDIS_STATUS>(result);
    queue->buffers = static_cast<RxBuffer*>(records);
    for (ULONG i = 0; i < queue->buffer_count; ++i) {
        RxBuffer* buffer = &queue->buffers[i];
        // The first std_buffer_count records are standard and the rest jumbo. post_free picks each
        // buffer's ring by this type.
        const bool jumbo = i >= queue->std_buffer_count;
        buffer->type = jumbo ? RX_RECORD_JUMBO : RX_RECORD_STANDARD;
        buffer->size = jumbo ? queue->jumbo_buffer_size : kStdBufferSize;
    }
    result = queue_alloc_rx_buffers(queue);
    if (result != 0) return static_cast<NDIS_STATUS>(result);
    // Every record starts on the free list, so the first post fills both rings as far as they
    // allow.
    for (ULONG i = 0; i < queue->buffer_count; ++i) free_push(queue, &queue->buffers[i]);

    // Registers, buffers posted, coalescing started, the vector acknowledged.
    program_queue_registers(queue);
    // Set before the post, because post_free returns at once while started_in_chip is 0.
    queue->started_in_chip = 1;
    locked_post(queue);
    // Coalescing sequence: queue start, then start with this queue's update bit (queue q uses bit
    // q - 1), then normal mode.
    reg_write(ctx, REG_HOST_COALESCING, ctx->coalesce_mode_bits | HOST_COALESCING_QUEUE_START);
    reg_write(ctx, REG_HOST_COALESCING,
              ctx->coalesce_mode_bits | HOST_COALESCING_QUEUE_START | (HOST_COALESCING_QUEUE_UPDATE << (q - 1)));
    reg_write(ctx, REG_HOST_COALESCING, ctx->coalesce_mode_bits | HOST_COALESCING_ON);
    // The acknowledge value is the status block's tag in the top byte. Writing it to the interrupt
    // mailbox re-arms the vector.
    ctx->vector_ack[q] = ULONG{queue->status_block[STATUS_TAG]} << 24;
    reg_write(ctx, interrupt_mailbox(family_c(ctx), q), ctx->vector_ack[q]);
    return NDIS_STATUS_SUCCESS;
}

// Applies a queue's new parameters. Holds adapter_lock on entry and exit; drops it while the queue's vector moves.
NDIS_STATUS vmq_queue_parameters_set(AdapterContext* ctx, const UCHAR* parameters, ULONG length) {
    if (length < VMQ_PARAMETERS_MINIMUM) return NDIS_STATUS_INVALID_LENGTH;
    const ULONG flags = param32(parameters, QP_FLAGS);
    // The name is checked before anything changes, so a short block leaves the queue untouched.
    if ((flags & kChangeName) != 0 && length < QP_QUEUE_NAME + QP_NAME_SIZE) return NDIS_STATUS_INVALID_LENGTH;
    VmQueue* queue = vmq_queue_of(ctx, param32(parameters, QP_QUEUE_ID));
    if (queue == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    const ULONG q = queue->queue_id;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    // An affinity change is acted on only when the flags word is at least kChangeFlagsFirst.
    if ((flags & kChangeAffinity) != 0 && flags >= kChangeFlagsFirst) {
        ULONG64 mask = 0;
        NdisMoveMemory(&mask, parameters + QP_AFFINITY_MASK, sizeof(mask));
        const ULONG b = first_processor(mask);
        // When b is 32 this value is not used: the mask is stored, but neither the range check nor
        // the routing applies.
        const ULONG64 wanted = ULONG64{le16_at(parameters, QP_AFFINITY_GROUP)} * ctx->group0_processor_count + b;
        // The processor map has an entry for every processor a queue can be moved to, no more.
        if (b < 32 && wanted >= PROCESSOR_MAP_SIZE) return NDIS_STATUS_INVALID_PARAMETER;
        // 16 bytes starting at the mask offset: the 8-byte mask and the group word at offset 32.
        NdisMoveMemory(queue->parameters + QP_AFFINITY_MASK, parameters + QP_AFFINITY_MASK, 16);
        if (b < 32 && driver_globals.fn_NdisMConfigMSIXTableEntry != nullptr) {
            // The queue leaves its old processor's map entry first, so that message's interrupt
            // routine stops naming it while the vector moves.
            InterlockedAnd(map_entry(ctx, queue->processor_key), static_cast<LONG>(~(1u << q)));
            // The lock is dropped because the steps below flush DPCs, stall and sleep.
            NdisReleaseSpinLock(&ctx->adapter_lock);
            if (KeGetCurrentIrql() == PASSIVE_LEVEL) KeFlushQueuedDpcs();
            KeStallExecutionProcessor(kAffinityWaitStallUs);
            // Sleeps in 2 us steps until the queue's lists are back. The result is not checked.
            wait_for_returns(queue, kAffinityPollUs);
            status = route_msix(ctx, q, static_cast<ULONG>(wanted) + 1);
            // When routing fails, the old key stays, and the map bit below goes back onto the old
            // processor's entry.
            if (status == NDIS_STATUS_SUCCESS) queue->processor_key = static_cast<ULONG>(wanted);
            // Work the chip reported while the vector moved: acknowledge an older tag so that it interrupts again.
            if (ctx->vmq_active && queue->started_in_chip && queue->status_block != nullptr) {
                const UCHAR* block = queue->status_block;
                ctx->vector_ack[q] = ULONG{block[STATUS_TAG]} << 24;
                // Work is left when the chip's producer differs from the low 16 bits of
                // return_consumer. Acknowledging tag - 1 then makes it interrupt again; for
                // example, tag 0 is acknowledged as 0xFF through the UCHAR cast.
                const bool pending = le16_at(block, kStatusProducer) != (queue->return_consumer & 0xFFFF);
                if (pending) ctx->vector_ack[q] = ULONG{static_cast<UCHAR>(block[STATUS_TAG] - 1)} << 24;
            }
            reg_write(ctx, interrupt_mailbox(family_c(ctx), q), ctx->vector_ack[q]);
            InterlockedOr(map_entry(ctx, queue->processor_key), static_cast<LONG>(1u << q));
            update_block_now(ctx, q);
            NdisAcquireSpinLock(&ctx->adapter_lock);
        }
    }
    if ((flags & kChangeName) != 0) {
        NdisMoveMemory(queue->parameters + QP_QUEUE_NAME, parameters + QP_QUEUE_NAME, QP_NAME_SIZE);
    }
    return status;
}

// Runs at PASSIVE_LEVEL: waits for queued DPCs and the queue's lists; takes the VMQ lock.
NDIS_STATUS vmq_queue_free(VmQueue* queue) {
    AdapterContext* ctx = queue->adapter;
    const ULONG q = queue->queue_id;
    // A queue that still has filters is refused.
    if (queue->group_count != 0) return NDIS_STATUS_FAILURE;
    // A removed device is not touched, and the lists NDIS gives back are no longer counted: the queue stays for the
    // halt to release, when NDIS holds none of its lists.
    if (device_removed(ctx)) return NDIS_STATUS_SUCCESS;
    // A queue never started in the chip has no rings to stop. It only leaves the table and its
    // memory is released.
    if (queue->started_in_chip) {
        // A list given back from now on leaves its buffer on the free list rather than posting it to a ring about
        // to stop.
        change_locked(queue, [queue] { shared_store(queue->state, VMQ_STATE_FREEING); });
        const ULONG ring = REG_QUEUE_RCB_STRIDE_Q * q;
        // Both rings are disabled and the queue's enable bit cleared, then the stop status bit is
        // polled for up to 500 ms.
        reg_write(ctx, REG_QUEUE_STD_CONTROL + ring, QUEUE_RING_DISABLED);
        reg_write(ctx, REG_QUEUE_JUMBO_CONTROL + ring, QUEUE_RING_DISABLED);
        reg_write(ctx, REG_RX_QUEUE_ENABLE, reg_read(ctx, REG_RX_QUEUE_ENABLE) & ~(1u << q));
        poll_clear(ctx, REG_QUEUE_STOP_STATUS, 1u << q, kStopPolls);
        update_block_now(ctx, q);
        // Flushing DPCs here ensures no vmq_rx_process on this queue is still running when
        // reception is switched off.
        KeFlushQueuedDpcs();
        // With receiving 0, a list returned later only goes back to the free list (see
        // vmq_return_nbl).
        change_locked(queue, [queue] { queue->receiving = 0; });
        reg_write(ctx, interrupt_mailbox(family_c(ctx), q), kMaskVector);
        // If the device is removed while waiting, the queue is left in place, as for a removed
        // device above.
        if (!wait_for_returns(queue, kReturnWaitUs)) return NDIS_STATUS_SUCCESS;
        // Only after every list is back are the queue released, its mailboxes zeroed and its rings
        // reset. The reset bits leave out queue q's bit: for example, for q = 2 the value is ~0x4
        // shifted by QUEUE_RING_RESET_SHIFT.
        reg_write(ctx, REG_QUEUE_RELEASE, 1u << q);
        reg_write(ctx, queue_std_producer_mailbox(q), 0);
        reg_write(ctx, queue_jumbo_producer_mailbox(q), 0);
        reg_write(ctx, queue_return_consumer_mailbox(q), 0);
        reg_write(ctx, REG_QUEUE_RING_RESET, (~(1u << q) << QUEUE_RING_RESET_SHIFT) | QUEUE_RING_RESET_LOW);
        poll_clear(ctx, REG_QUEUE_RING_RESET, QUEUE_RING_RESET_BUSY, kResetPolls);
    }
    NdisAcquireSpinLock(&ctx->vmq_lock);
    // The map bit is cleared and the slot emptied under vmq_lock, the same lock allocate uses to
    // publish them.
    InterlockedAnd(map_entry(ctx, queue->processor_key), static_cast<LONG>(~(1u << q)));
    InterlockedExchangePointer(queue_slot(ctx, q), nullptr);
    --ctx->vmq_queue_count;
    // Decided under the lock, so only the free that removes the last queue resets the lookahead.
    const bool last = ctx->vmq_queue_count == 0;
    NdisReleaseSpinLock(&ctx->vmq_lock);
    // An interrupt routine or DPC that found the queue in the table before it left ends before its memory goes.
    if (ctx->interrupt_handle != nullptr) {
        // Waits for the interrupt routine of the queue's message, as the comment above describes.
        NdisMSynchronizeWithInterruptEx(ctx->interrupt_handle, queue_message(ctx, queue), interrupt_passed, nullptr);
    }
    KeFlushQueuedDpcs();
    indicate_queue_state(ctx, q);
    // A queue moved to another processor has its MSI-X entry q routed back to message q, the
    // default for key q - 1.
    if (queue->processor_key != q - 1) route_msix(ctx, q, q);
    if (last) {
        ctx->vmq_lookahead_max = 0;
        program_lookahead(ctx, 0);
    }
    vmq_queue_release_memory(queue);
    return NDIS_STATUS_SUCCESS;
}

// Runs at PASSIVE or DISPATCH level; takes the adapter lock.
NDIS_STATUS vmq_queue_free_request(AdapterContext* ctx, VmQueue* queue) {
    // Below DISPATCH_LEVEL the free runs at once. At DISPATCH_LEVEL it is pended, because it
    // sleeps.
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) return vmq_queue_free(queue);
    // What the free would refuse is refused at once.
    if (queue->group_count != 0) return NDIS_STATUS_FAILURE;
    // The work item and queue are only stored here. vmq_queue_free_start queues the item later,
    // and the caller completes the request as pending.
    NDIS_HANDLE work_item = NdisAllocateIoWorkItem(ctx->adapter_handle);
    if (work_item == nullptr) return NDIS_STATUS_RESOURCES;
    NdisAcquireSpinLock(&ctx->adapter_lock);
    ctx->vmq_free_work = work_item;
    ctx->vmq_free_queue = queue;
    NdisReleaseSpinLock(&ctx->adapter_lock);
    return NDIS_STATUS_PENDING;
}

// Needs vmq_queue_free_request to have stored a work item. queue_free_work then frees the queue
// and completes the stored request.
void vmq_queue_free_start(AdapterContext* ctx) { NdisQueueIoWorkItem(ctx->vmq_free_work, queue_free_work, ctx); }

// The pended free counts as under way until queue_free_work has freed its work item and cleared
// vmq_free_work.
bool vmq_queue_free_under_way(AdapterContext* ctx) {
    NdisAcquireSpinLock(&ctx->adapter_lock);
    const bool running = ctx->vmq_free_work != nullptr;
    NdisReleaseSpinLock(&ctx->adapter_lock);
    return running;
}

void vmq_queue_free_wait(AdapterContext* ctx) {
    while (vmq_queue_free_under_way(ctx)) NdisMSleep(kReturnWaitUs);
}

void vmq_queue_release_memory(VmQueue* queue) {
    AdapterContext* ctx = queue->adapter;
    // A buffer's MDL chain has at most two parts, the lookahead part and the rest. The second part
    // is freed before the first.
    for (ULONG i = 0; queue->buffers != nullptr && i < queue->buffer_count; ++i) {
        RxBuffer* buffer = &queue->buffers[i];
        if (buffer->mdl != nullptr) {
            if (buffer->mdl->Next != nullptr) NdisFreeMdl(buffer->mdl->Next);
            NdisFreeMdl(buffer->mdl);
        }
        if (buffer->nbl != nullptr) NdisFreeNetBufferList(buffer->nbl);
        buffer->mdl = nullptr;
        buffer->nbl = nullptr;
    }
    // Newest first: a record page goes after the records cut from it.
    while (auto* record = static_cast<ResourceRecord*>(queue_pop_newest(&queue->resources))) {
        // Records are released newest first, as the comment above explains. The queue's lock and
        // record go last.
        release_record(ctx, record);
    }
    NdisFreeSpinLock(&queue->lock);
    NdisFreeMemory(queue, sizeof(VmQueue), 0);
}

void vmq_queues_release(AdapterContext* ctx) {
    // Releases every queue still in the table without touching the chip, then sets the count to 0.
    for (ULONG q = 1; q <= VMQ_QUEUE_IDS; ++q) {
        VmQueue* queue = vmq_queue_of(ctx, q);
        if (queue == nullptr) continue;
        InterlockedExchangePointer(queue_slot(ctx, q), nullptr);
        vmq_queue_release_memory(queue);
    }
    ctx->vmq_queue_count = 0;
}

// Runs at DISPATCH_LEVEL (the queue's DPC or the stop paths); takes the queue's lock to give buffers back.
void vmq_rx_process(VmQueue* queue, BOOLEAN stop_mode) {
    AdapterContext* ctx = queue->adapter;
    // A queue without rings or a status block has nothing to process.
    if (queue->return_ring == nullptr || queue->status_block == nullptr || queue->return_entries == 0) return;
    const ULONG q = queue->queue_id;
    // Indexes wrap by masking with entries - 1, so the return ring size is treated as a power of
    // two.
    const ULONG mask = queue->return_entries - 1;
    NDIS_RECEIVE_THROTTLE_PARAMETERS* throttle = queue->throttle;
    // A throttle limit applies only outside stop mode and only when NDIS gave a number other than
    // NDIS_INDICATE_ALL_NBLS.
    const bool limited = !stop_mode && throttle != nullptr && throttle->MaxNblsToIndicate != NDIS_INDICATE_ALL_NBLS;
    const ULONG limit = limited ? throttle->MaxNblsToIndicate : 0;
    ULONG consumer = queue->return_consumer & mask;
    // The producer is read again after every descriptor, so entries the chip adds during the walk
    // are drained in the same call.
    ULONG producer = le16_at(queue->status_block, kStatusProducer) & mask;
    ULONG indicated = 0;
    ULONG taken = 0;
    NET_BUFFER_LIST* batch_head = nullptr;
    NET_BUFFER_LIST* batch_tail = nullptr;
    ULONG batch_count = 0;
    RxBuffer* recycle_head = nullptr;
    auto recycle = [&](RxBuffer* buffer) {
        buffer->next = recycle_head;
        recycle_head = buffer;
    };
    queue->more_work = 0;
    while (consumer != producer) {
        // The lists still in the batch count toward the limit. For example, with a limit of 8, 6
        // indicated plus 2 batched stops the walk and sets MoreNblsPending.
        if (!stop_mode && ((limited && indicated + batch_count >= limit) || indicated >= kMostPerCall)) {
            if (limited) throttle->MoreNblsPending = TRUE;
            queue->more_work = 1;
            break;
        }
        const UCHAR* descriptor = queue->return_ring + RX_RETURN_DESCRIPTOR_SIZE * consumer;
        // The consumer moves past a descriptor even when its cookie is refused, so a bad
        // descriptor is skipped and not read again.
        consumer = (consumer + 1) & mask;
        ++taken;
        RxBuffer* buffer = buffer_from_cookie(queue, le32_at(descriptor, RD_COOKIE));
        if (buffer == nullptr) {
            ++queue->bad_descriptors;
            continue;
        }
        unpost(queue, buffer);
        NDIS_NET_BUFFER_LIST_FILTERING_INFO filtering{};
        filtering.FilteringInfo.QueueId = static_cast<USHORT>(q);
        NET_BUFFER_LIST_INFO(buffer->nbl, NetBufferListFilteringInfo) = filtering.Value;
        const ULONG length = le16_at(descriptor, RD_LENGTH);
        const bool tagged = (le16_at(descriptor, RD_FLAGS) & RD_VLAN_PRESENT) != 0;
        // The length includes the 4-byte FCS. For example, a length of 64 needs a buffer of at
        // least 60 bytes, and anything under 18 is counted as bad.
        if (length < kFcsBytes + kEthernetHeader || length - kFcsBytes > buffer->size) {
            ++queue->bad_descriptors;
            recycle(buffer);
        } else if (stop_mode || (tagged && queue->untagged_mask != 0) || !rx_frame_classify(ctx, buffer, descriptor)) {
            recycle(buffer);
        } else {
            NET_BUFFER_LIST* nbl = rx_nbl_prepare(ctx, buffer);
            if (split_on(queue) && buffer->mdl != nullptr && buffer->mdl->Next != nullptr) {
                // The lookahead part in front, the rest behind it (never below 0).
                const ULONG head = lookahead_size(queue) < buffer->received_length ? lookahead_size(queue)
                                                                                   : buffer->received_length;
                buffer->mdl->ByteCount = head;
                buffer->mdl->Next->ByteCount = buffer->received_length - head;
            }
            NET_BUFFER_LIST_INFO(nbl, NetBufferListFilteringInfo) = filtering.Value;
            queue->received_bytes += buffer->received_length;
            NET_BUFFER_LIST_NEXT_NBL(nbl) = nullptr;
            if (batch_tail != nullptr) {
                NET_BUFFER_LIST_NEXT_NBL(batch_tail) = nbl;
            } else {
                batch_head = nbl;
            }
            batch_tail = nbl;
            // A full batch is indicated at once. Its count is added to indicated before the limit
            // check on the next descriptor.
            if (++batch_count >= queue->batch_size) {
                indicated += batch_count;
                vmq_rx_indicate_account(queue, batch_head, batch_count);
                batch_head = batch_tail = nullptr;
                batch_count = 0;
            }
        }
        producer = le16_at(queue->status_block, kStatusProducer) & mask;
    }
    // The consumer mailbox is written only when descriptors were taken. The acknowledge value
    // takes the current tag, which vmq_vector_dpc may replace with an older one.
    queue->return_consumer = consumer;
    ctx->vector_ack[q] = ULONG{queue->status_block[STATUS_TAG]} << 24;
    if (taken != 0) reg_write(ctx, queue_return_consumer_mailbox(q), consumer);
    // The last, partial batch is indicated after the consumer has been written back.
    if (batch_count != 0) vmq_rx_indicate_account(queue, batch_head, batch_count);
    // Recycled buffers are pushed under the queue's lock and reposted, except in stop mode, where
    // they stay free.
    if (recycle_head != nullptr) {
        KLOCK_QUEUE_HANDLE handle{};
        KeAcquireInStackQueuedSpinLockAtDpcLevel(&queue->lock.SpinLock, &handle);
        for (RxBuffer* b = recycle_head; b != nullptr;) {
            RxBuffer* next = b->next;
            free_push(queue, b);
            b = next;
        }
        if (!stop_mode) post_free(queue);
        KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
    }
}

// Runs at DISPATCH_LEVEL.
NDIS_STATUS vmq_rx_indicate_account(VmQueue* queue, NET_BUFFER_LIST* lists, ULONG count) {
    AdapterContext* ctx = queue->adapter;
    // The count rises by the whole batch before the indication, so returns from NDIS cannot bring
    // it below the base of 1.
    const LONG now = queue_count_add(queue, static_cast<LONG>(count));
    // A compare-exchange of 0 with 0 reads the adapter's indication word atomically.
    const LONG adapter_count = InterlockedCompareExchange(&ctx->receive_indication_count, 0, 0);
    if (shared_load(queue->state) == VMQ_STATE_STARTED && (adapter_count & RX_INDICATIONS_ENABLED) != 0) {
        ULONG flags = NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL | NDIS_RECEIVE_FLAGS_SHARED_MEMORY_INFO_VALID;
        if ((queue_flags(queue) & kFlagPerQueueIndication) != 0) flags |= NDIS_RECEIVE_FLAGS_SINGLE_QUEUE;
        // now - 1 is the number of lists NDIS holds. For example, a limit of 100 and now 102 gives
        // 101, which sets the resources flag. NDIS must then not keep the lists, so they are
        // returned at once.
        if (static_cast<ULONG>(now - 1) > queue->low_resource_limit) flags |= NDIS_RECEIVE_FLAGS_RESOURCES;
        NdisMIndicateReceiveNetBufferLists(ctx->adapter_handle, lists, ctx->port_number, count, flags);
        if ((flags & NDIS_RECEIVE_FLAGS_RESOURCES) == 0) return NDIS_STATUS_SUCCESS;
        miniport_return_net_buffer_lists(ctx, lists, NDIS_RETURN_FLAGS_DISPATCH_LEVEL);
        return NDIS_STATUS_RESOURCES;
    }
    // A queue not started, or an adapter with indications off, gets its lists back at once without
    // indication.
    miniport_return_net_buffer_lists(ctx, lists, NDIS_RETURN_FLAGS_DISPATCH_LEVEL);
    return NDIS_STATUS_SUCCESS;
}

void vmq_return_buffers(VmQueue* queue) { locked_post(queue); }

// Runs at DISPATCH_LEVEL; takes the queue's lock.
bool vmq_return_nbl(AdapterContext* ctx, NET_BUFFER_LIST* nbl) {
    // The list's receive queue id finds the queue, and MiniportReserved[0] holds the buffer
    // record. A record outside the queue's array is refused with false.
    VmQueue* queue = vmq_queue_of(ctx, NET_BUFFER_LIST_RECEIVE_QUEUE_ID(nbl));
    if (queue == nullptr) return false;
    auto* buffer = static_cast<RxBuffer*>(NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0]);
    if (buffer == nullptr || buffer < queue->buffers || buffer >= queue->buffers + queue->buffer_count) return false;
    KLOCK_QUEUE_HANDLE handle{};
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&queue->lock.SpinLock, &handle);
    free_push(queue, buffer);
    // The buffer is reposted only while the queue is receiving. A freeing queue only collects it
    // on the free list.
    if (queue->receiving) post_free(queue);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
    // The count is lowered after the lock is released. Reaching the base again is what
    // wait_for_returns waits for.
    queue_count_add(queue, -1);
    return true;
}

// Raises to DISPATCH_LEVEL; takes each receiving queue's lock.
NDIS_STATUS vmq_rings_reclaim(AdapterContext* ctx) {
    if (!ctx->vmq_active || ctx->vmq_queue_count == 0) return NDIS_STATUS_SUCCESS;
    KIRQL old_irql = DISPATCH_LEVEL;
    const bool raise = KeGetCurrentIrql() < DISPATCH_LEVEL;
    if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    // The loop stops after the first queue that reports pending, so later queues are not reclaimed
    // in that call.
    for (ULONG q = 1; q <= VMQ_QUEUE_IDS && result == NDIS_STATUS_SUCCESS; ++q) {
        VmQueue* queue = vmq_queue_of(ctx, q);
        if (queue == nullptr || !queue->receiving || queue->status_block == nullptr) continue;
        KLOCK_QUEUE_HANDLE handle{};
        KeAcquireInStackQueuedSpinLockAtDpcLevel(&queue->lock.SpinLock, &handle);
        // Every posted buffer is taken back, and both consumer indexes in the status block are set
        // to the producers, so the rings read as fully consumed.
        unpost_all(queue);
        put_le16(queue->status_block, STATUS_STD_CONSUMER, queue->std_producer);
        put_le16(queue->status_block, STATUS_JUMBO_CONSUMER_EXTENDED, queue->jumbo_producer);
        // Pending means NDIS still holds some of the queue's buffers. From NDIS 6.30 on, this
        // counts only while the device is in D0.
        const bool pending = queue->free_count < queue->buffer_count &&
                             (!ndis_is_630_or_later() || ctx->device_power_state == NdisDeviceStateD0);
        KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
        if (pending) result = NDIS_STATUS_PENDING;
    }
    if (raise) KeLowerIrql(old_irql);
    return result;
}

bool vmq_receives_held(AdapterContext* ctx) {
    for (ULONG q = 1; q <= VMQ_QUEUE_IDS && ctx->vmq_queue_count != 0; ++q) {
        VmQueue* queue = vmq_queue_of(ctx, q);
        if (vmq_queue_started(queue) &&
            InterlockedCompareExchange(&queue->receive_count, 1, 1) != 1) {
            return true;
        }
    }
    return false;
}

void vmq_queue_moderation(VmQueue* queue, ULONG profile) {
    AdapterContext* ctx = queue->adapter;
    const ULONG q = queue->queue_id;
    // Profile 0 uses 1 tick and 1 frame with no during-interrupt limits. Profile 1 takes the
    // normal keywords and profile 2 the alternate ones.
    ULONG rx_ticks = 1, tx_ticks = 1, rx_frames = 1, rx_during = 0, tx_during = 0;
    if (profile == 1) {
        rx_ticks = ctx->kw_RxCoalescingTicks;
        tx_ticks = ctx->kw_TxCoalescingTicks;
        rx_frames = ctx->kw_RxMaxCoalescedFrames;
        rx_during = ctx->kw_RxMaxCoalescedFramesDuringInt;
        tx_during = ctx->kw_TxMaxCoalescedFramesDuringInt;
    } else if (profile == 2) {
        rx_ticks = ctx->kw_RxAltCoalescingTicks;
        tx_ticks = ctx->kw_TxAltCoalescingTicks;
        rx_frames = ctx->kw_RxAltMaxCoalescedFrames;
        rx_during = ctx->kw_RxAltMaxCoalescedFramesDuringInt;
        tx_during = ctx->kw_TxAltMaxCoalescedFramesDuringInt;
    }
    // With the slow clock the ticks are divided by 10. For example, 150 becomes 15 and 5 becomes
    // 0.
    if (ctx->slow_clock_10m) {
        rx_ticks /= 10;
        tx_ticks /= 10;
    }
    reg_write(ctx, coalescing(q, QUEUE_RX_TICKS), rx_ticks);
    reg_write(ctx, coalescing(q, QUEUE_RX_FRAMES), rx_frames);
    reg_write(ctx, coalescing(q, QUEUE_RX_FRAMES_DURING_INT), rx_during);
    if (ctx->multiple_send_rings) {
        reg_write(ctx, coalescing(q, QUEUE_TX_TICKS), tx_ticks);
        // The send frame limit is the normal keyword in every profile.
        reg_write(ctx, coalescing(q, QUEUE_TX_FRAMES), ctx->kw_TxMaxCoalescedFrames);
        reg_write(ctx, coalescing(q, QUEUE_TX_FRAMES_DURING_INT), tx_during);
    }
}

void vmq_moderation_apply(AdapterContext* ctx, ULONG elapsed_ms) {
    if (ctx->vmq_queue_count == 0) return;
    const ULONG mode = ctx->kw_InterruptModerationMode;
    // Modes 0, 2 and 3 are fixed. Each queue gets its profile once, marked by profile_applied.
    // Every other mode runs the adaptive switching below.
    if (mode == 0 || mode == 2 || mode == 3) {
        const ULONG profile = mode == 0 ? 0 : (mode == 2 ? 2 : 1);
        for (ULONG q = 1; q <= VMQ_QUEUE_IDS; ++q) {
            VmQueue* queue = vmq_queue_of(ctx, q);
            if (queue == nullptr || queue->profile_applied) continue;
            vmq_queue_moderation(queue, profile);
            queue->profile_applied = 1;
        }
        return;
    }
    // For example, 25,000,000 / 2 queues gives a threshold of 12,500,000 for each queue.
    const ULONG64 threshold = kTrafficScale / ctx->vmq_queue_count;
    for (ULONG q = 1; q <= VMQ_QUEUE_IDS; ++q) {
        VmQueue* queue = vmq_queue_of(ctx, q);
        if (queue == nullptr) continue;
        queue->window += elapsed_ms;
        queue->since_switch += elapsed_ms;
        // A queue is judged only once at least 3000 ms have gathered, and then its window starts
        // again from 0.
        if (queue->window < kWindow) continue;
        queue->window = 0;
        // Traffic: what the queue received and what its send ring (q - 1) sent.
        const ULONG64 t = queue->received_bytes + (q - 1 < MAX_SEND_RINGS ? ctx->vmq_ring_tx_bytes[q - 1] : 0);
        queue->received_bytes = 0;
        if (q - 1 < MAX_SEND_RINGS) ctx->vmq_ring_tx_bytes[q - 1] = 0;
        // The interrupt count is swapped to 0 atomically and also added to the adapter's running
        // total.
        const ULONG c = static_cast<ULONG>(InterlockedExchange(&ctx->vmq_interrupts[q], 0));
        ctx->vmq_interrupts_total += c;
        // r is the window's traffic divided by 3. With a window of at least 3000 ms this is about
        // bytes per 1000 ms. For example, t = 60,000,000 gives r = 20,000,000.
        const ULONG64 r = t / 3;
        if (queue->mode == 0) {
            // Under the threshold the queue stays on the normal profile and its base, rising mark
            // and history are reset.
            if (r < threshold) {
                queue->base = 0;
                queue->rising = 0;
                queue->previous = t;
                queue->last = t;
                continue;
            }
            // Switching to the alternate profile happens when interrupts exceed the rate
            // threshold. It also happens when they exceed 3000 on a rising queue whose traffic has
            // not grown by kRiseMargin past base/3, whose base/3 is under kLowBase, or which has
            // held its profile 60000 ms.
            const bool switch_now =
                c > ctx->moderation_rate_threshold ||
                (c > kInterruptsHigh && queue->rising &&
                 (r < queue->base / 3 + kRiseMargin || queue->base / 3 < kLowBase || queue->since_switch >= kSwitchHold));
            if (switch_now) {
                vmq_queue_moderation(queue, 2);
                // The alternate profile clears the clear-ticks-on-BD bit in the shared coalescing
                // mode, and update_block_now writes the mode at once.
                ctx->coalesce_mode_bits &= ~HOST_COALESCING_CLEAR_TICKS_ON_BD;
                update_block_now(ctx, q);
                queue->since_switch = 0;
                queue->mode = 1;
                queue->last = 0;
                queue->rising = 0;
            } else {
                // The rising mark is set when the previous window was also at or over the
                // threshold.
                if (queue->last / 3 >= threshold) queue->rising = 1;
                queue->last = t;
            }
            // For example, with 2 queues a rise of more than 6,250,000 over previous/3 resets the
            // base.
            if (kHalfScale / ctx->vmq_queue_count + queue->previous / 3 < r) queue->base = 0;
            queue->previous = t;
        } else {
            // The queue returns to the normal profile when both this window and the last are under
            // the threshold. It also returns when it was rising and both last/3 and r are more
            // than kRiseMargin below previous/3.
            const bool back = (r < threshold && queue->last / 3 < threshold) ||
                              (queue->rising && queue->last / 3 + kRiseMargin < queue->previous / 3 &&
                               r + kRiseMargin < queue->previous / 3);
            if (back) {
                vmq_queue_moderation(queue, 1);
                // The clear-ticks-on-BD bit is set again only when its keyword is enabled.
                if (keyword_enabled(ctx->kw_TxClearTicksOnBd)) {
                    ctx->coalesce_mode_bits |= HOST_COALESCING_CLEAR_TICKS_ON_BD;
                }
                update_block_now(ctx, q);
                queue->since_switch = 0;
                queue->mode = 0;
                queue->rising = 0;
                if (r < threshold) queue->base = 0;
                queue->last = t;
            } else {
                if (queue->last / 3 >= threshold) queue->rising = 1;
                // The base follows the last window, or this one when last was reset to 0 by the
                // switch.
                queue->base = queue->last != 0 ? queue->last : t;
                queue->last = t;
            }
        }
    }
}

// Runs inside the hardware initialisation; raises to DISPATCH_LEVEL and takes each receiving queue's lock.
void vmq_queues_reprogram(AdapterContext* ctx) {
    ULONG bits = 0;
    for (ULONG q = 1; q <= VMQ_QUEUE_IDS; ++q) {
        VmQueue* queue = vmq_queue_of(ctx, q);
        if (queue == nullptr) continue;
        if (!queue->receiving) {
            // A queue that is not receiving gets only its filters reprogrammed, and only when it
            // has any.
            if (queue->group_count != 0) vmq_queue_filters_reprogram(queue);
            continue;
        }
        // Only the first kReprogramClear bytes of the status block are cleared before the rings
        // are rebuilt.
        NdisZeroMemory(queue->status_block, kReprogramClear);
        vmq_queue_filters_reprogram(queue);
        // The chip forgot what it held: every buffer is free again and posted anew.
        KIRQL old_irql = DISPATCH_LEVEL;
        const bool raise = KeGetCurrentIrql() < DISPATCH_LEVEL;
        if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
        KLOCK_QUEUE_HANDLE handle{};
        KeAcquireInStackQueuedSpinLockAtDpcLevel(&queue->lock.SpinLock, &handle);
        unpost_all(queue);
        // Indexes go back to 0 to match program_queue_registers, which zeroes the producer
        // mailboxes.
        queue->std_producer = queue->jumbo_producer = queue->return_consumer = 0;
        program_queue_registers(queue);
        post_free(queue);
        KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
        if (raise) KeLowerIrql(old_irql);
        // Writing 0 to the interrupt mailbox re-arms the queue's vector after the reset.
        reg_write(ctx, interrupt_mailbox(family_c(ctx), q), 0);
        bits |= 1u << q;
    }
    if (bits != 0) {
        // The largest lookahead still in use is programmed again. The enable bits of all receiving
        // queues go back in one write.
        if (ctx->vmq_lookahead_max != 0) program_lookahead(ctx, ctx->vmq_lookahead_max);
        reg_write(ctx, REG_RX_QUEUE_ENABLE, reg_read(ctx, REG_RX_QUEUE_ENABLE) | bits);
    }
}

ULONG vmq_message_vectors(AdapterContext* ctx, ULONG message_id) {
    // Message m serves map entry m - 1. Message 0 and messages past the map return no queues.
    if (message_id == 0 || message_id - 1 >= PROCESSOR_MAP_SIZE) return 0;
    return static_cast<ULONG>(InterlockedCompareExchange(map_entry(ctx, message_id - 1), 0, 0));
}

// Runs at DISPATCH_LEVEL.
bool vmq_vector_dpc(AdapterContext* ctx, ULONG vector, NDIS_RECEIVE_THROTTLE_PARAMETERS* throttle) {
    // The vector number is used as the queue id: vector q serves queue q and send ring q - 1.
    VmQueue* queue = vmq_queue_of(ctx, vector);
    if (queue == nullptr) {
        // No queue: only vector 1 with several send rings has work (send ring 0); otherwise nothing is re-enabled.
        if (!ctx->multiple_send_rings || vector != 1) return false;
        send_queue_process(ctx, 0, nullptr);
        const UCHAR* block = ctx->vector_status_block[0];
        if (block != nullptr) ctx->vector_ack[1] = ULONG{block[STATUS_TAG]} << 24;
        return true;
    }
    queue->throttle = throttle;
    const UCHAR* block = queue->status_block;
    const ULONG ring = vector - 1;
    const ULONG limit = ctx->kw_DpcLoopCnt;
    // Send work is a difference between the chip's send consumer in the status block and the low
    // 16 bits of the driver's consumer for ring vector - 1.
    auto send_work = [&] {
        return ctx->multiple_send_rings && ring < MAX_SEND_RINGS &&
               le16_at(block, kStatusSendConsumer) != (shared_load(ctx->tx_rings[ring].consumer) & 0xFFFF);
    };
    auto receive_work = [&] {
        const ULONG mask = queue->return_entries != 0 ? queue->return_entries - 1 : 0;
        return (le16_at(block, kStatusProducer) & mask) != (queue->return_consumer & mask);
    };
    ULONG rounds = 0;
    // At most kw_DpcLoopCnt rounds. With a limit of 0 nothing is processed and out_of_rounds is
    // not set.
    for (; rounds < limit; ++rounds) {
        const bool sending = send_work();
        if (!receive_work() && !sending) break;
        vmq_rx_process(queue, FALSE);
        if (sending) send_queue_process(ctx, ring, nullptr);
        // more_work means the throttle or the per-call cap stopped the walk, so the loop ends and
        // the leftover is signalled through the older tag below.
        if (queue->more_work) break;
    }
    // Using every round without running out of work is recorded in out_of_rounds.
    if (rounds == limit && limit != 0) shared_store(ctx->out_of_rounds, 1);
    ctx->vector_ack[vector] = ULONG{block[STATUS_TAG]} << 24;
    queue->throttle = nullptr;
    // A freeing queue returns false and keeps the current tag.
    const bool stop = shared_load(queue->state) == VMQ_STATE_FREEING;
    // Work left behind: acknowledge an older tag so that the chip interrupts again.
    if (!stop && (receive_work() || send_work())) {
        ctx->vector_ack[vector] = ULONG{static_cast<UCHAR>(block[STATUS_TAG] - 1)} << 24;
    }
    // False also means the caller does not re-arm this vector.
    return !stop;
}
