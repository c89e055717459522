// OID requests: serialisation of ordinary requests, direct requests, guard bytes, completion and cancel.
#include "host/ndis_host.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under AddressSanitizer the guard bytes after each information buffer are poisoned. A driver's
// access to them is then reported at the moment it happens, not only when finish_oid inspects the
// guard.
#define OID_GUARD_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define OID_GUARD_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
// Without the sanitizer these macros only evaluate their arguments. The fill check in finish_oid
// is then the only way an overrun is found.
#define OID_GUARD_POISON(address, size) ((void)(address), (void)(size))
#define OID_GUARD_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

#include "host/ndis_host_internal.h"
#include "host/ndis_calls.h"

namespace host {

namespace {

// Every information buffer is followed by kOidGuardBytes bytes of kOidGuardFill. finish_oid
// reports an overrun if any of them has changed.
constexpr std::size_t kOidGuardBytes = 16;
constexpr UCHAR kOidGuardFill = 0xCB;
// NDIS does not clear an information buffer: where the caller gave nothing it holds whatever was there. The host
// puts a pattern keyed to the offset there instead, so a driver that reads bytes it was not given gets no
// convenient zeros, and an answer that reports bytes it never wrote shows them.
constexpr std::size_t kUnwrittenPeriod = 256;
constexpr std::size_t kUnwrittenRun = 4;  // this many pattern bytes in a row in an answer were not written
// unwritten_fill keeps only the low eight bits of offset times the multiplier. A byte's expected
// value therefore depends only on its offset modulo kUnwrittenPeriod.
constexpr UCHAR unwritten_fill(std::size_t offset) { return static_cast<UCHAR>(0xD5 ^ ((offset * 0x3B) & 0xFF)); }
// This table holds one period of the pattern. unwritten_fill(i) equals kUnwrittenPattern[i %
// kUnwrittenPeriod] for every i, so fill_unwritten can copy from the table while unwritten_run
// computes each byte directly.
constexpr auto kUnwrittenPattern = [] {
    std::array<UCHAR, kUnwrittenPeriod> pattern{};
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = unwritten_fill(i);
    return pattern;
}();

// Writes the pattern into at[from, to), with each byte keyed to its absolute offset. It copies in
// chunks that end at period boundaries. Example: from 10 to 300 copies 246 bytes from phase 10,
// then 44 bytes from phase 0.
void fill_unwritten(UCHAR* at, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to;) {
        const std::size_t phase = i % kUnwrittenPeriod;
        const std::size_t n = std::min(kUnwrittenPeriod - phase, to - i);
        std::memcpy(at + i, kUnwrittenPattern.data() + phase, n);
        i += n;
    }
}

// The first run of kUnwrittenRun or more bytes in [from, to) that still hold the pattern: [first, end), or none.
std::optional<std::pair<std::size_t, std::size_t>> unwritten_run(const std::vector<UCHAR>& buffer, std::size_t from,
                                                                 std::size_t to) {
    // run counts the matching bytes that end at i, and any mismatch resets it. A driver that
    // happens to write a few pattern-valued bytes is therefore not reported.
    std::size_t run = 0;
    for (std::size_t i = from; i < to; ++i) {
        run = buffer[i] == unwritten_fill(i) ? run + 1 : 0;
        if (run < kUnwrittenRun) continue;
        // Once the run reaches kUnwrittenRun, it is extended forward over every further match
        // before to. Example: with matches at 8..13 and from 0, run reaches 4 at i 11, first is 8,
        // and end grows to 14.
        std::size_t end = i + 1;
        while (end < to && buffer[end] == unwritten_fill(end)) ++end;
        return std::make_pair(i + 1 - run, end);
    }
    // Nothing is reported when no run is long enough, which includes an empty range where from is
    // not below to.
    return std::nullopt;
}

}  // namespace

// ---- OIDs ----

Adapter::OidSlot::~OidSlot() {
    // The guard is unpoisoned before the vector releases its storage. The size check skips a slot
    // whose buffer is too short to hold a guard.
    if (buffer.size() >= length + kOidGuardBytes) OID_GUARD_UNPOISON(buffer.data() + length, kOidGuardBytes);
}

