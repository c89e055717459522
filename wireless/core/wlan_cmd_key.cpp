// Key and rekey-offload commands of the station role: the key parameter TLVs and what their answers leave behind.
#include "cora_internal.h"
#include "wlan_sta.h"

namespace {

// Type codes of the two TLVs written here: the key parameter TLV, and the station address TLV that
// follows a single key.
constexpr USHORT TLV_TYPE_KEY_PARAM = 0x0100;
constexpr USHORT TLV_TYPE_STA_MAC = 0x0120;

constexpr USHORT KEY_TYPE_WEP = 0;
constexpr USHORT KEY_TYPE_TKIP = 1;
constexpr USHORT KEY_TYPE_AES = 2;
constexpr USHORT KEY_TYPE_WAPI = 3;
constexpr USHORT KEY_TYPE_BIP = 4;

constexpr USHORT KEY_INFO_GROUP = 0x0001;
constexpr USHORT KEY_INFO_PAIRWISE = 0x0002;
constexpr USHORT KEY_INFO_ENABLED = 0x0004;
// For WEP, adding sets enabled, pairwise and group (0x0007), while removing keeps pairwise and
// group without enabled (0x0003).
constexpr USHORT KEY_INFO_WEP_ADD = KEY_INFO_ENABLED | KEY_INFO_PAIRWISE | KEY_INFO_GROUP;
constexpr USHORT KEY_INFO_WEP_REMOVE = KEY_INFO_PAIRWISE | KEY_INFO_GROUP;

// The 16-bit action sits right behind the host command header, and the TLVs begin two bytes after
// it.
constexpr ULONG KEY_OFF_ACTION = HOST_CMD_HEADER_SIZE;       // 8
constexpr ULONG KEY_OFF_TLV = HOST_CMD_HEADER_SIZE + 2;      // 10
// A GET carries nothing beyond the header and the action.
constexpr USHORT KEY_GET_SIZE = 10;
constexpr ULONG WEP_AREA = 240;                               // zeroed behind the action for the WEP form
constexpr ULONG OTHER_AREA = 60;                              // and for the single-key form
constexpr ULONG WEP_TLV_FIXED = 8;                            // type, info, length, index, default flag
constexpr ULONG KEY_TLV_FIXED = 6;                            // type, info, length
// The WAPI TLV's length counts its 8 fixed bytes (key type, info, key length, index, flag) and the
// 48 bytes of material and packet number behind them. The command ends where the packet number
// ends: 10 + 12 + 48 = 70.
constexpr USHORT WAPI_TLV_LEN = 56;
constexpr USHORT WAPI_KEY_LEN = 50;
constexpr USHORT WAPI_CMD_SIZE = 70;
constexpr ULONG WEP40_LEN = 5;
constexpr ULONG WEP104_LEN = 13;
constexpr ULONG AES_LEN = 16;
constexpr ULONG TKIP_LEN = 32;

// Response fields.
constexpr ULONG KEY_RESP_OFF_INFO = 16;
// In a GET answer the key info is read at 16, the key length at 18 and the key bytes from 20 on.
constexpr ULONG KEY_RESP_OFF_LEN = 18;
constexpr ULONG KEY_RESP_OFF_MATERIAL = 20;

// Rekey offload: the command and the request record (key, key, replay counter) behind the request's first 8 bytes.
constexpr USHORT REKEY_SIZE = 50;
constexpr USHORT REKEY_ACT_SET = 1;
constexpr ULONG REKEY_KEY_SIZE = 16;
// 16 + 16 + 8 = 40 bytes. Placed at offset 10, the record fills the 50-byte command exactly, and
// the replay counter's two halves land at 10 + 32 = 42 and 46 of the answer, the offsets read back
// below.
constexpr ULONG REKEY_RECORD_SIZE = 2 * REKEY_KEY_SIZE + 8;
constexpr ULONG REKEY_RESP_OFF_LOW = 42;
constexpr ULONG REKEY_RESP_OFF_HIGH = 46;
// In the request the counter lies behind the first 8 bytes and both keys, at 8 + 32 = 40.
constexpr ULONG REKEY_REQ_OFF_REPLAY = 8 + 2 * REKEY_KEY_SIZE;

bool is_wep_length(ULONG length) { return length == WEP40_LEN || length == WEP104_LEN; }

}  // namespace

