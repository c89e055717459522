// pavo_log: formats every line into the trace ring and hands it to the driver's trace provider; the hex dump.
#include "frame/pavo_log.h"

#include "platform/interlocked.h"
#include "platform/pool.h"
#include "platform/routines.h"

// Zero until something stores a mask; the PAVO_LOG_* macros test it before they evaluate their
// arguments, so a clear bit costs one test and no formatting.
ULONG pavo_debug_mask = 0;
// pavo_log's own gate: while it is zero no line is formatted at all, not even into the ring, and
// PAVO_ASSERT lines are silenced too.
ULONG pavo_tracing_enabled = 0;
// Bumped once per line; only its low bits (PAVO_TRACE_RING_SLOTS - 1) pick a slot, so wrapping
// past the LONG range does no harm.
volatile LONG pavo_trace_ring_index = 0;
// Filled whether or not any trace session listens, so the most recent lines stay in memory even
// while nothing is sent.
char pavo_trace_ring[PAVO_TRACE_RING_SLOTS][PAVO_TRACE_LINE_SIZE];

namespace {

using pavo_etw_register_fn = NTSTATUS (*)(const GUID*, PETWENABLECALLBACK, PVOID, REGHANDLE*);
using pavo_etw_unregister_fn = NTSTATUS (*)(REGHANDLE);
using pavo_trace_message_fn = NTSTATUS (*)(TRACEHANDLE, ULONG, const GUID*, ULONG, ...);

// The provider's registration state: one control entry under the control GUID, and the routines the system offers.
struct pavo_trace_control_block {
    GUID control_guid;
    ULONG control_entries;
    pavo_etw_register_fn etw_register;
    pavo_etw_unregister_fn etw_unregister;
    pavo_trace_message_fn trace_message;
    REGHANDLE reg_handle;
    // Set only after a successful registration and cleared first on unregistering; every send path
    // tests it before it uses reg_handle.
    volatile LONG registered;
    // Written only through interlocked exchanges by the enable callback and by
    // pavo_trace_unregister.
    volatile LONG enabled;
    volatile LONG64 enable_flags;
    UCHAR level;
};

pavo_trace_control_block pavo_trace_control;

// The keyword bit a session must enable for ring lines to be sent to it.
constexpr ULONGLONG PAVO_TRACE_FLAG_LINES = 0x1;

// On enable the level and keywords are stored before enabled is raised; on disable enabled drops
// before the keywords are cleared, so the flags are in place before the switch that exposes them.
void pavo_trace_enable_callback(const GUID* /*source_id*/, ULONG is_enabled, UCHAR level,
                                ULONGLONG match_any_keyword, ULONGLONG /*match_all_keyword*/,
                                EVENT_FILTER_DESCRIPTOR* /*filter_data*/, PVOID callback_context) {
    // The context is the control block handed to the register routine together with this callback.
    auto* control = static_cast<pavo_trace_control_block*>(callback_context);
    if (is_enabled != 0) {
        control->level = level;
        InterlockedExchange64(&control->enable_flags, static_cast<LONG64>(match_any_keyword));
        InterlockedExchange(&control->enabled, 1);
    } else {
        InterlockedExchange(&control->enabled, 0);
        InterlockedExchange64(&control->enable_flags, 0);
    }
}

// Resolves a kernel export by name at run time; the result is null when the running system does
// not export it.
PVOID pavo_find_system_routine(const WCHAR* name) {
    UNICODE_STRING routine_name;
    RtlInitUnicodeString(&routine_name, name);
    return MmGetSystemRoutineAddress(&routine_name);
}

// All three must hold: a registration, a session that enabled the provider, and the lines keyword
// among its match-any keywords.
bool pavo_trace_lines_enabled() {
    return pavo_trace_control.registered != 0 && pavo_trace_control.enabled != 0 &&
           (static_cast<ULONGLONG>(pavo_trace_control.enable_flags) & PAVO_TRACE_FLAG_LINES) != 0;
}

}  // namespace

void pavo_trace_register() {
    if (pavo_trace_control.registered != 0) return;
    // Everything is reset before the lookups, so an attempt that fails at any step leaves the
    // block unregistered, disabled and without a handle.
    pavo_trace_control.control_guid = PAVO_TRACE_CONTROL_GUID;
    pavo_trace_control.control_entries = 1;
    pavo_trace_control.reg_handle = 0;
    pavo_trace_control.enabled = 0;
    pavo_trace_control.enable_flags = 0;
    pavo_trace_control.level = 0;
    // Without the event-tracing routines (older systems) the driver runs untraced.
    pavo_trace_control.etw_register = reinterpret_cast<pavo_etw_register_fn>(pavo_find_system_routine(u"EtwRegister"));
    pavo_trace_control.etw_unregister =
        reinterpret_cast<pavo_etw_unregister_fn>(pavo_find_system_routine(u"EtwUnregister"));
    pavo_trace_control.trace_message =
        reinterpret_cast<pavo_trace_message_fn>(pavo_find_system_routine(u"WmiTraceMessage"));
    // All three routines are needed: one to register, one to undo it, one for each line; without
    // any of them registered stays zero and pavo_trace_write never sends.
    if (pavo_trace_control.etw_register == nullptr || pavo_trace_control.etw_unregister == nullptr ||
        pavo_trace_control.trace_message == nullptr) {
        return;
    }
    REGHANDLE handle = 0;
    if (NT_SUCCESS(pavo_trace_control.etw_register(&pavo_trace_control.control_guid, pavo_trace_enable_callback,
                                                   &pavo_trace_control, &handle))) {
        // The handle is stored before registered is raised, so a sender that sees registered set
        // also finds the handle.
        pavo_trace_control.reg_handle = handle;
        pavo_trace_control.registered = 1;
    }
}

