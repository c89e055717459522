// Release calls of lookaside lists and I/O port ranges: nothing hands these out, so a release is a fault.
#include "platform/lookaside.h"

#include "host/machine.h"

void ExDeleteNPagedLookasideList(NPAGED_LOOKASIDE_LIST* lookaside) {
    (void)lookaside;
    host::Machine::current().violation("ExDeleteNPagedLookasideList", "no lookaside list was ever initialised");
}

void NdisMDeregisterIoPortRange(NDIS_HANDLE miniport_adapter_handle, ULONG initial_port, ULONG number_of_ports,
                                PVOID port_offset) {
    (void)miniport_adapter_handle;
    (void)initial_port;
    (void)number_of_ports;
    (void)port_offset;
    host::Machine::current().violation("NdisMDeregisterIoPortRange", "no I/O port range was ever registered");
}
