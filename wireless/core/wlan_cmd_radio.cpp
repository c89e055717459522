// Radio, channel, antenna, address, sleep, heart-beat and host-sleep commands of the station role.
#include "cora_internal.h"
#include "wlan_sta.h"

namespace {

// Command sizes count the header, the 2-byte action at 8 and the fields behind it: the MAC address
// command is 10 + 6 = 16.
constexpr USHORT MAC_ADDRESS_SIZE = 16;
constexpr USHORT RADIO_CONTROL_SIZE = 12;
constexpr USHORT RF_CHANNEL_SIZE = 48;
constexpr USHORT RF_ANTENNA_SIZE = 12;
// The antenna command uses its own action codes, not the host GET and SET values.
constexpr USHORT RF_ANTENNA_ACT_SET = 0x0003;
constexpr USHORT RF_ANTENNA_ACT_GET = 0x000c;
constexpr USHORT SLEEP_PERIOD_SIZE = 12;
// A period of 0x00ff is treated like 0: both turn null packets off.
constexpr USHORT SLEEP_PERIOD_NO_NULL = 0x00ff;
constexpr USHORT SLEEP_PARAMS_SIZE = 20;
constexpr USHORT HEART_BEAT_SIZE = 16;
constexpr USHORT HS_CFG_ACTIVATE_SIZE = 16;
// The full host-sleep form is 28 bytes: action at 8, conditions at 10, GPIO and gap at 14 and 15,
// then a wake-holdoff TLV at 16 carrying two u32 values.
constexpr USHORT HS_CFG_SIZE = 28;
constexpr USHORT HS_CFG_ACT_SET = 1;
constexpr USHORT HS_CFG_ACT_ACTIVATE = 2;
constexpr USHORT TLV_TYPE_HS_WAKE_HOLDOFF = 0x01b5;
constexpr ULONG HS_TLV_DTIM_INTERVAL = 500;
constexpr ULONG HS_TLV_INACTIVITY_TO = 10;
// Conditions of all ones send the set form without the ARP filter.
constexpr ULONG HS_CANCEL_CONDITIONS = 0xFFFFFFFF;

// Request values start 4 bytes into the request.
constexpr ULONG OID_OFF_VALUE = 4;

}  // namespace

// data_buf is not used. A SET sends whatever priv->curr_addr holds, so the address must be stored
// there before this is called.
cora_status wlan_cmd_802_11_mac_address(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf) {
    (void)data_buf;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_802_11_MAC_ADDRESS);
    w.u16(HOST_CMD_OFF_SIZE, MAC_ADDRESS_SIZE);
    w.u16(HOST_CMD_OFF_RESULT, 0);
    w.u16(8, cmd_action);
    // For a GET the six address bytes at 10 are not written here.
    if (cmd_action == HOST_CMD_ACT_SET) w.bytes(10, priv->curr_addr, CORA_MAC_ADDR_LEN);
    return CORA_STATUS_SUCCESS;
}

// The address at offset 10 of any answer replaces priv->curr_addr. An answer too short for it
// fails and leaves the request untouched.
cora_status wlan_ret_802_11_mac_address(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    cora_reader r = resp_reader(resp);
    if (!r.bytes(10, priv->curr_addr, CORA_MAC_ADDR_LEN)) return CORA_STATUS_FAILURE;
    const UCHAR* a = priv->curr_addr;
    PRINTM(CORA_PRINT_INFO, "MAC address: %02x:%02x:%02x:%02x:%02x:%02x\n", a[0], a[1], a[2], a[3], a[4], a[5]);
    if (request != nullptr) {
        req_writer(request).bytes(OID_OFF_VALUE, priv->curr_addr, CORA_MAC_ADDR_LEN);
        // bytes_done is set to 10 whenever a request is attached.
        request->bytes_done = 10;
    }
    return CORA_STATUS_SUCCESS;
}

