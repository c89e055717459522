// Register and window access, per-function status fields, chip locks, and the management processor's locks,
// events, command channel and record exchange.
#include "chip/chip_access.h"

#include "chip/chip_probe.h"
#include "chip/regs_config.h"
#include "chip/regs_cpu.h"
#include "chip/regs_dma.h"
#include "chip/regs_nvram.h"
#include "common/driver_globals.h"
#include "common/tracked_memory.h"
#include "platform/irql.h"
#include "platform/mmio.h"
#include "platform/time.h"
#include "sarv_ids.h"

namespace {

// Command data therefore starts at the area's address plus 8, and one command carries at most the
// area size minus 8 bytes. For example, a 0x40-byte area carries 56 bytes per chunk.
constexpr ULONG MPROC_AREA_HEADER = 8;  // offset and length words in front of command data
// Below DISPATCH_LEVEL a lock wait makes up to 30000 polls with a LOCK_POLL_US stall after each,
// which is about 90 ms of stalling before the request is withdrawn.
constexpr ULONG LOCK_POLLS = 30000;
// At DISPATCH_LEVEL a management lock is waited for 3 ms, not 90: the stretch there is bounded at 10 ms.
constexpr ULONG LOCK_POLLS_AT_DISPATCH = 1000;
constexpr ULONG LOCK_POLL_US = 3;
// Pause between tries while the other function holds a paired legacy chip; legacy_chip_take sleeps
// rather than stalls for it.
constexpr ULONG LEGACY_CHIP_WAIT_US = 50;
constexpr ULONG LEGACY_CHIP_WAITS = 20000;  // one second: the other function holds it for milliseconds at most
// A record scan or exchange holds the driver-wide spin lock: all its lock and command polls share 5 ms.
constexpr ULONG MGMT_EXCHANGE_BUDGET_US = 5000;
// Up to 1000 polls of ACK_POLL_US each, about 30 ms, for an event acknowledgement or a command's
// pending bit to clear. Inside a record exchange, poll_command_done may stop earlier when the
// shared budget runs out.
constexpr ULONG ACK_POLLS = 1000;
constexpr ULONG ACK_POLL_US = 30;
// On Tovak, reg_read_stable makes at most 100 rounds of re-reads before it settles for the last
// value read.
constexpr ULONG STABLE_ROUNDS = 100;
// The pause handshake waits up to 5000 polls of 100 µs, half a second, for the boot code's answer.
// It is made once per operation at most, because an unanswered request sets
// stable_read_unanswered.
constexpr ULONG STABLE_HANDSHAKE_POLLS = 5000;
constexpr ULONG STABLE_HANDSHAKE_POLL_US = 100;
// The largest host area a management record may name.
constexpr ULONG MGMT_AREA_MAX = 0x1000;

// reg is a byte offset from the register mapping and is not range-checked here. Callers pass
// word-aligned offsets that lie inside the mapped registers.
volatile ULONG* register_address(AdapterContext* ctx, ULONG reg) {
    return reinterpret_cast<volatile ULONG*>(ctx->reg_base + reg);
}

ULONG mmio_read(AdapterContext* ctx, ULONG reg) {
    // With no register mapping every read returns all ones, so such a value never matches a
    // plausible register state or signature.
    if (ctx->reg_base == nullptr) return 0xffffffff;
    return READ_REGISTER_ULONG(register_address(ctx, reg));
}

// Processors write the read-back sink at once: whole-word stores, so nothing there is torn or a data race.
void sink_readback(AdapterContext* ctx, ULONG value) { __atomic_store_n(&ctx->reg_readback, value, __ATOMIC_RELAXED); }

// A write is dropped without any error when the registers are not mapped.
void mmio_write(AdapterContext* ctx, ULONG reg, ULONG value) {
    if (ctx->reg_base == nullptr) return;
    WRITE_REGISTER_ULONG(register_address(ctx, reg), value);
}

// Registers 0x3600 through 0x3684 inclusive on Tovak are read through reg_read_stable, which
// accepts a value only once two consecutive reads agree.
bool tovak_unstable(const AdapterContext* ctx, ULONG reg) {
    return chip_family(ctx) == FAMILY_TOVAK && reg >= 0x3600 && reg <= 0x3684;
}

// On revision 0xa000 the range 0x7000 to 0x703b inclusive goes through reg_read_stable and its
// pause handshake with the boot code, both for reads and for the read-back after a write.
bool a000_nvram_register(const AdapterContext* ctx, ULONG reg) {
    return ctx->chip_rev_id == 0xa000 && reg >= 0x7000 && reg <= 0x703b;
}

// Window access: address then data, under the one lock both windows share.
ULONG window_read(AdapterContext* ctx, ULONG address_offset, ULONG data_offset, ULONG address) {
    // The data register is read only when the address write returned 0. Otherwise the caller gets
    // 0, not a stale value from some other window position.
    ULONG value = 0;
    // Address and data are two separate config accesses. Without the lock, another thread could
    // move the window between them and this read would return another location's data.
    NdisAcquireSpinLock(&ctx->reg_window_lock);
    if (pci_config_write32(ctx, address_offset, address) == 0) {
        pci_config_read32(ctx, data_offset, &value);
    }
    NdisReleaseSpinLock(&ctx->reg_window_lock);
    return value;
}

// Takes the register-window lock.
void window_write(AdapterContext* ctx, ULONG address_offset, ULONG data_offset, ULONG address, ULONG value,
                  bool read_back) {
    // The lock keeps the address write, the data write and the optional read-back together, for
    // the same reason as window_read.
    NdisAcquireSpinLock(&ctx->reg_window_lock);
    if (pci_config_write32(ctx, address_offset, address) == 0) {
        pci_config_write32(ctx, data_offset, value);
        // Only function_state_set asks for the read-back. The value read is discarded.
        if (read_back) {
            ULONG ignored = 0;
            pci_config_read32(ctx, data_offset, &ignored);
        }
    }
    NdisReleaseSpinLock(&ctx->reg_window_lock);
}

// The functions of a Velka chip other than 0 reach the status fields, the "HOST" segment and the lock registers
// through the register window.
bool velka_remote_function(const AdapterContext* ctx) {
    return chip_family(ctx) == FAMILY_VELKA && ctx->pci_function != 0;
}

// The management space can be reached either through the direct mapping or, for the non-zero
// functions of a Velka chip, through the register window.
bool mproc_reachable(const AdapterContext* ctx) { return ctx->mproc_base != nullptr || velka_remote_function(ctx); }

// No null check is made here. Every caller has already made sure mproc_base is mapped before it
// uses the direct accessors.
ULONG mproc_direct_read(AdapterContext* ctx, ULONG offset) {
    return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(ctx->mproc_base + offset));
}

void mproc_direct_write(AdapterContext* ctx, ULONG offset, ULONG value) {
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(ctx->mproc_base + offset), value);
}

