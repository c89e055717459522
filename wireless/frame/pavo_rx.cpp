// pavo_rx: the receive module stands in until it is built; each entry records its call and answers.
#include "frame/pavo_rx.h"

#include "frame/pavo_seam.h"

cora_status receive_packet(pavo_adapter* ppavo, cora_buffer* pcbuf) {
    pavo_seam_record("receive_packet", reinterpret_cast<ULONG_PTR>(ppavo), reinterpret_cast<ULONG_PTR>(pcbuf));
    return pavo_seam_answer("receive_packet");
}

cora_status flush_packets(pavo_adapter* ppavo) {
    pavo_seam_record("flush_packets", reinterpret_cast<ULONG_PTR>(ppavo));
    return pavo_seam_answer("flush_packets");
}
