// Spin locks over the simulated processors: IRQL raise and restore, owner tracking and the misuse checks.
#include "platform/spinlock.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>
#include <string>

#include "checks.h"
#include "host/race_edges.h"
#include "host/routines_host.h"

using platform_checks::irql_text;
using platform_checks::machine;

namespace {

// Marks an initialised lock. live treats any other value as uninitialised or freed, and owner and
// the bookkeeping fields are read as meaningful only while this value is present.
constexpr ULONG kLockMagic = 0x4B4C534B;      // set by initialisation
// Replaces kLockMagic once NdisFreeSpinLock runs, so a later use or a second free is reported as
// such rather than as a lock that was never initialised.
constexpr ULONG kFreedLockMagic = 0x4B4C4446;  // set by NdisFreeSpinLock

// Per-machine spin-lock bookkeeping that cannot live in a lock: in-stack handles, each processor's
// held-lock stack and the lock-order pairs. on_free prunes it when memory goes away.
struct LockFacility : host::Facility {
    static constexpr const char* kFacilityName = "spinlock";
    // Maps each handle given to an in-stack acquire to its lock until the matching release.
    // give_handle erases the entry, so a second release finds nothing.
    std::map<const KLOCK_QUEUE_HANDLE*, KSPIN_LOCK*> handles;  // in-stack handles currently holding a lock
    // Lock order: per processor the locks it holds in the order taken; every (held, taken) pair seen with where.
    // A lock's other state lives in the lock itself, so taking and releasing one looks nothing up.
    std::vector<std::vector<const KSPIN_LOCK*>> held;
    // Keyed by (held lock, newly taken lock). The value is where the pair was first seen, or empty
    // once its reversal has been reported.
    std::map<std::pair<const KSPIN_LOCK*, const KSPIN_LOCK*>, std::string> orders;

    // Grows the table on demand so any processor number can index it; with two stacks, processor 3
    // resizes it to four.
    std::vector<const KSPIN_LOCK*>& held_on(unsigned processor) {
        if (held.size() <= processor) held.resize(processor + 1);
        return held[processor];
    }

    // Drops every order pair and held-stack entry whose lock lies in [begin, begin + size). A new
    // lock placed at a reused address then starts with no history.
    void forget_orders(const char* begin, std::size_t size) {
        const auto inside = [&](const KSPIN_LOCK* lock) {
            const auto* p = reinterpret_cast<const char*>(lock);
            return p >= begin && p < begin + size;
        };
        for (auto it = orders.begin(); it != orders.end();)
            it = inside(it->first.first) || inside(it->first.second) ? orders.erase(it) : std::next(it);
        for (auto& stack : held) std::erase_if(stack, inside);
    }

