// Attribute records, the supported-OID list and capability fillers; the OID handlers are seams (not supported).
#include "miniport/oid.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "common/seam.h"
#include "miniport/driver_entry.h"
#include "miniport/link_timers.h"

namespace {

constexpr USHORT kRegistrationAttributesSize = 20;
constexpr USHORT kGeneralAttributesSize = 208;
constexpr ULONG kRegistrationFlags = NDIS_MINIPORT_ATTRIBUTES_HARDWARE_DEVICE | NDIS_MINIPORT_ATTRIBUTES_BUS_MASTER;
constexpr ULONG kCheckForHangSeconds = 2;
constexpr ULONG kEthernetHeader = 14;
constexpr ULONG64 kSpeed100Mb = 100'000'000;
constexpr ULONG64 kSpeed1Gb = 1'000'000'000;
constexpr ULONG kMacOptionsBase = 0xD;  // copy lookahead, transfers do not pend, no loopback
constexpr ULONG kMacOption8021P = 0x40;
constexpr ULONG kMacOption8021Q = 0x200;
constexpr ULONG kSupportedPacketFilters = 0x2F;
constexpr ULONG kMaxMulticastList = 64;
constexpr ULONG kAccessTypeBroadcast = 2;
constexpr ULONG kConnectionDedicated = 1;
constexpr USHORT kIfTypeEthernet = 6;
constexpr ULONG kSupportedStatistics = 0x7B557F;
constexpr ULONG kWakeFromD3 = NdisDeviceStateD3;
constexpr ULONG kRssProcessorInfoSize = 552;

}  // namespace

