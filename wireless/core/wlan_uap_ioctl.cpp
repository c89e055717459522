// Micro-AP request dispatch (not built yet: every request is answered as unknown).
#include "wlan_uap.h"

cora_status wlan_ops_uap_ioctl(cora_adapter*, cora_ioctl_req* request) {
    request->status_word = CORA_ERROR_UNKNOWN_REQUEST;
    return CORA_STATUS_FAILURE;
}
