// The adapter settings of the probe, stage by stage: defaults, keywords, boot configuration, ASF and derived values.
#include "chip/adapter_settings.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/nic_memory.h"
#include "chip/nvram.h"
#include "chip/phy.h"
#include "chip/phy_setup.h"
#include "chip/regs_config.h"
#include "chip/regs_cpu.h"
#include "chip/regs_dma.h"
#include "chip/regs_host.h"
#include "chip/regs_power.h"
#include "common/driver_globals.h"
#include "common/tracked_memory.h"
#include "sarv_ids.h"

namespace {

// The "not set" sentinel. Later stages replace it through set_if_unset or explicit checks, while
// explicit keyword values stay.
constexpr ULONG ALL_ONES = KEYWORD_NOT_SET;
constexpr ULONG CONTEXT_SIGNATURE = 0x78765253;  // "SRvx" in memory order
// Ring geometry used by the limit functions below until the keyword reader has stored its own.
constexpr ULONG STANDARD_RING_DEFAULT = 512;
constexpr ULONG JUMBO_RING_DEFAULT = 256;

// Families that do not use the receive jumbo ring. The code defaults and settings_derived both
// zero their jumbo descriptor count.
bool rx_jumbo_off_family(const AdapterContext* ctx) {
    return family_in(ctx, FAMILY_3, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A, FAMILY_B, FAMILY_C, FAMILY_CASKO,
                     FAMILY_LEFFA, FAMILY_TROMBI, FAMILY_HOSKA, FAMILY_VORSK, FAMILY_TOVAK, FAMILY_RUVIK);
}

// The keyword reader's receive descriptor limits (the ring geometry); the default geometry until it has run.
ULONG rx_desc_limit(const AdapterContext* ctx) {
    // Zero means the ring size is not yet known. Example: with the 512 default, ReceiveBuffers
    // must stay below 512.
    return ctx->std_ring_entries != 0 ? ctx->std_ring_entries : STANDARD_RING_DEFAULT;
}
ULONG jumbo_desc_limit(const AdapterContext* ctx) {
    return ctx->jumbo_ring_entries != 0 ? ctx->jumbo_ring_entries : JUMBO_RING_DEFAULT;
}

// Only the sentinel is replaced, so an explicit keyword of zero stays zero.
void set_if_unset(ULONG* field, ULONG value) {
    if (*field == ALL_ONES) *field = value;
}

// Maps the LED selection bits of the boot configuration to kw_LedMode, with 0x800 for any
// selection not listed. Selection 0x8000 on revisions other than 0x4000 and 0x4001 also writes the
// PHY shadow register, so each call has that side effect.
ULONG led_mode_from_selection(AdapterContext* ctx, ULONG selection) {
    switch (selection) {
        case 0: return 0;
        case 8: return 0x1000;
        case 0x8000:
            if (ctx->chip_rev_id != 0x4000 && ctx->chip_rev_id != 0x4001) {
                phy_write(ctx, PHY_SHADOW, 0xa410);
                return 0x5800;
            }
            return 0x4000;
        case 0x10000: return 0x2000;
        case 0x18000: return ctx->chip_rev_id == 0x4000 ? 0x8000 : 0x9800;
        default: return 0x800;
    }
}

}  // namespace

