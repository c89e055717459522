// Wi-Fi Direct commands: P2P parameters, P2P mode, P2P public action frames and multi-channel time sharing.
#include "cora_internal.h"
#include "cora_wfd.h"
#include "wlan_shared.h"
#include "wlan_sta.h"

namespace {

// Payload offsets in this file include the host command header, so a builder's final offset is
// also the command's total size. The action word sits here and any TLVs start two bytes later.
constexpr ULONG OFF_PAYLOAD = HOST_CMD_HEADER_SIZE;
// A TLV header is a 16-bit type followed by a 16-bit length, so the value starts 4 bytes after the
// header.
constexpr ULONG TLV_HEADER = 4;

// These TLV type codes are written as given. In build_params_set, the order in which their present
// flags are tested sets the order of the TLVs in the command.
constexpr USHORT TLV_WFD_PARAM_A = 0x017c;
constexpr USHORT TLV_WFD_PARAM_B = 0x017d;
constexpr USHORT TLV_WFD_ADDRESS_C = 0x017e;
constexpr USHORT TLV_WFD_DEVICE_ADDRESS = 0x01a1;
constexpr USHORT TLV_WFD_PARAM_E = 0x017f;
constexpr USHORT TLV_WFD_PARAM_F = 0x0180;
constexpr USHORT TLV_WFD_GO_INTENT = 0x0181;
constexpr USHORT TLV_WFD_FIRST_CHANNEL = 0x0186;
constexpr USHORT TLV_WFD_OP_CHANNEL = 0x0187;
constexpr USHORT TLV_WFD_ADDRESS_J = 0x0185;
constexpr USHORT TLV_WFD_PARAM_K = 0x018e;
constexpr USHORT TLV_WFD_INTENDED_ADDRESS = 0x01a2;
constexpr USHORT TLV_WFD_DEVICE_INFO = 0x01a4;
constexpr USHORT TLV_WFD_GROUP_ID = 0x01a0;
constexpr USHORT TLV_WFD_CAPABILITY = 0x0182;
constexpr USHORT TLV_WFD_PARAM_M = 0x012c;
constexpr USHORT TLV_WFD_EXTRA_IES = 0x0169;
constexpr USHORT TLV_WFD_CONFIG_TIMEOUT = 0x01a5;
constexpr USHORT TLV_WFD_STATUS = 0x01a3;
constexpr USHORT TLV_WFD_INVITATION_FLAGS = 0x01a6;
constexpr USHORT TLV_WFD_GROUP_BSSID = 0x01a7;
constexpr USHORT TLV_WFD_TX_PARAMS = 0x01b3;
// This fixed value is written as the second word of the TX params TLV, right after the send
// time-out.
constexpr USHORT TX_PARAMS_SECOND_WORD = 30;

// The device-info body writes this attribute type before the device name, big-endian like the rest
// of that body.
constexpr USHORT WPS_ATTR_DEVICE_NAME = 0x1011;
// When this mode is set, wlan_cmd_wfd_mode_cfg clears the saved search target, but only while a
// search is flagged.
constexpr USHORT WFD_MODE_STOP_FIND = 5;

// These are the sizes written to the header size field. They cover the header plus the fixed
// payload of mode cfg and of multi-channel set and get.
constexpr USHORT MODE_CFG_SIZE = 12;
constexpr USHORT MULTI_CHAN_SET_SIZE = 15;
constexpr USHORT MULTI_CHAN_GET_SIZE = 10;
// The response handlers read these offsets. The operating channel comes from the params response
// and the mode from the mode response.
constexpr ULONG RESP_OFF_OP_CHANNEL = 18;
constexpr ULONG RESP_OFF_MODE = 10;
// The record in the request payload starts here. The response handlers add a field offset to it,
// for example offsetof(cora_p2p_ie_params, op_channel).
constexpr ULONG REQ_OFF_VALUE = 4;

// Action-frame body: receiver, category, action, OUI and type, subtype, dialog token.
constexpr UCHAR PUBLIC_ACTION_CATEGORY = 4;
// wlan_cmd_wfd_action_frame writes these body constants at fixed payload offsets 6 to 12, after
// the TLVs have been built.
constexpr UCHAR PUBLIC_ACTION_VENDOR = 9;
constexpr UCHAR WFA_OUI_P2P[4] = {0x50, 0x6F, 0x9A, 0x09};
// The body is the 6-byte receiver, category, action, 4 bytes of OUI and type, subtype and dialog
// token, 14 bytes in all; the TLVs follow it.
constexpr ULONG ACTION_BODY_SIZE = 14;

// Writes the most significant byte first, as the device-info body and device types need; 0x1234
// becomes the bytes 0x12, 0x34.
void wr_be16(UCHAR* p, USHORT v) {
    p[0] = static_cast<UCHAR>(v >> 8);
    p[1] = static_cast<UCHAR>(v);
}

// Writes a TLV header at `at` and returns where its value goes.
ULONG put_tlv(cora_writer& w, ULONG at, USHORT type, USHORT length) {
    // Only the header is written. The caller must write exactly `length` value bytes at the
    // returned offset and move past them, or the next TLV will overlap or leave a gap.
    w.u16(at, type);
    w.u16(at + 2, length);
    return at + TLV_HEADER;
}

// A device type takes 8 bytes: a 2-byte big-endian category, 4 OUI bytes and a 2-byte big-endian
// sub category. Callers advance by 8.
void put_device_type(UCHAR* out, const cora_p2p_device_type& type) {
    wr_be16(out, type.category);
    for (ULONG i = 0; i < 4; ++i) out[2 + i] = type.oui[i];
    wr_be16(out + 6, type.sub_category);
}

}  // namespace

