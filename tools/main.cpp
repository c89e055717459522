// The host program: runs named driver scenarios (or all of them) with options from the command line.
#include <sys/personality.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/machine.h"
#include "host/ndis_host.h"
#include "eth_device_options.h"
#include "scenario.h"
#include "usage_text.h"
#include "wlan_device_options.h"

namespace {

void usage(std::ostream& out) { out << kUsageText; }

// A stand-in fault from --fault call:NAME[:NTH] or alloc:NTH.
struct StandInFault {
    std::string text;  // as given
    std::string call;  // empty for an allocation fault
    // Counts from 1: nth 1 fails the first matching allocation or call.
    std::uint64_t nth = 1;
};

// Everything parse gathers from argv. main's checks later add shared_capture_kinds, which
// options_for reads for each scenario.
struct CommandLine {
    tools::RunOptions options;
    std::vector<std::string> names;
    std::vector<StandInFault> faults;
    std::string json_path;
    bool all = false;
    bool list = false;
    bool list_trace = false;
    bool latency = false;
    bool list_keywords = false;
    bool list_device_faults = false;
    // A stress_seeds of 0 means no stress runs; a stress_seconds of 0 means the stress runs have
    // no time bound.
    std::uint64_t stress_seeds = 0;
    double stress_seconds = 0;
    std::set<std::string> shared_capture_kinds;  // --capture kinds several chosen scenarios write
};

// Empty pieces are dropped, so "a,,b" gives two parts and a leading or trailing separator is
// ignored. "alloc:" therefore splits into one part and is refused as malformed.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

std::string lower(std::string text) {
    // Converts to unsigned char first, because passing a negative char to std::tolower is
    // undefined.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Refuses with a message and exit code 2.
[[noreturn]] void refuse(const std::string& message) {
    std::cerr << "ndis_host_run: " << message << '\n';
    // Exit code 2 marks a refused command line; main returns 1 for scenarios that ran and failed.
    std::exit(2);
}

// Written as a number (decimal, or hex after 0x) whatever its size: a numeral too large to hold is out of range,
// not "not a number".
bool numeral(const std::string& text) {
    // "0x" alone is not taken as hex (size must exceed 2); it is then checked as decimal digits
    // and fails on the 'x'.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    return !digits.empty() &&
           digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") == std::string::npos;
}

// parse_count separates three cases. "99999999999999999999" is a numeral that parse_number cannot
// hold, so it is out of range. "0" and "abc" are both "not a count".
std::uint64_t parse_count(const std::string& text, const std::string& what) {
    const auto value = tools::parse_number(text);
    if (!value && numeral(text)) refuse(what + ": '" + text + "' is out of range (at most 18446744073709551615)");
    if (!value || *value == 0) refuse(what + ": '" + text + "' is not a count (1 or more)");
    return *value;
}

// The whole text is kept for the fault reports. For example, "alloc:3" gives an empty call and nth
// 3, and "call:NAME" gives nth 1. Device faults never reach here, because parse routes them aside
// first.
StandInFault parse_stand_in_fault(const std::string& fault_text) {
    const auto parts = split(fault_text, ':');
    StandInFault fault{fault_text, "", 1};
    if (parts.size() == 2 && parts[0] == "alloc") {
        fault.nth = parse_count(parts[1], "--fault alloc");
    } else if ((parts.size() == 2 || parts.size() == 3) && parts[0] == "call") {
        fault.call = parts[1];
        if (parts.size() == 3) fault.nth = parse_count(parts[2], "--fault call");
    } else {
        refuse("malformed fault '" + fault_text + "': use call:NAME[:NTH], alloc:NTH or device:KIND:ARG[:NTH]");
    }
    return fault;
}

CommandLine parse(int argc, char** argv) {
    CommandLine line;
    // value_of moves i past the value, so the value is taken as it stands even when it begins with
    // '-'; a missing value is refused.
    auto value_of = [&](int& i, const std::string& option) -> std::string {
        if (i + 1 >= argc) refuse(option + " needs a value (--help shows the options)");
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--all") {
            line.all = true;
        } else if (argument == "--list") {
            line.list = true;
        } else if (argument == "--list-trace") {
            line.list_trace = true;
        } else if (argument == "--list-keywords") {
            line.list_keywords = true;
        } else if (argument == "--list-device-faults") {
            line.list_device_faults = true;
        } else if (argument == "--help" || argument == "-h") {
            usage(std::cout);
            std::exit(0);
        } else if (argument == "--set") {
            const std::string pair = value_of(i, argument);
            const auto equals = pair.find('=');
            // equals == 0 refuses an empty key such as "=5".
            if (equals == std::string::npos || equals == 0) refuse("--set needs KEY=VALUE, got '" + pair + "'");
            // Keys are compared lower-cased, and the earlier spelling is the one named in the
            // refusal.
            for (const auto& [key, value] : line.options.settings)
                if (lower(key) == lower(pair.substr(0, equals)))
                    refuse("--set " + key + " is given twice (keywords match without regard to case): give it once");
            line.options.settings.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
        } else if (argument == "--trace-level") {
            line.options.trace_level = lower(value_of(i, argument));
        } else if (argument == "--trace-flags") {
            for (auto& flag : split(value_of(i, argument), ',')) line.options.trace_flags.push_back(lower(flag));
        } else if (argument == "--trace-component") {
            for (auto& c : split(value_of(i, argument), ',')) line.options.trace_components.push_back(c);
        } else if (argument == "--latency") {
            line.latency = true;
        } else if (argument == "--state") {
            line.options.show_state = true;
        } else if (argument == "--board") {
            for (const auto& pair : split(value_of(i, argument), ',')) {
                const auto equals = pair.find('=');
                if (equals == std::string::npos || equals == 0) refuse("--board needs KEY=VALUE, got '" + pair + "'");
                // Board keys are stored lower-cased and their values as given, so "Device=0x4701"
                // reads as device.
                const std::string key = lower(pair.substr(0, equals));
                if (!line.options.board.emplace(key, pair.substr(equals + 1)).second)
                    refuse("--board " + key + " is given twice ('" + line.options.board[key] + "' and '" +
                           pair.substr(equals + 1) + "'): give each key once");
            }
        } else if (argument == "--capture") {
            for (const auto& pair : split(value_of(i, argument), ',')) {
                const auto equals = pair.find('=');
                const std::string kind = equals == std::string::npos ? "" : lower(pair.substr(0, equals));
                // Without '=' the kind is empty and is refused here; `equals + 1 >= pair.size()`
                // refuses an empty file name such as "usb=".
                if ((kind != "usb" && kind != "air" && kind != "ndis") || equals + 1 >= pair.size())
                    refuse("--capture needs usb=FILE, air=FILE or ndis=FILE, got '" + pair + "'");
                if (!line.options.captures.emplace(kind, pair.substr(equals + 1)).second)
                    refuse("--capture " + kind + " is given twice ('" + line.options.captures[kind] + "' and '" +
                           pair.substr(equals + 1) + "'): one file for each kind");
            }
        } else if (argument == "--fault") {
            const std::string fault_text = value_of(i, argument);
            // rfind with position 0 is a prefix test. The part after "device:" (seven characters)
            // is kept unparsed until the chosen drivers' plans judge it.
            if (fault_text.rfind("device:", 0) == 0)
                line.options.device_faults.push_back(fault_text.substr(7));
            else
                line.faults.push_back(parse_stand_in_fault(fault_text));
        } else if (argument == "--json") {
            if (!line.json_path.empty()) refuse("--json is given twice: the transcript goes to one file");
            line.json_path = value_of(i, argument);
            // "-" is not standard output here: the readable transcript is already there.
            if (line.json_path == "-")
                refuse("--json -: the readable transcript goes to standard output; name a file for the JSON lines");
        } else if (argument == "--stress") {
            if (line.stress_seeds != 0) refuse("--stress is given twice");
            line.stress_seeds = parse_count(value_of(i, argument), "--stress");
        } else if (argument == "--stress-seconds") {
            const std::string text = value_of(i, argument);
            char* end = nullptr;
            // strtod must consume the whole text. `!(x > 0)` also refuses NaN, since any
            // comparison with NaN is false, and values above 1e9 are refused.
            line.stress_seconds = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || !(line.stress_seconds > 0) || line.stress_seconds > 1e9)
                refuse("--stress-seconds: '" + text + "' is not a number of seconds above 0");
        } else if (!argument.empty() && argument[0] == '-') {
            refuse("unknown option '" + argument + "' (--help shows the options)");
        } else {
            line.names.push_back(argument);
        }
    }
    // These checks need the whole command line, so they run after the loop, whatever the order of
    // the options.
    if (line.stress_seconds > 0 && line.stress_seeds == 0)
        refuse("--stress-seconds bounds the stress runs: it needs --stress N");
    if (line.all && !line.names.empty())
        refuse("--all runs every scenario: name scenarios without it, or leave out the names (" + line.names.front() +
               ")");
    return line;
}