// The first stage. Fields set to ALL_ONES here are decided by later stages through set_if_unset or
// explicit checks. Several fields zeroed here are chosen later when still zero: kw_PhyIntMode,
// kw_LinkChngMode, kw_WolSpeed, kw_TxBufferSize and kw_EdtRxStdDesCnt.
void settings_code_defaults(AdapterContext* ctx) {
    ctx->context_signature = CONTEXT_SIGNATURE;
    ctx->kw_RxCoalescingTicks = 360;
    ctx->kw_TxCoalescingTicks = 360;
    ctx->kw_RxMaxCoalescedFrames = 15;
    ctx->kw_TxMaxCoalescedFrames = 75;
    ctx->kw_StatsCoalescingTicks = 10000;
    for (ULONG* unset : {&ctx->kw_RxCoalescingTicksDuringInt, &ctx->kw_TxCoalescingTicksDuringInt,
                         &ctx->kw_RxMaxCoalescedFramesDuringInt, &ctx->kw_TxMaxCoalescedFramesDuringInt,
                         &ctx->kw_RxAltCoalescingTicks, &ctx->kw_TxAltCoalescingTicks,
                         &ctx->kw_RxAltMaxCoalescedFrames, &ctx->kw_TxAltMaxCoalescedFrames,
                         &ctx->kw_RxAltCoalescingTicksDuringInt, &ctx->kw_TxAltCoalescingTicksDuringInt,
                         &ctx->kw_RxAltMaxCoalescedFramesDuringInt, &ctx->kw_TxAltMaxCoalescedFramesDuringInt,
                         &ctx->kw_RxClearTicksOnBd, &ctx->kw_TxClearTicksOnBd, &ctx->kw_InterruptModerationMode,
                         &ctx->kw_ResetPhyOnInit, &ctx->kw_OneDmaAtOnce, &ctx->kw_PollTbiLink, &ctx->kw_TbiSetupInFw,
                         &ctx->kw_PollTbiLinkForLOM, &ctx->kw_EnableLongBurstRead, &ctx->kw_SplitMode,
                         &ctx->kw_SplitModeMaxReq, &ctx->kw_Wol1GbFallback, &ctx->kw_EnableAsf}) {
        *unset = ALL_ONES;
    }
    ctx->kw_TxMtu = 1514;
    ctx->kw_RxMtu = 1514;
    ctx->kw_TransmitBuffers = 600;
    ctx->kw_ReceiveBuffers = 200;
    for (ULONG* zero : {&ctx->kw_EdtRxStdDesCnt, &ctx->kw_TxBufferSize, &ctx->kw_EnableNWI, &ctx->kw_PhyIntMode,
                        &ctx->kw_LinkChngMode, &ctx->kw_LedMode, &ctx->kw_UseTaggedStatus, &ctx->kw_DmaMbufLowMark,
                        &ctx->kw_RxMacMbufLowMark, &ctx->kw_MbufHighMark, &ctx->kw_DisableMavetDmaWWorkaround,
                        &ctx->kw_PreserveVlanInfoInRxPacket, &ctx->kw_RSS, &ctx->kw_RequestedMediaType,
                        &ctx->kw_SpeedDuplex, &ctx->kw_TaskOffloadCap, &ctx->kw_VlanEnable, &ctx->kw_Enable8021p,
                        &ctx->kw_WolSpeed, &ctx->kw_Gradeline, &ctx->kw_MpTuning, &ctx->kw_NicSendBd}) {
        *zero = 0;
    }
    ctx->kw_NumRssQueues = 4;
    ctx->kw_DisableAutoNeg = 1;
    ctx->kw_FlowControl = 0x80000000;
    ctx->kw_LargeSendMaxSize = 64000;
    // Early-generation chips need at least 20 segments before large send is used; the others need
    // 2.
    ctx->kw_LargeSendMinNumSeg = chip_is_early_gen(ctx) ? 20 : 2;
    ctx->kw_RxJumboDescCnt = rx_jumbo_off_family(ctx) ? 0 : 50;
    // Left at the sentinel, the latency timer is later taken from PCI config dword 0x0c.
    ctx->latency_timer_setting = ALL_ONES;
    ctx->wol_speed_preset = ALL_ONES;
    ctx->link_state.state = LINK_STATE_UNKNOWN;
    ctx->wake_flags = 0;
    ctx->rss_on = 0;
    ctx->link_setup_suppressed = 0;

    // Buffer pool, return ring size and "DelayPciGrant" by family.
    struct PoolRow {
        ULONG base, size, return_ring, delay_grant;
    };
    // The default row applies to families not matched below; the first matching test wins. A later
    // stage can replace the pool base and size with register values when ASF is on, and can raise
    // the return ring size to 4096.
    PoolRow row{0x8000, 0x18000, 1024, 1};  // families 0, 1 and 7
    if (chip_family(ctx) == FAMILY_2) {
        row = {0x8000, 0x10000, 1024, 1};
    } else if (chip_family(ctx) == FAMILY_3) {
        row = {0x10000, 0xe000, 512, 1};
    } else if (family_in(ctx, FAMILY_4, FAMILY_6)) {
        row = {0x10000, 0x10000, 512, 0};
    } else if (family_in(ctx, FAMILY_8, FAMILY_9)) {
        row = {0x10000, 0x8000, 512, 0};
    } else if (family_in(ctx, FAMILY_A, FAMILY_B, FAMILY_C) || chip_is_newer_gen(ctx)) {
        row = {0x10000, 0xc000, 512, 0};
    }
    ctx->nic_pool_base = row.base;
    ctx->nic_pool_size = row.size;
    ctx->return_ring_size = row.return_ring;
    ctx->kw_DelayPciGrant = row.delay_grant;
}

