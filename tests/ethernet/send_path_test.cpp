// The send path end to end: lists handed down reach the wire byte-identical, with checksums, VLAN tags and large
// sends applied, and every list is completed exactly once with its status.
#include "datapath_fixture.h"

namespace send_path_test {

using eth_test::Bytes;
using eth_test::DataPathTest;
using eth_test::get16;
using eth_test::get32;

// Adds nothing to the data-path fixture; it exists only to name the tests in this file.
class SendPathTest : public DataPathTest {};

struct Layout {
    const char* name;
    ULONG mdl_size;  // 0: one MDL
    ULONG backfill;
};

// The loops run every layout against every size and every shape, 4 × 4 × 4 = 64 runs, and each run
// compares the wire with the frames in the order they were sent.
TEST_F(SendPathTest, FramesArriveByteIdenticalForEveryShapeOfCall) {
    start(eth_test::board(eth_test::kVelka));
    const Layout layouts[] = {{"one buffer", 0, 0}, {"many small buffers", 7, 0}, {"header split", 14, 0},
                              {"data offset", 0, 10}};
    const std::size_t sizes[] = {60, 61, 1514, 9014};
    struct Shape {
        std::size_t lists;
        std::size_t buffers;
    };
    const Shape shapes[] = {{1, 1}, {3, 1}, {1, 3}, {4, 2}};
    // A new seed for every frame keeps each frame's contents distinct, so a reordered or mixed-up
    // frame fails the byte comparison. The shapes send 15 frames per layout and size, 240 in all,
    // so the UCHAR never wraps.
    UCHAR seed = 0;
    for (const Layout& layout : layouts) {
        for (std::size_t size : sizes) {
            for (const Shape& shape : shapes) {
                SCOPED_TRACE(std::string(layout.name) + " size " + std::to_string(size) + " lists " +
                             std::to_string(shape.lists) + " buffers " + std::to_string(shape.buffers));
                std::vector<std::vector<host::Frame>> lists;
                // Flattened in list order and then buffer order, which is the order the wire must
                // show.
                std::vector<Bytes> expected;
                for (std::size_t l = 0; l < shape.lists; ++l) {
                    lists.emplace_back();
                    for (std::size_t b = 0; b < shape.buffers; ++b) {
                        lists.back().push_back(eth_test::plain_frame(size, ++seed));
                        expected.push_back(lists.back().back());
                    }
                }
                // Cleared on every run, so each comparison sees only that run's frames.
                wire.clear();
                host::SendOptions options;
                options.mdl_size = layout.mdl_size;
                options.backfill = layout.backfill;
                adapter->send_lists(lists, options);
                machine.run_until_idle();
                EXPECT_EQ(wire, expected);
                expect_all_completed();
            }
        }
    }
    finish();
}

// Legacy family 3 under heavy traffic (moderation level 1, more than 55,000,000 reference bytes): the send mailbox is
// written only when bits 4-8 of the producer moved since the last write or the frame is shorter than 65 bytes, under
// the send mailbox lock that "MpTuning" asks for.
TEST_F(SendPathTest, BusyFamily3RingsTheDoorbellOncePerSixteenDescriptorsOrForAShortFrame) {
    eth_test::keywords().kw_MpTuning = 1;
    start(eth_test::board(eth_test::kLegacy3));
    AdapterContext* ctx = context();
    // Both values are set again before every send, so each frame meets the heavy-traffic condition
    // (55,000,001 is more than 55,000,000).
    auto send_busy = [&](std::size_t size, UCHAR seed) {
        ctx->moderation_level = 1;
        ctx->moderation_ref_bytes = 55'000'001;
        adapter->send({eth_test::plain_frame(size, seed)});
    };
    // 0x304 is the send mailbox; only the number of writes it gains from here on is counted.
    const std::size_t before = nic->writes_to(0x304).size();
    send_busy(64, 1);
    EXPECT_EQ(nic->writes_to(0x304).size(), before + 1) << "a 64-byte frame always rings";
    // Sixteen more descriptors, wherever the producer starts, cross exactly one multiple of 16.
    // That changes bits 4-8 once and so gives exactly one write.
    for (UCHAR n = 0; n < 16; ++n) send_busy(65, static_cast<UCHAR>(2 + n));
    EXPECT_EQ(nic->writes_to(0x304).size(), before + 2) << "sixteen 65-byte frames ring once, entering the next 16";
    EXPECT_EQ(nic->writes_to(0x304).back(), ctx->tx_last_mailbox_value);
    // A short frame always rings, which pushes out the 65-byte frames written since the last
    // doorbell.
    send_busy(64, 18);  // the last frames go out
    machine.run_until_idle();
    expect_all_completed();
    finish();
}

TEST_F(SendPathTest, VlanTagIsInsertedFromTheListOrTheKeyword) {
    eth_test::keywords().kw_PriorityVLANTag = 3;  // VLAN and priority tagging
    eth_test::keywords().kw_VlanID = 0x123;
    start(eth_test::board(eth_test::kVelka));
    host::SendOptions tagged;
    // This list carries its own tag, VLAN 5 with priority 3, which takes the place of the
    // keyword's VLAN identifier.
    tagged.prepare = [](NET_BUFFER_LIST* nbl) {
        NDIS_NET_BUFFER_LIST_8021Q_INFO info{};
        info.TagHeader.VlanId = 5;
        info.TagHeader.UserPriority = 3;
        NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo) = info.Value;
    };
    const Bytes frame = eth_test::plain_frame(1514, 1);
    adapter->send({frame}, tagged);
    adapter->send({frame});  // no tag on the list: the keyword's VLAN identifier
    machine.run_until_idle();
    ASSERT_EQ(wire.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // The original 1514 bytes plus a 4-byte tag.
        ASSERT_EQ(wire[i].size(), 1518u);
        EXPECT_EQ(get16(wire[i], 12), 0x8100u);
        // The tag goes in after the two MAC addresses, and the original EtherType and payload
        // follow it unchanged.
        EXPECT_EQ(Bytes(wire[i].begin() + 16, wire[i].end()), Bytes(frame.begin() + 12, frame.end()));
        EXPECT_EQ(Bytes(wire[i].begin(), wire[i].begin() + 12), Bytes(frame.begin(), frame.begin() + 12));
    }
    EXPECT_EQ(get16(wire[0], 14), 0x6005u) << "priority 3 in bits 13-15, VLAN 5";
    // The keyword's VLAN 0x123 with priority 0.
    EXPECT_EQ(get16(wire[1], 14), 0x0123u);
    expect_all_completed();
    finish();
}