// What the command line may give each driver's scenarios beyond keywords and traces.
struct DriverInput {
    const char* driver;
    std::vector<std::string> board_keys;
    // Returns an empty string when the command line's board suits this driver, otherwise the
    // reason.
    std::string (*board_refusal)(const std::map<std::string, std::string>& board);
    std::string (*fault_refusal)(const std::string& fault_text);  // null: the device has no fault plan
    std::vector<std::string> sweep_faults;  // each device fault once, for a fault sweep (--list-device-faults)
};

// Adapts eth_board_from to the DriverInput signature; the board it builds is discarded and only
// the reason is kept.
std::string eth_board_refusal(const std::map<std::string, std::string>& board) {
    std::string why;
    return tools::eth_board_from(board, why) ? std::string() : why;
}

const std::vector<DriverInput>& driver_inputs() {
    // Built once, on the first call, and shared by every later lookup.
    static const std::vector<DriverInput> inputs = {
        {"sarvnd", {std::begin(tools::kEthBoardKeys), std::end(tools::kEthBoardKeys)}, eth_board_refusal,
         tools::eth_fault_refusal, {std::begin(tools::kEthSweepFaults), std::end(tools::kEthSweepFaults)}},
        {"tevwlan", {std::begin(tools::kWlanBoardKeys), std::end(tools::kWlanBoardKeys)}, tools::wlan_board_refusal,
         tools::wlan_fault_refusal, {std::begin(tools::kWlanSweepFaults), std::end(tools::kWlanSweepFaults)}},
    };
    return inputs;
}

