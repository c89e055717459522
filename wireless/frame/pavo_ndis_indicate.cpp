// Native 802.11 status indications: the shared envelope, scan confirmation, link quality, PHY state, and the access
// point's incoming associations and start channel.
#include <cstddef>

#include "control/pavo_api.h"
#include "control/pavo_mib.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis.h"
#include "platform/dot11_status.h"
#include "platform/ndis_driver.h"
#include "platform/ndis_status.h"
#include "roles/pavo_connect.h"

namespace {

// Builds an object header of the default type for the caller's revision and size; the two DOT11
// parameter structures built on the stack here get their header from it.
constexpr NDIS_OBJECT_HEADER pavo_dot11_header(UCHAR revision, USHORT size) {
    return NDIS_OBJECT_HEADER{NDIS_OBJECT_TYPE_DEFAULT, revision, size};
}

// The link-quality buffer: the parameters and their one entry, 20 bytes with the padding.
struct pavo_link_quality_block {
    DOT11_LINK_QUALITY_PARAMETERS params;
    DOT11_LINK_QUALITY_ENTRY entry;
};
// These asserts pin the layout that uLinkQualityListOffset and the indicated size depend on, so
// the one entry sits 12 bytes after the block's start and the whole block is 20 bytes.
static_assert(sizeof(pavo_link_quality_block) == 20);
static_assert(offsetof(pavo_link_quality_block, entry) == 12);

// Only zero reads as OFF, so any nonzero state byte logs as ON.
const char* pavo_on_off(UCHAR state) { return state != 0 ? "ON" : "OFF"; }

}  // namespace

// Runs at up to DISPATCH; NDIS copies the buffer during the call, so a stack buffer serves.
cora_status pavo_ndis_indicate_status(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, NDIS_STATUS status_code,
                                      PVOID pbuffer, ULONG buffer_size) {
    // A null buffer is accepted only with a zero size, so callers with nothing to send may pass
    // null and 0. Every other call that passes this check reaches NDIS and returns success; this
    // function has no failure path after the check.
    if (ppavo == nullptr || (pbuffer == nullptr && buffer_size != 0)) return CORA_STATUS_INVAL;
    // Value-initialising the indication leaves every field this function does not set at zero.
    NDIS_STATUS_INDICATION indication{};
    indication.Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
    indication.Header.Revision = NDIS_STATUS_INDICATION_REVISION_1;
    indication.Header.Size = NDIS_SIZEOF_STATUS_INDICATION_REVISION_1;
    indication.SourceHandle = ppavo->ndis_adapter_handle;
    indication.PortNumber = port;
    indication.StatusCode = status_code;
    indication.StatusBuffer = pbuffer;
    indication.StatusBufferSize = buffer_size;
    // The same adapter handle is both the call's target and the indication's source; the buffer
    // pointer stays the caller's, so it must stay valid for the length of this call.
    NdisMIndicateStatusEx(ppavo->ndis_adapter_handle, &indication);
    return CORA_STATUS_SUCCESS;
}

// Runs at DISPATCH in the scan completion.
cora_status pavo_ndis_indicate_scan_confirm(pavo_adapter* ppavo, NDIS_STATUS nstatus) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    // The confirmation's payload is just the NDIS status; copying it into a local gives the
    // indication an address to point at.
    NDIS_STATUS confirm = nstatus;
    const cora_status cstatus =
        pavo_ndis_indicate_status(ppavo, 0, NDIS_STATUS_DOT11_SCAN_CONFIRM, &confirm, sizeof(confirm));
    // The line is logged whatever the indication returned; the caller gets that result.
    PAVO_LOG_I("!!!! Scan Confirm Indicated to Ndis.\n");
    return cstatus;
}

// Runs at DISPATCH in the station rate timer.
cora_status pavo_ndis_indicate_link_quality(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, LONG rssi, UCHAR band) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    // The zeroed block leaves the entry's other fields at zero; only the quality byte is filled.
    pavo_link_quality_block block{};
    block.params.Header = pavo_dot11_header(DOT11_LINK_QUALITY_PARAMETERS_REVISION_1,
                                            sizeof(DOT11_LINK_QUALITY_PARAMETERS));
    // The list holds exactly one entry, and its offset is counted from the start of the block: 12,
    // as the assert above proves.
    block.params.uLinkQualityListSize = 1;
    block.params.uLinkQualityListOffset = offsetof(pavo_link_quality_block, entry);
    // The quality is 0 to 100 whatever the signal: its low byte is the whole of it.
    block.entry.ucLinkQuality = static_cast<UCHAR>(pavo_rssi_to_link_quality(rssi, band));
    return pavo_ndis_indicate_status(ppavo, port, NDIS_STATUS_DOT11_LINK_QUALITY, &block, sizeof(block));
}

// Runs at up to DISPATCH; reads the MIB only.
cora_status pavo_ndis_fill_phy_state(pavo_adapter* ppavo, ULONG phy_id, USHORT hw_state, USHORT sw_state,
                                     NDIS_PORT_NUMBER port) {
    // Translates one PHY's hardware and software states from MIB values to the DOT11 booleans,
    // then indicates a PHY state change for that PHY id.
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    DOT11_PHY_STATE_PARAMETERS params{};
    params.Header = pavo_dot11_header(DOT11_PHY_STATE_PARAMETERS_REVISION_1, sizeof(DOT11_PHY_STATE_PARAMETERS));
    params.uPhyId = phy_id;
    // The hardware state is translated first; if it fails, the software state is never translated
    // and nothing is indicated.
    cora_status cstatus = pavo_mib_phy_state_to_bool(hw_state, &params.bHardwarePhyState);
    if (cstatus == CORA_STATUS_SUCCESS) cstatus = pavo_mib_phy_state_to_bool(sw_state, &params.bSoftwarePhyState);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot translate MIB phy state to ndis phy state! Returning cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    PAVO_LOG_I(" (Indicating Phy state changed)\n");
    return pavo_ndis_indicate_status(ppavo, port, NDIS_STATUS_DOT11_PHY_STATE_CHANGED, &params, sizeof(params));
}

