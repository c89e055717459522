// Block-ack receive reordering: windows, holes, block-ack requests, wrap past 4095, duplicates, firmware-dropped
// frames, host sleep, the start-window check, and the block-ack commands.
#include <algorithm>

#include <gtest/gtest.h>

#include "core_rx_fixture.h"

namespace core_rxreorder_test {

using namespace core_test;

// SetUp starts a station with native 802.11 frames; tables are keyed by kPeer, the address the
// helpers below pass as transmitter.
class ReorderTest : public RxCore {
protected:
    void SetUp() override { start(); }

    rx_reorder_tbl* table(int tid = 0) { return wlan_11n_get_rxreorder_tbl(priv, tid, kPeer.data()); }
    // Writes the last known sequence for the TID, 0xFFFF meaning none, before making a table of
    // win slots starting at start_win.
    void make(int start_win, int win = 64, USHORT last_seq = 0xFFFF, int tid = 0) {
        priv->rx_ba.rx_seq[tid] = last_seq;
        wlan_11n_create_rxreorder_tbl(priv, kPeer.data(), tid, win, start_win);
        ASSERT_NE(table(tid), nullptr);
    }
    // One frame with this sequence number; a dropped one goes back as the receive operation would return it.
    cora_status feed(USHORT seq, int tid = 0, UCHAR flags = 0) {
        RxPd pd;
        pd.seq = seq;
        pd.flags = flags;
        cora_buffer* b = buffer_of(packet(pd, data_frame_to(kOwn)));
        const cora_status s = cora_11n_rxreorder_pkt(priv, seq, static_cast<USHORT>(tid), kPeer.data(), 0, b);
        if (s != CORA_STATUS_SUCCESS) wlan_rx_give_back(adapter, b, s);
        return s;
    }
    void feed_all(std::initializer_list<int> seq) {
        for (int s : seq) EXPECT_EQ(feed(static_cast<USHORT>(s)), CORA_STATUS_SUCCESS) << s;
    }
    // Always gives the request back, whatever the answer, since a block-ack request is never
    // delivered.
    cora_status bar(USHORT ssn, int tid = 0) {
        RxPd pd;
        pd.type = 0xE7;
        pd.seq = ssn;
        cora_buffer* b = buffer_of(packet(pd, data_frame_to(kOwn)));
        const cora_status s = cora_11n_rxreorder_pkt(priv, ssn, static_cast<USHORT>(tid), kPeer.data(), 0xE7, b);
        wlan_rx_give_back(adapter, b, s);
        return s;
    }
    static Bytes data_frame_to(const Mac& ra) { return dot11_frame(0x02, ra, kBssid, kPeer, filled(20, 1)); }
    std::vector<USHORT> range(int from, int to) {
        std::vector<USHORT> out;
        // Masks to 12 bits, so 4096 becomes 0, matching the sequence wrap.
        for (int s = from; s <= to; ++s) out.push_back(static_cast<USHORT>(s & 0xFFF));
        return out;
    }
    // A firmware receive block-ack sync TLV for the peer.
    static Bytes sync_tlv(int tid, USHORT start, const Bytes& bitmap, long len_delta = 0, USHORT type = 0x0199,
                          long bitmap_len_delta = 0) {
        Bytes t(16, 0);
        put16(t, 0, type);
        put16(t, 2, static_cast<USHORT>(12 + static_cast<long>(bitmap.size()) + len_delta));
        put_mac(t, 4, kPeer);
        t[10] = static_cast<UCHAR>(tid);
        put16(t, 12, start);
        put16(t, 14, static_cast<USHORT>(static_cast<long>(bitmap.size()) + bitmap_len_delta));
        t.insert(t.end(), bitmap.begin(), bitmap.end());
        return t;
    }
    void sync(const Bytes& body) { wlan_11n_rxba_sync_event(priv, body.data(), static_cast<USHORT>(body.size())); }
};

TEST_F(ReorderTest, OutOfOrderFramesInsideTheWindowGoUpInSequenceOrder) {
    make(100);
    feed_all({102, 101});
    EXPECT_TRUE(up.empty());
    feed_all({100});
    EXPECT_EQ(seqs(), (std::vector<USHORT>{100, 101, 102}));
    // 100 filled the hole, so 100 to 102 went up together and the window now starts at 103.
    EXPECT_EQ(table()->start_win, 103u);
    feed_all({103});
    EXPECT_EQ(seqs().back(), 103);
}

TEST_F(ReorderTest, ABlockAckRequestReleasesWhatLiesBeforeItsStart) {
    make(200, 8);
    // Window 8 from 200: 202 and 204 wait behind holes at 200, 201 and 203.
    feed_all({202, 204});
    EXPECT_EQ(bar(200), CORA_STATUS_SUCCESS);  // at the window start: only the in-order run, which is empty
    EXPECT_TRUE(up.empty());
    EXPECT_EQ(table()->start_win, 200u);
    EXPECT_EQ(bar(203), CORA_STATUS_SUCCESS);  // ahead: 202 goes up past the holes at 200 and 201
    EXPECT_EQ(seqs(), (std::vector<USHORT>{202}));
    EXPECT_EQ(table()->start_win, 203u);
    feed_all({203});
    // 203 closes the last hole, releasing itself and 204; the start moves to 205.
    EXPECT_EQ(seqs(), (std::vector<USHORT>{202, 203, 204}));
    EXPECT_EQ(table()->start_win, 205u);
}

TEST_F(ReorderTest, FramesFarAheadMoveTheWindowAndFramesBehindItAreDropped) {
    make(100, 64, 0xFFFF, 0);
    // 163 is 100 + 63, the last slot of the 64-slot window.
    feed_all({110, 163});
    // 2148 is 2048 past 100, so the window moves to end at it: 2148 - 63 = 2085. 2148 itself waits
    // in the last slot.
    EXPECT_EQ(feed(2148), CORA_STATUS_SUCCESS);
    EXPECT_EQ(seqs(), (std::vector<USHORT>{110, 163}));  // every slot of the old window released
    EXPECT_EQ(table()->start_win, 2085u);

    make(100, 64, 0xFFFF, 1);
    // 2149 is 2049 past 100 and is dropped with the second reason instead.
    EXPECT_EQ(feed(2149, 1), CORA_STATUS_FAILURE);
    EXPECT_EQ(os.count_lines("Dropping packet for seq check (2), Seq Num: 2149"), 1u);

    make(3000, 64, 0xFFFF, 2);
    // All three are dropped with the first reason; 2000 and 2999 lie just behind the start 3000.
    for (USHORT s : {952, 2000, 2999}) {
        EXPECT_EQ(feed(s, 2), CORA_STATUS_FAILURE) << s;
    }
    EXPECT_EQ(os.count_lines("Dropping packet for seq check (1)"), 3u);
    up.clear();
    EXPECT_EQ(feed(3010, 2), CORA_STATUS_SUCCESS);
    // 951 moves the window to 951 - 63 = 888, so the held 3010 goes up and 951 waits in the last
    // slot.
    EXPECT_EQ(feed(951, 2), CORA_STATUS_SUCCESS);
    EXPECT_EQ(seqs(), (std::vector<USHORT>{3010}));
    EXPECT_EQ(table(2)->start_win, 888u);
}

TEST_F(ReorderTest, AWindowMovingPast4095KeepsWhatStillLiesInsideIt) {
    make(4090, 64);
    // 4095 waits at slot 5; 20 waits 26 slots on, past the wrap.
    feed_all({4095, 20});
    // 73 is past the window's end 4153, which is 57; the start moves to 73 - 63 = 10. 4095 lies
    // before it and goes up; 20 stays held.
    feed_all({73});  // outside: the window moves to start at 10, 16 places on
    EXPECT_EQ(seqs(), (std::vector<USHORT>{4095}));
    EXPECT_EQ(table()->start_win, 10u);
    for (int s = 10; s <= 19; ++s) feed_all({s});
    std::vector<USHORT> expected{4095};
    for (USHORT s : range(10, 20)) expected.push_back(s);
    EXPECT_EQ(seqs(), expected);
    for (int s = 21; s <= 72; ++s) feed_all({s});
    EXPECT_EQ(seqs().back(), 73);
    // 4095, then the 64 numbers 10 to 73.
    EXPECT_EQ(up.size(), 1u + 64u);
}

TEST_F(ReorderTest, InOrderFramesPassStraightThroughTheWrap) {
    make(4094, 8);
    feed_all({4094, 4095, 0, 1});
    EXPECT_EQ(seqs(), (std::vector<USHORT>{4094, 4095, 0, 1}));
    // Each frame is at the window start, so it goes up at once and the start moves past 4095 to 0,
    // 1, then 2.
    EXPECT_EQ(table()->start_win, 2u);
}

TEST_F(ReorderTest, DuplicatesOfHeldOrFirmwareDroppedFramesAreRefused) {
    make(50, 8);
    // 52 waits behind 50 and 51.
    EXPECT_EQ(feed(52), CORA_STATUS_SUCCESS);
    EXPECT_EQ(feed(52), CORA_STATUS_FAILURE);
    EXPECT_EQ(os.count_lines("Drop Duplicate Pkt"), 1u);
    // Bit 0 of the bitmap marks 53 as dropped by the firmware.
    sync(sync_tlv(0, 53, {0x01}));
    // A frame at a slot already marked dropped counts as a duplicate too.
    EXPECT_EQ(feed(53), CORA_STATUS_FAILURE);
    EXPECT_EQ(os.count_lines("Drop Duplicate Pkt"), 2u);
    EXPECT_TRUE(up.empty());
}

TEST_F(ReorderTest, AFirmwareDroppedFrameLetsTheRunContinueWithoutGoingUp) {
    make(10, 8);
    // 10 is the window start, yet being marked does not send anything up.
    sync(sync_tlv(0, 10, {0x01}));
    EXPECT_TRUE(up.empty());
    feed_all({11});
    EXPECT_EQ(seqs(), (std::vector<USHORT>{11}));
    // 10 counts as filled, so 11 completes the run 10 to 11 and the start moves to 12, with only
    // 11 delivered.
    EXPECT_EQ(table()->start_win, 12u);
}

TEST_F(ReorderTest, HoldsAreReleasedWhenTheWindowTimerExpires) {
    make(50, 64);
    feed_all({53, 57});
    // The window timer, started when the first frame was held.
    FakeTimer* timer = os.timers.back();
    EXPECT_EQ(timer->last_ms, 3200u);  // 64 slots x 50 ms
    EXPECT_EQ(timer->last_periodic, 0);
    // One millisecond before expiry nothing has moved.
    machine.advance(3199 * host::kNsPerMs);
    EXPECT_TRUE(up.empty());
    const ULONG flushes = os.flushes;
    machine.advance(1 * host::kNsPerMs);
    // Expiry skips the holes at 50 to 52 and 54 to 56, releasing both held frames; the start
    // follows the last one, 57 + 1 = 58.
    EXPECT_EQ(seqs(), (std::vector<USHORT>{53, 57}));
    EXPECT_EQ(table()->start_win, 58u);
    // Indicated at once, not when some later frame arrives.
    EXPECT_EQ(os.flushes, flushes + 1);
}

TEST_F(ReorderTest, AfterHostSleepTheFirstFrameIsTakenWhateverItsNumber) {
    make(500, 8);
    // Sets the once-only flag that lets the next frame in regardless of where it falls.
    wlan_set_no_drop_all_bss(adapter, 1);
    // 100 lies behind the window at 500 yet is taken.
    EXPECT_EQ(feed(100), CORA_STATUS_SUCCESS);
    EXPECT_EQ(os.count_lines("Force no drop packet after HS_ACTIVED"), 1u);
    EXPECT_EQ(feed(10), CORA_STATUS_FAILURE);  // the flag was used up
}

TEST_F(ReorderTest, AWakePacketBehindTheWindowGoesUpAtOnce) {
    make(500, 8);
    // 0x08 is the wake bit: the frame goes up though it lies behind the window, and the start
    // stays at 500.
    EXPECT_EQ(feed(100, 0, 0x08), CORA_STATUS_SUCCESS);
    EXPECT_EQ(seqs(), (std::vector<USHORT>{100}));
    EXPECT_EQ(table()->start_win, 500u);
}

TEST_F(ReorderTest, TheFirstFrameMayMoveTheWindowPastTheLastKnownSequence) {
    struct Case {
        const char* name;
        int start_win;
        USHORT last_seq;
        USHORT first;
        ULONG after;
    };
    // Last 120 inside the window: 130 moves the start to 121. Nothing known: the start stays 100.
    // Last 4095: start (4095 + 1) mod 4096 = 0. First frame at the start: it goes up, giving 101
    // rather than 121.
    const Case cases[] = {
        {"last inside the window", 100, 120, 130, 121},
        {"nothing known", 100, 0xFFFF, 130, 100},
        {"last 4095 wraps to 0", 4090, 4095, 5, 0},
        {"first frame at the start", 100, 120, 100, 101},
    };
    // Each case uses its own TID, so earlier tables and rx_seq slots do not interfere.
    int tid = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.start_win, 64, c.last_seq, tid);
        up.clear();
        feed(c.first, tid);
        EXPECT_EQ(table(tid)->start_win, c.after);
        ++tid;
    }
}