// Unpacks the 80-byte little-endian key record: four u32 fields at 0 to 12, key material from 16,
// station address from 48, WAPI flag at 56, packet number from 60 and group flag at 76. Bytes 54
// and 55 are skipped. wlan_encrypt_key_write produces the same layout.
void wlan_encrypt_key_read(const UCHAR* bytes, cora_encrypt_key* key) {
    key->key_disable = rd_le32(bytes + 0);
    key->key_index = rd_le32(bytes + 4);
    key->is_current_wep_key = rd_le32(bytes + 8);
    key->key_len = rd_le32(bytes + 12);
    for (ULONG i = 0; i < ENCRYPT_KEY_MATERIAL_SIZE; ++i) key->key_material[i] = bytes[16 + i];
    for (ULONG i = 0; i < CORA_MAC_ADDR_LEN; ++i) key->mac_addr[i] = bytes[48 + i];
    key->is_wapi_key = rd_le32(bytes + 56);
    for (ULONG i = 0; i < ENCRYPT_KEY_PN_SIZE; ++i) key->pn[i] = bytes[60 + i];
    key->is_group_key = rd_le32(bytes + 76);
}

void wlan_encrypt_key_write(const cora_encrypt_key* key, UCHAR* bytes) {
    wr_le32(bytes + 0, key->key_disable);
    wr_le32(bytes + 4, key->key_index);
    wr_le32(bytes + 8, key->is_current_wep_key);
    wr_le32(bytes + 12, key->key_len);
    for (ULONG i = 0; i < ENCRYPT_KEY_MATERIAL_SIZE; ++i) bytes[16 + i] = key->key_material[i];
    for (ULONG i = 0; i < CORA_MAC_ADDR_LEN; ++i) bytes[48 + i] = key->mac_addr[i];
    // The two gap bytes between the address and the WAPI flag are zeroed, so the written record
    // carries no leftover bytes there.
    bytes[54] = 0;
    bytes[55] = 0;
    wr_le32(bytes + 56, key->is_wapi_key);
    for (ULONG i = 0; i < ENCRYPT_KEY_PN_SIZE; ++i) bytes[60 + i] = key->pn[i];
    wr_le32(bytes + 76, key->is_group_key);
}

// One TLV per stored WEP key at *tlv; *size grows by each TLV. A stored length other than 0, 5 or 13 stops the
// walk with -1 (slots handled before it stay handled).
int wlan_set_keyparamset_wep(cora_private* priv, UCHAR* tlv, USHORT* size, ULONG add) {
    cora_role_state& role = priv->role;
    // Only the low 14 bits of the current index are compared with the slot number, so only the
    // slot matching them is flagged as default key.
    const ULONG current = role.wep_key_curr_index & 0x3fff;
    for (ULONG i = 0; i < 4; ++i) {
        cora_wep_key& slot = role.wep_key[i];
        const ULONG length = slot.key_length;
        // Empty slots produce no TLV and leave *size unchanged.
        if (length == 0) continue;
        if (!is_wep_length(length)) {
            PRINTM(CORA_PRINT_ERROR, "key%d Length = %d is incorrect\n", static_cast<int>(i + 1), static_cast<int>(length));
            return -1;
        }
        wr_le16(tlv + 0, TLV_TYPE_KEY_PARAM);
        // The TLV length counts the 8 fixed bytes plus the key, so a 13-byte key gives 21.
        wr_le16(tlv + 2, static_cast<USHORT>(length + WEP_TLV_FIXED));
        wr_le16(tlv + 4, KEY_TYPE_WEP);
        wr_le16(tlv + 6, add != 0 ? KEY_INFO_WEP_ADD : KEY_INFO_WEP_REMOVE);
        wr_le16(tlv + 8, static_cast<USHORT>(length));
        tlv[10] = static_cast<UCHAR>(i);
        tlv[11] = i == current ? 1 : 0;
        // The key bytes are copied before a removal clears the slot below; the other order would
        // send zeros.
        for (ULONG b = 0; b < length; ++b) tlv[12 + b] = slot.key_material[b];
        if (add != 0) {
            PRINTM(CORA_PRINT_INFO, "<< Adding WEP key , key length = %d index = %d\n", static_cast<int>(length),
                   static_cast<int>(i));
        } else {
            PRINTM(CORA_PRINT_INFO, "<< Deleting WEP key, key length = %d index = %d\n", static_cast<int>(length),
                   static_cast<int>(i));
            wlan_memset(priv->adapter, &slot, 0, sizeof slot);
        }
        // Advancing past this TLV puts the next stored key directly behind it.
        const ULONG tlv_size = TLV_HEADER_SIZE + WEP_TLV_FIXED + length;
        tlv += tlv_size;
        *size = static_cast<USHORT>(*size + tlv_size);
    }
    return 0;
}

