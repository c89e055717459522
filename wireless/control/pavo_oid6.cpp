// pavo_oid6: the OID handlers of the dispatch table; scan, BSS-list and PHY rows here, the rest answer NOT_SUPPORTED.
#include "control/pavo_oid6.h"

#include "control/pavo_api.h"
#include "control/pavo_mib.h"
#include "control/pavo_miniport.h"
#include "control/pavo_oid.h"
#include "control/pavo_oid_complete.h"
#include "core/cora_records.h"
#include "core/wlan_scan.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_ndis6.h"
#include "frame/pavo_rx.h"
#include "frame/pavo_shim.h"
#include "platform/dot11.h"
#include "platform/dot11_status.h"
#include "platform/ndis_driver.h"
#include "platform/ndis_status.h"
#include "platform/time.h"
#include "roles/pavo_ap.h"
#include "roles/pavo_connect.h"
#include "roles/pavo_wfd.h"

// A handler that only answers.
#define PAVO_OID_ANSWER(name, nstatus)                                                             \
    PAVO_OID_HANDLER(name) {                                                                       \
        (void)ppavo, (void)port, (void)pbuffer, (void)length, (void)pbytes_used, (void)pbytes_needed; \
        return nstatus;                                                                            \
    }

// Serves rows that have nothing to do but accept. It returns success without touching the buffer
// or either byte count, so *pbytes_used and *pbytes_needed keep whatever values the dispatcher set
// before the call.
PAVO_OID_ANSWER(oid_success_handler, NDIS_STATUS_SUCCESS)

// Rows stay in the supported list while their handlers are not built; NDIS hears NOT_SUPPORTED until then.
#define PAVO_OID_LATER(name) PAVO_OID_ANSWER(name, NDIS_STATUS_NOT_SUPPORTED)
#define PAVO_OID_METHOD_LATER(name)                                                                  \
    PAVO_OID_METHOD_HANDLER(name) {                                                                  \
        (void)ppavo, (void)port, (void)method_id, (void)pbuffer, (void)input_length, (void)output_length; \
        (void)pbytes_written, (void)pbytes_read, (void)pbytes_needed;                                \
        return NDIS_STATUS_NOT_SUPPORTED;                                                            \
    }


// --- scan, BSS list, PHY, rate, channel and regulatory rows --------------------------------------------------------
// The handlers run in the NDIS OID context, one OID at a time. Fixed-size rows arrive with the buffer checked and
// the byte count preset by the dispatcher; the variable rows check their own sizes.

