// The Wi-Fi Direct device list, native 802.11 statistics, PMKID lists and the NDIS value translations.
#include <cstddef>

#include "control/pavo_api.h"
#include "control/pavo_mib.h"
#include "control/pavo_miniport.h"
#include "control/pavo_ndis.h"
#include "control/pavo_oid.h"
#include "core/wlan_bytes.h"
#include "core/wlan_scan.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_rx.h"
#include "platform/dot11.h"
#include "platform/ndis_driver.h"
#include "platform/dot11_status.h"
#include "platform/time.h"

namespace {

// Translates between NDIS native 802.11 values and the core's own values, and fills NDIS buffers
// from core data. The cipher, operation-mode and exemption-packet tables each map an NDIS value to
// a core value, and `pavo_xlat_lookup` reads them in either direction according to a flag. The
// Wi-Fi Direct device list borrows the scan table of the adapter's Wi-Fi Direct priv and packs
// entries, each followed by two element copies, into the caller's buffer. The statistics path
// reads a pending OID, sizes the reply from the MIB's PHY count, and copies counters at fixed byte
// places of the core record. The PMKID functions filter an OID list against the MIB's desired
// BSSIDs and write core records back as an NDIS list.
constexpr ULONG PAVO_NDIS_CIPHER_WAPI = 0x8000000A;
constexpr ULONG PAVO_NDIS_CIPHER_MFP_TKIP = 0x80000002;
constexpr ULONG PAVO_NDIS_CIPHER_MFP_CCMP = 0x80000001;

// Each pair holds the NDIS cipher value first and the core value second. `pavo_ndis_cipher` passes
// `from_ndis` to pick the direction: for example, TKIP from NDIS gives 4, and 4 back to NDIS gives
// TKIP.
constexpr pavo_xlat_pair pavo_ndis_ciphers[] = {
    {DOT11_CIPHER_ALGO_NONE, 0},   {DOT11_CIPHER_ALGO_WEP40, 1},   {DOT11_CIPHER_ALGO_WEP104, 2},
    {DOT11_CIPHER_ALGO_WEP, 3},    {DOT11_CIPHER_ALGO_TKIP, 4},    {DOT11_CIPHER_ALGO_CCMP, 5},
    {PAVO_NDIS_CIPHER_WAPI, 6},    {DOT11_CIPHER_ALGO_BIP, 7},     {PAVO_NDIS_CIPHER_MFP_TKIP, 8},
    {PAVO_NDIS_CIPHER_MFP_CCMP, 9},
};

// The first column is the NDIS operation mode. `to_dot11` asks with `from_ndis` false and
// `from_dot11` asks with true.
constexpr pavo_xlat_pair pavo_ndis_op_modes[] = {
    {DOT11_OPERATION_MODE_EXTENSIBLE_STATION, OPERATION_MODE_STA},
    {DOT11_OPERATION_MODE_EXTENSIBLE_AP, OPERATION_MODE_AP},
    {DOT11_OPERATION_MODE_NETWORK_MONITOR, OPERATION_MODE_NETMON},
    {DOT11_OPERATION_MODE_WFD_DEVICE, OPERATION_MODE_WFD_DEVICE},
    {DOT11_OPERATION_MODE_WFD_GROUP_OWNER, OPERATION_MODE_WFD_GROUP_OWNER},
    {DOT11_OPERATION_MODE_WFD_CLIENT, OPERATION_MODE_WFD_CLIENT},
};

// NDIS exemption packet types (1 unicast, 2 multicast, 3 both) and the core's (0, 1, 2).
constexpr pavo_xlat_pair pavo_ndis_exemption_packets[] = {
    {DOT11_EXEMPT_UNICAST, 0},
    {DOT11_EXEMPT_MULTICAST, 1},
    {DOT11_EXEMPT_BOTH, 2},
};
// Actions from 0 up to this value are accepted. The three strings in `pavo_ndis_log_exemption` are
// indexed by the same range.
constexpr ULONG PAVO_EXEMPT_ACTION_MAX = DOT11_EXEMPT_ON_KEY_MAPPING_KEY_UNAVAILABLE;

// Shared by both cipher translations. `*pout` is written only on success, so a value with no table
// entry leaves the caller's variable unchanged.
cora_status pavo_ndis_cipher(ULONG value, bool from_ndis, ULONG* pout) {
    if (pout == nullptr) {
        PAVO_LOG_E("Invalid output pointer. Returning cstatus= %s\n", pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    ULONG out = 0;
    if (!pavo_xlat_lookup(pavo_ndis_ciphers, value, from_ndis, &out)) {
        PAVO_LOG_E("cipher algorithm= %d does not translate.  Returning cstatus= %s\n", static_cast<int>(value),
                   pavo_cora_status_name(CORA_STATUS_NOSUPPORT));
        return CORA_STATUS_NOSUPPORT;
    }
    // Only the pair named WAPI is logged in each direction. Every other value translates silently.
    if (from_ndis && value == PAVO_NDIS_CIPHER_WAPI) {
        PAVO_LOG_I("xlat_data_type unicast cypher ndis type %x -> %x mib type\n", static_cast<unsigned>(value),
                   static_cast<unsigned>(out));
    } else if (!from_ndis && value == PAVO_MIB_CIPHER_WAPI) {
        PAVO_LOG_I("xlat_data_type unicast cypher mib type %x -> %x ndis type\n", static_cast<unsigned>(value),
                   static_cast<unsigned>(out));
    }
    *pout = out;
    return CORA_STATUS_SUCCESS;
}

// Quiet form of the table lookup: no log, `INVAL` for a null output and `NOSUPPORT` for a value
// with no row.
cora_status pavo_ndis_op_mode(ULONG value, bool from_ndis, ULONG* pout) {
    if (pout == nullptr) return CORA_STATUS_INVAL;
    return pavo_xlat_lookup(pavo_ndis_op_modes, value, from_ndis, pout) ? CORA_STATUS_SUCCESS : CORA_STATUS_NOSUPPORT;
}

// Logging only. Each index is checked before it is used, so an out-of-range action or packet type
// prints nothing instead of reading past the arrays.
void pavo_ndis_log_exemption(USHORT ether_type, ULONG action, ULONG core_packet_type) {
    PAVO_LOG_I("Ether Type : %x\n", static_cast<unsigned>(ether_type));
    static constexpr const char* kActions[] = {"ActionType : NO_EXEMPTION\n", "ActionType : ALWAYS\n",
                                               "ActionType : ON_KEY_MAPPING_KEY_UNAVAILABLE\n"};
    static constexpr const char* kPackets[] = {"ExemptionPacketType: UNICAST\n", "ExemptionPacketType: MULTICAST\n",
                                               "ExemptionPacketType: BOTH MULTICAST & UNICAST\n"};
    if (action <= PAVO_EXEMPT_ACTION_MAX) PAVO_LOG_I("%s", kActions[action]);
    if (core_packet_type < 3) PAVO_LOG_I("%s", kPackets[core_packet_type]);
}

// Little-endian 64-bit counter at a byte place of the core's statistics record.
ULONGLONG pavo_core_counter(const UCHAR* pcore, ULONG offset) {
    // `memcpy` lets the offset land on any byte, so the core record needs no 8-byte alignment at
    // these places.
    ULONGLONG value = 0;
    __builtin_memcpy(&value, pcore + offset, sizeof(value));
    return value;
}

// Byte places of the core's statistics record.
constexpr ULONG PAVO_CORE_STATS_SECURITY = 40;  // nine counters, TKIP local MIC failures first
// Nine counters of 8 bytes each, from byte 40 up to byte 112. The fill loop copies them into nine
// consecutive `ULONGLONG` fields of the MAC statistics.
constexpr ULONG PAVO_CORE_STATS_SECURITY_COUNT = 9;
// Each name in the trailing comments is one 8-byte counter, read at base, base+8, base+16 and so
// on.
constexpr ULONG PAVO_CORE_STATS_TX = 224;       // transmitted, multicast transmitted, failed, retry, multiple retry
constexpr ULONG PAVO_CORE_STATS_RTS = 280;      // RTS success, RTS failure, ACK failure, received, multicast received
constexpr ULONG PAVO_CORE_STATS_DUPLICATE = 336;  // duplicate, received fragments
constexpr ULONG PAVO_CORE_STATS_FCS = 360;

// The Wi-Fi Direct device entry and its two element copies.
constexpr ULONG PAVO_WFD_ENTRY_SIZE = sizeof(DOT11_WFD_DEVICE_ENTRY);
// The element offsets written into each entry are built on this fixed size. A header of another
// size would move both copies.
static_assert(PAVO_WFD_ENTRY_SIZE == 96);

// Walks the priv slots in order and returns the first one whose BSS type is Wi-Fi Direct. It
// returns `nullptr` when no slot has one, and the device-list query then fails.
pavo_priv* pavo_ndis_wfd_priv(pavo_adapter* ppavo) {
    for (ULONG slot = 0; slot < PAVO_MAX_PRIV; ++slot) {
        pavo_priv* ppriv = pavo_get_priv(ppavo, slot);
        if (ppriv != nullptr && ppriv->bss_type == PAVO_BSS_TYPE_WFD) return ppriv;
    }
    return nullptr;
}

// Writes one device entry of entry_size bytes at pout; false (and a log) when the elements cannot be copied.
bool pavo_ndis_write_wfd_entry(const bss_descriptor* pdesc, UCHAR* pout, ULONG ie_size) {
    DOT11_WFD_DEVICE_ENTRY entry{};
    entry.uPhyId = 0;
    // `uPhyId` is fixed at 0. The remaining fields come straight from the scan descriptor.
    entry.uChCenterFrequency = pdesc->freq;
    __builtin_memcpy(entry.dot11BSSID, pdesc->bssid, sizeof(entry.dot11BSSID));
    entry.dot11BSSType = pavo_ndis_bss_type_of_mode(pdesc->bss_mode);
    __builtin_memcpy(entry.TransmitterAddress, pdesc->transmitter_address, sizeof(entry.TransmitterAddress));
    // The table keeps the signal as a positive number.
    entry.lRSSI = -static_cast<LONG>(pdesc->rssi);
    // Link quality is derived from the negated signal and the descriptor's band. For example, a
    // stored rssi of 60 gives `lRSSI` of -60 before the conversion.
    entry.uLinkQuality =
        static_cast<UCHAR>(pavo_rssi_to_link_quality(entry.lRSSI, static_cast<UCHAR>(pdesc->bss_band)));
    entry.usBeaconPeriod = pdesc->beacon_period;
    __builtin_memcpy(&entry.ullTimestamp, pdesc->time_stamp, sizeof(entry.ullTimestamp));
    LARGE_INTEGER now{};
    // Both host timestamps take the same moment of this call, not the times the frames were
    // received.
    KeQuerySystemTime(&now);
    entry.ullBeaconHostTimestamp = static_cast<ULONGLONG>(now.QuadPart);
    entry.ullProbeResponseHostTimestamp = static_cast<ULONGLONG>(now.QuadPart);
    entry.usCapabilityInformation = pdesc->cap_info;
    // Layout of one entry: for `ie_size` 40, the beacon copy spans bytes 96 to 135 and the
    // probe-response copy spans 136 to 175, so the entry is 176 bytes.
    entry.uBeaconIEsOffset = PAVO_WFD_ENTRY_SIZE;
    entry.uBeaconIEsLength = ie_size;
    entry.uProbeResponseIEsOffset = PAVO_WFD_ENTRY_SIZE + ie_size;
    entry.uProbeResponseIEsLength = ie_size;

    ULONG copied = 0;
    // Both copies are taken from the same saved elements of the descriptor. A short copy is
    // treated like a failed one.
    if (pavo_copy_saved_ies(pdesc, pout + PAVO_WFD_ENTRY_SIZE, &copied) != 0 || copied != ie_size) {
        PAVO_LOG_I("Cannot copy IE info from Beacon in scan table.  Skipping this entry in the scan results\n");
        return false;
    }
    ULONG copied2 = 0;
    if (pavo_copy_saved_ies(pdesc, pout + PAVO_WFD_ENTRY_SIZE + ie_size, &copied2) != 0 || copied2 != ie_size) {
        PAVO_LOG_I("Cannot copy IE info from Probe response in scan table.  Skipping this entry in the scan results\n");
        return false;
    }
    PAVO_ASSERT_TEXT(copied == copied2, "ie_size == ie_size2");
    __builtin_memcpy(pout, &entry, sizeof(entry));
    return true;
}

}  // namespace

// --- Wi-Fi Direct device list ----------------------------------------------------------------------------------------

// Runs at up to DISPATCH; the core's scan table is read in the same pass that lends it.
NDIS_STATUS pavo_ndis_get_wfd_device_list(pavo_adapter* ppavo, UCHAR* pbuffer, ULONG* pbytes_written,
                                          ULONG* pbytes_needed, ULONG* pnum_entries, ULONG* ptotal_entries,
                                          ULONG room, ULONG max_entries, BOOLEAN /*filter*/) {
    // The output pointers must all be valid. `pbuffer` may be null, which turns the call into a
    // pure size query.
    if (ppavo == nullptr || pbytes_written == nullptr || pbytes_needed == nullptr || pnum_entries == nullptr ||
        ptotal_entries == nullptr) {
        PAVO_LOG_E("Invalid parameters\n");
        return NDIS_STATUS_INVALID_DATA;
    }
    *pbytes_written = 0;
    *pbytes_needed = 0;
    *pnum_entries = 0;
    *ptotal_entries = 0;
    // The device list is taken from the Wi-Fi Direct priv only. The other privs' scan tables are
    // not read.
    pavo_priv* ppriv = pavo_ndis_wfd_priv(ppavo);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.\tReturning nstatus= %s...\n", pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        return NDIS_STATUS_FAILURE;
    }
    pavo_scan_table table{};
    const NDIS_STATUS table_status = pavo_ndis_get_scan_table(ppriv, &table);
    if (table_status != NDIS_STATUS_SUCCESS) return table_status;
    const auto* pentries = static_cast<const bss_descriptor*>(table.table);
    // At most `max_entries` descriptors are visited, and none when the table has no entry array.
    ULONG count = table.count < max_entries ? table.count : max_entries;
    if (pentries == nullptr) count = 0;

    NDIS_STATUS nstatus = NDIS_STATUS_SUCCESS;
    // Without a buffer the room is zero, so every entry takes the overflow branch and only
    // `*pbytes_needed` grows.
    ULONG room_left = pbuffer != nullptr ? room : 0;
    bool overflowed = false;
    ULONG total = 0;
    // `*pbytes_needed` sums every entry seen, written or not. For example, with room 300 and
    // `ie_size` 50, the first entry of 196 bytes fits, leaving 104. The second does not fit, so
    // `needed` becomes 392, `written` stays 196, and the result is `BUFFER_OVERFLOW`.
    for (ULONG i = 0; i < count; ++i) {
        const bss_descriptor* pdesc = &pentries[i];
        // `total` counts each visited descriptor. That includes ones skipped because their element
        // size is unknown, but not ones whose write failed.
        ++total;
        ULONG ie_size = 0;
        if (pavo_get_saved_ies_size(pdesc, &ie_size) != 0) continue;
        // An entry is its fixed header plus the beacon and probe-response copies of the elements.
        // The sum is checked so that a large `ie_size` cannot wrap.
        const ULONG parts[] = {PAVO_WFD_ENTRY_SIZE, ie_size, ie_size};
        ULONG entry_size = 0;
        cora_status summed = pavo_ulong_sum_list(&entry_size, 3, parts);
        if (summed != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Ulong Over flow occured while calculating size_required. Returning cstatus : %s\n",
                       pavo_cora_status_name(summed));
            break;
        }
        // Once one entry does not fit, `overflowed` stays set. Later, smaller entries are also
        // only counted, so the written entries stay in table order without gaps.
        if (pbuffer == nullptr || overflowed || entry_size > room_left) {
            overflowed = true;
            const ULONG needed[] = {*pbytes_needed, entry_size};
            summed = pavo_ulong_sum_list(pbytes_needed, 2, needed);
            nstatus = NDIS_STATUS_BUFFER_OVERFLOW;
            if (summed != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("Ulong Over flow occured while calculating size_required. Returning cstatus : %s\n",
                           pavo_cora_status_name(summed));
                break;
            }
            continue;
        }
        // `room - room_left` is the number of bytes already written, so each entry starts right
        // after the previous one.
        if (!pavo_ndis_write_wfd_entry(pdesc, pbuffer + (room - room_left), ie_size)) {
            --total;
            continue;
        }
        const ULONG written[] = {*pbytes_written, entry_size};
        const ULONG needed[] = {*pbytes_needed, entry_size};
        summed = pavo_ulong_sum_list(pbytes_written, 2, written);
        if (summed == CORA_STATUS_SUCCESS) summed = pavo_ulong_sum_list(pbytes_needed, 2, needed);
        if (summed != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Ulong over flow occured while calculating bytes_required. \t\t\t\t\t\t\treturning cstatus: %s\n",
                       pavo_cora_status_name(summed));
            break;
        }
        // Room shrinks only after a successful write and a successful count.
        ++*pnum_entries;
        room_left -= entry_size;
    }
    *ptotal_entries = total;
    PAVO_LOG_I("No. of WFD entries in scan table: %d\n", static_cast<int>(total));
    if (nstatus == NDIS_STATUS_BUFFER_OVERFLOW) PAVO_LOG_I("Insufficient memory for adding wfd device entries\n");
    return nstatus;
}