// A table is found by every byte of the transmitter's address, and the debug snapshot marks each held slot with 1.
TEST_F(ReorderTest, TablesAreFoundByTheWholeAddressAndTheSnapshotMarksHeldSlots) {
    make(100, 8);
    Mac other = kPeer;
    other[0] = 0x06;  // differs from the peer in its first byte only
    EXPECT_EQ(wlan_11n_get_rxreorder_tbl(priv, 0, other.data()), nullptr);
    // Second table, same TID, window 4 from 300.
    wlan_11n_create_rxreorder_tbl(priv, other.data(), 0, 4, 300);
    rx_reorder_tbl* second = wlan_11n_get_rxreorder_tbl(priv, 0, other.data());
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, table());
    EXPECT_EQ(second->win_size, 4u);
    // Both fall in the peer's window, at slots 2 and 5.
    feed_all({102, 105});
    // Room for more rows than the two tables present.
    std::vector<cora_dbg_rx_reorder_table> rows(16);
    ASSERT_EQ(wlan_get_rxreorder_tbl(priv, rows.data()), 2u);
    for (ULONG r = 0; r < 2; ++r) {
        const bool peer = std::equal(kPeer.begin(), kPeer.end(), rows[r].ta);
        SCOPED_TRACE(peer ? "peer" : "other");
        EXPECT_EQ(rows[r].start_win, peer ? 100u : 300u);
        EXPECT_EQ(rows[r].win_size, peer ? 8u : 4u);
        // Every one of the 64 snapshot slots is checked, so nothing beyond each window is marked
        // either.
        for (ULONG i = 0; i < 64; ++i) EXPECT_EQ(rows[r].buffer[i], peer && (i == 2 || i == 5) ? 1u : 0u) << i;
    }
    // 106 lies past both held frames, so they go up in order over the holes at 100, 101, 103 and
    // 104.
    EXPECT_EQ(bar(106), CORA_STATUS_SUCCESS);
    EXPECT_EQ(seqs(), (std::vector<USHORT>{102, 105}));
}

