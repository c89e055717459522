// pavo_mib: the per-interface attribute blocks, their table-driven access, defaults, IE holders and the PHY list.
#include "control/pavo_mib.h"

#include <cstddef>

#include "control/pavo_api.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_log.h"
#include "frame/pavo_main.h"
#include "frame/pavo_memory.h"

namespace {

// Holds one set of IEs. A null pbuffer with length 0 means empty. pbuffer comes from
// pavo_realloc_memory in pavo_mib_store_ies and is released there when an empty record is stored,
// or in pavo_mib_free_block when the block goes.
struct pavo_mib_ie_holder {
    PVOID pbuffer;
    ULONG length;
};

// One block per interface; the order follows the attribute ids, with the holders and the PHY list between them.
struct pavo_mib_attr_block {
    ULONG desired_bss_type;
    pavo_mib_auth_algo_list auth_algo_list;
    pavo_mib_cipher_algo_list unicast_cipher_algo_list;
    pavo_mib_cipher_algo_list multicast_cipher_algo_list;
    // Index into phy_attr_list: pavo_mib_current_phy picks the record by this value and rejects it
    // when it reaches the list's count.
    ULONG current_phy_id;
    // Has no row in the attribute table. The PHY functions below reach it directly through the
    // port's block.
    pavo_mib_phy_list phy_attr_list;
    ULONG power_save_level;
    UCHAR media_streaming_enabled;
    pavo_mib_ssid_list desired_ssid_list;
    pavo_mib_mac_list desired_bssid_list;
    UCHAR hidden_network_enabled;
    USHORT hardware_phy_state;
    UCHAR exclude_unencrypted;
    pavo_mib_privacy_exemptions privacy_exemption_list;
    UCHAR unicast_use_group_enabled;
    ULONG cipher_default_key_id;
    pavo_mib_ie_holder assoc_request_ies;
    // Written only when set_dot11_assoc_request_ies stores a non-empty IE set. Clearing the IEs
    // leaves the last BSSID in place.
    UCHAR assoc_request_bssid[6];
    pavo_mib_ie_holder beacon_ies;
    pavo_mib_ie_holder probe_response_ies;
    ULONG beacon_period;
    ULONG dtim_period;
    ULONG current_channel;
    ULONG current_frequency;
    ULONG frag_threshold;
    ULONG rts_threshold;
    ULONG auto_config;
    UCHAR ibss_join_only;
    pavo_mib_ie_holder ibss_ies;
    pavo_mib_mac_list excluded_mac_list;
    pavo_mib_phy_id_list desired_phy_list;
    pavo_mib_offload_entry arp_offload;
    pavo_mib_ns_offload ns_offload;
    pavo_mib_rekey_offload rsn_rekey_offload;
    ULONG unreachable_detection_threshold;
    UCHAR wps_enabled;
    UCHAR auto_power_mgmt_enabled;
    UCHAR nlo_enabled;
    UCHAR nlo_config_state;
    // Has a table row (id 57), but the nlo_offload_list accessors copy it directly through the
    // interface's block instead.
    UCHAR nlo_offload_list[PAVO_MIB_NLO_LIST_SIZE];
    pavo_mib_pmkid_list pmkid_list;
    pavo_mib_obss_scan_params obss_scan_params;
    // Read by get_dot11_wol_state, which reports 1 for any non-zero bitmap.
    ULONG wol_pattern_bitmap;
    UCHAR wol_hw_supported;
    UCHAR wol_sw_supported;
    UCHAR wfd_service_discovery_enabled;
    UCHAR wfd_client_discoverability_enabled;
    UCHAR wfd_concurrent_oper_supported;
    UCHAR wfd_infra_mgmt_enabled;
    UCHAR wfd_device_limit_reached;
    UCHAR wfd_invitation_procedure_enabled;
    ULONG wfd_device_capability;
    UCHAR wfd_persistent_group_enabled;
    UCHAR wfd_intra_bss_distribution_supported;
    UCHAR wfd_cross_conn_supported;
    UCHAR wfd_persistent_reconnect_supported;
    UCHAR wfd_group_formation_enabled;
    ULONG wfd_max_group_limit;
    UCHAR wfd_in_group_formation;
    pavo_mib_ie_holder wfd_beacon_ies;
    pavo_mib_ie_holder wfd_probe_response_ies;  // kept by the wfd_probe_request accessors (see the header)
    pavo_mib_ie_holder wfd_probe_request_ies;
    pavo_mib_group_id wfd_desired_group_id;
    ULONG wfd_listen_mode;
    ULONG reserved_54;
    ULONG wapi_mode;
};

// The module record: one block pointer per interface slot.
struct pavo_mib_module {
    // Indexed like ppavo->priv. Each block is also published as that interface's pmib, which is
    // what the accessors use. This array is what pavo_mib_discard walks to release them.
    pavo_mib_attr_block* blocks[PAVO_MAX_PRIV];
};

// One table row: the attribute id, the field's byte offset within pavo_mib_attr_block, and its
// width (sizeof the field). A width of 0 marks an empty row that pavo_mib_find never matches.
struct pavo_mib_attr {
    ULONG id;
    ULONG offset;
    ULONG width;
};

// Builds a row from a field name, so offset and width always follow the struct's layout.
#define PAVO_MIB_ROW(field, id) \
    { id, static_cast<ULONG>(offsetof(pavo_mib_attr_block, field)), sizeof(pavo_mib_attr_block::field) }
// Adapts a (name, id, type) entry of the attribute lists to a row. The trailing comma lets
// consecutive expansions form initializer items; the type is not used.
#define PAVO_MIB_TYPED_ROW(name, id, type) PAVO_MIB_ROW(name, id),

// The attribute table: every id but the holders and the PHY list, then two empty rows.
constexpr pavo_mib_attr pavo_mib_attr_table[] = {
    PAVO_MIB_SCALARS(PAVO_MIB_TYPED_ROW) PAVO_MIB_RECORDS(PAVO_MIB_TYPED_ROW)
    PAVO_MIB_ROW(wol_hw_supported, 36),
    PAVO_MIB_ROW(wol_sw_supported, 37),
    PAVO_MIB_ROW(wfd_device_capability, 44),
    PAVO_MIB_ROW(reserved_54, 54),
    PAVO_MIB_ROW(nlo_config_state, 56),
    PAVO_MIB_ROW(nlo_offload_list, 57),
    {0, 0, 0},
    {0, 0, 0},
};
#undef PAVO_MIB_TYPED_ROW
#undef PAVO_MIB_ROW
// The row count is fixed: adding or removing an entry in PAVO_MIB_SCALARS or PAVO_MIB_RECORDS, or
// an explicit row, must also change this figure.
static_assert(sizeof(pavo_mib_attr_table) / sizeof(pavo_mib_attr_table[0]) == 59);

// Looks the MIB module record up by its module id. *ppmodule is left untouched when the lookup
// fails, and the lookup's status is passed on.
cora_status pavo_mib_module_of(pavo_adapter* ppavo, pavo_mib_module** ppmodule) {
    PVOID pmodule = nullptr;
    const cora_status cstatus = pavo_get_module_handle(ppavo, PAVO_MODULE_ID_MIB, &pmodule);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get MIB module handle.  Returning status= %s\n", pavo_cora_status_name(cstatus));
        return cstatus;
    }
    *ppmodule = static_cast<pavo_mib_module*>(pmodule);
    return CORA_STATUS_SUCCESS;
}

// The port's block: CORA_STATUS_FAILURE for an unknown port or one whose interface has none.
cora_status pavo_mib_block_of(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_mib_attr_block** ppblock) {
    // The module handle is checked first, so a closed or never-opened module fails with the handle
    // lookup's status before any port is examined.
    pavo_mib_module* pmodule = nullptr;
    const cora_status cstatus = pavo_mib_module_of(ppavo, &pmodule);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr || ppriv->pmib == nullptr) {
        PAVO_LOG_E("Cannot get priv for corresponding ndis_port: %d\n", static_cast<int>(port));
        return CORA_STATUS_FAILURE;
    }
    *ppblock = static_cast<pavo_mib_attr_block*>(ppriv->pmib);
    return CORA_STATUS_SUCCESS;
}

// Linear search over the table. The width test keeps the two empty rows (id 0, width 0) from
// answering a lookup of id 0.
const pavo_mib_attr* pavo_mib_find(ULONG id) {
    for (const pavo_mib_attr& attr : pavo_mib_attr_table) {
        if (attr.width != 0 && attr.id == id) return &attr;
    }
    return nullptr;
}

// The checks shared by get and set; *pattr is null for an id without an attribute.
cora_status pavo_mib_locate(pavo_adapter* ppavo, ULONG id, ULONG length, NDIS_PORT_NUMBER port,
                            pavo_mib_attr_block** ppblock, const pavo_mib_attr** pattr) {
    // Order of checks: the port's block, then the id, then the length. An unknown port fails
    // before an unknown id is reported.
    const cora_status cstatus = pavo_mib_block_of(ppavo, port, ppblock);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    *pattr = pavo_mib_find(id);
    if (*pattr == nullptr) {
        // Nothing is copied: the caller must not take its buffer for the attribute's value.
        PAVO_LOG_E("MIB attribute %d unknown\n", static_cast<int>(id));
        return CORA_STATUS_NOSUPPORT;
    }
    // A length shorter than the width passes and moves only a prefix of the field. For example,
    // reading a 4-byte attribute with length 2 copies its first 2 bytes; asking for 5 bytes gives
    // CORA_STATUS_INVALID_LENGTH.
    if (length == 0) return CORA_STATUS_INVAL;
    if (length > (*pattr)->width) {
        PAVO_LOG_E("MIB attribute %d holds %d bytes, not %d\n", static_cast<int>(id), static_cast<int>((*pattr)->width),
                   static_cast<int>(length));
        return CORA_STATUS_INVALID_LENGTH;
    }
    return CORA_STATUS_SUCCESS;
}

}  // namespace