TEST_F(SendPathTest, ChecksumsRequestedPerListAreRightAtThePeer) {
    start(eth_test::board(eth_test::kVelka));
    context()->enabled_offload_word = 0x1 | 0x4 | 0x10 | 0x10000 | 0x40000;
    struct Row {
        bool v6;
        unsigned protocol;
        std::size_t payload;
    };
    // The rows cover TCP and UDP over both IP versions, including a UDP payload of a single byte.
    for (const Row& row : {Row{false, 6, 100}, Row{false, 17, 333}, Row{true, 6, 1000}, Row{true, 17, 1}}) {
        SCOPED_TRACE(std::string(row.v6 ? "IPv6 " : "IPv4 ") + (row.protocol == 6 ? "TCP" : "UDP"));
        wire.clear();
        host::SendOptions options;
        // Buffers of 50 bytes split the 54 bytes of Ethernet, IP and TCP headers, so the offload
        // has to read headers that span buffers.
        options.mdl_size = 50;
        options.prepare = [&](NET_BUFFER_LIST* nbl) {
            NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO info{};
            info.Transmit.IsIPv4 = !row.v6;
            info.Transmit.IsIPv6 = row.v6;
            // Only IPv4 has a header checksum to request.
            info.Transmit.IpHeaderChecksum = !row.v6;
            info.Transmit.TcpChecksum = row.protocol == 6;
            info.Transmit.UdpChecksum = row.protocol == 17;
            NET_BUFFER_LIST_INFO(nbl, TcpIpChecksumNetBufferListInfo) = info.Value;
        };
        adapter->send({eth_test::ip_frame(row.v6, row.protocol, row.payload)}, options);
        machine.run_until_idle();
        ASSERT_EQ(wire.size(), 1u);
        // An IPv6 frame has no header checksum to check, so only its layer-4 checksum is verified.
        if (!row.v6) {
            EXPECT_TRUE(eth_test::ipv4_header_ok(wire[0]));
        }
        EXPECT_TRUE(eth_test::l4_checksum_ok(wire[0]));
        expect_all_completed();
    }
    finish();
}

