// The simulated machine: clock, scheduler, processors, ledger, fault plan, and the end-of-machine checks.
#include "host/machine.h"

#include "host/interleave.h"
#include "host/race_edges.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <sstream>

namespace host {
namespace {

// The one machine that Machine::current() hands to platform calls. The constructor sets it and the
// destructor clears it as its last step; making a second machine while it is set aborts.
Machine* g_current = nullptr;
// Counts machines made so that each gets a serial that is never 0 and never reused; the per-type
// cache in facility() therefore matches only the machine that filled it.
std::uint64_t g_machines_made = 0;
// The seed a machine made with interleave_seed 0 takes instead; left at 0, such a machine gets no
// Interleaver and runs on one thread.
std::uint64_t g_default_interleave_seed = 0;

// A function-local static, so the reporter exists on first use whatever order static objects are
// initialised in.
Machine::FailureReporter& failure_reporter() {
    static Machine::FailureReporter reporter;
    return reporter;
}

// Sends a leak or violation found at machine end to the installed reporter, or to stderr with a
// "machine: " prefix when none is set.
void report_failure(const std::string& message) {
    if (failure_reporter()) {
        failure_reporter()(message);
    } else {
        std::fprintf(stderr, "machine: %s\n", message.c_str());
    }
}

}  // namespace

// Reads the tag from its least significant byte up, so byte 0 is the first character: 0x44434241
// gives "ABCD".
std::string tag_text(ULONG tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>((tag >> (8 * i)) & 0xFF);
        // Only printable ASCII (0x20 to 0x7E) is kept; 0x00004241 gives "AB..".
        text.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
    }
    return text;
}

// ---- Ledger ----

void Ledger::add(const void* address, std::size_t size, ULONG tag, std::string kind) {
    // Adding an address that is already present overwrites its entry with a new serial, so it then
    // sorts as the newest in live(). Serials start at 1.
    entries_[address] = LedgerEntry{address, size, tag, std::move(kind), next_serial_++};
}

// Fails both when the address is not live and when it is live under another kind, such as pool
// memory freed through an ndis free; in that second case the entry stays.
bool Ledger::remove(const void* address, std::string_view kind) {
    auto it = entries_.find(address);
    if (it == entries_.end() || it->second.kind != kind) return false;
    entries_.erase(it);
    return true;
}

const LedgerEntry* Ledger::find(const void* address) const {
    auto it = entries_.find(address);
    return it == entries_.end() ? nullptr : &it->second;
}

// upper_bound gives the first block starting after the address; blocks are keyed by their start,
// so only the block before it can contain the address. A 16-byte block at 0x1000 contains 0x100F
// but not 0x1010.
const LedgerEntry* Ledger::containing(const void* address) const {
    auto it = entries_.upper_bound(address);
    if (it == entries_.begin()) return nullptr;
    --it;
    const auto* base = static_cast<const char*>(it->first);
    const auto* probe = static_cast<const char*>(address);
    // A zero-sized block still owns its own address.
    if (probe == base || (probe > base && static_cast<std::size_t>(probe - base) < it->second.size)) return &it->second;
    return nullptr;
}

// The map is ordered by address; sorting by serial gives allocation order, which does not depend
// on where the host put each block.
std::vector<LedgerEntry> Ledger::live() const {
    std::vector<LedgerEntry> result;
    for (const auto& [address, entry] : entries_) result.push_back(entry);
    std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.serial < b.serial; });
    return result;
}

std::vector<LedgerEntry> Ledger::live_of_kind(std::string_view kind) const {
    std::vector<LedgerEntry> result;
    for (const auto& entry : live())
        if (entry.kind == kind) result.push_back(entry);
    return result;
}

// One line per live block in allocation order; an empty ledger gives an empty string.
std::string Ledger::describe_live() const {
    std::ostringstream out;
    for (const auto& entry : live())
        out << "tag '" << tag_text(entry.tag) << "' size " << entry.size << " (" << entry.kind << ")\n";
    return out.str();
}

// ---- FaultPlan ----

void FaultPlan::fail_nth_allocation(std::uint64_t n) { nth_allocation_ = allocations_seen_ + (n == 0 ? 1 : n); }

