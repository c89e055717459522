// Simulated firmware: the fault plan (late, silent, error result and malformed answers) and its counting.
#include <functional>
#include <string>
#include <vector>

#include "devices/wlan_fw_fixture.h"

namespace wlan_fw_test {
namespace wlan_fw_faults_test {

// The body used for GET on command 0x001e: the action word, then two zero words.
const std::vector<std::uint8_t> kPowerGet = Bytes{}.u16(kActGet).u16(0).u16(0);

struct MalformedAnswerCase {
    const char* name;
    CommandFault fault;
    // check receives the mangled answer transfer, including its type word, and the sequence word
    // the command carried.
    std::function<void(const std::vector<std::uint8_t>& transfer, std::uint16_t sequence)> check;
};

class FirmwareAnswerFaultTest : public FirmwareTest, public ::testing::WithParamInterface<MalformedAnswerCase> {};

// A malformed answer still comes from a command that was carried out.
TEST_P(FirmwareAnswerFaultTest, AnswerIsMangledAsPlanned) {
    const MalformedAnswerCase& c = GetParam();
    init();
    fw->add_fault(c.fault);
    // The SET to power 12 lets the test confirm, through tx_power, that the command still took
    // effect.
    const auto transfer = frame(0x001e, Bytes{}.u16(kActSet).u16(12).u16(0));
    fw->handle_host_command(transfer);
    // One answer came from init and one from this command.
    ASSERT_EQ(in.size(), 2u);
    // The command's sequence word sits behind the type word, code and size, at kTypeWordSize + 4.
    c.check(in.back().bytes, ByteReader(transfer).u16(kTypeWordSize + 4));
    EXPECT_EQ(fw->state().tx_power, 12);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FirmwareAnswerFaultTest,
    ::testing::Values(
        MalformedAnswerCase{"too_short", CommandFault{0x001e, 1, 1, FaultKind::too_short, 0, 0, 7},
                            [](const auto& t, std::uint16_t) {
                                // Seven bytes keep the 4-byte type word and the code 0x801e, which
                                // has the response bit 0x8000 set, but only half of the size
                                // field.
                                ASSERT_EQ(t.size(), 7u);
                                EXPECT_EQ(ByteReader(t).u32(0), kTypeCommand);
                                EXPECT_EQ(ByteReader(t).u16(4), 0x801e);
                            }},
        MalformedAnswerCase{"size_overrun", CommandFault{0x001e, 1, 1, FaultKind::size_overrun, 0, 0, 0, 100},
                            [](const auto& t, std::uint16_t) {
                                // The transfer keeps the real answer's length, while its size
                                // field claims 100 more bytes than are there.
                                ASSERT_EQ(t.size(), kTypeWordSize + kRfTxPowerSize);
                                EXPECT_EQ(ByteReader(t).u16(6), kRfTxPowerSize + 100);
                            }},
        MalformedAnswerCase{
            "wrong_sequence", CommandFault{0x001e, 1, 1, FaultKind::wrong_sequence},
            [](const auto& t, std::uint16_t sequence) { EXPECT_EQ(ByteReader(t).u16(8), sequence ^ 0x0F0F); }},
        MalformedAnswerCase{"no_response_bit", CommandFault{0x001e, 1, 1, FaultKind::no_response_bit},
                            [](const auto& t, std::uint16_t) { EXPECT_EQ(ByteReader(t).u16(4), 0x001e); }},
        MalformedAnswerCase{"oversize", CommandFault{0x001e, 1, 1, FaultKind::oversize},
                            [](const auto& t, std::uint16_t) {
                                // The size field is one over kMaxCommandSize. Byte 14 of the
                                // transfer is header offset 10, where the answer echoes the
                                // requested power of 12.
                                ASSERT_EQ(t.size(), kTypeWordSize + kMaxCommandSize + 1);
                                EXPECT_EQ(ByteReader(t).u16(6), kMaxCommandSize + 1);
                                EXPECT_EQ(ByteReader(t).u16(14), 12);  // the real answer is still in front
                            }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FirmwareTest, LateAnswerWaitsOnTheVirtualClock) {
    init();
    // The fifth value is the delay in nanoseconds. Here the answer is held back for 250 ms of
    // virtual time.
    fw->add_fault(CommandFault{0x001e, 1, 1, FaultKind::late, 250 * host::kNsPerMs});
    fw->handle_host_command(frame(0x001e, kPowerGet));
    // Only init's answer has arrived; the late one waits as a scheduled transfer.
    EXPECT_EQ(in.size(), 1u);
    EXPECT_EQ(fw->scheduled_transfers(), 1u);
    machine.advance(249 * host::kNsPerMs);
    EXPECT_EQ(in.size(), 1u);
    machine.advance(1 * host::kNsPerMs);
    ASSERT_EQ(in.size(), 2u);
    // The answer is stamped with the machine clock at delivery, exactly 250 ms.
    EXPECT_EQ(in.back().time_ns, 250 * host::kNsPerMs);
    EXPECT_EQ(take_response(in.back()).code(), 0x801e);
    EXPECT_EQ(fw->scheduled_transfers(), 0u);
    // Answered: the next command is in order.
    send(0x001e, kPowerGet);
}

TEST_F(FirmwareTest, LateAnswerAfterTheHostGaveUpStillArrives) {
    init();
    fw->add_fault(CommandFault{0x001e, 1, 1, FaultKind::late, 12'000 * host::kNsPerMs});
    fw->handle_host_command(frame(0x001e, kPowerGet));
    // Ten seconds is the host's command timer, so the next command is not reported as sent while
    // 0x001e was unanswered.
    machine.advance(10'000 * host::kNsPerMs);
    send(0x0028, Bytes{}.u16(1).u16(0));  // the host moved on after its timer
    machine.run_until_idle();
    // The transfers are init's answer, the 0x0028 answer, and last the late 0x801e answer
    // delivered by run_until_idle.
    ASSERT_EQ(in.size(), 3u);
    EXPECT_EQ(take_response(in.back()).code(), 0x801e);
}

TEST_F(FirmwareTest, SilentFaultDropsTheCommandUnheard) {
    init();
    fw->add_fault(CommandFault{0x0028, 1, 1, FaultKind::silent});
    // The body's first word, 0x0013, is the action.
    fw->handle_host_command(frame(0x0028, Bytes{}.u16(0x0013).u16(0)));
    machine.run_until_idle();
    EXPECT_EQ(in.size(), 1u);
    EXPECT_EQ(fw->commands().back().code, 0x0028);  // still recorded as received
    EXPECT_FALSE(fw->state().interfaces[0].mac_control);
}

TEST_F(FirmwareTest, ErrorResultRefusesWithoutChangingState) {
    init();
    // The sixth value is the result word the refused answer carries.
    fw->add_fault(CommandFault{0x00d9, 1, 1, FaultKind::error_result, 0, 0x0017});
    const Response r = send(0x00d9, Bytes{}.u16(kActSet).u16(4096));
    EXPECT_EQ(r.code(), 0x80d9);
    EXPECT_EQ(r.result(), 0x0017);
    // Header offset 10 holds the echoed body's second word, the 4096 the command asked for.
    // tx_buf_size keeps its 2048.
    EXPECT_EQ(r.u16(10), 4096);  // the command, echoed
    EXPECT_EQ(fw->state().tx_buf_size, 2048);
}

TEST_F(FirmwareTest, FaultsCountMatchingCommandsFromTheNth) {
    init();
    // The first fault hits the 2nd and 3rd 0x001e commands. The second fault has no code, so it
    // matches every command, and it hits the 4th one once. Both count only commands sent after
    // they were added, not init.
    fw->add_fault(CommandFault{0x001e, 2, 2, FaultKind::error_result});
    fw->add_fault(CommandFault{std::nullopt, 4, 1, FaultKind::no_response_bit});
    std::vector<std::uint16_t> codes;
    std::vector<std::uint16_t> results;
    for (int i = 0; i < 3; ++i) {
        for (std::uint16_t code : {std::uint16_t{0x001e}, std::uint16_t{0x007f}}) {
            const Response r = send(code, code == 0x001e ? kPowerGet : std::vector<std::uint8_t>(Bytes{}.u16(0)));
            codes.push_back(r.code());
            results.push_back(r.result());
        }
    }
    // 0x001e: answered, refused, refused; any command: the fourth comes back without the response bit.
    EXPECT_EQ(results, (std::vector<std::uint16_t>{0, 0, kResultFailure, 0, kResultFailure, 0}));
    EXPECT_EQ(codes, (std::vector<std::uint16_t>{0x801e, 0x807f, 0x801e, 0x007f, 0x801e, 0x807f}));
}

TEST_F(FirmwareTest, EveryFaultFromTheNthWithCountZero) {
    init();
    // A count of 0 means the fault applies to every matching command from the 2nd on, until
    // clear_faults removes it.
    fw->add_fault(CommandFault{0x007f, 2, 0, FaultKind::error_result});
    EXPECT_EQ(send(0x007f, Bytes{}.u16(0)).result(), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(send(0x007f, Bytes{}.u16(0)).result(), kResultFailure);
    fw->clear_faults();
    EXPECT_EQ(send(0x007f, Bytes{}.u16(0)).result(), 0);
}

TEST_F(FirmwareTest, AnswerLatencyDelaysEveryAnswer) {
    FirmwareConfig config;
    config.answer_latency_ns = 40 * host::kNsPerUs;
    // make replaces the firmware built by SetUp with one using this latency.
    make(config);
    // 0x00a9 is the init command, sent directly so its answer stays delayed.
    fw->handle_host_command(frame(0x00a9, {}));
    fw->raise_event(0x0035, 0, 0);
    ASSERT_EQ(in.size(), 1u);  // the event goes out at once, the answer after the latency
    EXPECT_EQ(ByteReader(in[0].bytes).u32(0), kTypeEvent);
    machine.run_until_idle();
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[1].time_ns, 40 * host::kNsPerUs);
}

TEST_F(FirmwareTest, DestroyedFirmwareLeavesNoEventBehind) {
    init();
    fw->add_fault(CommandFault{0x001e, 1, 1, FaultKind::late, host::kNsPerMs});
    fw->handle_host_command(frame(0x001e, kPowerGet));
    EXPECT_EQ(machine.pending_events(), 1u);
    // Destroying the firmware cancels its pending late answer on the machine.
    fw.reset();
    EXPECT_EQ(machine.pending_events(), 0u);
    // A new firmware is built because TearDown reads fw.
    make();
}

}  // namespace wlan_fw_faults_test
}  // namespace wlan_fw_test
