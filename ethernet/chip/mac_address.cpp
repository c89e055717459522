// MAC addresses and the receive filter (seams until their issue builds them).
#include "chip/mac_address.h"

#include "common/seam.h"

void mac_address_program_all(AdapterContext* ctx) { seam_call("mac_address_program_all", ctx); }
ULONG rx_filter_set(AdapterContext* ctx, ULONG filter_word) {
    (void)filter_word;
    return seam_call("rx_filter_set", ctx);
}