TEST_F(SendPathTest, ChecksumThatIsNotEnabledFailsThatListAlone) {
    start(eth_test::board(eth_test::kVelka));
    context()->enabled_offload_word = 0x4;  // TCP over IPv4 only
    host::SendOptions v6_tcp;
    v6_tcp.prepare = [](NET_BUFFER_LIST* nbl) {
        NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO info{};
        info.Transmit.IsIPv6 = 1;
        info.Transmit.TcpChecksum = 1;
        NET_BUFFER_LIST_INFO(nbl, TcpIpChecksumNetBufferListInfo) = info.Value;
    };
    // This list must fail on its own, while the plain list sent after it still completes with
    // success.
    const auto failed = adapter->send({eth_test::ip_frame(true, 6, 10)}, v6_tcp);
    const auto sent = adapter->send({eth_test::plain_frame(60)});
    machine.run_until_idle();
    EXPECT_EQ(adapter->send_record(failed[0])->status, static_cast<NDIS_STATUS>(0xC0000001));
    EXPECT_EQ(adapter->send_record(sent[0])->status, NDIS_STATUS_SUCCESS);
    // Only the plain frame reaches the wire.
    EXPECT_EQ(wire.size(), 1u);
    finish();
}

// Large send version 2 over IPv4: every segment has its length, sequence number, checksums and flags.
TEST_F(SendPathTest, LargeSendSegmentsAreCorrect) {
    eth_test::keywords().kw_TxMtu = 1514;
    start(eth_test::board(eth_test::kVelka));
    context()->enabled_offload_word = 0x200000 | 0x40 | 0x100000;
    struct Row {
        const char* name;
        ULONG type_bits;  // bit 30 version 2, bit 31 IPv6
        bool v6;
        ULONG mss;
        std::size_t payload;
    };
    const Row rows[] = {{"v2 IPv4", 0x40000000, false, 1448, 4000},
                        {"v1 IPv4", 0, false, 1460, 2920},
                        {"v2 IPv6", 0xC0000000, true, 1000, 2500},
                        {"v2 IPv4 at the MTU", 0x40000000, false, 1460, 1461}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        wire.clear();
        const Bytes frame = eth_test::ip_frame(row.v6, 6, row.payload, 3);
        const std::size_t ip = row.v6 ? 40 : 20;
        host::SendOptions options;
        options.mdl_size = 512;
        options.prepare = [&](NET_BUFFER_LIST* nbl) {
            // Packs the type bits, the header offset (Ethernet 14 plus the IP header length)
            // shifted to bit 20, and the MSS in the low bits. For IPv4 with an MSS of 1448, that
            // is 0x40000000 | 34 << 20 | 1448.
            const ULONG request = row.type_bits | ((14 + ip) << 20) | row.mss;
            NET_BUFFER_LIST_INFO(nbl, TcpLargeSendNetBufferListInfo) = reinterpret_cast<PVOID>(ULONG_PTR{request});
        };
        const auto ids = adapter->send({frame}, options);
        machine.run_until_idle();
        // Rounds up. For example, 4000 / 1448 gives 3 segments (1448, 1448 and 1104), and 1461 /
        // 1460 gives 2 segments (1460 and 1).
        const std::size_t segments = (row.payload + row.mss - 1) / row.mss;
        ASSERT_EQ(wire.size(), segments);
        std::size_t offset = 0;
        for (std::size_t s = 0; s < segments; ++s) {
            const Bytes& seg = wire[s];
            const std::size_t chunk = std::min<std::size_t>(row.mss, row.payload - offset);
            // Each segment is Ethernet 14 + IP + TCP 20 + its share of the payload.
            EXPECT_EQ(seg.size(), 14 + ip + 20 + chunk) << "segment " << s;
            if (row.v6) {
                // IPv6's payload length at offset 18 leaves out the 40-byte IPv6 header, while
                // IPv4's total length at offset 16 counts its own header.
                EXPECT_EQ(get16(seg, 18), 20 + chunk);
            } else {
                EXPECT_EQ(get16(seg, 16), ip + 20 + chunk);
                EXPECT_TRUE(eth_test::ipv4_header_ok(seg));
            }
            // Each segment's sequence number is the original number plus the payload bytes already
            // sent.
            EXPECT_EQ(get32(seg, 14 + ip + 4), 0x10203040u + offset) << "sequence of segment " << s;
            // 0x10 is ACK alone and 0x18 is ACK with PSH.
            EXPECT_EQ(seg[14 + ip + 13], s + 1 == segments ? 0x18 : 0x10) << "PSH only on the last";
            EXPECT_TRUE(eth_test::l4_checksum_ok(seg)) << "segment " << s;
            EXPECT_EQ(Bytes(seg.begin() + 14 + ip + 20, seg.end()),
                      Bytes(frame.begin() + static_cast<std::ptrdiff_t>(14 + ip + 20 + offset),
                            frame.begin() + static_cast<std::ptrdiff_t>(14 + ip + 20 + offset + chunk)));
            offset += chunk;
        }
        const auto* record = adapter->send_record(ids[0]);
        ASSERT_TRUE(record->completed);
        EXPECT_EQ(record->status, NDIS_STATUS_SUCCESS);
        // Reads the info word as it stood when the list was completed.
        const auto word = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(record->info_at_completion[TcpLargeSendNetBufferListInfo]));
        if (row.type_bits == 0) {
            EXPECT_EQ(word, row.payload) << "version 1 reports the TCP payload sent";
        } else {
            // For version 2 the expected word is just the request's type bits; bit 30 is already
            // set in both version 2 rows.
            EXPECT_EQ(word, row.type_bits | 0x40000000);
        }
    }
    finish();
}

