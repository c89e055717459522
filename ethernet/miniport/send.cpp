// The send path: the NDIS send and cancel handlers, the per-ring queue and its single drainer, the scatter-gather
// callback with the coalescing decision, the send descriptors and doorbell, and the completion walk.
#include "miniport/send.h"

#include <cstring>

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/regs_config.h"
#include "chip/regs_dma.h"
#include "chip/regs_host.h"
#include "chip/regs_mac.h"
#include "chip/regs_power.h"
#include "chip/ring_setup.h"
#include "chip/ring_setup.h"
#include "common/driver_globals.h"
#include "common/tracked_memory.h"
#include "miniport/frame_accounting.h"
#include "miniport/ipsec.h"
#include "miniport/mgmt_tx_filter.h"
#include "platform/interlocked.h"
#include "platform/irql.h"

namespace {

constexpr ULONG kSendBudget = 400;
constexpr ULONG kRingMask = TX_RING_ENTRIES - 1;
constexpr ULONG kSgWriteToDevice = 0x1;
constexpr ULONG kCoalesceEntries = 24;
constexpr ULONG kShortestFirstFragment = 14;
constexpr ULONG kShortFragment = 8;
constexpr ULONG kStandardFrame = 1514;
constexpr ULONG kPiece4k = 4096;
constexpr ULONG kPiece2k = 2048;
constexpr ULONG kFamily3BusyBytes = 55000000;
constexpr ULONG kFamily3MailboxBits = 0x1F0;
constexpr ULONG kFamily3ShortFrame = 65;
constexpr ULONG kSoftwareLsoHeaders = 184;
constexpr ULONG kIpv4Header = 20;
constexpr ULONG kIpv6Header = 40;

// Send descriptor flags.
constexpr ULONG BD_L4_CHECKSUM = 0x0001;
constexpr ULONG BD_IP_CHECKSUM = 0x0002;
constexpr ULONG BD_LAST = 0x0004;
constexpr ULONG BD_LONG_OR_IPSEC = 0x0008;
constexpr ULONG BD_HEADER_BIT2 = 0x0010;
constexpr ULONG BD_LLC_SNAP = 0x0020;
constexpr ULONG BD_VLAN = 0x0040;
constexpr ULONG BD_LARGE_SEND = 0x0300;
// An attached IPsec SA's index: bit 0 in BD_HEADER_BIT2, bits 1-2 at bit 10, bits 3-4 at bit 13.
constexpr ULONG BD_SA_BITS_1_2_SHIFT = 10;
constexpr ULONG BD_SA_BITS_3_4_SHIFT = 13;

// Enabled-offload bits the send path checks.
constexpr ULONG OFFLOAD_IP_CHECKSUM = 0x1;
constexpr ULONG OFFLOAD_TCP_IPV4 = 0x4;
constexpr ULONG OFFLOAD_UDP_IPV4 = 0x10;
constexpr ULONG OFFLOAD_TCP_IPV6 = 0x10000;
constexpr ULONG OFFLOAD_UDP_IPV6 = 0x40000;
constexpr ULONG OFFLOAD_LSO_V1 = 0x40;
constexpr ULONG OFFLOAD_LSO_V2_IPV4 = 0x200000;
constexpr ULONG OFFLOAD_LSO_V2_IPV6 = 0x100000;

enum class LsoKind { none, v1, v2_ipv4, v2_ipv6, invalid };
enum class PassStop { none, ring_full, out_of_resources };

bool group_a(const AdapterContext* ctx) {
    return family_in(ctx, FAMILY_A, FAMILY_B, FAMILY_C, FAMILY_CASKO, FAMILY_TROMBI, FAMILY_HOSKA, FAMILY_TOVAK);
}
bool group_b(const AdapterContext* ctx) {
    return family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO, FAMILY_LEFFA, FAMILY_RUVIK, FAMILY_VORSK);
}
bool split_4k(const AdapterContext* ctx) { return chip_family(ctx) == FAMILY_PIREL && keyword_enabled(ctx->kw_Limit4kBd); }
bool split_2k(const AdapterContext* ctx) {
    return family_in(ctx, FAMILY_VORSK, FAMILY_LEFFA) ||
           (chip_family(ctx) == FAMILY_RUVIK && chip_revision(ctx) == 0x200);
}

// The ring's queue lock. Taken whatever "MpTuning" holds: the busy word orders the drainers, but the send handlers
// of several processors append to the pending list while a drainer takes it.
struct QueueLock {
    AdapterContext* ctx;
    TxSendQueue& queue;
    KLOCK_QUEUE_HANDLE handle{};
    bool held = false;
    void acquire() {
        if (!held) {
            KeAcquireInStackQueuedSpinLockAtDpcLevel(&queue.lock, &handle);
            held = true;
        }
    }
    void release() {
        if (held) {
            KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
            held = false;
        }
    }
};

ULONG net_buffer_count(NET_BUFFER_LIST* nbl, NET_BUFFER* from) {
    ULONG n = 0;
    for (NET_BUFFER* nb = from; nb != nullptr; nb = NET_BUFFER_NEXT_NB(nb)) ++n;
    (void)nbl;
    return n;
}

ULONG dispatch_flag() { return KeGetCurrentIrql() >= DISPATCH_LEVEL ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0; }

// Completes a chain at once with one status; the NET_BUFFERs not yet mapped leave the outstanding count.
void complete_unmapped(AdapterContext* ctx, NET_BUFFER_LIST* lists, NDIS_STATUS status, ULONG flags) {
    if (lists == nullptr) return;
    for (NET_BUFFER_LIST* nbl = lists; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
        NET_BUFFER_LIST_STATUS(nbl) = status;
        auto* next = static_cast<NET_BUFFER*>(NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0]);
        InterlockedExchangeAdd(&ctx->tx_outstanding, -static_cast<LONG>(net_buffer_count(nbl, next)));
    }
    NdisMSendNetBufferListsComplete(ctx->adapter_handle, lists, flags);
}

// Completes a chain the send handler refused before counting any of it.
void complete_refused(AdapterContext* ctx, NET_BUFFER_LIST* lists, NDIS_STATUS status, ULONG flags) {
    for (NET_BUFFER_LIST* nbl = lists; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
        NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0] = nullptr;  // nothing counted
    }
    complete_unmapped(ctx, lists, status, flags);
}

USHORT hardware_consumer(AdapterContext* ctx, ULONG ring) {
    if (!ctx->multiple_send_rings) {
        return ctx->status_block == nullptr ? 0 : le16_at(ctx->status_block, status_send_consumer(ring));
    }
    const UCHAR* block = ring < VECTOR_STATUS_BLOCKS ? ctx->vector_status_block[ring] : nullptr;
    return block == nullptr ? 0 : le16_at(block, status_send_consumer(0));
}

// The ring's free records belong to whoever owns its busy word: the drainer and its completion walk.
TxPacketRecord* record_pop(TxSendQueue& queue) {
    if (IsListEmpty(&queue.free_records)) return nullptr;
    --queue.free_count;
    return CONTAINING_RECORD(RemoveHeadList(&queue.free_records), TxPacketRecord, link);
}
void record_push(TxSendQueue& queue, TxPacketRecord* record) {
    InsertTailList(&queue.free_records, &record->link);
    ++queue.free_count;
}
// Puts a record just popped back at the head, so that it comes out again first.
void record_put_back(TxSendQueue& queue, TxPacketRecord* record) {
    InsertHeadList(&queue.free_records, &record->link);
    ++queue.free_count;
}

