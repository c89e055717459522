// pavo_main: interface objects, module slots, driver modes, the main-process timer and the core bring-up stand-in.
#include "frame/pavo_main.h"

#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_seam.h"
#include "frame/pavo_timer.h"
#include "frame/pavo_ndis6.h"
#include "platform/event.h"
#include "platform/ndis_config.h"
#include "platform/ndis_workitem.h"

namespace {

ULONG_PTR pavo_word(const void* p) { return reinterpret_cast<ULONG_PTR>(p); }

// Interface rows: bss_type, frame type (native 802.11), active, priority, firmware interface number.
constexpr cora_bss_attr PAVO_STA_ROWS[] = {{0, 2, 1, 0, 0}};
constexpr cora_bss_attr PAVO_UAP_ROWS[] = {{1, 2, 1, 0, 0}};
constexpr cora_bss_attr PAVO_MULTI_ROWS[] = {
    {0, 2, 1, 0, 0}, {1, 2, 1, 0, 0}, {2, 2, 1, 0, 0}, {2, 2, 1, 0, 1}, {2, 2, 1, 0, 2},
};

constexpr pavo_drv_mode PAVO_DRV_MODES[] = {
    {1, 1, PAVO_STA_ROWS},
    {2, 1, PAVO_UAP_ROWS},
    {3, 5, PAVO_MULTI_ROWS},
    {4, 5, PAVO_MULTI_ROWS},
};

}  // namespace

const pavo_drv_mode* pavo_find_drv_mode(ULONG mode) {
    for (const pavo_drv_mode& row : PAVO_DRV_MODES) {
        if (row.mode == mode) return &row;
    }
    return nullptr;
}

// --- Interfaces ----------------------------------------------------------------------------------------------------

cora_status pavo_add_interface(pavo_adapter* ppavo, ULONG bss_index, ULONG bss_type, pavo_priv** pppriv) {
    if (pppriv == nullptr) {
        PAVO_ASSERT_TEXT(false, "pppriv");
        return CORA_STATUS_INVAL;
    }
    if (ppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo");
        return CORA_STATUS_INVAL;
    }
    if (bss_index >= CORA_MAX_BSS_NUM) {
        PAVO_ASSERT_TEXT(false, "bss_index < CORA_MAX_BSS_NUM");
        return CORA_STATUS_INVAL;
    }
    *pppriv = nullptr;
    pavo_priv* ppriv = nullptr;
    const cora_status cstatus = pavo_alloc_memory(sizeof(pavo_priv), &ppriv, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate memory for pavo_priv struct. [status= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    ppriv->phandle = ppavo;
    ppriv->bss_type = bss_type;
    ppriv->bss_index = bss_index;
    ppavo->priv[bss_index] = ppriv;
    *pppriv = ppriv;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_remove_interface(pavo_adapter* ppavo, ULONG bss_index) {
    if (ppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo");
        return CORA_STATUS_INVAL;
    }
    if (bss_index >= CORA_MAX_BSS_NUM) {
        PAVO_ASSERT_TEXT(false, "bss_index < CORA_MAX_BSS_NUM");
        return CORA_STATUS_INVAL;
    }
    pavo_priv* ppriv = ppavo->priv[bss_index];
    if (ppriv == nullptr) return CORA_STATUS_INVAL;
    PAVO_LOG_I("pavo_remove_interface removing interface i=%d\n", static_cast<int>(bss_index));
    ppavo->priv[bss_index] = nullptr;
    return pavo_free_memory(ppriv);
}

pavo_priv* pavo_get_priv_by_bss_index(pavo_adapter* ppavo, ULONG bss_index) {
    if (ppavo == nullptr || bss_index >= CORA_MAX_BSS_NUM) return nullptr;
    return ppavo->priv[bss_index];
}

pavo_priv* pavo_get_priv(pavo_adapter* ppavo, ULONG slot) {
    if (ppavo == nullptr || slot > 3) return nullptr;
    return ppavo->priv[slot];
}

cora_status pavo_get_port_by_bss_type(pavo_adapter* ppavo, ULONG bss_type, NDIS_PORT_NUMBER* pport) {
    if (ppavo == nullptr || bss_type > 3 || pport == nullptr) {
        PAVO_LOG_E("Invalid parameters: ppavo-%p bss_type-%d\n", static_cast<void*>(ppavo), static_cast<int>(bss_type));
        return CORA_STATUS_INVAL;
    }
    for (pavo_priv* ppriv : ppavo->priv) {
        if (ppriv != nullptr && ppriv->bss_type == bss_type) {
            *pport = ppriv->ndis_port;
            return CORA_STATUS_SUCCESS;
        }
    }
    return CORA_STATUS_FAILURE;
}

cora_status pavo_get_port_by_bss_index(pavo_adapter* ppavo, ULONG bss_index, NDIS_PORT_NUMBER* pport) {
    if (ppavo == nullptr || bss_index >= CORA_MAX_BSS_NUM || pport == nullptr) {
        PAVO_LOG_E("Invalid parameters: ppavo-%p bss_index-%d\n", static_cast<void*>(ppavo), static_cast<int>(bss_index));
        return CORA_STATUS_INVAL;
    }
    for (pavo_priv* ppriv : ppavo->priv) {
        if (ppriv != nullptr && ppriv->bss_index == bss_index) {
            *pport = ppriv->ndis_port;
            return CORA_STATUS_SUCCESS;
        }
    }
    return CORA_STATUS_FAILURE;
}

pavo_priv* pavo_get_priv_by_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr) return nullptr;
    for (pavo_priv* ppriv : ppavo->priv) {
        if (ppriv != nullptr && ppriv->ndis_port == port) return ppriv;
    }
    return nullptr;
}

// Index 0 is the station on the default port; allocated ports go to the other interfaces.
cora_status pavo_assign_port(pavo_adapter* ppavo, ULONG bss_type, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr || bss_type > 3) return CORA_STATUS_FAILURE;
    for (ULONG i = 1; i < CORA_MAX_BSS_NUM; ++i) {
        pavo_priv* ppriv = ppavo->priv[i];
        if (ppriv != nullptr && ppriv->bss_type == bss_type && ppriv->ndis_port == 0) {
            ppriv->ndis_port = port;
            return CORA_STATUS_SUCCESS;
        }
    }
    return CORA_STATUS_FAILURE;
}

