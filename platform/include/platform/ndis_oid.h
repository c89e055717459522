// OID requests: the request record, its completion, the NDIS OID codes and the constants their buffers carry.
#pragma once

#include "platform/types.h"

extern "C" {

// The request kind, stored in RequestType, decides which member of DATA the buffers and counts are
// read from. The values are fixed numbers and are not consecutive, so entries must not be
// renumbered or reordered to close the gap before NdisRequestMethod.
enum NDIS_REQUEST_TYPE : ULONG {
    NdisRequestQueryInformation = 0,
    NdisRequestSetInformation = 1,
    NdisRequestQueryStatistics = 2,
    NdisRequestMethod = 12,
};

// Goes into Header.Revision; together with the 0x96 type noted on Header it marks the record
// layout below.
constexpr UCHAR NDIS_OID_REQUEST_REVISION_1 = 1;

// One OID request as a miniport receives it: the common fields come first, then the per-kind data,
// then reserved areas. A request the miniport pends is finished later with
// NdisMOidRequestComplete, exactly once.
struct NDIS_OID_REQUEST {
    NDIS_OBJECT_HEADER Header;  // 0x96 / 1
    NDIS_REQUEST_TYPE RequestType;
    NDIS_PORT_NUMBER PortNumber;
    ULONG Timeout;
    PVOID RequestId;
    NDIS_HANDLE RequestHandle;
    // Only the member that matches RequestType is meaningful. QUERY and SET have the same layout,
    // and all three begin with Oid and InformationBuffer in the same order, so those two fields
    // sit at the same offsets whichever member is read.
    union REQUEST_DATA {
        // Query: the miniport fills InformationBuffer, which holds InformationBufferLength bytes,
        // and reports the result in the counts below.
        struct QUERY {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            ULONG InformationBufferLength;
            // How many bytes of InformationBuffer the miniport actually filled.
            ULONG BytesWritten;
            // Under the NDIS convention, this is the buffer size the request would have needed
            // when the supplied length is too short.
            ULONG BytesNeeded;
        } QUERY_INFORMATION;
        // Set: InformationBuffer holds InformationBufferLength bytes of input, and BytesRead tells
        // how many of them the miniport consumed.
        struct SET {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            ULONG InformationBufferLength;
            ULONG BytesRead;
            ULONG BytesNeeded;
        } SET_INFORMATION;
        // Method: a single InformationBuffer carries InputBufferLength bytes in and up to
        // OutputBufferLength bytes out, so it is both read and written; MethodId selects the
        // operation.
        struct METHOD {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            ULONG InputBufferLength;
            ULONG OutputBufferLength;
            ULONG MethodId;
            ULONG BytesWritten;
            ULONG BytesRead;
            ULONG BytesNeeded;
        } METHOD_INFORMATION;
    } DATA;
    // The reserved areas are sized in pointer units, so the record grows with the pointer size.
    // For example, NdisReserved is 16 × 8 = 128 bytes with 8-byte pointers and 64 bytes with
    // 4-byte pointers.
    UCHAR NdisReserved[16 * sizeof(PVOID)];
    UCHAR MiniportReserved[2 * sizeof(PVOID)];
    UCHAR SourceReserved[2 * sizeof(PVOID)];
    // The revision the miniport supports, written back into the request as distinct from the one
    // in Header.
    UCHAR SupportedRevision;
    UCHAR Reserved1;
    USHORT Reserved2;
};

// Completes a request the miniport pended. Exactly one completion per pended request.
void NTAPI NdisMOidRequestComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_OID_REQUEST* OidRequest, NDIS_STATUS Status);

