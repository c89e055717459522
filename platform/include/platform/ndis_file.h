// NDIS file access: open and map a named file from the folder or in-memory set the machine's test provides.
#pragma once

#include "platform/types.h"

extern "C" {

// Fault plan call "NdisOpenFile". A name that is not a plain file name (a path) is not found.
void NTAPI NdisOpenFile(NDIS_STATUS* Status, NDIS_HANDLE* FileHandle, ULONG* FileLength, NDIS_STRING* FileName,
                        NDIS_PHYSICAL_ADDRESS HighestAcceptableAddress);
void NTAPI NdisCloseFile(NDIS_HANDLE FileHandle);
// Fault plan call "NdisMapFile"; NDIS_STATUS_ALREADY_MAPPED when mapped.
void NTAPI NdisMapFile(NDIS_STATUS* Status, PVOID* MappedBuffer, NDIS_HANDLE FileHandle);
void NTAPI NdisUnmapFile(NDIS_HANDLE FileHandle);

extern "C++" {  // the kit's macros: no exported names
inline NDIS_PHYSICAL_ADDRESS NDIS_PHYSICAL_ADDRESS_CONST(ULONG low, LONG high) {
    NDIS_PHYSICAL_ADDRESS address;
    address.LowPart = low;
    address.HighPart = high;
    return address;
}
}  // extern "C++"

}  // extern "C"
