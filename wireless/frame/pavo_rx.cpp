// pavo_rx: received frames from the core, the 802.11 receive filter, the per-interface queues and their indication
// to NDIS, the per-role receive settings, and the packet-filter, multicast-list and network-monitor configuration.
#include "frame/pavo_rx.h"

#include "control/pavo_mib.h"
#include "control/pavo_miniport.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_ndis6.h"
#include "frame/pavo_packet.h"
#include "frame/pavo_shim.h"
#include "platform/time.h"
#include "platform/interlocked.h"
#include "platform/ndis_nbl.h"
#include "roles/pavo_connect.h"

namespace {

// Action values a privacy-exemption record can carry. Each value is compared against
// pavo_privacy_exemption::action in pavo_rx_privacy_exemption_check.
constexpr ULONG PAVO_EXEMPT_ALWAYS = 1;
constexpr ULONG PAVO_EXEMPT_ON_KEY_MAPPING_KEY_UNAVAILABLE = 2;
// Packet-type values of an exemption record. Any other value makes the record cover both unicast
// and multicast frames.
constexpr ULONG PAVO_EXEMPT_PACKET_UNICAST = 0;
constexpr ULONG PAVO_EXEMPT_PACKET_MULTICAST = 1;
// The most exemption entries a record is scanned for. A record whose count is larger is still read
// as this many entries.
constexpr ULONG PAVO_EXEMPTION_ENTRIES = 1;

// NDIS packet filter bits.
constexpr ULONG PAVO_NDIS_DIRECTED = 0x00000001;
constexpr ULONG PAVO_NDIS_MULTICAST = 0x00000002;
constexpr ULONG PAVO_NDIS_ALL_MULTICAST = 0x00000004;
constexpr ULONG PAVO_NDIS_BROADCAST = 0x00000008;
constexpr ULONG PAVO_NDIS_PROMISCUOUS = 0x00000020;
constexpr ULONG PAVO_NDIS_RAW_DATA = 0x00010000;
// Covers bits 0x20000 through 0x200000, every management bit named in PAVO_NDIS_FILTER_NAMES. Any
// one of them, for example 0x20000 (directed management), turns on the core's all-management bit.
constexpr ULONG PAVO_NDIS_MANAGEMENT = 0x003E0000;
constexpr ULONG PAVO_NDIS_PROMISCUOUS_MGMT = 0x00200000;
// Both 0x200000 and 0x400000 lead to management capture in network-monitor mode. The first of
// these is also PAVO_NDIS_PROMISCUOUS_MGMT.
constexpr ULONG PAVO_NDIS_NETMON_MGMT = 0x00600000;
constexpr ULONG PAVO_NDIS_PROMISCUOUS_CTRL = 0x02000000;
// Core packet filter bits.
constexpr USHORT PAVO_CORA_RX_ON = 0x0001;
// These are the core's own bit positions, unrelated to the NDIS ones above. Translation goes
// through pavo_rx_xlat_ndis_filter_to_cora and never through a shift.
constexpr USHORT PAVO_CORA_DIRECTED = 0x0002;
constexpr USHORT PAVO_CORA_MULTICAST = 0x0020;
constexpr USHORT PAVO_CORA_BROADCAST = 0x0040;
constexpr USHORT PAVO_CORA_PROMISCUOUS = 0x0080;
constexpr USHORT PAVO_CORA_ALL_MULTICAST = 0x0100;
constexpr USHORT PAVO_CORA_ALL_MANAGEMENT = 0x4000;
// Network-monitor filter bits.
constexpr UCHAR PAVO_NETMON_MANAGEMENT = 0x1;
constexpr UCHAR PAVO_NETMON_CONTROL = 0x2;
constexpr UCHAR PAVO_NETMON_DATA = 0x4;
// Current PHY types and the band each means for network-monitor mode.
constexpr ULONG PAVO_PHY_TYPE_B = 0;
constexpr ULONG PAVO_PHY_TYPE_G = 1;
// Any other PHY type makes pavo_rx_set_netmon_mode fail. Type N is split by channel: channel 14 or
// lower is the 2.4 GHz band.
constexpr ULONG PAVO_PHY_TYPE_N = 3;
constexpr ULONG PAVO_CHANNEL_MAX_2_4GHZ = 14;

// A bit paired with its log text. The two tables below are walked whole by the dump functions, so
// their order only sets the order of the log lines.
struct pavo_bit_name {
    ULONG bit;
    const char* name;
};
// The core bit names include 0x0800, which no constant here sets. It is logged only if a filter
// value carries it.
constexpr pavo_bit_name PAVO_CORA_FILTER_NAMES[] = {
    {0x0001, "Rx"},          {0x0002, "Directed"},      {0x0020, "Multicast"},     {0x0040, "Broadcast"},
    {0x0080, "Promiscuous"}, {0x0100, "All_Multicast"}, {0x0800, "All_Broadcast"}, {0x4000, "All_Management"},
};
constexpr pavo_bit_name PAVO_NDIS_FILTER_NAMES[] = {
    {0x1, "DIRECTED"},
    {0x2, "MULTICAST"},
    {0x4, "ALL_MULTICAST"},
    {0x8, "BROADCAST"},
    {0x20, "PROMISCUOUS"},
    {0x20000, "DIRECTED MANAGEMENT"},
    {0x80000, "MULTICAST MANAGEMENT"},
    {0x40000, "BROADCAST MANAGEMENT"},
    {0x100000, "ALL MULTICAST MANAGEMENT"},
    {0x200000, "PROMISCUOUS MANAGEMENT"},
};

// Returns null both when the module lookup fails and when the slot holds the empty marker left by
// pavo_rx_close. Callers treat either case as "no receive module".
inline pavo_rx_context* pavo_rx_context_of(pavo_adapter* ppavo) {
    PVOID pcontext = nullptr;
    if (pavo_get_module_handle(ppavo, PAVO_MODULE_ID_RX, &pcontext) != CORA_STATUS_SUCCESS) return nullptr;
    if (pcontext == nullptr || pcontext == PAVO_MODULE_HANDLE_EMPTY) return nullptr;
    return static_cast<pavo_rx_context*>(pcontext);
}

// The role slot of an interface: station and soft AP by BSS type, Wi-Fi Direct by operation mode; false for a
// Wi-Fi Direct device port.
bool pavo_rx_role_of(const pavo_priv* ppriv, ULONG* prole) {
    // *prole is written only when true is returned, and it indexes the per-role arrays
    // exclude_unencrypted and exemptions. For example, a WFD interface in client mode gets
    // PAVO_RX_ROLE_WFD_CLIENT, while a WFD interface in any other mode gets no slot.
    switch (ppriv->bss_type) {
        case PAVO_BSS_TYPE_STA: *prole = PAVO_RX_ROLE_STA; return true;
        case PAVO_BSS_TYPE_UAP: *prole = PAVO_RX_ROLE_AP; return true;
        case PAVO_BSS_TYPE_WFD:
            if (ppriv->operation_mode == OPERATION_MODE_WFD_GROUP_OWNER) {
                *prole = PAVO_RX_ROLE_WFD_GO;
                return true;
            }
            if (ppriv->operation_mode == OPERATION_MODE_WFD_CLIENT) {
                *prole = PAVO_RX_ROLE_WFD_CLIENT;
                return true;
            }
            return false;
        default: return false;
    }
}

// The list of a receive NET_BUFFER (its miniport-reserved word 1, as pavo_packet_get_nbl reads it), or null.
inline NET_BUFFER_LIST* pavo_rx_list_of(pavo_adapter* /*ppavo*/, NET_BUFFER* pnb) {
    // The ppavo parameter is unused. The queues store NET_BUFFERs, and this is how they reach the
    // NET_BUFFER_LIST chain that is linked through NET_BUFFER_LIST_NEXT_NBL.
    return pnb != nullptr ? static_cast<NET_BUFFER_LIST*>(NET_BUFFER_MINIPORT_RESERVED(pnb)[1]) : nullptr;
}

// Gives a detached chain of lists back to the core, one packet at a time; stops at the first failure.
void pavo_rx_return_chain(pavo_adapter* ppavo, NET_BUFFER_LIST* pnbl) {
    while (pnbl != nullptr) {
        // The next link is read and then cleared before the packet goes back, so the returned list
        // no longer points into the rest of the chain.
        NET_BUFFER_LIST* pnext = NET_BUFFER_LIST_NEXT_NBL(pnbl);
        NET_BUFFER_LIST_NEXT_NBL(pnbl) = nullptr;
        pavo_pkt* ppkt = nullptr;
        if (pavo_packet_from_net_buffer(ppavo, NET_BUFFER_LIST_FIRST_NB(pnbl), &ppkt) != CORA_STATUS_SUCCESS ||
            ppkt == nullptr || pavo_packet6_return_rx_packet(ppavo, ppkt) != CORA_STATUS_SUCCESS) {
            return;
        }
        pnbl = pnext;
    }
}

// Holds the receive lock. The head is also read without it (flush_packets passes an empty queue), so it is
// written whole.
void pavo_rx_set_queue_head(pavo_rx_context* pcontext, ULONG q, NET_BUFFER* pnb) {
    // Relaxed ordering is enough because only the null or non-null state is read outside the lock.
    // The lists themselves are only followed under the lock.
    __atomic_store_n(&pcontext->prx_packet_q_head[q], pnb, __ATOMIC_RELAXED);
}

// Takes the receive lock.
cora_status pavo_rx_drop_port_queue(pavo_adapter* ppavo, pavo_rx_context* pcontext, ULONG q) {
    // The queue is detached under the lock and returned after it is released, so
    // pavo_packet6_return_rx_packet is never called while the receive lock is held. The function
    // returns success even when the queue was empty.
    pavo_spin_lock(&pcontext->lock);
    NET_BUFFER* phead = pcontext->prx_packet_q_head[q];
    pavo_rx_set_queue_head(pcontext, q, nullptr);
    pcontext->prx_packet_q_tail[q] = nullptr;
    pcontext->rx_packet_q_count[q] = 0;
    pavo_spin_unlock(&pcontext->lock);
    // The head NET_BUFFER leads to the first list, and the whole queue hangs off that list's
    // NEXT_NBL links.
    if (phead != nullptr) pavo_rx_return_chain(ppavo, pavo_rx_list_of(ppavo, phead));
    return CORA_STATUS_SUCCESS;
}

// Sets *pmatched when the frame's EtherType (SNAP bytes 6 and 7) and cast match the record. It
// returns failure only for a matched frame the record's action rejects. An unmatched frame, or a
// matched frame the action allows, returns success.
cora_status pavo_rx_privacy_exemption_check(const pavo_rx_context* pcontext, const UCHAR* psa, const UCHAR* psnap,
                                            UCHAR unicast, UCHAR encrypted, UCHAR* pmatched,
                                            const pavo_privacy_exemption* precord) {
    *pmatched = 0;
    const ULONG entries = precord->count < PAVO_EXEMPTION_ENTRIES ? precord->count : PAVO_EXEMPTION_ENTRIES;
    for (ULONG i = 0; i < entries; ++i) {
        // The EtherType is compared byte by byte in memory order. The record therefore holds it as
        // laid out on the wire, not as a host-order number.
        const auto* ptype = reinterpret_cast<const UCHAR*>(&precord->ether_type);
        if (psnap[6] != ptype[0] || psnap[7] != ptype[1]) continue;
        // Example: a record of packet type PAVO_EXEMPT_PACKET_UNICAST covers a frame with
        // unicast=1 and skips a multicast one. A packet type of 2 covers both.
        const bool covers = precord->packet_type == PAVO_EXEMPT_PACKET_UNICAST     ? unicast != 0
                            : precord->packet_type == PAVO_EXEMPT_PACKET_MULTICAST ? unicast == 0
                                                                                    : true;
        if (!covers) continue;
        *pmatched = 1;
        break;
    }
    if (*pmatched == 0) return CORA_STATUS_SUCCESS;
    // With action ALWAYS, a matched frame that arrived encrypted is refused.
    if (precord->action == PAVO_EXEMPT_ALWAYS && encrypted != 0) {
        PAVO_LOG_I("Encrypted Packet would be dropped as PrivacyExemptActionType is ALWAYS\n");
        return CORA_STATUS_FAILURE;
    }
    // With action ON_KEY_MAPPING_KEY_UNAVAILABLE, a matched frame is refused only when it arrived
    // unencrypted from the recorded peer, while a peer address is set. A frame from any other
    // sender passes.
    if (precord->action == PAVO_EXEMPT_ON_KEY_MAPPING_KEY_UNAVAILABLE && pcontext->peer_address_set != 0 &&
        pavo_is_same_mac_address(psa, pcontext->peer_address) && encrypted == 0) {
        PAVO_LOG_I("UnEncrypted Packet would be dropped as Key-mapping Key is present for the packet source\n");
        return CORA_STATUS_FAILURE;
    }
    return CORA_STATUS_SUCCESS;
}

// ppriv: the interface of the buffer's BSS index, or null.
[[gnu::always_inline]] inline cora_status pavo_rx_filter_by_role(pavo_adapter* ppavo, pavo_priv* ppriv,
                                                                 cora_buffer* pcbuf, pavo_rx_context* pcontext,
                                                                 const pavo_rx_header& header) {
    // A frame whose BSS index maps to no interface is dropped here, before any role setting is
    // consulted.
    if (ppriv == nullptr) {
        PAVO_LOG_E("Error: Received Rx packet for unsupported bss_index: %d\n", static_cast<int>(pcbuf->bss_index));
        return CORA_STATUS_FAILURE;
    }
    ULONG role = 0;
    // An interface without a role slot, such as a Wi-Fi Direct device port, has no receive
    // settings and passes every data frame.
    if (!pavo_rx_role_of(ppriv, &role)) return CORA_STATUS_SUCCESS;
    const pavo_privacy_exemption* precord = &pcontext->exemptions[role];
    // The header look already bounded the SNAP header of a data frame, so it is there to compare.
    if (precord->count != 0) {
        UCHAR matched = 0;
        const cora_status check = pavo_rx_privacy_exemption_check(pcontext, header.psa, header.ppayload,
                                                                  header.unicast, header.encrypted, &matched, precord);
        if (check != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Packet did not get through privacy exempting filtering.  Dropping packet.  Returning "
                       "cstatus= %s\n",
                       pavo_cora_status_name(check));
            return check;
        }
        // A frame the exemption list matched and allowed skips the exclude-unencrypted rule below.
        // That rule applies only to frames no exemption covers.
        if (matched != 0) return CORA_STATUS_SUCCESS;
    }
    // Example: with exclude_unencrypted set for the station role, an unencrypted data frame that
    // matched no exemption is dropped and counted on the adapter.
    if (pcontext->exclude_unencrypted[role] != 0 && header.encrypted == 0) {
        PAVO_LOG_I("Dropping Unencrypted packet as ExcludeUnencrypted is enabled.\n");
        ++ppavo->rx_excluded_unencrypted_count;
        return CORA_STATUS_FAILURE;
    }
    return CORA_STATUS_SUCCESS;
}

