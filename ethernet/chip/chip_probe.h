// Chip identification: the family predicates on chip_rev_id, identity helpers, and the probe run by initialise.
#pragma once

#include <initializer_list>

#include "sarv_ids.h"
#include "common/adapter.h"

// Family codes: the legacy families by their codes (a chip reporting 5 is remapped to 6 or 9 by the probe); the ten
// newer ones from the identifier table.
constexpr ULONG FAMILY_0 = 0x0;
constexpr ULONG FAMILY_1 = 0x1;
constexpr ULONG FAMILY_2 = 0x2;
constexpr ULONG FAMILY_3 = 0x3;
constexpr ULONG FAMILY_4 = 0x4;
constexpr ULONG FAMILY_5 = 0x5;
constexpr ULONG FAMILY_6 = 0x6;
constexpr ULONG FAMILY_7 = 0x7;
constexpr ULONG FAMILY_8 = 0x8;
constexpr ULONG FAMILY_9 = 0x9;
constexpr ULONG FAMILY_A = 0xa;
constexpr ULONG FAMILY_B = 0xb;
constexpr ULONG FAMILY_C = 0xc;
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
static_assert(sarv_ids::kLastNewerFamily < 32, "family_in tests the families as bits of one word");

inline ULONG chip_family(const AdapterContext* ctx) { return ctx->chip_rev_id >> 12; }
inline ULONG chip_revision(const AdapterContext* ctx) { return ctx->chip_rev_id & 0xfff; }
// Family and major revision, e.g. 0x41 for family 4 revision 0x1xx.
inline ULONG chip_major(const AdapterContext* ctx) { return ctx->chip_rev_id >> 8; }

// One bit test against the families' mask (every family code is below 32): the data paths ask this per frame.
template <typename... Families>
inline bool family_in(const AdapterContext* ctx, Families... families) {
    const ULONG family = chip_family(ctx);
    const ULONG mask = ((ULONG{1} << static_cast<ULONG>(families)) | ...);
    return family < 32 && ((mask >> family) & 1) != 0;
}

inline bool chip_is_newer_gen(const AdapterContext* ctx) { return sarv_ids::is_newer_family(chip_family(ctx)); }
inline bool chip_has_mproc(const AdapterContext* ctx) {
    return family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO, FAMILY_CASKO, FAMILY_LEFFA);
}
inline bool chip_has_msix_eee(const AdapterContext* ctx) {
    return family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO, FAMILY_LEFFA, FAMILY_VORSK, FAMILY_RUVIK);
}
inline bool chip_is_compact_gen(const AdapterContext* ctx) {
    return family_in(ctx, FAMILY_LEFFA, FAMILY_VORSK, FAMILY_TOVAK, FAMILY_RUVIK);
}
inline bool chip_is_gen_with_code10(const AdapterContext* ctx) {
    return chip_family(ctx) == FAMILY_A || chip_is_newer_gen(ctx);
}
inline bool chip_is_multi_function(const AdapterContext* ctx) {
    return family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO);
}
// Families 0, 1, 2 and 7: the first chips, with a second internal processor and more functional blocks.
inline bool chip_is_early_gen(const AdapterContext* ctx) {
    return family_in(ctx, FAMILY_0, FAMILY_1, FAMILY_2, FAMILY_7);
}
// Legacy families 2, 8 and 9: two functions share one chip without management locks.
inline bool chip_is_paired_legacy(const AdapterContext* ctx) { return family_in(ctx, FAMILY_2, FAMILY_8, FAMILY_9); }
// Families 0 and 7 keep a serial EEPROM without the software arbitration register; the others arbitrate.
inline bool chip_has_nvram_arbitration(const AdapterContext* ctx) { return !family_in(ctx, FAMILY_0, FAMILY_7); }
// Families 3, 4, 6, 8, 9, 0xa, 0xb, 0xc and the ten newer ones: the set many settings name together.
inline bool chip_is_later_gen(const AdapterContext* ctx) {
    return family_in(ctx, FAMILY_3, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A, FAMILY_B, FAMILY_C) ||
           chip_is_newer_gen(ctx);
}
// Families 4, 6, 0xa, 0xb, 0xc and the ten newer ones.
inline bool chip_is_pcie_gen(const AdapterContext* ctx) {
    return family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_A, FAMILY_B, FAMILY_C) || chip_is_newer_gen(ctx);
}
// Chips that can signal by message: revision 0x42xx, families 6, 8, 9, 0xa-0xc and the ten newer ones.
inline bool revision_supports_msi(ULONG chip_rev_id) {
    const ULONG family = chip_rev_id >> 12;
    return (chip_rev_id & 0xffffff00) == 0x4200 || family == FAMILY_6 || family == FAMILY_8 || family == FAMILY_9 ||
           (family >= FAMILY_A && family <= FAMILY_C) || sarv_ids::is_newer_family(family);
}
// The family 3 board whose straps rule out 64-bit DMA, long burst reads, moderation and wide write DMA.
inline bool family3_strap_quirk(const AdapterContext* ctx) {
    return chip_family(ctx) == FAMILY_3 && ctx->pci_device_id == sarv_ids::kFamily3StrapQuirkDevice &&
           (ctx->strap_bits == 0x18000 || ctx->strap_bits == 0x10000);
}
// A keyword that is on: set, and not zero.
inline bool keyword_enabled(ULONG value) { return value != 0 && value != KEYWORD_NOT_SET; }
// The "MpTuning" keyword is on: the data paths and the link code choose their locking by it.
inline bool mp_tuning(const AdapterContext* ctx) { return keyword_enabled(ctx->kw_MpTuning); }
// Family 0xc: its own mailbox block, 10/100 PHY and send fragment rules.
inline bool family_c(const AdapterContext* ctx) { return chip_family(ctx) == FAMILY_C; }
inline bool hoska(const AdapterContext* ctx) { return chip_family(ctx) == FAMILY_HOSKA; }
// The "EnableAsf" keyword is on: the management firmware shares the port.
inline bool asf_on(const AdapterContext* ctx) { return keyword_enabled(ctx->kw_EnableAsf); }

inline bool chip_is_legacy(const AdapterContext* ctx) { return chip_family(ctx) <= FAMILY_C; }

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
// The board's subsystem identifiers as configuration word 0x2C holds them: identifier high, vendor low.
ULONG subsystem_pair(const AdapterContext* ctx);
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
