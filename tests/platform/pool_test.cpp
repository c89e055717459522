// Pool and NDIS memory: tags in the ledger, poison fills, the fault plan, and each way of freeing wrongly.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures.h"
#include "host/pool_host.h"
#include "platform/irql.h"
#include "platform/pool.h"

namespace pool_test {

using platform_test::MachineTest;

// Every allocation in this file uses this tag, so ledger entries and tag-checked frees all compare
// against one known value.
constexpr ULONG kTag = make_tag("Test");
// A nonzero handle that is only passed through to the NDIS allocators; nothing in this file reads
// through it.
NDIS_HANDLE const kHandle = reinterpret_cast<NDIS_HANDLE>(0x1000);

// One allocation is traced from start to finish: the ledger records the exact tag and size, every
// byte holds the fresh fill, the whole range is valid, and freeing empties the ledger and
// invalidates the address.
TEST_F(MachineTest, BlocksCarryTagAndSizeAndNewOnesArePoisoned) {
    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTag));
    ASSERT_NE(block, nullptr);
    const auto* entry = machine.ledger().find(block);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->tag, kTag);
    EXPECT_EQ(entry->size, 32u);
    // ASSERT stops at the first byte that is not poisoned, instead of reporting up to 32 separate
    // failures.
    for (int i = 0; i < 32; ++i) ASSERT_EQ(block[i], host::kFreshPoolFill);
    // Offset 31 is the last byte of the 32-byte block, so the valid range covers the full
    // requested size.
    EXPECT_TRUE(MmIsAddressValid(block + 31));
    ExFreePoolWithTag(block, kTag);
    EXPECT_EQ(machine.ledger().count(), 0u);
    EXPECT_FALSE(MmIsAddressValid(block));
}

// ExAllocatePool2 zero-fills by default. POOL_FLAG_UNINITIALIZED leaves the same fresh fill that
// ExAllocatePoolWithTag gives, so the two results can be told apart by their first bytes.
TEST_F(MachineTest, Pool2ZeroesUnlessAskedNotTo) {
    auto* zeroed = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, kTag));
    auto* raw = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_UNINITIALIZED, 16, kTag));
    ASSERT_NE(zeroed, nullptr);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(zeroed[0], 0);
    EXPECT_EQ(zeroed[15], 0);
    EXPECT_EQ(raw[0], host::kFreshPoolFill);
    // ExFreePool takes no tag, so nothing about kTag is checked on these frees.
    ExFreePool(zeroed);
    ExFreePool(raw);
}

// One wrong free per row: name labels the case, act commits the misuse, and call and text are the
// routine and the message fragment that expect_violation must find.
struct BadFree {
    const char* name;
    void (*act)();
    const char* call;
    const char* text;
};

// Each act must leave the ledger empty, because the test checks count() afterwards. The
// inside-pointer row therefore also frees the real block, and the mismatch rows depend on the bad
// free still releasing the block.
const BadFree kBadFrees[] = {
    {"double free",
     [] {
         void* block = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
         ExFreePool(block);
         // The second free hits an address the ledger no longer holds, so it is reported as a
         // double free rather than a foreign pointer.
         ExFreePool(block);
     },
     "ExFreePool", "double free"},
    {"foreign pointer",
     [] {
         // Static storage gives an address that stays valid but never came from the pool.
         static int not_pool;
         ExFreePool(&not_pool);
     },
     "ExFreePool", "not allocated from the pool"},
    {"pointer inside a block",
     [] {
         auto* block = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 8, kTag));
         // Offset 4 lies inside the 8-byte block without being its start. The free on the next
         // line then releases the block properly.
         ExFreePool(block + 4);
         ExFreePool(block);
     },
     "ExFreePool", "inside a live block"},
    {"tag mismatch",
     [] { ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 8, kTag), make_tag("Othr")); },
     "ExFreePoolWithTag", "freed with tag 'Othr'"},
    {"NDIS length mismatch",
     [] { NdisFreeMemory(NdisAllocateMemoryWithTagPriority(kHandle, 40, kTag, NormalPoolPriority), 39, 0); },
     "NdisFreeMemory", "freed with length 39"},
    {"NDIS memory freed as pool",
     [] { ExFreePool(NdisAllocateMemoryWithTagPriority(kHandle, 40, kTag, NormalPoolPriority)); },
     "ExFreePool", "must be freed by its own family"},
#if !defined(__SANITIZE_ADDRESS__)
    // Deliberately out of bounds; in the sanitizer build the guard bytes are poisoned and the write itself is caught.
    {"write past the end",
     [] {
         auto* block = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 8, kTag));
         // Index 8 is one byte past an 8-byte block. The write lands in the guard bytes and is
         // only noticed when the block is freed.
         block[8] = 0;
         ExFreePool(block);
     },
     "ExFreePool", "past the end"},
#endif
};

// This lets gtest print a row by its name in failure output, instead of dumping the struct's
// bytes.
void PrintTo(const BadFree& bad_free, std::ostream* out) { *out << bad_free.name; }

class BadFreeTest : public MachineTest, public ::testing::WithParamInterface<BadFree> {};

// A misuse must be both reported under the right routine name and leave nothing allocated behind
// it.
TEST_P(BadFreeTest, IsCaughtWithTheCallsName) {
    GetParam().act();
    expect_violation(GetParam().call, GetParam().text);
    EXPECT_EQ(machine.ledger().count(), 0u);
}

