// The NDIS host: loads a miniport driver, drives its adapters as NDIS does and records everything it hands back.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/keyword_store.h"
#include "host/machine.h"
#include "host/trace_host.h"
#include "platform/io.h"
#include "platform/ndis_config.h"
#include "platform/ndis_driver.h"
#include "platform/ndis_nbl.h"
#include "platform/ndis_oid.h"
#include "platform/ndis_status.h"

namespace host {

class Adapter;
class Driver;
class LoadedImage;
class NdisHost;
struct NdisObjects;

using Frame = std::vector<UCHAR>;

// Status the host writes into lists it hands down, so a completion that never set Status shows.
constexpr NDIS_STATUS kUnsetNblStatus = 0x7EADBEEF;

// What the host saw, in order, for transcripts: "adapter0: OID query OID_GEN_LINK_SPEED -> NDIS_STATUS_SUCCESS".
struct JournalEntry {
    std::uint64_t at_ns = 0;
    std::string source;  // driver or adapter name
    std::string text;
};

// --- Records -----------------------------------------------------------------------------------------------------

struct OidRequestArgs {
    NDIS_REQUEST_TYPE type = NdisRequestQueryInformation;
    NDIS_OID oid = 0;
    std::vector<UCHAR> input;  // set and method input
    ULONG buffer_length = 0;   // query: output room; set: input.size() when 0; method: max(input, output)
    ULONG output_length = 0;   // method: OutputBufferLength
    ULONG method_id = 0;
    NDIS_PORT_NUMBER port = 0;
    bool direct = false;       // DirectOidRequestHandler, not serialised with ordinary requests
    KIRQL irql = PASSIVE_LEVEL;
};

struct OidResult {
    std::uint64_t id = 0;
    OidRequestArgs args;
    bool delivered = false;   // handed to the miniport (ordinary requests wait while another is outstanding)
    bool pended = false;      // the handler returned NDIS_STATUS_PENDING
    bool completed = false;
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    ULONG bytes_written = 0;
    ULONG bytes_read = 0;
    ULONG bytes_needed = 0;
    std::vector<UCHAR> data;  // query/method: the first bytes_written bytes of the buffer
    std::uint64_t completed_at_ns = 0;
};

struct SendOptions {
    NDIS_PORT_NUMBER port = 0;
    KIRQL irql = PASSIVE_LEVEL;  // at DISPATCH_LEVEL the send flags carry NDIS_SEND_FLAGS_DISPATCH_LEVEL
    ULONG flags = 0;             // further send flags
    bool mapped = true;          // MDLs carry a system address; false makes the miniport map them
    ULONG mdl_size = 0;          // split each frame over MDLs of at most this many bytes (0: one MDL)
    ULONG backfill = 0;          // unused bytes in front of the data in the first MDL (DataOffset)
    std::function<void(NET_BUFFER_LIST*)> prepare;  // fills info slots before the handler sees the list
};

struct SendRecord {
    std::uint64_t id = 0;
    NET_BUFFER_LIST* nbl = nullptr;
    std::vector<Frame> frames;  // one per NET_BUFFER, as sent
    NDIS_PORT_NUMBER port = 0;
    bool completed = false;
    NDIS_STATUS status = kUnsetNblStatus;
    ULONG complete_flags = 0;
    KIRQL complete_irql = PASSIVE_LEVEL;
    std::uint64_t completed_at_ns = 0;
    std::array<PVOID, MaxNetBufferListInfo> info_at_completion{};
};

struct ReceiveRecord {
    std::uint64_t id = 0;
    NET_BUFFER_LIST* nbl = nullptr;
    NDIS_PORT_NUMBER port = 0;
    ULONG flags = 0;
    KIRQL irql = PASSIVE_LEVEL;
    std::vector<Frame> frames;        // the data of each NET_BUFFER
    std::vector<ULONG> data_lengths;  // DataLength of each NET_BUFFER
    std::array<PVOID, MaxNetBufferListInfo> info{};
    NDIS_HANDLE source_handle = nullptr;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    ULONG nbl_flags = 0;
    bool held = false;      // NDIS still owns it (indicated without the resources flag, not yet returned)
    bool returned = false;  // ownership is back with the miniport
    std::uint64_t at_ns = 0;
};

struct StatusRecord {
    NDIS_STATUS code = 0;
    NDIS_PORT_NUMBER port = 0;
    std::vector<UCHAR> buffer;  // deep copy of StatusBuffer
    ULONG flags = 0;
    NDIS_HANDLE destination = nullptr;
    PVOID request_id = nullptr;
    GUID guid{};
    std::uint64_t at_ns = 0;
};

struct ErrorLogRecord {
    NDIS_ERROR_CODE code = 0;
    std::vector<ULONG> values;
    std::uint64_t at_ns = 0;
};

// A block the driver handed over (attributes, optional handlers), deep-copied during the call. Pointer fields
// of known blocks are redirected to the host's copies in `referenced`, so as<T>() reads like the original.
struct AttributeRecord {
    NDIS_OBJECT_HEADER header{};
    std::vector<std::uint64_t> storage;  // the block, 8-byte aligned
    std::size_t size = 0;
    std::map<std::string, std::vector<std::uint64_t>> referenced;  // field name -> copy of what it pointed at
    std::map<std::string, std::size_t> referenced_size;