// Records an OidResult and builds an OidSlot that owns the information buffer and the
// NDIS_OID_REQUEST. It then either fails the request at once, queues it behind the outstanding
// ordinary request, or delivers it. The returned id is the handle for wait_oid, oid and
// cancel_oid.
std::uint64_t Adapter::issue(const OidRequestArgs& args) {
    auto& m = host_.machine();
    // Ids start at 1 and are dense. oid_results_ and oid_slots_ each grow by one here, so id - 1
    // indexes both of them.
    const std::uint64_t id = oid_results_.size() + 1;
    OidResult result;
    result.id = id;
    result.args = args;
    oid_results_.push_back(result);

    auto slot = std::make_unique<OidSlot>();
    slot->id = id;
    // The buffer must hold both what the caller sends and what it allows back. Example: a set with
    // buffer_length 4 and 10 input bytes gets 10 bytes. A method with 8 input bytes, output_length
    // 64 and buffer_length 0 gets 64.
    switch (args.type) {
        case NdisRequestQueryInformation:
        case NdisRequestQueryStatistics: slot->length = args.buffer_length; break;
        case NdisRequestSetInformation:
            slot->length = std::max<ULONG>(args.buffer_length, static_cast<ULONG>(args.input.size()));
            break;
        case NdisRequestMethod:
            slot->length = std::max({args.buffer_length, args.output_length, static_cast<ULONG>(args.input.size())});
            break;
    }
    // The whole allocation starts as guard fill. The input then overwrites the front and the
    // pattern fills the rest up to length, so only the tail keeps kOidGuardFill.
    slot->buffer.assign(slot->length + kOidGuardBytes, kOidGuardFill);
    std::copy(args.input.begin(), args.input.end(), slot->buffer.begin());
    fill_unwritten(slot->buffer.data(), args.input.size(), slot->length);
    // Under the address sanitizer a read past the buffer's end stops at once, not only a write at completion.
    OID_GUARD_POISON(slot->buffer.data() + slot->length, kOidGuardBytes);
    // A zero-length request passes a null buffer, but its guard bytes still exist and are still
    // checked at completion.
    PVOID information = slot->length != 0 ? slot->buffer.data() : nullptr;
    // NDIS hands the miniport system memory: the buffer is a valid address for MmIsAddressValid.
    if (information != nullptr) host_.machine().add_valid_range(information, slot->length);

    // The request lives inside the heap-allocated slot, so its address stays fixed as oid_slots_
    // grows. complete_oid finds the slot again by comparing against this address.
    NDIS_OID_REQUEST& request = slot->request;
    request.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1,
                      static_cast<USHORT>(sizeof(NDIS_OID_REQUEST))};
    request.RequestType = args.type;
    request.PortNumber = args.port;
    // RequestId carries the id that cancel_oid later passes to the cancel handler. RequestHandle
    // points back at the slot.
    request.RequestId = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(id));
    request.RequestHandle = slot.get();
    switch (args.type) {
        case NdisRequestQueryInformation:
        case NdisRequestQueryStatistics:
            request.DATA.QUERY_INFORMATION.Oid = args.oid;
            request.DATA.QUERY_INFORMATION.InformationBuffer = information;
            request.DATA.QUERY_INFORMATION.InformationBufferLength = slot->length;
            break;
        case NdisRequestSetInformation:
            request.DATA.SET_INFORMATION.Oid = args.oid;
            request.DATA.SET_INFORMATION.InformationBuffer = information;
            request.DATA.SET_INFORMATION.InformationBufferLength = slot->length;
            break;
        case NdisRequestMethod:
            request.DATA.METHOD_INFORMATION.Oid = args.oid;
            request.DATA.METHOD_INFORMATION.InformationBuffer = information;
            // For a method the buffer is shared: the input sits at the front, and
            // OutputBufferLength is passed as the caller gave it, even when the buffer is larger.
            request.DATA.METHOD_INFORMATION.InputBufferLength = static_cast<ULONG>(args.input.size());
            request.DATA.METHOD_INFORMATION.OutputBufferLength = args.output_length;
            request.DATA.METHOD_INFORMATION.MethodId = args.method_id;
            break;
    }
    // The reference is taken before the move, because slot is empty afterwards while the object
    // itself stays put.
    OidSlot& placed = *slot;
    oid_slots_.push_back(std::move(slot));

    // A request is taken only when the adapter has a driver, is not removed, and is in one of
    // these four states. Otherwise it is reported and finished at once with
    // NDIS_STATUS_ADAPTER_NOT_READY, and it still gets a completed result under its id.
    const bool ready = driver_ != nullptr && !removed_ &&
                       (state_ == AdapterState::Paused || state_ == AdapterState::Running ||
                        state_ == AdapterState::Pausing || state_ == AdapterState::Restarting);
    if (!ready) {
        m.violation("host", "OID " + oid_text(args.oid) + " for " + name() + ", which is " + to_string(state_));
        finish_oid(placed, NDIS_STATUS_ADAPTER_NOT_READY);
        return id;
    }
    // NDIS's own power requests are part of the idle exchange; any other request wakes an idle adapter first.
    if (args.oid != OID_PNP_SET_POWER && args.oid != OID_PNP_QUERY_POWER) wake_from_idle("an OID request");
    // Direct requests skip the queue and may run while an ordinary request is outstanding.
    // Ordinary requests wait in FIFO order until finish_oid releases the outstanding slot.
    if (!args.direct && outstanding_oid_ != nullptr) {
        queued_oids_.push_back(&placed);  // NDIS hands ordinary requests down one at a time
        return id;
    }
    deliver_oid(placed);
    return id;
}