// A large send the chip cannot honour fails that list alone: MSS and headers over "TxMtu" (54 + 1461 > 1514,
// while 54 + 1460 fits), an IPv4 header shorter than 20 bytes, version 2 over IPv6 without a header offset.
TEST_F(SendPathTest, ImpossibleLargeSendsFail) {
    eth_test::keywords().kw_TxMtu = 1514;
    start(eth_test::board(eth_test::kVelka));
    context()->enabled_offload_word = 0x40 | 0x200000 | 0x100000;
    struct Row {
        const char* name;
        ULONG request;
        UCHAR ip_first_byte;
        NDIS_STATUS status;
    };
    // An offset of 34 is Ethernet plus a 20-byte IPv4 header, so an MSS of 1460 gives 1514 and an
    // MSS of 1461 gives 1515. A first byte of 0x44 means a header length of four 32-bit words,
    // which is 16 bytes.
    const Row rows[] = {
        {"MSS at the MTU", 0x40000000u | (34u << 20) | 1460, 0x45, NDIS_STATUS_SUCCESS},
        {"MSS one over", 0x40000000u | (34u << 20) | 1461, 0x45, static_cast<NDIS_STATUS>(0xC0000001)},
        {"IPv4 header of 16 bytes", 1000, 0x44, static_cast<NDIS_STATUS>(0xC0000001)},
        {"IPv6 without offset", 0xC0000000u | 1000, 0x45, static_cast<NDIS_STATUS>(0xC0000001)},
    };
    for (const Row& row : rows) {
        // Every row uses the same IPv4 TCP frame of 3000 bytes of payload. Only the
        // version/header-length byte at offset 14 changes from row to row.
        Bytes frame = eth_test::ip_frame(false, 6, 3000);
        frame[14] = row.ip_first_byte;
        host::SendOptions options;
        options.prepare = [&row](NET_BUFFER_LIST* nbl) {
            NET_BUFFER_LIST_INFO(nbl, TcpLargeSendNetBufferListInfo) = reinterpret_cast<PVOID>(ULONG_PTR{row.request});
        };
        const auto ids = adapter->send({frame}, options);
        machine.run_until_idle();
        EXPECT_EQ(adapter->send_record(ids[0])->status, row.status) << row.name;
    }
    finish();
}

