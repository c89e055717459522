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

cora_status pavo_power::event(pavo_adapter* ppavo, cora_event* pevent) {
    pavo_seam_record("pavo_power::event", reinterpret_cast<ULONG_PTR>(ppavo), pevent != nullptr ? pevent->event_id : 0,
                     pevent != nullptr ? pevent->bss_index : 0);
    return pavo_seam_answer("pavo_power::event");
}

cora_status pavo_wol::mef_cmd_from_wol_pattern(pavo_adapter* ppavo, const void* ppattern, void* pconfig,
                                               void* pbuffer, ULONG buffer_size) {
    pavo_seam_record("pavo_wol::mef_cmd_from_wol_pattern", pavo_seam_word(ppavo), pavo_seam_word(ppattern),
                     pavo_seam_word(pconfig), buffer_size);
    if (ppavo == nullptr || ppattern == nullptr || pconfig == nullptr || pbuffer == nullptr || buffer_size == 0) {
        return CORA_STATUS_INVAL;
    }
    return pavo_seam_answer("pavo_wol::mef_cmd_from_wol_pattern");
}

cora_status remove_mef(pavo_adapter* ppavo, ULONG pattern_id) {
    pavo_seam_record("remove_mef", pavo_seam_word(ppavo), pattern_id);
    return pavo_seam_answer("remove_mef");
}