// Runs at up to DISPATCH (radio completions and OID handlers).
cora_status pavo_ndis_indicate_all_phy_states(pavo_adapter* ppavo, ULONG sw_state, NDIS_PORT_NUMBER port) {
    // The software state must be 0 or 1; anything larger is refused before the MIB is read.
    if (ppavo == nullptr || sw_state > 1) return CORA_STATUS_INVAL;
    USHORT hw_state = 0;
    // The hardware state comes from the MIB for this port, while the software state is the
    // caller's.
    cora_status cstatus = MIB::get_dot11_hardware_phy_state(ppavo, &hw_state, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get Hardware PHY state from MIB! cstatus= %s \n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // One indication covers every PHY through DOT11_PHY_ID_ANY, unlike
    // pavo_ndis_indicate_phy_state, which sends one indication per PHY id.
    cstatus = pavo_ndis_fill_phy_state(ppavo, DOT11_PHY_ID_ANY, hw_state, static_cast<USHORT>(sw_state), port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to indicate_phy_state_changed to the OS [cstatus= %s]", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

// Runs at up to DISPATCH; stops at the first PHY that cannot be told.
cora_status pavo_ndis_indicate_phy_state(pavo_adapter* ppavo, ULONG sw_state, NDIS_PORT_NUMBER port) {
    // The same 0 or 1 rule holds for the software state as in pavo_ndis_indicate_all_phy_states.
    if (ppavo == nullptr || sw_state > 1) return CORA_STATUS_INVAL;
    ULONG count = 0;
    cora_status cstatus = get_dot11_supported_phy_count(ppavo, &count, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("get_dot11_phy_attributes failed! cstatus= %s \n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // A PHY count of zero is a failure here, not an empty success, so a caller never gets success
    // without some indication having been sent.
    if (count == 0) {
        PAVO_LOG_E("Failure as no Phy supported\n");
        return CORA_STATUS_FAILURE;
    }
    USHORT hw_state = 0;
    // The hardware state is read once, and that one value is reported for every PHY id in the loop
    // below.
    cstatus = MIB::get_dot11_hardware_phy_state(ppavo, &hw_state, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get Hardware PHY state from MIB! cstatus= %s \n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // PHY ids run from 0 to count minus 1; with a count of 3, ids 0, 1 and 2 are each indicated in
    // turn.
    for (ULONG phy_id = 0; phy_id < count; ++phy_id) {
        PAVO_LOG_I("Indicating PHY state: ID= %d HW_State= %s SW_state= %s\n", static_cast<int>(phy_id),
                   pavo_on_off(static_cast<UCHAR>(hw_state)), pavo_on_off(static_cast<UCHAR>(sw_state)));
        cstatus = pavo_ndis_fill_phy_state(ppavo, phy_id, hw_state, static_cast<USHORT>(sw_state), port);
        // An error on any PHY ends the loop, so the PHYs before it have already been indicated and
        // the ones after it are not.
        if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    }
    return CORA_STATUS_SUCCESS;
}

namespace {

// Sizes of the fixed parts of the access point's indications, which are written byte by byte
// rather than through structures.
constexpr USHORT ASSOC_STARTED_SIZE = 10;
constexpr USHORT ASSOC_REQUEST_SIZE = 20;
constexpr USHORT ASSOC_COMPLETION_SIZE = 64;
constexpr ULONG ASSOC_COMPLETION_PHY_LIST = 4;  // one active PHY id behind the fixed part
constexpr USHORT FREQUENCY_ADOPTED_SIZE = 12;
// A response needs at least these 6 bytes before its status code at bytes 2 and 3 can be read.
constexpr ULONG ASSOC_RESP_STATUS_MIN = 6;      // capability, status code, association id
// Written as the error source when no response status could be read.
constexpr UCHAR ERROR_SOURCE_NONE = 0xFF;
// Offsets in the incoming association completion parameters.
constexpr ULONG COMPLETION_OFF_STATUS = 12;
constexpr ULONG COMPLETION_OFF_ERROR_SOURCE = 16;
constexpr ULONG COMPLETION_OFF_REASSOC_REQ = 17;
constexpr ULONG COMPLETION_OFF_REASSOC_RESP = 18;
constexpr ULONG COMPLETION_OFF_REQ = 20;
constexpr ULONG COMPLETION_OFF_RESP = 28;
constexpr ULONG COMPLETION_OFF_AUTH = 36;
constexpr ULONG COMPLETION_OFF_UNICAST = 40;
constexpr ULONG COMPLETION_OFF_MULTICAST = 44;
constexpr ULONG COMPLETION_OFF_PHY_LIST = 48;
constexpr ULONG COMPLETION_OFF_BEACON = 56;

// Writes the 4-byte object header into a raw block with revision 1 and the size as a little-endian
// 16-bit value, low byte first.
void pavo_put_dot11_header(UCHAR* p, USHORT size) {
    p[0] = NDIS_OBJECT_TYPE_DEFAULT;
    p[1] = 1;
    p[2] = static_cast<UCHAR>(size);
    p[3] = static_cast<UCHAR>(size >> 8);
}
// Copying through memcpy allows the target offset to have any alignment; the value is stored in
// host byte order.
void pavo_put_ulong(UCHAR* p, ULONG v) { __builtin_memcpy(p, &v, sizeof v); }

// A zeroed block for the fixed part and the lengths behind it; null (logged) when the sum overflows or memory is
// short.
UCHAR* pavo_alloc_indication(ULONG fixed, const ULONG* plengths, ULONG count, ULONG* psize) {
    // Slot 0 holds the fixed size and the next slots hold up to three trailing lengths; the
    // callers here pass one or three.
    ULONG values[4] = {fixed, 0, 0, 0};
    for (ULONG i = 0; i < count && i < 3; ++i) values[i + 1] = plengths[i];
    ULONG size = 0;
    // The sum is checked for overflow so that a large frame length cannot wrap around to a small
    // allocation. For example, a fixed size of 20 plus a length of 40 gives 60.
    if (pavo_ulong_sum_list(&size, count + 1, values) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Ulong over flow occurred while calculating buffer length. \t\t\t\t\t\t\tReturning cstatus: %s\n",
                   pavo_cora_status_name(CORA_STATUS_FAILURE));
        return nullptr;
    }
    UCHAR* pblock = nullptr;
    // The size is written to *psize only after both the sum and the allocation have succeeded.
    if (pavo_alloc_memory(size, &pblock, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate %d bytes of memory for the association request parameters!  Returning cstatus= %s\n",
                   static_cast<int>(size), pavo_cora_status_name(CORA_STATUS_NOMEM));
        return nullptr;
    }
    *psize = size;
    return pblock;
}

}  // namespace

// Runs at up to DISPATCH (event handlers and OID handlers of the access point); takes no lock.
cora_status pavo_ndis_indicate_incoming_assoc_started(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const UCHAR* pmac) {
    if (ppavo == nullptr || pmac == nullptr) return CORA_STATUS_INVAL;
    // The ten bytes are the 4-byte header followed by the peer's 6-byte MAC address.
    UCHAR params[ASSOC_STARTED_SIZE] = {};
    pavo_put_dot11_header(params, ASSOC_STARTED_SIZE);
    __builtin_memcpy(params + 4, pmac, 6);
    PAVO_LOG_I("!!!! Indicating ASSOC_STARTED for PeerSTA MAC: %02x:%02x:%02x:%02x:%02x:%02x\n", pmac[0], pmac[1],
               pmac[2], pmac[3], pmac[4], pmac[5]);
    return pavo_ndis_indicate_status(ppavo, port, NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED, params, sizeof params);
}

// Runs at up to DISPATCH; allocates the block it indicates and frees it before returning.
cora_status pavo_ndis_indicate_incoming_assoc_request(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const UCHAR* pmac,
                                                      BOOLEAN reassoc, const UCHAR* preq, ULONG req_len) {
    if (ppavo == nullptr || pmac == nullptr) return CORA_STATUS_INVAL;
    // A null request frame counts as zero length, so its length argument is then ignored.
    const ULONG frame_len = preq != nullptr ? req_len : 0;
    ULONG size = 0;
    // The block is the 20-byte fixed part plus the frame: a 40-byte request gives a 60-byte block.
    UCHAR* pblock = pavo_alloc_indication(ASSOC_REQUEST_SIZE, &frame_len, 1, &size);
    if (pblock == nullptr) return CORA_STATUS_FAILURE;
    pavo_put_dot11_header(pblock, ASSOC_REQUEST_SIZE);
    __builtin_memcpy(pblock + 4, pmac, 6);
    // The reassociation flag is stored as 1 or 0, never as the caller's raw BOOLEAN value.
    pblock[10] = reassoc != FALSE ? 1 : 0;
    // With no frame, the offset and size fields keep the allocation's zeros. Otherwise the frame
    // sits right after the fixed part, at offset 20.
    if (frame_len != 0) {
        pavo_put_ulong(pblock + 12, ASSOC_REQUEST_SIZE);
        pavo_put_ulong(pblock + 16, frame_len);
        __builtin_memcpy(pblock + ASSOC_REQUEST_SIZE, preq, frame_len);
    }
    PAVO_LOG_I("!!!! Indicating Assoc Received from PeerSTA MAC: %02x:%02x:%02x:%02x:%02x:%02x\n", pmac[0], pmac[1],
               pmac[2], pmac[3], pmac[4], pmac[5]);
    const cora_status cstatus =
        pavo_ndis_indicate_status(ppavo, port, NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED, pblock, size);
    // The block is freed after the call returns; NDIS copies the buffer during the call.
    pavo_free_memory(pblock);
    return cstatus;
}

// Runs at up to DISPATCH; allocates the block it indicates and frees it before returning.
cora_status pavo_ndis_indicate_incoming_assoc_complete(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const UCHAR* pmac,
                                                       BOOLEAN reassoc, const UCHAR* preq, ULONG req_len,
                                                       const UCHAR* presp, ULONG resp_len, const UCHAR* pbeacon,
                                                       ULONG beacon_len) {
    if (ppavo == nullptr || pmac == nullptr) return CORA_STATUS_INVAL;
    // A response too short for its status code is neither read nor copied.
    const bool resp_ok = presp != nullptr && resp_len >= ASSOC_RESP_STATUS_MIN;
    // Each missing frame counts as zero length, and so does a response too short to hold its
    // status code; a zero length means the frame is neither described nor copied.
    const ULONG lengths[3] = {preq != nullptr ? req_len : 0, resp_ok ? resp_len : 0, pbeacon != nullptr ? beacon_len : 0};
    ULONG size = 0;
    // The allocation holds the 64-byte fixed part, a 4-byte PHY list and the frames. With a
    // 30-byte request, 20-byte response and 100-byte beacon it is 218 bytes.
    UCHAR* pblock = pavo_alloc_indication(ASSOC_COMPLETION_SIZE + ASSOC_COMPLETION_PHY_LIST, lengths, 3, &size);
    if (pblock == nullptr) return CORA_STATUS_FAILURE;
    // The header's size field names only the 64-byte fixed part; the PHY list and frames lie
    // beyond it.
    pavo_put_dot11_header(pblock, ASSOC_COMPLETION_SIZE);
    __builtin_memcpy(pblock + 4, pmac, 6);
    // Without a readable response, the status stays 1 and the error source stays 0xFF.
    ULONG status = 1;
    UCHAR error_source = ERROR_SOURCE_NONE;
    if (resp_ok) {
        // The status code is read little-endian from bytes 2 and 3, just after the 2-byte
        // capability field.
        const USHORT code = static_cast<USHORT>(presp[2] | (presp[3] << 8));
        PAVO_LOG_I("Assoc response status: 0x%x\n", code);
        status = code;
        error_source = 0;
    }
    pavo_put_ulong(pblock + COMPLETION_OFF_STATUS, status);
    pblock[COMPLETION_OFF_ERROR_SOURCE] = error_source;
    pblock[COMPLETION_OFF_REASSOC_REQ] = reassoc != FALSE ? 1 : 0;
    // The response's reassociation flag copies the request's flag.
    pblock[COMPLETION_OFF_REASSOC_RESP] = reassoc != FALSE ? 1 : 0;
    // The PHY list lies right after the fixed part, at 64. Its 4 bytes are left at zero, so the
    // one active PHY id listed is 0.
    pavo_put_ulong(pblock + COMPLETION_OFF_PHY_LIST, ASSOC_COMPLETION_SIZE);
    pavo_put_ulong(pblock + COMPLETION_OFF_PHY_LIST + 4, ASSOC_COMPLETION_PHY_LIST);
    // Frames are packed in order, request, response, beacon, starting at 68. In the example above
    // they land at 68, 98 and 118.
    ULONG at = ASSOC_COMPLETION_SIZE + ASSOC_COMPLETION_PHY_LIST;
    const ULONG offsets[3] = {COMPLETION_OFF_REQ, COMPLETION_OFF_RESP, COMPLETION_OFF_BEACON};
    const UCHAR* frames[3] = {preq, presp, pbeacon};
    for (ULONG i = 0; i < 3; ++i) {
        if (lengths[i] == 0) continue;
        // Each frame's offset and length go in the 8-byte slot for that frame; a skipped frame
        // leaves its slot zero.
        pavo_put_ulong(pblock + offsets[i], at);
        pavo_put_ulong(pblock + offsets[i] + 4, lengths[i]);
        __builtin_memcpy(pblock + at, frames[i], lengths[i]);
        at += lengths[i];
    }
    ULONG auth = 0;
    ULONG unicast = 0;
    ULONG multicast = 0;
    // The authentication and cipher fields are filled only when a request is present and parses;
    // otherwise they stay zero.
    if (lengths[0] != 0 &&
        pavo_ndis_parse_assoc_request(ppavo, preq, lengths[0], port, &auth, &unicast, &multicast) == CORA_STATUS_SUCCESS) {
        pavo_put_ulong(pblock + COMPLETION_OFF_AUTH, auth);
        pavo_put_ulong(pblock + COMPLETION_OFF_UNICAST, unicast);
        pavo_put_ulong(pblock + COMPLETION_OFF_MULTICAST, multicast);
    }
    PAVO_LOG_I("!!!! Indicating Assoc Complete for PeerSTA MAC: %02x:%02x:%02x:%02x:%02x:%02x, Status: %x\n", pmac[0],
               pmac[1], pmac[2], pmac[3], pmac[4], pmac[5], status);
    const cora_status cstatus =
        pavo_ndis_indicate_status(ppavo, port, NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION, pblock, size);
    pavo_free_memory(pblock);
    return cstatus;
}

// Runs at up to DISPATCH in the access point's BSS-start event handling; takes no lock.
cora_status pavo_ndis_indicate_ap_start_channel(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    // The PHY id and channel start at zero before the MIB reads.
    ULONG phy_id = 0;
    ULONG channel = 0;
    MIB::get_dot11_current_phy_id(ppavo, &phy_id, port);
    // The status returned is that of the channel read. The PHY id read's status and the
    // indication's status are not returned, and the indication is sent whatever the reads gave.
    const cora_status cstatus = MIB::get_dot11_current_channel(ppavo, &channel, port);
    // The 12 bytes are the header, the PHY id at offset 4 and the channel at offset 8.
    UCHAR params[FREQUENCY_ADOPTED_SIZE] = {};
    pavo_put_dot11_header(params, FREQUENCY_ADOPTED_SIZE);
    pavo_put_ulong(params + 4, phy_id);
    pavo_put_ulong(params + 8, channel);
    PAVO_LOG_I("Indicating ExtAP start channel : %d\n", static_cast<int>(channel));
    pavo_ndis_indicate_status(ppavo, port, NDIS_STATUS_DOT11_PHY_FREQUENCY_ADOPTED, params, sizeof params);
    return cstatus;
}

namespace {
constexpr USHORT CAN_SUSTAIN_AP_SIZE = 8;
constexpr USHORT DISASSOCIATION_SIZE = 24;
constexpr ULONG DISASSOCIATION_OFF_REASON = 12;
}  // namespace

// Runs at up to DISPATCH in the access point's stop completion; takes no lock.
cora_status pavo_ndis_indicate_can_sustain_ap(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    NDIS_PORT_NUMBER port = 0;
    // The port is the one this lookup finds for the access point's BSS type; it starts at 0.
    pavo_get_port_by_bss_type(ppavo, PAVO_BSS_TYPE_UAP, &port);
    // The indication carries only its 8-byte header; the rest of the block is zero.
    UCHAR params[CAN_SUSTAIN_AP_SIZE] = {};
    pavo_put_dot11_header(params, CAN_SUSTAIN_AP_SIZE);
    return pavo_ndis_indicate_status(ppavo, port, NDIS_STATUS_DOT11_CAN_SUSTAIN_AP, params, sizeof params);
}

// Runs at up to DISPATCH; takes no lock.
cora_status pavo_ndis_indicate_disassociation(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const UCHAR* ppeer,
                                              ULONG reason, USHORT dot11_code) {
    if (ppavo == nullptr || ppeer == nullptr) return CORA_STATUS_INVAL;
    ULONG status = 0;
    // The reason and the 802.11 code are translated into the NDIS reason first; if that fails,
    // nothing is indicated.
    const cora_status cstatus = pavo_ndis_xlat_assoc_status(reason, &status, dot11_code);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // The 24-byte block holds the header, the peer MAC at offset 4 and the translated reason at
    // offset 12; every other byte stays zero.
    UCHAR params[DISASSOCIATION_SIZE] = {};
    pavo_put_dot11_header(params, DISASSOCIATION_SIZE);
    __builtin_memcpy(params + 4, ppeer, 6);
    pavo_put_ulong(params + DISASSOCIATION_OFF_REASON, status);
    PAVO_LOG_I("Indicating DISASSOC, BSSID = %02x:%02x:%02x:%02x:%02x:%02x\n", ppeer[0], ppeer[1], ppeer[2], ppeer[3],
               ppeer[4], ppeer[5]);
    // Success is returned once the reason translates; the indication's own status is not passed
    // on.
    pavo_ndis_indicate_status(ppavo, port, NDIS_STATUS_DOT11_DISASSOCIATION, params, sizeof params);
    PAVO_LOG_I("!!!! Disassociation Indicated to Ndis.\n");
    return CORA_STATUS_SUCCESS;
}

// --- connection and association start and completion ---------------------------------------------------------------

namespace {

constexpr USHORT CONNECT_START_SIZE = 52;
constexpr USHORT CONNECT_COMPLETE_SIZE = 8;
constexpr USHORT ASSOC_START_SIZE = 56;
constexpr ULONG NDIS_BSS_TYPE_INDEPENDENT = 2;

// Mirrors the connection start parameters: the header, the BSS type, and then the ad hoc BSSID and
// SSID, which are used only for an independent BSS.
struct pavo_connect_start_block {
    NDIS_OBJECT_HEADER header;
    ULONG bss_type;
    UCHAR adhoc_bssid[6];
    UCHAR reserved[2];
    DOT11_SSID adhoc_ssid;
};
// The assert keeps sizeof(block), which is what gets indicated, equal to the 52 bytes the header
// declares.
static_assert(sizeof(pavo_connect_start_block) == CONNECT_START_SIZE);

// A header followed by one status word. The connection completion, roaming completion and offload
// indications all use it.
struct pavo_status_block {
    NDIS_OBJECT_HEADER header;
    ULONG status;
};
static_assert(sizeof(pavo_status_block) == CONNECT_COMPLETE_SIZE);

// The association start parameters. The IHV offset and size are never set in this file, so they
// stay zero.
struct pavo_assoc_start_block {
    NDIS_OBJECT_HEADER header;
    UCHAR mac[6];
    UCHAR reserved[2];
    DOT11_SSID ssid;
    ULONG ihv_data_offset;
    ULONG ihv_data_size;
};
static_assert(sizeof(pavo_assoc_start_block) == ASSOC_START_SIZE);

// Builds a revision-1 default-type header; the status blocks in this section use it.
NDIS_OBJECT_HEADER status_header(USHORT size) {
    return NDIS_OBJECT_HEADER{NDIS_OBJECT_TYPE_DEFAULT, 1, size};
}

}  // namespace

// Runs at up to DISPATCH (the connect request or the core's main process).
cora_status pavo_ndis_indicate_connect_start(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const pavo_ssid_bssid* ptarget) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    ULONG mib_type = 0;
    // The desired BSS type is read from the MIB for this port and then translated to its NDIS
    // value; a failure in either step sends nothing.
    cora_status cstatus = pavo_connect_get_bss_type(ppavo, port, &mib_type);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to get desired BSS type from MIB! Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    pavo_connect_start_block block{};
    block.header = status_header(CONNECT_START_SIZE);
    cstatus = pavo_xlat_bss_type_mib_to_ndis(mib_type, &block.bss_type);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to translate desired BSS type to NDIS type! Returning cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // The BSSID and SSID are copied only for an independent BSS with a target. For any other type,
    // or with no target, they stay zero.
    if (block.bss_type == NDIS_BSS_TYPE_INDEPENDENT && ptarget != nullptr) {
        __builtin_memcpy(block.adhoc_bssid, ptarget->bssid, sizeof(block.adhoc_bssid));
        // The SSID field holds 32 bytes.
        block.adhoc_ssid.uSSIDLength = ptarget->ssid_len < DOT11_SSID_MAX_LENGTH ? ptarget->ssid_len : DOT11_SSID_MAX_LENGTH;
        __builtin_memcpy(block.adhoc_ssid.ucSSID, ptarget->ssid, block.adhoc_ssid.uSSIDLength);
    }
    // The start log line follows whatever the indication returned.
    cstatus = pavo_ndis_indicate_status(ppavo, port, NDIS_STATUS_DOT11_CONNECTION_START, &block, sizeof(block));
    PAVO_LOG_I("!!!! Connect-Start Indicated to Ndis.\n");
    return cstatus;
}

// Sends the caller's status unchanged in a connection completion block.
cora_status pavo_ndis_indicate_connect_complete(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG status) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    pavo_status_block block{status_header(CONNECT_COMPLETE_SIZE), status};
    const cora_status cstatus =
        pavo_ndis_indicate_status(ppavo, port, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, &block, sizeof(block));
    PAVO_LOG_I("!!!! Connect-Complete Indicated to Ndis.\n");
    return cstatus;
}

// The roaming start block has the connection start's layout, its first word the roaming reason.
cora_status pavo_ndis_indicate_roam_start(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG reason) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    pavo_connect_start_block block{};
    block.header = status_header(CONNECT_START_SIZE);
    // The reason is translated with a zero 802.11 code and stored in the block's first word after
    // the header.
    const cora_status cstatus = pavo_ndis_xlat_assoc_status(reason, &block.bss_type, 0);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // Once the reason translates, success is returned whatever the indication gives.
    pavo_ndis_indicate_status(ppavo, port, NDIS_STATUS_DOT11_ROAMING_START, &block, sizeof(block));
    PAVO_LOG_I("!!!! Roam-Start Indicated to Ndis.\n");
    return CORA_STATUS_SUCCESS;
}

// Unlike the connection completion, the status here goes through the association status
// translation before it is sent.
cora_status pavo_ndis_indicate_roam_complete(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG status) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    // The status word starts at zero, and the translation below fills it in.
    pavo_status_block block{status_header(CONNECT_COMPLETE_SIZE), 0};
    const cora_status cstatus = pavo_ndis_xlat_assoc_status(status, &block.status, 0);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    pavo_ndis_indicate_status(ppavo, port, NDIS_STATUS_DOT11_ROAMING_COMPLETION, &block, sizeof(block));
    PAVO_LOG_I("!!!! Roam-Complete Indicated to Ndis.\n");
    return CORA_STATUS_SUCCESS;
}

namespace {
constexpr USHORT MIC_FAILURE_SIZE = 20;
// Byte offsets in the 20-byte MIC failure parameters: the default-key flag at 4, the key index at
// 8 and the peer at 12.
constexpr ULONG MIC_FAILURE_OFF_KEY_INDEX = 8;
constexpr ULONG MIC_FAILURE_OFF_PEER = 12;
// With a default key, only key indexes 0 to 4 are accepted.
constexpr ULONG DEFAULT_KEY_INDEX_LIMIT = 5;
// The network-list-offload status code.
constexpr NDIS_STATUS NLO_STATUS = 0x40030023;
}  // namespace

cora_status pavo_ndis_indicate_mic_failure(pavo_adapter* ppavo, BOOLEAN default_key, ULONG key_index,
                                           const UCHAR* ppeer, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr || ppeer == nullptr) {
        PAVO_LOG_E("Invalid Parameters\n");
        return CORA_STATUS_INVAL;
    }
    // The index limit applies only to a default key; with a pairwise key the index is not checked.
    if (default_key && key_index >= DEFAULT_KEY_INDEX_LIMIT) {
        PAVO_LOG_I("Invalid Default Key Index : %d\n", static_cast<int>(key_index));
        return CORA_STATUS_INVAL;
    }
    UCHAR params[MIC_FAILURE_SIZE] = {};
    pavo_put_dot11_header(params, MIC_FAILURE_SIZE);
    params[4] = default_key ? 1 : 0;
    // For a pairwise key the key index is written as 0, whatever the caller passed.
    pavo_put_ulong(params + MIC_FAILURE_OFF_KEY_INDEX, default_key ? key_index : 0);
    __builtin_memcpy(params + MIC_FAILURE_OFF_PEER, ppeer, 6);
    // Once the checks pass, success is returned whatever the indication gives.
    pavo_ndis_indicate_status(ppavo, port, NDIS_STATUS_DOT11_TKIP_MIC_FAILURE, params, sizeof params);
    PAVO_LOG_I("Indicated MIC Failure to Ndis\n");
    return CORA_STATUS_SUCCESS;
}

