// Shared helpers for the wireless driver's tests: a fresh machine and driver globals per test, and the trace consumer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "frame/pavo_driver.h"
#include "frame/pavo_log.h"
#include "frame/pavo_seam.h"
#include "host/machine.h"
#include "host/trace_host.h"

namespace wireless_test {

// The log lines (message 11) the consumer captured, without their terminating zero.
inline std::vector<std::string> take_trace_lines() {
    std::vector<std::string> lines;
    for (const auto& message : host::take_trace_messages()) {
        if (message.number != PAVO_TRACE_MESSAGE_LINE || message.arguments.size() != 1) continue;
        const auto& text = message.arguments[0];
        std::string line(text.begin(), text.end());
        if (!line.empty() && line.back() == '\0') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

inline bool any_line_contains(const std::vector<std::string>& lines, std::string_view text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// Each test starts from the driver's state right after a load: globals set, tracing off, no provider, no seams.
class WirelessTest : public ::testing::Test {
protected:
    WirelessTest() {
        pavo_init_driver_globals();
        pavo_miniport_driver_handle = &driver_handle_stand_in_;
    }
    ~WirelessTest() override {
        pavo_trace_unregister();
        pavo_init_driver_globals();
    }

    // Tracing switch on, the given mask, and a consumer that has enabled the provider with flag bit 0.
    void start_tracing(ULONG mask = PAVO_DEFAULT_DEBUG_MASK) {
        pavo_debug_mask = mask;
        pavo_tracing_enabled = 1;
        host::trace_enable(PAVO_TRACE_CONTROL_GUID, 0, 0x1);
        pavo_trace_register();
    }

    void expect_no_violations() {
        for (const auto& v : machine.take_violations()) ADD_FAILURE() << v.call << ": " << v.message;
    }

    host::Machine machine;

private:
    int driver_handle_stand_in_ = 0;
};

}  // namespace wireless_test
