// Spin locks: the IRQL they raise and restore, and each misuse the stand-in must catch without hanging.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures.h"
#include "platform/irql.h"
#include "platform/pool.h"
#include "platform/spinlock.h"

namespace spinlock_test {

using platform_test::MachineTest;

// old_outer starts at 99, so the first check proves the acquire wrote the caller's PASSIVE level.
// The inner lock taken at DPC level does not change the IRQL but does count in locks_held.
// Releasing in reverse order brings the IRQL back to PASSIVE.
TEST_F(MachineTest, KeLockRaisesToDispatchAndRestoresTheCallersLevel) {
    KSPIN_LOCK outer;
    KSPIN_LOCK inner;
    KeInitializeSpinLock(&outer);
    KeInitializeSpinLock(&inner);
    KIRQL old_outer = 99;
    KeAcquireSpinLock(&outer, &old_outer);
    EXPECT_EQ(old_outer, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_FALSE(KeTestSpinLock(&outer));
    KeAcquireSpinLockAtDpcLevel(&inner);
    EXPECT_EQ(machine.locks_held(), 2u);
    KeReleaseSpinLockFromDpcLevel(&inner);
    KeReleaseSpinLock(&outer, old_outer);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(KeTestSpinLock(&outer));
    EXPECT_EQ(machine.locks_held(), 0u);
}

// The in-stack queued lock keeps its old level in the handle, and NdisAcquireSpinLock keeps it
// inside the NDIS_SPIN_LOCK. The Dpr pair leaves the IRQL at DISPATCH, so only releasing ndis_lock
// returns to PASSIVE.
TEST_F(MachineTest, QueuedAndNdisLocksKeepTheirSavedLevel) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&lock, &handle);
    EXPECT_EQ(handle.OldIrql, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseInStackQueuedSpinLock(&handle);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    NDIS_SPIN_LOCK ndis_lock;
    NdisAllocateSpinLock(&ndis_lock);
    NdisAcquireSpinLock(&ndis_lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    NDIS_SPIN_LOCK dpc_lock;
    NdisAllocateSpinLock(&dpc_lock);
    NdisDprAcquireSpinLock(&dpc_lock);
    NdisDprReleaseSpinLock(&dpc_lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    NdisReleaseSpinLock(&ndis_lock);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    NdisFreeSpinLock(&dpc_lock);
    NdisFreeSpinLock(&ndis_lock);
}

// The IRQL is raised first because the DPC-level calls expect DISPATCH. A failed try on a held
// lock is an ordinary FALSE result, not a misuse.
TEST_F(MachineTest, TryAcquireFailsOnAHeldLockWithoutComplaint) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_TRUE(KeTryToAcquireSpinLockAtDpcLevel(&lock));
    EXPECT_FALSE(KeTryToAcquireSpinLockAtDpcLevel(&lock));
    KeReleaseSpinLockFromDpcLevel(&lock);
    KeLowerIrql(old);
}

// act receives the machine so a row can run code on processor 1 or correct the processor's lock
// count.
struct LockMisuse {
    const char* name;
    void (*act)(host::Machine& machine);
    const char* call;
    const char* text;
};

void PrintTo(const LockMisuse& misuse, std::ostream* out) { *out << misuse.name; }

// The test requires no locks held and PASSIVE after every row, so each act unwinds whatever its
// misuse left behind. The reported calls return instead of spinning, which lets the unwinding run.
const LockMisuse kMisuses[] = {
    {"taken twice on one processor",
     [](host::Machine&) {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL first;
         KIRQL second;
         KeAcquireSpinLock(&lock, &first);
         // The second acquire on processor 0 is reported and returns. The two releases then run in
         // reverse order of the two saved levels.
         KeAcquireSpinLock(&lock, &second);
         KeReleaseSpinLock(&lock, second);
         KeReleaseSpinLock(&lock, first);
     },
     "KeAcquireSpinLock", "taken twice on processor 0"},
    {"taken while another processor holds it",
     [](host::Machine& machine) {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL old;
         KeAcquireSpinLock(&lock, &old);
         // Processor 1 at DISPATCH asks for a lock held by processor 0; the report names the
         // holder.
         machine.run_on(1, DISPATCH_LEVEL, [&] {
             KeAcquireSpinLockAtDpcLevel(&lock);
             KeReleaseSpinLockFromDpcLevel(&lock);
         });
         KeReleaseSpinLock(&lock, old);
     },
     "KeAcquireSpinLockAtDpcLevel", "held by processor 0"},
    {"released twice",
     [](host::Machine&) {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL old;
         KeAcquireSpinLock(&lock, &old);
         KeReleaseSpinLock(&lock, old);
         // The repeated release uses the same saved level, but the lock is already free.
         KeReleaseSpinLock(&lock, old);
     },
     "KeReleaseSpinLock", "not held"},
    {"released by a processor that does not hold it",
     [](host::Machine& machine) {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL old;
         KeAcquireSpinLock(&lock, &old);
         // Processor 1 releases a lock it never took; processor 0 still releases it properly
         // afterwards.
         machine.run_on(1, DISPATCH_LEVEL, [&] { KeReleaseSpinLockFromDpcLevel(&lock); });
         KeReleaseSpinLock(&lock, old);
     },
     "KeReleaseSpinLockFromDpcLevel", "held by processor 0"},
    {"DPC-level acquire at PASSIVE",
     [](host::Machine&) {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         // The DPC-level acquire at PASSIVE is the misuse. The raise that follows makes the
         // release happen at the level it expects, and KeLowerIrql returns to PASSIVE.
         KeAcquireSpinLockAtDpcLevel(&lock);
         KIRQL old;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         KeReleaseSpinLockFromDpcLevel(&lock);
         KeLowerIrql(old);
     },
     "KeAcquireSpinLockAtDpcLevel", "below DISPATCH"},
    {"acquire above DISPATCH",
     [](host::Machine&) {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL device_old;
         // DEVICE_LEVEL is above DISPATCH, so the ordinary acquire made from here is reported.
         KeRaiseIrql(DEVICE_LEVEL, &device_old);
         KIRQL old;
         KeAcquireSpinLock(&lock, &old);
         KeReleaseSpinLock(&lock, old);
         KeLowerIrql(device_old);
     },
     "KeAcquireSpinLock", "above DISPATCH"},
    {"never initialised",
     [](host::Machine&) {
         KSPIN_LOCK lock;
         // KeInitializeSpinLock is never called, so the acquire finds a lock that was never
         // initialised.
         std::memset(&lock, 0, sizeof(lock));
         KIRQL old;
         KeAcquireSpinLock(&lock, &old);
         KeReleaseSpinLock(&lock, old);
     },
     "KeAcquireSpinLock", "never initialised"},
    {"NDIS lock freed while held",
     [](host::Machine&) {
         NDIS_SPIN_LOCK lock;
         NdisAllocateSpinLock(&lock);
         NdisAcquireSpinLock(&lock);
         // NdisFreeSpinLock never restores the level saved by the acquire, so KeLowerIrql brings
         // the processor back to PASSIVE.
         NdisFreeSpinLock(&lock);
         KeLowerIrql(PASSIVE_LEVEL);
     },
     "NdisFreeSpinLock", "freed while held"},
    {"NDIS lock used after it was freed",
     [](host::Machine&) {
         NDIS_SPIN_LOCK lock;
         NdisAllocateSpinLock(&lock);
         NdisFreeSpinLock(&lock);
         // The acquire after the free is the misuse. The release that follows pairs with it, so
         // the IRQL returns to PASSIVE.
         NdisAcquireSpinLock(&lock);
         NdisReleaseSpinLock(&lock);
         lock.SpinLock.magic = 0;  // the stack slot is not a lock any more
     },
     "NdisAcquireSpinLock", "after NdisFreeSpinLock"},
    {"queued lock released twice through its handle",
     [](host::Machine&) {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KLOCK_QUEUE_HANDLE handle;
         KeAcquireInStackQueuedSpinLock(&lock, &handle);
         KeReleaseInStackQueuedSpinLock(&handle);
         // The handle no longer holds a lock after the first release, so the second release
         // through it is reported.
         KeReleaseInStackQueuedSpinLock(&handle);
     },
     "KeReleaseInStackQueuedSpinLock", "holds no lock"},
    {"queued lock released as a plain one",
     [](host::Machine&) {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KLOCK_QUEUE_HANDLE handle;
         KeAcquireInStackQueuedSpinLock(&lock, &handle);
         // No queued release follows, yet the test then expects no locks and PASSIVE, so this
         // plain release must still drop the lock and restore handle.OldIrql.
         KeReleaseSpinLock(&lock, handle.OldIrql);
     },
     "KeReleaseSpinLock", "in-stack queued"},
    {"released out of order down to PASSIVE",
     [](host::Machine&) {
         KSPIN_LOCK first;
         KSPIN_LOCK second;
         KeInitializeSpinLock(&first);
         KeInitializeSpinLock(&second);
         KIRQL first_old;
         KIRQL second_old;
         KeAcquireSpinLock(&first, &first_old);
         KeAcquireSpinLock(&second, &second_old);
         // Here first_old is PASSIVE and second_old is DISPATCH. Releasing first with PASSIVE
         // drops to PASSIVE while second is still held, which is reported. The raise back to
         // DISPATCH and an explicit PASSIVE for second are needed because second_old would leave
         // the processor at DISPATCH.
         KeReleaseSpinLock(&first, first_old);
         KeRaiseIrql(DISPATCH_LEVEL, &first_old);
         KeReleaseSpinLock(&second, PASSIVE_LEVEL);
     },
     "KeReleaseSpinLock", "still held"},
    {"initialised while held",
     [](host::Machine& m) {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL old;
         KeAcquireSpinLock(&lock, &old);
         // Re-initialising a held lock is the misuse under test.
         KeInitializeSpinLock(&lock);
         // The lock reads free again; the processor's count and level stay the caller's to put right.
         m.adjust_locks_held(-1);
         KeLowerIrql(old);
     },
     "KeInitializeSpinLock", "initialised while held by processor 0"},
};

class LockMisuseTest : public MachineTest, public ::testing::WithParamInterface<LockMisuse> {};

// Every misuse must be reported with its routine and text, and afterwards the processor holds no
// lock and is back at PASSIVE.
TEST_P(LockMisuseTest, IsCaughtOnceAndTheCallReturns) {
    GetParam().act(machine);
    expect_violation(GetParam().call, GetParam().text);
    EXPECT_EQ(machine.locks_held(), 0u);
    EXPECT_EQ(machine.irql(), PASSIVE_LEVEL);
}

// Names are made the same way as the pool table's: "DPC-level acquire at PASSIVE" becomes
// DPC_level_acquire_at_PASSIVE.
INSTANTIATE_TEST_SUITE_P(SpinLock, LockMisuseTest, ::testing::ValuesIn(kMisuses), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});


using platform_test::CapturedFailures;
using platform_test::MachineTest;

// The lock lives in pool memory, so freeing that memory while the lock is held is reported at
// ExFreePool. Lowering the IRQL then lets expect_clean confirm nothing more was reported.
TEST_F(MachineTest, FreeingMemoryThatHoldsAHeldLockIsCaught) {
    auto* lock = static_cast<KSPIN_LOCK*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KSPIN_LOCK), make_tag("Lock")));
    KeInitializeSpinLock(lock);
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    ExFreePool(lock);
    expect_violation("ExFreePool", "spin lock that is still held");
    KeLowerIrql(old);
    expect_clean();
}

// CapturedFailures is created before the Machine so it collects what the machine reports when its
// scope ends. The lock count is reported first and the IRQL second, where 2 is DISPATCH_LEVEL.
TEST(SpinLockEnd, ProcessorLeftHoldingALockIsReportedAtTheEnd) {
    CapturedFailures captured;
    {
        host::Machine machine;
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
    }
    ASSERT_EQ(captured.messages.size(), 2u);
    EXPECT_EQ(captured.messages[0], "violation in Machine: processor 0 ends holding 1 spin lock(s)");
    EXPECT_EQ(captured.messages[1], "violation in Machine: processor 0 ends at IRQL 2");
}

}  // namespace spinlock_test
