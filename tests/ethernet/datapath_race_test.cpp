// The send and receive lists and the timers under processors that interleave: "MpTuning" 0 on two processors, sends
// racing a surprise removal, timers due as the halt starts. Each case runs once per interleaving seed.
#include <functional>
#include <tuple>

#include "datapath_fixture.h"
#include "interleave_seed.h"
#include "platform/interlocked.h"
#include "platform/ndis_timer.h"
#include "platform/spinlock.h"

namespace datapath_race_test {

using eth_test::Bytes;
using eth_test::DataPathTest;

constexpr std::uint64_t kSeeds = 40;

std::vector<host::Frame> frames(std::size_t n, UCHAR seed) {
    std::vector<host::Frame> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(eth_test::plain_frame(60 + i, static_cast<UCHAR>(seed + i)));
    return out;
}

class RaceRun : public DataPathTest {
public:
    void TestBody() override {}

    Bytes to_station(std::size_t size, UCHAR seed) {
        std::array<UCHAR, 6> station{};
        for (int i = 0; i < 6; ++i) station[i] = context()->mac_addr[i];
        return eth_test::plain_frame(size, seed, station);
    }
    void report_violations() {
        for (const auto& line : violation_lines()) ADD_FAILURE() << line;
    }

    // Another processor's section under a lock: it reads what the lock guards, lets the other processors run (each
    // interlocked call is a place where they may) and reads it again; a change meanwhile was made without the lock.
    template <class Snapshot>
    void locked_section_on_processor_1(KSPIN_LOCK* lock, std::function<Snapshot()> read) {
        machine.schedule_after(
            0, DISPATCH_LEVEL, 1, "locked section on processor 1",
            [=, this] {
                KLOCK_QUEUE_HANDLE handle{};
                KeAcquireInStackQueuedSpinLockAtDpcLevel(lock, &handle);
                const Snapshot before = read();
                volatile LONG turns = 0;
                for (int i = 0; i < 12; ++i) InterlockedIncrement(&turns);
                if (!(read() == before)) ++changed_under_lock;
                KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
            },
            true);
    }
    int changed_under_lock = 0;

    void sends_while_another_processor_holds_the_queue() {
        eth_test::keywords().kw_MpTuning = 0;
        start(eth_test::board(eth_test::kVelka));
        if (HasFatalFailure()) return;
        ASSERT_EQ(context()->kw_MpTuning, 0u);
        TxSendQueue& queue = context()->send_queues[0];
        using Pending = std::pair<NET_BUFFER_LIST*, NET_BUFFER_LIST*>;
        for (int round = 0; round < 6; ++round) {
            locked_section_on_processor_1<Pending>(&queue.lock,
                                                   [&] { return Pending{queue.pending_head, queue.pending_tail}; });
            adapter->send(frames(3, static_cast<UCHAR>(round * 16)));
            machine.run_until_idle();
        }
        EXPECT_EQ(changed_under_lock, 0) << "the pending list changed under its lock";
        EXPECT_EQ(wire.size(), 18u);
        expect_all_completed();
        report_violations();
        finish();
    }

    void returns_while_another_processor_holds_the_free_list() {
        eth_test::keywords().kw_MpTuning = 0;
        start(eth_test::board(eth_test::kVelka));
        if (HasFatalFailure()) return;
        AdapterContext* ctx = context();
        const std::size_t total = buffers_accounted();
        // The list and what posting from it moves: the standard ring's producer.
        using FreeList = std::tuple<RxBuffer*, RxBuffer*, ULONG, ULONG>;
        for (int round = 0; round < 6; ++round) {
            for (int i = 0; i < 8; ++i) datapath().receive(to_station(100, static_cast<UCHAR>(round * 8 + i)));
            machine.run_until_idle();
            locked_section_on_processor_1<FreeList>(&ctx->rx_free_lock.SpinLock, [=] {
                return FreeList{ctx->rx_free_head, ctx->rx_free_tail, ctx->rx_free_count, ctx->std_producer};
            });
            adapter->return_receives();
            machine.run_until_idle();
        }
        EXPECT_EQ(changed_under_lock, 0) << "the free list changed under its lock";
        EXPECT_EQ(adapter->receives().size(), 48u);
        EXPECT_EQ(buffers_accounted(), total);
        report_violations();
        finish();
    }