cora_status pavo_mib_get(pavo_adapter* ppavo, ULONG id, PVOID poutput, ULONG length, NDIS_PORT_NUMBER port) {
    if (poutput == nullptr) {
        PAVO_ASSERT_TEXT(false, "poutput");
        PAVO_LOG_E("Invalid return pointer on MIB get request.  Returning status= %s\n",
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    pavo_mib_attr_block* pblock = nullptr;
    const pavo_mib_attr* pattr = nullptr;
    const cora_status cstatus = pavo_mib_locate(ppavo, id, length, port, &pblock, &pattr);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // The source is the block's start plus the row's offset. The result is whatever pavo_memmove
    // returns for the copy.
    return pavo_memmove(poutput, reinterpret_cast<const UCHAR*>(pblock) + pattr->offset, length);
}

cora_status pavo_mib_set(pavo_adapter* ppavo, ULONG id, const void* pinput, ULONG length, NDIS_PORT_NUMBER port) {
    if (pinput == nullptr) {
        PAVO_ASSERT_TEXT(false, "pinput");
        PAVO_LOG_E("Invalid input pointer on MIB set request. Returning status= %s\n",
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    pavo_mib_attr_block* pblock = nullptr;
    const pavo_mib_attr* pattr = nullptr;
    const cora_status cstatus = pavo_mib_locate(ppavo, id, length, port, &pblock, &pattr);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // Writes `length` bytes at the field's offset. With a shorter length, the rest of the field
    // keeps its old bytes.
    return pavo_memmove(reinterpret_cast<UCHAR*>(pblock) + pattr->offset, pinput, length);
}

// --- typed accessors -------------------------------------------------------------------------------------------------

namespace {
// A scalar attribute stored at its own width.
template <typename T>
cora_status pavo_mib_set_as(pavo_adapter* ppavo, ULONG id, ULONG value, NDIS_PORT_NUMBER port) {
    // The value is narrowed to the attribute's type before storing. A UCHAR attribute given 0x1FF
    // stores 0xFF, because static_cast keeps only the low byte.
    const T stored = static_cast<T>(value);
    return pavo_mib_set(ppavo, id, &stored, sizeof(stored), port);
}
}  // namespace

namespace MIB {

// Generates a getter and a setter for each scalar attribute. The getter asks for sizeof(type)
// bytes, which pavo_mib_locate refuses when it exceeds the field's width. The setter narrows the
// ULONG argument through pavo_mib_set_as.
#define PAVO_MIB_DEFINE_SCALAR(name, id, type)                                                       \
    cora_status get_dot11_##name(pavo_adapter* ppavo, type* poutput, NDIS_PORT_NUMBER port) {        \
        return pavo_mib_get(ppavo, id, poutput, sizeof(type), port);                                 \
    }                                                                                                \
    cora_status set_dot11_##name(pavo_adapter* ppavo, ULONG value, NDIS_PORT_NUMBER port) {          \
        return pavo_mib_set_as<type>(ppavo, id, value, port);                                        \
    }
// Record attributes get only a generated getter. Their setters are defined one by one below,
// because some need extra work beyond the copy.
#define PAVO_MIB_DEFINE_RECORD(name, id, type)                                                       \
    cora_status get_dot11_##name(pavo_adapter* ppavo, type* poutput, NDIS_PORT_NUMBER port) {        \
        return pavo_mib_get(ppavo, id, poutput, sizeof(type), port);                                 \
    }
// Instantiates the accessors for every entry of the two attribute lists. The lists carry the
// names, ids and types.
PAVO_MIB_SCALARS(PAVO_MIB_DEFINE_SCALAR)
PAVO_MIB_RECORDS(PAVO_MIB_DEFINE_RECORD)
#undef PAVO_MIB_DEFINE_SCALAR
#undef PAVO_MIB_DEFINE_RECORD

#define PAVO_MIB_PLAIN_RECORD_SETTER(name, id, type)                                                 \
    cora_status set_dot11_##name(pavo_adapter* ppavo, type value, NDIS_PORT_NUMBER port) {           \
        return pavo_mib_set(ppavo, id, &value, sizeof(type), port);                                  \
    }
PAVO_MIB_PLAIN_RECORD_SETTER(auth_algo_list, 1, pavo_mib_auth_algo_list)
PAVO_MIB_PLAIN_RECORD_SETTER(unicast_cipher_algo_list, 2, pavo_mib_cipher_algo_list)
PAVO_MIB_PLAIN_RECORD_SETTER(multicast_cipher_algo_list, 3, pavo_mib_cipher_algo_list)
PAVO_MIB_PLAIN_RECORD_SETTER(desired_ssid_list, 7, pavo_mib_ssid_list)
PAVO_MIB_PLAIN_RECORD_SETTER(desired_bssid_list, 8, pavo_mib_mac_list)
PAVO_MIB_PLAIN_RECORD_SETTER(excluded_mac_list, 23, pavo_mib_mac_list)
PAVO_MIB_PLAIN_RECORD_SETTER(desired_phy_list, 24, pavo_mib_phy_id_list)
PAVO_MIB_PLAIN_RECORD_SETTER(arp_offload, 25, pavo_mib_offload_entry)
PAVO_MIB_PLAIN_RECORD_SETTER(ns_offload, 26, pavo_mib_ns_offload)
PAVO_MIB_PLAIN_RECORD_SETTER(pmkid_list, 31, pavo_mib_pmkid_list)
PAVO_MIB_PLAIN_RECORD_SETTER(obss_scan_params, 32, pavo_mib_obss_scan_params)
PAVO_MIB_PLAIN_RECORD_SETTER(wfd_desired_group_id, 52, pavo_mib_group_id)
#undef PAVO_MIB_PLAIN_RECORD_SETTER

cora_status set_dot11_ns_offlaod(pavo_adapter* ppavo, pavo_mib_ns_offload value, NDIS_PORT_NUMBER port) {
    // Forwards to set_dot11_ns_offload with the same arguments.
    return set_dot11_ns_offload(ppavo, value, port);
}

cora_status set_dot11_privacy_exemption_list(pavo_adapter* ppavo, pavo_mib_privacy_exemptions value,
                                             NDIS_PORT_NUMBER port) {
    // The adapter is notified only after the store succeeds, so a failed set produces no event.
    const cora_status cstatus = pavo_mib_set(ppavo, 12, &value, sizeof(value), port);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // Value-initialised so every event field other than the ones set below is zero.
    pavo_adapter_event event{};
    event.type = PAVO_ADAPTER_EVENT_PRIVACY_EXEMPTIONS;
    event.ndis_port = port;
    // Copies sizeof(value.bytes) bytes into the event's privacy_exemptions field.
    __builtin_memcpy(event.value.privacy_exemptions, value.bytes, sizeof(value.bytes));
    pavo_adapter_notify(ppavo, &event);
    return CORA_STATUS_SUCCESS;
}

cora_status set_dot11_rsn_rekey_offload(pavo_adapter* ppavo, pavo_mib_rekey_offload value, NDIS_PORT_NUMBER port) {
    // Forces the first byte of the record to 1 before it is stored. The caller's record is
    // untouched because it is passed by value.
    value.bytes[0] = 1;
    return pavo_mib_set(ppavo, 27, &value, sizeof(value), port);
}

namespace {
// The single entry of both default cipher lists below.
constexpr ULONG PAVO_MIB_CIPHER_CCMP = 5;
}

cora_status set_dot11_unicast_cipher_algo_list_default(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    // A list with count 1 whose one entry is PAVO_MIB_CIPHER_CCMP. It is stored through the
    // ordinary record setter, so the same length checks apply.
    return set_dot11_unicast_cipher_algo_list(ppavo, pavo_mib_cipher_algo_list{1, {PAVO_MIB_CIPHER_CCMP}}, port);
}

cora_status set_dot11_multicast_cipher_algo_list_default(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    return set_dot11_multicast_cipher_algo_list(ppavo, pavo_mib_cipher_algo_list{1, {PAVO_MIB_CIPHER_CCMP}}, port);
}

cora_status set_dot11_wfd_device_capability(pavo_adapter* ppavo, ULONG value, NDIS_PORT_NUMBER port) {
    // Stored at full ULONG width, unlike the two wake-on-WLAN flags below, which keep only the low
    // byte of the value.
    return pavo_mib_set_as<ULONG>(ppavo, 44, value, port);
}

cora_status set_dot11_wol_hw_supported(pavo_adapter* ppavo, ULONG value, NDIS_PORT_NUMBER port) {
    return pavo_mib_set_as<UCHAR>(ppavo, 36, value, port);
}

cora_status set_dot11_wol_sw_supported(pavo_adapter* ppavo, ULONG value, NDIS_PORT_NUMBER port) {
    return pavo_mib_set_as<UCHAR>(ppavo, 37, value, port);
}

cora_status set_dot11_nlo_config_state(pavo_adapter* ppavo, ULONG value, NDIS_PORT_NUMBER port) {
    // Narrowed to one byte like the other UCHAR attributes, so only the low byte of the value is
    // kept.
    return pavo_mib_set_as<UCHAR>(ppavo, 56, value, port);
}

// Reduces the wake-on-WLAN pattern bitmap to a flag.
cora_status get_dot11_wol_state(pavo_adapter* ppavo, UCHAR* pstate, NDIS_PORT_NUMBER port) {
    if (pstate == nullptr) return CORA_STATUS_INVAL;
    ULONG bitmap = 0;
    const cora_status cstatus = get_dot11_wol_pattern_bitmap(ppavo, &bitmap, port);
    *pstate = cstatus == CORA_STATUS_SUCCESS && bitmap != 0 ? 1 : 0;
    return cstatus;
}

cora_status get_dot11_wol_supported(pavo_adapter* ppavo, UCHAR* psupported, NDIS_PORT_NUMBER port) {
    // *psupported is cleared before any read, so every failure path leaves it 0.
    if (psupported == nullptr) return CORA_STATUS_INVAL;
    UCHAR hw = 0;
    UCHAR sw = 0;
    *psupported = 0;
    // Short-circuit: the software flag is not read when the hardware read fails. Either failure is
    // reported as CORA_STATUS_NOSUPPORT rather than the read's own status.
    if (pavo_mib_get(ppavo, 36, &hw, sizeof(hw), port) != CORA_STATUS_SUCCESS ||
        pavo_mib_get(ppavo, 37, &sw, sizeof(sw), port) != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot read the wake-on-WLAN support of the port\n");
        return CORA_STATUS_NOSUPPORT;
    }
    *psupported = hw == 1 && sw == 1 ? 1 : 0;
    return CORA_STATUS_SUCCESS;
}

namespace {
// Zero-fills the first entry whose offload id word equals the id and writes the attribute back.
cora_status pavo_mib_remove_offload(pavo_adapter* ppavo, ULONG id, ULONG entries, ULONG offload_id,
                                    NDIS_PORT_NUMBER port, const char* assertion) {
    // The attribute is handled as an array of `entries` fixed-size entries. For example, the NS
    // offload uses 2 entries, so size is twice PAVO_MIB_OFFLOAD_ENTRY_SIZE. pavo_mib_locate
    // rejects the read if that exceeds the field's width.
    const ULONG size = entries * PAVO_MIB_OFFLOAD_ENTRY_SIZE;
    UCHAR* ptemp = nullptr;
    // A zeroed scratch copy of the attribute is edited, then written back whole.
    cora_status cstatus = pavo_alloc_memory(size, &ptemp, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_ASSERT_TEXT(false, assertion);
        return cstatus;
    }
    cstatus = pavo_mib_get(ppavo, id, ptemp, size, port);
    if (cstatus == CORA_STATUS_SUCCESS) {
        // Preset to failure, so an id found in no entry returns CORA_STATUS_FAILURE and the
        // attribute is never rewritten.
        cstatus = CORA_STATUS_FAILURE;
        for (ULONG i = 0; i < entries; ++i) {
            UCHAR* pentry = ptemp + i * PAVO_MIB_OFFLOAD_ENTRY_SIZE;
            ULONG entry_id = 0;
            // The entry's id word is copied out rather than read in place, because its offset
            // within the byte buffer need not be aligned.
            __builtin_memcpy(&entry_id, pentry + PAVO_MIB_OFFLOAD_ID_OFFSET, sizeof(entry_id));
            if (entry_id != offload_id) continue;
            // Only the first matching entry is cleared; a second entry with the same id stays.
            __builtin_memset(pentry, 0, PAVO_MIB_OFFLOAD_ENTRY_SIZE);
            cstatus = pavo_mib_set(ppavo, id, ptemp, size, port);
            break;
        }
    }
    // The scratch buffer is freed on every path after a successful allocation, including failed
    // reads and writes.
    pavo_free_memory(ptemp);
    return cstatus;
}
}  // namespace

cora_status remove_dot11_ns_offload(pavo_adapter* ppavo, ULONG offload_id, NDIS_PORT_NUMBER port) {
    // Attribute 26 (ns_offload) is treated as two entries.
    return pavo_mib_remove_offload(ppavo, 26, 2, offload_id, port, "pns_offload");
}

cora_status remove_dot11_arp_offload(pavo_adapter* ppavo, ULONG offload_id, NDIS_PORT_NUMBER port) {
    // Attribute 25 (arp_offload) holds a single entry.
    return pavo_mib_remove_offload(ppavo, 25, 1, offload_id, port, "parp_offload");
}

cora_status get_dot11_nlo_offload_list(pavo_adapter* ppavo, UCHAR* plist, NDIS_PORT_NUMBER port) {
    // Unlike the table-driven accessors, this does not look up the module handle. It needs only
    // the port's interface and its block pointer.
    if (ppavo == nullptr || plist == nullptr) return CORA_STATUS_INVAL;
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr || ppriv->pmib == nullptr) return CORA_STATUS_FAILURE;
    // Always copies exactly PAVO_MIB_NLO_LIST_SIZE bytes; the caller's buffer must hold that many.
    __builtin_memcpy(plist, static_cast<pavo_mib_attr_block*>(ppriv->pmib)->nlo_offload_list, PAVO_MIB_NLO_LIST_SIZE);
    return CORA_STATUS_SUCCESS;
}

