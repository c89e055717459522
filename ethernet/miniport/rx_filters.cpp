// Receive filters and queue steering (a seam until its issue builds it).
#include "miniport/rx_filters.h"

#include "common/seam.h"

void vmq_filters_reprogram(AdapterContext* ctx) { seam_call("vmq_filters_reprogram", ctx); }
