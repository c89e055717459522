// A core started against the simulated firmware, and requests with their payloads, for the request tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/cora_internal.h"
#include "core_fake_os.h"
#include "devices/wlan_usb/firmware.h"

namespace core_test {

// A request with its own payload; the sub-command id first.
struct Req {
    std::vector<UCHAR> payload;
    cora_ioctl_req req{};
    Req(ULONG group, ULONG sub, ULONG action, size_t size) : payload(size, 0) {
        if (size >= 4) put32(payload, 0, sub);
        req.request_id = group;
        req.action = action;
        req.payload = payload.data();
        req.payload_len = static_cast<ULONG>(payload.size());
    }
    // A copy answers through its own payload.
    Req(const Req& other) : payload(other.payload), req(other.req) { req.payload = payload.data(); }
    Req& operator=(const Req& other) {
        payload = other.payload;
        req = other.req;
        req.payload = payload.data();
        return *this;
    }
    Req& u32(size_t at, ULONG v) {
        put32(payload, at, v);
        return *this;
    }
    Req& u16(size_t at, USHORT v) {
        put16(payload, at, v);
        return *this;
    }
    Req& u8(size_t at, UCHAR v) {
        payload.at(at) = v;
        return *this;
    }
    ULONG get_u32(size_t at) const { return get32(payload, at); }
    USHORT get_u16(size_t at) const { return get16(payload, at); }
};

// One machine, the fake OS side and the simulated firmware, with the core registered and its start-up done.
class SimCore {
public:
    host::Machine machine;
    FakeOs os{machine};
    std::unique_ptr<wlan_fw::FirmwareSim> fw;
    cora_adapter* adapter = nullptr;

    explicit SimCore(const std::function<void(wlan_fw::FirmwareConfig&)>& tweak_fw = {},
                     const std::function<void(cora_registration&)>& tweak_reg = {}) {
        wlan_fw::FirmwareConfig config;
        config.answer_latency_ns = host::kNsPerMs;  // answers come from the scheduler, not inside the write
        if (tweak_fw) tweak_fw(config);
        fw = std::make_unique<wlan_fw::FirmwareSim>(config, [this](std::uint8_t ep, std::vector<std::uint8_t> bytes) {
            os.deliver(bytes, ep == wlan_fw::kCommandInEndpoint ? CORA_USB_EP_CMD_EVENT : CORA_USB_EP_DATA);
        });
        os.on_command = [this](const Write& w) { fw->handle_host_command(w.bytes); };
        cora_registration reg = os.registration({row(CORA_BSS_TYPE_STA, 0)});
        reg.auto_deep_sleep_mode = 2;
        if (tweak_reg) tweak_reg(reg);
        if (cora_register(&reg, &adapter) != CORA_STATUS_SUCCESS) {
            ADD_FAILURE() << "cora_register failed";
            return;
        }
        os.adapter = adapter;
        cora_init_fw(adapter);
        run(500);
        if (os.init_complete != std::vector<cora_status>{CORA_STATUS_SUCCESS}) ADD_FAILURE() << "start-up failed";
        fw->clear_commands();
    }

    ~SimCore() {
        if (adapter != nullptr) {
            os.settle();
            cora_shutdown_fw(adapter);
            run(100);
            os.adapter = nullptr;
            os.settle();
            cora_unregister(adapter);
        }
        machine.run_until_idle();
        for (const wlan_fw::ProtocolError& e : fw->protocol_errors()) ADD_FAILURE() << "firmware saw: " << e.what;
        fw.reset();
    }
    SimCore(const SimCore&) = delete;
    SimCore& operator=(const SimCore&) = delete;

    void run(std::uint64_t ms) { machine.advance(ms * host::kNsPerMs); }

    cora_private* priv(ULONG index = 0) const { return adapter->priv[index]; }

    // Runs body as the main process, as the core's own requests for its records do: at once when no pass runs,
    // otherwise in the running pass, which this waits for.
    void in_main_pass(const std::function<void()>& body) {
        struct Call {
            cora_ioctl_req req{};
            const std::function<void()>* body = nullptr;
        };
        Call call;
        call.body = &body;
        const cora_request_handler run = [](cora_adapter*, cora_ioctl_req* r) {
            (*reinterpret_cast<Call*>(r)->body)();
            return CORA_STATUS_SUCCESS;
        };
        if (wlan_run_as_main_process(adapter, &call.req, run) != CORA_STATUS_PENDING) return;
        const bool answered = machine.run_until([&] {
            for (const Completion& c : os.completions)
                if (c.request == &call.req) return true;
            return false;
        });
        if (!answered) ADD_FAILURE() << "no pass took the call";
    }

    // Hands the request to the core and lets the main process send what it queued.
    cora_status issue(Req& r) {
        cora_status s = cora_ioctl(adapter, &r.req);
        os.kick();
        return s;
    }

    size_t completions_of(const Req& r) const {
        size_t n = 0;
        for (const Completion& c : os.completions) n += c.request == &r.req ? 1 : 0;
        return n;
    }
    const Completion* completion_of(const Req& r) const {
        for (const Completion& c : os.completions)
            if (c.request == &r.req) return &c;
        return nullptr;
    }
    // The commands the firmware received since start-up, by code.
    std::vector<std::uint16_t> codes() const { return fw->command_codes(); }
    const wlan_fw::ReceivedCommand* last_command(std::uint16_t code) const {
        const auto& all = fw->commands();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->code == code) return &*it;
        return nullptr;
    }
};

}  // namespace core_test
