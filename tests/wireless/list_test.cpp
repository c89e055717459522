// pavo_list: the locked intrusive list's order, counts, every refusal with its status and report, and close rules.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "frame/pavo_list.h"
#include "platform/irql.h"
#include "wireless_fixture.h"

namespace list_test {

using wireless_test::any_line_contains;
using wireless_test::take_trace_lines;
using wireless_test::WirelessTest;

// An intrusive node: the list links Items through the embedded LIST_ENTRY, and value_of gets back
// from the link to the Item that holds it.
struct Item {
    LIST_ENTRY link;
    int value;
};

// CONTAINING_RECORD subtracts the offset of link from the entry's address, so the entry must be
// the link of an Item, or the value is read from unrelated memory.
int value_of(LIST_ENTRY* entry) { return CONTAINING_RECORD(entry, Item, link)->value; }

class ListTest : public WirelessTest {
protected:
    // Reads head to tail with only peek_head and peek_next, so the list is left unchanged. A
    // closed or empty list gives an empty vector. The loop ends at the first non-success from
    // peek_next, which is CORA_STATUS_EMPTY once the last node is passed.
    std::vector<int> walk(pavo_list* list) {
        std::vector<int> values;
        LIST_ENTRY* node = nullptr;
        if (pavo_list_peek_head(list, &node) != CORA_STATUS_SUCCESS) return values;
        values.push_back(value_of(node));
        LIST_ENTRY* next = nullptr;
        while (pavo_list_peek_next(list, node, &next) == CORA_STATUS_SUCCESS) {
            values.push_back(value_of(next));
            node = next;
        }
        return values;
    }

