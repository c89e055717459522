// Chip identification: the family predicates on chip_rev_id, identity helpers, and the probe run by initialise.
#pragma once

#include <initializer_list>

#include "chip/chip_ids.h"
#include "miniport/adapter.h"

// Family codes: the legacy ones are plain numbers; the ten newer ones come from the identifier table.
constexpr ULONG FAMILY_VELKA = sarv_ids::kFamilyVelka;
constexpr ULONG FAMILY_PIREL = sarv_ids::kFamilyPirel;
constexpr ULONG FAMILY_DUNMO = sarv_ids::kFamilyDunmo;
constexpr ULONG FAMILY_CASKO = sarv_ids::kFamilyCasko;
constexpr ULONG FAMILY_LEFFA = sarv_ids::kFamilyLeffa;
constexpr ULONG FAMILY_TROMBI = sarv_ids::kFamilyTrombi;
constexpr ULONG FAMILY_HOSKA = sarv_ids::kFamilyHoska;
constexpr ULONG FAMILY_VORSK = sarv_ids::kFamilyVorsk;
constexpr ULONG FAMILY_TOVAK = sarv_ids::kFamilyTovak;
constexpr ULONG FAMILY_RUVIK = sarv_ids::kFamilyRuvik;

inline ULONG chip_family(const AdapterContext* ctx) { return ctx->chip_rev_id >> 12; }
inline ULONG chip_revision(const AdapterContext* ctx) { return ctx->chip_rev_id & 0xfff; }
// Family and major revision, e.g. 0x41 for family 4 revision 0x1xx.
inline ULONG chip_major(const AdapterContext* ctx) { return ctx->chip_rev_id >> 8; }

template <typename... Families>
inline bool family_in(const AdapterContext* ctx, Families... families) {
    const ULONG family = chip_family(ctx);
    return ((family == static_cast<ULONG>(families)) || ...);
}

inline bool chip_is_newer_gen(const AdapterContext* ctx) { return sarv_ids::is_newer_family(chip_family(ctx)); }
inline bool chip_has_ape(const AdapterContext* ctx) {
    return family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO, FAMILY_CASKO, FAMILY_LEFFA);
}
inline bool chip_has_msix_eee(const AdapterContext* ctx) {
    return family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO, FAMILY_LEFFA, FAMILY_VORSK, FAMILY_RUVIK);
}
inline bool chip_is_compact_gen(const AdapterContext* ctx) {
    return family_in(ctx, FAMILY_LEFFA, FAMILY_VORSK, FAMILY_TOVAK, FAMILY_RUVIK);
}
inline bool chip_is_gen_with_code10(const AdapterContext* ctx) {
    return chip_family(ctx) == 0xa || chip_is_newer_gen(ctx);
}
inline bool chip_is_multi_function(const AdapterContext* ctx) {
    return family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO);
}
// Legacy families 2, 8 and 9: two functions share one chip without management locks.
inline bool chip_is_paired_legacy(const AdapterContext* ctx) { return family_in(ctx, 2, 8, 9); }
// Families 3, 4, 6, 8, 9, 0xa, 0xb, 0xc and the ten newer ones: the set many settings name together.
inline bool chip_is_later_gen(const AdapterContext* ctx) {
    return family_in(ctx, 3, 4, 6, 8, 9, 0xa, 0xb, 0xc) || chip_is_newer_gen(ctx);
}
// Families 4, 6, 0xa, 0xb, 0xc and the ten newer ones.
inline bool chip_is_pcie_gen(const AdapterContext* ctx) {
    return family_in(ctx, 4, 6, 0xa, 0xb, 0xc) || chip_is_newer_gen(ctx);
}
// A keyword that is on: set, and not zero.
inline bool keyword_enabled(ULONG value) { return value != 0 && value != KEYWORD_NOT_SET; }

inline bool chip_family_in(const AdapterContext* ctx, std::initializer_list<ULONG> families) {
    for (ULONG family : families) {
        if (chip_family(ctx) == family) return true;
    }
    return false;
}
inline bool chip_is_legacy(const AdapterContext* ctx) { return chip_family(ctx) <= 0xC; }

// hw_probe results besides 0 and the failing status of a configuration read, a mapping or the keyword reader.
constexpr ULONG HW_PROBE_UNSUPPORTED = 14;  // the chip, its revision, straps or PHY is not supported
constexpr ULONG HW_PROBE_NO_PHY = 1;          // a family 7 chip without a usable PHY identifier

// nvram_image_state values.
constexpr ULONG NVRAM_IMAGE_PRESENT = 1;
constexpr ULONG NVRAM_IMAGE_ABSENT = 2;

ULONG hw_probe(AdapterContext* ctx);

bool chip_strap_check(AdapterContext* ctx);
void read_chip_function_number(AdapterContext* ctx);
// The first quirk row (0-12) matching the adapter's subsystem identifiers, copied to row; -1 when none matches.
// Row 0 comes from the "Svid", "Ssid", "Phyid" and "Serdes" keywords.
int board_quirk_lookup(AdapterContext* ctx, sarv_ids::BoardQuirkRow* row);
bool board_uses_serdes(ULONG device_id, ULONG subsystem_vendor, ULONG subsystem_id);
bool hoska_phy_supported(const AdapterContext* ctx);
void bootcode_check(AdapterContext* ctx);
void otp_read_phy_config(AdapterContext* ctx);
void pcie_link_status_read(AdapterContext* ctx);
void feature_flags_default(AdapterContext* ctx);
// The "product_version" string as the management firmware's version word; 0 when the string is not a version.
ULONG parse_version_string(const AdapterContext* ctx);
// PHY identifier packed from MII registers 2 and 3, and from the boot code's copy at NIC memory 0xb74.
ULONG phy_id_from_registers(ULONG mii2, ULONG mii3);
ULONG phy_id_from_boot_word(ULONG word);
