// pavo_api: the request API: each operation builds its class record, issues it and copies an immediate answer back.
#include "control/pavo_api.h"

#include "control/pavo_ioctl.h"
#include "control/pavo_mib.h"
#include "core/cora_records.h"
#include "core/wlan_scan.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_usb.h"
#include "platform/interlocked.h"

namespace {

// The allocation-failure texts of the operations.
enum class pavo_alloc_text { failed_memory, fail_buffer, cannot_allocate, out_of_memory };

// Chooses one of four fixed texts. Only cannot_allocate and out_of_memory show the status, the
// first by its name and the second as a hexadecimal number, so the other two texts log the failure
// without any status.
void pavo_api_log_alloc_failure(pavo_alloc_text text, cora_status cstatus) {
    switch (text) {
        case pavo_alloc_text::failed_memory:
            PAVO_LOG_E("Failed to allocate memory for ioctl request\n");
            break;
        case pavo_alloc_text::fail_buffer:
            PAVO_LOG_E("Fail to alloc ioctl req buffer\n");
            break;
        case pavo_alloc_text::cannot_allocate:
            PAVO_LOG_E("Cannot allocate CORA IOCTL request buffer.  Returning cstatus= %s\n",
                       pavo_cora_status_name(cstatus));
            break;
        case pavo_alloc_text::out_of_memory:
            PAVO_LOG_E(" Out of memory <0x%08x>\n", static_cast<ULONG>(cstatus));
            break;
    }
}

// A request under construction: its class, sub-command and action written, the callback attached.
struct pavo_api_request {
    // Null whenever allocation failed, and that null is what every caller tests before touching
    // the request; pavo_api_end also sets it back to null after it frees the request or leaves it
    // with the core.
    pavo_ioctl_req* preq = nullptr;
    // The allocation status. pavo_api_begin turns an allocation that reported success but gave no
    // request into CORA_STATUS_FAILURE, so a null preq never comes with a success status and
    // callers can return this value directly.
    cora_status cstatus = CORA_STATUS_SUCCESS;

    template <typename T>
    T* record() const {
        // Views the payload as the class record T, whose first word is the sub-command
        // pavo_api_begin wrote; T must fit in the payload length the request was allocated with,
        // since the cast itself checks nothing.
        return reinterpret_cast<T*>(preq->core.payload);
    }
};

// Allocates a request of `length` payload bytes, attaches the callback, and writes the request id,
// the action and the sub-command; every other payload byte is left as the allocator gave it. The
// caller then fills its own fields, issues the request and hands the status to pavo_api_end, in
// that order.
pavo_api_request pavo_api_begin(ULONG length, ULONG req_id, ULONG sub_command, ULONG action,
                                pavo_ioctl_completion callback, PVOID context, pavo_alloc_text text) {
    pavo_api_request request;
    request.cstatus = pavo_alloc_ioctl_req(length, &request.preq);
    // Either kind of allocation failure yields a request with a null preq and a non-success status
    // after one log line in the operation's chosen text; no callback is attached and nothing is
    // written.
    if (request.cstatus != CORA_STATUS_SUCCESS || request.preq == nullptr) {
        if (request.cstatus == CORA_STATUS_SUCCESS) request.cstatus = CORA_STATUS_FAILURE;
        pavo_api_log_alloc_failure(text, request.cstatus);
        request.preq = nullptr;
        return request;
    }
    // The completion is attached before anything is issued, so a request the core pends already
    // carries its callback and context when the core completes it.
    pavo_set_ioctl_completion(request.preq, callback, context);
    request.preq->core.request_id = req_id;
    request.preq->core.action = action;
    // The adapter-busy class carries no sub-command: its first payload byte is its own flag, set
    // and read by pavo_get_adapter_busy, and a payload shorter than one word has no room for a
    // sub-command anyway.
    if (req_id != CORA_IOCTL_ADAPTER_BUSY && length >= sizeof(ULONG)) {
        __builtin_memcpy(request.preq->core.payload, &sub_command, sizeof(sub_command));
    }
    return request;
}

// Issues the request and logs the core's answer.
cora_status pavo_api_issue(pavo_priv* ppriv, pavo_api_request& request, bool log_result = true) {
    // Hands the request to the core, which either answers at once or returns CORA_STATUS_PENDING
    // and completes it later through the attached callback; callers passing false for log_result
    // skip the result line.
    const cora_status cstatus = pavo_issue_ioctl(ppriv, request.preq);
    if (log_result) PAVO_LOG_I("ioctl request returned 0x%08x\n", static_cast<ULONG>(cstatus));
    return cstatus;
}

// Frees the request unless the core keeps it; returns the status unchanged.
cora_status pavo_api_end(pavo_api_request& request, cora_status cstatus) {
    // A pended request still belongs to the core, which completes it later, so freeing it here
    // would release memory the core still uses; every other status ends the request's life here.
    // Clearing preq keeps the local from being used again after this call.
    if (cstatus != CORA_STATUS_PENDING) pavo_free_ioctl_req(request.preq);
    request.preq = nullptr;
    return cstatus;
}

// The common shape of an operation that writes one fixed record and reads nothing back.
template <typename T>
cora_status pavo_api_set(pavo_priv* ppriv, ULONG req_id, ULONG class_size, ULONG sub_command, const T& record,
                         pavo_ioctl_completion callback, PVOID context,
                         pavo_alloc_text text = pavo_alloc_text::out_of_memory) {
    // Every record starts with its sub-command word, so a smaller T would make the copy length
    // below wrap around.
    static_assert(sizeof(T) >= sizeof(ULONG));
    pavo_api_request request =
        pavo_api_begin(class_size, req_id, sub_command, CORA_ACT_SET, callback, context, text);
    if (request.preq == nullptr) return request.cstatus;
    // Skips the record's own first word, since pavo_api_begin already wrote the sub-command there,
    // and copies only the fields behind it; e.g. an 8-byte pavo_word_record copies 4 bytes,
    // putting its value at payload offset 4.
    __builtin_memcpy(request.preq->core.payload + sizeof(ULONG), reinterpret_cast<const UCHAR*>(&record) + sizeof(ULONG),
                     sizeof(T) - sizeof(ULONG));
    // Goes through pavo_api_end, so a pended set keeps its request alive until the core completes
    // it, and the issue's status is returned unchanged.
    return pavo_api_end(request, pavo_api_issue(ppriv, request));
}

// A record whose only field after the sub-command is one u32.
struct pavo_word_record {
    // Only the value reaches the payload, at offset 4; pavo_api_set skips this copy of the
    // sub-command because pavo_api_begin writes it.
    ULONG sub_command;
    ULONG value;
};

// Defaults to no callback, no context and the out_of_memory text, so the word setters that omit
// them issue with nothing to be told of a pended completion.
cora_status pavo_api_set_word(pavo_priv* ppriv, ULONG req_id, ULONG class_size, ULONG sub_command, ULONG value,
                              pavo_ioctl_completion callback = nullptr, PVOID context = nullptr,
                              pavo_alloc_text text = pavo_alloc_text::out_of_memory) {
    return pavo_api_set(ppriv, req_id, class_size, sub_command, pavo_word_record{sub_command, value}, callback,
                        context, text);
}

// Copies a pass-through record the caller built behind the sub-command, bounded by the class record.
cora_status pavo_api_set_blob(pavo_priv* ppriv, ULONG req_id, ULONG class_size, ULONG sub_command, ULONG offset,
                              const void* pdata, ULONG length, pavo_ioctl_completion callback, PVOID context,
                              pavo_alloc_text text) {
    // class_size - offset is the room behind the prefix; e.g. a misc blob placed at
    // PAVO_MISC_PARAMS may be as long as CORA_MISC_RECORD_SIZE - 8. A null source is refused even
    // for a zero length, and the check runs before any allocation, so a refusal costs no request.
    if (pdata == nullptr || length > class_size - offset) {
        PAVO_LOG_E(" invalid input parameters %p, %p\n", static_cast<void*>(ppriv), pdata);
        return CORA_STATUS_INVAL;
    }
    pavo_api_request request = pavo_api_begin(class_size, req_id, sub_command, CORA_ACT_SET, callback, context, text);
    if (request.preq == nullptr) return request.cstatus;
    // A zero length still issues a request that carries only the sub-command and whatever the
    // allocator left in the payload.
    if (length != 0) __builtin_memcpy(request.preq->core.payload + offset, pdata, length);
    return pavo_api_end(request, pavo_api_issue(ppriv, request));
}

// Reads a get's answer on success: the request stays until the copy is done.
template <typename Copy>
cora_status pavo_api_get(pavo_priv* ppriv, ULONG req_id, ULONG class_size, ULONG sub_command, Copy copy,
                         pavo_alloc_text text = pavo_alloc_text::out_of_memory) {
    // No callback is attached because the answer is read synchronously: the copy runs only on an
    // immediate success, while the request is still alive, and a pended or failed get leaves the
    // caller's output untouched before pavo_api_end frees or keeps the request.
    pavo_api_request request = pavo_api_begin(class_size, req_id, sub_command, CORA_ACT_GET, nullptr, nullptr, text);
    if (request.preq == nullptr) return request.cstatus;
    const cora_status cstatus = pavo_api_issue(ppriv, request);
    if (cstatus == CORA_STATUS_SUCCESS) copy(request.preq->core.payload);
    return pavo_api_end(request, cstatus);
}

// The miscellaneous class keeps one reserved word between the sub-command and its parameters.
constexpr ULONG PAVO_MISC_PARAMS = 8;

// --- records --------------------------------------------------------------------------------------------------

struct pavo_scan_cfg_record {
    ULONG sub_command;
    // The caller's whole configuration lands right behind the sub-command, at payload offset 4,
    // and a get copies it back from the same place.
    pavo_scan_cfg cfg;
};
struct pavo_scan_table_record {
    ULONG sub_command;
    // Goes in as the caller's capacity and comes back as what the core filled; table likewise
    // carries the caller's buffer pointer both ways, so the core writes the entries straight into
    // that buffer.
    ULONG count;
    PVOID table;
};
struct pavo_p2p_present_record {
    ULONG sub_command;
    // Output of the presence query at offset 4; device_id, the input the query answers about,
    // follows at offset 5.
    UCHAR present;
    UCHAR device_id[6];
};
// Six address bytes at offset 4, padded to 12 bytes; pavo_request_bss_stop reuses the record for
// its optional peer address.
struct pavo_mac_record {
    ULONG sub_command;
    UCHAR mac[6];
};
struct pavo_multicast_record {
    // Up to 32 six-byte addresses follow count at offset 12; pavo_set_multicast_list fills only
    // count of them and leaves the rest zero.
    ULONG sub_command;
    ULONG mode;
    ULONG count;
    UCHAR addresses[32][6];
};
// A 16-bit filter at offset 4 in an 8-byte record, so pavo_api_set copies 4 bytes behind the
// sub-command; the coalesce filter clear reuses it with a zero filter.
struct pavo_packet_filter_record {
    ULONG sub_command;
    USHORT filter;
};
// Filled from a candidate by pavo_bss_start; index is signed and travels unchanged, and a missing
// candidate leaves every field zero.
struct pavo_bss_start_record {
    ULONG sub_command;
    pavo_api_ssid ssid;
    UCHAR bssid[6];
    LONG index;
};
struct pavo_ssid_channel_record {
    ULONG sub_command;
    pavo_api_ssid ssid;
    UCHAR bssid[6];
    LONG index;
    UCHAR channel;
};
struct pavo_candidate_record {
    ULONG sub_command;
    pavo_bss_candidate_list list;
};
// The address occupies offsets 4 to 9 and the 16-bit reason code offset 10, making a 12-byte
// record.
struct pavo_deauth_record {
    ULONG sub_command;
    UCHAR mac[6];
    USHORT reason;
};
struct pavo_role_record {
    ULONG sub_command;
    UCHAR role;
};
// Four words after the sub-command, written by pavo_set_band_cfg and read back by
// pavo_get_band_cfg in the same order; the last is optional on the way out.
struct pavo_band_cfg_record {
    ULONG sub_command;
    ULONG infra_band;
    ULONG adhoc_band;
    ULONG adhoc_channel;
    ULONG sec_chan_offset;
};
struct pavo_fw_info_record {
    ULONG sub_command;
    pavo_fw_info info;
};
struct pavo_signal_record {
    ULONG sub_command;
    pavo_signal_info signal;
};
// Filled field by field in pavo_set_encrypt_key rather than through pavo_api_set: a 32-byte key
// area, the peer address, then a second 16-byte area that only a key of PAVO_WAPI_KEY_LENGTH bytes
// fills.
struct pavo_encrypt_key_record {
    ULONG sub_command;
    ULONG remove;
    ULONG key_index;
    ULONG is_wep;
    ULONG key_length;
    UCHAR key_material[32];
    UCHAR mac[6];
    ULONG is_wapi;
    UCHAR key_material_2[16];
    ULONG flag;
};
// Ties the layout to the security class record, so any field change here must keep the record
// exactly that size or the build stops.
static_assert(sizeof(pavo_encrypt_key_record) == CORA_SEC_RECORD_SIZE);
struct pavo_data_rate_record {
    ULONG sub_command;
    ULONG tx_rate_index;
    ULONG rx_rate_index;
    ULONG tx_bandwidth;
    ULONG tx_gi;
    ULONG rx_bandwidth;
    ULONG rx_gi;
};
struct pavo_rate_cfg_record {
    ULONG sub_command;
    ULONG is_rate_auto;
    ULONG rate_type;
    ULONG rate;
};
struct pavo_supported_rates_record {
    ULONG sub_command;
    UCHAR rates[32];  // in: band, BSS mode; out: the rate bytes
};
// Bounds the words both ways: pavo_validate_tx_power_cfg refuses a longer set, and
// pavo_get_power_cfg_ext cuts a larger answered count to it before copying.
constexpr ULONG PAVO_POWER_CFG_MAX_WORDS = 127;
struct pavo_power_cfg_record {
    ULONG sub_command;
    ULONG count;
    ULONG words[PAVO_POWER_CFG_MAX_WORDS];
};
// Two 16-bit fields after the sub-command, mode at offset 4 and idle_time at offset 6;
// pavo_set_deep_sleep cuts its sleep word to the mode field.
struct pavo_deep_sleep_record {
    ULONG sub_command;
    USHORT mode;
    USHORT idle_time;
};
struct pavo_ps_cfg_record {
    ULONG sub_command;
    pavo_ps_cfg cfg;
};
struct pavo_inactivity_record {
    ULONG sub_command;
    ULONG words[4];
};
struct pavo_hs_cfg_record {
    ULONG sub_command;
    ULONG params[4];  // invoke flag, conditions, GPIO, gap
};
struct pavo_u8_record {
    ULONG sub_command;
    UCHAR value;
};
struct pavo_htcap_record {
    ULONG sub_command;
    ULONG capability;
    ULONG band;
};
struct pavo_tx_cfg_record {
    ULONG sub_command;
    USHORT tx_cap;
    USHORT second;
};
// Both tables are fixed at PAVO_AGGR_PRIO_TABLE_ENTRIES bytes; a set may send shorter tables,
// whose tails then stay zero, while a get always returns both tables whole.
struct pavo_aggr_prio_record {
    ULONG sub_command;
    UCHAR ampdu[PAVO_AGGR_PRIO_TABLE_ENTRIES];
    UCHAR amsdu[PAVO_AGGR_PRIO_TABLE_ENTRIES];
};
struct pavo_mcs_set_record {
    ULONG sub_command;
    UCHAR bitmap[16];
};
// type and offset go in on both reads and writes; value is the word written on a set and the word
// answered on a get, at offset 12.
struct pavo_reg_record {
    ULONG sub_command;
    ULONG type;
    ULONG offset;
    ULONG value;
};
struct pavo_mem_record {
    ULONG sub_command;
    ULONG address;
    ULONG value;
};
// The reserved word puts the value at payload offset 8, matching PAVO_MISC_PARAMS for the
// miscellaneous class.
struct pavo_misc_word_record {
    ULONG sub_command;
    ULONG reserved;
    ULONG value;
};
// type at offset 8, length at 12 and the element bytes from 16; pavo_set_gen_ie always sends type
// 0.
struct pavo_gen_ie_record {
    ULONG sub_command;
    ULONG reserved;
    ULONG type;
    ULONG length;
    UCHAR ie[256];
};
struct pavo_region_record {
    ULONG sub_command;
    ULONG reserved;
    ULONG region_code;
    UCHAR country[3];
    // A pointer the core fills with its own channel records; pavo_get_region hands one of those
    // records back to the caller rather than copying it.
    PVOID region_chan;
};
// Bound on a host command's own size field, checked in pavo_send_host_command before the command
// is copied into the record.
constexpr ULONG PAVO_HOST_CMD_MAX = 2048;
struct pavo_host_cmd_record {
    ULONG sub_command;
    ULONG reserved;
    ULONG size;
    UCHAR command[PAVO_HOST_CMD_MAX];
};
// index at offset 8, mask at 12 and up to 256 element bytes from offset 16, all behind the misc
// reserved word.
struct pavo_vs_ie_record {
    ULONG sub_command;
    ULONG reserved;
    ULONG index;
    ULONG mask;
    UCHAR ie[256];
};
// A single byte at offset 8, so pavo_api_set copies the reserved word and this byte behind the
// sub-command.
struct pavo_flush_record {
    ULONG sub_command;
    ULONG reserved;
    UCHAR pausing;
};
// Five words behind the reserved word; pavo_set_netmon_cfg widens its 16-bit filter into one of
// them and always sends the last as 0.
struct pavo_netmon_record {
    ULONG sub_command;
    ULONG reserved;
    ULONG enable;
    ULONG filter;
    ULONG band;
    ULONG channel;
    ULONG zero;
};
// first and second at offsets 8 and 12 and a weight byte at 16; pavo_set_timeslice_settings always
// sends weight 1.
struct pavo_timeslice_record {
    ULONG sub_command;
    ULONG reserved;
    ULONG first;
    ULONG second;
    UCHAR weight;
};

}  // namespace

// --- scan ----------------------------------------------------------------------------------------------------------

cora_status pavo_set_scan_config(pavo_priv* ppriv, const pavo_scan_cfg* pcfg) {
    if (ppriv == nullptr || pcfg == nullptr) return CORA_STATUS_INVAL;
    // Each field is checked in turn against its own bound before anything is allocated, and the
    // first one out of range is logged and refused: type below 3, mode below 4, probes below 5,
    // specific and active times up to 500, passive time up to 2000.
    if (pcfg->scan_type >= 3) {
        PAVO_LOG_E("Invalid argument for scan type\n");
        return CORA_STATUS_INVAL;
    }
    if (pcfg->scan_mode >= 4) {
        PAVO_LOG_E("Invalid argument for scan mode\n");
        return CORA_STATUS_INVAL;
    }
    if (pcfg->probes >= 5) {
        PAVO_LOG_E("Invalid argument for scan probes\n");
        return CORA_STATUS_INVAL;
    }
    if (pcfg->specific_time > 500 || pcfg->active_time > 500 || pcfg->passive_time > 2000) {
        PAVO_LOG_E("Invalid argument for scan time\n");
        return CORA_STATUS_INVAL;
    }
    // Sent with no callback; a pended set is left to the core and its status returned as is.
    return pavo_api_set(ppriv, CORA_IOCTL_SCAN, CORA_SCAN_RECORD_SIZE, CORA_OID_SCAN_CONFIG,
                        pavo_scan_cfg_record{CORA_OID_SCAN_CONFIG, *pcfg}, nullptr, nullptr);
}