    // Zeroed and not opened; every test opens it itself, and the refusal test also uses it before
    // any open.
    pavo_list list{};
    // Four nodes valued 1 to 4 whose links are filled in only when inserted; a node is in at most
    // one list at a time.
    Item items[4] = {{{}, 1}, {{}, 2}, {{}, 3}, {{}, 4}};
};

TEST_F(ListTest, InsertsAtBothEndsAndRemovesFromTheHeadWithCounts) {
    ASSERT_EQ(pavo_list_open(&list), CORA_STATUS_SUCCESS);
    ULONG count = 0;
    // The optional count output holds the list's count after the operation: 1 here, and 3 after
    // the head insert below.
    EXPECT_EQ(pavo_list_insert_tail(&list, &items[1].link, &count), CORA_STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(pavo_list_insert_tail(&list, &items[2].link, &count), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_list_insert_head(&list, &items[0].link, &count), CORA_STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
    // items[1] and items[2] went to the tail and items[0] to the head, which gives the order 1, 2,
    // 3.
    EXPECT_EQ(walk(&list), (std::vector<int>{1, 2, 3}));

    // Removing the middle node leaves 1, 3, so the next head removal returns 1 with a count of 1.
    EXPECT_EQ(pavo_list_remove_node(&list, &items[1].link, &count), CORA_STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    LIST_ENTRY* node = nullptr;
    EXPECT_EQ(pavo_list_remove_head(&list, &node, &count), CORA_STATUS_SUCCESS);
    EXPECT_EQ(value_of(node), 1);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(pavo_list_get_count(&list, &count), CORA_STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    // The count argument may be left out.
    EXPECT_EQ(pavo_list_remove_head(&list, &node), CORA_STATUS_SUCCESS);
    EXPECT_EQ(value_of(node), 3);
    // An empty list gives CORA_STATUS_EMPTY, and close succeeds only when the list is empty.
    EXPECT_EQ(pavo_list_remove_head(&list, &node), CORA_STATUS_EMPTY);
    EXPECT_EQ(pavo_list_close(&list), CORA_STATUS_SUCCESS);
    expect_no_violations();
}

// The third argument of append_chain is added to the count, so it must match the chain's length:
// appending 2 nodes to a list of 1 gives a count of 3.
TEST_F(ListTest, AChainJoinsTheTailInOrderAndIsLeftEmptyUnlessTheListIsClosed) {
    start_tracing();
    ASSERT_EQ(pavo_list_open(&list), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_list_insert_tail(&list, &items[0].link), CORA_STATUS_SUCCESS);
    LIST_ENTRY chain;
    InitializeListHead(&chain);
    // An empty chain with a count of 0 succeeds and changes nothing.
    EXPECT_EQ(pavo_list_append_chain(&list, &chain, 0), CORA_STATUS_SUCCESS);  // nothing to move
    InsertTailList(&chain, &items[1].link);
    InsertTailList(&chain, &items[2].link);
    EXPECT_EQ(pavo_list_append_chain(&list, &chain, 2), CORA_STATUS_SUCCESS);
    // The moved nodes leave the caller's chain head empty.
    EXPECT_TRUE(IsListEmpty(&chain));
    EXPECT_EQ(walk(&list), (std::vector<int>{1, 2, 3}));
    ULONG count = 0;
    EXPECT_EQ(pavo_list_get_count(&list, &count), CORA_STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
    // Taken from the head, the last one moved leaves the list empty again.
    LIST_ENTRY* node = nullptr;
    for (int expected : {1, 2, 3}) {
        ASSERT_EQ(pavo_list_remove_head(&list, &node), CORA_STATUS_SUCCESS);
        EXPECT_EQ(value_of(node), expected);
    }
    EXPECT_EQ(pavo_list_remove_head(&list, &node), CORA_STATUS_EMPTY);

    ASSERT_EQ(pavo_list_close(&list), CORA_STATUS_SUCCESS);
    InsertTailList(&chain, &items[3].link);
    // A closed list refuses with CORA_STATUS_EXISTS, and the chain is untouched: its first link is
    // still items[3].
    EXPECT_EQ(pavo_list_append_chain(&list, &chain, 1), CORA_STATUS_EXISTS);
    EXPECT_EQ(chain.Flink, &items[3].link);
    EXPECT_TRUE(any_line_contains(take_trace_lines(), "List is not open!"));
    expect_no_violations();
}

TEST_F(ListTest, EveryOperationRefusesItsBadArgumentsAndAClosedList) {
    start_tracing();
    LIST_ENTRY* out = nullptr;
    ULONG count = 0;
    // One refusal: the call, the status it must return, and a text that must appear in its only
    // trace line.
    struct Case {
        const char* what;
        std::function<cora_status(pavo_list*)> call;
        cora_status expected;
        const char* report;  // nullptr: no report
    };
    // A null list pointer is caught before the open state is checked, so these run before any
    // open.
    const std::vector<Case> null_list = {
        {"open", [](pavo_list*) { return pavo_list_open(nullptr); }, CORA_STATUS_INVAL, "No plist pointer!"},
        {"close", [](pavo_list*) { return pavo_list_close(nullptr); }, CORA_STATUS_INVAL, "No plist pointer!"},
        {"insert head", [&](pavo_list*) { return pavo_list_insert_head(nullptr, &items[0].link); }, CORA_STATUS_INVAL,
         "No plist pointer!"},
        {"remove node", [&](pavo_list*) { return pavo_list_remove_node(nullptr, &items[0].link); }, CORA_STATUS_INVAL,
         "No plist pointer!"},
        {"get count", [&](pavo_list*) { return pavo_list_get_count(nullptr, &count); }, CORA_STATUS_INVAL,
         "No plist pointer!"},
    };
    // These run on an open list, so only the missing node or output pointer can cause the refusal.
    const std::vector<Case> bad_pointers = {
        {"insert head null node", [](pavo_list* l) { return pavo_list_insert_head(l, nullptr); }, CORA_STATUS_INVAL,
         "No pnode pointer!"},
        {"insert tail null node", [](pavo_list* l) { return pavo_list_insert_tail(l, nullptr); }, CORA_STATUS_INVAL,
         "No pnode pointer!"},
        {"remove head null out", [](pavo_list* l) { return pavo_list_remove_head(l, nullptr); }, CORA_STATUS_INVAL,
         "No pnode pointer!"},
        {"peek head null out", [](pavo_list* l) { return pavo_list_peek_head(l, nullptr); }, CORA_STATUS_INVAL,
         "No node pointer to return Node from list!"},
        {"peek next null node", [&](pavo_list* l) { return pavo_list_peek_next(l, nullptr, &out); }, CORA_STATUS_INVAL,
         "No node pointer to peek!"},
        {"peek next null out", [&](pavo_list* l) { return pavo_list_peek_next(l, &items[0].link, nullptr); },
         CORA_STATUS_INVAL, "No node pointer to return Node from list!"},
        {"remove node null node", [](pavo_list* l) { return pavo_list_remove_node(l, nullptr); }, CORA_STATUS_INVAL,
         "No pnode pointer!"},
        {"get count null out", [](pavo_list* l) { return pavo_list_get_count(l, nullptr); }, CORA_STATUS_INVAL,
         "No count pointer!"},
    };
    // Closed means CORA_STATUS_EXISTS for every operation, close included. insert_tail reports
    // "not open" where the others report "not opened".
    const std::vector<Case> closed = {
        {"close", [](pavo_list* l) { return pavo_list_close(l); }, CORA_STATUS_EXISTS, "List is not opened!"},
        {"insert head", [&](pavo_list* l) { return pavo_list_insert_head(l, &items[0].link); }, CORA_STATUS_EXISTS,
         "List is not opened!"},
        {"insert tail", [&](pavo_list* l) { return pavo_list_insert_tail(l, &items[0].link); }, CORA_STATUS_EXISTS,
         "List is not open!"},
        {"remove head", [&](pavo_list* l) { return pavo_list_remove_head(l, &out); }, CORA_STATUS_EXISTS,
         "List is not opened!"},
        {"peek head", [&](pavo_list* l) { return pavo_list_peek_head(l, &out); }, CORA_STATUS_EXISTS,
         "List is not opened!"},
        {"peek next", [&](pavo_list* l) { return pavo_list_peek_next(l, &items[0].link, &out); }, CORA_STATUS_EXISTS,
         "List is not opened!"},
        {"get count", [&](pavo_list* l) { return pavo_list_get_count(l, &count); }, CORA_STATUS_EXISTS,
         "List is not opened!"},
        {"remove node", [&](pavo_list* l) { return pavo_list_remove_node(l, &items[0].link); }, CORA_STATUS_EXISTS,
         "List is not opened!"},
    };
    // remove_head on an empty list returns CORA_STATUS_EMPTY without a report; the others warn.
    const std::vector<Case> empty = {
        {"remove head", [&](pavo_list* l) { return pavo_list_remove_head(l, &out); }, CORA_STATUS_EMPTY, nullptr},
        {"peek head", [&](pavo_list* l) { return pavo_list_peek_head(l, &out); }, CORA_STATUS_EMPTY,
         "Attempt to Peek from a that is empty!"},
        {"peek next", [&](pavo_list* l) { return pavo_list_peek_next(l, &items[0].link, &out); }, CORA_STATUS_EMPTY,
         "Attempt to Peek from list that is empty!"},
        {"remove node", [&](pavo_list* l) { return pavo_list_remove_node(l, &items[0].link); }, CORA_STATUS_EMPTY,
         "Attempt to remove from a that is empty!"},
    };

    // Each case takes its own trace lines, so a report is checked against only the call that made
    // it.
    auto run = [&](const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(c.call(&list), c.expected);
            const auto lines = take_trace_lines();
            if (c.report == nullptr) {
                EXPECT_TRUE(lines.empty());
            } else {
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_NE(lines[0].find(c.report), std::string::npos) << lines[0];
                // Empty-list refusals are written at the W level, and every other refusal at the E
                // level.
                EXPECT_NE(lines[0].find(c.expected == CORA_STATUS_EMPTY ? "[PAVO W" : "[PAVO E"), std::string::npos);
            }
        }
    };
    run(null_list);
    // A zeroed list that was never opened is refused just like a closed one.
    run(closed);  // never opened
    ASSERT_EQ(pavo_list_open(&list), CORA_STATUS_SUCCESS);
    run(bad_pointers);
    run(empty);
    // A second open is refused. take_trace_lines then discards its report, which is not checked
    // here.
    EXPECT_EQ(pavo_list_open(&list), CORA_STATUS_EXISTS);
    take_trace_lines();
    ASSERT_EQ(pavo_list_close(&list), CORA_STATUS_SUCCESS);
    // Closing brings back the state of a list that was never opened.
    run(closed);  // opened and closed again
    expect_no_violations();
}

TEST_F(ListTest, ANonEmptyListCannotBeClosedAndKeepsWorking) {
    ASSERT_EQ(pavo_list_open(&list), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_list_insert_tail(&list, &items[0].link), CORA_STATUS_SUCCESS);
    // CORA_STATUS_BUSY for a non-empty list. The list stays open and keeps accepting nodes
    // afterwards.
    EXPECT_EQ(pavo_list_close(&list), CORA_STATUS_BUSY);
    ASSERT_EQ(pavo_list_insert_tail(&list, &items[1].link), CORA_STATUS_SUCCESS);
    EXPECT_EQ(walk(&list), (std::vector<int>{1, 2}));
    EXPECT_EQ(pavo_list_remove_node(&list, &items[0].link), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_list_remove_node(&list, &items[1].link), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_list_close(&list), CORA_STATUS_SUCCESS);
}

TEST_F(ListTest, RemovingANodeOfAnotherListChangesNeitherList) {
    start_tracing();
    pavo_list other{};
    ASSERT_EQ(pavo_list_open(&list), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_list_open(&other), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_list_insert_tail(&list, &items[0].link), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_list_insert_tail(&other, &items[1].link), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_list_insert_tail(&other, &items[2].link), CORA_STATUS_SUCCESS);
    // Clears the setup lines so the checks below see only the refusal's report.
    take_trace_lines();

    // The node belongs to other, so the refusal is CORA_STATUS_EMPTY with a report, and neither
    // list is changed.
    EXPECT_EQ(pavo_list_remove_node(&list, &items[1].link), CORA_STATUS_EMPTY);
    EXPECT_TRUE(any_line_contains(take_trace_lines(), "NODE IS NOT ON LIST!"));
    EXPECT_EQ(walk(&list), (std::vector<int>{1}));
    EXPECT_EQ(walk(&other), (std::vector<int>{2, 3}));

    // Peeking past the last node is the end of an iteration.
    LIST_ENTRY* next = nullptr;
    // Past the last node, peek_next returns CORA_STATUS_EMPTY and sets the output to null. This is
    // the stop condition walk relies on.
    EXPECT_EQ(pavo_list_peek_next(&other, &items[2].link, &next), CORA_STATUS_EMPTY);
    EXPECT_EQ(next, nullptr);
    EXPECT_TRUE(any_line_contains(take_trace_lines(), "Attempt to Peek from list head that is empty!"));

    // Each list is drained before it is closed, because close refuses a non-empty list.
    for (pavo_list* l : {&list, &other}) {
        LIST_ENTRY* node = nullptr;
        while (pavo_list_remove_head(l, &node) == CORA_STATUS_SUCCESS) {
        }
        EXPECT_EQ(pavo_list_close(l), CORA_STATUS_SUCCESS);
    }
}

// remove_head checks that count and anchor agree on emptiness. When they disagree it asserts and
// answers CORA_STATUS_EMPTY rather than unlinking from the empty anchor.
TEST_F(ListTest, ACountThatDisagreesWithTheAnchorIsAssertedAndTreatedAsEmpty) {
    start_tracing();
    ASSERT_EQ(pavo_list_open(&list), CORA_STATUS_SUCCESS);
    // Only the count is corrupted; the anchor still points to itself.
    list.count = 2;  // anchor still empty
    LIST_ENTRY* node = nullptr;
    EXPECT_EQ(pavo_list_remove_head(&list, &node), CORA_STATUS_EMPTY);
    const auto lines = take_trace_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("!!! PASSERT !!! ( ( 0 == plist->count ) && IsListEmpty( &plist->anchor ) )"),
              std::string::npos);
    // Restores agreement so that close succeeds.
    list.count = 0;
    EXPECT_EQ(pavo_list_close(&list), CORA_STATUS_SUCCESS);
}

TEST_F(ListTest, TheLockRaisesToDispatchAndANullListIsOnlyAsserted) {
    // A mask of 0 still lets assertion lines through, so the two null-list assertions are the only
    // lines.
    start_tracing(0);
    ASSERT_EQ(pavo_list_open(&list), CORA_STATUS_SUCCESS);
    pavo_list_lock(&list);
    // Holding the list lock raises to DISPATCH_LEVEL, and unlocking returns to PASSIVE_LEVEL.
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    pavo_list_unlock(&list);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // A null list is asserted on and not dereferenced; lock and unlock each give one assertion
    // line.
    pavo_list_lock(nullptr);
    pavo_list_unlock(nullptr);
    const auto lines = take_trace_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("!!! PASSERT !!! ( plist )"), std::string::npos);
    EXPECT_EQ(pavo_list_close(&list), CORA_STATUS_SUCCESS);

    // The same holds for the bare spin-lock object of the send path.
    pavo_lock lock{};
    // The caller initializes the spin lock before first use.
    KeInitializeSpinLock(&lock.lock);
    pavo_spin_lock(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    pavo_spin_unlock(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    pavo_free_lock(&lock);
    expect_no_violations();
}

}  // namespace list_test
