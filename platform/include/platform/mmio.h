// Mapping device memory (register BARs) and host memory windows, and the register accessors that reach the device.
#pragma once

#include "platform/ndis_nbl.h"  // MEMORY_CACHING_TYPE
#include "platform/types.h"

extern "C" {

// Maps length bytes of a device's memory space at physical_address (which must lie inside one of the adapter's
// BARs). The returned range may only be touched through the register accessors below.
NDIS_STATUS NTAPI NdisMMapIoSpace(PVOID* virtual_address, NDIS_HANDLE miniport_adapter_handle,
                                  NDIS_PHYSICAL_ADDRESS physical_address, ULONG length);
void NTAPI NdisMUnmapIoSpace(NDIS_HANDLE miniport_adapter_handle, PVOID virtual_address, ULONG length);

// Maps a physical range: a device BAR (as NdisMMapIoSpace) or host memory known to the bus address space.
// Returns null when nothing is found at that address.
PVOID NTAPI MmMapIoSpace(PHYSICAL_ADDRESS physical_address, SIZE_T number_of_bytes, MEMORY_CACHING_TYPE cache_type);
void NTAPI MmUnmapIoSpace(PVOID base_address, SIZE_T number_of_bytes);

// Register accessors: inside a device mapping the access reaches the device model; elsewhere it is a plain
// volatile access of host memory.
UCHAR NTAPI READ_REGISTER_UCHAR(volatile UCHAR* reg);
USHORT NTAPI READ_REGISTER_USHORT(volatile USHORT* reg);
ULONG NTAPI READ_REGISTER_ULONG(volatile ULONG* reg);
void NTAPI WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value);
void NTAPI WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value);
void NTAPI WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value);

extern "C++" {  // the kit's macros: no exported names
inline void NdisReadRegisterUlong(volatile ULONG* reg, ULONG* data) { *data = READ_REGISTER_ULONG(reg); }
inline void NdisWriteRegisterUlong(volatile ULONG* reg, ULONG data) { WRITE_REGISTER_ULONG(reg, data); }
inline void NdisReadRegisterUshort(volatile USHORT* reg, USHORT* data) { *data = READ_REGISTER_USHORT(reg); }
inline void NdisWriteRegisterUshort(volatile USHORT* reg, USHORT data) { WRITE_REGISTER_USHORT(reg, data); }
inline void NdisReadRegisterUchar(volatile UCHAR* reg, UCHAR* data) { *data = READ_REGISTER_UCHAR(reg); }
inline void NdisWriteRegisterUchar(volatile UCHAR* reg, UCHAR data) { WRITE_REGISTER_UCHAR(reg, data); }
}  // extern "C++"

}  // extern "C"
