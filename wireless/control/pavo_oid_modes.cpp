// pavo_oid_modes: the operation-mode, operation-mode capability, ExtSTA capability and address OIDs, and the
// access point's channel lists and port-state notification.
#include "control/pavo_miniport.h"
#include "control/pavo_oid6.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_ndis6.h"
#include "platform/dot11.h"
#include "platform/ndis_status.h"

// The handlers run in the NDIS OID context (up to DISPATCH), one OID at a time; fixed-size rows arrive with the
// buffer checked and the byte count preset by the dispatcher.

namespace {

constexpr ULONG OP_MODE_OFF_VALUE = 4;
constexpr ULONG CAP_OFF_RESERVED = 0;
constexpr ULONG CAP_OFF_MAJOR = 4;
constexpr ULONG CAP_OFF_MINOR = 8;
constexpr ULONG CAP_OFF_TX_BUFFERS = 12;
constexpr ULONG CAP_OFF_RX_BUFFERS = 16;
constexpr ULONG CAP_OFF_MODES = 20;
constexpr ULONG CAP_MAJOR_VERSION = 2;
constexpr ULONG CAP_MINOR_VERSION = 0;
constexpr ULONG CAP_ALL_MODES = 0x8000007C;
constexpr ULONG EXTSTA_CAPABILITY_SIZE = 44;
constexpr ULONG PORT_STATE_OFF_PEER = 4;
constexpr ULONG PORT_STATE_OFF_OPEN = 10;

void put_u32(PVOID pbuffer, ULONG offset, ULONG value) {
    pavo_memcpy(static_cast<UCHAR*>(pbuffer) + offset, &value, sizeof value);
}

ULONG get_u32(const void* pbuffer, ULONG offset) {
    ULONG value = 0;
    __builtin_memcpy(&value, static_cast<const UCHAR*>(pbuffer) + offset, sizeof value);
    return value;
}

}  // namespace

PAVO_OID_HANDLER(query_dot11_current_operation_mode) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    ULONG mode = 0;
    cora_status cstatus = pavo_get_operation_mode(ppavo, &mode, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Cannot get current op mode from adapter [cstats= %s]  Returning nstatus = %s\n",
                   pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    ULONG dot11_mode = 0;
    cstatus = pavo_ndis_xlat_op_mode_to_dot11(mode, &dot11_mode);
    if (cstatus != CORA_STATUS_SUCCESS) {
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Cannot translate current OP mode to NDIS value [cstatus= %s] Returning nstatus= %s\n",
                   pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    put_u32(pbuffer, 0, 0);
    put_u32(pbuffer, OP_MODE_OFF_VALUE, dot11_mode);
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(set_dot11_current_operation_mode) {
    (void)length, (void)pbytes_used, (void)pbytes_needed;
    const ULONG dot11_mode = get_u32(pbuffer, OP_MODE_OFF_VALUE);
    PAVO_LOG_I("##### Requested OPERATION_MODE: 0x%x for port number %d\n", dot11_mode, static_cast<int>(port));
    ULONG mode = 0;
    const cora_status cstatus = pavo_ndis_xlat_op_mode_from_dot11(dot11_mode, &mode);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to translate NDIS operation mode [= 0x%04x] into a valid PAVO type [cstatus= %s] "
                   "Returning nstatus= %s\n",
                   dot11_mode, pavo_cora_status_name(cstatus), pavo_ndis_status_name(NDIS_STATUS_BAD_VERSION));
        return NDIS_STATUS_BAD_VERSION;
    }
    return pavo_cora_to_ndis_status(pavo_set_operation_mode(ppavo, mode, port));
}

PAVO_OID_HANDLER(query_dot11_operation_mode_capability) {
    (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    // All 24 bytes go back as written: the reserved word too, not what the buffer held.
    put_u32(pbuffer, CAP_OFF_RESERVED, 0);
    put_u32(pbuffer, CAP_OFF_MAJOR, CAP_MAJOR_VERSION);
    put_u32(pbuffer, CAP_OFF_MINOR, CAP_MINOR_VERSION);
    put_u32(pbuffer, CAP_OFF_TX_BUFFERS, ppavo->reg.num_tx_buffer);
    put_u32(pbuffer, CAP_OFF_RX_BUFFERS, ppavo->reg.num_rx_buffer);
    put_u32(pbuffer, CAP_OFF_MODES, CAP_ALL_MODES);
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(query_dot11_extsta_capability) {
    (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    // The attributes record is larger than the capability block NDIS asks for: only its first 44 bytes go out.
    DOT11_EXTSTA_ATTRIBUTES attributes{};
    const cora_status cstatus = pavo_ndis_get_extsta_attributes(ppavo, &attributes);
    if (cstatus != CORA_STATUS_SUCCESS) {
        const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
        PAVO_LOG_E("Cannot get ExtSta capabilities [cstatus= %s].  Returning nstatus= %s\n",
                   pavo_cora_status_name(cstatus), pavo_ndis_status_name(nstatus));
        return nstatus;
    }
    static_assert(sizeof(DOT11_EXTSTA_ATTRIBUTES) >= EXTSTA_CAPABILITY_SIZE);
    pavo_memcpy(pbuffer, &attributes, EXTSTA_CAPABILITY_SIZE);
    return NDIS_STATUS_SUCCESS;
}

PAVO_OID_HANDLER(query_dot11_permanent_address) {
    return pavo_query_permanent_address(ppavo, port, pbuffer, length, pbytes_used, pbytes_needed);
}

PAVO_OID_HANDLER(query_dot11_current_address) {
    return pavo_query_current_address(ppavo, port, pbuffer, length, pbytes_used, pbytes_needed);
}

// The access point chooses its channel itself: neither list is answered or taken.
PAVO_OID_HANDLER(dot11_available_channel_list_handler) {
    (void)ppavo, (void)port, (void)pbuffer, (void)length, (void)pbytes_used, (void)pbytes_needed;
    return NDIS_STATUS_NOT_SUPPORTED;
}

// Only noted: the access point keeps no port state of its peers.
PAVO_OID_HANDLER(set_dot11_port_state_notification) {
    (void)ppavo, (void)port, (void)length, (void)pbytes_used, (void)pbytes_needed;
    const UCHAR* peer = static_cast<const UCHAR*>(pbuffer) + PORT_STATE_OFF_PEER;
    PAVO_LOG_I("Peer: 0x%x:0x%x:0x%x:0x%x:0x%x:0x%x, port_state: %d\n", peer[0], peer[1], peer[2], peer[3], peer[4],
               peer[5], static_cast<const UCHAR*>(pbuffer)[PORT_STATE_OFF_OPEN]);
    return NDIS_STATUS_SUCCESS;
}
