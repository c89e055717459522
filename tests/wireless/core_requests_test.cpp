// Station requests against the simulated firmware: one completion per queued request whatever the firmware does,
// answers given at once, the length and unknown-request rules, bounds on caller values, heart beats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/wlan_sta.h"
#include "core_sim.h"

namespace core_requests_test {

using namespace core_test;

// Drives the station core's request entry point through SimCore, a simulated adapter and firmware,
// and checks what each request yields. Table-driven tests build a Req from group, sub-command,
// action and payload size, let a prepare callback fill payload fields or adapter state, issue it,
// run the simulation for some ticks and then inspect completions, the commands the firmware
// received and the request's bytes_done, bytes_needed and status_word. Queued requests must end in
// exactly one completion whether the firmware answers, reports an error, stays silent or the
// caller cancels. Immediate answers and refusals must leave both the completion list and the
// firmware's command list empty. Tables whose rows change adapter or role state build a fresh
// SimCore per row, while the dispatch tests share one core across requests that are all refused or
// answered at once.
constexpr ULONG kSet = CORA_ACT_SET;
constexpr ULONG kGet = CORA_ACT_GET;

// A request the core answers with one host command.
struct QueuedCase {
    // Shown in the trace message, so a failing row can be told apart from the others in the table.
    const char* name;
    // Group and sub-command codes; each sub-command shown keeps its group's upper bits, e.g.
    // 0x50001 in group 0x50000.
    ULONG group;
    ULONG sub;
    ULONG action;
    // Payload length in bytes; where RequestDispatch lists a minimum for the group, every row here
    // meets it, e.g. 4548 for group 0x50000 and 20 for group 0x30000.
    size_t size;
    std::function<void(Req&, SimCore&)> prepare;  // payload fields and core state
    USHORT code;                                  // the host command that carries the request
    USHORT host_action;                           // its action word (the u16 behind the header)
    // Checked only in the answered outcome; 0 means the core reports nothing copied back, as in
    // the version and antenna rows.
    ULONG bytes_done;                             // after the firmware's answer
};

// No-op prepare for rows whose default Req and SimCore are enough; its signature fits the
// std::function field of both case tables.
void none(Req&, SimCore&) {}

// Builds the table afresh on each call; none of the lambdas capture anything, so a row depends
// only on the Req and SimCore it is handed.
std::vector<QueuedCase> queued_cases() {
    // Marks the first role connected, as the signal row needs; RefusalsKeepTheFirmwareOutOfIt
    // shows the same request refused while disconnected.
    auto connected = [](Req&, SimCore& c) { c.priv()->role.media_connected = 1; };
    return {
        {"log counters", 0x50000, 0x50001, kGet, 4548, none, 0x000b, 0, 4548},
        {"signal", 0x50000, 0x50002, kGet, 4548, connected, 0x00a4, 0, 4548},
        {"version", 0x50000, 0x50004, kGet, 4548, none, 0x0097, 0, 0},
        {"RTS threshold set", 0x40000, 0x40001, kSet, 8, [](Req& r, SimCore&) { r.u32(4, 2000); }, 0x0016, 1, 8},
        {"RTS threshold get", 0x40000, 0x40001, kGet, 8, none, 0x0016, 0, 8},
        {"fragmentation threshold get", 0x40000, 0x40002, kGet, 8, none, 0x0016, 0, 8},
        {"retry count get", 0x40000, 0x40003, kGet, 8, none, 0x0016, 0, 8},
        {"radio off", 0x30000, 0x30001, kSet, 20, none, 0x001c, 1, 20},
        {"antenna set", 0x30000, 0x30003, kSet, 20, [](Req& r, SimCore&) { r.u32(4, 1); }, 0x0020, 3, 0},
        {"antenna get", 0x30000, 0x30003, kGet, 20, none, 0x0020, 0x000c, 0},
        {"rate index get", 0x70000, 0x70001, kGet, 36, none, 0x00d6, 0, 0},
        {"rate index set", 0x70000, 0x70001, kSet, 36, [](Req& r, SimCore&) { r.u32(12, 5); }, 0x00d6, 1, 0},
        {"rate value get while connected", 0x70000, 0x70001, kGet, 256,
         [](Req& r, SimCore& c) {
             // Selects the rate-value form at byte 8; connected, the core sends host command
             // 0x007f, while ImmediateRequests shows the disconnected case answered without a
             // command.
             r.u32(8, 1);
             c.priv()->role.media_connected = 1;
         },
         0x007f, 0, 204},
        {"data rate", 0x70000, 0x70002, kGet, 256, none, 0x007f, 0, 204},
        {"power get", 0x80000, 0x80001, kGet, 520, none, 0x00d1, 0, 12},
        {"power set automatic", 0x80000, 0x80001, kSet, 520, [](Req& r, SimCore&) { r.u32(4, 1); }, 0x00d1, 1, 0},
        {"power per rate group get", 0x80000, 0x80002, kGet, 520, none, 0x00d1, 0, 520},
        {"power per rate group automatic", 0x80000, 0x80002, kSet, 520,
         [](Req& r, SimCore&) { r.u32(4, 1).u32(8, 0xFF); }, 0x00d1, 1, 0},
        {"power save get", 0x90000, 0x90001, kGet, 32, none, 0x00e4, 0, 0},
        {"power save on", 0x90000, 0x90001, kSet, 32, [](Req& r, SimCore&) { r.u16(4, 1); }, 0x00e4, 0xff, 0},
        {"deep sleep on", 0x90000, 0x90004, kSet, 32, [](Req& r, SimCore&) { r.u16(4, 1).u16(6, 100); }, 0x00e4,
         0xff, 0},
        {"inactivity time-outs set", 0x90000, 0x90003, kSet, 32, [](Req& r, SimCore&) { r.u32(4, 10); }, 0x008a, 1, 0},
        {"sleep period get", 0x90000, 0x90005, kGet, 32, none, 0x0068, 0, 8},
        {"sleep parameters get", 0x90000, 0x90007, kGet, 32, none, 0x0066, 0, 28},
        {"802.11d on", 0xD0000, 0xD0001, kSet, 8, [](Req& r, SimCore&) { r.u32(4, 1); }, 0x0016, 1, 8},
        {"register type 1 get", 0xE0000, 0xE0001, kGet, 264, [](Req& r, SimCore&) { r.u32(4, 1).u32(8, 0x2188); },
         0x0019, 0, 0},
        {"register type 4 set", 0xE0000, 0xE0001, kSet, 264,
         [](Req& r, SimCore&) { r.u32(4, 4).u32(8, 0x10).u32(12, 0x5a); }, 0x00ad, 1, 0},
        {"EEPROM read", 0xE0000, 0xE0002, kGet, 264, [](Req& r, SimCore&) { r.u16(4, 0x20).u16(6, 16); }, 0x0059, 0, 0},
        {"memory get", 0xE0000, 0xE0003, kGet, 264, [](Req& r, SimCore&) { r.u32(4, 0x4000); }, 0x0086, 0, 0},
        {"code upgrade", 0x130000, 0x130001, kSet, 64, [](Req& r, SimCore&) { r.u32(4, 4).u32(8, 0xA5A5A5A5); },
         0x006a, 0xA5A5, 0},
        {"module type get", 0x100000, 0x100001, kGet, 8, none, 0x0099, 0, 8},
        {"interface control set", 0x100000, 0x100002, kSet, 8, [](Req& r, SimCore&) { r.u16(4, 1).u16(6, 2); },
         0x00ab, 1, 8},
        {"heart beat get", 0x200000, 0x200004, kGet, 3160, none, 0x00da, 0, 0},
        {"system clock get", 0x200000, 0x200006, kGet, 3160, none, 0x0094, 0, 0},
        {"WWS get", 0x200000, 0x200008, kGet, 3160, none, 0x0016, 0, 8},
        {"init", 0x200000, 0x20000B, kSet, 3160, [](Req& r, SimCore&) { r.u32(8, 1); }, 0x00a9, 0, 0},
        {"custom IE read", 0x200000, 0x20000C, kGet, 3160, [](Req& r, SimCore&) { r.u16(8, 0x0169); }, 0x00f2, 0,
         0},
        {"802.11 statistics", 0x200000, 0x20000D, kGet, 3160, none, 0x0014, 0, 368},
        {"EAPOL statistics", 0x200000, 0x20000E, kGet, 3160, none, 0x0014, 0, 40},
        {"link statistics", 0x200000, 0x20000F, kGet, 3160, none, 0x00d3, 0, 0},
        {"time-slice statistics", 0x200000, 0x200010, kGet, 3160, none, 0x011d, 0, 0},
        {"authorized devices get", 0x200000, 0x200012, kGet, 3160, none, 0x011f, 0, 0},
        {"network monitor get", 0x200000, 0x200018, kGet, 3160, none, 0x0102, 0, 0},
        {"event subscription get", 0x200000, 0x200019, kSet, 3160, none, 0x0075, 0, 0},
        {"MAC address set", 0x20000, 0x20006, kSet, 135216,
         [](Req& r, SimCore&) {
             // The six address bytes go to payload bytes 4 to 9, so the expected bytes_done of 10
             // is the four leading bytes plus the address.
             const UCHAR mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
             std::copy(mac, mac + 6, r.payload.begin() + 4);
         },
         0x004d, 1, 10},
        {"host sleep configuration", 0x90000, 0x90002, kSet, 32,
         [](Req& r, SimCore&) { r.u32(4, 1).u32(8, 0xFFFFFFFF); },  // cancel
         0x00e5, 1, 0},
    };
}

// The four ways a queued request can end; the first test runs every queued row under each of them.
enum class Outcome { answered, error_result, timed_out, cancelled };

// Crosses each queued row with each outcome, so a row that leaks its completion, completes twice
// or hangs under any one firmware behaviour fails with both names in the trace.
TEST(QueuedRequests, EachCompletesOnceWithTheFirmwaresOutcome) {
    const std::pair<Outcome, const char*> outcomes[] = {{Outcome::answered, "answered"},
                                                        {Outcome::error_result, "error result"},
                                                        {Outcome::timed_out, "time-out"},
                                                        {Outcome::cancelled, "cancelled"}};
    for (const QueuedCase& c : queued_cases()) {
        for (const auto& [outcome, outcome_name] : outcomes) {
            SCOPED_TRACE(std::string(c.name) + ", " + outcome_name);
            // A fresh core per combination, so a fault armed or a command left pending by the
            // previous outcome cannot change this one.
            SimCore core;
            if (c.sub == 0x90002) core.adapter->hs_configured = 1;  // a cancel needs something to cancel
            Req r(c.group, c.sub, c.action, c.size);
            c.prepare(r, core);
            // Arms a fault on the row's own host command that makes the firmware reply with an
            // error result; the switch below expects it to surface as status word 3.
            if (outcome == Outcome::error_result)
                core.fw->add_fault({c.code, 1, 1, wlan_fw::FaultKind::error_result, 0, 1});
            // The silent fault drops the answer, and cmd_read_posted is cleared for the run and
            // restored after it, so nothing is read back for the command and only the long run
            // below can end the request, with CORA_ERROR_CMD_TIMEOUT.
            if (outcome == Outcome::timed_out) {
                core.fw->add_fault({c.code, 1, 1, wlan_fw::FaultKind::silent});
                core.os.cmd_read_posted = false;
            }
            // Every row must be queued; an immediate status here would mean the row belongs in
            // ImmediateRequests instead.
            ASSERT_EQ(core.issue(r), CORA_STATUS_PENDING);
            if (outcome == Outcome::cancelled) {
                // The same request block is passed back with its action changed to cancel; that
                // call returns success at once, and the queued request must still end with exactly
                // one completion carrying CORA_ERROR_CMD_CANCELLED.
                r.req.action = CORA_ACT_CANCEL;
                EXPECT_EQ(cora_ioctl(core.adapter, &r.req), CORA_STATUS_SUCCESS);
            }
            // 11000 ticks let the core's command timeout expire, while 200 ticks suffice for an
            // answered, failed or cancelled command to finish.
            core.run(outcome == Outcome::timed_out ? 11000 : 200);
            core.os.cmd_read_posted = true;
            // Exactly one: zero means the request hung, two means both the reply path and the
            // timeout or cancel path completed it.
            ASSERT_EQ(core.completions_of(r), 1u);
            const Completion& done = *core.completion_of(r);
            // No queued row is short of its payload minimum, so bytes_needed must stay 0 in every
            // outcome.
            EXPECT_EQ(r.req.bytes_needed, 0u);
            switch (outcome) {
            case Outcome::answered:
                EXPECT_EQ(done.status, CORA_STATUS_SUCCESS);
                EXPECT_EQ(done.status_word, 0u);
                // Besides the bytes reported back, the firmware must have seen the row's host
                // command with its action word, e.g. 1 for the RTS threshold set and 0 for its
                // get.
                EXPECT_EQ(r.req.bytes_done, c.bytes_done);
                ASSERT_NE(core.last_command(c.code), nullptr);
                EXPECT_EQ(core.last_command(c.code)->action, c.host_action);
                break;
            case Outcome::error_result:
                EXPECT_EQ(done.status, CORA_STATUS_FAILURE);
                EXPECT_EQ(done.status_word, 3u);
                break;
            case Outcome::timed_out:
                EXPECT_EQ(done.status, CORA_STATUS_FAILURE);
                EXPECT_EQ(done.status_word, CORA_ERROR_CMD_TIMEOUT);
                break;
            case Outcome::cancelled:
                EXPECT_EQ(done.status, CORA_STATUS_FAILURE);
                EXPECT_EQ(done.status_word, CORA_ERROR_CMD_CANCELLED);
                break;
            }
        }
    }
}

// The firmware never answers a soft reset, so the core must complete it with success once the
// command has gone out; 50 ticks with no answer are enough.
TEST(QueuedRequests, ASoftResetCompletesWhenItLeavesForItIsNeverAnswered) {
    SimCore core;
    Req r(0x200000, 0x200007, kSet, 3160);
    ASSERT_EQ(core.issue(r), CORA_STATUS_PENDING);
    core.run(50);
    ASSERT_EQ(core.completions_of(r), 1u);
    EXPECT_EQ(core.completion_of(r)->status, CORA_STATUS_SUCCESS);
    // The reset command went out to the firmware and was 8 bytes long.
    ASSERT_NE(core.last_command(0x00d5), nullptr);
    EXPECT_EQ(core.last_command(0x00d5)->size, 8u);
}

// A request the core answers from its records: no command, no completion.
struct ImmediateCase {
    const char* name;
    ULONG group;
    ULONG sub;
    ULONG action;
    size_t size;
    std::function<void(Req&, SimCore&)> prepare;
    // The status returned straight from issue, since there is no later completion to carry one.
    cora_status status;
    ULONG bytes_done;
    // Runs after issue to read back the filled payload or the adapter and role fields the request
    // changed.
    std::function<void(const Req&, SimCore&)> check;
};

// Each row must return its final status from issue, send no host command and raise no completion
// even after 50 ticks, so its answer comes from what the core already holds.
TEST(ImmediateRequests, AnswerAtOnceWithoutACommand) {
    auto nothing = [](const Req&, SimCore&) {};
    const ImmediateCase cases[] = {
        {"firmware information", 0x50000, 0x50003, kGet, 4548, none, CORA_STATUS_SUCCESS, 16,
         [](const Req& r, SimCore& c) {
             EXPECT_EQ(r.get_u32(4), 0x0E0A0210u);  // the release the firmware reported
             // Bytes 8 to 13 must match the role's current address.
             EXPECT_TRUE(std::equal(r.payload.begin() + 8, r.payload.begin() + 14, c.priv()->curr_addr));
             EXPECT_EQ(r.payload[14], 0x22);  // MCS support byte
         }},
        {"BSS information", 0x50000, 0x50005, kGet, 4548,
         [](Req&, SimCore& c) {
             // Values the BSS row reads back: power level 20 appears at byte 76, and wep_status 0
             // comes back as 1 at byte 92, so the core does not copy the stored field as it is.
             c.priv()->role.max_tx_power_level = 20;
             c.priv()->role.wep_status = 0;
         },
         CORA_STATUS_SUCCESS, 148,
         [](const Req& r, SimCore&) {
             EXPECT_EQ(r.get_u32(4), 1u);  // infrastructure
             // The default core's region code 0x10 and country string "US "; the region get row
             // expects the same pair.
             EXPECT_EQ(r.get_u32(60), 0x10u);
             EXPECT_EQ(std::string(r.payload.begin() + 64, r.payload.begin() + 67), "US ");
             EXPECT_EQ(r.get_u32(72), 1u);   // radio on
             EXPECT_EQ(r.get_u32(76), 20u);  // maximum power
             EXPECT_EQ(r.get_u32(92), 1u);   // WEP in use
         }},
        {"debug information", 0x50000, 0x50006, kGet, 4548, none, CORA_STATUS_SUCCESS, 4548,
         [](const Req& r, SimCore& c) {
             // Spot checks near both ends of the 4548-byte debug block, each copied from a live
             // adapter field.
             EXPECT_EQ(r.get_u32(40), c.adapter->max_tx_buf_size);
             EXPECT_EQ(r.get_u32(4488), c.adapter->dbg.num_cmd_timeout);
         }},
        {"adapter busy", 0x50007, 0, kGet, 1, none, CORA_STATUS_SUCCESS, 0,
         [](const Req& r, SimCore&) { EXPECT_EQ(r.payload[0], 0); }},
        {"radio get", 0x30000, 0x30001, kGet, 20, none, CORA_STATUS_SUCCESS, 0,
         [](const Req& r, SimCore&) { EXPECT_EQ(r.get_u32(4), 1u); }},
        {"radio set to what it is", 0x30000, 0x30001, kSet, 20, [](Req& r, SimCore&) { r.u32(4, 1); },
         CORA_STATUS_SUCCESS, 0, nothing},
        {"bands get", 0x30000, 0x30002, kGet, 20, none, CORA_STATUS_SUCCESS, 0,
         [](const Req& r, SimCore& c) {
             // The get reports config_bands as it stands, with the ad hoc start channel at byte
             // 12.
             EXPECT_EQ(r.get_u32(4), c.adapter->config_bands);
             EXPECT_EQ(r.get_u32(12), 36u);  // a dual-band firmware starts ad hoc networks on channel 36
         }},
        {"bands set", 0x30000, 0x30002, kSet, 20, [](Req& r, SimCore&) { r.u32(4, 0x03).u32(8, 0x02); },
         CORA_STATUS_SUCCESS, 0, [](const Req&, SimCore& c) { EXPECT_EQ(c.adapter->config_bands, 0x03); }},
        {"supported rates", 0x70000, 0x70003, kGet, 36, none, CORA_STATUS_SUCCESS, 36,
         [](const Req& r, SimCore&) { EXPECT_NE(r.payload[4], 0); }},
        {"rate value while disconnected", 0x70000, 0x70001, kGet, 36,
         [](Req& r, SimCore& c) {
             // Selects the rate-value form while disconnected; with config_bands 4 the core
             // answers 12 at byte 12 from its own records, sending nothing.
             r.u32(8, 1);
             c.adapter->config_bands = 4;
         },
         CORA_STATUS_SUCCESS, 16, [](const Req& r, SimCore&) { EXPECT_EQ(r.get_u32(12), 12u); }},
        {"power-save settings get", 0x90000, 0x90006, kGet, 32, none, CORA_STATUS_SUCCESS, 8,
         [](const Req& r, SimCore&) { EXPECT_EQ(r.get_u32(24), 1000u); }},  // delay to power save
        {"deep sleep get", 0x90000, 0x90004, kGet, 32, none, CORA_STATUS_SUCCESS, 0,
         [](const Req& r, SimCore&) { EXPECT_EQ(r.get_u16(4), 0u); }},
        {"deep sleep off while off", 0x90000, 0x90004, kSet, 32, none, CORA_STATUS_SUCCESS, 0, nothing},
        {"WMM enable set", 0xA0000, 0xA0001, kSet, 340, [](Req& r, SimCore&) { r.u8(4, 1); }, CORA_STATUS_SUCCESS,
         8, [](const Req&, SimCore& c) { EXPECT_EQ(c.priv()->role.wmm_required, 1); }},
        {"WMM QoS get", 0xA0000, 0xA0002, kGet, 340, [](Req&, SimCore& c) { c.priv()->role.wmm_qosinfo = 0x0f; },
         CORA_STATUS_SUCCESS, 5, [](const Req& r, SimCore&) { EXPECT_EQ(r.payload[4], 0x0f); }},
        {"WPS session 7 stores 0", 0xB0000, 0xB0001, kSet, 8, [](Req& r, SimCore&) { r.u32(4, 7); },
         CORA_STATUS_SUCCESS, 0, [](const Req&, SimCore& c) { EXPECT_EQ(c.priv()->role.wps_session, 0); }},
        {"WPS session get", 0xB0000, 0xB0001, kGet, 8, [](Req&, SimCore& c) { c.priv()->role.wps_session = 1; },
         CORA_STATUS_SUCCESS, 4, [](const Req& r, SimCore&) { EXPECT_EQ(r.get_u32(4), 1u); }},
        {"802.11d get", 0xD0000, 0xD0001, kGet, 8, none, CORA_STATUS_SUCCESS, 8, nothing},
        {"802.11d set to what it is", 0xD0000, 0xD0001, kSet, 8, none, CORA_STATUS_SUCCESS, 0, nothing},
        {"local power constraint set", 0x110000, 0x110002, kSet, 8, [](Req& r, SimCore&) { r.u8(4, 3); },
         CORA_STATUS_SUCCESS, 0, [](const Req&, SimCore& c) { EXPECT_EQ(c.adapter->local_power_constraint, 3); }},
        {"region get", 0x200000, 0x200002, kGet, 3160, none, CORA_STATUS_SUCCESS, 8,
         [](const Req& r, SimCore&) {
             // Region code and country string of a default core, as in the BSS information row.
             EXPECT_EQ(r.get_u32(8), 0x10u);
             EXPECT_EQ(std::string(r.payload.begin() + 12, r.payload.begin() + 15), "US ");
         }},
        {"region 0x30 set", 0x200000, 0x200002, kSet, 3160, [](Req& r, SimCore&) { r.u32(8, 0x30); },
         CORA_STATUS_SUCCESS, 8, [](const Req&, SimCore& c) { EXPECT_EQ(c.adapter->region_code, 0x30); }},
        {"ARP filter of 4 bytes clears it", 0x200000, 0x200001, kSet, 3160,
         [](Req& r, SimCore& c) {
             // Selector 1 with a 4-byte length empties the stored filter, taking the 20 bytes set
             // here to 0, while the next row keeps 68; bytes_done is 268 in both rows whatever the
             // length.
             r.u32(8, 1).u32(12, 4);
             c.adapter->hs_arp_filter_len = 20;
         },
         CORA_STATUS_SUCCESS, 268, [](const Req&, SimCore& c) { EXPECT_EQ(c.adapter->hs_arp_filter_len, 0u); }},
        {"ARP filter of 68 bytes", 0x200000, 0x200001, kSet, 3160, [](Req& r, SimCore&) { r.u32(8, 1).u32(12, 68); },
         CORA_STATUS_SUCCESS, 268, [](const Req&, SimCore& c) { EXPECT_EQ(c.adapter->hs_arp_filter_len, 68u); }},
        {"hardware state get", 0x200000, 0x200015, kGet, 3160, none, CORA_STATUS_SUCCESS, 8,
         [](const Req& r, SimCore&) { EXPECT_EQ(r.get_u32(8), 0u); }},
        {"RSTT set", 0x200000, 0x20001A, kSet, 3160, [](Req& r, SimCore&) { r.u32(8, 77); }, CORA_STATUS_SUCCESS, 8,
         [](const Req&, SimCore& c) { EXPECT_EQ(c.adapter->rstt_tstt, 77u); }},
        {"TSTT get fails", 0x200000, 0x20001B, kGet, 3160, none, CORA_STATUS_FAILURE, 8, nothing},
        {"NLO hint get", 0x200000, 0x200023, kGet, 3160, [](Req&, SimCore& c) { c.adapter->nlo_hint = 3; },
         CORA_STATUS_SUCCESS, 0, [](const Req& r, SimCore&) { EXPECT_EQ(r.payload[8], 1); }},
        {"NLO hint set", 0x200000, 0x200023, kSet, 3160, none, CORA_STATUS_NOSUPPORT, 0, nothing},
        {"boot status does nothing", 0x200000, 0x200013, kGet, 3160, none, CORA_STATUS_SUCCESS, 0, nothing},
        {"scan parameters get", 0x10000, 0x10005, kGet, 64, none, CORA_STATUS_SUCCESS, 8,
         [](const Req& r, SimCore&) {
             EXPECT_EQ(r.get_u32(4), 1u);     // scan type
             EXPECT_EQ(r.get_u32(12), 2u);    // probes
             EXPECT_EQ(r.get_u32(16), 110u);  // specific scan time
         }},
        {"scan parameters set with zeros", 0x10000, 0x10005, kSet, 64, none, CORA_STATUS_SUCCESS, 8,
         [](const Req&, SimCore& c) { EXPECT_EQ(c.adapter->scan_probes, 2u); }},
        {"MAC address get", 0x20000, 0x20006, kGet, 135216, none, CORA_STATUS_SUCCESS, 10,
         [](const Req& r, SimCore& c) {
             // Bytes 4 to 9 mirror curr_addr, so bytes_done of 10 counts the four leading bytes
             // plus the address.
             EXPECT_TRUE(std::equal(r.payload.begin() + 4, r.payload.begin() + 10, c.priv()->curr_addr));
         }},
        {"role get", 0x20000, 0x20013, kGet, 135216, none, CORA_STATUS_SUCCESS, 0,
         [](const Req& r, SimCore&) { EXPECT_EQ(r.payload[4], 0); }},
    };
    // One fresh core per row, since several prepare callbacks change adapter or role fields that
    // later rows would otherwise read.
    for (const ImmediateCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimCore core;
        Req r(c.group, c.sub, c.action, c.size);
        c.prepare(r, core);
        EXPECT_EQ(core.issue(r), c.status);
        // Checked even on failure: the TSTT get reports 8 bytes done although it fails.
        EXPECT_EQ(r.req.bytes_done, c.bytes_done);
        c.check(r, core);
        // Running afterwards catches a request that returned at once yet also left a command or
        // completion queued behind it.
        core.run(50);
        EXPECT_TRUE(core.os.completions.empty());
        EXPECT_TRUE(core.fw->commands().empty());
    }
}

// Each group is probed one byte short of its minimum and then exactly at it; short, the core must
// answer CORA_STATUS_RESOURCE with bytes_done 0 and bytes_needed set to the minimum.
TEST(RequestDispatch, ShortPayloadsAreAnsweredWithTheBytesNeeded) {
    struct Case {
        ULONG group;
        ULONG minimum;
        bool status_word;  // the power-management group leaves it alone
    };
    // Group 0x50000 is left out here because its minimum depends on the sub-command, which the
    // info table below covers.
    const Case cases[] = {{0x20000, 135216, true}, {0x30000, 20, true},   {0x40000, 8, true},    {0x60000, 84, true},
                          {0x70000, 36, true},     {0x80000, 520, true},  {0x90000, 32, false},  {0xA0000, 340, true},
                          {0xB0000, 8, true},      {0xD0000, 8, true},    {0xE0000, 264, true},  {0x100000, 8, true},
                          {0x110000, 8, true},     {0x120000, 1244, true}, {0x200000, 3160, true}};
    // One core serves every row because no request here reaches the firmware, as the final check
    // confirms.
    SimCore core;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group);
        // group | 1 names the group's first sub-command, e.g. 0x30001 for 0x30000, and the size is
        // one under the minimum, e.g. 19 bytes where 20 are needed.
        Req r(c.group, c.group | 1, kGet, c.minimum - 1);
        // Preset so the checks show what the core writes: bytes_done must be reset to 0, and
        // status_word must change only for groups that set it.
        r.req.bytes_done = 99;
        r.req.status_word = 0x1234;
        EXPECT_EQ(cora_ioctl(core.adapter, &r.req), CORA_STATUS_RESOURCE);
        EXPECT_EQ(r.req.bytes_done, 0u);
        EXPECT_EQ(r.req.bytes_needed, c.minimum);
        EXPECT_EQ(r.req.status_word, c.status_word ? CORA_ERROR_BAD_REQUEST : 0x1234u);
        // At the minimum the group's rule is met and the request reaches its sub-command (the SNMP group sends
        // every sub-command to the firmware, see below).
        if (c.group == 0x40000) continue;
        // group | 0xFF, e.g. 0x300FF, must fail only after the length rule passed it, which
        // bytes_needed 0 confirms.
        Req enough(c.group, c.group | 0xFF, kGet, c.minimum);
        EXPECT_EQ(cora_ioctl(core.adapter, &enough.req), CORA_STATUS_FAILURE);
        EXPECT_EQ(enough.req.bytes_needed, 0u);
    }
    // Per-request minimums inside the information group.
    const std::pair<ULONG, ULONG> info[] = {{0x50001, 64}, {0x50003, 16}, {0x50005, 148}, {0x50006, 4548}};
    // Inside group 0x50000 each sub-command has its own minimum, e.g. 15 bytes are refused for the
    // firmware information request that needs 16.
    for (const auto& [sub, minimum] : info) {
        SCOPED_TRACE(sub);
        Req r(0x50000, sub, kGet, minimum - 1);
        EXPECT_EQ(cora_ioctl(core.adapter, &r.req), CORA_STATUS_RESOURCE);
        EXPECT_EQ(r.req.bytes_needed, minimum);
        EXPECT_EQ(r.req.status_word, CORA_ERROR_BAD_REQUEST);
    }
    // The signal request is tried while connected, the state in which the queued table sends it to
    // the firmware; 25 bytes draw a bytes_needed of 26.
    core.priv()->role.media_connected = 1;
    Req signal(0x50000, 0x50002, kGet, 25);
    EXPECT_EQ(cora_ioctl(core.adapter, &signal.req), CORA_STATUS_RESOURCE);
    EXPECT_EQ(signal.req.bytes_needed, 26u);
    // A short run confirms that no refused request left a command queued.
    core.run(20);
    EXPECT_TRUE(core.fw->commands().empty());
}

