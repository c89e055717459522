// The shutdown power-down sequence: the chip stopped, the port handed to the management firmware or armed for
// magic-packet wake, the PHY powered down where nothing needs it, auxiliary power, a slow clock, and D3hot.
#include "sarv_ids.h"
#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/chip_reset.h"
#include "chip/link.h"
#include "chip/link_regs.h"
#include "chip/mac_address.h"
#include "chip/nic_memory.h"
#include "chip/phy.h"
#include "chip/regs_config.h"
#include "chip/regs_cpu.h"
#include "chip/regs_dma.h"
#include "chip/regs_host.h"
#include "chip/regs_mac.h"
#include "chip/regs_nvram.h"
#include "common/tracked_memory.h"
#include "miniport/power.h"
#include "platform/interrupt.h"
#include "platform/time.h"

namespace {

// Register offsets of the NIC-memory words written through the direct view.
constexpr ULONG REG_DIRECT_WAKE_MAILBOX = NIC_DIRECT_VIEW + NIC_WAKE_MAILBOX;
constexpr ULONG REG_DIRECT_MANAGEMENT_COMMAND = NIC_DIRECT_VIEW + NIC_MANAGEMENT_COMMAND;
constexpr ULONG REG_DIRECT_DRIVER_STATE = NIC_DIRECT_VIEW + NIC_DRIVER_STATE;

// Driver states posted to the boot code and the management firmware.
constexpr ULONG kDriverStateUnloaded = 2;
constexpr ULONG kDriverStateWake = 3;
constexpr ULONG kDriverStateNoAsf = 4;

// Port modes of register 0x400 for wake.
constexpr ULONG kPortModeTbiMultiFunction = MAC_MODE_PORT_GMII;  // the port-mode value a multi-function fibre board wakes with

constexpr ULONG kCommandMemorySpace = 0x2;  // PCI command bit 1

constexpr ULONG kWaitManagementPolls = 100;       // x 1 us
constexpr ULONG kWaitArbitrationPolls = 100000;   // x 10 us

void stall(ULONG times, ULONG us) {
    for (ULONG i = 0; i < times; ++i) KeStallExecutionProcessor(us);
}

bool tbi_wol(const AdapterContext* ctx) { return keyword_enabled(ctx->kw_TbiWol); }
bool multi_function_gen(const AdapterContext* ctx) { return family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO); }
// Families whose functions keep status fields: the paired legacy ones and the multi-function newer ones.
bool has_function_states(const AdapterContext* ctx) { return chip_is_paired_legacy(ctx) || multi_function_gen(ctx); }
// Families 4, 6, 8, 9, 0xa, 0xb, 0xc and the ten newer ones.
bool later_without_3(const AdapterContext* ctx) {
    return family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A, FAMILY_B, FAMILY_C) ||
           chip_is_newer_gen(ctx);
}
bool link_up(const AdapterContext* ctx) { return ctx->link_state.state == LINK_STATE_UP; }
bool clkrun_high(const AdapterContext* ctx) {
    return ctx->chip_rev_id == 0x3000 || keyword_enabled(ctx->kw_ForceClkRun);
}
ULONG family3_clock(const AdapterContext* ctx) {
    if (!ctx->clkrun_enabled) return 0x6180000;
    return clkrun_high(ctx) ? 0x6780000 : 0x6580000;
}

void phy_set(AdapterContext* ctx, ULONG reg, ULONG value) { (void)phy_write(ctx, reg, value); }

// The five writes that power a PHY down.
void phy_power_down_five(AdapterContext* ctx) {
    phy_apd_kick(ctx);
    phy_set(ctx, PHY_EXT_CONTROL, 0x0008);
    phy_set(ctx, PHY_AUX_CONTROL, 0x2007);
    phy_set(ctx, PHY_AUX_CONTROL, 0x01B2);
    phy_set(ctx, PHY_BMCR, 0x0800);
}