// The request register of lock n lies 4 bytes per lock past the family's base. For example, lock 7
// is at the base plus 28, and acquire and release find its grant register
// MPROC_LOCK_GRANT_DISTANCE further on.
ULONG lock_request_register(AdapterContext* ctx, ULONG lock) {
    if (family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO)) return MPROC_LOCK_REQUEST_MULTI_FUNCTION + 4 * lock;
    if (chip_family(ctx) == FAMILY_LEFFA) return MPROC_LOCK_REQUEST_LEFFA + 4 * lock;
    return MPROC_LOCK_REQUEST + 4 * lock;
}

// Only the PHY lock on multi-function chips is renumbered, by PHY address. Addresses 2 and 9 share
// lock 2; on Pirel, 3 and 10 use lock 3, and 4 and 11 use lock 5. For example, a Pirel port at
// address 11 takes lock 5, and any other address keeps the lock asked for.
ULONG map_phy_lock(const AdapterContext* ctx, ULONG lock) {
    if (lock != MPROC_LOCK_PHY || !chip_is_multi_function(ctx)) return lock;
    const ULONG address = ctx->phy_addr;
    if (address == 2 || address == 9) return 2;
    if (chip_family(ctx) == FAMILY_PIREL) {
        if (address == 3 || address == 10) return 3;
        if (address == 4 || address == 11) return 5;
    }
    return lock;
}

// The event data area the firmware publishes, checked against the mapping before anything is read or written.
bool event_area(AdapterContext* ctx, ULONG* area, ULONG* size, ULONG minimum_size) {
    // Offset and length are read fresh on each call, so the firmware's current values are checked
    // every time the area is used.
    const ULONG offset = mproc_direct_read(ctx, MPROC_AREA_OFFSET);
    const ULONG length = mproc_direct_read(ctx, MPROC_AREA_SIZE);
    // The area is refused when its offset is zero, when it is shorter than the caller needs, or
    // when either value is not word-aligned. For example, a length of 6 is refused.
    if (offset == 0 || length < minimum_size || (offset & 3) != 0 || (length & 3) != 0) return false;
    // The sum is formed in 64 bits, so an offset near the top of the ULONG range cannot wrap below
    // MPROC_SPACE_SIZE and slip past the check.
    const ULONG64 start = ULONG64{MPROC_SEGMENT} + offset;
    const ULONG64 end = start + length;
    if (end > MPROC_SPACE_SIZE) return false;
    // An area over the words that describe it, post into it or lock it would have its commands overwrite them.
    struct Words {
        ULONG first, end;
    };
    // Each entry is a half-open byte range of management space [first, end) that the area must not
    // touch.
    constexpr Words kControlWords[] = {
        {MPROC_SEGMENT, MPROC_AREA_SIZE + 4},
        {MPROC_ACK_COUNTER, MPROC_ACK_COUNTER + 4},
        {MPROC_TX_FILTER_CHECK, MPROC_TX_FILTER_COUNTING + 4},
        {MPROC_HOST_SEGMENT, MPROC_HOST_SEGMENT + MPROC_HOST_SEGMENT_LENGTH},
        {MPROC_EVENT_WORD, MPROC_EVENT_LENGTH + 4},
        {MPROC_LOCK_REQUEST_MULTI_FUNCTION, MPROC_LOCK_REQUEST_MULTI_FUNCTION + 2 * MPROC_LOCK_GRANT_DISTANCE},
        {MPROC_LOCK_REQUEST_LEFFA, MPROC_LOCK_REQUEST_LEFFA + 2 * MPROC_LOCK_GRANT_DISTANCE},
    };
    for (const Words& words : kControlWords) {
        // Half-open overlap test: an area that ends exactly where a control range begins, or
        // begins exactly at its end, is accepted.
        if (start < words.end && words.first < end) return false;
    }
    *area = MPROC_SEGMENT + offset;
    *size = length;
    return true;
}

bool firmware_ready(AdapterContext* ctx) {
    // Firmware counts as ready only when bit 8 of its status word is set and bits 31 to 28 are all
    // clear. For example, 0x100 is ready and 0x10000100 is not.
    return (mproc_direct_read(ctx, MPROC_FW_STATUS) & 0xf0000100) == 0x100;
}

// Copies length bytes as little-endian words into the management space (the last word zero-padded).
void write_area_bytes(AdapterContext* ctx, ULONG area, const UCHAR* bytes, ULONG length) {
    // One whole word is written per 4 bytes, rounding up, so the area must have room for the
    // rounded length. For example, length 6 writes two words, and the second carries bytes 4 and 5
    // in its low 16 bits.
    for (ULONG i = 0; i < length; i += 4) {
        ULONG word = 0;
        for (ULONG b = 0; b < 4 && i + b < length; ++b) word |= ULONG{bytes[i + b]} << (8 * b);
        mproc_direct_write(ctx, area + i, word);
    }
}

// Whole words are read, but only length bytes are stored, so the destination needs room for
// exactly length bytes. For example, length 5 reads two words and stores bytes 0 to 4.
void read_area_bytes(AdapterContext* ctx, ULONG area, UCHAR* bytes, ULONG length) {
    for (ULONG i = 0; i < length; i += 4) {
        const ULONG word = mproc_direct_read(ctx, area + i);
        for (ULONG b = 0; b < 4 && i + b < length; ++b) bytes[i + b] = static_cast<UCHAR>(word >> (8 * b));
    }
}

// False once the running record exchange has spent its budget.
bool exchange_time_left(const AdapterContext* ctx) {
    // A deadline of 0 means no exchange is running, so waits outside a scan or an exchange are
    // bounded only by their poll counts. Interrupt time counts in 100 ns units.
    return ctx->mgmt_exchange_deadline == 0 || KeQueryInterruptTime() < ctx->mgmt_exchange_deadline;
}

// Opens the budget of a record exchange (kept by an exchange already running) and closes it.
class ExchangeBudget {
public:
    // Only the outermost budget sets a deadline; nested ones keep it. The factor 10 turns
    // microseconds into 100 ns units: 5000 µs becomes 50000 units.
    explicit ExchangeBudget(AdapterContext* ctx) : ctx_(ctx), opened_(ctx->mgmt_exchange_deadline == 0) {
        if (opened_) ctx_->mgmt_exchange_deadline = KeQueryInterruptTime() + ULONGLONG{MGMT_EXCHANGE_BUDGET_US} * 10;
    }
    // Only the budget that opened the deadline clears it, so the deadline lasts until the
    // outermost scan or exchange ends.
    ~ExchangeBudget() {
        if (opened_) ctx_->mgmt_exchange_deadline = 0;
    }
    ExchangeBudget(const ExchangeBudget&) = delete;
    ExchangeBudget& operator=(const ExchangeBudget&) = delete;

private:
    AdapterContext* ctx_;
    bool opened_;
};

// Returns true once the pending bit in the event word reads clear. It gives up after 1000 polls or
// when the exchange budget runs out, and false leaves the command possibly still pending.
bool poll_command_done(AdapterContext* ctx) {
    for (ULONG i = 0; i < ACK_POLLS && exchange_time_left(ctx); ++i) {
        if ((mproc_direct_read(ctx, MPROC_EVENT_WORD) & MPROC_PENDING) == 0) return true;
        KeStallExecutionProcessor(ACK_POLL_US);
    }
    return false;
}