namespace {

// Scan request (DOT11_SCAN_REQUEST_V2): fixed part, then the variable part the offsets count from.
constexpr ULONG SCAN_REQ_BSS_TYPE = 0;
// The scan-type word also carries SCAN_FORCED in its top bit. Every reader in this file masks that
// bit off before comparing the type, so a forced active scan (0x80000001) passes as active.
constexpr ULONG SCAN_REQ_SCAN_TYPE = 12;
// This offset and SCAN_REQ_IE_OFFSET count from SCAN_REQ_VARIABLE, not from the start of the
// request. That is why the validator measures the room left for them as length - 56.
constexpr ULONG SCAN_REQ_SSID_OFFSET = 20;
// The number of 36-byte SSID records at the SSID offset. The validator refuses 0, and refuses
// anything above PAVO_SCAN_REQUEST_SSIDS.
constexpr ULONG SCAN_REQ_SSID_COUNT = 24;
// An element block of zero length is not bounds-checked, so its offset may hold anything. When the
// length is nonzero, the validator checks that offset + length fits in the variable part.
constexpr ULONG SCAN_REQ_IE_OFFSET = 48;
constexpr ULONG SCAN_REQ_IE_LENGTH = 52;
// The size of the fixed part. A request shorter than this fails validation with
// NDIS_STATUS_FAILURE before any field is read.
constexpr ULONG SCAN_REQ_VARIABLE = 56;
// Each SSID record is a 4-byte length followed by the SSID bytes. The validator reads the length
// at record offset 0 and copies all 36 bytes into the kept list.
constexpr ULONG SCAN_REQ_SSID_RECORD = 36;
// A forced scan skips two refusals in set_dot11_scan_request: the one while WFD discovery is
// pending, and the one for a general scan while some port is connected.
constexpr ULONG SCAN_FORCED = 0x80000000;
// The validator accepts only these three BSS types. Any other value answers
// NDIS_STATUS_NOT_SUPPORTED.
constexpr ULONG BSS_TYPE_INFRASTRUCTURE = 1;
constexpr ULONG BSS_TYPE_INDEPENDENT = 2;
constexpr ULONG BSS_TYPE_ANY = 3;
// pavo_scan_issue turns the auto type, like the active one, into an active scan. Only passive
// stays passive.
constexpr ULONG SCAN_TYPE_ACTIVE = 1;
constexpr ULONG SCAN_TYPE_PASSIVE = 2;
constexpr ULONG SCAN_TYPE_AUTO = 3;

// The kept copy of a scan request: its length, then the request from this offset.
constexpr ULONG SCAN_COPY_DATA = 8;

// DOT11_BYTE_ARRAY of the BSS list and its DOT11_BSS_ENTRY records.
constexpr ULONG BYTE_ARRAY_HEADER = 12;
// Byte 4 of the list holds the count of entry bytes written, and byte 8 the bytes all entries
// would need. Entries start at byte 12, after the object header and both counts.
constexpr ULONG BYTE_ARRAY_NUMBER = 4;
constexpr ULONG BYTE_ARRAY_TOTAL = 8;
// Room for the object header and the two counts with some spare. A smaller output buffer gets
// NDIS_STATUS_BUFFER_OVERFLOW, and bytes needed is set to 16.
constexpr ULONG BSS_LIST_MIN_OUTPUT = 16;
// Reported as bytes read by every enumeration that reaches the end of method_dot11_enum_bss_list.
constexpr ULONG BSS_LIST_BYTES_READ = 3;
// Each entry is 64 fixed bytes followed immediately by its element bytes. With 200 element bytes,
// an entry takes 264 bytes of the output.
constexpr ULONG BSS_ENTRY_FIXED = 64;
constexpr ULONG BSS_ENTRY_PHY_ID = 0;
constexpr ULONG BSS_ENTRY_CENTER_FREQ = 4;
constexpr ULONG BSS_ENTRY_BSSID = 16;
constexpr ULONG BSS_ENTRY_BSS_TYPE = 24;
// The descriptor keeps the RSSI as a positive magnitude. pavo_fill_bss_entry negates it before
// storing it here, so a stored 60 is written as -60.
constexpr ULONG BSS_ENTRY_RSSI = 28;
constexpr ULONG BSS_ENTRY_LINK_QUALITY = 32;
// A single byte, set to 1 for every entry written. Bytes 37 and 38-39 hold the pad and the beacon
// period.
constexpr ULONG BSS_ENTRY_IN_REG_DOMAIN = 36;
constexpr ULONG BSS_ENTRY_BEACON_PERIOD = 38;
constexpr ULONG BSS_ENTRY_TIMESTAMP = 40;
// The host time of this query (KeQuerySystemTime), not the time the beacon arrived.
constexpr ULONG BSS_ENTRY_HOST_TIMESTAMP = 48;
constexpr ULONG BSS_ENTRY_CAPABILITY = 56;
// The element length written here is the size reported by pavo_get_saved_ies_size, and the element
// copy must produce exactly that many bytes.
constexpr ULONG BSS_ENTRY_IE_LENGTH = 60;

// PHY id lists, rate sets, the mapping table and the plain lists.
constexpr UCHAR OBJECT_REVISION_1 = 1;
// The object-header Size used for the PHY id lists. method_dot11_enum_bss_list writes the same
// value into the header of the BSS list.
constexpr USHORT PHY_ID_LIST_HEADER_SIZE = 16;
// In a desired PHY list this id must stand alone. A list of two or more entries that contains it
// is refused with NDIS_STATUS_INVALID_DATA.
constexpr ULONG PHY_ID_ANY = 0xFFFFFFFF;
// Plain lists have no object header: the number of entries at 0, the total at 4, and 4-byte values
// from 8.
constexpr ULONG LIST_NUMBER = 0;
constexpr ULONG LIST_TOTAL = 4;
constexpr ULONG LIST_FIXED = 8;
// The rate set carries its length as a u32 at 0, followed by up to PAVO_MIB_MAX_RATES rate bytes
// from offset 4.
constexpr ULONG RATE_SET_RATES = 4;
// The mapping-table answer is zeroed and headed with this size. Its 4-byte entries start at byte
// 8, so 126 entries end exactly at byte 512 (8 + 4 * 126).
constexpr USHORT RATE_TABLE_SIZE = 512;
// The count of mapping entries written, summed over all PHYs.
constexpr ULONG RATE_TABLE_LENGTH = 4;
constexpr ULONG RATE_TABLE_ENTRIES = 8;
// Each mapping entry holds the index byte, the flags byte and a u16 value at entry offset 2.
constexpr ULONG RATE_TABLE_ENTRY = 4;
// Two 255-byte rate lists, back to back. The handler zeroes both and writes each rate into the
// same slot of each list.
constexpr ULONG DATA_RATES_VALUE_SIZE = 510;
// The second list starts here, so rate j lands at bytes j and 255 + j.
constexpr ULONG DATA_RATES_LIST = 255;
// set_dot11_current_channel refuses any channel above this value with
// NDIS_STATUS_INVALID_PARAMETER.
constexpr ULONG CHANNEL_MAX = 165;
// query_dot11_current_reg_domain returns this value for every port.
constexpr ULONG REG_DOMAIN_FCC = 0x10;

// query_dot11_supported_ofdm_frequency_list writes these values as u32 entries of a plain list, in
// this order.
constexpr ULONG OFDM_FREQUENCIES[] = {
    5040, 5060, 5080, 5170, 5180, 5190, 5200, 5210, 5220, 5230, 5240, 5260, 5280, 5300, 5320, 5500,
    5520, 5540, 5560, 5580, 5600, 5620, 5640, 5660, 5680, 5700, 5745, 5765, 5785, 5805, 5825,
};
// The answer needs 8 + 4 * 31 = 132 bytes.
constexpr ULONG OFDM_FREQUENCY_COUNT = sizeof(OFDM_FREQUENCIES) / sizeof(OFDM_FREQUENCIES[0]);
// Keeps the table's length tied to 31. Adding or removing a value fails the build until the assert
// changes too, which makes the new answer size visible.
static_assert(OFDM_FREQUENCY_COUNT == 31);

// One row of the regulatory-domain answer, written as two consecutive u32 values: index, then
// value.
struct pavo_reg_domain_entry {
    ULONG index;
    ULONG value;
};
// query_dot11_reg_domains_support_value writes these seven pairs in order, which needs 8 + 8 * 7 =
// 64 bytes.
constexpr pavo_reg_domain_entry REG_DOMAINS[] = {
    {0, 0x00}, {1, 0x10}, {2, 0x20}, {3, 0x30}, {4, 0x31}, {5, 0x32}, {6, 0x40},
};
constexpr ULONG REG_DOMAIN_COUNT = sizeof(REG_DOMAINS) / sizeof(REG_DOMAINS[0]);

// A byte view of an NDIS buffer, used for offset arithmetic on the untyped buffers the handlers
// receive.
UCHAR* pavo_bytes(PVOID pbuffer) { return static_cast<UCHAR*>(pbuffer); }

// Writes through memcpy so the field need not be aligned within the NDIS buffer. The value goes in
// host byte order.
void pavo_put_u16_at(PVOID pbuffer, ULONG offset, USHORT value) {
    __builtin_memcpy(pavo_bytes(pbuffer) + offset, &value, sizeof(value));
}
void pavo_put_u32_at(PVOID pbuffer, ULONG offset, ULONG value) {
    __builtin_memcpy(pavo_bytes(pbuffer) + offset, &value, sizeof(value));
}
// Reads a u32 through memcpy at any alignment. The value starts at 0, so a failed copy cannot
// leave it uninitialised.
ULONG pavo_get_u32_at(const void* pbuffer, ULONG offset) {
    ULONG value = 0;
    __builtin_memcpy(&value, static_cast<const UCHAR*>(pbuffer) + offset, sizeof(value));
    return value;
}

// The object header of the native 802.11 lists.
void pavo_put_object_header(PVOID pbuffer, USHORT size) {
    // Writes only Type, Revision and Size. The remaining bytes of the buffer stay as they were, so
    // callers that need the rest cleared zero it first.
    auto* pheader = static_cast<NDIS_OBJECT_HEADER*>(pbuffer);
    pheader->Type = NDIS_OBJECT_TYPE_DEFAULT;
    pheader->Revision = OBJECT_REVISION_1;
    pheader->Size = size;
}

// A failed MIB or core call: its NDIS form, logged with what could not be done.
NDIS_STATUS pavo_oid6_failed(const char* what, cora_status cstatus) {
    // Converts the core status once, so the logged NDIS status and the returned one are the same.
    // Callers that must report no bytes set *pbytes_used to 0 themselves before calling.
    const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
    PAVO_LOG_E("%s [cstatus= %s].  Returning nstatus= %s\n", what, pavo_cora_status_name(cstatus),
               pavo_ndis_status_name(nstatus));
    // Returns the converted status, so a handler can end a failed step with return
    // pavo_oid6_failed(...).
    return nstatus;
}

// A one-byte MIB setting answered as the OID's one byte; a failed read answers nothing. Runs in the OID context.
template <class Get>
NDIS_STATUS pavo_oid6_query_mib_byte(Get get, pavo_adapter* ppavo, NDIS_PORT_NUMBER port, PVOID pbuffer,
                                     ULONG* pbytes_used, const char* what) {
    // The getter receives the port, so each port reads its own copy of the setting.
    UCHAR value = 0;
    // The getter is called as get(ppavo, &value, port), so any MIB byte getter with that shape
    // fits. The helper serves the exclude-unencrypted, unicast-use-group, media-streaming and
    // hidden-network queries.
    const cora_status cstatus = get(ppavo, &value, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed(what, cstatus);
    }
    *pavo_bytes(pbuffer) = value;
    return NDIS_STATUS_SUCCESS;
}

// Whether [offset, offset + length) lies inside a block of `room` bytes, counted without wrapping.
bool pavo_block_inside(ULONG offset, ULONG64 length, ULONG room) {
    // Both tests together stop wrapping. With offset 10, length 20 and room 25, the first test
    // passes, but 20 > 25 - 10 = 15 fails. An offset past room fails the first test before room -
    // offset could underflow.
    return offset <= room && length <= static_cast<ULONG64>(room - offset);
}

// Success while the station's radio is on; a request refused for the radio names itself in the log.
NDIS_STATUS pavo_radio_on_status(pavo_priv* ppriv, const char* request) {
    UCHAR radio = 0;
    // Only the radio flag is wanted, so the two other outputs are passed as null.
    const cora_status cstatus = pavo_get_radio(ppriv, &radio, nullptr, nullptr);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("pavo_api::pavo_get_radio Failed! cstatus= %s \n", pavo_cora_status_name(cstatus));
        // A failed radio read returns the converted core status, not the power-state refusal.
        return pavo_cora_to_ndis_status(cstatus);
    }
    // Any value other than 1 counts as off, and the request is refused with
    // NDIS_STATUS_DOT11_POWER_STATE_INVALID. The caller's text is spliced into the log line.
    if (radio != 1) {
        PAVO_LOG_E("All PHYs are turned OFF returning %s nstatus= %s\n", request,
                   pavo_ndis_status_name(NDIS_STATUS_DOT11_POWER_STATE_INVALID));
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    }
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

// --- scan request ------------------------------------------------------------------------------------------------

NDIS_STATUS pavo_validate_scan_request(pavo_adapter* ppavo, const UCHAR* prequest, ULONG length,
                                       pavo_scan_ssid_list* plist) {
    // Scans run on interface 0. Without its private record, the request fails before any field is
    // read.
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    // Covers null inputs and requests shorter than the fixed part, which would otherwise be read
    // past their end.
    if (ppriv == nullptr || prequest == nullptr || plist == nullptr || length < SCAN_REQ_VARIABLE) {
        return NDIS_STATUS_FAILURE;
    }
    // The radio is checked before the request's content. A well-formed request with the radio off
    // still answers the power-state refusal.
    const NDIS_STATUS radio_status = pavo_radio_on_status(ppriv, "scan requestwith");
    if (radio_status != NDIS_STATUS_SUCCESS) return radio_status;
    // The BSS type is the u32 at offset 0 of the request.
    const ULONG bss_type = pavo_get_u32_at(prequest, SCAN_REQ_BSS_TYPE);
    if (bss_type != BSS_TYPE_INFRASTRUCTURE && bss_type != BSS_TYPE_INDEPENDENT && bss_type != BSS_TYPE_ANY) {
        PAVO_LOG_E("Invalid dot11BSSType= %d in scan request. Returning nstatus= %s\n", static_cast<int>(bss_type),
                   pavo_ndis_status_name(NDIS_STATUS_NOT_SUPPORTED));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    // Masks the forced bit so a forced scan is judged by its plain type.
    const ULONG scan_type = pavo_get_u32_at(prequest, SCAN_REQ_SCAN_TYPE) & ~SCAN_FORCED;
    if (scan_type != SCAN_TYPE_ACTIVE && scan_type != SCAN_TYPE_PASSIVE && scan_type != SCAN_TYPE_AUTO) {
        PAVO_LOG_E("Invalid dot11ScanType= %d in scan request. Returning nstatus= %s\n", static_cast<int>(scan_type),
                   pavo_ndis_status_name(NDIS_STATUS_NOT_SUPPORTED));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    // Zero SSIDs is refused outright.
    const ULONG ssid_count = pavo_get_u32_at(prequest, SCAN_REQ_SSID_COUNT);
    if (ssid_count == 0) {
        PAVO_LOG_E("Validation error.  uNumOfdot11SSIDs = 0 on Scan request.  Returning nstatus= %s\n",
                   pavo_ndis_status_name(NDIS_STATUS_INVALID_DATA));
        return NDIS_STATUS_INVALID_DATA;
    }
    // This bound caps how many records the copy loop below walks, so it also limits how many slots
    // of the list can be filled.
    if (ssid_count > PAVO_SCAN_REQUEST_SSIDS) {
        PAVO_LOG_E("Validation error (uNumOfdot11SSIDs= %d). Returning nstatus=%s\n", static_cast<int>(ssid_count),
                   pavo_ndis_status_name(NDIS_STATUS_INVALID_LENGTH));
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // The SSID list and the elements must lie inside the request.
    const ULONG room = length - SCAN_REQ_VARIABLE;
    // Both offsets are relative to the start of the variable part. With a length of 128, room is
    // 72. Two SSID records at offset 0 need 72 bytes and fit; three would need 108 and fail.
    const ULONG ssid_offset = pavo_get_u32_at(prequest, SCAN_REQ_SSID_OFFSET);
    const ULONG ie_offset = pavo_get_u32_at(prequest, SCAN_REQ_IE_OFFSET);
    const ULONG ie_length = pavo_get_u32_at(prequest, SCAN_REQ_IE_LENGTH);
    // The record count is multiplied in 64 bits, so a huge count cannot wrap into a small product
    // that would pass the check.
    if (!pavo_block_inside(ssid_offset, static_cast<ULONG64>(SCAN_REQ_SSID_RECORD) * ssid_count, room) ||
        (ie_length != 0 && !pavo_block_inside(ie_offset, ie_length, room))) {
        PAVO_LOG_E("Scan request blocks outside the buffer [ length= %d ]. Returning nstatus= %s\n",
                   static_cast<int>(length), pavo_ndis_status_name(NDIS_STATUS_INVALID_LENGTH));
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *plist = pavo_scan_ssid_list{};
    // The first SSID record, now known to lie inside the request.
    const UCHAR* pssids = prequest + SCAN_REQ_VARIABLE + ssid_offset;
    // The list is built in a local and copied out only on success. Any refusal inside the loop
    // leaves *plist as the empty list set just above.
    pavo_scan_ssid_list list{};
    // Empty SSIDs are skipped. A request of three records whose second is empty yields count 2,
    // holding the first and the third.
    for (ULONG i = 0; i < ssid_count; ++i) {
        const UCHAR* precord = pssids + i * SCAN_REQ_SSID_RECORD;
        const ULONG ssid_length = pavo_get_u32_at(precord, 0);
        // One SSID longer than DOT11_SSID_MAX_LENGTH refuses the whole request, even if the others
        // are well formed.
        if (ssid_length > DOT11_SSID_MAX_LENGTH) {
            PAVO_LOG_E("Found SSID with invalid length= %dt in Scan request. Returning nstatus= %s\n",
                       static_cast<int>(ssid_length), pavo_ndis_status_name(NDIS_STATUS_INVALID_LENGTH));
            return NDIS_STATUS_INVALID_LENGTH;
        }
        // Named SSIDs go to consecutive slots, so the builder, which reads the first `count` slots, sees them all.
        if (ssid_length == 0) continue;
        // Copies the whole 36-byte record, length word included, into the next free slot.
        __builtin_memcpy(&list.ssids[list.count], precord, SCAN_REQ_SSID_RECORD);
        ++list.count;
    }
    *plist = list;
    // Success leaves *plist holding only the named SSIDs. Its count is 0 when every record was
    // empty.
    return NDIS_STATUS_SUCCESS;
}

namespace {

// Issues the scan a validated request asks for, on the station interface.
cora_status pavo_scan_issue(pavo_priv* ppriv, const UCHAR* prequest, const pavo_scan_ssid_list& list) {
    // The request has already been validated, so the type is one of the three known values once
    // the forced bit is masked off.
    const ULONG scan_type = pavo_get_u32_at(prequest, SCAN_REQ_SCAN_TYPE) & ~SCAN_FORCED;
    // Passive stays passive. Active and auto both become active.
    const LONG kind = scan_type == SCAN_TYPE_PASSIVE ? static_cast<LONG>(SCAN_TYPE_PASSIVE)
                                                     : static_cast<LONG>(SCAN_TYPE_ACTIVE);
    // The combo argument is 1 only for a non-passive scan that names at least one SSID.
    const UCHAR combo = scan_type != SCAN_TYPE_PASSIVE && list.count != 0 ? 1 : 0;
    // No channel list is passed (null and 0). pavo_scan_complete_handler is the completion for a
    // scan that pends.
    return pavo_request_scan(ppriv, list.ssids, list.count, nullptr, 0, nullptr, kind, combo,
                             pavo_scan_complete_handler, nullptr);
}

}  // namespace

// Sends the request's element block to the firmware as a probe-request custom element, keeping a
// copy of the whole request. The completion then validates the copy again and issues the scan.
// *powned tells the caller whether the completion has taken over the scan's confirmation.
cora_status pavo_scan_set_custom_ie(pavo_adapter* ppavo, const UCHAR* prequest, ULONG length, bool* powned) {
    *powned = false;
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    // The offsets are read without new bounds checks. set_dot11_scan_request calls
    // pavo_validate_scan_request before this function.
    const ULONG ie_length = pavo_get_u32_at(prequest, SCAN_REQ_IE_LENGTH);
    const UCHAR* pie = prequest + SCAN_REQ_VARIABLE + pavo_get_u32_at(prequest, SCAN_REQ_IE_OFFSET);
    // A custom-IE slot holds 256 bytes.
    if (ie_length > PAVO_CUSTOM_IE_MAX_LEN) {
        PAVO_LOG_E("Scan IE of %d bytes does not fit a custom IE slot.  Returning status= %s\n",
                   static_cast<int>(ie_length), pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    UCHAR* pconfig = nullptr;
    // Holds the custom-element configuration sent to the firmware. It is freed on every path once
    // the ioctl call returns.
    cora_status cstatus = pavo_alloc_memory(PAVO_SCAN_IE_CONFIG_SIZE, &pconfig, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate memory for custome_ie. Returning status= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // The header of the configuration: the TLV type, then a TLV length covering the entry's fixed
    // part plus the element bytes, the probe-request mask, the element length, and later the slot
    // index.
    pavo_put_u16_at(pconfig, 0, PAVO_CUSTOM_IE_TLV);
    pavo_put_u16_at(pconfig, PAVO_CUSTOM_IE_TLV_LENGTH_AT, static_cast<USHORT>(ie_length + PAVO_CUSTOM_IE_ENTRY_FIXED));
    pavo_put_u16_at(pconfig, PAVO_CUSTOM_IE_MASK_AT, PAVO_PROBE_REQUEST_MASK);
    pavo_put_u16_at(pconfig, PAVO_CUSTOM_IE_LENGTH_AT, static_cast<USHORT>(ie_length));
    // The element bytes follow the header. ie_length is at most PAVO_CUSTOM_IE_MAX_LEN here.
    __builtin_memcpy(pconfig + PAVO_CUSTOM_IE_BYTES_AT, pie, ie_length);
    ULONG index = 0;
    // Reserves a custom-element slot for this BSS. A failure frees the configuration and returns
    // before anything reaches the firmware, with *powned still false.
    cstatus = pavo_alloc_custom_ie_index(ppavo, ppriv->bss_index, PAVO_PROBE_REQUEST_MASK,
                                         static_cast<USHORT>(ie_length), pie, &index);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get a custom IE slot. Returning status= %s\n", pavo_cora_status_name(cstatus));
        pavo_free_memory(pconfig);
        return cstatus;
    }
    // The slot index is written only after the slot has been reserved.
    pavo_put_u16_at(pconfig, PAVO_CUSTOM_IE_SLOT_AT, static_cast<USHORT>(index));
    UCHAR* pcopy = nullptr;
    // The copy is the request's length as a u32 followed by the request itself. A 100-byte request
    // needs 108 bytes.
    cstatus = pavo_alloc_memory(SCAN_COPY_DATA + length, &pcopy, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate memory for custome_ie. Returning status= %s\n", pavo_cora_status_name(cstatus));
        pavo_free_memory(pconfig);
        return cstatus;
    }
    pavo_put_u32_at(pcopy, 0, length);
    __builtin_memcpy(pcopy + SCAN_COPY_DATA, prequest, length);
    // The copy goes to the completion as its context. From here the completion is what frees it.
    cstatus = pavo_set_custom_ie_ioctl(ppriv, pconfig, PAVO_SCAN_IE_CONFIG_SIZE,
                                       set_dot11_scan_custom_ie_api_complete_handler, pcopy);
    // The configuration buffer is released whatever the ioctl returned.
    pavo_free_memory(pconfig);
    // From here the completion owns the copy and raises the scan confirmation: pended, or run now.
    *powned = true;
    // When the ioctl did not pend, its completion is called here with the ioctl's status. The copy
    // is then freed and the scan confirmed on this path too.
    if (cstatus != CORA_STATUS_PENDING) {
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("pavo_set_custom_ie_ioctl failed. Returning status= %s\n", pavo_cora_status_name(cstatus));
        }
        set_dot11_scan_custom_ie_api_complete_handler(ppavo, ppriv->bss_index, cstatus, nullptr, 0, pcopy);
    }
    // Returns the ioctl's status, not the scan's. PENDING means the completion will run later.
    return cstatus;
}

// Runs at up to DISPATCH: from the core's completion of the element set, or from the request when that did not pend.
// Frees the request's copy; every outcome but a pended scan is confirmed here.
cora_status set_dot11_scan_custom_ie_api_complete_handler(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus,
                                                          PVOID /*presult*/, ULONG /*result_len*/, PVOID context) {
    // The copy made by pavo_scan_set_custom_ie: the length at 0, the request from offset 8.
    auto* pcopy = static_cast<UCHAR*>(context);
    cora_status result = CORA_STATUS_SUCCESS;
    // A failed element set stops the scan. The failure is still confirmed below, once.
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Returning nstatus= %s in set_dot11_scan_custom_ie_api_complete_handler\n",
                   pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        result = CORA_STATUS_FAILURE;
    } else if (pcopy == nullptr) {
        result = CORA_STATUS_FAILURE;
    }
    NDIS_PORT_NUMBER port = 0;
    if (result == CORA_STATUS_SUCCESS) {
        // Looks up the station port. If none is found, no scan is issued and the failure is
        // confirmed.
        result = pavo_get_port_by_bss_type(ppavo, PAVO_BSS_TYPE_STA, &port);
        if (result != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Unable to get port number.  Returning status= %s\n", pavo_cora_status_name(result));
        }
    }
    pavo_scan_ssid_list list{};
    if (result == CORA_STATUS_SUCCESS) {
        const UCHAR* prequest = pcopy + SCAN_COPY_DATA;
        // The copy is validated again here. The radio may have been switched off since the OID
        // arrived, and validation also rebuilds the SSID list from the copy.
        const NDIS_STATUS nstatus = pavo_validate_scan_request(ppavo, prequest, pavo_get_u32_at(pcopy, 0), &list);
        if (nstatus != NDIS_STATUS_SUCCESS) {
            PAVO_LOG_E("Unable to validate NDIS Scan Request.  Returning nstatus= %s\n",
                       pavo_ndis_status_name(nstatus));
            result = pavo_ndis_to_cora_status(nstatus);
        } else {
            // Issued on interface 0, the same interface the validator checked.
            result = pavo_scan_issue(pavo_get_priv(ppavo, 0), prequest, list);
            // A busy scan engine means a scan is already running, so the request counts as served.
            if (result == CORA_STATUS_BUSY) {
                PAVO_LOG_I("Scan: Marking CORA_STATUS_BUSY to CORA_STATUS_SUCCESS cstatus= %s\n",
                           pavo_cora_status_name(result));
                result = CORA_STATUS_SUCCESS;
            } else if (result != CORA_STATUS_SUCCESS && result != CORA_STATUS_PENDING) {
                PAVO_LOG_E("scan_request failed [cstatus= %s]\n", pavo_cora_status_name(result));
            }
        }
    }
    // The copy is freed before confirming, so no path leaks it.
    if (pcopy != nullptr) pavo_free_memory(pcopy);
    // A pended scan confirms from its own completion; every other outcome confirms here, once.
    if (result != CORA_STATUS_PENDING) pavo_scan_complete_handler(ppavo, bss_index, result, nullptr, 0, nullptr);
    // The core always hears success from this completion. The real outcome travels through
    // pavo_scan_complete_handler.
    return CORA_STATUS_SUCCESS;
}

// Validates the scan request, refuses or skips it when other work or a connection makes a general
// scan pointless, then issues it directly or through the custom-element step. Each request leads
// to exactly one call of pavo_scan_complete_handler, from here or from a completion.
PAVO_OID_HANDLER(set_dot11_scan_request) {
    (void)port, (void)pbytes_used, (void)pbytes_needed;
    const auto* prequest = static_cast<const UCHAR*>(pbuffer);
    cora_status cstatus = CORA_STATUS_SUCCESS;
    // Set by pavo_scan_set_custom_ie once the custom-element completion owns the confirmation.
    // From then on this handler must not confirm.
    bool confirmed_elsewhere = false;
    pavo_scan_ssid_list list{};
    pavo_priv* ppriv = nullptr;
    NDIS_STATUS nstatus = NDIS_STATUS_SUCCESS;
    // In manufacturing mode no scan runs. cstatus stays success, and success is confirmed below.
    if (ppavo->reg.mfg_mode != 0) {
        PAVO_LOG_I("mfg mode, no scan...\n");
    } else if ((nstatus = pavo_validate_scan_request(ppavo, prequest, length, &list)) != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate NDIS Scan Request.  Returning nstatus= %s\n", pavo_ndis_status_name(nstatus));
        cstatus = pavo_ndis_to_cora_status(nstatus);
    } else if ((ppriv = pavo_get_priv(ppavo, 0)) == nullptr) {
        PAVO_LOG_E("Cannot get ppriv... Returning nstatus= %s.\n", pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        cstatus = CORA_STATUS_FAILURE;
    } else if ((pavo_get_u32_at(prequest, SCAN_REQ_SCAN_TYPE) & SCAN_FORCED) == 0 &&
               pavo_wfd_is_discover_pending(ppavo) != FALSE) {
        PAVO_LOG_I("WFD Discovery is going on, Don't scan\n");
    } else if ((pavo_get_u32_at(prequest, SCAN_REQ_SCAN_TYPE) & SCAN_FORCED) == 0 && list.count == 0 &&
               pavo_connect_any_port_connected(ppavo, 1) == CORA_STATUS_SUCCESS) {
        PAVO_LOG_I("=====>> NOT FORCED SCAN. Not performing General scan.\n");
    } else if (pavo_get_u32_at(prequest, SCAN_REQ_IE_LENGTH) == 0) {
        cstatus = pavo_scan_issue(ppriv, prequest, list);
    } else {
        // Elements present: the scan is issued from the custom-element completion once the
        // firmware has taken the elements.
        cstatus = pavo_scan_set_custom_ie(ppavo, prequest, length, &confirmed_elsewhere);
        if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
            PAVO_LOG_E("Unable to set custom IE [cstatus= %s]", pavo_cora_status_name(cstatus));
        }
    }
    // A busy scan engine means a scan is running; the element request's own status is what the OID reports.
    if (cstatus == CORA_STATUS_BUSY && !confirmed_elsewhere) {
        PAVO_LOG_I("Scan : Marking CORA_STATUS_BUSY status as CORA_STATUS_SUCCESS\n");
        cstatus = CORA_STATUS_SUCCESS;
    }
    // A pended scan confirms from its own completion, so the OID succeeds here without confirming.
    if (cstatus == CORA_STATUS_PENDING) return NDIS_STATUS_SUCCESS;
    nstatus = pavo_cora_to_ndis_status(cstatus);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("scan_request failed [cstatus= %s].  Returning nstatus= %s\n", pavo_cora_status_name(cstatus),
                   pavo_ndis_status_name(nstatus));
    }
    // Each scan request confirms exactly once: here unless the custom-IE completion already took it over.
    if (!confirmed_elsewhere) pavo_scan_complete_handler(ppavo, 0, cstatus, nullptr, 0, nullptr);
    // NDIS receives the converted status of the step that ran, success when a skip was taken.
    return nstatus;
}

// --- BSS list ------------------------------------------------------------------------------------------------------

namespace {

// Writes one DOT11_BSS_ENTRY for the descriptor at pentry (64 fixed bytes, then ie_size element bytes); false when
// its elements cannot be copied. Runs with the scan-table lock held.
bool pavo_fill_bss_entry(const bss_descriptor* pdesc, UCHAR* pentry, ULONG ie_size) {
    // Copies the saved elements first. When the copy fails or its size differs from ie_size,
    // nothing of the fixed part is written and the caller skips the entry without advancing its
    // offset.
    ULONG copied = 0;
    if (pavo_copy_saved_ies(pdesc, pentry + BSS_ENTRY_FIXED, &copied) != 0 || copied != ie_size) return false;
    // Every entry reports PHY id 0.
    pavo_put_u32_at(pentry, BSS_ENTRY_PHY_ID, 0);
    pavo_put_u32_at(pentry, BSS_ENTRY_CENTER_FREQ, pdesc->freq);
    __builtin_memcpy(pentry + BSS_ENTRY_BSSID, pdesc->bssid, sizeof(pdesc->bssid));
    // The descriptor's mode is translated to the NDIS BSS type.
    pavo_put_u32_at(pentry, BSS_ENTRY_BSS_TYPE, pavo_ndis_bss_type_of_mode(pdesc->bss_mode));
    // A stored magnitude of 60 becomes -60, and the same signed value feeds the link-quality
    // conversion.
    const LONG rssi = -static_cast<LONG>(pdesc->rssi);
    pavo_put_u32_at(pentry, BSS_ENTRY_RSSI, static_cast<ULONG>(rssi));
    const LONG quality = pavo_rssi_to_link_quality(rssi, static_cast<UCHAR>(pdesc->bss_band));
    // Only the low byte of the quality is kept in the u32 field.
    pavo_put_u32_at(pentry, BSS_ENTRY_LINK_QUALITY, static_cast<ULONG>(quality) & 0xFF);
    // Every entry written is marked as inside the regulatory domain.
    pentry[BSS_ENTRY_IN_REG_DOMAIN] = 1;
    pavo_put_u16_at(pentry, BSS_ENTRY_BEACON_PERIOD, pdesc->beacon_period);
    __builtin_memcpy(pentry + BSS_ENTRY_TIMESTAMP, pdesc->time_stamp, sizeof(pdesc->time_stamp));
    LARGE_INTEGER now{};
    // The host timestamp is taken per entry at the moment it is filled.
    KeQuerySystemTime(&now);
    __builtin_memcpy(pentry + BSS_ENTRY_HOST_TIMESTAMP, &now.QuadPart, sizeof(now.QuadPart));
    pavo_put_u16_at(pentry, BSS_ENTRY_CAPABILITY, pdesc->cap_info);
    pavo_put_u32_at(pentry, BSS_ENTRY_IE_LENGTH, ie_size);
    return true;
}

// The scan-table lock of the core: descriptors and their saved bodies change under it in the core's main process.
void* pavo_scan_table_lock(pavo_adapter* ppavo) {
    // Null when the adapter has no core. The callers then fail or go on without the lock, as each
    // one decides.
    auto* pcora = static_cast<cora_adapter*>(ppavo->pcora);
    return pcora != nullptr ? pcora->scan_table_lock : nullptr;
}

}  // namespace

// Takes the core's scan-table lock (raising to DISPATCH) while it copies the descriptors into the output.
PAVO_OID_METHOD_HANDLER(method_dot11_enum_bss_list) {
    (void)method_id, (void)input_length;
    *pbytes_written = 0;
    *pbytes_read = 0;
    *pbytes_needed = 0;
    // Output that cannot hold the list header and counts is refused, with bytes needed set to 16.
    if (pbuffer == nullptr || output_length < BSS_LIST_MIN_OUTPUT) {
        *pbytes_needed = BSS_LIST_MIN_OUTPUT;
        PAVO_LOG_E("enum bss list with output buffer too small (%d < %d).  Returning nstatus= %s\n",
                   static_cast<int>(output_length), static_cast<int>(BSS_LIST_MIN_OUTPUT),
                   pavo_ndis_status_name(NDIS_STATUS_BUFFER_OVERFLOW));
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    UCHAR* plist = pavo_bytes(pbuffer);
    // The header and zero counts are written first, so every later return leaves a well-formed
    // list. Bytes 12-15 are not touched here.
    pavo_put_object_header(plist, PHY_ID_LIST_HEADER_SIZE);
    pavo_put_u32_at(plist, BYTE_ARRAY_NUMBER, 0);
    pavo_put_u32_at(plist, BYTE_ARRAY_TOTAL, 0);
    // Room for entries after the 12-byte header. A 1000-byte output leaves 988.
    const ULONG room = output_length - BYTE_ARRAY_HEADER;
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.  Returning nstatus= %s...\n", pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        return NDIS_STATUS_FAILURE;
    }
    // An AP port, or a WFD port running as group owner, answers an empty list of 12 bytes. Such
    // ports do not report a scan table.
    if (ppriv->bss_type == PAVO_BSS_TYPE_UAP ||
        (ppriv->bss_type == PAVO_BSS_TYPE_WFD && ppriv->operation_mode == OPERATION_MODE_WFD_GROUP_OWNER)) {
        *pbytes_written = BYTE_ARRAY_HEADER;
        *pbytes_needed = BYTE_ARRAY_HEADER;
        return NDIS_STATUS_SUCCESS;
    }
    pavo_scan_table table{};
    // A snapshot of the table pointer and count, taken before the lock.
    const NDIS_STATUS table_status = pavo_ndis_get_scan_table(ppriv, &table);
    if (table_status != NDIS_STATUS_SUCCESS) return table_status;
    void* plock = pavo_scan_table_lock(ppavo);
    // Without the lock, or with a count but no table, no descriptor is read.
    if (plock == nullptr || (table.table == nullptr && table.count != 0)) {
        PAVO_LOG_E("Cannot get scan table [cstatus= %s]  Returning nstatus= %s.\n",
                   pavo_cora_status_name(CORA_STATUS_FAILURE), pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        return NDIS_STATUS_FAILURE;
    }
    NDIS_STATUS nstatus = NDIS_STATUS_SUCCESS;
    ULONG64 used = 0;
    ULONG64 total = 0;
    // Holds the scan-table lock while it reads the descriptors and their bodies; the count is re-read under it so
    // an entry removed meanwhile is not read.
    pavo_shim_spin_lock(ppavo, plock);
    const auto* pcora = static_cast<const cora_adapter*>(ppavo->pcora);
    // The count is the smaller of the snapshot and the core's current count, further capped at
    // CORA_MAX_SCAN_TABLE. A snapshot of 10 while the core now holds 7 reads only 7 entries.
    ULONG count = table.count < pcora->num_in_scan_table ? table.count : pcora->num_in_scan_table;
    if (count > CORA_MAX_SCAN_TABLE) count = CORA_MAX_SCAN_TABLE;
    const auto* pdescs = static_cast<const bss_descriptor*>(table.table);
    for (ULONG i = 0; i < count; ++i) {
        const bss_descriptor* pdesc = &pdescs[i];
        ULONG ie_size = 0;
        // A descriptor whose element size cannot be read is skipped, and is counted in neither
        // used nor total.
        if (pavo_get_saved_ies_size(pdesc, &ie_size) != 0) continue;
        const ULONG64 entry_size = static_cast<ULONG64>(BSS_ENTRY_FIXED) + ie_size;
        // Once one entry does not fit, nstatus becomes overflow and no later entry is written,
        // though their sizes still add to total. With room 988 and 264-byte entries, three fit
        // (792) and the fourth makes it overflow.
        if (nstatus == NDIS_STATUS_SUCCESS && used + entry_size <= room) {
            if (!pavo_fill_bss_entry(pdesc, plist + BYTE_ARRAY_HEADER + used, ie_size)) {
                PAVO_LOG_W("Cannot copy IE info from Beacon in scan table.  Skipping this BSS in the scan results\n");
                // A failed element copy skips the entry without adding its size to total.
                continue;
            }
            used += entry_size;
        } else {
            nstatus = NDIS_STATUS_BUFFER_OVERFLOW;
        }
        total += entry_size;
    }
    // The lock is released before the PMKID step, which takes the same lock itself.
    pavo_shim_spin_unlock(ppavo, plock);
    // The PMKID step receives the unclipped snapshot count and clips it under the lock on its own.
    pavo_indicate_pmkid_ap_list(ppavo, port, table.count, pdescs);
    // On overflow the header still shows the entries that were written (used) and the bytes all
    // entries need (total).
    pavo_put_u32_at(plist, BYTE_ARRAY_NUMBER, static_cast<ULONG>(used));
    pavo_put_u32_at(plist, BYTE_ARRAY_TOTAL, static_cast<ULONG>(total));
    *pbytes_read = BSS_LIST_BYTES_READ;
    *pbytes_needed = static_cast<ULONG>(total + BYTE_ARRAY_HEADER);
    // Bytes written stays 0 on overflow, although entries were written into the buffer.
    if (nstatus == NDIS_STATUS_SUCCESS) *pbytes_written = static_cast<ULONG>(used + BYTE_ARRAY_HEADER);
    PAVO_LOG_I("OID_DOT11_ENUM_BSS_LIST returning nstatus= %s  output_buffer_size= %d  bytes_written= %d "
               "bytes_needed= %d\n",
               pavo_ndis_status_name(nstatus), static_cast<int>(output_length), static_cast<int>(*pbytes_written),
               static_cast<int>(*pbytes_needed));
    return nstatus;
}

namespace {

// The connection's authentication value for which candidates are gathered. Any other value ends
// the step with CORA_STATUS_INVALID_STATE.
constexpr ULONG MIB_AUTH_RSNA = 5;
// Element id of RSN (48), the only element pavo_rsn_candidate_flags accepts.
constexpr UCHAR ELEM_RSN = 48;
// The suite type byte that marks 802.1X key management.
constexpr UCHAR AKM_8021X = 1;
constexpr ULONG RSN_PAIRWISE_COUNT = 8;  // id, length, version, group suite
// Offset of the first pairwise suite. Each suite is 4 bytes (a 3-byte OUI and a type byte).
constexpr ULONG RSN_FIRST_PAIRWISE = 10;
// The RSN capabilities bit reported as the candidate's pre-authentication flag.
constexpr USHORT RSN_CAP_PREAUTH = 0x0001;

// The pre-authentication flags of an RSN element that names 802.1X as its first key management, read no further
// than the element's own length; false for any other element.
bool pavo_rsn_candidate_flags(const UCHAR* pie, ULONG* pflags) {
    // pie[0] is the element id and pie[1] its body length.
    if (pie == nullptr || pie[0] != ELEM_RSN) return false;
    // end counts the 2 header bytes, so an element of length 20 ends at byte 22.
    const ULONG end = 2UL + pie[1];
    // The pairwise count itself (bytes 8-9) must lie inside the element.
    if (RSN_PAIRWISE_COUNT + 2 > end) return false;
    const ULONG pairwise = pie[RSN_PAIRWISE_COUNT] | (pie[RSN_PAIRWISE_COUNT + 1] << 8);
    // With one pairwise suite, the AKM count sits at 10 + 4 = 14, and the first AKM's type byte at
    // 14 + 2 + 3 = 19.
    const ULONG akm_count_at = RSN_FIRST_PAIRWISE + 4 * pairwise;
    const ULONG akm_type_at = akm_count_at + 2 + 3;
    // Requires the type byte inside the element. Because akm_count_at + 1 is below akm_type_at,
    // this also covers the AKM count read next.
    if (akm_type_at >= end || pie[akm_type_at] != AKM_8021X) return false;
    const ULONG akms = pie[akm_count_at] | (pie[akm_count_at + 1] << 8);
    // With one AKM, the capabilities start at 14 + 2 + 4 = 20. An element ending at 22 holds them,
    // so the flag is read. An element that ends sooner reports 0 while still counting as a
    // candidate.
    const ULONG caps_at = akm_count_at + 2 + 4 * akms;
    *pflags = caps_at + 2 <= end && ((pie[caps_at] | (pie[caps_at + 1] << 8)) & RSN_CAP_PREAUTH) != 0 ? 1 : 0;
    // The element was an RSN with 802.1X as its first key management, so it is a candidate
    // whatever its flag.
    return true;
}

}  // namespace

// Adds new infrastructure BSSs that advertise RSN with 802.1X and carry the connected SSID to the
// kept PMKID candidate list, then indicates that list when something was added. The lock taken
// here is the scan-table lock.
cora_status pavo_indicate_pmkid_ap_list(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG count,
                                        const bss_descriptor* ptable) {
    // Nothing to look at counts as success.
    if (count == 0 || ptable == nullptr) {
        PAVO_LOG_I("NO AP to indicate\n");
        return CORA_STATUS_SUCCESS;
    }
    ULONG state = 0;
    cora_status cstatus = pavo_connect_get_state(ppavo, port, &state);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get Connect Status.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // Candidates are gathered only while connected or roaming. Otherwise the step reports
    // CORA_STATUS_INVALID_STATE, which the enumeration ignores.
    if (state != PAVO_CONNECT_STATE_CONNECTED && state != PAVO_CONNECT_STATE_ROAMING) {
        PAVO_LOG_I("NO AP WILL BE INDICATED BEFORE connection\n");
        return CORA_STATUS_INVALID_STATE;
    }
    pavo_connection_context* precord = nullptr;
    cstatus = pavo_connect_get_context(ppavo, port, &precord);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get Connection context for Port: %d.  Returning status= %s\n", static_cast<int>(port),
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    if (precord->auth_algo != MIB_AUTH_RSNA) {
        PAVO_LOG_I("NO AP WILL BE INDICATED with PMKID support if we are not connected to RSNA capable AP \n");
        return CORA_STATUS_INVALID_STATE;
    }
    pavo_pmkid_cache cache{};
    // The kept list persists between calls. Only BSSIDs not already in it are added.
    pavo_pmkid_cache_read(ppavo, &cache);
    // A list that filled up last time starts over empty, so new candidates can be gathered again.
    if (cache.count == PAVO_PMKID_CANDIDATES_MAX) {
        PAVO_LOG_I("CLEARING THE LAST INDICATED PMKID LIST\n");
        cache = pavo_pmkid_cache{};
    }
    pavo_api_ssid profile{};
    // The connected SSID, clipped to 32 bytes, is compared against each descriptor's SSID.
    profile.length = precord->ssid_bssid.ssid_len <= 32 ? precord->ssid_bssid.ssid_len : 32;
    __builtin_memcpy(profile.ssid, precord->ssid_bssid.ssid, profile.length);
    bool added = false;
    // Under the lock the table holds no more entries than the core counts now.
    void* plock = pavo_scan_table_lock(ppavo);
    // The count is clipped to the core's current count while the lock is held, so entries removed
    // after the snapshot are not read. Without a lock the loop runs unlocked on the caller's
    // count.
    if (plock != nullptr) {
        pavo_shim_spin_lock(ppavo, plock);
        const ULONG held = static_cast<const cora_adapter*>(ppavo->pcora)->num_in_scan_table;
        if (count > held) count = held;
    }
    for (ULONG i = 0; i < count && i < CORA_MAX_SCAN_TABLE; ++i) {
        const bss_descriptor& desc = ptable[i];
        pavo_api_ssid ssid{};
        ssid.length = desc.ssid.ssid_len <= 32 ? desc.ssid.ssid_len : 32;
        __builtin_memcpy(ssid.ssid, desc.ssid.ssid, ssid.length);
        ULONG flags = 0;
        // A descriptor is skipped unless it is an RSN 802.1X candidate, pavo_ssid_equal returns 0
        // against the connected SSID, and it is infrastructure.
        if (!pavo_rsn_candidate_flags(desc.rsn_ie.ptr, &flags) || pavo_ssid_equal(&ssid, &profile) != 0 ||
            desc.bss_mode != BSS_TYPE_INFRASTRUCTURE) {
            continue;
        }
        bool known = false;
        // The list is scanned in full for the BSSID, so a BSS already present is never added
        // twice.
        for (ULONG k = 0; k < cache.count; ++k) known = known || pavo_is_same_mac_address(cache.entries[k].bssid, desc.bssid);
        if (known) continue;
        // Stops at the first new candidate that no longer fits. Descriptors after it are not
        // looked at.
        if (cache.count == PAVO_PMKID_CANDIDATES_MAX) {
            PAVO_LOG_I("Entry to be updated as reached its MAX\n");
            break;
        }
        pavo_pmkid_candidate& entry = cache.entries[cache.count++];
        // The raw descriptor RSSI (a positive magnitude) is kept, not the negated value of the BSS
        // list.
        entry.rssi = static_cast<LONG>(desc.rssi);
        __builtin_memcpy(entry.bssid, desc.bssid, sizeof(entry.bssid));
        entry.flags = flags;
        const UCHAR* b = desc.bssid;
        PAVO_LOG_I("ENTRY into PMKID List = %02x:%02x:%02x:%02x:%02x:%02x\n", b[0], b[1], b[2], b[3], b[4], b[5]);
        PAVO_LOG_I("# rssi = %d\n", static_cast<int>(entry.rssi));
        added = true;
    }
    // Unlocked before the list is written back and indicated, so neither runs under the scan-table
    // lock.
    if (plock != nullptr) pavo_shim_spin_unlock(ppavo, plock);
    // The list is written back even when nothing was added, so a reset from a full list is kept.
    pavo_pmkid_cache_write(ppavo, &cache);
    // The indication goes out only when this call added at least one candidate.
    if (added && pavo_ndis_indicate_pmkid_candidates(ppavo) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("NOT able to indicate the PMKID candidate list STAUS\n");
    }
    // A failed indication is only logged. The step still reports success.
    return CORA_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(set_dot11_flush_bss_list) {
    (void)port, (void)pbuffer, (void)length, (void)pbytes_used, (void)pbytes_needed;
    // The scan table is flushed through interface 0, whatever port the OID came on.
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.  Returning nstatus= %s...\n", pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        return NDIS_STATUS_FAILURE;
    }
    const cora_status cstatus = pavo_flush_scan_table(ppriv);
    if (cstatus != CORA_STATUS_SUCCESS) {
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Error in flushing scan table [cstatus= %s]  Returning nstatus= %s.\n",
                   pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    return NDIS_STATUS_SUCCESS;
}

// --- connect and disconnect ---------------------------------------------------------------------------------------

namespace {

// Compare-exchange of 0 with 0 stores nothing that was not already there, so this is an atomic
// read of the completion counter.
LONG oid_completions(pavo_adapter* ppavo) { return InterlockedCompareExchange(&ppavo->oid_completions, 0, 0); }

// The answer of a request whose work ran in the main process: none while the work's outcome is still to come, or
// when the work already answered it (a completion happened since `completions` was read). Once answered, the
// pending record may already hold the next request, so it is not looked at.
void pavo_answer_handed_over(pavo_adapter* ppavo, LONG completions, NDIS_STATUS nstatus) {
    // No answer is given when the work pends. None is given either when the counter moved since it
    // was read, because a completion has already answered this request.
    if (nstatus == NDIS_STATUS_PENDING || oid_completions(ppavo) != completions) return;
    // The counter was unchanged, so the pending record still belongs to this request and is
    // completed with the work's status.
    pavo_ndis_complete_pending_oid(ppavo, nstatus);
}

// Runs in the main process, where the connection's completions and events run.
void connect_in_main_process(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG channel_hint) {
    // The counter is read before the connect starts. If the connect completes the OID inside the
    // call (say 5 becomes 6), no second completion follows.
    const LONG completions = oid_completions(ppavo);
    // The channel hint passes as a byte. The connect handler hands over 0.
    const cora_status cstatus = pavo_connect_connect(ppavo, port, static_cast<UCHAR>(channel_hint));
    pavo_answer_handed_over(ppavo, completions, pavo_cora_to_ndis_status(cstatus));
}

// Runs in the main process. The request pending now is the one that handed this work over: the port's stop or
// roam cancel completes it, and only it.
void disconnect_in_main_process(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG /*value*/) {
    const LONG completions = oid_completions(ppavo);
    // Read under the pending-record lock. Only a pending disconnect OID of one of the two kinds
    // below counts as this work's own request.
    const pavo_pending_oid pending = pavo_pending_oid_read(ppavo);
    const bool own =
        pending.oid == OID_DOT11_DISCONNECT_REQUEST || pending.oid == OID_DOT11_WFD_DISCONNECT_FROM_GROUP_REQUEST;
    // A null request means the port's stop does not complete any OID.
    const cora_status cstatus = pavo_connect_disconnect_for_request(ppavo, port, own ? pending.request : nullptr);
    // CORA_STATUS_PERM is answered as NDIS_STATUS_INVALID_STATE. Every other status goes through
    // the usual conversion.
    pavo_answer_handed_over(ppavo, completions,
                            cstatus == CORA_STATUS_PERM ? NDIS_STATUS_INVALID_STATE : pavo_cora_to_ndis_status(cstatus));
}

}  // namespace

// The outcome of a connection reaches NDIS through the connection-completion indication; the OID itself succeeds
// unless the request could not start. The request pends: the connection manager takes it in the main process.
PAVO_OID_HANDLER(set_dot11_connect_request) {
    (void)pbuffer, (void)length, (void)pbytes_used, (void)pbytes_needed;
    // The radio is checked through interface 0, whatever port the request came on.
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.  Returning nstatus= %s...\n", pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        return NDIS_STATUS_FAILURE;
    }
    // A radio that is off is refused at once and synchronously, so nothing is handed to the main
    // process.
    const NDIS_STATUS radio_status = pavo_radio_on_status(ppriv, "set_dot11_connect_request with");
    if (radio_status != NDIS_STATUS_SUCCESS) return radio_status;
    // The main process runs connect_in_main_process for this port. That work, or a completion it
    // starts, answers the pended OID.
    pavo_main_hand_over(ppavo, connect_in_main_process, port, 0);
    // The handler returns pending whether or not the connection will start.
    return NDIS_STATUS_PENDING;
}

PAVO_OID_HANDLER(set_dot11_disconnect_request) {
    (void)pbuffer, (void)length, (void)pbytes_used, (void)pbytes_needed;
    // Nothing is checked here. The main-process work decides the answer and completes the pended
    // OID.
    pavo_main_hand_over(ppavo, disconnect_in_main_process, port, 0);
    return NDIS_STATUS_PENDING;
}

// --- authentication, cipher and privacy rows -------------------------------------------------------------------

namespace {

// The object-header Size written and expected for the enabled authentication and cipher lists.
constexpr USHORT ALGO_LIST_HEADER_SIZE = 16;
constexpr USHORT PAIR_LIST_HEADER_SIZE = 20;
constexpr USHORT EXEMPTION_LIST_HEADER_SIZE = 20;
constexpr ULONG EXEMPTION_ENTRY_SIZE = 6;
// Most entries a set of the enabled authentication list may carry.
constexpr ULONG MIB_AUTH_ALGOS = 11;
// Most entries a set of either enabled cipher list may carry.
constexpr ULONG MIB_CIPHER_ALGOS = 10;
// A unicast cipher list whose first entry is one of these two also switches the core's security
// mode to WEP.
constexpr ULONG MIB_CIPHER_WEP40 = 1;
constexpr ULONG MIB_CIPHER_WEP104 = 2;
constexpr ULONG CORE_SECURITY_WEP = 2;
// Capacity of the pair buffer handed to pavo_ndis_get_auth_cipher_pairs. It is also the count
// passed in as that buffer's size.
constexpr ULONG SUPPORTED_PAIRS_MAX = 32;

// What an algorithm list query writes: the header, both counts and the values, each translated by xlat.
NDIS_STATUS pavo_answer_algo_list(PVOID pbuffer, ULONG length, const ULONG* pvalues, ULONG count, ULONG* pbytes_used,
                                  ULONG* pbytes_needed, cora_status (*xlat)(ULONG, ULONG*), const char* what) {
    // An empty stored list is answered as a failure, not as a zero-length list.
    if (count == 0) {
        PAVO_LOG_E("%s in mib has 0 entries! Returning nstatus= %s\n", what,
                   pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        *pbytes_used = 0;
        return NDIS_STATUS_FAILURE;
    }
    // The list needs 12 + 4 * count bytes, so three algorithms need 24.
    const NDIS_STATUS nstatus =
        pavo_validate_info_buffer(pbuffer, length, BYTE_ARRAY_HEADER + 4 * count, pbytes_used, pbytes_needed, 0);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate the Info buffer size.  Returning nstatus= %s\n", pavo_ndis_status_name(nstatus));
        // When at least the header fits, the caller learns how many entries exist: 0 written out
        // of count.
        if (length >= BYTE_ARRAY_HEADER) {
            pavo_put_u32_at(pbuffer, BYTE_ARRAY_NUMBER, 0);
            pavo_put_u32_at(pbuffer, BYTE_ARRAY_TOTAL, count);
        }
        return nstatus;
    }
    pavo_put_object_header(pbuffer, ALGO_LIST_HEADER_SIZE);
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_NUMBER, count);
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_TOTAL, count);
    // Entries are translated one at a time into the output.
    for (ULONG i = 0; i < count; ++i) {
        ULONG ndis_value = 0;
        const cora_status cstatus = xlat(pvalues[i], &ndis_value);
        // The first value that cannot be translated ends the answer with zero bytes used. Entries
        // already written stay in the buffer.
        if (cstatus != CORA_STATUS_SUCCESS) {
            *pbytes_used = 0;
            return pavo_oid6_failed("Cannot Translate algo from MIB to NDIS type!", cstatus);
        }
        pavo_put_u32_at(pbuffer, BYTE_ARRAY_HEADER + 4 * i, ndis_value);
    }
    *pbytes_needed = 0;
    return NDIS_STATUS_SUCCESS;
}

// The values of an algorithm list set, translated by xlat into pvalues; the count is checked against maximum.
NDIS_STATUS pavo_read_algo_list(PVOID pbuffer, ULONG length, ULONG maximum, ULONG* pvalues, ULONG* pcount,
                                ULONG* pbytes_used, ULONG* pbytes_needed, cora_status (*xlat)(ULONG, ULONG*),
                                const char* what) {
    // Under 12 bytes the count cannot be read. The size check then fails and reports 12 as needed.
    if (length < BYTE_ARRAY_HEADER) {
        return pavo_validate_info_buffer(pbuffer, length, BYTE_ARRAY_HEADER, pbytes_used, pbytes_needed, 0);
    }
    const ULONG count = pavo_get_u32_at(pbuffer, BYTE_ARRAY_NUMBER);
    // Zero entries and more than maximum are both refused before the size check.
    if (count == 0 || count > maximum) {
        PAVO_LOG_E("Set %s OID invalid num Entries= %d!  Returning nstatus= %s\n", what, static_cast<int>(count),
                   pavo_ndis_status_name(NDIS_STATUS_INVALID_DATA));
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    // The buffer must hold every entry the count names: 12 + 4 * count bytes.
    NDIS_STATUS nstatus =
        pavo_validate_info_buffer(pbuffer, length, BYTE_ARRAY_HEADER + 4 * count, pbytes_used, pbytes_needed, 0);
    if (nstatus != NDIS_STATUS_SUCCESS) return nstatus;
    // The header is checked only after the buffer is known to hold it and all the entries.
    nstatus = pavo_validate_ndis_object_header(static_cast<const NDIS_OBJECT_HEADER*>(pbuffer),
                                               NDIS_OBJECT_TYPE_DEFAULT, OBJECT_REVISION_1, ALGO_LIST_HEADER_SIZE);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate NDIS object header.  Returning nstatus= %s\n", pavo_ndis_status_name(nstatus));
        *pbytes_used = 0;
        return nstatus;
    }
    // Each NDIS value is translated into pvalues[i]. The first one that fails ends the set with
    // zero bytes used, and *pcount untouched.
    for (ULONG i = 0; i < count; ++i) {
        const ULONG ndis_value = pavo_get_u32_at(pbuffer, BYTE_ARRAY_HEADER + 4 * i);
        const cora_status cstatus = xlat(ndis_value, &pvalues[i]);
        if (cstatus != CORA_STATUS_SUCCESS) {
            *pbytes_used = 0;
            PAVO_LOG_E("Cannot Translate %s type= %d from NDIS to MIB! [cstatus= %s]\n", what,
                       static_cast<int>(ndis_value), pavo_cora_status_name(cstatus));
            return pavo_cora_to_ndis_status(cstatus);
        }
    }
    *pcount = count;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS pavo_query_supported_algorithm_pairs(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, PVOID pbuffer,
                                                 ULONG length, ULONG* pbytes_used, ULONG* pbytes_needed,
                                                 BOOLEAN unicast) {
    ULONG bss_type = 0;
    // The pairs depend on the port's desired BSS type.
    const cora_status cstatus = MIB::get_dot11_desired_bss_type(ppavo, &bss_type, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get desired BSS type from MIB", cstatus);
    }
    // Only infrastructure and independent BSS types have pair lists. Any other type answers
    // NDIS_STATUS_INVALID_PARAMETER.
    if (bss_type != dot11_BSS_type_infrastructure && bss_type != dot11_BSS_type_independent) {
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    DOT11_AUTH_CIPHER_PAIR pairs[SUPPORTED_PAIRS_MAX] = {};
    // In: the capacity of pairs. Out: how many pairs were filled.
    ULONG count = SUPPORTED_PAIRS_MAX;
    const cora_status got = pavo_ndis_get_auth_cipher_pairs(ppavo, bss_type, pairs, &count, unicast, TRUE, FALSE);
    if (got != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get the supported pairs", got);
    }
    // No pairs is success with nothing written. The byte counts keep the values the dispatcher
    // set.
    if (count == 0) return NDIS_STATUS_SUCCESS;
    // Each pair takes 8 bytes, so four pairs need 12 + 32 = 44.
    const NDIS_STATUS nstatus =
        pavo_validate_info_buffer(pbuffer, length, BYTE_ARRAY_HEADER + 8 * count, pbytes_used, pbytes_needed, 0);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate the Info buffer size.  Returning nstatus= %s\n", pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    pavo_put_object_header(pbuffer, PAIR_LIST_HEADER_SIZE);
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_NUMBER, count);
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_TOTAL, count);
    // The pairs are copied as they are, after the header and the two counts.
    __builtin_memcpy(pavo_bytes(pbuffer) + BYTE_ARRAY_HEADER, pairs, 8 * count);
    *pbytes_needed = 0;
    return NDIS_STATUS_SUCCESS;
}

// An enabled-algorithm list of the MIB answered as NDIS reads it; a stored count above the list's room is cut to it.
template <typename List>
NDIS_STATUS pavo_query_algo_list(cora_status (*get)(pavo_adapter*, List*, NDIS_PORT_NUMBER), pavo_adapter* ppavo,
                                 NDIS_PORT_NUMBER port, PVOID pbuffer, ULONG length, ULONG* pbytes_used,
                                 ULONG* pbytes_needed, cora_status (*xlat)(ULONG, ULONG*), const char* failure,
                                 const char* what) {
    // Zeroed before the getter fills it, so an unfilled count reads as 0.
    List list{};
    const cora_status cstatus = get(ppavo, &list, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed(failure, cstatus);
    }
    // The room comes from the array's own size, so each list type gets its own bound.
    constexpr ULONG room = sizeof(list.algorithms) / sizeof(list.algorithms[0]);
    // A stored count above the array's capacity is cut to it, so the answer never reads past the
    // array.
    const ULONG count = list.count < room ? list.count : room;
    return pavo_answer_algo_list(pbuffer, length, list.algorithms, count, pbytes_used, pbytes_needed, xlat, what);
}

}  // namespace

// The MIB list is answered through pavo_query_algo_list, translating each MIB value to its NDIS
// form.
PAVO_OID_HANDLER(query_dot11_enabled_authentication_algorithm) {
    return pavo_query_algo_list(MIB::get_dot11_auth_algo_list, ppavo, port, pbuffer, length, pbytes_used,
                                pbytes_needed, pavo_xlat_auth_algo_mib_to_ndis,
                                "Cannot get Enabled Auth Algo from MIB!", "Enabled Auth Algo");
}

// Reads, checks and translates the NDIS list, stores it, then resets both cipher lists to their
// defaults.
PAVO_OID_HANDLER(set_dot11_enabled_authentication_algorithm) {
    pavo_mib_auth_algo_list list{};
    const NDIS_STATUS nstatus = pavo_read_algo_list(pbuffer, length, MIB_AUTH_ALGOS, list.algorithms, &list.count,
                                                    pbytes_used, pbytes_needed, pavo_xlat_auth_algo_ndis_to_mib,
                                                    "DOT11_ENABLED_AUTH_ALGO");
    if (nstatus != NDIS_STATUS_SUCCESS) return nstatus;
    // When the store fails, the cipher lists are left as they were.
    const cora_status cstatus = MIB::set_dot11_auth_algo_list(ppavo, list, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set dot11_enabled_auth_algo in the MIB!", cstatus);
    }
    // A new authentication list starts the cipher lists over.
    cora_status reset = MIB::set_dot11_unicast_cipher_algo_list_default(ppavo, port);
    if (reset != CORA_STATUS_SUCCESS)
        PAVO_LOG_E("Cannot set default enabled unicast auth algo.  Returning cstatus= %s\n", pavo_cora_status_name(reset));
    reset = MIB::set_dot11_multicast_cipher_algo_list_default(ppavo, port);
    if (reset != CORA_STATUS_SUCCESS)
        PAVO_LOG_E("Cannot set default enabled multicast auth algo.  Returning cstatus= %s\n",
                   pavo_cora_status_name(reset));
    return NDIS_STATUS_SUCCESS;
}

// The unicast list goes through the same path as the authentication list, with the cipher
// translation.
PAVO_OID_HANDLER(query_dot11_enabled_unicast_cipher_algorithm) {
    return pavo_query_algo_list(MIB::get_dot11_unicast_cipher_algo_list, ppavo, port, pbuffer, length, pbytes_used,
                                pbytes_needed, pavo_ndis_xlat_cipher_from_mib,
                                "Cannot get Enabled Unicast Cipher Algo from MIB!", "Enabled Unicast Cipher Algo");
}

// Stores the unicast cipher list. When its first entry is WEP-40 or WEP-104, it also sets the
// core's security mode to WEP.
PAVO_OID_HANDLER(set_dot11_enabled_unicast_cipher_algorithm) {
    pavo_mib_cipher_algo_list list{};
    const NDIS_STATUS nstatus = pavo_read_algo_list(pbuffer, length, MIB_CIPHER_ALGOS, list.algorithms, &list.count,
                                                    pbytes_used, pbytes_needed, pavo_ndis_xlat_cipher_to_mib,
                                                    "DOT11_ENABLED_UNICAST_CIPHER_ALGO");
    if (nstatus != NDIS_STATUS_SUCCESS) return nstatus;
    cora_status cstatus = MIB::set_dot11_unicast_cipher_algo_list(ppavo, list, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set enabled unicast cipher algo in the MIB!", cstatus);
    }
    // Only the first entry decides. A WEP cipher further down the list leaves the security mode
    // unchanged.
    if (list.algorithms[0] != MIB_CIPHER_WEP40 && list.algorithms[0] != MIB_CIPHER_WEP104) return NDIS_STATUS_SUCCESS;
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.  Returning cstatus= %s...\n", pavo_cora_status_name(CORA_STATUS_FAILURE));
        return NDIS_STATUS_FAILURE;
    }
    // Pending counts as done, and this OID does not wait for the core.
    cstatus = pavo_set_enable_security(ppriv, CORE_SECURITY_WEP);
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING)
        return pavo_oid6_failed("Cannot set the WEP security mode in the core", cstatus);
    PAVO_LOG_I("Setting Unicast Cipher to WEP in CORA success\n");
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(query_dot11_enabled_multicast_cipher_algorithm) {
    return pavo_query_algo_list(MIB::get_dot11_multicast_cipher_algo_list, ppavo, port, pbuffer, length, pbytes_used,
                                pbytes_needed, pavo_ndis_xlat_cipher_from_mib,
                                "Cannot get Enabled Multicast Cipher Algo from MIB!", "Enabled Multcast Cipher Algo");
}

// Only stores the list. Unlike the unicast set, it does not change the core's security mode.
PAVO_OID_HANDLER(set_dot11_enabled_multicast_cipher_algorithm) {
    pavo_mib_cipher_algo_list list{};
    const NDIS_STATUS nstatus = pavo_read_algo_list(pbuffer, length, MIB_CIPHER_ALGOS, list.algorithms, &list.count,
                                                    pbytes_used, pbytes_needed, pavo_ndis_xlat_cipher_to_mib,
                                                    "DOT11_ENABLED_MULTICAST_CIPHER_ALGO");
    if (nstatus != NDIS_STATUS_SUCCESS) return nstatus;
    const cora_status cstatus = MIB::set_dot11_multicast_cipher_algo_list(ppavo, list, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set enabled multiicast cipher algo in the MIB!", cstatus);
    }
    return NDIS_STATUS_SUCCESS;
}

// TRUE asks for the unicast pairs.
PAVO_OID_HANDLER(query_dot11_supported_unicast_algorithm_pair) {
    return pavo_query_supported_algorithm_pairs(ppavo, port, pbuffer, length, pbytes_used, pbytes_needed, TRUE);
}

// FALSE asks for the multicast pairs.
PAVO_OID_HANDLER(query_dot11_supported_multicast_algorithm_pair) {
    return pavo_query_supported_algorithm_pairs(ppavo, port, pbuffer, length, pbytes_used, pbytes_needed, FALSE);
}

// Answers the one stored byte of the setting for this port.
PAVO_OID_HANDLER(query_dot11_exclude_unencrypted) {
    (void)length, (void)pbytes_needed;
    return pavo_oid6_query_mib_byte(MIB::get_dot11_exclude_unencrypted, ppavo, port, pbuffer, pbytes_used,
                                    "Cannot get Exclude Unencrypted from MIB!");
}

// Stores the byte, then sends an adapter event carrying it, so listeners for this port learn the
// new value.
PAVO_OID_HANDLER(set_dot11_exclude_unencrypted) {
    (void)length, (void)pbytes_needed;
    // Any nonzero byte counts as enabled in the log. The raw byte is what the MIB and the event
    // receive.
    const UCHAR value = *pavo_bytes(pbuffer);
    const cora_status cstatus = MIB::set_dot11_exclude_unencrypted(ppavo, value, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set Exclude Unencrypted in the MIB!", cstatus);
    }
    PAVO_LOG_I("Exclude Unencrypted %s\n", value != 0 ? "ENABLED" : "DISABLED");
    pavo_adapter_event event{};
    event.type = PAVO_ADAPTER_EVENT_EXCLUDE_UNENCRYPTED;
    event.ndis_port = port;
    event.value.exclude_unencrypted = value;
    // The event is sent only after the MIB has accepted the value.
    pavo_adapter_notify(ppavo, &event);
    return NDIS_STATUS_SUCCESS;
}

// Answers the one stored byte of the setting for this port.
PAVO_OID_HANDLER(query_dot11_unicast_use_group_enabled) {
    (void)length, (void)pbytes_needed;
    return pavo_oid6_query_mib_byte(MIB::get_dot11_unicast_use_group_enabled, ppavo, port, pbuffer, pbytes_used,
                                    "Cannot get Unicast Use Group Enabled from MIB!");
}

// The first buffer byte is stored as the setting. The row's size check covers that byte.
PAVO_OID_HANDLER(set_dot11_unicast_use_group_enabled) {
    (void)length, (void)pbytes_needed;
    const cora_status cstatus = MIB::set_dot11_unicast_use_group_enabled(ppavo, *pavo_bytes(pbuffer), port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set Unicast Use Group Enabled in the MIB!", cstatus);
    }
    return NDIS_STATUS_SUCCESS;
}

// Answers the stored privacy exemption list. The record holds at most one entry, translated to its
// 6-byte NDIS form.
PAVO_OID_HANDLER(query_dot11_privacy_exemption_list) {
    pavo_mib_privacy_exemptions stored{};
    const cora_status cstatus = MIB::get_dot11_privacy_exemption_list(ppavo, &stored, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get privacy exemption list from MIB", cstatus);
    }
    // The stored record begins with its count as a u32, and the entry follows at byte 4.
    ULONG count = pavo_get_u32_at(stored.bytes, 0);
    if (count > 1) count = 1;  // the record holds one entry
    // With no entry there is nothing to size, and the header with zero counts is written as is.
    if (count != 0) {
        // One entry needs 12 + 6 = 18 bytes.
        const NDIS_STATUS nstatus = pavo_validate_info_buffer(pbuffer, length,
                                                              BYTE_ARRAY_HEADER + EXEMPTION_ENTRY_SIZE * count,
                                                              pbytes_used, pbytes_needed, 0);
        if (nstatus != NDIS_STATUS_SUCCESS) {
            // Too small a buffer still learns the entry count when the header fits.
            if (length >= BYTE_ARRAY_HEADER) {
                pavo_put_u32_at(pbuffer, BYTE_ARRAY_NUMBER, 0);
                pavo_put_u32_at(pbuffer, BYTE_ARRAY_TOTAL, count);
            }
            return nstatus;
        }
    }
    pavo_put_object_header(pbuffer, EXEMPTION_LIST_HEADER_SIZE);
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_NUMBER, count);
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_TOTAL, count);
    if (count != 0) {
        pavo_core_privacy_exemption entry{};
        __builtin_memcpy(&entry, stored.bytes + 4, sizeof(entry));
        DOT11_PRIVACY_EXEMPTION ndis{};
        const cora_status xlat =
            pavo_ndis_get_privacy_exemption_for_ndis(entry.ether_type, entry.action, entry.packet_type, &ndis);
        if (xlat != CORA_STATUS_SUCCESS) {
            *pbytes_used = 0;
            return pavo_oid6_failed("Cannot translate the privacy exemption", xlat);
        }
        __builtin_memcpy(pavo_bytes(pbuffer) + BYTE_ARRAY_HEADER, &ndis, sizeof(ndis));
    }
    *pbytes_needed = 0;
    return NDIS_STATUS_SUCCESS;
}