// Calls the driver's handler and settles one of three outcomes. The handler may return a
// synchronous status, pend the request for a later completion, or pend it after already completing
// it from inside the handler.
void Adapter::deliver_oid(OidSlot& slot) {
    auto& m = host_.machine();
    OidResult& result = oid_results_[slot.id - 1];
    const OidRequestArgs& args = result.args;
    result.delivered = true;
    slot.phase = OidSlot::Phase::InHandler;
    // This is set before the handler runs. An ordinary request issued during the handler is
    // therefore queued instead of being delivered re-entrantly.
    if (!args.direct) outstanding_oid_ = &slot;

    const auto& ch = driver_->characteristics_;
    const MINIPORT_OID_REQUEST handler = args.direct ? ch.DirectOidRequestHandler : ch.OidRequestHandler;
    // A missing handler finishes the request with NDIS_STATUS_NOT_SUPPORTED. That also clears
    // outstanding_oid_ and lets the next queued request run.
    if (handler == nullptr) {
        m.violation("host", name() + ": the driver has no " + std::string(args.direct ? "direct " : "") +
                                "OID request handler");
        finish_oid(slot, NDIS_STATUS_NOT_SUPPORTED);
        return;
    }
    // The handler runs at the higher of the current IRQL and args.irql, so a caller can raise the
    // level but never lower it.
    const KIRQL irql = std::max(m.irql(), args.irql);
    const NDIS_STATUS status = call_driver("MiniportOidRequest", irql, [&] { return handler(context_, &slot.request); });
    slot.handler_status = status;
    if (status == NDIS_STATUS_PENDING) {
        result.pended = true;
        // A completion made inside the handler was only noted by complete_oid. It is finished
        // here, after the handler has returned, so the buffer is examined only once the driver has
        // left it.
        if (slot.completed_in_handler) {
            finish_oid(slot, slot.early_status);
        } else {
            slot.phase = OidSlot::Phase::Pended;
            journal("OID " + std::string(request_type_text(args.type)) + " " + oid_text(args.oid) + " with " +
                    std::to_string(slot.length) + " byte(s) pended");
        }
        return;
    }
    // A synchronous status combined with a completion from the handler is reported. The status the
    // handler returned is the one that is used.
    if (slot.completed_in_handler)
        m.violation("NdisMOidRequestComplete", name() + ": completed " + oid_text(args.oid) +
                                                   " although its handler returned " + ndis_status_name(status));
    finish_oid(slot, status);
}

