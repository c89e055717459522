// Simulated firmware: command framing, interfaces, sequence numbers and the one-command-at-a-time rule.
#include <string>
#include <vector>

#include "devices/wlan_fw_fixture.h"

namespace wlan_fw_test {
namespace wlan_fw_framing_test {

// result is checked only when answered is set. recorded says whether the transfer should join
// commands().
struct FramingCase {
    const char* name;
    std::vector<std::uint8_t> transfer;
    bool answered;
    std::uint16_t result;  // when answered
    bool recorded;
    const char* error;
};

class FirmwareFramingTest : public FirmwareTest, public ::testing::WithParamInterface<FramingCase> {};

// What cannot be read as a command is reported; what has a header is recorded and answered with an error.
TEST_P(FirmwareFramingTest, BadTransferIsReported) {
    const FramingCase& c = GetParam();
    init();
    const std::size_t answers = in.size();
    const std::size_t recorded = fw->commands().size();
    fw->handle_host_command(c.transfer);
    EXPECT_EQ(in.size(), answers + (c.answered ? 1 : 0));
    // An answer must also carry a size field equal to its length behind the type word.
    if (c.answered && in.size() > answers) {
        const Response r = take_response(in.back());
        EXPECT_EQ(r.result(), c.result);
        EXPECT_EQ(r.size(), r.bytes.size());
    }
    EXPECT_EQ(fw->commands().size(), recorded + (c.recorded ? 1 : 0));
    expect_errors({c.error});
}

// Writes the header fields exactly as given, with no consistency between size and body, so headers
// can be built wrong on purpose.
std::vector<std::uint8_t> command_bytes(std::uint32_t type, std::uint16_t code, std::uint16_t size, std::uint16_t seq,
                                        std::uint16_t result, std::size_t body) {
    return Bytes{}.u32(type).u16(code).u16(size).u16(seq).u16(result).zeros(body);
}

// Transfers without a whole header are neither answered nor recorded. For example, 14 is claimed
// against 8 + 2 = 10 bytes, and 2056 matches 8 + 2048 bytes but exceeds the 2048 limit. Sequence
// 0x3005 names bss_type 3. A nonzero result word is reported, but the command still succeeds.
INSTANTIATE_TEST_SUITE_P(
    Transfers, FirmwareFramingTest,
    ::testing::Values(FramingCase{"no_type_word", {0xCE, 0xFA, 0x0D}, false, 0, false, "holds no type word"},
                      FramingCase{"event_type_word", command_bytes(kTypeEvent, 0x00a9, 8, 0x0005, 0, 0), false, 0,
                                  false, "type word 0xbeefface"},
                      FramingCase{"header_cut", Bytes{}.u32(kTypeCommand).u16(0x00a9).u16(8).u16(5), false, 0, false,
                                  "no whole header"},
                      FramingCase{"size_overruns_transfer", command_bytes(kTypeCommand, 0x001e, 14, 0x0005, 0, 2), true,
                                  kResultMalformed, true, "size field 14 but 10 bytes"},
                      FramingCase{"size_short_of_transfer", command_bytes(kTypeCommand, 0x001e, 12, 0x0005, 0, 6), true,
                                  kResultMalformed, true, "size field 12 but 14 bytes"},
                      FramingCase{"size_below_header", command_bytes(kTypeCommand, 0x001e, 4, 0x0005, 0, 0), true,
                                  kResultMalformed, true, "size field 4"},
                      FramingCase{"longer_than_buffer", command_bytes(kTypeCommand, 0x001e, 2056, 0x0005, 0, 2048),
                                  true, kResultMalformed, true, "at most 2048"},
                      FramingCase{"response_bit", command_bytes(kTypeCommand, 0x80a9, 8, 0x0005, 0, 0), true,
                                  kResultMalformed, true, "response bit"},
                      FramingCase{"result_word", command_bytes(kTypeCommand, 0x00a9, 8, 0x0005, 3, 0), true,
                                  kResultSuccess, true, "result word 0x0003"},
                      FramingCase{"unknown_interface", command_bytes(kTypeCommand, 0x00a9, 8, 0x3005, 0, 0), true,
                                  kResultFailure, true, "names no interface (bss_type 3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FirmwareTest, ZeroLengthTransferCarriesNothing) {
    // Empty transfers on either endpoint are ignored without any protocol error.
    fw->handle_host_command({});
    fw->handle_bulk_out(kDataOutEndpoint, {});
    EXPECT_TRUE(in.empty());
    EXPECT_TRUE(fw->commands().empty());
}

TEST_F(FirmwareTest, CommandBeforeInitIsRefused) {
    // 0x0003 is GET_HW_SPEC, given 55 zero bytes as its body.
    EXPECT_EQ(send(0x0003, Bytes{}.zeros(55)).result(), kResultFailure);
    expect_errors({"GET_HW_SPEC before INIT"});
    init();
    EXPECT_EQ(send(0x0003, Bytes{}.zeros(55)).result(), kResultSuccess);
}

TEST_F(FirmwareTest, AnswersCarryTheInterfaceOfTheCommand) {
    init();
    for (const InterfaceState& iface : fw->state().interfaces) {
        const auto transfer = frame(0x0028, Bytes{}.u16(0x0001).u16(0), iface.bss_type, iface.bss_num);
        const Response r = send_raw(transfer);
        // The answer echoes the command's whole sequence word, so its interface bits match the
        // command's interface.
        EXPECT_EQ(r.sequence(), ByteReader(transfer).u16(kTypeWordSize + 4));
        EXPECT_EQ(sequence_bss_type(r.sequence()), iface.bss_type);
        EXPECT_EQ(sequence_bss_num(r.sequence()), iface.bss_num);
    }
}

TEST_F(FirmwareTest, SequenceCounterMustAdvance) {
    init();
    // The next command repeats the previous counter. It is still answered with success, but the
    // repeat is reported.
    --counter;  // the host forgot to count
    EXPECT_EQ(send(0x0028, Bytes{}.u16(1).u16(0)).result(), kResultSuccess);
    expect_errors({"sequence counter"});
    // The counter wraps from 0xff to 0x00 without complaint.
    counter = 0xfe;
    // These carry counters 0xff and 0x00; the wrap raises no error, or TearDown would fail.
    send(0x0028, Bytes{}.u16(1).u16(0));
    send(0x0028, Bytes{}.u16(1).u16(0));
    EXPECT_EQ(counter, 0x00);
}

// The host sends the next command only after the answer, or after its 10-second command timer ran out.
TEST_F(FirmwareTest, CommandWhileAnotherIsUnansweredIsReported) {
    init();
    fw->add_fault(CommandFault{0x001e, 1, 1, FaultKind::silent});
    fw->handle_host_command(frame(0x001e, Bytes{}.u16(kActGet).u16(0)));
    // One millisecond short of the host's 10-second timer, the next command counts as overlapping
    // the silent one.
    machine.advance(9'999 * host::kNsPerMs);
    send(0x0028, Bytes{}.u16(1).u16(0));
    expect_errors({"sent while command 0x001e is still unanswered"});

    fw->add_fault(CommandFault{0x001e, 1, 1, FaultKind::silent});
    fw->handle_host_command(frame(0x001e, Bytes{}.u16(kActGet).u16(0)));
    // At exactly 10 s the overlap is no longer reported.
    machine.advance(10'000 * host::kNsPerMs);
    send(0x0028, Bytes{}.u16(1).u16(0));
    EXPECT_TRUE(fw->protocol_errors().empty());
}

TEST_F(FirmwareTest, CommandListKeepsEveryHeaderInOrder) {
    init();
    // Unsupported command 0x0015 with a 2-byte body, framed by hand with the next counter.
    fw->handle_host_command(command_bytes(kTypeCommand, 0x0015, 10, sequence_word(++counter, 0, 0), 0, 2));
    send(0x0028, Bytes{}.u16(1).u16(0), kBssTypeMicroAp, 0);
    // Its errors are dropped unchecked so TearDown does not report them.
    fw->take_protocol_errors();
    const auto& list = fw->commands();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].code, 0x00a9);
    EXPECT_EQ(list[1].code, 0x0015);
    EXPECT_EQ(list[1].result, kResultUnsupported);
    EXPECT_EQ(list[2].code, 0x0028);
    EXPECT_EQ(list[2].action, 0x0001);
    EXPECT_EQ(sequence_bss_type(list[2].sequence), kBssTypeMicroAp);
    // A record keeps the header and body without the type word: 8 + 4 bytes.
    EXPECT_EQ(list[2].bytes.size(), 12u);
    EXPECT_EQ(fw->command_codes(), (std::vector<std::uint16_t>{0x00a9, 0x0015, 0x0028}));
}

}  // namespace wlan_fw_framing_test
}  // namespace wlan_fw_test
