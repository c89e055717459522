// Roaming: after a link loss, a deauthentication, a channel switch, a wake from standby or a low beacon signal the
// station looks for its network again, attempts the candidates and ends connected (old or new network) or
// disconnected, with one roaming start and one roaming completion for NDIS.
#include "control/pavo_api.h"
#include "control/pavo_mib.h"
#include "control/pavo_oid.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_ndis6.h"
#include "frame/pavo_packet.h"
#include "frame/pavo_rx.h"
#include "frame/pavo_timer.h"
#include "frame/pavo_tx.h"
#include "platform/dot11.h"
#include "platform/ndis_status.h"
#include "roles/pavo_connect.h"
#include "roles/pavo_connect_nlo.h"
#include "roles/pavo_power.h"

namespace {

constexpr ULONG BSS_TYPE_ADHOC = 2;
constexpr ULONG SECURITY_MODE_WEP = 2;
constexpr LONG SCAN_TYPE_ACTIVE = 1;
constexpr ULONG WAKEUP_SCAN_TIME_MS = 20;
constexpr ULONG NLO_SCAN_DELAY_MS = 500;
constexpr ULONG SIGNAL_DROP_THRESHOLD = 77;
constexpr UCHAR ROAM_RETRIES_MAX = 1;
// Roaming statuses: start (association lost), completion failure, cancelled, candidates exhausted.
constexpr ULONG ROAM_START_REASON = 11;
constexpr ULONG ROAM_FAILED = 1;
constexpr ULONG ROAM_CANCELLED = 5;
constexpr ULONG ROAM_EXHAUSTED = 6;

bool started(cora_status cstatus) { return cstatus == CORA_STATUS_SUCCESS || cstatus == CORA_STATUS_PENDING; }

bool is_5ghz_band(ULONG band) { return band == 4 || band == 16 || band == 20; }

pavo_api_ssid profile_ssid(const pavo_connection_context* precord) {
    pavo_api_ssid ssid{};
    ssid.length = precord->ssid_bssid.ssid_len <= sizeof(ssid.ssid) ? precord->ssid_bssid.ssid_len : sizeof(ssid.ssid);
    __builtin_memcpy(ssid.ssid, precord->ssid_bssid.ssid, ssid.length);
    return ssid;
}

// The roaming completion, when a start was indicated.
void indicate_roam_end(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_connection_context* precord, ULONG status) {
    if (precord->roaming_start_indicated == 0) return;
    pavo_ndis_indicate_roam_complete(ppavo, port, status);
    precord->roaming_start_indicated = 0;
}

void clear_roam(pavo_connection_context* precord) {
    precord->roam_reason = 0;
    precord->roam_index = 0;
    precord->candidate_list_roam.count = 0;
}

void set_disconnected(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_connection_context* precord) {
    precord->disconnect_reason = PAVO_DISCONNECT_REASON_NONE;
    PAVO_LOG_I("Setting connect state to DISCONNECTED\n");
    const cora_status cstatus = pavo_connect_set_state(ppavo, port, PAVO_CONNECT_STATE_DISCONNECTED);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot set Connect state.\tReturning status= %s\n", pavo_cora_status_name(cstatus));
    }
}

// A wake-up roam (reasons 4 and 5) that failed: the roaming completion 1 and DISCONNECTED directly.
void end_wakeup_roam(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_connection_context* precord) {
    indicate_roam_end(ppavo, port, precord, ROAM_FAILED);
    clear_roam(precord);
    set_disconnected(ppavo, port, precord);
}