// A frame of more pieces than the fragment list holds is copied into the coalescing buffer, never overflowing it.
TEST_F(SendPathTest, FramesOfManyPiecesAreCoalescedAndArriveWhole) {
    start(eth_test::board(eth_test::kVelka));
    for (ULONG pieces : {23u, 24u, 64u, 65u, 200u}) {
        wire.clear();
        // In 8-byte buffers, 8 × pieces + 9 bytes take pieces + 2 buffers. For example, 23 pieces
        // give 193 bytes in 25 buffers.
        const std::size_t size = 8u * pieces + 9;
        host::SendOptions options;
        options.mdl_size = 8;
        const Bytes frame = eth_test::plain_frame(size, static_cast<UCHAR>(pieces));
        adapter->send({frame}, options);
        machine.run_until_idle();
        ASSERT_EQ(wire.size(), 1u) << pieces;
        EXPECT_EQ(wire[0], frame) << pieces;
        expect_all_completed();
    }
    // The threshold equals the number of frames the loop sent.
    EXPECT_GE(context()->send_queues[0].counters.coalesced, 5u);
    finish();
}

TEST_F(SendPathTest, ListsWaitForFreeRecordsAndEachCompletesOnce) {
    // Four records against 6 lists of 3 NET_BUFFERs, 18 frames in all, so most of them must wait.
    eth_test::keywords().kw_TransmitBuffers = 4;
    start(eth_test::board(eth_test::kVelka));
    datapath().hold_transmit(true);
    std::vector<Bytes> expected;
    for (int i = 0; i < 6; ++i) {
        std::vector<std::vector<host::Frame>> lists = {{eth_test::plain_frame(100, static_cast<UCHAR>(3 * i)),
                                                        eth_test::plain_frame(200, static_cast<UCHAR>(3 * i + 1)),
                                                        eth_test::plain_frame(300, static_cast<UCHAR>(3 * i + 2))}};
        for (const auto& f : lists[0]) expected.push_back(f);
        adapter->send_lists(lists);
    }
    machine.run_until_idle();
    EXPECT_TRUE(wire.empty());
    EXPECT_EQ(context()->send_queues[0].free_count, 0u) << "four NET_BUFFERs hold the four records";
    datapath().hold_transmit(false);
    // Completions free records; the DPC's drainer maps what waited until all eighteen are out.
    for (int round = 0; round < 20 && wire.size() < expected.size(); ++round) machine.run_until_idle();
    EXPECT_EQ(wire, expected);
    expect_all_completed();
    finish();
}