    // Runs when a block is freed. A held, initialised lock inside the block is reported. If the
    // current processor holds it, the held count drops so the release that can no longer happen is
    // not reported again. Owner stores processor + 1, so processor 0 holds with owner 1.
    void on_free(std::string_view call, const void* address, std::size_t size) override {
        const auto* begin = static_cast<const char*>(address);
        // Every held lock is on its holder's stack.
        for (const auto& stack : held) {
            for (const KSPIN_LOCK* lock : stack) {
                const auto* p = reinterpret_cast<const char*>(lock);
                if (p < begin || p >= begin + size || lock->magic != kLockMagic || lock->owner == 0) continue;
                auto& m = host::Machine::current();
                m.violation(std::string(call), "freed memory holding a spin lock that is still held");
                if (lock->owner == m.current_processor() + 1) m.adjust_locks_held(-1);
            }
        }
        forget_orders(begin, size);
    }
};

// A fresh lock's bookkeeping.
void reset_state(KSPIN_LOCK* lock) {
    // Leaves magic and owner alone; each caller sets those itself.
    lock->queued = 0;
    lock->reserved = 0;
    lock->deadlocked_holds = 0;
}

// Returns the current machine's instance, so all of this state is per machine.
LockFacility& locks() { return machine().facility<LockFacility>(); }

// Owners are stored as processor + 1, so owner 1 prints as "processor 0".
std::string processor_text(ULONG_PTR owner) { return "processor " + std::to_string(owner - 1); }

// Reports a null, uninitialised or freed lock; true for an initialised one.
bool live(const char* call, const KSPIN_LOCK* lock) {
    if (lock == nullptr) {
        machine().violation(call, "null spin lock");
        return false;
    }
    if (lock->magic != kLockMagic) {
        machine().violation(call, lock->magic == kFreedLockMagic ? "spin lock used after NdisFreeSpinLock"
                                                                : "spin lock was never initialised");
        return false;
    }
    return true;
}

// Returns false for a null lock; an uninitialised or freed lock is reported once and then treated as a fresh one.
bool usable(const char* call, KSPIN_LOCK* lock) {
    // live has already reported the bad state. The lock is then reset to an initialised, free
    // lock, so the call carries on and the same lock is not reported again.
    if (live(call, lock)) return true;
    if (lock == nullptr) return false;
    lock->magic = kLockMagic;
    lock->owner = 0;
    reset_state(lock);
    return true;
}

// Where a lock lives, for reports: the block holding it and the offset, else its address.
std::string lock_text(const KSPIN_LOCK* lock) {
    char address[32];
    std::snprintf(address, sizeof(address), "%p", static_cast<const void*>(lock));
    // For a lock inside a ledger block the text names the block's tag and the offset. A lock 16
    // bytes into a 256-byte block reads "lock at +16 of block '<tag>' size 256".
    if (const host::LedgerEntry* block = machine().ledger().containing(lock)) {
        const auto offset = reinterpret_cast<const char*>(lock) - static_cast<const char*>(block->address);
        return "lock at +" + std::to_string(offset) + " of block '" + host::tag_text(block->tag) + "' size " +
               std::to_string(block->size);
    }
    return std::string("lock at ") + address;
}

// Records that every lock the processor holds was taken before this one; an earlier opposite order is reported,
// whether or not the two orders ever met in a deadlock.
void record_order(const char* call, const KSPIN_LOCK* lock) {
    auto& m = machine();
    auto& facility = locks();
    auto& stack = facility.held_on(m.current_processor());
    // Where this happens is written only for a pair not seen before: the same pairs recur on every frame.
    std::string place;
    const auto place_text = [&]() -> const std::string& {
        if (place.empty())
            place = (m.current_routine().empty() ? "processor " + std::to_string(m.current_processor())
                                                 : m.current_routine()) +
                    " (" + call + ")";
        return place;
    };
    // Pairs each lock already held on this processor with the new one. The lock itself is skipped,
    // and a pair already recorded needs no more work.
    for (const KSPIN_LOCK* before : stack) {
        if (before == lock) continue;
        const auto pair = std::make_pair(before, lock);
        // lower_bound both tests whether the pair exists and gives the insertion hint used below.
        auto seen = facility.orders.lower_bound(pair);
        if (seen != facility.orders.end() && seen->first == pair) continue;
        auto opposite = facility.orders.find({lock, before});
        // An empty place means this reversal was already reported, so a report happens only while
        // the place is set. Example: processor 0 takes A then B, which records (A, B). Later, B
        // then A finds (A, B) and reports both places.
        if (opposite != facility.orders.end() && !opposite->second.empty()) {
            m.violation("lock order", lock_text(before) + " then " + lock_text(lock) + " in " + place_text() +
                                          ", but " + lock_text(lock) + " then " + lock_text(before) + " in " +
                                          opposite->second);
            opposite->second.clear();  // one report per pair
        }
        facility.orders.emplace_hint(seen, pair, place_text());
    }
    // Pushed even when no pair was new, so forget_held can find it on release.
    stack.push_back(lock);
}

// Removes the newest entry for the lock from the current processor's stack; searching from the
// back matches the most recent take. give rejects a release on a non-owning processor before this
// runs.
void forget_held(const KSPIN_LOCK* lock) {
    auto& stack = locks().held_on(machine().current_processor());
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
        if (*it == lock) {
            stack.erase(std::next(it).base());
            return;
        }
}

// Takes the lock for the current processor; the caller has already set the IRQL.
void take(const char* call, KSPIN_LOCK* lock, bool queued) {
    auto& m = machine();
    // Both machine points come before any check, so they are reached even when the lock then turns
    // out null or bad.
    m.hold_point(call);
    m.switch_point();
    if (!usable(call, lock)) return;
    // Owner 0 means free, so processor n owns a lock as n + 1.
    const ULONG_PTR me = m.current_processor() + 1;
    // Held by a processor that is running elsewhere: spin until it lets go.
    while (m.interleaving() && lock->owner != 0 && lock->owner != me) {
        if (!m.yield_to_other()) break;
    }
    // Counted before the deadlock check, so the release that follows a deadlocked hold balances
    // it.
    m.adjust_locks_held(+1);
    if (lock->owner != 0) {
        // One context runs at a time, so the holder can never release it: the real system would spin forever.
        m.violation(call, lock->owner == me ? "deadlock: lock taken twice on " + processor_text(me)
                                            : "deadlock: lock is held by " + processor_text(lock->owner) +
                                                  ", which cannot run while " + processor_text(me) + " spins");
        // The hold is recorded without taking ownership. give consumes these first, so owner and
        // the order stack stay as the real holder left them.
        ++lock->deadlocked_holds;
        return;
    }
    lock->owner = me;
    lock->queued = queued ? 1 : 0;
    host::race_acquire(lock);
    record_order(call, lock);
}

// Gives the lock back; returns false when the current processor did not hold it.
bool give(const char* call, KSPIN_LOCK* lock, bool queued) {
    auto& m = machine();
    // Uses live rather than usable, so releasing a bad lock is reported without resetting it.
    if (!live(call, lock)) return false;
    // A release that matches a deadlocked hold only undoes the count; the holder keeps the lock.
    // If a lock is taken twice on one processor and released twice, the first release consumes the
    // deadlocked hold and the second frees the lock.
    if (lock->deadlocked_holds > 0) {
        --lock->deadlocked_holds;
        m.adjust_locks_held(-1);
        return true;
    }
    const ULONG_PTR me = m.current_processor() + 1;
    if (lock->owner == 0) {
        m.violation(call, "released a spin lock that is not held");
        return false;
    }
    if (lock->owner != me) {
        m.violation(call, "released on " + processor_text(me) + " but held by " + processor_text(lock->owner));
        return false;
    }
    // A mismatch between the acquire kind and the release kind is reported, but the release still
    // proceeds.
    if ((lock->queued != 0) != queued)
        m.violation(call, queued ? "lock was taken as a plain spin lock but released as an in-stack queued one"
                                 : "lock was taken as an in-stack queued spin lock but released as a plain one");
    // Runs before the callers' restore, so it sees the IRQL that was in force while the lock was
    // held.
    if (m.irql() < DISPATCH_LEVEL) m.violation(call, "IRQL fell to " + irql_text(m.irql()) + " while the lock was held");
    host::race_release(lock);
    lock->owner = 0;
    m.adjust_locks_held(-1);
    forget_held(lock);
    m.switch_point();
    return true;
}

// Raises to DISPATCH for a Ke/NDIS acquire; returns the level to restore on release.
KIRQL raise_for(const char* call) {
    auto& m = machine();
    const KIRQL old = m.irql();
    // Above DISPATCH the level is left unchanged and returned, so the matching release restores
    // that same level.
    if (old > DISPATCH_LEVEL) {
        m.violation(call, "acquired at " + irql_text(old) + ", above DISPATCH");
        return old;
    }
    m.set_irql(DISPATCH_LEVEL);
    return old;
}

void restore(const char* call, KIRQL new_irql) {
    auto& m = machine();
    // A restore that would raise the IRQL is refused and leaves it as it was.
    if (new_irql > m.irql()) {
        m.violation(call, "restores " + irql_text(new_irql) + ", above the current " + irql_text(m.irql()));
        return;
    }
    // Each release runs give first, so locks_held no longer counts the lock being released, and
    // any non-zero count here belongs to another lock. With the order reversed, every plain
    // release would be reported.
    if (new_irql < DISPATCH_LEVEL && m.locks_held() != 0)
        m.violation(call, "lowered to " + irql_text(new_irql) + " while another spin lock is still held");
    m.set_irql(new_irql);
}

// Only reports; the IRQL is never changed here.
void require_dispatch(const char* call) {
    auto& m = machine();
    if (m.irql() < DISPATCH_LEVEL) m.violation(call, "called at " + irql_text(m.irql()) + ", below DISPATCH");
}

void take_handle(const char* call, KSPIN_LOCK* lock, KLOCK_QUEUE_HANDLE* handle) {
    auto& m = machine();
    auto& handles = locks().handles;
    // A duplicate is reported, then the handle is simply rebound to the new lock.
    if (handles.count(handle) != 0) m.violation(call, "queue handle is already holding a lock");
    // Kept in the handle as well as in the map, so give_handle can tell when the caller's handle
    // was overwritten while held.
    handle->LockQueue = lock;
    handles[handle] = lock;
}

// Returns the lock the handle holds, or null (reported) when it holds none.
KSPIN_LOCK* give_handle(const char* call, KLOCK_QUEUE_HANDLE* handle) {
    auto& m = machine();
    if (handle == nullptr) {
        m.violation(call, "null queue handle");
        return nullptr;
    }
    auto& handles = locks().handles;
    auto it = handles.find(handle);
    if (it == handles.end()) {
        m.violation(call, "queue handle holds no lock (released twice, or never acquired)");
        return nullptr;
    }
    KSPIN_LOCK* lock = it->second;
    // Erased before the overwrite check, so the handle can be reused whatever that check finds.
    handles.erase(it);
    if (handle->LockQueue != lock) m.violation(call, "queue handle was overwritten while holding its lock");
    return lock;
}

}  // namespace