// Runs at up to DISPATCH in the discover-request parser.
NDIS_STATUS pavo_ndis_xlat_wfd_device_filter(const DOT11_WFD_DISCOVER_DEVICE_FILTER* pndis,
                                             pavo_wfd_core_filter* pcore) {
    // Failure here returns before `*pcore` is touched.
    if (pndis == nullptr || pcore == nullptr) {
        PAVO_LOG_E("Invalid parameters! Returning nstatus= %s\n", pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        return NDIS_STATUS_FAILURE;
    }
    // The SSID length comes from the OID buffer: a length the field cannot hold is refused, not cut.
    if (pndis->GroupSSID.uSSIDLength > DOT11_SSID_MAX_LENGTH) {
        PAVO_LOG_E("Invalid group SSID length %u! Returning nstatus= %s\n",
                   static_cast<unsigned>(pndis->GroupSSID.uSSIDLength), pavo_ndis_status_name(NDIS_STATUS_INVALID_DATA));
        return NDIS_STATUS_INVALID_DATA;
    }
    *pcore = pavo_wfd_core_filter{};
    switch (pndis->ucBitmask) {
        case DISCOVERY_FILTER_BITMASK_DEVICE: pcore->type = 1; break;
        case DISCOVERY_FILTER_BITMASK_GO: pcore->type = 2; break;
        case DISCOVERY_FILTER_BITMASK_ANY: pcore->type = 4; break;
        default: break;
    }
    __builtin_memcpy(pcore->device_id, pndis->DeviceID, sizeof(pcore->device_id));
    pavo_ssid_record group{};
    group.length = pndis->GroupSSID.uSSIDLength;
    // The whole SSID array is copied and the length is carried separately. The check above
    // guarantees the length never exceeds the array.
    __builtin_memcpy(group.ssid, pndis->GroupSSID.ucSSID, sizeof(group.ssid));
    pavo_ssid_record ssid{};
    // The group SSID reaches the core through `pavo_copy_ssid_record`, and the core takes its
    // length and bytes from that copy.
    pavo_copy_ssid_record(group, &ssid);
    pcore->ssid_length = ssid.length;
    __builtin_memcpy(pcore->ssid, ssid.ssid, sizeof(pcore->ssid));
    return NDIS_STATUS_SUCCESS;
}

// --- Native 802.11 statistics ----------------------------------------------------------------------------------------

// Runs at up to DISPATCH (the statistics query and its completion); reads the MIB only, takes no lock.
cora_status pavo_ndis_dot11_stats_size(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG* psize) {
    // Nothing is written to `*psize` unless the PHY count is valid.
    if (ppavo == nullptr || psize == nullptr) return CORA_STATUS_INVAL;
    ULONG count = 0;
    const cora_status cstatus = get_dot11_supported_phy_count(ppavo, &count, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get Supported PHY Count from MIB.  Returning cstatus = %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // The MIB holds at most four PHYs, so the size cannot overflow.
    if (count == 0 || count > PAVO_MIB_MAX_PHYS) return CORA_STATUS_FAILURE;
    *psize = PAVO_NDIS_DOT11_STATS_FIXED_SIZE + count * PAVO_NDIS_DOT11_STATS_PHY_SIZE;
    return CORA_STATUS_SUCCESS;
}

// Runs in the completion of the statistics request (DISPATCH, main process).
cora_status pavo_ndis_update_dot11_stats(pavo_adapter* ppavo, cora_status cstatus, PVOID presult, ULONG result_len,
                                         NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    // The completion serves whatever OID is pending. An empty slot (OID 0) gives `INVAL`, while a
    // different OID gives `FAILURE`.
    const pavo_pending_oid pending = pavo_pending_oid_read(ppavo);
    if (pending.oid == 0) {
        PAVO_LOG_E("Invalid call to update dot11 stats oid! no such oid exists\n");
        return CORA_STATUS_INVAL;
    }
    // Only the statistics query's own buffer takes the block.
    if (pending.oid != OID_DOT11_STATISTICS) {
        PAVO_LOG_E("Invalid call to update dot11 stats oid! no such oid exists\n");
        return CORA_STATUS_FAILURE;
    }
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot update Status buffer.  Stats query returned cstatus= %s\n", pavo_cora_status_name(cstatus));
        return CORA_STATUS_FAILURE;
    }
    // The core reply must cover every byte place the fill reads, up to
    // `PAVO_CORE_DOT11_STATS_SIZE`.
    if (presult == nullptr || result_len < PAVO_CORE_DOT11_STATS_SIZE) {
        PAVO_LOG_E("Received invalid buffer from CORA. Stats query returned cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        return CORA_STATUS_FAILURE;
    }
    if (pending.info_buffer == nullptr) {
        PAVO_LOG_E("Invalid dot11 stats oid buffer.  Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    ULONG needed = 0;
    cora_status result = pavo_ndis_dot11_stats_size(ppavo, port, &needed);
    if (result != CORA_STATUS_SUCCESS) return CORA_STATUS_FAILURE;
    // A short OID buffer reports the full size needed and zero bytes used, so the caller can retry
    // with a larger buffer.
    if (pending.info_buffer_length < needed) {
        PAVO_LOG_E("Invalid dot11 stats oid buffer.  Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_INVALID_LENGTH));
        if (pending.pbytes_needed != nullptr) *pending.pbytes_needed = needed;
        if (pending.pbytes_used != nullptr) *pending.pbytes_used = 0;
        return CORA_STATUS_INVALID_LENGTH;
    }
    result = pavo_ndis_fill_dot11_stats(ppavo, static_cast<DOT11_STATISTICS*>(pending.info_buffer),
                                        pending.info_buffer_length, presult, result_len, port);
    // Bytes used is the computed size, not the caller's buffer length.
    if (result == CORA_STATUS_SUCCESS && pending.pbytes_used != nullptr) {
        *pending.pbytes_used = needed;
    }
    return result;
}

// Runs at up to DISPATCH (the statistics completion or the query itself); takes no lock.
cora_status pavo_ndis_fill_dot11_stats(pavo_adapter* ppavo, DOT11_STATISTICS* pstats, ULONG stats_len,
                                       const void* pcore, ULONG core_len, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr || pstats == nullptr || pcore == nullptr) return CORA_STATUS_INVAL;
    if (core_len < PAVO_CORE_DOT11_STATS_SIZE) return CORA_STATUS_INVALID_LENGTH;
    ULONG phy_id = 0;
    // A failed read falls back to PHY 0 rather than failing. The range check below still applies
    // to it.
    if (MIB::get_dot11_current_phy_id(ppavo, &phy_id, port) != CORA_STATUS_SUCCESS) {
        phy_id = 0;
        PAVO_LOG_W("Cannot get current PHY ID from MIB.  Assuming Default PHY ID\n");
    }
    ULONG phy_count = 0;
    cora_status cstatus = get_dot11_supported_phy_count(ppavo, &phy_count, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get Supported PHY Count from MIB.  Returning cstatus = %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    if (phy_id >= phy_count) {
        PAVO_ASSERT_TEXT(false, "mib_current_phy_id < supported_phy_count");
        PAVO_LOG_E("Current PHY ID [%d] is out of range of Active PHY IDs [0 to %d].  Returning cstatus= %s\n",
                   static_cast<int>(phy_id), static_cast<int>(phy_count) - 1,
                   pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    ULONG needed = 0;
    cstatus = pavo_ndis_dot11_stats_size(ppavo, port, &needed);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // Repeats the size check so that direct callers, not only the completion, are held to it.
    if (stats_len < needed) return CORA_STATUS_INVALID_LENGTH;

    const auto* core = static_cast<const UCHAR*>(pcore);
    DOT11_MAC_FRAME_STATISTICS mac{};
    // The frame totals come from the adapter's own counters, not from the core record.
    mac.ullTransmittedFrameCount = ppavo->tx_ok_count;
    mac.ullReceivedFrameCount = ppavo->rx_ok_count;
    mac.ullTransmittedFailureFrameCount = ppavo->tx_failure_count;
    mac.ullReceivedFailureFrameCount = ppavo->rx_error_count;
    mac.ullWEPExcludedCount = ppavo->rx_excluded_unencrypted_count;
    // The nine security counters are filled by treating consecutive `ULONGLONG` fields as an
    // array. For example, i=3 reads byte 64 of the core record into the fourth field.
    ULONGLONG* security = &mac.ullTKIPLocalMICFailures;
    for (ULONG i = 0; i < PAVO_CORE_STATS_SECURITY_COUNT; ++i) {
        security[i] = pavo_core_counter(core, PAVO_CORE_STATS_SECURITY + 8 * i);
    }
    pstats->MacUcastCounters = mac;
    // Unicast and multicast MAC counters receive the same block.
    pstats->MacMcastCounters = mac;

    DOT11_PHY_FRAME_STATISTICS phy{};
    phy.ullTransmittedFrameCount = pavo_core_counter(core, PAVO_CORE_STATS_TX);
    phy.ullMulticastTransmittedFrameCount = pavo_core_counter(core, PAVO_CORE_STATS_TX + 8);
    phy.ullFailedCount = pavo_core_counter(core, PAVO_CORE_STATS_TX + 16);
    phy.ullRetryCount = pavo_core_counter(core, PAVO_CORE_STATS_TX + 24);
    phy.ullMultipleRetryCount = pavo_core_counter(core, PAVO_CORE_STATS_TX + 32);
    phy.ullRTSSuccessCount = pavo_core_counter(core, PAVO_CORE_STATS_RTS);
    phy.ullRTSFailureCount = pavo_core_counter(core, PAVO_CORE_STATS_RTS + 8);
    phy.ullACKFailureCount = pavo_core_counter(core, PAVO_CORE_STATS_RTS + 16);
    phy.ullReceivedFrameCount = pavo_core_counter(core, PAVO_CORE_STATS_RTS + 24);
    phy.ullMulticastReceivedFrameCount = pavo_core_counter(core, PAVO_CORE_STATS_RTS + 32);
    phy.ullFrameDuplicateCount = pavo_core_counter(core, PAVO_CORE_STATS_DUPLICATE);
    phy.ullReceivedFragmentCount = pavo_core_counter(core, PAVO_CORE_STATS_DUPLICATE + 8);
    phy.ullFCSErrorCount = pavo_core_counter(core, PAVO_CORE_STATS_FCS);
    // The PHY blocks run past the one the declaration names; the length check above covers them.
    auto* phys = reinterpret_cast<UCHAR*>(pstats) + offsetof(DOT11_STATISTICS, PhyCounters);
    __builtin_memcpy(phys + phy_id * sizeof(DOT11_PHY_FRAME_STATISTICS), &phy, sizeof(phy));
    return CORA_STATUS_SUCCESS;
}

// The translations below work on their arguments only and may run at up to DISPATCH.

// --- Translations ----------------------------------------------------------------------------------------------------

cora_status pavo_ndis_xlat_cipher_to_mib(ULONG ndis_cipher, ULONG* pmib_cipher) {
    // NDIS to core: `from_ndis` is true.
    return pavo_ndis_cipher(ndis_cipher, true, pmib_cipher);
}

cora_status pavo_ndis_xlat_cipher_from_mib(ULONG mib_cipher, ULONG* pndis_cipher) {
    return pavo_ndis_cipher(mib_cipher, false, pndis_cipher);
}

// The core mode is the second column of the table, so asking for the DOT11 value is a lookup with
// `from_ndis` false.
cora_status pavo_ndis_xlat_op_mode_to_dot11(ULONG op_mode, ULONG* pdot11_mode) {
    return pavo_ndis_op_mode(op_mode, false, pdot11_mode);
}

cora_status pavo_ndis_xlat_op_mode_from_dot11(ULONG dot11_mode, ULONG* pop_mode) {
    return pavo_ndis_op_mode(dot11_mode, true, pop_mode);
}

// `first_word` packs two fields. For example, 0x00021234 gives ether type 0x1234 and action 2.
cora_status pavo_ndis_set_privacy_exemption_from_ndis(ULONG first_word, ULONG packet_type,
                                                      pavo_core_privacy_exemption* pcore) {
    if (pcore == nullptr) return CORA_STATUS_INVAL;
    const auto ether_type = static_cast<USHORT>(first_word & 0xFFFF);
    const ULONG action = first_word >> 16;
    ULONG core_packet = 0;
    // An action above the maximum or an unknown NDIS packet type leaves `*pcore` untouched.
    if (action > PAVO_EXEMPT_ACTION_MAX || !pavo_xlat_lookup(pavo_ndis_exemption_packets, packet_type, true, &core_packet)) {
        return CORA_STATUS_NOSUPPORT;
    }
    pcore->ether_type = ether_type;
    pcore->action = action;
    pcore->packet_type = core_packet;
    pavo_ndis_log_exemption(ether_type, action, core_packet);
    return CORA_STATUS_SUCCESS;
}

// Reverse of the set. The core packet type is mapped back to NDIS, and the ether type and action
// pass through.
cora_status pavo_ndis_get_privacy_exemption_for_ndis(USHORT ether_type, ULONG action, ULONG packet_type,
                                                     DOT11_PRIVACY_EXEMPTION* pndis) {
    if (pndis == nullptr) return CORA_STATUS_INVAL;
    ULONG ndis_packet = 0;
    if (action > PAVO_EXEMPT_ACTION_MAX || !pavo_xlat_lookup(pavo_ndis_exemption_packets, packet_type, false, &ndis_packet)) {
        return CORA_STATUS_NOSUPPORT;
    }
    pndis->usEtherType = ether_type;
    pndis->usExemptionActionType = static_cast<USHORT>(action);
    pndis->usExemptionPacketType = static_cast<USHORT>(ndis_packet);
    // Logs the core packet type, which is the index the log's string table uses.
    pavo_ndis_log_exemption(ether_type, action, packet_type);
    return CORA_STATUS_SUCCESS;
}

// Core mode 1 gives infrastructure and 2 gives independent. Any other value gives "any".
ULONG pavo_ndis_bss_type_of_mode(ULONG bss_mode) {
    switch (bss_mode) {
        case 1: return dot11_BSS_type_infrastructure;
        case 2: return dot11_BSS_type_independent;
        default: return dot11_BSS_type_any;
    }
}

// The receive path's network-monitor table, with a status and the code widened for the callers that take one.
cora_status pavo_ndis_xlat_filter_to_netmon(ULONG packet_filter, USHORT* pcode) {
    // Never fails once `pcode` is valid. Every packet filter yields some code.
    if (pcode == nullptr) return CORA_STATUS_INVAL;
    *pcode = pavo_rx_netmon_filter(packet_filter);
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_ndis_xlat_auth_to_core(ULONG ndis_cipher, ULONG ndis_auth, USHORT* pkey_mgmt, USHORT* psecurity_mode,
                                        UCHAR* pcipher) {
    // The outputs are cleared first, so a `NOSUPPORT` return leaves zeros rather than stale
    // values.
    if (pkey_mgmt == nullptr || psecurity_mode == nullptr || pcipher == nullptr) return CORA_STATUS_INVAL;
    *pkey_mgmt = 0;
    *psecurity_mode = 0;
    *pcipher = 0;
    USHORT key_mgmt = 0;
    USHORT security = 0;
    UCHAR cipher = 0;
    // Open and shared-key accept only the no-cipher and WEP ciphers. The four WPA/RSNA algorithms
    // accept only TKIP or CCMP.
    switch (ndis_auth) {
        case DOT11_AUTH_ALGO_80211_OPEN:
        case DOT11_AUTH_ALGO_80211_SHARED_KEY:
            switch (ndis_cipher) {
                case DOT11_CIPHER_ALGO_NONE: security = 1; cipher = 0; break;
                case DOT11_CIPHER_ALGO_WEP40: security = 2; cipher = 1; break;
                case DOT11_CIPHER_ALGO_WEP104: security = 2; cipher = 2; break;
                case DOT11_CIPHER_ALGO_WEP: security = 6; cipher = 3; break;
                default: return CORA_STATUS_NOSUPPORT;
            }
            break;
        case DOT11_AUTH_ALGO_WPA:
        case DOT11_AUTH_ALGO_WPA_PSK:
        case DOT11_AUTH_ALGO_RSNA:
        case DOT11_AUTH_ALGO_RSNA_PSK:
            // Non-PSK WPA and RSNA give `key_mgmt` 1 and the PSK forms give 2. WPA forms give
            // security 8 and RSNA forms give 32. For example, RSNA-PSK with CCMP yields 2, 32 and
            // 8.
            key_mgmt = ndis_auth == DOT11_AUTH_ALGO_WPA || ndis_auth == DOT11_AUTH_ALGO_RSNA ? 1 : 2;
            security = ndis_auth == DOT11_AUTH_ALGO_WPA || ndis_auth == DOT11_AUTH_ALGO_WPA_PSK ? 8 : 32;
            if (ndis_cipher == DOT11_CIPHER_ALGO_TKIP) {
                cipher = 4;
            } else if (ndis_cipher == DOT11_CIPHER_ALGO_CCMP) {
                cipher = 8;
            } else {
                return CORA_STATUS_NOSUPPORT;
            }
            break;
        default:
            return CORA_STATUS_NOSUPPORT;
    }
    *pkey_mgmt = key_mgmt;
    *psecurity_mode = security;
    *pcipher = cipher;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_ndis_xlat_assoc_status(ULONG reason, ULONG* pndis_status, USHORT dot11_code) {
    // The caller must pass a status already set to 0. A nonzero one is refused before any
    // translation.
    if (pndis_status == nullptr || *pndis_status != 0) return CORA_STATUS_INVAL;
    // Reasons 0 to 9 pass through unchanged, and 10 to 12 shift up by one, so reason 11 becomes
    // 12.
    if (reason <= 9) {
        *pndis_status = reason;
    } else if (reason <= 12) {
        *pndis_status = reason + 1;
    } else if (reason <= 15) {
        // 13 peer deauthenticated, 14 peer disassociated, 15 association response: the source, then the code.
        *pndis_status = ((reason - 12) << 16) | dot11_code;
    } else {
        // Reasons above 15 have no NDIS status, and `*pndis_status` keeps its 0.
        return CORA_STATUS_NOSUPPORT;
    }
    return CORA_STATUS_SUCCESS;
}

// --- Association request of the soft access point -------------------------------------------------------------------

// Runs at up to DISPATCH; the frame comes from a peer, so each element is checked to fit before it is read.
cora_status pavo_ndis_parse_assoc_request(pavo_adapter* ppavo, const UCHAR* pframe, ULONG length,
                                          NDIS_PORT_NUMBER port, ULONG* pauth, ULONG* punicast, ULONG* pmulticast) {
    // An empty frame is a failure, while missing outputs are invalid arguments. The frame check
    // comes first.
    if (pframe == nullptr || length == 0) return CORA_STATUS_FAILURE;
    if (pauth == nullptr || punicast == nullptr || pmulticast == nullptr) return CORA_STATUS_INVAL;
    constexpr ULONG kFixed = 4;  // capability, listen interval
    constexpr UCHAR kPrivacy = 0x10;
    constexpr UCHAR kRsnElement = 48;
    // A body without its fixed fields is no association request.
    if (length < kFixed) {
        PAVO_LOG_E("assoc request parsing failed\n");
        return CORA_STATUS_FAILURE;
    }
    // The first byte of the capability field carries the privacy bit. Without it the station is
    // open with no cipher, and no elements are read.
    if ((pframe[0] & kPrivacy) == 0) {
        *pauth = DOT11_AUTH_ALGO_80211_OPEN;
        *punicast = DOT11_CIPHER_ALGO_NONE;
        *pmulticast = DOT11_CIPHER_ALGO_NONE;
        return CORA_STATUS_SUCCESS;
    }
    ULONG offset = kFixed;
    // The loop needs at least the ID and length bytes left. Each element is checked to fit before
    // `offset` moves, so `offset` never passes `length` and the subtraction cannot wrap.
    while (length - offset >= 2) {
        const UCHAR id = pframe[offset];
        const ULONG element = 2u + pframe[offset + 1];
        if (element > length - offset) {
            PAVO_LOG_E("assoc request parsing failed\n");
            break;
        }
        // An RSN element takes its answer from the MIB's first configured auth and cipher entries,
        // not from the element's bytes. An output whose MIB list is unreadable or empty is left as
        // the caller passed it.
        if (id == kRsnElement) {
            pavo_mib_auth_algo_list auths{};
            if (MIB::get_dot11_auth_algo_list(ppavo, &auths, port) == CORA_STATUS_SUCCESS && auths.count != 0) {
                pavo_xlat_auth_algo_mib_to_ndis(auths.algorithms[0], pauth);
            }
            pavo_mib_cipher_algo_list ciphers{};
            if (MIB::get_dot11_unicast_cipher_algo_list(ppavo, &ciphers, port) == CORA_STATUS_SUCCESS &&
                ciphers.count != 0) {
                pavo_ndis_xlat_cipher_from_mib(ciphers.algorithms[0], punicast);
            }
            ciphers = {};
            if (MIB::get_dot11_multicast_cipher_algo_list(ppavo, &ciphers, port) == CORA_STATUS_SUCCESS &&
                ciphers.count != 0) {
                pavo_ndis_xlat_cipher_from_mib(ciphers.algorithms[0], pmulticast);
            }
            return CORA_STATUS_SUCCESS;
        }
        offset += element;
    }
    *pauth = DOT11_AUTH_ALGO_80211_OPEN;
    *punicast = DOT11_CIPHER_ALGO_WEP;
    *pmulticast = DOT11_CIPHER_ALGO_WEP;
    return CORA_STATUS_SUCCESS;
}

// --- PMKID lists -----------------------------------------------------------------------------------------------------

// Runs at up to DISPATCH; works on its arguments only.
BOOLEAN pavo_ndis_match_bssid_list(const pavo_mib_mac_list* plist, const UCHAR* pbssid) {
    if (plist == nullptr || pbssid == nullptr) return FALSE;
    // The count is capped at the array capacity, so a count read from the MIB cannot index past
    // `addresses`.
    constexpr ULONG kCapacity = sizeof(plist->addresses) / sizeof(plist->addresses[0]);
    const ULONG count = plist->count < kCapacity ? plist->count : kCapacity;
    // A list holding only the broadcast address matches every BSSID. An empty list matches none.
    if (count == 1 && pavo_is_broadcast_mac(plist->addresses[0])) return TRUE;
    for (ULONG i = 0; i < count; ++i) {
        if (cora_same_mac(plist->addresses[i], pbssid)) return TRUE;
    }
    return FALSE;
}

// Runs at up to DISPATCH in the PMKID-list set; the list comes from the OID buffer, so its count is bounded first.
cora_status pavo_ndis_match_desired_bssid(pavo_adapter* ppavo, const DOT11_PMKID_LIST* plist, ULONG list_len,
                                          NDIS_PORT_NUMBER port, pavo_core_pmkid_record* pcore) {
    if (plist == nullptr || pcore == nullptr) return CORA_STATUS_INVAL;
    constexpr ULONG kFixed = offsetof(DOT11_PMKID_LIST, PMKIDs);
    // The entry count comes from the OID buffer: it must fit both the buffer and the core's record.
    if (list_len < kFixed || plist->uNumOfEntries > PAVO_CORE_PMKID_MAX ||
        plist->uNumOfEntries > (list_len - kFixed) / sizeof(DOT11_PMKID_ENTRY)) {
        PAVO_LOG_E("PMKID list of %u entries does not fit.  Returning cstatus= %s\n",
                   static_cast<unsigned>(list_len >= kFixed ? plist->uNumOfEntries : 0),
                   pavo_cora_status_name(CORA_STATUS_INVALID_LENGTH));
        return CORA_STATUS_INVALID_LENGTH;
    }
    pavo_mib_mac_list desired{};
    const cora_status cstatus = MIB::get_dot11_desired_bssid_list(ppavo, &desired, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get Desired BSSID list from MIB.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // Only the count is reset. Entries beyond the new count keep earlier contents.
    pcore->count = 0;
    const auto* pentries = reinterpret_cast<const UCHAR*>(plist) + kFixed;
    for (ULONG i = 0; i < plist->uNumOfEntries; ++i) {
        DOT11_PMKID_ENTRY entry{};
        // Each entry is copied out, so the OID buffer needs no particular alignment.
        __builtin_memcpy(&entry, pentries + i * sizeof(DOT11_PMKID_ENTRY), sizeof(entry));
        // Entries whose BSSID is not in the desired list are dropped. The survivors keep their
        // order.
        if (!pavo_ndis_match_bssid_list(&desired, entry.BSSID)) continue;
        pavo_core_pmkid_entry& out = pcore->entries[pcore->count++];
        __builtin_memcpy(out.bssid, entry.BSSID, sizeof(out.bssid));
        __builtin_memcpy(out.pmkid, entry.PMKID, sizeof(out.pmkid));
    }
    // A non-empty list with no match gives `EMPTY`. An empty list gives success with a count of 0.
    if (plist->uNumOfEntries != 0 && pcore->count == 0) return CORA_STATUS_EMPTY;
    return CORA_STATUS_SUCCESS;
}

// Runs at up to DISPATCH; works on its arguments only.
cora_status pavo_ndis_fill_pmkid_list(const pavo_core_pmkid_record* pcore, DOT11_PMKID_LIST* plist) {
    if (pcore == nullptr || plist == nullptr) return CORA_STATUS_INVAL;
    // The count is capped at the core maximum. The caller's buffer must hold that many entries
    // past `PMKIDs`.
    const ULONG count = pcore->count < PAVO_CORE_PMKID_MAX ? pcore->count : PAVO_CORE_PMKID_MAX;
    // The header size is the declared structure, while the entry count may run past the one entry
    // it declares.
    plist->Header = NDIS_OBJECT_HEADER{NDIS_OBJECT_TYPE_DEFAULT, DOT11_PMKID_LIST_REVISION_1,
                                       static_cast<USHORT>(sizeof(DOT11_PMKID_LIST))};
    plist->uNumOfEntries = count;
    // Both counts are the same, since the whole core record is returned.
    plist->uTotalNumOfEntries = count;
    for (ULONG i = 0; i < count; ++i) {
        DOT11_PMKID_ENTRY entry{};
        __builtin_memcpy(entry.BSSID, pcore->entries[i].bssid, sizeof(entry.BSSID));
        __builtin_memcpy(entry.PMKID, pcore->entries[i].pmkid, sizeof(entry.PMKID));
        entry.uFlags = 0;
        // Entries are written by byte offset past the declared array, each one with its flags
        // cleared.
        __builtin_memcpy(reinterpret_cast<UCHAR*>(plist) + offsetof(DOT11_PMKID_LIST, PMKIDs) + i * sizeof(entry),
                         &entry, sizeof(entry));
    }
    return CORA_STATUS_SUCCESS;
}
