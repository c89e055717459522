// pavo_oid_pm: power-management parameter and protocol-offload OIDs, the network offload list and coalescing filters.
#include "control/pavo_oid_pm.h"

#include "control/pavo_api.h"
#include "control/pavo_mib.h"
#include "control/pavo_miniport.h"
#include "control/pavo_ndis.h"
#include "control/pavo_oid.h"
#include "control/pavo_oid6.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis6.h"
#include "platform/ndis_oid.h"
#include "roles/pavo_connect_nlo.h"
#include "roles/pavo_wol.h"

namespace {

// Handles the power-management OIDs for wake-on-LAN, protocol offloads, the network offload list
// and packet-coalescing filters. Wake settings are held as one bitmap in the MIB. Query reads it
// back into the NDIS layout, and set rebuilds it from NDIS flags and then hands it to the
// firmware. Adding protocol offloads first stores every record of the caller's list in the MIB and
// then sends each one to the firmware as MEF filters or rekey data. Only the last request of a
// chain carries a completion callback, and that callback completes the pending OID. Removing and
// getting an offload check whether the id is the stored rekey id before looking at the ARP and NS
// MIB entries.
constexpr ULONG PAVO_PM_PARAMETERS_SIZE = 20;
// Written into byte 0 of each NDIS object header this file builds; the revision and size bytes are
// set beside it.
constexpr UCHAR PAVO_NDIS_OBJECT_TYPE_DEFAULT = 0x80;
// Size of the working buffer passed with each MEF command build request.
constexpr ULONG PAVO_MEF_SCRATCH_SIZE = 1024;
// Allocation size for one MEF command record; only sizeof(pavo_mef_cmd) of it is sent to the
// firmware.
constexpr ULONG PAVO_MEF_RECORD_SIZE = 4736;

// The bitmap bits reported back: the offloads, and of the patterns only bitmap, EAPOL and the two wildcards.
constexpr ULONG PAVO_REPORTED_OFFLOADS = 0x380;
constexpr ULONG PAVO_REPORTED_PATTERNS = 0x65;
// Wake bitmap bits the event flags map to.
constexpr ULONG PAVO_WAKE_LINK_CHANGE = 0x400;
constexpr ULONG PAVO_WAKE_GTK_ERROR = 0x800;
constexpr ULONG PAVO_WAKE_NLO = 0x1000;
constexpr ULONG PAVO_WAKE_4WAY = 0x2000;
// NDIS wake-up flags and media-specific wake events.
constexpr ULONG PAVO_NDIS_WAKE_ON_LINK_CHANGE = 0x1;
constexpr ULONG PAVO_NDIS_WAKE_ON_MEDIA_DISCONNECT = 0x2;
constexpr ULONG PAVO_NDIS_MEDIA_NLO = 0x1;
constexpr ULONG PAVO_NDIS_MEDIA_GTK_ERROR = 0x4;
constexpr ULONG PAVO_NDIS_MEDIA_4WAY = 0x8;

// NDIS_PM_PROTOCOL_OFFLOAD fields besides those the filter builder reads.
constexpr ULONG PAVO_OFFLOAD_FLAGS = 4;
constexpr ULONG PAVO_OFFLOAD_PRIORITY = 8;
constexpr ULONG PAVO_OFFLOAD_RSN_FLAGS = 160;
constexpr ULONG PAVO_OFFLOAD_KCK = 164;
constexpr ULONG PAVO_OFFLOAD_KEK = 180;
constexpr ULONG PAVO_OFFLOAD_REPLAY_COUNTER = 200;
constexpr ULONG PAVO_KEY_SIZE = 16;
// Reported as the priority of the rekey record built in pavo_get_protocol_offload_complete.
constexpr ULONG PAVO_OFFLOAD_PRIORITY_NORMAL = 0x10000000;
constexpr ULONG PAVO_OFFLOAD_TYPE_ARP = 1;
constexpr ULONG PAVO_OFFLOAD_TYPE_NS = 2;
constexpr ULONG PAVO_OFFLOAD_TYPE_RSN_REKEY = 3;
// The stored rekey record: its offload id.
constexpr ULONG PAVO_REKEY_ID_OFFSET = 20;

// Reads an unaligned little-endian-as-stored ULONG by copying bytes, so record fields at any
// offset can be read without alignment faults.
ULONG pm_u32(const void* p, ULONG offset) {
    ULONG value = 0;
    pavo_memcpy(&value, static_cast<const UCHAR*>(p) + offset, sizeof(value));
    return value;
}

// Counterpart of pm_u32: writes a ULONG at a byte offset by copying, with no alignment requirement
// on the target.
void pm_put_u32(void* p, ULONG offset, ULONG value) {
    pavo_memcpy(static_cast<UCHAR*>(p) + offset, &value, sizeof(value));
}

// Shared early exit for handlers that need the station at index 0; it logs a CORA failure name but
// returns the NDIS failure code.
NDIS_STATUS pm_no_station() {
    PAVO_LOG_E("Cannot get ppriv.\tReturning cstatus= %s...\n", pavo_cora_status_name(CORA_STATUS_FAILURE));
    return NDIS_STATUS_FAILURE;
}

// Maps offload types 0 to 3 to names for logging; any larger type yields "Unknown" rather than
// indexing past the table.
const char* pm_offload_type_name(ULONG type) {
    static constexpr const char* kNames[] = {"Unspecified", "IPv4 ARP", "IPv6 NS", "RSN Rekey"};
    return type < 4 ? kNames[type] : "Unknown";
}

// Walks a record list: true when every record lies within the buffer and each next offset leads forward.
bool pm_offload_list_is_sound(const UCHAR* pbuffer, ULONG length) {
    // The first test keeps length - PAVO_PROTO_OFFLOAD_SIZE from wrapping when the buffer is
    // shorter than one record. The second ensures that the whole record at offset, including its
    // next field, is inside the buffer.
    ULONG offset = 0;
    for (;;) {
        if (length < PAVO_PROTO_OFFLOAD_SIZE || offset > length - PAVO_PROTO_OFFLOAD_SIZE) return false;
        const ULONG next = pm_u32(pbuffer, offset + PAVO_PROTO_OFFLOAD_NEXT_OFFSET);
        if (next == 0) return true;
        // Requiring next to be strictly greater than offset makes the walk end: offsets only grow
        // and are bounded by length, so a list that points back to itself or to an earlier record
        // is refused.
        if (next <= offset) return false;
        offset = next;
    }
}

// The record after `offset`, or 0 at the end of the (already checked) list.
ULONG pm_next_offload(const UCHAR* pbuffer, ULONG offset) {
    // Does no bounds check of its own, so callers must walk only lists that
    // pm_offload_list_is_sound accepted.
    return pm_u32(pbuffer, offset + PAVO_PROTO_OFFLOAD_NEXT_OFFSET);
}

// Reads the rekey record stored in the MIB for this port and returns its id. On failure *pid is
// left untouched, so callers start it at 0.
cora_status pm_read_rekey_id(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG* pid) {
    pavo_mib_rekey_offload rekey{};
    const cora_status cstatus = MIB::get_dot11_rsn_rekey_offload(ppavo, &rekey, port);
    if (cstatus == CORA_STATUS_SUCCESS) *pid = pm_u32(rekey.bytes, PAVO_REKEY_ID_OFFSET);
    return cstatus;
}

// Completes the pending OID with the NDIS form of a request's status (never as pending).
void pm_complete(pavo_adapter* ppavo, cora_status cstatus, const char* oid_name) {
    // A completion handler must finish the OID, so a pending status here is turned into failure
    // after the assert.
    NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
    if (nstatus == NDIS_STATUS_PENDING) {
        PAVO_ASSERT_TEXT(false, "NDIS_STATUS_PENDING != nstatus");
        nstatus = NDIS_STATUS_FAILURE;
    }
    if (nstatus == NDIS_STATUS_SUCCESS) {
        PAVO_LOG_I("Returning nstatus= %s in Host_FW command OID complete handler\n", pavo_ndis_status_name(nstatus));
    } else {
        PAVO_LOG_E("Returning nstatus= %s in Host_FW command OID complete handler\n", pavo_ndis_status_name(nstatus));
    }
    // Runs even when the request failed, so the OID is always completed once from this path with
    // the mapped status.
    const cora_status result = pavo_ndis_complete_pending_oid(ppavo, nstatus);
    if (result != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot complete %s OID [cstatus = %s]", oid_name, pavo_cora_status_name(result));
    }
}

}  // namespace