cora_status set_dot11_nlo_offload_list(pavo_adapter* ppavo, const UCHAR* plist, NDIS_PORT_NUMBER port) {
    if (ppavo == nullptr || plist == nullptr) return CORA_STATUS_INVAL;
    pavo_priv* ppriv = pavo_get_priv_by_port(ppavo, port);
    if (ppriv == nullptr || ppriv->pmib == nullptr) return CORA_STATUS_FAILURE;
    // Overwrites the whole list with PAVO_MIB_NLO_LIST_SIZE bytes from plist. No partial update is
    // possible.
    __builtin_memcpy(static_cast<pavo_mib_attr_block*>(ppriv->pmib)->nlo_offload_list, plist, PAVO_MIB_NLO_LIST_SIZE);
    return CORA_STATUS_SUCCESS;
}

}  // namespace MIB

// --- IE holders --------------------------------------------------------------------------------------------------------

namespace {

using pavo_mib_holder_of = pavo_mib_ie_holder* (*)(pavo_mib_attr_block* pblock);

// Stores (or, for an empty record, frees) a holder's IEs; the old IEs stay when the resize fails.
cora_status pavo_mib_store_ies(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, PVOID pbuffer, ULONG length,
                               pavo_mib_holder_of holder_of, const char* what, pavo_mib_attr_block** ppblock) {
    // holder_of picks which of the block's holders to work on, so one routine serves every IE
    // attribute.
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    pavo_mib_attr_block* pblock = nullptr;
    const cora_status cstatus = pavo_mib_block_of(ppavo, port, &pblock);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // The block is handed back before the empty-record branch, so callers get it for both stores
    // and clears.
    if (ppblock != nullptr) *ppblock = pblock;
    pavo_mib_ie_holder* pholder = holder_of(pblock);
    // A null buffer or zero length clears the holder: its memory is freed and it is reset to
    // {null, 0}. This is how the defaults empty every holder.
    if (pbuffer == nullptr || length == 0) {
        if (pholder->pbuffer != nullptr) pavo_free_memory(pholder->pbuffer);
        *pholder = pavo_mib_ie_holder{};
        return CORA_STATUS_SUCCESS;
    }
    // The reallocation works on a local copy of the pointer. The holder is updated only after it
    // succeeds, so a failure keeps the old IEs and their length.
    PVOID pstore = pholder->pbuffer;
    const cora_status resized = pavo_realloc_memory(length, &pstore, TRUE);
    if (resized != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot realloc memory to store a new set of %s. Returning cstatus = %s\n", what,
                   pavo_cora_status_name(resized));
        return resized;
    }
    // Copies exactly `length` bytes from the caller into the holder's own buffer.
    __builtin_memcpy(pstore, pbuffer, length);
    pholder->pbuffer = pstore;
    pholder->length = length;
    return CORA_STATUS_SUCCESS;
}

