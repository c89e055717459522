// Pool and NDIS memory: every block in the ledger with its tag, guard bytes, poison fills, a quarantine, and the free checks.
#include "platform/pool.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "checks.h"
#include "host/pool_host.h"
#include "host/routines_host.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under AddressSanitizer, guard bytes and freed blocks are marked unaddressable, so a stray access
// is caught at the faulting instruction. Without it, the macros only evaluate their arguments.
#define POOL_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define POOL_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define POOL_POISON(address, size) ((void)(address), (void)(size))
#define POOL_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

using platform_checks::irql_text;
using platform_checks::machine;

namespace {

// This is 2^31 = 2147483648 bytes. Larger requests are refused before malloc, so adding the two
// guards to the size stays far from overflow.
constexpr std::size_t kLargestBlock = std::size_t{1} << 31;  // a larger request fails as a real pool would
constexpr const char* kPoolKind = "pool";
constexpr const char* kPagedKind = "paged";
constexpr const char* kNdisKind = "ndis";

// Per-machine allocator state. live and freed let release_block tell a good free from a double
// free or a foreign pointer. The quarantine keeps freed memory from going back to malloc for a
// while, so writes after free can still be found.
struct PoolFacility : host::Facility {
    static constexpr const char* kFacilityName = "pool";
    struct Held {
        char* base;
        std::size_t size;
        ULONG tag;
    };
    // A block must be both here and in the machine's ledger for release_block to accept it.
    std::unordered_map<const void*, std::size_t> live;  // user address -> size
    // Oldest block at the front. Memory waiting here is not returned to malloc, so its address
    // cannot be handed out again while it is checked.
    std::deque<Held> quarantine;
    // Running sum of the block sizes in the quarantine, compared against kPoolQuarantineBytes on
    // every hold.
    std::size_t quarantine_bytes = 0;
    // An address leaves this set when it is evicted, since malloc may then reuse it. It also
    // leaves when allocate returns it again, so freeing a reused address is not taken for a double
    // free.
    std::unordered_set<const void*> freed;  // user addresses freed and not handed out again

    // Blocks still waiting in quarantine are checked too: a write after free shows whenever it happened.
    void at_machine_end() override {
        for (const auto& held : quarantine) check_untouched(held);
    }

    // Returns every remaining block to malloc without any checks, whether still live or
    // quarantined.
    ~PoolFacility() override {
        for (const auto& [address, size] : live) release(base_of(address), size);
        for (const auto& held : quarantine) release(held.base, held.size);
    }

    // Each block's malloc base lies kPoolGuardBytes before the user address handed to the driver.
    static char* base_of(const void* user) { return const_cast<char*>(static_cast<const char*>(user)) - host::kPoolGuardBytes; }
    static void release(char* base, std::size_t size) {
        // The whole region, both guards included, is unpoisoned before it goes back to malloc,
        // because it was poisoned at allocation or free.
        POOL_UNPOISON(base, size + 2 * host::kPoolGuardBytes);
        std::free(base);
    }

    // A freed block keeps the freed fill until it leaves quarantine; any other byte was written after the free.
    static void check_untouched(const Held& held) {
        char* user = held.base + host::kPoolGuardBytes;
        POOL_UNPOISON(user, held.size);
        // Whole chunks compared first: a large quarantine is checked at every free that evicts from it.
        static const auto fill = [] {
            std::array<char, 4096> bytes;
            bytes.fill(static_cast<char>(host::kFreedPoolFill));
            return bytes;
        }();
        std::size_t from = 0;
        // For example, size 10000 compares chunks of 4096, 4096 and 1808 bytes. On the first chunk
        // that differs, the loop stops and the byte scan starts at that chunk's start to find the
        // exact byte.
        while (from < held.size) {
            const std::size_t n = std::min(fill.size(), held.size - from);
            if (std::memcmp(user + from, fill.data(), n) != 0) break;
            from += n;
        }
        for (std::size_t i = from; i < held.size; ++i) {
            if (static_cast<std::uint8_t>(user[i]) == host::kFreedPoolFill) continue;
            // Only the first altered byte is reported, so each block yields at most one violation.
            machine().violation("pool", "block tag '" + host::tag_text(held.tag) + "' size " +
                                            std::to_string(held.size) + " was written after it was freed (byte " +
                                            std::to_string(i) + ")");
            break;
        }
        // Poisoned again because the block may stay in quarantine, to be checked again at machine
        // end, or be released right after.
        POOL_POISON(user, held.size);
    }

