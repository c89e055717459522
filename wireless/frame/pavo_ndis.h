// Driver support on the NDIS side: overflow-checked sums, the bug-check callback, the command-timeout work item, ports.
#pragma once

#include "core/cora.h"
#include "core/cora_status.h"
#include "platform/bugcheck.h"
#include "platform/event.h"
#include "platform/spinlock.h"
#include "platform/types.h"

struct pavo_adapter;

// a + b into *presult; on overflow *presult is 0xFFFFFFFF and the result STATUS_INTEGER_OVERFLOW.
NTSTATUS pavo_ulong_add(ULONG a, ULONG b, ULONG* presult);
// Sums count values (at least two) into *psum; fewer values or an overflow fail with *psum 0.
cora_status pavo_ulong_sum_list(ULONG* psum, ULONG count, const ULONG* pvalues);

constexpr ULONG PAVO_BUGCHECK_RECORD_TAG = 0x67617442;  // "Btag" as it reads
extern KBUGCHECK_REASON_CALLBACK_RECORD* pavo_bugcheck_record;

NTSTATUS pavo_register_bugcheck_reason_callback();
NTSTATUS pavo_deregister_bugcheck_reason_callback();
void pavo_bugcheck_callback(KBUGCHECK_CALLBACK_REASON reason, KBUGCHECK_REASON_CALLBACK_RECORD* record,
                            PVOID reason_specific_data, ULONG reason_specific_data_length);

// The command-timeout work item of an adapter. The routine does nothing but mark itself done; at most one run is
// outstanding. idle_event is set whenever no run is queued, so the close can wait until a queued run is over.
struct pavo_cmdtimeout_work_item_record {
    KSPIN_LOCK lock;
    KIRQL irql;
    NDIS_HANDLE work_item;
    UCHAR allocated;
    UCHAR queued;
    UCHAR closing;  // set by the deinit: no run is queued after it
    NDIS_EVENT idle_event;
};

cora_status pavo_init_cmdtimeout_work_item(pavo_adapter* ppavo);
void pavo_ndis_deinit_cmdtimeout_work_item(pavo_adapter* ppavo);
cora_status pavo_queue_cmdtimeout_work_item(pavo_adapter* ppavo);
void pavo_cmdtimeout_work_item(PVOID context, NDIS_HANDLE work_item);