// A link-loss or deauthentication roam that failed: the tear-down indicates the completion with this status.
cora_status end_in_disconnection(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_connection_context* precord) {
    precord->roam_retry_count = 0;
    precord->roam_complete_status = ROAM_FAILED;
    PAVO_LOG_I("As roaming failed, calling pavo_disconnect_completion\n");
    const cora_status cstatus = pavo_disconnect_completion(ppavo, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("pavo_disconnect_completion failed.\tReturning status= %s\n", pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

// Asks for the signal again and, when it answers at once, subscribes the low-RSSI event for the current signal.
void readjust_rssi_threshold(pavo_priv* ppriv, pavo_connection_context* precord) {
    pavo_zero_memory(&precord->signal_info, sizeof(precord->signal_info));
    PAVO_LOG_I("Re-adjusting RSSI thresholds as per current signal conditions\n");
    const cora_status cstatus =
        pavo_connect_request_signal_info(ppriv, &precord->signal_info, pavo_connect_signal_info_complete);
    if (cstatus == CORA_STATUS_SUCCESS) {
        pavo_connect_subscribe_rssi_events(ppriv->phandle, pavo_port_of(ppriv), precord);
    } else {
        PAVO_LOG_I("Get_signal_info returned status= %s\n", pavo_cora_status_name(cstatus));
    }
}

cora_status xlat_data_type(USHORT disconnect_reason, ULONG* proam_reason) {
    if (proam_reason == nullptr) {
        PAVO_LOG_E("call to translate disconnect_reason but no output pointer! Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    switch (disconnect_reason) {
        case PAVO_DISCONNECT_REASON_LINK_LOSS:
            PAVO_LOG_I("Roaming reason : PAVO_ROAM_ON_LINK_LOSS\n");
            *proam_reason = PAVO_ROAM_ON_LINK_LOSS;
            return CORA_STATUS_SUCCESS;
        case PAVO_DISCONNECT_REASON_DEAUTH:
            PAVO_LOG_I("Roaming reason : PAVO_ROAM_ON_DEAUTH\n");
            *proam_reason = PAVO_ROAM_ON_DEAUTH;
            return CORA_STATUS_SUCCESS;
        case PAVO_DISCONNECT_REASON_STANDBY:
            PAVO_LOG_I("Roaming reason : PAVO_ROAM_ON_WAKEUP_FROM_D3_STATE\n");
            *proam_reason = PAVO_ROAM_ON_WAKEUP_FROM_D3_STATE;
            return CORA_STATUS_SUCCESS;
        default:
            return CORA_STATUS_NOSUPPORT;
    }
}

void log_candidates(const pavo_bss_candidate_list& list) {
    for (ULONG i = 0; i < list.count; ++i) {
        const UCHAR* b = list.entries[i].bssid;
        PAVO_LOG_I("[%d] %02x:%02x:%02x:%02x:%02x:%02x signal= %d\n", static_cast<int>(i), b[0], b[1], b[2], b[3], b[4],
                   b[5], static_cast<int>(list.entries[i].signal));
    }
}

// Prepares the candidates of a roam (a signal-drop roam brings its own).
cora_status post_roam_update(pavo_priv* ppriv, pavo_connection_context* precord) {
    if (ppriv == nullptr || precord == nullptr) return CORA_STATUS_INVAL;
    pavo_adapter* ppavo = ppriv->phandle;
    if (precord->roam_reason != PAVO_ROAM_ON_SIGNAL_DROP) {
        cora_status cstatus = pavo_connect_set_match_params(ppriv, precord);
        if (!started(cstatus)) return cstatus;
        cstatus = pavo_connect_find_candidates(ppriv, precord, &precord->candidate_list_roam, nullptr);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Failure in obtaining roam candidates!  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
            precord->candidate_list_roam.count = 0;
            return cstatus;
        }
        if (precord->security_mode == SECURITY_MODE_WEP && precord->candidate_list_roam.count != 0) {
            cstatus = set_wep_default_key_from_table(ppavo, ppriv, precord);
            if (!started(cstatus)) {
                PAVO_LOG_E("set_wep_default_key_from_table!  Returned cstatus= %s\n", pavo_cora_status_name(cstatus));
            }
        }
    }
    if (precord->roaming_start_indicated == 0) {
        const cora_status cstatus = pavo_ndis_indicate_roam_start(ppavo, pavo_port_of(ppriv), ROAM_START_REASON);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot indicate roaming start!\tReturning cstatus= %s\n",
                       pavo_cora_status_name(CORA_STATUS_FAILURE));
            return CORA_STATUS_FAILURE;
        }
        precord->roaming_start_indicated = 1;
    } else {
        PAVO_LOG_I("Roaming start already indicated\n");
    }
    if (precord->bss_type == BSS_TYPE_ADHOC && precord->roam_reason == PAVO_ROAM_AGAIN_AFTER_WAKEUP &&
        precord->candidate_list_roam.count == 0 && precord->ibss_join_only == 0) {
        pavo_bss_candidate_list& list = precord->candidate_list_roam;
        list.count = 1;
        pavo_zero_memory(&list.entries[0], sizeof(list.entries[0]));
        list.entries[0].ssid = profile_ssid(precord);
        __builtin_memcpy(list.entries[0].bssid, precord->ssid_bssid.bssid, sizeof(list.entries[0].bssid));
    }
    precord->roam_index = 0;
    return CORA_STATUS_SUCCESS;
}

cora_status roam_to_profile(pavo_adapter* ppavo, pavo_priv* ppriv, pavo_connection_context* precord) {
    if (ppavo == nullptr || ppriv == nullptr || precord == nullptr) {
        PAVO_LOG_E("Input parameters invalid\n");
        return CORA_STATUS_INVAL;
    }
    if (precord->connect_state == PAVO_CONNECT_STATE_DISCONNECTING) {
        PAVO_LOG_E("( PAVO_CONNECT_STATE_DISCONNECTING == curr_connect_state ). Returning status= %s\n",
                   pavo_cora_status_name(CORA_STATUS_ABORTED));
        return CORA_STATUS_ABORTED;
    }
    if (precord->connect_state == PAVO_CONNECT_STATE_CANCELLING_ROAM) {
        PAVO_LOG_E("( PAVO_CONNECT_STATE_CANCELLING_ROAM ==curr_connect_state ). Returning status= %s\n",
                   pavo_cora_status_name(CORA_STATUS_CANCELED));
        return CORA_STATUS_CANCELED;
    }
    cora_status cstatus = post_roam_update(ppriv, precord);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("post_roam_update FAILED cstatus= %s\n", pavo_cora_status_name(cstatus));
        return CORA_STATUS_FAILURE;
    }
    if (precord->candidate_list_roam.count != 0) {
        log_candidates(precord->candidate_list_roam);
        cstatus = pavo_attempt_roaming_with_candidates(ppriv, precord);
        if (!started(cstatus)) {
            PAVO_LOG_E("Failure in pavo_attempt_roaming_with_candidates!Returning cstatus= %s\n",
                       pavo_cora_status_name(cstatus));
        }
        return cstatus;
    }
    switch (precord->roam_reason) {
        case PAVO_ROAM_ON_SIGNAL_DROP:
            PAVO_LOG_E("No candidates. This should not have happened\n");
            return CORA_STATUS_SUCCESS;
        case PAVO_ROAM_ON_WAKEUP_FROM_D3_STATE:
            PAVO_LOG_I("Last connected network not found. Reattempt roam assuming link loss\n");
            if (pavo_connect_resume_nlo_scan(ppriv) == CORA_STATUS_FAILURE) {
                precord->roam_reason = PAVO_ROAM_AGAIN_AFTER_WAKEUP;
                PAVO_LOG_I("Calling roam for reroaming \n");
                cstatus = pavo_connect_roam(ppavo, pavo_port_of(ppriv));
                if (cstatus != CORA_STATUS_SUCCESS) {
                    PAVO_LOG_E("roam() failed! Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
                }
                return cstatus;
            }
            PAVO_LOG_I("Start Timer tm_nlo_scan\n");
            cstatus = pavo_timer_start(ppavo->tm_nlo_scan, NLO_SCAN_DELAY_MS, 0);
            if (cstatus != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("Failed to start NLO scan timer... %s\n", pavo_cora_status_name(cstatus));
            }
            break;
        case PAVO_ROAM_AGAIN_AFTER_WAKEUP:
            PAVO_LOG_I("Doing General Scan as Roam on Wakeup Failed.\n");
            if (!started(pavo_request_scan(ppriv, nullptr, 0, nullptr, 0, nullptr, SCAN_TYPE_ACTIVE, 0, nullptr,
                                           nullptr))) {
                PAVO_LOG_E("pavo_request_scan failed !\n");
            }
            break;
        default:
            break;
    }
    PAVO_LOG_E("No roaming candidate detected!\tReturning cstatus= %s\n", pavo_cora_status_name(CORA_STATUS_EMPTY));
    return CORA_STATUS_EMPTY;
}

}  // namespace

