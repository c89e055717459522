// The management firmware's transmit-filter table read from its shared memory and matched against each send.
#include "miniport/mgmt_tx_filter.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/regs_mproc.h"
#include "platform/pool.h"

namespace {

// Offsets in the filter table.
constexpr ULONG kRuleBytes = 0x80;
// The 128 rule bytes hold 16 rules of 8 bytes each. One 32-bit filter word per filter follows at
// 0x80, and one 32-bit counter per filter at 0xC0, so the table spans 0x100 bytes.
constexpr ULONG kFilterWords = 0x80;
constexpr ULONG kCounters = 0xC0;

// A rule's layer is the top three bits of its byte 1. A rule that matches in layer L sets bit (1
// << L) in its results byte, so one byte records matches at every layer.
enum Layer : ULONG { kEthernet = 0, kIp = 1, kTcp = 2, kUdp = 3, kPayload = 4, kIcmp = 5, kIcmpV6 = 6 };

// Reads `bytes` bytes in network (big-endian) order. For example, the bytes 08 00 give 0x0800. At
// most 4 bytes fit the ULONG.
ULONG be(const UCHAR* p, ULONG bytes) {
    ULONG v = 0;
    for (ULONG i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// Copies the NET_BUFFERs one after the other; one that would end at or beyond the scratch size is skipped.
ULONG copy_frame(NET_BUFFER_LIST* nbl, UCHAR* scratch) {
    ULONG copied = 0;
    for (NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(nbl); nb != nullptr; nb = NET_BUFFER_NEXT_NB(nb)) {
        const ULONG length = NET_BUFFER_DATA_LENGTH(nb);
        // The sum is taken in 64 bits, so a huge length cannot wrap past the check. Because of
        // ">=", a buffer that would end exactly at the scratch size is also skipped. A later,
        // smaller NET_BUFFER can still be appended after a skipped one.
        if (ULONG64{copied} + length >= MGMT_TX_SCRATCH_SIZE) continue;
        // `skip` is the data offset still to pass within the MDL chain, `left` is what remains to
        // copy, and `at` is the write position in the scratch.
        ULONG skip = NET_BUFFER_DATA_OFFSET(nb), left = length, at = copied;
        for (MDL* mdl = NET_BUFFER_FIRST_MDL(nb); mdl != nullptr && left != 0; mdl = mdl->Next) {
            const ULONG count = MmGetMdlByteCount(mdl);
            // An MDL lying wholly before the data offset is passed over, and only its size is
            // taken off the offset.
            if (skip >= count) {
                skip -= count;
                continue;
            }
            const auto* va = static_cast<const UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
            // If an MDL cannot be mapped, this NET_BUFFER's copy stops. The bytes already copied
            // are kept.
            if (va == nullptr) break;
            const ULONG take = count - skip < left ? count - skip : left;
            NdisMoveMemory(scratch + at, va + skip, take);
            at += take;
            left -= take;
            skip = 0;
        }
        // `copied` counts only bytes actually moved. A short MDL chain or a failed mapping gives a
        // frame shorter than the data length, and the rules then see that shorter length.
        copied = at;
    }
    return copied;
}

// Returns true only on the listed chip family with the management space mapped, its signature and
// revision in place, the check byte right and the filter active. It stores the table's offset in
// the shared memory through `table`.
bool table_usable(AdapterContext* ctx, ULONG* table) {
    if (ctx->mproc_base == nullptr || chip_family(ctx) != FAMILY_CASKO) return false;
    if (mproc_read(ctx, MPROC_SEGMENT) != MPROC_SIGNATURE ||
        mproc_read(ctx, MPROC_FW_REVISION) < MPROC_TX_FILTER_MIN_REVISION ||
        ((mproc_read(ctx, MPROC_TX_FILTER_CHECK) >> 16) & 0xFF) != MPROC_TX_FILTER_CHECK_VALUE ||
        mproc_read(ctx, MPROC_TX_FILTER_ACTIVE) == 0) {
        return false;
    }
    *table = MPROC_SEGMENT + (mproc_read(ctx, MPROC_TX_FILTER_TABLE) & 0xFFF);
    // The table offset is the low 12 bits of the table word, added to the segment. The last
    // counter ends 0x100 bytes past the table start (0xC0 + 4 × 16). For example, a table word of
    // 0x200 needs segment + 0x300 to lie within the space.
    return *table + kCounters + 4 * MGMT_TX_FILTER_RULES <= MPROC_SPACE_SIZE;
}

}  // namespace

// Rule layout: byte 0 is the field offset in the layer, and byte 1 holds "in use" in its low 5
// bits and the layer in its top 3. The low 2 bits of byte 2 select the operator, and bit 2 of byte
// 3 selects a 16-bit field. Bytes 4..7 hold a little-endian 32-bit value, or for 16 bits a mask in
// 4..5 and the value in 6..7.
void mproc_tx_filter_rules(const UCHAR* frame, ULONG length, const UCHAR* rules, UCHAR* results, ULONG layer) {
    for (ULONG r = 0; r < MGMT_TX_FILTER_RULES; ++r) {
        const UCHAR* rule = rules + 8 * r;
        // Rules not in use, and rules of another layer, leave their results untouched. Repeated
        // calls for other layers only OR in more bits.
        if ((rule[1] & 0x1F) == 0 || (rule[1] >> 5) != layer) continue;
        const bool sixteen = (rule[3] & 0x4) != 0;
        const ULONG size = sixteen ? 2 : 4;
        // The whole field must lie inside the layer: no byte beyond the frame is read.
        if (ULONG{rule[0]} + size > length) continue;
        // The frame field is read big-endian while the rule's value is little-endian. Example:
        // rule {12, 0x01, 0, 0x04, 0xFF, 0xFF, 0x00, 0x08} at layer 0 reads 0x0800 from an IPv4
        // frame and compares it with 0x0800.
        ULONG field = be(frame + rule[0], size);
        ULONG value = 0;
        if (sixteen) {
            // For 16-bit fields only the masked bits of the field are compared. The value itself
            // is not masked.
            field &= ULONG{rule[4]} | (ULONG{rule[5]} << 8);
            value = ULONG{rule[6]} | (ULONG{rule[7]} << 8);
        } else {
            value = ULONG{rule[4]} | (ULONG{rule[5]} << 8) | (ULONG{rule[6]} << 16) | (ULONG{rule[7]} << 24);
        }
        bool match = false;
        // Operator 0 tests equal, 1 not equal, 2 field greater and 3 field less. All comparisons
        // are unsigned.
        switch (rule[2] & 3) {
            case 0: match = field == value; break;
            case 1: match = field != value; break;
            case 2: match = field > value; break;
            default: match = field < value; break;
        }
        if (match) results[r] |= static_cast<UCHAR>(1u << layer);
    }
}

// The frame is copied into the adapter's one scratch buffer. Each rule is then evaluated per layer
// that the headers reveal, and the set of matching rules is compared with every filter word. It
// returns nonzero, meaning do not send, when any filter equals that set.
ULONG mproc_tx_filter(AdapterContext* ctx, NET_BUFFER_LIST* nbl) {
    ULONG table = 0;
    // Without a scratch buffer or a usable table the frame is always sent.
    if (ctx->mgmt_tx_filter_buffer == nullptr || !table_usable(ctx, &table)) return 0;
    // The single scratch buffer is shared by all senders, so the filter lock serialises the copy
    // and the evaluation.
    NdisDprAcquireSpinLock(&ctx->filter_lock);
    // If the management lock cannot be taken, the frame is sent unfiltered.
    if (mproc_lock_acquire(ctx, MPROC_LOCK_CHIP, MPROC_LOCK_DRIVER_BIT) != NDIS_STATUS_SUCCESS) {
        NdisDprReleaseSpinLock(&ctx->filter_lock);
        return 0;
    }
    auto* f = static_cast<UCHAR*>(ctx->mgmt_tx_filter_buffer);
    const ULONG length = copy_frame(nbl, f);
    UCHAR rules[kRuleBytes];
    // The rule bytes are fetched word by word from the shared memory into a local copy once per
    // frame. The evaluation below then reads no shared memory.
    for (ULONG i = 0; i < kRuleBytes; i += 4) put_le32(rules, i, mproc_read(ctx, table + i));
    UCHAR results[MGMT_TX_FILTER_RULES] = {};
    // Ethernet-layer rules see the whole frame starting at the destination address.
    mproc_tx_filter_rules(f, length, rules, results, kEthernet);
    bool layered = false;
    // The EtherType sits at offset 12 of the 14-byte Ethernet header. Only IPv4 (0x0800) and IPv6
    // (0x86DD) frames can be dropped, as checked further down.
    if (length >= 14) {
        const ULONG type = be(f + 12, 2);
        layered = type == 0x0800 || type == 0x86DD;
        // The IPv4 layer starts at offset 14 and needs its 20-byte minimum header.
        if (type == 0x0800 && length - 14 >= 20) {
            mproc_tx_filter_rules(f + 14, length - 14, rules, results, kIp);
            // The protocol byte is at IPv4 offset 9 (14 + 9 = 23).
            const ULONG protocol = f[23];
            // Transport and payload layers are evaluated only for a 5-word header with no options.
            // The fixed offsets 34, 42 and 54 assume the transport header starts 20 bytes after
            // the IPv4 header.
            if ((f[14] & 0xF) == 5) {
                // Here length is at least 34, so `length - 34` cannot underflow. The TCP header is
                // taken as 20 bytes, putting the payload at 54, and payload rules run only when
                // bytes follow it.
                if (protocol == 6 && length - 34 >= 20) {
                    mproc_tx_filter_rules(f + 34, length - 34, rules, results, kTcp);
                    if (length - 34 > 20) mproc_tx_filter_rules(f + 54, length - 54, rules, results, kPayload);
                } else if (protocol == 17 && length - 34 >= 8) {
                    mproc_tx_filter_rules(f + 34, length - 34, rules, results, kUdp);
                    if (length - 34 > 8) mproc_tx_filter_rules(f + 42, length - 42, rules, results, kPayload);
                } else if (protocol != 6 && protocol != 17) {
                    mproc_tx_filter_rules(f + 34, length - 34, rules, results, kPayload);
                    if (protocol == 1) mproc_tx_filter_rules(f + 34, length - 34, rules, results, kIcmp);
                }
            }
        } else if (type == 0x86DD && length - 14 >= 40) {
            mproc_tx_filter_rules(f + 14, length - 14, rules, results, kIp);
            const ULONG next = f[20];
            if (next == 6 && length - 54 >= 20) {
                mproc_tx_filter_rules(f + 54, length - 54, rules, results, kTcp);
                if (length - 54 > 20) mproc_tx_filter_rules(f + 74, length - 74, rules, results, kPayload);
            } else if (next == 17 && length - 54 >= 8) {
                mproc_tx_filter_rules(f + 54, length - 54, rules, results, kUdp);
                if (length - 54 > 8) mproc_tx_filter_rules(f + 62, length - 62, rules, results, kPayload);
            } else if (next != 6 && next != 17) {
                mproc_tx_filter_rules(f + 54, length - 54, rules, results, kPayload);
                if (next == 1) mproc_tx_filter_rules(f + 54, length - 54, rules, results, kIcmp);
                // Next header 58 is ICMPv6.
                if (next == 58) mproc_tx_filter_rules(f + 54, length - 54, rules, results, kIcmpV6);
            }
        }
    }
    bool matched = false;
    // Rules of a non-IP frame may have matched, but such frames are never counted or dropped.
    if (length >= 14 && layered) {
        // `m` is the bitmap of rules that matched at any layer. For example, rules 0 and 3 give m
        // = 0x9.
        ULONG m = 0;
        for (ULONG r = 0; r < MGMT_TX_FILTER_RULES; ++r)
            if (results[r] != 0) m |= 1u << r;
        const ULONG counting = mproc_read(ctx, MPROC_TX_FILTER_COUNTING);
        for (ULONG i = 0; i < MGMT_TX_FILTER_RULES; ++i) {
            const ULONG filter = mproc_read(ctx, table + kFilterWords + 4 * i);
            // A filter hits only when its word equals the whole set exactly. With m = 0x9, a word
            // of 0x9 hits but 0x1 does not. A zero word marks an unused filter.
            if (filter == 0 || filter != m) continue;
            matched = true;
            // The counting word holds one bit per filter. Its counter is incremented in shared
            // memory while the management lock is still held.
            if (counting & (1u << i)) {
                const ULONG counter = table + kCounters + 4 * i;
                mproc_write(ctx, counter, mproc_read(ctx, counter) + 1);
            }
        }
    }
    mproc_lock_release(ctx, MPROC_LOCK_CHIP, MPROC_LOCK_DRIVER_BIT);
    NdisDprReleaseSpinLock(&ctx->filter_lock);
    // Both locks are released in reverse order of taking. The driver lock's bit is cleared before
    // the spin lock is dropped.
    return matched ? STATUS_UNSUCCESSFUL : 0;
}
