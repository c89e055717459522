// Link upkeep of a connected station: rates and the link state, the signal and the link quality, the low-RSSI
// subscription, the registry's fixed data rate, and the OBSS scans with their 20/40 coexistence report.
#include "control/pavo_api.h"
#include "control/pavo_mib.h"
#include "core/wlan_scan.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_ndis6.h"
#include "frame/pavo_timer.h"
#include "roles/pavo_connect.h"

namespace {

// Delay between rate ticks, 10 s. Every restart in this file uses it, whether the tick ran, was
// skipped for a sleep transition or got no completion.
constexpr ULONG RATE_TIMER_MS = 10000;
// Direction codes taken by pavo_connect_set_rate_index; it accepts any other value and ignores it.
constexpr ULONG DIRECTION_TX = 0;
constexpr ULONG DIRECTION_RX = 1;
// Written into the selector of each signal request before the request is sent.
constexpr USHORT SIGNAL_SELECTOR_ALL = 0x0FFF;
// The low-beacon-RSSI subscription: add the events of the bitmap, threshold -80 dBm, and a report after 250 beacons
// while the signal is weaker than -75 dBm.
constexpr ULONG SUBSCRIBE_ADD = 2;
constexpr USHORT EVENT_BEACON_RSSI_LOW = 1;
constexpr UCHAR LOW_RSSI_THRESHOLD = 80;
// Compared with the beacon RSSI magnitude, so 75 stands for -75 dBm; only a magnitude strictly
// above it, 76 or more, counts as weak.
constexpr UCHAR RSSI_ACCEPTABLE_MAX = 75;
constexpr UCHAR REPORT_AFTER_BEACONS = 250;
constexpr UCHAR REPORT_ONCE = 0;
// Registry rates: legacy indices 0..11, MCS 0..15 (rate index MCS + 12); 255 lets the firmware choose.
constexpr UCHAR LEGACY_RATE_MAX = 11;
constexpr UCHAR MCS_RATE_MAX = 15;
constexpr ULONG MCS_RATE_BASE = 12;
constexpr ULONG RATE_AUTOMATIC = 255;
// OBSS scanning.
constexpr ULONG OBSS_TRIGGER_INTERVAL = 2;  // positions in the OBSS parameter record
constexpr ULONG OBSS_PASSIVE_TOTAL = 3;
constexpr ULONG OBSS_ACTIVE_TOTAL = 4;
// Used when the MIB read fails; start_obss_scan_timer turns these 300 s into 300000 ms.
constexpr ULONG OBSS_DEFAULT_INTERVAL_S = 300;
constexpr ULONG OBSS_SCAN_MODE = 3;
constexpr ULONG SCAN_TYPE_ACTIVE = 1;
constexpr UCHAR ELEMENT_HT_CAPABILITIES = 45;
constexpr ULONG ASSOC_REQ_FIXED = 4;  // capability, listen interval
constexpr ULONG ASSOC_RSP_FIXED = 6;  // capability, status, association id
constexpr UCHAR HT_CAP_40MHZ = 0x02;
constexpr USHORT HT_CAP_40MHZ_INTOLERANT = 0x4000;
constexpr ULONG CHANNEL_24GHZ_LAST = 14;

// Gives a pointer as an unsigned number, used only for the 0x%08x fields of the invalid-parameter
// logs.
unsigned ptr_word(const void* p) { return static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(p)); }

// The timer start and the scan-result filter both use this one test, so a change here moves both.
bool is_5ghz_band(ULONG band) { return band == 4 || band == 16 || band == 20; }

// The station's interface and record, for the timers that act on slot 0.
bool station_of(pavo_adapter* ppavo, pavo_priv** ppriv, pavo_connection_context** pprecord) {
    *ppriv = pavo_get_priv(ppavo, 0);
    // Fails when slot 0 has no interface or its port has no connection record; *ppriv may already
    // be set when it returns false.
    if (*ppriv == nullptr) return false;
    return pavo_connect_get_context(ppavo, pavo_port_of(*ppriv), pprecord) == CORA_STATUS_SUCCESS;
}

// The station interface of a port, or null (logged with the caller's text).
pavo_priv* connected_station(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const char* not_sta) {
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get priv for corresponding ndis_port: %d\n", static_cast<int>(port));
        return nullptr;
    }
    // An interface of another BSS type counts as no station, and the caller's text is logged
    // through a %s format.
    if (ppriv->bss_type != PAVO_BSS_TYPE_STA) {
        PAVO_LOG_E("%s", not_sta);  // the caller's text
        return nullptr;
    }
    return ppriv;
}

// An element of a saved frame after its fixed fields; none when the frame holds no more than those.
const UCHAR* find_in_frame(const UCHAR* pframe, ULONG length, ULONG fixed, UCHAR id) {
    // A frame no longer than its fixed fields, such as a 4-byte request, has no element area to
    // search.
    if (pframe == nullptr || length <= fixed) return nullptr;
    const UCHAR* pelement = nullptr;
    // The search starts right after the fixed fields. A nonzero return from pavo_find_ie is taken
    // as not found, and a found pointer is at the element's ID byte.
    if (pavo_find_ie(id, pframe + fixed, static_cast<LONG>(length - fixed), &pelement) != 0) return nullptr;
    return pelement;
}

