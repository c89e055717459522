// A fake OS side for core tests: the 36 slots over the platform pool, locks and scheduler, and a scripted firmware.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/cora.h"
#include "core/cora_records.h"
#include "host/machine.h"
#include "platform/interlocked.h"
#include "platform/irql.h"
#include "platform/pool.h"
#include "platform/spinlock.h"

namespace core_test {

// A fake OS side for core tests, with firmware and fixture helpers. FakeOs fills a cora_callbacks
// table with lambdas that record what the core does (writes, events, completions, prints) in
// public members. The same callbacks serve allocations, timers and locks from the host machine's
// pool and scheduler. FakeFirmware hooks FakeOs::on_command and answers each host command later
// through FakeOs::deliver. CoreFixture registers a core, then sets os.adapter, which gates every
// kick and completion; teardown clears it before cora_unregister. Prints and asserts go to
// whichever FakeOs was constructed last, through the static current_.
constexpr ULONG kCoreTag = make_tag("CORA");
// Buffers from new_os_buffer carry this tag and core allocations carry kCoreTag; each block must
// be freed with the tag it was allocated with, which is why the late write completion picks the
// tag from CORA_BUF_FLAG_CORE_MEMORY.
constexpr ULONG kOsBufferTag = make_tag("CBUF");

// Little-endian store that grows the vector first: put16 at 6 on a 4-byte vector zero-extends it
// to 8 bytes, then writes the low byte at 6 and the high byte at 7.
inline void put16(std::vector<UCHAR>& v, size_t at, USHORT x) {
    if (v.size() < at + 2) v.resize(at + 2);
    v[at] = static_cast<UCHAR>(x);
    v[at + 1] = static_cast<UCHAR>(x >> 8);
}
inline void put32(std::vector<UCHAR>& v, size_t at, ULONG x) {
    if (v.size() < at + 4) v.resize(at + 4);
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<UCHAR>(x >> (8 * i));
}
// Reads go through at(), so reading past the end throws std::out_of_range rather than returning
// stray bytes.
inline USHORT get16(const std::vector<UCHAR>& v, size_t at) { return static_cast<USHORT>(v.at(at) | (v.at(at + 1) << 8)); }
inline ULONG get32(const std::vector<UCHAR>& v, size_t at) {
    // The top byte is widened to ULONG before the shift by 24, so a byte of 0x80 or more is not
    // shifted into the sign bit of int.
    return v.at(at) | (v.at(at + 1) << 8) | (v.at(at + 2) << 16) | (static_cast<ULONG>(v.at(at + 3)) << 24);
}

// One transfer the core wrote through slot 12.
struct Write {
    ULONG port;
    // The bytes are a copy taken at write time, so they stay readable after the buffer itself has
    // been completed or freed.
    std::vector<UCHAR> bytes;  // as written: data + data_offset, data_len bytes
    // The pointer as passed; after the completion runs it may no longer point to live memory.
    cora_buffer* buffer;
    // The status write_async returned: the next scripted write answer, or PENDING when none is
    // left.
    cora_status answer;
};

// An event the core passed up, with its body copied out of the core's record so it outlives the
// callback.
struct Event {
    ULONG bss_index;
    ULONG id;
    std::vector<UCHAR> body;
};

struct Completion {
    cora_ioctl_req* request;
    cora_status status;
    // Read from the request at the moment the completion callback runs.
    ULONG status_word;
};

// Used both for received buffers the core hands back and for transmit completions; in the transmit
// case the callback always records CORA_USB_EP_DATA as the port.
struct Returned {
    cora_buffer* buffer;
    ULONG port;
    cora_status status;
};

struct Line {
    ULONG level;
    std::string text;
};

class FakeOs;

// Handle the core gets from os_init_timer; event holds the machine's schedule id and means
// something only while scheduled is true. starts, last_ms and last_periodic record the core's
// latest start for tests.
struct FakeTimer {
    FakeOs* os;
    void (*callback)(void*);
    void* context;
    std::uint64_t event = 0;
    bool scheduled = false;
    ULONG starts = 0;
    ULONG last_ms = 0;
    UCHAR last_periodic = 0;
};

struct FakeLock {
    KSPIN_LOCK lock;
    // Kept in the lock because os_spin_unlock gets only the lock pointer and must restore the IRQL
    // saved when it was acquired.
    KIRQL old_irql;
};

// Interface rows of the driver modes the OS side registers.
inline cora_bss_attr row(ULONG bss_type, ULONG bss_num, ULONG frame_type = 2, ULONG priority = 0) {
    // Members follow cora_bss_attr's aggregate order: bss_type, frame_type, a third member always
    // set to 1, priority, bss_num.
    return cora_bss_attr{bss_type, frame_type, 1, priority, bss_num};
}

class FakeOs {
public:
    explicit FakeOs(host::Machine& machine) : machine_(machine) {
        // print and os_assert report only to the instance in current_, so the most recently
        // constructed FakeOs gets them; destroying any instance clears it.
        current_ = this;
    }
    ~FakeOs() { current_ = nullptr; }
    FakeOs(const FakeOs&) = delete;
    FakeOs& operator=(const FakeOs&) = delete;

