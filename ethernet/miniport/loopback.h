// The DMA loopback self-test.
#pragma once

#include "common/adapter.h"

NDIS_STATUS loopback_test(AdapterContext* ctx);