// Accepts a list of zero or one privacy exemption. A single entry is translated to the core form,
// and the record (count at 0, entry from 4) is stored in the MIB.
PAVO_OID_HANDLER(set_dot11_privacy_exemption_list) {
    // The header and count cannot be read under 12 bytes. The size check reports 12 as needed.
    if (length < BYTE_ARRAY_HEADER) {
        return pavo_validate_info_buffer(pbuffer, length, BYTE_ARRAY_HEADER, pbytes_used, pbytes_needed, 0);
    }
    NDIS_STATUS nstatus = pavo_validate_ndis_object_header(static_cast<const NDIS_OBJECT_HEADER*>(pbuffer),
                                                           NDIS_OBJECT_TYPE_DEFAULT, OBJECT_REVISION_1,
                                                           EXEMPTION_LIST_HEADER_SIZE);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return nstatus;
    }
    const ULONG count = pavo_get_u32_at(pbuffer, BYTE_ARRAY_NUMBER);
    // More than one entry is refused, because the stored record has room for one.
    if (count > 1) {
        PAVO_LOG_E("Set Privacy Exemption List has invalid num Entries= %d!  Returning nstatus= %s\n",
                   static_cast<int>(count), pavo_ndis_status_name(NDIS_STATUS_INVALID_LENGTH));
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    pavo_mib_privacy_exemptions stored{};
    // The count is stored as sent, so a count of 0 clears the stored list.
    pavo_put_u32_at(stored.bytes, 0, count);
    if (count == 1) {
        // One entry needs 18 bytes in all.
        nstatus = pavo_validate_info_buffer(pbuffer, length, BYTE_ARRAY_HEADER + EXEMPTION_ENTRY_SIZE, pbytes_used,
                                            pbytes_needed, 0);
        if (nstatus != NDIS_STATUS_SUCCESS) return nstatus;
        // The first four entry bytes are passed as one u32, and the packet type comes from entry
        // bytes 4-5.
        const ULONG first_word = pavo_get_u32_at(pbuffer, BYTE_ARRAY_HEADER);
        USHORT packet_type = 0;
        __builtin_memcpy(&packet_type, pavo_bytes(pbuffer) + BYTE_ARRAY_HEADER + 4, sizeof(packet_type));
        pavo_core_privacy_exemption entry{};
        // An action or packet type without a meaning would be acted on by the receive path: refused.
        if (pavo_ndis_set_privacy_exemption_from_ndis(first_word, packet_type, &entry) != CORA_STATUS_SUCCESS) {
            *pbytes_used = 0;
            return NDIS_STATUS_INVALID_DATA;
        }
        __builtin_memcpy(stored.bytes + 4, &entry, sizeof(entry));
    }
    // The MIB receives the whole record: count and, when present, the translated entry.
    const cora_status cstatus = MIB::set_dot11_privacy_exemption_list(ppavo, stored, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set privacy exemption list in the MIB", cstatus);
    }
    return NDIS_STATUS_SUCCESS;
}