// Each function owns a two-bit field starting at bit 4. Function 0 uses bits 4 and 5, function 1
// bits 8 and 9, and function 3 bits 16 and 17.
ULONG status_field_shift(const AdapterContext* ctx, ULONG function) {
    (void)ctx;
    return 4 + 4 * function;
}

// The word holding the two-bit status fields on Velka, Pirel and Dunmo; false where there is none.
bool status_word_read(AdapterContext* ctx, ULONG* word) {
    // Dunmo keeps the word in a chip register. Velka and Pirel keep it in management space and
    // need the direct mapping. Any other family has no status word, and callers leave their output
    // unchanged.
    if (chip_family(ctx) == FAMILY_DUNMO) {
        *word = reg_read(ctx, REG_DUNMO_STATUS_FIELDS);
        return true;
    }
    if (!family_in(ctx, FAMILY_VELKA, FAMILY_PIREL) || ctx->mproc_base == nullptr) return false;
    *word = mproc_read(ctx, MPROC_STATUS_FIELDS);
    return true;
}

// No family check is made here. Callers write only after status_word_read has succeeded, so the
// same location is written back.
void status_word_write(AdapterContext* ctx, ULONG word) {
    if (chip_family(ctx) == FAMILY_DUNMO) {
        reg_write(ctx, REG_DUNMO_STATUS_FIELDS, word);
    } else {
        mproc_write(ctx, MPROC_STATUS_FIELDS, word);
    }
}

// Pirel has four functions and the other families two. The count bounds the function number
// accepted and the fields gathered.
ULONG function_count(const AdapterContext* ctx) { return chip_family(ctx) == FAMILY_PIREL ? 4 : 2; }

// Half-open overlap test on byte ranges. Adjacent ranges such as [0,8) and [8,9) do not overlap.
bool ranges_overlap(ULONG a, ULONG a_length, ULONG b, ULONG b_length) {
    return a < b + b_length && b < a + a_length;
}

// A record is served only when what it names stays inside the management memory and inside small host areas that
// do not overlap: the firmware's values steer host memory writes.
bool mgmt_record_sane(const UCHAR* record, ULONG n) {
    // The 32-bit word at 0x10 must be non-zero. Nothing else is taken from it here.
    const ULONG base = le32_at(record, 0x10);
    if (base == 0) return false;
    struct Area {
        ULONG shared_offset, length, host_offset;
    };
    // Each area is described by three 16-bit fields: an offset in management memory, a length, and
    // an offset in the host window. Area A is read from 0x14, 0x16 and 0x1c, and area B from 0x18,
    // 0x1a and 0x1e.
    const Area a{le16_at(record, 0x14), le16_at(record, 0x16), le16_at(record, 0x1c)};
    const Area b{le16_at(record, 0x18), le16_at(record, 0x1a), le16_at(record, 0x1e)};
    // An area must be 1 to 0x1000 bytes long and end inside 64 KiB on both sides. For example, a
    // shared offset of 0xf800 with length 0x1000 ends at 0x10800 and is refused.
    auto area_ok = [](const Area& area) {
        return area.length > 0 && area.length <= MGMT_AREA_MAX && area.shared_offset + area.length <= 0x10000 &&
               area.host_offset + area.length <= 0x10000;
    };
    // Area B is checked for every record. Record 0 is checked no further, matching the periodic
    // exchange, which copies only area B for it.
    if (!area_ok(b)) return false;
    if (n == 0) return true;
    if (!area_ok(a) || ranges_overlap(a.host_offset, a.length, b.host_offset, b.length)) return false;
    // Record 1 also needs a valid area A whose host range does not overlap area B's.
    if (n == 1) return true;
    // Record 2 and later also name a one-byte state at 0x20 and eight control bytes at 0x22. These
    // must fit within 64 KiB, lie apart from each other, and lie apart from both areas' host
    // ranges.
    const ULONG state = le16_at(record, 0x20);
    const ULONG control = le16_at(record, 0x22);
    if (state + 1 > 0x10000 || control + 8 > 0x10000 || ranges_overlap(state, 1, control, 8)) return false;
    for (const Area* area : {&a, &b}) {
        if (ranges_overlap(state, 1, area->host_offset, area->length) ||
            ranges_overlap(control, 8, area->host_offset, area->length)) {
            return false;
        }
    }
    return true;
}

// Copies a record's area (A or B) from management memory into the host window mapped for it.
void copy_mgmt_area(AdapterContext* ctx, ULONG n, bool area_a) {
    // A record whose area has no host mapping is skipped without copying anything.
    PVOID destination = area_a ? ctx->mgmt_area_a[n] : ctx->mgmt_area_b[n];
    if (destination == nullptr) return;
    const UCHAR* record = ctx->mgmt_record[n];
    const ULONG offset = le16_at(record, area_a ? 0x14 : 0x18);
    // The record may have changed since the area was mapped: never more than the mapping holds.
    const ULONG mapped = area_a ? ctx->mgmt_area_a_length[n] : ctx->mgmt_area_b_length[n];
    const ULONG wanted = le16_at(record, area_a ? 0x16 : 0x1a);
    // The copy takes the smaller of the length the record asks for now and the mapped length. For
    // example, a request for 0x800 bytes into a 0x400-byte mapping copies 0x400.
    mproc_mem_read(ctx, destination, offset, wanted < mapped ? wanted : mapped);
}

// Records sit 64 bytes apart in management memory, and each one's flag word is at +4. Bit 1 is
// cleared by reading the word and writing it back. If the read fails, nothing is written.
void clear_flag_bit1(AdapterContext* ctx, ULONG n) {
    ULONG flags = 0;
    if (mproc_mem_read(ctx, &flags, 64 * n + 4, 4) != 0) return;
    flags &= ~2u;
    mproc_mem_write(ctx, &flags, 64 * n + 4, 4);
}

// Clears the request word at 0x0c both in the cached copy and in management memory. A timed record
// also stores the timer at 0x08, so its next interval is measured from this service.
void mark_served(AdapterContext* ctx, ULONG n, bool store_time, ULONG timer) {
    put_le32(ctx->mgmt_record[n], 0x0c, 0);
    const ULONG zero = 0;
    mproc_mem_write(ctx, &zero, 64 * n + 0x0c, 4);
    if (store_time) {
        put_le32(ctx->mgmt_record[n], 0x08, timer);
        mproc_mem_write(ctx, &timer, 64 * n + 0x08, 4);
    }
}

// True as soon as any value counts as enabled by keyword_enabled. An empty list gives false.
bool keyword_any_on(std::initializer_list<ULONG> values) {
    for (ULONG value : values) {
        if (keyword_enabled(value)) return true;
    }
    return false;
}

}  // namespace

// Sleeps below DISPATCH_LEVEL. At or above it, where sleeping is not allowed, the processor stalls
// for the same time instead.
void chip_wait_us(ULONG us) {
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        NdisMSleep(us);
    } else {
        KeStallExecutionProcessor(us);
    }
}

// ---- Registers and windows ----