    template <typename T>
    const T* as() const {
        return size >= sizeof(T) ? reinterpret_cast<const T*>(storage.data()) : nullptr;
    }
    std::span<const UCHAR> bytes() const { return {reinterpret_cast<const UCHAR*>(storage.data()), size}; }
    std::span<const UCHAR> referenced_bytes(const std::string& field) const;

    // Helpers for copiers.
    void copy_block(const void* block, std::size_t bytes);
    // Copies `bytes` at `source` under `field`; returns the copy's address (null for a null source).
    void* copy_referenced(const std::string& field, const void* source, std::size_t bytes);
};

// How a block of one header type is deep-copied; later facilities register copies of their own record types.
using AttributeCopier = void (*)(const NDIS_OBJECT_HEADER* block, AttributeRecord& record);
void register_attribute_copier(UCHAR header_type, AttributeCopier copier);

struct TimerInfo {
    NDIS_HANDLE handle = nullptr;
    ULONG tag = 0;
    bool armed = false;
    std::optional<std::uint64_t> due_ns;  // machine time of the queued expiry
    LONG period_ms = 0;
    bool running = false;
    Adapter* adapter = nullptr;
};

// --- Adapter -----------------------------------------------------------------------------------------------------

enum class AdapterState { Added, Initializing, Paused, Restarting, Running, Pausing, Halted };
const char* to_string(AdapterState state);

struct AdapterConfig {
    std::string name;                                  // defaults to "adapter<N>"
    DEVICE_OBJECT* physical_device_object = nullptr;   // the bus's object; the host makes a plain one when null
    DEVICE_OBJECT* next_device_object = nullptr;       // the lower device; defaults to the physical one
    bool no_next_device_object = false;                // NdisMGetDeviceProperty answers null for the lower device
    PVOID device_context = nullptr;                    // HostContext of the physical object the host makes
    NDIS_RESOURCE_LIST* allocated_resources = nullptr; // NDIS_MINIPORT_INIT_PARAMETERS::AllocatedResources
    CM_RESOURCE_LIST* resources_raw = nullptr;
    CM_RESOURCE_LIST* resources_translated = nullptr;
    ULONG if_index = 0;                                // defaults to a fresh index
    bool protocols_return_receives = true;             // held receive lists come back while a pause or reset waits
    KeywordStore keywords;                             // initial registry keywords
};

class Adapter {
public:
    Adapter(NdisHost& host, Driver* driver, AdapterConfig config);
    ~Adapter();
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    NDIS_HANDLE handle() { return static_cast<NDIS_HANDLE>(this); }  // the miniport adapter handle
    NDIS_HANDLE context() const { return context_; }                // MiniportAdapterContext
    Driver* driver() const { return driver_; }
    const std::string& name() const { return config_.name; }
    AdapterState state() const { return state_; }
    // Pause, halt and PnP-event handlers that have returned, counted the moment each returns: before the work it
    // left on other processors is run to its end.
    std::uint64_t stop_handler_returns() const { return stop_returns_; }
    KeywordStore& keywords() { return config_.keywords; }
    const AdapterConfig& config() const { return config_; }
    DEVICE_OBJECT* physical_device_object() { return pdo_; }
    DEVICE_OBJECT* functional_device_object() { return &fdo_; }
    DEVICE_OBJECT* next_device_object() { return config_.no_next_device_object ? nullptr : next_; }

