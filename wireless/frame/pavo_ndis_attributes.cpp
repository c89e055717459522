// pavo_ndis_attributes: the native 802.11 and hardware-assist attributes, and the authentication/cipher pair tables.
#include "control/pavo_mib.h"
#include "control/pavo_miniport.h"
#include "control/pavo_private.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis6.h"
#include "platform/dot11.h"
#include "platform/ndis_driver.h"
#include "roles/pavo_wfd.h"

// Everything here runs at PASSIVE inside the initialise handler, before NDIS calls any other handler of the adapter.

namespace {

// Ends every pair table below. A row ends the table only when both its authentication and cipher
// fields hold this value, so the counting loop in pavo_ndis_get_auth_cipher_pairs depends on each
// table closing with such a row.
constexpr ULONG PAVO_PAIR_END = 0xFFFFFFFF;
// The CCKM, WAPI and MFP identifiers are used only as values in the tables below. The WAPI
// authentication and cipher constants share one number but sit in different fields of a pair.
constexpr ULONG PAVO_AUTH_CCKM = TCCX_DOT11_AUTH_ALGO_CCKM;
constexpr ULONG PAVO_AUTH_WAPI = 0x8000000A;
constexpr ULONG PAVO_CIPHER_MFPCCMP = TCCX_DOT11_CIPHER_ALGO_MFPCCMP;
constexpr ULONG PAVO_CIPHER_MFPTKIP = TCCX_DOT11_CIPHER_ALGO_MFPTKIP;
constexpr ULONG PAVO_CIPHER_WAPI = 0x8000000A;

// Short aliases for the standard authentication identifiers, used only in the tables below.
constexpr ULONG OPEN = DOT11_AUTH_ALGO_80211_OPEN;
constexpr ULONG SHARED = DOT11_AUTH_ALGO_80211_SHARED_KEY;
constexpr ULONG WPA = DOT11_AUTH_ALGO_WPA;
constexpr ULONG WPA_PSK = DOT11_AUTH_ALGO_WPA_PSK;
constexpr ULONG RSNA = DOT11_AUTH_ALGO_RSNA;
constexpr ULONG RSNA_PSK = DOT11_AUTH_ALGO_RSNA_PSK;

// The station's infrastructure unicast list: 22 pairs before the end row. pavo_alloc_pairs sizes
// its copy from this count.
constexpr DOT11_AUTH_CIPHER_PAIR PAVO_INFRA_UCAST_PAIRS[] = {
    {OPEN, DOT11_CIPHER_ALGO_NONE},       {OPEN, DOT11_CIPHER_ALGO_WEP40},      {OPEN, DOT11_CIPHER_ALGO_WEP104},
    {OPEN, DOT11_CIPHER_ALGO_WEP},        {SHARED, DOT11_CIPHER_ALGO_WEP40},    {SHARED, DOT11_CIPHER_ALGO_WEP104},
    {SHARED, DOT11_CIPHER_ALGO_WEP},      {WPA, DOT11_CIPHER_ALGO_TKIP},        {WPA, DOT11_CIPHER_ALGO_CCMP},
    {WPA_PSK, DOT11_CIPHER_ALGO_TKIP},    {WPA_PSK, DOT11_CIPHER_ALGO_CCMP},    {RSNA, DOT11_CIPHER_ALGO_TKIP},
    {RSNA, DOT11_CIPHER_ALGO_CCMP},       {RSNA_PSK, DOT11_CIPHER_ALGO_TKIP},   {RSNA_PSK, DOT11_CIPHER_ALGO_CCMP},
    {PAVO_AUTH_CCKM, DOT11_CIPHER_ALGO_TKIP}, {PAVO_AUTH_CCKM, DOT11_CIPHER_ALGO_CCMP},
    {PAVO_AUTH_CCKM, PAVO_CIPHER_MFPCCMP}, {PAVO_AUTH_CCKM, PAVO_CIPHER_MFPTKIP}, {RSNA, PAVO_CIPHER_MFPCCMP},
    {RSNA, PAVO_CIPHER_MFPTKIP},          {PAVO_AUTH_WAPI, PAVO_CIPHER_WAPI},   {PAVO_PAIR_END, PAVO_PAIR_END},
};

// The station's infrastructure multicast list: 18 pairs. It drops the MFP ciphers of the unicast
// list but keeps the WAPI pair.
constexpr DOT11_AUTH_CIPHER_PAIR PAVO_INFRA_MCAST_PAIRS[] = {
    {OPEN, DOT11_CIPHER_ALGO_NONE},       {OPEN, DOT11_CIPHER_ALGO_WEP40},      {OPEN, DOT11_CIPHER_ALGO_WEP104},
    {OPEN, DOT11_CIPHER_ALGO_WEP},        {SHARED, DOT11_CIPHER_ALGO_WEP40},    {SHARED, DOT11_CIPHER_ALGO_WEP104},
    {SHARED, DOT11_CIPHER_ALGO_WEP},      {WPA, DOT11_CIPHER_ALGO_TKIP},        {WPA, DOT11_CIPHER_ALGO_CCMP},
    {WPA_PSK, DOT11_CIPHER_ALGO_TKIP},    {WPA_PSK, DOT11_CIPHER_ALGO_CCMP},    {RSNA, DOT11_CIPHER_ALGO_TKIP},
    {RSNA, DOT11_CIPHER_ALGO_CCMP},       {RSNA_PSK, DOT11_CIPHER_ALGO_TKIP},   {RSNA_PSK, DOT11_CIPHER_ALGO_CCMP},
    {PAVO_AUTH_CCKM, DOT11_CIPHER_ALGO_TKIP}, {PAVO_AUTH_CCKM, DOT11_CIPHER_ALGO_CCMP},
    {PAVO_AUTH_WAPI, PAVO_CIPHER_WAPI},   {PAVO_PAIR_END, PAVO_PAIR_END},
};

// Chosen for infrastructure whenever management is requested, whatever the unicast flag: 4 BIP
// pairs.
constexpr DOT11_AUTH_CIPHER_PAIR PAVO_INFRA_MCAST_MGMT_PAIRS[] = {
    {WPA, DOT11_CIPHER_ALGO_BIP},     {RSNA, DOT11_CIPHER_ALGO_BIP},     {WPA_PSK, DOT11_CIPHER_ALGO_BIP},
    {RSNA_PSK, DOT11_CIPHER_ALGO_BIP}, {PAVO_PAIR_END, PAVO_PAIR_END},
};

// Ad hoc uses this one list (8 pairs) for both unicast and multicast, since the lookup ignores the
// unicast flag for that kind.
constexpr DOT11_AUTH_CIPHER_PAIR PAVO_ADHOC_PAIRS[] = {
    {OPEN, DOT11_CIPHER_ALGO_NONE},    {OPEN, DOT11_CIPHER_ALGO_WEP40},   {OPEN, DOT11_CIPHER_ALGO_WEP104},
    {OPEN, DOT11_CIPHER_ALGO_WEP},     {SHARED, DOT11_CIPHER_ALGO_WEP40}, {SHARED, DOT11_CIPHER_ALGO_WEP104},
    {SHARED, DOT11_CIPHER_ALGO_WEP},   {RSNA_PSK, DOT11_CIPHER_ALGO_CCMP}, {PAVO_PAIR_END, PAVO_PAIR_END},
};

// The access point's only list, 3 pairs. It answers both its unicast and multicast queries.
constexpr DOT11_AUTH_CIPHER_PAIR PAVO_AP_PAIRS[] = {
    {OPEN, DOT11_CIPHER_ALGO_NONE},
    {RSNA_PSK, DOT11_CIPHER_ALGO_TKIP},
    {RSNA_PSK, DOT11_CIPHER_ALGO_CCMP},
    {PAVO_PAIR_END, PAVO_PAIR_END},
};

// Station capability defaults.
constexpr USHORT PAVO_SIZEOF_EXTSTA_CAPABILITY = 44;
// Each size is written as given into the Size field of its NDIS object header. None is computed
// from sizeof of the structure it describes.
constexpr USHORT PAVO_SIZEOF_EXTSTA_ATTRIBUTES = 108;
constexpr USHORT PAVO_SIZEOF_EXTAP_ATTRIBUTES = 56;
constexpr USHORT PAVO_SIZEOF_WFD_ATTRIBUTES = 56;
constexpr USHORT PAVO_SIZEOF_VWIFI_ATTRIBUTES = 24;
constexpr USHORT PAVO_SIZEOF_VWIFI_COMBINATION = 24;
constexpr USHORT PAVO_SIZEOF_NATIVE_80211_ATTRIBUTES = 44;
constexpr USHORT PAVO_SIZEOF_PHY_ATTRIBUTES = 1092;
constexpr USHORT PAVO_SIZEOF_HARDWARE_ASSIST_ATTRIBUTES = 40;
constexpr USHORT PAVO_SIZEOF_RECEIVE_FILTER_CAPABILITIES = 84;
// Copied unchanged into OpModeCapability of the native 802.11 attributes.
constexpr ULONG PAVO_OP_MODE_CAPABILITY = 0x8000007C;
// Written into uMPDUMaxLength of every PHY attribute block.
constexpr ULONG PAVO_MPDU_MAX_LENGTH = 2346;
// Count of interface addresses in the WFD attributes. At six bytes each, this count sizes the
// allocated list, 2 × 6 = 12 bytes.
constexpr ULONG PAVO_WFD_INTERFACE_ADDRESSES = 2;

// Sets only Type, Revision and Size and leaves the rest of the object as it was. Callers clear the
// block before this, or write every other field they need afterwards.
void pavo_header(NDIS_OBJECT_HEADER* pheader, UCHAR type, UCHAR revision, USHORT size) {
    pheader->Type = type;
    pheader->Revision = revision;
    pheader->Size = size;
}

// Clears *pp before allocating, so on failure the caller's pointer is null. The cleanup in
// pavo_ndis_set_native_80211_attributes relies on that. The byte count is sizeof(T) × count, cast
// to ULONG.
template <typename T>
cora_status pavo_alloc_zeroed(T** pp, ULONG count = 1) {
    *pp = nullptr;
    return pavo_alloc_memory(static_cast<ULONG>(sizeof(T) * count), pp, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
}

// Takes the pointer by reference and nulls it after freeing. A second call on the same field is
// then a no-op, so a block freed inside a fill routine is not freed again by the outer cleanup.
template <typename T>
void pavo_free_if(T*& p) {
    if (p != nullptr) pavo_free_memory(p);
    p = nullptr;
}

// Counts a pair list (a query with no buffer must answer CORA_STATUS_NOMEM), allocates and copies it.
cora_status pavo_alloc_pairs(pavo_adapter* ppavo, ULONG kind, BOOLEAN unicast, BOOLEAN station, BOOLEAN management,
                             DOT11_AUTH_CIPHER_PAIR** pppairs, ULONG* pcount) {
    // Starts from zero room with no buffer. A known table then answers CORA_STATUS_NOMEM with the
    // real count. Any other answer, such as CORA_STATUS_INVAL for an unknown kind, becomes
    // CORA_STATUS_FAILURE.
    ULONG count = 0;
    if (pavo_ndis_get_auth_cipher_pairs(ppavo, kind, nullptr, &count, unicast, station, management) !=
        CORA_STATUS_NOMEM) {
        return CORA_STATUS_FAILURE;
    }
    // Allocates exactly the counted entries. For example, infrastructure unicast for the station
    // gives 22 entries. The second call, given that room, copies them.
    cora_status cstatus = pavo_alloc_zeroed(pppairs, count);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    cstatus = pavo_ndis_get_auth_cipher_pairs(ppavo, kind, *pppairs, &count, unicast, station, management);
    // On a failed copy the fresh buffer is freed and nulled. *pcount is written only on success,
    // so the caller's count stays as it was.
    if (cstatus != CORA_STATUS_SUCCESS) {
        pavo_free_if(*pppairs);
        return cstatus;
    }
    *pcount = count;
    return CORA_STATUS_SUCCESS;
}

// Frees only the five pair lists, not the block itself; the caller frees that. It is safe to call
// again, because each freed field is nulled.
void pavo_free_extsta(DOT11_EXTSTA_ATTRIBUTES* pextsta) {
    if (pextsta == nullptr) return;
    pavo_free_if(pextsta->pInfraSupportedUcastAlgoPairs);
    pavo_free_if(pextsta->pInfraSupportedMcastAlgoPairs);
    pavo_free_if(pextsta->pAdhocSupportedUcastAlgoPairs);
    pavo_free_if(pextsta->pAdhocSupportedMcastAlgoPairs);
    pavo_free_if(pextsta->pInfraSupportedMcastMgmtAlgoPairs);
}

// Frees the access point's two pair lists only. The block itself is the caller's to free.
void pavo_free_extap(DOT11_EXTAP_ATTRIBUTES* pextap) {
    if (pextap == nullptr) return;
    pavo_free_if(pextap->pInfraSupportedUcastAlgoPairs);
    pavo_free_if(pextap->pInfraSupportedMcastAlgoPairs);
}

}  // namespace

cora_status pavo_ndis_get_auth_cipher_pairs(pavo_adapter* ppavo, ULONG kind, DOT11_AUTH_CIPHER_PAIR* ppairs,
                                            ULONG* pcount, BOOLEAN unicast, BOOLEAN station, BOOLEAN management) {
    // A buffer with zero room is rejected. A null buffer with zero room is the size query that
    // pavo_alloc_pairs uses.
    if (ppavo == nullptr || pcount == nullptr || (*pcount == 0 && ppairs != nullptr)) return CORA_STATUS_INVAL;
    const DOT11_AUTH_CIPHER_PAIR* ptable = nullptr;
    // Choosing the table: station kind 1 picks unicast or multicast, and management overrides
    // both. Station kind 2 is the single ad hoc table. The access point accepts only kind 1 and
    // ignores the unicast and management flags.
    if (station != FALSE) {
        if (kind == 1) {
            ptable = unicast != FALSE ? PAVO_INFRA_UCAST_PAIRS : PAVO_INFRA_MCAST_PAIRS;
            if (management != FALSE) ptable = PAVO_INFRA_MCAST_MGMT_PAIRS;
        } else if (kind == 2) {
            ptable = PAVO_ADHOC_PAIRS;
        } else {
            return CORA_STATUS_INVAL;
        }
    } else {
        if (kind != 1) return CORA_STATUS_INVAL;
        ptable = PAVO_AP_PAIRS;
    }
    // Counts rows up to the end row, excluding it. For example, the access point table gives 3.
    ULONG count = 0;
    while (ptable[count].AuthAlgoId != PAVO_PAIR_END || ptable[count].CipherAlgoId != PAVO_PAIR_END) ++count;
    // The count is reported even when the room is too small, so a caller can retry with the right
    // size. Nothing is copied in that case.
    const ULONG given = *pcount;
    *pcount = count;
    if (given < count) return CORA_STATUS_NOMEM;
    for (ULONG i = 0; i < count; ++i) ppairs[i] = ptable[i];
    return CORA_STATUS_SUCCESS;
}

// Fills only the list and table sizes and a 44-byte revision-1 header. Other fields are left
// untouched, and the adapter argument is unused. pavo_ndis_fill_extsta_attributes calls this first
// and then overwrites the header.
cora_status pavo_ndis_get_extsta_attributes(pavo_adapter* /*ppavo*/, DOT11_EXTSTA_ATTRIBUTES* pextsta) {
    if (pextsta == nullptr) return CORA_STATUS_INVAL;
    pavo_header(&pextsta->Header, NDIS_OBJECT_TYPE_DEFAULT, 1, PAVO_SIZEOF_EXTSTA_CAPABILITY);
    pextsta->uScanSSIDListSize = 4;
    pextsta->uDesiredBSSIDListSize = 4;
    pextsta->uDesiredSSIDListSize = 1;
    pextsta->uExcludedMacAddressListSize = 4;
    pextsta->uPrivacyExemptionListSize = 1;
    pextsta->uKeyMappingTableSize = 32;
    pextsta->uDefaultKeyTableSize = 4;
    pextsta->uWEPKeyValueMaxLength = 13;
    pextsta->uPMKIDCacheSize = 8;
    pextsta->uMaxNumPerSTADefaultKeyTables = 32;
    return CORA_STATUS_SUCCESS;
}

// A pure mapping of four MIB PHY types. Any other value logs and returns CORA_STATUS_NOSUPPORT and
// leaves *pndis_type unwritten.
cora_status pavo_ndis_xlat_phy_type(ULONG mib_type, ULONG* pndis_type) {
    if (pndis_type == nullptr) {
        PAVO_LOG_E("Invalid output pointer. Returning cstatus= %s\n", pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    switch (mib_type) {
        case PAVO_MIB_PHY_HRDSSS:
            *pndis_type = dot11_phy_type_hrdsss;
            return CORA_STATUS_SUCCESS;
        case PAVO_MIB_PHY_ERP:
            *pndis_type = dot11_phy_type_erp;
            return CORA_STATUS_SUCCESS;
        case PAVO_MIB_PHY_OFDM:
            *pndis_type = dot11_phy_type_ofdm;
            return CORA_STATUS_SUCCESS;
        case PAVO_MIB_PHY_HT:
            *pndis_type = dot11_phy_type_ht;
            return CORA_STATUS_SUCCESS;
        default:
            PAVO_LOG_E("Unsupported phy type!  Returning cstatus= %s\n", pavo_cora_status_name(CORA_STATUS_NOSUPPORT));
            return CORA_STATUS_NOSUPPORT;
    }
}

// Clears the whole block first, so PHY-specific fields not set below stay zero.
cora_status pavo_ndis_fill_phy_attributes(const pavo_mib_phy_attr* pmib, DOT11_PHY_ATTRIBUTES* pphy) {
    if (pphy == nullptr || pmib == nullptr) return CORA_STATUS_INVAL;
    pavo_zero_memory(pphy, sizeof(*pphy));
    pavo_header(&pphy->Header, NDIS_OBJECT_TYPE_DEFAULT, DOT11_PHY_ATTRIBUTES_REVISION_1, PAVO_SIZEOF_PHY_ATTRIBUTES);
    // A failed translation is only logged here. An unknown type still fails at the switch at the
    // end of the function, after the common fields and rates are filled.
    cora_status cstatus = pavo_ndis_xlat_phy_type(pmib->phy_type, &pphy->PhyType);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot translate phy type = %d from pavo [status= %s]\n", static_cast<int>(pmib->phy_type),
                   pavo_cora_status_name(cstatus));
    }
    UCHAR sw_state = 0;
    pavo_mib_phy_state_to_bool(pmib->sw_phy_state, &sw_state);
    pphy->bSoftwarePhyState = sw_state;
    pphy->bCFPollable = FALSE;
    pphy->uMPDUMaxLength = PAVO_MPDU_MAX_LENGTH;
    pphy->TempType = 0;
    pphy->DiversitySupport = 0;
    pphy->uNumberSupportedPowerLevels = 0;
    // The MIB holds at most 126 entries; a larger count is cut there, leaving the zero byte after the last rate.
    const ULONG count = pmib->rate_table.count < DOT11_RATE_SET_MAX_LENGTH ? pmib->rate_table.count
                                                                           : DOT11_RATE_SET_MAX_LENGTH;
    pphy->uNumDataRateMappingEntries = count;
    // Each rate entry is copied into the mapping table. Its index goes into both the transmit and
    // receive rate arrays, so both arrays list the same rates in MIB order.
    for (ULONG i = 0; i < count; ++i) {
        const pavo_mib_rate_entry& entry = pmib->rate_table.entries[i];
        pphy->DataRateMappingEntries[i] = DOT11_DATA_RATE_MAPPING_ENTRY{entry.index, entry.flags, entry.value};
        pphy->SupportedDataRatesValue.ucSupportedTxDataRatesValue[i] = entry.index;
        pphy->SupportedDataRatesValue.ucSupportedRxDataRatesValue[i] = entry.index;
    }
    // Known types return cstatus, which is success, since these are the same cases
    // pavo_ndis_xlat_phy_type accepts. Only the default case changes the result.
    switch (pmib->phy_type) {
        case PAVO_MIB_PHY_HRDSSS:
        case PAVO_MIB_PHY_ERP: {
            // ERP nests its HRDSSS fields inside the ERP attributes. The reference picks that copy
            // for ERP and the plain HRDSSS member otherwise, so both types share the four settings
            // below.
            DOT11_HRDSSS_PHY_ATTRIBUTES& hr = pmib->phy_type == PAVO_MIB_PHY_ERP
                                                  ? pphy->PhySpecificAttributes.ERPAttributes.HRDSSSAttributes
                                                  : pphy->PhySpecificAttributes.HRDSSSAttributes;
            hr.bShortPreambleOptionImplemented = TRUE;
            hr.bPBCCOptionImplemented = FALSE;
            hr.bChannelAgilityPresent = FALSE;
            hr.uHRCCAModeSupported = 2;
            // Only ERP adds its three options after the shared HRDSSS settings.
            if (pmib->phy_type == PAVO_MIB_PHY_ERP) {
                pphy->PhySpecificAttributes.ERPAttributes.bERPPBCCOptionImplemented = FALSE;
                pphy->PhySpecificAttributes.ERPAttributes.bDSSSOFDMOptionImplemented = FALSE;
                pphy->PhySpecificAttributes.ERPAttributes.bShortSlotTimeOptionImplemented = TRUE;
            }
            return cstatus;
        }
        case PAVO_MIB_PHY_OFDM:
            // OFDM sets only this band field. HT sets nothing PHY-specific and only logs.
            pphy->PhySpecificAttributes.OFDMAttributes.uFrequencyBandsSupported = 0xF;
            return cstatus;
        case PAVO_MIB_PHY_HT:
            PAVO_LOG_I("Got Phy Type mib_dot11_phy_type_n !\n");
            return cstatus;
        default:
            PAVO_LOG_E("Got Phy type from[ 0x%X ] we do not recognize!  Returning cstatus= %s\n",
                       static_cast<unsigned>(pmib->phy_type), pavo_cora_status_name(CORA_STATUS_NOSUPPORT));
            return CORA_STATUS_NOSUPPORT;
    }
}

// Clears the block so that all five list pointers start null. On a partial failure,
// pavo_free_extsta then frees only the lists actually allocated.
cora_status pavo_ndis_fill_extsta_attributes(pavo_adapter* ppavo, DOT11_EXTSTA_ATTRIBUTES* pextsta) {
    if (ppavo == nullptr || pextsta == nullptr) return CORA_STATUS_INVAL;
    pavo_zero_memory(pextsta, sizeof(*pextsta));
    // Must run before the header below: it writes its own 44-byte revision-1 header, which is
    // replaced here by the 108-byte revision-3 one.
    pavo_ndis_get_extsta_attributes(ppavo, pextsta);
    pavo_header(&pextsta->Header, NDIS_OBJECT_TYPE_DEFAULT, 3, PAVO_SIZEOF_EXTSTA_ATTRIBUTES);
    pextsta->bStrictlyOrderedServiceClassImplemented = FALSE;
    pextsta->ucSupportedQoSProtocolFlags = 1;
    pextsta->bSafeModeImplemented = FALSE;
    // The five lists are built in order. Each runs only while every earlier one succeeded, so the
    // first failure skips the rest.
    cora_status cstatus = pavo_alloc_pairs(ppavo, 1, TRUE, TRUE, FALSE, &pextsta->pInfraSupportedUcastAlgoPairs,
                                           &pextsta->uInfraNumSupportedUcastAlgoPairs);
    if (cstatus == CORA_STATUS_SUCCESS) {
        cstatus = pavo_alloc_pairs(ppavo, 1, FALSE, TRUE, FALSE, &pextsta->pInfraSupportedMcastAlgoPairs,
                                   &pextsta->uInfraNumSupportedMcastAlgoPairs);
    }
    if (cstatus == CORA_STATUS_SUCCESS) {
        cstatus = pavo_alloc_pairs(ppavo, 2, TRUE, TRUE, FALSE, &pextsta->pAdhocSupportedUcastAlgoPairs,
                                   &pextsta->uAdhocNumSupportedUcastAlgoPairs);
    }
    if (cstatus == CORA_STATUS_SUCCESS) {
        cstatus = pavo_alloc_pairs(ppavo, 2, FALSE, TRUE, FALSE, &pextsta->pAdhocSupportedMcastAlgoPairs,
                                   &pextsta->uAdhocNumSupportedMcastAlgoPairs);
    }
    if (cstatus == CORA_STATUS_SUCCESS) {
        cstatus = pavo_alloc_pairs(ppavo, 1, FALSE, TRUE, TRUE, &pextsta->pInfraSupportedMcastMgmtAlgoPairs,
                                   &pextsta->uInfraNumSupportedMcastMgmtAlgoPairs);
    }
    // On failure the lists built so far are freed and nulled. The auto power-save, offload-list
    // and MFP fields stay zero.
    if (cstatus != CORA_STATUS_SUCCESS) {
        pavo_free_extsta(pextsta);
        return cstatus;
    }
    pextsta->bAutoPowerSaveMode = TRUE;
    pextsta->uMaxNetworkOffloadListSize = 11;
    pextsta->bMFPCapable = TRUE;
    return CORA_STATUS_SUCCESS;
}

// Unlike the station fill, the sizes are set here directly. The two pair lists come from the
// access point table, so both hold the same 3 pairs.
cora_status pavo_ndis_fill_extap_attributes(pavo_adapter* ppavo, DOT11_EXTAP_ATTRIBUTES* pextap) {
    if (ppavo == nullptr || pextap == nullptr) return CORA_STATUS_INVAL;
    pavo_zero_memory(pextap, sizeof(*pextap));
    pavo_header(&pextap->Header, NDIS_OBJECT_TYPE_DEFAULT, 1, PAVO_SIZEOF_EXTAP_ATTRIBUTES);
    pextap->uScanSSIDListSize = 4;
    pextap->uDesiredSSIDListSize = 4;
    pextap->uPrivacyExemptionListSize = 1;
    pextap->uAssociationTableSize = 10;
    pextap->uDefaultKeyTableSize = 4;
    pextap->uWEPKeyValueMaxLength = 13;
    pextap->bStrictlyOrderedServiceClassImplemented = FALSE;
    cora_status cstatus = pavo_alloc_pairs(ppavo, 1, TRUE, FALSE, FALSE, &pextap->pInfraSupportedUcastAlgoPairs,
                                           &pextap->uInfraNumSupportedUcastAlgoPairs);
    if (cstatus == CORA_STATUS_SUCCESS) {
        cstatus = pavo_alloc_pairs(ppavo, 1, FALSE, FALSE, FALSE, &pextap->pInfraSupportedMcastAlgoPairs,
                                   &pextap->uInfraNumSupportedMcastAlgoPairs);
    }
    // Frees whichever of the two lists was built. The returned status is the first failure or
    // success.
    if (cstatus != CORA_STATUS_SUCCESS) pavo_free_extap(pextap);
    return cstatus;
}

// Allocates the block (the adapter is unused) and describes one combination: one infrastructure,
// one soft AP and one WFD group. Only Combinations[0] is written.
cora_status pavo_ndis_alloc_vwifi_attributes(pavo_adapter* /*ppavo*/, DOT11_VWIFI_ATTRIBUTES** ppvwifi) {
    const cora_status cstatus = pavo_alloc_zeroed(ppvwifi);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate memory for the virtual WiFi attribute structures. cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    DOT11_VWIFI_ATTRIBUTES* pvwifi = *ppvwifi;
    pavo_header(&pvwifi->Header, NDIS_OBJECT_TYPE_DEFAULT, 1, PAVO_SIZEOF_VWIFI_ATTRIBUTES);
    pvwifi->uTotalNumOfEntries = 1;
    DOT11_VWIFI_COMBINATION_V3& combination = pvwifi->Combinations[0];
    pavo_header(&combination.Header, NDIS_OBJECT_TYPE_DEFAULT, 3, PAVO_SIZEOF_VWIFI_COMBINATION);
    combination.uNumInfrastructure = 1;
    combination.uNumAdhoc = 0;
    combination.uNumSoftAP = 1;
    combination.uNumVirtualStation = 0;
    combination.uNumWFDGroup = 1;
    return CORA_STATUS_SUCCESS;
}

// Clears the block so that the interface list pointer and its count stay zero if the list
// allocation fails.
cora_status pavo_ndis_fill_wfd_attributes(pavo_adapter* ppavo, DOT11_WFD_ATTRIBUTES* pwfd) {
    if (ppavo == nullptr || pwfd == nullptr) return CORA_STATUS_INVAL;
    pavo_zero_memory(pwfd, sizeof(*pwfd));
    pavo_header(&pwfd->Header, NDIS_OBJECT_TYPE_DEFAULT, 1, PAVO_SIZEOF_WFD_ATTRIBUTES);
    pwfd->uNumConcurrentGORole = 1;
    pwfd->uNumConcurrentClientRole = 1;
    pwfd->WPSVersionsSupported = 2;
    pwfd->bServiceDiscoverySupported = FALSE;
    pwfd->bClientDiscoverabilitySupported = FALSE;
    pwfd->bInfrastructureManagementSupported = FALSE;
    pwfd->uMaxSecondaryDeviceTypeListSize = 4;
    // The device address is filled in before logging, so the log line shows the address reported
    // to NDIS.
    pavo_wfd_get_device_address(ppavo, pwfd->DeviceAddress);
    const UCHAR* mac = pwfd->DeviceAddress;
    PAVO_LOG_I("Indicating WFD Device address: %02x-%02x-%02x-%02x-%02x-%02x\n", mac[0], mac[1], mac[2], mac[3], mac[4],
               mac[5]);
    // The interface address list is a separate allocation. It belongs to the caller, who must free
    // it before freeing the block.
    const cora_status cstatus = pavo_alloc_memory(6 * PAVO_WFD_INTERFACE_ADDRESSES, &pwfd->pInterfaceAddressList,
                                                  TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate memory for the WFD device address. cstatus= %s\n", pavo_cora_status_name(cstatus));
        pwfd->pInterfaceAddressList = nullptr;
        return cstatus;
    }
    // The count is set only after the allocation succeeded, so a failed fill never reports
    // addresses it does not hold.
    pwfd->uInterfaceAddressListCount = PAVO_WFD_INTERFACE_ADDRESSES;
    pavo_wfd_get_interface_address_list(ppavo, PAVO_WFD_INTERFACE_ADDRESSES, pwfd->pInterfaceAddressList);
    pwfd->uDiscoveryFilterListSize = 2;
    pwfd->uGORoleClientTableSize = 4;
    return CORA_STATUS_SUCCESS;
}

// All or nothing: any failed step sets no native attributes, and every block built is freed whatever happened.
// Allocates one attribute block and fills it from the adapter; a failure of either is logged with the block's name.
template <typename T>
cora_status pavo_alloc_and_fill(pavo_adapter* ppavo, T** block, cora_status (*fill)(pavo_adapter*, T*),
                                const char* what) {
    // On a failed fill the block stays allocated and *block keeps pointing at it. The caller frees
    // it with its partial contents, and any lists the fill routine itself built were already freed
    // and nulled by that routine.
    cora_status cstatus = pavo_alloc_zeroed(block);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate memory for the %s attribute structures. cstatus= %s\n", what,
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    cstatus = fill(ppavo, *block);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to get %s attributes.  cstatus= %s\n", what, pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

// All blocks start null so the single cleanup after the do/while(false) can free whatever was
// built, in every exit path.
cora_status pavo_ndis_set_native_80211_attributes(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* pnative = nullptr;
    DOT11_PHY_ATTRIBUTES* pphys = nullptr;
    DOT11_EXTSTA_ATTRIBUTES* pextsta = nullptr;
    DOT11_EXTAP_ATTRIBUTES* pextap = nullptr;
    DOT11_VWIFI_ATTRIBUTES* pvwifi = nullptr;
    DOT11_WFD_ATTRIBUTES* pwfd = nullptr;
    pavo_mib_phy_attr* pmib_phy = nullptr;

    // The first allocation returns directly on failure: nothing else exists yet.
    cora_status cstatus = pavo_alloc_zeroed(&pnative);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate memory for the Native_802_11 attribute structures. cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    pavo_header(&pnative->Header, NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES, 3,
                PAVO_SIZEOF_NATIVE_80211_ATTRIBUTES);
    pnative->OpModeCapability = PAVO_OP_MODE_CAPABILITY;
    // Transmit and receive buffer counts come from the adapter's registry settings.
    pnative->NumOfTXBuffers = ppavo->reg.num_tx_buffer;
    pnative->NumOfRXBuffers = ppavo->reg.num_rx_buffer;
    pnative->MultiDomainCapabilityImplemented = FALSE;

    USHORT hw_state = 0;
    ULONG phy_count = 0;
    do {
        // The hardware PHY state is read once and applied to every PHY entry in the loop below.
        cstatus = MIB::get_dot11_hardware_phy_state(ppavo, &hw_state, 0);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("get_dot11_hardware_phy_state Failed cstatus= %s\n", pavo_cora_status_name(cstatus));
            break;
        }
        cstatus = get_dot11_supported_phy_count(ppavo, &phy_count, 0);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot get supported PHY count from the MIB.  Returning cstatus= %s\n",
                       pavo_cora_status_name(cstatus));
            break;
        }
        // A zero PHY count is treated as a failure rather than an empty list. One MIB scratch
        // block is reused for every index.
        cstatus = phy_count == 0 ? CORA_STATUS_FAILURE : pavo_alloc_zeroed(&pphys, phy_count);
        if (cstatus == CORA_STATUS_SUCCESS) cstatus = pavo_alloc_zeroed(&pmib_phy);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot allocate memory for NDIS PHY Attributes.  Returning cstatus= %s\n",
                       pavo_cora_status_name(cstatus));
            break;
        }
        // Each PHY is read from the MIB, translated, then marked with the shared hardware state.
        // The first failure of any step ends the loop, and the check after it abandons the whole
        // native block.
        for (ULONG i = 0; i < phy_count && cstatus == CORA_STATUS_SUCCESS; ++i) {
            cstatus = MIB::get_dot11_phy_attributes(ppavo, i, pmib_phy, 0);
            if (cstatus != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("Cannot get PHY attributes for index %d from MIB.  Returning cstatus= %s\n",
                           static_cast<int>(i), pavo_cora_status_name(cstatus));
                break;
            }
            cstatus = pavo_ndis_fill_phy_attributes(pmib_phy, &pphys[i]);
            if (cstatus != CORA_STATUS_SUCCESS) {
                PAVO_LOG_W("Unable to fill the phy attributes for index %d [status= %s]. We won't support this band!\n",
                           static_cast<int>(i), pavo_cora_status_name(cstatus));
                break;
            }
            UCHAR hw_on = 0;
            cstatus = pavo_mib_phy_state_to_bool(hw_state, &hw_on);
            if (cstatus != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("Cannot translate MIB phy state to ndis phy state! Returning cstatus= %s\n",
                           pavo_cora_status_name(cstatus));
                break;
            }
            pphys[i].bHardwarePhyState = hw_on;
        }
        if (cstatus != CORA_STATUS_SUCCESS) break;
        // Each sub-block is linked into pnative only once it succeeded. A failure leaves pnative
        // partly filled, but it is never passed to NDIS.
        pnative->NumSupportedPhys = phy_count;
        pnative->SupportedPhyAttributes = pphys;

        cstatus = pavo_alloc_and_fill(ppavo, &pextsta, pavo_ndis_fill_extsta_attributes, "ExtSTA");
        if (cstatus != CORA_STATUS_SUCCESS) break;
        pnative->ExtSTAAttributes = pextsta;

        cstatus = pavo_alloc_and_fill(ppavo, &pextap, pavo_ndis_fill_extap_attributes, "ExtAP");
        if (cstatus != CORA_STATUS_SUCCESS) break;
        pnative->ExtAPAttributes = pextap;

        cstatus = pavo_ndis_alloc_vwifi_attributes(ppavo, &pvwifi);
        if (cstatus != CORA_STATUS_SUCCESS) break;
        pnative->VWiFiAttributes = pvwifi;

        cstatus = pavo_alloc_and_fill(ppavo, &pwfd, pavo_ndis_fill_wfd_attributes, "WFD");
        if (cstatus != CORA_STATUS_SUCCESS) break;
        pnative->WFDAttributes = pwfd;

        // The only place pnative reaches NDIS. The status from NDIS becomes the function's result.
        const NDIS_STATUS nstatus = NdisMSetMiniportAttributes(
            ppavo->ndis_adapter_handle, reinterpret_cast<NDIS_MINIPORT_ADAPTER_ATTRIBUTES*>(pnative));
        cstatus = pavo_ndis_to_cora_status(nstatus);
        if (nstatus != NDIS_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot set Native Dot11 Attributes with NDIS nstatus= %s\n", pavo_ndis_status_name(nstatus));
        }
    } while (false);

    // Runs after success as well as failure. Nested lists are freed before the blocks that hold
    // them: the ExtSTA and ExtAP pair lists, and the WFD interface list.
    pavo_free_if(pmib_phy);
    pavo_free_if(pphys);
    pavo_free_extsta(pextsta);
    pavo_free_if(pextsta);
    pavo_free_extap(pextap);
    pavo_free_if(pextap);
    pavo_free_if(pvwifi);
    if (pwfd != nullptr) pavo_free_if(pwfd->pInterfaceAddressList);
    pavo_free_if(pwfd);
    pavo_free_if(pnative);
    return cstatus;
}

