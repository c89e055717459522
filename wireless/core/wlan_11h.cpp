// 802.11h spectrum management (inactive so far: its commands are refused) and the 802.11h elements of scanned BSSs.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_scan.h"

void wlan_11h_init(cora_adapter*) {}
int wlan_11h_is_active(cora_private*) { return 0; }
cora_status wlan_11h_activate(cora_private*, ULONG) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_11h_cmd_process(cora_private*, UCHAR*, void*) { return CORA_STATUS_FAILURE; }
cora_status wlan_11h_cmdresp_process(cora_private*, UCHAR*) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_meas_cmd_process(cora_private*, UCHAR*, void*) { return CORA_STATUS_FAILURE; }
cora_status wlan_meas_cmdresp_process(cora_private*, UCHAR*) { return CORA_STATUS_NOSUPPORT; }
// No radar check is started until the 802.11h code exists.
UCHAR wlan_11h_get_adhoc_start_channel(cora_private*) { return 36; }
int wlan_11h_radar_detect_required(cora_private*, UCHAR) { return 0; }
cora_status wlan_11h_radar_detected(cora_private*, cora_ioctl_req*, UCHAR) { return CORA_STATUS_NOSUPPORT; }

namespace {
template <ULONG N>
void keep_11h_element(cora_adapter* adapter, bss_11h_info* info, UCHAR (&slot)[N], const UCHAR* element, ULONG size,
                      const char* found) {
    PRINTM(CORA_PRINT_INFO, "%s", found);
    info->sensed_11h = 1;
    wlan_keep_element(adapter, slot, N, element, size);
}
}  // namespace

int wlan_11h_process_bss_elem(cora_adapter* adapter, bss_11h_info* info, const UCHAR* element) {
    if (adapter == nullptr || info == nullptr || element == nullptr) {
        PRINTM(CORA_PRINT_ERROR, "Invalid Parameter received: %p. %p\n", static_cast<const void*>(adapter),
               static_cast<const void*>(element));
        return -1;
    }
    ULONG size = 0;
    if (adapter->callbacks.os_ulong_add == nullptr || adapter->callbacks.os_ulong_add(&size, 2, element[1], 2UL) != 0) {
        PRINTM(CORA_PRINT_ERROR, "Integer over flow occurs while calculating 11h IE length\n");
        return -1;
    }
    if (size < 2) {
        PRINTM(CORA_PRINT_ERROR, "Invalid IE Length in wlan_11h_process_bss_elem\n");
        return -1;
    }
    switch (element[0]) {
    case ELEM_POWER_CONSTRAINT: keep_11h_element(adapter, info, info->power_constraint, element, size, "11h: Power Constraint IE Found\n"); return 0;
    case ELEM_POWER_CAPABILITY: keep_11h_element(adapter, info, info->power_capability, element, size, "11h: Power Capability IE Found\n"); return 0;
    case ELEM_TPC_REPORT: keep_11h_element(adapter, info, info->tpc_report, element, size, "11h: Tpc Report IE Found\n"); return 0;
    case ELEM_CHAN_SWITCH_ANN: keep_11h_element(adapter, info, info->chan_switch_ann, element, size, "11h: Channel Switch Ann IE Found\n"); return 0;
    case ELEM_QUIET: keep_11h_element(adapter, info, info->quiet, element, size, "11h: Quiet IE Found\n"); return 0;
    case ELEM_IBSS_DFS: keep_11h_element(adapter, info, info->ibss_dfs, element, size, "11h: Ibss Dfs IE Found\n"); return 0;
    case ELEM_TPC_REQUEST:
    case ELEM_SUPP_CHANNELS: return 0;
    default: return -1;
    }
}
