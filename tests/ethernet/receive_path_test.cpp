// The receive path end to end: frames from the wire reach NDIS in batches with their length, VLAN, hash and
// checksum information; returns repost the buffers; bad return descriptors are dropped and counted.
#include "chip/chip_reset.h"
#include "chip/hw_init.h"
#include "chip/interrupt_control.h"
#include "datapath_fixture.h"

namespace receive_path_test {

using eth_test::Bytes;
using eth_test::DataPathTest;

class ReceivePathTest : public DataPathTest {
protected:
    Bytes to_station(std::size_t size, UCHAR seed = 0) {
        std::array<UCHAR, 6> station{};
        for (int i = 0; i < 6; ++i) station[i] = context()->mac_addr[i];
        return eth_test::plain_frame(size, seed, station);
    }
    std::vector<Bytes> indicated_frames() {
        std::vector<Bytes> frames;
        for (const auto& r : adapter->receives()) frames.push_back(r.frames.at(0));
        return frames;
    }
    ULONG info_word(const host::ReceiveRecord& r, NDIS_NET_BUFFER_LIST_INFO id) {
        return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(r.info[id]));
    }
};

TEST_F(ReceivePathTest, FramesAreIndicatedWithTheirLengthAndBuffersComeBack) {
    start(eth_test::board(eth_test::kVelka));
    const std::size_t total = buffers_accounted();
    std::vector<Bytes> sent;
    for (std::size_t size : {60u, 61u, 1514u}) {
        sent.push_back(eth_test::plain_frame(size, static_cast<UCHAR>(size)));
        ASSERT_TRUE(datapath().receive(sent.back()));
    }
    machine.run_until_idle();
    EXPECT_EQ(indicated_frames(), sent);
    ASSERT_EQ(adapter->receives().size(), 3u);
    EXPECT_EQ(adapter->receives()[0].data_lengths[0], 60u) << "the chip's length 64 less the check sequence";
    for (const auto& r : adapter->receives()) EXPECT_EQ(r.flags & NDIS_RECEIVE_FLAGS_RESOURCES, 0u);
    EXPECT_EQ(adapter->held_receives(), 3u);
    EXPECT_EQ(buffers_accounted(), total);
    const auto posted = context()->std_posted;
    adapter->return_receives();
    EXPECT_EQ(adapter->held_receives(), 0u);
    EXPECT_EQ(context()->std_posted, posted + 3) << "returned buffers are posted again";
    EXPECT_EQ(buffers_accounted(), total);
    finish();
}

TEST_F(ReceivePathTest, BatchesFollowTheBatchSize) {
    eth_test::keywords().kw_RxPacketDescLowWaterMark = 8;  // lists per indication 8 / 2 = 4
    start(eth_test::board(eth_test::kVelka));
    ASSERT_EQ(context()->rx_batch_size, 4u);
    for (int i = 0; i < 10; ++i) datapath().receive(eth_test::plain_frame(100, static_cast<UCHAR>(i)));
    machine.run_until_idle();
    ASSERT_EQ(adapter->receives().size(), 10u);
    EXPECT_EQ(indication_batches(), (std::vector<std::size_t>{4, 4, 2}));
    finish();
}

TEST_F(ReceivePathTest, VlanHashAndChecksumInformation) {
    eth_test::keywords().kw_PriorityVLANTag = 2;  // VLAN tagging on
    start(eth_test::board(eth_test::kVelka));
    AdapterContext* ctx = context();
    ctx->rss_on = 1;
    ctx->rss_hash_bits = NdisHashFunctionToeplitz;
    ctx->enabled_offload_word = 0x2 | 0x8 | 0x20 | 0x20000 | 0x80000;

    Bytes tcp4 = eth_test::ip_frame(false, 6, 100);
    // A valid IPv4 header checksum, a TCP checksum the chip finds wrong (left 0).
    unsigned sum = eth_test::ones_sum(&tcp4[14], 20);
    eth_test::put16(tcp4, 24, ~sum & 0xFFFF);
    Bytes tagged = tcp4;
    const UCHAR tag[4] = {0x81, 0x00, 0x60, 0x05};  // priority 3, VLAN 5
    tagged.insert(tagged.begin() + 12, tag, tag + 4);
    devices::EthRxMeta hashed;
    hashed.rss_hash = 0xCAFEF00D;
    hashed.rss_type = 3;
    datapath().receive(tagged, hashed);
    Bytes udp6 = eth_test::ip_frame(true, 17, 20);
    eth_test::fill_checksums(udp6);
    datapath().receive(udp6);
    machine.run_until_idle();
    ASSERT_EQ(adapter->receives().size(), 2u);
    const auto& first = adapter->receives()[0];
    EXPECT_EQ(first.frames[0], tcp4) << "the tag is taken out of the frame";
    EXPECT_EQ(info_word(first, Ieee8021QNetBufferListInfo), (5u << 4) | 3u);
    EXPECT_EQ(info_word(first, NetBufferListHashValue), 0xCAFEF00Du);
    EXPECT_EQ(info_word(first, NetBufferListHashInfo), 0x1000u | 1u) << "TCP over IPv6, Toeplitz";
    EXPECT_EQ(info_word(first, TcpIpChecksumNetBufferListInfo), 0x20u | 0x01u) << "IP good, TCP failed";
    const auto& second = adapter->receives()[1];
    EXPECT_EQ(info_word(second, Ieee8021QNetBufferListInfo), 0u);
    EXPECT_EQ(info_word(second, NetBufferListHashValue), 0u);
    EXPECT_EQ(info_word(second, TcpIpChecksumNetBufferListInfo), 0x10u) << "UDP over IPv6 good; no IP report";
    finish();
}

