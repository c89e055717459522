// pavo_oid_general: the general, 802.3 and power OIDs, and the native 802.11 rows that live beside them.
#include "control/pavo_api.h"
#include "control/pavo_mib.h"
#include "control/pavo_miniport.h"
#include "control/pavo_ndis.h"
#include "control/pavo_oid.h"
#include "control/pavo_oid_complete.h"
#include "control/pavo_private.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_rx.h"
#include "frame/pavo_usb.h"
#include "platform/dot11.h"
#include "platform/ndis_capabilities.h"
#include "platform/ndis_driver.h"
#include "platform/ndis_oid.h"
#include "roles/pavo_connect.h"
#include "roles/pavo_power.h"
#include "roles/pavo_wfd.h"

// The handlers run in the NDIS OID context (up to DISPATCH), one OID at a time. Fixed-size rows arrive with the
// buffer checked and the byte count preset by the dispatcher.

namespace {

// The buffer-space answers are a count from the registry times these units; for example, 8
// transmit buffers give 8 × 1024 = 8192 bytes.
constexpr ULONG PAVO_BLOCK_SIZE = 1510;
constexpr ULONG PAVO_LOOKAHEAD = 1484;
constexpr ULONG PAVO_TX_BUFFER_UNIT = 1024;
constexpr ULONG PAVO_RX_BUFFER_UNIT = 4096;
constexpr ULONG PAVO_NDIS_VERSION_PAIR = 0x0006001E;
// The number of OUI bytes at the front of a MAC address.
constexpr ULONG PAVO_OUI_LEN = 3;

// Writes the value into the first four bytes in host order. The callers depend on the dispatcher's
// size check for room.
void pavo_put_u32(PVOID pbuffer, ULONG value) { pavo_memcpy(pbuffer, &value, sizeof(value)); }

// Reads four bytes at the offset through a copy, so the field need not be aligned.
ULONG pavo_get_u32(const void* pbuffer, ULONG offset = 0) {
    ULONG value = 0;
    __builtin_memcpy(&value, static_cast<const UCHAR*>(pbuffer) + offset, sizeof(value));
    return value;
}

// A failed core or MIB call as the NDIS status it maps to, logged with what could not be done.
NDIS_STATUS pavo_oid_failed(const char* what, cora_status cstatus) {
    const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
    PAVO_LOG_E("Cannot %s! cstatus= %s returning nstatus= %s\n", what, pavo_cora_status_name(cstatus),
               pavo_ndis_status_name(nstatus));
    return nstatus;
}

// mac must point at six readable bytes.
void pavo_log_mac(const char* what, const UCHAR* mac) {
    PAVO_LOG_I("%s: %02x:%02x:%02x:%02x:%02x:%02x\n", what, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

}  // namespace

// Works in two passes. The first asks only for the size and must come back with CORA_STATUS_NOMEM;
// any other answer is treated as a failure. The buffer is then checked against that size before
// the list is filled.
PAVO_OID_HANDLER(query_gen_supported_list) {
    (void)port;
    ULONG size = 0;
    if (pavo_get_supported_oid_list(nullptr, &size) != CORA_STATUS_NOMEM) {
        PAVO_LOG_E("Unable to get the size of the supported OID List!");
        return NDIS_STATUS_FAILURE;
    }
    NDIS_STATUS nstatus = pavo_validate_info_buffer(pbuffer, length, size, pbytes_used, pbytes_needed, 0);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate the size of the supported OID List!.  Returning status= %s",
                   pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    // The fill call gets the full buffer length. On success, the size from the first pass is
    // returned as bytes used, not whatever the second pass wrote back.
    ULONG filled = length;
    const cora_status cstatus = pavo_get_supported_oid_list(static_cast<NDIS_OID*>(pbuffer), &filled);
    if (cstatus != CORA_STATUS_SUCCESS) {
        nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Unable to get the supported OID List!.  Returning status= %s", pavo_ndis_status_name(nstatus));
        *pbytes_used = 0;
        return nstatus;
    }
    (void)ppavo;
    *pbytes_used = size;
    return NDIS_STATUS_SUCCESS;
}

// Answers 0, which NDIS reads as NdisHardwareStatusReady, whenever the adapter pointer is present.
PAVO_OID_HANDLER(query_gen_hardware_status) {
    (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    if (ppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo");
        PAVO_LOG_E("Query OID_GEN_HARDWARE_STATUS called with invalid context.\n");
        return NDIS_STATUS_INVALID_DATA;
    }
    pavo_put_u32(pbuffer, 0);
    return NDIS_STATUS_SUCCESS;
}

// Reports the buffer space as a byte count derived from the registry's buffer count.
PAVO_OID_HANDLER(query_gen_transmit_buffer_space) {
    (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    pavo_put_u32(pbuffer, ppavo->reg.num_tx_buffer * PAVO_TX_BUFFER_UNIT);
    return NDIS_STATUS_SUCCESS;
}

// Example: 16 receive buffers give 16 × 4096 = 65536 bytes.
PAVO_OID_HANDLER(query_gen_receive_buffer_space) {
    (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    pavo_put_u32(pbuffer, ppavo->reg.num_rx_buffer * PAVO_RX_BUFFER_UNIT);
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(query_gen_block_size) {
    (void)ppavo, (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    pavo_put_u32(pbuffer, PAVO_BLOCK_SIZE);
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(query_gen_lookahead) {
    (void)ppavo, (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    pavo_put_u32(pbuffer, PAVO_LOOKAHEAD);
    return NDIS_STATUS_SUCCESS;
}

// The dispatcher has set the count to 4 or, for a buffer of 8 or more, 8: that many zero bytes.
PAVO_OID_HANDLER(query_gen_xmit_rcv_ok) {
    (void)ppavo, (void)port, (void)length, (void)pbytes_needed;
    pavo_zero_memory(pbuffer, *pbytes_used);
    return NDIS_STATUS_SUCCESS;
}

// The OUI of the station interface's address in the first three bytes; the fourth stays as the caller gave it.
PAVO_OID_HANDLER(query_gen_vendor_id) {
    (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    // The station interface sits at BSS index 0. Both a missing interface and a failed address
    // read return NDIS_STATUS_FAILURE rather than a mapped status.
    pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, 0);
    if (ppriv == nullptr) {
        PAVO_LOG_E("No priv pointer for BSS_INDEX %d.  Returning status= %s\n", 0,
                   pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        return NDIS_STATUS_FAILURE;
    }
    UCHAR mac[PAVO_MAC_ADDRESS_LEN] = {};
    const cora_status cstatus = pavo_get_mac_address(ppriv, mac);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot retreive permanent address from CORA cstatus= %s\n", pavo_cora_status_name(cstatus));
        return NDIS_STATUS_FAILURE;
    }
    pavo_memcpy(pbuffer, mac, PAVO_OUI_LEN);
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(query_gen_vendor_driver_version) {
    (void)ppavo, (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    pavo_put_u32(pbuffer, PAVO_NDIS_VERSION_PAIR);
    return NDIS_STATUS_SUCCESS;
}

// On failure the byte count is cleared, so NDIS sees nothing written.
PAVO_OID_HANDLER(query_gen_current_packet_filter) {
    (void)length, (void)pbytes_needed;
    ULONG filter = 0;
    const cora_status cstatus = pavo_rx_get_packet_filter(ppavo, &filter, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Cannot get packet filter from Rx module.  Returning cstatus= %s nstatus= %s\n",
                   pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
        *pbytes_used = 0;
        return nstatus;
    }
    pavo_put_u32(pbuffer, filter);
    return NDIS_STATUS_SUCCESS;
}

// The filter is the first four bytes of the buffer, and the status from set_packet_filter is
// mapped as it stands.
PAVO_OID_HANDLER(set_gen_current_packet_filter) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    return pavo_cora_to_ndis_status(set_packet_filter(ppavo, pavo_get_u32(pbuffer), port));
}

// The permanent address is the adapter's, the same whichever port asks.
PAVO_OID_HANDLER(pavo_query_permanent_address) {
    (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    pavo_memcpy(pbuffer, ppavo->permanent_mac, PAVO_MAC_ADDRESS_LEN);
    pavo_log_mac("Permanent MAC", ppavo->permanent_mac);
    return NDIS_STATUS_SUCCESS;
}

// Starts from the adapter's current address; a WFD port answers with its interface address
// instead. Only the non-WFD path logs the adapter address before the final log.
PAVO_OID_HANDLER(pavo_query_current_address) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    UCHAR mac[PAVO_MAC_ADDRESS_LEN];
    pavo_memcpy(mac, ppavo->current_mac, PAVO_MAC_ADDRESS_LEN);
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv != nullptr && ppriv->bss_type == PAVO_BSS_TYPE_WFD) {
        pavo_wfd_get_interface_address(ppriv, mac);
    } else {
        pavo_log_mac("Current MAC", mac);
    }
    pavo_memcpy(pbuffer, mac, PAVO_MAC_ADDRESS_LEN);
    pavo_log_mac("Current MAC indicated", mac);
    return NDIS_STATUS_SUCCESS;
}

// Reads the port's saved list into a local array of PAVO_MAX_MULTICAST_LIST entries, then checks
// the caller's buffer against count × 6 bytes; for example, 3 addresses need 18.
PAVO_OID_HANDLER(query_multicast_list) {
    ULONG count = 0;
    UCHAR addresses[PAVO_MAX_MULTICAST_LIST][PAVO_MAC_ADDRESS_LEN];
    const cora_status cstatus = pavo_rx_get_multicast_list(ppavo, &count, &addresses[0][0], port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Can't retrieve saved multicast list. Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return NDIS_STATUS_FAILURE;
    }
    const ULONG size = count * PAVO_MAC_ADDRESS_LEN;
    const NDIS_STATUS nstatus = pavo_validate_info_buffer(pbuffer, length, size, pbytes_used, pbytes_needed, 0);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate the Info buffer size.  Returning nstatus= %s\n", pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    PAVO_LOG_I("%d multicast addr returned to NDIS in Multicast Address list\n", static_cast<int>(count));
    // An empty list passes validation with size 0, copies nothing and reports 0 bytes.
    if (size != 0) pavo_memcpy(pbuffer, addresses, size);
    *pbytes_used = size;
    return NDIS_STATUS_SUCCESS;
}

// A list longer than the 32 addresses the firmware holds is refused, the stored list unchanged: a list taken only in
// part would silently drop multicast traffic. A missing merge record is a resource failure, not a success.
PAVO_OID_HANDLER(set_multicast_list) {
    // Trailing bytes short of a whole address are ignored, so a 20-byte buffer gives 3 addresses
    // and 18 bytes used.
    const ULONG count = length / PAVO_MAC_ADDRESS_LEN;
    *pbytes_used = count * PAVO_MAC_ADDRESS_LEN;
    *pbytes_needed = 0;
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("No priv pointer obtained.\tReturning status= %s\n", pavo_ndis_status_name(NDIS_STATUS_FAILURE));
        return NDIS_STATUS_FAILURE;
    }
    PAVO_LOG_I("No of multicast addr to set: %d, port=%x\n", static_cast<int>(count), static_cast<unsigned>(port));
    if (count > PAVO_MAX_MULTICAST_LIST) {
        PAVO_LOG_E("Multicast list of %d addresses exceeds %d.  Returning nstatus= %s\n", static_cast<int>(count),
                   static_cast<int>(PAVO_MAX_MULTICAST_LIST), pavo_ndis_status_name(NDIS_STATUS_MULTICAST_FULL));
        *pbytes_used = 0;
        *pbytes_needed = PAVO_MAX_MULTICAST_LIST * PAVO_MAC_ADDRESS_LEN;
        return NDIS_STATUS_MULTICAST_FULL;
    }
    pavo_multicast_list* pmerged = nullptr;
    // The merge record is allocated before the port's list changes, so a failed allocation leaves
    // the stored list as it was and reports 0 bytes used.
    cora_status cstatus = pavo_alloc_memory(sizeof(*pmerged), &pmerged, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to allocate memory for ptemp_list\n");
        *pbytes_used = 0;
        return NDIS_STATUS_RESOURCES;
    }
    // The previous list comes back if the new one cannot be sent: the core keeps its old list then.
    ULONG old_count = 0;
    UCHAR old_addresses[PAVO_MAX_MULTICAST_LIST][PAVO_MAC_ADDRESS_LEN];
    pavo_rx_get_multicast_list(ppavo, &old_count, &old_addresses[0][0], port);
    // Each step runs only if the one before succeeded. First the port's list is stored, then the
    // merge record is built from the adapter, then the merged count and addresses go to the
    // firmware with pavo_multicast_list_complete as completion.
    cstatus = pavo_rx_set_multicast_list(ppavo, count, static_cast<const UCHAR*>(pbuffer), port);
    if (cstatus == CORA_STATUS_SUCCESS) cstatus = pavo_merge_multicast_lists(ppavo, pmerged);
    if (cstatus == CORA_STATUS_SUCCESS) {
        cstatus = pavo_set_multicast_list(ppriv, pmerged->count, &pmerged->addresses[0][0], pavo_multicast_list_complete,
                                          nullptr);
    }
    // A pending send counts as accepted and the new list stays. A later failure is left to
    // pavo_multicast_list_complete.
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        pavo_rx_set_multicast_list(ppavo, old_count, &old_addresses[0][0], port);
        *pbytes_used = 0;
    }
    // The merge record is freed on every path once allocated, and the mapped status, pending
    // included, is returned.
    pavo_free_memory(pmerged);
    return pavo_cora_to_ndis_status(cstatus);
}

PAVO_OID_HANDLER(query_802_3_maximum_list_size) {
    (void)ppavo, (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    // Reports the same limit that set_multicast_list enforces.
    pavo_put_u32(pbuffer, PAVO_MAX_MULTICAST_LIST);
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(query_pnp_capabilities) {
    (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    // With reg.mfg_mode set, the minimum wake states are D0, otherwise D3; no PnP flags are set.
    const ULONG state = ppavo->reg.mfg_mode != 0 ? NdisDeviceStateD0 : NdisDeviceStateD3;
    NDIS_PNP_CAPABILITIES caps{};
    caps.Flags = 0;
    caps.WakeUpCapabilities.MinMagicPacketWakeUp = state;
    caps.WakeUpCapabilities.MinPatternWakeUp = state;
    caps.WakeUpCapabilities.MinLinkChangeWakeUp = state;
    pavo_memcpy(pbuffer, &caps, sizeof(caps));
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(query_pnp_query_power) {
    (void)ppavo, (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    // Only D0 and D3 succeed; D1 and D2 are not supported, and any other value is invalid data.
    // kNames follows the NDIS device-state numbering, D0 = 1 to D3 = 4, and a value above D3 is
    // logged as the first entry.
    const ULONG state = pavo_get_u32(pbuffer);
    static constexpr const char* kNames[] = {"UNKNOWN/Unsupported", "D0", "D1", "D2", "D3"};
    NDIS_STATUS nstatus = NDIS_STATUS_INVALID_DATA;
    if (state == NdisDeviceStateD0 || state == NdisDeviceStateD3) nstatus = NDIS_STATUS_SUCCESS;
    if (state == NdisDeviceStateD1 || state == NdisDeviceStateD2) nstatus = NDIS_STATUS_NOT_SUPPORTED;
    PAVO_LOG_I("Query Power requested for state: %s [0x%02x] Returning nstatus= %x\n",
               kNames[state <= NdisDeviceStateD3 ? state : 0], static_cast<unsigned>(state),
               static_cast<unsigned>(nstatus));
    return nstatus;
}

PAVO_OID_HANDLER(set_pnp_set_power) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    const ULONG state = pavo_get_u32(pbuffer);
    static constexpr const char* kNames[] = {"UNKNOWN/Unsupported", "D0", "D1", "D2", "D3"};
    PAVO_LOG_I("Set Power requested for state: %s [0x%02x]\n", kNames[state <= NdisDeviceStateD3 ? state : 0],
               static_cast<unsigned>(state));
    ULONG mode = OPERATION_MODE_STA;
    // If the mode cannot be read it stays OPERATION_MODE_STA, and the failure only asserts.
    if (pavo_get_operation_mode(ppavo, &mode, port) != CORA_STATUS_SUCCESS) {
        PAVO_ASSERT_TEXT(false, "CORA_STATUS_SUCCESS == cstatus");
    }
    // Under NetMon mode or with reg.mfg_mode set, the device stays in D0.
    if (mode == OPERATION_MODE_NETMON || ppavo->reg.mfg_mode != 0) {
        PAVO_LOG_W("Can not switch out of D0 under NetMon or Mfg Mode.  Returning nstatus= %s\n",
                   pavo_ndis_status_name(NDIS_STATUS_NOT_SUPPORTED));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    NDIS_PORT_NUMBER station_port = 0;
    // station_port stays 0 if no station port is found.
    pavo_get_port_by_bss_type(ppavo, PAVO_BSS_TYPE_STA, &station_port);
    // With device_power_state CONFIRMED, any move out of D0 is handled here and the power machine
    // is not notified. The rate timer and reads are stopped, both states are marked suspended, and
    // success is returned at once.
    if (ppavo->device_power_state == PAVO_SS_STATE_CONFIRMED && state != NdisDeviceStateD0) {
        pavo_connect_stop_rate_timer(ppavo, station_port);
        // No read stays posted on a suspended device: the return to D0 posts one fresh set.
        pavo_hid::stop_reads(ppavo);
        ppavo->device_power_state = PAVO_SS_STATE_SUSPENDED;
        ppavo->power_transition = PAVO_POWER_TRANSITION_SS_SUSPENDED;
        PAVO_LOG_I("Device is suspended device_power_state:%d.\n", static_cast<int>(ppavo->device_power_state));
        return NDIS_STATUS_SUCCESS;
    }
    // Resume reverses that order: reads are restarted, then the rate timer, then both states are
    // reset. A deferred roam resumes only when the station port is 0, and its failure is only
    // logged.
    if (ppavo->device_power_state == PAVO_SS_STATE_SUSPENDED && state == NdisDeviceStateD0) {
        pavo_hid::start(ppavo);
        pavo_connect_start_rate_timer(ppavo, station_port);
        ppavo->device_power_state = PAVO_SS_STATE_NONE;
        ppavo->power_transition = PAVO_POWER_TRANSITION_NONE;
        PAVO_LOG_I("Device is resume device_power_state:%d.\n", static_cast<int>(ppavo->device_power_state));
        if (station_port == 0) {
            const cora_status cstatus = pavo_connect_resume_deferred_roam(ppavo);
            if (cstatus != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("resume_roam_on_wakeup() returned status : %s\n", pavo_cora_status_name(cstatus));
            }
        }
        return NDIS_STATUS_SUCCESS;
    }
    // D1 and unknown values are refused here; D2 passes on to the power machine along with D0 and
    // D3.
    if (state != NdisDeviceStateD0 && state != NdisDeviceStateD2 && state != NdisDeviceStateD3) {
        PAVO_LOG_E("Unsupported power state [= %d] received on SET_POWER OID.  Returning nstatus= %s",
                   static_cast<int>(state), pavo_ndis_status_name(NDIS_STATUS_NOT_SUPPORTED));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    // The event carries the requesting port and the state as NDIS gave it.
    pavo_adapter_event event{};
    event.type = PAVO_ADAPTER_EVENT_DEVICE_POWER;
    event.ndis_port = port;
    event.value.device_power = state;
    // Pending: the power machine is still ending the previous request (NDIS hands this one down from that
    // completion) and runs this one next, in host_D0 or host_D3, where every device power request has a row.
    const cora_status cstatus = pavo_adapter_notify(ppavo, &event);
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        PAVO_ASSERT_TEXT(false, "CORA_STATUS_SUCCESS == cstatus");
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Cannot broadcast power event to power FSM [cstatus= %s]. Returning nstatus= %s\n",
                   pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    // NDIS_STATUS_PENDING is returned whether the notify succeeded or pended, so the request stays
    // open with NDIS until it is completed.
    return NDIS_STATUS_PENDING;
}

namespace {

// Scratch space handed to the MEF conversion.
constexpr ULONG PAVO_MEF_BUFFER_SIZE = 1024;
// One filter record per pattern the firmware holds.
constexpr ULONG PAVO_MEF_CONFIG_SIZE = PAVO_MAX_WOL_PATTERNS * sizeof(pavo_mef_cmd);
// With 16 patterns this means 296-byte records, 16 × 296 = 4736; a change to either size trips
// this assertion.
static_assert(PAVO_MEF_CONFIG_SIZE == 4736);

// Counts the patterns of a chain. Each record must lie wholly in the buffer and each next offset must lead forward,
// so a chain that loops back or runs out of the buffer is refused (0) instead of being walked.
ULONG pavo_count_wol_chain(const UCHAR* pbuffer, ULONG length, ULONG* pids, ULONG max_ids) {
    ULONG count = 0;
    ULONG offset = 0;
    for (;;) {
        // The first test keeps length minus the record size from wrapping when the buffer is
        // shorter than one record.
        if (length < PAVO_WOL_PATTERN_SIZE || offset > length - PAVO_WOL_PATTERN_SIZE) return 0;
        // A chain that still goes on after max_ids records returns max_ids + 1, the too-long
        // signal, without reading further.
        if (count == max_ids) return max_ids + 1;
        pids[count++] = pavo_get_u32(pbuffer, offset + PAVO_WOL_PATTERN_ID_OFFSET);
        const ULONG next = pavo_get_u32(pbuffer, offset + PAVO_WOL_NEXT_OFFSET_OFFSET);
        // A next offset of 0 ends the chain. One at or below the current offset would revisit
        // records, so the chain is refused. Example: offset 0, then 200, then a next of 0 gives a
        // count of 2.
        if (next == 0) return count;
        if (next <= offset) return 0;
        offset = next;
    }
}

}  // namespace

// The firmware holds 16 patterns: a chain that would take the count past 16 is refused whole, so the count never
// claims more than the firmware has.
PAVO_OID_HANDLER(set_pm_add_wol_pattern) {
    (void)pbytes_used, (void)pbytes_needed;
    const auto* ppattern = static_cast<const UCHAR*>(pbuffer);
    PAVO_LOG_I("adding wol pattern id=%d type =%d\n", static_cast<int>(pavo_get_u32(ppattern, PAVO_WOL_PATTERN_ID_OFFSET)),
               static_cast<int>(pavo_get_u32(ppattern, PAVO_WOL_PACKET_TYPE_OFFSET)));
    NDIS_STATUS nstatus = pavo_validate_ndis_object_header(static_cast<const NDIS_OBJECT_HEADER*>(pbuffer),
                                                           NDIS_OBJECT_TYPE_DEFAULT, 1, PAVO_WOL_PATTERN_SIZE);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to validate NDIS object header.  Returning nstatus= %s\n", pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    // Patterns apply only to port 0, the station port.
    if (port != 0) {
        PAVO_ASSERT_TEXT(false, "PAVO_NDIS_DEFAULT_PORT_NUMBER == port_number");
        PAVO_LOG_E("WOL patterns only apply to default (STATION) port.  OID sent for port %d  Returning nstatus= %s\n",
                   static_cast<int>(port), pavo_ndis_status_name(NDIS_STATUS_NOT_SUPPORTED));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) {
        PAVO_LOG_E("WOL patterns only apply to STATION port. Cannot get priv for STA port.  Returning nstatus= %s\n",
                   pavo_ndis_status_name(NDIS_STATUS_NOT_SUPPORTED));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    PAVO_LOG_I("Adding WOL pattern.  Current count (before adding)= %d\n", static_cast<int>(ppavo->wol_num_entries));
    // A full table is refused before the chain is parsed.
    if (ppavo->wol_num_entries >= PAVO_MAX_WOL_PATTERNS) {
        PAVO_LOG_E("Reached MAX number of WOL pattern entries.  Returning nstatus= %s\n",
                   pavo_ndis_status_name(NDIS_STATUS_PM_WOL_PATTERN_LIST_FULL));
        return NDIS_STATUS_PM_WOL_PATTERN_LIST_FULL;
    }
    ULONG ids[PAVO_MAX_WOL_PATTERNS] = {};
    // A result of 0 means a malformed chain; a result above 16 means a chain the table could never
    // hold.
    const ULONG chain = pavo_count_wol_chain(ppattern, length, ids, PAVO_MAX_WOL_PATTERNS);
    if (chain == 0) {
        PAVO_LOG_E("WOL pattern chain leaves the buffer or loops.  Returning nstatus= %s\n",
                   pavo_ndis_status_name(NDIS_STATUS_INVALID_DATA));
        return NDIS_STATUS_INVALID_DATA;
    }
    if (chain > PAVO_MAX_WOL_PATTERNS) {
        PAVO_LOG_E("MEF entry received greater than supported. Returning nstatus= %s\n",
                   pavo_ndis_status_name(NDIS_STATUS_NOT_SUPPORTED));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    // Written as a subtraction so no sum can wrap. Example: with 14 patterns held, a chain of 3
    // exceeds the 2 free slots and is refused.
    if (chain > PAVO_MAX_WOL_PATTERNS - ppavo->wol_num_entries) {
        PAVO_LOG_E("Reached MAX number of WOL pattern entries.  Returning nstatus= %s\n",
                   pavo_ndis_status_name(NDIS_STATUS_PM_WOL_PATTERN_LIST_FULL));
        return NDIS_STATUS_PM_WOL_PATTERN_LIST_FULL;
    }
    void* pmef_buffer = nullptr;
    void* pmef_config = nullptr;
    cora_status cstatus = pavo_alloc_memory(PAVO_MEF_BUFFER_SIZE, &pmef_buffer, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Unable to allocate memory for mef_bug [cstatus= %s] [nstatus= %s]\n", pavo_cora_status_name(cstatus),
                   pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    // A failed second allocation frees the first before returning.
    cstatus = pavo_alloc_memory(PAVO_MEF_CONFIG_SIZE, &pmef_config, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Unable to allocate memory for mef_cfg [cstatus= %s] [nstatus= %s]\n", pavo_cora_status_name(cstatus),
                   pavo_ndis_status_name(nstatus));
        pavo_free_memory(pmef_buffer);
        return nstatus;
    }
    auto* pslots = static_cast<pavo_mef_cmd*>(pmef_config);
    // The whole buffer is converted into one record per pattern in pmef_config, using pmef_buffer
    // as scratch.
    cstatus = pavo_wol::mef_cmd_from_wol_pattern(ppavo, pbuffer, length, pslots, PAVO_MAX_WOL_PATTERNS, pmef_buffer,
                                                 PAVO_MEF_BUFFER_SIZE);
    if (cstatus != CORA_STATUS_SUCCESS) {
        nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_I("MEF cmd filter failed cstatus= %s. Returning nstatus= %s\n", pavo_cora_status_name(cstatus),
                   pavo_ndis_status_name(nstatus));
    } else {
        // Every pattern of the chain goes to the firmware; the last one carries the completion.
        for (ULONG i = 0; i < chain; ++i) {
            const bool last = i + 1 == chain;
            cstatus = pavo_set_wol_pattern(ppriv, 1, reinterpret_cast<const UCHAR*>(&pslots[i]), sizeof(pavo_mef_cmd),
                                           last ? pavo_wol_pattern_complete : nullptr, nullptr);
            // A hard failure on an earlier pattern stops the loop with that status. Otherwise the
            // last pattern's status is kept, and only the final status is mapped and returned.
            if (!last && cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) break;
        }
        PAVO_LOG_I("pavo_set_wol_patter() (set MEF cmd to firmware) returned cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        nstatus = pavo_cora_to_ndis_status(cstatus);
        if (cstatus == CORA_STATUS_SUCCESS || cstatus == CORA_STATUS_PENDING) {
            // All of the chain's ids are recorded once the final status is success or pending; the
            // check above guarantees the slots exist.
            for (ULONG i = 0; i < chain; ++i) ppavo->wol_pattern_ids[ppavo->wol_num_entries++] = ids[i];
            PAVO_LOG_I("Current WOL pattern count (after adding)= %d\n", static_cast<int>(ppavo->wol_num_entries));
        } else {
            PAVO_LOG_E("MEF cmd to firmware failed cstatus= %s.  Returning nstatus= %s\n",
                       pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
        }
    }
    // Both buffers are freed on every path after they are allocated.
    pavo_free_memory(pmef_buffer);
    pavo_free_memory(pmef_config);
    return nstatus;
}

// Only a pattern the firmware holds is removed, and the count drops only when the removal is under way or done.
PAVO_OID_HANDLER(set_pm_remove_wol_pattern) {
    (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    // The pattern id is the first four bytes of the buffer.
    const ULONG id = pavo_get_u32(pbuffer);
    PAVO_LOG_I("OID_PM_REMOVE_WOL_PATTERN request to remove pattern ID= %d\n", static_cast<int>(id));
    // Removing from an empty table asserts and fails.
    if (ppavo->wol_num_entries == 0) {
        PAVO_ASSERT_TEXT(false, "0 != ppavo->wol_num_entries");
        return NDIS_STATUS_FAILURE;
    }
    ULONG index = 0;
    while (index < ppavo->wol_num_entries && ppavo->wol_pattern_ids[index] != id) ++index;
    if (index == ppavo->wol_num_entries) {
        PAVO_LOG_E("No WOL pattern with ID= %d.  Returning nstatus= %s\n", static_cast<int>(id),
                   pavo_ndis_status_name(NDIS_STATUS_INVALID_DATA));
        return NDIS_STATUS_INVALID_DATA;
    }
    const cora_status cstatus = remove_mef(ppavo, id);
    if (cstatus == CORA_STATUS_SUCCESS || cstatus == CORA_STATUS_PENDING) {
        // Later ids shift down one slot to keep the table packed, and the vacated last slot is
        // cleared. For example, ids 5, 7, 9 with 7 removed become 5, 9, 0 with a count of 2.
        for (ULONG i = index + 1; i < ppavo->wol_num_entries; ++i) ppavo->wol_pattern_ids[i - 1] = ppavo->wol_pattern_ids[i];
        --ppavo->wol_num_entries;
        ppavo->wol_pattern_ids[ppavo->wol_num_entries] = 0;
    }
    return pavo_cora_to_ndis_status(cstatus);
}

PAVO_OID_HANDLER(query_dot11_desired_bss_type) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    ULONG mib_type = 0;
    // The MIB value is translated to its NDIS form; a failure in either step is mapped and logged
    // through pavo_oid_failed.
    cora_status cstatus = MIB::get_dot11_desired_bss_type(ppavo, &mib_type, port);
    if (cstatus != CORA_STATUS_SUCCESS) return pavo_oid_failed("get DesiredBSSType from MIB", cstatus);
    ULONG ndis_type = 0;
    cstatus = pavo_xlat_bss_type_mib_to_ndis(mib_type, &ndis_type);
    if (cstatus != CORA_STATUS_SUCCESS) {
        return pavo_oid_failed("Translate desired_bss_type from MIB to NDIS type", cstatus);
    }
    pavo_put_u32(pbuffer, ndis_type);
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(set_dot11_desired_bss_type) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    ULONG mib_type = 0;
    // A type with no MIB form is refused as not supported rather than mapped.
    cora_status cstatus = pavo_xlat_bss_type_ndis_to_mib(pavo_get_u32(pbuffer), &mib_type);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot Translate desired_bss_type from NDIS to MIB type! [cstatus= %s returning nstatus= %s]\n",
                   pavo_cora_status_name(cstatus), pavo_ndis_status_name(NDIS_STATUS_NOT_SUPPORTED));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    cstatus = MIB::set_dot11_desired_bss_type(ppavo, mib_type, port);
    if (cstatus != CORA_STATUS_SUCCESS) return pavo_oid_failed("set desired_bss_type in MIB", cstatus);
    return NDIS_STATUS_SUCCESS;
}

namespace {

using pavo_mib_getter = cora_status (*)(pavo_adapter*, ULONG*, NDIS_PORT_NUMBER);
using pavo_mib_setter = cora_status (*)(pavo_adapter*, ULONG, NDIS_PORT_NUMBER);

// Shared by the threshold queries: one MIB word is read for the port and written as four bytes.
NDIS_STATUS pavo_query_mib_word(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, PVOID pbuffer, pavo_mib_getter get,
                                const char* failure) {
    ULONG value = 0;
    const cora_status cstatus = get(ppavo, &value, port);
    if (cstatus != CORA_STATUS_SUCCESS) return pavo_oid_failed(failure, cstatus);
    pavo_put_u32(pbuffer, value);
    return NDIS_STATUS_SUCCESS;
}

// Shared by the threshold sets: the first four bytes go to the MIB setter, and failures go through
// pavo_oid_failed.
NDIS_STATUS pavo_set_mib_word(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, PVOID pbuffer, pavo_mib_setter set,
                              const char* failure) {
    const cora_status cstatus = set(ppavo, pavo_get_u32(pbuffer), port);
    return cstatus == CORA_STATUS_SUCCESS ? NDIS_STATUS_SUCCESS : pavo_oid_failed(failure, cstatus);
}

}  // namespace

PAVO_OID_HANDLER(query_dot11_fragmentation_threshold) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    return pavo_query_mib_word(ppavo, port, pbuffer, MIB::get_dot11_frag_threshold,
                               "get fragmentation threshold from MIB");
}

PAVO_OID_HANDLER(set_dot11_fragmentation_threshold) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    return pavo_set_mib_word(ppavo, port, pbuffer, MIB::set_dot11_frag_threshold,
                             "set fragmentation threshold in MIB");
}

PAVO_OID_HANDLER(query_dot11_rts_threshold) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    return pavo_query_mib_word(ppavo, port, pbuffer, MIB::get_dot11_rts_threshold,
                               "get RTS threshold from MIB");
}

PAVO_OID_HANDLER(set_dot11_rts_threshold) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    return pavo_set_mib_word(ppavo, port, pbuffer, MIB::set_dot11_rts_threshold,
                             "set RTS threshold in MIB");
}

PAVO_OID_HANDLER(query_dot11_power_mgmt_request) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    ULONG level = 0;
    cora_status cstatus = MIB::get_dot11_power_save_level(ppavo, &level, port);
    if (cstatus != CORA_STATUS_SUCCESS) return pavo_oid_failed("get Power Save Level from MIB", cstatus);
    ULONG ndis_level = 0;
    // A MIB level with no NDIS form returns its mapped status, unlike the set path, which answers
    // not supported.
    cstatus = pavo_xlat_ps_level_mib_to_ndis(level, &ndis_level);
    if (cstatus != CORA_STATUS_SUCCESS) {
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Cannot Translate Power Save Level= %d from MIB to NDIS type! cstatus= %s returning nstatus= %s\n",
                   static_cast<int>(level), pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    pavo_put_u32(pbuffer, ndis_level);
    return NDIS_STATUS_SUCCESS;
}

// The level is only stored; nothing is asked of the firmware.
PAVO_OID_HANDLER(set_dot11_power_mgmt_request) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    // With reg.mfg_mode set, the request succeeds without storing anything.
    if (ppavo->reg.mfg_mode != 0) return NDIS_STATUS_SUCCESS;
    const ULONG ndis_level = pavo_get_u32(pbuffer);
    ULONG level = 0;
    // A level with no MIB form is refused as not supported.
    cora_status cstatus = pavo_xlat_ps_level_ndis_to_mib(ndis_level, &level);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot Translate Power Save Level= %d from NDIS to MIB type! cstatus= %s returning nstatus= %s\n",
                   static_cast<int>(ndis_level), pavo_cora_status_name(cstatus),
                   pavo_ndis_status_name(NDIS_STATUS_NOT_SUPPORTED));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    cstatus = MIB::set_dot11_power_save_level(ppavo, level, port);
    if (cstatus != CORA_STATUS_SUCCESS) return pavo_oid_failed("set Power Save Level in MIB", cstatus);
    return NDIS_STATUS_SUCCESS;
}
