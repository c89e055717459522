// pavo_connect_nlo: network list offload (stored, sent, retried while the core's scanning is busy) and the D0
// packet-coalescing filters with their match counter.
#include "roles/pavo_connect_nlo.h"

#include "control/pavo_mib.h"
#include "control/pavo_miniport.h"
#include "control/pavo_oid_complete.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_ndis6.h"
#include "frame/pavo_timer.h"
#include "platform/dot11.h"
#include "platform/ndis_oid.h"
#include "roles/pavo_connect.h"

namespace {

// DOT11_OFFLOAD_NETWORK_LIST_INFO as the OID buffer holds it.
constexpr ULONG PAVO_NLO_REQ_FLAGS = 4;
// Byte offsets into the OID buffer, each read with nlo_u32: network record i starts at 24 + i *
// 76, and channel hint h within a record sits at 44 + h * 8.
constexpr ULONG PAVO_NLO_REQ_COUNT = 20;
constexpr ULONG PAVO_NLO_REQ_NETWORKS = 24;
constexpr ULONG PAVO_NLO_REQ_NETWORK_SIZE = 76;
constexpr ULONG PAVO_NLO_NET_CIPHER = 36;
constexpr ULONG PAVO_NLO_NET_AUTH = 40;
constexpr ULONG PAVO_NLO_NET_HINTS = 44;
constexpr ULONG PAVO_NLO_HINT_SIZE = 8;
// A second OID that pavo_nlo_oid_pending accepts as an offload request, so the retry timer may
// complete it as well.
constexpr ULONG PAVO_NLO_PRIVATE_OID = 0xFFFF0005;

// NDIS_RECEIVE_FILTER_PARAMETERS and its field parameters.
constexpr ULONG PAVO_RXF_QUEUE_ID = 12;
// Offsets into the receive filter parameters. PAVO_RXF_FIXED_SIZE is both the smallest request
// accepted and where the field array starts when the request gives offset zero.
constexpr ULONG PAVO_RXF_FILTER_ID = 16;
constexpr ULONG PAVO_RXF_FIELD_OFFSET = 20;
constexpr ULONG PAVO_RXF_FIELD_COUNT = 24;
constexpr ULONG PAVO_RXF_MAX_DELAY = 36;
constexpr ULONG PAVO_RXF_FIXED_SIZE = 44;
constexpr ULONG PAVO_RXF_FIELD_SIZE = 56;
constexpr ULONG PAVO_RXF_FIELD_HEADER = 8;
constexpr ULONG PAVO_RXF_FIELD_TEST = 12;
constexpr ULONG PAVO_RXF_FIELD_NAME = 16;
constexpr ULONG PAVO_RXF_FIELD_VALUE = 24;
// NDIS frame headers, header fields and tests.
constexpr ULONG PAVO_FRAME_MAC = 1;
constexpr ULONG PAVO_FRAME_ARP = 2;
constexpr ULONG PAVO_FRAME_IPV4 = 3;
constexpr ULONG PAVO_FRAME_IPV6 = 4;
constexpr ULONG PAVO_FRAME_UDP = 5;
constexpr ULONG PAVO_MAC_FIELD_PROTOCOL = 3;
constexpr ULONG PAVO_MAC_FIELD_PACKET_TYPE = 6;
constexpr ULONG PAVO_ARP_FIELD_OPERATION = 1;
constexpr ULONG PAVO_ARP_FIELD_SPA = 2;
constexpr ULONG PAVO_ARP_FIELD_TPA = 3;
constexpr ULONG PAVO_IP_FIELD_PROTOCOL = 1;
constexpr ULONG PAVO_UDP_FIELD_DEST_PORT = 1;
constexpr ULONG PAVO_ETHERTYPE_IPV4 = 0x0800;
constexpr ULONG PAVO_ETHERTYPE_IPV6 = 0x86DD;

// Copies four bytes through memcpy, so an unaligned offset is fine, but nothing is bounds-checked:
// the caller must know that offset + 4 lies inside the buffer.
ULONG nlo_u32(const UCHAR* p, ULONG offset) {
    ULONG value = 0;
    pavo_memcpy(&value, p + offset, sizeof(value));
    return value;
}

// Both callers treat BUSY and AGAIN alike, as a reason to arm the retry timer rather than fail.
bool pavo_nlo_core_busy(cora_status cstatus) { return cstatus == CORA_STATUS_BUSY || cstatus == CORA_STATUS_AGAIN; }

// The retry timer completes an OID only when one of these two is pending, so another request
// pending meanwhile is never completed with an offload status.
bool pavo_nlo_oid_pending(const pavo_adapter* ppavo) {
    const NDIS_OID oid = pavo_pending_oid_read(ppavo).oid;
    return oid == OID_DOT11_OFFLOAD_NETWORK_LIST || oid == PAVO_NLO_PRIVATE_OID;
}

// The core takes the record from its fast scan period on (the flags are the driver's own).
cora_status pavo_nlo_send(pavo_priv* ppriv, const pavo_nlo_list* plist,
                          pavo_ioctl_completion callback = oid_generic_complete_handler) {
    // Passes everything after the flags member, so this relies on flags being the first member of
    // pavo_nlo_list. The default callback goes to the OID path; the resume path passes nullptr.
    const auto* pbytes = reinterpret_cast<const UCHAR*>(plist);
    return pavo_set_nlo_config(ppriv, pbytes + sizeof(plist->flags), sizeof(*plist) - sizeof(plist->flags), callback,
                               nullptr);
}

cora_status pavo_nlo_arm_retry(pavo_adapter* ppavo) {
    PAVO_LOG_I("Scan logic is busy, need to retry again later...\n");
    // The timer callback reads the list back from the MIB, so arming the timer is all a retry
    // needs. The timer status is returned so callers know whether a retry is really armed.
    const cora_status cstatus = pavo_timer_start(ppavo->tm_nlo_offload, PAVO_NLO_RETRY_MS, 0);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to start NLO offload timer... %s\n", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

}  // namespace

// --- Timers ----------------------------------------------------------------------------------------------------------

cora_status pavo_connect_nlo_open(pavo_adapter* ppavo) {
    // If this first create fails, nothing is made. If the second fails, tm_nlo_offload stays
    // created, and stop and close cope with either handle being null.
    cora_status cstatus =
        pavo_timer_create(ppavo->ndis_adapter_handle, &ppavo->tm_nlo_offload, pavo_connect_nlo_offload_timer_cb, ppavo);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot open tm_nlo_offload!!  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    cstatus = pavo_timer_create(ppavo->ndis_adapter_handle, &ppavo->tm_nlo_scan, tm_nlo_scan_cb, ppavo);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot open tm_nlo_scan!!  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

void pavo_connect_nlo_stop(pavo_adapter* ppavo) {
    // Only stops the timers. The handles stay valid until pavo_connect_nlo_close.
    if (ppavo->tm_nlo_offload != nullptr) pavo_timer_stop(ppavo->tm_nlo_offload);
    if (ppavo->tm_nlo_scan != nullptr) pavo_timer_stop(ppavo->tm_nlo_scan);
}

void pavo_connect_nlo_close(pavo_adapter* ppavo) {
    if (ppavo->tm_nlo_offload != nullptr) pavo_timer_destroy(ppavo->tm_nlo_offload);
    // Clearing each handle after destroying it makes a second close, or a stop after close, do
    // nothing.
    ppavo->tm_nlo_offload = nullptr;
    if (ppavo->tm_nlo_scan != nullptr) pavo_timer_destroy(ppavo->tm_nlo_scan);
    ppavo->tm_nlo_scan = nullptr;
}

// --- Network list offload --------------------------------------------------------------------------------------------

cora_status pavo_connect_set_nlo_list(pavo_priv* ppriv, const UCHAR* prequest) {
    // Bad arguments return before the MIB is touched, so the stored list and enable flag stay as
    // they were.
    if (ppriv == nullptr || prequest == nullptr) return CORA_STATUS_INVAL;
    pavo_adapter* ppavo = ppriv->phandle;
    const NDIS_PORT_NUMBER port = pavo_port_of(ppriv);
    pavo_nlo_list* plist = nullptr;
    // The list is built in a heap buffer and freed at the end. The MIB copy is what outlives this
    // call.
    cora_status cstatus = pavo_alloc_memory(sizeof(*plist), &plist, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to allocate memory for the NLO config [status= %s].\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // The header fields sit at fixed offsets ahead of the network count.
    plist->flags = nlo_u32(prequest, PAVO_NLO_REQ_FLAGS);
    plist->fast_scan_period = nlo_u32(prequest, 8);
    plist->fast_scan_iterations = nlo_u32(prequest, 12);
    plist->slow_scan_period = nlo_u32(prequest, 16);
    // The OID handler refused more networks and longer SSIDs; the bounds are kept here as well.
    const ULONG count = nlo_u32(prequest, PAVO_NLO_REQ_COUNT);
    // A count above PAVO_NLO_MAX_NETWORKS keeps only the first PAVO_NLO_MAX_NETWORKS records. The
    // loop never reads past the records that this clamp allows.
    plist->count = count <= PAVO_NLO_MAX_NETWORKS ? count : PAVO_NLO_MAX_NETWORKS;
    for (ULONG i = 0; i < plist->count; ++i) {
        // For example, network 2 starts at 24 + 2 * 76 = 176 bytes into the request.
        const UCHAR* pnetwork = prequest + PAVO_NLO_REQ_NETWORKS + i * PAVO_NLO_REQ_NETWORK_SIZE;
        pavo_nlo_network& network = plist->networks[i];
        const ULONG ssid_len = nlo_u32(pnetwork, 0);
        // An SSID length above the ssid array size is cut to that size, so the copy from offset 4
        // of the record never overruns network.ssid.
        network.ssid_len = ssid_len <= sizeof(network.ssid) ? ssid_len : sizeof(network.ssid);
        pavo_memcpy(network.ssid, pnetwork + 4, network.ssid_len);
        // A network whose cipher and auth pair cannot be translated is kept with zero security
        // fields rather than dropped, so plist->count stays as clamped.
        if (pavo_ndis_xlat_auth_to_core(nlo_u32(pnetwork, PAVO_NLO_NET_CIPHER), nlo_u32(pnetwork, PAVO_NLO_NET_AUTH),
                                        &network.core_auth, &network.security_mode,
                                        &network.cipher) != CORA_STATUS_SUCCESS) {
            network.core_auth = 0;
            network.security_mode = 0;
            network.cipher = 0;
        }
        for (ULONG h = 0; h < PAVO_NLO_CHANNEL_HINTS; ++h) {
            // For hint 1 the channel is read at 44 + 8 + 4 = 56. A channel above 255 is stored as
            // 0, and only column 1 of each channel entry is written.
            const ULONG channel = nlo_u32(pnetwork, PAVO_NLO_NET_HINTS + h * PAVO_NLO_HINT_SIZE + 4);
            network.channels[h][1] = static_cast<UCHAR>(channel <= 255 ? channel : 0);
        }
    }
    // The enable flag follows whether any network was given, so an empty list disables offload. A
    // later retry then completes its OID with success and sends nothing. MIB failures are only
    // logged.
    if (MIB::set_dot11_nlo_enabled(ppavo, plist->count != 0 ? 1 : 0, port) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Could not set the NLO enable in MIB\n");
    }
    // This stored copy is what the retry timer and pavo_connect_resume_nlo_scan read back.
    if (MIB::set_dot11_nlo_offload_list(ppavo, reinterpret_cast<const UCHAR*>(plist), port) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Could not save NLO offload list in MIB\n");
    }
    // Only a flags value exactly equal to PAVO_NLO_FLAG_SCAN_AT_RESUME is cached without sending;
    // pavo_connect_resume_nlo_scan sends it later. Any other flags value sends now.
    if (plist->flags == PAVO_NLO_FLAG_SCAN_AT_RESUME) {
        PAVO_LOG_I("Caching the NLO profile as flag indicate scan_at_system_resume\n");
        cstatus = CORA_STATUS_SUCCESS;
    } else {
        cstatus = pavo_nlo_send(ppriv, plist);
        if (pavo_nlo_core_busy(cstatus)) {
            cstatus = pavo_nlo_arm_retry(ppavo);
            // PENDING tells the caller that the timer will complete the OID. If the timer cannot
            // start, its failure status is returned instead.
            if (cstatus == CORA_STATUS_SUCCESS) cstatus = CORA_STATUS_PENDING;
        }
    }
    pavo_free_memory(plist);
    return cstatus;
}

// Runs at DISPATCH. Every way out of a retry settles the offload OID it was retrying: an offload disabled in the
// meantime leaves nothing to send (success), and an answer that runs no completion completes it here.
void pavo_connect_nlo_offload_timer_cb(PVOID context) {
    auto* ppavo = static_cast<pavo_adapter*>(context);
    // Only the private context at index 0, and its port, is served by the retry.
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) return;
    const NDIS_PORT_NUMBER port = pavo_port_of(ppriv);
    UCHAR enabled = 0;
    // A failed read skips sending and falls through, completing the pending OID with this error.
    cora_status cstatus = MIB::get_dot11_nlo_enabled(ppavo, &enabled, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Could not get the NLO enable from MIB. %s\n", pavo_cora_status_name(cstatus));
    } else if (enabled == 0) {
        PAVO_LOG_I("NLO is disabled in MIB. Do not configure the list...\n");
        cstatus = CORA_STATUS_SUCCESS;
    } else {
        pavo_nlo_list list{};
        // The list is read into a stack copy, which is all the send needs for the length of this
        // call.
        cstatus = MIB::get_dot11_nlo_offload_list(ppavo, reinterpret_cast<UCHAR*>(&list), port);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Could not get the NLO offload from MIB. %s\n", pavo_cora_status_name(cstatus));
        } else {
            // The enable flag is rewritten from the stored count, just as the OID path does.
            if (MIB::set_dot11_nlo_enabled(ppavo, list.count != 0 ? 1 : 0, port) != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("Could not set the NLO enable in MIB\n");
            }
            cstatus = pavo_nlo_send(ppriv, &list);
            if (pavo_nlo_core_busy(cstatus)) {
                cstatus = pavo_nlo_arm_retry(ppavo);
                // Returning here leaves the OID pending, so a later tick completes it.
                if (cstatus == CORA_STATUS_SUCCESS) return;
            }
        }
    }
    // PENDING means the send's completion callback will answer the OID. Any other status answers
    // it here, but only if an offload OID is the one pending.
    if (cstatus != CORA_STATUS_PENDING && pavo_nlo_oid_pending(ppavo)) {
        pavo_ndis_complete_pending_oid(ppavo, pavo_cora_to_ndis_status(cstatus));
    }
}

// Runs at DISPATCH.
void tm_nlo_scan_cb(PVOID context) {
    auto* ppavo = static_cast<pavo_adapter*>(context);
    PAVO_LOG_I("**************** tm_nlo_scan_cb **************** !\n");
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) return;
    // Failures are only logged. Nothing re-arms tm_nlo_scan here.
    const cora_status cstatus = pavo_request_scan(ppriv, nullptr, 0, nullptr, 0, nullptr, 1, 0, nullptr, nullptr);
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) PAVO_LOG_E("pavo_request_scan failed !\n");
}

