// The test miniport: registration, initialise/halt with every NDIS object kind, OIDs (some pended), loopback data.
#include "test_miniport.h"

#include "platform/interlocked.h"
#include "platform/irql.h"
#include "platform/ndis_config.h"
#include "platform/ndis_driver.h"
#include "platform/ndis_file.h"
#include "platform/ndis_nbl.h"
#include "platform/ndis_oid.h"
#include "platform/ndis_status.h"
#include "platform/ndis_timer.h"
#include "platform/ndis_workitem.h"
#include "platform/pool.h"

namespace test_miniport {

// Globals the tests set before loading and read afterwards. reset() returns both to their
// defaults.
Faults faults;
Observed observed;

namespace {

struct Adapter {
    // The handle NDIS passed to initialize. Every NDIS call made for this adapter goes through it.
    NDIS_HANDLE handle;
    NDIS_HANDLE pool;
    NDIS_HANDLE timer;
    NDIS_HANDLE work_item;
    NDIS_OID_REQUEST* pending_oid;  // NDIS hands one ordinary request at a time
    // The number of receives indicated but not yet handed back through return_lists. It changes
    // only through interlocked increments and decrements.
    LONG outstanding_receives;
    // Set only when pause had to pend. The return that brings outstanding_receives to zero clears
    // it and completes the pause.
    bool pausing;
    // False until restart. While it is false, send indicates nothing and fails each list with
    // NDIS_STATUS_PAUSED.
    bool running;
};

// Filled in by NdisMRegisterMiniportDriver in driver_entry, and used by unload to deregister.
NDIS_HANDLE g_driver_handle = nullptr;

// Reported as the supported OID list in set_attributes. Every set of the packet filter and query
// of the other four OIDs is handled in oid_request or query.
const NDIS_OID kSupportedOids[] = {OID_GEN_LINK_SPEED, OID_GEN_VENDOR_ID, OID_GEN_VENDOR_DESCRIPTION,
                                   OID_GEN_CURRENT_PACKET_FILTER, OID_GEN_MAXIMUM_FRAME_SIZE};
// sizeof includes the terminator: 13 characters plus NUL gives 14 bytes, the size that is checked,
// copied and reported.
const char kDescription[] = "test miniport";

void set_header(NDIS_OBJECT_HEADER& header, UCHAR type, UCHAR revision, USHORT size) {
    header.Type = type;
    header.Revision = revision;
    header.Size = size;
}

void complete_pending_oid(Adapter* adapter, NDIS_STATUS status) {
    // The request is read before the field is cleared, so the completion still gets the right
    // pointer.
    NDIS_OID_REQUEST* request = adapter->pending_oid;
    adapter->pending_oid = nullptr;  // NDIS may hand the next request down from inside the completion
    NdisMOidRequestComplete(adapter->handle, request, status);
    if (faults.complete_oid_twice) NdisMOidRequestComplete(adapter->handle, request, status);
}

void timer_function(PVOID, PVOID context, PVOID, PVOID) {
    auto* adapter = static_cast<Adapter*>(context);
    NDIS_OID_REQUEST* request = adapter->pending_oid;
    // The timer can fire after the pending request has already been completed or cleared, so it
    // does nothing then.
    if (request == nullptr) return;
    *static_cast<ULONG*>(request->DATA.QUERY_INFORMATION.InformationBuffer) = kVendorId;
    request->DATA.QUERY_INFORMATION.BytesWritten = sizeof(ULONG);
    complete_pending_oid(adapter, NDIS_STATUS_SUCCESS);
}

void work_item_routine(PVOID context, NDIS_HANDLE) {
    auto* adapter = static_cast<Adapter*>(context);
    NDIS_OID_REQUEST* request = adapter->pending_oid;
    if (request == nullptr) return;
    // query pends this OID only when the buffer holds at least sizeof(kDescription) bytes, so the
    // 14-byte copy fits.
    NdisMoveMemory(request->DATA.QUERY_INFORMATION.InformationBuffer, kDescription, sizeof(kDescription));
    request->DATA.QUERY_INFORMATION.BytesWritten = sizeof(kDescription);
    complete_pending_oid(adapter, NDIS_STATUS_SUCCESS);
}

void read_configuration(Adapter* adapter) {
    NDIS_CONFIGURATION_OBJECT object{};
    set_header(object.Header, NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
               NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1);
    object.NdisHandle = adapter->handle;
    NDIS_HANDLE config = nullptr;
    // If the configuration cannot be opened, every observed field keeps the value reset() gave it.
    if (NdisOpenConfigurationEx(&object, &config) != NDIS_STATUS_SUCCESS) return;

    NDIS_STATUS status;
    NDIS_CONFIGURATION_PARAMETER* parameter = nullptr;
    NDIS_STRING test_value = NDIS_STRING_CONST("TestValue");
    NdisReadConfiguration(&status, &parameter, config, &test_value, NdisParameterInteger);
    // The type is checked before the integer is read. When it matches, TestWritten gets the value
    // plus one, so a TestValue of 41 leads to a TestWritten of 42.
    if (status == NDIS_STATUS_SUCCESS && parameter->ParameterType == NdisParameterInteger) {
        observed.test_value = parameter->ParameterData.IntegerData;
        NDIS_CONFIGURATION_PARAMETER written{};
        written.ParameterType = NdisParameterInteger;
        written.ParameterData.IntegerData = observed.test_value + 1;
        NDIS_STRING test_written = NDIS_STRING_CONST("TestWritten");
        NdisWriteConfiguration(&status, config, &test_written, &written);
    } else {
        // When TestValue is missing or has the wrong type, one error-log value, 7, is logged under
        // kErrorNoTestValue.
        NdisWriteErrorLogEntry(adapter->handle, kErrorNoTestValue, 1, 7u);
    }
    NDIS_STRING test_string = NDIS_STRING_CONST("TestString");
    NdisReadConfiguration(&status, &parameter, config, &test_string, NdisParameterInteger);
    // TestString is requested as an integer. The flag is true only if the parameter comes back
    // typed as a string, meaning the stored type overrides the requested one.
    observed.test_string_typed = status == NDIS_STATUS_SUCCESS && parameter->ParameterType == NdisParameterString;

    PVOID address = nullptr;
    ULONG length = 0;
    NdisReadNetworkAddress(&status, &address, &length, config);
    // Only an address of exactly 6 bytes is copied. Any other length leaves network_address_length
    // at its reset value.
    if (status == NDIS_STATUS_SUCCESS && length == sizeof(observed.network_address)) {
        NdisMoveMemory(observed.network_address, address, length);
        observed.network_address_length = length;
    }
    if (!faults.keep_config_open) NdisCloseConfiguration(config);
}

void read_firmware() {
    NDIS_STRING name = NDIS_STRING_CONST("testfw.bin");
    NDIS_STATUS status;
    NDIS_HANDLE file = nullptr;
    ULONG length = 0;
    // The highest acceptable physical address is all ones, so it sets no limit.
    NdisOpenFile(&status, &file, &length, &name, NDIS_PHYSICAL_ADDRESS_CONST(~0u, -1));
    if (status != NDIS_STATUS_SUCCESS) return;
    PVOID mapped = nullptr;
    NdisMapFile(&status, &mapped, file);
    if (status == NDIS_STATUS_SUCCESS) {
        observed.firmware_length = length;
        // An empty file records 0 as its first byte, so the mapping is never dereferenced.
        observed.firmware_first_byte = length != 0 ? *static_cast<UCHAR*>(mapped) : 0;
        if (faults.leave_file_mapped) return;
        NdisUnmapFile(file);
    }
    NdisCloseFile(file);
}

// Frees only what was allocated; initialize zeroes the adapter, so missing objects are null. The
// adapter memory itself is freed last, after its fields have been read.
void release(Adapter* adapter) {
    if (adapter->work_item != nullptr) NdisFreeIoWorkItem(adapter->work_item);
    if (adapter->timer != nullptr) NdisFreeTimerObject(adapter->timer);
    if (adapter->pool != nullptr) NdisFreeNetBufferListPool(adapter->pool);
    NdisFreeMemory(adapter, sizeof(Adapter), 0);
}

NDIS_STATUS set_attributes(Adapter* adapter) {
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES registration{};
    set_header(registration.Header, NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, 1, 20);
    registration.MiniportAdapterContext = adapter;
    registration.AttributeFlags = NDIS_MINIPORT_ATTRIBUTES_NO_HALT_ON_SUSPEND;
    registration.CheckForHangTimeInSeconds = 2;
    registration.InterfaceType = NdisInterfaceInternal;
    // The registration attributes are set before the general attributes. If they fail, that status
    // goes straight back to initialize.
    NDIS_STATUS status = NdisMSetMiniportAttributes(
        adapter->handle, reinterpret_cast<NDIS_MINIPORT_ADAPTER_ATTRIBUTES*>(&registration));
    if (status != NDIS_STATUS_SUCCESS) return status;

    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES general{};
    set_header(general.Header, NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, 2, 208);
    general.MediaType = NdisMedium802_3;
    general.PhysicalMediumType = NdisPhysicalMedium802_3;
    general.MtuSize = kMaximumFrameSize;
    // In bits per second, 100 Mbit/s. This matches kLinkSpeed, 1,000,000 units of 100 bit/s.
    general.MaxXmitLinkSpeed = general.MaxRcvLinkSpeed = 100'000'000;
    general.XmitLinkSpeed = general.RcvLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
    // The adapter starts disconnected with an unknown speed. restart later reports the link as
    // connected.
    general.MediaConnectState = MediaConnectStateDisconnected;
    general.MacAddressLength = 6;
    general.SupportedPacketFilters = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST;
    general.SupportedOidList = const_cast<NDIS_OID*>(kSupportedOids);
    // The length is in bytes: five OIDs of 4 bytes each make 20.
    general.SupportedOidListLength = sizeof(kSupportedOids);
    return NdisMSetMiniportAttributes(adapter->handle, reinterpret_cast<NDIS_MINIPORT_ADAPTER_ATTRIBUTES*>(&general));
}

NDIS_STATUS initialize(NDIS_HANDLE adapter_handle, NDIS_HANDLE, NDIS_MINIPORT_INIT_PARAMETERS*) {
    auto* adapter = static_cast<Adapter*>(
        NdisAllocateMemoryWithTagPriority(adapter_handle, sizeof(Adapter), kContextTag, NormalPoolPriority));
    if (adapter == nullptr) return NDIS_STATUS_RESOURCES;
    // Zeroing leaves the pool, timer and work item null for release, no pending OID, a receive
    // count of 0 and running false until restart.
    NdisZeroMemory(adapter, sizeof(Adapter));
    adapter->handle = adapter_handle;

    NDIS_STATUS status = set_attributes(adapter);
    if (status != NDIS_STATUS_SUCCESS) {
        // When the attributes fail, only the adapter memory is freed, because nothing else has
        // been allocated yet.
        release(adapter);
        return status;
    }
    // Reading the configuration and the firmware only fills in observed, so their outcome never
    // fails initialize.
    read_configuration(adapter);
    read_firmware();

    NET_BUFFER_LIST_POOL_PARAMETERS pool{};
    set_header(pool.Header, NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
               NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1);
    pool.fAllocateNetBuffer = TRUE;
    pool.PoolTag = kPoolTag;
    adapter->pool = NdisAllocateNetBufferListPool(adapter_handle, &pool);

    NDIS_TIMER_CHARACTERISTICS timer{};
    set_header(timer.Header, NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, NDIS_TIMER_CHARACTERISTICS_REVISION_1,
               NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1);
    timer.AllocationTag = kTimerTag;
    timer.TimerFunction = timer_function;
    timer.FunctionContext = adapter;
    status = NdisAllocateTimerObject(adapter_handle, &timer, &adapter->timer);
    adapter->work_item = NdisAllocateIoWorkItem(adapter_handle);
    // The pool, timer and work item are all allocated before any of them is checked, and release
    // frees whichever of them succeeded.
    if (adapter->pool == nullptr || status != NDIS_STATUS_SUCCESS || adapter->work_item == nullptr) {
        release(adapter);
        return NDIS_STATUS_RESOURCES;
    }
    return NDIS_STATUS_SUCCESS;
}

// Frees the adapter and its objects. Any OID still pending is not completed here.
void halt(NDIS_HANDLE context, NDIS_HALT_ACTION) { release(static_cast<Adapter*>(context)); }

void unload(DRIVER_OBJECT*) {
    // Counted before the early return, so an unload is recorded even when deregistration is
    // skipped.
    ++observed.unloads;
    if (faults.skip_deregister) return;
    NdisMDeregisterMiniportDriver(g_driver_handle);
    g_driver_handle = nullptr;
}

NDIS_STATUS pause(NDIS_HANDLE context, NDIS_MINIPORT_PAUSE_PARAMETERS*) {
    auto* adapter = static_cast<Adapter*>(context);
    // Clearing running first makes any further send indicate nothing, so the receive count can
    // only fall.
    adapter->running = false;
    // With no receives outstanding, the pause completes at once. Otherwise it pends.
    if (adapter->outstanding_receives == 0) return NDIS_STATUS_SUCCESS;
    adapter->pausing = true;  // the last returned receive completes the pause
    return NDIS_STATUS_PENDING;
}

NDIS_STATUS restart(NDIS_HANDLE context, NDIS_MINIPORT_RESTART_PARAMETERS*) {
    auto* adapter = static_cast<Adapter*>(context);
    adapter->running = true;
    NDIS_LINK_STATE link{};
    set_header(link.Header, NDIS_OBJECT_TYPE_DEFAULT, NDIS_LINK_STATE_REVISION_1, NDIS_SIZEOF_LINK_STATE_REVISION_1);
    link.MediaConnectState = MediaConnectStateConnected;
    link.MediaDuplexState = MediaDuplexStateFull;
    link.XmitLinkSpeed = link.RcvLinkSpeed = 100'000'000;
    NDIS_STATUS_INDICATION indication{};
    set_header(indication.Header, NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
               NDIS_SIZEOF_STATUS_INDICATION_REVISION_1);
    indication.SourceHandle = adapter->handle;
    indication.StatusCode = NDIS_STATUS_LINK_STATE;
    indication.StatusBuffer = &link;
    indication.StatusBufferSize = sizeof(link);
    // Reports the link as connected at 100 Mbit/s full duplex as the adapter restarts.
    NdisMIndicateStatusEx(adapter->handle, &indication);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS query(Adapter* adapter, NDIS_OID_REQUEST* request) {
    auto& q = request->DATA.QUERY_INFORMATION;
    // Any ULONG-valued answer needs at least 4 bytes. A shorter buffer gets BytesNeeded = 4 and
    // NDIS_STATUS_BUFFER_TOO_SHORT, and nothing is written.
    const auto answer = [&](ULONG value) {
        if (q.InformationBufferLength < sizeof(ULONG)) {
            q.BytesNeeded = sizeof(ULONG);
            return NDIS_STATUS_BUFFER_TOO_SHORT;
        }
        *static_cast<ULONG*>(q.InformationBuffer) = value;
        q.BytesWritten = sizeof(ULONG);
        return NDIS_STATUS_SUCCESS;
    };
    switch (q.Oid) {
        case OID_GEN_LINK_SPEED: return answer(kLinkSpeed);
        case OID_GEN_MAXIMUM_FRAME_SIZE: return answer(kMaximumFrameSize);
        case OID_GEN_VENDOR_ID: {
            // A short buffer is refused through answer(0), which only sets BytesNeeded and never
            // writes the 0.
            if (q.InformationBufferLength < sizeof(ULONG)) return answer(0);
            // Only one request is held at a time. The timer completes it after the delay.
            adapter->pending_oid = request;
            LARGE_INTEGER due;
            // A negative due time is relative to now, in 100 ns units: 10,000 × 100 ns.
            due.QuadPart = -10'000;  // 1 ms
            NdisSetTimerObject(adapter->timer, due, 0, nullptr);
            return NDIS_STATUS_PENDING;
        }
        case OID_GEN_VENDOR_DESCRIPTION:
            if (q.InformationBufferLength < sizeof(kDescription)) {
                q.BytesNeeded = sizeof(kDescription);
                return NDIS_STATUS_BUFFER_TOO_SHORT;
            }
            adapter->pending_oid = request;
            // The work item copies the description and completes the request later, so the OID
            // pends.
            NdisQueueIoWorkItem(adapter->work_item, work_item_routine, adapter);
            return NDIS_STATUS_PENDING;
        default: return NDIS_STATUS_NOT_SUPPORTED;
    }
}

NDIS_STATUS oid_request(NDIS_HANDLE context, NDIS_OID_REQUEST* request) {
    auto* adapter = static_cast<Adapter*>(context);
    switch (request->RequestType) {
        case NdisRequestQueryInformation:
        case NdisRequestQueryStatistics: return query(adapter, request);
        case NdisRequestSetInformation: {
            auto& s = request->DATA.SET_INFORMATION;
            // The packet filter is the only OID this driver accepts in a set. Its value is kept in
            // observed.packet_filter.
            if (s.Oid != OID_GEN_CURRENT_PACKET_FILTER) return NDIS_STATUS_NOT_SUPPORTED;
            if (s.InformationBufferLength < sizeof(ULONG)) {
                s.BytesNeeded = sizeof(ULONG);
                // A short set buffer returns NDIS_STATUS_INVALID_LENGTH, while a short query
                // buffer returns NDIS_STATUS_BUFFER_TOO_SHORT. Both report 4 in BytesNeeded.
                return NDIS_STATUS_INVALID_LENGTH;
            }
            observed.packet_filter = *static_cast<ULONG*>(s.InformationBuffer);
            s.BytesRead = sizeof(ULONG);
            return NDIS_STATUS_SUCCESS;
        }
        default: return NDIS_STATUS_INVALID_OID;
    }
}

// Every direct OID request is refused.
NDIS_STATUS direct_oid_request(NDIS_HANDLE, NDIS_OID_REQUEST*) { return NDIS_STATUS_NOT_SUPPORTED; }

// Indicates one frame as a receive: driver memory, an MDL over it and a list from the adapter's pool.
bool indicate_frame(Adapter* adapter, NET_BUFFER* sent, ULONG receive_flags) {
    const ULONG length = sent->DataLength;
    auto* memory = static_cast<UCHAR*>(
        NdisAllocateMemoryWithTagPriority(adapter->handle, length != 0 ? length : 1, kFrameTag, NormalPoolPriority));
    if (memory == nullptr) return false;
    // NdisGetDataBuffer returns a pointer either into the sent buffer or into memory. Data found
    // in place is copied, so the receive owns its bytes after the send completes.
    UCHAR* bytes = static_cast<UCHAR*>(NdisGetDataBuffer(sent, length, memory, 1, 0));
    if (bytes == nullptr) {
        NdisFreeMemory(memory, length != 0 ? length : 1, 0);
        return false;
    }
    if (bytes != memory) NdisMoveMemory(memory, bytes, length);
    MDL* mdl = NdisAllocateMdl(adapter->handle, memory, length);
    NET_BUFFER_LIST* nbl = mdl != nullptr ? NdisAllocateNetBufferAndNetBufferList(adapter->pool, 0, 0, mdl, 0, length)
                                          : nullptr;
    if (nbl == nullptr) {
        if (mdl != nullptr) NdisFreeMdl(mdl);
        NdisFreeMemory(memory, length != 0 ? length : 1, 0);
        return false;
    }
    nbl->SourceHandle = adapter->handle;
    nbl->Status = NDIS_STATUS_SUCCESS;
    // The count goes up before the indication, so a return arriving at any point after it finds
    // the receive already counted.
    InterlockedIncrement(&adapter->outstanding_receives);
    NdisMIndicateReceiveNetBufferLists(adapter->handle, nbl, 0, 1, receive_flags);
    return true;
}

void send(NDIS_HANDLE context, NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER, ULONG send_flags) {
    auto* adapter = static_cast<Adapter*>(context);
    const bool dispatch = (send_flags & NDIS_SEND_FLAGS_DISPATCH_LEVEL) != 0;
    KIRQL old_irql = PASSIVE_LEVEL;
    // Raised to DISPATCH_LEVEL when the caller was not already there, because the receive and
    // completion calls below are flagged as DISPATCH_LEVEL.
    if (!dispatch) KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
    for (NET_BUFFER_LIST* nbl = lists; nbl != nullptr; nbl = nbl->Next) {
        // Each list gets a status even while paused, so every list handed in is completed below
        // with either success or NDIS_STATUS_PAUSED.
        nbl->Status = adapter->running ? NDIS_STATUS_SUCCESS : NDIS_STATUS_PAUSED;
        if (!adapter->running) continue;
        for (NET_BUFFER* nb = nbl->FirstNetBuffer; nb != nullptr; nb = nb->Next)
            if (!indicate_frame(adapter, nb, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL)) nbl->Status = NDIS_STATUS_RESOURCES;
    }
    NdisMSendNetBufferListsComplete(adapter->handle, lists, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    if (faults.complete_send_twice)
        NdisMSendNetBufferListsComplete(adapter->handle, lists, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    // IRQL is lowered only when this function raised it, after every completion has been made.
    if (!dispatch) KeLowerIrql(old_irql);
}

void return_lists(NDIS_HANDLE context, NET_BUFFER_LIST* lists, ULONG) {
    auto* adapter = static_cast<Adapter*>(context);
    for (NET_BUFFER_LIST* nbl = lists; nbl != nullptr;) {
        NET_BUFFER_LIST* next = nbl->Next;
        // Every list this driver indicates has a single net buffer with a single MDL over its own
        // memory. The MDL, address and length are read before the list is freed.
        MDL* mdl = nbl->FirstNetBuffer->MdlChain;
        PVOID memory = MmGetMdlVirtualAddress(mdl);
        const ULONG length = MmGetMdlByteCount(mdl);
        NdisFreeNetBufferList(nbl);
        NdisFreeMdl(mdl);
        NdisFreeMemory(memory, length != 0 ? length : 1, 0);
        // The return that brings the count to zero during a pending pause completes the pause,
        // exactly once.
        if (InterlockedDecrement(&adapter->outstanding_receives) == 0 && adapter->pausing) {
            adapter->pausing = false;
            NdisMPauseComplete(adapter->handle);
        }
        nbl = next;
    }
}

void cancel_send(NDIS_HANDLE, PVOID) {}
void pnp_event(NDIS_HANDLE, NET_DEVICE_PNP_EVENT*) {}
void shutdown(NDIS_HANDLE, NDIS_SHUTDOWN_ACTION) {}
void cancel_oid(NDIS_HANDLE, PVOID) {}

NDIS_STATUS set_options(NDIS_HANDLE, NDIS_HANDLE) {
    // Returns only a status and registers no options.
    return faults.set_options_fails ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS;
}

}  // namespace

void reset() {
    // Observed{} value-initialises every field to zero, and Faults{} turns every flag off.
    faults = Faults{};
    observed = Observed{};
}

NTSTATUS driver_entry(DRIVER_OBJECT* driver_object, UNICODE_STRING* registry_path) {
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS ch{};
    // The header revision and size depend on faults.revision_1. Revision 2 is used by default.
    if (faults.revision_1)
        set_header(ch.Header, NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, 1,
                   NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1);
    else
        set_header(ch.Header, NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, 2,
                   NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2);
    // The driver declares NDIS version 6.30.
    ch.MajorNdisVersion = 6;
    ch.MinorNdisVersion = 30;
    ch.MajorDriverVersion = 1;
    ch.SetOptionsHandler = set_options;
    ch.InitializeHandlerEx = initialize;
    ch.HaltHandlerEx = halt;
    ch.UnloadHandler = unload;
    ch.PauseHandler = pause;
    ch.RestartHandler = restart;
    ch.OidRequestHandler = oid_request;
    ch.SendNetBufferListsHandler = send;
    ch.ReturnNetBufferListsHandler = return_lists;
    ch.CancelSendHandler = cancel_send;
    ch.DevicePnPEventNotifyHandler = pnp_event;
    ch.ShutdownHandlerEx = shutdown;
    ch.CancelOidRequestHandler = cancel_oid;
    // A revision 1 record has no direct-OID slots; NDIS must not read these.
    ch.DirectOidRequestHandler = direct_oid_request;
    ch.CancelDirectOidRequestHandler = cancel_oid;
    // On success, g_driver_handle holds the handle that unload deregisters.
    return NdisMRegisterMiniportDriver(driver_object, registry_path, nullptr, &ch, &g_driver_handle);
}

}  // namespace test_miniport
