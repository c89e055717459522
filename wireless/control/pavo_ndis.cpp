// pavo_ndis: pure translations between NDIS and native 802.11 values and the driver's own codes.
#include "control/pavo_ndis.h"

#include "frame/pavo_log.h"

namespace {

// Shared result for a missing output pointer: it logs and returns CORA_STATUS_INVAL.
cora_status pavo_xlat_null_output() {
    PAVO_LOG_E("Tranlsation routine has invalid output pointer! Returning cstatus= %s\n",
               pavo_cora_status_name(CORA_STATUS_INVAL));
    return CORA_STATUS_INVAL;
}

// Shared result for a value with no table row: it logs the value in hex and returns
// CORA_STATUS_NOSUPPORT.
cora_status pavo_xlat_untranslatable(ULONG value) {
    PAVO_LOG_E("Translation routine could not translate input Type= 0x%08lX.  Returning cstatus= %s\n",
               static_cast<unsigned long>(value), pavo_cora_status_name(CORA_STATUS_NOSUPPORT));
    return CORA_STATUS_NOSUPPORT;
}

// BSS types map to themselves, so the table only serves to refuse values other than 1, 2 and 3.
constexpr pavo_xlat_pair kBssTypes[] = {{1, 1}, {2, 2}, {3, 3}};
// The pairs are not a fixed offset: the left side skips 5, the right side skips 4, and the two
// high-bit values come last, paired with 7 and 8.
constexpr pavo_xlat_pair kAuthAlgos[] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {6, 5}, {7, 6}, {0x8000000A, 7}, {0x80000001, 8}};
// Power-save levels step by 8 on one side and by 1 on the other; a value between steps, such as
// 12, has no row and is refused.
constexpr pavo_xlat_pair kPsLevels[] = {{0, 0}, {8, 1}, {16, 2}, {24, 3}};
// Same shape as the power-save table but without the 8 step, so 8 has no row here.
constexpr pavo_xlat_pair kListenStates[] = {{0, 0}, {16, 1}, {24, 2}};

// One row of a flag table: a single-bit NDIS flag, the single bit it becomes in the driver bitmap,
// and the line logged when the row matches.
struct pavo_xlat_flag {
    ULONG ndis;
    ULONG bitmap;
    const char* text;
};
// The bitmap side is not in NDIS order: NDIS 0x4 becomes 0x8, and the flag 0x00010000 takes bitmap
// bit 0x4.
constexpr pavo_xlat_flag kWolPatterns[] = {
    {0x00000001, 0x1, " [WOL] BITMAP_PATTERN ENABLED \n"},
    {0x00000002, 0x2, " [WOL] MAGIC_PATTERN ENABLED \n"},
    {0x00000004, 0x8, " [WOL] IPV4_TCP_SYN ENABLED \n"},
    {0x00000008, 0x10, " [WOL] IPV6_TCP_SYN ENABLED \n"},
    {0x00000200, 0x20, " [WOL] IPV4_DEST_ADDR_WILDCARD ENABLED \n"},
    {0x00000800, 0x40, " [WOL] IPV6_DEST_ADDR_WILDCARD ENABLED \n"},
    {0x00010000, 0x4, " [WOL] EAPOL_REQUEST_ID_MESSAGE ENABLED \n"},
};
// Offload bitmap bits run from 0x80 to 0x200, clear of every bit the wake-pattern table uses.
constexpr pavo_xlat_flag kOffloads[] = {
    {0x00000001, 0x80, " [PROTOCOL_OFFLOAD]  ARP ENABLED \n"},
    {0x00000002, 0x100, " [PROTOCOL_OFFLOAD]  NS ENABLED \n"},
    {0x00000080, 0x200, " [PROTOCOL_OFFLOAD]  80211_RSN_REKEY ENABLED \n"},
};

