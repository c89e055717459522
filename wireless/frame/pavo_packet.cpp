// pavo_packet: the packet module stands in until it is built; open and close only fill and empty its slot.
#include "frame/pavo_packet.h"

#include "frame/pavo_main.h"
#include "frame/pavo_seam.h"
#include "platform/ndis_nbl.h"

cora_status pavo_packet_open(pavo_adapter* ppavo) {
    return pavo_seam_module_open(ppavo, PAVO_MODULE_ID_PACKET, "pavo_packet_open");
}

cora_status pavo_packet_close(pavo_adapter* ppavo) {
    return pavo_seam_module_close(ppavo, PAVO_MODULE_ID_PACKET, "pavo_packet_close");
}

cora_status pavo_packet_reset(pavo_adapter* ppavo) {
    pavo_seam_record("pavo_packet_reset", reinterpret_cast<ULONG_PTR>(ppavo));
    return pavo_seam_answer("pavo_packet_reset");
}

pavo_pkt* pavo_packet_of_net_buffer(NET_BUFFER* pnb) {
    if (pnb == nullptr) return nullptr;
    return static_cast<pavo_pkt*>(NET_BUFFER_MINIPORT_RESERVED(pnb)[0]);
}

cora_status pavo_packet6_return_rx_packet(pavo_adapter* ppavo, pavo_pkt* ppkt) {
    pavo_seam_record("pavo_packet6_return_rx_packet", reinterpret_cast<ULONG_PTR>(ppavo),
                     reinterpret_cast<ULONG_PTR>(ppkt));
    return pavo_seam_answer("pavo_packet6_return_rx_packet");
}