// Bit 2 marks pattern wake and bit 1 marks magic packet. settings_derived later clears bit 4 on
// some chips.
void settings_wake_keywords(AdapterContext* ctx) {
    if (keyword_enabled(ctx->kw_WakeOnPattern)) ctx->wake_flags |= 2;
    if (keyword_enabled(ctx->kw_WakeOnMagicPacket)) ctx->wake_flags |= 1;
}

void settings_ring_keywords(AdapterContext* ctx) {
    if (keyword_enabled(ctx->kw_LargeSizeRxRing) && family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO, FAMILY_LEFFA)) {
        ctx->return_ring_size = 4096;
    }
    // Adds four bytes for the kept VLAN tag, before settings_derived rounds the MTU. Example: 1514
    // + 4 = 1518, which later becomes 1528.
    if (ctx->kw_PreserveVlanInfoInRxPacket == 1) ctx->kw_RxMtu += 4;
}

// Resets the boot candidates first. Family C reads the clock status register instead of NIC memory
// and returns early. Other families need the boot signature in NIC memory; without it, WoL is off,
// the LED mode is 0x800 and the boot configuration counts as invalid.
void settings_boot_config(AdapterContext* ctx, BootCandidates* boot) {
    *boot = BootCandidates{false, sarv_ids::kPhyDefault, false, 0, 0};
    const ULONG family = chip_family(ctx);
    if (family == FAMILY_C) {
        const ULONG config = reg_read(ctx, REG_CPU_CLOCK_STATUS);
        if ((config & 1) != 0) ctx->wol_capable = 1;
        const ULONG led_modes[4] = {0x800, 0x1000, 0x4000, 0};
        // Bits 4–5 pick the LED mode. Example: config 0x20 gives index 2, which is 0x4000.
        ctx->kw_LedMode = led_modes[(config >> 4) & 3];
        if ((config & 0x200) == 0) ctx->nvram_write_protect = 1;
        // An explicit keyword wins; otherwise bit 12 of the register is used.
        ctx->l1aspm_debounce = static_cast<UCHAR>(
            ctx->kw_L1ASPM_debounce != ALL_ONES ? ctx->kw_L1ASPM_debounce : (config >> 12) & 1);
        // ASF is set to 0 here, so settings_asf_decision finds a value rather than the sentinel.
        ctx->kw_EnableAsf = 0;
        ctx->clkrun_enabled = 1;
        ctx->bootcode_config_valid = 0;
        return;
    }
    if (family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A, FAMILY_B)) {
        // Runs before the signature check, so it applies even when the boot configuration is
        // invalid.
        ctx->l1aspm_debounce =
            static_cast<UCHAR>(ctx->kw_L1ASPM_debounce != ALL_ONES ? ctx->kw_L1ASPM_debounce
                                                                   : (nic_mem_read(ctx, NIC_BOOT_CONFIG_4) >> 1) & 1);
    }
    if (nic_mem_read(ctx, NIC_BOOT_CONFIG_SIGNATURE) != sarv_ids::kBootSignature) {
        ctx->wol_capable = 0;
        ctx->kw_LedMode = 0x800;
        ctx->bootcode_config_valid = 0;
        return;
    }
    const ULONG word = nic_mem_read(ctx, NIC_BOOT_CONFIG);
    boot->valid = true;
    boot->config_word = word;
    ctx->bootcode_config_valid = 1;
    ctx->reverse_autoneg = 0;
    ctx->reverse_autoneg_state = 0;
    ctx->power_flag_b58 = (word >> 20) & 1;
    // Reverse autoneg is on only when bit 0x200 is set and bit 0x80000 is clear.
    if ((word & 0x200) != 0 && (word & 0x80000) == 0) ctx->reverse_autoneg = 1;
    ctx->clkrun_enabled = 1;
    // SERDES only when bits 4–5 equal 0x20. Example: 0x30 is not SERDES.
    boot->serdes = (word & 0x30) == 0x20;

    const bool d38_led =
        family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A, FAMILY_B) || chip_is_newer_gen(ctx);
    // Later families take the LED selection from boot config 3 under mask 0x1800c; others take
    // bits 2–3 of the main word. The vendor and revision overrides below run after the mapping and
    // replace its result.
    ctx->led_cfg = d38_led ? nic_mem_read(ctx, NIC_BOOT_CONFIG_3) & 0x1800c : word & 0xc;
    ctx->kw_LedMode = led_mode_from_selection(ctx, ctx->led_cfg);
    if (family_in(ctx, FAMILY_7, FAMILY_0) && ctx->pci_subsystem_vendor_id == sarv_ids::kLedModeVendor) {
        ctx->kw_LedMode = 0x1000;
    }
    if (family == FAMILY_TROMBI && chip_revision(ctx) <= 2) ctx->kw_LedMode = 0;

    boot->version = nic_mem_read(ctx, NIC_BOOT_VERSION) >> 16;
    ctx->boot_config_version = boot->version;
    // Versions 1–4 read WoL from the second config word. Other versions use bit 6 of the main word
    // (not on family 0) or bit 24 of an NVRAM word.
    if (boot->version >= 1 && boot->version <= 4) {
        const ULONG d34 = nic_mem_read(ctx, NIC_BOOT_CONFIG_2);
        if ((d34 & 1) != 0) ctx->wol_capable = 1;
        if (chip_is_newer_gen(ctx)) {
            ctx->power_flag_d34_26 = (d34 >> 26) & 1;
            ctx->power_flag_d34_30 = (d34 >> 30) & 1;
            ctx->power_flag_d34_31 = (d34 >> 31) & 1;
            ctx->power_flag_3600_12 = (reg_read(ctx, REG_POWER_MANAGEMENT_MODE) >> 12) & 1;
        }
    } else {
        if (family != FAMILY_0 && (word & 0x40) != 0) ctx->wol_capable = 1;
        // On family 2, the second port of a dual-port chip reads NVRAM offset 0xd4 instead of
        // 0xc4. The flag is used only when the read returns 0.
        const bool second_port = family == FAMILY_2 && (reg_read(ctx, CFG_DUAL_PORT) & 4) != 0;
        ULONG flags = 0;
        if (nvram_read(ctx, second_port ? 0xd4 : 0xc4, &flags) == 0 && (flags & (1u << 24)) != 0) {
            ctx->wol_capable = 1;
        }
    }
    if (!family_in(ctx, FAMILY_7, FAMILY_0) && (word & 0x100) != 0) ctx->nvram_write_protect = 1;
    // Boot word bit 7 decides ASF only when the keyword was not set. On later generations an
    // enabled ASF replaces the family row's pool base and length with register values.
    if (ctx->kw_EnableAsf == ALL_ONES) {
        ctx->kw_EnableAsf = (word >> 7) & 1;
        if (ctx->kw_EnableAsf == 1 && chip_is_later_gen(ctx)) {
            ctx->nic_pool_base = reg_read(ctx, REG_BUFFER_POOL_BASE);
            ctx->nic_pool_size = reg_read(ctx, REG_BUFFER_POOL_LENGTH);
        }
    }
    if (chip_is_multi_function(ctx) && asf_on(ctx)) {
        ULONG value = 0;
        // The NVRAM value is used only when the read returns 0; otherwise keep_link_speed is left
        // unchanged.
        if (nvram_read(ctx, 0xdc, &value) == 0) ctx->keep_link_speed = (value >> 14) & 1;
    }
    if ((family == FAMILY_TROMBI && chip_revision(ctx) == 0x100) ||
        family_in(ctx, FAMILY_TOVAK, FAMILY_LEFFA, FAMILY_RUVIK, FAMILY_VORSK, FAMILY_HOSKA, FAMILY_CASKO,
                  FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO)) {
        ctx->phy_flag_d38_14 = (nic_mem_read(ctx, NIC_BOOT_CONFIG_3) >> 14) & 1;
    }
    boot->phy_id = phy_id_from_boot_word(nic_mem_read(ctx, NIC_BOOT_PHY_ID));
}

