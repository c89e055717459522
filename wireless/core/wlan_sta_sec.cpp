// Station security requests: authentication and encryption modes, the IEs of an association, keys and port control.
#include "cora_internal.h"
#include "wlan_sta.h"

namespace {

// Both offsets are 4 because the sub-command id takes the request's first four bytes.
constexpr ULONG SEC_OFF_VALUE = 4;   // the u32 value after the sub-command id
constexpr ULONG SEC_OFF_KEY = 4;     // the key record after the sub-command id
// Eight is the four-byte sub-command id plus the four-byte value. Every plain get or set below
// reports this as the bytes it handled.
constexpr ULONG SEC_BYTES_DONE = 8;
constexpr ULONG WEP_KEY_MAX = 16;    // a WEP slot holds at most 16 key bytes
// wlan_sec_ioctl_encrypt_key routes by this limit. A key_len of 5 or 13 goes to the WEP setter,
// and 14, 16 or 32 goes to the TKIP/AES setter.
constexpr ULONG WEP_LEN_LIMIT = 14;  // below: WEP; from there on: TKIP or AES
constexpr ULONG WPA_KEY_MAX = 32;
// In ad hoc mode a 16-byte key switches ad hoc AES on or off. A get with the unicast index and
// this length returns the stored AES key.
constexpr ULONG ADHOC_AES_LEN = 16;
constexpr ULONG AUTH_MODE_NETWORK_EAP = 0x80;
constexpr USHORT PKT_FILTER_WEP = 0x0008;
constexpr UCHAR ELEM_VENDOR = 0xDD;
constexpr UCHAR ELEM_RSN = 0x30;
constexpr UCHAR ELEM_WAPI = 0x44;
// Each IE setter accepts only lengths strictly below this size.
constexpr ULONG IE_BUF_SIZE = CORA_WPA_IE_SIZE;
constexpr ULONG BSS_MODE_ADHOC = 2;

// Bits of the u32 used by wlan_sec_ioctl_enable_security. The set path tests SEC_OFF_WEP before
// SEC_WEP, and it reads the WPA, WPA2, EXT and WAPI bits only when neither WEP bit is set.
constexpr ULONG SEC_OFF_WEP = 0x01;
constexpr ULONG SEC_WEP = 0x02;
constexpr ULONG SEC_WPA = 0x08;
constexpr ULONG SEC_WPA2 = 0x20;
constexpr ULONG SEC_EXT = 0x40;
constexpr ULONG SEC_WAPI = 0x80;

constexpr UCHAR OUI_WPA[4] = {0x00, 0x50, 0xF2, 0x01};
constexpr UCHAR OUI_WPS[4] = {0x00, 0x50, 0xF2, 0x04};

// Any action other than CORA_ACT_SET is handled as a get.
bool is_set(const cora_ioctl_req* request) { return request->action == CORA_ACT_SET; }

// Writes the value after the sub-command id and reports eight bytes done, so a get needs no
// further work.
cora_status answer_u32(cora_ioctl_req* request, ULONG value) {
    req_writer(request).u32(SEC_OFF_VALUE, value);
    req_set_bytes_done(request, SEC_BYTES_DONE);
    return CORA_STATUS_SUCCESS;
}

// Needs at least 6 bytes: the element id, a length byte, and the four bytes at offsets 2 to 5
// compared with oui. A 5-byte vendor element never matches.
bool vendor_oui(const UCHAR* ie, ULONG length, const UCHAR* oui) {
    if (length < 6 || ie[0] != ELEM_VENDOR) return false;
    for (ULONG i = 0; i < 4; ++i)
        if (ie[2 + i] != oui[i]) return false;
    return true;
}

// True only while the media is connected and the BSS mode is ad hoc. The WEP setter uses it to
// refuse changes to the current key.
bool adhoc_connected(const cora_private* priv) {
    return flag_read(priv->role.media_connected) == 1 && priv->role.bss_mode == BSS_MODE_ADHOC;
}

// Ad hoc AES counts as WPA here, so the key get can answer with the AES key even when both WPA
// flags are clear.
bool any_wpa(const cora_private* priv) {
    return priv->wpa_enabled != 0 || priv->wpa2_enabled != 0 || priv->adhoc_aes_enabled != 0;
}

// The key record of the request: 80 bytes after the sub-command id (the group has checked the payload holds them).
UCHAR* key_record(cora_ioctl_req* request) {
    // Returns null when the payload is shorter than the 4-byte id plus the key record, and every
    // caller then refuses the request with CORA_ERROR_BAD_REQUEST.
    return request->payload_len >= SEC_OFF_KEY + ENCRYPT_KEY_SIZE ? request->payload + SEC_OFF_KEY : nullptr;
}

}  // namespace

