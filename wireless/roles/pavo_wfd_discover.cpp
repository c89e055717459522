// pavo_wfd_discover: Wi-Fi Direct discovery, the P2P and custom management elements, capabilities, the public
// action frames the OS sends and the invitation memory.
#include "control/pavo_mib.h"
#include "control/pavo_miniport.h"
#include "control/pavo_oid_complete.h"
#include "core/cora_records.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_memory.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_ndis6.h"
#include "platform/dot11_wfd.h"
#include "platform/ndis_status.h"
#include "roles/pavo_custom_ie.h"
#include "roles/pavo_wfd.h"

namespace {

constexpr ULONG WFD_DEVICE_SLOT = 2;
constexpr ULONG DISCOVER_TIMEOUT_MAX_MS = 6000;
constexpr UCHAR WFD_WILDCARD_SSID[] = {'D', 'I', 'R', 'E', 'C', 'T', '-'};
constexpr UCHAR SOCIAL_CHANNELS[] = {1, 6, 11};
constexpr LONG SCAN_TYPE_ACTIVE = 1;

// Defaults of the P2P element.
constexpr UCHAR DEFAULT_GO_INTENT = 5;
constexpr USHORT DEFAULT_EXT_LISTEN_PERIOD = 1000;
constexpr USHORT DEFAULT_EXT_LISTEN_INTERVAL = 1500;
constexpr UCHAR DEFAULT_GO_CONFIG_TIMEOUT = 150;
constexpr UCHAR DEFAULT_CLIENT_CONFIG_TIMEOUT = 100;
constexpr USHORT DEFAULT_CONFIG_METHODS = 0x0100;
constexpr UCHAR DEFAULT_NAME[] = {'M', 'y', '-', 'W', 'F', 'D', '-', 'P', 'C'};
constexpr UCHAR DEFAULT_GROUP_SSID[] = {'D', 'i', 'r', 'e', 'c', 't', '-', '1', '1', 'W', 'F', 'D'};
constexpr UCHAR DEFAULT_CLASS = 81;
constexpr UCHAR DEFAULT_CHANNEL = 11;
constexpr UCHAR PRIMARY_OUI[4] = {0x00, 0x50, 0xF2, 0x04};
constexpr UCHAR BAND_MASK_24 = 3;
constexpr UCHAR BAND_MASK_5 = 4;

constexpr UCHAR P2P_OUI[4] = {0x50, 0x6F, 0x9A, 0x09};
constexpr UCHAR ELEMENT_VENDOR = 221;

// The module context; `terse` picks the start and close wording of the failure line.
pavo_wfd_context* wfd_context(pavo_adapter* ppavo, bool terse = false) {
    PVOID pcontext = nullptr;
    const cora_status cstatus = pavo_get_module_handle(ppavo, PAVO_MODULE_ID_WFD, &pcontext);
    if (cstatus != CORA_STATUS_SUCCESS) {
        if (terse) PAVO_LOG_E("Cannot get WFD module handle. Returning status= %s\n", pavo_cora_status_name(cstatus));
        else PAVO_LOG_E("Cannot get WFD module handle.  Returning status= %s\n", pavo_cora_status_name(cstatus));
        return nullptr;
    }
    return static_cast<pavo_wfd_context*>(pcontext);
}

// Counts a core request as accepted when it either finished at once or was queued. Any other
// status means the request was refused.
bool pending_or_done(cora_status cstatus) { return cstatus == CORA_STATUS_SUCCESS || cstatus == CORA_STATUS_PENDING; }

// The block [offset, offset + length) of a request of request_length bytes, or false when it does not lie in it.
bool block_in(ULONG request_length, ULONG offset, ULONG length) {
    // Subtracts rather than adds so that offset + length cannot wrap around. For a 100-byte
    // request, offset 80 with length 30 fails (30 > 20), offset 80 with length 20 passes, and
    // offset 120 fails on the first test.
    return offset <= request_length && length <= request_length - offset;
}

// The elements the OS adds to an action frame, bounded by the request and by the record's room.
cora_status copy_ies(pavo_wfd_action_frame* pframe, const void* prequest, ULONG request_length, ULONG offset,
                     ULONG length) {
    // An empty element block leaves ie_length as the zeroed record holds it.
    if (length == 0) return CORA_STATUS_SUCCESS;
    // The block must lie inside the OS request and also fit the record's element room. Otherwise
    // nothing is copied and the sender returns CORA_STATUS_INVALID_LENGTH without sending.
    if (!block_in(request_length, offset, length) || length > CORA_WFD_ACTION_IE_ROOM) {
        PAVO_LOG_E("Action frame elements (offset %d, length %d) do not fit\n", static_cast<int>(offset),
                   static_cast<int>(length));
        return CORA_STATUS_INVALID_LENGTH;
    }
    __builtin_memcpy(pframe->ies, static_cast<const UCHAR*>(prequest) + offset, length);
    pframe->ie_length = length;
    return CORA_STATUS_SUCCESS;
}

cora_status copy_group_id(pavo_wfd_action_frame* pframe, const DOT11_WFD_GROUP_ID& group) {
    // The SSID length comes from the OS request, so it is checked against CORA_MAX_SSID_LEN before
    // it sizes the copy into group_ssid.
    if (group.SSID.uSSIDLength > CORA_MAX_SSID_LEN) {
        PAVO_LOG_E("Group SSID of %d bytes is longer than an SSID\n", static_cast<int>(group.SSID.uSSIDLength));
        return CORA_STATUS_INVALID_LENGTH;
    }
    __builtin_memcpy(pframe->group_device_address, group.DeviceAddress, 6);
    pframe->group_ssid_length = group.SSID.uSSIDLength;
    // A zero-length SSID copies only the device address and the length.
    if (group.SSID.uSSIDLength != 0) __builtin_memcpy(pframe->group_ssid, group.SSID.ucSSID, group.SSID.uSSIDLength);
    return CORA_STATUS_SUCCESS;
}

void copy_channel(pavo_wfd_action_frame* pframe, const DOT11_WFD_CHANNEL& channel) {
    // Copies the operating channel, the operating class and three country bytes unchecked. The log
    // prints only the first two country characters.
    pframe->operating_channel = channel.ChannelNumber;
    pframe->operating_class = channel.OperatingClass;
    __builtin_memcpy(pframe->country, channel.CountryRegionString, 3);
    PAVO_LOG_I("Operating Channel Parameters: Channel: %d, Class: %d, Region String: %c%c\n", channel.ChannelNumber,
               channel.OperatingClass, channel.CountryRegionString[0], channel.CountryRegionString[1]);
}

// The six device-capability flags of the port from the MIB.
cora_status read_device_capability(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, UCHAR* pflags) {
    struct row {
        cora_status (*get)(pavo_adapter*, UCHAR*, NDIS_PORT_NUMBER);
        const char* failure;
    };
    // Each row's position is the flag's index in the six-byte output. The same order is used by
    // the profile's device_flags and by the DevCap log lines in pavo_wfd_config_capabilities.
    static const row rows[] = {
        {MIB::get_dot11_wfd_service_discovery_enabled, "Failed to retrieve service discovery enabled mib\n"},
        {MIB::get_dot11_wfd_client_discoverability_enabled, "Failed to retrieve client discoverability enabled mib\n"},
        {MIB::get_dot11_wfd_concurrent_oper_supported, "Failed to retrieve concurrent oper supported mib\n"},
        {MIB::get_dot11_wfd_infra_mgmt_enabled, "Failed to retrieve infra mgmt enabled mib\n"},
        {MIB::get_dot11_wfd_device_limit_reached, "Failed to retrieve device limit reached mib\n"},
        {MIB::get_dot11_wfd_invitation_procedure_enabled, "Failed to retrieve invitation procedure enabled mib\n"},
    };
    // Stops at the first failed read and returns its status. Flags read before the failure are
    // already written to pflags; the later ones are left untouched.
    for (ULONG i = 0; i < 6; ++i) {
        const cora_status cstatus = rows[i].get(ppavo, &pflags[i], port);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("%s", rows[i].failure);
            return cstatus;
        }
    }
    return CORA_STATUS_SUCCESS;
}

// The common steps of the seven senders: the device interface, the dialog token, a zeroed record.
struct action_sender {
    pavo_priv* ppriv = nullptr;
    pavo_wfd_action_frame* pframe = nullptr;
    cora_status cstatus = CORA_STATUS_SUCCESS;

