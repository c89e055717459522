// Receive filters and queue steering.
#pragma once

#include "miniport/adapter.h"

// After a chip reset: the default queue's filter groups.
void vmq_filters_reprogram(AdapterContext* ctx);