cora_status pavo_get_scan_config(pavo_priv* ppriv, pavo_scan_cfg* pcfg) {
    if (pcfg == nullptr) return CORA_STATUS_INVAL;
    // Copies the configuration back from offset 4 only on an immediate success; otherwise the
    // caller's struct keeps what it held.
    return pavo_api_get(ppriv, CORA_IOCTL_SCAN, CORA_SCAN_RECORD_SIZE, CORA_OID_SCAN_CONFIG, [&](const UCHAR* p) {
        *pcfg = reinterpret_cast<const pavo_scan_cfg_record*>(p)->cfg;
    });
}

cora_status pavo_get_scan_table(pavo_priv* ppriv, pavo_scan_table* ptable) {
    if (ptable == nullptr) return CORA_STATUS_INVAL;
    pavo_api_request request = pavo_api_begin(CORA_SCAN_RECORD_SIZE, CORA_IOCTL_SCAN, CORA_OID_SCAN_NORMAL,
                                              CORA_ACT_GET, nullptr, nullptr, pavo_alloc_text::out_of_memory);
    if (request.preq == nullptr) return request.cstatus;
    // Does not use pavo_api_get because the record must be seeded first: the caller's count and
    // table pointer go in, and on an immediate success both come back through the same fields; a
    // pended or failed read leaves the caller's struct as passed.
    auto* precord = request.record<pavo_scan_table_record>();
    precord->count = ptable->count;
    precord->table = ptable->table;
    const cora_status cstatus = pavo_api_issue(ppriv, request);
    if (cstatus == CORA_STATUS_SUCCESS) {
        ptable->count = precord->count;
        ptable->table = precord->table;
    }
    return pavo_api_end(request, cstatus);
}

cora_status pavo_flush_scan_table(pavo_priv* ppriv) {
    // The value 0 after the sub-command is all the flush carries; pavo_stop_scan below has the
    // same shape with its own sub-command.
    return pavo_api_set(ppriv, CORA_IOCTL_SCAN, CORA_SCAN_RECORD_SIZE, CORA_OID_SCAN_TABLE_FLUSH,
                        pavo_word_record{CORA_OID_SCAN_TABLE_FLUSH, 0}, nullptr, nullptr);
}

cora_status pavo_stop_scan(pavo_priv* ppriv) {
    return pavo_api_set(ppriv, CORA_IOCTL_SCAN, CORA_SCAN_RECORD_SIZE, CORA_OID_SCAN_CANCEL,
                        pavo_word_record{CORA_OID_SCAN_CANCEL, 0}, nullptr, nullptr);
}

cora_status pavo_get_scan_state(pavo_priv* ppriv, UCHAR* pstate) {
    if (pstate == nullptr) return CORA_STATUS_INVAL;
    // Reads the single state byte at offset 4 of an immediate answer.
    return pavo_api_get(ppriv, CORA_IOCTL_SCAN, CORA_SCAN_RECORD_SIZE, CORA_OID_SCAN_STATE,
                        [&](const UCHAR* p) { *pstate = reinterpret_cast<const pavo_u8_record*>(p)->value; });
}

cora_status pavo_get_p2p_device_present(pavo_priv* ppriv, const UCHAR* pdevice_id, UCHAR* ppresent) {
    if (pdevice_id == nullptr || ppresent == nullptr) return CORA_STATUS_INVAL;
    PAVO_LOG_I("Dev Id of Peer to be searched = %02x:%02x:%02x:%02x:%02x:%02x\n", pdevice_id[0], pdevice_id[1],
               pdevice_id[2], pdevice_id[3], pdevice_id[4], pdevice_id[5]);
    pavo_api_request request = pavo_api_begin(CORA_SCAN_RECORD_SIZE, CORA_IOCTL_SCAN, CORA_OID_SCAN_P2P_DEVICE_PRESENT,
                                              CORA_ACT_GET, nullptr, nullptr, pavo_alloc_text::out_of_memory);
    if (request.preq == nullptr) return request.cstatus;
    auto* precord = request.record<pavo_p2p_present_record>();
    // The six device id bytes go in at offset 5, behind the present byte, and only that byte is
    // read back on an immediate success.
    __builtin_memcpy(precord->device_id, pdevice_id, sizeof(precord->device_id));
    const cora_status cstatus = pavo_api_issue(ppriv, request);
    if (cstatus == CORA_STATUS_SUCCESS) *ppresent = precord->present;
    return pavo_api_end(request, cstatus);
}

cora_status pavo_set_nlo_config(pavo_priv* ppriv, const void* pconfig, ULONG length, pavo_ioctl_completion callback,
                                PVOID context) {
    // The caller's configuration follows the sub-command word and may use the rest of the scan
    // class record; a null configuration is refused by pavo_api_set_blob before anything is
    // allocated.
    return pavo_api_set_blob(ppriv, CORA_IOCTL_SCAN, CORA_SCAN_RECORD_SIZE, CORA_OID_SCAN_NLO_CFG, sizeof(ULONG),
                             pconfig, length, callback, context, pavo_alloc_text::cannot_allocate);
}

cora_status pavo_set_bg_scan(pavo_priv* ppriv, const void* pconfig, ULONG length, pavo_ioctl_completion callback,
                             PVOID context) {
    return pavo_api_set_blob(ppriv, CORA_IOCTL_SCAN, CORA_SCAN_RECORD_SIZE, CORA_OID_BG_SCAN, sizeof(ULONG), pconfig,
                             length, callback, context, pavo_alloc_text::cannot_allocate);
}

// --- BSS -----------------------------------------------------------------------------------------------------------

cora_status pavo_get_mac_address(pavo_priv* ppriv, UCHAR* pmac) {
    if (ppriv == nullptr || pmac == nullptr) return CORA_STATUS_INVAL;
    // The MAC address is the six bytes at offset 4 of the answer, copied on an immediate success
    // only; the getter logs its allocation failure with the failed_memory text.
    return pavo_api_get(
        ppriv, CORA_IOCTL_BSS, CORA_BSS_RECORD_SIZE, CORA_OID_BSS_MAC_ADDR,
        [&](const UCHAR* p) { __builtin_memcpy(pmac, reinterpret_cast<const pavo_mac_record*>(p)->mac, 6); },
        pavo_alloc_text::failed_memory);
}

cora_status pavo_set_mac_address(pavo_priv* ppriv, const UCHAR* pmac, pavo_ioctl_completion callback, PVOID context) {
    if (ppriv == nullptr || pmac == nullptr) return CORA_STATUS_INVAL;
    // Value-initialised so every byte behind the address is zero before the caller's six bytes are
    // copied in.
    pavo_mac_record record{CORA_OID_BSS_MAC_ADDR, {}};
    __builtin_memcpy(record.mac, pmac, sizeof(record.mac));
    return pavo_api_set(ppriv, CORA_IOCTL_BSS, CORA_BSS_RECORD_SIZE, CORA_OID_BSS_MAC_ADDR, record, callback, context,
                        pavo_alloc_text::failed_memory);
}

cora_status pavo_set_multicast_list(pavo_priv* ppriv, ULONG count, const UCHAR* paddresses,
                                    pavo_ioctl_completion callback, PVOID context) {
    // A zero count with a null list is allowed and sends an empty list; more than the record's 32
    // slots is refused, e.g. 33 addresses fail before any allocation.
    if (count > 32 || (count != 0 && paddresses == nullptr)) {
        PAVO_LOG_E(" Invalid parameter <0x%08x, %d>\n", static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(paddresses)),
                   static_cast<int>(count));
        return CORA_STATUS_INVAL;
    }
    pavo_multicast_record record{CORA_OID_BSS_MULTICAST_LIST, 2, count, {}};
    // Only count * 6 bytes come from the caller, so slots past count stay zero in the record sent;
    // mode is always 2.
    if (count != 0) __builtin_memcpy(record.addresses, paddresses, count * 6);
    return pavo_api_set(ppriv, CORA_IOCTL_BSS, CORA_BSS_RECORD_SIZE, CORA_OID_BSS_MULTICAST_LIST, record, callback,
                        context, pavo_alloc_text::fail_buffer);
}

cora_status pavo_set_packet_filter(pavo_priv* ppriv, USHORT filter, pavo_ioctl_completion callback, PVOID context) {
    return pavo_api_set(ppriv, CORA_IOCTL_BSS, CORA_BSS_RECORD_SIZE, CORA_OID_PACKET_FILTER,
                        pavo_packet_filter_record{CORA_OID_PACKET_FILTER, filter}, callback, context,
                        pavo_alloc_text::cannot_allocate);
}

cora_status pavo_set_coalesce_filter(pavo_priv* ppriv, const void* pfilters, ULONG length,
                                     pavo_ioctl_completion callback, PVOID context) {
    return pavo_api_set_blob(ppriv, CORA_IOCTL_BSS, CORA_BSS_RECORD_SIZE, CORA_OID_BSS_RECEIVE_COALESCE_FILTER,
                             sizeof(ULONG), pfilters, length, callback, context, pavo_alloc_text::cannot_allocate);
}

cora_status pavo_clear_coalesce_filter(pavo_priv* ppriv, pavo_ioctl_completion callback, PVOID context) {
    // Reuses the packet filter record with a zero 16-bit value, sent under the coalesce filter
    // sub-command.
    return pavo_api_set(ppriv, CORA_IOCTL_BSS, CORA_BSS_RECORD_SIZE, CORA_OID_BSS_RECEIVE_COALESCE_FILTER,
                        pavo_packet_filter_record{CORA_OID_BSS_RECEIVE_COALESCE_FILTER, 0}, callback, context,
                        pavo_alloc_text::cannot_allocate);
}

cora_status pavo_request_bss_stop(pavo_priv* ppriv, const UCHAR* ppeer, pavo_ioctl_completion callback,
                                  PVOID context) {
    pavo_mac_record record{CORA_OID_BSS_STOP, {}};
    // A null peer leaves the address all zero in the request.
    if (ppeer != nullptr) __builtin_memcpy(record.mac, ppeer, sizeof(record.mac));
    return pavo_api_set(ppriv, CORA_IOCTL_BSS, CORA_BSS_RECORD_SIZE, CORA_OID_BSS_STOP, record, callback, context,
                        pavo_alloc_text::failed_memory);
}

cora_status pavo_bss_start(pavo_priv* ppriv, const pavo_bss_candidate* pcandidate, pavo_ioctl_completion callback,
                           PVOID context) {
    // Without a candidate the request carries a zero SSID, a zero BSSID and index 0.
    pavo_bss_start_record record{CORA_OID_BSS_START, {}, {}, 0};
    if (pcandidate != nullptr) {
        record.ssid = pcandidate->ssid;
        // An SSID length larger than its byte array is cut to the array size, so the length sent
        // never passes the SSID bytes copied.
        if (record.ssid.length > sizeof(record.ssid.ssid)) record.ssid.length = sizeof(record.ssid.ssid);
        __builtin_memcpy(record.bssid, pcandidate->bssid, sizeof(record.bssid));
        record.index = pcandidate->index;
    }
    return pavo_api_set(ppriv, CORA_IOCTL_BSS, CORA_BSS_RECORD_SIZE, CORA_OID_BSS_START, record, callback, context,
                        pavo_alloc_text::failed_memory);
}

cora_status pavo_set_beacon_interval(pavo_priv* ppriv, ULONG interval) {
    // Accepts 20 through 1000 inclusive; e.g. 19 and 1001 are refused with a log line before any
    // allocation.
    if (interval < 20 || interval > 1000) {
        PAVO_LOG_E(" Invalid parameter <0x%08x, %d>\n", static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(ppriv)),
                   static_cast<int>(interval));
        return CORA_STATUS_INVAL;
    }
    return pavo_api_set_word(ppriv, CORA_IOCTL_BSS, CORA_BSS_RECORD_SIZE, CORA_OID_BSS_BCN_INTERVAL, interval);
}

cora_status pavo_get_beacon_interval(pavo_priv* ppriv, LONG* pinterval, pavo_ioctl_completion callback) {
    if (pinterval == nullptr) return CORA_STATUS_INVAL;
    pavo_api_request request = pavo_api_begin(CORA_BSS_RECORD_SIZE, CORA_IOCTL_BSS, CORA_OID_BSS_BCN_INTERVAL,
                                              CORA_ACT_GET, callback, nullptr, pavo_alloc_text::out_of_memory);
    if (request.preq == nullptr) return request.cstatus;
    // Registers the caller's LONG as the result buffer so a pended completion has somewhere to
    // write; on an immediate success the value is read here from the word at offset 4 instead.
    pavo_set_ioctl_result_buffer(request.preq, pinterval, sizeof(*pinterval));
    const cora_status cstatus = pavo_api_issue(ppriv, request);
    if (cstatus == CORA_STATUS_SUCCESS) {
        *pinterval = static_cast<LONG>(request.record<pavo_word_record>()->value);
    }
    return pavo_api_end(request, cstatus);
}

cora_status pavo_set_atim_window(pavo_priv* ppriv, ULONG atim_window) {
    // At most 50; the value travels as a word record with no callback.
    if (atim_window > 50) {
        PAVO_LOG_E(" Invalid parameter <0x%08x, %d>\n", static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(ppriv)),
                   static_cast<int>(atim_window));
        return CORA_STATUS_INVAL;
    }
    return pavo_api_set_word(ppriv, CORA_IOCTL_BSS, CORA_BSS_RECORD_SIZE, CORA_OID_IBSS_ATIM_WINDOW, atim_window);
}

cora_status pavo_set_bss_mode(pavo_priv* ppriv, ULONG mode, pavo_ioctl_completion callback, PVOID context) {
    if (mode < 1 || mode > 3) {
        PAVO_LOG_E(" Invalid parameter <0x%08x, %d>\n", static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(ppriv)),
                   static_cast<int>(mode));
        return CORA_STATUS_INVAL;
    }
    return pavo_api_set_word(ppriv, CORA_IOCTL_BSS, CORA_BSS_RECORD_SIZE, CORA_OID_BSS_MODE, mode, callback, context);
}

cora_status pavo_get_bss_ssid_channel(pavo_priv* ppriv, const pavo_api_ssid* pssid, UCHAR* pchannel) {
    if (pssid == nullptr || pchannel == nullptr) return CORA_STATUS_INVAL;
    pavo_api_request request = pavo_api_begin(CORA_BSS_RECORD_SIZE, CORA_IOCTL_BSS, CORA_OID_BSS_SSID_CHANNEL,
                                              CORA_ACT_GET, nullptr, nullptr, pavo_alloc_text::out_of_memory);
    if (request.preq == nullptr) return request.cstatus;
    // The SSID goes in with its length cut to the array size, and only the channel byte is read
    // back; a failure is logged but its status returned unchanged.
    auto* precord = request.record<pavo_ssid_channel_record>();
    precord->ssid = *pssid;
    if (precord->ssid.length > sizeof(precord->ssid.ssid)) precord->ssid.length = sizeof(precord->ssid.ssid);
    const cora_status cstatus = pavo_api_issue(ppriv, request);
    if (cstatus == CORA_STATUS_SUCCESS) {
        *pchannel = precord->channel;
    } else {
        PAVO_LOG_I("CORA_OID_BSS_SSID_CHANNEL failed\n");
    }
    return pavo_api_end(request, cstatus);
}

// Builds a candidate-list query from the SSID, an optional BSSID and the WPS wait flag; on an
// immediate success with candidates the whole list is copied out, its count cut to
// PAVO_BSS_CANDIDATES_MAX and the entries sorted by signal, strongest first.
cora_status pavo_find_best_network(pavo_priv* ppriv, const pavo_api_ssid* pssid, pavo_bss_candidate_list* plist,
                                   const UCHAR* pbssid, UCHAR wait_for_wps) {
    if (pssid == nullptr || plist == nullptr) return CORA_STATUS_INVAL;
    // The SSID length shown is cut to 32 so the log never reads past the SSID bytes.
    PAVO_LOG_I("Search for network with SSID= %s,\n",
               pavo_ssid_to_string(pssid->length < 32 ? pssid->length : 32, pssid->ssid));
    if (pbssid != nullptr) {
        PAVO_LOG_I("BSSID specified for search= %02x:%02x:%02x:%02x:%02x:%02x\n", pbssid[0], pbssid[1], pbssid[2],
                   pbssid[3], pbssid[4], pbssid[5]);
    }
    pavo_api_request request = pavo_api_begin(CORA_BSS_RECORD_SIZE, CORA_IOCTL_BSS,
                                              CORA_OID_BSS_GET_BSS_CANDIDATE_LIST, CORA_ACT_GET, nullptr, nullptr,
                                              pavo_alloc_text::out_of_memory);
    if (request.preq == nullptr) return request.cstatus;
    auto* precord = request.record<pavo_candidate_record>();
    precord->list.ssid = *pssid;
    if (precord->list.ssid.length > 32) precord->list.ssid.length = 32;
    if (pbssid != nullptr) __builtin_memcpy(precord->list.bssid, pbssid, 6);
    precord->list.wait_for_wps = wait_for_wps;
    // The caller's list is cleared before the issue, so a failure, a pended query or an answer
    // with no candidates all leave it zeroed.
    __builtin_memset(plist, 0, sizeof(*plist));
    const cora_status cstatus = pavo_api_issue(ppriv, request);
    if (cstatus == CORA_STATUS_SUCCESS && precord->list.count != 0) {
        __builtin_memcpy(plist, &precord->list, sizeof(*plist));
        // The count is cut after the copy so the sort and later readers never walk past the list's
        // own entry array.
        if (plist->count > PAVO_BSS_CANDIDATES_MAX) plist->count = PAVO_BSS_CANDIDATES_MAX;
        pavo_sort_list_based_on_rssi(plist);
    } else if (cstatus == CORA_STATUS_SUCCESS) {
        PAVO_LOG_I("No bss candidate obtained\n");
    } else {
        PAVO_LOG_I("CORA_OID_BSS_GET_BSS_CANDIDATE_LIST failed\n");
    }
    return pavo_api_end(request, cstatus);
}

cora_status pavo_ap_remove_peer_request(pavo_priv* ppriv, const UCHAR* ppeer, USHORT reason,
                                        pavo_ioctl_completion callback, PVOID context) {
    if (ppeer == nullptr) return CORA_STATUS_INVAL;
    // The reason code follows the six address bytes in the record, at offset 10.
    pavo_deauth_record record{CORA_OID_UAP_DEAUTH_STA, {}, reason};
    __builtin_memcpy(record.mac, ppeer, sizeof(record.mac));
    return pavo_api_set(ppriv, CORA_IOCTL_BSS, CORA_BSS_RECORD_SIZE, CORA_OID_UAP_DEAUTH_STA, record, callback,
                        context);
}