    // Every callback turns the registration's os_handle back into the FakeOs; this holds only
    // because registration() stores this.
    static FakeOs& os(void* handle) { return *static_cast<FakeOs*>(handle); }

    // The registration record the frame would build: these interface rows and every slot filled.
    cora_registration registration(std::vector<cora_bss_attr> rows = {row(CORA_BSS_TYPE_STA, 0)}) {
        // Value-initialised, so every field not set below is zero; rows past CORA_MAX_BSS_NUM are
        // dropped and unused rows stay zero.
        cora_registration reg{};
        reg.os_handle = this;
        for (size_t i = 0; i < rows.size() && i < CORA_MAX_BSS_NUM; ++i) reg.bss_attr[i] = rows[i];
        reg.callbacks = callbacks();
        // Fixed power-save settings; a test changes them through the tweak argument of
        // register_core.
        reg.ps_mode_setting = 2;
        reg.ps_param_mode = 1;
        reg.auto_deep_sleep_mode = 1;
        return reg;
    }

    static cora_callbacks callbacks() {
        cora_callbacks cb{};
        cb.os_get_fw_data = nullptr;
        // Init completion passes the given status back to the core, while shutdown completion
        // always answers SUCCESS.
        cb.os_init_fw_complete = [](void* h, cora_status s) {
            os(h).init_complete.push_back(s);
            return s;
        };
        cb.os_shutdown_fw_complete = [](void* h, cora_status s) {
            os(h).shutdown_complete.push_back(s);
            return CORA_STATUS_SUCCESS;
        };
        cb.os_send_packet_complete = [](void* h, cora_buffer* b, cora_status s) {
            os(h).sent.push_back({b, CORA_USB_EP_DATA, s});
            // The record is pushed before the free, so with free_sent_buffers set the pointer in
            // sent serves only to identify the buffer.
            if (os(h).free_sent_buffers) free_os_buffer(b);
            return CORA_STATUS_SUCCESS;
        };
        cb.os_tx_resume = [](void* h) {
            os(h).tx_resumes++;
            return CORA_STATUS_SUCCESS;
        };
        cb.os_recv_complete = [](void* h, cora_buffer* b, ULONG port, cora_status s) {
            os(h).returned.push_back({b, port, s});
            // Every returned receive buffer is freed here, matching deliver, which leaves a buffer
            // with the core only when cora_recv answered PENDING.
            free_os_buffer(b);
            return CORA_STATUS_SUCCESS;
        };
        cb.os_recv_packet = [](void* h, cora_buffer* b) {
            os(h).received_packets.push_back(b);
            // The packet buffer is recorded but not freed; the core gets recv_packet_answer, so a
            // test chooses whether the OS side accepts it.
            return os(h).recv_packet_answer;
        };
        cb.os_recv_flush = [](void* h) {
            os(h).flushes++;
            if (os(h).on_flush) os(h).on_flush();
            return CORA_STATUS_SUCCESS;
        };
        cb.os_recv_event = [](void* h, cora_event* e) {
            Event copy{e->bss_index, e->event_id, {}};
            const UCHAR* body = cora_event_body(e);
            // Copies event_len bytes starting at the body; on_event then sees the copy, never the
            // core's record.
            copy.body.assign(body, body + e->event_len);
            os(h).events.push_back(copy);
            if (os(h).on_event) os(h).on_event(copy);
            return CORA_STATUS_SUCCESS;
        };
        cb.os_ioctl_complete = [](void* h, cora_ioctl_req* r, cora_status s) {
            os(h).completions.push_back({r, s, r->status_word});
            return CORA_STATUS_SUCCESS;
        };
        cb.os_alloc_cora_buffer = [](void* h, ULONG size, cora_buffer** out) {
            *out = os(h).new_os_buffer(size);
            // A forced failure from fail_buffer_allocs and a pool failure both reach the core as
            // RESOURCE.
            return *out != nullptr ? CORA_STATUS_SUCCESS : CORA_STATUS_RESOURCE;
        };
        cb.os_free_cora_buffer = [](void*, cora_buffer* b) {
            free_os_buffer(b);
            return CORA_STATUS_SUCCESS;
        };
        cb.os_write_data_async = [](void* h, cora_buffer* b, ULONG port) { return os(h).write_async(b, port); };
        cb.os_get_cmd_urb_pending = [](void* h, UCHAR* pending, ULONG) {
            *pending = os(h).cmd_read_posted ? 1 : 0;
            return CORA_STATUS_SUCCESS;
        };
        cb.os_write_data_sync = [](void* h, cora_buffer* b, ULONG port, ULONG ms) { return os(h).write_sync(b, port, ms); };
        cb.os_read_data_sync = [](void* h, cora_buffer* b, ULONG port, ULONG ms) { return os(h).read_sync(b, port, ms); };
        cb.os_malloc = [](void*, ULONG size, ULONG, void** p) {
            *p = size != 0 ? ExAllocatePoolWithTag(NonPagedPool, size, kCoreTag) : nullptr;
            return *p != nullptr ? CORA_STATUS_SUCCESS : CORA_STATUS_NOMEM;
        };
        cb.os_realloc = [](void*, ULONG size, ULONG, void** p) {
            // Always moves to a new block. The copy is the smaller of the old size, looked up in
            // the machine's ledger, and the new size: 16 bytes grown to 64 copies 16, and 64
            // shrunk to 16 copies 16. On failure *p is left as it was and still belongs to the
            // caller.
            void* grown = ExAllocatePoolWithTag(NonPagedPool, size, kCoreTag);
            if (grown == nullptr) return CORA_STATUS_NOMEM;
            if (*p != nullptr) {
                const host::LedgerEntry* old = host::Machine::current().ledger().find(*p);
                std::memcpy(grown, *p, old != nullptr && old->size < size ? old->size : size);
                ExFreePoolWithTag(*p, kCoreTag);
            }
            *p = grown;
            return CORA_STATUS_SUCCESS;
        };
        cb.os_mfree = [](void*, void* p) {
            // Freeing null reports INVAL rather than doing nothing.
            if (p == nullptr) return CORA_STATUS_INVAL;
            ExFreePoolWithTag(p, kCoreTag);
            return CORA_STATUS_SUCCESS;
        };
        cb.os_memset = [](void*, void* d, int b, ULONG n) { return std::memset(d, b, n); };
        cb.os_memcpy = [](void*, void* d, const void* s, ULONG n) { return std::memcpy(d, s, n); };
        cb.os_memmove = [](void*, void* d, const void* s, ULONG n) { return std::memmove(d, s, n); };
        cb.os_memcmp = [](void*, const void* a, const void* b, ULONG n) {
            int r = std::memcmp(a, b, n);
            // Normalises memcmp's result to exactly -1, 0 or 1.
            return static_cast<LONG>(r < 0 ? -1 : r > 0 ? 1 : 0);
        };
        cb.os_get_system_time = [](void*, ULONG* sec, ULONG* usec) {
            // Simulated machine time, not wall time: 2,500,000 µs gives sec 2 and usec 500000.
            const std::uint64_t now_us = host::Machine::current().now_ns() / host::kNsPerUs;
            *sec = static_cast<ULONG>(now_us / 1000000);
            *usec = static_cast<ULONG>(now_us % 1000000);
            return CORA_STATUS_SUCCESS;
        };
        cb.os_init_timer = [](void* h, void** t, void (*callback)(void*), void* ctx) {
            // The block is allocated before fail_timer_create is checked, so a forced failure
            // allocates and frees one block and leaves *t unset.
            auto* timer = static_cast<FakeTimer*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FakeTimer), kCoreTag));
            if (timer == nullptr || os(h).fail_timer_create) {
                if (timer != nullptr) ExFreePoolWithTag(timer, kCoreTag);
                return CORA_STATUS_FAILURE;
            }
            // Placement new on raw pool memory; FakeTimer has only trivial members, so
            // os_free_timer releases it without a destructor call.
            new (timer) FakeTimer{&os(h), callback, ctx};
            os(h).timers.push_back(timer);
            *t = timer;
            return CORA_STATUS_SUCCESS;
        };
        cb.os_free_timer = [](void* h, void* t) {
            auto* timer = static_cast<FakeTimer*>(t);
            // Cancelled before it is erased and freed, so no scheduled expiry can run against
            // freed memory.
            os(h).cancel_timer(timer);
            std::erase(os(h).timers, timer);
            ExFreePoolWithTag(timer, kCoreTag);
            return CORA_STATUS_SUCCESS;
        };
        cb.os_start_timer = [](void* h, void* t, UCHAR periodic, ULONG ms) {
            os(h).start_timer(static_cast<FakeTimer*>(t), periodic, ms);
            return CORA_STATUS_SUCCESS;
        };
        cb.os_stop_timer = [](void* h, void* t) {
            os(h).cancel_timer(static_cast<FakeTimer*>(t));
            return CORA_STATUS_SUCCESS;
        };
        cb.os_init_lock = [](void*, void** l) {
            auto* lock = static_cast<FakeLock*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FakeLock), kCoreTag));
            // old_irql stays unset until the first acquire fills it.
            if (lock == nullptr) return CORA_STATUS_RESOURCE;
            KeInitializeSpinLock(&lock->lock);
            *l = lock;
            return CORA_STATUS_SUCCESS;
        };
        cb.os_free_lock = [](void*, void* l) {
            ExFreePoolWithTag(l, kCoreTag);
            return CORA_STATUS_SUCCESS;
        };
        cb.os_spin_lock = [](void* h, void* l) {
            // The hook runs on the caller before the lock is acquired, so a test can make work
            // happen just as the core is about to lock.
            if (os(h).before_lock) os(h).before_lock(l);
            auto* lock = static_cast<FakeLock*>(l);
            KIRQL old = 0;
            KeAcquireSpinLock(&lock->lock, &old);
            lock->old_irql = old;
            return CORA_STATUS_SUCCESS;
        };
        cb.os_spin_unlock = [](void*, void* l) {
            auto* lock = static_cast<FakeLock*>(l);
            KeReleaseSpinLock(&lock->lock, lock->old_irql);
            return CORA_STATUS_SUCCESS;
        };
        cb.os_print = &FakeOs::print;
        cb.os_assert = [](void*, ULONG) {
            // The condition value is ignored; each call counts one assert on the current instance.
            if (current_ != nullptr) current_->asserts++;
        };
        cb.os_main_process_kick = [](void* h) {
            os(h).kick();
            return CORA_STATUS_SUCCESS;
        };
        cb.os_ulong_add = &FakeOs::ulong_add;
        return cb;
    }

    // Sums in 64 bits so overflow shows: 0xFFFFFFFF + 1 is 0x100000000, which exceeds the ULONG
    // range, so *sum becomes 0 and the result is FAILURE. Fewer than two addends also fail, and
    // every addend must be passed as a ULONG.
    static cora_status ulong_add(ULONG* sum, ULONG count, ...) {
        va_list args;
        va_start(args, count);
        std::uint64_t total = 0;
        for (ULONG i = 0; i < count; ++i) total += va_arg(args, ULONG);
        va_end(args);
        if (count < 2 || total > 0xFFFFFFFFull) {
            *sum = 0;
            return CORA_STATUS_FAILURE;
        }
        *sum = static_cast<ULONG>(total);
        return CORA_STATUS_SUCCESS;
    }

    static void print(void*, ULONG level, const char* format, ...) {
        if (current_ == nullptr || format == nullptr) return;
        // With CORA_PRINT_HEXDUMP set, the format is kept as a label and the next two arguments
        // are read as a data pointer and a length; nothing is formatted.
        if ((level & CORA_PRINT_HEXDUMP) != 0) {
            va_list args;
            va_start(args, format);
            const auto* data = static_cast<const UCHAR*>(va_arg(args, const void*));
            ULONG len = va_arg(args, ULONG);
            va_end(args);
            current_->dumps.push_back({level, std::string(format), std::vector<UCHAR>(data, data + len)});
            return;
        }
        // Formatted text is capped at 511 characters, and vsnprintf truncates anything longer.
        char text[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        current_->lines.push_back({level, text});
    }

    // A buffer as the OS side's slot 10 gives it: descriptor, then the data area.
    cora_buffer* new_os_buffer(ULONG size) {
        // Counts down: set to 2, the next two buffer allocations fail and the third succeeds.
        if (fail_buffer_allocs > 0) {
            --fail_buffer_allocs;
            return nullptr;
        }
        // One block holds the descriptor followed by size data bytes, so freeing the descriptor
        // pointer frees the data too.
        auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(cora_buffer) + size, kOsBufferTag));
        if (block == nullptr) return nullptr;
        auto* buffer = reinterpret_cast<cora_buffer*>(block);
        // The frame clears only flags, bss_index and reserved (and the transport sets the data fields);
        // stale_descriptors shows the rest as it may be.
        std::memset(buffer, stale_descriptors ? 0xA5 : 0, sizeof(cora_buffer));
        buffer->data_offset = 0;
        buffer->flags = 0;
        buffer->bss_index = 0;
        buffer->reserved = 0;
        buffer->data = block + sizeof(cora_buffer);
        buffer->data_len = size;
        return buffer;
    }
    static void free_os_buffer(cora_buffer* buffer) {
        if (buffer != nullptr) ExFreePoolWithTag(buffer, kOsBufferTag);
    }

    // A received transfer of these bytes in an OS buffer.
    cora_buffer* transfer(const std::vector<UCHAR>& bytes) {
        // Null when the allocation fails, fail_buffer_allocs included.
        cora_buffer* b = new_os_buffer(static_cast<ULONG>(bytes.size()));
        if (b != nullptr) std::memcpy(b->data, bytes.data(), bytes.size());
        return b;
    }

    // What the read completion does: hand the buffer to the core, free it unless taken, kick after PENDING.
    cora_status deliver(const std::vector<UCHAR>& bytes, ULONG port) {
        // Without a registered core nothing is allocated and the result is FAILURE.
        if (adapter == nullptr) return CORA_STATUS_FAILURE;
        cora_buffer* b = transfer(bytes);
        if (b == nullptr) return CORA_STATUS_RESOURCE;  // no buffer for the read: the transfer is lost
        cora_status s = cora_recv(adapter, b, port);
        if (s != CORA_STATUS_PENDING) {
            // Any answer but PENDING means the core did not keep the buffer; its error word is
            // saved before the free so a test can see why it was refused.
            last_refused_error = b->error_word;
            free_os_buffer(b);
        } else {
            // PENDING means the core queued the buffer and needs a main-process run to handle it.
            kick();
        }
        finished();
        return s;
    }

    // One scripted answer is taken per asynchronous write on any port, in order; with none left
    // the write answers PENDING.
    cora_status write_async(cora_buffer* b, ULONG port) {
        Write w{port, {}, b, CORA_STATUS_SUCCESS};
        w.bytes.assign(b->data + b->data_offset, b->data + b->data_offset + b->data_len);
        cora_status answer = CORA_STATUS_PENDING;
        if (!write_answers.empty()) {
            answer = write_answers.front();
            write_answers.pop_front();
        }
        w.answer = answer;
        writes.push_back(w);
        // Under these five answers the transport keeps the buffer and completes it later; under
        // any other answer no completion is scheduled and the buffer stays with the core.
        const bool taken = answer == CORA_STATUS_SUCCESS || answer == CORA_STATUS_PENDING ||
                           answer == CORA_STATUS_RESOURCE || answer == CORA_STATUS_PENDING_NO_RESOURCE ||
                           answer == CORA_STATUS_FAILURE;
        // The inline path applies only to data writes. PENDING completes as SUCCESS and the other
        // kept answers complete with themselves; no kick or finished step follows, because this
        // still runs inside the core's write call.
        if (taken && complete_writes_inline && port == CORA_USB_EP_DATA) {
            // As the transport does when it has no room: the buffer comes back before the write call returns.
            cora_write_data_async_complete(adapter, b, port, answer == CORA_STATUS_PENDING ? CORA_STATUS_SUCCESS : answer);
            if (on_data) on_data(writes.back());
            return answer;
        }
        if (taken) {
            // PENDING and PENDING_NO_RESOURCE complete as SUCCESS, while RESOURCE and FAILURE
            // complete with that same status.
            const cora_status final_status =
                answer == CORA_STATUS_PENDING || answer == CORA_STATUS_PENDING_NO_RESOURCE ? CORA_STATUS_SUCCESS : answer;
            // A zero delay runs the completion on a later scheduler step, after the write call has
            // returned; until then the transport holds the buffer.
            machine_.schedule_after(0, DISPATCH_LEVEL, 0, "usb write completion", [this, b, port, final_status] {
                if (adapter == nullptr) {  // the core is gone: the transport frees what it still holds
                    if ((b->flags & CORA_BUF_FLAG_CORE_MEMORY) != 0) ExFreePoolWithTag(b, kCoreTag);
                    else free_os_buffer(b);
                    return;
                }
                cora_write_data_async_complete(adapter, b, port, final_status);
                kick();
                finished();
            });
        }
        // The hooks get a reference into writes that stays valid only until the next write is
        // recorded.
        if (port == CORA_USB_EP_CMD_EVENT && on_command) on_command(writes.back());
        if (port == CORA_USB_EP_DATA && on_data) on_data(writes.back());
        return answer;
    }

    // Nothing is scheduled and the buffer stays with the caller. on_sync_write runs before the
    // answer is taken, so the hook can queue the answer for this very write.
    cora_status write_sync(cora_buffer* b, ULONG port, ULONG ms) {
        sync_writes.push_back({port, std::vector<UCHAR>(b->data + b->data_offset, b->data + b->data_offset + b->data_len),
                               b, CORA_STATUS_SUCCESS});
        last_sync_ms = ms;
        if (on_sync_write) on_sync_write(sync_writes.back().bytes);
        if (!sync_write_answers.empty()) {
            cora_status s = sync_write_answers.front();
            sync_write_answers.pop_front();
            return s;
        }
        return CORA_STATUS_SUCCESS;
    }

    // Each call takes one reply. An empty reply is a TIMEOUT with the buffer untouched; a value
    // zeroes 8 bytes and stores the ULONG at the start in host byte order; with no script left the
    // 8 bytes are zeroed. The buffer needs 8 bytes from data_offset.
    cora_status read_sync(cora_buffer* b, ULONG, ULONG) {
        ++sync_reads;
        if (!sync_read_replies.empty()) {
            std::optional<ULONG> reply = sync_read_replies.front();
            sync_read_replies.pop_front();
            if (!reply) return CORA_STATUS_TIMEOUT;
            std::memset(b->data + b->data_offset, 0, 8);
            std::memcpy(b->data + b->data_offset, &*reply, 4);
            return CORA_STATUS_SUCCESS;
        }
        std::memset(b->data + b->data_offset, 0, 8);
        return CORA_STATUS_SUCCESS;
    }

    void start_timer(FakeTimer* timer, UCHAR periodic, ULONG ms) {
        // Starting a running timer first cancels its pending expiry, so only the latest start is
        // in effect.
        cancel_timer(timer);
        timer->starts++;
        timer->last_ms = ms;
        timer->last_periodic = periodic;
        schedule_timer(timer, periodic, ms);
    }
    void schedule_timer(FakeTimer* timer, UCHAR periodic, ULONG ms) {
        timer->scheduled = true;
        // A periodic timer of 100 ms fires at 100, 200, 300 ms. It re-arms before its callback
        // runs, so a stop from inside the callback cancels the next expiry; a one-shot clears
        // scheduled first, so its callback may start it again.
        timer->event = machine_.schedule_after(ms * host::kNsPerMs, DISPATCH_LEVEL, 0, "cora timer",
                                               [this, timer, periodic, ms] {
                                                   timer->scheduled = false;
                                                   if (periodic) schedule_timer(timer, periodic, ms);
                                                   timer->callback(timer->context);
                                                   finished();
                                               });
    }
    void cancel_timer(FakeTimer* timer) {
        // The event id is stale once the timer has fired or been cancelled, so it is cancelled
        // only while scheduled.
        if (timer->scheduled) machine_.cancel(timer->event);
        timer->scheduled = false;
    }

    // The OS side's main-process kick: one run from the scheduler, refused while shutting down.
    void kick() {
        // kick_scheduled merges repeated kicks into one pending run. It is cleared before
        // cora_main_process, so a kick made during that run schedules another one.
        if (adapter == nullptr || kick_scheduled) return;
        kick_scheduled = true;
        machine_.schedule_after(0, DISPATCH_LEVEL, 0, "main process", [this] {
            kick_scheduled = false;
            // Checked again at run time, since the fixture clears adapter before unregistering.
            if (adapter != nullptr) cora_main_process(adapter);
            finished();
        });
    }

    // Each routine that called into the core ends with an interlocked step on one word, and the teardown reads that
    // word before it calls in: what those routines did happens before the teardown, as the driver's own halt orders
    // its completions and timers through the counters it waits on.
    void finished() { InterlockedIncrement(&finished_routines_); }
    // Writes 0 only when the word is already 0, so the count never changes; the call serves as an
    // interlocked read of the word.
    void settle() { InterlockedCompareExchange(&finished_routines_, 0, 0); }

    // Every line printed so far containing text.
    size_t count_lines(const std::string& text) const {
        size_t n = 0;
        // Counts lines, not occurrences: a line that holds the text twice counts once.
        for (const Line& l : lines) n += l.text.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    std::vector<Write> commands() const {
        std::vector<Write> out;
        for (const Write& w : writes)
            if (w.port == CORA_USB_EP_CMD_EVENT) out.push_back(w);
        return out;
    }
    // Codes of the host commands written so far, in order (sleep confirms included).
    std::vector<USHORT> command_codes() const {
        std::vector<USHORT> out;
        for (const Write& w : commands())
            if (w.bytes.size() >= 12 && get32(w.bytes, 0) == 0xF00DFACE) out.push_back(get16(w.bytes, 4));
        return out;
    }

    struct Dump {
        ULONG level;
        std::string label;
        std::vector<UCHAR> data;
    };

    // Set by the fixture after cora_register and cleared before cora_unregister; deliver, kick and
    // the late write completions all check it.
    cora_adapter* adapter = nullptr;
    std::vector<Write> writes;
    std::deque<cora_status> write_answers;
    std::vector<Write> sync_writes;
    std::deque<cora_status> sync_write_answers;
    // An empty entry makes that read time out; a value is what the read returns.
    std::deque<std::optional<ULONG>> sync_read_replies;
    ULONG sync_reads = 0;
    ULONG last_sync_ms = 0;
    std::vector<Event> events;
    std::function<void(const Event&)> on_event;
    std::function<void(const Write&)> on_command;
    std::function<void(const Write&)> on_data;
    std::function<void()> on_flush;
    std::function<void(void* lock)> before_lock;  // runs before the core takes one of its locks, not holding it
    std::function<void(const std::vector<UCHAR>&)> on_sync_write;
    std::vector<Completion> completions;
    std::vector<Returned> returned;
    std::vector<Returned> sent;
    bool free_sent_buffers = false;  // the OS side frees each transmit buffer as it comes back
    bool complete_writes_inline = false;  // data writes come back inside the write call
    std::vector<cora_buffer*> received_packets;
    // Returned to the core for every packet it passes up.
    cora_status recv_packet_answer = CORA_STATUS_SUCCESS;
    std::vector<cora_status> init_complete;
    std::vector<cora_status> shutdown_complete;
    std::vector<Line> lines;
    std::vector<Dump> dumps;
    std::vector<FakeTimer*> timers;
    ULONG asserts = 0;
    ULONG tx_resumes = 0;
    ULONG flushes = 0;
    // Starts true, so the core sees a pending command read until a test says otherwise.
    bool cmd_read_posted = true;
    bool fail_timer_create = false;
    bool stale_descriptors = false;
    ULONG fail_buffer_allocs = 0;
    ULONG last_refused_error = 0;
    bool kick_scheduled = false;

private:
    host::Machine& machine_;
    // Touched only through interlocked calls: finished increments it and settle reads it.
    volatile LONG finished_routines_ = 0;
    static inline FakeOs* current_ = nullptr;
};

