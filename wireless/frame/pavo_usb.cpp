// pavo_usb: the USB transport stands in until it is built; open and close only fill and empty the module slot.
#include "frame/pavo_usb.h"

#include "frame/pavo_adapter.h"
#include "frame/pavo_seam.h"

// The device is a running adapter unless a test makes it a boot loader (first value of "pavo_hid::open" not 0).
cora_status pavo_hid::open(pavo_adapter* ppavo) {
    const cora_status cstatus = pavo_seam_module_open(ppavo, PAVO_MODULE_ID_HID, "pavo_hid::open");
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    ULONG values[8];
    pavo_seam_values("pavo_hid::open", values);
    ppavo->fw_dnld_required = values[0] != 0 ? 1 : 0;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_hid::close(pavo_adapter* ppavo) {
    return pavo_seam_module_close(ppavo, PAVO_MODULE_ID_HID, "pavo_hid::close");
}
