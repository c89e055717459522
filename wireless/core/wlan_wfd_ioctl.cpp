// Wi-Fi Direct requests: the P2P element's attributes, the parameter, mode and action-frame commands, the group
// owner's operating parameters and the P2P device-presence query.
#include "cora_internal.h"
#include "cora_wfd.h"
#include "wlan_scan.h"
#include "wlan_sta.h"

namespace {

// Offset in the request payload where the request's value begins; the attribute parameters and
// every queued command's value start here.
constexpr ULONG REQ_OFF_VALUE = 4;
// One id byte followed by a two-byte little-endian body length, so an attribute occupies
// ATTR_HEADER plus its body bytes.
constexpr ULONG ATTR_HEADER = 3;

// Each attribute builder writes one of these ids as the first byte of its attribute.
constexpr UCHAR P2P_ATTR_CAPABILITY = 2;
constexpr UCHAR P2P_ATTR_DEVICE_ID = 3;
constexpr UCHAR P2P_ATTR_GO_INTENT = 4;
constexpr UCHAR P2P_ATTR_CONFIG_TIMEOUT = 5;
constexpr UCHAR P2P_ATTR_LISTEN_CHANNEL = 6;
constexpr UCHAR P2P_ATTR_GROUP_BSSID = 7;
constexpr UCHAR P2P_ATTR_EXT_LISTEN = 8;
constexpr UCHAR P2P_ATTR_INTENDED_ADDRESS = 9;
constexpr UCHAR P2P_ATTR_MANAGEABILITY = 10;
constexpr UCHAR P2P_ATTR_CHANNEL_LIST = 11;
constexpr UCHAR P2P_ATTR_DEVICE_INFO = 13;
constexpr UCHAR P2P_ATTR_GROUP_ID = 15;
constexpr UCHAR P2P_ATTR_INTERFACE = 16;
constexpr UCHAR P2P_ATTR_OPER_CHANNEL = 17;

// The group owner's operating parameters: answers, then the P2P element from the fifth word on.
constexpr ULONG GO_OP_OFF_DEVICE = 4;
// The interface address's answer slot starts right where the device address's slot ends.
constexpr ULONG GO_OP_OFF_INTERFACE = 10;
constexpr ULONG GO_OP_OFF_CHANNEL = 16;
constexpr ULONG GO_OP_OFF_ELEMENT = 16;
// The reported byte count is this fixed value, however long the element in the payload is.
constexpr ULONG GO_OP_BYTES_DONE = 28;
// The device-presence query: the flag, then the device ID.
constexpr ULONG PRESENT_OFF_FLAG = 4;
// The device ID runs from byte 5 for one MAC address, which is why the request is answered with 11
// bytes when the address takes six.
constexpr ULONG PRESENT_OFF_ID = 5;
constexpr ULONG PRESENT_BYTES_DONE = 11;
// Only this mode value makes the mode command process the scan results before it is queued.
constexpr USHORT WFD_MODE_STOP_FIND = 5;

// The attribute builders' shared shape: the id and length, the body from a writer that refuses what does not
// fit the room left, and the full size out.
struct attr_out {
    UCHAR* dest;
    ULONG room;
    ULONG* length;
};

// Every builder checks this before touching dest, so a null pointer yields CORA_STATUS_INVAL and
// nothing is written.
bool attr_args_ok(const cora_p2p_ie_params* src, UCHAR* dest, ULONG* length) {
    return src != nullptr && dest != nullptr && length != nullptr;
}

// Opens an attribute of `body` bytes; false when it does not fit the room.
bool attr_open(UCHAR* dest, ULONG room, UCHAR id, ULONG body) {
    // The 16-bit length field limits a body to 0xFFFF bytes. The room is compared with the header
    // size before the subtraction, so a small room cannot wrap the unsigned difference. Example:
    // with a room of 8 the body may be at most 5 bytes, so a 6-byte body is refused. Nothing is
    // written on refusal.
    if (body > 0xFFFF || room < ATTR_HEADER || body > room - ATTR_HEADER) return false;
    dest[0] = id;
    wr_le16(dest + 1, static_cast<USHORT>(body));
    return true;
}

// On success it copies count bytes after the header and sets *length to ATTR_HEADER + count, so a
// 2-byte body gives 5. On refusal it returns CORA_STATUS_RESOURCE and leaves *length as it was.
cora_status attr_bytes(UCHAR* dest, ULONG room, ULONG* length, UCHAR id, const UCHAR* body, ULONG count) {
    if (!attr_open(dest, room, id, count)) return CORA_STATUS_RESOURCE;
    for (ULONG i = 0; i < count; ++i) dest[ATTR_HEADER + i] = body[i];
    *length = ATTR_HEADER + count;
    return CORA_STATUS_SUCCESS;
}

// Bit i is set for each non-zero flag i. Example: flags {1, 0, 3} give 0b101, which is 5. Callers
// pass at most 7 flags, so every bit fits the byte.
UCHAR flag_bits(const UCHAR* flags, ULONG count) {
    UCHAR bits = 0;
    for (ULONG i = 0; i < count; ++i)
        if (flags[i] != 0) bits = static_cast<UCHAR>(bits | (1U << i));
    return bits;
}

// Clamps the caller's entry count to the array's capacity, so the loops that use it never read
// past channel_entries.
ULONG channel_entry_count(const cora_p2p_ie_params* src) {
    return src->channel_entry_count > CORA_P2P_CHANNEL_ENTRIES ? CORA_P2P_CHANNEL_ENTRIES : src->channel_entry_count;
}
// Clamps an entry's channel count in the same way, to the per-entry channel array.
ULONG channel_count(const cora_p2p_channel_entry& entry) {
    return entry.count > CORA_P2P_CHANNELS_PER_ENTRY ? CORA_P2P_CHANNELS_PER_ENTRY : entry.count;
}

using attr_builder = cora_status (*)(cora_private*, const cora_p2p_ie_params*, UCHAR*, ULONG, ULONG*);

}  // namespace

