// The maps between core and NDIS statuses, the overflow-checked sums, and the bug-check reason callback.
#include <gtest/gtest.h>

#include <vector>

#include "control/pavo_miniport.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_driver.h"
#include "frame/pavo_ndis.h"
#include "host/bugcheck_host.h"
#include "wireless_fixture.h"

namespace status_map_and_sums_test {

using wireless_test::WirelessTest;

// Each mapped core status is checked against its NDIS status. Every listed unmapped integer, from
// -1 to 1000, must fall back to NDIS_STATUS_FAILURE. The map is not one-to-one:
// CORA_STATUS_RESOURCE and CORA_STATUS_NOMEM both give NDIS_STATUS_RESOURCES. A new core status
// that takes one of the listed integers must come out of that list and go into the table.
TEST(StatusMaps, CoreToNdisCoversEveryCoreStatus) {
    struct Case {
        LONG cstatus;
        NDIS_STATUS nstatus;
    };
    const Case cases[] = {
        {CORA_STATUS_SUCCESS, NDIS_STATUS_SUCCESS},
        {CORA_STATUS_PENDING, NDIS_STATUS_PENDING},
        {CORA_STATUS_RESOURCE, NDIS_STATUS_RESOURCES},
        {CORA_STATUS_NOMEM, NDIS_STATUS_RESOURCES},
        {CORA_STATUS_INVAL, NDIS_STATUS_INVALID_PARAMETER},
        {CORA_STATUS_BUSY, NDIS_STATUS_DOT11_MEDIA_IN_USE},
        {CORA_STATUS_ABORTED, NDIS_STATUS_SEND_ABORTED},
        {CORA_STATUS_NOSUPPORT, NDIS_STATUS_NOT_SUPPORTED},
        {CORA_STATUS_PERM, NDIS_STATUS_NOT_ACCEPTED},
        {CORA_STATUS_INVALID_DATA, NDIS_STATUS_INVALID_DATA},
        {CORA_STATUS_NO_CONNECTION, NDIS_STATUS_MEDIA_DISCONNECTED},
        {CORA_STATUS_INVALID_STATE, NDIS_STATUS_INVALID_STATE},
        {CORA_STATUS_CLOSING, NDIS_STATUS_CLOSING},
        {CORA_STATUS_PAUSED, NDIS_STATUS_PAUSED},
        {CORA_STATUS_RESET_IN_PROGRESS, NDIS_STATUS_RESET_IN_PROGRESS},
        {CORA_STATUS_POWER_STATE_INVALID, NDIS_STATUS_DOT11_POWER_STATE_INVALID},
        {CORA_STATUS_BUFFER_OVERFLOW, NDIS_STATUS_BUFFER_OVERFLOW},
    };
    // The streamed value names the failing row, since the table rows carry no names.
    for (const auto& c : cases) EXPECT_EQ(pavo_cora_to_ndis_status(c.cstatus), c.nstatus) << c.cstatus;
    for (LONG other : {-1, 3, 5, 7, 8, 9, 11, 15, 16, 17, 18, 19, 27, 29, 1000}) {
        EXPECT_EQ(pavo_cora_to_ndis_status(other), NDIS_STATUS_FAILURE) << other;
    }
    // The values the maps were given.
    EXPECT_EQ(static_cast<ULONG>(NDIS_STATUS_SEND_ABORTED), 0xC023000Cu);
    // Pins the raw codes of these two NDIS statuses, so a header that defines them differently
    // fails here rather than inside the map tests.
    EXPECT_EQ(static_cast<ULONG>(NDIS_STATUS_MEDIA_DISCONNECTED), 0xC023001Fu);
}

// The reverse map is partial. NDIS statuses with no core counterpart, such as CLOSING and
// ADAPTER_NOT_READY, become CORA_STATUS_FAILURE. RESOURCES comes back as CORA_STATUS_RESOURCE, so
// NOMEM mapped to NDIS and back returns as RESOURCE, not NOMEM.
TEST(StatusMaps, NdisToCoreIsThePartialReverse) {
    struct Case {
        NDIS_STATUS nstatus;
        cora_status cstatus;
    };
    const Case cases[] = {
        {NDIS_STATUS_SUCCESS, CORA_STATUS_SUCCESS},
        {NDIS_STATUS_PENDING, CORA_STATUS_PENDING},
        {NDIS_STATUS_RESOURCES, CORA_STATUS_RESOURCE},
        {NDIS_STATUS_INVALID_PARAMETER, CORA_STATUS_INVAL},
        {NDIS_STATUS_SEND_ABORTED, CORA_STATUS_ABORTED},
        {NDIS_STATUS_NOT_SUPPORTED, CORA_STATUS_NOSUPPORT},
        {NDIS_STATUS_INVALID_DATA, CORA_STATUS_INVALID_DATA},
        {NDIS_STATUS_MEDIA_DISCONNECTED, CORA_STATUS_NO_CONNECTION},
        {NDIS_STATUS_BUFFER_OVERFLOW, CORA_STATUS_BUFFER_OVERFLOW},
        {NDIS_STATUS_FAILURE, CORA_STATUS_FAILURE},
        {NDIS_STATUS_CLOSING, CORA_STATUS_FAILURE},
        {NDIS_STATUS_ADAPTER_NOT_READY, CORA_STATUS_FAILURE},
    };
    for (const auto& c : cases) EXPECT_EQ(pavo_ndis_to_cora_status(c.nstatus), c.cstatus) << c.nstatus;
}

// Request status words are mapped one by one. Any word not listed, here 3 and 0x80000005, must
// come out as CORA_STATUS_FAILURE.
TEST(StatusMaps, RequestStatusWordsToCore) {
    struct Case {
        ULONG word;
        cora_status cstatus;
    };
    const Case cases[] = {
        {0, CORA_STATUS_SUCCESS},          {1, CORA_STATUS_PERM},
        {2, CORA_STATUS_BUSY},             {0x80000002, CORA_STATUS_TIMEOUT},
        {0x80000007, CORA_STATUS_ABORTED}, {0x8000000E, CORA_STATUS_INVAL},
        {0x80000005, CORA_STATUS_FAILURE}, {3, CORA_STATUS_FAILURE},
    };
    for (const auto& c : cases) EXPECT_EQ(pavo_ioctl_status_to_cora(c.word), c.cstatus) << c.word;
}

using SumTest = WirelessTest;

// On overflow the out value is set to all ones rather than the wrapped 0. Yet 0xFFFFFFFE + 1 also
// gives 0xFFFFFFFF, so only the returned status tells overflow from the largest valid sum.
TEST_F(SumTest, AddReportsOverflowWithAllOnes) {
    ULONG result = 0;
    EXPECT_EQ(pavo_ulong_add(0xFFFFFFFF, 1, &result), STATUS_INTEGER_OVERFLOW);
    EXPECT_EQ(result, 0xFFFFFFFFu);
    EXPECT_EQ(pavo_ulong_add(0xFFFFFFFE, 1, &result), STATUS_SUCCESS);
    EXPECT_EQ(result, 0xFFFFFFFFu);
}

// A list needs at least two values and must not wrap. For example, 96 + 4 + 10 + 20 + 30 gives
// 160. By contrast, 100 + 0xFFFFFFF0 exceeds 0xFFFFFFFF, so it fails and writes 0. A list of one
// value or none also fails with 0.
TEST_F(SumTest, SumListNeedsTwoValuesAndNeverWraps) {
    struct Case {
        std::vector<ULONG> values;
        cora_status expected;
        ULONG sum;
    };
    const Case cases[] = {
        {{96, 4, 10, 20, 30}, CORA_STATUS_SUCCESS, 160},
        {{96, 4, 0xFFFFFFF0}, CORA_STATUS_FAILURE, 0},
        {{0xFFFFFFFF, 0}, CORA_STATUS_SUCCESS, 0xFFFFFFFF},
        {{7}, CORA_STATUS_FAILURE, 0},
        {{}, CORA_STATUS_FAILURE, 0},
    };
    for (const auto& c : cases) {
        // The sentinel shows that the sum is overwritten on every outcome, with 0 on failure,
        // rather than left as it was.
        ULONG sum = 12345;
        EXPECT_EQ(pavo_ulong_sum_list(&sum, static_cast<ULONG>(c.values.size()), c.values.data()), c.expected);
        EXPECT_EQ(sum, c.sum);
    }
    const ULONG two[] = {1, 2};
    // A null destination is reported as CORA_STATUS_INVAL, distinct from the CORA_STATUS_FAILURE
    // of a short or overflowing list.
    EXPECT_EQ(pavo_ulong_sum_list(nullptr, 2, two), CORA_STATUS_INVAL);
}

// The global record pointer is cleared before each test, so every test starts with no registered
// record, whatever an earlier test left behind.
class BugcheckTest : public WirelessTest {
protected:
    BugcheckTest() { pavo_bugcheck_record = nullptr; }
};

// Registration allocates a ledger-tracked record with the component tag. With no adapter open, the
// callback still sets the GUID but clears the out buffer and length. Deregistration then empties
// both the callback list and the ledger.
TEST_F(BugcheckTest, RegistersUnderTheComponentNameAndAddsNoDataWithoutAnAdapter) {
    ASSERT_EQ(pavo_register_bugcheck_reason_callback(), STATUS_SUCCESS);
    ASSERT_NE(pavo_bugcheck_record, nullptr);
    EXPECT_TRUE(host::bugcheck_callback_registered(pavo_bugcheck_record));
    const host::LedgerEntry* entry = machine.ledger().find(pavo_bugcheck_record);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->tag, PAVO_BUGCHECK_RECORD_TAG);

