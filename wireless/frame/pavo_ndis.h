// Driver support on the NDIS side: overflow-checked sums, the bug-check callback, the command-timeout work item, ports.
#pragma once

#include "core/cora.h"
#include "core/cora_status.h"
#include "platform/bugcheck.h"
#include "platform/event.h"
#include "platform/spinlock.h"
#include "platform/types.h"

struct pavo_adapter;

// a + b into *presult; on overflow *presult is 0xFFFFFFFF and the result STATUS_INTEGER_OVERFLOW.
NTSTATUS pavo_ulong_add(ULONG a, ULONG b, ULONG* presult);
// Sums count values (at least two) into *psum; fewer values or an overflow fail with *psum 0.
cora_status pavo_ulong_sum_list(ULONG* psum, ULONG count, const ULONG* pvalues);

constexpr ULONG PAVO_BUGCHECK_RECORD_TAG = 0x67617442;  // "Btag" as it reads
extern KBUGCHECK_REASON_CALLBACK_RECORD* pavo_bugcheck_record;

NTSTATUS pavo_register_bugcheck_reason_callback();
NTSTATUS pavo_deregister_bugcheck_reason_callback();
void pavo_bugcheck_callback(KBUGCHECK_CALLBACK_REASON reason, KBUGCHECK_REASON_CALLBACK_RECORD* record,
                            PVOID reason_specific_data, ULONG reason_specific_data_length);

// The command-timeout work item of an adapter. The routine does nothing but mark itself done; at most one run is
// outstanding. idle_event is set whenever no run is queued, so the close can wait until a queued run is over.
struct pavo_cmdtimeout_work_item_record {
    KSPIN_LOCK lock;
    KIRQL irql;
    NDIS_HANDLE work_item;
    UCHAR allocated;
    UCHAR queued;
    UCHAR closing;  // set by the deinit: no run is queued after it
    NDIS_EVENT idle_event;
};

cora_status pavo_init_cmdtimeout_work_item(pavo_adapter* ppavo);
void pavo_ndis_deinit_cmdtimeout_work_item(pavo_adapter* ppavo);
cora_status pavo_queue_cmdtimeout_work_item(pavo_adapter* ppavo);
void pavo_cmdtimeout_work_item(PVOID context, NDIS_HANDLE work_item);

// Deactivates and frees an NDIS port an interface holds; port 0 and unknown ports are left alone.
cora_status pavo_ndis_free_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// Tells NDIS the software PHY state (0 off, 1 on) of every PHY of the port.
cora_status pavo_ndis_indicate_all_phy_states(pavo_adapter* ppavo, ULONG sw_state, NDIS_PORT_NUMBER port);
// Driver-generated core events that no module takes (the command-timeout dump).
cora_status pavo_ndis_driver_event(pavo_adapter* ppavo, cora_event* pevent);

// True when the pending OID is OID_DOT11_RESET_REQUEST (the reset chain then completes it).
BOOLEAN pavo_is_pending_reset_request(pavo_adapter* ppavo);
// Fills the pending DOT11_STATISTICS query from the core's 368-byte statistics of the port.
cora_status pavo_ndis_update_dot11_stats(pavo_adapter* ppavo, cora_status cstatus, PVOID presult, ULONG result_len,
                                         NDIS_PORT_NUMBER port);
// Raises the native 802.11 scan-confirm indication with the status.
cora_status pavo_ndis_indicate_scan_confirm(pavo_adapter* ppavo, NDIS_STATUS nstatus);

struct NET_BUFFER;
struct NET_BUFFER_LIST;
// Completes the one NET_BUFFER_LIST that owns pnb (its miniport-reserved word 2) with the NDIS form of cstatus.
NDIS_STATUS pavo_ndis_send_complete(pavo_adapter* ppavo, NET_BUFFER* pnb, cora_status cstatus);
// Indicates a chain of count received lists on the port; NDIS returns them through the return handler.
cora_status pavo_ndis_indicate_receive(pavo_adapter* ppavo, NET_BUFFER_LIST* pnbl, ULONG count,
                                       NDIS_PORT_NUMBER port);