// ---- The per-packet classification of the NBL pass ----

// Reads count bytes at offset of a NET_BUFFER's data; false when it holds fewer.
bool read_frame(NET_BUFFER* nb, ULONG offset, ULONG count, UCHAR* out) {
    if (nb == nullptr) return false;
    const auto* data = static_cast<const UCHAR*>(net_buffer_peek(nb, count, out, offset));
    if (data == nullptr) return false;
    if (data != out) std::memcpy(out, data, count);
    return true;
}

// Writes bytes into the frame itself (the header fields large send rewrites). False when they are not there.
bool write_frame(NET_BUFFER* nb, ULONG offset, const UCHAR* bytes, ULONG count) {
    MDL* mdl = NET_BUFFER_CURRENT_MDL(nb);
    ULONG skip = NET_BUFFER_CURRENT_MDL_OFFSET(nb) + offset;
    while (mdl != nullptr && count > 0) {
        const ULONG size = MmGetMdlByteCount(mdl);
        if (skip >= size) {
            skip -= size;
            mdl = NDIS_MDL_LINKAGE(mdl);
            continue;
        }
        auto* va = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
        if (va == nullptr) return false;
        const ULONG here = size - skip < count ? size - skip : count;
        std::memcpy(va + skip, bytes, here);
        bytes += here;
        count -= here;
        skip = 0;
        mdl = NDIS_MDL_LINKAGE(mdl);
    }
    return count == 0;
}

bool write_be16(NET_BUFFER* nb, ULONG offset, ULONG value) {
    const UCHAR bytes[2] = {static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value)};
    return write_frame(nb, offset, bytes, 2);
}

LsoKind lso_kind(ULONG request) {
    const ULONG mss = request & 0xFFFFF;
    const ULONG offset = (request >> 20) & 0x3FF;
    LsoKind kind;
    if ((request & 0x40000000) == 0) {
        kind = LsoKind::v1;
    } else if ((request & 0x80000000) == 0) {
        kind = LsoKind::v2_ipv4;
    } else {
        kind = offset != 0 ? LsoKind::v2_ipv6 : LsoKind::invalid;
    }
    if (mss == 0 && kind != LsoKind::invalid) return LsoKind::none;
    return kind;
}

// The settings the send pass reads for every NBL, taken once per pass.
struct PassSettings {
    bool vlan;       // "VlanEnable" or "Enable8021p": tags are inserted
    bool ipsec;      // IPsec send offload is on
    bool tx_filter;  // the management firmware's transmit filter applies
};

PassSettings pass_settings(const AdapterContext* ctx) {
    PassSettings settings{};
    settings.vlan = keyword_enabled(ctx->kw_VlanEnable) || keyword_enabled(ctx->kw_Enable8021p);
    settings.ipsec =
        ndis_is_6x_later_than_60() && (ctx->kw_IPSecFlags & 1) != 0 && ctx->kw_IPSecFlags != KEYWORD_NOT_SET;
    settings.tx_filter = chip_family(ctx) == FAMILY_CASKO;
    return settings;
}

// The checks of the send pass for one NBL, its VLAN tag and offload fields filled in: true when it may be sent.
bool classify(AdapterContext* ctx, const PassSettings& settings, NET_BUFFER_LIST* nbl, TxPacketInfo& info) {
    if (settings.vlan) {
        auto u = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo)));
        if (((u >> 4) & 0xFFF) == 0) u |= (ctx->kw_VlanID & 0xFFF) << 4;
        if (u != 0) {
            info.packet_flags |= TX_PACKET_VLAN;
            info.vlan_tag = static_cast<USHORT>(((u >> 4) & 0xFFF) | ((u & 7) << 13));
        }
    }
    const ULONG enabled = ctx->enabled_offload_word;
    const auto request = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(NET_BUFFER_LIST_INFO(nbl, TcpLargeSendNetBufferListInfo)));
    const LsoKind kind = lso_kind(request);
    bool ok = true;
    NET_BUFFER* first = NET_BUFFER_LIST_FIRST_NB(nbl);
    ULONG ip_length = 0, tcp_length = 0;
    const ULONG mss = request & 0xFFFFF;
    if (kind == LsoKind::v1 || kind == LsoKind::v2_ipv4 || kind == LsoKind::v2_ipv6) {
        UCHAR l2[5];
        if (!read_frame(first, 12, 5, l2)) {
            ok = false;
        } else {
            const bool snap = l2[0] < 6 && l2[2] == 0xAA && l2[3] == 0xAA && l2[4] == 0x03;
            info.l2_length = snap ? 22 : 14;
            const ULONG offset = (request >> 20) & 0x3FF;
            UCHAR ip0 = 0, tcp12 = 0;
            if (offset != 0) {
                ip_length = offset > info.l2_length ? offset - info.l2_length : 0;
            } else if (read_frame(first, info.l2_length, 1, &ip0) && (ip0 >> 4) == 4) {
                ip_length = (ip0 & 0xF) * 4u;
            } else {
                ok = false;
            }
            if (ok && ip_length != 0 && read_frame(first, info.l2_length + ip_length + 12, 1, &tcp12)) {
                tcp_length = (tcp12 >> 2) & 0x3C;
            } else {
                ok = false;
            }
            // The headers and the MSS must fit "TxMtu" (compared without wrapping), and an IP header must be
            // at least its fixed size.
            const ULONG headers = info.l2_length + ip_length + tcp_length;
            if (ok && (ctx->kw_TxMtu < headers || ctx->kw_TxMtu - headers < mss)) ok = false;
            if (ip_length < (kind == LsoKind::v2_ipv6 ? kIpv6Header : kIpv4Header)) ok = false;
            info.header_length = static_cast<USHORT>(ip_length + tcp_length);
            if (kind == LsoKind::v1) {
                ULONG frame = 0;
                for (NET_BUFFER* nb = first; nb != nullptr; nb = NET_BUFFER_NEXT_NB(nb)) frame += NET_BUFFER_DATA_LENGTH(nb);
                info.lso_completion = ((frame - headers) & 0x3FFFFFFF) | (request & 0x80000000);
            } else {
                info.lso_completion = (request & 0xC0000000) | 0x40000000;
            }
        }
    }
    // Offload checks.
    if (ok) {
        switch (kind) {
            case LsoKind::none: {
                NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO cs{};
                cs.Value = NET_BUFFER_LIST_INFO(nbl, TcpIpChecksumNetBufferListInfo);
                if (cs.Transmit.IsIPv4 || cs.Transmit.IsIPv6) {
                    const bool v4 = cs.Transmit.IsIPv4;
                    if (cs.Transmit.IpHeaderChecksum) {
                        if ((enabled & OFFLOAD_IP_CHECKSUM) == 0) ok = false;
                        info.offload_flags |= TX_OFFLOAD_IP_CHECKSUM;
                    }
                    if (cs.Transmit.TcpChecksum) {
                        const ULONG bit = v4 ? OFFLOAD_TCP_IPV4 : OFFLOAD_TCP_IPV6;
                        if ((enabled & bit) == 0) ok = false;
                        info.offload_flags |= v4 ? TX_OFFLOAD_TCP_IPV4 : TX_OFFLOAD_TCP_IPV6;
                    } else if (cs.Transmit.UdpChecksum) {
                        const ULONG bit = v4 ? OFFLOAD_UDP_IPV4 : OFFLOAD_UDP_IPV6;
                        if ((enabled & bit) == 0) ok = false;
                        info.offload_flags |= v4 ? TX_OFFLOAD_UDP_IPV4 : TX_OFFLOAD_UDP_IPV6;
                    }
                }
                break;
            }
            case LsoKind::v1: ok = (enabled & OFFLOAD_LSO_V1) != 0; break;
            case LsoKind::v2_ipv4: ok = (enabled & OFFLOAD_LSO_V2_IPV4) != 0; break;
            case LsoKind::v2_ipv6: ok = (enabled & OFFLOAD_LSO_V2_IPV6) != 0; break;
            case LsoKind::invalid: ok = false; break;
        }
    }
    if (kind == LsoKind::invalid) ok = false;
    // Hardware large send: the frame's own header fields are prepared for the chip.
    if (ok && kind != LsoKind::none) {
        if (kind == LsoKind::v2_ipv6 && ip_length + tcp_length > kSoftwareLsoHeaders &&
            family_in(ctx, FAMILY_A, FAMILY_CASKO)) {
            ok = false;  // would need software segmentation, which this driver does not do
        } else {
            info.mss_word = static_cast<USHORT>(mss & 0x7FFF);
            if (info.l2_length == 22) {
                info.mss_word |= TX_MSS_LLC_SNAP;
                ok = write_be16(first, 12, mss + 8 + ip_length + tcp_length);
            }
            if (family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A, FAMILY_B, FAMILY_C) ||
                chip_is_newer_gen(ctx)) {
                ok = ok && write_be16(first, info.l2_length + ip_length + 16, 0);
            } else {
                ok = ok && write_be16(first, info.l2_length + 2, mss + ip_length + tcp_length);
            }
            info.offload_flags |= TX_OFFLOAD_LSO;
        }
    }
    // IPsec: the handle must name an offloaded SA. A valid SA satisfies only this check, not the ones above.
    if (settings.ipsec && NET_BUFFER_LIST_INFO(nbl, IPsecOffloadV1NetBufferListInfo) != nullptr) {
        const auto handle = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(
            NET_BUFFER_LIST_INFO(nbl, IPsecOffloadV1NetBufferListInfo)));
        const IpsecSaEntry* sa = ipsec_sa_lookup(ctx, handle);
        if (sa == nullptr) {
            ok = false;
        } else {
            info.packet_flags |= TX_PACKET_IPSEC;
            info.sa_index = static_cast<UCHAR>(sa->index);
        }
    }
    return ok;
}

