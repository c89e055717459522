// The send path's seams: a list handed down completes at once as not supported, never as sent.
#include "miniport/send.h"

#include "common/seam.h"
#include "platform/irql.h"

void miniport_send_net_buffer_lists(NDIS_HANDLE context, NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER port,
                                    ULONG send_flags) {
    (void)port;
    auto* ctx = static_cast<AdapterContext*>(context);
    seam_call("miniport_send_net_buffer_lists", ctx);
    for (NET_BUFFER_LIST* nbl = lists; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
        NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_NOT_SUPPORTED;
    }
    if (lists != nullptr) {
        NdisMSendNetBufferListsComplete(ctx->adapter_handle, lists,
                                        (send_flags & NDIS_SEND_FLAGS_DISPATCH_LEVEL) != 0
                                            ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL
                                            : 0);
    }
}

void miniport_cancel_send(NDIS_HANDLE context, PVOID cancel_id) {
    (void)cancel_id;
    seam_call("miniport_cancel_send", static_cast<AdapterContext*>(context));
}

void process_sg_list_callback(DEVICE_OBJECT* device_object, PVOID reserved, SCATTER_GATHER_LIST* sg_list,
                              PVOID context) {
    (void)device_object;
    (void)reserved;
    (void)sg_list;
    (void)context;
    seam_call("process_sg_list_callback", nullptr);
}

void tx_ring_flush_completions(AdapterContext* ctx, ULONG ring) {
    (void)ring;
    seam_call("tx_ring_flush_completions", ctx);
}

void send_queue_process(AdapterContext* ctx, ULONG ring, KLOCK_QUEUE_HANDLE* handle) {
    (void)ring;
    (void)handle;
    seam_call("send_queue_process", ctx);
}
