// The per-port MIB attribute store (slot 1): module life cycle and the attribute reads the frame makes.
#pragma once

#include "core/cora_status.h"
#include "platform/types.h"

struct pavo_adapter;

cora_status pavo_mib_open(pavo_adapter* ppavo);
cora_status pavo_mib_close(pavo_adapter* ppavo);
// The start-time defaults of the station port and, when present, the micro-AP port.
cora_status pavo_mib_start_defaults(pavo_adapter* ppavo);

namespace MIB {

// 1 when both wake-on-WLAN attributes of the port are 1, else 0.
cora_status get_dot11_wol_supported(pavo_adapter* ppavo, UCHAR* psupported, NDIS_PORT_NUMBER port);

}  // namespace MIB