void pavo_trace_unregister() {
    if (pavo_trace_control.registered == 0) return;
    // Cleared before the provider is unregistered, so pavo_trace_lines_enabled refuses any later
    // send.
    pavo_trace_control.registered = 0;
    pavo_trace_control.enabled = 0;
    pavo_trace_control.enable_flags = 0;
    pavo_trace_control.etw_unregister(pavo_trace_control.reg_handle);
    pavo_trace_control.reg_handle = 0;
}

bool pavo_trace_is_registered() { return pavo_trace_control.registered != 0; }

void pavo_trace_write(const char* format, va_list arguments) {
    if (format == nullptr) return;
    // InterlockedIncrement returns the new value, so writers on several processors each get a slot
    // of their own; the first line after load lands in slot 1, not slot 0.
    const ULONG index = static_cast<ULONG>(InterlockedIncrement(&pavo_trace_ring_index));
    char* line = pavo_trace_ring[index & (PAVO_TRACE_RING_SLOTS - 1)];
    // Zeroed first so that a slot never shows the tail of an older, longer line.
    RtlZeroMemory(line, PAVO_TRACE_LINE_SIZE);
    // A line longer than the slot is cut, kept terminated and reported as STATUS_BUFFER_OVERFLOW,
    // which is still sent as text below.
    const NTSTATUS status = RtlStringCbVPrintfA(line, PAVO_TRACE_LINE_SIZE, format, arguments);
    // The line stays in the ring even when no session wants it.
    if (!pavo_trace_lines_enabled()) return;
    if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) {
        SIZE_T length = 0;
        while (length < PAVO_TRACE_LINE_SIZE - 1 && line[length] != '\0') ++length;
        // The message routine takes pointer and size pairs, ended by a null pointer with size
        // zero.
        pavo_trace_control.trace_message(pavo_trace_control.reg_handle, PAVO_TRACE_MESSAGE_FLAGS,
                                         &PAVO_TRACE_MESSAGE_GUID, PAVO_TRACE_MESSAGE_LINE, static_cast<const void*>(line), length + 1,
                        static_cast<const void*>(nullptr), static_cast<SIZE_T>(0));
    } else {
        // Any other formatting failure sends the status value alone, under its own message number.
        pavo_trace_control.trace_message(pavo_trace_control.reg_handle, PAVO_TRACE_MESSAGE_FLAGS,
                                         &PAVO_TRACE_MESSAGE_GUID, PAVO_TRACE_MESSAGE_FORMAT_FAILED, static_cast<const void*>(&status), sizeof(status),
                        static_cast<const void*>(nullptr), static_cast<SIZE_T>(0));
    }
}

void pavo_log(const char* format, ...) {
    // Checked before va_start, so a disabled driver pays only this test.
    if (pavo_tracing_enabled == 0) return;
    va_list arguments;
    va_start(arguments, format);
    pavo_trace_write(format, arguments);
    va_end(arguments);
}

void pavo_hex_dump(const char* title, const UCHAR* buffer, LONG length) {
    // The title is logged even when there is nothing to dump.
    pavo_log("%s", title);
    if (length <= 0 || buffer == nullptr) return;

    constexpr ULONG bytes_per_line = 16;
    // Room for the six-character offset prefix, sixteen three-character byte fields and the
    // terminator: 6 + 48 + 1 fits in 57.
    char hex_part[8 + bytes_per_line * 3 + 1] = {};
    char text_part[bytes_per_line + 1] = {};
    SIZE_T hex_used = 0;
    ULONG text_used = 0;
    const ULONG count = static_cast<ULONG>(length);
    for (ULONG n = 1; n <= count; ++n) {
        const UCHAR byte = buffer[n - 1];
        // A new row starts at byte offsets 0, 16, 32 and so on; the prefix is the offset in four
        // hex digits, e.g. the 17th byte starts row "0010: ".
        if ((n - 1) % bytes_per_line == 0) {
            RtlStringCbPrintfA(hex_part, sizeof(hex_part), "%04lX:%c", static_cast<unsigned long>(n - 1), ' ');
            hex_used = 6;
            text_used = 0;
        }
        // n counts from 1, so n % 16 == 8 marks the 8th byte of a row: a '-' separates the two
        // halves of sixteen.
        const char separator = (n % bytes_per_line == 8) ? '-' : ' ';
        RtlStringCbPrintfA(hex_part + hex_used, sizeof(hex_part) - hex_used, "%02lX%c",
                           static_cast<unsigned long>(byte), separator);
        hex_used += 3;
        // Only bytes 0x21 to 0x7D are copied as characters; space, controls and the rest print as
        // '.'.
        text_part[text_used++] = (byte >= 0x21 && byte <= 0x7D) ? static_cast<char>(byte) : '.';
        text_part[text_used] = '\0';
        // A full row of sixteen is logged with its text column.
        if (n % bytes_per_line == 0) pavo_log("%s  %s\n", hex_part, text_part);
    }
    // A part row goes out with its hex column only; e.g. 20 bytes give one full line at 0000 and a
    // four-byte line at 0010.
    if (count % bytes_per_line != 0) pavo_log("%s\n", hex_part);
}