// Builds the key material command from the 80-byte key record in data_buf. cmd_oid 1 means add and
// any other value builds a removal. Outside GET, one of three forms is chosen in order: all stored
// WEP keys, one WAPI key, or one key followed by a station address TLV.
cora_status wlan_cmd_802_11_key_material(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, ULONG cmd_oid,
                                         void* data_buf) {
    cmd_set_code(cmd_buf, HostCmd_CMD_802_11_KEY_MATERIAL);
    wr_le16(cmd_buf + KEY_OFF_ACTION, cmd_action);
    if (cmd_action == HOST_CMD_ACT_GET) {
        cmd_set_size(cmd_buf, KEY_GET_SIZE);
        return CORA_STATUS_SUCCESS;
    }
    if (data_buf == nullptr) return CORA_STATUS_FAILURE;
    cora_encrypt_key key{};
    wlan_encrypt_key_read(static_cast<const UCHAR*>(data_buf), &key);
    const bool add = cmd_oid == 1;
    UCHAR* tlv = cmd_buf + KEY_OFF_TLV;

    // A non-unicast index with a WEP length rebuilds the TLVs from the four stored WEP slots; the
    // given key's own material is not used here.
    if (key.key_index != KEY_INDEX_UNICAST && is_wep_length(key.key_len)) {
        wlan_memset(priv->adapter, tlv, 0, WEP_AREA);
        // The size counts from the start of the command, so it starts at the 10 bytes before the
        // first TLV. On failure no size is set.
        USHORT size = KEY_OFF_TLV;
        if (wlan_set_keyparamset_wep(priv, tlv, &size, add ? 1 : 0) != 0) return CORA_STATUS_FAILURE;
        cmd_set_size(cmd_buf, size);
        return CORA_STATUS_SUCCESS;
    }

    if (key.is_wapi_key != 0) {
        PRINTM(CORA_PRINT_INFO, "Set WAPI Key\n");
        cora_role_state& role = priv->role;
        // A broadcast station address marks a group key; any other address is pairwise.
        const bool group = cora_is_broadcast_mac(key.mac_addr);
        // This is read before the flag is set below. So the first group key sent while
        // wapi_group_key_set is 0 carries flag 1, and later ones carry 0.
        const UCHAR first_group = role.wapi_group_key_set == 0 ? 1 : 0;
        USHORT info = add ? KEY_INFO_ENABLED : 0;
        if (group) {
            info |= KEY_INFO_GROUP;
            role.wapi_group_key_set = 1;
        } else {
            info |= KEY_INFO_PAIRWISE;
        }
        wr_le16(tlv + 0, TLV_TYPE_KEY_PARAM);
        wr_le16(tlv + 2, WAPI_TLV_LEN);
        wr_le16(tlv + 4, KEY_TYPE_WAPI);
        wr_le16(tlv + 6, info);
        wr_le16(tlv + 8, WAPI_KEY_LEN);
        tlv[10] = static_cast<UCHAR>(key.key_index);
        tlv[11] = first_group;
        for (ULONG i = 0; i < ENCRYPT_KEY_MATERIAL_SIZE; ++i) tlv[12 + i] = key.key_material[i];
        for (ULONG i = 0; i < ENCRYPT_KEY_PN_SIZE; ++i) tlv[12 + ENCRYPT_KEY_MATERIAL_SIZE + i] = key.pn[i];
        cmd_set_size(cmd_buf, WAPI_CMD_SIZE);
        return CORA_STATUS_SUCCESS;
    }

    // The record holds at most 32 key bytes: a longer length would send bytes from beyond it.
    if (key.key_len > ENCRYPT_KEY_MATERIAL_SIZE) {
        PRINTM(CORA_PRINT_ERROR, "Key length is incorrect\n");
        return CORA_STATUS_FAILURE;
    }
    // From here one key TLV plus a station address TLV is built in 60 zeroed bytes.
    wlan_memset(priv->adapter, tlv, 0, OTHER_AREA);
    USHORT type = KEY_TYPE_WEP;
    USHORT info = 0;
    const bool pairwise = (key.key_index & KEY_INDEX_UNICAST) != 0;
    // The length chooses the cipher: 16 bytes means AES and 32 means TKIP.
    if (key.key_len == AES_LEN || key.key_len == TKIP_LEN) {
        const bool aes = key.key_len == AES_LEN;
        type = aes ? KEY_TYPE_AES : KEY_TYPE_TKIP;
        PRINTM(CORA_PRINT_CMD, aes ? "WPA_AES\n" : "WPA_TKIP\n");
        if (aes) PRINTM(CORA_PRINT_INFO, add ? "Setting AES key\n" : "Disabling AES key\n");
        else PRINTM(CORA_PRINT_INFO, add ? "Setting TKIP key\n" : "Disabling TKIP key\n");
        info = add ? KEY_INFO_ENABLED : 0;
        // For a group key the low two index bits go into info bits 14 and 15. Adding group index 2
        // gives 0x0004 | 0x0001 | 0x8000 = 0x8005.
        if (pairwise) info |= KEY_INFO_PAIRWISE;
        else info = static_cast<USHORT>(info | KEY_INFO_GROUP | ((key.key_index & 0x3) << 14));
    } else if (is_wep_length(key.key_len)) {
        // Only an index equal to KEY_INDEX_UNICAST reaches here with a WEP length, since the other
        // WEP case returned above.
        PRINTM(CORA_PRINT_INFO, add ? "Setting WEP key-mapping key\n" : "Disabling WEP key-mapping key\n");
        info = add ? KEY_INFO_WEP_ADD : KEY_INFO_WEP_REMOVE;
    } else if (key.key_index == 4 || key.key_index == 5) {
        PRINTM(CORA_PRINT_INFO, "BIP plumbing\n");
        type = KEY_TYPE_BIP;
    }
    const ULONG length = key.key_len;
    wr_le16(tlv + 0, TLV_TYPE_KEY_PARAM);
    wr_le16(tlv + 4, type);
    wr_le16(tlv + 6, info);
    wr_le16(tlv + 8, static_cast<USHORT>(length));
    ULONG value = KEY_TLV_FIXED;
    // WEP keys carry an index byte of 0 and a default flag of 1, so the fixed part is 8 bytes
    // instead of 6 and their material starts two bytes later.
    if (type == KEY_TYPE_WEP) {
        tlv[10] = 0;
        tlv[11] = 1;
        value = WEP_TLV_FIXED;
    }
    // A removal keeps the length but sends zeros as material.
    for (ULONG i = 0; i < length; ++i) tlv[4 + value + i] = add ? key.key_material[i] : 0;
    wr_le16(tlv + 2, static_cast<USHORT>(value + length));
    // The station address TLV sits directly behind the key material. For a 16-byte AES key that is
    // 6 + 16 = 22 bytes past the key TLV's header.
    UCHAR* mac = tlv + TLV_HEADER_SIZE + value + length;
    wr_le16(mac + 0, TLV_TYPE_STA_MAC);
    wr_le16(mac + 2, CORA_MAC_ADDR_LEN);
    for (ULONG i = 0; i < CORA_MAC_ADDR_LEN; ++i) mac[4 + i] = key.mac_addr[i];
    cmd_set_size(cmd_buf, static_cast<USHORT>(KEY_OFF_TLV + TLV_HEADER_SIZE + value + length + TLV_HEADER_SIZE +
                                              CORA_MAC_ADDR_LEN));
    return CORA_STATUS_SUCCESS;
}

