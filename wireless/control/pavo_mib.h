// The per-port MIB: each interface's native 802.11 attributes, their defaults, typed accessors and the PHY list.
#pragma once

#include "control/pavo_ndis.h"
#include "core/cora_status.h"
#include "platform/types.h"

// Only pointers to the adapter and private state cross this interface, so forward declarations are
// enough and the header needs no adapter layout.
struct pavo_adapter;
struct pavo_priv;

// --- records the attributes hold -----------------------------------------------------------------------------------

struct pavo_mib_auth_algo_list {
    // Number of leading slots in algorithms that hold entries; the array has room for 11.
    ULONG count;
    ULONG algorithms[11];
};
struct pavo_mib_cipher_algo_list {
    // Same counted layout as the authentication list, with 10 slots; both the unicast and the
    // multicast cipher attributes (ids 2 and 3) use this record.
    ULONG count;
    ULONG algorithms[10];
};
struct pavo_mib_ssid_list {
    ULONG count;  // at most 1
    // One SSID record is held inline, so a count above 1 has no second slot to read.
    pavo_ssid_record ssid;
};
struct pavo_mib_mac_list {
    ULONG count;  // at most 4
    // Four 6-byte addresses; the desired BSSID list (id 8) and the excluded MAC list (id 23) share
    // this record.
    UCHAR addresses[4][6];
};
struct pavo_mib_phy_id_list {
    ULONG count;
    // Room for four PHY ids, the same bound as PAVO_MIB_MAX_PHYS, for the desired PHY list
    // attribute.
    ULONG phy_ids[4];
};
struct pavo_mib_obss_scan_params {
    // Seven 16-bit values, stored as attribute 32.
    USHORT values[7];
};

// The rate set of NDIS (length and 126 bytes) and the data-rate mapping table of a PHY.
constexpr ULONG PAVO_MIB_MAX_RATES = 126;
struct pavo_mib_rate_set {
    ULONG length;
    UCHAR rates[PAVO_MIB_MAX_RATES];
};
// The 4-byte length plus 126 rate bytes make 130, padded to 132 for ULONG alignment; a change to
// the field types or to PAVO_MIB_MAX_RATES stops compiling until this figure is updated.
static_assert(sizeof(pavo_mib_rate_set) == 132);
// Four bytes per entry; for example, an entry whose value is 108 stands for 108 × 500 kb/s = 54
// Mb/s.
struct pavo_mib_rate_entry {
    UCHAR index;
    UCHAR flags;   // 1: the index is not itself a rate
    USHORT value;  // 500 kb/s units
};
struct pavo_mib_rate_table {
    // One entry per possible rate byte, so the table spans 4 + 126 × 4 = 508 bytes.
    ULONG count;
    pavo_mib_rate_entry entries[PAVO_MIB_MAX_RATES];
};
// MIB PHY types.
constexpr ULONG PAVO_MIB_PHY_HRDSSS = 0;
constexpr ULONG PAVO_MIB_PHY_ERP = 1;
constexpr ULONG PAVO_MIB_PHY_OFDM = 2;
constexpr ULONG PAVO_MIB_PHY_HT = 3;
// One PHY's record: phy_type at offset 0, sw_phy_state at 4, two padding bytes, rate_set at 8 and
// rate_table at 140, making 648 bytes in all, with ULONG at the 4 bytes the assert above implies.
struct pavo_mib_phy_attr {
    ULONG phy_type;
    USHORT sw_phy_state;  // 0 off, 1 on
    pavo_mib_rate_set rate_set;
    pavo_mib_rate_table rate_table;
};
// Bounds the phys array below and has the same value as the slot count of the PHY id list; a full
// list takes 4 + 4 × 648 = 2596 bytes.
constexpr ULONG PAVO_MIB_MAX_PHYS = 4;
struct pavo_mib_phy_list {
    ULONG count;
    pavo_mib_phy_attr phys[PAVO_MIB_MAX_PHYS];
};