const NDIS_OID supported_oid_list[SUPPORTED_OID_COUNT] = {
    OID_GEN_SUPPORTED_LIST, OID_GEN_HARDWARE_STATUS, OID_GEN_MEDIA_SUPPORTED, OID_GEN_MEDIA_IN_USE,
    OID_GEN_MAXIMUM_LOOKAHEAD, OID_GEN_MAXIMUM_FRAME_SIZE, OID_GEN_MAXIMUM_TOTAL_SIZE, OID_GEN_MAC_OPTIONS,
    OID_GEN_LINK_SPEED, OID_GEN_TRANSMIT_BUFFER_SPACE, OID_GEN_RECEIVE_BUFFER_SPACE, OID_GEN_TRANSMIT_BLOCK_SIZE,
    OID_GEN_RECEIVE_BLOCK_SIZE, OID_GEN_VENDOR_ID, OID_GEN_VENDOR_DESCRIPTION, OID_GEN_DRIVER_VERSION,
    OID_GEN_CURRENT_PACKET_FILTER, OID_GEN_CURRENT_LOOKAHEAD, OID_GEN_DIRECTED_FRAMES_XMIT,
    OID_GEN_MULTICAST_FRAMES_XMIT, OID_GEN_BROADCAST_FRAMES_XMIT, OID_GEN_DIRECTED_FRAMES_RCV,
    OID_GEN_MULTICAST_FRAMES_RCV, OID_GEN_BROADCAST_FRAMES_RCV, OID_GEN_XMIT_OK, OID_GEN_RCV_OK,
    OID_GEN_XMIT_ERROR, OID_GEN_RCV_ERROR, OID_GEN_RCV_NO_BUFFER, OID_GEN_RCV_CRC_ERROR,
    OID_GEN_MEDIA_CONNECT_STATUS, OID_GEN_VENDOR_DRIVER_VERSION, OID_GEN_MAXIMUM_SEND_PACKETS,
    OID_GEN_TRANSMIT_QUEUE_LENGTH, OID_802_3_PERMANENT_ADDRESS, OID_802_3_CURRENT_ADDRESS,
    OID_802_3_MULTICAST_LIST, OID_802_3_MAXIMUM_LIST_SIZE, OID_802_3_RCV_ERROR_ALIGNMENT,
    OID_802_3_XMIT_ONE_COLLISION, OID_802_3_XMIT_MORE_COLLISIONS, OID_802_3_XMIT_DEFERRED,
    OID_802_3_XMIT_MAX_COLLISIONS, OID_802_3_RCV_OVERRUN, OID_802_3_XMIT_UNDERRUN, OID_PNP_CAPABILITIES,
    OID_PNP_SET_POWER, OID_PNP_QUERY_POWER, OID_PNP_ADD_WAKE_UP_PATTERN, OID_PNP_REMOVE_WAKE_UP_PATTERN,
    OID_PNP_ENABLE_WAKE_UP, OID_GEN_RECEIVE_SCALE_CAPABILITIES, OID_GEN_RECEIVE_SCALE_PARAMETERS,
    OID_GEN_LINK_SPEED_EX, OID_GEN_MEDIA_CONNECT_STATUS_EX, OID_GEN_LINK_STATE, OID_GEN_STATISTICS,
    OID_802_3_XMIT_LATE_COLLISIONS, OID_OFFLOAD_ENCAPSULATION, OID_GEN_INTERRUPT_MODERATION,
    OID_TCP_OFFLOAD_PARAMETERS, OID_TCP_OFFLOAD_HARDWARE_CAPABILITIES, OID_GEN_SUPPORTED_GUIDS, 0xFFCAA101,
    OID_GEN_VLAN_ID, OID_PM_PARAMETERS, OID_PM_ADD_WOL_PATTERN, OID_PM_REMOVE_WOL_PATTERN,
    OID_PM_ADD_PROTOCOL_OFFLOAD, OID_PM_REMOVE_PROTOCOL_OFFLOAD, OID_RECEIVE_FILTER_ALLOCATE_QUEUE,
    OID_RECEIVE_FILTER_SET_FILTER, OID_RECEIVE_FILTER_CLEAR_FILTER, OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE,
    OID_RECEIVE_FILTER_FREE_QUEUE, OID_RECEIVE_FILTER_QUEUE_PARAMETERS,
    0xFF6B6800, 0xFF6B6801, 0xFF6B6802, 0xFF6B6803, 0xFF6B6804, 0xFF6B6805, 0xFF6B6806, 0xFF6B6807,
    0xFF6B6808, 0xFF6B6809, 0xFF6B680A, 0xFF6B680B, 0xFF6B680C, 0xFF6B680D, 0xFF6B680E, 0xFF6B680F,
    0xFF6B6810, 0xFF6B6812, 0xFF6B6813, 0xFF6B6814, 0xFF6B6823, 0xFF6B6824, 0xFF6B6811, 0xFF6B6815,
    0xFF6B6816, 0xFFA0FFA1, 0xFFA0FFA2, 0xFF6B6818, 0xFF6B6819, 0xFF6B681A, 0xFF6B681B, 0xFF6B681C,
    0xFF6B681D, 0xFF6B6900, 0xFF6B6901, 0xFF6B6902, 0xFF6B6903, 0xFF6B6904, 0xFF6B6905, 0xFF6B6860,
    0x00000ACF, 0x00000AD0, 0x00000AD1, 0x00000AD2, 0x00000AD3, 0x00000ADE, 0x00000ADF, 0x00000AE0,
    0x00000AE1, OID_TCP_TASK_IPSEC_OFFLOAD_V2_ADD_SA, OID_TCP_TASK_IPSEC_OFFLOAD_V2_DELETE_SA,
    OID_TCP_TASK_IPSEC_OFFLOAD_V2_UPDATE_SA, 0xFF6B681E, 0xFF6B6821, 0xFF6B6822, 0xFF6B681F, 0xFF6B6820,
    0xFF6B6906, 0xFF6B6907, 0xFF6B6908,
};
static_assert(sizeof(supported_oid_list) == 544);

NDIS_STATUS miniport_oid_request(NDIS_HANDLE context, NDIS_OID_REQUEST* request) {
    (void)request;
    return static_cast<NDIS_STATUS>(
        seam_call("miniport_oid_request", static_cast<AdapterContext*>(context), NDIS_STATUS_NOT_SUPPORTED));
}

