// The transcript printer: live lines from the host's journal and the trace consumer, stable addresses, JSON lines.
#include "transcript.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <regex>

#include "host/trace_host.h"
#include "host/usb_bus.h"
#include "value_names.h"

namespace tools {

namespace {

// Formats nanoseconds as milliseconds with three decimals, right-aligned to ten columns so the
// time column lines up: 1,234,567 ns becomes "     1.235 ms".
std::string timestamp(std::uint64_t ns) {
    char text[32];
    std::snprintf(text, sizeof(text), "%10.3f ms", static_cast<double>(ns) / 1e6);
    return text;
}

// Both the journal's 'E' and a trace line's '!' level count as errors, so line() and the component
// filter treat them alike.
bool is_error_level(char level) { return level == 'E' || level == '!'; }

// An error-log entry's level from its code's severity bits (3 error, 2 warning, 1 informational); other journal
// lines have none.
char journal_level(const std::string& text) {
    // The text must begin with the prefix (rfind at position 0), and the hex code after it is
    // read. Its top two bits pick the level: 0xC0001234 >> 30 is 3, giving 'E'; 0x80000001 gives
    // 'W'. A code of 0, or digits strtoul cannot read, falls to 'I'.
    static const std::string kPrefix = "error log 0x";
    if (text.rfind(kPrefix, 0) != 0) return 0;
    const unsigned long code = std::strtoul(text.c_str() + kPrefix.size(), nullptr, 16);
    switch (code >> 30) {
        case 3: return 'E';
        case 2: return 'W';
        default: return 'I';
    }
}

}  // namespace

// The first table entry whose id equals the code wins. Each search resumes after the inserted
// name, so an adapter name that itself contains "%2" is not replaced again: "Adapter %2 reset"
// with "eth0" becomes "Adapter eth0 reset".
std::string event_message(std::span<const EventMessageText> texts, ULONG code, const std::string& adapter) {
    for (const EventMessageText& message : texts) {
        if (message.id != code) continue;
        std::string text = message.text;
        for (auto at = text.find("%2"); at != std::string::npos; at = text.find("%2", at + adapter.size()))
            text.replace(at, 2, adapter);
        return text;
    }
    return "(no text)";
}

std::string json_escape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// Any whole word of exactly eight hex digits, with or without 0x, is a candidate; nine or more
// digits fail the word boundary. The name goes right after the matched word, and the text up to
// the match's end is copied first. Candidate words without a name are copied unchanged.
std::string annotate_status_values(const std::string& text) {
    static const std::regex kWord(R"(\b(0[xX])?([0-9a-fA-F]{8})\b)");
    std::string out;
    auto last = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), kWord), end; it != end; ++it) {
        const auto& match = *it;
        // Eight hex digits always fit a ULONG, so stoul cannot throw here.
        const ULONG value = static_cast<ULONG>(std::stoul(match[2].str(), nullptr, 16));
        out.append(last, match[0].second);
        last = match[0].second;
        // Zero is every status's success: naming it would name every zero word.
        if (value == 0) continue;
        // NT and NDIS statuses first; a value only USB uses (a transfer's USBD status) by its USB name.
        const char* name = host::status_name_or_null(value);
        // A value with no NT or NDIS name is tried as a USBD status.
        if (name == nullptr) name = host::usbd_status_name_or_null(static_cast<USBD_STATUS>(value));
        if (name != nullptr) out += std::string(" (") + name + ")";
    }
    out.append(last, text.cend());
    return out;
}

// The level is the single non-space character after the tag, which must be followed by spaces and
// a line number: "[DRV E  120 rx] ..." gives 'E'. A line without that prefix gives 0, which is no
// level.
char trace_level(const std::string& text) {
    static const std::regex kPrefix(R"(^\[\w+ (\S) +\d+ )");
    std::smatch match;
    if (!std::regex_search(text, match, kPrefix)) return 0;
    return match[1].str()[0];
}

// In "[DRV E  120 rx ] ..." the component is "rx". Backtracking keeps the closing bracket out of
// it when no space comes before the bracket.
std::string trace_component(const std::string& text) {
    static const std::regex kPrefix(R"(^\[\w+ \S +\d+ (\S+) *\])");
    std::smatch match;
    if (!std::regex_search(text, match, kPrefix)) return {};
    return match[1].str();
}

Transcript::Transcript(std::ostream& out, TranscriptOptions options, std::string scenario)
    : out_(out), options_(std::move(options)), scenario_(std::move(scenario)) {}