    // Records the failure in cstatus instead of throwing. Each sender checks cstatus right after
    // construction: CORA_STATUS_FAILURE when there is no device interface in WFD_DEVICE_SLOT,
    // CORA_STATUS_EMPTY when there is no module context, or the allocation status.
    action_sender(pavo_adapter* ppavo, UCHAR subtype, UCHAR token) {
        ppriv = pavo_get_priv(ppavo, WFD_DEVICE_SLOT);
        if (ppriv == nullptr) {
            cstatus = CORA_STATUS_FAILURE;
            return;
        }
        pavo_wfd_context* pcontext = wfd_context(ppavo);
        if (pcontext == nullptr) {
            cstatus = CORA_STATUS_EMPTY;
            return;
        }
        // The OS's dialog token is stored in the context before the allocation. It is therefore
        // recorded even when the frame is never built or sent.
        pavo_wfd_store(pcontext->dialog_token, token);
        // The record is allocated zeroed (TRUE), so every field a sender does not set goes to the
        // core as zero.
        cstatus = pavo_alloc_memory(sizeof(*pframe), &pframe, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Allocation of action frame buffer failed = %s\n", pavo_cora_status_name(cstatus));
            pframe = nullptr;
            return;
        }
        pframe->subtype = subtype;
        pframe->dialog_token = token;
    }
    // Frees the record when the sender leaves scope, which comes right after send returns or on
    // any early return from a sender.
    ~action_sender() {
        if (pframe != nullptr) pavo_free_memory(pframe);
    }
    // Copying is deleted because two copies would free the same record twice.
    action_sender(const action_sender&) = delete;
    action_sender& operator=(const action_sender&) = delete;

    // A sender that failed to construct returns its stored status and sends nothing. Otherwise the
    // whole record goes to the device interface with no completion callback.
    cora_status send() {
        if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
        return pavo_send_action_frame(ppriv, pframe, sizeof(*pframe), nullptr, nullptr);
    }
};

// The discover request's completion time-out: 0 and anything from 6000 on mean 6000.
ULONG discover_timeout(ULONG timeout_ms) {
    // Examples: 0 gives 6000, 2500 stays 2500, 6000 and 9000 give 6000. The time-out therefore
    // lies in 1 to 6000 ms.
    return timeout_ms == 0 || timeout_ms >= DISCOVER_TIMEOUT_MAX_MS ? DISCOVER_TIMEOUT_MAX_MS : timeout_ms;
}

// A discovery whose scan was accepted: its time-out is stored and the timer armed.
void arm_discover_timer(pavo_wfd_context* pcontext, ULONG timeout_ms) {
    // The time-out is stored before the timer starts, so pavo_wfd_is_discover_pending reports true
    // while the timer runs.
    pavo_wfd_store(pcontext->discover_timeout_ms, timeout_ms);
    PAVO_LOG_I("Setting timer for %d msec\n", static_cast<int>(timeout_ms));
    pavo_timer_start(pcontext->discover_timer, timeout_ms, 0);
}

}  // namespace

// Copies the local device description into the device-information group of a parameter record and
// marks that group present.
void pavo_wfd_fill_device_info(pavo_wfd_params* pparams, const pavo_wfd_device_info& info) {
    pavo_wfd_params& p = *pparams;
    p.device_info_present = 1;
    __builtin_memcpy(p.info_device_address, info.device_address, 6);
    p.primary_type.category = info.primary_category;
    __builtin_memcpy(p.primary_type.oui, info.primary_oui, 4);
    p.primary_type.sub_category = info.primary_sub_category;
    // secondary_count is copied as it stands, while the copy loop stops at
    // PAVO_WFD_MAX_SECONDARY_TYPES. A count of 6 therefore reports 6 but fills only four entries.
    p.secondary_count = info.secondary_count;
    for (ULONG i = 0; i < info.secondary_count && i < PAVO_WFD_MAX_SECONDARY_TYPES; ++i) {
        p.secondary_types[i].category = info.secondary_types[i].category;
        __builtin_memcpy(p.secondary_types[i].oui, info.secondary_types[i].oui, 4);
        p.secondary_types[i].sub_category = info.secondary_types[i].sub_category;
    }
    p.config_methods = info.config_methods;
    p.name_length = info.name_length;
    // All 32 name bytes are copied, whatever name_length says; name_length alone tells the core
    // how many of them count.
    __builtin_memcpy(p.name, info.name, sizeof p.name);
}

// Reads the device flags first, then the five group flags in the order of the rows below, then the
// group limit. Outputs written before a failure stay written.
cora_status pavo_wfd_read_capabilities(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, UCHAR* pdevice, UCHAR* pgroup,
                                       ULONG* pmax_group_limit) {
    cora_status cstatus = read_device_capability(ppavo, port, pdevice);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    struct row {
        cora_status (*get)(pavo_adapter*, UCHAR*, NDIS_PORT_NUMBER);
        const char* failure;
    };
    static const row group_rows[] = {
        {MIB::get_dot11_wfd_persistent_group_enabled, "Failed to retrieve persistent group enabled mib\n"},
        {MIB::get_dot11_wfd_intra_bss_distribution_supported,
         "Failed to retrieve intra bss distribution supported mib\n"},
        {MIB::get_dot11_wfd_cross_conn_supported, "Failed to retrieve cross conn supported mib\n"},
        {MIB::get_dot11_wfd_persistent_reconnect_supported, "Failed to retrieve persistent reconnect supported mib\n"},
        {MIB::get_dot11_wfd_group_formation_enabled, "Failed to retrieve group formation enabled mib\n"},
    };
    for (ULONG i = 0; i < 5; ++i) {
        cstatus = group_rows[i].get(ppavo, &pgroup[i], port);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("%s", group_rows[i].failure);
            return cstatus;
        }
    }
    cstatus = MIB::get_dot11_wfd_max_group_limit(ppavo, pmax_group_limit, port);
    if (cstatus != CORA_STATUS_SUCCESS) PAVO_LOG_E("Failed to retrieve max group limit mib\n");
    return cstatus;
}

