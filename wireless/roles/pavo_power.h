// The power module (slot 9): the host power machine, the core's power events and the wake reason and packet.
#pragma once

#include "core/cora.h"
#include "core/cora_status.h"
#include "frame/pavo_fsm.h"
#include "frame/pavo_list.h"
#include "platform/event.h"
#include "platform/types.h"
#include "roles/pavo_wol.h"

struct pavo_adapter;
struct pavo_adapter_event;

// Power machine states and events.
constexpr UCHAR PAVO_POWER_STATE_HOST_D0 = 0;
constexpr UCHAR PAVO_POWER_STATE_HOST_SLEEPING = 1;
constexpr UCHAR PAVO_POWER_STATE_HOST_D3 = 2;
constexpr UCHAR PAVO_POWER_STATE_HOST_WAKING = 3;
constexpr UCHAR PAVO_POWER_EVENT_D0 = 0;
constexpr UCHAR PAVO_POWER_EVENT_WAKING_DONE = 1;
constexpr UCHAR PAVO_POWER_EVENT_D3 = 2;
constexpr UCHAR PAVO_POWER_EVENT_SLEEPING_DONE = 3;

// Events the module posts to the sleeping and waking machines.
constexpr UCHAR PAVO_SLEEPING_EVENT_START = 0;
constexpr UCHAR PAVO_SLEEPING_EVENT_HS_ACTIVATED = 3;
constexpr UCHAR PAVO_SLEEPING_EVENT_GO_STOPPED = 8;
constexpr UCHAR PAVO_WAKING_EVENT_START = 0;
constexpr UCHAR PAVO_WAKING_EVENT_HS_DEACTIVATED = 3;
constexpr UCHAR PAVO_WAKING_EVENT_REASON = 11;
constexpr UCHAR PAVO_WAKING_EVENT_PACKET = 12;

// The wake packet buffer's size at open; a larger packet grows it.
constexpr ULONG PAVO_WAKE_PACKET_SIZE = 1484;
// Wake-up reason body: condition bitmap, pattern id, firmware wake-up count.
constexpr ULONG PAVO_WAKE_REASON_BODY_SIZE = 12;

struct pavo_power_context {
    pavo_fsm power_fsm;
    pavo_fsm sleeping_fsm;  // opened by the sleeping machine's own code
    pavo_fsm waking_fsm;    // opened by the waking machine's own code
    volatile LONG hs_activated;
    UCHAR* wake_packet;
    ULONG wake_packet_len;
    ULONG wake_reason;
    ULONG wake_pattern_id;
    ULONG fw_wakeup_count;
    ULONG d0_count;
    pavo_lock lock;  // guards work_item_queued
    NDIS_HANDLE sleeping_work_item;
    UCHAR lock_initialised;
    UCHAR work_item_queued;
    NDIS_EVENT work_item_idle;  // set while no sleeping work item is queued or running
};

cora_status pavo_power_open(pavo_adapter* ppavo);
cora_status pavo_power_close(pavo_adapter* ppavo);
// Feeds an adapter notification of type 7 (device power state) to the power machine.
cora_status pavo_power_set_device_power(pavo_adapter* ppavo, const pavo_adapter_event* pevent);
// True while the sleeping machine is in any state but idle.
bool pavo_power_is_sleeping(pavo_adapter* ppavo);
// 1 when the port 0 wake-on-LAN pattern bitmap is not zero.
UCHAR pavo_power_is_wol_enabled(pavo_adapter* ppavo);
bool pavo_power_is_fw_running(pavo_adapter* ppavo);
// The name of the lowest set wake-condition bit ("UNKNOWN" for none).
const char* pavo_power_wake_reason_name(ULONG reason);

namespace pavo_power {

// Host-sleep and wake-up events of the core and the group-owner stop, posted to the sleeping and waking machines.
cora_status event(pavo_adapter* ppavo, cora_event* pevent);

cora_status power_fsm_on_entry_state_host_D0(pavo_fsm* pfsm, cora_status cstatus);
cora_status power_fsm_on_entry_state_host_sleeping(pavo_fsm* pfsm, cora_status cstatus);
cora_status power_fsm_on_entry_state_host_D3(pavo_fsm* pfsm, cora_status cstatus);
cora_status power_fsm_on_entry_state_host_waking(pavo_fsm* pfsm, cora_status cstatus);
cora_status power_fsm_action_state_any_event_any(pavo_fsm* pfsm, cora_status cstatus, PVOID arg1, PVOID arg2);
cora_status power_fsm_complete_pending_oid(pavo_fsm* pfsm, NDIS_STATUS nstatus);

}  // namespace pavo_power

// The sleeping work item (PASSIVE): starts the sleeping machine.
void pavo_sleeping_fsm_work_item(PVOID context, NDIS_HANDLE work_item);
