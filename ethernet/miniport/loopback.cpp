// The DMA loopback self-test: five frames through send ring 0 in internal MAC loopback, checked on return ring 0.
#include "miniport/loopback.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/interrupt_control.h"
#include "chip/phy.h"
#include "chip/regs_dma.h"
#include "chip/regs_mac.h"
#include "chip/ring_setup.h"
#include "common/miniport_calls.h"
#include "common/tracked_memory.h"
#include "platform/dma.h"
#include "platform/irql.h"
#include "platform/time.h"

namespace {

// The loop doubles the length from 128 while it stays below 1514, giving 128, 256, 512 and 1024,
// since 2048 stops it. A separate call then sends 1514.
constexpr ULONG kFirstLength = 128;
constexpr ULONG kLastLength = 1514;
// The length the return entry reports includes the frame check sequence, so a 128-byte frame must
// come back as 132.
constexpr ULONG kFcsBytes = 4;
constexpr ULONG kHeaderBytes = 14;
constexpr ULONG kTxLastDescriptor = 0x0004;
constexpr ULONG kMacModeLoopback = 0x410;     // internal loopback with the transmit and receive ends joined
constexpr ULONG kMacModePortMask = 0x0C;
constexpr ULONG kPortMii = 0x4;
constexpr ULONG kPortGmii = 0x8;
constexpr ULONG kPortTbi = 0xC;
constexpr ULONG kRxModeAcceptAll = 0x100;
constexpr ULONG kCoalesceNow = 0x1000;
constexpr ULONG kBmsrLink = 0x4;
constexpr ULONG kPhyAuxStatus = 0x19;
constexpr ULONG kAuxSpeedShift = 8;
constexpr ULONG kAuxSpeedMask = 0x7;
constexpr ULONG kPollRounds = 20;
constexpr ULONG kPollStallUs = 25;
constexpr ULONG kReturnLengthOffset = 8;
constexpr ULONG kCookieOffset = 28;
constexpr ULONG kStatusReturnProducer = 0x10;
const UCHAR kDestination[6] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05};

ULONG phy_value(AdapterContext* ctx, ULONG reg) {
    ULONG value = 0;
    (void)phy_read(ctx, reg, &value);
    return value;
}

// Chooses the port bits for loopback from the PHY. For each register it reads twice, the first
// value is thrown away and only the second counts. With no link, the port is MII on the
// FAMILY_CASKO and FAMILY_C families and GMII otherwise. A serdes link gets GMII on the listed
// families and TBI otherwise. A copper link uses the auxiliary speed field, where the values 1, 2,
// 3 or 5 pick MII.
ULONG port_mode(AdapterContext* ctx) {
    (void)phy_value(ctx, PHY_BMSR);
    const bool link = (phy_value(ctx, PHY_BMSR) & kBmsrLink) != 0;
    if (!link) return family_in(ctx, FAMILY_CASKO, FAMILY_C) ? kPortMii : kPortGmii;
    if (ctx->serdes) {
        return family_in(ctx, FAMILY_8, FAMILY_9, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO) ? kPortGmii : kPortTbi;
    }
    (void)phy_value(ctx, kPhyAuxStatus);
    const ULONG speed = (phy_value(ctx, kPhyAuxStatus) >> kAuxSpeedShift) & kAuxSpeedMask;
    return speed == 1 || speed == 2 || speed == 3 || speed == 5 ? kPortMii : kPortGmii;
}

// The receive record a cookie names, or null when it names none (the cookie came back through the chip).
RxBuffer* record_of_cookie(AdapterContext* ctx, ULONG cookie) {
    // A cookie is a byte offset from packet_records, and rx_records starts at offset first. For
    // example, cookie first + 3 * RX_RECORD_SIZE names record 3, provided 3 is below
    // rx_record_count. An offset before first, between records or past the end names nothing.
    if (ctx->rx_records == nullptr || ctx->packet_records == nullptr) return nullptr;
    const ULONG64 first = static_cast<ULONG64>(reinterpret_cast<UCHAR*>(ctx->rx_records) - ctx->packet_records);
    if (cookie < first || (cookie - first) % RX_RECORD_SIZE != 0) return nullptr;
    const ULONG64 index = (cookie - first) / RX_RECORD_SIZE;
    return index < ctx->rx_record_count ? rx_record_at(ctx, static_cast<ULONG>(index)) : nullptr;
}