// Builds the device-info body at `out` and returns its length; `out` needs room for the largest
// case, as the WLAN_P2P_DEVICE_INFO_MAX buffer in build_params_set gives. For example, with no
// secondary types and a 5-byte name: 6 + 2 + 8 + 1 + 4 + 5 = 26 bytes. With an empty name and
// always_name false it is 17 bytes.
ULONG wlan_wfd_put_device_info(UCHAR* out, const cora_p2p_ie_params* params, bool always_name) {
    const cora_p2p_ie_params& p = *params;
    ULONG n = 0;
    for (ULONG i = 0; i < CORA_MAC_ADDR_LEN; ++i) out[n++] = p.info_device_address[i];
    wr_be16(out + n, p.config_methods);
    n += 2;
    put_device_type(out + n, p.primary_type);
    n += 8;
    // Clamping keeps a large secondary_count from reading past secondary_types. The count byte
    // written below holds the clamped value, so it always matches the entries that follow.
    const ULONG count = p.secondary_count > CORA_P2P_MAX_SECONDARY_TYPES ? CORA_P2P_MAX_SECONDARY_TYPES
                                                                         : p.secondary_count;
    out[n++] = static_cast<UCHAR>(count);
    for (ULONG i = 0; i < count; ++i) {
        put_device_type(out + n, p.secondary_types[i]);
        n += 8;
    }
    // The name length is clamped the same way; the length field and the copied bytes both use the
    // clamped value.
    const ULONG name_len = p.name_length > CORA_P2P_MAX_NAME_LEN ? CORA_P2P_MAX_NAME_LEN : p.name_length;
    // always_name forces the attribute even for an empty name, giving a 4-byte header with length
    // 0 and no name bytes.
    if (name_len != 0 || always_name) {
        wr_be16(out + n, WPS_ATTR_DEVICE_NAME);
        wr_be16(out + n + 2, static_cast<USHORT>(name_len));
        n += 4;
        for (ULONG i = 0; i < name_len; ++i) out[n++] = p.name[i];
    }
    return n;
}