// ---- Descriptors ----

// Writes one descriptor per fragment from the producer index on, the last one flagged; word3 holds the VLAN tag
// and the MSS word, first_word3 that of the first descriptor. Returns the bytes the descriptors carry.
ULONG write_descriptors(AdapterContext* ctx, TxRingState& rs, const TxFragmentList& list, ULONG flags,
                        ULONG first_word3, ULONG word3) {
    ULONG producer = rs.producer;
    ULONG bytes = 0;
    for (ULONG i = 0; i < list.count; ++i) {
        const TxFragment& f = list.entries[i];
        const ULONG words[4] = {f.address_high, f.address_low,
                                (i + 1 == list.count ? flags | BD_LAST : flags) | (f.length << 16),
                                i == 0 ? first_word3 : word3};
        if (rs.in_nic_memory) {
            const ULONG reg = REG_NIC_SEND_RING_0 + TX_DESCRIPTOR_SIZE * producer;
            for (ULONG w = 0; w < 4; ++w) reg_write(ctx, reg + 4 * w, words[w]);
        } else {
            UCHAR* d = rs.base + TX_DESCRIPTOR_SIZE * producer;
            for (ULONG w = 0; w < 4; ++w) put_le32(d, 4 * w, words[w]);
        }
        producer = (producer + 1) & kRingMask;
        bytes += f.length;
    }
    rs.producer = producer;
    rs.descriptor_writes += list.count;
    return bytes;
}

// Runs at DISPATCH_LEVEL with the ring's busy word owned (the producer and doorbell state are the drainer's); takes
// the send-mailbox lock on busy family-3 rings when "MpTuning" is on.
void ring_doorbell(AdapterContext* ctx, ULONG ring, TxRingState& rs, ULONG frame_length) {
    if (rs.in_nic_memory) {
        const ULONG mailbox = nic_send_producer_mailbox(family_c(ctx), ring);
        reg_write(ctx, mailbox, rs.producer);
        if (chip_major(ctx) == 0x71) reg_write(ctx, mailbox, rs.producer);
        rs.bytes_since_doorbell = 0;
        rs.doorbell_pending = 0;
        return;
    }
    const ULONG mailbox = send_producer_mailbox(family_c(ctx), ctx->multiple_send_rings != 0, ring);
    if (chip_family(ctx) == FAMILY_3 && ctx->moderation_level == 1 && ctx->moderation_ref_bytes > kFamily3BusyBytes) {
        const bool lock = mp_tuning(ctx);
        if (lock) NdisDprAcquireSpinLock(&ctx->send_mailbox_lock);
        if (((ctx->tx_last_mailbox_value ^ rs.producer) & kFamily3MailboxBits) != 0 || frame_length < kFamily3ShortFrame) {
            reg_write(ctx, mailbox, rs.producer);
            ctx->tx_last_mailbox_value = rs.producer;
        }
        if (lock) NdisDprReleaseSpinLock(&ctx->send_mailbox_lock);
        return;
    }
    if (rs.bytes_since_doorbell < ctx->kw_TxMinBurstSize) {
        rs.doorbell_pending = 1;
        rs.pending_producer = rs.producer;
        return;
    }
    reg_write(ctx, mailbox, rs.producer);
    rs.bytes_since_doorbell = 0;
    rs.doorbell_pending = 0;
}

// Runs at DISPATCH_LEVEL with the ring's busy word owned.
void pending_doorbell(AdapterContext* ctx, ULONG ring) {
    TxRingState& rs = ctx->tx_rings[ring];
    if (!rs.doorbell_pending) return;
    const ULONG mailbox = rs.in_nic_memory ? nic_send_producer_mailbox(family_c(ctx), ring)
                                           : send_producer_mailbox(family_c(ctx), ctx->multiple_send_rings != 0, ring);
    reg_write(ctx, mailbox, rs.pending_producer);
    rs.bytes_since_doorbell = 0;
    rs.doorbell_pending = 0;
}

// ---- Fragment lists and coalescing ----

void add_fragment(TxFragmentList& list, ULONG64 address, ULONG length, ULONG piece) {
    while (length > 0 && list.count < TX_MAX_FRAGMENTS) {
        const ULONG here = piece != 0 && length > piece ? piece : length;
        list.entries[list.count++] = {here, static_cast<ULONG>(address), static_cast<ULONG>(address >> 32)};
        address += here;
        length -= here;
    }
}

