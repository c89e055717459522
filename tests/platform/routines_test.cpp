// Routine look-up by name (with routines a test withdraws) and the version the platform reports.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "host/routines_host.h"
#include "platform/routines.h"
#include "platform/time.h"

namespace routines_test {

using platform_test::MachineTest;

// Wraps a literal name in a UNICODE_STRING whose Buffer points at that literal, then looks it up
// with MmGetSystemRoutineAddress.
PVOID look_up(const char16_t* name) {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    return MmGetSystemRoutineAddress(&text);
}

// A found routine resolves to the function's own address. Withdrawing a routine hides it from both
// the Mm and NDIS look-ups until it is restored.
TEST_F(MachineTest, RoutinesAreFoundByNameUnlessWithdrawn) {
    EXPECT_EQ(look_up(u"KeQuerySystemTimePrecise"), reinterpret_cast<PVOID>(&KeQuerySystemTimePrecise));
    EXPECT_EQ(look_up(u"NoSuchRoutine"), nullptr);
    host::withdraw_routine("KeQuerySystemTimePrecise");
    EXPECT_EQ(look_up(u"KeQuerySystemTimePrecise"), nullptr);
    NDIS_STRING ndis_name;
    NdisInitUnicodeString(&ndis_name, u"KeQuerySystemTimePrecise");
    EXPECT_EQ(NdisGetRoutineAddress(&ndis_name), nullptr);
    host::restore_routine("KeQuerySystemTimePrecise");
    EXPECT_NE(look_up(u"KeQuerySystemTimePrecise"), nullptr);
}

// This uses its own Machine objects instead of the fixture: the withdrawal made under the first
// machine must not carry over to the machine built after it is destroyed.
TEST(RoutineWithdrawal, LastsOnlyForItsMachine) {
    {
        host::Machine machine;
        host::withdraw_routine("RtlGetVersion");
        EXPECT_EQ(look_up(u"RtlGetVersion"), nullptr);
    }
    host::Machine machine;
    EXPECT_NE(look_up(u"RtlGetVersion"), nullptr);
}

// Lengths count bytes: u"abc" is 3 UTF-16 units, so Length is 6 and MaximumLength is 8 including
// the 2-byte terminator. A null source gives Length 0 and a null Buffer.
TEST_F(MachineTest, CountedStringsCountBytesWithoutTheTerminator) {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, u"abc");
    EXPECT_EQ(text.Length, 6);
    EXPECT_EQ(text.MaximumLength, 8);
    RtlInitUnicodeString(&text, nullptr);
    EXPECT_EQ(text.Length, 0);
    EXPECT_EQ(text.Buffer, nullptr);
}

TEST_F(MachineTest, VersionsAreSettableAndRtlGetVersionCanFail) {
    RTL_OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    ASSERT_EQ(RtlGetVersion(&version), STATUS_SUCCESS);
    EXPECT_EQ(version.dwMajorVersion, 6u);
    EXPECT_EQ(version.dwMinorVersion, 2u);
    EXPECT_EQ(version.dwBuildNumber, 9200u);
    // The NDIS version packs the major number in the high 16 bits and the minor in the low:
    // 0x0006001E is 6.30, and after set_ndis_version(6, 20) it is 0x00060014.
    EXPECT_EQ(NdisGetVersion(), 0x0006001Eu);

    machine.set_os_version({6, 1, 7601});
    machine.set_ndis_version(6, 20);
    ASSERT_EQ(RtlGetVersion(&version), STATUS_SUCCESS);
    EXPECT_EQ(version.dwBuildNumber, 7601u);
    EXPECT_EQ(NdisGetVersion(), 0x00060014u);

    // As exercised here, only the next RtlGetVersion returns the injected status, and the call
    // after it succeeds.
    machine.faults().fail_call("RtlGetVersion", 1, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(RtlGetVersion(&version), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(RtlGetVersion(&version), STATUS_SUCCESS);

    version.dwOSVersionInfoSize = 0;  // the caller forgot the size
    EXPECT_EQ(RtlGetVersion(&version), STATUS_INVALID_PARAMETER);
}

}  // namespace routines_test