    // With no adapter, the simulated bug check gathers no dump records even with 64 KiB allowed.
    EXPECT_TRUE(host::simulate_bugcheck(64 * 1024).empty());
    UCHAR in_buffer[16];
    KBUGCHECK_SECONDARY_DUMP_DATA data{};
    data.InBuffer = in_buffer;
    data.InBufferLength = sizeof(in_buffer);
    data.MaximumAllowed = 4096;
    // The out buffer is set to non-null first, so seeing it cleared afterwards proves the callback
    // wrote it.
    data.OutBuffer = in_buffer;
    data.OutBufferLength = sizeof(in_buffer);
    pavo_bugcheck_callback(KbCallbackSecondaryDumpData, pavo_bugcheck_record, &data, sizeof(data));
    EXPECT_EQ(data.Guid, PAVO_TRACE_CONTROL_GUID);
    EXPECT_EQ(data.OutBuffer, nullptr);
    EXPECT_EQ(data.OutBufferLength, 0u);

    EXPECT_EQ(pavo_deregister_bugcheck_reason_callback(), STATUS_SUCCESS);
    EXPECT_EQ(pavo_bugcheck_record, nullptr);
    EXPECT_EQ(host::bugcheck_callback_count(), 0u);
    // A second deregistration, with the record already null, still reports success.
    EXPECT_EQ(pavo_deregister_bugcheck_reason_callback(), STATUS_SUCCESS);  // nothing left to undo
    EXPECT_EQ(machine.ledger().count(), 0u);
}