// The firmware's side of the command endpoint: answers each host command with a response built from its header
// (the code with bit 15 set, the same sequence number, result 0), after an optional script per code.
class FakeFirmware {
public:
    // Copied for each command, so a fill function runs every time its code is answered.
    struct Answer {
        std::optional<USHORT> result;                                      // default 0
        bool silent = false;                                               // no answer at all
        std::function<void(std::vector<UCHAR>& resp, const std::vector<UCHAR>& cmd)> fill;  // shapes the response
    };

    FakeFirmware(host::Machine& machine, FakeOs& os) : machine_(machine), os_(os) {
        // Replaces any earlier on_command hook, so only the latest firmware built on this FakeOs
        // receives commands.
        os_.on_command = [this](const Write& w) { on_command(w); };
        mac = {0x00, 0x50, 0x43, 0x21, 0x00, 0x01};
    }

    // Answers of the hardware capabilities: region, bands nibble, MAC.
    USHORT region = 0x10;
    ULONG capability = 0x0F00;
    std::array<UCHAR, 6> mac{};
    USHORT granted_tx_buf = 0x800;
    // Returned for code 0x0019 when the command's word at offset 8 is 0.
    ULONG reg_2188 = 0x00080001;
    // Keyed by command code; a code not listed gets the default Answer: answered, result 0, no
    // fill.
    std::map<USHORT, Answer> script;
    std::vector<std::vector<UCHAR>> received;  // commands as received, without the type word
    std::uint64_t delay_ns = 1000 * 1000;      // answer 1 ms after the command

