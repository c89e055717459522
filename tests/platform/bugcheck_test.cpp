// Bug-check reason callbacks: registration rules, the two passes of a simulated crash, and what is collected.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fixtures.h"
#include "host/bugcheck_host.h"
#include "platform/bugcheck.h"
#include "platform/irql.h"
#include "platform/pool.h"

namespace bugcheck_test {

using platform_test::CapturedFailures;
using platform_test::MachineTest;

// Component name passed at registration; every violation message and collected record below names
// the callback by it, as 'cmpnt'.
UCHAR kComponent[] = "cmpnt";
// GUID the callback stamps on its dump data, so a collected record can be matched back to this
// callback.
constexpr GUID kDumpGuid = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

// What a callback saw in each call, and the data it hands over.
struct Seen {
    PVOID out_buffer;
    bool out_is_in;
    ULONG in_length;
    ULONG maximum;
    ULONG data_length;
    KIRQL irql;
};
// Globals, because the callback is a plain function; SetUp clears g_seen, and each test sets
// g_dump and g_dump_length before crashing.
std::vector<Seen> g_seen;
UCHAR* g_dump = nullptr;
ULONG g_dump_length = 0;

// Records what the crash passed in, then hands over g_dump and g_dump_length in every pass; the
// ASSERT returns early on any other reason, so nothing is recorded then.
void recording_callback(KBUGCHECK_CALLBACK_REASON reason, KBUGCHECK_REASON_CALLBACK_RECORD*, PVOID data,
                        ULONG length) {
    ASSERT_EQ(reason, KbCallbackSecondaryDumpData);
    auto* dump = static_cast<KBUGCHECK_SECONDARY_DUMP_DATA*>(data);
    // Captured before the writes below, since they overwrite OutBuffer and out_is_in would
    // otherwise compare g_dump with InBuffer.
    g_seen.push_back({dump->OutBuffer, dump->OutBuffer == dump->InBuffer, dump->InBufferLength, dump->MaximumAllowed,
                      length, KeGetCurrentIrql()});
    dump->Guid = kDumpGuid;
    dump->OutBuffer = g_dump;
    dump->OutBufferLength = g_dump_length;
}

class BugcheckTest : public MachineTest {
protected:
    void SetUp() override {
        g_seen.clear();
        // Every test starts from a freshly initialized record; TearDown deregisters it whether or
        // not the test left it registered.
        KeInitializeCallbackRecord(&record_);
    }
    void TearDown() override { KeDeregisterBugCheckReasonCallback(&record_); }

    bool register_callback() {
        // The same record is accepted once only: a second registration returns FALSE, so this
        // returns false.
        return KeRegisterBugCheckReasonCallback(&record_, recording_callback, KbCallbackSecondaryDumpData,
                                                kComponent) == TRUE;
    }

    KBUGCHECK_REASON_CALLBACK_RECORD record_{};
};

TEST_F(BugcheckTest, RegistrationIsOnceAndDeregistrationOnlyOfWhatIsRegistered) {
    EXPECT_FALSE(KeDeregisterBugCheckReasonCallback(&record_));
    ASSERT_TRUE(register_callback());
    EXPECT_FALSE(register_callback());
    EXPECT_EQ(host::bugcheck_callback_count(), 1u);
    EXPECT_TRUE(KeDeregisterBugCheckReasonCallback(&record_));
    EXPECT_FALSE(KeDeregisterBugCheckReasonCallback(&record_));
    EXPECT_EQ(host::bugcheck_callback_count(), 0u);

    // The injected failure hits only the next call: this registration fails and the following one
    // succeeds.
    machine.faults().fail_call("KeRegisterBugCheckReasonCallback");
    EXPECT_FALSE(register_callback());
    EXPECT_TRUE(register_callback());
}

TEST_F(BugcheckTest, CrashCallsASizingPassThenAWritingPassAtHighLevel) {
    g_dump = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 64, make_tag("Dump")));
    ASSERT_NE(g_dump, nullptr);
    // Fills bytes 0..63 with their own index, so byte 47 of the 48 handed over must read 47.
    for (int i = 0; i < 64; ++i) g_dump[i] = static_cast<UCHAR>(i);
    g_dump_length = 48;
    ASSERT_TRUE(register_callback());

    // 4096 is the allowance seen as MaximumAllowed and 1024 the InBufferLength; both passes run at
    // HIGH_LEVEL and the IRQL is back to PASSIVE_LEVEL afterwards.
    const auto records = host::simulate_bugcheck(4096, 1024);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].out_buffer, nullptr);
    EXPECT_TRUE(g_seen[1].out_is_in);
    for (const auto& seen : g_seen) {
        EXPECT_EQ(seen.in_length, 1024u);
        EXPECT_EQ(seen.maximum, 4096u);
        EXPECT_EQ(seen.data_length, sizeof(KBUGCHECK_SECONDARY_DUMP_DATA));
        EXPECT_EQ(seen.irql, HIGH_LEVEL);
    }
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].component, "cmpnt");
    EXPECT_EQ(records[0].guid, kDumpGuid);
    ASSERT_EQ(records[0].bytes.size(), 48u);
    EXPECT_EQ(records[0].bytes[47], 47);
    ExFreePool(g_dump);
}

TEST_F(BugcheckTest, DumpDataBeyondTheAllowanceOrOutsideLiveMemoryIsCaught) {
    g_dump = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 64, make_tag("Dump")));
    g_dump_length = 64;
    ASSERT_TRUE(register_callback());
    // The callback offers 64 bytes against a 32-byte allowance: a violation is reported and the
    // record is clipped to 32 bytes.
    auto records = host::simulate_bugcheck(32);
    expect_violation("bug-check callback 'cmpnt'", "exceeds the 32 allowed");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].bytes.size(), 32u);

    ExFreePool(g_dump);  // the callback still hands this block over: a stale pointer at crash time
    records = host::simulate_bugcheck(4096);
    expect_violation("bug-check callback 'cmpnt'", "outside live memory");
    EXPECT_TRUE(records.empty());
}

TEST_F(MachineTest, FreeingARegisteredCallbackRecordIsCaught) {
    auto* record = static_cast<KBUGCHECK_REASON_CALLBACK_RECORD*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(KBUGCHECK_REASON_CALLBACK_RECORD), make_tag("Btag")));
    KeInitializeCallbackRecord(record);
    ASSERT_TRUE(KeRegisterBugCheckReasonCallback(record, recording_callback, KbCallbackSecondaryDumpData, kComponent));
    // Freeing the record while registered is reported and also drops the registration, so a later
    // crash collects nothing.
    ExFreePoolWithTag(record, 0);
    expect_violation("ExFreePoolWithTag", "'cmpnt' while it is still registered");
    EXPECT_EQ(host::bugcheck_callback_count(), 0u);
    EXPECT_TRUE(host::simulate_bugcheck(4096).empty());
}

// Plain TEST with its own Machine in an inner scope; the leftover registration is reported when
// that Machine is destroyed, which CapturedFailures collects.
TEST(BugcheckEnd, CallbackLeftRegisteredIsReportedWhenTheMachineEnds) {
    CapturedFailures captured;
    KBUGCHECK_REASON_CALLBACK_RECORD record{};
    {
        host::Machine machine;
        ASSERT_TRUE(KeRegisterBugCheckReasonCallback(&record, recording_callback, KbCallbackSecondaryDumpData,
                                                     kComponent));
    }
    ASSERT_EQ(captured.messages.size(), 1u);
    EXPECT_NE(captured.messages[0].find("'cmpnt' is still registered"), std::string::npos) << captured.messages[0];
}

}  // namespace bugcheck_test