void set_rx_accept_all(AdapterContext* ctx, bool on) {
    const ULONG mode = reg_read(ctx, REG_RX_MODE);
    reg_write(ctx, REG_RX_MODE, on ? mode | kRxModeAcceptAll : mode & ~kRxModeAcceptAll);
}

ULONG return_producer(AdapterContext* ctx) { return le16_at(ctx->status_block, kStatusReturnProducer); }

}  // namespace

// Sets the coalesce-now bit and then writes the previous value back, so the bit is pulsed and the
// rest of the mode stays as it was. Each status-block poll below is preceded by this kick.
void coalesce_now_kick(AdapterContext* ctx) {
    const ULONG mode = reg_read(ctx, REG_HOST_COALESCING);
    reg_write(ctx, REG_HOST_COALESCING, mode | kCoalesceNow);
    reg_write(ctx, REG_HOST_COALESCING, mode);
}

// Raises to DISPATCH_LEVEL for the receive-return pass.
void loopback_rx_poll(AdapterContext* ctx) {
    KIRQL old_irql = PASSIVE_LEVEL;
    KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
    rx_return_process(ctx, 0, TRUE);
    KeLowerIrql(old_irql);
}

// Replaces only the port bits, adds loopback, and returns the old mode for the caller to restore.
// With phy_absent the register is left alone, and the restore is skipped under the same condition.
ULONG loopback_mode_set(AdapterContext* ctx) {
    const ULONG old = reg_read(ctx, REG_MAC_MODE);
    const ULONG value = (old & ~kMacModePortMask) | kMacModeLoopback | port_mode(ctx);
    if (!ctx->phy_absent) reg_write(ctx, REG_MAC_MODE, value);
    return old;
}

// The destination is fixed, the source is zero, and bytes 12 and 13 hold the length high byte
// first. Payload byte i holds i truncated to 8 bits. The return value puts the length in the upper
// 16 bits and adds the last-descriptor flag, so 128 gives 0x00800004.
ULONG loopback_frame_build(AdapterContext* ctx, UCHAR* buffer, ULONG length) {
    (void)ctx;
    for (ULONG i = 0; i < 6; ++i) buffer[i] = kDestination[i];
    for (ULONG i = 6; i < 12; ++i) buffer[i] = 0;
    buffer[12] = static_cast<UCHAR>(length >> 8);
    buffer[13] = static_cast<UCHAR>(length);
    for (ULONG i = kHeaderBytes; i < length; ++i) buffer[i] = static_cast<UCHAR>(i);
    return (length << 16) + kTxLastDescriptor;
}

// Only the payload is compared; the 14-byte header is skipped.
bool loopback_frame_compare(AdapterContext* ctx, const UCHAR* sent, const UCHAR* received, ULONG length) {
    (void)ctx;
    for (ULONG i = kHeaderBytes; i < length; ++i)
        if (sent[i] != received[i]) return false;
    return true;
}

