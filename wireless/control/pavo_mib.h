// The per-port MIB attribute store (slot 1): module life cycle, the attributes the frame uses, the PHY state maps.
#pragma once

#include "core/cora_status.h"
#include "platform/types.h"

struct pavo_adapter;

cora_status pavo_mib_open(pavo_adapter* ppavo);
cora_status pavo_mib_close(pavo_adapter* ppavo);
// The start-time defaults of the station port and, when present, the micro-AP port.
cora_status pavo_mib_start_defaults(pavo_adapter* ppavo);

// The number of PHY records of the port's MIB, and of the active ones.
cora_status get_dot11_supported_phy_count(pavo_adapter* ppavo, ULONG* pcount, NDIS_PORT_NUMBER port);
cora_status get_active_phy_count(pavo_adapter* ppavo, ULONG* pcount, NDIS_PORT_NUMBER port);
// Sets the software PHY state of every PHY of the port.
cora_status set_common_phy_sw_state(pavo_adapter* ppavo, USHORT state, NDIS_PORT_NUMBER port);

// Radio state (0 off, 1 on) to the MIB's PHY state and back; CORA_STATUS_INVAL for any other value.
cora_status pavo_mib_radio_to_phy_state(UCHAR radio, USHORT* pphy_state);
cora_status pavo_mib_phy_state_to_radio(USHORT phy_state, UCHAR* pradio);

// An IE holder's contents as the accessors take them; an empty one clears the holder.
struct pavo_mib_ies {
    PVOID pbuffer;
    ULONG length;
};

namespace MIB {

cora_status get_dot11_sw_phy_state(pavo_adapter* ppavo, USHORT* pstate, NDIS_PORT_NUMBER port);
cora_status set_dot11_beacon_ies(pavo_adapter* ppavo, const pavo_mib_ies* pies, NDIS_PORT_NUMBER port);
cora_status set_dot11_probe_response_ies(pavo_adapter* ppavo, const pavo_mib_ies* pies, NDIS_PORT_NUMBER port);

// 1 when both wake-on-WLAN attributes of the port are 1, else 0.
cora_status get_dot11_wol_supported(pavo_adapter* ppavo, UCHAR* psupported, NDIS_PORT_NUMBER port);

}  // namespace MIB