// Tags accumulate, duplicates included; only clear() removes them.
void FaultPlan::fail_tag(ULONG tag) { failing_tags_.push_back(tag); }

// The same seed and the same run of allocations give the same failures. A p of 0 turns the draw
// off.
void FaultPlan::fail_probability(double p, std::uint64_t seed) {
    probability_ = p;
    rng_.seed(seed);
}

// nth counts from the next call of this name: 1 fails the next call and 3 the third; 0 is taken as
// 1. A new rule for a name replaces the old one, and its count starts again.
void FaultPlan::fail_call(std::string call, std::uint64_t nth, NTSTATUS status) {
    call_rules_[std::move(call)] = CallRule{nth == 0 ? 1 : nth, status, false};
}

void FaultPlan::fail_call_always(std::string call, NTSTATUS status) {
    call_rules_[std::move(call)] = CallRule{0, status, true};
}

// allocations_seen_, call_counts_ and the random engine state are kept, so an nth rule set after
// clear() still counts from the present point.
void FaultPlan::clear() {
    nth_allocation_.reset();
    failing_tags_.clear();
    probability_ = 0.0;
    call_rules_.clear();
}

// The counter rises on every allocation, failed or not, and all three rules are checked each time.
// Example: fail_nth_allocation(2) set after 5 allocations aims at 7, and the 7th allocation fails
// once.
bool FaultPlan::should_fail_allocation(ULONG tag) {
    ++allocations_seen_;
    bool fail = false;
    // The nth rule fires once and is then cleared.
    if (nth_allocation_ && *nth_allocation_ == allocations_seen_) {
        nth_allocation_.reset();
        fail = true;
    }
    if (std::find(failing_tags_.begin(), failing_tags_.end(), tag) != failing_tags_.end()) fail = true;
    if (probability_ > 0.0) {
        // Draw on every allocation so the sequence does not depend on the other rules.
        const double draw = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
        if (draw < probability_) fail = true;
    }
    return fail;
}

// Every call is counted before any rule is read, even with no rules set, so calls_seen and
// calls_asked cover the whole run. The transparent hash lets a string_view be looked up directly;
// a std::string is built only for a name seen for the first time.
std::optional<NTSTATUS> FaultPlan::should_fail_call(std::string_view call) {
    auto counted = call_counts_.find(call);
    if (counted == call_counts_.end()) counted = call_counts_.emplace(std::string(call), 0).first;
    ++counted->second;
    if (call_rules_.empty()) return std::nullopt;
    auto rule = call_rules_.find(call);
    if (rule == call_rules_.end()) return std::nullopt;
    // Rules that always fail never count down and stay until clear().
    if (rule->second.always) return rule->second.status;
    // With fail_call("X", 3), remaining starts at 3: calls 1 and 2 take it to 2 and 1 and pass,
    // and call 3 takes it to 0, returns the status and erases the rule, so later calls pass.
    if (--rule->second.remaining == 0) {
        const NTSTATUS status = rule->second.status;
        call_rules_.erase(rule);
        return status;
    }
    return std::nullopt;
}

std::uint64_t FaultPlan::calls_seen(std::string_view call) const {
    auto it = call_counts_.find(call);
    return it == call_counts_.end() ? 0 : it->second;
}

// The names come in the hash map's order, neither call order nor alphabetical.
std::vector<std::string> FaultPlan::calls_asked() const {
    std::vector<std::string> names;
    for (const auto& [name, count] : call_counts_) names.push_back(name);
    return names;
}

// ---- Machine ----

Machine::Machine(MachineConfig config) : config_(config) {
    // Platform calls find their machine only through g_current, so a second machine at the same
    // time is refused outright.
    if (g_current != nullptr) {
        std::fprintf(stderr, "machine: a second machine was made while one exists; only one may exist at a time\n");
        std::abort();
    }
    serial_ = ++g_machines_made;
    // A machine asked for zero processors gets one, so the per-processor vectors are never empty
    // and irql() always has an element to index.
    if (config_.processors == 0) config_.processors = 1;
    // Every per-processor vector is sized here from the processor count; processor_count() reads
    // irql_.size().
    irql_.assign(config_.processors, PASSIVE_LEVEL);
    locks_held_.assign(config_.processors, 0);
    routine_.assign(config_.processors, std::string());
    dispatch_stalled_ns_.assign(config_.processors, 0);
    dispatch_reported_.assign(config_.processors, false);
    stretch_routine_.assign(config_.processors, std::string());
    stretch_host_start_ns_.assign(config_.processors, 0);
    // The default is read only at construction, so a later change affects only machines made
    // afterwards.
    if (config_.interleave_seed == 0) config_.interleave_seed = g_default_interleave_seed;
    g_current = this;
    // When the seed stays 0 there is no Interleaver: switch_point, hold_point and yield_to_other
    // then do nothing, and all work runs on the calling thread.
    if (config_.interleave_seed != 0)
        interleaver_ = std::make_unique<Interleaver>(*this, config_.interleave_seed, config_.switch_one_in);
}

