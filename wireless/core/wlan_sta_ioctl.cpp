// Station request dispatch (not built yet: every request is answered as unknown).
#include "wlan_sta.h"

cora_status wlan_ops_sta_ioctl(cora_adapter*, cora_ioctl_req* request) {
    request->status_word = CORA_ERROR_UNKNOWN_REQUEST;
    return CORA_STATUS_FAILURE;
}
