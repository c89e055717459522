// NDIS I/O work items: each queued routine is an event on the machine's scheduler, run at PASSIVE_LEVEL.
#include "platform/ndis_workitem.h"

#include "checks.h"
#include "host/ndis_calls.h"
#include "host/ndis_objects.h"

using platform_checks::irql_at_most;
using platform_checks::machine;

namespace {

// The kind under which work items are added to and removed from the machine's ledger.
constexpr const char* kKind = "workitem";
constexpr ULONG kWorkItemTag = 0x6b57444e;  // "NDWk"

// The handle is the WorkItemObject's own address, the key in the host's work-item map. A missing
// key is reported.
host::WorkItemObject* find_item(const char* call, NDIS_HANDLE handle) {
    host::NdisHost* host = host::require_ndis_host(call);
    if (host == nullptr) return nullptr;
    auto& items = host->objects().work_items;
    auto it = items.find(handle);
    if (it == items.end()) {
        machine().violation(call, "not a live work item (never allocated, or already freed)");
        return nullptr;
    }
    return it->second.get();
}

// Erasing the entry destroys the WorkItemObject, so the caller must not touch the item afterwards.
void release_item(host::NdisHost& host, const void* handle) {
    machine().ledger().remove(handle, kKind);
    host.objects().work_items.erase(handle);
}

}  // namespace

// Returns the new object's address as its handle, or null when the IRQL, the host or the owner
// check fails, or when a failure is injected.
NDIS_HANDLE NdisAllocateIoWorkItem(NDIS_HANDLE NdisObjectHandle) {
    constexpr const char* kCall = "NdisAllocateIoWorkItem";
    if (!irql_at_most(kCall, DISPATCH_LEVEL)) return nullptr;
    host::NdisHost* host = host::require_ndis_host(kCall);
    if (host == nullptr) return nullptr;
    auto owner = host::require_owner(*host, kCall, NdisObjectHandle);
    if (!owner) return nullptr;
    if (machine().faults().should_fail_call(kCall)) return nullptr;
    auto item = std::make_unique<host::WorkItemObject>();
    item->owner = *owner;
    const void* handle = item.get();
    machine().ledger().add(handle, sizeof(host::WorkItemObject), kWorkItemTag, kKind);
    host->objects().work_items[handle] = std::move(item);
    return const_cast<void*>(handle);
}

// One item can be queued only once at a time. A second queue before the routine runs is reported
// and dropped.
void NdisQueueIoWorkItem(NDIS_HANDLE NdisIoWorkItemHandle, NDIS_IO_WORKITEM_FUNCTION Routine, PVOID WorkItemContext) {
    constexpr const char* kCall = "NdisQueueIoWorkItem";
    machine().switch_point();
    irql_at_most(kCall, DISPATCH_LEVEL);
    host::WorkItemObject* item = find_item(kCall, NdisIoWorkItemHandle);
    if (item == nullptr) return;
    if (Routine == nullptr) {
        machine().violation(kCall, "null routine");
        return;
    }
    if (item->event) {
        machine().violation(kCall, "the work item is already queued");
        return;
    }
    if (item->free_requested) {
        machine().violation(kCall, "the work item was freed");
        return;
    }
    item->routine = Routine;
    item->context = WorkItemContext;
    // The routine is due at once, at PASSIVE_LEVEL on processor 0. The routine and context are
    // stored on the item, so a later queue can replace them.
    item->event = machine().schedule_after(0, PASSIVE_LEVEL, 0, "NDIS work item", [item, NdisIoWorkItemHandle] {
        host::NdisHost* host = host::NdisHost::current_or_null();
        if (host == nullptr) return;
        // The event is cleared before the routine runs, so the routine may queue its own item
        // again.
        item->event.reset();
        item->running = true;
        {
            host::NdisHost::Running running(*host, item->owner.adapter, item->owner.driver);
            item->routine(item->context, NdisIoWorkItemHandle);
        }
        item->running = false;
        // A free that was called from inside the routine is completed here, after the routine
        // returns.
        if (item->free_requested) release_item(*host, NdisIoWorkItemHandle);
    });
}

// A queued item is reported, and its event is cancelled so the routine never runs. A running item
// is released only when its routine returns.
void NdisFreeIoWorkItem(NDIS_HANDLE NdisIoWorkItemHandle) {
    constexpr const char* kCall = "NdisFreeIoWorkItem";
    irql_at_most(kCall, DISPATCH_LEVEL);
    host::WorkItemObject* item = find_item(kCall, NdisIoWorkItemHandle);
    if (item == nullptr) return;
    if (item->free_requested) {
        machine().violation(kCall, "freed twice");
        return;
    }
    if (item->event) {
        machine().violation(kCall, "freed while queued (its routine has not run)");
        machine().cancel(*item->event);
        item->event.reset();
    }
    if (item->running) {
        item->free_requested = true;  // freeing from inside the routine: released when it returns
        return;
    }
    release_item(*host::NdisHost::current_or_null(), NdisIoWorkItemHandle);
}
