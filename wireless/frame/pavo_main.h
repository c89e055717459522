// The main module: interfaces, module slots, driver modes, main-process timer, core bring-up, firmware source.
#pragma once

#include "core/cora.h"
#include "core/cora_status.h"
#include "platform/types.h"

struct pavo_adapter;

constexpr ULONG PAVO_MAX_PRIV = CORA_MAX_BSS_NUM;

enum pavo_bss_type : ULONG {
    PAVO_BSS_TYPE_STA = 0,
    PAVO_BSS_TYPE_UAP = 1,
    PAVO_BSS_TYPE_WFD = 2,
};

// Per-port operation mode.
enum OPERATION_MODE : ULONG {
    OPERATION_MODE_STA = 0,
    OPERATION_MODE_AP = 1,
    OPERATION_MODE_NETMON = 2,
    OPERATION_MODE_WFD_DEVICE = 3,
    OPERATION_MODE_WFD_GROUP_OWNER = 4,
    OPERATION_MODE_WFD_CLIENT = 5,
};

// The interface's multicast address list: a word the receive module does not use, the count, 32 addresses.
constexpr ULONG PAVO_MAX_MULTICAST_LIST = 32;
constexpr ULONG PAVO_MULTICAST_LIST_SIZE = 200;
struct pavo_multicast_list {
    ULONG reserved;
    ULONG count;
    UCHAR addresses[PAVO_MAX_MULTICAST_LIST][6];
};
static_assert(sizeof(pavo_multicast_list) == PAVO_MULTICAST_LIST_SIZE);

// The interface object: one per interface of the driver mode, indexed by BSS index.
struct pavo_priv {
    pavo_adapter* phandle;
    ULONG bss_type;
    ULONG bss_index;
    UCHAR bss_role;  // the role the core last took for this interface
    UCHAR go_state;  // Wi-Fi Direct group-owner start/stop chain state
    NDIS_PORT_NUMBER ndis_port;  // 0 until a port is assigned; the station keeps the default port (pavo_port_of)
    ULONG packet_filter;  // the NDIS packet filter last set
    pavo_multicast_list multicast_list;
    ULONG operation_mode;  // OPERATION_MODE
    PVOID pmib;  // the interface's MIB attribute block
    ULONG port_action;  // 1 after the delete-MAC OID, 0 after the create-MAC OID
    NDIS_HANDLE io_work_item;  // the port-activation work item, or null
    volatile LONG port_work_queued;  // 1 from the queueing of io_work_item until its routine has run
    USHORT eapol_tx_frames_from_ndis;
    USHORT eapol_rx_frames_from_fw;
    USHORT dhcp_tx_frames;
    USHORT dhcp_rx_frames;
};

// An interface's port: the create OID and a delete's port routine write it while sends, receives and requests on
// other processors look interfaces up by it; each access is whole. The interface itself outlives its port.
inline NDIS_PORT_NUMBER pavo_port_of(const pavo_priv* ppriv) {
    return __atomic_load_n(&ppriv->ndis_port, __ATOMIC_RELAXED);
}
inline void pavo_set_port_of(pavo_priv* ppriv, NDIS_PORT_NUMBER port) {
    __atomic_store_n(&ppriv->ndis_port, port, __ATOMIC_RELAXED);
}

// Slots of the adapter's module table.
enum pavo_module_id : ULONG {
    PAVO_MODULE_ID_HID = 0,
    PAVO_MODULE_ID_MIB = 1,
    PAVO_MODULE_ID_TX = 2,
    PAVO_MODULE_ID_RX = 3,
    PAVO_MODULE_ID_PACKET = 4,
    PAVO_MODULE_ID_CONNECT = 5,
    PAVO_MODULE_ID_AP = 6,
    PAVO_MODULE_ID_WFD = 7,
    PAVO_MODULE_ID_ADAPTER = 8,
    PAVO_MODULE_ID_POWER = 9,
};
constexpr ULONG PAVO_MODULE_ID_MAX = 10;
// The value of an empty slot.
inline PVOID const PAVO_MODULE_HANDLE_EMPTY = reinterpret_cast<PVOID>(~static_cast<ULONG_PTR>(0));