// Two body bytes: the first six device-capability flags packed as bits, then the first seven
// group-capability flags.
cora_status wlan_wfd_build_p2p_ie_dev_cap_tlv(cora_private*, const cora_p2p_ie_params* src, UCHAR* dest, ULONG room,
                                              ULONG* length) {
    if (!attr_args_ok(src, dest, length)) return CORA_STATUS_INVAL;
    const UCHAR body[2] = {flag_bits(src->device_cap, 6), flag_bits(src->group_cap, 7)};
    return attr_bytes(dest, room, length, P2P_ATTR_CAPABILITY, body, sizeof body);
}

cora_status wlan_wfd_build_p2p_ie_dev_id_tlv(cora_private*, const cora_p2p_ie_params* src, UCHAR* dest, ULONG room,
                                             ULONG* length) {
    if (!attr_args_ok(src, dest, length)) return CORA_STATUS_INVAL;
    return attr_bytes(dest, room, length, P2P_ATTR_DEVICE_ID, src->device_id, CORA_MAC_ADDR_LEN);
}

// A one-byte body holding the intent value as stored.
cora_status wlan_wfd_build_p2p_ie_go_intent_tlv(cora_private*, const cora_p2p_ie_params* src, UCHAR* dest,
                                                ULONG room, ULONG* length) {
    if (!attr_args_ok(src, dest, length)) return CORA_STATUS_INVAL;
    return attr_bytes(dest, room, length, P2P_ATTR_GO_INTENT, &src->go_intent, 1);
}

// The GO timeout byte comes first, then the client timeout byte.
cora_status wlan_wfd_build_p2p_ie_config_timeout_tlv(cora_private*, const cora_p2p_ie_params* src, UCHAR* dest,
                                                     ULONG room, ULONG* length) {
    if (!attr_args_ok(src, dest, length)) return CORA_STATUS_INVAL;
    const UCHAR body[2] = {src->go_config_timeout, src->client_config_timeout};
    return attr_bytes(dest, room, length, P2P_ATTR_CONFIG_TIMEOUT, body, sizeof body);
}

