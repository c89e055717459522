// The USB transport module (slot 0): the USB device object, its pipes and posted reads.
#pragma once

#include "core/cora_status.h"

struct pavo_adapter;

namespace pavo_hid {

// Creates and attaches the USB device object and fills slot 0; sets fw_dnld_required for a boot-loader device.
cora_status open(pavo_adapter* ppavo);
cora_status close(pavo_adapter* ppavo);

}  // namespace pavo_hid