// The first two bytes of an HT capabilities element's body; 0 when the body is shorter.
USHORT ht_cap_info(const UCHAR* pelement) {
    // pelement[1] is the element's length byte. The field is read little-endian, so body bytes
    // 0x02 0x40 give 0x4002, which has both the 40 MHz bit and the intolerant bit.
    if (pelement == nullptr || pelement[1] < 2) return 0;
    return static_cast<USHORT>(pelement[2] | (pelement[3] << 8));
}

// Returns the trigger interval in seconds from the MIB record, or 300 when the read fails; on
// success pparams holds the whole record for the caller.
ULONG obss_interval_s(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_mib_obss_scan_params* pparams) {
    const cora_status cstatus = MIB::get_dot11_obss_scan_params(ppavo, pparams, port);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get OBSS SCAN params from MIB! Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
        return OBSS_DEFAULT_INTERVAL_S;
    }
    return pparams->values[OBSS_TRIGGER_INTERVAL];
}

void log_signal(const pavo_signal_info& s) {
    const SHORT* v = s.values;
    // The twelve values go out as RSSI, SNR and noise floor, each as beacon last, beacon average,
    // data last and data average.
    PAVO_LOG_I("Signal Info obtained:\nRSSI(dBm)- BcnLast:%d, BcnAvg:%d, DataLast:%d, DataAvg:%d\nSNR      - "
               "BcnLast:%d, BcnAvg:%d, DataLast:%d, DataAvg:%d\nNF       - BcnLast:%d, BcnAvg:%d, DataLast:%d, "
               "DataAvg:%d\n",
               v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11]);
}

}  // namespace