// Returns nullptr for a driver not in the table; such a driver's scenarios then get no board keys
// and no device faults.
const DriverInput* driver_input(std::string_view driver) {
    for (const auto& input : driver_inputs())
        if (driver == input.driver) return &input;
    return nullptr;
}

std::set<std::string> chosen_drivers(const std::vector<const tools::Scenario*>& selected) {
    std::set<std::string> drivers;
    for (const auto* scenario : selected) drivers.insert(scenario->driver);
    return drivers;
}

std::string joined(const std::vector<std::string>& names, const char* separator = ", ") {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : separator) + name;
    return text;
}

// The command line's options as one scenario takes them: the board keys and device faults of its own driver.
tools::RunOptions options_for(const tools::Scenario& scenario, const CommandLine& line) {
    const tools::RunOptions& options = line.options;
    tools::RunOptions own = options;
    // A capture file several chosen scenarios write is one file per scenario: FILE-SCENARIO.EXT beside FILE.
    for (auto& [kind, path] : own.captures) {
        if (line.shared_capture_kinds.count(kind) == 0) continue;
        const std::filesystem::path file(path);
        const std::string name = file.stem().string() + "-" + scenario.name + file.extension().string();
        path = (file.parent_path() / name).string();
    }
    const DriverInput* input = driver_input(scenario.driver);
    // The board is cut down to this driver's keys, so another driver's keys never reach its
    // scenarios.
    own.board.clear();
    for (const auto& [key, value] : options.board)
        if (input != nullptr && std::find(input->board_keys.begin(), input->board_keys.end(), key) !=
                                    input->board_keys.end())
            own.board[key] = value;
    // Each device takes the faults of its own plan (the kinds of the two plans differ).
    own.device_faults.clear();
    // A device fault goes to every driver whose plan accepts it; a driver without a plan gets
    // none.
    if (input != nullptr && input->fault_refusal != nullptr)
        for (const auto& fault_text : options.device_faults)
            if (input->fault_refusal(fault_text).empty()) own.device_faults.push_back(fault_text);
    return own;
}

