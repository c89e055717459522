// The OID gates and the dispatch table: every row x request kind x port mode x operational state x buffer size.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "control/pavo_miniport.h"
#include "control/pavo_oid.h"
#include "fake_core.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_ndis6.h"
#include "frame/pavo_rx.h"
#include "host/ndis_host.h"
#include "platform/ndis_oid.h"
#include "status_reader.h"
#include "wireless_fixture.h"

namespace oid_dispatch_test {

// Marks rows whose length the dispatcher does not check. expect_for predicts no byte counts for
// them, and the main test sends them 0, 8, 17 and 7 bytes.
constexpr ULONG kVar = 0xFFFFFFFF;
// Gates queries only. kInit lets a query run only while the adapter is not operational, kOper only
// while it is, and kAny always. In expect_for, sets and methods skip this gate.
enum Gate { kAny, kInit, kOper };

// The dispatch table as written down for NDIS: value, handlers (query, set, method), size, alternative size, modes
// (bit m for operation mode m; 0 any), query gate, and whether the query or set handler is the plain success handler.
struct Row {
    ULONG oid;
    bool query;
    bool set;
    bool method;
    // The length a query or set must at least supply. Anything shorter gets
    // NDIS_STATUS_BUFFER_OVERFLOW before the handler runs.
    ULONG size;
    // A second accepted length. When the buffer holds it, used is alt, and needed is always the
    // larger of size and alt. OID_GEN_XMIT_OK uses 4 and 8.
    ULONG alt;
    // Example: 0x13 sets bits 0, 1 and 4, so the beacon period row runs on ports 0, 1 and 4, while
    // port 2 gets NDIS_STATUS_INVALID_STATE.
    ULONG modes;
    Gate gate;
    // True where the row's handler is the plain success handler. Every other row that is not
    // answered by its own handler is expected to return NDIS_STATUS_NOT_SUPPORTED.
    bool query_succeeds;
    bool set_succeeds;
};

// The order is checked: the supported-list test compares the driver's list with these rows index
// by index. The numbers in the row comments are those indexes.
constexpr Row kRows[] = {
    {0x00010101, true, false, false, kVar, 0, 0x00, kAny, false, false},  // 0 OID_GEN_SUPPORTED_LIST
    {0x00010102, true, false, false, 4, 0, 0x00, kAny, false, false},  // 1 OID_GEN_HARDWARE_STATUS
    {0x00010108, true, false, false, 4, 0, 0x00, kAny, false, false},  // 2 OID_GEN_TRANSMIT_BUFFER_SPACE
    {0x00010109, true, false, false, 4, 0, 0x00, kAny, false, false},  // 3 OID_GEN_RECEIVE_BUFFER_SPACE
    {0x0001010A, true, false, false, 4, 0, 0x00, kAny, false, false},  // 4 OID_GEN_TRANSMIT_BLOCK_SIZE
    {0x0001010B, true, false, false, 4, 0, 0x00, kAny, false, false},  // 5 OID_GEN_RECEIVE_BLOCK_SIZE
    {0x0001010C, true, false, false, 4, 0, 0x00, kAny, false, false},  // 6 OID_GEN_VENDOR_ID
    {0x0001010D, true, false, false, kVar, 0, 0x00, kAny, true, false},  // 7 OID_GEN_VENDOR_DESCRIPTION
    {0x00010116, true, false, false, 4, 0, 0x00, kAny, false, false},  // 8 OID_GEN_VENDOR_DRIVER_VERSION
    {0x0001010E, true, true, false, 4, 0, 0x00, kAny, false, false},  // 9 OID_GEN_CURRENT_PACKET_FILTER
    {0x00010111, true, false, false, 4, 0, 0x00, kAny, false, false},  // 10 OID_GEN_MAXIMUM_TOTAL_SIZE
    {0x01010101, true, false, false, 6, 0, 0x00, kAny, false, false},  // 11 OID_802_3_PERMANENT_ADDRESS
    {0x01010102, true, false, false, 6, 0, 0x00, kAny, false, false},  // 12 OID_802_3_CURRENT_ADDRESS
    {0x01010103, true, true, false, kVar, 0, 0x00, kAny, false, false},  // 13 OID_802_3_MULTICAST_LIST
    {0x01010104, true, false, false, 4, 0, 0x00, kAny, false, false},  // 14 OID_802_3_MAXIMUM_LIST_SIZE
    {0xFD010100, true, false, false, 16, 0, 0x00, kAny, false, false},  // 15 OID_PNP_CAPABILITIES
    {0xFD010102, true, false, false, 4, 0, 0x00, kAny, false, false},  // 16 OID_PNP_QUERY_POWER
    {0xFD010101, false, true, false, 4, 0, 0x00, kAny, false, false},  // 17 OID_PNP_SET_POWER
    {0x00020101, true, false, false, 4, 8, 0x00, kAny, false, false},  // 18 OID_GEN_XMIT_OK
    {0x00020102, true, false, false, 4, 8, 0x00, kAny, false, false},  // 19 OID_GEN_RCV_OK
    {0x0001010F, true, true, false, 4, 0, 0x00, kAny, false, true},  // 20 OID_GEN_CURRENT_LOOKAHEAD
    {0x00010105, true, false, false, 4, 0, 0x00, kAny, false, false},  // 21 OID_GEN_MAXIMUM_LOOKAHEAD
    {0x00010106, true, false, false, 4, 0, 0x00, kAny, false, false},  // 22 OID_GEN_MAXIMUM_FRAME_SIZE
    {0xFD010109, true, true, false, 20, 0, 0x00, kAny, false, false},  // 23 OID_PM_PARAMETERS
    {0xFD01010A, false, true, false, 196, 0, 0x00, kAny, false, false},  // 24 OID_PM_ADD_WOL_PATTERN
    {0xFD01010B, false, true, false, 4, 0, 0x00, kAny, false, false},  // 25 OID_PM_REMOVE_WOL_PATTERN
    {0xFD01010D, false, true, false, 240, 0, 0x00, kAny, false, false},  // 26 OID_PM_ADD_PROTOCOL_OFFLOAD
    {0xFD01010F, false, true, false, 4, 0, 0x00, kAny, false, false},  // 27 OID_PM_REMOVE_PROTOCOL_OFFLOAD
    {0xFD01010E, false, false, true, kVar, 0, 0x00, kAny, false, false},  // 28 OID_PM_GET_PROTOCOL_OFFLOAD
    {0x0D010703, true, false, false, 6, 0, 0x00, kAny, false, false},  // 29 OID_DOT11_PERMANENT_ADDRESS
    {0x0D010702, true, false, false, 6, 0, 0x00, kAny, false, false},  // 30 OID_DOT11_CURRENT_ADDRESS
    {0x0D010704, true, true, false, kVar, 0, 0x00, kAny, false, false},  // 31 OID_DOT11_MULTICAST_LIST
    {0x0E01017E, true, true, false, 12, 0, 0x00, kAny, false, false},  // 32 OID_DOT11_DESIRED_BSSID_LIST
    {0x0E01017C, true, true, false, 12, 0, 0x00, kAny, false, false},  // 33 OID_DOT11_DESIRED_SSID_LIST
    {0x0E01017F, true, true, false, 4, 0, 0x00, kAny, false, false},  // 34 OID_DOT11_DESIRED_BSS_TYPE
    {0x0D01030B, false, true, false, 60, 0, 0x00, kAny, false, false},  // 35 OID_DOT11_SCAN_REQUEST
    {0x0E010179, false, false, true, kVar, 0, 0x00, kAny, false, false},  // 36 OID_DOT11_ENUM_BSS_LIST
    {0x0D01035C, false, false, true, kVar, 0, 0x00, kAny, false, false},  // 37 OID_DOT11_NIC_SPECIFIC_EXTENSION
    {0x0E010178, true, true, false, 4, 0, 0x00, kAny, false, false},  // 38 OID_DOT11_AUTO_CONFIG_ENABLED
    {0x0E01018D, true, false, false, 344, 0, 0x00, kAny, false, false},  // 39 OID_DOT11_ENUM_ASSOCIATION_INFO
    {0x0E010196, true, false, false, 44, 0, 0x00, kAny, false, false},  // 40 OID_DOT11_EXTSTA_CAPABILITY
    {0x0E01017A, false, true, false, 0, 0, 0x00, kAny, false, false},  // 41 OID_DOT11_FLUSH_BSS_LIST
    {0x0D010308, true, true, false, 8, 0, 0x00, kAny, false, false},  // 42 OID_DOT11_CURRENT_OPERATION_MODE
    {0x0D010307, true, false, false, 24, 0, 0x00, kAny, false, false},  // 43 OID_DOT11_OPERATION_MODE_CAPABILITY
    {0x0D010312, false, false, false, 0, 0, 0x00, kAny, false, false},  // 44 OID_DOT11_OPTIONAL_CAPABILITY
    {0x0D010310, false, false, true, kVar, 0, 0x00, kAny, false, false},  // 45 OID_DOT11_RESET_REQUEST
    {0x0E010184, true, true, false, 12, 0, 0x00, kAny, false, false},  // 46 OID_DOT11_PRIVACY_EXEMPTION_LIST
    {0x0E010185, true, true, false, 12, 0, 0x00, kAny, false, false},  // 47 OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM
    {0x0E010187, true, true, false, 12, 0, 0x00, kAny, false, false},  // 48 OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM
    {0x0E010189, true, true, false, 12, 0, 0x00, kAny, false, false},  // 49 OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM
    {0x0E01018B, false, true, false, kVar, 0, 0x00, kAny, false, false},  // 50 OID_DOT11_CIPHER_DEFAULT_KEY
    {0x0E01018A, true, true, false, 4, 0, 0x00, kAny, false, false},  // 51 OID_DOT11_CIPHER_DEFAULT_KEY_ID
    {0x0E01018C, false, true, false, kVar, 0, 0x00, kAny, false, false},  // 52 OID_DOT11_CIPHER_KEY_MAPPING_KEY
    {0x0E010186, true, false, false, 12, 0, 0x00, kAny, false, false},  // 53 OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR
    {0x0E010188, true, false, false, 12, 0, 0x00, kAny, false, false},  // 54 OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR
    {0x0E010280, true, true, false, 12, 0, 0x01, kAny, false, false},  // 55 OID_DOT11_PMKID_LIST
    {0x0E01018F, true, true, false, 1, 0, 0x00, kAny, false, false},  // 56 OID_DOT11_UNICAST_USE_GROUP_ENABLED
    {0x0E010182, true, true, false, 1, 0, 0x00, kAny, false, false},  // 57 OID_DOT11_EXCLUDE_UNENCRYPTED
    {0x0E010181, false, true, false, 0, 0, 0x00, kInit, false, false},  // 58 OID_DOT11_CONNECT_REQUEST
    {0x0E01018E, false, true, false, 0, 0, 0x00, kAny, false, false},  // 59 OID_DOT11_DISCONNECT_REQUEST
    {0x0D01031B, true, true, false, 4, 0, 0x13, kOper, false, false},  // 60 OID_DOT11_BEACON_PERIOD
    {0x0D01031C, true, true, false, 4, 0, 0x02, kAny, false, false},  // 61 OID_DOT11_DTIM_PERIOD
    {0x0D010335, true, true, false, 4, 0, 0x1F, kAny, false, false},  // 62 OID_DOT11_CURRENT_CHANNEL
    {0x0D010342, true, true, false, 4, 0, 0x07, kAny, false, false},  // 63 OID_DOT11_CURRENT_FREQUENCY
    {0x0D01033D, true, false, false, 8, 0, 0x00, kAny, false, false},  // 64 OID_DOT11_REG_DOMAINS_SUPPORT_VALUE
    {0x0D010327, true, false, false, 4, 0, 0x00, kAny, false, false},  // 65 OID_DOT11_CURRENT_REG_DOMAIN
    {0x0D010322, true, true, false, 4, 0, 0x03, kAny, false, false},  // 66 OID_DOT11_FRAGMENTATION_THRESHOLD
    {0x0D01031F, true, true, false, 4, 0, 0x03, kAny, false, false},  // 67 OID_DOT11_RTS_THRESHOLD
    {0x0D010320, true, false, false, 4, 0, 0x03, kAny, false, false},  // 68 OID_DOT11_SHORT_RETRY_LIMIT
    {0x0E01019B, true, true, false, 16, 0, 0x00, kAny, false, false},  // 69 OID_DOT11_IBSS_PARAMS
    {0x0E01017B, true, true, false, 4, 0, 0x00, kAny, false, false},  // 70 OID_DOT11_POWER_MGMT_REQUEST
    {0x0D01031A, true, true, false, 132, 0, 0x00, kAny, false, false},  // 71 OID_DOT11_OPERATIONAL_RATE_SET
    {0x0E010197, true, false, false, 512, 0, 0x00, kAny, false, false},  // 72 OID_DOT11_DATA_RATE_MAPPING_TABLE
    {0x0D010311, true, true, false, 1, 0, 0x00, kAny, false, false},  // 73 OID_DOT11_NIC_POWER_STATE
    {0x0E010190, true, false, false, 1, 0, 0x00, kAny, false, false},  // 74 OID_DOT11_HARDWARE_PHY_STATE
    {0x0E020183, true, false, false, 400, 0, 0x00, kAny, false, false},  // 75 OID_DOT11_STATISTICS
    {0x00020106, true, false, false, 152, 0, 0x00, kAny, false, false},  // 76 OID_GEN_STATISTICS
    {0x0E010191, true, true, false, 12, 0, 0x00, kAny, false, false},  // 77 OID_DOT11_DESIRED_PHY_LIST
    {0x0E010192, true, true, false, 4, 0, 0x00, kAny, false, false},  // 78 OID_DOT11_CURRENT_PHY_ID
    {0x0E010195, true, false, false, 12, 0, 0x00, kOper, false, false},  // 79 OID_DOT11_ACTIVE_PHY_LIST
    {0x0D010326, true, false, false, kVar, 0, 0x00, kAny, false, false},  // 80 OID_DOT11_SUPPORTED_PHY_TYPES
    {0x0D01036D, true, false, false, 8, 0, 0x00, kAny, false, false},  // 81 OID_DOT11_SUPPORTED_OFDM_FREQUENCY_LIST
    {0x0D010341, true, false, false, 510, 0, 0x00, kAny, false, false},  // 82 OID_DOT11_SUPPORTED_DATA_RATES_VALUE
    {0x0E01017D, true, true, false, 12, 0, 0x00, kAny, false, false},  // 83 OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST
    {0x0E01019E, true, true, false, 1, 0, 0x00, kInit, false, false},  // 84 OID_DOT11_HIDDEN_NETWORK_ENABLED
    {0x0E01019F, true, true, false, 20, 0, 0x00, kInit, false, false},  // 85 OID_DOT11_ASSOCIATION_PARAMS
    {0x0E010193, true, true, false, 1, 0, 0x00, kAny, false, false},  // 86 OID_DOT11_MEDIA_STREAMING_ENABLED
    {0x0E010194, true, true, false, 4, 0, 0x00, kAny, false, false},  // 87 OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD
    {0x0E040101, false, false, true, kVar, 0, 0x00, kAny, false, false},  // 88 OID_DOT11_CREATE_MAC
    {0x0E040102, false, true, false, 16, 0, 0x00, kAny, false, false},  // 89 OID_DOT11_DELETE_MAC
    {0x0E030107, true, true, false, 20, 0, 0x02, kAny, false, false},  // 90 OID_DOT11_ADDITIONAL_IE
    {0x0E030101, true, true, false, 1, 0, 0x1A, kAny, false, false},  // 91 OID_DOT11_WPS_ENABLED
    {0x0E030103, true, true, false, 16, 0, 0x02, kAny, false, false},  // 92 OID_DOT11_AVAILABLE_CHANNEL_LIST
    {0x0E030104, true, true, false, 16, 0, 0x02, kAny, false, false},  // 93 OID_DOT11_AVAILABLE_FREQUENCY_LIST
    {0x0E030105, false, true, false, 12, 0, 0x12, kOper, false, false},  // 94 OID_DOT11_DISASSOCIATE_PEER_REQUEST
    {0x0E030108, true, false, false, 368, 0, 0x12, kAny, false, false},  // 95 OID_DOT11_ENUM_PEER_INFO
    {0x0E030106, false, true, false, 24, 0, 0x12, kOper, false, false},  // 96 OID_DOT11_INCOMING_ASSOCIATION_DECISION
    {0x0E01029A, false, true, false, 12, 0, 0x12, kOper, false, false},  // 97 OID_DOT11_PORT_STATE_NOTIFICATION
    {0xFFFF0009, false, true, false, 196, 0, 0x00, kAny, false, false},  // 98 PAVO_OID_WOL_PATTERN
    {0x0E030102, false, true, false, 0, 0, 0x02, kInit, false, false},  // 99 OID_DOT11_START_AP_REQUEST
    {0x0E070103, false, true, false, 24, 0, 0x00, kAny, false, false},  // 100 OID_DOT11_OFFLOAD_NETWORK_LIST
    {0xFFFF0005, false, true, false, 24, 0, 0x00, kAny, false, false},  // 101 PAVO_OID_NLO_CMD
    {0x0E070101, false, true, false, 6, 0, 0x00, kAny, false, false},  // 102 OID_DOT11_POWER_MGMT_MODE_AUTO_ENABLED
    {0x0E070102, true, false, false, 16, 0, 0x00, kAny, false, false},  // 103 OID_DOT11_POWER_MGMT_MODE_STATUS
    {0x00010227, false, false, true, kVar, 0, 0x00, kAny, false, false},  // 104 OID_RECEIVE_FILTER_SET_FILTER
    {0x00010228, false, true, false, 16, 0, 0x00, kAny, false, false},  // 105 OID_RECEIVE_FILTER_CLEAR_FILTER
    {0x00010235, true, false, false, 8, 0, 0x01, kAny, false, false},  // 106 OID_PACKET_COALESCING_FILTER_MATCH_COUNT
    {0x0E050101, false, true, false, 16, 0, 0x38, kAny, false, false},  // 107 OID_DOT11_WFD_DEVICE_CAPABILITY
    {0x0E050102, false, true, false, 16, 0, 0x18, kAny, false, false},  // 108 OID_DOT11_WFD_GROUP_OWNER_CAPABILITY
    {0x0E050103, false, true, false, 56, 0, 0x38, kAny, false, false},  // 109 OID_DOT11_WFD_DEVICE_INFO
    {0x0E050104, false, true, false, 12, 0, 0x38, kAny, false, false},  // 110 OID_DOT11_WFD_SECONDARY_DEVICE_TYPE_LIST
    {0x0E050105, false, true, false, 36, 0, 0x08, kInit, false, false},  // 111 OID_DOT11_WFD_DISCOVER_REQUEST
    {0x0E050112, false, true, false, 0, 0, 0x08, kInit, false, false},  // 112 OID_DOT11_WFD_STOP_DISCOVERY
    {0x0E050108, true, true, false, 28, 0, 0x38, kAny, false, false},  // 113 OID_DOT11_WFD_ADDITIONAL_IE
    {0x0E050107, true, true, false, 4, 0, 0x08, kAny, false, false},  // 114 OID_DOT11_WFD_LISTEN_STATE_DISCOVERABILITY
    {0x0E060101, true, true, false, 44, 0, 0x30, kAny, false, false},  // 115 OID_DOT11_WFD_DESIRED_GROUP_ID
    {0x0E060103, false, true, false, 10, 0, 0x10, kAny, false, false},  // 116 OID_DOT11_WFD_GROUP_START_PARAMETERS
    {0x0E060102, false, true, false, 0, 0, 0x10, kInit, false, false},  // 117 OID_DOT11_WFD_START_GO_REQUEST
    {0x0E060106, false, true, false, 20, 0, 0x20, kAny, false, false},  // 118 OID_DOT11_WFD_GROUP_JOIN_PARAMETERS
    {0x0E060104, false, true, false, 0, 0, 0x20, kInit, false, false},  // 119 OID_DOT11_WFD_CONNECT_TO_GROUP_REQUEST
    {0x0E060105, false, true, false, 0, 0, 0x20, kAny, false, false},  // 120 OID_DOT11_WFD_DISCONNECT_FROM_GROUP_REQUEST
    {0x0E050106, true, false, false, 16, 0, 0x08, kAny, false, false},  // 121 OID_DOT11_WFD_ENUM_DEVICE_LIST
    {0x0E050109, false, true, false, 0, 0, 0x08, kInit, false, false},  // 122 OID_DOT11_WFD_FLUSH_DEVICE_LIST
    {0x0E050111, true, false, false, 1, 0, 0x08, kAny, false, false},  // 123 OID_DOT11_WFD_GET_DIALOG_TOKEN
    {0x0E05010A, false, true, false, 36, 0, 0x38, kAny, false, false},  // 124 OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST
    {0x0E05010B, false, true, false, 88, 0, 0x38, kAny, false, false},  // 125 OID_DOT11_WFD_SEND_GO_NEGOTIATION_RESPONSE
    {0x0E05010C, false, true, false, 80, 0, 0x38, kAny, false, false},  // 126 OID_DOT11_WFD_SEND_GO_NEGOTIATION_CONFIRMATION
    {0x0E05010D, false, true, false, 88, 0, 0x38, kAny, false, false},  // 127 OID_DOT11_WFD_SEND_INVITATION_REQUEST
    {0x0E05010E, false, true, false, 44, 0, 0x38, kAny, false, false},  // 128 OID_DOT11_WFD_SEND_INVITATION_RESPONSE
    {0x0E05010F, false, true, false, 76, 0, 0x38, kAny, false, false},  // 129 OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_REQUEST
    {0x0E050110, false, true, false, 28, 0, 0x38, kAny, false, false},  // 130 OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_RESPONSE
    {0xFFFF0001, true, true, false, kVar, 0, 0x00, kAny, false, false},  // 131 PAVO_OID_HOST_FW_CMD
    {0xFFFF0003, true, true, false, 12, 0, 0x00, kAny, false, false},  // 132 PAVO_OID_REG_CMD
    {0xFFFF000F, true, true, false, 8, 0, 0x00, kAny, false, false},  // 133 PAVO_OID_MOEMORY_RDWR
    {0xFFFF0002, false, true, false, 8, 0, 0x00, kAny, false, false},  // 134 PAVO_OID_DEEP_SLEEP
    {0xFFFF0006, true, false, false, 26, 0, 0x00, kOper, false, false},  // 135 PAVO_OID_QUERY_SQ_RPT
    {0xFFFF0007, true, false, false, 20, 0, 0x00, kAny, false, false},  // 136 PAVO_OID_GET_FW_VER
    {0xFFFF0008, true, true, false, 1, 0, 0x00, kAny, false, false},  // 137 (private: OBSS-scan switch)
    {0xFF300003, true, true, false, 4, 0, 0x00, kAny, false, false},  // 138 (private: WAPI mode)
    {0xFF300005, false, true, false, 4, 0, 0x00, kAny, false, true},  // 139 OID_IWN_WAI_RESULT_STATUS
    {0xFF30000A, false, true, false, 557, 0, 0x00, kAny, false, false},  // 140 OID_IWN_WPI_KEY
    {0xFFFF000B, false, true, false, 8, 0, 0x00, kAny, false, false},  // 141 (private: vendor IE slot)
    {0xFFFF000C, true, true, false, kVar, 0, 0x00, kAny, false, false},  // 142 PAVO_OID_TX_POWER_CFG
    {0xFFFF000E, true, false, false, 44, 0, 0x00, kAny, false, false},  // 143 PAVO_OID_EAPOL_STATS
    {0xFFFF000D, true, false, false, 60, 0, 0x00, kAny, false, false},  // 144 PAVO_OID_LINK_STATS
    {0xFFFF0013, true, true, false, 4, 0, 0x00, kAny, false, false},  // 145 PAVO_OID_QELT_FIRMWARE_UPGRADE
    {0xFFFF0010, true, false, false, kVar, 0, 0x00, kAny, false, false},  // 146 PAVO_OID_QELT_TIMESLICE_STATISTICS
    {0xFFFF0011, false, true, false, kVar, 0, 0x00, kAny, false, false},  // 147 PAVO_OID_QELT_TIMESLICE_SETTINGS
    {0xFFFF0012, true, true, false, 198, 0, 0x00, kAny, false, false},  // 148 PAVO_OID_QELT_AUTHORIZED_DEVICES
    {0xFFFF0014, true, false, false, 532, 0, 0x00, kAny, false, false},  // 149 PAVO_OID_QELT_GET_DEVICE_BOOT_STATUS
    {0xFFFF0015, true, true, false, 12, 0, 0x00, kAny, false, false},  // 150 PAVO_OID_QELT_DETECT_LEAKY_AP_REQUEST
};
// 151 rows, which is why the supported list needs 151 x 4 = 604 bytes.
static_assert(sizeof(kRows) / sizeof(kRows[0]) == 151);

enum class Kind { query, set, method };

class OidDispatchTest : public wireless_test::WirelessTest {
protected:
    // Six ports, and each port number doubles as its operation mode, so a row's mode bit m is
    // tested on port m.
    OidDispatchTest() : ndis(machine), host_adapter(ndis.add_adapter()), adapter(6) {
        ppavo = adapter.get();
        ppavo->ndis_adapter_handle = host_adapter.handle();  // the scan request's confirmation goes to NDIS
        ppavo->hardware_status = PAVO_HW_STATUS_READY;
        for (ULONG i = 0; i < 6; ++i) adapter.priv(i)->operation_mode = i;  // port i runs in mode i
        context.reset(new pavo_adapter_context());
        // The locks and the reset event are set up before the operational-state FSM opens and
        // before any request can take them.
        KeInitializeSpinLock(&context->reset_lock.lock);
        NdisInitializeEvent(&ppavo->reset_event);
        KeInitializeSpinLock(&ppavo->tx_lock.lock);
        KeInitializeSpinLock(&ppavo->pending_oid_lock.lock);
        EXPECT_EQ(pavo_open_op_state_fsm(ppavo, context.get()), CORA_STATUS_SUCCESS);
        ppavo->module_handles[PAVO_MODULE_ID_ADAPTER] = context.get();
        // Only this buffer is registered as valid memory. Any other buffer fails with
        // NDIS_STATUS_INVALID_DATA.
        machine.add_valid_range(buffer, sizeof(buffer));
        // Info tracing has to be on because request() tells whether a handler ran from its
        // "returning" trace line.
        start_tracing(PAVO_DBG_INFO | PAVO_DBG_ERROR | PAVO_DBG_WARN);
    }
    ~OidDispatchTest() override {
        // Teardown undoes the constructor's registration and FSM open.
        machine.remove_valid_range(buffer);
        pavo_fsm_close(&context->op_state_fsm);
    }