// With an adapter open, the dump holds the core's device record, cut to what the system allows.
TEST_F(BugcheckTest, WithAnAdapterOpenTheDumpHoldsTheCoresRecordUpToTheAllowedSize) {
    // The core's device record size must exceed 64 for the first case below to actually cut the
    // record.
    ULONG core_size = 0;
    ASSERT_EQ(cora_get_adapter_size(nullptr, &core_size), CORA_STATUS_SUCCESS);
    ASSERT_GT(core_size, 64u);
    std::vector<UCHAR> core_record(core_size);
    // A stack adapter whose core handle points at a zeroed buffer of that size is installed as the
    // global adapter. It must be removed before the test ends, because the stack object dies with
    // the test.
    pavo_adapter adapter{};
    adapter.pcora = core_record.data();
    pavo_global_adapter = &adapter;
    struct Case {
        ULONG maximum_allowed;
        ULONG expected_length;
    };
    // The length written is the smaller of MaximumAllowed and the core size. For example, 64 gives
    // 64, core_size - 1 gives core_size - 1, and 1 MiB gives core_size.
    for (const Case& c : {Case{64, 64}, Case{core_size - 1, core_size - 1}, Case{core_size, core_size},
                          Case{1u << 20, core_size}}) {
        SCOPED_TRACE(c.maximum_allowed);
        KBUGCHECK_SECONDARY_DUMP_DATA data{};
        data.MaximumAllowed = c.maximum_allowed;
        // A null record argument still yields data, because the callback reads the global adapter.
        pavo_bugcheck_callback(KbCallbackSecondaryDumpData, nullptr, &data, sizeof(data));
        EXPECT_EQ(data.Guid, PAVO_TRACE_CONTROL_GUID);
        // The out buffer is the core record itself, not a copy.
        EXPECT_EQ(data.OutBuffer, core_record.data());
        EXPECT_EQ(data.OutBufferLength, c.expected_length);
    }
    // An adapter without a core handle adds nothing.
    adapter.pcora = nullptr;
    // With the core handle cleared, the callback adds nothing even though an adapter is installed.
    KBUGCHECK_SECONDARY_DUMP_DATA data{};
    data.MaximumAllowed = 4096;
    pavo_bugcheck_callback(KbCallbackSecondaryDumpData, nullptr, &data, sizeof(data));
    EXPECT_EQ(data.OutBuffer, nullptr);
    EXPECT_EQ(data.OutBufferLength, 0u);
    // Clears the pointer to the stack adapter before it goes out of scope.
    pavo_global_adapter = nullptr;
}

// Covers both failure points of registration. If the first allocation (the record) fails, nothing
// is registered. If the allocation succeeds but the kernel registration fails, the record must be
// freed and the pointer reset, as the ledger count and null global show.
TEST_F(BugcheckTest, AFailedRecordAllocationOrRegistrationLeavesNothing) {
    machine.faults().fail_nth_allocation(1);
    EXPECT_EQ(pavo_register_bugcheck_reason_callback(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pavo_bugcheck_record, nullptr);

    // Faults are set one at a time, so this second attempt gets past the allocation and fails only
    // at the registration call.
    machine.faults().fail_call("KeRegisterBugCheckReasonCallback");
    EXPECT_EQ(pavo_register_bugcheck_reason_callback(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pavo_bugcheck_record, nullptr);
    EXPECT_EQ(host::bugcheck_callback_count(), 0u);
    EXPECT_EQ(machine.ledger().count(), 0u);
    expect_no_violations();
}

}  // namespace status_map_and_sums_test