// Every request ends here. The answer is copied out and checked for unwritten bytes and overruns,
// the result is marked completed, and an ordinary request hands the adapter's turn to the next
// queued one.
void Adapter::finish_oid(OidSlot& slot, NDIS_STATUS status) {
    auto& m = host_.machine();
    OidResult& result = oid_results_[slot.id - 1];
    const NDIS_OID_REQUEST& request = slot.request;
    // Sets have no BytesWritten, so written stays 0 and no data is copied back for them.
    ULONG written = 0;
    switch (request.RequestType) {
        case NdisRequestQueryInformation:
        case NdisRequestQueryStatistics:
            written = request.DATA.QUERY_INFORMATION.BytesWritten;
            result.bytes_needed = request.DATA.QUERY_INFORMATION.BytesNeeded;
            break;
        case NdisRequestSetInformation:
            result.bytes_read = request.DATA.SET_INFORMATION.BytesRead;
            result.bytes_needed = request.DATA.SET_INFORMATION.BytesNeeded;
            break;
        case NdisRequestMethod:
            written = request.DATA.METHOD_INFORMATION.BytesWritten;
            result.bytes_read = request.DATA.METHOD_INFORMATION.BytesRead;
            result.bytes_needed = request.DATA.METHOD_INFORMATION.BytesNeeded;
            break;
    }
    result.bytes_written = written;
    if (written > slot.length)
        m.violation("NdisMOidRequestComplete", name() + ": " + oid_text(result.args.oid) + " reports " +
                                                   std::to_string(written) + " bytes written into a buffer of " +
                                                   std::to_string(slot.length));
    // The copy is clamped to the buffer. Example: with length 8 and BytesWritten 12, a violation
    // is reported and 8 bytes are kept.
    const ULONG kept = std::min(written, slot.length);
    result.data.assign(slot.buffer.begin(), slot.buffer.begin() + kept);
    // A query's successful answer goes back as written; a failure's count is not read, and a method's buffer is
    // the caller's own, so what the driver leaves there is what the caller put there.
    const bool query = request.RequestType == NdisRequestQueryInformation ||
                       request.RequestType == NdisRequestQueryStatistics;
    // The scan starts at the end of the input, because the input bytes never held the pattern.
    // Example: a 16-byte query that reports 16 bytes written but fills only bytes 0..7 is reported
    // as bytes 8-15.
    if (const auto run = query && status == NDIS_STATUS_SUCCESS
                             ? unwritten_run(slot.buffer, result.args.input.size(), kept)
                             : std::nullopt)
        m.violation("MiniportOidRequest", name() + ": " + oid_text(result.args.oid) + " reports " +
                                              std::to_string(written) + " bytes written, but bytes " +
                                              std::to_string(run->first) + "-" + std::to_string(run->second - 1) +
                                              " still hold what the buffer held before (never written)");
    // The guard must be unpoisoned before this loop reads it, or the check itself would trip the
    // sanitizer. The loop stops at the first changed byte, so one overrun gives one violation.
    OID_GUARD_UNPOISON(slot.buffer.data() + slot.length, kOidGuardBytes);
    for (std::size_t i = slot.length; i < slot.buffer.size(); ++i) {
        if (slot.buffer[i] != kOidGuardFill) {
            m.violation("MiniportOidRequest",
                        name() + ": " + oid_text(result.args.oid) + " wrote past the end of its information buffer");
            break;
        }
    }
    result.status = status;
    result.completed = true;
    note_set_power(result.args, status);
    result.completed_at_ns = m.now_ns();
    slot.phase = OidSlot::Phase::Done;
    journal("OID " + std::string(request_type_text(result.args.type)) + (result.args.direct ? " (direct) " : " ") +
            oid_text(result.args.oid) + " with " + std::to_string(slot.length) + " byte(s) -> " + ndis_status_text(status) +
            (kept ? ": " + hex_bytes(result.data) : "") +
            (result.bytes_needed ? " (needed " + std::to_string(result.bytes_needed) + ")" : ""));
    // Only the outstanding ordinary request releases the turn. Finishing a direct request or a
    // cancelled queued one leaves outstanding_oid_ as it was.
    if (outstanding_oid_ == &slot) {
        outstanding_oid_ = nullptr;
        deliver_next_queued_oid();
    }
}

