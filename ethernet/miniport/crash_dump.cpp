// Crash-dump data (the adapter list, the bug-check reason callback and its records) and the boot firmware table.
#include "miniport/crash_dump.h"

#include "chip/chip_probe.h"
#include "chip/chip_access.h"
#include "chip/phy.h"
#include "chip/regs_mac.h"
#include "common/tracked_memory.h"
#include "miniport/driver_entry.h"
#include "platform/firmware.h"
#include "platform/irql.h"
#include "platform/mmio.h"
#include "platform/pool.h"
#include "platform/routines.h"
#include "platform/time.h"

namespace {

// Pool tag of the dump allocation. bugcheck_deregister frees it with this same tag.
constexpr ULONG kDumpTag = make_tag("Svxd");
// Pool tag of every boot-table copy. copy_table, boot_table_query_acpi and boot_table_free all use
// it, so each free matches its allocation.
constexpr ULONG kBootTableTag = make_tag("iFBT");
// Used to round the dump buffer up to a page boundary. DUMP_ALLOCATION_SIZE exceeds
// DUMP_BUFFER_SIZE by exactly 0x1000, so the aligned buffer always fits. For example, an
// allocation at ...0010 gives a buffer at the next 0x1000 boundary, 0xFF0 bytes in, which still
// leaves 0x20010 bytes.
constexpr ULONG kPageSize = 0x1000;
// Not const because the registration routine takes a plain UCHAR pointer. Static storage keeps it
// alive for as long as the callback stays registered.
UCHAR kComponentName[] = "svxqz1g";

// The dump identification GUID {8C50EB91-0860-4546-92EB-A6625AB8A7E0}.
constexpr GUID kDumpGuid = {0x8C50EB91, 0x0860, 0x4546, {0x92, 0xEB, 0xA6, 0x62, 0x5A, 0xB8, 0xA7, 0xE0}};
// The record's size on this platform (36 bytes where pointers are 32 bits wide).
constexpr ULONG kSecondaryDumpDataSize = sizeof(KBUGCHECK_SECONDARY_DUMP_DATA);
// Written big-endian at offset 4 of the dump header.
constexpr ULONG kDumpFormatVersion = 3;
constexpr ULONG kPhyMarker = 0x50687944;  // "PhyD"
constexpr ULONG kDumpMagic = 0x53527678;  // "SRvx"

// Crash-time MI access.
constexpr ULONG kMiReadCommand = 0x140;
// The busy bit is polled at most 5000 times, 10 µs apart. This bounds one crash_mi call to about
// 50 ms before it gives up.
constexpr ULONG kMiPolls = 5000;
constexpr ULONG kMiPollUs = 10;
constexpr ULONG kMiSettleUs = 5;
// Stall after clearing or restoring the auto-poll bit in MI_MODE, before the next MI access.
constexpr ULONG kAutoPollSettleUs = 40;
// On hoska chips without PHY support, registers numbered from 16 up are not read; the caller's
// value is left as it was.
constexpr ULONG kHoskaOpenRegisters = 16;
// Returned instead of a hardware read when phy_access_mode is 1, for the basic status register and
// for kAuxStatusRegister; every other register reads as 0.
constexpr ULONG kEmulatedBmsr = 0x24;
constexpr ULONG kEmulatedAuxStatus = 0x8700;
constexpr ULONG kAuxStatusRegister = 0x19;

// The boot firmware table.
constexpr ULONG kScanBase = 0x80000;
// The scan covers the physical range 0x80000 through 0x9FFFF, which is 128 KiB.
constexpr ULONG kScanLength = 0x20000;
// A table of this length or longer is rejected by boot_table_valid.
constexpr ULONG kTableLimit = 8192;
// Table offsets of the two 16-bit little-endian fields that hold each NIC section's offset within
// the table.
constexpr ULONG kNic0OffsetAt = 58;
constexpr ULONG kNic1OffsetAt = 62;
// Offset of the six MAC bytes inside a NIC section; table type 4 uses kMacInNicBfft instead.
constexpr ULONG kMacInNicIbft = 90;
constexpr ULONG kMacInNicBfft = 6;
// Goes into ProviderSignature of each firmware-table query.
constexpr ULONG kAcpiProvider = 0x41435049;  // "ACPI"
// The buffer grows by this step on each retry (4096, 8192, 12288, 16384), so there are at most
// four queries.
constexpr ULONG kQueryStep = 4096;
constexpr ULONG kQueryLimit = 4 * kQueryStep;  // a valid table is below 8192 bytes

// Dump fields are written most significant byte first; for example, 3 becomes 00 00 00 03.
void put_be32(UCHAR* out, ULONG value) {
    out[0] = static_cast<UCHAR>(value >> 24);
    out[1] = static_cast<UCHAR>(value >> 16);
    out[2] = static_cast<UCHAR>(value >> 8);
    out[3] = static_cast<UCHAR>(value);
}

void put_be16(UCHAR* out, ULONG value) {
    out[0] = static_cast<UCHAR>(value >> 8);
    out[1] = static_cast<UCHAR>(value);
}

// The high 32 bits go first, so the 8 bytes read as one big-endian number.
void put_be64(UCHAR* out, ULONG64 value) {
    put_be32(out, static_cast<ULONG>(value >> 32));
    put_be32(out + 4, static_cast<ULONG>(value));
}

ULONG64 address_of(const void* p) {
    // Sign-extends through LONG_PTR. Where pointers are 32 bits, 0x80001000 is stored as
    // 0xFFFFFFFF80001000.
    return static_cast<ULONG64>(static_cast<LONG64>(reinterpret_cast<LONG_PTR>(p)));
}

// The link is the first member of the list entry, which names its adapter.
AdapterContext* adapter_of(LIST_ENTRY* entry) { return reinterpret_cast<AdapterListEntry*>(entry)->adapter; }

// The register file at crash time: straight through the mapping, no window and no lock.
ULONG crash_read(AdapterContext* ctx, ULONG reg) {
    // reg is a byte offset from reg_base.
    return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(ctx->reg_base + reg));
}
void crash_write(AdapterContext* ctx, ULONG reg, ULONG value) {
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(ctx->reg_base + reg), value);
}