// Each row uses a sub-command just past those handled elsewhere in this file, or a group absent
// from the other tables, and must fail at once, with CORA_ERROR_UNKNOWN_REQUEST except in the BSS
// group.
TEST(RequestDispatch, UnknownGroupsAndSubCommandsFail) {
    SimCore core;
    struct Case {
        ULONG group;
        ULONG sub;
        size_t size;
        ULONG status_word;
    };
    const Case cases[] = {
        {0xF0000, 0xF0001, 64, CORA_ERROR_UNKNOWN_REQUEST},
        {0x140000, 0x140001, 64, CORA_ERROR_UNKNOWN_REQUEST},
        {0x30000, 0x30004, 20, CORA_ERROR_UNKNOWN_REQUEST},
        {0x50000, 0x50008, 4548, CORA_ERROR_UNKNOWN_REQUEST},
        {0x60000, 0x60007, 84, CORA_ERROR_UNKNOWN_REQUEST},
        {0x70000, 0x70004, 36, CORA_ERROR_UNKNOWN_REQUEST},
        {0x80000, 0x80003, 520, CORA_ERROR_UNKNOWN_REQUEST},
        {0x90000, 0x90008, 32, CORA_ERROR_UNKNOWN_REQUEST},
        {0xA0000, 0xA0009, 340, CORA_ERROR_UNKNOWN_REQUEST},
        {0xB0000, 0xB0002, 8, CORA_ERROR_UNKNOWN_REQUEST},
        {0xD0000, 0xD0003, 8, CORA_ERROR_UNKNOWN_REQUEST},
        {0xE0000, 0xE0004, 264, CORA_ERROR_UNKNOWN_REQUEST},
        {0x100000, 0x100003, 8, CORA_ERROR_UNKNOWN_REQUEST},
        {0x110000, 0x110003, 8, CORA_ERROR_UNKNOWN_REQUEST},
        {0x130000, 0x130002, 8, CORA_ERROR_UNKNOWN_REQUEST},
        {0x200000, 0x200024, 3160, CORA_ERROR_UNKNOWN_REQUEST},
        {0x20000, 0x2000C, 135216, 0x1234},  // the BSS group leaves the status word alone
        {0x90000, 0x90001, 32, CORA_ERROR_UNKNOWN_REQUEST},  // power save with action 4
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sub);
        // The power-save row uses action 4 instead of get on a sub-command that exists, so its
        // failure comes from the action alone.
        Req r(c.group, c.sub, c.sub == 0x90001 ? 4 : kGet, c.size);
        // Preset so each row shows whether the core wrote the status word or left it alone.
        r.req.status_word = 0x1234;
        EXPECT_EQ(cora_ioctl(core.adapter, &r.req), CORA_STATUS_FAILURE);
        EXPECT_EQ(r.req.status_word, c.status_word);
    }
    core.run(20);
    EXPECT_TRUE(core.fw->commands().empty());
}