// Runs in the OID context; issues the first request of the discovery.
cora_status pavo_wfd_discover(pavo_priv* ppriv, ULONG type, ULONG timeout_ms, ULONG /*scan_type*/,
                              UCHAR /*force_legacy*/, UCHAR filter_present, const pavo_wfd_device_filter* pfilter,
                              ULONG ie_length, const UCHAR* pies) {
    if (ppriv == nullptr) {
        PAVO_LOG_E("Invalid Parameter\n");
        return CORA_STATUS_INVAL;
    }
    pavo_adapter* ppavo = ppriv->phandle;
    pavo_wfd_context* pcontext = wfd_context(ppavo);
    if (pcontext == nullptr) return CORA_STATUS_EMPTY;
    // Clears the time-out first, so no earlier discovery still looks pending while this one is
    // being set up or if it is refused.
    pavo_wfd_store(pcontext->discover_timeout_ms, 0);
    // The clamped time-out is computed once. The find phase stores it for its later completion;
    // the scan types use it to arm the timer directly.
    const ULONG timeout = discover_timeout(timeout_ms);
    if (type == PAVO_WFD_DISCOVER_FIND) {
        PAVO_LOG_I("Performing WFD Find phase\n");
        // The find phase's elements go into the fixed 256-byte ies field of the background-scan
        // record. A larger block, or a nonzero length with no buffer, is refused before any state
        // changes.
        if (ie_length > sizeof(pavo_bg_scan_config::ies) || (ie_length != 0 && pies == nullptr)) {
            PAVO_LOG_E("Find-phase elements of %d bytes do not fit\n", static_cast<int>(ie_length));
            return CORA_STATUS_INVALID_LENGTH;
        }
        // The find phase is a chain: the background scan completes in
        // wfd_config_bg_scan_complete_handler, which requests the find mode. That mode's
        // completion, wfd_discover_request_complete_handler, arms the timer from the stored
        // time-out and completes the OID.
        pavo_wfd_store(pcontext->discover_type, PAVO_WFD_DISCOVER_FIND);
        pavo_bg_scan_config config{};
        config.enable = 1;
        // The filter is used only when the caller both marks it present and passes one.
        if (filter_present != 0 && pfilter != nullptr) {
            config.filter_present = 1;
            config.filter = *pfilter;
        }
        if (ie_length != 0) {
            config.ie_length = ie_length;
            __builtin_memcpy(config.ies, pies, ie_length);
        }
        // Stored before the request because the find mode's completion arms the timer from this
        // stored value rather than from a parameter.
        pavo_wfd_store(pcontext->discover_timeout_ms, timeout);
        const cora_status cstatus =
            pavo_set_bg_scan(ppriv, &config, sizeof(config), wfd_config_bg_scan_complete_handler, nullptr);
        if (!pending_or_done(cstatus)) {
            PAVO_LOG_E("Failed to cfg BG scan\n");
            // A discovery that never started leaves no pending discovery behind.
            pavo_wfd_store(pcontext->discover_timeout_ms, 0);
        }
        return cstatus;
    }
    // Both arrays start zeroed. The channel list is filled only for the social scan; the other
    // scan types pass no channel list.
    pavo_api_ssid ssid{};
    // Sized by SOCIAL_CHANNELS, which is the only list this array ever holds.
    pavo_scan_chan_entry channels[sizeof SOCIAL_CHANNELS] = {};
    UCHAR channel_count = 0;
    UCHAR combo = 0;
    // Combo and plain scans differ only in the combo flag passed to pavo_request_scan.
    if (type == PAVO_WFD_DISCOVER_COMBO || type == PAVO_WFD_DISCOVER_SCAN) {
        if (type == PAVO_WFD_DISCOVER_COMBO) {
            PAVO_LOG_I("Performing Combo scan\n");
            combo = 1;
        }
        pavo_wfd_store(pcontext->discover_type, type);
        ULONG listen_mode = 0;
        const cora_status cstatus = MIB::get_dot11_wfd_listen_mode(ppavo, &listen_mode, pavo_port_of(ppriv));
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Failed to get listen mode to MIB.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
            return cstatus;
        }
        // Any nonzero listen mode is turned off before the scan without waiting for its
        // completion. The time-out path turns listen back on from the same MIB value.
        if (listen_mode > 0) pavo_set_wfd_mode(ppriv, PAVO_WFD_MODE_LISTEN_OFF, nullptr, nullptr);
        // Only a group-owner filter whose SSID fits is scanned by name. Every other case,
        // including a too-long filter SSID, falls back to the WFD_WILDCARD_SSID prefix.
        if (filter_present != 0 && pfilter != nullptr && pfilter->type == CORA_WFD_FILTER_GO &&
            pfilter->ssid_length <= sizeof(ssid.ssid)) {
            ssid.length = pfilter->ssid_length;
            __builtin_memcpy(ssid.ssid, pfilter->ssid, pfilter->ssid_length);
        } else {
            ssid.length = sizeof WFD_WILDCARD_SSID;
            __builtin_memcpy(ssid.ssid, WFD_WILDCARD_SSID, sizeof WFD_WILDCARD_SSID);
        }
    } else if (type == PAVO_WFD_DISCOVER_SOCIAL) {
        PAVO_LOG_I("Performing scan on social channels\n");
        // The social scan always uses the wildcard prefix and actively scans each entry of
        // SOCIAL_CHANNELS, so channel_count ends at 3.
        pavo_wfd_store(pcontext->discover_type, PAVO_WFD_DISCOVER_SOCIAL);
        ssid.length = sizeof WFD_WILDCARD_SSID;
        __builtin_memcpy(ssid.ssid, WFD_WILDCARD_SSID, sizeof WFD_WILDCARD_SSID);
        for (UCHAR channel : SOCIAL_CHANNELS) {
            channels[channel_count].radio_type = 0;
            channels[channel_count].channel = channel;
            channels[channel_count].scan_type = SCAN_TYPE_ACTIVE;
            ++channel_count;
        }
    } else {
        PAVO_LOG_E("Invalid Discover type : %d \n", static_cast<int>(type));
        return CORA_STATUS_INVAL;
    }
    // One SSID is passed. A channel count of zero passes no list at all. The completion handler
    // completes the pending OID.
    const cora_status cstatus = pavo_request_scan(ppriv, &ssid, 1, channel_count != 0 ? channels : nullptr,
                                                  channel_count, nullptr, SCAN_TYPE_ACTIVE, combo,
                                                  wfd_discover_request_complete_handler, nullptr);
    // For the scan types the timer is armed here as soon as the request is accepted. The
    // completion handler re-arms only for the find type.
    if (pending_or_done(cstatus)) arm_discover_timer(pcontext, timeout);
    else PAVO_LOG_E("Scan request Failed\n");
    return cstatus;
}

// Core-request completion (main process). The scan of types 1-3 and the find mode of type 0 end here.
cora_status wfd_discover_request_complete_handler(pavo_adapter* ppavo, ULONG, cora_status cstatus, PVOID, ULONG,
                                                  PVOID) {
    // Completes the pending discovery OID in each case. A failure completes it with that failure;
    // a missing context completes it with success.
    const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
    pavo_wfd_context* pcontext = wfd_context(ppavo, true);
    // NDIS_STATUS_INDICATION_REQUIRED completes the OID while the discovery goes on. Its end is
    // reported later by pavo_ndis_indicate_wfd_discover_complete from the time-out path.
    NDIS_STATUS complete_with = NDIS_STATUS_INDICATION_REQUIRED;
    // On failure the timer is stopped as well as the time-out cleared. For the scan types the
    // timer was already armed when the request was accepted.
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Obtained nstatus= %s in wfd_discover_request_complete_handler\n", pavo_ndis_status_name(nstatus));
        // A failed discovery leaves no pending discovery behind.
        if (pcontext != nullptr) {
            pavo_timer_stop(pcontext->discover_timer);
            pavo_wfd_store(pcontext->discover_timeout_ms, 0);
        }
        complete_with = nstatus;
    } else if (pcontext == nullptr) {
        complete_with = NDIS_STATUS_SUCCESS;
    } else if (pavo_wfd_load(pcontext->discover_type) == PAVO_WFD_DISCOVER_FIND) {
        PAVO_LOG_I("Setting timer for %d msec\n", static_cast<int>(pavo_wfd_load(pcontext->discover_timeout_ms)));
        const cora_status started = pavo_timer_start(pcontext->discover_timer, pavo_wfd_load(pcontext->discover_timeout_ms), 0);
        if (started != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Not able to start the wfd_discover_request_complete timer\n");
            pavo_wfd_store(pcontext->discover_timeout_ms, 0);
            const NDIS_STATUS timer_status = pavo_cora_to_ndis_status(started);
            // A failed timer start completes the OID with that failure. If the mapped status
            // somehow reads as success, the indication-required status is kept.
            complete_with = timer_status == NDIS_STATUS_SUCCESS ? NDIS_STATUS_INDICATION_REQUIRED : timer_status;
        }
    }
    // The completion status is only logged; the handler reports success to the core in every case.
    if (pavo_ndis_complete_pending_oid(ppavo, complete_with) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Unable to complete pending set wfd_discover_request OID.  [cstatus= %s]",
                   pavo_cora_status_name(CORA_STATUS_EMPTY));
    }
    return CORA_STATUS_SUCCESS;
}

// Core-request completion (main process): the find phase's background scan is set; the find mode follows.
cora_status wfd_config_bg_scan_complete_handler(pavo_adapter* ppavo, ULONG, cora_status cstatus, PVOID, ULONG,
                                                PVOID) {
    // A failed background-scan configuration ends the discovery here: the time-out is cleared and
    // the pending OID is completed with the mapped failure.
    const NDIS_STATUS nstatus = pavo_cora_to_ndis_status(cstatus);
    pavo_wfd_context* pcontext = wfd_context(ppavo);
    if (nstatus != NDIS_STATUS_SUCCESS) {
        PAVO_LOG_E("Obtained nstatus= %s in wfd_config_bg_scan_complete_handler\n", pavo_ndis_status_name(nstatus));
        if (pcontext != nullptr) pavo_wfd_store(pcontext->discover_timeout_ms, 0);
        pavo_ndis_complete_pending_oid(ppavo, nstatus);
        return CORA_STATUS_SUCCESS;
    }
    pavo_priv* ppriv = pavo_get_priv(ppavo, WFD_DEVICE_SLOT);
    cora_status mode_status = CORA_STATUS_FAILURE;
    if (ppriv == nullptr) {
        PAVO_LOG_E("Failed to obtain ppriv\n");
    } else {
        // The find mode's completion is wfd_discover_request_complete_handler, which arms the
        // timer and completes the OID. This handler completes the OID only when that mode request
        // is not accepted.
        mode_status = pavo_set_wfd_mode(ppriv, PAVO_WFD_MODE_START_FIND, wfd_discover_request_complete_handler, nullptr);
        if (!pending_or_done(mode_status)) PAVO_LOG_E("Failed to set Find Mode\n");
    }
    // Covers both a missing device interface (mode_status still FAILURE) and a refused mode
    // request. In both cases the OID completes with NDIS_STATUS_FAILURE.
    if (!pending_or_done(mode_status)) {
        if (pcontext != nullptr) pavo_wfd_store(pcontext->discover_timeout_ms, 0);
        pavo_ndis_complete_pending_oid(ppavo, NDIS_STATUS_FAILURE);
    }
    return CORA_STATUS_SUCCESS;
}