    void on_command(const Write& w) {
        // Stripping the type word makes offsets header-relative: code at 0, size at 2, sequence at
        // 4 and result at 6, with the body from 8.
        if (w.bytes.size() < 4 + 8 || get32(w.bytes, 0) != 0xF00DFACE) return;
        std::vector<UCHAR> cmd(w.bytes.begin() + 4, w.bytes.end());
        received.push_back(cmd);
        const USHORT code = get16(cmd, 0);
        if (code == 0x00e4 && get16(cmd, 8) == 5) return;  // sleep confirms are answered by tests
        if (code == 0x00d5) return;                         // a soft reset is never answered
        auto it = script.find(code);
        Answer answer = it != script.end() ? it->second : Answer{};
        // The host must wait for each answer (or give the command up) before it sends the next command.
        if (outstanding > 0) ++overlapping;
        if (answer.silent) return;
        ++outstanding;
        std::vector<UCHAR> resp = default_response(code, cmd);
        // The result is written before fill runs, so a fill function can still overwrite it.
        put16(resp, 6, answer.result.value_or(0));
        if (answer.fill) answer.fill(resp, cmd);
        std::vector<UCHAR> transfer(4);
        put32(transfer, 0, 0xF00DFACE);
        transfer.insert(transfer.end(), resp.begin(), resp.end());
        machine_.schedule_after(delay_ns, DISPATCH_LEVEL, 1, "firmware response", [this, transfer] {
            // Decremented before delivery, so a command the core sends while handling this answer
            // is not counted as overlapping.
            if (outstanding > 0) --outstanding;
            os_.deliver(transfer, CORA_USB_EP_CMD_EVENT);
        });
    }