// A get of the scan group lends the core's table (or the current network) as the entry count at byte 4 and the
// address at byte 8, whatever scan sub-command it names; a payload without room for the address is refused.
TEST(RequestDispatch, ScanGetsLendTheTableByCountAndAddress) {
    SimCore core;
    // A count of 3 at byte 4 can only come from this field, so a missing copy cannot pass as a
    // zeroed payload.
    core.adapter->num_in_scan_table = 3;
    // Three scan sub-commands lend the scan table, while 0x10006 lends the first role's current
    // BSS parameters instead.
    for (ULONG sub : {0x10001u, 0x10003u, 0x10007u, 0x10006u}) {
        SCOPED_TRACE(sub);
        Req r(0x10000, sub, kGet, 16);
        ASSERT_EQ(cora_ioctl(core.adapter, &r.req), CORA_STATUS_SUCCESS);
        EXPECT_EQ(r.get_u32(4), 3u);
        void* address = nullptr;
        // Read with memcpy because byte 8 of the payload need not be aligned for a pointer.
        std::memcpy(&address, r.payload.data() + 8, sizeof address);
        void* lent = sub == 0x10006 ? static_cast<void*>(&core.adapter->priv[0]->role.curr_bss_params)
                                    : static_cast<void*>(core.adapter->scan_table);
        EXPECT_EQ(address, lent);
        // 8 + sizeof(void*), e.g. 16 with 8-byte pointers, which is why these payloads are 16
        // bytes.
        EXPECT_EQ(r.req.bytes_done, 8u + sizeof(void*));
    }
    // One byte short of that, e.g. 15 with 8-byte pointers, is refused with CORA_STATUS_FAILURE
    // and CORA_ERROR_BAD_REQUEST, not the RESOURCE answer of the group length rule.
    Req short_one(0x10000, 0x10001, kGet, 8 + sizeof(void*) - 1);
    EXPECT_EQ(cora_ioctl(core.adapter, &short_one.req), CORA_STATUS_FAILURE);
    EXPECT_EQ(short_one.req.status_word, CORA_ERROR_BAD_REQUEST);
}

