// pavo_wfd: Wi-Fi Direct stands in until it is built; it fills its slot and records its calls.
#include "roles/pavo_wfd.h"

#include "frame/pavo_adapter.h"
#include "frame/pavo_seam.h"

cora_status pavo_wfd_open(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    return pavo_seam_module_open(ppavo, PAVO_MODULE_ID_WFD, "pavo_wfd_open");
}

cora_status pavo_wfd_start(pavo_adapter* ppavo) {
    pavo_seam_record("pavo_wfd_start", pavo_seam_word(ppavo));
    return pavo_seam_answer("pavo_wfd_start");
}

cora_status pavo_wfd_stop_all_go(pavo_adapter* ppavo) {
    pavo_seam_record("pavo_wfd_stop_all_go", pavo_seam_word(ppavo));
    return pavo_seam_answer("pavo_wfd_stop_all_go");
}

cora_status pavo_wfd_close(pavo_adapter* ppavo) {
    return pavo_seam_module_close(ppavo, PAVO_MODULE_ID_WFD, "pavo_wfd_close");
}

void pavo_wfd_on_notification(pavo_adapter* ppavo, const pavo_adapter_event* pevent) {
    pavo_seam_record("pavo_wfd_on_notification", pavo_seam_word(ppavo), pevent != nullptr ? pevent->type : ~0u,
                     pevent != nullptr ? pevent->ndis_port : 0u);
}

cora_status pavo_wfd_flush_tx_ports(pavo_adapter* ppavo) {
    pavo_seam_record("pavo_wfd_flush_tx_ports", pavo_seam_word(ppavo));
    return pavo_seam_answer("pavo_wfd_flush_tx_ports");
}

cora_status pavo_wfd_flush_rx_ports(pavo_adapter* ppavo) {
    pavo_seam_record("pavo_wfd_flush_rx_ports", pavo_seam_word(ppavo));
    return pavo_seam_answer("pavo_wfd_flush_rx_ports");
}

cora_status pavo_wfd_event(pavo_adapter* ppavo, cora_event* pevent) {
    pavo_seam_record("pavo_wfd_event", pavo_seam_word(ppavo), pevent != nullptr ? pevent->event_id : 0,
                     pevent != nullptr ? pevent->bss_index : 0);
    return pavo_seam_answer("pavo_wfd_event");
}

cora_status pavo_wfd_stop_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_seam_record("pavo_wfd_stop_port", pavo_seam_word(ppavo), port);
    return pavo_seam_answer("pavo_wfd_stop_port");
}

cora_status pavo_wfd_get_interface_address(pavo_priv* ppriv, UCHAR* pmac) {
    if (ppriv == nullptr || pmac == nullptr || ppriv->phandle == nullptr) return CORA_STATUS_INVAL;
    if (ppriv->bss_type != PAVO_BSS_TYPE_WFD) return CORA_STATUS_NOSUPPORT;
    for (ULONG i = 0; i < PAVO_MAC_ADDRESS_LEN; ++i) pmac[i] = ppriv->phandle->current_mac[i];
    pmac[0] |= 0x02;
    pmac[5] ^= 0x01;
    if (ppriv->bss_index >= 3) pmac[4] ^= static_cast<UCHAR>(ppriv->bss_index - 2);
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_wfd_get_device_address(pavo_adapter* ppavo, UCHAR* pmac) {
    if (ppavo == nullptr || pmac == nullptr) return CORA_STATUS_INVAL;
    for (pavo_priv* ppriv : ppavo->priv) {
        if (ppriv != nullptr && ppriv->bss_type == PAVO_BSS_TYPE_WFD) return pavo_wfd_get_interface_address(ppriv, pmac);
    }
    return CORA_STATUS_FAILURE;
}

cora_status pavo_wfd_get_interface_address_list(pavo_adapter* ppavo, ULONG count, UCHAR* plist) {
    if (ppavo == nullptr || plist == nullptr) return CORA_STATUS_INVAL;
    ULONG written = 0;
    bool device_seen = false;
    for (pavo_priv* ppriv : ppavo->priv) {
        if (written == count) break;
        if (ppriv == nullptr || ppriv->bss_type != PAVO_BSS_TYPE_WFD) continue;
        if (!device_seen) {
            device_seen = true;
            continue;
        }
        if (pavo_wfd_get_interface_address(ppriv, plist + 6 * written) == CORA_STATUS_SUCCESS) ++written;
    }
    return CORA_STATUS_SUCCESS;
}

// The stand-in has no group owner and no listen state unless a test answers CORA_STATUS_SUCCESS with value 1.
BOOLEAN pavo_wfd_is_port_active(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_seam_record("pavo_wfd_is_port_active", pavo_seam_word(ppavo), port);
    ULONG values[8];
    return pavo_seam_query("pavo_wfd_is_port_active", values) == CORA_STATUS_SUCCESS && values[0] != 0 ? TRUE : FALSE;
}

// The discover timer lives with Wi-Fi Direct discovery; a test arms it by giving the seam the value 1.
BOOLEAN pavo_wfd_is_discover_pending(pavo_adapter* ppavo) {
    pavo_seam_record("pavo_wfd_is_discover_pending", pavo_seam_word(ppavo));
    ULONG values[8] = {};
    pavo_seam_values("pavo_wfd_is_discover_pending", values);
    return values[0] != 0 ? TRUE : FALSE;
}