// An IE holder's contents as the accessors take them; an empty one clears the holder.
struct pavo_mib_ies {
    PVOID pbuffer;
    ULONG length;
};
struct pavo_mib_assoc_ies {
    PVOID pbuffer;
    ULONG length;
    // Unlike the plain IE form, the association request form carries a 6-byte BSSID next to the
    // buffer and its length.
    UCHAR bssid[6];
};

// A stored ARP offload is one 240-byte entry, and the NS offload record is two of them, 480 bytes.
constexpr ULONG PAVO_MIB_OFFLOAD_ENTRY_SIZE = 240;
constexpr ULONG PAVO_MIB_OFFLOAD_ID_OFFSET = 148;  // the offload id word of a stored protocol offload
// Raw byte sizes of the records the MIB keeps without a field layout: the rekey offload, the NLO
// list, the PMKID list and the group id.
constexpr ULONG PAVO_MIB_REKEY_SIZE = 72;
constexpr ULONG PAVO_MIB_NLO_LIST_SIZE = 592;
constexpr ULONG PAVO_MIB_PMKID_LIST_SIZE = 180;
constexpr ULONG PAVO_MIB_GROUP_ID_SIZE = 44;

// The attributes kept per interface, by id: (name, id, type). Scalars are stored in their type's width.
#define PAVO_MIB_SCALARS(X)                               \
    X(desired_bss_type, 0, ULONG)                         \
    X(current_phy_id, 4, ULONG)                           \
    X(power_save_level, 5, ULONG)                         \
    X(media_streaming_enabled, 6, UCHAR)                  \
    X(hidden_network_enabled, 9, UCHAR)                   \
    X(hardware_phy_state, 10, USHORT)                     \
    X(exclude_unencrypted, 11, UCHAR)                     \
    X(unicast_use_group_enabled, 13, UCHAR)               \
    X(cipher_default_key_id, 14, ULONG)                   \
    X(beacon_period, 15, ULONG)                           \
    X(dtim_period, 16, ULONG)                             \
    X(current_channel, 17, ULONG)                         \
    X(current_frequency, 18, ULONG)                       \
    X(frag_threshold, 19, ULONG)                          \
    X(rts_threshold, 20, ULONG)                           \
    X(auto_config, 21, ULONG)                             \
    X(ibss_join_only, 22, UCHAR)                          \
    X(unreachable_detection_threshold, 28, ULONG)         \
    X(wps_enabled, 29, UCHAR)                             \
    X(auto_power_mgmt_enabled, 30, UCHAR)                 \
    X(wol_pattern_bitmap, 33, ULONG)                      \
    X(wfd_service_discovery_enabled, 38, UCHAR)           \
    X(wfd_client_discoverability_enabled, 39, UCHAR)      \
    X(wfd_concurrent_oper_supported, 40, UCHAR)           \
    X(wfd_infra_mgmt_enabled, 41, UCHAR)                  \
    X(wfd_device_limit_reached, 42, UCHAR)                \
    X(wfd_invitation_procedure_enabled, 43, UCHAR)        \
    X(wfd_persistent_group_enabled, 45, UCHAR)            \
    X(wfd_intra_bss_distribution_supported, 46, UCHAR)    \
    X(wfd_cross_conn_supported, 47, UCHAR)                \
    X(wfd_persistent_reconnect_supported, 48, UCHAR)      \
    X(wfd_group_formation_enabled, 49, UCHAR)             \
    X(wfd_max_group_limit, 50, ULONG)                     \
    X(wfd_in_group_formation, 51, UCHAR)                  \
    X(wfd_listen_mode, 53, ULONG)                         \
    X(nlo_enabled, 55, UCHAR)                             \
    X(wapi_mode, 58, ULONG)

