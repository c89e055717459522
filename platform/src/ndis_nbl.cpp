// NET_BUFFER_LIST pools, lists, fragments, MDLs and data access; send completion and receive indication.
#include "platform/ndis_nbl.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "checks.h"
#include "host/ndis_calls.h"
#include "host/ndis_objects.h"

using platform_checks::irql_at_most;
using platform_checks::machine;

namespace {

// Ledger kind labels. Each ledger add in this file is paired with a remove under the same label:
// pools, pool lists, and MDLs from NdisAllocateMdl or from a retreat.
constexpr const char* kPoolKind = "nbl-pool";
constexpr const char* kListKind = "nbl";
constexpr const char* kMdlKind = "mdl";
constexpr ULONG kMdlTag = 0x6c444d4e;      // "NMDl"
constexpr ULONG kRetreatTag = 0x7452444e;  // "NDRt"

// Gives null when there is no NDIS host. Callers that already got a pool through find_pool for the
// same call dereference the result directly.
host::NdisObjects* objects(const char* call) {
    host::NdisHost* host = host::require_ndis_host(call);
    return host != nullptr ? &host->objects() : nullptr;
}

// Pools are keyed by the address of their NblPoolObject, which is the handle callers hold. Freed
// or unknown handles are reported and give null.
host::NblPoolObject* find_pool(const char* call, NDIS_HANDLE handle) {
    host::NdisObjects* all = objects(call);
    if (all == nullptr) return nullptr;
    auto it = all->pools.find(handle);
    if (it == all->pools.end()) {
        machine().violation(call, "not a live NET_BUFFER_LIST pool");
        return nullptr;
    }
    return it->second.get();
}

// The MDL and offset holding the byte `offset` bytes into the chain; false when the chain is shorter.
bool locate(MDL* chain, ULONG offset, MDL*& mdl, ULONG& within) {
    // distinct_links counts the distinct MDLs reachable from chain, so taking more links than that
    // means the chain loops, and the walk stops. Example: with A(100 bytes) then B(50), offset 120
    // skips A, leaves 20, and returns B with within 20. Offset 150 or more returns false.
    bool loops = false;
    const std::size_t distinct = host::distinct_links(chain, loops);
    std::size_t walked = 0;
    for (MDL* m = chain; m != nullptr; m = m->Next) {
        if (walked++ == distinct) return false;  // came back to an MDL already walked
        if (offset < m->ByteCount) {
            mdl = m;
            within = offset;
            return true;
        }
        offset -= m->ByteCount;
    }
    return false;
}

// Points CurrentMdl/CurrentMdlOffset at the data start that DataOffset names.
void set_current(NET_BUFFER* nb) {
    MDL* mdl = nullptr;
    ULONG within = 0;
    if (locate(nb->MdlChain, nb->DataOffset, mdl, within)) {
        nb->CurrentMdl = mdl;
        nb->CurrentMdlOffset = within;
        return;
    }
    // Data start at the very end of the chain (no data): the last MDL, past its end.
    MDL* last = nb->MdlChain;
    ULONG before = 0;
    // Sums the byte counts of every MDL before the last. Example: A(100) then B(50) with
    // DataOffset 150 gives CurrentMdl B at offset 50. An empty chain gives null and 0.
    while (last != nullptr && last->Next != nullptr) {
        before += last->ByteCount;
        last = last->Next;
    }
    nb->CurrentMdl = last;
    nb->CurrentMdlOffset = last != nullptr ? nb->DataOffset - before : 0;
}

// The system address of an MDL's bytes, mapping it when needed; null when the mapping fails.
UCHAR* system_address(MDL* mdl) {
    return static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
}

// Copies `length` bytes at `offset` into the NET_BUFFER's data, to or from `host_bytes`. RESOURCES when a mapping
// fails, INVALID_LENGTH when the MDL chain is shorter than the data claims.
NDIS_STATUS transfer(NET_BUFFER* nb, ULONG offset, ULONG length, UCHAR* host_bytes, bool into_net_buffer) {
    MDL* mdl = nullptr;
    ULONG within = 0;
    // A zero-length transfer succeeds without locating, so it works even when the data starts at
    // the chain's end, where locate fails.
    if (length == 0) return NDIS_STATUS_SUCCESS;
    // offset counts from the data start, so the chain position is DataOffset + offset.
    if (!locate(nb->MdlChain, nb->DataOffset + offset, mdl, within)) return NDIS_STATUS_INVALID_LENGTH;
    ULONG done = 0;
    while (done < length) {
        // Running out of MDLs before length bytes gives INVALID_LENGTH; bytes already copied stay
        // copied.
        if (mdl == nullptr) return NDIS_STATUS_INVALID_LENGTH;
        // Example: at within 30 in a 100-byte MDL with 120 bytes wanted, 70 bytes come from this
        // MDL and 50 from the start of the next. An MDL with ByteCount 0 gives take 0 and is
        // skipped without mapping.
        const ULONG take = std::min(mdl->ByteCount - within, length - done);
        if (take != 0) {
            UCHAR* base = system_address(mdl);
            if (base == nullptr) return NDIS_STATUS_RESOURCES;
            if (into_net_buffer)
                std::memcpy(base + within, host_bytes + done, take);
            else
                std::memcpy(host_bytes + done, base + within, take);
        }
        done += take;
        mdl = mdl->Next;
        within = 0;
    }
    return NDIS_STATUS_SUCCESS;
}

NET_BUFFER_LIST* allocate_list(const char* call, NDIS_HANDLE pool_handle, bool with_net_buffer, MDL* mdl_chain,
                               ULONG data_offset, SIZE_T data_length) {
    if (!irql_at_most(call, DISPATCH_LEVEL)) return nullptr;
    host::NblPoolObject* pool = find_pool(call, pool_handle);
    if (pool == nullptr) return nullptr;
    // DataLength is a ULONG, so a SIZE_T length above 0xFFFFFFFF cannot be stored and is refused
    // rather than truncated.
    if (data_length > 0xFFFFFFFFu) {
        machine().violation(call, "data length does not fit a NET_BUFFER");
        return nullptr;
    }
    // Two configured failures can refuse the list, one for this call and one for the pool's tag;
    // either returns null before anything is created.
    if (machine().faults().should_fail_call(call)) return nullptr;
    if (machine().faults().should_fail_allocation(pool->parameters.PoolTag)) return nullptr;
    // objects cannot be null here, because find_pool just succeeded through the same host.
    host::NdisObjects& all = *objects(call);
    host::NblObject& list = all.new_list(host::NblOrigin::Pool);
    list.pool = pool;
    NET_BUFFER_LIST* nbl = list.nbl.get();
    nbl->NdisPoolHandle = pool_handle;
    if (with_net_buffer) {
        list.net_buffers.push_back(std::make_unique<NET_BUFFER>());
        NET_BUFFER* nb = list.net_buffers.back().get();
        nb->MdlChain = mdl_chain;
        nb->DataOffset = data_offset;
        nb->DataLength = static_cast<ULONG>(data_length);
        nb->NdisPoolHandle = pool_handle;
        // CurrentMdl and CurrentMdlOffset are derived from DataOffset at once, so
        // NdisGetDataBuffer's consistency check holds from the start.
        set_current(nb);
        nbl->FirstNetBuffer = nb;
    }
    // The list is counted in the ledger under the pool's tag and in the pool's live_lists, which
    // NdisFreeNetBufferListPool checks; release_list undoes both.
    machine().ledger().add(nbl, sizeof(NET_BUFFER_LIST), pool->parameters.PoolTag, kListKind);
    ++pool->live_lists;
    return nbl;
}

void release_list(host::NdisObjects& all, NET_BUFFER_LIST* nbl, host::NblObject& list) {
    machine().ledger().remove(nbl, kListKind);
    // pool is null once NdisFreeNetBufferListPool has detached the list. The live_lists > 0 test
    // keeps the count from wrapping below zero.
    if (list.pool != nullptr && list.pool->live_lists > 0) --list.pool->live_lists;
    // owned_mdls holds the MDLs made for this list, such as a fragment's pieces and headroom; they
    // are freed along with it.
    for (MDL* mdl : list.owned_mdls) all.free_mdl(mdl);
    list.owned_mdls.clear();
    all.free_list(nbl);
}

}  // namespace

