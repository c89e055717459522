// Firmware data a driver may look at: the physical-memory section and the system firmware-table provider.
#pragma once

#include "platform/registry.h"

extern "C" {

// The physical-memory section ("\Device\PhysicalMemory"), read only; PASSIVE_LEVEL only. A view is a snapshot of
// the range; close the section with ZwClose.
constexpr ACCESS_MASK SECTION_MAP_READ = 0x0004;
constexpr ULONG VIEW_UNMAP = 2;
constexpr ULONG PAGE_READONLY = 0x02;
extern "C++" {  // the kit's macros: no exported names
inline HANDLE ZwCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }
}  // extern "C++"
NTSTATUS NTAPI ZwOpenSection(HANDLE* section_handle, ACCESS_MASK desired_access, OBJECT_ATTRIBUTES* object_attributes);
NTSTATUS NTAPI ZwMapViewOfSection(HANDLE section_handle, HANDLE process_handle, PVOID* base_address,
                                  ULONG_PTR zero_bits, SIZE_T commit_size, PHYSICAL_ADDRESS* section_offset,
                                  SIZE_T* view_size, ULONG inherit_disposition, ULONG allocation_type,
                                  ULONG win32_protect);
NTSTATUS NTAPI ZwUnmapViewOfSection(HANDLE process_handle, PVOID base_address);

// System information: only the firmware-table class (76) with the get action is served.
constexpr ULONG SystemFirmwareTableInformation = 76;
constexpr ULONG SystemFirmwareTable_Get = 1;
struct SYSTEM_FIRMWARE_TABLE_INFORMATION {
    ULONG ProviderSignature;
    ULONG Action;
    ULONG TableID;
    ULONG TableBufferLength;
    UCHAR TableBuffer[1];
};
constexpr ULONG SYSTEM_FIRMWARE_TABLE_HEADER_SIZE = 16;
// STATUS_BUFFER_TOO_SMALL (with TableBufferLength and return_length set to what is needed) while the table does not
// fit; STATUS_NOT_FOUND-like failures when the provider has no such table.
NTSTATUS NTAPI ZwQuerySystemInformation(ULONG information_class, PVOID information, ULONG length, ULONG* return_length);

// Closes a section handle (ZwClose routes here); false when the handle is no open section.
bool platform_close_section(HANDLE handle);

}  // extern "C"
