// The call log and the answers of the stand-in services, in fixed storage; built into the test library only.
#include "frame/pavo_seam.h"

#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "platform/interlocked.h"

namespace {

struct pavo_seam_rule {
    const char* name;
    bool has_answer;
    cora_status answer;
    ULONG calls_before;  // the answer holds from the call after this many calls on (success before)
    bool has_values;
    ULONG values[8];
};

pavo_seam_call pavo_seam_log[PAVO_SEAM_LOG_SIZE];
// Slots are taken atomically: stand-ins are called from DISPATCH paths on any processor.
volatile LONG pavo_seam_slots_taken = 0;

// The counter keeps rising after the log is full, so it is capped here: 600 recorded calls report
// 512 entries, and only those 512 are searched or returned.
ULONG pavo_seam_log_count() {
    const LONG taken = pavo_seam_slots_taken;
    return taken < static_cast<LONG>(PAVO_SEAM_LOG_SIZE) ? static_cast<ULONG>(taken) : PAVO_SEAM_LOG_SIZE;
}
pavo_seam_rule pavo_seam_rules[PAVO_SEAM_RULES];

// Names are compared by content, not by pointer, so a literal from another translation unit still
// matches; a null on either side never matches, so free rule slots (null name) are never found by
// a lookup.
bool pavo_seam_same_name(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return false;
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Looks for an existing rule first, and only then takes the first free slot, cleared, for `name`;
// with all PAVO_SEAM_RULES slots taken it returns nullptr, and the setters then change nothing.
pavo_seam_rule* pavo_seam_find_rule(const char* name, bool create) {
    for (pavo_seam_rule& rule : pavo_seam_rules) {
        if (pavo_seam_same_name(rule.name, name)) return &rule;
    }
    if (!create) return nullptr;
    for (pavo_seam_rule& rule : pavo_seam_rules) {
        if (rule.name == nullptr) {
            rule = {};
            rule.name = name;
            return &rule;
        }
    }
    return nullptr;
}

}  // namespace

void pavo_seam_record(const char* name, ULONG_PTR arg0, ULONG_PTR arg1, ULONG_PTR arg2, ULONG_PTR arg3) {
    // InterlockedIncrement returns the new value, so subtracting one gives each caller its own
    // zero-based slot without a lock; calls beyond the log are still counted in the counter but
    // not stored.
    const LONG slot = InterlockedIncrement(&pavo_seam_slots_taken) - 1;
    if (slot >= static_cast<LONG>(PAVO_SEAM_LOG_SIZE)) return;
    pavo_seam_log[slot] = pavo_seam_call{name, {arg0, arg1, arg2, arg3}};
}

cora_status pavo_seam_answer(const char* name) {
    const pavo_seam_rule* rule = pavo_seam_find_rule(name, false);
    if (rule == nullptr || !rule->has_answer) return CORA_STATUS_SUCCESS;
    // The call being answered is already recorded.
    if (rule->calls_before != 0 && pavo_seam_count(name) <= rule->calls_before) return CORA_STATUS_SUCCESS;
    return rule->answer;
}

// The output array is always fully written, with zeros when no rule or no values exist, so callers
// never read uninitialised words.
bool pavo_seam_values(const char* name, ULONG (&values)[8]) {
    const pavo_seam_rule* rule = pavo_seam_find_rule(name, false);
    const bool set = rule != nullptr && rule->has_values;
    for (ULONG i = 0; i < 8; ++i) values[i] = set ? rule->values[i] : 0;
    return set;
}

cora_status pavo_seam_query(const char* name, ULONG (&values)[8]) {
    const cora_status cstatus = pavo_seam_answer(name);
    pavo_seam_values(name, values);
    return cstatus;
}

void pavo_seam_set_answer(const char* name, cora_status cstatus, ULONG calls_before) {
    pavo_seam_rule* rule = pavo_seam_find_rule(name, true);
    if (rule == nullptr) return;
    rule->has_answer = true;
    rule->answer = cstatus;
    rule->calls_before = calls_before;
}

void pavo_seam_set_values(const char* name, const ULONG (&values)[8]) {
    pavo_seam_rule* rule = pavo_seam_find_rule(name, true);
    if (rule == nullptr) return;
    rule->has_values = true;
    for (ULONG i = 0; i < 8; ++i) rule->values[i] = values[i];
}

ULONG pavo_seam_count(const char* name) {
    ULONG count = 0;
    for (ULONG i = 0; i < pavo_seam_log_count(); ++i) {
        if (pavo_seam_same_name(pavo_seam_log[i].name, name)) ++count;
    }
    return count;
}

const pavo_seam_call* pavo_seam_last(const char* name) {
    for (ULONG i = pavo_seam_log_count(); i > 0; --i) {
        if (pavo_seam_same_name(pavo_seam_log[i - 1].name, name)) return &pavo_seam_log[i - 1];
    }
    return nullptr;
}

ULONG pavo_seam_calls(const pavo_seam_call** pcalls) {
    *pcalls = pavo_seam_log;
    return pavo_seam_log_count();
}

// Zeroing the counter hides the old log entries without clearing them, because every reader goes
// through pavo_seam_log_count.
void pavo_seam_reset() {
    InterlockedExchange(&pavo_seam_slots_taken, 0);
    for (pavo_seam_rule& rule : pavo_seam_rules) rule = {};
}

namespace {
struct pavo_seam_module_context {
    const char* name;
    ULONG module_id;
};
}  // namespace

cora_status pavo_seam_module_open(pavo_adapter* ppavo, ULONG module_id, const char* name) {
    // The call is recorded before the null check, so a call with a null adapter still counts
    // toward pavo_seam_count and calls_before.
    pavo_seam_record(name, reinterpret_cast<ULONG_PTR>(ppavo));
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    const cora_status answer = pavo_seam_answer(name);
    // A failure set by a test returns before anything is allocated, so the module's slot stays as
    // it was.
    if (answer != CORA_STATUS_SUCCESS) return answer;
    pavo_seam_module_context* pcontext = nullptr;
    cora_status cstatus = pavo_alloc_memory(sizeof(*pcontext), &pcontext, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    pcontext->name = name;
    pcontext->module_id = module_id;
    cstatus = pavo_set_module_handle(ppavo, module_id, pcontext);
    // If the slot cannot take the context, it is freed here so a failed open leaves nothing
    // behind.
    if (cstatus != CORA_STATUS_SUCCESS) pavo_free_memory(pcontext);
    return cstatus;
}

cora_status pavo_seam_module_close(pavo_adapter* ppavo, ULONG module_id, const char* name) {
    pavo_seam_record(name, reinterpret_cast<ULONG_PTR>(ppavo));
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    PVOID pcontext = nullptr;
    const cora_status cstatus = pavo_get_module_handle(ppavo, module_id, &pcontext);
    // When the slot's handle cannot be read, that status is returned as is and no test answer is
    // consulted.
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // The slot is emptied before the context is freed, so the slot never holds a freed pointer.
    pavo_set_module_handle(ppavo, module_id, PAVO_MODULE_HANDLE_EMPTY);
    pavo_free_memory(pcontext);
    // The test's answer is consulted only after the placeholder is freed, so a close made to fail
    // still releases its memory.
    return pavo_seam_answer(name);
}