// Writes the command, then polls until MI_START_BUSY clears. It then stalls 5 µs and returns the
// low 16 bits (the data) from a fresh read. A command that never completes returns 0, which cannot
// be told apart from a register that reads 0.
ULONG crash_mi(AdapterContext* ctx, ULONG command) {
    crash_write(ctx, REG_MI_COMM, command);
    for (ULONG poll = 0; poll < kMiPolls; ++poll) {
        KeStallExecutionProcessor(kMiPollUs);
        if ((crash_read(ctx, REG_MI_COMM) & MI_START_BUSY) == 0) {
            KeStallExecutionProcessor(kMiSettleUs);
            return crash_read(ctx, REG_MI_COMM) & 0xFFFF;
        }
    }
    return 0;
}

// True when the lock is not held. Holding the lock means the list may be half changed, and on a
// stopped system its holder can never release it, so callers skip the list instead.
bool list_lock_free() { return KeTestSpinLock(&driver_globals.adapter_list_lock.SpinLock) != FALSE; }

// Firmware-table fields are little-endian.
ULONG le32(const UCHAR* p) { return ULONG{p[0]} | (ULONG{p[1]} << 8) | (ULONG{p[2]} << 16) | (ULONG{p[3]} << 24); }
ULONG le16(const UCHAR* p) { return ULONG{p[0]} | (ULONG{p[1]} << 8); }

// Packs the four characters in the same order le32 reads them. A table that starts with the bytes
// "iBFT" therefore gives le32(table) == signature_of("iBFT").
ULONG signature_of(const char (&text)[5]) {
    return ULONG{static_cast<UCHAR>(text[0])} | (ULONG{static_cast<UCHAR>(text[1])} << 8) |
           (ULONG{static_cast<UCHAR>(text[2])} << 16) | (ULONG{static_cast<UCHAR>(text[3])} << 24);
}

