// Interleaved processors: contexts on host threads handing one turn between them, chosen by a seeded generator.
//
// The hand-over uses plain atomics and futexes, never the C library's locks or thread joins, and a worker thread is
// made by a spawner thread that knows nothing of the contexts: so a race detector sees no ordering between
// simulated processors but what the drivers make through the platform's synchronisation.
#include "host/interleave.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "host/machine.h"

namespace host {

namespace {

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

}  // namespace

struct Interleaver::Context {
    std::unique_ptr<ScheduledEvent> event;  // what a worker runs; null for the test's own thread
    unsigned processor = 0;                 // the machine's current processor while this context was away
    std::vector<void*> locals;
    std::uint64_t stuck_at = UINT64_MAX;    // progress mark when it last could not go on
    bool done = false;
    std::atomic<std::uint32_t> turn{0};     // 1: this context runs now
    std::atomic<std::uint32_t> exited{0};   // 1: a worker's thread touches this context no more
    Context* next_to_spawn = nullptr;
};

// Makes the workers' threads, so that no thread inherits a context's view of memory when it starts.
struct Interleaver::Spawner {
    std::atomic<Context*> requests{nullptr};
    std::atomic<std::uint32_t> signal{0};
    std::atomic<bool> stop{false};
    std::thread thread;

    explicit Spawner(Interleaver& owner) : thread([this, &owner] { serve(owner); }) {}

    void post(Context* context) {
        context->next_to_spawn = requests.load(std::memory_order_relaxed);
        while (!requests.compare_exchange_weak(context->next_to_spawn, context, std::memory_order_release)) {
        }
        signal.fetch_add(1, std::memory_order_release);
        futex_wake(signal);
    }

    void serve(Interleaver& owner) {
        for (;;) {
            const std::uint32_t seen = signal.load(std::memory_order_acquire);
            for (Context* c = requests.exchange(nullptr, std::memory_order_acquire); c != nullptr;) {
                Context* next = c->next_to_spawn;
                std::thread([&owner, c] { owner.run_worker(c); }).detach();
                c = next;
            }
            if (stop.load(std::memory_order_acquire)) return;
            futex_wait(signal, seen);
        }
    }