// OID codes. Each name has one value; the table below checks that no two collide.
#define NDIS_OID_CODES(X)                                        \
    /* general, operational */                                   \
    X(OID_GEN_SUPPORTED_LIST, 0x00010101)                        \
    X(OID_GEN_HARDWARE_STATUS, 0x00010102)                       \
    X(OID_GEN_MEDIA_SUPPORTED, 0x00010103)                       \
    X(OID_GEN_MEDIA_IN_USE, 0x00010104)                          \
    X(OID_GEN_MAXIMUM_LOOKAHEAD, 0x00010105)                     \
    X(OID_GEN_MAXIMUM_FRAME_SIZE, 0x00010106)                    \
    X(OID_GEN_LINK_SPEED, 0x00010107)                            \
    X(OID_GEN_TRANSMIT_BUFFER_SPACE, 0x00010108)                 \
    X(OID_GEN_RECEIVE_BUFFER_SPACE, 0x00010109)                  \
    X(OID_GEN_TRANSMIT_BLOCK_SIZE, 0x0001010A)                   \
    X(OID_GEN_RECEIVE_BLOCK_SIZE, 0x0001010B)                    \
    X(OID_GEN_VENDOR_ID, 0x0001010C)                             \
    X(OID_GEN_VENDOR_DESCRIPTION, 0x0001010D)                    \
    X(OID_GEN_CURRENT_PACKET_FILTER, 0x0001010E)                 \
    X(OID_GEN_CURRENT_LOOKAHEAD, 0x0001010F)                     \
    X(OID_GEN_DRIVER_VERSION, 0x00010110)                        \
    X(OID_GEN_MAXIMUM_TOTAL_SIZE, 0x00010111)                    \
    X(OID_GEN_PROTOCOL_OPTIONS, 0x00010112)                      \
    X(OID_GEN_MAC_OPTIONS, 0x00010113)                           \
    X(OID_GEN_MEDIA_CONNECT_STATUS, 0x00010114)                  \
    X(OID_GEN_MAXIMUM_SEND_PACKETS, 0x00010115)                  \
    X(OID_GEN_VENDOR_DRIVER_VERSION, 0x00010116)                 \
    X(OID_GEN_SUPPORTED_GUIDS, 0x00010117)                       \
    X(OID_GEN_NETWORK_LAYER_ADDRESSES, 0x00010118)               \
    X(OID_GEN_TRANSPORT_HEADER_OFFSET, 0x00010119)               \
    X(OID_GEN_MEDIA_CAPABILITIES, 0x00010201)                    \
    X(OID_GEN_PHYSICAL_MEDIUM, 0x00010202)                       \
    X(OID_GEN_RECEIVE_SCALE_CAPABILITIES, 0x00010203)            \
    X(OID_GEN_RECEIVE_SCALE_PARAMETERS, 0x00010204)              \
    X(OID_GEN_MAC_ADDRESS, 0x00010205)                           \
    X(OID_GEN_MAX_LINK_SPEED, 0x00010206)                        \
    X(OID_GEN_LINK_STATE, 0x00010207)                            \
    X(OID_GEN_LINK_PARAMETERS, 0x00010208)                       \
    X(OID_GEN_INTERRUPT_MODERATION, 0x00010209)                  \
    X(OID_GEN_VLAN_ID, 0x0001021C)                               \
    X(OID_GEN_MEDIA_CONNECT_STATUS_EX, 0x0001028A)               \
    X(OID_GEN_LINK_SPEED_EX, 0x0001028B)                         \
    X(OID_GEN_MEDIA_DUPLEX_STATE, 0x0001028C)                    \
    /* general, statistics */                                    \
    X(OID_GEN_XMIT_OK, 0x00020101)                               \
    X(OID_GEN_RCV_OK, 0x00020102)                                \
    X(OID_GEN_XMIT_ERROR, 0x00020103)                            \
    X(OID_GEN_RCV_ERROR, 0x00020104)                             \
    X(OID_GEN_RCV_NO_BUFFER, 0x00020105)                         \
    X(OID_GEN_STATISTICS, 0x00020106)                            \
    X(OID_GEN_DIRECTED_BYTES_XMIT, 0x00020201)                   \
    X(OID_GEN_DIRECTED_FRAMES_XMIT, 0x00020202)                  \
    X(OID_GEN_MULTICAST_BYTES_XMIT, 0x00020203)                  \
    X(OID_GEN_MULTICAST_FRAMES_XMIT, 0x00020204)                 \
    X(OID_GEN_BROADCAST_BYTES_XMIT, 0x00020205)                  \
    X(OID_GEN_BROADCAST_FRAMES_XMIT, 0x00020206)                 \
    X(OID_GEN_DIRECTED_BYTES_RCV, 0x00020207)                    \
    X(OID_GEN_DIRECTED_FRAMES_RCV, 0x00020208)                   \
    X(OID_GEN_MULTICAST_BYTES_RCV, 0x00020209)                   \
    X(OID_GEN_MULTICAST_FRAMES_RCV, 0x0002020A)                  \
    X(OID_GEN_BROADCAST_BYTES_RCV, 0x0002020B)                   \
    X(OID_GEN_BROADCAST_FRAMES_RCV, 0x0002020C)                  \
    X(OID_GEN_RCV_CRC_ERROR, 0x0002020D)                         \
    X(OID_GEN_TRANSMIT_QUEUE_LENGTH, 0x0002020E)                 \
    /* receive filters and queues */                             \
    X(OID_RECEIVE_FILTER_HARDWARE_CAPABILITIES, 0x00010221)      \
    X(OID_RECEIVE_FILTER_GLOBAL_PARAMETERS, 0x00010222)          \
    X(OID_RECEIVE_FILTER_ALLOCATE_QUEUE, 0x00010223)             \
    X(OID_RECEIVE_FILTER_FREE_QUEUE, 0x00010224)                 \
    X(OID_RECEIVE_FILTER_ENUM_QUEUES, 0x00010225)                \
    X(OID_RECEIVE_FILTER_QUEUE_PARAMETERS, 0x00010226)           \
    X(OID_RECEIVE_FILTER_SET_FILTER, 0x00010227)                 \
    X(OID_RECEIVE_FILTER_CLEAR_FILTER, 0x00010228)               \
    X(OID_RECEIVE_FILTER_ENUM_FILTERS, 0x00010229)               \
    X(OID_RECEIVE_FILTER_PARAMETERS, 0x0001022A)                 \
    X(OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE, 0x0001022B)  \
    X(OID_RECEIVE_FILTER_CURRENT_CAPABILITIES, 0x0001022D)       \
    X(OID_PACKET_COALESCING_FILTER_MATCH_COUNT, 0x00010235)      \
    /* 802.3 */                                                  \
    X(OID_802_3_PERMANENT_ADDRESS, 0x01010101)                   \
    X(OID_802_3_CURRENT_ADDRESS, 0x01010102)                     \
    X(OID_802_3_MULTICAST_LIST, 0x01010103)                      \
    X(OID_802_3_MAXIMUM_LIST_SIZE, 0x01010104)                   \
    X(OID_802_3_MAC_OPTIONS, 0x01010105)                         \
    X(OID_802_3_RCV_ERROR_ALIGNMENT, 0x01020101)                 \
    X(OID_802_3_XMIT_ONE_COLLISION, 0x01020102)                  \
    X(OID_802_3_XMIT_MORE_COLLISIONS, 0x01020103)                \
    X(OID_802_3_XMIT_DEFERRED, 0x01020201)                       \
    X(OID_802_3_XMIT_MAX_COLLISIONS, 0x01020202)                 \
    X(OID_802_3_RCV_OVERRUN, 0x01020203)                         \
    X(OID_802_3_XMIT_UNDERRUN, 0x01020204)                       \
    X(OID_802_3_XMIT_HEARTBEAT_FAILURE, 0x01020205)              \
    X(OID_802_3_XMIT_TIMES_CRS_LOST, 0x01020206)                 \
    X(OID_802_3_XMIT_LATE_COLLISIONS, 0x01020207)                \
    /* offload */                                                \
    X(OID_OFFLOAD_ENCAPSULATION, 0x0101010A)                     \
    X(OID_TCP_OFFLOAD_CURRENT_CONFIG, 0xFC01020B)                \
    X(OID_TCP_OFFLOAD_PARAMETERS, 0xFC01020C)                    \
    X(OID_TCP_OFFLOAD_HARDWARE_CAPABILITIES, 0xFC01020D)         \
    X(OID_TCP_TASK_IPSEC_OFFLOAD_V2_ADD_SA, 0xFC030202)          \
    X(OID_TCP_TASK_IPSEC_OFFLOAD_V2_DELETE_SA, 0xFC030203)       \
    X(OID_TCP_TASK_IPSEC_OFFLOAD_V2_UPDATE_SA, 0xFC030204)       \
    /* PnP and power management */                               \
    X(OID_PNP_CAPABILITIES, 0xFD010100)                          \
    X(OID_PNP_SET_POWER, 0xFD010101)                             \
    X(OID_PNP_QUERY_POWER, 0xFD010102)                           \
    X(OID_PNP_ADD_WAKE_UP_PATTERN, 0xFD010103)                   \
    X(OID_PNP_REMOVE_WAKE_UP_PATTERN, 0xFD010104)                \
    X(OID_PNP_WAKE_UP_PATTERN_LIST, 0xFD010105)                  \
    X(OID_PNP_ENABLE_WAKE_UP, 0xFD010106)                        \
    X(OID_PM_CURRENT_CAPABILITIES, 0xFD010107)                   \
    X(OID_PM_HARDWARE_CAPABILITIES, 0xFD010108)                  \
    X(OID_PM_PARAMETERS, 0xFD010109)                             \
    X(OID_PM_ADD_WOL_PATTERN, 0xFD01010A)                        \
    X(OID_PM_REMOVE_WOL_PATTERN, 0xFD01010B)                     \
    X(OID_PM_WOL_PATTERN_LIST, 0xFD01010C)                       \
    X(OID_PM_ADD_PROTOCOL_OFFLOAD, 0xFD01010D)                   \
    X(OID_PM_GET_PROTOCOL_OFFLOAD, 0xFD01010E)                   \
    X(OID_PM_REMOVE_PROTOCOL_OFFLOAD, 0xFD01010F)                \
    X(OID_PM_PROTOCOL_OFFLOAD_LIST, 0xFD010110)

