// MAC address slots, secondary addresses, the multicast list and the receive filter (mode, hash, rules).
#include "chip/mac_address.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/phy.h"
#include "chip/regs_filter.h"
#include "chip/regs_mac.h"

namespace {

// Reference count at which an entry stops counting; another add of the same address then returns 1
// and leaves the entry as it is.
constexpr UCHAR kReferenceLimit = 255;

// Inside an open auto-power-down bracket.
void write_slot(AdapterContext* ctx, ULONG high_register, const UCHAR* address) {
    // Bytes 0-1 go into the high register and bytes 2-5 into the register 4 above it, so
    // 00:11:22:33:44:55 becomes 0x0011 and 0x22334455.
    reg_write(ctx, high_register, (ULONG{address[0]} << 8) | address[1]);
    reg_write(ctx, high_register + 4,
              (ULONG{address[2]} << 24) | (ULONG{address[3]} << 16) | (ULONG{address[4]} << 8) | address[5]);
}

void write_extra_slots(AdapterContext* ctx, const UCHAR* address) {
    if (!family_in(ctx, FAMILY_1, FAMILY_2)) return;
    for (ULONG k = 0; k < MAC_ADDR_EXTRA_SLOTS; ++k)
        write_slot(ctx, REG_MAC_ADDR_EXTRA_HIGH_0 + MAC_ADDR_SLOT_STRIDE * k, address);
}

bool all_zero(const UCHAR* address) {
    for (ULONG i = 0; i < 6; ++i)
        if (address[i] != 0) return false;
    return true;
}

bool same_address(const UCHAR* a, const UCHAR* b) {
    for (ULONG i = 0; i < 6; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

void program_secondaries(AdapterContext* ctx) {
    // Nothing is written while secondary_macs_on is clear or while virtual machine queues are
    // active.
    if (ctx->secondary_macs_on == 0 || ctx->vmq_active) return;
    ULONG written = 0;
    for (ULONG i = 0; i < SECONDARY_MAC_COUNT; ++i) {
        // All-zero entries are skipped, so the secondary addresses fill consecutive slots whatever
        // their positions in the array.
        if (all_zero(ctx->secondary_macs[i]) || written >= SECONDARY_MAC_COUNT) continue;
        phy_apd_override_begin(ctx);
        // Incremented before use: the first secondary address lands in slot 1, and slot 0 keeps
        // the station address.
        ++written;
        write_slot(ctx, REG_MAC_ADDR_HIGH_0 + MAC_ADDR_SLOT_STRIDE * written, ctx->secondary_macs[i]);
        phy_apd_override_end(ctx);
    }
}

ULONG rx_rule_count(AdapterContext* ctx) {
    const bool eight = family_in(ctx, FAMILY_3, FAMILY_4, FAMILY_6, FAMILY_A, FAMILY_B, FAMILY_C) ||
                       chip_is_newer_gen(ctx);
    // These families and the newer generation have 8 receive rules, the rest 16; with ASF enabled
    // the top 4 are left out, so 8 becomes 4 and 16 becomes 12.
    ULONG rules = eight ? 8 : 16;
    if (ctx->kw_EnableAsf != 0) rules -= 4;  // the management firmware's
    return rules;
}

void write_rule(AdapterContext* ctx, ULONG rule, ULONG control, ULONG value) {
    reg_write(ctx, REG_RX_RULE_CONTROL_0 + RX_RULE_STRIDE * rule, control);
    reg_write(ctx, REG_RX_RULE_VALUE_0 + RX_RULE_STRIDE * rule, value);
}

}  // namespace

// Writes only slot 0 and the extra slots; unlike mac_address_program, the other numbered slots
// keep their contents.
void set_mac_address_registers(AdapterContext* ctx, const UCHAR* address) {
    phy_apd_override_begin(ctx);
    write_slot(ctx, REG_MAC_ADDR_HIGH_0, address);
    write_extra_slots(ctx, address);
    phy_apd_override_end(ctx);
}

void mac_address_program(AdapterContext* ctx, const UCHAR* address) {
    phy_apd_override_begin(ctx);
    // With VMQ active only slot 0 is written; otherwise every slot gets the station address, and
    // program_secondaries then overwrites slots from 1 upward.
    const ULONG slots = ctx->vmq_active ? 1 : MAC_ADDR_SLOTS;
    for (ULONG n = 0; n < slots; ++n) write_slot(ctx, REG_MAC_ADDR_HIGH_0 + MAC_ADDR_SLOT_STRIDE * n, address);
    write_extra_slots(ctx, address);
    phy_apd_override_end(ctx);
}

void program_mac_addresses(AdapterContext* ctx) {
    set_mac_address_registers(ctx, ctx->mac_addr);
    program_secondaries(ctx);
}

void mac_address_program_all(AdapterContext* ctx) {
    mac_address_program(ctx, ctx->mac_addr);
    program_secondaries(ctx);
}

ULONG secondary_mac_match(AdapterContext* ctx, const UCHAR* address) {
    if ((address[0] & 1) != 0 || all_zero(address) || same_address(address, ctx->mac_addr)) return 1;
    return 0;
}

ULONG secondary_mac_add(AdapterContext* ctx, const UCHAR* address) {
    const ULONG refused = secondary_mac_match(ctx, address);
    if (refused != 0) return refused;
    // Takes the first all-zero entry and changes only ctx; the registers follow when
    // program_secondaries next runs.
    for (ULONG i = 0; i < SECONDARY_MAC_COUNT; ++i) {
        if (!all_zero(ctx->secondary_macs[i])) continue;
        NdisMoveMemory(ctx->secondary_macs[i], address, 6);
        ctx->secondary_macs_on = 1;
        return 0;
    }
    return 1;
}

ULONG secondary_mac_clear(AdapterContext* ctx) {
    // Only the stored copies are cleared; addresses already in hardware slots stay until those
    // slots are written again.
    NdisZeroMemory(ctx->secondary_macs, sizeof(ctx->secondary_macs));
    ctx->secondary_macs_on = 0;
    return 0;
}

namespace {

// 0 added or counted, 1 full or at the reference limit; `added` tells whether the hash must change.
ULONG list_insert(AdapterContext* ctx, const UCHAR* address, bool* added) {
    *added = false;
    // A duplicate is counted on its existing entry instead of taking a second one, so the hash
    // only has to change for a new address.
    for (ULONG i = 0; i < ctx->multicast_count; ++i) {
        MulticastEntry& entry = ctx->multicast_list[i];
        if (!same_address(entry.address, address)) continue;
        if (entry.references == kReferenceLimit) return 1;  // a wrap would make a live address look unused
        ++entry.references;
        return 0;
    }
    if (ctx->multicast_count >= MULTICAST_LIST_SIZE) return 1;
    MulticastEntry& entry = ctx->multicast_list[ctx->multicast_count++];
    NdisMoveMemory(entry.address, address, 6);
    entry.references = 1;
    *added = true;
    return 0;
}

}  // namespace

ULONG multicast_list_add(AdapterContext* ctx, const UCHAR* address) {
    bool added = false;
    const ULONG result = list_insert(ctx, address, &added);
    // With no filter stored yet, multicast filtering is turned on; otherwise the stored word is
    // applied again, and the list reaches the hash only if that word has RX_FILTER_MULTICAST
    // without RX_FILTER_ALL_MULTICAST.
    if (added) rx_filter_set(ctx, ctx->rx_filter_bits != 0 ? ctx->rx_filter_bits : RX_FILTER_MULTICAST);
    return result;
}

ULONG multicast_list_replace(AdapterContext* ctx, const UCHAR* addresses, ULONG count) {
    if (count > MULTICAST_LIST_SIZE) return 1;
    // The list is emptied before the new addresses go in; duplicates in the input merge into one
    // entry with a higher reference count.
    ctx->multicast_count = 0;
    NdisZeroMemory(ctx->multicast_list, sizeof(ctx->multicast_list));
    bool added = false;
    for (ULONG i = 0; i < count; ++i) list_insert(ctx, addresses + 6 * i, &added);
    rx_filter_set(ctx, ctx->rx_filter_bits != 0 ? ctx->rx_filter_bits : RX_FILTER_MULTICAST);
    return 0;
}

ULONG multicast_crc(const UCHAR* address) {
    ULONG crc = 0xFFFFFFFF;
    for (ULONG i = 0; i < 6; ++i) {
        ULONG byte = address[i];
        for (ULONG bit = 0; bit < 8; ++bit, byte >>= 1) {
            const ULONG feedback = (crc ^ byte) & 1;
            crc >>= 1;
            if (feedback != 0) crc ^= 0xEDB88320;
        }
    }
    return crc;
}

ULONG rx_filter_set(AdapterContext* ctx, ULONG filter_word) {
    // Any bit outside RX_FILTER_KNOWN rejects the whole word with 1 before any register or ctx
    // field changes.
    if ((filter_word & ~RX_FILTER_KNOWN) != 0) return 1;
    ULONG mode = ctx->rx_mode;
    // Only family C drops broadcasts with a receive-mode bit; the other families do it with rules
    // 0 and 1 below.
    if (family_c(ctx)) {
        if (filter_word & RX_FILTER_BROADCAST) mode &= ~RX_MODE_REJECT_BROADCAST;
        else mode |= RX_MODE_REJECT_BROADCAST;
    }
    mode = (filter_word & RX_FILTER_PROMISCUOUS) ? (mode | RX_MODE_PROMISCUOUS) : (mode & ~RX_MODE_PROMISCUOUS);
    mode = (filter_word & RX_FILTER_MODE_6_5) ? (mode | RX_MODE_BITS_6_5) : (mode & ~RX_MODE_BITS_6_5);

    phy_apd_override_begin(ctx);
    ctx->rx_mode = mode;
    reg_write(ctx, REG_RX_MODE, mode);
    ctx->rx_filter_bits = filter_word;

    ULONG hash[MULTICAST_HASH_WORDS] = {};
    // All-multicast sets every hash bit and takes priority over the list; with neither multicast
    // bit set the hash is written as all zeros.
    if (filter_word & RX_FILTER_ALL_MULTICAST) {
        for (ULONG& word : hash) word = 0xFFFFFFFF;
    } else if (filter_word & RX_FILTER_MULTICAST) {
        for (ULONG i = 0; i < ctx->multicast_count && i < MULTICAST_LIST_SIZE; ++i) {
            const ULONG crc = multicast_crc(ctx->multicast_list[i].address);
            // Bits 5-6 of the CRC pick one of four words and bits 0-4 the bit within it: a CRC
            // ending in 0x47 sets bit 7 of word 2.
            hash[(crc >> 5) & 3] |= 1u << (crc & 0x1F);
        }
    }
    for (ULONG i = 0; i < MULTICAST_HASH_WORDS; ++i) reg_write(ctx, REG_MULTICAST_HASH_0 + 4 * i, hash[i]);

    if (filter_word & RX_FILTER_BROADCAST) {
        write_rule(ctx, 0, RX_RULE_BROADCAST_OK_CONTROL, RX_RULE_BROADCAST_OK_VALUE);
        write_rule(ctx, 1, RX_RULE_BROADCAST_OK_CONTROL, RX_RULE_BROADCAST_OK_VALUE);
    } else if (!family_c(ctx)) {
        write_rule(ctx, 0, RX_RULE_DROP_BROADCAST_0_CONTROL, RX_RULE_DROP_BROADCAST_VALUE);
        write_rule(ctx, 1, RX_RULE_DROP_BROADCAST_1_CONTROL, RX_RULE_DROP_BROADCAST_VALUE);
    }
    const ULONG rules = rx_rule_count(ctx);
    // Every rule from 2 up to the family's count is cleared; with 12 rules that is rules 2-11.
    for (ULONG r = 2; r < rules; ++r) write_rule(ctx, r, 0, 0);
    phy_apd_override_end(ctx);
    return 0;
}
