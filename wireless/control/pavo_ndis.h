// NDIS value translations: PnP events, BSS types, algorithms, PHY bands, power-save levels, SSIDs, wake flag sets.
#pragma once

#include "core/cora_status.h"
#include "platform/types.h"

// An SSID as NDIS and the MIB carry it: the length, then 32 bytes.
constexpr ULONG PAVO_SSID_MAX = 32;
struct pavo_ssid_record {
    ULONG length;
    UCHAR ssid[PAVO_SSID_MAX];
};
static_assert(sizeof(pavo_ssid_record) == 36);

// One row of a two-way translation table: the NDIS (or native 802.11) value, then the driver's own.
struct pavo_xlat_pair {
    ULONG from;
    ULONG to;
};

// Looks a value up in either column of a pair table (forward: from the NDIS column); the output is written only
// on a hit. Works on its arguments only, at any IRQL.
template <ULONG N>
bool pavo_xlat_lookup(const pavo_xlat_pair (&table)[N], ULONG value, bool forward, ULONG* pout) {
    for (const pavo_xlat_pair& pair : table) {
        if ((forward ? pair.from : pair.to) == value) {
            *pout = forward ? pair.to : pair.from;
            return true;
        }
    }
    return false;
}

cora_status pavo_xlat_pnp_event(LONG ndis_event, LONG* pevent);
cora_status pavo_xlat_bss_type_ndis_to_mib(ULONG ndis_type, ULONG* pmib_type);
cora_status pavo_xlat_bss_type_mib_to_ndis(ULONG mib_type, ULONG* pndis_type);
cora_status pavo_xlat_auth_algo_ndis_to_mib(ULONG ndis_algo, ULONG* pmib_algo);
cora_status pavo_xlat_auth_algo_mib_to_ndis(ULONG mib_algo, ULONG* pndis_algo);
// Auto configuration: NDIS bit 0 PHY and bit 1 MAC, the MIB the two swapped; any other bit does not translate.
cora_status pavo_xlat_auto_config_ndis_to_mib(ULONG ndis_bits, ULONG* pmib_bits);
cora_status pavo_xlat_auto_config_mib_to_ndis(ULONG mib_bits, ULONG* pndis_bits);
// MIB PHY type and channel to the core's band bit.
cora_status pavo_xlat_cipher_key_class(ULONG phy_type, ULONG channel, ULONG* pband);
cora_status pavo_xlat_ps_level_ndis_to_mib(ULONG ndis_level, ULONG* pmib_level);
cora_status pavo_xlat_ps_level_mib_to_ndis(ULONG mib_level, ULONG* pndis_level);
// Zeroes the output, then copies the length and that many bytes; a length above 32 is cut to 32.
cora_status pavo_copy_ssid_record(pavo_ssid_record input, pavo_ssid_record* poutput);
cora_status pavo_copy_ssid_record_2(pavo_ssid_record input, pavo_ssid_record* poutput);
cora_status pavo_xlat_wake_reason(ULONG wake_bitmap, ULONG* preason);
cora_status xlat_wowlan_patterns_ndis_data_type(ULONG ndis_flags, ULONG* pbitmap);
cora_status xlat_wowlan_patterns_mib_data_type(ULONG bitmap, ULONG* pndis_flags);
cora_status xlat_wowlan_offload_ndis_data_type(ULONG ndis_flags, ULONG* pbitmap);
cora_status xlat_wowlan_offload_mib_data_type(ULONG bitmap, ULONG* pndis_flags);
cora_status pavo_xlat_wol_packet_type(ULONG packet_type, ULONG* pbit);
cora_status pavo_xlat_wps_config_methods(USHORT ndis_methods, USHORT* pmethods);
cora_status pavo_xlat_listen_state_mib_to_ndis(ULONG mib_mode, ULONG* pndis_state);
cora_status pavo_xlat_listen_state_ndis_to_mib(ULONG ndis_state, ULONG* pmib_mode);