    // Life cycle, as NDIS drives it. Each waits for a pended completion by running the scheduler.
    NDIS_STATUS initialize();
    NDIS_STATUS restart();
    NDIS_STATUS pause(ULONG pause_reason = NDIS_PAUSE_NDIS_INTERNAL);
    NDIS_STATUS start();  // initialize, then restart
    // Pauses a running adapter first and hands back held receive lists, as NDIS does before halting.
    void halt(NDIS_HALT_ACTION action = NdisHaltDeviceDisabled);
    void shutdown(NDIS_SHUTDOWN_ACTION action);
    void pnp_event(NDIS_DEVICE_PNP_EVENT event, NDIS_PORT_NUMBER port = 0, std::vector<UCHAR> buffer = {});
    NDIS_STATUS reset(BOOLEAN* addressing_reset = nullptr);
    BOOLEAN check_for_hang();
    void cancel_send(PVOID cancel_id);
    NDIS_STATUS idle_notification(bool force_idle);
    void cancel_idle_notification();
    // Times a send or an OID found the adapter idle and brought it back first, as NDIS does.
    int idle_wakes() const { return idle_wakes_; }

    // OID requests. request() waits for the completion; issue() only hands it down (or queues it behind the
    // outstanding ordinary request) and returns its id.
    OidResult request(const OidRequestArgs& args);
    std::uint64_t issue(const OidRequestArgs& args);
    bool wait_oid(std::uint64_t id);  // runs the scheduler until the request completes; false when it ran dry
    void cancel_oid(std::uint64_t id);
    const OidResult& oid(std::uint64_t id) const;
    const std::deque<OidResult>& oid_results() const { return oid_results_; }
    OidResult query(NDIS_OID oid, ULONG length, NDIS_PORT_NUMBER port = 0);
    OidResult query_statistics(NDIS_OID oid, ULONG length, NDIS_PORT_NUMBER port = 0);
    OidResult set(NDIS_OID oid, std::vector<UCHAR> data, NDIS_PORT_NUMBER port = 0);
    OidResult method(NDIS_OID oid, std::vector<UCHAR> input, ULONG output_length, ULONG method_id = 0,
                     NDIS_PORT_NUMBER port = 0);
    OidResult direct_query(NDIS_OID oid, ULONG length, NDIS_PORT_NUMBER port = 0);
    OidResult direct_set(NDIS_OID oid, std::vector<UCHAR> data, NDIS_PORT_NUMBER port = 0);
    template <typename T>
    OidResult set_value(NDIS_OID oid, const T& value, NDIS_PORT_NUMBER port = 0) {
        const auto* bytes = reinterpret_cast<const UCHAR*>(&value);
        return set(oid, std::vector<UCHAR>(bytes, bytes + sizeof(T)), port);
    }

    // Sends. send() makes one list per frame, chains them and calls the send handler once; send_lists() makes one
    // list per inner vector with one NET_BUFFER per frame. They return the send ids in chain order. The frames are
    // taken by value: a caller that hands them over with std::move saves the record its copy.
    std::vector<std::uint64_t> send(std::vector<Frame> frames, const SendOptions& options = {});
    std::vector<std::uint64_t> send_lists(std::vector<std::vector<Frame>> lists, const SendOptions& options = {});
    // send() of copies of the given bytes, kept in the storage of records that left the window: a long run's sends
    // then allocate no frame storage.
    std::vector<std::uint64_t> send_copies(std::span<const std::span<const UCHAR>> frames,
                                           const SendOptions& options = {});
    // For tests that call the send handler themselves: builds and registers the chain without calling the driver.
    NET_BUFFER_LIST* make_send_chain(std::vector<std::vector<Frame>> lists, const SendOptions& options = {});
    // Null once the record has left the kept window (see record_limit).
    const SendRecord* send_record(std::uint64_t id) const;
    const SendRecord* send_record(const NET_BUFFER_LIST* nbl) const;
    // The latest sends, oldest first: every one still in flight or not yet released, and at least the latest
    // record_limit finished ones. Ids keep counting across the whole run.
    const std::deque<SendRecord>& sends() const { return sends_; }
    std::uint64_t sends_made() const { return first_send_id_ + sends_.size() - 1; }
    std::size_t outstanding_sends() const;
    // Frees completed lists the host made (long runs); their records stay without the list pointer.
    void release_completed_sends();