// Sixteen raw bytes kept as attribute 12, with no field layout.
struct pavo_mib_privacy_exemptions {
    UCHAR bytes[16];
};
// One protocol offload as raw bytes; PAVO_MIB_OFFLOAD_ID_OFFSET locates its id word inside these
// 240 bytes.
struct pavo_mib_offload_entry {
    UCHAR bytes[PAVO_MIB_OFFLOAD_ENTRY_SIZE];
};
// Two offload entries side by side, so the NS record has two slots per port.
struct pavo_mib_ns_offload {
    pavo_mib_offload_entry entries[2];
};
struct pavo_mib_rekey_offload {
    UCHAR bytes[PAVO_MIB_REKEY_SIZE];  // byte 0: valid
};
struct pavo_mib_pmkid_list {
    UCHAR bytes[PAVO_MIB_PMKID_LIST_SIZE];
};
struct pavo_mib_group_id {
    UCHAR bytes[PAVO_MIB_GROUP_ID_SIZE];
};

// Record attributes in the same (name, id, type) form as the scalar table. The ids of both tables
// share one number space, no id appears twice, and together the two tables cover every id from 0
// to 33.
#define PAVO_MIB_RECORDS(X)                                          \
    X(auth_algo_list, 1, pavo_mib_auth_algo_list)                    \
    X(unicast_cipher_algo_list, 2, pavo_mib_cipher_algo_list)        \
    X(multicast_cipher_algo_list, 3, pavo_mib_cipher_algo_list)      \
    X(desired_ssid_list, 7, pavo_mib_ssid_list)                      \
    X(desired_bssid_list, 8, pavo_mib_mac_list)                      \
    X(privacy_exemption_list, 12, pavo_mib_privacy_exemptions)       \
    X(excluded_mac_list, 23, pavo_mib_mac_list)                      \
    X(desired_phy_list, 24, pavo_mib_phy_id_list)                    \
    X(arp_offload, 25, pavo_mib_offload_entry)                       \
    X(ns_offload, 26, pavo_mib_ns_offload)                           \
    X(rsn_rekey_offload, 27, pavo_mib_rekey_offload)                 \
    X(pmkid_list, 31, pavo_mib_pmkid_list)                           \
    X(obss_scan_params, 32, pavo_mib_obss_scan_params)               \
    X(wfd_desired_group_id, 52, pavo_mib_group_id)

// --- module life cycle and the generic access ----------------------------------------------------------------------

cora_status pavo_mib_open(pavo_adapter* ppavo);
cora_status pavo_mib_close(pavo_adapter* ppavo);
// The full defaults of the station port and, when present, the micro-AP port (none in manufacturing mode).
cora_status pavo_mib_start_defaults(pavo_adapter* ppavo);
cora_status pavo_mib_set_defaults(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, UCHAR full);
// Copies length bytes between the caller and attribute id of the port's block. A length above the attribute's
// width is refused (CORA_STATUS_INVALID_LENGTH); an id without an attribute copies nothing.
cora_status pavo_mib_get(pavo_adapter* ppavo, ULONG id, PVOID poutput, ULONG length, NDIS_PORT_NUMBER port);
cora_status pavo_mib_set(pavo_adapter* ppavo, ULONG id, const void* pinput, ULONG length, NDIS_PORT_NUMBER port);

// --- the PHY list ----------------------------------------------------------------------------------------------------

cora_status pavo_mib_fill_phy_attributes(pavo_adapter* ppavo, pavo_priv* ppriv);
cora_status pavo_mib_get_phy_for_band(pavo_adapter* ppavo, ULONG band, pavo_mib_phy_attr* pphy);
// Builds a rate table and a rate set for one band in a single call; both output records use the
// 126-entry bound.
cora_status pavo_mib_build_data_rate_table(pavo_adapter* ppavo, ULONG band, pavo_mib_rate_table* ptable,
                                           pavo_mib_rate_set* prate_set);
