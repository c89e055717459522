// The scenario registry, the drivers' profiles, the command-line keyword settings and the scenario checks.
#include "scenario.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <stdlib.h>

#include "eth_event_texts.h"
#include "host/trace_host.h"
#include "state_view.h"

namespace tools {

namespace {

// A function-local static is built on its first call, so registration works whatever order other
// static initializers run in.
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
// Flag bits looked up by name through trace_flag_named and ORed into the mask chosen by level in
// apply_settings.
constexpr TraceFlagName kWlanFlags[] = {
    {"function", 0x00000001}, {"firmware-file", 0x00000002}, {"connect", 0x00000008},
    {"deep-sleep", 0x00000010}, {"eapol", 0x00000100}, {"oid", 0x00400000},
    {"core", 0x08000000},
};

#ifndef TEVWLAN_TRACE_COMPONENTS
// An empty list makes trace_components return no names for the wireless profile.
#define TEVWLAN_TRACE_COMPONENTS ""
#endif

// The second profile has no levels and no trace control, so apply_settings skips it and
// enable_traces and disable_traces return at once for it.
constexpr DriverProfile kProfiles[] = {
    {"tevwlan", "bfa91c93-9e18-497c-971b-490d06089e97", "DebugMask", "EnableTracing", kWlanLevels,
     std::size(kWlanLevels), kWlanFlags, std::size(kWlanFlags), "info", TEVWLAN_TRACE_COMPONENTS, {}, 191},
    {"sarvnd", "", "", "", nullptr, 0, nullptr, 0, "", "", kEthEventMessages, 0},
};

// Linear search by exact name; null when the name is absent or the table is empty or null with a
// zero count.
const TraceFlagName* find_name(const TraceFlagName* table, std::size_t count, std::string_view name) {
    for (std::size_t i = 0; i < count; ++i)
        if (name == table[i].name) return &table[i];
    return nullptr;
}

}  // namespace

// Accepts plain decimal or 0x/0X hex digits only: "0x1F" gives 31, "12" gives 12, while "", "0x",
// "-1" and "1.5" give nothing.
std::optional<unsigned long long> parse_number(std::string_view text) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits(hex ? text.substr(2) : text);
    if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        return std::nullopt;
    // strtoull sets errno only on error, so it is cleared first; a value past the unsigned long
    // long range then reads as ERANGE and gives nothing.
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno == ERANGE) return std::nullopt;
    return value;
}

// Re-sorts by name after each insert, so scenarios() is always in name order; a duplicate name is
// kept, and the order among equal names is unspecified because std::sort is not stable.
bool register_scenario(const Scenario& scenario) {
    registry().push_back(scenario);
    std::sort(registry().begin(), registry().end(),
              [](const Scenario& a, const Scenario& b) { return std::string_view(a.name) < b.name; });
    return true;
}

const std::vector<Scenario>& scenarios() { return registry(); }

namespace {

// Pairs of scenario name and capture kind, searched by writes_capture; a duplicate pair is stored
// again and changes nothing.
std::vector<std::pair<std::string, std::string>>& capture_kinds() {
    static std::vector<std::pair<std::string, std::string>> kinds;
    return kinds;
}

// The run's default capture folder, made on first use (empty when it cannot be made).
const std::string& default_capture_folder() {
    // The lambda runs once, so every capture in the run shares one folder; mkdtemp replaces the
    // XXXXXX in place in the string's buffer, and a failure leaves the folder empty.
    static const std::string folder = [] {
        std::error_code error;
        std::string pattern = (std::filesystem::temp_directory_path(error) / "ndis_host_run-XXXXXX").string();
        return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }();
    return folder;
}
// Set only by capture_path, so remove_empty_capture_folder does not call default_capture_folder
// and create a folder just to remove it.
bool default_capture_folder_made = false;

}  // namespace

bool register_capture_kinds(const char* scenario, std::initializer_list<const char*> kinds) {
    for (const char* kind : kinds) capture_kinds().emplace_back(scenario, kind);
    return true;
}

bool writes_capture(std::string_view scenario, std::string_view kind) {
    for (const auto& [s, k] : capture_kinds())
        if (s == scenario && k == kind) return true;
    return false;
}

// Removes the run folder only if it is still empty, so folders holding captures stay; errors are
// taken into error and not reported.
void remove_empty_capture_folder() {
    if (!default_capture_folder_made || default_capture_folder().empty()) return;
    std::error_code error;
    if (std::filesystem::is_empty(default_capture_folder(), error))
        std::filesystem::remove(default_capture_folder(), error);
}

// Matches the driver name exactly; unknown drivers give null, and enable_traces and disable_traces
// then do nothing.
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

// Splits on commas and skips empty pieces at a leading or doubled comma, so "a,,b" gives a and b,
// and "a," gives just a.
std::vector<std::string> trace_components(const DriverProfile& profile) {
    std::vector<std::string> names;
    std::string_view rest = profile.components;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        if (comma != 0) names.emplace_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return names;
}

