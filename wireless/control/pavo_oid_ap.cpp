// pavo_oid_ap: the soft access point's OIDs: start, WPS and additional elements, the host's decision on an incoming
// association, disassociating a peer and the peer list.
#include "control/pavo_mib.h"
#include "control/pavo_miniport.h"
#include "control/pavo_oid.h"
#include "control/pavo_oid6.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "platform/dot11_status.h"
#include "platform/ndis_status.h"
#include "roles/pavo_ap.h"
#include "roles/pavo_wfd.h"

// The handlers run in the NDIS OID context, one OID at a time; fixed-size rows arrive with the buffer checked and
// the byte count preset by the dispatcher. A Wi-Fi Direct group owner's port goes to its own peer handling.

namespace {

// The additional-element object is 20 bytes: a 4-byte NDIS_OBJECT_HEADER, then the beacon offset
// and length at 4 and 8, then the probe-response offset and length at 12 and 16, each a ULONG.
// Offsets count from the start of the object.
constexpr USHORT ADDITIONAL_IE_SIZE = 20;
constexpr ULONG ADDITIONAL_IE_OFF_BEACON = 4;
constexpr ULONG ADDITIONAL_IE_OFF_RESPONSE = 12;
// The disassociation request carries the peer's 6-byte MAC at 4, so the little-endian reason code
// follows it at 10.
constexpr ULONG DISASSOC_OFF_PEER = 4;
constexpr ULONG DISASSOC_OFF_REASON = 10;
// The association decision is 24 bytes: the peer MAC at 4..9, the accept flag at 10, a
// little-endian reason at 12, then the association element offset and length as ULONGs at 16 and
// 20.
constexpr USHORT DECISION_SIZE = 24;
constexpr ULONG DECISION_OFF_PEER = 4;
constexpr ULONG DECISION_OFF_ACCEPT = 10;
constexpr ULONG DECISION_OFF_REASON = 12;
constexpr ULONG DECISION_OFF_IE_OFFSET = 16;
constexpr ULONG DECISION_OFF_IE_LENGTH = 20;
// The peer list has a 16-byte head (the header, the number of entries at 4 and the total at 8),
// then one 352-byte record per peer. Each record starts with the peer MAC and holds its state as a
// ULONG at 284.
constexpr USHORT PEER_LIST_SIZE = 368;
constexpr ULONG PEER_LIST_OFF_NUMBER = 4;
constexpr ULONG PEER_LIST_OFF_TOTAL = 8;
constexpr ULONG PEER_LIST_HEADER = 16;
constexpr ULONG PEER_INFO_SIZE = 352;
constexpr ULONG PEER_INFO_OFF_STATE = 284;
constexpr ULONG PEER_STATE_ASSOCIATED = 3;
constexpr UCHAR DOT11_OBJECT_TYPE = 0x80;
constexpr UCHAR DOT11_REVISION = 1;

// The read goes through memcpy, so a field at any offset can be read whatever the buffer's
// alignment. The value comes out in host byte order.
ULONG get_u32(const void* pbuffer, ULONG offset) {
    ULONG value = 0;
    __builtin_memcpy(&value, static_cast<const UCHAR*>(pbuffer) + offset, sizeof value);
    return value;
}

void put_u32(void* pbuffer, ULONG offset, ULONG value) {
    __builtin_memcpy(static_cast<UCHAR*>(pbuffer) + offset, &value, sizeof value);
}

// Writes the header that starts each answer here; size is the object's own size, not the buffer's.
void put_header(void* pbuffer, USHORT size) {
    const NDIS_OBJECT_HEADER header{DOT11_OBJECT_TYPE, DOT11_REVISION, size};
    __builtin_memcpy(pbuffer, &header, sizeof header);
}

// One part of the additional-element request: present when its offset and length are both non-zero.
struct ie_part {
    ULONG offset;
    ULONG length;
    bool present() const { return offset != 0 && length != 0; }
    // The end is widened to 64 bits so that an offset plus a length near the ULONG limit does not
    // wrap. Offset 0xFFFFFFF0 with length 0x20 ends at 0x100000010. An absent part ends at 0.
    ULONG64 end() const { return present() ? ULONG64{offset} + length : 0; }
};

}  // namespace