// The discover timer's callback (DISPATCH), a filter match (main process) or a cancel (OID context).
void pavo_wfd_discover_timeout(PVOID context) {
    // The timer context is the adapter itself, and the cancel path passes ppriv->phandle to match.
    auto* ppavo = static_cast<pavo_adapter*>(context);
    pavo_wfd_context* pcontext = wfd_context(ppavo, true);
    pavo_priv* ppriv = pavo_get_priv(ppavo, WFD_DEVICE_SLOT);
    if (ppriv == nullptr) PAVO_LOG_E("Cannot get ppriv.  Returning cstatus= %s...\n", pavo_cora_status_name(CORA_STATUS_FAILURE));
    if (pcontext != nullptr && ppriv != nullptr) {
        // The time-out is cleared before anything else, so the discovery no longer reads as
        // pending while its end is being reported.
        pavo_wfd_store(pcontext->discover_timeout_ms, 0);
        // A find phase is left with the stop-find mode. A queued stop reports the end through
        // pavo_wfd_stop_find_complete with the core's status; any other result falls through to a
        // direct success indication.
        if (pavo_wfd_load(pcontext->discover_type) == PAVO_WFD_DISCOVER_FIND) {
            const cora_status cstatus =
                pavo_set_wfd_mode(ppriv, PAVO_WFD_MODE_STOP_FIND, pavo_wfd_stop_find_complete, nullptr);
            if (cstatus == CORA_STATUS_PENDING) return;
            if (cstatus != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("Failed to stop find phase, cstatus= %s...\n", pavo_cora_status_name(cstatus));
            }
        } else if (pavo_wfd_load(pcontext->discover_type) == PAVO_WFD_DISCOVER_COMBO ||
                   pavo_wfd_load(pcontext->discover_type) == PAVO_WFD_DISCOVER_SCAN) {
            // After a combo or plain scan, listen is restored from the MIB. Mode 2 maps to
            // PAVO_WFD_MODE_LISTEN_HIGH and any other value of 1 or more to
            // PAVO_WFD_MODE_LISTEN_AUTO.
            ULONG listen_mode = 0;
            const cora_status cstatus = MIB::get_dot11_wfd_listen_mode(ppavo, &listen_mode, pavo_port_of(ppriv));
            if (cstatus != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("Failed to get listen mode to MIB.  Returning cstatus= %s\n",
                           pavo_cora_status_name(cstatus));
            } else if (listen_mode >= 1) {
                const USHORT mode = listen_mode == 2 ? PAVO_WFD_MODE_LISTEN_HIGH : PAVO_WFD_MODE_LISTEN_AUTO;
                // Only a queued listen request defers the indication to its completion. Zero
                // listen mode, a failed MIB read or an unqueued request indicate the end directly
                // below.
                if (pavo_set_wfd_mode(ppriv, mode, pavo_wfd_stop_find_complete, nullptr) == CORA_STATUS_PENDING) return;
            }
        }
    } else if (pcontext != nullptr) {
        pavo_wfd_store(pcontext->discover_timeout_ms, 0);
    }
    // Every path that did not return early reports the discovery's end here with success,
    // including the social scan and a missing device interface.
    const cora_status cstatus = pavo_ndis_indicate_wfd_discover_complete(ppavo, CORA_STATUS_SUCCESS);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to Indicate wfd_discover_complete, cstatus= %s...\n", pavo_cora_status_name(cstatus));
    }
}

// Passes the core's status of the stop-find or listen request through as the discovery's
// completion status.
cora_status pavo_wfd_stop_find_complete(pavo_adapter* ppavo, ULONG, cora_status cstatus, PVOID, ULONG, PVOID) {
    return pavo_ndis_indicate_wfd_discover_complete(ppavo, cstatus);
}

cora_status pavo_wfd_cancel_discover(pavo_priv* ppriv) {
    if (ppriv == nullptr) {
        PAVO_LOG_E("Invalid Parameter\n");
        return CORA_STATUS_INVAL;
    }
    pavo_wfd_context* pcontext = wfd_context(ppriv->phandle);
    if (pcontext == nullptr) return CORA_STATUS_EMPTY;
    // The time-out path runs synchronously only when pavo_timer_stop reports success; then the
    // discovery ends as if its timer had fired. Any other stop status is returned as it stands and
    // nothing is indicated.
    const cora_status cstatus = pavo_timer_stop(pcontext->discover_timer);
    if (cstatus == CORA_STATUS_SUCCESS) {
        PAVO_LOG_I(" Cancelled Discover Complete Timer \n");
        pavo_wfd_discover_timeout(ppriv->phandle);
    }
    return cstatus;
}

cora_status pavo_wfd_init_p2p_interfaces(pavo_adapter* ppavo, pavo_ioctl_completion callback, PVOID context) {
    // Walks every interface the driver mode row lists. The result stays CORA_STATUS_FAILURE when
    // none is Wi-Fi Direct.
    if (ppavo == nullptr || ppavo->drv_mode_row == nullptr) return CORA_STATUS_FAILURE;
    const ULONG count = ppavo->drv_mode_row->num_interfaces;
    cora_status result = CORA_STATUS_FAILURE;
    for (ULONG i = 0; i < count; ++i) {
        pavo_priv* ppriv = pavo_get_priv_by_bss_index(ppavo, i);
        // Interfaces of other BSS types, and empty slots, are skipped.
        if (ppriv == nullptr || ppriv->bss_type != PAVO_BSS_TYPE_WFD) continue;
        const cora_status ie_status = pavo_wfd_init_p2p_ie(ppriv);
        if (!pending_or_done(ie_status)) {
            PAVO_LOG_E("Init P2P mgmt IE failed.  Returning status: %s\n", pavo_cora_status_name(ie_status));
            return ie_status;
        }
        // The caller's callback and context go only with the mode request of the interface at the
        // final index. When that interface is not Wi-Fi Direct, no request carries them.
        const bool last = i == count - 1;
        result = pavo_set_wfd_mode(ppriv, PAVO_WFD_MODE_DEVICE, last ? callback : nullptr, last ? context : nullptr);
        if (!pending_or_done(result)) {
            PAVO_LOG_E("Failed to set configured-disabled Mode in FW\n");
            return result;
        }
    }
    // Returns the status of the last device-mode request issued. The first refusal of an element
    // or mode request returns at once and leaves later interfaces unconfigured.
    return result;
}

void pavo_wfd_build_channel_list(UCHAR op_class, UCHAR channel, pavo_wfd_params* plist) {
    cora_p2p_channel_entry* pentry = nullptr;
    // Clamps a count beyond the array to the array size so the search below stays inside
    // channel_entries.
    const ULONG used = plist->channel_entry_count < CORA_P2P_CHANNEL_ENTRIES ? plist->channel_entry_count
                                                                             : CORA_P2P_CHANNEL_ENTRIES;
    // Finds the entry of this operating class. Without a break the last match wins, which matters
    // only if two entries share a class.
    for (ULONG i = 0; i < used; ++i)
        if (plist->channel_entries[i].op_class == op_class) pentry = &plist->channel_entries[i];
    // A full entry drops the channel with a log line and adds nothing.
    if (pentry != nullptr && pentry->count >= CORA_P2P_CHANNELS_PER_ENTRY) {
        PAVO_LOG_E("Channel List limit reached. Can't add channel: %d for class : %d\n", channel, op_class);
        return;
    }
    // A class with no entry opens the next free one, unless all CORA_P2P_CHANNEL_ENTRIES are
    // taken, and raises channel_entry_count by one.
    if (pentry == nullptr) {
        if (used >= CORA_P2P_CHANNEL_ENTRIES) {
            PAVO_LOG_E("List Entry limit reached. Can't add New channel list entry for class : %d\n", op_class);
            return;
        }
        pentry = &plist->channel_entries[used];
        pentry->op_class = op_class;
        pentry->count = 0;
        plist->channel_entry_count = static_cast<UCHAR>(used + 1);
    }
    // Example: class 81 holding channels 1 and 6 receives channel 11 and ends with count 3. A new
    // class then opens entry 1 with that single channel.
    pentry->channels[pentry->count++] = channel;
    PAVO_LOG_I("Operating Class Class: %d P2P Channel: %d\n", op_class, channel);
}

