// pavo_log (prefix, letters, mask, switch, cut lines, ring), the hex dump and the value-to-name tables.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "control/pavo_private.h"
#include "frame/pavo_log.h"
#include "frame/pavo_memory.h"
#include "platform/dot11.h"
#include "platform/ndis_oid.h"
#include "wireless_fixture.h"

namespace logging_and_value_names_test {

using wireless_test::take_trace_lines;
using wireless_test::WirelessTest;

using LogTest = WirelessTest;

// One log level: its prefix letter, the debug-mask bit that enables it, and a call to its macro.
struct LevelCase {
    const char* letter;
    ULONG bit;
    void (*log)();
};

const LevelCase kLevels[] = {
    {"M", PAVO_DBG_FUNC, [] { PAVO_LOG_M("entry %d\n", 1); }},
    {"F", PAVO_DBG_FW_FILE, [] { PAVO_LOG_F("entry %d\n", 1); }},
    {"E", PAVO_DBG_ERROR, [] { PAVO_LOG_E("entry %d\n", 1); }},
    {"O", PAVO_DBG_OID, [] { PAVO_LOG_O("entry %d\n", 1); }},
    {"W", PAVO_DBG_WARN, [] { PAVO_LOG_W("entry %d\n", 1); }},
    {"I", PAVO_DBG_INFO, [] { PAVO_LOG_I("entry %d\n", 1); }},
};

// The level's bit alone lets its line through. The complement mask, which enables every other bit,
// lets nothing through.
TEST_F(LogTest, EachLevelWritesItsLetterOnlyUnderItsMaskBit) {
    for (const auto& level : kLevels) {
        SCOPED_TRACE(level.letter);
        start_tracing(level.bit);
        level.log();
        auto lines = take_trace_lines();
        ASSERT_EQ(lines.size(), 1u);
        // Letter, line right-aligned in five columns, the file name cut to 18 characters.
        const std::regex prefix(std::string(R"(^\[PAVO )") + level.letter + R"( [ \d]{4}\d logging_and_value_\] entry 1\n$)");
        EXPECT_TRUE(std::regex_match(lines[0], prefix)) << lines[0];

        // ~bit enables every bit except this level's own, so any output would show that another
        // bit enables this level.
        start_tracing(~level.bit);
        level.log();
        EXPECT_TRUE(take_trace_lines().empty());
    }
}

// The base name "pavo_memory" is 11 characters and is padded with 7 blanks to 18. An alignment of
// 3 is refused with CORA_STATUS_INVAL and one error line.
TEST_F(LogTest, DriverLinesCarryTheSourceBaseNamePaddedTo18) {
    start_tracing();
    PVOID block = nullptr;
    EXPECT_EQ(pavo_alloc_memory(16, &block, FALSE, 3), CORA_STATUS_INVAL);
    const auto lines = take_trace_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(^\[PAVO E [ \d]{4}\d pavo_memory       \] Invalid alignment \[= 3\] specified on )"
                             R"(pavo_alloc_memory\.  Returning cstatus= CORA_STATUS_INVAL\n$)")))
        << lines[0];
}

// Assertions use the letter "!" and print under a mask of 0. A tracing switch of 0 silences them
// and errors alike, even under a full mask.
TEST_F(LogTest, AssertionsIgnoreTheMaskButNotTheTracingSwitch) {
    start_tracing(0);
    PAVO_ASSERT_TEXT(false, "ppavo");
    auto lines = take_trace_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(^\[PAVO ! [ \d]{4}\d logging_and_value_\] !!! PASSERT !!! \( ppavo \)\n$)")))
        << lines[0];

    pavo_tracing_enabled = 0;
    pavo_debug_mask = 0xFFFFFFFF;
    PAVO_ASSERT_TEXT(false, "ppavo");
    PAVO_LOG_E("error\n");
    EXPECT_TRUE(take_trace_lines().empty());
}