// Copies a holder's IEs out; a missing or short buffer learns the size with CORA_STATUS_NOMEM.
cora_status pavo_mib_load_ies(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, PVOID pbuffer, ULONG* plength,
                              pavo_mib_holder_of holder_of, pavo_mib_attr_block** ppblock) {
    // plength is both the caller's capacity on entry and the stored size on return.
    if (ppavo == nullptr || plength == nullptr) {
        PAVO_LOG_E("Invalid input parameter.  Returning cstatus= %s\n", pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    pavo_mib_attr_block* pblock = nullptr;
    const cora_status cstatus = pavo_mib_block_of(ppavo, port, &pblock);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    if (ppblock != nullptr) *ppblock = pblock;
    const pavo_mib_ie_holder* pholder = holder_of(pblock);
    // Size query: for a holder of 40 bytes and a caller offering 32, *plength becomes 40 and
    // CORA_STATUS_NOMEM is returned with nothing copied. A null buffer always takes this path.
    if (pbuffer == nullptr || *plength < pholder->length) {
        *plength = pholder->length;
        return CORA_STATUS_NOMEM;
    }
    // An empty holder has a null pointer, so the copy is skipped and the call succeeds with
    // *plength 0.
    if (pholder->length != 0) __builtin_memcpy(pbuffer, pholder->pbuffer, pholder->length);
    *plength = pholder->length;
    return CORA_STATUS_SUCCESS;
}

}  // namespace

namespace MIB {

cora_status set_dot11_assoc_request_ies(pavo_adapter* ppavo, const pavo_mib_assoc_ies* pies, NDIS_PORT_NUMBER port) {
    // A null record is refused. An empty record (null buffer or zero length) instead clears the
    // stored IEs.
    if (pies == nullptr) return CORA_STATUS_INVAL;
    pavo_mib_attr_block* pblock = nullptr;
    const cora_status cstatus = pavo_mib_store_ies(
        ppavo, port, pies->pbuffer, pies->length, [](pavo_mib_attr_block* p) { return &p->assoc_request_ies; },
        "Assoc Request IEs", &pblock);
    // The BSSID follows the IEs only when non-empty IEs were stored.
    if (cstatus == CORA_STATUS_SUCCESS && pies->pbuffer != nullptr && pies->length != 0) {
        __builtin_memcpy(pblock->assoc_request_bssid, pies->bssid, sizeof(pies->bssid));
    }
    return cstatus;
}

// The caller's length field is used in place as the capacity and is overwritten with the stored
// size.
cora_status get_dot11_assoc_request_ies(pavo_adapter* ppavo, pavo_mib_assoc_ies* pies, NDIS_PORT_NUMBER port) {
    if (pies == nullptr) {
        PAVO_LOG_E("Invalid input parameter.  Returning cstatus= %s\n", pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    pavo_mib_attr_block* pblock = nullptr;
    const cora_status cstatus = pavo_mib_load_ies(
        ppavo, port, pies->pbuffer, &pies->length, [](pavo_mib_attr_block* p) { return &p->assoc_request_ies; },
        &pblock);
    // The BSSID is returned only on success, so a size query that ends in CORA_STATUS_NOMEM leaves
    // the caller's BSSID as it was.
    if (cstatus == CORA_STATUS_SUCCESS) {
        __builtin_memcpy(pies->bssid, pblock->assoc_request_bssid, sizeof(pies->bssid));
    }
    return cstatus;
}

// Generates a set/get pair over one holder. The capture-less lambdas convert to
// pavo_mib_holder_of, and `text` names the IEs in the realloc failure log.
#define PAVO_MIB_DEFINE_IES(name, field, text)                                                              \
    cora_status set_dot11_##name(pavo_adapter* ppavo, const pavo_mib_ies* pies, NDIS_PORT_NUMBER port) {    \
        if (pies == nullptr) return CORA_STATUS_INVAL;                                                      \
        return pavo_mib_store_ies(ppavo, port, pies->pbuffer, pies->length,                                 \
                                  [](pavo_mib_attr_block* p) { return &p->field; }, text, nullptr);         \
    }                                                                                                       \
    cora_status get_dot11_##name(pavo_adapter* ppavo, pavo_mib_ies* pies, NDIS_PORT_NUMBER port) {          \
        if (pies == nullptr) {                                                                              \
            PAVO_LOG_E("Invalid input parameter.  Returning cstatus= %s\n",                                 \
                       pavo_cora_status_name(CORA_STATUS_INVAL));                                           \
            return CORA_STATUS_INVAL;                                                                       \
        }                                                                                                   \
        return pavo_mib_load_ies(ppavo, port, pies->pbuffer, &pies->length,                                 \
                                 [](pavo_mib_attr_block* p) { return &p->field; }, nullptr);                \
    }
// Each line instantiates an accessor pair from the accessor name, the holder field and the log
// text.
PAVO_MIB_DEFINE_IES(beacon_ies, beacon_ies, "Beacon IEs")
PAVO_MIB_DEFINE_IES(probe_response_ies, probe_response_ies, "Probe Response IEs")
PAVO_MIB_DEFINE_IES(wfd_beacon_ies, wfd_beacon_ies, "Beacon IEs")
// The probe-request accessors keep the probe-response holder and the reverse, as the OID handlers expect.
PAVO_MIB_DEFINE_IES(wfd_probe_request_ies, wfd_probe_response_ies, "Probe Response IEs")
PAVO_MIB_DEFINE_IES(wfd_probe_response_ies, wfd_probe_request_ies, "Probe Response IEs")
#undef PAVO_MIB_DEFINE_IES

cora_status set_dot11_ibss_ies(pavo_adapter* ppavo, const pavo_mib_ies* pies, NDIS_PORT_NUMBER port) {
    // Same store as the generated IE setters; only the success log is added.
    if (pies == nullptr) return CORA_STATUS_INVAL;
    const cora_status cstatus = pavo_mib_store_ies(ppavo, port, pies->pbuffer, pies->length,
                                                   [](pavo_mib_attr_block* p) { return &p->ibss_ies; }, "IBSS IEs",
                                                   nullptr);
    // The success log is written only when non-empty IEs were stored, not when the holder was
    // cleared.
    if (cstatus == CORA_STATUS_SUCCESS && pies->pbuffer != nullptr && pies->length != 0) {
        PAVO_LOG_I("Successfully Stored vendor specific IBSS IE\n");
    }
    return cstatus;
}

cora_status get_dot11_ibss_ies(pavo_adapter* ppavo, pavo_mib_ies* pies, NDIS_PORT_NUMBER port) {
    if (pies == nullptr) {
        PAVO_LOG_E("Invalid input parameter.  Returning cstatus= %s\n", pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    const cora_status cstatus = pavo_mib_load_ies(ppavo, port, pies->pbuffer, &pies->length,
                                                  [](pavo_mib_attr_block* p) { return &p->ibss_ies; }, nullptr);
    // Logged on success, including an empty holder returned with length 0.
    if (cstatus == CORA_STATUS_SUCCESS) PAVO_LOG_I("Successfully Copied vendor specific IBSS IE\n");
    return cstatus;
}

}  // namespace MIB

// --- open, defaults, close -------------------------------------------------------------------------------------------

namespace {

void pavo_mib_free_block(pavo_mib_attr_block* pblock) {
    // Every IE holder of the block. A new holder field must be added here, or its buffer is never
    // freed.
    pavo_mib_ie_holder* holders[] = {&pblock->assoc_request_ies,  &pblock->beacon_ies,
                                     &pblock->probe_response_ies, &pblock->ibss_ies,
                                     &pblock->wfd_beacon_ies,     &pblock->wfd_probe_response_ies,
                                     &pblock->wfd_probe_request_ies};
    for (pavo_mib_ie_holder* pholder : holders) {
        if (pholder->pbuffer != nullptr) pavo_free_memory(pholder->pbuffer);
    }
    // The block itself is freed last, after the buffers its holders point to.
    pavo_free_memory(pblock);
}

// Releases every block made so far and the module record, and empties the slot.
void pavo_mib_discard(pavo_adapter* ppavo, pavo_mib_module* pmodule) {
    // Walks every slot up to PAVO_MAX_PRIV rather than the interface count, so blocks left by a
    // partly completed open are found as well.
    for (ULONG i = 0; i < PAVO_MAX_PRIV; ++i) {
        if (pmodule->blocks[i] == nullptr) continue;
        pavo_mib_free_block(pmodule->blocks[i]);
        pmodule->blocks[i] = nullptr;
        // The interface's pointer is cleared, so pavo_mib_block_of then fails with
        // CORA_STATUS_FAILURE instead of reaching freed memory.
        if (ppavo->priv[i] != nullptr) ppavo->priv[i]->pmib = nullptr;
    }
    // The handle is emptied before the record is freed, so pavo_mib_module_of no longer hands out
    // the record.
    pavo_set_module_handle(ppavo, PAVO_MODULE_ID_MIB, PAVO_MODULE_HANDLE_EMPTY);
    pavo_free_memory(pmodule);
}

}  // namespace

cora_status pavo_mib_open(pavo_adapter* ppavo) {
    // Builds the module record and one attribute block per interface, then stores three
    // adapter-wide settings. Defaults for the other attributes come from pavo_mib_set_defaults.
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    pavo_mib_module* pmodule = nullptr;
    // Zeroed, so each blocks[] slot starts null and pavo_mib_discard can tell which slots were
    // filled.
    cora_status cstatus = pavo_alloc_memory(sizeof(pavo_mib_module), &pmodule, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot allocate memory for the MIB module handle.  Returning status= %s\n",
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // The handle must be registered before the loop, because pavo_mib_fill_phy_attributes looks
    // the module up through it.
    cstatus = pavo_set_module_handle(ppavo, PAVO_MODULE_ID_MIB, pmodule);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot set module handle for the MIB module handle.  Returning status= %s\n",
                   pavo_cora_status_name(cstatus));
        // The handle was not set, so only the record is freed here rather than going through
        // pavo_mib_discard.
        pavo_free_memory(pmodule);
        return cstatus;
    }
    // Runs over the adapter's interfaces, capped at the slot count. A null interface pointer
    // within that range fails the whole open.
    for (ULONG i = 0; i < ppavo->priv_count && i < PAVO_MAX_PRIV; ++i) {
        pavo_priv* ppriv = ppavo->priv[i];
        if (ppriv == nullptr) {
            cstatus = CORA_STATUS_FAILURE;
            break;
        }
        // Blocks are zeroed at allocation, so every attribute not set later reads as 0 and every
        // holder starts empty.
        cstatus = pavo_alloc_memory(sizeof(pavo_mib_attr_block), &pmodule->blocks[i], TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot allocate memory for the MIB module handle.  Returning status= %s\n",
                       pavo_cora_status_name(cstatus));
            break;
        }
        // Published before the PHY list is filled, because pavo_mib_fill_phy_attributes refuses an
        // interface whose pmib is null.
        ppriv->pmib = pmodule->blocks[i];
        cstatus = pavo_mib_fill_phy_attributes(ppavo, ppriv);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot set default phy_attr_list.  Returning cstatus= %s\n", pavo_cora_status_name(cstatus));
            break;
        }
    }
    if (cstatus == CORA_STATUS_SUCCESS) {
        // These three settings are written only for port 0; other ports keep the zero from
        // allocation.
        cstatus = MIB::set_dot11_auto_power_mgmt_enabled(ppavo, 0, 0);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot set auto power mgmt mode enabled in MIB.  Returning cstatus= %s\n",
                       pavo_cora_status_name(cstatus));
        }
    }
    if (cstatus == CORA_STATUS_SUCCESS) {
        // The adapter's hardware wake-on-WLAN flag, stored as one byte; get_dot11_wol_supported
        // later compares it with 1.
        cstatus = MIB::set_dot11_wol_hw_supported(ppavo, ppavo->hw_wol_supported, 0);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("set_dot11_wol_hw_supported() failed [status= %s]\n", pavo_cora_status_name(cstatus));
        }
    }
    if (cstatus == CORA_STATUS_SUCCESS) {
        // The software side comes from the registry's enable_wow value, stored the same way.
        cstatus = MIB::set_dot11_wol_sw_supported(ppavo, ppavo->reg.enable_wow, 0);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("set_dot11_wol_sw_supported() failed [status= %s]\n", pavo_cora_status_name(cstatus));
        }
    }
    // A failed open leaves nothing behind: the adapter's close finds the slot empty.
    if (cstatus != CORA_STATUS_SUCCESS) pavo_mib_discard(ppavo, pmodule);
    return cstatus;
}

