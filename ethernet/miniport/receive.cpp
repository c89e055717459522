// The receive path: return descriptors to NET_BUFFER_LISTs indicated in batches, the lists NDIS returns, and the
// reclaim of posted buffers once the chip stopped.
#include "miniport/receive.h"

#include <cstring>

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/regs_config.h"
#include "chip/regs_dma.h"
#include "chip/regs_host.h"
#include "chip/regs_mac.h"
#include "chip/regs_power.h"
#include "chip/ring_setup.h"
#include "chip/chip_reset.h"
#include "chip/interrupt_control.h"
#include "chip/ring_setup.h"
#include "common/driver_globals.h"
#include "miniport/frame_accounting.h"
#include "miniport/ipsec.h"
#include "miniport/vm_queues.h"
#include "platform/interlocked.h"
#include "platform/irql.h"
#include "platform/ndis_oid.h"

namespace {

constexpr ULONG kMostPerCall = 100;
constexpr ULONG kFcsBytes = 4;
constexpr ULONG kEthernetHeader = 14;
constexpr ULONG kReceiveErrors = 0x1FF;       // error bits 0-8 drop the frame...
constexpr ULONG kHarmlessError = 0x010;       // ...unless this is the only one
constexpr ULONG kIpsecResults = 0x3E00;       // error bits 9-13
constexpr ULONG kNblFlagsMiniportBits = 0xF0000000;

// Return descriptor (32 bytes, little-endian).
constexpr ULONG RD_LENGTH = 0x08;
constexpr ULONG RD_FLAGS = 0x0C;
constexpr ULONG RD_L4_CHECKSUM = 0x10;
constexpr ULONG RD_IP_CHECKSUM = 0x12;
constexpr ULONG RD_VLAN = 0x14;
constexpr ULONG RD_ERRORS = 0x16;
constexpr ULONG RD_RSS_HASH = 0x18;
constexpr ULONG RD_COOKIE = 0x1C;
constexpr ULONG RD_RSS_VALID = 0x0008;
constexpr ULONG RD_RSS_TYPE = 0x0180;
constexpr ULONG RD_VLAN_PRESENT = 0x0040;
constexpr ULONG RD_IPSEC = 0x0200;
constexpr ULONG RD_IPSEC_PROCESSED = 0x0400;
constexpr ULONG RD_IP_CHECKSUM_DONE = 0x1000;
constexpr ULONG RD_L4_CHECKSUM_DONE = 0x2000;
constexpr ULONG RD_TCP = 0x4000;
constexpr ULONG RD_IPV6 = 0x8000;
constexpr ULONG kIpv4HeaderBad = 0x1000;  // error bit on Velka, Pirel and Dunmo when the IPv4 checksum failed

// The receive count changes only atomically; reaching 0 sets the no-receives event, reaching 1 resets it.
LONG receive_count_add(AdapterContext* ctx, LONG delta) {
    const LONG now = InterlockedExchangeAdd(&ctx->receive_indication_count, delta) + delta;
    if (delta < 0 && now == 0) NdisSetEvent(&ctx->receives_returned);
    if (delta > 0 && now == 1) NdisResetEvent(&ctx->receives_returned);
    return now;
}

// The cookies that name receive records: their offsets from packet_records, taken once per pass.
struct CookieRange {
    explicit CookieRange(const AdapterContext* ctx)
        : valid(ctx->rx_records != nullptr && ctx->packet_records != nullptr),
          first(valid ? static_cast<ULONG64>(reinterpret_cast<UCHAR*>(ctx->rx_records) - ctx->packet_records) : 0) {}
    const bool valid;
    const ULONG64 first;
};

// The buffer a cookie names, only while the chip holds it (posted and not yet returned); null otherwise.
RxBuffer* buffer_from_cookie(AdapterContext* ctx, const CookieRange& range, ULONG cookie) {
    if (!range.valid || cookie < range.first || (cookie - range.first) % RX_RECORD_SIZE != 0) return nullptr;
    const ULONG64 index = (cookie - range.first) / RX_RECORD_SIZE;
    if (index >= ctx->rx_record_count) return nullptr;
    RxBuffer* buffer = rx_record_at(ctx, static_cast<ULONG>(index));
    return buffer->posted_descriptor != nullptr ? buffer : nullptr;
}

// One pass of the classification: the settings it reads, taken once, and its additions to counters the rings'
// DPCs share, gathered over the pass and added at its end (frame_counts_add).
struct RxFrameCounts {
    explicit RxFrameCounts(const AdapterContext* ctx)
        : directed((ctx->applied_packet_filter & (NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_NO_LOCAL)) != 0),
          vlan_only(keyword_enabled(ctx->kw_VlanEnable) && ndis_is_630_or_later() ? ctx->kw_VlanID : 0),
          drop_tagged(!keyword_enabled(ctx->kw_VlanEnable) && keyword_enabled(ctx->kw_DropVlanPkt)),
          checksum_in_errors(chip_is_multi_function(ctx)) {}
    const bool directed;            // the filter takes directed frames (or has no-local set)
    const ULONG vlan_only;          // NDIS 6.30 and "VlanEnable": the only VLAN id taken (0: any)
    const bool drop_tagged;         // "VlanEnable" clear and "DropVlanPkt" set
    const bool checksum_in_errors;  // the IPv4 header result is an error bit (Velka, Pirel, Dunmo)
    ULONG64 bytes[3] = {};          // received bytes by destination class: unicast, multicast, broadcast
    ULONG ipsec_frames = 0;
    ULONG other_frames = 0;
    ULONG indicated_bytes = 0;      // for the moderation (interval_rx_bytes)
};

struct BufferList {
    RxBuffer* head = nullptr;
    RxBuffer* tail = nullptr;
    ULONG count = 0;
    void add(RxBuffer* b) {
        b->next = nullptr;
        if (tail != nullptr) {
            tail->next = b;
        } else {
            head = b;
        }
        tail = b;
        ++count;
    }
};

// An IPsec (ESP or AH over IPv4) frame or another one, by the frame's own headers: Ethernet II, or LLC/SNAP
// (8 bytes more), then an IPv4 header of at least 20 bytes.
bool ipsec_frame(const RxBuffer* buffer) {
    const auto* frame = static_cast<const UCHAR*>(buffer->virtual_address);
    const ULONG length = buffer->received_length;
    if (length < 14 + 20) return false;
    ULONG l2 = 14;
    ULONG type = (ULONG{frame[12]} << 8) | frame[13];
    if (type < 0x600) {
        if (length < 22 + 20 || frame[14] != 0xAA || frame[15] != 0xAA || frame[16] != 0x03) return false;
        l2 = 22;
        type = (ULONG{frame[20]} << 8) | frame[21];
    }
    return type == 0x0800 && (frame[l2] >> 4) == 4 && (frame[l2 + 9] == 50 || frame[l2 + 9] == 51);
}

void set_checksum_report(AdapterContext* ctx, RxBuffer* buffer) {
    NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO info{};
    info.Value = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(rx_checksum_report(ctx, buffer)));
    NET_BUFFER_LIST_INFO(buffer->nbl, TcpIpChecksumNetBufferListInfo) = info.Value;
}

