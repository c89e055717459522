// The host program: runs named driver scenarios (or all of them) with registry keywords from the command line.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "host/machine.h"
#include "host/ndis_host.h"
#include "scenario.h"

namespace {

void usage(std::ostream& out) {
    out << "usage: ndis_host_run [--all | --list | SCENARIO...] [--set KEY=VALUE ...]\n"
           "  --all            run every scenario\n"
           "  --list           name the scenarios\n"
           "  --set KEY=VALUE  registry keyword for the adapters (numbers as integers, 0x for hex)\n"
           "  --stress N       run them again under N interleaving seeds (processors on their own threads)\n"
           "  --stress-seconds S  stop the seeds after S seconds\n";
}

void take_violations(host::Machine& machine, std::vector<std::string>& failures) {
    for (const auto& v : machine.take_violations()) failures.push_back("violation in " + v.call + ": " + v.message);
}

// Runs one scenario on a fresh machine; true when it passed with no rule of the platform broken.
bool run(const tools::Scenario& scenario, const std::vector<std::pair<std::string, std::string>>& settings) {
    std::cout << "=== " << scenario.name << " (" << scenario.driver << "): " << scenario.summary << '\n';
    std::vector<std::string> failures;
    auto previous = host::Machine::set_failure_reporter([&](const std::string& m) { failures.push_back(m); });
    bool passed = false;
    {
        host::Machine machine;
        tools::Transcript transcript(std::cout);
        {
            host::NdisHost ndis(machine);
            tools::ScenarioContext context{machine, ndis, transcript, settings};
            passed = scenario.run(context);
            transcript.flush(ndis);
            take_violations(machine, failures);
        }
        take_violations(machine, failures);
    }
    host::Machine::set_failure_reporter(previous);
    for (const auto& failure : failures) std::cout << "!!! " << failure << '\n';
    passed = passed && failures.empty();
    std::cout << "=== " << scenario.name << ": " << (passed ? "passed" : "FAILED") << "\n\n";
    return passed;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::string> names;
    bool all = false;
    bool list = false;
    std::uint64_t stress_seeds = 0;
    double stress_seconds = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--all") {
            all = true;
        } else if (argument == "--list") {
            list = true;
        } else if (argument == "--help" || argument == "-h") {
            usage(std::cout);
            return 0;
        } else if (argument == "--stress" && i + 1 < argc) {
            stress_seeds = std::strtoull(argv[++i], nullptr, 10);
        } else if (argument == "--stress-seconds" && i + 1 < argc) {
            stress_seconds = std::strtod(argv[++i], nullptr);
        } else if (argument == "--set" && i + 1 < argc) {
            const std::string pair = argv[++i];
            const auto equals = pair.find('=');
            if (equals == std::string::npos || equals == 0) {
                std::cerr << "--set needs KEY=VALUE, got '" << pair << "'\n";
                return 2;
            }
            settings.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
        } else if (!argument.empty() && argument[0] == '-') {
            usage(std::cerr);
            return 2;
        } else {
            names.push_back(argument);
        }
    }
    const auto& known = tools::scenarios();
    if (list) {
        if (known.empty()) std::cout << "no driver scenario exists yet\n";
        for (const auto& s : known) std::cout << s.name << "  (" << s.driver << ")  " << s.summary << '\n';
        return 0;
    }
    if (!all && names.empty()) {
        usage(std::cerr);
        return 2;
    }
    std::vector<const tools::Scenario*> selected;
    if (all) {
        for (const auto& s : known) selected.push_back(&s);
    }
    for (const auto& name : names) {
        const tools::Scenario* found = nullptr;
        for (const auto& s : known)
            if (name == s.name) found = &s;
        if (found == nullptr) {
            std::cerr << "no scenario named '" << name << "' (--list names them)\n";
            return 2;
        }
        selected.push_back(found);
    }
    if (selected.empty()) {
        std::cout << "No driver scenario exists yet: the drivers and their simulated devices are still to be built.\n";
        return 0;
    }
    int failed = 0;
    for (const auto* scenario : selected)
        if (!run(*scenario, settings)) ++failed;
    std::cout << selected.size() - static_cast<std::size_t>(failed) << " of " << selected.size()
              << " scenario(s) passed\n";
    // Stress: every scenario again with the processors interleaved, one seed after another, within the time given.
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t seed = 1; seed <= stress_seeds; ++seed) {
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        if (stress_seconds > 0 && spent.count() > stress_seconds) {
            std::cout << "stress: time budget reached after " << seed - 1 << " seed(s)\n";
            break;
        }
        host::Machine::set_default_interleave_seed(seed);
        for (const auto* scenario : selected) {
            if (run(*scenario, settings)) continue;
            ++failed;
            std::cout << "stress: " << scenario->name << " failed under interleaving seed " << seed << '\n';
        }
    }
    host::Machine::set_default_interleave_seed(0);
    return failed == 0 ? 0 : 1;
}
