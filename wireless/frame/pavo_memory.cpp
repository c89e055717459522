// pavo_memory: the aligned heap with its verified header, and the checked fill, copy and compare wrappers.
#include "frame/pavo_memory.h"

#include "frame/pavo_log.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_ndis6.h"
#include "platform/pool.h"

namespace {

// The stride between the pages that pavo_is_address_valid probes: one probe per 4096 bytes,
// starting from the page after the first address's page.
constexpr ULONG PAVO_PAGE_SIZE = 4096;

// Only powers of two from 1 to 64 pass. The mask arithmetic in pavo_alloc_memory needs a power of
// two, and refusing 0 keeps alignment - 1 from wrapping to the largest ULONG.
bool pavo_alignment_supported(ULONG alignment) {
    switch (alignment) {
        case 1:
        case 2:
        case 4:
        case 8:
        case 16:
        case 32:
        case 64:
            return true;
        default:
            return false;
    }
}

// The header sits immediately below the pointer handed to callers. This holds for every block from
// pavo_alloc_memory, which is what lets free, realloc and block-size find it from the user pointer
// alone.
pavo_mem_header* pavo_header_of(PVOID pmem) {
    return reinterpret_cast<pavo_mem_header*>(static_cast<UCHAR*>(pmem) - PAVO_MEM_HDR_SIZE);
}

// The header is read only where memory is mapped, so a block already handed back is refused, not read.
bool pavo_header_verified(PVOID pmem) {
    pavo_mem_header* pmem_header = pavo_header_of(pmem);
    const bool verified = pavo_is_address_valid(pmem_header, PAVO_MEM_HDR_SIZE) != FALSE &&
                          pmem_header->signature == PAVO_MEM_HDR_SIGNATURE;
    if (!verified) {
        PAVO_ASSERT_TEXT(false, "PAVO_MEM_HDR_SIGNATURE == pmem_header->signature");
        PAVO_LOG_E("Failed to verify memory header/signature when freeing memory");
    }
    return verified;
}

}  // namespace