// Runs at up to DISPATCH.
cora_status pavo_connect_get_rx_signal(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, USHORT* psignal, USHORT* pband,
                                       UCHAR* pchanged) {
    pavo_connection_context* precord = nullptr;
    // A port without a connection record is reported as an invalid parameter, the same as a null
    // pointer.
    if (ppavo == nullptr || psignal == nullptr || pband == nullptr ||
        pavo_connect_get_context(ppavo, port, &precord) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Invalid parameter.\tReturning cstatus= %s\n", pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    *psignal = static_cast<USHORT>(precord->signal_info.values[PAVO_SIGNAL_DATA_RSSI_LAST]);
    *pband = precord->bss_info.bss_band;
    // The change flag is copied out only if asked for, but it is cleared in every case, so each
    // change reaches only the first reader.
    if (pchanged != nullptr) *pchanged = precord->signal_changed;
    precord->signal_changed = 0;
    return CORA_STATUS_SUCCESS;
}

// Runs at up to DISPATCH.
cora_status pavo_connect_get_data_rates(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG* ptx_rate, ULONG* prx_rate,
                                        UCHAR* pchanged) {
    if (ptx_rate == nullptr || prx_rate == nullptr) return CORA_STATUS_INVAL;
    pavo_connection_context* precord = nullptr;
    cora_status cstatus = pavo_connect_get_context(ppavo, port, &precord);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // TX is converted first and RX only when TX succeeds. After a failure the outputs may be half
    // written and the change flag stays set.
    cstatus = pavo_rate_from_index(precord->tx_rate_index, precord->tx_bandwidth, precord->tx_guard_interval, ptx_rate);
    if (cstatus == CORA_STATUS_SUCCESS) {
        cstatus =
            pavo_rate_from_index(precord->rx_rate_index, precord->rx_bandwidth, precord->rx_guard_interval, prx_rate);
    }
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get pavo_rate_from_index. Returning status= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    if (pchanged != nullptr) *pchanged = precord->rate_changed;
    // Cleared only after both conversions have succeeded.
    precord->rate_changed = 0;
    return CORA_STATUS_SUCCESS;
}

namespace {

// Stores a new rate index for one direction after checking that it converts with that direction's
// bandwidth and guard interval. An unchanged index returns at once without raising the change
// flag.
inline cora_status set_rate_index_of(pavo_connection_context* precord, ULONG direction, ULONG rate_index) {
    const bool tx = direction == DIRECTION_TX;
    ULONG& current = tx ? precord->tx_rate_index : precord->rx_rate_index;
    if (current == rate_index) return CORA_STATUS_SUCCESS;
    ULONG rate = 0;
    cora_status cstatus = tx ? pavo_rate_from_index(rate_index, precord->tx_bandwidth, precord->tx_guard_interval, &rate)
                             : pavo_rate_from_index(rate_index, precord->rx_bandwidth, precord->rx_guard_interval, &rate);
    if (cstatus != CORA_STATUS_SUCCESS) {
        if (tx) {
            PAVO_LOG_E("Failed to convert TX rate index to Mbps <%d, %d, %d>\n", static_cast<int>(rate_index),
                       static_cast<int>(precord->tx_bandwidth), static_cast<int>(precord->tx_guard_interval));
        } else {
            PAVO_LOG_E("Failed to convert RX rate index to Mbps <%d, %d, %d>\n", static_cast<int>(rate_index),
                       static_cast<int>(precord->rx_bandwidth), static_cast<int>(precord->rx_guard_interval));
        }
        return cstatus;
    }
    // The index is stored and the flag raised before the other direction is checked, so a failure
    // in the final return still leaves the new index in place.
    current = rate_index;
    precord->rate_changed = 1;
    // The converted rate is thrown away; only the status of converting the other direction's
    // current index is returned.
    return tx ? pavo_rate_from_index(precord->rx_rate_index, precord->rx_bandwidth, precord->rx_guard_interval, &rate)
              : pavo_rate_from_index(precord->tx_rate_index, precord->tx_bandwidth, precord->tx_guard_interval, &rate);
}

// Only the data-RSSI-last value is written. The flag is raised only when the value, truncated to
// SHORT, differs, so a repeated signal causes no indication.
void set_rx_signal_of(pavo_connection_context* precord, LONG signal) {
    SHORT& last = precord->signal_info.values[PAVO_SIGNAL_DATA_RSSI_LAST];
    if (last != static_cast<SHORT>(signal)) {
        last = static_cast<SHORT>(signal);
        precord->signal_changed = 1;
    }
}

}  // namespace

// Runs at DISPATCH inside the main process (the rate completion).
cora_status pavo_connect_set_rate_index(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG direction, ULONG rate_index) {
    // An unknown direction code is ignored and reported as success.
    if (direction != DIRECTION_TX && direction != DIRECTION_RX) return CORA_STATUS_SUCCESS;
    pavo_connection_context* precord = nullptr;
    const cora_status cstatus = pavo_connect_get_context(ppavo, port, &precord);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    return set_rate_index_of(precord, direction, rate_index);
}

// Runs at DISPATCH inside the main process.
cora_status pavo_connect_set_rx_signal(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, LONG signal) {
    pavo_connection_context* precord = nullptr;
    const cora_status cstatus = pavo_connect_get_context(ppavo, port, &precord);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    set_rx_signal_of(precord, signal);
    return CORA_STATUS_SUCCESS;
}

// Runs at DISPATCH inside the main process (the receive path).
cora_status pavo_connect_set_rx_link(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, LONG signal, ULONG rate_index) {
    pavo_connection_context* precord = nullptr;
    const cora_status cstatus = pavo_connect_get_context(ppavo, port, &precord);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // The signal is stored before the rate, so a rate that fails to convert still leaves the new
    // signal and its flag.
    set_rx_signal_of(precord, signal);
    return set_rate_index_of(precord, DIRECTION_RX, rate_index);
}

// Sends a link-quality indication with the new beacon RSSI average only when a change was flagged
// since the last clear, then copies the whole new record over the stored one. The copy also
// replaces the data-RSSI-last value kept by set_rx_signal_of.
cora_status pavo_connect_update_link_quality(pavo_adapter* ppavo, NDIS_PORT_NUMBER port,
                                             const pavo_signal_info* psignal, pavo_connection_context* precord) {
    if (ppavo == nullptr || psignal == nullptr || precord == nullptr) return CORA_STATUS_INVAL;
    if (precord->signal_changed != 0) {
        PAVO_LOG_I("Indicate changed link quality last rssi = %d new = %d\n",
                   precord->signal_info.values[PAVO_SIGNAL_BEACON_RSSI_AVG],
                   psignal->values[PAVO_SIGNAL_BEACON_RSSI_AVG]);
        pavo_ndis_indicate_link_quality(ppavo, port, psignal->values[PAVO_SIGNAL_BEACON_RSSI_AVG],
                                        precord->bss_info.bss_band);
        precord->signal_changed = 0;
    }
    precord->signal_info = *psignal;
    log_signal(precord->signal_info);
    return CORA_STATUS_SUCCESS;
}

// Runs at up to DISPATCH; the answer lands in *psignal, which must outlive a request that pends.
cora_status pavo_connect_request_signal_info(pavo_priv* ppriv, pavo_signal_info* psignal,
                                             pavo_ioctl_completion callback) {
    if (ppriv == nullptr || psignal == nullptr) {
        PAVO_LOG_E("Invalid parameter <0x%08x, 0x%08x>\n", static_cast<unsigned>(ptr_word(ppriv)),
                   static_cast<unsigned>(ptr_word(psignal)));
        return CORA_STATUS_INVAL;
    }
    // The selector is written into the caller's record before the request, so it travels with the
    // request.
    psignal->selector = SIGNAL_SELECTOR_ALL;
    const cora_status cstatus = pavo_get_signal(ppriv, psignal, callback, nullptr);
    PAVO_LOG_I("ioctl request returned 0x%08x\n", static_cast<unsigned>(cstatus));
    // An answer that comes back at once is applied here. A pending one is applied in the
    // completion callback, which is why *psignal must stay valid.
    if (cstatus == CORA_STATUS_SUCCESS) {
        pavo_connection_context* precord = nullptr;
        if (pavo_connect_get_context(ppriv->phandle, pavo_port_of(ppriv), &precord) == CORA_STATUS_SUCCESS) {
            pavo_connect_update_link_quality(ppriv->phandle, pavo_port_of(ppriv), psignal, precord);
        }
    }
    return cstatus;
}

namespace {

// Runs in the main process.
void refresh_signal_in_main_process(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG /*value*/) {
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    pavo_connection_context* precord = nullptr;
    if (ppriv == nullptr || pavo_connect_get_context(ppavo, port, &precord) != CORA_STATUS_SUCCESS) return;
    // The answer is asked into the record's own signal_info, while the completion copies its
    // result from presult into the record.
    const cora_status cstatus =
        pavo_connect_request_signal_info(ppriv, &precord->signal_info, pavo_connect_signal_info_complete);
    // Pending is the expected outcome here, not an error.
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        PAVO_LOG_E("Get_signal_info returned status= %s\n", pavo_cora_status_name(cstatus));
    }
}

}  // namespace