// --- key and PMKID rows ----------------------------------------------------------------------------------------

namespace {

// The default key value and the first key-mapping key value of their NDIS buffers.
constexpr USHORT DEFAULT_KEY_HEADER_SIZE = 24;
// The smallest default-key buffer: every field up to the start of the key data at byte 22.
constexpr ULONG DEFAULT_KEY_MIN = 22;
constexpr ULONG DEFAULT_KEY_INDEX = 4;
constexpr ULONG DEFAULT_KEY_CIPHER = 8;
// The peer address, 6 bytes from 12.
constexpr ULONG DEFAULT_KEY_MAC = 12;
constexpr ULONG DEFAULT_KEY_DELETE = 18;
constexpr ULONG DEFAULT_KEY_STATIC = 19;
// A u16 key length. For WEP it is the key size itself; the other ciphers check their own length
// fields inside the data.
constexpr ULONG DEFAULT_KEY_LENGTH = 20;
constexpr ULONG DEFAULT_KEY_DATA = 22;
constexpr USHORT KEY_MAPPING_HEADER_SIZE = 16;
// The smallest key-mapping buffer: every field up to the start of the key data at byte 32.
constexpr ULONG KEY_MAPPING_MIN = 32;
constexpr ULONG KEY_MAPPING_MAC = 12;
constexpr ULONG KEY_MAPPING_CIPHER = 20;
constexpr ULONG KEY_MAPPING_DIRECTION = 24;
constexpr ULONG KEY_MAPPING_DELETE = 28;
constexpr ULONG KEY_MAPPING_STATIC = 29;
constexpr ULONG KEY_MAPPING_LENGTH = 30;
constexpr ULONG KEY_MAPPING_DATA = 32;
// Ids 0-3 are the default keys. set_dot11_cipher_default_key_id and non-BIP default keys accept
// only these.
constexpr ULONG DEFAULT_KEY_COUNT = 4;
// Management-frame protection keys take the two ids after the default keys.
constexpr ULONG BIP_KEY_FIRST = 4;
// A BIP key must use id 4 or 5. Any other id is refused with NDIS_STATUS_INVALID_DATA.
constexpr ULONG BIP_KEY_LAST = 5;

// MIB ciphers.
constexpr ULONG MIB_CIPHER_WEP = 3;
// Deletion of a TKIP key names KEY_DELETE_TKIP_LENGTH as the key length.
constexpr ULONG MIB_CIPHER_TKIP = 4;
constexpr ULONG MIB_CIPHER_CCMP = 5;
constexpr ULONG MIB_CIPHER_BIP = 7;
constexpr ULONG MIB_CIPHER_TKIP_2 = 8;
// Shares the CCMP handling in get_dot11_key_and_len, but deletion accepts only MIB_CIPHER_CCMP.
constexpr ULONG MIB_CIPHER_CCMP_2 = 9;

// Key data by cipher.
constexpr ULONG WEP40_KEY_SIZE = 5;
constexpr ULONG WEP104_KEY_SIZE = 13;
// CCMP key data: the length word at 8, then the 16 key bytes from 12, so 28 bytes in all. With the
// default-key prefix that makes 22 + 28 = 50.
constexpr ULONG CCMP_DATA_SIZE = 28;
constexpr ULONG CCMP_KEY_LENGTH = 8;
constexpr ULONG CCMP_KEY = 12;
constexpr ULONG CCMP_KEY_SIZE = 16;
// TKIP key data: the key length at 8, the MIC length at 12, the key at 16-31, MIC keys at 32-39
// and 40-47. That is 48 bytes, or 70 with the default-key prefix.
constexpr ULONG TKIP_DATA_SIZE = 48;
constexpr ULONG TKIP_KEY_LENGTH = 8;
constexpr ULONG TKIP_MIC_LENGTH = 12;
constexpr ULONG TKIP_KEY = 16;
constexpr ULONG TKIP_KEY_SIZE = 16;
// The 8 bytes at 40 go right after the 16-byte key in the record, ahead of those at 32.
constexpr ULONG TKIP_MIC_TX = 40;  // goes first in the key record
constexpr ULONG TKIP_MIC_RX = 32;
// The TKIP record is 32 bytes: the key and both MIC keys. The MIC length must therefore be 32 - 16
// = 16.
constexpr ULONG TKIP_RECORD_SIZE = 32;
// The first 6 key-data bytes are copied in front of the BIP key, giving a record of 6 + 16 = 22
// bytes.
constexpr ULONG BIP_IPN_SIZE = 6;
// WAPI offsets count from the start of the whole buffer, not from the key data. The u32 at 0
// decides whether the third part is copied.
constexpr ULONG WAPI_KIND = 0;
// Two 16-byte parts are always copied, from 25 and from 285.
constexpr ULONG WAPI_ENCRYPTION_KEY = 25;
constexpr ULONG WAPI_INTEGRITY_KEY = 285;
// The third 16-byte part, copied only when the word at 0 is 1; otherwise that part of the record
// is zeroed.
constexpr ULONG WAPI_THIRD = 541;
constexpr ULONG WAPI_PART = 16;
constexpr ULONG KEY_DELETE_TKIP_LENGTH = 32;
constexpr ULONG KEY_DELETE_CCMP_LENGTH = 16;

// PMKID lists.
constexpr USHORT PMKID_LIST_HEADER_SIZE = 40;
// Each PMKID list entry takes 28 bytes, so three entries need 12 + 84 = 96.
constexpr ULONG PMKID_ENTRY_SIZE = 28;

bool pavo_is_wep_cipher(ULONG mib_cipher) {
    // Any of the three WEP forms counts, so deletion and key storage treat them alike.
    return mib_cipher == MIB_CIPHER_WEP40 || mib_cipher == MIB_CIPHER_WEP104 || mib_cipher == MIB_CIPHER_WEP;
}

// The key length a deletion names by cipher; 0 for a cipher that cannot be deleted here.
ULONG pavo_delete_key_length(ULONG mib_cipher, ULONG key_field) {
    // For WEP the length the request names is used as is. TKIP names 32 and CCMP names 16;
    // anything else gives 0, and the callers refuse the request.
    if (pavo_is_wep_cipher(mib_cipher)) return key_field;
    if (mib_cipher == MIB_CIPHER_TKIP) return KEY_DELETE_TKIP_LENGTH;
    if (mib_cipher == MIB_CIPHER_CCMP) return KEY_DELETE_CCMP_LENGTH;
    PAVO_LOG_E("Not supported Algorithm ID\n");
    return 0;
}

// Reads a u16 through memcpy at any alignment.
USHORT pavo_get_u16_at(const void* pbuffer, ULONG offset) {
    USHORT value = 0;
    __builtin_memcpy(&value, static_cast<const UCHAR*>(pbuffer) + offset, sizeof(value));
    return value;
}

// Tells the receive path which peer the pairwise key belongs to, or (clear) to forget it.
void pavo_post_peer_address(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const UCHAR* pmac, UCHAR clear) {
    // A null address leaves the event's address zeroed, as used when clearing.
    pavo_adapter_event event{};
    event.type = PAVO_ADAPTER_EVENT_PEER_ADDRESS;
    event.ndis_port = port;
    if (pmac != nullptr) __builtin_memcpy(event.value.peer.mac, pmac, sizeof(event.value.peer.mac));
    event.value.peer.clear = clear;
    pavo_adapter_notify(ppavo, &event);
}

}  // namespace

// Checks the buffer holds the cipher's key data, validates that data's length fields, and copies
// the key into precord in the form the core takes. It returns CORA_STATUS_SUCCESS with
// *pkey_length set, or a failure with nothing guaranteed in precord.
cora_status get_dot11_key_and_len(pavo_adapter* ppavo, PVOID pbuffer, ULONG length, ULONG offset, ULONG mib_cipher,
                                  ULONG key_field, const UCHAR* pdata, ULONG* pbytes_read, ULONG* pbytes_needed,
                                  ULONG* pkey_length, UCHAR* precord) {
    (void)ppavo;
    NDIS_STATUS nstatus = NDIS_STATUS_SUCCESS;
    // Checks that the buffer reaches offset + needed bytes. The size check sets the caller's bytes
    // read and bytes needed.
    auto check = [&](ULONG needed) {
        nstatus = pavo_validate_info_buffer(pbuffer, length, offset + needed, pbytes_read, pbytes_needed, 0);
        if (nstatus != NDIS_STATUS_SUCCESS)
            PAVO_LOG_E("Unable to validate the Info buffer size.  Returning nstatus= %s\n",
                       pavo_ndis_status_name(nstatus));
        return nstatus == NDIS_STATUS_SUCCESS;
    };
    // Every malformed key-data case returns the converted NDIS_STATUS_INVALID_DATA.
    auto invalid = [&]() {
        PAVO_LOG_E("INVALID KEY DATA\n");
        return pavo_ndis_to_cora_status(NDIS_STATUS_INVALID_DATA);
    };
    switch (mib_cipher) {
    case MIB_CIPHER_CCMP:
    case MIB_CIPHER_CCMP_2: {
        // For a default key the data starts at 22, so CCMP needs 50 bytes. For a key-mapping key
        // it starts at 32, so CCMP needs 60.
        if (!check(CCMP_DATA_SIZE)) return pavo_ndis_to_cora_status(nstatus);
        const ULONG key_length = pavo_get_u32_at(pdata, CCMP_KEY_LENGTH);
        // The data holds the 16 key bytes of CCMP, no other length.
        if (key_length != CCMP_KEY_SIZE) return invalid();
        PAVO_LOG_M("dot11 CCMP Key: IV: %02x-%02x-%02x-%02x-%02x-%02x keyLen: %d\n", pdata[0], pdata[1], pdata[2],
                   pdata[3], pdata[4], pdata[5], static_cast<int>(key_length));
        // Only the 16 key bytes enter the record, not the 12 bytes in front of them.
        __builtin_memcpy(precord, pdata + CCMP_KEY, key_length);
        *pkey_length = key_length;
        return CORA_STATUS_SUCCESS;
    }
    case MIB_CIPHER_TKIP:
    case MIB_CIPHER_TKIP_2: {
        // For a default key TKIP needs 22 + 48 = 70 bytes.
        if (!check(TKIP_DATA_SIZE)) return pavo_ndis_to_cora_status(nstatus);
        const ULONG tkip_length = pavo_get_u32_at(pdata, TKIP_KEY_LENGTH);
        const ULONG mic_length = pavo_get_u32_at(pdata, TKIP_MIC_LENGTH);
        // The record is the 16-byte key and two 8-byte MIC keys: other lengths are refused, nothing is sent.
        if (tkip_length != TKIP_KEY_SIZE || mic_length != TKIP_RECORD_SIZE - TKIP_KEY_SIZE) return invalid();
        PAVO_LOG_M("dot11 TKIP Key: IV: %02x-%02x-%02x-%02x-%02x-%02x\n keyLen: %d MIC keyLen: %d\n", pdata[0],
                   pdata[1], pdata[2], pdata[3], pdata[4], pdata[5], static_cast<int>(tkip_length),
                   static_cast<int>(mic_length));
        __builtin_memcpy(precord, pdata + TKIP_KEY, TKIP_KEY_SIZE);
        __builtin_memcpy(precord + TKIP_KEY_SIZE, pdata + TKIP_MIC_TX, 8);
        __builtin_memcpy(precord + TKIP_KEY_SIZE + 8, pdata + TKIP_MIC_RX, 8);
        *pkey_length = tkip_length + mic_length;
        return CORA_STATUS_SUCCESS;
    }
    case MIB_CIPHER_WEP:
    case MIB_CIPHER_WEP40:
    case MIB_CIPHER_WEP104:
        // WEP keys are 5 or 13 bytes. The generic WEP cipher accepts either, while the WEP-40 and
        // WEP-104 ciphers must match their own size.
        if (key_field != WEP40_KEY_SIZE && key_field != WEP104_KEY_SIZE) {
            PAVO_ASSERT_TEXT(false, "PAVO_WEP40_KEY_SIZE == key_info_len || PAVO_WEP104_KEY_SIZE == key_info_len");
            return invalid();
        }
        if (mib_cipher == MIB_CIPHER_WEP40 && key_field != WEP40_KEY_SIZE) {
            PAVO_ASSERT_TEXT(false, "PAVO_WEP40_KEY_SIZE == key_info_len");
            return invalid();
        }
        if (mib_cipher == MIB_CIPHER_WEP104 && key_field != WEP104_KEY_SIZE) {
            PAVO_ASSERT_TEXT(false, "PAVO_WEP104_KEY_SIZE == key_info_len");
            return invalid();
        }
        // The size check comes after the length checks, so an unknown length is refused as invalid
        // data rather than as too short. A 13-byte default key needs 35 bytes.
        if (!check(key_field)) return pavo_ndis_to_cora_status(nstatus);
        // The WEP key bytes start at the very start of the key data.
        __builtin_memcpy(precord, pdata, key_field);
        *pkey_length = key_field;
        return CORA_STATUS_SUCCESS;
    // No size check here. The WAPI key OID's row sets the buffer size, as the comment below says.
    case PAVO_MIB_CIPHER_WAPI: {
        // The WAPI key OID's row guarantees the whole record.
        const auto* pbytes = static_cast<const UCHAR*>(pbuffer);
        __builtin_memcpy(precord, pbytes + WAPI_ENCRYPTION_KEY, WAPI_PART);
        __builtin_memcpy(precord + WAPI_PART, pbytes + WAPI_INTEGRITY_KEY, WAPI_PART);
        // A kind other than 1 leaves the third part zeroed.
        if (pavo_get_u32_at(pbuffer, WAPI_KIND) == 1) __builtin_memcpy(precord + 2 * WAPI_PART, pbytes + WAPI_THIRD, WAPI_PART);
        else __builtin_memset(precord + 2 * WAPI_PART, 0, WAPI_PART);
        *pkey_length = PAVO_WAPI_KEY_LENGTH;
        return CORA_STATUS_SUCCESS;
    }
    case MIB_CIPHER_BIP: {
        // BIP key data has the CCMP shape: length at 8, key from 12, 28 bytes in all.
        if (!check(CCMP_DATA_SIZE)) return pavo_ndis_to_cora_status(nstatus);
        const ULONG key_length = pavo_get_u32_at(pdata, CCMP_KEY_LENGTH);
        if (key_length != CCMP_KEY_SIZE) return invalid();
        __builtin_memcpy(precord, pdata, BIP_IPN_SIZE);
        __builtin_memcpy(precord + BIP_IPN_SIZE, pdata + CCMP_KEY, key_length);
        *pkey_length = key_length + BIP_IPN_SIZE;
        return CORA_STATUS_SUCCESS;
    }
    default:
        // Any other cipher is refused as invalid data.
        PAVO_LOG_E("Not supported Algorithm ID\n");
        return pavo_ndis_to_cora_status(NDIS_STATUS_INVALID_DATA);
    }
}

// Runs at DISPATCH in the core's main process.
cora_status pavo_set_key_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                  ULONG result_len, PVOID context) {
    (void)bss_index, (void)presult, (void)result_len, (void)context;
    // The core's status decides the OID's answer.
    const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
    // A completion brings a final status, never a pending one.
    PAVO_ASSERT(NDIS_STATUS_PENDING != nstatus);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        // A failed key set clears the receive path's peer address on port 0.
        pavo_post_peer_address(ppavo, 0, nullptr, 1);
        PAVO_LOG_E("Returning nstatus= %s in pending set encryption key complete handler\n",
                   pavo_ndis_status_name(nstatus));
    } else {
        PAVO_LOG_I("Returning nstatus= %s in pending set encryption key complete handler\n",
                   pavo_ndis_status_name(nstatus));
    }
    // Completes whatever OID is pending with the key set's status. The return reports whether that
    // completion worked.
    const cora_status completed = pavo_ndis_complete_pending_oid(ppavo, nstatus);
    if (completed != CORA_STATUS_SUCCESS)
        PAVO_LOG_E("Unable to complete pending set key OID.  [cstatus= %s]", pavo_cora_status_name(completed));
    return completed;
}

// Checks the default-key buffer and its header, translates the cipher, checks the key index
// against the cipher, then deletes or installs the key through pavo_set_encrypt_key. WEP keys are
// also saved for the connection.
PAVO_OID_HANDLER(set_dot11_cipher_default_key) {
    // 22 bytes hold every fixed field. The key data is checked later, per cipher.
    NDIS_STATUS nstatus = pavo_validate_info_buffer(pbuffer, length, DEFAULT_KEY_MIN, pbytes_used, pbytes_needed, 0);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate the Info buffer size.  Returning nstatus= %s\n", pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    // Unlike the key-mapping set, the header Size expected here is 24.
    nstatus = pavo_validate_ndis_object_header(static_cast<const NDIS_OBJECT_HEADER*>(pbuffer),
                                               NDIS_OBJECT_TYPE_DEFAULT, OBJECT_REVISION_1, DEFAULT_KEY_HEADER_SIZE);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate the NDIS Object Header.  Returning nstatus= %s\n", pavo_ndis_status_name(nstatus));
        *pbytes_used = 0;
        return nstatus;
    }
    const UCHAR* pbytes = pavo_bytes(pbuffer);
    const ULONG key_index = pavo_get_u32_at(pbuffer, DEFAULT_KEY_INDEX);
    const ULONG cipher = pavo_get_u32_at(pbuffer, DEFAULT_KEY_CIPHER);
    const UCHAR* pmac = pbytes + DEFAULT_KEY_MAC;
    const bool remove = pbytes[DEFAULT_KEY_DELETE] != 0;
    const UCHAR is_static = pbytes[DEFAULT_KEY_STATIC];
    const ULONG key_field = pavo_get_u16_at(pbuffer, DEFAULT_KEY_LENGTH);
    PAVO_LOG_M("Cipher Default Key: PeerMac: %02x-%02x-%02x-%02x-%02x-%02x keyIdx : %d Algorithm: %d Delete: %s Static: "
               "%s keyLen: %d\n",
               pmac[0], pmac[1], pmac[2], pmac[3], pmac[4], pmac[5], static_cast<int>(key_index),
               static_cast<int>(cipher), remove ? "Yes" : "No", is_static != 0 ? "Yes" : "No",
               static_cast<int>(key_field));
    ULONG mib_cipher = 0;
    // A cipher with no MIB form fails before the port is looked up.
    if (pavo_ndis_xlat_cipher_to_mib(cipher, &mib_cipher) != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return NDIS_STATUS_FAILURE;
    }
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.  Returning nstatus= %s...\n", pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        *pbytes_used = 0;
        return NDIS_STATUS_FAILURE;
    }
    // Four default keys exist; a BIP key has its own two ids, which the firmware's key form is chosen by.
    const bool bip = mib_cipher == MIB_CIPHER_BIP;
    // A BIP key with index 3, or a CCMP key with index 4, is refused.
    if (bip ? key_index < BIP_KEY_FIRST || key_index > BIP_KEY_LAST : key_index >= DEFAULT_KEY_COUNT) {
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    if (remove) {
        // A cipher that cannot be deleted here gives 0 and the request is refused.
        const ULONG delete_length = pavo_delete_key_length(mib_cipher, key_field);
        if (delete_length == 0) {
            *pbytes_used = 0;
            return NDIS_STATUS_INVALID_DATA;
        }
        // Deleting a WEP key also clears its saved copy. A failure there is only logged and the
        // deletion goes on.
        if (pavo_is_wep_cipher(mib_cipher)) {
            const pavo_default_key empty{};
            const cora_status saved = pavo_connect_save_default_key(ppavo, port, &empty, key_index);
            if (saved != CORA_STATUS_SUCCESS)
                PAVO_LOG_E("Failed to Set default key in MIB  [cstatus= %s]", pavo_cora_status_name(saved));
        }
        const cora_status cstatus =
            pavo_set_encrypt_key(ppriv, nullptr, delete_length, key_index, pmac, pavo_set_key_complete, nullptr);
        // The status of the deletion is the OID's answer. The key-set completion completes the OID
        // when the core answers later.
        return pavo_cora_to_ndis_status(cstatus);
    }
    // Zeroed, so bytes the cipher does not fill stay 0.
    UCHAR record[PAVO_WAPI_KEY_LENGTH] = {};
    ULONG key_length = 0;
    // Key data starts at byte 22 of the default-key buffer.
    const cora_status got = get_dot11_key_and_len(ppavo, pbuffer, length, DEFAULT_KEY_DATA, mib_cipher, key_field,
                                                  pbytes + DEFAULT_KEY_DATA, pbytes_used, pbytes_needed, &key_length,
                                                  record);
    if (got != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get key and len.  Returning nstatus= %s...\n", pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        *pbytes_used = 0;
        return NDIS_STATUS_FAILURE;
    }
    // The save depends on the key length (5 or 13 bytes), not on the cipher. A 5-byte key is saved
    // whatever cipher the request names.
    if (key_field == WEP40_KEY_SIZE || key_field == WEP104_KEY_SIZE) {
        pavo_default_key entry{};
        entry.static_key = is_static;
        entry.key_index = key_index;
        entry.key_length = key_field;
        __builtin_memcpy(entry.key, record, key_field);
        // Its status is not checked, so a failed save does not stop the key set.
        pavo_connect_save_default_key(ppavo, port, &entry, key_index);
    }
    const cora_status cstatus =
        pavo_set_encrypt_key(ppriv, record, key_length, key_index, pmac, pavo_set_key_complete, nullptr);
    // The key material on the stack is wiped as soon as the core call returns.
    __builtin_memset(record, 0, sizeof(record));
    // With the group key of a handshake in place the link upkeep takes the signal and subscribes its event.
    if (ppriv->bss_type == PAVO_BSS_TYPE_STA && (cipher == DOT11_CIPHER_ALGO_TKIP || cipher == DOT11_CIPHER_ALGO_CCMP)) {
        // Runs whatever the key set's status was, once it has been started for a station port with
        // a TKIP or CCMP key.
        pavo_connect_refresh_signal(ppavo, port);
    }
    return pavo_cora_to_ndis_status(cstatus);
}