// Bus and DMA settings on family 3 or with "ClockControl".
void bus_settings(AdapterContext* ctx) {
    if (ctx->link_setup_hold != 1) {
        ULONG clock = 0x6000000;
        if (family_in(ctx, FAMILY_0, FAMILY_1, FAMILY_2, FAMILY_3, FAMILY_7, FAMILY_8, FAMILY_9) &&
            ctx->clkrun_enabled) {
            clock = (link_up(ctx) || keyword_enabled(ctx->kw_ForceClkRun)) ? 0x6600000 : 0x6400000;
        }
        reg_write(ctx, CFG_CLOCK_CONTROL, clock);
        stall(1, 40);
    }
    reg_write(ctx, CFG_DMA_RW_CONTROL, ctx->dma_rw_ctrl);
    ULONG mask = later_without_3(ctx) ? 0xFBFFFF : 0xFFFFFF;
    ULONG read_mode = reg_read(ctx, REG_READ_DMA_MODE) & ~0x30000u;
    if (ctx->kw_EnableLongBurstRead == 1) {
        read_mode |= 0x30000;
        if (ctx->kw_TaskOffloadCap != KEYWORD_NOT_SET && (ctx->kw_TaskOffloadCap & 0x40)) mask &= ~0x400000u;
    }
    reg_write(ctx, REG_READ_DMA_MASK, mask);
    reg_write(ctx, REG_READ_DMA_MODE, read_mode);
    if (!chip_is_newer_gen(ctx)) {
        ULONG write_mode = reg_read(ctx, REG_WRITE_DMA_MODE);
        const bool keep = ctx->chip_rev_id == 0x3000 ||
                          (ctx->pci_device_id == sarv_ids::kDeviceKeepWriteDmaMode &&
                           (ctx->strap_bits == 0x10000 || ctx->strap_bits == 0x18000)) ||
                          (reg_read(ctx, CFG_PCI_STATE) & 0x8);
        if (!keep) write_mode |= 0x400;
        reg_write(ctx, REG_WRITE_DMA_MODE, write_mode);
        stall(1, 40);
    }
}

// The wake speed.
void choose_wake_speed(AdapterContext* ctx, bool armed) {
    ULONG& speed = ctx->kw_WolSpeed;
    if (family_c(ctx)) {
        if (reg_read(ctx, REG_CPU_CLOCK_STATUS) & 0x2) speed = LINK_SPEED_10;
    } else if (!ctx->keep_link_speed || !link_up(ctx)) {
        if (nic_mem_read(ctx, NIC_BOOT_CONFIG) & 0x400) speed = LINK_SPEED_10;
        else if (speed != LINK_SPEED_1000) speed = LINK_SPEED_100;
    } else {
        speed = ctx->link_state.speed;
    }
    if (!ctx->keep_link_speed) {
        if (!armed) speed = LINK_SPEED_10;
        if (ctx->wol_speed_bit8) speed = LINK_SPEED_100;
    }
}

// The link set up again at the wake speed.
void wake_link_setup(AdapterContext* ctx) {
    ULONG status = 0;
    (void)phy_read(ctx, PHY_BMSR, &status);
    (void)phy_read(ctx, PHY_BMSR, &status);
    if ((status & 0x4) && ctx->wol_speed_bit8) {
        if (ctx->keep_link_speed) return;
        ULONG partner = 0;
        if (phy_read(ctx, PHY_PARTNER, &partner) == PHY_ACCESS_OK && (partner & 0x60)) ctx->kw_WolSpeed = LINK_SPEED_10;
    }
    if (ctx->keep_link_speed) return;
    constexpr ULONG kMediaFor[] = {0, 3, 5, 7};
    if (ctx->kw_WolSpeed >= LINK_SPEED_10 && ctx->kw_WolSpeed <= LINK_SPEED_1000) {
        ctx->speed_duplex_setting = kMediaFor[ctx->kw_WolSpeed];
        ctx->kw_DisableAutoNeg = 0;
        ctx->low_power_link_pass = 1;
    }
    link_setup_dispatch(ctx);
}