// These PHY helpers sit outside namespace MIB, unlike the PHY accessors at the end of the file, so
// they are called without the MIB:: prefix.
cora_status reset_phy_operational_rates(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status get_dot11_supported_phy_count(pavo_adapter* ppavo, ULONG* pcount, NDIS_PORT_NUMBER port);
cora_status get_active_phy_count(pavo_adapter* ppavo, ULONG* pcount, NDIS_PORT_NUMBER port);
cora_status set_common_phy_sw_state(pavo_adapter* ppavo, USHORT state, NDIS_PORT_NUMBER port);
cora_status get_phy_type_by_phy_id(pavo_adapter* ppavo, ULONG* ptype, ULONG phy_id, NDIS_PORT_NUMBER port);

// --- translations ----------------------------------------------------------------------------------------------------

cora_status pavo_mib_radio_to_phy_state(UCHAR radio, USHORT* pphy_state);
cora_status pavo_mib_phy_state_to_radio(USHORT phy_state, UCHAR* pradio);
cora_status pavo_mib_bool_to_phy_state(UCHAR value, USHORT* pphy_state);
cora_status pavo_mib_phy_state_to_bool(USHORT phy_state, UCHAR* pvalue);
cora_status pavo_mib_auth_to_cora(ULONG auth_algo, ULONG* pmode);
cora_status pavo_mib_auth_to_cora_key_mgmt(ULONG auth_algo, ULONG cipher, ULONG* pmode);
cora_status pavo_mib_cipher_to_cora(ULONG cipher, ULONG* pmode);
cora_status pavo_mib_auth_to_akm_suite_type(ULONG auth_algo, UCHAR* ptype);
cora_status pavo_mib_cipher_to_oui_suite(ULONG cipher, UCHAR* ptype);
cora_status pavo_suite_type_to_mib_cipher(UCHAR suite_type, ULONG* pcipher);
// The SSID into the core's 36-byte record, cut at 32 bytes; an empty SSID gives CORA_STATUS_INVAL.
cora_status pavo_mib_ssid_to_cora(pavo_ssid_record ssid, pavo_ssid_record* pcora_ssid);
// The broadcast address becomes all zeros (any BSSID).
cora_status pavo_mib_bssid_to_cora(const UCHAR* pbssid, UCHAR* pcora_bssid);

namespace MIB {

// Scalar accessors: the getter writes the stored width (UCHAR, USHORT or ULONG) through poutput,
// while the setter takes every value as a ULONG whatever the attribute's width.
#define PAVO_MIB_DECLARE_SCALAR(name, id, type)                                         \
    cora_status get_dot11_##name(pavo_adapter* ppavo, type* poutput, NDIS_PORT_NUMBER port); \
    cora_status set_dot11_##name(pavo_adapter* ppavo, ULONG value, NDIS_PORT_NUMBER port);
// Record accessors pass the whole record by value, so a setter call copies the full record, for
// example 480 bytes for ns_offload.
#define PAVO_MIB_DECLARE_RECORD(name, id, type)                                         \
    cora_status get_dot11_##name(pavo_adapter* ppavo, type* poutput, NDIS_PORT_NUMBER port); \
    cora_status set_dot11_##name(pavo_adapter* ppavo, type value, NDIS_PORT_NUMBER port);
// Expands both tables into one getter and one setter per attribute inside namespace MIB, for
// example MIB::get_dot11_beacon_period and MIB::set_dot11_ns_offload.
PAVO_MIB_SCALARS(PAVO_MIB_DECLARE_SCALAR)
PAVO_MIB_RECORDS(PAVO_MIB_DECLARE_RECORD)
#undef PAVO_MIB_DECLARE_SCALAR
#undef PAVO_MIB_DECLARE_RECORD

cora_status set_dot11_ns_offlaod(pavo_adapter* ppavo, pavo_mib_ns_offload value, NDIS_PORT_NUMBER port);
// Resets the unicast cipher list to its default without the caller passing a record; the next
// declaration does the same for the multicast list.
cora_status set_dot11_unicast_cipher_algo_list_default(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status set_dot11_multicast_cipher_algo_list_default(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status set_dot11_wfd_device_capability(pavo_adapter* ppavo, ULONG value, NDIS_PORT_NUMBER port);
// The hardware and software wake-on-WLAN attributes are set separately, and
// get_dot11_wol_supported reads them back combined.
cora_status set_dot11_wol_hw_supported(pavo_adapter* ppavo, ULONG value, NDIS_PORT_NUMBER port);
cora_status set_dot11_wol_sw_supported(pavo_adapter* ppavo, ULONG value, NDIS_PORT_NUMBER port);
cora_status set_dot11_nlo_config_state(pavo_adapter* ppavo, ULONG value, NDIS_PORT_NUMBER port);
// 1 when the wake-pattern bitmap is not zero.
cora_status get_dot11_wol_state(pavo_adapter* ppavo, UCHAR* pstate, NDIS_PORT_NUMBER port);
// 1 when both wake-on-WLAN attributes of the port are 1, else 0.
cora_status get_dot11_wol_supported(pavo_adapter* ppavo, UCHAR* psupported, NDIS_PORT_NUMBER port);
// Removal is by offload id rather than by slot, for both the two-entry NS record and the single
// ARP entry.
cora_status remove_dot11_ns_offload(pavo_adapter* ppavo, ULONG offload_id, NDIS_PORT_NUMBER port);
cora_status remove_dot11_arp_offload(pavo_adapter* ppavo, ULONG offload_id, NDIS_PORT_NUMBER port);
// No length travels with the list pointer, in either direction.
cora_status get_dot11_nlo_offload_list(pavo_adapter* ppavo, UCHAR* plist, NDIS_PORT_NUMBER port);
cora_status set_dot11_nlo_offload_list(pavo_adapter* ppavo, const UCHAR* plist, NDIS_PORT_NUMBER port);

// The association request IEs have their own record type, which carries a BSSID beside the bytes,
// so they stay outside the holder list below.
cora_status set_dot11_assoc_request_ies(pavo_adapter* ppavo, const pavo_mib_assoc_ies* pies, NDIS_PORT_NUMBER port);
cora_status get_dot11_assoc_request_ies(pavo_adapter* ppavo, pavo_mib_assoc_ies* pies, NDIS_PORT_NUMBER port);
// The six IE holders that share the pavo_mib_ies form; each one gets a setter and a getter through
// the macro that follows.
#define PAVO_MIB_IE_HOLDERS(X) \
    X(beacon_ies)              \
    X(probe_response_ies)      \
    X(ibss_ies)                \
    X(wfd_beacon_ies)          \
    X(wfd_probe_request_ies)   \
    X(wfd_probe_response_ies)
#define PAVO_MIB_DECLARE_IES(name)                                                                  \
    cora_status set_dot11_##name(pavo_adapter* ppavo, const pavo_mib_ies* pies, NDIS_PORT_NUMBER port); \
    cora_status get_dot11_##name(pavo_adapter* ppavo, pavo_mib_ies* pies, NDIS_PORT_NUMBER port);
// Declares MIB::set_dot11_beacon_ies and MIB::get_dot11_beacon_ies, and the matching pair for each
// of the other five holders.
PAVO_MIB_IE_HOLDERS(PAVO_MIB_DECLARE_IES)
#undef PAVO_MIB_DECLARE_IES

// PHY accessors.
cora_status get_dot11_phy_type_by_band(pavo_adapter* ppavo, ULONG band, ULONG* ptype);
cora_status get_dot11_phy_attributes(pavo_adapter* ppavo, ULONG index, pavo_mib_phy_attr* pphy, NDIS_PORT_NUMBER port);
// Takes a PHY type and gives back an id, the opposite direction of get_phy_type_by_phy_id.
cora_status get_dot11_active_phy_id(pavo_adapter* ppavo, ULONG* pphy_id, ULONG phy_type, NDIS_PORT_NUMBER port);
cora_status get_dot11_current_phy_type(pavo_adapter* ppavo, ULONG* ptype, NDIS_PORT_NUMBER port);
cora_status get_dot11_operational_rate_set(pavo_adapter* ppavo, pavo_mib_rate_set* pset, NDIS_PORT_NUMBER port);
// The operational rate set is passed by value, 132 bytes per call.
cora_status set_dot11_operational_rate_set(pavo_adapter* ppavo, pavo_mib_rate_set set, NDIS_PORT_NUMBER port);
cora_status get_dot11_sw_phy_state(pavo_adapter* ppavo, USHORT* pstate, NDIS_PORT_NUMBER port);
cora_status set_dot11_sw_phy_state(pavo_adapter* ppavo, USHORT state, NDIS_PORT_NUMBER port);

}  // namespace MIB
