// pavo_fsm: table validation, first passing guard wins, no move on a failed action, entry and exit functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/pavo_adapter.h"
#include "frame/pavo_fsm.h"
#include "wireless_fixture.h"

namespace fsm_test {

using wireless_test::WirelessTest;

// What the table's functions saw, in order.
std::vector<std::string> g_calls;
// Set by tests to choose what action_a and guard_first return, so one table can take both the
// success and the failure paths; the fixture resets both to success.
cora_status g_action_result = CORA_STATUS_SUCCESS;
cora_status g_first_guard_result = CORA_STATUS_SUCCESS;

// Records a call as name:status with the numeric status, so the expected lists read, for example,
// action_a:1 for a pending status and guard_first:6 for an invalid one.
std::string with_status(const char* what, cora_status cstatus) { return std::string(what) + ":" + std::to_string(cstatus); }

cora_status guard_first(pavo_fsm*, cora_status s) {
    g_calls.push_back(with_status("guard_first", s));
    return g_first_guard_result;
}
cora_status guard_second(pavo_fsm*, cora_status s) {
    g_calls.push_back(with_status("guard_second", s));
    return CORA_STATUS_SUCCESS;
}
cora_status guard_never(pavo_fsm*, cora_status s) {
    g_calls.push_back(with_status("guard_never", s));
    return CORA_STATUS_FAILURE;
}
cora_status action_a(pavo_fsm*, cora_status s, PVOID arg1, PVOID) {
    g_calls.push_back(with_status("action_a", s) + (arg1 != nullptr ? "+arg" : ""));
    return g_action_result;
}
cora_status action_b(pavo_fsm*, cora_status s, PVOID, PVOID) {
    g_calls.push_back(with_status("action_b", s));
    return CORA_STATUS_SUCCESS;
}
cora_status entry_0(pavo_fsm*, cora_status s) {
    g_calls.push_back(with_status("entry_0", s));
    return CORA_STATUS_SUCCESS;
}
cora_status exit_0(pavo_fsm*, cora_status s) {
    g_calls.push_back(with_status("exit_0", s));
    return CORA_STATUS_SUCCESS;
}
cora_status entry_1(pavo_fsm*, cora_status s) {
    g_calls.push_back(with_status("entry_1", s));
    return CORA_STATUS_FAILURE;  // ignored
}
cora_status exit_1(pavo_fsm*, cora_status s) {
    g_calls.push_back(with_status("exit_1", s));
    return CORA_STATUS_SUCCESS;
}
cora_status entry_1_second_row(pavo_fsm*, cora_status s) {
    g_calls.push_back(with_status("entry_1_second_row", s));
    return CORA_STATUS_SUCCESS;
}

// States 0, 1, 2; events 0 (go), 1 (stay), 2 (guarded), 3 (never).
const pavo_fsm_action_entry kActions[] = {
    {0, 0, 1, nullptr, action_a},
    {1, 1, 1, nullptr, nullptr},
    {1, 2, 2, guard_first, action_b},
    {1, 2, 0, guard_second, action_b},
    {1, 3, 2, guard_never, action_b},
    {2, 0, 0, pavo_fsm::default_guard_is_error, action_b},
    PAVO_FSM_ACTION_END,
};
// Rows are a state, its entry function and its exit function. State 2 has neither, so a move into
// or out of it calls nothing for that side.
const pavo_fsm_entry_exit_entry kEntryExit[] = {
    {0, entry_0, exit_0},
    {1, entry_1, exit_1},
    {1, entry_1_second_row, nullptr},  // only the first row of a state counts
    PAVO_FSM_ENTRY_EXIT_END,
};

class FsmTest : public WirelessTest {
protected:
    FsmTest() {
        g_calls.clear();
        g_action_result = CORA_STATUS_SUCCESS;
        g_first_guard_result = CORA_STATUS_SUCCESS;
    }
    // Closes only a machine the test left open, since closing a closed one returns an error.
    ~FsmTest() override {
        if (fsm.magic == PAVO_FSM_MAGIC) pavo_fsm_close(&fsm);
    }
    // The defaults describe kActions: 3 states, 4 events and no child start event.
    cora_status open(const pavo_fsm_action_entry* actions = kActions,
                     const pavo_fsm_entry_exit_entry* entry_exit = kEntryExit, ULONG states = 3, ULONG events = 4,
                     UCHAR child = PAVO_FSM_END) {
        return pavo_fsm_open(&adapter, &fsm, &context, states, events, actions, entry_exit, child);
    }
    // 0xEE is a sentinel no state here uses, so a failed get shows up as a mismatch.
    UCHAR state() {
        UCHAR s = 0xEE;
        EXPECT_EQ(pavo_fsm_get_state(&fsm, &s), CORA_STATUS_SUCCESS);
        return s;
    }

