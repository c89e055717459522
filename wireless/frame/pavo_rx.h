// The receive module (slot 3): per-interface receive queues, their indication to NDIS, the 802.11 receive filter,
// and the packet-filter, multicast-list and network-monitor configuration.
#pragma once

#include "control/pavo_api.h"
#include "core/cora.h"
#include "core/cora_status.h"
#include "frame/pavo_list.h"
#include "platform/types.h"

struct pavo_adapter;
struct pavo_adapter_event;
struct NET_BUFFER;
struct pavo_priv;

// Roles of the per-role receive settings.
enum pavo_rx_role : ULONG {
    PAVO_RX_ROLE_STA = 0,
    PAVO_RX_ROLE_AP = 1,
    PAVO_RX_ROLE_WFD_GO = 2,
    PAVO_RX_ROLE_WFD_CLIENT = 3,
};
constexpr ULONG PAVO_RX_ROLES = 4;
constexpr ULONG PAVO_PRIVACY_EXEMPTION_SIZE = 16;

// The privacy exemption record as the adapter notification delivers it: room for one entry.
struct pavo_privacy_exemption {
    ULONG count;
    USHORT ether_type;  // network byte order, as in the frame
    USHORT unused;
    ULONG action;       // 1 exempt always, 2 exempt when no key-mapping key
    ULONG packet_type;  // 0 unicast, 1 group-addressed, other both
};
static_assert(sizeof(pavo_privacy_exemption) == PAVO_PRIVACY_EXEMPTION_SIZE);

struct pavo_rx_context {
    UCHAR exclude_unencrypted[PAVO_RX_ROLES];
    ULONG rx_packet_q_count[CORA_MAX_BSS_NUM];
    NET_BUFFER* prx_packet_q_head[CORA_MAX_BSS_NUM];
    NET_BUFFER* prx_packet_q_tail[CORA_MAX_BSS_NUM];
    UCHAR peer_address[6];
    UCHAR peer_address_set;
    pavo_privacy_exemption exemptions[PAVO_RX_ROLES];
    // Guards the queues against the pause: a frame is queued, and a queue detached for its indication, only while
    // the adapter runs; `indicating` counts the indications under way outside the lock.
    pavo_lock lock;
    volatile LONG indicating;
};

cora_status pavo_rx_open(pavo_adapter* ppavo);
cora_status pavo_rx_close(pavo_adapter* ppavo);
// Gives every frame queued for the port back to the core.
cora_status pavo_rx_flush_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// Waits (PASSIVE) until no indication is under way; the caller has stopped the receive path first (run_state set
// under the receive lock through pavo_rx_set_run_state).
void pavo_rx_wait_idle(pavo_adapter* ppavo);
// Sets the adapter's run state under the receive lock, so no frame is queued or indicated against it afterwards.
void pavo_rx_set_run_state(pavo_adapter* ppavo, ULONG run_state);
// Clears the port's receive state (queue pointers, exclude-unencrypted flag) after a pause or a reset.
cora_status pavo_rx_reset_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status pavo_rx_flush_and_reset_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// Adapter notifications of types 0, 1, 3, 5 and 6.
cora_status pavo_rx_on_notification(pavo_adapter* ppavo, const pavo_adapter_event* pevent);
// Wraps one received frame of the core and queues it for its interface: CORA_STATUS_PENDING when queued.
cora_status receive_packet(pavo_adapter* ppavo, cora_buffer* pcbuf);
// Indicates the queued frames to NDIS.
cora_status flush_packets(pavo_adapter* ppavo);

namespace pavo_rx {
// The 802.11 receive filter: CORA_STATUS_SUCCESS to accept.
cora_status filter_rx_packet(pavo_adapter* ppavo, cora_buffer* pcbuf);
}  // namespace pavo_rx

// The port's saved multicast list: count and count x 6 bytes. CORA_STATUS_INVAL for null arguments (or, on a set,
// more than 32 addresses or a count without addresses); CORA_STATUS_FAILURE when no interface holds the port.
cora_status pavo_rx_get_multicast_list(pavo_adapter* ppavo, ULONG* pcount, UCHAR* paddresses, NDIS_PORT_NUMBER port);
cora_status pavo_rx_set_multicast_list(pavo_adapter* ppavo, ULONG count, const UCHAR* paddresses,
                                       NDIS_PORT_NUMBER port);
// The NDIS packet filter last set for the port.
cora_status pavo_rx_get_packet_filter(pavo_adapter* ppavo, ULONG* pfilter, NDIS_PORT_NUMBER port);
// Applies a new NDIS packet filter; CORA_STATUS_PENDING while the core applies it (its completion completes the OID).
cora_status set_packet_filter(pavo_adapter* ppavo, ULONG filter, NDIS_PORT_NUMBER port);
// Applies the stored filter again with the caller's completion.
cora_status set_current_packet_filter(pavo_adapter* ppavo, pavo_ioctl_completion callback, PVOID context,
                                      NDIS_PORT_NUMBER port);
cora_status pavo_rx_is_promiscuous(pavo_adapter* ppavo, UCHAR* ppromiscuous, NDIS_PORT_NUMBER port);
cora_status pavo_rx_xlat_ndis_filter_to_cora(ULONG ndis_filter, USHORT* pcora_filter);
// The network-monitor filter (bit 2 data, bit 0 management, bit 1 control) of an NDIS filter.
UCHAR pavo_rx_netmon_filter(ULONG ndis_filter);
cora_status pavo_rx_set_netmon_mode(pavo_adapter* ppavo, pavo_priv* ppriv);
void pavo_rx_dump_ndis_filter(ULONG ndis_filter);
void pavo_rx_dump_cora_filter(USHORT cora_filter);
cora_status pavo_rx_set_filter_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                        ULONG result_len, PVOID context);