// The offload found a network: the next connect request scans first.
cora_status pavo_ndis_indicate_nlo_status(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    // The flag is set before the indication, so it holds even if the indication's status is an
    // error.
    ppavo->nlo_indicated = 1;
    // The offload indication carries a status block whose status is zero.
    pavo_status_block block{status_header(CONNECT_COMPLETE_SIZE), 0};
    return pavo_ndis_indicate_status(ppavo, port, NLO_STATUS, &block, sizeof(block));
}

cora_status pavo_ndis_indicate_assoc_start(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const pavo_ssid_bssid* ptarget) {
    // Unlike the connection start, a target is required here, because its BSSID and SSID always
    // fill the block.
    if (ppavo == nullptr || ptarget == nullptr) return CORA_STATUS_INVAL;
    pavo_assoc_start_block block{};
    block.header = status_header(ASSOC_START_SIZE);
    __builtin_memcpy(block.mac, ptarget->bssid, sizeof(block.mac));
    pavo_ssid_record from{};
    from.length = ptarget->ssid_len;
    // The whole SSID buffer is copied, not only ssid_len bytes; the length travels alongside in
    // the record.
    __builtin_memcpy(from.ssid, ptarget->ssid, sizeof(from.ssid));
    pavo_ssid_record ssid{};
    // The record goes through pavo_copy_ssid_record_2 before it is written into the block; if that
    // fails, nothing is indicated.
    if (pavo_copy_ssid_record_2(from, &ssid) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot translate cora SSID to NDIS SSID\n");
        return CORA_STATUS_FAILURE;
    }
    block.ssid.uSSIDLength = ssid.length;
    // All of ucSSID is copied from the translated record, with its length set just above.
    __builtin_memcpy(block.ssid.ucSSID, ssid.ssid, sizeof(block.ssid.ucSSID));
    const UCHAR* b = block.mac;
    PAVO_LOG_I("%02x:%02x:%02x:%02x:%02x:%02x =BSSID (Indicating ASSOC START)\n", b[0], b[1], b[2], b[3], b[4], b[5]);
    const cora_status cstatus =
        pavo_ndis_indicate_status(ppavo, port, NDIS_STATUS_DOT11_ASSOCIATION_START, &block, sizeof(block));
    PAVO_LOG_I("!!!! Assoc-Start Indicated to Ndis.\n");
    return cstatus;
}

