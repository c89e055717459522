// The adapter-wide start-up command chain and the hardware capabilities exchange.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_sta.h"

namespace {

// Queues the adapter's start-up command chain and turns the firmware's hardware-specification
// answer into adapter state. wlan_adapter_init_cmd queues the adapter-wide commands through the
// first interface of any role, then, if a station interface exists, the station-only ones.
// GET_HW_SPEC is one of these commands: wlan_cmd_get_hw_spec builds its request and
// wlan_ret_get_hw_spec parses the answer into capability, band, region, address and HT fields that
// wlan_init_adapter zeroed beforehand. The offsets below locate fields from the start of the
// command or answer buffer.
constexpr USHORT HW_SPEC_CMD_SIZE = 63;
constexpr ULONG HW_SPEC_OFF_HW_IF_VERSION = 8;
constexpr ULONG HW_SPEC_OFF_VERSION = 10;
constexpr ULONG HW_SPEC_OFF_PERM_ADDR = 16;
constexpr ULONG HW_SPEC_OFF_REGION = 22;
constexpr ULONG HW_SPEC_OFF_ANTENNAS = 24;
constexpr ULONG HW_SPEC_OFF_FW_RELEASE = 26;
constexpr ULONG HW_SPEC_OFF_FW_CAP = 42;
constexpr ULONG HW_SPEC_OFF_HT_CAP = 46;
constexpr ULONG HW_SPEC_OFF_MCS = 50;
constexpr ULONG HW_SPEC_OFF_EXTRA = 59;
// The byte at offset 59 is the last field read, so a 60-byte answer covers every read below,
// including the 32-bit HT word at 46..49 and the MCS byte at 50.
constexpr ULONG HW_SPEC_RESP_MIN = HW_SPEC_OFF_EXTRA + 1;

constexpr ULONG START_UP_REG_OFFSET = 0x2188;

}  // namespace

// Returns PENDING once everything is queued, because the answers arrive later through the main
// process. Returns FAILURE when no interface exists or any queueing fails, except the register
// read, whose result is ignored.
cora_status wlan_adapter_init_cmd(cora_adapter* adapter) {
    cora_private* any = wlan_find_priv_by_role(adapter, CORA_BSS_ROLE_ANY);
    cora_private* station = wlan_find_priv_by_role(adapter, CORA_BSS_ROLE_STA);
    if (any == nullptr) return CORA_STATUS_FAILURE;

    if (wlan_prepare_cmd(any, HostCmd_CMD_INIT, HOST_CMD_ACT_SET, 0, nullptr, nullptr) != CORA_STATUS_SUCCESS)
        return CORA_STATUS_FAILURE;
    if (wlan_prepare_cmd(any, HostCmd_CMD_GET_HW_SPEC, HOST_CMD_ACT_GET, 0, nullptr, nullptr) != CORA_STATUS_SUCCESS)
        return CORA_STATUS_FAILURE;
    // Both sizes come from wlan_init_adapter, which sets each to 0x800 before this chain runs.
    USHORT tx_buf[2] = {adapter->tx_buf_size, adapter->curr_tx_buf_size};
    if (wlan_prepare_cmd(any, HostCmd_CMD_RECFG_TX_BUF, HOST_CMD_ACT_SET, 0, nullptr, tx_buf) != CORA_STATUS_SUCCESS)
        return CORA_STATUS_FAILURE;
    // With no station interface the chain still counts as started; only the station commands that
    // follow are skipped.
    if (station == nullptr) return CORA_STATUS_PENDING;

    if (adapter->enable_11d != 0) {
        USHORT enable = static_cast<USHORT>(adapter->enable_11d);
        if (wlan_prepare_cmd(station, HostCmd_CMD_802_11_SNMP_MIB, HOST_CMD_ACT_SET, SNMP_OID_11D_ENABLE, nullptr,
                             &enable) != CORA_STATUS_SUCCESS)
            return CORA_STATUS_FAILURE;
    }
    // ps_mode is 1 unless ps_mode_setting was 2, as chosen in wlan_init_adapter.
    if (adapter->ps_mode == 1 &&
        wlan_prepare_cmd(station, HostCmd_CMD_PS_MODE_ENH, EN_PS, BITMAP_STA_PS, nullptr, nullptr) != CORA_STATUS_SUCCESS)
        return CORA_STATUS_FAILURE;
    if (wlan_prepare_cmd(station, HostCmd_CMD_ASSOCIATION_TIMING, HOST_CMD_ACT_SET, 0, nullptr, nullptr) !=
        CORA_STATUS_SUCCESS)
        return CORA_STATUS_FAILURE;
    // The read's status is cast away, so a failed read does not stop start-up.
    reg_access_record reg{1, START_UP_REG_OFFSET, 0};
    (void)wlan_prepare_cmd(any, HostCmd_CMD_REG_ACCESS_1, HOST_CMD_ACT_GET, 0, nullptr, &reg);

    // The start-up subscription: add event 0x0008 with its value 30.
    cora_subscribe_event& sub = station->role.subscribe_event;
    // Zeroing first leaves only the single event set below in the request.
    wlan_memset(adapter, &sub, 0, sizeof(sub));
    sub.action = SUBSCRIBE_ACT_ADD;
    sub.events = 0x0008;
    sub.event_0008_value = 30;
    if (wlan_prepare_cmd(station, HostCmd_CMD_802_11_SUBSCRIBE_EVENT, HOST_CMD_ACT_SET, 0, nullptr, &sub) !=
        CORA_STATUS_SUCCESS)
        return CORA_STATUS_FAILURE;
    return CORA_STATUS_PENDING;
}