PVOID copy_table(const UCHAR* table) {
    // The length is taken from offset 4. Callers pass only tables that boot_table_valid accepted,
    // so the length is at least 8, below 8192 and within the readable bytes.
    const ULONG length = le32(table + 4);
    PVOID copy = ExAllocatePoolWithTag(NonPagedPoolNx, length, kBootTableTag);
    // Returns null when the allocation fails. The caller owns the copy and frees it with
    // boot_table_free.
    if (copy != nullptr) NdisMoveMemory(copy, table, length);
    return copy;
}

}  // namespace

// ---- The adapter list ----

NTSTATUS adapter_list_init() {
    // Must run before bugcheck_register, because the callback walks this list. driver_entry calls
    // the two in that order.
    InitializeListHead(&driver_globals.adapter_list);
    NdisAllocateSpinLock(&driver_globals.adapter_list_lock);
    return STATUS_SUCCESS;
}

// Takes the adapter-list lock.
void adapter_list_add(AdapterContext* ctx) {
    // The back-pointer is set before the entry becomes visible, so adapter_of on any linked entry
    // finds its adapter.
    ctx->adapter_list_entry.adapter = ctx;
    NdisAcquireSpinLock(&driver_globals.adapter_list_lock);
    InsertTailList(&driver_globals.adapter_list, &ctx->adapter_list_entry.link);
    NdisReleaseSpinLock(&driver_globals.adapter_list_lock);
}

// Takes the adapter-list lock.
void adapter_list_remove(AdapterContext* ctx) {
    LIST_ENTRY& link = ctx->adapter_list_entry.link;
    if (link.Flink == nullptr) return;  // never added (initialise failed before the end)
    NdisAcquireSpinLock(&driver_globals.adapter_list_lock);
    RemoveEntryList(&link);
    NdisReleaseSpinLock(&driver_globals.adapter_list_lock);
    // Cleared so that a second call returns early at the null test above.
    link.Flink = link.Blink = nullptr;
}

// ---- The bug-check callback ----

void bugcheck_register(DRIVER_OBJECT* driver_object) {
    (void)driver_object;
    // A second call does nothing, leaving one registration and one buffer.
    if (driver_globals.bugcheck_registered) return;
    // The buffer comes first: a callback registered without one, or a buffer kept without a registered
    // callback, would never be given back by the unload.
    PVOID allocation = ExAllocatePoolWithTag(NonPagedPoolNx, DUMP_ALLOCATION_SIZE, kDumpTag);
    if (allocation == nullptr) return;
    KBUGCHECK_REASON_CALLBACK_RECORD& record = driver_globals.bugcheck_record;
    // The record is reset before it is handed to the registration routine.
    record.State = 0;
    // If registration fails, the buffer is freed and no global is touched, so bugcheck_registered
    // stays 0 and deregistration has nothing to undo.
    if (!KeRegisterBugCheckReasonCallback(&record, bugcheck_dump_callback, KbCallbackSecondaryDumpData,
                                          kComponentName)) {
        ExFreePoolWithTag(allocation, kDumpTag);
        return;
    }
    const ULONG_PTR start = reinterpret_cast<ULONG_PTR>(allocation);
    driver_globals.dump_allocation = allocation;
    driver_globals.dump_buffer = reinterpret_cast<UCHAR*>((start + kPageSize - 1) & ~ULONG_PTR{kPageSize - 1});
    driver_globals.dump_size = DUMP_BUFFER_SIZE;
    // Zeroed so that bytes never written by the header or records read as zero in the dump.
    NdisZeroMemory(driver_globals.dump_buffer, DUMP_BUFFER_SIZE);
    // Set last, after the allocation, buffer and size are all in place.
    driver_globals.bugcheck_registered = 1;
}

