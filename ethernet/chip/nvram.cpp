// NVRAM access: arbitration with the boot code (and its recovery), access enable, paged reads and writes, EEPROM, OTP.
#include "chip/nvram.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/chip_reset.h"
#include "chip/regs_cpu.h"
#include "chip/regs_host.h"
#include "chip/regs_nvram.h"
#include "platform/time.h"

#include <initializer_list>
#include <utility>

namespace {

// Arbitration: 10,000 polls x 50 us, up to 0.5 s.
constexpr ULONG ARB_POLLS = 10000;
constexpr ULONG ARB_POLL_US = 50;
// Read completion: 8,000 polls x 10 us, up to 80 ms.
constexpr ULONG READ_POLLS = 8000;
constexpr ULONG READ_POLL_US = 10;
// Write command completion: 100,000 polls x 5 us, up to 0.5 s per command.
constexpr ULONG WRITE_POLLS = 100000;
constexpr ULONG WRITE_POLL_US = 5;
// OTP status: 5,000 polls x 10 us, up to 50 ms.
constexpr ULONG OTP_POLLS = 5000;
constexpr ULONG OTP_POLL_US = 10;
constexpr ULONG WORD_RETRIES = 8;     // reads of one word before a run of words gives up
// Bytes a page rewrite accepts, 64 words, so a run with an unaligned start spans at most two
// pages.
constexpr ULONG PAGE_REWRITE_LIMIT = 256;
constexpr ULONG PAGE_WORDS = 64;

// Reverses the byte order, turning 0x11223344 into 0x44332211; applied to every word read from or
// written to the NVRAM data registers, so writes and reads agree.
ULONG byte_swap(ULONG value) {
    return (value >> 24) | ((value >> 8) & 0xff00) | ((value << 8) & 0xff0000) | (value << 24);
}

// Families 0 and 7 use the serial EEPROM registers instead of the NVRAM command interface, with no
// arbitration.
bool uses_serial_eeprom(const AdapterContext* ctx) { return family_in(ctx, FAMILY_0, FAMILY_7); }

// Families 4, 6, 8-0xc and the ten newer gate NVRAM access through register 0x7024 unless configuration 1 bit 27.
bool uses_access_register(AdapterContext* ctx) {
    if (!(family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_8, FAMILY_9, FAMILY_A, FAMILY_B, FAMILY_C) ||
          chip_is_newer_gen(ctx)))
        return false;
    return (reg_read(ctx, REG_NVRAM_CONFIG1) & (1u << 27)) == 0;
}

bool processor_halted(AdapterContext* ctx) {
    // Processor B's halt bit counts only on the early generation.
    if ((reg_read(ctx, REG_CPU_A_MODE) & CPU_MODE_HALT) != 0) return true;
    return chip_is_early_gen(ctx) && (reg_read(ctx, REG_CPU_B_MODE) & CPU_MODE_HALT) != 0;
}

// Waits up to 1000 x 1 us for the command register to show idle and done.
void wait_idle_done(AdapterContext* ctx) {
    for (ULONG i = 0; i < 1000; ++i) {
        const ULONG command = reg_read(ctx, REG_NVRAM_COMMAND);
        // After 1 ms the function returns without reporting anything, and callers carry on.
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
        // Waits up to 1 ms for the boot code's command to stop being busy before ending it.
        for (ULONG i = 0; i < 1000 && (reg_read(ctx, REG_NVRAM_COMMAND) & NVRAM_CMD_BUSY) != 0; ++i) {
            KeStallExecutionProcessor(1);
        }
        if (uses_access_register(ctx)) {
            // Access bit 0 is set before the end-pending command, as for the driver's own reads.
            reg_write(ctx, REG_NVRAM_ACCESS, reg_read(ctx, REG_NVRAM_ACCESS) | 1);
        }
        reg_write(ctx, REG_NVRAM_COMMAND, NVRAM_CMD_END_PENDING);
        wait_idle_done(ctx);
        reg_write(ctx, REG_NVRAM_ARBITRATION, NVRAM_ARB_WITHDRAW_BOOTCODE);
    }
    // Three 10 us pauses let the grant pass to the driver after the boot code's grant was
    // withdrawn; a grant that came in late after the poll loop is also caught here.
    for (int i = 0; i < 3; ++i) KeStallExecutionProcessor(10);
    if ((reg_read(ctx, REG_NVRAM_ARBITRATION) & NVRAM_ARB_GRANTED) != 0) return true;
    // On failure the request is withdrawn here, so callers have nothing to release.
    release_arbitration(ctx);
    return false;
}

void access_enable(AdapterContext* ctx, bool enable) {
    if (!uses_access_register(ctx)) return;
    const ULONG access = reg_read(ctx, REG_NVRAM_ACCESS);
    // Enabling sets bit 0; disabling clears bits 0 and 1, since writes set both.
    reg_write(ctx, REG_NVRAM_ACCESS, enable ? (access | 1) : (access & ~3u));
}

