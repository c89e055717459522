// The security and extra IEs of an association attempt: the WPA, RSN or WAPI element built for the profile and the
// candidate network, the network's own elements read for its group cipher and management-frame protection.
#include "control/pavo_api.h"
#include "control/pavo_mib.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "roles/pavo_connect.h"

namespace {

// ELEM_VENDOR is the element id that both the WPA element and the WPS element start with, and the
// checks below test it. ELEM_RSN and ELEM_WAPI are compared the same way, against the first byte
// of a candidate's field.
constexpr UCHAR ELEM_VENDOR = 221;
constexpr UCHAR ELEM_RSN = 48;
constexpr UCHAR ELEM_WAPI = 68;
// The length byte of the WPA element built here, and the shortest one accepted when parsing. It
// counts 4 bytes of OUI and type, 2 of version, 4 of group suite, 2+4 of pairwise count and suite,
// and 2+4 of key-management count and suite, 22 in all.
constexpr ULONG WPA_IE_LEN = 22;
// The shortest RSN length byte accepted. It is also the length built with no PMKID and no MFP: 2
// version, 4 group, 2+4 pairwise, 2+4 key management and 2 capabilities, 20 in all.
constexpr ULONG RSN_IE_MIN = 20;
constexpr UCHAR WPA_OUI[3] = {0x00, 0x50, 0xF2};
constexpr UCHAR RSN_OUI[3] = {0x00, 0x0F, 0xAC};
constexpr UCHAR CCKM_OUI[3] = {0x00, 0x40, 0x96};
// Authentication values as the MIB holds them. AUTH_CCKM selects CCKM_OUI for the key-management
// suite in both builders. The two SHA256 values are what pavo_parse_rsn_ie adopts from an MFP
// network's first AKM.
constexpr ULONG AUTH_RSNA = 5;
constexpr ULONG AUTH_CCKM = 8;
constexpr ULONG AUTH_RSNA_SHA256 = 9;
constexpr ULONG AUTH_RSNA_PSK_SHA256 = 10;
constexpr USHORT RSN_CAPS = 0x0028;
constexpr USHORT RSN_CAPS_MFP = 0x00A8;
constexpr UCHAR RSN_CAP_MFP_CAPABLE = 0x80;
constexpr UCHAR SUITE_BIP = 6;
// Values of the record's security_mode. With SECURITY_ANY, the candidate's own element ids decide
// between RSN and WPA.
constexpr ULONG SECURITY_WPA = 8;
constexpr ULONG SECURITY_RSN = 32;
constexpr ULONG SECURITY_ANY = 64;
constexpr ULONG SECURITY_WAPI = 128;
// A candidate's WAPI element whose length byte equals WAPI_SHORT_LEN is given WAPI_FORCED_LEN
// before it is copied.
constexpr ULONG WAPI_SHORT_LEN = 20;
constexpr ULONG WAPI_FORCED_LEN = 22;
constexpr ULONG BSS_TYPE_INFRA = 1;
// Layout of the PMKID cache as pavo_build_rsn_ie reads it: a 4-byte count, then up to
// PMKID_ENTRIES entries of PMKID_ENTRY_SIZE bytes each. Each entry is a 6-byte BSSID followed by
// the PMKID_SIZE-byte PMKID.
constexpr ULONG PMKID_SIZE = 16;
constexpr ULONG PMKID_ENTRIES = 8;
constexpr ULONG PMKID_ENTRY_SIZE = 22;


// Writes one 4-byte suite selector, the three OUI bytes and then the type, so at must have 4
// writable bytes.
void put_suite(UCHAR* at, const UCHAR* oui, UCHAR type) {
    at[0] = oui[0];
    at[1] = oui[1];
    at[2] = oui[2];
    at[3] = type;
}

// Compares the three OUI bytes only; each caller checks the suite type that follows on its own.
bool same_oui(const UCHAR* at, const UCHAR* oui) { return at[0] == oui[0] && at[1] == oui[1] && at[2] == oui[2]; }

// A complete element copied from a 256-byte candidate field into a 256-byte record field.
cora_status copy_element(UCHAR* to, const UCHAR* from, const char* refusal) {
    // The target is cleared first, so a refused element leaves the record field all zero rather
    // than holding an older element.
    pavo_zero_memory(to, PAVO_CONNECT_IE_SIZE);
    // The id and length bytes plus the length byte's value. Since from[1] is at most 255, total is
    // at most 257, and only a length that passes PAVO_CONNECT_IE_SIZE is refused.
    const ULONG total = 2UL + from[1];
    if (total > PAVO_CONNECT_IE_SIZE) {
        PAVO_LOG_E("%s", refusal);
        return CORA_STATUS_INVAL;
    }
    __builtin_memcpy(to, from, total);
    return CORA_STATUS_SUCCESS;
}

}  // namespace