// With no record this builds the activate form. With a record it reads the u32 conditions, the
// GPIO byte and the gap byte from its first 6 bytes. cmd_action is not used.
cora_status wlan_cmd_802_11_hs_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, const void* data_buf) {
    (void)cmd_action;
    cora_adapter* adapter = priv->adapter;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_802_11_HS_CFG);
    if (data_buf == nullptr) {
        w.u16(8, HS_CFG_ACT_ACTIVATE);
        w.u16(10, 1);
        w.u16(HOST_CMD_OFF_SIZE, HS_CFG_ACTIVATE_SIZE);
        return CORA_STATUS_SUCCESS;
    }
    const auto* record = static_cast<const UCHAR*>(data_buf);
    const ULONG conditions = rd_le32(record);
    const UCHAR gpio = record[4];
    const UCHAR gap = record[5];
    w.u16(8, HS_CFG_ACT_SET);
    w.u32(10, conditions);
    w.u8(14, gpio);
    w.u8(15, gap);
    // The TLV length of 8 covers the two u32 values behind it.
    w.u16(16, TLV_TYPE_HS_WAKE_HOLDOFF);
    w.u16(18, 8);
    w.u32(20, HS_TLV_DTIM_INTERVAL);
    w.u32(24, HS_TLV_INACTIVITY_TO);
    USHORT size = HS_CFG_SIZE;
    PRINTM(CORA_PRINT_CMD,
           "HS_CFG_CMD: condition:0x%x gpio:0x%x gap:0x%x dtim interval:0x%x inactivity to: 0x%x\n", conditions, gpio,
           gap, static_cast<unsigned>(HS_TLV_DTIM_INTERVAL), static_cast<unsigned>(HS_TLV_INACTIVITY_TO));
    const ULONG filter_len = adapter->hs_arp_filter_len;
    // The stored ARP filter is appended only when the conditions do not cancel host sleep and its
    // length lies between 1 and the filter buffer's size. A 20-byte filter makes the command 48
    // bytes.
    if (conditions != HS_CANCEL_CONDITIONS && filter_len >= 1 && filter_len <= sizeof(adapter->hs_arp_filter)) {
        PRINTM(CORA_PRINT_INFO, "Attach %d bytes ArpFilter to HSCfg cmd\n", static_cast<int>(filter_len));
        // The filter goes behind the TLV, whole, so that neither overwrites the other.
        w.bytes(size, adapter->hs_arp_filter, filter_len);
        size = static_cast<USHORT>(size + filter_len);
    }
    w.u16(HOST_CMD_OFF_SIZE, size);
    // The writer's ok flag turns any write past the command buffer into a failure.
    return w.ok ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

// GET and SET alike send the adapter's current radio_on value.
cora_status wlan_cmd_802_11_radio_control(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void*) {
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_802_11_RADIO_CONTROL);
    w.u16(HOST_CMD_OFF_SIZE, RADIO_CONTROL_SIZE);
    w.u16(8, cmd_action);
    w.u16(10, priv->adapter->radio_on);
    return CORA_STATUS_SUCCESS;
}

