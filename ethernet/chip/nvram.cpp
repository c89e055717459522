// NVRAM read path: arbitration with the boot code (and its recovery), access enable, paged addresses, EEPROM.
#include "chip/nvram.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/regs_cpu.h"
#include "chip/regs_host.h"
#include "chip/regs_nvram.h"
#include "platform/time.h"

namespace {

constexpr ULONG ARB_POLLS = 10000;
constexpr ULONG ARB_POLL_US = 50;
constexpr ULONG READ_POLLS = 8000;
constexpr ULONG READ_POLL_US = 10;

ULONG byte_swap(ULONG value) {
    return (value >> 24) | ((value >> 8) & 0xff00) | ((value << 8) & 0xff0000) | (value << 24);
}

bool uses_serial_eeprom(const AdapterContext* ctx) { return family_in(ctx, FAMILY_0, FAMILY_7); }

// Families 4, 6, 8-0xc and the ten newer gate NVRAM access through register 0x7024 unless configuration 1 bit 27.
bool uses_access_register(AdapterContext* ctx) {
    if (!(family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A, FAMILY_B, FAMILY_C) ||
          chip_is_newer_gen(ctx)))
        return false;
    return (reg_read(ctx, REG_NVRAM_CONFIG1) & (1u << 27)) == 0;
}

bool processor_halted(AdapterContext* ctx) {
    if ((reg_read(ctx, REG_CPU_A_MODE) & CPU_MODE_HALT) != 0) return true;
    return chip_is_early_gen(ctx) && (reg_read(ctx, REG_CPU_B_MODE) & CPU_MODE_HALT) != 0;
}

// Waits up to 1000 x 1 us for the command register to show idle and done.
void wait_idle_done(AdapterContext* ctx) {
    for (ULONG i = 0; i < 1000; ++i) {
        const ULONG command = reg_read(ctx, REG_NVRAM_COMMAND);
        if ((command & NVRAM_CMD_BUSY) == 0 && (command & NVRAM_CMD_DONE) != 0) return;
        KeStallExecutionProcessor(1);
    }
}

void release_arbitration(AdapterContext* ctx) { reg_write(ctx, REG_NVRAM_ARBITRATION, NVRAM_ARB_WITHDRAW); }

bool acquire_arbitration_for_read(AdapterContext* ctx) {
    reg_write(ctx, REG_NVRAM_ARBITRATION, NVRAM_ARB_REQUEST);
    for (ULONG poll = 0; poll < ARB_POLLS; ++poll) {
        if ((reg_read(ctx, REG_NVRAM_ARBITRATION) & NVRAM_ARB_GRANTED) != 0) return true;
        KeStallExecutionProcessor(ARB_POLL_US);
    }
    // The boot code holds the NVRAM while its processor is halted: end its command and take its grant away.
    if (processor_halted(ctx) && (reg_read(ctx, REG_NVRAM_ARBITRATION) & NVRAM_ARB_BOOTCODE_GRANTED) != 0) {
        for (ULONG i = 0; i < 1000 && (reg_read(ctx, REG_NVRAM_COMMAND) & NVRAM_CMD_BUSY) != 0; ++i) {
            KeStallExecutionProcessor(1);
        }
        if (uses_access_register(ctx)) {
            reg_write(ctx, REG_NVRAM_ACCESS, reg_read(ctx, REG_NVRAM_ACCESS) | 1);
        }
        reg_write(ctx, REG_NVRAM_COMMAND, NVRAM_CMD_END_PENDING);
        wait_idle_done(ctx);
        reg_write(ctx, REG_NVRAM_ARBITRATION, NVRAM_ARB_WITHDRAW_BOOTCODE);
    }
    for (int i = 0; i < 3; ++i) KeStallExecutionProcessor(10);
    if ((reg_read(ctx, REG_NVRAM_ARBITRATION) & NVRAM_ARB_GRANTED) != 0) return true;
    release_arbitration(ctx);
    return false;
}

void access_enable(AdapterContext* ctx, bool enable) {
    if (!uses_access_register(ctx)) return;
    const ULONG access = reg_read(ctx, REG_NVRAM_ACCESS);
    reg_write(ctx, REG_NVRAM_ACCESS, enable ? (access | 1) : (access & ~3u));
}

