// What restart and pause leave the adapter as, until their handlers are built: the data-path tests and benchmarks
// install these for the miniport_restart and miniport_pause seams.
#pragma once

#include "common/adapter.h"
#include "miniport/receive.h"
#include "miniport/send.h"
#include "platform/interlocked.h"

namespace eth_test {

// Running, link up, receives indicated, the packet filter directed and broadcast, the send rings open.
inline ULONG restart_state(AdapterContext* ctx) {
    ctx->AdapterState = ADAPTER_STATE_RUNNING;
    ctx->link_state = {LINK_STATE_UP, 3, 2};
    ctx->reset_recovery_armed = 0;
    ctx->reset_pending = 0;
    ctx->receive_enabled = 1;
    ctx->ndis_packet_filter = ctx->applied_packet_filter = 0x1 | 0x8;
    InterlockedExchangeAdd(&ctx->receive_indication_count, RX_INDICATIONS_ENABLED + 1);
    tx_rings_unpause(ctx);
    return NDIS_STATUS_SUCCESS;
}

// Indications off and restart's reference dropped, the send rings stopped.
inline ULONG pause_state(AdapterContext* ctx) {
    ctx->AdapterState = ADAPTER_STATE_PAUSED;
    if (InterlockedExchangeAdd(&ctx->receive_indication_count, -(RX_INDICATIONS_ENABLED + 1)) ==
        RX_INDICATIONS_ENABLED + 1) {
        NdisSetEvent(&ctx->receives_returned);
    }
    return tx_rings_stop_all(ctx, NDIS_STATUS_PAUSED);
}

}  // namespace eth_test