// A zero length clears the stored IE and both WPA flags whatever ie points to. Otherwise the IE is
// copied, and its first byte picks the flag.
cora_status wlan_set_wpa_ie_helper(cora_private* priv, const UCHAR* ie, ULONG length) {
    cora_role_state& role = priv->role;
    if (length == 0) {
        wlan_memset(priv->adapter, role.wpa_ie, 0, sizeof role.wpa_ie);
        role.wpa_ie_len = 0;
        PRINTM(CORA_PRINT_INFO, "Reset Wpa_ie_len=%d IE=%#x\n", 0, static_cast<unsigned>(role.wpa_ie[0]));
        priv->wpa_enabled = 0;
        priv->wpa2_enabled = 0;
        return CORA_STATUS_SUCCESS;
    }
    // The stored length is one byte wide: a 256-byte IE could not be told from an empty one.
    if (ie == nullptr || length >= IE_BUF_SIZE) {
        PRINTM(CORA_PRINT_ERROR, "failed to copy, WPA IE is too big \n");
        return CORA_STATUS_FAILURE;
    }
    wlan_memcpy(priv->adapter, role.wpa_ie, ie, length);
    role.wpa_ie_len = static_cast<UCHAR>(length);
    PRINTM(CORA_PRINT_INFO, "Set Wpa_ie_len=%d IE=%#x\n", static_cast<int>(length), static_cast<unsigned>(ie[0]));
    // Both flags are cleared before the first byte is tested, so a new IE replaces the earlier
    // choice. A first byte that is neither vendor nor RSN leaves both clear.
    priv->wpa_enabled = 0;
    priv->wpa2_enabled = 0;
    if (ie[0] == ELEM_VENDOR) {
        priv->wpa_enabled = 1;
    } else if (ie[0] == ELEM_RSN) {
        priv->wpa2_enabled = 1;
        if (role.bss_mode == BSS_MODE_ADHOC) priv->ibss_wpa2_enabled = 1;
    }
    return CORA_STATUS_SUCCESS;
}

// Has the same shape as the WPA setter, but the length lives in priv->wapi_ie_len while the bytes
// live in role.wapi_ie.
cora_status wlan_set_wapi_ie(cora_private* priv, const UCHAR* ie, ULONG length) {
    cora_role_state& role = priv->role;
    if (length == 0) {
        wlan_memset(priv->adapter, role.wapi_ie, 0, sizeof role.wapi_ie);
        priv->wapi_ie_len = 0;
        PRINTM(CORA_PRINT_INFO, "Reset wapi_ie_len=%d IE=%#x\n", 0, static_cast<unsigned>(role.wapi_ie[0]));
        priv->wapi_enabled = 0;
        return CORA_STATUS_SUCCESS;
    }
    if (ie == nullptr || length >= IE_BUF_SIZE) {
        PRINTM(CORA_PRINT_ERROR, "failed to copy, WAPI IE is too big \n");
        return CORA_STATUS_FAILURE;
    }
    wlan_memcpy(priv->adapter, role.wapi_ie, ie, length);
    priv->wapi_ie_len = static_cast<UCHAR>(length);
    PRINTM(CORA_PRINT_INFO, "Set wapi_ie_len=%d IE=%#x\n", static_cast<int>(length), static_cast<unsigned>(ie[0]));
    // WAPI is enabled only when the first byte is the WAPI element id; any other stored IE leaves
    // it off.
    priv->wapi_enabled = ie[0] == ELEM_WAPI ? 1 : 0;
    return CORA_STATUS_SUCCESS;
}