cora_status pavo_release_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr) return CORA_STATUS_FAILURE;
    for (pavo_priv* ppriv : ppavo->priv) {
        if (ppriv != nullptr && ppriv->ndis_port == port) {
            ppriv->ndis_port = 0;
            return CORA_STATUS_SUCCESS;
        }
    }
    return CORA_STATUS_FAILURE;
}

// --- Module slots --------------------------------------------------------------------------------------------------

cora_status pavo_get_module_handle(pavo_adapter* ppavo, ULONG module_id, PVOID* pmodule) {
    PAVO_ASSERT_TEXT(ppavo != nullptr && pmodule != nullptr && module_id < PAVO_MODULE_ID_MAX,
                     "ppavo && pmodule && ( module_id < PAVO_MODULE_ID_MAX )");
    if (ppavo == nullptr || pmodule == nullptr) {
        PAVO_LOG_E("Invalid parameter. Returning status= %s\n", pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    if (module_id >= PAVO_MODULE_ID_MAX) {
        PAVO_LOG_E("Invalid pavo id trying to get module handle. Returning status= %s\n",
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    if (ppavo->module_handles[module_id] == PAVO_MODULE_HANDLE_EMPTY) {
        PAVO_LOG_E("Invalid pavo id trying to get module handle.  Returning status= %s\n",
                   pavo_cora_status_name(CORA_STATUS_EMPTY));
        return CORA_STATUS_EMPTY;
    }
    *pmodule = ppavo->module_handles[module_id];
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_set_module_handle(pavo_adapter* ppavo, ULONG module_id, PVOID module) {
    PAVO_ASSERT_TEXT(ppavo != nullptr && module_id < PAVO_MODULE_ID_MAX, "ppavo && ( module_id < PAVO_MODULE_ID_MAX )");
    if (ppavo == nullptr) {
        PAVO_LOG_E("Invalid pavo handle. Returning %s\n", pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    if (module_id >= PAVO_MODULE_ID_MAX) {
        PAVO_LOG_E("Invalid pavo id trying to get module handle. Returning %s\n",
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    ppavo->module_handles[module_id] = module;
    return CORA_STATUS_SUCCESS;
}

// --- Main-process timer --------------------------------------------------------------------------------------------

cora_status pavo_main_open(pavo_adapter* ppavo) {
    if (ppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo");
        return CORA_STATUS_INVAL;
    }
    const cora_status cstatus =
        pavo_timer_create(ppavo->ndis_adapter_handle, &ppavo->main_timer, pavo_main_process_callback, ppavo);
    if (cstatus != CORA_STATUS_SUCCESS) pavo_main_close(ppavo);
    return cstatus;
}

cora_status pavo_main_close(pavo_adapter* ppavo) {
    if (ppavo == nullptr) {
        PAVO_ASSERT_TEXT(false, "ppavo");
        return CORA_STATUS_INVAL;
    }
    // A partly opened adapter may have no timer yet.
    if (ppavo->main_timer == nullptr) return CORA_STATUS_SUCCESS;
    const cora_status cstatus = pavo_timer_destroy(ppavo->main_timer);
    ppavo->main_timer = nullptr;
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to terminate CORA main process thread [status = %s].\n", pavo_cora_status_name(cstatus));
    }
    PAVO_LOG_I("pavo_main exit\n");
    return cstatus;
}

// Runs at DISPATCH in the timer's callback; the core's own running flag keeps one pass at a time.
void pavo_main_process_callback(PVOID context) {
    auto* ppavo = static_cast<pavo_adapter*>(context);
    if (ppavo == nullptr || ppavo->pcora == nullptr) return;
    cora_main_process(static_cast<cora_adapter*>(ppavo->pcora));
}

// A zero-delay one-shot: kicks that arrive before it fires re-arm the same expiry instead of adding passes.
cora_status pavo_kick_main_process(pavo_adapter* ppavo) {
    if (ppavo == nullptr || ppavo->main_timer == nullptr) return CORA_STATUS_FAILURE;
    if (ppavo->hardware_status == PAVO_HW_STATUS_SHUTTING_DOWN || ppavo->hardware_status == PAVO_HW_STATUS_SHUT_DOWN) {
        return CORA_STATUS_FAILURE;
    }
    return pavo_timer_start(ppavo->main_timer, 0, 0);
}

// --- Custom information elements -----------------------------------------------------------------------------------

BOOLEAN pavo_is_wps_ie(const UCHAR* pie) {
    if (pie == nullptr) return FALSE;
    constexpr UCHAR WPS_OUI_TYPE[] = {0x00, 0x50, 0xF2, 0x04};
    if (pie[0] != 221) return FALSE;
    for (ULONG i = 0; i < sizeof(WPS_OUI_TYPE); ++i) {
        if (pie[2 + i] != WPS_OUI_TYPE[i]) return FALSE;
    }
    return TRUE;
}

cora_status pavo_alloc_custom_ie_index(pavo_adapter* ppavo, ULONG owner, USHORT mask, USHORT length, const UCHAR* pie,
                                       ULONG* pindex) {
    if (ppavo == nullptr || pindex == nullptr || length > PAVO_CUSTOM_IE_MAX_LEN || (pie == nullptr && length != 0)) {
        PAVO_LOG_E("Invalid IE buffer\n");
        return CORA_STATUS_INVAL;
    }
    // The WPS check reads six bytes; a shorter element cannot be one.
    const bool wps = length >= 6 && pavo_is_wps_ie(pie) != FALSE;
    for (ULONG i = 0; i < PAVO_CUSTOM_IE_SLOTS; ++i) {
        pavo_custom_ie& slot = ppavo->custom_ie[i];
        const bool same_owner = slot.owner == owner && slot.mask == mask;
        LONG diff = 0;
        const bool same_ie = same_owner && slot.length == length &&
                             (length == 0 || (pavo_memcmp(slot.ie, pie, length, &diff) == CORA_STATUS_SUCCESS && diff == 0));
        const bool replaces_wps = same_owner && wps && slot.length >= 6 && pavo_is_wps_ie(slot.ie) != FALSE;
        const bool free = slot.mask == 0;
        const bool shared_all = slot.mask == 0xFFFF && mask == 0xFFFF;
        if (!(same_ie || replaces_wps || free || shared_all)) continue;
        *pindex = i;
        slot.owner = owner;
        slot.mask = mask;
        slot.length = length;
        if (length != 0) pavo_memcpy(slot.ie, pie, length);
        return CORA_STATUS_SUCCESS;
    }
    return CORA_STATUS_FAILURE;
}

cora_status free_custom_ie_index(pavo_adapter* ppavo, ULONG owner, USHORT mask, ULONG* pindex) {
    if (ppavo == nullptr || pindex == nullptr) return CORA_STATUS_INVAL;
    for (ULONG i = 0; i < PAVO_CUSTOM_IE_SLOTS; ++i) {
        pavo_custom_ie& slot = ppavo->custom_ie[i];
        if (slot.owner != owner || slot.mask != mask) continue;
        *pindex = i;
        slot.owner = 0;
        slot.mask = 0;
        pavo_memset(slot.ie, 0, slot.length);
        slot.length = 0;
        return CORA_STATUS_SUCCESS;
    }
    return CORA_STATUS_EMPTY;
}

// --- Data rates ----------------------------------------------------------------------------------------------------

namespace {

constexpr ULONG PAVO_LEGACY_RATES = 12;
constexpr ULONG PAVO_MCS_RATES = 33;
// Units of 100 kbit/s: legacy rates, then MCS 0..32 for 20 MHz long GI, 20 MHz short GI, 40 MHz long GI, 40 MHz
// short GI.
constexpr ULONG PAVO_RATE_TABLE[PAVO_LEGACY_RATES + 4 * PAVO_MCS_RATES] = {
    10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540,
    // 20 MHz, long GI
    65, 130, 195, 260, 390, 520, 585, 650, 130, 260, 390, 520, 780, 1040, 1170, 1300,
    195, 390, 585, 780, 1170, 1560, 1755, 1950, 260, 520, 780, 1040, 1560, 2080, 2340, 2600, 0,
    // 20 MHz, short GI
    72, 144, 217, 289, 433, 578, 650, 722, 144, 289, 433, 578, 867, 1156, 1300, 1444,
    217, 433, 650, 867, 1300, 1733, 1950, 2167, 289, 578, 867, 1156, 1733, 2311, 2600, 2889, 0,
    // 40 MHz, long GI
    135, 270, 405, 540, 810, 1080, 1215, 1350, 270, 540, 810, 1080, 1620, 2160, 2430, 2700,
    405, 810, 1215, 1620, 2430, 3240, 3645, 4050, 540, 1080, 1620, 2160, 3240, 4320, 4860, 5400, 60,
    // 40 MHz, short GI
    150, 300, 450, 600, 900, 1200, 1350, 1500, 300, 600, 900, 1200, 1800, 2400, 2700, 3000,
    450, 900, 1350, 1800, 2700, 3600, 4050, 4500, 600, 1200, 1800, 2400, 3600, 4800, 5400, 6000, 67,
};
static_assert(sizeof(PAVO_RATE_TABLE) / sizeof(PAVO_RATE_TABLE[0]) == 144);

}  // namespace

cora_status pavo_rate_from_index(ULONG rate_index, ULONG bandwidth, ULONG guard_interval, ULONG* prate) {
    if (prate == nullptr) return CORA_STATUS_INVAL;
    if (rate_index < PAVO_LEGACY_RATES) {
        *prate = PAVO_RATE_TABLE[rate_index];
        return CORA_STATUS_SUCCESS;
    }
    if (rate_index >= PAVO_LEGACY_RATES + PAVO_MCS_RATES) {
        PAVO_LOG_E("Invalid MCS Rate Index[%d] value\n", static_cast<int>(rate_index));
        return CORA_STATUS_INVAL;
    }
    if (bandwidth > 1 || guard_interval > 1) {
        PAVO_LOG_E("Invalid GI [%d] / BW[%d] value\n", static_cast<int>(guard_interval), static_cast<int>(bandwidth));
        return CORA_STATUS_INVAL;
    }
    *prate = PAVO_RATE_TABLE[(guard_interval + 2 * bandwidth) * PAVO_MCS_RATES + rate_index];
    return CORA_STATUS_SUCCESS;
}

// --- Radio state ---------------------------------------------------------------------------------------------------

namespace {

void pavo_save_radio_state_routine(PVOID context, NDIS_HANDLE work_item) {
    pavo_save_radio_state_work_item(static_cast<pavo_adapter*>(context), work_item);
}

}  // namespace

// The radio completions run at DISPATCH; the registry is written later at PASSIVE.
void pavo_store_radio_state(pavo_adapter* ppavo, UCHAR on) {
    if (ppavo == nullptr) return;
    ppavo->reg.radio_enabled = on;
    if (ppavo->registry_work_item != nullptr) {
        NdisQueueIoWorkItem(ppavo->registry_work_item, pavo_save_radio_state_routine, ppavo);
    }
}

cora_status pavo_save_radio_state(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    if (ppavo->drv_mode_row == nullptr) return CORA_STATUS_NOT_INITIALIZED;
    const ULONG radio = ppavo->reg.radio_enabled;
    if (radio > 1) {
        PAVO_LOG_E("[Radio] Radio State is bad= %d.  Returning cstatus= %s\n", static_cast<int>(radio),
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    NDIS_HANDLE config = nullptr;
    if (!pavo_ndis_open_configuration(ppavo, &config)) {
        PAVO_LOG_E("open_configuration failed\n");
        return CORA_STATUS_FAILURE;
    }
    NDIS_STRING keyword = NDIS_STRING_CONST("RadioEnabled");
    NDIS_CONFIGURATION_PARAMETER value{};
    value.ParameterType = NdisParameterInteger;
    value.ParameterData.IntegerData = radio;
    NDIS_STATUS nstatus = NDIS_STATUS_FAILURE;
    NdisWriteConfiguration(&nstatus, config, &keyword, &value);
    NdisCloseConfiguration(config);
    PAVO_LOG_I("[Radio] Radio state write configuration returned nstatus= %s\n", pavo_ndis_status_name(nstatus));
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("write_configuration failed\n");
        return CORA_STATUS_FAILURE;
    }
    PAVO_LOG_I("[Radio] ============>>>>>>>>>>>>> Radio state updated in Registry to: %s [%d] \n",
               radio != 0 ? "ON" : "OFF", static_cast<int>(radio));
    return CORA_STATUS_SUCCESS;
}

void pavo_save_radio_state_work_item(pavo_adapter* ppavo, NDIS_HANDLE /*work_item*/) { pavo_save_radio_state(ppavo); }

// Completion of the radio request made while the adapter opens. The PHY-state bookkeeping of the MIB and its
// indication to NDIS come with the MIB; until then the seam records them.
cora_status toggle_radio_state_complete_handler(pavo_adapter* ppavo, ULONG bss_index, cora_status api_cstatus,
                                                PVOID /*presult*/, ULONG /*result_len*/, PVOID /*context*/) {
    PAVO_ASSERT_TEXT(api_cstatus != CORA_STATUS_PENDING, "CORA_STATUS_PENDING != api_cstatus");
    if (api_cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("[Radio] Received api_cstatus= %s in toggle_radio_state_complete_handler()\n",
                   pavo_cora_status_name(api_cstatus));
    } else {
        PAVO_LOG_I("[Radio] Received api_cstatus= %s in toggle_radio_state_complete_handler()\n",
                   pavo_cora_status_name(api_cstatus));
    }
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    if (api_cstatus != CORA_STATUS_SUCCESS) {
        // The radio kept its state: the setting follows what the device really has.
        const UCHAR radio = ppavo->reg.radio_enabled != 0 ? 0 : 1;
        pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, bss_index);
        if (ppriv == nullptr) {
            PAVO_LOG_E("Cannot get ppriv fron bss index: 0x%X.  Returning cstatus= %s...\n",
                       static_cast<unsigned>(bss_index), pavo_cora_status_name(CORA_STATUS_FAILURE));
            return CORA_STATUS_FAILURE;
        }
        pavo_seam_record("set_common_phy_sw_state", pavo_word(ppavo), radio, ppriv->ndis_port);
        const cora_status cstatus = pavo_seam_answer("set_common_phy_sw_state");
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("set_common_phy_sw_state failed! cstatus= %s \n", pavo_cora_status_name(cstatus));
            return cstatus;
        }
        ppavo->reg.radio_enabled = radio;
    }
    pavo_seam_record("pavo_indicate_phy_state_changed", pavo_word(ppavo), 0);
    const cora_status cstatus = pavo_seam_answer("pavo_indicate_phy_state_changed");
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to indicate_phy_state_changed to the OS [cstatus= %s]", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

// --- Core bring-up stand-in ----------------------------------------------------------------------------------------

// Until the core is brought up for real this leaves the adapter as a successful bring-up does: driver mode chosen,
// events ready, firmware ready, one interface per row of the mode; no core is registered. On a boot-loader device
// it stands for the firmware download, whose result "pavo_init_fw" answers; a download that succeeded ends the
// bring-up with CORA_STATUS_FAILURE, as the real one does.
cora_status pavo_add_card(pavo_adapter* ppavo) {
    pavo_seam_record("pavo_add_card", pavo_word(ppavo));
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    cora_status cstatus = pavo_seam_answer("pavo_add_card");
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;

    NdisInitializeEvent(&ppavo->fw_ready_event);
    NdisInitializeEvent(&ppavo->close_event);
    NdisInitializeEvent(&ppavo->reset_event);
    const pavo_drv_mode* row = pavo_find_drv_mode(PAVO_DRV_MODE);
    if (row == nullptr) {
        PAVO_LOG_E("Invalid drv_mode=%d\n", static_cast<int>(PAVO_DRV_MODE));
        return CORA_STATUS_FAILURE;
    }
    ppavo->drv_mode_row = row;
    ppavo->hardware_status = PAVO_HW_STATUS_INITIALIZING;
    ppavo->surprise_removed = 0;
    ppavo->fw_file_handle = nullptr;
    ppavo->fw_file_image = nullptr;

    if (ppavo->fw_dnld_required != 0) {
        pavo_seam_record("pavo_init_fw", pavo_word(ppavo), 1);
        cstatus = pavo_seam_answer("pavo_init_fw");
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Failed to download helper / firmware image to device.\n");
            return cstatus;
        }
        ppavo->fw_dnld_done = 1;
        return CORA_STATUS_FAILURE;
    }
    ppavo->hardware_status = PAVO_HW_STATUS_READY;

    ppavo->priv_count = 0;
    for (ULONG i = 0; i < row->num_interfaces; ++i) {
        pavo_priv* ppriv = nullptr;
        cstatus = pavo_add_interface(ppavo, i, row->interfaces[i].bss_type, &ppriv);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("pavo_add_interface() failed [status= %s]\n", pavo_cora_status_name(cstatus));
            return cstatus;
        }
        PAVO_LOG_I("pavo priv Index: %d\n", static_cast<int>(i));
        ++ppavo->priv_count;
    }
    return CORA_STATUS_SUCCESS;
}

// Without a registered core the shutdown completes at once.
cora_status pavo_shutdown_cora(pavo_adapter* ppavo) {
    pavo_seam_record("pavo_shutdown_cora", pavo_word(ppavo));
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    if (ppavo->hardware_status != PAVO_HW_STATUS_READY && ppavo->hardware_status != PAVO_HW_STATUS_FW_INIT_PENDING) {
        return CORA_STATUS_NOT_INITIALIZED;
    }
    ppavo->hardware_status = PAVO_HW_STATUS_SHUT_DOWN;
    return pavo_seam_answer("pavo_shutdown_cora");
}

cora_status pavo_remove_card(pavo_adapter* ppavo) {
    pavo_seam_record("pavo_remove_card", pavo_word(ppavo));
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    PAVO_LOG_I("pavo_remove_card\n");
    if (ppavo->drv_mode_row == nullptr) return CORA_STATUS_INVAL;
    for (ULONG i = 0; i < ppavo->drv_mode_row->num_interfaces; ++i) pavo_remove_interface(ppavo, i);
    ppavo->priv_count = 0;
    return CORA_STATUS_SUCCESS;
}
