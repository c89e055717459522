// The OS side's one log function with its trace ring and provider, the debug mask, and the value-to-name helpers.
#pragma once

#include "core/cora_status.h"
#include "platform/ntstrsafe.h"
#include "platform/trace.h"
#include "platform/types.h"

// Debug-mask bits; the code that logs tests them before it calls pavo_log.
constexpr ULONG PAVO_DBG_FUNC = 0x00000001;        // "M" function entry
constexpr ULONG PAVO_DBG_FW_FILE = 0x00000002;     // "F" firmware file loading
constexpr ULONG PAVO_DBG_ERROR = 0x00000004;       // "E"
constexpr ULONG PAVO_DBG_CONNECT = 0x00000008;     // " " connection-state changes
constexpr ULONG PAVO_DBG_DEEP_SLEEP = 0x00000010;  // " " deep sleep entered and left
constexpr ULONG PAVO_DBG_EAPOL = 0x00000100;       // " " EAPOL time stamps on receive
constexpr ULONG PAVO_DBG_OID = 0x00400000;         // "O"
constexpr ULONG PAVO_DBG_CORA = 0x08000000;        // lets the core's prints through
constexpr ULONG PAVO_DBG_WARN = 0x20000000;        // "W"
constexpr ULONG PAVO_DBG_INFO = 0x40000000;        // "I"
constexpr ULONG PAVO_DEFAULT_DEBUG_MASK = 0x68400017;

// Driver-wide switches: the mask the callers test, and the tracing switch pavo_log tests.
extern ULONG pavo_debug_mask;
extern ULONG pavo_tracing_enabled;

// The trace ring: one line buffer per slot, reused after 511 further lines; the counter wraps freely.
constexpr ULONG PAVO_TRACE_RING_SLOTS = 512;
constexpr ULONG PAVO_TRACE_LINE_SIZE = 192;
extern volatile LONG pavo_trace_ring_index;
extern char pavo_trace_ring[PAVO_TRACE_RING_SLOTS][PAVO_TRACE_LINE_SIZE];

// Trace provider identity and its two messages.
constexpr GUID PAVO_TRACE_CONTROL_GUID = {0xbfa91c93, 0x9e18, 0x497c, {0x97, 0x1b, 0x49, 0x0d, 0x06, 0x08, 0x9e, 0x97}};
constexpr GUID PAVO_TRACE_MESSAGE_GUID = {0x243bbe37, 0x2260, 0x4987, {0xea, 0x50, 0x00, 0xf2, 0x3b, 0xc4, 0xbf, 0xa0}};
constexpr USHORT PAVO_TRACE_MESSAGE_LINE = 11;
constexpr USHORT PAVO_TRACE_MESSAGE_FORMAT_FAILED = 10;
constexpr ULONG PAVO_TRACE_MESSAGE_FLAGS =
    TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_TIMESTAMP | TRACE_MESSAGE_SYSTEMINFO;

// Registers the provider under the control GUID; a second call while registered does nothing.
void pavo_trace_register();
// Undoes every registration pavo_trace_register made; a second call does nothing.
void pavo_trace_unregister();
bool pavo_trace_is_registered();

void pavo_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void pavo_trace_write(const char* format, va_list arguments);
void pavo_hex_dump(const char* title, const UCHAR* buffer, LONG length);

const char* pavo_ndis_status_name(NDIS_STATUS status);
const char* pavo_cora_status_name(LONG status);
const char* pavo_oid_name(ULONG oid);
const char* pavo_pnp_event_name(ULONG event);
const char* pavo_cora_event_name(ULONG event_id);
const char* pavo_connect_state_name(ULONG state);
const char* pavo_cipher_algo_name(ULONG algorithm);
const char* pavo_auth_algo_name(ULONG algorithm);
const char* pavo_ssid_to_string(ULONG length, const UCHAR* ssid);

// The source file's base name without directory or extension, as log prefixes print it.
struct pavo_source_name_text {
    char text[48];
};
consteval pavo_source_name_text pavo_source_name_of(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    pavo_source_name_text name{};
    unsigned n = 0;
    for (const char* p = base; *p != '\0' && *p != '.' && n + 1 < sizeof(name.text); ++p) name.text[n++] = *p;
    return name;
}
#define PAVO_SOURCE_NAME                                                                          \
    ([]() -> const char* {                                                                        \
        static constexpr pavo_source_name_text pavo_source_name = pavo_source_name_of(__FILE__); \
        return pavo_source_name.text;                                                             \
    }())

#define PAVO_LOG_PREFIX "[PAVO %s %5d %-18.18s] "

// One log line at a level letter under a mask bit; the arguments are not computed when the bit is clear.
#define PAVO_LOG_AT(bit, letter, format, ...)                                                         \
    do {                                                                                              \
        if ((pavo_debug_mask & (bit)) != 0) {                                                         \
            pavo_log(PAVO_LOG_PREFIX format, letter, __LINE__, PAVO_SOURCE_NAME __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                                             \
    } while (0)

#define PAVO_LOG_M(format, ...) PAVO_LOG_AT(PAVO_DBG_FUNC, "M", format __VA_OPT__(, ) __VA_ARGS__)
#define PAVO_LOG_F(format, ...) PAVO_LOG_AT(PAVO_DBG_FW_FILE, "F", format __VA_OPT__(, ) __VA_ARGS__)
#define PAVO_LOG_E(format, ...) PAVO_LOG_AT(PAVO_DBG_ERROR, "E", format __VA_OPT__(, ) __VA_ARGS__)
#define PAVO_LOG_O(format, ...) PAVO_LOG_AT(PAVO_DBG_OID, "O", format __VA_OPT__(, ) __VA_ARGS__)
#define PAVO_LOG_W(format, ...) PAVO_LOG_AT(PAVO_DBG_WARN, "W", format __VA_OPT__(, ) __VA_ARGS__)
#define PAVO_LOG_I(format, ...) PAVO_LOG_AT(PAVO_DBG_INFO, "I", format __VA_OPT__(, ) __VA_ARGS__)

// A failed check: written whatever the mask says (only the tracing switch silences it); never fatal.
#define PAVO_ASSERT_TEXT(condition, text)                                                                  \
    do {                                                                                                   \
        if (!(condition)) {                                                                                \
            pavo_log(PAVO_LOG_PREFIX "!!! PASSERT !!! ( %s )\n", "!", __LINE__, PAVO_SOURCE_NAME, text); \
        }                                                                                                  \
    } while (0)
#define PAVO_ASSERT(condition) PAVO_ASSERT_TEXT(condition, #condition)
