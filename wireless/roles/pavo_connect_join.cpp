// Connect and join: the connect request from the MIB profile through the candidate networks and their attempts to
// the association messages, the indications NDIS sees and the completion of the connect OID.
#include "control/pavo_api.h"
#include "control/pavo_mib.h"
#include "control/pavo_miniport.h"
#include "control/pavo_oid.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_ndis6.h"
#include "frame/pavo_rx.h"
#include "frame/pavo_timer.h"
#include "platform/dot11.h"
#include "platform/dot11_wfd.h"
#include "platform/ndis_status.h"
#include "platform/time.h"
#include "roles/pavo_connect.h"

namespace {

// BSS type values as the MIB's desired BSS type gives them, compared against the record's and the
// candidate's bss_type.
constexpr ULONG BSS_TYPE_INFRA = 1;
constexpr ULONG BSS_TYPE_ADHOC = 2;
// Written into assoc_status to mark an attempt as failed; the association path treats an
// assoc_status of 0 as success.
constexpr ULONG ASSOC_FAILED = 0xC0000001;
constexpr ULONG SCAN_TYPE_ACTIVE = 1;
// A hinted channel above CHANNEL_2GHZ_LAST is scanned with radio_type 1, and any other with
// radio_type 0.
constexpr UCHAR CHANNEL_2GHZ_LAST = 14;
// go_scan_attempts starts at 1 and is raised before each check, so a WFD join gets 599 retries. At
// SCAN_RETRY_MS apart, that is about 60 seconds before it gives up.
constexpr USHORT GO_SCAN_ATTEMPTS_MAX = 600;
constexpr ULONG SCAN_RETRY_MS = 100;
// A beacon message carries the 802.11 header and the fixed fields in front of the elements.
constexpr ULONG BEACON_MSG_HEADER = 30;
constexpr ULONG MIB_CIPHER_WEP = 3;
constexpr ULONG MIB_EXCLUDED_MAX = 4;

// What a connect request reads from the MIB before it builds its profile.
struct pavo_connect_mib_info {
    ULONG bss_type;
    pavo_mib_auth_algo_list auth;
    pavo_mib_ssid_list ssids;
    pavo_mib_mac_list bssids;
    pavo_mib_cipher_algo_list unicast;
    pavo_mib_cipher_algo_list multicast;
    UCHAR hidden;
    UCHAR in_group_formation;
    UCHAR ibss_join_only;
    ULONG rts;
    ULONG frag;
    // Allocated by get_mib_info only when the MIB holds IBSS elements. build_profile moves it into
    // the record and nulls it here; otherwise free_mib_info releases it.
    UCHAR* ibss_ies;
    ULONG ibss_ies_len;
};

// The authentication algorithms whose keys come from a handshake: WPA through RSNA-PSK.
constexpr ULONG AUTH_ALGO_HANDSHAKE_FIRST = 2;
constexpr ULONG AUTH_ALGO_HANDSHAKE_LAST = 6;

// A roam reached its end on a new network: the roaming completion and the roam's bookkeeping.
void roamed(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_connection_context* precord) {
    // A roam-complete indication is sent only when a roam start was indicated, so it always pairs
    // with that start. The roam reason and index are reset either way.
    precord->roam_complete_status = 0;
    if (precord->roaming_start_indicated != 0) {
        pavo_ndis_indicate_roam_complete(ppavo, port, 0);
        precord->roaming_start_indicated = 0;
    } else {
        PAVO_LOG_E("ERROR: roaming_start_indicated is not set\n");
    }
    precord->roam_reason = 0;
    precord->roam_index = 0;
}

// An operation counts as begun when it finished or is still pending; in the pending case its
// completion callback carries the rest.
bool started(cora_status cstatus) { return cstatus == CORA_STATUS_SUCCESS || cstatus == CORA_STATUS_PENDING; }

cora_status record_of(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_connection_context** pprecord) {
    const cora_status cstatus = pavo_connect_get_context(ppavo, port, pprecord);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get Connection context for Port: %d.  Returning status= %s\n", static_cast<int>(port),
                   pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

// Copies the profile SSID into the API form, clamping the length to the destination array so a bad
// stored length cannot overrun it.
pavo_api_ssid profile_ssid(const pavo_connection_context* precord) {
    pavo_api_ssid ssid{};
    ssid.length = precord->ssid_bssid.ssid_len <= sizeof(ssid.ssid) ? precord->ssid_bssid.ssid_len : sizeof(ssid.ssid);
    __builtin_memcpy(ssid.ssid, precord->ssid_bssid.ssid, ssid.length);
    return ssid;
}

// The pending connect OID is completed once, and only when it is the one pending; a completion reached inside the
// connect OID's own call leaves the record taken, so the handler reports it pended (one completion in all).
void complete_connect_oid(pavo_adapter* ppavo) {
    if (pavo_connect_is_connect_oid_pending(ppavo)) pavo_ndis_complete_pending_oid(ppavo, NDIS_STATUS_SUCCESS);
}

// Frees the MIB read's IBSS element copy when it did not reach a record.
void free_mib_info(pavo_connect_mib_info* pinfo) {
    if (pinfo->ibss_ies != nullptr) pavo_free_memory(pinfo->ibss_ies);
    pinfo->ibss_ies = nullptr;
    pinfo->ibss_ies_len = 0;
}

cora_status logged(cora_status cstatus, const char* what) {
    if (cstatus != CORA_STATUS_SUCCESS) PAVO_LOG_E("%s [cstatus= %s]\n", what, pavo_cora_status_name(cstatus));
    return cstatus;
}

// Reads every MIB setting a connect needs, stopping at the first failure and returning its status.
// A failed desired-BSSID read is the one exception: it is reported as CORA_STATUS_FAILURE instead
// of its own status. Only the last step allocates, so an early failure leaves nothing to free.
cora_status get_mib_info(pavo_adapter* ppavo, pavo_connect_mib_info* pinfo, NDIS_PORT_NUMBER port) {
    cora_status cstatus = logged(MIB::get_dot11_desired_bss_type(ppavo, &pinfo->bss_type, port),
                                 "Cannot get desired BSS type from MIB");
    if (cstatus == CORA_STATUS_SUCCESS) {
        cstatus = logged(MIB::get_dot11_auth_algo_list(ppavo, &pinfo->auth, port), "Cannot get auth algo list");
    }
    if (cstatus == CORA_STATUS_SUCCESS) {
        cstatus = logged(MIB::get_dot11_desired_ssid_list(ppavo, &pinfo->ssids, port), "Cannot get desired SSID list");
    }
    if (cstatus == CORA_STATUS_SUCCESS &&
        logged(MIB::get_dot11_desired_bssid_list(ppavo, &pinfo->bssids, port), "Cannot get desired BSSID list") !=
            CORA_STATUS_SUCCESS) {
        cstatus = CORA_STATUS_FAILURE;
    }
    if (cstatus == CORA_STATUS_SUCCESS) {
        cstatus = logged(MIB::get_dot11_unicast_cipher_algo_list(ppavo, &pinfo->unicast, port),
                         "Cannot get unicast cipher list");
    }
    if (cstatus == CORA_STATUS_SUCCESS) {
        cstatus = logged(MIB::get_dot11_multicast_cipher_algo_list(ppavo, &pinfo->multicast, port),
                         "Cannot get multicast cipher list");
    }
    if (cstatus == CORA_STATUS_SUCCESS) {
        cstatus = logged(MIB::get_dot11_hidden_network_enabled(ppavo, &pinfo->hidden, port),
                         "Cannot get hidden network setting");
    }
    if (cstatus == CORA_STATUS_SUCCESS) {
        cstatus = logged(MIB::get_dot11_wfd_in_group_formation(ppavo, &pinfo->in_group_formation, port),
                         "Cannot get in-group-formation flag");
    }
    if (cstatus == CORA_STATUS_SUCCESS) {
        cstatus = logged(MIB::get_dot11_ibss_join_only(ppavo, &pinfo->ibss_join_only, port),
                         "Cannot get IBSS join only setting");
    }
    if (cstatus == CORA_STATUS_SUCCESS) {
        cstatus = logged(MIB::get_dot11_rts_threshold(ppavo, &pinfo->rts, port), "Cannot get RTS threshold");
    }
    if (cstatus == CORA_STATUS_SUCCESS) {
        cstatus = logged(MIB::get_dot11_frag_threshold(ppavo, &pinfo->frag, port), "Cannot get frag threshold");
    }
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // The IBSS elements: their size first, then a private copy.
    pavo_mib_ies ies{};
    cstatus = MIB::get_dot11_ibss_ies(ppavo, &ies, port);
    // The first IBSS read goes without a buffer. Success or a zero length means there are no IBSS
    // elements, and ibss_ies stays null. CORA_STATUS_NOMEM with a length asks for a buffer of that
    // size; any other status is an error.
    if (cstatus == CORA_STATUS_SUCCESS || ies.length == 0) return CORA_STATUS_SUCCESS;
    if (cstatus != CORA_STATUS_NOMEM) return logged(cstatus, "Cannot get IBSS IEs size");
    cstatus = pavo_alloc_memory(ies.length, &pinfo->ibss_ies, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) return logged(cstatus, "Cannot allocate IBSS IEs");
    ies.pbuffer = pinfo->ibss_ies;
    // The second read fills the buffer just allocated. If it fails, free_mib_info releases the
    // buffer so nothing half-read reaches the record.
    cstatus = MIB::get_dot11_ibss_ies(ppavo, &ies, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        free_mib_info(pinfo);
        return logged(cstatus, "Cannot get IBSS IEs");
    }
    pinfo->ibss_ies_len = ies.length;
    return CORA_STATUS_SUCCESS;
}

// Fills the record from the first entry of each MIB list. The auth, SSID, BSSID and unicast lists
// must not be empty; the multicast list may be, and then the record keeps its earlier
// multicast_cipher. Fields are written as the checks pass, so a failed build leaves the record
// partly updated, and the caller then fails the request.
cora_status build_profile(pavo_connection_context* precord, pavo_connect_mib_info* pinfo) {
    precord->bss_type = pinfo->bss_type;
    if (pinfo->auth.count == 0) {
        PAVO_LOG_E("No auth algoriths set when attempting to build connection profile.  Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    precord->auth_algo = pinfo->auth.algorithms[0];
    cora_status cstatus = pavo_mib_auth_to_cora(precord->auth_algo, &precord->core_auth_mode);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    if (pinfo->ssids.count == 0) {
        PAVO_LOG_E("No SSID in the SSID list when attempting to build connection profile.  Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    pavo_zero_memory(&precord->ssid_bssid, sizeof(precord->ssid_bssid));
    const ULONG ssid_len = pinfo->ssids.ssid.length;
    precord->ssid_bssid.ssid_len = ssid_len <= sizeof(precord->ssid_bssid.ssid) ? ssid_len : sizeof(precord->ssid_bssid.ssid);
    __builtin_memcpy(precord->ssid_bssid.ssid, pinfo->ssids.ssid.ssid, precord->ssid_bssid.ssid_len);
    if (pinfo->bssids.count == 0) {
        PAVO_LOG_E("No BSSID in the SSID list when attempting to build connection profile.  Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    pavo_mib_bssid_to_cora(pinfo->bssids.addresses[0], precord->ssid_bssid.bssid);
    if (pinfo->unicast.count == 0) {
        PAVO_LOG_E("No ciphers algorithms set  when attempting to build connect profile.  Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    precord->unicast_cipher = pinfo->unicast.algorithms[0];
    if (pinfo->multicast.count != 0) precord->multicast_cipher = pinfo->multicast.algorithms[0];
    cstatus = pavo_mib_cipher_to_cora(precord->unicast_cipher, &precord->core_encrypt_mode);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // security_mode is derived from the auth algorithm and the unicast cipher together;
    // pavo_connect_setup_security_ies later uses it to choose RSN, WPA or WAPI.
    cstatus = pavo_mib_auth_to_cora_key_mgmt(precord->auth_algo, precord->unicast_cipher, &precord->security_mode);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    precord->hidden_network = pinfo->hidden;
    precord->in_group_formation = pinfo->in_group_formation;
    precord->ibss_join_only = pinfo->ibss_join_only;
    precord->rts_threshold = pinfo->rts;
    precord->frag_threshold = pinfo->frag;
    // The record owns the IBSS element copy from here on.
    if (precord->ibss_ies != nullptr) pavo_free_memory(precord->ibss_ies);
    precord->ibss_ies = pinfo->ibss_ies;
    precord->ibss_ies_len = pinfo->ibss_ies_len;
    pinfo->ibss_ies = nullptr;
    pinfo->ibss_ies_len = 0;
    return CORA_STATUS_SUCCESS;
}


// The scan of a connection: the profile SSID, active, with the hinted channel when asked.
cora_status connection_scan(pavo_priv* ppriv, const pavo_connection_context* precord, bool with_hint) {
    const pavo_api_ssid ssid = profile_ssid(precord);
    pavo_scan_chan_entry channel{};
    const bool hinted = with_hint && precord->channel_hint != 0;
    if (hinted) {
        channel.channel = precord->channel_hint;
        // Example: a hint of 6 scans with radio_type 0, and a hint of 36 scans with radio_type 1.
        // A hint of 0, or with_hint false, sends no channel list at all.
        channel.radio_type = precord->channel_hint > CHANNEL_2GHZ_LAST ? 1 : 0;
        channel.scan_type = SCAN_TYPE_ACTIVE;
    }
    // A pending scan finishes in pavo_connect_scan_complete, which continues the connect with the
    // fresh results.
    return pavo_request_scan(ppriv, &ssid, 1, hinted ? &channel : nullptr, hinted ? 1 : 0, nullptr, SCAN_TYPE_ACTIVE,
                             0, pavo_connect_scan_complete, nullptr);
}

cora_status find_candidates(pavo_priv* ppriv, pavo_connection_context* precord) {
    // The profile's BSSID is passed as the filter, and the result replaces
    // precord->candidate_list.
    return pavo_connect_find_candidates(ppriv, precord, &precord->candidate_list, precord->ssid_bssid.bssid);
}

// Sets *pexcluded when any of the first, at most four, excluded addresses equals pbssid. A failed
// MIB read returns its status and leaves *pexcluded false.
cora_status check_bssid_excluded(pavo_adapter* ppavo, const UCHAR* pbssid, bool* pexcluded, NDIS_PORT_NUMBER port) {
    *pexcluded = false;
    pavo_mib_mac_list list{};
    const cora_status cstatus = MIB::get_dot11_excluded_mac_list(ppavo, &list, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get excluded mac address list from MIB [cstatus= %s].Returning nstatus= %s\n",
                   pavo_cora_status_name(cstatus), pavo_ndis_status_name(pavo_cora_to_ndis_status(cstatus)));
        return cstatus;
    }
    PAVO_LOG_I("number of excluded mac address = %d\n", static_cast<int>(list.count));
    // The list holds four addresses whatever its count says.
    const ULONG count = list.count < MIB_EXCLUDED_MAX ? list.count : MIB_EXCLUDED_MAX;
    for (ULONG i = 0; i < count; ++i) {
        if (pavo_is_same_mac_address(list.addresses[i], pbssid)) {
            PAVO_LOG_I("BSSID is present in exclude list\n");
            *pexcluded = true;
        }
    }
    return CORA_STATUS_SUCCESS;
}

// The end of a connect request that failed: for ad hoc a start first (a completion follows a start), then the
// failed completion, DISCONNECTED and the OID.
void end_failed_request(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_connection_context* precord,
                        const pavo_ssid_bssid* padhoc_target) {
    if (precord->bss_type == BSS_TYPE_ADHOC) pavo_ndis_indicate_connect_start(ppavo, port, padhoc_target);
    precord->assoc_status = ASSOC_FAILED;
    pavo_ndis_indicate_connect_complete(ppavo, port, precord->assoc_status);
    PAVO_LOG_I("Setting connect state to DISCONNECTED\n");
    pavo_connect_set_state(ppavo, port, PAVO_CONNECT_STATE_DISCONNECTED);
}

// Replaces the candidate list with a single entry built from the profile SSID and the given BSSID.
// Every other byte, signal and core_fields included, is zero. The attempt therefore finds no
// security, WPS or beacon elements in it, and the signal of 0 marks it as a created network for
// attempt_candidates.
void adhoc_create_entry(pavo_connection_context* precord, const UCHAR* pbssid) {
    pavo_bss_candidate_list& list = precord->candidate_list;
    pavo_zero_memory(&list, sizeof(list));
    list.count = 1;
    pavo_bss_candidate& entry = list.entries[0];
    entry.ssid.length = precord->ssid_bssid.ssid_len;
    __builtin_memcpy(entry.ssid.ssid, precord->ssid_bssid.ssid, entry.ssid.length);
    __builtin_memcpy(entry.bssid, pbssid, sizeof(entry.bssid));
    precord->candidate_index = 0;
}

cora_status attempt_candidates(pavo_priv* ppriv, pavo_connection_context* precord);

cora_status attempt_one(pavo_priv* ppriv, pavo_connection_context* precord, bool* ptail) {
    // Attempts the candidate at candidate_index as a connect, not a roam; callers make sure the
    // index is below the list's count.
    return pavo_connect_attempt_candidate(ppriv, precord, &precord->candidate_list.entries[precord->candidate_index],
                                          false, ptail);
}

// The attempt loop of one connect request.
cora_status attempt_candidates(pavo_priv* ppriv, pavo_connection_context* precord) {
    // Tries the candidate at candidate_index while the port is CONNECTING, or creates an ad hoc
    // network once the list runs out. An attempt that reaches the core leaves tail false and
    // returns its status, usually pending. association_complete then advances the index and calls
    // back here. An attempt that ends at once sets tail and falls to the end, as do an exhausted
    // list and any state but CONNECTING (CORA_STATUS_INVALID_STATE).
    if (ppriv == nullptr || precord == nullptr) {
        PAVO_LOG_E("Invalid parameters\n");
        return CORA_STATUS_INVAL;
    }
    pavo_adapter* ppavo = ppriv->phandle;
    const NDIS_PORT_NUMBER port = pavo_port_of(ppriv);
    cora_status cstatus = CORA_STATUS_INVALID_STATE;
    bool tail = true;
    if (precord->connect_state == PAVO_CONNECT_STATE_CONNECTING) {
        pavo_bss_candidate_list& list = precord->candidate_list;
        if (precord->candidate_index < list.count) {
            PAVO_LOG_I("Attempting BSS Candidate with Index: %d, Total Candidates: %d\n",
                       static_cast<int>(precord->candidate_index), static_cast<int>(list.count));
            tail = false;
            cstatus = attempt_one(ppriv, precord, &tail);
            if (!tail) return cstatus;
        } else if (precord->bss_type == BSS_TYPE_ADHOC) {
            const ULONG last = list.count != 0 ? list.count - 1 : 0;
            // After a created network's attempt fails, the index passes its single entry, whose
            // signal is 0: count 1, last 0, signal 0. So no second creation is tried. A join-only
            // profile never creates.
            if (list.count != 0 && list.entries[last].signal == 0) {
                PAVO_LOG_E("Failed to create Adhoc\n");
            } else if (precord->ibss_join_only != 0) {
                PAVO_LOG_E("Failed to Join Adhoc\n");
            } else {
                PAVO_LOG_I("Creating Adhoc\n");
                pavo_mib_mac_list bssids{};
                UCHAR bssid[6] = {};
                // The created network takes the MIB's first desired BSSID, or an all-zero one when
                // the read fails or the list is empty.
                if (MIB::get_dot11_desired_bssid_list(ppavo, &bssids, port) == CORA_STATUS_SUCCESS && bssids.count != 0) {
                    pavo_mib_bssid_to_cora(bssids.addresses[0], bssid);
                }
                adhoc_create_entry(precord, bssid);
                tail = false;
                cstatus = attempt_one(ppriv, precord, &tail);
                if (!tail) return cstatus;
            }
            // Reached when nothing was created, or when the created network's attempt ended at
            // once.
            cstatus = CORA_STATUS_FAILURE;
        } else {
            PAVO_LOG_I("No network candidate remaining to attempt connection\n");
            cstatus = CORA_STATUS_FAILURE;
        }
    }
    // Infrastructure at index 0 sent nothing to the core: the caller reports that failure.
    if (precord->bss_type == BSS_TYPE_INFRA && precord->candidate_index == 0) return cstatus;
    // Every other ending reports the failure here: the indications, DISCONNECTED and the pending
    // OID. An excluded BSSID sets candidate_index to 1, so its failure always takes this path.
    PAVO_LOG_E("Connection Failed.\n");
    end_failed_request(ppavo, port, precord, &precord->ssid_bssid);
    complete_connect_oid(ppavo);
    return cstatus;
}

// Runs once scan results are available. It sets the WPS session flag, rebuilds the candidates and
// starts the attempt loop. With no candidates, a WFD port retries the scan on a timer, an ad hoc
// profile that may create builds its own entry, and anything else fails. The caller ends the
// request on a failure, unless the attempt loop already did.
cora_status connect_to_profile(pavo_adapter* ppavo, pavo_priv* ppriv, pavo_connection_context* precord) {
    const NDIS_PORT_NUMBER port = pavo_port_of(ppriv);
    UCHAR exclude_unencrypted = 0;
    // The read's status is not checked. exclude_unencrypted stays 0 when it fails, and with a WEP
    // unicast cipher that starts the WPS session.
    MIB::get_dot11_exclude_unencrypted(ppavo, &exclude_unencrypted, port);
    if (precord->unicast_cipher == MIB_CIPHER_WEP && exclude_unencrypted == 0) {
        PAVO_LOG_I("WPS Session START\n");
        pavo_set_wps_session(ppriv, 1);
    } else {
        PAVO_LOG_I("WPS Session END\n");
        pavo_set_wps_session(ppriv, 0);
    }
    cora_status cstatus = find_candidates(ppriv, precord);
    if (cstatus == CORA_STATUS_SUCCESS && precord->candidate_list.count != 0) {
        precord->candidate_index = 0;
        return attempt_candidates(ppriv, precord);
    }
    if (ppriv->bss_type == PAVO_BSS_TYPE_WFD) {
        if (++precord->go_scan_attempts > GO_SCAN_ATTEMPTS_MAX) {
            PAVO_LOG_E("scan to GO attempts exhausted\n");
            return CORA_STATUS_FAILURE;
        }
        // The port is kept on the adapter for the timer callback, so one adapter has a single
        // retry slot. A started timer's status counts as begun for the callers.
        ppavo->scan_retry_port = port;
        return pavo_timer_start(ppavo->tm_scan_retry, SCAN_RETRY_MS, 0);
    }
    if (precord->bss_type != BSS_TYPE_ADHOC || precord->ibss_join_only != 0) {
        PAVO_LOG_E("pavo_find_best_network could not match network!  Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    PAVO_LOG_I("Creating Adhoc\n");
    adhoc_create_entry(precord, precord->ssid_bssid.bssid);
    return attempt_candidates(ppriv, precord);
}

// Failure step F of a connect request: what it indicates, and the request's own result.
cora_status fail_request(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_connection_context* precord = nullptr;
    const cora_status cstatus = pavo_connect_get_context(ppavo, port, &precord);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    cora_status result = CORA_STATUS_SUCCESS;
    if (precord->bss_type == BSS_TYPE_ADHOC) result = pavo_ndis_indicate_connect_start(ppavo, port, nullptr);
    precord->assoc_status = ASSOC_FAILED;
    pavo_ndis_indicate_connect_complete(ppavo, port, precord->assoc_status);
    PAVO_LOG_I("Setting connect state to DISCONNECTED\n");
    pavo_connect_set_state(ppavo, port, PAVO_CONNECT_STATE_DISCONNECTED);
    return result;
}

// Ends a connect request from a completion: the indications, DISCONNECTED and the pending OID.
void fail_attempt(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_connection_context* precord) {
    end_failed_request(ppavo, port, precord, nullptr);
    complete_connect_oid(ppavo);
}

}  // namespace

// Runs the best-network search for the profile SSID with pbssid as filter. It clamps the returned
// count to PAVO_BSS_CANDIDATES_MAX so later indexing stays inside entries, and logs each
// candidate. The search's status is returned unchanged, and callers check the count as well.
cora_status pavo_connect_find_candidates(pavo_priv* ppriv, pavo_connection_context* precord,
                                         pavo_bss_candidate_list* plist, const UCHAR* pbssid) {
    const pavo_api_ssid ssid = profile_ssid(precord);
    const cora_status cstatus =
        pavo_find_best_network(ppriv, &ssid, plist, pbssid, precord->in_group_formation);
    pavo_bss_candidate_list& list = *plist;
    if (list.count > PAVO_BSS_CANDIDATES_MAX) list.count = PAVO_BSS_CANDIDATES_MAX;
    PAVO_LOG_I("Find Best Network returned status= %s [num entries= %d] ssid:[len=%d] %s\n",
               pavo_cora_status_name(cstatus), static_cast<int>(list.count), static_cast<int>(ssid.length),
               pavo_ssid_to_string(ssid.length, ssid.ssid));
    PAVO_LOG_I("------------CANDIDATE LIST------------\n");
    for (ULONG i = 0; i < list.count; ++i) {
        const UCHAR* b = list.entries[i].bssid;
        PAVO_LOG_I("[%d] %02x:%02x:%02x:%02x:%02x:%02x signal= %d\n", static_cast<int>(i), b[0], b[1], b[2], b[3], b[4],
                   b[5], static_cast<int>(list.entries[i].signal));
    }
    return cstatus;
}

// One candidate of a connect request or a roam: the profile takes its network, its elements go to the core, then
// the BSS start.
cora_status pavo_connect_attempt_candidate(pavo_priv* ppriv, pavo_connection_context* precord,
                                           pavo_bss_candidate* pcandidate, bool roaming, bool* ptail) {
    pavo_adapter* ppavo = ppriv->phandle;
    const NDIS_PORT_NUMBER port = pavo_port_of(ppriv);
    PAVO_LOG_I("Copying ssid_bssid structure of candidate to connect profile\n");
    pavo_zero_memory(&precord->ssid_bssid, sizeof(precord->ssid_bssid));
    // The SSID is clamped to 32 bytes, the size the profile copy is given here.
    precord->ssid_bssid.ssid_len = pcandidate->ssid.length <= 32 ? pcandidate->ssid.length : 32;
    __builtin_memcpy(precord->ssid_bssid.ssid, pcandidate->ssid.ssid, precord->ssid_bssid.ssid_len);
    __builtin_memcpy(precord->ssid_bssid.bssid, pcandidate->bssid, sizeof(pcandidate->bssid));
    bool excluded = false;
    // A roam skips the exclusion check; a connect checks the candidate's BSSID, which is now the
    // profile's.
    cora_status cstatus =
        roaming ? CORA_STATUS_SUCCESS : check_bssid_excluded(ppavo, precord->ssid_bssid.bssid, &excluded, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Error check_bssid_excluded Returning status= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    if (excluded) {
        PAVO_LOG_E("Cannot connect because the bssid present in DOT11_EXCLUDED_MAC_ADDRESS_LIST\n");
        // Setting the index to 1 makes attempt_candidates end the request at once instead of
        // handing the failure back to its caller. No further candidate is tried.
        precord->candidate_index = 1;
        *ptail = true;
        return CORA_STATUS_FAILURE;
    }
    // The candidate's beacon elements: at most the 1024 bytes of the core's field.
    ULONG beacon_len = 0;
    __builtin_memcpy(&beacon_len, pcandidate->core_fields + PAVO_CANDIDATE_BEACON_LEN, sizeof(beacon_len));
    // A stored length above PAVO_CANDIDATE_BEACON_SIZE is cut to that size. This copy is the
    // beacon that association_complete requires to be non-empty. A length of 0 records 0 and
    // leaves the old buffer allocated.
    if (beacon_len > PAVO_CANDIDATE_BEACON_SIZE) beacon_len = PAVO_CANDIDATE_BEACON_SIZE;
    precord->beacon_frame_len = beacon_len;
    if (beacon_len != 0) {
        cstatus = pavo_realloc_memory(beacon_len, &precord->beacon_frame, TRUE);
        if (cstatus != CORA_STATUS_SUCCESS) {
            precord->beacon_frame_len = 0;
            PAVO_LOG_E("Unable to allocate %d bytes memory to save the current bssid beacon Frame.  Returning "
                       "cstatus= %s\n",
                       static_cast<int>(beacon_len), pavo_cora_status_name(cstatus));
            return cstatus;
        }
        __builtin_memcpy(precord->beacon_frame, pcandidate->core_fields + PAVO_CANDIDATE_BEACON, beacon_len);
    }
    // The profile's IBSS elements go to the core as vendor elements under the IBSS mask, before
    // the security setup.
    if (precord->ibss_ies != nullptr && precord->ibss_ies_len != 0) {
        pavo_set_vendor_specific_ie(ppriv, 0, PAVO_VENDOR_IE_MASK_IBSS, precord->ibss_ies, precord->ibss_ies_len);
    }
    cstatus = pavo_connect_setup_security_ies(ppriv, pcandidate, precord);
    if (cstatus != CORA_STATUS_SUCCESS) {
        if (roaming) {
            PAVO_LOG_E("Failed to setup security IEs for roaming assoc, cstatus= %s\n", pavo_cora_status_name(cstatus));
        } else {
            PAVO_LOG_E("Failed to setup security IEs for association, cstatus= %s\n", pavo_cora_status_name(cstatus));
        }
        *ptail = true;
        return cstatus;
    }
    // The result is not checked: a MIB with no extra elements, or a failed read, lets the attempt
    // go on without them.
    pavo_connect_set_assoc_request_ies(ppavo, ppriv);
    if (pavo_set_encrypt_mode(ppriv, precord->core_encrypt_mode) != CORA_STATUS_SUCCESS) {
        PAVO_ASSERT_TEXT(false, "set_encrypt_mode");
    }
    if (precord->bss_type == BSS_TYPE_INFRA) {
        // Only infrastructure indicates an association start. An immediate BSS-start failure below
        // indicates a failed association completion to match it.
        cstatus = pavo_ndis_indicate_assoc_start(ppavo, port, &precord->ssid_bssid);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot indicate Association start!  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
            *ptail = true;
            return cstatus;
        }
    }
    const UCHAR* b = precord->ssid_bssid.bssid;
    PAVO_LOG_I("Attempting connection with network having BSSID= %02x:%02x:%02x:%02x:%02x:%02x\n", b[0], b[1], b[2],
               b[3], b[4], b[5]);
    // The per-connection EAPOL and DHCP frame counters restart for each attempt.
    ppriv->eapol_tx_frames_from_ndis = 0;
    ppriv->dhcp_tx_frames = 0;
    // When the start is pending, the result arrives later in pavo_connect_bss_start_complete.
    cstatus = pavo_bss_start(ppriv, pcandidate, pavo_connect_bss_start_complete, nullptr);
    if (cstatus == CORA_STATUS_PENDING) return cstatus;
    if (roaming) {
        // An answer at once is this attempt's completion: it moves the roam on, and nothing else may.
        pavo_connect_bss_start_complete(ppavo, ppriv->bss_index, cstatus, nullptr, 0, nullptr);
        return CORA_STATUS_SUCCESS;
    }
    // For a connect, any answer other than pending, success included, ends this attempt as
    // FAILURE; for infrastructure a failed association completion pairs with the start indicated
    // above.
    if (precord->bss_type == BSS_TYPE_INFRA) {
        precord->assoc_status = ASSOC_FAILED;
        pavo_ndis_indicate_assoc_complete(ppavo, port, &precord->ssid_bssid, precord->assoc_status, precord);
    }
    *ptail = true;
    return cstatus == CORA_STATUS_SUCCESS ? CORA_STATUS_FAILURE : cstatus;
}

// Sets the core's bss mode, security, auth mode and encrypt mode in that order, stopping at the
// first failure. Only the bss mode may answer pending; the others must succeed.
cora_status pavo_connect_set_match_params(pavo_priv* ppriv, const pavo_connection_context* precord) {
    cora_status cstatus = pavo_set_bss_mode(ppriv, precord->bss_type, nullptr, nullptr);
    if (!started(cstatus)) {
        PAVO_LOG_E("Unable to set bss_mode in CORA.  cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    cstatus = pavo_set_enable_security(ppriv, precord->security_mode);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_ASSERT_TEXT(false, "set_enable_security");
        PAVO_LOG_E("Cannot set_enable_security in CORA.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    cstatus = pavo_set_auth_mode(ppriv, precord->core_auth_mode);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_ASSERT_TEXT(false, "set_auth_mode");
        PAVO_LOG_E("Cannot set CORA auth mode!  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    cstatus = pavo_set_encrypt_mode(ppriv, precord->core_encrypt_mode);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_ASSERT_TEXT(false, "set_encrypt_mode");
        PAVO_LOG_E("Cannot set encrypt mode in CORA.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

// True only when the adapter's pending OID is a connect request or a WFD connect-to-group request.
// Every completion in this file checks it first, so a different pending OID is never completed
// here.
BOOLEAN pavo_connect_is_connect_oid_pending(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return FALSE;
    const NDIS_OID oid = pavo_pending_oid_read(ppavo).oid;
    return oid == OID_DOT11_CONNECT_REQUEST || oid == OID_DOT11_WFD_CONNECT_TO_GROUP_REQUEST ? TRUE : FALSE;
}

// Runs in the OID context.
cora_status pavo_connect_connect(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, UCHAR channel_hint) {
    // Without a mapped connection record there is nothing to fail, so only
    // CORA_STATUS_NO_CONNECTION is returned and nothing is indicated.
    cora_status cstatus = pavo_connect_map_port(ppavo, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot Map Connect context to Ndis port: %d.\tcstatus= %s\n", static_cast<int>(port),
                   pavo_cora_status_name(cstatus));
        return CORA_STATUS_NO_CONNECTION;
    }
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.  Returning cstatus= %s...\n", pavo_cora_status_name(CORA_STATUS_FAILURE));
        return fail_request(ppavo, port);
    }
    pavo_connection_context* precord = nullptr;
    cstatus = record_of(ppavo, port, &precord);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // A connect while another is in progress is refused through fail_request.
    if (precord->connect_state != PAVO_CONNECT_STATE_DISCONNECTED) {
        PAVO_LOG_E("Got a call to 'connect' when we are NOT disconnected (Now: %xh).  What's wrong here?\n",
                   static_cast<unsigned>(precord->connect_state));
        PAVO_ASSERT_TEXT(false, "connect while not disconnected");
        return fail_request(ppavo, port);
    }
    // CONNECTING is set before the MIB reads, so every later failure through fail_request brings
    // the port back to DISCONNECTED.
    pavo_connect_set_state(ppavo, port, PAVO_CONNECT_STATE_CONNECTING);
    precord->assoc_status = 0;
    pavo_connect_mib_info info{};
    cstatus = get_mib_info(ppavo, &info, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get MIB info needed to attempt a connection!  Returning cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        return fail_request(ppavo, port);
    }
    cstatus = build_profile(precord, &info);
    // The MIB copy is freed whether or not the build succeeded; after a successful build its IBSS
    // pointer is null and this only resets it.
    free_mib_info(&info);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot build a connection profile from the MIB info!  Returning cstatus= %s\n",
                   pavo_cora_status_name(cstatus));
        return fail_request(ppavo, port);
    }
    // An ad hoc request indicates its connect start only when it ends: with the network it joined
    // or created, or with no target on failure.
    if (precord->bss_type == BSS_TYPE_INFRA) {
        cstatus = pavo_ndis_indicate_connect_start(ppavo, port, nullptr);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot indicate Connection start!  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
            return fail_request(ppavo, port);
        }
    }
    // The thresholds are cut to 16 bits, which the logs mirror with & 0xFFFF; for example, 2347
    // passes unchanged.
    cstatus = pavo_set_rts_threshold(ppriv, static_cast<USHORT>(precord->rts_threshold));
    if (!started(cstatus)) {
        PAVO_LOG_E("Setting RTS threshold= %d failed [status= %s]\n", static_cast<int>(precord->rts_threshold & 0xFFFF),
                   pavo_cora_status_name(cstatus));
        return fail_request(ppavo, port);
    }
    cstatus = pavo_set_frag_threshold(ppriv, static_cast<USHORT>(precord->frag_threshold));
    if (!started(cstatus)) {
        PAVO_LOG_E("Setting Frag threshold failed, frag_thresh: %d [status= %s]\n",
                   static_cast<int>(precord->frag_threshold & 0xFFFF), pavo_cora_status_name(cstatus));
        return fail_request(ppavo, port);
    }
    cstatus = pavo_connect_set_match_params(ppriv, precord);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot set_profile_match_params in CORA.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return fail_request(ppavo, port);
    }
    // go_scan_attempts restarts at 1 for every request. The hint is kept for every later scan of
    // this request, WFD retries included.
    precord->go_scan_attempts = 1;
    precord->channel_hint = channel_hint;
    const bool wfd = ppriv->bss_type == PAVO_BSS_TYPE_WFD;
    // A hidden network, or a connect after an NLO wake, needs a directed scan for the SSID without
    // a channel hint. The NLO flag is consumed here. A WFD port always goes to the cached results
    // first.
    if ((precord->hidden_network == 1 || ppavo->nlo_indicated != 0) && !wfd) {
        PAVO_LOG_I("Issuing directed scan for [SSID= %s]\n",
                   pavo_ssid_to_string(precord->ssid_bssid.ssid_len, precord->ssid_bssid.ssid));
        if (ppavo->nlo_indicated != 0) {
            PAVO_LOG_I("Doing Directed Scan for connect, post NLO wake \n");
            ppavo->nlo_indicated = 0;
        }
        cstatus = connection_scan(ppriv, precord, false);
    } else {
        // Cached results are tried first, and only an empty list or a failed search starts the
        // hinted scan. connect_to_profile then rebuilds the list from the same results.
        cstatus = find_candidates(ppriv, precord);
        cstatus = cstatus == CORA_STATUS_SUCCESS && precord->candidate_list.count != 0
                      ? CORA_STATUS_SUCCESS
                      : connection_scan(ppriv, precord, true);
    }
    // A pending scan is continued by pavo_connect_scan_complete, which also ends the request if it
    // fails.
    if (cstatus == CORA_STATUS_PENDING) return cstatus;
    if (cstatus != CORA_STATUS_SUCCESS) return fail_request(ppavo, port);
    cstatus = connect_to_profile(ppavo, ppriv, precord);
    if (started(cstatus)) return cstatus;
    PAVO_LOG_E("connect to profile failed with status= %s\n", pavo_cora_status_name(cstatus));
    // The attempt loop may have ended the request itself (its tail leaves the port DISCONNECTED).
    if (precord->connect_state != PAVO_CONNECT_STATE_DISCONNECTED) fail_request(ppavo, port);
    // The OID call returns success either way; the failure reaches NDIS through the connect
    // completion indication.
    return CORA_STATUS_SUCCESS;
}

// Runs in the core's main process (DISPATCH).
cora_status pavo_connect_scan_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                       ULONG result_len, PVOID context) {
    (void)presult, (void)result_len, (void)context;
    // The scan completion maps the core's BSS index back to its port and record. A failed scan
    // ends the request with the OID completion, since the OID call has already returned pending.
    // Otherwise connect_to_profile runs on the fresh results.
    pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, bss_index);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv fron bss index: 0x%X.  Returning cstatus= %s...\n", static_cast<unsigned>(bss_index),
                   pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    const NDIS_PORT_NUMBER port = pavo_port_of(ppriv);
    pavo_connection_context* precord = nullptr;
    cora_status result = record_of(ppavo, port, &precord);
    // Without a record there is no request to end.
    if (result != CORA_STATUS_SUCCESS) return result;
    if (precord->connect_state != PAVO_CONNECT_STATE_CONNECTING) {
        PAVO_ASSERT_TEXT(false, "scan complete in the wrong connect state");
        PAVO_LOG_E("Got a scan complete call in the wrong Connect state.  Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_INVALID_STATE));
        // Another request owns the state now; only a connecting port has a request to fail.
        return CORA_STATUS_INVALID_STATE;
    }
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Direct scan for connect failed with cstatus= %s, api_cstatus= %s\n", pavo_cora_status_name(cstatus),
                   pavo_cora_status_name(cstatus));
        fail_attempt(ppavo, port, precord);
        return cstatus;
    }
    PAVO_LOG_I("Directed scan complete handler Succeeded.  issuing call to 'connect_to_profile()'....\n");
    result = connect_to_profile(ppavo, ppriv, precord);
    if (started(result)) return result;
    // The attempt loop leaves the port DISCONNECTED when it ended the request itself. Still
    // CONNECTING means nobody has ended it yet.
    if (precord->connect_state == PAVO_CONNECT_STATE_CONNECTING) fail_attempt(ppavo, port, precord);
    return result;
}

namespace {

// Runs in the main process, where the join's scan completion runs too. A scan that answers at once (or cannot be
// asked for) goes on as its completion would: the join ends or carries on, and never waits for an answer that will
// not come.
void scan_retry_in_main_process(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG /*value*/) {
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    pavo_connection_context* precord = nullptr;
    if (ppriv == nullptr || record_of(ppavo, port, &precord) != CORA_STATUS_SUCCESS) return;
    // A join ended or torn down since the expiry has nothing left to retry.
    if (precord->connect_state != PAVO_CONNECT_STATE_CONNECTING) return;
    PAVO_LOG_I("Retrying scan to GO attempt: %d\n", static_cast<int>(precord->go_scan_attempts));
    const cora_status cstatus = connection_scan(ppriv, precord, true);
    // Any answer other than pending, success included, goes through the scan completion at once,
    // so the join continues or ends.
    if (cstatus != CORA_STATUS_PENDING) {
        pavo_connect_scan_complete(ppavo, ppriv->bss_index, cstatus, nullptr, 0, nullptr);
    }
}

}  // namespace

// Runs at DISPATCH (the timer).
void pavo_connect_scan_retry_timer_cb(PVOID context) {
    auto* ppavo = static_cast<pavo_adapter*>(context);
    if (ppavo == nullptr) return;
    const NDIS_PORT_NUMBER port = ppavo->scan_retry_port;
    // Port 0 and PAVO_CONNECT_PORT_FREE are both refused as retry ports.
    if (port == 0 || port == PAVO_CONNECT_PORT_FREE) {
        PAVO_LOG_E("Scan retry port is not correct\n");
        return;
    }
    // The slot is freed before the hand-over, so the retry's own scan completion can arm the timer
    // again through connect_to_profile.
    ppavo->scan_retry_port = PAVO_CONNECT_PORT_FREE;
    // The retry moves to the main process, so it runs in the same context as the scan completions
    // it may call.
    pavo_main_hand_over(ppavo, scan_retry_in_main_process, port, 0);
}

// Runs in the core's main process (DISPATCH).
cora_status pavo_connect_bss_start_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                            ULONG result_len, PVOID context) {
    (void)presult, (void)result_len, (void)context;
    // Converts the core's status to an NDIS status in assoc_status, where 0 means success, and
    // lets association_complete decide what follows.
    pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, bss_index);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv fron bss index: 0x%X.  Returning cstatus= %s...\n", static_cast<unsigned>(bss_index),
                   pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    pavo_connection_context* precord = nullptr;
    const cora_status found = record_of(ppavo, pavo_port_of(ppriv), &precord);
    if (found != CORA_STATUS_SUCCESS) return found;
    precord->assoc_status = static_cast<ULONG>(pavo_cora_to_ndis_status(cstatus));
    return pavo_connect_association_complete(ppavo, pavo_port_of(ppriv));
}

// Runs in the core's main process (DISPATCH), or in the connect request when an attempt fails at once.
cora_status pavo_connect_association_complete(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    // Decides the end of an association attempt from assoc_status and a state snapshot taken on
    // entry. Success leads to CONNECTED; failure leads to the next connect or roam candidate. The
    // state is read once, so the CANCELLING_ROAM set below is seen only by a later call.
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv for Ndis Port: %d. Returning cstatus= %s...\n", static_cast<int>(port),
                   pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    pavo_connection_context* precord = nullptr;
    cora_status cstatus = record_of(ppavo, port, &precord);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    const ULONG state = precord->connect_state;
    if (precord->bss_type != BSS_TYPE_ADHOC) {
        // A successful infrastructure association must have saved the request, the beacon and the
        // response. If any is missing in ASSOC_RESPONSE_RECEIVED or ROAMING, the success becomes
        // ASSOC_FAILED with no association completion indicated.
        const bool frames_missing =
            precord->assoc_req_frame_len == 0 || precord->beacon_frame_len == 0 || precord->assoc_rsp_frame_len == 0;
        // An aborted roam attempt moves to CANCELLING_ROAM without indicating anything. Being a
        // failure, it then falls through to the next roam candidate below, because the snapshot
        // still reads ROAMING.
        if (precord->assoc_status == static_cast<ULONG>(pavo_cora_to_ndis_status(CORA_STATUS_ABORTED)) &&
            state == PAVO_CONNECT_STATE_ROAMING) {
            pavo_connect_set_state(ppavo, port, PAVO_CONNECT_STATE_CANCELLING_ROAM);
        } else if ((state == PAVO_CONNECT_STATE_ASSOC_RESPONSE_RECEIVED || state == PAVO_CONNECT_STATE_ROAMING) &&
                   frames_missing) {
            precord->assoc_status = ASSOC_FAILED;
        } else {
            PAVO_LOG_I("Indicate assoc completion <%d>\n", static_cast<int>(state));
            pavo_ndis_indicate_assoc_complete(ppavo, port, &precord->ssid_bssid, precord->assoc_status, precord);
            // Only a first association whose response arrived gets a connect completion; a roam's
            // success goes through roamed instead.
            if (precord->assoc_status == 0 && state == PAVO_CONNECT_STATE_ASSOC_RESPONSE_RECEIVED) {
                pavo_ndis_indicate_connect_complete(ppavo, port, 0);
            }
            if (precord->assoc_status == 0 && state == PAVO_CONNECT_STATE_ROAMING) {
                // The roam candidate that worked becomes current, and the roam list replaces the
                // connect list. The roam list is then emptied so a later roam starts fresh.
                precord->candidate_index = precord->roam_index;
                roamed(ppavo, port, precord);
                // The old network's address leaves the receive path before the new one is taken.
                pavo_connect_notify_peer_cleared(ppavo, port);
                precord->candidate_list = precord->candidate_list_roam;
                precord->candidate_list_roam.count = 0;
                PAVO_LOG_I("After roaming, Clearing the non-static keys from default key table\n");
                // A failure here returns before CONNECTED is set and before the OID is completed.
                cstatus = pavo_connect_clear_default_keys(ppavo, port, FALSE, precord);
                if (cstatus != CORA_STATUS_SUCCESS) {
                    PAVO_LOG_E("Failed to clear default key table, Returning cstatus= %s\n",
                               pavo_cora_status_name(cstatus));
                    return cstatus;
                }
            }
        }
    } else if (precord->assoc_status == 0 &&
               (state == PAVO_CONNECT_STATE_CONNECTING || state == PAVO_CONNECT_STATE_ASSOC_RESPONSE_RECEIVED)) {
        // An ad hoc success indicates start and completion together, then completes the pending
        // OID, since ad hoc indicates no association start.
        pavo_ndis_indicate_connect_start(ppavo, port, &precord->ssid_bssid);
        pavo_ndis_indicate_connect_complete(ppavo, port, 0);
        complete_connect_oid(ppavo);
    } else if (state == PAVO_CONNECT_STATE_ROAMING) {
        // An ad hoc roam is closed by roamed whatever its status, and the roam list is emptied.
        roamed(ppavo, port, precord);
        precord->candidate_list_roam.count = 0;
    }
    if (precord->assoc_status == 0) {
        // A success that arrives while a roam is being cancelled restores CONNECTED and cancels
        // the roam, instead of running the connect steps below.
        if (state == PAVO_CONNECT_STATE_CANCELLING_ROAM) {
            pavo_connect_set_state(ppavo, port, PAVO_CONNECT_STATE_CONNECTED);
            flush_packets(ppavo);
            PAVO_LOG_I("Calling pavo_cancel_roam\n");
            return pavo_cancel_roam(ppavo, port, TRUE);
        }
        pavo_connect_set_user_data_rate(ppavo, port);
        precord->rate_changed = 1;
        ULONG tx_rate = 0;
        ULONG rx_rate = 0;
        // The link state is indicated here only when the rates come back at once; a pending answer
        // is handled by pavo_connect_txrx_rate_complete.
        if (pavo_get_txrx_rate(ppriv, &tx_rate, &rx_rate, pavo_connect_txrx_rate_complete, nullptr) ==
            CORA_STATUS_SUCCESS) {
            pavo_ndis_indicate_link_state(ppavo, port, PAVO_CONNECT_STATE_CONNECTED, tx_rate, rx_rate);
        }
        pavo_connect_set_state(ppavo, port, PAVO_CONNECT_STATE_CONNECTED);
        precord->disconnect_reason = PAVO_DISCONNECT_REASON_NONE;
        if (precord->bss_type == BSS_TYPE_INFRA) {
            pavo_zero_memory(&precord->signal_info, sizeof(precord->signal_info));
            precord->signal_changed = 1;
            // With a handshake the key's installation asks for the signal instead.
            if (precord->auth_algo < AUTH_ALGO_HANDSHAKE_FIRST || precord->auth_algo > AUTH_ALGO_HANDSHAKE_LAST) {
                // Outside algorithms 2..6 the signal is requested now, and RSSI events are
                // subscribed only when that request succeeds at once.
                if (pavo_connect_request_signal_info(ppriv, &precord->signal_info,
                                                     pavo_connect_signal_info_complete) == CORA_STATUS_SUCCESS) {
                    pavo_connect_subscribe_rssi_events(ppavo, port, precord);
                }
            }
        }
        flush_packets(ppavo);
        start_obss_scan_timer(ppavo, port);
        pavo_connect_start_rate_timer(ppavo, port);
        // Completes the OID only when a connect OID is pending; a roam's success finds none and
        // completes nothing.
        complete_connect_oid(ppavo);
        return CORA_STATUS_SUCCESS;
    }
    // On failure the connection parameters are cleared before the next candidate is tried.
    pavo_connect_clear_connection_params(ppavo, port);
    if (state == PAVO_CONNECT_STATE_ROAMING || state == PAVO_CONNECT_STATE_CANCELLING_ROAM) {
        // A failed roam attempt moves on to the next roam candidate.
        ++precord->roam_index;
        return pavo_attempt_roaming_with_candidates(ppriv, precord);
    }
    if (state == PAVO_CONNECT_STATE_CONNECTING || state == PAVO_CONNECT_STATE_ASSOC_RESPONSE_RECEIVED) {
        // A failed connect attempt moves on to the next candidate. The state goes back to
        // CONNECTING because attempt_candidates acts only in that state. Example: index 0 of a
        // one-entry list fails and becomes 1, so attempt_candidates finds no candidate left. With
        // the index not 0, it ends the request and completes the OID.
        ++precord->candidate_index;
        if (state == PAVO_CONNECT_STATE_ASSOC_RESPONSE_RECEIVED) {
            pavo_connect_set_state(ppavo, port, PAVO_CONNECT_STATE_CONNECTING);
        }
        return attempt_candidates(ppriv, precord);
    }
    // Any other state has no request to continue.
    return CORA_STATUS_SUCCESS;
}

// --- association messages ------------------------------------------------------------------------------------------

namespace {

// Keeps a copy of a frame body in *pframe, resizing without clearing because the copy overwrites
// every byte. On failure the length is set to 0, so association_complete sees the frame as
// missing.
cora_status keep_frame(UCHAR** pframe, ULONG* plength, const UCHAR* pbody, ULONG length, const char* what) {
    const cora_status cstatus = pavo_realloc_memory(length, pframe, FALSE);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to re-allocate %d memory to save the %s.  Returning cstatus= %s\n", static_cast<int>(length), what,
                   pavo_cora_status_name(cstatus));
        *plength = 0;
        return cstatus;
    }
    __builtin_memcpy(*pframe, pbody, length);
    *plength = length;
    return CORA_STATUS_SUCCESS;
}

}  // namespace

cora_status pavo_connect_save_assoc_request(pavo_connection_context* precord, const UCHAR* pbody, ULONG length) {
    if (precord == nullptr || pbody == nullptr || length == 0) return CORA_STATUS_INVAL;
    return keep_frame(&precord->assoc_req_frame, &precord->assoc_req_frame_len, pbody, length,
                      "Assoc Req Frame");
}

cora_status pavo_connect_save_beacon(pavo_connection_context* precord, const UCHAR* pbody, ULONG length) {
    // Example: a 130-byte beacon message keeps the 100 bytes of elements after the 30-byte header.
    // A message of 30 bytes or fewer holds no elements and is refused.
    if (precord == nullptr || pbody == nullptr || length <= BEACON_MSG_HEADER) return CORA_STATUS_INVAL;
    return keep_frame(&precord->beacon_frame, &precord->beacon_frame_len, pbody + BEACON_MSG_HEADER,
                      length - BEACON_MSG_HEADER,
                      "Beacon Frame");
}

cora_status pavo_connect_save_assoc_response(pavo_adapter* ppavo, NDIS_PORT_NUMBER port,
                                             pavo_connection_context* precord, const UCHAR* pbody, ULONG length) {
    if (precord == nullptr || pbody == nullptr || length == 0) return CORA_STATUS_INVAL;
    const cora_status cstatus =
        keep_frame(&precord->assoc_rsp_frame, &precord->assoc_rsp_frame_len, pbody, length,
                   "Assoc RSP Frame");
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // ASSOC_RESPONSE_RECEIVED marks a first association's response, which association_complete
    // needs before it indicates a connect completion. During a roam the state stays ROAMING or
    // CANCELLING_ROAM.
    if (precord->connect_state != PAVO_CONNECT_STATE_ROAMING &&
        precord->connect_state != PAVO_CONNECT_STATE_CANCELLING_ROAM) {
        PAVO_LOG_I("Setting connect state to assoc rsp received\n");
        pavo_connect_set_state(ppavo, port, PAVO_CONNECT_STATE_ASSOC_RESPONSE_RECEIVED);
    }
    return CORA_STATUS_SUCCESS;
}

// Handles the core's connected event, whose body starts with the BSSID; the body must hold at
// least the BSSID's bytes.
cora_status pavo_connect_drv_connected(pavo_adapter* ppavo, pavo_priv* ppriv, pavo_connection_context* precord,
                                       const UCHAR* pbody, ULONG length) {
    if (ppriv == nullptr || precord == nullptr || pbody == nullptr || length < sizeof(precord->connected_bssid)) {
        return CORA_STATUS_INVAL;
    }
    const NDIS_PORT_NUMBER port = pavo_port_of(ppriv);
    PAVO_LOG_I("===>>> CORA_EVENT_DRV_CONNECTED: to BSSID %02x:%02x:%02x:%02x:%02x:%02x !!!\n", pbody[0], pbody[1],
               pbody[2], pbody[3], pbody[4], pbody[5]);
    // An infrastructure port still CONNECTING has seen no association response, so the event
    // counts as a failed attempt. association_complete clears the connection and moves to the next
    // candidate.
    if (precord->bss_type == BSS_TYPE_INFRA && precord->connect_state == PAVO_CONNECT_STATE_CONNECTING) {
        PAVO_LOG_E("Received out of state connect event, complete oid/indicatinons pending\n");
        precord->assoc_status = ASSOC_FAILED;
        pavo_connect_association_complete(ppavo, port);
        return CORA_STATUS_FAILURE;
    }
    __builtin_memcpy(precord->connected_bssid, pbody, sizeof(precord->connected_bssid));
    pavo_zero_memory(&precord->bss_info, sizeof(precord->bss_info));
    // The BSS info is cleared and then filled by the core, and its channel goes into the MIB as
    // both the current channel and the current frequency.
    cora_status cstatus = pavo_get_bss_info(ppriv, reinterpret_cast<UCHAR*>(&precord->bss_info), sizeof(precord->bss_info));
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("pavo_get_bss_info failed.  Returning cstatus= %s...\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    PAVO_LOG_I("Setting Current Operating channel to MIB : %d\n", static_cast<int>(precord->bss_info.bss_chan));
    cstatus = MIB::set_dot11_current_channel(ppavo, precord->bss_info.bss_chan, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot set current channel in MIB! Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    cstatus = MIB::set_dot11_current_frequency(ppavo, precord->bss_info.bss_chan, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot set current frequency in MIB! cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    LARGE_INTEGER now{};
    KeQuerySystemTime(&now);
    precord->connect_time = static_cast<ULONG64>(now.QuadPart);
    // An ad hoc port takes the event's BSSID into its profile and finishes the association now.
    // For infrastructure, the completion comes through pavo_connect_bss_start_complete.
    if (precord->bss_type == BSS_TYPE_ADHOC) {
        __builtin_memcpy(precord->ssid_bssid.bssid, pbody, sizeof(precord->ssid_bssid.bssid));
        return pavo_connect_association_complete(ppavo, port);
    }
    return CORA_STATUS_SUCCESS;
}
