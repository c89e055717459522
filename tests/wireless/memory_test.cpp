// The OS-side heap (alignment, header, poison, overflow, realloc) and the checked fill, copy and compare wrappers.
#include <gtest/gtest.h>

#include <cstring>

#include "frame/pavo_memory.h"
#include "frame/pavo_ndis6.h"
#include "wireless_fixture.h"

namespace memory_test {

using wireless_test::take_trace_lines;
using wireless_test::WirelessTest;

using MemoryTest = WirelessTest;

// Steps back PAVO_MEM_HDR_SIZE bytes from the pointer a caller receives to reach the header in
// front of it, so it only works on blocks from pavo_alloc_memory or pavo_realloc_memory; later
// tests const_cast the result to corrupt the header on purpose.
const pavo_mem_header& header_of(PVOID block) {
    return *reinterpret_cast<const pavo_mem_header*>(static_cast<const UCHAR*>(block) - PAVO_MEM_HDR_SIZE);
}

// The raw size is the request plus 16 bytes plus alignment minus one bytes of slack, so with
// alignment 64 a 100-byte request takes 100 + 16 + 63 = 179 raw bytes.
TEST_F(MemoryTest, EverySupportedAlignmentGivesAnAlignedBlockBehindItsHeader) {
    for (ULONG alignment : {1u, 2u, 4u, 8u, 16u, 32u, 64u}) {
        SCOPED_TRACE(alignment);
        PVOID block = nullptr;
        // TRUE asks for a zeroed block, which the byte loop below checks over all 100 requested
        // bytes.
        ASSERT_EQ(pavo_alloc_memory(100, &block, TRUE, alignment), CORA_STATUS_SUCCESS);
        EXPECT_EQ(reinterpret_cast<ULONG_PTR>(block) % alignment, 0u);
        const pavo_mem_header& header = header_of(block);
        EXPECT_EQ(header.signature, PAVO_MEM_HDR_SIGNATURE);
        EXPECT_EQ(header.requested_size, 100u);
        EXPECT_EQ(header.raw_size, 100u + 16u + alignment - 1);
        // raw_offset runs from the raw start to the returned block, so after taking off the header
        // the padding in front must stay below the alignment.
        EXPECT_LT(header.raw_offset - PAVO_MEM_HDR_SIZE, alignment);
        const auto* bytes = static_cast<const UCHAR*>(block);
        for (int i = 0; i < 100; ++i) ASSERT_EQ(bytes[i], 0) << i;
        // The block is NDIS memory with the pool tag "PAVO".
        const host::LedgerEntry* entry = machine.ledger().containing(block);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->tag, PAVO_POOL_TAG);
        EXPECT_EQ(pavo_free_memory(block), CORA_STATUS_SUCCESS);
    }
    // Each pass frees its block, so the ledger must end empty.
    EXPECT_EQ(machine.ledger().count(), 0u);
}

// Alignments 0, 3 and 128 are refused, as are a zero size and a null result pointer; a size whose
// total overflows fails instead, e.g. 0xFFFFFFF0 + 16 already reaches 2^32, so even alignment 1
// overflows.
TEST_F(MemoryTest, RefusesBadArgumentsBeforeAllocating) {
    PVOID untouched = reinterpret_cast<PVOID>(0x1234);
    struct Case {
        ULONG size;
        PVOID* result;
        ULONG alignment;
        cora_status expected;
    };
    const Case cases[] = {
        {16, &untouched, 3, CORA_STATUS_INVAL},
        {16, &untouched, 128, CORA_STATUS_INVAL},
        {16, &untouched, 0, CORA_STATUS_INVAL},
        {0, &untouched, 8, CORA_STATUS_INVAL},
        {16, nullptr, 8, CORA_STATUS_INVAL},
        // size + 16 + alignment - 1 does not fit in 32 bits.
        {0xFFFFFFF0u, &untouched, 64, CORA_STATUS_FAILURE},
        {0xFFFFFFF0u, &untouched, 1, CORA_STATUS_FAILURE},
    };
    // A snapshot of allocation attempts, so the check after the loop proves that no case reached
    // the allocator.
    const auto seen = machine.faults().allocations_seen();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Reset every pass, since an overflow case leaves the result null.
        untouched = reinterpret_cast<PVOID>(0x1234);
        EXPECT_EQ(pavo_alloc_memory(c.size, c.result, FALSE, c.alignment), c.expected);
        // Argument refusals leave the result alone; the overflow is found after it was cleared.
        EXPECT_EQ(untouched, c.expected == CORA_STATUS_FAILURE ? nullptr : reinterpret_cast<PVOID>(0x1234));
    }
    EXPECT_EQ(machine.faults().allocations_seen(), seen);
    EXPECT_EQ(machine.ledger().count(), 0u);
}

