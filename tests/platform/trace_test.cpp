// Trace providers: enable callbacks driven by the host's consumer, the enable test, and captured messages.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fixtures.h"
#include "host/trace_host.h"
#include "platform/trace.h"

namespace trace_test {

using platform_test::CapturedFailures;
using platform_test::MachineTest;

// The braced text form of a GUID parses; dereferencing the optional assumes it holds a value.
const GUID kControl = *host::parse_guid("{bfa91c93-9e18-497c-971b-490d06089e97}");
// The bare form without braces parses too.
const GUID kMessage = *host::parse_guid("243bbe37-2260-4987-ea50-00f23bc4bfa0");

// One record per enable callback, in call order, so a test can check both what was passed and how
// many times the provider was told.
struct EnableCall {
    ULONG is_enabled;
    UCHAR level;
    ULONGLONG flags;
    PVOID context;
};

// Records only the enable state, level, the any-keyword mask (stored as flags) and the context;
// the GUID, all-keyword mask and filter are ignored. The context must point to a
// std::vector<EnableCall>.
void record_enable(const GUID*, ULONG is_enabled, UCHAR level, ULONGLONG any, ULONGLONG, EVENT_FILTER_DESCRIPTOR*,
                   PVOID context) {
    static_cast<std::vector<EnableCall>*>(context)->push_back({is_enabled, level, any, context});
}

TEST(TraceGuid, ParsesTheTextFormAndRefusesMalformedOnes) {
    EXPECT_EQ(kControl.Data1, 0xbfa91c93u);
    EXPECT_EQ(kControl.Data2, 0x9e18);
    EXPECT_EQ(kControl.Data3, 0x497c);
    EXPECT_EQ(kControl.Data4[0], 0x97);
    EXPECT_EQ(kControl.Data4[7], 0x97);
    // Each bad form changes one thing: here the last group is one hex digit short.
    EXPECT_FALSE(host::parse_guid("bfa91c93-9e18-497c-971b-490d06089e9").has_value());
    // The separator after the first group is not a hyphen.
    EXPECT_FALSE(host::parse_guid("bfa91c93x9e18-497c-971b-490d06089e97").has_value());
    // A non-hex character sits inside the last group.
    EXPECT_FALSE(host::parse_guid("bfa91c93-9e18-497c-971b-490d06089eZ7").has_value());
}

TEST_F(MachineTest, ConsumerEnablesBeforeOrAfterRegistrationAndCallbacksFollow) {
    std::vector<EnableCall> calls;
    // Enabling comes before any provider registers, so the host must keep the setting and apply it
    // at registration.
    host::trace_enable(kControl, 4, 0x1);
    REGHANDLE handle = 0;
    ASSERT_EQ(EtwRegister(&kControl, record_enable, &calls, &handle), STATUS_SUCCESS);
    ASSERT_EQ(calls.size(), 1u);  // already enabled: told at once
    EXPECT_EQ(calls[0].is_enabled, 1u);
    EXPECT_EQ(calls[0].flags, 0x1u);
    // Level 4 and keyword 0x1 are both within the enable (level 4, mask 0x1).
    EXPECT_TRUE(EtwProviderEnabled(handle, 4, 0x1));
    // Level 5 lies above the enabled level 4.
    EXPECT_FALSE(EtwProviderEnabled(handle, 5, 0x1));
    // Keyword 0x2 is outside mask 0x1, so the answer is false even at level 0.
    EXPECT_FALSE(EtwProviderEnabled(handle, 0, 0x2));

    // Disabling calls back with is_enabled 0 but leaves the registration in place, as the count of
    // 1 shows.
    host::trace_disable(kControl);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].is_enabled, 0u);
    EXPECT_FALSE(EtwProviderEnabled(handle, 0, 0));
    EXPECT_EQ(host::trace_registration_count(kControl), 1u);
    EXPECT_EQ(EtwUnregister(handle), STATUS_SUCCESS);
    EXPECT_EQ(host::trace_registration_count(kControl), 0u);
}

