// The data path through the host: send chains and their completion, receive indications and their return.
#include "host/ndis_host.h"

#include <algorithm>
#include <cstring>

#include "host/ndis_host_internal.h"
#include "host/ndis_calls.h"
#include "host/ndis_objects.h"

namespace host {

namespace {

using ListIds = std::map<const NET_BUFFER_LIST*, std::uint64_t>;
// At most this many freed map nodes are kept for reuse in each spare pool; beyond that, a removed
// entry is erased.
constexpr std::size_t kSpareIds = 256;

// A list's id entered in a map, in an entry a released list left behind when there is one: a frame's bookkeeping
// then allocates nothing.
void enter_id(ListIds& ids, std::vector<ListIds::node_type>& spares, const NET_BUFFER_LIST* nbl, std::uint64_t id) {
    if (spares.empty()) {
        ids[nbl] = id;
        return;
    }
    // A spare node keeps its allocation; only its key and value are rewritten before it is
    // inserted.
    auto entry = std::move(spares.back());
    spares.pop_back();
    entry.key() = nbl;
    entry.mapped() = id;
    // If the list is already a key, the insert fails, the spare node is dropped, and the existing
    // entry takes the new id.
    if (auto placed = ids.insert(std::move(entry)); !placed.inserted) placed.position->second = id;
}

// Takes a list's entry out of the map, kept for enter_id while there is room.
void remove_id(ListIds& ids, std::vector<ListIds::node_type>& spares, ListIds::iterator entry) {
    // extract keeps the node's memory for a later enter_id instead of freeing it.
    if (spares.size() < kSpareIds)
        spares.push_back(ids.extract(entry));
    else
        ids.erase(entry);
}

}  // namespace

// ---- sends ----

NET_BUFFER_LIST* Adapter::make_send_chain(std::vector<std::vector<Frame>> lists, const SendOptions& options) {
    auto& objects = host_.objects();
    NET_BUFFER_LIST* head = nullptr;
    NET_BUFFER_LIST* tail = nullptr;
    const OwnerRef owner{this, driver_};
    // Each inner vector becomes one NET_BUFFER_LIST, and each of its frames becomes one
    // NET_BUFFER, in order.
    for (auto& frames : lists) {
        NblObject& list = objects.new_list(NblOrigin::HostSend);
        list.adapter = this;
        NET_BUFFER_LIST* nbl = list.nbl.get();
        nbl->Status = kUnsetNblStatus;
        NET_BUFFER* previous_nb = nullptr;
        for (const Frame& frame : frames) {
            NET_BUFFER* nb = objects.add_net_buffer(list);
            // The MDLs hold `backfill` zero bytes, then the frame, in pieces of at most mdl_size.
            const std::size_t total = options.backfill + frame.size();
            // A zero mdl_size means one MDL for the whole buffer. For example, backfill 4, a
            // 10-byte frame and mdl_size 6 give a total of 14 and pieces of 6, 6 and 2 bytes.
            const std::size_t piece = options.mdl_size != 0 ? options.mdl_size : std::max<std::size_t>(total, 1);
            MDL* previous_mdl = nullptr;
            for (std::size_t offset = 0; offset < total; offset += piece) {
                const auto length = static_cast<ULONG>(std::min(piece, total - offset));
                MDL* mdl = objects.new_mdl_with_memory(MdlOrigin::Internal, owner, length, false);
                auto* out = static_cast<UCHAR*>(mdl->StartVa);
                // In that example the first piece gets 4 zeros and frame bytes 0-1, since the
                // frame index is the buffer offset minus the backfill. The second piece, at offset
                // 6, gets bytes 2-7 and the third gets bytes 8-9.
                const std::size_t zeros = offset < options.backfill ? std::min<std::size_t>(options.backfill - offset, length) : 0;
                std::memset(out, 0, zeros);
                if (length > zeros)
                    std::memcpy(out + zeros, frame.data() + (offset + zeros - options.backfill), length - zeros);
                if (options.mapped) {
                    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
                    mdl->MappedSystemVa = mdl->StartVa;
                } else {
                    // An unmapped MDL has both flags cleared and no system address, so the
                    // miniport sees neither a system mapping nor the nonpaged-pool flag.
                    mdl->MdlFlags &= static_cast<USHORT>(~(MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL));
                    mdl->MappedSystemVa = nullptr;
                }
                list.owned_mdls.push_back(mdl);
                if (previous_mdl != nullptr)
                    previous_mdl->Next = mdl;
                else
                    nb->MdlChain = mdl;
                previous_mdl = mdl;
            }
            nb->DataOffset = options.backfill;
            nb->DataLength = static_cast<ULONG>(frame.size());
            // The current MDL is the one holding the first data byte.
            ULONG skip = options.backfill;
            MDL* current = nb->MdlChain;
            // The walk skips whole MDLs the backfill covers but never moves past the last one.
            // Backfill 4 with 6-byte MDLs stays on the first at offset 4; backfill 6 moves to the
            // second at offset 0.
            while (current != nullptr && skip >= current->ByteCount && current->Next != nullptr) {
                skip -= current->ByteCount;
                current = current->Next;
            }
            nb->CurrentMdl = current;
            nb->CurrentMdlOffset = skip;
            if (previous_nb != nullptr)
                previous_nb->Next = nb;
            else
                nbl->FirstNetBuffer = nb;
            previous_nb = nb;
        }
        // The caller's hook sees the finished list before it is recorded and handed to the driver.
        if (options.prepare) options.prepare(nbl);

        // Trimming to one below the limit leaves room for the record added next, with a limit of 0
        // counting as 1. Only completed, freed records at the front are dropped, so unfinished
        // sends can keep the window larger.
        trim_send_records(std::max<std::size_t>(record_limit, 1) - 1);
        SendRecord& record = sends_.emplace_back();
        // send_record indexes the deque by id minus first_send_id_, so ids stay consecutive from
        // the front record.
        record.id = sends_made();
        record.nbl = nbl;
        record.frames = std::move(frames);
        record.port = options.port;
        // send_ids_ maps the list back to this record for completion, release and
        // send_record(nbl).
        enter_id(send_ids_, spare_send_ids_, nbl, record.id);
        if (tail != nullptr)
            tail->Next = nbl;
        else
            head = nbl;
        tail = nbl;
    }
    return head;
}

void Adapter::trim_send_records(std::size_t keep) {
    constexpr std::size_t kSpareFrameLists = 256;
    // The trim stops at the first record still outstanding or still holding its list. Each pop
    // advances first_send_id_, so the remaining records stay indexable by id.
    while (sends_.size() > keep && sends_.front().completed && sends_.front().nbl == nullptr) {
        // Frame vectors of dropped records are kept, up to 256 of them, so send_copies can refill
        // them without allocating.
        if (spare_send_frames_.size() < kSpareFrameLists) spare_send_frames_.push_back(std::move(sends_.front().frames));
        sends_.pop_front();
        ++first_send_id_;
    }
}

std::vector<std::uint64_t> Adapter::send_lists(std::vector<std::vector<Frame>> lists, const SendOptions& options) {
    std::vector<std::uint64_t> ids;
    if (!require_state("send", {AdapterState::Paused, AdapterState::Running, AdapterState::Pausing,
                                AdapterState::Restarting}))
        return ids;
    // An empty request returns no ids without waking the adapter or calling the driver.
    if (lists.empty()) return ids;
    wake_from_idle("a send");
    NET_BUFFER_LIST* head = make_send_chain(std::move(lists), options);
    // Ids are read by walking the chain before the driver is called, because once the lists are
    // handed over the miniport may relink or complete them.
    for (NET_BUFFER_LIST* nbl = head; nbl != nullptr; nbl = nbl->Next) ids.push_back(send_ids_.at(nbl));
    ULONG flags = options.flags;
    // The dispatch-level send flag follows the IRQL the call is made at and is added to whatever
    // flags the caller gave.
    if (options.irql >= DISPATCH_LEVEL) flags |= NDIS_SEND_FLAGS_DISPATCH_LEVEL;
    if (host_.journal_followed()) {
        journal("send " + std::to_string(ids.size()) + " list(s) on port " + std::to_string(options.port));
        for (const std::uint64_t id : ids)
            for (const Frame& frame : send_at(id).frames)
                journal("  frame of " + std::to_string(frame.size()) + " bytes: " + hex_bytes(frame));
    }
    call_driver("MiniportSendNetBufferLists", options.irql,
                [&] { driver_->characteristics_.SendNetBufferListsHandler(context_, head, options.port, flags); });
    return ids;
}

std::vector<std::uint64_t> Adapter::send(std::vector<Frame> frames, const SendOptions& options) {
    std::vector<std::vector<Frame>> lists(frames.size());
    // Each frame gets a list of its own: three frames make three lists of one NET_BUFFER each.
    for (std::size_t i = 0; i < frames.size(); ++i) lists[i].push_back(std::move(frames[i]));
    return send_lists(std::move(lists), options);
}

std::vector<std::uint64_t> Adapter::send_copies(std::span<const std::span<const UCHAR>> frames,
                                                const SendOptions& options) {
    std::vector<std::vector<Frame>> lists(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (!spare_send_frames_.empty()) {
            lists[i] = std::move(spare_send_frames_.back());
            spare_send_frames_.pop_back();
        }
        // A reused vector may hold several frames from an earlier send. Resizing it to one frame
        // and assigning that frame refills its existing byte storage.
        lists[i].resize(1);
        lists[i][0].assign(frames[i].begin(), frames[i].end());
    }
    return send_lists(std::move(lists), options);
}

const SendRecord* Adapter::send_record(std::uint64_t id) const {
    // Ids are consecutive from the front record, so an id in range maps straight to a deque index;
    // trimmed or unissued ids give null.
    if (id < first_send_id_ || id > sends_made()) return nullptr;
    return &sends_[id - first_send_id_];
}

const SendRecord* Adapter::send_record(const NET_BUFFER_LIST* nbl) const {
    auto it = send_ids_.find(nbl);
    // Only lists still allocated are in send_ids_, so a released list gives null even though its
    // record may remain.
    return it != send_ids_.end() ? send_record(it->second) : nullptr;
}

std::size_t Adapter::outstanding_sends() const {
    return static_cast<std::size_t>(std::count_if(sends_.begin(), sends_.end(), [](const SendRecord& r) {
        return r.nbl != nullptr && !r.completed;
    }));
}

void Adapter::release_completed_sends() {
    // Oldest first, from the lists still allocated: walking every send ever recorded made each release cost more
    // than the last.
    std::vector<std::uint64_t>& ids = release_ids_;
    // The vector is a member reused across calls, so gathering ids allocates only when the count
    // grows.
    ids.clear();
    // Ids are gathered first because the loop removes entries from send_ids_; sorting them frees
    // the oldest sends first.
    for (const auto& entry : send_ids_) ids.push_back(entry.second);
    std::sort(ids.begin(), ids.end());
    for (const std::uint64_t id : ids) {
        SendRecord& record = send_at(id);
        if (!record.completed || record.nbl == nullptr) continue;
        if (auto entry = send_ids_.find(record.nbl); entry != send_ids_.end())
            remove_id(send_ids_, spare_send_ids_, entry);
        // Freeing the list and clearing nbl is what lets trim_send_records drop this record.
        host_.objects().free_list(record.nbl);
        record.nbl = nullptr;
    }
    // This trims to the full limit, unlike make_send_chain, because no record is about to be
    // added.
    trim_send_records(record_limit);
}

void Adapter::complete_sends(NET_BUFFER_LIST* chain, ULONG flags) {
    auto& m = host_.machine();
    constexpr const char* kCall = "NdisMSendNetBufferListsComplete";
    if ((flags & NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL) != 0 && m.irql() != DISPATCH_LEVEL)
        m.violation(kCall, name() + ": NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL given at IRQL " +
                               std::to_string(m.irql()));
    if (chain == nullptr) {
        m.violation(kCall, name() + ": null list chain");
        return;
    }
    bool loops = false;
    // The walk stops once it has visited as many lists as distinct_links counted, which is the
    // point where a looping chain would revisit one.
    const std::size_t distinct = distinct_links(chain, loops);
    std::size_t walked = 0;
    for (NET_BUFFER_LIST* nbl = chain; nbl != nullptr;) {
        if (walked++ == distinct) {
            m.violation(kCall, name() + ": the chain loops back on itself");
            break;
        }
        NET_BUFFER_LIST* next = nbl->Next;
        auto it = send_ids_.find(nbl);
        // A list this adapter has no id for is classed only for the message: from the driver's own
        // pool, one of its held receives, or unknown. It is then skipped.
        if (it == send_ids_.end()) {
            const auto& lists = host_.objects().lists;
            auto own = lists.find(nbl);
            if (own != lists.end() && own->second->origin != NblOrigin::HostSend)
                m.violation(kCall, name() + ": completed a list from the driver's own pool; NDIS never sent it");
            else if (held_ids_.count(nbl) != 0)
                m.violation(kCall, name() + ": completed a list it indicated as a receive");
            else
                m.violation(kCall, name() + ": completed a list NDIS never sent to this adapter");
            nbl = next;
            continue;
        }
        SendRecord& record = send_at(it->second);
        // A second completion is reported and leaves the first completion's data unchanged.
        if (record.completed) {
            m.violation(kCall, name() + ": send " + std::to_string(record.id) + " completed twice");
            nbl = next;
            continue;
        }
        if (nbl->ChildRefCount > 0)
            m.violation(kCall, name() + ": send " + std::to_string(record.id) + " completed while " +
                                   std::to_string(nbl->ChildRefCount) + " fragment list(s) made from it are live");
        // After completion the list stays allocated and in send_ids_; release_completed_sends
        // frees it later.
        record.completed = true;
        record.status = nbl->Status;
        record.complete_flags = flags;
        record.complete_irql = m.irql();
        record.completed_at_ns = m.now_ns();
        // The per-list info values are copied as the miniport left them, so they stay readable
        // after the list is freed.
        std::copy(std::begin(nbl->NetBufferListInfo), std::end(nbl->NetBufferListInfo),
                  record.info_at_completion.begin());
        if (host_.journal_followed())
            journal("send " + std::to_string(record.id) + " completed -> " + ndis_status_text(record.status));
        nbl = next;
    }
}

// ---- receives ----

void Adapter::indicate_receives(NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port, ULONG count, ULONG flags) {
    auto& m = host_.machine();
    constexpr const char* kCall = "NdisMIndicateReceiveNetBufferLists";
    if ((flags & NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL) != 0 && m.irql() != DISPATCH_LEVEL)
        m.violation(kCall, name() + ": NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL given at IRQL " + std::to_string(m.irql()));
    // NDIS takes receives from the moment it calls the restart handler: a miniport readies its receive path there
    // and a frame may reach another processor before the handler returns.
    if (state_ != AdapterState::Running && state_ != AdapterState::Pausing && state_ != AdapterState::Restarting &&
        driver_ != nullptr)
        m.violation(kCall, name() + ": receives indicated while the adapter is " + to_string(state_));
    if (chain == nullptr) {
        m.violation(kCall, name() + ": null list chain");
        return;
    }
    const bool resources = (flags & NDIS_RECEIVE_FLAGS_RESOURCES) != 0;
    bool loops = false;
    const std::size_t distinct = distinct_links(chain, loops);
    ULONG walked = 0;
    std::size_t bytes = 0;
    // walked counts every list reached, including the ones skipped below, and is compared with
    // count at the end.
    for (NET_BUFFER_LIST* nbl = chain; nbl != nullptr; nbl = nbl->Next) {
        if (walked == distinct) {
            m.violation(kCall, name() + ": the chain loops back on itself");
            break;
        }
        ++walked;
        // A list still held, or one NDIS sent to this adapter, is reported and gets no record.
        if (held_ids_.count(nbl) != 0) {
            m.violation(kCall, name() + ": a list was indicated again before NDIS returned it");
            continue;
        }
        if (send_ids_.count(nbl) != 0) {
            m.violation(kCall, name() + ": indicated a list NDIS had sent to it");
            continue;
        }
        ReceiveRecord record = recycled_receive_record();
        // receives_indicated() is read before the record is appended, so the new id is one past
        // the latest.
        record.id = receives_indicated() + 1;
        record.nbl = nbl;
        record.port = port;
        record.flags = flags;
        record.irql = m.irql();
        record.source_handle = nbl->SourceHandle;
        record.status = nbl->Status;
        record.nbl_flags = nbl->Flags;
        record.at_ns = m.now_ns();
        std::copy(std::begin(nbl->NetBufferListInfo), std::end(nbl->NetBufferListInfo), record.info.begin());
        bool nb_loops = false;
        const std::size_t nb_distinct = distinct_links(nbl->FirstNetBuffer, nb_loops);
        std::size_t nb_walked = 0;
        for (NET_BUFFER* nb = nbl->FirstNetBuffer; nb != nullptr; nb = nb->Next) {
            if (nb_walked == nb_distinct) {
                m.violation(kCall, name() + ": a NET_BUFFER chain loops back on itself");
                break;
            }
            // A recycled record's frame buffers are filled again in place.
            if (nb_walked == record.frames.size()) record.frames.emplace_back();
            // Frames beyond the recycled record's count are appended; the resize after the walk
            // drops any left over from the record's earlier use.
            Frame& frame = record.frames[nb_walked++];
            if (!read_net_buffer(nb, frame))
                m.violation(kCall, name() + ": a NET_BUFFER claims " + std::to_string(nb->DataLength) +
                                       " bytes at offset " + std::to_string(nb->DataOffset) +
                                       " but its MDL chain holds fewer");
            bytes += frame.size();
            // data_lengths keeps each NET_BUFFER's stated DataLength alongside the bytes actually
            // read into the frame.
            record.data_lengths.push_back(nb->DataLength);
        }
        record.frames.resize(nb_walked);
        if (nbl->FirstNetBuffer == nullptr) m.violation(kCall, name() + ": a list without NET_BUFFERs");
        if (nbl->SourceHandle != handle())
            m.violation(kCall, name() + ": a list's SourceHandle is not the miniport adapter handle");
        // With the resources flag the miniport keeps the lists, so the record is marked returned
        // at once and never enters held_ids_.
        record.held = !resources;
        record.returned = resources;
        if (!resources) enter_id(held_ids_, spare_held_ids_, nbl, record.id);
        receives_.push_back(std::move(record));
    }
    // For example, NumberOfNetBufferLists 3 on a two-list chain is reported; a list skipped as
    // held or sent still counts toward walked.
    if (walked != count)
        m.violation(kCall, name() + ": NumberOfNetBufferLists is " + std::to_string(count) + " but the chain holds " +
                               std::to_string(walked));
    if (!host_.journal_followed()) return;
    journal("receive " + std::to_string(walked) + " list(s), " + std::to_string(bytes) + " bytes, port " +
            std::to_string(port) + (resources ? " (resources flag)" : ""));
    // This journals the frames of the last `walked` records, bounded by how many records there
    // are.
    for (std::size_t i = receives_.size() - std::min<std::size_t>(receives_.size(), walked); i < receives_.size(); ++i)
        for (const Frame& frame : receives_[i].frames)
            journal("  frame of " + std::to_string(frame.size()) + " bytes: " + hex_bytes(frame));
}

ReceiveRecord Adapter::recycled_receive_record() {
    // The window is full only at record_limit records, with 0 counting as 1. If the oldest record
    // is still held it must stay, so a fresh record is made and the deque grows past the limit.
    if (receives_.size() < std::max<std::size_t>(record_limit, 1) || receives_.front().held) return {};
    // The oldest returned record leaves the window; its frame buffers keep their storage for the next one.
    ReceiveRecord record;
    // The frame and length vectors move over to keep their storage. The lengths are cleared
    // because they are pushed per NET_BUFFER, while the frames are overwritten in place.
    record.frames = std::move(receives_.front().frames);
    record.data_lengths = std::move(receives_.front().data_lengths);
    record.data_lengths.clear();
    receives_.pop_front();
    ++first_receive_id_;
    return record;
}

const ReceiveRecord* Adapter::receive_record(std::uint64_t id) const {
    if (id < first_receive_id_ || id > receives_indicated()) return nullptr;
    return &receives_[id - first_receive_id_];
}

std::size_t Adapter::held_receives() const { return held_ids_.size(); }

std::size_t Adapter::return_ids(const std::vector<std::uint64_t>& ids, std::optional<NDIS_STATUS> status,
                                KIRQL irql) {
    if (ids.empty()) return 0;
    // Without a driver there is no return handler to call, so the lists are only marked returned
    // in the records.
    if (driver_ == nullptr) {
        for (auto id : ids) {
            ReceiveRecord& record = receive_at(id);
            held_ids_.erase(record.nbl);
            record.held = false;
            record.returned = true;
        }
        return ids.size();
    }
    NET_BUFFER_LIST* head = nullptr;
    NET_BUFFER_LIST* tail = nullptr;
    for (auto id : ids) {
        ReceiveRecord& record = receive_at(id);
        NET_BUFFER_LIST* nbl = record.nbl;
        // The entry's node goes back to the spare pool for the next held receive.
        if (auto entry = held_ids_.find(nbl); entry != held_ids_.end()) remove_id(held_ids_, spare_held_ids_, entry);
        record.held = false;
        record.returned = true;
        if (status) nbl->Status = *status;
        // Next is cleared before linking so that links left from the miniport's own chain do not
        // carry into the returned chain, which follows the order of ids.
        nbl->Next = nullptr;
        if (tail != nullptr)
            tail->Next = nbl;
        else
            head = nbl;
        tail = nbl;
    }
    const ULONG flags = irql >= DISPATCH_LEVEL ? NDIS_RETURN_FLAGS_DISPATCH_LEVEL : 0;
    if (host_.journal_followed()) journal("return " + std::to_string(ids.size()) + " receive list(s)");
    // Each list is acquired before the handler runs, pairing with the release made for it in
    // NdisCalls::indicate_receives.
    if constexpr (kRaceDetector) {
        for (NET_BUFFER_LIST* nbl = head; nbl != nullptr; nbl = nbl->Next) race_acquire(nbl);
    }
    call_driver("MiniportReturnNetBufferLists", irql, [&] { driver_->characteristics_.ReturnNetBufferListsHandler(context_, head, flags); });
    return ids.size();
}

std::size_t Adapter::return_receives(std::size_t count, std::optional<NDIS_STATUS> status, KIRQL irql) {
    // Oldest first, from the held set: walking every receive ever recorded made each return cost more than the last.
    std::vector<std::uint64_t> ids;
    ids.reserve(held_ids_.size());
    // held_ids_ is ordered by list address, so its ids are sorted to return the oldest first; a
    // count above the number held returns them all.
    for (const auto& entry : held_ids_) ids.push_back(entry.second);
    std::sort(ids.begin(), ids.end());
    if (ids.size() > count) ids.resize(count);
    return return_ids(ids, status, irql);
}

bool Adapter::return_receive(std::uint64_t id, std::optional<NDIS_STATUS> status, KIRQL irql) {
    const ReceiveRecord* record = receive_record(id);
    // An id outside the window, or one already returned, is reported and nothing is called.
    if (record == nullptr || !record->held) {
        host_.machine().violation("host", "return_receive: receive " + std::to_string(id) + " is not held");
        return false;
    }
    return return_ids({id}, status, irql) == 1;
}

void NdisCalls::complete_sends(Adapter& adapter, NET_BUFFER_LIST* chain, ULONG flags) {
    race_release(completion_order(&adapter));
    adapter.complete_sends(chain, flags);
}

void NdisCalls::indicate_receives(Adapter& adapter, NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port, ULONG count,
                                  ULONG flags) {
    // Each list comes back to the miniport after what its indication did.
    // A chain that loops is reported by the indication; each of its lists is released once.
    if constexpr (kRaceDetector) {
        bool loops = false;
        std::size_t left = distinct_links(chain, loops);
        for (NET_BUFFER_LIST* nbl = chain; nbl != nullptr && left != 0; nbl = nbl->Next, --left) race_release(nbl);
    }
    adapter.indicate_receives(chain, port, count, flags);
}

Adapter* NdisCalls::take_list_held_by_ndis(NdisHost& host, const NET_BUFFER_LIST* nbl, bool& is_send) {
    is_send = false;
    // Adapters are searched in order, and the first match wins.
    for (auto& adapter : host.adapters_) {
        if (auto it = adapter->send_ids_.find(nbl); it != adapter->send_ids_.end()) {
            // A completed send falls through to the held-receive check and, failing that, gives
            // null.
            if (!adapter->send_at(it->second).completed) {
                is_send = true;
                return adapter.get();
            }
        }
        if (auto it = adapter->held_ids_.find(nbl); it != adapter->held_ids_.end()) {
            // The record's returned flag stays false, and the entry is erased directly rather than
            // passed to the spare-node pool.
            ReceiveRecord& record = adapter->receive_at(it->second);
            record.held = false;
            adapter->held_ids_.erase(it);
            return adapter.get();
        }
    }
    return nullptr;
}

}  // namespace host