// ---- MDLs ----

PVOID MmMapLockedPagesSpecifyCache(MDL* MemoryDescriptorList, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE CacheType,
                                   PVOID RequestedAddress, ULONG BugCheckOnFailure, ULONG Priority) {
    UNREFERENCED_PARAMETER(CacheType);
    UNREFERENCED_PARAMETER(Priority);
    constexpr const char* kCall = "MmMapLockedPagesSpecifyCache";
    if (!irql_at_most(kCall, DISPATCH_LEVEL)) return nullptr;
    if (MemoryDescriptorList == nullptr) {
        machine().violation(kCall, "null MDL");
        return nullptr;
    }
    // Other modes, or a requested address, are reported, but the mapping still proceeds as a
    // kernel-mode mapping at the MDL's address.
    if (AccessMode != KernelMode || RequestedAddress != nullptr)
        machine().violation(kCall, "only kernel-mode mappings at an address of the system's choosing are offered");
    MDL* mdl = MemoryDescriptorList;
    // An MDL that is already mapped, or that lies over nonpaged pool, returns its MappedSystemVa
    // without a new mapping and without any chance of a configured failure.
    if ((mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0) return mdl->MappedSystemVa;
    if (machine().faults().should_fail_call(kCall)) {
        // A failure with BugCheckOnFailure set is reported as a violation, and null is still
        // returned.
        if (BugCheckOnFailure != 0) machine().violation(kCall, "mapping failed with BugCheckOnFailure set");
        return nullptr;
    }
    // The mapping is the MDL's own virtual address; flagging it mapped makes later calls return it
    // at once.
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
}

MDL* NdisAllocateMdl(NDIS_HANDLE NdisHandle, PVOID VirtualAddress, ULONG Length) {
    constexpr const char* kCall = "NdisAllocateMdl";
    if (!irql_at_most(kCall, DISPATCH_LEVEL)) return nullptr;
    host::NdisHost* host = host::require_ndis_host(kCall);
    if (host == nullptr) return nullptr;
    auto owner = host::require_owner(*host, kCall, NdisHandle);
    if (!owner) return nullptr;
    // A zero Length may come with a null address; any other length must describe memory.
    if (VirtualAddress == nullptr && Length != 0) {
        machine().violation(kCall, "null address");
        return nullptr;
    }
    if (machine().faults().should_fail_call(kCall)) return nullptr;
    MDL* mdl = host->objects().new_mdl(host::MdlOrigin::Driver, *owner, VirtualAddress, Length, true);
    // The ledger records the MDL under its described Length, and NdisFreeMdl or IoFreeMdl removes
    // it.
    machine().ledger().add(mdl, Length, kMdlTag, kMdlKind);
    return mdl;
}

namespace {
void free_driver_mdl(const char* call, MDL* mdl) {
    irql_at_most(call, DISPATCH_LEVEL);
    host::NdisObjects* all = objects(call);
    if (all == nullptr) return;
    auto it = all->mdls.find(mdl);
    // A null MDL is rejected with the same message as an unknown one.
    if (mdl == nullptr || it == all->mdls.end()) {
        machine().violation(call, "not a live MDL (never allocated, or already freed)");
        return;
    }
    // MDLs made for lists and retreats are freed by release_list and
    // NdisAdvanceNetBufferDataStart. Freeing one here is reported and leaves it live.
    if (it->second->origin != host::MdlOrigin::Driver) {
        machine().violation(call, "the MDL belongs to NDIS (a list or a retreat), not to the driver");
        return;
    }
    machine().ledger().remove(mdl, kMdlKind);
    all->free_mdl(mdl);
}
}  // namespace

// NdisFreeMdl and IoFreeMdl share free_driver_mdl's checks, so either frees an MDL from
// NdisAllocateMdl.
void NdisFreeMdl(MDL* Mdl) { free_driver_mdl("NdisFreeMdl", Mdl); }
void IoFreeMdl(MDL* Mdl) { free_driver_mdl("IoFreeMdl", Mdl); }

// ---- pools and lists ----

NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE NdisHandle, NET_BUFFER_LIST_POOL_PARAMETERS* Parameters) {
    constexpr const char* kCall = "NdisAllocateNetBufferListPool";
    if (!irql_at_most(kCall, DISPATCH_LEVEL)) return nullptr;
    host::NdisHost* host = host::require_ndis_host(kCall);
    if (host == nullptr) return nullptr;
    auto owner = host::require_owner(*host, kCall, NdisHandle);
    if (!owner) return nullptr;
    // Only revision 1 with the default object type is accepted; a Size larger than the revision-1
    // size also passes.
    if (Parameters == nullptr || Parameters->Header.Type != NDIS_OBJECT_TYPE_DEFAULT ||
        Parameters->Header.Revision != NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 ||
        Parameters->Header.Size < NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1) {
        machine().violation(kCall, "pool parameters need header 0x80/1/16");
        return nullptr;
    }
    if (Parameters->ContextSize != 0 || Parameters->DataSize != 0) {
        machine().violation(kCall, "context areas and pool data buffers are not offered by the stand-in");
        return nullptr;
    }
    if (machine().faults().should_fail_call(kCall)) return nullptr;
    if (machine().faults().should_fail_allocation(Parameters->PoolTag)) return nullptr;
    // The pool keeps its own copy of the parameters, so later changes to the caller's struct have
    // no effect. The handle is the pool object's address.
    auto pool = std::make_unique<host::NblPoolObject>();
    pool->parameters = *Parameters;
    pool->owner = *owner;
    const void* handle = pool.get();
    machine().ledger().add(handle, sizeof(host::NblPoolObject), Parameters->PoolTag, kPoolKind);
    host->objects().pools[handle] = std::move(pool);
    return const_cast<void*>(handle);
}

