// OID requests against a running adapter: queries, sets and methods at the buffer sizes that matter, the receive
// filter they program and the frames the controller then takes, RSS parameters, offloads and IPsec SAs, and the
// management firmware's transmit filter.
#include <cstring>

#include "chip/mac_address.h"
#include "datapath_fixture.h"
#include "miniport/ipsec.h"
#include "miniport/mgmt_tx_filter.h"
#include "miniport/oid.h"
#include "miniport/oid_set.h"
#include "platform/ndis_oid.h"

namespace oid_test {

using eth_test::Bytes;
using eth_test::DataPathTest;

// Copies the value's four bytes into the buffer at byte offset at in host order, so unaligned
// offsets work. operator[] does no bounds check, so the caller sizes the buffer to reach at + 4
// first. put16le does the same with two bytes.
void put32(Bytes& b, std::size_t at, ULONG v) { std::memcpy(&b[at], &v, 4); }
void put16le(Bytes& b, std::size_t at, USHORT v) { std::memcpy(&b[at], &v, 2); }
// b.at(at) throws std::out_of_range when at is past the end of the answer, so a missing answer
// fails the test instead of being read as a value.
ULONG get32(const std::vector<UCHAR>& b, std::size_t at) {
    ULONG v = 0;
    std::memcpy(&v, &b.at(at), 4);
    return v;
}

// Fixture for OID requests against a running adapter on the data-path test machine. The helpers
// wrap the host's set, query and register reads so each test reads as a list of requests and
// expected results.
class OidTest : public DataPathTest {
protected:
    // Starts the board, then writes LINK_STATE_UP straight into the context's indicated link
    // state. The tests see a connected adapter without driving the cable and link work as the link
    // tests do.
    void run(ULONG device_id = eth_test::kVelka) {
        start(eth_test::board(device_id));
        context()->indicated_link_state = LINK_STATE_UP;
    }
    // An 80-byte plain frame addressed to dst. The seed is passed through to plain_frame, so
    // frames to the same address can still differ.
    Bytes frame_to(const std::array<UCHAR, 6>& dst, UCHAR seed = 0) { return eth_test::plain_frame(80, seed, dst); }
    // The six bytes of the context's mac_addr: the address the filter tests use for frames that
    // should count as directed.
    std::array<UCHAR, 6> station() {
        std::array<UCHAR, 6> s{};
        std::memcpy(s.data(), context()->mac_addr, 6);
        return s;
    }
    // Frames the controller took from the wire and the driver indicated, in order.
    std::size_t taken_after(const std::vector<Bytes>& frames) {
        // Counts by difference, so receives from earlier steps of the same test are not counted.
        // run_until_idle lets the DPCs finish indicating before the size is read again.
        const std::size_t before = adapter->receives().size();
        for (const Bytes& f : frames) datapath().receive(f);
        machine.run_until_idle();
        return adapter->receives().size() - before;
    }
    // Sends the filter as a single ULONG. set_multicast joins the 6-byte groups back to back, so
    // an n-group list is 6n bytes, for example 12 bytes for two groups.
    host::OidResult set_filter(ULONG filter) { return adapter->set_value(OID_GEN_CURRENT_PACKET_FILTER, filter); }
    host::OidResult set_multicast(const std::vector<std::array<UCHAR, 6>>& groups) {
        std::vector<UCHAR> bytes;
        for (const auto& g : groups) bytes.insert(bytes.end(), g.begin(), g.end());
        return adapter->set(OID_802_3_MULTICAST_LIST, bytes);
    }
    // The simulated controller's current value of the register at that byte offset.
    ULONG reg(ULONG offset) { return nic->register_value(offset); }
};

// ---- Queries ----

// While a reset recovers, a link query waits in the slot of its own path: an ordinary and a direct query both wait
// and are both answered when the recovery finishes; a second direct one finds its slot taken and is answered at
// once. None is lost or answered twice (the host refuses a second completion).
// The statistics record's octet fields each come from their own counter: the octets of each destination class, both
// ways, in their own field.
TEST_F(OidTest, StatisticsOctetsOfEachDestinationClassInTheirOwnField) {
    // Uses start directly, so the context's link state is left as the start sequence set it.
    start(eth_test::board(eth_test::kVelka));
    set_packet_filter(0x1 | 0x4 | 0x8);  // directed, all multicast, broadcast
    const std::array<UCHAR, 6> multicast{0x01, 0x00, 0x5E, 0x00, 0x00, 0x07};
    const std::array<UCHAR, 6> broadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::array<UCHAR, 6> station{0x02, 0x1F, 0x3C, 0x00, 0x47, 0x00};
    // Receives to the local station array (100 and 300 bytes), one multicast group (200) and
    // broadcast (150). With the filter above all four are taken: 100 + 300 = 400 unicast octets
    // in.
    for (const auto& [size, to] : {std::pair{100u, station}, std::pair{300u, station}, std::pair{200u, multicast},
                                   std::pair{150u, broadcast}}) {
        datapath().receive(eth_test::plain_frame(size, 1, to));
    }
    // Sends one 120-byte frame with plain_frame's default destination, two 80-byte multicast
    // frames and one 90-byte broadcast frame.
    adapter->send({eth_test::plain_frame(120, 2), eth_test::plain_frame(80, 3, multicast),
                   eth_test::plain_frame(80, 4, multicast), eth_test::plain_frame(90, 5, broadcast)});
    machine.run_until_idle();
    // 152 bytes is the full record size; the query table below shows 151 failing.
    const host::OidResult stats = adapter->query(OID_GEN_STATISTICS, 152);
    ASSERT_EQ(stats.bytes_written, 152u);
    // Reads the 8-byte counter that starts at byte offset at of the answer.
    auto field = [&](std::size_t at) {
        ULONG64 v = 0;
        std::memcpy(&v, &stats.data[at], 8);
        return v;
    };
    // ifHCIn{Ucast,Multicast,Broadcast}Octets, then ifHCOut{Ucast,Multicast,Broadcast}Octets.
    EXPECT_EQ(field(104), 400u);
    // In: 200 multicast and 150 broadcast. Out: 120 unicast, 80 + 80 = 160 multicast and 90
    // broadcast, each class kept apart from the others.
    EXPECT_EQ(field(112), 200u);
    EXPECT_EQ(field(120), 150u);
    EXPECT_EQ(field(128), 120u);
    EXPECT_EQ(field(136), 160u);
    EXPECT_EQ(field(144), 90u);
    finish();
}

// With GenTimeoutMs at 0 the adapter leaves initialise with reset recovery armed, as the assert
// shows. That is the window in which link queries are parked.
TEST_F(OidTest, LinkQueriesParkedByBothPathsDuringRecoveryAreEachAnswered) {
    eth_test::keywords().kw_GenTimeoutMs = 0;
    plug(eth_test::board(eth_test::kVelka));
    ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(context()->reset_recovery_armed, 1u);
    // One ordinary query (link speed) and one direct query (connect status) built once. The direct
    // one is issued twice.
    host::OidRequestArgs ordinary;
    ordinary.oid = OID_GEN_LINK_SPEED;
    ordinary.buffer_length = 4;
    host::OidRequestArgs direct;
    direct.oid = OID_GEN_MEDIA_CONNECT_STATUS;
    direct.buffer_length = 4;
    direct.direct = true;
    // The order matters. The ordinary request takes its path's slot and the first direct request
    // takes the direct slot. The third finds the direct slot occupied, so it completes at once
    // without being pended.
    const std::uint64_t first = adapter->issue(ordinary);
    const std::uint64_t second = adapter->issue(direct);
    const std::uint64_t third = adapter->issue(direct);
    EXPECT_TRUE(adapter->oid(first).pended);
    EXPECT_TRUE(adapter->oid(second).pended);
    EXPECT_FALSE(adapter->oid(third).pended);
    EXPECT_TRUE(adapter->oid(third).completed);
    // wait_oid returns once each parked request completes. Then run_until_idle lets the recovery
    // finish, and reset_recovery_armed drops back to 0.
    ASSERT_TRUE(adapter->wait_oid(first));
    ASSERT_TRUE(adapter->wait_oid(second));
    machine.run_until_idle();
    EXPECT_EQ(context()->reset_recovery_armed, 0u);
    for (std::uint64_t id : {first, second, third}) {
        EXPECT_EQ(adapter->oid(id).status, NDIS_STATUS_SUCCESS) << id;
        EXPECT_EQ(adapter->oid(id).bytes_written, 4u) << id;
    }
    // 10,000,000 in units of 100 b/s is 10^9 b/s.
    EXPECT_EQ(get32(adapter->oid(first).data, 0), 10'000'000u) << "1 Gb/s in 100 b/s units";
    EXPECT_EQ(get32(adapter->oid(second).data, 0), 0u) << "connected";
    finish();
}

// One query case: the buffer length offered and the exact status, bytes written and bytes needed
// expected back.
struct QueryCase {
    const char* name;
    NDIS_OID oid;
    ULONG length;
    NDIS_STATUS status;
    ULONG written;
    ULONG needed;
};

TEST_F(OidTest, QueriesAnswerWithTheExactStatusAndByteCounts) {
    run();
    // Each OID is probed just below, at and above its size. A short buffer mostly gives
    // BUFFER_TOO_SHORT with the size in needed, but statistics, moderation, PM parameters and
    // offload capabilities give FAILURE with needed 0. Transmit-OK takes 4 to 8 bytes and writes
    // the smaller of length and 8 (7 gives 7). RCV_NO_BUFFER writes 8 only for exactly 8 bytes and
    // 4 for 6 or 12. The one-collision counter writes 3 of 4 bytes. The supported list is 544
    // bytes, 136 four-byte OIDs.
    const QueryCase cases[] = {
        {"supported list, none", OID_GEN_SUPPORTED_LIST, 0, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 544},
        {"supported list, 100", OID_GEN_SUPPORTED_LIST, 100, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 544},
        {"supported list, 543", OID_GEN_SUPPORTED_LIST, 543, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 544},
        {"supported list, exact", OID_GEN_SUPPORTED_LIST, 544, NDIS_STATUS_SUCCESS, 544, 544},
        {"supported list, larger", OID_GEN_SUPPORTED_LIST, 600, NDIS_STATUS_SUCCESS, 544, 544},
        {"xmit ok, none", OID_GEN_XMIT_OK, 0, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 8},
        {"xmit ok, 4", OID_GEN_XMIT_OK, 4, NDIS_STATUS_SUCCESS, 4, 8},
        {"xmit ok, 7", OID_GEN_XMIT_OK, 7, NDIS_STATUS_SUCCESS, 7, 8},
        {"xmit ok, 8", OID_GEN_XMIT_OK, 8, NDIS_STATUS_SUCCESS, 8, 8},
        {"xmit ok, larger", OID_GEN_XMIT_OK, 12, NDIS_STATUS_SUCCESS, 8, 8},
        {"no buffer, 6", OID_GEN_RCV_NO_BUFFER, 6, NDIS_STATUS_SUCCESS, 4, 8},
        {"no buffer, 8", OID_GEN_RCV_NO_BUFFER, 8, NDIS_STATUS_SUCCESS, 8, 8},
        {"no buffer, 12", OID_GEN_RCV_NO_BUFFER, 12, NDIS_STATUS_SUCCESS, 4, 8},
        {"no buffer, 3", OID_GEN_RCV_NO_BUFFER, 3, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 8},
        {"one collision, none", OID_802_3_XMIT_ONE_COLLISION, 0, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 4},
        {"one collision, 3", OID_802_3_XMIT_ONE_COLLISION, 3, NDIS_STATUS_SUCCESS, 3, 4},
        {"one collision, 8", OID_802_3_XMIT_ONE_COLLISION, 8, NDIS_STATUS_SUCCESS, 4, 4},
        {"driver version, 1", OID_GEN_DRIVER_VERSION, 1, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 2},
        {"driver version, 2", OID_GEN_DRIVER_VERSION, 2, NDIS_STATUS_SUCCESS, 2, 2},
        {"current address, 5", OID_802_3_CURRENT_ADDRESS, 5, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 6},
        {"current address, 6", OID_802_3_CURRENT_ADDRESS, 6, NDIS_STATUS_SUCCESS, 6, 6},
        {"link state, 39", OID_GEN_LINK_STATE, 39, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 40},
        {"link state, 40", OID_GEN_LINK_STATE, 40, NDIS_STATUS_SUCCESS, 40, 40},
        {"max link speed, 15", OID_GEN_MAX_LINK_SPEED, 15, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 16},
        {"max link speed, 64", OID_GEN_MAX_LINK_SPEED, 64, NDIS_STATUS_SUCCESS, 16, 16},
        {"statistics, 151", OID_GEN_STATISTICS, 151, NDIS_STATUS_FAILURE, 0, 0},
        {"statistics, 152", OID_GEN_STATISTICS, 152, NDIS_STATUS_SUCCESS, 152, 152},
        {"moderation, 11", OID_GEN_INTERRUPT_MODERATION, 11, NDIS_STATUS_FAILURE, 0, 0},
        {"moderation, 12", OID_GEN_INTERRUPT_MODERATION, 12, NDIS_STATUS_SUCCESS, 12, 12},
        {"pm parameters, 19", OID_PM_PARAMETERS, 19, NDIS_STATUS_FAILURE, 0, 0},
        {"offload caps, 155", OID_TCP_OFFLOAD_HARDWARE_CAPABILITIES, 155, NDIS_STATUS_FAILURE, 0, 0},
        {"offload caps, 156", OID_TCP_OFFLOAD_HARDWARE_CAPABILITIES, 156, NDIS_STATUS_SUCCESS, 156, 156},
        {"query power, 3", OID_PNP_QUERY_POWER, 3, NDIS_STATUS_BUFFER_TOO_SHORT, 0, 4},
        {"query power, 4", OID_PNP_QUERY_POWER, 4, NDIS_STATUS_SUCCESS, 0, 0},
        {"vlan id, tagging off", OID_GEN_VLAN_ID, 4, NDIS_STATUS_INVALID_DEVICE_REQUEST, 0, 0},
        {"multicast list as a query", OID_802_3_MULTICAST_LIST, 64, NDIS_STATUS_NOT_SUPPORTED, 0, 0},
        {"unknown", 0x00FFFF01, 64, NDIS_STATUS_NOT_SUPPORTED, 0, 0},
        {"guids, perfmon off", OID_GEN_SUPPORTED_GUIDS, 64, NDIS_STATUS_SUCCESS, 0, 0},
    };
    // All cases go one after another through the ordinary path of the same adapter. A case that
    // left the adapter lock held would stall every later query.
    for (const QueryCase& c : cases) {
        const host::OidResult r = adapter->query(c.oid, c.length);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.bytes_written, c.written) << c.name;
        EXPECT_EQ(r.bytes_needed, c.needed) << c.name;
    }
    // The adapter lock came back on every path: a query after the unknown OID is answered.
    EXPECT_EQ(adapter->query(OID_GEN_MEDIA_CONNECT_STATUS, 4).status, NDIS_STATUS_SUCCESS);
    // The same GUID query through the direct path is refused, while the ordinary path answered it
    // with success and 0 bytes.
    EXPECT_EQ(adapter->direct_query(OID_GEN_SUPPORTED_GUIDS, 64).status, NDIS_STATUS_NOT_SUPPORTED);
    finish();
}

