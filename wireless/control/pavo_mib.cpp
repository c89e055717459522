// pavo_mib: the MIB stands in until it is built (it fills its slot and answers as tests say); the radio/PHY state maps.
#include "control/pavo_mib.h"

#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_seam.h"

cora_status pavo_mib_open(pavo_adapter* ppavo) {
    return pavo_seam_module_open(ppavo, PAVO_MODULE_ID_MIB, "pavo_mib_open");
}

cora_status pavo_mib_close(pavo_adapter* ppavo) {
    return pavo_seam_module_close(ppavo, PAVO_MODULE_ID_MIB, "pavo_mib_close");
}

cora_status pavo_mib_start_defaults(pavo_adapter* ppavo) {
    pavo_seam_record("pavo_mib_start_defaults", pavo_seam_word(ppavo));
    return pavo_seam_answer("pavo_mib_start_defaults");
}

namespace {

// A one-word read: the first value a test set (0 without one).
cora_status pavo_mib_seam_word(const char* name, pavo_adapter* ppavo, ULONG* pword, NDIS_PORT_NUMBER port) {
    pavo_seam_record(name, pavo_seam_word(ppavo), port);
    if (ppavo == nullptr || pword == nullptr) return CORA_STATUS_INVAL;
    ULONG values[8];
    const cora_status cstatus = pavo_seam_query(name, values);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    *pword = values[0];
    return CORA_STATUS_SUCCESS;
}

}  // namespace

cora_status MIB::get_dot11_wol_supported(pavo_adapter* ppavo, UCHAR* psupported, NDIS_PORT_NUMBER port) {
    ULONG word = 0;
    const cora_status cstatus =
        pavo_mib_seam_word("MIB::get_dot11_wol_supported", ppavo, psupported != nullptr ? &word : nullptr, port);
    if (cstatus == CORA_STATUS_SUCCESS) *psupported = word != 0 ? 1 : 0;
    return cstatus;
}

cora_status get_dot11_supported_phy_count(pavo_adapter* ppavo, ULONG* pcount, NDIS_PORT_NUMBER port) {
    return pavo_mib_seam_word("get_dot11_supported_phy_count", ppavo, pcount, port);
}

cora_status get_active_phy_count(pavo_adapter* ppavo, ULONG* pcount, NDIS_PORT_NUMBER port) {
    return pavo_mib_seam_word("get_active_phy_count", ppavo, pcount, port);
}

cora_status set_common_phy_sw_state(pavo_adapter* ppavo, USHORT state, NDIS_PORT_NUMBER port) {
    pavo_seam_record("set_common_phy_sw_state", pavo_seam_word(ppavo), state, port);
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    return pavo_seam_answer("set_common_phy_sw_state");
}

cora_status pavo_mib_radio_to_phy_state(UCHAR radio, USHORT* pphy_state) {
    if (pphy_state == nullptr || radio > 1) {
        PAVO_LOG_E("Cannot translate radio state= %d to phy state\n", static_cast<int>(radio));
        return CORA_STATUS_INVAL;
    }
    *pphy_state = radio;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_mib_phy_state_to_radio(USHORT phy_state, UCHAR* pradio) {
    if (pradio == nullptr || phy_state > 1) {
        PAVO_LOG_E("Cannot translate phy state= %d to radio state\n", static_cast<int>(phy_state));
        return CORA_STATUS_INVAL;
    }
    *pradio = static_cast<UCHAR>(phy_state);
    return CORA_STATUS_SUCCESS;
}

// Off (0) unless a test set a state.
cora_status MIB::get_dot11_sw_phy_state(pavo_adapter* ppavo, USHORT* pstate, NDIS_PORT_NUMBER port) {
    ULONG word = 0;
    const cora_status cstatus =
        pavo_mib_seam_word("MIB::get_dot11_sw_phy_state", ppavo, pstate != nullptr ? &word : nullptr, port);
    if (cstatus == CORA_STATUS_SUCCESS) *pstate = static_cast<USHORT>(word);
    return cstatus;
}

cora_status MIB::set_dot11_beacon_ies(pavo_adapter* ppavo, const pavo_mib_ies* pies, NDIS_PORT_NUMBER port) {
    pavo_seam_record("MIB::set_dot11_beacon_ies", pavo_seam_word(ppavo), pies != nullptr ? pies->length : ~0u, port);
    if (ppavo == nullptr || pies == nullptr) return CORA_STATUS_INVAL;
    return pavo_seam_answer("MIB::set_dot11_beacon_ies");
}

cora_status MIB::set_dot11_probe_response_ies(pavo_adapter* ppavo, const pavo_mib_ies* pies, NDIS_PORT_NUMBER port) {
    pavo_seam_record("MIB::set_dot11_probe_response_ies", pavo_seam_word(ppavo), pies != nullptr ? pies->length : ~0u,
                     port);
    if (ppavo == nullptr || pies == nullptr) return CORA_STATUS_INVAL;
    return pavo_seam_answer("MIB::set_dot11_probe_response_ies");
}
