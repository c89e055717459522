// The NDIS objects the host hands out (timers, work items, pools, lists, MDLs, configuration and file handles).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/keyword_store.h"
#include "host/machine.h"
#include "platform/ndis_config.h"
#include "platform/ndis_nbl.h"
#include "platform/ndis_timer.h"
#include "platform/ndis_workitem.h"

namespace host {

class Adapter;
class Driver;
class NdisHost;

// Who an object belongs to: an adapter (checked at its halt) or the driver (checked at unload).
struct OwnerRef {
    Adapter* adapter = nullptr;
    Driver* driver = nullptr;
    bool operator==(const OwnerRef&) const = default;
};

struct TimerObject {
    NDIS_TIMER_CHARACTERISTICS characteristics{};
    OwnerRef owner;
    std::optional<std::uint64_t> event;  // the queued expiry
    std::uint64_t due_ns = 0;
    LONG period_ms = 0;
    PVOID context = nullptr;
    unsigned processor = 0;
    bool running = false;
    unsigned running_on = 0;      // the processor running the function
    bool free_requested = false;  // freed from inside its own function; deleted when the function returns
    std::string label;            // "NDIS timer 'TAG' (routine)": the tag alone does not tell a driver's timers apart
};

struct WorkItemObject {
    OwnerRef owner;
    std::optional<std::uint64_t> event;
    NDIS_IO_WORKITEM_FUNCTION routine = nullptr;
    PVOID context = nullptr;
    bool running = false;
    bool free_requested = false;
};

struct NblPoolObject {
    NET_BUFFER_LIST_POOL_PARAMETERS parameters{};
    OwnerRef owner;
    std::size_t live_lists = 0;
};

enum class NblOrigin { Pool, Fragment, HostSend };
enum class MdlOrigin { Driver, Internal, Retreat };

struct MdlObject {
    MdlObject() = default;
    // Memory the stand-in made is valid for MmIsAddressValid while the MDL lives.
    ~MdlObject();
    MdlObject(const MdlObject&) = delete;
    MdlObject& operator=(const MdlObject&) = delete;

    std::unique_ptr<MDL> mdl;
    MdlOrigin origin = MdlOrigin::Driver;
    OwnerRef owner;
    std::vector<UCHAR> memory;  // storage the stand-in made for it (retreat room, host frames)
};

struct NblObject {
    std::unique_ptr<NET_BUFFER_LIST> nbl;
    std::vector<std::unique_ptr<NET_BUFFER>> net_buffers;
    std::vector<MDL*> owned_mdls;  // made by the stand-in for this list; freed with it
    NblOrigin origin = NblOrigin::Pool;
    NblPoolObject* pool = nullptr;
    Adapter* adapter = nullptr;  // host sends: the adapter they were sent to
    ULONG fragment_delta = 0;
    NET_BUFFER_LIST* parent = nullptr;
};

struct ConfigObject {
    OwnerRef owner;
    KeywordStore* store = nullptr;
    std::deque<NDIS_CONFIGURATION_PARAMETER> parameters;  // handed out by reads; live until close
    std::deque<std::u16string> strings;
    std::deque<std::vector<UCHAR>> buffers;
};

struct FileObject {
    OwnerRef owner;
    std::string name;
    std::vector<UCHAR> data;
    bool mapped = false;
};

struct NdisObjects {
    std::map<const void*, std::unique_ptr<TimerObject>> timers;
    std::map<const void*, std::unique_ptr<WorkItemObject>> work_items;
    std::map<const void*, std::unique_ptr<NblPoolObject>> pools;
    std::map<const NET_BUFFER_LIST*, std::unique_ptr<NblObject>> lists;
    std::map<const MDL*, std::unique_ptr<MdlObject>> mdls;
    std::map<const void*, std::unique_ptr<ConfigObject>> configs;
    std::map<const void*, std::unique_ptr<FileObject>> files;

    // Whether some timer's function is running (on any processor).
    bool timer_function_running() const;
    // What an owner still holds, one line per object ("timer tag 'PTMR' (armed)").
    std::vector<std::string> live_of(const OwnerRef& owner) const;
    // Host teardown: cancels queued events and frees every object without touching the ledger.
    void drop_all(Machine& machine);

    // Lists and MDLs made by the stand-in itself.
    NblObject& new_list(NblOrigin origin);
    MDL* new_mdl(MdlOrigin origin, OwnerRef owner, PVOID address, ULONG length, bool mapped);
    // zeroed false: the caller writes every byte of the memory itself.
    MDL* new_mdl_with_memory(MdlOrigin origin, OwnerRef owner, ULONG length, bool zeroed = true);
    // A zeroed NET_BUFFER added at the end of a list the stand-in made (its chain links are the caller's).
    NET_BUFFER* add_net_buffer(NblObject& list);
    void free_list(const NET_BUFFER_LIST* nbl);
    void free_mdl(const MDL* mdl);

private:
    // Freed lists and memory-holding MDLs with their map entries, made again by the next send: a sent frame then
    // allocates nothing here. Bounded; empty under AddressSanitizer, whose quarantine is what finds a use after free.
    using ListNode = decltype(lists)::node_type;
    using MdlNode = decltype(mdls)::node_type;
    std::vector<ListNode> spare_lists_;
    std::vector<MdlNode> spare_mdls_;
    std::vector<std::unique_ptr<NET_BUFFER>> spare_net_buffers_;
    void recycle(MdlNode node);
};

// Owner of an NDIS handle (adapter or driver handle) as the calls see it; a violation under `call` and nullopt for
// an unknown handle.
std::optional<OwnerRef> require_owner(NdisHost& host, const char* call, NDIS_HANDLE handle);

// The data bytes of a NET_BUFFER (DataLength bytes from DataOffset through its MDL chain). False when the chain
// holds fewer bytes than the NET_BUFFER claims.
bool read_net_buffer(const NET_BUFFER* nb, std::vector<UCHAR>& out);

// How many distinct links a chain through `Next` holds before it ends or comes back to one already walked (`loops`
// then). Brent's cycle finding: the per-frame checks walk chains without allocating a set of what they saw.
template <typename Node>
std::size_t distinct_links(Node* head, bool& loops) {
    loops = false;
    if (head == nullptr) return 0;
    std::size_t power = 1, cycle = 1;
    Node* tortoise = head;
    Node* hare = head->Next;
    while (hare != nullptr && hare != tortoise) {
        if (power == cycle) {
            tortoise = hare;
            power *= 2;
            cycle = 0;
        }
        hare = hare->Next;
        ++cycle;
    }
    if (hare == nullptr) {
        std::size_t length = 0;
        for (Node* node = head; node != nullptr; node = node->Next) ++length;
        return length;
    }
    loops = true;
    // `cycle` is the loop's length; walk to where it starts.
    tortoise = hare = head;
    for (std::size_t i = 0; i < cycle; ++i) hare = hare->Next;
    std::size_t lead = 0;
    while (tortoise != hare) {
        tortoise = tortoise->Next;
        hare = hare->Next;
        ++lead;
    }
    return lead + cycle;
}

}  // namespace host