// --- D0 packet coalescing --------------------------------------------------------------------------------------------

cora_status set_coalesce_filter_cfg_complete_handler(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status cstatus,
                                                     PVOID /*presult*/, ULONG /*result_len*/, PVOID /*context*/) {
    PAVO_LOG_I("[D0Coal] set_coalesce_filter_cfg_complete_handler() called with ap_status= %s\n",
               pavo_cora_status_name(cstatus));
    // The core's status is passed on to the pending OID. SUCCESS is always returned to the core,
    // whatever that status was.
    pavo_ndis_complete_pending_oid(ppavo, pavo_cora_to_ndis_status(cstatus));
    return CORA_STATUS_SUCCESS;
}

// The OS must not believe the filter gone while the firmware still holds frames back: the core's status is passed on.
cora_status clear_coalesce_filter_cfg_complete_handler(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status cstatus,
                                                       PVOID /*presult*/, ULONG /*result_len*/, PVOID /*context*/) {
    PAVO_LOG_I("[D0Coal] clear_coalesce_filter_cfg_complete_handler() called with ap_status= %s\n",
               pavo_cora_status_name(cstatus));
    // As in the set handler, SUCCESS goes back to the core whatever status it reported.
    pavo_ndis_complete_pending_oid(ppavo, pavo_cora_to_ndis_status(cstatus));
    return CORA_STATUS_SUCCESS;
}

