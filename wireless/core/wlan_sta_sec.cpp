// Station security requests (not built yet: a generic IE is refused as not stored).
#include "wlan_sta.h"

cora_status wlan_set_gen_ie_helper(cora_private*, const UCHAR*, ULONG) { return CORA_STATUS_NOSUPPORT; }
