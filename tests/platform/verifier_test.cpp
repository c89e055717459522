// The stand-in as a verifier: each check caught at the moment of the misuse, and interleaved processors that replay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_pci.h"
#include "host/pool_host.h"
#include "interleave_seed.h"
#include "ndis_fixture.h"
#include "platform/dma.h"
#include "platform/interlocked.h"
#include "platform/interrupt.h"
#include "platform/mmio.h"
#include "platform/pool.h"
#include "platform/spinlock.h"
#include "platform/time.h"

namespace verifier_test {

using platform_test::AttachedFunction;
using platform_test::MachineTest;

// Nanoseconds in a millisecond; set_dispatch_budget takes nanoseconds, so 30 * kMs gives a 30 ms
// budget.
constexpr std::uint64_t kMs = host::kNsPerMs;

// Scripted adapter tests with one spin lock that a handler can take and leave held, so the check
// at the handler's return has something to find.
class HandlerTest : public platform_test::ScriptedTest {
protected:
    KSPIN_LOCK lock{};
};

TEST_F(HandlerTest, AHandlerThatReturnsHoldingALockOrAtAnotherLevelIsNamedOnReturn) {
    // The lock starts zeroed and is initialized here, before any handler can take it.
    KeInitializeSpinLock(&lock);
    KIRQL old = PASSIVE_LEVEL;
    // The machine compares the held-lock count and the IRQL at entry and at return. Acquiring
    // raises to DISPATCH (IRQL 2), so this one call breaks both rules and gives two lines, the
    // lock first and then the IRQL.
    script.oid = [&](NDIS_OID_REQUEST*) {
        KeAcquireSpinLock(&lock, &old);  // never released
        return NDIS_STATUS_NOT_SUPPORTED;
    };
    // Pause raises without taking a lock, so only the IRQL rule is broken and only one line is
    // expected.
    script.pause = [&] {
        KIRQL ignored = PASSIVE_LEVEL;
        KeRaiseIrql(DISPATCH_LEVEL, &ignored);  // returns at DISPATCH
        return NDIS_STATUS_SUCCESS;
    };
    host::Adapter& adapter = start();
    adapter.query(OID_GEN_VENDOR_ID, 4);
    EXPECT_EQ(take_violation_lines(),
              (std::vector<std::string>{"MiniportOidRequest: returned holding a spin lock (1 held, 0 before)",
                                        "MiniportOidRequest: returned at IRQL 2; it was called at 0"}));
    // Releasing with PASSIVE_LEVEL lowers the IRQL back to 0, so pause is entered at 0.
    // take_violations then clears anything pending, so the next check sees only what pause
    // reports.
    KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
    machine.take_violations();
    adapter.pause();
    expect_violation("MiniportPause", "returned at IRQL 2; it was called at 0");
    // Pause left the processor at DISPATCH; without this step halt would be entered at IRQL 2.
    machine.set_irql(PASSIVE_LEVEL);
    adapter.halt();
}

// Resources a halt left behind are named when halt returns, not when the machine ends.
TEST_F(HandlerTest, ResourcesStillHeldWhenHaltReturnsAreNamedAtHalt) {
    AttachedFunction function;
    NDIS_HANDLE channel = nullptr;
    // Initialize maps 0x1000 bytes of BAR 0 and registers a scatter-gather channel, and nothing
    // releases either, so both are still held when halt returns.
    script.initialize = [&](NDIS_HANDLE adapter_handle) {
        host::PciBus::current().bind_adapter(adapter_handle, function.slot);
        PVOID base = nullptr;
        NDIS_PHYSICAL_ADDRESS bar{};
        bar.QuadPart = static_cast<LONGLONG>(function.slot.bar_address(0));
        EXPECT_EQ(NdisMMapIoSpace(&base, adapter_handle, bar, 0x1000), NDIS_STATUS_SUCCESS);
        NDIS_SG_DMA_DESCRIPTION description{};
        description.Header = {NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION, NDIS_SG_DMA_DESCRIPTION_REVISION_1,
                              NDIS_SIZEOF_SG_DMA_DESCRIPTION_REVISION_1};
        description.MaximumPhysicalMapping = 0x10000;
        // No DMA runs in this test, so the handler is never given work; it only fills in the
        // description.
        description.ProcessSGListHandler = [](DEVICE_OBJECT*, PVOID, SCATTER_GATHER_LIST*, PVOID) {};
        EXPECT_EQ(NdisMRegisterScatterGatherDma(adapter_handle, &description, &channel), NDIS_STATUS_SUCCESS);
        return NDIS_STATUS_SUCCESS;
    };
    host::Adapter& adapter = start();
    adapter.halt();  // the script's halt releases nothing
    std::vector<std::string> lines;
    // Each violation is joined as "call: message". The two lines come in the order the resources
    // were taken: the mapping, then the channel.
    for (const auto& v : machine.take_violations()) lines.push_back(v.call + ": " + v.message);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("MiniportHaltEx"), std::string::npos);
    // 4096 is the 0x1000 passed to NdisMMapIoSpace above.
    EXPECT_NE(lines[0].find("register mapping of 4096 bytes of BAR 0 (NdisMMapIoSpace) still held"), std::string::npos);
    EXPECT_NE(lines[1].find("scatter-gather DMA channel (NdisMRegisterScatterGatherDma) still held"),
              std::string::npos);
}