    // Connecting cannot be undone within a test, so the main test makes its non-operational pass
    // first.
    void connect() {
        pavo_adapter_event event{};
        event.type = PAVO_ADAPTER_EVENT_CONNECT;
        ASSERT_EQ(pavo_adapter::event(ppavo, &event), CORA_STATUS_SUCCESS);
        ASSERT_TRUE(pavo_adapter_is_operational(ppavo));
    }

    struct Outcome {
        NDIS_STATUS status;
        ULONG used;
        ULONG needed;
        // True when the trace shows the dispatcher reached a handler for this OID.
        bool ran;
    };

    // One request through its entry point; the byte counts start at a sentinel to show what was written.
    Outcome request(Kind kind, ULONG oid, ULONG port, ULONG length) {
        // A count still 0xA5A5A5A5 afterwards was never written by the dispatcher.
        ULONG used = 0xA5A5A5A5;
        ULONG needed = 0xA5A5A5A5;
        ULONG read = 0xA5A5A5A5;
        // Earlier trace lines are dropped so the mark found below belongs to this request alone.
        wireless_test::take_trace_lines();
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        switch (kind) {
            case Kind::query:
                status = query_information_handler(ppavo, port, oid, buffer, length, &used, &needed);
                break;
            case Kind::set:
                status = set_information_handler(ppavo, port, oid, buffer, length, &used, &needed);
                break;
            case Kind::method:
                // The input and output lengths are both length. The read count is not checked.
                status = method_handler(ppavo, port, oid, 1, buffer, length, length, &used, &read, &needed);
                break;
        }
        char mark[32];
        // For example, "[0x00020101] returning" is 22 characters, well within the 32-byte mark.
        std::snprintf(mark, sizeof(mark), "[0x%08lX] returning", static_cast<unsigned long>(oid));
        return {status, used, needed, wireless_test::any_line_contains(wireless_test::take_trace_lines(), mark)};
    }