namespace {

// The country string of a channel TLV: the record's own, else the current region's.
const UCHAR* channel_country(cora_adapter* adapter, const UCHAR* record_country, bool say) {
    // The record's own country is used whenever its first byte is non-zero. Otherwise the string
    // comes from the adapter's region code. `say` only controls the log line.
    if (record_country[0] != 0) return record_country;
    if (say) PRINTM(CORA_PRINT_INFO, "Region string being filled as per current region code \n");
    return wlan_11d_code_2_region(adapter, static_cast<UCHAR>(adapter->region_code));
}

// Writes a 5-byte value: 3 country bytes, then the operating class, then the channel. It returns
// the offset just past the TLV.
ULONG put_channel_tlv(cora_writer& w, ULONG at, USHORT type, const UCHAR* country, UCHAR op_class, UCHAR channel) {
    at = put_tlv(w, at, type, 5);
    w.bytes(at, country, 3);
    w.u8(at + 3, op_class);
    w.u8(at + 4, channel);
    return at + 5;
}

// Bit i is set when flags[i] is non-zero; for example, flags {1, 0, 1} give 0b101 = 5. Callers
// pass 6 or 7 flags, so every bit fits in the byte.
UCHAR capability_bits(const UCHAR* flags, ULONG count) {
    UCHAR bits = 0;
    for (ULONG i = 0; i < count; ++i)
        if (flags[i] != 0) bits = static_cast<UCHAR>(bits | (1U << i));
    return bits;
}

// Appends one TLV for each present flag, starting after the action word, in the fixed order below,
// and returns the end offset, which the caller writes as the command size. With no flag set the
// result is OFF_PAYLOAD + 2, a command with the action word only.
ULONG build_params_set(cora_private* priv, cora_writer& w, const cora_p2p_ie_params& p) {
    cora_adapter* adapter = priv->adapter;
    ULONG at = OFF_PAYLOAD + 2;
    if (p.a_present != 0) {
        at = put_tlv(w, at, TLV_WFD_PARAM_A, 4);
        w.u16(at, p.a_values[0]);
        w.u16(at + 2, p.a_values[1]);
        at += 4;
    }
    if (p.b_present != 0) {
        at = put_tlv(w, at, TLV_WFD_PARAM_B, 1);
        w.u8(at++, p.b_value);
    }
    if (p.c_present != 0) {
        at = put_tlv(w, at, TLV_WFD_ADDRESS_C, CORA_MAC_ADDR_LEN);
        w.bytes(at, p.c_address, CORA_MAC_ADDR_LEN);
        at += CORA_MAC_ADDR_LEN;
    }
    if (p.device_address_present != 0) {
        at = put_tlv(w, at, TLV_WFD_DEVICE_ADDRESS, CORA_MAC_ADDR_LEN);
        w.bytes(at, p.device_address, CORA_MAC_ADDR_LEN);
        at += CORA_MAC_ADDR_LEN;
    }
    if (p.e_present != 0) {
        at = put_tlv(w, at, TLV_WFD_PARAM_E, 8);
        w.u16(at, p.e_first);
        w.bytes(at + 2, p.e_middle, 4);
        w.u16(at + 6, p.e_last);
        at += 8;
    }
    if (p.f_present != 0) {
        at = put_tlv(w, at, TLV_WFD_PARAM_F, 2);
        w.u16(at, p.f_value);
        at += 2;
    }
    if (p.go_intent_present != 0) {
        at = put_tlv(w, at, TLV_WFD_GO_INTENT, 1);
        w.u8(at++, p.go_intent);
    }
    if (p.first_channel_present != 0) {
        // The first channel falls back to the region string without logging; the operating channel
        // below logs both the fallback and its final values.
        at = put_channel_tlv(w, at, TLV_WFD_FIRST_CHANNEL, channel_country(adapter, p.first_channel_country, false),
                             p.first_channel_class, p.first_channel);
    }
    if (p.op_channel_present != 0) {
        const UCHAR* country = channel_country(adapter, p.op_channel_country, true);
        at = put_channel_tlv(w, at, TLV_WFD_OP_CHANNEL, country, p.op_channel_class, p.op_channel);
        PRINTM(CORA_PRINT_INFO, "P2P config Operating Channel params: Channel: %d, Class: %d, Region String: %c%c\n",
               p.op_channel, p.op_channel_class, country[0], country[1]);
    }
    if (p.j_present != 0) {
        at = put_tlv(w, at, TLV_WFD_ADDRESS_J, CORA_MAC_ADDR_LEN);
        w.bytes(at, p.j_address, CORA_MAC_ADDR_LEN);
        at += CORA_MAC_ADDR_LEN;
    }
    if (p.ext_listen_present != 0) {
        at = put_tlv(w, at, TLV_WFD_PARAM_K, 4);
        w.u16(at, p.ext_listen_period);
        w.u16(at + 2, p.ext_listen_interval);
        at += 4;
    }
    if (p.intended_address_present != 0) {
        at = put_tlv(w, at, TLV_WFD_INTENDED_ADDRESS, CORA_MAC_ADDR_LEN);
        w.bytes(at, p.intended_address, CORA_MAC_ADDR_LEN);
        at += CORA_MAC_ADDR_LEN;
    }
    if (p.device_info_present != 0) {
        // The body is built in a local buffer first, because the TLV length must be known before
        // the header is written. always_name is false here, so an empty name leaves out the name
        // attribute.
        UCHAR body[WLAN_P2P_DEVICE_INFO_MAX];
        const ULONG n = wlan_wfd_put_device_info(body, &p, false);
        at = put_tlv(w, at, TLV_WFD_DEVICE_INFO, static_cast<USHORT>(n));
        w.bytes(at, body, n);
        at += n;
    }
    if (p.group_id_present != 0) {
        // The TLV length is 6 address bytes plus the clamped SSID; a 7-byte SSID gives length 13.
        // An empty SSID still yields a TLV of length 6 here.
        const ULONG ssid_len = p.group_ssid_length > CORA_MAX_SSID_LEN ? CORA_MAX_SSID_LEN : p.group_ssid_length;
        at = put_tlv(w, at, TLV_WFD_GROUP_ID, static_cast<USHORT>(CORA_MAC_ADDR_LEN + ssid_len));
        w.bytes(at, p.group_device_address, CORA_MAC_ADDR_LEN);
        w.bytes(at + CORA_MAC_ADDR_LEN, p.group_ssid, ssid_len);
        at += CORA_MAC_ADDR_LEN + ssid_len;
    }
    // One capability TLV serves either flag. The half whose flag is clear is written as 0, device
    // capability from 6 flags and group capability from 7.
    if (p.device_cap_present != 0 || p.group_cap_present != 0) {
        at = put_tlv(w, at, TLV_WFD_CAPABILITY, 2);
        w.u8(at, p.device_cap_present != 0 ? capability_bits(p.device_cap, 6) : 0);
        w.u8(at + 1, p.group_cap_present != 0 ? capability_bits(p.group_cap, 7) : 0);
        at += 2;
    }
    if (p.beacon_period_present != 0) {
        at = put_tlv(w, at, TLV_WFD_PARAM_M, 2);
        w.u16(at, p.beacon_period);
        at += 2;
    }
    return at;
}

// Known subtypes are everything up to the invitation response, plus the two provision-discovery
// subtypes. For any other subtype, wlan_cmd_wfd_action_frame sends the bare body with no TLVs at
// all.
bool action_subtype_known(UCHAR subtype) {
    return subtype <= CORA_P2P_INVITATION_RESPONSE || subtype == CORA_P2P_PROV_DISC_REQUEST ||
           subtype == CORA_P2P_PROV_DISC_RESPONSE;
}

const char* op_channel_message(UCHAR subtype) {
    // Any subtype other than an invitation request gets the response wording. Only the two
    // invitation subtypes reach op_channel, so only these two messages are ever printed.
    return subtype == CORA_P2P_INVITATION_REQUEST
               ? "Inv Req Action Frame Operating Channel Params: Channel: %d, Class: %d, Region String: %c%c\n"
               : "Inv Resp Action Frame Operating Channel Params: Channel: %d, Class: %d, Region String: %c%c\n";
}

// The TLVs of one action frame from `at`; the subtype decides which.
ULONG build_action_tlvs(cora_writer& w, ULONG at, UCHAR subtype, const cora_wfd_action_frame& f) {
    // Extra elements beyond the record's room are cut to it.
    const ULONG ie_length = f.ie_length > CORA_WFD_ACTION_IE_ROOM ? CORA_WFD_ACTION_IE_ROOM : f.ie_length;
    // Extra elements always come first, ahead of every subtype-specific TLV. A zero length writes
    // no TLV.
    if (ie_length != 0) {
        at = put_tlv(w, at, TLV_WFD_EXTRA_IES, static_cast<USHORT>(ie_length));
        w.bytes(at, f.ies, ie_length);
        at += ie_length;
    }
    // Every lambda captures `at` by reference and moves it past the TLV it appends. The call order
    // in the switch is therefore the TLV order in the frame.
    const auto status = [&] {
        at = put_tlv(w, at, TLV_WFD_STATUS, 1);
        w.u8(at++, f.status);
    };
    const auto go_intent = [&] {
        at = put_tlv(w, at, TLV_WFD_GO_INTENT, 1);
        w.u8(at++, f.go_intent);
    };
    const auto timeouts = [&] {
        at = put_tlv(w, at, TLV_WFD_CONFIG_TIMEOUT, 2);
        w.u8(at, f.go_config_timeout);
        w.u8(at + 1, f.client_config_timeout);
        at += 2;
    };
    const auto intended = [&] {
        at = put_tlv(w, at, TLV_WFD_INTENDED_ADDRESS, CORA_MAC_ADDR_LEN);
        w.bytes(at, f.intended_interface_address, CORA_MAC_ADDR_LEN);
        at += CORA_MAC_ADDR_LEN;
    };
    const auto capability = [&] {
        at = put_tlv(w, at, TLV_WFD_CAPABILITY, 2);
        w.u8(at, capability_bits(f.device_cap, 6));
        w.u8(at + 1, f.group_capability);
        at += 2;
    };
    const auto group_id = [&] {
        // Unlike build_params_set, an empty SSID leaves out the group ID TLV entirely.
        const ULONG ssid_len = f.group_ssid_length > CORA_MAX_SSID_LEN ? CORA_MAX_SSID_LEN : f.group_ssid_length;
        if (ssid_len == 0) return;
        at = put_tlv(w, at, TLV_WFD_GROUP_ID, static_cast<USHORT>(CORA_MAC_ADDR_LEN + ssid_len));
        w.bytes(at, f.group_device_address, CORA_MAC_ADDR_LEN);
        w.bytes(at + CORA_MAC_ADDR_LEN, f.group_ssid, ssid_len);
        at += CORA_MAC_ADDR_LEN + ssid_len;
    };
    const auto invitation_flags = [&] {
        at = put_tlv(w, at, TLV_WFD_INVITATION_FLAGS, 1);
        w.u8(at++, f.invitation_flags);
    };
    const auto group_bssid = [&] {
        // A group BSSID of six zero bytes counts as absent, and no TLV is written.
        bool zero = true;
        for (UCHAR b : f.group_bssid) zero = zero && b == 0;
        if (zero) return;
        at = put_tlv(w, at, TLV_WFD_GROUP_BSSID, CORA_MAC_ADDR_LEN);
        w.bytes(at, f.group_bssid, CORA_MAC_ADDR_LEN);
        at += CORA_MAC_ADDR_LEN;
    };
    const auto op_channel = [&] {
        // Channel 0 counts as absent. The frame's country bytes are used as given, with no
        // fallback to the region string.
        if (f.operating_channel == 0) return;
        PRINTM(CORA_PRINT_INFO, op_channel_message(subtype), f.operating_channel, f.operating_class, f.country[0],
               f.country[1]);
        at = put_channel_tlv(w, at, TLV_WFD_OP_CHANNEL, f.country, f.operating_class, f.operating_channel);
    };
    // The subtype selects the TLVs and their order; for a GO negotiation response: status, GO
    // intent, timeouts, intended address, capability, then group ID if it has an SSID.
    switch (subtype) {
    case CORA_P2P_GO_NEG_REQUEST: go_intent(), timeouts(), intended(), capability(); break;
    case CORA_P2P_GO_NEG_RESPONSE: status(), go_intent(), timeouts(), intended(), capability(), group_id(); break;
    case CORA_P2P_GO_NEG_CONFIRM: status(), capability(), group_id(); break;
    case CORA_P2P_INVITATION_REQUEST: timeouts(), invitation_flags(), group_bssid(), op_channel(), group_id(); break;
    case CORA_P2P_INVITATION_RESPONSE: status(), timeouts(), group_bssid(), op_channel(); break;
    case CORA_P2P_PROV_DISC_REQUEST: capability(), group_id(); break;
    case CORA_P2P_PROV_DISC_RESPONSE: break;
    default: break;
    }
    // The TX params TLV is always the last one, including for a provision-discovery response,
    // where the switch adds nothing else.
    at = put_tlv(w, at, TLV_WFD_TX_PARAMS, 4);
    w.u16(at, f.send_timeout);
    w.u16(at + 2, TX_PARAMS_SECOND_WORD);
    return at + 4;
}

}  // namespace

