// pavo_wfd: Wi-Fi Direct stands in until it is built; it fills its slot and records its calls.
#include "roles/pavo_wfd.h"

#include "frame/pavo_adapter.h"
#include "frame/pavo_seam.h"

cora_status pavo_wfd_open(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    return pavo_seam_module_open(ppavo, PAVO_MODULE_ID_WFD, "pavo_wfd_open");
}

cora_status pavo_wfd_start(pavo_adapter* ppavo) {
    pavo_seam_record("pavo_wfd_start", pavo_seam_word(ppavo));
    return pavo_seam_answer("pavo_wfd_start");
}

cora_status pavo_wfd_stop_all_go(pavo_adapter* ppavo) {
    pavo_seam_record("pavo_wfd_stop_all_go", pavo_seam_word(ppavo));
    return pavo_seam_answer("pavo_wfd_stop_all_go");
}

cora_status pavo_wfd_close(pavo_adapter* ppavo) {
    return pavo_seam_module_close(ppavo, PAVO_MODULE_ID_WFD, "pavo_wfd_close");
}

void pavo_wfd_on_notification(pavo_adapter* ppavo, const pavo_adapter_event* pevent) {
    pavo_seam_record("pavo_wfd_on_notification", pavo_seam_word(ppavo), pevent != nullptr ? pevent->type : ~0u,
                     pevent != nullptr ? pevent->ndis_port : 0u);
}

cora_status pavo_wfd_flush_tx_ports(pavo_adapter* ppavo) {
    pavo_seam_record("pavo_wfd_flush_tx_ports", pavo_seam_word(ppavo));
    return pavo_seam_answer("pavo_wfd_flush_tx_ports");
}

cora_status pavo_wfd_flush_rx_ports(pavo_adapter* ppavo) {
    pavo_seam_record("pavo_wfd_flush_rx_ports", pavo_seam_word(ppavo));
    return pavo_seam_answer("pavo_wfd_flush_rx_ports");
}

cora_status pavo_wfd_event(pavo_adapter* ppavo, cora_event* pevent) {
    pavo_seam_record("pavo_wfd_event", pavo_seam_word(ppavo), pevent != nullptr ? pevent->event_id : 0,
                     pevent != nullptr ? pevent->bss_index : 0);
    return pavo_seam_answer("pavo_wfd_event");
}