// Other processors' work is finished first, so their lock counts and levels are final before the
// checks. closing_ then stops facility() from using its cache while facilities report and are
// destroyed.
Machine::~Machine() {
    finish_contexts();
    closing_ = true;
    // Facilities first: what they report (registrations left behind) joins the violations.
    for (auto& [name, facility] : facilities_) facility->at_machine_end();
    for (unsigned p = 0; p < processor_count(); ++p) {
        if (locks_held_[p] != 0)
            violation("Machine", "processor " + std::to_string(p) + " ends holding " + std::to_string(locks_held_[p]) +
                                     " spin lock(s)");
        if (irql_[p] != PASSIVE_LEVEL)
            violation("Machine", "processor " + std::to_string(p) + " ends at IRQL " + std::to_string(irql_[p]));
    }
    // Leaks are reported in allocation order, before the violations.
    for (const auto& entry : ledger_.live())
        report_failure("leak: tag '" + tag_text(entry.tag) + "' size " + std::to_string(entry.size) + " (" +
                       entry.kind + ")");
    // Violations a test took with take_violations are no longer here, so the expected ones stay
    // quiet.
    for (const auto& v : violations_) report_failure("violation in " + v.call + ": " + v.message);
    violations_.clear();
    // Pending events are dropped without running; their closures are destroyed while the
    // facilities still exist.
    events_.clear();
    event_keys_.clear();
    interleaver_.reset();
    // Facilities own host memory behind ledger entries; they release it in reverse order of creation.
    while (!facilities_.empty()) {
        // Out of the list before it dies, so nothing it does on the way finds it half destroyed.
        auto last = std::move(facilities_.back().second);
        facilities_.pop_back();
        last.reset();
    }
    // The ledger is cleared only after the facilities are gone, since they release host memory
    // that sits behind its entries.
    ledger_.clear();
    g_current = nullptr;
}

// Aborts rather than returning null; code that may run without a machine uses current_or_null.
Machine& Machine::current() {
    if (g_current == nullptr) {
        std::fprintf(stderr, "machine: a platform call was made with no machine; make a host::Machine first\n");
        std::abort();
    }
    return *g_current;
}

Machine* Machine::current_or_null() { return g_current; }

// Returns the old reporter so the caller can put it back; installing an empty function sends
// failures to stderr again.
Machine::FailureReporter Machine::set_failure_reporter(FailureReporter reporter) {
    FailureReporter previous = std::move(failure_reporter());
    failure_reporter() = std::move(reporter);
    return previous;
}

void Machine::notify_listeners() {
    // A listener may remove itself or another while being told.
    const auto snapshot = listeners_;
    // A listener that an earlier listener removed in this round is skipped; one added during the
    // round is told only at the next clock move.
    for (ClockListener* listener : snapshot)
        if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) listener->on_clock(now_ns_);
}

// The clock moves at any level, but the stall counts against the budget only at DISPATCH or above.
// With a 10 ms budget, stalls of 6 ms and then 5 ms in one stretch make 11 ms and one violation;
// further stalls in the same stretch are not reported again.
void Machine::stall(std::uint64_t ns) {
    now_ns_ += ns;
    const unsigned p = current_processor_;
    if (irql_[p] >= DISPATCH_LEVEL) {
        dispatch_stalled_ns_[p] += ns;
        if (dispatch_stalled_ns_[p] > config_.dispatch_budget_ns && !dispatch_reported_[p]) {
            dispatch_reported_[p] = true;
            // Names the running routine, or "processor N" when none runs; the microsecond figures
            // are truncated by integer division.
            violation(routine_[p].empty() ? std::string("processor ") + std::to_string(p) : routine_[p],
                      "spent " + std::to_string(dispatch_stalled_ns_[p] / kNsPerUs) +
                          " us at DISPATCH or above in one stretch; the budget is " +
                          std::to_string(config_.dispatch_budget_ns / kNsPerUs) + " us");
        }
    }
    notify_listeners();
    // A busy wait ends with a switch point, so another processor may run while this one stalls.
    switch_point();
}