// The MIB's software PHY state is read first. A MIB failure is logged and returned as its mapped
// status, and the start itself is reached only when that state is non-zero.
PAVO_OID_HANDLER(set_dot11_start_ap_request) {
    (void)pbuffer, (void)length, (void)pbytes_used, (void)pbytes_needed;
    USHORT sw_phy_state = 0;
    const cora_status cstatus = MIB::get_dot11_sw_phy_state(ppavo, &sw_phy_state, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Cannot get Software PHY state from MIB! cstatus= %s returning nstatus= %s\n",
                   pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    if (sw_phy_state == 0) return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    return pavo_cora_to_ndis_status(pavo_ap_start(ppavo, port));
}

// Answers with one byte: the MIB's WPS flag, copied as it is.
PAVO_OID_HANDLER(query_dot11_wps_enabled) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    UCHAR enabled = 0;
    const cora_status cstatus = MIB::get_dot11_wps_enabled(ppavo, &enabled, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Cannot get wps status from MIB! cstatus= %s returning nstatus= %s\n",
                   pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    PAVO_LOG_I("wps_enabled as : %d\n", enabled);
    *static_cast<UCHAR*>(pbuffer) = enabled;
    return NDIS_STATUS_SUCCESS;
}

// The flag is stored in the MIB before any element is rebuilt. A MIB failure returns
// NDIS_STATUS_FAILURE rather than the mapped core status.
PAVO_OID_HANDLER(set_dot11_wps_enabled) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    const UCHAR enabled = *static_cast<const UCHAR*>(pbuffer);
    PAVO_LOG_I("Setting MIB wps_enabled to : %d\n", enabled);
    cora_status cstatus = MIB::set_dot11_wps_enabled(ppavo, enabled, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot set wps status in MIB! cstatus= %s returning nstatus= %s\n", pavo_cora_status_name(cstatus),
                   pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        return NDIS_STATUS_FAILURE;
    }
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Failed to obtain pavo_private from port.\n");
        return NDIS_STATUS_FAILURE;
    }
    // Only soft AP and Wi-Fi Direct ports rebuild their WPS elements. On any other BSS type
    // cstatus still holds the MIB's success, so the set succeeds with only the MIB changed.
    if (ppriv->bss_type == PAVO_BSS_TYPE_UAP) cstatus = pavo_ap_set_wps_ies(ppavo, enabled);
    else if (ppriv->bss_type == PAVO_BSS_TYPE_WFD) cstatus = pavo_wfd_set_wps_ie(ppriv, enabled);
    return pavo_cora_to_ndis_status(cstatus);
}

