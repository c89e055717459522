// Shared inside the NDIS host's own files: text helpers, the OID slot and the driver-call wrapper.
#pragma once

#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "host/machine.h"
#include "host/ndis_host.h"
#include "host/race_edges.h"

namespace host {

// "0x0000002a", "0x2A" and the first bytes of a buffer in hex for the journal: "01 02 03 ... (+61)".
std::string hex32(ULONG value);
std::string hex8(UCHAR value);
std::string hex_bytes(std::span<const UCHAR> bytes, std::size_t limit = 32);
const char* request_type_text(NDIS_REQUEST_TYPE type);

// A deep copy of an attribute or optional-handler block, by the copier registered for its header type.
AttributeRecord copy_attribute_block(const NDIS_OBJECT_HEADER* block);

struct Adapter::OidSlot {
    OidSlot() = default;
    // Unpoisons the guard bytes (kept poisoned under the address sanitizer until completion).
    ~OidSlot();
    OidSlot(const OidSlot&) = delete;
    OidSlot& operator=(const OidSlot&) = delete;
    enum class Phase { Queued, InHandler, Pended, Done };
    std::uint64_t id = 0;
    NDIS_OID_REQUEST request{};
    std::vector<UCHAR> buffer;  // the information buffer followed by guard bytes
    ULONG length = 0;
    Phase phase = Phase::Queued;
    bool completed_in_handler = false;
    NDIS_STATUS early_status = NDIS_STATUS_SUCCESS;
    NDIS_STATUS handler_status = NDIS_STATUS_PENDING;
};

// The orderings NDIS gives a miniport: its control calls (initialise, pause, restart, OID requests, reset, halt...)
// come one at a time, each after the completions reported before it; the data path's calls come after the control
// call that started it but are not ordered among themselves or with the completions.
inline const void* control_order(const Adapter* adapter) { return adapter; }
inline const void* completion_order(const Adapter* adapter) { return reinterpret_cast<const char*>(adapter) + 1; }

inline bool data_path_handler(std::string_view handler) {
    return handler == "MiniportSendNetBufferLists" || handler == "MiniportReturnNetBufferLists" ||
           handler == "MiniportCancelSend";
}

template <typename Fn>
auto Adapter::call_driver(const char* handler, KIRQL irql, Fn&& fn) {
    NdisHost::Running running(host_, this, driver_);
    auto& m = host_.machine();
    // Only the race detector needs the handler's kind: the data path pays for no name comparison otherwise.
    const bool control = kRaceDetector && !data_path_handler(handler);
    race_acquire(control_order(this));
    if (control) race_acquire(completion_order(this));
    struct ControlDone {
        const Adapter* adapter;
        bool control;
        ~ControlDone() {
            if (control) race_release(control_order(adapter));
        }
    } done{this, control};
    using Result = std::invoke_result_t<Fn>;
    if constexpr (std::is_void_v<Result>) {
        m.run_routine(m.current_processor(), irql, handler, [&] { fn(); });
    } else {
        Result result{};
        m.run_routine(m.current_processor(), irql, handler, [&] { result = fn(); });
        return result;
    }
}

}  // namespace host