// Both observers capture this, so they are removed before the object goes away.
Transcript::~Transcript() { detach(); }

// The journal observer is registered on the given host, but the trace observer goes through a free
// function. That is why detach clears the trace observer even when no host is kept.
void Transcript::attach(host::NdisHost& ndis) {
    ndis_ = &ndis;
    ndis.set_journal_observer([this](const host::JournalEntry& entry) {
        const char level = journal_level(entry.text);
        std::string text = name_private_oids(options_.driver, entry.text);
        // An error-log entry with its message, as the event viewer would show it.
        if (level != 0 && !options_.event_texts.empty()) {
            // 12 is the length of "error log 0x". A nonzero level means entry.text began with that
            // prefix, and name_private_oids only rewrites "OID ..." words, so the prefix is still
            // in place.
            const ULONG code = static_cast<ULONG>(std::strtoul(text.c_str() + 12, nullptr, 16));
            text += " (" + event_message(options_.event_texts, code, entry.source) + ")";
        }
        line(entry.at_ns, "journal", entry.source, text, level);
    });
    host::set_trace_observer([this](const host::TraceMessage& message) {
        std::string text = host::trace_text(message);
        // The driver formats into a fixed slot and sends what fits: a full slot without its line end was cut.
        if (options_.trace_line_limit != 0 && message.arguments.size() == 1) {
            const auto& raw = message.arguments.front();
            std::size_t length = raw.size();
            while (length > 0 && raw[length - 1] == 0) --length;
            if (length >= options_.trace_line_limit && raw[length - 1] != '\n') text += " [cut]";
        }
        if (!options_.components.empty()) {
            const std::string component = trace_component(text);
            bool wanted = false;
            // A line is kept when its component equals any listed one. A line without a component
            // gives an empty string, which matches only an empty entry.
            for (const auto& c : options_.components) wanted = wanted || component == c;
            // A filtered-out error still counts: hiding a line does not make it expected.
            if (!wanted && !is_error_level(trace_level(text))) return;
        }
        line(message.time_ns, "trace", "trace", text, trace_level(text));
    });
}

void Transcript::detach() {
    if (ndis_ != nullptr) ndis_->set_journal_observer(nullptr);
    ndis_ = nullptr;
    host::set_trace_observer(nullptr);
}

// The whole matched text is the key, so the same address written with other padding or letter case
// gets a second name. Names last for the transcript's life: "0x7ffd12345678, 0x55aa00001111,
// 0x7ffd12345678" becomes "@1, @2, @1". Eight-digit statuses such as 0xC000000E stay readable for
// annotate_status_values.
std::string Transcript::stable(const std::string& text) {
    // Host addresses: 9 or more significant hex digits (user-space pointers of a 64-bit process).
    static const std::regex kAddress(R"(0x0*[1-9a-fA-F][0-9a-fA-F]{8,15}\b)");
    std::string out;
    auto last = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), kAddress), end; it != end; ++it) {
        const auto& match = *it;
        out.append(last, match[0].first);
        last = match[0].second;
        auto [found, added] = addresses_.try_emplace(match.str(), "");
        // The size right after inserting is the new name's number, so the first address is @1.
        if (added) found->second = "@" + std::to_string(addresses_.size());
        out += found->second;
    }
    out.append(last, text.cend());
    return out;
}

void Transcript::line(std::uint64_t time_ns, const std::string& kind, const std::string& source, std::string text,
                      char level) {
    // Host journal lines name their values already; driver trace lines get names beside known statuses.
    text = kind == "trace" ? annotate_status_values(stable(text)) : stable(text);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::string mark;
    if (is_error_level(level)) {
        ExpectedError* expected = nullptr;
        // Patterns are tried in the order they were registered; only the first match has its count
        // raised.
        for (auto& e : expected_)
            if (expected == nullptr && text.find(e.pattern) != std::string::npos) expected = &e;
        if (expected != nullptr) {
            ++expected->seen;
            mark = "expected: " + expected->reason;
        } else if (injected_fault_fired()) {
            mark = "expected: a fault was injected";
        } else {
            mark = "UNEXPECTED ERROR";
            // An unexpected error is kept as a failure but printed only with its inline mark, not
            // as a "!!!" line.
            failures_.push_back("unexpected error-level line: " + text);
        }
    }
    // Driver trace lines sit further in (and faint on a terminal), so that what the host saw and the scenario's
    // own lines stand out.
    const bool dim = kind == "trace" && options_.dim_trace && mark.empty();
    out_ << (dim ? "\033[2m" : "") << timestamp(time_ns) << "  "
         << (kind == "trace" ? std::string("      trace") : source + ":") << ' ' << text;
    if (!mark.empty()) out_ << "   <-- " << mark;
    out_ << (dim ? "\033[0m" : "") << '\n';
    // Each line is flushed at once so the transcript stays live, and nothing is left in the buffer
    // if the run stops later.
    out_.flush();
    json_line(time_ns, kind, source, text, level, mark);
}

