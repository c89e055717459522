// The OS side's heap: aligned blocks behind a verified 16-byte header, and checked memory fill, copy and compare.
#pragma once

#include "core/cora_status.h"
#include "platform/types.h"

constexpr ULONG PAVO_MEM_HDR_SIGNATURE = 0xB0B0CAFE;
constexpr ULONG PAVO_MEM_HDR_FREED = 0x4F4F3501;
constexpr ULONG PAVO_MEM_HDR_SIZE = 16;
constexpr ULONG PAVO_MEM_DEFAULT_ALIGNMENT = 8;

// The header in the 16 bytes immediately before every block. The raw block is kept as its distance below the
// aligned block (at most 16 + 63 bytes), so the header keeps its four 32-bit words on a 64-bit host.
struct pavo_mem_header {
    ULONG signature;
    ULONG raw_offset;      // aligned block - raw block
    ULONG raw_size;        // bytes taken from NDIS: size + 16 + alignment - 1
    ULONG requested_size;  // lowered in place when a block shrinks
};
static_assert(sizeof(pavo_mem_header) == PAVO_MEM_HDR_SIZE);
static_assert(offsetof(pavo_mem_header, signature) == 0);
static_assert(offsetof(pavo_mem_header, raw_offset) == 4);
static_assert(offsetof(pavo_mem_header, raw_size) == 8);
static_assert(offsetof(pavo_mem_header, requested_size) == 12);

cora_status pavo_alloc_memory(ULONG size, PVOID* ppmem, BOOLEAN zero, ULONG alignment);
cora_status pavo_realloc_memory(ULONG new_size, PVOID* ppbuf, BOOLEAN zero);
cora_status pavo_free_memory(PVOID pmem);

// Typed forms for callers that keep a T*.
template <typename T>
cora_status pavo_alloc_memory(ULONG size, T** ppmem, BOOLEAN zero, ULONG alignment) {
    return pavo_alloc_memory(size, reinterpret_cast<PVOID*>(ppmem), zero, alignment);
}
template <typename T>
cora_status pavo_realloc_memory(ULONG new_size, T** ppbuf, BOOLEAN zero) {
    return pavo_realloc_memory(new_size, reinterpret_cast<PVOID*>(ppbuf), zero);
}

cora_status pavo_memset(PVOID pdest, UCHAR value, ULONG size);
cora_status pavo_memcpy(PVOID pdest, const void* psrc, ULONG size);
cora_status pavo_memmove(PVOID pdest, const void* psrc, ULONG size);
cora_status pavo_memcmp(const void* pmem1, const void* pmem2, ULONG size, LONG* presult);
cora_status pavo_zero_memory(PVOID pmem, ULONG size);
BOOLEAN pavo_is_address_valid(const void* virtual_addr, ULONG length);
