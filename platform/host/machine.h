// The simulated machine: virtual clock, one scheduler, processors with their IRQL, the ledger and the fault plan.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/irql.h"
#include "platform/types.h"

namespace host {

constexpr std::uint64_t kNsPerUs = 1000;
constexpr std::uint64_t kNsPerMs = 1000 * 1000;
constexpr std::uint64_t kNsPer100ns = 100;

// A pool tag as it reads ("PAVO"); bytes that are not printable show as '.'.
std::string tag_text(ULONG tag);

// A rule broken by the code under test: a leak, a double free, a lock released twice, a wait at DISPATCH...
struct Violation {
    std::string call;     // the platform call that caught it, e.g. "KeReleaseSpinLock"
    std::string message;  // what was wrong
};

// One live block of memory (pool, NDIS memory, DMA memory, IRPs, handles): who owns it and what it is.
struct LedgerEntry {
    const void* address = nullptr;
    std::size_t size = 0;
    ULONG tag = 0;
    std::string kind;  // "pool", "ndis", "shared", "contiguous", "timer", "workitem", "nbl-pool", "config", "file"...
    std::uint64_t serial = 0;
};

class Ledger {
public:
    void add(const void* address, std::size_t size, ULONG tag, std::string kind);
    // Removes the block; returns false (the caller reports a violation) when it is not live.
    bool remove(const void* address, std::string_view kind);
    const LedgerEntry* find(const void* address) const;
    // The live block containing address, if any.
    const LedgerEntry* containing(const void* address) const;
    std::vector<LedgerEntry> live() const;
    std::vector<LedgerEntry> live_of_kind(std::string_view kind) const;
    std::size_t count() const { return entries_.size(); }
    std::string describe_live() const;  // "tag 'PAVO' size 64 (pool)" per line
    void clear() { entries_.clear(); }

private:
    std::map<const void*, LedgerEntry> entries_;
    std::uint64_t next_serial_ = 1;
};

// Which allocations and fallible calls fail. Counting starts when a rule is set.
class FaultPlan {
public:
    void fail_nth_allocation(std::uint64_t n);  // the nth allocation from now fails (1 = the next one)
    void fail_tag(ULONG tag);                     // every allocation with this tag fails
    void fail_probability(double p, std::uint64_t seed);
    // Named fallible calls: "NdisMSetMiniportAttributes", "NdisOpenFile", "IoAllocateIrp", "NdisAllocateTimerObject"...
    void fail_call(std::string call, std::uint64_t nth = 1, NTSTATUS status = STATUS_UNSUCCESSFUL);
    void fail_call_always(std::string call, NTSTATUS status = STATUS_UNSUCCESSFUL);
    void clear();

