// pavo_tx: the transmit module stands in until it is built; each entry records its call and answers.
#include "frame/pavo_tx.h"

#include "frame/pavo_seam.h"

cora_status pavo_tx_dispatch(pavo_adapter* ppavo) {
    pavo_seam_record("pavo_tx_dispatch", reinterpret_cast<ULONG_PTR>(ppavo));
    return pavo_seam_answer("pavo_tx_dispatch");
}

cora_status pavo_tx_send_complete(pavo_adapter* ppavo, cora_buffer* pcbuf, cora_status cstatus) {
    pavo_seam_record("pavo_tx_send_complete", reinterpret_cast<ULONG_PTR>(ppavo), reinterpret_cast<ULONG_PTR>(pcbuf),
                     static_cast<ULONG_PTR>(cstatus));
    return pavo_seam_answer("pavo_tx_send_complete");
}