void bugcheck_deregister() {
    // Does nothing unless registration succeeded. It also does nothing at HIGH_LEVEL, where the
    // record and buffer stay as they are.
    if (!driver_globals.bugcheck_registered || KeGetCurrentIrql() >= HIGH_LEVEL) return;
    KeDeregisterBugCheckReasonCallback(&driver_globals.bugcheck_record);
    // The callback is deregistered before the buffer is freed, so it can no longer hand the buffer
    // out.
    ExFreePoolWithTag(driver_globals.dump_allocation, kDumpTag);
    driver_globals.dump_allocation = nullptr;
    driver_globals.dump_buffer = nullptr;
    driver_globals.dump_size = 0;
    driver_globals.bugcheck_registered = 0;
}

// Runs at HIGH_LEVEL with the system stopped: takes no lock, only tests the adapter-list lock.
void bugcheck_dump_callback(KBUGCHECK_CALLBACK_REASON reason, KBUGCHECK_REASON_CALLBACK_RECORD* record,
                            PVOID reason_specific_data, ULONG reason_specific_data_length) {
    // Ignores any call that is not this driver's secondary-dump request, or whose data block size
    // differs from this platform's record, or that arrives when no buffer exists.
    if (reason != KbCallbackSecondaryDumpData || record != &driver_globals.bugcheck_record ||
        reason_specific_data == nullptr || reason_specific_data_length != kSecondaryDumpDataSize ||
        driver_globals.dump_buffer == nullptr) {
        return;
    }
    auto* data = static_cast<KBUGCHECK_SECONDARY_DUMP_DATA*>(reason_specific_data);
    // When OutBuffer is null, the whole buffer and its size are reported and the registers are
    // snapshotted. The header and records are written only on the call where OutBuffer equals
    // InBuffer.
    if (data->OutBuffer == nullptr) {
        data->OutBuffer = driver_globals.dump_buffer;
        data->OutBufferLength = driver_globals.dump_size;
        bugcheck_snapshot_registers();
        return;
    }
    if (data->OutBuffer == data->InBuffer) {
        // The smaller of MaximumAllowed and the buffer size. For example, MaximumAllowed 4096 lets
        // the header fit (4096 - 32) / 64 = 63 records.
        const ULONG maximum = data->MaximumAllowed < driver_globals.dump_size ? data->MaximumAllowed
                                                                                : driver_globals.dump_size;
        data->OutBuffer = driver_globals.dump_buffer;
        data->OutBufferLength = bugcheck_dump_header(driver_globals.dump_buffer, maximum);
        // The GUID tags this data within the dump.
        data->Guid = kDumpGuid;
    }
}

// Runs at HIGH_LEVEL; never waits for the list lock.
void bugcheck_snapshot_registers() {
    // Copies nothing while the list lock is held.
    if (!list_lock_free()) return;
    LIST_ENTRY* head = &driver_globals.adapter_list;
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
        AdapterContext* ctx = adapter_of(e);
        // Copies min(kw_RegDmpBufSize, REGISTER_SPACE_LENGTH) bytes as whole 32-bit words. A size
        // of 10 copies 2 words, from offsets 0 and 4; sizes under 4 are skipped.
        const ULONG size = ctx->kw_RegDmpBufSize < REGISTER_SPACE_LENGTH ? ctx->kw_RegDmpBufSize : REGISTER_SPACE_LENGTH;
        if (ctx->reg_dump_buffer == nullptr || size <= 3 || ctx->reg_base == nullptr) continue;
        auto* out = static_cast<ULONG*>(ctx->reg_dump_buffer);
        for (ULONG i = 0; i < size / 4; ++i) out[i] = crash_read(ctx, 4 * i);
    }
}

