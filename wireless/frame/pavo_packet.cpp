// pavo_packet: the packet module stands in until it is built; open and close only fill and empty its slot.
#include "frame/pavo_packet.h"

#include "frame/pavo_main.h"
#include "frame/pavo_seam.h"

cora_status pavo_packet_open(pavo_adapter* ppavo) {
    return pavo_seam_module_open(ppavo, PAVO_MODULE_ID_PACKET, "pavo_packet_open");
}

cora_status pavo_packet_close(pavo_adapter* ppavo) {
    return pavo_seam_module_close(ppavo, PAVO_MODULE_ID_PACKET, "pavo_packet_close");
}