    // Timers due as the halt starts: a callback that starts on the other processor meanwhile ends before the
    // chip goes to D3 and before the memory it uses is freed.
    void timers_due_at_halt(bool removed) {
        start(eth_test::board(eth_test::kVelka));
        if (HasFatalFailure()) return;
        AdapterContext* ctx = context();
        // The timers whose callbacks do no link set-up (which has a test of its own).
        for (AdapterTimer t : {TIMER_WATCHDOG, TIMER_LINK_POLL, TIMER_POWER_TRANSITION, TIMER_IPSEC_RETRY,
                               TIMER_VECTOR_WATCHDOG, TIMER_REGISTER_RESTORE}) {
            LARGE_INTEGER due{};
            ASSERT_NE(ctx->timers[t], nullptr);
            NdisSetTimerObject(ctx->timers[t], due, 0, nullptr);
        }
        if (removed) {
            nic->surprise_remove();
            adapter->pnp_event(NdisDevicePnPEventSurpriseRemoved);
        }
        adapter->halt(removed ? NdisHaltDeviceSurpriseRemoved : NdisHaltDeviceDisabled);
        report_violations();
        finish();
    }

    void sends_racing_removal() {
        start(eth_test::board(eth_test::kVelka));
        if (HasFatalFailure()) return;
        datapath().hold_transmit(true);
        host::SendOptions at_dispatch;
        at_dispatch.irql = DISPATCH_LEVEL;
        for (int round = 0; round < 3; ++round) {
            machine.schedule_after(
                0, DISPATCH_LEVEL, 1, "send on processor 1",
                [&, round] { adapter->send(frames(2, static_cast<UCHAR>(round * 4)), at_dispatch); }, true);
        }
        nic->surprise_remove();
        adapter->pnp_event(NdisDevicePnPEventSurpriseRemoved);
        machine.run_until_idle();
        for (const auto& s : adapter->sends()) {
            EXPECT_TRUE(s.completed) << "send " << s.id;
            if (s.completed) {
                EXPECT_TRUE(s.status == NDIS_STATUS_SUCCESS || s.status == static_cast<NDIS_STATUS>(0xC023001F))
                    << "send " << s.id << " status " << std::hex << s.status;
            }
        }
        EXPECT_EQ(context()->tx_outstanding, 0);
        report_violations();
        finish();
    }
};

template <class Body>
void each_seed(Body body) {
    for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
        SCOPED_TRACE("interleave seed " + std::to_string(seed));
        test_support::InterleaveSeed interleaved(seed);
        RaceRun run;
        body(run);
    }
}

// Without "MpTuning" the queue lock still guards each ring's pending list: lists handed down while another processor
// holds the list wait for it, all reach the wire and each is completed once.
TEST(DataPathRace, SendsWithoutTuningWaitForTheQueueLock) {
    each_seed([](RaceRun& run) { run.sends_while_another_processor_holds_the_queue(); });
}

// Without "MpTuning" the returns still take the free-list lock: buffers returned while another processor holds the
// free list (the DPC's posting) wait for it and are neither lost nor posted twice.
TEST(DataPathRace, ReturnsWithoutTuningWaitForTheFreeListLock) {
    each_seed([](RaceRun& run) { run.returns_while_another_processor_holds_the_free_list(); });
}

// A send that passed the removal check just before the surprise removal set its flag is completed, as media
// disconnected, before the removal's pause and halt return; none is left to the chip that is gone (seeds 19 and 24
// left two lists uncompleted).
TEST(DataPathRace, SendsRacingSurpriseRemovalAreEachCompletedOnce) {
    each_seed([](RaceRun& run) { run.sends_racing_removal(); });
}

// Halt stops all ten timers, and waits for the callbacks already running, before it touches the chip or frees
// anything (with or without the device).
TEST(DataPathRace, HaltWaitsForEveryTimerCallback) {
    each_seed([](RaceRun& run) { run.timers_due_at_halt(false); });
    each_seed([](RaceRun& run) { run.timers_due_at_halt(true); });
}

}  // namespace datapath_race_test