// Reads only the group cipher of a network's WPA element. It checks the vendor id, a length byte
// of at least 22, the WPA OUI with type 1, version 1 in bytes 6..7 little-endian, and the WPA OUI
// of the group suite at bytes 8..10. It then converts the type at byte 11. *pmulticast is written
// only when every check and the conversion succeed; ppavo is not used.
cora_status pavo_parse_wpa_ie(pavo_adapter* ppavo, const UCHAR* pie, ULONG* pmulticast) {
    (void)ppavo;
    if (pie == nullptr || pmulticast == nullptr) {
        PAVO_ASSERT(pie != nullptr && pmulticast != nullptr);
        PAVO_LOG_E("NULL pointer when paring WPA IE\n");
        return CORA_STATUS_INVAL;
    }
    if (pie[0] != ELEM_VENDOR) {
        PAVO_LOG_E("invalide WPA IE\n");
        return CORA_STATUS_INVAL;
    }
    if (pie[1] < WPA_IE_LEN) {
        PAVO_LOG_E("invalid WPA IE length\n");
        return CORA_STATUS_INVAL;
    }
    if (!same_oui(pie + 2, WPA_OUI) || pie[5] != 1) {
        PAVO_LOG_E("WPA doesn't have valid OUI\n");
        return CORA_STATUS_INVAL;
    }
    if (pie[6] != 1 || pie[7] != 0) {
        PAVO_LOG_E("WPA doesn't have valid version\n");
        return CORA_STATUS_INVAL;
    }
    if (!same_oui(pie + 8, WPA_OUI)) {
        PAVO_LOG_E("WPA doesn't have valid group cipher OUI\n");
        return CORA_STATUS_INVAL;
    }
    ULONG cipher = 0;
    // A suite type the converter rejects returns the converter's status and leaves *pmulticast as
    // it was.
    const cora_status cstatus = pavo_suite_type_to_mib_cipher(pie[11], &cipher);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    *pmulticast = cipher;
    return CORA_STATUS_SUCCESS;
}