// Lines are kept in the ring even when nothing is sent. A message goes out only when a consumer
// enables flag bit 0.
TEST_F(LogTest, WithoutAnEnabledConsumerLinesStayInTheRingAndNothingIsSent) {
    pavo_debug_mask = PAVO_DEFAULT_DEBUG_MASK;
    pavo_tracing_enabled = 1;
    pavo_trace_register();  // registered, but no consumer enabled it
    PAVO_LOG_E("kept %s\n", "here");
    EXPECT_TRUE(host::take_trace_messages().empty());
    // The first line after start lands in slot 1, as the ring test below shows.
    EXPECT_NE(std::string(pavo_trace_ring[1]).find("] kept here\n"), std::string::npos);

    // A consumer that enables other flags than bit 0 gets nothing either.
    host::trace_enable(PAVO_TRACE_CONTROL_GUID, 0, 0x2);
    PAVO_LOG_E("still kept\n");
    EXPECT_TRUE(host::take_trace_messages().empty());
}

// Each line is sent as one message from the control provider, with the message GUID, line number
// and flags fixed.
TEST_F(LogTest, MessagesCarryTheMessageGuidNumberAndFlags) {
    start_tracing();
    PAVO_LOG_E("x\n");
    const auto messages = host::take_trace_messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].provider, PAVO_TRACE_CONTROL_GUID);
    EXPECT_EQ(messages[0].message_guid, PAVO_TRACE_MESSAGE_GUID);
    EXPECT_EQ(messages[0].number, PAVO_TRACE_MESSAGE_LINE);
    EXPECT_EQ(messages[0].flags, TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_TIMESTAMP |
                                     TRACE_MESSAGE_SYSTEMINFO);
    ASSERT_EQ(messages[0].arguments.size(), 1u);
    EXPECT_EQ(messages[0].arguments[0].back(), '\0');  // the counted string includes its terminator
}

// Text longer than a line is cut to 191 characters plus the terminator, so the sent string is
// exactly PAVO_TRACE_LINE_SIZE long.
TEST_F(LogTest, ALongLineIsCutTo191CharactersAndStillSent) {
    start_tracing();
    const std::string long_text(400, 'x');
    pavo_log("%s", long_text.c_str());
    const auto messages = host::take_trace_messages();
    ASSERT_EQ(messages.size(), 1u);
    ASSERT_EQ(messages[0].arguments.size(), 1u);
    const auto& text = messages[0].arguments[0];
    ASSERT_EQ(text.size(), PAVO_TRACE_LINE_SIZE);
    EXPECT_EQ(std::string(text.begin(), text.end() - 1), std::string(191, 'x'));
    EXPECT_EQ(text.back(), '\0');
}

TEST_F(LogTest, TheRingStartsAtSlotOneReusesSlotsAfter512LinesAndWrapsItsCounter) {
    pavo_tracing_enabled = 1;
    pavo_log("first\n");
    EXPECT_STREQ(pavo_trace_ring[1], "first\n");
    for (int i = 2; i <= 512; ++i) pavo_log("line %d\n", i);
    EXPECT_STREQ(pavo_trace_ring[0], "line 512\n");
    pavo_log("line 513\n");
    EXPECT_STREQ(pavo_trace_ring[1], "line 513\n");

    pavo_trace_ring_index = static_cast<LONG>(0xFFFFFFFFu);
    pavo_log("after wrap\n");
    EXPECT_STREQ(pavo_trace_ring[0], "after wrap\n");
    pavo_log("next\n");
    EXPECT_STREQ(pavo_trace_ring[1], "next\n");
}

