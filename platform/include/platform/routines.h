// Routine look-up by name over the stand-in's own table, and the platform version a driver sees.
#pragma once

#include "platform/types.h"

extern "C" {

struct RTL_OSVERSIONINFOW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
};

// Returns null for a routine the stand-in does not offer or that the running test has withdrawn.
PVOID NTAPI MmGetSystemRoutineAddress(UNICODE_STRING* system_routine_name);
PVOID NTAPI NdisGetRoutineAddress(NDIS_STRING* routine_name);
NTSTATUS NTAPI RtlGetVersion(RTL_OSVERSIONINFOW* version);
ULONG NTAPI NdisGetVersion();  // (major << 16) | minor

void NTAPI RtlInitUnicodeString(UNICODE_STRING* destination, const WCHAR* source);
void NTAPI NdisInitUnicodeString(NDIS_STRING* destination, const WCHAR* source);

}  // extern "C"