// Sub-commands a group does not know answer unknown.
TEST(RequestDispatch, RequestsOfLaterWorkAnswerUnknown) {
    SimCore core;
    // Two sub-commands of group 0x60000 that must answer unknown even with a 4548-byte payload.
    const std::pair<ULONG, ULONG> later[] = {{0x60000, 0x60007}, {0x60000, 0x60009}};
    for (const auto& [group, sub] : later) {
        SCOPED_TRACE(sub);
        Req r(group, sub, kGet, 4548);
        EXPECT_EQ(cora_ioctl(core.adapter, &r.req), CORA_STATUS_FAILURE);
        EXPECT_EQ(r.req.status_word, CORA_ERROR_UNKNOWN_REQUEST);
    }
    // A set of 0x20001 also fails at once; only its status is checked, since the BSS group leaves
    // the status word alone.
    Req start(0x20000, 0x20001, kSet, 135216);
    EXPECT_EQ(cora_ioctl(core.adapter, &start.req), CORA_STATUS_FAILURE);
}

TEST(RequestRules, AnUnknownSnmpSubCommandAsksTheFirmwareForObjectZero) {
    SimCore core;
    Req r(0x40000, 0x40004, kSet, 8);
    r.u32(4, 55);
    // Unlike the refusals below, an SNMP sub-command the core has no object for is still queued
    // and sent.
    ASSERT_EQ(core.issue(r), CORA_STATUS_PENDING);
    core.run(50);
    const wlan_fw::ReceivedCommand* sent = core.last_command(0x0016);
    ASSERT_NE(sent, nullptr);
    // Neither object nor value nor even the set action goes out for an object the core does not know.
    EXPECT_EQ(sent->bytes, (std::vector<std::uint8_t>{0x16, 0x00, 0x0e, 0x00, sent->bytes[4], sent->bytes[5], 0x00,
                                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    ASSERT_EQ(core.completions_of(r), 1u);
    // The firmware's error result surfaces as status word 3, as with an armed error fault in the
    // first test.
    EXPECT_EQ(core.completion_of(r)->status_word, 3u);
    EXPECT_EQ(core.fw->take_protocol_errors().size(), 1u);  // the firmware reports the command it could not read
}

// Each row is refused inside issue: the status and status word come back at once, and after 50
// ticks the firmware has received nothing and no completion was raised.
TEST(RequestRules, RefusalsKeepTheFirmwareOutOfIt) {
    struct Case {
        const char* name;
        ULONG group;
        ULONG sub;
        ULONG action;
        size_t size;
        std::function<void(Req&, SimCore&)> prepare;
        cora_status status;
        ULONG status_word;
    };
    const Case cases[] = {
        {"radio switched while connected", 0x30000, 0x30001, kSet, 20,
         [](Req& r, SimCore& c) {
             // Switching the radio off is refused while connected; the queued table shows radio
             // off sent while disconnected.
             r.u32(4, 0);
             c.priv()->role.media_connected = 1;
         },
         CORA_STATUS_FAILURE, CORA_ERROR_UNKNOWN_REQUEST},
        {"signal while disconnected", 0x50000, 0x50002, kGet, 4548, none, CORA_STATUS_FAILURE,
         CORA_ERROR_UNKNOWN_REQUEST},
        {"ad hoc band the firmware lacks", 0x30000, 0x30002, kSet, 20,
         [](Req& r, SimCore& c) {
             // With fw_bands 0x03 an ad hoc band value of 0x04 shares no bit with what the
             // firmware has, so the set is refused.
             c.adapter->fw_bands = 0x03;
             r.u32(4, 0x01).u32(8, 0x04);
         },
         CORA_STATUS_FAILURE, CORA_ERROR_BAD_REQUEST},
        {"ad hoc channel not in the band", 0x30000, 0x30002, kSet, 20,
         [](Req& r, SimCore&) { r.u32(4, 0x03).u32(8, 0x02).u32(12, 36); }, CORA_STATUS_INVAL,
         CORA_ERROR_BAD_REQUEST},
        {"antenna 0xFFFF with one antenna", 0x30000, 0x30003, kSet, 20,
         [](Req& r, SimCore& c) {
             // 0xFFFF is refused when the adapter reports one antenna; the next row shows antenna
             // 3 refused on a default core.
             r.u32(4, 0xFFFF);
             c.adapter->number_of_antennas = 1;
         },
         CORA_STATUS_FAILURE, CORA_ERROR_BAD_REQUEST},
        {"antenna 3 of 2", 0x30000, 0x30003, kSet, 20, [](Req& r, SimCore&) { r.u32(4, 3); }, CORA_STATUS_FAILURE,
         CORA_ERROR_BAD_REQUEST},
        {"fixed rate 11 Mb/s on 5 GHz only", 0x70000, 0x70001, kSet, 36,
         [](Req& r, SimCore& c) {
             // Byte 8 selects a fixed rate and byte 12 gives it; with config_bands 4 the core
             // refuses that rate instead of sending it.
             r.u32(8, 1).u32(12, 0x16);
             c.adapter->config_bands = 0x04;
         },
         CORA_STATUS_FAILURE, CORA_ERROR_BAD_REQUEST},
        {"rate index 21 on one stream", 0x70000, 0x70001, kSet, 36,
         [](Req& r, SimCore& c) {
             // With usr_dev_mcs_support 0x11 index 21 is refused, while index 45 in the next row
             // is refused on a default core.
             r.u32(12, 21);
             c.adapter->usr_dev_mcs_support = 0x11;
         },
         CORA_STATUS_FAILURE, CORA_ERROR_BAD_REQUEST},
        {"rate index 45, past the bitmap", 0x70000, 0x70001, kSet, 36, [](Req& r, SimCore&) { r.u32(12, 45); },
         CORA_STATUS_FAILURE, CORA_ERROR_BAD_REQUEST},
        {"supported rates set", 0x70000, 0x70003, kSet, 36, none, CORA_STATUS_FAILURE, CORA_ERROR_UNKNOWN_REQUEST},
        {"fixed power one above the maximum", 0x80000, 0x80001, kSet, 520,
         [](Req& r, SimCore& c) {
             // Taken from the live role, so the row stays one above whatever maximum the core
             // starts with.
             r.u32(8, static_cast<ULONG>(c.priv()->role.max_tx_power_level) + 1);
         },
         CORA_STATUS_FAILURE, CORA_ERROR_BAD_REQUEST},
        {"per-group power type 1 with 0xFE", 0x80000, 0x80002, kSet, 520,
         [](Req& r, SimCore&) { r.u32(4, 1).u32(8, 0xFE); }, CORA_STATUS_FAILURE, CORA_ERROR_BAD_REQUEST},
        {"per-group power at 40 MHz for OFDM", 0x80000, 0x80002, kSet, 520,
         [](Req& r, SimCore&) { r.u32(4, 2).u32(8, 0x80 | 5); }, CORA_STATUS_FAILURE, CORA_ERROR_CMD_REJECTED},
        {"per-group power of type 3", 0x80000, 0x80002, kSet, 520, [](Req& r, SimCore&) { r.u32(4, 3); },
         CORA_STATUS_FAILURE, CORA_ERROR_BAD_REQUEST},
        {"register type 6", 0xE0000, 0xE0001, kSet, 264, [](Req& r, SimCore&) { r.u32(4, 6); }, CORA_STATUS_FAILURE,
         CORA_ERROR_UNKNOWN_REQUEST},
        {"interface control get", 0x100000, 0x100002, kGet, 8, none, CORA_STATUS_FAILURE, CORA_ERROR_UNKNOWN_REQUEST},
        {"channel check on 2.4 GHz", 0x110000, 0x110001, kSet, 8,
         [](Req&, SimCore& c) { c.adapter->adhoc_start_band = 0x03; }, CORA_STATUS_FAILURE, 0},
        {"region 0x31", 0x200000, 0x200002, kSet, 3160, [](Req& r, SimCore&) { r.u32(8, 0x31); }, CORA_STATUS_FAILURE,
         CORA_ERROR_BAD_REQUEST},
        {"ARP filter of 69 bytes", 0x200000, 0x200001, kSet, 3160, [](Req& r, SimCore&) { r.u32(8, 1).u32(12, 69); },
         CORA_STATUS_FAILURE, CORA_ERROR_BAD_REQUEST},
        {"IE of unknown type", 0x200000, 0x200001, kSet, 3160, [](Req& r, SimCore&) { r.u32(8, 2); },
         CORA_STATUS_FAILURE, CORA_ERROR_BAD_REQUEST},
        {"generic IE the security code refuses: 256 bytes do not fit its buffer", 0x200000, 0x200001, kSet, 3160,
         [](Req& r, SimCore&) { r.u32(8, 0).u32(12, 256); }, CORA_STATUS_FAILURE, CORA_ERROR_BAD_REQUEST},
        {"network monitor while connected", 0x200000, 0x200018, kSet, 3160,
         [](Req&, SimCore& c) { c.priv()->role.media_connected = 1; }, CORA_STATUS_FAILURE,
         CORA_ERROR_UNKNOWN_REQUEST},
        {"init/shutdown selector 3", 0x200000, 0x20000B, kSet, 3160, [](Req& r, SimCore&) { r.u32(8, 3); },
         CORA_STATUS_FAILURE, CORA_ERROR_BAD_REQUEST},
        {"vendor IE slot 8", 0x200000, 0x200009, kSet, 3160, [](Req& r, SimCore&) { r.u32(8, 8).u32(12, 1); },
         CORA_STATUS_FAILURE, CORA_ERROR_BAD_REQUEST},
        {"hardware state 8", 0x200000, 0x200015, kSet, 3160, [](Req& r, SimCore&) { r.u32(8, 8); },
         CORA_STATUS_FAILURE, CORA_ERROR_BAD_REQUEST},
        {"code upgrade block longer than the payload", 0x130000, 0x130001, kSet, 64,
         [](Req& r, SimCore&) { r.u32(4, 57); }, CORA_STATUS_FAILURE, CORA_ERROR_BAD_REQUEST},
        {"code upgrade block longer than a command", 0x130000, 0x130001, kSet, 4096,
         [](Req& r, SimCore&) { r.u32(4, 2041); }, CORA_STATUS_FAILURE, CORA_ERROR_BAD_REQUEST},
        {"host sleep while U-APSD is on", 0x90000, 0x90002, kSet, 32,
         [](Req& r, SimCore& c) {
             // Selector 1 with 1 at byte 8 is refused while sleep_period is 20, the state the row
             // names as U-APSD on.
             r.u32(4, 1).u32(8, 1);
             c.adapter->sleep_period = 20;
         },
         CORA_STATUS_FAILURE, CORA_ERROR_UNKNOWN_REQUEST},
        {"system clock list of 17", 0x200000, 0x200006, kSet, 3160, [](Req& r, SimCore&) { r.u16(12, 17); },
         CORA_STATUS_FAILURE, CORA_ERROR_CMD_SEND_FAILED},
        {"authorized devices beyond a command", 0x200000, 0x200012, kSet, 3160, [](Req& r, SimCore&) { r.u16(8, 340); },
         CORA_STATUS_FAILURE, CORA_ERROR_CMD_SEND_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh core per row, since prepare callbacks change adapter and role fields.
        SimCore core;
        Req r(c.group, c.sub, c.action, c.size);
        c.prepare(r, core);
        EXPECT_EQ(core.issue(r), c.status);
        // Compared for every row, including 0 for the channel check, whose refusal leaves the word
        // unset.
        EXPECT_EQ(r.req.status_word, c.status_word);
        core.run(50);
        EXPECT_TRUE(core.os.completions.empty());
        EXPECT_TRUE(core.fw->commands().empty());
    }
}


// The busy flag at payload byte 0 follows the command queue: 1 while a queued request has not gone
// out, 0 once the simulation has run it through.
TEST(AdapterBusy, BusyWhileACommandWaitsAndIdleAfterwards) {
    SimCore core;
    Req log(0x50000, 0x50001, kGet, 4548);
    ASSERT_EQ(cora_ioctl(core.adapter, &log.req), CORA_STATUS_PENDING);  // queued, not yet sent
    Req busy(0x50007, 0, kGet, 1);
    EXPECT_EQ(cora_ioctl(core.adapter, &busy.req), CORA_STATUS_SUCCESS);
    EXPECT_EQ(busy.payload[0], 1);
    core.os.kick();
    core.run(50);
    // A stale 7 shows the second query writes the byte rather than leaving it as it was.
    busy.payload[0] = 7;
    EXPECT_EQ(cora_ioctl(core.adapter, &busy.req), CORA_STATUS_SUCCESS);
    EXPECT_EQ(busy.payload[0], 0);
    // A zero-length busy query with a null payload is rejected as invalid rather than answered.
    Req no_payload(0x50007, 0, kGet, 0);
    no_payload.req.payload = nullptr;
    EXPECT_EQ(cora_ioctl(core.adapter, &no_payload.req), CORA_STATUS_INVAL);
}

// A scan-parameter set copies each non-zero field into the adapter and keeps the earlier value for
// a zero one, then two scan requests show the unsent and blocked paths.
TEST(ScanParameters, NonZeroValuesAreStoredAndTheBackgroundScanNeedsItsCommand) {
    SimCore core;
    Req set(0x10000, 0x10005, kSet, 64);
    // Type 2 at byte 4, probes 3 at byte 12 and passive time 140 at byte 24; fields left at zero,
    // such as the one feeding scan_mode, keep their earlier values.
    set.u32(4, 2).u32(12, 3).u32(24, 140);
    EXPECT_EQ(core.issue(set), CORA_STATUS_SUCCESS);
    EXPECT_EQ(core.adapter->scan_type, 2);
    EXPECT_EQ(core.adapter->scan_mode, 3u);  // 0 kept what was there
    EXPECT_EQ(core.adapter->scan_probes, 3u);
    EXPECT_EQ(core.adapter->passive_scan_time, 140u);
    // A background scan whose record is shorter than the enabled form needs fails as unsent, not as pending.
    Req background(0x10000, 0x10009, kSet, 64);
    // Only byte 4 is set, leaving the record shorter than the enabled background scan needs, so
    // the command is never sent.
    background.u8(4, 1);
    EXPECT_EQ(core.issue(background), CORA_STATUS_FAILURE);
    EXPECT_EQ(background.req.status_word, CORA_ERROR_CMD_SEND_FAILED);
    // A scan request while the association blocks scans answers at once with a scan report.
    core.priv()->role.scan_block = 1;
    Req blocked(0x10000, 0x10001, kSet, 64);
    EXPECT_EQ(core.issue(blocked), CORA_STATUS_SUCCESS);
    EXPECT_EQ(core.os.events.back().id, CORA_EVENT_ID_DRV_SCAN_REPORT);
}

}  // namespace core_requests_test