// Six address bytes compared as a word and a half rather than byte by byte: this runs for every frame.
bool same_address(const UCHAR* a, const UCHAR* b) {
    ULONG a_low = 0;
    ULONG b_low = 0;
    USHORT a_high = 0;
    USHORT b_high = 0;
    std::memcpy(&a_low, a, 4);
    std::memcpy(&b_low, b, 4);
    std::memcpy(&a_high, a + 4, 2);
    std::memcpy(&b_high, b + 4, 2);
    return a_low == b_low && a_high == b_high;
}

// The classification with the counters the other rings' DPCs share (byte counters, IPsec and other frames) kept
// in counts, which the caller adds once per pass.
bool classify_frame(AdapterContext* ctx, RxBuffer* buffer, const UCHAR* descriptor, RxFrameCounts& counts) {
    const ULONG errors = le16_at(descriptor, RD_ERRORS);
    const ULONG flags = le16_at(descriptor, RD_FLAGS);
    USHORT rx_flags = 0;
    buffer->drop = 0;
    buffer->rx_flags = 0;
    if ((errors & kReceiveErrors) != 0 && (errors & kReceiveErrors) != kHarmlessError) {
        buffer->drop = 1;
        ++ctx->rx_error_frames;
        for (ULONG bit = 0; bit < 9; ++bit) {
            if ((errors & (1u << bit)) != 0) ++ctx->rx_error_bit_count[bit];
        }
        return false;
    }
    const ULONG length = le16_at(descriptor, RD_LENGTH) - kFcsBytes;
    buffer->received_length = length;
    const auto* frame = static_cast<const UCHAR*>(buffer->virtual_address);
    if (!counts.directed && length >= 6 && same_address(frame, ctx->mac_addr)) {
        buffer->drop = 1;
        return false;
    }
    if (length >= 14) counts.bytes[destination_class(frame)] += length;

    if (flags & RD_VLAN_PRESENT) {
        rx_flags |= RX_FLAG_VLAN;
        buffer->vlan_tag = le16_at(descriptor, RD_VLAN);
        if (counts.vlan_only != 0 && counts.vlan_only != (buffer->vlan_tag & 0xFFFu)) {
            buffer->rx_flags = rx_flags;
            buffer->drop = 1;
            return false;
        }
    }
    if (flags & RD_IP_CHECKSUM_DONE) {
        rx_flags |= RX_FLAG_IP_CHECKSUM;
        buffer->ip_checksum = counts.checksum_in_errors ? ((errors & kIpv4HeaderBad) != 0 ? 0 : 0xFFFF)
                                                        : le16_at(descriptor, RD_IP_CHECKSUM);
    }
    if (flags & RD_TCP) rx_flags |= RX_FLAG_TCP;
    if (flags & RD_IPV6) rx_flags |= RX_FLAG_IPV6;
    if (flags & RD_L4_CHECKSUM_DONE) {
        rx_flags |= RX_FLAG_L4_CHECKSUM;
        buffer->l4_checksum = le16_at(descriptor, RD_L4_CHECKSUM);
    }
    if ((flags & (RD_IP_CHECKSUM_DONE | RD_IPV6)) != 0 && (flags & RD_RSS_VALID) != 0) {
        rx_flags |= RX_FLAG_RSS_HASH;
        buffer->rss_hash = le32_at(descriptor, RD_RSS_HASH);
        buffer->rss_type = static_cast<USHORT>(flags & RD_RSS_TYPE);
    }
    if ((flags & RD_IPSEC) != 0) {
        if ((flags & RD_IPSEC_PROCESSED) == 0) {
            rx_flags |= RX_FLAG_IPSEC_NOT_PROCESSED;
        } else {
            static constexpr struct { ULONG error; USHORT flag; } kResults[] = {
                {0x2000, RX_FLAG_IPSEC_AUTH_FAILED}, {0x1000, RX_FLAG_IPSEC_DECRYPT_FAILED},
                {0x0800, RX_FLAG_IPSEC_REPLAY}, {0x0400, RX_FLAG_IPSEC_OTHER}, {0x0200, 0}};
            for (ULONG i = 0; i < 5; ++i) {
                if ((errors & kResults[i].error) == 0) continue;
                rx_flags |= kResults[i].flag;
                ++ctx->rx_ipsec_result_count[i];
            }
        }
    }
    buffer->rx_flags = rx_flags;
    if ((errors & kIpsecResults) != 0) ++ctx->rx_ipsec_error_frames;
    if (rx_flags & RX_FLAG_IPSEC_NOT_PROCESSED) {
        ++ctx->rx_ipsec_not_processed;
    } else if (ipsec_frame(buffer)) {
        ++counts.ipsec_frames;
    } else {
        ++counts.other_frames;
    }
    if ((rx_flags & RX_FLAG_VLAN) != 0 && counts.drop_tagged) {
        buffer->drop = 1;
        return false;
    }
    return true;
}