// False when the list would need more than its 64 entries (the frame must then be copied).
bool build_fragments(AdapterContext* ctx, TxPacketRecord* record, TxFragmentList& list) {
    list.count = 0;
    list.total = NET_BUFFER_DATA_LENGTH(record->nb);
    const bool lso = (record->info.offload_flags & TX_OFFLOAD_LSO) != 0;
    const ULONG piece = split_4k(ctx) ? kPiece4k : (!lso && split_2k(ctx) ? kPiece2k : 0);
    ULONG left = list.total;
    const SCATTER_GATHER_LIST* sg = record->sg_list;
    for (ULONG i = 0; i < sg->NumberOfElements && left > 0; ++i) {
        const ULONG length = sg->Elements[i].Length < left ? sg->Elements[i].Length : left;
        const ULONG needed = piece == 0 ? 1 : (length + piece - 1) / piece;
        if (list.count + needed > TX_MAX_FRAGMENTS) return false;
        add_fragment(list, static_cast<ULONG64>(sg->Elements[i].Address.QuadPart), length, piece);
        left -= length;
    }
    return true;
}

// The coalescing window is the ring's: the caller owns the ring's busy word.
bool slice_allocate(CoalescingWindow& w, ULONG total, UCHAR** slice, ULONG64* physical) {
    if (w.virtual_start == nullptr || w.alignment == 0 || w.usable_length == 0) return false;
    const ULONG needed = (total + w.alignment - 1) / w.alignment * w.alignment;
    const ULONG used = (w.alloc_index + w.usable_length - w.release_index) % w.usable_length;
    if (w.usable_length - w.alignment < used || w.usable_length - w.alignment - used < needed) return false;
    const ULONG old = w.alloc_index;
    const ULONG next = (old + needed) % w.usable_length;
    if (next != 0 && next < old) {
        if (w.alloc_index == w.release_index) w.alloc_index = w.release_index = 0;  // empty: start again at 0
        return false;
    }
    w.alloc_index = next;
    *slice = static_cast<UCHAR*>(w.virtual_start) + old;
    *physical = static_cast<ULONG64>(w.physical_start.QuadPart) + old;
    return true;
}

// The caller owns the ring's busy word.
void slice_release(CoalescingWindow& w, TxPacketRecord* record) {
    if (record->slice == nullptr) return;
    const ULONG size = (record->frame_length + w.alignment - 1) / w.alignment * w.alignment;
    w.release_index = (w.release_index + size) % w.usable_length;
    if (w.release_index == w.alloc_index) w.alloc_index = w.release_index = 0;
    record->slice = nullptr;
}

// The coalescing decision for a record's fragment list (fits: the list held every piece): 0 (write the list,
// perhaps now one copied entry), NDIS_STATUS_RESOURCES (copy wanted but refused) or NDIS_STATUS_FAILURE (copy
// required but not possible now: the frame waits). The caller owns the ring's busy word. It and tx_bd_write have
// one caller each, try_write, into which they fold.
NDIS_STATUS sg_list_check(AdapterContext* ctx, TxPacketRecord* record, NET_BUFFER* nb, TxRingState& rs,
                          TxFragmentList& list, bool fits) {
    TxSendQueue& queue = ctx->send_queues[record->ring];
    const bool lso = (record->info.offload_flags & TX_OFFLOAD_LSO) != 0;
    bool required = !fits || list.count >= kCoalesceEntries || (list.count > 0 && list.entries[0].length < kShortestFirstFragment);
    const bool legacy_12 = family_c(ctx);
    if (legacy_12 && list.count > 1) required = true;
    for (ULONG i = 0; i < list.count && !required; ++i) {
        const TxFragment& f = list.entries[i];
        if (ULONG64{f.address_low} + f.length + 8 > 0x100000000ull) required = true;
        // Short pieces: legacy 12 takes none before the last; the families below none at all (multi-function
        // chips only in frames of standard size).
        if (f.length <= kShortFragment) {
            if (legacy_12) {
                if (f.length < kShortFragment && i + 1 < list.count) required = true;
            } else if (family_in(ctx, FAMILY_CASKO, FAMILY_LEFFA, FAMILY_TROMBI, FAMILY_TOVAK, FAMILY_RUVIK,
                                 FAMILY_VORSK) ||
                       (chip_is_multi_function(ctx) && list.total < kStandardFrame + 1)) {
                required = true;
            }
        }
        // Above the highest DMA address (none when the whole range is usable: the limit is then all ones).
        const ULONG64 end = ((ULONG64{f.address_high} << 32) | f.address_low) + f.length;
        if (end > ctx->dma_address_limit) required = true;
    }
    if (!required && !(lso && list.count >= 3 && rs.free_descriptors < ctx->kw_LowSBDThreshold)) return NDIS_STATUS_SUCCESS;

    ULONG extra = 0;
    if (split_4k(ctx) && list.total > kPiece4k) extra = (list.total - kPiece4k + kPiece4k - 1) / kPiece4k;
    if (split_2k(ctx) && !lso && list.total > kPiece2k) extra = (list.total - kPiece2k + kPiece2k - 1) / kPiece2k;
    UCHAR* slice = record->slice;
    ULONG64 physical = 0;
    bool refused = extra >= rs.free_descriptors;
    if (!refused && slice == nullptr) refused = !slice_allocate(queue.coalesce, list.total, &slice, &physical);
    if (!refused && record->slice == nullptr) {
        UCHAR* data = static_cast<UCHAR*>(NdisGetDataBuffer(nb, list.total, slice, 1, 0));
        if (data == nullptr) {
            // The frame cannot be read now: give the slice back and let the frame wait.
            record->slice = slice;
            record->frame_length = list.total;
            slice_release(queue.coalesce, record);
            refused = true;
        } else {
            if (data != slice) std::memcpy(slice, data, list.total);
            record->slice = slice;
            ++queue.counters.coalesced;
            list.count = 0;
            const ULONG piece = extra > 0 ? (split_4k(ctx) ? kPiece4k : kPiece2k) : 0;
            add_fragment(list, physical, list.total, piece);
        }
    } else if (!refused) {
        return NDIS_STATUS_SUCCESS;  // already copied on an earlier try
    }
    if (!refused) return NDIS_STATUS_SUCCESS;
    ++queue.counters.coalesce_refused;
    return required ? NDIS_STATUS_FAILURE : NDIS_STATUS_RESOURCES;
}

