// Checked list operations (corruption is caught, not followed) and interlocked arithmetic.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures.h"
#include "platform/interlocked.h"
#include "platform/list_entry.h"

namespace list_interlocked_test {

using platform_test::MachineTest;

struct Item {
    int value;
    LIST_ENTRY link;
};

TEST_F(MachineTest, ListKeepsInsertionOrderFromBothEnds) {
    LIST_ENTRY head;
    InitializeListHead(&head);
    Item a{1, {}};
    Item b{2, {}};
    Item c{3, {}};
    InsertTailList(&head, &b.link);
    InsertTailList(&head, &c.link);
    // Inserting a at the head after b and c went to the tail gives the order a, b, c. So the head
    // removal yields 1 and the tail removal yields 3.
    InsertHeadList(&head, &a.link);
    EXPECT_EQ(CONTAINING_RECORD(RemoveHeadList(&head), Item, link)->value, 1);
    EXPECT_EQ(CONTAINING_RECORD(RemoveTailList(&head), Item, link)->value, 3);
    EXPECT_TRUE(RemoveEntryList(&b.link));  // the list is empty afterwards
    EXPECT_TRUE(IsListEmpty(&head));
}

struct Corruption {
    const char* name;
    void (*act)();
    const char* call;
};

void PrintTo(const Corruption& corruption, std::ostream* out) { *out << corruption.name; }

// Each case damages a list in one way and names the operation expected to report list corruption
// when it meets the damage.
const Corruption kCorruptions[] = {
    {"neighbour no longer points back",
     [] {
         LIST_ENTRY head;
         InitializeListHead(&head);
         Item a{1, {}};
         Item b{2, {}};
         InsertTailList(&head, &a.link);
         InsertTailList(&head, &b.link);
         // b's back link now skips a, so when a is removed its forward neighbour no longer points
         // back at it.
         b.link.Blink = &head;  // a stray write
         RemoveEntryList(&a.link);
     },
     "RemoveEntryList"},
    {"entry removed twice",
     [] {
         LIST_ENTRY head;
         InitializeListHead(&head);
         Item a{1, {}};
         Item b{2, {}};
         InsertTailList(&head, &a.link);
         InsertTailList(&head, &b.link);
         RemoveEntryList(&a.link);
         // The second removal of a is the one reported.
         RemoveEntryList(&a.link);
     },
     "RemoveEntryList"},
    {"head never initialised",
     [] {
         LIST_ENTRY head;
         // A zeroed head has null links instead of pointing at itself.
         std::memset(&head, 0, sizeof(head));
         Item a{1, {}};
         InsertTailList(&head, &a.link);
     },
     "InsertTailList"},
    {"head overwritten before a removal",
     [] {
         LIST_ENTRY head;
         InitializeListHead(&head);
         Item a{1, {}};
         InsertHeadList(&head, &a.link);
         // a's forward link is nulled, so the entry RemoveHeadList takes no longer leads back to
         // the head.
         a.link.Flink = nullptr;
         RemoveHeadList(&head);
     },
     "RemoveHeadList"},
    {"tail link broken",
     [] {
         LIST_ENTRY head;
         InitializeListHead(&head);
         Item a{1, {}};
         Item b{2, {}};
         InsertTailList(&head, &a.link);
         InsertTailList(&head, &b.link);
         // a's forward link now skips b, so the tail entry b is no longer reached from its back
         // neighbour when RemoveTailList takes it.
         a.link.Flink = &head;
         RemoveTailList(&head);
     },
     "RemoveTailList"},
};

class ListCorruptionTest : public MachineTest, public ::testing::WithParamInterface<Corruption> {};

TEST_P(ListCorruptionTest, FailsFastNamingTheOperation) {
    GetParam().act();
    expect_violation(GetParam().call, "list corruption");
}

INSTANTIATE_TEST_SUITE_P(List, ListCorruptionTest, ::testing::ValuesIn(kCorruptions), [](const auto& info) {
    std::string name = info.param.name;
    // gtest test names allow only letters, digits and underscores, so the spaces in the case names
    // become underscores.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

TEST_F(MachineTest, InterlockedOperationsReturnWhatTheirNamesPromise) {
    volatile LONG word = 0x7FFFFFFF;
    // Increment and decrement return the new value; 0x7FFFFFFF plus one gives the most negative
    // LONG.
    EXPECT_EQ(InterlockedIncrement(&word), static_cast<LONG>(0x80000000));  // wraps like the processor
    EXPECT_EQ(InterlockedDecrement(&word), 0x7FFFFFFF);
    // Exchange, ExchangeAdd, compare-exchange and the bitwise forms return the old value. Adding 3
    // to 5 leaves 8; comparand 8 then matches and stores 1; 1 OR 6 is 7; 7 AND 4 is 4.
    EXPECT_EQ(InterlockedExchange(&word, 5), 0x7FFFFFFF);
    EXPECT_EQ(InterlockedExchangeAdd(&word, 3), 5);
    EXPECT_EQ(InterlockedCompareExchange(&word, 1, 7), 8);  // no match: unchanged
    EXPECT_EQ(word, 8);
    EXPECT_EQ(InterlockedCompareExchange(&word, 1, 8), 8);
    EXPECT_EQ(InterlockedOr(&word, 6), 1);
    EXPECT_EQ(InterlockedAnd(&word, 4), 7);
    EXPECT_EQ(word, 4);

    volatile LONG64 wide = -1;
    // -1 plus one gives 0. Adding 2^40 returns the old 0. The compare matches 2^40 and stores 9,
    // and decrementing gives 8.
    EXPECT_EQ(InterlockedIncrement64(&wide), 0);
    EXPECT_EQ(InterlockedExchangeAdd64(&wide, LONG64{1} << 40), 0);
    EXPECT_EQ(InterlockedCompareExchange64(&wide, 9, LONG64{1} << 40), LONG64{1} << 40);
    EXPECT_EQ(InterlockedDecrement64(&wide), 8);

    int target = 0;
    PVOID volatile pointer = nullptr;
    // The comparand nullptr matches, so &target is stored, and the exchange back to null returns
    // it.
    EXPECT_EQ(InterlockedCompareExchangePointer(&pointer, &target, nullptr), nullptr);
    EXPECT_EQ(InterlockedExchangePointer(&pointer, nullptr), &target);
}

TEST_F(MachineTest, MisalignedInterlockedOperandIsCaught) {
    alignas(8) unsigned char bytes[16] = {};
    auto* misaligned = reinterpret_cast<volatile LONG*>(bytes + 1);
    // bytes is 8-aligned, so bytes + 1 is at an odd address. The increment still happens, giving
    // 1, and the misalignment is reported.
    EXPECT_EQ(InterlockedIncrement(misaligned), 1);
    expect_violation("InterlockedIncrement", "not aligned");
}

}  // namespace list_interlocked_test