// The chip's checksum check over payloads of odd and even length and bytes that carry: a good checksum passes, a
// frame with one bit changed fails.
TEST_F(ReceivePathTest, ChecksumResultsHoldForOddAndEvenLengths) {
    start(eth_test::board(eth_test::kVelka));
    context()->enabled_offload_word = 0x2 | 0x8 | 0x20 | 0x20000 | 0x80000;
    const std::size_t payloads[] = {1, 2, 3, 4, 6, 7, 21, 1001, 1442};
    for (std::size_t payload : payloads) {
        Bytes good = eth_test::ip_frame(true, 17, payload, 0xF0);
        eth_test::fill_checksums(good);
        Bytes bad = good;
        bad.back() ^= 0x01;
        datapath().receive(good);
        datapath().receive(bad);
    }
    machine.run_until_idle();
    ASSERT_EQ(adapter->receives().size(), 2 * std::size(payloads));
    for (std::size_t i = 0; i < adapter->receives().size(); ++i) {
        EXPECT_EQ(info_word(adapter->receives()[i], TcpIpChecksumNetBufferListInfo), i % 2 == 0 ? 0x10u : 0x02u)
            << "payload " << payloads[i / 2] << (i % 2 == 0 ? ", good" : ", one bit changed");
    }
    finish();
}

TEST_F(ReceivePathTest, ErrorBitsAndFiltersDropFrames) {
    start(eth_test::board(eth_test::kVelka));
    AdapterContext* ctx = context();
    devices::EthRxMeta harmless;
    harmless.error_bits = 0x010;
    devices::EthRxMeta bad;
    bad.error_bits = 0x011;
    datapath().receive(eth_test::plain_frame(100, 1), harmless);
    datapath().receive(eth_test::plain_frame(100, 2), bad);
    ctx->applied_packet_filter = 0x2 | 0x8;  // multicast and broadcast only
    datapath().receive(to_station(100, 3));
    machine.run_until_idle();
    ASSERT_EQ(adapter->receives().size(), 1u);
    EXPECT_EQ(adapter->receives()[0].frames[0], eth_test::plain_frame(100, 1));
    EXPECT_EQ(ctx->rx_error_frames, 1u);
    EXPECT_EQ(ctx->rx_error_bit_count[0], 1u);
    EXPECT_EQ(ctx->rx_error_bit_count[4], 1u);
    EXPECT_EQ(ctx->rx_error_bit_count[1], 0u);
    finish();
}

