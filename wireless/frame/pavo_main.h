// The main module: interface objects and their look-ups, module slots, driver modes, main-process timer, core bring-up.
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

// The fields the frame reads so far; the interface object's own code adds the rest.
struct pavo_priv {
    pavo_adapter* phandle;
    ULONG bss_type;
    ULONG bss_index;
    NDIS_PORT_NUMBER ndis_port;
    ULONG operation_mode;
    NDIS_HANDLE io_work_item;  // the port-activation work item, or null
};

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
cora_status pavo_get_module_handle(pavo_adapter* ppavo, ULONG module_id, PVOID* pmodule);
cora_status pavo_set_module_handle(pavo_adapter* ppavo, ULONG module_id, PVOID module);

// Main-process timer.
cora_status pavo_main_open(pavo_adapter* ppavo);
cora_status pavo_main_close(pavo_adapter* ppavo);
void pavo_main_process_callback(PVOID context);
// Schedules one pass of the core's main process; CORA_STATUS_FAILURE while the hardware shuts down.
cora_status pavo_kick_main_process(pavo_adapter* ppavo);

// Custom information elements (twelve adapter slots).
BOOLEAN pavo_is_wps_ie(const UCHAR* pie);
cora_status pavo_alloc_custom_ie_index(pavo_adapter* ppavo, ULONG owner, USHORT mask, USHORT length, const UCHAR* pie,
                                       ULONG* pindex);
cora_status free_custom_ie_index(pavo_adapter* ppavo, ULONG owner, USHORT mask, ULONG* pindex);

// Data rate in 100 kbit/s of a rate index (legacy 0..11, then MCS 0..32), bandwidth 0/1 (20/40 MHz), GI 0/1.
cora_status pavo_rate_from_index(ULONG rate_index, ULONG bandwidth, ULONG guard_interval, ULONG* prate);

// Radio state: the "RadioEnabled" setting and its write-back to the registry at PASSIVE.
void pavo_store_radio_state(pavo_adapter* ppavo, UCHAR on);
cora_status pavo_save_radio_state(pavo_adapter* ppavo);
void pavo_save_radio_state_work_item(pavo_adapter* ppavo, NDIS_HANDLE work_item);

// Completion of the radio request made while the adapter opens.
cora_status toggle_radio_state_complete_handler(pavo_adapter* ppavo, ULONG bss_index, cora_status api_cstatus,
                                                PVOID presult, ULONG result_len, PVOID context);

// Core bring-up and teardown.
cora_status pavo_add_card(pavo_adapter* ppavo);
cora_status pavo_shutdown_cora(pavo_adapter* ppavo);
cora_status pavo_remove_card(pavo_adapter* ppavo);