void NdisFreeNetBufferListPool(NDIS_HANDLE PoolHandle) {
    constexpr const char* kCall = "NdisFreeNetBufferListPool";
    irql_at_most(kCall, DISPATCH_LEVEL);
    host::NblPoolObject* pool = find_pool(kCall, PoolHandle);
    if (pool == nullptr) return;
    host::NdisObjects& all = *objects(kCall);
    // Lists still live are reported, then detached from the pool. This way release_list, when
    // those lists are freed later, does not touch the erased pool; the check walks every live
    // list.
    if (pool->live_lists != 0) {
        machine().violation(kCall, "pool '" + host::tag_text(pool->parameters.PoolTag) + "' freed with " +
                                       std::to_string(pool->live_lists) + " list(s) still allocated from it");
        for (auto& [nbl, list] : all.lists)
            if (list->pool == pool) list->pool = nullptr;
    }
    machine().ledger().remove(PoolHandle, kPoolKind);
    all.pools.erase(PoolHandle);
}

NET_BUFFER_LIST* NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize,
                                                       USHORT ContextBackFill, MDL* MdlChain, ULONG DataOffset,
                                                       SIZE_T DataLength) {
    constexpr const char* kCall = "NdisAllocateNetBufferAndNetBufferList";
    if (ContextSize != 0 || ContextBackFill != 0) {
        machine().violation(kCall, "context areas are not offered by the stand-in");
        return nullptr;
    }
    // Unknown pool handles pass this check silently and are reported by find_pool inside
    // allocate_list.
    if (host::NdisObjects* all = objects(kCall)) {
        auto it = all->pools.find(PoolHandle);
        if (it != all->pools.end() && !it->second->parameters.fAllocateNetBuffer) {
            machine().violation(kCall, "the pool was made without fAllocateNetBuffer");
            return nullptr;
        }
    }
    return allocate_list(kCall, PoolHandle, true, MdlChain, DataOffset, DataLength);
}