    // Codes of the commands received, in order.
    std::vector<USHORT> codes() const {
        std::vector<USHORT> out;
        for (const auto& c : received) out.push_back(get16(c, 0));
        return out;
    }
    // The last command received with this code.
    const std::vector<UCHAR>* last(USHORT code) const {
        // Returns a pointer into received, which stays valid only until the next command is
        // stored.
        for (auto it = received.rbegin(); it != received.rend(); ++it)
            if (get16(*it, 0) == code) return &*it;
        return nullptr;
    }

    ULONG outstanding = 0;
    ULONG overlapping = 0;

    std::vector<UCHAR> default_response(USHORT code, const std::vector<UCHAR>& cmd) {
        // Starts as a copy of the command, so the sequence number and body echo back unless a case
        // below rewrites them.
        std::vector<UCHAR> resp(cmd);
        put16(resp, 0, static_cast<USHORT>(code | 0x8000));
        switch (code) {
        case 0x0003:  // hardware capabilities
            // Resized to exactly 63 bytes, which also cuts a longer command down to that size.
            resp.resize(63, 0);
            put16(resp, 8, 0x0002);
            put16(resp, 10, 0x0014);
            for (int i = 0; i < 6; ++i) resp[16 + i] = mac[i];
            put16(resp, 22, region);
            put16(resp, 24, 2);
            put32(resp, 26, 0x0E0A0003);
            put32(resp, 42, capability);
            put32(resp, 46, 0x058e0000);
            resp[50] = 0x11;
            break;
        // put16 grows a shorter response to 12 bytes before writing.
        case 0x00d9: put16(resp, 10, granted_tx_buf); break;
        case 0x0019:
            // The check reads the command through at(), so a command shorter than 10 bytes throws.
            if (get16(cmd, 8) == 0) put32(resp, 12, reg_2188);
            break;
        case 0x004d:
            // Each MAC byte plus one, wrapping 0xFF to 0x00.
            for (int i = 0; i < 6; ++i) resp[10 + i] = static_cast<UCHAR>(mac[i] + 1);
            break;
        case 0x00b0:
            // A response shorter than 20 bytes is sent back unchanged apart from its code and
            // size.
            if (resp.size() >= 20)
                for (int i = 0; i < 6; ++i) resp[14 + i] = static_cast<UCHAR>(mac[i] + 2);
            break;
        case 0x00d6:  // all rates enabled: automatic
            put16(resp, 12, 0x0153);
            put16(resp, 14, 20);
            // The last word lands at offsets 34 and 35, growing the response to at least 36 bytes.
            for (int i = 0; i < 10; ++i) put16(resp, 16 + 2 * i, 0x00ff);
            break;
        default: break;
        }
        // The size field covers the header and body but not the type word: a 12-byte response has
        // size 12 and goes out as a 16-byte transfer.
        put16(resp, 2, static_cast<USHORT>(resp.size()));
        return resp;
    }

private:
    host::Machine& machine_;
    FakeOs& os_;
};

