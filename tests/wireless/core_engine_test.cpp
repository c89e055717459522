// The command engine and main process: one command at a time, each request completed exactly once, cancels, time-outs.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>

#include "core/cora_internal.h"
#include "core/wlan_sta.h"
#include "core_fake_os.h"

namespace core_engine_test {

using namespace core_test;

// A request with its payload; the sub-command id first.
struct Request {
    // Owns the payload bytes that `req.payload` points into, so the request stays valid as long as
    // this object lives.
    std::vector<UCHAR> payload;
    cora_ioctl_req req{};
    // `group` becomes the request id and `sub` the first payload word. 64 bytes is enough for the
    // MAC-address answer.
    Request(ULONG group, ULONG sub, ULONG action, size_t size = 64) : payload(size, 0) {
        put32(payload, 0, sub);
        req.request_id = group;
        req.action = action;
        req.payload = payload.data();
        req.payload_len = static_cast<ULONG>(payload.size());
    }
};

// Fixture with a fake firmware that answers each command it receives and runs on the simulated
// machine. Each test starts a station core with firmware initialisation done.
class EngineTest : public CoreFixture {
protected:
    // The firmware shares the fixture's machine and fake OS. Its `script` overrides the answer for
    // a given code.
    FakeFirmware firmware{machine, os};

    // One station interface, at index 0.
    void SetUp() override { start({row(CORA_BSS_TYPE_STA, 0)}); }

    void start(std::vector<cora_bss_attr> rows) {
        // `init_cmd_mode` is set in the registration before the core starts.
        register_core(std::move(rows), [](cora_registration& reg) { reg.init_cmd_mode = 1; });
        // Firmware initialisation must succeed before any test queues commands.
        ASSERT_EQ(cora_init_fw(adapter), CORA_STATUS_SUCCESS);
    }

    std::unique_ptr<Request> mac_request() {
        // Used with code 0x004d. A successful answer writes a six-byte address after the
        // sub-command id.
        return std::make_unique<Request>(0x20000, 0x20006, CORA_ACT_GET);
    }

    cora_status queue(USHORT code, cora_ioctl_req* request, USHORT action = HOST_CMD_ACT_GET, void* data = nullptr,
                      ULONG index = 0) {
        // Calls `wlan_prepare_cmd` on the chosen interface with oid 0. The command only goes out
        // after a kick and some simulated time.
        return wlan_prepare_cmd(adapter->priv[index], code, action, 0, request, data);
    }

    size_t completions_of(const cora_ioctl_req* request) const {
        size_t n = 0;
        // Counting by request address is how the tests check that each request completes exactly
        // once.
        for (const Completion& c : os.completions) n += c.request == request ? 1 : 0;
        return n;
    }
    const Completion* completion_of(const cora_ioctl_req* request) const {
        for (const Completion& c : os.completions)
            if (c.request == request) return &c;
        return nullptr;
    }

