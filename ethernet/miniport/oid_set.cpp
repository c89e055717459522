// OID sets and methods: packet filter, multicast list, moderation, VLAN, RSS parameters, and the routing of the
// offload, IPsec, power and queue OIDs to their owners.
#include "miniport/oid_set.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/interrupt_control.h"
#include "chip/mac_address.h"
#include "common/driver_globals.h"
#include "miniport/driver_entry.h"
#include "miniport/ipsec.h"
#include "miniport/offload.h"
#include "miniport/oid.h"
#include "miniport/power.h"
#include "miniport/private_oid.h"
#include "miniport/rx_filters.h"
#include "miniport/vm_queues.h"
#include "platform/dot11.h"  // the receive-filter capability records
#include "platform/interlocked.h"
#include "platform/interrupt.h"
#include "platform/time.h"

namespace {

// Any bit outside these five filter types makes set_packet_filter answer NDIS_STATUS_NOT_SUPPORTED
// before anything is stored.
constexpr ULONG kPacketFiltersAccepted = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST |
                                         NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_BROADCAST |
                                         NDIS_PACKET_TYPE_PROMISCUOUS;
constexpr ULONG kMaxVlanId = 4095;
// The RSS parser reads fields up to the key offset at bytes 24-27, so a buffer must hold at least
// these 28 bytes; it is also the lowest offset allowed for table or key below revision 2.
constexpr ULONG kRssMinimum = 28;
// For revision 2 and later neither the table nor the key may start inside the first 40 bytes;
// oid_set also asks for 40 bytes when an RSS buffer is too short.
constexpr ULONG kRssHeaderRevision2 = 40;
// Bit in the 16-bit flags field at offset 4 that sends set_rss_parameters to rss_disable.
constexpr ULONG kRssFlagDisable = 0x10;
// Any hash-type bit in this mask makes the request NOT_SUPPORTED; at least one bit of the next
// mask must be set.
constexpr ULONG kHashTypesRefused = 0xFFE800;
constexpr ULONG kHashTypesNeeded = 0x1700;
constexpr ULONG kRssMaxEntries = 128;
constexpr ULONG kRssMaxKey = 40;
// The processor map holds one vector per RSS receive ring, so the table may name at most four
// distinct processors.
constexpr ULONG kRssRings = 4;
// rss_disable points MSI-X table entries 1 to 5 back to messages 1 to 5.
constexpr ULONG kMsixEntries = 5;
// Queue ids index a 16-entry table; both ends of the range are valid ids.
constexpr ULONG kQueueIdFirst = 1;
constexpr ULONG kQueueIdLast = 16;
constexpr ULONG kFreeQueueSize = 12;     // header, Flags, QueueId
constexpr ULONG kClearFilterSize = 16;   // header, Flags, QueueId, FilterId
constexpr ULONG kQueueParametersRead = 52;  // through LookaheadSize
constexpr ULONG kFilterParametersSize = 36;
constexpr ULONG kFilterFieldSize = 56;
constexpr ULONG kMacHeaderFieldVlanId = 4;
constexpr ULONG kQueueFlagLookaheadSplit = 0x2;

ULONG le32(const UCHAR* p, ULONG at) { return le32_at(p, at); }
USHORT le16(const UCHAR* p, ULONG at) { return le16_at(p, at); }

bool queue_id_valid(ULONG id) { return id >= kQueueIdFirst && id <= kQueueIdLast; }

// Stores the size the caller must supply and returns INVALID_LENGTH, so each handler can `return
// length_needed(...)` in one step.
NDIS_STATUS length_needed(ULONG* needed, ULONG bytes) {
    *needed = bytes;
    return NDIS_STATUS_INVALID_LENGTH;
}

// Holds the adapter lock.
NDIS_STATUS set_packet_filter(AdapterContext* ctx, const UCHAR* in, ULONG length, ULONG* needed) {
    // The filter is exactly one ULONG; any other length, including 0 from a null buffer, asks for
    // 4 bytes.
    if (length != 4) return length_needed(needed, 4);
    const ULONG filter = le32(in, 0);
    if ((filter & ~kPacketFiltersAccepted) != 0) return NDIS_STATUS_NOT_SUPPORTED;
    ctx->ndis_packet_filter = filter;
    // Only the four listed receive-filter bits carry over from the NDIS value; promiscuous also
    // turns on multicast and broadcast in the chip.
    ULONG chip = filter & (RX_FILTER_DIRECTED | RX_FILTER_MULTICAST | RX_FILTER_ALL_MULTICAST | RX_FILTER_BROADCAST);
    if (filter & NDIS_PACKET_TYPE_PROMISCUOUS) chip |= RX_FILTER_PROMISCUOUS | RX_FILTER_MULTICAST | RX_FILTER_BROADCAST;
    // Receive runs only while the indicated link is up and some filter is set, so a filter of 0
    // stops receive.
    shared_store(ctx->receive_enabled, (ctx->indicated_link_state == LINK_STATE_UP && filter != 0) ? 1 : 0);
    rx_filter_set(ctx, chip);
    // applied_packet_filter changes only after the chip was programmed, while ndis_packet_filter
    // already holds the request.
    ctx->applied_packet_filter = filter;
    return NDIS_STATUS_SUCCESS;
}

// Holds the adapter lock. The OID carries the whole list: it replaces what was there.
NDIS_STATUS set_multicast_list(AdapterContext* ctx, const UCHAR* in, ULONG length, ULONG* needed) {
    // Each address is 6 bytes; a length of 0 passes and empties the list.
    if (length % 6 != 0) return length_needed(needed, 6);
    // For example, 7 addresses (42 bytes) are refused when MULTICAST_LIST_SIZE is 6; the old list
    // is then left as it was.
    if (length / 6 > MULTICAST_LIST_SIZE) return NDIS_STATUS_MULTICAST_FULL;
    multicast_list_replace(ctx, in, length / 6);
    return NDIS_STATUS_SUCCESS;
}

// Holds the adapter lock; takes the coalescing lock.
NDIS_STATUS set_interrupt_moderation(AdapterContext* ctx, const UCHAR* in, ULONG length, ULONG* needed) {
    if (length < INTERRUPT_MODERATION_SIZE) return length_needed(needed, INTERRUPT_MODERATION_SIZE);
    const ULONG moderation = le32(in, 8);
    // The header must be type default, revision 1, size 12; a moderation value of 0 is refused.
    if (in[0] != NDIS_OBJECT_TYPE_DEFAULT || in[1] != 1 || le16(in, 2) != INTERRUPT_MODERATION_SIZE || moderation == 0) {
        return NDIS_STATUS_INVALID_DATA;
    }
    NdisDprAcquireSpinLock(&ctx->coalescing_lock);
    // Only a real change touches the chip: asking for enabled while it is on, or for any other
    // value, succeeds with no effect.
    if (moderation == INTERRUPT_MODERATION_ENABLED && ctx->kw_InterruptModeration == 0) {
        ctx->kw_InterruptModeration = 1;
        interrupt_moderation_on(ctx);
    } else if (moderation == INTERRUPT_MODERATION_DISABLED && ctx->kw_InterruptModeration == 1) {
        ctx->kw_InterruptModeration = 0;
        interrupt_moderation_off(ctx);
    }
    NdisDprReleaseSpinLock(&ctx->coalescing_lock);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS set_vlan_id(AdapterContext* ctx, const UCHAR* in, ULONG length, ULONG* needed) {
    if (length != 4) return length_needed(needed, 4);
    // With the VLAN keyword off the id is refused whatever its value.
    if (!ctx->kw_VlanEnable) return NDIS_STATUS_INVALID_DEVICE_REQUEST;
    const ULONG id = le32(in, 0);
    if (id > kMaxVlanId) return NDIS_STATUS_INVALID_DATA;  // the tag holds 12 bits
    ctx->kw_VlanID = id;
    return NDIS_STATUS_SUCCESS;
}

// In oid_set's default branch these OIDs go to power_oid_set, which may return with the adapter
// lock released.
bool is_power_oid(NDIS_OID oid) {
    switch (oid) {
        case OID_PNP_SET_POWER:
        case OID_PNP_ADD_WAKE_UP_PATTERN:
        case OID_PNP_REMOVE_WAKE_UP_PATTERN:
        case OID_PNP_ENABLE_WAKE_UP:
        case OID_PM_PARAMETERS:
        case OID_PM_ADD_WOL_PATTERN:
        case OID_PM_REMOVE_WOL_PATTERN:
        case OID_PM_ADD_PROTOCOL_OFFLOAD:
        case OID_PM_REMOVE_PROTOCOL_OFFLOAD:
            return true;
        default:
            return false;
    }
}

// Interrupts off, then a bounded wait (adapter lock released) for the message DPCs that read the map.
// Holds the adapter lock on entry and on return.
bool quiesce_map_readers(AdapterContext* ctx) {
    // Interrupts go off first so that no new message DPC starts; the lock is dropped because the
    // wait below spins.
    disable_interrupts_synchronized(ctx);
    NdisReleaseSpinLock(&ctx->adapter_lock);
    bool idle = false;
    // At most RSS_DPC_WAIT_ROUNDS rounds of 10 us, 2 ms with 200 rounds; after that the function
    // answers false with DPCs still running.
    for (ULONG round = 0; round < RSS_DPC_WAIT_ROUNDS; ++round) {
        // A compare-exchange with equal operands changes nothing and serves as an atomic read of
        // the counter.
        if (InterlockedCompareExchange(&ctx->message_dpcs_in_flight, 0, 0) == 0) {
            idle = true;
            break;
        }
        KeStallExecutionProcessor(10);
    }
    NdisAcquireSpinLock(&ctx->adapter_lock);
    return idle;
}

void configure_msix(AdapterContext* ctx, ULONG table_entry, ULONG message) {
    // Does nothing on a single-vector adapter or when the NDIS routine was not resolved.
    if (!ctx->multi_vector || driver_globals.fn_NdisMConfigMSIXTableEntry == nullptr) return;
    NDIS_MSIX_CONFIG_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, static_cast<USHORT>(sizeof(parameters))};
    parameters.ConfigOperation = 0;  // set table entry
    parameters.TableEntry = table_entry;
    parameters.MessageNumber = message;
    driver_globals.fn_NdisMConfigMSIXTableEntry(ctx->adapter_handle, &parameters);
}

ULONG processor_index(const AdapterContext* ctx, const PROCESSOR_NUMBER& p) {
    // Flattens a group and number: group 1, number 3 with 64 processors in group 0 gives 67. An
    // index past the map comes back as PROCESSOR_MAP_SIZE, which callers treat as invalid.
    const ULONG64 index = ULONG64{p.Group} * ctx->group0_processor_count + p.Number;
    return index < PROCESSOR_MAP_SIZE ? static_cast<ULONG>(index) : PROCESSOR_MAP_SIZE;
}

// Called with the adapter lock held; each path re-enables interrupts before returning.
NDIS_STATUS rss_disable(AdapterContext* ctx) {
    if (!quiesce_map_readers(ctx)) {
        enable_interrupts_synchronized(ctx);
        return NDIS_STATUS_FAILURE;
    }
    NdisZeroMemory(ctx->processor_map, sizeof(ctx->processor_map));
    ctx->rss_map_valid = 0;
    // Entries 1-5 go back to their own messages once the map is cleared.
    for (ULONG i = 1; i <= kMsixEntries; ++i) configure_msix(ctx, i, i);
    if (rss_hash_disable(ctx) != 0) {
        enable_interrupts_synchronized(ctx);
        return NDIS_STATUS_FAILURE;
    }
    ctx->rss_hash_function = 0;
    ctx->rss_key_size = 0;
    ctx->rss_enabled = 0;
    enable_interrupts_synchronized(ctx);
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS set_rss_parameters(AdapterContext* ctx, const UCHAR* in, ULONG length) {
    if (ctx->kw_RSS == 0) return NDIS_STATUS_NOT_SUPPORTED;
    if (length < kRssMinimum) return NDIS_STATUS_INVALID_LENGTH;
    // Fields of NDIS_RECEIVE_SCALE_PARAMETERS: revision at byte 1, flags at 4, hash at 8, table
    // size and offset at 12 and 16, key size and offset at 20 and 24. Sizes and offsets are
    // widened to 64 bits so their sums cannot wrap.
    const ULONG revision = in[1];
    const ULONG flags = le16(in, 4);
    const ULONG hash = le32(in, 8);
    const ULONG64 table_size = le16(in, 12), table_offset = le32(in, 16);
    const ULONG64 key_size = le16(in, 20), key_offset = le32(in, 24);
    // A disable flag, no hash function, an empty table or an empty key is a request to turn RSS
    // off, not an error.
    if ((flags & kRssFlagDisable) != 0 || (hash & NDIS_HASH_FUNCTION_MASK) == 0 || table_size == 0 || key_size == 0) {
        return rss_disable(ctx);
    }
    const ULONG64 lowest = table_offset < key_offset ? table_offset : key_offset;
    if (lowest < (revision >= 2 ? kRssHeaderRevision2 : kRssMinimum)) return NDIS_STATUS_FAILURE;
    ULONG64 end = 0;
    // The table and key must not overlap and the later one must end inside the buffer. Example:
    // table at 40 with 128 bytes, key at 168 with 40 bytes: 168 is not below 168, end is 208, so
    // length must be at least 208.
    if (key_offset < table_offset) {
        if (table_offset < key_offset + key_size) return NDIS_STATUS_FAILURE;
        end = table_offset + table_size;
    } else {
        if (key_offset < table_offset + table_size) return NDIS_STATUS_FAILURE;
        end = key_offset + key_size;
    }
    if (end > length) return NDIS_STATUS_FAILURE;
    // Revision 2 entries are PROCESSOR_NUMBER records; older ones are one processor-number byte
    // each.
    const ULONG entry_size = revision >= 2 ? sizeof(PROCESSOR_NUMBER) : 1;
    const ULONG64 entries = table_size / entry_size;
    // Only Toeplitz is taken, with at most 128 entries and a key of at most 40 bytes.
    if ((hash & NDIS_HASH_FUNCTION_MASK) != NdisHashFunctionToeplitz || (hash & kHashTypesRefused) != 0 || (hash & kHashTypesNeeded) == 0 ||
        entries > kRssMaxEntries || key_size > kRssMaxKey) {
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    // The chip steers by a power-of-two table; a partial entry or another count would leave stale slots.
    if (table_size % entry_size != 0 || entries == 0 || (entries & (entries - 1)) != 0) {
        // For example 64 entries pass, while 48 fail since 48 & 47 is 32.
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // Every named processor must fit the map, and the map has one vector per RSS receive ring.
    PROCESSOR_NUMBER table[kRssMaxEntries] = {};
    ULONG distinct[kRssRings] = {};
    ULONG distinct_count = 0;
    for (ULONG i = 0; i < entries; ++i) {
        const UCHAR* e = in + table_offset + ULONG64{i} * entry_size;
        // A revision 2 entry carries the group in bytes 0-1 and the number in byte 2; older
        // entries leave Group at 0.
        if (revision >= 2) {
            table[i].Group = le16(e, 0);
            table[i].Number = e[2];
        } else {
            table[i].Number = e[0];
        }
        const ULONG index = processor_index(ctx, table[i]);
        if (index >= PROCESSOR_MAP_SIZE) return NDIS_STATUS_INVALID_PARAMETER;
        bool seen = false;
        // Duplicate processors are skipped; a fifth distinct processor makes the whole request
        // invalid before any adapter state changes.
        for (ULONG d = 0; d < distinct_count; ++d) seen = seen || distinct[d] == index;
        if (seen) continue;
        if (distinct_count == kRssRings) return NDIS_STATUS_INVALID_PARAMETER;
        distinct[distinct_count++] = index;
    }

    ctx->rss_entries = static_cast<USHORT>(entries);
    ctx->rss_key_size = static_cast<ULONG>(key_size);
    ctx->rss_hash_function = hash & NDIS_HASH_FUNCTION_MASK;
    ctx->rss_hash_types = hash & NDIS_HASH_TYPE_MASK;
    // Before NDIS 6.20 the base CPU number is read from bytes 6-7 of the header.
    if (!ndis_is_620_or_later()) ctx->rss_base_number = static_cast<UCHAR>(le16(in, 6));

    // The table and map change only after the DPCs that read the map have left.
    if (!quiesce_map_readers(ctx)) {
        enable_interrupts_synchronized(ctx);
        return NDIS_STATUS_FAILURE;
    }
    NdisZeroMemory(ctx->processor_map, sizeof(ctx->processor_map));
    for (ULONG i = 0; i < entries; ++i) ctx->rss_table[i] = table[i];
    // The first table entry gives the base group (revision 2) or base number (older revisions).
    if (revision >= 2) ctx->rss_base_group = table[0].Group;
    else ctx->rss_base_number = table[0].Number;
    // Insertion sort, ascending, so vectors are handed out in processor-index order.
    for (ULONG a = 1; a < distinct_count; ++a)
        for (ULONG b = a; b > 0 && distinct[b - 1] > distinct[b]; --b) {
            const ULONG t = distinct[b];
            distinct[b] = distinct[b - 1];
            distinct[b - 1] = t;
        }
    // A map value of 0 means no vector; distinct {5, 2} sorts to {2, 5}, giving map[2] = 1 and
    // map[5] = 2.
    for (ULONG d = 0; d < distinct_count; ++d) ctx->processor_map[distinct[d]] = d + 1;
    ctx->rss_map_valid = 1;
    NdisMoveMemory(ctx->rss_key, in + key_offset, static_cast<ULONG>(key_size));

    // Each mapped processor's vector becomes an MSI-X table entry served by message index + 1.
    for (ULONG i = 0; i < PROCESSOR_MAP_SIZE; ++i)
        if (ctx->processor_map[i] != 0) configure_msix(ctx, ctx->processor_map[i], i + 1);
    // The NDIS hash types become chip bits; IPv6 bits are added only on chips with RSS rings.
    ULONG bits = 0;
    if (hash & NDIS_HASH_IPV4) bits |= 0x10000;
    if (hash & NDIS_HASH_TCP_IPV4) bits |= 0x20000;
    if (chip_is_gen_with_code10(ctx)) {  // the chips with RSS rings also hash IPv6
        if (hash & NDIS_HASH_IPV6) bits |= 0x40000;
        if (hash & NDIS_HASH_TCP_IPV6) bits |= 0x80000;
    }
    if (set_rss_indirection_table(ctx, bits, ctx->rss_table, ctx->rss_entries, ctx->rss_key, ctx->rss_key_size) != 0) {
        enable_interrupts_synchronized(ctx);
        return NDIS_STATUS_FAILURE;
    }
    ctx->rss_hash_bits = bits;
    // The two RSS counters restart with each new configuration.
    ctx->rss_statistics[0] = ctx->rss_statistics[1] = 0;
    ctx->rss_enabled = 1;
    enable_interrupts_synchronized(ctx);
    return NDIS_STATUS_SUCCESS;
}

// Runs at PASSIVE or DISPATCH level; takes the adapter lock (released early by the free-queue OID).
NDIS_STATUS oid_set(AdapterContext* ctx, NDIS_OID oid, PVOID buffer, ULONG length, ULONG* read, ULONG* needed) {
    *needed = 0;
    const auto* in = static_cast<const UCHAR*>(buffer);
    // A null buffer counts as zero length, so every length check fails before any byte is read.
    if (in == nullptr) length = 0;
    NdisAcquireSpinLock(&ctx->adapter_lock);
    // Outside D0 only OID_PNP_SET_POWER is taken; *read is 0 and *needed stays 0.
    if (ctx->device_power_state != NdisDeviceStateD0 && oid != OID_PNP_SET_POWER) {
        NdisReleaseSpinLock(&ctx->adapter_lock);
        *read = 0;
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    // Tracks whether this function still holds the adapter lock: branches that release it clear
    // it, and power_oid_set reports through it.
    bool locked = true;
    NDIS_STATUS status = NDIS_STATUS_NOT_SUPPORTED;
    switch (oid) {
        case OID_GEN_CURRENT_PACKET_FILTER: status = set_packet_filter(ctx, in, length, needed); break;
        case OID_GEN_CURRENT_LOOKAHEAD:  // nothing is stored, but the value is a ULONG
            status = length == 4 ? NDIS_STATUS_SUCCESS : length_needed(needed, 4);
            break;
        case OID_GEN_RECEIVE_SCALE_PARAMETERS:
            // A buffer shorter than 28 bytes is answered with the revision 2 size.
            status = length < kRssMinimum ? length_needed(needed, kRssHeaderRevision2)
                                          : set_rss_parameters(ctx, in, length);
            break;
        case OID_GEN_INTERRUPT_MODERATION: status = set_interrupt_moderation(ctx, in, length, needed); break;
        case OID_GEN_VLAN_ID: status = set_vlan_id(ctx, in, length, needed); break;
        case OID_802_3_MULTICAST_LIST: status = set_multicast_list(ctx, in, length, needed); break;
        case OID_TCP_OFFLOAD_PARAMETERS: status = offload_parameters_oid(ctx, in, length, needed); break;
        case OID_OFFLOAD_ENCAPSULATION: status = offload_encapsulation_oid(ctx, in, length, needed); break;
        case OID_TCP_TASK_IPSEC_OFFLOAD_V2_ADD_SA:
        case OID_TCP_TASK_IPSEC_OFFLOAD_V2_DELETE_SA:
        case OID_TCP_TASK_IPSEC_OFFLOAD_V2_UPDATE_SA:
            status = ipsec_oid_set(ctx, oid, in, length, needed);
            break;
        case OID_RECEIVE_FILTER_QUEUE_PARAMETERS:
            status = vmq_queue_parameters_set(ctx, in, length);
            break;
        case OID_RECEIVE_FILTER_FREE_QUEUE:
            // The free-queue request runs without the adapter lock, so the lock is released before
            // its checks.
            NdisReleaseSpinLock(&ctx->adapter_lock);
            locked = false;
            if (length < kFreeQueueSize) {
                status = length_needed(needed, kFreeQueueSize);
            } else if (!queue_id_valid(le32(in, 8)) || vmq_queue_of(ctx, le32(in, 8)) == nullptr) {
                status = NDIS_STATUS_INVALID_PARAMETER;
            } else {
                status = vmq_queue_free_request(ctx, vmq_queue_of(ctx, le32(in, 8)));
            }
            break;
        case OID_RECEIVE_FILTER_CLEAR_FILTER:
            if (length < kClearFilterSize) {
                status = length_needed(needed, kClearFilterSize);
            } else if (le32(in, 8) == 0) {
                status = rx_filter_clear_default(ctx, in);
            } else if (!queue_id_valid(le32(in, 8)) || vmq_queue_of(ctx, le32(in, 8)) == nullptr) {
                status = NDIS_STATUS_INVALID_PARAMETER;
            } else {
                status = rx_filter_clear_queue(vmq_queue_of(ctx, le32(in, 8)), in);
            }
            break;
        default:
            if (private_oid_known(oid)) {
                // The private requests take the adapter lock themselves (the NVRAM and OTP ones run without it).
                NdisReleaseSpinLock(&ctx->adapter_lock);
                locked = false;
                ULONG private_read = 0;
                // private_oid_set's byte count is not used: *read below comes from the status.
                status = private_oid_set(ctx, oid, buffer, length, &private_read, needed);
            } else if (is_power_oid(oid)) {
                status = power_oid_set(ctx, oid, in, length, needed, &locked);
            }
            break;
    }
    // A pending or reset-in-progress request leaves *read untouched; success reports the whole
    // length, any failure 0.
    if (status != NDIS_STATUS_PENDING && status != NDIS_STATUS_RESET_IN_PROGRESS) {
        *read = status == NDIS_STATUS_SUCCESS ? length : 0;
    }
    if (locked) NdisReleaseSpinLock(&ctx->adapter_lock);
    return status;
}

// Runs at PASSIVE or DISPATCH level.
NDIS_STATUS oid_method(AdapterContext* ctx, NDIS_OID oid, PVOID buffer, ULONG input_length, ULONG output_length,
                       ULONG method_id, ULONG* written, ULONG* read, ULONG* needed) {
    (void)output_length, (void)method_id;
    *written = 0;
    *needed = 0;
    // Not const: the allocate method may clear a flag in the caller's buffer.
    auto* in = static_cast<UCHAR*>(buffer);
    if (in == nullptr) input_length = 0;
    NDIS_STATUS status = NDIS_STATUS_NOT_SUPPORTED;
    switch (oid) {
        case OID_RECEIVE_FILTER_ALLOCATE_QUEUE: {
            // The parameters are read through the lookahead size at offsets 48-51.
            if (input_length < kQueueParametersRead) {
                status = length_needed(needed, kQueueParametersRead);
                break;
            }
            // Queue ids index a 16-entry table and shift a 32-bit mask: only 1-16 name a queue.
            const ULONG id = le32(in, 12);
            // The group is at offset 32 and the 64-bit processor affinity mask at 24; an empty
            // mask or a group past group_count is invalid.
            const ULONG group = le16(in, 32);
            ULONG64 mask = 0;
            NdisMoveMemory(&mask, in + 24, sizeof(mask));
            if (!queue_id_valid(id) || group >= ctx->group_count || mask == 0) {
                status = NDIS_STATUS_INVALID_PARAMETER;
                break;
            }
            // A lookahead size of 0 drops the lookahead-split flag from the flags word at offset
            // 4, in the caller's buffer.
            if (le32(in, 48) == 0) put_le32(in, 4, le32(in, 4) & ~kQueueFlagLookaheadSplit);
            if (vmq_queue_of(ctx, id) != nullptr) {
                // For a queue that already exists, a flags word below 0x10000 succeeds unchanged;
                // otherwise the queue is reallocated.
                status = le32(in, 4) < 0x10000 ? NDIS_STATUS_SUCCESS : vmq_queue_reallocate(ctx, in, input_length);
            } else {
                status = vmq_queue_allocate(ctx, in, input_length);
            }
            break;
        }
        case OID_RECEIVE_FILTER_SET_FILTER: {
            if (input_length < kFilterParametersSize) {
                status = length_needed(needed, kFilterParametersSize);
                break;
            }
            const ULONG id = le32(in, 12);
            const ULONG64 offset = le32(in, 20), count = le32(in, 24), size = le32(in, 28);
            // Offset, count and size are widened so offset + count * size cannot wrap; the field
            // array must start past the 36-byte fixed part and end inside the input.
            if (size < kFilterFieldSize || offset < kFilterParametersSize || offset + count * size > input_length) {
                status = length_needed(needed, kFilterParametersSize);
                break;
            }
            bool vlan_ok = true;
            for (ULONG64 i = 0; i < count; ++i) {
                const UCHAR* field = in + offset + i * size;
                // A field whose type at offset 16 is the VLAN id must carry a value at offset 24
                // of at most 4095.
                if (le32(field, 16) == kMacHeaderFieldVlanId && le16(field, 24) > kMaxVlanId) vlan_ok = false;
            }
            if (!vlan_ok) {
                status = NDIS_STATUS_INVALID_PARAMETER;
            } else if (id != 0) {
                status = queue_id_valid(id) && vmq_queue_of(ctx, id) != nullptr
                             ? rx_filter_set_queue(vmq_queue_of(ctx, id), in, input_length)
                             : NDIS_STATUS_FAILURE;
            } else {
                status = rx_filter_set_default(ctx, in, input_length);
            }
            break;
        }
        case OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE:
            status = vmq_allocation_complete(ctx, in, input_length);
            // Each element's CompletionStatus goes back with the array once the array was walked.
            if (status != NDIS_STATUS_INVALID_LENGTH && status != NDIS_STATUS_NOT_SUPPORTED) *written = input_length;
            break;
        default:
            break;
    }
    *read = status == NDIS_STATUS_SUCCESS ? input_length : 0;
    return status;
}

namespace {

// Matches the 16 queue ids the OIDs accept.
constexpr ULONG kMaxQueues = 16;
constexpr USHORT kNicSwitchSize = 32;
constexpr UCHAR kHardwareAssistRevision = 2;
constexpr USHORT kHardwareAssistSize = 40;

// From NDIS 6.30 the record is revision 2 of 84 bytes, otherwise revision 1 of 56 bytes.
void filter_header(NDIS_RECEIVE_FILTER_CAPABILITIES* caps) {
    const bool ndis630 = ndis_is_630_or_later();
    caps->Header = {NDIS_OBJECT_TYPE_DEFAULT, static_cast<UCHAR>(ndis630 ? 2 : 1),
                    static_cast<USHORT>(ndis630 ? 84 : 56)};
    caps->Flags = 1;
}

}  // namespace

NDIS_STATUS set_hardware_assist_attributes(AdapterContext* ctx) {
    const ULONG processors = driver_globals.processor_info.RssNumProcs;
    // The queue count is the RSS processor count capped at 16: 8 processors give 8, 24 give 16.
    const ULONG n = processors < kMaxQueues ? processors : kMaxQueues;
    const bool ndis630 = ndis_is_630_or_later();
    NDIS_RECEIVE_FILTER_CAPABILITIES hardware{};
    filter_header(&hardware);
    hardware.EnabledFilterTypes = 1;
    hardware.EnabledQueueTypes = 1;
    hardware.NumQueues = n;
    hardware.SupportedQueueProperties = ndis630 ? 0x1F : 7;
    hardware.SupportedFilterTests = 1;
    hardware.SupportedHeaders = 1;
    hardware.SupportedMacHeaderFields = 9;  // destination address and VLAN id
    hardware.MaxMacHeaderFilters = n;
    hardware.MaxQueueGroups = 1;
    hardware.MaxQueuesPerQueueGroup = 1;
    hardware.MinLookaheadSplitSize = 1;
    hardware.MaxLookaheadSplitSize = 128;

    NDIS_RECEIVE_FILTER_CAPABILITIES current{};
    filter_header(&current);
    // Current capabilities are filled, and vmq_active set, only with both VMQ keywords on and more
    // than one RSS processor; otherwise they keep just the header and flags.
    if (keyword_enabled(ctx->kw_VMQ) && keyword_enabled(ctx->kw_RssOrVmqPreference) && processors > 1) {
        ctx->vmq_active = 1;
        const bool split = keyword_enabled(ctx->kw_VMQLookaheadSplit);
        current.EnabledFilterTypes = 1;
        current.EnabledQueueTypes = 1;
        current.NumQueues = n;
        // Bit 0x4 is reported only when the lookahead-split keyword is on; the hardware record
        // always lists it.
        current.SupportedQueueProperties = (ndis630 ? 0x1B : 3) | (split ? 0x4 : 0);
        current.SupportedFilterTests = 1;
        current.SupportedHeaders = 1;
        // Without the VLAN-filtering keyword only the destination address is reported.
        current.SupportedMacHeaderFields = keyword_enabled(ctx->kw_VMQVlanFiltering) ? 9 : 1;
        current.MaxMacHeaderFilters = n;
        current.MaxQueueGroups = 1;
        current.MaxQueuesPerQueueGroup = 1;
        if (split) {
            current.MinLookaheadSplitSize = 1;
            current.MaxLookaheadSplitSize = 128;
        }
    }
    // NDIS_NIC_SWITCH_CAPABILITIES: the fourth field holds N; below NDIS 6.30 the fifth and sixth hold 1.
    ULONG nic_switch[kNicSwitchSize / 4] = {};
    // The object header is packed into one ULONG: the type in byte 0, revision 1 in byte 1, size
    // 32 in the upper 16 bits.
    nic_switch[0] = NDIS_OBJECT_TYPE_DEFAULT | (1u << 8) | (ULONG{kNicSwitchSize} << 16);
    nic_switch[3] = n;
    if (!ndis630) nic_switch[4] = nic_switch[5] = 1;
    ULONG current_switch[kNicSwitchSize / 4];
    // The current NIC switch capabilities equal the hardware ones.
    NdisMoveMemory(current_switch, nic_switch, sizeof(current_switch));

    NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES attributes{};
    attributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES, kHardwareAssistRevision,
                         kHardwareAssistSize};
    // All four records live on this stack frame, so they serve only during the
    // NdisMSetMiniportAttributes call below.
    attributes.HardwareReceiveFilterCapabilities = &hardware;
    attributes.CurrentReceiveFilterCapabilities = &current;
    attributes.HardwareNicSwitchCapabilities = nic_switch;
    attributes.CurrentNicSwitchCapabilities = current_switch;
    return NdisMSetMiniportAttributes(ctx->adapter_handle,
                                      reinterpret_cast<NDIS_MINIPORT_ADAPTER_ATTRIBUTES*>(&attributes));
}