// The first expansion of the code list: each X(name, value) becomes a constexpr NDIS_OID constant,
// so the list is the only place codes are written down.
#define NDIS_OID_DEFINE_CODE(name, value) constexpr NDIS_OID name = value;
// A new code needs only one X line in NDIS_OID_CODES; the constants, the name table and the
// duplicate check below all pick it up.
NDIS_OID_CODES(NDIS_OID_DEFINE_CODE)
#undef NDIS_OID_DEFINE_CODE

struct NdisOidCodeName {
    // A code and the text of its macro name, paired by the second expansion of the list.
    NDIS_OID oid;
    const char* name;
};
// Stringizes the name, so X(OID_GEN_SUPPORTED_LIST, 0x00010101) becomes {0x00010101,
// "OID_GEN_SUPPORTED_LIST"}.
#define NDIS_OID_CODE_NAME(name, value) NdisOidCodeName{value, #name},
// Being inline constexpr, every translation unit that includes the header shares one table, in the
// same order as NDIS_OID_CODES. That order is not sorted by value.
inline constexpr NdisOidCodeName kNdisOidCodeNames[] = {NDIS_OID_CODES(NDIS_OID_CODE_NAME)};
#undef NDIS_OID_CODE_NAME

// A compile-time check that each value appears exactly once. It compares every entry with every
// entry, so with n codes it makes n² comparisons, and it costs nothing at run time.
constexpr bool ndis_oid_codes_unique() {
    for (const auto& a : kNdisOidCodeNames) {
        // Each entry also meets itself in the inner loop, so seen is at least 1. For example, if
        // OID_GEN_VLAN_ID were given 0x00010209, then both it and OID_GEN_INTERRUPT_MODERATION
        // would count 2, and the function would return false.
        int seen = 0;
        for (const auto& b : kNdisOidCodeNames) seen += (a.oid == b.oid) ? 1 : 0;
        if (seen != 1) return false;
    }
    // Reached only when every entry counted exactly one match.
    return true;
}
// Makes a duplicated value a build error. A repeated name needs no such check, because it would
// already fail as a redefinition of the constexpr constant.
static_assert(ndis_oid_codes_unique(), "two NDIS OID names share a code");