cora_status pavo_wfd_init_p2p_ie(pavo_priv* ppriv) {
    if (ppriv == nullptr) return CORA_STATUS_INVAL;
    pavo_adapter* ppavo = ppriv->phandle;
    pavo_wfd_params* pparams = nullptr;
    // Allocated zeroed, so every group not marked present below goes to the core as absent.
    cora_status cstatus = pavo_alloc_memory(sizeof(*pparams), &pparams, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    pavo_wfd_params& p = *pparams;
    p.go_intent_present = 1;
    p.go_intent = DEFAULT_GO_INTENT;
    p.ext_listen_present = 1;
    p.ext_listen_period = DEFAULT_EXT_LISTEN_PERIOD;
    p.ext_listen_interval = DEFAULT_EXT_LISTEN_INTERVAL;
    p.config_timeout_present = 1;
    p.go_config_timeout = DEFAULT_GO_CONFIG_TIMEOUT;
    p.client_config_timeout = DEFAULT_CLIENT_CONFIG_TIMEOUT;
    p.manageability_present = 1;
    p.device_cap_present = 1;
    // Only device-capability indices 2 and 5 are set; the other four stay zero.
    p.device_cap[2] = 1;  // concurrent operation
    p.device_cap[5] = 1;  // invitation procedure
    p.group_cap_present = 1;
    // Group-capability index 2 carries the value 4; the other indices stay zero.
    p.group_cap[2] = 4;  // group limit
    // Its status is not checked; on failure the device address keeps whatever the call left, zeros
    // from the allocation at least.
    pavo_wfd_get_device_address(ppavo, p.info_device_address);
    p.config_methods = DEFAULT_CONFIG_METHODS;
    p.primary_type.category = 1;
    __builtin_memcpy(p.primary_type.oui, PRIMARY_OUI, sizeof PRIMARY_OUI);
    p.primary_type.sub_category = 1;
    p.name_length = sizeof DEFAULT_NAME;
    __builtin_memcpy(p.name, DEFAULT_NAME, sizeof DEFAULT_NAME);
    p.group_bssid_present = 1;
    // The group BSSID, the group device address, the interface addresses and the device id all
    // start out as the adapter's current MAC.
    __builtin_memcpy(p.group_bssid, ppavo->current_mac, 6);
    p.group_id_present = 1;
    __builtin_memcpy(p.group_device_address, ppavo->current_mac, 6);
    p.group_ssid_length = sizeof DEFAULT_GROUP_SSID;
    __builtin_memcpy(p.group_ssid, DEFAULT_GROUP_SSID, sizeof DEFAULT_GROUP_SSID);
    p.interface_present = 1;
    __builtin_memcpy(p.interface_device_address, ppavo->current_mac, 6);
    p.interface_count = 1;
    __builtin_memcpy(p.interface_address, ppavo->current_mac, 6);
    __builtin_memcpy(p.device_id, ppavo->current_mac, 6);

    // Starts zeroed and is written only by pavo_get_region. The last country a lookup leaves here
    // fills the listen, operating and channel-list country fields below.
    UCHAR country[3] = {};
    PVOID pregion = nullptr;
    const UCHAR masks[] = {BAND_MASK_24, BAND_MASK_5};
    // Each band is looked up on its own. A failed band is skipped with a log line, so the channel
    // list can end up holding only one band or none.
    for (UCHAR mask : masks) {
        pregion = nullptr;
        if (pavo_get_region(ppriv, mask, country, &pregion) != CORA_STATUS_SUCCESS || pregion == nullptr) {
            PAVO_LOG_E("Failed to fetch channel list of current region\n");
            continue;
        }
        const auto* pchan = static_cast<const region_chan*>(pregion);
        PAVO_LOG_I("Num of cfp: %d\n", pchan->num_cfp);
        for (ULONG i = 0; i < pchan->num_cfp && pchan->cfp != nullptr; ++i) {
            const UCHAR channel = static_cast<UCHAR>(pchan->cfp[i].channel);
            // For the 5 GHz mask, channels 52 through 148 are left out. For example 36 and 149 are
            // kept while 100 is skipped.
            if (mask == BAND_MASK_5 && !(channel < 52 || channel > 148)) continue;
            // Channels that fall in no operating class (class 0) are not added.
            const UCHAR op_class = pavo_wfd_get_operating_class(mask, channel);
            if (op_class != 0) pavo_wfd_build_channel_list(op_class, channel, pparams);
        }
    }
    __builtin_memcpy(p.listen_country, country, 3);
    p.listen_class = DEFAULT_CLASS;
    p.listen_channel = DEFAULT_CHANNEL;
    __builtin_memcpy(p.oper_country, country, 3);
    p.oper_class = DEFAULT_CLASS;
    p.oper_channel = DEFAULT_CHANNEL;
    __builtin_memcpy(p.channel_list_country, country, 3);

    // Sends the whole parameter record to the core. The fields read below, answer and
    // answer_length, are taken from the same buffer after the call.
    cstatus = pavo_get_wfd_p2p_ie_params(ppriv, reinterpret_cast<UCHAR*>(pparams), sizeof(*pparams), nullptr, nullptr);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Failed to retrieve P2P IE buffer.  Returning status: %s\n", pavo_cora_status_name(cstatus));
        pavo_free_memory(pparams);
        return cstatus;
    }
    // The element: vendor id, length, P2P OUI and type, then the attributes the core built.
    const ULONG attributes = p.answer_length;
    // The element's length byte counts the four OUI bytes plus the attributes, so attributes may
    // be at most 251. The whole element, two header bytes more, must also fit
    // PAVO_CUSTOM_IE_MAX_LEN. Example: 40 bytes of attributes give a length byte of 44 and a
    // 46-byte element.
    if (attributes + 4 > 255 || attributes + 6 > PAVO_CUSTOM_IE_MAX_LEN) {
        PAVO_LOG_E("P2P element of %d bytes of attributes does not fit\n", static_cast<int>(attributes));
        pavo_free_memory(pparams);
        return CORA_STATUS_INVALID_LENGTH;
    }
    // The element is built on the stack so that the parameter record can be freed before the
    // custom-element calls.
    UCHAR element[PAVO_CUSTOM_IE_MAX_LEN];
    element[0] = ELEMENT_VENDOR;
    element[1] = static_cast<UCHAR>(4 + attributes);
    __builtin_memcpy(element + 2, P2P_OUI, sizeof P2P_OUI);
    __builtin_memcpy(element + 6, p.answer, attributes);
    const ULONG element_length = 6 + attributes;
    pavo_free_memory(pparams);

    ULONG index = 0;
    // Reserves one custom-element index for all frame masks. When none is free, the element is not
    // set and that status is returned.
    cstatus = pavo_alloc_custom_ie_index(ppavo, ppriv->bss_index, PAVO_IE_MASK_ALL, static_cast<USHORT>(element_length),
                                         element, &index);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Custom IE index to set WFD P2P IE is not available\n");
        return cstatus;
    }
    // A list buffer sized for exactly one entry: the list header, the entry header and the largest
    // element.
    UCHAR list_buffer[PAVO_CUSTOM_IE_HEADER + PAVO_CUSTOM_IE_ENTRY_HEADER + PAVO_CUSTOM_IE_MAX_LEN];
    pavo_custom_ie_list list{list_buffer};
    list.add(index, PAVO_IE_MASK_ALL, element, element_length);
    list.finish();
    // Sent without a completion. A queued status counts as success for
    // pavo_wfd_init_p2p_interfaces.
    cstatus = pavo_set_custom_ie_ioctl(ppriv, list_buffer, list.used, nullptr, nullptr);
    if (!pending_or_done(cstatus)) PAVO_LOG_E("Failed to set P2P mgmt IE.  Returning status: %s\n", pavo_cora_status_name(cstatus));
    return cstatus;
}

cora_status pavo_wfd_restore_device_port(pavo_adapter* ppavo, pavo_ioctl_completion callback, PVOID context) {
    pavo_priv* ppriv = pavo_get_priv(ppavo, WFD_DEVICE_SLOT);
    if (ppriv == nullptr) {
        PAVO_LOG_E("Cannot get ppriv.\tReturning status= %s...\n", pavo_cora_status_name(CORA_STATUS_FAILURE));
        return CORA_STATUS_FAILURE;
    }
    // Port 0 means the device interface has no NDIS port yet. Nothing is restored and the call
    // reports success.
    if (pavo_port_of(ppriv) == 0) {
        PAVO_LOG_E("WFD port is not initialized . Skipping  Returning status= %s\n",
                   pavo_cora_status_name(CORA_STATUS_SUCCESS));
        return CORA_STATUS_SUCCESS;
    }
    // A failure to set the elements is only logged; the capabilities are configured anyway.
    cora_status cstatus = pavo_wfd_set_mgmt_ie(ppavo, pavo_port_of(ppriv), nullptr);
    if (!pending_or_done(cstatus)) {
        PAVO_LOG_E("Failed to set WFD custom Mgmt IE.  Returning status= %s\n", pavo_cora_status_name(cstatus));
    }
    // Only the capabilities request carries the caller's completion, and its status is the one
    // returned.
    cstatus = pavo_wfd_config_capabilities(ppriv, callback, context);
    if (!pending_or_done(cstatus)) {
        PAVO_LOG_E("Failed to cfg basic p2p params for device port.  Returning status= %s\n",
                   pavo_cora_status_name(cstatus));
    }
    return cstatus;
}