// A write through a stale pointer into a freed block shows when the block leaves quarantine.
TEST_F(MachineTest, AWriteToFreedPoolIsCaughtWhenTheBlockLeavesQuarantine) {
    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 48, make_tag("Slbk")));
    ASSERT_NE(block, nullptr);
    ExFreePoolWithTag(block, make_tag("Slbk"));
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer stops the write itself
    // The write after the free runs only without AddressSanitizer, which would stop at the write
    // itself.
    block[17] = 0x42;
#endif
    // Freeing kPoolQuarantineBlocks other blocks pushes 'Slbk' out of quarantine. That is when its
    // contents are checked, so the report names the tag, the size and the first changed byte.
    for (std::size_t i = 0; i < host::kPoolQuarantineBlocks; ++i) ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 8, make_tag("Othr")), make_tag("Othr"));
#if !defined(__SANITIZE_ADDRESS__)
    expect_violation("pool", "block tag 'Slbk' size 48 was written after it was freed (byte 17)");
#endif
    // Confirms that the 'Othr' blocks, which were freed untouched, add no report of their own.
    expect_clean();
}

// The first byte written after the free is named wherever it sits in a large block: the first and last byte of a
// whole page, the first byte past one, the last byte of a block that ends inside a page.
TEST_F(MachineTest, AWriteToFreedPoolIsNamedByItsFirstByteInALargeBlock) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer stops the write itself";
#else
    struct Case {
        std::size_t size;
        std::vector<std::size_t> written;
        const char* expected;
    };
    // The written bytes are listed in rising order, and the report names the lowest one. For
    // example, 6000 bytes written at 4096 and 5999 gives byte 4096, and 9000 bytes written at 8191
    // and 8192, on either side of a page edge, gives 8191.
    const Case cases[] = {
        {4096, {0}, "block tag 'Lgbk' size 4096 was written after it was freed (byte 0)"},
        {4096, {4095}, "block tag 'Lgbk' size 4096 was written after it was freed (byte 4095)"},
        {6000, {4096, 5999}, "block tag 'Lgbk' size 6000 was written after it was freed (byte 4096)"},
        {6000, {5999}, "block tag 'Lgbk' size 6000 was written after it was freed (byte 5999)"},
        {9000, {8191, 8192}, "block tag 'Lgbk' size 9000 was written after it was freed (byte 8191)"},
    };
    for (const Case& c : cases) {
        // Labels any failure inside this iteration with the case's expected message.
        SCOPED_TRACE(c.expected);
        auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, c.size, make_tag("Lgbk")));
        ASSERT_NE(block, nullptr);
        ExFreePoolWithTag(block, make_tag("Lgbk"));
        for (std::size_t at : c.written) block[at] = 0x42;
        // The same quarantine flush as above, repeated for each case so each block is checked
        // before the next.
        for (std::size_t i = 0; i < host::kPoolQuarantineBlocks; ++i)
            ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 8, make_tag("Othr")), make_tag("Othr"));
        expect_violation("pool", c.expected);
    }
    expect_clean();
