// Scenarios of the host program: each loads a driver image with its simulated device and tells what happens.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/ndis_host.h"
#include "transcript.h"

namespace tools {

// What the command line asks of every scenario beyond its own steps.
struct RunOptions {
    std::vector<std::pair<std::string, std::string>> settings;  // --set KEY=VALUE, in order
    std::optional<std::string> trace_level;                      // --trace-level
    std::vector<std::string> trace_flags;                        // --trace-flags
    std::vector<std::string> trace_components;                   // --trace-component
    std::map<std::string, std::string> board;                    // --board KEY=VALUE,...
    std::vector<std::string> device_faults;                      // --fault device:...
    bool show_state = false;                                     // --state
    std::map<std::string, std::string> captures;                 // --capture KIND=FILE,... (usb=, air=)
};

// A driver's interface to the host program as its image and its registry keywords present it: the host's own
// table, kept beside the scenarios (the host program includes no driver header).
struct TraceFlagName {
    const char* name;
    ULONG bits;
};
struct DriverProfile {
    const char* driver;
    const char* trace_control;        // control GUID of its trace provider (empty: none)
    const char* trace_mask_keyword;   // registry keyword of its own trace mask
    const char* trace_switch_keyword; // registry keyword that turns its tracing on
    const TraceFlagName* levels;      // level name -> mask bits, lowest first
    std::size_t level_count;
    const TraceFlagName* flags;       // further areas -> mask bits
    std::size_t flag_count;
    const char* default_level;
    const char* components;           // trace components, comma-separated (empty: none known)
    std::span<const EventMessageText> event_texts;  // its event-log messages
    std::size_t trace_line_limit;     // characters a trace line holds at most (its ring slot less the end); 0: none
};
const DriverProfile* driver_profile(std::string_view driver);
const TraceFlagName* trace_level_named(const DriverProfile& profile, std::string_view name);
const TraceFlagName* trace_flag_named(const DriverProfile& profile, std::string_view name);
std::vector<std::string> trace_components(const DriverProfile& profile);

struct ScenarioContext {
    host::Machine& machine;
    host::NdisHost& ndis;
    Transcript& transcript;
    const RunOptions& options;

    // Puts the command line's keywords into a store (decimal or 0x numbers as integers, anything else as text),
    // after the driver's trace keywords from --trace-level and --trace-flags.
    void apply_settings(host::KeywordStore& store) const;
    // Enables the driver's trace provider at the level the command line asks; the consumer captures from now on.
    void enable_traces(std::string_view driver) const;
    void disable_traces(std::string_view driver) const;
    // The built image of a driver ("tevwlan", "sarvnd"); empty when that driver is not built.
    static std::string image_path(std::string_view driver);
    // Loads the driver's built image and tells it in the transcript; null (told why) when it is not built or did
    // not load.
    host::Driver* load_driver(std::string_view driver);

    // A check of the scenario: false and a failure saying what was expected and what happened when they differ.
    template <typename T>
    bool expect_equal(const std::string& what, const T& expected, const T& happened) {
        if (expected == happened) return true;
        transcript.check_failed(what, describe(expected), describe(happened));
        return false;
    }
    bool expect_true(const std::string& what, bool happened, const std::string& expected_text = "yes",
                     const std::string& happened_text = "no");
    bool expect_status(const std::string& what, NDIS_STATUS expected, NDIS_STATUS happened);
    // Identifiers and register-like values, shown in hex.
    bool expect_hex(const std::string& what, unsigned long expected, unsigned long happened);
    // Runs the machine until `done` holds, for at most `within_ns` of virtual time: a scenario's every wait ends, a
    // device fault that stops the driver included. False and a failure naming `what` when the time ran out (or
    // nothing was left to run) first.
    bool wait_for(const std::string& what, const std::function<bool()>& done, std::uint64_t within_ns);
    // The same for a request of the driver's (`within_ns` past its own time-outs): one still pending then is a
    // request that never completes, a fault of the driver whatever fault was injected.
    bool wait_for_request(const std::string& what, const std::function<bool()>& done, std::uint64_t within_ns);
    // Fails the scenario for every --board key not in `known` (a scenario's board keys).
    bool board_keys_known(std::initializer_list<const char*> known);
    // Where a capture file of `kind` ("usb", "air") goes: the --capture path for it, or `name` in a folder of this
    // run's own in the system's temporary folder (made once per run; empty when it cannot be made).
    std::string capture_path(const std::string& kind, const std::string& name) const;
    // Prints each adapter's state (the state view) when asked for, or always when `always`.
    void show_state(const std::string& when, bool always = false);
    // Extra state lines a scenario's devices add to the state view (rings, USB requests), while the returned scope
    // lives (the device it reads lives as long).
    using StateSource = std::function<std::vector<std::string>()>;
    class StateSourceScope {
    public:
        StateSourceScope(ScenarioContext& context, std::size_t index) : context_(context), index_(index) {}
        ~StateSourceScope() { context_.state_sources[index_] = nullptr; }
        StateSourceScope(const StateSourceScope&) = delete;
        StateSourceScope& operator=(const StateSourceScope&) = delete;

    private:
        ScenarioContext& context_;
        std::size_t index_;
    };
    [[nodiscard]] StateSourceScope add_state_source(StateSource source) {
        state_sources.push_back(std::move(source));
        return StateSourceScope(*this, state_sources.size() - 1);
    }
    std::vector<StateSource> state_sources;

private:
    static std::string describe(const std::string& value) { return "\"" + value + "\""; }
    static std::string describe(const char* value) { return "\"" + std::string(value) + "\""; }
    static std::string describe(bool value) { return value ? "true" : "false"; }
    template <typename T>
    static std::string describe(const T& value) {
        return std::to_string(value);
    }
};

// Runs the scenario; false when it failed (the host program then exits non-zero).
using ScenarioFunction = bool (*)(ScenarioContext& context);

struct Scenario {
    const char* name;
    const char* driver;   // the image it loads
    const char* summary;  // one line for --list
    ScenarioFunction run;
};

// A number as the command line gives it: decimal digits, or hex digits after 0x; no sign, no spaces. nullopt when
// it is not one or does not fit 64 bits.
std::optional<unsigned long long> parse_number(std::string_view text);

bool register_scenario(const Scenario& scenario);
const std::vector<Scenario>& scenarios();
// The capture kinds ("usb", "air") a scenario writes, so that a --capture no chosen scenario writes is refused.
bool register_capture_kinds(const char* scenario, std::initializer_list<const char*> kinds);
bool writes_capture(std::string_view scenario, std::string_view kind);
// Removes the run's default capture folder when nothing was written into it (the program's end calls it).
void remove_empty_capture_folder();

}  // namespace tools

// Defines and registers a scenario in a tools/scenario_<name>.cpp file:
//   NDIS_HOST_SCENARIO(ethernet_link_up, "sarvnd", "brings the link up and pings the peer") { ... return true; }
#define NDIS_HOST_SCENARIO(name, driver, summary)                                                             \
    static bool scenario_##name(tools::ScenarioContext& context);                                            \
    [[maybe_unused]] static const bool scenario_registered_##name =                                           \
        tools::register_scenario({#name, driver, summary, scenario_##name});                                  \
    static bool scenario_##name([[maybe_unused]] tools::ScenarioContext& context)