void pavo_connect_refresh_signal(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    // The work is moved into the main process so that the record is touched only there; the
    // handler ignores the value 0.
    pavo_main_hand_over(ppavo, refresh_signal_in_main_process, port, 0);
}

// Runs in the core's main process (DISPATCH).
cora_status pavo_connect_signal_info_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus,
                                              PVOID presult, ULONG result_len, PVOID context) {
    (void)context;
    PAVO_ASSERT_TEXT(cstatus != CORA_STATUS_PENDING, "CORA_STATUS_PENDING != cstatus");
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Get signal Info request failed with status : %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // Only the low byte of bss_index selects the interface.
    pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, bss_index & 0xFF);
    pavo_connection_context* precord = nullptr;
    // A result shorter than a full signal record is refused whole.
    if (ppriv == nullptr || presult == nullptr || result_len < sizeof(pavo_signal_info) ||
        pavo_connect_get_context(ppavo, pavo_port_of(ppriv), &precord) != CORA_STATUS_SUCCESS) {
        return CORA_STATUS_INVAL;
    }
    pavo_signal_info signal{};
    // The result is copied whole into a local record, which pavo_connect_update_link_quality then
    // copies into the connection record.
    __builtin_memcpy(&signal, presult, sizeof(signal));
    pavo_connect_update_link_quality(ppavo, pavo_port_of(ppriv), &signal, precord);
    // Each successful signal refresh also renews the low-RSSI subscription, based on the beacon
    // average just stored.
    return pavo_connect_subscribe_rssi_events(ppavo, pavo_port_of(ppriv), precord);
}

namespace {

// Logs the outcome of a subscription. The event bitmap is read from bytes 4 and 5 of the result
// when there are at least 6 bytes, else it stays 0, and the status is passed back unchanged.
cora_status subscribe_event_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                     ULONG result_len, PVOID context) {
    (void)ppavo, (void)bss_index, (void)context;
    USHORT bitmap = 0;
    if (presult != nullptr && result_len >= 6) __builtin_memcpy(&bitmap, static_cast<UCHAR*>(presult) + 4, 2);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Subscribe event returning with status= %s [bitmap= 0x%4x]\n", pavo_cora_status_name(cstatus),
                   bitmap);
    } else {
        PAVO_LOG_I("Subscribe event returning with status= %s [bitmap= 0x%4x]\n", pavo_cora_status_name(cstatus),
                   bitmap);
    }
    return cstatus;
}

}  // namespace

// Runs at up to DISPATCH.
cora_status pavo_connect_subscribe_rssi_events(pavo_adapter* ppavo, NDIS_PORT_NUMBER port,
                                               pavo_connection_context* precord) {
    if (ppavo == nullptr || precord == nullptr) {
        PAVO_LOG_E("Invalid parameter <0x%08x, 0x%08x>\n", static_cast<unsigned>(ptr_word(ppavo)),
                   static_cast<unsigned>(ptr_word(precord)));
        return CORA_STATUS_INVAL;
    }
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.\tReturning cstatus= %s...\n", pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    const LONG average = precord->signal_info.values[PAVO_SIGNAL_BEACON_RSSI_AVG];
    // The beacon average is a negative dBm. Its magnitude is clamped to 255 to fit the UCHAR
    // field.
    const LONG magnitude = average < 0 ? -average : average;
    precord->rssi_magnitude = static_cast<UCHAR>(magnitude > 255 ? 255 : magnitude);
    pavo_subscribe_event_record record{};
    record.action = SUBSCRIBE_ADD;
    record.events = EVENT_BEACON_RSSI_LOW;
    record.threshold = LOW_RSSI_THRESHOLD;
    // Example: an average of -82 gives 82, which is above 75, so a report every 250 beacons is
    // asked for; -60 gives 60, so a single report is asked for. The threshold is 80 either way.
    if (precord->rssi_magnitude > RSSI_ACCEPTABLE_MAX) {
        PAVO_LOG_I("subscribing event for REPORT_EVENT_AFTER_SPECIFIED_BEACONS because RSSI is unacceptable\n");
        record.frequency = REPORT_AFTER_BEACONS;
        PAVO_LOG_I("Specified event count is %d\n", record.frequency);
    } else {
        PAVO_LOG_I("subscribing event for REPORT_EVENT_ONCE because RSSI is acceptable\n");
        record.frequency = REPORT_ONCE;
    }
    PAVO_LOG_I("[LowSig] Turn low rssi thresh %s [current= %3d] [ thresh= %3d ] \n", "ON", precord->rssi_magnitude,
               LOW_RSSI_THRESHOLD);
    // Each call sends a fresh add request built from the current average.
    const cora_status cstatus = pavo_subscribe_event(ppriv, &record, subscribe_event_complete, nullptr);
    PAVO_LOG_I("Subscribe event request returned cstatus= %s\n", pavo_cora_status_name(cstatus));
    return cstatus;
}