TEST_F(OidTest, AnswersCarryTheirValuesAndNoBytesOfAnEarlierAnswer) {
    run();
    // Asked first so that any bytes left behind by its 544-byte answer would show up in the
    // smaller answers that follow.
    const host::OidResult list = adapter->query(OID_GEN_SUPPORTED_LIST, 544);
    ASSERT_EQ(list.bytes_written, 544u);
    // Entry 64 is at byte 4 * 63 = 252.
    EXPECT_EQ(get32(list.data, 0), 0x00010101u) << "OID_GEN_SUPPORTED_LIST first";
    EXPECT_EQ(get32(list.data, 4 * 63), 0xFFCAA101u) << "entry 64";
    // The moderation record's Flags word is not written by its case: it must read 0, not the supported list's
    // second entry.
    const host::OidResult moderation = adapter->query(OID_GEN_INTERRUPT_MODERATION, 12);
    ASSERT_EQ(moderation.bytes_written, 12u);
    EXPECT_EQ(moderation.data[0], 0x80);
    EXPECT_EQ(moderation.data[2], 12);
    EXPECT_EQ(get32(moderation.data, 4), 0u);
    // Statistics: the 152-byte record's unwritten words (before ifInErrors' neighbours) are zero too.
    const host::OidResult stats = adapter->query(OID_GEN_STATISTICS, 152);
    ASSERT_EQ(stats.bytes_written, 152u);
    // The word at offset 4 of the statistics record, compared whole against the value the driver
    // is expected to report.
    EXPECT_EQ(get32(stats.data, 4), 0x3F87FFu) << "every counter read";
    const host::OidResult version = adapter->query(OID_GEN_VENDOR_DRIVER_VERSION, 4);
    // Fixed values the driver answers with, compared as whole 32-bit words: vendor version, and
    // MAC options 0x5 | 0x8 = 0xD.
    EXPECT_EQ(get32(version.data, 0), 0x000F0006u);
    const host::OidResult options = adapter->query(OID_GEN_MAC_OPTIONS, 4);
    EXPECT_EQ(get32(options.data, 0), 0x5u | 0x8u);
    const host::OidResult speed = adapter->query(OID_GEN_LINK_SPEED, 4);
    EXPECT_EQ(get32(speed.data, 0), 10'000'000u) << "no speed code on a gigabit chip: 1 Gb/s in 100 b/s units";
    finish();
}