NDIS_STATUS miniport_direct_oid_request(NDIS_HANDLE context, NDIS_OID_REQUEST* request) {
    (void)request;
    return static_cast<NDIS_STATUS>(
        seam_call("miniport_direct_oid_request", static_cast<AdapterContext*>(context), NDIS_STATUS_NOT_SUPPORTED));
}

void miniport_cancel_oid_request(NDIS_HANDLE context, PVOID request_id) {
    (void)request_id;
    seam_call("miniport_cancel_oid_request", static_cast<AdapterContext*>(context));
}

NDIS_STATUS set_registration_attributes(AdapterContext* ctx) {
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES attributes{};
    attributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, 1, kRegistrationAttributesSize};
    attributes.MiniportAdapterContext = ctx;
    attributes.AttributeFlags =
        kRegistrationFlags | (ndis_is_630_or_later() ? NDIS_MINIPORT_ATTRIBUTES_NO_PAUSE_ON_SUSPEND : 0);
    attributes.CheckForHangTimeInSeconds = kCheckForHangSeconds;
    attributes.InterfaceType = NdisInterfacePci;
    return NdisMSetMiniportAttributes(ctx->adapter_handle,
                                      reinterpret_cast<NDIS_MINIPORT_ADAPTER_ATTRIBUTES*>(&attributes));
}

NDIS_STATUS set_general_attributes(AdapterContext* ctx) {
    link_state_indication_reset(ctx);
    const bool ndis620 = ndis_is_620_or_later();
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES attributes{};
    attributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, static_cast<UCHAR>(ndis620 ? 2 : 1),
                         kGeneralAttributesSize};
    attributes.MediaType = NdisMedium802_3;
    attributes.PhysicalMediumType = NdisPhysicalMedium802_3;
    attributes.MtuSize = ctx->kw_TxMtu - kEthernetHeader;
    attributes.LookaheadSize = ctx->kw_TxMtu - kEthernetHeader;
    attributes.MaxXmitLinkSpeed = ctx->gig_disabled ? kSpeed100Mb : kSpeed1Gb;
    attributes.MaxRcvLinkSpeed = attributes.MaxXmitLinkSpeed;
    // The adapter registers with its link state unknown.
    attributes.XmitLinkSpeed = ctx->last_link_state.xmit_speed;
    attributes.RcvLinkSpeed = ctx->last_link_state.rcv_speed;
    attributes.MediaConnectState = static_cast<NDIS_MEDIA_CONNECT_STATE>(ctx->last_link_state.connect_state);
    attributes.MediaDuplexState = static_cast<NDIS_MEDIA_DUPLEX_STATE>(ctx->last_link_state.duplex);
    NDIS_PNP_CAPABILITIES wake{};
    NDIS_PM_CAPABILITIES power{};
    if (ndis620) {
        fill_pm_capabilities(ctx, &power);
        attributes.PowerManagementCapabilitiesEx = &power;
    } else {
        fill_pm_wake_flags(ctx, &wake);
        attributes.PowerManagementCapabilities = &wake;
    }
    attributes.MacOptions = kMacOptionsBase | (ctx->kw_Enable8021p ? kMacOption8021P : 0) |
                            (ctx->kw_VlanEnable ? kMacOption8021Q : 0);
    attributes.SupportedPacketFilters = kSupportedPacketFilters;
    attributes.MaxMulticastListSize = kMaxMulticastList;
    attributes.MacAddressLength = 6;
    NdisMoveMemory(attributes.PermanentMacAddress, ctx->perm_mac_addr, 6);
    NdisMoveMemory(attributes.CurrentMacAddress, ctx->mac_addr, 6);
    NDIS_RECEIVE_SCALE_CAPABILITIES rss{};
    if (fill_rss_capabilities(ctx, &rss) == NDIS_STATUS_SUCCESS) attributes.RecvScaleCapabilities = &rss;
    attributes.AccessType = kAccessTypeBroadcast;
    attributes.DirectionType = 0;
    attributes.ConnectionType = kConnectionDedicated;
    attributes.IfType = kIfTypeEthernet;
    attributes.IfConnectorPresent = TRUE;
    attributes.SupportedStatistics = kSupportedStatistics;
    attributes.SupportedPauseFunctions = NdisPauseFunctionsSendAndReceive;
    attributes.SupportedOidList = const_cast<NDIS_OID*>(supported_oid_list);
    attributes.SupportedOidListLength = sizeof(supported_oid_list);
    return NdisMSetMiniportAttributes(ctx->adapter_handle,
                                      reinterpret_cast<NDIS_MINIPORT_ADAPTER_ATTRIBUTES*>(&attributes));
}