// Only SET and GET are accepted; any other action asserts and returns NOSUPPORT before a size is
// written. SET with a record builds every present TLV. A GET with op_channel_present asks for the
// operating channel. Otherwise the command is the header plus the action word.
cora_status wlan_cmd_wfd_params_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    ENTER();
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_WFD_PARAMS_CONFIG);
    w.u16(HOST_CMD_OFF_RESULT, 0);
    if (cmd_action != HOST_CMD_ACT_SET && cmd_action != HOST_CMD_ACT_GET) {
        CORA_ASSERT(false);
        LEAVE();
        return CORA_STATUS_NOSUPPORT;
    }
    w.u16(OFF_PAYLOAD, cmd_action);
    const auto* params = static_cast<const cora_p2p_ie_params*>(data_buf);
    ULONG end = OFF_PAYLOAD + 2;
    if (cmd_action == HOST_CMD_ACT_SET && params != nullptr) {
        end = build_params_set(priv, w, *params);
    } else if (params != nullptr && params->op_channel_present != 0) {
        end = put_tlv(w, end, TLV_WFD_OP_CHANNEL, 1);
        w.zero(end, 5);
        end += 5;
    }
    // The end offset already includes the header, so it is the whole command size.
    w.u16(HOST_CMD_OFF_SIZE, static_cast<USHORT>(end));
    LEAVE();
    return CORA_STATUS_SUCCESS;
}

