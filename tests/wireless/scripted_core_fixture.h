// A restarted adapter for the length of a test, and one whose core is a scripted one: what it was sent, and the real
// core and main timer put back before the halt.
#pragma once

#include <memory>
#include <vector>

#include "adapter_fixture.h"
#include "fake_core.h"

namespace scripted_core {

// An adapter initialized and restarted for the length of a test, halted after it unless the test halted it.
class RestartedAdapterTest : public adapter_test::AdapterTest {
protected:
    RestartedAdapterTest() {
        device = &add_device();
        EXPECT_EQ(device->initialize(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(device->restart(), NDIS_STATUS_SUCCESS);
        ppavo = pavo_global_adapter;
    }
    ~RestartedAdapterTest() override {
        if (device->state() != host::AdapterState::Halted) device->halt();
        expect_no_violations();
    }

    host::Adapter* device = nullptr;
    pavo_adapter* ppavo = nullptr;
};

class ScriptedCoreTest : public RestartedAdapterTest {
protected:
    ScriptedCoreTest() : saved_core(ppavo->pcora), saved_timer(ppavo->main_timer) {
        ppavo->main_timer = nullptr;
        core = std::make_unique<fake_core::FakeCore>(ppavo, 1);
    }
    ~ScriptedCoreTest() override {
        EXPECT_EQ(core->pending(), 0u);
        core.reset();
        ppavo->pcora = saved_core;
        ppavo->main_timer = saved_timer;
    }

    // The requests of one sub-command the core was sent, in order.
    std::vector<fake_core::Seen> seen(ULONG sub) const {
        std::vector<fake_core::Seen> found;
        for (const auto& s : core->seen()) {
            if (s.sub_command == sub) found.push_back(s);
        }
        return found;
    }

    PVOID saved_core;
    pavo_timer* saved_timer;
    std::unique_ptr<fake_core::FakeCore> core;
};

}  // namespace scripted_core