// --- PM parameters ---------------------------------------------------------------------------------------------------

PAVO_OID_HANDLER(query_pm_parameters) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    // Everything reported comes from the single bitmap stored in the MIB. Offloads, patterns and
    // wake events are carved out of it by the masks above.
    ULONG bitmap = 0;
    cora_status cstatus = MIB::get_dot11_wol_pattern_bitmap(ppavo, &bitmap, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to get WOL pattesn from MIB.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return pavo_cora_to_ndis_status(cstatus);
    }
    ULONG offloads = 0;
    // Only the bits selected by PAVO_REPORTED_OFFLOADS and PAVO_REPORTED_PATTERNS are passed to
    // the translators, so any other bitmap bits never reach the NDIS answer.
    cstatus = xlat_wowlan_offload_mib_data_type(bitmap & PAVO_REPORTED_OFFLOADS, &offloads);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to xlat mib offload type to ndis Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return pavo_cora_to_ndis_status(cstatus);
    }
    ULONG patterns = 0;
    cstatus = xlat_wowlan_patterns_mib_data_type(bitmap & PAVO_REPORTED_PATTERNS, &patterns);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to xlat mib wol patterns to ndis Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return pavo_cora_to_ndis_status(cstatus);
    }
    // Wake on link change is reported only as the media-disconnect flag, although
    // set_pm_parameters maps either NDIS flag to the same bit. For example, a bitmap of 0x2400
    // gives wake_flags 0x2 and media 0x8.
    ULONG wake_flags = (bitmap & PAVO_WAKE_LINK_CHANGE) != 0 ? PAVO_NDIS_WAKE_ON_MEDIA_DISCONNECT : 0;
    ULONG media = 0;
    if ((bitmap & PAVO_WAKE_4WAY) != 0) media |= PAVO_NDIS_MEDIA_4WAY;
    if ((bitmap & PAVO_WAKE_GTK_ERROR) != 0) media |= PAVO_NDIS_MEDIA_GTK_ERROR;
    if ((bitmap & PAVO_WAKE_NLO) != 0) media |= PAVO_NDIS_MEDIA_NLO;
    auto* p = static_cast<UCHAR*>(pbuffer);
    // Zeroing the whole object first leaves byte 3, the high byte of the header size, and any
    // unset field at zero.
    pavo_memset(p, 0, PAVO_PM_PARAMETERS_SIZE);
    p[0] = PAVO_NDIS_OBJECT_TYPE_DEFAULT;
    // Header revision 2 with size 20, followed by four ULONGs at offsets 4, 8, 12 and 16:
    // patterns, offloads, wake flags and media events. set_pm_parameters reads the same offsets.
    p[1] = 2;
    p[2] = PAVO_PM_PARAMETERS_SIZE;
    pm_put_u32(p, 4, patterns);
    pm_put_u32(p, 8, offloads);
    pm_put_u32(p, 12, wake_flags);
    pm_put_u32(p, 16, media);
    PAVO_LOG_I("QUERY OID_PM_PARAMETERS, WakeUpFlags=0x%08x EnabledWoLPacketPatterns=0x%8x EnabledProtocolOffloads=0x%8x\n",
               static_cast<unsigned>(wake_flags), static_cast<unsigned>(patterns), static_cast<unsigned>(offloads));
    PAVO_LOG_I("MediaSpecificWakeUpEvents=0x%8x\n", static_cast<unsigned>(media));
    return NDIS_STATUS_SUCCESS;
}

// Completion for the firmware bitmap request sent by set_pm_parameters and for the removal chain.
// It turns the CORA status into an NDIS status and completes the pending OID.
cora_status pattern_filter_by_oid_complete_handler(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status cstatus,
                                                   PVOID /*presult*/, ULONG /*result_len*/, PVOID /*context*/) {
    NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
    // A completion cannot leave the OID pending, so a pending status is forced to failure.
    if (nstatus == NDIS_STATUS_PENDING) {
        PAVO_ASSERT_TEXT(false, "NDIS_STATUS_PENDING != nstatus");
        nstatus = NDIS_STATUS_FAILURE;
    }
    if (nstatus == NDIS_STATUS_SUCCESS) {
        PAVO_LOG_I("Received nstatus= %s in pending pattern_filter_by_oid_complete_handler\n",
                   pavo_ndis_status_name(nstatus));
    } else {
        PAVO_LOG_E("Received nstatus= %s in pending pattern_filter_by_oid_complete_handler\n",
                   pavo_ndis_status_name(nstatus));
    }
    const cora_status result = pavo_ndis_complete_pending_oid(ppavo, nstatus);
    // An EMPTY result from completing the OID is not logged as an error, only other failures are.
    // The handler reports success to its caller in every case.
    if (result != CORA_STATUS_SUCCESS && result != CORA_STATUS_EMPTY) {
        PAVO_LOG_E("Unable to complete pending pattern filter OID.  [cstatus= %s]", pavo_cora_status_name(result));
    }
    return CORA_STATUS_SUCCESS;
}