void reg_write_register(AdapterContext* ctx, ULONG reg, ULONG value) {
    // Mailbox registers are handed to reg_write and skip all the read-back handling below.
    if (reg >= REG_MAILBOX_FIRST && reg <= REG_MAILBOX_LAST) {
        reg_write(ctx, reg, value);
        return;
    }
    // In the revision 0xa000 range the read-back goes through the stable read and its handshake,
    // not a plain read.
    if (a000_nvram_register(ctx, reg)) {
        mmio_write(ctx, reg, value);
        sink_readback(ctx, reg_read_stable(ctx, reg));
        return;
    }
    // Writes to 0x400 are dropped while phy_absent is set. This check is not made by
    // reg_write_no_readback.
    if (reg == 0x400 && ctx->phy_absent) return;
    // Reading the register back after a direct write forces the posted write out to the device
    // before the caller continues. The value read goes only to the sink.
    if (!ctx->indirect_access) {
        mmio_write(ctx, reg, value);
        sink_readback(ctx, tovak_unstable(ctx, reg) ? reg_read_stable(ctx, reg) : mmio_read(ctx, reg));
        return;
    }
    // Indirect writes go through the config-space register window, with no read-back.
    reg_write_indirect(ctx, reg, value);
}

// Same routing as reg_write_register, without its revision-0xa000, 0x400 and read-back cases.
void reg_write_no_readback(AdapterContext* ctx, ULONG reg, ULONG value) {
    if ((reg >= REG_MAILBOX_FIRST && reg <= REG_MAILBOX_LAST) || !ctx->indirect_access) {
        mmio_write(ctx, reg, value);
        return;
    }
    reg_write_indirect(ctx, reg, value);
}

// Only the Tovak and revision-0xa000 ranges take the slower stable path; all other registers are a
// single read.
ULONG reg_read(AdapterContext* ctx, ULONG reg) {
    if (tovak_unstable(ctx, reg) || a000_nvram_register(ctx, reg)) return reg_read_stable(ctx, reg);
    return mmio_read(ctx, reg);
}

ULONG reg_read_stable(AdapterContext* ctx, ULONG reg) {
    // Tovak path: a value is accepted as soon as two consecutive reads agree. For example, reads
    // of 5, 7 and 7 return 7 on the third read. After 100 rounds without agreement, the last read
    // is returned.
    if (chip_family(ctx) == FAMILY_TOVAK) {
        ULONG previous = mmio_read(ctx, reg);
        for (ULONG round = 0; round < STABLE_ROUNDS; ++round) {
            const ULONG again = mmio_read(ctx, reg);
            if (again == previous) return again;
            const ULONG third = mmio_read(ctx, reg);
            if (third == again) return third;
            previous = third;
        }
        return previous;
    }
    // Ask the boot code to pause its own NVRAM work. Once it has failed to answer, later reads of the same
    // operation do not wait again (the NVRAM code resets the mark per operation).
    if ((mmio_read(ctx, REG_CPU_A_MODE) & CPU_MODE_HALT) == 0 && !ctx->stable_read_unanswered) {
        nic_mem_write(ctx, NIC_BOOT_MAILBOX, sarv_ids::kStableReadPauseRequest);
        bool answered = false;
        for (ULONG poll = 0; poll < STABLE_HANDSHAKE_POLLS; ++poll) {
            if (mmio_read(ctx, NIC_DIRECT_VIEW + NIC_BOOT_MAILBOX) == ~sarv_ids::kStableReadPauseRequest) {
                answered = true;
                break;
            }
            KeStallExecutionProcessor(STABLE_HANDSHAKE_POLL_US);
        }
        if (!answered) ctx->stable_read_unanswered = 1;
    }
    // The register is read whether or not the boot code answered. The mailbox is then cleared,
    // releasing the boot code from the pause, even when no request was sent.
    const ULONG value = mmio_read(ctx, reg);
    sink_readback(ctx, mmio_read(ctx, REG_NVRAM_READBACK));
    nic_mem_write(ctx, NIC_BOOT_MAILBOX, 0);
    return value;
}

// Register window: a chip register reached through config space, under the shared window lock.
ULONG reg_read_indirect(AdapterContext* ctx, ULONG window_address) {
    return window_read(ctx, CFG_REG_WINDOW_ADDRESS, CFG_REG_WINDOW_DATA, window_address);
}

void reg_write_indirect(AdapterContext* ctx, ULONG window_address, ULONG value) {
    window_write(ctx, CFG_REG_WINDOW_ADDRESS, CFG_REG_WINDOW_DATA, window_address, value, false);
}

// Memory window: a word of NIC memory reached through config space, under the same lock as the
// register window.
ULONG nic_mem_read(AdapterContext* ctx, ULONG address) {
    return window_read(ctx, CFG_MEM_WINDOW_ADDRESS, CFG_MEM_WINDOW_DATA, address);
}

void nic_mem_write(AdapterContext* ctx, ULONG address, ULONG value) {
    window_write(ctx, CFG_MEM_WINDOW_ADDRESS, CFG_MEM_WINDOW_DATA, address, value, false);
}

// ---- Per-function status fields and chip locks ----

void function_state_get(AdapterContext* ctx, ULONG* state) {
    // In PHY access mode 2, this and the other status-field accessors do nothing and leave their
    // output untouched, so callers must initialise it first.
    if (ctx->phy_access_mode == 2) return;
    // Paired legacy chips keep this function's state in a config register, reached through the
    // register window.
    if (chip_is_paired_legacy(ctx)) {
        *state = reg_read_indirect(ctx, CFG_FUNCTION_STATE);
        return;
    }
    ULONG word = 0;
    // A function number at or above the function count, or a family without a status word, leaves
    // *state unchanged. For example, function 1 with a word of 0x300 reads state 3.
    if (ctx->pci_function >= function_count(ctx) || !status_word_read(ctx, &word)) return;
    *state = (word >> status_field_shift(ctx, ctx->pci_function)) & 3;
}

void function_state_set(AdapterContext* ctx, ULONG state) {
    if (ctx->phy_access_mode == 2) return;
    if (chip_is_paired_legacy(ctx)) {
        window_write(ctx, CFG_REG_WINDOW_ADDRESS, CFG_REG_WINDOW_DATA, CFG_FUNCTION_STATE, state, true);
        return;
    }
    ULONG word = 0;
    if (ctx->pci_function >= function_count(ctx) || !status_word_read(ctx, &word)) return;
    const ULONG shift = status_field_shift(ctx, ctx->pci_function);
    // Only this function's two bits are replaced. For example, function 1 setting state 2 in word
    // 0x30 gives 0x230.
    word = (word & ~(3u << shift)) | ((state & 3) << shift);
    status_word_write(ctx, word);
}

// The other functions' fields are ORed together, so the result shows which bits any other function
// has set, not which function set them. For example, on Pirel function 0, fields of 1, 0 and 2
// give 3.
void other_function_states_read(AdapterContext* ctx, ULONG* states) {
    if (ctx->phy_access_mode == 2) return;
    if (chip_is_paired_legacy(ctx)) {
        *states = reg_read_indirect(ctx, CFG_OTHER_FUNCTION_STATES);
        return;
    }
    ULONG word = 0;
    if (!status_word_read(ctx, &word)) return;
    ULONG others = 0;
    for (ULONG function = 0; function < function_count(ctx); ++function) {
        if (function != ctx->pci_function) others |= (word >> status_field_shift(ctx, function)) & 3;
    }
    *states = others;
}