// A --board key applies to the scenarios whose driver reads it: one no chosen scenario reads, or a value its
// driver's board cannot take, is refused. So is a device fault no chosen scenario's device can show.
void check_board_and_device_faults(const CommandLine& line, const std::vector<const tools::Scenario*>& selected) {
    // Three passes: each board key must be read by some chosen driver, each chosen driver's board
    // must accept the values, and each device fault must suit some chosen driver's plan.
    const auto drivers = chosen_drivers(selected);
    std::string offered;
    // Lists every driver's keys, not only the chosen ones', so the refusal shows where a key would
    // apply.
    for (const auto& input : driver_inputs())
        offered += (offered.empty() ? "" : "; ") + std::string(input.driver) + ": " + joined(input.board_keys);
    for (const auto& [key, value] : line.options.board) {
        bool read = false;
        for (const auto& driver : drivers)
            if (const DriverInput* input = driver_input(driver))
                read = read || std::find(input->board_keys.begin(), input->board_keys.end(), key) !=
                                   input->board_keys.end();
        if (!read) refuse("--board " + key + ": no chosen scenario's board has that key (" + offered + ")");
    }
    for (const auto& driver : drivers)
        if (const DriverInput* input = driver_input(driver))
            if (const std::string why = input->board_refusal(line.options.board); !why.empty()) refuse(why);
    for (const auto& fault_text : line.options.device_faults) {
        std::string why;
        bool taken = false;
        for (const auto& driver : drivers)
            if (const DriverInput* input = driver_input(driver); input != nullptr && input->fault_refusal != nullptr) {
                const std::string refusal = input->fault_refusal(fault_text);
                taken = taken || refusal.empty();
                // The refusals of all chosen drivers with plans are joined with "; ", so a fault
                // no plan takes shows each driver's reason.
                why += (why.empty() ? "" : "; ") + refusal;
            }
        // An empty `why` with nothing taken means no chosen driver has a fault plan at all, which
        // gets its own message.
        if (!taken && why.empty()) refuse("--fault device:" + fault_text + ": no chosen scenario's device has a fault plan");
        if (!taken) refuse(why);
    }
}

void check_trace_options(const tools::RunOptions& options, const std::vector<const tools::Scenario*>& selected) {
    // `asked` is true when any trace option was given, including a level.
    const bool asked = options.trace_level || !options.trace_flags.empty() || !options.trace_components.empty();
    bool traced = false;
    std::vector<std::string> components;
    for (const auto& driver : chosen_drivers(selected)) {
        const tools::DriverProfile* profile = tools::driver_profile(driver);
        // A driver with no profile or no trace levels has no trace provider and is skipped.
        if (profile == nullptr || profile->level_count == 0) continue;
        traced = true;
        // Levels and areas are checked against each traced driver, so a name must be known to
        // every chosen driver that traces.
        if (options.trace_level && tools::trace_level_named(*profile, *options.trace_level) == nullptr)
            refuse("unknown trace level '" + *options.trace_level + "' for " + profile->driver +
                   " (--list-trace names them)");
        for (const auto& flag : options.trace_flags)
            if (tools::trace_flag_named(*profile, flag) == nullptr)
                refuse("unknown trace area '" + flag + "' for " + profile->driver + " (--list-trace names them)");
        for (auto& c : tools::trace_components(*profile)) components.push_back(c);
    }
    if (asked && !traced) refuse("the chosen scenarios' drivers have no trace provider: trace options do not apply");
    // Components are checked against the union of all traced drivers' components.
    for (const auto& c : options.trace_components)
        if (std::find(components.begin(), components.end(), c) == components.end())
            refuse("unknown trace component '" + c + "' (--list-trace names them)");
}

// Capture files go where asked: a folder that does not exist or cannot be written is refused before anything runs.
// A file takes one run: with several scenarios writing that kind each writes a file of its own, and the stress runs
// after them would write over them, so those are refused.
void check_captures(CommandLine& line, const std::vector<const tools::Scenario*>& selected) {
    for (const auto& [kind, path] : line.options.captures) {
        std::string writers;
        // Collects every known scenario that writes this kind, chosen or not, for the refusal
        // message.
        for (const auto& s : tools::scenarios())
            if (tools::writes_capture(s.name, kind)) writers += (writers.empty() ? "" : ", ") + std::string(s.name);
        if (std::none_of(selected.begin(), selected.end(),
                         [&](const tools::Scenario* s) { return tools::writes_capture(s->name, kind); }))
            refuse("--capture " + kind + "=" + path + ": no chosen scenario writes a " + kind + " capture (" +
                   (writers.empty() ? std::string("none does") : writers + " does") + ")");
        std::vector<std::string> chosen;
        for (const auto* s : selected)
            if (tools::writes_capture(s->name, kind)) chosen.push_back(s->name);
        // More than one chosen writer makes the kind shared, so options_for gives each scenario
        // its own file name.
        if (chosen.size() > 1) line.shared_capture_kinds.insert(kind);
        if (line.stress_seeds > 0)
            refuse("--capture " + kind + "=" + path +
                   ": each stress run would write over the file: capture without --stress");
        const std::filesystem::path file(path);
        std::error_code error;
        // The error_code overloads do not throw, so a path that does not exist simply reads as not
        // a folder.
        if (std::filesystem::is_directory(file, error))
            refuse("--capture " + kind + "=" + path + ": that is a folder, not a file");
        const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
        if (!std::filesystem::is_directory(folder, error))
            refuse("--capture " + kind + "=" + path + ": the folder '" + folder.string() + "' does not exist");
        // Creating a file needs write and search permission on its folder.
        if (::access(folder.c_str(), W_OK | X_OK) != 0)
            refuse("--capture " + kind + "=" + path + ": the folder '" + folder.string() + "' cannot be written");
    }
}