// Applies the answer: a SET whose info has the group bit records that the group key is set, and a
// GET refreshes the stored AES key. An answer too short to hold the action is accepted with no
// change.
cora_status wlan_ret_802_11_key_material(cora_private* priv, UCHAR* resp, cora_ioctl_req*) {
    cora_role_state& role = priv->role;
    const cora_reader r = resp_reader(resp);
    USHORT action = 0;
    if (!r.u16(KEY_OFF_ACTION, &action)) return CORA_STATUS_SUCCESS;
    if (action == HOST_CMD_ACT_SET) {
        USHORT info = 0;
        if (r.u16(KEY_RESP_OFF_INFO, &info) && (info & KEY_INFO_GROUP) != 0) {
            PRINTM(CORA_PRINT_INFO, "key: GTK is set\n");
            role.gtk_set = 1;
            // The port opens only when port_ctrl_mode reads 1; scanning is unblocked in either
            // case.
            if (flag_read(role.port_ctrl_mode) == 1) {
                PRINTM(CORA_PRINT_INFO, "GTK_SET: Open port for WPA/WPA2 h-supp mode\n");
                role.port_open = 1;
            }
            role.scan_block = 0;
        }
    } else if (action == HOST_CMD_ACT_GET) {
        // The old key is cleared first, so an answer without a readable length leaves an empty key
        // of length 0.
        wlan_memset(priv->adapter, role.aes_key, 0, sizeof role.aes_key);
        role.aes_key_len = 0;
        USHORT length = 0;
        if (!r.u16(KEY_RESP_OFF_LEN, &length)) return CORA_STATUS_SUCCESS;
        // The copy is bounded by the reported length, the stored key's capacity and the bytes
        // behind offset 20. If the answer ends 10 bytes past offset 20, at most 10 bytes are
        // copied whatever the length says.
        ULONG count = length < CORA_AES_KEY_SIZE ? length : CORA_AES_KEY_SIZE;
        // Never past the answer's end.
        const ULONG room = r.has(KEY_RESP_OFF_MATERIAL, 0) ? r.len - KEY_RESP_OFF_MATERIAL : 0;
        if (count > room) count = room;
        r.bytes(KEY_RESP_OFF_MATERIAL, role.aes_key, count);
        role.aes_key_len = static_cast<USHORT>(count);
    }
    return CORA_STATUS_SUCCESS;
}

