// Core requests against the scriptable core: one callback per pending request, the mapped status, bounded answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "control/pavo_api.h"
#include "control/pavo_ioctl.h"
#include "fake_core.h"
#include "wireless_fixture.h"

namespace ioctl_lifecycle_test {

using fake_core::Answer;
using fake_core::FakeCore;
using fake_core::Script;

// The callbacks a test saw: status, result pointer and length, context.
struct Callback {
    cora_status status;
    PVOID result;
    ULONG length;
    // Copied inside the callback, so later checks never read through a result pointer the
    // completion may only lend for the call; empty when result is null.
    std::vector<UCHAR> bytes;
};
// Lets record_callback, a plain function with no fixture pointer, reach the live test's vector;
// the fixture sets it on construction and nulls it on destruction.
std::vector<Callback>* g_callbacks = nullptr;

// Ignores the adapter, the ULONG and the context; every call appends exactly one Callback, which
// is how the tests count callbacks.
cora_status record_callback(pavo_adapter*, ULONG, cora_status cstatus, PVOID presult, ULONG length, PVOID) {
    Callback seen{cstatus, presult, length, {}};
    if (presult != nullptr) seen.bytes.assign(static_cast<UCHAR*>(presult), static_cast<UCHAR*>(presult) + length);
    g_callbacks->push_back(seen);
    return CORA_STATUS_SUCCESS;
}

class IoctlTest : public wireless_test::WirelessTest {
protected:
    // core is built from adapter.get() only because adapter is declared first and members
    // initialise in declaration order; swapping the two declarations would break that.
    IoctlTest() : core(adapter.get()) {
        g_callbacks = &callbacks;
        // Taken once adapter and core exist, so the destructor's check counts only blocks
        // allocated by the test body.
        baseline = machine.ledger().count();
    }
    ~IoctlTest() override {
        g_callbacks = nullptr;
        // Every request block has been released by whoever owned it last.
        EXPECT_EQ(machine.ledger().count(), baseline);
    }

    // A bare request of a class and sub-command with the recording callback.
    pavo_ioctl_req* make(ULONG req_id, ULONG sub_command, ULONG action, ULONG length = 512) {
        pavo_ioctl_req* preq = nullptr;
        EXPECT_EQ(pavo_alloc_ioctl_req(length, &preq), CORA_STATUS_SUCCESS);
        preq->core.request_id = req_id;
        preq->core.action = action;
        // The sub-command rides in the payload's first four bytes, in host byte order, beside
        // request_id and action: the three keys every core.script call names.
        std::memcpy(preq->core.payload, &sub_command, 4);
        pavo_set_ioctl_completion(preq, record_callback, nullptr);
        return preq;
    }

    // Issues and, unless the core keeps it, frees: the issuer's side of the contract.
    cora_status issue(pavo_ioctl_req* preq) {
        // PENDING hands the block to the core, which releases it after the callback; any other
        // status leaves it here to free. Tests that call pavo_issue_ioctl directly free it
        // themselves.
        const cora_status cstatus = pavo_issue_ioctl(adapter.priv(), preq);
        if (cstatus != CORA_STATUS_PENDING) pavo_free_ioctl_req(preq);
        return cstatus;
    }