// Stores the firmware's radio state, reports it at the request's value offset and sets bytes_done
// to 20.
cora_status wlan_ret_802_11_radio_control(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    USHORT radio_on = 0;
    if (!resp_reader(resp).u16(10, &radio_on)) return CORA_STATUS_FAILURE;
    priv->adapter->radio_on = radio_on;
    if (request != nullptr) {
        req_writer(request).u32(OID_OFF_VALUE, radio_on);
        request->bytes_done = 20;
    }
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_cmd_802_11_rf_channel(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    cora_adapter* adapter = priv->adapter;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_802_11_RF_CHANNEL);
    w.u16(HOST_CMD_OFF_SIZE, RF_CHANNEL_SIZE);
    w.u16(8, cmd_action);
    if (cmd_action == HOST_CMD_ACT_SET && data_buf != nullptr) {
        // The new channel is the first u16 of data_buf; a SET without data sends only the action.
        w.u16(10, rd_le16(static_cast<const UCHAR*>(data_buf)));
        // Bit 0 marks a 5 GHz band taken from the ad-hoc start band, and chan_offset goes from bit
        // 4 up. Band A with offset 1 gives 0x11.
        const USHORT band_5ghz = (adapter->adhoc_start_band & (BAND_A | BAND_AN)) != 0 ? 1 : 0;
        w.u16(12, static_cast<USHORT>(band_5ghz | (adapter->chan_offset << 4)));
    }
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_802_11_rf_channel(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    USHORT channel = 0;
    if (!resp_reader(resp).u16(10, &channel)) return CORA_STATUS_FAILURE;
    // The channel in the answer replaces curr_channel and is logged as a switch only when it
    // differs.
    if (channel != priv->role.curr_channel) {
        PRINTM(CORA_PRINT_INFO, "Channel Switch: %d to %d\n", static_cast<int>(priv->role.curr_channel), channel);
        priv->role.curr_channel = channel;
    }
    // Both GET and SET answers report the channel to an attached request.
    if (request != nullptr) req_writer(request).u32(OID_OFF_VALUE, channel);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_cmd_802_11_rf_antenna(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    (void)priv;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_802_11_RF_ANTENNA);
    w.u16(HOST_CMD_OFF_SIZE, RF_ANTENNA_SIZE);
    if (cmd_action == HOST_CMD_ACT_SET) {
        w.u16(8, RF_ANTENNA_ACT_SET);
        // A SET with no data sends mode 0.
        w.u16(10, data_buf != nullptr ? rd_le16(static_cast<const UCHAR*>(data_buf)) : static_cast<USHORT>(0));
    } else {
        w.u16(8, RF_ANTENNA_ACT_GET);
    }
    return CORA_STATUS_SUCCESS;
}

// The action at 8 and the mode at 10 must both be readable, but only the mode reaches the request.
cora_status wlan_ret_802_11_rf_antenna(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    cora_reader r = resp_reader(resp);
    USHORT action = 0;
    USHORT mode = 0;
    if (!r.u16(8, &action) || !r.u16(10, &mode)) return CORA_STATUS_FAILURE;
    PRINTM(CORA_PRINT_INFO, "RF_ANT_RESP: action = 0x%x, Mode = 0x%04x\n", action, mode);
    if (request != nullptr) req_writer(request).u32(OID_OFF_VALUE, mode);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_cmd_802_11_sleep_period(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    (void)priv;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_802_11_SLEEP_PERIOD);
    w.u16(HOST_CMD_OFF_SIZE, SLEEP_PERIOD_SIZE);
    w.u16(8, cmd_action);
    if (cmd_action == HOST_CMD_ACT_SET && data_buf != nullptr) w.u16(10, rd_le16(static_cast<const UCHAR*>(data_buf)));
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_802_11_sleep_period(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    cora_adapter* adapter = priv->adapter;
    USHORT period = 0;
    if (!resp_reader(resp).u16(10, &period)) return CORA_STATUS_FAILURE;
    // Any readable answer also clears uapsd_ps_mode.
    adapter->sleep_period = period;
    adapter->uapsd_ps_mode = 0;
    // Period 0 or 0x00ff disables null packets and drops a pending one; any other period enables
    // them.
    if (period == 0 || period == SLEEP_PERIOD_NO_NULL) {
        flag_write(adapter->null_packet_due, 0);
        adapter->null_pkt_enabled = 0;
    } else {
        adapter->null_pkt_enabled = 1;
    }
    if (request != nullptr) {
        req_writer(request).u32(OID_OFF_VALUE, period);
        // bytes_done is 8 here, against 10 and 20 for the other value answers in this file.
        request->bytes_done = 8;
    }
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_cmd_802_11_sleep_params(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    (void)priv;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_802_11_SLEEP_PARAMS);
    w.u16(HOST_CMD_OFF_SIZE, SLEEP_PARAMS_SIZE);
    w.u16(8, cmd_action);
    if (cmd_action == HOST_CMD_ACT_SET && data_buf != nullptr) {
        // The record holds six u32 values, each cut to its field's width.
        const auto* values = static_cast<const UCHAR*>(data_buf);
        // The two control values keep their low byte and the rest their low 16 bits, so 0x12345
        // becomes 0x2345. The ten bytes from 10 to 19 give the size of 20.
        w.u16(10, static_cast<USHORT>(rd_le32(values)));
        w.u16(12, static_cast<USHORT>(rd_le32(values + 4)));
        w.u16(14, static_cast<USHORT>(rd_le32(values + 8)));
        w.u8(16, static_cast<UCHAR>(rd_le32(values + 12)));
        w.u8(17, static_cast<UCHAR>(rd_le32(values + 16)));
        w.u16(18, static_cast<USHORT>(rd_le32(values + 20)));
    }
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_ret_802_11_sleep_params(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    cora_reader r = resp_reader(resp);
    // Ten bytes from offset 10 must be present, the same fields the command writes.
    if (!r.has(10, 10)) return CORA_STATUS_FAILURE;
    cora_sleep_params& params = priv->adapter->sleep_params;
    params = cora_sleep_params{r.at16(10), r.at16(12), r.at16(14), r.at8(16), r.at8(17), r.at16(18)};
    if (request != nullptr) {
        cora_writer out = req_writer(request);
        const ULONG values[] = {params.value_1, params.value_2, params.value_3, params.control_1, params.control_2,
                                params.value_4};
        // The six values go out widened to u32 at 4 to 27, hence bytes_done 28.
        for (ULONG i = 0; i < 6; ++i) out.u32(OID_OFF_VALUE + 4 * i, values[i]);
        request->bytes_done = 28;
    }
    return CORA_STATUS_SUCCESS;
}

// A GET sends only the action. The 16-byte size covers the three u16 values at 10 to 15 that a SET
// with data fills.
cora_status wlan_cmd_heart_beat(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    (void)priv;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_HEART_BEAT);
    w.u16(HOST_CMD_OFF_SIZE, HEART_BEAT_SIZE);
    w.u16(8, cmd_action);
    if (cmd_action == HOST_CMD_ACT_SET && data_buf != nullptr) {
        // Words 0, 2 and 3 of the request's record; word 1 (host beat off) stays with the host.
        const auto* words = static_cast<const UCHAR*>(data_buf);
        w.u16(10, rd_le16(words));
        w.u16(12, rd_le16(words + 4));
        w.u16(14, rd_le16(words + 6));
    }
    return CORA_STATUS_SUCCESS;
}

// The answer's three u16 values at 10, 12 and 14 go to request offsets 8, 12 and 14. An answer
// without all six bytes fails before the request is touched.
cora_status wlan_ret_heart_beat(cora_private* priv, UCHAR* resp, cora_ioctl_req* request) {
    (void)priv;
    cora_reader r = resp_reader(resp);
    if (!r.has(10, 6)) return CORA_STATUS_FAILURE;
    if (request != nullptr) {
        cora_writer out = req_writer(request);
        out.u16(8, r.at16(10));
        out.u16(12, r.at16(12));
        out.u16(14, r.at16(14));
    }
    return CORA_STATUS_SUCCESS;
}
