// The host program: runs named driver scenarios (or all of them) with options from the command line.
#include <sys/personality.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/machine.h"
#include "host/ndis_host.h"
#include "scenario.h"

namespace {

void usage(std::ostream& out) {
    out << "usage: ndis_host_run [--all | --list | SCENARIO...] [options]\n"
           "  --all                    run every scenario (the default when no scenario is named)\n"
           "  --list                   name the scenarios\n"
           "  --set KEY=VALUE          registry keyword for the adapters (numbers as integers, 0x for hex);\n"
           "                           a keyword no driver reads, or a number too large for it, is refused\n"
           "  --trace-level LEVEL      driver trace level: none, error, warning, info (default), verbose\n"
           "  --trace-flags A,B        further trace areas (--list-trace names them)\n"
           "  --trace-component C,D    show trace lines only of these components (error lines always show)\n"
           "  --list-trace             name the trace levels and areas of each driver\n"
           "  --state                  print each adapter's state at the scenario's state points\n"
           "  --board KEY=VALUE,...    the simulated board: sarvnd device=, revision=, subsystem=;\n"
           "                           tevwlan speed=high|full\n"
           "  --fault SPEC             inject a fault: call:NAME[:NTH] (a stand-in call fails), alloc:NTH,\n"
           "                           device:KIND:ARG[:NTH] (the device's fault plan; see README)\n"
           "  --capture KIND=FILE,...  wlan_data: write what crosses the USB bus (usb=, usbmon link type) and the\n"
           "                           802.11 frames on the air (air=) as pcap files\n"
           "  --json FILE              also write the transcript as one JSON object a line\n"
           "  --stress N               run them again under N interleaving seeds (processors on their own threads)\n"
           "  --stress-seconds S       stop the seeds after S seconds\n"
           "  --latency                after the scenarios, the virtual time each routine spent at DISPATCH or\n"
           "                           above (count, longest and total stretch), the longest first\n";
}

struct CommandLine {
    tools::RunOptions options;
    std::vector<std::string> names;
    std::vector<std::string> faults;  // call:/alloc: specs for the stand-in
    std::string json_path;
    bool all = false;
    bool list = false;
    bool list_trace = false;
    bool latency = false;
    std::uint64_t stress_seeds = 0;
    double stress_seconds = 0;
};

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Refuses with a message and exit code 2.
[[noreturn]] void refuse(const std::string& message) {
    std::cerr << "ndis_host_run: " << message << '\n';
    std::exit(2);
}

CommandLine parse(int argc, char** argv) {
    CommandLine line;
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
        } else if (argument == "--help" || argument == "-h") {
            usage(std::cout);
            std::exit(0);
        } else if (argument == "--set") {
            const std::string pair = value_of(i, argument);
            const auto equals = pair.find('=');
            if (equals == std::string::npos || equals == 0) refuse("--set needs KEY=VALUE, got '" + pair + "'");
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
                line.options.board[lower(pair.substr(0, equals))] = pair.substr(equals + 1);
            }
        } else if (argument == "--capture") {
            for (const auto& pair : split(value_of(i, argument), ',')) {
                const auto equals = pair.find('=');
                const std::string kind = equals == std::string::npos ? "" : lower(pair.substr(0, equals));
                if ((kind != "usb" && kind != "air") || equals + 1 >= pair.size())
                    refuse("--capture needs usb=FILE or air=FILE, got '" + pair + "'");
                line.options.captures[kind] = pair.substr(equals + 1);
            }
        } else if (argument == "--fault") {
            const std::string fault_text = value_of(i, argument);
            if (fault_text.rfind("device:", 0) == 0)
                line.options.device_faults.push_back(fault_text.substr(7));
            else if (fault_text.rfind("call:", 0) == 0 || fault_text.rfind("alloc:", 0) == 0)
                line.faults.push_back(fault_text);
            else
                refuse("unknown fault '" + fault_text + "': use call:NAME[:NTH], alloc:NTH or device:KIND:ARG[:NTH]");
        } else if (argument == "--json") {
            line.json_path = value_of(i, argument);
        } else if (argument == "--stress") {
            line.stress_seeds = std::strtoull(value_of(i, argument).c_str(), nullptr, 10);
        } else if (argument == "--stress-seconds") {
            line.stress_seconds = std::strtod(value_of(i, argument).c_str(), nullptr);
        } else if (!argument.empty() && argument[0] == '-') {
            usage(std::cerr);
            refuse("unknown option '" + argument + "'");
        } else {
            line.names.push_back(argument);
        }
    }
    return line;
}

std::uint64_t parse_count(const std::string& text, const std::string& what) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || text[0] == '-' || value == 0) refuse(what + ": '" + text + "' is not a count");
    return value;
}