// The block-stop steps of the MAC stop.
void blocks_stop(AdapterContext* ctx) {
    for (ULONG block : {0x800u, 0x4u, 0x40u, 0x80u, 0x100u, 0x200u, 0x8u, 0x8000u, 0x2000u, 0x10000u, 0x1u, 0x20000u,
                        0x2u, 0x4000u}) {
        set_blocks_state(ctx, block, BLOCKS_DISABLE);
    }
    if (!ctx->phy_absent) reg_write(ctx, REG_MAC_MODE, ctx->mac_mode & ~MAC_MODE_BIT21);
    for (ULONG block : {0x40000u, 0x400u, 0x10u, 0x1000u}) set_blocks_state(ctx, block, BLOCKS_DISABLE);
    reg_write(ctx, REG_QUEUE_RESET, 0xFFFFFFFF);
    reg_write(ctx, REG_QUEUE_RESET, 0);
    if (chip_is_early_gen(ctx)) set_blocks_state(ctx, BLOCK_BUFFER_MANAGER, BLOCKS_DISABLE);
}

// The PHY powered down where nothing needs it.
void phy_power_down(AdapterContext* ctx, bool armed) {
    const ULONG family = chip_family(ctx);
    const bool copper = !ctx->serdes;
    if (family_in(ctx, FAMILY_0, FAMILY_1, FAMILY_3, FAMILY_4)) {
        if (copper && !armed) phy_power_down_five(ctx);
    } else if (family == FAMILY_2) {
        if (!copper) return;
        phy_set(ctx, PHY_SHADOW, 0xA821);
        phy_set(ctx, PHY_SHADOW, 0xA821);
        if (armed) return;
        phy_set(ctx, PHY_AUX_CONTROL, 0x2007);
        phy_set(ctx, PHY_AUX_CONTROL, 0x01B2);
        if (ctx->chip_rev_id == 0x2000 || ctx->chip_rev_id == 0x2001) phy_set(ctx, PHY_EXT_CONTROL, 0x0008);
        else phy_set(ctx, PHY_BMCR, 0x0800);
    } else if (family == FAMILY_8) {
        if (!copper) return;
        phy_set(ctx, PHY_SHADOW, 0xA821);
        phy_set(ctx, PHY_SHADOW, 0xA821);
        if (!armed) phy_power_down_five(ctx);
    } else if (family == FAMILY_9) {
        if (copper) {
            phy_set(ctx, PHY_SHADOW, 0xA821);
            phy_set(ctx, PHY_SHADOW, 0xA821);
            if (ctx->chip_rev_id > 0x9001 && !armed) phy_power_down_five(ctx);
        } else if (!armed) {
            reg_write(ctx, REG_LED_CONTROL, 0x11);
            phy_set(ctx, PHY_BMCR, 0x0800);
        }
    } else if (family == FAMILY_C) {
        if (armed) return;
        reg_write(ctx, REG_MISC_CONFIG, reg_read(ctx, REG_MISC_CONFIG) | 0x200000);
        phy_set(ctx, PHY_BMCR, 0x1200);
    }
}

ULONG arbitration_read(AdapterContext* ctx) {
    return ctx->chip_rev_id == 0xA000 ? reg_read_stable(ctx, REG_NVRAM_ARBITRATION)
                                      : reg_read(ctx, REG_NVRAM_ARBITRATION);
}