    pavo_adapter adapter{};
    int context = 0;
    pavo_fsm fsm{};
};

TEST_F(FsmTest, OpenEntersStateZeroWithNotInitializedAndNoExit) {
    ASSERT_EQ(open(), CORA_STATUS_SUCCESS);
    // Opening runs only state 0's entry, never an exit, and passes it the status value 27 seen in
    // the expected string.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"entry_0:27"}));
    EXPECT_EQ(fsm.magic, PAVO_FSM_MAGIC);
    // The counts exclude terminator rows: kActions has 6 rows and kEntryExit 3, with the ignored
    // duplicate included.
    EXPECT_EQ(fsm.num_action_entries, 6u);
    EXPECT_EQ(fsm.num_entry_exit_entries, 3u);
    EXPECT_EQ(state(), 0);
    PVOID ctx = nullptr;
    pavo_adapter* owner = nullptr;
    EXPECT_EQ(pavo_fsm_get_context(&fsm, &ctx), CORA_STATUS_SUCCESS);
    EXPECT_EQ(ctx, &context);
    EXPECT_EQ(pavo_fsm_get_owner(&fsm, &owner), CORA_STATUS_SUCCESS);
    EXPECT_EQ(owner, &adapter);
}

TEST_F(FsmTest, ASuccessfulActionRunsExitThenEntryAroundTheMove) {
    ASSERT_EQ(open(), CORA_STATUS_SUCCESS);
    g_calls.clear();
    UCHAR new_state = 0xEE;
    int arg = 0;
    // Row {0, 0, 1} fires. The action runs first with the event's status and first extra argument,
    // then state 0's exit, then state 1's entry, and entry_1's failure does not undo the move.
    EXPECT_EQ(pavo_fsm_event(&fsm, 0, CORA_STATUS_PENDING, &arg, nullptr, &new_state), CORA_STATUS_SUCCESS);
    EXPECT_EQ(new_state, 1);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"action_a:1+arg", "exit_0:1", "entry_1:1"}));

    // A self-transition runs the state's exit and entry; no action counts as success.
    g_calls.clear();
    // Row {1, 1, 1} has no action and stays in state 1.
    EXPECT_EQ(pavo_fsm_event(&fsm, 1, CORA_STATUS_SUCCESS, nullptr, nullptr), CORA_STATUS_SUCCESS);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"exit_1:0", "entry_1:0"}));
    EXPECT_EQ(state(), 1);
}