cora_status pavo_ap_bss_stop_request(pavo_priv* ppriv, pavo_ioctl_completion callback, PVOID context) {
    return pavo_api_set(ppriv, CORA_IOCTL_BSS, CORA_BSS_RECORD_SIZE, CORA_OID_UAP_BSS_RESET,
                        pavo_word_record{CORA_OID_UAP_BSS_RESET, 0}, callback, context);
}

cora_status pavo_ap_bss_start_request(pavo_priv* ppriv, const void* pconfig, ULONG length,
                                      pavo_ioctl_completion callback, PVOID context) {
    return pavo_api_set_blob(ppriv, CORA_IOCTL_BSS, CORA_BSS_RECORD_SIZE, CORA_OID_UAP_BSS_CONFIG, sizeof(ULONG),
                             pconfig, length, callback, context, pavo_alloc_text::out_of_memory);
}

cora_status pavo_ap_deauth_peer_request(pavo_priv* ppriv, const void* pdecision, ULONG length,
                                        pavo_ioctl_completion callback, PVOID context) {
    return pavo_api_set_blob(ppriv, CORA_IOCTL_BSS, CORA_BSS_RECORD_SIZE, CORA_OID_UAP_ASSOC_DECISION, sizeof(ULONG),
                             pdecision, length, callback, context, pavo_alloc_text::out_of_memory);
}

cora_status pavo_set_bss_role(pavo_priv* ppriv, UCHAR role, pavo_ioctl_completion callback, PVOID context) {
    if (ppriv == nullptr) return CORA_STATUS_INVAL;
    // The request is skipped and success reported when ppriv->bss_role already equals role; this
    // function itself never writes bss_role.
    if (ppriv->bss_role == role) {
        PAVO_LOG_I("BSS role is set already: %d\n", static_cast<int>(role));
        return CORA_STATUS_SUCCESS;
    }
    pavo_api_request request = pavo_api_begin(CORA_BSS_RECORD_SIZE, CORA_IOCTL_BSS, CORA_OID_BSS_ROLE, CORA_ACT_SET,
                                              callback, context, pavo_alloc_text::fail_buffer);
    if (request.preq == nullptr) return request.cstatus;
    // The role is the single byte at offset 4, and the issue's result is not logged.
    request.record<pavo_role_record>()->role = role;
    return pavo_api_end(request, pavo_api_issue(ppriv, request, false));
}

// --- radio, SNMP, information, adapter busy --------------------------------------------------------------------------

cora_status pavo_set_radio(pavo_priv* ppriv, UCHAR on, pavo_ioctl_completion callback, PVOID context) {
    // on must be 0 or 1; a null ppriv is refused with the same log line.
    if (ppriv == nullptr || on > 1) {
        PAVO_LOG_E(" invalid input parameters %p, %p\n", static_cast<void*>(ppriv), context);
        return CORA_STATUS_INVAL;
    }
    return pavo_api_set_word(ppriv, CORA_IOCTL_RADIO_CFG, CORA_RADIO_RECORD_SIZE, CORA_OID_RADIO_CTRL, on, callback,
                             context, pavo_alloc_text::failed_memory);
}

cora_status pavo_get_radio(pavo_priv* ppriv, UCHAR* pradio, pavo_ioctl_completion callback, PVOID context) {
    if (ppriv == nullptr || pradio == nullptr) return CORA_STATUS_INVAL;
    pavo_api_request request = pavo_api_begin(CORA_RADIO_RECORD_SIZE, CORA_IOCTL_RADIO_CFG, CORA_OID_RADIO_CTRL,
                                              CORA_ACT_GET, callback, context, pavo_alloc_text::failed_memory);
    if (request.preq == nullptr) return request.cstatus;
    const cora_status cstatus = pavo_api_issue(ppriv, request);
    // Any nonzero answered word is reported as 1, so the caller sees only on or off.
    if (cstatus == CORA_STATUS_SUCCESS) *pradio = request.record<pavo_word_record>()->value != 0 ? 1 : 0;
    return pavo_api_end(request, cstatus);
}

cora_status pavo_get_band_cfg(pavo_priv* ppriv, ULONG* pinfra_bands, ULONG* padhoc_bands, ULONG* padhoc_channel,
                              ULONG* padhoc_sec_channel) {
    if (pinfra_bands == nullptr || padhoc_bands == nullptr || padhoc_channel == nullptr) {
        PAVO_LOG_E("Invalid parameter <0x%08x, 0x%08x>\n",
                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pinfra_bands)),
                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(padhoc_bands)));
        return CORA_STATUS_INVAL;
    }
    return pavo_api_get(ppriv, CORA_IOCTL_RADIO_CFG, CORA_RADIO_RECORD_SIZE, CORA_OID_BAND_CFG, [&](const UCHAR* p) {
        const auto* precord = reinterpret_cast<const pavo_band_cfg_record*>(p);
        *pinfra_bands = precord->infra_band;
        *padhoc_bands = precord->adhoc_band;
        *padhoc_channel = precord->adhoc_channel;
        // Only the secondary channel offset output is optional; the other three outputs are
        // checked before the query.
        if (padhoc_sec_channel != nullptr) *padhoc_sec_channel = precord->sec_chan_offset;
    });
}

namespace {
template <ULONG N>
bool pavo_band_in(ULONG band, const ULONG (&allowed)[N]) {
    for (ULONG value : allowed) {
        if (band == value) return true;
    }
    return false;
}
}  // namespace

cora_status pavo_set_band_cfg(pavo_priv* ppriv, ULONG infra_bands, ULONG adhoc_bands, ULONG adhoc_channel,
                              ULONG adhoc_sec_channel) {
    if (adhoc_sec_channel != 0 && adhoc_sec_channel != 1 && adhoc_sec_channel != 3) {
        PAVO_LOG_E("Invalid secondary channel offset, only allowed 0, 1 or 3\n");
        return CORA_STATUS_INVAL;
    }
    // The secondary channel offset is checked first; a nonzero one also needs one of the ad hoc
    // band bits 0x08 or 0x10, which the log names as 11n.
    if (adhoc_sec_channel != 0 && (adhoc_bands & (0x08 | 0x10)) == 0) {
        PAVO_LOG_E("11n is not enabled for adhoc, can not set secondary channel offset\n");
        return CORA_STATUS_INVAL;
    }
    // Bands are matched as whole values, not as bit sets: e.g. an infra value of 0x09 is refused
    // although 0x01 and 0x08 each pass alone.
    static constexpr ULONG kInfraBands[] = {0x01, 0x03, 0x02, 0x08, 0x0B, 0x0A, 0x04,
                                            0x05, 0x07, 0x06, 0x1F, 0x1E, 0x14};
    static constexpr ULONG kAdhocBands[] = {0x01, 0x03, 0x02, 0x08, 0x0B, 0x0A, 0x04, 0x10, 0x14};
    if (!pavo_band_in(infra_bands, kInfraBands)) {
        PAVO_LOG_E(" Invalid parameter <0x%08x,  %d>\n", static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(ppriv)),
                   static_cast<int>(infra_bands));
        return CORA_STATUS_INVAL;
    }
    if (!pavo_band_in(adhoc_bands, kAdhocBands)) {
        PAVO_LOG_E(" Invalid parameter <0x%08x, %d>\n", static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(ppriv)),
                   static_cast<int>(adhoc_bands));
        return CORA_STATUS_INVAL;
    }
    return pavo_api_set(ppriv, CORA_IOCTL_RADIO_CFG, CORA_RADIO_RECORD_SIZE, CORA_OID_BAND_CFG,
                        pavo_band_cfg_record{CORA_OID_BAND_CFG, infra_bands, adhoc_bands, adhoc_channel,
                                             adhoc_sec_channel},
                        nullptr, nullptr);
}

cora_status pavo_set_rts_threshold(pavo_priv* ppriv, USHORT threshold) {
    // At most 2347, with 0 allowed; pavo_set_frag_threshold below instead needs 256 through 2346.
    if (threshold > 2347) {
        PAVO_LOG_E(" Invalid parameter value <%d>\n", static_cast<int>(threshold));
        return CORA_STATUS_INVAL;
    }
    return pavo_api_set_word(ppriv, CORA_IOCTL_SNMP_MIB, CORA_SNMP_RECORD_SIZE, CORA_OID_SNMP_MIB_RTS_THRESHOLD,
                             threshold);
}

cora_status pavo_set_frag_threshold(pavo_priv* ppriv, USHORT threshold) {
    if (threshold < 256 || threshold > 2346) {
        PAVO_LOG_E(" Invalid parameter value <%d>\n", static_cast<int>(threshold));
        return CORA_STATUS_INVAL;
    }
    return pavo_api_set_word(ppriv, CORA_IOCTL_SNMP_MIB, CORA_SNMP_RECORD_SIZE, CORA_OID_SNMP_MIB_FRAG_THRESHOLD,
                             threshold);
}

cora_status pavo_get_retry_count(pavo_priv* ppriv, ULONG* pcount, ULONG length, pavo_ioctl_completion callback) {
    // The output must hold at least one word; the caller's length is what the result buffer is
    // registered with, while an immediate answer writes only one word.
    if (pcount == nullptr || length < sizeof(ULONG)) return CORA_STATUS_INVAL;
    pavo_api_request request = pavo_api_begin(CORA_SNMP_RECORD_SIZE, CORA_IOCTL_SNMP_MIB,
                                              CORA_OID_SNMP_MIB_RETRY_COUNT, CORA_ACT_GET, callback, nullptr,
                                              pavo_alloc_text::out_of_memory);
    if (request.preq == nullptr) return request.cstatus;
    pavo_set_ioctl_result_buffer(request.preq, pcount, length);
    const cora_status cstatus = pavo_api_issue(ppriv, request);
    if (cstatus == CORA_STATUS_SUCCESS) *pcount = request.record<pavo_word_record>()->value;
    return pavo_api_end(request, cstatus);
}

cora_status pavo_get_bss_info(pavo_priv* ppriv, UCHAR* pinfo, ULONG length) {
    // The output must hold PAVO_BSS_INFO_SIZE bytes, copied from the start of the payload with the
    // sub-command word included; pavo_validate_tx_power_cfg reads its power limits at offsets of
    // this same copy.
    if (pinfo == nullptr || length < PAVO_BSS_INFO_SIZE) return CORA_STATUS_INVAL;
    return pavo_api_get(
        ppriv, CORA_IOCTL_GET_INFO, CORA_GET_INFO_RECORD_SIZE, CORA_OID_GET_BSS_INFO,
        [&](const UCHAR* p) { __builtin_memcpy(pinfo, p, PAVO_BSS_INFO_SIZE); },
        pavo_alloc_text::failed_memory);
}

cora_status pavo_get_fw_info(pavo_priv* ppriv, pavo_fw_info* pfw_info) {
    if (ppriv == nullptr) PAVO_ASSERT(ppriv);
    if (pfw_info == nullptr) PAVO_ASSERT(pfw_info);
    // After the assertions, null arguments still return CORA_STATUS_INVAL.
    if (ppriv == nullptr || pfw_info == nullptr) return CORA_STATUS_INVAL;
    *pfw_info = pavo_fw_info{};
    // The output was reset first, so a failed or pended query leaves a default-constructed record
    // in it.
    return pavo_api_get(
        ppriv, CORA_IOCTL_GET_INFO, CORA_GET_INFO_RECORD_SIZE, CORA_OID_GET_FW_INFO,
        [&](const UCHAR* p) { *pfw_info = reinterpret_cast<const pavo_fw_info_record*>(p)->info; },
        pavo_alloc_text::failed_memory);
}

cora_status pavo_get_signal(pavo_priv* ppriv, pavo_signal_info* psignal, pavo_ioctl_completion callback,
                            PVOID context) {
    if (psignal == nullptr) return CORA_STATUS_INVAL;
    pavo_api_request request = pavo_api_begin(CORA_GET_INFO_RECORD_SIZE, CORA_IOCTL_GET_INFO, CORA_OID_GET_SIGNAL,
                                              CORA_ACT_GET, callback, context, pavo_alloc_text::out_of_memory);
    if (request.preq == nullptr) return request.cstatus;
    pavo_set_ioctl_result_buffer(request.preq, psignal, sizeof(*psignal));
    auto* precord = request.record<pavo_signal_record>();
    // A fixed selector goes in with the query; the answered signal record replaces it on an
    // immediate success.
    precord->signal.selector = 0x0FFF;
    // Issued through pavo_issue_ioctl directly, so the status is not logged; the result buffer
    // covers a pended answer, while an immediate one is copied here.
    const cora_status cstatus = pavo_issue_ioctl(ppriv, request.preq);
    if (cstatus == CORA_STATUS_SUCCESS) *psignal = precord->signal;
    return pavo_api_end(request, cstatus);
}

cora_status pavo_get_adapter_busy(pavo_priv* ppriv, UCHAR* pbusy, pavo_ioctl_completion callback) {
    if (pbusy == nullptr) {
        PAVO_LOG_E(" Invalide Data\n");
        return CORA_STATUS_INVAL;
    }
    *pbusy = 1;
    // The output was preset to 1, so a failed allocation, a failed query or a pended one all
    // report busy; only an immediate success replaces it with the first answered byte.
    pavo_api_request request = pavo_api_begin(CORA_ADAPTER_BUSY_RECORD_SIZE, CORA_IOCTL_ADAPTER_BUSY, 0, CORA_ACT_GET,
                                              callback, nullptr, pavo_alloc_text::out_of_memory);
    if (request.preq == nullptr) return request.cstatus;
    // The first payload byte goes in as 1 and comes back as the answer, since this class carries
    // no sub-command.
    request.preq->core.payload[0] = 1;
    const cora_status cstatus = pavo_api_issue(ppriv, request);
    if (cstatus == CORA_STATUS_SUCCESS) *pbusy = request.preq->core.payload[0];
    return pavo_api_end(request, cstatus);
}

// --- security and rate -----------------------------------------------------------------------------------------------

cora_status pavo_set_auth_mode(pavo_priv* ppriv, ULONG mode) {
    // Only 0, 1, 128 and 255 pass; the value is sent as a word with no callback.
    if (mode != 0 && mode != 1 && mode != 128 && mode != 255) {
        PAVO_LOG_E(" Invalid parameter <0x%08x, 0x%x>\n", static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(ppriv)), mode);
        return CORA_STATUS_INVAL;
    }
    return pavo_api_set_word(ppriv, CORA_IOCTL_SEC_CFG, CORA_SEC_RECORD_SIZE, CORA_OID_SEC_CFG_AUTH_MODE, mode);
}

// No range check here, unlike pavo_set_auth_mode; the value goes out as given.
cora_status pavo_set_encrypt_mode(pavo_priv* ppriv, ULONG mode) {
    return pavo_api_set_word(ppriv, CORA_IOCTL_SEC_CFG, CORA_SEC_RECORD_SIZE, CORA_OID_SEC_CFG_ENCRYPT_MODE, mode);
}

cora_status pavo_set_enable_security(pavo_priv* ppriv, ULONG value) {
    return pavo_api_set_word(ppriv, CORA_IOCTL_SEC_CFG, CORA_SEC_RECORD_SIZE, CORA_OID_SEC_CFG_ENABLE_SECURITY, value);
}

