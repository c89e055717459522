// Hardware-assist attributes (a seam until its issue builds them).
#include "miniport/oid_set.h"

#include "common/seam.h"

NDIS_STATUS set_hardware_assist_attributes(AdapterContext* ctx) {
    return static_cast<NDIS_STATUS>(seam_call("set_hardware_assist_attributes", ctx));
}