    // Asked by the platform.
    bool should_fail_allocation(ULONG tag);
    std::optional<NTSTATUS> should_fail_call(std::string_view call);
    std::uint64_t allocations_seen() const { return allocations_seen_; }
    std::uint64_t calls_seen(std::string_view call) const;
    // The fallible calls asked about so far, by name; whether a rule set by fail_nth_allocation or fail_call is
    // still waiting for its call (a rule that fired is gone).
    std::vector<std::string> calls_asked() const;
    bool allocation_rule_pending() const { return nth_allocation_.has_value(); }
    bool call_rule_pending(std::string_view call) const { return call_rules_.find(call) != call_rules_.end(); }

private:
    struct CallRule {
        std::uint64_t remaining;  // 0 = always
        NTSTATUS status;
        bool always;
    };
    std::optional<std::uint64_t> nth_allocation_;
    std::vector<ULONG> failing_tags_;
    double probability_ = 0.0;
    std::mt19937_64 rng_;
    std::map<std::string, CallRule, std::less<>> call_rules_;
    // Asked at every fallible call (a firmware load writes config space word by word): hashed, not ordered.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    std::unordered_map<std::string, std::uint64_t, NameHash, std::equal_to<>> call_counts_;
    std::uint64_t allocations_seen_ = 0;
};

// An event on the one scheduler: a timer expiry, a DPC, a work item, an I/O completion, a device step.
struct ScheduledEvent {
    std::uint64_t id = 0;
    std::uint64_t due_ns = 0;
    KIRQL irql = PASSIVE_LEVEL;
    unsigned processor = 0;
    std::string label;
    std::function<void()> run;
    bool pinned = false;  // must run on its processor (an ISR or DPC); others may move when interleaving
    std::shared_ptr<const char> ordering;  // with a race detector: what its scheduler did happens before it runs
};

class Interleaver;

// A place a test stops one processor at, so that another runs a whole operation (a pause, a removal) while the
// first is between two steps. The first platform call named `call` (empty: any call that offers a hold) for which
// `when` holds stops its processor until `until` holds, `longest_ns` of virtual time have passed, or nothing else
// can run. Only where processors interleave, and only on a processor's own thread (an event the test's thread
// runs itself is not held).
struct HoldPoint {
    std::string call;
    std::function<bool()> when;
    std::function<bool()> until;
    std::uint64_t longest_ns = kNsPerMs;
};

// Something that wants to see the clock move (the device models): it may step its own state.
class ClockListener {
public:
    virtual ~ClockListener() = default;
    virtual void on_clock(std::uint64_t now_ns) = 0;
};

// Per-machine state of one platform facility (bug-check callbacks, trace providers, pool blocks...), made on first use.
class Facility {
public:
    virtual ~Facility() = default;
    // Called first by ~Machine, while violations are still collected: report what the code under test left behind.
    virtual void at_machine_end() {}
    // Memory [address, address + size) is about to be freed by call: report live objects of this facility inside it.
    virtual void on_free(std::string_view call, const void* address, std::size_t size) {
        (void)call, (void)address, (void)size;
    }
    // The adapter's halt returned: name (one line each) what of this facility the adapter still holds, and release
    // it so the report is made once.
    virtual void reclaim_adapter(const void* adapter, std::vector<std::string>& held) { (void)adapter, (void)held; }
};

// The platform version a driver sees.
struct OsVersion {
    ULONG major = 6;
    ULONG minor = 2;
    ULONG build = 9200;
};

// Virtual time one routine spent at DISPATCH or above: its stretches (entries at or above DISPATCH) counted, the
// longest and their sum. A section raised to DISPATCH inside a PASSIVE routine counts under "<routine> (raised)".
struct DispatchTime {
    std::string routine;
    std::uint64_t count = 0;
    std::uint64_t longest_ns = 0;
    std::uint64_t total_ns = 0;
    // The host processor time the same stretches took (measured only when asked): what the routine's own code
    // costs, which virtual time does not show. It varies from run to run.
    std::uint64_t host_longest_ns = 0;
    std::uint64_t host_total_ns = 0;
};

struct MachineConfig {
    unsigned processors = 2;
    std::uint64_t seed = 1;
    std::uint64_t max_events_per_run = 10'000'000;  // guards run_until_idle against a live loop
    // Non-zero: each processor's work runs on its own host thread and this seed chooses where processors
    // interleave. Zero takes the process default (set_default_interleave_seed), which is zero unless a stress run
    // sets one: the present order, on one thread.
    std::uint64_t interleave_seed = 0;
    unsigned switch_one_in = 4;  // chance 1 in this of a switch at each switch point
    // Longest stretch of virtual time one processor may spend at DISPATCH or above (stalls included).
    std::uint64_t dispatch_budget_ns = 10 * 1000 * 1000;
};

class Machine {
public:
    explicit Machine(MachineConfig config = {});
    // Checks the ledger and the violations; each leak or unreported violation is handed to the failure reporter.
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine the platform calls act on. Exactly one exists at a time.
    static Machine& current();
    static Machine* current_or_null();

    // Clock.
    std::uint64_t now_ns() const { return now_ns_; }
    // Moves the clock forward without running events (busy waits); listeners step.
    void stall(std::uint64_t ns);
    // Moves the clock forward, running every event that falls due on the way, in due order.
    void advance(std::uint64_t ns);
    // Runs events (advancing the clock to each) until none is left. Returns the number run.
    std::size_t run_until_idle();
    // Runs events that are due now (no clock movement). Returns the number run.
    std::size_t run_due();
    // Runs one event: the earliest, advancing the clock to it. False when none is left.
    bool run_one();
    // Runs events until pred() holds; false when the scheduler ran dry first.
    bool run_until(const std::function<bool()>& pred);

