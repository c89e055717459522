// Virtual machine queues (a seam until its issue builds it).
#include "miniport/vm_queues.h"

#include "common/seam.h"

void vmq_queues_reprogram(AdapterContext* ctx) { seam_call("vmq_queues_reprogram", ctx); }
