// The DMA loopback self-test.
#pragma once

#include "miniport/adapter.h"

NDIS_STATUS loopback_test(AdapterContext* ctx);
