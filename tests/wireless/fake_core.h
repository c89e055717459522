// A scriptable core behind cora_ioctl and the ioctl-complete slot, and an adapter with interfaces to issue through.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "control/pavo_ioctl.h"
#include "control/pavo_mib.h"
#include "core/cora_records.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_shim.h"

namespace fake_core {

// What the core does with a request of one class, sub-command and action.
enum class Answer {
    now,      // answers at once with `status` (success or a refusal), writing `bytes` at `offset`
    pend,     // keeps the request: the test completes it later (or never)
    resource  // refuses a short record: bytes needed, CORA_STATUS_RESOURCE
};

struct Script {
    Answer answer = Answer::now;
    cora_status status = CORA_STATUS_SUCCESS;
    ULONG status_word = 0;
    ULONG offset = 4;  // where the answer bytes go in the payload
    std::vector<UCHAR> bytes;
};

// Each request the core saw: its identity and a copy of its payload as issued.
struct Seen {
    ULONG req_id;
    ULONG sub_command;
    ULONG action;
    ULONG bss_index;
    std::vector<UCHAR> payload;
};

class FakeCore {
public:
    // A core with `interfaces` station interfaces, reached through cora_ioctl.
    explicit FakeCore(pavo_adapter* ppavo, ULONG interfaces = 1) : ppavo_(ppavo) {
        adapter_ = std::make_unique<cora_adapter>();
        adapter_->os_handle = ppavo;
        adapter_->callbacks.os_ioctl_complete = pavo_ioctl_complete_callback;
        adapter_->interface_count = static_cast<UCHAR>(interfaces);
        for (ULONG i = 0; i < interfaces; ++i) {
            privs_.push_back(std::make_unique<cora_private>());
            privs_.back()->adapter = adapter_.get();
            privs_.back()->bss_index = static_cast<UCHAR>(i);
            privs_.back()->ops.ioctl = &FakeCore::ioctl;
            adapter_->priv[i] = privs_.back().get();
        }
        ppavo->pcora = adapter_.get();
        current_ = this;
    }
    ~FakeCore() {
        if (current_ == this) current_ = nullptr;
    }

    void script(ULONG req_id, ULONG sub_command, ULONG action, Script s) {
        scripts_[{req_id, sub_command, action}] = std::move(s);
    }

    // Completes the oldest pending request with a status word, through the ioctl-complete slot.
    void complete_next(ULONG status_word, const std::vector<UCHAR>& bytes = {}, ULONG offset = 4) {
        ASSERT_FALSE(pending_.empty());
        cora_ioctl_req* request = pending_.front();
        pending_.erase(pending_.begin());
        if (!bytes.empty()) {
            ASSERT_LE(offset + bytes.size(), request->payload_len);
            std::memcpy(request->payload + offset, bytes.data(), bytes.size());
        }
        request->status_word = status_word;
        adapter_->callbacks.os_ioctl_complete(adapter_->os_handle, request,
                                              status_word == 0 ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE);
    }

    std::size_t pending() const { return pending_.size(); }
    const std::vector<Seen>& seen() const { return seen_; }
    cora_adapter* adapter() { return adapter_.get(); }

private:
    static cora_status ioctl(cora_adapter*, cora_ioctl_req* request) { return current_->handle(request); }

    cora_status handle(cora_ioctl_req* request) {
        ULONG sub_command = 0;
        if (request->request_id != CORA_IOCTL_ADAPTER_BUSY && request->payload_len >= 4) {
            std::memcpy(&sub_command, request->payload, 4);
        }
        seen_.push_back({request->request_id, sub_command, request->action, request->bss_index,
                         std::vector<UCHAR>(request->payload, request->payload + request->payload_len)});
        auto found = scripts_.find({request->request_id, sub_command, request->action});
        if (found == scripts_.end()) {
            request->status_word = CORA_ERROR_UNKNOWN_REQUEST;
            return CORA_STATUS_FAILURE;
        }
        const Script& s = found->second;
        switch (s.answer) {
            case Answer::pend:
                pending_.push_back(request);
                return CORA_STATUS_PENDING;
            case Answer::resource:
                request->bytes_needed = request->payload_len + 1;
                request->status_word = CORA_ERROR_BAD_REQUEST;
                return CORA_STATUS_RESOURCE;
            case Answer::now:
                break;
        }
        if (!s.bytes.empty()) {
            EXPECT_LE(s.offset + s.bytes.size(), request->payload_len);
            std::memcpy(request->payload + s.offset, s.bytes.data(), s.bytes.size());
        }
        request->status_word = s.status_word;
        return s.status;
    }