cora_status pavo_mib_close(pavo_adapter* ppavo) {
    // A null adapter is refused before any module lookup.
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    pavo_mib_module* pmodule = nullptr;
    const cora_status cstatus = pavo_mib_module_of(ppavo, &pmodule);
    // When no module is registered, its status is returned and nothing is released.
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    pavo_mib_discard(ppavo, pmodule);
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_mib_start_defaults(pavo_adapter* ppavo) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    // In manufacturing mode no defaults are applied and the call still succeeds.
    if (ppavo->reg.mfg_mode != 0) return CORA_STATUS_SUCCESS;
    static constexpr ULONG kDefaultedTypes[] = {PAVO_BSS_TYPE_STA, PAVO_BSS_TYPE_UAP};
    for (ULONG bss_type : kDefaultedTypes) {
        NDIS_PORT_NUMBER port = 0;
        // A BSS type that has no port on this adapter is skipped, not treated as an error.
        if (pavo_get_port_by_bss_type(ppavo, bss_type, &port) != CORA_STATUS_SUCCESS) continue;
        // The full set of defaults (full = 1) for each port found. The first failure stops the
        // loop and is returned.
        const cora_status cstatus = pavo_mib_set_defaults(ppavo, port, 1);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Unable to set MIB defaults at START Time.  Returning status= %s\n",
                       pavo_cora_status_name(cstatus));
            return cstatus;
        }
    }
    return CORA_STATUS_SUCCESS;
}

namespace {
constexpr ULONG PAVO_MIB_AUTH_RSNA = 5;
constexpr ULONG PAVO_MIB_BSS_INFRASTRUCTURE = 1;
}  // namespace

cora_status pavo_mib_set_defaults(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, UCHAR full) {
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    // Empty records: passed to the IE setters, they free and clear the holders.
    const pavo_mib_ies no_ies{};
    const pavo_mib_assoc_ies no_assoc_ies{};
    // Each step runs only while the ones before it succeeded.
    cora_status cstatus = CORA_STATUS_SUCCESS;
    // Records the step's result and logs it with its message when it failed.
    auto step = [&](cora_status result, const char* failure) {
        cstatus = result;
        if (cstatus != CORA_STATUS_SUCCESS) PAVO_LOG_E("%s.  Returning cstatus= %s\n", failure, pavo_cora_status_name(cstatus));
    };
// Expands to an unbraced if statement, so it must stand as a whole statement. Once cstatus fails,
// every later step is skipped.
#define PAVO_STEP(call, failure) \
    if (cstatus == CORA_STATUS_SUCCESS) step(call, failure)
    PAVO_STEP(MIB::set_dot11_desired_bss_type(ppavo, PAVO_MIB_BSS_INFRASTRUCTURE, port), "Cannot set default desired bss type");
    PAVO_STEP(MIB::set_dot11_power_save_level(ppavo, 0, port), "Cannot set default power save level");
    PAVO_STEP(MIB::set_dot11_hidden_network_enabled(ppavo, 0, port), "Cannot set default hidden network enabled");
    PAVO_STEP(MIB::set_dot11_hardware_phy_state(ppavo, 1, port), "Cannot set default hardware phy state");
    PAVO_STEP(MIB::set_dot11_privacy_exemption_list(ppavo, pavo_mib_privacy_exemptions{}, port),
              "Cannot set default privacy exemption list");
    PAVO_STEP(MIB::set_dot11_ibss_join_only(ppavo, 0, port), "Cannot set default ibss join only");
    PAVO_STEP(MIB::set_dot11_ibss_ies(ppavo, &no_ies, port), "Cannot set default ibss ies");
    // These traffic counters are adapter-wide, not per port. They are reset on each call that gets
    // this far, whichever port it names.
    if (cstatus == CORA_STATUS_SUCCESS) {
        ppavo->tx_ok_count = 0;
        ppavo->tx_failure_count = 0;
        ppavo->rx_ok_count = 0;
        ppavo->rx_error_count = 0;
        ppavo->rx_excluded_unencrypted_count = 0;
    }
    // Always channel 11, not a registry value.
    PAVO_STEP(MIB::set_dot11_current_channel(ppavo, 11, port), "Cannot set default current channel");
    PAVO_STEP(MIB::set_dot11_wps_enabled(ppavo, 0, port), "Cannot set default wps enabled");
    PAVO_STEP(MIB::set_dot11_wfd_in_group_formation(ppavo, 0, port), "Cannot set default wfd in group formation");
    PAVO_STEP(MIB::set_dot11_wfd_beacon_ies(ppavo, &no_ies, port), "Cannot set default wfd beacon ies");
    PAVO_STEP(MIB::set_dot11_wfd_probe_request_ies(ppavo, &no_ies, port), "Cannot set default wfd probe request ies");
    PAVO_STEP(MIB::set_dot11_wfd_probe_response_ies(ppavo, &no_ies, port), "Cannot set default wfd probe response ies");
    // The steps below run only for a full reset; full = 0 sets just the shorter list above.
    if (full != 0) {
        PAVO_STEP(reset_phy_operational_rates(ppavo, port), "Cannot reset phy operational rates");
        PAVO_STEP(MIB::set_dot11_auth_algo_list(ppavo, pavo_mib_auth_algo_list{1, {PAVO_MIB_AUTH_RSNA}}, port),
                  "Cannot set default auth algo list");
        PAVO_STEP(MIB::set_dot11_unicast_cipher_algo_list_default(ppavo, port), "Cannot set default unicast cipher list");
        PAVO_STEP(MIB::set_dot11_multicast_cipher_algo_list_default(ppavo, port),
                  "Cannot set default multicast cipher list");
        // PHY id 0 is the first record built by pavo_mib_fill_phy_attributes, in the order G, B,
        // A, N of the bands supported.
        PAVO_STEP(MIB::set_dot11_current_phy_id(ppavo, 0, port), "Cannot set default current phy id");
        PAVO_STEP(MIB::set_dot11_media_streaming_enabled(ppavo, 0, port), "Cannot set default media streaming");
        PAVO_STEP(MIB::set_dot11_desired_ssid_list(ppavo, pavo_mib_ssid_list{}, port), "Cannot set default desired ssid list");
        // One entry whose six address bytes are all 0xFF, the broadcast address.
        pavo_mib_mac_list broadcast{1, {}};
        __builtin_memset(broadcast.addresses[0], 0xFF, 6);
        PAVO_STEP(MIB::set_dot11_desired_bssid_list(ppavo, broadcast, port), "Cannot set default desired bssid list");
        PAVO_STEP(MIB::set_dot11_pmkid_list(ppavo, pavo_mib_pmkid_list{}, port), "Cannot set default pmkid list");
        PAVO_STEP(MIB::set_dot11_obss_scan_params(ppavo, pavo_mib_obss_scan_params{{20, 10, 300, 200, 20, 5, 25}}, port),
                  "Cannot set default obss scan params");
        PAVO_STEP(MIB::set_dot11_unicast_use_group_enabled(ppavo, 1, port), "Cannot set default unicast use group");
        PAVO_STEP(MIB::set_dot11_cipher_default_key_id(ppavo, 0, port), "Cannot set default cipher default key id");
        PAVO_STEP(MIB::set_dot11_assoc_request_ies(ppavo, &no_assoc_ies, port), "Cannot set default assoc request ies");
        PAVO_STEP(MIB::set_dot11_beacon_ies(ppavo, &no_ies, port), "Cannot set default beacon ies");
        PAVO_STEP(MIB::set_dot11_probe_response_ies(ppavo, &no_ies, port), "Cannot set default probe response ies");
        // The thresholds come from the registry values, so a full reset picks up their current
        // settings.
        PAVO_STEP(MIB::set_dot11_rts_threshold(ppavo, ppavo->reg.rts_thresh, port), "Cannot set default rts threshold");
        PAVO_STEP(MIB::set_dot11_frag_threshold(ppavo, ppavo->reg.frag_thresh, port), "Cannot set default frag threshold");
        PAVO_STEP(MIB::set_dot11_auto_config(ppavo, 3, port), "Cannot set default auto config");
        PAVO_STEP(MIB::set_dot11_excluded_mac_list(ppavo, pavo_mib_mac_list{}, port), "Cannot set default excluded mac list");
        // A list with count 1 holding 0xFFFFFFFF.
        PAVO_STEP(MIB::set_dot11_desired_phy_list(ppavo, pavo_mib_phy_id_list{1, {0xFFFFFFFF}}, port),
                  "Cannot set default desired phy list");
        PAVO_STEP(MIB::set_dot11_unreachable_detection_threshold(ppavo, 2000, port),
                  "Cannot set default unreachable detection threshold");
        // A failure in any earlier step returns here, so the NLO settings are skipped.
        if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
        // The NLO steps only log warnings: their failures never change the returned status.
        cora_status nlo = MIB::set_dot11_nlo_enabled(ppavo, ppavo->nlo_supported, port);
        if (nlo != CORA_STATUS_SUCCESS) PAVO_LOG_W("Cannot set default NLO Mode in the MIB. cstatus= %s\n", pavo_cora_status_name(nlo));
        nlo = MIB::set_dot11_nlo_config_state(ppavo, 0, port);
        if (nlo != CORA_STATUS_SUCCESS) {
            PAVO_LOG_W("Cannot set default NLO Config state in the MIB. cstatus= %s\n", pavo_cora_status_name(nlo));
        }
        static constexpr UCHAR kEmptyNloList[PAVO_MIB_NLO_LIST_SIZE] = {};
        nlo = MIB::set_dot11_nlo_offload_list(ppavo, kEmptyNloList, port);
        if (nlo != CORA_STATUS_SUCCESS) {
            PAVO_LOG_W("Cannot set default NLO Offload List in the MIB. cstatus= %s\n", pavo_cora_status_name(nlo));
        }
    }
#undef PAVO_STEP
    return cstatus;
}