ULONG loopback_frame_test(AdapterContext* ctx, UCHAR* buffer, ULONG physical_low, ULONG physical_high, ULONG length,
                          LoopbackFrameBuilder build, LoopbackFrameComparator compare) {
    // Loopback on, everything accepted, nothing left over from before.
    const ULONG saved_mode = loopback_mode_set(ctx);
    set_rx_accept_all(ctx, true);
    coalesce_now_kick(ctx);
    KeStallExecutionProcessor(kPollStallUs);
    // Clears returns already waiting, so that the expected slot read next is the one this frame
    // will fill.
    loopback_rx_poll(ctx);

    ULONG result = LOOPBACK_FRAME_FAIL;
    TxRingState& ring = ctx->tx_rings[0];
    // Where the frame will come back, and the buffer it will land in.
    const ULONG expected = return_producer(ctx) & ctx->return_rings[0].mask;
    // The standard-ring descriptor at the consumer index is the buffer the chip fills next. Its
    // cookie and physical address are kept to check where the frame landed.
    const ULONG std_consumer = le16_at(ctx->status_block, STATUS_STD_CONSUMER) & ctx->std_ring_mask;
    UCHAR posted[RX_DESCRIPTOR_SIZE];
    NdisMoveMemory(posted, ctx->std_ring + RX_DESCRIPTOR_SIZE * std_consumer, RX_DESCRIPTOR_SIZE);
    // With no host-memory send ring nothing is sent and the result stays LOOPBACK_FRAME_FAIL, but
    // the restore below still runs.
    if (ring.base != nullptr && !ring.in_nic_memory) {
        // The frame and its one descriptor.
        const ULONG flags_length = build(ctx, buffer, length);
        UCHAR* descriptor = ring.base + TX_DESCRIPTOR_SIZE * (ring.producer % TX_RING_ENTRIES);
        // The descriptor words are written in this order: the address high half, the low half, the
        // length and flags, then zero.
        put_le32(descriptor, 0, physical_high);
        put_le32(descriptor, 4, physical_low);
        put_le32(descriptor, 8, flags_length);
        put_le32(descriptor, 12, 0);
        ring.producer = (ring.producer + 1) % TX_RING_ENTRIES;
        reg_write(ctx, send_producer_mailbox(family_c(ctx), ctx->multiple_send_rings != 0, 0),
                  ring.producer);
        // The chip took it.
        bool sent = false;
        // The wait is bounded at 20 rounds of 25 microseconds each, plus the kicks.
        for (ULONG round = 0; round < kPollRounds && !sent; ++round) {
            coalesce_now_kick(ctx);
            KeStallExecutionProcessor(kPollStallUs);
            sent = le16_at(ctx->status_block, status_send_consumer(0)) == ring.producer;
        }
        // Only once the chip has consumed the descriptor is the ring marked empty again.
        if (sent) ring.consumer = ring.producer;
        // It came back.
        bool returned = false;
        const ULONG ring_mask = ctx->return_rings[0].mask;
        for (ULONG round = 0; sent && round < kPollRounds && !returned; ++round) {
            // The frame has arrived when the entry just before the producer is the expected slot.
            // For example, if expected is 7, the producer must read 8.
            returned = ((return_producer(ctx) - 1) & ring_mask) == expected;
            if (!returned) {
                coalesce_now_kick(ctx);
                KeStallExecutionProcessor(kPollStallUs);
            }
        }
        // In the buffer it was posted in, with its length and contents.
        if (returned) {
            const UCHAR* entry = ctx->return_rings[0].base + RX_RETURN_DESCRIPTOR_SIZE * expected;
            const ULONG cookie = le32_at(entry, kCookieOffset);
            const RxBuffer* record = record_of_cookie(ctx, cookie);
            // The return must name the same cookie as the posted descriptor, and that record's
            // physical address must match the descriptor's words at offsets 0 and 4.
            const bool same_buffer = cookie == le32_at(posted, kCookieOffset) && record != nullptr &&
                                     record->physical_high == le32_at(posted, 0) &&
                                     record->physical_low == le32_at(posted, 4);
            // The size check keeps the compare inside the record's buffer.
            if (same_buffer && le16_at(entry, kReturnLengthOffset) == length + kFcsBytes &&
                length <= record->size &&
                compare(ctx, buffer, static_cast<const UCHAR*>(record->virtual_address), length)) {
                result = LOOPBACK_FRAME_PASS;
            }
        }
    }
    // Always back to normal operation.
    loopback_rx_poll(ctx);
    set_rx_accept_all(ctx, false);
    if (!ctx->phy_absent) reg_write(ctx, REG_MAC_MODE, saved_mode);
    return result;
}

NDIS_STATUS loopback_test(AdapterContext* ctx) {
    NDIS_PHYSICAL_ADDRESS physical{};
    // The first allocation asks with TRUE; if it fails, the buffer is requested again with FALSE
    // before the test gives up.
    auto* buffer = static_cast<UCHAR*>(contiguous_buffer_alloc(LOOPBACK_BUFFER_SIZE, TRUE, &physical));
    if (buffer == nullptr) buffer = static_cast<UCHAR*>(contiguous_buffer_alloc(LOOPBACK_BUFFER_SIZE, FALSE, &physical));
    if (buffer == nullptr) return NDIS_STATUS_FAILURE;
    ULONG failures = 0;
    // The descriptor takes the 64-bit physical address as two 32-bit halves.
    const auto low = static_cast<ULONG>(physical.QuadPart);
    const auto high = static_cast<ULONG>(static_cast<ULONG64>(physical.QuadPart) >> 32);
    for (ULONG length = kFirstLength; length < kLastLength; length *= 2) {
        // Each frame's result is added into failures, and any nonzero total fails the whole test.
        failures += loopback_frame_test(ctx, buffer, low, high, length, loopback_frame_build, loopback_frame_compare);
    }
    failures += loopback_frame_test(ctx, buffer, low, high, kLastLength, loopback_frame_build, loopback_frame_compare);
    MmFreeContiguousMemorySpecifyCache(buffer, LOOPBACK_BUFFER_SIZE, MmNonCached);
    return failures != 0 ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS;
}