// Runs in the OID context (additional-IE OID, port stop, restore).
cora_status pavo_wfd_set_mgmt_ie(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_ioctl_completion callback) {
    // Only a port whose interface is Wi-Fi Direct is served: a missing interface returns
    // CORA_STATUS_INVAL and another BSS type returns CORA_STATUS_NOSUPPORT.
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr) return CORA_STATUS_INVAL;
    if (ppriv->bss_type != PAVO_BSS_TYPE_WFD) return CORA_STATUS_NOSUPPORT;
    UCHAR* pbuffer = nullptr;
    // Layout: the custom-element list area, then three element stores of PAVO_CUSTOM_IE_MAX_LEN
    // bytes, one per MIB source in the order of sources.
    cora_status cstatus = pavo_alloc_memory(PAVO_CUSTOM_IE_LIST_SIZE + 3 * PAVO_CUSTOM_IE_MAX_LEN, &pbuffer, TRUE,
                                            PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate memory for Mgmt ie.  Returning status= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    UCHAR* pstore = pbuffer + PAVO_CUSTOM_IE_LIST_SIZE;
    pavo_custom_ie_list list{pbuffer};
    struct source {
        cora_status (*get)(pavo_adapter*, pavo_mib_ies*, NDIS_PORT_NUMBER);
        USHORT mask;
    };
    const source sources[] = {
        {MIB::get_dot11_wfd_beacon_ies, PAVO_IE_MASK_BEACON},
        {MIB::get_dot11_wfd_probe_response_ies, PAVO_IE_MASK_PROBE_RESPONSE},
        {MIB::get_dot11_wfd_probe_request_ies, PAVO_IE_MASK_PROBE_REQUEST},
    };
    // A nonempty MIB element is stored under a new index for its mask. An empty one frees its
    // mask's index if it had one and adds an empty entry so that the element is cleared.
    for (const source& s : sources) {
        pavo_mib_ies ies{pstore, PAVO_CUSTOM_IE_MAX_LEN};
        const cora_status got = s.get(ppavo, &ies, port);
        // A CORA_STATUS_NOMEM read keeps its reported length, so it takes the nonempty branch.
        // There it stops the loop, as a failed index allocation or an over-long element does.
        const ULONG length = got == CORA_STATUS_SUCCESS ? ies.length : (got == CORA_STATUS_NOMEM ? ies.length : 0);
        ULONG index = 0;
        if (length != 0) {
            // Stopping leaves later masks untouched, but the entries already added are still sent
            // below.
            if (length > PAVO_CUSTOM_IE_MAX_LEN || got != CORA_STATUS_SUCCESS ||
                pavo_alloc_custom_ie_index(ppavo, ppriv->bss_index, s.mask, static_cast<USHORT>(length), pstore,
                                           &index) != CORA_STATUS_SUCCESS) {
                PAVO_LOG_E("Custom IE index to set WFD %d mask is not available\n", s.mask);
                break;
            }
            list.add(index, s.mask, pstore, length);
        } else if (free_custom_ie_index(ppavo, ppriv->bss_index, s.mask, &index) == CORA_STATUS_SUCCESS) {
            list.add(index, s.mask, nullptr, 0);
        }
        // Advances to the next fixed store whether or not this one was used, so each source keeps
        // its own store.
        pstore += PAVO_CUSTOM_IE_MAX_LEN;
    }
    cstatus = CORA_STATUS_SUCCESS;
    // With no entry added, no request is sent and the call reports success without invoking the
    // callback.
    if (list.entries != 0) {
        list.finish();
        cstatus = pavo_set_custom_ie_ioctl(ppriv, pbuffer, list.used, callback, nullptr);
    }
    // The buffer is freed as soon as the ioctl call returns, queued or not.
    pavo_free_memory(pbuffer);
    return cstatus;
}

cora_status pavo_wfd_set_wps_ie(pavo_priv* ppriv, UCHAR enabled) {
    if (ppriv == nullptr) return CORA_STATUS_INVAL;
    pavo_adapter* ppavo = ppriv->phandle;
    pavo_wfd_context* pcontext = wfd_context(ppavo);
    if (pcontext == nullptr) return CORA_STATUS_EMPTY;
    // The profile's WPS flag is written before anything else, even when a later step fails.
    pcontext->profile.wps_enabled = enabled;
    // Disabling only clears the flag; the elements already set are left in place.
    if (enabled == 0) return CORA_STATUS_SUCCESS;
    // Read with no room; only the reported lengths are used, to see which of the two element sets
    // the OS has configured.
    pavo_mib_ies beacon{nullptr, 0};
    pavo_mib_ies response{nullptr, 0};
    MIB::get_dot11_wfd_beacon_ies(ppavo, &beacon, pavo_port_of(ppriv));
    MIB::get_dot11_wfd_probe_response_ies(ppavo, &response, pavo_port_of(ppriv));
    // When the OS has set both beacon and probe-response elements, no element is added.
    if (beacon.length != 0 && response.length != 0) return CORA_STATUS_SUCCESS;
    UCHAR* pbuffer = nullptr;
    cora_status cstatus = pavo_alloc_memory(PAVO_CUSTOM_IE_LIST_SIZE, &pbuffer, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate memory for custome_ie. Returning status= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    pavo_custom_ie_list list{pbuffer};
    struct target {
        bool empty;
        USHORT mask;
        const char* set_text;
        const char* full_text;
    };
    const target targets[] = {
        {beacon.length == 0, PAVO_IE_MASK_BEACON, "Setting unconfigured WPS ie for beacon \n",
         "Custom IE index to set WFD Beacon WPS IE is not available\n"},
        {response.length == 0, PAVO_IE_MASK_PROBE_RESPONSE, "Setting unconfigured WPS ie for Prb Response \n",
         "Custom IE index to set WFD Probe Response WPS IE is not available\n"},
    };
    // Each empty mask gets the PAVO_UNCONFIGURED_WPS_IE element under a new index. The first
    // unavailable index returns its status, and nothing is sent then.
    for (const target& t : targets) {
        if (!t.empty) continue;
        PAVO_LOG_I("%s", t.set_text);
        ULONG index = 0;
        cstatus = pavo_alloc_custom_ie_index(ppavo, ppriv->bss_index, t.mask, sizeof PAVO_UNCONFIGURED_WPS_IE,
                                             PAVO_UNCONFIGURED_WPS_IE, &index);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("%s", t.full_text);
            pavo_free_memory(pbuffer);
            return cstatus;
        }
        list.add(index, t.mask, PAVO_UNCONFIGURED_WPS_IE, sizeof PAVO_UNCONFIGURED_WPS_IE);
    }
    list.finish();
    // oid_generic_complete_handler is the completion of this request.
    cstatus = pavo_set_custom_ie_ioctl(ppriv, pbuffer, list.used, oid_generic_complete_handler, nullptr);
    pavo_free_memory(pbuffer);
    return cstatus;
}

