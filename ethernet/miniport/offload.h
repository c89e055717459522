// Task offload configuration: the offload attributes announced at initialise.
#pragma once

#include "common/adapter.h"

NDIS_STATUS offload_attributes_register(AdapterContext* ctx);
