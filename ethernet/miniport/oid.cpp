// OID dispatch, standard queries, attribute records, the supported-OID list and capability fillers.
#include "miniport/oid.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "miniport/driver_entry.h"
#include "chip/interrupt_control.h"
#include "miniport/link_timers.h"
#include "miniport/link_work.h"
#include "miniport/oid_set.h"
#include "miniport/private_oid.h"
#include "miniport/vm_queues.h"

namespace {

constexpr USHORT kRegistrationAttributesSize = 20;
constexpr USHORT kGeneralAttributesSize = 208;
constexpr ULONG kRegistrationFlags = NDIS_MINIPORT_ATTRIBUTES_HARDWARE_DEVICE | NDIS_MINIPORT_ATTRIBUTES_BUS_MASTER;
// NDIS calls the hang check every 2 seconds.
constexpr ULONG kCheckForHangSeconds = 2;
constexpr ULONG kEthernetHeader = 14;
constexpr ULONG64 kSpeed100Mb = 100'000'000;
constexpr ULONG64 kSpeed1Gb = 1'000'000'000;
constexpr ULONG kMacOptionsCopyNoPend = NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA | NDIS_MAC_OPTION_TRANSFERS_NOT_PEND;
constexpr ULONG kMacOptionsBase = kMacOptionsCopyNoPend | NDIS_MAC_OPTION_NO_LOOPBACK;
constexpr ULONG kSupportedPacketFilters = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST |
                                          NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_BROADCAST |
                                          NDIS_PACKET_TYPE_PROMISCUOUS;
constexpr ULONG kMaxMulticastList = 64;
constexpr ULONG kAccessTypeBroadcast = 2;
constexpr ULONG kConnectionDedicated = 1;
constexpr USHORT kIfTypeEthernet = 6;
constexpr ULONG kSupportedStatistics = 0x7B557F;
constexpr ULONG kWakeFromD3 = NdisDeviceStateD3;
// The buffer size handed to NdisGetRssProcessorInformation in fill_rss_capabilities.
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
// The array is sized by SUPPORTED_OID_COUNT, so the assertion pins that count at 136 four-byte
// OIDs. With fewer initializers the tail would be zero-filled without any error.
static_assert(sizeof(supported_oid_list) == 544);

namespace {

// Reported in the supported list but routed to private_oid_query, and only for non-direct queries.
constexpr ULONG kPrivateWmiOid = 0xFFCAA101;
constexpr ULONG kNvramDirWriteA = 0xFF6B681F;
constexpr ULONG kNvramDirWriteB = 0xFF6B6820;
// oid_query answers these without the adapter lock.
constexpr ULONG kUnlockedOids[] = {kNvramDirWriteA, kNvramDirWriteB, 0xFF6B6823, 0xFF6B6824, 0xFF6B6813, 0xFF6B6814};
// The delay before the timers that finish a pended IPsec SA or power set.
constexpr LONG kPendingSetTimerMs = 50;
constexpr ULONG kDriverVersion = 0x061E;
constexpr ULONG kVendorDriverVersion = 0x000F0006;
// The per-buffer size counted for ordinary receive buffers in OID_GEN_RECEIVE_BUFFER_SPACE.
constexpr ULONG kFrameBytes = 1514;
constexpr ULONG64 kSpeed10Mb = 10'000'000;
constexpr ULONG kStatisticsSize = 152;
constexpr ULONG kPmParametersSize = 20;
constexpr ULONG kLinkStateSize = 40;
constexpr ULONG kRssCapabilitiesSize = 20;
constexpr ULONG kPnpCapabilitiesSize = 16;
constexpr ULONG kRssParametersHeader = 40;

// OIDs with a top byte of 0xFF, or in 0xACF..0xAE1, fall through oid_query's switch to
// private_diag_query.
bool is_private_oid(NDIS_OID oid) { return oid >= 0xFF000000 || (oid >= 0xACF && oid <= 0xAE1); }

bool unlocked_oid(NDIS_OID oid) {
    for (ULONG o : kUnlockedOids)
        if (o == oid) return true;
    return false;
}

// Any code other than the three speeds gives 0, which callers treat as unknown.
ULONG64 speed_of(ULONG code) {
    switch (code) {
        case LINK_SPEED_10: return kSpeed10Mb;
        case LINK_SPEED_100: return kSpeed100Mb;
        case LINK_SPEED_1000: return kSpeed1Gb;
        default: return 0;
    }
}

// The speed reported while the link is down or unknown: the most the adapter may run at.
ULONG64 reported_speed(const AdapterContext* ctx) {
    const ULONG64 speed = speed_of(ctx->indicated_speed);
    if (speed != 0) return speed;
    return ctx->gig_disabled ? kSpeed100Mb : kSpeed1Gb;
}

// One answer being assembled: its length and status, and BytesNeeded once a case fixed it.
struct Answer {
    UCHAR* bytes;
    ULONG length;
    NDIS_STATUS status;
    ULONG needed;
};

// Always writes the full 8-byte value and sets BytesNeeded to `size`. The answer length becomes
// min(buffer, size), so a 4-byte buffer gets the low half of a 64-bit counter with BytesNeeded 8.
// With a zero-length buffer the default length of 4 stays, and the answer is then too short.
void counter_answer(AdapterContext* ctx, Answer* a, ULONG counter, ULONG size, ULONG buffer_length) {
    ULONG64 value = 0;
    read_stat_counter(ctx, counter, &value, false);
    put_le64(a->bytes, 0, value);
    a->needed = size;
    if (buffer_length != 0) a->length = buffer_length < size ? buffer_length : size;
}

// Fills NDIS_STATISTICS_INFO. Each field whose counter reads successfully is written, and its bit
// is set in the supported flags.
void statistics_answer(AdapterContext* ctx, UCHAR* out) {
    struct Field {
        ULONG offset;
        ULONG counter;
        ULONG bit;
    };
    static constexpr Field kFields[] = {
        {16, 3, 0x20},       {24, 25, 0x8},       {32, 15, 0x1},       {40, 16, 0x2},       {48, 17, 0x4},
        {56, 24, 0x200},     {64, 12, 0x40},      {72, 13, 0x80},      {80, 14, 0x100},     {88, 2, 0x400},
        {96, 11, 0x8000},    {104, 64, 0x10000},  {112, 65, 0x20000},  {120, 66, 0x40000},  {128, 67, 0x80000},
        {136, 68, 0x100000}, {144, 69, 0x200000},
    };
    out[0] = NDIS_OBJECT_TYPE_DEFAULT;
    out[1] = 1;
    put_le16(out, 2, kStatisticsSize);
    ULONG supported = 0;
    ULONG64 no_buffer = 0, errors = 0;
    // The field at offset 8 is the sum of counters 10 and 3. It is reported only if both read.
    if (read_stat_counter(ctx, 10, &no_buffer) == 0 && read_stat_counter(ctx, 3, &errors) == 0) {
        put_le64(out, 8, no_buffer + errors);
        supported |= 0x10;
    }
    for (const Field& f : kFields) {
        ULONG64 value = 0;
        if (read_stat_counter(ctx, f.counter, &value) != 0) continue;
        put_le64(out, f.offset, value);
        supported |= f.bit;
    }
    // The supported flags are written last, once every field's outcome is known.
    put_le32(out, 4, supported);
}

// Runs at PASSIVE or DISPATCH level; takes the adapter lock to park a link query while a reset recovers. Each path
// parks in its own slot (direct requests come alongside ordinary ones); a query that finds its slot taken is
// answered at once rather than overwriting the one parked.
NDIS_STATUS route_query(AdapterContext* ctx, NDIS_OID_REQUEST* request, bool direct) {
    auto& q = request->DATA.QUERY_INFORMATION;
    if (q.Oid == OID_GEN_MEDIA_CONNECT_STATUS || q.Oid == OID_GEN_LINK_SPEED) {
        NdisAcquireSpinLock(&ctx->adapter_lock);
        NDIS_OID_REQUEST** slot = direct ? &ctx->held_direct_oid_request : &ctx->held_oid_request;
        // A link query is parked only while reset recovery is armed and its slot is empty. It
        // returns pending and is completed later.
        if (shared_load(ctx->reset_recovery_armed) && *slot == nullptr) {
            *slot = request;
            NdisReleaseSpinLock(&ctx->adapter_lock);
            return NDIS_STATUS_PENDING;
        }
        NdisReleaseSpinLock(&ctx->adapter_lock);
    }
    // With perfmon off these succeed with nothing written. Direct requests go straight to
    // oid_query.
    if (!direct && (q.Oid == OID_GEN_SUPPORTED_GUIDS || q.Oid == kPrivateWmiOid)) {
        if (ctx->kw_EnablePerfmon == 0) {
            q.BytesWritten = 0;
            return NDIS_STATUS_SUCCESS;
        }
        return private_oid_query(ctx, q.Oid, q.InformationBuffer, q.InformationBufferLength, &q.BytesWritten,
                                 &q.BytesNeeded);
    }
    return oid_query(ctx, q.Oid, q.InformationBuffer, q.InformationBufferLength, &q.BytesWritten, &q.BytesNeeded);
}

// Runs at PASSIVE or DISPATCH level; takes the adapter lock to park a pending set and arm its timer.
NDIS_STATUS route_set(AdapterContext* ctx, NDIS_OID_REQUEST* request) {
    auto& s = request->DATA.SET_INFORMATION;
    const NDIS_STATUS status =
        oid_set(ctx, s.Oid, s.InformationBuffer, s.InformationBufferLength, &s.BytesRead, &s.BytesNeeded);
    // Only a pended set is recorded, in the single pending slot under the adapter lock.
    if (status != NDIS_STATUS_PENDING) return status;
    NdisAcquireSpinLock(&ctx->adapter_lock);
    ctx->pending_set_request = request;
    // The pended SA and power sets finish from their 50 ms timers. Freeing a receive queue starts
    // its teardown here instead.
    if (s.Oid == OID_TCP_TASK_IPSEC_OFFLOAD_V2_ADD_SA || s.Oid == OID_TCP_TASK_IPSEC_OFFLOAD_V2_DELETE_SA) {
        set_timer_ms(ctx, TIMER_IPSEC_RETRY, kPendingSetTimerMs);
    } else if (s.Oid == OID_PNP_SET_POWER) {
        set_timer_ms(ctx, TIMER_POWER_TRANSITION, kPendingSetTimerMs);
    } else if (s.Oid == OID_RECEIVE_FILTER_FREE_QUEUE) {
        vmq_queue_free_start(ctx);
    }
    NdisReleaseSpinLock(&ctx->adapter_lock);
    return status;
}

// Selects requests that must run under the link serialisation: queries and sets of OIDs
// private_oid_known recognises, plus set power. Method requests never do.
bool link_request(const NDIS_OID_REQUEST* request) {
    switch (request->RequestType) {
        case NdisRequestQueryInformation:
        case NdisRequestQueryStatistics: return private_oid_known(request->DATA.QUERY_INFORMATION.Oid);
        case NdisRequestSetInformation: {
            const NDIS_OID oid = request->DATA.SET_INFORMATION.Oid;
            return oid == OID_PNP_SET_POWER || private_oid_known(oid);
        }
        default: return false;
    }
}

NDIS_STATUS dispatch(AdapterContext* ctx, NDIS_OID_REQUEST* request, bool direct) {
    switch (request->RequestType) {
        case NdisRequestQueryInformation:
        case NdisRequestQueryStatistics:
            return route_query(ctx, request, direct);
        case NdisRequestSetInformation:
            return route_set(ctx, request);
        case NdisRequestMethod: {
            // Direct method requests are refused.
            if (direct) return NDIS_STATUS_NOT_SUPPORTED;
            auto& m = request->DATA.METHOD_INFORMATION;
            return oid_method(ctx, m.Oid, m.InformationBuffer, m.InputBufferLength, m.OutputBufferLength,
                              m.MethodId, &m.BytesWritten, &m.BytesRead, &m.BytesNeeded);
        }
        default:
            return NDIS_STATUS_NOT_SUPPORTED;
    }
}

}  // namespace

// Runs at PASSIVE or DISPATCH level; takes the adapter lock for the parked-request slots. The private requests and
// the power change set the link up, reset the PHY or initialise the chip themselves: they hold the link
// serialisation. One that finds it held never waits here, as the holder may be this very thread (a status handler
// answering the holder's indication): it pends, and the link work item runs it once the holder lets go.
NDIS_STATUS miniport_oid_request(NDIS_HANDLE context, NDIS_OID_REQUEST* request) {
    auto* ctx = static_cast<AdapterContext*>(context);
    // Removal and power state are checked before the link serialisation is tried. A refused
    // request is never deferred.
    if (shared_load(ctx->surprise_removed)) return NDIS_STATUS_NOT_ACCEPTED;
    if (ctx->powered_down) return NDIS_STATUS_NOT_SUPPORTED;
    if (!link_request(request)) return dispatch(ctx, request, false);
    if (!link_serialise_try(ctx)) {
        // If the link work item cannot take the request, it is refused rather than waited for.
        return link_work_defer_request(ctx, request) ? NDIS_STATUS_PENDING : NDIS_STATUS_NOT_ACCEPTED;
    }
    const NDIS_STATUS status = dispatch(ctx, request, false);
    // The serialisation ends as soon as dispatch returns, even when the request pended.
    link_serialise_end(ctx);
    return status;
}

// Runs a request the link work item deferred. The removal and power checks repeat because either
// may have changed while it waited.
NDIS_STATUS link_oid_request_run(AdapterContext* ctx, NDIS_OID_REQUEST* request) {
    if (shared_load(ctx->surprise_removed)) return NDIS_STATUS_NOT_ACCEPTED;
    if (ctx->powered_down) return NDIS_STATUS_NOT_SUPPORTED;
    return dispatch(ctx, request, false);
}

// Runs at PASSIVE or DISPATCH level.
NDIS_STATUS miniport_direct_oid_request(NDIS_HANDLE context, NDIS_OID_REQUEST* request) {
    // Direct requests skip the removal and power checks and never park a set.
    return dispatch(static_cast<AdapterContext*>(context), request, true);
}

// A parked request is always completed by its timer or the link work item, so there is nothing to cancel.
void miniport_cancel_oid_request(NDIS_HANDLE context, PVOID request_id) {
    (void)context;
    (void)request_id;
}

// Runs at PASSIVE or DISPATCH level; takes and releases the adapter lock for every OID but the NVRAM and OTP ones,
// and at PASSIVE_LEVEL the link serialisation and the PHY lock to read the PHY's CRC error count.
NDIS_STATUS oid_query(AdapterContext* ctx, NDIS_OID oid, PVOID buffer, ULONG length, ULONG* written,
                      ULONG* needed) {
    *written = 0;
    // The two NVRAM directory write OIDs are answered only at PASSIVE_LEVEL.
    if ((oid == kNvramDirWriteA || oid == kNvramDirWriteB) && KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return NDIS_STATUS_INVALID_DEVICE_REQUEST;
    }
    // The PHY's CRC error count takes MI transactions for hundreds of microseconds: they run before the adapter lock,
    // under the link serialisation (no power change or PHY reset meanwhile), and only the sum is taken under it. At
    // DISPATCH_LEVEL, or with the serialisation held (perhaps by the thread asking, from inside an indication), the
    // count read last is answered; the PHY keeps counting until the next read.
    ULONG phy_crc_errors = 0;
    if (oid == OID_GEN_RCV_CRC_ERROR && phy_counts_crc_errors(ctx) && KeGetCurrentIrql() == PASSIVE_LEVEL &&
        link_serialise_try(ctx)) {
        // The PHY is read only in D0. Otherwise 0 is added and the stored count is answered.
        if (ctx->device_power_state == NdisDeviceStateD0) phy_crc_errors = phy_crc_errors_read(ctx);
        link_serialise_end(ctx);
    }
    const bool locked = !unlocked_oid(oid);
    if (locked) NdisAcquireSpinLock(&ctx->adapter_lock);
    // The PHY count is folded in under the adapter lock, before the D0 check, so a count already
    // read is never lost.
    ctx->crc_error_accumulator += phy_crc_errors;
    // Outside D0 only OID_PNP_QUERY_POWER is answered.
    if (ctx->device_power_state != NdisDeviceStateD0 && oid != OID_PNP_QUERY_POWER) {
        if (locked) NdisReleaseSpinLock(&ctx->adapter_lock);
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    *needed = 0;
    // Every answer starts from zeros so that no byte of an earlier answer reaches the caller.
    NdisZeroMemory(ctx->oid_answer_buffer, sizeof(ctx->oid_answer_buffer));
    // The default answer length is 4, which every case that writes one ULONG relies on.
    Answer a{ctx->oid_answer_buffer, 4, NDIS_STATUS_SUCCESS, 0};
    UCHAR* out = a.bytes;
    bool reply = true;
    const bool up = ctx->indicated_link_state == LINK_STATE_UP;
    // For example, a TxMtu of 1514 gives 1500.
    const ULONG mtu_payload = ctx->kw_TxMtu - kEthernetHeader;
    switch (oid) {
        case OID_GEN_SUPPORTED_LIST:
            NdisMoveMemory(out, supported_oid_list, sizeof(supported_oid_list));
            a.length = sizeof(supported_oid_list);
            break;
        case OID_GEN_HARDWARE_STATUS:
        case OID_GEN_MEDIA_SUPPORTED:
        // These answer four zero bytes.
        case OID_GEN_MEDIA_IN_USE:
            break;
        case OID_GEN_MAXIMUM_LOOKAHEAD:
        case OID_GEN_MAXIMUM_FRAME_SIZE:
        case OID_GEN_CURRENT_LOOKAHEAD:
            put_le32(out, 0, mtu_payload);
            break;
        case OID_GEN_MAXIMUM_TOTAL_SIZE:
        case OID_GEN_TRANSMIT_BLOCK_SIZE:
            put_le32(out, 0, ctx->kw_TxMtu);
            break;
        case OID_GEN_RECEIVE_BLOCK_SIZE:
            put_le32(out, 0, ctx->kw_RxMtu);
            break;
        case OID_GEN_LINK_SPEED:
            // OID_GEN_LINK_SPEED counts in units of 100 bps, so 1 Gb/s answers 10,000,000.
            put_le32(out, 0, static_cast<ULONG>(reported_speed(ctx) / 100));
            break;
        case OID_GEN_TRANSMIT_BUFFER_SPACE:
            put_le32(out, 0, ctx->kw_TransmitBuffers * ctx->kw_TxMtu);
            break;
        case OID_GEN_RECEIVE_BUFFER_SPACE:
            // For example, 256 receive buffers and no jumbo descriptors give 256 × 1514 = 387,584
            // bytes.
            put_le32(out, 0, ctx->kw_ReceiveBuffers * kFrameBytes + ctx->kw_RxJumboDescCnt * ctx->jumbo_buf_size);
            break;
        case OID_GEN_VENDOR_ID:
            // The first four bytes of the permanent MAC address.
            NdisMoveMemory(out, ctx->perm_mac_addr, 4);
            break;
        case OID_GEN_VENDOR_DESCRIPTION: {
            ULONG text = ctx->product_text_length;
            // The stored length is clamped to the text array, so the copy never reads past it.
            if (text > sizeof(ctx->product_text)) text = sizeof(ctx->product_text);
            NdisMoveMemory(out, ctx->product_text, text);
            a.length = text;
            break;
        }
        case OID_GEN_CURRENT_PACKET_FILTER:
            put_le32(out, 0, ctx->ndis_packet_filter);
            break;
        case OID_GEN_DRIVER_VERSION:
            put_le16(out, 0, kDriverVersion);
            a.length = 2;
            break;
        case OID_GEN_VENDOR_DRIVER_VERSION:
            put_le32(out, 0, kVendorDriverVersion);
            break;
        case OID_GEN_MAC_OPTIONS:
            // NO_LOOPBACK is reported here only when its keyword is 0, whereas the general
            // attributes always include it.
            put_le32(out, 0,
                     kMacOptionsCopyNoPend | (ctx->kw_NoLoopbackOption == 0 ? NDIS_MAC_OPTION_NO_LOOPBACK : 0) |
                         (ctx->kw_Enable8021p ? NDIS_MAC_OPTION_8021P_PRIORITY : 0) |
                         (ctx->kw_VlanEnable ? NDIS_MAC_OPTION_8021Q_VLAN : 0));
            break;
        case OID_GEN_MEDIA_CONNECT_STATUS:
            ++ctx->media_connect_query_count;
            // 0 means connected and 1 disconnected, the legacy NdisMediaState values.
            put_le32(out, 0, up ? 0 : 1);
            break;
        case OID_GEN_MAXIMUM_SEND_PACKETS:
            put_le32(out, 0, ctx->kw_TransmitBuffers);
            break;
        case OID_GEN_RECEIVE_SCALE_CAPABILITIES: {
            NDIS_RECEIVE_SCALE_CAPABILITIES caps{};
            a.status = fill_rss_capabilities(ctx, &caps);
            static_assert(sizeof(caps) == kRssCapabilitiesSize);
            NdisMoveMemory(out, &caps, sizeof(caps));
            a.length = kRssCapabilitiesSize;
            // On failure the record is still built but not copied out; the failure status is
            // returned.
            if (a.status != NDIS_STATUS_SUCCESS) reply = false;
            break;
        }
        case OID_GEN_RECEIVE_SCALE_PARAMETERS: {
            ULONG answer_length = 0;
            // The answer buffer's own size bounds the record. A caller's buffer that is too small
            // then gets BUFFER_TOO_SHORT below.
            a.status = query_rss_parameters(ctx, out, OID_ANSWER_BUFFER_SIZE, &answer_length);
            if (a.status != NDIS_STATUS_SUCCESS) reply = false;
            a.length = answer_length;
            break;
        }
        case OID_GEN_MAX_LINK_SPEED: {
            // The same maximum is written as the transmit speed at offset 0 and the receive speed
            // at offset 8.
            const ULONG64 speed = ctx->gig_disabled ? kSpeed100Mb : kSpeed1Gb;
            put_le64(out, 0, speed);
            put_le64(out, 8, speed);
            a.length = 16;
            break;
        }
        case OID_GEN_LINK_STATE: {
            NDIS_LINK_STATE state{};
            fill_link_state(ctx, &state);
            NdisMoveMemory(out, &state, sizeof(state));
            a.length = kLinkStateSize;
            break;
        }
        case OID_GEN_INTERRUPT_MODERATION:
            // This case checks the caller's buffer itself and fails rather than reporting
            // BytesNeeded.
            if (length < INTERRUPT_MODERATION_SIZE) {
                a.status = NDIS_STATUS_FAILURE;
                reply = false;
                break;
            }
            out[0] = NDIS_OBJECT_TYPE_DEFAULT;
            out[1] = 1;
            put_le16(out, 2, INTERRUPT_MODERATION_SIZE);
            put_le32(out, 8, ctx->kw_InterruptModeration == KEYWORD_NOT_SET ? INTERRUPT_MODERATION_UNKNOWN
                             : ctx->kw_InterruptModeration != 0                 ? INTERRUPT_MODERATION_ENABLED
                                                                                : INTERRUPT_MODERATION_DISABLED);
            a.length = INTERRUPT_MODERATION_SIZE;
            break;
        case OID_GEN_VLAN_ID:
            if (!ctx->kw_VlanEnable) {
                a.status = NDIS_STATUS_INVALID_DEVICE_REQUEST;
                reply = false;
                break;
            }
            put_le32(out, 0, ctx->kw_VlanID);
            break;
        case OID_GEN_MEDIA_CONNECT_STATUS_EX:
            put_le32(out, 0, up ? MediaConnectStateConnected : MediaConnectStateDisconnected);
            break;
        case OID_GEN_LINK_SPEED_EX: {
            const ULONG64 speed = reported_speed(ctx);
            put_le64(out, 0, speed);
            put_le64(out, 8, speed);
            a.length = 16;
            break;
        }
        case OID_GEN_MEDIA_DUPLEX_STATE:
            put_le32(out, 0, !up                                          ? MediaDuplexStateUnknown
                             : ctx->link_state.duplex == LINK_DUPLEX_FULL ? MediaDuplexStateFull
                                                                          : MediaDuplexStateHalf);
            break;
        case OID_GEN_XMIT_OK: counter_answer(ctx, &a, 0, 8, length); break;
        case OID_GEN_RCV_OK: counter_answer(ctx, &a, 1, 8, length); break;
        case OID_GEN_XMIT_ERROR: counter_answer(ctx, &a, 2, 8, length); break;
        case OID_GEN_RCV_ERROR: counter_answer(ctx, &a, 3, 8, length); break;
        case OID_GEN_RCV_CRC_ERROR: counter_answer(ctx, &a, 4, 8, length); break;
        // The 8-byte counter is answered in 4 bytes unless the buffer is exactly 8. For example, a
        // 16-byte buffer gets 4 bytes written with BytesNeeded 8.
        case OID_GEN_RCV_NO_BUFFER:
            counter_answer(ctx, &a, 10, 8, length);
            if (length != 8) a.length = 4;
            break;
        case OID_GEN_DIRECTED_FRAMES_XMIT: counter_answer(ctx, &a, 12, 8, length); break;
        case OID_GEN_MULTICAST_FRAMES_XMIT: counter_answer(ctx, &a, 13, 8, length); break;
        case OID_GEN_BROADCAST_FRAMES_XMIT: counter_answer(ctx, &a, 14, 8, length); break;
        case OID_GEN_DIRECTED_FRAMES_RCV: counter_answer(ctx, &a, 15, 8, length); break;
        case OID_GEN_MULTICAST_FRAMES_RCV: counter_answer(ctx, &a, 16, 8, length); break;
        case OID_GEN_BROADCAST_FRAMES_RCV: counter_answer(ctx, &a, 17, 8, length); break;
        case OID_GEN_TRANSMIT_QUEUE_LENGTH: {
            const TxSendQueue& queue = ctx->send_queues[0];
            // Counts only send queue 0: frames waiting plus frames in flight.
            put_le64(out, 0, ULONG64{queue.waiting_count} + static_cast<ULONG>(queue.in_flight_count));
            a.needed = 8;
            if (length != 0) a.length = length < 8 ? length : 8;
            break;
        }
        case OID_GEN_STATISTICS:
            if (buffer == nullptr || length < kStatisticsSize) {
                a.status = NDIS_STATUS_FAILURE;
                reply = false;
                break;
            }
            statistics_answer(ctx, out);
            a.length = kStatisticsSize;
            break;
        case OID_802_3_PERMANENT_ADDRESS:
            NdisMoveMemory(out, ctx->perm_mac_addr, 6);
            a.length = 6;
            break;
        case OID_802_3_CURRENT_ADDRESS:
            NdisMoveMemory(out, ctx->mac_addr, 6);
            a.length = 6;
            break;
        case OID_802_3_MAXIMUM_LIST_SIZE:
            put_le32(out, 0, kMaxMulticastList);
            break;
        case OID_802_3_RCV_ERROR_ALIGNMENT: counter_answer(ctx, &a, 5, 8, length); break;
        // These 4-byte answers carry the low half of the 64-bit counter.
        case OID_802_3_XMIT_ONE_COLLISION: counter_answer(ctx, &a, 6, 4, length); break;
        case OID_802_3_XMIT_MORE_COLLISIONS: counter_answer(ctx, &a, 7, 4, length); break;
        case OID_802_3_XMIT_DEFERRED: counter_answer(ctx, &a, 8, 4, length); break;
        case OID_802_3_XMIT_MAX_COLLISIONS: counter_answer(ctx, &a, 9, 4, length); break;
        case OID_802_3_RCV_OVERRUN: counter_answer(ctx, &a, 10, 4, length); break;
        case OID_802_3_XMIT_UNDERRUN: counter_answer(ctx, &a, 11, 4, length); break;
        case OID_802_3_XMIT_LATE_COLLISIONS: counter_answer(ctx, &a, 19, 8, length); break;
        case OID_TCP_OFFLOAD_HARDWARE_CAPABILITIES:
            if (length < NDIS_OFFLOAD_RECORD_SIZE) {
                a.status = NDIS_STATUS_FAILURE;
                reply = false;
                break;
            }
            NdisMoveMemory(out, ctx->offload_hw_caps, NDIS_OFFLOAD_RECORD_SIZE);
            a.length = NDIS_OFFLOAD_RECORD_SIZE;
            break;
        case OID_PNP_CAPABILITIES: {
            NDIS_PNP_CAPABILITIES caps{};
            fill_pm_wake_flags(ctx, &caps);
            static_assert(sizeof(caps) == kPnpCapabilitiesSize);
            NdisMoveMemory(out, &caps, sizeof(caps));
            a.length = kPnpCapabilitiesSize;
            break;
        }
        // Nothing is written. A buffer of 4 bytes or more succeeds with BytesWritten 0.
        case OID_PNP_QUERY_POWER:
            reply = false;
            if (length < 4) {
                *needed = 4;
                a.status = NDIS_STATUS_BUFFER_TOO_SHORT;
            }
            break;
        case OID_PNP_ENABLE_WAKE_UP:
            // Only the three wake bits that fill_pm_wake_flags uses are reported.
            put_le32(out, 0, ctx->wake_enabled & 0x7);
            break;
        case OID_PM_PARAMETERS:
            if (length < kPmParametersSize) {
                a.status = NDIS_STATUS_FAILURE;
                reply = false;
                break;
            }
            out[0] = NDIS_OBJECT_TYPE_DEFAULT;
            out[1] = 1;
            put_le16(out, 2, kPmParametersSize);
            // Wake bit 0x1 (magic packet in fill_pm_wake_flags) is reported as 2, and bit 0x2
            // (pattern) as 1.
            put_le32(out, 4, ((ctx->wake_enabled & 0x1) ? 2 : 0) | ((ctx->wake_enabled & 0x2) ? 1 : 0));
            put_le32(out, 8, ctx->pm_offload_flags & 0x3);
            put_le32(out, 12, (ctx->wake_enabled & 0x4) ? 1 : 0);
            a.length = kPmParametersSize;
            break;
        default:
            if (is_private_oid(oid)) {
                if (locked) NdisReleaseSpinLock(&ctx->adapter_lock);
                // The lock is released first. private_diag_query then sets BytesWritten and
                // BytesNeeded itself.
                return private_diag_query(ctx, oid, buffer, length, written, needed);
            }
            a.status = NDIS_STATUS_NOT_SUPPORTED;
            reply = false;
            break;
    }
    NDIS_STATUS status = a.status;
    if (reply) {
        // A short buffer gets no partial copy; only BytesNeeded is set.
        if (a.length > length) {
            *needed = a.needed != 0 ? a.needed : a.length;
            status = NDIS_STATUS_BUFFER_TOO_SHORT;
        } else if (buffer != nullptr && length != 0) {
            NdisMoveMemory(buffer, out, a.length);
            *written = a.length;
            *needed = a.needed != 0 ? a.needed : a.length;
        }
    }
    if (locked) NdisReleaseSpinLock(&ctx->adapter_lock);
    return status;
}

// Lays out the RSS parameters as a 40-byte header, then the indirection table, then the key. For
// example, 128 four-byte PROCESSOR_NUMBER entries and a 40-byte key need 40 + 512 + 40 = 592
// bytes.
NDIS_STATUS query_rss_parameters(AdapterContext* ctx, UCHAR* out, ULONG capacity, ULONG* length) {
    *length = 0;
    if (!ctx->rss_enabled) return NDIS_STATUS_NOT_SUPPORTED;
    const ULONG entries = ctx->rss_entries;
    const ULONG table_bytes = entries * sizeof(PROCESSOR_NUMBER);
    const ULONG key_bytes = ctx->rss_key_size;
    // Counts larger than the stored arrays fail before any copy.
    if (entries > sizeof(ctx->rss_table) / sizeof(ctx->rss_table[0]) || key_bytes > sizeof(ctx->rss_key)) {
        return NDIS_STATUS_FAILURE;
    }
    const ULONG needed = kRssParametersHeader + table_bytes + key_bytes;
    if (needed > capacity) return NDIS_STATUS_FAILURE;
    NdisZeroMemory(out, needed);
    out[0] = NDIS_OBJECT_TYPE_RSS_PARAMETERS;
    out[1] = 1;
    put_le16(out, 2, kRssParametersHeader);
    put_le16(out, 4, 0xF);
    // rss_base_number is the base processor that fill_rss_capabilities obtained from NDIS.
    put_le16(out, 6, ctx->rss_base_number);
    put_le32(out, 8, ctx->rss_hash_types | ctx->rss_hash_function);
    put_le16(out, 12, static_cast<USHORT>(table_bytes));
    put_le32(out, 16, kRssParametersHeader);
    put_le16(out, 20, static_cast<USHORT>(key_bytes));
    put_le32(out, 24, kRssParametersHeader + table_bytes);
    NdisMoveMemory(out + kRssParametersHeader, ctx->rss_table, table_bytes);
    NdisMoveMemory(out + kRssParametersHeader + table_bytes, ctx->rss_key, key_bytes);
    *length = needed;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS set_registration_attributes(AdapterContext* ctx) {
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES attributes{};
    attributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, 1, kRegistrationAttributesSize};
    attributes.MiniportAdapterContext = ctx;
    // NO_PAUSE_ON_SUSPEND is requested only on NDIS 6.30 and later.
    attributes.AttributeFlags =
        kRegistrationFlags | (ndis_is_630_or_later() ? NDIS_MINIPORT_ATTRIBUTES_NO_PAUSE_ON_SUSPEND : 0);
    attributes.CheckForHangTimeInSeconds = kCheckForHangSeconds;
    attributes.InterfaceType = NdisInterfacePci;
    return NdisMSetMiniportAttributes(ctx->adapter_handle,
                                      reinterpret_cast<NDIS_MINIPORT_ADAPTER_ATTRIBUTES*>(&attributes));
}

NDIS_STATUS set_general_attributes(AdapterContext* ctx) {
    // Resets the stored link state before the fields below read it.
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
    // Exactly one power-management pointer is set, chosen by NDIS version. Both structures are
    // locals that only need to live until NdisMSetMiniportAttributes returns.
    if (ndis620) {
        fill_pm_capabilities(ctx, &power);
        attributes.PowerManagementCapabilitiesEx = &power;
    } else {
        fill_pm_wake_flags(ctx, &wake);
        attributes.PowerManagementCapabilities = &wake;
    }
    attributes.MacOptions = kMacOptionsBase | (ctx->kw_Enable8021p ? NDIS_MAC_OPTION_8021P_PRIORITY : 0) |
                            (ctx->kw_VlanEnable ? NDIS_MAC_OPTION_8021Q_VLAN : 0);
    attributes.SupportedPacketFilters = kSupportedPacketFilters;
    attributes.MaxMulticastListSize = kMaxMulticastList;
    attributes.MacAddressLength = 6;
    NdisMoveMemory(attributes.PermanentMacAddress, ctx->perm_mac_addr, 6);
    NdisMoveMemory(attributes.CurrentMacAddress, ctx->mac_addr, 6);
    NDIS_RECEIVE_SCALE_CAPABILITIES rss{};
    // When RSS is not supported the pointer stays null.
    if (fill_rss_capabilities(ctx, &rss) == NDIS_STATUS_SUCCESS) attributes.RecvScaleCapabilities = &rss;
    attributes.AccessType = kAccessTypeBroadcast;
    attributes.DirectionType = 0;
    attributes.ConnectionType = kConnectionDedicated;
    attributes.IfType = kIfTypeEthernet;
    attributes.IfConnectorPresent = TRUE;
    attributes.SupportedStatistics = kSupportedStatistics;
    attributes.SupportedPauseFunctions = NdisPauseFunctionsSendAndReceive;
    attributes.SupportedOidList = const_cast<NDIS_OID*>(supported_oid_list);
    // The list length is given in bytes.
    attributes.SupportedOidListLength = sizeof(supported_oid_list);
    return NdisMSetMiniportAttributes(ctx->adapter_handle,
                                      reinterpret_cast<NDIS_MINIPORT_ADAPTER_ATTRIBUTES*>(&attributes));
}

// Bits 0x1, 0x2 and 0x4 of the wake flags enable magic-packet, pattern and link-change wake, each
// from D3. The returned value is those three bits.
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
    // One pattern slot fewer is offered while the management firmware is active.
    capabilities->NumTotalWoLPatterns = management ? 8 : 9;
    capabilities->MaxWoLPatternSize = 128;
    capabilities->MaxWoLPatternOffset = 116;
    // Protocol offloads are allowed when the ASF keyword is 0, or when the chip has the management
    // processor.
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
    // RSS is refused when its keyword is 0, or when VMQ is enabled and preferred over RSS.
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
    // The function is optional. When it succeeds, it lowers the RSS queue keyword to the processor
    // count for later use and records the base processor that query_rss_parameters reports.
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
    // A speed code that speed_of does not know is reported as NDIS_LINK_SPEED_UNKNOWN.
    const ULONG64 speed = speed_of(link.speed) != 0 ? speed_of(link.speed) : NDIS_LINK_SPEED_UNKNOWN;
    state->XmitLinkSpeed = state->RcvLinkSpeed = speed;
    // Flow-control keyword 3 means both directions, 1 receive only and 2 send only. Anything else
    // is reported as unsupported.
    switch (ctx->kw_FlowControl) {
        case 3: state->PauseFunctions = NdisPauseFunctionsSendAndReceive; break;
        case 1: state->PauseFunctions = NdisPauseFunctionsReceiveOnly; break;
        case 2: state->PauseFunctions = NdisPauseFunctionsSendOnly; break;
        default: state->PauseFunctions = NdisPauseFunctionsUnsupported; break;
    }
    // All auto-negotiation flags are reported only when the requested media type keyword is 0.
    state->AutoNegotiationFlags = ctx->kw_RequestedMediaType == 0 ? 0xF : 0;
}
