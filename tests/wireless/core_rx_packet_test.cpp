// The station's receive operation: descriptor bounds, the choice between delivery and reordering, frame delivery
// (forms, signal, wake and coalescing flags, upcall answers), frame helpers and received management frames.
#include <gtest/gtest.h>

#include "core_rx_fixture.h"

namespace core_rx_packet_test {

using namespace core_test;

// Adds nothing to RxCore, so each test calls start() itself and can pick the frame type and BSS
// type it needs.
class RxPacketTest : public RxCore {};

// With DS bits 0x02 (From DS) and the default QoS subtype, the header is 24 + 2 = 26 bytes, so the
// default 40-byte body gives a 66-byte frame and an 84-byte transfer behind an 18-byte descriptor.
Bytes data_frame_to(const Mac& ra, size_t body = 40) { return dot11_frame(0x02, ra, kBssid, kPeer, filled(body, 1)); }

TEST_F(RxPacketTest, TheFrameMustLieInsideTheTransferAndTheTransferIsTrimmedToIt) {
    start();
    struct Case {
        const char* name;
        // The transfer is resized relative to descriptor offset plus frame length, so -1 cuts the
        // frame's last byte and 7 appends 0xEE filler.
        long extra;  // transfer bytes beyond offset + length (negative: short)
        bool delivered;
    };
    for (const Case& c : {Case{"one byte short", -1, false}, Case{"exact", 0, true}, Case{"longer", 7, true}}) {
        SCOPED_TRACE(c.name);
        up.clear();
        os.returned.clear();
        const Bytes frame = data_frame_to(kOther);
        Bytes bytes = packet({}, frame);
        // Shrinking drops the final frame byte; growing pads with 0xEE, which must not reach the
        // OS side.
        bytes.resize(static_cast<size_t>(static_cast<long>(bytes.size()) + c.extra), 0xEE);
        cora_buffer* b = buffer_of(bytes);
        const cora_status s = wlan_ops_sta_process_rx_packet(adapter, b);
        ASSERT_EQ(os.returned.size(), 1u);
        if (c.delivered) {
            EXPECT_EQ(s, CORA_STATUS_SUCCESS);
            ASSERT_EQ(up.size(), 1u);
            // The delivered bytes end where the descriptor's length says, so the 7 filler bytes of
            // the longer case are cut off.
            EXPECT_EQ(up[0].bytes, frame);  // no trailing transfer bytes
        } else {
            EXPECT_EQ(s, CORA_STATUS_FAILURE);
            EXPECT_TRUE(up.empty());
            EXPECT_EQ(os.returned[0].status, CORA_STATUS_FAILURE);
            // The failing case gives the buffer back on port 2 with a failure status, as the
            // bad-length cases below also expect.
            EXPECT_EQ(os.returned[0].port, 2u);
            EXPECT_EQ(returned_errors.back(), 0x80000001u);
            // The numbers trace the short case: 18 + 66 = 84 bytes needed, one fewer sent gives
            // 83, against offset 18 and length 66 (26 header + 40 body).
            EXPECT_EQ(os.count_lines("Wrong rx packet: len=83,rx_pkt_offset=18, rx_pkt_length=66"), 1u);
        }
    }
}

TEST_F(RxPacketTest, DescriptorsAndFramesTooShortToReadAreDroppedAsBadLength) {
    start();
    // With 11n in use the delivery path must also get through the address reads that choose
    // between delivery and reordering, so the short frames below reach those bounds.
    ht_station();
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Default descriptor with offset 18; packet() sets its length from each frame.
    RxPd pd;
    // 17 bytes is one short of a descriptor; 13 bytes cannot hold address 2 at bytes 10 to 15; a
    // to-DS frame (0x01 in byte 1) needs 22 bytes to end address 3 but has 21.
    const Case cases[] = {
        {"shorter than a descriptor", Bytes(17, 0)},
        {"frame ends before its addresses", packet(pd, Bytes{0x88, 0x02, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
        {"to-DS frame ends before address 3", packet(pd, Bytes(21, 0x01))},
        {"offset past the transfer", [] {
             Bytes b = packet(RxPd{}, Bytes(30, 0));
             // Offset 0xFFF0 lies far past the 48-byte transfer.
             put16(b, 4, 0xFFF0);
             return b;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        os.returned.clear();
        cora_buffer* b = buffer_of(c.bytes);
        EXPECT_EQ(wlan_ops_sta_process_rx_packet(adapter, b), CORA_STATUS_FAILURE);
        ASSERT_EQ(os.returned.size(), 1u);
        EXPECT_EQ(os.returned[0].status, CORA_STATUS_FAILURE);
    }
    EXPECT_TRUE(up.empty());
    // Every drop here carries the same error word as the short transfer above.
    for (ULONG e : returned_errors) EXPECT_EQ(e, 0x80000001u);
}

// Only the last case meets all three conditions: an 11n band (here 5 GHz, so any 11n band counts),
// HT capability in the BSS, and a frame addressed to our own MAC.
TEST_F(RxPacketTest, FramesBypassReorderingUnlessElevenNIsInUseAndTheyAreOurs) {
    struct Case {
        const char* name;
        UCHAR bands;
        UCHAR ht;
        Mac ra;
        bool held;
    };
    for (const Case& c : {Case{"no 11n band", BAND_B | BAND_G, 1, kOwn, false},
                          Case{"no HT capability", BAND_GN, 0, kOwn, false},
                          Case{"not addressed to us", BAND_GN, 1, kOther, false},
                          Case{"11n, HT, ours", BAND_AN, 1, kOwn, true}}) {
        SCOPED_TRACE(c.name);
        // Each case starts a fresh core and tears it down at the end, so settings and tables do
        // not carry over.
        start();
        adapter->config_bands = c.bands;
        priv->role.curr_bss_params.has_ht_cap = c.ht;
        // Table keyed by the BSSID, TID 0, 8 slots starting at 100.
        wlan_11n_create_rxreorder_tbl(priv, kBssid.data(), 0, 8, 100);
        // 102 lies ahead of the window start: a reordered frame waits for 100 and 101.
        RxPd pd;
        pd.seq = 102;
        EXPECT_EQ(receive(packet(pd, data_frame_to(c.ra))), CORA_STATUS_SUCCESS);
        EXPECT_EQ(up.size(), c.held ? 0u : 1u);
        // A frame that enters reordering records its number in rx_seq for its TID; a bypassed
        // frame leaves the slot at 0xFFFF.
        EXPECT_EQ(priv->rx_ba.rx_seq[0], c.held ? 102 : 0xFFFF);
        TearDown();
        up.clear();
    }
}

TEST_F(RxPacketTest, TheReorderKeyIsTheBssidOnAnInfrastructureStationAndTheSenderInAdHoc) {
    start();
    ht_station();
    // Table for TID 5, window 8 from 10, keyed by kPeer, which is the frame's address 3 (the
    // source in a From DS frame).
    wlan_11n_create_rxreorder_tbl(priv, kPeer.data(), 5, 8, 10);  // keyed by the sender
    RxPd pd;
    pd.seq = 12;
    // The descriptor priority picks the TID and so the table and rx_seq slot.
    pd.prio = 5;
    // Infrastructure: the key is the BSSID, which has no table, so the frame passes straight up.
    receive(packet(pd, data_frame_to(kOwn)));
    EXPECT_EQ(up.size(), 1u);
    // The frame entered reordering, so rx_seq[5] records 12, though no table matched the BSSID
    // key.
    EXPECT_EQ(priv->rx_ba.rx_seq[5], 12);
    up.clear();
    // bss_mode 2 is the ad hoc mode, where the key becomes the sender.
    priv->role.bss_mode = 2;
    // Reset so the assertion below shows the ad hoc path leaves this slot untouched while holding
    // the frame.
    priv->rx_ba.rx_seq[5] = 0xFFFF;
    pd.seq = 13;
    receive(packet(pd, data_frame_to(kOwn)));
    EXPECT_TRUE(up.empty());  // held by the sender's table, behind 10-12
    EXPECT_EQ(priv->rx_ba.rx_seq[5], 0xFFFF);
}

TEST_F(RxPacketTest, ABlockAckRequestIsNeverDeliveredAndAlwaysGoesBack) {
    start();
    ht_station();
    RxPd pd;
    // 0xE7 in the descriptor's type word marks a block-ack request; the next test shows the whole
    // word must match.
    pd.type = 0xE7;
    pd.seq = 40;
    // fc0 0x84 is a control frame of subtype 8, the block-ack request.
    const Bytes bar = dot11_frame(0, kOwn, kPeer, kBssid, Bytes{0x04, 0x00, 0x80, 0x02}, 0x84);
    for (bool with_table : {false, true}) {
        SCOPED_TRACE(with_table);
        // Second pass: a table whose window starts at the request's number 40, keyed by the BSSID
        // as on an infrastructure station.
        if (with_table) wlan_11n_create_rxreorder_tbl(priv, kBssid.data(), 0, 8, 40);
        os.returned.clear();
        EXPECT_EQ(receive(packet(pd, bar)), CORA_STATUS_SUCCESS);
        EXPECT_TRUE(up.empty());
        ASSERT_EQ(os.returned.size(), 1u);
        EXPECT_EQ(os.returned[0].status, CORA_STATUS_SUCCESS);
    }
}

TEST_F(RxPacketTest, OnlyTheWholeTypeWordMakesABlockAckRequest) {
    start();
    ht_station();
    // Each value shares a byte with 0xE7 or 0xE2 but is not the whole word, so none is a block-ack
    // request and 0x01E2 strips no pad bytes.
    for (USHORT type : {0x02E7, 0x01E2, 0xE700}) {
        SCOPED_TRACE(type);
        up.clear();
        os.returned.clear();
        RxPd pd;
        pd.type = type;
        // TID 51 has no table, so the frame passes up unchanged through the reordering path.
        pd.prio = 51;  // no table: straight up
        const Bytes frame = data_frame_to(kOwn);
        EXPECT_EQ(receive(packet(pd, frame)), CORA_STATUS_SUCCESS);
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(up[0].bytes, frame);
        EXPECT_EQ(os.returned.size(), 1u);
    }
}

TEST_F(RxPacketTest, DeliveryRecordsRateSignalAndFrequency) {
    start();
    RxPd pd;
    pd.rate = 0x0B;
    pd.snr = 0xF6;  // -10
    pd.nf = 0xA0;   // -96
    pd.ht = 0x05;
    receive(packet(pd, data_frame_to(kOther)));
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].rate, 0x0B);
    // Signal is SNR minus noise floor: -10 - (-96) = 86.
    EXPECT_EQ(up[0].signal, 86);
    EXPECT_EQ(up[0].freq, 2437u);
    EXPECT_EQ(priv->role.rx_rate, 0x0B);
    // Rate and the descriptor's HT byte are also kept on the interface for later queries.
    EXPECT_EQ(priv->role.rx_rate_info, 0x05);
}

TEST_F(RxPacketTest, APaddedFrameStartsAfterItsTwoPadBytes) {
    start();
    const Bytes frame = data_frame_to(kOther);
    Bytes padded{0xEE, 0xEE};
    padded.insert(padded.end(), frame.begin(), frame.end());
    RxPd pd;
    // Type 0xE2 means two pad bytes sit between the descriptor offset and the frame; they are
    // skipped, not delivered.
    pd.type = 0xE2;
    receive(packet(pd, padded));
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].bytes, frame);
}

TEST_F(RxPacketTest, WakeAndCoalescingFlagsMarkTheBufferAndTheWakeEventGoesFirst) {
    start();
    RxPd pd;
    // 0x0C sets two descriptor flag bits, 0x08 and 0x04; 0x08 alone is the wake bit the reordering
    // tests use.
    pd.flags = 0x0C;
    const Bytes frame = data_frame_to(kOther);
    receive(packet(pd, frame));
    ASSERT_EQ(up.size(), 1u);
    // The two descriptor bits become bits 0x100 and 0x80 of the buffer's flags.
    EXPECT_EQ(up[0].flags & 0x180u, 0x180u);
    ASSERT_EQ(os.events.size(), 1u);
    EXPECT_EQ(os.events[0].id, 0x80000010u);
    // The wake event carries a copy of the frame as it was delivered.
    EXPECT_EQ(os.events[0].body, frame);
    EXPECT_EQ(events_before_up[0], 1u);  // raised before the frame went up
    EXPECT_EQ(os.count_lines(" CORA_COALESCING_FILTER_MATCH_FLAG is set"), 1u);
}

TEST_F(RxPacketTest, TheUpcallAnswerDecidesWhoReturnsTheBuffer) {
    start();
    struct Case {
        cora_status answer;
        size_t returned;
    };
    // SUCCESS and FAILURE give the buffer back at once with that status; PENDING leaves it with
    // the OS side.
    for (const Case& c : {Case{CORA_STATUS_SUCCESS, 1}, Case{CORA_STATUS_FAILURE, 1}, Case{CORA_STATUS_PENDING, 0}}) {
        SCOPED_TRACE(c.answer);
        os.returned.clear();
        upcall_answer = c.answer;
        // Makes the fixture's upcall keep the buffer and answer PENDING itself.
        if (c.answer == CORA_STATUS_PENDING) keep_next = 1;
        cora_buffer* b = buffer_of(packet({}, data_frame_to(kOther)));
        // wlan_process_rx_packet passes the upcall's answer back to its caller unchanged.
        EXPECT_EQ(wlan_process_rx_packet(adapter, b), c.answer);
        EXPECT_EQ(os.returned.size(), c.returned);
        if (c.returned == 1) { EXPECT_EQ(os.returned[0].status, c.answer); }
        if (c.answer == CORA_STATUS_FAILURE) {
            // A refused upcall gives the buffer back with an error word other than the bad-length
            // one.
            EXPECT_EQ(returned_errors.back(), 0x80000003u);
            EXPECT_EQ(os.count_lines("STA Rx Error: pavo_recv_packet returned error"), 1u);
        }
    }
    // TearDown completes the kept buffer with cora_recv_packet_complete, so it goes back once,
    // later.
    EXPECT_EQ(kept.size(), 1u);  // returned later by the OS side, once
}

TEST_F(RxPacketTest, DebugRecordsAreTracedNotDelivered) {
    start();
    RxPd pd;
    // Type 0xEF marks a firmware debug record rather than a frame.
    pd.type = 0xEF;
    // The first four bytes lead the record; only the bytes after them are dumped.
    Bytes record{2, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
    receive(packet(pd, record));
    EXPECT_TRUE(up.empty());
    ASSERT_EQ(os.returned.size(), 1u);
    EXPECT_EQ(os.returned[0].status, CORA_STATUS_SUCCESS);
    bool dumped = false;
    for (const auto& d : os.dumps)
        if (d.label == "FWDBG") {
            dumped = true;
            // The record is 9 bytes long, so 9 - 4 = 5 bytes from offset 4 give "hello".
            EXPECT_EQ(d.data, (Bytes{'h', 'e', 'l', 'l', 'o'}));  // record length - 4 bytes from its fifth
        }
    EXPECT_TRUE(dumped);
}

// --- frame forms ---------------------------------------------------------------------------------------------

Bytes eth_8023(const Bytes& snap_and_payload) {
    Bytes f(14, 0);
    put_mac(f, 0, kOwn);
    put_mac(f, 6, kPeer);
    // A length instead of an EtherType makes this 802.3 framing with the payload after the
    // addresses.
    put16(f, 12, static_cast<USHORT>(snap_and_payload.size()));
    f.insert(f.end(), snap_and_payload.begin(), snap_and_payload.end());
    return f;
}

TEST_F(RxPacketTest, FramesAreRewrittenIntoTheInterfacesForm) {
    // SNAP header followed by EtherType 0x0800 and the start of an IPv4 header.
    const Bytes snap_ip{0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00, 0x45, 0x00, 0x11};
    // SNAP header followed by EtherType 0x888E (EAPOL).
    const Bytes snap_eapol{0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0x8E, 0x01, 0x03};
    // Starts with other bytes than AA AA 03, so it is not LLC/SNAP and cannot be turned into an
    // EtherType.
    const Bytes no_snap{0xE0, 0xE0, 0x03, 0x01, 0x02, 0x03, 0x04, 0x05};
    // Ethernet II form: the EtherType follows the two addresses directly, with no length field or
    // SNAP header.
    auto eth2 = [](const Bytes& type_and_payload) {
        Bytes f(12, 0);
        put_mac(f, 0, kOwn);
        put_mac(f, 6, kPeer);
        f.insert(f.end(), type_and_payload.begin(), type_and_payload.end());
        return f;
    };
    struct Case {
        const char* name;
        ULONG frame_type;
        Bytes in;
        Bytes out;
    };
    const Case cases[] = {
        {"Ethernet II: LLC/SNAP becomes the EtherType", 0, eth_8023(snap_ip), eth2({0x08, 0x00, 0x45, 0x00, 0x11})},
        {"Ethernet II: no LLC/SNAP stays 802.3", 0, eth_8023(no_snap), eth_8023(no_snap)},
        {"802.3: IPv4 stays 802.3", 1, eth_8023(snap_ip), eth_8023(snap_ip)},
        {"802.3: EAPOL becomes Ethernet II", 1, eth_8023(snap_eapol), eth2({0x88, 0x8E, 0x01, 0x03})},
        {"native 802.11 as received", 2, data_frame_to(kOwn), data_frame_to(kOwn)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The frame type picks the interface's form: 0 Ethernet II, 1 802.3, 2 native 802.11.
        start(c.frame_type);
        receive(packet({}, c.in));
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(up[0].bytes, c.out);
        TearDown();
        up.clear();
    }
}

TEST_F(RxPacketTest, FrameHelpersReadAddressesHeaderSizeAndType) {
    start(2);
    // Three distinct addresses make it plain which one each helper reads.
    const Mac a1 = {1, 1, 1, 1, 1, 1}, a2 = {2, 2, 2, 2, 2, 2}, a3 = {3, 3, 3, 3, 3, 3};
    // SNAP with EtherType 0x888E, so every frame below is EAPOL.
    Bytes body{0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0x8E};
    struct Case {
        UCHAR ds;
        UCHAR fc0;
        Mac ra;
        Mac ta;
        USHORT header;
    };
    // DS 0: RA a1, TA a2; To DS: RA a3; From DS: TA a3; both bits: RA a3, TA a2 and a 30-byte
    // header; a QoS subtype (fc0 0x88) adds 2 bytes.
    const Case cases[] = {
        {0x00, 0x08, a1, a2, 24}, {0x01, 0x08, a3, a2, 24}, {0x02, 0x08, a1, a3, 24},
        {0x03, 0x08, a3, a2, 30}, {0x03, 0x88, a3, a2, 32}, {0x00, 0x88, a1, a2, 26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ds " << int(c.ds) << " fc0 " << int(c.fc0));
        Bytes f = dot11_frame(c.ds, a1, a2, a3, body, c.fc0);
        UCHAR out[6];
        wlan_frame_get_ra(priv, f.data(), out);
        EXPECT_EQ(Bytes(out, out + 6), Bytes(c.ra.begin(), c.ra.end()));
        // Address 3 ends at 16 + 6 = 22 and address 1 at 4 + 6 = 10.
        const ULONG ra_end = (c.ds & 0x01) != 0 ? 22 : 10;  // address 3 with To DS, else address 1
        // The length given must reach the end of the RA; one byte less fails.
        EXPECT_TRUE(wlan_frame_holds_ra(priv, f.data(), ra_end));
        EXPECT_FALSE(wlan_frame_holds_ra(priv, f.data(), ra_end - 1));
        wlan_frame_get_ta(priv, f.data(), out);
        EXPECT_EQ(Bytes(out, out + 6), Bytes(c.ta.begin(), c.ta.end()));
        EXPECT_EQ(wlan_frame_get_hdr_size(priv, f.data()), c.header);
        USHORT type = 0;
        wlan_frame_get_type(priv, f.data(), &type);
        EXPECT_EQ(type, 0x888E);  // read at header + 6: 30, 36 or 38
        EXPECT_TRUE(wlan_frame_is_eapol(priv, f.data(), static_cast<ULONG>(f.size())));
        // The EtherType's last byte is the frame's last, so one byte less makes it unreadable and
        // the frame is not taken as EAPOL.
        EXPECT_FALSE(wlan_frame_is_eapol(priv, f.data(), static_cast<ULONG>(f.size() - 1)));
    }
}

// --- management frames ---------------------------------------------------------------------------------------

// A received management frame as the firmware hands it: u16 L, then the header and body (L + 30 bytes).
Bytes mgmt(UCHAR subtype, const Mac& addr3, size_t body = 10, UCHAR type_bits = 0) {
    // Two-byte length, a 24-byte header and the body, with no FCS.
    Bytes f(2 + 24 + body, 0);
    // For the default 10-byte body L = 4, and L + 30 = 34 = 24 + 10.
    put16(f, 0, static_cast<USHORT>(body - 6));  // L + 30 = the 24-byte header and the body
    // Subtype in bits 4 to 7, type in bits 2 and 3; type 0 is management.
    f[2] = static_cast<UCHAR>((subtype << 4) | (type_bits << 2));
    put_mac(f, 2 + 4, kOwn);
    put_mac(f, 2 + 10, kPeer);
    put_mac(f, 2 + 16, addr3);
    for (size_t i = 0; i < body; ++i) f[2 + 24 + i] = static_cast<UCHAR>(0x40 + i);
    return f;
}

TEST_F(RxPacketTest, ManagementFramesRaiseTheirEventOnlyFromTheCurrentBss) {
    struct Case {
        const char* name;
        ULONG bss_type;
        UCHAR connected;
        ULONG bss_mode;
        UCHAR subtype;
        Mac addr3;
        ULONG event;  // 0: none
        size_t body_from;  // event body starts at this byte of the frame as received (0 the length field)
    };
    // body_from 2 strips the length field from the event body; 0 keeps it.
    const Case cases[] = {
        {"probe request from our BSS", 0, 1, 1, 4, kBssid, 0x8000000E, 2},
        {"probe request from another BSS", 0, 1, 1, 4, kOther, 0, 0},
        {"before any association", 0, 0, 1, 4, kBssid, 0, 0},
        {"beacon of our infrastructure BSS", 0, 1, 1, 8, kBssid, 0, 0},
        {"beacon in ad hoc", 0, 1, 2, 8, kBssid, 0x8000000B, 2},
        {"association request at a station", 0, 1, 1, 0, kBssid, 0, 0},
        {"association request at a micro-AP", 1, 0, 1, 0, kOther, 0x24, 0},
        {"action frame at Wi-Fi Direct", 2, 0, 1, 13, kOther, 0x2B, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // bss_type 0, 1 and 2 start a station, a micro-AP and a Wi-Fi Direct interface; the
        // descriptor carries the same value.
        start(2, c.bss_type);
        priv->role.media_connected = c.connected;
        priv->role.bss_mode = c.bss_mode;
        os.events.clear();
        RxPd pd;
        // 0xE5 in the descriptor's type word marks a received management frame.
        pd.type = 0xE5;
        pd.bss_type = static_cast<UCHAR>(c.bss_type);
        const Bytes frame = mgmt(c.subtype, c.addr3);
        receive(packet(pd, frame));
        EXPECT_TRUE(up.empty());
        ASSERT_EQ(os.returned.size(), 1u);
        if (c.event == 0) {
            EXPECT_TRUE(os.events.empty());
        } else {
            ASSERT_EQ(os.events.size(), 1u);
            EXPECT_EQ(os.events[0].id, c.event);
            EXPECT_EQ(os.events[0].body, Bytes(frame.begin() + static_cast<long>(c.body_from), frame.end()));
        }
        // Torn down per case because each case starts a core of its own BSS type.
        TearDown();
        os.returned.clear();
    }
}

TEST_F(RxPacketTest, AManagementLengthFieldBeyondTheFrameRaisesNothing) {
    start();
    priv->role.media_connected = 1;
    // The frame carries L = 4 (4 + 30 bytes from its header on).
    for (USHORT l : {4, 5, 204, 0xFFFF}) {
        SCOPED_TRACE(l);
        os.events.clear();
        Bytes frame = mgmt(4, kBssid);
        put16(frame, 0, l);
        RxPd pd;
        pd.type = 0xE5;
        receive(packet(pd, frame));
        EXPECT_EQ(os.events.size(), l == 4 ? 1u : 0u);
    }
}

TEST_F(RxPacketTest, ANonManagementFrameOfTheManagementTypeIsDropped) {
    start();
    priv->role.media_connected = 1;
    RxPd pd;
    pd.type = 0xE5;
    // Type bits 2 make the frame a data frame inside a management descriptor.
    receive(packet(pd, mgmt(4, kBssid, 10, 2)));
    EXPECT_TRUE(os.events.empty());
    EXPECT_EQ(os.count_lines("Received non-mgmt frame in wlan_process_rx_mgmt_packet, ignored"), 1u);
}

TEST_F(RxPacketTest, ATransferFromTheDeviceReachesTheOsSideThroughTheCore) {
    start();
    const Bytes frame = data_frame_to(kOther, 100);
    // The device hands the transfer over on the USB data endpoint; the core answers PENDING and
    // takes it later.
    ASSERT_EQ(os.deliver(packet({}, frame), CORA_USB_EP_DATA), CORA_STATUS_PENDING);
    // One simulated millisecond lets the core work through the transfer and deliver it.
    machine.advance(host::kNsPerMs);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].bytes, frame);
    EXPECT_EQ(os.returned.size(), 1u);
}

}  // namespace core_rx_packet_test
