// Short, exact and long OID buffers against a running adapter, reported by name and checked against NDIS's rules.
#include "oid_certification.h"

#include <algorithm>

namespace tools {

namespace {

// Extra room of a long buffer.
constexpr ULONG kLongExtra = 64;

// Counts a refusal as one about length when the status is either NDIS_STATUS_BUFFER_TOO_SHORT or
// NDIS_STATUS_INVALID_LENGTH; both the first-byte probes and the exact and long checks use this
// one test.
bool is_length_refusal(NDIS_STATUS status) {
    return status == NDIS_STATUS_BUFFER_TOO_SHORT || status == NDIS_STATUS_INVALID_LENGTH;
}

// Builds the report text for one result: the status name, then on success the bytes written for a
// query or the bytes read for a set, then any nonzero bytes needed, as in "NDIS_STATUS_SUCCESS,
// wrote 4".
std::string outcome(const host::OidResult& r, bool query) {
    std::string text = host::ndis_status_name(r.status);
    if (r.status == NDIS_STATUS_SUCCESS)
        text += query ? ", wrote " + std::to_string(r.bytes_written) : ", read " + std::to_string(r.bytes_read);
    if (r.bytes_needed != 0) text += ", needs " + std::to_string(r.bytes_needed);
    return text;
}

// One query; a check failure when the miniport wrote more than the buffer holds or answered a too-short buffer
// without saying how much it needs.
host::OidResult query(ScenarioContext& context, host::Adapter& adapter, NDIS_OID oid, ULONG length, bool& ok) {
    // The issued length is kept so the result can be judged against it; a zero length asks the
    // miniport only for the size it wants.
    host::OidResult r = adapter.query(oid, length);
    const std::string what = host::oid_name(oid) + " query with " + std::to_string(length) + " byte(s)";
    // Writing past the buffer always fails the check, so the expectation is passed false and only
    // the numbers are reported.
    if (r.bytes_written > length)
        ok &= context.expect_true(what + ": bytes written within the buffer", false,
                                  "at most " + std::to_string(length), std::to_string(r.bytes_written));
    // A length refusal must name a size larger than the buffer offered, so a refusal of a 3-byte
    // buffer that needs 3 or fewer fails.
    if (is_length_refusal(r.status))
        ok &= context.expect_true(what + ": bytes needed beyond the buffer", r.bytes_needed > length,
                                  "more than " + std::to_string(length), std::to_string(r.bytes_needed));
    return r;
}

}  // namespace

// Each check folds into ok with &=, so one failure makes the result false while every OID is still
// queried and reported.
bool certify_oids(ScenarioContext& context, host::Adapter& adapter, std::initializer_list<NDIS_OID> settable) {
    bool ok = true;
    const std::vector<NDIS_OID> oids = adapter.supported_oids();
    context.transcript.say(std::to_string(oids.size()) + " supported OID(s): each queried with no buffer, one byte "
                           "short of what it needs, exactly that, and " + std::to_string(kLongExtra) + " bytes more");
    std::vector<std::string> report;
    for (const NDIS_OID oid : oids) {
        // The empty query learns the size each OID needs; OIDs that do not refuse it for length,
        // or name no size, get only this line.
        const host::OidResult empty = query(context, adapter, oid, 0, ok);
        std::string line = host::oid_text(oid) + ": none -> " + outcome(empty, true);
        if (is_length_refusal(empty.status) && empty.bytes_needed > 0) {
            const ULONG needed = empty.bytes_needed;
            // With needed 4 the queries use 3, 4 and 68 bytes; with needed 1 there is no shorter
            // non-empty buffer, so the short query is skipped.
            if (needed > 1) {
                const host::OidResult short_result = query(context, adapter, oid, needed - 1, ok);
                line += "; short " + std::to_string(needed - 1) + " -> " + outcome(short_result, true);
                // A statistics counter may answer a short buffer with its low bytes, filling the buffer and still
                // saying how many it has; anything else short must be refused.
                const bool truncated_counter = short_result.status == NDIS_STATUS_SUCCESS &&
                                               short_result.bytes_written != 0 &&
                                               short_result.bytes_needed == needed;
                // Passes when the short query failed in any way, or when it is a truncated
                // counter, that is, success with some bytes written and the same bytes needed as
                // the empty query gave.
                ok &= context.expect_true(host::oid_name(oid) + " query one byte short",
                                          short_result.status != NDIS_STATUS_SUCCESS || truncated_counter,
                                          "refused, or a counter's low bytes with the bytes needed",
                                          host::ndis_status_name(short_result.status));
            }
            // The exact and long queries may still fail for reasons other than length, such as an
            // OID that cannot be queried; only a length refusal fails the check.
            const host::OidResult exact = query(context, adapter, oid, needed, ok);
            line += "; exact " + std::to_string(needed) + " -> " + outcome(exact, true);
            ok &= context.expect_true(host::oid_name(oid) + " query with the bytes it said it needs",
                                      !is_length_refusal(exact.status), "not refused for its length",
                                      host::ndis_status_text(exact.status));
            // Adds kLongExtra to needed, so an OID that needs 4 bytes gets 68.
            const host::OidResult long_result = query(context, adapter, oid, needed + kLongExtra, ok);
            line += "; long " + std::to_string(needed + kLongExtra) + " -> " + outcome(long_result, true);
            ok &= context.expect_true(host::oid_name(oid) + " query with a long buffer",
                                      !is_length_refusal(long_result.status), "not refused for its length",
                                      host::ndis_status_text(long_result.status));
        }
        report.push_back(line);
    }
    // The supported-OID report is written in one block after the loop, in the order supported_oids
    // gave.
    context.transcript.block("oid", report);

    report.clear();
    // Only settable OIDs the adapter lists are tried; the rest are skipped without a report line.
    for (const NDIS_OID oid : settable) {
        if (std::find(oids.begin(), oids.end(), oid) == oids.end()) continue;
        // Reads the current value with a 256-byte buffer so it can be written back unchanged; a
        // value that needs more than that comes back refused and is reported as not set.
        const host::OidResult current = adapter.query(oid, 256);
        // An empty value also stops here, which keeps value.end() - 1 below from running on an
        // empty vector.
        if (current.status != NDIS_STATUS_SUCCESS || current.data.empty()) {
            report.push_back(host::oid_text(oid) + ": not set (its query answered " +
                             host::ndis_status_name(current.status) + ")");
            continue;
        }
        std::vector<UCHAR> value = current.data;
        std::string line = host::oid_text(oid) + ":";
        // A list OID (multicast addresses) takes any whole number of entries, so only fixed-size values get the
        // short set.
        if (oid != OID_802_3_MULTICAST_LIST) {
            // Drops the last byte, so a 6-byte value is set with 5 bytes and must not succeed.
            const host::OidResult short_set =
                adapter.set(oid, std::vector<UCHAR>(value.begin(), value.end() - 1));
            line += " short " + std::to_string(value.size() - 1) + " -> " + outcome(short_set, false) + ";";
            ok &= context.expect_true(host::oid_name(oid) + " set one byte short",
                                      short_set.status != NDIS_STATUS_SUCCESS, "refused",
                                      host::ndis_status_name(short_set.status));
        }
        // Writing back exactly what the query returned must succeed.
        const host::OidResult exact = adapter.set(oid, value);
        line += " exact " + std::to_string(value.size()) + " -> " + outcome(exact, false);
        ok &= context.expect_status(host::oid_name(oid) + " set with the value it answered", NDIS_STATUS_SUCCESS,
                                    exact.status);
        // The long set pads the value with four zero bytes; its result is reported but not
        // checked.
        std::vector<UCHAR> longer = value;
        longer.resize(value.size() + 4, 0);
        const host::OidResult long_set = adapter.set(oid, longer);
        line += "; long " + std::to_string(longer.size()) + " -> " + outcome(long_set, false);
        report.push_back(line);
    }
    // The heading and block appear only when at least one settable OID was supported.
    if (!report.empty()) {
        context.transcript.say("settable OIDs set back with the value they answered (short, exact, long)");
        context.transcript.block("oid", report);
    }
    return ok;
}

}  // namespace tools