// Runs at HIGH_LEVEL; writes nothing while the list is being changed.
ULONG bugcheck_dump_header(UCHAR* buffer, ULONG maximum) {
    // Returns 0 (no data) while the list lock is held or when there is no room for the header.
    if (!list_lock_free() || maximum < DUMP_HEADER_SIZE) return 0;
    NdisZeroMemory(buffer, DUMP_HEADER_SIZE);
    // Header layout: magic at 0, version at 4, record count at 8, record size at 12, and the first
    // adapter's four header words at 16 through 31.
    put_be32(buffer, kDumpMagic);
    put_be32(buffer + 4, kDumpFormatVersion);
    put_be32(buffer + 12, DUMP_RECORD_SIZE);
    LIST_ENTRY* head = &driver_globals.adapter_list;
    ULONG count = 0;
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
        AdapterContext* ctx = adapter_of(e);
        if (count == 0) {
            // Only the first listed adapter's header words are stored.
            for (ULONG w = 0; w < 4; ++w) put_be32(buffer + 16 + 4 * w, ctx->header[w]);
        }
        const ULONG used = DUMP_HEADER_SIZE + DUMP_RECORD_SIZE * count;
        // Stops when less than one record's room is left. For example, with maximum 160, records
        // go at 32 and 96; at 160 nothing is left, so the count is 2 and the return is 160.
        if (maximum - used < DUMP_RECORD_SIZE) break;
        bugcheck_adapter_record(ctx, buffer + used);
        ++count;
    }
    // The count is written last because it is known only after the loop.
    put_be32(buffer + 8, count);
    return DUMP_HEADER_SIZE + DUMP_RECORD_SIZE * count;
}

ULONG bugcheck_adapter_record(AdapterContext* ctx, UCHAR* record) {
    // Record layout: context address at 0, register-dump buffer address at 8, configured dump size
    // at 16, PCI vendor at 20, PCI device at 22, marker at 24, PHY registers 0 to 6 at 28 to 55,
    // and registers 9 and 10 at 56 to 63. This fills the 64 bytes exactly.
    put_be64(record, address_of(ctx));
    put_be64(record + 8, address_of(ctx->reg_dump_buffer));
    put_be32(record + 16, ctx->kw_RegDmpBufSize);
    put_be16(record + 20, ctx->pci_vendor_id);
    put_be16(record + 22, ctx->pci_device_id);
    put_be32(record + 24, kPhyMarker);
    for (ULONG reg = 0; reg <= 6; ++reg) {
        // Starts at 0 because bugcheck_phy_read returns on some paths without writing.
        ULONG value = 0;
        bugcheck_phy_read(ctx, reg, &value);
        put_be32(record + 28 + 4 * reg, value);
    }
    const ULONG tail[2] = {9, 10};
    for (ULONG i = 0; i < 2; ++i) {
        ULONG value = 0;
        bugcheck_phy_read(ctx, tail[i], &value);
        put_be32(record + 56 + 4 * i, value);
    }
    return DUMP_RECORD_SIZE;
}