// The port handed to the management firmware ("EnableAsf" on).
void management_handover(AdapterContext* ctx) {
    reg_write(ctx, REG_DIRECT_MANAGEMENT_COMMAND, 2);
    reg_write(ctx, REG_MANAGEMENT_EVENT, reg_read(ctx, REG_MANAGEMENT_EVENT) | MANAGEMENT_EVENT_PAUSE);
    for (ULONG poll = 0; poll < kWaitManagementPolls; ++poll) {
        if (!(reg_read(ctx, REG_MANAGEMENT_EVENT) & MANAGEMENT_EVENT_PAUSE)) break;
        KeStallExecutionProcessor(1);
    }
    if (!family_in(ctx, FAMILY_0, FAMILY_7)) {
        reg_write(ctx, REG_NVRAM_ARBITRATION, 2);
        for (ULONG poll = 0; poll < kWaitArbitrationPolls; ++poll) {
            if (arbitration_read(ctx) & 0x200) break;
            KeStallExecutionProcessor(10);
        }
    }
    hw_lock_acquire_legacy(ctx);
    if (later_without_3(ctx)) fw_write_reset_signature(ctx);
    if (chip_is_pcie_gen(ctx)) {
        core_clock_reset(ctx);
    } else {
        reg_write(ctx, REG_MISC_CONFIG, 0x4000001);
        stall(3, 40);
    }
    pci_config_write32(ctx, PCI_COMMAND_OFFSET, ctx->pci_command);
    pci_config_write32(ctx, CFG_MISC_HOST_CONTROL, ctx->misc_host_ctrl);
    reg_write(ctx, REG_MEMORY_ARBITER_MODE, (reg_read(ctx, REG_MEMORY_ARBITER_MODE) & 0xC0000002) | 2);
    reg_write(ctx, REG_MODE_CONTROL, 0x12);
    if (chip_family(ctx) == FAMILY_3 && ctx->clkrun_enabled) {
        reg_write_no_readback(ctx, CFG_CLOCK_CONTROL,
                              reg_read(ctx, CFG_CLOCK_CONTROL) | (clkrun_high(ctx) ? 0x600000 : 0x400000));
    }
    if (family_in(ctx, FAMILY_0, FAMILY_1, FAMILY_2, FAMILY_3, FAMILY_7)) fw_write_reset_signature(ctx);
    function_state_restore(ctx);
    if (family_in(ctx, FAMILY_3, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A, FAMILY_B, FAMILY_C)) {
        reg_write(ctx, REG_MISC_CONFIG, reg_read(ctx, REG_MISC_CONFIG) | 0x4000000);
        stall(3, 40);
    }
    if ((ctx->chip_rev_id & 0xFF00) == 0x2100 && ctx->msi_cap != 0) {
        const ULONG mirror = ctx->msi_cap + MSI_CAP_DATA_64;
        reg_write(ctx, mirror, reg_read(ctx, mirror) | 0x34000000);
    }
    if (!family_in(ctx, FAMILY_7, FAMILY_C) && !ctx->serdes) {
        phy_set(ctx, PHY_AUX_CONTROL, 0x7007);
        ULONG aux = 0;
        (void)phy_read(ctx, PHY_AUX_CONTROL, &aux);
        aux = keyword_enabled(ctx->kw_Gradeline) ? (aux | 0x10) : (aux & ~0x10u);
        phy_set(ctx, PHY_AUX_CONTROL, aux | 0x8000);
    }
    write_fibre_request(ctx);
    fw_poll_boot_done(ctx);
    if (!family_c(ctx)) {
        const ULONG state = ctx->wol_capable ? kDriverStateWake : kDriverStateUnloaded;
        reg_write(ctx, REG_DIRECT_DRIVER_STATE, state);
        mproc_notify_driver_state(ctx, state);
    }
}

// The LED control register.
void led_for_shutdown(AdapterContext* ctx) {
    if (family_in(ctx, FAMILY_0, FAMILY_7)) {
        reg_write(ctx, REG_LED_CONTROL, 0x800);
    } else if (chip_family(ctx) == FAMILY_TROMBI && chip_revision(ctx) <= 2) {
        reg_write(ctx, REG_LED_CONTROL, 0);
    } else if (family_in(ctx, FAMILY_1, FAMILY_2, FAMILY_3, FAMILY_8, FAMILY_9)) {
        reg_write(ctx, REG_LED_CONTROL, ctx->kw_LedMode == 2 ? 0x1000 : 0x800);
    } else {
        // Left as it is: the LED override's toggle puts back what the register holds now.
        ctx->private_oid.led_saved = reg_read(ctx, REG_LED_CONTROL);
    }
}

// The MAC set up to wake on a magic packet. Returns the power-management control word it read.
ULONG wake_mac_setup(AdapterContext* ctx) {
    const ULONG control = ctx->pm_cap != 0 ? reg_read(ctx, ctx->pm_cap + PM_CAP_CONTROL_STATUS) : 0;
    ULONG mode = MAC_MODE_PORT_MII;
    if (ctx->serdes) mode = multi_function_gen(ctx) ? kPortModeTbiMultiFunction : MAC_MODE_PORT_TBI;
    mode |= MAC_MODE_MAGIC_PACKET;
    if (chip_has_mproc(ctx)) mode |= MAC_MODE_MANAGEMENT;
    if (!tbi_wol(ctx)) {
        if (!family_in(ctx, FAMILY_7, FAMILY_HOSKA)) mode |= MAC_MODE_LINK_POLARITY;
        else if (chip_family(ctx) == FAMILY_7 && (ctx->kw_LedMode == 2 || ctx->kw_WolSpeed == LINK_SPEED_10)) {
            mode |= MAC_MODE_LINK_POLARITY;
        }
    }
    if (!ctx->phy_absent) reg_write(ctx, REG_MAC_MODE, mode);
    phy_apd_override_begin(ctx);
    reg_write(ctx, REG_RX_MODE, 0x102);
    phy_apd_override_end(ctx);
    return control;
}