// NDIS ports of the created MACs (PASSIVE only): allocation, the activation and deactivation PnP events, and the
// free that deactivates the port, hands it back and releases the interface's hold on it.
NDIS_STATUS pavo_ndis_allocate_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER* pport);
cora_status pavo_ndis_activate_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
void pavo_ndis_deactivate_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
cora_status pavo_ndis_free_port(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// Driver-generated core events that no module takes (the command-timeout dump).
cora_status pavo_ndis_driver_event(pavo_adapter* ppavo, cora_event* pevent);

// True when the pending OID is OID_DOT11_RESET_REQUEST (the reset chain then completes it).
BOOLEAN pavo_is_pending_reset_request(pavo_adapter* ppavo);

struct NET_BUFFER;
struct NET_BUFFER_LIST;
// Completes the one NET_BUFFER_LIST that owns pnb (its miniport-reserved word 2) with the NDIS form of cstatus.
NDIS_STATUS pavo_ndis_send_complete(pavo_adapter* ppavo, NET_BUFFER* pnb, cora_status cstatus);
// Indicates a chain of count received lists on the port; NDIS returns them through the return handler.
cora_status pavo_ndis_indicate_receive(pavo_adapter* ppavo, NET_BUFFER_LIST* pnbl, ULONG count,
                                       NDIS_PORT_NUMBER port);

// --- Native 802.11 status indications ------------------------------------------------------------------------------
// Each builds one status block, hands it to NdisMIndicateStatusEx once and returns; none takes a lock, all may run at
// up to DISPATCH.

// The envelope every indication shares: the adapter's handle, the port, the code and the buffer NDIS copies.
cora_status pavo_ndis_indicate_status(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, NDIS_STATUS status_code,
                                      PVOID pbuffer, ULONG buffer_size);
// Scan confirmation (port 0): the buffer is the scan's 32-bit NDIS status.
cora_status pavo_ndis_indicate_scan_confirm(pavo_adapter* ppavo, NDIS_STATUS nstatus);
// The connection's target: the SSID record and the BSSID behind it (the connection manager's pavo_ssid_bssid).
struct pavo_ssid_bssid;
// Connection start (the ad hoc SSID and BSSID filled from the target on an independent port), connection
// completion with its status, association start with the target.
cora_status pavo_ndis_indicate_connect_start(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const pavo_ssid_bssid* ptarget);
cora_status pavo_ndis_indicate_connect_complete(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG status);
cora_status pavo_ndis_indicate_assoc_start(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const pavo_ssid_bssid* ptarget);
// Roaming start with a core reason and roaming completion with a core status (both through
// pavo_ndis_xlat_assoc_status).
cora_status pavo_ndis_indicate_roam_start(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG reason);
cora_status pavo_ndis_indicate_roam_complete(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG status);
// A TKIP MIC failure seen from the peer; default-key failures name key 0..4.
cora_status pavo_ndis_indicate_mic_failure(pavo_adapter* ppavo, BOOLEAN default_key, ULONG key_index,
                                           const UCHAR* ppeer, NDIS_PORT_NUMBER port);
// The network-list offload found a network; sets the adapter's NLO-indicated flag first.
cora_status pavo_ndis_indicate_nlo_status(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
struct pavo_connection_context;
// Association completion for the target with the NDIS status; the authentication, the ciphers and the saved request,
// response and beacon come from the port's connection record.
cora_status pavo_ndis_indicate_assoc_complete(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const pavo_ssid_bssid* ptarget,
                                              ULONG status, const pavo_connection_context* precord);
// Link state: connected for the connect state CONNECTED (3), unknown for PAVO_LINK_STATE_UNKNOWN, else disconnected;
// the rates in 100 kbit/s.
constexpr ULONG PAVO_LINK_STATE_UNKNOWN = 7;
cora_status pavo_ndis_indicate_link_state(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG state, ULONG tx_rate,
                                          ULONG rx_rate);
// The PMKID candidates last indicated, kept in the adapter's candidate bytes: a count and up to eight entries of the
// scan table's RSSI, the BSSID and the flags (bit 0: the access point offers pre-authentication).
constexpr ULONG PAVO_PMKID_CANDIDATES_MAX = 8;
struct pavo_pmkid_candidate {
    LONG rssi;
    UCHAR bssid[6];
    ULONG flags;
};
struct pavo_pmkid_cache {
    ULONG count;
    pavo_pmkid_candidate entries[PAVO_PMKID_CANDIDATES_MAX];
};
void pavo_pmkid_cache_read(const pavo_adapter* ppavo, pavo_pmkid_cache* pcache);
void pavo_pmkid_cache_write(pavo_adapter* ppavo, const pavo_pmkid_cache* pcache);
// The whole candidate record as NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST on port 0.
cora_status pavo_ndis_indicate_pmkid_candidates(pavo_adapter* ppavo);
// Link quality of the connection on the port from the signal (dBm) on the band.
cora_status pavo_ndis_indicate_link_quality(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, LONG rssi, UCHAR band);
// One PHY-state indication from the 16-bit MIB hardware and software states.
cora_status pavo_ndis_fill_phy_state(pavo_adapter* ppavo, ULONG phy_id, USHORT hw_state, USHORT sw_state,
                                     NDIS_PORT_NUMBER port);
// The software PHY state (0 off, 1 on) of every PHY of the port at once (PHY id "any").
cora_status pavo_ndis_indicate_all_phy_states(pavo_adapter* ppavo, ULONG sw_state, NDIS_PORT_NUMBER port);
// The same, one indication per supported PHY.
cora_status pavo_ndis_indicate_phy_state(pavo_adapter* ppavo, ULONG sw_state, NDIS_PORT_NUMBER port);
// The access point's incoming associations; frames are copied during the call.
cora_status pavo_ndis_indicate_incoming_assoc_started(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const UCHAR* pmac);
cora_status pavo_ndis_indicate_incoming_assoc_request(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const UCHAR* pmac,
                                                      BOOLEAN reassoc, const UCHAR* preq, ULONG req_len);
cora_status pavo_ndis_indicate_incoming_assoc_complete(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const UCHAR* pmac,
                                                       BOOLEAN reassoc, const UCHAR* preq, ULONG req_len,
                                                       const UCHAR* presp, ULONG resp_len, const UCHAR* pbeacon,
                                                       ULONG beacon_len);
// The channel the access point started on: the port's MIB PHY id and channel; the result is the channel read's.
cora_status pavo_ndis_indicate_ap_start_channel(pavo_adapter* ppavo, NDIS_PORT_NUMBER port);
// The access point can run again (its BSS stopped): on the micro-AP's port.
cora_status pavo_ndis_indicate_can_sustain_ap(pavo_adapter* ppavo);
// NDIS_STATUS_PM_WAKE_REASON; a packet goes behind the reason record only with reason 1 (packet).
constexpr ULONG PAVO_NDIS_WAKE_REASON_PACKET = 1;
cora_status pavo_ndis_indicate_wake_reason(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG reason,
                                           ULONG pattern_id, const UCHAR* ppacket, ULONG packet_len);
// A peer left: its address and a core reason 0..15 with the 802.11 code (translated by pavo_ndis_xlat_assoc_status).
cora_status pavo_ndis_indicate_disassociation(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, const UCHAR* ppeer,
                                              ULONG reason, USHORT dot11_code);

// --- Wi-Fi Direct indications (on the Wi-Fi Direct device port, the group channel on its own port) -----------------
// Each allocates its block with room for the elements, indicates it and frees it; at up to DISPATCH, no lock.

cora_status pavo_ndis_indicate_wfd_discover_complete(pavo_adapter* ppavo, cora_status cstatus);
cora_status pavo_ndis_indicate_wfd_group_operating_channel(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, UCHAR channel,
                                                           UCHAR op_class, const UCHAR* pcountry);
#define PAVO_WFD_SEND_COMPLETE(name)                                                                          \
    cora_status name(pavo_adapter* ppavo, const UCHAR* ppeer, UCHAR token, const UCHAR* pies, ULONG ie_length, \
                     BOOLEAN failed)
#define PAVO_WFD_RECEIVED(name) \
    cora_status name(pavo_adapter* ppavo, const UCHAR* ppeer, UCHAR token, const UCHAR* pies, ULONG ie_length)
#define PAVO_WFD_RECEIVED_WITH_BSSID(name)                                                                 \
    cora_status name(pavo_adapter* ppavo, const UCHAR* ptransmitter, const UCHAR* pbssid, UCHAR token, \
                     const UCHAR* pies, ULONG ie_length)
PAVO_WFD_SEND_COMPLETE(pavo_ndis_indicate_wfd_go_neg_request_send_complete);
PAVO_WFD_RECEIVED(pavo_ndis_indicate_wfd_received_go_neg_request);
PAVO_WFD_SEND_COMPLETE(pavo_ndis_indicate_wfd_go_neg_response_send_complete);
PAVO_WFD_RECEIVED(pavo_ndis_indicate_wfd_received_go_neg_response);
PAVO_WFD_SEND_COMPLETE(pavo_ndis_indicate_wfd_go_neg_confirmation_send_complete);
PAVO_WFD_RECEIVED(pavo_ndis_indicate_wfd_received_go_neg_confirmation);
PAVO_WFD_SEND_COMPLETE(pavo_ndis_indicate_wfd_invitation_request_send_complete);
PAVO_WFD_RECEIVED_WITH_BSSID(pavo_ndis_indicate_wfd_received_invitation_request);
PAVO_WFD_SEND_COMPLETE(pavo_ndis_indicate_wfd_invitation_response_send_complete);
PAVO_WFD_RECEIVED_WITH_BSSID(pavo_ndis_indicate_wfd_received_invitation_response);
PAVO_WFD_SEND_COMPLETE(pavo_ndis_indicate_wfd_provision_discovery_request_send_complete);
PAVO_WFD_RECEIVED_WITH_BSSID(pavo_ndis_indicate_wfd_received_provision_discovery_request);
PAVO_WFD_SEND_COMPLETE(pavo_ndis_indicate_wfd_provision_discovery_response_send_complete);
PAVO_WFD_RECEIVED_WITH_BSSID(pavo_ndis_indicate_wfd_received_provision_discovery_response);
#undef PAVO_WFD_SEND_COMPLETE
#undef PAVO_WFD_RECEIVED
#undef PAVO_WFD_RECEIVED_WITH_BSSID

// --- Device list, statistics and NDIS translations -----------------------------------------------------------------

struct DOT11_STATISTICS;
struct DOT11_PMKID_LIST;
struct DOT11_PRIVACY_EXEMPTION;
struct DOT11_WFD_DISCOVER_DEVICE_FILTER;

// The Wi-Fi Direct device list from the scan table of the Wi-Fi Direct interface. Entries that do not fit the room
// are counted in *pbytes_needed and make the result NDIS_STATUS_BUFFER_OVERFLOW; those written stay valid. The
// filter flag is accepted for the callers' sake; no caller sets it.
NDIS_STATUS pavo_ndis_get_wfd_device_list(pavo_adapter* ppavo, UCHAR* pbuffer, ULONG* pbytes_written,
                                          ULONG* pbytes_needed, ULONG* pnum_entries, ULONG* ptotal_entries,
                                          ULONG room, ULONG max_entries, BOOLEAN filter);

// The core's form of a discovery filter: type (1 device, 2 group owner, 4 any), device id, group SSID.
struct pavo_wfd_core_filter {
    UCHAR type;
    UCHAR device_id[6];
    UCHAR reserved;
    ULONG ssid_length;
    UCHAR ssid[32];
};
static_assert(sizeof(pavo_wfd_core_filter) == 44);
NDIS_STATUS pavo_ndis_xlat_wfd_device_filter(const DOT11_WFD_DISCOVER_DEVICE_FILTER* pndis,
                                             pavo_wfd_core_filter* pcore);

// The core's statistics record and the statistics block NDIS reads: the fixed part and MAC counters (256 bytes),
// then 144 bytes per supported PHY.
constexpr ULONG PAVO_CORE_DOT11_STATS_SIZE = 368;
constexpr ULONG PAVO_NDIS_DOT11_STATS_FIXED_SIZE = 256;
constexpr ULONG PAVO_NDIS_DOT11_STATS_PHY_SIZE = 144;
// The bytes the statistics block of the port takes.
cora_status pavo_ndis_dot11_stats_size(pavo_adapter* ppavo, NDIS_PORT_NUMBER port, ULONG* psize);
// Fills the pending statistics query from the core's record; a buffer shorter than the port's block gives
// CORA_STATUS_INVALID_LENGTH with the bytes needed set, and nothing written.
cora_status pavo_ndis_update_dot11_stats(pavo_adapter* ppavo, cora_status cstatus, PVOID presult, ULONG result_len,
                                         NDIS_PORT_NUMBER port);
// Fills the counters of a statistics block of stats_len bytes from a core record of core_len bytes; the header and
// the handshake, countermeasure and reserved counters stay as the caller set them.
cora_status pavo_ndis_fill_dot11_stats(pavo_adapter* ppavo, DOT11_STATISTICS* pstats, ULONG stats_len,
                                       const void* pcore, ULONG core_len, NDIS_PORT_NUMBER port);

// Ciphers between NDIS and the MIB.
// The MIB's cipher value of WAPI (the NDIS side has no cipher of its own for it).
constexpr ULONG PAVO_MIB_CIPHER_WAPI = 6;
cora_status pavo_ndis_xlat_cipher_to_mib(ULONG ndis_cipher, ULONG* pmib_cipher);
cora_status pavo_ndis_xlat_cipher_from_mib(ULONG mib_cipher, ULONG* pndis_cipher);
// Port operation modes (OPERATION_MODE) and the NDIS operation-mode bits.
cora_status pavo_ndis_xlat_op_mode_to_dot11(ULONG op_mode, ULONG* pdot11_mode);
cora_status pavo_ndis_xlat_op_mode_from_dot11(ULONG dot11_mode, ULONG* pop_mode);

// The core's privacy exemption: action 0 none, 1 always, 2 without key-mapping key; packet 0 unicast, 1 multicast,
// 2 both.
struct pavo_core_privacy_exemption {
    USHORT ether_type;
    USHORT reserved;
    ULONG action;
    ULONG packet_type;
};
static_assert(sizeof(pavo_core_privacy_exemption) == 12);
// first_word: the ether type in the low half and the action in the high half, as the NDIS record starts.
cora_status pavo_ndis_set_privacy_exemption_from_ndis(ULONG first_word, ULONG packet_type,
                                                      pavo_core_privacy_exemption* pcore);
cora_status pavo_ndis_get_privacy_exemption_for_ndis(USHORT ether_type, ULONG action, ULONG packet_type,
                                                     DOT11_PRIVACY_EXEMPTION* pndis);
// A scan descriptor's BSS mode (1 infrastructure, 2 independent) as the BSS type NDIS reads; any other mode is
// "any". Works on its argument only.
ULONG pavo_ndis_bss_type_of_mode(ULONG bss_mode);
// The NDIS packet filter to the core's network-monitor filter code.
cora_status pavo_ndis_xlat_filter_to_netmon(ULONG packet_filter, USHORT* pcode);
// NDIS cipher and authentication to the key management, security mode and cipher of an offload profile.
cora_status pavo_ndis_xlat_auth_to_core(ULONG ndis_cipher, ULONG ndis_auth, USHORT* pkey_mgmt, USHORT* psecurity_mode,
                                        UCHAR* pcipher);
// A core association reason (0 to 15) with its 802.11 code to the NDIS status; *pndis_status must be 0 on entry.
cora_status pavo_ndis_xlat_assoc_status(ULONG reason, ULONG* pndis_status, USHORT dot11_code);

// The authentication and ciphers of a received association request body (capability, listen interval, elements).
cora_status pavo_ndis_parse_assoc_request(pavo_adapter* ppavo, const UCHAR* pframe, ULONG length,
                                          NDIS_PORT_NUMBER port, ULONG* pauth, ULONG* punicast, ULONG* pmulticast);

// The core's PMKID record: a count, then up to PAVO_CORE_PMKID_MAX entries.
constexpr ULONG PAVO_CORE_PMKID_MAX = 8;
struct pavo_core_pmkid_entry {
    UCHAR bssid[6];
    UCHAR pmkid[16];
};
static_assert(sizeof(pavo_core_pmkid_entry) == 22);
struct pavo_core_pmkid_record {
    ULONG count;
    pavo_core_pmkid_entry entries[PAVO_CORE_PMKID_MAX];
};
// Copies the entries of an NDIS PMKID list of list_len bytes whose BSSID the port desires into the core record.
// More entries than the record holds, or than the buffer carries, are refused with CORA_STATUS_INVALID_LENGTH.
cora_status pavo_ndis_match_desired_bssid(pavo_adapter* ppavo, const DOT11_PMKID_LIST* plist, ULONG list_len,
                                          NDIS_PORT_NUMBER port, pavo_core_pmkid_record* pcore);
// The core record as an NDIS PMKID list; the caller has made room for all its entries.
cora_status pavo_ndis_fill_pmkid_list(const pavo_core_pmkid_record* pcore, DOT11_PMKID_LIST* plist);
// Whether the BSSID is in a desired BSSID list (a list of the broadcast address alone takes every BSSID).
struct pavo_mib_mac_list;
BOOLEAN pavo_ndis_match_bssid_list(const pavo_mib_mac_list* plist, const UCHAR* pbssid);