// WPA or RSN IEs go to the WPA setter and WAPI IEs to the WAPI setter. Any other IE is appended to
// gen_ie_buf, so successive calls add up until a zero-length call empties the buffer.
cora_status wlan_set_gen_ie_helper(cora_private* priv, const UCHAR* ie, ULONG length) {
    cora_role_state& role = priv->role;
    if (length == 0) {
        role.gen_ie_buf_len = 0;
        role.wps_session = 0;
        return CORA_STATUS_SUCCESS;
    }
    if (ie == nullptr) return CORA_STATUS_FAILURE;
    // The WPA test needs six bytes, but the RSN test reads only ie[0], so a short RSN IE still
    // reaches the WPA setter.
    if (vendor_oui(ie, length, OUI_WPA) || ie[0] == ELEM_RSN) {
        const cora_status ret = wlan_set_wpa_ie_helper(priv, ie, length);
        // wps_session is cleared even when the WPA setter refuses the IE.
        role.wps_session = 0;
        return ret;
    }
    if (ie[0] == ELEM_WAPI) return wlan_set_wapi_ie(priv, ie, length);
    // The first clause keeps the subtraction from wrapping. The second keeps the appended total
    // below the buffer size, so with nothing held the largest accepted IE is IE_BUF_SIZE minus one
    // bytes.
    if (role.gen_ie_buf_len > IE_BUF_SIZE || length >= IE_BUF_SIZE - role.gen_ie_buf_len) return CORA_STATUS_FAILURE;
    if (vendor_oui(ie, length, OUI_WPS)) {
        role.wps_session = 1;
        PRINTM(CORA_PRINT_INFO, "WPS Session Enabled.\n");
    }
    wlan_memcpy(priv->adapter, role.gen_ie_buf + role.gen_ie_buf_len, ie, length);
    role.gen_ie_buf_len += length;
    return CORA_STATUS_SUCCESS;
}

