// Private diagnostic OIDs and the WMI statistics block: one rule table (direction, sizes, lock) and the handlers.
#include "miniport/private_oid.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/config_mirror.h"
#include "chip/hw_init.h"
#include "chip/interrupt_control.h"
#include "chip/link.h"
#include "chip/link_regs.h"
#include "chip/mac_address.h"
#include "chip/nic_memory.h"
#include "chip/nvram.h"
#include "chip/phy.h"
#include "chip/phy_setup.h"
#include "chip/regs_config.h"
#include "chip/regs_host.h"
#include "chip/regs_mac.h"
#include "chip/regs_power.h"
#include "chip/ring_setup.h"
#include "common/miniport_calls.h"
#include "common/tracked_memory.h"
#include "miniport/interrupts.h"
#include "miniport/link_timers.h"
#include "miniport/receive.h"
#include "miniport/reset.h"
#include "miniport/vm_queues.h"
#include "platform/interlocked.h"
#include "platform/irql.h"
#include "platform/ndis_timer.h"
#include "platform/time.h"

namespace {

// Who may send a request: reads come as queries, everything that changes the adapter or the chip only as a set.
enum Direction : UCHAR { kQuery = 1, kSet = 2, kEither = 3 };
// How the common checks treat a request: the usual group, the status-word group (its own statuses), or the station
// address set that carries no header.
enum Group : UCHAR { kCommon, kStatusWord, kNoHeader };

// A table row. direction is a bit mask that private_request tests with & against kQuery or kSet,
// so kEither (3) admits both. min_data and min_buffer together give the smallest buffer
// check_request accepts. unlocked rows run without adapter_lock, and the handlers behind them
// build no reply in the shared answer buffer.
struct Rule {
    ULONG oid;
    Direction direction;
    ULONG min_data;    // data bytes after the header the request must carry
    ULONG min_buffer;  // whole buffer, where the layout asks for more than the header and the data minimum
    Group group;
    bool unlocked;     // NVRAM and OTP: no adapter lock
};

// Each OID appears once; rule_of returns the first match. An OID missing here is refused as
// NOT_SUPPORTED before run is reached. Sizes are in bytes. Where min_buffer is 0, the smallest
// buffer is the 32-byte header plus min_data. For example, the PHY write needs 32 + 8 = 40 bytes,
// and the NVRAM write needs the larger of 300 and 32 + 268, also 300.
constexpr Rule kRules[] = {
    {0xFF6B6800, kQuery, 4, 0, kCommon, false},   // PHY read
    {0xFF6B6801, kSet, 8, 0, kCommon, false},     // PHY write
    {0xFF6B6802, kQuery, 4, 0, kCommon, false},   // NIC memory read
    {0xFF6B6803, kSet, 8, 0, kCommon, false},     // NIC memory write
    {0xFF6B6804, kQuery, 4, 0, kCommon, false},   // register read
    {0xFF6B6805, kSet, 8, 0, kCommon, false},     // register write
    {0xFF6B6806, kQuery, 4, 0, kCommon, false},   // configuration read
    {0xFF6B6807, kSet, 8, 0, kCommon, false},     // configuration write
    {0xFF6B6808, kQuery, 0, 0, kCommon, false},   // adapter information
    {0xFF6B6809, kSet, 0, 0, kCommon, false},     // enter the diagnostic state
    {0xFF6B680A, kSet, 0, 0, kCommon, false},     // leave it
    {0xFF6B680B, kQuery, 0, 0, kCommon, false},   // interrupt test
    {0xFF6B680C, kSet, 4, 0, kCommon, false},     // speed and duplex
    {0xFF6B680D, kQuery, 0, 0, kCommon, false},   // MAC statistics
    {0xFF6B680E, kQuery, 0, 0, kCommon, false},   // settings
    {0xFF6B680F, kQuery, 0, 0, kCommon, false},   // transmit counters
    {0xFF6B6810, kQuery, 0, 0, kCommon, false},   // ring counts
    {0xFF6B6811, kQuery, 0, 0, kCommon, false},   // status block
    {0xFF6B6812, kSet, 12, 0, kCommon, false},    // management firmware command
    {0xFF6B6813, kQuery, 0, 300, kCommon, true},  // NVRAM read (its error flag ends at 300)
    {0xFF6B6814, kSet, 268, 300, kCommon, true},  // NVRAM write
    {0xFF6B6815, kQuery, 0, 0, kCommon, false},   // reverse auto-negotiation
    {0xFF6B6816, kSet, 8, 0, kCommon, false},     // set it
    {0xFF6B6818, kSet, 0, 0, kCommon, false},     // port out of service
    {0xFF6B6819, kSet, 0, 0, kCommon, false},     // back in service
    {0xFF6B681A, kQuery, 0, 0, kCommon, false},   // out of service?
    {0xFF6B681B, kSet, 0, 0, kCommon, false},     // LED toggle
    {0xFF6B681C, kQuery, 0, 0, kCommon, false},   // LED toggled?
    {0xFF6B681D, kSet, 0, 0, kCommon, false},     // clear the statistics
    {0xFF6B681E, kSet, 0, 44, kStatusWord, false},   // event to the management processor
    {0xFF6B681F, kQuery, 0, 48, kStatusWord, true},  // NVRAM directory entry read
    {0xFF6B6820, kSet, 0, 48, kStatusWord, true},    // and write
    {0xFF6B6821, kQuery, 0, 44, kStatusWord, false}, // management memory read
    {0xFF6B6822, kSet, 0, 44, kStatusWord, false},   // and write
    {0xFF6B6823, kQuery, 0, 304, kCommon, true},  // NVRAM or OTP read
    {0xFF6B6824, kSet, 0, 304, kCommon, true},    // NVRAM or OTP write
    {0xFF6B6860, kSet, 0, 0, kCommon, false},     // pulse
    {0xFF6B6900, kEither, 0, 0, kCommon, false},  // extra MAC addresses
    {0xFF6B6901, kQuery, 0, 0, kCommon, false},
    {0xFF6B6902, kQuery, 0, 0, kCommon, false},
    {0xFF6B6903, kQuery, 0, 0, kCommon, false},
    {0xFF6B6904, kQuery, 0, 0, kCommon, false},
    {0xFF6B6905, kQuery, 0, 0, kCommon, false},
    {0xFF6B6906, kQuery, 84, 84, kCommon, false},  // management records
    {0xFF6B6907, kQuery, 0, 0, kCommon, false},    // management data
    {0xFF6B6908, kQuery, 0, 56, kCommon, false},   // EEE state
    {0xFFA0FFA1, kQuery, 0, 0, kCommon, false},    // identification
    {0xFFA0FFA2, kSet, 0, 0, kNoHeader, false},    // station address
    {0x00000ACF, kSet, 0, 124, kCommon, false},    // keep-alive template
    {0x00000AD0, kQuery, 0, 40, kCommon, false},   // keep-alive slot in use?
    {0x00000AD1, kSet, 0, 38, kCommon, false},     // proxy address A
    {0x00000AD2, kSet, 0, 0, kCommon, false},      // clear the proxy settings
    {0x00000AD3, kQuery, 0, 36, kCommon, false},   // proxy address A valid?
    {0x00000ADE, kQuery, 0, 52, kCommon, false},   // wake report
    {0x00000ADF, kSet, 0, 38, kCommon, false},     // proxy address B
    {0x00000AE0, kQuery, 0, 38, kCommon, false},   // proxy address B
    {0x00000AE1, kSet, 0, 36, kCommon, false},     // proxy word
};

// A linear search over the table. A null result makes private_request answer NOT_SUPPORTED and
// makes private_oid_known false.
const Rule* rule_of(NDIS_OID oid) {
    for (const Rule& r : kRules)
        if (r.oid == oid) return &r;
    return nullptr;
}

// The header holds two signature words at +0 and +4 and the data length at +8. Request fields
// start at +32, which makes the header 32 bytes. kStatusWordEnd is therefore 36.
constexpr ULONG kHeader = PRIVATE_OID_HEADER_SIZE;
constexpr ULONG kStatusWordEnd = PRIVATE_OID_HEADER_SIZE + 4;  // the status word at +32 of the status-word group
// A cap on the bytes moved by one NVRAM or OTP request. It also sizes the 64-word staging arrays,
// so a count above 256 must be refused before anything is copied into them.
constexpr ULONG kMaxNvramBytes = 256;
constexpr ULONG kNvramDirectoryType = 12;
// Keeps the low 22 bits of a directory entry's type_length, which nvram_directory_access reads as
// the entry's length in 32-bit words.
constexpr ULONG kDirectoryLengthMask = 0x3FFFFF;
// The number of read-then-program rounds one OTP word gets before the write gives up with status
// 2.
constexpr ULONG kOtpAttempts = 16;
constexpr ULONG kMgmtMemoryLimit = 0xFFFD;
constexpr ULONG kLedDiagnostic = 0x8FF80178;
constexpr ULONG kMgmtCommandPoll = 100;
constexpr ULONG kStatsBlockFirst = 0x100;
constexpr ULONG kMacStatsBytes = 1472;
constexpr ULONG kStatusSnapshotBytes = 80;
constexpr ULONG kIdentMagic = 0x4E494345;
constexpr ULONG kIdentVersion = 2;
constexpr ULONG kKeepAliveMaxInterval = 3'600'000;
constexpr UCHAR kIpv4VersionByte = 0x45;
constexpr ULONG kWakeWithoutPacketB = 0xF002;
constexpr ULONG kDriverMajor = 15;
constexpr ULONG kDriverMinor = 6;
constexpr ULONG kAdapterInfoV1 = 92;
constexpr ULONG kAdapterInfoV2 = 180;
constexpr ULONG kSettingsBytes = 104;
constexpr ULONG kTxCountersBytes = 36;
constexpr ULONG kRingCountsBytes = 40;
constexpr ULONG kWmiProcessorBias = 1'000'000;
// The number of per-vector interrupt counters. It is derived from the array's size, so
// private_stats_fill follows ChipFields if that array changes.
constexpr ULONG kModerationVectors = sizeof(ChipFields::vector_interrupts) / sizeof(ULONG);
// Indexed by OID minus 0xFF6B6902. For example, 0xFF6B6904 gives index 2, which reads statistics
// counter 21.
constexpr ULONG kStatCounters[4] = {20, 22, 21, 23};  // 0xFF6B6902 to 0xFF6B6905

// The statistics GUID {03F048E6-BE79-4379-8930-D2B6CC00C2CA} as it lies in memory, and its flags: GUID-to-OID and
// read allowed (the driver answers no write, so none is offered).
constexpr UCHAR kStatsGuid[16] = {0xE6, 0x48, 0xF0, 0x03, 0x79, 0xBE, 0x79, 0x43,
                                  0x89, 0x30, 0xD2, 0xB6, 0xCC, 0x00, 0xC2, 0xCA};
constexpr ULONG kStatsGuidFlags = 0x21;

// Looks at exactly six bytes. It serves both as the address check and as the marker of an empty
// extra-address slot in extra_addresses_query.
bool is_all_zero(const UCHAR* a) {
    for (ULONG i = 0; i < 6; ++i)
        if (a[i] != 0) return false;
    return true;
}

// The checks the registry path applies to an address a request wants as a station or extra address.
bool usable_station_address(const UCHAR* a) { return !is_all_zero(a) && (a[0] & 1) == 0; }

// One request: the caller's buffer, its length and the header's data length.
struct Request {
    AdapterContext* ctx;
    NDIS_OID oid;
    UCHAR* buffer;
    ULONG length;
    // Copied from header +8 by check_request. It stays 0 for the station address set, which has no
    // header.
    ULONG data_length;
    ULONG written;  // BytesWritten of an in-place reply
    ULONG reply;    // bytes of the reply assembled in the answer buffer (0: none or in place)
    bool cut;       // a snapshot: cut to the buffer instead of refusing a short one
    ULONG needed;
};

// A little-endian 32-bit read from the caller's buffer. Every offset a handler passes lies inside
// the minimum buffer its rule enforces, which check_request has already tested.
ULONG field(const Request& r, ULONG offset) { return le32_at(r.buffer, offset); }

// The common checks (and those of the status-word group). SUCCESS lets the handler run.
NDIS_STATUS check_request(const Rule& rule, Request& r) {
    // The station address set does its own length check (exactly 6 bytes) in station_address_set.
    if (rule.group == kNoHeader) return NDIS_STATUS_SUCCESS;
    // The larger of the two minimums. For the management event (min_buffer 44, min_data 0), the
    // minimum is 44. For the register write (0, 8), it is 32 + 8 = 40.
    const ULONG minimum = rule.min_buffer > kHeader + rule.min_data ? rule.min_buffer : kHeader + rule.min_data;
    // Requires a buffer at least as long as the header that begins with both signature words.
    const bool signed_ok = r.buffer != nullptr && r.length >= kHeader && le32_at(r.buffer, 0) == PRIVATE_OID_SIGNATURE_0 &&
                           le32_at(r.buffer, 4) == PRIVATE_OID_SIGNATURE_1;
    // The status-word group refuses with three distinct statuses and skips the data-length range
    // check here. Its handlers compare data_length with the buffer themselves and report the
    // result in their status word.
    if (rule.group == kStatusWord) {
        if (r.buffer == nullptr) return NDIS_STATUS_FAILURE;
        if (r.length < minimum) return NDIS_STATUS_INVALID_LENGTH;
        if (!signed_ok) return NDIS_STATUS_NOT_SUPPORTED;
        r.data_length = le32_at(r.buffer, 8);
        return NDIS_STATUS_SUCCESS;
    }
    // In the common group, every failure up to the signature collapses into a single FAILURE.
    if (r.buffer == nullptr || r.length < minimum || !signed_ok) return NDIS_STATUS_FAILURE;
    r.data_length = le32_at(r.buffer, 8);
    // The data length must cover the request's fields and stay inside the buffer actually given.
    if (r.data_length < rule.min_data || r.data_length > r.length - kHeader) return NDIS_STATUS_INVALID_LENGTH;
    return NDIS_STATUS_SUCCESS;
}

// The answer area, zeroed up to the reply's length so that no byte of an earlier answer goes out.
UCHAR* answer(Request& r, ULONG bytes, bool cut = false) {
    // One answer buffer per adapter. Only handlers run under adapter_lock call answer, so two
    // replies never share it at once.
    UCHAR* out = r.ctx->oid_answer_buffer;
    NdisZeroMemory(out, bytes);
    // private_request copies r.reply bytes back to the caller. When the reply is longer than the
    // buffer, it refuses with BUFFER_TOO_SHORT, unless cut is set, in which case it copies what
    // fits.
    r.reply = bytes;
    r.cut = cut;
    return out;
}

bool aligned(ULONG value) { return (value & 3) == 0; }

// ---- Register and memory access ----

NDIS_STATUS phy_register_read(Request& r) {
    ULONG value = 0;
    // While the port is held out of service, the PHY is not touched and the reply is 0. A failing
    // phy_read also leaves the reply at 0.
    if (!r.ctx->link_setup_hold) (void)phy_read(r.ctx, field(r, 32), &value);
    put_le32(answer(r, 4), 0, value);
    return NDIS_STATUS_SUCCESS;
}

// Runs with the adapter lock held; drops it around the media indication.
NDIS_STATUS phy_register_write(Request& r) {
    AdapterContext* ctx = r.ctx;
    const ULONG reg = field(r, 32), value = field(r, 36);
    // A write that sets the BMCR reset bit drops the link. Both link states go down and a
    // disconnect is indicated before the PHY sees the write, so the stack never keeps an up state
    // across the reset.
    if (reg == PHY_BMCR && (value & BMCR_RESET) != 0) {
        ctx->indicated_link_state = LINK_STATE_DOWN;
        ctx->link_state.state = LINK_STATE_DOWN;
        NdisReleaseSpinLock(&ctx->adapter_lock);
        indicate_media_state(ctx, NDIS_STATUS_MEDIA_DISCONNECT, 1);
        NdisAcquireSpinLock(&ctx->adapter_lock);
    }
    // Out of service (link_setup_hold), the write is skipped even after a reset has already been
    // indicated.
    if (!ctx->link_setup_hold) phy_write(ctx, reg, value);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS nic_memory_access(Request& r, bool write) {
    AdapterContext* ctx = r.ctx;
    const ULONG address = field(r, 32);
    // NIC memory is reached a 32-bit word at a time, so an address that is not a multiple of 4 is
    // refused.
    if (!aligned(address)) return NDIS_STATUS_NOT_SUPPORTED;
    auto set = [&](ULONG reg, ULONG v) {
        if (ctx->indirect_access) reg_write_indirect(ctx, reg, v);
        else reg_write(ctx, reg, v);
    };
    set(CFG_MEM_WINDOW_ADDRESS, address);
    ULONG value = 0;
    if (write) {
        set(CFG_MEM_WINDOW_DATA, field(r, 36));
    } else {
        value = ctx->indirect_access ? reg_read_indirect(ctx, CFG_MEM_WINDOW_DATA) : reg_read(ctx, CFG_MEM_WINDOW_DATA);
    }
    set(CFG_MEM_WINDOW_ADDRESS, 0);
    if (!write) put_le32(answer(r, 4), 0, value);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS register_access(Request& r, bool write) {
    AdapterContext* ctx = r.ctx;
    const ULONG offset = field(r, 32);
    if (!aligned(offset)) return NDIS_STATUS_NOT_SUPPORTED;
    // On FAMILY_0 through FAMILY_7 with a SerDes link or pci_state_flag set, every offset goes
    // through the indirect path.
    const bool all_indirect = family_in(ctx, FAMILY_0, FAMILY_7) && (ctx->serdes || ctx->pci_state_flag);
    // Otherwise only offsets 0x200 to 0x3FF use the direct register path. For example, 0x280 is
    // read directly, while 0x400 or 0x1FC is read indirectly.
    const bool mailbox = offset >= 0x200 && offset <= 0x3FF;
    // The APD override brackets the access on both paths, and ends before the reply is built.
    phy_apd_override_begin(ctx);
    ULONG value = 0;
    if (!all_indirect && mailbox) {
        if (write) reg_write(ctx, offset, field(r, 36));
        else value = reg_read(ctx, offset);
    } else {
        if (write) reg_write_indirect(ctx, offset, field(r, 36));
        else value = reg_read_indirect(ctx, offset);
    }
    phy_apd_override_end(ctx);
    if (!write) put_le32(answer(r, 4), 0, value);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS config_access(Request& r, bool write) {
    const ULONG offset = field(r, 32);
    if (!aligned(offset)) return NDIS_STATUS_NOT_SUPPORTED;
    // A nonzero return from the config-space helper becomes FAILURE. A read returns its value as a
    // 4-byte reply.
    if (write) return pci_config_write32(r.ctx, offset, field(r, 36)) == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
    ULONG value = 0;
    if (pci_config_read32(r.ctx, offset, &value) != 0) return NDIS_STATUS_FAILURE;
    put_le32(answer(r, 4), 0, value);
    return NDIS_STATUS_SUCCESS;
}

// 0xFF6B6821 / 0xFF6B6822: the status word at +32 tells the tool which check failed.
NDIS_STATUS mgmt_memory_access(Request& r, bool write) {
    AdapterContext* ctx = r.ctx;
    // In this group the request's offset sits at +36 and the value at +40, after the status word
    // at +32.
    const ULONG offset = field(r, 36);
    ULONG status = 0;
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    // The checks run in a fixed order, so the status word names the first one that fails. 1 is
    // misalignment, 2 is an offset at or above 0xFFFD, 5 is no management processor mapping, and 4
    // is a data length beyond the buffer.
    if (!aligned(offset)) {
        status = 1, result = NDIS_STATUS_NOT_SUPPORTED;
    } else if (offset >= kMgmtMemoryLimit) {
        status = 2, result = NDIS_STATUS_NOT_SUPPORTED;
    } else if (ctx->mproc_base == nullptr) {
        status = 5, result = NDIS_STATUS_NOT_SUPPORTED;
    } else if (r.data_length > r.length - kHeader) {
        status = 4, result = NDIS_STATUS_INVALID_LENGTH;
    } else if (write) {
        mproc_write(ctx, offset, field(r, 40));
    } else {
        // The read answers in place at +40. For example, with a data length of 12, a successful
        // read reports 12 + 32 = 44 bytes written.
        put_le32(r.buffer, 40, mproc_read(ctx, offset));
    }
    // The status word is written on every path, 0 on success.
    put_le32(r.buffer, 32, status);
    // A refusal still hands back the status word, which names the check that failed.
    if (result == NDIS_STATUS_SUCCESS) r.written = write ? kHeader : r.data_length + kHeader;
    else r.written = kStatusWordEnd;
    return result;
}

// ---- Snapshots ----

NDIS_STATUS adapter_information(Request& r) {
    AdapterContext* ctx = r.ctx;
    // The version follows the buffer size. A buffer of 180 bytes or more gets version 2. A
    // 100-byte buffer gets the 92-byte version 1, and a 60-byte buffer gets the first 60 bytes of
    // version 1, because the reply is cut.
    const bool v2 = r.length >= kAdapterInfoV2;
    UCHAR* out = answer(r, v2 ? kAdapterInfoV2 : kAdapterInfoV1, true);
    put_le32(out, 0, v2 ? 2 : 1);
    put_le16(out, 4, static_cast<USHORT>(ctx->pci_bus_number));
    out[6] = static_cast<UCHAR>(ctx->pci_device_number);
    out[7] = static_cast<UCHAR>(ctx->pci_function);
    put_le16(out, 8, ctx->pci_vendor_id);
    put_le16(out, 10, ctx->pci_device_id);
    put_le16(out, 12, ctx->pci_subsystem_vendor_id);
    put_le16(out, 14, ctx->pci_subsystem_id);
    // The low 4 bits of the BAR's low dword are masked off, leaving the address bits.
    put_le32(out, 16, static_cast<ULONG>(ctx->reg_bar_address.QuadPart) & ~0xFu);
    ULONG word14 = 0;
    (void)pci_config_read32(ctx, 0x14, &word14);
    put_le32(out, 20, word14);
    // With a PCIe capability (or when hoska holds), bytes +24 and +26 are both 3, and +25 and +27
    // stay 0.
    if (ctx->pcie_cap != 0 || hoska(ctx)) {
        out[24] = 3;
        out[26] = 3;
    } else {
        const ULONG state = reg_read(ctx, CFG_PCI_STATE);
        const bool conventional = (state & 0x4) != 0;
        const bool fast = (state & 0x8) != 0;
        // A trace with CFG_PCI_STATE = 0x0C: bit 2 set means conventional, so +24 is 1. Bit 3 set
        // means fast, so +25 is 2. Bit 4 is clear, so +26 is 2.
        out[24] = conventional ? 1 : 2;
        out[25] = conventional ? (fast ? 2 : 1) : (fast ? 3 : 2);
        out[26] = (state & 0x10) != 0 ? 1 : 2;
        // Only the non-conventional case fills +27: the low 5 bits of the clock control register
        // with bit 7 set. For example, 0x07 gives 0x87.
        if (!conventional) out[27] = static_cast<UCHAR>((reg_read(ctx, CFG_CLOCK_CONTROL) & 0x1F) | 0x80);
    }
    put_le32(out, 28, ctx->phy_id);
    out[32] = static_cast<UCHAR>(ctx->phy_addr);
    out[33] = ctx->interrupt_line;
    // Bit 2 is set when chip_strap_check succeeds, and bit 3 when the boot table matched.
    put_le16(out, 34, (chip_strap_check(ctx) ? 0x4 : 0) | (ctx->boot_table_match ? 0x8 : 0));
    put_le32(out, 36, ctx->chip_rev_id);
    NdisMoveMemory(out + 40, ctx->perm_mac_addr, 6);
    // +48 would carry the register mapping's kernel address; it stays 0 (the BAR's bus address is at +16).
    put_le32(out, 52, ctx->link_setup_mode);
    put_le32(out, 56, ctx->link_state.speed);
    put_le32(out, 60, ctx->link_state.duplex);
    put_le32(out, 64, ctx->link_state.state);
    NdisMoveMemory(out + 68, ctx->mac_addr, 6);
    out[74] = ctx->gig_disabled ? 2 : 3;
    out[75] = static_cast<UCHAR>(ctx->kw_FlowControl);
    put_le16(out, 76, kDriverMajor);
    put_le16(out, 78, kDriverMinor);
    // The adapter state as shared_load reads it, so the tool sees RUNNING or DIAGNOSTIC as set by
    // diagnostic_enter and diagnostic_leave.
    put_le32(out, 80, shared_load(ctx->AdapterState));
    put_le32(out, 84, ctx->kw_RequestedMediaType);
    put_le32(out, 88, ctx->kw_DisableAutoNeg);
    if (v2) {
        // Version 2 appends seven MSI words from +92, then the two config bytes at +120 and +121.
        // The rest up to 180 stays zero.
        MsiCapabilityReport msi{};
        msi_capability_read(ctx, &msi);
        const ULONG words[] = {msi.enabled, msi.message_mode, msi.address_high, msi.address_low,
                               msi.data, msi.messages_capable, msi.messages_enabled};
        ULONG at = kAdapterInfoV1;
        for (ULONG w : words) put_le32(out, at, w), at += 4;
        out[at] = msi.config_3e;
        out[at + 1] = msi.config_3d;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS settings_snapshot(Request& r) {
    AdapterContext* ctx = r.ctx;
    UCHAR* out = answer(r, kSettingsBytes, true);
    // 26 words with the two zero slots at +0 and +16. The order is the layout the tool reads, so a
    // value can only be added at the end and only with kSettingsBytes grown to match.
    const ULONG values[] = {0, ctx->kw_NumOfMapRegisters, ctx->kw_ReceiveBuffers, ctx->kw_TransmitBuffers, 0,
                            ctx->kw_RxJumboDescCnt, ctx->kw_TxMtu, ctx->kw_RxMtu, ctx->kw_TxBufferSize,
                            ctx->kw_RxCoalescingTicks, ctx->kw_TxCoalescingTicks, ctx->kw_RxMaxCoalescedFrames,
                            ctx->kw_TxMaxCoalescedFrames, ctx->kw_RxCoalescingTicksDuringInt,
                            ctx->kw_TxCoalescingTicksDuringInt, ctx->kw_RxMaxCoalescedFramesDuringInt,
                            ctx->kw_TxMaxCoalescedFramesDuringInt, ctx->kw_RxClearTicksOnBd, ctx->kw_TxClearTicksOnBd,
                            ctx->kw_UseTaggedStatus, ctx->kw_DisableAutoNeg, ctx->kw_PhyIntMode, ctx->kw_LinkChngMode,
                            ctx->serdes, ctx->kw_MpTuning, ctx->kw_NicSendBd};
    // Keeps the array and the reply length in step: a value added without changing kSettingsBytes
    // fails to compile.
    static_assert(sizeof(values) == kSettingsBytes);
    for (ULONG i = 0; i < sizeof(values) / 4; ++i) put_le32(out, 4 * i, values[i]);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS transmit_counters(Request& r) {
    AdapterContext* ctx = r.ctx;
    UCHAR* out = answer(r, kTxCountersBytes, true);
    // Only send queue 0 and transmit ring 0 are reported, whatever number of queues is running.
    const TxQueueCounters& c = ctx->send_queues[0].counters;
    const TxRingState& rs = ctx->tx_rings[0];
    const ULONG values[] = {c.sg_failures, c.descriptor_shortages, c.record_shortages, c.no_record_at_entry,
                            c.sg_callbacks, rs.in_nic_memory, rs.doorbell_pending, rs.no_free_record,
                            rs.descriptor_writes};
    static_assert(sizeof(values) == kTxCountersBytes);
    for (ULONG i = 0; i < sizeof(values) / 4; ++i) put_le32(out, 4 * i, values[i]);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ring_counts(Request& r) {
    AdapterContext* ctx = r.ctx;
    UCHAR* out = answer(r, kRingCountsBytes, true);
    const ULONG free_rx = ctx->rx_free_count;
    // Receive records in use are the record count minus the free count, floored at 0. For example,
    // 512 records with 100 free give 412.
    put_le32(out, 0, ctx->rx_record_count >= free_rx ? ctx->rx_record_count - free_rx : 0);
    put_le32(out, 4, shared_load(ctx->rx_indicated_last));  // the receive count the last indication saw
    put_le32(out, 8, free_rx);
    // The word at +12 stays zero. +20 and +24 both carry the queue's free count.
    put_le32(out, 16, ctx->tx_rings[0].free_descriptors);
    TxSendQueue& q = ctx->send_queues[0];
    put_le32(out, 20, q.free_count);
    put_le32(out, 24, q.free_count);
    put_le32(out, 28, q.waiting_count);
    put_le32(out, 32, static_cast<ULONG>(q.in_flight_count));
    // The lists waiting on send queue 0, counted under the queue's lock.
    KLOCK_QUEUE_HANDLE handle{};
    // Walking pending_head without the queue's lock could follow a list the send path is
    // unlinking. adapter_lock does not cover this queue.
    KeAcquireInStackQueuedSpinLock(&q.lock, &handle);
    ULONG waiting = 0;
    for (NET_BUFFER_LIST* nbl = q.pending_head; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) ++waiting;
    KeReleaseInStackQueuedSpinLock(&handle);
    put_le32(out, 36, waiting);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS status_block_snapshot(Request& r) {
    UCHAR* out = answer(r, kStatusSnapshotBytes, true);
    // Without a status block, the 80 bytes go back as zeros, still with success.
    if (r.ctx->status_block != nullptr) NdisMoveMemory(out, r.ctx->status_block, kStatusSnapshotBytes);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mac_statistics(Request& r) {
    AdapterContext* ctx = r.ctx;
    // The counters are read into the stats block before the copy, so the reply reflects the chip
    // at this moment.
    mac_stats_read_all(ctx);
    UCHAR* out = answer(r, kMacStatsBytes, true);
    // A missing stats block gives 1472 zero bytes with success.
    if (ctx->stats_block == nullptr) return NDIS_STATUS_SUCCESS;
    // Each counter lies high word first in the block; the tool reads it low word first.
    for (ULONG at = 0; at < kMacStatsBytes; at += 8) {
        // The two halves of each 8-byte counter swap places. If the block holds 00000001 00000002
        // at 0x100, the reply holds 00000002 00000001 at 0, for 184 counters in all.
        put_le32(out, at, le32_at(ctx->stats_block, kStatsBlockFirst + at + 4));
        put_le32(out, at + 4, le32_at(ctx->stats_block, kStatsBlockFirst + at));
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS eee_state(Request& r) {
    AdapterContext* ctx = r.ctx;
    // Answers in place at +32 through +55. The rule's 56-byte minimum guarantees the room, and
    // r.written reports all 56 bytes.
    put_le32(r.buffer, 32, 1);
    r.buffer[36] = keyword_enabled(ctx->kw_EEE) ? 1 : 0;
    put_le32(r.buffer, 40, ctx->eee_active);
    for (ULONG i = 0; i < 3; ++i) put_le32(r.buffer, 44 + 4 * i, reg_read(ctx, REG_EEE_STATE[i]));
    r.written = 56;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS counter(Request& r, ULONG index) {
    ULONG64 value = 0;
    // A 64-bit counter with an 8-byte reply. The value stays 0 if read_stat_counter leaves it
    // untouched.
    read_stat_counter(r.ctx, index, &value);
    put_le64(answer(r, 8), 0, value);
    return NDIS_STATUS_SUCCESS;
}

// ---- Diagnostics that change the chip ----

NDIS_STATUS pulse(Request& r) {
    // Clears the bit, then sets it, giving the chip a rising edge whatever the bit held before.
    const ULONG value = reg_read(r.ctx, REG_PULSE);
    reg_write(r.ctx, REG_PULSE, value & ~PULSE_BIT);
    reg_write(r.ctx, REG_PULSE, value | PULSE_BIT);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS led_toggle(Request& r) {
    AdapterContext* ctx = r.ctx;
    PrivateOidFields& p = ctx->private_oid;
    // The first toggle saves the LED control register and forces kLedDiagnostic. The second
    // restores the saved value. led_override, also reported by 0xFF6B681C, tells which toggle
    // comes next.
    if (!p.led_override) {
        p.led_saved = reg_read(ctx, REG_LED_CONTROL);
        reg_write(ctx, REG_LED_CONTROL, kLedDiagnostic);
        p.led_override = 1;
    } else {
        reg_write(ctx, REG_LED_CONTROL, p.led_saved);
        p.led_override = 0;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS statistics_clear(Request& r) {
    AdapterContext* ctx = r.ctx;
    // Clears the NIC scratch area word by word and zeroes the host copy of the MAC counters. A
    // later 0xFF6B680D then starts from values refreshed by mac_stats_read_all.
    nic_mem_write(ctx, NIC_SCRATCH_AREA, 0);
    for (ULONG at = 0; at < NIC_SCRATCH_AREA_LENGTH; at += 4) nic_mem_write(ctx, NIC_SCRATCH_AREA + at, 0);
    if (ctx->stats_block != nullptr) NdisZeroMemory(ctx->stats_block + kStatsBlockFirst, kMacStatsBytes);
    return NDIS_STATUS_SUCCESS;
}

// Up to 100 back-to-back reads with no delay, waiting for the firmware to clear the pause bit. It
// returns false if the bit is still set.
bool mgmt_event_clear(AdapterContext* ctx) {
    for (ULONG i = 0; i < kMgmtCommandPoll; ++i)
        if ((reg_read(ctx, REG_MANAGEMENT_EVENT) & MANAGEMENT_EVENT_PAUSE) == 0) return true;
    return false;
}

NDIS_STATUS mgmt_firmware_command(Request& r) {
    AdapterContext* ctx = r.ctx;
    (void)mgmt_event_clear(ctx);
    // On family_c chips, the command is dropped after the wait, with success reported.
    if (family_c(ctx)) return NDIS_STATUS_SUCCESS;
    // Writes command 3, then a length of 12 bytes, then the three request words from +32, +36 and
    // +40 into the management area.
    nic_mem_write(ctx, NIC_MANAGEMENT_COMMAND, 3);
    nic_mem_write(ctx, NIC_MANAGEMENT_LENGTH, 12);
    for (ULONG i = 0; i < 3; ++i) nic_mem_write(ctx, NIC_MANAGEMENT_DATA + 4 * i, field(r, 32 + 4 * i));
    // Setting the pause bit hands the command to the firmware. The second wait gives it up to 100
    // reads to take it, and its result is ignored.
    reg_write(ctx, REG_MANAGEMENT_EVENT, reg_read(ctx, REG_MANAGEMENT_EVENT) | MANAGEMENT_EVENT_PAUSE);
    (void)mgmt_event_clear(ctx);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mgmt_event(Request& r) {
    AdapterContext* ctx = r.ctx;
    auto* message = reinterpret_cast<MprocEventMessage*>(r.buffer);
    if (ctx->mproc_base == nullptr) {
        // This group's status word sits at +36 here, not +32. 5 means no management processor
        // mapping.
        put_le32(r.buffer, 36, 5);
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    const ULONG event_length = field(r, 40);
    // Two bounds: the header's data length must fit the buffer, and the event length at +40 must
    // fit the buffer past the event header. Either failure writes status 4.
    if (r.data_length > r.length - kHeader || event_length > r.length - MPROC_EVENT_HEADER_SIZE) {
        put_le32(r.buffer, 36, 4);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    put_le32(r.buffer, 36, 0);
    // The whole caller buffer goes to the management processor as the message. Only the 32-byte
    // header is reported back as written.
    const NDIS_STATUS status = mproc_send_event(ctx, message, r.length);
    r.written = kHeader;
    return status;
}

// ---- NVRAM and OTP ----

// 0xFF6B6813 / 0xFF6B6814: address +32, data +36 (up to 256 bytes), byte count +292, error flag +296.
NDIS_STATUS nvram_access(Request& r, bool write) {
    AdapterContext* ctx = r.ctx;
    const ULONG address = field(r, 32);
    const ULONG count = field(r, 292);
    if (!aligned(address)) return NDIS_STATUS_NOT_SUPPORTED;
    // Byte counts above 256 are refused. A count that is not a multiple of 4 loses its tail: 10
    // bytes move 2 words.
    if (count > kMaxNvramBytes) return NDIS_STATUS_INVALID_LENGTH;
    const ULONG words = count / 4;
    ULONG data[kMaxNvramBytes / 4] = {};
    if (write) {
        for (ULONG i = 0; i < words; ++i) data[i] = field(r, 36 + 4 * i);
        const ULONG result = nvram_write_paged(ctx, address, data, words);
        // A write result of 1 is reported through the error flag at +296 with success. Any other
        // nonzero result fails the request.
        if (result == 1) put_le32(r.buffer, 296, 1);
        else if (result != 0) return NDIS_STATUS_FAILURE;
        return NDIS_STATUS_SUCCESS;
    }
    // The NVRAM interface is set up on the first read that finds it not ready, followed by a 100
    // ms wait. NdisMSleep is used at PASSIVE level and a busy stall otherwise.
    if (!ctx->nvram_if_ready) {
        nvram_interface_setup(ctx);
        if (KeGetCurrentIrql() == PASSIVE_LEVEL) NdisMSleep(100'000);
        else KeStallExecutionProcessor(100'000);
    }
    for (ULONG i = 0; i < words; ++i) {
        // Stops at the first failing word. Words already read stay in the buffer, the flag at +296
        // is set, and the request fails.
        if (nvram_read(ctx, address + 4 * i, &data[i]) != 0) {
            put_le32(r.buffer, 296, 1);
            return NDIS_STATUS_FAILURE;
        }
        put_le32(r.buffer, 36 + 4 * i, data[i]);
    }
    // A successful read reports the full 300-byte layout as written, whatever the count.
    r.written = 300;
    return NDIS_STATUS_SUCCESS;
}

bool nvram_present(AdapterContext* ctx) { return ctx->nvram_image_state != NVRAM_IMAGE_ABSENT; }

// 0xFF6B6823 / 0xFF6B6824: selector +32, address +36, data +40 (up to 256 bytes), byte count +296, status +300.
NDIS_STATUS nvram_or_otp(Request& r, bool write) {
    AdapterContext* ctx = r.ctx;
    const ULONG selector = field(r, 32), address = field(r, 36), count = field(r, 296);
    if (!aligned(address)) return NDIS_STATUS_NOT_SUPPORTED;
    if (count > kMaxNvramBytes) return NDIS_STATUS_INVALID_LENGTH;
    const ULONG words = count / 4;
    // Selector 1 forces NVRAM. Selector 0 picks NVRAM when an image is present and OTP otherwise.
    // Any other selector goes to OTP.
    const bool nvram = selector == 1 || (selector == 0 && nvram_present(ctx));
    // The status at +300 is cleared first, so a success always reports 0.
    put_le32(r.buffer, 300, 0);
    ULONG data[kMaxNvramBytes / 4] = {};
    if (write) {
        for (ULONG i = 0; i < words; ++i) data[i] = field(r, 40 + 4 * i);
        if (nvram) {
            const ULONG result = nvram_write_paged(ctx, address, data, words);
            if (result == 1) put_le32(r.buffer, 300, 1);
            else if (result != 0) return NDIS_STATUS_FAILURE;
            return NDIS_STATUS_SUCCESS;
        }
        for (ULONG i = 0; i < words; ++i) {
            // Zero words are skipped on OTP writes.
            if (data[i] == 0) continue;
            // OTP is addressed in bits. Word i lands 32 bits past the one before, at eight times
            // the byte address. For example, address 4 gives 32, 64, 96.
            const ULONG otp_address = address * 8 + i * 32;
            bool done = false;
            for (ULONG attempt = 0; attempt < kOtpAttempts && !done; ++attempt) {
                ULONG current = 0;
                // A word already equal to the request is done, including on the first pass.
                if (otp_read(ctx, otp_address, &current) == 0 && current == data[i]) {
                    done = true;
                    break;
                }
                // Only bits the request wants and the OTP lacks are programmed. A word holding a
                // bit the request does not have never matches, so it uses up the 16 attempts and
                // ends with status 2.
                const ULONG missing = data[i] & ~current;
                if (missing != 0) (void)otp_command(ctx, otp_address, missing);
            }
            if (!done) {
                put_le32(r.buffer, 300, 2);
                return NDIS_STATUS_FAILURE;
            }
        }
        return NDIS_STATUS_SUCCESS;
    }
    for (ULONG i = 0; i < words; ++i) {
        // Reads word by word from the selected store. A failure sets status 1 for NVRAM or 2 for
        // OTP and ends the request.
        const ULONG failed = nvram ? nvram_read(ctx, address + 4 * i, &data[i])
                                   : otp_read(ctx, address * 8 + i * 32, &data[i]);
        if (failed != 0) {
            put_le32(r.buffer, 300, nvram ? 1 : 2);
            return NDIS_STATUS_FAILURE;
        }
        put_le32(r.buffer, 40 + 4 * i, data[i]);
    }
    r.written = 304;
    return NDIS_STATUS_SUCCESS;
}

// 0xFF6B681F / 0xFF6B6820: the type-12 directory entry; status +32, byte offset in the entry +36, byte count +40,
// data +44. The entry's length counts 32-bit words: offset and count are compared with it in bytes.
NDIS_STATUS nvram_directory_access(Request& r, bool write) {
    AdapterContext* ctx = r.ctx;
    // The offset is in bytes inside the type-12 entry. The count is in bytes, of which only whole
    // words move.
    const ULONG offset = field(r, 36), count = field(r, 40);
    // Every refusal sets the status word and reports 36 bytes written. A success overwrites
    // r.written at the end.
    auto status_out = [&](ULONG s) {
        put_le32(r.buffer, 32, s);
        r.written = kStatusWordEnd;  // a refusal still hands back the status word
    };
    status_out(0);
    if (ctx->mproc_base == nullptr) {
        status_out(5);
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    // Status 4 covers a data length beyond the buffer or a byte count larger than the buffer past
    // the data area at +44. The 48-byte minimum keeps r.length - 44 from wrapping.
    if (r.data_length > r.length - kHeader || count > r.length - 44) {
        status_out(4);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (!aligned(offset)) {
        status_out(1);
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    // The management processor's NVRAM directory lock is taken after the cheap checks and released
    // on every path that follows. If it cannot be taken, status 3 is set and the request fails.
    if (mproc_lock_acquire(ctx, MPROC_LOCK_NVRAM_DIRECTORY, MPROC_LOCK_DRIVER_BIT) != 0) {
        status_out(3);
        return NDIS_STATUS_FAILURE;
    }
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    NvramDirEntry entry{};
    const ULONG words = count / 4;
    if (nvram_find_directory_entry(ctx, kNvramDirectoryType, &entry) != 0) {
        // Status 34 means no directory entry of type 12 was found.
        status_out(34);
        result = NDIS_STATUS_FAILURE;
    } else if (ULONG64{entry.type_length & kDirectoryLengthMask} * 4 < ULONG64{offset} + ULONG64{words} * 4) {
        status_out(4);
        result = NDIS_STATUS_INVALID_LENGTH;
    } else {
        auto* data = reinterpret_cast<ULONG*>(r.buffer + 44);
        ULONG staged[kMaxNvramBytes / 4];
        // The words pass through an aligned buffer in pieces (the caller's data area need not be aligned).
        for (ULONG done = 0; done < words && result == NDIS_STATUS_SUCCESS;) {
            // Pieces of at most 64 words. For example, 100 words go as 64 and then 36.
            const ULONG n = words - done < kMaxNvramBytes / 4 ? words - done : kMaxNvramBytes / 4;
            // The NVRAM address is the entry's start plus the byte offset plus the words already
            // moved.
            const ULONG address = entry.nvram_offset + offset + 4 * done;
            if (write) {
                for (ULONG i = 0; i < n; ++i) staged[i] = le32_at(r.buffer, 44 + 4 * (done + i));
                if (nvram_write_paged(ctx, address, staged, n) != 0) result = NDIS_STATUS_FAILURE;
            } else {
                // A failed read still copies its piece into the reply. The loop then stops because
                // result is no longer SUCCESS.
                if (nvram_read_words(ctx, address, staged, n) != 0) result = NDIS_STATUS_FAILURE;
                for (ULONG i = 0; i < n; ++i) put_le32(r.buffer, 44 + 4 * (done + i), staged[i]);
            }
            done += n;
        }
        (void)data;
    }
    mproc_lock_release(ctx, MPROC_LOCK_NVRAM_DIRECTORY, MPROC_LOCK_DRIVER_BIT);
    // A successful read reports the header plus the data length. A write reports the header only.
    if (result == NDIS_STATUS_SUCCESS) r.written = write ? kHeader : r.data_length + kHeader;
    else r.written = kStatusWordEnd;
    return result;
}

// ---- The diagnostic state, the port out of service, speed and duplex ----
// Each runs with the adapter lock held and returns with it held; the drains and the chip's re-initialisation run with
// it released (the adapter state keeps pause, restart and resets away meanwhile), as a reset does.

constexpr ULONG kDrainSleepUs = 200'000;
// Five polls 200 ms apart, so the receive drain waits up to 1 s below DISPATCH level.
constexpr ULONG kDrainSleeps = 5;
constexpr ULONG kTxDrainPollUs = 40;
// 20,000 polls 40 µs apart bound each transmit drain phase to 0.8 s.
constexpr ULONG kTxDrainPolls = 20'000;
// At DISPATCH level a wait may not stretch past a few milliseconds: each drain is bounded by 40 polls there.
constexpr ULONG kDispatchPolls = 40;
constexpr ULONG kDispatchPollUs = 50;
constexpr LONG kIndicationsIdle = 2;  // the base and the running references
// The number of extra service passes diagnostic_enter allows while the interrupt drain still
// reports PENDING, each after a 40 µs stall.
constexpr ULONG kDrainRetries = 8;
constexpr ULONG kDiagnosticSettleUs = 250'000;
constexpr ULONG kDispatchSettleUs = 5'000;
constexpr ULONG kSpeedSettleUs = 40'000;
constexpr ULONG kServiceSettleUs = 10'000;
// 100 polls 10 µs apart give the test interrupt about 1 ms to arrive.
constexpr ULONG kInterruptTestPolls = 100;
constexpr ULONG kEeeLinkOffVelka = 0x100308;
constexpr ULONG kEeeLinkOffOthers = 0x100348;
constexpr ULONG kAsfCommandWord = 0xB78;
constexpr ULONG kAsfOutOfService = 2;
constexpr ULONG kAsfEventPolls = 100;
constexpr ULONG kPciStateFirstVelka = 0x70000;
constexpr ULONG kMacModePortOff = 0x8;
constexpr ULONG kMacModeTrombiLoop = 0x2;
constexpr ULONG kSettingLoopbackPhy = 0xFFFF;
constexpr ULONG kSettingLoopbackMac = 0xFFFE;
constexpr ULONG kSettingForcedFlag = 0x80000000;
constexpr ULONG kPmuBitA = 0x400, kPmuBitB = 0x4000, kPmuBitC = 0x1000;
// The two statistics counters sampled when the link monitor is switched on.
constexpr ULONG kLinkMonitorCounters[2] = {15, 12};

// Polls `done` up to `polls` times `interval_us` apart below DISPATCH level, and at most kDispatchPolls times at it.
template <typename Done>
bool wait_for(Done done, ULONG polls, ULONG interval_us) {
    const bool dispatch = KeGetCurrentIrql() >= DISPATCH_LEVEL;
    // At DISPATCH level the wait is 40 polls of 50 µs, about 2 ms, whatever the caller asked for.
    const ULONG limit = dispatch ? kDispatchPolls : polls;
    const ULONG step = dispatch ? kDispatchPollUs : interval_us;
    for (ULONG i = 0; i < limit; ++i) {
        if (done()) return true;
        chip_wait_us(step);
    }
    // A final check after the last wait, so a condition met during that wait still counts.
    return done();
}

// Indicates the media state. Holds adapter_lock on entry and exit; drops it for the indication.
void media_indicate(AdapterContext* ctx, NDIS_STATUS status) {
    NdisReleaseSpinLock(&ctx->adapter_lock);
    indicate_media_state(ctx, status, 1);
    NdisAcquireSpinLock(&ctx->adapter_lock);
}

void link_states(AdapterContext* ctx, ULONG state) {
    ctx->indicated_link_state = state;
    ctx->link_state.state = state;
}

// TX ring 0 gave back every record, then no drainer and no DPC is at work. Lock released.
void send_side_drain(AdapterContext* ctx) {
    TxSendQueue& q = ctx->send_queues[0];
    (void)wait_for([&] { return q.waiting_count == 0 && q.in_flight_count == 0; }, kTxDrainPolls, kTxDrainPollUs);
    KeStallExecutionProcessor(50 * 10);
    (void)wait_for([&] { return ctx->tx_rings[0].busy == 0 && ctx->dpcs_queued == 0; }, kTxDrainPolls,
                   kTxDrainPollUs);
}

// The reverse auto-negotiation check: a step still to take arms the deferred-work timer.
bool reverse_autoneg_rearm(AdapterContext* ctx) {
    // The state goes back to idle first. The timer is armed only when reverse auto-negotiation is
    // 1 and the check leaves a step that is neither idle nor settled. A true return tells
    // port_back_in_service to skip its settle wait.
    ctx->reverse_autoneg_state = REVERSE_IDLE;
    if (ctx->reverse_autoneg != 1) return false;
    reverse_autoneg_check(ctx);
    if (ctx->reverse_autoneg_state == REVERSE_IDLE || ctx->reverse_autoneg_state == REVERSE_SETTLED) return false;
    set_timer_ms(ctx, TIMER_DEFERRED_WORK, 1);
    return true;
}

// PHY reset, link set-up and the chip's re-initialisation, with the lock released.
void chip_back_in_service(AdapterContext* ctx) {
    // PHY reset, link set-up and re-initialisation, in that order, all with adapter_lock released.
    // The caller holds it again on return.
    NdisReleaseSpinLock(&ctx->adapter_lock);
    phy_reset(ctx);
    (void)link_setup_dispatch(ctx);
    reset_reinitialise(ctx);
    NdisAcquireSpinLock(&ctx->adapter_lock);
}

void interrupts_on(AdapterContext* ctx) {
    // With a registered interrupt, the enable is synchronized with the interrupt routine.
    // Otherwise the direct call is used.
    if (ctx->interrupt_handle != nullptr) enable_interrupts_synchronized(ctx);
    else (void)enable_interrupts_sync(ctx);
}

void interrupts_off(AdapterContext* ctx) {
    if (ctx->interrupt_handle != nullptr) disable_interrupts_synchronized(ctx);
    else (void)disable_interrupts(ctx);
}

// Takes the adapter into the diagnostic state. Runs at PASSIVE holding adapter_lock, which it drops for its waits, indications and re-initialisation.
NDIS_STATUS diagnostic_enter(Request& r) {
    AdapterContext* ctx = r.ctx;
    // Entering twice succeeds without doing anything. Any state other than RUNNING or DIAGNOSTIC
    // is refused.
    if (shared_load(ctx->AdapterState) == ADAPTER_STATE_DIAGNOSTIC) return NDIS_STATUS_SUCCESS;
    if (shared_load(ctx->AdapterState) != ADAPTER_STATE_RUNNING) return NDIS_STATUS_FAILURE;
    // The state changes before the lock is dropped, so the adapter is never seen as RUNNING during
    // the drain.
    shared_store(ctx->AdapterState, ADAPTER_STATE_DIAGNOSTIC);
    link_states(ctx, LINK_STATE_DOWN);
    media_indicate(ctx, NDIS_STATUS_MEDIA_DISCONNECT);
    NdisReleaseSpinLock(&ctx->adapter_lock);
    // Receive is switched off, then the wait lasts until only the base and running references
    // remain on the indication count. The enable flag is masked off before the comparison.
    shared_store(ctx->receive_enabled, 0);
    const auto received_back = [&] {
        return (ctx->receive_indication_count & ~RX_INDICATIONS_ENABLED) <= kIndicationsIdle;
    };
    const bool drained = wait_for(received_back, kDrainSleeps, kDrainSleepUs);
    // If receive does not drain in time, the state, receive enable, link state and media
    // indication all go back to running and up, and the request fails.
    if (!drained) {
        NdisAcquireSpinLock(&ctx->adapter_lock);
        shared_store(ctx->AdapterState, ADAPTER_STATE_RUNNING);
        shared_store(ctx->receive_enabled, 1);
        link_states(ctx, LINK_STATE_UP);
        media_indicate(ctx, NDIS_STATUS_MEDIA_CONNECT);
        return NDIS_STATUS_FAILURE;
    }
    phy_apd_kick(ctx);
    send_side_drain(ctx);
    // The interrupt drain may leave work pending. Up to 8 more passes service every ring before
    // the lock is taken again.
    NDIS_STATUS pending = interrupts_stop_and_drain(ctx);
    for (ULONG i = 0; pending == NDIS_STATUS_PENDING && i < kDrainRetries; ++i) {
        KeStallExecutionProcessor(40);
        pending = service_all_rings(ctx);
    }
    NdisAcquireSpinLock(&ctx->adapter_lock);
    ctx->diagnostic_mode = 1;
    // With EEE configured on a chip that has it, the EEE link register is cleared, and 0 is
    // written to an MMD register through the control/data pair. The data register is then read
    // back.
    if (chip_has_msix_eee(ctx) && keyword_enabled(ctx->kw_EEE)) {
        reg_write(ctx, REG_EEE_LINK, 0);
        ULONG ignored = 0;
        phy_write(ctx, PHY_MMD_CONTROL, 7);
        phy_write(ctx, PHY_MMD_DATA, 0x3C);
        phy_write(ctx, PHY_MMD_CONTROL, 0x4007);
        phy_write(ctx, PHY_MMD_DATA, 0);
        (void)phy_read(ctx, PHY_MMD_DATA, &ignored);
    }
    NdisReleaseSpinLock(&ctx->adapter_lock);
    // The chip is quiesced with the lock released. Link timers are marked stopped until
    // diagnostic_leave or port_back_in_service sets them running again.
    adapter_quiesce(ctx);
    ctx->link_timers_running = 0;
    // 250 ms for the chip to settle; at DISPATCH level only what a stretch allows.
    chip_wait_us(KeGetCurrentIrql() < DISPATCH_LEVEL ? kDiagnosticSettleUs : kDispatchSettleUs);
    NdisAcquireSpinLock(&ctx->adapter_lock);
    // Revision 0 of FAMILY_VELKA gets bits 0x70000 ORed into CFG_PCI_STATE before the lock returns
    // to the caller.
    if (chip_family(ctx) == FAMILY_VELKA && chip_revision(ctx) == 0) {
        reg_write(ctx, CFG_PCI_STATE, reg_read(ctx, CFG_PCI_STATE) | kPciStateFirstVelka);
    }
    return NDIS_STATUS_SUCCESS;
}

// Declared ahead so that diagnostic_leave can take the port out of service again.
NDIS_STATUS port_out_of_service(Request& r);

NDIS_STATUS diagnostic_leave(Request& r) {
    AdapterContext* ctx = r.ctx;
    // Leaving twice succeeds without doing anything. Leaving from any state but DIAGNOSTIC fails.
    if (shared_load(ctx->AdapterState) == ADAPTER_STATE_RUNNING) return NDIS_STATUS_SUCCESS;
    if (shared_load(ctx->AdapterState) != ADAPTER_STATE_DIAGNOSTIC) return NDIS_STATUS_FAILURE;
    ctx->diagnostic_mode = 0;
    // With EEE configured, the EEE link register is restored. FAMILY_VELKA, FAMILY_PIREL and
    // FAMILY_DUNMO take a value that differs from the other families.
    if (keyword_enabled(ctx->kw_EEE)) {
        const bool velka_group = family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO);
        reg_write(ctx, REG_EEE_LINK, velka_group ? kEeeLinkOffVelka : kEeeLinkOffOthers);
    }
    chip_back_in_service(ctx);
    ctx->link_timers_running = 1;
    // RUNNING is set before interrupts are enabled, so the interrupt path finds the adapter back
    // in service.
    shared_store(ctx->AdapterState, ADAPTER_STATE_RUNNING);
    interrupts_on(ctx);
    ctx->indicated_link_state = ctx->link_state.state;
    if (!ctx->link_setup_hold) {
        // While the port is not held, a link that is not up arms the reset timer, and an up link
        // is indicated as connected.
        if (ctx->link_state.state != LINK_STATE_UP) arm_reset_timer(ctx);
        else media_indicate(ctx, NDIS_STATUS_MEDIA_CONNECT);
    }
    (void)reverse_autoneg_rearm(ctx);
    // A port held out of service before or during the diagnostic state is taken out of service
    // again after the re-initialisation.
    if (ctx->link_setup_hold) return port_out_of_service(r);
    return NDIS_STATUS_SUCCESS;
}

// Raises a test interrupt and waits for the interrupt routine to see it. Runs at PASSIVE holding adapter_lock, which it drops for its waits, indications and re-initialisation.
NDIS_STATUS interrupt_test(Request& r) {
    AdapterContext* ctx = r.ctx;
    // The 4-byte reply starts at zero. Outside the diagnostic state the test is skipped and
    // reports 0 with success.
    UCHAR* out = answer(r, 4);
    if (shared_load(ctx->AdapterState) != ADAPTER_STATE_DIAGNOSTIC) return NDIS_STATUS_SUCCESS;
    // The flag is cleared before interrupts are enabled, so only an interrupt raised by this test
    // counts.
    InterlockedExchange(&ctx->interrupt_test_flag, 0);
    interrupts_on(ctx);
    reg_write(ctx, REG_LOCAL_CONTROL, reg_read(ctx, REG_LOCAL_CONTROL) | LOCAL_CONTROL_SET_INTERRUPT);
    // The lock is let go while polling, so that the interrupt is not kept waiting behind it.
    NdisReleaseSpinLock(&ctx->adapter_lock);
    for (ULONG i = 0; i < kInterruptTestPolls && ctx->interrupt_test_flag == 0; ++i) chip_wait_us(10);
    NdisAcquireSpinLock(&ctx->adapter_lock);
    // Interrupts are disabled again whatever the outcome. The reply is 1 if the interrupt routine
    // set the flag.
    interrupts_off(ctx);
    put_le32(out, 0, ctx->interrupt_test_flag != 0 ? 1 : 0);
    return NDIS_STATUS_SUCCESS;
}

// Takes the port out of service. Runs at PASSIVE holding adapter_lock, which it drops for its waits, indications and re-initialisation.
NDIS_STATUS port_out_of_service(Request& r) {
    AdapterContext* ctx = r.ctx;
    // The hold is set before the family check, so FAMILY_7 ends with the hold set and
    // NOT_SUPPORTED returned. 0xFF6B681A reports 0 for FAMILY_7 either way.
    ctx->link_setup_hold = 1;
    const ULONG family = chip_family(ctx);
    if (family == FAMILY_7) return NDIS_STATUS_NOT_SUPPORTED;
    // With ASF active, the out-of-service command word is posted, the pause bit is raised, and up
    // to 100 polls 1 µs apart wait for the firmware to clear it. The port goes out of service even
    // if the firmware does not answer.
    if (asf_on(ctx)) {
        nic_mem_write(ctx, kAsfCommandWord, kAsfOutOfService);
        reg_write(ctx, REG_MANAGEMENT_EVENT, reg_read(ctx, REG_MANAGEMENT_EVENT) | MANAGEMENT_EVENT_PAUSE);
        for (ULONG i = 0; i < kAsfEventPolls; ++i) {
            if ((reg_read(ctx, REG_MANAGEMENT_EVENT) & MANAGEMENT_EVENT_PAUSE) == 0) break;
            KeStallExecutionProcessor(1);
        }
    }
    shared_store(ctx->receive_enabled, 0);
    link_states(ctx, LINK_STATE_DOWN);
    media_indicate(ctx, NDIS_STATUS_MEDIA_DISCONNECT);
    NdisReleaseSpinLock(&ctx->adapter_lock);
    send_side_drain(ctx);
    NdisAcquireSpinLock(&ctx->adapter_lock);
    // Without a PHY, the MAC mode register is left as it is.
    if (!ctx->phy_absent) reg_write(ctx, REG_MAC_MODE, reg_read(ctx, REG_MAC_MODE) | kMacModePortOff);
    KeStallExecutionProcessor(40);
    (void)disable_interrupts(ctx);
    const auto test_mode = [&] {
        phy_write(ctx, PHY_EXT_CONTROL, 0x8);
        phy_write(ctx, PHY_AUX_CONTROL, 0x2007);
        phy_write(ctx, PHY_AUX_CONTROL, 0x1B2);
    };
    // FAMILY_2 only enters the PHY test mode. FAMILY_C gets no PHY writes. Every other family
    // kicks APD, enters the test mode and writes power-down to BMCR twice.
    if (family == FAMILY_2) {
        test_mode();
    } else if (family != FAMILY_C) {
        phy_apd_kick(ctx);
        test_mode();
        phy_write(ctx, PHY_BMCR, BMCR_POWER_DOWN);
        phy_write(ctx, PHY_BMCR, BMCR_POWER_DOWN);
    }
    // Link down is indicated again after the PHY writes, since the first indication came before
    // the drain.
    link_states(ctx, LINK_STATE_DOWN);
    media_indicate(ctx, NDIS_STATUS_MEDIA_DISCONNECT);
    return NDIS_STATUS_SUCCESS;
}

// Puts the port back in service. Runs at PASSIVE holding adapter_lock, which it drops for its waits, indications and re-initialisation.
NDIS_STATUS port_back_in_service(Request& r) {
    AdapterContext* ctx = r.ctx;
    // The hold is cleared even on FAMILY_7, which then refuses.
    ctx->link_setup_hold = 0;
    if (chip_family(ctx) == FAMILY_7) return NDIS_STATUS_NOT_SUPPORTED;
    chip_back_in_service(ctx);
    shared_store(ctx->AdapterState, ADAPTER_STATE_RUNNING);
    ctx->link_timers_running = 1;
    interrupts_on(ctx);
    ctx->indicated_link_state = ctx->link_state.state;
    // Connect is indicated only if the re-initialised link is already up.
    if (ctx->indicated_link_state == LINK_STATE_UP) media_indicate(ctx, NDIS_STATUS_MEDIA_CONNECT);
    // When the reverse auto-negotiation timer was armed, the request returns at once. Otherwise it
    // waits 10 ms (2 ms at DISPATCH level) with the lock released.
    if (reverse_autoneg_rearm(ctx)) return NDIS_STATUS_SUCCESS;
    NdisReleaseSpinLock(&ctx->adapter_lock);
    chip_wait_us(KeGetCurrentIrql() < DISPATCH_LEVEL ? kServiceSettleUs : kDispatchPolls * kDispatchPollUs);
    NdisAcquireSpinLock(&ctx->adapter_lock);
    return NDIS_STATUS_SUCCESS;
}

bool has_power_unit_mode(const AdapterContext* ctx) {
    // Only these nine families have the power-management unit mode that speed_and_duplex adjusts.
    return family_in(ctx, FAMILY_TROMBI, FAMILY_TOVAK, FAMILY_LEFFA, FAMILY_RUVIK, FAMILY_VORSK, FAMILY_CASKO,
                     FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO);
}

// The power-management unit mode for a speed setting. The chip's three power-unit options are the boot
// configuration flags 0xd34 bit 26, 0xd34 bit 30 and register 0x3600 bit 12 (bits 0x400, 0x4000 and 0x1000), and
// its PHY power-saving option is 0xd34 bit 31.
void power_unit_mode_for(AdapterContext* ctx, bool special) {
    // The special form clears bits A and C and leaves B as it was. The normal form clears all
    // three and sets each back from its boot flag. Bit 31 of 0xd34 only adds a PHY shadow write.
    ULONG mode = reg_read(ctx, REG_POWER_MANAGEMENT_MODE);
    if (special) {
        phy_write(ctx, PHY_SHADOW, 0x941F);
        mode &= ~(kPmuBitA | kPmuBitC);
    } else {
        if (ctx->power_flag_d34_31) phy_write(ctx, PHY_SHADOW, 0x941D);
        mode &= ~(kPmuBitA | kPmuBitB | kPmuBitC);
        if (ctx->power_flag_d34_26) mode |= kPmuBitA;
        if (ctx->power_flag_d34_30) mode |= kPmuBitB;
        if (ctx->power_flag_3600_12) mode |= kPmuBitC;
    }
    reg_write(ctx, REG_POWER_MANAGEMENT_MODE, mode);
}

// Sets the requested speed and duplex and sets the link up again. Runs at PASSIVE holding adapter_lock, which it drops for its waits, indications and re-initialisation.
NDIS_STATUS speed_and_duplex(Request& r) {
    AdapterContext* ctx = r.ctx;
    // The setting comes from +32. The 40 ms wait runs with the lock released before the setting is
    // applied.
    ULONG value = field(r, 32);
    NdisReleaseSpinLock(&ctx->adapter_lock);
    chip_wait_us(KeGetCurrentIrql() < DISPATCH_LEVEL ? kSpeedSettleUs : kDispatchPolls * kDispatchPollUs);
    NdisAcquireSpinLock(&ctx->adapter_lock);
    ULONG no_autoneg = 0;
    // Bit 31 asks for auto-negotiation to be switched off and is stripped from the stored value.
    if ((value & kSettingForcedFlag) != 0) {
        value &= ~kSettingForcedFlag;
        no_autoneg = 1;
    }
    // Settings 0 and 2 always keep auto-negotiation. For example, 0x80000002 stores 2 with
    // auto-negotiation on, while 0x80000010 stores 0x10 with it off.
    if (value == 0 || value == 2) no_autoneg = 0;
    ctx->kw_RequestedMediaType = value;
    // The link set-up below reads speed_duplex_setting, so it must be written before
    // link_setup_dispatch runs.
    ctx->speed_duplex_setting = value;  // what the link set-up below reads
    ctx->kw_DisableAutoNeg = no_autoneg;
    const bool loopback = value == kSettingLoopbackPhy || value == kSettingLoopbackMac;
    ctx->loopback_speed = loopback ? 1 : 0;
    if (has_power_unit_mode(ctx)) {
        // The special mode applies to 0xFF00 to 0xFF02 and to the two loopback values. For
        // example, 0xFF01 and 0xFFFF are special, while 0x0010 and 0xFF05 are not.
        const bool special = !(value < 0xFF00 || (value >= 0xFF03 && !loopback));
        power_unit_mode_for(ctx, special);
    }
    // MAC loopback is 0xFFFE on any family but FAMILY_7. Everything else clears MAC loopback (mode
    // 2) and runs a fresh link set-up with the lock released.
    const bool mac_loop = value == kSettingLoopbackMac && chip_family(ctx) != FAMILY_7;
    if (!mac_loop) {
        link_states(ctx, LINK_STATE_DOWN);
        media_indicate(ctx, NDIS_STATUS_MEDIA_DISCONNECT);
        (void)mac_loopback_set(ctx, 2);
        NdisReleaseSpinLock(&ctx->adapter_lock);
        (void)link_setup_dispatch(ctx);
        NdisAcquireSpinLock(&ctx->adapter_lock);
    } else {
        (void)mac_loopback_set(ctx, 1);
        // In MAC loopback, a disconnect and then a connect are indicated back to back, so the
        // stack sees the link up on the loop.
        media_indicate(ctx, NDIS_STATUS_MEDIA_DISCONNECT);
        media_indicate(ctx, NDIS_STATUS_MEDIA_CONNECT);
    }
    // Receive is switched back on for either loopback value. On FAMILY_TROMBI, MAC mode bit 0x2 is
    // also cleared.
    if (loopback) {
        shared_store(ctx->receive_enabled, 1);
        if (chip_family(ctx) == FAMILY_TROMBI) {
            reg_write(ctx, REG_MAC_MODE, reg_read(ctx, REG_MAC_MODE) & ~kMacModeTrombiLoop);
        }
    }
    return NDIS_STATUS_SUCCESS;
}

// Sets reverse auto-negotiation and the link monitor. Runs at PASSIVE holding adapter_lock, which it drops for its waits, indications and re-initialisation.
NDIS_STATUS reverse_autoneg_set(Request& r) {
    AdapterContext* ctx = r.ctx;
    // The new value is read from +36.
    const ULONG value = field(r, 36);
    // The deferred-work timer is cancelled first, so no step of the previous setting runs after
    // the change.
    if (ctx->timers[TIMER_DEFERRED_WORK] != nullptr) NdisCancelTimerObject(ctx->timers[TIMER_DEFERRED_WORK]);
    if (keyword_enabled(ctx->kw_CQ39763)) {
        // The link monitor: turning it on takes the counters it compares against.
        ctx->cq39763_armed = ctx->cq39763_armed ? 0 : 1;
        if (ctx->cq39763_armed) {
            for (ULONG i = 0; i < 2; ++i) read_stat_counter(ctx, kLinkMonitorCounters[i], &ctx->cq39763_samples[i]);
        }
        return NDIS_STATUS_SUCCESS;
    }
    const ULONG previous = ctx->reverse_autoneg;
    ctx->reverse_autoneg = value;
    ctx->reverse_autoneg_state = REVERSE_IDLE;
    // Value 1 starts the reverse auto-negotiation check. Any other value that differs from the
    // previous one resets the PHY and sets the link up again with the lock released. The same
    // value again does nothing more.
    if (value == 1) {
        (void)reverse_autoneg_rearm(ctx);
    } else if (value != previous) {
        NdisReleaseSpinLock(&ctx->adapter_lock);
        phy_reset(ctx);
        (void)link_setup_dispatch(ctx);
        NdisAcquireSpinLock(&ctx->adapter_lock);
    }
    return NDIS_STATUS_SUCCESS;
}

// ---- Management records ----

constexpr ULONG kMgmtReplyBytes = 84;
// The four 16-bit fields each record reports: the two host areas as the driver maps them, each length followed by
// its offset from the physical base, so that the first and third (the lengths) add up to what 0xFF6B6907 returns.
constexpr ULONG kMgmtReportedFields[4] = {0x16, 0x1C, 0x1A, 0x1E};

bool mgmt_records_usable(const AdapterContext* ctx) {
    // Records are served only when some were found and the chip is multi-function. Otherwise both
    // management OIDs fail.
    return ctx->mgmt_records_found != 0 && chip_is_multi_function(ctx);
}

ULONG mgmt_data_total(const AdapterContext* ctx) {
    ULONG total = 0;
    // The total counts the two reported lengths of each valid record. For example, records with
    // lengths 0x100 and 0x40, and 0x80 and 0, give 0x1C0.
    for (ULONG n = 0; n < MGMT_RECORD_COUNT; ++n) {
        if (!ctx->mgmt_record_valid[n]) continue;
        total += le16_at(ctx->mgmt_record[n], kMgmtReportedFields[0]) + le16_at(ctx->mgmt_record[n], kMgmtReportedFields[2]);
    }
    return total;
}

NDIS_STATUS mgmt_records(Request& r) {
    AdapterContext* ctx = r.ctx;
    if (!mgmt_records_usable(ctx)) return NDIS_STATUS_FAILURE;
    // The header is kept, and the rest of the 84-byte reply is cleared, so invalid records read as
    // zeros.
    NdisZeroMemory(r.buffer + kHeader, kMgmtReplyBytes - kHeader);
    // The total is at +32. Record n follows at 36 + 16n, as four 16-bit fields each widened to 32
    // bits.
    put_le32(r.buffer, 32, mgmt_data_total(ctx));
    for (ULONG n = 0; n < MGMT_RECORD_COUNT; ++n) {
        if (!ctx->mgmt_record_valid[n]) continue;
        for (ULONG f = 0; f < 4; ++f) {
            put_le32(r.buffer, 36 + 16 * n + 4 * f, le16_at(ctx->mgmt_record[n], kMgmtReportedFields[f]));
        }
    }
    r.written = kMgmtReplyBytes;
    return NDIS_STATUS_SUCCESS;
}

// The areas back to back in place: per valid record area A then area B, an area without a mapping as zeros.
NDIS_STATUS mgmt_data(Request& r) {
    AdapterContext* ctx = r.ctx;
    if (!mgmt_records_usable(ctx)) return NDIS_STATUS_FAILURE;
    const ULONG total = mgmt_data_total(ctx);
    // Fails when nothing is to be sent or when the total does not fit the buffer. The reply starts
    // at +0 with no header.
    if (total == 0 || total > r.length) return NDIS_STATUS_FAILURE;
    ULONG at = 0;
    for (ULONG n = 0; n < MGMT_RECORD_COUNT; ++n) {
        if (!ctx->mgmt_record_valid[n]) continue;
        const ULONG lengths[2] = {le16_at(ctx->mgmt_record[n], kMgmtReportedFields[0]),
                                  le16_at(ctx->mgmt_record[n], kMgmtReportedFields[2])};
        const PVOID areas[2] = {ctx->mgmt_area_a[n], ctx->mgmt_area_b[n]};
        const ULONG mapped[2] = {ctx->mgmt_area_a_length[n], ctx->mgmt_area_b_length[n]};
        for (ULONG a = 0; a < 2; ++a) {
            // Copies the mapped part, up to the reported length, and zero-fills the rest. For
            // example, a length of 0x100 with 0x80 mapped copies 0x80 bytes and zeroes 0x80. An
            // unmapped area is all zeros.
            const ULONG copy = areas[a] != nullptr && mapped[a] < lengths[a] ? mapped[a] : lengths[a];
            if (areas[a] != nullptr) NdisMoveMemory(r.buffer + at, areas[a], copy);
            if (areas[a] == nullptr || copy < lengths[a]) {
                const ULONG from = areas[a] != nullptr ? copy : 0;
                NdisZeroMemory(r.buffer + at + from, lengths[a] - from);
            }
            // The position always advances by the reported length, so the layout matches the
            // totals from 0xFF6B6906.
            at += lengths[a];
        }
    }
    r.written = total;
    return NDIS_STATUS_SUCCESS;
}

// ---- Addresses and identification ----

NDIS_STATUS extra_addresses_query(Request& r) {
    AdapterContext* ctx = r.ctx;
    // The reply area is sized for every slot, then r.reply is cut to the addresses found. With
    // none, the reply is 0 and the request succeeds with nothing written.
    UCHAR* out = answer(r, 6 * SECONDARY_MAC_COUNT);
    ULONG n = 0;
    for (ULONG s = 0; s < SECONDARY_MAC_COUNT; ++s) {
        if (is_all_zero(ctx->secondary_macs[s])) continue;
        NdisMoveMemory(out + 6 * n, ctx->secondary_macs[s], 6);
        ++n;
    }
    r.reply = 6 * n;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS extra_addresses_set(Request& r) {
    AdapterContext* ctx = r.ctx;
    const ULONG bytes = r.data_length;
    // The data area must be whole 6-byte addresses. For example, 12 bytes are two addresses and 10
    // bytes are refused.
    if (bytes % 6 != 0) return NDIS_STATUS_INVALID_LENGTH;
    for (ULONG at = 0; at < bytes; at += 6)
        if (!usable_station_address(r.buffer + kHeader + at)) return NDIS_STATUS_INVALID_DATA;
    // The set replaces the whole list. An empty data area clears every extra address.
    secondary_mac_clear(ctx);
    ctx->secondary_macs_on = 0;
    bool failed = false, added = false;
    for (ULONG at = 0; at < bytes; at += 6) {
        if (secondary_mac_add(ctx, r.buffer + kHeader + at) == 0) added = true;
        else failed = true;
    }
    if (added) ctx->secondary_macs_on = 1;
    mac_address_program_all(ctx);
    // Addresses added before a failure stay programmed, and the request still reports FAILURE.
    return failed ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS;
}

NDIS_STATUS station_address_set(Request& r) {
    // This OID takes the bare 6-byte address with no header, and any other length is refused.
    if (r.buffer == nullptr || r.length != 6) return NDIS_STATUS_INVALID_LENGTH;
    if (!usable_station_address(r.buffer)) return NDIS_STATUS_INVALID_DATA;
    NdisMoveMemory(r.ctx->mac_addr, r.buffer, 6);
    // The new address goes to the registers first, then every address is programmed again.
    set_mac_address_registers(r.ctx, r.ctx->mac_addr);
    program_mac_addresses(r.ctx);
    return NDIS_STATUS_SUCCESS;
}

// ---- Management firmware proxy settings ----

NDIS_STATUS keepalive_set(Request& r) {
    MgmtProxySettings& p = r.ctx->private_oid.proxy;
    // The slot, the interval in ms, and the frame length come from +32, +36 and +40. The frame
    // itself starts at +44.
    const ULONG slot = field(r, 32), interval = field(r, 36), length = field(r, 40);
    // The interval is capped at 3,600,000 ms, one hour.
    if (slot >= KEEPALIVE_SLOTS || interval > kKeepAliveMaxInterval) return NDIS_STATUS_FAILURE;
    const UCHAR* frame = r.buffer + 44;
    bool any = false;
    for (ULONG i = 0; i < length && i < KEEPALIVE_FRAME_BYTES; ++i) any = any || frame[i] != 0;
    KeepAliveSlot& s = p.keepalive[slot];
    // A zero length, a zero interval, an oversized frame or an all-zero frame empties the slot and
    // clears its bit, with success.
    if (length == 0 || interval == 0 || length > KEEPALIVE_FRAME_BYTES || !any) {
        p.slot_mask &= ~(1u << slot);
        s.interval_ms = 0;
        s.length = 0;
        return NDIS_STATUS_SUCCESS;
    }
    // Byte 6 being 0x45 marks a frame given as the destination address followed directly by an
    // IPv4 header.
    const bool ipv4 = length > 6 && frame[6] == kIpv4VersionByte;
    // The IPv4 form grows by 8 bytes; it must still fit the slot's frame area.
    if (ipv4 && length + 8 > KEEPALIVE_FRAME_BYTES) return NDIS_STATUS_FAILURE;
    NdisZeroMemory(s.frame, sizeof(s.frame));
    if (ipv4) {
        // The IPv4 form is rebuilt as the destination, the adapter's own address and EtherType
        // 0x0800, then the header and payload. For example, 60 bytes given are stored as 68.
        NdisMoveMemory(s.frame, frame, 6);
        NdisMoveMemory(s.frame + 6, r.ctx->mac_addr, 6);
        s.frame[12] = 0x08;
        s.frame[13] = 0x00;
        NdisMoveMemory(s.frame + 14, frame + 6, length - 6);
        s.length = length + 8;
    } else {
        NdisMoveMemory(s.frame, frame, length);
        s.length = length;
    }
    s.interval_ms = interval;
    p.slot_mask |= 1u << slot;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS keepalive_slot_query(Request& r) {
    const ULONG slot = field(r, 32);
    if (slot >= KEEPALIVE_SLOTS) return NDIS_STATUS_FAILURE;
    // Reports the slot's bit in slot_mask, 1 when a keep-alive frame is stored there.
    put_le32(r.buffer, 36, (r.ctx->private_oid.proxy.slot_mask >> slot) & 1);
    r.written = 40;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS proxy_address_set(Request& r, ProxyAddress& a) {
    // The 6 bytes at +32 are taken as they are and marked valid. No address check is made here.
    NdisMoveMemory(a.address, r.buffer + 32, 6);
    a.valid = 1;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS wake_report_query(Request& r) {
    ULONG report = r.ctx->wake_report;
    // kWakeWithoutPacketB is reported as 3 when the link is up and 2 otherwise. Other values pass
    // through unchanged.
    if (report == kWakeWithoutPacketB) report = r.ctx->link_state.state == LINK_STATE_UP ? 3 : 2;
    put_le32(r.buffer, 40, report);
    r.written = 52;
    return NDIS_STATUS_SUCCESS;
}

// The handlers, by OID; called with the adapter lock held unless the rule says otherwise.
NDIS_STATUS run(const Rule& rule, Request& r, bool set) {
    AdapterContext* ctx = r.ctx;
    MgmtProxySettings& proxy = ctx->private_oid.proxy;
    (void)rule;
    // Only the OID selects the handler. rule_of has already refused any OID not in kRules.
    switch (r.oid) {
        case 0xFF6B6800: return phy_register_read(r);
        case 0xFF6B6801: return phy_register_write(r);
        case 0xFF6B6802: return nic_memory_access(r, false);
        case 0xFF6B6803: return nic_memory_access(r, true);
        case 0xFF6B6804: return register_access(r, false);
        case 0xFF6B6805: return register_access(r, true);
        case 0xFF6B6806: return config_access(r, false);
        case 0xFF6B6807: return config_access(r, true);
        case 0xFF6B6808: return adapter_information(r);
        case 0xFF6B680B: return interrupt_test(r);
        case 0xFF6B6809: return diagnostic_enter(r);
        case 0xFF6B680A: return diagnostic_leave(r);
        case 0xFF6B680C: return speed_and_duplex(r);
        case 0xFF6B6816: return reverse_autoneg_set(r);
        case 0xFF6B6818: return port_out_of_service(r);
        case 0xFF6B6819: return port_back_in_service(r);
        case 0xFF6B680D: return mac_statistics(r);
        case 0xFF6B680E: return settings_snapshot(r);
        case 0xFF6B680F: return transmit_counters(r);
        case 0xFF6B6810: return ring_counts(r);
        case 0xFF6B6811: return status_block_snapshot(r);
        case 0xFF6B6812: return mgmt_firmware_command(r);
        case 0xFF6B6813: return nvram_access(r, false);
        case 0xFF6B6814: return nvram_access(r, true);
        case 0xFF6B6815:
            put_le32(r.buffer, 4, ctx->reverse_autoneg);
            r.written = 4;
            return NDIS_STATUS_SUCCESS;
        case 0xFF6B681A:
            put_le32(r.buffer, 0, chip_family(ctx) == FAMILY_7 ? 0 : (ctx->link_setup_hold ? 1 : 0));
            return NDIS_STATUS_SUCCESS;
        case 0xFF6B681B: return led_toggle(r);
        case 0xFF6B681C: put_le32(answer(r, 4), 0, ctx->private_oid.led_override); return NDIS_STATUS_SUCCESS;
        case 0xFF6B681D: return statistics_clear(r);
        case 0xFF6B681E: return mgmt_event(r);
        case 0xFF6B681F: return nvram_directory_access(r, false);
        case 0xFF6B6820: return nvram_directory_access(r, true);
        case 0xFF6B6821: return mgmt_memory_access(r, false);
        case 0xFF6B6822: return mgmt_memory_access(r, true);
        case 0xFF6B6823: return nvram_or_otp(r, false);
        case 0xFF6B6824: return nvram_or_otp(r, true);
        case 0xFF6B6860: return pulse(r);
        // The only OID in both directions. set picks the handler.
        case 0xFF6B6900: return set ? extra_addresses_set(r) : extra_addresses_query(r);
        case 0xFF6B6901: put_le32(answer(r, 4), 0, SECONDARY_MAC_COUNT); return NDIS_STATUS_SUCCESS;
        case 0xFF6B6902:
        case 0xFF6B6903:
        case 0xFF6B6904:
        // For example, 0xFF6B6903 reads kStatCounters[1], which is counter 22.
        case 0xFF6B6905: return counter(r, kStatCounters[r.oid - 0xFF6B6902]);
        case 0xFF6B6906: return mgmt_records(r);
        case 0xFF6B6907: return mgmt_data(r);
        case 0xFF6B6908: return eee_state(r);
        case 0xFFA0FFA1: {
            UCHAR* out = answer(r, 8);
            put_le32(out, 0, kIdentMagic);
            put_le32(out, 4, kIdentVersion);
            return NDIS_STATUS_SUCCESS;
        }
        case 0xFFA0FFA2: return station_address_set(r);
        case 0x00000ACF: return keepalive_set(r);
        case 0x00000AD0: return keepalive_slot_query(r);
        case 0x00000AD1: return proxy_address_set(r, proxy.address_a);
        case 0x00000ADF: return proxy_address_set(r, proxy.address_b);
        case 0x00000AD2:
            // Clears both proxy addresses and every keep-alive slot bit. The stored frames are
            // left as they are.
            proxy.address_a.valid = 0;
            proxy.address_b.valid = 0;
            proxy.slot_mask = 0;
            return NDIS_STATUS_SUCCESS;
        case 0x00000AD3:
            put_le32(r.buffer, 32, proxy.address_a.valid);
            r.written = 36;
            return NDIS_STATUS_SUCCESS;
        case 0x00000ADE: return wake_report_query(r);
        case 0x00000AE0:
            // Address B is returned only after 0x00000ADF has set it.
            if (!proxy.address_b.valid) return NDIS_STATUS_FAILURE;
            NdisMoveMemory(r.buffer + 32, proxy.address_b.address, 6);
            r.written = 38;
            return NDIS_STATUS_SUCCESS;
        case 0x00000AE1:
            proxy.proxy_word = field(r, 32);
            return NDIS_STATUS_SUCCESS;
        default: return NDIS_STATUS_NOT_SUPPORTED;
    }
}

// The common path of queries and sets: direction, checks, lock and level, the handler, and the reply.
NDIS_STATUS private_request(AdapterContext* ctx, NDIS_OID oid, PVOID buffer, ULONG length, ULONG* written,
                            ULONG* needed, bool set) {
    *written = 0;
    *needed = 0;
    const Rule* rule = rule_of(oid);
    // An unknown OID, or one sent in a direction its rule does not allow, is refused before any
    // check or lock.
    if (rule == nullptr || (rule->direction & (set ? kSet : kQuery)) == 0) return NDIS_STATUS_NOT_SUPPORTED;
    // A null buffer counts as length 0, so the checks refuse it.
    Request r{ctx, oid, static_cast<UCHAR*>(buffer), buffer == nullptr ? 0 : length, 0, 0, 0, false, 0};
    const NDIS_STATUS checked = check_request(*rule, r);
    if (checked != NDIS_STATUS_SUCCESS) return checked;
    // The NVRAM directory OIDs are refused above PASSIVE level, before any lock or chip access.
    if ((oid == 0xFF6B681F || oid == 0xFF6B6820) && KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return NDIS_STATUS_INVALID_DEVICE_REQUEST;
    }
    // The lock is taken around the handler. Handlers that drop it always take it back before
    // returning, so the release below pairs with this acquire.
    if (!rule->unlocked) NdisAcquireSpinLock(&ctx->adapter_lock);
    NDIS_STATUS status = run(*rule, r, set);
    // A reply built in the answer buffer is copied to the caller, whole or cut. Otherwise the
    // in-place byte count is reported on success, and also on a refusal that set one, such as a
    // status word.
    if (status == NDIS_STATUS_SUCCESS && r.reply != 0) {
        // When the reply is longer than the buffer and not a snapshot, the caller learns the size
        // through needed and gets BUFFER_TOO_SHORT.
        if (r.reply > r.length && !r.cut) {
            *needed = r.reply;
            status = NDIS_STATUS_BUFFER_TOO_SHORT;
        } else {
            const ULONG n = r.reply < r.length ? r.reply : r.length;
            NdisMoveMemory(r.buffer, ctx->oid_answer_buffer, n);
            *written = n;
        }
    } else if (status == NDIS_STATUS_SUCCESS || r.written != 0) {
        *written = r.written;
    }
    if (!rule->unlocked) NdisReleaseSpinLock(&ctx->adapter_lock);
    return status;
}

// ---- WMI statistics ----

void put_at(UCHAR* block, ULONG offset, ULONG value) { put_le32(block, offset, value); }

}  // namespace

// Known means present in the table, plus 0xFF6B6817, for which private_request still answers
// NOT_SUPPORTED because it has no rule.
bool private_oid_known(NDIS_OID oid) { return rule_of(oid) != nullptr || oid == 0xFF6B6817; }

// Fills the WMI statistics block. Takes vmq_lock while it reads the queues' counters.
void private_stats_fill(AdapterContext* ctx, UCHAR* block) {
    // The whole block is zeroed first, so sections skipped for the chip family or VMQ state read
    // as 0.
    NdisZeroMemory(block, WMI_STATS_SIZE);
    const TxRingState& ring = ctx->tx_rings[0];
    put_at(block, 0, ring.free_descriptors);
    put_at(block, 4, ring.last_reclaim_count);
    put_at(block, 8, ctx->tx_last_mss);
    put_at(block, 12, ctx->tx_last_length);
    put_at(block, 16, ctx->tx_nbls_walked);
    put_at(block, 20, __atomic_load_n(&ctx->last_send_nbl_count, __ATOMIC_RELAXED));
    put_at(block, 24, ctx->rx_free_count);
    put_at(block, 28, ctx->rx_free_count);
    // Receive buffers held by the chip are the configured count minus the free ones, minus 2. For
    // example, 500 and 120 give 378.
    const LONG held_by_chip = static_cast<LONG>(ctx->kw_ReceiveBuffers) - static_cast<LONG>(ctx->rx_free_count) - 2;
    put_at(block, 100, static_cast<ULONG>(held_by_chip));
    if (ctx->status_block != nullptr) {
        // Outstanding standard-ring entries are producer minus consumer, masked to the ring size,
        // which handles wrap. For example, producer 5, consumer 0x1FE and mask 0x1FF give 7.
        put_at(block, 104, (ctx->std_producer - le16_at(ctx->status_block, STATUS_STD_CONSUMER)) & ctx->std_ring_mask);
    }
    put_at(block, 120, ctx->send_queues[0].free_count);
    put_at(block, 124, ctx->send_queues[0].waiting_count);
    // The folded total plus what the per-vector counters hold since the last moderation pass.
    ULONG64 interrupts = ctx->total_interrupts;
    // Every per-vector counter is added only with multiple vectors and RSS set to 1. Otherwise
    // only vector 0 is added.
    const ULONG vectors = ctx->multi_vector && ctx->rss_on == 1 ? kModerationVectors : 1;
    for (ULONG v = 0; v < vectors; ++v) interrupts += ctx->vector_interrupts[v];
    put_le64(block, 128, interrupts);
    put_le64(block, 136, ctx->rx_low_resource_indications);
    // Only FAMILY_CASKO fills the indexed registers, the IPsec receive counters and the security
    // association counters.
    if (chip_family(ctx) == FAMILY_CASKO) {
        for (ULONG n = 0; n < 6; ++n) put_at(block, 32 + 4 * n, read_indexed_register(ctx, n));
        put_at(block, 56, ctx->rx_ipsec_not_processed);
        put_at(block, 60, ctx->rx_ipsec_error_frames);
        for (ULONG n = 0; n < 5; ++n) put_at(block, 64 + 4 * n, ctx->rx_ipsec_result_count[n]);
        const IpsecCounters& c = ctx->ipsec_counters;
        put_at(block, 84, c.added);
        put_at(block, 88, c.deleted);
        put_at(block, 92, c.add_requests);
        put_at(block, 96, c.delete_requests);
        put_at(block, 144, c.added_from_free);
        put_at(block, 148, c.free_count);
        put_at(block, 152, c.added_from_pending);
        put_at(block, 156, c.pending_count);
        put_at(block, 160, c.offloaded_count);
    }
    // The VMQ section is filled only on a multi-function chip with VMQ active.
    if (!chip_is_multi_function(ctx) || !ctx->vmq_active) return;
    // The queue table under its lock: a queue freed meanwhile is not read (its totals are written only here).
    NdisAcquireSpinLock(&ctx->vmq_lock);
    put_at(block, 164, ctx->vmq_queue_count);
    // Queue ids run from 1. Id n reports into slot n - 1, and ids with no queue leave their slots
    // at zero.
    for (ULONG n = 1; n <= VMQ_QUEUE_IDS; ++n) {
        VmQueue* queue = vmq_queue_of(ctx, n);
        if (queue == nullptr) continue;
        // The processor key is reported with 1,000,000 added to it.
        put_at(block, 168 + 4 * (n - 1), queue->processor_key + kWmiProcessorBias);
        const ULONG at = VMQ_RX_STATS_STRIDE * (n - 1);
        // The queue's hardware counters are added into its running totals, and both packet
        // registers count as packets.
        queue->stats_rx_octets += reg_read(ctx, REG_VMQ_RX_OCTETS + at);
        queue->stats_rx_packets += reg_read(ctx, REG_VMQ_RX_PACKETS_A + at);
        queue->stats_rx_packets += reg_read(ctx, REG_VMQ_RX_PACKETS_B + at);
        // Each queue takes 16 bytes from +232: packets first, then octets.
        put_le64(block, 232 + 16 * (n - 1), queue->stats_rx_packets);
        put_le64(block, 240 + 16 * (n - 1), queue->stats_rx_octets);
    }
    NdisReleaseSpinLock(&ctx->vmq_lock);
}

NDIS_STATUS private_oid_query(AdapterContext* ctx, NDIS_OID oid, PVOID buffer, ULONG length, ULONG* written,
                              ULONG* needed) {
    *written = 0;
    *needed = 0;
    auto* out = static_cast<UCHAR*>(buffer);
    // The GUID record: the GUID at +0, the OID it maps to at +16, the block size at +20 and the
    // flags at +24.
    if (oid == OID_GEN_SUPPORTED_GUIDS) {
        if (out == nullptr || length < WMI_GUID_RECORD_SIZE) {
            *needed = WMI_GUID_RECORD_SIZE;
            return NDIS_STATUS_BUFFER_TOO_SHORT;
        }
        NdisMoveMemory(out, kStatsGuid, sizeof(kStatsGuid));
        put_le32(out, 16, WMI_STATS_OID);
        put_le32(out, 20, WMI_STATS_SIZE);
        put_le32(out, 24, kStatsGuidFlags);
        *written = WMI_GUID_RECORD_SIZE;
        return NDIS_STATUS_SUCCESS;
    }
    if (oid == WMI_STATS_OID) {
        // The statistics block is filled only into a buffer that holds all of it. A shorter buffer
        // learns the size through needed.
        if (out == nullptr || length < WMI_STATS_SIZE) {
            *needed = WMI_STATS_SIZE;
            return NDIS_STATUS_BUFFER_TOO_SHORT;
        }
        private_stats_fill(ctx, out);
        *written = WMI_STATS_SIZE;
        return NDIS_STATUS_SUCCESS;
    }
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS private_diag_query(AdapterContext* ctx, NDIS_OID oid, PVOID buffer, ULONG length, ULONG* written,
                               ULONG* needed) {
    // Private diagnostic queries take the same checked path as sets, in the query direction.
    return private_request(ctx, oid, buffer, length, written, needed, false);
}

NDIS_STATUS private_oid_set(AdapterContext* ctx, NDIS_OID oid, PVOID buffer, ULONG length, ULONG* read,
                            ULONG* needed) {
    ULONG written = 0;
    // A successful set reports the whole buffer as read, whatever the handler used. A failure
    // reports 0.
    const NDIS_STATUS status = private_request(ctx, oid, buffer, length, &written, needed, true);
    *read = status == NDIS_STATUS_SUCCESS ? length : 0;
    return status;
}