// --- association completion, disassociation and link state ---------------------------------------------------------

namespace {

// The fixed part of the station's association completion, revision 2. The PHY list follows at 96
// and the frames at 100.
constexpr USHORT ASSOC_COMPLETE_SIZE = 96;
constexpr UCHAR ASSOC_COMPLETE_REVISION = 2;
constexpr ULONG ASSOC_COMPLETE_PHY_LIST = 4;
// Offsets in the association completion parameters.
constexpr ULONG AC_MAC = 4;
constexpr ULONG AC_STATUS = 12;
constexpr ULONG AC_REQ = 20;
constexpr ULONG AC_RESP = 28;
constexpr ULONG AC_BEACON = 36;
constexpr ULONG AC_AUTH = 52;
constexpr ULONG AC_UNICAST = 56;
constexpr ULONG AC_MULTICAST = 60;
constexpr ULONG AC_PHY_LIST = 64;
constexpr ULONG AC_DS_INFO = 76;
constexpr ULONG AC_MGMT_CIPHER = 88;
constexpr ULONG AC_COMEBACK = 92;
// Written into the DS information field of every completion.
constexpr ULONG DS_INFO_UNKNOWN = 2;
// NDIS authentication and cipher values the completion writes itself.
constexpr ULONG NDIS_CIPHER_TKIP = 2;
constexpr ULONG NDIS_CIPHER_CCMP = 4;
constexpr ULONG NDIS_CIPHER_BIP = 6;
constexpr ULONG NDIS_AUTH_RSNA_PSK = 7;
// MIB authentication algorithms whose network element names the group cipher.
constexpr ULONG MIB_AUTH_WPA = 2;
constexpr ULONG MIB_AUTH_WPA_PSK = 3;
constexpr ULONG MIB_AUTH_RSNA = 5;
constexpr ULONG MIB_AUTH_RSNA_PSK = 6;
// Group cipher suite types, and where the built elements carry them.
constexpr UCHAR SUITE_TKIP = 2;
constexpr UCHAR SUITE_CCMP = 4;
// The byte index of the group cipher suite type: 7 in an RSN element (id, length, 2-byte version,
// 3-byte suite selector) and 11 in a WPA element, whose vendor header and version come first.
constexpr ULONG RSN_GROUP_TYPE = 7;
constexpr ULONG WPA_GROUP_TYPE = 11;
// Elements the completion looks for.
constexpr UCHAR ELEM_ERP = 42;
constexpr UCHAR ELEM_HT_CAPS = 45;
constexpr UCHAR ELEM_TIMEOUT_INTERVAL = 56;
constexpr UCHAR TIMEOUT_COMEBACK = 3;
// The fixed fields of an association response, before its elements, are capability, status code
// and association id.
constexpr ULONG RESP_FIXED = 6;  // capability, status code, association id
// The fixed fields of a beacon body, before its elements, are the timestamp, beacon interval and
// capability.
constexpr ULONG BEACON_FIXED = 12;
constexpr USHORT STATUS_REJECTED_TEMPORARILY = 30;
// ORed with the 802.11 status code to form the completion status for a refusal sent by the peer.
constexpr ULONG ASSOC_STATUS_PEER_FAILED = 0x30000;
// Band bits of the BSS information.
constexpr UCHAR BAND_B = 0x01;
constexpr UCHAR BAND_G = 0x02;
constexpr UCHAR BAND_A = 0x04;

// The first element with the id inside length bytes; an element that runs past the end ends the walk.
const UCHAR* pavo_find_element(const UCHAR* pies, ULONG length, UCHAR id) {
    ULONG at = 0;
    // Each step needs at least the 2-byte id and length. With length 10 and elements of 3 and 3
    // data bytes, the walk visits 0 and then 5, and the second element ends exactly at 10.
    while (pies != nullptr && at + 2 <= length) {
        const ULONG element_len = pies[at + 1];
        // A truncated element stops the search with no result, even if its id matches.
        if (at + 2 + element_len > length) return nullptr;
        if (pies[at] == id) return pies + at;
        at += 2 + element_len;
    }
    return nullptr;
}

ULONG pavo_active_phy_type(const pavo_connection_context* precord) {
    const UCHAR* presp = precord->assoc_rsp_frame;
    const ULONG resp_len = precord->assoc_rsp_frame_len;
    const UCHAR* pbeacon = precord->beacon_frame;
    const ULONG beacon_len = precord->beacon_frame_len;
    // Without both a response and a beacon, the PHY type defaults to ERP.
    if (presp == nullptr || resp_len == 0 || pbeacon == nullptr || beacon_len == 0) return PAVO_MIB_PHY_ERP;
    // An HT capabilities element in the response gives the HT PHY first, before the band is looked
    // at.
    if (resp_len > RESP_FIXED && pavo_find_element(presp + RESP_FIXED, resp_len - RESP_FIXED, ELEM_HT_CAPS) != nullptr) {
        return PAVO_MIB_PHY_HT;
    }
    const UCHAR band = precord->bss_info.bss_band;
    // G is tested before A and B, so a band with both B and G set is decided by the ERP element in
    // the beacon.
    if ((band & BAND_G) != 0) {
        const bool erp = beacon_len > BEACON_FIXED &&
                         pavo_find_element(pbeacon + BEACON_FIXED, beacon_len - BEACON_FIXED, ELEM_ERP) != nullptr;
        PAVO_LOG_I("PHY %s\n", erp ? "mib_dot11_phy_type_g" : "mib_dot11_phy_type_b");
        return erp ? PAVO_MIB_PHY_ERP : PAVO_MIB_PHY_HRDSSS;
    }
    if ((band & BAND_A) != 0) {
        PAVO_LOG_I("BAND %u\n", static_cast<unsigned>(band));
        return PAVO_MIB_PHY_OFDM;
    }
    if ((band & BAND_B) != 0) {
        PAVO_LOG_I("BAND %u\n", static_cast<unsigned>(band));
        return PAVO_MIB_PHY_HRDSSS;
    }
    // With no known band bit set, the result falls back to ERP.
    return PAVO_MIB_PHY_ERP;
}

// The group cipher the network's element names replaces a different multicast cipher.
ULONG pavo_corrected_multicast(const pavo_connection_context* precord, ULONG multicast) {
    const UCHAR* pie = nullptr;
    ULONG at = 0;
    // Only the four WPA and RSNA algorithms have a suite to check; for any other algorithm pie
    // stays null and the cipher passes through.
    if (precord->auth_algo == MIB_AUTH_RSNA || precord->auth_algo == MIB_AUTH_RSNA_PSK) {
        pie = precord->rsn_ie;
        at = RSN_GROUP_TYPE;
    } else if (precord->auth_algo == MIB_AUTH_WPA || precord->auth_algo == MIB_AUTH_WPA_PSK) {
        pie = precord->wpa_ie;
        at = WPA_GROUP_TYPE;
    }
    // The stored element must reach its group suite.
    if (pie == nullptr || pie[0] == 0 || 2UL + pie[1] <= at) return multicast;
    // Only TKIP and CCMP suites override the cipher; any other suite type leaves it as it was.
    if (pie[at] == SUITE_TKIP && multicast != NDIS_CIPHER_TKIP) {
        PAVO_LOG_M("#### RSN IE says TKIP but Multicast Cipher is set to %s.  Changing to TKIP in Assoc Completion "
                   "indication!\n",
                   pavo_cipher_algo_name(multicast));
        return NDIS_CIPHER_TKIP;
    }
    if (pie[at] == SUITE_CCMP && multicast != NDIS_CIPHER_CCMP) {
        PAVO_LOG_M("#### RSN IE says CCMP but Multicast Cipher is set to %s.  Changing to CCMP in Assoc Completion "
                   "indication!\n",
                   pavo_cipher_algo_name(multicast));
        return NDIS_CIPHER_CCMP;
    }
    return multicast;
}

// A refusal "rejected temporarily" with a comeback time: that time, when the response carries one.
bool pavo_comeback_time(const pavo_connection_context* precord, ULONG* ptime) {
    const UCHAR* presp = precord->assoc_rsp_frame;
    const ULONG len = precord->assoc_rsp_frame_len;
    // A response needs more than 7 bytes before its status is read and its elements are searched.
    if (presp == nullptr || len <= 7) return false;
    // The status code at bytes 2 and 3 must be exactly 30, rejected temporarily.
    if (static_cast<USHORT>(presp[2] | (presp[3] << 8)) != STATUS_REJECTED_TEMPORARILY) return false;
    const UCHAR* pelement = pavo_find_element(presp + RESP_FIXED, len - RESP_FIXED, ELEM_TIMEOUT_INTERVAL);
    // The element must hold the interval type byte and a 4-byte value, so its length must be at
    // least 5, and the type must be the comeback kind.
    if (pelement == nullptr || pelement[1] < 5 || pelement[2] != TIMEOUT_COMEBACK) return false;
    // The 4-byte interval after the type byte is copied as it is into *ptime.
    __builtin_memcpy(ptime, pelement + 3, sizeof(*ptime));
    return true;
}

}  // namespace