// The three output sequences of register 0x6808.
void outputs_write(AdapterContext* ctx, ULONG g, ULONG a, ULONG b, ULONG c) {
    reg_write(ctx, REG_LOCAL_CONTROL, g | a);
    stall(1, 100);
    reg_write(ctx, REG_LOCAL_CONTROL, g | b);
    stall(3, 100);
    reg_write(ctx, REG_LOCAL_CONTROL, g | c);
    stall(1, 40);
}

void aux_power_switch(AdapterContext* ctx, bool keep_power, bool allow_s2) {
    if (ctx->power_flag_b58) return;
    const ULONG g = (ctx->local_ctrl_saved & 0xFFFE07FF) | (reg_read(ctx, REG_LOCAL_CONTROL) & 0x80);
    if (!keep_power) outputs_write(ctx, g, 0x9000, 0x1000, 0x9000);
    else if (allow_s2 && chip_family(ctx) == FAMILY_CASKO && ctx->strap_bits == 0xC000)
        outputs_write(ctx, g, 0xF800, 0x1F800, 0x1B800);
    else outputs_write(ctx, g, 0x1B800, 0x1F800, 0xF800);
}

// Clears bit 0 (driver running) of this function's status field.
void function_running_clear(AdapterContext* ctx) {
    ULONG state = 0;
    function_state_get(ctx, &state);
    function_state_set(ctx, state & ~0x1u);
}

// Switches auxiliary power unless another function of the device is running. With shared function states it takes
// the hardware lock around reading them and clearing this function's running bit.
void aux_power_switch_alone(AdapterContext* ctx, bool shared_states, bool keep_power, bool allow_s2) {
    bool others_running = false;
    if (shared_states) {
        (void)hw_lock_acquire(ctx);
        ULONG others = 0;
        other_function_states_read(ctx, &others);
        others_running = (others & 0x1) != 0;
    }
    if (!others_running) aux_power_switch(ctx, keep_power, allow_s2);
    if (shared_states) {
        function_running_clear(ctx);
        hw_lock_release(ctx);
    }
}

// Auxiliary power through the general-purpose outputs; takes the hardware lock on the chips whose functions
// share their states. Returns false when the clock step is skipped.
bool aux_power(AdapterContext* ctx, bool armed, bool other_needs_power) {
    const bool keep_power = armed || other_needs_power;
    if (tbi_wol(ctx)) {
        mac_address_program(ctx, ctx->mac_addr);
        if (ctx->nvram_write_protect) return false;
        aux_power_switch_alone(ctx, multi_function_gen(ctx), keep_power, false);
        return false;
    }
    if (chip_family(ctx) == FAMILY_2 && !asf_on(ctx) && ctx->serdes &&
        !(ctx->pci_device_id == sarv_ids::kPciClockSkipDevice &&
          ctx->pci_subsystem_vendor_id == sarv_ids::kVendorId &&
          ctx->pci_subsystem_id == sarv_ids::kPciClockSkipSubsystem)) {
        reg_write(ctx, REG_SERDES_CONFIG_2, reg_read(ctx, REG_SERDES_CONFIG_2) | 0x8000);
        reg_write(ctx, REG_SERDES_CONFIG, reg_read(ctx, REG_SERDES_CONFIG) | 0x8000);
    }
    if (ctx->nvram_write_protect) return true;
    if (family_in(ctx, FAMILY_0, FAMILY_7)) {
        reg_write(ctx, REG_LOCAL_CONTROL,
                  ctx->local_ctrl_saved | (reg_read(ctx, REG_LOCAL_CONTROL) & 0x80) | 0xF800);
        stall(1, 40);
        return true;
    }
    aux_power_switch_alone(ctx, has_function_states(ctx), keep_power, true);
    return true;
}