    host::NdisHost ndis;
    host::Adapter& host_adapter;
    fake_core::TestAdapter adapter;
    pavo_adapter* ppavo = nullptr;
    std::unique_ptr<pavo_adapter_context> context;
    // The largest fixed row, 557 bytes, is sent with 557 + 9 = 566 bytes, which fits in 1024.
    alignas(8) UCHAR buffer[1024] = {};
};

// What the gates make of one request, from the written-down row.
struct Expected {
    NDIS_STATUS status;
    // When false, both counts must still hold the sentinel.
    bool counts_written;
    ULONG used;
    ULONG needed;
    bool ran;
};

// Applies the gates in the dispatcher's order: handler present, port mode, query state gate, then
// size. The first gate that fails decides the answer.
Expected expect_for(const Row& row, Kind kind, ULONG mode, bool operational, ULONG length) {
    const bool has = kind == Kind::query ? row.query : kind == Kind::set ? row.set : row.method;
    // Without a handler for this kind, the request is not supported, the counts are untouched and
    // nothing runs.
    if (!has) return {NDIS_STATUS_NOT_SUPPORTED, false, 0, 0, false};
    if (row.modes != 0 && (row.modes & (1u << mode)) == 0) return {NDIS_STATUS_INVALID_STATE, false, 0, 0, false};
    // A kOper query passes only when operational is true, and a kInit query only when it is false.
    if (kind == Kind::query && row.gate != kAny && (row.gate == kOper) != operational) {
        return {NDIS_STATUS_INVALID_STATE, false, 0, 0, false};
    }
    const NDIS_STATUS handler = (kind == Kind::query && row.query_succeeds) || (kind == Kind::set && row.set_succeeds)
                                    ? NDIS_STATUS_SUCCESS
                                    : NDIS_STATUS_NOT_SUPPORTED;
    // Methods and variable-size rows are passed through unchecked: the handler runs and writes no
    // counts.
    if (kind == Kind::method || row.size == kVar) return {handler, false, 0, 0, true};
    const ULONG needed = row.alt > row.size ? row.alt : row.size;
    // For OID_GEN_RCV_OK with 3 bytes this gives overflow with used 0 and needed 8, and the
    // handler does not run.
    if (length < row.size) return {NDIS_STATUS_BUFFER_OVERFLOW, true, 0, needed, false};
    // For OID_GEN_XMIT_OK, 4 bytes gives used 4 and 8 bytes gives used 8. A row with alt 0 always
    // uses its size.
    const ULONG used = row.alt != 0 && length >= row.alt ? row.alt : row.size;
    return {handler, true, used, needed, true};
}

// Handlers that answer on their own (their answers are tested with them): here only whether the gates let them run.
bool answered_by_own_handler(ULONG oid, Kind kind) {
    // Handlers are matched by address against the table entry's query or set handler. When one
    // matches, only the fact that it ran is checked.
    static const pavo_oid_handler kBuilt[] = {
        query_gen_supported_list,       query_gen_hardware_status,       query_gen_transmit_buffer_space,
        query_gen_receive_buffer_space, query_gen_block_size,            query_gen_lookahead,
        query_gen_xmit_rcv_ok,          query_gen_vendor_id,             query_gen_vendor_driver_version,
        query_gen_current_packet_filter, set_gen_current_packet_filter,  pavo_query_permanent_address,
        pavo_query_current_address,     query_multicast_list,            set_multicast_list,
        query_802_3_maximum_list_size,  query_pnp_capabilities,          query_pnp_query_power,
        set_pnp_set_power,              set_pm_add_wol_pattern,          set_pm_remove_wol_pattern,
        query_dot11_desired_bss_type,   set_dot11_desired_bss_type,      query_dot11_fragmentation_threshold,
        set_dot11_fragmentation_threshold, query_dot11_rts_threshold,    set_dot11_rts_threshold,
        query_dot11_power_mgmt_request, set_dot11_power_mgmt_request,
        set_dot11_scan_request,         set_dot11_flush_bss_list,        set_dot11_connect_request,
        set_dot11_disconnect_request,   query_dot11_current_phy_id,
        set_dot11_current_phy_id,       query_dot11_supported_phy_types, query_dot11_desired_phy_list,
        set_dot11_desired_phy_list,     query_dot11_active_phy_list,     query_dot11_operational_rate_set,
        set_dot11_operational_rate_set, query_dot11_data_rate_mapping_table, query_dot11_supported_data_rates_value,
        query_dot11_supported_ofdm_frequency_list, query_dot11_current_channel, set_dot11_current_channel,
        query_dot11_current_frequency,  set_dot11_current_frequency,     query_dot11_reg_domains_support_value,
        query_dot11_current_reg_domain,
        query_dot11_current_operation_mode, set_dot11_current_operation_mode, query_dot11_operation_mode_capability,
        query_dot11_extsta_capability,  query_dot11_permanent_address,   query_dot11_current_address,
        set_dot11_port_state_notification, query_pm_parameters,          set_pm_parameters,
        set_pm_add_protocol_offload,    set_pm_remove_protocol_offload,  set_dot11_offload_network_list,
        set_receive_filter_clear,       query_packet_coalescing_filter_match_count, query_gen_statistics,
        query_dot11_statistics,
        query_dot11_enabled_authentication_algorithm, set_dot11_enabled_authentication_algorithm,
        query_dot11_enabled_unicast_cipher_algorithm, set_dot11_enabled_unicast_cipher_algorithm,
        query_dot11_enabled_multicast_cipher_algorithm, set_dot11_enabled_multicast_cipher_algorithm,
        query_dot11_supported_unicast_algorithm_pair, query_dot11_supported_multicast_algorithm_pair,
        query_dot11_exclude_unencrypted, set_dot11_exclude_unencrypted, query_dot11_unicast_use_group_enabled,
        set_dot11_unicast_use_group_enabled, query_dot11_privacy_exemption_list, set_dot11_privacy_exemption_list,
        set_dot11_cipher_default_key,   query_dot11_cipher_default_key_id, set_dot11_cipher_default_key_id,
        set_dot11_cipher_key_mapping_key, query_dot11_pmkid_list,        set_dot11_pmkid_list,
        query_dot11_nic_power_state,    set_dot11_nic_power_state,       query_dot11_hardware_phy_state,  set_dot11_desired_ssid_list,
        query_dot11_desired_ssid_list,  set_dot11_desired_bssid_list,    query_dot11_desired_bssid_list,
        query_dot11_media_streaming_enabled, set_dot11_media_streaming_enabled, query_dot11_hidden_network_enabled,
        set_dot11_hidden_network_enabled, query_dot11_unreachable_detection_threshold,
        set_dot11_unreachable_detection_threshold, query_dot11_ibss_params, set_dot11_ibss_params,
        query_dot11_beacon_period,      set_dot11_beacon_period,         query_dot11_dtim_period,
        set_dot11_dtim_period,          query_dot11_short_retry_limit,   set_dot11_power_mgmt_mode_auto_enabled,
        query_dot11_power_mgmt_mode_status, query_dot11_enum_association_info,
        query_dot11_excluded_mac_address_list, set_dot11_excluded_mac_address_list,
        query_dot11_association_params, set_dot11_association_params, query_dot11_auto_config_enabled,
        set_dot11_auto_config_enabled,
        query_dot11_wfd_additional_ie, query_dot11_wfd_enum_device_list, query_dot11_wfd_get_dialog_token,
        query_dot11_wfd_listen_state_discoverability, set_dot11_wfd_additional_ie, set_dot11_wfd_device_capability,
        set_dot11_wfd_device_info, set_dot11_wfd_discover_request, set_dot11_wfd_flush_device_list,
        set_dot11_wfd_group_owner_capability, set_dot11_wfd_listen_state_discoverability,
        set_dot11_wfd_secondary_device_type_list, set_dot11_wfd_send_go_negotiation_confirmation,
        set_dot11_wfd_send_go_negotiation_request, set_dot11_wfd_send_go_negotiation_response,
        set_dot11_wfd_send_invitation_request, set_dot11_wfd_send_invitation_response,
        set_dot11_wfd_send_provision_discovery_request, set_dot11_wfd_send_provision_discovery_response,
        set_dot11_wfd_stop_discovery, query_dot11_wfd_desired_group_id, set_dot11_wfd_desired_group_id,
        set_dot11_wfd_group_start_parameters, set_dot11_wfd_group_join_parameters,
        set_dot11_wfd_start_go_request, set_dot11_wfd_connect_to_group_request,
        host_fw_cmd_handler,            set_deep_sleep,
        query_reg_cmd,                  set_reg_cmd,                     query_memory_rdwr,
        set_memory_rdwr,                query_fw_ver,                    query_link_stats,
        query_eapol_stats,              query_qelt_get_device_boot_status, query_qelt_authorized_devices,
        set_qelt_authorized_devices,    set_wps_ie,                      query_wapi_mode,
        set_wapi_mode,                  query_sq_rpt,                    query_obss_scan_enable,
        set_obss_scan_enable,           query_tx_power_cfg,              set_tx_power_cfg,
        query_qelt_timeslice_statistics, set_qelt_timeslice_settings,    pavo_tvra_firmware_update,
        qelt_detect_leaky_ap_request_handler, set_iwn_wpi_key,
        set_dot11_start_ap_request,     query_dot11_wps_enabled,         set_dot11_wps_enabled,
        query_dot11_additional_ie,      set_dot11_additional_ie,         set_dot11_disassociate_peer_request,
        set_dot11_incoming_association_decision, query_dot11_enum_peer_info, set_dot11_delete_mac,
    };
    const pavo_oid_table_entry* pentry = pavo_oid_find_entry(oid);
    // An OID missing from the table has no handler of its own.
    if (pentry == nullptr) return false;
    // For methods, six method handlers answer on their own.
    if (kind == Kind::method) {
        return pentry->method_handler == method_dot11_enum_bss_list ||
               pentry->method_handler == method_dot11_reset_request ||
               pentry->method_handler == method_pm_get_protocol_offload ||
               pentry->method_handler == method_receive_filter_set_filter ||
               pentry->method_handler == method_dot11_nic_specific_extension ||
               pentry->method_handler == method_dot11_create_mac;
    }
    const pavo_oid_handler handler = kind == Kind::query ? pentry->query_handler : pentry->set_handler;
    for (pavo_oid_handler built : kBuilt) {
        if (built == handler) return true;
    }
    return false;
}

TEST_F(OidDispatchTest, EveryRowKindModeStateAndSizeGetsTheGatedAnswer) {
    // The false pass comes first because connect() leaves the adapter operational.
    for (bool operational : {false, true}) {
        if (operational) connect();
        for (const Row& row : kRows) {
            // Variable-size rows are probed around 8 bytes.
            const ULONG base = row.size == kVar ? 8 : row.size;
            for (Kind kind : {Kind::query, Kind::set, Kind::method}) {
                for (ULONG mode = 0; mode < 6; ++mode) {
                    // The lengths tried are empty, exact, 9 over and 1 under. A size-0 row gets
                    // {0, 0, 9}.
                    std::vector<ULONG> lengths = {0, base, base + 9};
                    if (base > 0) lengths.push_back(base - 1);
                    for (ULONG length : lengths) {
                        SCOPED_TRACE(testing::Message() << std::hex << "oid 0x" << row.oid << std::dec << " kind "
                                                        << static_cast<int>(kind) << " mode " << mode << " operational "
                                                        << operational << " length " << length);
                        const Expected want = expect_for(row, kind, mode, operational, length);
                        // The port passed is the mode, because port i runs in mode i.
                        const Outcome got = request(kind, row.oid, mode, length);
                        // The pended requests of the rows' own handlers are not the dispatcher's business.
                        pavo_clear_pending_oid(ppavo);
                        // A mode set that ran leaves every port in its own mode for the next row.
                        for (ULONG i = 0; i < 6; ++i) adapter.priv(i)->operation_mode = i;
                        // For rows with their own handler, only ran is compared, since status and
                        // counts are theirs to set.
                        if (want.ran && answered_by_own_handler(row.oid, kind)) {
                            EXPECT_TRUE(got.ran);
                            continue;
                        }
                        EXPECT_EQ(got.status, want.status);
                        EXPECT_EQ(got.ran, want.ran);
                        if (want.counts_written) {
                            EXPECT_EQ(got.used, want.used);
                            EXPECT_EQ(got.needed, want.needed);
                        } else {
                            EXPECT_EQ(got.used, 0xA5A5A5A5u);
                            EXPECT_EQ(got.needed, 0xA5A5A5A5u);
                        }
                    }
                }
            }
        }
    }
}

// 0x0D010312 is the row with no handlers. 0xFFFF0004 and 0xFFFF000A fall in gaps between the
// private rows.
TEST_F(OidDispatchTest, UnknownOidsAndTheHandlerlessRowAreNotSupportedForEveryKind) {
    for (ULONG oid : {0x00010103u /* OID_GEN_MEDIA_CAPABILITIES */, 0xFFFF0004u, 0xFFFF000Au, 0x0D010312u}) {
        for (Kind kind : {Kind::query, Kind::set, Kind::method}) {
            const Outcome got = request(kind, oid, 0, 64);
            EXPECT_EQ(got.status, NDIS_STATUS_NOT_SUPPORTED) << std::hex << oid;
            EXPECT_FALSE(got.ran);
        }
    }
}

// Each kind names a missing row and a missing handler in its own words.
TEST_F(OidDispatchTest, TheRefusalOfAMissingRowOrHandlerSaysWhichForEachKind) {
    struct Case {
        Kind kind;
        ULONG oid;
        const char* line;
    };
    // Each line must appear verbatim. A missing row on a set says "No set entry", and methods end
    // with the short NOT_SUPPORTED. 0x00020101 has only a query handler.
    const Case cases[] = {
        {Kind::query, 0x0D0103FFu,
         "No entry in dispatch table for OID UNKNOWN [0x0D0103FF].  Returning NDIS_STATUS_NOT_SUPPORTED"},
        {Kind::set, 0x0D0103FFu,
         "No set entry in dispatch table for OID UNKNOWN [0x0D0103FF].  Returning NDIS_STATUS_NOT_SUPPORTED"},
        {Kind::method, 0x0D0103FFu,
         "No entry in dispatch table for OID UNKNOWN [0x0D0103FF].  Returning NOT_SUPPORTED"},
        {Kind::set, 0x00020101u,
         "No set hander for OID OID_GEN_XMIT_OK [0x00020101] in dispatch table.  Returning NDIS_STATUS_NOT_SUPPORTED"},
        {Kind::method, 0x00020101u,
         "No method hander for OID OID_GEN_XMIT_OK [0x00020101] in dispatch table.  Returning NOT_SUPPORTED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        wireless_test::take_trace_lines();
        ULONG used = 0;
        ULONG read = 0;
        ULONG needed = 0;
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        if (c.kind == Kind::query) status = query_information_handler(ppavo, 0, c.oid, buffer, 8, &used, &needed);
        if (c.kind == Kind::set) status = set_information_handler(ppavo, 0, c.oid, buffer, 8, &used, &needed);
        if (c.kind == Kind::method)
            status = method_handler(ppavo, 0, c.oid, 1, buffer, 8, 8, &used, &read, &needed);
        EXPECT_EQ(status, static_cast<NDIS_STATUS>(0xC00000BB));  // NDIS_STATUS_NOT_SUPPORTED
        EXPECT_TRUE(wireless_test::any_line_contains(wireless_test::take_trace_lines(), c.line));
    }
}

TEST_F(OidDispatchTest, XmitOkReportsTheAlternativeSize) {
    // With 4 bytes the query runs and uses 4, but needed still reports the alternative size of 8.
    Outcome got = request(Kind::query, 0x00020101, 0, 4);
    EXPECT_TRUE(got.ran);
    EXPECT_EQ(got.used, 4u);
    EXPECT_EQ(got.needed, 8u);
    got = request(Kind::query, 0x00020101, 0, 8);
    EXPECT_EQ(got.used, 8u);
    got = request(Kind::query, 0x00020102, 0, 3);
    EXPECT_EQ(got.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(got.used, 0u);
    EXPECT_EQ(got.needed, 8u);
    EXPECT_FALSE(got.ran);
}

TEST_F(OidDispatchTest, ANullBufferPassesOnlyAZeroSizeRow) {
    ULONG used = 7;
    ULONG needed = 7;
    // OID_DOT11_FLUSH_BSS_LIST (size 0) passes to its handler; OID_DOT11_DESIRED_BSS_TYPE (size 4) does not.
    EXPECT_NE(set_information_handler(ppavo, 0, 0x0E01017A, nullptr, 0, &used, &needed), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(needed, 0u);
    EXPECT_EQ(set_information_handler(ppavo, 0, 0x0E01017F, nullptr, 0, &used, &needed), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(needed, 4u);
    // A null buffer is refused even when it claims a length of 4.
    EXPECT_EQ(set_information_handler(ppavo, 0, 0x0E01017F, nullptr, 4, &used, &needed), NDIS_STATUS_BUFFER_OVERFLOW);
}

TEST_F(OidDispatchTest, ABufferOutsideValidMemoryIsInvalidData) {
    UCHAR outside[8] = {};
    ULONG used = 0;
    ULONG needed = 0;
    // needed is written as 4 even though the buffer is refused.
    EXPECT_EQ(set_information_handler(ppavo, 0, 0x0E01017F, outside, sizeof(outside), &used, &needed),
              NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(needed, 4u);
}

TEST_F(OidDispatchTest, APortWithoutAnInterfaceFailsTheModeGateOnly) {
    // OID_DOT11_PMKID_LIST is gated to STA ports; OID_GEN_HARDWARE_STATUS has no mode gate.
    EXPECT_EQ(request(Kind::query, 0x0E010280, 9, 12).status, NDIS_STATUS_INVALID_STATE);
    EXPECT_TRUE(request(Kind::query, 0x00010102, 9, 4).ran);
}

TEST_F(OidDispatchTest, SurpriseRemovalLetsOnlyTheClearFilterSetThrough) {
    ppavo->surprise_removed = 1;
    for (const Row& row : kRows) {
        for (Kind kind : {Kind::query, Kind::set, Kind::method}) {
            const Outcome got = request(kind, row.oid, 0, 64);
            // While surprise-removed, the only request let through is the clear-filter set. Every
            // other request fails with the counts untouched.
            const bool passes = kind == Kind::set && row.oid == 0x00010228;
            EXPECT_EQ(got.ran, passes) << std::hex << row.oid;
            if (!passes) {
                EXPECT_EQ(got.status, NDIS_STATUS_FAILURE);
                EXPECT_EQ(got.used, 0xA5A5A5A5u);
                EXPECT_EQ(got.needed, 0xA5A5A5A5u);
            }
        }
    }
    // Still subject to the readiness check.
    ppavo->hardware_status = PAVO_HW_STATUS_SHUTTING_DOWN;
    // Not-ready still wins over the clear filter's exemption.
    EXPECT_EQ(request(Kind::set, 0x00010228, 0, 64).status, NDIS_STATUS_ADAPTER_NOT_READY);
}

TEST_F(OidDispatchTest, EveryKindIsRefusedWhileTheHardwareIsNotReady) {
    // Each of these states refuses all three kinds before any handler is reached.
    for (ULONG status : {PAVO_HW_STATUS_INITIALIZING, PAVO_HW_STATUS_FW_INIT_PENDING, PAVO_HW_STATUS_SHUTTING_DOWN,
                         PAVO_HW_STATUS_SHUT_DOWN}) {
        ppavo->hardware_status = status;
        for (Kind kind : {Kind::query, Kind::set, Kind::method}) {
            const Outcome got = request(kind, 0x00010102, 0, 64);
            EXPECT_EQ(got.status, NDIS_STATUS_ADAPTER_NOT_READY);
            EXPECT_FALSE(got.ran);
        }
    }
}

TEST_F(OidDispatchTest, TheSupportedListIsTheTableInOrder) {
    ULONG size = 0;
    // Without a size pointer the call is invalid.
    EXPECT_EQ(pavo_get_supported_oid_list(nullptr, nullptr), CORA_STATUS_INVAL);
    // A size that is too small gets CORA_STATUS_NOMEM and is set to 604, which is 151 OIDs x 4
    // bytes.
    EXPECT_EQ(pavo_get_supported_oid_list(nullptr, &size), CORA_STATUS_NOMEM);
    EXPECT_EQ(size, 604u);
    size = 603;
    EXPECT_EQ(pavo_get_supported_oid_list(nullptr, &size), CORA_STATUS_NOMEM);
    EXPECT_EQ(size, 604u);
    // The size is still 604 from the previous call, so a null list fails with CORA_STATUS_FAULT
    // instead.
    EXPECT_EQ(pavo_get_supported_oid_list(nullptr, &size), CORA_STATUS_FAULT);
    NDIS_OID oids[152] = {};
    // The canary in the 152nd slot shows exactly 151 entries are written.
    oids[151] = 0xDEADBEEF;
    size = 604;
    ASSERT_EQ(pavo_get_supported_oid_list(oids, &size), CORA_STATUS_SUCCESS);
    for (ULONG i = 0; i < 151; ++i) EXPECT_EQ(oids[i], kRows[i].oid) << "row " << i;
    EXPECT_EQ(oids[151], 0xDEADBEEFu);
}

TEST_F(OidDispatchTest, ValidationWritesTheCountsBeforeItChecks) {
    ULONG used = 9;
    ULONG needed = 9;
    // The counts are written before the check: 3 bytes against 4 gives used 0 and needed 4.
    EXPECT_EQ(pavo_validate_info_buffer(buffer, 3, 4, &used, &needed, 0), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(needed, 4u);
    // 12 bytes hold the alternative size of 8, so both used and needed become 8.
    EXPECT_EQ(pavo_validate_info_buffer(buffer, 12, 4, &used, &needed, 8), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(used, 8u);
    EXPECT_EQ(needed, 8u);
}

TEST_F(OidDispatchTest, ObjectHeadersPassOnTypeAndAtLeastRevisionAndSize) {
    // The header is built as {type, revision, size}.
    const NDIS_OBJECT_HEADER header{0x80, 2, 40};
    EXPECT_EQ(pavo_validate_ndis_object_header(&header, 0x80, 2, 40), NDIS_STATUS_SUCCESS);
    // The type must match exactly, while the revision and size only need to reach the required
    // values.
    EXPECT_EQ(pavo_validate_ndis_object_header(&header, 0x80, 1, 39), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(pavo_validate_ndis_object_header(&header, 0x81, 1, 40), NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(pavo_validate_ndis_object_header(&header, 0x80, 3, 40), NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(pavo_validate_ndis_object_header(&header, 0x80, 2, 41), NDIS_STATUS_INVALID_DATA);
}

TEST_F(OidDispatchTest, SurpriseRemovalResetsTheStationPortAndStopsTheModules) {
    // Only the default port: the fake interfaces' numbers were never allocated from NDIS, so the stop has none to free.
    for (ULONG i = 1; i < 6; ++i) adapter.priv(i)->ndis_port = 0;
    pavo_pnp_event_handler(ppavo, 7);  // only logs
    EXPECT_EQ(ppavo->surprise_removed, 0);
    // Events other than 2 leave the adapter marked present.
    for (LONG event : {0, 1, 3, 4, 5}) pavo_pnp_event_handler(ppavo, event);
    EXPECT_EQ(ppavo->surprise_removed, 0);
    // Event 2 marks surprise removal and resets the station port.
    pavo_pnp_event_handler(ppavo, 2);
    EXPECT_EQ(ppavo->surprise_removed, 1);
    // The station port's reset ran its chain to the end (no micro-AP interface here) and the reset state is back at
    // idle; with no connection nothing is disassociated. A connected station's removal runs through the whole
    // driver in the miniport handler tests; what the flushes do to queued frames is the data-path tests' part.
    EXPECT_TRUE(status_reader::of_code(host_adapter, 0x40030008).empty());
    EXPECT_FALSE(pavo_reset_in_progress(ppavo));
}

TEST_F(OidDispatchTest, MergedMulticastListsKeepPortZeroFirstAndStopAt32) {
    // The mode row must offer at least two interfaces so that port 1 can hold a list.
    ppavo->drv_mode_row = pavo_find_drv_mode(PAVO_DRV_MODE);
    ASSERT_NE(ppavo->drv_mode_row, nullptr);
    ASSERT_GE(ppavo->drv_mode_row->num_interfaces, 2);
    UCHAR first[20][6] = {};
    UCHAR second[21][6] = {};
    for (UCHAR i = 0; i < 20; ++i) first[i][5] = i;
    for (UCHAR i = 0; i < 21; ++i) second[i][5] = static_cast<UCHAR>(100 + i);
    // This entry duplicates port 0's fourth address.
    second[0][5] = 3;  // already on port 0
    ASSERT_EQ(pavo_rx_set_multicast_list(ppavo, 20, &first[0][0], 0), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_rx_set_multicast_list(ppavo, 21, &second[0][0], 1), CORA_STATUS_SUCCESS);
    pavo_multicast_list merged{};
    ASSERT_EQ(pavo_merge_multicast_lists(ppavo, &merged), CORA_STATUS_SUCCESS);
    // 20 + 12 = 32. Port 1's duplicate 3 is skipped, 101 to 112 are kept, and 113 to 120 fall past
    // the limit.
    ASSERT_EQ(merged.count, 32u);
    for (UCHAR i = 0; i < 20; ++i) EXPECT_EQ(merged.addresses[i][5], i);
    for (UCHAR i = 0; i < 12; ++i) EXPECT_EQ(merged.addresses[20 + i][5], 101 + i);
}

TEST_F(OidDispatchTest, TheRequestHandlerKeepsOnlyAPendingRequestRecorded) {
    NDIS_OID_REQUEST request{};
    request.RequestType = NdisRequestQueryInformation;
    request.DATA.QUERY_INFORMATION.Oid = 0x0001010D;  // answered with success at once
    request.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
    request.DATA.QUERY_INFORMATION.InformationBufferLength = 16;
    EXPECT_EQ(pavo_ndis::oid_request_handler(ppavo, &request), NDIS_STATUS_SUCCESS);
    // A request answered at once is not kept as pending.
    EXPECT_FALSE(pavo_is_oid_pending(ppavo));
    request.RequestType = static_cast<NDIS_REQUEST_TYPE>(5);
    // Request type 5 is none the handler takes, so it answers NDIS_STATUS_INVALID_OID.
    EXPECT_EQ(pavo_ndis::oid_request_handler(ppavo, &request), NDIS_STATUS_INVALID_OID);
    // The direct path takes sets only.
    request.RequestType = NdisRequestQueryInformation;
    EXPECT_EQ(pavo_ndis::direct_oid_request_handler(ppavo, &request), NDIS_STATUS_NOT_SUPPORTED);
    request.RequestType = NdisRequestSetInformation;
    request.DATA.SET_INFORMATION.Oid = 0x0001010F;  // OID_GEN_CURRENT_LOOKAHEAD: success
    request.DATA.SET_INFORMATION.InformationBuffer = buffer;
    request.DATA.SET_INFORMATION.InformationBufferLength = 4;
    EXPECT_EQ(pavo_ndis::direct_oid_request_handler(ppavo, &request), NDIS_STATUS_SUCCESS);
    // BytesRead is 4, the row's size.
    EXPECT_EQ(request.DATA.SET_INFORMATION.BytesRead, 4u);
}

}  // namespace oid_dispatch_test