// Only paired legacy chips take the chip here. The current state is then saved in
// function_state_saved for function_state_restore.
void hw_lock_acquire_legacy(AdapterContext* ctx) {
    if (ctx->phy_access_mode == 2 || !chip_is_paired_legacy(ctx)) return;
    hw_lock_acquire(ctx);
    function_state_get(ctx, &ctx->function_state_saved);
}

// Writes the saved state back and reads it once more before the chip is released, so the chip
// stays held until both are done.
void function_state_restore(AdapterContext* ctx) {
    if (ctx->phy_access_mode == 2 || !chip_is_paired_legacy(ctx)) return;
    function_state_set(ctx, ctx->function_state_saved);
    ULONG ignored = 0;
    function_state_get(ctx, &ignored);
    hw_lock_release(ctx);
}

// On multi-function chips takes the driver-wide multi-function chip lock (held until hw_lock_global_release).
void hw_lock_global_acquire(AdapterContext* ctx) {
    if (chip_is_multi_function(ctx)) NdisAcquireSpinLock(&driver_globals.multi_function_chip_lock);
}

// Releases the multi-function chip lock hw_lock_global_acquire took.
void hw_lock_global_release(AdapterContext* ctx) {
    if (chip_is_multi_function(ctx)) NdisReleaseSpinLock(&driver_globals.multi_function_chip_lock);
}

namespace {
// Lock 7's request bit for this function; 0 when the function number has none.
ULONG chip_lock_bit(const AdapterContext* ctx) {
    // Function 0 requests with bit 0x1000 and functions 1 to 3 with bits 0x2, 0x4 and 0x8. Any
    // higher function gets 0, and hw_lock_acquire then fails.
    switch (ctx->pci_function) {
        case 0: return 0x1000;
        case 1: return 0x2;
        case 2: return 0x4;
        case 3: return 0x8;
        default: return 0;
    }
}

// Holds the chip for this function on paired legacy chips. Its holders stall for hundreds of microseconds (core
// resets, the power switch), so it is a flag under the driver-wide legacy chip lock rather than that spin lock:
// below DISPATCH_LEVEL it waits for the other function, at DISPATCH_LEVEL it only takes a free chip.
bool legacy_chip_take() {
    // Below DISPATCH_LEVEL up to 20000 retries are made, one try plus a second of waiting; at
    // DISPATCH_LEVEL there is only the single try.
    const ULONG waits = KeGetCurrentIrql() < DISPATCH_LEVEL ? LEGACY_CHIP_WAITS : 0;
    // The spin lock is held only to test and set the held flag. Any sleep happens after it is
    // released, so the other function can clear the flag meanwhile.
    for (ULONG wait = 0;; ++wait) {
        NdisAcquireSpinLock(&driver_globals.legacy_chip_lock);
        const bool taken = driver_globals.legacy_chip_held == 0;
        if (taken) driver_globals.legacy_chip_held = 1;
        NdisReleaseSpinLock(&driver_globals.legacy_chip_lock);
        if (taken || wait >= waits) return taken;
        NdisMSleep(LEGACY_CHIP_WAIT_US);
    }
}

}  // namespace

// Holds the chip on paired legacy chips (until hw_lock_release), else takes management lock 7 on multi-function
// chips. Takes the legacy chip lock.
NDIS_STATUS hw_lock_acquire(AdapterContext* ctx) {
    // chip_lock_granted records whether this adapter set the flag, so release clears only a hold
    // it owns.
    if (chip_is_paired_legacy(ctx)) {
        ctx->chip_lock_granted = legacy_chip_take() ? 1 : 0;
        return ctx->chip_lock_granted ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
    }
    // Single-function chips need no chip lock: success is returned without holding anything and
    // without touching chip_lock_granted.
    if (!chip_is_multi_function(ctx)) return NDIS_STATUS_SUCCESS;
    const ULONG bit = chip_lock_bit(ctx);
    if (bit == 0) return NDIS_STATUS_FAILURE;
    const NDIS_STATUS status = mproc_lock_acquire(ctx, MPROC_LOCK_CHIP, bit);
    ctx->chip_lock_granted = status == NDIS_STATUS_SUCCESS ? 1 : 0;
    return status;
}

// Releases what hw_lock_acquire was granted.
void hw_lock_release(AdapterContext* ctx) {
    // Without a grant recorded, release leaves the held flag alone, since the other function may
    // be holding the chip.
    if (chip_is_paired_legacy(ctx)) {
        if (ctx->chip_lock_granted) {
            ctx->chip_lock_granted = 0;
            NdisAcquireSpinLock(&driver_globals.legacy_chip_lock);
            driver_globals.legacy_chip_held = 0;
            NdisReleaseSpinLock(&driver_globals.legacy_chip_lock);
        }
        return;
    }
    // Lock 7 is released only when this adapter's acquire succeeded. The flag is cleared first, so
    // a second release does nothing.
    if (!chip_is_multi_function(ctx) || !ctx->chip_lock_granted) return;
    ctx->chip_lock_granted = 0;
    mproc_lock_release(ctx, MPROC_LOCK_CHIP, chip_lock_bit(ctx));
}

// ---- Management processor ----

ULONG mproc_read(AdapterContext* ctx, ULONG offset) {
    // Remote Velka functions go through the register window at MPROC_WINDOW plus the offset.
    // Without either route the read returns all ones, which matches no signature.
    if (velka_remote_function(ctx)) return reg_read_indirect(ctx, MPROC_WINDOW + offset);
    if (ctx->mproc_base == nullptr) return 0xffffffff;
    return mproc_direct_read(ctx, offset);
}

// The write is dropped when there is neither a window route nor a direct mapping.
void mproc_write(AdapterContext* ctx, ULONG offset, ULONG value) {
    if (velka_remote_function(ctx)) {
        reg_write_indirect(ctx, MPROC_WINDOW + offset, value);
        return;
    }
    if (ctx->mproc_base != nullptr) mproc_direct_write(ctx, offset, value);
}

// Takes the management processor's hardware lock `lock`, polling for the grant (fewer polls at DISPATCH_LEVEL).
NDIS_STATUS mproc_lock_acquire(AdapterContext* ctx, ULONG lock, ULONG request_bit) {
    // In PHY access mode 2, acquire and release report success without touching the hardware.
    if (ctx->phy_access_mode == 2) return NDIS_STATUS_SUCCESS;
    const ULONG n = map_phy_lock(ctx, lock);
    if (ctx->mproc_base == nullptr || !ctx->mproc_enabled) return NDIS_STATUS_FAILURE;
    const ULONG request = lock_request_register(ctx, n);
    const ULONG grant = request + MPROC_LOCK_GRANT_DISTANCE;
    // The request bit is written to the request register, and the grant register is then polled
    // for the same bit.
    mproc_write(ctx, request, request_bit);
    // Below DISPATCH_LEVEL up to 30000 polls are made; at or above it, 1000.
    const ULONG polls = KeGetCurrentIrql() >= DISPATCH_LEVEL ? LOCK_POLLS_AT_DISPATCH : LOCK_POLLS;
    for (ULONG poll = 0; poll < polls; ++poll) {
        if ((mproc_read(ctx, grant) & request_bit) != 0) return NDIS_STATUS_SUCCESS;
        // The budget is checked only after a read, so even a spent exchange budget allows one look
        // at the grant.
        if (!exchange_time_left(ctx)) break;
        KeStallExecutionProcessor(LOCK_POLL_US);
    }
    // Withdraw the request so a late grant never leaves the lock held by a driver that gave up on it.
    mproc_write(ctx, grant, request_bit);
    return NDIS_STATUS_FAILURE;
}