// Five bytes: the three country bytes, then the operating class, then the channel.
cora_status wlan_wfd_build_p2p_ie_listen_chan_tlv(cora_private*, const cora_p2p_ie_params* src, UCHAR* dest,
                                                  ULONG room, ULONG* length) {
    if (!attr_args_ok(src, dest, length)) return CORA_STATUS_INVAL;
    const UCHAR body[5] = {src->listen_country[0], src->listen_country[1], src->listen_country[2], src->listen_class,
                           src->listen_channel};
    return attr_bytes(dest, room, length, P2P_ATTR_LISTEN_CHANNEL, body, sizeof body);
}

cora_status wlan_wfd_build_p2p_ie_group_bssid_tlv(cora_private*, const cora_p2p_ie_params* src, UCHAR* dest,
                                                  ULONG room, ULONG* length) {
    if (!attr_args_ok(src, dest, length)) return CORA_STATUS_INVAL;
    return attr_bytes(dest, room, length, P2P_ATTR_GROUP_BSSID, src->group_bssid, CORA_MAC_ADDR_LEN);
}

// Period then interval, each as a little-endian 16-bit value, giving a 4-byte body.
cora_status wlan_wfd_build_p2p_ie_ext_listen_time_tlv(cora_private*, const cora_p2p_ie_params* src, UCHAR* dest,
                                                      ULONG room, ULONG* length) {
    if (!attr_args_ok(src, dest, length)) return CORA_STATUS_INVAL;
    UCHAR body[4];
    wr_le16(body, src->ext_listen_period);
    wr_le16(body + 2, src->ext_listen_interval);
    return attr_bytes(dest, room, length, P2P_ATTR_EXT_LISTEN, body, sizeof body);
}

cora_status wlan_wfd_build_p2p_ie_intd_intf_addr_tlv(cora_private*, const cora_p2p_ie_params* src, UCHAR* dest,
                                                     ULONG room, ULONG* length) {
    if (!attr_args_ok(src, dest, length)) return CORA_STATUS_INVAL;
    return attr_bytes(dest, room, length, P2P_ATTR_INTENDED_ADDRESS, src->p2p_intended_address, CORA_MAC_ADDR_LEN);
}

cora_status wlan_wfd_build_p2p_ie_infra_mange_tlv(cora_private*, const cora_p2p_ie_params* src, UCHAR* dest,
                                                  ULONG room, ULONG* length) {
    if (!attr_args_ok(src, dest, length)) return CORA_STATUS_INVAL;
    return attr_bytes(dest, room, length, P2P_ATTR_MANAGEABILITY, &src->manageability, 1);
}

