// The seam record: a fixed table of calls and hooks (no allocation), kept until the seams' own issues replace them.
#include "common/seam.h"

#include <cstring>

namespace {

// Calls past this count are still counted, but their names are not stored.
constexpr ULONG kMaxCalls = 4096;
constexpr ULONG kMaxHooks = 64;

struct HookEntry {
    const char* name;
    SeamHook hook;
};

const char* g_calls[kMaxCalls];
ULONG g_call_count;
HookEntry g_hooks[kMaxHooks];
ULONG g_hook_count;

}  // namespace

void seam_note(const char* name) {
    // Every call bumps the count, but only the first kMaxCalls names are stored. Past that,
    // seam_total keeps climbing while seam_count and seam_name see only the stored prefix.
    if (g_call_count < kMaxCalls) g_calls[g_call_count] = name;
    ++g_call_count;
}

ULONG seam_call(const char* name, AdapterContext* ctx, ULONG default_result) {
    seam_note(name);
    for (ULONG i = 0; i < g_hook_count; ++i) {
        // Names compare by content, so any string with the same text matches. seam_install keeps
        // one entry per name, so at most one hook answers.
        if (std::strcmp(g_hooks[i].name, name) == 0) return g_hooks[i].hook(ctx);
    }
    return default_result;
}

void seam_install(const char* name, SeamHook hook) {
    for (ULONG i = 0; i < g_hook_count; ++i) {
        if (std::strcmp(g_hooks[i].name, name) == 0) {
            g_hooks[i].hook = hook;
            return;
        }
    }
    // The name pointer itself is stored, so its text must outlive the hook. Once kMaxHooks names
    // are held, a new name is dropped without notice.
    if (g_hook_count < kMaxHooks) g_hooks[g_hook_count++] = HookEntry{name, hook};
}

void seam_reset() {
    // Only the counts are cleared; old entries are overwritten by later calls and installs.
    g_call_count = 0;
    g_hook_count = 0;
}

ULONG seam_count(const char* name) {
    ULONG count = 0;
    const ULONG recorded = g_call_count < kMaxCalls ? g_call_count : kMaxCalls;
    for (ULONG i = 0; i < recorded; ++i) {
        if (std::strcmp(g_calls[i], name) == 0) ++count;
    }
    return count;
}

ULONG seam_total() { return g_call_count; }

const char* seam_name(ULONG index) { return index < g_call_count && index < kMaxCalls ? g_calls[index] : nullptr; }