// The rules are set on the machine before NdisHost exists and the scenario runs, so the first
// counted allocation or call is the scenario's.
void apply_stand_in_faults(host::Machine& machine, const std::vector<StandInFault>& faults) {
    for (const auto& fault : faults) {
        if (fault.call.empty())
            machine.faults().fail_nth_allocation(fault.nth);
        else
            machine.faults().fail_call(fault.call, fault.nth);
    }
}

// Tells, at a scenario's end, whether each planned stand-in fault fired.
void report_faults(host::Machine& machine, const std::vector<StandInFault>& faults, tools::Transcript& transcript) {
    for (const auto& fault : faults) {
        // A rule that is no longer pending has fired. One still pending is reported with the count
        // the scenario actually made, which shows how far short the NTH fell.
        const bool pending = fault.call.empty() ? machine.faults().allocation_rule_pending()
                                                : machine.faults().call_rule_pending(fault.call);
        if (!pending) {
            transcript.say("fault " + fault.text + " fired");
        } else if (fault.call.empty()) {
            transcript.say("fault " + fault.text + " did not fire: the scenario made " +
                           std::to_string(machine.faults().allocations_seen()) + " allocation(s)");
        } else {
            transcript.say("fault " + fault.text + " did not fire: the scenario called " + fault.call + " " +
                           std::to_string(machine.faults().calls_seen(fault.call)) + " time(s)");
        }
    }
}

void report_violations(host::Machine& machine, tools::Transcript& transcript) {
    // Each broken platform rule becomes a transcript failure and fails the run.
    for (const auto& v : machine.take_violations()) transcript.failure("violation in " + v.call + ": " + v.message);
}

struct RunResult {
    bool passed = false;
    std::vector<host::NdisHost::KeywordRead> reads;
    std::vector<host::DispatchTime> dispatch_times;
    // Filled from the machine's fault table, so the dry run can check --fault call:NAME against
    // calls really made.
    std::vector<std::string> calls;  // the fallible stand-in calls it made
};

// The latency table: one row per scenario and routine, the longest stretch first. Virtual time is only what the
// routines chose to stall or sleep; host processor time is what their own code took, so both stand side by side.
void print_latency(const std::vector<std::pair<std::string, host::DispatchTime>>& rows, std::ostream& out) {
    auto sorted = rows;
    // Sorts by longest virtual stretch, then by longest host time, both descending; stable_sort
    // keeps scenario order for full ties.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        if (a.second.longest_ns != b.second.longest_ns) return a.second.longest_ns > b.second.longest_ns;
        return a.second.host_longest_ns > b.second.host_longest_ns;
    });
    out << "time at DISPATCH or above, per routine: virtual time (the stalls and sleeps it chose) and host processor "
           "time (its own code, which varies from run to run); the longest stretch first\n";
    char line[96];
    // Each row has four 12-wide columns and one 8-wide column, well inside the 96-byte buffer.
    std::snprintf(line, sizeof(line), "%12s %12s %12s %12s %8s  ", "virtual", "virtual", "host", "host", "");
    out << line << '\n';
    std::snprintf(line, sizeof(line), "%12s %12s %12s %12s %8s  ", "longest us", "total us", "longest us",
                  "total us", "count");
    out << line << "scenario: routine\n";
    for (const auto& [scenario, time] : sorted) {
        // The nanosecond counts are shown as microseconds with three decimals.
        std::snprintf(line, sizeof(line), "%12.3f %12.3f %12.3f %12.3f %8llu  ",
                      static_cast<double>(time.longest_ns) / 1000.0, static_cast<double>(time.total_ns) / 1000.0,
                      static_cast<double>(time.host_longest_ns) / 1000.0,
                      static_cast<double>(time.host_total_ns) / 1000.0, static_cast<unsigned long long>(time.count));
        out << line << scenario << ": " << time.routine << '\n';
    }
}