TEST_F(FsmTest, TheFirstPassingGuardWinsAndLaterGuardsAreNotAsked) {
    ASSERT_EQ(open(), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_fsm_event(&fsm, 0, CORA_STATUS_SUCCESS, nullptr, nullptr), CORA_STATUS_SUCCESS);
    g_calls.clear();
    EXPECT_EQ(pavo_fsm_event(&fsm, 2, CORA_STATUS_SUCCESS, nullptr, nullptr), CORA_STATUS_SUCCESS);
    // guard_first passes, so the second row for the same pair is never asked. State 2 has no entry
    // function, so the list stops at exit_1.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"guard_first:0", "action_b:0", "exit_1:0"}));
    EXPECT_EQ(state(), 2);

    // The error guard lets only a failure through; then back to 1, where the first guard now fails and the
    // second row is tried.
    EXPECT_EQ(pavo_fsm_event(&fsm, 0, CORA_STATUS_SUCCESS, nullptr, nullptr), CORA_STATUS_INVALID_STATE);
    // Pending is rejected too; only the failure status on the next line passes row {2, 0, 0}'s
    // error guard and moves to state 0.
    EXPECT_EQ(pavo_fsm_event(&fsm, 0, CORA_STATUS_PENDING, nullptr, nullptr), CORA_STATUS_INVALID_STATE);
    ASSERT_EQ(pavo_fsm_event(&fsm, 0, CORA_STATUS_FAILURE, nullptr, nullptr), CORA_STATUS_SUCCESS);
    ASSERT_EQ(state(), 0);
    ASSERT_EQ(pavo_fsm_event(&fsm, 0, CORA_STATUS_SUCCESS, nullptr, nullptr), CORA_STATUS_SUCCESS);
    g_first_guard_result = CORA_STATUS_FAILURE;
    g_calls.clear();
    // With guard_first failing, the second row (next state 0) is taken, and state 0's entry runs
    // after state 1's exit.
    EXPECT_EQ(pavo_fsm_event(&fsm, 2, CORA_STATUS_INVAL, nullptr, nullptr), CORA_STATUS_SUCCESS);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"guard_first:6", "guard_second:6", "action_b:6", "exit_1:6",
                                                 "entry_0:6"}));
    EXPECT_EQ(state(), 0);
}

TEST_F(FsmTest, NoMatchingRowOrAFailingActionLeavesTheState) {
    ASSERT_EQ(open(), CORA_STATUS_SUCCESS);
    UCHAR new_state = 0xEE;
    // No row for event 1 in state 0.
    EXPECT_EQ(pavo_fsm_event(&fsm, 1, CORA_STATUS_SUCCESS, nullptr, nullptr, &new_state), CORA_STATUS_INVALID_STATE);
    // A refused event leaves the caller's new_state untouched.
    EXPECT_EQ(new_state, 0xEE);

    // Any non-success action result is returned as it is, new_state reports the unchanged state 0,
    // and neither exit nor entry runs.
    for (cora_status result : {CORA_STATUS_PENDING, CORA_STATUS_FAILURE, CORA_STATUS_NOMEM}) {
        SCOPED_TRACE(result);
        g_action_result = result;
        g_calls.clear();
        EXPECT_EQ(pavo_fsm_event(&fsm, 0, CORA_STATUS_SUCCESS, nullptr, nullptr, &new_state), result);
        EXPECT_EQ(new_state, 0);
        EXPECT_EQ(g_calls, (std::vector<std::string>{"action_a:0"}));  // no exit, no entry
    }
    g_action_result = CORA_STATUS_SUCCESS;
    ASSERT_EQ(pavo_fsm_event(&fsm, 0, CORA_STATUS_SUCCESS, nullptr, nullptr), CORA_STATUS_SUCCESS);

    // Every guard of the pair fails.
    g_calls.clear();
    // Only guard_never is asked, because row {1, 3, 2} is the sole row for that pair.
    EXPECT_EQ(pavo_fsm_event(&fsm, 3, CORA_STATUS_SUCCESS, nullptr, nullptr), CORA_STATUS_INVALID_STATE);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"guard_never:0"}));
    EXPECT_EQ(state(), 1);

    // An event beyond the machine's events.
    EXPECT_EQ(pavo_fsm_event(&fsm, 4, CORA_STATUS_SUCCESS, nullptr, nullptr), CORA_STATUS_NOSUPPORT);
    // The refusal leaves the state alone; event 4 equals the count of 4, so it lies outside 0 to
    // 3.
    EXPECT_EQ(state(), 1);
}