// Runs at up to DISPATCH (the core's main process); allocates the block it indicates and frees it before returning.
cora_status pavo_ndis_indicate_assoc_complete(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const pavo_ssid_bssid* ptarget,
                                              ULONG status, const pavo_connection_context* precord) {
    if (ppavo == nullptr || ptarget == nullptr || precord == nullptr) return CORA_STATUS_INVAL;
    const UCHAR* frames[3] = {precord->assoc_req_frame, precord->assoc_rsp_frame, precord->beacon_frame};
    // A missing frame counts as zero length, so it is not described and takes no room in the
    // block.
    const ULONG lengths[3] = {frames[0] != nullptr ? precord->assoc_req_frame_len : 0,
                              frames[1] != nullptr ? precord->assoc_rsp_frame_len : 0,
                              frames[2] != nullptr ? precord->beacon_frame_len : 0};
    ULONG size = 0;
    // The block holds 96 fixed bytes, a 4-byte PHY list, then the frames. With 40, 30 and 120
    // bytes of frames it is 290 bytes.
    UCHAR* pblock = pavo_alloc_indication(ASSOC_COMPLETE_SIZE + ASSOC_COMPLETE_PHY_LIST, lengths, 3, &size);
    if (pblock == nullptr) return CORA_STATUS_FAILURE;
    pblock[0] = NDIS_OBJECT_TYPE_DEFAULT;
    pblock[1] = ASSOC_COMPLETE_REVISION;
    // The header size, 96, fits in its low byte, and the high byte stays zero from the allocation.
    pblock[2] = static_cast<UCHAR>(ASSOC_COMPLETE_SIZE);
    __builtin_memcpy(pblock + AC_MAC, ptarget->bssid, sizeof(ptarget->bssid));
    ULONG auth = 0;
    ULONG unicast = 0;
    ULONG multicast = 0;
    // The results of the three translations are not checked; a value that fails to translate stays
    // at its zero start.
    pavo_xlat_auth_algo_mib_to_ndis(precord->auth_algo, &auth);
    pavo_ndis_xlat_cipher_from_mib(precord->unicast_cipher, &unicast);
    pavo_ndis_xlat_cipher_from_mib(precord->multicast_cipher, &multicast);
    // The group cipher named by the stored RSN or WPA element can replace the translated multicast
    // cipher.
    multicast = pavo_corrected_multicast(precord, multicast);
    // The PHY list is placed right after the fixed part, at 96; its size word says 4 bytes, room
    // for one PHY id.
    pavo_put_ulong(pblock + AC_PHY_LIST, ASSOC_COMPLETE_SIZE);
    pavo_put_ulong(pblock + AC_PHY_LIST + 4, ASSOC_COMPLETE_PHY_LIST);
    pavo_put_ulong(pblock + AC_DS_INFO, DS_INFO_UNKNOWN);
    ULONG phy_id = 0;
    // The active PHY type comes from pavo_active_phy_type, and the MIB maps it to the PHY id
    // written at offset 96.
    MIB::get_dot11_active_phy_id(ppavo, &phy_id, pavo_active_phy_type(precord), port);
    PAVO_LOG_I("Active PHY id %d\n", static_cast<int>(phy_id));
    pavo_put_ulong(pblock + ASSOC_COMPLETE_SIZE, phy_id);
    ULONG at = ASSOC_COMPLETE_SIZE + ASSOC_COMPLETE_PHY_LIST;
    const ULONG offsets[3] = {AC_REQ, AC_RESP, AC_BEACON};
    for (ULONG i = 0; i < 3; ++i) {
        if (lengths[i] == 0) continue;
        pavo_put_ulong(pblock + offsets[i], at);
        pavo_put_ulong(pblock + offsets[i] + 4, lengths[i]);
        __builtin_memcpy(pblock + at, frames[i], lengths[i]);
        at += lengths[i];
    }
    ULONG comeback = 0;
    // A successful association with a peer capable of management frame protection adds the BIP
    // management cipher and sets the authentication value to 7.
    if (precord->peer_mfp_capable != 0 && status == 0) {
        pavo_put_ulong(pblock + AC_MGMT_CIPHER, NDIS_CIPHER_BIP);
        auth = NDIS_AUTH_RSNA_PSK;
    } else if (precord->peer_mfp_capable != 0 && pavo_comeback_time(precord, &comeback)) {
        status = STATUS_REJECTED_TEMPORARILY | ASSOC_STATUS_PEER_FAILED;
        pavo_put_ulong(pblock + AC_COMEBACK, comeback);
        PAVO_LOG_I("ASSOC_COME_BACK ComebackTime:0x%x uStatus:0x%x\n", comeback, status);
    }
    // The status is written only after the management frame protection cases, so it may be the
    // rewritten refusal rather than the caller's value.
    pavo_put_ulong(pblock + AC_STATUS, status);
    pavo_put_ulong(pblock + AC_AUTH, auth);
    pavo_put_ulong(pblock + AC_UNICAST, unicast);
    pavo_put_ulong(pblock + AC_MULTICAST, multicast);
    const UCHAR* b = ptarget->bssid;
    PAVO_LOG_I("!!! ASSOC COMPLETE Indicated to NDIS: BSSID/PeerMAC: %02x:%02x:%02x:%02x:%02x:%02x \n", b[0], b[1], b[2],
               b[3], b[4], b[5]);
    PAVO_LOG_I("AuthAlgo=[0x%x] %s Uni.Cipher= %s MCast.Cipher= %s\n", auth, pavo_auth_algo_name(auth),
               pavo_cipher_algo_name(unicast), pavo_cipher_algo_name(multicast));
    // NDIS copies the block during the call, so freeing it right afterwards is allowed.
    const cora_status cstatus =
        pavo_ndis_indicate_status(ppavo, port, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, pblock, size);
    pavo_free_memory(pblock);
    return cstatus;
}

