// IPsec offload (security associations, the chip command block, the SA OIDs) and the receive checksum report.
#include "miniport/ipsec.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/regs_filter.h"
#include "common/tracked_memory.h"
#include "miniport/link_timers.h"
#include "miniport/offload.h"
#include "platform/time.h"

namespace {

constexpr ULONG kRecordArea = IPSEC_SA_COUNT * IPSEC_SA_RECORD_SIZE + 8;  // 5128: room to round up to 8
constexpr ULONG kAuthMask = 0x38;
constexpr ULONG kEncryMask = 0x39;
constexpr ULONG kInbound = 0x1;
constexpr ULONG kIpv6 = 0x10;
constexpr ULONG kOperationAh = 1;
constexpr ULONG kOperationEsp = 2;
constexpr ULONG kSha1 = 0x2;
constexpr ULONG kAes128 = 0x8, kAes192 = 0x10, kAes256 = 0x20;
constexpr ULONG kKeyData = 156;
constexpr ULONG kElementFixed = 159;  // the element's bytes besides its key data
constexpr ULONG kSaltBytes = 4;

// Request offsets (add).
constexpr ULONG kNext = 4, kNumExtHdrs = 8, kFlags = 12, kIpv4Dest = 20, kIpv6Dest = 32, kHandle = 48;
constexpr ULONG kOperation = 60, kSpi = 64, kIntegrityId = 68, kIntegrityKeyLength = 72, kIntegrityKeyOffset = 76,
                kIcvLength = 80, kConfidentialityId = 84, kConfidentialityKeyLength = 88,
                kConfidentialityKeyOffset = 92, kKeyDataLength = 152;
// Request offsets (delete).
constexpr ULONG kDeleteHandle = 8;
// Hardware record offsets.
constexpr ULONG kRecFlags = 0, kRecMode = 1, kRecSpi = 4, kRecSalt = 8, kRecDest = 16, kRecKey = 32,
                kRecKeyAgain = 96;
constexpr UCHAR kRecOutbound = 0x1, kRecIpv6 = 0x2;

// How one SA's request fields map onto the hardware record: the record's mode byte, how many key
// bytes to copy, whether the key is taken from the confidentiality fields or the integrity fields,
// and whether 4 salt bytes follow the key.
struct Mode {
    ULONG mode;
    ULONG key_bytes;
    bool key_from_confidentiality;
    bool salt;
};

// Only this family gets real chip commands and the capability report; on any other family
// ipsec_hw_command reports success without touching the chip.
bool ipsec_chip(const AdapterContext* ctx) { return chip_family(ctx) == FAMILY_CASKO; }

// false when the identifiers or the ICV length are outside the table.
bool choose_mode(const UCHAR* e, Mode* m) {
    const ULONG operation = le32_at(e, kOperation);
    const ULONG integrity = le32_at(e, kIntegrityId);
    const ULONG confidentiality = le32_at(e, kConfidentialityId);
    // Maps an AES identifier to an index from 0 to 2, so the mode is base plus index and the key
    // is 16, 24 or 32 bytes with a salt; any other identifier gives index 3 and rejects the SA.
    auto aes = [](ULONG id, ULONG base, Mode* out, bool conf) {
        const ULONG index = id == kAes128 ? 0 : id == kAes192 ? 1 : id == kAes256 ? 2 : 3;
        if (index == 3) return false;
        *out = {base + index, 16 + 8 * index, conf, true};
        return true;
    };
    // AH uses only the integrity algorithm, so its key always comes from the integrity fields. For
    // example, AES-256 integrity gives index 2, mode 0x13 and a 32-byte key.
    if (operation == kOperationAh) {
        if (integrity == kSha1) {
            *m = {0x14, 20, false, false};
            return true;
        }
        return aes(integrity, 0x11, m, false);
    }
    if (operation != kOperationEsp) return false;
    // An ESP request whose confidentiality identifier is 0 or 1 is handled like AH, but with its
    // own mode numbers.
    if (confidentiality == 0 || confidentiality == 1) {
        if (integrity == kSha1) {
            *m = {0x10, 20, false, false};
            return true;
        }
        return aes(integrity, 0x9, m, false);
    }
    const ULONG icv = le32_at(e, kIcvLength);
    // ESP with AES confidentiality picks its mode from a 3-by-3 grid of key size and ICV length;
    // any other ICV length is rejected.
    const ULONG icv_index = icv == 8 ? 0 : icv == 12 ? 1 : icv == 16 ? 2 : 3;
    if (icv_index == 3) return false;
    const ULONG key_index = confidentiality == kAes128 ? 0 : confidentiality == kAes192 ? 1 : confidentiality == kAes256 ? 2 : 3;
    if (key_index == 3) return false;
    *m = {3 * key_index + icv_index, 16 + 8 * key_index, true, true};
    return true;
}

// Copies whole 4-byte words, reversing the byte order inside each word: {1,2,3,4,5,6,7,8} becomes
// {4,3,2,1,8,7,6,5}. Any tail shorter than 4 bytes is not copied.
void put_reversed(UCHAR* out, const UCHAR* in, ULONG bytes) {
    for (ULONG w = 0; w + 4 <= bytes; w += 4)
        for (ULONG b = 0; b < 4; ++b) out[w + b] = in[w + 3 - b];
}

// Entries on the free list need no chip invalidation before they are reused; free_count tracks the
// list length for the resource check in ipsec_oid_set.
void entry_to_free(AdapterContext* ctx, IpsecSaEntry* entry) {
    InsertTailList(&ctx->ipsec_free_list, &entry->link);
    ++ctx->ipsec_counters.free_count;
}

IpsecSaEntry* entry_of(LIST_ENTRY* link) { return CONTAINING_RECORD(link, IpsecSaEntry, link); }

// Writes the hardware record; NDIS_STATUS_INVALID_DEVICE_REQUEST when the key does not lie inside the key data.
NDIS_STATUS write_record(const UCHAR* e, IpsecSaEntry* entry) {
    Mode m{};
    // The key length must be a multiple of 4, because put_reversed drops any partial last word.
    if (!choose_mode(e, &m) || m.key_bytes % 4 != 0) return NDIS_STATUS_INVALID_DEVICE_REQUEST;
    // The three lengths are widened to 64 bits so that offset plus key plus salt cannot wrap
    // before it is compared with the key data length.
    const ULONG64 stated = le32_at(e, m.key_from_confidentiality ? kConfidentialityKeyLength : kIntegrityKeyLength);
    const ULONG64 offset = le32_at(e, m.key_from_confidentiality ? kConfidentialityKeyOffset : kIntegrityKeyOffset);
    const ULONG64 key_data = le32_at(e, kKeyDataLength);
    if (stated < m.key_bytes) return NDIS_STATUS_INVALID_DEVICE_REQUEST;
    // Key and salt must lie inside this element's key data.
    if (offset + m.key_bytes + (m.salt ? kSaltBytes : 0) > key_data) return NDIS_STATUS_INVALID_DEVICE_REQUEST;
    // The offset counts from the start of the element's key data, not from the start of the
    // element. For example, AES-128 with salt at offset 0 needs key_data of at least 20.
    const UCHAR* key = e + kKeyData + offset;
    UCHAR* r = entry->record;
    NdisZeroMemory(r, IPSEC_SA_RECORD_SIZE);
    // The same key goes into both key slots of the record, and the salt is the 4 bytes that
    // directly follow the key.
    put_reversed(r + kRecKey, key, m.key_bytes);
    put_reversed(r + kRecKeyAgain, key, m.key_bytes);
    if (m.salt) put_reversed(r + kRecSalt, key + m.key_bytes, kSaltBytes);
    NdisMoveMemory(r + kRecSpi, e + kSpi, 4);
    const ULONG flags = le32_at(e, kFlags);
    if (flags & kIpv6) put_reversed(r + kRecDest, e + kIpv6Dest, 16);
    else put_reversed(r + kRecDest, e + kIpv4Dest, 4);
    // The record marks outbound SAs, which are those without the request's inbound bit, and IPv6
    // destinations. ipsec_sa_delete reads the outbound bit back to decide how to retire the entry.
    r[kRecFlags] = static_cast<UCHAR>(((flags & kInbound) ? 0 : kRecOutbound) | ((flags & kIpv6) ? kRecIpv6 : 0));
    r[kRecMode] = static_cast<UCHAR>(m.mode);
    return NDIS_STATUS_SUCCESS;
}

// An element is accepted only when its header has the default object type, revision 1 and the
// exact size expected for that request kind.
bool header_is(const UCHAR* e, USHORT size) {
    return e[0] == NDIS_OBJECT_TYPE_DEFAULT && e[1] == 1 && le16_at(e, 2) == size;
}

}  // namespace

