// The scenario registry, the drivers' profiles, the command-line keyword settings and the scenario checks.
#include "scenario.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "host/trace_host.h"
#include "state_view.h"

namespace tools {

namespace {

std::vector<Scenario>& registry() {
    static std::vector<Scenario> all;
    return all;
}

// The wireless driver's trace mask bits by level letter (M function, F firmware file, E, W, I, O) and area.
constexpr TraceFlagName kWlanLevels[] = {
    {"none", 0x00000000},
    {"error", 0x00000004},
    {"warning", 0x20000004},
    {"info", 0x60000004},
    {"verbose", 0x60400007},
};
constexpr TraceFlagName kWlanFlags[] = {
    {"function", 0x00000001}, {"firmware-file", 0x00000002}, {"connect", 0x00000008},
    {"deep-sleep", 0x00000010}, {"eapol", 0x00000100}, {"oid", 0x00400000},
    {"core", 0x08000000},
};

constexpr DriverProfile kProfiles[] = {
    {"tevwlan", "bfa91c93-9e18-497c-971b-490d06089e97", "DebugMask", "EnableTracing", kWlanLevels,
     std::size(kWlanLevels), kWlanFlags, std::size(kWlanFlags), "info"},
    {"sarvnd", "", "", "", nullptr, 0, nullptr, 0, ""},
};

const TraceFlagName* find_name(const TraceFlagName* table, std::size_t count, std::string_view name) {
    for (std::size_t i = 0; i < count; ++i)
        if (name == table[i].name) return &table[i];
    return nullptr;
}

}  // namespace

bool register_scenario(const Scenario& scenario) {
    registry().push_back(scenario);
    std::sort(registry().begin(), registry().end(),
              [](const Scenario& a, const Scenario& b) { return std::string_view(a.name) < b.name; });
    return true;
}

const std::vector<Scenario>& scenarios() { return registry(); }

const DriverProfile* driver_profile(std::string_view driver) {
    for (const auto& p : kProfiles)
        if (driver == p.driver) return &p;
    return nullptr;
}

const TraceFlagName* trace_level_named(const DriverProfile& profile, std::string_view name) {
    return find_name(profile.levels, profile.level_count, name);
}

const TraceFlagName* trace_flag_named(const DriverProfile& profile, std::string_view name) {
    return find_name(profile.flags, profile.flag_count, name);
}

void ScenarioContext::apply_settings(host::KeywordStore& store) const {
    for (const auto& profile : kProfiles) {
        if (profile.level_count == 0 || store.get(profile.trace_switch_keyword) == std::nullopt) continue;
        // The scenario turned this driver's tracing on: the mask comes from the level and flags asked for.
        ULONG mask = 0;
        if (const auto* level = trace_level_named(profile, options.trace_level.value_or(profile.default_level)))
            mask = level->bits;
        for (const auto& flag : options.trace_flags)
            if (const auto* f = trace_flag_named(profile, flag)) mask |= f->bits;
        store.set(profile.trace_mask_keyword, host::KeywordValue::of_int(mask, true));
    }
    for (const auto& [key, value] : options.settings) {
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

void ScenarioContext::enable_traces(std::string_view driver) const {
    const DriverProfile* profile = driver_profile(driver);
    if (profile == nullptr || *profile->trace_control == '\0') return;
    // The consumer takes every line the driver writes; the driver's own mask (a keyword) picks the levels.
    host::trace_enable(*host::parse_guid(profile->trace_control), 0, 0x1);
}

void ScenarioContext::disable_traces(std::string_view driver) const {
    const DriverProfile* profile = driver_profile(driver);
    if (profile == nullptr || *profile->trace_control == '\0') return;
    host::trace_disable(*host::parse_guid(profile->trace_control));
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
        transcript.failure("the " + std::string(driver) + " image is not built");
        return nullptr;
    }
    // The file name alone: a transcript reads the same in every checkout.
    transcript.say("loading " + std::filesystem::path(path).filename().string());
    host::Driver* loaded = ndis.load_image(path);
    if (loaded == nullptr || !loaded->loaded()) {
        transcript.failure("the driver did not load: DriverEntry -> " +
                           (loaded != nullptr ? host::nt_status_text(loaded->entry_status()) : "no image"));
        return nullptr;
    }
    return loaded;
}

bool ScenarioContext::expect_true(const std::string& what, bool happened, const std::string& expected_text,
                                  const std::string& happened_text) {
    if (happened) return true;
    transcript.check_failed(what, expected_text, happened_text);
    return false;
}

bool ScenarioContext::expect_status(const std::string& what, NDIS_STATUS expected, NDIS_STATUS happened) {
    if (expected == happened) return true;
    transcript.check_failed(what, host::ndis_status_text(expected), host::ndis_status_text(happened));
    return false;
}

bool ScenarioContext::expect_hex(const std::string& what, unsigned long expected, unsigned long happened) {
    if (expected == happened) return true;
    char e[24];
    char h[24];
    std::snprintf(e, sizeof(e), "0x%lx", expected);
    std::snprintf(h, sizeof(h), "0x%lx", happened);
    transcript.check_failed(what, e, h);
    return false;
}

std::optional<unsigned long> ScenarioContext::board_number(const std::string& key) {
    const auto found = options.board.find(key);
    if (found == options.board.end()) return std::nullopt;
    const std::string& text = found->second;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || text[0] == '-') {
        transcript.check_failed("--board " + key, "a number", "\"" + text + "\"");
        return std::nullopt;
    }
    return value;
}

bool ScenarioContext::board_keys_known(std::initializer_list<const char*> known) {
    bool ok = true;
    for (const auto& [key, value] : options.board) {
        const bool found = std::any_of(known.begin(), known.end(), [&](const char* k) { return key == k; });
        if (!found) {
            std::string names;
            for (const char* k : known) names += std::string(names.empty() ? "" : ", ") + k;
            transcript.check_failed("--board " + key, "one of " + names, "\"" + key + "\"");
            ok = false;
        }
    }
    return ok;
}

void ScenarioContext::show_state(const std::string& when, bool always) {
    if (!always && !options.show_state) return;
    std::vector<std::string> lines = state_view(ndis, machine, when);
    for (const auto& source : state_sources)
        if (source)
            for (auto& l : source()) lines.push_back("  " + l);
    transcript.block("state", lines);
}

}  // namespace tools