    ~Spawner() {
        stop.store(true, std::memory_order_release);
        signal.fetch_add(1, std::memory_order_release);
        futex_wake(signal);
        thread.join();
    }
};

Interleaver::Interleaver(Machine& machine, std::uint64_t seed, unsigned switch_one_in)
    : machine_(machine), rng_(seed), switch_one_in_(switch_one_in == 0 ? 1 : switch_one_in) {
    contexts_.push_back(std::make_unique<Context>());
    running_ = contexts_.front().get();
    spawner_ = std::make_unique<Spawner>(*this);
    holder_.assign(machine.processor_count(), nullptr);
    depth_.assign(machine.processor_count(), 0);
    // Test code calls the platform as the processor it is on without entering it: that processor stays its own.
    home_ = machine.current_processor();
    holder_[home_] = running_;
    depth_[home_] = 1;
}

Interleaver::~Interleaver() {
    spawner_.reset();
    for (auto& context : contexts_) {
        if (context->event) wait_exited(*context);
    }
}

void Interleaver::wait_exited(Context& context) {
    while (context.exited.load(std::memory_order_acquire) == 0) sched_yield();
}

void Interleaver::add_context_local(const void* key, std::function<void*()> get, std::function<void(void*)> set) {
    locals_.push_back(Local{key, std::move(get), std::move(set)});
}

// Every context's saved values are by position: a removal drops that position everywhere.
void Interleaver::remove_context_local(const void* key) {
    for (std::size_t i = 0; i < locals_.size();) {
        if (locals_[i].key != key) {
            ++i;
            continue;
        }
        locals_.erase(locals_.begin() + static_cast<std::ptrdiff_t>(i));
        for (auto& context : contexts_)
            if (i < context->locals.size()) context->locals.erase(context->locals.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void Interleaver::switch_to(Context* self_next) {
    Context* self = running_;
    self->processor = machine_.current_processor_;
    self->locals.clear();
    for (auto& local : locals_) self->locals.push_back(local.get());
    running_ = self_next;
    ++switches_;
    self_next->turn.store(1, std::memory_order_release);
    futex_wake(self_next->turn);
    if (self->done) return;
    wait_turn(*self);
    machine_.current_processor_ = self->processor;
    for (std::size_t i = 0; i < locals_.size() && i < self->locals.size(); ++i) locals_[i].set(self->locals[i]);
}

void Interleaver::wait_turn(Context& context) {
    while (context.turn.load(std::memory_order_acquire) == 0) futex_wait(context.turn, 0);
    context.turn.store(0, std::memory_order_relaxed);
}

void Interleaver::run_worker(Context* self) {
    wait_turn(*self);
    machine_.current_processor_ = self->event->processor;
    for (auto& local : locals_) local.set(nullptr);
    machine_.run_event(*self->event);
    ++progress_;
    self->done = true;
    Context* next = pick(true);
    if (next == nullptr) next = pick(false);
    switch_to(next != nullptr ? next : contexts_.front().get());
    self->exited.store(1, std::memory_order_release);
}

Interleaver::Context* Interleaver::pick(bool skip_stuck) {
    std::vector<Context*> candidates;
    for (auto& context : contexts_) {
        if (context.get() == running_ || context->done) continue;
        if (skip_stuck && context->stuck_at == progress_) continue;
        candidates.push_back(context.get());
    }
    if (candidates.empty()) return nullptr;
    return candidates[rng_() % candidates.size()];
}

void Interleaver::reap() {
    for (std::size_t i = 1; i < contexts_.size();) {
        Context* context = contexts_[i].get();
        if (context->done && context != running_) {
            wait_exited(*context);
            contexts_.erase(contexts_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

bool Interleaver::start_due_event() {
    if (finishing_) return false;
    std::vector<unsigned> free;
    for (unsigned p = 0; p < holder_.size(); ++p)
        if (holder_[p] == nullptr) free.push_back(p);
    if (free.empty()) return false;
    auto event = machine_.take_startable_event(free, rng_());
    if (!event) return false;
    auto context = std::make_unique<Context>();
    context->event = std::make_unique<ScheduledEvent>(std::move(*event));
    Context* raw = context.get();
    contexts_.push_back(std::move(context));
    spawner_->post(raw);
    switch_to(raw);
    return true;
}

void Interleaver::maybe_switch() {
    ++progress_;
    reap();
    if (rng_() % switch_one_in_ != 0) return;
    const std::size_t others = contexts_.size() - 1;
    const std::size_t choice = rng_() % (others + 1);
    if (choice == others) {
        start_due_event();
        return;
    }
    if (Context* next = pick(false)) switch_to(next);
}

bool Interleaver::yield_for() {
    reap();
    running_->stuck_at = progress_;
    if (giving_up_) return false;
    if (Context* next = pick(true)) {
        switch_to(next);
        return true;
    }
    return start_due_event();
}

bool Interleaver::hand_over() {
    reap();
    if (finishing_ || giving_up_) return false;
    Context* next = pick(false);
    if (next == nullptr) return false;
    switch_to(next);
    return true;
}

bool Interleaver::others_alive() const {
    for (const auto& context : contexts_)
        if (context.get() != running_ && !context->done) return true;
    return false;
}

bool Interleaver::finish_others() {
    const bool saved = finishing_;
    finishing_ = true;
    bool clean = true;
    while (others_alive()) {
        if (yield_for()) continue;
        // Every other context is stuck: make each give up its wait (it reports why) until all have ended.
        clean = false;
        giving_up_ = true;
        while (others_alive()) {
            if (Context* next = pick(false)) switch_to(next);
        }
        giving_up_ = false;
    }
    reap();
    finishing_ = saved;
    return clean;
}

bool Interleaver::at_top() const {
    if (running_ != contexts_.front().get()) return false;
    for (unsigned p = 0; p < holder_.size(); ++p)
        if (holder_[p] == running_ && (p != home_ || depth_[p] != 1)) return false;
    return true;
}

void Interleaver::enter_processor(unsigned processor) {
    while (holder_[processor] != nullptr && holder_[processor] != running_) {
        if (!yield_for()) break;
    }
    if (holder_[processor] != running_) {
        holder_[processor] = running_;
        depth_[processor] = 0;
    }
    ++depth_[processor];
}

void Interleaver::leave_processor(unsigned processor) {
    if (holder_[processor] != running_) return;
    if (--depth_[processor] == 0) holder_[processor] = nullptr;
}

bool Interleaver::held_elsewhere(unsigned processor) const {
    return holder_[processor] != nullptr && holder_[processor] != running_;
}

}  // namespace host