// Answers the stored default key id as a u32.
PAVO_OID_HANDLER(query_dot11_cipher_default_key_id) {
    (void)length, (void)pbytes_needed;
    ULONG index = 0;
    const cora_status cstatus = MIB::get_dot11_cipher_default_key_id(ppavo, &index, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get Cipher Default Key ID from MIB!", cstatus);
    }
    pavo_put_u32_at(pbuffer, 0, index);
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(set_dot11_cipher_default_key_id) {
    (void)length, (void)pbytes_needed;
    // The row's size check guarantees four bytes.
    const ULONG index = pavo_get_u32_at(pbuffer, 0);
    // Only 0-3 are accepted. BIP ids 4 and 5 cannot be chosen as the default.
    if (index >= DEFAULT_KEY_COUNT) {
        PAVO_LOG_E("Setting default KEY ID= %d to value greater than num keys supported= %d. Returning nstatus= %s\n",
                   static_cast<int>(index), static_cast<int>(DEFAULT_KEY_COUNT),
                   pavo_ndis_status_name(NDIS_STATUS_INVALID_DATA));
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    PAVO_LOG_I("Default key id to use: %d\n", static_cast<int>(index));
    const cora_status cstatus = MIB::set_dot11_cipher_default_key_id(ppavo, index, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set default key ID in the MIB.", cstatus);
    }
    return NDIS_STATUS_SUCCESS;
}

// Checks the key-mapping buffer in two steps, then deletes or installs the pairwise key for the
// peer address. The receive path's peer address and the connection's key state follow the outcome.
PAVO_OID_HANDLER(set_dot11_cipher_key_mapping_key) {
    // First only 16 bytes, enough for the header check.
    NDIS_STATUS nstatus =
        pavo_validate_info_buffer(pbuffer, length, KEY_MAPPING_HEADER_SIZE, pbytes_used, pbytes_needed, 0);
    if (nstatus != NDIS_STATUS_SUCCESS) return nstatus;
    nstatus = pavo_validate_ndis_object_header(static_cast<const NDIS_OBJECT_HEADER*>(pbuffer),
                                               NDIS_OBJECT_TYPE_DEFAULT, OBJECT_REVISION_1, KEY_MAPPING_HEADER_SIZE);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate the NDIS Object Header.  Returning nstatus= %s\n", pavo_ndis_status_name(nstatus));
        *pbytes_used = 0;
        return nstatus;
    }
    // Then 32 bytes, enough for every fixed field up to the key data.
    nstatus = pavo_validate_info_buffer(pbuffer, length, KEY_MAPPING_MIN, pbytes_used, pbytes_needed, 0);
    if (nstatus != NDIS_STATUS_SUCCESS) return nstatus;
    const UCHAR* pbytes = pavo_bytes(pbuffer);
    const UCHAR* pmac = pbytes + KEY_MAPPING_MAC;
    const ULONG cipher = pavo_get_u32_at(pbuffer, KEY_MAPPING_CIPHER);
    const bool remove = pbytes[KEY_MAPPING_DELETE] != 0;
    const ULONG key_field = pavo_get_u16_at(pbuffer, KEY_MAPPING_LENGTH);
    PAVO_LOG_M("Cipher Key Mapping Key: PeerMac: %02x-%02x-%02x-%02x-%02x-%02x Direction: %d Delete: %s Static: %s "
               "keyLen: %d\n",
               pmac[0], pmac[1], pmac[2], pmac[3], pmac[4], pmac[5],
               static_cast<int>(pavo_get_u32_at(pbuffer, KEY_MAPPING_DIRECTION)), remove ? "Yes" : "No",
               pbytes[KEY_MAPPING_STATIC] != 0 ? "Yes" : "No", static_cast<int>(key_field));
    ULONG mib_cipher = 0;
    if (pavo_ndis_xlat_cipher_to_mib(cipher, &mib_cipher) != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return NDIS_STATUS_FAILURE;
    }
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.  Returning nstatus= %s...\n", pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        *pbytes_used = 0;
        return NDIS_STATUS_FAILURE;
    }
    cora_status cstatus;
    // Deletion uses the pairwise index and the length for the cipher. A refused cipher answers
    // NDIS_STATUS_INVALID_DATA.
    if (remove) {
        const ULONG delete_length = pavo_delete_key_length(mib_cipher, key_field);
        if (delete_length == 0) {
            *pbytes_used = 0;
            return NDIS_STATUS_INVALID_DATA;
        }
        cstatus = pavo_set_encrypt_key(ppriv, nullptr, delete_length, PAVO_KEY_INDEX_PAIRWISE, pmac,
                                       pavo_set_key_complete, nullptr);
        // Success or pending both go on to clear the peer address and the key state. Any other
        // status returns at once, leaving both as they were.
        if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) return pavo_cora_to_ndis_status(cstatus);
        pavo_post_peer_address(ppavo, port, nullptr, 1);
        // Key state 0 marks the pairwise key as gone.
        const cora_status state = pavo_connect_set_key_state(ppavo, port, 0);
        if (state != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot reset security key status.  Returning status= %s\n", pavo_cora_status_name(state));
            return pavo_cora_to_ndis_status(state);
        }
        return pavo_cora_to_ndis_status(cstatus);
    }
    UCHAR record[PAVO_WAPI_KEY_LENGTH] = {};
    ULONG key_length = 0;
    // Key data starts at byte 32 of the key-mapping buffer.
    const cora_status got = get_dot11_key_and_len(ppavo, pbuffer, length, KEY_MAPPING_DATA, mib_cipher, key_field,
                                                  pbytes + KEY_MAPPING_DATA, pbytes_used, pbytes_needed, &key_length,
                                                  record);
    if (got != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get key and len.  Returning nstatus= %s...\n", pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        *pbytes_used = 0;
        return NDIS_STATUS_FAILURE;
    }
    cstatus = pavo_set_encrypt_key(ppriv, record, key_length, PAVO_KEY_INDEX_PAIRWISE, pmac, pavo_set_key_complete,
                                   nullptr);
    // The key material is wiped as soon as the core call returns.
    __builtin_memset(record, 0, sizeof(record));
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) return pavo_cora_to_ndis_status(cstatus);
    // Tells the receive path the peer before the core has confirmed a pended key set. A later
    // failure clears it again through pavo_set_key_complete.
    pavo_post_peer_address(ppavo, port, pmac, 0);
    // Key state 1 marks the pairwise key as installed.
    const cora_status state = pavo_connect_set_key_state(ppavo, port, 1);
    if (state != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot set security key status.  Returning status= %s\n", pavo_cora_status_name(state));
        return pavo_cora_to_ndis_status(state);
    }
    // PENDING from the core becomes the OID's answer, and pavo_set_key_complete completes it
    // later.
    return pavo_cora_to_ndis_status(cstatus);
}

// Answers the stored PMKID record for this port through pavo_ndis_fill_pmkid_list, after clipping
// its count and checking the buffer.
PAVO_OID_HANDLER(query_dot11_pmkid_list) {
    pavo_mib_pmkid_list stored{};
    const cora_status cstatus = MIB::get_dot11_pmkid_list(ppavo, &stored, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get pmkid entry from MIB!", cstatus);
    }
    pavo_core_pmkid_record record{};
    // The MIB blob and the core record must be the same size, or the raw copy would cut one or
    // overrun the other.
    static_assert(sizeof(record) == sizeof(stored.bytes));
    __builtin_memcpy(&record, stored.bytes, sizeof(record));
    // A stored count above the record's capacity is cut to it, so the fill never reads past the
    // entries.
    if (record.count > PAVO_CORE_PMKID_MAX) record.count = PAVO_CORE_PMKID_MAX;
    if (record.count != 0) {
        // Three entries need 12 + 3 * 28 = 96 bytes.
        const NDIS_STATUS nstatus = pavo_validate_info_buffer(pbuffer, length,
                                                              BYTE_ARRAY_HEADER + PMKID_ENTRY_SIZE * record.count,
                                                              pbytes_used, pbytes_needed, 0);
        if (nstatus != NDIS_STATUS_SUCCESS) {
            if (length >= BYTE_ARRAY_HEADER) {
                pavo_put_u32_at(pbuffer, BYTE_ARRAY_NUMBER, 0);
                pavo_put_u32_at(pbuffer, BYTE_ARRAY_TOTAL, record.count);
            }
            PAVO_LOG_E("Info buffer is not big enough to contain %d pmkid entries! returning nstatus= %s\n",
                       static_cast<int>(record.count), pavo_ndis_status_name(nstatus));
            return nstatus;
        }
    }
    // With a count of 0 nothing was checked here. The row's own size check covers what the fill
    // writes.
    pavo_ndis_fill_pmkid_list(&record, static_cast<DOT11_PMKID_LIST*>(pbuffer));
    return NDIS_STATUS_SUCCESS;
}

// Checks the PMKID list's size and header, caps its count, has pavo_ndis_match_desired_bssid build
// the core record, and stores that record in the MIB.
PAVO_OID_HANDLER(set_dot11_pmkid_list) {
    if (length < BYTE_ARRAY_HEADER) {
        return pavo_validate_info_buffer(pbuffer, length, BYTE_ARRAY_HEADER, pbytes_used, pbytes_needed, 0);
    }
    const ULONG count = pavo_get_u32_at(pbuffer, BYTE_ARRAY_NUMBER);
    if (count != 0) {
        // The size is computed in 64 bits. A count of 0x10000000 would need more than 4 GB, which
        // clamps to 0xFFFFFFFF and fails the check instead of wrapping to a small size.
        const ULONG64 needed = BYTE_ARRAY_HEADER + static_cast<ULONG64>(PMKID_ENTRY_SIZE) * count;
        const NDIS_STATUS nstatus = pavo_validate_info_buffer(
            pbuffer, length, needed > 0xFFFFFFFFULL ? 0xFFFFFFFFUL : static_cast<ULONG>(needed), pbytes_used,
            pbytes_needed, 0);
        if (nstatus != NDIS_STATUS_SUCCESS) {
            // Zero counts are written back into the request's own buffer on failure.
            pavo_put_u32_at(pbuffer, BYTE_ARRAY_NUMBER, 0);
            pavo_put_u32_at(pbuffer, BYTE_ARRAY_TOTAL, 0);
            PAVO_LOG_E("Info buffer is not big enough to contain %d pmkid entries! returning nstatus= %s\n",
                       static_cast<int>(count), pavo_ndis_status_name(nstatus));
            return nstatus;
        }
    }
    // The header is checked only after the buffer is known to hold every entry the count names.
    const NDIS_STATUS header = pavo_validate_ndis_object_header(static_cast<const NDIS_OBJECT_HEADER*>(pbuffer),
                                                                NDIS_OBJECT_TYPE_DEFAULT, OBJECT_REVISION_1,
                                                                PMKID_LIST_HEADER_SIZE);
    if (header != NDIS_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return header;
    }
    // The count is capped only after the size check, so a large count first fails as too short.
    if (count > PAVO_CORE_PMKID_MAX) {
        PAVO_LOG_E("set PMKID List with num entires > MAX size [ %d > %d].  Returning nstatus= %s\n",
                   static_cast<int>(count), static_cast<int>(PAVO_CORE_PMKID_MAX),
                   pavo_ndis_status_name(NDIS_STATUS_INVALID_DATA));
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    pavo_core_pmkid_record record{};
    cora_status cstatus =
        pavo_ndis_match_desired_bssid(ppavo, static_cast<const DOT11_PMKID_LIST*>(pbuffer), length, port, &record);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot translate NDIS PMKID list into MIB PMKID list [cstatus= %s].  Returning nstatus= %s\n",
                   pavo_cora_status_name(cstatus), pavo_ndis_status_name(NDIS_STATUS_INVALID_DATA));
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    pavo_mib_pmkid_list stored{};
    // The record is stored as the MIB's raw blob.
    __builtin_memcpy(stored.bytes, &record, sizeof(record));
    cstatus = MIB::set_dot11_pmkid_list(ppavo, stored, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set pmkid entry to MIB!", cstatus);
    }
    return NDIS_STATUS_SUCCESS;
}

// --- radio state queries and the desired lists -----------------------------------------------------------------

namespace {

constexpr USHORT SSID_LIST_HEADER_SIZE = 48;
constexpr ULONG SSID_RECORD_SIZE = 36;
// The desired SSID list takes one SSID. A set with more is refused, and the query answers at most
// one.
constexpr ULONG DESIRED_SSIDS_MAX = 1;
constexpr USHORT BSSID_LIST_HEADER_SIZE = 20;
// Up to four desired BSSIDs, 6 bytes each after the 12-byte header.
constexpr ULONG DESIRED_BSSIDS_MAX = 4;

// A PHY state of the MIB as the one byte NDIS reads.
NDIS_STATUS pavo_answer_phy_state(cora_status got, USHORT state, PVOID pbuffer, ULONG* pbytes_used, const char* what) {
    if (got != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed(what, got);
    }
    UCHAR value = 0;
    // The MIB keeps PHY states as a u16. NDIS reads one byte, which only the translation produces.
    const cora_status cstatus = pavo_mib_phy_state_to_bool(state, &value);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot translate MIB phy state to ndis phy state!", cstatus);
    }
    *pavo_bytes(pbuffer) = value;
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

// The software PHY state: the radio as set by NDIS.
PAVO_OID_HANDLER(query_dot11_nic_power_state) {
    (void)length, (void)pbytes_needed;
    USHORT state = 0;
    const cora_status got = MIB::get_dot11_sw_phy_state(ppavo, &state, port);
    return pavo_answer_phy_state(got, state, pbuffer, pbytes_used, "Cannot get Software PHY state from MIB!");
}

// The hardware PHY state of the radio.
PAVO_OID_HANDLER(query_dot11_hardware_phy_state) {
    (void)length, (void)pbytes_needed;
    USHORT state = 0;
    const cora_status got = MIB::get_dot11_hardware_phy_state(ppavo, &state, port);
    return pavo_answer_phy_state(got, state, pbuffer, pbytes_used, "Cannot get Hardware PHY state from MIB!");
}

namespace {

// Under 8 input bytes: NDIS_STATUS_BUFFER_OVERFLOW. From 8 to 11 bytes:
// NDIS_STATUS_INVALID_LENGTH. Both report 12 as needed.
constexpr ULONG RESET_REQUEST_MIN = 8;
constexpr ULONG RESET_REQUEST_SIZE = 12;
// The answer written back is two u32 values: RESET_STATUS_CONFIRM at 0 and a status at 4.
constexpr ULONG RESET_ANSWER_SIZE = 8;
// Reset types run from PHY (1) to PHY and MAC (3). Anything outside is refused.
constexpr ULONG RESET_TYPE_PHY = 1;
constexpr ULONG RESET_TYPE_PHY_AND_MAC = 3;
// The byte read from this offset is kept on the adapter as set_default_mib for the reset chain.
constexpr ULONG RESET_DEFAULT_MIB = 10;
constexpr ULONG RESET_STATUS_CONFIRM = 4;
// The kind of reset passed to pavo_dot11_reset for a reset that came by OID.
constexpr ULONG RESET_KIND_OID = 2;

// Zero prints OFF, anything else ON.
const char* pavo_radio_text(USHORT state) { return state != 0 ? "ON" : "OFF"; }

// The radio switch that waited for the port's disconnect (the core refuses to switch a connected radio). Runs in
// the core's main process; the switch's own completion, or this one when it answers at once, completes the OID.
cora_status pavo_radio_off_after_disconnect(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                            ULONG result_len, PVOID context) {
    (void)bss_index, (void)presult, (void)result_len;
    // The port was packed into the context pointer when the disconnect was started.
    const auto port = static_cast<NDIS_PORT_NUMBER>(reinterpret_cast<ULONG_PTR>(context));
    if (cstatus != CORA_STATUS_SUCCESS) PAVO_LOG_E("Disconnect before radio off ended with %s\n", pavo_cora_status_name(cstatus));
    ULONG state = PAVO_CONNECT_STATE_DISCONNECTED;
    // A port still disconnecting has its disconnect completion run here before the radio switches.
    if (pavo_connect_get_state(ppavo, port, &state) == CORA_STATUS_SUCCESS && state == PAVO_CONNECT_STATE_DISCONNECTING) {
        pavo_disconnect_completion(ppavo, port);
    }
    const cora_status toggled = pavo_toggle_radio_state(ppavo, port);
    // A switch that did not pend completes the OID now with its status. A pended switch completes
    // it from its own completion.
    if (toggled != CORA_STATUS_PENDING) pavo_ndis_complete_pending_oid(ppavo, pavo_cora_to_ndis_status(toggled));
    return toggled;
}

// What stopping the roles before a radio switch-off found: the failure's text, when one step failed.
struct radio_off_stop {
    // Null when every step succeeded. Otherwise it names the step whose status is returned.
    const char* failure;
};

// Runs in the main process, where the roles' completions and events change what these steps read and tear down.
// CORA_STATUS_PENDING when a completion will switch the radio and complete the OID.
cora_status stop_roles_for_radio_off(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, PVOID pstop) {
    auto* presult = static_cast<radio_off_stop*>(pstop);
    // The port's own state tells whether the disconnect's completion is the one that switches the radio.
    ULONG state = PAVO_CONNECT_STATE_DISCONNECTED;
    // The state before the disconnect decides whether its completion will switch the radio. The
    // read's status is not checked, so a failed read leaves the state as disconnected.
    pavo_connect_get_state(ppavo, port, &state);
    cora_status cstatus = pavo_connect_disconnect(ppavo, port, pavo_radio_off_after_disconnect,
                                                  reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(port)));
    // CORA_STATUS_PERM is let through with success and pending. Only other statuses stop the steps
    // and name the disconnect as the failure.
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING && cstatus != CORA_STATUS_PERM) {
        presult->failure = "Failure in disconnect module";
        return cstatus;
    }
    // Only a disconnect that pended from a connected port carries the radio switch in its
    // completion.
    const bool radio_follows_disconnect = cstatus == CORA_STATUS_PENDING && state == PAVO_CONNECT_STATE_CONNECTED;
    // The AP is stopped whether or not the disconnect pended.
    cstatus = pavo_ap_stop_bss(ppavo, nullptr, nullptr);
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        presult->failure = "Failure in stop_ap";
        return cstatus;
    }
    // When the disconnect's completion will switch the radio, the GO ports are not stopped here.
    if (radio_follows_disconnect) return CORA_STATUS_PENDING;
    cstatus = pavo_wfd_stop_go_ports(ppavo);
    // The GO-stop status is returned, pending included, and the handler then goes on to switch the
    // radio itself.
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) presult->failure = "Failure in stop_go";
    return cstatus;
}

}  // namespace

// A radio switched off lets go of the port's connection and roles first (in the main process, the caller waiting);
// the switch itself may pend (its radio completion then completes the OID).
PAVO_OID_HANDLER(set_dot11_nic_power_state) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    // In manufacturing mode the request succeeds and nothing changes.
    if (ppavo->reg.mfg_mode != 0) return NDIS_STATUS_SUCCESS;
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.\tReturning nstatus= %s...\n", pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        return NDIS_STATUS_FAILURE;
    }
    cora_status cstatus = CORA_STATUS_SUCCESS;
    // A station port refuses the switch while a scan runs, with NDIS_STATUS_DOT11_MEDIA_IN_USE.
    if (ppriv->bss_type == PAVO_BSS_TYPE_STA) {
        UCHAR scanning = 0;
        cstatus = pavo_get_scan_state(ppriv, &scanning);
        if (cstatus != CORA_STATUS_SUCCESS) return pavo_oid6_failed("Cannot get scan state from cora!", cstatus);
        if (scanning != 0) {
            PAVO_LOG_E("Scan in progress.\tReturning nstatus= %s...\n",
                       pavo_ndis_status_name(NDIS_STATUS_DOT11_MEDIA_IN_USE));
            return NDIS_STATUS_DOT11_MEDIA_IN_USE;
        }
    }
    USHORT current = 0;
    cstatus = MIB::get_dot11_sw_phy_state(ppavo, &current, port);
    if (cstatus != CORA_STATUS_SUCCESS) return pavo_oid6_failed("Cannot get Software PHY state from MIB!", cstatus);
    USHORT requested = 0;
    // The first buffer byte is the requested state, translated to the MIB's form.
    cstatus = pavo_mib_bool_to_phy_state(*pavo_bytes(pbuffer), &requested);
    if (cstatus != CORA_STATUS_SUCCESS) return pavo_oid6_failed("Cannot translate ndis phy state to MIB phy state!", cstatus);
    PAVO_LOG_I("[Radio] Current sw state: %s, Requested sw State: %s [ndis_port :%d]\n", pavo_radio_text(current),
               pavo_radio_text(requested), static_cast<int>(port));
    // Asking for the current state succeeds without changing the MIB or the radio.
    if (current == requested) return NDIS_STATUS_SUCCESS;
    // The MIB holds the new state before the roles are stopped and the radio switched.
    cstatus = MIB::set_dot11_sw_phy_state(ppavo, requested, port);
    if (cstatus != CORA_STATUS_SUCCESS) return pavo_oid6_failed("Cannot set Software PHY state to MIB!", cstatus);
    // Only switching off stops the roles. Switching on goes straight to the toggle.
    if (requested == 0) {
        radio_off_stop stop{nullptr};
        // Runs in the main process while this handler waits, so the roles' own completions cannot
        // interleave with the steps.
        cstatus = pavo_main_call(ppavo, stop_roles_for_radio_off, port, &stop);
        // A failed step answers with that step's status, and the radio is not toggled.
        if (stop.failure != nullptr) return pavo_oid6_failed(stop.failure, cstatus);
        // The disconnect's completion (pavo_radio_off_after_disconnect) will switch the radio and
        // complete the OID.
        if (cstatus == CORA_STATUS_PENDING) return NDIS_STATUS_PENDING;
    }
    // Toggles the radio for this port. A switch that pends completes the OID from its own
    // completion.
    cstatus = pavo_toggle_radio_state(ppavo, port);
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        return pavo_oid6_failed("Cannot toggle the radio state", cstatus);
    }
    return pavo_cora_to_ndis_status(cstatus);
}