    // Scheduler.
    // pinned: the event must run on its processor (ISRs, DPCs); others may move to a free processor when
    // processors interleave.
    std::uint64_t schedule_after(std::uint64_t delay_ns, KIRQL irql, unsigned processor, std::string label,
                                 std::function<void()> run, bool pinned = false);
    bool cancel(std::uint64_t id);
    bool is_scheduled(std::uint64_t id) const;
    std::optional<std::uint64_t> due_time(std::uint64_t id) const;
    std::size_t pending_events() const { return events_.size(); }
    // Due time of the earliest event, if any.
    std::optional<std::uint64_t> next_due() const;
    const MachineConfig& config() const { return config_; }

    // Processors and IRQL.
    unsigned processor_count() const { return static_cast<unsigned>(irql_.size()); }
    unsigned current_processor() const { return current_processor_; }
    KIRQL irql() const { return irql_[current_processor_]; }
    void set_irql(KIRQL irql);
    // Runs fn on a processor at a level, restoring the previous processor and level afterwards.
    void run_on(unsigned processor, KIRQL irql, const std::function<void()>& fn);
    // Runs a routine the platform calls (a handler, an event) and checks it returns at the level it was called at
    // with no more spin locks held: a violation under its name otherwise.
    void run_routine(unsigned processor, KIRQL irql, std::string_view name, const std::function<void()>& fn);
    // The routine running on the current processor ("MiniportHaltEx", "NDIS timer 'PTMR'"), for reports.
    const std::string& current_routine() const { return routine_[current_processor_]; }

    // Interleaving (see MachineConfig::interleave_seed). A switch point: where real processors could interleave,
    // another context may run now. Cheap when not interleaving.
    void switch_point() {
        if (interleaver_) switch_to_other();
    }
    bool interleaving() const { return interleaver_ != nullptr; }
    // One hold (see HoldPoint), armed until a call takes it; hold_taken() tells whether one did.
    void hold_once(HoldPoint hold);
    bool hold_taken() const { return hold_taken_; }
    // Offered by the platform calls a test may stop a processor at.
    void hold_point(std::string_view call) {
        if (hold_ && interleaver_) hold_here(call);
    }
    // The caller cannot go on until another processor runs (it spins on a lock another holds, or waits with
    // nothing left to run). False when nothing else can run: the caller reports a deadlock.
    bool yield_to_other();
    // Runs every other processor's unfinished work to its end (no new event starts meanwhile).
    void finish_contexts();
    // Values that belong to one processor's context, saved and restored when contexts switch.
    void add_context_local(const void* key, std::function<void*()> get, std::function<void(void*)> set);
    void remove_context_local(const void* key);
    std::uint64_t context_switches() const;
    // The seed a machine made without one interleaves with (0: none). Stress runs set it per run.
    static void set_default_interleave_seed(std::uint64_t seed);
    static std::uint64_t default_interleave_seed();

    // Time at DISPATCH: the budget of one stretch; a test that needs another sets it.
    void set_dispatch_budget(std::uint64_t ns) { config_.dispatch_budget_ns = ns; }
    // Also measures each DISPATCH stretch in host processor time (the thread's CPU clock, read at each stretch's
    // start and end: off by default, as it costs two clock reads a stretch).
    void measure_dispatch_host_time(bool on) { measure_host_time_ = on; }
    // Every routine that ran at DISPATCH or above so far, the longest stretch first (ties by name).
    std::vector<DispatchTime> dispatch_times() const;

    // Spin locks held on the current processor (kept by the lock calls; an event must not return holding one).
    unsigned locks_held() const { return locks_held_[current_processor_]; }
    void adjust_locks_held(int delta);

    // Every allocator calls this before it releases memory, so each facility can catch live objects inside it
    // (a registered callback record, a held spin lock).
    void memory_freed(std::string_view call, const void* address, std::size_t size);
    // What an adapter whose halt returned still holds (DMA channels, interrupts, register mappings), released.
    std::vector<std::string> reclaim_adapter(const void* adapter);

    // Version answered by RtlGetVersion and NdisGetVersion.
    void set_os_version(OsVersion version) { os_version_ = version; }
    const OsVersion& os_version() const { return os_version_; }
    void set_ndis_version(USHORT major, USHORT minor) { ndis_version_ = (ULONG{major} << 16) | minor; }
    ULONG ndis_version() const { return ndis_version_; }