// A null key turns the request into a removal, the length decides the WEP and WAPI flags, a group
// key without an address gets the broadcast address, and the flag word marks the pairwise index as
// 0 and every other index as 1.
cora_status pavo_set_encrypt_key(pavo_priv* ppriv, const UCHAR* pkey, ULONG key_length, ULONG key_index,
                                 const UCHAR* pmac, pavo_ioctl_completion callback, PVOID context) {
    if (ppriv == nullptr) {
        PAVO_LOG_E(" Invalid parameter ppriv= 0x%08x.  Returning cstatus= %s\n", 0u,
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    // A key longer than the record's two key areas cannot be sent.
    if ((pkey != nullptr && key_length > PAVO_WAPI_KEY_LENGTH) || (pkey == nullptr && key_length > 32)) {
        return CORA_STATUS_INVAL;
    }
    pavo_ioctl_req* preq = nullptr;
    // Allocated directly rather than through pavo_api_begin so the record can be filled field by
    // field; as elsewhere, a pended issue keeps the request and every other status frees it below.
    const cora_status alloc_status = pavo_alloc_ioctl_req(CORA_SEC_RECORD_SIZE, &preq);
    if (alloc_status != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to allocate IOCTL Request. Returning cstatus= %s\n", pavo_cora_status_name(alloc_status));
        return alloc_status;
    }
    pavo_set_ioctl_completion(preq, callback, context);
    preq->core.request_id = CORA_IOCTL_SEC_CFG;
    preq->core.action = CORA_ACT_SET;
    auto* precord = reinterpret_cast<pavo_encrypt_key_record*>(preq->core.payload);
    precord->sub_command = CORA_OID_SEC_CFG_ENCRYPT_KEY;
    // A null key asks for removal of key_index; its length still travels, since up to 32 passes
    // the check above.
    precord->remove = pkey == nullptr ? 1 : 0;
    precord->key_index = key_index;
    // Lengths 1 to 13 mark a WEP key; e.g. 13 sets is_wep while 16 and 32 do not.
    precord->is_wep = key_length >= 1 && key_length <= 13 ? 1 : 0;
    // A key of PAVO_WAPI_KEY_LENGTH bytes is recorded as 32 long, the size of the first key area;
    // every other length travels unchanged.
    precord->key_length = key_length == PAVO_WAPI_KEY_LENGTH ? 32 : key_length;
    if (pkey != nullptr) {
        // At most 32 bytes go into the first area; for the WAPI length the 16 bytes from offset 32
        // on go into the second area and is_wapi is set.
        __builtin_memcpy(precord->key_material, pkey, key_length < 32 ? key_length : 32);
        if (key_length == PAVO_WAPI_KEY_LENGTH) {
            precord->is_wapi = 1;
            __builtin_memcpy(precord->key_material_2, pkey + 32, 16);
        }
    }
    static constexpr UCHAR kZero[6] = {};
    if (pmac != nullptr) __builtin_memcpy(precord->mac, pmac, 6);
    // A non-pairwise key with no address, or an all-zero one, is sent to the broadcast address
    // FF:FF:FF:FF:FF:FF; a pairwise key keeps whatever address was given, zero included.
    if (key_index != PAVO_KEY_INDEX_PAIRWISE && (pmac == nullptr || __builtin_memcmp(pmac, kZero, 6) == 0)) {
        __builtin_memset(precord->mac, 0xFF, 6);
    }
    precord->flag = key_index == PAVO_KEY_INDEX_PAIRWISE ? 0 : 1;
    const cora_status cstatus = pavo_issue_ioctl(ppriv, preq);
    PAVO_LOG_I("ioctl request returned 0x%08x\n", static_cast<ULONG>(cstatus));
    // Freed on every status but PENDING, since a pended request still belongs to the core.
    if (cstatus != CORA_STATUS_PENDING) pavo_free_ioctl_req(preq);
    return cstatus;
}

// Converts each answered rate index, with its bandwidth and guard interval, into a rate through
// pavo_rate_from_index; a null output is skipped, and a failed TX conversion also skips the RX
// one.
cora_status pavo_get_txrx_rate(pavo_priv* ppriv, ULONG* ptx_rate, ULONG* prx_rate, pavo_ioctl_completion callback,
                               PVOID context) {
    pavo_api_request request = pavo_api_begin(CORA_RATE_RECORD_SIZE, CORA_IOCTL_RATE, CORA_OID_GET_DATA_RATE,
                                              CORA_ACT_GET, callback, context, pavo_alloc_text::out_of_memory);
    if (request.preq == nullptr) return request.cstatus;
    cora_status cstatus = pavo_api_issue(ppriv, request);
    if (cstatus == CORA_STATUS_SUCCESS) {
        const auto* precord = request.record<pavo_data_rate_record>();
        if (ptx_rate != nullptr) {
            cstatus = pavo_rate_from_index(precord->tx_rate_index, precord->tx_bandwidth, precord->tx_gi, ptx_rate);
            if (cstatus != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E(" Failed to convert TX rate index to Mbps <%d, %d, %d>\n",
                           static_cast<int>(precord->tx_rate_index), static_cast<int>(precord->tx_bandwidth),
                           static_cast<int>(precord->tx_gi));
            }
        }
        if (cstatus == CORA_STATUS_SUCCESS && prx_rate != nullptr) {
            cstatus = pavo_rate_from_index(precord->rx_rate_index, precord->rx_bandwidth, precord->rx_gi, prx_rate);
            if (cstatus != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E(" Failed to convert RX rate index to Mbps <%d, %d, %d>\n",
                           static_cast<int>(precord->rx_rate_index), static_cast<int>(precord->rx_bandwidth),
                           static_cast<int>(precord->rx_gi));
            }
        }
        // On an immediate success the request is freed here and the conversion's status returned
        // in place of the issue's; other statuses go through pavo_api_end.
        pavo_free_ioctl_req(request.preq);
        return cstatus;
    }
    return pavo_api_end(request, cstatus);
}

cora_status pavo_set_rate_cfg(pavo_priv* ppriv, ULONG rate_index) {
    // 255 selects the automatic rate with is_rate_auto 1; any other index is a fixed rate with
    // is_rate_auto 0, and rate_type is always 0.
    return pavo_api_set(ppriv, CORA_IOCTL_RATE, CORA_RATE_RECORD_SIZE, CORA_OID_RATE_CFG,
                        pavo_rate_cfg_record{CORA_OID_RATE_CFG, rate_index == 255 ? 1u : 0u, 0, rate_index}, nullptr,
                        nullptr);
}

cora_status pavo_get_supported_rates(pavo_priv* ppriv, UCHAR bss_mode, UCHAR band, pavo_supported_rates* prates) {
    if (prates == nullptr) return CORA_STATUS_INVAL;
    pavo_api_request request = pavo_api_begin(CORA_RATE_RECORD_SIZE, CORA_IOCTL_RATE, CORA_OID_SUPPORTED_RATES,
                                              CORA_ACT_GET, nullptr, nullptr, pavo_alloc_text::out_of_memory);
    if (request.preq == nullptr) return request.cstatus;
    auto* precord = request.record<pavo_supported_rates_record>();
    precord->rates[0] = band;
    precord->rates[1] = bss_mode;
    const cora_status cstatus = pavo_api_issue(ppriv, request);
    if (cstatus == CORA_STATUS_SUCCESS) {
        *prates = pavo_supported_rates{};
        // Copies answered bytes until a zero byte or until the caller's rates array is full; e.g.
        // an answer of 0x02, 0x04, 0x0B, 0 yields count 3.
        while (prates->count < sizeof(prates->rates) && precord->rates[prates->count] != 0) {
            prates->rates[prates->count] = precord->rates[prates->count];
            ++prates->count;
        }
    }
    return pavo_api_end(request, cstatus);
}

// --- power, power management, WMM, WPS, 802.11n, 802.11d ---------------------------------------------------------

cora_status pavo_set_power_cfg_ext(pavo_priv* ppriv, const ULONG* pwords, ULONG length, pavo_ioctl_completion callback) {
    // The word count comes from bytes with the remainder dropped, e.g. a length of 10 gives 2
    // words. The check runs before allocation and itself issues a BSS information query to learn
    // the power limits.
    const ULONG count = length / sizeof(ULONG);
    const cora_status valid = pavo_validate_tx_power_cfg(ppriv, pwords, count);
    if (valid != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E(" Failed to validate TX Power parameters\n");
        return valid;
    }
    pavo_api_request request = pavo_api_begin(CORA_POWER_RECORD_SIZE, CORA_IOCTL_POWER_CFG, CORA_OID_POWER_CFG_EXT,
                                              CORA_ACT_SET, callback, nullptr, pavo_alloc_text::out_of_memory);
    if (request.preq == nullptr) return request.cstatus;
    auto* precord = request.record<pavo_power_cfg_record>();
    precord->count = count;
    // count * 4 bytes; the validation has already capped count at PAVO_POWER_CFG_MAX_WORDS, which
    // the record's array holds.
    __builtin_memcpy(precord->words, pwords, count * sizeof(ULONG));
    return pavo_api_end(request, pavo_api_issue(ppriv, request));
}

cora_status pavo_get_power_cfg_ext(pavo_priv* ppriv, ULONG* pwords, ULONG* plength, pavo_ioctl_completion callback) {
    if (pwords == nullptr || plength == nullptr) return CORA_STATUS_INVAL;
    pavo_api_request request = pavo_api_begin(CORA_POWER_RECORD_SIZE, CORA_IOCTL_POWER_CFG, CORA_OID_POWER_CFG_EXT,
                                              CORA_ACT_GET, callback, nullptr, pavo_alloc_text::out_of_memory);
    if (request.preq == nullptr) return request.cstatus;
    // The caller's buffer and byte length are registered for a pended answer; an immediate one is
    // copied below.
    pavo_set_ioctl_result_buffer(request.preq, pwords, *plength);
    const cora_status cstatus = pavo_api_issue(ppriv, request);
    if (cstatus == CORA_STATUS_SUCCESS) {
        const auto* precord = request.record<pavo_power_cfg_record>();
        // Cut to the record's array and then to the caller's bytes: e.g. an answered count of 4
        // with *plength 12 copies 12 bytes, three words, and *plength stays 12.
        const ULONG words = precord->count < PAVO_POWER_CFG_MAX_WORDS ? precord->count : PAVO_POWER_CFG_MAX_WORDS;
        const ULONG bytes = words * sizeof(ULONG) < *plength ? words * sizeof(ULONG) : *plength;
        if (bytes != 0) __builtin_memcpy(pwords, precord->words, bytes);
        *plength = bytes;
    }
    return pavo_api_end(request, cstatus);
}

cora_status pavo_set_ieee_ps(pavo_priv* ppriv, USHORT enable, pavo_ioctl_completion callback, PVOID context) {
    // The 16-bit enable is widened into the word at offset 4, and the caller's callback and
    // context are attached.
    return pavo_api_set_word(ppriv, CORA_IOCTL_PM_CFG, CORA_PM_RECORD_SIZE, CORA_OID_PM_CFG_IEEE_PS, enable, callback,
                             context);
}

cora_status pavo_set_deep_sleep(pavo_priv* ppriv, ULONG sleep, USHORT interval, pavo_ioctl_completion callback,
                                PVOID context) {
    if (ppriv == nullptr) return CORA_STATUS_INVAL;
    // When reg.mfg_mode is nonzero no request is sent and success is returned, so callers cannot
    // tell it apart from a set that took effect.
    if (ppriv->phandle != nullptr && ppriv->phandle->reg.mfg_mode != 0) {
        PAVO_LOG_E(" not setting deep sleep under mfg mode\n");
        return CORA_STATUS_SUCCESS;
    }
    if (sleep == 1) {
        PAVO_LOG_AT(PAVO_DBG_DEEP_SLEEP, " ", "Deep Sleep: sleep\n");
    } else {
        PAVO_LOG_AT(PAVO_DBG_DEEP_SLEEP, " ", "Deep Sleep: wakeup\n");
    }
    // sleep is cut to 16 bits for the mode field; the interval sits in the second 16-bit field.
    return pavo_api_set(ppriv, CORA_IOCTL_PM_CFG, CORA_PM_RECORD_SIZE, CORA_OID_PM_CFG_DEEP_SLEEP,
                        pavo_deep_sleep_record{CORA_OID_PM_CFG_DEEP_SLEEP, static_cast<USHORT>(sleep), interval},
                        callback, context);
}

cora_status pavo_set_sleep_period(pavo_priv* ppriv, ULONG period) {
    // Accepts 0, 255 and 10 through 60; e.g. 5 and 61 are refused before any request is built.
    if (period != 0 && period != 255 && (period < 10 || period > 60)) {
        PAVO_LOG_E(" Invalid parameter, Sleep period not changed <0x%08x, %d>\n",
                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(ppriv)), static_cast<int>(period));
        return CORA_STATUS_INVAL;
    }
    return pavo_api_set_word(ppriv, CORA_IOCTL_PM_CFG, CORA_PM_RECORD_SIZE, CORA_OID_PM_CFG_SLEEP_PD, period);
}

cora_status pavo_set_ps_cfg(pavo_priv* ppriv, const pavo_ps_cfg* pps_cfg) {
    if (ppriv == nullptr || pps_cfg == nullptr) {
        PAVO_LOG_E("Invalid parameter <0x%08x, 0x%08x>\n", static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(ppriv)),
                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pps_cfg)));
        return CORA_STATUS_INVAL;
    }
    const pavo_ps_cfg& cfg = *pps_cfg;
    const char* refusal = nullptr;
    // The checks run in order and the first failing one sets the refusal text; three of them let
    // one value outside their range through: 65534 for multiple_dtim, 255 for adhoc_awake_period
    // and 65535 for beacon_miss_timeout.
    if (cfg.null_interval < -1) {
        refusal = "Invalid argument for PS null interval\n";
    } else if (cfg.multiple_dtim != 65534 && (cfg.multiple_dtim < 0 || cfg.multiple_dtim > 5)) {
        refusal = "Invalid argument for multiple DTIM\n";
    } else if (cfg.listen_interval < 0) {
        refusal = "Invalid argument for listen interval\n";
    } else if (cfg.adhoc_awake_period != 255 && (cfg.adhoc_awake_period < 0 || cfg.adhoc_awake_period > 31)) {
        refusal = "Invalid argument for adhoc awake period\n";
    } else if (cfg.beacon_miss_timeout != 65535 && (cfg.beacon_miss_timeout < 0 || cfg.beacon_miss_timeout > 50)) {
        refusal = "Invalid argument for beacon miss timeout\n";
    } else if (cfg.delay_to_ps < 0 || cfg.delay_to_ps > 65535) {
        refusal = "Invalid argument for delay to PS\n";
    } else if (cfg.ps_mode < 0 || cfg.ps_mode > 3) {
        refusal = "Invalid argument for PS mode\n";
    }
    if (refusal != nullptr) {
        PAVO_LOG_E("%s", refusal);
        return CORA_STATUS_INVAL;
    }
    return pavo_api_set(ppriv, CORA_IOCTL_PM_CFG, CORA_PM_RECORD_SIZE, CORA_OID_PM_CFG_PS_CFG,
                        pavo_ps_cfg_record{CORA_OID_PM_CFG_PS_CFG, cfg}, nullptr, nullptr);
}

cora_status pavo_get_ps_cfg(pavo_priv* ppriv, pavo_ps_cfg* pps_cfg) {
    if (pps_cfg == nullptr) return CORA_STATUS_INVAL;
    // On an immediate success the whole configuration at offset 4 replaces the caller's.
    return pavo_api_get(ppriv, CORA_IOCTL_PM_CFG, CORA_PM_RECORD_SIZE, CORA_OID_PM_CFG_PS_CFG, [&](const UCHAR* p) {
        *pps_cfg = reinterpret_cast<const pavo_ps_cfg_record*>(p)->cfg;
    });
}

cora_status pavo_set_inactivity_timeout(pavo_priv* ppriv, const ULONG* pwords) {
    if (pwords == nullptr) return CORA_STATUS_INVAL;
    // Reads four words from pwords with no count, so the caller must supply at least four.
    pavo_inactivity_record record{CORA_OID_PM_CFG_INACTIVITY_TO, {pwords[0], pwords[1], pwords[2], pwords[3]}};
    return pavo_api_set(ppriv, CORA_IOCTL_PM_CFG, CORA_PM_RECORD_SIZE, CORA_OID_PM_CFG_INACTIVITY_TO, record, nullptr,
                        nullptr);
}

cora_status pavo_get_hs_params(pavo_priv* ppriv, ULONG* pparams) {
    if (ppriv == nullptr || pparams == nullptr) {
        PAVO_LOG_E(" invalid input parameters %p, %p\n", static_cast<void*>(ppriv), static_cast<void*>(pparams));
        return CORA_STATUS_INVAL;
    }
    // The four parameter words at offset 4 are copied out on an immediate success only.
    return pavo_api_get(
        ppriv, CORA_IOCTL_PM_CFG, CORA_PM_RECORD_SIZE, CORA_OID_PM_CFG_HS_CFG,
        [&](const UCHAR* p) {
            __builtin_memcpy(pparams, reinterpret_cast<const pavo_hs_cfg_record*>(p)->params, 4 * sizeof(ULONG));
        },
        pavo_alloc_text::failed_memory);
}

namespace {
// The conditions value pavo_set_hs_params sends; pavo_enable_host_sleep sends 0 in the same word
// instead.
constexpr ULONG PAVO_HS_CANCEL = 0xFFFFFFFF;

cora_status pavo_api_set_hs(pavo_priv* ppriv, const ULONG (&params)[4], pavo_ioctl_completion callback,
                            PVOID context) {
    // Sends all four words back, so the GPIO and gap words read before keep their values.
    pavo_hs_cfg_record record{CORA_OID_PM_CFG_HS_CFG, {params[0], params[1], params[2], params[3]}};
    return pavo_api_set(ppriv, CORA_IOCTL_PM_CFG, CORA_PM_RECORD_SIZE, CORA_OID_PM_CFG_HS_CFG, record, callback,
                        context, pavo_alloc_text::failed_memory);
}
}  // namespace

cora_status pavo_set_hs_params(pavo_priv* ppriv, pavo_ioctl_completion callback, PVOID context) {
    // Reads the current four words first so only the first two change; e.g. an answer of {0, 5, 7,
    // 9} goes back as {1, PAVO_HS_CANCEL, 7, 9}.
    ULONG params[4] = {};
    const cora_status cstatus = pavo_get_hs_params(ppriv, params);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E(" Call to pavo_get_hs_params failed\n");
        return cstatus;
    }
    params[0] = 1;
    params[1] = PAVO_HS_CANCEL;
    return pavo_api_set_hs(ppriv, params, callback, context);
}

cora_status pavo_enable_host_sleep(pavo_priv* ppriv, pavo_ioctl_completion callback, PVOID context) {
    // Same read-modify-write as pavo_set_hs_params but with conditions 0; a pended set counts as
    // in progress and is returned as PENDING.
    ULONG params[4] = {};
    cora_status cstatus = pavo_get_hs_params(ppriv, params);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("pavo_get_hs_params FAILED.  Returning cstatus= %s !\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    params[0] = 1;
    params[1] = 0;
    cstatus = pavo_api_set_hs(ppriv, params, callback, context);
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        PAVO_LOG_E("Ioctl request for host sleep failed\n");
    } else {
        PAVO_LOG_I("Host Sleep in Progress\n");
    }
    return cstatus;
}

cora_status pavo_set_wmm_enable(pavo_priv* ppriv, ULONG enable) {
    return pavo_api_set_word(ppriv, CORA_IOCTL_WMM_CFG, CORA_WMM_RECORD_SIZE, CORA_OID_WMM_CFG_ENABLE, enable);
}

cora_status pavo_set_wmm_qos(pavo_priv* ppriv, UCHAR qos) {
    return pavo_api_set(ppriv, CORA_IOCTL_WMM_CFG, CORA_WMM_RECORD_SIZE, CORA_OID_WMM_CFG_QOS,
                        pavo_u8_record{CORA_OID_WMM_CFG_QOS, qos}, nullptr, nullptr);
}

cora_status pavo_set_wps_session(pavo_priv* ppriv, ULONG session) {
    if (session > 1) {
        PAVO_LOG_E(" Invalid WPS session parameter <%d>\n", static_cast<int>(session));
        return CORA_STATUS_INVAL;
    }
    return pavo_api_set_word(ppriv, CORA_IOCTL_WPS_CFG, CORA_WPS_RECORD_SIZE, CORA_OID_WPS_CFG_SESSION, session);
}

cora_status pavo_set_11d_enable(pavo_priv* ppriv, ULONG enable) {
    return pavo_api_set_word(ppriv, CORA_IOCTL_11D_CFG, CORA_11D_RECORD_SIZE, CORA_OID_11D_CFG_ENABLE, enable);
}

cora_status pavo_set_htcap_cfg(pavo_priv* ppriv, ULONG htcap, ULONG band_select) {
    PAVO_LOG_I("SET: htusrcap:0x%x  band:%d\n", htcap, static_cast<int>(band_select));
    // Only the low byte of band_select is sent; e.g. 0x102 becomes 2.
    return pavo_api_set(ppriv, CORA_IOCTL_11N_CFG, CORA_11N_RECORD_SIZE, CORA_OID_11N_HTCAP_CFG,
                        pavo_htcap_record{CORA_OID_11N_HTCAP_CFG, htcap, band_select & 0xFF}, nullptr, nullptr);
}

cora_status pavo_set_11n_tx_cfg(pavo_priv* ppriv, ULONG tx_cfg, ULONG band_select) {
    PAVO_LOG_I("SET: httxcap:%d, %d\n", static_cast<int>(tx_cfg), static_cast<int>(band_select));
    // Both values are cut to 16 bits, tx_cap at offset 4 and the band at offset 6.
    return pavo_api_set(ppriv, CORA_IOCTL_11N_CFG, CORA_11N_RECORD_SIZE, CORA_OID_11N_CFG_TX,
                        pavo_tx_cfg_record{CORA_OID_11N_CFG_TX, static_cast<USHORT>(tx_cfg),
                                           static_cast<USHORT>(band_select)},
                        nullptr, nullptr);
}

cora_status pavo_set_aggr_prio_table(pavo_priv* ppriv, const UCHAR* pampdu, ULONG ampdu_len, const UCHAR* pamsdu,
                                     ULONG amsdu_len) {
    // Each table may be shorter than PAVO_AGGR_PRIO_TABLE_ENTRIES; the missing tail entries go out
    // as zero.
    if (pampdu == nullptr || pamsdu == nullptr || ampdu_len > PAVO_AGGR_PRIO_TABLE_ENTRIES ||
        amsdu_len > PAVO_AGGR_PRIO_TABLE_ENTRIES) {
        PAVO_LOG_E(" Invalid parameter <0x%08x, 0x%08x, %d, 0x%08x, %d>\n",
                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(ppriv)),
                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pampdu)), static_cast<int>(ampdu_len),
                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pamsdu)), static_cast<int>(amsdu_len));
        return CORA_STATUS_INVAL;
    }
    pavo_aggr_prio_record record{CORA_OID_11N_CFG_AGGR_PRIO_TBL, {}, {}};
    __builtin_memcpy(record.ampdu, pampdu, ampdu_len);
    __builtin_memcpy(record.amsdu, pamsdu, amsdu_len);
    return pavo_api_set(ppriv, CORA_IOCTL_11N_CFG, CORA_11N_RECORD_SIZE, CORA_OID_11N_CFG_AGGR_PRIO_TBL, record,
                        nullptr, nullptr);
}