// A get answers the stored mode. A set stores the u32, and the network EAP mode also drops any
// stored WPA IE and both WPA flags.
cora_status wlan_sec_ioctl_auth_mode(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    if (!is_set(request)) return answer_u32(request, priv->role.auth_mode);
    priv->role.auth_mode = req_u32(request, SEC_OFF_VALUE);
    if (priv->role.auth_mode == AUTH_MODE_NETWORK_EAP) wlan_set_wpa_ie_helper(priv, nullptr, 0);
    req_set_bytes_done(request, SEC_BYTES_DONE);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_sec_ioctl_encrypt_mode(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    if (!is_set(request)) return answer_u32(request, priv->role.encryption_mode);
    priv->role.encryption_mode = req_u32(request, SEC_OFF_VALUE);
    req_set_bytes_done(request, SEC_BYTES_DONE);
    return CORA_STATUS_SUCCESS;
}

// A get reports 1 while a WPA IE is stored. A set of 0 clears it, while a nonzero set changes
// nothing yet still reports success.
cora_status wlan_sec_ioctl_wpa_enable(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    if (!is_set(request)) return answer_u32(request, priv->role.wpa_ie_len != 0 ? 1 : 0);
    if (req_u32(request, SEC_OFF_VALUE) == 0) wlan_set_wpa_ie_helper(priv, nullptr, 0);
    req_set_bytes_done(request, SEC_BYTES_DONE);
    return CORA_STATUS_SUCCESS;
}

cora_status wlan_sec_ioctl_wapi_enable(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    if (!is_set(request)) return answer_u32(request, priv->wapi_ie_len != 0 ? 1 : 0);
    if (req_u32(request, SEC_OFF_VALUE) == 0) wlan_set_wapi_ie(priv, nullptr, 0);
    req_set_bytes_done(request, SEC_BYTES_DONE);
    return CORA_STATUS_SUCCESS;
}

// Takes the bypass queue's lock when it clears the port control.
cora_status wlan_sec_ioctl_port_ctrl_enable(cora_adapter* adapter, cora_ioctl_req* request) {
    // Picks the first interface whose bss_role has bit 0 clear. If no interface qualifies, the
    // request is refused.
    cora_private* priv = nullptr;
    for (ULONG i = 0; i < adapter->interface_count && priv == nullptr; ++i)
        if (adapter->priv[i] != nullptr && (adapter->priv[i]->bss_role & 0x01) == 0) priv = adapter->priv[i];
    if (priv == nullptr) return req_refuse(request, CORA_ERROR_REQUEST_FAILED);
    cora_role_state& role = priv->role;
    if (!is_set(request)) {
        PRINTM(CORA_PRINT_INFO, "port_ctrl: port_ctrl_mode=%d port_open=%d\n", flag_read(role.port_ctrl_mode),
               role.port_open);
        return answer_u32(request, flag_read(role.port_ctrl_mode) != 0 ? 1 : 0);
    }
    // A nonzero value turns port control on and marks the port closed.
    if (req_u32(request, SEC_OFF_VALUE) != 0) {
        flag_write(role.port_ctrl_mode, 1);
        role.port_open = 0;
        return CORA_STATUS_SUCCESS;
    }
    // The bypass queue is cleaned only when the mode was on, so a repeated disable does no
    // cleanup.
    if (flag_read(role.port_ctrl_mode) == 1) {
        flag_write(role.port_ctrl_mode, 0);
        wlan_cleanup_bypass_txq(adapter);
    }
    PRINTM(CORA_PRINT_INFO, "port_ctrl: port_ctrl_mode=%d port_open=%d\n", flag_read(role.port_ctrl_mode),
           role.port_open);
    return CORA_STATUS_SUCCESS;
}

// With both WPA flags clear, a get reports SEC_OFF_WEP for wep_status 1 and SEC_WEP otherwise.
// WAPI is never reported back.
cora_status wlan_sec_ioctl_enable_security(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    cora_role_state& role = priv->role;
    if (!is_set(request)) {
        ULONG value;
        if (priv->wpa_enabled == 0 && priv->wpa2_enabled == 0) {
            value = role.wep_status == 1 ? SEC_OFF_WEP : SEC_WEP;
        } else {
            value = priv->wpa_enabled != 0 ? SEC_WPA : 0;
            if (priv->wpa2_enabled != 0) value |= SEC_WPA2;
            if (role.sec_flag_ext != 0) value |= SEC_EXT;
        }
        return answer_u32(request, value);
    }
    // All flags are cleared first, so each set replaces the whole state. For example, 0x28 enables
    // WPA and WPA2 with wep_status 1, while 0x03 gives only wep_status 1.
    const ULONG value = req_u32(request, SEC_OFF_VALUE);
    role.sec_flag_ext = 0;
    priv->wpa_enabled = 0;
    priv->wpa2_enabled = 0;
    priv->wapi_enabled = 0;
    if ((value & SEC_OFF_WEP) != 0) {
        role.wep_status = 1;
    } else if ((value & SEC_WEP) != 0) {
        role.wep_status = 0;
    } else {
        role.sec_flag_ext = (value & SEC_EXT) != 0 ? 1 : 0;
        priv->wpa_enabled = (value & SEC_WPA) != 0 ? 1 : 0;
        priv->wpa2_enabled = (value & SEC_WPA2) != 0 ? 1 : 0;
        priv->wapi_enabled = (value & SEC_WAPI) != 0 ? 1 : 0;
        role.wep_status = 1;
    }
    req_set_bytes_done(request, SEC_BYTES_DONE);
    return CORA_STATUS_SUCCESS;
}

// The key record after the id is queued as key material with the final argument 1, as the TKIP/AES
// setter does when adding a key.
cora_status wlan_sec_ioctl_set_wapi_key(cora_adapter* adapter, cora_ioctl_req* request) {
    return wlan_queue_request_cmd(adapter, request, HostCmd_CMD_802_11_KEY_MATERIAL, HOST_CMD_ACT_SET, SEC_OFF_KEY, 1);
}

// wep_status 0 marks WEP in use and sets the packet filter bit, and 1 marks it off. The value 2
// records that a key was stored while WEP was off.
cora_status wlan_sec_ioctl_set_wep_key(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    cora_role_state& role = priv->role;
    UCHAR* record = key_record(request);
    if (record == nullptr) return req_refuse(request, CORA_ERROR_BAD_REQUEST);
    cora_encrypt_key key{};
    wlan_encrypt_key_read(record, &key);
    // An out-of-range current index is reset to 0 before it can index the four slots.
    if (role.wep_key_curr_index > 3) role.wep_key_curr_index = 0;
    if (key.key_index != KEY_INDEX_CURRENT && key.key_index != KEY_INDEX_UNICAST && key.key_index > 3) {
        // Only four slots exist.
        PRINTM(CORA_PRINT_ERROR, "Invalid WEP key index %d\n", static_cast<int>(key.key_index));
        return req_refuse(request, CORA_ERROR_BAD_REQUEST);
    }
    // A unicast index reaches no slot, because the branch below skips it. It matters only for a
    // disable request.
    const ULONG index = key.key_index == KEY_INDEX_CURRENT ? role.wep_key_curr_index : key.key_index;

    if (key.key_disable == 1) {
        if (role.wep_status == 0 && adhoc_connected(priv)) {
            PRINTM(CORA_PRINT_ERROR, "Can not disable key in IBSS connected state\n");
            return req_refuse(request, CORA_ERROR_CMD_REJECTED);
        }
        role.wep_status = 1;
    } else if (key.key_index != KEY_INDEX_UNICAST) {
        cora_wep_key& slot = role.wep_key[index];
        // A zero key_len leaves the slot's bytes as they are, so a request can simply make an
        // existing slot current.
        if (key.key_len != 0) {
            if (key.key_len > WEP_KEY_MAX) {
                PRINTM(CORA_PRINT_ERROR, "Key length is incorrect\n");
                return req_refuse(request, CORA_ERROR_BAD_REQUEST);
            }
            wlan_memset(adapter, &slot, 0, sizeof slot);
            slot.key_index = index;
            slot.key_length = key.key_len;
            wlan_memcpy(adapter, slot.key_material, key.key_material, key.key_len);
            // Storing a key while WEP is off moves the status from 1 to 2. While WEP is in use,
            // the status stays 0.
            if (role.wep_status != 0) role.wep_status = 2;
        }
        if (key.is_current_wep_key == 1) {
            if (role.wep_status == 0 && adhoc_connected(priv)) {
                PRINTM(CORA_PRINT_ERROR, "Can not enable key in IBSS connected state\n");
                return req_refuse(request, CORA_ERROR_CMD_REJECTED);
            }
            // Enabling a slot that holds no key is refused before wep_status or the current index
            // change.
            if (slot.key_length == 0) {
                PRINTM(CORA_PRINT_ERROR, "Key not set,so cannot enable it\n");
                return req_refuse(request, CORA_ERROR_CMD_REJECTED);
            }
            role.wep_status = 0;
            role.wep_key_curr_index = static_cast<USHORT>(index);
        }
    }

    // The WEP filter bit follows the status after all the changes above.
    if (role.wep_status == 0) priv->curr_pkt_filter |= PKT_FILTER_WEP;
    else priv->curr_pkt_filter &= static_cast<USHORT>(~PKT_FILTER_WEP);

    // With WEP in use and new key bytes, the MAC control command is prepared first. If that fails,
    // no key material is queued.
    if (role.wep_status == 0 && key.key_len != 0) {
        PRINTM(CORA_PRINT_INFO, "WEP key is being added\n");
        const cora_status ret =
            wlan_prepare_cmd(priv, HostCmd_CMD_MAC_CONTROL, HOST_CMD_ACT_SET, 0, nullptr, &priv->curr_pkt_filter);
        if (ret != CORA_STATUS_SUCCESS) return ret;
        return wlan_queue_request_cmd(adapter, request, HostCmd_CMD_802_11_KEY_MATERIAL, HOST_CMD_ACT_SET, SEC_OFF_KEY,
                                      1);
    }
    // When WEP is off, the key deletion is queued, and the filter update follows only if the queue
    // answered pending. Status 2, or WEP in use without key bytes, returns success with nothing
    // sent.
    if (role.wep_status == 1) {
        PRINTM(CORA_PRINT_INFO, "WEP key is being deleted\n");
        const cora_status ret = wlan_queue_request_cmd(adapter, request, HostCmd_CMD_802_11_KEY_MATERIAL,
                                                       HOST_CMD_ACT_SET, SEC_OFF_KEY, 0);
        if (ret != CORA_STATUS_PENDING) return ret;
        wlan_prepare_cmd(priv, HostCmd_CMD_MAC_CONTROL, HOST_CMD_ACT_SET, 0, nullptr, &priv->curr_pkt_filter);
        return ret;
    }
    return CORA_STATUS_SUCCESS;
}

// Accepts keys of up to 32 bytes. Outside ad hoc mode, key_disable alone decides between removing
// and adding the key.
cora_status wlan_sec_ioctl_set_wpa_key(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    UCHAR* record = key_record(request);
    if (record == nullptr) return req_refuse(request, CORA_ERROR_BAD_REQUEST);
    cora_encrypt_key key{};
    wlan_encrypt_key_read(record, &key);
    if (key.key_len > WPA_KEY_MAX) {
        PRINTM(CORA_PRINT_ERROR, "Key length is incorrect\n");
        return req_refuse(request, CORA_ERROR_BAD_REQUEST);
    }
    bool remove = key.key_disable == 1;
    // In ad hoc mode key_disable is ignored, and only a 16-byte all-zero key removes. Sixteen zero
    // bytes turn ad hoc AES and IBSS WPA2 off and queue a delete; any nonzero byte turns them on
    // and queues an add.
    if (priv->role.bss_mode == BSS_MODE_ADHOC) {
        const bool to_all = wlan_same_mac(adapter, key.mac_addr, CORA_BROADCAST_MAC);
        // A pairwise key for one peer is given the unicast index.
        if (key.is_group_key == 0 && !to_all) key.key_index = KEY_INDEX_UNICAST;
        remove = false;
        if (key.key_len == ADHOC_AES_LEN) {
            bool zero = true;
            for (ULONG i = 0; i < ADHOC_AES_LEN; ++i) zero = zero && key.key_material[i] == 0;
            PRINTM(CORA_PRINT_INFO, zero ? "Adhoc AES Disabled.\n" : "Adhoc AES Enabled.\n");
            priv->adhoc_aes_enabled = zero ? 0 : 1;
            remove = zero;
            PRINTM(CORA_PRINT_INFO, zero ? "IBSS WPA2 Disabled.\n" : "IBSS WPA2 Enabled.\n");
            priv->ibss_wpa2_enabled = zero ? 0 : 1;
        }
        // A key for the broadcast address is stored under the station's own address and marked as
        // a group key.
        if (to_all) {
            wlan_memcpy(adapter, key.mac_addr, priv->curr_addr, CORA_MAC_ADDR_LEN);
            key.is_group_key = 1;
            PRINTM(CORA_PRINT_INFO, "Received GTK.\n");
        }
        // The rewritten fields go back into the request record, because the queued command reads
        // that record from offset 4.
        wlan_encrypt_key_write(&key, record);
    }
    PRINTM(CORA_PRINT_INFO, remove ? "Deleting TKIP/AES key\n" : "Adding TKIP/AES key\n");
    return wlan_queue_request_cmd(adapter, request, HostCmd_CMD_802_11_KEY_MATERIAL, HOST_CMD_ACT_SET, SEC_OFF_KEY,
                                  remove ? 0 : 1);
}

// Answers into the same key record the request brought, so fields not written below keep the
// caller's values.
cora_status wlan_sec_ioctl_get_key(cora_adapter* adapter, cora_ioctl_req* request) {
    cora_private* priv = req_priv(adapter, request);
    cora_role_state& role = priv->role;
    UCHAR* record = key_record(request);
    if (record == nullptr) return req_refuse(request, CORA_ERROR_BAD_REQUEST);
    cora_encrypt_key key{};
    wlan_encrypt_key_read(record, &key);

    // The unicast index with a 16-byte length asks for the ad hoc AES key. It is returned only
    // while ad hoc AES is on and 16 key bytes are stored.
    if (key.key_index == KEY_INDEX_UNICAST && key.key_len == ADHOC_AES_LEN) {
        if (priv->adhoc_aes_enabled != 1 || role.aes_key_len != ADHOC_AES_LEN) {
            PRINTM(CORA_PRINT_ERROR, " ADHOCAES key is not set yet!\n");
            return req_refuse(request, CORA_ERROR_BAD_REQUEST);
        }
        wlan_memcpy(adapter, key.key_material, role.aes_key, ADHOC_AES_LEN);
        wlan_encrypt_key_write(&key, record);
        return CORA_STATUS_SUCCESS;
    }
    if (role.wep_key_curr_index > 3) role.wep_key_curr_index = 0;
    // This is the default answer. The key counts as enabled when wep_status is 0 or 2, or when any
    // WPA mode is on.
    key.key_disable = role.wep_status == 0 || role.wep_status == 2 || any_wpa(priv) ? 0 : 1;

    // The record holds 32 key bytes: a longer stored key is answered cut to them.
    auto answer_aes = [&]() {
        const ULONG length = role.aes_key_len < ENCRYPT_KEY_MATERIAL_SIZE ? role.aes_key_len : ENCRYPT_KEY_MATERIAL_SIZE;
        key.key_disable = 0;
        wlan_memset(adapter, key.key_material, 0, ENCRYPT_KEY_MATERIAL_SIZE);
        wlan_memcpy(adapter, key.key_material, role.aes_key, length);
        key.key_len = length;
    };
    auto answer_wep = [&](const cora_wep_key& slot) {
        // A WEP answer is capped at 16 bytes and carries the slot's own index.
        const ULONG length = slot.key_length < WEP_KEY_MAX ? slot.key_length : WEP_KEY_MAX;
        key.key_index = slot.key_index;
        wlan_memset(adapter, key.key_material, 0, ENCRYPT_KEY_MATERIAL_SIZE);
        wlan_memcpy(adapter, key.key_material, slot.key_material, length);
        key.key_len = length;
    };
    // For the current index, a stored WEP key is answered only while WEP is in use. Otherwise the
    // AES key is answered when any WPA mode is on, and in any other case the key is reported as
    // disabled.
    if (key.key_index == KEY_INDEX_CURRENT) {
        const cora_wep_key& slot = role.wep_key[role.wep_key_curr_index];
        if (slot.key_length != 0 && role.wep_status == 0) answer_wep(slot);
        else if (any_wpa(priv)) answer_aes();
        else key.key_disable = 1;
    } else if (key.key_index <= 3 && role.wep_key[key.key_index].key_length != 0) {
        // An explicit slot from 0 to 3 that holds a key is answered whatever wep_status is, and it
        // keeps the disable flag chosen above.
        answer_wep(role.wep_key[key.key_index]);
    } else {
        // Otherwise only the disable flag is answered, and the key material stays as the caller
        // sent it.
        key.key_disable = any_wpa(priv) ? 0 : 1;
    }
    wlan_encrypt_key_write(&key, record);
    return CORA_STATUS_SUCCESS;
}

// Gets go straight to the key getter. Sets read the WAPI flag and key length from the record at
// offsets 56 and 12. The WAPI flag wins, and a length below 14 selects WEP.
cora_status wlan_sec_ioctl_encrypt_key(cora_adapter* adapter, cora_ioctl_req* request) {
    if (!is_set(request)) return wlan_sec_ioctl_get_key(adapter, request);
    const ULONG is_wapi = req_u32(request, SEC_OFF_KEY + 56);
    const ULONG key_len = req_u32(request, SEC_OFF_KEY + 12);
    if (is_wapi != 0) return wlan_sec_ioctl_set_wapi_key(adapter, request);
    if (key_len < WEP_LEN_LIMIT) return wlan_sec_ioctl_set_wep_key(adapter, request);
    return wlan_sec_ioctl_set_wpa_key(adapter, request);
}
