// Tagged pool and NDIS memory, tracked by the machine's ledger and subject to its fault plan.
#pragma once

#include "platform/types.h"

enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 };
enum EX_POOL_PRIORITY { LowPoolPriority = 0, NormalPoolPriority = 16, HighPoolPriority = 32 };
using MM_PAGE_PRIORITY = ULONG;
constexpr MM_PAGE_PRIORITY LowPagePriority = 0;
constexpr MM_PAGE_PRIORITY NormalPagePriority = 16;
constexpr MM_PAGE_PRIORITY HighPagePriority = 32;

// Four-character tags are written as they read: make_tag("PAVO") == 'OVAP' as Windows stores it.
constexpr ULONG make_tag(const char (&text)[5]) {
    return static_cast<ULONG>(static_cast<UCHAR>(text[0])) | (static_cast<ULONG>(static_cast<UCHAR>(text[1])) << 8) |
           (static_cast<ULONG>(static_cast<UCHAR>(text[2])) << 16) |
           (static_cast<ULONG>(static_cast<UCHAR>(text[3])) << 24);
}

// ExAllocatePool2 flags: exactly one pool kind; the block is zeroed unless POOL_FLAG_UNINITIALIZED.
using POOL_FLAGS = ULONG64;
constexpr POOL_FLAGS POOL_FLAG_UNINITIALIZED = 0x2;
constexpr POOL_FLAGS POOL_FLAG_CACHE_ALIGNED = 0x8;
constexpr POOL_FLAGS POOL_FLAG_NON_PAGED = 0x40;
constexpr POOL_FLAGS POOL_FLAG_NON_PAGED_EXECUTE = 0x80;
constexpr POOL_FLAGS POOL_FLAG_PAGED = 0x100;

PVOID ExAllocatePoolWithTag(POOL_TYPE pool_type, SIZE_T bytes, ULONG tag);
PVOID ExAllocatePool2(ULONG64 flags, SIZE_T bytes, ULONG tag);
void ExFreePoolWithTag(PVOID block, ULONG tag);
void ExFreePool(PVOID block);

NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* block, ULONG length, ULONG tag);
PVOID NdisAllocateMemoryWithTagPriority(NDIS_HANDLE ndis_handle, ULONG length, ULONG tag, EX_POOL_PRIORITY priority);
void NdisFreeMemory(PVOID block, ULONG length, ULONG memory_flags);
void NdisFreeMemoryWithTagPriority(NDIS_HANDLE ndis_handle, PVOID block, ULONG tag);

BOOLEAN MmIsAddressValid(PVOID address);

void RtlZeroMemory(void* destination, SIZE_T length);
void RtlCopyMemory(void* destination, const void* source, SIZE_T length);
void RtlMoveMemory(void* destination, const void* source, SIZE_T length);
void RtlFillMemory(void* destination, SIZE_T length, UCHAR fill);
SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length);
void NdisZeroMemory(void* destination, SIZE_T length);
void NdisMoveMemory(void* destination, const void* source, SIZE_T length);
void NdisFillMemory(void* destination, SIZE_T length, UCHAR fill);
ULONG NdisEqualMemory(const void* a, const void* b, SIZE_T length);
