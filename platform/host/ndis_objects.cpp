// NDIS objects of the host: what each owner still holds, host-made lists and MDLs, and reading a NET_BUFFER's data.
#include "host/ndis_objects.h"

#include <cstring>

#include "host/ndis_host.h"

namespace host {

namespace {

// An adapter owner matches only objects made under that adapter; a driver owner matches only
// objects with no adapter and the same driver. A driver's check therefore leaves out objects held
// through its adapters, which are checked against each adapter instead.
bool owned_by(const OwnerRef& object, const OwnerRef& owner) {
    if (owner.adapter != nullptr) return object.adapter == owner.adapter;
    return object.adapter == nullptr && object.driver == owner.driver;
}

}  // namespace

// Only MDLs given their own memory registered a valid range. MDLs that describe a caller's address
// keep `memory` empty and have nothing to remove.
MdlObject::~MdlObject() {
    if (memory.empty()) return;
    if (Machine* machine = Machine::current_or_null()) machine->remove_valid_range(memory.data());
}

bool NdisObjects::timer_function_running() const {
    for (const auto& [handle, timer] : timers)
        if (timer->running) return true;
    return false;
}

// Walks each map in turn, so lines come grouped by kind. Only Driver-origin MDLs are listed,
// because Internal and Retreat MDLs are made by the host rather than held by the owner.
std::vector<std::string> NdisObjects::live_of(const OwnerRef& owner) const {
    std::vector<std::string> lines;
    for (const auto& [handle, timer] : timers)
        if (owned_by(timer->owner, owner))
            lines.push_back("timer tag '" + tag_text(timer->characteristics.AllocationTag) + "'" +
                            (timer->event ? " (armed)" : ""));
    for (const auto& [handle, item] : work_items)
        if (owned_by(item->owner, owner))
            lines.push_back(std::string("I/O work item") + (item->event ? " (queued)" : ""));
    for (const auto& [handle, pool] : pools)
        if (owned_by(pool->owner, owner))
            lines.push_back("NET_BUFFER_LIST pool tag '" + tag_text(pool->parameters.PoolTag) + "' with " +
                            std::to_string(pool->live_lists) + " live list(s)");
    for (const auto& [mdl, object] : mdls)
        if (object->origin == MdlOrigin::Driver && owned_by(object->owner, owner))
            lines.push_back("MDL of " + std::to_string(object->mdl->ByteCount) + " bytes");
    for (const auto& [handle, config] : configs)
        if (owned_by(config->owner, owner)) lines.push_back("configuration handle (NdisCloseConfiguration not called)");
    for (const auto& [handle, file] : files)
        if (owned_by(file->owner, owner))
            lines.push_back("file '" + file->name + "'" + (file->mapped ? " (mapped)" : " (open)"));
    return lines;
}

// Queued timer and work-item events are cancelled before the maps are cleared, so the machine
// never fires an event for an object that no longer exists. Mapped file data leaves the valid
// ranges before its vector is freed.
void NdisObjects::drop_all(Machine& machine) {
    for (auto& [handle, timer] : timers)
        if (timer->event) machine.cancel(*timer->event);
    for (auto& [handle, item] : work_items)
        if (item->event) machine.cancel(*item->event);
    for (auto& [handle, file] : files)
        if (file->mapped && !file->data.empty()) machine.remove_valid_range(file->data.data());
    spare_lists_.clear();
    spare_mdls_.clear();
    spare_net_buffers_.clear();
    lists.clear();
    mdls.clear();
    timers.clear();
    work_items.clear();
    pools.clear();
    configs.clear();
    files.clear();
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSpareObjects = 0;
#else
// Upper bound for each spare vector; objects freed past it are destroyed.
constexpr std::size_t kSpareObjects = 256;
#endif

}  // namespace

// A spare node still carries its key, which is the address of its own NET_BUFFER_LIST, so
// reinserting it keeps the map consistent. free_list already cleared the other fields; only the
// NET_BUFFER_LIST and the origin need resetting here.
NblObject& NdisObjects::new_list(NblOrigin origin) {
    if (!spare_lists_.empty()) {
        ListNode node = std::move(spare_lists_.back());
        spare_lists_.pop_back();
        NblObject& placed = *node.mapped();
        *placed.nbl = NET_BUFFER_LIST{};
        placed.origin = origin;
        lists.insert(std::move(node));
        return placed;
    }
    auto object = std::make_unique<NblObject>();
    object->nbl = std::make_unique<NET_BUFFER_LIST>();
    object->origin = origin;
    NblObject& placed = *object;
    // The key is the heap address of the NET_BUFFER_LIST, which stays fixed for the object's
    // lifetime.
    lists[placed.nbl.get()] = std::move(object);
    return placed;
}

// Describes memory the caller supplies and does not own it, so no valid range is added. With
// `mapped` false, the flags and MappedSystemVa stay zero from value initialization.
MDL* NdisObjects::new_mdl(MdlOrigin origin, OwnerRef owner, PVOID address, ULONG length, bool mapped) {
    auto object = std::make_unique<MdlObject>();
    object->mdl = std::make_unique<MDL>();
    object->origin = origin;
    object->owner = owner;
    MDL* mdl = object->mdl.get();
    mdl->Size = static_cast<SHORT>(sizeof(MDL));
    mdl->StartVa = address;
    mdl->ByteCount = length;
    mdl->ByteOffset = 0;
    if (mapped) {
        mdl->MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL;
        mdl->MappedSystemVa = address;
    }
    mdls[mdl] = std::move(object);
    return mdl;
}

MDL* NdisObjects::new_mdl_with_memory(MdlOrigin origin, OwnerRef owner, ULONG length, bool zeroed) {
    MdlNode node;
    if (!spare_mdls_.empty()) {
        node = std::move(spare_mdls_.back());
        spare_mdls_.pop_back();
    } else {
        auto made = std::make_unique<MdlObject>();
        made->mdl = std::make_unique<MDL>();
        // Emplacing then extracting gives the fresh path a node as well, so both paths end with
        // the single insert below.
        node = mdls.extract(mdls.emplace(made->mdl.get(), std::move(made)).first);
    }
    MdlObject& object = *node.mapped();
    object.origin = origin;
    object.owner = owner;
    if (zeroed)
        object.memory.assign(std::max<ULONG>(length, 1), 0);
    else
        object.memory.resize(std::max<ULONG>(length, 1));
    // Registered on every call, because recycle removed the range when the node was spared.
    if (Machine* machine = Machine::current_or_null())
        machine->add_valid_range(object.memory.data(), object.memory.size());
    MDL* mdl = object.mdl.get();
    *mdl = MDL{};
    mdl->Size = static_cast<SHORT>(sizeof(MDL));
    mdl->StartVa = object.memory.data();
    mdl->ByteCount = length;
    mdl->MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL;
    mdl->MappedSystemVa = mdl->StartVa;
    mdls.insert(std::move(node));
    return mdl;
}

NET_BUFFER* NdisObjects::add_net_buffer(NblObject& list) {
    if (spare_net_buffers_.empty()) {
        list.net_buffers.push_back(std::make_unique<NET_BUFFER>());
    } else {
        list.net_buffers.push_back(std::move(spare_net_buffers_.back()));
        spare_net_buffers_.pop_back();
        *list.net_buffers.back() = NET_BUFFER{};
    }
    return list.net_buffers.back().get();
}

// A spared node has already left the valid ranges. A node that is dropped here frees its object,
// and the destructor removes the range instead.
void NdisObjects::recycle(MdlNode node) {
    MdlObject& object = *node.mapped();
    if (spare_mdls_.size() >= kSpareObjects || object.memory.empty()) return;  // the node frees the object
    // No longer memory a driver may reach.
    if (Machine* machine = Machine::current_or_null()) machine->remove_valid_range(object.memory.data());
    spare_mdls_.push_back(std::move(node));
}

// Pointers the host does not know are ignored.
void NdisObjects::free_list(const NET_BUFFER_LIST* nbl) {
    auto it = lists.find(nbl);
    if (it == lists.end()) return;
    NblObject& list = *it->second;
    if (list.origin == NblOrigin::HostSend) {
        // Room a retreat added to a list the host made goes with the list.
        for (const auto& nb : list.net_buffers) {
            for (MDL* mdl = nb->MdlChain; mdl != nullptr;) {
                // Next is read before the erase, because the erase frees this MDL.
                MDL* next = mdl->Next;
                auto found = mdls.find(mdl);
                if (found != mdls.end() && found->second->origin == MdlOrigin::Retreat) {
                    if (Machine* machine = Machine::current_or_null()) machine->ledger().remove(mdl, "mdl");
                    mdls.erase(found);
                }
                mdl = next;
            }
        }
    }
    for (MDL* mdl : list.owned_mdls) {
        auto owned = mdls.find(mdl);
        if (owned != mdls.end()) recycle(mdls.extract(owned));
    }
    // Only host-send lists are spared. Erasing any other list also frees its NET_BUFFERs.
    if (list.origin != NblOrigin::HostSend || spare_lists_.size() >= kSpareObjects) {
        lists.erase(it);
        return;
    }
    // NET_BUFFERs beyond the spare bound are destroyed by the clear below.
    for (auto& nb : list.net_buffers) {
        if (spare_net_buffers_.size() < kSpareObjects) spare_net_buffers_.push_back(std::move(nb));
    }
    list.net_buffers.clear();
    list.owned_mdls.clear();
    list.pool = nullptr;
    list.adapter = nullptr;
    list.fragment_delta = 0;
    list.parent = nullptr;
    spare_lists_.push_back(lists.extract(it));
}

void NdisObjects::free_mdl(const MDL* mdl) { mdls.erase(mdl); }

// Adapter handles are tried first, so an adapter's objects also record the driver that owns the
// adapter.
std::optional<OwnerRef> require_owner(NdisHost& host, const char* call, NDIS_HANDLE handle) {
    if (Adapter* adapter = host.adapter_from_handle(handle)) return OwnerRef{adapter, adapter->driver()};
    if (Driver* driver = host.driver_from_handle(handle)) return OwnerRef{nullptr, driver};
    host.machine().violation(call, "not an adapter or driver handle");
    return std::nullopt;
}

// DataOffset is consumed across whole MDLs first. For example, with DataOffset 100, MDLs of 60 and
// 200 bytes, and DataLength 50: the first MDL is skipped leaving skip 40, then the second yields
// min(160, 50) = 50 bytes. A DataLength of 0 returns true with `out` empty.
bool read_net_buffer(const NET_BUFFER* nb, std::vector<UCHAR>& out) {
    out.clear();
    ULONG skip = nb->DataOffset;
    ULONG remaining = nb->DataLength;
    bool loops = false;
    const std::size_t distinct = distinct_links(nb->MdlChain, loops);
    std::size_t walked = 0;
    // MDLs after the last needed byte are never visited.
    for (const MDL* mdl = nb->MdlChain; mdl != nullptr && remaining != 0; mdl = mdl->Next) {
        // Stops a looping chain after its distinct links have been walked, instead of cycling
        // forever; the result is then false.
        if (walked++ == distinct) return false;
        ULONG count = mdl->ByteCount;
        if (skip >= count) {
            skip -= count;
            continue;
        }
        const auto* base = static_cast<const UCHAR*>(MmGetMdlVirtualAddress(mdl));
        const ULONG take = std::min(count - skip, remaining);
        out.insert(out.end(), base + skip, base + skip + take);
        remaining -= take;
        skip = 0;
    }
    return remaining == 0;
}

}  // namespace host
