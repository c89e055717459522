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