// The capabilities and the key management are found by walking the suite counts, within the element's length;
// a network whose element does not reach its capabilities is taken as not protecting management frames.
cora_status pavo_parse_rsn_ie(pavo_adapter* ppavo, const UCHAR* pie, ULONG* pmulticast, UCHAR* pmfp, ULONG* pauth_algo) {
    (void)ppavo;
    if (pie == nullptr || pmulticast == nullptr || pmfp == nullptr || pauth_algo == nullptr) {
        PAVO_ASSERT(pie != nullptr && pmulticast != nullptr && pmfp != nullptr && pauth_algo != nullptr);
        PAVO_LOG_E("NULL pointer when paring RSN IE\n");
        return CORA_STATUS_INVAL;
    }
    if (pie[0] != ELEM_RSN) {
        PAVO_LOG_E("Invalid RSN IE header\n");
        return CORA_STATUS_INVAL;
    }
    const ULONG length = pie[1];
    if (length < RSN_IE_MIN) {
        PAVO_LOG_E("RSN IE too short\n");
        return CORA_STATUS_INVAL;
    }
    // The version occupies body bytes 0..1 and must read 1 little-endian. The group suite's OUI
    // follows at pie[4..6] and its type at pie[7].
    if (pie[2] != 1 || pie[3] != 0) {
        PAVO_LOG_E("invalid RSN IE version\n");
        return CORA_STATUS_INVAL;
    }
    if (!same_oui(pie + 4, RSN_OUI)) {
        PAVO_LOG_E("Invalid multicast cipher\n");
        return CORA_STATUS_INVAL;
    }
    ULONG cipher = 0;
    const cora_status cstatus = pavo_suite_type_to_mib_cipher(pie[7], &cipher);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    *pmulticast = cipher;
    *pmfp = 0;
    // Body offsets: group suite 2..5, pairwise count at 6, the pairwise suites, the AKM count, the AKM suites, then
    // the capabilities.
    const UCHAR* body = pie + 2;
    // Worked example with one pairwise suite and one AKM. The count at 6..7 moves at to 6+2+4=12,
    // and the AKM count at 12..13 makes first_akm 14. Then at becomes 18, and the capabilities at
    // 18..19 need a length of 20, the accepted minimum. Every read past the fixed part is guarded
    // against the body length pie[1].
    ULONG at = 6;
    const ULONG pairwise = static_cast<ULONG>(body[at] | (body[at + 1] << 8));
    at += 2 + 4 * pairwise;
    // Stopping here still returns success: the group cipher is already written and *pmfp stays 0.
    if (at + 2 > length) return CORA_STATUS_SUCCESS;
    const ULONG akms = static_cast<ULONG>(body[at] | (body[at + 1] << 8));
    const ULONG first_akm = at + 2;
    at = first_akm + 4 * akms;
    // A zero AKM count is treated as no MFP as well, since there is no first AKM to inspect.
    if (akms == 0 || at + 2 > length) return CORA_STATUS_SUCCESS;
    // Only the MFP-capable bit of the capabilities' low byte is tested.
    const bool mfp = (body[at] & RSN_CAP_MFP_CAPABLE) != 0;
    *pmfp = mfp ? 1 : 0;
    // The type byte of the first AKM suite; later AKMs are not looked at.
    const UCHAR akm_type = body[first_akm + 3];
    // With MFP and the RSN OUI, AKM type 5 switches *pauth_algo to AUTH_RSNA_SHA256 and type 6
    // switches it to AUTH_RSNA_PSK_SHA256. Any other AKM leaves the caller's algorithm as it was.
    // pavo_build_rsn_ie then builds with whichever value ends up there.
    if (mfp && same_oui(body + first_akm, RSN_OUI) && (akm_type == 5 || akm_type == 6)) {
        *pauth_algo = akm_type == 5 ? AUTH_RSNA_SHA256 : AUTH_RSNA_PSK_SHA256;
        PAVO_LOG_I("11W: Adopting the Auth Algo %d in Assoc Request from the Beacon frame\n",
                   static_cast<int>(*pauth_algo));
    }
    return CORA_STATUS_SUCCESS;
}