// A host command transfer as the firmware would answer it: type word, header, body.
inline std::vector<UCHAR> response_transfer(USHORT code, USHORT seq, USHORT result, std::vector<UCHAR> body = {}) {
    // A 4-byte body gives a 16-byte transfer whose length word reads 12, covering the header and
    // body but not the type word.
    std::vector<UCHAR> t(12 + body.size(), 0);
    put32(t, 0, 0xF00DFACE);
    put16(t, 4, code);
    put16(t, 6, static_cast<USHORT>(8 + body.size()));
    put16(t, 8, seq);
    put16(t, 10, result);
    for (size_t i = 0; i < body.size(); ++i) t[12 + i] = body[i];
    return t;
}

inline std::vector<UCHAR> event_transfer(USHORT id, UCHAR bss_num, UCHAR bss_type, std::vector<UCHAR> body = {}) {
    std::vector<UCHAR> t(8);
    put32(t, 0, 0xBEEFFACE);
    // Packs the id into bits 0–15, the low nibble of bss_num into bits 16–19 and bss_type into
    // bits 24–31: id 5, bss_num 1, bss_type 0 gives 0x00010005, and bss_num 17 is cut to 1.
    put32(t, 4, id | (static_cast<ULONG>(bss_num & 0xF) << 16) | (static_cast<ULONG>(bss_type) << 24));
    t.insert(t.end(), body.begin(), body.end());
    return t;
}