// Hardware status (OID_GEN_HARDWARE_STATUS).
enum NDIS_HARDWARE_STATUS : ULONG {
    // Each status carries an explicit number, so these values are fixed rather than dependent on
    // their order in the enum.
    NdisHardwareStatusReady = 0,
    NdisHardwareStatusInitializing = 1,
    NdisHardwareStatusReset = 2,
    NdisHardwareStatusClosing = 3,
    NdisHardwareStatusNotReady = 4,
};

// Packet filter bits (OID_GEN_CURRENT_PACKET_FILTER).
constexpr ULONG NDIS_PACKET_TYPE_DIRECTED = 0x00000001;
// The packet filter is a bit mask, and its values are combined with OR. For example, directed plus
// broadcast gives 0x00000001 | 0x00000008 = 0x00000009.
constexpr ULONG NDIS_PACKET_TYPE_MULTICAST = 0x00000002;
constexpr ULONG NDIS_PACKET_TYPE_ALL_MULTICAST = 0x00000004;
constexpr ULONG NDIS_PACKET_TYPE_BROADCAST = 0x00000008;
constexpr ULONG NDIS_PACKET_TYPE_SOURCE_ROUTING = 0x00000010;
constexpr ULONG NDIS_PACKET_TYPE_PROMISCUOUS = 0x00000020;
// This bit lies in the upper half of the word, well above the other filter bits, so code that
// masks only the low bits would drop it.
constexpr ULONG NDIS_PACKET_TYPE_NO_LOCAL = 0x00010000;

// MAC options (OID_GEN_MAC_OPTIONS and the general attributes).
constexpr ULONG NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA = 0x00000001;
// MAC options are single bits combined with OR. For example, COPY_LOOKAHEAD_DATA | NO_LOOPBACK
// gives 0x00000009.
constexpr ULONG NDIS_MAC_OPTION_RECEIVE_SERIALIZED = 0x00000002;
constexpr ULONG NDIS_MAC_OPTION_TRANSFERS_NOT_PEND = 0x00000004;
constexpr ULONG NDIS_MAC_OPTION_NO_LOOPBACK = 0x00000008;
constexpr ULONG NDIS_MAC_OPTION_8021P_PRIORITY = 0x00000040;
// The bits between 0x8 and 0x200 that are not listed here are not defined in this header.
constexpr ULONG NDIS_MAC_OPTION_8021Q_VLAN = 0x00000200;

}  // extern "C"
