// NDIS configuration: the adapter's keyword store opened, read, written and closed through handles.
#pragma once

#include "platform/types.h"

extern "C" {

enum NDIS_PARAMETER_TYPE : ULONG {
    NdisParameterInteger = 0,
    NdisParameterHexInteger = 1,
    NdisParameterString = 2,
    NdisParameterMultiString = 3,
    NdisParameterBinary = 4,
};

struct BINARY_DATA {
    USHORT Length;
    PVOID Buffer;
};

struct NDIS_CONFIGURATION_PARAMETER {
    NDIS_PARAMETER_TYPE ParameterType;
    union {
        ULONG IntegerData;
        NDIS_STRING StringData;  // a multi-string is NUL-separated and ends with an empty string
        BINARY_DATA BinaryData;
    } ParameterData;
};

constexpr UCHAR NDIS_CONFIGURATION_OBJECT_REVISION_1 = 1;
constexpr USHORT NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1 = 12;

struct NDIS_CONFIGURATION_OBJECT {
    NDIS_OBJECT_HEADER Header;  // 0xA9 / 1 / 12
    NDIS_HANDLE NdisHandle;     // adapter handle (or driver handle for the driver's own keywords)
    ULONG Flags;
};

// Fault plan call "NdisOpenConfigurationEx". An adapter handle passed in place of the object is accepted.
NDIS_STATUS NTAPI NdisOpenConfigurationEx(NDIS_CONFIGURATION_OBJECT* ConfigObject, NDIS_HANDLE* ConfigurationHandle);
// Keyword match is case-insensitive. A value stored as a string comes back as a string whatever type is asked for.
// The returned parameter lives until the handle is closed. Absent keyword: NDIS_STATUS_FAILURE.
void NTAPI NdisReadConfiguration(NDIS_STATUS* Status, NDIS_CONFIGURATION_PARAMETER** ParameterValue,
                                 NDIS_HANDLE ConfigurationHandle, NDIS_STRING* Keyword,
                                 NDIS_PARAMETER_TYPE ParameterType);
// Fault plan call "NdisWriteConfiguration".
void NTAPI NdisWriteConfiguration(NDIS_STATUS* Status, NDIS_HANDLE ConfigurationHandle, NDIS_STRING* Keyword,
                                  NDIS_CONFIGURATION_PARAMETER* ParameterValue);
// The "NetworkAddress" keyword (hexadecimal digits) as bytes; the bytes live until the handle is closed.
void NTAPI NdisReadNetworkAddress(NDIS_STATUS* Status, PVOID* NetworkAddress, ULONG* NetworkAddressLength,
                                  NDIS_HANDLE ConfigurationHandle);
void NTAPI NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle);

// Counted wide string from a NUL-terminated narrow one; the buffer comes from NDIS memory (NdisFreeMemory or
// NdisFreeString frees it). Buffer stays null when the allocation fails.
void NTAPI NdisInitializeString(NDIS_STRING* Destination, const UCHAR* Source);
void NTAPI NdisFreeString(NDIS_STRING String);
// Bounded by Destination->MaximumLength; NDIS_STATUS_BUFFER_OVERFLOW when the text was cut. Characters outside
// ASCII become '?'. No terminator is written.
NDIS_STATUS NTAPI NdisUnicodeStringToAnsiString(ANSI_STRING* Destination, const NDIS_STRING* Source);

// A counted string over a literal: NDIS_STRING keyword = NDIS_STRING_CONST("RadioEnabled");
#define NDIS_STRING_CONST(text) \
    NDIS_STRING { sizeof(u"" text) - sizeof(WCHAR), sizeof(u"" text), const_cast<WCHAR*>(u"" text) }

}  // extern "C"