// For a GET response, this copies the operating channel into the caller's record, and only if that
// record had op_channel_present set. SET responses, an unreadable action word or a missing request
// change nothing. Every path returns success.
cora_status wlan_ret_wfd_cfg_param(cora_private*, UCHAR* resp, cora_ioctl_req* request) {
    cora_reader r = resp_reader(resp);
    USHORT action = 0;
    UCHAR channel = 0;
    if (!r.u16(HOST_CMD_OFF_ACTION, &action) || action == HOST_CMD_ACT_SET || request == nullptr) {
        return CORA_STATUS_SUCCESS;
    }
    cora_reader req = req_reader(request);
    // These are offsets into the request payload: the record starts at REQ_OFF_VALUE, and each
    // field sits at its offset within cora_p2p_ie_params.
    const ULONG present_at = REQ_OFF_VALUE + offsetof(cora_p2p_ie_params, op_channel_present);
    const ULONG channel_at = REQ_OFF_VALUE + offsetof(cora_p2p_ie_params, op_channel);
    UCHAR present = 0;
    // The channel is written back only if the present byte and the response byte can both be read;
    // otherwise the record keeps its old channel.
    if (req.u8(present_at, &present) && present != 0 && r.u8(RESP_OFF_OP_CHANNEL, &channel)) {
        req_writer(request).u8(channel_at, channel);
    }
    return CORA_STATUS_SUCCESS;
}