// Both parts are read from the fixed head first, so the furthest end of either one can size the
// buffer check.
PAVO_OID_HANDLER(set_dot11_additional_ie) {
    (void)pbytes_used;
    const ie_part beacon{get_u32(pbuffer, ADDITIONAL_IE_OFF_BEACON), get_u32(pbuffer, ADDITIONAL_IE_OFF_BEACON + 4)};
    const ie_part response{get_u32(pbuffer, ADDITIONAL_IE_OFF_RESPONSE),
                           get_u32(pbuffer, ADDITIONAL_IE_OFF_RESPONSE + 4)};
    // The buffer must reach the later of the two ends. Beacon at 20 with 30 bytes ends at 50, and
    // response at 50 with 10 bytes ends at 60, so 60 bytes are required. With both parts absent
    // the end is 0, and no check is made beyond the fixed head.
    const ULONG64 end = beacon.end() > response.end() ? beacon.end() : response.end();
    if (end != 0) {
        // An end past what a ULONG holds cannot lie in the buffer.
        const ULONG needed = end > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(end);
        ULONG used = 0;
        const NDIS_STATUS nstatus = pavo_validate_info_buffer(pbuffer, length, needed, &used, pbytes_needed, 0);
        // A clamped end is refused even when validation passed, with NDIS_STATUS_INVALID_LENGTH
        // unless validation gave its own status.
        if (nstatus != NDIS_STATUS_SUCCESS || end > 0xFFFFFFFFull) {
            PAVO_LOG_E("Unable to validate the Info buffer size.  Returning nstatus= %s\n", pavo_ndis_status_name(nstatus));
            return nstatus != NDIS_STATUS_SUCCESS ? nstatus : NDIS_STATUS_INVALID_LENGTH;
        }
    }
    // The header check comes after the length check, so a short buffer is reported as short before
    // its header is looked at.
    NDIS_STATUS nstatus = pavo_validate_ndis_object_header(static_cast<const NDIS_OBJECT_HEADER*>(pbuffer),
                                                           DOT11_OBJECT_TYPE, DOT11_REVISION, ADDITIONAL_IE_SIZE);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate NDIS object header.  Returning nstatus= %s\n", pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    UCHAR* pbytes = static_cast<UCHAR*>(pbuffer);
    // A part with only one of offset and length set is absent, so it reaches the MIB as a null
    // pointer with length 0 rather than as a pointer into the head.
    const pavo_mib_ies beacon_ies{beacon.present() ? pbytes + beacon.offset : nullptr,
                                  beacon.present() ? beacon.length : 0};
    const cora_status cstatus = MIB::set_dot11_beacon_ies(ppavo, &beacon_ies, port);
    // A beacon failure stops here, before the probe-response elements are stored or the beacon is
    // rebuilt.
    if (cstatus != CORA_STATUS_SUCCESS) return pavo_cora_to_ndis_status(cstatus);
    const pavo_mib_ies response_ies{response.present() ? pbytes + response.offset : nullptr,
                                    response.present() ? response.length : 0};
    MIB::set_dot11_probe_response_ies(ppavo, &response_ies, port);
    // The AP rebuild runs last, after both MIB entries hold the new elements, and its status
    // becomes the OID's result.
    return pavo_cora_to_ndis_status(pavo_ap_set_beacon_additional_ie(ppavo, port));
}

// The MIB is asked twice for each part: first with a null buffer to learn the lengths, then, once
// the buffer is known to hold them, with pointers into the answer.
PAVO_OID_HANDLER(query_dot11_additional_ie) {
    pavo_mib_ies beacon{nullptr, 0};
    cora_status cstatus = MIB::get_dot11_beacon_ies(ppavo, &beacon, port);
    // CORA_STATUS_NOMEM passes this check just as success does. Either way, the length left in
    // beacon is what sizes the answer.
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_NOMEM) {
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Failure getting Beacon IE size from MIB [cstatus= %s]. Returning nstatus= %s\n",
                   pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    pavo_mib_ies response{nullptr, 0};
    cstatus = MIB::get_dot11_probe_response_ies(ppavo, &response, port);
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_NOMEM) {
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Failure getting Probe Response IE size from MIB [cstatus= %s]. Returning nstatus= %s\n",
                   pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    // Beacon elements follow the 20-byte head directly and response elements follow them. With 30
    // beacon bytes and 10 response bytes, beacon data goes to 20..49, response data to 50..59, and
    // 60 bytes are needed.
    const ULONG needed = ADDITIONAL_IE_SIZE + beacon.length + response.length;
    if (beacon.length != 0 || response.length != 0) {
        NDIS_STATUS nstatus = pavo_validate_info_buffer(pbuffer, length, needed, pbytes_used, pbytes_needed, 0);
        if (nstatus != NDIS_STATUS_SUCCESS) {
            // A buffer that is too small is reported as NDIS_STATUS_BUFFER_TOO_SHORT rather than
            // as an overflow.
            if (nstatus == NDIS_STATUS_BUFFER_OVERFLOW) nstatus = NDIS_STATUS_BUFFER_TOO_SHORT;
            PAVO_LOG_E("Failed to validate info buffer for OID_DOT11_ADDITIONAL_IES Returning nstatus= %s\n",
                       pavo_ndis_status_name(nstatus));
            return nstatus;
        }
    }
    UCHAR* pbytes = static_cast<UCHAR*>(pbuffer);
    put_header(pbytes, ADDITIONAL_IE_SIZE);
    beacon.pbuffer = pbytes + ADDITIONAL_IE_SIZE;
    response.pbuffer = pbytes + ADDITIONAL_IE_SIZE + beacon.length;
    if (beacon.length != 0) MIB::get_dot11_beacon_ies(ppavo, &beacon, port);
    if (response.length != 0) MIB::get_dot11_probe_response_ies(ppavo, &response, port);
    // A part with no elements gets offset 0 as well as length 0, which matches the rule ie_part
    // applies when the object comes back in a set.
    put_u32(pbytes, ADDITIONAL_IE_OFF_BEACON, beacon.length != 0 ? ADDITIONAL_IE_SIZE : 0);
    put_u32(pbytes, ADDITIONAL_IE_OFF_BEACON + 4, beacon.length);
    put_u32(pbytes, ADDITIONAL_IE_OFF_RESPONSE, response.length != 0 ? ADDITIONAL_IE_SIZE + beacon.length : 0);
    put_u32(pbytes, ADDITIONAL_IE_OFF_RESPONSE + 4, response.length);
    *pbytes_used = needed;
    return NDIS_STATUS_SUCCESS;
}

