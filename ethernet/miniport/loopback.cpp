// The DMA loopback self-test (a seam until its issue builds it).
#include "miniport/loopback.h"

#include "common/seam.h"

NDIS_STATUS loopback_test(AdapterContext* ctx) { return static_cast<NDIS_STATUS>(seam_call("loopback_test", ctx)); }