cora_status pavo_get_aggr_prio_table(pavo_priv* ppriv, UCHAR* pampdu, ULONG ampdu_len, UCHAR* pamsdu,
                                     ULONG amsdu_len) {
    // Here each output must hold a full table, since both whole tables are copied back on an
    // immediate success.
    if (pampdu == nullptr || pamsdu == nullptr || ampdu_len < PAVO_AGGR_PRIO_TABLE_ENTRIES ||
        amsdu_len < PAVO_AGGR_PRIO_TABLE_ENTRIES) {
        PAVO_LOG_E(" Invalid parameter <0x%08x, 0x%08x, 0x%08x, 0x%08x, 0x%08x, %d, %d>\n",
                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(ppriv)),
                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pampdu)), 0u,
                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pamsdu)), 0u, static_cast<int>(ampdu_len),
                   static_cast<int>(amsdu_len));
        return CORA_STATUS_INVAL;
    }
    return pavo_api_get(ppriv, CORA_IOCTL_11N_CFG, CORA_11N_RECORD_SIZE, CORA_OID_11N_CFG_AGGR_PRIO_TBL,
                        [&](const UCHAR* p) {
                            const auto* precord = reinterpret_cast<const pavo_aggr_prio_record*>(p);
                            __builtin_memcpy(pampdu, precord->ampdu, PAVO_AGGR_PRIO_TABLE_ENTRIES);
                            __builtin_memcpy(pamsdu, precord->amsdu, PAVO_AGGR_PRIO_TABLE_ENTRIES);
                        });
}

cora_status pavo_set_max_tx_buf_size(pavo_priv* ppriv, ULONG size) {
    PAVO_LOG_I("SET: Tx buffer size %d\n", static_cast<int>(size));
    // Only the low 16 bits travel; e.g. 0x12345 sends 0x2345.
    return pavo_api_set_word(ppriv, CORA_IOCTL_11N_CFG, CORA_11N_RECORD_SIZE, CORA_OID_11N_CFG_MAX_TX_BUF_SIZE,
                             size & 0xFFFF);
}

cora_status pavo_get_max_tx_buf_size(pavo_priv* ppriv, USHORT* psize) {
    if (psize == nullptr) return CORA_STATUS_INVAL;
    const cora_status cstatus = pavo_api_get(
        ppriv, CORA_IOCTL_11N_CFG, CORA_11N_RECORD_SIZE, CORA_OID_11N_CFG_MAX_TX_BUF_SIZE, [&](const UCHAR* p) {
            *psize = static_cast<USHORT>(reinterpret_cast<const pavo_word_record*>(p)->value);
            PAVO_LOG_I("GET: Tx buffer size %d\n", static_cast<int>(*psize));
        });
    // Any status other than an immediate success, a pended one included, leaves *psize at 0.
    if (cstatus != CORA_STATUS_SUCCESS) *psize = 0;
    return cstatus;
}

cora_status pavo_set_stream_cfg(pavo_priv* ppriv, ULONG stream_cfg) {
    PAVO_LOG_I("SET: htstream_cfg:0x%x\n", stream_cfg);
    return pavo_api_set(ppriv, CORA_IOCTL_11N_CFG, CORA_11N_RECORD_SIZE, CORA_OID_11N_CFG_STREAM_CFG,
                        pavo_u8_record{CORA_OID_11N_CFG_STREAM_CFG, static_cast<UCHAR>(stream_cfg)}, nullptr, nullptr);
}

cora_status pavo_get_ht_mcs_rates(pavo_priv* ppriv, UCHAR (&table)[PAVO_HT_MCS_RATES]) {
    return pavo_api_get(ppriv, CORA_IOCTL_11N_CFG, CORA_11N_RECORD_SIZE, CORA_OID_11N_SUPPORTED_MCS_SET,
                        [&](const UCHAR* p) {
                            const auto* precord = reinterpret_cast<const pavo_mcs_set_record*>(p);
                            for (ULONG mcs = 0; mcs < PAVO_HT_MCS_RATES; ++mcs) {
                                // Bit mcs % 8 of byte mcs / 8 marks MCS mcs as supported, and its
                                // entry becomes mcs + 12, otherwise 0; e.g. bit 1 of byte 1 set
                                // gives table[9] = 21.
                                const bool supported = (precord->bitmap[mcs / 8] & (1u << (mcs % 8))) != 0;
                                table[mcs] = supported ? static_cast<UCHAR>(mcs + 12) : 0;
                            }
                        });
}

cora_status pavo_delete_all_ba(pavo_priv* ppriv, pavo_ioctl_completion callback, PVOID context) {
    return pavo_api_set(ppriv, CORA_IOCTL_11N_CFG, CORA_11N_RECORD_SIZE, CORA_OID_11N_FLUSH_ACTIVE_STREAMS,
                        pavo_word_record{CORA_OID_11N_FLUSH_ACTIVE_STREAMS, 0}, callback, context);
}

// --- register and memory -----------------------------------------------------------------------------------------

cora_status pavo_write_register(pavo_priv* ppriv, ULONG type, ULONG offset, ULONG value,
                                pavo_ioctl_completion callback, PVOID context) {
    PAVO_LOG_I("Wr Reg: type:%d, offset: 0x%x, value: 0x%x\n", static_cast<int>(type), offset, value);
    return pavo_api_set(ppriv, CORA_IOCTL_REG_MEM, CORA_REG_MEM_RECORD_SIZE, CORA_OID_REG_RW,
                        pavo_reg_record{CORA_OID_REG_RW, type, offset, value}, callback, context);
}

cora_status pavo_read_register(pavo_priv* ppriv, ULONG type, ULONG offset, ULONG* pvalue,
                               pavo_ioctl_completion callback, PVOID context) {
    if (pvalue == nullptr) return CORA_STATUS_INVAL;
    *pvalue = 0;
    // *pvalue starts at 0 so an immediate failure reads 0; a pended read fills it through the
    // result buffer, and an immediate success is finished by pavo_complete_reg_read_oid.
    pavo_api_request request = pavo_api_begin(CORA_REG_MEM_RECORD_SIZE, CORA_IOCTL_REG_MEM, CORA_OID_REG_RW,
                                              CORA_ACT_GET, callback, context, pavo_alloc_text::out_of_memory);
    if (request.preq == nullptr) return request.cstatus;
    pavo_set_ioctl_result_buffer(request.preq, pvalue, sizeof(*pvalue));
    auto* precord = request.record<pavo_reg_record>();
    precord->type = type;
    precord->offset = offset;
    const cora_status cstatus = pavo_api_issue(ppriv, request);
    if (cstatus == CORA_STATUS_SUCCESS) pavo_complete_reg_read_oid(request.preq, pvalue);
    return pavo_api_end(request, cstatus);
}

cora_status pavo_write_memory(pavo_priv* ppriv, ULONG address, ULONG value, pavo_ioctl_completion callback,
                              PVOID context) {
    PAVO_LOG_I("MEM_RW: Addr=0x%x, Value=0x%x\n", address, value);
    return pavo_api_set(ppriv, CORA_IOCTL_REG_MEM, CORA_REG_MEM_RECORD_SIZE, CORA_OID_MEM_RW,
                        pavo_mem_record{CORA_OID_MEM_RW, address, value}, callback, context);
}

cora_status pavo_read_memory(pavo_priv* ppriv, ULONG address, ULONG* pvalue, pavo_ioctl_completion callback,
                             PVOID context) {
    if (pvalue == nullptr) return CORA_STATUS_INVAL;
    pavo_api_request request = pavo_api_begin(CORA_REG_MEM_RECORD_SIZE, CORA_IOCTL_REG_MEM, CORA_OID_MEM_RW,
                                              CORA_ACT_GET, callback, context, pavo_alloc_text::out_of_memory);
    if (request.preq == nullptr) return request.cstatus;
    pavo_set_ioctl_result_buffer(request.preq, pvalue, sizeof(*pvalue));
    auto* precord = request.record<pavo_mem_record>();
    precord->address = address;
    // Logs the value as passed in, before any answer.
    PAVO_LOG_I("MEM_RW: Addr=0x%x, Value=0x%x\n", address, *pvalue);
    // On an immediate success the answered word replaces *pvalue; every other status writes 0.
    const cora_status cstatus = pavo_api_issue(ppriv, request);
    *pvalue = cstatus == CORA_STATUS_SUCCESS ? precord->value : 0;
    return pavo_api_end(request, cstatus);
}

// --- miscellaneous -----------------------------------------------------------------------------------------------

cora_status pavo_set_gen_ie(pavo_priv* ppriv, const UCHAR* pie, ULONG length) {
    // The element must be 1 to 256 bytes; it is sent with type 0 and its length, behind the misc
    // reserved word.
    if (pie == nullptr || length < 1 || length > 256) {
        PAVO_LOG_E("pavo_set_gen_ie: Invalid parameter <0x%x, %d>\n",
                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pie)), static_cast<int>(length));
        return CORA_STATUS_INVAL;
    }
    pavo_gen_ie_record record{CORA_OID_MISC_GEN_IE, 0, 0, length, {}};
    __builtin_memcpy(record.ie, pie, length);
    return pavo_api_set(ppriv, CORA_IOCTL_MISC_CFG, CORA_MISC_RECORD_SIZE, CORA_OID_MISC_GEN_IE, record, nullptr,
                        nullptr);
}

cora_status pavo_get_region(pavo_priv* ppriv, UCHAR band_mask, UCHAR* pcountry, PVOID* pregion_chan) {
    if (ppriv == nullptr || pcountry == nullptr || pregion_chan == nullptr) {
        PAVO_LOG_E(" Invalid parameters <0x%08x, 0x%08x, 0x%08x>\n",
                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(ppriv)),
                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pcountry)),
                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pregion_chan)));
        return CORA_STATUS_INVAL;
    }
    // Copies the three country bytes on an immediate success; *pregion_chan keeps its old value
    // when the core gives no channel records or neither record's band meets band_mask.
    return pavo_api_get(ppriv, CORA_IOCTL_MISC_CFG, CORA_MISC_RECORD_SIZE, CORA_OID_MISC_REGION,
                        [&](const UCHAR* p) {
                            const auto* precord = reinterpret_cast<const pavo_region_record*>(p);
                            __builtin_memcpy(pcountry, precord->country, sizeof(precord->country));
                            // The core lends its two channel records; the first covering the mask is handed back.
                            auto* pchan = static_cast<region_chan*>(precord->region_chan);
                            if (pchan == nullptr) return;
                            // The first matching record wins: e.g. when only the second record's
                            // band has a bit in band_mask, the caller receives &pchan[1].
                            for (ULONG i = 0; i < 2; ++i) {
                                if ((pchan[i].band & band_mask) != 0) {
                                    *pregion_chan = &pchan[i];
                                    return;
                                }
                            }
                        });
}

cora_status pavo_send_host_command(pavo_priv* ppriv, UCHAR* pcommand, ULONG length, pavo_ioctl_completion callback,
                                   PVOID context) {
    if (pcommand == nullptr || length < 4) {
        PAVO_LOG_E(" Invalid parameter <0x%08x, 0x%08x, %d>\n", static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(ppriv)),
                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pcommand)), static_cast<int>(length));
        return CORA_STATUS_INVAL;
    }
    pavo_api_request request = pavo_api_begin(CORA_MISC_RECORD_SIZE, CORA_IOCTL_MISC_CFG, CORA_OID_MISC_HOST_CMD,
                                              CORA_ACT_SET, callback, context, pavo_alloc_text::out_of_memory);
    if (request.preq == nullptr) return request.cstatus;
    pavo_set_ioctl_result_buffer(request.preq, pcommand, length);
    // The command's own size is the little-endian 16-bit value in bytes 2 and 3; e.g. bytes 0x10
    // and 0x00 give 16.
    const ULONG size = static_cast<ULONG>(pcommand[2]) | (static_cast<ULONG>(pcommand[3]) << 8);
    PAVO_LOG_I("Host command len = %lu\n", static_cast<unsigned long>(size));
    // Checked after allocation, so a refused command frees the request here; the size must fit
    // both the record and the caller's buffer.
    if (size > PAVO_HOST_CMD_MAX || size > length) {
        PAVO_LOG_E(" Command too big <%d>\n", static_cast<int>(size));
        pavo_free_ioctl_req(request.preq);
        return CORA_STATUS_INVAL;
    }
    auto* precord = request.record<pavo_host_cmd_record>();
    precord->size = size;
    __builtin_memcpy(precord->command, pcommand, size);
    // The caller's command buffer doubles as the answer buffer: it is registered for a pended
    // answer and filled by pavo_complete_host_cmd_oid, up to its length, on an immediate one.
    const cora_status cstatus = pavo_api_issue(ppriv, request);
    if (cstatus == CORA_STATUS_SUCCESS) {
        ULONG copied = length;
        pavo_complete_host_cmd_oid(request.preq, pcommand, &copied);
    }
    return pavo_api_end(request, cstatus);
}

cora_status pavo_set_vendor_specific_ie(pavo_priv* ppriv, ULONG index, ULONG mask, const UCHAR* pie, ULONG length) {
    // Index 0 to 8 passes, and a nonzero mask must set at least one of its three low bits, e.g.
    // 0x8 alone is refused; a zero mask skips the element check, so a null element then sends an
    // empty one.
    if (index >= 9) {
        PAVO_LOG_E("Invalid INDEX\n");
        return CORA_STATUS_INVAL;
    }
    if (mask != 0 && (mask & 0x7) == 0) {
        PAVO_LOG_E("Invalid MASK\n");
        return CORA_STATUS_INVAL;
    }
    if (mask != 0 && (pie == nullptr || length > 256)) {
        PAVO_LOG_E("pavo_set_vendor_specific_ie: Invalid parameter <0x%x, %d>\n",
                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pie)), static_cast<int>(length));
        return CORA_STATUS_INVAL;
    }
    pavo_vs_ie_record record{CORA_OID_MISC_VS_IE, 0, index, mask, {}};
    // At most 256 bytes are copied; a null or empty element leaves the area zero.
    if (pie != nullptr && length != 0) __builtin_memcpy(record.ie, pie, length < 256 ? length : 256);
    return pavo_api_set(ppriv, CORA_IOCTL_MISC_CFG, CORA_MISC_RECORD_SIZE, CORA_OID_MISC_VS_IE, record, nullptr,
                        nullptr);
}

constexpr ULONG PAVO_FW_SHUTDOWN = 2;

cora_status pavo_shutdown_firmware(pavo_priv* ppriv, pavo_ioctl_completion callback, PVOID context) {
    if (ppriv == nullptr) return CORA_STATUS_INVAL;
    // The shutdown value sits behind the misc reserved word, at payload offset 8.
    return pavo_api_set(ppriv, CORA_IOCTL_MISC_CFG, CORA_MISC_RECORD_SIZE, CORA_OID_MISC_INIT_SHUTDOWN,
                        pavo_misc_word_record{CORA_OID_MISC_INIT_SHUTDOWN, 0, PAVO_FW_SHUTDOWN}, callback, context);
}

cora_status pavo_flush_pending_packets(pavo_priv* ppriv) {
    if (ppriv == nullptr) {
        PAVO_ASSERT(ppriv);
        PAVO_LOG_E(" pavo_flush_pending_packets ppriv is NULL\n");
        return CORA_STATUS_FAILURE;
    }
    // The pausing byte is 1 only while the adapter's run state is PAVO_RUN_STATE_PAUSING; a null
    // adapter counts as not pausing.
    const UCHAR pausing = ppriv->phandle != nullptr && pavo_run_state(ppriv->phandle) == PAVO_RUN_STATE_PAUSING ? 1 : 0;
    return pavo_api_set(ppriv, CORA_IOCTL_MISC_CFG, CORA_MISC_RECORD_SIZE, CORA_OID_MISC_FLUSH_PACKETS,
                        pavo_flush_record{CORA_OID_MISC_FLUSH_PACKETS, 0, pausing}, nullptr, nullptr);
}

cora_status pavo_set_netmon_cfg(pavo_priv* ppriv, UCHAR enable, ULONG band, USHORT filter, ULONG channel,
                                pavo_ioctl_completion callback, PVOID context) {
    if (ppriv == nullptr) return CORA_STATUS_INVAL;
    PAVO_LOG_I("netmon config: enable %d, filter 0x%04x band %d channel %d...\n", static_cast<int>(enable),
               static_cast<unsigned>(filter), static_cast<int>(band), static_cast<int>(channel));
    // filter widens into a word; the last word is always 0.
    return pavo_api_set(ppriv, CORA_IOCTL_MISC_CFG, CORA_MISC_RECORD_SIZE, CORA_OID_MISC_NET_MONITOR,
                        pavo_netmon_record{CORA_OID_MISC_NET_MONITOR, 0, enable, filter, band, channel, 0}, callback,
                        context, pavo_alloc_text::fail_buffer);
}

cora_status pavo_set_wowlan_pattern_bitmap(pavo_priv* ppriv, ULONG bitmap, pavo_ioctl_completion callback,
                                           PVOID context) {
    return pavo_api_set(ppriv, CORA_IOCTL_MISC_CFG, CORA_MISC_RECORD_SIZE, CORA_OID_MISC_WOWLAN_PATTERN_ENABLE,
                        pavo_misc_word_record{CORA_OID_MISC_WOWLAN_PATTERN_ENABLE, 0, bitmap}, callback, context,
                        pavo_alloc_text::failed_memory);
}

cora_status pavo_detect_leaky_ap(pavo_priv* ppriv, ULONG value, pavo_ioctl_completion callback) {
    return pavo_api_set(ppriv, CORA_IOCTL_MISC_CFG, CORA_MISC_RECORD_SIZE, CORA_OID_MISC_LEAKY_AP_REQ,
                        pavo_misc_word_record{CORA_OID_MISC_LEAKY_AP_REQ, 0, value}, callback, nullptr);
}

cora_status pavo_set_timeslice_settings(pavo_priv* ppriv, ULONG first, ULONG second, pavo_ioctl_completion callback) {
    // The weight byte is always 1.
    return pavo_api_set(ppriv, CORA_IOCTL_MISC_CFG, CORA_MISC_RECORD_SIZE, CORA_OID_MISC_TIMESLICE_SETTINGS,
                        pavo_timeslice_record{CORA_OID_MISC_TIMESLICE_SETTINGS, 0, first, second, 1}, callback,
                        nullptr);
}

// --- helpers -------------------------------------------------------------------------------------------------------

