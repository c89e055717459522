// Interleaved processors: each context (a processor running an event) on its own host thread, one running at a time,
// switched by a seeded scheduler at the platform's switch points so races between processors show and replay.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace host {

class Machine;
struct ScheduledEvent;

class Interleaver {
public:
    // switch_one_in: at each switch point, a switch happens with probability 1/switch_one_in.
    Interleaver(Machine& machine, std::uint64_t seed, unsigned switch_one_in);
    // Every other context must have finished (Machine::finish_contexts).
    ~Interleaver();
    Interleaver(const Interleaver&) = delete;
    Interleaver& operator=(const Interleaver&) = delete;

    // A point where another processor could run: may resume a suspended context or start a due event elsewhere.
    void maybe_switch();
    // The caller cannot go on until another context runs (a spin on a held lock, a wait with nothing to run).
    // False when no other context can make progress.
    bool yield_for();
    // Hands the turn to any other live context, one the scheduler takes for stuck included (a thread between two
    // host calls that gave its turn away). False while finishing or when no other is alive.
    bool hand_over();
    // Starts a due event on a free processor's own thread; false when none can start.
    bool start_elsewhere() { return start_due_event(); }
    // Whether a context other than the caller is alive.
    bool others_alive() const;
    // Runs the other contexts until only the caller is left; no new event starts meanwhile. False on a deadlock.
    bool finish_others();
    // Whether the caller is the test's own thread (wherever it is).
    bool on_own_thread() const { return running_ == contexts_.front().get(); }
    // Whether the caller is the test's own thread with no processor entered (between two host calls).
    bool at_top() const;

    // Processor ownership kept by Machine::run_on: a processor runs one context at a time.
    void enter_processor(unsigned processor);
    void leave_processor(unsigned processor);
    bool held_elsewhere(unsigned processor) const;

    // Values that belong to a context (the NDIS host's running adapter), saved and restored on every switch.
    void add_context_local(const void* key, std::function<void*()> get, std::function<void(void*)> set);
    void remove_context_local(const void* key);

    std::uint64_t switches() const { return switches_; }

private:
    struct Context;
    struct Spawner;
    void switch_to(Context* next);
    void run_worker(Context* self);
    static void wait_turn(Context& context);
    static void wait_exited(Context& context);
    bool start_due_event();
    Context* pick(bool skip_stuck);
    void reap();

    Machine& machine_;
    std::mt19937_64 rng_;
    unsigned switch_one_in_;
    std::vector<std::unique_ptr<Context>> contexts_;  // [0] is the test's own thread
    Context* running_ = nullptr;
    std::vector<Context*> holder_;  // per processor: the context inside it
    std::vector<unsigned> depth_;
    struct Local {
        const void* key;
        std::function<void*()> get;
        std::function<void(void*)> set;
    };
    std::vector<Local> locals_;
    unsigned home_ = 0;  // the processor the test's own thread is on between host calls
    std::uint64_t progress_ = 0;  // moves whenever any context does work
    std::uint64_t switches_ = 0;
    bool finishing_ = false;
    bool giving_up_ = false;
    std::unique_ptr<Spawner> spawner_;  // last: it goes first, before the contexts its threads run
};

}  // namespace host
