// Bounded string formatting: never writes past the destination, always terminates, reports a cut line.
#pragma once

#include <cstdarg>

#include "platform/types.h"

extern "C" {

constexpr SIZE_T NTSTRSAFE_MAX_CCH = 2147483647;

// STATUS_SUCCESS; STATUS_BUFFER_OVERFLOW when the text was cut to fit (still terminated);
// STATUS_INVALID_PARAMETER for a null destination or format, or a size of 0 or above NTSTRSAFE_MAX_CCH.
NTSTATUS NTAPI RtlStringCbVPrintfA(char* destination, SIZE_T cb_destination, const char* format, va_list arguments);
NTSTATUS RtlStringCbPrintfA(char* destination, SIZE_T cb_destination, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // extern "C"