    // Receives the miniport indicated: the latest ones, oldest first, every one NDIS still holds and at least the
    // latest record_limit returned ones. Ids keep counting across the whole run.
    const std::deque<ReceiveRecord>& receives() const { return receives_; }
    std::uint64_t receives_indicated() const { return first_receive_id_ + receives_.size() - 1; }
    // A record by id; null once it has left the kept window.
    const ReceiveRecord* receive_record(std::uint64_t id) const;
    // Finished send and receive records kept for reading; older ones go, so a long run's records stay bounded.
    std::size_t record_limit = 8192;
    std::size_t held_receives() const;
    // Returns held lists (oldest first, at most `count`) in one chain through ReturnNetBufferLists. `status`
    // overrides each list's Status first. Returns the number handed back.
    std::size_t return_receives(std::size_t count = SIZE_MAX, std::optional<NDIS_STATUS> status = std::nullopt,
                                KIRQL irql = DISPATCH_LEVEL);
    bool return_receive(std::uint64_t id, std::optional<NDIS_STATUS> status = std::nullopt,
                        KIRQL irql = DISPATCH_LEVEL);

    // Other records.
    const std::deque<StatusRecord>& status_indications() const { return statuses_; }
    // The NDIS ports the miniport allocated, each with whether a PnP event activated it; the port events in order
    // (event code 10 activation, 11 deactivation, and the port).
    const std::map<NDIS_PORT_NUMBER, bool>& ports() const { return ports_; }
    const std::vector<std::pair<ULONG, NDIS_PORT_NUMBER>>& port_events() const { return port_events_; }
    // Called with each status indication inside NdisMIndicateStatusEx, as the OS would answer one at once (an
    // access point's decision on an incoming association); null to stop.
    void set_status_observer(std::function<void(const StatusRecord&)> observer) {
        status_observer_ = std::move(observer);
    }
    const std::deque<ErrorLogRecord>& error_log() const { return error_log_; }
    const std::deque<AttributeRecord>& attributes() const { return attributes_; }
    const AttributeRecord* attribute(UCHAR header_type) const;  // the latest block of that type
    const NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES* registration_attributes() const;
    const NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES* general_attributes() const;
    std::vector<NDIS_OID> supported_oids() const;
    NDIS_HANDLE add_device_context() const { return add_device_context_; }
    // RemoveDevice took the context back: a second removal must not hand it over again.
    void forget_add_device_context() { add_device_context_ = nullptr; }
    const std::vector<NDIS_DEVICE_POWER_STATE>& idle_confirmations() const { return idle_confirmations_; }
    int pause_completions() const { return pause_completions_; }
    int restart_completions() const { return restart_completions_; }
    int reset_completions() const { return reset_completions_; }
    // Times the miniport reported its device failed (NdisMRemoveMiniport).
    int failure_reports() const { return failure_reports_; }
    // The action of the latest halt (none before the first).
    std::optional<NDIS_HALT_ACTION> halt_action() const { return halt_action_; }

private:
    friend class NdisHost;
    friend struct NdisCalls;

    struct OidSlot;
    void deliver_oid(OidSlot& slot);
    void finish_oid(OidSlot& slot, NDIS_STATUS status);
    void deliver_next_queued_oid();
    void complete_oid(NDIS_OID_REQUEST* request, NDIS_STATUS status);
    OidResult wait_result(std::uint64_t id);
    void complete_sends(NET_BUFFER_LIST* chain, ULONG flags);
    void indicate_receives(NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port, ULONG count, ULONG flags);
    void indicate_status(const NDIS_STATUS_INDICATION* indication);
    void set_attributes(const NDIS_MINIPORT_ADAPTER_ATTRIBUTES* attributes);
    std::size_t return_ids(const std::vector<std::uint64_t>& ids, std::optional<NDIS_STATUS> status, KIRQL irql);
    void check_released(const char* when);
    void journal(std::string text);
    template <typename Fn>
    auto call_driver(const char* handler, KIRQL irql, Fn&& fn);
    bool require_state(const char* what, std::initializer_list<AdapterState> allowed);

