// Scenarios of the host program: each loads a driver image with its simulated device and tells what happens.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/ndis_host.h"

namespace tools {

// Prints what the host recorded (its journal and captured trace lines) in time order, each once.
class Transcript {
public:
    explicit Transcript(std::ostream& out) : out_(out) {}
    // The scenario's own narration.
    void say(const std::string& text);
    // Everything the host and the trace consumer recorded since the last flush.
    void flush(const host::NdisHost& ndis);

private:
    std::ostream& out_;
    std::size_t journal_printed_ = 0;
    std::size_t traces_printed_ = 0;
};

struct ScenarioContext {
    host::Machine& machine;
    host::NdisHost& ndis;
    Transcript& transcript;
    // --set KEY=VALUE pairs from the command line, in order.
    const std::vector<std::pair<std::string, std::string>>& settings;

    // Puts the command line's keywords into a store: decimal or 0x numbers as integers, anything else as text.
    void apply_settings(host::KeywordStore& store) const;
    // The built image of a driver ("tevwlan", "sarvnd"); empty when that driver is not built.
    static std::string image_path(std::string_view driver);
    // Loads the driver's built image and tells it in the transcript; null (told why) when it is not built or did
    // not load.
    host::Driver* load_driver(std::string_view driver);
};

// Runs the scenario; false when it failed (the host program then exits non-zero).
using ScenarioFunction = bool (*)(ScenarioContext& context);

struct Scenario {
    const char* name;
    const char* driver;   // the image it loads
    const char* summary;  // one line for --list
    ScenarioFunction run;
};

bool register_scenario(const Scenario& scenario);
const std::vector<Scenario>& scenarios();

}  // namespace tools

// Defines and registers a scenario in a tools/scenario_<name>.cpp file:
//   NDIS_HOST_SCENARIO(ethernet_link_up, "sarvnd", "brings the link up and pings the peer") { ... return true; }
#define NDIS_HOST_SCENARIO(name, driver, summary)                                                             \
    static bool scenario_##name(tools::ScenarioContext& context);                                            \
    [[maybe_unused]] static const bool scenario_registered_##name =                                           \
        tools::register_scenario({#name, driver, summary, scenario_##name});                                  \
    static bool scenario_##name([[maybe_unused]] tools::ScenarioContext& context)