// Runs in the core's main process (DISPATCH), after a successful association.
cora_status pavo_connect_set_user_data_rate(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) return CORA_STATUS_FAILURE;
    ULONG index = RATE_AUTOMATIC;
    // The HT setting wins: a dot11n_data_rate of 7 gives index 19, whatever data_rate holds. Only
    // when it is above 15 is a legacy data_rate of 0 to 11 used as it stands; otherwise 255 is
    // sent.
    if (ppavo->reg.dot11n_data_rate <= MCS_RATE_MAX) {
        index = ppavo->reg.dot11n_data_rate + MCS_RATE_BASE;
    } else if (ppavo->reg.data_rate <= LEGACY_RATE_MAX) {
        index = ppavo->reg.data_rate;
    }
    const cora_status cstatus = pavo_set_rate_cfg(ppriv, index);
    // Pending counts as success here.
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        PAVO_LOG_E("Setting data rate user config failed, usr_datarate_index: 0x%X\n", static_cast<unsigned>(index));
    }
    return cstatus;
}

// Runs in the core's main process (DISPATCH).
cora_status pavo_connect_txrx_rate_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                            ULONG result_len, PVOID context) {
    (void)context;
    // A null result is refused before the status is looked at.
    if (presult == nullptr) return CORA_STATUS_INVAL;
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // TX index, RX index, TX bandwidth, TX guard interval, RX bandwidth, RX guard interval.
    ULONG words[6] = {};
    // Six ULONGs, 24 bytes, are needed; a shorter result is refused.
    if (result_len < sizeof(words)) return CORA_STATUS_INVAL;
    __builtin_memcpy(words, presult, sizeof(words));
    PAVO_LOG_I("Data Rate Index= %d, %d\n", static_cast<int>(words[0]), static_cast<int>(words[1]));
    ULONG rate = 0;
    // The TX triple is converted before anything is stored, so a bad TX index leaves the record
    // untouched.
    cstatus = pavo_rate_from_index(words[0], words[2], words[3], &rate);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to convert TX rate index to Mbps <%d, %d, %d>\n", static_cast<int>(words[0]),
                   static_cast<int>(words[2]), static_cast<int>(words[3]));
        return cstatus;
    }
    pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, bss_index & 0xFF);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv fron bss index: 0x%X.  Returning cstatus= %s...\n",
                   static_cast<unsigned>(bss_index), pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    const NDIS_PORT_NUMBER port = pavo_port_of(ppriv);
    pavo_connection_context* precord = nullptr;
    cstatus = pavo_connect_get_context(ppavo, port, &precord);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to get the connection context Returning cstatus= %s...\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // Bandwidth and guard interval are stored before the index, so set_rate_index_of converts the
    // new index with them. Only the low byte of the index is kept.
    precord->tx_bandwidth = words[2];
    precord->tx_guard_interval = words[3];
    pavo_connect_set_rate_index(ppavo, port, DIRECTION_TX, words[0] & 0xFF);
    ULONG tx_rate = 0;
    ULONG rx_rate = 0;
    UCHAR changed = 0;
    // Reading the rates clears the change flag that set_rate_index_of raised, so the link-state
    // indication goes out once per change.
    cstatus = pavo_connect_get_data_rates(ppavo, port, &tx_rate, &rx_rate, &changed);
    if (cstatus == CORA_STATUS_SUCCESS && changed != 0) {
        pavo_ndis_indicate_link_state(ppavo, port, PAVO_CONNECT_STATE_CONNECTED, tx_rate, rx_rate);
    }
    return cstatus;
}

// Runs at up to DISPATCH.
cora_status pavo_connect_start_rate_timer(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr) {
        PAVO_LOG_E("Invalid ppavo or pconnect\n");
        return CORA_STATUS_INVAL;
    }
    // This text is logged when the port's interface is not a station.
    if (connected_station(ppavo, port, "Current bss type is not extsta. Not starting TxRx Update timer\n") == nullptr) {
        return CORA_STATUS_FAILURE;
    }
    pavo_connection_context* precord = nullptr;
    if (pavo_connect_get_context(ppavo, port, &precord) != CORA_STATUS_SUCCESS) return CORA_STATUS_FAILURE;
    if (precord->connect_state != PAVO_CONNECT_STATE_CONNECTED) {
        // The set-power request asks whatever the state; a port not connected is no fault.
        PAVO_LOG_I("Rate update timer start request when not connected:%x.\n",
                   static_cast<unsigned>(precord->connect_state));
        return CORA_STATUS_FAILURE;
    }
    // rate_tick_complete calls this function to schedule the next tick. The checks above therefore
    // also end the cycle once the port is no longer a station or is no longer connected.
    const cora_status cstatus = pavo_timer_start(precord->tm_update_txrx_rate, RATE_TIMER_MS, 0);
    if (cstatus != CORA_STATUS_SUCCESS) PAVO_LOG_E("Not able to start the tm_update_txrx_rate timer\n");
    return cstatus;
}