// Runs in the core's main process (DISPATCH), or in the power module's contexts.
cora_status pavo_connect_roam(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr) {
        PAVO_LOG_E("'ppavo' invalid\n");
        return CORA_STATUS_INVAL;
    }
    PAVO_LOG_I("'roam' called\n");
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    pavo_connection_context* precord = nullptr;
    if (ppriv == nullptr || pavo_connect_get_context(ppavo, port, &precord) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get ppriv.  Returning cstatus= %s...\n", pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    if (pavo_power_is_sleeping(ppavo) || ppavo->power_transition == PAVO_POWER_TRANSITION_SS ||
        ppavo->power_transition == PAVO_POWER_TRANSITION_SS_SUSPENDED) {
        PAVO_LOG_I("As transitioning to standby state/selective suspend, deferring Roam for now, to be resumed on "
                   "wake-up\n");
        precord->disconnect_reason = PAVO_DISCONNECT_REASON_STANDBY;
        precord->reason_code = 0;
        return CORA_STATUS_FAILURE;
    }
    const ULONG state = precord->connect_state;
    if (precord->disconnect_reason == PAVO_DISCONNECT_REASON_STANDBY && state != PAVO_CONNECT_STATE_DISCONNECTED) {
        if (state != PAVO_CONNECT_STATE_ROAMING) {
            PAVO_LOG_E("Failure in disconnect before going to standby.\tReturning status= %s\n",
                       pavo_cora_status_name(CORA_STATUS_FAILURE));
            return CORA_STATUS_FAILURE;
        }
        if (precord->roam_reason != PAVO_ROAM_AGAIN_AFTER_WAKEUP) {
            PAVO_LOG_E("Re-roaming with Invalid roam reason.\tReturning status= %s\n",
                       pavo_cora_status_name(CORA_STATUS_FAILURE));
            return CORA_STATUS_FAILURE;
        }
    }
    if (precord->disconnect_reason != PAVO_DISCONNECT_REASON_STANDBY && state != PAVO_CONNECT_STATE_CONNECTED &&
        state != PAVO_CONNECT_STATE_ROAMING) {
        PAVO_LOG_E("Last state not connected/roaming.\tReturning status= %s\n", pavo_cora_status_name(CORA_STATUS_PERM));
        return CORA_STATUS_PERM;
    }
    cora_status cstatus = CORA_STATUS_SUCCESS;
    if (precord->roam_reason != PAVO_ROAM_ON_SIGNAL_DROP && precord->roam_reason != PAVO_ROAM_AGAIN_AFTER_WAKEUP) {
        cstatus = xlat_data_type(precord->disconnect_reason, &precord->roam_reason);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("xlat_data_type didn't give success, Returning status= %s\n", pavo_cora_status_name(cstatus));
            return cstatus;
        }
    }
    if (state != PAVO_CONNECT_STATE_ROAMING) {
        PAVO_LOG_I("Setting connect state to PAVO_CONNECT_STATE_ROAMING\n");
        cstatus = pavo_connect_set_state(ppavo, port, PAVO_CONNECT_STATE_ROAMING);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot set Connect state.  Returning status= %s\n", pavo_cora_status_name(cstatus));
            return cstatus;
        }
        precord->roam_retry_count = 0;
    }
    const pavo_api_ssid ssid = profile_ssid(precord);
    switch (precord->roam_reason) {
        case PAVO_ROAM_ON_SIGNAL_DROP:
            PAVO_ASSERT_TEXT(precord->candidate_list_roam.count != 0, "candidate_list_roam.num_of_entries");
            PAVO_LOG_I("Calling roam_to_profile\n");
            cstatus = roam_to_profile(ppavo, ppriv, precord);
            if (started(cstatus)) return cstatus;
            PAVO_LOG_E("roam_to_profile() returned cstatus= %s\n", pavo_cora_status_name(cstatus));
            if (cstatus == CORA_STATUS_CANCELED) {
                PAVO_LOG_I("Calling pavo_cancel_roam\n");
                return pavo_cancel_roam(ppavo, port, FALSE);
            }
            pavo_connect_end_roam_on_old_network(ppavo, ppriv, precord, ROAM_FAILED);
            return CORA_STATUS_SUCCESS;
        case PAVO_ROAM_ON_WAKEUP_FROM_D3_STATE: {
            pavo_scan_chan_entry channel{};
            channel.channel = static_cast<UCHAR>(precord->bss_info.bss_chan);
            channel.radio_type = is_5ghz_band(precord->bss_info.bss_band) ? 1 : 0;
            channel.scan_type = SCAN_TYPE_ACTIVE;
            channel.scan_time = WAKEUP_SCAN_TIME_MS;
            PAVO_LOG_I("Issuing directed scan on last connected network's channel\n");
            cstatus = pavo_request_scan(ppriv, &ssid, 1, &channel, 1, precord->ssid_bssid.bssid, SCAN_TYPE_ACTIVE, 0,
                                        pavo_connect_roam_scan_complete, nullptr);
            if (started(cstatus)) return cstatus;
            PAVO_LOG_E("Failed to send the directed scan. Returning mtatus: %s\n", pavo_cora_status_name(cstatus));
            precord->roam_reason = 0;
            set_disconnected(ppavo, port, precord);
            return cstatus;
        }
        case PAVO_ROAM_ON_LINK_LOSS:
        case PAVO_ROAM_ON_DEAUTH:
        case PAVO_ROAM_AGAIN_AFTER_WAKEUP:
            PAVO_LOG_I("Issuing all channel directed scan for roaming\n");
            precord->csa_seen = 0;
            cstatus = pavo_request_scan(ppriv, &ssid, 1, nullptr, 0, nullptr, SCAN_TYPE_ACTIVE, 0,
                                        pavo_connect_roam_scan_complete, nullptr);
            if (cstatus == CORA_STATUS_SUCCESS) {
                return pavo_connect_roam_scan_complete(ppavo, ppriv->bss_index, CORA_STATUS_SUCCESS, nullptr, 0,
                                                       nullptr);
            }
            if (cstatus == CORA_STATUS_PENDING) return cstatus;
            set_disconnected(ppavo, port, precord);
            PAVO_LOG_E("Failed to send the directed scan. Returning cstatus: %s\n", pavo_cora_status_name(cstatus));
            return cstatus;
        default:
            PAVO_LOG_E("Invalid roam reason : %d", static_cast<int>(precord->roam_reason));
            return CORA_STATUS_INVAL;
    }
}