// Writes the record's descriptors from its ring's fragment list and rings (or defers) the doorbell. Runs at
// DISPATCH_LEVEL with the record's ring's busy word owned: the descriptors and producer are the drainer's.
void tx_bd_write(AdapterContext* ctx, TxPacketRecord* record) {
    const ULONG ring = record->ring;
    TxRingState& rs = ctx->tx_rings[ring];
    TxSendQueue& queue = ctx->send_queues[ring];
    const TxFragmentList& list = ctx->tx_fragments[ring];
    const bool lso = (record->info.offload_flags & TX_OFFLOAD_LSO) != 0;
    const ULONG hl = record->info.header_length;
    const ULONG mss = record->info.mss_word & 0x7FFF;
    ULONG base_flags = 0;
    if (record->info.offload_flags & (TX_OFFLOAD_TCP_IPV4 | TX_OFFLOAD_UDP_IPV4 | TX_OFFLOAD_TCP_IPV6 | TX_OFFLOAD_UDP_IPV6)) {
        base_flags |= BD_L4_CHECKSUM;
    }
    if (record->info.offload_flags & TX_OFFLOAD_IP_CHECKSUM) base_flags |= BD_IP_CHECKSUM;
    ULONG mss_word = 0;
    if (lso) {
        base_flags |= BD_LARGE_SEND;
        const bool snap = (record->info.mss_word & TX_MSS_LLC_SNAP) != 0;
        if (group_a(ctx)) {
            mss_word = (mss & 0x7FF) | (((hl >> 2) & 0x1F) << 11);
            base_flags |= ((hl >> 7) & 7) << 12;
            if (snap) base_flags |= BD_LLC_SNAP;
        } else if (group_b(ctx)) {
            const ULONG words = hl / 4;
            mss_word = (mss & 0x3FFF) | ((words & 3) << 14);
            if (words & 4) base_flags |= BD_HEADER_BIT2;
            base_flags |= ((words >> 3) & 0x1F) << 10;
            if (snap) base_flags |= BD_LLC_SNAP;
        } else {
            mss_word = record->info.mss_word;
        }
    }
    if (record->info.packet_flags & TX_PACKET_VLAN) base_flags |= BD_VLAN;
    if (record->info.packet_flags & TX_PACKET_IPSEC) {
        const ULONG sa = record->info.sa_index;
        base_flags |= BD_LONG_OR_IPSEC | ((sa & 1) != 0 ? BD_HEADER_BIT2 : 0) |
                      (((sa >> 1) & 3) << BD_SA_BITS_1_2_SHIFT) | (((sa >> 3) & 3) << BD_SA_BITS_3_4_SHIFT);
    }
    if (!lso && record->frame_length > kStandardFrame && group_b(ctx)) base_flags |= BD_LONG_OR_IPSEC;
    // Word 3: the VLAN tag and the MSS word, which some families take in the first descriptor only.
    const ULONG vlan = (base_flags & BD_VLAN) != 0 ? record->info.vlan_tag : 0;
    const ULONG first_word3 = vlan | (mss_word << 16);
    const bool mss_everywhere =
        !lso || group_a(ctx) || group_b(ctx) || family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9);
    rs.bytes_since_doorbell +=
        write_descriptors(ctx, rs, list, base_flags, first_word3, mss_everywhere ? first_word3 : vlan);
    ctx->tx_last_mss = mss;
    ctx->tx_last_length = record->frame_length;
    if (lso) ++ctx->tx_lso_frames;
    ctx->interval_tx_bytes += record->frame_length;
    if (ctx->vmq_active && ctx->multiple_send_rings && ring < MAX_SEND_RINGS) {
        ctx->vmq_ring_tx_bytes[ring] += record->frame_length;  // the queue moderation's traffic
    }
    if (record->frame_length >= 14) {
        UCHAR header[6];
        const auto* destination = static_cast<const UCHAR*>(NdisGetDataBuffer(record->nb, 6, header, 1, 0));
        if (destination != nullptr) {
            byte_counter_add(ctx, BYTES_SENT + destination_class(destination), record->frame_length);
        }
    }
    InsertTailList(&queue.in_flight, &record->link);
    InterlockedIncrement(&queue.in_flight_count);
    ring_doorbell(ctx, ring, rs, record->frame_length);
}

// Writes a record whose scatter-gather list is known, when descriptors allow; false when it must wait. The caller
// owns the ring's busy word.
bool try_write(AdapterContext* ctx, TxPacketRecord* record) {
    TxRingState& rs = ctx->tx_rings[record->ring];
    TxFragmentList& list = ctx->tx_fragments[record->ring];
    const bool fits = build_fragments(ctx, record, list);
    const NDIS_STATUS check = sg_list_check(ctx, record, record->nb, rs, list, fits);
    if (check == NDIS_STATUS_FAILURE || rs.free_descriptors < list.count || (check != 0 && !fits)) {
        ++ctx->send_queues[record->ring].counters.descriptor_shortages;
        return false;
    }
    record->frame_length = list.total;
    record->descriptor_count = list.count;
    tx_bd_write(ctx, record);
    rs.free_descriptors -= list.count;
    return true;
}

// Writes the records that waited for descriptors, in order. The caller owns the ring's busy word.
void drain_waiting(AdapterContext* ctx, ULONG ring) {
    TxSendQueue& queue = ctx->send_queues[ring];
    while (!IsListEmpty(&queue.waiting_records) && ctx->tx_rings[ring].free_descriptors != 0) {
        auto* record = CONTAINING_RECORD(RemoveHeadList(&queue.waiting_records), TxPacketRecord, link);
        --queue.waiting_count;
        if (!try_write(ctx, record)) {
            InsertHeadList(&queue.waiting_records, &record->link);
            ++queue.waiting_count;
            return;
        }
    }
}

// The caller owns the ring's busy word.
void wait_for_descriptors(TxSendQueue& queue, TxPacketRecord* record) {
    InsertTailList(&queue.waiting_records, &record->link);
    ++queue.waiting_count;
}

// The record's part of completing: scatter-gather list, coalescing slice, record back on the free list. Returns
// the NBL when this was its last NET_BUFFER. The caller owns the ring's busy word and takes the records it completes
// off the outstanding count (sends_completed).
NET_BUFFER_LIST* record_complete(AdapterContext* ctx, TxSendQueue& queue, TxPacketRecord* record) {
    if (record->sg_list != nullptr) NdisMFreeNetBufferSGList(ctx->dma_handle, record->sg_list, record->nb);
    record->sg_list = nullptr;
    NET_BUFFER_LIST* done = nullptr;
    if (record->nb != nullptr && NET_BUFFER_NEXT_NB(record->nb) == nullptr) {
        done = record->nbl;
        if (record->info.offload_flags & TX_OFFLOAD_LSO) {
            NET_BUFFER_LIST_INFO(done, TcpLargeSendNetBufferListInfo) =
                reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(record->info.lso_completion));
        }
        NET_BUFFER_LIST_STATUS(done) = NDIS_STATUS_SUCCESS;
    }
    slice_release(queue.coalesce, record);
    record->nbl = nullptr;
    record->nb = nullptr;
    record_push(queue, record);
    return done;
}

// Records that left the ring's in-flight list (in_flight) and sends that completed (all), counted once per walk.
void sends_completed(AdapterContext* ctx, TxSendQueue& queue, ULONG in_flight, ULONG all) {
    if (in_flight != 0) InterlockedExchangeAdd(&queue.in_flight_count, -static_cast<LONG>(in_flight));
    if (all != 0) InterlockedExchangeAdd(&ctx->tx_outstanding, -static_cast<LONG>(all));
}

ULONG completion_flags(const AdapterContext* ctx) {
    return NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL | (ctx->multiple_send_rings ? NDIS_SEND_COMPLETE_FLAGS_SINGLE_QUEUE : 0);
}