// Only soft AP and Wi-Fi Direct ports disassociate peers. Each goes to its own role's call, with
// the peer MAC pointing into the request buffer.
PAVO_OID_HANDLER(set_dot11_disassociate_peer_request) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    const pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    if (ppriv->bss_type != PAVO_BSS_TYPE_UAP && ppriv->bss_type != PAVO_BSS_TYPE_WFD) return NDIS_STATUS_FAILURE;
    const UCHAR* pbytes = static_cast<const UCHAR*>(pbuffer);
    // The reason is assembled byte by byte as little-endian, so its alignment inside the buffer
    // does not matter.
    const USHORT reason = static_cast<USHORT>(pbytes[DISASSOC_OFF_REASON] | (pbytes[DISASSOC_OFF_REASON + 1] << 8));
    if (ppriv->bss_type == PAVO_BSS_TYPE_WFD)
        return pavo_cora_to_ndis_status(pavo_wfd_disassociate_peer(ppavo, port, pbytes + DISASSOC_OFF_PEER, reason, 1));
    return pavo_cora_to_ndis_status(pavo_ap_disassociate_peer(ppavo, port, pbytes + DISASSOC_OFF_PEER, reason, 1));
}

// The header is checked before the port is looked up, so a malformed object fails the same way on
// any port.
PAVO_OID_HANDLER(set_dot11_incoming_association_decision) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    NDIS_STATUS nstatus = pavo_validate_ndis_object_header(static_cast<const NDIS_OBJECT_HEADER*>(pbuffer),
                                                           DOT11_OBJECT_TYPE, DOT11_REVISION, DECISION_SIZE);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate NDIS object header.  Returning nstatus= %s\n", pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    const pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    const UCHAR* pbytes = static_cast<const UCHAR*>(pbuffer);
    const UCHAR* ppeer = pbytes + DECISION_OFF_PEER;
    const UCHAR accept = pbytes[DECISION_OFF_ACCEPT];
    const USHORT reason = static_cast<USHORT>(pbytes[DECISION_OFF_REASON] | (pbytes[DECISION_OFF_REASON + 1] << 8));
    PAVO_LOG_I("Peer: 0x%x:0x%x:0x%x:0x%x:0x%x:0x%x, reason code: %d. Accept: %d, assoc IE Offset: %d, Len: %d\n",
               ppeer[0], ppeer[1], ppeer[2], ppeer[3], ppeer[4], ppeer[5], reason, accept,
               static_cast<int>(get_u32(pbytes, DECISION_OFF_IE_OFFSET)),
               static_cast<int>(get_u32(pbytes, DECISION_OFF_IE_LENGTH)));
    // Accepting sends status 0 and ignores the reason. Refusing sends the host's reason as the
    // status code: accept 0 with reason 17 gives 17.
    const USHORT status_code = accept != 0 ? 0 : reason;
    if (ppriv->bss_type == PAVO_BSS_TYPE_WFD) {
        const cora_status cstatus = pavo_wfd_accept_assoc_request(ppavo, port, ppeer, status_code);
        // A pending answer from the group owner counts as success, since this OID is not pended
        // here.
        return cstatus == CORA_STATUS_PENDING ? NDIS_STATUS_SUCCESS : pavo_cora_to_ndis_status(cstatus);
    }
    if (ppriv->bss_type != PAVO_BSS_TYPE_UAP) return NDIS_STATUS_FAILURE;
    // ap_state starts at STOPPED, so unless pavo_ap_get_state writes another state, the decision
    // is refused with NDIS_STATUS_INVALID_STATE.
    ULONG ap_state = PAVO_AP_STATE_STOPPED;
    pavo_ap_get_state(ppavo, port, &ap_state);
    if (ap_state == PAVO_AP_STATE_STOPPED) return NDIS_STATUS_INVALID_STATE;
    // The AP decision's own result is not read; once the AP is not stopped, the OID succeeds.
    pavo_ap_incoming_decision(ppavo, ppeer, status_code);
    return NDIS_STATUS_SUCCESS;
}