// Returns 1 on success and 0 on failure, as given by ipsec_hw_command. The chip fetches the record
// from the entry's slot in the shared record area.
ULONG ipsec_sa_load(AdapterContext* ctx, IpsecSaEntry* entry) {
    return ipsec_hw_command(ctx, entry->index, IPSEC_CMD_LOAD);
}

ULONG ipsec_sa_hw_invalidate(AdapterContext* ctx, IpsecSaEntry* entry) {
    return ipsec_hw_command(ctx, entry->index, IPSEC_CMD_INVALIDATE);
}

NDIS_STATUS ipsec_sa_add(AdapterContext* ctx, UCHAR* e) {
    IpsecSaEntry* entry = nullptr;
    // Free entries are used first. When there are none, the oldest parked outbound entry is
    // recycled, and only then is it invalidated on the chip.
    if (!IsListEmpty(&ctx->ipsec_free_list)) {
        entry = entry_of(RemoveHeadList(&ctx->ipsec_free_list));
        --ctx->ipsec_counters.free_count;
        ++ctx->ipsec_counters.added_from_free;
    } else if (!IsListEmpty(&ctx->ipsec_pending_list)) {
        entry = entry_of(RemoveHeadList(&ctx->ipsec_pending_list));
        --ctx->ipsec_counters.pending_count;
        ++ctx->ipsec_counters.added_from_pending;
        ipsec_sa_hw_invalidate(ctx, entry);
    } else {
        return NDIS_STATUS_FAILURE;
    }
    // A failed write or load returns the entry to the free list even when it came from the pending
    // list, because a recycled entry has already been invalidated.
    if (write_record(e, entry) != NDIS_STATUS_SUCCESS || ipsec_sa_load(ctx, entry) != 1) {
        entry_to_free(ctx, entry);
        return NDIS_STATUS_FAILURE;
    }
    // The handle is the index in the low 16 bits and the generation in the high 16. Index 5 with
    // generation 3 gives 0x00030005, which ipsec_sa_lookup checks field by field.
    put_le32(e, kHandle, entry->index | (ULONG{entry->generation} << 16));
    InsertTailList(&ctx->ipsec_offloaded_list, &entry->link);
    ++ctx->ipsec_counters.offloaded_count;
    ctx->ipsec_table[entry->index] = entry;
    ++ctx->ipsec_counters.added;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ipsec_sa_delete(AdapterContext* ctx, const UCHAR* e) {
    IpsecSaEntry* entry = ipsec_sa_lookup(ctx, le32_at(e, kDeleteHandle));
    if (entry == nullptr) return NDIS_STATUS_FAILURE;
    // Inbound SAs are invalidated on the chip at once and freed. Outbound SAs stay loaded on the
    // pending list until ipsec_sa_add recycles them or ipsec_sa_release_all invalidates them.
    const bool inbound = (entry->record[kRecFlags] & kRecOutbound) == 0;
    if (inbound) ipsec_sa_hw_invalidate(ctx, entry);
    ctx->ipsec_table[entry->index] = nullptr;
    RemoveEntryList(&entry->link);
    --ctx->ipsec_counters.offloaded_count;
    // Bumping the generation makes any old handle fail lookup. A generation that wraps to 0 is
    // skipped, so no live handle ever carries generation 0.
    if (++entry->generation == 0) entry->generation = 1;
    if (inbound) {
        entry_to_free(ctx, entry);
    } else {
        InsertTailList(&ctx->ipsec_pending_list, &entry->link);
        ++ctx->ipsec_counters.pending_count;
    }
    ++ctx->ipsec_counters.deleted;
    return NDIS_STATUS_SUCCESS;
}


// Must run before ipsec_sa_table_alloc, which links every entry into the free list.
void ipsec_lists_init(AdapterContext* ctx) {
    InitializeListHead(&ctx->ipsec_free_list);
    InitializeListHead(&ctx->ipsec_pending_list);
    InitializeListHead(&ctx->ipsec_offloaded_list);
}

// Fills a 32-byte capability block and fails on other chip families. The algorithm words are the
// keyword values masked to the supported bits, and the last word is the SA count.
NDIS_STATUS ipsec_capabilities_fill(AdapterContext* ctx, UCHAR* b) {
    if (!ipsec_chip(ctx)) return NDIS_STATUS_FAILURE;
    NdisZeroMemory(b, 32);
    put_le32(b, 0, 0xE);
    b[4] = static_cast<UCHAR>(ctx->kw_IPSecFlags & 1);
    b[7] = (ctx->kw_Auth & kAuthMask) != 0;
    b[8] = (ctx->kw_Encry & kEncryMask) != 0;
    b[10] = 1;  // transport mode
    put_le32(b, 20, ctx->kw_Auth & kAuthMask);
    put_le32(b, 24, ctx->kw_Encry & kEncryMask);
    put_le32(b, 28, IPSEC_SA_COUNT);
    return NDIS_STATUS_SUCCESS;
}

// Allocates the handle-indexed table, the entry array and the shared record area in that order,
// and stops at the first allocation that fails.
NDIS_STATUS ipsec_sa_table_alloc(AdapterContext* ctx) {
    PVOID table = nullptr, entries = nullptr, records = nullptr;
    NDIS_PHYSICAL_ADDRESS physical{};
    if (alloc_tracked_memory(ctx, IPSEC_SA_COUNT * sizeof(IpsecSaEntry*), &table) != 0 ||
        alloc_tracked_memory(ctx, IPSEC_SA_COUNT * sizeof(IpsecSaEntry), &entries) != 0 ||
        alloc_tracked_shared_memory(ctx, kRecordArea, &records, &physical, FALSE) != 0) {
        return NDIS_STATUS_RESOURCES;
    }
    NdisZeroMemory(table, IPSEC_SA_COUNT * sizeof(IpsecSaEntry*));
    NdisZeroMemory(entries, IPSEC_SA_COUNT * sizeof(IpsecSaEntry));
    NdisZeroMemory(records, kRecordArea);
    const ULONG64 pa = static_cast<ULONG64>(physical.QuadPart);
    // Rounds the physical address up to a multiple of 8. An address ending in 3 gets a skew of 5.
    // Both the virtual and the physical pointer move by the same skew, and kRecordArea's extra 8
    // bytes keep every record inside the allocation.
    const ULONG64 skew = (8 - (pa & 7)) & 7;
    ctx->ipsec_table = static_cast<IpsecSaEntry**>(table);
    ctx->ipsec_entries = static_cast<IpsecSaEntry*>(entries);
    ctx->ipsec_records = static_cast<UCHAR*>(records) + skew;
    ctx->ipsec_records_pa = pa + skew;
    // Each entry owns a fixed record slice at index times IPSEC_SA_RECORD_SIZE and starts on the
    // free list with generation 1.
    for (ULONG i = 0; i < IPSEC_SA_COUNT; ++i) {
        IpsecSaEntry& e = ctx->ipsec_entries[i];
        e.index = i;
        e.generation = 1;
        e.record = ctx->ipsec_records + IPSEC_SA_RECORD_SIZE * i;
        entry_to_free(ctx, &e);
    }
    return NDIS_STATUS_SUCCESS;
}

// Returns null before allocation, for an index of IPSEC_SA_COUNT or more, for an empty slot, or
// when the generation in the handle does not match the entry's current generation.
IpsecSaEntry* ipsec_sa_lookup(AdapterContext* ctx, ULONG handle) {
    const ULONG index = handle & 0xFFFF;
    if (ctx->ipsec_table == nullptr || index >= IPSEC_SA_COUNT) return nullptr;
    IpsecSaEntry* entry = ctx->ipsec_table[index];
    if (entry == nullptr || entry->generation != (handle >> 16) || entry->index != index) return nullptr;
    return entry;
}

// Holds the adapter lock; busy-waits up to IPSEC_COMMAND_POLLS x 10 us.
ULONG ipsec_hw_command(AdapterContext* ctx, ULONG index, ULONG command) {
    // Returns 1 for success and 0 for failure. On other families the command is treated as done.
    if (!ipsec_chip(ctx)) return 1;
    // After surprise removal no register is touched and the command fails.
    if (shared_load(ctx->surprise_removed)) return 0;
    // The command word keeps the register's IPSEC_COMMAND_KEEP bits, adds the SA index, the 3-bit
    // command and the GO bit.
    const ULONG word = (reg_read(ctx, REG_IPSEC_COMMAND) & IPSEC_COMMAND_KEEP) | (index & 0xFFFF) |
                       ((command & 7) << IPSEC_COMMAND_SHIFT) | IPSEC_COMMAND_GO;
    // For a load, the record's physical address is written before the command, so it is in place
    // when GO is set.
    if (command == IPSEC_CMD_LOAD) {
        const ULONG64 pa = ctx->ipsec_records_pa + ULONG64{IPSEC_SA_RECORD_SIZE} * index;
        reg_write(ctx, REG_IPSEC_ADDRESS_LOW, static_cast<ULONG>(pa));
        reg_write(ctx, REG_IPSEC_ADDRESS_HIGH, static_cast<ULONG>(pa >> 32));
    }
    if (ctx->indirect_access) reg_write_indirect(ctx, REG_IPSEC_COMMAND, word);
    else reg_write(ctx, REG_IPSEC_COMMAND, word);
    for (ULONG poll = 0; poll < IPSEC_COMMAND_POLLS; ++poll) {
        const ULONG status = reg_read(ctx, REG_IPSEC_COMMAND);
        if (status == 0xFFFFFFFF) return 0;  // the device left the bus
        // The command is finished when the chip has cleared GO and set DONE. ERROR then turns the
        // result into 0. Running out of polls also returns 0.
        if ((status & IPSEC_COMMAND_GO) == 0 && (status & IPSEC_COMMAND_DONE) != 0) {
            return (status & IPSEC_COMMAND_ERROR) == 0 ? 1 : 0;
        }
        KeStallExecutionProcessor(10);
    }
    return 0;
}

// Walks a chain of elements, each linked by a nonzero Next field. The walk stops at a bad header,
// at an element that overruns the buffer, or at Next equal to 0.
NDIS_STATUS ipsec_sa_request(AdapterContext* ctx, UCHAR* chain, ULONG length, bool from_oid, bool remove) {
    const ULONG64 element_fixed = remove ? IPSEC_DELETE_SA_SIZE : IPSEC_ADD_SA_SIZE;
    ULONG64 at = 0;
    ULONG elements = 0, added = 0;
    // The offsets are 64-bit, so adding an element size taken from the request cannot wrap.
    while (at + element_fixed <= length) {
        UCHAR* e = chain + at;
        if (!header_is(e, static_cast<USHORT>(element_fixed))) break;
        ++elements;
        ULONG64 size = element_fixed;
        if (remove) {
            if (from_oid) ++ctx->ipsec_counters.delete_requests;
            ipsec_sa_delete(ctx, e);
        } else {
            // An add element is its fixed part plus its own key data length. The delete element
            // size stays fixed.
            size = kElementFixed + ULONG64{le32_at(e, kKeyDataLength)};
            if (at + size > length) break;
            // The handle is cleared first, so an element that fails to add reports handle 0 to the
            // caller.
            put_le32(e, kHandle, 0);
            // Elements that do not state exactly one extension header are counted but not
            // offloaded.
            if (le32_at(e, kNumExtHdrs) == 1 && ipsec_sa_add(ctx, e) == NDIS_STATUS_SUCCESS) ++added;
        }
        if (le32_at(e, kNext) == 0) break;
        at += size;
    }
    // An add request fails only when it held elements and none of them was added. Delete requests
    // always succeed, even for unknown handles.
    if (!remove && elements != 0 && added == 0) return NDIS_STATUS_FAILURE;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ipsec_oid_set(AdapterContext* ctx, NDIS_OID oid, const UCHAR* in, ULONG length, ULONG* needed) {
    // The handles are written back into the caller's buffer.
    UCHAR* buffer = const_cast<UCHAR*>(in);
    // An update is only checked: a valid header and a live handle. Nothing on the chip changes.
    if (oid == OID_TCP_TASK_IPSEC_OFFLOAD_V2_UPDATE_SA) {
        if (length < IPSEC_UPDATE_SA_SIZE) {
            *needed = IPSEC_UPDATE_SA_SIZE;
            return NDIS_STATUS_INVALID_LENGTH;
        }
        if (!header_is(in, IPSEC_UPDATE_SA_SIZE) || ipsec_sa_lookup(ctx, le32_at(in, 4)) == nullptr) {
            return NDIS_STATUS_INVALID_DATA;
        }
        return NDIS_STATUS_SUCCESS;
    }
    if (oid == OID_TCP_TASK_IPSEC_OFFLOAD_V2_DELETE_SA) {
        if (length < IPSEC_DELETE_SA_SIZE) {
            *needed = IPSEC_DELETE_SA_SIZE;
            return NDIS_STATUS_INVALID_LENGTH;
        }
        return ipsec_sa_request(ctx, buffer, length, true, true);
    }
    if (length < IPSEC_ADD_SA_SIZE) {
        *needed = IPSEC_ADD_SA_SIZE;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const UCHAR* current = ctx->offload_current;
    const bool ah = current[OFFLOAD_IPSEC_V2_AH] != 0, esp = current[OFFLOAD_IPSEC_V2_ESP] != 0;
    const ULONG operation = le32_at(in, kOperation);
    // The AH or ESP offload must be enabled for the requested operation; any other operation
    // passes if either one is enabled.
    const bool enabled = operation == kOperationAh ? ah : operation == kOperationEsp ? esp : (ah || esp);
    if (!enabled || ctx->ipsec_table == nullptr) return NDIS_STATUS_NOT_SUPPORTED;
    // A first pass sums the element sizes without changing anything. An element that overruns the
    // buffer is still counted, so the sum exceeds the length and the needed size is reported.
    ULONG64 sum = 0, at = 0;
    ULONG elements = 0;
    while (at + IPSEC_ADD_SA_SIZE <= length && header_is(in + at, IPSEC_ADD_SA_SIZE)) {
        ++elements;
        ++ctx->ipsec_counters.add_requests;
        const ULONG64 size = kElementFixed + ULONG64{le32_at(in + at, kKeyDataLength)};
        sum += size;
        if (le32_at(in + at, kNext) == 0 || at + size > length) break;
        at += size;
    }
    // For example, a 400-byte buffer holding one element with 300 bytes of key data sums to 459,
    // so needed becomes 459. A sum larger than 32 bits is clamped.
    if (sum > length) {
        *needed = sum > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<ULONG>(sum);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // Both free and pending entries count, because ipsec_sa_add recycles pending entries once the
    // free list is empty.
    if (ctx->ipsec_counters.free_count + ctx->ipsec_counters.pending_count < elements) return NDIS_STATUS_RESOURCES;
    return ipsec_sa_request(ctx, buffer, length, true, false);
}

// After a chip reset the chip has forgotten its records: every offloaded SA is loaded again.
void ipsec_sa_reload_all(AdapterContext* ctx) {
    if (ctx->ipsec_table == nullptr) return;
    for (LIST_ENTRY* link = ctx->ipsec_offloaded_list.Flink; link != &ctx->ipsec_offloaded_list; link = link->Flink) {
        ipsec_sa_load(ctx, entry_of(link));
    }
}

void ipsec_sa_release_all(AdapterContext* ctx) {
    if (ctx->ipsec_table == nullptr) return;
    // Invalidates each parked outbound SA on the chip. The entries stay on the pending list.
    for (LIST_ENTRY* link = ctx->ipsec_pending_list.Flink; link != &ctx->ipsec_pending_list; link = link->Flink) {
        ipsec_sa_hw_invalidate(ctx, entry_of(link));
    }
}

// Runs at DISPATCH_LEVEL; takes the adapter lock. The SA requests never pend, so this finds nothing to retry
// unless a request was parked.
void ipsec_retry_timer(PVOID, PVOID context, PVOID, PVOID) {
    auto* ctx = static_cast<AdapterContext*>(context);
    NdisAcquireSpinLock(&ctx->adapter_lock);
    // Only a parked ADD_SA or DELETE_SA set request is retried. Any other parked request is left
    // untouched.
    NDIS_OID_REQUEST* request = ctx->pending_set_request;
    if (request == nullptr || request->RequestType != NdisRequestSetInformation ||
        (request->DATA.SET_INFORMATION.Oid != OID_TCP_TASK_IPSEC_OFFLOAD_V2_ADD_SA &&
         request->DATA.SET_INFORMATION.Oid != OID_TCP_TASK_IPSEC_OFFLOAD_V2_DELETE_SA)) {
        NdisReleaseSpinLock(&ctx->adapter_lock);
        return;
    }
    auto& set = request->DATA.SET_INFORMATION;
    const NDIS_STATUS status =
        ipsec_sa_request(ctx, static_cast<UCHAR*>(set.InformationBuffer), set.InformationBufferLength, false,
                         set.Oid == OID_TCP_TASK_IPSEC_OFFLOAD_V2_DELETE_SA);
    // A pending result keeps the request parked and rearms this timer for 50 ms.
    if (status == NDIS_STATUS_PENDING) {
        set_timer_ms(ctx, TIMER_IPSEC_RETRY, 50);
        NdisReleaseSpinLock(&ctx->adapter_lock);
        return;
    }
    // The parked pointer is cleared under the lock, and the request is completed only after the
    // lock is released.
    ctx->pending_set_request = nullptr;
    NdisReleaseSpinLock(&ctx->adapter_lock);
    NdisMOidRequestComplete(ctx->adapter_handle, request, status);
}

namespace {

constexpr ULONG kReportIpFailed = 0x04;
constexpr ULONG kReportIpSucceeded = 0x20;
constexpr ULONG kReportTcpFailed = 0x01;
constexpr ULONG kReportTcpSucceeded = 0x08;
constexpr ULONG kReportUdpFailed = 0x02;
constexpr ULONG kReportUdpSucceeded = 0x10;
// Enabled-offload bits for receive checksums.
constexpr ULONG kOffloadRxIpv4Header = 0x2;
constexpr ULONG kOffloadRxTcpIpv4 = 0x8;
constexpr ULONG kOffloadRxUdpIpv4 = 0x20;
constexpr ULONG kOffloadRxTcpIpv6 = 0x20000;
constexpr ULONG kOffloadRxUdpIpv6 = 0x80000;
constexpr ULONG kGood = 0xFFFF;

}  // namespace

ULONG rx_checksum_report(const AdapterContext* ctx, const RxBuffer* buffer) {
    // Each report bit needs both the matching receive offload bit enabled and the chip's flag
    // saying it checked that field. A checksum field equal to 0xFFFF counts as good.
    const ULONG enabled = ctx->enabled_offload_word;
    ULONG report = 0;
    // Only a frame whose IPv4 header the chip checked gets a header report (an IPv6 frame has none to fail).
    if ((enabled & kOffloadRxIpv4Header) != 0 && (buffer->rx_flags & RX_FLAG_IP_CHECKSUM) != 0) {
        report |= buffer->ip_checksum == kGood ? kReportIpSucceeded : kReportIpFailed;
    }
    if ((buffer->rx_flags & RX_FLAG_L4_CHECKSUM) == 0) return report;
    const auto* frame = static_cast<const UCHAR*>(buffer->virtual_address);
    const ULONG length = buffer->received_length;
    ULONG l2 = 14;
    // A frame whose type field is an 802.3 length below 0x600, followed by an LLC/SNAP header (AA
    // AA 03), has a 22-byte link header. Otherwise the Ethernet II 14-byte header is assumed.
    if (length >= 22 && frame[12] < 6 && frame[14] == 0xAA && frame[15] == 0xAA && frame[16] == 0x03) l2 = 22;
    if (length < l2 + 20) return report;
    // The EtherType is always the last two bytes of the link header, and at least 20 IP bytes must
    // follow it.
    const ULONG type = (ULONG{frame[l2 - 2]} << 8) | frame[l2 - 1];
    const ULONG version = frame[l2] >> 4;
    bool ipv4;
    if (type == 0x0800 && version == 4) {
        ipv4 = true;
        // A nonzero fragment offset or More Fragments bit marks a fragment, which gets no TCP or
        // UDP report.
        if ((((ULONG{frame[l2 + 6]} << 8) | frame[l2 + 7]) & 0x3FFF) != 0) return report;  // a fragment
    } else if (type == 0x86DD && version == 6 && length >= l2 + 40) {
        ipv4 = false;
        // An IPv6 frame whose next header is a Fragment header (44) also gets no transport report.
        if (frame[l2 + 6] == 44) return report;
    } else {
        return report;
    }
    // The chip's TCP flag decides between the TCP and UDP bits, and the matching enable bit is
    // chosen by IP version.
    const bool tcp = (buffer->rx_flags & RX_FLAG_TCP) != 0;
    const ULONG needed = tcp ? (ipv4 ? kOffloadRxTcpIpv4 : kOffloadRxTcpIpv6) : (ipv4 ? kOffloadRxUdpIpv4 : kOffloadRxUdpIpv6);
    if ((enabled & needed) == 0) return report;
    const bool good = buffer->l4_checksum == kGood;
    if (tcp) return report | (good ? kReportTcpSucceeded : kReportTcpFailed);
    return report | (good ? kReportUdpSucceeded : kReportUdpFailed);
}
