// NDIS ports: numbers handed out per adapter, freed again, and the activation and deactivation PnP events, each
// checked against the port's state.
#include "platform/ndis_port.h"

#include <string>

#include "checks.h"
#include "host/ndis_calls.h"
#include "host/ndis_host.h"

using platform_checks::irql_at_most;
using platform_checks::machine;

namespace host {
// Returns a reference into the adapter, so every allocation, free and activation below changes the
// adapter's own map. Each key is an allocated port number, and its value is true while that port
// is active.
std::map<NDIS_PORT_NUMBER, bool>& NdisCalls::ports(Adapter& adapter) { return adapter.ports_; }
// The adapter's record of port PnP events in the order they were accepted: pairs of an event code
// and a port number, appended by NdisMNetPnPEvent.
std::vector<std::pair<ULONG, NDIS_PORT_NUMBER>>& NdisCalls::port_events(Adapter& adapter) {
    return adapter.port_events_;
}
}  // namespace host

namespace {

// Port numbers are handed out from 1 up to this bound, so 0 is never allocated.
constexpr NDIS_PORT_NUMBER kMaxPorts = 64;

// Accepts the default object type with at least the given revision and size, so a caller's newer
// or larger header still passes.
bool header_is(const NDIS_OBJECT_HEADER& header, UCHAR revision, USHORT size) {
    return header.Type == NDIS_OBJECT_TYPE_DEFAULT && header.Revision >= revision && header.Size >= size;
}

std::string port_text(NDIS_PORT_NUMBER port) { return "port " + std::to_string(port); }

}  // namespace