// The error guard passes the failure-like statuses tried here and rejects success and pending; the
// default action hands back the status it is given.
TEST_F(FsmTest, TheErrorGuardPassesOnlyForFailures) {
    pavo_fsm dummy{};
    for (cora_status s : {CORA_STATUS_FAILURE, CORA_STATUS_INVAL, CORA_STATUS_TIMEOUT}) {
        EXPECT_EQ(pavo_fsm::default_guard_is_error(&dummy, s), CORA_STATUS_SUCCESS) << s;
    }
    for (cora_status s : {CORA_STATUS_SUCCESS, CORA_STATUS_PENDING}) {
        EXPECT_NE(pavo_fsm::default_guard_is_error(&dummy, s), CORA_STATUS_SUCCESS) << s;
    }
    EXPECT_EQ(pavo_fsm::default_action(&dummy, CORA_STATUS_BUSY, nullptr, nullptr), CORA_STATUS_BUSY);
}

TEST_F(FsmTest, ClosedMachinesRefuseEverything) {
    ASSERT_EQ(open(), CORA_STATUS_SUCCESS);
    g_calls.clear();
    // Close calls no exit function, clears the magic and the table pointer, and releases what open
    // allocated.
    EXPECT_EQ(pavo_fsm_close(&fsm), CORA_STATUS_SUCCESS);
    EXPECT_TRUE(g_calls.empty());  // no exit at close
    EXPECT_EQ(fsm.magic, 0u);
    EXPECT_EQ(fsm.action_entries, nullptr);
    // Every call on a closed machine answers EXISTS, while a null machine or a null out-pointer
    // answers INVAL.
    EXPECT_EQ(pavo_fsm_event(&fsm, 0, CORA_STATUS_SUCCESS, nullptr, nullptr), CORA_STATUS_EXISTS);
    EXPECT_EQ(pavo_fsm_close(&fsm), CORA_STATUS_EXISTS);
    UCHAR s = 0;
    PVOID ctx = nullptr;
    pavo_adapter* owner = nullptr;
    EXPECT_EQ(pavo_fsm_get_state(&fsm, &s), CORA_STATUS_EXISTS);
    EXPECT_EQ(pavo_fsm_get_context(&fsm, &ctx), CORA_STATUS_EXISTS);
    EXPECT_EQ(pavo_fsm_get_owner(&fsm, &owner), CORA_STATUS_EXISTS);
    EXPECT_EQ(pavo_fsm_get_state(nullptr, &s), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_fsm_get_state(&fsm, nullptr), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_fsm_event(nullptr, 0, CORA_STATUS_SUCCESS, nullptr, nullptr), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_fsm_close(nullptr), CORA_STATUS_INVAL);
    EXPECT_EQ(machine.ledger().count(), 0u);

    // A closed machine opens again.
    EXPECT_EQ(open(), CORA_STATUS_SUCCESS);
}

