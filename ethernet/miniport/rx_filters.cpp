// Receive filters and queue steering: filter groups placed into MAC address slots, VLAN rules and the steering
// lanes of their queue, and written again after a chip reset.
#include "miniport/rx_filters.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/regs_dma.h"
#include "chip/regs_filter.h"
#include "chip/regs_mac.h"
#include "chip/regs_queue.h"

namespace {

// NDIS_RECEIVE_FILTER_PARAMETERS fields.
constexpr ULONG FP_FILTER_ID = 16;
// Offset, count and element size describe the array of field elements that filter_set copies; the
// offset is counted from the start of the request buffer.
constexpr ULONG FP_ARRAY_OFFSET = 20;
constexpr ULONG FP_ARRAY_COUNT = 24;
constexpr ULONG FP_ARRAY_ELEMENT_SIZE = 28;
// NDIS_RECEIVE_FILTER_CLEAR_PARAMETERS fields.
constexpr ULONG CP_QUEUE_ID = 8;
// filter_clear requires the queue id here to equal the side's q, and searches the group table for
// the filter id here.
constexpr ULONG CP_FILTER_ID = 12;
// NDIS_RECEIVE_FILTER_FIELD_PARAMETERS fields.
constexpr ULONG FF_FLAGS = 4;
// The header field kind decides whether an element takes a MAC slot, a VLAN rule or nothing at
// all.
constexpr ULONG FF_HEADER_FIELD = 16;
// For a destination element the six address bytes start here; for a VLAN element the 16-bit id is
// read here.
constexpr ULONG FF_VALUE = 24;
// A bit in the element's flags word, read by untagged_flag; what it does to acceptance is decided
// in mac_rule.
constexpr ULONG FIELD_UNTAGGED_OR_ZERO = 0x1;
constexpr ULONG HEADER_FIELD_DESTINATION = 1;
constexpr ULONG HEADER_FIELD_VLAN_ID = 4;
// filter_set refuses VLAN ids above this; vlan_of reads 16 bits, so values up to 65535 can arrive.
constexpr ULONG kVlanIdLargest = 4095;

// Where one queue's filters live: the default queue's in the adapter, a VM queue's in the queue.
struct FilterSide {
    AdapterContext* ctx;
    VmQueue* queue;  // null for the default queue
    // The side's group table, indexed by group number g; a group whose filter_id is 0 is free.
    RxFilterGroup* groups;
    // Points at the adapter's or the queue's own group counter, so set and clear update the
    // matching one.
    ULONG* count;
    // Selects the steering register pair and the bit in REG_RX_QUEUE_ENABLE; 0 for the default
    // queue.
    ULONG q;
};

FilterSide side_of(AdapterContext* ctx) {
    return {ctx, nullptr, ctx->rx_filter_groups, &ctx->rx_filter_group_count, 0};
}
FilterSide side_of(VmQueue* queue) {
    return {queue->adapter, queue, queue->groups, &queue->group_count, queue->queue_id};
}

ULONG field_kind(const UCHAR* field) { return le32_at(field, FF_HEADER_FIELD); }
bool untagged_flag(const UCHAR* field) { return (le32_at(field, FF_FLAGS) & FIELD_UNTAGGED_OR_ZERO) != 0; }
ULONG vlan_of(const UCHAR* field) { return le16_at(field, FF_VALUE); }

// Slots below MAC_SLOTS_LOW sit in the first bank; higher slots use the extra bank's base, still
// offset by the stride times the full slot number k.
ULONG mac_slot_register(ULONG k) {
    return k < MAC_SLOTS_LOW ? REG_MAC_ADDR_HIGH_0 + MAC_ADDR_SLOT_STRIDE * k
                             : REG_MAC_SLOT_EXTRA_HIGH + MAC_ADDR_SLOT_STRIDE * k;
}

// Example: address 00:11:22:33:44:55 writes 0x0011 to the high register and 0x22334455 to the
// register 4 bytes above it.
void write_mac_slot(AdapterContext* ctx, ULONG k, const UCHAR* address) {
    const ULONG high = mac_slot_register(k);
    reg_write(ctx, high, (ULONG{address[0]} << 8) | address[1]);
    reg_write(ctx, high + 4,
              (ULONG{address[2]} << 24) | (ULONG{address[3]} << 16) | (ULONG{address[4]} << 8) | address[5]);
}

void zero_mac_slot(AdapterContext* ctx, ULONG k) {
    const ULONG high = mac_slot_register(k);
    reg_write(ctx, high, 0);
    reg_write(ctx, high + 4, 0);
}

// Rule s gets the VLAN id in the upper half of its match word and the mask in the lower half, is
// switched on, and selects bit s; rule 3, for example, writes select word 0x8.
void write_vlan_rule(AdapterContext* ctx, ULONG s, ULONG vlan) {
    reg_write(ctx, REG_VLAN_RULE_MATCH + 4 * s, ((vlan & VLAN_RULE_MATCH_MASK) << 16) | VLAN_RULE_MATCH_MASK);
    reg_write(ctx, REG_VLAN_RULE_CONTROL + 4 * s, VLAN_RULE_CONTROL_ON);
    reg_write(ctx, REG_VLAN_RULE_SELECT + 4 * s, 1u << s);
}

void zero_vlan_rule(AdapterContext* ctx, ULONG s) {
    reg_write(ctx, REG_VLAN_RULE_MATCH + 4 * s, 0);
    reg_write(ctx, REG_VLAN_RULE_CONTROL + 4 * s, 0);
    reg_write(ctx, REG_VLAN_RULE_SELECT + 4 * s, 0);
}

// Each queue has a pair of steering registers: the low one holds the per-group MAC slot lanes, the
// high one the enable and VLAN lanes.
ULONG steer_slots(ULONG q) { return REG_QUEUE_STEERING_LOW + REG_QUEUE_STEERING_STRIDE * q; }
ULONG steer_enables(ULONG q) { return REG_QUEUE_STEERING_HIGH + REG_QUEUE_STEERING_STRIDE * q; }

// Lane n is byte n of the register, so both bit sets are shifted by 8*n; lane 2 with clear 0xFF
// and set 0x05 replaces bits 16-23 by 0x05 and keeps every other bit.
void set_lane(AdapterContext* ctx, ULONG reg, ULONG lane, ULONG clear_bits, ULONG set_bits) {
    const ULONG shift = 8 * lane;
    const ULONG value = (reg_read(ctx, reg) & ~(clear_bits << shift)) | (set_bits << shift);
    reg_write(ctx, reg, value);
}

// Writes one element's slot or rule and its lanes, as the set does.
void program_element(const FilterSide& side, ULONG g, const UCHAR* field, ULONG slot) {
    AdapterContext* ctx = side.ctx;
    // A MAC element writes its address into the slot, stores the slot number with the valid bit in
    // group g's lane of the low register, then sets the enable bit in the same lane of the high
    // register.
    if (field_kind(field) == HEADER_FIELD_DESTINATION) {
        write_mac_slot(ctx, slot, field + FF_VALUE);
        set_lane(ctx, steer_slots(side.q), g, 0xFF, slot | STEER_MAC_SLOT_VALID);
        set_lane(ctx, steer_enables(side.q), g, 0, STEER_ENABLE);
    } else if (field_kind(field) == HEADER_FIELD_VLAN_ID) {
        write_vlan_rule(ctx, slot, vlan_of(field));
        // A VLAN element replaces the low six bits of lane g in the high register with its rule
        // number and the VLAN valid bit.
        set_lane(ctx, steer_enables(side.q), g, 0x3F, slot | STEER_VLAN_VALID);
        // For a VM queue the enable bit goes into lane g; for the default queue it goes into lane
        // 0.
        set_lane(ctx, steer_enables(side.q), side.queue != nullptr ? g : 0, 0, STEER_ENABLE);
    }
}

// Claims the lowest clear bit from first to end-1; with mask 0b0011 and first 1 it returns 2 and
// leaves 0b0111. It returns RX_FILTER_NO_SLOT when every bit in that range is taken.
ULONG take_first_free(ULONG* mask, ULONG first, ULONG end) {
    for (ULONG k = first; k < end; ++k) {
        if ((*mask & (1u << k)) == 0) {
            *mask |= 1u << k;
            return k;
        }
    }
    return RX_FILTER_NO_SLOT;
}

// The MAC element's rule of acceptance for its queue: failure, or the side effect it asks for.
enum class MacRule { refuse, accept, untagged_bit, drop_vlan_on };
// Default queue: a MAC without the flag is refused when it stands alone and VMQVlanFiltering is
// on, and accepted otherwise; with the flag it is refused beside a VLAN element and otherwise
// turns on DropVlanPkt.
MacRule mac_rule(const FilterSide& side, const RxFilterGroup& group, ULONG mac_index) {
    const bool flag = untagged_flag(group.field[mac_index]);
    const bool vlan_filtering = keyword_enabled(side.ctx->kw_VMQVlanFiltering);
    const bool two = group.element_count == 2;
    // field[1 - mac_index] is the other element; it is read only when two is true, so the index is
    // 0 or 1.
    const bool other_vlan = two && field_kind(group.field[1 - mac_index]) == HEADER_FIELD_VLAN_ID;
    if (side.queue == nullptr) {
        if (!flag) return vlan_filtering && !two ? MacRule::refuse : MacRule::accept;
        return other_vlan ? MacRule::refuse : MacRule::drop_vlan_on;
    }
    // VM queue without the flag: under VLAN filtering only two-element groups pass. Otherwise a
    // lone MAC passes, and a pair passes with the untagged bit unless its partner is a VLAN
    // element.
    if (!flag) {
        if (vlan_filtering) return two ? MacRule::accept : MacRule::refuse;
        if (!two) return MacRule::accept;
        return other_vlan ? MacRule::refuse : MacRule::untagged_bit;
    }
    return other_vlan ? MacRule::refuse : MacRule::untagged_bit;
}

// Elements still at RX_FILTER_NO_SLOT, as after a failed claim, are skipped, so only bits actually
// taken are freed. Callers hold vmq_lock.
void release_slots(AdapterContext* ctx, const RxFilterGroup& group) {
    for (ULONG e = 0; e < group.element_count; ++e) {
        if (group.slot[e] == RX_FILTER_NO_SLOT) continue;
        if (field_kind(group.field[e]) == HEADER_FIELD_DESTINATION) ctx->mac_slot_mask &= ~(1u << group.slot[e]);
        if (field_kind(group.field[e]) == HEADER_FIELD_VLAN_ID) ctx->vlan_rule_mask &= ~(1u << group.slot[e]);
    }
}

// Runs at the OID's IRQL (PASSIVE or DISPATCH); takes the VMQ lock while it hands out slots and rules.
NDIS_STATUS filter_set(const FilterSide& side, const UCHAR* parameters, ULONG length) {
    AdapterContext* ctx = side.ctx;
    if (length < RX_FILTER_PARAMETERS_SIZE) return NDIS_STATUS_INVALID_LENGTH;
    const ULONG filter_id = le32_at(parameters, FP_FILTER_ID);
    const ULONG64 offset = le32_at(parameters, FP_ARRAY_OFFSET);
    const ULONG count = le32_at(parameters, FP_ARRAY_COUNT);
    // Offset and size are 64-bit, so offset + count * size below cannot wrap; count is small once
    // the next check passes.
    const ULONG64 size = le32_at(parameters, FP_ARRAY_ELEMENT_SIZE);
    if (count == 0 || count > RX_FILTER_ELEMENTS || *side.count >= RX_FILTER_GROUPS) return NDIS_STATUS_FAILURE;
    // The elements must lie inside the request.
    if (size < RX_FILTER_FIELD_SIZE || offset + count * size > length) return NDIS_STATUS_INVALID_LENGTH;
    // FilterId 0 marks a free group; one id names one group.
    if (filter_id == 0) return NDIS_STATUS_INVALID_PARAMETER;
    // g keeps the sentinel until the first free group is seen; the same loop refuses an id already
    // used by any group.
    ULONG g = RX_FILTER_GROUPS;
    for (ULONG i = 0; i < RX_FILTER_GROUPS; ++i) {
        if (side.groups[i].filter_id == filter_id) return NDIS_STATUS_INVALID_PARAMETER;
        if (side.groups[i].filter_id == 0 && g == RX_FILTER_GROUPS) g = i;
    }
    if (g == RX_FILTER_GROUPS) return NDIS_STATUS_FAILURE;

    // The group is built on the stack and stored only after its slots are claimed, so a failure
    // leaves the table unchanged.
    RxFilterGroup group{};
    group.filter_id = filter_id;
    group.element_count = count;
    ULONG macs = 0;
    ULONG mac_index = 0;
    for (ULONG e = 0; e < count; ++e) {
        // Elements lie size bytes apart, but only RX_FILTER_FIELD_SIZE bytes of each are kept; the
        // length check above bounds every copy.
        NdisMoveMemory(group.field[e], parameters + offset + e * size, RX_FILTER_FIELD_SIZE);
        group.slot[e] = RX_FILTER_NO_SLOT;
        if (field_kind(group.field[e]) == HEADER_FIELD_DESTINATION) {
            ++macs;
            mac_index = e;
        }
        if (field_kind(group.field[e]) == HEADER_FIELD_VLAN_ID && vlan_of(group.field[e]) > kVlanIdLargest) {
            return NDIS_STATUS_INVALID_PARAMETER;
        }
    }
    // A group without a MAC element keeps accept, so it causes no side effect.
    MacRule rule = MacRule::accept;
    if (macs > 1) return NDIS_STATUS_FAILURE;  // one MAC slot per group
    if (macs == 1) {
        rule = mac_rule(side, group, mac_index);
        if (rule == MacRule::refuse) return NDIS_STATUS_FAILURE;
    }

    // Slots and rules, all or none.
    NdisAcquireSpinLock(&ctx->vmq_lock);
    bool taken = true;
    // Claiming stops at the first element that finds no slot. MAC slot 0 is open only to the
    // default queue, and neither side takes VLAN rule 0.
    for (ULONG e = 0; e < count && taken; ++e) {
        if (field_kind(group.field[e]) == HEADER_FIELD_DESTINATION) {
            group.slot[e] = take_first_free(&ctx->mac_slot_mask, side.queue != nullptr ? 1 : 0, MAC_SLOTS_ALL);
        } else if (field_kind(group.field[e]) == HEADER_FIELD_VLAN_ID) {
            group.slot[e] = take_first_free(&ctx->vlan_rule_mask, 1, VLAN_RULES);
        } else {
            continue;
        }
        taken = group.slot[e] != RX_FILTER_NO_SLOT;
    }
    // Slots are given back under the same lock, so no other set ever sees a half-claimed group.
    if (!taken) release_slots(ctx, group);
    NdisReleaseSpinLock(&ctx->vmq_lock);
    if (!taken) return NDIS_STATUS_FAILURE;

    // The registers are written after the lock is dropped, from the stored group's fields.
    side.groups[g] = group;
    for (ULONG e = 0; e < count; ++e) {
        if (group.slot[e] != RX_FILTER_NO_SLOT) program_element(side, g, group.field[e], group.slot[e]);
    }
    // filter_clear turns DropVlanPkt off again when it clears the default queue's flagged MAC
    // element.
    if (rule == MacRule::drop_vlan_on) ctx->kw_DropVlanPkt = 1;
    // One bit per group: FilterIds are NDIS's numbers and can lie beyond a 32-bit mask.
    if (rule == MacRule::untagged_bit) side.queue->untagged_mask |= 1u << g;
    ++*side.count;
    VmQueue* queue = side.queue;
    // A queue already started in the chip begins receiving with its first filter; the receiving
    // flag stops later sets from rewriting the enable bit.
    if (queue != nullptr && queue->started_in_chip && !queue->receiving) {
        queue->receiving = 1;
        reg_write(ctx, REG_RX_QUEUE_ENABLE, reg_read(ctx, REG_RX_QUEUE_ENABLE) | (1u << side.q));
    }
    return NDIS_STATUS_SUCCESS;
}

// Runs at the OID's IRQL (PASSIVE or DISPATCH); takes the VMQ lock while it gives slots and rules back.
NDIS_STATUS filter_clear(const FilterSide& side, const UCHAR* parameters) {
    AdapterContext* ctx = side.ctx;
    const ULONG filter_id = le32_at(parameters, CP_FILTER_ID);
    if (le32_at(parameters, CP_QUEUE_ID) != side.q || filter_id == 0) return NDIS_STATUS_INVALID_PARAMETER;
    ULONG g = 0;
    while (g < RX_FILTER_GROUPS && side.groups[g].filter_id != filter_id) ++g;
    // No group holds the id, so nothing is changed.
    if (g == RX_FILTER_GROUPS) return NDIS_STATUS_INVALID_PARAMETER;
    RxFilterGroup& group = side.groups[g];
    for (ULONG e = 0; e < group.element_count; ++e) {
        const UCHAR* field = group.field[e];
        const ULONG slot = group.slot[e];
        // Only elements that got a slot are undone. Their untagged state goes with them:
        // DropVlanPkt for a flagged default-queue MAC, or the group's bit in untagged_mask for a
        // VM queue.
        if (field_kind(field) == HEADER_FIELD_DESTINATION && slot != RX_FILTER_NO_SLOT) {
            if (side.queue == nullptr) {
                if (untagged_flag(field)) ctx->kw_DropVlanPkt = 0;
            } else {
                side.queue->untagged_mask &= ~(1u << g);
            }
            // The freed slot stops matching; slot 0 of the default queue is the station address's again.
            if (side.queue == nullptr && slot == 0) {
                write_mac_slot(ctx, 0, ctx->mac_addr);
            } else {
                zero_mac_slot(ctx, slot);
            }
        } else if (field_kind(field) == HEADER_FIELD_VLAN_ID && slot != RX_FILTER_NO_SLOT) {
            zero_vlan_rule(ctx, slot);
        }
    }
    // The group's lanes go with it, so that a slot handed out again steers nothing here.
    set_lane(ctx, steer_slots(side.q), g, 0xFF, 0);
    set_lane(ctx, steer_enables(side.q), g, 0xFF, 0);
    // Mask bits are freed only after the registers are cleared, so a set that claims the slot
    // afterwards finds it already zeroed.
    NdisAcquireSpinLock(&ctx->vmq_lock);
    release_slots(ctx, group);
    NdisReleaseSpinLock(&ctx->vmq_lock);
    // Zeroing the group sets filter_id back to 0, which marks the group free for filter_set.
    NdisZeroMemory(&group, sizeof(group));
    --*side.count;
    // Once no group is left, the queue's whole steering register pair is zeroed, not just one
    // lane.
    if (*side.count == 0) {
        reg_write(ctx, steer_slots(side.q), 0);
        reg_write(ctx, steer_enables(side.q), 0);
    }
    return NDIS_STATUS_SUCCESS;
}

// Rewrites the registers from the stored groups with the slots already recorded; the masks still
// hold those slots, so nothing is claimed or freed.
void filters_reprogram(const FilterSide& side) {
    for (ULONG g = 0; g < RX_FILTER_GROUPS; ++g) {
        const RxFilterGroup& group = side.groups[g];
        if (group.filter_id == 0) continue;
        // The second bound keeps e within RX_FILTER_ELEMENTS, the largest element count filter_set
        // accepts.
        for (ULONG e = 0; e < group.element_count && e < RX_FILTER_ELEMENTS; ++e) {
            if (group.slot[e] != RX_FILTER_NO_SLOT) program_element(side, g, group.field[e], group.slot[e]);
        }
    }
}

}  // namespace

NDIS_STATUS rx_filter_set_default(AdapterContext* ctx, const UCHAR* parameters, ULONG length) {
    return filter_set(side_of(ctx), parameters, length);
}

NDIS_STATUS rx_filter_set_queue(VmQueue* queue, const UCHAR* parameters, ULONG length) {
    return filter_set(side_of(queue), parameters, length);
}

NDIS_STATUS rx_filter_clear_default(AdapterContext* ctx, const UCHAR* parameters) {
    return filter_clear(side_of(ctx), parameters);
}

NDIS_STATUS rx_filter_clear_queue(VmQueue* queue, const UCHAR* parameters) {
    return filter_clear(side_of(queue), parameters);
}

// The default queue's groups live in the adapter and steer through queue 0's registers.
void vmq_filters_reprogram(AdapterContext* ctx) { filters_reprogram(side_of(ctx)); }

void vmq_queue_filters_reprogram(VmQueue* queue) { filters_reprogram(side_of(queue)); }