// Delivers at most one request. A queued request that completes synchronously calls back through
// finish_oid into this function, so each such request adds one level of nesting.
void Adapter::deliver_next_queued_oid() {
    if (queued_oids_.empty() || outstanding_oid_ != nullptr) return;
    OidSlot* next = queued_oids_.front();
    queued_oids_.pop_front();
    deliver_oid(*next);
}

// Handles the miniport's NdisMOidRequestComplete. It finds the slot by linear search over every
// slot ever issued, then acts according to the slot's phase.
void Adapter::complete_oid(NDIS_OID_REQUEST* request, NDIS_STATUS status) {
    auto& m = host_.machine();
    OidSlot* slot = nullptr;
    for (auto& s : oid_slots_)
        if (&s->request == request) slot = s.get();
    if (slot == nullptr) {
        m.violation("NdisMOidRequestComplete", name() + ": the request was never handed to this adapter");
        return;
    }
    const std::string oid = oid_name(request->DATA.QUERY_INFORMATION.Oid);
    switch (slot->phase) {
        case OidSlot::Phase::Queued:
            m.violation("NdisMOidRequestComplete", name() + ": " + oid + " was not handed to the miniport yet");
            return;
        case OidSlot::Phase::InHandler:
            // Inside the handler the completion is only recorded. deliver_oid finishes the request
            // if the handler returns PENDING, and reports it otherwise.
            if (slot->completed_in_handler) {
                m.violation("NdisMOidRequestComplete", name() + ": " + oid + " completed twice");
                return;
            }
            slot->completed_in_handler = true;
            slot->early_status = status;
            return;
        case OidSlot::Phase::Pended: finish_oid(*slot, status); return;
        // For a finished request, this tells a second completion of a pended request apart from a
        // completion of one whose handler answered synchronously.
        case OidSlot::Phase::Done:
            if (slot->handler_status == NDIS_STATUS_PENDING)
                m.violation("NdisMOidRequestComplete", name() + ": " + oid + " completed twice");
            else
                m.violation("NdisMOidRequestComplete", name() + ": " + oid + " was not pended (its handler returned " +
                                                           ndis_status_name(slot->handler_status) + ")");
            return;
    }
}

// Runs the machine's scheduler until the result is completed. It returns false with a violation
// for an unknown id, or when the scheduler runs out of work first.
bool Adapter::wait_oid(std::uint64_t id) {
    auto& m = host_.machine();
    if (id == 0 || id > oid_results_.size()) {
        m.violation("host", "wait_oid: no OID request " + std::to_string(id));
        return false;
    }
    if (m.run_until([&] { return oid_results_[id - 1].completed; })) {
        // The requester that waited sees what the miniport did before it completed the request.
        race_acquire(completion_order(this));
        return true;
    }
    m.violation("NdisMOidRequestComplete", name() + ": " + oid_text(oid_results_[id - 1].args.oid) +
                                               " was never completed (the scheduler ran dry)");
    return false;
}

// Returns a copy even when waiting fails, in which case completed is still false.
OidResult Adapter::wait_result(std::uint64_t id) {
    wait_oid(id);
    return oid_results_[id - 1];
}