// An accepted reset always pends: the reset chain completes the OID with its status.
PAVO_OID_METHOD_HANDLER(method_dot11_reset_request) {
    (void)method_id;
    *pbytes_read = 0;
    *pbytes_written = 0;
    // A null buffer is treated like one that is too short.
    if (pbuffer == nullptr || input_length < RESET_REQUEST_MIN) {
        PAVO_LOG_E("input_buffer_size too small [ %d < %d] for OID_DOT11_RESET_REQUEST\n", static_cast<int>(input_length),
                   static_cast<int>(RESET_REQUEST_MIN));
        *pbytes_needed = RESET_REQUEST_SIZE;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (input_length < RESET_REQUEST_SIZE) {
        PAVO_LOG_E("info_buffer_size too snall [ %d < %d] for OID_DOT11_RESET_REQUEST\n", static_cast<int>(input_length),
                   static_cast<int>(RESET_REQUEST_SIZE));
        *pbytes_needed = RESET_REQUEST_SIZE;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // The output must hold the 8-byte answer. A short output also reports 12 as needed.
    if (output_length < RESET_ANSWER_SIZE) {
        PAVO_LOG_E("output_buffer_size too snall [ %d < %d] for OID_DOT11_RESET_REQUEST\n",
                   static_cast<int>(output_length), static_cast<int>(RESET_ANSWER_SIZE));
        *pbytes_needed = RESET_REQUEST_SIZE;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const ULONG type = pavo_get_u32_at(pbuffer, 0);
    const UCHAR default_mib = pavo_bytes(pbuffer)[RESET_DEFAULT_MIB];
    // May be null. The checks below that read it skip it when null.
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (type < RESET_TYPE_PHY || type > RESET_TYPE_PHY_AND_MAC) {
        PAVO_LOG_E("Reset request has invalid dot11ResetType\n");
        return NDIS_STATUS_INVALID_DATA;
    }
    // A PHY-only reset is refused on an AP port. PHY and MAC resets are accepted there.
    if (type == RESET_TYPE_PHY && ppriv != nullptr && ppriv->bss_type == PAVO_BSS_TYPE_UAP) {
        PAVO_LOG_E("Can't process Reset request for dot11_reset_type_phy as ExtAP is started \n");
        return NDIS_STATUS_INVALID_DATA;
    }
    // The answer is prefilled with a failed status before the reset starts. The reset chain
    // completes the OID with its own status.
    pavo_put_u32_at(pbuffer, 0, RESET_STATUS_CONFIRM);
    pavo_put_u32_at(pbuffer, 4, static_cast<ULONG>(NDIS_STATUS_FAILURE));
    *pbytes_read = RESET_REQUEST_SIZE;
    *pbytes_written = RESET_ANSWER_SIZE;
    ppavo->set_default_mib = default_mib;
    // Started for this port. It completes the OID later, which is why the handler answers pending.
    pavo_dot11_reset(ppavo, RESET_KIND_OID, port);
    // Station and WFD ports also send a reset event to the adapter's listeners.
    if (ppriv != nullptr && (ppriv->bss_type == PAVO_BSS_TYPE_STA || ppriv->bss_type == PAVO_BSS_TYPE_WFD)) {
        pavo_adapter_event event{};
        event.type = PAVO_ADAPTER_EVENT_RESET;
        event.ndis_port = port;
        pavo_adapter_notify(ppavo, &event);
    }
    // An accepted reset pends whatever pavo_dot11_reset did.
    return NDIS_STATUS_PENDING;
}

// Accepts a list of exactly one SSID, checks its length and, for an AP port, the AP's state. It
// then stores the SSID as the port's desired list.
PAVO_OID_HANDLER(set_dot11_desired_ssid_list) {
    // The count is read before the size check. The header and count lie within the bytes the row
    // guarantees.
    const ULONG count = pavo_get_u32_at(pbuffer, BYTE_ARRAY_NUMBER);
    if (count > DESIRED_SSIDS_MAX) {
        PAVO_LOG_E("Set DOT11_DESIRED_SSID_LIST num entries= %d greater than our supported value= %d!  Returning "
                   "nstatus= %s\n",
                   static_cast<int>(count), static_cast<int>(DESIRED_SSIDS_MAX),
                   pavo_ndis_status_name(NDIS_STATUS_INVALID_LENGTH));
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // An empty list is refused, since the desired list must name one SSID.
    if (count == 0) {
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    // One record needs 12 + 36 = 48 bytes.
    NDIS_STATUS nstatus = pavo_validate_info_buffer(pbuffer, length, BYTE_ARRAY_HEADER + SSID_RECORD_SIZE * count,
                                                    pbytes_used, pbytes_needed, 0);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate the Info buffer size.  Returning nstatus= %s\n", pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    nstatus = pavo_validate_ndis_object_header(static_cast<const NDIS_OBJECT_HEADER*>(pbuffer),
                                               NDIS_OBJECT_TYPE_DEFAULT, OBJECT_REVISION_1, SSID_LIST_HEADER_SIZE);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate NDIS object header.  Returning nstatus= %s\n", pavo_ndis_status_name(nstatus));
        *pbytes_used = 0;
        return nstatus;
    }
    pavo_ssid_record entry{};
    // Only the first record is read, since the count is 1 here.
    __builtin_memcpy(&entry, pavo_bytes(pbuffer) + BYTE_ARRAY_HEADER, sizeof(entry));
    // The record holds 32 SSID bytes.
    if (entry.length > PAVO_SSID_MAX) {
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    ULONG ap_state = PAVO_AP_STATE_STOPPED;
    const pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    // On an AP port whose state can be read, the SSID cannot change while the AP is running, and
    // an empty SSID is refused.
    if (ppriv != nullptr && ppriv->bss_type == PAVO_BSS_TYPE_UAP &&
        pavo_ap_get_state(ppavo, port, &ap_state) == CORA_STATUS_SUCCESS) {
        if (ap_state != PAVO_AP_STATE_STOPPED) {
            *pbytes_used = 0;
            return NDIS_STATUS_INVALID_STATE;
        }
        if (entry.length == 0) {
            *pbytes_used = 0;
            return NDIS_STATUS_INVALID_DATA;
        }
    }
    pavo_mib_ssid_list list{};
    // The count stored is the count sent, which is 1 here.
    list.count = count;
    // Copies the NDIS record into the MIB's form. A failure answers with zero bytes used.
    cora_status cstatus = pavo_copy_ssid_record(entry, &list.ssid);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot Translate desired ssid list type from NDIS to MIB!", cstatus);
    }
    cstatus = MIB::set_dot11_desired_ssid_list(ppavo, list, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set dot11 desired ssid list in the MIB!", cstatus);
    }
    return NDIS_STATUS_SUCCESS;
}

// Answers the stored desired SSID as a one-entry list, or an empty list when none is stored.
PAVO_OID_HANDLER(query_dot11_desired_ssid_list) {
    pavo_mib_ssid_list list{};
    const cora_status cstatus = MIB::get_dot11_desired_ssid_list(ppavo, &list, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get desired ssid list from MIB!", cstatus);
    }
    // At most one SSID is answered, even if the MIB reports more.
    const ULONG count = list.count < DESIRED_SSIDS_MAX ? list.count : DESIRED_SSIDS_MAX;
    if (count != 0) {
        // One record needs 48 bytes. A shorter buffer gets 0 written and the count as total, when
        // the header fits.
        const NDIS_STATUS nstatus = pavo_validate_info_buffer(pbuffer, length, BYTE_ARRAY_HEADER + SSID_RECORD_SIZE * count,
                                                              pbytes_used, pbytes_needed, 0);
        if (nstatus != NDIS_STATUS_SUCCESS) {
            if (length >= BYTE_ARRAY_HEADER) {
                pavo_put_u32_at(pbuffer, BYTE_ARRAY_NUMBER, 0);
                pavo_put_u32_at(pbuffer, BYTE_ARRAY_TOTAL, count);
            }
            return nstatus;
        }
    }
    pavo_put_object_header(pbuffer, SSID_LIST_HEADER_SIZE);
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_NUMBER, count);
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_TOTAL, count);
    if (count != 0) {
        pavo_ssid_record entry{};
        pavo_copy_ssid_record(list.ssid, &entry);
        __builtin_memcpy(pavo_bytes(pbuffer) + BYTE_ARRAY_HEADER, &entry, sizeof(entry));
    }
    *pbytes_needed = 0;
    return NDIS_STATUS_SUCCESS;
}

// Accepts up to four BSSIDs, stores them as the port's desired list, and refuses a broadcast
// address unless it stands alone.
PAVO_OID_HANDLER(set_dot11_desired_bssid_list) {
    const ULONG count = pavo_get_u32_at(pbuffer, BYTE_ARRAY_NUMBER);
    if (count > DESIRED_BSSIDS_MAX) {
        PAVO_LOG_E("Set DOT11_DESIRED_BSSID_LIST num entries= %d greater than our supported value= %d!  Returning "
                   "nstatus= %s\n",
                   static_cast<int>(count), static_cast<int>(DESIRED_BSSIDS_MAX),
                   pavo_ndis_status_name(NDIS_STATUS_INVALID_LENGTH));
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // Zero BSSIDs is accepted, and an empty list is stored.
    if (count != 0) {
        // Four BSSIDs need 12 + 24 = 36 bytes.
        const NDIS_STATUS nstatus = pavo_validate_info_buffer(pbuffer, length, BYTE_ARRAY_HEADER + 6 * count,
                                                              pbytes_used, pbytes_needed, 0);
        if (nstatus != NDIS_STATUS_SUCCESS) {
            PAVO_LOG_E("Unable to validate the Info buffer size.  Returning nstatus= %s\n",
                       pavo_ndis_status_name(nstatus));
            return nstatus;
        }
    }
    const NDIS_STATUS header = pavo_validate_ndis_object_header(static_cast<const NDIS_OBJECT_HEADER*>(pbuffer),
                                                                NDIS_OBJECT_TYPE_DEFAULT, OBJECT_REVISION_1,
                                                                BSSID_LIST_HEADER_SIZE);
    if (header != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate NDIS object header.  Returning nstatus= %s\n", pavo_ndis_status_name(header));
        *pbytes_used = 0;
        return header;
    }
    pavo_mib_mac_list list{};
    list.count = count;
    bool wildcard = false;
    // The addresses are copied first, then checked, so a broadcast address in any slot is found.
    for (ULONG i = 0; i < count; ++i) {
        __builtin_memcpy(list.addresses[i], pavo_bytes(pbuffer) + BYTE_ARRAY_HEADER + 6 * i, 6);
        wildcard = wildcard || pavo_is_broadcast_mac(list.addresses[i]);
    }
    // The broadcast address stands for any BSSID, so it is refused in a list of two or more.
    if (wildcard && count > 1) {
        PAVO_LOG_E("set Desired BSSID list with wildcard SSID and more than one SSID in the list.\n");
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    const cora_status cstatus = MIB::set_dot11_desired_bssid_list(ppavo, list, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set dot11 desired BSSID list in the MIB!", cstatus);
    }
    return NDIS_STATUS_SUCCESS;
}

// Answers the stored desired BSSIDs, at most four, after the header and counts.
PAVO_OID_HANDLER(query_dot11_desired_bssid_list) {
    pavo_mib_mac_list list{};
    const cora_status cstatus = MIB::get_dot11_desired_bssid_list(ppavo, &list, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get desired BSSID list from MIB!", cstatus);
    }
    // A stored count above four is cut to four.
    const ULONG count = list.count < DESIRED_BSSIDS_MAX ? list.count : DESIRED_BSSIDS_MAX;
    if (count != 0) {
        const NDIS_STATUS nstatus =
            pavo_validate_info_buffer(pbuffer, length, BYTE_ARRAY_HEADER + 6 * count, pbytes_used, pbytes_needed, 0);
        if (nstatus != NDIS_STATUS_SUCCESS) {
            if (length >= BYTE_ARRAY_HEADER) {
                pavo_put_u32_at(pbuffer, BYTE_ARRAY_NUMBER, 0);
                pavo_put_u32_at(pbuffer, BYTE_ARRAY_TOTAL, count);
            }
            return nstatus;
        }
    }
    pavo_put_object_header(pbuffer, BSSID_LIST_HEADER_SIZE);
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_NUMBER, count);
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_TOTAL, count);
    for (ULONG i = 0; i < count; ++i) __builtin_memcpy(pavo_bytes(pbuffer) + BYTE_ARRAY_HEADER + 6 * i, list.addresses[i], 6);
    *pbytes_needed = 0;
    return NDIS_STATUS_SUCCESS;
}

// --- station and ad hoc parameter rows -------------------------------------------------------------------------

namespace {

// The header Size written and expected for the ad hoc parameters.
constexpr USHORT IBSS_PARAMS_HEADER_SIZE = 16;
// The join-only flag is one byte at offset 4.
constexpr ULONG IBSS_PARAMS_JOIN_ONLY = 4;
// The element offset counts from the start of the buffer. The query writes 16 when elements are
// present and 0 when none are.
constexpr ULONG IBSS_PARAMS_IE_OFFSET = 8;
constexpr ULONG IBSS_PARAMS_IE_LENGTH = 12;
// The query places the element bytes from offset 16.
constexpr ULONG IBSS_PARAMS_IES = 16;

}  // namespace

// Answers the one stored byte of the setting for this port.
PAVO_OID_HANDLER(query_dot11_media_streaming_enabled) {
    (void)length, (void)pbytes_needed;
    return pavo_oid6_query_mib_byte(MIB::get_dot11_media_streaming_enabled, ppavo, port, pbuffer, pbytes_used,
                                    "Cannot get Media Streaming Enabled from MIB!");
}

// The first buffer byte is stored as the setting.
PAVO_OID_HANDLER(set_dot11_media_streaming_enabled) {
    (void)length, (void)pbytes_needed;
    const cora_status cstatus = MIB::set_dot11_media_streaming_enabled(ppavo, *pavo_bytes(pbuffer), port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set Media Streaming Enabled in the MIB!", cstatus);
    }
    return NDIS_STATUS_SUCCESS;
}

// Answers the one stored byte of the setting for this port.
PAVO_OID_HANDLER(query_dot11_hidden_network_enabled) {
    (void)length, (void)pbytes_needed;
    return pavo_oid6_query_mib_byte(MIB::get_dot11_hidden_network_enabled, ppavo, port, pbuffer, pbytes_used,
                                    "Cannot get Hidden Network Enabled from MIB!");
}

// Stores the first buffer byte as the setting and logs whether it is now on or off.
PAVO_OID_HANDLER(set_dot11_hidden_network_enabled) {
    (void)length, (void)pbytes_needed;
    const UCHAR value = *pavo_bytes(pbuffer);
    const cora_status cstatus = MIB::set_dot11_hidden_network_enabled(ppavo, value, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set Hidden Network Enabled in the MIB!", cstatus);
    }
    PAVO_LOG_I("Hidden Network %s\n", value != 0 ? "ENABLED" : "DISABLED");
    return NDIS_STATUS_SUCCESS;
}

namespace {

// A u32 MIB attribute answered as the OID's four bytes; a failed read answers nothing.
NDIS_STATUS pavo_answer_mib_u32(cora_status (*get)(pavo_adapter*, ULONG*, NDIS_PORT_NUMBER), pavo_adapter* ppavo,
                                NDIS_PORT_NUMBER port, PVOID pbuffer, ULONG* pbytes_used, const char* what) {
    // Zeroed, so a getter that fails without writing leaves 0 in it.
    ULONG value = 0;
    const cora_status cstatus = get(ppavo, &value, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed(what, cstatus);
    }
    // Only the first four buffer bytes are written. The byte counts keep what the dispatcher
    // preset.
    pavo_put_u32_at(pbuffer, 0, value);
    return NDIS_STATUS_SUCCESS;
}

// The OID's four bytes stored as a u32 MIB attribute.
NDIS_STATUS pavo_store_mib_u32(cora_status (*set)(pavo_adapter*, ULONG, NDIS_PORT_NUMBER), pavo_adapter* ppavo,
                               NDIS_PORT_NUMBER port, PVOID pbuffer, ULONG* pbytes_used, const char* what) {
    // Only the first four buffer bytes are read. The row's size check guarantees them.
    const cora_status cstatus = set(ppavo, pavo_get_u32_at(pbuffer, 0), port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed(what, cstatus);
    }
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

// The query and set of a plain u32 MIB attribute.
#define PAVO_MIB_U32_OIDS(query, set, attribute, text)                                                          \
    PAVO_OID_HANDLER(query) {                                                                                   \
        (void)length, (void)pbytes_needed;                                                                      \
        return pavo_answer_mib_u32(MIB::get_dot11_##attribute, ppavo, port, pbuffer, pbytes_used,               \
                                   "Cannot get " text " from MIB");                                             \
    }                                                                                                           \
    PAVO_OID_HANDLER(set) {                                                                                     \
        (void)length, (void)pbytes_needed;                                                                      \
        return pavo_store_mib_u32(MIB::set_dot11_##attribute, ppavo, port, pbuffer, pbytes_used,                \
                                  "Cannot set " text " in the MIB");                                            \
    }
// Defines four handlers: the query and set of the unreachable detection threshold, and of the DTIM
// period, each a plain u32 in the MIB.
PAVO_MIB_U32_OIDS(query_dot11_unreachable_detection_threshold, set_dot11_unreachable_detection_threshold,
                  unreachable_detection_threshold, "unreachable detection threshold")
PAVO_MIB_U32_OIDS(query_dot11_dtim_period, set_dot11_dtim_period, dtim_period, "DTIM period")
#undef PAVO_MIB_U32_OIDS

// --- beacon period, short retry limit and power-save mode ----------------------------------------------------------

namespace {

// The MIB's desired BSS type for an ad hoc network. A station sets its beacon period only with
// this type.
constexpr ULONG BSS_TYPE_INDEPENDENT_MIB = 2;
// The header Size expected for the automatic power-save setting. The enabled flag is the byte at
// offset 4.
constexpr USHORT AUTO_PS_HEADER_SIZE = 6;
constexpr ULONG AUTO_PS_ENABLED = 4;
// The power-save status answer is 16 bytes: the header, the active mode at 4, and two zero words
// at 8 and 12.
constexpr USHORT PS_STATUS_SIZE = 16;
constexpr ULONG PS_MODE_ACTIVE = 1;

// Logs a firmware query's answer (written into the OID buffer by the class completion) and completes the OID.
cora_status pavo_complete_u32_query(pavo_adapter* ppavo, cora_status cstatus, const char* what) {
    // A failed query is logged. A successful one logs the value from the pending record's buffer,
    // where the core wrote it.
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to get %s: %s\n", what, pavo_cora_status_name(cstatus));
    } else if (const pavo_pending_oid pending = pavo_pending_oid_read(ppavo);
               pending.info_buffer != nullptr && pending.info_buffer_length >= 4) {
        PAVO_LOG_I(" %s OID response value = %u\n", what, pavo_get_u32_at(pending.info_buffer, 0));
    }
    // Completes the pending OID with the core's status, converted.
    return pavo_ndis_complete_pending_oid(ppavo, pavo_cora_to_ndis_status(cstatus));
}

}  // namespace

// Runs in the core's main process.
PAVO_OID_COMPLETION(pavo_beacon_period_complete) {
    (void)bss_index, (void)presult, (void)result_len, (void)context;
    // The completion for a station's beacon-period query that pended.
    return pavo_complete_u32_query(ppavo, cstatus, "Beacon Period");
}

// Runs in the core's main process.
PAVO_OID_COMPLETION(pavo_short_retry_limit_complete) {
    (void)bss_index, (void)presult, (void)result_len, (void)context;
    // The completion for a short-retry query that pended.
    return pavo_complete_u32_query(ppavo, cstatus, "Short Retry");
}

// Answers the beacon period: from the MIB for any mode but station, from the core for a station.
// The core may pend and complete through pavo_beacon_period_complete.
PAVO_OID_HANDLER(query_dot11_beacon_period) {
    (void)length, (void)pbytes_needed;
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Failed to obtain pavo_private from port.\n");
        return NDIS_STATUS_FAILURE;
    }
    // Non-station modes answer the MIB's value at once.
    if (ppriv->operation_mode != OPERATION_MODE_STA) {
        return pavo_answer_mib_u32(MIB::get_dot11_beacon_period, ppavo, port, pbuffer, pbytes_used,
                                   "Cannot get beacon period from MIB");
    }
    const cora_status cstatus =
        pavo_get_beacon_interval(ppriv, static_cast<LONG*>(pbuffer), pavo_beacon_period_complete);
    // A pended query completes from pavo_beacon_period_complete.
    if (cstatus == CORA_STATUS_PENDING) return NDIS_STATUS_PENDING;
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get beacon interval period from CORA", cstatus);
    }
    PAVO_LOG_I("Beacon Interval: %u\n", pavo_get_u32_at(pbuffer, 0));
    return NDIS_STATUS_SUCCESS;
}

// A station sets its beacon period only for an ad hoc network it may start.
PAVO_OID_HANDLER(set_dot11_beacon_period) {
    (void)length, (void)pbytes_needed;
    // Non-station modes store the value in the MIB. A station sets it in the core, and only for an
    // ad hoc network.
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Failed to obtain pavo_private from port.\n");
        return NDIS_STATUS_FAILURE;
    }
    if (ppriv->operation_mode != OPERATION_MODE_STA) {
        return pavo_store_mib_u32(MIB::set_dot11_beacon_period, ppavo, port, pbuffer, pbytes_used,
                                  "Cannot set beacon period in the MIB");
    }
    ULONG bss_type = 0;
    const cora_status got = MIB::get_dot11_desired_bss_type(ppavo, &bss_type, port);
    if (got != CORA_STATUS_SUCCESS) return pavo_oid6_failed("Cannot get DesiredBSSType from MIB!", got);
    // A station whose desired type is not ad hoc is refused with NDIS_STATUS_INVALID_PARAMETER.
    if (bss_type != BSS_TYPE_INDEPENDENT_MIB) {
        PAVO_LOG_E("Cannot set beacon interval for Infra modecstatus: %s\n", pavo_cora_status_name(CORA_STATUS_INVAL));
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // The value goes to the core, not to the MIB.
    const cora_status cstatus = pavo_set_beacon_interval(ppriv, pavo_get_u32_at(pbuffer, 0));
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set beacon interval in CORA", cstatus);
    }
    return NDIS_STATUS_SUCCESS;
}

// Asks the core for the short retry limit, which it writes into the OID buffer. A query that pends
// completes through pavo_short_retry_limit_complete.
PAVO_OID_HANDLER(query_dot11_short_retry_limit) {
    (void)pbytes_needed;
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("No priv pointer for BSS_INDEX %d.  Returning status= %s\n", static_cast<int>(port),
                   pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        return NDIS_STATUS_FAILURE;
    }
    // The whole buffer is zeroed first, so bytes the core does not write read as 0.
    pavo_zero_memory(pbuffer, length);
    const cora_status cstatus =
        pavo_get_retry_count(ppriv, static_cast<ULONG*>(pbuffer), length, pavo_short_retry_limit_complete);
    if (cstatus == CORA_STATUS_PENDING) return NDIS_STATUS_PENDING;
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get Short Retry Limit from MIB!", cstatus);
    }
    return NDIS_STATUS_SUCCESS;
}

// Checks the header, stores the enabled byte at offset 4, then has the core adjust its power-save
// settings through interface 0.
PAVO_OID_HANDLER(set_dot11_power_mgmt_mode_auto_enabled) {
    (void)length, (void)pbytes_needed;
    const NDIS_STATUS header = pavo_validate_ndis_object_header(static_cast<const NDIS_OBJECT_HEADER*>(pbuffer),
                                                                NDIS_OBJECT_TYPE_DEFAULT, OBJECT_REVISION_1,
                                                                AUTO_PS_HEADER_SIZE);
    if (header != NDIS_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return header;
    }
    // The MIB is updated for this port, but the adjustment below runs on interface 0's record.
    cora_status cstatus = MIB::set_dot11_auto_power_mgmt_enabled(ppavo, pavo_bytes(pbuffer)[AUTO_PS_ENABLED], port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set auto power mgmt mode enabled in MIB", cstatus);
    }
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, 0);
    if (ppriv == nullptr) {
        PAVO_LOG_E("No priv pointer obtained.\n");
        return NDIS_STATUS_FAILURE;
    }
    // The adjustment may pend, and pavo_power_mgmt_set_complete is its completion.
    cstatus = pavo_adjust_ps_config(ppriv, pavo_power_mgmt_set_complete, nullptr);
    PAVO_LOG_I("pavo_adjust_ps_config returned [%s]\n", pavo_cora_status_name(cstatus));
    // The core's status, pending included, becomes the OID's answer.
    return pavo_cora_to_ndis_status(cstatus);
}

namespace {

// The header Size equals the fixed part plus one entry: 16 + 328 = 344.
constexpr USHORT ASSOC_INFO_HEADER_SIZE = 344;
constexpr ULONG ASSOC_INFO_FIXED = 16;
// Each association entry is 328 bytes. Two ad hoc peers need 16 + 656 = 672.
constexpr ULONG ASSOC_INFO_ENTRY = 328;
constexpr ULONG AI_PEER = 0;
constexpr ULONG AI_BSSID = 6;
constexpr ULONG AI_CAPABILITY = 12;
constexpr ULONG AI_LISTEN_INTERVAL = 14;
// 32 rate bytes, each written with its top bit cleared.
constexpr ULONG AI_RATES = 16;
constexpr ULONG AI_RATES_SIZE = 32;
// The association id (u16) is written for an infrastructure network only.
constexpr ULONG AI_AID = 272;
// The association state: associated for an infrastructure network, unauthenticated for each ad hoc
// peer.
constexpr ULONG AI_STATE = 276;
constexpr ULONG AI_POWER_MODE = 280;
// The connection's up time as 8 bytes, written for an infrastructure network only.
constexpr ULONG AI_UP_TIME = 288;
constexpr ULONG ASSOC_STATE_UNAUTHENTICATED = 1;
constexpr ULONG ASSOC_STATE_ASSOCIATED = 3;
constexpr ULONG MIB_BSS_INFRASTRUCTURE = 1;
constexpr ULONG MIB_BSS_INDEPENDENT = 2;
// Capacity of the peer buffer handed to pavo_connect_enum_peers, and the count passed in as its
// size.
constexpr ULONG IBSS_PEERS_MAX = 64;

}  // namespace

