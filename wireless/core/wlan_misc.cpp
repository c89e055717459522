// Services both roles share: interface look-up by role, waking a sleeping device, the two heart-beat timers.
#include "cora_internal.h"

cora_private* wlan_find_priv_by_role(cora_adapter* adapter, UCHAR role) {
    if (adapter == nullptr) return nullptr;
    for (ULONG i = 0; i < adapter->interface_count; ++i) {
        cora_private* priv = adapter->priv[i];
        if (priv == nullptr) continue;
        if (role == CORA_BSS_ROLE_ANY || (priv->bss_role & 1U) == role) return priv;
    }
    return nullptr;
}

cora_status wlan_pm_wakeup_card(cora_adapter* adapter) {
    PRINTM(CORA_PRINT_EVENT, "Wakeup device...\n");
    adapter->wakeup_attempted = 0;
    adapter->wakeup_requested = 0;
    adapter->ps_state = PS_STATE_AWAKE;
    return CORA_STATUS_SUCCESS;
}

void wlan_host_heart_beat(void* context) {
    auto* adapter = static_cast<cora_adapter*>(context);
    cora_timer& timer = adapter->host_hb_timer;
    timer.armed = 0;
    if (!adapter->auto_deep_sleep_enabled && !adapter->hs_configured) {
        if (timer.count < 2 && adapter->curr_cmd == nullptr) {
            timer.count = 0;
            cora_private* priv = wlan_find_priv_by_role(adapter, CORA_BSS_ROLE_ANY);
            if (priv != nullptr) {
                wlan_prepare_cmd(priv, HostCmd_CMD_HEART_BEAT, HOST_CMD_ACT_GET, 0, nullptr, nullptr);
                wlan_recv_event(priv, CORA_EVENT_ID_DRV_DEFER_HANDLING, nullptr);
            }
        } else {
            timer.count = 1;
        }
    }
    // A period of 0 means the heart beat was switched off meanwhile.
    if (timer.period_ms != 0) wlan_start_timer(adapter, &timer, 0, timer.period_ms);
}

void wlan_device_heart_beat(void* context) {
    auto* adapter = static_cast<cora_adapter*>(context);
    cora_timer& timer = adapter->device_hb_timer;
    timer.armed = 0;
    if (!adapter->auto_deep_sleep_enabled && !adapter->hs_configured) {
        timer.count++;
        if (timer.count > 2) {
            timer.count = 0;
            PRINTM(CORA_PRINT_ASSERT, "ERROR: No heart beat from device!\n");
        }
    }
    if (timer.period_ms != 0) wlan_start_timer(adapter, &timer, 0, timer.period_ms);
}