    NdisHost& host_;
    Driver* driver_;
    AdapterConfig config_;
    AdapterState state_ = AdapterState::Added;
    std::uint64_t stop_returns_ = 0;
    NDIS_HANDLE context_ = nullptr;
    NDIS_HANDLE add_device_context_ = nullptr;
    DEVICE_OBJECT own_pdo_{};
    DEVICE_OBJECT fdo_{};
    DEVICE_OBJECT* pdo_ = nullptr;
    DEVICE_OBJECT* next_ = nullptr;

    std::deque<OidResult> oid_results_;
    std::vector<std::unique_ptr<OidSlot>> oid_slots_;
    OidSlot* outstanding_oid_ = nullptr;
    std::deque<OidSlot*> queued_oids_;

    std::deque<SendRecord> sends_;
    std::uint64_t first_send_id_ = 1;  // the id of sends_.front()
    std::map<const NET_BUFFER_LIST*, std::uint64_t> send_ids_;
    std::vector<std::uint64_t> release_ids_;  // release_completed_sends' list, kept for its next call
    std::vector<decltype(send_ids_)::node_type> spare_send_ids_;  // entries of released lists, used again
    std::vector<std::vector<Frame>> spare_send_frames_;  // frame storage of send records that left the window
    std::deque<ReceiveRecord> receives_;
    std::uint64_t first_receive_id_ = 1;
    // Drops released send records from the front beyond `keep`; the receive record given back holds the oldest
    // returned record's frame storage for reuse once the window is full.
    void trim_send_records(std::size_t keep);
    ReceiveRecord recycled_receive_record();
    SendRecord& send_at(std::uint64_t id) { return sends_[id - first_send_id_]; }
    ReceiveRecord& receive_at(std::uint64_t id) { return receives_[id - first_receive_id_]; }
    std::map<const NET_BUFFER_LIST*, std::uint64_t> held_ids_;
    std::vector<decltype(held_ids_)::node_type> spare_held_ids_;  // entries of returned lists, used again
    std::deque<StatusRecord> statuses_;
    std::function<void(const StatusRecord&)> status_observer_;
    std::map<NDIS_PORT_NUMBER, bool> ports_;
    std::vector<std::pair<ULONG, NDIS_PORT_NUMBER>> port_events_;
    std::deque<ErrorLogRecord> error_log_;
    std::deque<AttributeRecord> attributes_;
    std::vector<NDIS_DEVICE_POWER_STATE> idle_confirmations_;

    // A life-cycle call the miniport may pend: its handler runs (InHandler), returns pending (Pended), and one
    // completion call ends it.
    struct PendingOperation {
        enum class Phase { Idle, InHandler, Pended } phase = Phase::Idle;
        bool completed = false;  // the completion call came (possibly from inside the handler)
        NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    };
    NDIS_STATUS run_pendable(PendingOperation& operation, const char* completion_call, const char* what,
                             const std::function<NDIS_STATUS()>& handler);
    static void complete_pendable(PendingOperation& operation, Machine& machine, const char* call, NDIS_STATUS status);

    PendingOperation pause_;
    PendingOperation restart_;
    PendingOperation reset_;
    PendingOperation idle_;
    BOOLEAN reset_addressing_ = FALSE;
    std::optional<std::uint64_t> return_event_;  // held receives handed back while a pause or reset waits
    void schedule_protocol_returns();
    bool removed_ = false;
    int pause_completions_ = 0;
    int restart_completions_ = 0;
    int reset_completions_ = 0;
    int failure_reports_ = 0;
    std::optional<NDIS_HALT_ACTION> halt_action_;
    // Selective suspend: a set-power OID put the device below D0 while an idle notification was outstanding.
    bool idle_low_power_ = false;
    bool waking_ = false;
    int idle_wakes_ = 0;
    void note_set_power(const OidRequestArgs& args, NDIS_STATUS status);
    void wake_from_idle(const char* why);
};

// --- Driver ------------------------------------------------------------------------------------------------------

struct DriverOptions {
    std::string name;  // defaults to the image's file stem or "driver"
};

class Driver {
public:
    Driver(NdisHost& host, std::string name);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    const std::string& name() const { return name_; }
    NTSTATUS entry_status() const { return entry_status_; }
    bool loaded() const { return loaded_; }
    bool registered() const { return registered_; }
    int deregistrations() const { return deregistrations_; }
    NDIS_HANDLE handle() { return static_cast<NDIS_HANDLE>(this); }  // the NDIS miniport driver handle
    NDIS_HANDLE context() const { return context_; }                 // MiniportDriverContext
    DRIVER_OBJECT* driver_object() { return &driver_object_; }
    UNICODE_STRING* registry_path() { return &registry_path_; }
    KeywordStore& keywords() { return keywords_; }

