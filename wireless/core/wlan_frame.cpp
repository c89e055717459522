// Frame helpers (not built yet: no frame is recognised as EAPOL, so every frame takes the WMM queues).
#include "wlan_shared.h"

bool wlan_frame_is_eapol(cora_private*, const UCHAR*) { return false; }