TEST_F(ReorderTest, AOneSlotWindowPassesFramesStraightThrough) {
    // A one-slot window: each frame is at or past its only slot, so the window moves onto it and
    // it goes up.
    make(300, 1);
    feed_all({305, 310, 311});
    EXPECT_EQ(seqs(), (std::vector<USHORT>{305, 310, 311}));
    EXPECT_EQ(table()->start_win, 312u);
}

// Windows of 0 slots or wider than the parameter set can name (1024) are never made; the widest it can name, 1023
// slots, is.
TEST_F(ReorderTest, WindowsAreMadeFromOneTo1023Slots) {
    wlan_11n_create_rxreorder_tbl(priv, kPeer.data(), 0, 0, 10);
    EXPECT_EQ(table(), nullptr);
    wlan_11n_create_rxreorder_tbl(priv, kPeer.data(), 0, 1024, 10);
    EXPECT_EQ(table(), nullptr);
    // With no table made, the reordering step hands the frame straight up and answers success.
    EXPECT_EQ(feed(12), CORA_STATUS_SUCCESS);  // no table: straight up
    EXPECT_EQ(seqs(), (std::vector<USHORT>{12}));
    wlan_11n_create_rxreorder_tbl(priv, kPeer.data(), 0, 1023, 10);
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->win_size, 1023u);
}