// Translates a flag set bit by bit; bits without a row make the result NOSUPPORT and are left out.
template <ULONG N>
cora_status pavo_xlat_flags(const pavo_xlat_flag (&table)[N], ULONG input, bool to_bitmap, ULONG* pout) {
    *pout = 0;
    // An unmatched bit does not stop the loop, so the result keeps every bit that did translate.
    // For example, NDIS pattern flags 0x25 give bitmap 0x9 with NOSUPPORT, because 0x20 has no
    // row.
    cora_status cstatus = CORA_STATUS_SUCCESS;
    for (ULONG bit = 0; bit < 32; ++bit) {
        const ULONG flag = 1u << bit;
        if ((input & flag) == 0) continue;
        bool found = false;
        for (const pavo_xlat_flag& row : table) {
            // Each row is matched against the current bit on the side that to_bitmap picks; each
            // side of each row is a single bit, so a match maps exactly one bit.
            if ((to_bitmap ? row.ndis : row.bitmap) != flag) continue;
            *pout |= to_bitmap ? row.bitmap : row.ndis;
            PAVO_LOG_I("%s", row.text);
            found = true;
        }
        if (!found) {
            cstatus = CORA_STATUS_NOSUPPORT;
            PAVO_LOG_E("Unsupported pattern enable type = %d does not translate.  Returning cstatus= %s\n",
                       static_cast<int>(input), pavo_cora_status_name(cstatus));
        }
    }
    return cstatus;
}