// Runs one scenario on a fresh machine; passed when its checks held, no error-level line came unexpected and no
// rule of the platform was broken.
RunResult run(const tools::Scenario& scenario, const CommandLine& line, std::ostream& out, std::ostream* json) {
    // Each run builds its own Machine and NdisHost, so no state carries from one scenario, dry run
    // or stress seed to the next.
    out << "=== " << scenario.name << " (" << scenario.driver << "): " << scenario.summary << '\n';
    const tools::RunOptions options = options_for(scenario, line);
    tools::TranscriptOptions transcript_options;
    transcript_options.json = json;
    transcript_options.components = options.trace_components;
    transcript_options.driver = scenario.driver;
    if (const tools::DriverProfile* profile = tools::driver_profile(scenario.driver)) {
        transcript_options.event_texts = profile->event_texts;
        transcript_options.trace_line_limit = profile->trace_line_limit;
    }
    // Trace lines are dimmed only when writing to standard output on a terminal and NO_COLOR is
    // unset.
    transcript_options.dim_trace = &out == &std::cout && ::isatty(STDOUT_FILENO) != 0 && std::getenv("NO_COLOR") == nullptr;
    tools::Transcript transcript(out, transcript_options, scenario.name);
    // Platform failures during this run go to this transcript; the previous reporter is put back
    // after the machine is gone.
    auto previous = host::Machine::set_failure_reporter([&](const std::string& m) { transcript.failure(m); });
    // Not every scenario's own lines name each board key: the ones this scenario took, as given.
    if (!options.board.empty()) {
        std::string board;
        for (const auto& [key, value] : options.board) board += (board.empty() ? "" : ",") + key + "=" + value;
        transcript.say("board from the command line: " + board);
    }
    RunResult result;
    bool returned = false;
    {
        host::Machine machine;
        machine.measure_dispatch_host_time(line.latency);
        apply_stand_in_faults(machine, line.faults);
        const std::size_t stand_in_faults = transcript.expect_errors_after_fault([&machine, &line] {
                return std::any_of(line.faults.begin(), line.faults.end(), [&machine](const StandInFault& f) {
                    return f.call.empty() ? !machine.faults().allocation_rule_pending()
                                          : !machine.faults().call_rule_pending(f.call);
                });
            });
        {
            host::NdisHost ndis(machine);
            transcript.attach(ndis);
            // The context refers to `options`, which outlives this scope, so the scenario reads
            // its filtered board and faults here.
            tools::ScenarioContext context{machine, ndis, transcript, options, {}};
            returned = scenario.run(context);
            context.show_state("at the end");
            result.reads = ndis.keyword_reads();
            report_violations(machine, transcript);
            // Detach before NdisHost is destroyed at the end of this scope, so that teardown
            // writes into no transcript.
            transcript.detach();
            transcript.settle_fault(stand_in_faults);
        }
        // Called again after NdisHost's destruction, so that rules broken during teardown are
        // reported too.
        report_violations(machine, transcript);
        result.dispatch_times = machine.dispatch_times();
        report_faults(machine, line.faults, transcript);
        result.calls = machine.faults().calls_asked();
    }
    host::Machine::set_failure_reporter(previous);
    // A scenario that returned false without a failure line still gets one, so every failed run
    // says why.
    if (!returned && transcript.failures().empty()) transcript.failure("the scenario failed without saying why");
    result.passed = returned && transcript.failures().empty();
    transcript.result(result.passed);
    return result;
}

// What a silent run of the chosen scenarios (without faults) shows: the keywords the drivers read, each by its
// first spelling with the types asked for, and the fallible stand-in calls made.
struct DryRun {
    // The first keyword spelling seen and every parameter type it was read as.
    struct Read {
        std::string spelling;
        std::set<NDIS_PARAMETER_TYPE> types;
    };
    std::map<std::string, Read> reads;  // by lower-case keyword: keywords match without regard to case
    std::set<std::string> calls;
};

