// Bug-check reason callbacks: the registration list, and the simulated crash that calls them for dump data.
#include "platform/bugcheck.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "checks.h"
#include "host/bugcheck_host.h"
#include "host/routines_host.h"

using platform_checks::machine;

namespace {

// These are the values of a record's State: registration needs Empty and sets Inserted, and
// deregistration sets Empty again.
constexpr UCHAR kRecordEmpty = 0;
constexpr UCHAR kRecordInserted = 1;

// Per-machine state of the bug-check calls, reached through bugchecks(); it holds the driver's own
// record pointers, not copies.
struct BugcheckFacility : host::Facility {
    static constexpr const char* kFacilityName = "bugcheck";
    std::vector<KBUGCHECK_REASON_CALLBACK_RECORD*> records;  // in registration order

    // Each record still listed when the machine ends counts as one violation, named by its
    // component.
    void at_machine_end() override {
        for (const auto* record : records)
            host::Machine::current().violation(
                "KeRegisterBugCheckReasonCallback",
                "callback of component '" + component_text(record) + "' is still registered at the end");
    }

    void on_free(std::string_view call, const void* address, std::size_t size) override {
        // Reported once, then dropped from the list so a later crash does not call through freed memory.
        const auto* begin = static_cast<const char*>(address);
        for (auto it = records.begin(); it != records.end();) {
            const auto* at = reinterpret_cast<const char*>(*it);
            // Only the record's start address is tested, so freeing any block that holds that
            // address drops the record.
            if (at >= begin && at < begin + size) {
                host::Machine::current().violation(
                    std::string(call), "freed the record of bug-check callback '" + component_text(*it) +
                                           "' while it is still registered");
                it = records.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Reads up to 64 units of the component name, stopping at a zero, and keeps each as a char; a
    // null Component gives an empty string.
    static std::string component_text(const KBUGCHECK_REASON_CALLBACK_RECORD* record) {
        if (record->Component == nullptr) return {};
        std::string text;
        for (std::size_t i = 0; i < 64 && record->Component[i] != 0; ++i)
            text.push_back(static_cast<char>(record->Component[i]));
        return text;
    }
};

BugcheckFacility& bugchecks() { return machine().facility<BugcheckFacility>(); }

// True when [address, address + length) lies inside one live block or registered host range.
bool inside_live_memory(const void* address, std::size_t length, const std::vector<std::uint8_t>& in_buffer) {
    const auto* start = static_cast<const std::uint8_t*>(address);
    // The scratch buffer handed out by the dump pass counts as live, so a callback that writes in
    // place passes without a ledger lookup.
    if (start >= in_buffer.data() && start + length <= in_buffer.data() + in_buffer.size()) return true;
    auto& m = machine();
    // Inside a ledger block, the range must also end within that same block; a range spilling into
    // the next block fails.
    if (const auto* entry = m.ledger().containing(address)) {
        const auto* base = static_cast<const std::uint8_t*>(entry->address);
        return start + length <= base + entry->size;
    }
    // Outside the ledger, only the first and last byte are checked; a zero length checks the start
    // alone.
    return length == 0 ? m.is_valid_address(address)
                       : m.is_valid_address(address) && m.is_valid_address(start + length - 1);
}

}  // namespace

// Checks run in order: IRQL, null arguments, an injected failure, then duplicates. Only the null
// case records a violation; the later ones just return FALSE.
BOOLEAN KeRegisterBugCheckReasonCallback(KBUGCHECK_REASON_CALLBACK_RECORD* record,
                                         KBUGCHECK_REASON_CALLBACK_ROUTINE routine, KBUGCHECK_CALLBACK_REASON reason,
                                         UCHAR* component) {
    constexpr const char* kCall = "KeRegisterBugCheckReasonCallback";
    auto& m = machine();
    platform_checks::irql_at_most(kCall, DISPATCH_LEVEL);
    if (record == nullptr || routine == nullptr) {
        m.violation(kCall, "null record or routine");
        return FALSE;
    }
    if (m.faults().should_fail_call(kCall)) return FALSE;
    auto& records = bugchecks().records;
    // A record already in the list, or one whose State was not reset by KeInitializeCallbackRecord
    // or deregistration, is refused.
    if (std::find(records.begin(), records.end(), record) != records.end() || record->State != kRecordEmpty)
        return FALSE;
    record->CallbackRoutine = routine;
    record->Reason = reason;
    record->Component = component;
    // The sum of the routine address, component pointer and reason, kept alongside the fields it
    // covers.
    record->Checksum = reinterpret_cast<ULONG_PTR>(routine) + reinterpret_cast<ULONG_PTR>(component) + reason;
    record->State = kRecordInserted;
    // Appending keeps registration order, which is the order simulate_bugcheck calls the callbacks
    // in.
    records.push_back(record);
    return TRUE;
}

BOOLEAN KeDeregisterBugCheckReasonCallback(KBUGCHECK_REASON_CALLBACK_RECORD* record) {
    constexpr const char* kCall = "KeDeregisterBugCheckReasonCallback";
    platform_checks::irql_at_most(kCall, DISPATCH_LEVEL);
    auto& records = bugchecks().records;
    auto it = std::find(records.begin(), records.end(), record);
    // An unknown or already removed record returns FALSE, with no violation and its State
    // untouched; a removed one gets State reset so it can be registered again.
    if (it == records.end()) return FALSE;
    records.erase(it);
    record->State = kRecordEmpty;
    return TRUE;
}

void KeInitializeCallbackRecord(KBUGCHECK_REASON_CALLBACK_RECORD* record) {
    if (record == nullptr) {
        machine().violation("KeInitializeCallbackRecord", "null record");
        return;
    }
    // Only State is set, which is what registration requires; the other fields are filled at
    // registration.
    record->State = kRecordEmpty;
}

namespace host {

// Runs at HIGH_LEVEL on the current processor, calling each secondary-dump callback in
// registration order twice. The first is a sizing pass with no OutBuffer; the second is a writing
// pass offered the zeroed scratch buffer, and whatever OutBuffer then points at is copied into the
// result.
std::vector<DumpRecord> simulate_bugcheck(std::uint32_t max_allowed, std::uint32_t in_buffer_length) {
    auto& m = Machine::current();
    std::vector<DumpRecord> collected;
    // Callbacks may not deregister at crash time, but copy the list so a faulty one cannot break the walk.
    const auto records = bugchecks().records;
    std::vector<std::uint8_t> in_buffer(in_buffer_length);
    m.run_on(m.current_processor(), HIGH_LEVEL, [&] {
        for (KBUGCHECK_REASON_CALLBACK_RECORD* record : records) {
            if (record->Reason != KbCallbackSecondaryDumpData) continue;
            const std::string component = BugcheckFacility::component_text(record);
            const std::string call = "bug-check callback '" + component + "'";

            KBUGCHECK_SECONDARY_DUMP_DATA data{};
            data.InBuffer = in_buffer.data();
            data.InBufferLength = in_buffer_length;
            data.MaximumAllowed = max_allowed;
            record->CallbackRoutine(KbCallbackSecondaryDumpData, record, &data, sizeof(data));

            // Zeroed between passes so that bytes the first call left in the scratch buffer do not
            // show up as dump data.
            std::fill(in_buffer.begin(), in_buffer.end(), 0);
            KBUGCHECK_SECONDARY_DUMP_DATA writing{};
            writing.InBuffer = in_buffer.data();
            writing.InBufferLength = in_buffer_length;
            writing.MaximumAllowed = max_allowed;
            // The callback may keep this buffer or point OutBuffer at its own memory; either is
            // accepted if it lies in live memory.
            writing.OutBuffer = in_buffer.data();
            writing.OutBufferLength = in_buffer_length;
            record->CallbackRoutine(KbCallbackSecondaryDumpData, record, &writing, sizeof(writing));

            if (writing.OutBuffer == nullptr || writing.OutBufferLength == 0) continue;
            std::size_t length = writing.OutBufferLength;
            // Data over the limit is a violation but is still kept, cut to the limit: 5000 bytes
            // with max_allowed 4096 keeps the first 4096.
            if (length > max_allowed) {
                m.violation(call, "dump data of " + std::to_string(length) + " bytes exceeds the " +
                                      std::to_string(max_allowed) + " allowed");
                length = max_allowed;
            }
            if (!inside_live_memory(writing.OutBuffer, length, in_buffer)) {
                m.violation(call, "dump data lies outside live memory");
                continue;
            }
            const auto* bytes = static_cast<const std::uint8_t*>(writing.OutBuffer);
            // The copy lets the result outlive both the scratch buffer and the driver's memory;
            // Guid is whatever the callback left in writing.
            collected.push_back(DumpRecord{component, writing.Guid, std::vector<std::uint8_t>(bytes, bytes + length)});
        }
    });
    return collected;
}

std::size_t bugcheck_callback_count() { return bugchecks().records.size(); }

bool bugcheck_callback_registered(const KBUGCHECK_REASON_CALLBACK_RECORD* record) {
    const auto& records = bugchecks().records;
    return std::find(records.begin(), records.end(), record) != records.end();
}

}  // namespace host

namespace {
// Name-to-entry-point pairs for the two registration calls, in the form host::RoutineRegistration
// takes.
const host::RoutineRegistration kRoutines[] = {
    {"KeRegisterBugCheckReasonCallback", reinterpret_cast<void*>(&KeRegisterBugCheckReasonCallback)},
    {"KeDeregisterBugCheckReasonCallback", reinterpret_cast<void*>(&KeDeregisterBugCheckReasonCallback)},
};
}  // namespace