ULONG fill_pm_wake_flags(AdapterContext* ctx, NDIS_PNP_CAPABILITIES* capabilities) {
    NdisZeroMemory(capabilities, sizeof(*capabilities));
    const ULONG flags = ctx->wake_flags & 0x7;
    if (flags & 0x1) capabilities->WakeUpCapabilities.MinMagicPacketWakeUp = kWakeFromD3;
    if (flags & 0x2) capabilities->WakeUpCapabilities.MinPatternWakeUp = kWakeFromD3;
    if (flags & 0x4) capabilities->WakeUpCapabilities.MinLinkChangeWakeUp = kWakeFromD3;
    return flags;
}

ULONG fill_pm_capabilities(AdapterContext* ctx, NDIS_PM_CAPABILITIES* capabilities) {
    NdisZeroMemory(capabilities, sizeof(*capabilities));
    const bool ndis630 = ndis_is_630_or_later();
    capabilities->Header = {NDIS_OBJECT_TYPE_DEFAULT,
                            ndis630 ? NDIS_PM_CAPABILITIES_REVISION_2 : NDIS_PM_CAPABILITIES_REVISION_1,
                            NDIS_SIZEOF_PM_CAPABILITIES};
    const bool management = mgmt_fw_active(ctx);
    if (ndis630 && management) {
        capabilities->Flags = NDIS_PM_WAKE_PACKET_INDICATION_SUPPORTED;
        capabilities->MaxWoLPacketSaveBuffer = 128;
    }
    capabilities->NumTotalWoLPatterns = management ? 8 : 9;
    capabilities->MaxWoLPatternSize = 128;
    capabilities->MaxWoLPatternOffset = 116;
    const bool offloads_allowed = ctx->kw_EnableAsf == 0 || chip_has_mproc(ctx);
    if (ctx->kw_PMARPOffload && offloads_allowed) {
        capabilities->SupportedProtocolOffloads |= NDIS_PM_PROTOCOL_OFFLOAD_ARP_SUPPORTED;
    }
    if (ctx->kw_PMNSOffload && offloads_allowed) {
        capabilities->SupportedProtocolOffloads |= NDIS_PM_PROTOCOL_OFFLOAD_NS_SUPPORTED;
    }
    capabilities->NumArpOffloadIPv4Addresses = 2;
    capabilities->NumNSOffloadIPv6Addresses = 4;
    const ULONG flags = ctx->wake_flags & 0x7;
    if (flags & 0x1) {
        capabilities->SupportedWoLPacketPatterns |= NDIS_PM_WOL_MAGIC_PACKET_SUPPORTED;
        capabilities->MinMagicPacketWakeUp = kWakeFromD3;
    }
    if (flags & 0x2) {
        capabilities->SupportedWoLPacketPatterns |= NDIS_PM_WOL_BITMAP_PATTERN_SUPPORTED;
        capabilities->MinPatternWakeUp = kWakeFromD3;
    }
    if (flags & 0x4) capabilities->MinLinkChangeWakeUp = kWakeFromD3;
    return flags;
}

