// Routine look-up by name over the stand-in's own table, and the platform version a driver sees.
#pragma once

#include "platform/types.h"

struct RTL_OSVERSIONINFOW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
};

// Returns null for a routine the stand-in does not offer or that the running test has withdrawn.
PVOID MmGetSystemRoutineAddress(UNICODE_STRING* system_routine_name);
PVOID NdisGetRoutineAddress(NDIS_STRING* routine_name);
NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* version);
ULONG NdisGetVersion();  // (major << 16) | minor

void RtlInitUnicodeString(UNICODE_STRING* destination, const WCHAR* source);
void NdisInitUnicodeString(NDIS_STRING* destination, const WCHAR* source);