// Bytes 0x41 upwards, with four bytes changed to test the text column. 0x7D and 0x21 print as
// themselves.
TEST_F(LogTest, HexDumpWritesFullLinesWithTextAndAPartialLineWithout) {
    start_tracing();
    UCHAR bytes[17];
    for (UCHAR i = 0; i < 17; ++i) bytes[i] = static_cast<UCHAR>(0x41 + i);
    bytes[2] = 0x20;  // blank and 0x7E print as "."
    bytes[3] = 0x7E;
    bytes[4] = 0x7D;
    bytes[5] = 0x21;

    struct Case {
        LONG length;
        std::vector<std::string> lines;
    };
    // A length of zero or below writes only the title. Sixteen bytes fill one line, with a dash
    // after the eighth byte and the text after it. A 17th byte gives a partial line "0010: 51 "
    // with no text column.
    const Case cases[] = {
        {0, {"title\n"}},
        {-5, {"title\n"}},
        {16, {"title\n", "0000: 41 42 20 7E 7D 21 47 48-49 4A 4B 4C 4D 4E 4F 50   AB..}!GHIJKLMNOP\n"}},
        {17,
         {"title\n", "0000: 41 42 20 7E 7D 21 47 48-49 4A 4B 4C 4D 4E 4F 50   AB..}!GHIJKLMNOP\n", "0010: 51 \n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        pavo_hex_dump("title\n", bytes, c.length);
        EXPECT_EQ(take_trace_lines(), c.lines);
    }
}

// The lambdas adapt the status-typed name functions to one ULONG signature. Values inside a
// table's range that it does not name (cora 3, 20 and 28) and values just past a table's end
// (event 44, pnp 6, connect state 7) all give "UNKNOWN".
TEST(ValueNames, TablesNameWhatTheyKnowAndAnswerUnknownForTheRest) {
    struct Case {
        const char* (*name)(ULONG);
        ULONG value;
        const char* expected;
    };
    const Case cases[] = {
        {[](ULONG v) { return pavo_ndis_status_name(static_cast<NDIS_STATUS>(v)); }, 0, "NDIS_STATUS_SUCCESS"},
        {[](ULONG v) { return pavo_ndis_status_name(static_cast<NDIS_STATUS>(v)); }, 0xC023000C,
         "NDIS_STATUS_SEND_ABORTED"},
        {[](ULONG v) { return pavo_ndis_status_name(static_cast<NDIS_STATUS>(v)); }, 0xC023001F,
         "NDIS_STATUS_MEDIA_DISCONNECTED"},
        {[](ULONG v) { return pavo_ndis_status_name(static_cast<NDIS_STATUS>(v)); }, 0xC0232004,
         "NDIS_STATUS_PM_PROTOCOL_OFFLOAD_LIST_FULL"},
        {[](ULONG v) { return pavo_ndis_status_name(static_cast<NDIS_STATUS>(v)); }, 0x12345678, "UNKNOWN"},
        {[](ULONG v) { return pavo_cora_status_name(static_cast<LONG>(v)); }, 0, "CORA_STATUS_SUCCESS"},
        {[](ULONG v) { return pavo_cora_status_name(static_cast<LONG>(v)); }, 0xFFFFFFFF, "CORA_STATUS_FAILURE"},
        {[](ULONG v) { return pavo_cora_status_name(static_cast<LONG>(v)); }, 27, "CORA_STATUS_NOT_INITIALIZED"},
        {[](ULONG v) { return pavo_cora_status_name(static_cast<LONG>(v)); }, 0x80000005, "CORA_ERROR_CMD_TIMEOUT"},
        {[](ULONG v) { return pavo_cora_status_name(static_cast<LONG>(v)); }, 3, "UNKNOWN"},
        {[](ULONG v) { return pavo_cora_status_name(static_cast<LONG>(v)); }, 20, "UNKNOWN"},
        {[](ULONG v) { return pavo_cora_status_name(static_cast<LONG>(v)); }, 28, "UNKNOWN"},
        {pavo_oid_name, OID_GEN_SUPPORTED_LIST, "OID_GEN_SUPPORTED_LIST"},
        {pavo_oid_name, OID_DOT11_RESET_REQUEST, "OID_DOT11_RESET_REQUEST"},
        {pavo_oid_name, 0x0D010311, "OID_DOT11_NIC_POWER_STATE"},
        {pavo_oid_name, OID_DOT11_WFD_GROUP_JOIN_PARAMETERS, "OID_DOT11_WFD_GROUP_JOIN_PARAMETERS"},
        {pavo_oid_name, OID_PM_REMOVE_PROTOCOL_OFFLOAD, "OID_PM_REMOVE_PROTOCOL_OFFLOAD"},
        {pavo_oid_name, 0xFFFF000F, "PAVO_OID_MOEMORY_RDWR"},
        {pavo_oid_name, 0xFF30000A, "OID_IWN_WPI_KEY"},
        {pavo_oid_name, 0xFFFF0008, "UNKNOWN"},
        {pavo_oid_name, 0xFFFF000B, "UNKNOWN"},
        {pavo_oid_name, 0xFF300003, "UNKNOWN"},
        {pavo_oid_name, OID_GEN_LINK_SPEED, "UNKNOWN"},
        {pavo_pnp_event_name, 2, "PAVO_PNP_EVENT_SURPRISED_REMOVED"},
        {pavo_pnp_event_name, 5, "PAVO_PNP_EVENT_POWER_PROFILE_CHANGED"},
        {pavo_pnp_event_name, 6, "UNKNOWN"},
        {pavo_cora_event_name, 1, "CORA_EVENT_ID_FW_UNKNOWN"},
        {pavo_cora_event_name, 43, "CORA_EVENT_ID_WFD_RX_RECEIVED"},
        {pavo_cora_event_name, 0x80000001, "CORA_EVENT_ID_DRV_CONNECTED"},
        {pavo_cora_event_name, 0x80000012, "CORA_EVENT_ID_DRV_DBG_DUMP"},
        {pavo_cora_event_name, 0, "UNKNOWN"},
        {pavo_cora_event_name, 44, "UNKNOWN"},
        {pavo_cora_event_name, 0x80000013, "UNKNOWN"},
        {pavo_connect_state_name, 0, "PAVO_CONNECT_STATE_DISCONNECTED"},
        {pavo_connect_state_name, 6, "PAVO_CONNECT_STATE_CANCELLING_ROAM"},
        {pavo_connect_state_name, 7, "UNKNOWN"},
        {pavo_cipher_algo_name, 0, "DOT11_CIPHER_ALGO_NONE"},
        {pavo_cipher_algo_name, 0x101, "DOT11_CIPHER_ALGO_WEP"},
        {pavo_cipher_algo_name, 0x80000002, "TCCX_DOT11_CIPHER_ALGO_MFPTKIP"},
        {pavo_cipher_algo_name, 6, "UNKNOWN"},
        {pavo_auth_algo_name, 1, "DOT11_AUTH_ALGORITHM_OPEN_SYSTEM"},
        {pavo_auth_algo_name, 0x80000001, "TCCX_DOT11_AUTH_ALGO_CCKM"},
        {pavo_auth_algo_name, 0, "UNKNOWN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(c.name(c.value), c.expected);
    }
}

// The text is cut to 32 characters. A length of 0 gives an empty string, and a length of 3 takes
// only the first 3 bytes of a longer buffer.
TEST(ValueNames, SsidTextIsCutTo32Characters) {
    const std::string ssid(40, 's');
    EXPECT_EQ(std::string(pavo_ssid_to_string(40, reinterpret_cast<const UCHAR*>(ssid.data()))), std::string(32, 's'));
    EXPECT_STREQ(pavo_ssid_to_string(0, reinterpret_cast<const UCHAR*>("abc")), "");
    EXPECT_STREQ(pavo_ssid_to_string(3, reinterpret_cast<const UCHAR*>("abcdef")), "abc");
}

}  // namespace logging_and_value_names_test