// Tells whether reads are translated from 264-byte pages into a 512-byte stride, decided per
// family from configuration 1.
bool translated_read(AdapterContext* ctx) {
    const ULONG c1 = reg_read(ctx, REG_NVRAM_CONFIG1);
    // Bits 0-1 and 22-25 make up the part type compared below.
    const ULONG type = c1 & 0x3c00003;
    const bool flash = (c1 & 1) != 0;
    const bool page_addressing = (c1 & (1u << 25)) != 0;
    auto type_in = [type](ULONG low, ULONG high) { return type >= low && type <= high; };
    const ULONG family = chip_family(ctx);
    if (family_in(ctx, FAMILY_1, FAMILY_2, FAMILY_3)) {
        // Families 1-3: a flash part (bit 0) with page addressing (bit 25), or with bit 1 set and
        // bit 24 clear.
        return flash && (page_addressing || ((c1 & 2) != 0 && (c1 & (1u << 24)) == 0));
    }
    if (family_in(ctx, FAMILY_4, FAMILY_5, FAMILY_8, FAMILY_9, FAMILY_HOSKA)) {
        // In these families, bits 24-25 and 0-1 reading 0x3000001 keep a flash part untranslated.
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
    // The serial EEPROM address setup and automatic access come first; the ready flag is set only
    // after the second 100 us pause.
    reg_write(ctx, REG_SEEPROM_ADDRESS, SEEPROM_SETUP);
    KeStallExecutionProcessor(100);
    reg_write(ctx, REG_LOCAL_CONTROL, reg_read(ctx, REG_LOCAL_CONTROL) | LOCAL_CONTROL_AUTO_SEEPROM);
    if (!uses_serial_eeprom(ctx)) {
        const ULONG c1 = reg_read(ctx, REG_NVRAM_CONFIG1);
        // On parts other than the serial EEPROM, bit 31 of configuration 1 is cleared, and only
        // when bit 0 is clear.
        if ((c1 & 1) == 0) reg_write(ctx, REG_NVRAM_CONFIG1, c1 & ~0x80000000u);
    }
    KeStallExecutionProcessor(100);
    ctx->nvram_if_ready = 1;
}

ULONG nvram_read_address(AdapterContext* ctx, ULONG address) {
    if (!translated_read(ctx)) return address;
    // Translated: 600 is byte 72 of page 2 and becomes 2 x 512 + 72 = 1096; an untranslated
    // address comes back unchanged.
    return (address / 264) * 512 + address % 264;
}

namespace {
ULONG nvram_read_one(AdapterContext* ctx, ULONG address, ULONG* word);
}  // namespace

ULONG nvram_read(AdapterContext* ctx, ULONG address, ULONG* word) {
    // Each operation asks the boot code to pause at most once when it stops answering (revision 0xa000).
    ctx->stable_read_unanswered = 0;
    return nvram_read_one(ctx, address, word);
}

namespace {

// Arbitration, access, and an operation left pending ended; false when arbitration is not granted.
bool begin_read(AdapterContext* ctx) {
    // When arbitration fails, acquire_arbitration_for_read has already withdrawn the request, so
    // there is nothing to undo.
    if (!acquire_arbitration_for_read(ctx)) return false;
    access_enable(ctx, true);
    const ULONG status = reg_read(ctx, REG_NVRAM_COMMAND);
    // A command that is busy or lacks its last flag counts as left pending and is ended before the
    // driver's own read.
    if ((status & NVRAM_CMD_BUSY) != 0 || (status & NVRAM_CMD_LAST) == 0) {
        wait_idle_done(ctx);
        reg_write(ctx, REG_NVRAM_COMMAND, NVRAM_CMD_END_PENDING);
        wait_idle_done(ctx);
    }
    return true;
}

// One word, arbitration included, without starting a new operation's pause budget.
ULONG nvram_read_one(AdapterContext* ctx, ULONG address, ULONG* word) {
    // Families 0 and 7 skip arbitration and translation; the serial EEPROM reader takes the
    // address as it is.
    if (uses_serial_eeprom(ctx)) return seeprom_read(ctx, address, word);
    if (!begin_read(ctx)) return 1;
    reg_write(ctx, REG_NVRAM_ADDRESS, nvram_read_address(ctx, address) & 0xffffff);
    reg_write(ctx, REG_NVRAM_COMMAND, NVRAM_CMD_READ);
    ULONG result = 1;
    for (ULONG poll = 0; poll < READ_POLLS; ++poll) {
        KeStallExecutionProcessor(READ_POLL_US);
        const ULONG command = reg_read(ctx, REG_NVRAM_COMMAND);
        if ((command & NVRAM_CMD_DONE) != 0 && (command & NVRAM_CMD_BUSY) == 0) {
            // A further 10 us after done before the data register is read.
            KeStallExecutionProcessor(READ_POLL_US);
            *word = byte_swap(reg_read(ctx, REG_NVRAM_READ_DATA));
            result = 0;
            break;
        }
    }
    // Access and arbitration are given back after both success and time-out; on a time-out *word
    // is left unwritten and 1 is returned.
    access_enable(ctx, false);
    release_arbitration(ctx);
    return result;
}

}  // namespace

ULONG seeprom_read(AdapterContext* ctx, ULONG address, ULONG* word) {
    // Addresses past SEEPROM_LIMIT return 1 with no register written.
    if (address > SEEPROM_LIMIT) return 1;
    // The auto-access bit also goes into ctx->local_ctrl_saved, so the saved copy of the local
    // control register keeps it.
    ctx->local_ctrl_saved |= LOCAL_CONTROL_AUTO_SEEPROM;
    reg_write(ctx, REG_LOCAL_CONTROL, reg_read(ctx, REG_LOCAL_CONTROL) | LOCAL_CONTROL_AUTO_SEEPROM);
    const ULONG keep = reg_read(ctx, REG_SEEPROM_ADDRESS) & SEEPROM_KEEP;
    // Address bits 16 and up move to bit 26 and up, bits 2-15 stay and the byte offset is dropped:
    // 0x10006 becomes 1 << 26 | 0x4.
    reg_write(ctx, REG_SEEPROM_ADDRESS,
              ((address >> 16) << 26) | (address & 0xfffc) | keep | SEEPROM_READ | SEEPROM_START);
    // A time-out after 8,000 polls returns 1 and leaves *word as it was.
    for (ULONG poll = 0; poll < READ_POLLS; ++poll) {
        if ((reg_read(ctx, REG_SEEPROM_ADDRESS) & SEEPROM_COMPLETE) != 0) {
            *word = reg_read(ctx, REG_SEEPROM_DATA);
            return 0;
        }
        KeStallExecutionProcessor(READ_POLL_US);
    }
    return 1;
}

namespace {

// How a part takes writes (from the family and configuration 1).
struct NvramPartClass {
    // Bytes per page as the part is addressed: 264, 256, 512 or 4.
    ULONG page_size;
    // When set, bursts also open at page starts and close at page ends.
    bool buffered;
    // Write addresses pass through translate_write.
    bool translated;
    bool flash;         // configuration 1 bit 0 set while writing
    bool unlock;        // write-enable commands before bursts
    bool page_rewrite;  // read, erase and rewrite whole pages
};

// True when type equals one of the singles or lies inside one of the inclusive low-high pairs.
bool type_among(ULONG type, std::initializer_list<ULONG> singles,
                std::initializer_list<std::pair<ULONG, ULONG>> ranges = {}) {
    for (ULONG value : singles) {
        if (type == value) return true;
    }
    for (const auto& [low, high] : ranges) {
        if (type >= low && type <= high) return true;
    }
    return false;
}

NvramPartClass part_class(AdapterContext* ctx, ULONG c1) {
    const ULONG type = c1 & 0x3c00003;
    // Families that match no branch, and types that no list names, keep this default: 264-byte
    // pages, not flash, not buffered, no unlock, no page rewrite.
    NvramPartClass cls{264, false, false, false, false, false};
    auto listed = [&cls](ULONG page, bool buffered, bool translated, bool unlock) {
        // Every listed part gets configuration 1 bit 0 set while it is written, and is written by
        // bursts rather than by page rewrite.
        cls = NvramPartClass{page, buffered, translated, true, unlock, false};
    };
    if (family_in(ctx, FAMILY_1, FAMILY_2, FAMILY_3, FAMILY_4, FAMILY_5, FAMILY_8, FAMILY_9, FAMILY_HOSKA)) {
        const ULONG pattern = c1 & 0x3000003;
        // These families take the write mode straight from configuration 1 bits 0, 1 and 25, and
        // then two patterns override it.
        cls.flash = (c1 & 1) != 0;
        cls.buffered = (c1 & 2) != 0;
        cls.translated = (c1 & (1u << 25)) != 0;
        if (pattern == 0x1000003) {
            cls.buffered = false;
            cls.translated = false;
            cls.page_size = 256;
            // Pattern 0x1000003 selects whole-page rewrites of 256 bytes.
            cls.page_rewrite = true;
        } else if (pattern == 0x3000001) {
            cls.page_size = 256;
            cls.buffered = true;
            cls.translated = false;
            cls.unlock = true;
        }
        // In families 1-3 any buffered part is translated, whatever the pattern set.
        if (family_in(ctx, FAMILY_1, FAMILY_2, FAMILY_3) && cls.buffered) cls.translated = true;
        return cls;
    }
    if (family_in(ctx, FAMILY_6, FAMILY_A, FAMILY_B, FAMILY_C, FAMILY_TROMBI)) {
        const bool six = chip_family(ctx) == FAMILY_6;
        if (six ? type_among(type, {0x2000001, 0x2000003})
                : type_among(type, {0x2000003}, {{0x3400000, 0x3400002}})) {
            listed(264, true, true, false);
        } else if (type == 3) {
            listed(264, true, false, false);
        } else if (type_among(type, {0x3000001, 0x1000001}, {{0x2400000, 0x2400002}})) {
            listed(256, true, false, true);
        } else if (six && type_among(type, {}, {{0x400000, 0x400002}})) {
            listed(256, false, false, false);
            // Among these families, only family 6 has a type written by page rewrites.
            cls.page_rewrite = true;
        }
        return cls;
    }
    if (chip_is_multi_function(ctx)) {
        if (type_among(type, {0x1400001, 0x1400003, 0x3400000}, {{0x1000000, 0x1000003}, {0x1c00000, 0x1c00003}})) {
            listed(256, true, false, false);
        } else if (type_among(type, {1, 3, 0x2000000, 0x2000002, 0x3400001, 0x3400002},
                              {{0x2400000, 0x2400003}, {0x2800000, 0x2800003}, {0x2c00000, 0x2c00003},
                               {0x3000000, 0x3000003}})) {
            listed(256, true, false, true);
        }
        return cls;
    }
    if (chip_family(ctx) == FAMILY_CASKO) {
        if (type_among(type, {0, 2, 3, 0x800000, 0x800002, 0x800003})) {
            listed(256, true, false, false);
        } else if (type_among(type, {1, 0x800001})) {
            listed(512, true, false, false);
        } else if (type_among(type, {0x1000000, 0x1800000})) {
            listed(256, true, true, false);
        } else if (type_among(type, {0x3400000}, {{0x2000000, 0x2000003}, {0x2800000, 0x2800003}})) {
            listed(256, true, false, true);
        } else if (type_among(type, {0x3000000, 0x3800000})) {
            listed(256, true, true, true);
        }
        return cls;
    }
    if (chip_family(ctx) == FAMILY_LEFFA) {
        if (type_among(type, {}, {{0x1800000, 0x1800002}})) {
            listed(264, true, true, false);
        } else if (type_among(type, {0x1000000, 0x1000002, 0x3c00000}, {{0x1c00000, 0x1c00003}})) {
            listed(256, true, false, false);
        } else if (type_among(type, {0x2000000, 0x2000002, 0x3000000, 0x3000002, 0x3800002, 0x3c00001, 0x3c00002},
                              {{0x800000, 0x800003}, {0x2800000, 0x2800003}, {0x2c00000, 0x2c00003}})) {
            listed(256, true, false, true);
        }
        return cls;
    }
    if (family_in(ctx, FAMILY_VORSK, FAMILY_TOVAK, FAMILY_RUVIK)) {
        if (type_among(type, {0x2000003}, {{0x3400000, 0x3400002}})) {
            listed(264, true, true, false);
        } else if (type_among(type, {}, {{0x2400000, 0x2400002}})) {
            listed(256, true, false, true);
        } else if (type_among(type, {}, {{0x400000, 0x400002}})) {
            // Bits 28-30 reading 5 make this range a translated 264-byte part, the same test
            // translated_read applies.
            if (((c1 >> 28) & 7) == 5) {
                listed(264, true, true, false);
            } else {
                listed(256, true, false, false);
            }
        } else if (type == 0x3000002) {
            // A 4-byte page makes every word its own page: page_offset_mask gives 3, so each word
            // both opens and closes its burst.
            listed(4, true, false, false);
            cls.flash = false;
        }
        return cls;
    }
    return cls;
}

ULONG translate_write(const NvramPartClass& cls, ULONG address) {
    if (!cls.translated) return address;
    // Only 264-byte pages change: 600 becomes (2 << 9) + 72 = 1096, while for 256 or 512 the
    // result equals the input, so 600 stays 600.
    const ULONG shift = cls.page_size == 256 ? 8 : 9;
    return ((address / cls.page_size) << shift) + address % cls.page_size;
}

ULONG page_offset_mask(ULONG page_size) {
    // For 264- and 512-byte pages the offset is taken modulo 512; the translated address 1096
    // gives 1096 & 511 = 72.
    if (page_size == 264 || page_size == 512) return 511;
    if (page_size == 256) return 255;
    return 3;
}

// Polls for done every 5 us, at most 100,000 times; false on a time-out.
bool wait_done(AdapterContext* ctx) {
    for (ULONG poll = 0; poll < WRITE_POLLS; ++poll) {
        if ((reg_read(ctx, REG_NVRAM_COMMAND) & NVRAM_CMD_DONE) != 0) {
            // One more 5 us pause after done before the caller moves on.
            KeStallExecutionProcessor(WRITE_POLL_US);
            return true;
        }
        KeStallExecutionProcessor(WRITE_POLL_US);
    }
    return false;
}

bool wait_done_after(AdapterContext* ctx, ULONG command) {
    reg_write(ctx, REG_NVRAM_COMMAND, command);
    return wait_done(ctx);
}

bool write_protection_skipped_revision(const AdapterContext* ctx) {
    // These revisions leave out the mode-control write bit during unlocked writes.
    return ctx->chip_rev_id == 0x2000 || ctx->chip_rev_id == 0x2001 || ctx->chip_rev_id == 0x3000;
}

bool rewrites_config1(AdapterContext* ctx) {
    // Families whose configuration 1 bit 0 is set to the part's flash flag for the write and put
    // back afterwards.
    return family_in(ctx, FAMILY_6, FAMILY_A, FAMILY_B, FAMILY_C) || chip_is_newer_gen(ctx);
}

void write_protection(AdapterContext* ctx, ULONG outputs) {
    // Keeps only the LOCAL_CONTROL_WP_KEEP bits and replaces the rest with outputs, then waits 40
    // us.
    reg_write(ctx, REG_LOCAL_CONTROL, (reg_read(ctx, REG_LOCAL_CONTROL) & LOCAL_CONTROL_WP_KEEP) | outputs);
    KeStallExecutionProcessor(40);
}

// One word read while the caller holds the grant (the page rewrite must not give the NVRAM back before its erase).
bool read_word_granted(AdapterContext* ctx, ULONG address, ULONG* word) {
    // Takes the address as given, so callers translate it first; it polls every 1 us and gives up
    // after about 8 ms.
    reg_write(ctx, REG_NVRAM_ADDRESS, address & 0xffffff);
    reg_write(ctx, REG_NVRAM_COMMAND, NVRAM_CMD_READ);
    for (ULONG poll = 0; poll < READ_POLLS; ++poll) {
        KeStallExecutionProcessor(1);
        const ULONG command = reg_read(ctx, REG_NVRAM_COMMAND);
        if ((command & NVRAM_CMD_DONE) != 0 && (command & NVRAM_CMD_BUSY) == 0) {
            *word = byte_swap(reg_read(ctx, REG_NVRAM_READ_DATA));
            return true;
        }
    }
    return false;
}

// Reads, erases and rewrites one 256-byte page; false at the first step that fails (nothing erased before every
// word of the page was read).
// Erases one page and writes its 64 words; false at the first command that does not complete.
bool erase_and_write_page(AdapterContext* ctx, ULONG c1, ULONG page, const ULONG* image) {
    const bool access_register = (c1 & (1u << 27)) == 0;
    // With configuration 1 bit 27 clear, the access register is written as 1 outright, other bits
    // included.
    if (access_register) reg_write(ctx, REG_NVRAM_ACCESS, 1);
    KeStallExecutionProcessor(10);
    // A write-enable command comes before the page erase and again before each word write.
    reg_write(ctx, REG_NVRAM_WRITE_ENABLE_OPCODE, NVRAM_OPCODE_WRITE_ENABLE);
    KeStallExecutionProcessor(10);
    if (!wait_done_after(ctx, NVRAM_CMD_WRITE_ENABLE)) return false;
    reg_write(ctx, REG_NVRAM_ADDRESS, page);
    KeStallExecutionProcessor(10);
    reg_write(ctx, REG_NVRAM_WRITE_ENABLE_OPCODE, NVRAM_OPCODE_WRITE_ENABLE);
    KeStallExecutionProcessor(10);
    reg_write(ctx, REG_NVRAM_CONFIG2, NVRAM_CONFIG2_ERASE);
    KeStallExecutionProcessor(10);
    if (!wait_done_after(ctx, NVRAM_CMD_PAGE_ERASE)) return false;
    for (ULONG j = 0; j < PAGE_WORDS; ++j) {
        // Per word: address, swapped data, write enable, then the write command; the first command
        // that times out returns false and leaves the page partly written.
        reg_write(ctx, REG_NVRAM_ADDRESS, page + 4 * j);
        KeStallExecutionProcessor(10);
        reg_write(ctx, REG_NVRAM_WRITE_DATA, byte_swap(image[j]));
        KeStallExecutionProcessor(10);
        if (!wait_done_after(ctx, NVRAM_CMD_WRITE_ENABLE)) return false;
        reg_write(ctx, REG_NVRAM_COMMAND, NVRAM_CMD_WRITE_WORD);
        KeStallExecutionProcessor(10);
        if (!wait_done(ctx)) return false;
    }
    return true;
}

// Reads, erases and rewrites one 256-byte page. Nothing is erased unless every word of the page was read; when a
// command stops half-way, the page's old words are written back (best effort) and false is returned.
bool rewrite_page(AdapterContext* ctx, ULONG c1, ULONG page, ULONG address, const ULONG* words, ULONG count) {
    ULONG original[PAGE_WORDS];
    ULONG image[PAGE_WORDS];
    for (ULONG j = 0; j < PAGE_WORDS; ++j) {
        if (!read_word_granted(ctx, page + 4 * j, &original[j])) return false;
        image[j] = original[j];
    }
    for (ULONG i = 0; i < count; ++i) {
        const ULONG at = address + 4 * i;
        // Only words inside this page are merged: address 0x1f8 with 4 words fills words 62-63 of
        // page 0x100 and leaves 0x200 and 0x204 to the next page's call.
        if (at >= page && at < page + 4 * PAGE_WORDS) image[(at - page) / 4] = words[i];
    }
    if (erase_and_write_page(ctx, c1, page, image)) return true;
    (void)erase_and_write_page(ctx, c1, page, original);
    return false;
}

bool burst_family_new(AdapterContext* ctx) {
    // These families use the first branch of write_bursts, which writes the address only when a
    // burst opens.
    return chip_is_multi_function(ctx) || family_in(ctx, FAMILY_LEFFA, FAMILY_VORSK, FAMILY_TOVAK, FAMILY_RUVIK);
}

// Burst writes; false at the first command that does not complete.
bool write_bursts(AdapterContext* ctx, const NvramPartClass& cls, ULONG address, const ULONG* words, ULONG count) {
    const ULONG mask = page_offset_mask(cls.page_size);
    const bool casko = chip_family(ctx) == FAMILY_CASKO;
    bool burst_open = false;
    for (ULONG j = 0; j < count; ++j) {
        const ULONG at = address + 4 * j;
        const bool last = j + 1 == count;
        if (burst_family_new(ctx)) {
            reg_write(ctx, REG_NVRAM_WRITE_DATA, byte_swap(words[j]));
            const ULONG t = cls.buffered && cls.translated ? translate_write(cls, at) : at;
            // Word 0 always opens a burst and the last word always closes it; buffered parts also
            // open at each page start and close at each page end.
            ULONG command = (j == 0 ? (NVRAM_CMD_BURST | NVRAM_CMD_FIRST) : NVRAM_CMD_BURST) |
                            (last ? NVRAM_CMD_LAST : 0);
            if (cls.buffered) {
                if ((t & mask) == 0) command |= NVRAM_CMD_FIRST;
                if ((t & mask) + 4 == cls.page_size) command |= NVRAM_CMD_LAST;
            }
            // With 256-byte pages from 0xf8 and 4 words, 0xf8 opens, 0xfc closes at the page end,
            // 0x100 opens again with its address written, and 0x104 closes as the last word.
            if ((command & NVRAM_CMD_FIRST) != 0) reg_write(ctx, REG_NVRAM_ADDRESS, t & 0xffffff);
            if (!wait_done_after(ctx, command)) return false;
            continue;
        }
        // Buffered parts of families 1-3 pass through translate_write even when not marked
        // translated, which changes only 264-byte pages.
        const ULONG o = cls.buffered && (cls.translated || family_in(ctx, FAMILY_1, FAMILY_2, FAMILY_3))
                            ? translate_write(cls, at) : at;
        const bool page_start = cls.buffered && (o & mask) == 0;
        bool opens = false;
        if (casko) {
            // A new page closes Casko's burst, so that page's first word is compared again.
            if (page_start) burst_open = false;
            if (!burst_open) {
                // Words the part already holds are not written again.
                ULONG current = 0;
                if (read_word_granted(ctx, o, &current) && current == words[j]) continue;
                burst_open = true;
                opens = true;
            }
        }
        reg_write(ctx, REG_NVRAM_WRITE_DATA, byte_swap(words[j]));
        reg_write(ctx, REG_NVRAM_ADDRESS, o & 0xffffff);
        const bool unlock = cls.unlock && !casko;
        ULONG command = unlock ? NVRAM_CMD_BURST_UNLOCKED : NVRAM_CMD_BURST;
        // On Casko a burst opens only at the first word that differs from the part; elsewhere at
        // word 0 and at each page start.
        if (casko ? opens : (j == 0 || page_start)) command |= NVRAM_CMD_FIRST;
        if (last) command |= NVRAM_CMD_LAST;
        if (cls.buffered && (o & mask) + 4 == cls.page_size) command |= NVRAM_CMD_LAST;
        // Once Casko's burst closes, the next word is compared again before it is written.
        if (casko && (command & NVRAM_CMD_LAST) != 0) burst_open = false;
        // Unlock parts other than Casko get a write-enable command before every burst opens.
        if (unlock && (command & NVRAM_CMD_FIRST) != 0) {
            reg_write(ctx, REG_NVRAM_WRITE_ENABLE_OPCODE, NVRAM_OPCODE_WRITE_ENABLE);
            if (!wait_done_after(ctx, NVRAM_CMD_WRITE_ENABLE)) return false;
        }
        if (!wait_done_after(ctx, command)) return false;
    }
    return true;
}

}  // namespace

ULONG nvram_read_words(AdapterContext* ctx, ULONG address, ULONG* buffer, ULONG count) {
    if (uses_serial_eeprom(ctx)) {
        for (ULONG i = 0; i < count; ++i) {
            // Serial EEPROM words are read one at a time; the first failure returns 1 with the
            // earlier words already in buffer.
            if (seeprom_read(ctx, address + 4 * i, &buffer[i]) != 0) return 1;
        }
        return 0;
    }
    ctx->stable_read_unanswered = 0;
    if (!begin_read(ctx)) return 1;
    // Each address is translated (a run crossing the end of a 264-byte page goes on at the next page).
    ULONG current = address;
    ULONG stored = 0;
    // A word that times out is read again, a bounded number of times; the run fails unless every word was stored.
    for (ULONG attempts = 0; stored < count && attempts < count * WORD_RETRIES; ++attempts) {
        // A timed-out word leaves current unchanged, so the next attempt asks for the same
        // address; with 4 words at most 32 read commands are issued.
        reg_write(ctx, REG_NVRAM_ADDRESS, nvram_read_address(ctx, current) & 0xffffff);
        reg_write(ctx, REG_NVRAM_COMMAND, NVRAM_CMD_READ);
        for (ULONG poll = 0; poll < READ_POLLS; ++poll) {
            // Polls every 1 us, so one attempt waits about 8 ms.
            KeStallExecutionProcessor(1);
            const ULONG command = reg_read(ctx, REG_NVRAM_COMMAND);
            if ((command & NVRAM_CMD_DONE) != 0 && (command & NVRAM_CMD_BUSY) == 0) {
                buffer[stored++] = byte_swap(reg_read(ctx, REG_NVRAM_READ_DATA));
                current += 4;
                break;
            }
        }
    }
    access_enable(ctx, false);
    release_arbitration(ctx);
    // With count 0 no read is issued, and 0 comes back after the arbitration round trip.
    return stored == count ? 0 : 1;
}

ULONG nvram_write_paged(AdapterContext* ctx, ULONG address, const ULONG* words, ULONG count) {
    if (uses_serial_eeprom(ctx)) return seeprom_write(ctx, address, words, count);
    // An empty write returns 0 before arbitration is requested.
    if (count == 0) return 0;
    ctx->stable_read_unanswered = 0;
    // Unlike reads, writes have no recovery from boot code holding the grant: after 0.5 s the
    // request is withdrawn and 1 returned.
    reg_write(ctx, REG_NVRAM_ARBITRATION, NVRAM_ARB_REQUEST);
    bool granted = false;
    for (ULONG poll = 0; poll < ARB_POLLS && !granted; ++poll) {
        granted = (reg_read(ctx, REG_NVRAM_ARBITRATION) & NVRAM_ARB_GRANTED) != 0;
        if (!granted) KeStallExecutionProcessor(ARB_POLL_US);
    }
    if (!granted) {
        release_arbitration(ctx);
        return 1;
    }
    const ULONG c1 = reg_read(ctx, REG_NVRAM_CONFIG1);
    (void)reg_read(ctx, REG_NVRAM_CONFIG2);
    const ULONG c3 = reg_read(ctx, REG_NVRAM_CONFIG3);
    (void)reg_read(ctx, REG_NVRAM_PART_INFO);
    // The part's write class comes from configuration 1 as read under the grant.
    const NvramPartClass cls = part_class(ctx, c1);
    const bool access_register = uses_access_register(ctx);

    // Bits 0 and 1 of the access register are set for the write, and undo_access clears both.
    if (access_register) reg_write(ctx, REG_NVRAM_ACCESS, reg_read(ctx, REG_NVRAM_ACCESS) | 3);
    if (rewrites_config1(ctx)) reg_write(ctx, REG_NVRAM_CONFIG1, cls.flash ? (c1 | 1) : (c1 & ~1u));
    // Puts back configuration 1 and the access bits; both returns after this point call it before
    // arbitration is released.
    auto undo_access = [&] {
        if (rewrites_config1(ctx)) reg_write(ctx, REG_NVRAM_CONFIG1, c1);
        if (access_register) reg_write(ctx, REG_NVRAM_ACCESS, reg_read(ctx, REG_NVRAM_ACCESS) & ~3u);
    };

    // Write protection is lifted only for unbuffered parts while ctx->nvram_write_protect is set;
    // if the status still shows it on, everything is undone and 1 returned.
    const bool lift_protection = ctx->nvram_write_protect && !cls.buffered;
    if (lift_protection) {
        write_protection(ctx, LOCAL_CONTROL_WP_LIFT);
        if ((reg_read(ctx, REG_LOCAL_CONTROL) & LOCAL_CONTROL_WP_STILL_ON) != 0) {
            write_protection(ctx, LOCAL_CONTROL_WP_RESTORE);
            undo_access();
            release_arbitration(ctx);
            return 1;
        }
    }
    // Unlock parts in families 4, 8, 9 and A-C also get configuration 3 changed, and the
    // mode-control bit unless the revision is excluded.
    const bool unlock_registers = family_in(ctx, FAMILY_4, FAMILY_8, FAMILY_9, FAMILY_A, FAMILY_B, FAMILY_C) &&
                                  cls.unlock;
    if (unlock_registers) {
        reg_write(ctx, REG_NVRAM_CONFIG3, (c3 & ~NVRAM_CONFIG3_UNLOCK_CLEAR) | NVRAM_CONFIG3_UNLOCK_SET);
    }
    const bool mode_bit = unlock_registers && !write_protection_skipped_revision(ctx);
    if (mode_bit) {
        reg_write(ctx, REG_MODE_CONTROL, reg_read(ctx, REG_MODE_CONTROL) | MODE_CONTROL_NVRAM_WRITE);
    }

    bool completed = true;
    if (cls.page_rewrite) {
        // Page rewrites take at most 256 bytes; a longer run returns 1 without writing to the
        // part.
        if (4 * count > PAGE_REWRITE_LIMIT) {
            completed = false;
        } else {
            const ULONG page = address & ~0xffu;
            completed = rewrite_page(ctx, c1, page, address, words, count);
            // A run that crosses the page end rewrites the next page too: 0x1f8 with 4 words gives
            // 0xf8 + 16 = 0x108 > 256, so page 0x200 follows.
            if (completed && (address & 0xff) + 4 * count > 256) {
                completed = rewrite_page(ctx, c1, page + 256, address, words, count);
            }
        }
    } else {
        // The words a burst replaces are read first (nothing is written when that fails), so that a burst that
        // stops half-way can put them back.
        ULONG original[PAGE_WORDS];
        // Only runs of up to 64 words are saved for putting back; longer runs are written with no
        // saved copy.
        const bool keep_original = count <= PAGE_WORDS;
        bool read_back = true;
        for (ULONG i = 0; keep_original && i < count && read_back; ++i) {
            const ULONG at = address + 4 * i;
            // Saved words come from the translated write address for buffered translated parts,
            // and from the read translation otherwise.
            read_back = read_word_granted(ctx, cls.buffered && cls.translated ? translate_write(cls, at)
                                                                              : nvram_read_address(ctx, at),
                                          &original[i]);
        }
        completed = read_back && write_bursts(ctx, cls, address, words, count);
        // A failed burst is followed by a second burst that writes the saved words back, and that
        // burst's result is ignored.
        if (!completed && read_back && keep_original) (void)write_bursts(ctx, cls, address, original, count);
    }

    if (lift_protection) write_protection(ctx, LOCAL_CONTROL_WP_RESTORE);
    if (mode_bit) reg_write(ctx, REG_MODE_CONTROL, reg_read(ctx, REG_MODE_CONTROL) & ~MODE_CONTROL_NVRAM_WRITE);
    // The command register is read after the last write; 0 needs its done bit as well as every
    // write having completed.
    const ULONG status = reg_read(ctx, REG_NVRAM_COMMAND);
    undo_access();
    release_arbitration(ctx);
    return completed && (status & NVRAM_CMD_DONE) != 0 ? 0 : 1;
}

namespace {

// One serial EEPROM word; false when the command did not complete within 8000 x 10 us.
bool seeprom_write_word(AdapterContext* ctx, ULONG at, ULONG word) {
    reg_write(ctx, REG_SEEPROM_DATA, word);
    const ULONG keep = reg_read(ctx, REG_SEEPROM_ADDRESS) & SEEPROM_KEEP;
    // Same address encoding as seeprom_read but without SEEPROM_READ, with the data register
    // loaded first.
    reg_write(ctx, REG_SEEPROM_ADDRESS, ((at >> 16) << 26) | (at & 0xfffc) | keep | SEEPROM_START);
    for (ULONG poll = 0; poll < READ_POLLS; ++poll) {
        if ((reg_read(ctx, REG_SEEPROM_ADDRESS) & SEEPROM_COMPLETE) != 0) return true;
        KeStallExecutionProcessor(READ_POLL_US);
    }
    return false;
}

}  // namespace

ULONG seeprom_write(AdapterContext* ctx, ULONG address, const ULONG* words, ULONG count) {
    // Rejects runs that go past SEEPROM_LIMIT; starting at SEEPROM_LIMIT itself, only one word
    // fits.
    if (address > SEEPROM_LIMIT || count > (SEEPROM_LIMIT - address) / 4 + 1) return 1;
    const bool lift = ctx->nvram_write_protect != 0;
    if (lift) {
        write_protection(ctx, LOCAL_CONTROL_WP_LIFT);
        if ((reg_read(ctx, REG_LOCAL_CONTROL) & LOCAL_CONTROL_WP_STILL_ON) != 0) {
            write_protection(ctx, LOCAL_CONTROL_WP_RESTORE);
            return 1;
        }
    }
    // The old words are read first so that a write that stops half-way can put them back.
    ULONG original[PAGE_WORDS];
    const bool keep_original = count <= PAGE_WORDS;
    bool completed = true;
    // Old words are read only for runs of up to 64 words; a failed read returns 1 before anything
    // is written.
    for (ULONG i = 0; keep_original && i < count && completed; ++i) {
        completed = seeprom_read(ctx, address + 4 * i, &original[i]) == 0;
    }
    ULONG written = 0;
    for (; written < count && completed; ++written) {
        completed = seeprom_write_word(ctx, address + 4 * written, words[written]);
    }
    // written counts the word whose write failed, so that word is put back along with the earlier
    // ones.
    if (!completed && keep_original) {
        for (ULONG i = 0; i < written; ++i) (void)seeprom_write_word(ctx, address + 4 * i, original[i]);
    }
    if (lift) write_protection(ctx, LOCAL_CONTROL_WP_RESTORE);
    return completed ? 0 : 1;
}

ULONG nvram_find_directory_entry(AdapterContext* ctx, UCHAR type, NvramDirEntry* entry) {
    RtlZeroMemory(entry, sizeof(*entry));
    ctx->stable_read_unanswered = 0;
    // Scans eight 12-byte entries: entry i has its type and length at 0x18 + 12 i, NVRAM offset at
    // 0x1c + 12 i and load address at 0x14 + 12 i, so entry 2 uses 0x30, 0x34 and 0x2c.
    for (ULONG i = 0; i < 8; ++i) {
        ULONG type_length = 0;
        if (nvram_read_one(ctx, 0x18 + 12 * i, &type_length) != 0) continue;
        // Bits 31-24 carry the type; an entry of the right type with zero length, or whose type
        // word cannot be read, is passed over, and the first match ends the scan.
        if ((type_length >> 24) != type || (type_length & NVRAM_DIR_LENGTH_MASK) == 0) continue;
        entry->type_length = type_length;
        ULONG offset = 0;
        ULONG load = 0;
        if (nvram_read_one(ctx, 0x1c + 12 * i, &offset) != 0 || nvram_read_one(ctx, 0x14 + 12 * i, &load) != 0) {
            RtlZeroMemory(entry, sizeof(*entry));
            return 1;
        }
        entry->nvram_offset = offset;
        entry->load_address = load;
        break;
    }
    // Returns 1 when no entry matched or when the matching entry's NVRAM offset is 0.
    return entry->nvram_offset == 0 ? 1 : 0;
}

void nvram_arbitration_request(AdapterContext* ctx) {
    // Only these families request the grant; the result of the 0.5 s wait is not checked and the
    // request stays set.
    if (!(family_in(ctx, FAMILY_4, FAMILY_6, FAMILY_A, FAMILY_B, FAMILY_C) || chip_is_newer_gen(ctx))) return;
    reg_write(ctx, REG_NVRAM_ARBITRATION, NVRAM_ARB_REQUEST);
    for (ULONG poll = 0; poll < ARB_POLLS; ++poll) {
        if ((reg_read(ctx, REG_NVRAM_ARBITRATION) & NVRAM_ARB_GRANTED) != 0) break;
        KeStallExecutionProcessor(ARB_POLL_US);
    }
    // These families also get the reset signature written, whether or not the grant came.
    if (family_in(ctx, FAMILY_A, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO, FAMILY_CASKO)) fw_write_reset_signature(ctx);
}

namespace {

bool otp_grant(AdapterContext* ctx) {
    // OTP access waits for the grant as a read does but without the boot-code recovery, and
    // withdraws the request on a time-out.
    reg_write(ctx, REG_NVRAM_ARBITRATION, NVRAM_ARB_REQUEST);
    for (ULONG poll = 0; poll < ARB_POLLS; ++poll) {
        if ((reg_read(ctx, REG_NVRAM_ARBITRATION) & NVRAM_ARB_GRANTED) != 0) return true;
        KeStallExecutionProcessor(ARB_POLL_US);
    }
    release_arbitration(ctx);
    return false;
}

void otp_control(AdapterContext* ctx, ULONG value) {
    reg_write(ctx, REG_OTP_CONTROL, value);
    (void)reg_read(ctx, REG_OTP_CONTROL);
    KeStallExecutionProcessor(10);
}

bool otp_wait(AdapterContext* ctx) {
    for (ULONG poll = 0; poll < OTP_POLLS; ++poll) {
        KeStallExecutionProcessor(OTP_POLL_US);
        // Bit 0 of the status register marks completion and is checked after each 10 us pause.
        if ((reg_read(ctx, REG_OTP_STATUS) & 1) != 0) return true;
    }
    return false;
}

}  // namespace

ULONG otp_read(AdapterContext* ctx, ULONG otp_address, ULONG* word) {
    ctx->stable_read_unanswered = 0;
    if (uses_serial_eeprom(ctx) || !otp_grant(ctx)) return 1;  // the serial-EEPROM chips have no arbitration or OTP
    // OTP mode is entered, the address set, and control written 0 and then 1 to start the read;
    // mode returns to 0 whatever the outcome.
    reg_write(ctx, REG_OTP_MODE, 1);
    reg_write(ctx, REG_OTP_ADDRESS, otp_address);
    otp_control(ctx, 0);
    otp_control(ctx, 1);
    ULONG result = 1;
    if (otp_wait(ctx)) {
        *word = reg_read(ctx, REG_OTP_READ_DATA);
        result = 0;
    }
    reg_write(ctx, REG_OTP_MODE, 0);
    release_arbitration(ctx);
    return result;
}

ULONG otp_command(AdapterContext* ctx, ULONG otp_address, ULONG data) {
    ctx->stable_read_unanswered = 0;
    if (uses_serial_eeprom(ctx) || !otp_grant(ctx)) return 1;
    reg_write(ctx, REG_OTP_MODE, 1);
    reg_write(ctx, REG_OTP_ADDRESS, otp_address);
    reg_write(ctx, REG_OTP_WRITE_DATA, data);
    otp_control(ctx, 0xa00016);
    otp_control(ctx, 0xa00017);
    // Programming waits once after the two start writes and once after the 8, 9, 8 control
    // sequence, and both waits must complete for 0.
    const bool programmed = otp_wait(ctx);
    otp_control(ctx, 8);
    otp_control(ctx, 9);
    otp_control(ctx, 8);
    const bool settled = otp_wait(ctx);
    // Control and mode are cleared and arbitration released after either outcome.
    reg_write(ctx, REG_OTP_CONTROL, 0);
    reg_write(ctx, REG_OTP_MODE, 0);
    release_arbitration(ctx);
    return programmed && settled ? 0 : 1;
}