// Passes a multicast destination when the interface's NDIS filter asks for all multicast, or when
// the destination is in its list and the multicast bit is set. Every other case fails, including
// an empty list.
cora_status pavo_rx_match_multicast_list(const pavo_priv* ppriv, const cora_buffer* pcbuf, const UCHAR* pda) {
    if (ppriv == nullptr) {
        PAVO_LOG_E("Can not get the pavo priv for bss index=%d\n", static_cast<int>(pcbuf->bss_index));
        return CORA_STATUS_FAILURE;
    }
    if ((ppriv->packet_filter & PAVO_NDIS_ALL_MULTICAST) != 0) return CORA_STATUS_SUCCESS;
    // The stored count is capped at the array size before use, so the loop never reads past the
    // addresses array.
    const ULONG count = ppriv->multicast_list.count < PAVO_MAX_MULTICAST_LIST ? ppriv->multicast_list.count
                                                                                : PAVO_MAX_MULTICAST_LIST;
    // A list set by NDIS without the MULTICAST filter bit does not admit frames. Both conditions
    // must hold.
    if ((ppriv->packet_filter & PAVO_NDIS_MULTICAST) == 0 || count == 0) return CORA_STATUS_FAILURE;
    for (ULONG i = 0; i < count; ++i) {
        if (pavo_is_same_mac_address(pda, ppriv->multicast_list.addresses[i])) return CORA_STATUS_SUCCESS;
    }
    return CORA_STATUS_FAILURE;
}

