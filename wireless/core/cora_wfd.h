// Wi-Fi Direct records the OS side fills for the core: the P2P parameter record and the action-frame record.
#pragma once

#include <cstddef>

#include "cora_records.h"

#pragma pack(push, 1)

// A device type: category and sub-category as the OS gives them (little-endian), the OUI as it stands.
struct cora_p2p_device_type {
    USHORT category;
    UCHAR oui[4];
    USHORT sub_category;
};

constexpr ULONG CORA_P2P_MAX_SECONDARY_TYPES = 10;
constexpr ULONG CORA_P2P_MAX_NAME_LEN = 32;
constexpr ULONG CORA_P2P_CHANNEL_ENTRIES = 5;
constexpr ULONG CORA_P2P_CHANNELS_PER_ENTRY = 128;
constexpr ULONG CORA_P2P_IE_ROOM = 258;  // the built element's room up to the end of the request payload

struct cora_p2p_channel_entry {
    UCHAR op_class;
    UCHAR count;
    UCHAR channels[CORA_P2P_CHANNELS_PER_ENTRY];
};

// The P2P parameter record. Its first 300 bytes are the parameter command's record; the P2P element request
// uses it whole, and the core writes the built element into `answer`. A "present" byte of 1 sends its group.
struct cora_p2p_ie_params {
    UCHAR a_present;  // parameter block A
    UCHAR pad0;
    USHORT a_values[2];
    UCHAR b_present;  // parameter B
    UCHAR b_value;
    UCHAR c_present;  // address C
    UCHAR c_address[CORA_MAC_ADDR_LEN];
    UCHAR device_address_present;
    UCHAR device_address[CORA_MAC_ADDR_LEN];
    UCHAR e_present;  // parameter block E
    UCHAR pad1;
    USHORT e_first;
    UCHAR e_middle[4];
    USHORT e_last;
    UCHAR f_present;  // parameter F
    UCHAR pad2;
    USHORT f_value;
    UCHAR go_intent_present;
    UCHAR go_intent;
    UCHAR first_channel_present;
    UCHAR first_channel;
    UCHAR first_channel_spare;
    UCHAR first_channel_class;
    UCHAR first_channel_country[3];
    UCHAR op_channel_present;
    UCHAR op_channel_spare;
    UCHAR op_channel;
    UCHAR op_channel_class;
    UCHAR op_channel_country[3];
    UCHAR j_present;  // address J
    UCHAR j_address[CORA_MAC_ADDR_LEN];
    UCHAR pad3;
    UCHAR ext_listen_present;  // parameter block K of the parameter command
    UCHAR pad4;
    USHORT ext_listen_period;
    USHORT ext_listen_interval;
    UCHAR config_timeout_present;
    UCHAR go_config_timeout;
    UCHAR client_config_timeout;
    UCHAR manageability_present;
    UCHAR manageability;
    UCHAR device_cap_present;
    UCHAR device_cap[6];  // service discovery, client discoverability, concurrent operation, infrastructure
                          // managed, device limit, invitation procedure
    UCHAR group_cap_present;
    UCHAR group_cap[7];  // group owner, persistent group, group limit, intra-BSS distribution, cross connection,
                         // persistent reconnect, group formation
    UCHAR device_info_present;
    UCHAR info_device_address[CORA_MAC_ADDR_LEN];
    UCHAR pad5;
    cora_p2p_device_type primary_type;
    USHORT secondary_count;
    cora_p2p_device_type secondary_types[CORA_P2P_MAX_SECONDARY_TYPES];
    USHORT config_methods;
    USHORT name_length;
    UCHAR name[CORA_P2P_MAX_NAME_LEN];
    UCHAR group_bssid_present;
    UCHAR group_bssid[CORA_MAC_ADDR_LEN];
    UCHAR pad6;
    UCHAR group_id_present;
    UCHAR group_device_address[CORA_MAC_ADDR_LEN];
    UCHAR pad7;
    ULONG group_ssid_length;
    UCHAR group_ssid[CORA_MAX_SSID_LEN];
    UCHAR interface_present;
    UCHAR interface_device_address[CORA_MAC_ADDR_LEN];
    UCHAR interface_count;
    UCHAR interface_address[CORA_MAC_ADDR_LEN];
    UCHAR intended_address_present;
    UCHAR intended_address[CORA_MAC_ADDR_LEN];
    UCHAR pad8;
    UCHAR beacon_period_present;  // parameter M
    UCHAR pad9;
    USHORT beacon_period;
    UCHAR pad10[2];
    // The P2P element form only, from here on.
    UCHAR device_id[CORA_MAC_ADDR_LEN];
    UCHAR listen_country[3];
    UCHAR listen_class;
    UCHAR listen_channel;
    UCHAR channel_list_country[3];
    UCHAR channel_entry_count;
    cora_p2p_channel_entry channel_entries[CORA_P2P_CHANNEL_ENTRIES];
    UCHAR oper_country[3];
    UCHAR oper_class;
    UCHAR oper_channel;
    UCHAR p2p_intended_address[CORA_MAC_ADDR_LEN];
    UCHAR returned[4];
    USHORT answer_length;
    UCHAR answer[CORA_P2P_IE_ROOM];
};