// The list's fill for indication; the bytes for the moderation (interval_rx_bytes) are the caller's to add.
NET_BUFFER_LIST* fill_nbl(AdapterContext* ctx, RxBuffer* buffer) {
    NET_BUFFER_LIST* nbl = buffer->nbl;
    NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(nbl);
    NET_BUFFER_DATA_LENGTH(nb) = buffer->received_length;
    if (buffer->mdl != nullptr) buffer->mdl->ByteCount = buffer->received_length;
    rx_nbl_set_8021q(ctx, buffer);
    set_checksum_report(ctx, buffer);
    rx_nbl_set_hash(ctx, buffer);
    if ((buffer->rx_flags & 0xFC00) != 0 && chip_family(ctx) == FAMILY_CASKO) {
        NDIS_IPSEC_OFFLOAD_V1_NET_BUFFER_LIST_INFO info{};
        info.Value = NET_BUFFER_LIST_INFO(nbl, IPsecOffloadV1NetBufferListInfo);
        auto word = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(info.Value)) & 0xFFFD;
        if (buffer->rx_flags & (RX_FLAG_IPSEC_NOT_PROCESSED | 0x800)) {
            word |= 0x2;
        } else if (buffer->rx_flags & RX_FLAG_IPSEC_AUTH_FAILED) {
            word |= 2u << 16;
        } else if (buffer->rx_flags & RX_FLAG_IPSEC_DECRYPT_FAILED) {
            word |= 7u << 16;
        } else if (buffer->rx_flags & RX_FLAG_IPSEC_REPLAY) {
            word |= 6u << 16;
        } else if (buffer->rx_flags & RX_FLAG_IPSEC_OTHER) {
            word |= 3u << 16;
        }
        NET_BUFFER_LIST_INFO(nbl, IPsecOffloadV1NetBufferListInfo) = reinterpret_cast<PVOID>(ULONG_PTR{word});
    }
    NET_BUFFER_LIST_FLAGS(nbl) &= ~kNblFlagsMiniportBits;
    return nbl;
}

