// Task offload attributes (a seam until its issue builds them).
#include "miniport/offload.h"

#include "common/seam.h"

NDIS_STATUS offload_attributes_register(AdapterContext* ctx) {
    return static_cast<NDIS_STATUS>(seam_call("offload_attributes_register", ctx));
}