// Runs at HIGH_LEVEL: no spin lock; only the management processor's PHY lock on the chips that share the PHY.
void bugcheck_phy_read(AdapterContext* ctx, ULONG reg, ULONG* value) {
    // With no PHY the value is 0 and the hardware is not touched.
    if (ctx->phy_absent) {
        *value = 0;
        return;
    }
    if (ctx->phy_access_mode == 1) {
        *value = reg == PHY_BMSR ? kEmulatedBmsr : reg == kAuxStatusRegister ? kEmulatedAuxStatus : 0;
        return;
    }
    // These early returns leave *value as the caller set it.
    if (hoska(ctx) && !hoska_phy_supported(ctx) && reg >= kHoskaOpenRegisters) return;
    if (ctx->reg_base == nullptr) return;
    const bool shared = family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO, FAMILY_CASKO);
    // The management processor's PHY lock is tried only on the four shared families. A result of 0
    // means it was taken. The read goes ahead even if the lock was not taken, and only a lock that
    // was taken is released.
    const bool locked = shared && mproc_lock_acquire(ctx, MPROC_LOCK_PHY, MPROC_LOCK_DRIVER_BIT) == 0;
    const bool auto_poll = ctx->kw_PhyIntMode == 3;
    // In PHY interrupt mode 3, auto-polling is switched off around the manual reads; the saved
    // mi_mode_value is written back afterwards.
    if (auto_poll) {
        crash_write(ctx, REG_MI_MODE, ctx->mi_mode_value & ~MI_MODE_AUTO_POLL);
        KeStallExecutionProcessor(kAutoPollSettleUs);
    }
    // Register 0 (control) is read first. The register number sits in the low 5 bits before the
    // shift to bit 16. For example, phy_addr 1 and reg 2 give ((0x141 << 5) | 2) << 16 =
    // 0x28220000. If control shows power-down, that control word is reported in place of the
    // requested register.
    const ULONG control = crash_mi(ctx, ((ctx->phy_addr | kMiReadCommand) << 5) << 16);
    if ((control & BMCR_POWER_DOWN) != 0) {
        *value = control;
    } else {
        *value = crash_mi(ctx, ((((ctx->phy_addr | kMiReadCommand) << 5) | (reg & 0x1F)) << 16));
    }
    if (auto_poll) {
        crash_write(ctx, REG_MI_MODE, ctx->mi_mode_value);
        KeStallExecutionProcessor(kAutoPollSettleUs);
    }
    if (locked) mproc_lock_release(ctx, MPROC_LOCK_PHY, MPROC_LOCK_DRIVER_BIT);
}

// ---- The boot firmware table ----

bool boot_table_valid(const UCHAR* candidate, ULONG available) {
    // At least 8 bytes are needed to read the signature and the length.
    if (candidate == nullptr || available < 8) return false;
    const ULONG signature = le32(candidate);
    if (signature != signature_of("iBFT") && signature != signature_of("BFFT") && signature != signature_of("BIFT")) {
        return false;
    }
    const ULONG length = le32(candidate + 4);
    // The stated length must lie between 8 and 8191 and within the available bytes. For example,
    // length 0x200 with 0x100 available is rejected.
    if (length < 8 || length >= kTableLimit || length > available) return false;
    UCHAR sum = 0;
    // All bytes of the table must sum to zero modulo 256.
    for (ULONG i = 0; i < length; ++i) sum = static_cast<UCHAR>(sum + candidate[i]);
    return sum == 0;
}

ULONG boot_table_type(const UCHAR* table) {
    const ULONG signature = le32(table);
    if (signature == signature_of("iBFT")) return 1;
    if (signature == signature_of("BIFT")) return 2;
    if (signature == signature_of("BFFT")) return 4;
    return 0;
}

LONG boot_table_mac_match(const UCHAR* table, const UCHAR* mac) {
    // Returns -1 for no table, a table too short for both offset fields (62 + 2 = 64 bytes), or no
    // match.
    if (table == nullptr) return -1;
    const ULONG length = le32(table + 4);
    if (length < kNic1OffsetAt + 2) return -1;
    const ULONG mac_at = boot_table_type(table) == 4 ? kMacInNicBfft : kMacInNicIbft;
    auto matches = [&](ULONG offset_at) {
        const ULONG nic = le16(table + offset_at);
        // A NIC offset of 0 means no section. The six MAC bytes must also end within the stated
        // length.
        if (nic == 0 || nic + mac_at + 6 > length) return false;
        for (ULONG i = 0; i < 6; ++i)
            if (table[nic + mac_at + i] != mac[i]) return false;
        return true;
    };
    // The second NIC is tested first, so a MAC present in both sections gives 1.
    if (matches(kNic1OffsetAt)) return 1;
    if (matches(kNic0OffsetAt)) return 0;
    return -1;
}

bool boot_table_has_mac(PVOID table, const UCHAR* mac) {
    return boot_table_mac_match(static_cast<const UCHAR*>(table), mac) != -1;
}