// Entry and channel counts beyond the record's room are cut to it.
cora_status wlan_wfd_build_p2p_ie_chan_list_tlv(cora_private*, const cora_p2p_ie_params* src, UCHAR* dest,
                                                ULONG room, ULONG* length) {
    if (!attr_args_ok(src, dest, length)) return CORA_STATUS_INVAL;
    const ULONG entries = channel_entry_count(src);
    // The body starts with the 3 country bytes. Each entry then adds a class byte, a count byte
    // and its clamped channels. Example: two entries of 3 and 1 channels give 3 + 5 + 3 = 11 body
    // bytes, and *length becomes 14.
    ULONG body = 3;
    for (ULONG i = 0; i < entries; ++i) body += 2 + channel_count(src->channel_entries[i]);
    // The whole size is checked before any body byte is written, so a refusal leaves dest
    // untouched.
    if (!attr_open(dest, room, P2P_ATTR_CHANNEL_LIST, body)) return CORA_STATUS_RESOURCE;
    UCHAR* out = dest + ATTR_HEADER;
    for (ULONG i = 0; i < 3; ++i) *out++ = src->channel_list_country[i];
    for (ULONG i = 0; i < entries; ++i) {
        const cora_p2p_channel_entry& entry = src->channel_entries[i];
        // The count byte written is the clamped one, so it always matches the number of channel
        // bytes that follow it.
        const ULONG n = channel_count(entry);
        *out++ = entry.op_class;
        *out++ = static_cast<UCHAR>(n);
        for (ULONG c = 0; c < n; ++c) *out++ = entry.channels[c];
    }
    *length = ATTR_HEADER + body;
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_wfd_build_p2p_ie_dev_info_tlv(cora_private*, const cora_p2p_ie_params* src, UCHAR* dest,
                                               ULONG room, ULONG* length) {
    if (!attr_args_ok(src, dest, length)) return CORA_STATUS_INVAL;
    UCHAR body[WLAN_P2P_DEVICE_INFO_MAX];
    // The body is staged in a local buffer of WLAN_P2P_DEVICE_INFO_MAX bytes. The returned count
    // is then copied, and attr_bytes checks it against the room.
    const ULONG n = wlan_wfd_put_device_info(body, src, true);
    return attr_bytes(dest, room, length, P2P_ATTR_DEVICE_INFO, body, n);
}

cora_status wlan_wfd_build_p2p_ie_group_id_tlv(cora_private*, const cora_p2p_ie_params* src, UCHAR* dest,
                                               ULONG room, ULONG* length) {
    if (!attr_args_ok(src, dest, length)) return CORA_STATUS_INVAL;
    // An over-long SSID is cut to CORA_MAX_SSID_LEN. A zero SSID length leaves a body of just the
    // group device address.
    const ULONG ssid_len = src->group_ssid_length > CORA_MAX_SSID_LEN ? CORA_MAX_SSID_LEN : src->group_ssid_length;
    UCHAR body[CORA_MAC_ADDR_LEN + CORA_MAX_SSID_LEN];
    for (ULONG i = 0; i < CORA_MAC_ADDR_LEN; ++i) body[i] = src->group_device_address[i];
    for (ULONG i = 0; i < ssid_len; ++i) body[CORA_MAC_ADDR_LEN + i] = src->group_ssid[i];
    return attr_bytes(dest, room, length, P2P_ATTR_GROUP_ID, body, CORA_MAC_ADDR_LEN + ssid_len);
}

cora_status wlan_wfd_build_p2p_ie_interface_tlv(cora_private*, const cora_p2p_ie_params* src, UCHAR* dest,
                                                ULONG room, ULONG* length) {
    if (!attr_args_ok(src, dest, length)) return CORA_STATUS_INVAL;
    // Body layout: the device address, the interface count byte copied as given, then one
    // interface address.
    UCHAR body[2 * CORA_MAC_ADDR_LEN + 1];
    for (ULONG i = 0; i < CORA_MAC_ADDR_LEN; ++i) body[i] = src->interface_device_address[i];
    body[CORA_MAC_ADDR_LEN] = src->interface_count;
    for (ULONG i = 0; i < CORA_MAC_ADDR_LEN; ++i) body[CORA_MAC_ADDR_LEN + 1 + i] = src->interface_address[i];
    return attr_bytes(dest, room, length, P2P_ATTR_INTERFACE, body, sizeof body);
}

cora_status wlan_wfd_build_p2p_ie_oper_chan_tlv(cora_private*, const cora_p2p_ie_params* src, UCHAR* dest,
                                                ULONG room, ULONG* length) {
    if (!attr_args_ok(src, dest, length)) return CORA_STATUS_INVAL;
    const UCHAR body[5] = {src->oper_country[0], src->oper_country[1], src->oper_country[2], src->oper_class,
                           src->oper_channel};
    return attr_bytes(dest, room, length, P2P_ATTR_OPER_CHANNEL, body, sizeof body);
}

// Only a GET builds the element. A SET is refused with CORA_ERROR_UNKNOWN_REQUEST, and any other
// action returns success without doing anything.
cora_status wlan_wfd_p2p_ie_params(cora_adapter* adapter, cora_ioctl_req* request) {
    if (request->action == CORA_ACT_SET) {
        request->status_word = CORA_ERROR_UNKNOWN_REQUEST;
        return CORA_STATUS_INVAL;
    }
    if (request->action != CORA_ACT_GET) return CORA_STATUS_SUCCESS;
    cora_private* priv = req_priv(adapter, request);
    // The parameters sit at the value offset, and the answer is written into their own answer
    // array in the same payload.
    auto* params = reinterpret_cast<cora_p2p_ie_params*>(request->payload + REQ_OFF_VALUE);
    struct step {
        attr_builder build;
        const UCHAR* present;  // null: always written
    };
    // The table's order is the order of the attributes in the answer. A step with a presence flag
    // is skipped when that flag is zero; a step with a null flag always runs.
    const step steps[] = {
        {wlan_wfd_build_p2p_ie_dev_cap_tlv, nullptr},
        {wlan_wfd_build_p2p_ie_dev_id_tlv, nullptr},
        {wlan_wfd_build_p2p_ie_go_intent_tlv, &params->go_intent_present},
        {wlan_wfd_build_p2p_ie_config_timeout_tlv, &params->config_timeout_present},
        {wlan_wfd_build_p2p_ie_listen_chan_tlv, nullptr},
        {wlan_wfd_build_p2p_ie_group_bssid_tlv, &params->group_bssid_present},
        {wlan_wfd_build_p2p_ie_ext_listen_time_tlv, &params->ext_listen_present},
        {wlan_wfd_build_p2p_ie_intd_intf_addr_tlv, nullptr},
        {wlan_wfd_build_p2p_ie_infra_mange_tlv, &params->manageability_present},
        {wlan_wfd_build_p2p_ie_chan_list_tlv, nullptr},
        {wlan_wfd_build_p2p_ie_dev_info_tlv, nullptr},
        {wlan_wfd_build_p2p_ie_group_id_tlv, &params->group_id_present},
        {wlan_wfd_build_p2p_ie_interface_tlv, &params->interface_present},
        {wlan_wfd_build_p2p_ie_oper_chan_tlv, nullptr},
    };
    ULONG total = 0;
    for (const step& s : steps) {
        if (s.present != nullptr && *s.present == 0) continue;
        ULONG written = 0;
        // Each builder gets only the room left after the attributes already written. Because a
        // builder refuses what does not fit, total never exceeds CORA_P2P_IE_ROOM.
        const cora_status ret = s.build(priv, params, params->answer + total, CORA_P2P_IE_ROOM - total, &written);
        if (ret != CORA_STATUS_SUCCESS) {
            PRINTM(CORA_PRINT_ERROR, "P2P attributes do not fit the element\n");
            // On failure, the attributes written so far stay in the answer but answer_length is
            // not updated.
            return ret;
        }
        total += written;
    }
    params->answer_length = static_cast<USHORT>(total);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_wfd_config_params(cora_adapter* adapter, cora_ioctl_req* request) {
    // The host action is taken from the request, and the value at offset 4 is sent with the params
    // command.
    return wlan_queue_request_cmd(adapter, request, HostCmd_CMD_WFD_PARAMS_CONFIG, req_host_action(request),
                                  REQ_OFF_VALUE);
}

cora_status wlan_wfd_mode_config(cora_adapter* adapter, cora_ioctl_req* request) {
    // The mode is the 16-bit value at offset 4. The command is queued whatever the mode, and
    // stop-find first processes the scan results.
    if (req_u16(request, REQ_OFF_VALUE) == WFD_MODE_STOP_FIND) wlan_scan_process_results(req_priv(adapter, request));
    return wlan_queue_request_cmd(adapter, request, HostCmd_CMD_WFD_MODE_CFG, req_host_action(request), REQ_OFF_VALUE);
}

cora_status wlan_wfd_send_action_frame(cora_adapter* adapter, cora_ioctl_req* request) {
    // Only SET sends a frame; any other action returns CORA_STATUS_NOSUPPORT.
    if (request->action != CORA_ACT_SET) return CORA_STATUS_NOSUPPORT;
    const auto* frame = reinterpret_cast<const cora_wfd_action_frame*>(request->payload + REQ_OFF_VALUE);
    // Both lengths are checked against their rooms before anything is queued. The frame's subtype
    // then goes in the command's action argument.
    if (frame->ie_length > CORA_WFD_ACTION_IE_ROOM || frame->group_ssid_length > CORA_MAX_SSID_LEN) {
        PRINTM(CORA_PRINT_ERROR, "Action frame elements or group SSID longer than their room\n");
        request->status_word = CORA_ERROR_BAD_REQUEST;
        return CORA_STATUS_INVAL;
    }
    return wlan_queue_request_cmd(adapter, request, HostCmd_CMD_WFD_ACTION_FRAME, frame->subtype, REQ_OFF_VALUE);
}

cora_status wlan_wfd_go_op_params(cora_adapter* adapter, cora_ioctl_req* request) {
    // Only GET is answered; other actions return CORA_STATUS_NOSUPPORT.
    if (request->action != CORA_ACT_GET) return CORA_STATUS_NOSUPPORT;
    UCHAR* payload = request->payload;
    // The element must lie inside the payload as its own length byte gives it.
    if (request->payload_len < GO_OP_OFF_ELEMENT + 2 ||
        payload[GO_OP_OFF_ELEMENT + 1] > request->payload_len - GO_OP_OFF_ELEMENT - 2) {
        // Example: a 20-byte payload allows an element length byte of at most 2, so a length byte
        // of 3 lands here. A payload shorter than 18 bytes lands here before the length byte is
        // read.
        request->status_word = CORA_ERROR_BAD_REQUEST;
        return CORA_STATUS_INVAL;
    }
    // Parsed into locals: the channel's answer slot overlaps the element.
    UCHAR device[CORA_MAC_ADDR_LEN] = {};
    UCHAR interface_address[CORA_MAC_ADDR_LEN] = {};
    UCHAR channel = 0;
    // The locals start zeroed, so a field the parser does not fill is answered as zeros.
    const int parsed = wlan_parse_p2p_attributes(adapter, payload + GO_OP_OFF_ELEMENT, device, interface_address,
                                                 &channel);
    cora_writer w = req_writer(request);
    w.bytes(GO_OP_OFF_DEVICE, device, CORA_MAC_ADDR_LEN);
    w.bytes(GO_OP_OFF_INTERFACE, interface_address, CORA_MAC_ADDR_LEN);
    w.u8(GO_OP_OFF_CHANNEL, channel);
    // The answer is written and counted even when parsing failed; only the return status tells the
    // caller which case occurred.
    request->bytes_done = GO_OP_BYTES_DONE;
    return parsed == 0 ? CORA_STATUS_SUCCESS : CORA_STATUS_FAILURE;
}

// Takes the scan-table lock for the walk.
cora_status wlan_find_p2p_device(cora_adapter* adapter, cora_ioctl_req* request) {
    // Unlike the other requests here, a non-GET action returns CORA_STATUS_INVAL.
    if (request->action != CORA_ACT_GET) return CORA_STATUS_INVAL;
    cora_reader r = req_reader(request);
    UCHAR id[CORA_MAC_ADDR_LEN];
    // A payload too short to hold the whole ID is handed to req_short_payload with the 11 bytes
    // this request needs.
    if (!r.bytes(PRESENT_OFF_ID, id, CORA_MAC_ADDR_LEN)) return req_short_payload(request, PRESENT_BYTES_DONE);
    PRINTM(CORA_PRINT_INFO, "Searching scan table for P2P Device with Device ID : %02x-%02x-%02x-%02x-%02x-%02x\n",
           id[0], id[1], id[2], id[3], id[4], id[5]);
    UCHAR present = 0;
    // The lock is held for the whole walk so the table and its count stay consistent, and it is
    // released before the answer is written.
    wlan_request_scan_table_lock(adapter);
    const bss_descriptor* table = wlan_scan_table(adapter);
    for (ULONG i = 0; i < adapter->num_in_scan_table; ++i) {
        const bss_descriptor& entry = table[i];
        // An entry matches only when it is marked as P2P and its BSSID equals the ID. The first
        // match ends the walk.
        if (entry.p2p_present == 0 || !wlan_same_mac(adapter, entry.bssid, id)) continue;
        present = 1;
        PRINTM(CORA_PRINT_INFO, "Match found at index: %d\n", static_cast<int>(i));
        break;
    }
    wlan_release_scan_table_lock(adapter);
    // The flag byte at offset 4 is 1 when a match was found and 0 otherwise, including when the
    // scan table is empty.
    req_writer(request).u8(PRESENT_OFF_FLAG, present);
    request->bytes_done = PRESENT_BYTES_DONE;
    return CORA_STATUS_SUCCESS;
}