// Gives the lowest free number to the caller through PortCharacteristics->PortNumber. The new port
// starts inactive, so it can be freed at once or activated later through NdisMNetPnPEvent.
NDIS_STATUS NdisMAllocatePort(NDIS_HANDLE NdisMiniportHandle, NDIS_PORT_CHARACTERISTICS* PortCharacteristics) {
    constexpr const char* kCall = "NdisMAllocatePort";
    if (!irql_at_most(kCall, PASSIVE_LEVEL)) return NDIS_STATUS_FAILURE;
    host::Adapter* adapter = host::require_adapter(kCall, NdisMiniportHandle);
    if (adapter == nullptr) return NDIS_STATUS_FAILURE;
    if (PortCharacteristics == nullptr ||
        !header_is(PortCharacteristics->Header, NDIS_PORT_CHARACTERISTICS_REVISION_1,
                   NDIS_SIZEOF_PORT_CHARACTERISTICS_REVISION_1)) {
        machine().violation(kCall, "port characteristics missing or with a wrong header");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // An injected failure is reported as a shortage of resources, the same status as a full port
    // table.
    if (machine().faults().should_fail_call(kCall)) return NDIS_STATUS_RESOURCES;
    auto& ports = host::NdisCalls::ports(*adapter);
    // The map holds allocated numbers only, so the first gap wins. For example, with ports 1, 2
    // and 4 allocated, the loop skips 1 and 2 and takes 3.
    for (NDIS_PORT_NUMBER port = 1; port <= kMaxPorts; ++port) {
        if (ports.count(port) != 0) continue;
        ports[port] = false;
        PortCharacteristics->PortNumber = port;
        return NDIS_STATUS_SUCCESS;
    }
    // All numbers from 1 to kMaxPorts are taken.
    return NDIS_STATUS_RESOURCES;
}

// A port may be freed only while it is allocated and inactive. An active port has to be
// deactivated through NdisMNetPnPEvent first.
NDIS_STATUS NdisMFreePort(NDIS_HANDLE NdisMiniportHandle, NDIS_PORT_NUMBER PortNumber) {
    constexpr const char* kCall = "NdisMFreePort";
    if (!irql_at_most(kCall, PASSIVE_LEVEL)) return NDIS_STATUS_FAILURE;
    host::Adapter* adapter = host::require_adapter(kCall, NdisMiniportHandle);
    if (adapter == nullptr) return NDIS_STATUS_FAILURE;
    auto& ports = host::NdisCalls::ports(*adapter);
    const auto it = ports.find(PortNumber);
    if (it == ports.end()) {
        machine().violation(kCall, port_text(PortNumber) + " was not allocated (or is freed already)");
        return NDIS_STATUS_INVALID_PORT;
    }
    if (it->second) {
        machine().violation(kCall, port_text(PortNumber) + " is still active: deactivate it first");
        return NDIS_STATUS_INVALID_PORT_STATE;
    }
    // Erasing the entry makes the number free for the next NdisMAllocatePort, which takes the
    // lowest free number.
    ports.erase(it);
    return NDIS_STATUS_SUCCESS;
}

// Handles only port activation and port deactivation, and keeps each port's active flag in step
// with the events. Every port is checked against the map before its flag changes.
NDIS_STATUS NdisMNetPnPEvent(NDIS_HANDLE MiniportAdapterHandle, NET_PNP_EVENT_NOTIFICATION* NetPnPEventNotification) {
    constexpr const char* kCall = "NdisMNetPnPEvent";
    if (!irql_at_most(kCall, PASSIVE_LEVEL)) return NDIS_STATUS_FAILURE;
    host::Adapter* adapter = host::require_adapter(kCall, MiniportAdapterHandle);
    if (adapter == nullptr) return NDIS_STATUS_FAILURE;
    if (NetPnPEventNotification == nullptr ||
        !header_is(NetPnPEventNotification->Header, NET_PNP_EVENT_NOTIFICATION_REVISION_1, 8)) {
        machine().violation(kCall, "notification missing or with a wrong header");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    const NET_PNP_EVENT& event = NetPnPEventNotification->NetPnPEvent;
    auto& ports = host::NdisCalls::ports(*adapter);
    auto& events = host::NdisCalls::port_events(*adapter);
    // The activation buffer is a chain of NDIS_PORT records linked through Next. The length check
    // covers only the first record.
    if (event.NetEvent == NetEventPortActivation) {
        if (event.Buffer == nullptr || event.BufferLength < sizeof(NDIS_PORT)) {
            machine().violation(kCall, "port activation without a port record");
            return NDIS_STATUS_INVALID_PARAMETER;
        }
        // Each port in the chain has to be allocated and not yet active. Each accepted port is
        // marked active and logged in order.
        for (const auto* p = static_cast<const NDIS_PORT*>(event.Buffer); p != nullptr; p = p->Next) {
            const NDIS_PORT_NUMBER port = p->PortCharacteristics.PortNumber;
            const auto it = ports.find(port);
            if (it == ports.end() || it->second) {
                machine().violation(kCall, "activation of " + port_text(port) + ", which is " +
                                               (it == ports.end() ? "not allocated" : "active already"));
                return NDIS_STATUS_INVALID_PORT_STATE;
            }
            it->second = true;
            events.emplace_back(NetEventPortActivation, port);
        }
        return NDIS_STATUS_SUCCESS;
    }
    // The deactivation buffer is a plain array of port numbers, so its length has to be a whole,
    // nonzero multiple of one number. A length of three numbers' size covers three ports.
    if (event.NetEvent == NetEventPortDeactivation) {
        if (event.Buffer == nullptr || event.BufferLength < sizeof(NDIS_PORT_NUMBER) ||
            event.BufferLength % sizeof(NDIS_PORT_NUMBER) != 0) {
            machine().violation(kCall, "port deactivation without whole port numbers");
            return NDIS_STATUS_INVALID_PARAMETER;
        }
        const auto* numbers = static_cast<const NDIS_PORT_NUMBER*>(event.Buffer);
        // Each listed port has to be active. It is then marked inactive, which NdisMFreePort
        // requires before it frees the port.
        for (ULONG i = 0; i < event.BufferLength / sizeof(NDIS_PORT_NUMBER); ++i) {
            const auto it = ports.find(numbers[i]);
            if (it == ports.end() || !it->second) {
                machine().violation(kCall, "deactivation of " + port_text(numbers[i]) + ", which is not active");
                return NDIS_STATUS_INVALID_PORT_STATE;
            }
            it->second = false;
            events.emplace_back(NetEventPortDeactivation, numbers[i]);
        }
        return NDIS_STATUS_SUCCESS;
    }
    // Any other event code is reported and refused.
    machine().violation(kCall, "event code " + std::to_string(event.NetEvent) + " is not a port event");
    return NDIS_STATUS_NOT_SUPPORTED;
}