void ScenarioContext::apply_settings(host::KeywordStore& store) const {
    for (const auto& profile : kProfiles) {
        // A profile's mask is written only when it has levels and its trace switch keyword is
        // already in the store.
        if (profile.level_count == 0 || store.get(profile.trace_switch_keyword) == std::nullopt) continue;
        // The scenario turned this driver's tracing on: the mask comes from the level and flags asked for.
        ULONG mask = 0;
        // With no level option the profile's default level is used; an unknown level name leaves
        // the mask at zero, and unknown flag names are ignored.
        if (const auto* level = trace_level_named(profile, options.trace_level.value_or(profile.default_level)))
            mask = level->bits;
        for (const auto& flag : options.trace_flags)
            if (const auto* f = trace_flag_named(profile, flag)) mask |= f->bits;
        store.set(profile.trace_mask_keyword, host::KeywordValue::of_int(mask, true));
    }
    // Settings are written after the trace masks, so a setting that names the same keyword as a
    // mask replaces it.
    for (const auto& [key, value] : options.settings) {
        const auto number = parse_number(value);
        const bool hex = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
        // Numbers that fit in 32 bits are stored as integers, with the hex form kept: "0x10"
        // becomes 16 marked hex, while "4294967296" or "abc" are stored as strings.
        if (number && *number <= 0xFFFFFFFFull)
            store.set(key, host::KeywordValue::of_int(static_cast<ULONG>(*number), hex));
        else
            store.set_string(key, value);
    }
}

void ScenarioContext::enable_traces(std::string_view driver) const {
    const DriverProfile* profile = driver_profile(driver);
    // An empty trace control string marks a driver without tracing; any other string is taken to
    // parse as a GUID.
    if (profile == nullptr || *profile->trace_control == '\0') return;
    // The consumer takes every line the driver writes; the driver's own mask (a keyword) picks the levels.
    host::trace_enable(*host::parse_guid(profile->trace_control), 0, 0x1);
}

void ScenarioContext::disable_traces(std::string_view driver) const {
    const DriverProfile* profile = driver_profile(driver);
    if (profile == nullptr || *profile->trace_control == '\0') return;
    host::trace_disable(*host::parse_guid(profile->trace_control));
}

// Image paths come from build-time macros; a driver whose macro is undefined gets an empty path,
// which load_driver reports as not built.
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
    // Covers both an image that could not be loaded at all and one whose DriverEntry returned a
    // failure; the transcript says which.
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

// Each 24-byte buffer holds "0x", sixteen hex digits and the terminator, which covers any 64-bit
// unsigned long.
bool ScenarioContext::expect_hex(const std::string& what, unsigned long expected, unsigned long happened) {
    if (expected == happened) return true;
    char e[24];
    char h[24];
    std::snprintf(e, sizeof(e), "0x%lx", expected);
    std::snprintf(h, sizeof(h), "0x%lx", happened);
    transcript.check_failed(what, e, h);
    return false;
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

std::string ScenarioContext::capture_path(const std::string& kind, const std::string& name) const {
    // An explicit capture path for the kind wins, and no run folder is created for it.
    if (const auto found = options.captures.find(kind); found != options.captures.end()) return found->second;
    // One folder per run: runs and tests on the same machine never write each other's files.
    const std::string& folder = default_capture_folder();
    default_capture_folder_made = true;
    // Empty when the run folder could not be made, so the caller gets no path rather than a bare
    // file name.
    return folder.empty() ? std::string() : (std::filesystem::path(folder) / name).string();
}

bool ScenarioContext::wait_for(const std::string& what, const std::function<bool()>& done, std::uint64_t within_ns) {
    // The deadline counts in the machine's own clock, so waiting is measured in simulated time
    // from now.
    const std::uint64_t deadline = machine.now_ns() + within_ns;
    machine.run_until([&] { return done() || machine.now_ns() >= deadline; });
    // done is tested again because run_until also stops at the deadline; the limit is shown in
    // whole milliseconds, so 2,500,000 ns reads as "2 ms".
    if (done()) return true;
    const std::string limit = std::to_string(within_ns / host::kNsPerMs) + " ms";
    transcript.check_failed(what, "within " + limit, "not after " + limit);
    return false;
}

// Same wait as wait_for, but a timeout is written as a failure naming a still-pending request
// instead of as a failed check.
bool ScenarioContext::wait_for_request(const std::string& what, const std::function<bool()>& done,
                                       std::uint64_t within_ns) {
    const std::uint64_t deadline = machine.now_ns() + within_ns;
    machine.run_until([&] { return done() || machine.now_ns() >= deadline; });
    if (done()) return true;
    transcript.failure(what + " never completed: still pending after " + std::to_string(within_ns / host::kNsPerMs) +
                       " ms");
    return false;
}

// Without always, state is shown only when the show_state option is set; lines from each extra
// source are indented by two spaces, and empty sources are skipped.
void ScenarioContext::show_state(const std::string& when, bool always) {
    if (!always && !options.show_state) return;
    std::vector<std::string> lines = state_view(ndis, machine, when);
    for (const auto& source : state_sources)
        if (source)
            for (auto& l : source()) lines.push_back("  " + l);
    transcript.block("state", lines);
}

}  // namespace tools
