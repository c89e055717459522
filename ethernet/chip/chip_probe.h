// Chip identification: the family predicates on chip_rev_id, and the probe run by initialise.
#pragma once

#include <initializer_list>

#include "chip/chip_ids.h"
#include "miniport/adapter.h"

constexpr ULONG HW_PROBE_UNSUPPORTED = 14;  // the chip, its revision, straps or PHY is not supported

inline ULONG chip_family(const AdapterContext* ctx) { return ctx->chip_rev_id >> 12; }
inline bool chip_is_newer_gen(const AdapterContext* ctx) { return sarv_ids::is_newer_family(chip_family(ctx)); }
inline bool chip_family_in(const AdapterContext* ctx, std::initializer_list<ULONG> families) {
    for (ULONG family : families) {
        if (chip_family(ctx) == family) return true;
    }
    return false;
}
inline bool chip_has_ape(const AdapterContext* ctx) {
    using namespace sarv_ids;
    return chip_family_in(ctx, {kFamilyVelka, kFamilyPirel, kFamilyDunmo, kFamilyCasko, kFamilyLeffa});
}
inline bool chip_has_msix_eee(const AdapterContext* ctx) {
    using namespace sarv_ids;
    return chip_family_in(ctx, {kFamilyVelka, kFamilyPirel, kFamilyDunmo, kFamilyLeffa, kFamilyVorsk, kFamilyRuvik});
}
inline bool chip_is_compact_gen(const AdapterContext* ctx) {
    using namespace sarv_ids;
    return chip_family_in(ctx, {kFamilyLeffa, kFamilyVorsk, kFamilyTovak, kFamilyRuvik});
}
inline bool chip_is_gen_with_code10(const AdapterContext* ctx) {
    return chip_family(ctx) == 0xA || chip_is_newer_gen(ctx);
}
inline bool chip_is_multi_function(const AdapterContext* ctx) {
    using namespace sarv_ids;
    return chip_family_in(ctx, {kFamilyVelka, kFamilyPirel, kFamilyDunmo});
}
inline bool chip_is_legacy(const AdapterContext* ctx) { return chip_family(ctx) <= 0xC; }

// Identifies the chip, maps its registers and reads the keywords. 0 on success, HW_PROBE_UNSUPPORTED or a status.
ULONG hw_probe(AdapterContext* ctx);
