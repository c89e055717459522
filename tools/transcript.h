// The transcript of a scenario: journal, trace and narration lines as they happen, readable and as JSON lines.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "host/ndis_host.h"

namespace tools {

// One event-log message of a driver as the host's message file holds it ("%2" stands for the adapter's name).
struct EventMessageText {
    ULONG id;
    const char* text;
};
// The message for `code` with `adapter` in place of "%2"; "(no text)" when the table has none.
std::string event_message(std::span<const EventMessageText> texts, ULONG code, const std::string& adapter);

// What the transcript prints and where.
struct TranscriptOptions {
    std::ostream* json = nullptr;          // one JSON object a line, beside the readable form
    std::vector<std::string> components;   // trace lines only of these components (empty: all)
    std::span<const EventMessageText> event_texts;  // the driver's event-log messages, beside its error-log lines
    bool dim_trace = false;                // driver trace lines in faint type (a terminal)
    std::string driver;                    // whose private OIDs the OID lines name
    std::size_t trace_line_limit = 0;      // a trace line this long without its line end was cut by the driver
};

// One error-level line a scenario expects: any line containing `pattern` is marked with `reason`.
struct ExpectedError {
    std::string pattern;
    std::string reason;
    std::size_t seen = 0;
};

class Transcript {
public:
    Transcript(std::ostream& out, TranscriptOptions options, std::string scenario);
    ~Transcript();
    Transcript(const Transcript&) = delete;
    Transcript& operator=(const Transcript&) = delete;

    // Follows the host's journal and the trace consumer from now on; lines print as they are recorded.
    void attach(host::NdisHost& ndis);
    void detach();

    // The scenario's own narration.
    void say(const std::string& text);
    // A block of lines (the state view), each marked as such in the JSON form.
    void block(const std::string& kind, const std::vector<std::string>& lines);
    // Kept for scenarios written before lines printed live: prints nothing that has not printed already.
    void flush(const host::NdisHost& ndis) { (void)ndis; }

    // An error-level line (a trace line at level E, an error-log entry) containing `pattern` is expected; any other
    // fails the scenario.
    void expect_error(std::string pattern, std::string reason);
    // Error-level lines are no surprise once a fault injected on purpose has acted: `fired` tells whether it has.
    // settle_fault(index) asks it once more and keeps the answer (call it before what `fired` reads goes away).
    std::size_t expect_errors_after_fault(std::function<bool()> fired);
    void settle_fault(std::size_t index);
    // A failed check: what was expected and what happened.
    void check_failed(const std::string& what, const std::string& expected, const std::string& happened);
    // A failure from outside the scenario's checks (a broken platform rule, a leak).
    void failure(const std::string& text);
    void result(bool passed);

    const std::vector<std::string>& failures() const { return failures_; }
    // Addresses in a line replaced by stable names (@1, @2, ... in the order they first appear).
    std::string stable(const std::string& text);

private:
    bool injected_fault_fired();
    void line(std::uint64_t time_ns, const std::string& kind, const std::string& source, std::string text,
              char level);
    void json_line(std::uint64_t time_ns, const std::string& kind, const std::string& source,
                   const std::string& text, char level, const std::string& mark);

    std::ostream& out_;
    TranscriptOptions options_;
    std::string scenario_;
    host::NdisHost* ndis_ = nullptr;
    std::map<std::string, std::string> addresses_;
    std::vector<ExpectedError> expected_;
    std::vector<std::function<bool()>> fault_sources_;
    bool fault_fired_ = false;
    std::vector<std::string> failures_;
};

// A 32-bit value that names a known NDIS or NT status, written beside it: "Status=0xC000000E" becomes
// "Status=0xC000000E (STATUS_NO_SUCH_DEVICE)".
std::string annotate_status_values(const std::string& text);
// The level letter of a driver trace line "[TAG L line component] ..." (0 when it has none) and its component.
char trace_level(const std::string& text);
std::string trace_component(const std::string& text);
// JSON string escaping.
std::string json_escape(const std::string& text);

}  // namespace tools
