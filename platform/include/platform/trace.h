// The kernel trace provider: registration by control GUID, enable state and trace messages a consumer captures.
#pragma once

#include "platform/types.h"

extern "C" {

using REGHANDLE = ULONG64;
using TRACEHANDLE = ULONG64;

struct EVENT_FILTER_DESCRIPTOR;
// is_enabled: 1 enable, 0 disable. match_any_keyword carries the enable flags (bit 0 first).
using PETWENABLECALLBACK = void (*)(const GUID* source_id, ULONG is_enabled, UCHAR level, ULONGLONG match_any_keyword,
                                    ULONGLONG match_all_keyword, EVENT_FILTER_DESCRIPTOR* filter_data,
                                    PVOID callback_context);

NTSTATUS NTAPI EtwRegister(const GUID* provider_id, PETWENABLECALLBACK enable_callback, PVOID callback_context,
                           REGHANDLE* reg_handle);
NTSTATUS NTAPI EtwUnregister(REGHANDLE reg_handle);
BOOLEAN NTAPI EtwProviderEnabled(REGHANDLE reg_handle, UCHAR level, ULONGLONG keyword);

// Message flags.
constexpr ULONG TRACE_MESSAGE_SEQUENCE = 1;
constexpr ULONG TRACE_MESSAGE_GUID = 2;
constexpr ULONG TRACE_MESSAGE_COMPONENTID = 4;
constexpr ULONG TRACE_MESSAGE_TIMESTAMP = 8;
constexpr ULONG TRACE_MESSAGE_SYSTEMINFO = 32;

// logger_handle is the REGHANDLE of the registration the message belongs to; the message reaches a consumer only
// while that provider is enabled. Arguments follow as (const void* data, SIZE_T length) pairs, ended by (nullptr, 0).
// The message number is 16 bits; it is passed as a ULONG because the parameter before "..." must be of a promoted
// type for va_start to read what follows.
NTSTATUS WmiTraceMessage(TRACEHANDLE logger_handle, ULONG message_flags, const GUID* message_guid,
                         ULONG message_number, ...);

}  // extern "C"