namespace {

// Installs the 4-way-handshake filter (no completion: the bitmap request that follows completes the OID).
NDIS_STATUS pm_install_4way_filter(pavo_adapter* ppavo, pavo_priv* ppriv, ULONG media) {
    // Two buffers are needed: a scratch area for building the filter and the command record that
    // is sent. Each allocation failure frees whatever was already allocated.
    void* pscratch = nullptr;
    void* precord = nullptr;
    cora_status cstatus = pavo_alloc_memory(PAVO_MEF_SCRATCH_SIZE, &pscratch, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Unable to allocate memory for mef_bug [cstatus= %s] [nstatus= %s]\n", pavo_cora_status_name(cstatus),
                   pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    cstatus = pavo_alloc_memory(PAVO_MEF_RECORD_SIZE, &precord, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Unable to allocate memory for mef_cfg [cstatus= %s] [nstatus= %s]\n", pavo_cora_status_name(cstatus),
                   pavo_ndis_status_name(nstatus));
        pavo_free_memory(pscratch);
        return nstatus;
    }
    auto* pcmd = static_cast<pavo_mef_cmd*>(precord);
    NDIS_STATUS nstatus = NDIS_STATUS_SUCCESS;
    // Builds the MEF command for the media wake events, such as the 4-way handshake, into precord.
    cstatus = pavo_wol::mef_cmd_from_wake_event(ppavo, media, pcmd, pscratch, PAVO_MEF_SCRATCH_SIZE);
    if (cstatus != CORA_STATUS_SUCCESS) {
        nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_I("MEF cmd filter failed cstatus= %s. Returning nstatus= %s\n", pavo_cora_status_name(cstatus),
                   pavo_ndis_status_name(nstatus));
    } else {
        // Sent with no completion callback, so a pending result counts as success. The OID is
        // completed later by the bitmap request in set_pm_parameters.
        cstatus = pavo_set_wol_pattern(ppriv, 1, static_cast<const UCHAR*>(precord), sizeof(pavo_mef_cmd), nullptr,
                                       nullptr);
        if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
            nstatus = pavo_cora_to_ndis_status(cstatus);
            PAVO_LOG_E("MEF cmd to firmware failed cstatus= %s.  Returning nstatus= %s\n",
                       pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
        }
    }
    // Both buffers are freed on every path after allocation, whether the build or the send
    // succeeded or not.
    pavo_free_memory(pscratch);
    pavo_free_memory(precord);
    return nstatus;
}

}  // namespace