// Test names may only contain identifier characters, so every other character becomes '_'; "double
// free" becomes double_free. The cast to unsigned char keeps isalnum defined for negative char
// values.
INSTANTIATE_TEST_SUITE_P(Pool, BadFreeTest, ::testing::ValuesIn(kBadFrees), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

#if !defined(__SANITIZE_ADDRESS__)
// A read after free finds the freed pattern, not reused memory (the sanitizer build reports the read itself).
TEST_F(MachineTest, FreedBlocksAreHeldBackAndPoisoned) {
    // volatile makes the compiler actually perform the two reads of the freed block further down.
    auto* block = static_cast<volatile UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 16, kTag));
    ExFreePool(const_cast<UCHAR*>(block));
    // This asks for the same size straight after the free. Because freed blocks are held back, it
    // must get a different address, so the old bytes still show the freed fill.
    void* next = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);
    EXPECT_NE(next, const_cast<UCHAR*>(block));
    EXPECT_EQ(block[0], host::kFreedPoolFill);
    EXPECT_EQ(block[15], host::kFreedPoolFill);
    ExFreePool(next);
}
#endif

// run_on runs the lambda on processor 0 at the given IRQL. Paged pool is refused at DISPATCH with
// a null result and a report, while nonpaged pool still succeeds there.
TEST_F(MachineTest, AllocationsAreRefusedAboveTheirLevel) {
    machine.run_on(0, DISPATCH_LEVEL, [&] {
        EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, kTag), nullptr);
        expect_violation("ExAllocatePoolWithTag", "allowed up to APC");
        void* block = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
        EXPECT_NE(block, nullptr);
        ExFreePool(block);
    });
    machine.run_on(0, HIGH_LEVEL, [&] {
        PVOID block = nullptr;
        // At HIGH even the NDIS nonpaged allocator refuses and returns NDIS_STATUS_FAILURE.
        EXPECT_EQ(NdisAllocateMemoryWithTag(&block, 8, kTag), NDIS_STATUS_FAILURE);
        expect_violation("NdisAllocateMemoryWithTag", "called at HIGH");
    });
    // Refused allocations add no ledger entries, so the count returns to zero once the one granted
    // block is freed.
    EXPECT_EQ(machine.ledger().count(), 0u);
}

// A live block is valid over [block, block+8), so block+8 is the first invalid byte. Host memory
// only becomes valid while it is registered, and it is removed again by its start address.
TEST_F(MachineTest, AddressesAreValidInsideLiveBlocksAndRegisteredRanges) {
    auto* block = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 8, kTag));
    EXPECT_TRUE(MmIsAddressValid(block));
    EXPECT_TRUE(MmIsAddressValid(block + 7));
    EXPECT_FALSE(MmIsAddressValid(block + 8));
    EXPECT_FALSE(MmIsAddressValid(nullptr));
    static char host_table[32];
    EXPECT_FALSE(MmIsAddressValid(host_table));
    machine.add_valid_range(host_table, sizeof(host_table));
    EXPECT_TRUE(MmIsAddressValid(host_table + 31));
    machine.remove_valid_range(host_table);
    EXPECT_FALSE(MmIsAddressValid(host_table));
    ExFreePool(block);
}

// RtlMoveMemory is allowed to overlap and stays clean. RtlCopyMemory from bytes to bytes+1 over 4
// bytes touches offsets 1..4 of both ranges, so it is reported.
TEST_F(MachineTest, CopyBetweenOverlappingRangesIsCaught) {
    char bytes[8] = "abcdefg";
    RtlMoveMemory(bytes + 1, bytes, 4);
    expect_clean();
    RtlCopyMemory(bytes + 1, bytes, 4);
    expect_violation("RtlCopyMemory", "overlap");
    // RtlCompareMemory counts the leading bytes that match: 'a' and 'b' agree and index 2 differs,
    // giving 2.
    EXPECT_EQ(RtlCompareMemory("abcd", "abxd", 4), 2u);
    EXPECT_EQ(NdisEqualMemory("abcd", "abcd", 4), 1u);
}

// The count starts at the call to fail_nth_allocation, so only the second allocation after it
// returns null; the third succeeds again.
TEST_F(MachineTest, FaultPlanFailsTheNthAllocationOnce) {
    machine.faults().fail_nth_allocation(2);
    void* first = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    void* second = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    void* third = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    ExFreePool(first);
    ExFreePool(third);
}

TEST_F(MachineTest, FaultPlanFailsEveryAllocationWithATag) {
    machine.faults().fail_tag(make_tag("Bad "));
    // block starts at a non-null value, so the next check proves that a failed allocation writes
    // null out.
    PVOID block = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(NdisAllocateMemoryWithTag(&block, 8, make_tag("Bad ")), NDIS_STATUS_FAILURE);
    EXPECT_EQ(block, nullptr);
    // The second request with the same tag fails too, so a tag rule is not used up after one
    // failure, unlike fail_nth_allocation. Other tags still succeed.
    EXPECT_EQ(NdisAllocateMemoryWithTag(&block, 8, make_tag("Bad ")), NDIS_STATUS_FAILURE);
    ASSERT_EQ(NdisAllocateMemoryWithTag(&block, 8, kTag), NDIS_STATUS_SUCCESS);
    NdisFreeMemory(block, 8, 0);
}

}  // namespace pool_test
