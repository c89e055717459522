// Adapter settings the probe fills: code defaults, keyword-derived flags, boot configuration, ASF, derived limits.
#pragma once

#include "common/adapter.h"

// What the boot configuration offers the PHY identification.
struct BootCandidates {
    bool valid;        // the configuration block carried its signature (not on family 0xc)
    ULONG phy_id;      // the boot PHY identifier (the fixed default without a valid block)
    bool serdes;       // boot port type
    ULONG config_word; // NIC memory 0xb58 (0 without a valid block)
    ULONG version;     // NIC memory 0xb5c bits 31-16
};

// Stage 1: code defaults, set before the keywords are read.
void settings_code_defaults(AdapterContext* ctx);
// Stage 2: the wake flags from the keywords, then the ring and frame-size adjustments.
void settings_wake_keywords(AdapterContext* ctx);
void settings_ring_keywords(AdapterContext* ctx);
// Stage 3: the boot code's configuration.
void settings_boot_config(AdapterContext* ctx, BootCandidates* boot);
// Stage 3b: "EnableAsf" resolved, auto-power-down chosen.
void settings_asf_decision(AdapterContext* ctx);
// Stage 4: settings derived once the PHY is known.
void settings_derived(AdapterContext* ctx, const BootCandidates& boot);
// The last rows: PCI Express link, feature flags, DMA address limit, reverse auto-negotiation without an image.
void settings_final(AdapterContext* ctx);