namespace {

// Runs in the main process.
void resume_deferred_roam_in_main_process(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG /*value*/) {
    pavo_connection_context* precord = nullptr;
    if (pavo_connect_get_context(ppavo, port, &precord) != CORA_STATUS_SUCCESS) return;
    if (precord->disconnect_reason != PAVO_DISCONNECT_REASON_STANDBY) return;
    PAVO_LOG_I("Resuming the deferred Roam attempt on Wakeup\n");
    const cora_status cstatus = pavo_connect_roam(ppavo, port);
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING && cstatus != CORA_STATUS_PERM) {
        PAVO_LOG_E("resume_roam_on_wakeup() returned status : %s\n", pavo_cora_status_name(cstatus));
    }
}

}  // namespace

// Runs at PASSIVE (set-power OID, waking machine): FAILURE without a station interface. The record is looked at
// in the main process only.
cora_status pavo_connect_resume_deferred_roam(pavo_adapter* ppavo) {
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    pavo_main_hand_over(ppavo, resume_deferred_roam_in_main_process, pavo_port_of(ppriv), 0);
    return CORA_STATUS_SUCCESS;
}

// One attempt per call; a failed attempt's completion calls again for the next index.
cora_status pavo_attempt_roaming_with_candidates(pavo_priv* ppriv, pavo_connection_context* precord) {
    if (ppriv == nullptr || precord == nullptr) {
        PAVO_LOG_E("Invalid parameters\n");
        return CORA_STATUS_INVAL;
    }
    pavo_adapter* ppavo = ppriv->phandle;
    const NDIS_PORT_NUMBER port = pavo_port_of(ppriv);
    const ULONG state = precord->connect_state;
    if (state == PAVO_CONNECT_STATE_DISCONNECTING) return CORA_STATUS_ABORTED;
    enum class outcome { cancel, failed, exhausted } result = outcome::exhausted;
    cora_status cstatus = CORA_STATUS_FAILURE;
    pavo_bss_candidate_list& list = precord->candidate_list_roam;
    if (state == PAVO_CONNECT_STATE_CANCELLING_ROAM) {
        result = outcome::cancel;
    } else if (precord->roam_index < list.count && precord->roam_index < PAVO_BSS_CANDIDATES_MAX) {
        PAVO_LOG_I("Attempting Roaming Candidate with Index: %d, No. of Roaming Candidates: %d\n",
                   static_cast<int>(precord->roam_index), static_cast<int>(list.count));
        bool tail = false;
        cstatus = pavo_connect_attempt_candidate(ppriv, precord, &list.entries[precord->roam_index], true, &tail);
        if (!tail) {
            if (cstatus == CORA_STATUS_PENDING) {
                PAVO_LOG_E("pavo_bss_start returned pending!  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
            }
            return cstatus;
        }
        result = outcome::failed;
    } else {
        PAVO_LOG_I("No network candidate remaining to attempt roam\n");
    }
    if (result == outcome::cancel) {
        if (precord->roam_index == 0) return CORA_STATUS_CANCELED;
        PAVO_LOG_I("Calling pavo_cancel_roam\n");
        return pavo_cancel_roam(ppavo, port, FALSE);
    }
    const ULONG reason = precord->roam_reason;
    if (reason == PAVO_ROAM_ON_SIGNAL_DROP) {
        if (precord->roam_index == 0) {
            if (result == outcome::exhausted) PAVO_LOG_E("Invalid case. This should not happen\n");
            return cstatus;
        }
        if (result == outcome::failed) {
            PAVO_LOG_I("Failure while roaming on RSSI drop. End roam.\n");
        } else {
            PAVO_LOG_I("Roam (on RSSI drop) complete. Re-assoc failed\n");
        }
        pavo_connect_end_roam_on_old_network(ppavo, ppriv, precord,
                                             result == outcome::failed ? ROAM_FAILED : ROAM_EXHAUSTED);
        return CORA_STATUS_SUCCESS;
    }
    if (reason == PAVO_ROAM_ON_WAKEUP_FROM_D3_STATE && result == outcome::exhausted) {
        PAVO_LOG_I("Roaming to last connected network failed. Reattempt roam for link loss\n");
        precord->roam_reason = PAVO_ROAM_AGAIN_AFTER_WAKEUP;
        cstatus = pavo_connect_roam(ppavo, port);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("roam() failed! Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        }
        return cstatus;
    }
    if (reason == PAVO_ROAM_ON_WAKEUP_FROM_D3_STATE || reason == PAVO_ROAM_AGAIN_AFTER_WAKEUP) {
        end_wakeup_roam(ppavo, port, precord);
        return CORA_STATUS_SUCCESS;
    }
    if (result == outcome::failed) {
        if (precord->roam_index == 0) return cstatus;
        PAVO_LOG_I("End roaming\n");
        return end_in_disconnection(ppavo, port, precord);
    }
    // Candidates exhausted on a link-loss or deauthentication roam: one more search, then give up.
    ++precord->roam_retry_count;
    precord->roam_complete_status = ROAM_EXHAUSTED;
    if (precord->roam_retry_count > ROAM_RETRIES_MAX) {
        PAVO_LOG_I("As roaming failed, calling pavo_disconnect_completion\n");
        return pavo_disconnect_completion(ppavo, port);
    }
    if (precord->roaming_start_indicated == 0) PAVO_LOG_E("ERROR: roaming_start_indicated is not set\n");
    indicate_roam_end(ppavo, port, precord, ROAM_EXHAUSTED);
    if (precord->security_mode == SECURITY_MODE_WEP) clear_wep_default_key_from_table(ppavo, ppriv, precord);
    PAVO_LOG_I("Retrying Roaming. Retry Attempt : %d\n", static_cast<int>(precord->roam_retry_count));
    cstatus = pavo_connect_roam(ppavo, port);
    if (cstatus != CORA_STATUS_SUCCESS) PAVO_LOG_E("roam() failed! Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
    return cstatus;
}

void pavo_connect_end_roam_on_old_network(pavo_adapter* ppavo, pavo_priv* ppriv, pavo_connection_context* precord,
                                          ULONG status) {
    const NDIS_PORT_NUMBER port = pavo_port_of(ppriv);
    indicate_roam_end(ppavo, port, precord, status);
    clear_roam(precord);
    precord->disconnect_reason = PAVO_DISCONNECT_REASON_NONE;
    PAVO_LOG_I("Restoring connect state to PAVO_CONNECT_STATE_CONNECTED\n");
    if (pavo_connect_set_state(ppavo, port, PAVO_CONNECT_STATE_CONNECTED) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot set Connect state.\n");
    }
    __builtin_memcpy(precord->ssid_bssid.bssid, precord->connected_bssid, sizeof(precord->connected_bssid));
    readjust_rssi_threshold(ppriv, precord);
}

// Runs in the core's main process (DISPATCH), or in the roam when the scan answered at once.
cora_status pavo_connect_roam_scan_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                            ULONG result_len, PVOID context) {
    (void)presult, (void)result_len, (void)context;
    PAVO_LOG_I("Directed scan complete handler has control with status= %s....\n", pavo_cora_status_name(cstatus));
    pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, bss_index & 0xFF);
    pavo_connection_context* precord = nullptr;
    if (ppriv == nullptr || pavo_connect_get_context(ppavo, pavo_port_of(ppriv), &precord) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get ppriv fron bss index: %d.  Returning cstatus= %s...\n", static_cast<int>(bss_index),
                   pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    const NDIS_PORT_NUMBER port = pavo_port_of(ppriv);
    switch (precord->connect_state) {
        case PAVO_CONNECT_STATE_ROAMING:
            break;
        case PAVO_CONNECT_STATE_CANCELLING_ROAM:
            PAVO_LOG_I("Calling pavo_cancel_roam\n");
            return pavo_cancel_roam(ppavo, port, FALSE);
        case PAVO_CONNECT_STATE_CONNECTING:
            PAVO_ASSERT_TEXT(false, "roam scan completion while connecting");
            return CORA_STATUS_SUCCESS;
        default:
            return CORA_STATUS_SUCCESS;
    }
    const bool wakeup = precord->roam_reason == PAVO_ROAM_ON_WAKEUP_FROM_D3_STATE ||
                        precord->roam_reason == PAVO_ROAM_AGAIN_AFTER_WAKEUP;
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Direct scan for roam failed with cstatus= %s\n", pavo_cora_status_name(cstatus));
        if (wakeup) {
            precord->roam_reason = 0;
            set_disconnected(ppavo, port, precord);
            return CORA_STATUS_SUCCESS;
        }
        return end_in_disconnection(ppavo, port, precord);
    }
    PAVO_LOG_I("As roaming, calling roam_to_profile\n");
    cstatus = roam_to_profile(ppavo, ppriv, precord);
    if (started(cstatus)) return cstatus;
    PAVO_LOG_E("roam_to_profile() returned cstatus= %s\n", pavo_cora_status_name(cstatus));
    if (cstatus == CORA_STATUS_CANCELED) return pavo_cancel_roam(ppavo, port, FALSE);
    if (wakeup) {
        end_wakeup_roam(ppavo, port, precord);
        return CORA_STATUS_SUCCESS;
    }
    ++precord->roam_retry_count;
    if (precord->roam_retry_count <= ROAM_RETRIES_MAX && cstatus == CORA_STATUS_EMPTY) {
        PAVO_LOG_I("Retrying Roaming. Retry Attempt : %d\n", static_cast<int>(precord->roam_retry_count));
        const cora_status retried = pavo_connect_roam(ppavo, port);
        if (!started(retried)) {
            PAVO_LOG_E("roam() failed! Returning cstatus= %s\n", pavo_cora_status_name(retried));
            precord->roam_retry_count = 0;
        }
        return retried;
    }
    return end_in_disconnection(ppavo, port, precord);
}

cora_status filter_sorted_roam_candidate_list(pavo_bss_candidate_list* plist, ULONG threshold) {
    PAVO_LOG_I("filter_sorted_roam_candidate_list called\n");
    if (plist == nullptr) {
        PAVO_LOG_E("Invalid input parameter\n");
        return CORA_STATUS_INVAL;
    }
    const LONG weakest = 256 - static_cast<LONG>(threshold);
    PAVO_LOG_I("Filtering out candidates with rssi less than %d\n", static_cast<int>(weakest));
    const ULONG count = plist->count < PAVO_BSS_CANDIDATES_MAX ? plist->count : PAVO_BSS_CANDIDATES_MAX;
    for (ULONG i = 0; i < count; ++i) {
        if (plist->entries[i].signal >= weakest) continue;
        PAVO_LOG_I("Filtering out candidates with poorer RSSI\n");
        pavo_zero_memory(&plist->entries[i], (count - i) * sizeof(plist->entries[0]));
        plist->count = static_cast<UCHAR>(i);
        break;
    }
    return CORA_STATUS_SUCCESS;
}

// Runs in the core's main process (DISPATCH).
cora_status pavo_connect_rssi_drop_scan_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus,
                                                 PVOID presult, ULONG result_len, PVOID context) {
    (void)presult, (void)result_len, (void)context;
    PAVO_LOG_I("Directed scan after rssi drop complete with status= %s\n", pavo_cora_status_name(cstatus));
    if (ppavo == nullptr) {
        PAVO_LOG_E("Invalid input\n");
        return CORA_STATUS_INVAL;
    }
    pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, bss_index & 0xFF);
    pavo_connection_context* precord = nullptr;
    if (ppriv == nullptr || pavo_connect_get_context(ppavo, pavo_port_of(ppriv), &precord) != CORA_STATUS_SUCCESS) {
        return CORA_STATUS_FAILURE;
    }
    pavo_bss_candidate_list* plist = nullptr;
    cstatus = pavo_alloc_memory(sizeof(*plist), &plist, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Memory Allocation for candidate list failed\n");
        return cstatus;
    }
    bool readjust = true;
    cstatus = pavo_connect_find_candidates(ppriv, precord, plist, nullptr);
    const bool found = cstatus == CORA_STATUS_SUCCESS && plist->count != 0;
    if (found) filter_sorted_roam_candidate_list(plist, SIGNAL_DROP_THRESHOLD);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failure in obtaining roam candidates!\tReturning cstatus= %s\n", pavo_cora_status_name(cstatus));
    } else if (!found) {
        PAVO_LOG_I("No networks detecetd by direct scan\n");
    } else if (plist->count == 0) {
        PAVO_LOG_I("No good Roam candidates detected.\n");
    } else {
        log_candidates(*plist);
        const ULONG state = precord->connect_state;
        if (state == PAVO_CONNECT_STATE_DISCONNECTING || state == PAVO_CONNECT_STATE_ROAMING ||
            state == PAVO_CONNECT_STATE_CANCELLING_ROAM) {
            PAVO_LOG_E("Invalid Connect State detected. Discontinue Roaming\n");
            cstatus = CORA_STATUS_INVALID_STATE;
            readjust = false;
        } else {
            precord->roam_reason = PAVO_ROAM_ON_SIGNAL_DROP;
            precord->candidate_list_roam = *plist;
            PAVO_LOG_I("Call roam\n");
            cstatus = pavo_connect_roam(ppavo, pavo_port_of(ppriv));
            if (started(cstatus)) {
                readjust = false;
            } else {
                PAVO_LOG_E("'roam() failed\n");
            }
        }
    }
    if (readjust) readjust_rssi_threshold(ppriv, precord);
    if (pavo_free_memory(plist) != CORA_STATUS_SUCCESS) PAVO_LOG_E("pcandidate_list_roam free failed\n");
    return cstatus;
}