// Puts an NBL list back in front of the ring's pending list; takes the queue lock (the caller must not hold it).
void requeue_front(AdapterContext* ctx, ULONG ring, NET_BUFFER_LIST* head, NET_BUFFER_LIST* tail) {
    TxSendQueue& queue = ctx->send_queues[ring];
    QueueLock lock{ctx, queue};
    lock.acquire();
    NET_BUFFER_LIST_NEXT_NBL(tail) = queue.pending_head;
    if (queue.pending_head == nullptr) queue.pending_tail = tail;
    shared_store(queue.pending_head, head);
    lock.release();
}

// The NBL pass over a detached list: maps up to budget NET_BUFFERs. Returns how many it mapped. Runs at
// DISPATCH_LEVEL with the ring's busy word owned and its queue lock released.
ULONG nbl_pass(AdapterContext* ctx, ULONG ring, NET_BUFFER_LIST* list, ULONG budget, PassStop* stop) {
    TxSendQueue& queue = ctx->send_queues[ring];
    TxRingState& rs = ctx->tx_rings[ring];
    ULONG mapped = 0;
    *stop = PassStop::none;
    const PassSettings settings = pass_settings(ctx);
    for (NET_BUFFER_LIST* nbl = list; nbl != nullptr;) {
        NET_BUFFER_LIST* next = NET_BUFFER_LIST_NEXT_NBL(nbl);
        ++ctx->tx_nbls_walked;
        TxPacketInfo info;
        std::memset(&info, 0, sizeof(info));
        const bool started = NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0] != NET_BUFFER_LIST_FIRST_NB(nbl);
        // A frame the management firmware's transmit filter matches is not sent.
        const bool refused = !started && settings.tx_filter && mproc_tx_filter(ctx, nbl) != 0;
        if ((!classify(ctx, settings, nbl, info) && !started) || refused) {
            NET_BUFFER_LIST_NEXT_NBL(nbl) = nullptr;
            complete_unmapped(ctx, nbl, NDIS_STATUS_FAILURE, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
            nbl = next;
            continue;
        }
        auto* nb = static_cast<NET_BUFFER*>(NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0]);
        for (; nb != nullptr; nb = NET_BUFFER_NEXT_NB(nb)) {
            if (mapped >= budget) {
                *stop = PassStop::ring_full;
                break;
            }
            TxPacketRecord* record = record_pop(queue);
            if (record == nullptr) {
                ++queue.counters.record_shortages;
                rs.no_free_record = 1;
                *stop = PassStop::out_of_resources;
                break;
            }
            record->adapter = ctx;
            record->nbl = nbl;
            record->nb = nb;
            record->ring = ring;
            std::memcpy(&record->info, &info, sizeof(info));
            record->slice = nullptr;
            record->sg_list = nullptr;
            NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0] = NET_BUFFER_NEXT_NB(nb);
            auto* sg_buffer = reinterpret_cast<UCHAR*>(record) + RX_RECORD_SIZE;
            NDIS_STATUS status = NdisMAllocateNetBufferSGList(ctx->dma_handle, nb, record, kSgWriteToDevice,
                                                              sg_buffer, ctx->sg_list_size);
            if (status == NDIS_STATUS_RESOURCES && NET_BUFFER_DATA_LENGTH(nb) <= ctx->sg_max_physical_mapping) {
                // More pieces than the record's list buffer holds: let NDIS build the list in its own memory,
                // or the frame would wait for ever.
                status = NdisMAllocateNetBufferSGList(ctx->dma_handle, nb, record, kSgWriteToDevice, nullptr, 0);
            }
            if (status != NDIS_STATUS_SUCCESS) {
                // Any mapping failure leaves the NET_BUFFER queued: it is mapped again later, never skipped.
                ++queue.counters.sg_failures;
                NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0] = nb;
                record->nbl = nullptr;
                record->nb = nullptr;
                record_put_back(queue, record);
                *stop = PassStop::out_of_resources;
                break;
            }
            ++mapped;
        }
        if (*stop != PassStop::none) {
            NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0] = nb;
            NET_BUFFER_LIST* tail = nbl;
            while (NET_BUFFER_LIST_NEXT_NBL(tail) != nullptr) tail = NET_BUFFER_LIST_NEXT_NBL(tail);
            requeue_front(ctx, ring, nbl, tail);
            break;
        }
        nbl = next;
    }
    pending_doorbell(ctx, ring);
    return mapped;
}

// Takes the ring's pending lists; takes the queue lock (the caller must not hold it) unless the list is empty. The
// head is stored whole under the lock, so a look without it sees either list; one appended after the look is the
// appending handler's to drain, as it is when appended after the detach.
NET_BUFFER_LIST* detach_pending(AdapterContext* ctx, ULONG ring) {
    TxSendQueue& queue = ctx->send_queues[ring];
    if (shared_load(queue.pending_head) == nullptr) return nullptr;
    QueueLock lock{ctx, queue};
    lock.acquire();
    NET_BUFFER_LIST* list = queue.pending_head;
    shared_store(queue.pending_head, nullptr);
    queue.pending_tail = nullptr;
    lock.release();
    return list;
}

ULONG choose_ring(AdapterContext* ctx, NET_BUFFER_LIST* nbl) {
    const ULONG rings = send_rings_in_use(ctx);
    if (rings <= 1) return 0;
    if (ctx->rss_on) {
        const ULONG n = ctx->rss_entries;
        if (n == 0) return 0;
        const PROCESSOR_NUMBER& entry = ctx->rss_table[((n - 1) & NET_BUFFER_LIST_GET_HASH_VALUE(nbl)) % 128];
        if (entry.Number == 0) return 0;
        const ULONG64 index = ULONG64{ctx->rss_base_group} * ctx->group0_processor_count + entry.Number;
        const ULONG q = index < PROCESSOR_MAP_SIZE ? ctx->processor_map[index] : 0;
        const ULONG queues = ctx->kw_NumRssQueues == 0 ? 1 : ctx->kw_NumRssQueues;
        return ((q - 1) % queues) % rings;
    }
    const ULONG queue_id = NET_BUFFER_LIST_RECEIVE_QUEUE_ID(nbl);
    return queue_id == 0 ? 0 : (queue_id - 1) % rings;
}

}  // namespace

ULONG send_budget() { return kSendBudget; }