// Two routes to CORA_STATUS_NOMEM: the first allocation attempt is made to fail, and then the
// global driver handle is cleared; each route leaves its own trace line.
TEST_F(MemoryTest, AFailedOrHandlelessAllocationReportsNoMemory) {
    start_tracing();
    PVOID block = reinterpret_cast<PVOID>(0x1234);
    machine.faults().fail_nth_allocation(1);
    EXPECT_EQ(pavo_alloc_memory(64, &block, FALSE, 8), CORA_STATUS_NOMEM);
    EXPECT_EQ(block, nullptr);
    EXPECT_TRUE(wireless_test::any_line_contains(take_trace_lines(), "NDIS failed to allocate memory"));

    pavo_miniport_driver_handle = nullptr;
    EXPECT_EQ(pavo_alloc_memory(64, &block, FALSE, 8), CORA_STATUS_NOMEM);
    EXPECT_TRUE(wireless_test::any_line_contains(take_trace_lines(), "Fail due to Invalid ndis driver handle"));
    expect_no_violations();
}

// Freeing poisons the header, so a second free of the same pointer no longer finds the signature
// and is refused.
TEST_F(MemoryTest, FreePoisonsTheHeaderAndASecondFreeIsRefusedWithoutFreeing) {
    PVOID block = nullptr;
    ASSERT_EQ(pavo_alloc_memory(32, &block, FALSE, 16), CORA_STATUS_SUCCESS);
    PVOID other = nullptr;
    ASSERT_EQ(pavo_alloc_memory(32, &other, FALSE, 8), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_free_memory(block), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_free_memory(block), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_free_memory(nullptr), CORA_STATUS_INVAL);

    // A block whose header was overwritten is refused and stays allocated.
    auto& header = const_cast<pavo_mem_header&>(header_of(other));
    // Any value other than PAVO_MEM_HDR_SIGNATURE makes the free refuse the block; the ledger
    // count of 1 shows it was not released, and restoring the signature lets the next free
    // succeed.
    header.signature = 0x12345678;
    EXPECT_EQ(pavo_free_memory(other), CORA_STATUS_INVAL);
    EXPECT_EQ(machine.ledger().count(), 1u);
    header.signature = PAVO_MEM_HDR_SIGNATURE;
    EXPECT_EQ(pavo_free_memory(other), CORA_STATUS_SUCCESS);
    expect_no_violations();
}