// Runs after the boot configuration stage. A sentinel left there becomes 0, so from here on
// kw_EnableAsf is never ALL_ONES. With ASF off, chip majors 0x41 and 0x42 turn on apd_active.
void settings_asf_decision(AdapterContext* ctx) {
    if (ctx->kw_EnableAsf == ALL_ONES) ctx->kw_EnableAsf = 0;
    if (ctx->kw_EnableAsf == 0 && (chip_major(ctx) == 0x41 || chip_major(ctx) == 0x42)) ctx->apd_active = 1;
}

void settings_derived(AdapterContext* ctx, const BootCandidates& boot) {
    const ULONG family = chip_family(ctx);

    // Latency timer.
    ULONG latency = ctx->latency_timer_setting;
    // Example: PCI dword 0x0c of 0x2000 gives latency 0x20, which families 1 and 2 raise to 0x40.
    // The result is written back into bits 8–15 only.
    if (latency == ALL_ONES) {
        latency = (ctx->pci_config_0c >> 8) & 0xff;
        if (family_in(ctx, FAMILY_1, FAMILY_2) && latency < 0x40) latency = 0x40;
    }
    ctx->pci_config_0c = (ctx->pci_config_0c & ~0xff00u) | ((latency & 0xff) << 8);

    // PHY reset on initialise; DSP fix-ups.
    set_if_unset(&ctx->kw_ResetPhyOnInit, 1);
    phy_dsp_fixup(ctx);

    // Fibre and copper port settings.
    ctx->tbi_autoneg_in_boot_code = 0;
    // On copper, TBI polling and firmware TBI setup are forced off whatever the keywords say.
    if (!ctx->serdes) {
        ctx->kw_PollTbiLink = 0;
        ctx->kw_TbiSetupInFw = 0;
    } else {
        ctx->kw_PhyIntMode = 2;
        // On SERDES, polling stays on only if the keyword was set explicitly and no media type was
        // requested.
        if (ctx->kw_PollTbiLink == ALL_ONES || ctx->kw_RequestedMediaType != 0) ctx->kw_PollTbiLink = 0;
        const bool fibre_mark = (nic_mem_read(ctx, NIC_FIBRE_REQUEST) >> 16) == sarv_ids::kFibreMark;
        // Firmware TBI setup needs both the fibre mark in the upper half of the NIC memory word
        // and the keyword; otherwise it is turned off.
        if (!(fibre_mark && keyword_enabled(ctx->kw_TbiSetupInFw))) {
            ctx->kw_TbiSetupInFw = 0;
        } else {
            ctx->tbi_autoneg_in_boot_code = 1;
        }
    }

    // Status-block and coalescing defaults.
    set_if_unset(&ctx->kw_RxClearTicksOnBd, 0);
    set_if_unset(&ctx->kw_TxClearTicksOnBd, 1);
    set_if_unset(&ctx->kw_UseTaggedStatus, 1);

    // Long burst reads.
    if (ctx->kw_EnableLongBurstRead == ALL_ONES) {
        ctx->kw_EnableLongBurstRead = 0;
        const bool family_ok = (family == FAMILY_3 && !family3_strap_quirk(ctx)) || chip_is_pcie_gen(ctx);
        const bool revision_ok = ctx->chip_rev_id != 0x3000 && ctx->chip_rev_id != 0x3001 &&
                                 (ctx->chip_rev_id != 0x3002 || (ctx->kw_UserTaskOffloadCapDisable & 0x40) != 0);
        if (family_ok && (reg_read(ctx, CFG_PCI_STATE) & 8) == 0 && revision_ok) ctx->kw_EnableLongBurstRead = 1;
    }

    // Host coalescing mode.
    ctx->coalesce_mode_bits = 0x100;
    if (ctx->kw_RxClearTicksOnBd != 0) ctx->coalesce_mode_bits |= 0x200;
    if (ctx->kw_TxClearTicksOnBd != 0) ctx->coalesce_mode_bits |= 0x400;
    if (family == FAMILY_VELKA || (family_in(ctx, FAMILY_PIREL, FAMILY_DUNMO) && chip_revision(ctx) == 0)) {
        ctx->coalesce_mode_bits |= 4;
    }

    // Coalescing during interrupts and the alternative profile.
    ULONG* during_int[] = {&ctx->kw_RxCoalescingTicksDuringInt, &ctx->kw_TxCoalescingTicksDuringInt,
                           &ctx->kw_RxMaxCoalescedFramesDuringInt, &ctx->kw_TxMaxCoalescedFramesDuringInt};
    // Without tagged status, interrupt moderation is off and unset during-interrupt values become
    // 0; on family 7 they become 0 whatever their value. With tagged status the defaults 1, 200,
    // 1, 35 go to the fields in the order of during_int.
    if (ctx->kw_UseTaggedStatus == 0) {
        ctx->kw_InterruptModeration = 0;
        for (ULONG* field : during_int) {
            if (*field == ALL_ONES || family == FAMILY_7) *field = 0;
        }
    } else {
        const ULONG defaults[] = {1, 200, 1, 35};
        for (ULONG i = 0; i < 4; ++i) set_if_unset(during_int[i], defaults[i]);
        set_if_unset(&ctx->kw_RxAltCoalescingTicks, 400);
        set_if_unset(&ctx->kw_TxAltCoalescingTicks, 400);
        set_if_unset(&ctx->kw_RxAltMaxCoalescedFrames, 0);
        const bool all_lso = keyword_enabled(ctx->kw_LsoV1IPv4) && keyword_enabled(ctx->kw_LsoV2IPv4) &&
                             keyword_enabled(ctx->kw_LsoV2IPv6);
        // 200 only when RSS is on and not all three LSO keywords are enabled; otherwise 0.
        set_if_unset(&ctx->kw_TxAltMaxCoalescedFrames, (ctx->rss_on == 1 && !all_lso) ? 200 : 0);
        set_if_unset(&ctx->kw_RxAltCoalescingTicksDuringInt, 0);
        set_if_unset(&ctx->kw_TxAltCoalescingTicksDuringInt, 0);
        set_if_unset(&ctx->kw_RxAltMaxCoalescedFramesDuringInt, 0);
        set_if_unset(&ctx->kw_TxAltMaxCoalescedFramesDuringInt, 0);
    }
    if (family3_strap_quirk(ctx)) ctx->kw_InterruptModeration = 0;

    // Descriptor counts.
    if (ctx->kw_TransmitBuffers > 600 || ctx->kw_TransmitBuffers == 0) ctx->kw_TransmitBuffers = 600;
    if (ctx->kw_EdtRxStdDesCnt != 0) ctx->kw_ReceiveBuffers = ctx->kw_EdtRxStdDesCnt;
    // kw_EdtRxStdDesCnt replaces the receive count first, then the ring limit applies. Example: a
    // limit of 512 and a request of 600 give 200.
    if (ctx->kw_ReceiveBuffers == 0 || ctx->kw_ReceiveBuffers >= rx_desc_limit(ctx)) ctx->kw_ReceiveBuffers = 200;

    // Frame sizes and jumbo frames.
    if (rx_jumbo_off_family(ctx)) ctx->kw_RxJumboDescCnt = 0;
    if ((family_in(ctx, FAMILY_8, FAMILY_9, FAMILY_CASKO)) && ctx->jumbo_mtu != 0) ctx->kw_RxMtu = ctx->jumbo_mtu;
    if (ctx->kw_RxMtu < 1529) {
        ctx->kw_RxJumboDescCnt = 0;
        // Standard frames round to one of two sizes: 1514 or less becomes 1514, and 1515–1528
        // becomes 1528.
        ctx->kw_RxMtu = ctx->kw_RxMtu <= 1514 ? 1514 : 1528;
    } else {
        if (family != FAMILY_C) {
            phy_modify(ctx, PHY_EXT_CONTROL, 0, 1);
        }
        // Example: RxMtu 9000 becomes 9014, and the buffer is (9014 + 39) & ~31 = 9024. RxMtu
        // 10300 becomes 10314, whose buffer 10336 exceeds 10240, so the buffer is 4096 and the MTU
        // 4088. TxMtu then follows RxMtu.
        ctx->kw_RxMtu += 14;
        ctx->jumbo_buf_size = (ctx->kw_RxMtu + 39) & ~31u;
        if (ctx->jumbo_buf_size > 10240) {
            ctx->jumbo_buf_size = 4096;
            ctx->kw_RxMtu = 4088;
        }
        ctx->kw_TxMtu = ctx->kw_RxMtu;
        if (ctx->kw_RxJumboDescCnt == 0 || ctx->kw_RxJumboDescCnt >= jumbo_desc_limit(ctx)) {
            ctx->kw_RxJumboDescCnt = 50;
        }
    }
    ctx->total_rx_desc = ctx->kw_RxJumboDescCnt + ctx->kw_ReceiveBuffers;
    if (ctx->kw_TxMtu < 1514) ctx->kw_TxMtu = 1514;
    if (ctx->kw_TxMtu > 10240) ctx->kw_TxMtu = 10240;

    // Transmit coalescing buffer size.
    if (ctx->kw_TxBufferSize == 0) {
        if (chip_major(ctx) == 0x71 || chip_major(ctx) == 0x20) ctx->kw_TxBufferSize = 64;
    } else {
        ULONG size = ctx->kw_TxBufferSize & ~31u;
        if (size < 64) size = 64;
        if (size > 512) size = 512;
        ctx->kw_TxBufferSize = size;
    }

    // PHY interrupt and link-change modes.
    if (ctx->kw_PhyIntMode == 0) ctx->kw_PhyIntMode = family == FAMILY_7 ? 1 : 2;
    if (ctx->kw_PhyIntMode == 3 && family == FAMILY_7) ctx->kw_PhyIntMode = 1;
    if (family_in(ctx, FAMILY_3, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A, FAMILY_C) || chip_is_newer_gen(ctx)) {
        ctx->kw_PhyIntMode = 2;
    }
    if (ctx->kw_LinkChngMode == 0) ctx->kw_LinkChngMode = 2;
    if (chip_is_later_gen(ctx)) ctx->kw_LinkChngMode = 2;
    if (family != FAMILY_7 && family != FAMILY_C && !ctx->serdes && ctx->kw_LedMode == 0x1000) {
        ctx->kw_PhyIntMode = 1;
        ctx->kw_LinkChngMode = 1;
    }

    // DMA read/write control and the moderation threshold by bus.
    set_if_unset(&ctx->kw_OneDmaAtOnce, 0);
    ctx->moderation_rate_threshold = 45000;
    ULONG pci_state = 0;
    pci_config_read32(ctx, CFG_PCI_STATE, &pci_state);
    // PCI state bit 2 picks the DMA control value and the moderation threshold. When the bit is
    // set, bit 3 chooses between thresholds 25000 and 20000; when it is clear the threshold stays
    // 45000.
    if ((pci_state & 4) == 0) {
        ctx->dma_rw_ctrl = family == FAMILY_2 ? 0x761f0000 : chip_is_multi_function(ctx) ? 0x380000 : 0x761b000f;
        if (family_in(ctx, FAMILY_1, FAMILY_2)) {
            const ULONG clock = reg_read(ctx, CFG_CLOCK_CONTROL) & 0x1f;
            if (clock == 6 || clock == 7) ctx->kw_OneDmaAtOnce = 1;
        }
    } else {
        ctx->dma_rw_ctrl = 0x763f000f;
        ctx->moderation_rate_threshold = (pci_state & 8) != 0 ? 25000 : 20000;
    }
    // The low four bits are cleared for all families. The three families below then replace the
    // whole value with the register read, so the clear does not reach them. Family 9 swaps the
    // one-DMA bit 0x4000 for 0x8000.
    ctx->dma_rw_ctrl &= ~0xfu;
    if (family_in(ctx, FAMILY_RUVIK, FAMILY_VORSK, FAMILY_LEFFA)) {
        ctx->dma_rw_ctrl = reg_read(ctx, CFG_DMA_RW_CONTROL);
        if (sarv_ids::listed(sarv_ids::kDmaControlExtraDevices, ctx->pci_device_id)) ctx->dma_rw_ctrl |= 0x380;
    }
    if (keyword_enabled(ctx->kw_OneDmaAtOnce)) ctx->dma_rw_ctrl |= 0x4000;
    if (family == FAMILY_9) ctx->dma_rw_ctrl = (ctx->dma_rw_ctrl & ~0x4000u) | 0x8000;

    // Wake speed.
    if (ctx->kw_WolSpeed == 0) {
        ctx->wol_speed_preset = 0;
        ctx->kw_WolSpeed = 2;
        const bool oldest =
            family == FAMILY_7 || ctx->chip_rev_id == 0 || ctx->chip_rev_id == 0x100 || ctx->chip_rev_id == 0x102;
        if (oldest && subsystem_pair(ctx) != sarv_ids::kWolSpeedPair) ctx->kw_WolSpeed = 1;
    }

    // Boot configuration flags.
    if (family != FAMILY_C) {
        if ((boot.config_word & 0x4000) != 0) ctx->kw_TbiWol = 1;
        ctx->power_flag_b58 = (boot.config_word >> 20) & 1;
    }
    // The boot config 3 flags are read only for a valid boot configuration of version 1–3, or
    // version 4 outside family C.
    if (boot.valid && ((boot.version >= 1 && boot.version <= 3) || (boot.version == 4 && family != FAMILY_C))) {
        const ULONG d38 = nic_mem_read(ctx, NIC_BOOT_CONFIG_3);
        ctx->phy_flag_d38_17 = (d38 >> 17) & 1;
        ctx->phy_flag_d38_18 = (d38 >> 18) & 1;
    }

    // Wake-speed copy and gigabit fallback.
    ctx->wol_speed_copy = ctx->kw_WolSpeed;
    if (ctx->kw_Wol1GbFallback == ALL_ONES) {
        ctx->kw_Wol1GbFallback = subsystem_pair(ctx) == sarv_ids::kWol1GbFallbackPair ? 1 : 0;
    }

    // Send descriptors in NIC memory; the link-change wake flag.
    if (chip_is_later_gen(ctx)) ctx->kw_NicSendBd = 0;
    if (chip_major(ctx) == 0x40 || family_in(ctx, FAMILY_0, FAMILY_1, FAMILY_2, FAMILY_3, FAMILY_7)) {
        ctx->wake_flags &= ~4u;
    }

    // Offload settings survive a halt through the add-device context.
    if (ctx->add_device_context != nullptr) ctx->enabled_offload_word = ctx->add_device_context->saved_offload_word;
    if (ctx->chip_rev_id == 0x7100) ctx->kw_UserTaskOffloadCapDisable |= 0x14;
    // Sets offload-disable bit 0x40 after the long burst decision above has already read it, so
    // this does not change that decision in the same call.
    if (asf_on(ctx) &&
        !(family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A, FAMILY_B, FAMILY_C) ||
          chip_is_newer_gen(ctx))) {
        ctx->kw_UserTaskOffloadCapDisable |= 0x40;
    }

    // Tuning and split transactions.
    if (chip_major(ctx) == 0x70 || chip_major(ctx) == 0x71) ctx->kw_MpTuning = 0;
    ctx->kw_SplitMode = 0;

    // Gigabit speeds disabled.
    const bool family1_board = family == FAMILY_1 && (ctx->strap_bits == 0x8000 || ctx->strap_bits == 0x4000 ||
                                                      ctx->pci_device_id == sarv_ids::kGigDisabledFamily1Device);
    const bool pair_board =
        subsystem_pair(ctx) == sarv_ids::kGigDisabledPair && (reg_read(ctx, REG_LOCAL_CONTROL) & 0x400) == 0;
    if (family == FAMILY_C || keyword_enabled(ctx->kw_DisableGig) || family1_board || pair_board ||
        sarv_ids::listed(sarv_ids::kGigDisabledDevices, ctx->pci_device_id)) {
        ctx->gig_disabled = 1;
    }
}

// With the family 3 strap quirk, DMA is limited to 32-bit addresses and scatter-gather address
// checks stay on; otherwise addresses use the full 64 bits with no check. On compact generations
// without an NVRAM image, reverse autoneg is recomputed from two keywords, replacing the value
// from the boot configuration.
void settings_final(AdapterContext* ctx) {
    pcie_link_status_read(ctx);
    feature_flags_default(ctx);
    if (family3_strap_quirk(ctx)) {
        ctx->dma_address_limit = 0xffffffffull;
        ctx->sg_no_address_check = 0;
    } else {
        ctx->dma_address_limit = ~ULONG64{0};
        ctx->sg_no_address_check = 1;
    }
    if (chip_is_compact_gen(ctx) && ctx->nvram_image_state == NVRAM_IMAGE_ABSENT) {
        ctx->reverse_autoneg = (ctx->kw_EnableReversenWay == 1 && ctx->kw_ReverseLinkNegotiation == 1) ? 1 : 0;
    }
}
