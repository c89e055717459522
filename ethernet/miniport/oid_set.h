// OID sets, methods and RSS parameters; the hardware-assist attributes of the multi-function chips.
#pragma once

#include "common/adapter.h"

NDIS_STATUS set_hardware_assist_attributes(AdapterContext* ctx);