// Runs at up to DISPATCH.
cora_status pavo_ndis_indicate_link_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG state, ULONG tx_rate,
                                          ULONG rx_rate) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    NDIS_LINK_STATE link{};
    link.Header = NDIS_OBJECT_HEADER{NDIS_OBJECT_TYPE_DEFAULT, NDIS_LINK_STATE_REVISION_1, NDIS_SIZEOF_LINK_STATE_REVISION_1};
    // Only the connected state maps to connected and only the unknown state to unknown; every
    // other value reports disconnected.
    link.MediaConnectState = state == PAVO_CONNECT_STATE_CONNECTED ? MediaConnectStateConnected
                             : state == PAVO_LINK_STATE_UNKNOWN    ? MediaConnectStateUnknown
                                                                   : MediaConnectStateDisconnected;
    link.MediaDuplexState = MediaDuplexStateFull;
    // The rate is divided by ten before it is scaled to bits per second: 540 gives 54000000. The
    // division truncates, so 545 gives the same.
    link.XmitLinkSpeed = static_cast<ULONG64>(tx_rate / 10) * 1000000ULL;
    link.RcvLinkSpeed = static_cast<ULONG64>(rx_rate / 10) * 1000000ULL;
    return pavo_ndis_indicate_status(ppavo, port, NDIS_STATUS_LINK_STATE, &link, sizeof(link));
}

