// The receive path (a seam until its issue builds it).
#include "miniport/receive.h"

#include "common/seam.h"

void miniport_return_net_buffer_lists(NDIS_HANDLE context, NET_BUFFER_LIST* lists, ULONG return_flags) {
    (void)lists;
    (void)return_flags;
    seam_call("miniport_return_net_buffer_lists", static_cast<AdapterContext*>(context));
}

void rx_return_process(AdapterContext* ctx, ULONG ring, BOOLEAN stop_mode) {
    (void)ring;
    (void)stop_mode;
    seam_call("rx_return_process", ctx);
}