    // Adds a freed block and then evicts the oldest blocks until both the count limit and the byte
    // limit hold. Each evicted block is checked before its memory is released. A single block
    // larger than the byte limit is evicted at once along with everything older.
    void hold(char* base, std::size_t size, ULONG tag) {
        quarantine.push_back({base, size, tag});
        quarantine_bytes += size;
        while (quarantine.size() > host::kPoolQuarantineBlocks || quarantine_bytes > host::kPoolQuarantineBytes) {
            const Held oldest = quarantine.front();
            quarantine.pop_front();
            quarantine_bytes -= oldest.size;
            check_untouched(oldest);
            // Once released, malloc may hand this address out again, so it can no longer count as
            // freed.
            freed.erase(oldest.base + host::kPoolGuardBytes);
            release(oldest.base, oldest.size);
        }
    }
};

PoolFacility& pool() { return machine().facility<PoolFacility>(); }

// Both fault queries are made on every call, so each fault plan sees the call whatever the other
// decides. A refused request returns null without a violation.
void* allocate(const char* call, std::size_t size, ULONG tag, const char* kind, bool zero) {
    auto& m = machine();
    const bool fail_allocation = m.faults().should_fail_allocation(tag);
    const bool fail_call = m.faults().should_fail_call(call).has_value();
    if (fail_allocation || fail_call || size > kLargestBlock) return nullptr;

    auto* base = static_cast<char*>(std::malloc(size + 2 * host::kPoolGuardBytes));
    if (base == nullptr) return nullptr;
    char* user = base + host::kPoolGuardBytes;
    std::memset(base, host::kPoolGuardFill, host::kPoolGuardBytes);
    // Without zeroing, the user bytes get the fresh fill, so reads of uninitialized memory see a
    // recognizable pattern rather than zeros.
    std::memset(user, zero ? 0 : host::kFreshPoolFill, size);
    std::memset(user + size, host::kPoolGuardFill, host::kPoolGuardBytes);
    // Only the guards are poisoned; the user bytes stay addressable for the driver.
    POOL_POISON(base, host::kPoolGuardBytes);
    POOL_POISON(user + size, host::kPoolGuardBytes);

    auto& facility = pool();
    facility.live[user] = size;
    // malloc may return an address that was freed earlier, so it must stop counting as freed.
    facility.freed.erase(user);
    m.ledger().add(user, size, tag, kind);
    return user;
}

// Unpoisons the guard to read it and leaves it readable; release_block poisons the whole block
// again afterwards.
bool guard_intact(const char* guard) {
    POOL_UNPOISON(guard, host::kPoolGuardBytes);
    for (std::size_t i = 0; i < host::kPoolGuardBytes; ++i)
        if (static_cast<std::uint8_t>(guard[i]) != host::kPoolGuardFill) return false;
    return true;
}

// Each free entry point states what it checks. An empty tag or length skips that comparison.
struct FreeRules {
    const char* call;
    bool ndis;                  // NDIS memory, not executive pool
    std::optional<ULONG> tag;   // the tag the caller names, when it must match
    std::optional<std::size_t> length;
};

// Identity problems end the free with a violation. Wrong family, IRQL, tag, length or damaged
// guards are reported but the block is still retired, so one bad free does not also leak.
void release_block(const FreeRules& rules, void* block) {
    auto& m = machine();
    auto& facility = pool();
    if (block == nullptr) {
        m.violation(rules.call, "freed a null pointer");
        return;
    }
    const host::LedgerEntry* entry = m.ledger().find(block);
    // The block must be known to both the ledger and live. Otherwise the cause is sorted in order:
    // double free, pointer inside another live block, or a pointer never allocated here.
    if (entry == nullptr || facility.live.count(block) == 0) {
        if (facility.freed.count(block) != 0) {
            m.violation(rules.call, "double free: the block was already freed");
        } else if (const auto* inside = m.ledger().containing(block)) {
            m.violation(rules.call, "pointer is inside a live block (tag '" + host::tag_text(inside->tag) +
                                        "' size " + std::to_string(inside->size) + "), not at its start");
        } else {
            m.violation(rules.call, "pointer was not allocated from the pool");
        }
        return;
    }
    // Copied out of the ledger entry so they stay usable after the entry is removed below.
    const std::string kind = entry->kind;
    const ULONG tag = entry->tag;
    const std::size_t size = entry->size;
    const std::string described = "block tag '" + host::tag_text(tag) + "' size " + std::to_string(size);

    const bool kind_ndis = kind == kNdisKind;
    if (kind_ndis != rules.ndis)
        m.violation(rules.call, described + " was allocated as " + (kind_ndis ? "NDIS memory" : "executive pool") +
                                    " and must be freed by its own family of calls");
    // Paged blocks may be freed only at APC_LEVEL or below, others up to DISPATCH_LEVEL. A failed
    // IRQL check is reported but does not stop the free.
    if (kind == kPagedKind) {
        platform_checks::irql_at_most(rules.call, APC_LEVEL);
    } else {
        platform_checks::irql_at_most(rules.call, DISPATCH_LEVEL);
    }
    if (rules.tag && *rules.tag != tag)
        m.violation(rules.call, described + " freed with tag '" + host::tag_text(*rules.tag) + "'");
    if (rules.length && *rules.length != size)
        m.violation(rules.call, described + " freed with length " + std::to_string(*rules.length));

    char* user = static_cast<char*>(block);
    char* base = PoolFacility::base_of(block);
    if (!guard_intact(base)) m.violation(rules.call, described + ": bytes before the block were overwritten");
    if (!guard_intact(user + size)) m.violation(rules.call, described + ": bytes past the end were overwritten");

    m.memory_freed(rules.call, block, size);
    m.ledger().remove(block, kind);
    facility.live.erase(block);
    facility.freed.insert(block);
    // The freed fill is what check_untouched later expects to find.
    std::memset(user, host::kFreedPoolFill, size);
    POOL_POISON(base, size + 2 * host::kPoolGuardBytes);
    facility.hold(base, size, tag);
}

}  // namespace