// Adds a pass's counts to the shared counters.
void frame_counts_add(AdapterContext* ctx, const RxFrameCounts& counts) {
    for (ULONG c = 0; c < 3; ++c) {
        const ULONG64 bytes = counts.bytes[c];
        if (bytes == 0) continue;
        const auto high = static_cast<LONG>(bytes >> 32);  // whole 4 GB steps go straight to the high word
        if (high != 0) InterlockedExchangeAdd(interlocked_view(ctx->byte_counters[BYTES_RECEIVED + c][0]), high);
        byte_counter_add(ctx, BYTES_RECEIVED + c, static_cast<ULONG>(bytes));
    }
    if (counts.ipsec_frames != 0) count_add(ctx->rx_ipsec_frames, counts.ipsec_frames);
    if (counts.other_frames != 0) count_add(ctx->rx_other_frames, counts.other_frames);
    if (counts.indicated_bytes != 0) count_add(ctx->interval_rx_bytes, counts.indicated_bytes);
}

}  // namespace

bool rx_frame_classify(AdapterContext* ctx, RxBuffer* buffer, const UCHAR* descriptor) {
    RxFrameCounts counts(ctx);
    const bool indicate = classify_frame(ctx, buffer, descriptor, counts);
    frame_counts_add(ctx, counts);
    return indicate;
}

NET_BUFFER_LIST* rx_nbl_prepare(AdapterContext* ctx, RxBuffer* buffer) {
    NET_BUFFER_LIST* nbl = fill_nbl(ctx, buffer);
    count_add(ctx->interval_rx_bytes, buffer->received_length);
    return nbl;
}

NDIS_STATUS rx_indicate_account(AdapterContext* ctx, NET_BUFFER_LIST* lists, ULONG count) {
    const LONG now = receive_count_add(ctx, static_cast<LONG>(count));
    ULONG flags = NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL;
    if (shared_load(ctx->receive_enabled) && ctx->ndis_packet_filter != 0 && (now & RX_INDICATIONS_ENABLED) != 0) {
        const ULONG held = (static_cast<ULONG>(now) & ~RX_INDICATIONS_ENABLED) + count;
        shared_store(ctx->rx_indicated_last, held);
        if (held > ctx->rx_low_resource_limit) {
            InterlockedExchangeAdd64(reinterpret_cast<volatile LONG64*>(&ctx->rx_low_resource_indications), count);
            flags |= NDIS_RECEIVE_FLAGS_RESOURCES;
        }
        NdisMIndicateReceiveNetBufferLists(ctx->adapter_handle, lists, ctx->port_number, count, flags);
        if ((flags & NDIS_RECEIVE_FLAGS_RESOURCES) == 0) return NDIS_STATUS_SUCCESS;
    }
    miniport_return_net_buffer_lists(ctx, lists, flags);
    return (flags & NDIS_RECEIVE_FLAGS_RESOURCES) != 0 ? NDIS_STATUS_RESOURCES : NDIS_STATUS_SUCCESS;
}