// The connected network (infrastructure) or the cell's peers (ad hoc), one 328-byte entry each.
PAVO_OID_HANDLER(query_dot11_enum_association_info) {
    (void)pbytes_needed;
    // The first 344 bytes are zeroed and headed before any check. The row's size check guarantees
    // them.
    UCHAR* pout = pavo_bytes(pbuffer);
    pavo_zero_memory(pout, ASSOC_INFO_HEADER_SIZE);
    pavo_put_object_header(pout, ASSOC_INFO_HEADER_SIZE);
    ULONG state = 0;
    if (pavo_connect_get_state(ppavo, port, &state) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get connect state.  Returning status= %s\n", pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        return NDIS_STATUS_FAILURE;
    }
    // Only a connected port has association info. Otherwise the answer is
    // NDIS_STATUS_INVALID_STATE, with the header already written.
    if (state != PAVO_CONNECT_STATE_CONNECTED) return NDIS_STATUS_INVALID_STATE;
    ULONG bss_type = 0;
    const cora_status got = MIB::get_dot11_desired_bss_type(ppavo, &bss_type, port);
    if (got != CORA_STATUS_SUCCESS) return pavo_oid6_failed("Cannot get DesiredBSSType from MIB!", got);
    // The peers of a cell, at most as many as the scan could list; an infrastructure network is one entry.
    UCHAR peers[IBSS_PEERS_MAX][6] = {};
    // An infrastructure network is a single entry. Ad hoc starts at 64, which becomes the number
    // of peers found.
    ULONG entries = 1;
    if (bss_type == MIB_BSS_INDEPENDENT) {
        entries = IBSS_PEERS_MAX;
        if (pavo_connect_enum_peers(ppavo, port, &entries, &peers[0][0]) != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot get peer info.  Returning status= %s\n", pavo_ndis_status_name(NDIS_STATUS_FAILURE));
            return NDIS_STATUS_FAILURE;
        }
        // An ad hoc network with no peers succeeds with zero entries.
        if (entries == 0) return NDIS_STATUS_SUCCESS;
    } else if (bss_type != MIB_BSS_INFRASTRUCTURE) {
        // A desired type that is neither infrastructure nor ad hoc has no association info.
        return NDIS_STATUS_INVALID_STATE;
    }
    // Every entry must fit, or none is written.
    const NDIS_STATUS room = pavo_validate_info_buffer(pbuffer, length, ASSOC_INFO_FIXED + ASSOC_INFO_ENTRY * entries,
                                                       pbytes_used, pbytes_needed, 0);
    if (room != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate infobuffer for Ibss Enum Assoc Info, Num entries: %d. Returning nstatus= %s\n",
                   static_cast<int>(entries), pavo_ndis_status_name(room));
        // The header is written again, so the failed answer keeps its object header.
        pavo_put_object_header(pout, ASSOC_INFO_HEADER_SIZE);
        return room;
    }
    cora_bss_info info{};
    ULONG64 up_time = 0;
    // One peer record fills the BSSID, capability and rates of every entry, including each ad hoc
    // peer's.
    const cora_status cstatus = pavo_connect_get_peer_info(ppavo, port, &info, &up_time);
    if (cstatus != CORA_STATUS_SUCCESS) return pavo_oid6_failed("Cannot get bss info.", cstatus);
    for (ULONG i = 0; i < entries; ++i) {
        UCHAR* pentry = pout + ASSOC_INFO_FIXED + ASSOC_INFO_ENTRY * i;
        pavo_zero_memory(pentry, ASSOC_INFO_ENTRY);
        __builtin_memcpy(pentry + AI_BSSID, info.bssid, sizeof(info.bssid));
        pavo_put_u16_at(pentry, AI_CAPABILITY, info.capability_info);
        pavo_put_u32_at(pentry, AI_POWER_MODE, 1);
        // Clearing bit 7 removes the basic-rate mark, so 0x82 is written as 0x02.
        for (ULONG r = 0; r < AI_RATES_SIZE; ++r) pentry[AI_RATES + r] = info.peer_supp_rates[r] & 0x7F;
        if (bss_type == MIB_BSS_INFRASTRUCTURE) {
            __builtin_memcpy(pentry + AI_PEER, info.bssid, sizeof(info.bssid));
            pavo_put_u16_at(pentry, AI_AID, info.aid);
            pavo_put_u16_at(pentry, AI_LISTEN_INTERVAL, info.listen_interval);
            __builtin_memcpy(pentry + AI_UP_TIME, &up_time, sizeof(up_time));
            pavo_put_u32_at(pentry, AI_STATE, ASSOC_STATE_ASSOCIATED);
        } else {
            __builtin_memcpy(pentry + AI_PEER, peers[i], 6);
            pavo_put_u32_at(pentry, AI_STATE, ASSOC_STATE_UNAUTHENTICATED);
        }
        // The counts grow with each entry written, so they equal the number of entries when the
        // loop ends.
        pavo_put_u32_at(pout, BYTE_ARRAY_NUMBER, i + 1);
        pavo_put_u32_at(pout, BYTE_ARRAY_TOTAL, i + 1);
    }
    *pbytes_used = ASSOC_INFO_FIXED + ASSOC_INFO_ENTRY * entries;
    return NDIS_STATUS_SUCCESS;
}

// Always answers the active power-save mode with both other words zero, whatever the port's actual
// state.
PAVO_OID_HANDLER(query_dot11_power_mgmt_mode_status) {
    (void)ppavo, (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    pavo_put_object_header(pbuffer, PS_STATUS_SIZE);
    pavo_put_u32_at(pbuffer, 4, PS_MODE_ACTIVE);
    pavo_put_u32_at(pbuffer, 8, 0);
    pavo_put_u32_at(pbuffer, 12, 0);
    return NDIS_STATUS_SUCCESS;
}

// Asks the MIB for the stored element length first, checks the buffer, then writes the header and
// join flag and has the MIB copy the elements after them.
PAVO_OID_HANDLER(query_dot11_ibss_params) {
    pavo_mib_ies stored{};
    // The empty record asks only for the length. CORA_STATUS_NOMEM from this call still carries
    // the length.
    cora_status cstatus = MIB::get_dot11_ibss_ies(ppavo, &stored, port);
    // Asked without a buffer the MIB answers the stored length.
    if (cstatus != CORA_STATUS_NOMEM && cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Failure getting IBSS IEs from MIB", cstatus);
    }
    const ULONG ie_length = stored.length;
    const NDIS_STATUS nstatus =
        pavo_validate_info_buffer(pbuffer, length, IBSS_PARAMS_IES + ie_length, pbytes_used, pbytes_needed, 0);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to validate info buffer for OID_DOT11_IBSS_PARMS with IE size= %d Returning nstatus= %s\n",
                   static_cast<int>(ie_length), pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    UCHAR join_only = 0;
    cstatus = MIB::get_dot11_ibss_join_only(ppavo, &join_only, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get IBSS Join Only from MIB", cstatus);
    }
    // Only the fixed part is zeroed. The element bytes are written by the MIB.
    pavo_zero_memory(pbuffer, IBSS_PARAMS_IES);
    pavo_put_object_header(pbuffer, IBSS_PARAMS_HEADER_SIZE);
    *(pavo_bytes(pbuffer) + IBSS_PARAMS_JOIN_ONLY) = join_only;
    pavo_put_u32_at(pbuffer, IBSS_PARAMS_IE_LENGTH, ie_length);
    // The element offset is 16 only when elements exist.
    pavo_put_u32_at(pbuffer, IBSS_PARAMS_IE_OFFSET, ie_length != 0 ? IBSS_PARAMS_IES : 0);
    if (ie_length != 0) {
        // The second call writes the elements straight into the buffer after the fixed part.
        pavo_mib_ies into{pavo_bytes(pbuffer) + IBSS_PARAMS_IES, ie_length};
        cstatus = MIB::get_dot11_ibss_ies(ppavo, &into, port);
        if (cstatus != CORA_STATUS_SUCCESS) {
            *pbytes_used = 0;
            return pavo_oid6_failed("Failure getting IBSS IE data from MIB", cstatus);
        }
    }
    return NDIS_STATUS_SUCCESS;
}

// Checks the element block's bounds and the header, then stores the join flag and the elements, or
// an empty element block.
PAVO_OID_HANDLER(set_dot11_ibss_params) {
    (void)pbytes_needed;
    const ULONG ie_offset = pavo_get_u32_at(pbuffer, IBSS_PARAMS_IE_OFFSET);
    const ULONG ie_length = pavo_get_u32_at(pbuffer, IBSS_PARAMS_IE_LENGTH);
    // A zero offset or a zero length both mean no elements.
    const bool has_ies = ie_offset != 0 && ie_length != 0;
    // The elements lie inside the buffer, counted without wrapping.
    if (has_ies && !pavo_block_inside(ie_offset, ie_length, length)) {
        PAVO_LOG_E("Unable to validate the Info buffer size.  Returning nstatus= %s\n",
                   pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        *pbytes_used = 0;
        return NDIS_STATUS_FAILURE;
    }
    if (pavo_validate_ndis_object_header(static_cast<const NDIS_OBJECT_HEADER*>(pbuffer), NDIS_OBJECT_TYPE_DEFAULT,
                                         OBJECT_REVISION_1, IBSS_PARAMS_HEADER_SIZE) != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate NDIS object header.  Returning nstatus= %s\n",
                   pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        *pbytes_used = 0;
        return NDIS_STATUS_FAILURE;
    }
    cora_status cstatus = MIB::set_dot11_ibss_join_only(ppavo, *(pavo_bytes(pbuffer) + IBSS_PARAMS_JOIN_ONLY), port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set IBSS Join Only in MIB", cstatus);
    }
    // Without elements, the MIB receives a null pointer and length 0.
    pavo_mib_ies ies{has_ies ? pavo_bytes(pbuffer) + ie_offset : nullptr, has_ies ? ie_length : 0};
    cstatus = MIB::set_dot11_ibss_ies(ppavo, &ies, port);
    if (cstatus != CORA_STATUS_SUCCESS) *pbytes_used = 0;
    return pavo_cora_to_ndis_status(cstatus);
}

// --- excluded MAC address list ---------------------------------------------------------------------------------

namespace {

// The header Size written and expected for the excluded MAC address list.
constexpr USHORT EXCLUDED_LIST_HEADER_SIZE = 20;
// Up to four excluded addresses, 6 bytes each after the 12-byte header.
constexpr ULONG EXCLUDED_MAX = 4;

}  // namespace

// Answers the stored excluded addresses, at most four, after the header and counts.
PAVO_OID_HANDLER(query_dot11_excluded_mac_address_list) {
    pavo_mib_mac_list list{};
    const cora_status cstatus = MIB::get_dot11_excluded_mac_list(ppavo, &list, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get excluded mac address list from MIB", cstatus);
    }
    const ULONG count = list.count < EXCLUDED_MAX ? list.count : EXCLUDED_MAX;
    // The header is written with 0 written and the count as total before the size check. A short
    // buffer still learns how many addresses exist.
    pavo_put_object_header(pbuffer, EXCLUDED_LIST_HEADER_SIZE);
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_NUMBER, 0);
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_TOTAL, count);
    if (count != 0) {
        const NDIS_STATUS nstatus =
            pavo_validate_info_buffer(pbuffer, length, BYTE_ARRAY_HEADER + 6 * count, pbytes_used, pbytes_needed, 0);
        if (nstatus != NDIS_STATUS_SUCCESS) {
            PAVO_LOG_E("Unable to validate infobuffer for Excluded MAC Address List with %d entries.  Returning "
                       "nstatus= %s\n",
                       static_cast<int>(count), pavo_ndis_status_name(nstatus));
            return nstatus;
        }
    }
    for (ULONG i = 0; i < count; ++i) __builtin_memcpy(pavo_bytes(pbuffer) + BYTE_ARRAY_HEADER + 6 * i, list.addresses[i], 6);
    // The written count is set only once every address has been copied.
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_NUMBER, count);
    return NDIS_STATUS_SUCCESS;
}

// Checks the header, caps the list at four, refuses a broadcast address that is not alone, stores
// the list, and sends the connection manager an event with the count.
PAVO_OID_HANDLER(set_dot11_excluded_mac_address_list) {
    const NDIS_STATUS header = pavo_validate_ndis_object_header(static_cast<const NDIS_OBJECT_HEADER*>(pbuffer),
                                                                NDIS_OBJECT_TYPE_DEFAULT, OBJECT_REVISION_1,
                                                                EXCLUDED_LIST_HEADER_SIZE);
    if (header != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot validate the NDIS Object Header.  Returning nstatus= %s\n", pavo_ndis_status_name(header));
        *pbytes_used = 0;
        return header;
    }
    // The count is read after the header check.
    const ULONG count = pavo_get_u32_at(pbuffer, BYTE_ARRAY_NUMBER);
    if (count > EXCLUDED_MAX) {
        PAVO_LOG_E("Excluded MAC Address list contains more entries than the max supported size [ %d > %d ]. "
                   "Returning nstatus= %s\n",
                   static_cast<int>(count), static_cast<int>(EXCLUDED_MAX),
                   pavo_ndis_status_name(NDIS_STATUS_INVALID_LENGTH));
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // An empty list is accepted and stored.
    if (count != 0) {
        const NDIS_STATUS nstatus =
            pavo_validate_info_buffer(pbuffer, length, BYTE_ARRAY_HEADER + 6 * count, pbytes_used, pbytes_needed, 0);
        if (nstatus != NDIS_STATUS_SUCCESS) {
            PAVO_LOG_E("Unable to validate infobuffer for Excluded MAC Address List with %d entries.  Returning "
                       "nstatus= %s\n",
                       static_cast<int>(count), pavo_ndis_status_name(nstatus));
            return nstatus;
        }
    }
    pavo_mib_mac_list list{};
    list.count = count;
    bool broadcast = false;
    for (ULONG i = 0; i < count; ++i) {
        __builtin_memcpy(list.addresses[i], pavo_bytes(pbuffer) + BYTE_ARRAY_HEADER + 6 * i, 6);
        broadcast = broadcast || pavo_is_broadcast_mac(list.addresses[i]);
    }
    // A broadcast address may only stand alone.
    if (broadcast && count > 1) {
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    const cora_status cstatus = MIB::set_dot11_excluded_mac_list(ppavo, list, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set excluded mac address list in MIB", cstatus);
    }
    // The connection manager reads the addresses from the MIB; the notice carries the count, at most 4.
    pavo_adapter_event event{};
    event.type = PAVO_ADAPTER_EVENT_CONNECT_MODULE;
    event.ndis_port = port;
    // The event carries only the count. The addresses stay in the MIB.
    event.value.connect_event[0] = count;
    pavo_adapter_notify(ppavo, &event);
    return NDIS_STATUS_SUCCESS;
}

// --- auto configuration and association parameters -------------------------------------------------------------

namespace {

// Only bits 0 and 1 may be set. A value of 4 is refused with NDIS_STATUS_INVALID_DATA before any
// translation.
constexpr ULONG AUTO_CONFIG_BITS = 0x3;
// The header Size written and expected for the association parameters.
constexpr USHORT ASSOC_PARAMS_HEADER_SIZE = 20;
// The BSSID is 6 bytes at offset 4.
constexpr ULONG ASSOC_PARAMS_BSSID = 4;
// The element offset counts from the start of the buffer. The query always writes 20 here, even
// for zero elements.
constexpr ULONG ASSOC_PARAMS_IE_OFFSET = 12;
constexpr ULONG ASSOC_PARAMS_IE_LENGTH = 16;
// The query places the element bytes from offset 20.
constexpr ULONG ASSOC_PARAMS_IES = 20;

}  // namespace

// Answers the MIB's auto-configuration bits translated to their NDIS form.
PAVO_OID_HANDLER(query_dot11_auto_config_enabled) {
    (void)length, (void)pbytes_needed;
    ULONG mib_bits = 0;
    cora_status cstatus = MIB::get_dot11_auto_config(ppavo, &mib_bits, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get Auto Config from MIB", cstatus);
    }
    ULONG ndis_bits = 0;
    cstatus = pavo_xlat_auto_config_mib_to_ndis(mib_bits, &ndis_bits);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot translate MIB Auto Config to NDIS type", cstatus);
    }
    pavo_put_u32_at(pbuffer, 0, ndis_bits);
    return NDIS_STATUS_SUCCESS;
}

// Checks the bits, refuses a change while this port's AP is started, then stores the bits
// translated to the MIB's form.
PAVO_OID_HANDLER(set_dot11_auto_config_enabled) {
    (void)length, (void)pbytes_needed;
    const ULONG ndis_bits = pavo_get_u32_at(pbuffer, 0);
    if ((ndis_bits & ~AUTO_CONFIG_BITS) != 0) {
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    const pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    ULONG ap_state = 0;
    // Only a started AP refuses. An AP in any other state, or whose state cannot be read, lets the
    // change through.
    if (ppriv != nullptr && ppriv->bss_type == PAVO_BSS_TYPE_UAP &&
        pavo_ap_get_state(ppavo, port, &ap_state) == CORA_STATUS_SUCCESS && ap_state == PAVO_AP_STATE_STARTED) {
        *pbytes_used = 0;
        return NDIS_STATUS_FAILURE;
    }
    ULONG mib_bits = 0;
    cora_status cstatus = pavo_xlat_auto_config_ndis_to_mib(ndis_bits, &mib_bits);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot translate NDIS Auto Config to MIB type", cstatus);
    }
    cstatus = MIB::set_dot11_auto_config(ppavo, mib_bits, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set NDIS Auto Config in MIB type", cstatus);
    }
    return NDIS_STATUS_SUCCESS;
}

// Asks the MIB for the stored element length, checks the buffer, then writes the header and has
// the MIB copy the elements and their BSSID.
PAVO_OID_HANDLER(query_dot11_association_params) {
    pavo_mib_assoc_ies stored{};
    // The empty record asks only for the length. CORA_STATUS_NOMEM from this call still carries
    // the length.
    cora_status cstatus = MIB::get_dot11_assoc_request_ies(ppavo, &stored, port);
    // Asked without a buffer the MIB answers the stored length.
    if (cstatus != CORA_STATUS_NOMEM && cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Failure getting ASSOCIATION_REQUEST IE size rom MIB", cstatus);
    }
    const ULONG ie_length = stored.length;
    // The buffer must hold 20 fixed bytes plus the elements.
    const NDIS_STATUS nstatus =
        pavo_validate_info_buffer(pbuffer, length, ASSOC_PARAMS_IES + ie_length, pbytes_used, pbytes_needed, 0);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to validate info buffer for OID_DOT11_ASSOCIATION_PARAMS Returning nstatus= %s\n",
                   pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    pavo_zero_memory(pbuffer, ASSOC_PARAMS_IES);
    pavo_put_object_header(pbuffer, ASSOC_PARAMS_HEADER_SIZE);
    pavo_put_u32_at(pbuffer, ASSOC_PARAMS_IE_LENGTH, ie_length);
    // Unlike the ad hoc query, the offset is 20 even when there are no elements.
    pavo_put_u32_at(pbuffer, ASSOC_PARAMS_IE_OFFSET, ASSOC_PARAMS_IES);
    if (ie_length != 0) {
        pavo_mib_assoc_ies into{pavo_bytes(pbuffer) + ASSOC_PARAMS_IES, ie_length, {}};
        cstatus = MIB::get_dot11_assoc_request_ies(ppavo, &into, port);
        if (cstatus != CORA_STATUS_SUCCESS) {
            *pbytes_used = 0;
            return pavo_oid6_failed("Failure getting ASSOCIATION_REQUEST IEs from MIB", cstatus);
        }
        // The BSSID comes back from the second MIB call, so it is copied only when elements exist.
        __builtin_memcpy(pavo_bytes(pbuffer) + ASSOC_PARAMS_BSSID, into.bssid, sizeof(into.bssid));
    }
    return NDIS_STATUS_SUCCESS;
}

// Checks the element block's bounds and the header, then stores the elements and the BSSID at
// offset 4.
PAVO_OID_HANDLER(set_dot11_association_params) {
    const ULONG ie_offset = pavo_get_u32_at(pbuffer, ASSOC_PARAMS_IE_OFFSET);
    const ULONG ie_length = pavo_get_u32_at(pbuffer, ASSOC_PARAMS_IE_LENGTH);
    const bool has_ies = ie_offset != 0 && ie_length != 0;
    // The elements lie inside the buffer, counted without wrapping.
    if (has_ies && !pavo_block_inside(ie_offset, ie_length, length)) {
        *pbytes_used = 0;
        *pbytes_needed = ie_offset + ie_length < ie_offset ? 0xFFFFFFFF : ie_offset + ie_length;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const NDIS_STATUS header = pavo_validate_ndis_object_header(static_cast<const NDIS_OBJECT_HEADER*>(pbuffer),
                                                                NDIS_OBJECT_TYPE_DEFAULT, OBJECT_REVISION_1,
                                                                ASSOC_PARAMS_HEADER_SIZE);
    if (header != NDIS_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return header;
    }
    // Without elements, the MIB receives a null pointer and length 0, together with the BSSID.
    pavo_mib_assoc_ies ies{has_ies ? pavo_bytes(pbuffer) + ie_offset : nullptr, has_ies ? ie_length : 0, {}};
    __builtin_memcpy(ies.bssid, pavo_bytes(pbuffer) + ASSOC_PARAMS_BSSID, sizeof(ies.bssid));
    const cora_status cstatus = MIB::set_dot11_assoc_request_ies(ppavo, &ies, port);
    if (cstatus != CORA_STATUS_SUCCESS) *pbytes_used = 0;
    return pavo_cora_to_ndis_status(cstatus);
}

// --- PHY, rate, channel and regulatory rows --------------------------------------------------------------------

PAVO_OID_HANDLER(query_dot11_current_phy_id) {
    (void)length, (void)pbytes_needed;
    // Answers the port's current PHY id from the MIB as a u32.
    ULONG phy_id = 0;
    const cora_status cstatus = MIB::get_dot11_current_phy_id(ppavo, &phy_id, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get Current PHY ID from MIB!", cstatus);
    }
    pavo_put_u32_at(pbuffer, 0, phy_id);
    return NDIS_STATUS_SUCCESS;
}

// Accepts a PHY id below the number of supported PHYs and stores it as the current one.
PAVO_OID_HANDLER(set_dot11_current_phy_id) {
    (void)length, (void)pbytes_needed;
    const ULONG phy_id = pavo_get_u32_at(pbuffer, 0);
    ULONG supported = 0;
    cora_status cstatus = get_dot11_supported_phy_count(ppavo, &supported, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get num supported PHYs from MIB", cstatus);
    }
    // Ids run from 0 to supported - 1. With two PHYs, id 2 is refused.
    if (phy_id >= supported) {
        PAVO_LOG_E("Fail to set current PHY ID= %d [>= num_supported PHYs= %d]\n", static_cast<int>(phy_id),
                   static_cast<int>(supported));
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    PAVO_LOG_I("NDIS Setting current PHY ID= %d num_supported PHYs= %d\n", static_cast<int>(phy_id),
               static_cast<int>(supported));
    cstatus = MIB::set_dot11_current_phy_id(ppavo, phy_id, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set Current PHY ID in the MIB!", cstatus);
    }
    return NDIS_STATUS_SUCCESS;
}

// Answers each supported PHY's NDIS type as a plain list, indexed by PHY id.
PAVO_OID_HANDLER(query_dot11_supported_phy_types) {
    ULONG count = 0;
    cora_status cstatus = get_dot11_supported_phy_count(ppavo, &count, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("get_dot11_supported_phy_count Failed! cstatus= %s \n", pavo_cora_status_name(cstatus));
        *pbytes_used = 0;
        return NDIS_STATUS_FAILURE;
    }
    // The count is capped at the MIB's PHY limit, which bounds both the buffer size and the loop.
    if (count > PAVO_MIB_MAX_PHYS) count = PAVO_MIB_MAX_PHYS;
    // Two PHYs need 8 + 8 = 16 bytes.
    const NDIS_STATUS nstatus =
        pavo_validate_info_buffer(pbuffer, length, LIST_FIXED + 4 * count, pbytes_used, pbytes_needed, 0);
    if (nstatus != NDIS_STATUS_SUCCESS) return nstatus;
    pavo_put_u32_at(pbuffer, LIST_NUMBER, count);
    pavo_put_u32_at(pbuffer, LIST_TOTAL, count);
    for (ULONG id = 0; id < count; ++id) {
        ULONG mib_type = 0;
        cstatus = get_phy_type_by_phy_id(ppavo, &mib_type, id, port);
        // A PHY whose type cannot be read or translated ends the answer with zero bytes used.
        // Earlier entries stay in the buffer.
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("get_phy_type_by_phy_id Failed! cstatus= %s \n", pavo_cora_status_name(cstatus));
            *pbytes_used = 0;
            return pavo_cora_to_ndis_status(cstatus);
        }
        ULONG ndis_type = 0;
        cstatus = pavo_ndis_xlat_phy_type(mib_type, &ndis_type);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("xlat_data_type phy type Failed. cstatus= %s\n", pavo_cora_status_name(cstatus));
            *pbytes_used = 0;
            return pavo_cora_to_ndis_status(cstatus);
        }
        PAVO_LOG_I("Index[%d] phy type:%d\n", static_cast<int>(id), static_cast<int>(ndis_type));
        pavo_put_u32_at(pbuffer, LIST_FIXED + 4 * id, ndis_type);
    }
    return NDIS_STATUS_SUCCESS;
}

// Answers the stored desired PHY ids. The header shows 0 written and the count as total until
// every id is in place.
PAVO_OID_HANDLER(query_dot11_desired_phy_list) {
    pavo_mib_phy_id_list list{};
    const cora_status cstatus = MIB::get_dot11_desired_phy_list(ppavo, &list, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Unable to get desired PHY list from MIB", cstatus);
    }
    const ULONG count = list.count < PAVO_MIB_MAX_PHYS ? list.count : PAVO_MIB_MAX_PHYS;
    // Written before the size check, so a short buffer still carries the header and the total.
    pavo_put_object_header(pbuffer, PHY_ID_LIST_HEADER_SIZE);
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_NUMBER, 0);
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_TOTAL, count);
    // An empty desired list succeeds with just the header and zero counts.
    if (count == 0) return NDIS_STATUS_SUCCESS;
    const NDIS_STATUS nstatus = pavo_validate_info_buffer(pbuffer, length, BYTE_ARRAY_HEADER + 4 * count,
                                                          pbytes_used, pbytes_needed, 0);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate info buffer for %d desired PHY list entries.  Returning nstatus= %s\n",
                   static_cast<int>(count), pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    for (ULONG i = 0; i < count; ++i) pavo_put_u32_at(pbuffer, BYTE_ARRAY_HEADER + 4 * i, list.phy_ids[i]);
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_NUMBER, count);
    return NDIS_STATUS_SUCCESS;
}

