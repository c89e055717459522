// pavo_power: the module stands in until it is built; its event handler records the event and answers.
#include "roles/pavo_power.h"

#include "frame/pavo_seam.h"

cora_status pavo_power::event(pavo_adapter* ppavo, cora_event* pevent) {
    pavo_seam_record("pavo_power::event", reinterpret_cast<ULONG_PTR>(ppavo), pevent != nullptr ? pevent->event_id : 0,
                     pevent != nullptr ? pevent->bss_index : 0);
    return pavo_seam_answer("pavo_power::event");
}