// The receive filter with the receive context and the buffer's interface (null when it has none) already found;
// one look at the header decides. Runs at DISPATCH inside the main process; inline for the receive path.
[[gnu::always_inline]] inline cora_status pavo_rx_filter(pavo_adapter* ppavo, pavo_rx_context* pcontext, pavo_priv* ppriv,
                                                         cora_buffer* pcbuf) {
    pavo_rx_header header;  // filled whole by the look
    // One header read supplies the type, addresses, cast, encryption state and payload pointer for
    // every check that follows. No check reads the buffer again.
    cora_status cstatus = pavo_get_rx_header(ppavo, pcbuf, &header);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Error trying to peek packt information.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // Only data frames are subject to role and multicast filtering. Management and control frames
    // always pass.
    if (header.type != PAVO_FRAME_TYPE_DATA) {
        PAVO_LOG_I("Filter has non-data packet. Let these pass.  Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_SUCCESS));
        return CORA_STATUS_SUCCESS;
    }
    cstatus = pavo_rx_filter_by_role(ppavo, ppriv, pcbuf, pcontext, header);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_I("Packet Exemption caused Packet to be dropped in Rx filter\n");
        return cstatus;
    }
    if (header.multicast != 0) {
        // Multicast filtering runs after the role checks, so a frame must clear both. Its failure
        // status becomes the filter's result.
        cstatus = pavo_rx_match_multicast_list(ppriv, pcbuf, header.pda);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Filtered Multicast packet out (dropping packet).  Returning cstatus= %s\n",
                       pavo_cora_status_name(cstatus));
        }
    }
    // Every frame passes here: with tracing off the line would be dropped unwritten, so its text is not made.
    if (pavo_tracing_enabled != 0) {
        PAVO_LOG_I("%s() returning cstatus= %s\n", "pavo_rx::filter_rx_packet", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

// Whether one of the queue's lists, from the head on, carries an EAPOL frame.
bool pavo_rx_eapol_time_stamp(pavo_adapter* ppavo, NET_BUFFER* phead) {
    // Walks the NEXT_NBL chain of the whole queue. A list whose packet cannot be resolved, or that
    // has no core buffer, is skipped rather than ending the search.
    for (NET_BUFFER_LIST* pnbl = pavo_rx_list_of(ppavo, phead); pnbl != nullptr; pnbl = NET_BUFFER_LIST_NEXT_NBL(pnbl)) {
        pavo_pkt* ppkt = nullptr;
        if (pavo_packet_from_net_buffer(ppavo, NET_BUFFER_LIST_FIRST_NB(pnbl), &ppkt) != CORA_STATUS_SUCCESS ||
            ppkt == nullptr || ppkt->pcbuf == nullptr) {
            continue;
        }
        // The frame starts at data_offset within the buffer, and data_len counts from there.
        const UCHAR* pframe = ppkt->pcbuf->data + ppkt->pcbuf->data_offset;
        const ULONG length = ppkt->pcbuf->data_len;
        // Only the first EAPOL frame found is timestamped. The caller uses the true result to hold
        // the queue back.
        if (length != 0 && is_eapol_frame(pframe, length)) {
            ULONG sec = 0;
            ULONG usec = 0;
            pavo_shim_get_system_time(ppavo, &sec, &usec);
            PAVO_LOG_AT(PAVO_DBG_EAPOL, " ", "EAPOL Time stamp: (%u.%u)\n", static_cast<unsigned>(sec),
                        static_cast<unsigned>(usec));
            return true;
        }
    }
    return false;
}

}  // namespace

// Creates the receive context and publishes it as the RX module handle. If publishing fails, the
// memory is freed, so nothing is left pointing at it.
cora_status pavo_rx_open(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    pavo_rx_context* pcontext = nullptr;
    cora_status cstatus = pavo_alloc_memory(sizeof(*pcontext), &pcontext, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate memory for the Rx context.  Returning status= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // The lock is initialised before the handle is published, because receive_packet and
    // flush_packets may take it as soon as pavo_rx_context_of can find the context.
    KeInitializeSpinLock(&pcontext->lock.lock);
    cstatus = pavo_set_module_handle(ppavo, PAVO_MODULE_ID_RX, pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot set module handle for the Rx module context.  Returning status= %s\n",
                   pavo_cora_status_name(cstatus));
        pavo_free_memory(pcontext);
    }
    return cstatus;
}

// Frames still queued go back to the core first, so no receive packet is lost with the context.
// A module that was never opened (the boot-loader path ends the open early) has nothing to close.
cora_status pavo_rx_close(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    // The slot is read directly so a never-opened module returns CORA_STATUS_EMPTY. A lookup
    // failure on an open module returns CORA_STATUS_INVAL.
    const PVOID pslot = ppavo->module_handles[PAVO_MODULE_ID_RX];
    if (pslot == nullptr || pslot == PAVO_MODULE_HANDLE_EMPTY) return CORA_STATUS_EMPTY;
    pavo_rx_context* pcontext = pavo_rx_context_of(ppavo);
    if (pcontext == nullptr) {
        PAVO_LOG_E("Cannot get Rx module context.  Returning status= %s\n", pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    for (ULONG q = 0; q < CORA_MAX_BSS_NUM; ++q) pavo_rx_drop_port_queue(ppavo, pcontext, q);
    // The handle is switched to the empty marker before the memory is freed. Later lookups then
    // get null instead of a freed context.
    cora_status cstatus = pavo_set_module_handle(ppavo, PAVO_MODULE_ID_RX, PAVO_MODULE_HANDLE_EMPTY);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to set RX module context to INVALID at close time  Returning status= %s\n",
                   pavo_cora_status_name(cstatus));
    }
    // The free runs even when resetting the handle failed, and the function returns the free's
    // status.
    cstatus = pavo_free_memory(pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot free Rx memory.  Returning status= %s\n", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

// Runs at DISPATCH inside the main process (the core's receive-packet slot).
cora_status receive_packet(pavo_adapter* ppavo, cora_buffer* pcbuf) {
    // Returns PENDING when the frame is queued for flush_packets to indicate. Any other status
    // means the frame was dropped here and the core keeps its buffer.
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    if (pcbuf == nullptr) {
        PAVO_ASSERT_TEXT(false, "pcbuf");
        return CORA_STATUS_FAILURE;
    }
    if (pavo_removed(ppavo)) {
        PAVO_LOG_I("receive_packet: dropping rx pkt - adapter has been surprise removed\n");
        return CORA_STATUS_FAILURE;
    }
    if (pavo_run_state(ppavo) != PAVO_RUN_STATE_RUNNING) {
        PAVO_LOG_I("receive_packet: dropping rx pkt  adapter state is not running\n");
        return CORA_STATUS_FAILURE;
    }
    if (pavo_reset_in_progress(ppavo)) {
        PAVO_LOG_I("receive_packet: dropping rx pkt since  dot11 reset is in progress\n");
        return CORA_STATUS_FAILURE;
    }
    // The BSS index selects both the interface and the queue. A buffer whose index maps to no
    // interface is dropped before filtering.
    pavo_priv* ppriv = pavo_priv_at_bss(ppavo, pcbuf->bss_index);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    // Coalesced-match frames are counted before the power check, so they are counted even when the
    // D3 transition then drops them.
    if ((pcbuf->flags & CORA_BUF_FLAG_COALESCE_MATCH) != 0) pavo_connect_count_coalesced(ppavo, pavo_port_of(ppriv));
    // During a transition to D3, only frames the core marked as wake-up packets are still
    // received.
    if (ppavo->power_transition == PAVO_POWER_TRANSITION_D3 && (pcbuf->flags & CORA_BUF_FLAG_WAKEUP_PACKET) == 0) {
        PAVO_LOG_I("receive_packet: dropping rx pkt since pnp-set power is in progress !\n");
        return CORA_STATUS_FAILURE;
    }
    pavo_rx_context* pcontext = pavo_rx_context_of(ppavo);
    if (pcontext == nullptr) {
        PAVO_LOG_E("Cannot get Rx module context.  Returning status= %s\n", pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    cora_status cstatus = pavo_rx_filter(ppavo, pcontext, ppriv, pcbuf);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_I("Rx packet rejected by filter.  Returning cstatus= %s, port=%x\n", pavo_cora_status_name(cstatus),
                   static_cast<unsigned>(pavo_port_of(ppriv)));
        return cstatus;
    }
    // Filtering happens before a packet is taken, so a refused frame never consumes a receive
    // packet.
    pavo_pkt* ppkt = pavo_take_rx_packet(ppavo, ppriv, pcbuf, &cstatus);
    if (ppkt == nullptr) {
        PAVO_LOG_E("Cannot get pavo_pkt on Rx.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    NET_BUFFER* pnb = ppkt->pos_packet;
    // Word 1 of the NET_BUFFER's miniport-reserved area holds its list, the same word
    // pavo_rx_list_of reads. The list is what gets linked into the queue.
    auto* pnbl = static_cast<NET_BUFFER_LIST*>(NET_BUFFER_MINIPORT_RESERVED(pnb)[1]);
    const ULONG q = pcbuf->bss_index;
    pavo_spin_lock(&pcontext->lock);
    // Run state is checked again under the receive lock. pavo_rx_set_run_state changes it under
    // the same lock, so no frame can be appended after a pause has begun and been flushed.
    if (pavo_run_state(ppavo) != PAVO_RUN_STATE_RUNNING) {
        // Paused since the check above: nothing is queued behind the pause's flush.
        pavo_spin_unlock(&pcontext->lock);
        pavo_packet6_recycle_rx_packet(ppavo, ppkt);
        return CORA_STATUS_FAILURE;
    }
    if (pcontext->prx_packet_q_head[q] != nullptr) {
        NET_BUFFER_LIST* ptail = pcontext->prx_packet_q_tail[q] != nullptr
                                     ? pavo_rx_list_of(ppavo, pcontext->prx_packet_q_tail[q])
                                     : nullptr;
        if (ptail == nullptr) {
            pavo_spin_unlock(&pcontext->lock);
            PAVO_LOG_E("Cannot derive packet Q tail.  Returning cstatus = %s\n",
                       pavo_cora_status_name(CORA_STATUS_FAILURE));
            // The buffer stays the core's: the packet goes back without it.
            pavo_packet6_recycle_rx_packet(ppavo, ppkt);
            return CORA_STATUS_FAILURE;
        }
        // The new list is linked after the tail's list, and the tail moves to the new NET_BUFFER.
        // Example: a queue of count 2 becomes count 3 with this frame last.
        NET_BUFFER_LIST_NEXT_NBL(ptail) = pnbl;
        pcontext->prx_packet_q_tail[q] = pnb;
        ++pcontext->rx_packet_q_count[q];
    } else {
        // An empty head means the whole queue is empty. The new frame becomes both head and tail
        // with a count of 1.
        PAVO_ASSERT_TEXT(pcontext->prx_packet_q_tail[q] == nullptr && pcontext->rx_packet_q_count[q] == 0,
                         "empty queue");
        pavo_rx_set_queue_head(pcontext, q, pnb);
        pcontext->prx_packet_q_tail[q] = pnb;
        pcontext->rx_packet_q_count[q] = 1;
    }
    pavo_spin_unlock(&pcontext->lock);
    // Link signal and rate are updated only for frames that were actually queued, and outside the
    // lock.
    pavo_connect_set_rx_link(ppavo, pavo_port_of(ppriv), pcbuf->signal, pcbuf->rx_rate);
    return CORA_STATUS_PENDING;
}

// Runs at DISPATCH inside the main process.
cora_status pavo_rx::filter_rx_packet(pavo_adapter* ppavo, cora_buffer* pcbuf) {
    // This is the entry point for callers that have only a buffer. The interface is looked up by
    // BSS index, and a null result is left for the role filter to reject.
    pavo_rx_context* pcontext = pavo_rx_context_of(ppavo);
    if (pcontext == nullptr || pcbuf == nullptr) return CORA_STATUS_INVAL;
    return pavo_rx_filter(ppavo, pcontext, pavo_get_priv_by_bss_index(ppavo, pcbuf->bss_index), pcbuf);
}

// Runs at DISPATCH inside the main process (the core's receive-flush slot), or from the connection manager. A
// queue is detached under the receive lock only while the adapter runs, and indicated outside it, counted.
cora_status flush_packets(pavo_adapter* ppavo) {
    pavo_rx_context* pcontext = pavo_rx_context_of(ppavo);
    if (pcontext == nullptr) return CORA_STATUS_INVAL;
    // Each BSS queue is visited in index order. Any break condition below ends the whole pass,
    // leaving later queues for the next flush.
    for (ULONG q = 0; q < CORA_MAX_BSS_NUM; ++q) {
        // An empty queue is passed without the lock, as if looked at just before: a frame queued after this look
        // is indicated by the next flush.
        if (__atomic_load_n(&pcontext->prx_packet_q_head[q], __ATOMIC_RELAXED) == nullptr) continue;
        pavo_spin_lock(&pcontext->lock);
        // Checked again under the lock, because the queue may have been dropped between the
        // unlocked look and taking the lock.
        if (pcontext->prx_packet_q_head[q] == nullptr) {
            pavo_spin_unlock(&pcontext->lock);
            continue;
        }
        // A paused adapter stops all indication. Queues are left in place for the port flush of
        // the stop path to return.
        if (pavo_run_state(ppavo) != PAVO_RUN_STATE_RUNNING) {
            pavo_spin_unlock(&pcontext->lock);
            break;
        }
        if (pavo_reset_in_progress(ppavo)) {
            pavo_spin_unlock(&pcontext->lock);
            PAVO_LOG_E("flush_packets: not indicating packets since dot11 reset is in progress\n");
            break;
        }
        NDIS_PORT_NUMBER port = 0;
        const cora_status cstatus = pavo_get_port_by_bss_index(ppavo, q, &port);
        if (cstatus != CORA_STATUS_SUCCESS) {
            pavo_spin_unlock(&pcontext->lock);
            PAVO_LOG_E("Failed to get NDIS port by BSS index: %d, Returning cstatus %s\n", static_cast<int>(q),
                       pavo_cora_status_name(cstatus));
            break;
        }
        NET_BUFFER* phead = pcontext->prx_packet_q_head[q];
        // While the port is not connected, a queue holding an EAPOL frame is kept whole and the
        // pass stops. Its count is read before unlocking for the log line.
        if (get_connect_state(ppavo, port) != CORA_STATUS_SUCCESS && pavo_rx_eapol_time_stamp(ppavo, phead)) {
            const ULONG queued = pcontext->rx_packet_q_count[q];
            pavo_spin_unlock(&pcontext->lock);
            PAVO_LOG_E("%d Packets Queued for BSS#%d, postponing the indication\n", static_cast<int>(queued),
                       static_cast<int>(q));
            break;
        }
        NET_BUFFER_LIST* pnbl = pavo_rx_list_of(ppavo, phead);
        // A chain that fails the list check stays queued, and the next queue is tried.
        if (!pavo_packet6_check_packet_list(pnbl)) {
            pavo_spin_unlock(&pcontext->lock);
            continue;
        }
        // The count is taken with the detach, so the indication carries exactly the lists that
        // were queued.
        const ULONG count = pcontext->rx_packet_q_count[q];
        pavo_rx_set_queue_head(pcontext, q, nullptr);
        pcontext->prx_packet_q_tail[q] = nullptr;
        pcontext->rx_packet_q_count[q] = 0;
        // Incremented before the lock is released, so pavo_rx_wait_idle cannot see zero between
        // the detach and the indication.
        InterlockedIncrement(&pcontext->indicating);
        pavo_spin_unlock(&pcontext->lock);
        pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, q);
        if (ppriv == nullptr) {
            // The detached lists go back to the core rather than being lost with their packets.
            PAVO_LOG_E("Can't retrieve priv pointer for Rx queue: %d\n", static_cast<int>(q));
            pavo_rx_return_chain(ppavo, pnbl);
            InterlockedDecrement(&pcontext->indicating);
            break;
        }
        // Indication happens outside the receive lock. New frames can be queued for this BSS while
        // it runs.
        pavo_ndis_indicate_receive(ppavo, pnbl, count, pavo_port_of(ppriv));
        InterlockedDecrement(&pcontext->indicating);
    }
    return CORA_STATUS_SUCCESS;
}

// Taking the receive lock orders the state change against the RUNNING checks in receive_packet and
// flush_packets. Once this returns with a stopped state, neither will queue or detach again.
// Without a context the state is still set.
void pavo_rx_set_run_state(pavo_adapter* ppavo, ULONG run_state) {
    pavo_rx_context* pcontext = pavo_rx_context_of(ppavo);
    if (pcontext == nullptr) {
        pavo_set_run_state(ppavo, run_state);
        return;
    }
    pavo_spin_lock(&pcontext->lock);
    pavo_set_run_state(ppavo, run_state);
    pavo_spin_unlock(&pcontext->lock);
}

// Meant to follow a stop through pavo_rx_set_run_state. It waits out indications that detached
// their queue before the stop. NdisMSleep takes microseconds, so this polls every 50 microseconds,
// and it requires PASSIVE level.
void pavo_rx_wait_idle(pavo_adapter* ppavo) {
    pavo_rx_context* pcontext = pavo_rx_context_of(ppavo);
    if (pcontext == nullptr) return;
    // Read interlocked: the last indication's decrement then orders its accesses before what the caller frees.
    while (InterlockedCompareExchange(&pcontext->indicating, 0, 0) != 0) NdisMSleep(50);
}

// Runs at up to DISPATCH while the data path is stopped (pause, halt, reset, connection manager).
cora_status pavo_rx_flush_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    // The port is mapped to an interface and its BSS index. An index past the queue array is
    // refused rather than used.
    pavo_rx_context* pcontext = pavo_rx_context_of(ppavo);
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (pcontext == nullptr || ppriv == nullptr || ppriv->bss_index >= CORA_MAX_BSS_NUM) return CORA_STATUS_INVAL;
    return pavo_rx_drop_port_queue(ppavo, pcontext, ppriv->bss_index);
}

// Drops the port's queue and clears exclude-unencrypted for its role. Exemptions and the peer
// address are left as they are.
cora_status pavo_rx_reset_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_rx_context* pcontext = pavo_rx_context_of(ppavo);
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (pcontext == nullptr || ppriv == nullptr || ppriv->bss_index >= CORA_MAX_BSS_NUM) return CORA_STATUS_INVAL;
    // The queue changes only under the receive lock, and a frame queued since a flush goes back, not astray.
    pavo_rx_drop_port_queue(ppavo, pcontext, ppriv->bss_index);
    ULONG role = 0;
    // A port without a role slot keeps no setting to clear.
    if (pavo_rx_role_of(ppriv, &role)) pcontext->exclude_unencrypted[role] = 0;
    return CORA_STATUS_SUCCESS;
}

// Both steps run regardless of either result, and success is always returned. The reset drops the
// queue a second time, which returns anything queued between the two steps.
cora_status pavo_rx_flush_and_reset_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_rx_flush_port(ppavo, port);
    pavo_rx_reset_port(ppavo, port);
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_rx_on_notification(pavo_adapter* ppavo, const pavo_adapter_event* pevent) {
    pavo_rx_context* pcontext = pavo_rx_context_of(ppavo);
    if (pcontext == nullptr || pevent == nullptr) return CORA_STATUS_INVAL;
    switch (pevent->type) {
        // Connect and disconnect events are only logged. They change no receive state.
        case PAVO_ADAPTER_EVENT_CONNECT:
            PAVO_LOG_M("################ Got CONNECT event in pavo_rx for %s connection\n",
                       pevent->value.encrypted != 0 ? "encrypted" : "UNencrypted");
            return CORA_STATUS_SUCCESS;
        case PAVO_ADAPTER_EVENT_DISCONNECT:
            PAVO_LOG_M("################ Got DISCONNECT event in pavo_rx\n");
            return CORA_STATUS_SUCCESS;
        case PAVO_ADAPTER_EVENT_EXCLUDE_UNENCRYPTED:
        case PAVO_ADAPTER_EVENT_PRIVACY_EXEMPTIONS: {
            pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, pevent->ndis_port);
            ULONG role = 0;
            // The setting is stored per role, not per port. Two ports of the same role share one
            // exemption record and one exclude flag.
            if (ppriv == nullptr || !pavo_rx_role_of(ppriv, &role)) return CORA_STATUS_SUCCESS;
            if (pevent->type == PAVO_ADAPTER_EVENT_EXCLUDE_UNENCRYPTED) {
                pcontext->exclude_unencrypted[role] = pevent->value.exclude_unencrypted;
            } else {
                // The event's exemption data replaces the role's record whole, count included.
                __builtin_memcpy(&pcontext->exemptions[role], pevent->value.privacy_exemptions,
                                 PAVO_PRIVACY_EXEMPTION_SIZE);
            }
            return CORA_STATUS_SUCCESS;
        }
        case PAVO_ADAPTER_EVENT_PEER_ADDRESS:
            // Only one peer address is held for the whole adapter. The key-mapping exemption in
            // pavo_rx_privacy_exemption_check compares against it.
            if (pevent->value.peer.clear != 0) {
                pcontext->peer_address_set = 0;
                pavo_zero_memory(pcontext->peer_address, sizeof(pcontext->peer_address));
            } else {
                // An address that was never cleared is overwritten anyway. The overwrite is only
                // logged.
                if (pcontext->peer_address_set != 0) PAVO_LOG_E("Previous Peer adress is not cleared in Rx Context\n");
                __builtin_memcpy(pcontext->peer_address, pevent->value.peer.mac, sizeof(pcontext->peer_address));
                pcontext->peer_address_set = 1;
            }
            return CORA_STATUS_SUCCESS;
        default: return CORA_STATUS_NOSUPPORT;
    }
}

// --- Receive filter configuration ----------------------------------------------------------------------------------

cora_status pavo_rx_get_multicast_list(pavo_adapter* ppavo, ULONG* pcount, UCHAR* paddresses, NDIS_PORT_NUMBER port) {
    // The caller's buffer must hold PAVO_MAX_MULTICAST_LIST addresses, since the copied count is
    // capped only at that size.
    if (ppavo == nullptr || pcount == nullptr || paddresses == nullptr) {
        PAVO_LOG_I("Invalid parameter!\n");
        return CORA_STATUS_INVAL;
    }
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Can not get the pavo priv for port = %x\n", static_cast<unsigned>(port));
        return CORA_STATUS_FAILURE;
    }
    const ULONG count = ppriv->multicast_list.count < PAVO_MAX_MULTICAST_LIST ? ppriv->multicast_list.count
                                                                                : PAVO_MAX_MULTICAST_LIST;
    *pcount = count;
    // With an empty list, *pcount is 0 and the buffer is left untouched.
    if (count != 0) __builtin_memcpy(paddresses, ppriv->multicast_list.addresses, count * PAVO_MAC_ADDRESS_LEN);
    return CORA_STATUS_SUCCESS;
}

// Replaces the port's multicast list. A count of 0 with a null address pointer clears it. A count
// above PAVO_MAX_MULTICAST_LIST is refused without changing the list.
cora_status pavo_rx_set_multicast_list(pavo_adapter* ppavo, ULONG count, const UCHAR* paddresses,
                                       NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr) {
        PAVO_LOG_I("Invalid parameter!\n");
        return CORA_STATUS_INVAL;
    }
    if (count != 0 && paddresses == nullptr) {
        PAVO_LOG_I("Invalid parameter! <0x%08x, 0x%08x>\n", static_cast<unsigned>(count), 0u);
        return CORA_STATUS_INVAL;
    }
    if (count > PAVO_MAX_MULTICAST_LIST) {
        PAVO_LOG_I("Invalid no of multicast addr!: %d\n", static_cast<int>(count));
        return CORA_STATUS_INVAL;
    }
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Can not get the pavo priv for port = %x\n", static_cast<unsigned>(port));
        return CORA_STATUS_FAILURE;
    }
    // The list is zeroed before the copy, so entries from a longer previous list do not remain
    // past the new count.
    ppriv->multicast_list = pavo_multicast_list{};
    if (count != 0) {
        ppriv->multicast_list.count = count;
        __builtin_memcpy(ppriv->multicast_list.addresses, paddresses, count * PAVO_MAC_ADDRESS_LEN);
    }
    return CORA_STATUS_SUCCESS;
}