// --- the PHY list ------------------------------------------------------------------------------------------------------

namespace {

// The N row covers both N bits: a band mask with either one set enables an HT PHY.
constexpr ULONG PAVO_BAND_N = PAVO_BAND_GN | PAVO_BAND_AN;
// Capacity of the scratch rate array in pavo_mib_build_data_rate_table; the rates kept are cut at
// PAVO_MIB_MAX_RATES.
constexpr ULONG PAVO_HT_RATES_MAX = 132;

// The PHY list of the port's interface.
cora_status pavo_mib_phys_of(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_mib_phy_list** ppphys) {
    // A null adapter is refused before the block lookup; an unknown port then fails through
    // pavo_mib_block_of.
    if (ppavo == nullptr) return CORA_STATUS_INVAL;
    pavo_mib_attr_block* pblock = nullptr;
    const cora_status cstatus = pavo_mib_block_of(ppavo, port, &pblock);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    *ppphys = &pblock->phy_attr_list;
    return CORA_STATUS_SUCCESS;
}

// The record the current PHY id names; CORA_STATUS_FAILURE when the id is outside the list.
cora_status pavo_mib_current_phy(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_mib_phy_attr** ppphy) {
    ULONG phy_id = 0;
    // The current PHY id is read through the attribute table, then used to index the port's PHY
    // list.
    cora_status cstatus = MIB::get_dot11_current_phy_id(ppavo, &phy_id, port);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    pavo_mib_phy_list* pphys = nullptr;
    cstatus = pavo_mib_phys_of(ppavo, port, &pphys);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // Bounded both by the list's count and by the array size.
    if (phy_id >= pphys->count || phy_id >= PAVO_MIB_MAX_PHYS) return CORA_STATUS_FAILURE;
    *ppphy = &pphys->phys[phy_id];
    return CORA_STATUS_SUCCESS;
}

// One field of the port's current PHY.
template <typename T, typename Field>
cora_status pavo_mib_get_current_phy_field(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, Field pavo_mib_phy_attr::*field,
                                           T* poutput) {
    if (poutput == nullptr) return CORA_STATUS_INVAL;
    pavo_mib_phy_attr* pphy = nullptr;
    const cora_status cstatus = pavo_mib_current_phy(ppavo, port, &pphy);
    // The output is written only when the current PHY was found.
    if (cstatus == CORA_STATUS_SUCCESS) *poutput = pphy->*field;
    return cstatus;
}

// The port's PHY list when it holds at least one PHY.
cora_status pavo_mib_phys_present(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, pavo_mib_phy_list** ppphys) {
    // Wraps pavo_mib_phys_of and adds the empty-list check; used by the functions that change or
    // count every PHY.
    const cora_status cstatus = pavo_mib_phys_of(ppavo, port, ppphys);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // An empty list is an error here, whereas pavo_mib_phys_of accepts it.
    if ((*ppphys)->count == 0) {
        PAVO_LOG_I("Failure as no Phy supported");
        return CORA_STATUS_FAILURE;
    }
    return CORA_STATUS_SUCCESS;
}

// The rate set is the list of the table's entry indexes, in table order. This rebuilds the
// operational set from the table.
void pavo_mib_rate_set_from_table(const pavo_mib_rate_table& table, pavo_mib_rate_set* pset) {
    pset->length = table.count;
    for (ULONG j = 0; j < table.count && j < PAVO_MIB_MAX_RATES; ++j) pset->rates[j] = table.entries[j].index;
}

}  // namespace

// Maps a band value to a PHY type by exact match. The adapter argument is not used.
cora_status MIB::get_dot11_phy_type_by_band(pavo_adapter* /*ppavo*/, ULONG band, ULONG* ptype) {
    if (ptype == nullptr) {
        PAVO_LOG_E("Invalid output pointer. Returning cstatus= %s\n", pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    switch (band) {
        case PAVO_BAND_B: *ptype = PAVO_MIB_PHY_HRDSSS; return CORA_STATUS_SUCCESS;
        case PAVO_BAND_G: *ptype = PAVO_MIB_PHY_ERP; return CORA_STATUS_SUCCESS;
        case PAVO_BAND_A: *ptype = PAVO_MIB_PHY_OFDM; return CORA_STATUS_SUCCESS;
        // Only the combined N value matches this case; a single N bit falls to the default.
        case PAVO_BAND_N: *ptype = PAVO_MIB_PHY_HT; return CORA_STATUS_SUCCESS;
        default:
            PAVO_LOG_E("Unsupported phy type!  Returning cstatus= %s\n", pavo_cora_status_name(CORA_STATUS_NOSUPPORT));
            return CORA_STATUS_NOSUPPORT;
    }
}

cora_status pavo_mib_build_data_rate_table(pavo_adapter* ppavo, ULONG band, pavo_mib_rate_table* ptable,
                                           pavo_mib_rate_set* prate_set) {
    if (ptable == nullptr) {
        PAVO_ASSERT_TEXT(false, "pdata_rate_mapping_table");
        PAVO_LOG_E("Call to format data rate tables without a valid output pointer\n");
        return CORA_STATUS_INVAL;
    }
    *ptable = pavo_mib_rate_table{};
    // Rates always come from interface 0, whatever interface the PHY list is built for.
    pavo_priv* ppriv = pavo_get_priv(ppavo, 0);
    // Any N bit selects the HT path; otherwise the core's supported legacy rates are used.
    if ((band & PAVO_BAND_N) != 0) {
        UCHAR codes[PAVO_HT_MCS_RATES] = {};
        cora_status cstatus = pavo_get_ht_mcs_rates(ppriv, codes);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot get data rates for band= %d from pavo [status= %s]\n", static_cast<int>(band),
                       pavo_cora_status_name(cstatus));
            return cstatus;
        }
        ULONG* prates = nullptr;
        cstatus = pavo_alloc_memory(PAVO_HT_RATES_MAX * sizeof(ULONG), &prates, TRUE, PAVO_MEM_DEFAULT_ALIGNMENT);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Unable to allocate space to build rates array. [status= %s]\n", pavo_cora_status_name(cstatus));
            return cstatus;
        }
        ULONG count = 0;
        // MCS codes of 0 are skipped. Each other code is tried at both widths (code 44 only at
        // width 1) and both guard intervals, so up to four rates per code.
        for (ULONG mcs = 0; mcs < PAVO_HT_MCS_RATES; ++mcs) {
            const UCHAR code = codes[mcs];
            if (code == 0) continue;
            for (ULONG width = code == 44 ? 1 : 0; width <= 1; ++width) {
                for (ULONG gi = 0; gi <= 1; ++gi) {
                    ULONG rate = 0;
                    // A combination the core cannot convert is skipped without failing the table.
                    if (pavo_rate_from_index(code, width, gi, &rate) != CORA_STATUS_SUCCESS) continue;
                    bool known = false;
                    // Duplicate check: a rate already in the list is not added again, whichever
                    // code or setting produced it.
                    for (ULONG i = 0; i < count; ++i) known = known || prates[i] == rate;
                    // The table holds 126 rates; a longer list is cut there.
                    if (!known && count < PAVO_MIB_MAX_RATES) prates[count++] = rate;
                }
            }
        }
        for (ULONG j = 0; j < count; ++j) {
            // Indexes start at 2 and count up, the flag is 1, and the stored value is the rate
            // divided by 5. For example, j = 0 with a rate of 650 gives the entry {2, 1, 130}.
            ptable->entries[j] = pavo_mib_rate_entry{static_cast<UCHAR>(j + 2), 1, static_cast<USHORT>(prates[j] / 5)};
        }
        ptable->count = count;
        pavo_free_memory(prates);
    } else {
        pavo_supported_rates rates{};
        const cora_status cstatus = pavo_get_supported_rates(ppriv, 1, static_cast<UCHAR>(band), &rates);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot get data rates for band= %d from pavo [status= %s]\n", static_cast<int>(band),
                       pavo_cora_status_name(cstatus));
            return cstatus;
        }
        // Capped at the table's size.
        const ULONG count = rates.count < PAVO_MIB_MAX_RATES ? rates.count : PAVO_MIB_MAX_RATES;
        for (ULONG j = 0; j < count; ++j) {
            // The top bit is cleared: 0x82 becomes 0x02. The result serves as both the index and
            // the value, and the flag is 0.
            const UCHAR rate = rates.rates[j] & 0x7F;
            ptable->entries[j] = pavo_mib_rate_entry{rate, 0, rate};
        }
        ptable->count = count;
    }
    // The rate set is optional. When given, it mirrors the new table's indexes.
    if (prate_set != nullptr) pavo_mib_rate_set_from_table(*ptable, prate_set);
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_mib_get_phy_for_band(pavo_adapter* ppavo, ULONG band, pavo_mib_phy_attr* pphy) {
    if (ppavo == nullptr || pphy == nullptr) return CORA_STATUS_INVAL;
    // Only the low byte of the band is used to choose the PHY type.
    cora_status cstatus = MIB::get_dot11_phy_type_by_band(ppavo, band & 0xFF, &pphy->phy_type);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot get PHY type for band= 0x%04x.  Returning cstatus= %s\n", band, pavo_cora_status_name(cstatus));
        return cstatus;
    }
    cstatus = pavo_mib_build_data_rate_table(ppavo, band, &pphy->rate_table, &pphy->rate_set);
    if (cstatus != CORA_STATUS_SUCCESS) {
        PAVO_LOG_E("Cannot build data rate table for band= 0x%04x.  Returning cstatus= %s\n", band,
                   pavo_cora_status_name(cstatus));
        return cstatus;
    }
    // New PHYs take their software state from the registry's radio setting: 1 when it is non-zero,
    // otherwise 0.
    pphy->sw_phy_state = ppavo->reg.radio_enabled != 0 ? 1 : 0;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_mib_fill_phy_attributes(pavo_adapter* ppavo, pavo_priv* ppriv) {
    // The interface must already own a block; pavo_mib_open publishes it before calling here.
    if (ppavo == nullptr || ppriv == nullptr || ppriv->pmib == nullptr) return CORA_STATUS_INVAL;
    pavo_mib_module* pmodule = nullptr;
    cora_status cstatus = pavo_mib_module_of(ppavo, &pmodule);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // In manufacturing mode the mask stays at band B alone and the core is not asked.
    ULONG mask = PAVO_BAND_B;
    if (ppavo->reg.mfg_mode == 0) {
        ULONG adhoc = 0;
        ULONG channel = 0;
        // The band mask comes from interface 0's configuration. The ad-hoc and channel values it
        // returns are not used here.
        cstatus = pavo_get_band_cfg(pavo_get_priv(ppavo, 0), &mask, &adhoc, &channel, nullptr);
        if (cstatus != CORA_STATUS_SUCCESS) {
            PAVO_LOG_E("Cannot get band configuration from CORA.  cstatus= %s\n", pavo_cora_status_name(cstatus));
            return cstatus;
        }
    }
    struct pavo_mib_band {
        ULONG test;
        ULONG band;
        const char* name;
    };
    // This order fixes the PHY ids: the first supported band becomes id 0, which is the default
    // current PHY.
    static constexpr pavo_mib_band kBands[] = {
        {PAVO_BAND_G, PAVO_BAND_G, "BAND_G"},
        {PAVO_BAND_B, PAVO_BAND_B, "BAND_B"},
        {PAVO_BAND_A, PAVO_BAND_A, "BAND_A"},
        {PAVO_BAND_N, PAVO_BAND_N, "BAND_N"},
    };
    pavo_mib_phy_list& phys = static_cast<pavo_mib_attr_block*>(ppriv->pmib)->phy_attr_list;
    // The count is reset, so a second fill replaces the list instead of appending to it.
    phys.count = 0;
    for (const pavo_mib_band& entry : kBands) {
        if ((mask & entry.test) == 0) continue;
        PAVO_LOG_I("%s is supported\n", entry.name);
        // Filled in place at the next free slot. A failed band does not advance the count, so the
        // next band overwrites that slot.
        cstatus = pavo_mib_get_phy_for_band(ppavo, entry.band, &phys.phys[phys.count]);
        if (cstatus == CORA_STATUS_SUCCESS) {
            ++phys.count;
        } else {
            PAVO_LOG_W("Unable to fill MIB the phy attributes for %s [status= %s].", entry.name,
                       pavo_cora_status_name(cstatus));
        }
    }
    // A band the core cannot describe is left out; only a list without any PHY fails.
    return phys.count == 0 ? CORA_STATUS_NOSUPPORT : CORA_STATUS_SUCCESS;
}

