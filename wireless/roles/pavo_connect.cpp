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

cora_status get_connect_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_seam_record("get_connect_state", pavo_seam_word(ppavo), port);
    return pavo_seam_answer("get_connect_state");
}

// The stand-in holds no keys: a key is pending only when a test says so (answer CORA_STATUS_PENDING).
BOOLEAN pavo_connect_is_key_pending(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_seam_record("pavo_connect_is_key_pending", pavo_seam_word(ppavo), port);
    return pavo_seam_answer("pavo_connect_is_key_pending") == CORA_STATUS_PENDING ? TRUE : FALSE;
}

// No port is connected unless a test answers CORA_STATUS_BUSY.
BOOLEAN pavo_connect_any_port_connected(pavo_adapter* ppavo, ULONG flags) {
    pavo_seam_record("pavo_connect_any_port_connected", pavo_seam_word(ppavo), flags);
    return pavo_seam_answer("pavo_connect_any_port_connected") == CORA_STATUS_BUSY ? TRUE : FALSE;
}

cora_status pavo_connect_clear_default_keys(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, BOOLEAN all) {
    pavo_seam_record("pavo_connect_clear_default_keys", pavo_seam_word(ppavo), port, all);
    return pavo_seam_answer("pavo_connect_clear_default_keys");
}

cora_status pavo_connect_set_key_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG state) {
    pavo_seam_record("pavo_connect_set_key_state", pavo_seam_word(ppavo), port, state);
    return pavo_seam_answer("pavo_connect_set_key_state");
}

cora_status pavo_connect_stop_rate_timer(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_seam_record("pavo_connect_stop_rate_timer", pavo_seam_word(ppavo), port);
    return pavo_seam_answer("pavo_connect_stop_rate_timer");
}

cora_status pavo_connect_start_rate_timer(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_seam_record("pavo_connect_start_rate_timer", pavo_seam_word(ppavo), port);
    return pavo_seam_answer("pavo_connect_start_rate_timer");
}

cora_status pavo_connect_resume_deferred_roam(pavo_adapter* ppavo) {
    pavo_seam_record("pavo_connect_resume_deferred_roam", pavo_seam_word(ppavo));
    return pavo_seam_answer("pavo_connect_resume_deferred_roam");
}