// The wake flag sets name themselves when their output is missing.
template <ULONG N>
cora_status pavo_xlat_flag_set(const char* name, const pavo_xlat_flag (&table)[N], ULONG input, bool to_bitmap,
                               ULONG* pout) {
    // The pointer is checked here because pavo_xlat_flags writes through it before any other step.
    if (pout == nullptr) {
        PAVO_LOG_E("%s: invalid output pointer! Returning cstatus= %s\n", name, pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    return pavo_xlat_flags(table, input, to_bitmap, pout);
}

}  // namespace

cora_status pavo_xlat_pnp_event(LONG ndis_event, LONG* pevent) {
    // Events 0 through 5 pass through unchanged; anything else is refused without writing the
    // output.
    if (ndis_event < 0 || ndis_event > 5) {
        PAVO_LOG_E("pnp event =   %d does not translate.  Returning cstatus= %s\n", static_cast<int>(ndis_event),
                   pavo_cora_status_name(CORA_STATUS_NOSUPPORT));
        return CORA_STATUS_NOSUPPORT;
    }
    *pevent = ndis_event;
    return CORA_STATUS_SUCCESS;
}

namespace {

// Swaps bits 0 and 1; CORA_STATUS_NOSUPPORT for any other bit.
cora_status pavo_swap_auto_config_bits(ULONG bits, ULONG* pswapped) {
    if (pswapped == nullptr) return pavo_xlat_null_output();
    // Bits above the low two are refused before the output is written, and this refusal is not
    // logged.
    if ((bits & ~0x3UL) != 0) return CORA_STATUS_NOSUPPORT;
    *pswapped = ((bits & 0x1) << 1) | ((bits & 0x2) >> 1);
    return CORA_STATUS_SUCCESS;
}

}  // namespace

cora_status pavo_xlat_auto_config_ndis_to_mib(ULONG ndis_bits, ULONG* pmib_bits) {
    return pavo_swap_auto_config_bits(ndis_bits, pmib_bits);
}

cora_status pavo_xlat_auto_config_mib_to_ndis(ULONG mib_bits, ULONG* pndis_bits) {
    return pavo_swap_auto_config_bits(mib_bits, pndis_bits);
}

cora_status pavo_xlat_bss_type_ndis_to_mib(ULONG ndis_type, ULONG* pmib_type) {
    if (pmib_type == nullptr) return pavo_xlat_null_output();
    return pavo_xlat_lookup(kBssTypes, ndis_type, true, pmib_type) ? CORA_STATUS_SUCCESS
                                                                     : pavo_xlat_untranslatable(ndis_type);
}

cora_status pavo_xlat_bss_type_mib_to_ndis(ULONG mib_type, ULONG* pndis_type) {
    if (pndis_type == nullptr) return pavo_xlat_null_output();
    return pavo_xlat_lookup(kBssTypes, mib_type, false, pndis_type) ? CORA_STATUS_SUCCESS
                                                                      : pavo_xlat_untranslatable(mib_type);
}

cora_status pavo_xlat_auth_algo_ndis_to_mib(ULONG ndis_algo, ULONG* pmib_algo) {
    if (!pavo_xlat_lookup(kAuthAlgos, ndis_algo, true, pmib_algo)) {
        PAVO_LOG_E("auth Algorithm= %d does not translate.  Returning cstatus= %s\n", static_cast<int>(ndis_algo),
                   pavo_cora_status_name(CORA_STATUS_NOSUPPORT));
        return CORA_STATUS_NOSUPPORT;
    }
    // Only this one high-bit algorithm gets an extra log line; every other successful translation
    // is silent.
    if (ndis_algo == 0x8000000A) PAVO_LOG_I("0:xlate auth algo ndis->mib from %x to %x,\n", ndis_algo, *pmib_algo);
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_xlat_auth_algo_mib_to_ndis(ULONG mib_algo, ULONG* pndis_algo) {
    if (!pavo_xlat_lookup(kAuthAlgos, mib_algo, false, pndis_algo)) {
        PAVO_LOG_E("Auth Algorithm= %d does not translate.  Returning cstatus= %s\n", static_cast<int>(mib_algo),
                   pavo_cora_status_name(CORA_STATUS_NOSUPPORT));
        return CORA_STATUS_NOSUPPORT;
    }
    if (*pndis_algo == 0x8000000A) PAVO_LOG_I("1:xlate auth algo mib->ndis %x to %x,\n", mib_algo, *pndis_algo);
    return CORA_STATUS_SUCCESS;
}

// Gives a one-bit band value per PHY type, and type 3 splits on the channel: channel 6 gives 0x08
// and channel 36 gives 0x10. For an unknown type the output still receives the type itself,
// alongside CORA_STATUS_NOSUPPORT.
cora_status pavo_xlat_cipher_key_class(ULONG phy_type, ULONG channel, ULONG* pband) {
    switch (phy_type) {
        case 0: *pband = 0x01; return CORA_STATUS_SUCCESS;
        case 1: *pband = 0x02; return CORA_STATUS_SUCCESS;
        case 2: *pband = 0x04; return CORA_STATUS_SUCCESS;
        case 3: *pband = channel > 14 ? 0x10 : 0x08; return CORA_STATUS_SUCCESS;
        default: *pband = phy_type; return CORA_STATUS_NOSUPPORT;
    }
}

cora_status pavo_xlat_ps_level_ndis_to_mib(ULONG ndis_level, ULONG* pmib_level) {
    if (pmib_level == nullptr) return pavo_xlat_null_output();
    return pavo_xlat_lookup(kPsLevels, ndis_level, true, pmib_level) ? CORA_STATUS_SUCCESS
                                                                       : pavo_xlat_untranslatable(ndis_level);
}

cora_status pavo_xlat_ps_level_mib_to_ndis(ULONG mib_level, ULONG* pndis_level) {
    if (pndis_level == nullptr) return pavo_xlat_null_output();
    return pavo_xlat_lookup(kPsLevels, mib_level, false, pndis_level) ? CORA_STATUS_SUCCESS
                                                                        : pavo_xlat_untranslatable(mib_level);
}

cora_status pavo_copy_ssid_record(pavo_ssid_record input, pavo_ssid_record* poutput) {
    if (poutput == nullptr) return pavo_xlat_null_output();
    *poutput = pavo_ssid_record{};
    // Lengths above PAVO_SSID_MAX are cut to it; a zero length copies nothing and still succeeds
    // with an empty record.
    const ULONG length = input.length < PAVO_SSID_MAX ? input.length : PAVO_SSID_MAX;
    poutput->length = length;
    if (length != 0) __builtin_memcpy(poutput->ssid, input.ssid, length);
    return CORA_STATUS_SUCCESS;
}

// Forwards unchanged to pavo_copy_ssid_record.
cora_status pavo_copy_ssid_record_2(pavo_ssid_record input, pavo_ssid_record* poutput) {
    return pavo_copy_ssid_record(input, poutput);
}

cora_status pavo_xlat_wake_reason(ULONG wake_bitmap, ULONG* preason) {
    if (preason == nullptr) return pavo_xlat_null_output();
    *preason = 0;
    // Only single known bits match: any of the low seven bits gives reason 0x0001, while a
    // combination such as 0x3 falls to the default, which logs but still returns success with
    // reason 0.
    switch (wake_bitmap) {
        case 0x1: case 0x2: case 0x4: case 0x8: case 0x10: case 0x20: case 0x40: *preason = 0x0001; break;
        case 0x400: *preason = 0x1001; break;
        case 0x800: *preason = 0x1002; break;
        case 0x1000: *preason = 0x1000; break;
        case 0x2000: *preason = 0x1003; break;
        default: PAVO_LOG_E("unknown wake up reason...\n"); break;
    }
    return CORA_STATUS_SUCCESS;
}

cora_status xlat_wowlan_patterns_ndis_data_type(ULONG ndis_flags, ULONG* pbitmap) {
    return pavo_xlat_flag_set("xlat_wowlan_patterns_ndis_data_type", kWolPatterns, ndis_flags, true, pbitmap);
}

cora_status xlat_wowlan_patterns_mib_data_type(ULONG bitmap, ULONG* pndis_flags) {
    return pavo_xlat_flag_set("xlat_wowlan_patterns_mib_data_type", kWolPatterns, bitmap, false, pndis_flags);
}

cora_status xlat_wowlan_offload_ndis_data_type(ULONG ndis_flags, ULONG* pbitmap) {
    return pavo_xlat_flag_set("xlat_wowlan_offload_ndis_data_type", kOffloads, ndis_flags, true, pbitmap);
}

cora_status xlat_wowlan_offload_mib_data_type(ULONG bitmap, ULONG* pndis_flags) {
    return pavo_xlat_flag_set("xlat_wowlan_offload_mib_data_type", kOffloads, bitmap, false, pndis_flags);
}

cora_status pavo_xlat_wol_packet_type(ULONG packet_type, ULONG* pbit) {
    // Indexed by packet type. Type 0 maps to no bit yet succeeds, and types 1 to 5 give bits from
    // the bitmap side of the wake-pattern table; type 3, for example, gives 0x8.
    constexpr ULONG kBits[] = {0, 0x1, 0x2, 0x8, 0x10, 0x4};
    if (packet_type >= sizeof(kBits) / sizeof(kBits[0])) {
        PAVO_LOG_I("unsupported NDIS PM WoL packat type %d...\n  ", static_cast<int>(packet_type));
        return CORA_STATUS_NOSUPPORT;
    }
    *pbit = kBits[packet_type];
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_xlat_wps_config_methods(USHORT ndis_methods, USHORT* pmethods) {
    if (pmethods == nullptr) return CORA_STATUS_INVAL;
    *pmethods = static_cast<USHORT>(ndis_methods & (0x0008 | 0x0080 | 0x0100));
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_xlat_listen_state_mib_to_ndis(ULONG mib_mode, ULONG* pndis_state) {
    // The listen-state pair returns CORA_STATUS_INVAL or CORA_STATUS_NOSUPPORT without logging,
    // unlike the other table lookups in this file.
    if (pndis_state == nullptr) return CORA_STATUS_INVAL;
    return pavo_xlat_lookup(kListenStates, mib_mode, false, pndis_state) ? CORA_STATUS_SUCCESS : CORA_STATUS_NOSUPPORT;
}

cora_status pavo_xlat_listen_state_ndis_to_mib(ULONG ndis_state, ULONG* pmib_mode) {
    if (pmib_mode == nullptr) return CORA_STATUS_INVAL;
    return pavo_xlat_lookup(kListenStates, ndis_state, true, pmib_mode) ? CORA_STATUS_SUCCESS : CORA_STATUS_NOSUPPORT;
}