// Only crossing DISPATCH matters. Dropping below it closes and records the open stretch, rising
// from below opens one marked "(raised)", and moving between two levels at or above DISPATCH keeps
// the present stretch.
void Machine::set_irql(KIRQL irql) {
    const unsigned p = current_processor_;
    const bool was_below = irql_[p] < DISPATCH_LEVEL;
    irql_[p] = irql;
    if (irql < DISPATCH_LEVEL) {
        leave_dispatch_stretch(p);
    } else if (was_below) {
        enter_dispatch_stretch(p, true);
    }
}

namespace {

// Per-thread CPU time, so time the host spends running other threads is not counted.
std::uint64_t thread_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // 2 s and 500 ns give 2000000500.
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

// The name is fixed when the stretch opens, so the stretch is credited to the routine that opened
// it even if it closes under another.
void Machine::enter_dispatch_stretch(unsigned processor, bool raised) {
    const std::string& routine = routine_[processor];
    std::string name = routine.empty() ? std::string("processor ") + std::to_string(processor) : routine;
    if (raised) name += " (raised)";
    stretch_routine_[processor] = std::move(name);
    if (measure_host_time_) stretch_host_start_ns_[processor] = thread_cpu_ns();
}

// Called whenever a processor is at or drops below DISPATCH. With no open stretch it only resets
// the stall count and the report flag.
void Machine::leave_dispatch_stretch(unsigned processor) {
    std::string& routine = stretch_routine_[processor];
    if (!routine.empty()) {
        auto found = dispatch_times_.find(routine);
        // One DispatchTime per stretch name. Count, sum and longest come from the virtual stalls
        // in the stretch, so a stretch with no stall counts with 0 ns.
        if (found == dispatch_times_.end()) found = dispatch_times_.emplace(routine, DispatchTime{routine}).first;
        DispatchTime& time = found->second;
        const std::uint64_t ns = dispatch_stalled_ns_[processor];
        ++time.count;
        time.total_ns += ns;
        if (ns > time.longest_ns) time.longest_ns = ns;
        if (measure_host_time_) {
            // A stretch ends on the thread that began it; a clock that went back means it did not: not counted.
            const std::uint64_t now = thread_cpu_ns();
            const std::uint64_t host_ns =
                now >= stretch_host_start_ns_[processor] ? now - stretch_host_start_ns_[processor] : 0;
            time.host_total_ns += host_ns;
            if (host_ns > time.host_longest_ns) time.host_longest_ns = host_ns;
        }
        routine.clear();
    }
    // Reset in every case, so the next stretch starts its budget at zero and can be reported
    // again.
    dispatch_stalled_ns_[processor] = 0;
    dispatch_reported_[processor] = false;
}

// Copied out of the name-ordered map and then stable-sorted by longest, descending, so routines
// with equal longest stretches keep their name order.
std::vector<DispatchTime> Machine::dispatch_times() const {
    std::vector<DispatchTime> times;
    times.reserve(dispatch_times_.size());
    for (const auto& [name, time] : dispatch_times_) times.push_back(time);
    std::stable_sort(times.begin(), times.end(),
                     [](const DispatchTime& a, const DispatchTime& b) { return a.longest_ns > b.longest_ns; });
    return times;
}

// An out-of-range processor falls back to 0 without a violation, unlike run_on.
void Machine::run_routine(unsigned processor, KIRQL irql, std::string_view name, const std::function<void()>& fn) {
    if (processor >= processor_count()) processor = 0;
    const unsigned held_before = locks_held_[processor];
    bool level_wrong = false;
    bool lock_kept = false;
    KIRQL returned_at = irql;
    // Saved and restored so that a routine run inside another, such as an event run while a
    // handler waits, hands the outer routine's name back when it ends.
    std::string saved_routine = std::move(routine_[processor]);
    routine_[processor] = std::string(name);
    run_on(processor, irql, [&] {
        fn();
        // The level and the lock count are read inside run_on, before its Restore puts the
        // processor's old level back.
        returned_at = this->irql();
        level_wrong = returned_at != irql;
        lock_kept = locks_held_[processor] != held_before;
    });
    routine_[processor] = std::move(saved_routine);
    if (!lock_kept && !level_wrong) return;
    const std::string who(name);
    if (lock_kept)
        violation(who, "returned holding a spin lock (" + std::to_string(locks_held_[processor]) + " held, " +
                           std::to_string(held_before) + " before)");
    if (level_wrong)
        violation(who, "returned at IRQL " + std::to_string(returned_at) + "; it was called at " +
                           std::to_string(irql));
    // The lock count is reset to its earlier value, so one routine's kept lock does not make every
    // later routine on this processor report as well.
    if (lock_kept) locks_held_[processor] = held_before;
}

// With the race detector, the event acquires the token its scheduler released, which orders the
// scheduler's work before the event. An event with no run function still goes through the level
// and lock checks.
void Machine::run_event(ScheduledEvent& event) {
    if (event.ordering) race_acquire(event.ordering.get());
    run_routine(event.processor, event.irql, event.label, [&] {
        if (event.run) event.run();
    });
}

// True when something made progress (an event ran, or another context ran), false when nothing is
// due by limit_ns; every caller loops on it.
bool Machine::run_next_due(std::uint64_t limit_ns) {
    // Work another processor left half done goes first; only then does the clock move on.
    if (interleaver_ && interleaver_->others_alive() && interleaver_->yield_for()) return true;
    if (events_.empty()) return false;
    auto it = events_.begin();
    // events_ is ordered by (due, id), so the first entry is the earliest, and among equal due
    // times the first scheduled.
    if (it->first.first > limit_ns) return false;
    // While a hold waits to be taken, work starts on processors' own threads, where it can be held.
    if (hold_ && interleaver_) {
        // The clock moves to the event's time first, so an event started on another thread runs at
        // its due time.
        if (it->first.first > now_ns_) {
            now_ns_ = it->first.first;
            notify_listeners();
        }
        if (interleaver_->start_elsewhere()) return true;
        // start_elsewhere may have taken the first event, so the queue is read again.
        it = events_.begin();
        if (it == events_.end()) return false;
    }
    // An unpinned event whose processor is held on another thread moves to the lowest-numbered
    // processor that is not held; when all are held it stays where it is.
    if (interleaver_ && !it->second.pinned && interleaver_->held_elsewhere(it->second.processor)) {
        for (unsigned p = 0; p < processor_count(); ++p)
            if (!interleaver_->held_elsewhere(p)) {
                it->second.processor = p;
                break;
            }
    }
    // The event is taken out of both indexes before it runs, so cancel on its own id returns false
    // during the run and the event may schedule itself again.
    ScheduledEvent event = std::move(it->second);
    event_keys_.erase(event.id);
    events_.erase(it);
    // The clock never moves back: an event due earlier than now runs at the present time.
    if (event.due_ns > now_ns_) {
        now_ns_ = event.due_ns;
        notify_listeners();
    }
    run_event(event);
    return true;
}

// At now 100, advance(50) aims at 150: events due at 120 and 150 run, one due at 151 does not, and
// the clock ends at 150 even when the queue is empty.
void Machine::advance(std::uint64_t ns) {
    const std::uint64_t target = now_ns_ + ns;
    std::uint64_t ran = 0;
    while (run_next_due(target)) {
        // The live-loop guard records a violation rather than aborting, and the clock still jumps
        // to the target afterwards.
        if (++ran > config_.max_events_per_run) {
            violation("advance", "live loop: more than " + std::to_string(config_.max_events_per_run) +
                                     " events without reaching the target time");
            break;
        }
    }
    if (now_ns_ < target) {
        now_ns_ = target;
        notify_listeners();
    }
}

// Runs until nothing is pending at any time, so a timer that always schedules itself again trips
// the live-loop guard.
std::size_t Machine::run_until_idle() {
    std::size_t ran = 0;
    while (run_next_due(UINT64_MAX)) {
        if (++ran > config_.max_events_per_run) {
            violation("run_until_idle",
                      "live loop: more than " + std::to_string(config_.max_events_per_run) + " events without idling");
            break;
        }
    }
    return ran;
}

// The limit is now_ns_, so only events due at or before the present time run, including ones
// scheduled with a delay of 0 during the loop.
std::size_t Machine::run_due() {
    std::size_t ran = 0;
    while (run_next_due(now_ns_)) {
        if (++ran > config_.max_events_per_run) {
            violation("run_due", "live loop: events keep falling due without the clock moving");
            break;
        }
    }
    return ran;
}

bool Machine::run_one() { return run_next_due(UINT64_MAX); }

// pred is checked before each event, so nothing runs when it already holds. When the queue runs
// dry or the guard trips, the last value of pred is returned.
bool Machine::run_until(const std::function<bool()>& pred) {
    std::uint64_t ran = 0;
    while (!pred()) {
        if (!run_one()) return pred();
        if (++ran > config_.max_events_per_run) {
            violation("run_until", "live loop: more than " + std::to_string(config_.max_events_per_run) +
                                       " events without the condition holding");
            return pred();
        }
    }
    return true;
}

// A processor that does not exist is reported and replaced by 0, so the event still runs.
std::uint64_t Machine::schedule_after(std::uint64_t delay_ns, KIRQL irql, unsigned processor, std::string label,
                                      std::function<void()> run, bool pinned) {
    if (processor >= processor_count()) {
        violation("schedule_after", "processor " + std::to_string(processor) + " does not exist (event '" + label +
                                        "'); running it on processor 0");
        processor = 0;
    }
    // Ids start at 1 and only rise, so 0 is never a valid id and the (due, id) key stays unique
    // even for equal due times.
    const std::uint64_t id = next_event_id_++;
    const std::uint64_t due = now_ns_ + delay_ns;
    const auto key = std::make_pair(due, id);
    auto& event =
        events_.emplace(key, ScheduledEvent{id, due, irql, processor, std::move(label), std::move(run), pinned, {}})
            ->second;
    if constexpr (kRaceDetector) {
        // A fresh one-byte object per event gives the race detector its own address to release
        // here and acquire when the event runs; the event keeps it alive.
        event.ordering = std::make_shared<const char>('\0');
        race_release(event.ordering.get());
    }
    event_keys_[id] = key;
    return id;
}

// False for an event that already ran, was cancelled or was never made.
bool Machine::cancel(std::uint64_t id) {
    auto key = event_keys_.find(id);
    if (key == event_keys_.end()) return false;
    events_.erase(key->second);
    event_keys_.erase(key);
    return true;
}

std::optional<std::uint64_t> Machine::next_due() const {
    if (events_.empty()) return std::nullopt;
    return events_.begin()->first.first;
}

bool Machine::is_scheduled(std::uint64_t id) const { return event_keys_.count(id) != 0; }

std::optional<std::uint64_t> Machine::due_time(std::uint64_t id) const {
    auto key = event_keys_.find(id);
    if (key == event_keys_.end()) return std::nullopt;
    return key->second.first;
}

// Unlike run_routine, an out-of-range processor is reported and fn does not run.
void Machine::run_on(unsigned processor, KIRQL irql, const std::function<void()>& fn) {
    if (processor >= processor_count()) {
        violation("run_on", "processor " + std::to_string(processor) + " does not exist");
        return;
    }
    // Restores even when test code inside throws.
    if (interleaver_) interleaver_->enter_processor(processor);
    // Restore puts the processor's saved level back, closes any open stretch when that level is
    // below DISPATCH, and makes the former processor current again.
    struct Restore {
        Machine& machine;
        unsigned processor;
        unsigned saved_processor;
        KIRQL saved_irql;
        ~Restore() {
            machine.irql_[processor] = saved_irql;
            if (saved_irql < DISPATCH_LEVEL) machine.leave_dispatch_stretch(processor);
            machine.current_processor_ = saved_processor;
            if (machine.interleaver_) {
                machine.interleaver_->leave_processor(processor);
                // A call from the test returns with the work it set going on other processors finished.
                if (machine.interleaver_->at_top()) machine.interleaver_->finish_others();
            }
        }
    } restore{*this, processor, current_processor_, irql_[processor]};
    // A stretch opened here is not marked "(raised)", unlike one opened by set_irql.
    current_processor_ = processor;
    const bool was_below = irql_[processor] < DISPATCH_LEVEL;
    if (was_below) leave_dispatch_stretch(processor);
    irql_[processor] = irql;
    if (was_below && irql >= DISPATCH_LEVEL) enter_dispatch_stretch(processor, false);
    fn();
}

void Machine::switch_to_other() { interleaver_->maybe_switch(); }

// A new hold replaces one that is still armed and clears hold_taken.
void Machine::hold_once(HoldPoint hold) {
    hold_ = std::make_unique<HoldPoint>(std::move(hold));
    hold_taken_ = false;
}

void Machine::hold_here(std::string_view call) {
    // Work the test's own thread runs cannot be held: nothing else would run the operation meanwhile.
    if (interleaver_->on_own_thread()) return;
    if (!hold_->call.empty() && hold_->call != call) return;
    if (hold_->when && !hold_->when()) return;
    // Moving the hold out before waiting means it fires only once, and nested calls during the
    // wait find none armed.
    const std::unique_ptr<HoldPoint> hold = std::move(hold_);
    hold_taken_ = true;
    const std::uint64_t start = now_ns_;
    // A thread that gave its turn away between two host calls counts as stuck: it gets a few turns all the same.
    unsigned handed_over = 0;
    // Waits until `until` holds or longest_ns of virtual time has passed: from a start of 5 ms
    // with a longest of 1 ms, it ends at 6 ms. Each pass lets another context run; when none can,
    // hand_over is tried at most 64 times, and a failed hand_over ends the hold.
    while (!(hold->until && hold->until()) && now_ns_ - start < hold->longest_ns) {
        if (yield_to_other()) continue;
        if (++handed_over > 64 || !interleaver_->hand_over()) break;
    }
}

bool Machine::yield_to_other() { return interleaver_ != nullptr && interleaver_->yield_for(); }

void Machine::finish_contexts() {
    if (interleaver_) interleaver_->finish_others();
}

void Machine::add_context_local(const void* key, std::function<void*()> get, std::function<void(void*)> set) {
    if (interleaver_) interleaver_->add_context_local(key, std::move(get), std::move(set));
}

void Machine::remove_context_local(const void* key) {
    if (interleaver_) interleaver_->remove_context_local(key);
}

std::uint64_t Machine::context_switches() const { return interleaver_ ? interleaver_->switches() : 0; }

void Machine::set_default_interleave_seed(std::uint64_t seed) { g_default_interleave_seed = seed; }

std::uint64_t Machine::default_interleave_seed() { return g_default_interleave_seed; }

// Scans only events already due, in due order. An event whose own processor is free is taken
// there. An unpinned event on a busy processor goes to free[draw % free.size()]: a draw of 7 with
// free {1, 3} gives 3. Pinned events on busy processors are skipped. Expects free not to be empty.
std::optional<ScheduledEvent> Machine::take_startable_event(const std::vector<unsigned>& free, std::uint64_t draw) {
    for (auto it = events_.begin(); it != events_.end() && it->first.first <= now_ns_; ++it) {
        const bool own_free = std::find(free.begin(), free.end(), it->second.processor) != free.end();
        if (!own_free && it->second.pinned) continue;
        ScheduledEvent event = std::move(it->second);
        if (!own_free) event.processor = free[draw % free.size()];
        event_keys_.erase(event.id);
        events_.erase(it);
        return event;
    }
    return std::nullopt;
}

// Each facility, in creation order, appends a line for what the adapter still holds and releases
// it.
std::vector<std::string> Machine::reclaim_adapter(const void* adapter) {
    std::vector<std::string> held;
    for (auto& [name, facility] : facilities_) facility->reclaim_adapter(adapter, held);
    return held;
}

// Called before the memory is released, so facilities can still read objects inside it.
void Machine::memory_freed(std::string_view call, const void* address, std::size_t size) {
    for (auto& [name, facility] : facilities_) facility->on_free(call, address, size);
}

// A release below zero clamps the count at 0 instead of wrapping: held 1 with delta -2 gives 0.
void Machine::adjust_locks_held(int delta) {
    unsigned& held = locks_held_[current_processor_];
    if (delta < 0 && held < static_cast<unsigned>(-delta)) {
        held = 0;
        return;
    }
    held = static_cast<unsigned>(static_cast<int>(held) + delta);
}

// Reuses a node kept by an earlier removal when there is one, sparing an allocation per range. If
// the address is already present, either path leaves one entry holding the new size.
void Machine::add_valid_range(const void* address, std::size_t size) {
    if (spare_range_entries_.empty()) {
        valid_ranges_[address] = size;
        return;
    }
    auto entry = std::move(spare_range_entries_.back());
    spare_range_entries_.pop_back();
    entry.key() = address;
    entry.mapped() = size;
    auto placed = valid_ranges_.insert(std::move(entry));
    if (!placed.inserted) placed.position->second = size;
}

// At most 256 nodes are kept for reuse; beyond that a removed entry is freed. An unknown address
// is ignored.
void Machine::remove_valid_range(const void* address) {
    constexpr std::size_t kSpareEntries = 256;
    auto it = valid_ranges_.find(address);
    if (it == valid_ranges_.end()) return;
    if (spare_range_entries_.size() < kSpareEntries)
        spare_range_entries_.push_back(valid_ranges_.extract(it));
    else
        valid_ranges_.erase(it);
}

// Live ledger blocks are checked first, then registered ranges, with the same predecessor search
// as Ledger::containing. Unlike a ledger block, a zero-sized range contains no address.
bool Machine::is_valid_address(const void* address) const {
    if (address == nullptr) return false;
    if (ledger_.containing(address) != nullptr) return true;
    auto it = valid_ranges_.upper_bound(address);
    if (it == valid_ranges_.begin()) return false;
    --it;
    const auto* base = static_cast<const char*>(it->first);
    const auto* probe = static_cast<const char*>(address);
    return probe >= base && static_cast<std::size_t>(probe - base) < it->second;
}

// Only recorded: the code under test carries on, and the report waits for the destructor.
void Machine::violation(std::string call, std::string message) {
    violations_.push_back(Violation{std::move(call), std::move(message)});
}

// The swap leaves the list empty, so the destructor reports only violations recorded later.
std::vector<Violation> Machine::take_violations() {
    std::vector<Violation> taken;
    taken.swap(violations_);
    return taken;
}

bool Machine::has_violation(std::string_view call) const {
    return std::any_of(violations_.begin(), violations_.end(), [&](const Violation& v) { return v.call == call; });
}

// Adding a listener twice keeps one copy. The machine stores only the pointer and calls it on
// every clock move, so a listener must be removed before it is destroyed.
void Machine::add_listener(ClockListener* listener) {
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) listeners_.push_back(listener);
}

