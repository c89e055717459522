// Misuses the stand-in names at the call that commits them, each shown once: null objects, an IRP without a stack
// location, a string one character too long for a counted string, a DPC queued on no interrupt, an MDL over no
// memory, a list asking for a context area, a pool of two kinds, a key opened into no handle, a queued lock
// without its handle, a mapping of no bytes, an error-log entry too long, a delay at DISPATCH, a buffer asked of a
// pool without buffers.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ndis_fixture.h"
#include "platform/bugcheck.h"
#include "platform/interrupt.h"
#include "platform/io.h"
#include "platform/irql.h"
#include "platform/mmio.h"
#include "platform/ndis_config.h"
#include "platform/ndis_nbl.h"
#include "platform/ndis_status.h"
#include "platform/pool.h"
#include "platform/registry.h"
#include "platform/spinlock.h"
#include "platform/time.h"

namespace misuse_checks_test {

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
    {"mdl_over_no_memory",
     [] {
         NDIS_HANDLE handle = host::NdisHost::current_or_null()->add_adapter().handle();
         EXPECT_EQ(NdisAllocateMdl(handle, nullptr, 16), nullptr);
     },
     "NdisAllocateMdl", "null address"},
    {"list_with_a_context_backfill", [] { EXPECT_EQ(NdisAllocateNetBufferList(nullptr, 0, 8), nullptr); },
     "NdisAllocateNetBufferList", "context areas"},
    {"pool_of_two_kinds",
     [] { EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_PAGED, 16, 0x74736554), nullptr); },
     "ExAllocatePool2", "exactly one pool kind"},
    {"key_opened_into_no_handle",
     [] {
         UNICODE_STRING name{};
         OBJECT_ATTRIBUTES attributes{};
         attributes.ObjectName = &name;
         EXPECT_EQ(ZwOpenKey(nullptr, 0, &attributes), STATUS_INVALID_PARAMETER);
     },
     "ZwOpenKey", "null handle pointer"},
    {"queued_lock_without_its_handle",
     [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KeAcquireInStackQueuedSpinLockAtDpcLevel(&lock, nullptr);
     },
     "KeAcquireInStackQueuedSpinLockAtDpcLevel", "null queue handle"},
    {"queued_lock_without_its_handle_at_passive",
     [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KeAcquireInStackQueuedSpinLock(&lock, nullptr);
     },
     "KeAcquireInStackQueuedSpinLock", "null queue handle"},
    {"register_mapping_of_no_bytes",
     [] {
         PVOID base = nullptr;
         NDIS_HANDLE handle = host::NdisHost::current_or_null()->add_adapter().handle();
         EXPECT_EQ(NdisMMapIoSpace(&base, handle, NDIS_PHYSICAL_ADDRESS{}, 0), NDIS_STATUS_INVALID_PARAMETER);
     },
     "NdisMMapIoSpace", "zero length"},
    {"error_log_entry_of_65_values",
     [] {
         NDIS_HANDLE handle = host::NdisHost::current_or_null()->add_adapter().handle();
         NdisWriteErrorLogEntry(handle, 0xC0001234, 65, 0u);
     },
     "NdisWriteErrorLogEntry", "65 values; at most 64"},
    {"delay_at_dispatch",
     [] {
         KIRQL old = PASSIVE_LEVEL;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         LARGE_INTEGER interval{};
         interval.QuadPart = -10;
         KeDelayExecutionThread(KernelMode, FALSE, &interval);
         KeLowerIrql(old);
     },
     "KeDelayExecutionThread", "PASSIVE or APC only"},
    {"buffer_and_list_from_a_pool_without_buffers",
     [] {
         NDIS_HANDLE handle = host::NdisHost::current_or_null()->add_adapter().handle();
         NET_BUFFER_LIST_POOL_PARAMETERS parameters{{NDIS_OBJECT_TYPE_DEFAULT, 1, 16}, 0, FALSE, 0, 0x6c6f6f50, 0};
         NDIS_HANDLE pool = NdisAllocateNetBufferListPool(handle, &parameters);
         EXPECT_EQ(NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, nullptr, 0, 0), nullptr);
         NdisFreeNetBufferListPool(pool);
     },
     "NdisAllocateNetBufferAndNetBufferList", "without fAllocateNetBuffer"},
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

}  // namespace misuse_checks_test