// The payload is the action word followed by a mode word. A GET, or a SET without data, sends mode
// 0. The size is fixed at MODE_CFG_SIZE whatever the action.
cora_status wlan_cmd_wfd_mode_cfg(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    cora_adapter* adapter = priv->adapter;
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_WFD_MODE_CFG);
    w.u16(HOST_CMD_OFF_SIZE, MODE_CFG_SIZE);
    w.u16(HOST_CMD_OFF_RESULT, 0);
    w.u16(OFF_PAYLOAD, cmd_action);
    USHORT mode = 0;
    if (cmd_action == HOST_CMD_ACT_SET && data_buf != nullptr) {
        // The mode is the first little-endian 16-bit word of the caller's data.
        mode = rd_le16(static_cast<const UCHAR*>(data_buf));
        PRINTM(CORA_PRINT_INFO, "Set WFD Mode: %d\n", mode);
        if (mode == WFD_MODE_STOP_FIND && adapter->wfd_search_flag != 0) {
            // The find phase ends: the saved search target goes with it.
            adapter->wfd_search_flag = 0;
            wlan_memset(adapter, &adapter->wfd_search_target, 0, sizeof adapter->wfd_search_target);
        }
    }
    w.u16(OFF_PAYLOAD + 2, mode);
    return CORA_STATUS_SUCCESS;
}