// Runs at up to DISPATCH.
cora_status pavo_connect_stop_rate_timer(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr) {
        PAVO_LOG_E("Invalid ppavo or pconnect\n");
        return CORA_STATUS_INVAL;
    }
    if (connected_station(ppavo, port, "Current bss type is not extsta. Not stopping TxRx Update timer\n") == nullptr) {
        return CORA_STATUS_FAILURE;
    }
    pavo_connection_context* precord = nullptr;
    if (pavo_connect_get_context(ppavo, port, &precord) != CORA_STATUS_SUCCESS) return CORA_STATUS_FAILURE;
    // A timer that was not running is stopped all the same.
    const cora_status cstatus = pavo_timer_stop(precord->tm_update_txrx_rate);
    if (cstatus == CORA_STATUS_SUCCESS || cstatus == CORA_STATUS_INVALID_STATE) {
        PAVO_LOG_I("TXRX UPDATE TIMER STOPPED\n");
        return CORA_STATUS_SUCCESS;
    }
    PAVO_LOG_E("Not able to stop the tm_update_txrx_rate timer\n");
    return cstatus;
}

namespace {

// The rest of a rate tick. It runs in the core's main process, the one context the port's events and completions
// share, so the tick reads and writes the record only there.
cora_status rate_tick_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                               ULONG result_len, PVOID context) {
    pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, bss_index & 0xFF);
    pavo_connection_context* precord = nullptr;
    if (ppriv == nullptr || pavo_connect_get_context(ppavo, pavo_port_of(ppriv), &precord) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get priv for corresponding ndis_port: %d\n", 0);
        return CORA_STATUS_FAILURE;
    }
    const NDIS_PORT_NUMBER port = pavo_port_of(ppriv);
    // A disconnect between the request and its completion ends the cycle here: the timer is not
    // restarted until pavo_connect_start_rate_timer is called again.
    if (precord->connect_state != PAVO_CONNECT_STATE_CONNECTED) {
        PAVO_LOG_I("Timer Get TxRx rate called even when state is not connected");
        return CORA_STATUS_SUCCESS;
    }
    // The status of the rate update is not used; the signal check and the restart go ahead either
    // way.
    pavo_connect_txrx_rate_complete(ppavo, bss_index, cstatus, presult, result_len, context);
    USHORT signal = 0;
    USHORT band = 0;
    UCHAR changed = 0;
    // The signal value kept by the receive path is indicated only when it changed since it was
    // last read, and reading it clears the flag.
    if (pavo_connect_get_rx_signal(ppavo, port, &signal, &band, &changed) == CORA_STATUS_SUCCESS && changed != 0) {
        pavo_ndis_indicate_link_quality(ppavo, port, static_cast<SHORT>(signal), static_cast<UCHAR>(band));
    }
    // The next tick is scheduled through the checked start, which tests the station role and the
    // connection again.
    return pavo_connect_start_rate_timer(ppavo, port);
}

}  // namespace

// Runs at DISPATCH in the timer's callback: it only asks for the rates; the tick goes on in their completion.
void pavo_connect_rate_timer_cb(PVOID context) {
    auto* ppavo = static_cast<pavo_adapter*>(context);
    // In manufacturing mode the tick ends without a restart, so the cycle stops.
    if (ppavo == nullptr || ppavo->reg.mfg_mode != 0) return;
    pavo_priv* ppriv = nullptr;
    pavo_connection_context* precord = nullptr;
    // The timer works on slot 0 only. Without a station there, and likewise for another BSS type
    // below, it returns without a restart.
    if (!station_of(ppavo, &ppriv, &precord)) {
        PAVO_LOG_E("Cannot get priv for corresponding ndis_port: %d\n", 0);
        return;
    }
    if (ppriv->bss_type != PAVO_BSS_TYPE_STA) {
        PAVO_LOG_E("Current bss type is not extsta. Not calling TxRx Update timer\n");
        return;
    }
    // A device about to sleep gets no request: the tick comes again (the set-power to D2 stops it, D0 restarts it).
    if (pavo_ndis_is_ss_in_progress(ppavo)) {
        pavo_timer_start(precord->tm_update_txrx_rate, RATE_TIMER_MS, 0);
        return;
    }
    // The request carries rate_tick_complete, which finishes the tick and restarts the timer.
    const cora_status cstatus = pavo_get_txrx_rate(ppriv, nullptr, nullptr, rate_tick_complete, nullptr);
    // A pending request leaves the restart to its completion.
    if (cstatus == CORA_STATUS_PENDING) return;
    if (cstatus == CORA_STATUS_FAILURE) PAVO_LOG_E("pavo_get_txrx_rate failed\n");
    // No completion follows: the next tick tries again, and its completion checks the connection.
    pavo_timer_start(precord->tm_update_txrx_rate, RATE_TIMER_MS, 0);
}