// When the 4-way wake is dropped, the removal chain sends the bitmap (it restores the one stored here) and completes
// the OID; no second bitmap request may complete it again.
PAVO_OID_HANDLER(set_pm_parameters) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    // Power settings always go to the station at index 0, whichever port the OID names.
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) return pm_no_station();
    // Field offsets match the layout written by query_pm_parameters: patterns at 4, offloads at 8,
    // wake flags at 12 and media events at 16.
    const ULONG patterns = pm_u32(pbuffer, 4);
    const ULONG offloads = pm_u32(pbuffer, 8);
    const ULONG wake_flags = pm_u32(pbuffer, 12);
    const ULONG media = pm_u32(pbuffer, 16);
    PAVO_LOG_E("SET OID_PM_PARAMETERS, enabled WOL packet patterns = 0x%x \n", static_cast<unsigned>(patterns));
    ULONG pattern_bits = 0;
    cora_status cstatus = xlat_wowlan_patterns_ndis_data_type(patterns, &pattern_bits);
    if (cstatus != CORA_STATUS_SUCCESS) {
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Cannot translate packet pattern enable type = 0x%x from NDIS type to MIB [cstatus= %s returning "
                   "nstatus= %s]\n",
                   static_cast<unsigned>(patterns), pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    PAVO_LOG_I("SET OID_PM_PARAMETERS, enabled WOL protocol offloads = 0x%x \n", static_cast<unsigned>(offloads));
    ULONG offload_bits = 0;
    cstatus = xlat_wowlan_offload_ndis_data_type(offloads, &offload_bits);
    if (cstatus != CORA_STATUS_SUCCESS) {
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Cannot translate protocol offloads enable type = 0x%x from NDIS type to MIB [cstatus= %s "
                   "returning nstatus= %s]\n",
                   static_cast<unsigned>(offloads), pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    PAVO_LOG_I("SET OID_PM_PARAMETERS, enabled WOL wake up flags = 0x%x \n", static_cast<unsigned>(wake_flags));
    PAVO_LOG_I("PM wake up flags = 0x%08x\n", static_cast<unsigned>(wake_flags));
    PAVO_LOG_I("PM media speicific event enabled by OS = 0x%08x...\n", static_cast<unsigned>(media));
    ULONG event_bits = 0;
    // Both NDIS wake flags set the same link-change bit. For example, wake_flags 0x1 with media
    // 0x9 yields event_bits 0x400 | 0x1000 | 0x2000 = 0x3400 after the 4-way check below.
    if ((wake_flags & PAVO_NDIS_WAKE_ON_LINK_CHANGE) != 0) event_bits |= PAVO_WAKE_LINK_CHANGE;
    if ((wake_flags & PAVO_NDIS_WAKE_ON_MEDIA_DISCONNECT) != 0) {
        PAVO_LOG_I("... Wake on LINK CHANGE\n");
        event_bits |= PAVO_WAKE_LINK_CHANGE;
    }
    if ((media & PAVO_NDIS_MEDIA_NLO) != 0) {
        PAVO_LOG_I("... Wake on NLO\n");
        event_bits |= PAVO_WAKE_NLO;
    }
    if ((media & PAVO_NDIS_MEDIA_GTK_ERROR) != 0) {
        PAVO_LOG_I("... Wake on GTK REFRESH ERROR\n");
        event_bits |= PAVO_WAKE_GTK_ERROR;
    }
    ULONG current = 0;
    // The previous bitmap decides whether the 4-way filter changes. It is installed only when
    // newly enabled and removed only when it was on and is now off, so repeated sets do not
    // reinstall or remove it.
    cstatus = MIB::get_dot11_wol_pattern_bitmap(ppavo, &current, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to get current WOL pattern from MIB.  Returning cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        return pavo_cora_to_ndis_status(cstatus);
    }
    bool remove_4way = false;
    if ((media & PAVO_NDIS_MEDIA_4WAY) != 0) {
        PAVO_LOG_I("... Wake on 4WAY HANDSHAKE REQUEST\n");
        event_bits |= PAVO_WAKE_4WAY;
        if ((current & PAVO_WAKE_4WAY) == 0) {
            // The filter is installed before the new bitmap is stored or sent; if installation
            // fails the MIB bitmap stays as it was.
            const NDIS_STATUS nstatus = pm_install_4way_filter(ppavo, ppriv, media);
            if (nstatus != NDIS_STATUS_SUCCESS) return nstatus;
        }
    } else if ((current & PAVO_WAKE_4WAY) != 0) {
        remove_4way = true;
    }
    const ULONG bitmap = pattern_bits | offload_bits | event_bits;
    // Stored before the removal starts, because the removal chain restores the bitmap from the MIB
    // when it sends it.
    MIB::set_dot11_wol_pattern_bitmap(ppavo, bitmap, port);
    if (remove_4way) {
        // On this path the OID is completed by the removal chain, so the handler returns pending
        // and sends no bitmap of its own.
        cstatus = remove_mef(ppavo, PAVO_MEF_4WAY_PATTERN_ID);
        if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
            const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
            PAVO_LOG_E("Failure in removing MEF for 4 way handshake, cstatus= %s.  Returning nstatus= %s\n",
                       pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
            return nstatus;
        }
        PAVO_LOG_I("FW pattern bitmap=0x%08x\n", static_cast<unsigned>(bitmap));
        return NDIS_STATUS_PENDING;
    }
    // The completion handler finishes the OID when the firmware answers. A pending status is
    // passed back to NDIS as pending, and success as success.
    cstatus = pavo_set_wowlan_pattern_bitmap(ppriv, bitmap, pattern_filter_by_oid_complete_handler, nullptr);
    PAVO_LOG_I("FW pattern bitmap=0x%08x\n", static_cast<unsigned>(bitmap));
    const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        PAVO_LOG_E("Failure in setting valid pattern filters in FW! cstatus= %s returning nstatus= %s\n",
                   pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
    }
    return nstatus;
}

// --- Protocol offloads -----------------------------------------------------------------------------------------------

cora_status pavo_add_protocol_offload_complete(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status cstatus,
                                               PVOID /*presult*/, ULONG result_len, PVOID /*context*/) {
    // Completion for the last firmware request of an add-offload list. It copies result_len into
    // the pending OID's bytes-used only when both are present and non-zero.
    PAVO_ASSERT_TEXT(pavo_pending_oid_read(ppavo).oid == OID_PM_ADD_PROTOCOL_OFFLOAD,
                     "ppavo->pending_oid.oid == OID_PM_ADD_PROTOCOL_OFFLOAD");
    if (ULONG* pbytes_used = pavo_pending_oid_read(ppavo).pbytes_used; pbytes_used != nullptr && result_len != 0) {
        *pbytes_used = result_len;
        PAVO_LOG_I("Bytes Written to Oid's Information buffer: %d\n", static_cast<int>(result_len));
    }
    pm_complete(ppavo, cstatus, "OID_PM_ADD_PROTOCOL_OFFLOAD");
    return CORA_STATUS_SUCCESS;
}

// Same shape as the add completion, for the firmware request that removes the rekey offload.
cora_status pavo_remove_protocol_offload_complete(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status cstatus,
                                                  PVOID /*presult*/, ULONG result_len, PVOID /*context*/) {
    PAVO_ASSERT_TEXT(pavo_pending_oid_read(ppavo).oid == OID_PM_REMOVE_PROTOCOL_OFFLOAD,
                     "ppavo->pending_oid.oid == OID_PM_REMOVE_PROTOCOL_OFFLOAD");
    if (ULONG* pbytes_used = pavo_pending_oid_read(ppavo).pbytes_used; pbytes_used != nullptr && result_len != 0) {
        *pbytes_used = result_len;
        PAVO_LOG_I("Bytes Written to Oid's Information buffer: %d\n", static_cast<int>(result_len));
    }
    pm_complete(ppavo, cstatus, "OID_PM_REMOVE_PROTOCOL_OFFLOAD");
    return CORA_STATUS_SUCCESS;
}

// Stores each record of an already-checked list in the MIB for the port. Rekey data is repacked,
// ARP takes the single ARP entry, and NS takes one of two NS entries. It stops at the first
// failure; records stored before that stay in the MIB.
cora_status pavo_set_protocol_offload_MIB(pavo_adapter* ppavo, const UCHAR* plist, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr || plist == nullptr) return CORA_STATUS_INVAL;
    pavo_mib_ns_offload* pns = nullptr;
    pavo_mib_offload_entry* parp = nullptr;
    // The NS and ARP buffers are reused for every record of the list and freed once at the end.
    cora_status cstatus = pavo_alloc_memory(sizeof(*pns), &pns, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_ASSERT_TEXT(false, "( CORA_STATUS_SUCCESS == cstatus ) && pns_offload");
        PAVO_LOG_E("Cannot alocate space for the NS Offload MIB data type.  Returning cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    cstatus = pavo_alloc_memory(sizeof(*parp), &parp, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_ASSERT_TEXT(false, "( CORA_STATUS_SUCCESS == cstatus ) && parp_offload");
        PAVO_LOG_E("Unable to allocate memory for ARP Offload MIB data type.  Returning cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        pavo_free_memory(pns);
        return cstatus;
    }
    ULONG offset = 0;
    for (;;) {
        const UCHAR* precord = plist + offset;
        const ULONG type = pm_u32(precord, PAVO_PROTO_OFFLOAD_TYPE_OFFSET);
        if (type == PAVO_OFFLOAD_TYPE_RSN_REKEY) {
            PAVO_LOG_I("Set PM Protocol Offload in MIB:  RSN Rekey\n");
            pavo_mib_rekey_offload rekey{};
            // Repacks the NDIS rekey record into the MIB layout: flags at 8, priority at 12, id at
            // 20, RSN flags at 24, KCK at 28, KEK at 44 and an 8-byte replay counter at 64.
            pm_put_u32(rekey.bytes, 8, pm_u32(precord, PAVO_OFFLOAD_FLAGS));
            pm_put_u32(rekey.bytes, 12, pm_u32(precord, PAVO_OFFLOAD_PRIORITY));
            pm_put_u32(rekey.bytes, PAVO_REKEY_ID_OFFSET, pm_u32(precord, PAVO_PROTO_OFFLOAD_ID_OFFSET));
            pm_put_u32(rekey.bytes, 24, pm_u32(precord, PAVO_OFFLOAD_RSN_FLAGS));
            pavo_memcpy(rekey.bytes + 28, precord + PAVO_OFFLOAD_KCK, PAVO_KEY_SIZE);
            pavo_memcpy(rekey.bytes + 44, precord + PAVO_OFFLOAD_KEK, PAVO_KEY_SIZE);
            pavo_memcpy(rekey.bytes + 64, precord + PAVO_OFFLOAD_REPLAY_COUNTER, 8);
            cstatus = MIB::set_dot11_rsn_rekey_offload(ppavo, rekey, port);
            PAVO_LOG_I("MIB::set_dot11_rsn_rekey_offload() returned cstatus= %s\n", pavo_cora_status_name(cstatus));
        } else if (type == PAVO_OFFLOAD_TYPE_NS) {
            PAVO_LOG_I("Set PM Protocol Offload:  IPv6 NS\n");
            // The NS table is read again for each NS record, so a second NS record in the same
            // list sees the first one and takes the next entry.
            cstatus = MIB::get_dot11_ns_offload(ppavo, pns, port);
            if (cstatus != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("Cannot get NS Offload from MIB.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
            } else {
                ULONG index = 0;
                while (index < 2 && (pns->entries[index].bytes[2] | pns->entries[index].bytes[3]) != 0) ++index;
                if (index == 2) {
                    cstatus = CORA_STATUS_NOSUPPORT;
                    PAVO_LOG_I("Cannot add another NS Offload as max supported are already added. Returning "
                               "cstatus= %s\n",
                               pavo_cora_status_name(cstatus));
                } else {
                    PAVO_LOG_I("Found free entry at index %d for NS Offload\n", static_cast<int>(index));
                    // The whole NDIS record, including its next offset, is copied into the entry,
                    // which is why the get handler clears the next offset before returning a copy.
                    pavo_memcpy(pns->entries[index].bytes, precord, PAVO_PROTO_OFFLOAD_SIZE);
                    cstatus = MIB::set_dot11_ns_offlaod(ppavo, *pns, port);
                    PAVO_LOG_I("MIB::set_dot11_ns_offlaod() returned cstatus= %s\n", pavo_cora_status_name(cstatus));
                }
            }
        } else if (type == PAVO_OFFLOAD_TYPE_ARP) {
            PAVO_LOG_I("Set PM Protocol Offload in MIB:  IPv4 ARP\n");
            cstatus = MIB::get_dot11_arp_offload(ppavo, parp, port);
            PAVO_LOG_I("MIB::get_dot11_arp_offload() returned cstatus= %s\n", pavo_cora_status_name(cstatus));
            if (cstatus != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("Cannot get ARP Offload entry from MIB.  cstatus= %s", pavo_cora_status_name(cstatus));
            } else if ((parp->bytes[2] | parp->bytes[3]) != 0) {
                cstatus = CORA_STATUS_NOSUPPORT;
                PAVO_LOG_I("Cannot find free entry MIB::get_dot11_arp_offload() returned cstatus= %s\n",
                           pavo_cora_status_name(cstatus));
            } else {
                PAVO_LOG_I("Found free entry at index %d for ARP Offload\n", 0);
                pavo_memcpy(parp->bytes, precord, PAVO_PROTO_OFFLOAD_SIZE);
                cstatus = MIB::set_dot11_arp_offload(ppavo, *parp, port);
                PAVO_LOG_I("MIB::set_dot11_arp_offload() returned cstatus= %s\n", pavo_cora_status_name(cstatus));
            }
        } else {
            cstatus = CORA_STATUS_NOSUPPORT;
            PAVO_LOG_I("Unsupported Offload type = %d found.  Cannot add to MIB.  Returning cstatus= %s\n",
                       static_cast<int>(type), pavo_cora_status_name(cstatus));
        }
        // The first failing record ends the walk; a next offset of 0 marks the last record.
        if (cstatus != CORA_STATUS_SUCCESS) break;
        offset = pm_next_offload(plist, offset);
        if (offset == 0) break;
    }
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to set Protocol offload to MIB [cstatus= %s].  \n", pavo_cora_status_name(cstatus));
    }
    pavo_free_memory(pns);
    pavo_free_memory(parp);
    return cstatus;
}

// One filter per variant: an ARP offload has one, an NS offload two per target address it names.
cora_status pavo_add_wol_proto_offload(pavo_priv* ppriv, const UCHAR* precord, pavo_ioctl_completion callback) {
    // Turns one ARP or NS offload record into MEF filters and sends each to the firmware. Only the
    // last send carries the caller's callback, so at most one completion reaches the OID.
    pavo_adapter* ppavo = ppriv->phandle;
    void* pscratch = nullptr;
    void* pcommand = nullptr;
    cora_status cstatus = pavo_alloc_memory(PAVO_MEF_SCRATCH_SIZE, &pscratch, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to allocate memory for mef_bug [cstatus= %s] \n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    cstatus = pavo_alloc_memory(PAVO_MEF_RECORD_SIZE, &pcommand, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to allocate memory for mef_cfg [cstatus= %s] \n", pavo_cora_status_name(cstatus));
        pavo_free_memory(pscratch);
        return cstatus;
    }
    // ARP uses the single PAVO_MEF_ARP_INDEX variant. NS starts with variants 1 and 2 and adds 3
    // and 4 when the 16-byte second target address has any non-zero byte.
    UCHAR variants[4] = {PAVO_MEF_ARP_INDEX, 0, 0, 0};
    ULONG count = 1;
    if (pm_u32(precord, PAVO_PROTO_OFFLOAD_TYPE_OFFSET) == PAVO_OFFLOAD_TYPE_NS) {
        variants[0] = 1;
        variants[1] = 2;
        count = 2;
        bool second = false;
        for (ULONG i = 0; i < 16; ++i) second = second || precord[PAVO_PROTO_OFFLOAD_NS_TARGET2_OFFSET + i] != 0;
        if (second) {
            PAVO_LOG_I("TargetIpv6Address 1 is set by NDIS\n");
            variants[2] = 3;
            variants[3] = 4;
            count = 4;
        }
    }
    auto* pcmd = static_cast<pavo_mef_cmd*>(pcommand);
    for (ULONG i = 0; i < count; ++i) {
        // Each variant reuses the same scratch and command buffers; the command is rebuilt before
        // each send.
        cstatus = pavo_wol::mef_cmd(ppavo, precord, variants[i], pcmd, pscratch, PAVO_MEF_SCRATCH_SIZE);
        PAVO_LOG_I("pavo_wol::mef_cmd() returned cstatus= %s\n", pavo_cora_status_name(cstatus));
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("MEF cmd filter failed cstatus= %s.\n", pavo_cora_status_name(cstatus));
            break;
        }
        const bool last = i + 1 == count;
        cstatus = pavo_set_wol_pattern(ppriv, 1, static_cast<const UCHAR*>(pcommand), sizeof(pavo_mef_cmd),
                                       last ? callback : nullptr, nullptr);
        PAVO_LOG_I("pavo_api::pavo_set_wol_pattern() returned cstatus= %s\n", pavo_cora_status_name(cstatus));
        // A pending send counts as success and the loop goes on; the status of the last send made
        // is returned, so the caller can see pending.
        if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
            PAVO_LOG_E("MEF cmd to firmware failed cstatus= %s\n", pavo_cora_status_name(cstatus));
            break;
        }
    }
    pavo_free_memory(pscratch);
    pavo_free_memory(pcommand);
    return cstatus;
}

// Sends each record of an already-checked list to the firmware in list order. Only the record
// whose next offset is 0 gets pavo_add_protocol_offload_complete, so the OID is completed once,
// after the final request.
cora_status pavo_set_protocol_offload_CORA(pavo_adapter* ppavo, const UCHAR* plist) {
    if (ppavo == nullptr || plist == nullptr) return CORA_STATUS_INVAL;
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.\tReturning cstatus= %s...\n", pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    cora_status cstatus = CORA_STATUS_SUCCESS;
    ULONG offset = 0;
    for (;;) {
        const UCHAR* precord = plist + offset;
        const ULONG next = pm_next_offload(plist, offset);
        pavo_ioctl_completion callback = next == 0 ? pavo_add_protocol_offload_complete : nullptr;
        switch (pm_u32(precord, PAVO_PROTO_OFFLOAD_TYPE_OFFSET)) {
            case PAVO_OFFLOAD_TYPE_ARP:
                PAVO_LOG_I("Adding IPv4ARP Offload with CORA...\n");
                cstatus = pavo_add_wol_proto_offload(ppriv, precord, callback);
                PAVO_LOG_I("pavo_add_wol_proto_offload() returned cstatus= %s\n", pavo_cora_status_name(cstatus));
                break;
            case PAVO_OFFLOAD_TYPE_NS:
                PAVO_LOG_I("Adding IPv6NS Offload with CORA...\n");
                cstatus = pavo_add_wol_proto_offload(ppriv, precord, callback);
                PAVO_LOG_I("pavo_add_wol_proto_offload() returned cstatus= %s\n", pavo_cora_status_name(cstatus));
                break;
            case PAVO_OFFLOAD_TYPE_RSN_REKEY: {
                PAVO_LOG_I("Adding RSM Rekey Offload with CORA...\n");
                // The firmware rekey data packs KCK at 0, KEK at 16 and the 8-byte replay counter
                // at 32.
                UCHAR rekey[PAVO_REKEY_DATA_SIZE] = {};
                pavo_memcpy(rekey, precord + PAVO_OFFLOAD_KCK, PAVO_KEY_SIZE);
                pavo_memcpy(rekey + PAVO_KEY_SIZE, precord + PAVO_OFFLOAD_KEK, PAVO_KEY_SIZE);
                pavo_memcpy(rekey + 2 * PAVO_KEY_SIZE, precord + PAVO_OFFLOAD_REPLAY_COUNTER, 8);
                cstatus = pavo_set_rsn_rekey_offload(ppriv, rekey, callback);
                pavo_memset(rekey, 0, sizeof(rekey));  // key material does not outlive the request
                PAVO_LOG_I("pavo_api::pavo_set_rsn_rekey_offload() returned cstatus= %s\n",
                           pavo_cora_status_name(cstatus));
                break;
            }
            default:
                cstatus = CORA_STATUS_NOSUPPORT;
                break;
        }
        // Pending counts as progress and the walk continues; any other non-success status stops it
        // and is returned.
        if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
            PAVO_LOG_E("Unable to send Protocol offload to cora [cstatus= %s].  \n", pavo_cora_status_name(cstatus));
            break;
        }
        if (next == 0) break;
        offset = next;
    }
    return cstatus;
}

// The MIB is written before the firmware is touched; if storing fails, nothing is sent and the
// mapped failure is returned.
PAVO_OID_HANDLER(set_pm_add_protocol_offload) {
    (void)pbytes_used, (void)pbytes_needed;
    const auto* plist = static_cast<const UCHAR*>(pbuffer);
    PAVO_LOG_I("OID_PM_ADD_PROTOCOL_OFFLOAD adding Protocol offload Type= %s\n",
               pm_offload_type_name(pm_u32(plist, PAVO_PROTO_OFFLOAD_TYPE_OFFSET)));
    // A list whose next record would leave the buffer (or loop back) is refused before anything is stored.
    if (!pm_offload_list_is_sound(plist, length)) {
        PAVO_LOG_E("Protocol offload list leaves the buffer.  Returning nstatus= %s\n",
                   pavo_ndis_status_name(NDIS_STATUS_INVALID_DATA));
        return NDIS_STATUS_INVALID_DATA;
    }
    cora_status cstatus = pavo_set_protocol_offload_MIB(ppavo, plist, port);
    PAVO_LOG_I("pavo_set_protocol_offload_MIB() returned with cstatus= %s\n", pavo_cora_status_name(cstatus));
    if (cstatus != CORA_STATUS_SUCCESS) return pavo_cora_to_ndis_status(cstatus);
    // The CORA status, often pending because the last request carries the completion, is passed to
    // NDIS mapped; the completion handler then finishes the OID.
    cstatus = pavo_set_protocol_offload_CORA(ppavo, plist);
    PAVO_LOG_I("pavo_set_protocol_offload_CORA() returned with cstatus= %s\n", pavo_cora_status_name(cstatus));
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        PAVO_LOG_E("Cannot pavo_set_protocol_offload_mib cstatus= %s\n", pavo_cora_status_name(cstatus));
    }
    return pavo_cora_to_ndis_status(cstatus);
}

PAVO_OID_HANDLER(set_pm_remove_protocol_offload) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    // The offload id is the first ULONG of the buffer. If it equals the stored rekey id, the
    // firmware removal is asynchronous; otherwise the ARP and NS entries are cleared directly.
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) return pm_no_station();
    const ULONG id = pm_u32(pbuffer, 0);
    ULONG rekey_id = 0;
    cora_status cstatus = pm_read_rekey_id(ppavo, port, &rekey_id);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to get Protocol offload list from MIB [cstatus= %s].  \n", pavo_cora_status_name(cstatus));
        return pavo_cora_to_ndis_status(cstatus);
    }
    PAVO_LOG_E("Remove_pm_protocol_offload: id = 0x%x, mib_id = 0x%x\n", static_cast<unsigned>(id),
               static_cast<unsigned>(rekey_id));
    if (id == rekey_id) {
        // The completion handler finishes the OID, so pending is returned to NDIS as pending.
        cstatus = pavo_set_proto_offload_params(ppriv, id, pavo_remove_protocol_offload_complete);
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
            PAVO_LOG_E("Failure in removing protocol offload in FW! cstatus= %s returning nstatus= %s\n",
                       pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
        }
        return nstatus;
    }
    // The ARP entry is tried first; the NS table is searched only when the ARP removal does not
    // succeed. If neither holds the id, the OID fails.
    cstatus = MIB::remove_dot11_arp_offload(ppavo, id, port);
    if (cstatus != CORA_STATUS_SUCCESS) cstatus = MIB::remove_dot11_ns_offload(ppavo, id, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to delete protoco offload from MIB [cstatus= %s]\n", pavo_cora_status_name(cstatus));
        return NDIS_STATUS_FAILURE;
    }
    // MEF filters for offloads are tagged by setting PAVO_MEF_OFFLOAD_ID_BIT on the offload id, so
    // the same tag finds the filters to remove for that offload.
    const ULONG pattern_id = id | PAVO_MEF_OFFLOAD_ID_BIT;
    PAVO_LOG_I("Setting Pattern ID as :0x%x for PROTOCOL_OFFLOAD\n", static_cast<unsigned>(pattern_id));
    return pavo_cora_to_ndis_status(remove_mef(ppavo, pattern_id));
}