void KeInitializeSpinLock(KSPIN_LOCK* lock) {
    if (lock == nullptr) {
        machine().violation("KeInitializeSpinLock", "null spin lock");
        return;
    }
    // Owner is read only when magic shows an initialised lock; otherwise its contents mean
    // nothing.
    if (lock->magic == kLockMagic && lock->owner != 0)
        machine().violation("KeInitializeSpinLock", "initialised while held by " + processor_text(lock->owner));
    lock->owner = 0;
    lock->magic = kLockMagic;
    reset_state(lock);
    // Clears order pairs left by an earlier lock at this address.
    locks().forget_orders(reinterpret_cast<const char*>(lock), sizeof(*lock));
}

void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* old_irql) {
    const KIRQL old = raise_for("KeAcquireSpinLock");
    // The caller's old level is written even if take then rejects the lock.
    if (old_irql != nullptr) *old_irql = old;
    take("KeAcquireSpinLock", lock, false);
}

KIRQL KeAcquireSpinLockRaiseToDpc(KSPIN_LOCK* lock) {
    const KIRQL old = raise_for("KeAcquireSpinLockRaiseToDpc");
    take("KeAcquireSpinLockRaiseToDpc", lock, false);
    return old;
}

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL new_irql) {
    // The IRQL is restored even when give fails, unlike NdisReleaseSpinLock.
    give("KeReleaseSpinLock", lock, false);
    restore("KeReleaseSpinLock", new_irql);
}