    // The characteristics as registered: the header the driver wrote and the handler slots its revision carries
    // (a revision 1 record leaves the direct-OID slots null).
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& characteristics() const { return characteristics_; }
    // Every block NdisSetOptionalHandlers recorded, and the latest of each known kind.
    const std::deque<AttributeRecord>& optional_handlers() const { return optional_handlers_; }
    const NDIS_MINIPORT_SS_CHARACTERISTICS* selective_suspend() const;
    const NDIS_MINIPORT_PNP_CHARACTERISTICS* pnp_characteristics() const;

    // An adapter of this driver for one device; initialise it with Adapter::initialize() or start().
    Adapter& add_adapter(AdapterConfig config = {});
    // Halts every adapter, calls the unload handler and checks that nothing of the driver is left.
    void unload();

private:
    friend class NdisHost;
    friend class Adapter;
    friend struct NdisCalls;
    NdisHost& host_;
    std::string name_;
    std::u16string registry_path_text_;
    std::u16string driver_name_text_;
    UNICODE_STRING registry_path_{};
    DRIVER_OBJECT driver_object_{};
    std::unique_ptr<LoadedImage> image_;
    NTSTATUS entry_status_ = STATUS_UNSUCCESSFUL;
    bool loaded_ = false;
    bool in_entry_ = false;
    bool registered_ = false;
    int deregistrations_ = 0;
    NDIS_HANDLE context_ = nullptr;
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS characteristics_{};
    std::deque<AttributeRecord> optional_handlers_;
    KeywordStore keywords_;
    std::uint64_t ledger_serial_at_load_ = 0;
};

// --- Host --------------------------------------------------------------------------------------------------------

class NdisHost {
public:
    // Made after the machine it serves (and so destroyed before it).
    explicit NdisHost(Machine& machine);
    // Halts and unloads what is still loaded (with its checks), then drops every NDIS object the host made.
    ~NdisHost();
    NdisHost(const NdisHost&) = delete;
    NdisHost& operator=(const NdisHost&) = delete;

    // The host the NDIS calls act on. At most one exists at a time.
    static NdisHost* current_or_null();
    Machine& machine() { return machine_; }

    // Loads a driver linked into the test (its entry function) or an image (a shared object exporting
    // "DriverEntry"), calls the entry and checks a failed entry left nothing behind. The driver stays in the host
    // either way; loaded() tells whether the entry succeeded. load_image returns null when the image cannot be
    // opened.
    Driver& load(PDRIVER_INITIALIZE entry, DriverOptions options = {});
    Driver* load_image(const std::string& path, DriverOptions options = {});
    std::vector<Driver*> drivers();

    // An adapter without a driver: its handle, keyword store and records serve unit tests that call a driver's
    // functions directly.
    Adapter& add_adapter(AdapterConfig config = {});
    // Device removal: a surprise removal is told to the miniport (PnP event), then the adapter is paused and halted
    // with `action`, and forgotten (its records stay readable). Re-enumeration of a device (the USB adapter after
    // its firmware download) is a remove followed by Driver::add_adapter with the new device's objects.
    void remove_adapter(Adapter& adapter, NDIS_HALT_ACTION action = NdisHaltDeviceSurpriseRemoved);
    std::vector<Adapter*> adapters();

