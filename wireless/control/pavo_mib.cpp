// pavo_mib: the MIB stands in until it is built; it fills its slot and answers that wake-on-WLAN is unsupported.
#include "control/pavo_mib.h"

#include "frame/pavo_adapter.h"
#include "frame/pavo_seam.h"

cora_status pavo_mib_open(pavo_adapter* ppavo) {
    return pavo_seam_module_open(ppavo, PAVO_MODULE_ID_MIB, "pavo_mib_open");
}

cora_status pavo_mib_close(pavo_adapter* ppavo) {
    return pavo_seam_module_close(ppavo, PAVO_MODULE_ID_MIB, "pavo_mib_close");
}

cora_status pavo_mib_start_defaults(pavo_adapter* ppavo) {
    pavo_seam_record("pavo_mib_start_defaults", reinterpret_cast<ULONG_PTR>(ppavo));
    return pavo_seam_answer("pavo_mib_start_defaults");
}

// The flag is the first value a test set (0 without one).
cora_status MIB::get_dot11_wol_supported(pavo_adapter* ppavo, UCHAR* psupported, NDIS_PORT_NUMBER port) {
    pavo_seam_record("MIB::get_dot11_wol_supported", reinterpret_cast<ULONG_PTR>(ppavo), port);
    if (ppavo == nullptr || psupported == nullptr) return CORA_STATUS_INVAL;
    const cora_status cstatus = pavo_seam_answer("MIB::get_dot11_wol_supported");
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    ULONG values[8];
    pavo_seam_values("MIB::get_dot11_wol_supported", values);
    *psupported = values[0] != 0 ? 1 : 0;
    return CORA_STATUS_SUCCESS;
}