// One custom information-element slot of the adapter.
constexpr ULONG PAVO_CUSTOM_IE_SLOTS = 12;
constexpr ULONG PAVO_CUSTOM_IE_MAX_LEN = 256;
struct pavo_custom_ie {
    ULONG owner;
    USHORT mask;  // 0: the slot is free
    USHORT length;
    UCHAR ie[PAVO_CUSTOM_IE_MAX_LEN];
};

// A driver mode: the interfaces registered with the core, row i becoming BSS index i.
struct pavo_drv_mode {
    USHORT mode;
    USHORT num_interfaces;
    const cora_bss_attr* interfaces;
};
constexpr ULONG PAVO_DRV_MODE = 4;
// The row of a mode, or null.
const pavo_drv_mode* pavo_find_drv_mode(ULONG mode);

// Interfaces and look-ups.
cora_status pavo_add_interface(pavo_adapter* ppavo, ULONG bss_index, ULONG bss_type, pavo_priv** pppriv);
cora_status pavo_remove_interface(pavo_adapter* ppavo, ULONG bss_index);
pavo_priv* pavo_get_priv_by_bss_index(pavo_adapter* ppavo, ULONG bss_index);
// The interface in slot 0..3, or null for a null adapter or a higher slot.
pavo_priv* pavo_get_priv(pavo_adapter* ppavo, ULONG slot);
cora_status pavo_get_port_by_bss_type(pavo_adapter* ppavo, ULONG bss_type, NDIS_PORT_NUMBER* pport);
cora_status pavo_get_port_by_bss_index(pavo_adapter* ppavo, ULONG bss_index, NDIS_PORT_NUMBER* pport);
// The first interface (by BSS index) holding the port, or null.
pavo_priv* pavo_get_priv_by_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// Ports go to interfaces 1..15 of the type that have none yet; interface 0 keeps the default port.
cora_status pavo_assign_port(pavo_adapter* ppavo, ULONG bss_type, NDIS_PORT_NUMBER port);
cora_status pavo_release_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);

// Module slots.
// pavo_get_module_handle (pavo_adapter.h) answers a filled slot inline; anything else is refused here.
cora_status pavo_refuse_module_handle(pavo_adapter* ppavo, ULONG module_id, PVOID* pmodule);
cora_status pavo_set_module_handle(pavo_adapter* ppavo, ULONG module_id, PVOID module);

// Main-process timer.
cora_status pavo_main_open(pavo_adapter* ppavo);
// Destroys the timer, then carries out what was still handed over.
cora_status pavo_main_close(pavo_adapter* ppavo);
void pavo_main_process_callback(PVOID context);
// Waits (PASSIVE, never from inside a main-process pass) until no main-process pass is under way.
void pavo_main_wait_idle(pavo_adapter* ppavo);
// Schedules one pass of the core's main process; CORA_STATUS_FAILURE while the hardware shuts down.
cora_status pavo_kick_main_process(pavo_adapter* ppavo);
// Starts the core's firmware initialisation (PASSIVE, never from inside a main-process pass) in the place of the main
// process: it rewrites the core's records that a pass reads, so it waits for the pass under way and no pass starts
// until it returns. A pass asked for meanwhile runs after it. The result of cora_init_fw.
cora_status pavo_main_init_core_fw(pavo_adapter* ppavo);

// Work that reaches the driver outside the main process but touches what the core's completions and events touch:
// (adapter, port, value).
using pavo_main_work = void (*)(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG value);
// A call whose caller waits for its answer (pavo_main_call): (adapter, port, context) -> status.
using pavo_main_call_fn = cora_status (*)(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, PVOID context);
struct pavo_main_call_record;
constexpr ULONG PAVO_MAIN_WORK_SLOTS = 8;
struct pavo_main_work_entry {
    pavo_main_work work;  // null: the slot is free
    NDIS_PORT_NUMBER port;
    ULONG value;
    ULONG sequence;  // the order of the hand-overs
    pavo_main_call_record* call;  // the waiting caller's record for a call, else null
};
// Runs at up to DISPATCH; takes main_work_lock. The work runs in the next main-process pass, in the order handed
// over; the same work already waiting is not queued twice. When no pass can follow (the hardware shuts down) or
// every slot is taken, it runs at once in the caller's context.
void pavo_main_hand_over(pavo_adapter* ppavo, pavo_main_work work, NDIS_PORT_NUMBER port, ULONG value);
// Runs at PASSIVE or DISPATCH; takes main_work_lock. At PASSIVE the call runs in the next main-process pass and the
// caller waits for it; above PASSIVE (where no wait is allowed, the main process itself among them) and where no
// pass can follow, it runs at once in the caller's context. Answers the call's status.
cora_status pavo_main_call(pavo_adapter* ppavo, pavo_main_call_fn fn, NDIS_PORT_NUMBER port, PVOID context);