TEST_F(MachineTest, MessagesAreCapturedWithTheirArgumentsOnlyWhileEnabled) {
    REGHANDLE handle = 0;
    ASSERT_EQ(EtwRegister(&kControl, nullptr, nullptr, &handle), STATUS_SUCCESS);
    const char text[] = "hello";
    const ULONG status = 0xC0000001;
    const ULONG flags = TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_TIMESTAMP | TRACE_MESSAGE_SYSTEMINFO;
    // Arguments come as pointer/length pairs ending in nullptr, 0. The provider is not enabled
    // yet, so the call still succeeds but the message is counted as dropped.
    EXPECT_EQ(WmiTraceMessage(handle, flags, &kMessage, 11, text, sizeof(text), nullptr, SIZE_T{0}), STATUS_SUCCESS);
    EXPECT_TRUE(host::trace_messages().empty());
    EXPECT_EQ(host::trace_messages_dropped(), 1u);

    host::trace_enable(kControl, 0, 1);
    // The virtual clock moves 1234 ns, and that value becomes the timestamp of the next message.
    machine.stall(1234);
    EXPECT_EQ(WmiTraceMessage(handle, flags, &kMessage, 11, text, sizeof(text), nullptr, SIZE_T{0}), STATUS_SUCCESS);
    EXPECT_EQ(WmiTraceMessage(handle, flags, &kMessage, 10, &status, sizeof(status), nullptr, SIZE_T{0}),
              STATUS_SUCCESS);
    const auto messages = host::take_trace_messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].provider, kControl);
    EXPECT_EQ(messages[0].message_guid, kMessage);
    EXPECT_EQ(messages[0].number, 11);
    EXPECT_EQ(messages[0].flags, flags);
    EXPECT_EQ(messages[0].time_ns, 1234u);
    ASSERT_EQ(messages[0].arguments.size(), 1u);
    // sizeof(text) is 6, so the captured argument includes the terminating zero byte.
    EXPECT_EQ(std::memcmp(messages[0].arguments[0].data(), "hello", 6), 0);
    ASSERT_EQ(messages[1].arguments.size(), 1u);
    // The argument is captured byte for byte as it sits in memory, so 0xC0000001 shows its
    // little-endian layout 01 00 00 C0.
    EXPECT_EQ(messages[1].arguments[0], (std::vector<std::uint8_t>{0x01, 0x00, 0x00, 0xC0}));

    // The argument list ends at once. Handle 0x1 was never returned by EtwRegister, so the call is
    // refused.
    EXPECT_EQ(WmiTraceMessage(0x1, flags, &kMessage, 11, nullptr, SIZE_T{0}), STATUS_INVALID_HANDLE);
    EtwUnregister(handle);
}

TEST_F(MachineTest, RegistrationCanFailAndUnregisteringTwiceIsCaught) {
    // Only the first EtwRegister call fails, with the given status.
    machine.faults().fail_call("EtwRegister", 1, STATUS_INSUFFICIENT_RESOURCES);
    REGHANDLE handle = 99;
    EXPECT_EQ(EtwRegister(&kControl, nullptr, nullptr, &handle), STATUS_INSUFFICIENT_RESOURCES);
    // The preset 99 is overwritten with 0 on failure.
    EXPECT_EQ(handle, 0u);
    // A zero handle is refused by status alone, and expect_clean confirms no violation was
    // recorded.
    EXPECT_EQ(EtwUnregister(handle), STATUS_INVALID_HANDLE);  // never registered: refused quietly
    expect_clean();

    ASSERT_EQ(EtwRegister(&kControl, nullptr, nullptr, &handle), STATUS_SUCCESS);
    EXPECT_EQ(EtwUnregister(handle), STATUS_SUCCESS);
    // The same handle a second time gets the same status but is also recorded as a violation.
    EXPECT_EQ(EtwUnregister(handle), STATUS_INVALID_HANDLE);
    expect_violation("EtwUnregister", "unregistered twice");
}

// A Machine of its own, outside the fixture, so the report it makes when destroyed can be captured
// and checked here.
TEST(TraceEnd, RegistrationLeftAtTheEndIsReported) {
    CapturedFailures captured;
    {
        host::Machine machine;
        REGHANDLE handle = 0;
        ASSERT_EQ(EtwRegister(&kControl, nullptr, nullptr, &handle), STATUS_SUCCESS);
    }
    ASSERT_EQ(captured.messages.size(), 1u);
    // The report names the leaked provider by its GUID in lower-case text form without braces.
    EXPECT_NE(captured.messages[0].find("bfa91c93-9e18-497c-971b-490d06089e97"), std::string::npos);
}

}  // namespace trace_test