    // Host memory that MmIsAddressValid accepts besides live ledger blocks.
    void add_valid_range(const void* address, std::size_t size);
    void remove_valid_range(const void* address);
    bool is_valid_address(const void* address) const;

    // Rules and records.
    Ledger& ledger() { return ledger_; }
    FaultPlan& faults() { return faults_; }
    void violation(std::string call, std::string message);
    const std::vector<Violation>& violations() const { return violations_; }
    // Takes the violations recorded so far (a test that expects one takes it, so the destructor stays quiet).
    std::vector<Violation> take_violations();
    bool has_violation(std::string_view call) const;

    void add_listener(ClockListener* listener);
    void remove_listener(ClockListener* listener);

    // How a failure reaches the test framework; the test main installs one that adds a test failure.
    // Returns the reporter that was installed before; without one, failures go to stderr.
    using FailureReporter = std::function<void(const std::string&)>;
    static FailureReporter set_failure_reporter(FailureReporter reporter);

    template <class T>
    T& facility() {
        // The data paths ask for the same facilities on every call: each kind remembers where this machine keeps
        // it. Not while the facilities are being taken down, when a remembered one may already be gone.
        struct Cache {
            std::uint64_t machine = 0;
            Facility* found = nullptr;
        };
        static Cache cache;
        if (cache.machine == serial_ && !closing_) return static_cast<T&>(*cache.found);
        Facility* found = find_facility(T::kFacilityName);
        if (found == nullptr) {
            auto made = std::make_unique<T>();
            found = made.get();
            add_facility(T::kFacilityName, std::move(made));
        }
        if (!closing_) cache = Cache{serial_, found};
        return static_cast<T&>(*found);
    }

private:
    friend class Interleaver;
    void notify_listeners();
    bool run_next_due(std::uint64_t limit_ns);
    void switch_to_other();
    void hold_here(std::string_view call);
    // A due event that can start on one of the free processors (moved there unless pinned), taken off the queue.
    std::optional<ScheduledEvent> take_startable_event(const std::vector<unsigned>& free, std::uint64_t draw);
    void leave_dispatch_stretch(unsigned processor);
    void enter_dispatch_stretch(unsigned processor, bool raised);
    void run_event(ScheduledEvent& event);
    Facility* find_facility(std::string_view name);
    void add_facility(std::string_view name, std::unique_ptr<Facility> facility);

    MachineConfig config_;
    std::uint64_t serial_ = 0;  // unique to this machine in the process, never 0
    bool closing_ = false;      // the destructor is taking the facilities down
    std::uint64_t now_ns_ = 0;
    std::uint64_t next_event_id_ = 1;
    std::multimap<std::pair<std::uint64_t, std::uint64_t>, ScheduledEvent> events_;  // (due, id)
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> event_keys_;
    std::vector<KIRQL> irql_;
    unsigned current_processor_ = 0;
    Ledger ledger_;
    FaultPlan faults_;
    std::vector<Violation> violations_;
    std::vector<ClockListener*> listeners_;
    std::vector<unsigned> locks_held_;
    OsVersion os_version_;
    ULONG ndis_version_ = (6u << 16) | 30;
    std::map<const void*, std::size_t> valid_ranges_;
    // Entries of removed ranges, used again by the next range added (the stand-in's frame memory comes and goes
    // with every frame).
    std::vector<decltype(valid_ranges_)::node_type> spare_range_entries_;
    std::vector<std::pair<std::string, std::unique_ptr<Facility>>> facilities_;
    std::vector<std::string> routine_;               // per processor
    std::vector<std::uint64_t> dispatch_stalled_ns_;  // per processor: stalls in the present DISPATCH stretch
    std::vector<bool> dispatch_reported_;
    std::vector<std::string> stretch_routine_;  // per processor: who opened the present stretch; empty when none
    std::vector<std::uint64_t> stretch_host_start_ns_;  // per processor: the thread's CPU clock at the stretch's start
    bool measure_host_time_ = false;
    std::map<std::string, DispatchTime, std::less<>> dispatch_times_;
    std::unique_ptr<Interleaver> interleaver_;
    std::unique_ptr<HoldPoint> hold_;
    bool hold_taken_ = false;
};

}  // namespace host