TEST_F(OidTest, StatisticsCountWhatTheControllerSentAndReceived) {
    run(0x4610);  // a family whose controller writes the statistics block itself
    // One directed frame to the context's address and one broadcast. The total counts both: 1 + 1
    // = 2. get32 reads only the low 4 bytes of each 8-byte answer.
    datapath().receive(frame_to(station(), 1));
    datapath().receive(frame_to({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 2));
    machine.run_until_idle();
    const host::OidResult unicast = adapter->query(OID_GEN_DIRECTED_FRAMES_RCV, 8);
    const host::OidResult broadcast = adapter->query(OID_GEN_BROADCAST_FRAMES_RCV, 8);
    const host::OidResult total = adapter->query(OID_GEN_RCV_OK, 8);
    EXPECT_EQ(get32(unicast.data, 0), 1u);
    EXPECT_EQ(get32(broadcast.data, 0), 1u);
    EXPECT_EQ(get32(total.data, 0), 2u);
    finish();
}

// ---- Sets: packet filter and multicast list, and what the controller then takes ----

TEST_F(OidTest, PacketFilterSetsAreCheckedAndProgramTheReceiveRules) {
    // Each packet-filter set case: the raw bytes sent, the status, and the bytes_read and
    // bytes_needed the host reports.
    run();
    struct Case {
        const char* name;
        std::vector<UCHAR> value;
        NDIS_STATUS status;
        ULONG read;
        ULONG needed;
    };
    // Only exactly 4 bytes is accepted: 0, 3 and 5 bytes all give INVALID_LENGTH with needed 4.
    // The bytes 0x00, 0x40 form the value 0x4000 little-endian. That bit and 0x10 are refused with
    // nothing read. The last case, 0x09, is directed plus broadcast.
    const Case cases[] = {
        {"empty", {}, NDIS_STATUS_INVALID_LENGTH, 0, 4},
        {"three bytes", {1, 0, 0}, NDIS_STATUS_INVALID_LENGTH, 0, 4},
        {"five bytes", {1, 0, 0, 0, 0}, NDIS_STATUS_INVALID_LENGTH, 0, 4},
        {"source routing", {0x10, 0, 0, 0}, NDIS_STATUS_NOT_SUPPORTED, 0, 0},
        {"functional", {0x00, 0x40, 0, 0}, NDIS_STATUS_NOT_SUPPORTED, 0, 0},
        {"directed and broadcast", {0x09, 0, 0, 0}, NDIS_STATUS_SUCCESS, 4, 0},
    };
    for (const Case& c : cases) {
        const host::OidResult r = adapter->set(OID_GEN_CURRENT_PACKET_FILTER, c.value);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.bytes_read, c.read) << c.name;
        EXPECT_EQ(r.bytes_needed, c.needed) << c.name;
    }
    EXPECT_EQ(reg(0x480), 0x42000000u) << "broadcast taken: rule 0 off";
    // Directed only (0x01) drops broadcast. Register 0x480 gains its top bit, turning 0x42000000
    // into 0xC2000000, and 0x484 and 0x488 take the values checked. The promiscuous bit 0x100 of
    // 0x468 stays clear.
    EXPECT_EQ(set_filter(0x01).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(reg(0x480), 0xC2000000u);
    EXPECT_EQ(reg(0x484), 0xFFFFFFFFu);
    EXPECT_EQ(reg(0x488), 0x86000004u);
    EXPECT_EQ(reg(0x468) & 0x100, 0u);
    // 0x2B includes the promiscuous bit 0x20. The driver keeps its own form of the bits, 0x1000B,
    // yet the query below still answers the 0x2B that was set.
    EXPECT_EQ(set_filter(0x2B).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(context()->rx_filter_bits, 0x1000Bu);
    EXPECT_EQ(reg(0x468) & 0x100, 0x100u) << "promiscuous";
    EXPECT_EQ(reg(0x480), 0x42000000u);
    EXPECT_EQ(reg(0x484), 0x7FFFFFFFu);
    const host::OidResult back = adapter->query(OID_GEN_CURRENT_PACKET_FILTER, 4);
    EXPECT_EQ(get32(back.data, 0), 0x2Bu);
    finish();
}

TEST_F(OidTest, TheControllerTakesOnlyTheFramesTheFilterAndListAllow) {
    run();
    // The simulated filters now drop frames the programmed rules reject, so taken_after counts
    // only what the rules let through.
    nic->chip().filters().enforce(true);
    const std::array<UCHAR, 6> other{0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
    const std::array<UCHAR, 6> broadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::array<UCHAR, 6> group_a{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    const std::array<UCHAR, 6> group_b{0x01, 0x00, 0x5E, 0x7F, 0x00, 0x02};
    // Directed only: of four frames, just the one to the station is taken.
    ASSERT_EQ(set_filter(0x01).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(taken_after({frame_to(station(), 1)}), 1u) << "directed to the station";
    EXPECT_EQ(taken_after({frame_to(other, 2)}), 0u) << "another station's frame";
    EXPECT_EQ(taken_after({frame_to(broadcast, 3)}), 0u) << "broadcast not asked for";
    EXPECT_EQ(taken_after({frame_to(group_a, 4)}), 0u) << "no multicast";

    // 0x0B adds multicast (0x2) and broadcast to directed. Only the listed groups pass the
    // multicast check.
    ASSERT_EQ(set_filter(0x0B).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(set_multicast({group_a, group_b}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(taken_after({frame_to(broadcast, 5)}), 1u);
    EXPECT_EQ(taken_after({frame_to(group_a, 6), frame_to(group_b, 7)}), 2u);
    // The list OID carries the whole list: a group left out is no longer taken.
    ASSERT_EQ(set_multicast({group_b}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(context()->multicast_count, 1u);
    EXPECT_EQ(taken_after({frame_to(group_a, 8)}), 0u);
    EXPECT_EQ(taken_after({frame_to(group_b, 9)}), 1u);
    // Promiscuous takes everything.
    ASSERT_EQ(set_filter(0x20).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(taken_after({frame_to(other, 10), frame_to(group_a, 11)}), 2u);
    // Four frames were refused: another station's, broadcast and group_a under the first filter,
    // and group_a after it left the list. The two frames taken under promiscuous are not counted.
    EXPECT_EQ(nic->chip().filters().frames_filtered(), 4u);
    finish();
}

TEST_F(OidTest, MulticastListLengthsAndSizeAreBounded) {
    run();
    // Seven bytes is not a whole number of 6-byte addresses, so the set needs 6 and fails with
    // INVALID_LENGTH.
    EXPECT_EQ(adapter->set(OID_802_3_MULTICAST_LIST, std::vector<UCHAR>(7, 1)).bytes_needed, 6u);
    EXPECT_EQ(adapter->set(OID_802_3_MULTICAST_LIST, std::vector<UCHAR>(7, 1)).status, NDIS_STATUS_INVALID_LENGTH);
    std::vector<std::array<UCHAR, 6>> groups;
    // 65 groups are refused with MULTICAST_FULL; dropping one to 64 succeeds, so the list holds
    // 64.
    for (UCHAR i = 0; i < 65; ++i) groups.push_back({0x01, 0x00, 0x5E, 0x00, 0x01, i});
    EXPECT_EQ(set_multicast(groups).status, NDIS_STATUS_MULTICAST_FULL);
    groups.pop_back();
    EXPECT_EQ(set_multicast(groups).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(context()->multicast_count, 64u);
    // One address sets one bit of the 128-bit hash.
    ASSERT_EQ(set_filter(0x03).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(set_multicast({{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}}).status, NDIS_STATUS_SUCCESS);
    ULONG bits = 0;
    for (ULONG r = 0; r < 4; ++r) bits += static_cast<ULONG>(__builtin_popcount(reg(0x470 + 4 * r)));
    EXPECT_EQ(bits, 1u);
    finish();
}

// Calls multicast_list_add directly while holding adapter_lock. Each call returns 0 when a
// reference was taken and 1 when it was refused.
TEST_F(OidTest, MulticastReferenceCountsSaturate) {
    run();
    const UCHAR group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x05};
    AdapterContext* ctx = context();
    NdisAcquireSpinLock(&ctx->adapter_lock);
    ULONG last = 0;
    // The first call adds the group with one reference and each later call adds one, giving 255
    // after 255 calls. The 256th returns 1 and leaves 255, and the group stays a single entry
    // (count 1).
    for (int i = 0; i < 255; ++i) last = multicast_list_add(ctx, group);
    EXPECT_EQ(last, 0u);
    EXPECT_EQ(ctx->multicast_list[0].references, 255);
    EXPECT_EQ(multicast_list_add(ctx, group), 1u) << "the 256th reference is refused, not wrapped to 0";
    EXPECT_EQ(ctx->multicast_list[0].references, 255);
    EXPECT_EQ(ctx->multicast_count, 1u);
    NdisReleaseSpinLock(&ctx->adapter_lock);
    finish();
}

// secondary_mac_add refuses the station's own address and a group address (bit 0 of the first byte
// set), each with 1. The test then fills entries 1 and 3 directly and leaves entry 2 empty.
TEST_F(OidTest, SecondaryAddressesTakeFreeSlotsInOrder) {
    run();
    AdapterContext* ctx = context();
    const UCHAR a[6] = {0x02, 0, 0, 0, 0, 0xA}, c[6] = {0x02, 0, 0, 0, 0, 0xC};
    EXPECT_EQ(secondary_mac_add(ctx, ctx->mac_addr), 1u) << "the station address";
    const UCHAR multicast[6] = {0x01, 0, 0, 0, 0, 1};
    EXPECT_EQ(secondary_mac_add(ctx, multicast), 1u);
    std::memcpy(ctx->secondary_macs[0], a, 6);
    std::memcpy(ctx->secondary_macs[2], c, 6);
    ctx->secondary_macs_on = 1;
    mac_address_program_all(ctx);
    // Slot 1 holds the first two bytes 02:00 at 0x418 and the last four 00:00:00:0A at 0x41C. The
    // empty entry 2 takes no slot, so entry 3 lands in slot 2, whose low word is at 0x424 (slots 8
    // bytes apart).
    EXPECT_EQ(reg(0x418), 0x0200u) << "entry 1 in slot 1";
    EXPECT_EQ(reg(0x41C), 0x0000000Au);
    EXPECT_EQ(reg(0x424), 0x0000000Cu) << "entry 3 in slot 2";
    finish();
}

TEST_F(OidTest, HardwareAssistAttributesAnnounceTheQueuesWithoutTurningThemOn) {
    run();
    // The attribute record the adapter registered under type 0xAF. The test checks only its header
    // revision and size, and that the queues it describes stay inactive.
    const host::AttributeRecord* block = adapter->attribute(0xAF);
    ASSERT_NE(block, nullptr) << "a multi-function chip registers hardware-assist attributes";
    EXPECT_EQ(block->header.Revision, 2);
    EXPECT_EQ(block->header.Size, 40);
    EXPECT_EQ(context()->vmq_active, 0) << "no \"*VMQ\" preference on one processor: queues stay off";
    finish();
}

// ---- Moderation, VLAN and RSS ----

TEST_F(OidTest, ModerationAndVlanSetsCheckTheirRecords) {
    run();
    // A 12-byte moderation record: header type 0x80, revision 1, size 12, and the value 2 in the
    // word at offset 8.
    Bytes moderation(12, 0);
    moderation[0] = 0x80, moderation[1] = 1, moderation[2] = 12;
    put32(moderation, 8, 2);
    // One byte short: refused with needed 12. The full record is accepted twice in a row.
    EXPECT_EQ(adapter->set(OID_GEN_INTERRUPT_MODERATION, Bytes(moderation.begin(), moderation.end() - 1)).bytes_needed,
              12u);
    EXPECT_EQ(adapter->set(OID_GEN_INTERRUPT_MODERATION, moderation).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->set(OID_GEN_INTERRUPT_MODERATION, moderation).status, NDIS_STATUS_SUCCESS) << "twice";
    // A header size of 16 disagrees with the 12-byte record, so the data is refused as
    // INVALID_DATA.
    moderation[2] = 16;
    EXPECT_EQ(adapter->set(OID_GEN_INTERRUPT_MODERATION, moderation).status, NDIS_STATUS_INVALID_DATA);
    // VLAN ids are refused while kw_VlanEnable is 0. Once it is set, 4096 does not fit 12 bits and
    // is refused, while 4095 is stored.
    EXPECT_EQ(adapter->set_value(OID_GEN_VLAN_ID, ULONG{5}).status, NDIS_STATUS_INVALID_DEVICE_REQUEST);
    context()->kw_VlanEnable = 1;
    EXPECT_EQ(adapter->set_value(OID_GEN_VLAN_ID, ULONG{4096}).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(adapter->set_value(OID_GEN_VLAN_ID, ULONG{4095}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(context()->kw_VlanID, 4095u);
    finish();
}

// NDIS_RECEIVE_SCALE_PARAMETERS revision 2 with 4-byte processor entries and a 40-byte key after the table.
Bytes rss_parameters(const std::vector<USHORT>& processors, ULONG hash = 0x1 | 0x200 | 0x100, USHORT flags = 0) {
    // Layout: a 40-byte header with flags at 4, hash information at 8, table size at 12, table
    // offset 16 (40), key size 20 (40) and key offset 24 (40 + table). The table follows, with
    // each 4-byte entry's processor number in its byte 2, then the 40 key bytes 1 to 40. Four
    // entries give 40 + 16 + 40 = 96 bytes.
    const ULONG table = static_cast<ULONG>(processors.size()) * 4;
    Bytes b(40 + table + 40, 0);
    b[0] = 0x89, b[1] = 2, b[2] = 40;
    put16le(b, 4, flags);
    put32(b, 8, hash);
    put16le(b, 12, static_cast<USHORT>(table));
    put32(b, 16, 40);
    put16le(b, 20, 40);
    put32(b, 24, 40 + table);
    for (std::size_t i = 0; i < processors.size(); ++i) b[40 + 4 * i + 2] = static_cast<UCHAR>(processors[i]);
    for (ULONG i = 0; i < 40; ++i) b[40 + table + i] = static_cast<UCHAR>(i + 1);
    return b;
}

TEST_F(OidTest, RssParametersAreBoundedAndBuildTheProcessorMap) {
    run();
    AdapterContext* ctx = context();
    ctx->kw_RSS = 1;
    // 27 bytes is below the 40-byte header, so needed is 40.
    EXPECT_EQ(adapter->set(OID_GEN_RECEIVE_SCALE_PARAMETERS, Bytes(27, 0)).bytes_needed, 40u);
    // The table {3, 1, 3, 2} names processors 1, 2 and 3, and each gets its map entry despite 3
    // appearing twice. Processor 0, not named, stays 0. The query hands back all 96 bytes.
    EXPECT_EQ(adapter->set(OID_GEN_RECEIVE_SCALE_PARAMETERS, rss_parameters({3, 1, 3, 2})).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx->processor_map[1], 1u);
    EXPECT_EQ(ctx->processor_map[2], 2u);
    EXPECT_EQ(ctx->processor_map[3], 3u);
    EXPECT_EQ(ctx->processor_map[0], 0u);
    EXPECT_EQ(ctx->rss_enabled, 1u);
    const host::OidResult stored = adapter->query(OID_GEN_RECEIVE_SCALE_PARAMETERS, 200);
    EXPECT_EQ(stored.bytes_written, 40u + 16 + 40);

    struct Case {
        const char* name;
        Bytes value;
        NDIS_STATUS status;
    };
    // Three broken layouts. The key offset 44 falls inside the table at 40 to 48. The buffer is
    // one byte short of the key's end. The table offset 36 lies within the 40-byte header.
    Bytes key_overlaps = rss_parameters({1, 2});
    put32(key_overlaps, 24, 44);  // the key starts inside the table
    Bytes beyond = rss_parameters({1, 2});
    beyond.resize(beyond.size() - 1);
    Bytes below_header = rss_parameters({1, 2});
    put32(below_header, 16, 36);
    // The first four cases fail on the hash settings or table size (129 entries) with
    // NOT_SUPPORTED. Bad table contents give INVALID_PARAMETER, and offsets outside the buffer
    // give FAILURE.
    const Case cases[] = {
        {"IPv6 extension hash", rss_parameters({1, 2}, 0x1 | 0x800 | 0x200), NDIS_STATUS_NOT_SUPPORTED},
        {"no hash type", rss_parameters({1, 2}, 0x1), NDIS_STATUS_NOT_SUPPORTED},
        {"not Toeplitz", rss_parameters({1, 2}, 0x2 | 0x200), NDIS_STATUS_NOT_SUPPORTED},
        {"129 entries", rss_parameters(std::vector<USHORT>(129, 1)), NDIS_STATUS_NOT_SUPPORTED},
        {"three entries", rss_parameters({1, 2, 3}), NDIS_STATUS_INVALID_PARAMETER},
        {"processor beyond the map", rss_parameters({1, 200}), NDIS_STATUS_INVALID_PARAMETER},
        {"five processors", rss_parameters({0, 1, 2, 3, 4, 0, 1, 2}), NDIS_STATUS_INVALID_PARAMETER},
        {"key inside the table", key_overlaps, NDIS_STATUS_FAILURE},
        {"key beyond the buffer", beyond, NDIS_STATUS_FAILURE},
        {"table inside the header", below_header, NDIS_STATUS_FAILURE},
    };
    // processor_map[3] still holding 3 from the accepted table shows that no refused case changed
    // the map, even partly.
    for (const Case& c : cases) {
        EXPECT_EQ(adapter->set(OID_GEN_RECEIVE_SCALE_PARAMETERS, c.value).status, c.status) << c.name;
        EXPECT_EQ(ctx->processor_map[3], 3u) << c.name << ": a refused set leaves the map";
    }
    // Header flags 0x10 turn RSS off. The map is cleared, rss_enabled drops to 0 and the
    // parameters can no longer be queried.
    EXPECT_EQ(adapter->set(OID_GEN_RECEIVE_SCALE_PARAMETERS, rss_parameters({1, 2}, 0x1 | 0x200, 0x10)).status,
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx->rss_enabled, 0u);
    EXPECT_EQ(ctx->processor_map[3], 0u);
    EXPECT_EQ(adapter->query(OID_GEN_RECEIVE_SCALE_PARAMETERS, 200).status, NDIS_STATUS_NOT_SUPPORTED);
    finish();
}

TEST_F(OidTest, RssChangeWaitsForTheMapReadersOnlySoLong) {
    run();
    AdapterContext* ctx = context();
    ctx->kw_RSS = 1;
    // While this count is nonzero the set cannot finish its wait, so it fails after a bounded time
    // of simulated clock.
    ctx->message_dpcs_in_flight = 1;  // a DPC that never leaves
    const std::uint64_t before = machine.now_ns();
    EXPECT_EQ(adapter->set(OID_GEN_RECEIVE_SCALE_PARAMETERS, rss_parameters({1, 2})).status, NDIS_STATUS_FAILURE);
    // The wait lasts at most 10 ms of simulated time. Interrupts are re-enabled and RSS stays off
    // after the failure.
    EXPECT_LE(machine.now_ns() - before, 10'000'000u) << "bounded below a DISPATCH stretch";
    EXPECT_EQ(ctx->rss_enabled, 0u);
    EXPECT_TRUE(ctx->interrupts_enabled) << "interrupts came back";
    ctx->message_dpcs_in_flight = 0;
    EXPECT_EQ(adapter->set(OID_GEN_RECEIVE_SCALE_PARAMETERS, rss_parameters({1, 2})).status, NDIS_STATUS_SUCCESS);
    finish();
}

// ---- Methods ----

TEST_F(OidTest, QueueMethodsRefuseIdsAndFieldsOutsideTheirBounds) {
    run();
    // A 1080-byte allocate-queue request: header 0x80 revision 1, queue id at offset 12, affinity
    // byte at 24.
    auto allocate = [&](ULONG id) {
        Bytes p(1080, 0);
        p[0] = 0x80, p[1] = 1;
        put32(p, 12, id);
        p[24] = 1;  // affinity mask
        return adapter->method(OID_RECEIVE_FILTER_ALLOCATE_QUEUE, p, 1080);
    };
    // Ids 0, 17, 32 and 0xFFFFFFFF are refused, and vmq_queue_count stays 0. A 51-byte input is
    // refused for its length.
    for (ULONG id : {0u, 17u, 32u, 0xFFFFFFFFu}) {
        EXPECT_EQ(allocate(id).status, NDIS_STATUS_INVALID_PARAMETER) << id;
    }
    EXPECT_EQ(context()->vmq_queue_count, 0u) << "nothing allocated for a bad id";
    EXPECT_EQ(adapter->method(OID_RECEIVE_FILTER_ALLOCATE_QUEUE, Bytes(51, 0), 64).status, NDIS_STATUS_INVALID_LENGTH);

    // Header with the first element's offset at 20, element count at 24 and element size at 28.
    // When a VLAN is given and one 56-byte element fits, the field type 4 goes at element offset +
    // 16 and the id at + 24.
    auto set_filter_method = [&](ULONG count, ULONG size, ULONG offset, std::size_t total, USHORT vlan = 0) {
        Bytes p(total, 0);
        p[0] = 0x80, p[1] = 1;
        put32(p, 20, offset);
        put32(p, 24, count);
        put32(p, 28, size);
        if (vlan != 0 && offset + 56 <= total) {
            put32(p, offset + 16, 4);  // VLAN id field
            put16le(p, offset + 24, vlan);
        }
        return adapter->method(OID_RECEIVE_FILTER_SET_FILTER, p, static_cast<ULONG>(total)).status;
    };
    // One element at offset 36 with size 56 ends at 92, one past a 91-byte buffer. Two end at 148,
    // past 147. 0x10000000 elements of 56 bytes multiply past 32 bits. With 92 bytes the element
    // fits and only the VLAN id 4096 is wrong.
    EXPECT_EQ(set_filter_method(1, 56, 36, 91), NDIS_STATUS_INVALID_LENGTH) << "element past the buffer";
    EXPECT_EQ(set_filter_method(2, 56, 36, 147), NDIS_STATUS_INVALID_LENGTH) << "second element past the buffer";
    EXPECT_EQ(set_filter_method(1, 40, 36, 200), NDIS_STATUS_INVALID_LENGTH) << "element smaller than a field";
    EXPECT_EQ(set_filter_method(0x10000000, 56, 36, 200), NDIS_STATUS_INVALID_LENGTH) << "count that wraps";
    EXPECT_EQ(set_filter_method(1, 56, 36, 92, 4096), NDIS_STATUS_INVALID_PARAMETER) << "VLAN id beyond 12 bits";
    EXPECT_EQ(adapter->method(OID_GEN_STATISTICS, Bytes(8, 0), 8).status, NDIS_STATUS_NOT_SUPPORTED);
    finish();
}

// ---- Offloads ----

Bytes offload_parameters(UCHAR revision, USHORT size, std::size_t length) {
    Bytes p(length, 0);
    p[0] = 0x80, p[1] = revision;
    put16le(p, 2, size);
    return p;
}

TEST_F(OidTest, OffloadParametersAreReadWithinTheirBuffer) {
    run();
    AdapterContext* ctx = context();
    struct Case {
        const char* name;
        Bytes value;
        NDIS_STATUS status;
        ULONG needed;
    };
    Bytes wrong_type = offload_parameters(1, 20, 20);
    wrong_type[0] = 0x81;
    // Revision 1 needs 20 bytes and revision 3 needs 26, reported in needed when the buffer is
    // shorter. Revision 2 with size 21 and revision 4 are refused outright. Three bytes reports
    // needed 28.
    const Case cases[] = {
        {"three bytes", Bytes(3, 0), NDIS_STATUS_INVALID_LENGTH, 28},
        {"wrong type", wrong_type, NDIS_STATUS_INVALID_DATA, 0},
        {"revision 2 size 21", offload_parameters(2, 21, 22), NDIS_STATUS_INVALID_DEVICE_REQUEST, 0},
        {"revision 4", offload_parameters(4, 30, 30), NDIS_STATUS_INVALID_DEVICE_REQUEST, 0},
        {"revision 3 in 20 bytes", offload_parameters(3, 26, 20), NDIS_STATUS_INVALID_LENGTH, 26},
        {"revision 1 in 19 bytes", offload_parameters(1, 20, 19), NDIS_STATUS_INVALID_LENGTH, 20},
    };
    for (const Case& c : cases) {
        const host::OidResult r = adapter->set(OID_TCP_OFFLOAD_PARAMETERS, c.value);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.bytes_needed, c.needed) << c.name;
    }
    const std::size_t indications = adapter->status_indications().size();
    // Byte 5 set to 3 leaves the 0xC bits of the enabled word at 0x8. The set makes one status
    // indication with code 0x40020006. Repeating the same set adds none.
    Bytes receive_only = offload_parameters(3, 26, 26);
    receive_only[5] = 3;  // TCPIPv4Checksum: receive only
    ASSERT_EQ(adapter->set(OID_TCP_OFFLOAD_PARAMETERS, receive_only).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx->enabled_offload_word & 0xC, 0x8u);
    ASSERT_EQ(adapter->status_indications().size(), indications + 1);
    EXPECT_EQ(adapter->status_indications().back().code, static_cast<NDIS_STATUS>(0x40020006));
    ASSERT_EQ(adapter->set(OID_TCP_OFFLOAD_PARAMETERS, receive_only).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->status_indications().size(), indications + 1) << "a repeat changes nothing";

    // With kw_AdminSettingsLevel 0 the set still succeeds and is indicated, but the enabled word
    // keeps its earlier value.
    ctx->kw_AdminSettingsLevel = 0;
    const ULONG before = ctx->enabled_offload_word;
    Bytes both = offload_parameters(3, 26, 26);
    both[5] = 4;
    ASSERT_EQ(adapter->set(OID_TCP_OFFLOAD_PARAMETERS, both).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx->enabled_offload_word, before) << "nothing committed";
    EXPECT_EQ(adapter->status_indications().size(), indications + 2) << "but the configuration is indicated";
    finish();
}

TEST_F(OidTest, EncapsulationChoosesTheIpVersionGroups) {
    run();
    AdapterContext* ctx = context();
    // The configured word holds both groups used below, 0x3F and 0xF0000. Encapsulation picks
    // which of them becomes the enabled word.
    ctx->offload_configured_word = 0x3F | 0xF0000;
    // A 28-byte encapsulation record: header type 0xA8, revision 1, size 28, one value at offset 4
    // and the other at offset 16.
    auto encapsulation = [](ULONG v4, ULONG v6) {
        Bytes p(28, 0);
        p[0] = 0xA8, p[1] = 1, p[2] = 28;
        put32(p, 4, v4);
        put32(p, 16, v6);
        return p;
    };
    EXPECT_EQ(adapter->set(OID_OFFLOAD_ENCAPSULATION, Bytes(27, 0)).bytes_needed, 28u);
    // Values (2, 1) leave only 0xF0000 enabled, and (1, 2) only 0x3F. The value 7 in the first
    // field changes nothing.
    ASSERT_EQ(adapter->set(OID_OFFLOAD_ENCAPSULATION, encapsulation(2, 1)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx->enabled_offload_word, 0xF0000u);
    ASSERT_EQ(adapter->set(OID_OFFLOAD_ENCAPSULATION, encapsulation(7, 1)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx->enabled_offload_word, 0xF0000u) << "an unknown value changes nothing";
    ASSERT_EQ(adapter->set(OID_OFFLOAD_ENCAPSULATION, encapsulation(1, 2)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx->enabled_offload_word, 0x3Fu);
    finish();
}

// ---- IPsec security associations (Casko) ----

// One NDIS_IPSEC_OFFLOAD_V2_ADD_SA element: ESP with AES-128-GCM and a 16-byte ICV unless changed; key data is the
// 16-byte key followed by the 4-byte salt.
Bytes add_sa(ULONG spi, ULONG key_offset = 0, ULONG key_data = 20, ULONG integrity = 0, ULONG flags = 0) {
    Bytes e(159 + key_data, 0);
    e[0] = 0x80, e[1] = 1, e[2] = 160;
    put32(e, 8, 1);  // NumExtHdrs
    put32(e, 12, flags);
    e[20] = 10, e[23] = 2;
    put32(e, 60, 2);  // ESP
    put32(e, 64, spi);
    put32(e, 68, integrity);
    put32(e, 80, 16);
    put32(e, 84, 0x8);
    put32(e, 88, 16);
    put32(e, 92, key_offset);
    put32(e, 152, key_data);
    for (ULONG i = 0; i < key_data; ++i) e[156 + i] = static_cast<UCHAR>(0x10 + i);
    return e;
}

// A 12-byte delete record with the handle at offset 8. The tests form handles as entry index |
// 0x10000.
Bytes delete_sa(ULONG handle) {
    Bytes d(12, 0);
    d[0] = 0x80, d[1] = 1, d[2] = 12;
    put32(d, 8, handle);
    return d;
}

class IpsecOidTest : public OidTest {
protected:
    // The keyword is set before run, so initialise sees it; board 0x4730 is started.
    void SetUp() override {
        eth_test::keywords().kw_IPsecOffloadV2 = 3;  // AH and ESP on both IP versions
        run(0x4730);
    }
    devices::EthFilters& engine() { return nic->chip().filters(); }
};

TEST_F(IpsecOidTest, AnAddedSaIsLoadedIntoTheChipInItsFormat) {
    AdapterContext* ctx = context();
    ASSERT_NE(ctx->ipsec_table, nullptr);
    const host::OidResult r = adapter->set(OID_TCP_TASK_IPSEC_OFFLOAD_V2_ADD_SA, add_sa(0x11223344));
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    // The chip's record for entry 0. The key data is 0x10 to 0x1F with the salt 0x20 to 0x23 after
    // it.
    const auto& record = engine().security_association(0);
    ASSERT_TRUE(record.has_value());
    const auto& b = *record;
    EXPECT_EQ(b[0], 0x1) << "outbound, IPv4";
    EXPECT_EQ(b[1], 0x2) << "AES-128 GCM with a 16-byte ICV";
    // The SPI 0x11223344 is stored little-endian as in the request, so byte 4 is 0x44. The
    // reversed salt begins with 0x23.
    EXPECT_EQ(b[4], 0x44) << "SPI as the request holds it";
    EXPECT_EQ(b[8], 0x23) << "salt, byte-reversed";
    EXPECT_EQ(b[16], 2) << "destination 10.0.0.2 byte-reversed";
    EXPECT_EQ(b[19], 10);
    EXPECT_EQ(b[32], 0x13) << "key word byte-reversed";
    EXPECT_EQ(b[47], 0x1C);
    EXPECT_EQ(b[96], 0x13) << "and the key again";
    ASSERT_NE(ctx->ipsec_table[0], nullptr);
    // A 20-byte update record naming handle 0x10000 (entry 0) at offset 4 is accepted.
    EXPECT_EQ(adapter->set(OID_TCP_TASK_IPSEC_OFFLOAD_V2_UPDATE_SA, [] {
                  Bytes u(20, 0);
                  u[0] = 0x80, u[1] = 1, u[2] = 20;
                  put32(u, 4, 0x10000);
                  return u;
              }()).status,
              NDIS_STATUS_SUCCESS);
    finish();
}

TEST_F(IpsecOidTest, KeysOutsideTheKeyDataAndUnknownAlgorithmsAreRefused) {
    AdapterContext* ctx = context();
    struct Case {
        const char* name;
        Bytes request;
        NDIS_STATUS status;
        ULONG needed;
    };
    // Integrity 0x4 with the word at 84 cleared: the mode then comes from the integrity algorithm,
    // and this one is refused.
    Bytes sha256 = add_sa(5, 0, 20, 0x4);
    put32(sha256, 84, 0);  // no confidentiality: the integrity algorithm picks the mode
    // 40 bytes of key data need 159 + 40 = 199 bytes, but the buffer is cut to 170.
    Bytes short_chain = add_sa(1, 0, 40);
    short_chain.resize(170);
    // A 16-byte key plus a 4-byte salt needs 20 bytes from the key offset. Offset 4 ends at 24,
    // past 20 bytes of data. Twelve bytes cannot hold the key. 0xFFFFFFF0 + 20 wraps past 2^32.
    const Case cases[] = {
        {"buffer below a record", Bytes(159, 0), NDIS_STATUS_INVALID_LENGTH, 160},
        {"key data beyond the buffer", short_chain, NDIS_STATUS_INVALID_LENGTH, 199},
        {"salt past the key data", add_sa(2, 4, 20), NDIS_STATUS_FAILURE, 0},
        {"key past the key data", add_sa(3, 0, 12), NDIS_STATUS_FAILURE, 0},
        {"offset that wraps", add_sa(4, 0xFFFFFFF0, 20), NDIS_STATUS_FAILURE, 0},
        {"SHA-256 integrity", sha256, NDIS_STATUS_FAILURE, 0},
    };
    for (const Case& c : cases) {
        const host::OidResult r = adapter->set(OID_TCP_TASK_IPSEC_OFFLOAD_V2_ADD_SA, c.request);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.bytes_needed, c.needed) << c.name;
        // Every refusal, length or content, leaves all 32 entries free, and no command reaches the
        // chip.
        EXPECT_EQ(ctx->ipsec_counters.free_count, 32u) << c.name << ": the entry went back";
    }
    EXPECT_EQ(engine().ipsec_commands(), 0u) << "nothing reached the chip";
    finish();
}

TEST_F(IpsecOidTest, DeletesAgeHandlesAndTheTableRunsOut) {
    AdapterContext* ctx = context();
    // The first SA takes entry 0, handle 0x10000. Deleting an outbound SA leaves it loaded and
    // pending, and raises the entry's generation to 2.
    ASSERT_EQ(adapter->set(OID_TCP_TASK_IPSEC_OFFLOAD_V2_ADD_SA, add_sa(1)).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(adapter->set(OID_TCP_TASK_IPSEC_OFFLOAD_V2_DELETE_SA, delete_sa(0x10000)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx->ipsec_counters.pending_count, 1u) << "an outbound SA waits in the chip";
    EXPECT_TRUE(engine().security_association(0).has_value());
    EXPECT_EQ(ctx->ipsec_entries[0].generation, 2u);
    // The same handle now carries the old generation. Only its element fails, the request
    // succeeds, and deleted stays at 1.
    EXPECT_EQ(adapter->set(OID_TCP_TASK_IPSEC_OFFLOAD_V2_DELETE_SA, delete_sa(0x10000)).status, NDIS_STATUS_SUCCESS)
        << "a stale handle fails its element, not the request";
    EXPECT_EQ(ctx->ipsec_counters.deleted, 1u);
    // Inbound SAs leave the chip at once.
    ASSERT_EQ(adapter->set(OID_TCP_TASK_IPSEC_OFFLOAD_V2_ADD_SA, add_sa(2, 0, 20, 0, 1)).status, NDIS_STATUS_SUCCESS);
    const ULONG index = ctx->ipsec_table[1] != nullptr ? 1 : 0;
    ASSERT_EQ(adapter->set(OID_TCP_TASK_IPSEC_OFFLOAD_V2_DELETE_SA, delete_sa(index | 0x10000)).status,
              NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(engine().security_association(index).has_value());
    // 32 entries in all: the free ones, then the pending one, then no more.
    for (ULONG i = 0; i < 32; ++i) {
        ASSERT_EQ(adapter->set(OID_TCP_TASK_IPSEC_OFFLOAD_V2_ADD_SA, add_sa(100 + i)).status, NDIS_STATUS_SUCCESS) << i;
    }
    EXPECT_EQ(ctx->ipsec_counters.added_from_pending, 1u);
    EXPECT_EQ(adapter->set(OID_TCP_TASK_IPSEC_OFFLOAD_V2_ADD_SA, add_sa(200)).status, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(adapter->set(OID_TCP_TASK_IPSEC_OFFLOAD_V2_UPDATE_SA, Bytes(19, 0)).bytes_needed, 20u);
    finish();
}

TEST_F(IpsecOidTest, AResetLoadsTheOffloadedSasAgain) {
    ASSERT_EQ(adapter->set(OID_TCP_TASK_IPSEC_OFFLOAD_V2_ADD_SA, add_sa(7)).status, NDIS_STATUS_SUCCESS);
    // A reset that reaches the core raises core_resets. The record at entry 0 afterwards, with SPI
    // byte 7, came from the driver loading the SA again.
    const std::size_t resets = nic->chip().core_resets();
    adapter->reset();
    machine.run_until([&] { return adapter->state() == host::AdapterState::Running; });
    ASSERT_GT(nic->chip().core_resets(), resets);
    ASSERT_TRUE(engine().security_association(0).has_value()) << "the chip forgot it; the driver loaded it again";
    EXPECT_EQ((*engine().security_association(0))[4], 7);
    finish();
}

TEST_F(IpsecOidTest, AChipErrorFailsTheAddAndReturnsTheEntry) {
    // The simulated engine fails the add command. The add reports FAILURE and the entry returns,
    // leaving 32 free.
    engine().ipsec_error = true;
    EXPECT_EQ(adapter->set(OID_TCP_TASK_IPSEC_OFFLOAD_V2_ADD_SA, add_sa(1)).status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(context()->ipsec_counters.free_count, 32u);
    finish();
}

// ---- Management transmit filter (Casko) ----

TEST_F(IpsecOidTest, FramesTheManagementFilterMatchesAreCountedAndNotSent) {
    // Rule 0: Ethernet destination bytes 2-5 equal 00:00:00:09 (read big-endian); rule 1: TCP destination port 80
    // (16-bit, mask all).
    devices::EthTxFilterRule destination{2, 0, 0, false, 0x00000009};
    // Rule and publish arguments are given as the simulated engine takes them. The last argument
    // to publish_tx_filter, 0x1, enables counting, and 0x0 below disables it.
    devices::EthTxFilterRule port{2, 2, 0, true, (0xFFFFu << 16) | 80};
    engine().publish_tx_filter({destination, port}, {0x3}, 0x1);
    context()->mproc_enabled = 1;  // the boot configuration's management-firmware bit
    Bytes web = eth_test::ip_frame(false, 6, 20);           // TCP to port 80, destination 02:..:09
    Bytes other = eth_test::ip_frame(false, 17, 20);        // UDP: only rule 0 matches
    adapter->send({web, other});
    machine.run_until_idle();
    // Each send completes. The matched frame fails and is kept off the wire, while the other
    // succeeds.
    ASSERT_EQ(adapter->sends().size(), 2u);
    EXPECT_EQ(adapter->sends()[0].status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(adapter->sends()[1].status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(wire.size(), 1u);
    // Byte 23 is the IPv4 protocol field (14-byte Ethernet header + 9), so 17 identifies the UDP
    // frame.
    EXPECT_EQ(wire[0][23], 17) << "only the UDP frame went out";
    EXPECT_EQ(engine().tx_filter_counter(0), 1u);
    // Without the counting bit the frame is still held back, uncounted.
    engine().publish_tx_filter({destination, port}, {0x3}, 0x0);
    adapter->send({web});
    machine.run_until_idle();
    EXPECT_EQ(adapter->sends().back().status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(engine().tx_filter_counter(0), 0u);
    // A firmware below revision 228 has no filter.
    engine().publish_tx_filter({destination, port}, {0x3}, 0x1, 227);
    adapter->send({web});
    machine.run_until_idle();
    EXPECT_EQ(adapter->sends().back().status, NDIS_STATUS_SUCCESS);
    finish();
}

TEST(MgmtTxFilterRules, AFieldPastTheLayerNeverMatches) {
    // Rules are 8 bytes each, with results one byte per rule. Rule 1's mask is bytes 12-13 and its
    // value bytes 14-15, which read 0x0800.
    UCHAR rules[128] = {};
    // Rule 0: 32-bit equal at offset 10 of layer 0; rule 1: 16-bit at offset 12, mask 0xFFFF, value 0x0800.
    rules[0] = 10, rules[1] = 0x01;
    rules[8] = 12, rules[9] = 0x01, rules[11] = 0x4, rules[12] = 0xFF, rules[13] = 0xFF, rules[14] = 0x00, rules[15] = 0x08;
    UCHAR frame[14] = {};
    frame[12] = 0x08;
    UCHAR results[16] = {};
    // With 13 bytes both fields run past the frame: 10 + 4 = 14 and 12 + 2 = 14. Neither matches,
    // whatever the bytes hold.
    mproc_tx_filter_rules(frame, 13, rules, results, 0);
    EXPECT_EQ(results[0], 0) << "offset 10 + 4 is past 13 bytes";
    EXPECT_EQ(results[1], 0) << "offset 12 + 2 is past 13 bytes";
    // With 14 bytes both fit. Rule 0 reads 0x00000800 and does not equal 0. Rule 1 reads 0x0800,
    // which masked with 0xFFFF equals its value, so it matches.
    mproc_tx_filter_rules(frame, 14, rules, results, 0);
    EXPECT_EQ(results[0], 0) << "bytes 10-13 are 0x00000800, not 0";
    EXPECT_EQ(results[1], 1);
}

TEST(RxChecksumReport, IpHeaderReportOnlyWhenTheChipCheckedIt) {
    AdapterContext ctx{};
    // Enabled bits 0x2, 0x8 and 0x20, and a TCP-over-IPv4 frame whose buffer the test marks by
    // hand.
    ctx.enabled_offload_word = 0x2 | 0x8 | 0x20;
    Bytes frame = eth_test::ip_frame(false, 6, 10);
    RxBuffer buffer{};
    buffer.virtual_address = frame.data();
    buffer.received_length = static_cast<ULONG>(frame.size());
    buffer.ip_checksum = 0;  // stale
    buffer.rx_flags = 0;
    // Without RX_FLAG_IP_CHECKSUM the stored checksum is ignored and nothing is reported.
    EXPECT_EQ(rx_checksum_report(&ctx, &buffer), 0u) << "not checked: no report from a stale result";
    buffer.rx_flags = RX_FLAG_IP_CHECKSUM;
    buffer.ip_checksum = 0xFFFF;
    // Once the IP flag is set, a checksum of 0xFFFF gives the IP report 0x20. The L4 and TCP flags
    // with an L4 checksum of 0x1234 add 0x01.
    EXPECT_EQ(rx_checksum_report(&ctx, &buffer), 0x20u);
    buffer.rx_flags = RX_FLAG_IP_CHECKSUM | RX_FLAG_L4_CHECKSUM | RX_FLAG_TCP;
    buffer.l4_checksum = 0x1234;
    EXPECT_EQ(rx_checksum_report(&ctx, &buffer), 0x20u | 0x01u);
    // Byte 20 is the first byte of the IPv4 flags and fragment offset (14 + 6). 0x20 there is the
    // More Fragments flag, which drops the L4 report.
    frame[14 + 6] = 0x20;  // more fragments
    EXPECT_EQ(rx_checksum_report(&ctx, &buffer), 0x20u) << "a fragment gets only the IP report";
    frame[14 + 6] = 0;
    // With the fragment cleared and only 0x2 enabled, the report is 0x20 alone: the IP report
    // without the TCP one.
    ctx.enabled_offload_word = 0x2;
    EXPECT_EQ(rx_checksum_report(&ctx, &buffer), 0x20u) << "TCP/IPv4 receive checksum off";
}

}  // namespace oid_test