// Runs on a copy with faults and state lines removed, writes to a stream that is thrown away, and
// writes no JSON. Reads from all chosen scenarios are merged by lower-case keyword.
DryRun dry_run(const std::vector<const tools::Scenario*>& selected, const CommandLine& line) {
    CommandLine quiet = line;
    quiet.faults.clear();
    quiet.options.device_faults.clear();
    quiet.options.show_state = false;
    DryRun dry;
    std::ostringstream discard;
    for (const auto* scenario : selected) {
        RunResult result = run(*scenario, quiet, discard, nullptr);
        for (const auto& r : result.reads) {
            DryRun::Read& entry = dry.reads[lower(r.keyword)];
            if (entry.spelling.empty()) entry.spelling = r.keyword;
            entry.types.insert(r.type);
        }
        dry.calls.insert(result.calls.begin(), result.calls.end());
    }
    return dry;
}

// A keyword counts as a number when any read asked for an integer or a hex integer type.
bool integer_keyword(const DryRun::Read& read) {
    return read.types.count(NdisParameterInteger) != 0 || read.types.count(NdisParameterHexInteger) != 0;
}

// Refuses a --set keyword the drivers never read or a value the keyword's type cannot hold, and a call fault on
// a call the chosen scenarios never make (the stand-in fails only calls it knows, and only those they make fire).
void check_against_dry_run(const DryRun& dry, const CommandLine& line) {
    for (const auto& [key, value] : line.options.settings) {
        const auto found = dry.reads.find(lower(key));
        if (found == dry.reads.end())
            refuse("unknown keyword '" + key + "': the driver(s) of the chosen scenario(s) read none by that name " +
                   "(--list-keywords names the ones they read)");
        if (!integer_keyword(found->second)) continue;
        const auto number = tools::parse_number(value);
        if (!number && !numeral(value))
            refuse("keyword '" + key + "' takes a 32-bit unsigned integer (decimal, or hex after 0x); '" + value +
                   "' is not a number");
        if (!number || *number > 0xFFFFFFFFull)
            refuse("keyword '" + key + "' takes a 32-bit unsigned integer (0 to 4294967295, or 0x0 to 0xFFFFFFFF); '" +
                   value + "' is out of range");
    }
    for (const auto& fault : line.faults) {
        if (fault.call.empty() || dry.calls.count(fault.call) != 0) continue;
        std::string names;
        for (const auto& call : dry.calls) names += "\n  " + call;
        refuse("--fault " + fault.text + ": the chosen scenario(s) make no call named '" + fault.call +
               "' that the stand-in can fail; the ones they make:" + names);
    }
}

// Heap addresses the drivers print stay the same from run to run only without address-space randomisation.
void without_address_randomisation(char** argv) {
    // personality with 0xffffffff only queries the current flags. After setting ADDR_NO_RANDOMIZE
    // the program re-executes itself, so the new image gets a layout without randomisation; the
    // flag check stops a second exec.
    const int current = personality(0xffffffff);
    if (current == -1 || (current & ADDR_NO_RANDOMIZE) != 0) return;
    if (personality(static_cast<unsigned long>(current) | ADDR_NO_RANDOMIZE) == -1) return;
    execv("/proc/self/exe", argv);  // returns only when it failed: go on as we are
}

}  // namespace

