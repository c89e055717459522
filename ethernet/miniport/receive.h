// The receive path: return rings to NET_BUFFER_LIST indications, the NDIS return handler and the reclaim of posted
// buffers.
#pragma once

#include "chip/chip_probe.h"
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
// The list's hash value and hash information (every indicated frame: defined here so that the fill inlines them).
inline void rx_nbl_set_hash(AdapterContext* ctx, RxBuffer* buffer) {
    static constexpr ULONG kHashTypes[4] = {NDIS_HASH_IPV4, NDIS_HASH_TCP_IPV4, NDIS_HASH_IPV6, NDIS_HASH_TCP_IPV6};
    NET_BUFFER_LIST* nbl = buffer->nbl;
    if (ctx->rss_on != 0 && (buffer->rx_flags & RX_FLAG_RSS_HASH) != 0) {
        NET_BUFFER_LIST_SET_HASH_VALUE(nbl, buffer->rss_hash);
        NET_BUFFER_LIST_SET_HASH_FUNCTION(nbl, ctx->rss_hash_bits & NDIS_HASH_FUNCTION_MASK);
        NET_BUFFER_LIST_SET_HASH_TYPE(nbl, kHashTypes[(buffer->rss_type >> 7) & 3]);
    } else {
        NET_BUFFER_LIST_SET_HASH_VALUE(nbl, 0);
        NET_BUFFER_LIST_SET_HASH_FUNCTION(nbl, 0);
        NET_BUFFER_LIST_SET_HASH_TYPE(nbl, 0);
    }
}
// The list's 802.1Q information.
inline void rx_nbl_set_8021q(AdapterContext* ctx, RxBuffer* buffer) {
    NDIS_NET_BUFFER_LIST_8021Q_INFO info{};
    if ((buffer->rx_flags & RX_FLAG_VLAN) != 0 &&
        (keyword_enabled(ctx->kw_Enable8021p) || keyword_enabled(ctx->kw_VlanEnable))) {
        info.TagHeader.VlanId = buffer->vlan_tag & 0xFFF;
        info.TagHeader.UserPriority = (buffer->vlan_tag >> 13) & 7;
    }
    NET_BUFFER_LIST_INFO(buffer->nbl, Ieee8021QNetBufferListInfo) = info.Value;
}
// Counts and indicates a batch: 0, or NDIS_STATUS_RESOURCES when it was indicated with the resources flag.
NDIS_STATUS rx_indicate_account(AdapterContext* ctx, NET_BUFFER_LIST* lists, ULONG count);
// Takes back the buffers still posted to the producer rings once the chip stopped: 0 or NDIS_STATUS_PENDING while
// NDIS still holds some.
NDIS_STATUS rx_std_ring_reclaim(AdapterContext* ctx);