cora_status pavo_log_fw_version(pavo_priv* ppriv, UCHAR* pversion) {
    if (ppriv == nullptr || pversion == nullptr) {
        PAVO_LOG_E(" Invalid parameter <0x%08x>\n", static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(ppriv)));
        return CORA_STATUS_INVAL;
    }
    pavo_fw_info info{};
    const cora_status cstatus = pavo_get_fw_info(ppriv, &info);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Get fw info failed <0x%08x>\n", static_cast<ULONG>(cstatus));
        return cstatus;
    }
    // Reorders the version word: bits 16 to 23 first, then 8 to 15, then 0 to 7, then 24 to 31;
    // e.g. 0x0F010203 becomes 1, 2, 3, 15, logged as 1.2.3.15.
    pversion[0] = static_cast<UCHAR>(info.fw_version >> 16);
    pversion[1] = static_cast<UCHAR>(info.fw_version >> 8);
    pversion[2] = static_cast<UCHAR>(info.fw_version);
    pversion[3] = static_cast<UCHAR>(info.fw_version >> 24);
    PAVO_LOG_I("Fw Version: %d.%d.%d.%d\n", pversion[0], pversion[1], pversion[2], pversion[3]);
    return CORA_STATUS_SUCCESS;
}

// Elements from the air: an element is returned only when its header and body lie inside the buffer.
LONG pavo_find_ie(UCHAR element_id, const UCHAR* pbuffer, LONG length, const UCHAR** ppelement) {
    if (ppelement == nullptr) return -1;
    *ppelement = nullptr;
    if (pbuffer == nullptr) return -1;
    LONG remaining = length;
    const UCHAR* pcursor = pbuffer;
    // Each element takes 2 + its length byte. E.g. in 10 bytes an element of length 3 takes 5, and
    // the next needs 2 + 4 = 6 with 5 left, so the walk returns -1. The first match returns 0;
    // fewer than 2 bytes left ends with -1.
    while (remaining >= 2) {
        const LONG element_size = 2 + pcursor[1];
        if (element_size > remaining) return -1;
        if (pcursor[0] == element_id) {
            *ppelement = pcursor;
            return 0;
        }
        remaining -= element_size;
        pcursor += element_size;
    }
    return -1;
}

LONG pavo_rssi_to_link_quality(LONG rssi, UCHAR /*band*/) {
    // Clamped for every band, so no quality leaves 0..100.
    if (rssi >= -39) rssi = -39;
    if (rssi <= -104) rssi = -104;
    // Maps the clamped range linearly onto 0..100: -39 gives 100, -104 gives 0, and -72 gives
    // -3300 / 65 = -50 after truncation, plus 100, so 50.
    return (rssi + 39) * 100 / 65 + 100;
}

LONG pavo_ssid_equal(const pavo_api_ssid* pa, const pavo_api_ssid* pb) {
    // -1 means null or different lengths as well as less; equal lengths compare byte by byte up to
    // 32, the first difference deciding 1 or -1.
    if (pa == nullptr || pb == nullptr || pa->length != pb->length) return -1;
    const ULONG length = pa->length < 32 ? pa->length : 32;
    for (ULONG i = 0; i < length; ++i) {
        if (pa->ssid[i] != pb->ssid[i]) return pa->ssid[i] > pb->ssid[i] ? 1 : -1;
    }
    return 0;
}

void pavo_sort_list_based_on_rssi(pavo_bss_candidate_list* plist) {
    PAVO_LOG_I("pavo_sort_list_based_on_rssi called\n");
    if (plist == nullptr) {
        PAVO_LOG_I("Invalid input parameter\n");
        return;
    }
    // Sorts by signal, strongest first, by a selection sort over an index array into a copy of the
    // entries; e.g. signals -70, -50, -60 become -50, -60, -70. An allocation failure or fewer
    // than two entries leaves the list as it was.
    const ULONG count = plist->count < PAVO_BSS_CANDIDATES_MAX ? plist->count : PAVO_BSS_CANDIDATES_MAX;
    if (count < 2) {
        PAVO_LOG_I("Exiting pavo_sort_list_based_on_rssi as No. of elements : %d\n", static_cast<int>(count));
        return;
    }
    pavo_bss_candidate* pcopy = nullptr;
    if (pavo_alloc_memory(count * sizeof(pavo_bss_candidate), &pcopy, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT) !=
        CORA_STATUS_SUCCESS) {
        PAVO_LOG_I("temp_ele_list Allocation failed\n");
        return;
    }
    UCHAR* pindex = nullptr;
    if (pavo_alloc_memory(count, &pindex, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_I("list_index Allocation failed\n");
        pavo_free_memory(pcopy);
        return;
    }
    __builtin_memcpy(pcopy, plist->entries, count * sizeof(pavo_bss_candidate));
    for (ULONG i = 0; i < count; ++i) pindex[i] = static_cast<UCHAR>(i);
    for (ULONG i = 0; i + 1 < count; ++i) {
        ULONG best = i;
        for (ULONG j = i + 1; j < count; ++j) {
            if (pcopy[pindex[j]].signal > pcopy[pindex[best]].signal) best = j;
        }
        if (best != i) {
            const UCHAR swap = pindex[i];
            pindex[i] = pindex[best];
            pindex[best] = swap;
        }
    }
    // The entries are written back from the copy through the sorted indexes, so the original order
    // is only read from pcopy.
    for (ULONG i = 0; i < count; ++i) plist->entries[i] = pcopy[pindex[i]];
    if (pavo_free_memory(pcopy) != CORA_STATUS_SUCCESS) PAVO_LOG_I("temp_ele_list free failed\n");
    if (pavo_free_memory(pindex) != CORA_STATUS_SUCCESS) PAVO_LOG_I("list_index free failed\n");
}

// Only the band values 0x04, 0x10 and 0x14 count as 5 GHz here.
BOOLEAN pavo_is_band_5ghz(UCHAR band) { return band == 0x04 || band == 0x10 || band == 0x14 ? TRUE : FALSE; }

namespace {
// Both limits are signed 32-bit values read from the BSS information copy at these offsets.
constexpr ULONG PAVO_BSS_INFO_MAX_POWER = 76;  // offsets of the power limits in the BSS information record
constexpr ULONG PAVO_BSS_INFO_MIN_POWER = 80;
}  // namespace

cora_status pavo_validate_tx_power_cfg(pavo_priv* ppriv, const ULONG* pwords, ULONG count) {
    if (ppriv == nullptr || pwords == nullptr || count < 1 || count > PAVO_POWER_CFG_MAX_WORDS) {
        PAVO_LOG_E("Invalid parameters <0x%08x, 0x%08x, %d>\n", static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(ppriv)),
                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pwords)), static_cast<int>(count));
        return CORA_STATUS_INVAL;
    }
    UCHAR info[PAVO_BSS_INFO_SIZE] = {};
    // The BSS information is fetched before the shape checks, so even a refused shape costs one
    // query.
    const cora_status cstatus = pavo_get_bss_info(ppriv, info, sizeof(info));
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to get bss info cstatus = %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    LONG highest = 0;
    LONG lowest = 0;
    __builtin_memcpy(&highest, info + PAVO_BSS_INFO_MAX_POWER, sizeof(highest));
    __builtin_memcpy(&lowest, info + PAVO_BSS_INFO_MIN_POWER, sizeof(lowest));
    // Three shapes: a single word must be 0xFF, which the log calls auto mode; two or four words
    // must not start with 0xFF; three words or more than four are refused.
    if (count == 1) {
        if (pwords[0] != 0xFF) {
            PAVO_LOG_E("Length = 1, but auto mode not set. 0x%x\n", pwords[0]);
            return CORA_STATUS_INVAL;
        }
        return CORA_STATUS_SUCCESS;
    }
    if (count == 3 || count > 4) {
        PAVO_LOG_E("Invalid length (%d)\n", static_cast<int>(count));
        return CORA_STATUS_INVAL;
    }
    if (pwords[0] == 0xFF) {
        PAVO_LOG_E("Length = %d, but auto mode is set. 0x%x\n", static_cast<int>(count), 0xFFu);
        return CORA_STATUS_INVAL;
    }
    // Signed comparisons: a negative dBm limit is a real limit.
    const LONG minimum = static_cast<LONG>(pwords[1]);
    // With two words only the minimum is checked, against the lowest limit; four words add the
    // maximum, step and range checks. E.g. limits 0 and 20 accept {x, 5, 15, 5} and refuse a step
    // of 11, since 11 > 15 - 5.
    if (minimum < lowest) {
        PAVO_LOG_E("The set powercfg rate value %d dBm is out of range (%d dBm - %d dBm)!\n", static_cast<int>(minimum),
                   static_cast<int>(lowest), static_cast<int>(highest));
        return CORA_STATUS_INVAL;
    }
    if (count == 4) {
        const LONG maximum = static_cast<LONG>(pwords[2]);
        const LONG step = static_cast<LONG>(pwords[3]);
        if (minimum > maximum) {
            PAVO_LOG_E("Min power (%d) should be less than maximum! (%d)\n", static_cast<int>(minimum),
                       static_cast<int>(maximum));
            return CORA_STATUS_INVAL;
        }
        if (step < 0) {
            PAVO_LOG_E("Step should not less than 0!\n");
            return CORA_STATUS_INVAL;
        }
        if (maximum > highest) {
            PAVO_LOG_E("The set powercfg rate value %d dBm is out of range (%d dBm-%d dBm)!\n",
                       static_cast<int>(maximum), static_cast<int>(lowest), static_cast<int>(highest));
            return CORA_STATUS_INVAL;
        }
        if (step > maximum - minimum) {
            PAVO_LOG_E("Step should not greater than power difference!\n");
            return CORA_STATUS_INVAL;
        }
    }
    return CORA_STATUS_SUCCESS;
}

// --- scan request builder --------------------------------------------------------------------------------------

namespace {

struct pavo_specific_ssid_record {
    ULONG sub_command;
    pavo_api_ssid ssid;
};
struct pavo_user_scan_record {
    ULONG sub_command;
    pavo_user_scan_cfg cfg;
};
// The user scan record must fit the scan class record the request is allocated with.
static_assert(sizeof(pavo_user_scan_record) <= CORA_SCAN_RECORD_SIZE);

constexpr ULONG PAVO_SCAN_ACTIVE = 1;
constexpr ULONG PAVO_SCAN_PASSIVE = 2;

bool pavo_scan_type_valid(ULONG scan_type) { return scan_type == PAVO_SCAN_ACTIVE || scan_type == PAVO_SCAN_PASSIVE; }

// SSIDs into their slots in order; false when an invalid SSID stops the copy ahead of the last one.
bool pavo_scan_copy_ssids(pavo_user_scan_cfg& cfg, const pavo_api_ssid* pssids, UCHAR count) {
    // Copies nothing and reports success when no list is given or the count is outside 1 to
    // PAVO_SCAN_SSID_SLOTS, so such a list is dropped without failing the scan.
    if (pssids == nullptr || count < 1 || count > PAVO_SCAN_SSID_SLOTS) return true;
    PAVO_LOG_I(" SSID(s) provided for scan\n");
    for (ULONG i = 0; i < count; ++i) {
        const ULONG length = pssids[i].length;
        if (length == 0 || length > sizeof(pssids[i].ssid)) {
            PAVO_LOG_I("Invalid Length for specified SSID[%d] : %d\n", static_cast<int>(i), static_cast<int>(length));
            // A bad SSID stops the copy but fails the scan only when it is not the last: e.g. with
            // 3 SSIDs a bad one at index 1 returns false, at index 2 true with two copied.
            return i + 1 == count;
        }
        // Only the SSID bytes are copied; the slot keeps, behind them, the zeros of the
        // configuration the caller cleared.
        __builtin_memcpy(cfg.ssid_list[i].ssid, pssids[i].ssid, length);
        PAVO_LOG_I("Scan for SSID: %s\n", cfg.ssid_list[i].ssid);
    }
    return true;
}

// Channels into their slots in order; false when an invalid element stops the filling ahead of the last one.
bool pavo_scan_copy_channels(pavo_user_scan_cfg& cfg, const pavo_scan_chan_entry* pchannels, UCHAR count) {
    if (pchannels == nullptr || count < 1 || count > PAVO_SCAN_CHAN_SLOTS) return true;
    PAVO_LOG_I(" Channel list provided for scan\n");
    for (ULONG i = 0; i < count; ++i) {
        const pavo_scan_chan_entry& entry = pchannels[i];
        pavo_user_scan_chan& slot = cfg.chan_list[i];
        // Two valid forms: a nonzero channel with radio type 0 or 1 and a valid scan type keeps
        // its scan time; a channel 0 with a valid scan type keeps any radio type and gets scan
        // time 0.
        if (entry.channel != 0 && entry.radio_type <= 1 && pavo_scan_type_valid(entry.scan_type)) {
            slot = {entry.channel, static_cast<UCHAR>(entry.radio_type), static_cast<UCHAR>(entry.scan_type), 0,
                    entry.scan_time};
            PAVO_LOG_I(" Scan for channel:%d, RadioType:%d, ScanType:%d, ScanTime: %d\n", entry.channel,
                       static_cast<int>(entry.radio_type), static_cast<int>(entry.scan_type),
                       static_cast<int>(entry.scan_time));
        } else if (entry.channel == 0 && pavo_scan_type_valid(entry.scan_type)) {
            // A channel-0 slot asks for the regional list; its radio type may carry the one-band bit.
            slot = {0, static_cast<UCHAR>(entry.radio_type), static_cast<UCHAR>(entry.scan_type), 0, 0};
            PAVO_LOG_I(" Scan for channel:%d, RadioType:%d, ScanType:%d\n", entry.channel,
                       static_cast<int>(entry.radio_type), static_cast<int>(entry.scan_type));
        } else {
            PAVO_LOG_I("Invalid Parameter(s) in channel list element: \nChan. Number - %d, ScanType - %d\n",
                       entry.channel, static_cast<int>(entry.scan_type));
            // Same rule as for SSIDs: a bad last element ends the list without failing the scan.
            return i + 1 == count;
        }
    }
    return true;
}

}  // namespace