namespace {

// Fills one field test from a field parameter; false for a UDP port test without an IPv4 or IPv6 ether type.
bool pavo_coalesce_field(pavo_coalesce_field_test* ptest, const UCHAR* pfield, ULONG* pether_type) {
    // Indexed by the NDIS test value. A test value of 4 or more gives operation 0.
    static constexpr UCHAR kOperations[] = {0, 128, 129, 130};
    const ULONG header = nlo_u32(pfield, PAVO_RXF_FIELD_HEADER);
    const ULONG test = nlo_u32(pfield, PAVO_RXF_FIELD_TEST);
    const ULONG name = nlo_u32(pfield, PAVO_RXF_FIELD_NAME);
    const UCHAR* value = pfield + PAVO_RXF_FIELD_VALUE;
    ptest->operation = test < 4 ? kOperations[test] : 0;
    USHORT offset = 0;
    UCHAR length = 0;
    // A header and name pair not listed below leaves offset and length at 0. Such a test copies no
    // value bytes, returns true and still takes a slot in the caller's count.
    if (header == PAVO_FRAME_MAC && name == PAVO_MAC_FIELD_PROTOCOL) {
        offset = 38;
        length = 2;
        *pether_type = (static_cast<ULONG>(value[0]) << 8) | value[1];
        PAVO_LOG_I("[D0Coal] NdisMacHeaderFieldProtocol ether_type: 0x%x\n", static_cast<unsigned>(*pether_type));
    } else if (header == PAVO_FRAME_ARP && name == PAVO_ARP_FIELD_OPERATION) {
        offset = 46;
        length = 2;
        PAVO_LOG_I("[D0Coal] NdisARPHeaderFieldOperation: 0x%x\n", static_cast<unsigned>(nlo_u32(value, 0) & 0xFFFF));
    } else if (header == PAVO_FRAME_ARP && name == PAVO_ARP_FIELD_SPA) {
        offset = 54;
        length = 4;
        PAVO_LOG_I("[D0Coal] NdisARPHeaderFieldSPA: 0x%x\n", static_cast<unsigned>(nlo_u32(value, 0)));
    } else if (header == PAVO_FRAME_ARP && name == PAVO_ARP_FIELD_TPA) {
        offset = 64;
        length = 4;
        PAVO_LOG_I("[D0Coal] NdisARPHeaderFieldTPA: 0x%x\n", static_cast<unsigned>(nlo_u32(value, 0)));
    } else if (header == PAVO_FRAME_IPV4 && name == PAVO_IP_FIELD_PROTOCOL) {
        offset = 49;
        length = 1;
        PAVO_LOG_I("[D0Coal] NdisIPv4HeaderFieldProtocol: 0x%x\n", static_cast<unsigned>(value[0]));
    } else if (header == PAVO_FRAME_IPV6 && name == PAVO_IP_FIELD_PROTOCOL) {
        offset = 46;
        length = 1;
        PAVO_LOG_I("[D0Coal] NdisIPv6HeaderFieldProtocol: 0x%x\n", static_cast<unsigned>(value[0]));
    } else if (header == PAVO_FRAME_UDP && name == PAVO_UDP_FIELD_DEST_PORT) {
        // The port's offset depends on the ether type already seen: 0x0800 gives 62 and 0x86DD
        // gives 82. Anything else, including no MAC protocol test yet, refuses the request.
        length = 2;
        if (*pether_type == PAVO_ETHERTYPE_IPV4) {
            offset = 62;
        } else if (*pether_type == PAVO_ETHERTYPE_IPV6) {
            offset = 82;
        } else {
            PAVO_LOG_E("[D0Coal] Got NdisFrameHeaderUdp with invalid ether_type= 0x%04x\n",
                       static_cast<unsigned>(*pether_type));
            return false;
        }
        PAVO_LOG_I("[D0Coal] NdisUdpHeaderFieldDestinationPort: 0x%x\n",
                   static_cast<unsigned>(nlo_u32(value, 0) & 0xFFFF));
    }
    ptest->length = length;
    ptest->offset = offset;
    // At most four value bytes are copied, the longest length set above.
    pavo_memcpy(ptest->value, value, length);
    return true;
}

}  // namespace