// Returns the NDIS filter as last stored by set_packet_filter, not the core's translated form.
cora_status pavo_rx_get_packet_filter(pavo_adapter* ppavo, ULONG* pfilter, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr || pfilter == nullptr) return CORA_STATUS_INVAL;
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    *pfilter = ppriv->packet_filter;
    return CORA_STATUS_SUCCESS;
}

// Turns an NDIS packet filter into core bits. Any nonzero NDIS value turns receive on. Example:
// 0x9 (directed and broadcast) gives 0x0001 | 0x0002 | 0x0040 = 0x0043, while 0 gives 0 and
// receive stays off.
cora_status pavo_rx_xlat_ndis_filter_to_cora(ULONG ndis_filter, USHORT* pcora_filter) {
    if (pcora_filter == nullptr) return CORA_STATUS_INVAL;
    USHORT cora = 0;
    if (ndis_filter != 0) cora |= PAVO_CORA_RX_ON;
    if ((ndis_filter & PAVO_NDIS_DIRECTED) != 0) cora |= PAVO_CORA_DIRECTED;
    if ((ndis_filter & PAVO_NDIS_MULTICAST) != 0) cora |= PAVO_CORA_MULTICAST;
    if ((ndis_filter & PAVO_NDIS_ALL_MULTICAST) != 0) cora |= PAVO_CORA_ALL_MULTICAST;
    if ((ndis_filter & PAVO_NDIS_BROADCAST) != 0) cora |= PAVO_CORA_BROADCAST;
    if ((ndis_filter & PAVO_NDIS_PROMISCUOUS) != 0) cora |= PAVO_CORA_PROMISCUOUS;
    // Every NDIS management bit collapses into the core's single all-management bit, so directed
    // and broadcast management cannot be told apart at the core.
    if ((ndis_filter & PAVO_NDIS_MANAGEMENT) != 0) cora |= PAVO_CORA_ALL_MANAGEMENT;
    *pcora_filter = cora;
    return CORA_STATUS_SUCCESS;
}