    // Advances simulated time in milliseconds, so timers, firmware delays and main-process passes
    // all run. The default is 50 ms.
    void run(std::uint64_t ms = 50) { machine.advance(ms * host::kNsPerMs); }
};

// For each kind of bad answer, the request must complete once with the expected status, and a
// second command queued afterwards must still go through.
TEST_F(EngineTest, EachRequestCompletesOnceWithItsCommandsOutcome) {
    struct Case {
        const char* name;
        FakeFirmware::Answer answer;
        cora_status status;
        ULONG status_word;
    };
    // An answer with no result override and the silence flag off. The lambda edits the response
    // bytes before they are delivered.
    auto fill = [](auto f) { return FakeFirmware::Answer{std::nullopt, false, f}; };
    const Case cases[] = {
        {"answered", FakeFirmware::Answer{}, CORA_STATUS_SUCCESS, 0},
        {"error result", FakeFirmware::Answer{USHORT{1}}, CORA_STATUS_FAILURE, 3},
        {"no response bit", fill([](std::vector<UCHAR>& r, const std::vector<UCHAR>&) { put16(r, 0, 0x004d); }),
         CORA_STATUS_FAILURE, 3},
        {"shorter than a header", fill([](std::vector<UCHAR>& r, const std::vector<UCHAR>&) { r.resize(6); }),
         CORA_STATUS_FAILURE, CORA_ERROR_CMD_REJECTED},
        {"size beyond what arrived", fill([](std::vector<UCHAR>& r, const std::vector<UCHAR>&) { put16(r, 2, 400); }),
         CORA_STATUS_FAILURE, CORA_ERROR_CMD_REJECTED},
        {"size below a header", fill([](std::vector<UCHAR>& r, const std::vector<UCHAR>&) { put16(r, 2, 4); }),
         CORA_STATUS_FAILURE, CORA_ERROR_CMD_REJECTED},
        {"address cut off", fill([](std::vector<UCHAR>& r, const std::vector<UCHAR>&) { r.resize(12); put16(r, 2, 12); }),
         CORA_STATUS_FAILURE, CORA_ERROR_CMD_REJECTED},
        {"sequence naming no interface",
         fill([](std::vector<UCHAR>& r, const std::vector<UCHAR>&) { put16(r, 4, static_cast<USHORT>(0x7f00 | r[4])); }),
         CORA_STATUS_SUCCESS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        os.completions.clear();  // requests of earlier rounds may share an address with this one's
        // Only the first command of a round gets the scripted answer. The script is cleared before
        // the follower is queued.
        firmware.script[0x004d] = c.answer;
        auto request = mac_request();
        auto follower = mac_request();
        ASSERT_EQ(queue(0x004d, &request->req), CORA_STATUS_SUCCESS);
        os.kick();
        // Five milliseconds is enough for the scripted answer to arrive and be handled.
        run(5);
        firmware.script.clear();
        ASSERT_EQ(queue(0x004d, &follower->req), CORA_STATUS_SUCCESS);
        os.kick();
        run();
        ASSERT_EQ(completions_of(&request->req), 1u);
        EXPECT_EQ(completion_of(&request->req)->status, c.status);
        EXPECT_EQ(completion_of(&request->req)->status_word, c.status_word);
        if (c.status == CORA_STATUS_SUCCESS) {
            // The sixth address byte lands at payload 4 + 5 as the fake's `mac[5]` plus one.
            EXPECT_EQ(request->payload[4 + 5], firmware.mac[5] + 1);
            // 10 bytes done: the 4-byte sub-command id plus the 6 address bytes.
            EXPECT_EQ(request->req.bytes_done, 10u);
        }
        // The engine goes on with the next command.
        ASSERT_EQ(completions_of(&follower->req), 1u);
        EXPECT_EQ(completion_of(&follower->req)->status, CORA_STATUS_SUCCESS);
        // After both rounds nothing is in flight, and the fake never saw two commands outstanding
        // at once.
        EXPECT_EQ(adapter->curr_cmd, nullptr);
        EXPECT_EQ(firmware.overlapping, 0u);
    }
}

TEST_F(EngineTest, ATimedOutCommandIsReleasedAtOnceWhenNoReadIsPosted) {
    // The second field set to true keeps the firmware silent for 0x004d, so no answer ever comes.
    firmware.script[0x004d] = FakeFirmware::Answer{std::nullopt, true, {}};
    // With no command read posted, the time-out releases the command itself.
    os.cmd_read_posted = false;
    auto request = mac_request();
    auto queued = mac_request();
    ASSERT_EQ(queue(0x004d, &request->req), CORA_STATUS_SUCCESS);
    ASSERT_EQ(queue(0x001e, &queued->req), CORA_STATUS_SUCCESS);
    os.kick();
    // At 9,999 ms nothing has completed yet; 2 ms later it has. The time-out falls in between.
    run(9999);
    EXPECT_TRUE(os.completions.empty());
    run(2);
    ASSERT_EQ(completions_of(&request->req), 1u);
    EXPECT_EQ(completion_of(&request->req)->status_word, CORA_ERROR_CMD_TIMEOUT);
    EXPECT_EQ(completion_of(&request->req)->status, CORA_STATUS_FAILURE);
    ASSERT_EQ(completions_of(&queued->req), 1u);
    // The command queued behind the timed-out one is cancelled, not sent.
    EXPECT_EQ(completion_of(&queued->req)->status_word, CORA_ERROR_CMD_CANCELLED);
    EXPECT_EQ(adapter->curr_cmd, nullptr);
    ASSERT_FALSE(os.events.empty());
    EXPECT_EQ(os.events.back().id, CORA_EVENT_ID_DRV_DBG_DUMP);
    // The dump request's one-byte body is 0 here and 1 in the next test, where a read is posted.
    EXPECT_EQ(os.events.back().body, std::vector<UCHAR>{0});
    EXPECT_EQ(os.count_lines("Timeout cmd id"), 1u);
    // The engine is free again.
    auto next = mac_request();
    // With the script cleared, the next command gets a normal answer, showing the engine is free
    // again.
    firmware.script.clear();
    ASSERT_EQ(queue(0x004d, &next->req), CORA_STATUS_SUCCESS);
    os.kick();
    run();
    ASSERT_EQ(completions_of(&next->req), 1u);
    EXPECT_EQ(completion_of(&next->req)->status, CORA_STATUS_SUCCESS);
}

TEST_F(EngineTest, ATimedOutCommandWithAReadPostedStaysUntilTheTimeOutWorkDropsItAndALateAnswerIsDiscarded) {
    firmware.script[0x004d] = FakeFirmware::Answer{std::nullopt, true, {}};
    auto request = mac_request();
    ASSERT_EQ(queue(0x004d, &request->req), CORA_STATUS_SUCCESS);
    os.kick();
    // Past the time-out, the command stays in flight and nothing completes while a read is still
    // posted.
    run(10001);
    EXPECT_TRUE(os.completions.empty());
    ASSERT_NE(adapter->curr_cmd, nullptr);
    ASSERT_FALSE(os.events.empty());
    EXPECT_EQ(os.events.back().id, CORA_EVENT_ID_DRV_DBG_DUMP);
    EXPECT_EQ(os.events.back().body, std::vector<UCHAR>{1});
    // The engine still reports the command as downloaded.
    EXPECT_EQ(cora_is_cmd_downloaded(adapter), 1);

    // The cancel completes the request with the time-out status word and clears `curr_cmd`. A
    // second cancel finds nothing and fails.
    EXPECT_EQ(handle_cancel_cmd(adapter), CORA_STATUS_SUCCESS);
    ASSERT_EQ(completions_of(&request->req), 1u);
    EXPECT_EQ(completion_of(&request->req)->status_word, CORA_ERROR_CMD_TIMEOUT);
    EXPECT_EQ(adapter->curr_cmd, nullptr);
    EXPECT_EQ(handle_cancel_cmd(adapter), CORA_STATUS_FAILURE);

    // The sequence word at offset 4 of the last command sent, which the late answer echoes.
    const USHORT seq = get16(firmware.received.back(), 4);
    // 0x804d is 0x004d with bit 15 set, the answer form. With no command in flight, it is refused
    // with `CORA_ERROR_CMD_REJECTED`.
    EXPECT_EQ(os.deliver(response_transfer(0x804d, seq, 0, std::vector<UCHAR>(8, 0)), CORA_USB_EP_CMD_EVENT),
              CORA_STATUS_FAILURE);
    EXPECT_EQ(os.last_refused_error, CORA_ERROR_CMD_REJECTED);
    run();
    // The late answer does not complete the request a second time.
    EXPECT_EQ(completions_of(&request->req), 1u);
}

// Cancels a queued command, a command on the wire, and a request with no command, and checks that
// each completes once and the engine keeps running.
TEST_F(EngineTest, CancelCompletesTheRequestOnceWhereverItsCommandIs) {
    // Queued behind another command: never sent.
    firmware.delay_ns = 5 * host::kNsPerMs;
    auto first = mac_request();
    auto second = mac_request();
    ASSERT_EQ(queue(0x004d, &first->req), CORA_STATUS_SUCCESS);
    ASSERT_EQ(queue(0x001e, &second->req), CORA_STATUS_SUCCESS);
    os.kick();
    run(1);
    // The cancel goes through `cora_ioctl` on the same request object, with its action changed.
    second->req.action = CORA_ACT_CANCEL;
    EXPECT_EQ(cora_ioctl(adapter, &second->req), CORA_STATUS_SUCCESS);
    ASSERT_EQ(completions_of(&second->req), 1u);
    EXPECT_EQ(completion_of(&second->req)->status_word, CORA_ERROR_CMD_CANCELLED);
    EXPECT_EQ(completion_of(&second->req)->status, CORA_STATUS_FAILURE);
    // On the wire: completed now; its answer is dropped later.
    first->req.action = CORA_ACT_CANCEL;
    EXPECT_EQ(cora_ioctl(adapter, &first->req), CORA_STATUS_SUCCESS);
    ASSERT_EQ(completions_of(&first->req), 1u);
    EXPECT_EQ(completion_of(&first->req)->status_word, CORA_ERROR_CMD_CANCELLED);
    // The delayed answer then arrives. It is logged as cancelled and dropped, and the queued
    // 0x001e command is never sent.
    run();
    EXPECT_EQ(os.count_lines("been canceled!"), 1u);
    EXPECT_EQ(completions_of(&first->req), 1u);
    EXPECT_EQ(completions_of(&second->req), 1u);
    EXPECT_EQ(firmware.codes(), std::vector<USHORT>{0x004d});
    EXPECT_EQ(adapter->curr_cmd, nullptr);
    // A request with no command at all is still answered, once; cancelling it again changes nothing.
    auto idle = mac_request();
    idle->req.action = CORA_ACT_CANCEL;
    // Cancelling a request with no command still completes it. The second cancel adds no
    // completion.
    EXPECT_EQ(cora_ioctl(adapter, &idle->req), CORA_STATUS_SUCCESS);
    EXPECT_EQ(cora_ioctl(adapter, &idle->req), CORA_STATUS_SUCCESS);
    EXPECT_EQ(completions_of(&idle->req), 1u);
    // The engine goes on.
    auto next = mac_request();
    // A normal command afterwards completes, so the cancels left the engine usable.
    ASSERT_EQ(queue(0x004d, &next->req), CORA_STATUS_SUCCESS);
    os.kick();
    run();
    EXPECT_EQ(completions_of(&next->req), 1u);
}

// Cancelling one scan request completes another scan's pending slice as cancelled, clears
// `scan_in_progress` and empties the scan queue.
TEST_F(EngineTest, AScanCancelFreesOtherScansSlicesWithTheirOwnCompletion) {
    // Two scans' slices wait on the scan queue; cancelling one completes the other's request too, once.
    auto mine = std::make_unique<Request>(CORA_IOCTL_SCAN, 0x10001, CORA_ACT_SET);
    auto other = std::make_unique<Request>(CORA_IOCTL_SCAN, 0x10001, CORA_ACT_SET);
    // Nodes are taken from the pool and placed on the scan queue directly, without going through
    // `wlan_prepare_cmd`.
    for (cora_ioctl_req* r : {&mine->req, &other->req}) {
        cmd_ctrl_node* node = wlan_get_cmd_node(adapter);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(wlan_init_cmd_node(adapter->priv[0], node, 0, r, nullptr), CORA_STATUS_SUCCESS);
        wlan_queue_scan_cmd(adapter->priv[0], node);
    }
    // Set as a running scan would set it, so the cancel has a scan to end.
    adapter->scan_in_progress = 1;
    mine->req.action = CORA_ACT_CANCEL;
    EXPECT_EQ(cora_ioctl(adapter, &mine->req), CORA_STATUS_SUCCESS);
    EXPECT_EQ(completions_of(&mine->req), 1u);
    ASSERT_EQ(completions_of(&other->req), 1u);
    EXPECT_EQ(completion_of(&other->req)->status_word, CORA_ERROR_CMD_CANCELLED);
    EXPECT_EQ(adapter->scan_in_progress, 0u);
    EXPECT_TRUE(util_list_empty(&adapter->scan_pending_q));
}

// Once every pool node is queued, the next command is refused with `CORA_ERROR_NO_RESOURCE` and no
// completion. Cancelling the pending commands frees the nodes again.
TEST_F(EngineTest, AFullPoolRefusesTheNextCommand) {
    // Commands with no request fill the pool without producing completions.
    for (ULONG i = 0; i < CORA_CMD_POOL_SIZE; ++i) ASSERT_EQ(queue(0x004d, nullptr), CORA_STATUS_SUCCESS);
    auto refused = mac_request();
    EXPECT_EQ(queue(0x004d, &refused->req), CORA_STATUS_FAILURE);
    EXPECT_EQ(refused->req.status_word, CORA_ERROR_NO_RESOURCE);
    EXPECT_EQ(os.count_lines("PREP_CMD: No free cmd node"), 1u);
    EXPECT_TRUE(os.completions.empty());
    // Cancelling all pending commands returns their nodes, so the next `queue` succeeds.
    wlan_cancel_bss_pending_cmds(adapter, CORA_ALL_BSS);
    EXPECT_EQ(queue(0x004d, nullptr), CORA_STATUS_SUCCESS);
}

// Preparation refusals report through the return value and the request's status word, and never
// through a completion.
TEST_F(EngineTest, RefusalsAtPreparationAnswerAtOnceAndNeverComplete) {
    struct Case {
        const char* name;
        ULONG hw_status;
        USHORT code;
        USHORT action;
        cora_status expected;
        ULONG status_word;
        const char* message;
    };
    const Case cases[] = {
        {"reset refuses all but INIT", CORA_HW_RESET, 0x004d, 0, CORA_STATUS_FAILURE, 1, "PREP_CMD: FW is in reset state"},
        {"reset takes INIT", CORA_HW_RESET, 0x00a9, 1, CORA_STATUS_SUCCESS, 0, nullptr},
        {"standby refuses all but HS_CFG", CORA_HW_HS_STANDBY, 0x004d, 0, CORA_STATUS_FAILURE, 1,
         "PREP_CMD: FW is in standby state"},
        {"standby takes HS_CFG", CORA_HW_HS_STANDBY, 0x00e5, 1, CORA_STATUS_SUCCESS, 0, nullptr},
        {"unknown command", CORA_HW_READY, 0x0015, 0, CORA_STATUS_FAILURE, CORA_ERROR_CMD_SEND_FAILED,
         "PREP_CMD: unknown command- 0x15"},
        {"power-save action the firmware does not know", CORA_HW_READY, 0x00e4, 7, CORA_STATUS_FAILURE,
         CORA_ERROR_CMD_SEND_FAILED, "PREP_CMD: Command 0xe4 preparation failed"},
        {"MAC control get", CORA_HW_READY, 0x0028, 0, CORA_STATUS_FAILURE, CORA_ERROR_CMD_SEND_FAILED,
         "support SET only"},
    };
    // Every case uses the same payload and a data block whose first word is 2.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The hardware state is set for this case only and restored to ready before the next one.
        adapter->hw_status = c.hw_status;
        auto request = mac_request();
        ULONG data[4] = {2, 0, 0, 0};
        EXPECT_EQ(queue(c.code, &request->req, c.action, data), c.expected);
        EXPECT_EQ(request->req.status_word, c.status_word);
        if (c.message != nullptr) {
            // The log line must appear at least once, since earlier rounds may have logged the
            // same text.
            EXPECT_GE(os.count_lines(c.message), 1u);
        }
        adapter->hw_status = CORA_HW_READY;
        // Cancelling pending commands completes the two accepted ones, INIT and HS_CFG, and frees
        // their nodes for the next round.
        wlan_cancel_bss_pending_cmds(adapter, CORA_ALL_BSS);
    }
    // Only the two queued ones were completed, by the cancel.
    EXPECT_EQ(os.completions.size(), 2u);
}

// Whatever status the transport's write returns, the command ends at once with
// `CORA_ERROR_CMD_SEND_FAILED`, no timer stays armed, and the command queued behind it is
// cancelled.
TEST_F(EngineTest, WritesThatFailOrAreNotTakenEndTheCommandAtOnce) {
    struct Case {
        const char* name;
        cora_status answer;
    };
    const Case cases[] = {{"failed", CORA_STATUS_FAILURE},
                          {"no resources", CORA_STATUS_RESOURCE},
                          {"device not attached", static_cast<cora_status>(5)},
                          {"invalid call", static_cast<cora_status>(6)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        os.completions.clear();
        // The fake's next write returns this status instead of taking the transfer.
        os.write_answers.push_back(c.answer);
        auto request = mac_request();
        auto queued = mac_request();
        ASSERT_EQ(queue(0x004d, &request->req), CORA_STATUS_SUCCESS);
        ASSERT_EQ(queue(0x004d, &queued->req), CORA_STATUS_SUCCESS);
        os.kick();
        run();
        ASSERT_EQ(completions_of(&request->req), 1u);
        EXPECT_EQ(completion_of(&request->req)->status_word, CORA_ERROR_CMD_SEND_FAILED);
        EXPECT_EQ(adapter->curr_cmd, nullptr);
        EXPECT_FALSE(adapter->cmd_timer.armed);
        // The failed download ends the pass by cancelling what was queued behind it.
        ASSERT_EQ(completions_of(&queued->req), 1u);
        EXPECT_EQ(completion_of(&queued->req)->status_word, CORA_ERROR_CMD_CANCELLED);
        // `cmd_sent` is back to 0 after the failure.
        EXPECT_EQ(adapter->cmd_sent, 0);
    }
    // The failure counter is never reset between rounds, so four rounds add up to 4.
    EXPECT_EQ(adapter->dbg.num_cmd_h2c_failure, 4u);
    // Nothing was answered by the firmware, and every transfer buffer was given back (the ledger checks it).
}

// Command 0x00d5 completes its request at once with success, and no command timer is armed for it.
TEST_F(EngineTest, ASoftResetCompletesItsRequestAtOnceAndArmsNoTimer) {
    auto request = mac_request();
    ASSERT_EQ(queue(0x00d5, &request->req), CORA_STATUS_SUCCESS);
    os.kick();
    run();
    ASSERT_EQ(completions_of(&request->req), 1u);
    EXPECT_EQ(completion_of(&request->req)->status, CORA_STATUS_SUCCESS);
    EXPECT_FALSE(adapter->cmd_timer.armed);
    EXPECT_EQ(os.count_lines("DNLD_CMD: SoftReset"), 1u);
    handle_cancel_cmd(adapter);
}

TEST_F(EngineTest, LeavingPowerSaveGoesAheadOfEverythingQueuedWhileAsleep) {
    // While the adapter is marked asleep, 0x00e4 with `DIS_PS` jumps ahead of commands queued
    // before it.
    adapter->ps_state = PS_STATE_SLEEP;
    ASSERT_EQ(queue(0x004d, nullptr), CORA_STATUS_SUCCESS);
    ASSERT_EQ(queue(0x001e, nullptr), CORA_STATUS_SUCCESS);
    ASSERT_EQ(queue(0x00e4, nullptr, DIS_PS, nullptr), CORA_STATUS_SUCCESS);
    std::vector<USHORT> order;
    // Walks the pending queue from head to tail, recording each node's code.
    for (cora_list_node* it = adapter->cmd_pending_q.link.next; it != &adapter->cmd_pending_q.link; it = it->next)
        order.push_back(cora_container<cmd_ctrl_node>(it)->cmd_code);
    EXPECT_EQ(order, (std::vector<USHORT>{0x00e4, 0x004d, 0x001e}));
    // Awake, the same command keeps its place at the tail.
    adapter->ps_state = PS_STATE_AWAKE;
    // In the awake state the same command is appended at the tail.
    ASSERT_EQ(queue(0x00e4, nullptr, DIS_PS, nullptr), CORA_STATUS_SUCCESS);
    EXPECT_EQ(cora_container<cmd_ctrl_node>(adapter->cmd_pending_q.link.prev)->cmd_code, 0x00e4);
}

// A raw command from the request is bounded by its own header and by the payload, sent as it
// stands, and answered back into the same record.
TEST_F(EngineTest, RawHostCommandsAreBoundedSentAsTheyStandAndAnsweredInPlace) {
    // The record sits behind the sub-command id and one unused word: a length, then the command.
    auto make = [](std::vector<UCHAR> cmd, ULONG length, size_t payload_size) {
        // Sub-command 0x200005, with the length at offset 8 and the command bytes from offset 12.
        auto r = std::make_unique<Request>(0x200000, 0x200005, CORA_ACT_SET, payload_size);
        put32(r->payload, 8, length);
        std::copy(cmd.begin(), cmd.end(), r->payload.begin() + 12);
        return r;
    };
    std::vector<UCHAR> cmd(16, 0);
    // A 16-byte raw command with code 0x004d and header size 16.
    put16(cmd, 0, 0x004d);
    put16(cmd, 2, 16);
    auto good = make(cmd, 16, 64);
    // Code 0 with the data pointer at payload offset 8 is how a raw command is queued.
    ASSERT_EQ(wlan_prepare_cmd(adapter->priv[0], 0, 0, 0, &good->req, good->payload.data() + 8), CORA_STATUS_SUCCESS);
    os.kick();
    run();
    ASSERT_EQ(completions_of(&good->req), 1u);
    EXPECT_EQ(completion_of(&good->req)->status, CORA_STATUS_SUCCESS);
    ASSERT_EQ(firmware.received.size(), 1u);
    EXPECT_EQ(get16(firmware.received[0], 0), 0x004d);
    // The fake received exactly the 16 bytes, with the code unchanged.
    EXPECT_EQ(firmware.received[0].size(), 16u);
    EXPECT_EQ(get32(good->payload, 8), 16u);  // the answer, in the record
    // The answer replaced the record: its length at 8 and its code 0x804d at 12.
    EXPECT_EQ(get16(good->payload, 12), 0x804d);
    // Neither the raw command nor its answer is dumped.
    for (const FakeOs::Dump& d : os.dumps) EXPECT_NE(d.label, "DNLD_CMD");

    std::vector<UCHAR> lying = cmd;
    // The length field says 16, but the command's own header claims 4,000 bytes.
    put16(lying, 2, 4000);  // its header asks for more than was copied
    std::vector<UCHAR> tiny = cmd;
    // A header size of 4 is smaller than the 8-byte header itself.
    put16(tiny, 2, 4);
    struct Case {
        const char* name;
        std::unique_ptr<Request> request;
    };
    // 64 − 12 = 52 bytes of payload hold the command, so a length of 60 overruns the payload.
    // 3,000 fits a 4,000-byte payload but not a command.
    Case cases[] = {{"header size beyond the copy", make(lying, 16, 64)},
                    {"header size below a header", make(tiny, 16, 64)},
                    {"length beyond the payload", make(cmd, 60, 64)},
                    {"length beyond a command", make(cmd, 3000, 4000)}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wlan_prepare_cmd(adapter->priv[0], 0, 0, 0, &c.request->req, c.request->payload.data() + 8),
                  CORA_STATUS_FAILURE);
        EXPECT_EQ(c.request->req.status_word, CORA_ERROR_CMD_SEND_FAILED);
    }
    // No refused raw command was left queued.
    EXPECT_TRUE(util_list_empty(&adapter->cmd_pending_q));
}

// Commands and answers with code 0x00b0 never appear among the dumps. Other commands are still
// dumped.
TEST_F(EngineTest, CommandsCarryingSecretsAreNeverDumped) {
    unregister_core();
    // Restarts with a station at index 0 and a uAP at index 1.
    start({row(CORA_BSS_TYPE_STA, 0), row(CORA_BSS_TYPE_UAP, 0)});
    ASSERT_EQ(queue(0x004d, nullptr), CORA_STATUS_SUCCESS);
    // The 0x00b0 command goes to the uAP interface at index 1.
    ASSERT_EQ(queue(0x00b0, nullptr, HOST_CMD_ACT_GET, nullptr, 1), CORA_STATUS_SUCCESS);
    os.kick();
    run();
    ASSERT_EQ(firmware.codes(), (std::vector<USHORT>{0x004d, 0x00b0}));
    size_t dumped = 0;
    for (const FakeOs::Dump& d : os.dumps) {
        if (d.label != "DNLD_CMD" && d.label != "CMD_RESP") continue;
        ++dumped;
        // The mask also catches the answer form: 0x80b0 & 0x0fff = 0x00b0.
        EXPECT_NE(get16(d.data, 0) & 0x0fff, 0x00b0);
    }
    // Exactly two dumps: 0x004d going out and its answer coming back.
    EXPECT_EQ(dumped, 2u);  // the MAC-address command and its answer
}

// A main-process call made during a running pass returns at once, and the running pass handles the
// work that arrived meanwhile.
TEST_F(EngineTest, AKickDuringAPassReturnsAtOnceAndThePassPicksUpTheNewWork) {
    ULONG nested_returns_seen = 0;
    bool nested_done = false;
    // Runs inside the pass's flush, and only the first time.
    os.on_flush = [&] {
        if (nested_done) return;
        nested_done = true;
        std::vector<UCHAR> more(64, 0);
        put16(more, 2, 20);
        put16(more, 4, 20);
        cora_buffer* b = os.transfer(more);
        // `CORA_STATUS_PENDING` means the core kept the buffer.
        ASSERT_EQ(cora_recv(adapter, b, CORA_USB_EP_DATA), CORA_STATUS_PENDING);
        const size_t before = os.returned.size();
        // The nested call returns success without giving back any buffer, and the outer pass is
        // still marked running.
        EXPECT_EQ(cora_main_process(adapter), CORA_STATUS_SUCCESS);
        nested_returns_seen = static_cast<ULONG>(os.returned.size() - before);
        EXPECT_EQ(adapter->main_process_running, 1u);
    };
    std::vector<UCHAR> packet(64, 0);
    put16(packet, 2, 20);
    put16(packet, 4, 20);
    ASSERT_EQ(os.deliver(packet, CORA_USB_EP_DATA), CORA_STATUS_PENDING);
    run();
    EXPECT_EQ(nested_returns_seen, 0u);
    // Both buffers were returned and two flushes happened, so the outer pass looped once more to
    // handle the buffer added during its flush.
    EXPECT_EQ(os.returned.size(), 2u);  // both transfers, by the one pass
    EXPECT_EQ(os.flushes, 2u);
    EXPECT_EQ(adapter->main_process_running, 0u);
}

// Shutdown refuses transfers that arrive late. Unregistering then completes the command in flight
// and the queued one as cancelled.
TEST_F(EngineTest, TeardownAnswersTheCommandInFlightAndRefusesLateTransfers) {
    firmware.script[0x004d] = FakeFirmware::Answer{std::nullopt, true, {}};
    auto on_wire = mac_request();
    auto queued = mac_request();
    ASSERT_EQ(queue(0x004d, &on_wire->req), CORA_STATUS_SUCCESS);
    ASSERT_EQ(queue(0x004d, &queued->req), CORA_STATUS_SUCCESS);
    os.kick();
    // One millisecond is enough to send the silent command, which stays in flight.
    run(1);
    ASSERT_NE(adapter->curr_cmd, nullptr);
    EXPECT_EQ(cora_shutdown_fw(adapter), CORA_STATUS_SUCCESS);
    // Transfers that arrive after the shutdown stay with the transport.
    for (ULONG port : {CORA_USB_EP_DATA, CORA_USB_EP_CMD_EVENT}) {
        // A late transfer on either port is refused with `CORA_ERROR_PACKET_REFUSED` and stays
        // with the caller, which frees it.
        cora_buffer* late = os.transfer(event_transfer(0x000a, 0, 0));
        EXPECT_EQ(cora_recv(adapter, late, port), CORA_STATUS_FAILURE);
        EXPECT_EQ(late->error_word, CORA_ERROR_PACKET_REFUSED);
        FakeOs::free_os_buffer(late);
    }
    // The shutdown itself completes no request.
    EXPECT_TRUE(os.completions.empty());
    // Clears the fake OS's adapter pointer before the adapter is unregistered.
    os.adapter = nullptr;
    cora_unregister(adapter);
    adapter = nullptr;
    // Unregistering completes each of the two requests once, with `CORA_ERROR_CMD_CANCELLED`.
    ASSERT_EQ(completions_of(&on_wire->req), 1u);
    EXPECT_EQ(completion_of(&on_wire->req)->status_word, CORA_ERROR_CMD_CANCELLED);
    ASSERT_EQ(completions_of(&queued->req), 1u);
    EXPECT_EQ(completion_of(&queued->req)->status_word, CORA_ERROR_CMD_CANCELLED);
}

// The adapter's free stops every timer, the host-sleep timer among them, whatever its unlocked armed flag says:
// none may fire into the command pool or the scan table freed right after.
TEST_F(EngineTest, FreeingTheAdapterStopsEveryTimerArmedOrNot) {
    // Arms all three timers and then clears their armed flags, so the free cannot rely on those
    // flags.
    cora_timer* timers[] = {&adapter->hs_timer, &adapter->cmd_timer, &adapter->scan_timer};
    for (cora_timer* timer : timers) {
        wlan_start_timer(adapter, timer, 0, 1000);
        timer->armed = 0;  // what a racing read of the flag may see
    }
    wlan_free_adapter(adapter);
    for (cora_timer* timer : timers) {
        ASSERT_NE(timer->handle, nullptr);
        // After the free, no timer's handle is still scheduled.
        EXPECT_FALSE(static_cast<FakeTimer*>(timer->handle)->scheduled);
    }
    // Nothing fires afterwards; the fixture's teardown frees the timers.
    run(2000);
    // Allocating again must succeed after the free.
    ASSERT_EQ(wlan_allocate_adapter(adapter), CORA_STATUS_SUCCESS);
}

// What the station role's event operation saw.
struct EventSeen {
    // Parallel lists: one entry per event handled, in the order handled.
    std::vector<ULONG> ids;
    std::vector<ULONG> bss;
    std::vector<std::vector<UCHAR>> bodies;
};
// `record_event` is a plain function pointer with no context, so it reports through this global.
// Each test sets it and clears it again.
EventSeen* g_events = nullptr;

cora_status record_event(cora_private* priv) {
    cora_adapter* a = priv->adapter;
    // Reads the event being handled from the adapter's current-event fields.
    g_events->ids.push_back(a->current_event_id);
    g_events->bss.push_back(a->current_event_buf->bss_index);
    // Copies the first eight body bytes. Only the first byte is checked.
    g_events->bodies.emplace_back(a->current_event_body, a->current_event_body + 8);
    return CORA_STATUS_SUCCESS;
}

// The receive path queues an event and then raises the flag; a pass on another processor may take the event in
// between. The flag left raised over an empty queue is cleared by the next look at the queue, so the pass ends.
TEST_F(EngineTest, AnEventFlagRaisedAfterItsEventWasTakenDoesNotKeepThePassRunning) {
    // Running first drains whatever start-up queued, so the queue is known to be empty.
    run();
    ASSERT_TRUE(util_list_empty(&adapter->event_q));
    flag_write(adapter->event_received, 1);
    wlan_process_event(adapter);
    // A single look at the empty queue clears the raised flag.
    EXPECT_EQ(flag_read(adapter->event_received), 0);
    // An event queued meanwhile is still handled by that look.
    EventSeen seen;
    g_events = &seen;
    // Replaces the station's event operation, so only what reaches it is recorded.
    adapter->priv[0]->ops.process_event = record_event;
    ASSERT_EQ(os.deliver(event_transfer(0x0003, 0, 0, {0x11}), CORA_USB_EP_CMD_EVENT), CORA_STATUS_PENDING);
    run();
    ASSERT_EQ(seen.ids.size(), 1u);
    EXPECT_EQ(seen.ids[0], 0x0003);
    // After the queued event is handled, the flag is down again.
    EXPECT_EQ(flag_read(adapter->event_received), 0);
    g_events = nullptr;
}

TEST_F(EngineTest, EventsReachTheirInterfaceAndTheirBufferComesBack) {
    // The station-only core goes first, with nothing of its start-up left running on another processor.
    unregister_core();
    // Cleared so that only this core's shutdown report is counted at the end.
    os.shutdown_complete.clear();
    start({row(CORA_BSS_TYPE_STA, 0), row(CORA_BSS_TYPE_UAP, 0)});
    EventSeen seen;
    g_events = &seen;
    // Both interfaces record into the same lists, so `bss` shows which one took each event.
    adapter->priv[0]->ops.process_event = record_event;
    adapter->priv[1]->ops.process_event = record_event;
    struct Case {
        USHORT id;
        UCHAR bss_num;
        UCHAR bss_type;
        std::vector<UCHAR> body;
        ULONG index;
        UCHAR first_body_byte;
    };
    // Each case has an id, the bss number and type in the transfer, the body, the interface index
    // expected to handle it, and the first body byte it should see.
    const Case cases[] = {
        {0x0003, 0, 1, {0x11, 0x22}, 1, 0x11},
        {0x000a, 0, 0, {}, 0, 0},
        {0x0008, 9, 9, {0x33}, 0, 0x33},                               // no such interface: the first
        {0x0019, 0, 0, std::vector<UCHAR>(1012, 0x44), 0, 0x44},       // as long as the event record holds
        {0x001a, 0, 0, std::vector<UCHAR>(1013, 0x55), 0, 0},          // one byte longer: refused
        {0x001b, 0, 0, std::vector<UCHAR>(1024, 0x66), 0, 0},          // refused
    };
    // All six events are queued before a single `run`.
    for (const Case& c : cases) ASSERT_EQ(os.deliver(event_transfer(c.id, c.bss_num, c.bss_type, c.body), CORA_USB_EP_CMD_EVENT),
                                          CORA_STATUS_PENDING);
    run();
    ASSERT_EQ(seen.ids.size(), 4u) << "the two bodies longer than 1,012 bytes are not handled";
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen.ids[i], cases[i].id);
        EXPECT_EQ(seen.bss[i], cases[i].index);
        EXPECT_EQ(seen.bodies[i][0], cases[i].first_body_byte);
    }
    EXPECT_EQ(os.count_lines("Event 0x1a with a 1013-byte body is longer than an event record holds"), 1u);
    EXPECT_EQ(os.count_lines("Event 0x1b with a 1024-byte body is longer than an event record holds"), 1u);
    // All six buffers come back on the event port with success, the two refused events included.
    ASSERT_EQ(os.returned.size(), 6u);
    for (const Returned& r : os.returned) {
        EXPECT_EQ(r.port, CORA_USB_EP_CMD_EVENT);
        EXPECT_EQ(r.status, CORA_STATUS_SUCCESS);
    }
    // Event 0xa is not logged, while 0x3 is logged once.
    EXPECT_EQ(os.count_lines(": Event: 0xa"), 0u);
    EXPECT_EQ(os.count_lines(": Event: 0x3"), 1u);
    // Each pass moves the ring on: with processors interleaved a later pass may have found the queue empty.
    const auto& ring = adapter->dbg.last_event;
    // Without interleaving, the last event handled, 0x001b, sits at the ring's current index.
    if (!machine.interleaving()) {
        EXPECT_EQ(ring[adapter->dbg.last_event_index], 0x001b);
    }
    // Either way, 0x001b is somewhere in the ring.
    EXPECT_NE(std::find(std::begin(ring), std::end(ring), 0x001b), std::end(ring));
    // An event still queued at teardown is given back unprocessed (or, by a pass still running, processed).
    cora_buffer* late = os.transfer(event_transfer(0x0004, 0, 0));
    // An event queued after the last pass, just before shutdown.
    ASSERT_EQ(cora_recv(adapter, late, CORA_USB_EP_CMD_EVENT), CORA_STATUS_PENDING);
    os.adapter = nullptr;
    // The fake OS no longer reaches the adapter, so only the shutdown itself deals with the queued
    // event.
    cora_shutdown_fw(adapter);
    // A pass still running finishes the shutdown itself; the core may go only once it reported the end.
    machine.advance(100 * host::kNsPerMs);
    // The core is unregistered only after exactly one shutdown-complete report.
    ASSERT_EQ(os.shutdown_complete.size(), 1u);
    cora_unregister(adapter);
    adapter = nullptr;
    ASSERT_EQ(os.returned.size(), 7u);
    // The seventh returned buffer is the late event. It is cancelled unless an interleaved pass
    // handled it first.
    EXPECT_EQ(os.returned.back().buffer, late);
    if (!machine.interleaving()) {
        EXPECT_EQ(os.returned.back().status, CORA_STATUS_CANCELED);
    }
    g_events = nullptr;
}