// Writes the code, the fixed size of 63 and the interface's current address at offset 16. Returns
// FAILURE when the writer reports a failed write.
cora_status wlan_cmd_get_hw_spec(cora_private* priv, UCHAR* cmd_buf) {
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_GET_HW_SPEC);
    w.u16(HOST_CMD_OFF_SIZE, HW_SPEC_CMD_SIZE);
    w.bytes(HW_SPEC_OFF_PERM_ADDR, priv->curr_addr, CORA_MAC_ADDR_LEN);
    return w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

cora_status wlan_ret_get_hw_spec(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    cora_adapter* adapter = priv->adapter;
    cora_reader r = resp_reader(resp);
    // A short answer is rejected before any field is read, and the adapter keeps the zeroed values
    // set at init.
    if (!r.has(0, HW_SPEC_RESP_MIN)) {
        PRINTM(CORA_PRINT_ERROR, "GET_HW_SPEC: response too short: %d\n", static_cast<int>(r.len));
        if (request != nullptr) request->status_word = CORA_ERROR_CMD_REJECTED;
        return CORA_STATUS_FAILURE;
    }
    adapter->fw_capability = r.at32(HW_SPEC_OFF_FW_CAP);
    // Bits 8..11 of the capability word give the bands. For example, 0x0A00 yields fw_bands 0x0A;
    // a word with those bits clear yields 0, which falls back to BAND_B.
    adapter->fw_bands = static_cast<UCHAR>((adapter->fw_capability >> 8) & 0x0F);
    if (adapter->fw_bands == 0) adapter->fw_bands = BAND_B;
    adapter->region_code = r.at16(HW_SPEC_OFF_REGION);
    // For this region code the A and AN bands are dropped before any band choice below is made.
    if (adapter->region_code == 0x61 && (adapter->fw_bands & BAND_A) != 0)
        adapter->fw_bands &= static_cast<UCHAR>(~(BAND_A | BAND_AN));

    // config_bands is copied before AN is added, so the AN addition below is applied to both
    // fields.
    adapter->config_bands = adapter->fw_bands;
    // The ad hoc start band and channel follow the richest band present: A-capable hardware starts
    // on channel 36, and the other cases use channel 6. With no known band bit, the earlier values
    // stay.
    if ((adapter->fw_bands & BAND_A) != 0) {
        if ((adapter->fw_bands & BAND_GN) != 0) {
            adapter->fw_bands |= BAND_AN;
            adapter->config_bands |= BAND_AN;
        }
        if ((adapter->fw_bands & BAND_AN) != 0) {
            adapter->adhoc_start_band = BAND_A | BAND_AN;
            adapter->adhoc_11n_enabled = 1;
        } else {
            adapter->adhoc_start_band = BAND_A;
        }
        priv->role.adhoc_channel = 36;
    } else if ((adapter->fw_bands & BAND_GN) != 0) {
        adapter->adhoc_start_band = BAND_B | BAND_G | BAND_GN;
        adapter->adhoc_11n_enabled = 1;
        priv->role.adhoc_channel = 6;
    } else if ((adapter->fw_bands & BAND_G) != 0) {
        adapter->adhoc_start_band = BAND_B | BAND_G;
        priv->role.adhoc_channel = 6;
    } else if ((adapter->fw_bands & BAND_B) != 0) {
        adapter->adhoc_start_band = BAND_B;
        priv->role.adhoc_channel = 6;
    }

    bool known = false;
    // The loop does not stop at a match, but the result is the same: known becomes true when any
    // entry equals the code.
    for (USHORT code : region_code_index) known = known || code == adapter->region_code;
    if (!known) {
        adapter->region_code = 0x10;
        PRINTM(CORA_PRINT_WARN, "unidentified region code, use the default (USA)\n");
    }
    // Either table failing rejects the request. The capability fields already written stay set.
    if (wlan_set_regiontable(priv, static_cast<UCHAR>(adapter->region_code), adapter->fw_bands) != CORA_STATUS_SUCCESS ||
        wlan_11d_set_universaltable(priv, adapter->fw_bands) != CORA_STATUS_SUCCESS) {
        if (request != nullptr) request->status_word = CORA_ERROR_CMD_REJECTED;
        return CORA_STATUS_FAILURE;
    }

    adapter->fw_release_number = r.at32(HW_SPEC_OFF_FW_RELEASE);
    adapter->number_of_antennas = r.at16(HW_SPEC_OFF_ANTENNAS);
    const UCHAR* perm = resp + HW_SPEC_OFF_PERM_ADDR;
    PRINTM(CORA_PRINT_INFO, "GET_HW_SPEC: fw_release_number- 0x%X\n", adapter->fw_release_number);
    PRINTM(CORA_PRINT_INFO, "GET_HW_SPEC: Permanent addr- %2x:%2x:%2x:%2x:%2x:%2x\n", perm[0], perm[1], perm[2], perm[3],
           perm[4], perm[5]);
    PRINTM(CORA_PRINT_INFO, "GET_HW_SPEC: hw_if_version=0x%X  version=0x%X\n", r.at16(HW_SPEC_OFF_HW_IF_VERSION),
           r.at16(HW_SPEC_OFF_VERSION));
    // wlan_init_priv fills curr_addr with 0xff bytes, so a first byte of 0xff means no address has
    // been set yet and the permanent one is taken.
    if (priv->curr_addr[0] == 0xff) wlan_memcpy(adapter, priv->curr_addr, perm, CORA_MAC_ADDR_LEN);

    adapter->hw_ht_capability = r.at32(HW_SPEC_OFF_HT_CAP);
    adapter->usr_dot_11n_dev_cap_bg = adapter->hw_ht_capability & 0x04800000;
    adapter->usr_dot_11n_dev_cap_a = adapter->hw_ht_capability & 0x05800000;
    adapter->hw_dev_mcs_support = r.at8(HW_SPEC_OFF_MCS);
    // The hardware MCS byte seeds both the stream configuration and the user's MCS setting; later
    // settings start from these.
    adapter->htstream_cfg = adapter->hw_dev_mcs_support;
    adapter->usr_dev_mcs_support = adapter->hw_dev_mcs_support;
    wlan_show_dot11ndevcap(adapter, adapter->hw_ht_capability);
    wlan_show_devmcssupport(adapter, adapter->hw_dev_mcs_support);
    adapter->hw_spec_extra = r.at8(HW_SPEC_OFF_EXTRA);
    return CORA_STATUS_SUCCESS;
}
