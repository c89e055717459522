// pavo_oid_ext: the NIC-specific extension (any query or set wrapped in one method) and the statistics OIDs.
#include "control/pavo_api.h"
#include "control/pavo_mib.h"
#include "control/pavo_miniport.h"
#include "control/pavo_oid.h"
#include "control/pavo_oid6.h"
#include "control/pavo_oid_complete.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_ndis6.h"

namespace {

// The extension request: type, inner OID, reserved, inner length, inner bytes written or read, inner bytes
// needed, then the inner information buffer.
constexpr ULONG PAVO_NIC_EXT_TYPE = 0;
// Byte offsets into the extension request, each field a 32-bit value. Offset 8 is the reserved
// field and is neither read nor written. The inner buffer starts at 24, so a request shorter than
// 24 bytes has no room for its own header.
constexpr ULONG PAVO_NIC_EXT_OID = 4;
constexpr ULONG PAVO_NIC_EXT_LENGTH = 12;
constexpr ULONG PAVO_NIC_EXT_USED = 16;
constexpr ULONG PAVO_NIC_EXT_NEEDED = 20;
constexpr ULONG PAVO_NIC_EXT_BUFFER = 24;
// Values of the type field. Only query and set are carried out; the method type and any other
// value are refused with NDIS_STATUS_INVALID_DATA.
constexpr ULONG TVRA_OID_QUERY = 0;
constexpr ULONG TVRA_OID_SET = 1;
constexpr ULONG TVRA_OID_METHOD = 2;

// The dot11 statistics answer needs 256 bytes plus 144 per PHY (two PHYs give 256 + 288 = 544
// bytes), while its object header always states 400 as the size.
constexpr ULONG PAVO_GEN_STATISTICS_SIZE = 152;
constexpr ULONG PAVO_DOT11_STATS_FIXED = 256;
constexpr ULONG PAVO_DOT11_STATS_PER_PHY = 144;
constexpr ULONG PAVO_DOT11_STATS_HEADER_SIZE = 400;

// Reads a 32-bit value in host order at any byte offset through a copy, so an unaligned field can
// be read. The caller must keep offset + 4 inside the buffer.
ULONG ext_u32(const void* p, ULONG offset) {
    ULONG value = 0;
    pavo_memcpy(&value, static_cast<const UCHAR*>(p) + offset, sizeof(value));
    return value;
}

void ext_put_u32(void* p, ULONG offset, ULONG value) {
    pavo_memcpy(static_cast<UCHAR*>(p) + offset, &value, sizeof(value));
}

// Writes an NDIS object header: the type byte 0x80, the revision, then the 16-bit size low byte
// first. For example, a size of 152 gives bytes 0x98, 0x00.
void ext_header(void* p, UCHAR revision, USHORT size) {
    auto* b = static_cast<UCHAR*>(p);
    b[0] = 0x80;
    b[1] = revision;
    b[2] = static_cast<UCHAR>(size);
    b[3] = static_cast<UCHAR>(size >> 8);
}

}  // namespace