TEST_F(SendPathTest, OverTheQueueLimitAListIsCompletedAsNotSent) {
    // With a limit of 2, the fourth list meets three outstanding lists and is completed at once.
    // The third list stays queued.
    eth_test::keywords().kw_MaxTxQueueLen = 2;
    start(eth_test::board(eth_test::kVelka));
    datapath().hold_transmit(true);
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(adapter->send({eth_test::plain_frame(64, static_cast<UCHAR>(i))})[0]);
    EXPECT_EQ(adapter->send_record(ids[3])->status, NDIS_STATUS_RESOURCES) << "three outstanding exceed two";
    EXPECT_FALSE(adapter->send_record(ids[2])->completed);
    EXPECT_EQ(context()->tx_over_limit, 1u);
    datapath().hold_transmit(false);
    machine.run_until_idle();
    // Once transmission is allowed again, only the three accepted lists reach the wire.
    EXPECT_EQ(wire.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(adapter->send_record(ids[i])->status, NDIS_STATUS_SUCCESS);
    finish();
}

TEST_F(SendPathTest, LinkDownCompletesWithMediaDisconnected) {
    start(eth_test::board(eth_test::kVelka));
    // With the link set down directly in the context, the sends are completed inside the call
    // itself, with no idle pass, and are never counted as outstanding.
    context()->link_state.state = LINK_STATE_UNKNOWN;
    const auto ids = adapter->send({eth_test::plain_frame(60), eth_test::plain_frame(61)});
    for (auto id : ids) EXPECT_EQ(adapter->send_record(id)->status, static_cast<NDIS_STATUS>(0xC023001F));
    EXPECT_TRUE(wire.empty());
    EXPECT_EQ(context()->tx_outstanding, 0);
    finish();
}

// The ring service of a reset stops every ring with NDIS_STATUS_REQUEST_ABORTED: what the chip held is completed
// with success, what still waited is aborted; each list once.
TEST_F(SendPathTest, StoppingTheRingsForResetCompletesEveryListOnce) {
    // Two records: the held list's two NET_BUFFERs fill them, so the third list can only wait.
    eth_test::keywords().kw_TransmitBuffers = 2;
    start(eth_test::board(eth_test::kVelka));
    datapath().hold_transmit(true);
    const auto held = adapter->send_lists({{eth_test::plain_frame(100), eth_test::plain_frame(100)}});
    const auto waiting = adapter->send({eth_test::plain_frame(70)});
    machine.run_until_idle();
    EXPECT_EQ(adapter->outstanding_sends(), 2u);
    // The reset finishes its ring service within this call, because the statuses are checked right
    // after it returns.
    adapter->reset();
    EXPECT_EQ(adapter->send_record(held[0])->status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->send_record(waiting[0])->status, NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_EQ(adapter->outstanding_sends(), 0u);
    datapath().hold_transmit(false);
    finish();
}

// The removal drain waits asleep for a drainer that holds a ring (2 ms of another processor's pass): no stretch at
// DISPATCH goes past 100 us, and what the chip held is completed once, as sent.
TEST_F(SendPathTest, RemovalWaitsAsleepForARingAnotherPassHolds) {
    start(eth_test::board(eth_test::kVelka));
    datapath().hold_transmit(true);
    const auto held = adapter->send({eth_test::plain_frame(100)});
    machine.run_until_idle();
    ASSERT_FALSE(adapter->send_record(held[0])->completed);
    TxRingState& ring = context()->tx_rings[0];
    // Marks the ring as held by another pass. The callback scheduled on processor 1 releases it 2
    // ms later.
    ring.busy = 1;
    machine.schedule_after(2 * host::kNsPerMs, DISPATCH_LEVEL, 1, "the other pass ends",
                           [&ring] { InterlockedDecrement(&ring.busy); }, true);
    // Only the removal runs under the 100 us budget, which is put back to 10 ms afterwards.
    machine.set_dispatch_budget(100 * host::kNsPerUs);
    nic->surprise_remove();
    adapter->pnp_event(NdisDevicePnPEventSurpriseRemoved);
    // Checked right after the PnP event, so the removal returned only after the busy ring was
    // released.
    EXPECT_TRUE(adapter->send_record(held[0])->completed);
    EXPECT_EQ(adapter->send_record(held[0])->status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ring.busy, 0);
    machine.set_dispatch_budget(10 * host::kNsPerMs);
    finish();
}

TEST_F(SendPathTest, CancelCompletesOnlyUnmappedListsWithTheId) {
    eth_test::keywords().kw_TransmitBuffers = 1;
    start(eth_test::board(eth_test::kVelka));
    datapath().hold_transmit(true);
    // An arbitrary pointer value that serves only as the cancel identifier.
    PVOID id = reinterpret_cast<PVOID>(0x77);
    host::SendOptions with_id;
    with_id.prepare = [id](NET_BUFFER_LIST* nbl) { NDIS_SET_NET_BUFFER_LIST_CANCEL_ID(nbl, id); };
    // The first list's first NET_BUFFER takes the only record: it is partly mapped and must stay.
    const auto partly = adapter->send_lists({{eth_test::plain_frame(80), eth_test::plain_frame(81)}}, with_id);
    // This list has no cancel identifier, so the cancel passes over it.
    const auto other = adapter->send({eth_test::plain_frame(82)});
    // This list carries the identifier and has no record yet, so the cancel aborts it.
    const auto queued = adapter->send({eth_test::plain_frame(83)}, with_id);
    adapter->cancel_send(id);
    EXPECT_EQ(adapter->send_record(queued[0])->status, NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_FALSE(adapter->send_record(partly[0])->completed);
    EXPECT_FALSE(adapter->send_record(other[0])->completed);
    datapath().hold_transmit(false);
    // Repeats idle passes, up to 10, until every remaining list has completed.
    for (int round = 0; round < 10 && adapter->outstanding_sends() != 0; ++round) machine.run_until_idle();
    EXPECT_EQ(adapter->send_record(partly[0])->status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->send_record(other[0])->status, NDIS_STATUS_SUCCESS);
    // The frames of 80, 81 and 82 bytes reach the wire; the cancelled 83-byte frame does not.
    EXPECT_EQ(wire.size(), 3u);
    finish();
}

}  // namespace send_path_test
