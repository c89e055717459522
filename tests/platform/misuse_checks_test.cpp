// Misuses the stand-in names at the call that commits them, each shown once: null objects, an IRP without a stack
// location, a string one character too long for a counted string, a DPC queued on no interrupt.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ndis_fixture.h"
#include "platform/bugcheck.h"
#include "platform/interrupt.h"
#include "platform/io.h"
#include "platform/ndis_config.h"

namespace {

using platform_test::NdisTest;

struct Misuse {
    const char* name;
    std::function<void()> act;
    const char* call;
    const char* text;
};

class MisuseCheckTest : public NdisTest, public ::testing::WithParamInterface<Misuse> {};

TEST_P(MisuseCheckTest, IsNamedByTheCall) {
    GetParam().act();
    expect_violation(GetParam().call, GetParam().text);
}

void no_dump(KBUGCHECK_CALLBACK_REASON, KBUGCHECK_REASON_CALLBACK_RECORD*, PVOID, ULONG) {}

const Misuse kMisuses[] = {
    {"reset_null_event", [] { NdisResetEvent(nullptr); }, "NdisResetEvent", "null event"},
    {"wait_null_event", [] { EXPECT_FALSE(NdisWaitEvent(nullptr, 0)); }, "NdisWaitEvent", "null event"},
    {"bugcheck_callback_without_record",
     [] {
         EXPECT_FALSE(KeRegisterBugCheckReasonCallback(nullptr, no_dump, KbCallbackSecondaryDumpData,
                                                       reinterpret_cast<UCHAR*>(const_cast<char*>("x"))));
     },
     "KeRegisterBugCheckReasonCallback", "null record or routine"},
    {"irp_without_stack_location", [] { EXPECT_EQ(IoAllocateIrp(0, FALSE), nullptr); }, "IoAllocateIrp",
     "leaves no stack location"},
    {"dpc_on_no_interrupt",
     [] {
         GROUP_AFFINITY target{};
         target.Mask = 1;
         EXPECT_EQ(NdisMQueueDpcEx(nullptr, 0, &target, nullptr), 0u);
     },
     "NdisMQueueDpcEx", "not a registered interrupt handle"},
    // A counted string holds at most 0xFFFE bytes with its terminator: 0x7FFF characters are one too many.
    {"string_one_character_too_long",
     [] {
         const std::string text(0x7FFF, 'a');
         NDIS_STRING s{};
         NdisInitializeString(&s, reinterpret_cast<const UCHAR*>(text.c_str()));
         EXPECT_EQ(s.Buffer, nullptr);
     },
     "NdisInitializeString", "too long"},
};

INSTANTIATE_TEST_SUITE_P(Calls, MisuseCheckTest, ::testing::ValuesIn(kMisuses),
                         [](const auto& info) { return std::string(info.param.name); });

// The longest string that fits is taken whole.
TEST_F(NdisTest, TheLongestCountedStringIsTaken) {
    const std::string text(0x7FFE, 'a');
    NDIS_STRING s{};
    NdisInitializeString(&s, reinterpret_cast<const UCHAR*>(text.c_str()));
    ASSERT_NE(s.Buffer, nullptr);
    EXPECT_EQ(s.Length, 0xFFFC);
    NdisFreeString(s);
    expect_clean();
}

}  // namespace