// A pass adds each received frame's bytes to its destination's 64-bit counter (the low word's carry reaching the
// high word) and counts it as an IPsec frame (ESP or AH over IPv4, behind an Ethernet II or an LLC/SNAP header),
// an IPsec frame the chip left unprocessed, or another frame.
TEST_F(ReceivePathTest, FramesAreCountedByDestinationAndKind) {
    start(eth_test::board(eth_test::kVelka));
    set_packet_filter(0x1 | 0x4 | 0x8);  // directed, all multicast, broadcast
    AdapterContext* ctx = context();
    ctx->byte_counters[0][0] = 0;
    ctx->byte_counters[0][1] = 0xFFFFFF00;  // unicast: 256 bytes below the carry
    const std::array<UCHAR, 6> multicast = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    const std::array<UCHAR, 6> broadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // An LLC frame whose bytes 14-16 are AA AA 03 (SNAP) or 42 42 03, with an IPv4 header of protocol 51 behind.
    auto llc_frame = [](UCHAR dsap_ssap) {
        Bytes f = eth_test::plain_frame(80, 5);
        eth_test::put16(f, 12, 66);
        f[14] = f[15] = dsap_ssap;
        f[16] = 0x03;
        f[17] = f[18] = f[19] = 0;
        eth_test::put16(f, 20, 0x0800);
        f[22] = 0x45;
        f[31] = 51;
        return f;
    };
    const Bytes esp = eth_test::ip_frame(false, 50, 40);  // 82 bytes
    const Bytes udp = eth_test::ip_frame(false, 17, 20);  // 62 bytes
    datapath().receive(esp);
    datapath().receive(llc_frame(0xAA));
    datapath().receive(llc_frame(0x42));
    datapath().receive(udp);
    datapath().receive(eth_test::plain_frame(100, 1, multicast));
    datapath().receive(eth_test::plain_frame(64, 2, broadcast));
    devices::EthRxMeta unprocessed;
    unprocessed.ipsec = true;
    datapath().receive(esp, unprocessed);
    machine.run_until_idle();
    ASSERT_EQ(adapter->receives().size(), 7u);
    EXPECT_EQ(ctx->rx_ipsec_frames, 2u) << "ESP, and AH behind LLC/SNAP";
    EXPECT_EQ(ctx->rx_other_frames, 4u) << "AH behind a plain LLC header, UDP, multicast, broadcast";
    EXPECT_EQ(ctx->rx_ipsec_not_processed, 1u);
    // Unicast 82 + 80 + 80 + 62 + 82 = 386 bytes on 0xFFFFFF00: the high word carries one.
    EXPECT_EQ(ctx->byte_counters[0][0], 1u);
    EXPECT_EQ(ctx->byte_counters[0][1], 130u);
    EXPECT_EQ(ctx->byte_counters[1][1], 100u);
    EXPECT_EQ(ctx->byte_counters[2][1], 64u);
    finish();
}

// Every buffer of the ring taken by frames the driver drops, twice over: each dropped frame's buffer goes back to
// the chip, so the ring stays full and a good frame after them still finds a buffer.
struct DropCase {
    const char* name;
    ULONG error_bits;
    ULONG packet_filter;  // 0: the filter start() set
};
void PrintTo(const DropCase& c, std::ostream* out) { *out << c.name; }
class DroppedFramesTest : public ReceivePathTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(DroppedFramesTest, ARingsWorthGivesEveryBufferBack) {
    start(eth_test::board(eth_test::kVelka));
    AdapterContext* ctx = context();
    const ULONG posted = ctx->std_posted;
    const std::size_t total = buffers_accounted();
    ASSERT_GT(posted, 0u);
    const ULONG filter = ctx->applied_packet_filter;
    if (GetParam().packet_filter != 0) ctx->applied_packet_filter = GetParam().packet_filter;
    devices::EthRxMeta meta;
    meta.error_bits = GetParam().error_bits;
    for (int round = 0; round < 2; ++round) {
        // The whole ring at once, before the driver's DPC runs.
        for (ULONG i = 0; i < posted; ++i) {
            ASSERT_TRUE(datapath().receive(to_station(100, static_cast<UCHAR>(i)), meta)) << "frame " << i;
        }
        machine.run_until_idle();
        EXPECT_EQ(ctx->std_posted, posted) << "round " << round;
    }
    EXPECT_TRUE(adapter->receives().empty());
    EXPECT_EQ(buffers_accounted(), total);
    ctx->applied_packet_filter = filter;
    ASSERT_TRUE(datapath().receive(to_station(100, 0xEE)));
    machine.run_until_idle();
    ASSERT_EQ(adapter->receives().size(), 1u);
    EXPECT_EQ(adapter->receives()[0].frames[0], to_station(100, 0xEE));
    finish();
}