void miniport_send_net_buffer_lists(NDIS_HANDLE context, NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER port,
                                    ULONG send_flags) {
    (void)port;
    auto* ctx = static_cast<AdapterContext*>(context);
    if (lists == nullptr) return;
    const ULONG flags = ((send_flags & NDIS_SEND_FLAGS_DISPATCH_LEVEL) != 0 || KeGetCurrentIrql() == DISPATCH_LEVEL)
                            ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL
                            : 0;
    if (shared_load(ctx->AdapterState) != ADAPTER_STATE_RUNNING || ctx->link_state.state != LINK_STATE_UP ||
        ctx->device_power_state != NdisDeviceStateD0 || shared_load(ctx->surprise_removed)) {
        const NDIS_STATUS status = ndis_is_630_or_later() && ctx->device_power_state != NdisDeviceStateD0
                                       ? NDIS_STATUS_LOW_POWER_STATE
                                       : NDIS_STATUS_MEDIA_DISCONNECTED;
        complete_refused(ctx, lists, status, flags);
        return;
    }
    if (ctx->kw_MaxTxQueueLen != 0 && ctx->tx_outstanding > static_cast<LONG>(ctx->kw_MaxTxQueueLen)) {
        // Dropped frames are reported as not sent (resources), not as sent.
        ++ctx->tx_over_limit;
        complete_refused(ctx, lists, NDIS_STATUS_RESOURCES, flags);
        return;
    }
    ULONG count = 0;
    ULONG buffers = 0;
    NET_BUFFER_LIST* tail = lists;
    for (NET_BUFFER_LIST* nbl = lists; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
        NET_BUFFER* first = NET_BUFFER_LIST_FIRST_NB(nbl);
        buffers += net_buffer_count(nbl, first);
        NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0] = first;
        ++count;
        tail = nbl;
    }
    InterlockedExchangeAdd(&ctx->tx_outstanding, static_cast<LONG>(buffers));
    // A diagnostic word that concurrent sends each overwrite: a whole-word store, never a torn one.
    __atomic_store_n(&ctx->last_send_nbl_count, count, __ATOMIC_RELAXED);
    const ULONG ring = choose_ring(ctx, lists);
    TxSendQueue& queue = ctx->send_queues[ring];
    KIRQL old_irql = DISPATCH_LEVEL;
    const bool raised = KeGetCurrentIrql() < DISPATCH_LEVEL;
    if (raised) KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
    QueueLock lock{ctx, queue};
    lock.acquire();
    // A surprise removal that set its flag after the check above drains this ring under this lock: a list that
    // comes later is completed here, or the removal's pause and halt would return with it still held.
    if ((queue.flags & TX_QUEUE_PAUSED) != 0 || shared_load(ctx->surprise_removed)) {
        const NDIS_STATUS status =
            shared_load(ctx->surprise_removed) ? NDIS_STATUS_MEDIA_DISCONNECTED : NDIS_STATUS_REQUEST_ABORTED;
        lock.release();
        if (raised) KeLowerIrql(old_irql);
        complete_unmapped(ctx, lists, status, flags);
        return;
    }
    if (queue.pending_tail != nullptr) {
        NET_BUFFER_LIST_NEXT_NBL(queue.pending_tail) = lists;
    } else {
        shared_store(queue.pending_head, lists);
    }
    queue.pending_tail = tail;
    if (InterlockedCompareExchange(&ctx->tx_rings[ring].busy, 1, 0) == 0) {
        lock.held = false;  // the drainer releases it
        send_queue_process(ctx, ring, &lock.handle);
    } else {
        lock.release();
        send_queue_process(ctx, ring, nullptr);
    }
    if (raised) KeLowerIrql(old_irql);
}

// Runs at DISPATCH_LEVEL. With handle: the caller owns the busy word and holds the queue lock.
void send_queue_process(AdapterContext* ctx, ULONG ring, KLOCK_QUEUE_HANDLE* handle) {
    if (ring >= send_rings_in_use(ctx)) return;
    TxSendQueue& queue = ctx->send_queues[ring];
    TxRingState& rs = ctx->tx_rings[ring];
    ULONG total = 0;
    PassStop stop = PassStop::none;
    if (handle == nullptr) {
        if (InterlockedCompareExchange(&rs.busy, 1, 0) != 0) return;
    } else {
        if (hardware_consumer(ctx, ring) != rs.consumer) {
            KeReleaseInStackQueuedSpinLockFromDpcLevel(handle);
            tx_ring_reclaim(ctx, ring);
            KeAcquireInStackQueuedSpinLockAtDpcLevel(&queue.lock, handle);
        }
        const ULONG budget = queue.free_count;
        if (budget == 0) {
            ++queue.counters.no_record_at_entry;
            InterlockedDecrement(&rs.busy);
            KeReleaseInStackQueuedSpinLockFromDpcLevel(handle);
            return;
        }
        NET_BUFFER_LIST* list = queue.pending_head;
        shared_store(queue.pending_head, nullptr);
        queue.pending_tail = nullptr;
        KeReleaseInStackQueuedSpinLockFromDpcLevel(handle);
        total = nbl_pass(ctx, ring, list, budget, &stop);
    }
    const ULONG limit = kSendBudget > total ? kSendBudget - total : 0;
    for (ULONG mapped = 1; limit > 0 && mapped != 0 && total < limit;) {
        if (hardware_consumer(ctx, ring) != rs.consumer) tx_ring_reclaim(ctx, ring);
        const ULONG free = queue.free_count;
        if (free == 0) {
            ++queue.counters.no_record_at_entry;
            break;
        }
        NET_BUFFER_LIST* list = detach_pending(ctx, ring);
        if (list == nullptr) break;
        mapped = nbl_pass(ctx, ring, list, free, &stop);
        total += mapped;
        if (mapped > queue.counters.largest_pass) queue.counters.largest_pass = mapped;
        if (stop == PassStop::ring_full && free <= queue.free_count) {
            ++queue.counters.ring_full;
            if (free > queue.counters.ring_full_free_max) queue.counters.ring_full_free_max = free;
            if (queue.counters.ring_full_free_min == 0 || free < queue.counters.ring_full_free_min) {
                queue.counters.ring_full_free_min = free;
            }
        }
    }
    // The pass counters belong to the busy word's owner: they are written before it lets go.
    queue.counters.last_call = total;
    if (total > limit) ++queue.counters.over_budget;
    if (total > queue.counters.largest_call) queue.counters.largest_call = total;
    InterlockedDecrement(&rs.busy);
}

// Runs at DISPATCH_LEVEL, possibly inside NdisMAllocateNetBufferSGList; the NBL pass that asked for the list owns
// the ring's busy word.
void process_sg_list_callback(DEVICE_OBJECT* device_object, PVOID reserved, SCATTER_GATHER_LIST* sg_list,
                              PVOID context) {
    (void)device_object;
    (void)reserved;
    auto* record = static_cast<TxPacketRecord*>(context);
    auto* ctx = static_cast<AdapterContext*>(record->adapter);
    record->sg_list = sg_list;
    const ULONG ring = record->ring;
    TxSendQueue& queue = ctx->send_queues[ring];
    ++queue.counters.sg_callbacks;
    if (!IsListEmpty(&queue.waiting_records)) drain_waiting(ctx, ring);
    if (!IsListEmpty(&queue.waiting_records) || !try_write(ctx, record)) wait_for_descriptors(queue, record);
}

bool tx_packet_pending(AdapterContext* ctx, ULONG ring, const TxPacketRecord* record) {
    const TxRingState& rs = ctx->tx_rings[ring];
    const LONG d = (static_cast<LONG>(hardware_consumer(ctx, ring)) - static_cast<LONG>(rs.consumer) +
                    static_cast<LONG>(TX_RING_ENTRIES)) % static_cast<LONG>(TX_RING_ENTRIES);
    return static_cast<ULONG>(d) < record->descriptor_count;
}