void clock_write(AdapterContext* ctx, bool write, ULONG value) {
    if (!write) return;
    if (family_in(ctx, FAMILY_1, FAMILY_2, FAMILY_8, FAMILY_9)) reg_write_no_readback(ctx, CFG_CLOCK_CONTROL, value);
    else reg_write(ctx, CFG_CLOCK_CONTROL, value);
}

// The PCI clock slowed down ("TbiWol" off).
void clock_slow_down(AdapterContext* ctx) {
    bool write = true;
    if (asf_on(ctx) && later_without_3(ctx)) write = false;
    if (sarv_ids::listed(sarv_ids::kPciClockKeptDevices, static_cast<std::uint16_t>(ctx->pci_device_id))) {
        write = false;
    }
    if (asf_on(ctx)) mac_address_program(ctx, ctx->mac_addr);
    const ULONG family = chip_family(ctx);
    const bool pcie = chip_is_pcie_gen(ctx);
    const ULONG f3 = family3_clock(ctx);
    const ULONG speed = ctx->kw_WolSpeed;
    if (speed == LINK_SPEED_10 && !asf_on(ctx)) {
        if (family_in(ctx, FAMILY_0, FAMILY_7)) clock_write(ctx, write, 0x1C00);
        else if (family == FAMILY_2) clock_write(ctx, write, 0x3000);
        else if (family == FAMILY_3) clock_write(ctx, write, f3);
        else if (family_in(ctx, FAMILY_1, FAMILY_8, FAMILY_9)) clock_write(ctx, write, 0x1000);
        else if (pcie) {
            clock_write(ctx, write, 0x6180000);
            clock_write(ctx, write, 0x6181000);
        }
        stall(1, 40);
    } else if (speed == LINK_SPEED_100 || speed == LINK_SPEED_10) {
        ULONG values[3] = {0x1000, 0x1000, 0x1000};  // families 8 and 9
        if (family_in(ctx, FAMILY_0, FAMILY_7)) values[0] = 0x1C00, values[1] = 0x41C00, values[2] = 0x40C00;
        else if (family_in(ctx, FAMILY_1, FAMILY_2)) values[0] = 0x1000, values[1] = 0x41000, values[2] = 0x40000;
        else if (family == FAMILY_3) values[0] = f3, values[1] = f3 | 0x1000, values[2] = f3 | 0x1000;
        else if (pcie) values[0] = 0x6180000, values[1] = 0x6181000, values[2] = 0x6181000;
        for (ULONG value : values) {
            clock_write(ctx, write, value);
            stall(1, 40);
        }
    } else if (speed == LINK_SPEED_1000) {
        clock_write(ctx, write, pcie ? 0x6180000 : 0x1000);
        stall(1, 40);
        clock_write(ctx, write, pcie ? 0x6181000 : 0x1000);
        stall(2, 40);
    } else {
        stall(1, 40);
    }
}

}  // namespace