TEST_F(ReorderTest, MalformedSyncEventsMarkNothing) {
    // Window 16 from 10; each malformed event below must leave every slot empty.
    make(10, 16);
    struct Case {
        const char* name;
        Bytes body;
    };
    const Case cases[] = {
        {"bitmap longer than its TLV", sync_tlv(0, 10, {0xFF}, 0, 0x0199, 299)},
        {"TLV longer than the event", sync_tlv(0, 10, {0xFF}, 100)},
        {"TLV shorter than its fixed part", sync_tlv(0, 10, {0xFF}, -2)},
        {"wrong TLV type first", [] {
             // A valid TLV after one of the wrong type marks nothing either.
             Bytes b = sync_tlv(0, 10, {0xFF}, 0, 0x0198);
             Bytes good = sync_tlv(0, 10, {0xFF});
             b.insert(b.end(), good.begin(), good.end());
             return b;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sync(c.body);
        for (ULONG i = 0; i < table()->win_size; ++i) EXPECT_EQ(table()->rx_reorder_ptr[i], nullptr) << i;
    }
    // A well-formed event with two TLVs marks from both; bits of later bytes stand for start + 8i + j.
    Bytes two = sync_tlv(0, 10, {0x00, 0x02});
    Bytes second = sync_tlv(0, 12, {0x01});
    two.insert(two.end(), second.begin(), second.end());
    sync(two);
    // Second byte, bit 1: 10 + 8 + 1 = 19, slot 19 - 10 = 9.
    EXPECT_EQ(table()->rx_reorder_ptr[9], RX_PKT_DROPPED_IN_FW);  // 10 + 8 + 1
    // The second TLV marks 12, slot 12 - 10 = 2.
    EXPECT_EQ(table()->rx_reorder_ptr[2], RX_PKT_DROPPED_IN_FW);
}

TEST_F(ReorderTest, DeletingTablesPassesHeldFramesUpFirst) {
    make(100, 8);
    feed_all({103, 101});
    // A value in another TID's slot, to show cleanup resets every slot, not just those with
    // tables.
    priv->rx_ba.rx_seq[3] = 77;
    const ULONG flushes = os.flushes;
    wlan_11n_cleanup_reorder_tbl(priv);
    // 101 and 103 go up in sequence order though 100 and 102 never came.
    EXPECT_EQ(seqs(), (std::vector<USHORT>{101, 103}));
    EXPECT_EQ(os.flushes, flushes + 1);  // and indicated at once
    EXPECT_EQ(table(), nullptr);
    EXPECT_EQ(priv->rx_ba.rx_seq[3], 0xFFFF);
}

// --- block-ack commands --------------------------------------------------------------------------------------

// A peer's ADDBA request: result, peer, dialog token 7, parameter set, timeout, starting sequence number.
Bytes addba_request(USHORT param, USHORT ssn) {
    // Byte 0 result, bytes 1 to 6 peer, byte 7 dialog token, then u16 parameter set, timeout and
    // starting number.
    Bytes r(14, 0);
    put_mac(r, 1, kPeer);
    r[7] = 7;
    put16(r, 8, param);
    put16(r, 10, 0x0000);
    put16(r, 12, ssn);
    return r;
}

TEST_F(ReorderTest, TheAddbaAnswerOffersOurWindowAndMakesTheTable) {
    struct Case {
        const char* name;
        // 0x100F: bit 0 A-MSDU, bit 1 immediate policy, TID (0x0F >> 2) & 0xF = 3, buffer size
        // 0x100F >> 6 = 64.
        USHORT param;  // A-MSDU bit, immediate policy, TID, buffer size 64
        UCHAR reject;
        UCHAR wps;
        ULONG rx_win;
        Bytes status_and_param;
        bool table;
    };
    const Case cases[] = {
        {"accepted", 0x100F, 0, 0, 32, {0x00, 0x00, 0x0E, 0x08}, true},
        {"TID refused", 0x100F, 1, 0, 32, {0x25, 0x00, 0x0E, 0x08}, true},
        {"WPS running", 0x100F, 0, 1, 32, {0x25, 0x00, 0x0E, 0x08}, true},
        {"TID 9", 0x1027, 0, 0, 32, {0x25, 0x00, 0x26, 0x08}, false},
        {"window 0", 0x100F, 0, 0, 0, {0x00, 0x00, 0x0E, 0x00}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's table so table(3) reflects this case alone.
        wlan_11n_cleanup_reorder_tbl(priv);
        priv->addba_reject[3] = c.reject;
        priv->role.wps_session = c.wps;
        priv->addba_param.rx_win_size = c.rx_win;
        UCHAR cmd[2048] = {};
        Bytes request = addba_request(c.param, 0x0123);
        ASSERT_EQ(wlan_cmd_11n_addba_rspgen(priv, cmd, request.data()), CORA_STATUS_SUCCESS);
        // Command 0x00CF, size 24, four zero bytes, then result 0 at byte 8.
        Bytes expected{0xCF, 0x00, 0x18, 0x00, 0, 0, 0, 0, 0x00};
        expected.insert(expected.end(), kPeer.begin(), kPeer.end());
        expected.push_back(7);
        expected.insert(expected.end(), c.status_and_param.begin(), c.status_and_param.end());
        // Timeout 0, then the peer's starting number 0x0123, echoed.
        expected.insert(expected.end(), {0x00, 0x00, 0x23, 0x01});
        EXPECT_EQ(Bytes(cmd, cmd + 24), expected);
        EXPECT_EQ(table(3) != nullptr, c.table);
        if (c.table) {
            // The table takes our window (32) and the peer's starting number.
            EXPECT_EQ(table(3)->win_size, 32u);
            EXPECT_EQ(table(3)->start_win, 0x123u);
        }
    }
}

TEST_F(ReorderTest, AFailedAddbaAnswerDeletesItsTable) {
    for (USHORT status : {0, 37}) {
        SCOPED_TRACE(status);
        // Window 32 from 0x123 for TID 3, the TID named by the answer's parameter set 0x080E.
        make(0x123, 32, 0xFFFF, 3);
        Bytes resp(24, 0);
        put16(resp, 0, 0x80CF);
        put16(resp, 2, 24);
        put_mac(resp, 9, kPeer);
        put16(resp, 16, status);
        put16(resp, 18, 0x080E);
        EXPECT_EQ(wlan_ret_11n_addba_resp(priv, resp.data()), CORA_STATUS_SUCCESS);
        // Status 0 keeps the table; 37 deletes it.
        EXPECT_EQ(table(3) != nullptr, status == 0);
        wlan_11n_cleanup_reorder_tbl(priv);
    }
}

TEST_F(ReorderTest, AStreamTimeoutSendsADelbaWithReason39) {
    // Byte 0 TID 5, bytes 1 to 6 the peer, byte 7 initiator 1.
    UCHAR body[32] = {5, 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01, 1};
    wlan_11n_ba_stream_timeout(priv, body);
    ASSERT_EQ(wlan_exec_next_cmd(adapter), CORA_STATUS_SUCCESS);
    const std::vector<Write> cmds = os.commands();
    ASSERT_FALSE(cmds.empty());
    const Bytes& w = cmds.back().bytes;
    // Four bytes lead the write before the 20-byte command.
    ASSERT_EQ(w.size(), 4u + 20u);
    EXPECT_EQ(Bytes(w.begin() + 4, w.begin() + 8), (Bytes{0xD0, 0x00, 0x14, 0x00}));
    // Parameter 0x5800 puts TID 5 in bits 12 to 15 with initiator bit 11 set; reason 0x0027 = 39.
    EXPECT_EQ(Bytes(w.begin() + 12, w.end()),
              (Bytes{0x00, 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0x00, 0x58, 0x27, 0x00, 0x00}));
}

TEST_F(ReorderTest, AddbaRequestAndDelbaCarryTheCallersRecord) {
    UCHAR cmd[2048] = {};
    Bytes record = filled(14, 0x30);
    ASSERT_EQ(wlan_cmd_11n_addba_req(priv, cmd, record.data()), CORA_STATUS_SUCCESS);
    // Command 0x00CE, size 22: the 8-byte header and the whole 14-byte record.
    EXPECT_EQ(Bytes(cmd, cmd + 4), (Bytes{0xCE, 0x00, 0x16, 0x00}));
    EXPECT_EQ(Bytes(cmd + 8, cmd + 22), record);
    ASSERT_EQ(wlan_cmd_11n_delba(priv, cmd, record.data()), CORA_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(cmd, cmd + 4), (Bytes{0xD0, 0x00, 0x14, 0x00}));
    // Size 20: only the record's first 12 bytes are copied.
    EXPECT_EQ(Bytes(cmd + 8, cmd + 20), Bytes(record.begin(), record.begin() + 12));
}

TEST_F(ReorderTest, FlushingTheReceiveStreamsSendsADelbaForEachAsRecipient) {
    // Answers each command the core sends, through the OS side's command hook.
    FakeFirmware firmware{machine, os};
    cora_ioctl_req request{};
    // With no tables the request completes at once with success.
    EXPECT_EQ(wlan_flush_rxreorder_tbl(adapter, &request), CORA_STATUS_SUCCESS);  // none: nothing sent
    EXPECT_EQ(os.count_lines("RxReorderTblPtr Empty. No active RX BA streams found."), 1u);
    make(10, 8, 0xFFFF, 2);
    make(10, 8, 0xFFFF, 6);
    // Two receive tables, TIDs 2 and 6, so two DELBAs are due.
    EXPECT_EQ(wlan_flush_rxreorder_tbl(adapter, &request), CORA_STATUS_PENDING);
    // The main process sends them one at a time; the request rides on the last and completes with its answer.
    std::vector<Bytes> delbas;
    std::size_t completions_at_second = 0;
    os.on_command = [&](const Write& w) {
        // Command word 0x00D0 (DELBA) follows the 4-byte lead of each write.
        if (w.bytes.size() >= 6 && get16(w.bytes, 4) == 0x00D0) {
            delbas.push_back(w.bytes);
            // Completions already seen when the last DELBA goes out; zero shows the request waits
            // for its answer.
            if (delbas.size() == 2) completions_at_second = os.completions.size();
        }
        firmware.on_command(w);
    };
    os.kick();  // as the OS side does after a pending request
    machine.run_until_idle();
    os.on_command = nullptr;  // the firmware ends with this test
    ASSERT_EQ(delbas.size(), 2u);
    // The firmware never got a command before answering the previous one.
    EXPECT_EQ(firmware.overlapping, 0u);
    for (size_t i = 0; i < 2; ++i) {
        // Peer at 4 lead bytes + 8 header bytes + 1 result byte = 13.
        EXPECT_EQ(Bytes(delbas[i].begin() + 13, delbas[i].begin() + 19), Bytes(kPeer.begin(), kPeer.end()));
        EXPECT_EQ(get16(delbas[i], 19), i == 0 ? 0x2000 : 0x6000);  // TID in bits 12-15, initiator bit 11 clear
    }
    EXPECT_EQ(completions_at_second, 0u);
    ASSERT_EQ(os.completions.size(), 1u);
    EXPECT_EQ(os.completions[0].request, &request);
    EXPECT_EQ(os.completions[0].status, CORA_STATUS_SUCCESS);
}

TEST_F(ReorderTest, TearingDownTheReceiveSideDeletesOnlyWhenThePeerStartedIt) {
    struct Case {
        UCHAR type;
        int initiator;
        bool deleted;
    };
    // Type 2 with initiator 1 and type 1 with initiator 0 delete the table; the other two pairings
    // leave it.
    for (const Case& c : {Case{2, 1, true}, Case{1, 0, true}, Case{2, 0, false}, Case{1, 1, false}}) {
        SCOPED_TRACE(testing::Message() << int(c.type) << "/" << c.initiator);
        make(10, 8);
        cora_11n_delete_bastream_tbl(priv, 0, kPeer.data(), c.type, c.initiator);
        EXPECT_EQ(table() == nullptr, c.deleted);
        // Clears any table left by a case so the next one starts from none.
        wlan_11n_cleanup_reorder_tbl(priv);
    }
}

}  // namespace core_rxreorder_test