// Runs at PASSIVE level.
PVOID boot_table_scan_memory() {
    // Maps the scan window of physical memory read-only through the physical memory section. Each
    // path after a successful open closes the section, and the view is unmapped whenever it was
    // mapped.
    UNICODE_STRING name{};
    RtlInitUnicodeString(&name, u"\\Device\\PhysicalMemory");
    OBJECT_ATTRIBUTES attributes{};
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE section = nullptr;
    if (ZwOpenSection(&section, SECTION_MAP_READ, &attributes) != STATUS_SUCCESS) return nullptr;
    PVOID view = nullptr;
    PHYSICAL_ADDRESS offset{};
    offset.QuadPart = kScanBase;
    SIZE_T size = kScanLength;
    PVOID copy = nullptr;
    if (ZwMapViewOfSection(section, ZwCurrentProcess(), &view, 0, kScanLength, &offset, &size, VIEW_UNMAP, 0,
                           PAGE_READONLY) == STATUS_SUCCESS) {
        const auto* bytes = static_cast<const UCHAR*>(view);
        // The mapped size may differ from the request; at most the scan window is read.
        const ULONG mapped = size < kScanLength ? static_cast<ULONG>(size) : kScanLength;
        // Tests every 4-byte-aligned offset. Passing mapped - at as the available bytes keeps any
        // accepted table inside the view. The scan stops at the first successful copy; if
        // copy_table fails, scanning goes on.
        for (ULONG at = 0; at + 8 <= mapped && copy == nullptr; at += 4) {
            if (boot_table_valid(bytes + at, mapped - at)) copy = copy_table(bytes + at);
        }
        ZwUnmapViewOfSection(ZwCurrentProcess(), view);
    }
    ZwClose(section);
    return copy;
}

// Runs at PASSIVE level.
PVOID boot_table_query_acpi(ULONG signature) {
    PVOID copy = nullptr;
    // Retries with a larger request buffer while the query reports STATUS_BUFFER_TOO_SMALL.
    for (ULONG length = kQueryStep; length <= kQueryLimit; length += kQueryStep) {
        auto* request = static_cast<SYSTEM_FIRMWARE_TABLE_INFORMATION*>(
            ExAllocatePoolWithTag(NonPagedPoolNx, length, kBootTableTag));
        // An allocation failure returns null.
        if (request == nullptr) return nullptr;
        NdisZeroMemory(request, length);
        request->ProviderSignature = kAcpiProvider;
        request->Action = SystemFirmwareTable_Get;
        request->TableID = signature;
        request->TableBufferLength = 0;
        ULONG returned = 0;
        const NTSTATUS status = ZwQuerySystemInformation(SystemFirmwareTableInformation, request, length, &returned);
        if (status == STATUS_SUCCESS) {
            // The bytes after the request header bound what is read, so validation never reads
            // past the allocation even if TableBufferLength is larger.
            const ULONG room = length - SYSTEM_FIRMWARE_TABLE_HEADER_SIZE;
            const ULONG available = request->TableBufferLength < room ? request->TableBufferLength : room;
            if (boot_table_valid(request->TableBuffer, available)) copy = copy_table(request->TableBuffer);
        }
        ExFreePoolWithTag(request, kBootTableTag);
        // Any status other than STATUS_BUFFER_TOO_SMALL ends the loop. A successful query with an
        // invalid table therefore returns null.
        if (status != STATUS_BUFFER_TOO_SMALL) break;
    }
    return copy;
}

// Runs at PASSIVE level.
PVOID boot_table_find() {
    // Tried in order: the memory scan (any of three signatures), then ACPI "iBFT", then ACPI
    // "BIFT". A "BFFT" table is found only by the scan.
    PVOID table = boot_table_scan_memory();
    if (table == nullptr) table = boot_table_query_acpi(signature_of("iBFT"));
    if (table == nullptr) table = boot_table_query_acpi(signature_of("BIFT"));
    return table;
}

void boot_table_free(PVOID table) {
    // Accepts null.
    if (table != nullptr) ExFreePoolWithTag(table, kBootTableTag);
}