void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock) {
    // The DPC-level variants check the IRQL but never change it.
    require_dispatch("KeAcquireSpinLockAtDpcLevel");
    take("KeAcquireSpinLockAtDpcLevel", lock, false);
}

void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock) {
    require_dispatch("KeReleaseSpinLockFromDpcLevel");
    give("KeReleaseSpinLockFromDpcLevel", lock, false);
}

void KeAcquireInStackQueuedSpinLock(KSPIN_LOCK* lock, KLOCK_QUEUE_HANDLE* handle) {
    // A null handle stops the call before the IRQL is raised, so nothing needs undoing.
    if (handle == nullptr) {
        machine().violation("KeAcquireInStackQueuedSpinLock", "null queue handle");
        return;
    }
    handle->OldIrql = raise_for("KeAcquireInStackQueuedSpinLock");
    // Bound before take, so the handle records the lock even when take then reports it null or
    // deadlocked.
    take_handle("KeAcquireInStackQueuedSpinLock", lock, handle);
    take("KeAcquireInStackQueuedSpinLock", lock, true);
}

void KeReleaseInStackQueuedSpinLock(KLOCK_QUEUE_HANDLE* handle) {
    KSPIN_LOCK* lock = give_handle("KeReleaseInStackQueuedSpinLock", handle);
    // When the handle holds nothing, the IRQL is left as it is.
    if (lock == nullptr) return;
    give("KeReleaseInStackQueuedSpinLock", lock, true);
    // OldIrql is read from the caller's handle after give, so it must still hold the value the
    // acquire stored.
    restore("KeReleaseInStackQueuedSpinLock", handle->OldIrql);
}