// pavo_realloc_memory covers five cases: size 0 with no block does nothing, a null block
// allocates, a smaller size keeps the pointer, a larger one moves and copies, and size 0 frees the
// block and nulls the pointer.
TEST_F(MemoryTest, ReallocShrinksInPlaceGrowsWithCopyAndFreesAtZero) {
    PVOID block = nullptr;
    EXPECT_EQ(pavo_realloc_memory(0, &block, FALSE), CORA_STATUS_SUCCESS);  // nothing to do
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(machine.ledger().count(), 0u);

    ASSERT_EQ(pavo_realloc_memory(40, &block, TRUE), CORA_STATUS_SUCCESS);  // no block yet: allocates
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "0123456789", 10);

    PVOID before = block;
    // Shrinking from 40 to 10 bytes keeps the address and only lowers requested_size in the
    // header.
    EXPECT_EQ(pavo_realloc_memory(10, &block, FALSE), CORA_STATUS_SUCCESS);
    EXPECT_EQ(block, before);
    EXPECT_EQ(header_of(block).requested_size, 10u);

    EXPECT_EQ(pavo_realloc_memory(200, &block, TRUE), CORA_STATUS_SUCCESS);
    EXPECT_NE(block, before);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(block) % 8, 0u);
    EXPECT_EQ(std::memcmp(block, "0123456789", 10), 0);
    // Offset 150 lies past the 10 copied bytes, so it is zero only because the grow passed TRUE.
    EXPECT_EQ(static_cast<const UCHAR*>(block)[150], 0);
    EXPECT_EQ(header_of(block).requested_size, 200u);
    // One block left shows the move freed the old block.
    EXPECT_EQ(machine.ledger().count(), 1u);

    EXPECT_EQ(pavo_realloc_memory(0, &block, FALSE), CORA_STATUS_SUCCESS);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(machine.ledger().count(), 0u);
    EXPECT_EQ(pavo_realloc_memory(8, nullptr, FALSE), CORA_STATUS_INVAL);
}

// When the grow's allocation fails, the caller's pointer and contents stay as they were; a
// corrupted header is refused with CORA_STATUS_INVAL before any move, and the pointer stays too.
TEST_F(MemoryTest, AGrowThatCannotAllocateKeepsTheOldBlock) {
    PVOID block = nullptr;
    ASSERT_EQ(pavo_alloc_memory(16, &block, FALSE, 64), CORA_STATUS_SUCCESS);
    std::memcpy(block, "kept", 5);
    PVOID before = block;
    // The next allocation fails, which is the one the grow from 16 to 64 bytes needs.
    machine.faults().fail_nth_allocation(1);
    EXPECT_EQ(pavo_realloc_memory(64, &block, FALSE), CORA_STATUS_NOMEM);
    EXPECT_EQ(block, before);
    EXPECT_STREQ(static_cast<const char*>(block), "kept");
    EXPECT_EQ(pavo_free_memory(block), CORA_STATUS_SUCCESS);

    PVOID bad = nullptr;
    ASSERT_EQ(pavo_alloc_memory(16, &bad, FALSE, 8), CORA_STATUS_SUCCESS);
    auto& header = const_cast<pavo_mem_header&>(header_of(bad));
    header.signature = 0;
    PVOID stale = bad;
    EXPECT_EQ(pavo_realloc_memory(64, &stale, FALSE), CORA_STATUS_INVAL);
    EXPECT_EQ(stale, bad);
    header.signature = PAVO_MEM_HDR_SIGNATURE;
    EXPECT_EQ(pavo_free_memory(bad), CORA_STATUS_SUCCESS);
}

// The result is -1, 0 or 1 from the first differing byte read as unsigned. Sizes 8, 9, 12, 18, 32
// and 33 cover whole words, a tail behind the last word and a last word that overlaps the one
// before.
TEST_F(MemoryTest, CompareReportsTheFirstDifferingByteUnsigned) {
    struct Case {
        const char* a;
        const char* b;
        ULONG size;
        LONG expected;
    };
    const Case cases[] = {
        {"abcd", "abcd", 4, 0},
        {"abcd", "abce", 4, -1},
        {"abce", "abcd", 4, 1},
        {"\x80", "\x7f", 1, 1},  // unsigned: 0x80 is greater
        {"abcd", "abce", 3, 0},
        // Longer blocks: a difference in the first or second word, in the bytes behind the last whole word, none.
        {"abcdefgh", "abcdefgi", 8, -1},
        {"abcdefgh\x90", "abcdefgh\x10", 9, 1},
        {"abcdefgh", "abzdefgA", 8, -1},          // the first difference decides, not a later one
        {"abcdefghijkl", "abcdefghizkA", 12, -1},  // likewise inside the last, overlapping word
        {"abcdefghijklmnopqr", "abcdefghijklmnopqr", 18, 0},
        {"abcdefghijkLmnopqr", "abcdefghijklmnopqr", 18, -1},
        {"abcdefghijklmnopqs", "abcdefghijklmnopqr", 18, 1},
        {"\x01" "bcdefghijklmnopqr", "\xff" "bcdefghijklmnopqr", 18, -1},
        {"abcdefghijklmnopqrstuvwxyz012345", "abcdefghijklmnopqrstuvwxyz012346", 32, -1},
        {"abcdefghijklmnopqrstuvwxyz0123456", "abcdefghijklmnopqrstuvwxyz0123455", 33, 1},
        {"abcdefghijklmnopqrstuvwxyz0123456", "abcdefghijklmnopqrstuvwxyz0123455", 32, 0},
    };
    for (const auto& c : cases) {
        // 99 is a sentinel: the expectations only pass if every call writes the result.
        LONG result = 99;
        EXPECT_EQ(pavo_memcmp(c.a, c.b, c.size, &result), CORA_STATUS_SUCCESS);
        EXPECT_EQ(result, c.expected) << c.a << " " << c.b;
    }
    LONG result = 0;
    EXPECT_EQ(pavo_memcmp(nullptr, "a", 1, &result), CORA_STATUS_INVAL);
    // A zero size is refused instead of reported as equal.
    EXPECT_EQ(pavo_memcmp("a", "a", 0, &result), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_memcmp("a", "a", 1, nullptr), CORA_STATUS_INVAL);
}