// Over-allocates size + header + (alignment - 1) bytes so that an aligned user pointer with room
// for the header below it always fits inside the pool block.
cora_status pavo_alloc_memory(ULONG size, PVOID* ppmem, BOOLEAN zero, ULONG alignment) {
    // *ppmem is cleared only after both checks pass, so on these INVAL returns the caller's
    // pointer is left as it was.
    if (ppmem == nullptr || size == 0) {
        PAVO_LOG_E("Fail due to invalid pointer [0x%08lX] or size [%d]\n",
                   static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(ppmem)), static_cast<int>(size));
        return CORA_STATUS_INVAL;
    }
    if (!pavo_alignment_supported(alignment)) {
        PAVO_LOG_E("Invalid alignment [= %d] specified on pavo_alloc_memory.  Returning cstatus= %s\n",
                   static_cast<int>(alignment), pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    *ppmem = nullptr;

    // The checked sum turns a wrap-around (a size near the ULONG maximum) into FAILURE instead of
    // a too-small pool block.
    const ULONG parts[] = {size, PAVO_MEM_HDR_SIZE, alignment - 1};
    ULONG total = 0;
    if (pavo_ulong_sum_list(&total, 3, parts) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Ulong buffer over flow occurred while calculating buffer length. "
                   "\t\t\t\t\t\t\t\tReturning cstatus: %s\n",
                   pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }

    PVOID pmem_block = pavo_ndis_alloc_pool(total);
    if (pmem_block == nullptr) {
        PAVO_LOG_I("NDIS failed to allocate memory\n");
        return CORA_STATUS_NOMEM;
    }

    const ULONG_PTR raw = reinterpret_cast<ULONG_PTR>(pmem_block);
    // Rounds the first address past the header up to the alignment. For example, if raw + header
    // is 0x1018 and alignment is 16, then 0x1027 masks down to 0x1020, 8 bytes of slack within the
    // 15 spare bytes.
    const ULONG_PTR aligned = (raw + PAVO_MEM_HDR_SIZE + alignment - 1) & ~static_cast<ULONG_PTR>(alignment - 1);
    auto* pmem_block_aligned = reinterpret_cast<UCHAR*>(aligned);
    PAVO_ASSERT_TEXT(0 == (aligned & (alignment - 1)), "0 == ( (t_ptr)pmem_block_aligned & ( alignment - 1 ) )");
    PAVO_ASSERT_TEXT((aligned - (raw + PAVO_MEM_HDR_SIZE)) < alignment,
                     "( (t_ptr)pmem_block_aligned - (t_ptr)pmem_block ) < alignment");

    // raw_offset lets pavo_free_memory recover the pool address, raw_size is the full length
    // handed back to NdisFreeMemory, and requested_size is what realloc and pavo_memory_block_size
    // work from.
    pavo_mem_header* pmem_header = pavo_header_of(pmem_block_aligned);
    pmem_header->signature = PAVO_MEM_HDR_SIGNATURE;
    pmem_header->raw_offset = static_cast<ULONG>(aligned - raw);
    pmem_header->raw_size = total;
    pmem_header->requested_size = size;

    *ppmem = pmem_block_aligned;
    // Only the requested bytes are zeroed; the alignment slack and the header area are not.
    if (zero) RtlZeroMemory(pmem_block_aligned, size);
    return CORA_STATUS_SUCCESS;
}

// A null pointer or a block whose header fails verification is refused and nothing is released.
cora_status pavo_free_memory(PVOID pmem) {
    if (pmem == nullptr) {
        PAVO_LOG_E("Fail due to invalid pointer [= 0x%08lX]\n",
                   static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(pmem)));
        return CORA_STATUS_INVAL;
    }
    if (!pavo_header_verified(pmem)) return CORA_STATUS_INVAL;

    pavo_mem_header* pmem_header = pavo_header_of(pmem);
    // Marking the header freed before releasing the block makes a later free of the same pointer
    // fail the signature check as long as that memory still holds the mark.
    pmem_header->signature = PAVO_MEM_HDR_FREED;
    PVOID raw = static_cast<UCHAR*>(pmem) - pmem_header->raw_offset;
    NdisFreeMemory(raw, pmem_header->raw_size, 0);
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_realloc_memory(ULONG new_size, PVOID* ppbuf, BOOLEAN zero) {
    if (ppbuf == nullptr) {
        PAVO_ASSERT(ppbuf);
        PAVO_LOG_E("Fail due to invalid pointer [0x%08lX].  Returning cstatus= %s\n",
                   static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(ppbuf)),
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    if (*ppbuf == nullptr) {
        // A null buffer with size 0 is a no-op success; with a nonzero size this is a plain
        // allocation at the default alignment.
        if (new_size == 0) return CORA_STATUS_SUCCESS;
        return pavo_alloc_memory(new_size, ppbuf, zero, PAVO_MEM_DEFAULT_ALIGNMENT);
    }
    if (!pavo_header_verified(*ppbuf)) return CORA_STATUS_INVAL;

    // Size 0 frees the block and nulls the caller's pointer, passing on the free's status.
    if (new_size == 0) {
        const cora_status cstatus = pavo_free_memory(*ppbuf);
        *ppbuf = nullptr;
        return cstatus;
    }

    pavo_mem_header* pmem_header = pavo_header_of(*ppbuf);
    // Growth always moves the block, because the header keeps no spare capacity. For example, 100
    // shrunk to 40 keeps the block and records 40; a later resize to 80 then allocates anew and
    // copies 40 bytes. The new block has the default alignment whatever the old one had.
    if (new_size > pmem_header->requested_size) {
        PVOID pnew = nullptr;
        cora_status cstatus = pavo_alloc_memory(new_size, &pnew, zero, PAVO_MEM_DEFAULT_ALIGNMENT);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Unable to allocate new memory block.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
            return cstatus;
        }
        // requested_size is never 0, because allocation refuses size 0 and a resize to 0 frees
        // instead, so this copy is not refused for size. With zero set, only the bytes past the
        // old size stay zero.
        cstatus = pavo_memcpy(pnew, *ppbuf, pmem_header->requested_size);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Unable to copy memory to newly allocated memory block.  Returning cstatus= %s\n",
                       pavo_cora_status_name(cstatus));
            pavo_free_memory(pnew);
            return cstatus;
        }
        // A failed release of the old block only warns; the caller still gets the new block and
        // SUCCESS.
        cstatus = pavo_free_memory(*ppbuf);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_W("Unable to free old memory block.  Returning cstatus= %s\n",
                       pavo_cora_status_name(CORA_STATUS_SUCCESS));
        }
        *ppbuf = pnew;
        return CORA_STATUS_SUCCESS;
    }

    // Shrinking keeps the same block and memory and only lowers the recorded size.
    pmem_header->requested_size = new_size;
    return CORA_STATUS_SUCCESS;
}

