// The host program's transcript: stable addresses, status names in trace text, expected and unexpected error lines,
// JSON lines and flag masks by bit.
#include <gtest/gtest.h>

#include <sstream>

#include "transcript.h"
#include "value_names.h"

namespace {

TEST(TranscriptText, AddressesBecomeStableNamesInOrderOfFirstSight) {
    std::ostringstream out;
    tools::Transcript transcript(out, {}, "s");
    EXPECT_EQ(transcript.stable("a 0x558432d4d3e8 b 0x7ffd12345678 a 0x558432d4d3e8"), "a @1 b @2 a @1");
    // Values of 32 bits and less stay: registers, statuses and masks are not addresses.
    EXPECT_EQ(transcript.stable("mask 0x40000004 reg 0xe0000000 9 digits 0x100000000"), "mask 0x40000004 reg "
                                                                                        "0xe0000000 9 digits @3");
}

TEST(TranscriptText, KnownStatusValuesGetTheirNameBeside) {
    EXPECT_EQ(tools::annotate_status_values("IoCallDriver FAILED Status=0xC000000E"),
              "IoCallDriver FAILED Status=0xC000000E (STATUS_NO_SUCH_DEVICE)");
    EXPECT_EQ(tools::annotate_status_values("NdisOpenFile returned c001001b, Length = 0"),
              "NdisOpenFile returned c001001b (NDIS_STATUS_FILE_NOT_FOUND), Length = 0");
    EXPECT_EQ(tools::annotate_status_values("failed with status code 0xc0000004"),
              "failed with status code 0xc0000004 (USBD_STATUS_STALL_PID)");
    // Zero and values that name no status stay bare.
    EXPECT_EQ(tools::annotate_status_values("status 0x00000000 cfg 0x10000000 word deadbeef"),
              "status 0x00000000 cfg 0x10000000 word deadbeef");
}

TEST(TranscriptText, TraceLevelAndComponentComeFromTheLinePrefix) {
    const std::string line = "[PAVO E   821 pavo_usb          ] IoCallDriver FAILED";
    EXPECT_EQ(tools::trace_level(line), 'E');
    EXPECT_EQ(tools::trace_component(line), "pavo_usb");
    EXPECT_EQ(tools::trace_level("no prefix here"), 0);
}

TEST(TranscriptErrors, AnExpectedErrorIsMarkedAndAnUnexpectedOneFails) {
    std::ostringstream out;
    std::ostringstream json;
    tools::TranscriptOptions options;
    options.json = &json;
    tools::Transcript transcript(out, options, "scenario");
    transcript.expect_error("Hardware_status", "logged at error level always");
    host::Machine machine;
    {
        host::NdisHost ndis(machine);
        transcript.attach(ndis);
        ndis.add_journal("adapter0", "error log 0x00000001");
        transcript.detach();
    }
    ASSERT_EQ(transcript.failures().size(), 1u);
    EXPECT_NE(transcript.failures()[0].find("unexpected error-level line: error log 0x00000001"), std::string::npos);
    EXPECT_NE(out.str().find("<-- UNEXPECTED ERROR"), std::string::npos);
    EXPECT_NE(json.str().find(R"("kind":"journal","time_ns":0,"source":"adapter0","level":"E",)"),
              std::string::npos);

    transcript.check_failed("initialise", "NDIS_STATUS_SUCCESS (0x00000000)", "NDIS_STATUS_FAILURE (0xc0000001)");
    EXPECT_NE(out.str().find("!!! check failed: initialise: expected NDIS_STATUS_SUCCESS (0x00000000), happened "
                             "NDIS_STATUS_FAILURE (0xc0000001)"),
              std::string::npos);
    transcript.result(false);
    EXPECT_NE(out.str().find("=== scenario: FAILED (2 reason(s); the first: unexpected error-level line"),
              std::string::npos);
}

TEST(TranscriptJson, TextIsEscaped) {
    EXPECT_EQ(tools::json_escape("a\"b\\c\n\td\x01"), "a\\\"b\\\\c\\n\\td\\u0001");
}

TEST(ValueNames, MasksShowEveryNamedBitAndTheRestInHex) {
    EXPECT_EQ(tools::bits_text(0x107, tools::kRegistrationAttributeFlags),
              "0x00000107 (HARDWARE_DEVICE | NDIS_WDM | SURPRISE_REMOVE_OK | NO_PAUSE_ON_SUSPEND)");
    EXPECT_EQ(tools::bits_text(0x3FF002F, tools::kPacketFilters80211),
              "0x03ff002f (DIRECTED_DATA | MULTICAST_DATA | ALL_MULTICAST_DATA | BROADCAST_DATA | PROMISCUOUS_DATA | "
              "RAW_DATA | DIRECTED_MGMT | BROADCAST_MGMT | MULTICAST_MGMT | ALL_MULTICAST_MGMT | PROMISCUOUS_MGMT | "
              "RAW_MGMT | DIRECTED_CTRL | BROADCAST_CTRL | PROMISCUOUS_CTRL)");
    EXPECT_EQ(tools::bits_text(0x80000009, tools::kPacketFilters8023),
              "0x80000009 (DIRECTED | BROADCAST | 0x80000000)");
    EXPECT_EQ(tools::bits_text(0, tools::kStatisticsSupported), "0x00000000 (none)");
    EXPECT_EQ(tools::firmware_command_text(0x00a9), "init (0x00a9)");
    EXPECT_EQ(tools::firmware_command_text(0x0ABC), "0x0abc");
}

}  // namespace
