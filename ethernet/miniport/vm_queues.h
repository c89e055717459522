// Virtual machine queues.
#pragma once

#include "miniport/adapter.h"

// After a chip reset: every allocated queue back as it was.
void vmq_queues_reprogram(AdapterContext* ctx);