// Each case is input that open must refuse with INVAL, before it calls any entry function or
// allocates anything.
TEST_F(FsmTest, OpenRefusesBadTablesBeforeAllocatingAnything) {
    // no_end holds 102 ordinary rows and no terminator at all.
    static pavo_fsm_action_entry no_end[102];
    for (auto& row : no_end) row = {0, 0, 0, nullptr, nullptr};
    static pavo_fsm_action_entry full[101];
    for (auto& row : full) row = {0, 0, 0, nullptr, nullptr};
    full[100] = PAVO_FSM_ACTION_END;  // 100 rows and the terminator: the most a machine may have
    static pavo_fsm_entry_exit_entry entry_exit_no_end[22];
    for (auto& row : entry_exit_no_end) row = {0, entry_0, nullptr};
    const pavo_fsm_action_entry bad_state[] = {{3, 0, 0, nullptr, nullptr}, PAVO_FSM_ACTION_END};
    const pavo_fsm_action_entry bad_next[] = {{0, 0, 3, nullptr, nullptr}, PAVO_FSM_ACTION_END};
    const pavo_fsm_action_entry next_255[] = {{0, 0, 255, nullptr, nullptr}, PAVO_FSM_ACTION_END};
    const pavo_fsm_action_entry bad_event[] = {{0, 4, 0, nullptr, nullptr}, PAVO_FSM_ACTION_END};
    const pavo_fsm_action_entry only_end[] = {PAVO_FSM_ACTION_END};
    const pavo_fsm_entry_exit_entry entry_exit_empty[] = {PAVO_FSM_ENTRY_EXIT_END};
    const pavo_fsm_entry_exit_entry entry_exit_bad[] = {{3, entry_0, nullptr}, PAVO_FSM_ENTRY_EXIT_END};

    struct Case {
        const char* what;
        const pavo_fsm_action_entry* actions;
        const pavo_fsm_entry_exit_entry* entry_exit;
        ULONG states;
        ULONG events;
        UCHAR child;
    };
    // The boundary cases sit one past the limits accepted below: 21 states against 20, 61 events
    // against 60, and a child start event equal to the event count. Next states 3 and 255 are also
    // out of range when there are only 3 states.
    const Case cases[] = {
        {"no states", kActions, nullptr, 0, 4, PAVO_FSM_END},
        {"no events", kActions, nullptr, 3, 0, PAVO_FSM_END},
        {"21 states", kActions, nullptr, 21, 4, PAVO_FSM_END},
        {"61 events", kActions, nullptr, 3, 61, PAVO_FSM_END},
        {"row state out of range", bad_state, nullptr, 3, 4, PAVO_FSM_END},
        {"row next state out of range", bad_next, nullptr, 3, 4, PAVO_FSM_END},
        {"row next state 255", next_255, nullptr, 3, 4, PAVO_FSM_END},
        {"row event out of range", bad_event, nullptr, 3, 4, PAVO_FSM_END},
        {"no terminator in 101 rows", no_end, nullptr, 3, 4, PAVO_FSM_END},
        {"only a terminator", only_end, nullptr, 3, 4, PAVO_FSM_END},
        {"entry/exit with only a terminator", kActions, entry_exit_empty, 3, 4, PAVO_FSM_END},
        {"entry/exit state out of range", kActions, entry_exit_bad, 3, 4, PAVO_FSM_END},
        {"entry/exit without terminator", kActions, entry_exit_no_end, 3, 4, PAVO_FSM_END},
        {"child start event out of range", kActions, nullptr, 3, 4, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_calls.clear();
        EXPECT_EQ(pavo_fsm_open(&adapter, &fsm, nullptr, c.states, c.events, c.actions, c.entry_exit, c.child),
                  CORA_STATUS_INVAL);
        EXPECT_NE(fsm.magic, PAVO_FSM_MAGIC);
        EXPECT_TRUE(g_calls.empty());
        EXPECT_EQ(machine.ledger().count(), 0u);
    }
    // A null owner or a null action table is refused as well.
    EXPECT_EQ(pavo_fsm_open(nullptr, &fsm, nullptr, 3, 4, kActions, nullptr, PAVO_FSM_END), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_fsm_open(&adapter, &fsm, nullptr, 3, 4, nullptr, nullptr, PAVO_FSM_END), CORA_STATUS_INVAL);

    // The limits themselves are accepted.
    ASSERT_EQ(pavo_fsm_open(&adapter, &fsm, nullptr, 20, 60, full, nullptr, 59), CORA_STATUS_SUCCESS);
    EXPECT_EQ(fsm.num_action_entries, 100u);
    // The child start event must be below the event count: 59 passes with 60 events, where 4
    // failed with 4 events.
    EXPECT_EQ(fsm.child_start_event, 59);
}

// Failing the first allocation of open, then the second, must each return NOMEM. The machine must
// stay unopened, no entry function may run, and every earlier allocation must be released.
TEST_F(FsmTest, EachFailedAllocationOfOpenLeavesTheMachineClosedAndNothingAllocated) {
    for (std::uint64_t n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        machine.faults().fail_nth_allocation(n);
        g_calls.clear();
        EXPECT_EQ(open(), CORA_STATUS_NOMEM);
        EXPECT_NE(fsm.magic, PAVO_FSM_MAGIC);
        EXPECT_TRUE(g_calls.empty());
        EXPECT_EQ(machine.ledger().count(), 0u);
        // Clears the injected fault so the next pass and the final open start clean.
        machine.faults().clear();
    }
    EXPECT_EQ(open(), CORA_STATUS_SUCCESS);
}

// An event posted while another runs (here by the running action itself, as an entry posting its own step does, or a
// completion on another processor) waits until the running one has made its transition, then runs in the new state.
// The ring holds eight; a ninth is refused, not lost silently.
int g_posts = 0;
// The statuses returned to each post made from inside the running action.
std::vector<cora_status> g_post_results;
cora_status action_posting(pavo_fsm* pfsm, cora_status s, PVOID, PVOID) {
    g_calls.push_back(with_status("action_posting", s));
    // Each post targets event 1 while the outer event is still running, so it waits in the queue
    // instead of running at once.
    for (int i = 0; i < g_posts; ++i) g_post_results.push_back(pavo_fsm_event(pfsm, 1, CORA_STATUS_SUCCESS, nullptr, nullptr));
    return CORA_STATUS_SUCCESS;
}

TEST_F(FsmTest, AnEventPostedWhileOneRunsWaitsForItsTransition) {
    // Event 0 moves state 0 to 1 and makes the posts; event 1 moves state 1 to 2 through action_b;
    // state 2 absorbs further event 1s with an action-less self-move.
    const pavo_fsm_action_entry posting[] = {
        {0, 0, 1, nullptr, action_posting},
        {1, 1, 2, nullptr, action_b},
        {2, 1, 2, nullptr, nullptr},
        PAVO_FSM_ACTION_END,
    };
    struct Case {
        int posts;
        std::vector<cora_status> results;
    };
    // Up to eight posts are queued and answer PENDING; a ninth finds the ring full and gets BUSY.
    const std::vector<Case> cases = {
        {1, {CORA_STATUS_PENDING}},
        {8, std::vector<cora_status>(8, CORA_STATUS_PENDING)},
        {9, [] {
             std::vector<cora_status> r(8, CORA_STATUS_PENDING);
             r.push_back(CORA_STATUS_BUSY);
             return r;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.posts);
        // Each case reopens the machine from state 0.
        if (fsm.magic == PAVO_FSM_MAGIC) pavo_fsm_close(&fsm);
        ASSERT_EQ(open(posting), CORA_STATUS_SUCCESS);
        g_calls.clear();
        g_post_results.clear();
        g_posts = c.posts;
        UCHAR new_state = 0xEE;
        // The outer event returns only after draining the queue, so new_state is already the final
        // state 2.
        EXPECT_EQ(pavo_fsm_event(&fsm, 0, CORA_STATUS_SUCCESS, nullptr, nullptr, &new_state), CORA_STATUS_SUCCESS);
        EXPECT_EQ(g_post_results, c.results);
        // The first waiting event runs in state 1 (moving to 2); the rest find state 2's quiet row.
        EXPECT_EQ(g_calls, (std::vector<std::string>{"action_posting:0", "exit_0:0", "entry_1:0", "action_b:0",
                                                     "exit_1:0"}));
        EXPECT_EQ(new_state, 2);
        EXPECT_EQ(state(), 2);
        // After draining, the machine is no longer marked running and no event is left queued.
        EXPECT_EQ(fsm.running, 0);
        EXPECT_EQ(fsm.queue_count, 0);
    }
    // Reset so that action_posting posts nothing if it is run again.
    g_posts = 0;
    expect_no_violations();
}

}  // namespace fsm_test