#endif
}

// Virtual time at DISPATCH in one stretch: the routine that overran the budget is named, once per stretch.
TEST_F(MachineTest, TimeAtDispatchBeyondTheBudgetNamesTheRoutine) {
    machine.run_routine(1, DISPATCH_LEVEL, "slow DPC", [] {
        // Ten stalls of 1000 us add up to exactly 10000 us. That equals the budget and is no
        // violation; only a total above it is.
        for (int i = 0; i < 10; ++i) KeStallExecutionProcessor(1000);  // exactly the 10 ms budget
    });
    expect_clean();
    machine.run_routine(1, DISPATCH_LEVEL, "slow DPC", [] {
        // Twelve stalls add up to 12000 us, but the report reads 11000: the first total above the
        // budget. The last stall in the stretch adds no second report.
        for (int i = 0; i < 12; ++i) KeStallExecutionProcessor(1000);
    });
    expect_violation("slow DPC", "spent 11000 us at DISPATCH or above in one stretch; the budget is 10000 us");
    // A stall at PASSIVE costs nothing; a test may allow a longer stretch.
    machine.run_routine(1, PASSIVE_LEVEL, "work item", [] { KeStallExecutionProcessor(50'000); });
    // 30 * kMs raises the budget to 30 ms, so the 25000 us stall that follows stays within it.
    machine.set_dispatch_budget(30 * kMs);
    machine.run_routine(1, DISPATCH_LEVEL, "slow DPC", [] { KeStallExecutionProcessor(25'000); });
    expect_clean();
}

// The latency view: each routine that ran at DISPATCH or above with its stretches counted, the longest and the
// sum; a lock section inside a PASSIVE routine under that routine's name; PASSIVE time not counted at all.
TEST_F(MachineTest, TimeAtDispatchIsKeptPerRoutineLongestFirst) {
    // Routines with the same name share one entry, whichever processor ran them: 40 + 150 + 0 us
    // gives a count of 3, a longest of 150000 ns and a total of 190000 ns.
    machine.run_routine(0, DISPATCH_LEVEL, "link DPC", [] { KeStallExecutionProcessor(40); });
    machine.run_routine(1, DISPATCH_LEVEL, "link DPC", [] { KeStallExecutionProcessor(150); });
    // An empty routine still counts as one stretch, of zero length.
    machine.run_routine(0, DISPATCH_LEVEL, "link DPC", [] {});
    // DEVICE_LEVEL is above DISPATCH, so the ISR's 2 us is counted.
    machine.run_routine(0, DEVICE_LEVEL, "ISR", [] { KeStallExecutionProcessor(2); });
    KSPIN_LOCK lock{};
    KeInitializeSpinLock(&lock);
    // Each lock section raises to DISPATCH inside a PASSIVE routine and is counted under "OID
    // handler (raised)". That gives two stretches of 300 and 7 us, a total of 307 us.
    machine.run_routine(0, PASSIVE_LEVEL, "OID handler", [&] {
        KeStallExecutionProcessor(5000);  // at PASSIVE: not counted
        KIRQL old = PASSIVE_LEVEL;
        KeAcquireSpinLock(&lock, &old);
        KeStallExecutionProcessor(300);
        KeReleaseSpinLock(&lock, old);
        KeAcquireSpinLock(&lock, &old);
        KeStallExecutionProcessor(7);
        KeReleaseSpinLock(&lock, old);
    });
    // Time at PASSIVE creates no entry at all, so only three routines are listed.
    machine.run_routine(1, PASSIVE_LEVEL, "work item", [] { KeStallExecutionProcessor(9000); });
    const std::vector<host::DispatchTime> times = machine.dispatch_times();
    // Entries are sorted by their longest stretch: 300000, then 150000, then 2000 ns.
    ASSERT_EQ(times.size(), 3u);
    EXPECT_EQ(times[0].routine, "OID handler (raised)");
    EXPECT_EQ(times[0].count, 2u);
    EXPECT_EQ(times[0].longest_ns, 300'000u);
    EXPECT_EQ(times[0].total_ns, 307'000u);
    EXPECT_EQ(times[1].routine, "link DPC");
    EXPECT_EQ(times[1].count, 3u);
    EXPECT_EQ(times[1].longest_ns, 150'000u);
    EXPECT_EQ(times[1].total_ns, 190'000u);
    EXPECT_EQ(times[2].routine, "ISR");
    EXPECT_EQ(times[2].count, 1u);
    EXPECT_EQ(times[2].longest_ns, 2'000u);
    expect_clean();
}

// Two routines take two locks in opposite orders, one after the other: no deadlock in this run, still reported.
TEST_F(MachineTest, LocksTakenInOppositeOrdersAreReportedWithoutADeadlock) {
    // The locks live in a tagged pool block, so the report names each one by its offset in 'Lock':
    // +0, and +sizeof(KSPIN_LOCK).
    auto* locks = static_cast<KSPIN_LOCK*>(ExAllocatePoolWithTag(NonPagedPoolNx, 2 * sizeof(KSPIN_LOCK), make_tag("Lock")));
    ASSERT_NE(locks, nullptr);
    KeInitializeSpinLock(&locks[0]);
    KeInitializeSpinLock(&locks[1]);
    // Taking the outer lock raises to DISPATCH, so the inner one is taken at DPC level. Each
    // nesting records that the outer lock comes before the inner one.
    const auto nested = [&](KSPIN_LOCK& outer, KSPIN_LOCK& inner) {
        KIRQL old = PASSIVE_LEVEL;
        KeAcquireSpinLock(&outer, &old);
        KeAcquireSpinLockAtDpcLevel(&inner);
        KeReleaseSpinLockFromDpcLevel(&inner);
        KeReleaseSpinLock(&outer, old);
    };
    // The same order twice only repeats an order already recorded, so nothing is reported.
    machine.run_routine(0, PASSIVE_LEVEL, "send path", [&] { nested(locks[0], locks[1]); });
    machine.run_routine(0, PASSIVE_LEVEL, "send path", [&] { nested(locks[0], locks[1]); });
    expect_clean();
    // The reverse order closes a cycle even though nothing deadlocks. The report names both
    // orders, with the routine and the call that took the second lock in each.
    machine.run_routine(1, DISPATCH_LEVEL, "receive DPC", [&] { nested(locks[1], locks[0]); });
    const std::size_t size = sizeof(KSPIN_LOCK);
    expect_violation("lock order", "lock at +" + std::to_string(size) + " of block 'Lock' size " +
                                       std::to_string(2 * size) + " then lock at +0 of block 'Lock' size " +
                                       std::to_string(2 * size) + " in receive DPC (KeAcquireSpinLockAtDpcLevel), but " +
                                       "lock at +0 of block 'Lock' size " + std::to_string(2 * size) + " then lock at +" +
                                       std::to_string(size) + " of block 'Lock' size " + std::to_string(2 * size) +
                                       " in send path (KeAcquireSpinLockAtDpcLevel)");
    // Reported once per pair.
    machine.run_routine(1, DISPATCH_LEVEL, "receive DPC", [&] { nested(locks[1], locks[0]); });
    // The pair has already been reported, so the second reversal adds nothing.
    expect_clean();
    ExFreePoolWithTag(locks, make_tag("Lock"));
}

// Interleaved processors: the work of each event runs on its own processor's thread, and one seed gives one run.
struct InterleavedRun {
    // One "event@processor" entry for each pass a worker makes, in the order the passes took the
    // lock.
    std::vector<std::string> order;
    std::uint64_t switches = 0;
    // Changed only by interlocked increments: 3 workers × 4 + 20 = 32.
    LONG counter = 0;
};

InterleavedRun interleaved_run(std::uint64_t seed) {
    InterleavedRun run;
    // Declared before the machine and kept for the whole run.
    test_support::InterleaveSeed interleaved(seed);
    host::Machine machine;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (int e = 0; e < 3; ++e) {
        // Three workers, each due at once at DISPATCH. The push is made under the spin lock, so
        // workers running side by side never append to the vector at the same time.
        machine.schedule_after(0, DISPATCH_LEVEL, 0, "worker", [&run, &lock, e] {
            for (int i = 0; i < 4; ++i) {
                KeAcquireSpinLockAtDpcLevel(&lock);
                run.order.push_back(std::to_string(e) + "@" + std::to_string(KeGetCurrentProcessorNumber()));
                KeReleaseSpinLockFromDpcLevel(&lock);
                InterlockedIncrement(&run.counter);
            }
        });
    }
    // Processor 0 at PASSIVE adds its 20 increments while the workers may be running.
    machine.run_on(0, PASSIVE_LEVEL, [&] {
        for (int i = 0; i < 20; ++i) InterlockedIncrement(&run.counter);
    });
    // Runs every scheduled worker before the switches are read.
    machine.run_until_idle();
    run.switches = machine.context_switches();
    // This is no fixture, so each violation becomes a failure of the calling test by hand.
    for (const auto& v : machine.take_violations()) ADD_FAILURE() << v.call << ": " << v.message;
    return run;
}

TEST(Interleaving, OneSeedGivesOneRunAndSeedsGiveDifferentRuns) {
    const InterleavedRun first = interleaved_run(3);
    // The same seed must give the same order and the same number of switches.
    const InterleavedRun again = interleaved_run(3);
    EXPECT_EQ(first.order, again.order);
    EXPECT_EQ(first.switches, again.switches);
    // At least one switch shows that the processors really did interleave.
    EXPECT_GT(first.switches, 0u);
    EXPECT_EQ(first.counter, 32);
    bool some_other_order = false;
    bool on_another_processor = false;
    for (std::uint64_t seed = 4; seed < 24; ++seed) {
        const InterleavedRun other = interleaved_run(seed);
        // Whatever the seed, all 32 increments land and all 12 entries are recorded.
        EXPECT_EQ(other.counter, 32);
        EXPECT_EQ(other.order.size(), 12u);
        some_other_order = some_other_order || other.order != first.order;
        // The processor number is the entry's last character; '1' means the work ran beside
        // processor 0.
        for (const auto& entry : other.order) on_another_processor = on_another_processor || entry.back() == '1';
    }
    EXPECT_TRUE(some_other_order);
    EXPECT_TRUE(on_another_processor) << "work that could move never ran beside the test's own processor";
}

TEST(Interleaving, WithoutASeedEverythingRunsInThePresentOrderOnOneThread) {
    const InterleavedRun run = interleaved_run(0);
    EXPECT_EQ(run.switches, 0u);
    // Seed 0 gives no switches. Each worker runs its four passes in turn, all on processor 0.
    const std::vector<std::string> expected = {"0@0", "0@0", "0@0", "0@0", "1@0", "1@0",
                                               "1@0", "1@0", "2@0", "2@0", "2@0", "2@0"};
    EXPECT_EQ(run.order, expected);
}

}  // namespace verifier_test