void Machine::remove_listener(ClockListener* listener) {
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

Facility* Machine::find_facility(std::string_view name) {
    // The data paths ask for the same few facilities on every frame: the last place each name was found is tried
    // first, and taken only when the entry there still carries that name.
    struct Hint {
        const char* name;
        std::size_t index;
    };
    // Eight slots per thread, chosen by the name pointer's address divided by 8, modulo 8. A slot
    // is used only when its stored pointer, the index bound and the name text all agree, so a
    // stale or shared slot falls through to the scan.
    thread_local Hint hints[8] = {};
    Hint& hint = hints[(reinterpret_cast<std::uintptr_t>(name.data()) >> 3) % std::size(hints)];
    if (hint.name == name.data() && hint.index < facilities_.size() && facilities_[hint.index].first == name)
        return facilities_[hint.index].second.get();
    // A linear scan in creation order; the first match wins and refreshes the slot. Null when no
    // facility has the name, in which case facility<T>() makes one.
    for (std::size_t i = 0; i < facilities_.size(); ++i) {
        if (facilities_[i].first == name) {
            hint = Hint{name.data(), i};
            return facilities_[i].second.get();
        }
    }
    return nullptr;
}

// Duplicate names are not checked; find_facility returns the first facility with a given name.
void Machine::add_facility(std::string_view name, std::unique_ptr<Facility> facility) {
    facilities_.emplace_back(std::string(name), std::move(facility));
}

}  // namespace host
