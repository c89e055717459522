// Fixture for NDIS tests: a machine, an NDIS host on it, and the test miniport reset before each test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "host/ndis_host.h"
#include "miniport/test_miniport.h"
#include "scripted_miniport.h"

namespace platform_test {

class NdisTest : public MachineTest {
protected:
    NdisTest() { test_miniport::reset(); }

    // Loads the linked-in test miniport and adds one adapter with a "TestValue" keyword.
    host::Adapter& load_adapter() {
        driver = &ndis.load(test_miniport::driver_entry, {"testmp"});
        host::AdapterConfig config;
        config.keywords.set_int("TestValue", 41);
        return driver->add_adapter(std::move(config));
    }

    host::Adapter& start_adapter() {
        host::Adapter& adapter = load_adapter();
        EXPECT_EQ(adapter.start(), NDIS_STATUS_SUCCESS);
        return adapter;
    }

    // The violations so far, as "call: message" lines (for asserting on several at once).
    std::vector<std::string> take_violation_lines() {
        std::vector<std::string> lines;
        for (const auto& v : machine.take_violations()) lines.push_back(v.call + ": " + v.message);
        return lines;
    }

    host::NdisHost ndis{machine};
    host::Driver* driver = nullptr;
};

// An adapter of the scripted miniport, whose handlers do what the test's script says.
class ScriptedTest : public NdisTest {
protected:
    ~ScriptedTest() override {
        for (host::Driver* d : ndis.drivers())
            if (d->loaded()) d->unload();
    }
    host::Adapter& start() {
        driver = &ndis.load(scripted::driver_entry, {"scripted"});
        host::Adapter& adapter = driver->add_adapter();
        EXPECT_EQ(adapter.start(), NDIS_STATUS_SUCCESS);
        return adapter;
    }
    Script script;
    ScriptScope scope{script};
};

inline std::vector<UCHAR> bytes_of(ULONG value) {
    const auto* p = reinterpret_cast<const UCHAR*>(&value);
    return std::vector<UCHAR>(p, p + sizeof(value));
}

inline ULONG ulong_of(const std::vector<UCHAR>& data) {
    ULONG value = 0;
    if (data.size() >= sizeof(value)) std::memcpy(&value, data.data(), sizeof(value));
    return value;
}

}  // namespace platform_test