cora_status reset_phy_operational_rates(pavo_adapter* ppavo, NDIS_PORT_NUMBER port) {
    // Restores each PHY's operational rate set from its rate table, undoing any
    // set_dot11_operational_rate_set on the port.
    pavo_mib_phy_list* pphys = nullptr;
    const cora_status cstatus = pavo_mib_phys_of(ppavo, port, &pphys);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    for (ULONG i = 0; i < pphys->count && i < PAVO_MIB_MAX_PHYS; ++i) {
        pavo_mib_rate_set_from_table(pphys->phys[i].rate_table, &pphys->phys[i].rate_set);
    }
    return CORA_STATUS_SUCCESS;
}

cora_status get_dot11_supported_phy_count(pavo_adapter* ppavo, ULONG* pcount, NDIS_PORT_NUMBER port) {
    if (pcount == nullptr) return CORA_STATUS_INVAL;
    pavo_mib_phy_list* pphys = nullptr;
    const cora_status cstatus = pavo_mib_phys_of(ppavo, port, &pphys);
    // An empty list succeeds with a count of 0.
    if (cstatus == CORA_STATUS_SUCCESS) *pcount = pphys->count;
    return cstatus;
}

cora_status MIB::get_dot11_phy_attributes(pavo_adapter* ppavo, ULONG index, pavo_mib_phy_attr* pphy,
                                          NDIS_PORT_NUMBER port) {
    if (pphy == nullptr) return CORA_STATUS_INVAL;
    pavo_mib_phy_list* pphys = nullptr;
    const cora_status cstatus = pavo_mib_phys_of(ppavo, port, &pphys);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // The index is a position in the port's PHY list, as built by pavo_mib_fill_phy_attributes.
    // The record is copied out whole.
    if (index >= pphys->count) {
        PAVO_LOG_E("Request to get PHY attributes for an index that is out of range of supported PHYs.  Returning "
                   "status= %s\n",
                   pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    *pphy = pphys->phys[index];
    return CORA_STATUS_SUCCESS;
}

cora_status get_active_phy_count(pavo_adapter* ppavo, ULONG* pcount, NDIS_PORT_NUMBER port) {
    if (pcount == nullptr) return CORA_STATUS_INVAL;
    pavo_mib_phy_list* pphys = nullptr;
    const cora_status cstatus = pavo_mib_phys_present(ppavo, port, &pphys);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    ULONG active = 0;
    // Only a software state of exactly 1 counts as active.
    for (ULONG i = 0; i < pphys->count && i < PAVO_MIB_MAX_PHYS; ++i) active += pphys->phys[i].sw_phy_state == 1 ? 1 : 0;
    *pcount = active;
    return CORA_STATUS_SUCCESS;
}

cora_status set_common_phy_sw_state(pavo_adapter* ppavo, USHORT state, NDIS_PORT_NUMBER port) {
    // Only 0 and 1 are accepted. The state is applied to every PHY of the port, not only the
    // current one.
    if (state > 1) return CORA_STATUS_INVAL;
    pavo_mib_phy_list* pphys = nullptr;
    const cora_status cstatus = pavo_mib_phys_present(ppavo, port, &pphys);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    for (ULONG i = 0; i < pphys->count && i < PAVO_MIB_MAX_PHYS; ++i) pphys->phys[i].sw_phy_state = state;
    return CORA_STATUS_SUCCESS;
}

cora_status get_phy_type_by_phy_id(pavo_adapter* ppavo, ULONG* ptype, ULONG phy_id, NDIS_PORT_NUMBER port) {
    if (ptype == nullptr) return CORA_STATUS_INVAL;
    pavo_mib_phy_list* pphys = nullptr;
    const cora_status cstatus = pavo_mib_phys_of(ppavo, port, &pphys);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // PHY ids are positions in the list, so an id at or past the count is refused.
    if (phy_id >= pphys->count) {
        PAVO_LOG_E("Invalid phy_id :%d  cstatus= %s \n", static_cast<int>(phy_id), pavo_cora_status_name(CORA_STATUS_INVAL));
        return CORA_STATUS_INVAL;
    }
    *ptype = pphys->phys[phy_id].phy_type;
    return CORA_STATUS_SUCCESS;
}

cora_status MIB::get_dot11_active_phy_id(pavo_adapter* ppavo, ULONG* pphy_id, ULONG phy_type, NDIS_PORT_NUMBER port) {
    if (pphy_id == nullptr) return CORA_STATUS_INVAL;
    pavo_mib_phy_list* pphys = nullptr;
    const cora_status cstatus = pavo_mib_phys_of(ppavo, port, &pphys);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // Returns the first PHY of that type. When none matches, the result is CORA_STATUS_FAILURE and
    // *pphy_id is untouched.
    for (ULONG i = 0; i < pphys->count && i < PAVO_MIB_MAX_PHYS; ++i) {
        if (pphys->phys[i].phy_type == phy_type) {
            *pphy_id = i;
            return CORA_STATUS_SUCCESS;
        }
    }
    return CORA_STATUS_FAILURE;
}

cora_status MIB::get_dot11_current_phy_type(pavo_adapter* ppavo, ULONG* ptype, NDIS_PORT_NUMBER port) {
    return pavo_mib_get_current_phy_field(ppavo, port, &pavo_mib_phy_attr::phy_type, ptype);
}

cora_status MIB::get_dot11_operational_rate_set(pavo_adapter* ppavo, pavo_mib_rate_set* pset, NDIS_PORT_NUMBER port) {
    return pavo_mib_get_current_phy_field(ppavo, port, &pavo_mib_phy_attr::rate_set, pset);
}

cora_status MIB::set_dot11_operational_rate_set(pavo_adapter* ppavo, pavo_mib_rate_set set, NDIS_PORT_NUMBER port) {
    // The length is checked before the current PHY is looked up. The new set replaces only the
    // current PHY's set.
    if (set.length > PAVO_MIB_MAX_RATES) return CORA_STATUS_INVALID_LENGTH;
    pavo_mib_phy_attr* pphy = nullptr;
    const cora_status cstatus = pavo_mib_current_phy(ppavo, port, &pphy);
    if (cstatus == CORA_STATUS_SUCCESS) pphy->rate_set = set;
    return cstatus;
}

cora_status MIB::get_dot11_sw_phy_state(pavo_adapter* ppavo, USHORT* pstate, NDIS_PORT_NUMBER port) {
    return pavo_mib_get_current_phy_field(ppavo, port, &pavo_mib_phy_attr::sw_phy_state, pstate);
}

cora_status MIB::set_dot11_sw_phy_state(pavo_adapter* ppavo, USHORT state, NDIS_PORT_NUMBER port) {
    if (state > 1) return CORA_STATUS_INVAL;
    ULONG phy_id = 0;
    pavo_mib_phy_attr* pphy = nullptr;
    cora_status cstatus = pavo_mib_current_phy(ppavo, port, &pphy);
    if (cstatus != CORA_STATUS_SUCCESS) return cstatus;
    // Read again only for the log line; its status is not checked.
    MIB::get_dot11_current_phy_id(ppavo, &phy_id, port);
    PAVO_LOG_I("[Radio] Setting current SW state in MIB for PHY ID=%d to %s\n", static_cast<int>(phy_id),
               state == 1 ? "ON" : "OFF");
    // Only the current PHY changes; set_common_phy_sw_state changes all of them.
    pphy->sw_phy_state = state;
    return CORA_STATUS_SUCCESS;
}

// --- translations ------------------------------------------------------------------------------------------------------

namespace {
cora_status pavo_mib_null_output() {
    // Shared failure for a null output pointer in the translations below.
    PAVO_LOG_E("Invalid output pointer. Returning cstatus= %s\n", pavo_cora_status_name(CORA_STATUS_INVAL));
    return CORA_STATUS_INVAL;
}

cora_status pavo_mib_no_row(const char* what, ULONG value) {
    // Shared failure for an input value that has no mapping.
    PAVO_LOG_E("%s %d does not translate.  Returning cstatus= %s\n", what, static_cast<int>(value),
               pavo_cora_status_name(CORA_STATUS_NOSUPPORT));
    return CORA_STATUS_NOSUPPORT;
}
}  // namespace

// Same mapping as pavo_mib_bool_to_phy_state: 0 and 1 map to themselves and any other value is
// refused.
cora_status pavo_mib_radio_to_phy_state(UCHAR radio, USHORT* pphy_state) { return pavo_mib_bool_to_phy_state(radio, pphy_state); }

cora_status pavo_mib_phy_state_to_radio(USHORT phy_state, UCHAR* pradio) { return pavo_mib_phy_state_to_bool(phy_state, pradio); }

cora_status pavo_mib_bool_to_phy_state(UCHAR value, USHORT* pphy_state) {
    if (pphy_state == nullptr) return pavo_mib_null_output();
    // Values above 1 are refused and the output is not written.
    if (value > 1) return pavo_mib_no_row("State", value);
    *pphy_state = value;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_mib_phy_state_to_bool(USHORT phy_state, UCHAR* pvalue) {
    if (pvalue == nullptr) return pavo_mib_null_output();
    if (phy_state > 1) return pavo_mib_no_row("PHY state", phy_state);
    *pvalue = static_cast<UCHAR>(phy_state);
    return CORA_STATUS_SUCCESS;
}

// Values 0 and 1 pass through unchanged, values 2 to 8 all become 255, and anything above 8 is
// refused.
cora_status pavo_mib_auth_to_cora(ULONG auth_algo, ULONG* pmode) {
    if (pmode == nullptr) return pavo_mib_null_output();
    if (auth_algo > 8) {
        PAVO_LOG_E("Unsupported auth_algo type!  Returning cstatus= %s\n", pavo_cora_status_name(CORA_STATUS_NOSUPPORT));
        return CORA_STATUS_NOSUPPORT;
    }
    *pmode = auth_algo <= 1 ? auth_algo : 255;
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_mib_auth_to_cora_key_mgmt(ULONG auth_algo, ULONG cipher, ULONG* pmode) {
    if (pmode == nullptr) return pavo_mib_null_output();
    // Never refuses a value. An algorithm outside 1 to 8 falls to the default, where the cipher
    // decides the result.
    switch (auth_algo) {
        case 1: *pmode = 2; break;
        case 2: case 3: case 4: *pmode = 8; break;
        case 5: case 6: *pmode = 32; break;
        case 7: PAVO_LOG_I("Set AUTH WAPI...\n"); *pmode = 128; break;
        case 8: *pmode = 64; break;
        // For example, algorithm 0 with cipher 3 gives 2, and algorithm 9 with cipher 5 gives 1.
        default: *pmode = cipher >= 1 && cipher <= 4 ? 2 : 1; break;
    }
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_mib_cipher_to_cora(ULONG cipher, ULONG* pmode) {
    if (pmode == nullptr) return pavo_mib_null_output();
    // Indexed by the cipher value; ~0u marks the one value without a mode. For example, cipher 4
    // gives 2 and cipher 8 also gives 2, while cipher 7 and any value from 10 up are refused.
    static constexpr ULONG kModes[] = {0, 1, 4, 4, 2, 3, 5, ~0u, 2, 3};
    if (cipher >= sizeof(kModes) / sizeof(kModes[0]) || kModes[cipher] == ~0u) return pavo_mib_no_row("Cipher", cipher);
    *pmode = kModes[cipher];
    return CORA_STATUS_SUCCESS;
}

cora_status pavo_mib_auth_to_akm_suite_type(ULONG auth_algo, UCHAR* ptype) {
    if (ptype == nullptr) return pavo_mib_null_output();
    switch (auth_algo) {
        // Algorithms map in pairs onto AKM suite types: 2 and 5 both give 1, and 3 and 6 both give
        // 2. For example, algorithm 10 gives 6, while 1 and 7 are refused.
        case 2: case 5: *ptype = 1; return CORA_STATUS_SUCCESS;
        case 3: case 6: *ptype = 2; return CORA_STATUS_SUCCESS;
        case 4: case 8: *ptype = 0; return CORA_STATUS_SUCCESS;
        case 9: *ptype = 5; return CORA_STATUS_SUCCESS;
        case 10: *ptype = 6; return CORA_STATUS_SUCCESS;
        default:
            PAVO_LOG_E("Unsupported auth_algo type!  Returning cstatus= %s\n",
                       pavo_cora_status_name(CORA_STATUS_NOSUPPORT));
            return CORA_STATUS_NOSUPPORT;
    }
}

cora_status pavo_mib_cipher_to_oui_suite(ULONG cipher, UCHAR* ptype) {
    if (ptype == nullptr) return pavo_mib_null_output();
    switch (cipher) {
        case 1: *ptype = 1; return CORA_STATUS_SUCCESS;
        case 2: *ptype = 5; return CORA_STATUS_SUCCESS;
        // Ciphers 4 and 8 share suite type 2, and 5 and 9 share 4. Ciphers 0, 3 and 6 are refused.
        case 4: case 8: *ptype = 2; return CORA_STATUS_SUCCESS;
        case 5: case 9: *ptype = 4; return CORA_STATUS_SUCCESS;
        case 7: *ptype = 6; return CORA_STATUS_SUCCESS;
        default: return pavo_mib_no_row("Cipher", cipher);
    }
}

cora_status pavo_suite_type_to_mib_cipher(UCHAR suite_type, ULONG* pcipher) {
    if (pcipher == nullptr) {
        PAVO_ASSERT_TEXT(false, "pmib_cipher_algo");
        return pavo_mib_null_output();
    }
    // The reverse mapping picks one cipher per suite type. Cipher 8 goes to suite 2 and comes back
    // as 4, so a round trip does not always return the value it started with.
    switch (suite_type) {
        case 1: *pcipher = 1; return CORA_STATUS_SUCCESS;
        case 2: *pcipher = 4; return CORA_STATUS_SUCCESS;
        case 4: *pcipher = 5; return CORA_STATUS_SUCCESS;
        case 5: *pcipher = 2; return CORA_STATUS_SUCCESS;
        case 6: *pcipher = 7; return CORA_STATUS_SUCCESS;
        default: return pavo_mib_no_row("Suite type", suite_type);
    }
}

cora_status pavo_mib_ssid_to_cora(pavo_ssid_record ssid, pavo_ssid_record* pcora_ssid) {
    if (pcora_ssid == nullptr) return pavo_mib_null_output();
    *pcora_ssid = pavo_ssid_record{};
    if (ssid.length == 0) return CORA_STATUS_INVAL;
    return pavo_copy_ssid_record(ssid, pcora_ssid);
}

cora_status pavo_mib_bssid_to_cora(const UCHAR* pbssid, UCHAR* pcora_bssid) {
    if (pcora_bssid == nullptr) return pavo_mib_null_output();
    if (pbssid == nullptr) return CORA_STATUS_INVAL;
    // The broadcast address becomes six zero bytes for the core; any other BSSID is copied
    // unchanged.
    const bool broadcast = pavo_is_broadcast_mac(pbssid) != FALSE;
    for (ULONG i = 0; i < 6; ++i) pcora_bssid[i] = broadcast ? 0 : pbssid[i];
    return CORA_STATUS_SUCCESS;
}
