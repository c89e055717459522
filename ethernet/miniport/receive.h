// The receive path: return rings to NET_BUFFER_LIST indications, the NDIS return handler and the reclaim of posted
// buffers.
#pragma once

#include "common/adapter.h"
#include "common/miniport_calls.h"

// Bit 30 of the receive count: indications are enabled (restart sets it, pause clears it).
constexpr LONG RX_INDICATIONS_ENABLED = 0x40000000;

void miniport_return_net_buffer_lists(NDIS_HANDLE context, NET_BUFFER_LIST* lists, ULONG return_flags);

// rx_return_process (declared with the chip layer's calls) runs at DISPATCH_LEVEL.
// One frame's classification (errors, own-address filter, flags, VLAN drops): true when it is to be indicated.
bool rx_frame_classify(AdapterContext* ctx, RxBuffer* buffer, const UCHAR* descriptor);
// Fills the buffer's list for indication (length, 802.1Q, checksum report, hash, IPsec status).
NET_BUFFER_LIST* rx_nbl_prepare(AdapterContext* ctx, RxBuffer* buffer);
void rx_nbl_set_hash(AdapterContext* ctx, RxBuffer* buffer);
void rx_nbl_set_8021q(AdapterContext* ctx, RxBuffer* buffer);
// Counts and indicates a batch: 0, or NDIS_STATUS_RESOURCES when it was indicated with the resources flag.
NDIS_STATUS rx_indicate_account(AdapterContext* ctx, NET_BUFFER_LIST* lists, ULONG count);
// Takes back the buffers still posted to the producer rings once the chip stopped: 0 or NDIS_STATUS_PENDING while
// NDIS still holds some.
NDIS_STATUS rx_std_ring_reclaim(AdapterContext* ctx);
