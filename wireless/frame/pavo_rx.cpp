// pavo_rx: the receive module stands in until it is built; it queues nothing and only records notifications.
#include "frame/pavo_rx.h"

#include "frame/pavo_adapter.h"
#include "frame/pavo_seam.h"

cora_status pavo_rx_open(pavo_adapter* ppavo) { return pavo_seam_module_open(ppavo, PAVO_MODULE_ID_RX, "pavo_rx_open"); }

cora_status pavo_rx_close(pavo_adapter* ppavo) {
    return pavo_seam_module_close(ppavo, PAVO_MODULE_ID_RX, "pavo_rx_close");
}

cora_status pavo_rx_flush_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_seam_record("pavo_rx_flush_port", reinterpret_cast<ULONG_PTR>(ppavo), port);
    return pavo_seam_answer("pavo_rx_flush_port");
}

cora_status pavo_rx_on_notification(pavo_adapter* ppavo, const pavo_adapter_event* pevent) {
    pavo_seam_record("pavo_rx_on_notification", reinterpret_cast<ULONG_PTR>(ppavo),
                     pevent != nullptr ? pevent->type : ~0u, pevent != nullptr ? pevent->ndis_port : 0u);
    return pavo_seam_answer("pavo_rx_on_notification");
}
