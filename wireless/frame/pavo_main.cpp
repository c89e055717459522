// pavo_main: interface objects, module slots, driver modes, the main-process timer and the core bring-up stand-in.
#include "frame/pavo_main.h"

#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_seam.h"
#include "frame/pavo_timer.h"
#include "platform/event.h"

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

// The core's main process comes with the core's bring-up; until then a kick only records itself.
void pavo_main_process_callback(PVOID context) { pavo_seam_record("pavo_main_process_callback", pavo_word(context)); }

cora_status toggle_radio_state_complete_handler(pavo_adapter* ppavo, ULONG bss_index, cora_status api_cstatus,
                                                PVOID /*presult*/, ULONG /*result_len*/, PVOID /*context*/) {
    pavo_seam_record("toggle_radio_state_complete_handler", pavo_word(ppavo), bss_index,
                     static_cast<ULONG_PTR>(api_cstatus));
    return pavo_seam_answer("toggle_radio_state_complete_handler");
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
