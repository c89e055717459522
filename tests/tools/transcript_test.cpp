// The host program's transcript: stable addresses, status names in trace text, expected and unexpected error lines,
// JSON lines and flag masks by bit.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "host/trace_host.h"
#include "platform/trace.h"
#include "transcript.h"
#include "value_names.h"

namespace transcript_test {

// Each address gets @n by the order it was first seen and keeps it on repeats, so 0x558432d4d3e8
// is @1 both times. The numbering lives in the Transcript, which is why the second call's
// 0x100000000 becomes @3 rather than @1.
TEST(TranscriptText, AddressesBecomeStableNamesInOrderOfFirstSight) {
    std::ostringstream out;
    // Default options and the scenario name "s"; nothing is attached, so stable() is used here on
    // plain text.
    tools::Transcript transcript(out, {}, "s");
    EXPECT_EQ(transcript.stable("a 0x558432d4d3e8 b 0x7ffd12345678 a 0x558432d4d3e8"), "a @1 b @2 a @1");
    // Values of 32 bits and less stay: registers, statuses and masks are not addresses.
    EXPECT_EQ(transcript.stable("mask 0x40000004 reg 0xe0000000 9 digits 0x100000000"), "mask 0x40000004 reg "
                                                                                        "0xe0000000 9 digits @3");
}

// A hex value that names a known status gets the name in parentheses right after it, and the rest
// of the line is unchanged. The 0x prefix and letter case do not matter, as c001001b shows.
TEST(TranscriptText, KnownStatusValuesGetTheirNameBeside) {
    EXPECT_EQ(tools::annotate_status_values("IoCallDriver FAILED Status=0xC000000E"),
              "IoCallDriver FAILED Status=0xC000000E (STATUS_NO_SUCH_DEVICE)");
    EXPECT_EQ(tools::annotate_status_values("NdisOpenFile returned c001001b, Length = 0"),
              "NdisOpenFile returned c001001b (NDIS_STATUS_FILE_NOT_FOUND), Length = 0");
    // The words before the value need not be Status=, because any matching hex word is named.
    EXPECT_EQ(tools::annotate_status_values("failed with status code 0xc0000004"),
              "failed with status code 0xc0000004 (USBD_STATUS_STALL_PID)");
    // Zero and values that name no status stay bare.
    EXPECT_EQ(tools::annotate_status_values("status 0x00000000 cfg 0x10000000 word deadbeef"),
              "status 0x00000000 cfg 0x10000000 word deadbeef");
}

// The level is the single letter after the first word inside the brackets. The component is the
// padded name before ']' with its spaces trimmed, and a line without the bracket prefix gives
// level 0.
TEST(TranscriptText, TraceLevelAndComponentComeFromTheLinePrefix) {
    const std::string line = "[PAVO E   821 pavo_usb          ] IoCallDriver FAILED";
    EXPECT_EQ(tools::trace_level(line), 'E');
    EXPECT_EQ(tools::trace_component(line), "pavo_usb");
    EXPECT_EQ(tools::trace_level("no prefix here"), 0);
}

// The expected text matches neither journal line, so it marks nothing. The informational entry is
// not error-level, and the error-level 0xc0050014 entry becomes the one unexpected failure.
TEST(TranscriptErrors, AnExpectedErrorIsMarkedAndAnUnexpectedOneFails) {
    std::ostringstream out;
    std::ostringstream json;
    tools::TranscriptOptions options;
    // JSON lines go to this stream beside the readable transcript.
    options.json = &json;
    tools::Transcript transcript(out, options, "scenario");
    transcript.expect_error("Hardware_status", "logged at error level always");
    host::Machine machine;
    {
        host::NdisHost ndis(machine);
        transcript.attach(ndis);
        ndis.add_journal("adapter0", "error log 0x4005000f");  // informational: no error
        ndis.add_journal("adapter0", "error log 0xc0050014");
        // Detaching happens inside the block, while ndis still exists.
        transcript.detach();
    }
    ASSERT_EQ(transcript.failures().size(), 1u);
    EXPECT_NE(transcript.failures()[0].find("unexpected error-level line: error log 0xc0050014"), std::string::npos);
    EXPECT_NE(out.str().find("<-- UNEXPECTED ERROR"), std::string::npos);
    // time_ns is 0 because the machine clock never advanced, and level is E for the error-level
    // entry.
    EXPECT_NE(json.str().find(R"("kind":"journal","time_ns":0,"source":"adapter0","level":"E",)"),
              std::string::npos);

    // A failed check adds a second failure and prints both values as they were given.
    transcript.check_failed("initialise", "NDIS_STATUS_SUCCESS (0x00000000)", "NDIS_STATUS_FAILURE (0xc0000001)");
    EXPECT_NE(out.str().find("!!! check failed: initialise: expected NDIS_STATUS_SUCCESS (0x00000000), happened "
                             "NDIS_STATUS_FAILURE (0xc0000001)"),
              std::string::npos);
    // The summary counts every failure, here the unexpected line plus the failed check, and quotes
    // only the first one.
    transcript.result(false);
    EXPECT_NE(out.str().find("=== scenario: FAILED (2 reason(s); the first: unexpected error-level line"),
              std::string::npos);
}

// Every %2 in the message text becomes the adapter name, so the failure text carries it twice. An
// id with no entry in the table gives "(no text)".
TEST(TranscriptErrors, AnErrorLogEntryCarriesItsMessageWithTheAdapterName) {
    const tools::EventMessageText texts[] = {{0x4005000F, "%2: Driver initialized successfully."},
                                             {0xC0050014, "%2: Driver initialization failed; %2 stops."}};
    EXPECT_EQ(tools::event_message(texts, 0xC0050014, "adapter3"), "adapter3: Driver initialization failed; adapter3 "
                                                                    "stops.");
    EXPECT_EQ(tools::event_message(texts, 0x4005000E, "adapter3"), "(no text)");
    // An adapter named like the insertion itself is put in once.
    EXPECT_EQ(tools::event_message(texts, 0x4005000F, "%2"), "%2: Driver initialized successfully.");

    std::ostringstream out;
    tools::TranscriptOptions options;
    // With event texts given, each journal line carrying a known id gets that id's message
    // appended in parentheses.
    options.event_texts = texts;
    tools::Transcript transcript(out, options, "s");
    // The expected text is found inside a longer line that has an extra value after the id, so
    // matching is by contained text.
    transcript.expect_error("error log 0xc0050014", "asked for");
    host::Machine machine;
    {
        host::NdisHost ndis(machine);
        transcript.attach(ndis);
        ndis.add_journal("adapter0", "error log 0x4005000f");
        ndis.add_journal("adapter1", "error log 0xc0050014 0x00000007");
        // This line has no id from the table, so it is printed as written, with no message and no
        // mark.
        ndis.add_journal("adapter0", "restart -> NDIS_STATUS_SUCCESS (0x00000000)");
        transcript.detach();
    }
    // The only error-level line was expected, so nothing fails.
    EXPECT_TRUE(transcript.failures().empty());
    EXPECT_NE(out.str().find("adapter0: error log 0x4005000f (adapter0: Driver initialized successfully.)\n"),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("adapter1: error log 0xc0050014 0x00000007 (adapter1: Driver initialization failed; "
                             "adapter1 stops.)   <-- expected: asked for"),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("adapter0: restart -> NDIS_STATUS_SUCCESS (0x00000000)\n"), std::string::npos);
}

// Runs once with dim_trace off and once with it on; only the unmarked informational trace line
// should change between the two runs.
TEST(TranscriptText, TraceLinesSitFurtherInAndAreFaintOnlyWhenAskedAndUnmarked) {
    constexpr GUID kControl = {0x6a1e0c3b, 0x11d2, 0x4f3e, {0x9a, 0x01, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
    for (const bool dim : {false, true}) {
        std::ostringstream out;
        tools::TranscriptOptions options;
        options.dim_trace = dim;
        tools::Transcript transcript(out, options, "s");
        transcript.expect_error("expected one", "asked for");
        host::Machine machine;
        {
            host::NdisHost ndis(machine);
            transcript.attach(ndis);
            REGHANDLE handle = 0;
            // The two messages below are sent between enabling and disabling the provider.
            ASSERT_EQ(EtwRegister(&kControl, nullptr, nullptr, &handle), STATUS_SUCCESS);
            host::trace_enable(kControl, 0, 1);
            for (const char* text : {"[PAVO I   12 pavo_usb          ] plain", "[PAVO E   13 pavo_usb          ] "
                                                                                "expected one"}) {
                // The length passed counts the terminating NUL.
                ASSERT_EQ(WmiTraceMessage(handle, 0, nullptr, 11, text, std::strlen(text) + 1, nullptr, SIZE_T{0}),
                          STATUS_SUCCESS);
            }
            ndis.add_journal("adapter0", "error log 0x4005000f");
            host::trace_disable(kControl);
            EXPECT_EQ(EtwUnregister(handle), STATUS_SUCCESS);
            transcript.detach();
        }
        transcript.say("narration");
        // Trace lines carry the word trace and sit further in than host lines. When dimmed, they
        // are wrapped in the ANSI faint and reset codes.
        const std::string faint = "\033[2m     0.000 ms        trace [PAVO I   12 pavo_usb          ] plain\033[0m\n";
        const std::string plain = "     0.000 ms        trace [PAVO I   12 pavo_usb          ] plain\n";
        EXPECT_EQ(out.str().find(faint) != std::string::npos, dim) << out.str();
        EXPECT_EQ(out.str().find(plain) != std::string::npos, !dim) << out.str();
        // A marked error line, the host's lines and the narration stay plain.
        EXPECT_NE(out.str().find("\n     0.000 ms        trace [PAVO E   13 pavo_usb          ] expected one   <-- "
                                 "expected: asked for\n"),
                  std::string::npos)
            << out.str();
        // Host journal lines follow the time directly and are never dimmed.
        EXPECT_NE(out.str().find("\n     0.000 ms  adapter0: error log 0x4005000f\n"), std::string::npos);
        EXPECT_NE(out.str().find("\n# narration\n"), std::string::npos);
    }
}

TEST(TranscriptJson, TextIsEscaped) {
    EXPECT_EQ(tools::json_escape("a\"b\\c\n\td\x01"), "a\\\"b\\\\c\\n\\td\\u0001");
}

// The mask is printed as eight lowercase hex digits, followed by its named bits joined with " | ".
TEST(ValueNames, MasksShowEveryNamedBitAndTheRestInHex) {
    EXPECT_EQ(tools::bits_text(0x107, tools::kRegistrationAttributeFlags),
              "0x00000107 (HARDWARE_DEVICE | NDIS_WDM | SURPRISE_REMOVE_OK | NO_PAUSE_ON_SUSPEND)");
    EXPECT_EQ(tools::bits_text(0x3FF002F, tools::kPacketFilters80211),
              "0x03ff002f (DIRECTED_DATA | MULTICAST_DATA | ALL_MULTICAST_DATA | BROADCAST_DATA | PROMISCUOUS_DATA | "
              "RAW_DATA | DIRECTED_MGMT | BROADCAST_MGMT | MULTICAST_MGMT | ALL_MULTICAST_MGMT | PROMISCUOUS_MGMT | "
              "RAW_MGMT | DIRECTED_CTRL | BROADCAST_CTRL | PROMISCUOUS_CTRL)");
    // Bits with no name in the table are shown together in hex after the named ones.
    EXPECT_EQ(tools::bits_text(0x80000009, tools::kPacketFilters8023),
              "0x80000009 (DIRECTED | BROADCAST | 0x80000000)");
    // Zero gives (none) rather than an empty list.
    EXPECT_EQ(tools::bits_text(0, tools::kStatisticsSupported), "0x00000000 (none)");
    // A known firmware command is its name followed by the code in four hex digits; an unknown one
    // is just the code, lowercased.
    EXPECT_EQ(tools::firmware_command_text(0x00a9), "init (0x00a9)");
    EXPECT_EQ(tools::firmware_command_text(0x0ABC), "0x0abc");
}

}  // namespace transcript_test