// Runs at DISPATCH_LEVEL; the drainer calls it with the ring's busy word owned and the queue lock released.
void tx_ring_reclaim(AdapterContext* ctx, ULONG ring) {
    TxSendQueue& queue = ctx->send_queues[ring];
    TxRingState& rs = ctx->tx_rings[ring];
    NblChain done;
    ULONG completed = 0;
    ULONG hardware = hardware_consumer(ctx, ring) & kRingMask;
    while (rs.consumer != hardware) {
        if (IsListEmpty(&queue.in_flight)) {
            ++queue.counters.consumer_ahead;
            break;
        }
        auto* record = CONTAINING_RECORD(queue.in_flight.Flink, TxPacketRecord, link);
        if (ctx->kw_pcom != 0 && tx_packet_pending(ctx, ring, record)) {
            ++queue.counters.partly_consumed;
            if (ctx->kw_pcom == 1) break;
        }
        RemoveEntryList(&record->link);
        shared_store(rs.consumer, (rs.consumer + record->descriptor_count) & kRingMask);
        rs.free_descriptors += record->descriptor_count;
        if (NET_BUFFER_LIST* nbl = record_complete(ctx, queue, record)) done.add(nbl);
        ++completed;
        // The chip's index is read again only once the walk has reached the value read last.
        if (rs.consumer == hardware) hardware = hardware_consumer(ctx, ring) & kRingMask;
        if (!IsListEmpty(&queue.waiting_records)) drain_waiting(ctx, ring);
    }
    sends_completed(ctx, queue, completed, completed);
    rs.last_reclaim_count = completed;
    if (done.count > queue.counters.largest_completion) queue.counters.largest_completion = done.count;
    if (done.head != nullptr) NdisMSendNetBufferListsComplete(ctx->adapter_handle, done.head, completion_flags(ctx));
}

// Runs at DISPATCH_LEVEL with the ring's busy word owned, or with the chip stopped on the halt and reset paths.
void tx_ring_flush_completions(AdapterContext* ctx, ULONG ring) {
    if (ring >= MAX_SEND_RINGS) return;
    TxSendQueue& queue = ctx->send_queues[ring];
    if (queue.in_flight.Flink == nullptr) return;  // a ring never set up holds nothing
    TxRingState& rs = ctx->tx_rings[ring];
    NblChain done;
    ULONG in_flight = 0;
    ULONG completed = 0;
    for (LIST_ENTRY* list : {&queue.in_flight, &queue.waiting_records}) {
        while (!IsListEmpty(list)) {
            auto* record = CONTAINING_RECORD(RemoveHeadList(list), TxPacketRecord, link);
            ++completed;
            if (list == &queue.in_flight) {
                ++in_flight;
                shared_store(rs.consumer, (rs.consumer + record->descriptor_count) & kRingMask);
                rs.free_descriptors += record->descriptor_count;
            } else {
                --queue.waiting_count;
            }
            if (NET_BUFFER_LIST* nbl = record_complete(ctx, queue, record)) done.add(nbl);
        }
    }
    sends_completed(ctx, queue, in_flight, completed);
    if (!ctx->multiple_send_rings && ctx->status_block != nullptr &&
        le16_at(ctx->status_block, status_send_consumer(ring)) != rs.consumer) {
        put_le16(ctx->status_block, status_send_consumer(ring), rs.consumer);
    }
    if (done.head != nullptr) {
        NdisMSendNetBufferListsComplete(ctx->adapter_handle, done.head, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    }
}

void tx_ring_cancel(AdapterContext* ctx, ULONG ring, PVOID cancel_id, bool lock_held, NDIS_STATUS status) {
    TxSendQueue& queue = ctx->send_queues[ring];
    QueueLock lock{ctx, queue};
    KIRQL old_irql = DISPATCH_LEVEL;
    const bool raised = !lock_held && KeGetCurrentIrql() < DISPATCH_LEVEL;
    if (raised) KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
    if (!lock_held) lock.acquire();
    NET_BUFFER_LIST* list = queue.pending_head;
    shared_store(queue.pending_head, nullptr);
    queue.pending_tail = nullptr;
    NblChain cancelled;
    NblChain kept;
    for (NET_BUFFER_LIST* nbl = list; nbl != nullptr;) {
        NET_BUFFER_LIST* next = NET_BUFFER_LIST_NEXT_NBL(nbl);
        const bool unmapped = NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0] == NET_BUFFER_LIST_FIRST_NB(nbl);
        if (cancel_id == nullptr || (unmapped && NDIS_GET_NET_BUFFER_LIST_CANCEL_ID(nbl) == cancel_id)) {
            cancelled.add(nbl);
        } else {
            kept.add(nbl);
        }
        nbl = next;
    }
    shared_store(queue.pending_head, kept.head);
    queue.pending_tail = kept.tail;
    if (!lock_held) lock.release();
    if (raised) KeLowerIrql(old_irql);
    complete_unmapped(ctx, cancelled.head, status, dispatch_flag());
}

void miniport_cancel_send(NDIS_HANDLE context, PVOID cancel_id) {
    auto* ctx = static_cast<AdapterContext*>(context);
    if (cancel_id == nullptr) return;
    for (ULONG ring = 0; ring < send_rings_in_use(ctx); ++ring) {
        tx_ring_cancel(ctx, ring, cancel_id, false, NDIS_STATUS_REQUEST_ABORTED);
    }
}

void tx_rings_unpause(AdapterContext* ctx) {
    for (TxSendQueue& queue : ctx->send_queues) queue.flags &= ~TX_QUEUE_PAUSED;
}

NDIS_STATUS tx_ring_stop(AdapterContext* ctx, ULONG ring, bool flush, NDIS_STATUS status) {
    TxSendQueue& queue = ctx->send_queues[ring];
    TxRingState& rs = ctx->tx_rings[ring];
    if (InterlockedCompareExchange(&rs.busy, 1, 0) != 0) return NDIS_STATUS_PENDING;
    QueueLock lock{ctx, queue};
    lock.acquire();
    queue.flags |= TX_QUEUE_PAUSED;
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    if (flush) {
        tx_ring_flush_completions(ctx, ring);
        tx_ring_cancel(ctx, ring, nullptr, true, NDIS_STATUS_REQUEST_ABORTED);
    } else if (!IsListEmpty(&queue.in_flight) || !IsListEmpty(&queue.waiting_records)) {
        result = NDIS_STATUS_PENDING;
    } else {
        // Idle: lists that lost the race for the drainer are completed here, exactly once.
        tx_ring_cancel(ctx, ring, nullptr, true, status);
    }
    lock.release();
    InterlockedDecrement(&rs.busy);
    return result;
}

NDIS_STATUS tx_rings_stop_all(AdapterContext* ctx, NDIS_STATUS status) {
    KIRQL old_irql = DISPATCH_LEVEL;
    const bool raised = KeGetCurrentIrql() < DISPATCH_LEVEL;
    if (raised) KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    for (ULONG ring = 0; ring < send_rings_in_use(ctx); ++ring) {
        if (tx_ring_stop(ctx, ring, status == NDIS_STATUS_REQUEST_ABORTED, status) != NDIS_STATUS_SUCCESS) {
            result = NDIS_STATUS_PENDING;
        }
    }
    if (raised) KeLowerIrql(old_irql);
    return result;
}

ULONG tx_no_record_flags_clear(AdapterContext* ctx) {
    for (TxRingState& rs : ctx->tx_rings) rs.no_free_record = 0;
    return 0;
}