// Runs at PASSIVE_LEVEL, alone on the adapter (shutdown); takes the chip locks around the shared state.
void power_down(AdapterContext* ctx) {
    const bool armed = ctx->wol_capable || asf_on(ctx);
    bool other_needs_power = false;

    // No DPC still runs once the adapter reads as powered down.
    KeFlushQueuedDpcs();
    ctx->powered_down = 1;
    shared_store(ctx->AdapterState, ADAPTER_STATE_POWERED_DOWN);

    // Bus settings for family 3 and clock control.
    if (chip_family(ctx) == FAMILY_3 || keyword_enabled(ctx->kw_ClockControl)) bus_settings(ctx);

    // With the memory space off nothing below can reach the chip: tell the boot code and leave.
    ULONG command = 0;
    (void)pci_config_read32(ctx, PCI_COMMAND_OFFSET, &command);
    if (!(command & kCommandMemorySpace)) {
        if (family_c(ctx)) return;
        nic_mem_write(ctx, NIC_BOOT_MAILBOX, 0);
        nic_mem_write(ctx, NIC_MANAGEMENT_COMMAND, 0);
        if (!ctx->mproc_enabled) nic_mem_write(ctx, NIC_DRIVER_STATE, kDriverStateUnloaded);
        mproc_notify_driver_state(ctx, kDriverStateUnloaded);
        return;
    }

    // What the return from power-down restores, and the wake word for the boot code.
    ctx->saved_autoneg_disable = ctx->kw_DisableAutoNeg;
    ctx->wol_link_mode = 1;
    ctx->saved_media_setting = ctx->speed_duplex_setting;
    const ULONG wake_word = (ULONG{sarv_ids::kWakeMailboxSignature} << 16) |
                            (ctx->wol_capable ? WAKE_MAILBOX_SHUTDOWN | WAKE_MAILBOX_MAGIC_PACKET
                                              : WAKE_MAILBOX_SHUTDOWN);

    // This function's power state beside the other functions' (they may still need power).
    if (has_function_states(ctx)) {
        ULONG state = 0;
        function_state_get(ctx, &state);
        state &= 0x3;
        if (armed) state |= 0x2;
        function_state_set(ctx, state);
        ULONG others = 0;
        other_function_states_read(ctx, &others);
        other_needs_power = (others & 0x2) != 0;
    }

    // The wake speed and the link for it.
    choose_wake_speed(ctx, armed);
    wake_link_setup(ctx);

    // The Hoska B0 PHY at 10 Mb/s wake speed.
    if (hoska(ctx) && ctx->phy_id == sarv_ids::kPhyHoskaGigB0 &&
        ctx->kw_WolSpeed == LINK_SPEED_10) {
        phy_set(ctx, PHY_AUX_CONTROL, 0x0C00);
        phy_dsp_write(ctx, 0x0FF0, 0x2000);
        phy_set(ctx, PHY_AUX_CONTROL, 0x0400);
    }

    if (chip_is_early_gen(ctx)) {
        phy_set(ctx, PHY_AUX_CONTROL, 0x005A);
        stall(1, 40);
    }

    // The wake word to the boot code, and the driver state.
    if (chip_is_early_gen(ctx)) nic_mem_write(ctx, NIC_WAKE_MAILBOX, wake_word);
    else reg_write(ctx, REG_DIRECT_WAKE_MAILBOX, wake_word);
    mproc_update_driver_state(ctx);

    // Blocks stopped, the PHY fixed up and powered down.
    blocks_stop(ctx);
    phy_link_fixup(ctx);
    phy_power_down(ctx, armed);

    // The management firmware takes the chip over, or learns it runs alone.
    if (asf_on(ctx)) {
        management_handover(ctx);
    } else if (!family_c(ctx)) {
        reg_write(ctx, REG_DIRECT_DRIVER_STATE, kDriverStateNoAsf);
        mproc_notify_driver_state(ctx, kDriverStateNoAsf);
    }

    // LEDs, and the MAC for wake when it is armed.
    led_for_shutdown(ctx);
    const ULONG control = ctx->wol_capable ? wake_mac_setup(ctx) : 0;

    // Auxiliary power, and slower clocks when it is on.
    if (aux_power(ctx, armed, other_needs_power) && !tbi_wol(ctx)) clock_slow_down(ctx);

    if (asf_on(ctx) && !family_c(ctx) && later_without_3(ctx)) {
        nic_mem_write(ctx, NIC_DRIVER_STATE, nic_mem_read(ctx, NIC_DRIVER_STATE) | 0x80000000);
    }

    // D3hot, PME status cleared, PME enabled when wake is armed.
    if (ctx->pm_cap != 0) {
        const ULONG value = control | PM_PME_STATUS | PM_STATE_D3_HOT | (armed ? PM_PME_ENABLE : 0);
        if (family_in(ctx, FAMILY_0, FAMILY_1, FAMILY_2, FAMILY_3, FAMILY_7) || ctx->chip_rev_id == 0x4000) {
            reg_write(ctx, ctx->pm_cap + PM_CAP_CONTROL_STATUS, value);
        } else {
            pci_config_write32(ctx, ctx->pm_cap + PM_CAP_CONTROL_STATUS, value);
        }
    }
    stall(24, 40);
}