int main(int argc, char** argv) {
    without_address_randomisation(argv);
    CommandLine line = parse(argc, argv);
    const auto& known = tools::scenarios();
    // The listing options answer and return before any scenario is chosen or checked.
    if (line.list) {
        if (known.empty()) std::cout << "no driver scenario exists yet\n";
        for (const auto& s : known) std::cout << s.name << "  (" << s.driver << ")  " << s.summary << '\n';
        return 0;
    }
    if (line.list_device_faults) {
        // One line per driver and fault: a trailing N (or N=FIRST) is a count the sweep runs up from 1 (or FIRST).
        for (const auto& input : driver_inputs())
            for (const auto& fault : input.sweep_faults) std::cout << input.driver << ' ' << fault << '\n';
        return 0;
    }
    if (line.list_trace) {
        // Each of the two drivers is listed, even when no scenario for it is chosen.
        for (const auto& s : {"tevwlan", "sarvnd"}) {
            const tools::DriverProfile* profile = tools::driver_profile(s);
            std::cout << s << ": ";
            if (profile == nullptr || profile->level_count == 0) {
                std::cout << "no trace provider\n";
                continue;
            }
            std::cout << "levels";
            for (std::size_t i = 0; i < profile->level_count; ++i) std::cout << ' ' << profile->levels[i].name;
            std::cout << " (default " << profile->default_level << ")\n  areas";
            for (std::size_t i = 0; i < profile->flag_count; ++i) std::cout << ' ' << profile->flags[i].name;
            std::cout << "\n  components " << joined(tools::trace_components(*profile), " ") << '\n';
        }
        return 0;
    }
    std::vector<const tools::Scenario*> selected;
    // With no names, or with --all, every known scenario is chosen in table order.
    if (line.all || line.names.empty()) {
        for (const auto& s : known) selected.push_back(&s);
    }
    for (const auto& name : line.names) {
        const tools::Scenario* found = nullptr;
        for (const auto& s : known)
            if (name == s.name) found = &s;
        if (found == nullptr) refuse("no scenario named '" + name + "' (--list names them)");
        // Naming a scenario twice runs it once, in the order first named.
        if (std::find(selected.begin(), selected.end(), found) == selected.end()) selected.push_back(found);
    }
    if (selected.empty()) {
        std::cout << "No driver scenario exists yet: the drivers and their simulated devices are still to be built.\n";
        return 0;
    }
    // Every input error is refused here, before anything runs.
    check_trace_options(line.options, selected);
    check_board_and_device_faults(line, selected);
    check_captures(line, selected);
    // The dry run is needed only for --list-keywords, --set or call faults; allocation faults need
    // no run to check.
    const bool call_faults = std::any_of(line.faults.begin(), line.faults.end(),
                                         [](const StandInFault& f) { return !f.call.empty(); });
    if (line.list_keywords || !line.options.settings.empty() || call_faults) {
        const DryRun dry = dry_run(selected, line);
        if (line.list_keywords) {
            for (const auto& [key, read] : dry.reads)
                std::cout << read.spelling << (integer_keyword(read) ? "  (number)" : "  (text)") << '\n';
            return 0;
        }
        check_against_dry_run(dry, line);
    }

    std::ofstream json_file;
    if (!line.json_path.empty()) {
        // Opened only after every check has passed, so a refused command line creates no file.
        json_file.open(line.json_path);
        if (!json_file) refuse("cannot write '" + line.json_path + "'");
    }
    int failed = 0;
    std::vector<std::pair<std::string, host::DispatchTime>> latency;
    for (const auto* scenario : selected) {
        RunResult result = run(*scenario, line, std::cout, json_file.is_open() ? &json_file : nullptr);
        if (!result.passed) ++failed;
        // Latency rows are gathered only from the first pass, not from the stress runs.
        for (auto& time : result.dispatch_times) latency.emplace_back(scenario->name, std::move(time));
    }
    if (line.latency) print_latency(latency, std::cout);
    // Stress: every scenario again with the processors interleaved, one seed after another, within the time given.
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t seeds = 0;
    std::size_t stress_runs = 0;
    std::size_t stress_failed = 0;
    // Seeds run from 1 upward. The budget is checked before each seed, so a seed begun inside it
    // runs every scenario even if time runs out.
    for (std::uint64_t seed = 1; seed <= line.stress_seeds; ++seed) {
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        if (line.stress_seconds > 0 && spent.count() > line.stress_seconds) {
            std::cout << "stress: time budget reached after " << seeds << " seed(s)\n";
            break;
        }
        ++seeds;
        host::Machine::set_default_interleave_seed(seed);
        for (const auto* scenario : selected) {
            ++stress_runs;
            // Stress runs write no JSON, and their own failures are counted apart from the first
            // pass.
            if (run(*scenario, line, std::cout, nullptr).passed) continue;
            ++stress_failed;
            std::cout << "stress: " << scenario->name << " failed under interleaving seed " << seed << '\n';
        }
    }
    // Puts the default interleave seed back to 0 once the stress loop is over.
    host::Machine::set_default_interleave_seed(0);
    tools::remove_empty_capture_folder();
    std::cout << selected.size() - static_cast<std::size_t>(failed) << " of " << selected.size()
              << " scenario(s) passed\n";
    if (line.stress_seeds > 0)
        std::cout << "stress: " << stress_runs - stress_failed << " of " << stress_runs << " run(s) passed under "
                  << seeds << " interleaving seed(s)\n";
    // Exits 0 only when both the first pass and every stress run passed; otherwise 1.
    return failed == 0 && stress_failed == 0 ? 0 : 1;
}