// Builds a 24-byte WPA element (length byte 22) with one pairwise suite and one key-management
// suite. All three translations run before pie is touched, so a failed translation leaves the
// buffer unchanged. pie must hold PAVO_CONNECT_IE_SIZE bytes because the whole field is zeroed.
cora_status pavo_build_wpa_ie(pavo_adapter* ppavo, ULONG auth_algo, ULONG unicast, ULONG multicast, UCHAR* pie) {
    (void)ppavo;
    if (pie == nullptr) {
        PAVO_LOG_E("Invalid WPA ie buffer!Returning cstatus= %s\n", pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    UCHAR group = 0;
    UCHAR pairwise = 0;
    UCHAR akm = 0;
    cora_status cstatus = pavo_mib_cipher_to_oui_suite(multicast, &group);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot translate MIB multicast cipher to WPA IE group OUI suite! Returning cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    cstatus = pavo_mib_cipher_to_oui_suite(unicast, &pairwise);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot translate MIB unicast cipher to WPA IE pairwise OUI suite! Returning cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    cstatus = pavo_mib_auth_to_akm_suite_type(auth_algo, &akm);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot translate MIB auth mode to RSN IE auth mgmt suite! Returning cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // Zeroing supplies every high byte. For example, pie[6]=1 with pie[7]=0 reads as version 1,
    // and each count byte written below is the low byte of a little-endian count of 1.
    pavo_zero_memory(pie, PAVO_CONNECT_IE_SIZE);
    pie[0] = ELEM_VENDOR;
    pie[1] = WPA_IE_LEN;
    put_suite(pie + 2, WPA_OUI, 1);
    pie[6] = 1;
    put_suite(pie + 8, WPA_OUI, group);
    pie[12] = 1;
    put_suite(pie + 14, WPA_OUI, pairwise);
    pie[18] = 1;
    // CCKM gets its key-management suite under CCKM_OUI; every other algorithm uses the WPA OUI
    // with the translated type.
    put_suite(pie + 20, auth_algo == AUTH_CCKM ? CCKM_OUI : WPA_OUI, akm);
    PAVO_LOG_I("Setting WPA IE to bss candidate is success\n");
    return CORA_STATUS_SUCCESS;
}

// Builds the RSN element of the association request. The translations come first, then the
// optional PMKID lookup, then the fixed 20-byte body. The PMKID count, the PMKID and the SUITE_BIP
// suite follow only when a PMKID or MFP is present. Unlike the WPA builder, ppavo must not be
// null, because the PMKID cache is read through it.
cora_status pavo_build_rsn_ie(pavo_adapter* ppavo, ULONG auth_algo, ULONG unicast, ULONG multicast,
                              const UCHAR* pbssid, UCHAR mfp, NDIS_PORT_NUMBER port, UCHAR* pie) {
    if (ppavo == nullptr || pie == nullptr) {
        PAVO_LOG_E("Invalid parameter!  Returning cstatus= %s\n", pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    UCHAR group = 0;
    UCHAR pairwise = 0;
    UCHAR akm = 0;
    cora_status cstatus = pavo_mib_cipher_to_oui_suite(multicast, &group);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot translate MIB multicast cipher to RSN IE group OUI suite! Returning cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    cstatus = pavo_mib_cipher_to_oui_suite(unicast, &pairwise);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot translate MIB unicast cipher to RSN IE pairwise OUI suite! Returning cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    cstatus = pavo_mib_auth_to_akm_suite_type(auth_algo, &akm);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot translate MIB auth mode to RSN IE auth mgmt suite! Returning cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // Only an 802.1X network's cached PMKID is offered.
    const UCHAR* pmkid = nullptr;
    pavo_mib_pmkid_list cache{};
    // A failed cache read is only logged; the element is then built without a PMKID and the
    // attempt goes on.
    if (MIB::get_dot11_pmkid_list(ppavo, &cache, port) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get pmkid entry from MIB. Continue without PMKID ||! \n");
    } else if (auth_algo == AUTH_RSNA && pbssid != nullptr) {
        ULONG count = 0;
        __builtin_memcpy(&count, cache.bytes, sizeof(count));
        // The count is clamped to the 8 entries the cache holds, so a larger stored count never
        // reads past them. The first entry whose BSSID matches wins and ends the loop.
        if (count > PMKID_ENTRIES) count = PMKID_ENTRIES;
        for (ULONG i = 0; i < count && pmkid == nullptr; ++i) {
            const UCHAR* entry = cache.bytes + 4 + i * PMKID_ENTRY_SIZE;
            if (pavo_is_same_mac_address(entry, pbssid)) {
                PAVO_LOG_I("## FOUND MATCHING BSSID IN PMKID CACHE LIST, USING PMKID IN RSN IE\n");
                // pmkid points into the local cache copy and is consumed by the copy below, before
                // the function returns.
                pmkid = entry + 6;
            }
        }
    }
    pavo_zero_memory(pie, PAVO_CONNECT_IE_SIZE);
    UCHAR* body = pie + 2;
    body[0] = 1;
    put_suite(body + 2, RSN_OUI, group);
    body[6] = 1;
    put_suite(body + 8, RSN_OUI, pairwise);
    body[12] = 1;
    put_suite(body + 14, auth_algo == AUTH_CCKM ? CCKM_OUI : RSN_OUI, akm);
    // The capabilities go little-endian into body 18..19, taking RSN_CAPS_MFP when mfp is set and
    // RSN_CAPS otherwise.
    const USHORT caps = mfp != 0 ? RSN_CAPS_MFP : RSN_CAPS;
    body[18] = static_cast<UCHAR>(caps);
    body[19] = static_cast<UCHAR>(caps >> 8);
    ULONG length = 20;
    // Lengths worked through: 20 fixed bytes, then 2 more for the PMKID count (22), 16 for a PMKID
    // (38) and 4 for the SUITE_BIP suite appended at the current end. So MFP alone gives 26, a
    // PMKID alone 38 and both 42, and the whole element is pie[1]+2 bytes.
    if (pmkid != nullptr || mfp != 0) {
        // With MFP but no PMKID, the count is written as zero; it must still be present because
        // the suite after it is found by position.
        body[20] = pmkid != nullptr ? 1 : 0;
        length = 22;
        if (pmkid != nullptr) {
            __builtin_memcpy(body + 22, pmkid, PMKID_SIZE);
            length += PMKID_SIZE;
        }
        if (mfp != 0) {
            put_suite(body + length, RSN_OUI, SUITE_BIP);
            length += 4;
        }
    }
    // The header is written last, once the final length is known.
    pie[0] = ELEM_RSN;
    pie[1] = static_cast<UCHAR>(length);
    PAVO_LOG_I("Setting RSN IE to bss candidate is success\n");
    return CORA_STATUS_SUCCESS;
}

// Chooses and builds the attempt's security element, keeps it in precord and hands it to the core
// through pavo_set_gen_ie. It then copies the candidate's WPS element into precord->wps_ie. The
// candidate's elements sit at fixed offsets of core_fields. Only an infrastructure attempt parses
// the network's element; an ad hoc one builds from the profile with mfp 0. A mode matching no
// branch builds no security element, but WPS is still copied.
cora_status pavo_connect_setup_security_ies(pavo_priv* ppriv, pavo_bss_candidate* pcandidate,
                                            pavo_connection_context* precord) {
    if (ppriv == nullptr || pcandidate == nullptr || precord == nullptr || ppriv->phandle == nullptr) {
        PAVO_ASSERT(ppriv != nullptr && pcandidate != nullptr && precord != nullptr);
        PAVO_LOG_E("NULL pointer, can't set up security IEs\n");
        return CORA_STATUS_INVAL;
    }
    pavo_adapter* ppavo = ppriv->phandle;
    UCHAR* fields = pcandidate->core_fields;
    const UCHAR* rsn = fields + PAVO_CANDIDATE_RSN_IE;
    const UCHAR* wpa = fields + PAVO_CANDIDATE_WPA_IE;
    UCHAR* wapi = fields + PAVO_CANDIDATE_WAPI_IE;
    const UCHAR* wps = fields + PAVO_CANDIDATE_WPS_IE;
    const ULONG mode = precord->security_mode;
    cora_status cstatus = CORA_STATUS_SUCCESS;
    // Under SECURITY_ANY, RSN wins when both elements are present because it is tested first. Only
    // the id byte is checked, and a zeroed field counts as absent.
    if (mode == SECURITY_RSN || (mode == SECURITY_ANY && rsn[0] == ELEM_RSN)) {
        UCHAR mfp = 0;
        if (precord->bss_type == BSS_TYPE_INFRA) {
            // Parsing overwrites precord->multicast_cipher with the network's group cipher and may
            // switch precord->auth_algo, so the build below uses the network's values rather than
            // the profile's.
            cstatus = pavo_parse_rsn_ie(ppavo, rsn, &precord->multicast_cipher, &mfp, &precord->auth_algo);
            if (cstatus != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("failed to get multicast cipher from RSN IE\n");
                return cstatus;
            }
            precord->peer_mfp_capable = mfp;
            PAVO_LOG_I("Associating with AP that IS %sMFP Capable\n", mfp != 0 ? "" : "NOT ");
        }
        cstatus = pavo_build_rsn_ie(ppavo, precord->auth_algo, precord->unicast_cipher, precord->multicast_cipher,
                                    precord->ssid_bssid.bssid, mfp, pavo_port_of(ppriv), precord->rsn_ie);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("failed to build RSN IE\n");
            return cstatus;
        }
        // The length passed is the whole element, its id and length bytes included.
        cstatus = pavo_set_gen_ie(ppriv, precord->rsn_ie, precord->rsn_ie[1] + 2UL);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("failed to set RSN IE to CORA\n");
            return cstatus;
        }
    } else if (mode == SECURITY_WPA || (mode == SECURITY_ANY && wpa[0] == ELEM_VENDOR)) {
        if (precord->bss_type == BSS_TYPE_INFRA) {
            cstatus = pavo_parse_wpa_ie(ppavo, wpa, &precord->multicast_cipher);
            if (cstatus != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("failed to get multicast cipher from WPA IE\n");
                return cstatus;
            }
        }
        cstatus = pavo_build_wpa_ie(ppavo, precord->auth_algo, precord->unicast_cipher, precord->multicast_cipher,
                                    precord->wpa_ie);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("failed to build WPA IE\n");
            return cstatus;
        }
        cstatus = pavo_set_gen_ie(ppriv, precord->wpa_ie, precord->wpa_ie[1] + 2UL);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("failed to set WPA IE to CORA\n");
            return cstatus;
        }
    } else if (mode == SECURITY_WAPI) {
        PAVO_LOG_I("Add WAPI ie..\n");
        // The length rewrite happens in the candidate's own field, so the candidate keeps the
        // changed length after this attempt.
        if (wapi[0] == ELEM_WAPI) {
            if (wapi[1] == WAPI_SHORT_LEN) {
                PAVO_LOG_W("Force change WAPI IE length to 0x16\n");
                wapi[1] = WAPI_FORCED_LEN;
            }
            cstatus = copy_element(precord->wapi_ie, wapi, "invad WAPI IE length\n");
            if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
        } else {
            // With no WAPI element, the zeroed field makes total 2 below, so the core receives an
            // empty two-byte element.
            pavo_zero_memory(precord->wapi_ie, PAVO_CONNECT_IE_SIZE);
        }
        // The one-byte length cannot name more than the 256-byte field holds.
        const ULONG total = precord->wapi_ie[1] + 2UL;
        pavo_set_gen_ie(ppriv, precord->wapi_ie, total <= PAVO_CONNECT_IE_SIZE ? total : PAVO_CONNECT_IE_SIZE);
    }
    // The WPS element is only kept in the record here; nothing in this function passes it to the
    // core.
    if (wps[0] == ELEM_VENDOR) {
        cstatus = copy_element(precord->wps_ie, wps, "invad WPS IE length\n");
        if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    }
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_connect_set_assoc_request_ies(pavo_adapter* ppavo, pavo_priv* ppriv) {
    if (ppavo == nullptr || ppriv == nullptr) return CORA_STATUS_INVAL;
    pavo_mib_assoc_ies ies{};
    cora_status cstatus = MIB::get_dot11_assoc_request_ies(ppavo, &ies, pavo_port_of(ppriv));
    if (cstatus != CORA_STATUS_NOMEM) {
        PAVO_LOG_E("Failure getting ASSOCIATION_REQUEST IE size from the MIB.  Returning cstatus= %s \n",
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    if (ies.length == 0) return CORA_STATUS_EMPTY;
    PVOID pbuffer = nullptr;
    cstatus = pavo_alloc_memory(ies.length, &pbuffer, TRUE, 0);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate memory for IE buffer.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    ies.pbuffer = pbuffer;
    cstatus = MIB::get_dot11_assoc_request_ies(ppavo, &ies, pavo_port_of(ppriv));
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failure getting ASSOCIATION_REQUEST IEs from the MIB.  Returning cstatus= %s \n",
                   pavo_cora_status_name(cstatus));
    } else {
        cstatus = pavo_set_gen_ie(ppriv, static_cast<const UCHAR*>(pbuffer), ies.length);
    }
    pavo_free_memory(pbuffer);
    return cstatus;
}
