// NDIS objects of the host: what each owner still holds, host-made lists and MDLs, and reading a NET_BUFFER's data.
#include "host/ndis_objects.h"

#include <cstring>

#include "host/ndis_host.h"

namespace host {

namespace {

bool owned_by(const OwnerRef& object, const OwnerRef& owner) {
    if (owner.adapter != nullptr) return object.adapter == owner.adapter;
    return object.adapter == nullptr && object.driver == owner.driver;
}

}  // namespace

MdlObject::~MdlObject() {
    if (memory.empty()) return;
    if (Machine* machine = Machine::current_or_null()) machine->remove_valid_range(memory.data());
}

bool NdisObjects::timer_function_running() const {
    for (const auto& [handle, timer] : timers)
        if (timer->running) return true;
    return false;
}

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

void NdisObjects::drop_all(Machine& machine) {
    for (auto& [handle, timer] : timers)
        if (timer->event) machine.cancel(*timer->event);
    for (auto& [handle, item] : work_items)
        if (item->event) machine.cancel(*item->event);
    for (auto& [handle, file] : files)
        if (file->mapped && !file->data.empty()) machine.remove_valid_range(file->data.data());
    lists.clear();
    mdls.clear();
    timers.clear();
    work_items.clear();
    pools.clear();
    configs.clear();
    files.clear();
}

NblObject& NdisObjects::new_list(NblOrigin origin) {
    auto object = std::make_unique<NblObject>();
    object->nbl = std::make_unique<NET_BUFFER_LIST>();
    object->origin = origin;
    NblObject& placed = *object;
    lists[placed.nbl.get()] = std::move(object);
    return placed;
}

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

MDL* NdisObjects::new_mdl_with_memory(MdlOrigin origin, OwnerRef owner, ULONG length) {
    auto object = std::make_unique<MdlObject>();
    object->mdl = std::make_unique<MDL>();
    object->origin = origin;
    object->owner = owner;
    object->memory.assign(std::max<ULONG>(length, 1), 0);
    if (Machine* machine = Machine::current_or_null())
        machine->add_valid_range(object->memory.data(), object->memory.size());
    MDL* mdl = object->mdl.get();
    mdl->Size = static_cast<SHORT>(sizeof(MDL));
    mdl->StartVa = object->memory.data();
    mdl->ByteCount = length;
    mdl->MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL;
    mdl->MappedSystemVa = mdl->StartVa;
    mdls[mdl] = std::move(object);
    return mdl;
}

void NdisObjects::free_list(const NET_BUFFER_LIST* nbl) {
    auto it = lists.find(nbl);
    if (it == lists.end()) return;
    NblObject& list = *it->second;
    if (list.origin == NblOrigin::HostSend) {
        // Room a retreat added to a list the host made goes with the list.
        for (const auto& nb : list.net_buffers) {
            for (MDL* mdl = nb->MdlChain; mdl != nullptr;) {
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
    for (MDL* mdl : list.owned_mdls) mdls.erase(mdl);
    lists.erase(it);
}

void NdisObjects::free_mdl(const MDL* mdl) { mdls.erase(mdl); }

std::optional<OwnerRef> require_owner(NdisHost& host, const char* call, NDIS_HANDLE handle) {
    if (Adapter* adapter = host.adapter_from_handle(handle)) return OwnerRef{adapter, adapter->driver()};
    if (Driver* driver = host.driver_from_handle(handle)) return OwnerRef{nullptr, driver};
    host.machine().violation(call, "not an adapter or driver handle");
    return std::nullopt;
}

bool read_net_buffer(const NET_BUFFER* nb, std::vector<UCHAR>& out) {
    out.clear();
    ULONG skip = nb->DataOffset;
    ULONG remaining = nb->DataLength;
    bool loops = false;
    const std::size_t distinct = distinct_links(nb->MdlChain, loops);
    std::size_t walked = 0;
    for (const MDL* mdl = nb->MdlChain; mdl != nullptr && remaining != 0; mdl = mdl->Next) {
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