// Builds the network-monitor capture mask. Example: 0x20 (promiscuous) gives data only, and
// 0x200020 gives data plus management (0x5).
UCHAR pavo_rx_netmon_filter(ULONG ndis_filter) {
    UCHAR filter = 0;
    if ((ndis_filter & (PAVO_NDIS_RAW_DATA | PAVO_NDIS_PROMISCUOUS)) != 0) filter |= PAVO_NETMON_DATA;
    if ((ndis_filter & PAVO_NDIS_NETMON_MGMT) != 0) filter |= PAVO_NETMON_MANAGEMENT;
    if ((ndis_filter & PAVO_NDIS_PROMISCUOUS_CTRL) != 0) filter |= PAVO_NETMON_CONTROL;
    return filter;
}

void pavo_rx_dump_ndis_filter(ULONG ndis_filter) {
    for (const pavo_bit_name& entry : PAVO_NDIS_FILTER_NAMES) {
        if ((ndis_filter & entry.bit) != 0) PAVO_LOG_I("NDIS Rx filter: %s\n", entry.name);
    }
}

void pavo_rx_dump_cora_filter(USHORT cora_filter) {
    for (const pavo_bit_name& entry : PAVO_CORA_FILTER_NAMES) {
        if ((cora_filter & entry.bit) != 0) PAVO_LOG_I("CORA Rx filter: %s\n", entry.name);
    }
}

