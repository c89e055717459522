// pavo_rx: the receive module stands in until it is built; it queues nothing and only records notifications.
#include "frame/pavo_rx.h"

#include "frame/pavo_adapter.h"
#include "frame/pavo_seam.h"

cora_status pavo_rx_open(pavo_adapter* ppavo) { return pavo_seam_module_open(ppavo, PAVO_MODULE_ID_RX, "pavo_rx_open"); }

cora_status pavo_rx_close(pavo_adapter* ppavo) {
    return pavo_seam_module_close(ppavo, PAVO_MODULE_ID_RX, "pavo_rx_close");
}

cora_status pavo_rx_flush_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_seam_record("pavo_rx_flush_port", reinterpret_cast<ULONG_PTR>(ppavo), port);
    return pavo_seam_answer("pavo_rx_flush_port");
}

cora_status pavo_rx_on_notification(pavo_adapter* ppavo, const pavo_adapter_event* pevent) {
    pavo_seam_record("pavo_rx_on_notification", reinterpret_cast<ULONG_PTR>(ppavo),
                     pevent != nullptr ? pevent->type : ~0u, pevent != nullptr ? pevent->ndis_port : 0u);
    return pavo_seam_answer("pavo_rx_on_notification");
}

cora_status receive_packet(pavo_adapter* ppavo, cora_buffer* pcbuf) {
    pavo_seam_record("receive_packet", reinterpret_cast<ULONG_PTR>(ppavo), reinterpret_cast<ULONG_PTR>(pcbuf));
    return pavo_seam_answer("receive_packet");
}

cora_status flush_packets(pavo_adapter* ppavo) {
    pavo_seam_record("flush_packets", reinterpret_cast<ULONG_PTR>(ppavo));
    return pavo_seam_answer("flush_packets");
}

cora_status pavo_rx_get_multicast_list(pavo_adapter* ppavo, ULONG* pcount, UCHAR* paddresses, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr || pcount == nullptr || paddresses == nullptr) return CORA_STATUS_INVAL;
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    const ULONG count = ppriv->multicast_list.count < PAVO_MAX_MULTICAST_LIST ? ppriv->multicast_list.count
                                                                                : PAVO_MAX_MULTICAST_LIST;
    *pcount = count;
    if (count != 0) __builtin_memcpy(paddresses, ppriv->multicast_list.addresses, count * PAVO_MAC_ADDRESS_LEN);
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_rx_set_multicast_list(pavo_adapter* ppavo, ULONG count, const UCHAR* paddresses,
                                       NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr || count > PAVO_MAX_MULTICAST_LIST || (count != 0 && paddresses == nullptr)) {
        return CORA_STATUS_INVAL;
    }
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    ppriv->multicast_list = pavo_multicast_list{};
    ppriv->multicast_list.count = count;
    if (count != 0) __builtin_memcpy(ppriv->multicast_list.addresses, paddresses, count * PAVO_MAC_ADDRESS_LEN);
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_rx_reset_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_seam_record("pavo_rx_reset_port", reinterpret_cast<ULONG_PTR>(ppavo), port);
    return pavo_seam_answer("pavo_rx_reset_port");
}

cora_status pavo_rx_get_packet_filter(pavo_adapter* ppavo, ULONG* pfilter, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr || pfilter == nullptr) return CORA_STATUS_INVAL;
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    *pfilter = ppriv->packet_filter;
    return CORA_STATUS_SUCCESS;
}

// Until the filter configuration is built the filter is only kept.
cora_status set_packet_filter(pavo_adapter* ppavo, ULONG filter, NDIS_PORT_NUMBER port) {
    pavo_seam_record("set_packet_filter", reinterpret_cast<ULONG_PTR>(ppavo), filter, port);
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    const cora_status cstatus = pavo_seam_answer("set_packet_filter");
    if (cstatus == CORA_STATUS_SUCCESS) ppriv->packet_filter = filter;
    return cstatus;
}