void KeAcquireInStackQueuedSpinLockAtDpcLevel(KSPIN_LOCK* lock, KLOCK_QUEUE_HANDLE* handle) {
    if (handle == nullptr) {
        machine().violation("KeAcquireInStackQueuedSpinLockAtDpcLevel", "null queue handle");
        return;
    }
    require_dispatch("KeAcquireInStackQueuedSpinLockAtDpcLevel");
    // Stores the current level so OldIrql is defined; the DPC release never restores it.
    handle->OldIrql = machine().irql();
    take_handle("KeAcquireInStackQueuedSpinLockAtDpcLevel", lock, handle);
    take("KeAcquireInStackQueuedSpinLockAtDpcLevel", lock, true);
}

void KeReleaseInStackQueuedSpinLockFromDpcLevel(KLOCK_QUEUE_HANDLE* handle) {
    require_dispatch("KeReleaseInStackQueuedSpinLockFromDpcLevel");
    KSPIN_LOCK* lock = give_handle("KeReleaseInStackQueuedSpinLockFromDpcLevel", handle);
    if (lock != nullptr) give("KeReleaseInStackQueuedSpinLockFromDpcLevel", lock, true);
}

BOOLEAN KeTestSpinLock(KSPIN_LOCK* lock) {
    // Unlike usable, a bad lock is not repaired. A freed lock also gets the never-initialised
    // message here.
    if (lock == nullptr || lock->magic != kLockMagic) {
        machine().violation("KeTestSpinLock", lock == nullptr ? "null spin lock" : "spin lock was never initialised");
        return FALSE;
    }
    // TRUE means free. Any owner, including the current processor, gives FALSE.
    return lock->owner == 0 ? TRUE : FALSE;
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock) {
    require_dispatch("KeTryToAcquireSpinLockAtDpcLevel");
    // usable runs first, so a bad lock is repaired before its owner is read, and take's own usable
    // check then passes.
    if (!usable("KeTryToAcquireSpinLockAtDpcLevel", lock)) return FALSE;
    // A held lock fails at once, so a try never spins and never gets the deadlock report that take
    // would give.
    if (lock->owner != 0) return FALSE;
    take("KeTryToAcquireSpinLockAtDpcLevel", lock, false);
    return TRUE;
}

void NdisAllocateSpinLock(NDIS_SPIN_LOCK* lock) {
    if (lock == nullptr) {
        machine().violation("NdisAllocateSpinLock", "null spin lock");
        return;
    }
    KeInitializeSpinLock(&lock->SpinLock);
    // PASSIVE until the first NdisAcquireSpinLock stores the real level.
    lock->OldIrql = PASSIVE_LEVEL;
}