    pavo_adapter* ppavo_;
    std::unique_ptr<cora_adapter> adapter_;
    std::vector<std::unique_ptr<cora_private>> privs_;
    std::map<std::tuple<ULONG, ULONG, ULONG>, Script> scripts_;
    std::vector<cora_ioctl_req*> pending_;
    std::vector<Seen> seen_;
    static inline FakeCore* current_ = nullptr;
};

// Little-endian bytes of a u32, for answers.
inline std::vector<UCHAR> le32(ULONG value) {
    return {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value >> 16),
            static_cast<UCHAR>(value >> 24)};
}

// Little-endian bytes of u32 words, one after another.
inline std::vector<UCHAR> le32_words(std::initializer_list<ULONG> values) {
    std::vector<UCHAR> bytes;
    for (ULONG value : values) {
        for (UCHAR byte : le32(value)) bytes.push_back(byte);
    }
    return bytes;
}

inline ULONG read_le32(const std::vector<UCHAR>& bytes, std::size_t offset) {
    ULONG value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

// The answers a MIB open reads from a dual-band 802.11n device: every band (ad hoc A on channel 6), the B rates,
// MCS 0 to 7.
inline void script_dual_band_device(FakeCore& core) {
    core.script(0x30000, 0x30002, CORA_ACT_GET, Script{Answer::now, CORA_STATUS_SUCCESS, 0, 4, le32_words({0x1F, 0x04, 6, 0})});
    core.script(0x70000, 0x70003, CORA_ACT_GET, Script{Answer::now, CORA_STATUS_SUCCESS, 0, 4, {0x82, 0x84, 0x8B, 0x96}});
    std::vector<UCHAR> mcs(16, 0);
    mcs[0] = 0xFF;
    core.script(0xC0000, 0xC0008, CORA_ACT_GET, Script{Answer::now, CORA_STATUS_SUCCESS, 0, 4, mcs});
}

// The adapter object as the OID handlers of a running one see it: ready, radio on, its operation-state machine opened
// in `context` and connected, and the MIB open over a dual-band device. The caller closes the MIB and the machine.
inline void open_as_running(pavo_adapter* ppavo, NDIS_HANDLE ndis_handle, pavo_adapter_context* context, FakeCore& core) {
    ppavo->ndis_adapter_handle = ndis_handle;
    ppavo->hardware_status = PAVO_HW_STATUS_READY;
    ppavo->reg.radio_enabled = 1;
    KeInitializeSpinLock(&context->reset_lock.lock);
    NdisInitializeEvent(&ppavo->reset_event);
    KeInitializeSpinLock(&ppavo->tx_lock.lock);
    EXPECT_EQ(pavo_open_op_state_fsm(ppavo, context), CORA_STATUS_SUCCESS);
    ppavo->module_handles[PAVO_MODULE_ID_ADAPTER] = context;
    pavo_adapter_event event{};
    event.type = PAVO_ADAPTER_EVENT_CONNECT;
    EXPECT_EQ(pavo_adapter::event(ppavo, &event), CORA_STATUS_SUCCESS);
    script_dual_band_device(core);
    EXPECT_EQ(pavo_mib_open(ppavo), CORA_STATUS_SUCCESS);
}

// An adapter object with station interfaces on ports 0, 1, ... and every module slot empty.
struct TestAdapter {
    explicit TestAdapter(ULONG interfaces = 1) {
        adapter = std::make_unique<pavo_adapter>();
        KeInitializeSpinLock(&adapter->pending_oid_lock.lock);  // as the adapter's open does
        for (auto& slot : adapter->module_handles) slot = PAVO_MODULE_HANDLE_EMPTY;
        for (ULONG i = 0; i < interfaces; ++i) {
            privs.push_back(std::make_unique<pavo_priv>());
            privs.back()->phandle = adapter.get();
            privs.back()->bss_index = i;
            privs.back()->ndis_port = i;
            adapter->priv[i] = privs.back().get();
        }
        adapter->priv_count = interfaces;
    }
    pavo_adapter* get() { return adapter.get(); }
    pavo_priv* priv(ULONG i = 0) { return privs.at(i).get(); }

    std::unique_ptr<pavo_adapter> adapter;
    std::vector<std::unique_ptr<pavo_priv>> privs;
};

}  // namespace fake_core