// Nothing is written without a JSON stream. Only trace and journal lines carry a time; notes,
// blocks, failures and results pass 0 and leave it out. A trace line's source is always "trace",
// so it is left out too.
void Transcript::json_line(std::uint64_t time_ns, const std::string& kind, const std::string& source,
                           const std::string& text, char level, const std::string& mark) {
    if (options_.json == nullptr) return;
    std::ostream& j = *options_.json;
    j << "{\"scenario\":\"" << json_escape(scenario_) << "\",\"kind\":\"" << kind << '"';
    if (kind == "trace" || kind == "journal") j << ",\"time_ns\":" << time_ns;
    if (!source.empty() && kind != "trace") j << ",\"source\":\"" << json_escape(source) << '"';
    if (level != 0) j << ",\"level\":\"" << json_escape(std::string(1, level)) << '"';
    if (!mark.empty()) j << ",\"mark\":\"" << json_escape(mark) << '"';
    j << ",\"text\":\"" << json_escape(text) << "\"}\n";
    j.flush();
}

void Transcript::say(const std::string& text) {
    // Narration goes through the same address map, so an address named here matches the name it
    // has in journal lines.
    const std::string shown = stable(text);
    out_ << "# " << shown << '\n';
    out_.flush();
    json_line(0, "note", "", shown, 0, "");
}

void Transcript::block(const std::string& kind, const std::vector<std::string>& lines) {
    for (const auto& l : lines) {
        const std::string shown = stable(l);
        out_ << "| " << shown << '\n';
        json_line(0, kind, "", shown, 0, "");
    }
    // One flush after the whole block, not one per line.
    out_.flush();
}

void Transcript::expect_error(std::string pattern, std::string reason) {
    // A later pattern only matches lines that no earlier pattern matched.
    expected_.push_back(ExpectedError{std::move(pattern), std::move(reason)});
}

std::size_t Transcript::expect_errors_after_fault(std::function<bool()> fired) {
    fault_sources_.push_back(std::move(fired));
    // The returned index is the handle settle_fault takes.
    return fault_sources_.size() - 1;
}

bool Transcript::injected_fault_fired() {
    // Once any source has answered true the flag stays set, and the || stops calling sources from
    // then on. Sources already settled are null and are skipped.
    for (const auto& fired : fault_sources_) fault_fired_ = fault_fired_ || (fired && fired());
    return fault_fired_;
}

void Transcript::settle_fault(std::size_t index) {
    // An out-of-range index, or one already settled, does nothing. Otherwise the last answer is
    // folded into the lasting flag and the source is dropped, so it is never called after what it
    // reads is gone.
    if (index >= fault_sources_.size() || !fault_sources_[index]) return;
    fault_fired_ = fault_fired_ || fault_sources_[index]();
    fault_sources_[index] = nullptr;
}

void Transcript::check_failed(const std::string& what, const std::string& expected, const std::string& happened) {
    // ("link", "up", "down") becomes "check failed: link: expected up, happened down".
    failure("check failed: " + what + ": expected " + expected + ", happened " + happened);
}

void Transcript::failure(const std::string& text) {
    // The text is stored after address naming, so failures() matches what was printed.
    const std::string shown = stable(text);
    failures_.push_back(shown);
    out_ << "!!! " << shown << '\n';
    out_.flush();
    json_line(0, "failure", "", shown, 0, "");
}

void Transcript::result(bool passed) {
    std::string text = passed ? "passed" : "FAILED";
    // The caller's verdict decides pass or fail, and recorded failures do not override it. With
    // two failures the line reads "FAILED (2 reason(s); the first: ...)", while the JSON text is
    // the lowercase "failed".
    if (!passed && !failures_.empty())
        text += " (" + std::to_string(failures_.size()) + " reason(s); the first: " + failures_.front() + ")";
    out_ << "=== " << scenario_ << ": " << text << "\n\n";
    out_.flush();
    json_line(0, "result", "", passed ? "passed" : "failed", 0, "");
}

}  // namespace tools