// Only PagedPool selects paged memory; every other pool type is treated as nonpaged pool. Contents
// are left at the fresh fill, not zeroed.
PVOID ExAllocatePoolWithTag(POOL_TYPE pool_type, SIZE_T bytes, ULONG tag) {
    constexpr const char* kCall = "ExAllocatePoolWithTag";
    const bool paged = pool_type == PagedPool;
    if (!platform_checks::irql_at_most(kCall, paged ? APC_LEVEL : DISPATCH_LEVEL)) return nullptr;
    return allocate(kCall, bytes, tag, paged ? kPagedKind : kPoolKind, false);
}

PVOID ExAllocatePool2(ULONG64 flags, SIZE_T bytes, ULONG tag) {
    constexpr const char* kCall = "ExAllocatePool2";
    auto& m = machine();
    // Exactly one kind bit must remain after masking. For example, NON_PAGED|PAGED fails, and so
    // does no kind bit at all.
    const ULONG64 kinds = flags & (POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE | POOL_FLAG_PAGED);
    if (kinds != POOL_FLAG_NON_PAGED && kinds != POOL_FLAG_NON_PAGED_EXECUTE && kinds != POOL_FLAG_PAGED) {
        m.violation(kCall, "flags must name exactly one pool kind");
        return nullptr;
    }
    if (tag == 0) {
        m.violation(kCall, "tag 0 is not allowed");
        return nullptr;
    }
    const bool paged = kinds == POOL_FLAG_PAGED;
    if (!platform_checks::irql_at_most(kCall, paged ? APC_LEVEL : DISPATCH_LEVEL)) return nullptr;
    // Memory is zeroed unless the caller asks for POOL_FLAG_UNINITIALIZED.
    return allocate(kCall, bytes, tag, paged ? kPagedKind : kPoolKind, (flags & POOL_FLAG_UNINITIALIZED) == 0);
}

void ExFreePoolWithTag(PVOID block, ULONG tag) {
    FreeRules rules{"ExFreePoolWithTag", false, std::nullopt, std::nullopt};
    if (tag != 0) rules.tag = tag;  // tag 0 asks for no check
    release_block(rules, block);
}

// Checks neither tag nor length, only identity, family, IRQL and guards.
void ExFreePool(PVOID block) { release_block({"ExFreePool", false, std::nullopt, std::nullopt}, block); }

NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* block, ULONG length, ULONG tag) {
    constexpr const char* kCall = "NdisAllocateMemoryWithTag";
    if (block == nullptr) {
        machine().violation(kCall, "null result pointer");
        return NDIS_STATUS_FAILURE;
    }
    *block = nullptr;
    if (!platform_checks::irql_at_most(kCall, DISPATCH_LEVEL)) return NDIS_STATUS_FAILURE;
    *block = allocate(kCall, length, tag, kNdisKind, false);
    return *block != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

PVOID NdisAllocateMemoryWithTagPriority(NDIS_HANDLE ndis_handle, ULONG length, ULONG tag, EX_POOL_PRIORITY priority) {
    // The priority has no effect on the allocation.
    UNREFERENCED_PARAMETER(priority);
    constexpr const char* kCall = "NdisAllocateMemoryWithTagPriority";
    if (ndis_handle == nullptr) {
        machine().violation(kCall, "null NDIS handle");
        return nullptr;
    }
    if (!platform_checks::irql_at_most(kCall, DISPATCH_LEVEL)) return nullptr;
    return allocate(kCall, length, tag, kNdisKind, false);
}

void NdisFreeMemory(PVOID block, ULONG length, ULONG memory_flags) {
    if (memory_flags != 0)
        machine().violation("NdisFreeMemory", "memory flags " + std::to_string(memory_flags) +
                                                  " given for memory that was allocated with a tag");
    // The caller must give the exact allocation length; any other length is reported.
    release_block({"NdisFreeMemory", true, std::nullopt, std::size_t{length}}, block);
}

void NdisFreeMemoryWithTagPriority(NDIS_HANDLE ndis_handle, PVOID block, ULONG tag) {
    if (ndis_handle == nullptr) machine().violation("NdisFreeMemoryWithTagPriority", "null NDIS handle");
    // The tag is always compared here, even a tag of 0, unlike ExFreePoolWithTag.
    release_block({"NdisFreeMemoryWithTagPriority", true, tag, std::nullopt}, block);
}

BOOLEAN MmIsAddressValid(PVOID address) { return machine().is_valid_address(address) ? TRUE : FALSE; }

void RtlZeroMemory(void* destination, SIZE_T length) {
    // Zero length returns without touching destination.
    if (length != 0) std::memset(destination, 0, length);
}

namespace {
// A copy whose ranges overlap is a fault of the caller (the real copy may run in either direction).
void copy_checked(const char* call, void* destination, const void* source, SIZE_T length) {
    if (length == 0) return;
    const auto* d = static_cast<const char*>(destination);
    const auto* s = static_cast<const char*>(source);
    // Half-open ranges [d, d+length) and [s, s+length) intersect. For example, d=100, s=104,
    // length=8 gives 100<112 and 104<108, which is an overlap. memmove still gives a defined
    // result.
    if (d < s + length && s < d + length) machine().violation(call, "source and destination overlap");
    std::memmove(destination, source, length);
}
}  // namespace

void RtlCopyMemory(void* destination, const void* source, SIZE_T length) {
    copy_checked("RtlCopyMemory", destination, source, length);
}

void RtlMoveMemory(void* destination, const void* source, SIZE_T length) {
    // Overlap is allowed for a move, so no check is made.
    if (length != 0) std::memmove(destination, source, length);
}

void RtlFillMemory(void* destination, SIZE_T length, UCHAR fill) {
    if (length != 0) std::memset(destination, fill, length);
}

SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length) {
    const auto* x = static_cast<const UCHAR*>(a);
    const auto* y = static_cast<const UCHAR*>(b);
    SIZE_T same = 0;
    while (same < length && x[same] == y[same]) ++same;
    return same;
}

void NdisZeroMemory(void* destination, SIZE_T length) { RtlZeroMemory(destination, length); }

void NdisMoveMemory(void* destination, const void* source, SIZE_T length) {
    copy_checked("NdisMoveMemory", destination, source, length);
}

void NdisFillMemory(void* destination, SIZE_T length, UCHAR fill) { RtlFillMemory(destination, length, fill); }

ULONG NdisEqualMemory(const void* a, const void* b, SIZE_T length) {
    // Equal only when all length bytes match; length 0 counts as equal and gives 1.
    return RtlCompareMemory(a, b, length) == length ? 1 : 0;
}

namespace {
// These functions become reachable by name through routine look-up.
const host::RoutineRegistration kRoutines[] = {
    {"ExAllocatePoolWithTag", reinterpret_cast<void*>(&ExAllocatePoolWithTag)},
    {"ExAllocatePool2", reinterpret_cast<void*>(&ExAllocatePool2)},
    {"ExFreePoolWithTag", reinterpret_cast<void*>(&ExFreePoolWithTag)},
    {"ExFreePool", reinterpret_cast<void*>(&ExFreePool)},
    {"MmIsAddressValid", reinterpret_cast<void*>(&MmIsAddressValid)},
    {"NdisAllocateMemoryWithTagPriority", reinterpret_cast<void*>(&NdisAllocateMemoryWithTagPriority)},
    {"NdisFreeMemoryWithTagPriority", reinterpret_cast<void*>(&NdisFreeMemoryWithTagPriority)},
};
}  // namespace
