// Task offload configuration: the offload attributes announced at initialise.
#pragma once

#include "common/adapter.h"

NDIS_STATUS offload_attributes_register(AdapterContext* ctx);
// The enabled-offload bits the standardized offload keywords permit.
ULONG offload_bits_permitted(AdapterContext* ctx);