// The record goes into the OID's buffer, which the handler checked holds 240 bytes; only the type, priority, id
// and replay counter are answered (the keys are not handed back).
cora_status pavo_get_protocol_offload_complete(pavo_adapter* ppavo, ULONG /*bss_index*/, cora_status /*cstatus*/,
                                               PVOID presult, ULONG /*result_len*/, PVOID /*context*/) {
    PAVO_ASSERT_TEXT(pavo_pending_oid_read(ppavo).oid == OID_PM_GET_PROTOCOL_OFFLOAD,
                     "ppavo->pending_oid.oid == OID_PM_GET_PROTOCOL_OFFLOAD");
    // Without a result buffer the pending OID is completed with failure, and INVAL goes back to
    // the firmware layer.
    if (presult == nullptr) {
        PAVO_LOG_E("*** Invalid offload [get] output buffer.  Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        pavo_ndis_complete_pending_oid(ppavo, NDIS_STATUS_FAILURE);
        return CORA_STATUS_INVAL;
    }
    auto* precord = static_cast<UCHAR*>(presult);
    // The record answered is built fresh: header revision 1 with the record size, normal priority,
    // the rekey type, the id from the MIB and the adapter's replay counter.
    pavo_memset(precord, 0, PAVO_PROTO_OFFLOAD_SIZE);
    precord[0] = PAVO_NDIS_OBJECT_TYPE_DEFAULT;
    precord[1] = 1;
    precord[2] = static_cast<UCHAR>(PAVO_PROTO_OFFLOAD_SIZE);
    pm_put_u32(precord, PAVO_OFFLOAD_PRIORITY, PAVO_OFFLOAD_PRIORITY_NORMAL);
    pm_put_u32(precord, PAVO_PROTO_OFFLOAD_TYPE_OFFSET, PAVO_OFFLOAD_TYPE_RSN_REKEY);
    ULONG rekey_id = 0;
    // The port comes from the pending OID. If the MIB read fails the id stays 0 and is still
    // written, and the OID still completes with success.
    const cora_status cstatus = pm_read_rekey_id(ppavo, pavo_pending_oid_read(ppavo).port, &rekey_id);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to get Protocol offload list from MIB [cstatus= %s].  \n", pavo_cora_status_name(cstatus));
    }
    pm_put_u32(precord, PAVO_PROTO_OFFLOAD_ID_OFFSET, rekey_id);
    pavo_memcpy(precord + PAVO_OFFLOAD_REPLAY_COUNTER, &ppavo->replay_counter, sizeof(ppavo->replay_counter));
    PAVO_LOG_E("Oid complete get proto offload replay counter = 0x%x\n", static_cast<unsigned>(ppavo->replay_counter));
    PAVO_LOG_I("Returning nstatus= %s in Host_FW command OID complete handler\n",
               pavo_ndis_status_name(NDIS_STATUS_SUCCESS));
    NDIS_OID_REQUEST* prequest = pavo_pending_oid_read(ppavo).request;
    // For method requests the byte counts are set here, since the handler returned before the data
    // existed: 4 bytes of input read, one full record written.
    if (prequest != nullptr && prequest->RequestType == NdisRequestMethod) {
        prequest->DATA.METHOD_INFORMATION.BytesRead = 4;
        prequest->DATA.METHOD_INFORMATION.BytesWritten = PAVO_PROTO_OFFLOAD_SIZE;
    }
    PAVO_LOG_I("Bytes Written to Oid's Information buffer: %d\n", static_cast<int>(PAVO_PROTO_OFFLOAD_SIZE));
    const cora_status result = pavo_ndis_complete_pending_oid(ppavo, NDIS_STATUS_SUCCESS);
    if (result != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot complete OID_PM_GET_PROTOCOL_OFFLOAD OID [cstatus = %s]", pavo_cora_status_name(result));
    }
    return CORA_STATUS_SUCCESS;
}