// Needs the radio on, then builds one of three scan records in the same payload: a combo scan, a
// single specific-SSID scan, or a user configured scan from SSIDs, channels, BSSID and scan type.
cora_status pavo_request_scan(pavo_priv* ppriv, const pavo_api_ssid* pssids, UCHAR ssid_count,
                              const pavo_scan_chan_entry* pchannels, UCHAR channel_count, const UCHAR* pbssid,
                              LONG scan_type, UCHAR combo, pavo_ioctl_completion callback, PVOID context) {
    if (ppriv == nullptr) {
        PAVO_LOG_E(" Invalid parameter <0x%08x>\n", 0u);
        return CORA_STATUS_INVAL;
    }
    UCHAR radio = 0;
    // Queried with no callback; any status but an immediate success, a pended one included, ends
    // the scan request with that status.
    cora_status cstatus = pavo_get_radio(ppriv, &radio, nullptr, nullptr);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("pavo_api::pavo_get_radio Failed! cstatus= %s \n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // Radio off gives CORA_STATUS_POWER_STATE_INVALID before any scan request is allocated.
    if (radio != 1) {
        PAVO_LOG_E("pavo_api::pavo_get_radio Failed! cstatus= %s \n",
                   pavo_cora_status_name(CORA_STATUS_POWER_STATE_INVALID));
        return CORA_STATUS_POWER_STATE_INVALID;
    }
    pavo_ioctl_req* preq = nullptr;
    cstatus = pavo_alloc_ioctl_req(CORA_SCAN_RECORD_SIZE, &preq);
    if (cstatus != CORA_STATUS_SUCCESS || preq == nullptr) {
        if (cstatus == CORA_STATUS_SUCCESS) cstatus = CORA_STATUS_FAILURE;
        PAVO_LOG_E("Cannot allcoate IOCTL request [cstatus = %s]\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    pavo_set_ioctl_completion(preq, callback, context);
    preq->core.request_id = CORA_IOCTL_SCAN;
    preq->core.action = CORA_ACT_SET;
    auto* precord = reinterpret_cast<pavo_user_scan_record*>(preq->core.payload);
    bool valid = true;
    // A combo scan uses only the SSIDs: channels, BSSID and scan_type are ignored, and the default
    // type is always active.
    if (combo != 0) {
        precord->sub_command = CORA_OID_SCAN_COMBO;
        PAVO_LOG_I(" Doing Combo scan\n");
        // The configuration is cleared before the copies, so unused slots and fields go out as
        // zero.
        precord->cfg = pavo_user_scan_cfg{};
        valid = pavo_scan_copy_ssids(precord->cfg, pssids, ssid_count);
        precord->cfg.default_scan_type = PAVO_SCAN_ACTIVE;
        precord->cfg.keep_previous_scan = 1;
    } else if (pssids != nullptr && ssid_count == 1 && pchannels == nullptr && pbssid == nullptr) {
        if (pssids[0].length == 0 || pssids[0].length > sizeof(pssids[0].ssid)) {
            PAVO_LOG_I("Invalid Length for specified SSID : %d\n", static_cast<int>(pssids[0].length));
            pavo_free_ioctl_req(preq);
            return CORA_STATUS_INVAL;
        }
        PAVO_LOG_I("Only Single SSID provided, doing specific ssid scan\n");
        // Written through a shorter record over the same payload: the SSID follows the sub-command
        // at offset 4.
        auto* pspecific = reinterpret_cast<pavo_specific_ssid_record*>(preq->core.payload);
        pspecific->sub_command = CORA_OID_SCAN_SPECIFIC_SSID;
        pspecific->ssid.length = pssids[0].length;
        __builtin_memcpy(pspecific->ssid.ssid, pssids[0].ssid, pssids[0].length);
    } else {
        precord->sub_command = CORA_OID_SCAN_USER_CONFIG;
        PAVO_LOG_I(" Doing user configured scan\n");
        precord->cfg = pavo_user_scan_cfg{};
        // The && stops at a bad SSID list, so the channel list is then not copied.
        valid = pavo_scan_copy_ssids(precord->cfg, pssids, ssid_count) &&
                pavo_scan_copy_channels(precord->cfg, pchannels, channel_count);
        if (valid && pbssid != nullptr) {
            __builtin_memcpy(precord->cfg.specific_bssid, pbssid, sizeof(precord->cfg.specific_bssid));
            PAVO_LOG_I(" Scan for BSSID: %02x %02x %02x %02x %02x %02x\n", pbssid[0], pbssid[1], pbssid[2], pbssid[3],
                       pbssid[4], pbssid[5]);
        }
        // The scan type is checked last; a value other than active or passive refuses the whole
        // request.
        if (valid && !pavo_scan_type_valid(static_cast<ULONG>(scan_type))) {
            PAVO_LOG_I("Invalid Scan type specififed : %d\n", static_cast<int>(scan_type));
            valid = false;
        }
        if (valid) {
            precord->cfg.default_scan_type = static_cast<ULONG>(scan_type);
            precord->cfg.keep_previous_scan = 1;
        }
    }
    // Every refusal frees the unissued request here and returns CORA_STATUS_INVAL.
    if (!valid) {
        pavo_free_ioctl_req(preq);
        return CORA_STATUS_INVAL;
    }
    cstatus = pavo_issue_ioctl(ppriv, preq);
    PAVO_LOG_I(" Request User SCAN ioctl request returned cstatus= %s\n", pavo_cora_status_name(cstatus));
    if (cstatus != CORA_STATUS_PENDING) pavo_free_ioctl_req(preq);
    return cstatus;
}

// --- the rest of the configuration and management requests ------------------------------------------------------

namespace {

struct pavo_coex_record {
    ULONG sub_command;
    UCHAR region;
    UCHAR intolerant;
    USHORT ht_cap;
    ULONG count;
    UCHAR channels[1];  // count bytes, in the room added to the class record
};
// 4 bytes of sub-command, 1 each for region and intolerant, 2 for ht_cap and 4 for count put the
// first channel byte at offset 12.
constexpr ULONG PAVO_COEX_CHANNELS = 12;  // offset of the channel numbers

struct pavo_eeprom_record {
    ULONG sub_command;
    USHORT offset;
    USHORT count;
    UCHAR data[1];
};
// 4 bytes of sub-command plus 2 each for offset and count put the data at offset 8.
constexpr ULONG PAVO_EEPROM_DATA = 8;

struct pavo_upgrade_record {
    ULONG sub_command;
    ULONG length;
    UCHAR data[PAVO_CODE_UPGRADE_DATA_MAX];
};
// The largest upgrade record must fit the code upgrade class record it is copied into.
static_assert(sizeof(pavo_upgrade_record) <= CORA_CODE_UPGRADE_RECORD_SIZE);
// The one action pavo_firmware_upgrade sends as a set with no callback.
constexpr USHORT PAVO_UPGRADE_ACTION_REBOOT = 7;

struct pavo_mode_record {
    ULONG sub_command;
    USHORT mode;
};

struct pavo_go_op_record {
    ULONG sub_command;
    UCHAR device_address[6];
    UCHAR group_bssid[6];
    UCHAR channel;
};
constexpr ULONG PAVO_GO_OP_IE = 16;  // the P2P element from the fifth word on

// The caller's subscription record sits behind the reserved word, at payload offset 8.
struct pavo_subscribe_record {
    ULONG sub_command;
    ULONG reserved;
    pavo_subscribe_event_record subscription;
};

// length at offset 8 and the filter bytes from offset 10, up to PAVO_WOL_FILTER_MAX.
struct pavo_wol_record {
    ULONG sub_command;
    ULONG reserved;
    USHORT length;
    UCHAR filter[PAVO_WOL_FILTER_MAX];
};

// Action 0 is sent as a get; actions above 3 are refused by pavo_subscribe_event.
constexpr ULONG PAVO_SUBSCRIBE_GET = 0;
constexpr ULONG PAVO_SUBSCRIBE_REMOVE = 3;

// A get whose answer is a whole record at `offset` of the payload: copied on an immediate success when an output
// of at least `size` bytes is given.
cora_status pavo_api_get_record(pavo_priv* ppriv, ULONG req_id, ULONG class_size, ULONG sub_command, ULONG offset,
                                ULONG size, void* pout, ULONG length, pavo_ioctl_completion callback, PVOID context,
                                bool log_success = false) {
    // An output of at least `size` bytes is optional: without one the request is still issued and
    // only the status comes back.
    if (pout != nullptr && length < size) {
        PAVO_LOG_E(" Invalid parameter <0x%08x, %d>\n", sub_command, static_cast<int>(length));
        return CORA_STATUS_INVAL;
    }
    pavo_api_request request =
        pavo_api_begin(class_size, req_id, sub_command, CORA_ACT_GET, callback, context, pavo_alloc_text::out_of_memory);
    if (request.preq == nullptr) return request.cstatus;
    // The caller's whole length is registered for a pended answer; an immediate one copies exactly
    // `size` bytes from `offset`.
    if (pout != nullptr) pavo_set_ioctl_result_buffer(request.preq, pout, length);
    const cora_status cstatus = pavo_api_issue(ppriv, request);
    if (cstatus == CORA_STATUS_SUCCESS) {
        if (log_success) PAVO_LOG_I(" ioctl request returned success\n");
        if (pout != nullptr) __builtin_memcpy(pout, request.preq->core.payload + offset, size);
    }
    return pavo_api_end(request, cstatus);
}

cora_status pavo_api_wol_filter(pavo_priv* ppriv, ULONG sub_command, ULONG action, const UCHAR* pfilter,
                                ULONG filter_size, pavo_ioctl_completion callback, PVOID context) {
    if (pfilter == nullptr || filter_size < 4) {
        PAVO_LOG_E(" invalid input parameters %p, %p\n", static_cast<void*>(ppriv), static_cast<const void*>(pfilter));
        return CORA_STATUS_INVAL;
    }
    // The copy length is the little-endian 16-bit value in bytes 2 and 3 plus 4, cut to
    // PAVO_WOL_FILTER_MAX and to filter_size; e.g. bytes 0x20 and 0x00 in a 100-byte filter copy
    // 36 bytes.
    ULONG copy = (static_cast<ULONG>(pfilter[2]) | (static_cast<ULONG>(pfilter[3]) << 8)) + 4;
    if (copy > PAVO_WOL_FILTER_MAX) copy = PAVO_WOL_FILTER_MAX;
    // Never more than the caller's filter holds.
    if (copy > filter_size) copy = filter_size;
    pavo_api_request request =
        pavo_api_begin(CORA_MISC_RECORD_SIZE, CORA_IOCTL_MISC_CFG, sub_command, action, callback, context,
                       pavo_alloc_text::fail_buffer);
    if (request.preq == nullptr) return request.cstatus;
    auto* precord = request.record<pavo_wol_record>();
    // The stored length is the cut one, so it matches the bytes copied.
    precord->length = static_cast<USHORT>(copy);
    __builtin_memcpy(precord->filter, pfilter, copy);
    return pavo_api_end(request, pavo_api_issue(ppriv, request, false));
}

}  // namespace

cora_status pavo_send_2040coex_report(pavo_priv* ppriv, const UCHAR* pchannels, ULONG count, UCHAR intolerant,
                                      UCHAR region, USHORT ht_cap, pavo_ioctl_completion callback, PVOID context) {
    PAVO_LOG_E("pavo_send_2040coex_report ENTERING ENTERING\n");
    // The channel list rides in room added to the class record; a count the firmware's list cannot hold is refused.
    if ((count != 0 && pchannels == nullptr) || count > 255) {
        PAVO_LOG_E(" invalid input parameters %p, %p\n", static_cast<void*>(ppriv), static_cast<const void*>(pchannels));
        return CORA_STATUS_INVAL;
    }
    // The class record grows by count bytes so the list fits behind the fixed part; e.g. 3
    // channels allocate CORA_11N_RECORD_SIZE + 3.
    pavo_api_request request = pavo_api_begin(CORA_11N_RECORD_SIZE + count, CORA_IOCTL_11N_CFG,
                                              CORA_OID_11N_2040_COEX_REPORT, CORA_ACT_SET, callback, context,
                                              pavo_alloc_text::fail_buffer);
    if (request.preq == nullptr) return request.cstatus;
    auto* precord = request.record<pavo_coex_record>();
    precord->region = region;
    precord->intolerant = intolerant;
    precord->ht_cap = ht_cap;
    precord->count = count;
    if (count != 0) __builtin_memcpy(request.preq->core.payload + PAVO_COEX_CHANNELS, pchannels, count);
    return pavo_api_end(request, pavo_api_issue(ppriv, request, false));
}

cora_status pavo_read_eeprom(pavo_priv* ppriv, USHORT offset, ULONG* plength, UCHAR* pbuffer,
                             pavo_ioctl_completion callback, PVOID context) {
    if (plength == nullptr || pbuffer == nullptr) {
        PAVO_LOG_E(" Invalid parameter <0x%08x, 0x%08x>\n", static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(plength)),
                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pbuffer)));
        return CORA_STATUS_INVAL;
    }
    const ULONG capacity = *plength;
    // Only the low 16 bits of the capacity are asked for, since the record's count is 16 bits;
    // e.g. a capacity of 0x10010 asks for 0x10 bytes.
    const ULONG asked = capacity & 0xFFFF;
    pavo_api_request request = pavo_api_begin(CORA_REG_MEM_RECORD_SIZE, CORA_IOCTL_REG_MEM, CORA_OID_EEPROM_RD,
                                              CORA_ACT_GET, callback, context, pavo_alloc_text::out_of_memory);
    if (request.preq == nullptr) return request.cstatus;
    pavo_set_ioctl_result_buffer(request.preq, pbuffer, capacity);
    auto* precord = request.record<pavo_eeprom_record>();
    precord->offset = offset;
    precord->count = static_cast<USHORT>(asked);
    // A pended read sets the count at its completion, which may run on another processor before the issue returns:
    // nothing here writes it after the issue unless the answer came at once.
    request.preq->presult_count = plength;
    *plength = 0;
    const cora_status cstatus = pavo_api_issue(ppriv, request);
    if (cstatus == CORA_STATUS_SUCCESS) {
        // The answered bytes lie behind the count; only what the record and the caller's buffer hold is copied.
        ULONG answered = precord->count;
        // The data area is the class record after the 8-byte header; an answered count larger than
        // that area or than the capacity is cut to the smaller.
        const ULONG room = CORA_REG_MEM_RECORD_SIZE - PAVO_EEPROM_DATA;
        if (answered > room) answered = room;
        if (answered > capacity) answered = capacity;
        if (answered != 0) __builtin_memcpy(pbuffer, request.preq->core.payload + PAVO_EEPROM_DATA, answered);
        *plength = answered;
    }
    return pavo_api_end(request, cstatus);
}

cora_status pavo_firmware_upgrade(pavo_priv* ppriv, ULONG result_length, ULONG data_length, UCHAR* pdata,
                                  pavo_ioctl_completion callback, PVOID context) {
    PAVO_LOG_E("FW_UPGRADE: Len=0x%x\n", data_length);
    // The data travels in the class record: more than it holds is refused.
    if (pdata == nullptr || data_length < sizeof(USHORT) || data_length > PAVO_CODE_UPGRADE_DATA_MAX) {
        PAVO_LOG_E(" Invalid parameter <0x%08x, %d>\n", static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pdata)),
                   static_cast<int>(data_length));
        return CORA_STATUS_INVAL;
    }
    // The action is the little-endian 16-bit value in the first two data bytes, read from the
    // caller's data before it is copied into the record.
    const USHORT action = static_cast<USHORT>(pdata[0] | (pdata[1] << 8));
    const bool reboot = action == PAVO_UPGRADE_ACTION_REBOOT;
    // The reboot action goes out as a set with no callback, context or result buffer; every other
    // action is a get whose answer goes back into the caller's data buffer, up to result_length
    // bytes.
    pavo_api_request request = pavo_api_begin(CORA_CODE_UPGRADE_RECORD_SIZE, CORA_IOCTL_CODE_UPGRADE,
                                              CORA_OID_CODE_UPGRADE, reboot ? CORA_ACT_SET : CORA_ACT_GET,
                                              reboot ? nullptr : callback, reboot ? nullptr : context,
                                              pavo_alloc_text::out_of_memory);
    if (request.preq == nullptr) return request.cstatus;
    if (!reboot) pavo_set_ioctl_result_buffer(request.preq, pdata, result_length);
    auto* precord = request.record<pavo_upgrade_record>();
    precord->length = data_length;
    __builtin_memcpy(precord->data, pdata, data_length);
    const cora_status cstatus = pavo_issue_ioctl(ppriv, request.preq);
    // The status is logged at error level whatever it is.
    PAVO_LOG_E("** ioctl request returned 0x%08x\n", static_cast<ULONG>(cstatus));
    return pavo_api_end(request, cstatus);
}

cora_status pavo_get_wfd_p2p_ie_params(pavo_priv* ppriv, UCHAR* pparams, ULONG length,
                                       pavo_ioctl_completion callback, PVOID context) {
    if (pparams == nullptr || length != PAVO_P2P_IE_PARAMS_SIZE) {
        PAVO_LOG_E(" invalid input parameters %p, %p\n", static_cast<void*>(ppriv), static_cast<void*>(pparams));
        return CORA_STATUS_INVAL;
    }
    pavo_api_request request = pavo_api_begin(CORA_WFD_RECORD_SIZE, CORA_IOCTL_WFD_CFG, CORA_OID_WFD_P2P_IE_PARAMS,
                                              CORA_ACT_GET, callback, context, pavo_alloc_text::fail_buffer);
    if (request.preq == nullptr) return request.cstatus;
    // The whole parameter block goes in behind the sub-command; only the part from
    // PAVO_P2P_IE_PARAMS_ANSWER on is copied back, so the caller's leading bytes stay as sent.
    __builtin_memcpy(request.preq->core.payload + sizeof(ULONG), pparams, length);
    const cora_status cstatus = pavo_api_issue(ppriv, request, false);
    if (cstatus == CORA_STATUS_SUCCESS) {
        __builtin_memcpy(pparams + PAVO_P2P_IE_PARAMS_ANSWER,
                         request.preq->core.payload + sizeof(ULONG) + PAVO_P2P_IE_PARAMS_ANSWER,
                         PAVO_P2P_IE_PARAMS_SIZE - PAVO_P2P_IE_PARAMS_ANSWER);
    }
    return pavo_api_end(request, cstatus);
}

cora_status pavo_set_wfd_config_params(pavo_priv* ppriv, const void* pparams, ULONG length,
                                       pavo_ioctl_completion callback, PVOID context) {
    return pavo_api_set_blob(ppriv, CORA_IOCTL_WFD_CFG, CORA_WFD_RECORD_SIZE, CORA_OID_WFD_CONFIG_PARAMS,
                             sizeof(ULONG), pparams, length, callback, context, pavo_alloc_text::fail_buffer);
}

cora_status pavo_set_wfd_mode(pavo_priv* ppriv, USHORT mode, pavo_ioctl_completion callback, PVOID context) {
    pavo_api_request request = pavo_api_begin(CORA_WFD_RECORD_SIZE, CORA_IOCTL_WFD_CFG, CORA_OID_WFD_MODE_CONFIG,
                                              CORA_ACT_SET, callback, context, pavo_alloc_text::fail_buffer);
    if (request.preq == nullptr) return request.cstatus;
    // The mode is the 16-bit value at offset 4.
    request.record<pavo_mode_record>()->mode = mode;
    return pavo_api_end(request, pavo_api_issue(ppriv, request, false));
}

cora_status pavo_send_action_frame(pavo_priv* ppriv, const void* pframe, ULONG length,
                                   pavo_ioctl_completion callback, PVOID context) {
    return pavo_api_set_blob(ppriv, CORA_IOCTL_WFD_CFG, CORA_WFD_RECORD_SIZE, CORA_OID_WFD_SEND_ACTION_FRAME,
                             sizeof(ULONG), pframe, length, callback, context, pavo_alloc_text::fail_buffer);
}

cora_status pavo_get_go_op_params(pavo_priv* ppriv, const UCHAR* pie, ULONG ie_length, UCHAR* pdevice_address,
                                  UCHAR* pgroup_bssid, UCHAR* pchannel) {
    // The element may be at most 257 bytes, a 2-byte header and the largest body; the class record
    // grows by its length, and it is placed at offset PAVO_GO_OP_IE.
    if (pdevice_address == nullptr || pgroup_bssid == nullptr || pchannel == nullptr || pie == nullptr ||
        ie_length > 2 + 255) {
        PAVO_LOG_E(" Invalid parameter <0x%08x, 0x%08x, 0x%08x, 0x%08x>\n",
                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(ppriv)),
                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pdevice_address)),
                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pgroup_bssid)),
                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pchannel)));
        return CORA_STATUS_INVAL;
    }
    pavo_api_request request = pavo_api_begin(CORA_WFD_RECORD_SIZE + ie_length, CORA_IOCTL_WFD_CFG,
                                              CORA_OID_WFD_GO_OP_PARAMS, CORA_ACT_GET, nullptr, nullptr,
                                              pavo_alloc_text::out_of_memory);
    if (request.preq == nullptr) return request.cstatus;
    if (ie_length != 0) __builtin_memcpy(request.preq->core.payload + PAVO_GO_OP_IE, pie, ie_length);
    const cora_status cstatus = pavo_api_issue(ppriv, request);
    if (cstatus == CORA_STATUS_SUCCESS) {
        // On an immediate success the device address, group BSSID and channel are read from their
        // fixed offsets.
        const auto* precord = request.record<pavo_go_op_record>();
        __builtin_memcpy(pdevice_address, precord->device_address, 6);
        __builtin_memcpy(pgroup_bssid, precord->group_bssid, 6);
        *pchannel = precord->channel;
    }
    return pavo_api_end(request, cstatus);
}

cora_status pavo_get_wowlan_pattern_bitmap(pavo_priv* ppriv, pavo_ioctl_completion callback, PVOID context) {
    pavo_api_request request =
        pavo_api_begin(CORA_MISC_RECORD_SIZE, CORA_IOCTL_MISC_CFG, CORA_OID_MISC_WOWLAN_PATTERN_ENABLE, CORA_ACT_GET,
                       callback, context, pavo_alloc_text::failed_memory);
    if (request.preq == nullptr) return request.cstatus;
    // Nothing is read back here, even on an immediate success.
    return pavo_api_end(request, pavo_api_issue(ppriv, request));
}

cora_status pavo_set_custom_ie_ioctl(pavo_priv* ppriv, const void* pconfig, ULONG length,
                                     pavo_ioctl_completion callback, PVOID context) {
    if (ppriv == nullptr || pconfig == nullptr) {
        PAVO_LOG_E(" invalid input parameters %p, %p\n", static_cast<void*>(ppriv), pconfig);
        return CORA_STATUS_INVAL;
    }
    // The configuration goes in at PAVO_MISC_PARAMS, behind the reserved word, and may fill the
    // rest of the misc class record.
    return pavo_api_set_blob(ppriv, CORA_IOCTL_MISC_CFG, CORA_MISC_RECORD_SIZE, CORA_OID_MISC_CUSTOM_IE,
                             PAVO_MISC_PARAMS, pconfig, length, callback, context, pavo_alloc_text::failed_memory);
}

cora_status pavo_get_dot11_statistics(pavo_priv* ppriv, void* pout, ULONG length, pavo_ioctl_completion callback,
                                      PVOID context) {
    // Each statistics record sits at PAVO_MISC_PARAMS in the answer and is copied whole; the boot
    // status getter below also logs a success.
    return pavo_api_get_record(ppriv, CORA_IOCTL_MISC_CFG, CORA_MISC_RECORD_SIZE, CORA_OID_MISC_DOT11_STATISTICS,
                               PAVO_MISC_PARAMS, PAVO_DOT11_STATISTICS_SIZE, pout, length, callback, context);
}

cora_status pavo_get_eapol_statistics(pavo_priv* ppriv, void* pout, ULONG length, pavo_ioctl_completion callback,
                                      PVOID context) {
    return pavo_api_get_record(ppriv, CORA_IOCTL_MISC_CFG, CORA_MISC_RECORD_SIZE, CORA_OID_MISC_EAPOL_STATISTICS,
                               PAVO_MISC_PARAMS, PAVO_EAPOL_STATISTICS_SIZE, pout, length, callback, context);
}

cora_status pavo_get_link_statistics(pavo_priv* ppriv, void* pout, ULONG length, pavo_ioctl_completion callback,
                                     PVOID context) {
    return pavo_api_get_record(ppriv, CORA_IOCTL_MISC_CFG, CORA_MISC_RECORD_SIZE, CORA_OID_MISC_LINK_STATISTICS,
                               PAVO_MISC_PARAMS, PAVO_LINK_STATISTICS_SIZE, pout, length, callback, context);
}