// Unlike the library fill, a size of 0 is refused with INVAL; pavo_memcpy, pavo_memmove and
// pavo_zero_memory refuse it the same way.
cora_status pavo_memset(PVOID pdest, UCHAR value, ULONG size) {
    if (pdest == nullptr || size == 0) return CORA_STATUS_INVAL;
    RtlFillMemory(pdest, size, value);
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_memcpy(PVOID pdest, const void* psrc, ULONG size) {
    PAVO_ASSERT(pdest && psrc);
    if (pdest == nullptr || psrc == nullptr || size == 0) return CORA_STATUS_INVAL;
    // RtlMoveMemory handles overlapping ranges, so this behaves exactly like pavo_memmove.
    RtlMoveMemory(pdest, psrc, size);
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_memmove(PVOID pdest, const void* psrc, ULONG size) {
    PAVO_ASSERT(pdest && psrc);
    if (pdest == nullptr || psrc == nullptr || size == 0) return CORA_STATUS_INVAL;
    RtlMoveMemory(pdest, psrc, size);
    return CORA_STATUS_SUCCESS;
}

// Blocks longer than this many bytes go to pavo_memcmp_long; 8 to 32 bytes are compared a word at
// a time, and shorter ones byte by byte.
constexpr ULONG PAVO_MEMCMP_INLINE_MAX = 32;

namespace {

// The refusals of pavo_memcmp, off its path for valid blocks.
[[gnu::noinline, gnu::cold]] cora_status pavo_memcmp_refuse(const void* pmem1, const void* pmem2, ULONG size,
                                                          const LONG* presult) {
    // The assert covers only null pointers; a zero size with valid pointers is refused and logged
    // without it.
    PAVO_ASSERT(pmem1 && pmem2 && presult);
    PAVO_LOG_E("Invalid parameter: pmem1= 0x%08lx, pmem2= 0x%08lx, presult= 0x%08lx, size= %d.  Returning "
               "cstatus= %s\n",
               static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(pmem1)),
               static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(pmem2)),
               static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(presult)), static_cast<int>(size),
               pavo_cora_status_name(CORA_STATUS_INVAL));
    return CORA_STATUS_INVAL;
}

// 1 or -1 by the first byte from `from` on that differs (unsigned), 0 when none does.
LONG pavo_first_difference(const UCHAR* first, const UCHAR* second, ULONG from, ULONG size) {
    // Bytes compare as unsigned, and the answer is only the sign, never the byte difference.
    for (ULONG i = from; i < size; ++i) {
        if (first[i] != second[i]) return first[i] > second[i] ? 1 : -1;
    }
    return 0;
}

// Longer blocks: equal ones, the common answer, are found in one pass of the library's compare.
[[gnu::noinline]] cora_status pavo_memcmp_long(const UCHAR* first, const UCHAR* second, ULONG size, LONG* presult) {
    *presult = __builtin_memcmp(first, second, size) == 0 ? 0 : pavo_first_difference(first, second, 0, size);
    return CORA_STATUS_SUCCESS;
}

}  // namespace