// The buffer is cleared over its whole length and the header is written before any check, so even
// a failed query hands back a zeroed list with a valid header.
PAVO_OID_HANDLER(query_dot11_enum_peer_info) {
    __builtin_memset(pbuffer, 0, length);
    put_header(pbuffer, PEER_LIST_SIZE);
    const pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    if (ppriv->bss_type != PAVO_BSS_TYPE_UAP && ppriv->bss_type != PAVO_BSS_TYPE_WFD) return NDIS_STATUS_FAILURE;
    UCHAR* paddresses = nullptr;
    ULONG count = 0;
    // Each role returns an allocated array of 6-byte MACs and its count. The array is freed at the
    // end on every path past this call.
    const cora_status cstatus = ppriv->bss_type == PAVO_BSS_TYPE_WFD
                                    ? pavo_wfd_enum_peer_macs(ppavo, &paddresses, &count)
                                    : pavo_ap_enum_peer_macs(ppavo, &paddresses, &count);
    PAVO_LOG_I("Number of peers connected to AP/GO :%d\n", static_cast<int>(count));
    NDIS_STATUS nstatus = NDIS_STATUS_SUCCESS;
    // With no peers, the answer is the cleared head with number and total 0, and the status is the
    // enumeration's own.
    if (count != 0) {
        // The count comes from the peer list: its product cannot exceed the records the pool could hold.
        const ULONG needed = PEER_LIST_HEADER + PEER_INFO_SIZE * count;
        nstatus = pavo_validate_info_buffer(pbuffer, length, needed, pbytes_used, pbytes_needed, 0);
        if (nstatus != NDIS_STATUS_SUCCESS) {
            // A buffer that is too small is reported as NDIS_STATUS_INVALID_LENGTH rather than as
            // an overflow.
            if (nstatus == NDIS_STATUS_BUFFER_OVERFLOW) nstatus = NDIS_STATUS_INVALID_LENGTH;
            PAVO_LOG_E("Unable to validate info buffer for peer info list.  Returning nstatus= %s\n",
                       pavo_ndis_status_name(nstatus));
        } else if (paddresses != nullptr) {
            UCHAR* pentries = static_cast<UCHAR*>(pbuffer) + PEER_LIST_HEADER;
            for (ULONG i = 0; i < count; ++i) {
                // Each record gets only the MAC at its start and the associated state; everything
                // else in it stays zero from the clear above.
                __builtin_memcpy(pentries + PEER_INFO_SIZE * i, paddresses + 6 * i, 6);
                put_u32(pentries + PEER_INFO_SIZE * i, PEER_INFO_OFF_STATE, PEER_STATE_ASSOCIATED);
            }
            put_u32(pbuffer, PEER_LIST_OFF_NUMBER, count);
            put_u32(pbuffer, PEER_LIST_OFF_TOTAL, count);
            *pbytes_used = needed;
        }
    }
    if (paddresses != nullptr) pavo_free_memory(paddresses);
    // A buffer failure outranks the enumeration's status; otherwise the enumeration's status is
    // returned, even after records were written.
    return nstatus != NDIS_STATUS_SUCCESS ? nstatus : pavo_cora_to_ndis_status(cstatus);
}