// The inner request runs through the full entry checks as if NDIS had sent it; an inner length that does not fit
// the extension's own buffer is refused before anything runs.
PAVO_OID_METHOD_HANDLER(method_dot11_nic_specific_extension) {
    PAVO_LOG_I("method_dot11_nic_specific_extension, method_id:%X\n", static_cast<unsigned>(method_id));
    if (ppavo == nullptr || pbytes_written == nullptr || pbytes_read == nullptr || pbytes_needed == nullptr) {
        PAVO_LOG_E("nic specific extension with invalid parameters\n");
        return NDIS_STATUS_INVALID_DATA;
    }
    // A method request uses one buffer for input and output, so the inner buffer may use up to the
    // larger of the two lengths.
    const ULONG capacity = input_length > output_length ? input_length : output_length;
    // The 24-byte header must be present in the input before any field of it is read.
    if (pbuffer == nullptr || input_length < PAVO_NIC_EXT_BUFFER) {
        *pbytes_needed = PAVO_NIC_EXT_BUFFER;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    pavo_hex_dump("method input buffer:", static_cast<const UCHAR*>(pbuffer), static_cast<LONG>(input_length));
    const ULONG type = ext_u32(pbuffer, PAVO_NIC_EXT_TYPE);
    const NDIS_OID oid = ext_u32(pbuffer, PAVO_NIC_EXT_OID);
    const ULONG inner_length = ext_u32(pbuffer, PAVO_NIC_EXT_LENGTH);
    if (type != TVRA_OID_QUERY && type != TVRA_OID_SET) {
        if (type == TVRA_OID_METHOD) {
            PAVO_LOG_E("nic specific extension with TVRA_OID_METHOD OID. Implement later\n");
        } else {
            PAVO_LOG_E("nic specific extension with default OID. Implement later\n");
        }
        return NDIS_STATUS_INVALID_DATA;
    }
    // capacity is at least input_length, which is at least 24 here, so the subtraction cannot
    // wrap. Example: a capacity of 100 leaves 76 inner bytes, so an inner length of 80 is refused
    // with 104 reported as needed.
    if (inner_length > capacity - PAVO_NIC_EXT_BUFFER) {
        PAVO_LOG_E("nic specific extension: inner buffer of %d bytes does not fit.  Returning nstatus= %s\n",
                   static_cast<int>(inner_length), pavo_ndis_status_name(NDIS_STATUS_INVALID_LENGTH));
        *pbytes_needed = PAVO_NIC_EXT_BUFFER + inner_length;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    UCHAR* pinner = static_cast<UCHAR*>(pbuffer) + PAVO_NIC_EXT_BUFFER;
    ULONG used = 0;
    ULONG needed = 0;
    NDIS_STATUS nstatus = NDIS_STATUS_SUCCESS;
    if (type == TVRA_OID_QUERY) {
        PAVO_LOG_W("method_dot11_nic_specific_extension with TVRA_OID_QUERY %s OID:%x\n", pavo_oid_name(oid),
                   static_cast<unsigned>(oid));
        // The inner handler works in place in the extension's own buffer. A query then reports the
        // whole output length as written; a set reports none.
        nstatus = query_information_handler(ppavo, port, oid, pinner, inner_length, &used, &needed);
        *pbytes_written = output_length;
    } else {
        PAVO_LOG_I("nic specific extension with TVRA_OID_SET %s OID:%x\n", pavo_oid_name(oid),
                   static_cast<unsigned>(oid));
        nstatus = set_information_handler(ppavo, port, oid, pinner, inner_length, &used, &needed);
        *pbytes_written = 0;
    }
    // The inner handler's byte counts go back into the request header even when it failed, so the
    // caller can read how much the inner OID needed. The outer counts report the whole input as
    // read and nothing needed.
    ext_put_u32(pbuffer, PAVO_NIC_EXT_USED, used);
    ext_put_u32(pbuffer, PAVO_NIC_EXT_NEEDED, needed);
    *pbytes_read = input_length;
    *pbytes_needed = 0;
    return nstatus;
}

// Fills 152 bytes: a revision-1 header, the supported-statistics word at offset 4 and zero for
// every counter. If the supported set cannot be read, the buffer is left untouched and the mapped
// status is returned.
PAVO_OID_HANDLER(query_gen_statistics) {
    (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    ULONG supported = 0;
    const cora_status cstatus = pavo_ndis_get_supported_stats(ppavo, &supported);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get supported stats\n");
        return pavo_cora_to_ndis_status(cstatus);
    }
    pavo_memset(pbuffer, 0, PAVO_GEN_STATISTICS_SIZE);
    ext_header(pbuffer, 1, static_cast<USHORT>(PAVO_GEN_STATISTICS_SIZE));
    ext_put_u32(pbuffer, 4, supported);
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(query_dot11_statistics) {
    (void)pbytes_used;
    ULONG phys = 0;
    cora_status cstatus = get_dot11_supported_phy_count(ppavo, &phys, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("get_dot11_supported_phy_count Failed! cstatus= %s \n", pavo_cora_status_name(cstatus));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    // Example: one PHY needs 256 + 144 = 400 bytes, the size the header below states for any PHY
    // count.
    const ULONG needed = PAVO_DOT11_STATS_FIXED + PAVO_DOT11_STATS_PER_PHY * phys;
    if (length < needed) {
        *pbytes_needed = needed;
        PAVO_LOG_E("Unable to validate the Info buffer size.  Returning nstatus= %s\n",
                   pavo_ndis_status_name(NDIS_STATUS_BUFFER_TOO_SHORT));
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    // Only the needed bytes are cleared and stamped. A port without a priv then answers success
    // with this zeroed record.
    pavo_memset(pbuffer, 0, needed);
    ext_header(pbuffer, 1, static_cast<USHORT>(PAVO_DOT11_STATS_HEADER_SIZE));
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("No priv pointer obtained.  Returning status= %s\n", pavo_ndis_status_name(NDIS_STATUS_SUCCESS));
        return NDIS_STATUS_SUCCESS;
    }
    // Link statistics are requested with no buffers and no completion, and the result is not
    // checked.
    pavo_get_link_statistics(ppriv, nullptr, 0, nullptr, nullptr);
    UCHAR stats[PAVO_DOT11_STATISTICS_SIZE] = {};
    // The counters are read into a local buffer with pavo_dot11_statistics_complete as completion.
    // An answer that arrives at once is handed to pavo_ndis_update_dot11_stats, whose
    // CORA_STATUS_INVALID_LENGTH becomes NDIS_STATUS_BUFFER_TOO_SHORT. Every other status, a
    // pending one included, goes through the usual mapping.
    cstatus = pavo_get_dot11_statistics(ppriv, stats, sizeof(stats), pavo_dot11_statistics_complete, nullptr);
    if (cstatus == CORA_STATUS_SUCCESS) {
        cstatus = pavo_ndis_update_dot11_stats(ppavo, cstatus, stats, sizeof(stats), port);
        if (cstatus == CORA_STATUS_INVALID_LENGTH) return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    return pavo_cora_to_ndis_status(cstatus);
}
