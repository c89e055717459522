// pavo_ap: the soft access point stands in until it is built; it fills its slot and records its calls.
#include "roles/pavo_ap.h"

#include "frame/pavo_adapter.h"
#include "frame/pavo_seam.h"

cora_status pavo_ap_open(pavo_adapter* ppavo) { return pavo_seam_module_open(ppavo, PAVO_MODULE_ID_AP, "pavo_ap_open"); }

cora_status pavo_ap_stop(pavo_adapter* ppavo) {
    pavo_seam_record("pavo_ap_stop", reinterpret_cast<ULONG_PTR>(ppavo));
    return pavo_seam_answer("pavo_ap_stop");
}

cora_status pavo_ap_close(pavo_adapter* ppavo) {
    return pavo_seam_module_close(ppavo, PAVO_MODULE_ID_AP, "pavo_ap_close");
}

cora_status pavo_ap_event(pavo_adapter* ppavo, cora_event* pevent) {
    pavo_seam_record("pavo_ap_event", reinterpret_cast<ULONG_PTR>(ppavo), pevent != nullptr ? pevent->event_id : 0,
                     pevent != nullptr ? pevent->bss_index : 0);
    return pavo_seam_answer("pavo_ap_event");
}

cora_status pavo_ap_stop_bss(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_seam_record("pavo_ap_stop_bss", pavo_seam_word(ppavo), port);
    return pavo_seam_answer("pavo_ap_stop_bss");
}

// The stand-in's BSS is never started unless a test sets the state word.
cora_status pavo_ap_get_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG* pstate) {
    pavo_seam_record("pavo_ap_get_state", pavo_seam_word(ppavo), port);
    if (pstate == nullptr) return CORA_STATUS_INVAL;
    ULONG values[8];
    const cora_status cstatus = pavo_seam_query("pavo_ap_get_state", values);
    *pstate = values[0];
    return cstatus;
}