// The size is fixed at 50 for every action. The 40-byte record is zeroed first, so any action but
// a set sends zeros. A set copies the record from the start of data_buf and fails without one.
cora_status wlan_cmd_rsn_rekey_params(cora_private* priv, UCHAR* cmd_buf, USHORT cmd_action, void* data_buf) {
    cmd_set_code(cmd_buf, HostCmd_CMD_RSN_REKEY_PARAMS);
    cmd_set_size(cmd_buf, REKEY_SIZE);
    wr_le16(cmd_buf + KEY_OFF_ACTION, cmd_action);
    wlan_memset(priv->adapter, cmd_buf + KEY_OFF_TLV, 0, REKEY_RECORD_SIZE);
    if (cmd_action == REKEY_ACT_SET) {
        if (data_buf == nullptr) return CORA_STATUS_FAILURE;
        wlan_memcpy(priv->adapter, cmd_buf + KEY_OFF_TLV, data_buf, REKEY_RECORD_SIZE);
    }
    return CORA_STATUS_SUCCESS;
}

// Only answers to GET requests are used. The counter's low and high halves are read at 42 and 46
// and stored at 40 and 44 of the request; if either half cannot be read, the request is left
// untouched.
cora_status wlan_ret_ren_rekey_params(cora_private*, UCHAR* resp, cora_ioctl_req* request) {
    if (request == nullptr || request->action != CORA_ACT_GET) return CORA_STATUS_SUCCESS;
    const cora_reader r = resp_reader(resp);
    ULONG low = 0;
    ULONG high = 0;
    if (!r.u32(REKEY_RESP_OFF_LOW, &low) || !r.u32(REKEY_RESP_OFF_HIGH, &high)) return CORA_STATUS_SUCCESS;
    cora_writer out = req_writer(request);
    out.u32(REKEY_REQ_OFF_REPLAY, low);
    out.u32(REKEY_REQ_OFF_REPLAY + 4, high);
    PRINTM(CORA_PRINT_ERROR, "Cmd resp proto offload replay counter = 0x%x\n", static_cast<unsigned>(low));
    return CORA_STATUS_SUCCESS;
}