// Runs at DISPATCH_LEVEL: in the DPC (one per ring at a time) or in the stop paths.
void rx_return_process(AdapterContext* ctx, ULONG ring, BOOLEAN stop_mode) {
    if (ring >= RX_RETURN_RINGS || ctx->return_rings[ring].base == nullptr) return;
    RxReturnRing& rr = ctx->return_rings[ring];
    NDIS_RECEIVE_THROTTLE_PARAMETERS* throttle = ctx->rx_throttle[ring];
    const bool limited = !stop_mode && throttle != nullptr && throttle->MaxNblsToIndicate != NDIS_INDICATE_ALL_NBLS;
    const ULONG limit = limited ? throttle->MaxNblsToIndicate : 0;
    ULONG consumer = rr.consumer & rr.mask;
    ULONG producer = read_ring_index(ctx, ring) & rr.mask;  // the chip's index, bounded by the ring
    if (producer == consumer) {
        InterlockedAnd(&ctx->rx_pending_rings, ~(1 << ring));  // nothing returned: nothing left either
        return;
    }
    ULONG indicated = 0;
    ULONG taken = 0;
    bool stopped_early = false;
    NblChain batch;
    BufferList recycle;
    RxUnposted unposted;
    RxFrameCounts counts(ctx);
    const CookieRange cookies(ctx);
    for (;;) {
        if (consumer == producer) {
            // The chip's index is read again only once the walk has reached the value read last.
            producer = read_ring_index(ctx, ring) & rr.mask;
            if (consumer == producer) break;
        }
        if (!stop_mode && ((limited && indicated + batch.count >= limit) || indicated >= kMostPerCall)) {
            if (limited) {
                throttle->MoreNblsPending = TRUE;
                InterlockedOr(&ctx->rx_pending_rings, 1 << ring);
            }
            stopped_early = true;
            break;
        }
        const UCHAR* descriptor = rr.base + RX_RETURN_DESCRIPTOR_SIZE * consumer;
        consumer = (consumer + 1) & rr.mask;
        ++taken;
        RxBuffer* buffer = buffer_from_cookie(ctx, cookies, le32_at(descriptor, RD_COOKIE));
        if (buffer == nullptr) {
            ++ctx->rx_bad_descriptors;  // no buffer the chip holds: nothing to take back
            continue;
        }
        rx_buffer_unposted(buffer, unposted);
        buffer->return_ring = static_cast<UCHAR>(ring);
        const ULONG length = le16_at(descriptor, RD_LENGTH);
        if (length < kFcsBytes + kEthernetHeader || length - kFcsBytes > buffer->size) {
            ++ctx->rx_bad_descriptors;
            recycle.add(buffer);
        } else if (stop_mode || !classify_frame(ctx, buffer, descriptor, counts)) {
            recycle.add(buffer);
        } else {
            batch.add(fill_nbl(ctx, buffer));
            counts.indicated_bytes += buffer->received_length;
            if (batch.count >= ctx->rx_batch_size) {
                indicated += batch.count;
                rx_indicate_account(ctx, batch.head, batch.count);
                batch = NblChain{};
            }
        }
    }
    rr.consumer = consumer;
    if (taken != 0) {
        rx_buffers_unposted(ctx, unposted);
        frame_counts_add(ctx, counts);
        reg_write(ctx, return_consumer_mailbox(family_c(ctx), ring), consumer);
    }
    if (batch.count != 0) rx_indicate_account(ctx, batch.head, batch.count);
    if (recycle.head != nullptr) {
        KLOCK_QUEUE_HANDLE handle{};
        KeAcquireInStackQueuedSpinLockAtDpcLevel(&ctx->rx_free_lock.SpinLock, &handle);
        rx_free_push_chain(ctx, recycle.head, recycle.tail, recycle.count);
        post_rx_buffers(ctx, TRUE);
        KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
    }
    if (!stopped_early || !limited) InterlockedAnd(&ctx->rx_pending_rings, ~(1 << ring));
}