// The rule holds five field tests: a request with more, with none, or with a test the firmware cannot place is
// refused rather than cut.
cora_status set_coalesce_filter_cfg(pavo_priv* ppriv, const UCHAR* pparams, ULONG length) {
    // Requiring the fixed size keeps the header reads at offsets 12 through 39 inside the buffer.
    if (ppriv == nullptr || pparams == nullptr || length < PAVO_RXF_FIXED_SIZE) return CORA_STATUS_INVAL;
    PAVO_LOG_I("[D0Coal] set_coalesce_filter_cfg() QueueId: 0x%x, FilterId: 0x%x\n",
               static_cast<unsigned>(nlo_u32(pparams, PAVO_RXF_QUEUE_ID)),
               static_cast<unsigned>(nlo_u32(pparams, PAVO_RXF_FILTER_ID)));
    const ULONG elements = nlo_u32(pparams, PAVO_RXF_FIELD_COUNT);
    ULONG array = nlo_u32(pparams, PAVO_RXF_FIELD_OFFSET);
    // An offset of zero means the fields follow the fixed part directly.
    if (array == 0) array = PAVO_RXF_FIXED_SIZE;
    // Comparing with array > length first keeps the subtraction from wrapping, and dividing avoids
    // overflow in elements * size. For example, a length of 156 with the array at 44 fits (156 -
    // 44) / 56 = 2 fields.
    if (elements == 0 || array > length || elements > (length - array) / PAVO_RXF_FIELD_SIZE) {
        PAVO_LOG_E("[D0Coal] %d field parameters do not fit the request.  Returning cstatus= %s\n",
                   static_cast<int>(elements), pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    pavo_coalesce_filter filter{};
    filter.rule_count = 1;
    // The delay is cut to 16 bits.
    filter.rule.max_delay = static_cast<USHORT>(nlo_u32(pparams, PAVO_RXF_MAX_DELAY));
    PAVO_LOG_I("[D0Coal] Number of elements: %d, Max Coalescing Delay: %d\n", static_cast<int>(elements),
               static_cast<int>(filter.rule.max_delay));
    ULONG ether_type = 0;
    ULONG tests = 0;
    for (ULONG i = 0; i < elements; ++i) {
        const UCHAR* pfield = pparams + array + i * PAVO_RXF_FIELD_SIZE;
        // A packet type entry fills the rule's packet type instead of a test slot. If several are
        // given, the last one wins.
        if (nlo_u32(pfield, PAVO_RXF_FIELD_HEADER) == PAVO_FRAME_MAC &&
            nlo_u32(pfield, PAVO_RXF_FIELD_NAME) == PAVO_MAC_FIELD_PACKET_TYPE) {
            filter.rule.packet_type = pfield[PAVO_RXF_FIELD_VALUE];
            PAVO_LOG_I("[D0Coal] NdisMacHeaderFieldPacketType %d\n", static_cast<int>(filter.rule.packet_type));
            continue;
        }
        // The limit is checked before the slot is filled, so a sixth test is refused rather than
        // written past the array.
        if (tests == PAVO_COALESCE_FIELD_TESTS) {
            PAVO_LOG_E("[D0Coal] More than %d field tests.  Returning cstatus= %s\n",
                       static_cast<int>(PAVO_COALESCE_FIELD_TESTS), pavo_cora_status_name(CORA_STATUS_INVAL));
            return CORA_STATUS_INVAL;
        }
        // ether_type is shared across the whole loop, which is what makes field order matter.
        if (!pavo_coalesce_field(&filter.rule.tests[tests], pfield, &ether_type)) return CORA_STATUS_INVAL;
        ++tests;
    }
    // Counts only filled tests. Packet type entries are not included.
    filter.rule.test_count = static_cast<UCHAR>(tests);
    // The completion handler answers the pending OID with the core's status.
    return pavo_set_coalesce_filter(ppriv, &filter, sizeof(filter), set_coalesce_filter_cfg_complete_handler, nullptr);
}

cora_status pavo_connect_clear_coalesce_filter(pavo_priv* ppriv, const UCHAR* pparams) {
    if (ppriv == nullptr || pparams == nullptr) return CORA_STATUS_INVAL;
    // Both IDs are read only for the log. The clear call takes no filter ID.
    PAVO_LOG_I("clear_filter QueueId: 0x%x, FilterId: 0x%x\n", static_cast<unsigned>(nlo_u32(pparams, 8)),
               static_cast<unsigned>(nlo_u32(pparams, 12)));
    return pavo_clear_coalesce_filter(ppriv, clear_coalesce_filter_cfg_complete_handler, nullptr);
}

cora_status pavo_connect_get_coalesced_count(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG64* pcount) {
    if (pcount == nullptr) return CORA_STATUS_INVAL;
    *pcount = 0;
    pavo_connection_context* precord = nullptr;
    // The lookup's status is what the caller gets back.
    const cora_status cstatus = pavo_connect_get_context(ppavo, port, &precord);
    if (cstatus == CORA_STATUS_SUCCESS) {
        *pcount = precord->coalesced_count;
        PAVO_LOG_I("No of coalesce pkt: %llu\n", static_cast<unsigned long long>(*pcount));
    }
    PAVO_LOG_I("returning Status: %s\n", pavo_cora_status_name(cstatus));
    return cstatus;
}

// Runs in the main process (a wake-up roam that found nothing): FAILURE unless a list for a scan at resume was sent.
cora_status pavo_connect_resume_nlo_scan(pavo_priv* ppriv) {
    if (ppriv == nullptr) return CORA_STATUS_INVAL;
    pavo_nlo_list* plist = nullptr;
    // This is the same heap buffer pattern as the OID path, freed on every path below.
    cora_status cstatus = pavo_alloc_memory(sizeof(*plist), &plist, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to allocate memory for the NLO config [status= %s].\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    cstatus = MIB::get_dot11_nlo_offload_list(ppriv->phandle, reinterpret_cast<UCHAR*>(plist), pavo_port_of(ppriv));
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Could not get the NLO offload from MIB. %s\n", pavo_cora_status_name(cstatus));
    } else if (plist->count != 0 && plist->flags == PAVO_NLO_FLAG_SCAN_AT_RESUME) {
        // A nullptr callback is passed because no OID waits on this send. Its status, including
        // BUSY, goes straight to the caller without arming a retry.
        cstatus = pavo_nlo_send(ppriv, plist, nullptr);
    } else {
        // An empty list, or flags other than exactly scan-at-resume, means nothing was sent, which
        // the caller sees as FAILURE.
        cstatus = CORA_STATUS_FAILURE;
    }
    pavo_free_memory(plist);
    return cstatus;
}