// For a GET, this copies the mode word from the response into the start of the caller's record.
// SET responses and calls without a request are ignored.
cora_status wlan_ret_wfd_mode_cfg(cora_private*, UCHAR* resp, cora_ioctl_req* request) {
    cora_reader r = resp_reader(resp);
    USHORT action = 0;
    USHORT mode = 0;
    if (request == nullptr || !r.u16(HOST_CMD_OFF_ACTION, &action) || action == HOST_CMD_ACT_SET) {
        return CORA_STATUS_SUCCESS;
    }
    if (r.u16(RESP_OFF_MODE, &mode)) req_writer(request).u16(REQ_OFF_VALUE, mode);
    return CORA_STATUS_SUCCESS;
}

// For this command, cmd_action carries the frame subtype rather than SET or GET. The body's
// receiver and dialog token come from the frame record. With no record, those bytes keep what
// wlan_init_cmd_node zeroed and no TLVs follow.
cora_status wlan_cmd_wfd_action_frame(cora_private*, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    ENTER();
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_WFD_ACTION_FRAME);
    w.u16(HOST_CMD_OFF_RESULT, 0);
    // Only the low byte of cmd_action is used as the subtype.
    const UCHAR subtype = static_cast<UCHAR>(cmd_action);
    ULONG end = OFF_PAYLOAD + ACTION_BODY_SIZE;
    const auto* frame = static_cast<const cora_wfd_action_frame*>(data_buf);
    if (frame != nullptr) {
        w.bytes(OFF_PAYLOAD, frame->peer_address, CORA_MAC_ADDR_LEN);
        w.u8(OFF_PAYLOAD + 13, frame->dialog_token);
    }
    // An unknown subtype is logged but still sent, as the 14-byte body alone; the size stays
    // OFF_PAYLOAD + ACTION_BODY_SIZE.
    if (!action_subtype_known(subtype)) {
        PRINTM(CORA_PRINT_ERROR, "Unsupported Command Action\n");
    } else if (frame != nullptr) {
        end = build_action_tlvs(w, end, subtype, *frame);
    }
    // These fixed body bytes sit at offsets below the TLVs, so writing them after
    // build_action_tlvs overwrites nothing.
    w.u8(OFF_PAYLOAD + 6, PUBLIC_ACTION_CATEGORY);
    w.u8(OFF_PAYLOAD + 7, PUBLIC_ACTION_VENDOR);
    w.bytes(OFF_PAYLOAD + 8, WFA_OUI_P2P, sizeof WFA_OUI_P2P);
    w.u8(OFF_PAYLOAD + 12, subtype);
    w.u16(HOST_CMD_OFF_SIZE, static_cast<USHORT>(end));
    LEAVE();
    return CORA_STATUS_SUCCESS;
}

// A SET with data sends a 32-bit channel time, read from the start of the record, and the weight
// byte at record offset 8. Any other call sends only the action word with the shorter GET size.
cora_status wlan_cmd_multi_chan_cfg(cora_private*, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    cora_writer w = cmd_writer(cmd_buf);
    w.u16(HOST_CMD_OFF_CODE, HostCmd_CMD_MULTI_CHAN_CFG);
    w.u16(HOST_CMD_OFF_RESULT, 0);
    w.u16(OFF_PAYLOAD, cmd_action);
    if (cmd_action == HOST_CMD_ACT_SET && data_buf != nullptr) {
        const auto* record = static_cast<const UCHAR*>(data_buf);
        const ULONG channel_time = rd_le32(record);
        const UCHAR weight = record[8];  // behind the channel time and the word the command does not use
        w.u32(OFF_PAYLOAD + 2, channel_time);
        w.u8(OFF_PAYLOAD + 6, weight);
        w.u16(HOST_CMD_OFF_SIZE, MULTI_CHAN_SET_SIZE);
        PRINTM(CORA_PRINT_CMD, "Buffer_weight: %d\n", weight);
        PRINTM(CORA_PRINT_CMD, "Channel_time: %d\n", static_cast<int>(channel_time));
        PRINTM(CORA_PRINT_CMD, "action: %d\n", cmd_action);
    } else {
        w.u16(HOST_CMD_OFF_SIZE, MULTI_CHAN_GET_SIZE);
    }
    return CORA_STATUS_SUCCESS;
}