void miniport_return_net_buffer_lists(NDIS_HANDLE context, NET_BUFFER_LIST* lists, ULONG return_flags) {
    auto* ctx = static_cast<AdapterContext*>(context);
    if (shared_load(ctx->surprise_removed) || lists == nullptr) return;
    KIRQL old_irql = DISPATCH_LEVEL;
    const bool raise = (return_flags & NDIS_RETURN_FLAGS_DISPATCH_LEVEL) == 0;
    if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
    // A list of a virtual machine queue goes back to its queue; the rest belong to the default queue.
    BufferList returned;
    const bool queues = ctx->vmq_queue_count != 0;
    for (NET_BUFFER_LIST* nbl = lists; nbl != nullptr;) {
        NET_BUFFER_LIST* next = NET_BUFFER_LIST_NEXT_NBL(nbl);
        NET_BUFFER_LIST_NEXT_NBL(nbl) = nullptr;
        if (queues && vmq_return_nbl(ctx, nbl)) {
            nbl = next;
            continue;
        }
        auto* buffer = static_cast<RxBuffer*>(NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0]);
        if (buffer != nullptr) returned.add(buffer);
        nbl = next;
    }
    receive_count_add(ctx, -static_cast<LONG>(returned.count));
    // The free list is shared with the DPC's posting on another processor whatever "MpTuning" holds.
    KLOCK_QUEUE_HANDLE handle{};
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&ctx->rx_free_lock.SpinLock, &handle);
    if (returned.head != nullptr) rx_free_push_chain(ctx, returned.head, returned.tail, returned.count);
    if (ctx->rx_free_count >= ctx->rx_post_threshold || (return_flags & NDIS_RETURN_FLAGS_SINGLE_QUEUE) != 0) {
        post_rx_buffers(ctx, TRUE);
    }
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
    if (raise) KeLowerIrql(old_irql);
}

NDIS_STATUS rx_std_ring_reclaim(AdapterContext* ctx) {
    KIRQL old_irql = DISPATCH_LEVEL;
    const bool raise = KeGetCurrentIrql() < DISPATCH_LEVEL;
    if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
    KLOCK_QUEUE_HANDLE handle{};
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&ctx->rx_free_lock.SpinLock, &handle);
    if (ctx->status_block != nullptr) {
        // Every slot from the chip's consumer to the driver's producer is given back; the consumer field follows.
        rx_ring_reclaim_posted(ctx, ctx->std_ring, RX_DESCRIPTOR_SIZE, 0, ctx->std_ring_entries,
                               le16_at(ctx->status_block, STATUS_STD_CONSUMER), ctx->std_producer);
        put_le16(ctx->status_block, STATUS_STD_CONSUMER, ctx->std_producer & ctx->std_ring_mask);
        if (!family_in(ctx, FAMILY_A, FAMILY_TROMBI, FAMILY_HOSKA, FAMILY_TOVAK, FAMILY_CASKO)) {
            const bool extended = jumbo_ring_extended(ctx);
            const ULONG field = extended ? STATUS_JUMBO_CONSUMER_EXTENDED : STATUS_JUMBO_CONSUMER;
            rx_ring_reclaim_posted(ctx, ctx->jumbo_ring, extended ? 64 : RX_DESCRIPTOR_SIZE, extended ? 32 : 0,
                                   ctx->jumbo_ring_entries, le16_at(ctx->status_block, field), ctx->jumbo_producer);
            put_le16(ctx->status_block, field, ctx->jumbo_producer & ctx->jumbo_ring_mask);
        }
    }
    const bool pending = ctx->rx_free_count < ctx->rx_record_count &&
                         (!ndis_is_630_or_later() || ctx->device_power_state == NdisDeviceStateD0);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
    if (raise) KeLowerIrql(old_irql);
    return pending ? NDIS_STATUS_PENDING : NDIS_STATUS_SUCCESS;
}
