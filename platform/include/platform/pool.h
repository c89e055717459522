// Tagged pool and NDIS memory, tracked by the machine's ledger and subject to its fault plan.
#pragma once

#include "platform/types.h"

extern "C" {

// NonPagedPoolNx is its own value here, not a bit to OR into NonPagedPool.
enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 };
// Priorities for NdisAllocateMemoryWithTagPriority.
enum EX_POOL_PRIORITY { LowPoolPriority = 0, NormalPoolPriority = 16, HighPoolPriority = 32 };
using MM_PAGE_PRIORITY = ULONG;
// The page priorities use the same numbers as EX_POOL_PRIORITY but are plain ULONG constants, not
// enum members.
constexpr MM_PAGE_PRIORITY LowPagePriority = 0;
constexpr MM_PAGE_PRIORITY NormalPagePriority = 16;
constexpr MM_PAGE_PRIORITY HighPagePriority = 32;

// Four-character tags are written as they read: make_tag("PAVO") == 'OVAP' as Windows stores it.
constexpr ULONG make_tag(const char (&text)[5]) {
    // Each character is cast to UCHAR first, so a byte above 0x7F is not sign-extended into the
    // higher bytes. The first character lands in the lowest byte: make_tag("ABCD") == 0x44434241.
    return static_cast<ULONG>(static_cast<UCHAR>(text[0])) | (static_cast<ULONG>(static_cast<UCHAR>(text[1])) << 8) |
           (static_cast<ULONG>(static_cast<UCHAR>(text[2])) << 16) |
           (static_cast<ULONG>(static_cast<UCHAR>(text[3])) << 24);
}

// ExAllocatePool2 flags: exactly one pool kind; the block is zeroed unless POOL_FLAG_UNINITIALIZED.
using POOL_FLAGS = ULONG64;
// Set exactly one of the three pool-kind flags (0x40, 0x80, 0x100). For example,
// POOL_FLAG_NON_PAGED | POOL_FLAG_CACHE_ALIGNED is 0x48 and gives a zeroed block; also adding
// POOL_FLAG_UNINITIALIZED (0x4A) skips the zeroing.
constexpr POOL_FLAGS POOL_FLAG_UNINITIALIZED = 0x2;
constexpr POOL_FLAGS POOL_FLAG_CACHE_ALIGNED = 0x8;
constexpr POOL_FLAGS POOL_FLAG_NON_PAGED = 0x40;
constexpr POOL_FLAGS POOL_FLAG_NON_PAGED_EXECUTE = 0x80;
constexpr POOL_FLAGS POOL_FLAG_PAGED = 0x100;

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE pool_type, SIZE_T bytes, ULONG tag);
PVOID NTAPI ExAllocatePool2(ULONG64 flags, SIZE_T bytes, ULONG tag);
// Pass the same tag the block was allocated with.
void NTAPI ExFreePoolWithTag(PVOID block, ULONG tag);
void NTAPI ExFreePool(PVOID block);

NDIS_STATUS NTAPI NdisAllocateMemoryWithTag(PVOID* block, ULONG length, ULONG tag);
PVOID NTAPI NdisAllocateMemoryWithTagPriority(NDIS_HANDLE ndis_handle, ULONG length, ULONG tag,
                                              EX_POOL_PRIORITY priority);
void NTAPI NdisFreeMemory(PVOID block, ULONG length, ULONG memory_flags);
void NTAPI NdisFreeMemoryWithTagPriority(NDIS_HANDLE ndis_handle, PVOID block, ULONG tag);

BOOLEAN NTAPI MmIsAddressValid(PVOID address);

void NTAPI RtlZeroMemory(void* destination, SIZE_T length);
void NTAPI RtlCopyMemory(void* destination, const void* source, SIZE_T length);
void NTAPI RtlMoveMemory(void* destination, const void* source, SIZE_T length);
void NTAPI RtlFillMemory(void* destination, SIZE_T length, UCHAR fill);
// RtlCompareMemory returns the count of leading bytes that match, so the two ranges are equal only
// when the result equals length. NdisEqualMemory instead returns nonzero for equal ranges.
SIZE_T NTAPI RtlCompareMemory(const void* a, const void* b, SIZE_T length);
void NTAPI NdisZeroMemory(void* destination, SIZE_T length);
void NTAPI NdisMoveMemory(void* destination, const void* source, SIZE_T length);
void NTAPI NdisFillMemory(void* destination, SIZE_T length, UCHAR fill);
ULONG NTAPI NdisEqualMemory(const void* a, const void* b, SIZE_T length);

}  // extern "C"