NDIS_STATUS fill_rss_capabilities(AdapterContext* ctx, NDIS_RECEIVE_SCALE_CAPABILITIES* capabilities) {
    if (ctx->kw_RSS == 0 || (keyword_enabled(ctx->kw_VMQ) && keyword_enabled(ctx->kw_RssOrVmqPreference))) {
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    NdisZeroMemory(capabilities, sizeof(*capabilities));
    capabilities->Header = {NDIS_OBJECT_TYPE_RSS_CAPABILITIES, NDIS_RECEIVE_SCALE_CAPABILITIES_REVISION_1,
                            NDIS_SIZEOF_RECEIVE_SCALE_CAPABILITIES};
    capabilities->CapabilitiesFlags = NDIS_RSS_CAPS_CLASSIFICATION_AT_ISR | NDIS_RSS_CAPS_HASH_TYPE_TCP_IPV4 |
                                      NDIS_RSS_CAPS_HASH_TYPE_TCP_IPV6 | NdisHashFunctionToeplitz;
    if (chip_has_msix_eee(ctx) && ctx->multi_vector) {
        capabilities->CapabilitiesFlags |=
            ndis_is_620_or_later() ? NDIS_RSS_CAPS_USING_MSI_X : NDIS_RSS_CAPS_MESSAGE_SIGNALED_INTERRUPTS;
    }
    capabilities->NumberOfInterruptMessages = 0;
    capabilities->NumberOfReceiveQueues = ctx->kw_NumRssQueues;
    if (driver_globals.fn_NdisGetRssProcessorInformation != nullptr) {
        alignas(8) UCHAR buffer[kRssProcessorInfoSize];
        NdisZeroMemory(buffer, sizeof(buffer));
        auto* info = reinterpret_cast<NDIS_RSS_PROCESSOR_INFO*>(buffer);
        info->Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_RSS_PROCESSOR_INFO_REVISION_1,
                        static_cast<USHORT>(sizeof(NDIS_RSS_PROCESSOR_INFO))};
        SIZE_T size = sizeof(buffer);
        if (driver_globals.fn_NdisGetRssProcessorInformation(ctx->adapter_handle, info, &size) ==
            NDIS_STATUS_SUCCESS) {
            if (info->RssProcessorCount < ctx->kw_NumRssQueues) ctx->kw_NumRssQueues = info->RssProcessorCount;
            ctx->rss_base_group = info->RssBaseProcessor.Group;
            ctx->rss_base_number = info->RssBaseProcessor.Number;
        }
    }
    return NDIS_STATUS_SUCCESS;
}

void fill_link_state(AdapterContext* ctx, NDIS_LINK_STATE* state) {
    *state = NDIS_LINK_STATE{};
    state->Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_LINK_STATE_REVISION_1, NDIS_SIZEOF_LINK_STATE_REVISION_1};
    const LinkState& link = ctx->link_state;
    state->MediaConnectState = link.state == LINK_STATE_UP     ? MediaConnectStateConnected
                               : link.state == LINK_STATE_DOWN ? MediaConnectStateDisconnected
                                                               : MediaConnectStateUnknown;
    state->MediaDuplexState =
        link.duplex == LINK_DUPLEX_HALF || link.duplex == LINK_DUPLEX_FULL ? link.duplex : MediaDuplexStateUnknown;
    ULONG64 speed = NDIS_LINK_SPEED_UNKNOWN;
    if (link.speed == LINK_SPEED_10) speed = 10'000'000;
    if (link.speed == LINK_SPEED_100) speed = 100'000'000;
    if (link.speed == LINK_SPEED_1000) speed = 1'000'000'000;
    state->XmitLinkSpeed = state->RcvLinkSpeed = speed;
    switch (ctx->kw_FlowControl) {
        case 3: state->PauseFunctions = NdisPauseFunctionsSendAndReceive; break;
        case 1: state->PauseFunctions = NdisPauseFunctionsReceiveOnly; break;
        case 2: state->PauseFunctions = NdisPauseFunctionsSendOnly; break;
        default: state->PauseFunctions = NdisPauseFunctionsUnsupported; break;
    }
    state->AutoNegotiationFlags = ctx->kw_RequestedMediaType == 0 ? 0xF : 0;
}