// Any of the three promiscuous bits, for data, management or control, counts as promiscuous.
cora_status pavo_rx_is_promiscuous(pavo_adapter* ppavo, UCHAR* ppromiscuous, NDIS_PORT_NUMBER port) {
    if (ppromiscuous == nullptr) return CORA_STATUS_INVAL;
    ULONG filter = 0;
    const cora_status cstatus = pavo_rx_get_packet_filter(ppavo, &filter, port);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    *ppromiscuous =
        (filter & (PAVO_NDIS_PROMISCUOUS | PAVO_NDIS_PROMISCUOUS_MGMT | PAVO_NDIS_PROMISCUOUS_CTRL)) != 0 ? 1 : 0;
    if (*ppromiscuous != 0) PAVO_LOG_I("Station operating in PROMISCOUS MODE.\n");
    return CORA_STATUS_SUCCESS;
}

// The pending OID is completed with what the request came to, so a refused filter is not reported as set.
cora_status pavo_rx_set_filter_complete(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status cstatus,
                                        PVOID /*presult*/, ULONG /*result_len*/, PVOID /*context*/) {
    // The core's status is mapped to an NDIS status and completes the single pending OID. The bss
    // index, result and context are not used.
    return pavo_ndis_complete_pending_oid(ppavo, pavo_cora_to_ndis_status(cstatus));
}