void apply_stand_in_faults(host::Machine& machine, const std::vector<std::string>& faults) {
    for (const auto& fault_text : faults) {
        const auto parts = split(fault_text, ':');
        if (parts[0] == "alloc" && parts.size() == 2) {
            machine.faults().fail_nth_allocation(parse_count(parts[1], "--fault alloc"));
        } else if (parts[0] == "call" && (parts.size() == 2 || parts.size() == 3)) {
            machine.faults().fail_call(parts[1], parts.size() == 3 ? parse_count(parts[2], "--fault call") : 1);
        } else {
            refuse("malformed fault '" + fault_text + "'");
        }
    }
}

void check_trace_options(const tools::RunOptions& options, const std::vector<const tools::Scenario*>& selected) {
    for (const auto* scenario : selected) {
        const tools::DriverProfile* profile = tools::driver_profile(scenario->driver);
        if (profile == nullptr || profile->level_count == 0) continue;
        if (options.trace_level && tools::trace_level_named(*profile, *options.trace_level) == nullptr)
            refuse("unknown trace level '" + *options.trace_level + "' for " + profile->driver +
                   " (--list-trace names them)");
        for (const auto& flag : options.trace_flags)
            if (tools::trace_flag_named(*profile, flag) == nullptr)
                refuse("unknown trace area '" + flag + "' for " + profile->driver + " (--list-trace names them)");
    }
}

void report_violations(host::Machine& machine, tools::Transcript& transcript) {
    for (const auto& v : machine.take_violations()) transcript.failure("violation in " + v.call + ": " + v.message);
}

struct RunResult {
    bool passed = false;
    std::vector<host::NdisHost::KeywordRead> reads;
    std::vector<host::DispatchTime> dispatch_times;
};

// The latency table: one row per scenario and routine, the longest stretch first.
void print_latency(const std::vector<std::pair<std::string, host::DispatchTime>>& rows, std::ostream& out) {
    auto sorted = rows;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second.longest_ns > b.second.longest_ns; });
    out << "time at DISPATCH or above, per routine (virtual time; longest stretch first)\n";
    char line[64];
    std::snprintf(line, sizeof(line), "%12s %12s %10s  ", "longest us", "total us", "count");
    out << line << "scenario: routine\n";
    for (const auto& [scenario, time] : sorted) {
        std::snprintf(line, sizeof(line), "%12.3f %12.3f %10llu  ", static_cast<double>(time.longest_ns) / 1000.0,
                      static_cast<double>(time.total_ns) / 1000.0, static_cast<unsigned long long>(time.count));
        out << line << scenario << ": " << time.routine << '\n';
    }
}

// Runs one scenario on a fresh machine; passed when its checks held, no error-level line came unexpected and no
// rule of the platform was broken.
RunResult run(const tools::Scenario& scenario, const CommandLine& line, std::ostream& out, std::ostream* json) {
    out << "=== " << scenario.name << " (" << scenario.driver << "): " << scenario.summary << '\n';
    tools::TranscriptOptions transcript_options;
    transcript_options.json = json;
    transcript_options.components = line.options.trace_components;
    tools::Transcript transcript(out, transcript_options, scenario.name);
    auto previous = host::Machine::set_failure_reporter([&](const std::string& m) { transcript.failure(m); });
    RunResult result;
    bool returned = false;
    {
        host::Machine machine;
        apply_stand_in_faults(machine, line.faults);
        {
            host::NdisHost ndis(machine);
            transcript.attach(ndis);
            tools::ScenarioContext context{machine, ndis, transcript, line.options, {}};
            returned = scenario.run(context);
            context.show_state("at the end");
            result.reads = ndis.keyword_reads();
            report_violations(machine, transcript);
            transcript.detach();
        }
        report_violations(machine, transcript);
        result.dispatch_times = machine.dispatch_times();
    }
    host::Machine::set_failure_reporter(previous);
    if (!returned && transcript.failures().empty()) transcript.failure("the scenario failed without saying why");
    result.passed = returned && transcript.failures().empty();
    transcript.result(result.passed);
    return result;
}

bool is_dword(const std::string& value) {
    if (value.empty() || value.find_first_of("+- ") != std::string::npos) return false;
    const bool hex = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(value.c_str(), &end, hex ? 16 : 10);
    return errno == 0 && *end == '\0' && number <= 0xFFFFFFFFull;
}

