// PLACEHOLDERS for the scan set-up until the 802.11d/n and vendor-element code lands; weak, so the real definitions
// win. The integrator deletes this file.
#include "cora_internal.h"
#include "wlan_scan_cmd.h"
#include "wlan_util.h"

// PLACEHOLDER (802.11d): the adapter's 802.11d state.
[[gnu::weak]] ULONG wlan_11d_get_state(cora_private* priv) { return priv->adapter->state_11d; }

// PLACEHOLDER (802.11d): every channel active until the parsed region table decides.
[[gnu::weak]] UCHAR wlan_11d_get_scan_type(cora_adapter*, UCHAR, UCHAR, const parsed_region_chan_11d*) {
    return USER_SCAN_ACTIVE;
}

// PLACEHOLDER (802.11n): leaves the zeroed HT capability body as it is.
[[gnu::weak]] void wlan_fill_cap_info(cora_private*, UCHAR*, UCHAR, USHORT) {}

// PLACEHOLDER (vendor elements): each slot whose mask shares a bit with mask, as a whole-element TLV.
[[gnu::weak]] ULONG wlan_cmd_append_vsie_tlv(cora_private* priv, USHORT mask, UCHAR** position) {
    if (position == nullptr || *position == nullptr) return 0;
    ULONG appended = 0;
    for (const cora_vs_ie& slot : priv->role.vs_ie) {
        if ((slot.mask & mask) == 0) continue;
        const ULONG len = 2U + slot.ie[1] <= CORA_VS_IE_SIZE ? 2U + slot.ie[1] : CORA_VS_IE_SIZE;
        UCHAR* out = *position;
        wr_le16(out, 0x010a);
        wr_le16(out + 2, static_cast<USHORT>(len));
        wlan_memcpy(priv->adapter, out + 4, slot.ie, len);
        *position += 4 + len;
        appended += 4 + len;
    }
    return appended;
}