    FileStore& files() { return files_; }
    // The latest journal_limit entries; the observer sees every one.
    const std::deque<JournalEntry>& journal() const { return journal_; }
    std::size_t journal_limit = 1024;
    // Called with each journal entry as it is added (a live transcript); null to stop.
    void set_journal_observer(std::function<void(const JournalEntry&)> observer) {
        journal_observer_ = std::move(observer);
    }
    // Whether someone follows the journal: the data path formats its per-frame lines only then.
    bool journal_followed() const { return static_cast<bool>(journal_observer_); }
    // Registry keywords the drivers asked for, in order (NdisReadConfiguration and NdisReadNetworkAddress), with
    // the parameter type asked.
    struct KeywordRead {
        std::string keyword;
        NDIS_PARAMETER_TYPE type = NdisParameterInteger;
    };
    const std::vector<KeywordRead>& keyword_reads() const { return keyword_reads_; }
    void note_keyword_read(std::string keyword, NDIS_PARAMETER_TYPE type);
    // The trace messages the consumer captured so far (enable a provider with host::trace_enable), as text.
    std::vector<std::string> trace_lines() const;
    std::vector<TimerInfo> timers() const;
    std::optional<TimerInfo> timer(NDIS_HANDLE timer_object) const;

    // Lookups for the NDIS calls.
    Adapter* adapter_from_handle(NDIS_HANDLE handle);
    Driver* driver_from_handle(NDIS_HANDLE handle);
    Adapter* current_adapter() const { return current_adapter_; }
    Driver* current_driver() const { return current_driver_; }
    NdisObjects& objects() { return *objects_; }
    void add_journal(const std::string& source, std::string text);
    // Runs an action from the scheduler at PASSIVE_LEVEL once no miniport handler (or DriverEntry, unload, timer or
    // work item of a driver) is running: at once when none is, else after the outermost one has returned.
    void run_after_handlers(std::string label, std::function<void()> action);

    // Marks whose code runs (for objects that name no owner, such as files); restored by the guard.
    class Running {
    public:
        Running(NdisHost& host, Adapter* adapter, Driver* driver);
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        NdisHost& host_;
        Adapter* saved_adapter_;
        Driver* saved_driver_;
    };

private:
    friend class Driver;
    friend class Adapter;
    friend struct NdisCalls;
    Driver& finish_load(std::unique_ptr<Driver> driver, PDRIVER_INITIALIZE entry);
    void unload_driver(Driver& driver);
    void check_driver_leftovers(Driver& driver, const char* when);

    Machine& machine_;
    std::unique_ptr<NdisObjects> objects_;
    std::vector<std::unique_ptr<Driver>> drivers_;
    std::vector<std::unique_ptr<Adapter>> adapters_;
    FileStore files_;
    std::deque<JournalEntry> journal_;
    std::function<void(const JournalEntry&)> journal_observer_;
    std::vector<KeywordRead> keyword_reads_;
    Adapter* current_adapter_ = nullptr;
    Driver* current_driver_ = nullptr;
    unsigned handlers_running_ = 0;  // on every processor: after-handler actions wait until none runs
    unsigned next_adapter_number_ = 0;
    std::vector<std::pair<std::string, std::function<void()>>> after_handlers_;
    std::vector<std::uint64_t> after_handler_events_;
};

// Names and text for transcripts. The *_name calls give the bare name (hex when none exists); the *_text calls
// give the name with the raw value beside it: "NDIS_STATUS_FAILURE (0xc0000001)".
std::string ndis_status_name(NDIS_STATUS status);
std::string ndis_status_text(NDIS_STATUS status);
std::string oid_name(NDIS_OID oid);
std::string oid_text(NDIS_OID oid);
std::string nt_status_name(NTSTATUS status);
std::string nt_status_text(NTSTATUS status);
std::string object_type_text(UCHAR type);     // "NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES (0x9F)"
std::string pnp_event_text(NDIS_DEVICE_PNP_EVENT event);  // "NdisDevicePnPEventSurpriseRemoved (2)"
// A status indication's buffer in words where NDIS defines its layout (NDIS_LINK_STATE, NDIS_PM_WAKE_REASON with
// its wake packet), otherwise its first bytes in hex.
std::string status_buffer_text(NDIS_STATUS status, std::span<const UCHAR> buffer);
// A known status (NDIS or NT) by name for a 32-bit value; null when the value names none.
const char* status_name_or_null(ULONG value);
// A captured trace message as text: printable arguments as they are, others in hex.
std::string trace_text(const TraceMessage& message);

}  // namespace host