// Runs the scenarios once without output and refuses a --set keyword the drivers never read, or a value the
// keyword's type cannot hold.
void check_settings(const std::vector<const tools::Scenario*>& selected, const CommandLine& line) {
    if (line.options.settings.empty()) return;
    std::ostringstream discard;
    struct Read {
        std::string spelling;  // as the driver first asked for it
        std::set<NDIS_PARAMETER_TYPE> types;
    };
    std::map<std::string, Read> read;  // by lower-case keyword: keywords match without regard to case
    for (const auto* scenario : selected) {
        for (const auto& r : run(*scenario, line, discard, nullptr).reads) {
            Read& entry = read[lower(r.keyword)];
            if (entry.spelling.empty()) entry.spelling = r.keyword;
            entry.types.insert(r.type);
        }
    }
    for (const auto& [key, value] : line.options.settings) {
        const auto found = read.find(lower(key));
        if (found == read.end()) {
            std::string known;
            for (const auto& [k, entry] : read) known += (known.empty() ? "" : ", ") + entry.spelling;
            refuse("unknown keyword '" + key + "': the driver(s) of the chosen scenario(s) read none by that name" +
                   (known.empty() ? std::string() : " (they read: " + known + ")"));
        }
        const bool integer = found->second.types.count(NdisParameterInteger) != 0 ||
                             found->second.types.count(NdisParameterHexInteger) != 0;
        if (integer && !is_dword(value))
            refuse("keyword '" + key + "' takes a 32-bit unsigned integer (0 to 4294967295, or 0x0 to 0xFFFFFFFF); '" +
                   value + "' is out of range for its type");
    }
}

// Heap addresses the drivers print stay the same from run to run only without address-space randomisation.
void without_address_randomisation(char** argv) {
    const int current = personality(0xffffffff);
    if (current == -1 || (current & ADDR_NO_RANDOMIZE) != 0) return;
    if (personality(static_cast<unsigned long>(current) | ADDR_NO_RANDOMIZE) == -1) return;
    execv("/proc/self/exe", argv);  // returns only when it failed: go on as we are
}

}  // namespace

int main(int argc, char** argv) {
    without_address_randomisation(argv);
    const CommandLine line = parse(argc, argv);
    const auto& known = tools::scenarios();
    if (line.list) {
        if (known.empty()) std::cout << "no driver scenario exists yet\n";
        for (const auto& s : known) std::cout << s.name << "  (" << s.driver << ")  " << s.summary << '\n';
        return 0;
    }
    if (line.list_trace) {
        for (const auto& s : {"tevwlan", "sarvnd"}) {
            const tools::DriverProfile* profile = tools::driver_profile(s);
            std::cout << s << ": ";
            if (profile == nullptr || profile->level_count == 0) {
                std::cout << "no trace provider\n";
                continue;
            }
            std::cout << "levels";
            for (std::size_t i = 0; i < profile->level_count; ++i) std::cout << ' ' << profile->levels[i].name;
            std::cout << " (default " << profile->default_level << "); areas";
            for (std::size_t i = 0; i < profile->flag_count; ++i) std::cout << ' ' << profile->flags[i].name;
            std::cout << '\n';
        }
        return 0;
    }
    std::vector<const tools::Scenario*> selected;
    if (line.all || line.names.empty()) {
        for (const auto& s : known) selected.push_back(&s);
    }
    for (const auto& name : line.names) {
        const tools::Scenario* found = nullptr;
        for (const auto& s : known)
            if (name == s.name) found = &s;
        if (found == nullptr) refuse("no scenario named '" + name + "' (--list names them)");
        if (std::find(selected.begin(), selected.end(), found) == selected.end()) selected.push_back(found);
    }
    if (selected.empty()) {
        std::cout << "No driver scenario exists yet: the drivers and their simulated devices are still to be built.\n";
        return 0;
    }
    check_trace_options(line.options, selected);
    check_settings(selected, line);

    std::ofstream json_file;
    if (!line.json_path.empty()) {
        json_file.open(line.json_path);
        if (!json_file) refuse("cannot write '" + line.json_path + "'");
    }
    int failed = 0;
    std::vector<std::pair<std::string, host::DispatchTime>> latency;
    for (const auto* scenario : selected) {
        RunResult result = run(*scenario, line, std::cout, json_file.is_open() ? &json_file : nullptr);
        if (!result.passed) ++failed;
        for (auto& time : result.dispatch_times) latency.emplace_back(scenario->name, std::move(time));
    }
    if (line.latency) print_latency(latency, std::cout);
    std::cout << selected.size() - static_cast<std::size_t>(failed) << " of " << selected.size()
              << " scenario(s) passed\n";
    // Stress: every scenario again with the processors interleaved, one seed after another, within the time given.
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t seed = 1; seed <= line.stress_seeds; ++seed) {
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        if (line.stress_seconds > 0 && spent.count() > line.stress_seconds) {
            std::cout << "stress: time budget reached after " << seed - 1 << " seed(s)\n";
            break;
        }
        host::Machine::set_default_interleave_seed(seed);
        for (const auto* scenario : selected) {
            if (run(*scenario, line, std::cout, nullptr).passed) continue;
            ++failed;
            std::cout << "stress: " << scenario->name << " failed under interleaving seed " << seed << '\n';
        }
    }
    host::Machine::set_default_interleave_seed(0);
    return failed == 0 ? 0 : 1;
}