// --- Wake reason ---------------------------------------------------------------------------------------------------

namespace {

// Sizes and field offsets of the wake reason header and of the wake packet information block that
// follows it.
constexpr ULONG WAKE_REASON_SIZE = 20;   // header, flags, reason, info offset, info size
constexpr ULONG WAKE_PACKET_SIZE = 156;  // header, flags, pattern id, friendly name, sizes, packet offset
constexpr ULONG WAKE_PACKET_ORIGINAL_SIZE = 144;
constexpr ULONG WAKE_PACKET_SAVED_SIZE = 148;
constexpr ULONG WAKE_PACKET_SAVED_OFFSET = 152;

// Rounds up to a multiple of 8: 20 becomes 24 and 156 becomes 160.
constexpr ULONG pavo_align8(ULONG value) { return (value + 7u) & ~7u; }

// Only for the log line; any reason not listed here logs as UNKNOWN.
const char* pavo_ndis_wake_reason_name(ULONG reason) {
    switch (reason) {
        case 0: return "NdisWakeReasonUnspecified";
        case 1: return "NdisWakeReasonPacket";
        case 2: return "NdisWakeReasonMediaDisconnect";
        case 3: return "NdisWakeReasonMediaConnect";
        case 0x1000: return "NdisWakeReasonWlanNLODiscovery";
        case 0x1001: return "NdisWakeReasonWlanAPAssociationLost";
        case 0x1002: return "NdisWakeReasonWlanGTKHandshakeError";
        case 0x1003: return "NdisWakeReasonWlan4WayHandshakeRequest";
        default: return "UNKNOWN";
    }
}

}  // namespace