// The host timer queues a heart-beat get. The device timer logs a silent device once, and any
// traffic from the device counts as a beat.
TEST_F(EngineTest, HeartBeatsSendABeatAndReportASilentDevice) {
    adapter->host_hb_timer.period_ms = 100;
    adapter->device_hb_timer.period_ms = 100;
    // Both timers start with 100 ms periods.
    cora_start_timers(adapter);
    // After 101 ms the host timer has fired once.
    run(101);
    // The beat waits in the queue for the next pass of the main process.
    cora_list_node* queued = wlan_list_peek(adapter, &adapter->cmd_pending_q);
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(cora_container<cmd_ctrl_node>(queued)->cmd_code, 0x00da);
    EXPECT_EQ(cora_container<cmd_ctrl_node>(queued)->cmd_action, 0u);  // a keep-alive: action get, no periods
    ASSERT_FALSE(os.events.empty());
    // The fake OS is asked to defer handling, which will run the pass that sends the beat.
    EXPECT_EQ(os.events.back().id, CORA_EVENT_ID_DRV_DEFER_HANDLING);
    run(200);
    // 200 ms with no traffic from the device produces exactly one error line.
    EXPECT_EQ(os.count_lines("ERROR: No heart beat from device!"), 1u);
    // Anything from the device counts as a beat.
    run(150);
    // A single event from the device serves as a beat.
    os.deliver(event_transfer(0x000a, 0, 0), CORA_USB_EP_CMD_EVENT);
    run(100);
    // No new error line appears after the event.
    EXPECT_EQ(os.count_lines("ERROR: No heart beat from device!"), 1u);
    // With periods of 0, neither timer re-arms after its next expiry.
    adapter->host_hb_timer.period_ms = 0;
    adapter->device_hb_timer.period_ms = 0;
    run(200);
    EXPECT_FALSE(adapter->host_hb_timer.armed);
    EXPECT_FALSE(adapter->device_hb_timer.armed);
    // Stops both timers before the fixture tears down.
    cora_stop_timers(adapter);
}

}  // namespace core_engine_test
