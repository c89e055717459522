// pavo_tx: the transmit module stands in until it is built; it queues nothing, so a flush has nothing to do.
#include "frame/pavo_tx.h"

#include "frame/pavo_main.h"
#include "frame/pavo_seam.h"

cora_status pavo_tx_open(pavo_adapter* ppavo) { return pavo_seam_module_open(ppavo, PAVO_MODULE_ID_TX, "pavo_tx_open"); }

cora_status pavo_tx_close(pavo_adapter* ppavo) {
    return pavo_seam_module_close(ppavo, PAVO_MODULE_ID_TX, "pavo_tx_close");
}

cora_status pavo_tx_flush_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_seam_record("pavo_tx_flush_port", reinterpret_cast<ULONG_PTR>(ppavo), port);
    return pavo_seam_answer("pavo_tx_flush_port");
}

cora_status pavo_tx_dispatch(pavo_adapter* ppavo) {
    pavo_seam_record("pavo_tx_dispatch", reinterpret_cast<ULONG_PTR>(ppavo));
    return pavo_seam_answer("pavo_tx_dispatch");
}

cora_status pavo_tx_send_complete(pavo_adapter* ppavo, cora_buffer* pcbuf, cora_status cstatus) {
    pavo_seam_record("pavo_tx_send_complete", reinterpret_cast<ULONG_PTR>(ppavo), reinterpret_cast<ULONG_PTR>(pcbuf),
                     static_cast<ULONG_PTR>(cstatus));
    return pavo_seam_answer("pavo_tx_send_complete");
}

cora_status pavo_tx_queue_packet(pavo_adapter* ppavo, NET_BUFFER* pnb, NDIS_PORT_NUMBER port) {
    pavo_seam_record("pavo_tx_queue_packet", reinterpret_cast<ULONG_PTR>(ppavo), reinterpret_cast<ULONG_PTR>(pnb),
                     port);
    return pavo_seam_answer("pavo_tx_queue_packet");
}