constexpr ULONG CORA_WFD_CONFIG_RECORD_SIZE = 300;
static_assert(offsetof(cora_p2p_ie_params, device_address_present) == 15);
static_assert(offsetof(cora_p2p_ie_params, go_intent_present) == 36);
static_assert(offsetof(cora_p2p_ie_params, op_channel_present) == 45);
static_assert(offsetof(cora_p2p_ie_params, ext_listen_present) == 60);
static_assert(offsetof(cora_p2p_ie_params, device_cap_present) == 71);
static_assert(offsetof(cora_p2p_ie_params, device_info_present) == 86);
static_assert(offsetof(cora_p2p_ie_params, name) == 188);
static_assert(offsetof(cora_p2p_ie_params, group_id_present) == 228);
static_assert(offsetof(cora_p2p_ie_params, intended_address_present) == 286);
static_assert(offsetof(cora_p2p_ie_params, device_id) == CORA_WFD_CONFIG_RECORD_SIZE);
static_assert(offsetof(cora_p2p_ie_params, oper_country) == 965);
static_assert(offsetof(cora_p2p_ie_params, answer_length) == 980);
static_assert(sizeof(cora_p2p_ie_params) == CORA_WFD_PAYLOAD_MIN - 4);

// One P2P public action frame to send: the action-frame command's record.
constexpr ULONG CORA_WFD_ACTION_IE_ROOM = 256;
struct cora_wfd_action_frame {
    UCHAR subtype;
    UCHAR peer_address[CORA_MAC_ADDR_LEN];
    UCHAR dialog_token;
    USHORT send_timeout;
    UCHAR go_intent;
    UCHAR go_config_timeout;
    UCHAR client_config_timeout;
    UCHAR intended_interface_address[CORA_MAC_ADDR_LEN];
    UCHAR reserved0;
    UCHAR device_cap[6];
    UCHAR group_capability;
    UCHAR reserved1;
    UCHAR group_device_address[CORA_MAC_ADDR_LEN];
    UCHAR reserved2[2];
    ULONG group_ssid_length;
    UCHAR group_ssid[CORA_MAX_SSID_LEN];
    UCHAR invitation_flags;
    UCHAR group_bssid[CORA_MAC_ADDR_LEN];
    UCHAR operating_channel;
    UCHAR operating_class;
    UCHAR country[3];
    ULONG ie_length;
    UCHAR ies[CORA_WFD_ACTION_IE_ROOM];
    UCHAR status;
    UCHAR reserved3[3];
};
static_assert(offsetof(cora_wfd_action_frame, group_ssid_length) == 36);
static_assert(offsetof(cora_wfd_action_frame, ie_length) == 84);
static_assert(offsetof(cora_wfd_action_frame, status) == 344);
static_assert(sizeof(cora_wfd_action_frame) == 348);

#pragma pack(pop)

// P2P public action subtypes.
constexpr UCHAR CORA_P2P_GO_NEG_REQUEST = 0;
constexpr UCHAR CORA_P2P_GO_NEG_RESPONSE = 1;
constexpr UCHAR CORA_P2P_GO_NEG_CONFIRM = 2;
constexpr UCHAR CORA_P2P_INVITATION_REQUEST = 3;
constexpr UCHAR CORA_P2P_INVITATION_RESPONSE = 4;
constexpr UCHAR CORA_P2P_PROV_DISC_REQUEST = 7;
constexpr UCHAR CORA_P2P_PROV_DISC_RESPONSE = 8;