INSTANTIATE_TEST_SUITE_P(Drops, DroppedFramesTest,
                         ::testing::Values(DropCase{"ErrorBits", 0x011, 0}, DropCase{"PacketFilter", 0, 0x2 | 0x8}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceivePathTest, BadReturnDescriptorsAreDroppedAndCounted) {
    start(eth_test::board(eth_test::kVelka));
    AdapterContext* ctx = context();
    const std::size_t total = buffers_accounted();
    const devices::EthHostile modes[] = {devices::EthHostile::zero_length, devices::EthHostile::runt,
                                         devices::EthHostile::longer_than_buffer,
                                         devices::EthHostile::unknown_cookie,
                                         devices::EthHostile::cookie_out_of_range};
    ULONG expected_bad = 0;
    for (devices::EthHostile mode : modes) {
        datapath().hostile = mode;
        datapath().receive(eth_test::plain_frame(200));
        machine.run_until_idle();
        EXPECT_EQ(ctx->rx_bad_descriptors, ++expected_bad);
        EXPECT_TRUE(adapter->receives().empty());
    }
    datapath().hostile = devices::EthHostile::off;
    datapath().receive(eth_test::plain_frame(300, 9));
    machine.run_until_idle();
    ASSERT_EQ(adapter->receives().size(), 1u);
    EXPECT_EQ(adapter->receives()[0].frames[0], eth_test::plain_frame(300, 9));
    // Length faults give their buffer back; the buffer behind a cookie that names none stays counted as posted.
    EXPECT_EQ(buffers_accounted(), total);
    finish();
}

// The status block's producer index is bounded by the ring: an index beyond it names slots the chip wrote long
// ago, whose buffers the driver holds no longer.
TEST_F(ReceivePathTest, ProducerIndexBeyondTheRingIsBounded) {
    start(eth_test::board(eth_test::kVelka));
    datapath().hostile = devices::EthHostile::index_out_of_range;
    datapath().receive(eth_test::plain_frame(100, 1));
    machine.run_until_idle();
    datapath().hostile = devices::EthHostile::off;
    ASSERT_EQ(adapter->receives().size(), 1u);
    adapter->return_receives();
    datapath().receive(eth_test::plain_frame(100, 2));
    machine.run_until_idle();
    EXPECT_EQ(adapter->receives().size(), 2u);
    expect_clean();
    finish();
}

TEST_F(ReceivePathTest, ThrottleLimitsEachPassAndTheRestFollows) {
    host::PciSlotSettings settings;
    settings.throttle_max_nbls = 10;
    eth_test::keywords().kw_RxPacketDescLowWaterMark = 4;
    start(eth_test::board(eth_test::kVelka), settings);
    for (int i = 0; i < 25; ++i) datapath().receive(eth_test::plain_frame(90, static_cast<UCHAR>(i)));
    machine.run_until_idle();
    EXPECT_EQ(adapter->receives().size(), 25u) << "MoreNblsPending brings the DPC back";
    EXPECT_EQ(context()->rx_pending_rings, 0);
    finish();
}

TEST_F(ReceivePathTest, WhilePausedFramesGoStraightBack) {
    start(eth_test::board(eth_test::kVelka));
    AdapterContext* ctx = context();
    const LONG before = ctx->receive_indication_count;
    InterlockedAnd(&ctx->receive_indication_count, ~RX_INDICATIONS_ENABLED);
    datapath().receive(eth_test::plain_frame(100));
    machine.run_until_idle();
    EXPECT_TRUE(adapter->receives().empty());
    EXPECT_EQ(ctx->receive_indication_count, before & ~RX_INDICATIONS_ENABLED);
    InterlockedOr(&ctx->receive_indication_count, RX_INDICATIONS_ENABLED);
    finish();
}

// A reset while NDIS holds received lists: the hardware initialisation takes the posted buffers back and posts
// the free ones again; the held ones come back through the return handler. None is lost or posted twice.
TEST_F(ReceivePathTest, ResetWhileNdisHoldsListsLosesNone) {
    start(eth_test::board(eth_test::kVelka));
    AdapterContext* ctx = context();
    const std::size_t total = buffers_accounted();
    for (int i = 0; i < 5; ++i) datapath().receive(eth_test::plain_frame(120, static_cast<UCHAR>(i)));
    machine.run_until_idle();
    ASSERT_EQ(adapter->held_receives(), 5u);
    machine.run_on(0, PASSIVE_LEVEL, [&] {
        disable_interrupts_synchronized(ctx);
        ASSERT_EQ(hw_init(ctx), 0u);
        enable_interrupts_synchronized(ctx);
    });
    EXPECT_EQ(buffers_accounted(), total);
    adapter->return_receives();
    EXPECT_EQ(buffers_accounted(), total);
    EXPECT_EQ(ctx->rx_free_count + ctx->std_posted + ctx->jumbo_posted, ctx->rx_record_count);
    for (int i = 0; i < 3; ++i) datapath().receive(eth_test::plain_frame(130, static_cast<UCHAR>(i)));
    machine.run_until_idle();
    EXPECT_EQ(adapter->receives().size(), 8u);
    finish();
}

}  // namespace receive_path_test