// Answers a protocol offload query by id. The stored rekey offload is fetched from firmware
// asynchronously; ARP and NS records are copied directly from the MIB.
PAVO_OID_METHOD_HANDLER(method_pm_get_protocol_offload) {
    (void)method_id;
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) return pm_no_station();
    // The input is one ULONG id; with less than 4 bytes the caller is told to send 4.
    if (input_length < 4) {
        *pbytes_needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const ULONG id = pm_u32(pbuffer, 0);
    ULONG rekey_id = 0;
    cora_status cstatus = pm_read_rekey_id(ppavo, port, &rekey_id);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to get Protocol offload list from MIB [cstatus= %s]\n", pavo_cora_status_name(cstatus));
        return pavo_cora_to_ndis_status(cstatus);
    }
    *pbytes_read = 4;
    *pbytes_needed = PAVO_PROTO_OFFLOAD_SIZE;
    if (output_length < PAVO_PROTO_OFFLOAD_SIZE) return NDIS_STATUS_BUFFER_OVERFLOW;
    if (id == rekey_id) {
        // The same buffer that carried the id receives the firmware result; the output length
        // check above guarantees it can hold a full record.
        auto& result = *reinterpret_cast<UCHAR(*)[PAVO_REKEY_DATA_SIZE]>(pbuffer);
        cstatus = pavo_get_proto_offload_params(ppriv, result, pavo_get_protocol_offload_complete);
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
            PAVO_LOG_E("Failure in getting protocol offload from FW! cstatus= %s returning nstatus= %s\n",
                       pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
        }
        return nstatus;
    }
    pavo_mib_offload_entry* parp = nullptr;
    pavo_mib_ns_offload* pns = nullptr;
    cstatus = pavo_alloc_memory(sizeof(*parp), &parp, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    // The NS buffer is allocated only if the ARP one was; whichever was allocated is freed at the
    // end.
    if (cstatus == CORA_STATUS_SUCCESS) cstatus = pavo_alloc_memory(sizeof(*pns), &pns, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    NDIS_STATUS nstatus = NDIS_STATUS_FAILURE;
    const UCHAR* pfound = nullptr;
    if (cstatus != CORA_STATUS_SUCCESS) {
        nstatus = pavo_cora_to_ndis_status(cstatus);
    } else {
        cstatus = MIB::get_dot11_arp_offload(ppavo, parp, port);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Failed to read IPv4 ARP offload MIB...cstatus=%s!\n", pavo_cora_status_name(cstatus));
        } else if (pm_u32(parp->bytes, PAVO_PROTO_OFFLOAD_ID_OFFSET) == id && (parp->bytes[2] | parp->bytes[3]) != 0) {
            PAVO_LOG_I("Found a match in IPv4 ARP offload MIB...\n ");
            pfound = parp->bytes;
        }
        if (pfound == nullptr) {
            cstatus = MIB::get_dot11_ns_offload(ppavo, pns, port);
            if (cstatus != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("Failed to read IPv6 NS offload MIB...cstatus=%s!\n", pavo_cora_status_name(cstatus));
            } else {
                for (const pavo_mib_offload_entry& entry : pns->entries) {
                    if (pm_u32(entry.bytes, PAVO_PROTO_OFFLOAD_ID_OFFSET) == id &&
                        (entry.bytes[2] | entry.bytes[3]) != 0) {
                        PAVO_LOG_I("Found a match in IPv6 NS offload MIB...\n ");
                        pfound = entry.bytes;
                        break;
                    }
                }
            }
        }
        if (pfound != nullptr) {
            pavo_memcpy(pbuffer, pfound, PAVO_PROTO_OFFLOAD_SIZE);
            // The stored copy keeps the next offset it had when added; clearing it makes the
            // answer a single-record list.
            pm_put_u32(pbuffer, PAVO_PROTO_OFFLOAD_NEXT_OFFSET, 0);
            *pbytes_written = PAVO_PROTO_OFFLOAD_SIZE;
            nstatus = NDIS_STATUS_SUCCESS;
        } else {
            PAVO_LOG_I("Found no match for inquired protocol ID=%d...\n", static_cast<int>(id));
        }
    }
    if (parp != nullptr) pavo_free_memory(parp);
    if (pns != nullptr) pavo_free_memory(pns);
    return nstatus;
}

