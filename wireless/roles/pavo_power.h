// The power module (slot 9): the power, sleeping and waking state machines.
#pragma once

#include "core/cora.h"
#include "core/cora_status.h"
#include "platform/types.h"

struct pavo_adapter;
struct pavo_adapter_event;

cora_status pavo_power_open(pavo_adapter* ppavo);
cora_status pavo_power_close(pavo_adapter* ppavo);
// Feeds an adapter notification of type 7 (device power state) to the power machine.
cora_status pavo_power_set_device_power(pavo_adapter* ppavo, const pavo_adapter_event* pevent);

namespace pavo_power {

// Host-sleep and wake-up events of the core, posted to the sleeping and waking machines.
cora_status event(pavo_adapter* ppavo, cora_event* pevent);

}  // namespace pavo_power

struct pavo_priv;

// Wake-on-WLAN filters. Until the filter builder and the removal chain are built these stand in: each records its
// call and answers as a test sets (success by default).
namespace pavo_wol {
// Builds the firmware filter configuration of an NDIS pattern chain into pconfig, with pbuffer as scratch.
cora_status mef_cmd_from_wol_pattern(pavo_adapter* ppavo, const void* ppattern, void* pconfig, void* pbuffer,
                                     ULONG buffer_size);
}  // namespace pavo_wol
// Removes the filter of a pattern id; the chain completes the pending OID (CORA_STATUS_PENDING while it runs).
cora_status remove_mef(pavo_adapter* ppavo, ULONG pattern_id);