NET_BUFFER_LIST* NdisAllocateNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize, USHORT ContextBackFill) {
    constexpr const char* kCall = "NdisAllocateNetBufferList";
    if (ContextSize != 0 || ContextBackFill != 0) {
        machine().violation(kCall, "context areas are not offered by the stand-in");
        return nullptr;
    }
    return allocate_list(kCall, PoolHandle, false, nullptr, 0, 0);
}

void NdisFreeNetBufferList(NET_BUFFER_LIST* NetBufferList) {
    constexpr const char* kCall = "NdisFreeNetBufferList";
    irql_at_most(kCall, DISPATCH_LEVEL);
    host::NdisHost* host = host::require_ndis_host(kCall);
    if (host == nullptr) return;
    host::NdisObjects& all = host->objects();
    auto it = all.lists.find(NetBufferList);
    if (NetBufferList == nullptr || it == all.lists.end()) {
        machine().violation(kCall, "not a live list from a pool (never allocated, or already freed)");
        return;
    }
    host::NblObject& list = *it->second;
    // Lists NDIS sent go back through NdisMSendNetBufferListsComplete, and fragments through
    // NdisFreeFragmentNetBufferList so the parent's count drops. Either mistake is reported and
    // the list stays live.
    if (list.origin == host::NblOrigin::HostSend) {
        machine().violation(kCall, "the list was sent by NDIS; the miniport completes it, it does not free it");
        return;
    }
    if (list.origin == host::NblOrigin::Fragment) {
        machine().violation(kCall, "a fragment list is freed with NdisFreeFragmentNetBufferList");
        return;
    }
    bool is_send = false;
    // A list the host still holds from an indication is reported, naming the holding adapter, and
    // the free still goes ahead.
    if (host::Adapter* holder = host::NdisCalls::take_list_held_by_ndis(*host, NetBufferList, is_send))
        machine().violation(kCall, "the list was freed while NDIS holds it (indicated to " + holder->name() +
                                       "'s protocols and not yet returned)");
    // ChildRefCount rises with each fragment made from this list and falls as each is freed.
    // Freeing with live fragments is reported, but the free still happens.
    if (NetBufferList->ChildRefCount > 0)
        machine().violation(kCall, "the list was freed while " + std::to_string(NetBufferList->ChildRefCount) +
                                       " fragment list(s) made from it are live");
    release_list(all, NetBufferList, list);
}

