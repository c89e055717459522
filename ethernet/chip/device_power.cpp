// Device power states and the wake-pattern table (seams until their issue builds them).
#include "chip/device_power.h"

#include <cstring>

#include "common/seam.h"

ULONG set_power_state(AdapterContext* ctx, ULONG state, ULONG halting) {
    (void)state;
    (void)halting;
    return seam_call("set_power_state", ctx);
}

// The wake-pattern table of the chip layer, kept here until its own code lands: the calls are recorded, and the
// table behaves as the chip layer's does so that the OID layer above it can be exercised.
namespace {

bool mask_length_bad(ULONG mask_length) { return mask_length == 0 || mask_length > WAKE_PATTERN_MASK_MAX; }

void pattern_store(WakePatternEntry& e, ULONG mask_length, const UCHAR* mask, const UCHAR* pattern, ULONG size) {
    e.mask_length = mask_length;
    e.pattern_size = size;
    std::memset(e.mask, 0, sizeof(e.mask));
    std::memset(e.image, 0, sizeof(e.image));
    for (ULONG k = 0; k < mask_length; ++k) {
        e.mask[k] = mask[k];
        for (ULONG j = 0; j < 8; ++j)
            if (mask[k] & (1u << j)) e.image[8 * k + j] = pattern[8 * k + j];
    }
}

bool pattern_same(const WakePatternEntry& e, ULONG mask_length, const UCHAR* mask, const UCHAR* pattern) {
    for (ULONG k = 0; k < mask_length; ++k) {
        if (e.mask[k] != mask[k]) return false;
        for (ULONG j = 0; j < 8; ++j) {
            const UCHAR wanted = (mask[k] & (1u << j)) ? pattern[8 * k + j] : 0;
            if (e.image[8 * k + j] != wanted) return false;
        }
    }
    return true;
}

WakePatternEntry* free_entry(AdapterContext* ctx, ULONG entries) {
    for (ULONG i = 0; i < entries; ++i)
        if (ctx->wake_patterns[i].mask_length == 0) return &ctx->wake_patterns[i];
    return nullptr;
}

}  // namespace

UCHAR pm_capability_flags(const AdapterContext* ctx) {
    seam_note("pm_capability_flags");
    UCHAR flags = (ctx->wake_flags & 0x3) ? 0x3 : 0;
    if (ctx->wake_flags & 0x4) flags |= 0x4;
    return flags;
}

ULONG wake_pattern_write(AdapterContext* ctx, ULONG pattern_id, ULONG mask_length, const UCHAR* mask,
                         const UCHAR* pattern, ULONG pattern_size) {
    seam_note("wake_pattern_write");
    if (mask_length_bad(mask_length)) return 1;
    for (const WakePatternEntry& e : ctx->wake_patterns)
        if (e.pattern_id == pattern_id) return 17;
    WakePatternEntry* e = free_entry(ctx, WAKE_PATTERN_COUNT);
    if (e == nullptr) return 16;
    e->pattern_id = pattern_id;
    pattern_store(*e, mask_length, mask, pattern, pattern_size);
    return 0;
}

ULONG wake_pattern_erase(AdapterContext* ctx, ULONG pattern_id) {
    seam_note("wake_pattern_erase");
    for (WakePatternEntry& e : ctx->wake_patterns) {
        if (e.pattern_id != pattern_id) continue;
        e.pattern_id = 0;
        e.mask_length = 0;
        std::memset(e.mask, 0, sizeof(e.mask));
        std::memset(e.image, 0, sizeof(e.image));
        return 0;
    }
    return 1;
}

ULONG legacy_wake_pattern_add(AdapterContext* ctx, ULONG mask_length, const UCHAR* mask, const UCHAR* pattern,
                              ULONG pattern_size) {
    seam_note("legacy_wake_pattern_add");
    if (mask_length_bad(mask_length)) return 1;
    for (const WakePatternEntry& e : ctx->wake_patterns)
        if (e.mask_length != 0 && pattern_same(e, mask_length, mask, pattern)) return 17;
    WakePatternEntry* e = free_entry(ctx, WAKE_PATTERN_COUNT);
    if (e == nullptr) return 16;
    pattern_store(*e, mask_length, mask, pattern, pattern_size);
    return 0;
}

ULONG legacy_wake_pattern_remove(AdapterContext* ctx, ULONG mask_length, const UCHAR* mask, const UCHAR* pattern,
                                 ULONG pattern_size) {
    (void)pattern_size;
    seam_note("legacy_wake_pattern_remove");
    if (mask_length_bad(mask_length)) return 1;
    for (WakePatternEntry& e : ctx->wake_patterns) {
        if (e.mask_length != mask_length || !pattern_same(e, mask_length, mask, pattern)) continue;
        e.mask_length = 0;
        std::memset(e.mask, 0, sizeof(e.mask));
        std::memset(e.image, 0, sizeof(e.image));
        return 0;
    }
    return 1;
}
