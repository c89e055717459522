// pavo_power: the power module stands in until it is built; it fills its slot and records device-power changes.
#include "roles/pavo_power.h"

#include "frame/pavo_adapter.h"
#include "frame/pavo_seam.h"

cora_status pavo_power_open(pavo_adapter* ppavo) {
    return pavo_seam_module_open(ppavo, PAVO_MODULE_ID_POWER, "pavo_power_open");
}

cora_status pavo_power_close(pavo_adapter* ppavo) {
    return pavo_seam_module_close(ppavo, PAVO_MODULE_ID_POWER, "pavo_power_close");
}

cora_status pavo_power_set_device_power(pavo_adapter* ppavo, const pavo_adapter_event* pevent) {
    pavo_seam_record("pavo_power_set_device_power", reinterpret_cast<ULONG_PTR>(ppavo),
                     pevent != nullptr ? pevent->value.device_power : 0u);
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    return pavo_seam_answer("pavo_power_set_device_power");
}