// Writing the bit to the grant register gives the lock back. Whether it was held is not checked,
// so callers release only what they were granted.
NDIS_STATUS mproc_lock_release(AdapterContext* ctx, ULONG lock, ULONG request_bit) {
    if (ctx->phy_access_mode == 2) return NDIS_STATUS_SUCCESS;
    const ULONG n = map_phy_lock(ctx, lock);
    if (ctx->mproc_base == nullptr || !ctx->mproc_enabled) return NDIS_STATUS_FAILURE;
    mproc_write(ctx, lock_request_register(ctx, n) + MPROC_LOCK_GRANT_DISTANCE, request_bit);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mproc_send_event(AdapterContext* ctx, MprocEventMessage* message, ULONG buffer_length) {
    if (ctx->phy_access_mode == 2) return NDIS_STATUS_SUCCESS;
    // With ASF on and events disabled on a chip with a management processor, the event is dropped
    // and success is reported.
    if (chip_has_mproc(ctx) && asf_on(ctx) && ctx->mproc_event_disabled) return NDIS_STATUS_SUCCESS;
    // The buffer must at least hold the header. This makes the subtraction in the length check
    // below unable to wrap.
    if (ctx->mproc_base == nullptr || buffer_length < MPROC_EVENT_HEADER_SIZE) return NDIS_STATUS_FAILURE;
    message->status = MPROC_EVENT_OK;
    if (mproc_direct_read(ctx, MPROC_SEGMENT) != MPROC_SIGNATURE || !firmware_ready(ctx)) {
        message->status = MPROC_EVENT_NOT_READY;
        return NDIS_STATUS_FAILURE;
    }
    const ULONG length = message->data_length;
    ULONG area = 0;
    ULONG size = 0;
    const bool area_ok = event_area(ctx, &area, &size, 4);
    // The whole words copied (the last one padded) must fit the caller's buffer and the firmware's area.
    const ULONG64 rounded = (ULONG64{length} + 3) & ~ULONG64{3};
    // The data's rounded length must fit the firmware area. For example, length 5 needs 8 bytes,
    // so a 4-byte area refuses it. Zero-length events need no area at all.
    if (length > buffer_length - MPROC_EVENT_HEADER_SIZE ||
        (length != 0 && (!area_ok || rounded > size))) {
        message->status = MPROC_EVENT_BAD_LENGTH;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // The event lock keeps other users of the event word and area out while the data and event
    // word are written.
    const NDIS_STATUS lock_status = mproc_lock_acquire(ctx, MPROC_LOCK_EVENT, MPROC_LOCK_DRIVER_BIT);
    if (lock_status != NDIS_STATUS_SUCCESS) {
        message->status = MPROC_EVENT_LOCK_NOT_GRANTED;
        return lock_status;
    }
    // An earlier event or command still pending is never overwritten. The lock is given back and
    // the send fails.
    if ((mproc_direct_read(ctx, MPROC_EVENT_WORD) & MPROC_PENDING) != 0) {
        mproc_lock_release(ctx, MPROC_LOCK_EVENT, MPROC_LOCK_DRIVER_BIT);
        message->status = MPROC_EVENT_NOT_READY;
        return NDIS_STATUS_FAILURE;
    }
    // Length and data are written before the event word that sets the pending bit.
    mproc_direct_write(ctx, MPROC_EVENT_LENGTH, length);
    if (length != 0) write_area_bytes(ctx, area, message->data, length);
    // The event word layout is: pending bit, class in bits 23 to 16, high code byte in bits 15 to
    // 8, low code byte in bits 7 to 0. The driver-state event with state 3 gives MPROC_PENDING |
    // 0x30510.
    const ULONG event_word = MPROC_PENDING | (ULONG{message->event_class} << 16) |
                             (ULONG{message->code_high} << 8) | message->code_low;
    mproc_direct_write(ctx, MPROC_EVENT_WORD, event_word);
    // The acknowledgement counter is sampled before the doorbell, so any change seen afterwards
    // counts as this event's acknowledgement.
    const ULONG acknowledged = mproc_direct_read(ctx, MPROC_ACK_COUNTER);
    mproc_lock_release(ctx, MPROC_LOCK_EVENT, MPROC_LOCK_DRIVER_BIT);
    // The lock is released before the doorbell is rung.
    mproc_direct_write(ctx, MPROC_DOORBELL, 1);
    // Firmware at revision 120 or below is not waited for.
    if (mproc_direct_read(ctx, MPROC_FW_REVISION) <= 120) return NDIS_STATUS_SUCCESS;
    // This wait is bounded only by its 1000 polls of 30 µs; it does not consult the exchange
    // budget.
    for (ULONG poll = 0; poll < ACK_POLLS; ++poll) {
        if (mproc_direct_read(ctx, MPROC_ACK_COUNTER) != acknowledged) return NDIS_STATUS_SUCCESS;
        KeStallExecutionProcessor(ACK_POLL_US);
    }
    message->status = MPROC_EVENT_NOT_ACKNOWLEDGED;
    return NDIS_STATUS_FAILURE;
}

// The state is written to the host segment whenever its signature is present. Only a
// single-function chip with a direct mapping and a valid segment also sends it as an event.
NDIS_STATUS mproc_notify_driver_state(AdapterContext* ctx, ULONG state) {
    if (!ctx->mproc_enabled || ctx->phy_access_mode == 2 || !mproc_reachable(ctx)) return NDIS_STATUS_SUCCESS;
    if (mproc_read(ctx, MPROC_HOST_SEGMENT) == MPROC_HOST_SIGNATURE) {
        mproc_write(ctx, MPROC_HOST_STATE, state);
    }
    if (chip_is_multi_function(ctx) || ctx->mproc_base == nullptr) return NDIS_STATUS_SUCCESS;
    if (mproc_direct_read(ctx, MPROC_SEGMENT) != MPROC_SIGNATURE) return NDIS_STATUS_SUCCESS;
    // Zero-initialised, so data_length is 0 and only the header is sent. The buffer length of
    // exactly the header size passes mproc_send_event's checks.
    struct {
        MprocEventMessage message;
    } event{};
    event.message.code_low = 0x10;
    event.message.code_high = 0x05;
    event.message.event_class = static_cast<UCHAR>(state);
    return mproc_send_event(ctx, &event.message, MPROC_EVENT_HEADER_SIZE);
}

void mproc_update_driver_state(AdapterContext* ctx) {
    if (ctx->phy_access_mode == 2 || !chip_has_mproc(ctx)) return;
    const ULONG speed = ctx->kw_WolSpeed;
    // WolSpeed 1 to 3 gives 0x8001 to 0x8003, and any other value gives 0x8000. Unless
    // keep_link_speed is set, wol_speed_bit8 gives 0x8100, or otherwise a preset of 0 gives
    // 0x8000. For example, speed 2 with keep_link_speed set gives 0x8002.
    ULONG word = (speed >= 1 && speed <= 3) ? 0x8000 + speed : 0x8000;
    if (!ctx->keep_link_speed) {
        if (ctx->wol_speed_bit8) {
            word = 0x8100;
        } else if (ctx->wol_speed_preset == 0) {
            word = 0x8000;
        }
    }
    // The word is written only when the management space is reachable, the processor is enabled,
    // ASF is on, and the host segment carries its signature.
    if (!mproc_reachable(ctx) || !ctx->mproc_enabled || !asf_on(ctx)) return;
    if (mproc_read(ctx, MPROC_HOST_SEGMENT) != MPROC_HOST_SIGNATURE) return;
    mproc_write(ctx, MPROC_HOST_STATUS, word);
}

// Takes and releases the management event lock around each chunk's command.
ULONG mproc_mem_read(AdapterContext* ctx, void* destination, ULONG offset, ULONG length) {
    // Returns 0 on success and non-zero on failure. A missing signature returns
    // NDIS_STATUS_FAILURE cast to ULONG, so callers test only for 0.
    if (ctx->mproc_base == nullptr) return 1;
    if (mproc_direct_read(ctx, MPROC_SEGMENT) != MPROC_SIGNATURE) return static_cast<ULONG>(NDIS_STATUS_FAILURE);
    if (!firmware_ready(ctx)) return 1;
    ULONG area = 0;
    ULONG size = 0;
    if (!event_area(ctx, &area, &size, MPROC_AREA_HEADER + 4)) return 1;
    // event_area guaranteed at least 12 bytes, so the capacity is at least 4. For example, a
    // 0x40-byte area reads 100 bytes as chunks of 56 and 44.
    const ULONG capacity = size - MPROC_AREA_HEADER;
    auto* bytes = static_cast<UCHAR*>(destination);
    for (ULONG done = 0; done < length;) {
        const ULONG chunk = length - done < capacity ? length - done : capacity;
        // Each chunk takes the event lock, checks nothing is pending, writes the command word with
        // its offset and length, releases the lock, rings the doorbell and waits. A failure part
        // way leaves the chunks already read in the destination. A length of 0 reads nothing and
        // returns 0.
        if (mproc_lock_acquire(ctx, MPROC_LOCK_EVENT, MPROC_LOCK_DRIVER_BIT) != NDIS_STATUS_SUCCESS) return 1;
        if ((mproc_direct_read(ctx, MPROC_EVENT_WORD) & MPROC_PENDING) != 0) {
            mproc_lock_release(ctx, MPROC_LOCK_EVENT, MPROC_LOCK_DRIVER_BIT);
            return 1;
        }
        mproc_direct_write(ctx, MPROC_EVENT_WORD, MPROC_CMD_MEM_READ);
        mproc_direct_write(ctx, area, offset + done);
        mproc_direct_write(ctx, area + 4, chunk);
        mproc_lock_release(ctx, MPROC_LOCK_EVENT, MPROC_LOCK_DRIVER_BIT);
        mproc_direct_write(ctx, MPROC_DOORBELL, 1);
        if (!poll_command_done(ctx)) return 1;
        read_area_bytes(ctx, area + MPROC_AREA_HEADER, bytes + done, chunk);
        done += chunk;
    }
    return 0;
}

// Takes and releases the management event lock around the command.
ULONG mproc_mem_write(AdapterContext* ctx, const void* source, ULONG offset, ULONG length) {
    // Same return convention as mproc_mem_read. A write is never split: data longer than the area
    // minus its header fails with 1.
    if (ctx->mproc_base == nullptr) return 1;
    if (mproc_direct_read(ctx, MPROC_SEGMENT) != MPROC_SIGNATURE) return static_cast<ULONG>(NDIS_STATUS_FAILURE);
    if (!firmware_ready(ctx)) return 1;
    ULONG area = 0;
    ULONG size = 0;
    if (!event_area(ctx, &area, &size, MPROC_AREA_HEADER + 4)) return 1;
    if (length > size - MPROC_AREA_HEADER) return 1;
    if (mproc_lock_acquire(ctx, MPROC_LOCK_EVENT, MPROC_LOCK_DRIVER_BIT) != NDIS_STATUS_SUCCESS) return 1;
    if ((mproc_direct_read(ctx, MPROC_EVENT_WORD) & MPROC_PENDING) != 0) {
        mproc_lock_release(ctx, MPROC_LOCK_EVENT, MPROC_LOCK_DRIVER_BIT);
        return 1;
    }
    mproc_direct_write(ctx, MPROC_EVENT_WORD, MPROC_CMD_MEM_WRITE);
    // A zero-length write still sends the command word, but without offset, length or data.
    if (length != 0) {
        mproc_direct_write(ctx, area, offset);
        mproc_direct_write(ctx, area + 4, length);
        write_area_bytes(ctx, area + MPROC_AREA_HEADER, static_cast<const UCHAR*>(source), length);
    }
    mproc_lock_release(ctx, MPROC_LOCK_EVENT, MPROC_LOCK_DRIVER_BIT);
    mproc_direct_write(ctx, MPROC_DOORBELL, 1);
    return poll_command_done(ctx) ? 0 : 1;
}

// Takes the driver-wide spin lock: every wait inside shares one budget, so that firmware withholding its locks
// or commands keeps the scan short (the records it could not read stay not found).
void mproc_scan_records(AdapterContext* ctx) {
    // The multi-function chip lock comes first and the budget second. All of the scan's lock waits
    // and command polls then draw on the same 5 ms.
    hw_lock_global_acquire(ctx);
    ExchangeBudget budget(ctx);
    bool record2_present = false;
    for (ULONG n = 0; n < MGMT_RECORD_COUNT; ++n) {
        ULONG signature = 0;
        // Record n starts at 64 * n. The signature is read first, then the flag word, and the
        // whole record only when flag bit 0 is set.
        if (mproc_mem_read(ctx, &signature, 64 * n, 4) != 0 || signature != MGMT_RECORD_SIGNATURE) continue;
        // mgmt_records_found is set by any record with a signature, even one that is not served.
        ctx->mgmt_records_found = 1;
        if (n == 2) record2_present = true;
        ULONG flags = 0;
        if (mproc_mem_read(ctx, &flags, 64 * n + 4, 4) != 0 || (flags & 1) == 0) continue;
        UCHAR record[MGMT_RECORD_SIZE] = {};
        if (mproc_mem_read(ctx, record, 64 * n, MGMT_RECORD_SIZE) != 0) continue;
        // A record is copied into the adapter only after it passes mgmt_record_sane, so the
        // adapter never holds a rejected record.
        if (!mgmt_record_sane(record, n)) continue;
        for (ULONG i = 0; i < MGMT_RECORD_SIZE; ++i) ctx->mgmt_record[n][i] = record[i];
        ctx->mgmt_record_valid[n] = 1;
    }
    // The offload word of this function goes into record 2 (only when there is one).
    if (record2_present && ctx->pci_function < 4) {
        ULONG offload = 0;
        if (keyword_any_on({ctx->kw_IPChecksumOffloadIPv4, ctx->kw_UDPChecksumOffloadIPv4,
                            ctx->kw_TCPChecksumOffloadIPv4, ctx->kw_TCPChecksumOffloadIPv6,
                            ctx->kw_UDPChecksumOffloadIPv6, ctx->kw_TCPUDPChecksumOffloadIPv4,
                            ctx->kw_TCPUDPChecksumOffloadIPv6})) {
            offload |= 1;
        }
        // Bit 0 is set when any checksum offload keyword is enabled, and bit 1 when any LSO
        // keyword is.
        if (keyword_any_on({ctx->kw_LsoV1IPv4, ctx->kw_LsoV2IPv4, ctx->kw_LsoV2IPv6})) offload |= 2;
        mproc_mem_write(ctx, &offload, 64 * 2 + 0x2c + 4 * ctx->pci_function, 4);
    }
    hw_lock_global_release(ctx);
}

// Takes the driver-wide spin lock; its waits share one budget like the scan's.
void mproc_periodic_exchange(AdapterContext* ctx) {
    // Nothing is exchanged unless the adapter is running.
    if (shared_load(ctx->AdapterState) != ADAPTER_STATE_RUNNING) return;
    hw_lock_global_acquire(ctx);
    ExchangeBudget budget(ctx);
    for (ULONG n = 0; n < 2; ++n) {
        if (!ctx->mgmt_record_valid[n]) continue;
        const ULONG interval = le16_at(ctx->mgmt_record[n], 0x06);
        ULONG timer = 0;
        // An interval of 0 means the record is served on request: a non-zero request word at 0x0c
        // marks work to do, and that word is also cached.
        if (interval == 0) {
            ULONG request = 0;
            if (mproc_mem_read(ctx, &request, 64 * n + 0x0c, 4) != 0) continue;
            put_le32(ctx->mgmt_record[n], 0x0c, request);
            if (request == 0) continue;
        } else {
            timer = mproc_direct_read(ctx, MPROC_TIMER);
            // Unsigned subtraction survives timer wrap. For example, last 0xfffffff0, timer 0x10
            // and interval 0x10 give 0x20, so the record is served.
            if (timer - le32_at(ctx->mgmt_record[n], 0x08) <= interval) continue;
        }
        // Record 0 copies only area B. Record 1 copies A and B and clears flag bit 1. The state
        // byte is saved around record 1's copies and put back, so those copies leave it as it was.
        if (n == 0) {
            copy_mgmt_area(ctx, 0, false);
        } else {
            const UCHAR saved_state = ctx->mgmt_state_byte != nullptr ? *ctx->mgmt_state_byte : 0;
            copy_mgmt_area(ctx, 1, true);
            copy_mgmt_area(ctx, 1, false);
            clear_flag_bit1(ctx, 1);
            if (ctx->mgmt_state_byte != nullptr) *ctx->mgmt_state_byte = saved_state;
        }
        // Only timed records store the timer.
        mark_served(ctx, n, interval != 0, timer);
    }
    if (ctx->mgmt_record_valid[2] && ctx->mgmt_state_byte != nullptr && ctx->mgmt_control != nullptr) {
        const ULONG timer = mproc_direct_read(ctx, MPROC_TIMER);
        const ULONG interval = le16_at(ctx->mgmt_record[2], 0x06);
        const ULONG last = le32_at(ctx->mgmt_record[2], 0x08);
        // Record 2 goes to the slot exchange whenever its state is not 6, or once its interval has
        // passed since it was last served.
        if (*ctx->mgmt_state_byte != 6 || timer - last > interval) mproc_exchange_slot(ctx);
    }
    hw_lock_global_release(ctx);
}

// A small state machine on record 2's state byte: 2, then 4, then 6. control[0] reading all ones
// marks a delivery not yet taken, and the next step waits until it changes. For example, state 0
// with control[1] = 0x10000 and control[0] = 0 copies record 1, moves to state 2, copies record
// 2's area A, moves to 4, and sets control[0] to all ones, all in one call.
void mproc_exchange_slot(AdapterContext* ctx) {
    volatile UCHAR* state = ctx->mgmt_state_byte;
    volatile ULONG* control = ctx->mgmt_control;
    if (state == nullptr || control == nullptr) return;
    auto delivering = [&] { return *state == 2 || *state == 4 || *state == 6; };
    // Bit 16 of control[1] with control[0] clear starts a round by copying record 1's areas.
    if ((control[1] & 0x10000) != 0 && control[0] == 0) {
        copy_mgmt_area(ctx, 1, true);
        copy_mgmt_area(ctx, 1, false);
        *state = 2;
    }
    if (delivering() && control[0] == 0xffffffff) return;
    if (*state == 2) {
        copy_mgmt_area(ctx, 2, true);
        *state = 4;
    } else if (*state == 4 || *state == 6) {
        // From state 4 or 6, area B is copied and the round is marked served with the current
        // timer, so the interval restarts.
        copy_mgmt_area(ctx, 2, false);
        *state = 6;
        clear_flag_bit1(ctx, 2);
        mark_served(ctx, 2, true, mproc_direct_read(ctx, MPROC_TIMER));
    }
    if (delivering()) control[0] = 0xffffffff;
}

ULONG mproc_host_behaviour_word(AdapterContext* ctx) {
    // The base word is 0x2000040. A non-empty product version adds 0x80. A chip with MSI-X and EEE
    // adds 0x100, and 0x200 more when the EEE keyword is on. All of them together give 0x20003c0.
    ULONG word = 0x2000040;
    if (ctx->product_version_length != 0) word |= 0x80;
    if (chip_has_msix_eee(ctx)) {
        word |= 0x100;
        if (keyword_enabled(ctx->kw_EEE)) word |= 0x200;
    }
    return word;
}

void mproc_scratch_clear(AdapterContext* ctx) {
    // Clears the 28 words of NIC memory from 0xd84 to 0xdf0 inclusive, then writes the behaviour
    // word when the management space can be reached.
    for (ULONG address = 0xd84; address <= 0xdf0; address += 4) nic_mem_write(ctx, address, 0);
    if (chip_has_mproc(ctx) && ctx->phy_access_mode != 2 && mproc_reachable(ctx)) {
        mproc_write(ctx, MPROC_HOST_BEHAVIOUR, mproc_host_behaviour_word(ctx));
    }
}

bool mgmt_fw_active(AdapterContext* ctx) {
    // True only when the chip has a management processor or ASF is off, and ARP offload, NS
    // offload or pm_offload_enabled is on.
    const bool management_side = chip_has_mproc(ctx) || !asf_on(ctx);
    const bool offload_or_wake = keyword_enabled(ctx->kw_PMARPOffload) || keyword_enabled(ctx->kw_PMNSOffload) ||
                                 ctx->pm_offload_enabled != 0;
    return management_side && offload_or_wake;
}