// Runs at up to DISPATCH (private OID, association completion, OBSS scan completion).
cora_status start_obss_scan_timer(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr) {
        PAVO_LOG_E("Invalid ppavo or pconnect\n");
        return CORA_STATUS_INVAL;
    }
    // Returns CORA_STATUS_INVAL rather than success, which sets a disabled feature apart from a
    // skipped band or missing HT capabilities.
    if (ppavo->obss_scan_enabled == 0) {
        PAVO_LOG_I("OBSS Scan not enabled\n");
        return CORA_STATUS_INVAL;
    }
    pavo_connection_context* precord = nullptr;
    cora_status cstatus = pavo_connect_get_context(ppavo, port, &precord);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // A link on any of these bands returns success with no timer started.
    if (is_5ghz_band(precord->bss_info.bss_band)) {
        PAVO_LOG_I("We need not start the OBSS scan timer if we are not operating in 2.4GHz\n");
        return CORA_STATUS_SUCCESS;
    }
    const UCHAR* psta_ht = find_in_frame(precord->assoc_req_frame, precord->assoc_req_frame_len, ASSOC_REQ_FIXED,
                                         ELEMENT_HT_CAPABILITIES);
    const UCHAR* pap_ht = find_in_frame(precord->assoc_rsp_frame, precord->assoc_rsp_frame_len, ASSOC_RSP_FIXED,
                                        ELEMENT_HT_CAPABILITIES);
    // Both saved association frames must carry HT capabilities; otherwise no timer is started and
    // success is returned.
    if (psta_ht == nullptr || pap_ht == nullptr) return CORA_STATUS_SUCCESS;
    PAVO_LOG_I("start_obss_scan_timer (psta_ht_ie && pap_ht_ie)\n");
    pavo_mib_obss_scan_params params{};
    // The interval is read before the 40 MHz check, so a MIB failure is logged even when no timer
    // follows.
    const ULONG interval_s = obss_interval_s(ppavo, port, &params);
    // Both the station and the AP must advertise 40 MHz support.
    if ((ht_cap_info(psta_ht) & HT_CAP_40MHZ) == 0 || (ht_cap_info(pap_ht) & HT_CAP_40MHZ) == 0) {
        return CORA_STATUS_SUCCESS;
    }
    // Seconds to milliseconds; the default 300 s gives 300000 ms.
    const ULONG ms = interval_s * 1000;
    PAVO_LOG_I("start_obss_scan_timer (ht_cap_info == 40MHz)\nbss_chan_width_trigger_scan_int = %d\n msec = %d\n",
               static_cast<int>(interval_s), static_cast<int>(ms));
    cstatus = pavo_timer_start(precord->tm_obss_scan, ms, 0);
    if (cstatus != CORA_STATUS_SUCCESS) PAVO_LOG_E("Not able to start the tm_obss_scan timer\n");
    return cstatus;
}

cora_status pavo_connect_stop_obss_scan_timer(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    pavo_connection_context* precord = nullptr;
    const cora_status cstatus = pavo_connect_get_context(ppavo, port, &precord);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // The stop status is returned as it is. Unlike the rate timer, a timer that was not running is
    // not turned into success here.
    return pavo_timer_stop(precord->tm_obss_scan);
}

// Runs at DISPATCH in the timer's callback.
void pavo_connect_obss_scan_timer_cb(PVOID context) {
    auto* ppavo = static_cast<pavo_adapter*>(context);
    if (ppavo == nullptr) return;
    // The record is left to the scan's completion, in the main process: it checks the connection there.
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    // Slot 0 is the scanning interface. A missing one ends the cycle, because only the scan
    // completion re-arms the timer.
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.\tReturning cstatus= %s...\n", pavo_cora_status_name(CORA_STATUS_FAILURE));
        return;
    }
    pavo_mib_obss_scan_params params{};
    // A MIB failure also ends the cycle: no scan is issued, so no completion re-arms the timer.
    if (MIB::get_dot11_obss_scan_params(ppavo, &params, pavo_port_of(ppriv)) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get OBSS SCAN params from MIB! Returning cstatus= %s\n",
                   pavo_cora_status_name(CORA_STATUS_FAILURE));
        return;
    }
    pavo_scan_cfg previous{};
    if (pavo_get_scan_config(ppriv, &previous) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Could not get the Scan CFG \n");
        return;
    }
    // Only type, probes and specific time are carried over. The mode becomes 3, the active and
    // passive times come from positions 4 and 3 of the MIB record, and other fields stay zero.
    pavo_scan_cfg cfg{};
    cfg.scan_type = previous.scan_type;
    cfg.probes = previous.probes;
    cfg.specific_time = previous.specific_time;
    cfg.scan_mode = OBSS_SCAN_MODE;
    cfg.active_time = params.values[OBSS_ACTIVE_TOTAL];
    cfg.passive_time = params.values[OBSS_PASSIVE_TOTAL];
    if (pavo_set_scan_config(ppriv, &cfg) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Could not get the Scan CFG \n");
        return;
    }
    // The completion, pavo_connect_obss_scan_complete, builds the report and re-arms the timer.
    const cora_status cstatus = pavo_request_scan(ppriv, nullptr, 0, nullptr, 0, nullptr, SCAN_TYPE_ACTIVE, 0,
                                                  pavo_connect_obss_scan_complete, nullptr);
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        PAVO_LOG_E("Could not issue the scan.\tReturning status= %s\n", pavo_cora_status_name(cstatus));
    }
    // The earlier configuration is put back right after the request is issued, whatever its
    // status.
    if (pavo_set_scan_config(ppriv, &previous) != CORA_STATUS_SUCCESS) PAVO_LOG_E("Could not set the Scan CFG \n");
}