// A queued request is removed and aborted here. A pended one is passed to the driver's cancel
// handler, and the request finishes only when the driver completes it. Requests still in the
// handler, or already done, are left alone.
void Adapter::cancel_oid(std::uint64_t id) {
    auto& m = host_.machine();
    if (id == 0 || id > oid_slots_.size()) {
        m.violation("host", "cancel_oid: no OID request " + std::to_string(id));
        return;
    }
    OidSlot& slot = *oid_slots_[id - 1];
    if (slot.phase == OidSlot::Phase::Queued) {
        queued_oids_.erase(std::remove(queued_oids_.begin(), queued_oids_.end(), &slot), queued_oids_.end());
        finish_oid(slot, NDIS_STATUS_REQUEST_ABORTED);
        return;
    }
    if (slot.phase != OidSlot::Phase::Pended) return;
    const auto& ch = driver_->characteristics_;
    const bool direct = oid_results_[id - 1].args.direct;
    auto cancel = direct ? ch.CancelDirectOidRequestHandler : ch.CancelOidRequestHandler;
    // With no cancel handler registered, cancelling a pended request does nothing.
    if (cancel == nullptr) return;
    // The driver receives the RequestId that issue derived from the id, and the cancel handler
    // runs at PASSIVE_LEVEL.
    call_driver("MiniportCancelOidRequest", PASSIVE_LEVEL, [&] { cancel(context_, slot.request.RequestId); });
    journal("cancel OID " + oid_text(oid_results_[id - 1].args.oid));
}

// at() throws std::out_of_range for id 0, since id - 1 wraps around, and for any id beyond the
// last one.
const OidResult& Adapter::oid(std::uint64_t id) const { return oid_results_.at(id - 1); }

// This is the synchronous form: issue, then wait. Every convenience call below goes through it.
OidResult Adapter::request(const OidRequestArgs& args) { return wait_result(issue(args)); }

namespace {

// Leaves input empty, so a query's buffer is all pattern when it reaches the driver.
OidRequestArgs query_args(NDIS_REQUEST_TYPE type, NDIS_OID oid, ULONG length, NDIS_PORT_NUMBER port, bool direct) {
    OidRequestArgs args;
    args.type = type;
    args.oid = oid;
    args.buffer_length = length;
    args.port = port;
    args.direct = direct;
    return args;
}

OidRequestArgs set_args(NDIS_OID oid, std::vector<UCHAR> data, NDIS_PORT_NUMBER port, bool direct) {
    OidRequestArgs args;
    args.type = NdisRequestSetInformation;
    args.oid = oid;
    args.input = std::move(data);
    args.port = port;
    args.direct = direct;
    return args;
}

}  // namespace

OidResult Adapter::query(NDIS_OID oid, ULONG length, NDIS_PORT_NUMBER port) {
    return request(query_args(NdisRequestQueryInformation, oid, length, port, false));
}

OidResult Adapter::query_statistics(NDIS_OID oid, ULONG length, NDIS_PORT_NUMBER port) {
    return request(query_args(NdisRequestQueryStatistics, oid, length, port, false));
}

OidResult Adapter::set(NDIS_OID oid, std::vector<UCHAR> data, NDIS_PORT_NUMBER port) {
    return request(set_args(oid, std::move(data), port, false));
}

// A method request is always ordinary, never direct.
OidResult Adapter::method(NDIS_OID oid, std::vector<UCHAR> input, ULONG output_length, ULONG method_id,
                          NDIS_PORT_NUMBER port) {
    OidRequestArgs args;
    args.type = NdisRequestMethod;
    args.oid = oid;
    args.input = std::move(input);
    args.output_length = output_length;
    args.method_id = method_id;
    args.port = port;
    return request(args);
}

OidResult Adapter::direct_query(NDIS_OID oid, ULONG length, NDIS_PORT_NUMBER port) {
    return request(query_args(NdisRequestQueryInformation, oid, length, port, true));
}

OidResult Adapter::direct_set(NDIS_OID oid, std::vector<UCHAR> data, NDIS_PORT_NUMBER port) {
    return request(set_args(oid, std::move(data), port, true));
}

// Releases before completing, so the driver's earlier writes are ordered before the waiter's
// race_acquire in wait_oid.
void NdisCalls::complete_oid(Adapter& adapter, NDIS_OID_REQUEST* request, NDIS_STATUS status) {
    race_release(completion_order(&adapter));
    adapter.complete_oid(request, status);
}

}  // namespace host
