// IPsec offload (seams until their issue builds them).
#include "miniport/ipsec.h"

#include "common/seam.h"

void ipsec_sa_release_all(AdapterContext* ctx) { seam_call("ipsec_sa_release_all", ctx); }
void ipsec_retry_timer(PVOID, PVOID context, PVOID, PVOID) {
    seam_call("ipsec_retry_timer", static_cast<AdapterContext*>(context));
}