// Runs in the core's main process (DISPATCH).
cora_status pavo_connect_obss_scan_complete(pavo_adapter* ppavo, ULONG bss_index, cora_status cstatus, PVOID presult,
                                            ULONG result_len, PVOID context) {
    (void)cstatus, (void)presult, (void)result_len, (void)context;
    // The scan's status and result are ignored; the outcome is read from the scan table instead.
    pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, bss_index & 0xFF);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.\tReturning cstatus= %s...\n", pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    const NDIS_PORT_NUMBER port = pavo_port_of(ppriv);
    pavo_connection_context* precord = nullptr;
    cstatus = pavo_connect_get_context(ppavo, port, &precord);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    pavo_scan_table table{};
    cstatus = pavo_get_scan_table(ppriv, &table);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get Scan Table.  Returning status= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // An empty table returns success without re-arming the timer, so the OBSS cycle stops until
    // start_obss_scan_timer is called again.
    if (table.count == 0 || table.table == nullptr) {
        PAVO_LOG_I("No Entries in the scan list \n");
        return CORA_STATUS_SUCCESS;
    }
    // When not connected there is no report, but the timer is re-armed, and start_obss_scan_timer
    // decides from the saved frames whether it runs.
    if (precord->connect_state != PAVO_CONNECT_STATE_CONNECTED) return start_obss_scan_timer(ppavo, port);
    UCHAR channels[PAVO_COEX_CHANNELS_MAX] = {};
    ULONG count = 0;
    UCHAR intolerant = 0;
    const auto* pentries = static_cast<const bss_descriptor*>(table.table);
    // Example: legacy APs on channel 6 twice, an intolerant HT AP on 11, a tolerant HT AP on 1 and
    // a legacy AP on 36 give the channel list 6, 11 with intolerant set to 1.
    for (ULONG i = 0; i < table.count; ++i) {
        const bss_descriptor& desc = pentries[i];
        const UCHAR* pht = desc.ht_cap.ptr;
        // An AP without HT capabilities is always collected. An HT AP is collected only when it
        // sets the 40 MHz intolerant bit.
        bool collect = pht == nullptr;
        if (pht != nullptr) {
            const USHORT cap = ht_cap_info(pht);
            PAVO_LOG_I("HT capable AP chanel = %d cap_info = %x \n", static_cast<int>(desc.channel), cap);
            if ((cap & HT_CAP_40MHZ_INTOLERANT) != 0) {
                collect = true;
                // The flag is set before the channel and band filter, so an intolerant AP whose
                // channel is filtered out still sets it.
                intolerant = 1;
            }
        }
        // The report names 2.4 GHz channels only: 40 MHz use there is what it is about.
        if (!collect || desc.channel == 0 || desc.channel > CHANNEL_24GHZ_LAST || is_5ghz_band(desc.bss_band)) {
            continue;
        }
        bool seen = false;
        // A linear duplicate check over the channels kept so far.
        for (ULONG c = 0; c < count; ++c) seen = seen || channels[c] == static_cast<UCHAR>(desc.channel);
        if (seen) continue;
        // The report names at most 13 channels; the rest are only logged.
        if (count == PAVO_COEX_CHANNELS_MAX) {
            PAVO_LOG_W("20/40 coexistence report full, channel %d left out\n", static_cast<int>(desc.channel));
            continue;
        }
        channels[count++] = static_cast<UCHAR>(desc.channel);
    }
    const UCHAR* psta_ht = find_in_frame(precord->assoc_req_frame, precord->assoc_req_frame_len, ASSOC_REQ_FIXED,
                                         ELEMENT_HT_CAPABILITIES);
    // The report carries the station's own HT capability field from the saved request. Without
    // that element no report is sent and the timer is not re-armed.
    if (psta_ht == nullptr) {
        PAVO_LOG_E("Should not have got into this situation\n");
        return CORA_STATUS_FAILURE;
    }
    // With no channel collected no report is sent, but the timer is still re-armed.
    if (count != 0) {
        cstatus = pavo_send_2040coex_report(ppriv, channels, count, intolerant,
                                            static_cast<UCHAR>(precord->bss_info.region_code), ht_cap_info(psta_ht),
                                            nullptr, nullptr);
        // A failed report ends the cycle: the timer is not re-armed.
        if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
            PAVO_LOG_E("2040 Coex Command FAILED. Returning status= %s\n", pavo_cora_status_name(cstatus));
            return cstatus;
        }
    }
    return start_obss_scan_timer(ppavo, port);
}