    fake_core::TestAdapter adapter;
    FakeCore core;
    std::vector<Callback> callbacks;
    std::size_t baseline = 0;
};

// Every class of the completion table, with one sub-command the class completion knows.
struct ClassCase {
    ULONG req_id;
    // Shares its class's upper bits, e.g. 0x20006 under 0x20000; 0x200000 is the miscellaneous
    // class.
    ULONG sub_command;
};
constexpr ClassCase kClasses[] = {
    {0x10000, 0x10001},  {0x20000, 0x20006},  {0x30000, 0x30002},  {0x40000, 0x40001},   {0x50000, 0x50003},
    {0x60000, 0x60001},  {0x70000, 0x70001},  {0x80000, 0x80001},  {0x90000, 0x90004},   {0xA0000, 0xA0001},
    {0xB0000, 0xB0001},  {0xC0000, 0xC0002},  {0xD0000, 0xD0001},  {0xE0000, 0xE0003},   {0x100000, 0x100001},
    {0x110000, 0x110001}, {0x200000, 0x20000B}, {0x120000, 0x120003}, {0x130000, 0x130001},
};

// How a pending request ends, and the status its callback must see.
struct Ending {
    ULONG status_word;
    cora_status expected;
};
// The mapping is not one-to-one: 0x8000000C and 0x80000005 both end as CORA_STATUS_FAILURE.
constexpr Ending kEndings[] = {
    {0, CORA_STATUS_SUCCESS},           // answered later
    {1, CORA_STATUS_PERM},              // refused by the firmware
    {2, CORA_STATUS_BUSY},
    {0x8000000C, CORA_STATUS_FAILURE},  // error result
    {0x80000002, CORA_STATUS_TIMEOUT},
    {0x80000005, CORA_STATUS_FAILURE},  // command time-out
    {0x80000007, CORA_STATUS_ABORTED},  // cancelled by the core
    {0x8000000E, CORA_STATUS_INVAL},
};

// 19 classes by 2 actions by 3 answers make 114 issues; none returns PENDING, so the helper frees
// every block and no callback may run.
TEST_F(IoctlTest, EveryClassAnsweredAtOnceRunsNoCallback) {
    for (const ClassCase& c : kClasses) {
        for (ULONG action : {CORA_ACT_GET, CORA_ACT_SET}) {
            core.script(c.req_id, c.sub_command, action, Script{Answer::now, CORA_STATUS_SUCCESS});
            EXPECT_EQ(issue(make(c.req_id, c.sub_command, action)), CORA_STATUS_SUCCESS);
            // The third Script field is a status word carried with the refusal; the issuer still
            // sees only CORA_STATUS_FAILURE.
            core.script(c.req_id, c.sub_command, action, Script{Answer::now, CORA_STATUS_FAILURE, 0x8000000B});
            EXPECT_EQ(issue(make(c.req_id, c.sub_command, action)), CORA_STATUS_FAILURE);
            core.script(c.req_id, c.sub_command, action, Script{Answer::resource});
            EXPECT_EQ(issue(make(c.req_id, c.sub_command, action)), CORA_STATUS_RESOURCE);
        }
    }
    EXPECT_TRUE(callbacks.empty());
}

// 19 by 2 by 8 = 304 pended requests, each silent until complete_next and then called back exactly
// once.
TEST_F(IoctlTest, EveryClassThatPendsCallsBackOnceWithTheMappedStatus) {
    for (const ClassCase& c : kClasses) {
        for (ULONG action : {CORA_ACT_GET, CORA_ACT_SET}) {
            for (const Ending& ending : kEndings) {
                SCOPED_TRACE(testing::Message() << std::hex << c.req_id << " " << action << " " << ending.status_word);
                // callbacks accumulates across iterations, so it is emptied first to make the size
                // check count only this request.
                callbacks.clear();
                core.script(c.req_id, c.sub_command, action, Script{Answer::pend});
                ASSERT_EQ(issue(make(c.req_id, c.sub_command, action)), CORA_STATUS_PENDING);
                EXPECT_TRUE(callbacks.empty());
                core.complete_next(ending.status_word);
                ASSERT_EQ(callbacks.size(), 1u);
                EXPECT_EQ(callbacks[0].status, ending.expected);
            }
        }
    }
}

// Unanswered, the block stays the core's and the ledger sits one above baseline; completing it
// lets the destructor find the baseline again.
TEST_F(IoctlTest, ARequestNeverCompletedStaysTheCoresUntilItCompletes) {
    core.script(0x20000, 0x20006, CORA_ACT_SET, Script{Answer::pend});
    ASSERT_EQ(issue(make(0x20000, 0x20006, CORA_ACT_SET)), CORA_STATUS_PENDING);
    EXPECT_EQ(core.pending(), 1u);
    EXPECT_EQ(machine.ledger().count(), baseline + 1);  // the block lives while the core holds it
    EXPECT_TRUE(callbacks.empty());
    core.complete_next(0);
    EXPECT_EQ(callbacks.size(), 1u);
}

// Class 0x50007 is absent from kClasses and the payload is a single byte; answered with no bytes,
// it still calls back once with success and is freed.
TEST_F(IoctlTest, AnUnknownClassStillCallsBackAndFrees) {
    core.script(0x50007, 0, CORA_ACT_GET, Script{Answer::pend});
    pavo_ioctl_req* preq = make(0x50007, 0, CORA_ACT_GET, 1);
    ASSERT_EQ(issue(preq), CORA_STATUS_PENDING);
    core.complete_next(0, {}, 0);
    ASSERT_EQ(callbacks.size(), 1u);
    EXPECT_EQ(callbacks[0].status, CORA_STATUS_SUCCESS);
}

// The issue fails before reaching the core; FAILURE is not PENDING, so the helper frees the block.
TEST_F(IoctlTest, SurpriseRemovalRefusesTheIssueWithoutTheCore) {
    adapter.get()->surprise_removed = 1;
    core.script(0x20000, 0x20006, CORA_ACT_SET, Script{Answer::pend});
    EXPECT_EQ(issue(make(0x20000, 0x20006, CORA_ACT_SET)), CORA_STATUS_FAILURE);
    EXPECT_TRUE(core.seen().empty());
    EXPECT_TRUE(callbacks.empty());
}

TEST_F(IoctlTest, TheIssueStampsTheInterfaceIndex) {
    fake_core::TestAdapter two(2);
    FakeCore second(two.get(), 2);
    second.script(0x40000, 0x40001, CORA_ACT_SET, Script{});
    pavo_ioctl_req* preq = make(0x40000, 0x40001, CORA_ACT_SET);
    // The default Script answers at once with success, so the block stays with the test and is
    // freed right after.
    EXPECT_EQ(pavo_issue_ioctl(two.priv(1), preq), CORA_STATUS_SUCCESS);
    pavo_free_ioctl_req(preq);
    ASSERT_EQ(second.seen().size(), 1u);
    EXPECT_EQ(second.seen()[0].bss_index, 1u);
}

// --- class completions read only within the answer -------------------------------------------------------------

TEST_F(IoctlTest, SignalGoesIntoABigEnoughBufferElseThePayloadIsLent) {
    // Twenty-six bytes 0x40 to 0x59, placed at payload offset 4; the smaller buffer is filled with
    // 0xEE to catch any write.
    std::vector<UCHAR> answer(26);
    for (UCHAR i = 0; i < 26; ++i) answer[i] = static_cast<UCHAR>(0x40 + i);
    UCHAR small[20];
    std::memset(small, 0xEE, sizeof(small));
    core.script(0x50000, 0x50002, CORA_ACT_GET, Script{Answer::pend});
    pavo_ioctl_req* preq = make(0x50000, 0x50002, CORA_ACT_GET);
    pavo_set_ioctl_result_buffer(preq, small, sizeof(small));
    ASSERT_EQ(issue(preq), CORA_STATUS_PENDING);
    core.complete_next(0, answer, 4);
    ASSERT_EQ(callbacks.size(), 1u);
    // At 20 bytes the buffer is too small, so the callback gets another pointer holding all 26
    // bytes and the buffer stays untouched.
    EXPECT_NE(callbacks[0].result, static_cast<PVOID>(small));
    EXPECT_EQ(callbacks[0].length, 26u);
    EXPECT_EQ(callbacks[0].bytes, answer);
    for (UCHAR byte : small) EXPECT_EQ(byte, 0xEE);

    UCHAR big[26] = {};
    preq = make(0x50000, 0x50002, CORA_ACT_GET);
    pavo_set_ioctl_result_buffer(preq, big, sizeof(big));
    ASSERT_EQ(issue(preq), CORA_STATUS_PENDING);
    core.complete_next(0, answer, 4);
    EXPECT_EQ(std::vector<UCHAR>(big, big + 26), answer);
}

TEST_F(IoctlTest, PowerConfigurationCopiesAtMostTheCallersBuffer) {
    std::vector<UCHAR> answer = fake_core::le32(10);
    for (UCHAR i = 0; i < 40; ++i) answer.push_back(static_cast<UCHAR>(i + 1));
    UCHAR buffer[16] = {};
    core.script(0x80000, 0x80002, CORA_ACT_GET, Script{Answer::pend});
    pavo_ioctl_req* preq = make(0x80000, 0x80002, CORA_ACT_GET);
    pavo_set_ioctl_result_buffer(preq, buffer, sizeof(buffer));
    ASSERT_EQ(issue(preq), CORA_STATUS_PENDING);
    core.complete_next(0, answer, 4);
    ASSERT_EQ(callbacks.size(), 1u);
    // Copying stops at the 16-byte buffer and starts after the count word: buffer[i] is i+1, so
    // answer bytes 4 to 19 land there.
    EXPECT_EQ(callbacks[0].length, 16u);
    for (UCHAR i = 0; i < 16; ++i) EXPECT_EQ(buffer[i], i + 1);
}

// Answers whose own count runs past the request are refused: nothing copied, the callback hears INVALID_DATA.
struct OversizedCase {
    const char* what;
    ULONG req_id;
    ULONG sub_command;
    ULONG action;
    // The request's payload length given to make, the bound the answer's count must fit.
    ULONG payload;
    // Where complete_next writes the count bytes in the payload.
    ULONG count_offset;
    std::vector<UCHAR> count;
};

// Against the fitting case below, where 32 authorized devices at offset 8 in 3160 bytes are lent,
// the 33 here are refused.
TEST_F(IoctlTest, AnswerCountsThatRunPastThePayloadAreRefused) {
    const OversizedCase cases[] = {
        {"power words", 0x80000, 0x80002, CORA_ACT_GET, 520, 4, fake_core::le32(128)},
        {"power words past payload", 0x80000, 0x80002, CORA_ACT_GET, 64, 4, fake_core::le32(20)},
        {"code upgrade", 0x130000, 0x130001, CORA_ACT_GET, 2056, 4, fake_core::le32(2049)},
        {"code upgrade past payload", 0x130000, 0x130001, CORA_ACT_SET, 100, 4, fake_core::le32(93)},
        {"authorized devices", 0x200000, 0x200012, CORA_ACT_GET, 3160, 8, {33, 0}},
        {"authorized past payload", 0x200000, 0x200012, CORA_ACT_GET, 40, 8, {6, 0}},
        {"timeslices past payload", 0x200000, 0x200010, CORA_ACT_GET, 64, 28, {3, 0}},
        {"dot11 statistics", 0x200000, 0x20000D, CORA_ACT_GET, 300, 8, {}},
    };
    for (const OversizedCase& c : cases) {
        SCOPED_TRACE(c.what);
        callbacks.clear();
        // Big enough for every case; a refusal shows as buffer[0] still being 0xEE.
        UCHAR buffer[4096];
        std::memset(buffer, 0xEE, sizeof(buffer));
        core.script(c.req_id, c.sub_command, c.action, Script{Answer::pend});
        pavo_ioctl_req* preq = make(c.req_id, c.sub_command, c.action, c.payload);
        pavo_set_ioctl_result_buffer(preq, buffer, sizeof(buffer));
        ASSERT_EQ(issue(preq), CORA_STATUS_PENDING);
        // The dot11 statistics case writes no count bytes at offset 8 and must still be refused.
        core.complete_next(0, c.count, c.count_offset);
        ASSERT_EQ(callbacks.size(), 1u);
        EXPECT_EQ(callbacks[0].status, CORA_STATUS_INVALID_DATA);
        EXPECT_EQ(callbacks[0].result, nullptr);
        EXPECT_EQ(callbacks[0].length, 0u);
        EXPECT_EQ(buffer[0], 0xEE);
    }
}

TEST_F(IoctlTest, AnswersThatFitAreLentAtTheirOffsets) {
    core.script(0x200000, 0x200012, CORA_ACT_GET, Script{Answer::pend});
    ASSERT_EQ(issue(make(0x200000, 0x200012, CORA_ACT_GET, 3160)), CORA_STATUS_PENDING);
    // Count 32 is lent as 2 + 6 * 32 = 194 bytes, the first being the count itself.
    core.complete_next(0, {32, 0}, 8);
    ASSERT_EQ(callbacks.size(), 1u);
    EXPECT_EQ(callbacks[0].length, 2u + 6u * 32u);
    EXPECT_EQ(callbacks[0].bytes[0], 32);

    callbacks.clear();
    core.script(0x70000, 0x70002, CORA_ACT_GET, Script{Answer::pend});
    ASSERT_EQ(issue(make(0x70000, 0x70002, CORA_ACT_GET, 36)), CORA_STATUS_PENDING);
    // A 36-byte payload with count 7 at offset 4 is lent as 24 bytes starting with that word.
    core.complete_next(0, fake_core::le32(7), 4);
    ASSERT_EQ(callbacks.size(), 1u);
    EXPECT_EQ(callbacks[0].length, 24u);
    EXPECT_EQ(fake_core::read_le32(callbacks[0].bytes, 0), 7u);
}

TEST_F(IoctlTest, ARekeyAnswerStoresTheReplayCounter) {
    std::vector<UCHAR> words = fake_core::le32(0x11223344);
    for (UCHAR byte : fake_core::le32(0x55667788)) words.push_back(byte);
    core.script(0x200000, 0x20001D, CORA_ACT_GET, Script{Answer::pend});
    ASSERT_EQ(issue(make(0x200000, 0x20001D, CORA_ACT_GET, 3160)), CORA_STATUS_PENDING);
    // Two little-endian words at offset 40, low 0x11223344 then high 0x55667788, combine into
    // replay_counter 0x5566778811223344.
    core.complete_next(0, words, 40);
    EXPECT_EQ(adapter.get()->replay_counter, 0x5566778811223344ull);
}

// The miscellaneous class names a sub-command only in the directions that know it: the get-only statistics and
// status answers, the set-only time-slice, leaky-AP and filter settings, the rest both ways. An unnamed one logs
// the class's unknown line instead.
TEST_F(IoctlTest, MiscCompletionsNameASubCommandOnlyInItsDirections) {
    // on_get and on_set say whether the completion logs the named line in that direction; 0x200021
    // names in neither, so both directions must log the unknown line.
    struct MiscCase {
        ULONG sub_command;
        const char* name;
        bool on_get;
        bool on_set;
    };
    constexpr MiscCase kCases[] = {
        {0x200001, "CORA_OID_MISC_GEN_IE", true, true},
        {0x20000C, "CORA_OID_MISC_CUSTOM_IE", true, true},
        {0x200019, "CORA_OID_MISC_SUBSCRIBE_EVENT", true, true},
        {0x20000D, "CORA_OID_MISC_DOT11_STATISTICS", true, false},
        {0x20001F, "CORA_OID_MISC_WOWLAN_PATTERN_ENABLE", true, false},
        {0x200011, "CORA_OID_MISC_TIMESLICE_SETTINGS", false, true},
        {0x200020, "CORA_OID_MISC_MEF_CFG", false, true},
        {0x200021, "CORA_OID_MISC_MEF_CFG_ENH", false, false},
    };
    start_tracing();
    for (const MiscCase& c : kCases) {
        for (ULONG action : {CORA_ACT_GET, CORA_ACT_SET}) {
            const bool get = action == CORA_ACT_GET;
            SCOPED_TRACE(testing::Message() << c.name << (get ? " get" : " set"));
            (void)wireless_test::take_trace_lines();
            core.script(0x200000, c.sub_command, action, Script{Answer::pend});
            ASSERT_EQ(issue(make(0x200000, c.sub_command, action, 3160)), CORA_STATUS_PENDING);
            core.complete_next(0, std::vector<UCHAR>(400, 0), 8);
            // The unknown line's text up to the status; its expansion is 70 characters, within the
            // 96.
            char unknown[96];
            std::snprintf(unknown, sizeof(unknown), "%s CORA_IOCTL_MISC_CFG 0x00200000::0x%08x completed with status <",
                          get ? "GET" : "SET", static_cast<unsigned>(c.sub_command));
            const std::string named = std::string(get ? "GET " : "SET ") + c.name;
            bool saw_class = false, saw_named = false, saw_unknown = false;
            // Each line carries its prefix "[PAVO level line source] ".
            for (const std::string& line : wireless_test::take_trace_lines()) {
                // The body starts after the first "] ", which ends the prefix; lines without it
                // are skipped.
                const std::size_t text = line.find("] ");
                if (text == std::string::npos) continue;
                const std::string body = line.substr(text + 2);
                // rfind at position 0 is a starts-with test; the class line must appear in every
                // case.
                if (body.rfind(get ? "GET CORA_IOCTL_MISC_CFG 0x" : "SET CORA_IOCTL_MISC_CFG 0x", 0) == 0) {
                    saw_class = true;
                }
                // The whole body must match, trailing newline included, so a longer line that
                // merely starts with the name does not count.
                if (body == named + "\n") saw_named = true;
                if (body.rfind(unknown, 0) == 0) saw_unknown = true;
            }
            EXPECT_TRUE(saw_class);
            const bool expected = get ? c.on_get : c.on_set;
            EXPECT_EQ(saw_named, expected);
            // Exactly one of the named and unknown lines appears, chosen by the direction's flag.
            EXPECT_EQ(saw_unknown, !expected);
            callbacks.clear();
        }
    }
}

TEST_F(IoctlTest, AFailedAllocationIssuesNothing) {
    machine.faults().fail_nth_allocation(1);
    // Preset to a non-null value, so the test shows that a failed allocation writes null back.
    pavo_ioctl_req* preq = reinterpret_cast<pavo_ioctl_req*>(0x1);
    EXPECT_EQ(pavo_alloc_ioctl_req(16, &preq), CORA_STATUS_NOMEM);
    EXPECT_EQ(preq, nullptr);
}

}  // namespace ioctl_lifecycle_test
