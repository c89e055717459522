// The scenario registry, the command-line keyword settings and the transcript printer of the host program.
#include "scenario.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

namespace tools {

namespace {
std::vector<Scenario>& registry() {
    static std::vector<Scenario> all;
    return all;
}

std::string timestamp(std::uint64_t ns) {
    char text[32];
    std::snprintf(text, sizeof(text), "%10.3f ms", static_cast<double>(ns) / 1e6);
    return text;
}
}  // namespace

bool register_scenario(const Scenario& scenario) {
    registry().push_back(scenario);
    std::sort(registry().begin(), registry().end(),
              [](const Scenario& a, const Scenario& b) { return std::string_view(a.name) < b.name; });
    return true;
}

const std::vector<Scenario>& scenarios() { return registry(); }

void Transcript::say(const std::string& text) { out_ << "# " << text << '\n'; }

void Transcript::flush(const host::NdisHost& ndis) {
    const auto& journal = ndis.journal();
    const auto& traces = host::trace_messages();
    if (traces_printed_ > traces.size()) traces_printed_ = 0;  // a new machine started over
    while (journal_printed_ < journal.size() || traces_printed_ < traces.size()) {
        const bool take_trace =
            traces_printed_ < traces.size() &&
            (journal_printed_ == journal.size() || traces[traces_printed_].time_ns <= journal[journal_printed_].at_ns);
        if (take_trace) {
            const auto& message = traces[traces_printed_++];
            out_ << timestamp(message.time_ns) << "  trace   " << host::trace_text(message) << '\n';
        } else {
            const auto& entry = journal[journal_printed_++];
            out_ << timestamp(entry.at_ns) << "  " << entry.source << ": " << entry.text << '\n';
        }
    }
    out_.flush();
}

void ScenarioContext::apply_settings(host::KeywordStore& store) const {
    for (const auto& [key, value] : settings) {
        unsigned long number = 0;
        int consumed = 0;
        const bool hex = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
        const bool parsed = !value.empty() &&
                            std::sscanf(value.c_str(), hex ? "%lx%n" : "%lu%n", &number, &consumed) == 1 &&
                            static_cast<std::size_t>(consumed) == value.size() && number <= 0xFFFFFFFFul &&
                            value.find_first_of("+- ") == std::string::npos;
        if (parsed)
            store.set(key, host::KeywordValue::of_int(static_cast<ULONG>(number), hex));
        else
            store.set_string(key, value);
    }
}

std::string ScenarioContext::image_path(std::string_view driver) {
#ifdef TEVWLAN_IMAGE
    if (driver == "tevwlan") return TEVWLAN_IMAGE;
#endif
#ifdef SARVND_IMAGE
    if (driver == "sarvnd") return SARVND_IMAGE;
#endif
    (void)driver;
    return {};
}

host::Driver* ScenarioContext::load_driver(std::string_view driver) {
    const std::string path = image_path(driver);
    if (path.empty()) {
        transcript.say("the " + std::string(driver) + " image is not built");
        return nullptr;
    }
    transcript.say("loading " + path);
    host::Driver* loaded = ndis.load_image(path);
    transcript.flush(ndis);
    if (loaded == nullptr || !loaded->loaded()) {
        transcript.say("the driver did not load");
        return nullptr;
    }
    return loaded;
}

}  // namespace tools
