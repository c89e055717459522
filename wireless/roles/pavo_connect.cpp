// pavo_connect: the connection manager stands in until it is built; it fills its slot and records its calls.
#include "roles/pavo_connect.h"

#include "frame/pavo_adapter.h"
#include "frame/pavo_seam.h"

cora_status pavo_connect_open(pavo_adapter* ppavo) {
    return pavo_seam_module_open(ppavo, PAVO_MODULE_ID_CONNECT, "pavo_connect_open");
}

cora_status pavo_connect_start(pavo_adapter* ppavo) {
    pavo_seam_record("pavo_connect_start", pavo_seam_word(ppavo));
    return pavo_seam_answer("pavo_connect_start");
}

cora_status pavo_connect_stop(pavo_adapter* ppavo) {
    pavo_seam_record("pavo_connect_stop", pavo_seam_word(ppavo));
    return pavo_seam_answer("pavo_connect_stop");
}

cora_status pavo_connect_close(pavo_adapter* ppavo) {
    return pavo_seam_module_close(ppavo, PAVO_MODULE_ID_CONNECT, "pavo_connect_close");
}

cora_status pavo_connect_disconnect(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_ioctl_completion callback,
                                    PVOID context) {
    pavo_seam_record("pavo_connect_disconnect", pavo_seam_word(ppavo), port, reinterpret_cast<ULONG_PTR>(callback),
                     pavo_seam_word(context));
    return pavo_seam_answer("pavo_connect_disconnect");
}

cora_status pavo_connect_adapter_event(pavo_adapter* ppavo, const pavo_adapter_event* pevent) {
    pavo_seam_record("pavo_connect_adapter_event", pavo_seam_word(ppavo), pevent != nullptr ? pevent->type : ~0u,
                     pevent != nullptr ? pevent->ndis_port : 0u);
    return pavo_seam_answer("pavo_connect_adapter_event");
}

cora_status pavo_connect_event(pavo_adapter* ppavo, cora_event* pevent) {
    pavo_seam_record("pavo_connect_event", pavo_seam_word(ppavo), pevent != nullptr ? pevent->event_id : 0,
                     pevent != nullptr ? pevent->bss_index : 0);
    return pavo_seam_answer("pavo_connect_event");
}