void NdisFreeSpinLock(NDIS_SPIN_LOCK* lock) {
    auto& m = machine();
    if (lock == nullptr) {
        m.violation("NdisFreeSpinLock", "null spin lock");
        return;
    }
    // A freed or never-allocated lock is reported and left unchanged.
    if (lock->SpinLock.magic != kLockMagic) {
        m.violation("NdisFreeSpinLock", lock->SpinLock.magic == kFreedLockMagic ? "spin lock freed twice"
                                                                                : "spin lock was never allocated");
        return;
    }
    if (lock->SpinLock.owner != 0) {
        m.violation("NdisFreeSpinLock", "freed while held by " + processor_text(lock->SpinLock.owner));
        // The lock is gone; count it released so one fault is reported once.
        if (lock->SpinLock.owner == m.current_processor() + 1) m.adjust_locks_held(-1);
    }
    lock->SpinLock.owner = 0;
    // After this, live reports any use as use after NdisFreeSpinLock, and a second free hits the
    // check above.
    lock->SpinLock.magic = kFreedLockMagic;
    reset_state(&lock->SpinLock);
    // Also removes the lock from every processor's held stack.
    locks().forget_orders(reinterpret_cast<const char*>(&lock->SpinLock), sizeof(lock->SpinLock));
}

void NdisAcquireSpinLock(NDIS_SPIN_LOCK* lock) {
    if (lock == nullptr) {
        machine().violation("NdisAcquireSpinLock", "null spin lock");
        return;
    }
    const KIRQL old = raise_for("NdisAcquireSpinLock");
    take("NdisAcquireSpinLock", &lock->SpinLock, false);
    // Stored in the lock after take, replacing the level saved by the previous holder.
    lock->OldIrql = old;
}

void NdisReleaseSpinLock(NDIS_SPIN_LOCK* lock) {
    if (lock == nullptr) {
        machine().violation("NdisReleaseSpinLock", "null spin lock");
        return;
    }
    // Read before give and restored only when give succeeds, so a failed release leaves the IRQL
    // untouched.
    const KIRQL old = lock->OldIrql;
    if (give("NdisReleaseSpinLock", &lock->SpinLock, false)) restore("NdisReleaseSpinLock", old);
}

void NdisDprAcquireSpinLock(NDIS_SPIN_LOCK* lock) {
    if (lock == nullptr) {
        machine().violation("NdisDprAcquireSpinLock", "null spin lock");
        return;
    }
    require_dispatch("NdisDprAcquireSpinLock");
    take("NdisDprAcquireSpinLock", &lock->SpinLock, false);
}

void NdisDprReleaseSpinLock(NDIS_SPIN_LOCK* lock) {
    if (lock == nullptr) {
        machine().violation("NdisDprReleaseSpinLock", "null spin lock");
        return;
    }
    require_dispatch("NdisDprReleaseSpinLock");
    give("NdisDprReleaseSpinLock", &lock->SpinLock, false);
}

namespace {
// Pairs each listed routine name with its entry address; only the routines listed here are
// entered.
const host::RoutineRegistration kRoutines[] = {
    {"KeInitializeSpinLock", reinterpret_cast<void*>(&KeInitializeSpinLock)},
    {"KeAcquireSpinLockRaiseToDpc", reinterpret_cast<void*>(&KeAcquireSpinLockRaiseToDpc)},
    {"KeReleaseSpinLock", reinterpret_cast<void*>(&KeReleaseSpinLock)},
    {"KeAcquireInStackQueuedSpinLock", reinterpret_cast<void*>(&KeAcquireInStackQueuedSpinLock)},
    {"KeReleaseInStackQueuedSpinLock", reinterpret_cast<void*>(&KeReleaseInStackQueuedSpinLock)},
    {"KeTestSpinLock", reinterpret_cast<void*>(&KeTestSpinLock)},
};
}  // namespace