// --- Network list offload and packet coalescing ----------------------------------------------------------------------

namespace {

constexpr ULONG PAVO_NLO_LIST_FIXED = 24;
constexpr ULONG PAVO_NLO_LIST_ENTRY = 76;
constexpr ULONG PAVO_RX_FILTER_FIXED = 44;
constexpr ULONG PAVO_RX_FILTER_FIELD = 56;
constexpr ULONG PAVO_RX_FILTER_COALESCING = 2;

}  // namespace

// Checks the network offload list before it is used: the entry count, the buffer length for that
// count, and each entry's SSID length and first channel hint. It reports the bytes read or needed.
NDIS_STATUS validate_offload_network_list_request(pavo_adapter* ppavo, const UCHAR* pbuffer, ULONG length,
                                                  ULONG* pbytes_read, ULONG* pbytes_needed) {
    (void)ppavo;
    const ULONG count = pm_u32(pbuffer, 20);
    // Checking the count first bounds the multiplication below, so the needed length cannot wrap.
    if (count > PAVO_NLO_MAX_NETWORKS) {
        PAVO_LOG_E("NLO OID has too many entries [%d > max= %d].  Returning nstatus= %s\n", static_cast<int>(count),
                   static_cast<int>(PAVO_NLO_MAX_NETWORKS), pavo_ndis_status_name(NDIS_STATUS_INVALID_LENGTH));
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // A 24-byte fixed part plus 76 bytes per network; for example, 3 networks need 24 + 228 = 252
    // bytes.
    const ULONG needed = PAVO_NLO_LIST_FIXED + PAVO_NLO_LIST_ENTRY * count;
    if (length < needed) {
        *pbytes_needed = needed;
        PAVO_LOG_E("Cannot validate info buffer for NLO list.  Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_INVALID_LENGTH));
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *pbytes_read = needed;
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR* pentry = pbuffer + PAVO_NLO_LIST_FIXED + i * PAVO_NLO_LIST_ENTRY;
        const ULONG ssid_len = pm_u32(pentry, 0);
        // The SSID length at entry offset 0 must be 1 to 32; the check refuses zero and anything
        // longer.
        if (ssid_len == 0 || ssid_len > 32) {
            PAVO_LOG_E("SSID of zero length not accepted.  Returning nstatus= %s\n",
                       pavo_ndis_status_name(NDIS_STATUS_INVALID_DATA));
            return NDIS_STATUS_INVALID_DATA;
        }
        // The first channel hint, at entry offset 48, must be non-zero.
        if (pm_u32(pentry, 48) == 0) {
            PAVO_LOG_E("First Channel Hint should not be zero.  Returning nstatus= %s\n",
                       pavo_ndis_status_name(NDIS_STATUS_INVALID_DATA));
            return NDIS_STATUS_INVALID_DATA;
        }
    }
    PAVO_LOG_I(" validate_offload_network_list_request exit \n");
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(set_dot11_offload_network_list) {
    // Unlike the PM handlers, this uses the station bound to the OID's port, and only a STA-type
    // port is accepted.
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr || ppriv->bss_type != PAVO_BSS_TYPE_STA) {
        PAVO_LOG_E("OID_DOT11_OFFLOAD_NETWORK_LIST is only supported on STA port.  Returning nstatus= %s\n",
                   pavo_ndis_status_name(NDIS_STATUS_NOT_SUPPORTED));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    const auto* prequest = static_cast<const UCHAR*>(pbuffer);
    // Any validation failure becomes a generic failure here, although pbytes_needed may already
    // hold the size needed.
    if (validate_offload_network_list_request(ppavo, prequest, length, pbytes_used, pbytes_needed) !=
        NDIS_STATUS_SUCCESS) {
        PAVO_LOG_I(" NLO Oid Validation failed \n");
        return NDIS_STATUS_FAILURE;
    }
    return pavo_cora_to_ndis_status(pavo_connect_set_nlo_list(ppriv, prequest));
}

PAVO_OID_METHOD_HANDLER(method_receive_filter_set_filter) {
    (void)method_id, (void)output_length, (void)pbytes_written, (void)pbytes_needed;
    if (pbytes_read == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    const auto* pparams = static_cast<const UCHAR*>(pbuffer);
    // The filter count at offset 24 is read only when the fixed 44-byte part is present.
    const ULONG count = input_length >= PAVO_RX_FILTER_FIXED ? pm_u32(pparams, 24) : 0;
    // Dividing the spare length by the 56-byte field size avoids overflow. For example,
    // input_length 156 allows (156 - 44) / 56 = 2 fields, so a count of 3 is refused.
    if (input_length < PAVO_RX_FILTER_FIXED || count > (input_length - PAVO_RX_FILTER_FIXED) / PAVO_RX_FILTER_FIELD) {
        PAVO_LOG_E("Invalid length %d received for receive filter\n", static_cast<int>(input_length));
        return NDIS_STATUS_FAILURE;
    }
    // Only the coalescing filter type, value 2 at offset 8, is accepted.
    const ULONG type = pm_u32(pparams, 8);
    if (type != PAVO_RX_FILTER_COALESCING) {
        PAVO_LOG_E("Unsupported FilterType %d received for receive filter\n", static_cast<int>(type));
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) return NDIS_STATUS_FAILURE;
    *pbytes_read = input_length;
    return pavo_cora_to_ndis_status(set_coalesce_filter_cfg(ppriv, pparams, input_length));
}

PAVO_OID_HANDLER(set_receive_filter_clear) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    // A missing station or a removed device is answered with success, so a clear never fails the
    // OID in those cases.
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Invalid param \n");
        return NDIS_STATUS_SUCCESS;
    }
    if (pavo_removed(ppavo)) {
        PAVO_LOG_I("set_receive_filter_clear: received oid when h/w surpirse removed marking as success \n");
        return NDIS_STATUS_SUCCESS;
    }
    const cora_status cstatus = pavo_connect_clear_coalesce_filter(ppriv, static_cast<const UCHAR*>(pbuffer));
    // Only a pending result is passed on; every other status, failure included, is reported to
    // NDIS as success.
    return cstatus == CORA_STATUS_PENDING ? NDIS_STATUS_PENDING : NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(query_packet_coalescing_filter_match_count) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    // On failure the count stays 0, and those zero bytes are still copied into the buffer before
    // the mapped status is returned.
    ULONG64 count = 0;
    const cora_status cstatus = pavo_connect_get_coalesced_count(ppavo, port, &count);
    pavo_memcpy(pbuffer, &count, sizeof(count));
    const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
    PAVO_LOG_I("returning status: %s\n", pavo_ndis_status_name(nstatus));
    return nstatus;
}