cora_status pavo_rx_set_netmon_mode(pavo_adapter* ppavo, pavo_priv* ppriv) {
    if (ppavo == nullptr || ppriv == nullptr) return CORA_STATUS_INVAL;
    ULONG mode = 0;
    // Outside network-monitor operation mode this does nothing and reports success. A failed mode
    // lookup is handled the same way.
    if (pavo_get_operation_mode(ppavo, &mode, 0) != CORA_STATUS_SUCCESS || mode != OPERATION_MODE_NETMON) {
        return CORA_STATUS_SUCCESS;
    }
    ULONG filter = 0;
    cora_status cstatus = pavo_rx_get_packet_filter(ppavo, &filter, pavo_port_of(ppriv));
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_ASSERT_TEXT(false, "packet filter");
        PAVO_LOG_E("Cannot get Packet filters from Rx.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // Network-monitor capture needs at least one promiscuous bit. Without one, NOSUPPORT is
    // returned and nothing is sent to the core.
    if ((filter & (PAVO_NDIS_PROMISCUOUS | PAVO_NDIS_PROMISCUOUS_MGMT | PAVO_NDIS_PROMISCUOUS_CTRL)) == 0) {
        PAVO_LOG_I("Cannot set NETMON mode as the filters are not appropriate. Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_NOSUPPORT));
        return CORA_STATUS_NOSUPPORT;
    }
    const UCHAR netmon_filter = pavo_rx_netmon_filter(filter);
    ULONG channel = 0;
    cstatus = MIB::get_dot11_current_channel(ppavo, &channel, pavo_port_of(ppriv));
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_ASSERT_TEXT(false, "current channel");
        PAVO_LOG_E("Cannot get current Channel from MIB.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    ULONG phy_type = 0;
    cstatus = MIB::get_dot11_current_phy_type(ppavo, &phy_type, pavo_port_of(ppriv));
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_ASSERT_TEXT(false, "current phy type");
        PAVO_LOG_E("Cannot Get current PHY type from MIB.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    ULONG band = 0;
    switch (phy_type) {
        case PAVO_PHY_TYPE_B: band = PAVO_BAND_B; break;
        case PAVO_PHY_TYPE_G: band = PAVO_BAND_G; break;
        // Example: PHY type N on channel 6 gives PAVO_BAND_GN, and on channel 36 gives
        // PAVO_BAND_AN.
        case PAVO_PHY_TYPE_N: band = channel <= PAVO_CHANNEL_MAX_2_4GHZ ? PAVO_BAND_GN : PAVO_BAND_AN; break;
        default:
            PAVO_LOG_E("invalid dot11 phy type!\n");
            return CORA_STATUS_FAILURE;
    }
    // No completion: the packet-filter request completes the pending OID, and only it.
    cstatus = pavo_set_netmon_cfg(ppriv, 1, band, netmon_filter, channel, nullptr, nullptr);
    // PENDING is reported as success because no completion was passed for this request.
    return cstatus == CORA_STATUS_PENDING ? CORA_STATUS_SUCCESS : cstatus;
}

// Stores the NDIS filter on the interface, then sends the translated filter to the core. The
// core's completion completes the pending OID. Network-monitor settings follow whenever the core
// request was accepted.
cora_status set_packet_filter(pavo_adapter* ppavo, ULONG filter, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    USHORT cora_filter = 0;
    cora_status cstatus = pavo_rx_xlat_ndis_filter_to_cora(filter, &cora_filter);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot translate NDIS packet filter= 0x%08lX to CORA packet filter.  Returning cstatus= %s\n",
                   static_cast<unsigned long>(filter), pavo_cora_status_name(cstatus));
        return cstatus;
    }
    PAVO_LOG_I("Set packet filter NDIS Rx filter=0x%08x CORA Rx filter=0x%08x\n", static_cast<unsigned>(filter),
               static_cast<unsigned>(cora_filter));
    // Both dumps log at info level, one line per set bit.
    pavo_rx_dump_ndis_filter(filter);
    pavo_rx_dump_cora_filter(cora_filter);
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Can not get the pavo priv for ndis port=%d\n", static_cast<int>(port));
        return CORA_STATUS_FAILURE;
    }
    // The NDIS value is stored before the core request and kept even if that request fails.
    // Multicast matching and later reads see the new value at once.
    ppriv->packet_filter = filter;
    cstatus = pavo_set_packet_filter(ppriv, cora_filter, pavo_rx_set_filter_complete, nullptr);
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        PAVO_LOG_E("set_packet_filter failed.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // The network-monitor result is not returned. The caller sees the packet-filter status,
    // PENDING included.
    pavo_rx_set_netmon_mode(ppavo, ppriv);
    return cstatus;
}

// Re-sends the interface's stored NDIS filter to the core with the caller's completion, and leaves
// the stored value unchanged. Network-monitor settings are re-applied afterwards.
cora_status set_current_packet_filter(pavo_adapter* ppavo, pavo_ioctl_completion callback, PVOID context,
                                      NDIS_PORT_NUMBER port) {
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Can not get the pavo priv for port=%x\n", static_cast<unsigned>(port));
        return CORA_STATUS_FAILURE;
    }
    PAVO_LOG_I("Setting Current Packet Filter\n");
    USHORT cora_filter = 0;
    cora_status cstatus = pavo_rx_xlat_ndis_filter_to_cora(ppriv->packet_filter, &cora_filter);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot translate NDIS packet filter= 0x%08lX to CORA packet filter.  Returning cstatus= %s\n",
                   static_cast<unsigned long>(ppriv->packet_filter), pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // The caller's callback and context receive the core's completion, not
    // pavo_rx_set_filter_complete, so no pending OID is completed on this path.
    cstatus = pavo_set_packet_filter(ppriv, cora_filter, callback, context);
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        PAVO_LOG_E("set_current_packet_filter failed.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    pavo_rx_set_netmon_mode(ppavo, ppriv);
    return cstatus;
}