// Runs in the main process, an OID's context or the waking machine.
cora_status pavo_cancel_roam(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, BOOLEAN disconnect) {
    pavo_connection_context* precord = nullptr;
    const cora_status found = pavo_connect_get_context(ppavo, port, &precord);
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.  Returning cstatus= %s...\n", pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    NDIS_OID_REQUEST* request = pavo_connect_take_disconnect_request(ppavo, port);
    if (found == CORA_STATUS_SUCCESS) {
        const ULONG reason = precord->roam_reason;
        const bool had_candidates = precord->candidate_list_roam.count != 0;
        switch (reason) {
            case PAVO_ROAM_ON_LINK_LOSS:
            case PAVO_ROAM_ON_DEAUTH:
            case PAVO_ROAM_ON_WAKEUP_FROM_D3_STATE:
            case PAVO_ROAM_AGAIN_AFTER_WAKEUP:
                indicate_roam_end(ppavo, port, precord, ROAM_CANCELLED);
                clear_roam(precord);
                if (reason == PAVO_ROAM_ON_LINK_LOSS || reason == PAVO_ROAM_ON_DEAUTH) precord->roam_retry_count = 0;
                if (disconnect) {
                    PAVO_LOG_I("Trigger disconnect with the roamed network\n");
                    pavo_connect_disconnect(ppavo, port, nullptr, nullptr);
                    break;
                }
                pavo_connect_set_state(ppavo, port, PAVO_CONNECT_STATE_DISCONNECTING);
                if (reason == PAVO_ROAM_ON_LINK_LOSS || reason == PAVO_ROAM_ON_DEAUTH) {
                    pavo_tx_flush_port_nostatus(ppavo, port);
                    pavo_rx_flush_and_reset_port(ppavo, port);
                    pavo_packet_reset(ppavo);
                    if (precord->security_mode == SECURITY_MODE_WEP && had_candidates) {
                        clear_wep_default_key_from_table(ppavo, ppriv, precord);
                    }
                    if (pavo_connect_clear_connection_params(ppavo, port) != CORA_STATUS_SUCCESS) {
                        PAVO_LOG_E("Cannot clear connection parameters.  Returning status= %s\n",
                                   pavo_cora_status_name(CORA_STATUS_FAILURE));
                        return CORA_STATUS_FAILURE;
                    }
                    LIST_ENTRY* pnode = nullptr;
                    while (pavo_list_remove_head(&precord->peer_list, &pnode) == CORA_STATUS_SUCCESS &&
                           pnode != nullptr) {
                        pavo_free_memory(CONTAINING_RECORD(pnode, pavo_connect_peer, link));
                    }
                }
                set_disconnected(ppavo, port, precord);
                break;
            case PAVO_ROAM_ON_SIGNAL_DROP:
                indicate_roam_end(ppavo, port, precord, ROAM_CANCELLED);
                clear_roam(precord);
                PAVO_LOG_I("Restoring connect state to PAVO_CONNECT_STATE_CONNECTED\n");
                pavo_connect_set_state(ppavo, port, PAVO_CONNECT_STATE_CONNECTED);
                __builtin_memcpy(precord->ssid_bssid.bssid, precord->connected_bssid, sizeof(precord->connected_bssid));
                pavo_connect_disconnect(ppavo, port, nullptr, nullptr);
                break;
            default:
                break;
        }
    }
    if (pavo_reset_in_progress(ppavo)) {
        if (pavo_reset_pending_disconnect(ppavo)) pavo_dot11_reset_fsm_event(ppavo, 1, port);
    } else if (request != nullptr) {
        // Only the disconnect request whose own work found the port roaming waits on the cancel; any other pending
        // OID (a later disconnect among them) has its own completion.
        pavo_ndis_complete_pending_request(ppavo, request, NDIS_STATUS_SUCCESS);
    }
    return found;
}

