// Bounded string formatting over the C library's formatter.
#include "platform/ntstrsafe.h"

#include <cstdio>

// The buffer has to be nonnull, and its byte count has to be at least 1 and at most
// NTSTRSAFE_MAX_CCH. These checks come first, so a failure here does not write to the buffer.
NTSTATUS RtlStringCbVPrintfA(char* destination, SIZE_T cb_destination, const char* format, va_list arguments) {
    if (destination == nullptr || cb_destination == 0 || cb_destination > NTSTRSAFE_MAX_CCH) {
        return STATUS_INVALID_PARAMETER;
    }
    if (format == nullptr) {
        destination[0] = '\0';
        return STATUS_INVALID_PARAMETER;
    }
    // vsnprintf writes at most cb_destination - 1 characters plus a terminator and returns the
    // full length the output needed.
    const int written = std::vsnprintf(destination, cb_destination, format, arguments);
    if (written < 0) {
        destination[0] = '\0';
        return STATUS_INVALID_PARAMETER;
    }
    // The output was cut short, but the buffer is still terminated. For example, with 8 bytes and
    // 10 characters of output, written is 10, the buffer holds the first 7, and the call returns
    // STATUS_BUFFER_OVERFLOW.
    if (static_cast<SIZE_T>(written) >= cb_destination) return STATUS_BUFFER_OVERFLOW;
    return STATUS_SUCCESS;
}

NTSTATUS RtlStringCbPrintfA(char* destination, SIZE_T cb_destination, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const NTSTATUS status = RtlStringCbVPrintfA(destination, cb_destination, format, arguments);
    va_end(arguments);
    return status;
}