// Refuses null pointers and size 0 with INVAL, leaving *presult unwritten; otherwise *presult is
// -1, 0 or 1.
cora_status pavo_memcmp(const void* pmem1, const void* pmem2, ULONG size, LONG* presult) {
    if (pmem1 == nullptr || pmem2 == nullptr || presult == nullptr || size == 0) {
        return pavo_memcmp_refuse(pmem1, pmem2, size, presult);
    }
    const auto* first = static_cast<const UCHAR*>(pmem1);
    const auto* second = static_cast<const UCHAR*>(pmem2);
    if (size > PAVO_MEMCMP_INLINE_MAX) return pavo_memcmp_long(first, second, size, presult);
    if (size < sizeof(ULONG64)) {
        *presult = pavo_first_difference(first, second, 0, size);
        return CORA_STATUS_SUCCESS;
    }
    // Short blocks (addresses, descriptors) are compared a word at a time, the last word overlapping the one before
    // it; the lowest differing byte of the first differing word (read little-endian) is the first differing byte.
    for (ULONG at = 0;;) {
        // Pulls the last word back so it ends at the block's end. For size 13, the words are read
        // at 0 and then at 5 instead of 8; bytes 5 to 7, already found equal, are read again, and
        // at becomes 13 and ends the loop.
        if (at + sizeof(ULONG64) > size) at = size - static_cast<ULONG>(sizeof(ULONG64));
        ULONG64 a = 0;
        ULONG64 b = 0;
        __builtin_memcpy(&a, first + at, sizeof(a));
        __builtin_memcpy(&b, second + at, sizeof(b));
        if (a != b) {
            // The lowest set bit of a ^ b, rounded down to a multiple of 8, selects the first
            // differing byte. For example, if a's bytes are 01 02 and b's are 01 03, the shift is
            // 8, and 0x02 < 0x03 gives -1.
            const int shift = __builtin_ctzll(a ^ b) & ~7;
            *presult = ((a >> shift) & 0xFF) > ((b >> shift) & 0xFF) ? 1 : -1;
            return CORA_STATUS_SUCCESS;
        }
        at += static_cast<ULONG>(sizeof(ULONG64));
        if (at >= size) break;
    }
    *presult = 0;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_zero_memory(PVOID pmem, ULONG size) {
    if (pmem == nullptr || size == 0) return CORA_STATUS_INVAL;
    RtlZeroMemory(pmem, size);
    return CORA_STATUS_SUCCESS;
}

// Every page the range touches is probed, the first address included.
BOOLEAN pavo_is_address_valid(const void* virtual_addr, ULONG length) {
    if (virtual_addr == nullptr) {
        PAVO_ASSERT(virtual_addr);
        return FALSE;
    }
    const ULONG_PTR first = reinterpret_cast<ULONG_PTR>(virtual_addr);
    // The first address is probed even when length is 0.
    if (MmIsAddressValid(const_cast<PVOID>(virtual_addr)) == FALSE) return FALSE;
    if (length == 0) return TRUE;
    const ULONG_PTR last = first + length - 1;
    // Probing starts at the page after the first address's page. The page > first test stops the
    // loop if page wraps past the top of the address space. For example, with first 0x1FF0 and
    // length 0x30, only page 0x2000 is probed, then last 0x201F.
    for (ULONG_PTR page = (first & ~static_cast<ULONG_PTR>(PAVO_PAGE_SIZE - 1)) + PAVO_PAGE_SIZE;
         page <= last && page > first; page += PAVO_PAGE_SIZE) {
        if (MmIsAddressValid(reinterpret_cast<PVOID>(page)) == FALSE) return FALSE;
    }
    if (MmIsAddressValid(reinterpret_cast<PVOID>(last)) == FALSE) return FALSE;
    return TRUE;
}

// Quiet: a pointer that is not one of our blocks is an answer here, not a fault.
cora_status pavo_memory_block_size(const void* pmem, ULONG* psize) {
    // Reports requested_size, which after a shrinking realloc is the smaller size, not the block's
    // capacity. Only the header's first byte is probed before the signature is read.
    if (pmem == nullptr || psize == nullptr) return CORA_STATUS_INVAL;
    const auto* pmem_header =
        reinterpret_cast<const pavo_mem_header*>(static_cast<const UCHAR*>(pmem) - PAVO_MEM_HDR_SIZE);
    if (MmIsAddressValid(const_cast<pavo_mem_header*>(pmem_header)) == FALSE ||
        pmem_header->signature != PAVO_MEM_HDR_SIGNATURE) {
        return CORA_STATUS_INVAL;
    }
    *psize = pmem_header->requested_size;
    return CORA_STATUS_SUCCESS;
}