cora_status pavo_wfd_config_capabilities(pavo_priv* ppriv, pavo_ioctl_completion callback, PVOID context) {
    if (ppriv == nullptr) return CORA_STATUS_INVAL;
    pavo_adapter* ppavo = ppriv->phandle;
    const NDIS_PORT_NUMBER port = pavo_port_of(ppriv);
    pavo_wfd_context* pcontext = wfd_context(ppavo);
    if (pcontext == nullptr) return CORA_STATUS_EMPTY;
    UCHAR device[6] = {};
    UCHAR group[5] = {};
    ULONG max_group_limit = 0;
    cora_status cstatus = pavo_wfd_read_capabilities(ppavo, port, device, group, &max_group_limit);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    PAVO_LOG_I("Set DevCap: service discovery enabled mib: %d\n", device[0]);
    PAVO_LOG_I("Set DevCap: client discoverability enabled mib: %d\n", device[1]);
    PAVO_LOG_I("Set DevCap: concurrent oper supported mib: %d\n", device[2]);
    PAVO_LOG_I("Set DevCap: infra mgmt enabled mib: %d\n", device[3]);
    PAVO_LOG_I("Set DevCap: device limit reached mib: %d\n", device[4]);
    PAVO_LOG_I("Set DevCap: invitation procedure enabled mib: %d\n", device[5]);
    PAVO_LOG_I("Set GoCap: persistent group enabled mib: %d\n", group[0]);
    PAVO_LOG_I("Set GoCap: intra bss distribution supported mib: %d\n", group[1]);
    PAVO_LOG_I("Set GoCap: cross conn supported mib: %d\n", group[2]);
    PAVO_LOG_I("Set GoCap: persistent reconnect supported mib: %d\n", group[3]);
    PAVO_LOG_I("Set GoCap: group formation enabled mib: %d\n", group[4]);
    PAVO_LOG_I("Set GoCap: max group limit mib: %d\n", static_cast<int>(max_group_limit));
    pavo_wfd_params* pparams = nullptr;
    cstatus = pavo_alloc_memory(sizeof(*pparams), &pparams, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    pavo_wfd_params& p = *pparams;
    p.device_cap_present = 1;
    __builtin_memcpy(p.device_cap, device, 6);
    p.group_cap_present = 1;
    // Group-capability index 0 reflects whether the port's group owner is active at this moment,
    // not a MIB flag.
    p.group_cap[0] = pavo_wfd_is_go_active(ppavo, port) ? 1 : 0;
    p.group_cap[1] = group[0];
    // Index 2 is set when the MIB's group limit reads 0 and cleared for any other limit. Indices 3
    // to 6 take the remaining four group flags, so the five MIB group flags fill indices 1, 3, 4,
    // 5 and 6.
    p.group_cap[2] = max_group_limit == 0 ? 1 : 0;
    p.group_cap[3] = group[1];
    p.group_cap[4] = group[2];
    p.group_cap[5] = group[3];
    p.group_cap[6] = group[4];
    // Both the device-information group and the device address come from the context's
    // device_info.
    pavo_wfd_fill_device_info(pparams, pcontext->device_info);
    p.device_address_present = 1;
    __builtin_memcpy(p.device_address, pcontext->device_info.device_address, 6);
    // Only PAVO_WFD_CONFIG_RECORD_SIZE bytes of the parameter record are passed. The record is
    // freed right after the call returns.
    cstatus = pavo_set_wfd_config_params(ppriv, pparams, PAVO_WFD_CONFIG_RECORD_SIZE, callback, context);
    if (!pending_or_done(cstatus)) {
        PAVO_LOG_E("Failed to Configure WFD params for GO: %s\n", pavo_cora_status_name(cstatus));
    }
    pavo_free_memory(pparams);
    return cstatus;
}

// --- the seven senders ---------------------------------------------------------------------------------------------

cora_status pavo_wfd_send_go_neg_request(pavo_adapter* ppavo, const void* prequest, ULONG length,
                                         NDIS_PORT_NUMBER port) {
    // The length must cover the fixed parameter structure before any field is read. The element
    // block is checked separately against the same length in copy_ies.
    if (prequest == nullptr || length < sizeof(DOT11_SEND_GO_NEGOTIATION_REQUEST_PARAMETERS)) return CORA_STATUS_INVAL;
    const auto& r = *static_cast<const DOT11_SEND_GO_NEGOTIATION_REQUEST_PARAMETERS*>(prequest);
    // The OS's dialog token is stored in the context and written into the frame.
    action_sender sender(ppavo, CORA_P2P_GO_NEG_REQUEST, r.DialogToken);
    if (sender.cstatus != CORA_STATUS_SUCCESS) return sender.cstatus;
    pavo_wfd_action_frame& f = *sender.pframe;
    __builtin_memcpy(f.peer_address, r.PeerDeviceAddress, 6);
    // The OS send time-out is truncated to 16 bits.
    f.send_timeout = static_cast<USHORT>(r.uSendTimeout);
    f.go_intent = r.GroupOwnerIntent;
    f.go_config_timeout = r.MinimumConfigTimeout.GOTimeout;
    f.client_config_timeout = r.MinimumConfigTimeout.ClientTimeout;
    __builtin_memcpy(f.intended_interface_address, r.IntendedInterfaceAddress, 6);
    f.group_capability = r.GroupCapability;
    // The device-capability flags come from the port's MIB rather than the request, and a failed
    // read ends the send.
    cora_status cstatus = read_device_capability(ppavo, port, f.device_cap);
    // Each step runs only while the previous one succeeded; the first failure is returned and no
    // frame goes out.
    if (cstatus == CORA_STATUS_SUCCESS) cstatus = copy_ies(&f, prequest, length, r.uIEsOffset, r.uIEsLength);
    return cstatus == CORA_STATUS_SUCCESS ? sender.send() : cstatus;
}

cora_status pavo_wfd_send_go_neg_response(pavo_adapter* ppavo, const void* prequest, ULONG length,
                                          NDIS_PORT_NUMBER port) {
    if (prequest == nullptr || length < sizeof(DOT11_SEND_GO_NEGOTIATION_RESPONSE_PARAMETERS)) {
        return CORA_STATUS_INVAL;
    }
    const auto& r = *static_cast<const DOT11_SEND_GO_NEGOTIATION_RESPONSE_PARAMETERS*>(prequest);
    action_sender sender(ppavo, CORA_P2P_GO_NEG_RESPONSE, r.DialogToken);
    if (sender.cstatus != CORA_STATUS_SUCCESS) return sender.cstatus;
    pavo_wfd_action_frame& f = *sender.pframe;
    __builtin_memcpy(f.peer_address, r.PeerDeviceAddress, 6);
    f.send_timeout = static_cast<USHORT>(r.uSendTimeout);
    f.status = r.Status;
    f.go_intent = r.GroupOwnerIntent;
    f.go_config_timeout = r.MinimumConfigTimeout.GOTimeout;
    f.client_config_timeout = r.MinimumConfigTimeout.ClientTimeout;
    __builtin_memcpy(f.intended_interface_address, r.IntendedInterfaceAddress, 6);
    f.group_capability = r.GroupCapability;
    cora_status cstatus = read_device_capability(ppavo, port, f.device_cap);
    // The group ID is copied only when the OS marks it used, and an over-long group SSID ends the
    // send.
    if (cstatus == CORA_STATUS_SUCCESS && r.bUseGroupID != 0) cstatus = copy_group_id(&f, r.GroupID);
    if (cstatus == CORA_STATUS_SUCCESS) cstatus = copy_ies(&f, prequest, length, r.uIEsOffset, r.uIEsLength);
    return cstatus == CORA_STATUS_SUCCESS ? sender.send() : cstatus;
}

cora_status pavo_wfd_send_go_neg_confirmation(pavo_adapter* ppavo, const void* prequest, ULONG length,
                                              NDIS_PORT_NUMBER port) {
    if (prequest == nullptr || length < sizeof(DOT11_SEND_GO_NEGOTIATION_CONFIRMATION_PARAMETERS)) {
        return CORA_STATUS_INVAL;
    }
    const auto& r = *static_cast<const DOT11_SEND_GO_NEGOTIATION_CONFIRMATION_PARAMETERS*>(prequest);
    action_sender sender(ppavo, CORA_P2P_GO_NEG_CONFIRM, r.DialogToken);
    if (sender.cstatus != CORA_STATUS_SUCCESS) return sender.cstatus;
    pavo_wfd_action_frame& f = *sender.pframe;
    __builtin_memcpy(f.peer_address, r.PeerDeviceAddress, 6);
    f.send_timeout = static_cast<USHORT>(r.uSendTimeout);
    f.status = r.Status;
    f.group_capability = r.GroupCapability;
    cora_status cstatus = read_device_capability(ppavo, port, f.device_cap);
    if (cstatus == CORA_STATUS_SUCCESS && r.bUseGroupID != 0) cstatus = copy_group_id(&f, r.GroupID);
    if (cstatus == CORA_STATUS_SUCCESS) cstatus = copy_ies(&f, prequest, length, r.uIEsOffset, r.uIEsLength);
    return cstatus == CORA_STATUS_SUCCESS ? sender.send() : cstatus;
}

cora_status pavo_wfd_send_invitation_request(pavo_adapter* ppavo, const void* prequest, ULONG length) {
    if (prequest == nullptr || length < sizeof(DOT11_SEND_INVITATION_REQUEST_PARAMETERS)) return CORA_STATUS_INVAL;
    const auto& r = *static_cast<const DOT11_SEND_INVITATION_REQUEST_PARAMETERS*>(prequest);
    action_sender sender(ppavo, CORA_P2P_INVITATION_REQUEST, r.DialogToken);
    if (sender.cstatus != CORA_STATUS_SUCCESS) return sender.cstatus;
    pavo_wfd_action_frame& f = *sender.pframe;
    __builtin_memcpy(f.peer_address, r.PeerDeviceAddress, 6);
    f.send_timeout = static_cast<USHORT>(r.uSendTimeout);
    f.go_config_timeout = r.MinimumConfigTimeout.GOTimeout;
    f.client_config_timeout = r.MinimumConfigTimeout.ClientTimeout;
    // Only the lowest bit of the OS invitation flags is kept.
    f.invitation_flags = static_cast<UCHAR>(r.InvitationFlags & 0x01);
    if (r.bUseGroupBSSID != 0) __builtin_memcpy(f.group_bssid, r.GroupBSSID, 6);
    if (r.bUseSpecifiedOperatingChannel != 0) copy_channel(&f, r.OperatingChannel);
    // The invitation request always copies the group ID; it has no use flag to test.
    cora_status cstatus = copy_group_id(&f, r.GroupID);
    if (cstatus == CORA_STATUS_SUCCESS) cstatus = copy_ies(&f, prequest, length, r.uIEsOffset, r.uIEsLength);
    return cstatus == CORA_STATUS_SUCCESS ? sender.send() : cstatus;
}

cora_status pavo_wfd_send_invitation_response(pavo_adapter* ppavo, const void* prequest, ULONG length) {
    if (prequest == nullptr || length < sizeof(DOT11_SEND_INVITATION_RESPONSE_PARAMETERS)) return CORA_STATUS_INVAL;
    const auto& r = *static_cast<const DOT11_SEND_INVITATION_RESPONSE_PARAMETERS*>(prequest);
    action_sender sender(ppavo, CORA_P2P_INVITATION_RESPONSE, r.DialogToken);
    if (sender.cstatus != CORA_STATUS_SUCCESS) return sender.cstatus;
    pavo_wfd_action_frame& f = *sender.pframe;
    __builtin_memcpy(f.peer_address, r.ReceiverDeviceAddress, 6);
    f.send_timeout = static_cast<USHORT>(r.uSendTimeout);
    f.status = r.Status;
    f.go_config_timeout = r.MinimumConfigTimeout.GOTimeout;
    f.client_config_timeout = r.MinimumConfigTimeout.ClientTimeout;
    if (r.bUseGroupBSSID != 0) __builtin_memcpy(f.group_bssid, r.GroupBSSID, 6);
    if (r.bUseSpecifiedOperatingChannel != 0) copy_channel(&f, r.OperatingChannel);
    // The invitation response carries no device capability and no group ID; only the OS elements
    // can still fail it.
    const cora_status cstatus = copy_ies(&f, prequest, length, r.uIEsOffset, r.uIEsLength);
    return cstatus == CORA_STATUS_SUCCESS ? sender.send() : cstatus;
}

cora_status pavo_wfd_send_provision_discovery_request(pavo_adapter* ppavo, const void* prequest, ULONG length,
                                                      NDIS_PORT_NUMBER port) {
    if (prequest == nullptr || length < sizeof(DOT11_SEND_PROVISION_DISCOVERY_REQUEST_PARAMETERS)) {
        return CORA_STATUS_INVAL;
    }
    const auto& r = *static_cast<const DOT11_SEND_PROVISION_DISCOVERY_REQUEST_PARAMETERS*>(prequest);
    action_sender sender(ppavo, CORA_P2P_PROV_DISC_REQUEST, r.DialogToken);
    if (sender.cstatus != CORA_STATUS_SUCCESS) return sender.cstatus;
    pavo_wfd_action_frame& f = *sender.pframe;
    __builtin_memcpy(f.peer_address, r.PeerDeviceAddress, 6);
    PAVO_LOG_I("PeerDeviceAddress: 0x%x:0x%x:0x%x:0x%x:0x%x:0x%x\n", r.PeerDeviceAddress[0], r.PeerDeviceAddress[1],
               r.PeerDeviceAddress[2], r.PeerDeviceAddress[3], r.PeerDeviceAddress[4], r.PeerDeviceAddress[5]);
    f.send_timeout = static_cast<USHORT>(r.uSendTimeout);
    f.group_capability = r.GroupCapability;
    // The request's device capability is read from the port's MIB, as in the negotiation senders.
    cora_status cstatus = read_device_capability(ppavo, port, f.device_cap);
    if (cstatus == CORA_STATUS_SUCCESS && r.bUseGroupID != 0) {
        const UCHAR* a = r.GroupID.DeviceAddress;
        PAVO_LOG_I("Group device address: 0x%x:0x%x:0x%x:0x%x:0x%x:0x%x\n", a[0], a[1], a[2], a[3], a[4], a[5]);
        cstatus = copy_group_id(&f, r.GroupID);
    }
    if (cstatus == CORA_STATUS_SUCCESS) cstatus = copy_ies(&f, prequest, length, r.uIEsOffset, r.uIEsLength);
    return cstatus == CORA_STATUS_SUCCESS ? sender.send() : cstatus;
}

cora_status pavo_wfd_send_provision_discovery_response(pavo_adapter* ppavo, const void* prequest, ULONG length) {
    if (prequest == nullptr || length < sizeof(DOT11_SEND_PROVISION_DISCOVERY_RESPONSE_PARAMETERS)) {
        return CORA_STATUS_INVAL;
    }
    const auto& r = *static_cast<const DOT11_SEND_PROVISION_DISCOVERY_RESPONSE_PARAMETERS*>(prequest);
    action_sender sender(ppavo, CORA_P2P_PROV_DISC_RESPONSE, r.DialogToken);
    if (sender.cstatus != CORA_STATUS_SUCCESS) return sender.cstatus;
    pavo_wfd_action_frame& f = *sender.pframe;
    __builtin_memcpy(f.peer_address, r.ReceiverDeviceAddress, 6);
    f.send_timeout = static_cast<USHORT>(r.uSendTimeout);
    // The provision-discovery response carries only the receiver address, the time-out, the token
    // and the OS elements.
    const cora_status cstatus = copy_ies(&f, prequest, length, r.uIEsOffset, r.uIEsLength);
    return cstatus == CORA_STATUS_SUCCESS ? sender.send() : cstatus;
}

// --- invitation memory ---------------------------------------------------------------------------------------------

// Runs in the main process. The peer's elements are walked within their length only.
cora_status pavo_wfd_save_invitation_params(pavo_adapter* ppavo, const UCHAR* pies, ULONG ie_length) {
    if (pies == nullptr || ie_length == 0) {
        PAVO_LOG_E("Invalid parameter passed\n");
        return CORA_STATUS_FAILURE;
    }
    pavo_priv* ppriv = pavo_get_priv(ppavo, WFD_DEVICE_SLOT);
    if (ppriv == nullptr || ppriv->bss_type != PAVO_BSS_TYPE_WFD) {
        PAVO_LOG_E("Failed to get ppriv by bss type CORA_BSS_TYPE_WFD\n");
        return CORA_STATUS_FAILURE;
    }
    pavo_wfd_context* pcontext = wfd_context(ppavo);
    if (pcontext == nullptr) return CORA_STATUS_EMPTY;
    cora_status cstatus = CORA_STATUS_FAILURE;
    ULONG at = 0;
    // Each pass needs at least six bytes left: the id, the length and the four OUI bytes. Example:
    // 20 bytes with a first element of length 8 move at to 10, and the 10 remaining bytes allow
    // another pass.
    while (ie_length - at >= 6) {
        const UCHAR id = pies[at];
        const ULONG element_length = pies[at + 1];
        // The subtraction cannot wrap, since the loop test guarantees at least six bytes remain
        // past at.
        if (element_length > ie_length - at - 2) break;  // the element runs past the frame
        const UCHAR* pelement = pies + at;
        at += 2 + element_length;
        // at has already moved past this element, so a skipped element costs nothing more. Vendor
        // elements shorter than the OUI are skipped.
        if (id != ELEMENT_VENDOR || element_length < sizeof P2P_OUI) continue;
        bool p2p = true;
        // Only vendor elements that begin with P2P_OUI are parsed.
        for (ULONG i = 0; i < sizeof P2P_OUI; ++i) p2p = p2p && pelement[2 + i] == P2P_OUI[i];
        if (!p2p) continue;
        UCHAR device[6] = {};
        UCHAR bssid[6] = {};
        UCHAR channel = 0;
        // Passes the whole element, header included. A parse failure moves on to the next P2P
        // element.
        cstatus = pavo_get_go_op_params(ppriv, pelement, 2 + element_length, device, bssid, &channel);
        if (cstatus != CORA_STATUS_SUCCESS) continue;
        __builtin_memcpy(pcontext->invite_device_address, device, 6);
        __builtin_memcpy(pcontext->invite_group_bssid, bssid, 6);
        pcontext->invite_operating_channel = channel;
        // The first P2P element that parses is saved and ends the walk. The device address, group
        // BSSID and channel are overwritten together.
        break;
    }
    // CORA_STATUS_FAILURE when no P2P element parsed, otherwise the parser's success.
    return cstatus;
}

cora_status pavo_wfd_get_go_op_channel_for_device(pavo_adapter* ppavo, const UCHAR* pdevice_address, UCHAR* pchannel) {
    if (pdevice_address == nullptr || pchannel == nullptr) return CORA_STATUS_INVAL;
    pavo_wfd_context* pcontext = wfd_context(ppavo);
    if (pcontext == nullptr) return CORA_STATUS_EMPTY;
    bool same = true;
    // Compares the caller's device address with the address saved from the last invitation.
    for (ULONG i = 0; i < 6; ++i) same = same && pdevice_address[i] == pcontext->invite_device_address[i];
    // On a match the saved channel is written. Otherwise *pchannel is left as the caller set it,
    // and success is still returned.
    if (same) {
        PAVO_LOG_E("We found the matching device ID, so return the Go operating channel for that device ID\n");
        *pchannel = pcontext->invite_operating_channel;
    }
    // The saved invitation is cleared after every lookup, matched or not, so each save answers one
    // lookup at most.
    for (ULONG i = 0; i < 6; ++i) {
        pcontext->invite_device_address[i] = 0;
        pcontext->invite_group_bssid[i] = 0;
    }
    pcontext->invite_operating_channel = 0;
    return CORA_STATUS_SUCCESS;
}
