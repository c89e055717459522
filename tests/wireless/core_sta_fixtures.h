// Station core fixtures on the fake firmware: one started through the whole start-up chain, one in command mode.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core_fake_os.h"

namespace core_test {

// A station started through the whole start-up chain, with power save and automatic deep sleep off.
class StartedStaFixture : public CoreFixture {
protected:
    FakeFirmware firmware{machine, os};

    void SetUp() override {
        register_core({row(CORA_BSS_TYPE_STA, 0)}, [](cora_registration& reg) {
            reg.ps_mode_setting = 2;
            reg.cfg_11d_setting = 0;
            reg.auto_deep_sleep_mode = 2;
        });
        ASSERT_EQ(cora_init_fw(adapter), CORA_STATUS_PENDING);
        run(2000);
        ASSERT_EQ(os.init_complete, std::vector<cora_status>{CORA_STATUS_SUCCESS});
        clear();
    }
    void run(std::uint64_t ms = 20) { machine.advance(ms * host::kNsPerMs); }
    void clear() {
        os.events.clear();
        os.lines.clear();
        firmware.received.clear();
    }
    cora_private* priv() { return adapter->priv[0]; }

    // The firmware raises an event on the station interface; the main process handles it and sends what it queued.
    void event(USHORT id, const std::vector<UCHAR>& body = {}) {
        ASSERT_EQ(os.deliver(event_transfer(id, 0, 0, body), CORA_USB_EP_CMD_EVENT), CORA_STATUS_PENDING);
        run();
    }
};

// A station in command mode: no start-up chain, the commands it sends read back by code.
class CmdModeStaFixture : public CoreFixture {
protected:
    using Bytes = std::vector<UCHAR>;
    FakeFirmware firmware{machine, os};

    void SetUp() override {
        register_core({row(CORA_BSS_TYPE_STA, 0)}, [](cora_registration& reg) { reg.init_cmd_mode = 1; });
        ASSERT_EQ(cora_init_fw(adapter), CORA_STATUS_SUCCESS);
        run();
        firmware.received.clear();
    }
    cora_private* sta() { return adapter->priv[0]; }
    void run(std::uint64_t ms = 50) {
        os.kick();
        machine.advance(ms * host::kNsPerMs);
    }
    // Commands of this code the firmware received, in order.
    std::vector<Bytes> sent(USHORT code) const {
        std::vector<Bytes> out;
        for (const Bytes& c : firmware.received)
            if (get16(c, 0) == code) out.push_back(c);
        return out;
    }
    // `count` bytes of v from `from`; the rest of v when count is 0.
    static Bytes slice(const Bytes& v, size_t from, size_t count = 0) {
        return Bytes(v.begin() + static_cast<long>(from), count == 0 ? v.end() : v.begin() + static_cast<long>(from + count));
    }
};

}  // namespace core_test