// Allocates the block it indicates and frees it before returning.
cora_status pavo_ndis_indicate_wake_reason(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG reason,
                                           ULONG pattern_id, const UCHAR* ppacket, ULONG packet_len) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    // A packet is attached only for the packet wake reason with a non-empty packet; otherwise the
    // block is just the 20-byte header part.
    const bool with_packet = reason == PAVO_NDIS_WAKE_REASON_PACKET && ppacket != nullptr && packet_len != 0;
    const ULONG packet_block = pavo_align8(WAKE_REASON_SIZE);
    const ULONG packet_offset = pavo_align8(WAKE_PACKET_SIZE);
    // The packet length is the device's: the sum is bounded before it sizes anything.
    const ULONG lengths[] = {with_packet ? packet_block - WAKE_REASON_SIZE : 0, with_packet ? packet_offset : 0,
                             with_packet ? packet_len : 0};
    ULONG size = 0;
    UCHAR* pblock = pavo_alloc_indication(WAKE_REASON_SIZE, lengths, 3, &size);
    if (pblock == nullptr) return CORA_STATUS_FAILURE;
    pavo_put_dot11_header(pblock, WAKE_REASON_SIZE);
    pavo_put_ulong(pblock + 8, reason);
    ULONG info_size = 0;
    if (with_packet) {
        UCHAR* ppkt = pblock + packet_block;
        // The information size runs from the packet block to the end: 244 - 24 = 220 for a 60-byte
        // packet.
        info_size = size - packet_block;
        pavo_put_ulong(pblock + 12, packet_block);
        pavo_put_ulong(pblock + 16, info_size);
        pavo_put_dot11_header(ppkt, WAKE_PACKET_SIZE);
        pavo_put_ulong(ppkt + 8, pattern_id);
        pavo_put_ulong(ppkt + WAKE_PACKET_ORIGINAL_SIZE, packet_len);
        pavo_put_ulong(ppkt + WAKE_PACKET_SAVED_SIZE, packet_len);
        // The packet offset is counted from the start of the packet block, so the packet itself
        // begins at 24+160 = 184 in the whole block.
        pavo_put_ulong(ppkt + WAKE_PACKET_SAVED_OFFSET, packet_offset);
        __builtin_memcpy(ppkt + packet_offset, ppacket, packet_len);
    }
    // Without a packet, the information offset and size stay zero and info_size logs 0.
    const cora_status cstatus = pavo_ndis_indicate_status(ppavo, port, NDIS_STATUS_PM_WAKE_REASON, pblock, size);
    pavo_free_memory(pblock);
    PAVO_LOG_I("!!!! Indicated NDIS_STATUS_PM_WAKE_REASON with reason= %s InfoBufferSize(wake_pkt_size)= %d\n",
               pavo_ndis_wake_reason_name(reason), static_cast<int>(info_size));
    return cstatus;
}

// --- PMKID candidate list ------------------------------------------------------------------------------------------

namespace {

constexpr USHORT PMKID_CANDIDATES_SIZE = 12;
// Each candidate takes 12 bytes: the BSSID, 2 bytes of padding and the flags word at offset 8.
constexpr ULONG PMKID_CANDIDATE_ENTRY = 12;  // BSSID, two bytes of padding, the flags
// The assert keeps the cache structure within the adapter's candidate storage, which the read and
// write below copy whole.
static_assert(sizeof(pavo_pmkid_cache) <= PAVO_PMKID_CANDIDATE_LIST_SIZE);

}  // namespace

void pavo_pmkid_cache_read(const pavo_adapter* ppavo, pavo_pmkid_cache* pcache) {
    __builtin_memcpy(pcache, ppavo->last_pmkid_candidates, sizeof(*pcache));
    // The count is capped at PAVO_PMKID_CANDIDATES_MAX, so loops over the entries never index past
    // the array whatever the stored count says.
    if (pcache->count > PAVO_PMKID_CANDIDATES_MAX) pcache->count = PAVO_PMKID_CANDIDATES_MAX;
}

void pavo_pmkid_cache_write(pavo_adapter* ppavo, const pavo_pmkid_cache* pcache) {
    // Overwrites the adapter's stored list with the whole cache structure.
    __builtin_memcpy(ppavo->last_pmkid_candidates, pcache, sizeof(*pcache));
}

// Runs in the OID context; allocates the block it indicates and frees it before returning.
cora_status pavo_ndis_indicate_pmkid_candidates(pavo_adapter* ppavo) {
    if (ppavo == nullptr) {
        PAVO_LOG_E("ppavo is NULL !!!\n");
        return CORA_STATUS_INVAL;
    }
    pavo_pmkid_cache cache{};
    pavo_pmkid_cache_read(ppavo, &cache);
    // The block size is 12 plus 12 per candidate: 3 candidates give 48 bytes, with entries at 12,
    // 24 and 36.
    const ULONG size = PMKID_CANDIDATES_SIZE + PMKID_CANDIDATE_ENTRY * cache.count;
    UCHAR* pblock = nullptr;
    if (pavo_alloc_memory(size, &pblock, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Not Able to indicate NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST due tounavaliability of memory \n");
        return CORA_STATUS_NOMEM;
    }
    pavo_put_dot11_header(pblock, PMKID_CANDIDATES_SIZE);
    pavo_put_ulong(pblock + 4, cache.count);
    // The list offset, 12, points just past the fixed part, where the first entry goes.
    pavo_put_ulong(pblock + 8, PMKID_CANDIDATES_SIZE);
    for (ULONG i = 0; i < cache.count; ++i) {
        const pavo_pmkid_candidate& entry = cache.entries[i];
        UCHAR* pat = pblock + PMKID_CANDIDATES_SIZE + PMKID_CANDIDATE_ENTRY * i;
        // Only the 6 BSSID bytes and the flags are written; the two padding bytes are not.
        __builtin_memcpy(pat, entry.bssid, sizeof(entry.bssid));
        pavo_put_ulong(pat + 8, entry.flags);
        const UCHAR* b = entry.bssid;
        PAVO_LOG_I("rssi = %d\n", static_cast<int>(entry.rssi));
        PAVO_LOG_I("PMKID cache = %02x:%02x:%02x:%02x:%02x:%02x\n", b[0], b[1], b[2], b[3], b[4], b[5]);
    }
    const cora_status cstatus =
        pavo_ndis_indicate_status(ppavo, 0, NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST, pblock, size);
    pavo_free_memory(pblock);
    PAVO_LOG_I("!!!! pmkid_cache Indicated to Ndis. = %d\n", static_cast<int>(cache.count));
    return cstatus;
}