NET_BUFFER_LIST* NdisAllocateFragmentNetBufferList(NET_BUFFER_LIST* OriginalNetBufferList,
                                                   NDIS_HANDLE NetBufferListPool, NDIS_HANDLE NetBufferPool,
                                                   ULONG StartOffset, ULONG MaximumLength, ULONG DataOffsetDelta,
                                                   ULONG DataBackFill, ULONG AllocateFragmentFlags) {
    UNREFERENCED_PARAMETER(NetBufferPool);
    UNREFERENCED_PARAMETER(AllocateFragmentFlags);
    constexpr const char* kCall = "NdisAllocateFragmentNetBufferList";
    if (!irql_at_most(kCall, DISPATCH_LEVEL)) return nullptr;
    host::NdisHost* host = host::require_ndis_host(kCall);
    if (host == nullptr) return nullptr;
    if (OriginalNetBufferList == nullptr) {
        machine().violation(kCall, "null original list");
        return nullptr;
    }
    // NetBufferPool and AllocateFragmentFlags are ignored; the fragment and all its NET_BUFFERs
    // belong to NetBufferListPool.
    host::NblPoolObject* pool = find_pool(kCall, NetBufferListPool);
    if (pool == nullptr) return nullptr;
    if (machine().faults().should_fail_call(kCall)) return nullptr;
    if (machine().faults().should_fail_allocation(pool->parameters.PoolTag)) return nullptr;

    host::NdisObjects& all = host->objects();
    // The fragment list exists before its contents are known, so every failure path below must
    // undo it through abandon.
    host::NblObject& fragment = all.new_list(host::NblOrigin::Fragment);
    fragment.pool = pool;
    fragment.fragment_delta = DataOffsetDelta;
    fragment.parent = OriginalNetBufferList;
    NET_BUFFER_LIST* nbl = fragment.nbl.get();
    const host::OwnerRef owner = pool->owner;
    // abandon frees the fragment's MDLs and list without touching the ledger, live_lists or the
    // parent, because those are updated only once the fragment is complete.
    auto abandon = [&] {
        for (MDL* mdl : fragment.owned_mdls) all.free_mdl(mdl);
        all.free_list(nbl);
        return nullptr;
    };

    NET_BUFFER* previous = nullptr;
    // seen catches a NET_BUFFER chain that loops back on itself.
    std::set<const NET_BUFFER*> seen;
    for (NET_BUFFER* original = OriginalNetBufferList->FirstNetBuffer; original != nullptr; original = original->Next) {
        if (!seen.insert(original).second) {
            machine().violation(kCall, "the original list's NET_BUFFER chain loops");
            return abandon();
        }
        // A StartOffset equal to DataLength is allowed and gives no pieces for that NET_BUFFER.
        if (StartOffset > original->DataLength) {
            machine().violation(kCall, "StartOffset " + std::to_string(StartOffset) + " lies beyond a NET_BUFFER of " +
                                           std::to_string(original->DataLength) + " bytes");
            return abandon();
        }
        ULONG remaining = original->DataLength - StartOffset;
        // position is an offset into the original's MDL chain: its DataOffset plus StartOffset,
        // advanced by each piece.
        ULONG position = original->DataOffset + StartOffset;
        while (remaining > 0) {
            // MaximumLength 0 means no limit. Example: 3000 bytes from StartOffset 0 with
            // MaximumLength 1400 give pieces of 1400, 1400 and 200, each in its own NET_BUFFER.
            const ULONG piece = MaximumLength != 0 ? std::min(MaximumLength, remaining) : remaining;
            fragment.net_buffers.push_back(std::make_unique<NET_BUFFER>());
            NET_BUFFER* nb = fragment.net_buffers.back().get();
            MDL* tail = nullptr;
            // append links each new MDL to the end of this NET_BUFFER's chain and records it in
            // owned_mdls, so abandon or release_list frees it.
            auto append = [&](MDL* mdl) {
                fragment.owned_mdls.push_back(mdl);
                if (tail != nullptr)
                    tail->Next = mdl;
                else
                    nb->MdlChain = mdl;
                tail = mdl;
            };
            // Fresh room in front of the piece for the headers the miniport writes.
            if (DataOffsetDelta + DataBackFill != 0)
                append(all.new_mdl_with_memory(host::MdlOrigin::Internal, owner, DataOffsetDelta + DataBackFill));
            // The piece itself: partial MDLs over the original's memory.
            MDL* source = nullptr;
            ULONG within = 0;
            // locate is run afresh on the original chain from position for each piece.
            if (!locate(original->MdlChain, position, source, within)) {
                machine().violation(kCall, "a NET_BUFFER's MDL chain is shorter than its data");
                return abandon();
            }
            ULONG left = piece;
            while (left > 0) {
                if (source == nullptr) {
                    machine().violation(kCall, "a NET_BUFFER's MDL chain is shorter than its data");
                    return abandon();
                }
                const ULONG take = std::min(source->ByteCount - within, left);
                if (take != 0) {
                    auto* address = static_cast<UCHAR*>(MmGetMdlVirtualAddress(source)) + within;
                    MDL* part = all.new_mdl(host::MdlOrigin::Internal, owner, address, take, false);
                    // The partial MDL keeps the source's mapped and nonpaged bits and adds
                    // MDL_PARTIAL. When mapped, its MappedSystemVa points within bytes into the
                    // source's mapping, so the fragment shares the original's bytes rather than
                    // copying them.
                    part->MdlFlags = static_cast<USHORT>(
                        (source->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) | MDL_PARTIAL);
                    part->MappedSystemVa = (part->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
                                               ? static_cast<UCHAR*>(source->MappedSystemVa) + within
                                               : nullptr;
                    append(part);
                }
                left -= take;
                source = source->Next;
                within = 0;
            }
            // Example: DataOffsetDelta 14, DataBackFill 2 and a 1400-byte piece give a 16-byte MDL
            // first, DataOffset 2 and DataLength 1414. The data thus opens with 14 fresh bytes
            // followed by the piece.
            nb->DataOffset = DataBackFill;
            nb->DataLength = DataOffsetDelta + piece;
            nb->NdisPoolHandle = NetBufferListPool;
            set_current(nb);
            if (previous != nullptr)
                previous->Next = nb;
            else
                nbl->FirstNetBuffer = nb;
            previous = nb;
            remaining -= piece;
            position += piece;
        }
    }
    if (nbl->FirstNetBuffer == nullptr) return abandon();  // nothing past StartOffset to split
    nbl->ParentNetBufferList = OriginalNetBufferList;
    nbl->NdisPoolHandle = NetBufferListPool;
    // The parent link and the parent's ChildRefCount are set only on success, pairing with the
    // decrement in NdisFreeFragmentNetBufferList.
    nbl->SourceHandle = OriginalNetBufferList->SourceHandle;
    ++OriginalNetBufferList->ChildRefCount;
    machine().ledger().add(nbl, sizeof(NET_BUFFER_LIST), pool->parameters.PoolTag, kListKind);
    ++pool->live_lists;
    return nbl;
}

void NdisFreeFragmentNetBufferList(NET_BUFFER_LIST* FragmentNetBufferList, ULONG DataOffsetDelta,
                                   ULONG FreeFragmentFlags) {
    UNREFERENCED_PARAMETER(FreeFragmentFlags);
    constexpr const char* kCall = "NdisFreeFragmentNetBufferList";
    irql_at_most(kCall, DISPATCH_LEVEL);
    host::NdisObjects* all = objects(kCall);
    if (all == nullptr) return;
    auto it = all->lists.find(FragmentNetBufferList);
    if (FragmentNetBufferList == nullptr || it == all->lists.end()) {
        machine().violation(kCall, "not a live list (never allocated, or already freed)");
        return;
    }
    host::NblObject& list = *it->second;
    if (list.origin != host::NblOrigin::Fragment) {
        machine().violation(kCall, "not a fragment list");
        return;
    }
    // A DataOffsetDelta different from the one used at allocation is reported, but the list is
    // freed anyway.
    if (DataOffsetDelta != list.fragment_delta)
        machine().violation(kCall, "freed with DataOffsetDelta " + std::to_string(DataOffsetDelta) +
                                       "; it was made with " + std::to_string(list.fragment_delta));
    // The parent is written only while it is still a live list, so a parent freed first is left
    // alone.
    if (list.parent != nullptr && all->lists.count(list.parent) != 0 && list.parent->ChildRefCount > 0)
        --list.parent->ChildRefCount;
    release_list(*all, FragmentNetBufferList, list);
}

// ---- data access ----

NDIS_STATUS NdisCopyFromNetBufferToNetBuffer(NET_BUFFER* Destination, ULONG DestinationOffset, ULONG BytesToCopy,
                                             NET_BUFFER* Source, ULONG SourceOffset, ULONG* BytesCopied) {
    constexpr const char* kCall = "NdisCopyFromNetBufferToNetBuffer";
    if (BytesCopied == nullptr || Destination == nullptr || Source == nullptr) {
        machine().violation(kCall, "null argument");
        return NDIS_STATUS_FAILURE;
    }
    *BytesCopied = 0;
    irql_at_most(kCall, DISPATCH_LEVEL);
    // An offset at or past DataLength leaves no room. Example: BytesToCopy 100, source DataLength
    // 60 and SourceOffset 20 give source room 40; with destination room 80 the count is 40.
    const ULONG source_room = SourceOffset < Source->DataLength ? Source->DataLength - SourceOffset : 0;
    const ULONG destination_room =
        DestinationOffset < Destination->DataLength ? Destination->DataLength - DestinationOffset : 0;
    const ULONG count = std::min({BytesToCopy, source_room, destination_room});
    // All bytes are read into a temporary buffer first. The destination is written only after the
    // whole read succeeds, and overlapping source and destination still copy the original bytes.
    std::vector<UCHAR> bytes(count);
    NDIS_STATUS status = transfer(Source, SourceOffset, count, bytes.data(), false);
    if (status == NDIS_STATUS_SUCCESS) status = transfer(Destination, DestinationOffset, count, bytes.data(), true);
    // A short MDL chain is reported and becomes FAILURE, while a failed mapping keeps its
    // RESOURCES status. BytesCopied stays 0 on any failure.
    if (status == NDIS_STATUS_INVALID_LENGTH) {
        machine().violation(kCall, "a NET_BUFFER's MDL chain is shorter than its data");
        return NDIS_STATUS_FAILURE;
    }
    if (status != NDIS_STATUS_SUCCESS) return status;
    *BytesCopied = count;
    return NDIS_STATUS_SUCCESS;
}

PVOID NdisGetDataBuffer(NET_BUFFER* NetBuffer, ULONG BytesNeeded, PVOID Storage, ULONG AlignMultiple,
                        ULONG AlignOffset) {
    constexpr const char* kCall = "NdisGetDataBuffer";
    irql_at_most(kCall, DISPATCH_LEVEL);
    if (NetBuffer == nullptr) {
        machine().violation(kCall, "null NET_BUFFER");
        return nullptr;
    }
    // Example: AlignMultiple 4 with AlignOffset 2 asks for an address whose remainder mod 4 is 2.
    // A multiple of 0 or 6, or an offset of 4 with multiple 4, is refused.
    if (AlignMultiple == 0 || (AlignMultiple & (AlignMultiple - 1)) != 0 || AlignOffset >= AlignMultiple) {
        machine().violation(kCall, "alignment must be a power of two with a smaller offset");
        return nullptr;
    }
    if (NetBuffer->DataLength < BytesNeeded) return nullptr;
    MDL* start = nullptr;
    ULONG within = 0;
    // A mismatch between CurrentMdl/CurrentMdlOffset and DataOffset is reported, and the call goes
    // on from the position locate found.
    if (locate(NetBuffer->MdlChain, NetBuffer->DataOffset, start, within) &&
        (start != NetBuffer->CurrentMdl || within != NetBuffer->CurrentMdlOffset))
        machine().violation(kCall, "CurrentMdl and CurrentMdlOffset do not match DataOffset");
    // A failed locate means the data starts at the chain's end, which can satisfy only a request
    // for zero bytes.
    if (start == nullptr) return BytesNeeded == 0 ? Storage : nullptr;
    // A pointer into the MDL is returned only when all BytesNeeded lie in the start MDL and the
    // address meets the alignment; otherwise the bytes are copied into Storage.
    if (start->ByteCount - within >= BytesNeeded) {
        UCHAR* base = system_address(start);
        if (base == nullptr) return nullptr;
        UCHAR* data = base + within;
        if (reinterpret_cast<ULONG_PTR>(data) % AlignMultiple == AlignOffset) return data;
    }
    if (Storage == nullptr) return nullptr;
    if (transfer(NetBuffer, 0, BytesNeeded, static_cast<UCHAR*>(Storage), false) != NDIS_STATUS_SUCCESS) return nullptr;
    return Storage;
}

void NdisAdvanceNetBufferDataStart(NET_BUFFER* NetBuffer, ULONG DataOffsetDelta, BOOLEAN FreeMdl,
                                   NET_BUFFER_FREE_MDL_HANDLER FreeMdlHandler) {
    constexpr const char* kCall = "NdisAdvanceNetBufferDataStart";
    irql_at_most(kCall, DISPATCH_LEVEL);
    if (NetBuffer == nullptr) {
        machine().violation(kCall, "null NET_BUFFER");
        return;
    }
    // An over-long advance is reported and clamped to the data length, leaving zero bytes of data.
    if (DataOffsetDelta > NetBuffer->DataLength) {
        machine().violation(kCall, "advance of " + std::to_string(DataOffsetDelta) + " bytes past the " +
                                       std::to_string(NetBuffer->DataLength) + " bytes of data");
        DataOffsetDelta = NetBuffer->DataLength;
    }
    NetBuffer->DataOffset += DataOffsetDelta;
    NetBuffer->DataLength -= DataOffsetDelta;
    set_current(NetBuffer);
    if (FreeMdl == FALSE) return;
    // MDLs a retreat added that now lie wholly before the data go away again.
    host::NdisObjects* all = objects(kCall);
    if (all == nullptr) return;
    // Leading MDLs that lie wholly before the data are dropped. Retreat MDLs are freed here and
    // others only through FreeMdlHandler; without a handler the loop stops at the first other MDL,
    // keeping it and everything after.
    while (NetBuffer->MdlChain != nullptr && NetBuffer->MdlChain != NetBuffer->CurrentMdl) {
        MDL* first = NetBuffer->MdlChain;
        auto it = all->mdls.find(first);
        const bool retreat = it != all->mdls.end() && it->second->origin == host::MdlOrigin::Retreat;
        if (!retreat && FreeMdlHandler == nullptr) break;
        NetBuffer->MdlChain = first->Next;
        // This keeps DataOffset relative to the new chain head. Example: dropping a 64-byte
        // retreat MDL with DataOffset 70 leaves DataOffset 6 in the next MDL.
        NetBuffer->DataOffset -= first->ByteCount;
        if (retreat) {
            machine().ledger().remove(first, kMdlKind);
            all->free_mdl(first);
        } else {
            FreeMdlHandler(first);
        }
    }
    set_current(NetBuffer);
}

NDIS_STATUS NdisRetreatNetBufferDataStart(NET_BUFFER* NetBuffer, ULONG DataOffsetDelta, ULONG DataBackFill,
                                          NET_BUFFER_ALLOCATE_MDL_HANDLER AllocateMdlHandler) {
    constexpr const char* kCall = "NdisRetreatNetBufferDataStart";
    irql_at_most(kCall, DISPATCH_LEVEL);
    if (NetBuffer == nullptr) {
        machine().violation(kCall, "null NET_BUFFER");
        return NDIS_STATUS_FAILURE;
    }
    // Unused room before the data is used first, with no allocation.
    if (NetBuffer->DataOffset >= DataOffsetDelta) {
        NetBuffer->DataOffset -= DataOffsetDelta;
        NetBuffer->DataLength += DataOffsetDelta;
        set_current(NetBuffer);
        return NDIS_STATUS_SUCCESS;
    }
    // Not enough unused room: a new MDL in front supplies the rest (and DataBackFill more for later retreats).
    host::NdisHost* host = host::require_ndis_host(kCall);
    if (host == nullptr) return NDIS_STATUS_FAILURE;
    if (machine().faults().should_fail_call(kCall)) return NDIS_STATUS_RESOURCES;
    // Example: DataOffset 4, DataOffsetDelta 14 and DataBackFill 32 give needed 10 and size 42.
    // The new MDL goes in front with DataOffset 32, so the data starts 10 bytes before its end,
    // runs through the old chain's 4 spare bytes, and grows by 14.
    const ULONG needed = DataOffsetDelta - NetBuffer->DataOffset;
    ULONG size = needed + DataBackFill;
    MDL* mdl = nullptr;
    if (AllocateMdlHandler != nullptr) {
        // The handler may change size; no MDL, or one shorter than needed, gives RESOURCES. Its
        // MDL is neither in the ledger nor of Retreat origin, so NdisAdvanceNetBufferDataStart
        // frees it only through a FreeMdlHandler.
        mdl = AllocateMdlHandler(&size);
        if (mdl == nullptr || size < needed) return NDIS_STATUS_RESOURCES;
    } else {
        // Retreat origin and kRetreatTag mark this MDL so that NdisAdvanceNetBufferDataStart frees
        // it, and takes it out of the ledger, once the data moves past it.
        mdl = host->objects().new_mdl_with_memory(
            host::MdlOrigin::Retreat, host::OwnerRef{host->current_adapter(), host->current_driver()}, size);
        machine().ledger().add(mdl, size, kRetreatTag, kMdlKind);
    }
    mdl->Next = NetBuffer->MdlChain;
    NetBuffer->MdlChain = mdl;
    NetBuffer->DataOffset = size - needed;
    NetBuffer->DataLength += DataOffsetDelta;
    set_current(NetBuffer);
    return NDIS_STATUS_SUCCESS;
}

// ---- sends and receives ----

void NdisMSendNetBufferListsComplete(NDIS_HANDLE MiniportAdapterHandle, NET_BUFFER_LIST* NetBufferLists,
                                     ULONG SendCompleteFlags) {
    constexpr const char* kCall = "NdisMSendNetBufferListsComplete";
    irql_at_most(kCall, DISPATCH_LEVEL);
    // The lists and flags go to the host unchecked, to be completed for this adapter.
    if (host::Adapter* adapter = host::require_adapter(kCall, MiniportAdapterHandle))
        host::NdisCalls::complete_sends(*adapter, NetBufferLists, SendCompleteFlags);
}

void NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE MiniportAdapterHandle, NET_BUFFER_LIST* NetBufferLists,
                                        NDIS_PORT_NUMBER PortNumber, ULONG NumberOfNetBufferLists,
                                        ULONG ReceiveFlags) {
    constexpr const char* kCall = "NdisMIndicateReceiveNetBufferLists";
    // hold_point runs before the IRQL and handle checks, so it is reached even on a call that is
    // then reported.
    machine().hold_point(kCall);
    irql_at_most(kCall, DISPATCH_LEVEL);
    if (host::Adapter* adapter = host::require_adapter(kCall, MiniportAdapterHandle))
        host::NdisCalls::indicate_receives(*adapter, NetBufferLists, PortNumber, NumberOfNetBufferLists,
                                           ReceiveFlags);
}