namespace {

// The roam after a channel switch, in the core's main process where the port's events run too. A tear-down since
// the expiry has stopped the switch's roam: the port is no longer this roam's to end.
void roam_after_switch(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_connection_context* precord = nullptr;
    if (pavo_connect_get_context(ppavo, port, &precord) != CORA_STATUS_SUCCESS || precord->csa_seen == 0) {
        PAVO_LOG_I("Channel switch roam no longer wanted\n");
        return;
    }
    PAVO_LOG_I("Triggering roam on Chan Switch Announcement\n");
    const cora_status cstatus = pavo_connect_roam(ppavo, port);
    if (!started(cstatus)) {
        PAVO_LOG_E("'roam() function failed, calling pavo_disconnect_completion\n");
        pavo_disconnect_completion(ppavo, port);
    }
}

cora_status roam_after_switch_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                       ULONG result_len, PVOID context) {
    (void)cstatus, (void)presult, (void)result_len, (void)context;
    pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, bss_index & 0xFF);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    roam_after_switch(ppavo, pavo_port_of(ppriv));
    return CORA_STATUS_SUCCESS;
}

void roam_after_switch_in_main_process(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG /*value*/) {
    roam_after_switch(ppavo, port);
}

}  // namespace

// Runs at DISPATCH in the timer's callback. The roam itself waits for the main process: a signal request (its
// answer is the roam's fresh signal record) carries it there.
void pavo_connect_csa_roam_timer_cb(PVOID context) {
    auto* ppavo = static_cast<pavo_adapter*>(context);
    if (ppavo == nullptr) {
        PAVO_LOG_E("INVALID parameter ppavo\n");
        return;
    }
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    pavo_connection_context* precord = nullptr;
    if (ppriv == nullptr || pavo_connect_get_context(ppavo, pavo_port_of(ppriv), &precord) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get ppriv.\tReturning cstatus= %s...\n", pavo_cora_status_name(CORA_STATUS_FAILURE));
        return;
    }
    const cora_status cstatus = pavo_get_signal(ppriv, &precord->signal_info, roam_after_switch_complete, nullptr);
    // A request that cannot be made (an allocation, a refusal) still leaves the roam to the main process.
    if (cstatus != CORA_STATUS_PENDING) {
        pavo_main_hand_over(ppavo, roam_after_switch_in_main_process, pavo_port_of(ppriv), 0);
    }
}