bool translated_read(AdapterContext* ctx) {
    const ULONG c1 = reg_read(ctx, REG_NVRAM_CONFIG1);
    const ULONG type = c1 & 0x3c00003;
    const bool flash = (c1 & 1) != 0;
    const bool page_addressing = (c1 & (1u << 25)) != 0;
    auto type_in = [type](ULONG low, ULONG high) { return type >= low && type <= high; };
    const ULONG family = chip_family(ctx);
    if (family_in(ctx, FAMILY_1, FAMILY_2, FAMILY_3)) {
        return flash && (page_addressing || ((c1 & 2) != 0 && (c1 & (1u << 24)) == 0));
    }
    if (family_in(ctx, FAMILY_4, FAMILY_5, FAMILY_8, FAMILY_9, FAMILY_HOSKA)) {
        return flash && page_addressing && (c1 & 0x3000003) != 0x3000001;
    }
    if (family == FAMILY_6) return type == 0x2000001 || type == 0x2000003;
    if (family_in(ctx, FAMILY_A, FAMILY_B, FAMILY_C, FAMILY_TROMBI)) {
        return type == 0x2000003 || type_in(0x3400000, 0x3400002);
    }
    if (family == FAMILY_CASKO) {
        return type == 0x1000000 || type == 0x1800000 || type == 0x3000000 || type == 0x3800000;
    }
    if (family == FAMILY_LEFFA) return type_in(0x1800000, 0x1800002);
    if (family_in(ctx, FAMILY_VORSK, FAMILY_TOVAK, FAMILY_RUVIK)) {
        return type == 0x2000003 || type_in(0x3400000, 0x3400002) ||
               (type_in(0x400000, 0x400002) && ((c1 >> 28) & 7) == 5);
    }
    return false;  // Velka, Pirel and Dunmo address their parts linearly
}

}  // namespace

void nvram_interface_setup(AdapterContext* ctx) {
    reg_write(ctx, REG_SEEPROM_ADDRESS, SEEPROM_SETUP);
    KeStallExecutionProcessor(100);
    reg_write(ctx, REG_LOCAL_CONTROL, reg_read(ctx, REG_LOCAL_CONTROL) | LOCAL_CONTROL_AUTO_SEEPROM);
    if (!uses_serial_eeprom(ctx)) {
        const ULONG c1 = reg_read(ctx, REG_NVRAM_CONFIG1);
        if ((c1 & 1) == 0) reg_write(ctx, REG_NVRAM_CONFIG1, c1 & ~0x80000000u);
    }
    KeStallExecutionProcessor(100);
    ctx->nvram_if_ready = 1;
}

ULONG nvram_read_address(AdapterContext* ctx, ULONG address) {
    if (!translated_read(ctx)) return address;
    return (address / 264) * 512 + address % 264;
}

ULONG nvram_read(AdapterContext* ctx, ULONG address, ULONG* word) {
    if (uses_serial_eeprom(ctx)) return seeprom_read(ctx, address, word);
    // Each operation asks the boot code to pause at most once when it stops answering (revision 0xa000).
    ctx->stable_read_unanswered = 0;
    if (!acquire_arbitration_for_read(ctx)) return 1;
    access_enable(ctx, true);
    const ULONG status = reg_read(ctx, REG_NVRAM_COMMAND);
    if ((status & NVRAM_CMD_BUSY) != 0 || (status & NVRAM_CMD_LAST) == 0) {
        wait_idle_done(ctx);
        reg_write(ctx, REG_NVRAM_COMMAND, NVRAM_CMD_END_PENDING);
        wait_idle_done(ctx);
    }
    reg_write(ctx, REG_NVRAM_ADDRESS, nvram_read_address(ctx, address) & 0xffffff);
    reg_write(ctx, REG_NVRAM_COMMAND, NVRAM_CMD_READ);
    ULONG result = 1;
    for (ULONG poll = 0; poll < READ_POLLS; ++poll) {
        KeStallExecutionProcessor(READ_POLL_US);
        const ULONG command = reg_read(ctx, REG_NVRAM_COMMAND);
        if ((command & NVRAM_CMD_DONE) != 0 && (command & NVRAM_CMD_BUSY) == 0) {
            KeStallExecutionProcessor(READ_POLL_US);
            *word = byte_swap(reg_read(ctx, REG_NVRAM_READ_DATA));
            result = 0;
            break;
        }
    }
    access_enable(ctx, false);
    release_arbitration(ctx);
    return result;
}

ULONG seeprom_read(AdapterContext* ctx, ULONG address, ULONG* word) {
    if (address > SEEPROM_LIMIT) return 1;
    ctx->local_ctrl_saved |= LOCAL_CONTROL_AUTO_SEEPROM;
    reg_write(ctx, REG_LOCAL_CONTROL, reg_read(ctx, REG_LOCAL_CONTROL) | LOCAL_CONTROL_AUTO_SEEPROM);
    const ULONG keep = reg_read(ctx, REG_SEEPROM_ADDRESS) & SEEPROM_KEEP;
    reg_write(ctx, REG_SEEPROM_ADDRESS,
              ((address >> 16) << 26) | (address & 0xfffc) | keep | SEEPROM_READ | SEEPROM_START);
    for (ULONG poll = 0; poll < READ_POLLS; ++poll) {
        if ((reg_read(ctx, REG_SEEPROM_ADDRESS) & SEEPROM_COMPLETE) != 0) {
            *word = reg_read(ctx, REG_SEEPROM_DATA);
            return 0;
        }
        KeStallExecutionProcessor(READ_POLL_US);
    }
    return 1;
}