cora_status pavo_get_device_boot_status(pavo_priv* ppriv, void* pout, ULONG length, pavo_ioctl_completion callback,
                                        PVOID context) {
    return pavo_api_get_record(ppriv, CORA_IOCTL_MISC_CFG, CORA_MISC_RECORD_SIZE, CORA_OID_MISC_DEVICE_BOOT_STATUS,
                               PAVO_MISC_PARAMS, PAVO_BOOT_STATUS_SIZE, pout, length, callback, context, true);
}

namespace {

// A list the firmware answers in the misc class record: a fixed part holding a 16-bit entry count, then entries.
struct pavo_counted_list {
    ULONG oid;
    ULONG fixed_size;    // bytes before the first entry, the count included
    ULONG count_offset;  // where the little-endian count lies in the fixed part
    ULONG entry_size;
    ULONG max_entries;   // the firmware's own bound
};

// Copies the answer into pout, cut to the entries the record, the firmware's bound and the output all hold; the
// copy's count says how many it holds.
cora_status pavo_get_counted_list(pavo_priv* ppriv, const pavo_counted_list& list, void* pout, ULONG length,
                                  pavo_ioctl_completion callback, PVOID context) {
    // An output too short for the fixed part is refused; a null output still issues the request
    // and returns only its status.
    if (pout != nullptr && length < list.fixed_size) return CORA_STATUS_INVAL;
    pavo_api_request request = pavo_api_begin(CORA_MISC_RECORD_SIZE, CORA_IOCTL_MISC_CFG, list.oid, CORA_ACT_GET,
                                              callback, context, pavo_alloc_text::out_of_memory);
    if (request.preq == nullptr) return request.cstatus;
    if (pout != nullptr) pavo_set_ioctl_result_buffer(request.preq, pout, length);
    const cora_status cstatus = pavo_api_issue(ppriv, request);
    if (cstatus == CORA_STATUS_SUCCESS) {
        PAVO_LOG_I(" ioctl request returned success\n");
        if (pout != nullptr) {
            const UCHAR* precord = request.preq->core.payload + PAVO_MISC_PARAMS;
            // The count is little-endian 16-bit, then cut three times: to the entries the misc
            // record holds, to the firmware's bound and to what the output holds.
            ULONG count = static_cast<ULONG>(precord[list.count_offset]) |
                          (static_cast<ULONG>(precord[list.count_offset + 1]) << 8);
            const ULONG record_room = (CORA_MISC_RECORD_SIZE - PAVO_MISC_PARAMS - list.fixed_size) / list.entry_size;
            const ULONG out_room = (length - list.fixed_size) / list.entry_size;
            if (count > record_room) count = record_room;
            if (count > list.max_entries) count = list.max_entries;
            if (count > out_room) count = out_room;
            // E.g. with a fixed size of 2, entries of 6 and an output of 20 bytes the output holds
            // 3; an answered count of 5 copies 2 + 18 = 20 bytes and rewrites the copy's count to
            // 3.
            __builtin_memcpy(pout, precord, list.fixed_size + count * list.entry_size);
            auto* pcount = static_cast<UCHAR*>(pout) + list.count_offset;
            pcount[0] = static_cast<UCHAR>(count);
            pcount[1] = static_cast<UCHAR>(count >> 8);
        }
    }
    return pavo_api_end(request, cstatus);
}

}  // namespace

cora_status pavo_get_timeslice_statistics(pavo_priv* ppriv, void* pout, ULONG length,
                                          pavo_ioctl_completion callback, PVOID context) {
    constexpr pavo_counted_list kTimeslices{CORA_OID_MISC_TIMESLICE_STATISTICS, PAVO_TIMESLICE_FIXED_SIZE,
                                            PAVO_TIMESLICE_COUNT_OFFSET, PAVO_TIMESLICE_ENTRY_SIZE, 0xFFFF};
    return pavo_get_counted_list(ppriv, kTimeslices, pout, length, callback, context);
}

cora_status pavo_get_authorized_device_list(pavo_priv* ppriv, void* pout, ULONG length,
                                            pavo_ioctl_completion callback, PVOID context) {
    // The fixed part is just the 2-byte count at offset 0, followed by MAC addresses.
    constexpr pavo_counted_list kDevices{CORA_OID_MISC_AUTHORIZED_DEVICE_LIST, sizeof(USHORT), 0,
                                         CORA_MAC_ADDR_LEN, PAVO_AUTHORIZED_DEVICES_MAX};
    return pavo_get_counted_list(ppriv, kDevices, pout, length, callback, context);
}

cora_status pavo_set_authorized_device_list(pavo_priv* ppriv, const void* plist, ULONG length,
                                            pavo_ioctl_completion callback) {
    const auto* pbytes = static_cast<const UCHAR*>(plist);
    if (pbytes == nullptr || length < sizeof(USHORT)) return CORA_STATUS_INVAL;
    const ULONG count = static_cast<ULONG>(pbytes[0]) | (static_cast<ULONG>(pbytes[1]) << 8);
    // The list the caller names must lie in its buffer and fit the firmware's list.
    if (count > PAVO_AUTHORIZED_DEVICES_MAX || length < sizeof(USHORT) + count * 6) {
        PAVO_LOG_E(" Invalid parameter <0x%08x, %d>\n", count, static_cast<int>(length));
        return CORA_STATUS_INVAL;
    }
    // Sends exactly the 2-byte count and count six-byte entries, so caller bytes past them are not
    // sent; e.g. count 2 sends 14 bytes.
    return pavo_api_set_blob(ppriv, CORA_IOCTL_MISC_CFG, CORA_MISC_RECORD_SIZE, CORA_OID_MISC_AUTHORIZED_DEVICE_LIST,
                             PAVO_MISC_PARAMS, plist, sizeof(USHORT) + count * 6, callback, nullptr,
                             pavo_alloc_text::out_of_memory);
}

cora_status pavo_subscribe_event(pavo_priv* ppriv, const pavo_subscribe_event_record* precord,
                                 pavo_ioctl_completion callback, PVOID context) {
    if (precord == nullptr) return CORA_STATUS_INVAL;
    // Action 0 becomes a get and every other action a set.
    const ULONG action = precord->action;
    pavo_api_request request =
        pavo_api_begin(CORA_MISC_RECORD_SIZE, CORA_IOCTL_MISC_CFG, CORA_OID_MISC_SUBSCRIBE_EVENT,
                       action == PAVO_SUBSCRIBE_GET ? CORA_ACT_GET : CORA_ACT_SET, callback, context,
                       pavo_alloc_text::out_of_memory);
    if (request.preq == nullptr) return request.cstatus;
    // Checked after allocation, so each refusal frees the request here; actions 2 and 3 also need
    // at least one bit in events.
    if (action > PAVO_SUBSCRIBE_REMOVE) {
        PAVO_LOG_E(" Not Supported action: %d \n", static_cast<int>(action));
        pavo_free_ioctl_req(request.preq);
        return CORA_STATUS_INVAL;
    }
    if (action >= 2 && precord->events == 0) {
        PAVO_LOG_E(" No bit set in events field \n");
        pavo_free_ioctl_req(request.preq);
        return CORA_STATUS_INVAL;
    }
    // The caller's whole subscription record lands behind the reserved word, at payload offset 8.
    request.record<pavo_subscribe_record>()->subscription = *precord;
    return pavo_api_end(request, pavo_api_issue(ppriv, request));
}

cora_status pavo_set_rsn_rekey_offload(pavo_priv* ppriv, const UCHAR (&rekey)[PAVO_REKEY_DATA_SIZE],
                                       pavo_ioctl_completion callback) {
    // The rekey block is always PAVO_REKEY_DATA_SIZE bytes at PAVO_MISC_PARAMS; the array
    // reference fixes its size at compile time.
    return pavo_api_set_blob(ppriv, CORA_IOCTL_MISC_CFG, CORA_MISC_RECORD_SIZE, CORA_OID_MISC_RSN_REKEY_PARAMS,
                             PAVO_MISC_PARAMS, rekey, PAVO_REKEY_DATA_SIZE, callback, nullptr,
                             pavo_alloc_text::fail_buffer);
}

cora_status pavo_get_proto_offload_params(pavo_priv* ppriv, UCHAR (&rekey)[PAVO_REKEY_DATA_SIZE],
                                          pavo_ioctl_completion callback) {
    PAVO_LOG_E(" **** Set offload [get] output buffer = 0x%x\n", static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(rekey)));
    pavo_api_request request =
        pavo_api_begin(CORA_MISC_RECORD_SIZE, CORA_IOCTL_MISC_CFG, CORA_OID_MISC_PROTO_OFFLOAD_PARAMS_GET,
                       CORA_ACT_GET, callback, nullptr, pavo_alloc_text::fail_buffer);
    if (request.preq == nullptr) return request.cstatus;
    // Nothing is copied back here even on an immediate success; rekey is only registered as the
    // result buffer.
    pavo_set_ioctl_result_buffer(request.preq, rekey, PAVO_REKEY_DATA_SIZE);
    return pavo_api_end(request, pavo_api_issue(ppriv, request, false));
}

cora_status pavo_set_proto_offload_params(pavo_priv* ppriv, ULONG /*offload_id*/, pavo_ioctl_completion callback) {
    // offload_id is not sent: the request carries only the sub-command.
    pavo_api_request request =
        pavo_api_begin(CORA_MISC_RECORD_SIZE, CORA_IOCTL_MISC_CFG, CORA_OID_MISC_PROTO_OFFLOAD_PARAMS_DEL,
                       CORA_ACT_SET, callback, nullptr, pavo_alloc_text::fail_buffer);
    if (request.preq == nullptr) return request.cstatus;
    return pavo_api_end(request, pavo_api_issue(ppriv, request, false));
}

cora_status pavo_set_wol_pattern(pavo_priv* ppriv, ULONG action, const UCHAR* pfilter, ULONG filter_size,
                                 pavo_ioctl_completion callback, PVOID context) {
    return pavo_api_wol_filter(ppriv, CORA_OID_MISC_MEF_CFG_ENH, action, pfilter, filter_size, callback, context);
}

cora_status pavo_remove_wol_pattern(pavo_priv* ppriv, const UCHAR* pfilter, ULONG filter_size,
                                    pavo_ioctl_completion callback, PVOID context) {
    // Removal always uses the set action, while pavo_set_wol_pattern passes the caller's action.
    return pavo_api_wol_filter(ppriv, CORA_OID_MISC_MEF_CFG_ENH_DEL, CORA_ACT_SET, pfilter, filter_size, callback,
                               context);
}

// --- helpers: saved elements, radio restore, power-save adjustment ----------------------------------------------

namespace {
// 8 bytes of timestamp, 2 of beacon interval and 2 of capability: the elements start 12 bytes into
// the saved body.
constexpr ULONG PAVO_SAVED_BODY_FIXED = 12;  // timestamp, beacon interval, capability

LONG pavo_saved_ies(const void* pentry, UCHAR* pdestination, ULONG* psize, bool copy) {
    // Mixes two kinds of result: CORA_STATUS_INVAL for missing arguments, -1 when no beacon is
    // saved or it is shorter than 12 bytes, 0 on success.
    if (pentry == nullptr || psize == nullptr || (copy && pdestination == nullptr)) return CORA_STATUS_INVAL;
    const auto* pdesc = static_cast<const bss_descriptor*>(pentry);
    if (pdesc->pbeacon_buf == nullptr || pdesc->beacon_buf_size < PAVO_SAVED_BODY_FIXED) return -1;
    // E.g. a 100-byte saved body holds 88 bytes of elements; the destination must hold that many,
    // which pavo_get_saved_ies_size reports without copying.
    const ULONG size = pdesc->beacon_buf_size - PAVO_SAVED_BODY_FIXED;
    if (copy && size != 0) __builtin_memcpy(pdestination, pdesc->pbeacon_buf + PAVO_SAVED_BODY_FIXED, size);
    *psize = size;
    return 0;
}
}  // namespace

LONG pavo_get_saved_ies_size(const void* pentry, ULONG* psize) { return pavo_saved_ies(pentry, nullptr, psize, false); }

LONG pavo_copy_saved_ies(const void* pentry, UCHAR* pdestination, ULONG* psize) {
    return pavo_saved_ies(pentry, pdestination, psize, true);
}

namespace {
// Whoever takes the callback gives the start-up its one answer: the core's completion or the caller's own result.
pavo_ioctl_completion pavo_take_init_callback(pavo_adapter* ppavo) {
    // Atomic exchange with null: two takers racing can never both receive the callback.
    return reinterpret_cast<pavo_ioctl_completion>(InterlockedExchangePointer(
        reinterpret_cast<PVOID volatile*>(&ppavo->init_complete_callback), nullptr));
}

cora_status pavo_restore_radio(pavo_priv* ppriv, pavo_adapter* ppavo) {
    // The wanted state comes from reg.radio_enabled, any nonzero value meaning on; the radio is
    // queried first and set only when it differs, and a pended set counts as success.
    const UCHAR wanted = ppavo->reg.radio_enabled != 0 ? 1 : 0;
    PAVO_LOG_I("[Radio] Setting RADIO STATE to: %s (from Registry setting)\n", wanted != 0 ? "ON" : "OFF");
    UCHAR radio = 0;
    cora_status cstatus = pavo_get_radio(ppriv, &radio, nullptr, nullptr);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("pavo_api::pavo_get_radio Failed! cstatus= %s \n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    if (radio == wanted) return CORA_STATUS_SUCCESS;
    cstatus = pavo_set_radio_state(ppriv, wanted);
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        PAVO_LOG_E("resume : pavo_set_radio_state() failed! [status= %s].\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    return CORA_STATUS_SUCCESS;
}
}  // namespace

// Runs at PASSIVE: the start-up waits for the main process's pass to end. The callback runs only for a start-up the
// core left pending; any other result is returned, unless the core answered the callback already.
cora_status pavo_restore_radio_state(pavo_priv* ppriv, pavo_ioctl_completion callback, PVOID context) {
    if (ppriv == nullptr || ppriv->phandle == nullptr) {
        PAVO_LOG_E(" invalid input parameters %p \n", static_cast<void*>(ppriv));
        return CORA_STATUS_INVAL;
    }
    pavo_adapter* ppavo = ppriv->phandle;
    // The start is not expected to pend; a pended start asserts but is then treated like success.
    cora_status cstatus = pavo_hid::start(ppavo);
    if (cstatus == CORA_STATUS_PENDING) PAVO_ASSERT_TEXT(false, "CORA_STATUS_PENDING != cstatus");
    if (cstatus != CORA_STATUS_SUCCESS && cstatus != CORA_STATUS_PENDING) {
        PAVO_LOG_E("cannot start HID [status= %s]\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // The context is stored before the exchange publishes the callback, so whoever takes the
    // callback also finds its context.
    ppavo->init_complete_context = context;
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&ppavo->init_complete_callback),
                               reinterpret_cast<PVOID>(callback));
    // A failed firmware start skips the radio restore and becomes the result to hand back.
    const cora_status init = pavo_main_init_core_fw(ppavo);
    if (init != CORA_STATUS_SUCCESS && init != CORA_STATUS_PENDING) {
        PAVO_LOG_E("cora_init_fw failed [status= %s]\n", pavo_cora_status_name(init));
        cstatus = init;
    } else {
        cstatus = pavo_restore_radio(ppriv, ppavo);
        // With the start pended and the radio restored, the callback stays for the core to answer,
        // and PENDING goes back.
        if (cstatus == CORA_STATUS_SUCCESS && init == CORA_STATUS_PENDING) return CORA_STATUS_PENDING;
    }
    // Otherwise this function tries to take the callback: if it gets it, the core has not answered
    // and cstatus is returned; if it gets null, the core has already taken it and PENDING is
    // returned so the caller waits for that answer.
    return pavo_take_init_callback(ppavo) != nullptr ? cstatus : CORA_STATUS_PENDING;
}

cora_status pavo_adjust_ps_config(pavo_priv* ppriv, pavo_ioctl_completion callback, PVOID context) {
    if (ppriv == nullptr || ppriv->phandle == nullptr) {
        PAVO_LOG_E("pavo_adjust_ps_config failed!  Returning status= %s.\n", pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    pavo_adapter* ppavo = ppriv->phandle;
    UCHAR automatic = 0;
    // Reads the auto power-save setting from the MIB for this port; a failed read ends here before
    // any request.
    cora_status cstatus = MIB::get_dot11_auto_power_mgmt_enabled(ppavo, &automatic, pavo_port_of(ppriv));
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get Power Save Level from MIB! cstatus= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    const UCHAR aps = automatic != 0 ? 1 : 0;
    if (aps != 0) {
        PAVO_LOG_I("OS asked for power savings.  SET Auto PS ON\n");
    } else {
        PAVO_LOG_I("OS asked for NO power savings.  SET Auto PS OFF\n");
    }
    constexpr UCHAR kQosAll = 0x2F;
    constexpr UCHAR kQosDefault = 0x0F;
    UCHAR qos = 0;
    ULONG period = 0;
    // reg.ps_proto picks what auto power save adds: 0 nothing, 1 the sleep period, 2 QoS kQosAll
    // or 0, 3 both, with kQosDefault when off. An unknown value leaves QoS 0 and period 0.
    switch (ppavo->reg.ps_proto) {
        case 0:
            PAVO_LOG_I("Enabling IEEE PS\n");
            break;
        case 1:
            PAVO_LOG_I("Enabling PPS\n");
            period = aps != 0 ? ppavo->reg.sleep_period : 0;
            break;
        case 2:
            PAVO_LOG_I("Enabling WMM-PS\n");
            qos = aps != 0 ? kQosAll : 0;
            break;
        case 3:
            PAVO_LOG_I("Enabling uAPSD\n");
            qos = aps != 0 ? kQosAll : kQosDefault;
            period = aps != 0 ? ppavo->reg.sleep_period : 0;
            break;
        default:
            break;
    }
    PAVO_LOG_I("Power Save config: [APS: %d, WMM: %d, QoSCfg: 0x%x, Sleep Period: %dms]\n", aps, 1, qos,
               static_cast<int>(period));
    (void)pavo_set_wmm_enable(ppriv, 1);
    cstatus = pavo_set_wmm_qos(ppriv, qos);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to set qos config [%s]\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    if (period != 0) {
        // A registry sleep period outside 0, 255 and 10 to 60 is refused by pavo_set_sleep_period,
        // ending here before power save is set; e.g. 5 returns CORA_STATUS_INVAL.
        cstatus = pavo_set_sleep_period(ppriv, period);
        // A period the core took at once is set too: power save must still follow.
        if (cstatus != CORA_STATUS_PENDING && cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Failed to set sleep period [%s]\n", pavo_cora_status_name(cstatus));
            return cstatus;
        }
    }
    // Only this last set carries the caller's callback and context, and its status is the one
    // returned.
    cstatus = pavo_set_ieee_ps(ppriv, aps, callback, context);
    if (cstatus != CORA_STATUS_PENDING) PAVO_LOG_E("Failed to set APS mode [%s]\n", pavo_cora_status_name(cstatus));
    return cstatus;
}