// Checks the header, then the count against the supported PHYs and the MIB limit, then each id.
// The list is stored in the MIB only when every id is acceptable.
PAVO_OID_HANDLER(set_dot11_desired_phy_list) {
    NDIS_STATUS nstatus = pavo_validate_ndis_object_header(static_cast<const NDIS_OBJECT_HEADER*>(pbuffer),
                                                           NDIS_OBJECT_TYPE_DEFAULT, OBJECT_REVISION_1,
                                                           PHY_ID_LIST_HEADER_SIZE);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot validate the NDIS Object Header.  Returning nstatus= %s\n", pavo_ndis_status_name(nstatus));
        *pbytes_used = 0;
        return nstatus;
    }
    ULONG supported = 0;
    const cora_status cstatus = get_dot11_supported_phy_count(ppavo, &supported, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get number of supported PHYs from MIB", cstatus);
    }
    const ULONG count = pavo_get_u32_at(pbuffer, BYTE_ARRAY_NUMBER);
    // The count may exceed neither the supported PHYs nor the MIB's limit. With two PHYs, three
    // ids are refused.
    if (count > supported || count > PAVO_MIB_MAX_PHYS) {
        PAVO_LOG_E("Desired PHY ID list contains more entries than the max supported size [ %d > %d ]. Returning "
                   "nstatus= %s\n",
                   static_cast<int>(count), static_cast<int>(supported),
                   pavo_ndis_status_name(NDIS_STATUS_INVALID_LENGTH));
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // An empty list is refused.
    if (count == 0) {
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    nstatus = pavo_validate_info_buffer(pbuffer, length, BYTE_ARRAY_HEADER + 4 * count, pbytes_used, pbytes_needed,
                                        0);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate infobuffer for Desired PHY ID List with %d entries.  Returning nstatus= %s\n",
                   static_cast<int>(count), pavo_ndis_status_name(nstatus));
        // Zero is written as the count into the request's own buffer on failure.
        pavo_put_u32_at(pbuffer, BYTE_ARRAY_NUMBER, 0);
        return nstatus;
    }
    pavo_mib_phy_id_list list{};
    list.count = count;
    for (ULONG i = 0; i < count; ++i) {
        // Each id is read from the 4-byte slots after the 12-byte header.
        const ULONG id = pavo_get_u32_at(pbuffer, BYTE_ARRAY_HEADER + 4 * i);
        // "Any PHY" stands alone; every other id names one of the port's PHYs.
        if ((id == PHY_ID_ANY && count != 1) || (id != PHY_ID_ANY && id >= supported)) {
            *pbytes_used = 0;
            return NDIS_STATUS_INVALID_DATA;
        }
        // The id is kept only after it has passed the check.
        list.phy_ids[i] = id;
    }
    const cora_status stored = MIB::set_dot11_desired_phy_list(ppavo, list, port);
    if (stored != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set desired PHY ID list in MIB", stored);
    }
    return NDIS_STATUS_SUCCESS;
}

// Answers one active PHY: the port's current PHY id.
PAVO_OID_HANDLER(query_dot11_active_phy_list) {
    pavo_put_object_header(pbuffer, PHY_ID_LIST_HEADER_SIZE);
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_NUMBER, 0);
    // The header and a total of 1 are written before the size check. A short buffer still learns
    // that one entry exists.
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_TOTAL, 1);
    const NDIS_STATUS nstatus =
        pavo_validate_info_buffer(pbuffer, length, BYTE_ARRAY_HEADER + 4, pbytes_used, pbytes_needed, 0);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate info buffer for the active PHY list.  Returning nstatus= %s\n",
                   pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    ULONG phy_id = 0;
    // The current PHY id is read only once the buffer is known to hold it.
    const cora_status cstatus = MIB::get_dot11_current_phy_id(ppavo, &phy_id, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get current PHY ID from MIB", cstatus);
    }
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_HEADER, phy_id);
    // The written count becomes 1 only after the id is in place.
    pavo_put_u32_at(pbuffer, BYTE_ARRAY_NUMBER, 1);
    return NDIS_STATUS_SUCCESS;
}

// Answers the operational rate set: the count of rates at 0, the rate bytes from 4.
PAVO_OID_HANDLER(query_dot11_operational_rate_set) {
    (void)length, (void)pbytes_needed;
    pavo_mib_rate_set set{};
    const cora_status cstatus = MIB::get_dot11_operational_rate_set(ppavo, &set, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get operational rate set from MIB", cstatus);
    }
    // A stored length above PAVO_MIB_MAX_RATES is cut to it, so the copy never reads past the
    // rates.
    const ULONG rates = set.length < PAVO_MIB_MAX_RATES ? set.length : PAVO_MIB_MAX_RATES;
    // Zeroes as many bytes as the MIB's rate-set record, so rate slots after the last rate read as
    // 0.
    pavo_zero_memory(pbuffer, sizeof(pavo_mib_rate_set));
    pavo_put_u32_at(pbuffer, 0, rates);
    __builtin_memcpy(pavo_bytes(pbuffer) + RATE_SET_RATES, set.rates, rates);
    return NDIS_STATUS_SUCCESS;
}

// Reads the rate count and the rates, refuses a count above the record's capacity, and stores the
// set in the MIB.
PAVO_OID_HANDLER(set_dot11_operational_rate_set) {
    (void)length, (void)pbytes_needed;
    pavo_mib_rate_set set{};
    set.length = pavo_get_u32_at(pbuffer, 0);
    // The record holds 126 rates.
    if (set.length > PAVO_MIB_MAX_RATES) {
        PAVO_LOG_E("Operational rate set of %d rates is longer than %d.  Returning nstatus= %s\n",
                   static_cast<int>(set.length), static_cast<int>(PAVO_MIB_MAX_RATES),
                   pavo_ndis_status_name(NDIS_STATUS_INVALID_LENGTH));
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // Rates are copied from offset 4, as many as the count names.
    __builtin_memcpy(set.rates, pavo_bytes(pbuffer) + RATE_SET_RATES, set.length);
    const cora_status cstatus = MIB::set_dot11_operational_rate_set(ppavo, set, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set Operational Rates set", cstatus);
    }
    return NDIS_STATUS_SUCCESS;
}

// Answers the rate mapping entries of every supported PHY, joined in PHY order and cut off at 126
// entries.
PAVO_OID_HANDLER(query_dot11_data_rate_mapping_table) {
    (void)length, (void)pbytes_needed;
    // The whole 512-byte answer is zeroed first, so slots past the last entry read as 0.
    pavo_zero_memory(pbuffer, RATE_TABLE_SIZE);
    pavo_put_object_header(pbuffer, RATE_TABLE_SIZE);
    ULONG phys = 0;
    cora_status cstatus = get_dot11_supported_phy_count(ppavo, &phys, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get supported PHY count from the MIB.  Returning cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        *pbytes_used = 0;
        return pavo_cora_to_ndis_status(cstatus);
    }
    // Each PHY's entries are appended from its first one, up to the 126 the answer holds.
    ULONG total = 0;
    // A PHY whose attributes cannot be read ends the answer with zero bytes used.
    for (ULONG phy_index = 0; phy_index < phys; ++phy_index) {
        pavo_mib_phy_attr phy{};
        cstatus = MIB::get_dot11_phy_attributes(ppavo, phy_index, &phy, port);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot get PHY attributes for phy_index %d from MIB.  Returning cstatus= %s\n",
                       static_cast<int>(phy_index), pavo_cora_status_name(cstatus));
            *pbytes_used = 0;
            return pavo_cora_to_ndis_status(cstatus);
        }
        const ULONG entries = phy.rate_table.count < PAVO_MIB_MAX_RATES ? phy.rate_table.count : PAVO_MIB_MAX_RATES;
        // total counts across PHYs and caps the answer. Two PHYs of 100 entries each give 100 + 26
        // = 126, and the second PHY's last 74 entries are dropped.
        for (ULONG j = 0; j < entries && total < PAVO_MIB_MAX_RATES; ++j, ++total) {
            UCHAR* pentry = pavo_bytes(pbuffer) + RATE_TABLE_ENTRIES + RATE_TABLE_ENTRY * total;
            pentry[0] = phy.rate_table.entries[j].index;
            pentry[1] = phy.rate_table.entries[j].flags;
            pavo_put_u16_at(pentry, 2, phy.rate_table.entries[j].value);
        }
    }
    pavo_put_u32_at(pbuffer, RATE_TABLE_LENGTH, total);
    return NDIS_STATUS_SUCCESS;
}

// Answers the rates of the first PHY whose type matches the current PHY type, each rate's low byte
// written to both 255-byte lists.
PAVO_OID_HANDLER(query_dot11_supported_data_rates_value) {
    (void)length, (void)pbytes_needed;
    pavo_zero_memory(pbuffer, DATA_RATES_VALUE_SIZE);
    ULONG phys = 0;
    cora_status cstatus = get_dot11_supported_phy_count(ppavo, &phys, port);
    // No supported PHYs, or a failed count, answers a failure with zero bytes used.
    if (cstatus != CORA_STATUS_SUCCESS || phys == 0) {
        *pbytes_used = 0;
        return NDIS_STATUS_FAILURE;
    }
    ULONG phy_type = 0;
    cstatus = MIB::get_dot11_current_phy_type(ppavo, &phy_type, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Cannot get the Phy Type.  Returning status= %s\n", pavo_ndis_status_name(nstatus));
        *pbytes_used = 0;
        return nstatus;
    }
    for (ULONG phy_index = 0; phy_index < phys; ++phy_index) {
        pavo_mib_phy_attr phy{};
        // A PHY whose attributes cannot be read is skipped, not treated as a failure.
        if (MIB::get_dot11_phy_attributes(ppavo, phy_index, &phy, port) != CORA_STATUS_SUCCESS) continue;
        // Only the first PHY of the current type is used. When none matches, both lists stay
        // zeroed and the query still succeeds.
        if (phy.phy_type != phy_type) continue;
        const ULONG rates = phy.rate_table.count < PAVO_MIB_MAX_RATES ? phy.rate_table.count : PAVO_MIB_MAX_RATES;
        for (ULONG j = 0; j < rates; ++j) {
            // Only the low byte of each mapping value is kept as the rate.
            const auto rate = static_cast<UCHAR>(phy.rate_table.entries[j].value & 0xFF);
            pavo_bytes(pbuffer)[j] = rate;
            pavo_bytes(pbuffer)[DATA_RATES_LIST + j] = rate;
        }
        break;
    }
    return NDIS_STATUS_SUCCESS;
}

// Answers the fixed OFDM frequency table, but only while the current PHY is OFDM or HT.
PAVO_OID_HANDLER(query_dot11_supported_ofdm_frequency_list) {
    ULONG phy_type = 0;
    const cora_status cstatus = MIB::get_dot11_current_phy_type(ppavo, &phy_type, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_ASSERT_TEXT(false, "CORA_STATUS_SUCCESS == cstatus");
        *pbytes_used = 0;
        return NDIS_STATUS_FAILURE;
    }
    if (phy_type != PAVO_MIB_PHY_OFDM && phy_type != PAVO_MIB_PHY_HT) {
        PAVO_LOG_E("invalid current PHY for OID_DOT11_SUPPORTED_OFDM_FREQUENCY_LIST.  Returning nstatus= %s\n",
                   pavo_ndis_status_name(NDIS_STATUS_INVALID_DATA));
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    pavo_put_u32_at(pbuffer, LIST_NUMBER, 0);
    // The total is written before the size check. A short buffer learns that 31 entries exist,
    // with 0 written.
    pavo_put_u32_at(pbuffer, LIST_TOTAL, OFDM_FREQUENCY_COUNT);
    const NDIS_STATUS nstatus = pavo_validate_info_buffer(pbuffer, length, LIST_FIXED + 4 * OFDM_FREQUENCY_COUNT,
                                                          pbytes_used, pbytes_needed, 0);
    if (nstatus != NDIS_STATUS_SUCCESS) return nstatus;
    for (ULONG i = 0; i < OFDM_FREQUENCY_COUNT; ++i) pavo_put_u32_at(pbuffer, LIST_FIXED + 4 * i, OFDM_FREQUENCIES[i]);
    // The written count is set only after all 31 values are in place.
    pavo_put_u32_at(pbuffer, LIST_NUMBER, OFDM_FREQUENCY_COUNT);
    return NDIS_STATUS_SUCCESS;
}

namespace {

// The monitor's band for a PHY type and channel; 0 for a type the monitor cannot take.
ULONG pavo_netmon_band(ULONG phy_type, ULONG channel) {
    // HT splits at channel 14: 14 gives PAVO_BAND_GN and 36 gives PAVO_BAND_AN.
    switch (phy_type) {
        case PAVO_MIB_PHY_HRDSSS: return PAVO_BAND_B;
        case PAVO_MIB_PHY_ERP: return PAVO_BAND_G;
        case PAVO_MIB_PHY_OFDM: return PAVO_BAND_A;
        case PAVO_MIB_PHY_HT: return channel <= 14 ? PAVO_BAND_GN : PAVO_BAND_AN;
        // 0 means no band. The callers then skip retuning and still answer success.
        default: return 0;
    }
}

// Retunes the network monitor of the station interface; pending counts as done.
NDIS_STATUS pavo_netmon_retune(pavo_priv* ppriv, ULONG band, ULONG filter, ULONG channel) {
    // Retunes the monitor on the given band and channel, with the monitor filter derived from the
    // packet filter, and no completion.
    cora_status cstatus = pavo_set_netmon_cfg(ppriv, 1, band, pavo_rx_netmon_filter(filter), channel, nullptr, nullptr);
    // A pended retune is treated as done. The OID succeeds without waiting.
    if (cstatus == CORA_STATUS_PENDING) cstatus = CORA_STATUS_SUCCESS;
    if (cstatus != CORA_STATUS_SUCCESS) return pavo_oid6_failed("Cannot set NETMON configuration", cstatus);
    return NDIS_STATUS_SUCCESS;
}

// NDIS packet-filter bits that let the monitor see frames.
constexpr ULONG NETMON_FILTER_BITS = 0x00000020 | 0x00200000 | 0x02000000;

}  // namespace

// Answers the current channel for DSSS-family and HT PHYs. Any other PHY type answers
// NDIS_STATUS_INVALID_DATA.
PAVO_OID_HANDLER(query_dot11_current_channel) {
    (void)length, (void)pbytes_needed;
    ULONG phy_type = 0;
    cora_status cstatus = MIB::get_dot11_current_phy_type(ppavo, &phy_type, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get current PHY type from MIB", cstatus);
    }
    if (phy_type != PAVO_MIB_PHY_HRDSSS && phy_type != PAVO_MIB_PHY_ERP && phy_type != PAVO_MIB_PHY_HT) {
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    ULONG channel = 0;
    cstatus = MIB::get_dot11_current_channel(ppavo, &channel, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get current channel from MIB!", cstatus);
    }
    PAVO_LOG_I("Indicating current channel as : %d\n", static_cast<int>(channel));
    pavo_put_u32_at(pbuffer, 0, channel);
    return NDIS_STATUS_SUCCESS;
}

// Stores a channel of 0-165 for this port. A station whose radio is off or which is scanning keeps
// its channel and answers success. A network monitor port then also retunes the monitor.
PAVO_OID_HANDLER(set_dot11_current_channel) {
    (void)length, (void)pbytes_needed;
    const ULONG channel = pavo_get_u32_at(pbuffer, 0);
    // Scan state and monitor retuning go through interface 0's record.
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.  Returning nstatus= %s...\n", pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        *pbytes_used = 0;
        return NDIS_STATUS_FAILURE;
    }
    ULONG mode = 0;
    cora_status cstatus = pavo_get_operation_mode(ppavo, &mode, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get current OP mode", cstatus);
    }
    // The radio and scan tests apply to station mode only. Other modes go straight to the range
    // check.
    if (mode == OPERATION_MODE_STA) {
        // A station with its radio off, or scanning, keeps its channel.
        USHORT sw_state = 0;
        cstatus = MIB::get_dot11_sw_phy_state(ppavo, &sw_state, port);
        if (cstatus != CORA_STATUS_SUCCESS) {
            *pbytes_used = 0;
            return pavo_oid6_failed("Cannot get Software PHY state from MIB!", cstatus);
        }
        // A station with its radio off answers success and stores nothing.
        if (sw_state == 0) return NDIS_STATUS_SUCCESS;
        UCHAR scanning = 0;
        cstatus = pavo_get_scan_state(ppriv, &scanning);
        if (cstatus != CORA_STATUS_SUCCESS) {
            *pbytes_used = 0;
            return pavo_oid6_failed("Cannot get scan state", cstatus);
        }
        // A scanning station answers success and stores nothing.
        if (scanning != 0) return NDIS_STATUS_SUCCESS;
    }
    if (channel > CHANNEL_MAX) {
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    PAVO_LOG_I("Setting MIB current channel to : %d\n", static_cast<int>(channel));
    cstatus = MIB::set_dot11_current_channel(ppavo, channel, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set current channel in MIB!", cstatus);
    }
    // Only the network monitor mode goes on to retune.
    if (mode != OPERATION_MODE_NETMON) return NDIS_STATUS_SUCCESS;
    ULONG phy_type = 0;
    cstatus = MIB::get_dot11_current_phy_type(ppavo, &phy_type, port);
    // The OFDM type, or any type without a monitor band, answers success and stores the channel
    // without retuning.
    if (cstatus != CORA_STATUS_SUCCESS || phy_type == PAVO_MIB_PHY_OFDM || pavo_netmon_band(phy_type, channel) == 0) {
        PAVO_LOG_E("invalid dot11 phy type!\n");
        return NDIS_STATUS_SUCCESS;
    }
    ULONG filter = 0;
    cstatus = pavo_rx_get_packet_filter(ppavo, &filter, port);
    // With none of the monitor's filter bits set, the channel is stored but the monitor is not
    // retuned, and the OID succeeds.
    if (cstatus != CORA_STATUS_SUCCESS || (filter & NETMON_FILTER_BITS) == 0) {
        PAVO_LOG_I("Cannot set NETMON mode as the filters are not appropriate\n");
        return NDIS_STATUS_SUCCESS;
    }
    // The status of the retune is the OID's answer.
    return pavo_netmon_retune(ppriv, pavo_netmon_band(phy_type, channel), filter, channel);
}

// Answers the current frequency for the OFDM PHY. Any other PHY type answers
// NDIS_STATUS_INVALID_DATA.
PAVO_OID_HANDLER(query_dot11_current_frequency) {
    (void)length, (void)pbytes_needed;
    ULONG phy_type = 0;
    cora_status cstatus = MIB::get_dot11_current_phy_type(ppavo, &phy_type, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get current PHY type from MIB", cstatus);
    }
    if (phy_type != PAVO_MIB_PHY_OFDM) {
        *pbytes_used = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    ULONG frequency = 0;
    cstatus = MIB::get_dot11_current_frequency(ppavo, &frequency, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get current frequency from MIB!", cstatus);
    }
    pavo_put_u32_at(pbuffer, 0, frequency);
    return NDIS_STATUS_SUCCESS;
}

// Stores a frequency unless the radio is off, a scan is running, or a station targets an
// infrastructure network; each of those answers success with nothing stored. A network monitor
// port then also retunes the monitor.
PAVO_OID_HANDLER(set_dot11_current_frequency) {
    (void)length, (void)pbytes_needed;
    const ULONG frequency = pavo_get_u32_at(pbuffer, 0);
    USHORT sw_state = 0;
    cora_status cstatus = MIB::get_dot11_sw_phy_state(ppavo, &sw_state, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get Software PHY state from MIB!", cstatus);
    }
    // With the radio off, the request succeeds and stores nothing.
    if (sw_state == 0) return NDIS_STATUS_SUCCESS;
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.  Returning nstatus= %s...\n", pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        *pbytes_used = 0;
        return NDIS_STATUS_FAILURE;
    }
    UCHAR scanning = 0;
    cstatus = pavo_get_scan_state(ppriv, &scanning);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get scan state", cstatus);
    }
    // While scanning, the request succeeds and stores nothing.
    if (scanning != 0) return NDIS_STATUS_SUCCESS;
    ULONG mode = 0;
    cstatus = pavo_get_operation_mode(ppavo, &mode, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot get current OP mode", cstatus);
    }
    if (mode == OPERATION_MODE_STA) {
        ULONG bss_type = 0;
        cstatus = MIB::get_dot11_desired_bss_type(ppavo, &bss_type, port);
        if (cstatus != CORA_STATUS_SUCCESS) {
            *pbytes_used = 0;
            return pavo_oid6_failed("Cannot get desired BSS type from MIB", cstatus);
        }
        // A station joining an infrastructure network keeps its frequency. The request succeeds
        // and stores nothing.
        if (bss_type == BSS_TYPE_INFRASTRUCTURE) return NDIS_STATUS_SUCCESS;
    }
    cstatus = MIB::set_dot11_current_frequency(ppavo, frequency, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        *pbytes_used = 0;
        return pavo_oid6_failed("Cannot set current frequency in MIB!", cstatus);
    }
    if (mode != OPERATION_MODE_NETMON) return NDIS_STATUS_SUCCESS;
    ULONG phy_type = 0;
    cstatus = MIB::get_dot11_current_phy_type(ppavo, &phy_type, port);
    // Only OFDM and HT retune the monitor. Other types, or a failed read, answer success after the
    // store.
    if (cstatus != CORA_STATUS_SUCCESS || (phy_type != PAVO_MIB_PHY_OFDM && phy_type != PAVO_MIB_PHY_HT)) {
        PAVO_LOG_E("invalid dot11 phy type!\n");
        return NDIS_STATUS_SUCCESS;
    }
    ULONG filter = 0;
    cstatus = pavo_rx_get_packet_filter(ppavo, &filter, port);
    if (cstatus != CORA_STATUS_SUCCESS) return pavo_oid6_failed("Cannot get Packet filters from Rx", cstatus);
    // The frequency is passed where the channel goes, so for HT any value above 14, such as 5180,
    // selects PAVO_BAND_AN.
    return pavo_netmon_retune(ppriv, pavo_netmon_band(phy_type, frequency), filter, frequency);
}

// Answers the seven index and value pairs of REG_DOMAINS as a plain list of 8-byte entries.
PAVO_OID_HANDLER(query_dot11_reg_domains_support_value) {
    (void)ppavo, (void)port;
    // Seven pairs need 8 + 56 = 64 bytes.
    const NDIS_STATUS nstatus = pavo_validate_info_buffer(pbuffer, length, LIST_FIXED + 8 * REG_DOMAIN_COUNT,
                                                          pbytes_used, pbytes_needed, 0);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate infobuffer for Reg Domains Support Value.  Returning nstatus= %s\n",
                   pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    pavo_put_u32_at(pbuffer, LIST_NUMBER, REG_DOMAIN_COUNT);
    pavo_put_u32_at(pbuffer, LIST_TOTAL, REG_DOMAIN_COUNT);
    for (ULONG i = 0; i < REG_DOMAIN_COUNT; ++i) {
        pavo_put_u32_at(pbuffer, LIST_FIXED + 8 * i, REG_DOMAINS[i].index);
        pavo_put_u32_at(pbuffer, LIST_FIXED + 8 * i + 4, REG_DOMAINS[i].value);
    }
    return NDIS_STATUS_SUCCESS;
}

// Answers the same domain for every port and every adapter state.
PAVO_OID_HANDLER(query_dot11_current_reg_domain) {
    (void)ppavo, (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    pavo_put_u32_at(pbuffer, 0, REG_DOMAIN_FCC);
    return NDIS_STATUS_SUCCESS;
}