// Trace of the overlap steps: moving 5 bytes from buffer to buffer+2 turns "abcdefghij" into
// "ababcdehij". Copying the 5 bytes at buffer+2 ("abcde") to the front then gives "abcdedehij",
// and "zzz" replaces the first three bytes.
TEST_F(MemoryTest, FillCopyMoveAndZeroRefuseNullAndEmptyAndMoveOverlaps) {
    char buffer[16] = "abcdefghij";
    EXPECT_EQ(pavo_memset(nullptr, 1, 4), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_memset(buffer, 1, 0), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_memcpy(nullptr, buffer, 4), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_memcpy(buffer, nullptr, 4), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_memcpy(buffer, buffer + 1, 0), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_memmove(buffer, nullptr, 4), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_zero_memory(nullptr, 4), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_zero_memory(buffer, 0), CORA_STATUS_INVAL);

    EXPECT_EQ(pavo_memmove(buffer + 2, buffer, 5), CORA_STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "ababcdehij");
    EXPECT_EQ(pavo_memcpy(buffer, buffer + 2, 5), CORA_STATUS_SUCCESS);  // overlap-safe too
    EXPECT_STREQ(buffer, "abcdedehij");
    EXPECT_EQ(pavo_memset(buffer, 'z', 3), CORA_STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "zzzdedehij");
    EXPECT_EQ(pavo_zero_memory(buffer, 16), CORA_STATUS_SUCCESS);
    EXPECT_EQ(buffer[0], 0);
    expect_no_violations();
}

// The block spans 3 pages of 4096 bytes. A range is valid only if every page it touches belongs to
// the block, so 4 pages fail, and so do 4096 bytes that start 10 bytes before the end. A zero
// length passes, and after the free the start fails.
TEST_F(MemoryTest, AddressValidityCoversEveryPageOfTheRange) {
    PVOID block = nullptr;
    ASSERT_EQ(pavo_alloc_memory(3 * 4096, &block, FALSE, 64), CORA_STATUS_SUCCESS);
    auto* bytes = static_cast<UCHAR*>(block);
    EXPECT_TRUE(pavo_is_address_valid(bytes, 3 * 4096));
    EXPECT_TRUE(pavo_is_address_valid(bytes + 100, 4096));
    EXPECT_TRUE(pavo_is_address_valid(bytes, 0));
    EXPECT_FALSE(pavo_is_address_valid(bytes, 4 * 4096));
    EXPECT_FALSE(pavo_is_address_valid(bytes + 3 * 4096 - 10, 4096));
    EXPECT_FALSE(pavo_is_address_valid(nullptr, 16));
    EXPECT_EQ(pavo_free_memory(block), CORA_STATUS_SUCCESS);
    EXPECT_FALSE(pavo_is_address_valid(bytes, 16));
}

}  // namespace memory_test