// A registered core instance for the length of a test.
struct CoreFixture : ::testing::Test {
    // Declared before os, which holds a reference to the machine, so it is built first and
    // destroyed last.
    host::Machine machine;
    FakeOs os{machine};
    cora_adapter* adapter = nullptr;

    void register_core(std::vector<cora_bss_attr> rows = {row(CORA_BSS_TYPE_STA, 0)},
                       const std::function<void(cora_registration&)>& tweak = {}) {
        cora_registration reg = os.registration(std::move(rows));
        if (tweak) tweak(reg);
        // A failed ASSERT_EQ returns from this function at once, so os.adapter stays null and
        // teardown skips the core.
        ASSERT_EQ(cora_register(&reg, &adapter), CORA_STATUS_SUCCESS);
        os.adapter = adapter;
    }

    // Shuts the core down and unregisters it once nothing that calls into it still runs on another processor, as
    // the OS layer's halt does.
    void unregister_core() {
        if (adapter == nullptr) return;
        // Order matters: settle, shut down, let 100 ms of completions and answers land while the
        // core is still registered, then clear os.adapter. After that, late completions free their
        // buffers themselves and kicks do nothing; settle once more, then unregister.
        os.settle();
        cora_shutdown_fw(adapter);
        machine.advance(100 * host::kNsPerMs);  // write completions and answers still on their way
        os.adapter = nullptr;
        os.settle();
        cora_unregister(adapter);
        adapter = nullptr;
    }

    void TearDown() override {
        unregister_core();
        // Drains whatever is still scheduled; that work now finds no adapter.
        machine.run_until_idle();
    }
};

}  // namespace core_test
