// The scenarios' stand-in for the wireless connect code: the state setter and the core's association records.
// Built into the host program only, from the driver's sources; it works on the records of the loaded image.
#include "wlan_connect_bridge.h"

#include "core/cora_internal.h"
#include "core/wlan_shared.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_main.h"
#include "roles/pavo_connect.h"

namespace tools {

// Runs at PASSIVE, between the host's calls into the driver (nothing else touches these records meanwhile).
// The routines called here are the host program's copy of the driver's code, with its own driver-wide variables:
// its trace switches are off (the setter's trace line does not reach the transcript) and it has no miniport driver
// handle, so nothing on this path may allocate through the driver's allocator. The setter allocates nothing, and
// the core allocates its queues through its callback table, which points into the loaded image.
bool wlan_bridge_connect_station(NDIS_HANDLE adapter_context, ULONG port, const UCHAR (&peer)[6], bool connected) {
    auto* ppavo = static_cast<pavo_adapter*>(adapter_context);
    if (ppavo == nullptr || ppavo->pcora == nullptr) return false;
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    auto* pcore = static_cast<cora_adapter*>(ppavo->pcora);
    if (ppriv == nullptr || ppriv->bss_index >= CORA_MAX_BSS_NUM) return false;
    cora_private* priv = pcore->priv[ppriv->bss_index];
    if (priv == nullptr) return false;
    const ULONG state = connected ? PAVO_CONNECT_STATE_CONNECTED : PAVO_CONNECT_STATE_DISCONNECTED;
    if (pavo_connect_set_state(ppavo, port, state) != CORA_STATUS_SUCCESS) return false;
    // The core's side: what an association response leaves behind once the connect code is built.
    priv->role.media_connected = connected ? 1 : 0;
    if (connected) wlan_ralist_add(priv, peer);
    return true;
}

}  // namespace tools