// The receive filter block is built only when registry packet coalescing is on. Otherwise both
// filter pointers in the hardware assist block stay zero.
cora_status pavo_ndis_set_hardware_assist_attributes(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES* passist = nullptr;
    NDIS_RECEIVE_FILTER_CAPABILITIES* pfilter = nullptr;
    cora_status cstatus = pavo_alloc_zeroed(&passist);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate memory for the hardware_assist attribute structures. cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    pavo_header(&passist->Header, NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES, 3,
                PAVO_SIZEOF_HARDWARE_ASSIST_ATTRIBUTES);
    passist->Flags = 0;
    if (ppavo->reg.packet_coalescing != 0) {
        cstatus = pavo_alloc_zeroed(&pfilter);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot allocate memory for the receive filter capability structures. cstatus= %s\n",
                       pavo_cora_status_name(cstatus));
            // The header block is freed here because this early return skips the cleanup at the
            // end.
            pavo_free_memory(passist);
            return cstatus;
        }
        pavo_header(&pfilter->Header, NDIS_OBJECT_TYPE_DEFAULT, 2, PAVO_SIZEOF_RECEIVE_FILTER_CAPABILITIES);
        pfilter->EnabledFilterTypes = 2;
        pfilter->SupportedQueueProperties = 0x100;
        pfilter->SupportedFilterTests = 7;
        pfilter->SupportedHeaders = 0x1F;
        pfilter->SupportedMacHeaderFields = 0x25;
        pfilter->SupportedARPHeaderFields = 7;
        pfilter->SupportedIPv4HeaderFields = 1;
        pfilter->SupportedIPv6HeaderFields = 1;
        pfilter->SupportedUdpHeaderFields = 1;
        pfilter->MaxFieldTestsPerPacketCoalescingFilter = 5;
        pfilter->MaxPacketCoalescingFilters = 10;
        // One filter block serves as both the hardware and the current capabilities, so it is
        // freed once.
        passist->HardwareReceiveFilterCapabilities = pfilter;
        passist->CurrentReceiveFilterCapabilities = pfilter;
    }
    const NDIS_STATUS nstatus = NdisMSetMiniportAttributes(
        ppavo->ndis_adapter_handle, reinterpret_cast<NDIS_MINIPORT_ADAPTER_ATTRIBUTES*>(passist));
    cstatus = pavo_ndis_to_cora_status(nstatus);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot set Hardware Assist Attributes with NDIS nstatus= %s\n", pavo_ndis_status_name(nstatus));
    }
    // Both blocks are freed after the NDIS call, whatever it returned.
    if (pfilter != nullptr) pavo_free_memory(pfilter);
    pavo_free_memory(passist);
    return cstatus;
}