// Operation mode of the interface holding the port.
cora_status pavo_set_operation_mode(pavo_adapter* ppavo, ULONG mode, NDIS_PORT_NUMBER port);
cora_status pavo_get_operation_mode(pavo_adapter* ppavo, ULONG* pmode, NDIS_PORT_NUMBER port);
// Completion of the network-monitor-off request: completes the pending OID.
cora_status pavo_netmon_off_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                     ULONG result_len, PVOID context);

// Custom information elements (twelve adapter slots).
BOOLEAN pavo_is_wps_ie(const UCHAR* pie);
cora_status pavo_alloc_custom_ie_index(pavo_adapter* ppavo, ULONG owner, USHORT mask, USHORT length, const UCHAR* pie,
                                       ULONG* pindex);
cora_status free_custom_ie_index(pavo_adapter* ppavo, ULONG owner, USHORT mask, ULONG* pindex);

// Data rate in 100 kbit/s of a rate index (legacy 0..11, then MCS 0..32), bandwidth 0/1 (20/40 MHz), GI 0/1.
cora_status pavo_rate_from_index(ULONG rate_index, ULONG bandwidth, ULONG guard_interval, ULONG* prate);

// Radio state: the "RadioEnabled" setting and its write-back to the registry at PASSIVE.
void pavo_store_radio_state(pavo_adapter* ppavo, UCHAR on);
// Lets no more writes be queued and waits (PASSIVE) until the queued one has run.
void pavo_stop_radio_state_writer(pavo_adapter* ppavo);
cora_status pavo_save_radio_state(pavo_adapter* ppavo);
void pavo_save_radio_state_work_item(pavo_adapter* ppavo, NDIS_HANDLE work_item);

// Radio on/off asked for through the software PHY state of the port's MIB.
cora_status pavo_toggle_radio_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// Whether the requested PHY state differs from the radio's; when it does, the radio state to ask for.
cora_status pavo_get_radio_state_trigger(pavo_adapter* ppavo, UCHAR* ptrigger, UCHAR* pnew_radio,
                                         USHORT requested_phy_state, NDIS_PORT_NUMBER port);
// Completion of the radio request of pavo_toggle_radio_state: finishes the pending OID whatever happened.
cora_status toggle_radio_state_by_oid_complete_handler(pavo_adapter* ppavo, ULONG bss_index, cora_status api_cstatus,
                                                       PVOID presult, ULONG result_len, PVOID context);

// Completion of the radio request made while the adapter opens.
cora_status toggle_radio_state_complete_handler(pavo_adapter* ppavo, ULONG bss_index, cora_status api_cstatus,
                                                PVOID presult, ULONG result_len, PVOID context);

// Starts the main-process timer when the core has work.
cora_status pavo_kick_main_process(pavo_adapter* ppavo);

// Core bring-up and teardown.
cora_status pavo_add_card(pavo_adapter* ppavo);
cora_status pavo_remove_card(pavo_adapter* ppavo);
cora_status pavo_init_sw(pavo_adapter* ppavo);
cora_status pavo_register_cora(pavo_adapter* ppavo);
cora_status pavo_unregister_cora(pavo_adapter* ppavo);
cora_status pavo_init_fw(pavo_adapter* ppavo);
cora_status pavo_get_fw_image(pavo_adapter* ppavo, cora_fw_image* pfw_image);
cora_status pavo_shutdown_cora(pavo_adapter* ppavo);
cora_status pavo_update_driver_version(pavo_adapter* ppavo);
// The version string written to "TvraDriverVersion" for firmware version a.b.c.d.
cora_status pavo_format_driver_version(UCHAR a, UCHAR b, UCHAR c, UCHAR d, char* text, ULONG text_size);

// The image built into the driver: opaque bytes in the device's download format.
constexpr ULONG PAVO_FW_BUILTIN_IMAGE_LENGTH = 459240;
extern const unsigned char wlan_fw_builtin_image[];
extern const SIZE_T wlan_fw_builtin_image_length;
