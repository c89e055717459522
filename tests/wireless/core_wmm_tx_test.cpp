// The core's transmit side: WMM queues and their order, transmit descriptors, block-ack streams, the WMM
// commands and the bypass queue, against the simulated firmware and its air peer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/wlan_shared.h"
#include "core/wlan_sta.h"
#include "core_sim.h"
#include "interleave_seed.h"

namespace core_wmm_tx_test {

using core_test::Req;
using core_test::SimCore;
using core_test::Write;

// Exercises the core's transmit side against a simulated firmware and its air peer. Helpers build
// a connected station core, Ethernet frames and OS buffers, queue the buffers through
// cora_send_packet, then run the simulated machine and inspect three records: the data-endpoint
// writes, the OS completions and what the air peer received. The tests cover the descriptor
// written in front of each frame, the WMM downgrade and rank tables, dequeue order across TIDs,
// peers and interfaces, and completion statuses. They also cover the bypass queue, block-ack
// stream setup and teardown, and the encoding and answers of the WMM commands. Most tests rely on
// connected_core's order: the role is connected with WMM enabled, then the queues are set up, then
// a receiver-address list is added under the WMM lock.
constexpr UCHAR kBssid[6] = {0x02, 0x50, 0x45, 0x45, 0x52, 0x01};
constexpr UCHAR kPeerA[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};
constexpr UCHAR kPeerB[6] = {0x02, 0xBB, 0x00, 0x00, 0x00, 0x02};

// A started core whose station is connected, its data writes going to the simulated firmware.
std::unique_ptr<SimCore> connected_core(UCHAR frame_type = 0, ULONG bss_mode = 1) {
    // The firmware hook leaves the configuration at its defaults. The registration hook sets
    // frame_type on the first interface row before the core starts, so each test picks it per
    // core; TxDescriptorRules passes 2 and reads it back from the descriptor.
    auto core = std::make_unique<SimCore>(std::function<void(wlan_fw::FirmwareConfig&)>{},
                                          [frame_type](cora_registration& reg) { reg.bss_attr[0].frame_type = frame_type; });
    SimCore* c = core.get();
    // Each data write is handed straight to the firmware's data handler, so a frame reaches the
    // air peer inside the write call. Tests that set on_data to nullptr see only the host side.
    c->os.on_data = [c](const Write& w) { c->fw->handle_data_out(w.bytes); };
    // The fake OS frees buffers once their send completes, so sent buffers need no cleanup. Tests
    // that build a buffer and never send it free it themselves with free_os_buffer.
    c->os.free_sent_buffers = true;
    cora_private* priv = c->priv();
    priv->role.media_connected = 1;
    priv->role.bss_mode = bss_mode;
    priv->role.wmm_enabled = 1;
    // The queues are set up only after the role fields are set, because wmm_enabled and bss_mode
    // are already in place when setup reads the role.
    wlan_wmm_setup_queues(priv);
    // In infrastructure mode (bss_mode 1) one list for the access point is added up front. In ad
    // hoc mode (2) no list exists until a frame arrives, and the first frame to a peer creates
    // lists for it.
    if (bss_mode == 1) {
        // Lists are added under the WMM lock, as every other caller in these tests does.
        wlan_spin_lock(c->adapter, priv->wmm_lock);
        wlan_ralist_add(priv, kBssid);
        wlan_spin_unlock(c->adapter, priv->wmm_lock);
    }
    return core;
}

// The TID a frame of this priority is queued on, read under the WMM lock as the send path reads it: command
// responses on the main process rewrite the table.
UCHAR downgraded_tid(cora_private* priv, ULONG priority) {
    wlan_spin_lock(priv->adapter, priv->wmm_lock);
    const UCHAR tid = wlan_wmm_downgrade_tid(priv, priority);
    wlan_spin_unlock(priv->adapter, priv->wmm_lock);
    return tid;
}

// Builds a frame with a 14-byte header: destination, a fixed source, and EtherType 0x0800. Every
// other byte is fill, so the last byte doubles as a tag for tests that compare order. For example,
// eth_frame(kPeerA, 10, 0xA1) is 24 bytes long and ends in 0xA1.
std::vector<UCHAR> eth_frame(const UCHAR* dest, size_t payload, UCHAR fill) {
    // The whole vector starts as fill, so the header writes below overwrite only its first 14
    // bytes.
    std::vector<UCHAR> f(14 + payload, fill);
    std::memcpy(f.data(), dest, 6);
    const UCHAR src[6] = {0x02, 0x1e, 0x5a, 0x10, 0x00, 0x01};
    std::memcpy(f.data() + 6, src, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    return f;
}

// Allocates headroom plus the frame and places the frame at data_offset = headroom, leaving that
// many bytes in front for the descriptor. The default of 32 is enough. With headroom 8,
// TxCompletion shows the frame refused.
cora_buffer* tx_buffer(SimCore& c, const std::vector<UCHAR>& frame, ULONG priority, ULONG headroom = 32) {
    cora_buffer* b = c.os.new_os_buffer(static_cast<ULONG>(headroom + frame.size()));
    b->data_offset = headroom;
    b->data_len = static_cast<ULONG>(frame.size());
    // A zero-length frame skips the copy. TxDescriptorRules uses this to check that a buffer
    // without data is refused.
    if (!frame.empty()) std::memcpy(b->data + headroom, frame.data(), frame.size());
    b->priority = priority;
    // Interface 0 by default. The two-interface tests overwrite bss_index after the call.
    b->bss_index = 0;
    return b;
}

// Queues without letting the main process run, so a test can arrange several frames first.
cora_buffer* queue(SimCore& c, const std::vector<UCHAR>& frame, ULONG priority) {
    cora_buffer* b = tx_buffer(c, frame, priority);
    // PENDING is expected even when the core drops the frame at once: the drop completes the
    // buffer inside the send call. EXPECT rather than ASSERT lets the buffer still be returned.
    EXPECT_EQ(cora_send_packet(c.adapter, b), CORA_STATUS_PENDING);
    return b;
}

void pump(SimCore& c, std::uint64_t ms = 20) {
    // The kick asks for a main-process pass. The run then advances the simulated clock by ms, so
    // the pass, the firmware's answers and any write completions all happen before the test
    // checks.
    c.os.kick();
    c.run(ms);
}

std::vector<Write> data_writes(const SimCore& c) {
    // Keeps only writes on the data endpoint, dropping command traffic.
    std::vector<Write> out;
    for (const Write& w : c.os.writes)
        if (w.port == CORA_USB_EP_DATA) out.push_back(w);
    return out;
}

size_t completions_of(const SimCore& c, const cora_buffer* b) {
    // Tests expect exactly 1 for each buffer, which shows that a frame is completed once and never
    // twice on any path.
    size_t n = 0;
    for (const auto& s : c.os.sent) n += s.buffer == b ? 1 : 0;
    return n;
}

ra_list* first_list(cora_private* priv, ULONG tid) {
    // Follows the TID's list head to its first entry. In an infrastructure core this is the access
    // point's list. Callers use it only after a list has been added.
    return cora_container<ra_list>(priv->tid_tbl[tid].link.next);
}

// ---- Descriptors ------------------------------------------------------------------------------------------------

struct DescriptorCase {
    // Added on top of the 17-byte descriptor, so the expected offset is always 17 + pad.
    ULONG pad;           // bytes between descriptor and frame
    // The offset the descriptor reports between its start and the frame. It is compared with the
    // fifth descriptor byte.
    USHORT expected_offset;
};

class TxDescriptor : public testing::TestWithParam<DescriptorCase> {};

TEST_P(TxDescriptor, SitsOnAnEightByteBoundaryInFrontOfTheFrame) {
    auto core = connected_core();
    cora_private* priv = core->priv();
    // Default control word. Its value must not show up in the descriptor, because priority 5 has a
    // per-TID word.
    priv->tx_control = 0x00000010;
    // Per-TID word for TID 5. The descriptor's bytes 8 to 11 carry it little-endian as 0x00, 0x00,
    // 0x02, 0x00.
    priv->tx_control_tid[5] = 0x00020000;
    const std::vector<UCHAR> frame = eth_frame(kBssid, 46, 0x5A);
    // 64 bytes of headroom leave room to slide the frame up to 7 bytes either way from offset 64.
    cora_buffer* b = tx_buffer(*core, frame, 5, 64);
    // Move the frame so that (frame - 17) lies `pad` bytes past an 8-byte boundary.
    const auto start = reinterpret_cast<ULONG_PTR>(b->data + 64 - 17);
    // Subtracting start % 8 brings frame - 17 onto an 8-byte boundary, and adding pad then moves
    // it pad bytes past. For example, with start % 8 == 5 and pad 3, data_offset is 62. The
    // descriptor must then start 3 bytes earlier than frame - 17 to stay aligned, giving offset
    // 20.
    b->data_offset = 64 - static_cast<ULONG>(start % 8) + GetParam().pad;
    // The source and destination can overlap by up to 7 bytes, so memmove rather than memcpy.
    std::memmove(b->data + b->data_offset, b->data + 64, frame.size());
    b->tx_control = 3;
    // Saved so the check below can prove the frame did not move: the descriptor is prepended by
    // lowering data_offset and raising data_len by the same amount.
    const ULONG frame_offset = b->data_offset;
    UCHAR* txpd = wlan_ops_sta_process_txpd(priv, b);
    ASSERT_NE(txpd, nullptr);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(txpd) % 8, 0u);
    EXPECT_EQ(txpd, b->data + b->data_offset);
    EXPECT_EQ(b->data_offset + b->data_len, frame_offset + frame.size());
    const std::vector<UCHAR> bytes(txpd, txpd + 17);
    const USHORT off = GetParam().expected_offset;
    // Byte 2 is 60, the frame length 14 + 46. Byte 4 is the offset from the parameter, and bytes 8
    // to 11 hold the per-TID control word.
    EXPECT_EQ(bytes, (std::vector<UCHAR>{0x00, 0x00, 60, 0x00, static_cast<UCHAR>(off), 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0x02, 0x00, 0x05, 0x00, 0x00, 0x00, 0x03}));
    // This buffer is never sent, so no completion frees it.
    core_test::FakeOs::free_os_buffer(b);
}

// The four pads give offsets 17 + pad: 17, 18, 20 and 24. Pad 7 is the widest gap before the next
// boundary.
INSTANTIATE_TEST_SUITE_P(Pads, TxDescriptor,
                         testing::Values(DescriptorCase{0, 17}, DescriptorCase{1, 18}, DescriptorCase{3, 20},
                                         DescriptorCase{7, 24}));

TEST(TxDescriptorRules, RefusesNoDataAndTooLittleHeadRoomAndFallsBackToTheDefaultControlWord) {
    // Frame type 2 on the first row. The check on txpd[15] reads it back.
    auto core = connected_core(2);
    cora_private* priv = core->priv();
    priv->tx_control = 0x11223344;
    struct Case {
        ULONG headroom;
        ULONG length;
        bool taken;
    };
    // With a 30-byte frame, 24 bytes of headroom is refused and 25 accepted, which puts the
    // boundary exactly there. The third case has ample headroom but no data and is still refused.
    for (const Case& k : {Case{24, 30, false}, Case{25, 30, true}, Case{40, 0, false}}) {
        SCOPED_TRACE(k.headroom);
        cora_buffer* b = tx_buffer(*core, std::vector<UCHAR>(k.length, 0x11), 9, k.headroom);
        UCHAR* txpd = wlan_ops_sta_process_txpd(priv, b);
        EXPECT_EQ(txpd != nullptr, k.taken);
        if (txpd != nullptr) {
            EXPECT_GE(txpd, b->data);
            EXPECT_EQ(txpd[8], 0x44);  // priority 9 has no per-TID word: the default one
            // The high byte of 0x11223344, which shows all four bytes of the default word are
            // written little-endian.
            EXPECT_EQ(txpd[11], 0x11);
            EXPECT_EQ(txpd[15], 1);  // native 802.11 interface
        } else {
            // Refused buffers get this error word set on them; no completion is involved here.
            EXPECT_EQ(b->error_word, 0x80000001u);
        }
        core_test::FakeOs::free_os_buffer(b);
    }
}

TEST(TxDescriptorRules, TheNullPacketIsABareDescriptor) {
    auto core = connected_core();
    cora_private* priv = core->priv();
    // The null packet's control word, read back from bytes 8 to 11 as 0x02, 0x01, 0x00, 0x00.
    priv->tx_control = 0x00000102;
    ASSERT_EQ(wlan_send_null_packet(priv, 0x09), CORA_STATUS_PENDING);
    // Five simulated milliseconds are enough for the write to reach the firmware.
    core->run(5);
    const auto writes = data_writes(*core);
    ASSERT_EQ(writes.size(), 1u);
    // Seventeen bytes: the descriptor alone, with a zero length, offset 17 and the flags argument
    // 0x09 in byte 13. No frame follows.
    EXPECT_EQ(writes[0].bytes, (std::vector<UCHAR>{0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00,
                                                   0x00, 0x07, 0x09, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(core->fw->protocol_errors().empty());
    EXPECT_TRUE(core->fw->air_peer().received().empty());  // nothing goes on the air
    // Refused while a data write is under way.
    core->adapter->data_sent = 1;
    EXPECT_EQ(wlan_send_null_packet(priv, 0x09), CORA_STATUS_FAILURE);
    core->adapter->data_sent = 0;
}

// The power-save words and the last-packet mark are the main process's own: the checks run in a pass.
TEST(TxDescriptorRules, TheLastPacketIsMarkedOnlyWhenNothingElseWaits) {
    auto core = connected_core();
    cora_private* priv = core->priv();
    cora_adapter* adapter = core->adapter;
    cora_buffer* b = tx_buffer(*core, eth_frame(kBssid, 10, 1), 0);
    // Runs the checks as if inside a main-process pass, because the power-save fields belong to
    // the main process and touching them from outside would race with it.
    core->in_main_pass([&] {
        // With no sleep period there is no mark, and null_packet_due keeps its value of 1.
        adapter->sleep_period = 0;
        adapter->null_packet_due = 1;
        EXPECT_EQ(wlan_check_last_packet_indication(priv), 0);
        EXPECT_EQ(adapter->null_packet_due, 1);
        // A sleep period with nothing else pending marks the packet and clears the pending null
        // packet.
        adapter->sleep_period = 20;
        EXPECT_EQ(wlan_check_last_packet_indication(priv), 1);
        EXPECT_EQ(adapter->null_packet_due, 0);
        // A command in flight prevents the mark and sets null_packet_due again, even though the
        // previous call had cleared it.
        adapter->cmd_sent = 1;
        EXPECT_EQ(wlan_check_last_packet_indication(priv), 0);
        EXPECT_EQ(adapter->null_packet_due, 1);
        adapter->cmd_sent = 0;
        // In U-APSD the last frame carries the flag and holds further sending.
        adapter->uapsd_ps_mode = 1;
        // The descriptor is built inside the pass, so the last-packet check runs on the main
        // process's own state.
        UCHAR* txpd = wlan_ops_sta_process_txpd(priv, b);
        ASSERT_NE(txpd, nullptr);
        EXPECT_EQ(txpd[13], 0x08);
        EXPECT_EQ(adapter->tx_blocked, 1);
        // Restores every power-save field, so the passes that follow, and the core's teardown, do
        // not see U-APSD or a blocked transmit.
        adapter->tx_blocked = 0;
        adapter->uapsd_ps_mode = 0;
        adapter->sleep_period = 0;
        adapter->null_packet_due = 0;
    });
    core_test::FakeOs::free_os_buffer(b);
}

TEST(WmmCommands, ShortAnswersLeaveTheRequestAlone) {
    auto core = connected_core();
    cora_private* priv = core->priv();
    using Handler = cora_status (*)(cora_private*, UCHAR*, cora_ioctl_req*);
    struct Case {
        Handler handler;
        USHORT code;
        USHORT needed;  // the smallest answer the handler reads
    };
    for (const Case& k : {Case{wlan_ret_wmm_queue_config, 0x0070, 18}, Case{wlan_ret_wmm_queue_stats, 0x0081, 43},
                          Case{wlan_ret_wmm_ts_status, 0x005D, 16}, Case{wlan_ret_wmm_delts_req, 0x006F, 12}}) {
        SCOPED_TRACE(k.code);
        // Answer bytes default to 0x77, so any field a handler copies into the request payload
        // changes it visibly.
        std::vector<UCHAR> answer(64, 0x77);
        answer[0] = static_cast<UCHAR>(k.code);
        answer[1] = 0x80;
        // Bytes 2 and 3 are the answer's little-endian size. One byte short of what the handler
        // reads must leave the request untouched. For example, queue stats needs 43, so a size of
        // 42 changes nothing and 43 fills the request.
        answer[2] = static_cast<UCHAR>(k.needed - 1);
        answer[3] = 0;
        Req r(0xA0000, 0xA0005, CORA_ACT_GET, 340);
        const std::vector<UCHAR> before = r.payload;
        ASSERT_EQ(k.handler(priv, answer.data(), &r.req), CORA_STATUS_SUCCESS);
        EXPECT_EQ(r.payload, before);
        // The same answer at exactly the needed size is read, which pins each handler's bound to
        // that one byte.
        answer[2] = static_cast<UCHAR>(k.needed);
        ASSERT_EQ(k.handler(priv, answer.data(), &r.req), CORA_STATUS_SUCCESS);
        EXPECT_NE(r.payload, before);
    }
}

// ---- Frames on the air ------------------------------------------------------------------------------------------

TEST(TxPath, FramesReachThePeerByteForByteAcrossSizesAndPriorities) {
    auto core = connected_core();
    std::vector<std::vector<UCHAR>> frames;
    // Payloads of 1 to 1486 bytes, so the largest frame is 1500 bytes with its header. Two frames
    // of each size, with differing fill, keep mismatches visible.
    const ULONG sizes[] = {1, 46, 200, 1486};
    ULONG priority = 0;
    for (ULONG size : sizes) {
        for (int i = 0; i < 2; ++i) {
            frames.push_back(eth_frame(kBssid, size, static_cast<UCHAR>(size + i)));
            // Priorities cycle through 0 to 7 over the eight frames.
            cora_buffer* b = tx_buffer(*core, frames.back(), priority++ % 8);
            ASSERT_EQ(cora_send_packet(core->adapter, b), CORA_STATUS_PENDING);
            // Each frame is pumped out before the next is queued, so air order matches queue order
            // despite the mixed priorities.
            pump(*core, 5);
        }
    }
    const auto& received = core->fw->air_peer().received();
    ASSERT_EQ(received.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(received[i].frame, frames[i]) << i;
    EXPECT_TRUE(core->fw->protocol_errors().empty());
    ASSERT_EQ(core->os.sent.size(), frames.size());
    for (const auto& s : core->os.sent) EXPECT_EQ(s.status, CORA_STATUS_SUCCESS);
    // Every list drained once all frames left.
    EXPECT_TRUE(wlan_wmm_lists_empty(core->adapter));
}

TEST(TxPath, ADisconnectedInterfaceDropsTheFrame) {
    auto core = connected_core();
    // A disconnected interface refuses at send time. The completion below already exists without
    // any pump.
    core->priv()->role.media_connected = 0;
    cora_buffer* b = queue(*core, eth_frame(kBssid, 10, 1), 0);
    // Completed once, inside cora_send_packet, even though the call returned PENDING.
    EXPECT_EQ(completions_of(*core, b), 1u);
    EXPECT_EQ(core->os.sent.back().status, CORA_STATUS_FAILURE);
}

TEST(TxPath, AnInfrastructureStationWithoutListsDropsTheFrame) {
    // No association has been answered, so the TID has no list.
    auto fresh = std::make_unique<SimCore>();
    // A default SimCore: the frame is refused because the TID has no list, not because the
    // interface is disconnected.
    fresh->os.free_sent_buffers = true;
    fresh->priv()->role.media_connected = 1;
    cora_buffer* c = queue(*fresh, eth_frame(kBssid, 10, 1), 0);
    EXPECT_EQ(completions_of(*fresh, c), 1u);
    EXPECT_EQ(fresh->os.sent.back().status, CORA_STATUS_FAILURE);
}

// ---- Queueing and downgrade -------------------------------------------------------------------------------------

TEST(WmmQueues, AdmissionStateDowngradesTheAccessCategory) {
    auto core = connected_core();
    cora_private* priv = core->priv();
    struct Case {
        // Index order is BK 0, BE 1, VI 2, VO 3. A category that needs admission but has no flow
        // created counts as closed, as the fourth case shows.
        UCHAR status[4][3];  // BK, BE, VI, VO: disabled, flow required, flow created
        ULONG priority;
        UCHAR tid;
    };
    const Case cases[] = {
        {{{0, 0, 0}, {1, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 0, 1},  // BE closed: BK, first of its pair
        {{{0, 0, 0}, {1, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 3, 2},  // second of the pair
        {{{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 0, 0}}, 5, 3},  // VI closed: BE
        {{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 0, 0}}, 7, 2},  // VO, VI closed, BE needs admission: BK
        {{{1, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 1, 1},  // BK closed stays BK
        {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 6, 6},
        {{{0, 0, 0}, {1, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 12, 1},  // out of range counts as BE
    };
    for (const Case& k : cases) {
        // Each case overwrites the whole status table and rebuilds the downgrade from it, so cases
        // do not leak into one another.
        std::memcpy(priv->role.wmm_ac_status, k.status, sizeof(k.status));
        // Rebuilds the downgrade table. downgraded_tid then reads it under the lock.
        wlan_wmm_setup_ac_downgrade(priv);
        EXPECT_EQ(downgraded_tid(priv, k.priority), k.tid) << k.priority;
    }
}

TEST(WmmQueues, ATableNeverSetUpSendsEveryPriorityToBackground) {
    // No connected_core here: the queues and downgrade table were never set up.
    SimCore fresh;
    for (ULONG p = 0; p < 8; ++p) {
        const UCHAR tid = downgraded_tid(fresh.priv(), p);
        // Either TID of BK is accepted. Which one depends on the priority's place in its pair.
        EXPECT_TRUE(tid == 1 || tid == 2) << p;
    }
}

std::vector<UCHAR> wmm_element(const UCHAR (&records)[4][2]) {
    // A WMM parameter element with id 0xDD and length 24, then the WMM OUI and type, subtype 1,
    // version 1, a QoS-info byte and a reserved byte. The four 4-byte AC records bring it to 26
    // bytes in all.
    std::vector<UCHAR> ie = {0xDD, 24, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x03, 0x00};
    // Only the first two bytes of each record are set; the rest are zero.
    for (const auto& r : records) {
        ie.push_back(r[0]);
        ie.push_back(r[1]);
        ie.push_back(0);
        ie.push_back(0);
    }
    return ie;
}

TEST(WmmQueues, TheAccessPointsBackOffsOrderTheQueues) {
    auto core = connected_core();
    cora_private* priv = core->priv();
    struct Case {
        // The ACI in bits 5 and 6 selects the category, and the low nibble of the first byte is
        // AIFSN. The third case shows ECWmin taken as a contention window of 2^ECWmin - 1 and half
        // of it added to AIFSN.
        UCHAR records[4][2];  // {AIFSN | ACI << 5, ECWmin}
        UCHAR order[4];
        UCHAR rank_to_tid[8];
    };
    const Case cases[] = {
        // VO 2, VI 3, BE 7, BK 7: equal BE and BK put the higher AC first.
        {{{0x07, 0}, {0x27, 0}, {0x43, 0}, {0x62, 0}}, {3, 2, 1, 0}, {1, 2, 0, 3, 4, 5, 6, 7}},
        // BE 3, VI 7, VO 2, BK 12.
        {{{0x03, 0}, {0x2C, 0}, {0x47, 0}, {0x62, 0}}, {3, 1, 2, 0}, {1, 2, 4, 5, 0, 3, 6, 7}},
        // Contention windows count: BE 1 + 15/2 = 8 against BK 2 + 1/2 = 2.
        {{{0x01, 4}, {0x22, 1}, {0x41, 0}, {0x61, 0}}, {3, 2, 0, 1}, {0, 3, 1, 2, 4, 5, 6, 7}},
    };
    // rank_to_tid lists TIDs from lowest to highest rank, lowest category first. For the first
    // case that is BK's 1 and 2, BE's 0 and 3, VI's 4 and 5, then VO's 6 and 7.
    for (const Case& k : cases) {
        const std::vector<UCHAR> ie = wmm_element(k.records);
        // Reorders queue priority and both rank tables in one call.
        wlan_wmm_setup_queue_priorities(priv, ie.data());
        EXPECT_EQ(std::vector<UCHAR>(priv->wmm_queue_priority, priv->wmm_queue_priority + 4),
                  std::vector<UCHAR>(k.order, k.order + 4));
        EXPECT_EQ(std::vector<UCHAR>(priv->wmm_rank_to_tid, priv->wmm_rank_to_tid + 8),
                  std::vector<UCHAR>(k.rank_to_tid, k.rank_to_tid + 8));
        // tid_to_rank must be the exact inverse of rank_to_tid for every rank.
        for (UCHAR r = 0; r < 8; ++r) EXPECT_EQ(priv->wmm_tid_to_rank[priv->wmm_rank_to_tid[r]], r);
    }
    // A short element keeps the default order.
    const std::vector<UCHAR> short_ie = {0xDD, 7, 0x00, 0x50, 0xF2, 0x02, 0x00, 0x01, 0x00};
    // Length 7 is too short for the AC records, so the default order 3, 2, 1, 0 remains.
    wlan_wmm_setup_queue_priorities(priv, short_ie.data());
    EXPECT_EQ(std::vector<UCHAR>(priv->wmm_queue_priority, priv->wmm_queue_priority + 4),
              (std::vector<UCHAR>{3, 2, 1, 0}));
}

TEST(WmmQueues, ACleanUpResetsBothRankTablesSoAVideoFrameIsStillSent) {
    auto core = connected_core();
    cora_private* priv = core->priv();
    const UCHAR records[4][2] = {{0x03, 0}, {0x2C, 0}, {0x47, 0}, {0x62, 0}};
    const std::vector<UCHAR> ie = wmm_element(records);
    wlan_wmm_setup_queue_priorities(priv, ie.data());
    // The clean-up resets both rank tables to the defaults. Per the checks below, it also removes
    // the lists, which is why one is added again.
    wlan_clean_txrx(priv);
    // The inverse of the default rank_to_tid 1, 2, 0, 3 and so on: TID 0 has rank 2, TID 1 rank 0
    // and TID 2 rank 1.
    EXPECT_EQ(std::vector<UCHAR>(priv->wmm_tid_to_rank, priv->wmm_tid_to_rank + 8),
              (std::vector<UCHAR>{2, 0, 1, 3, 4, 5, 6, 7}));
    // The queues ran empty (nothing found sets the top rank to -1) before the video frame comes.
    priv->highest_queued_prio.value = -1;
    // The clean-up dropped the list, so one is added again before the frame.
    wlan_spin_lock(core->adapter, priv->wmm_lock);
    wlan_ralist_add(priv, kBssid);
    wlan_spin_unlock(core->adapter, priv->wmm_lock);
    // Priority 4 is VI's first TID. The frame must be found even with the top rank at -1.
    queue(*core, eth_frame(kBssid, 20, 4), 4);
    pump(*core);
    ASSERT_EQ(core->fw->air_peer().received().size(), 1u);
    EXPECT_EQ(core->fw->air_peer().received()[0].priority, 4);
}

TEST(WmmQueues, APeerWithoutListsGetsEightAtOnceAndCleanUpCompletesEveryFrameOnce) {
    // Ad hoc mode queues per receiver address, and no list exists for either peer until its first
    // frame.
    auto core = connected_core(0, 2);  // ad hoc: queued by receiver address
    cora_private* priv = core->priv();
    // With a write shown in flight, the queued frames stay on their lists, so the flush finds them
    // there.
    core->adapter->data_sent = 1;  // hold the frames in their queues
    cora_buffer* a = queue(*core, eth_frame(kPeerA, 10, 1), 0);
    cora_buffer* b = queue(*core, eth_frame(kPeerB, 10, 2), 6);
    // A single frame creates lists for that peer on all eight TIDs, not just on its own.
    for (ULONG tid = 0; tid < 8; ++tid) {
        EXPECT_NE(wlan_wmm_get_ralist_node(priv, static_cast<UCHAR>(tid), kPeerA), nullptr) << tid;
        EXPECT_NE(wlan_wmm_get_ralist_node(priv, static_cast<UCHAR>(tid), kPeerB), nullptr) << tid;
    }
    EXPECT_FALSE(wlan_wmm_lists_empty(core->adapter));
    wlan_spin_lock(core->adapter, priv->wmm_lock);
    // The flush runs under the WMM lock, as every list change in these tests does.
    wlan_wmm_flush_ralist_node(priv);
    wlan_spin_unlock(core->adapter, priv->wmm_lock);
    EXPECT_TRUE(wlan_wmm_lists_empty(core->adapter));
    EXPECT_EQ(priv->wmm_pkts_queued[0], 1u);  // the per-TID counts keep their values
    EXPECT_EQ(completions_of(*core, a), 1u);
    EXPECT_EQ(completions_of(*core, b), 1u);
    // A frame queued after the flush goes on lists that still exist, for the clean-up to find.
    cora_buffer* c = queue(*core, eth_frame(kPeerA, 10, 3), 0);
    // The clean-up completes the frame and removes the peer's lists, as the lookup below shows.
    wlan_clean_txrx(priv);
    EXPECT_EQ(completions_of(*core, c), 1u);
    // All three buffers, from both the flush and the clean-up, come back with failure.
    for (const auto& s : core->os.sent) EXPECT_EQ(s.status, CORA_STATUS_FAILURE);
    EXPECT_EQ(wlan_wmm_get_ralist_node(priv, 0, kPeerA), nullptr);
    core->adapter->data_sent = 0;
}

TEST(WmmQueues, TheAssociationElementCopiesQosInfoOnlyForAnApsdAccessPoint) {
    auto core = connected_core();
    cora_private* priv = core->priv();
    // wmm_required forces an element into the association request. wmm_qosinfo is the value copied
    // when the access point supports APSD.
    priv->role.wmm_required = 1;
    priv->role.wmm_qosinfo = 0x0F;
    struct Case {
        UCHAR ap_qos_info;
        UCHAR last;
    };
    // The access point's QoS-info byte 0x80 gets the station's 0x0F copied. The value 0x01 gets
    // 0x00.
    for (const Case& k : {Case{0x80, 0x0F}, Case{0x01, 0x00}}) {
        const std::vector<UCHAR> ap = {0xDD, 24, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, k.ap_qos_info, 0x00};
        UCHAR out[16] = {};
        UCHAR* pos = out;
        // Written as a two-byte type 0x00DD, a two-byte length 7 and seven bytes of body, 11 bytes
        // in all. The output pointer advances by the same amount.
        EXPECT_EQ(wlan_wmm_process_association_req(priv, &pos, ap.data(), nullptr), 11u);
        EXPECT_EQ(pos, out + 11);
        EXPECT_EQ(std::vector<UCHAR>(out, out + 11),
                  (std::vector<UCHAR>{0xDD, 0x00, 0x07, 0x00, 0x00, 0x50, 0xF2, 0x02, 0x00, 0x01, k.last}));
    }
    // Neither required nor an 11n BSS: no element.
    priv->role.wmm_required = 0;
    const std::vector<UCHAR> ap = {0xDD, 24, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x80, 0x00};
    UCHAR out[16] = {};
    UCHAR* pos = out;
    // Returns 0 and writes nothing, so pos stays at out, and the next call reuses the same space.
    EXPECT_EQ(wlan_wmm_process_association_req(priv, &pos, ap.data(), nullptr), 0u);
    // Element id 45 with length 26, handed in as the HT capabilities.
    const UCHAR ht[2] = {45, 26};
    core->adapter->config_bands |= 0x10;
    // With the band bit and the HT element present, the element is written again although it is
    // not required.
    EXPECT_EQ(wlan_wmm_process_association_req(priv, &pos, ap.data(), ht), 11u);
}

// ---- Dequeue order ----------------------------------------------------------------------------------------------

TEST(WmmDequeue, TheTwoTidsOfOneCategoryAlternateHigherFirst) {
    auto core = connected_core();
    // Priorities 6 and 7 both belong to VO. All seven frames are queued before any pass, so
    // dequeue order alone decides the air order.
    for (int i = 0; i < 3; ++i) queue(*core, eth_frame(kBssid, 10, static_cast<UCHAR>(i)), 6);
    for (int i = 0; i < 3; ++i) queue(*core, eth_frame(kBssid, 10, static_cast<UCHAR>(i + 3)), 7);
    // A BE frame queued last still waits until the VO frames are gone.
    queue(*core, eth_frame(kBssid, 10, 9), 0);
    pump(*core);
    std::vector<UCHAR> order;
    for (const auto& f : core->fw->air_peer().received()) order.push_back(f.priority);
    // TID 7 first, then alternating with TID 6 while both have frames, and the lone BE frame last.
    EXPECT_EQ(order, (std::vector<UCHAR>{7, 6, 7, 6, 7, 6, 0}));
}

TEST(WmmDequeue, ThePeersOfATidTakeTurnsStartingAfterTheOneServedLast) {
    auto core = connected_core(0, 2);
    // The frames are held until all four are queued, so the round robin has both peers to choose
    // from.
    core->adapter->data_sent = 1;
    queue(*core, eth_frame(kPeerA, 10, 0xA1), 0);
    queue(*core, eth_frame(kPeerA, 10, 0xA2), 0);
    queue(*core, eth_frame(kPeerB, 10, 0xB1), 0);
    queue(*core, eth_frame(kPeerB, 10, 0xB2), 0);
    core->adapter->data_sent = 0;
    pump(*core);
    std::vector<UCHAR> order;
    // The last byte of each frame is its tag.
    for (const auto& f : core->fw->air_peer().received()) order.push_back(f.frame.back());
    // Peer A's lists were made first and are the current ones: the round robin starts after them.
    EXPECT_EQ(order, (std::vector<UCHAR>{0xB1, 0xA1, 0xB2, 0xA2}));
}

// A started core with two connected station interfaces, the second on the given priority row, both with a list
// for the access point.
std::unique_ptr<SimCore> two_station_core(ULONG second_priority) {
    // Two station interfaces in firmware and in the registration rows. Only the second row's
    // priority varies.
    auto core = std::make_unique<SimCore>(
        [](wlan_fw::FirmwareConfig& config) {
            // The second interface needs its own address, distinct from the permanent one used by
            // the first.
            config.interfaces = {{wlan_fw::kBssTypeStation, 0, config.permanent_mac},
                                 {wlan_fw::kBssTypeStation, 1, {0x02, 0x1e, 0x5a, 0x10, 0x00, 0x02}}};
        },
        [second_priority](cora_registration& reg) {
            reg.bss_attr[0] = core_test::row(CORA_BSS_TYPE_STA, 0, 0, 0);
            reg.bss_attr[1] = core_test::row(CORA_BSS_TYPE_STA, 1, 0, second_priority);
        });
    core->os.free_sent_buffers = true;
    // Guards against a core that came up with fewer interfaces. The tests then assert there are
    // two.
    for (ULONG i = 0; i < 2 && i < core->adapter->interface_count; ++i) {
        cora_private* priv = core->priv(i);
        priv->role.media_connected = 1;
        wlan_wmm_setup_queues(priv);
        wlan_spin_lock(core->adapter, priv->wmm_lock);
        wlan_ralist_add(priv, kBssid);
        wlan_spin_unlock(core->adapter, priv->wmm_lock);
    }
    return core;
}

// Two station interfaces with three frames each, queued in turn; the second on a higher priority row empties
// first, on the same row the two take turns starting with the first made.
TEST(WmmDequeue, AHigherPriorityInterfaceEmptiesFirstAndOnesOfEqualPriorityTakeTurns) {
    struct Case {
        ULONG second_priority;
        std::vector<UCHAR> senders;
    };
    // With row priority 3 the second interface sends all three frames before the first sends any.
    // With equal rows the two alternate, first interface first.
    for (const Case& c : {Case{3, {1, 1, 1, 0, 0, 0}}, Case{0, {0, 1, 0, 1, 0, 1}}}) {
        SCOPED_TRACE(c.second_priority);
        auto two = two_station_core(c.second_priority);
        SimCore& core = *two;
        ASSERT_GE(core.adapter->interface_count, 2);
        for (ULONG i = 0; i < 3; ++i) {
            for (ULONG bss = 0; bss < 2; ++bss) {
                // Interface 0's frames carry priority 7 and interface 1's carry 0. Order is still
                // decided by the interface rows, not by TID priority.
                cora_buffer* b = tx_buffer(core, eth_frame(kBssid, 10, static_cast<UCHAR>(bss)), 7 - bss * 7);
                b->bss_index = bss;
                ASSERT_EQ(cora_send_packet(core.adapter, b), CORA_STATUS_PENDING);
            }
        }
        pump(core);
        std::vector<UCHAR> senders;
        for (const Write& w : data_writes(core)) senders.push_back(w.bytes[1]);  // the descriptor's bss_num
        EXPECT_EQ(senders, c.senders);
    }
}

// Two interfaces of one priority row send at once, each from its own processor at DISPATCH and each calling the
// main process after queueing, as the send handler does; the processors interleave. Every frame is written once
// and comes back once with success, whichever processor's pass sends it; the stress run repeats it per seed.
TEST(WmmDequeueRace, TwoInterfacesOfOneRowSendingOnTwoProcessorsWriteEveryFrameOnce) {
    // Eight frames per interface, each tagged so duplicates and losses show.
    constexpr ULONG kFramesEach = 8;
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("interleave seed " + std::to_string(seed));
        // Kept alive for the whole iteration, so this seed governs the interleaving of the run.
        test_support::InterleaveSeed interleaved(seed);
        auto two = two_station_core(0);
        SimCore& core = *two;
        ASSERT_GE(core.adapter->interface_count, 2);
        // two_station_core sets no on_data, so data writes are routed to the firmware here.
        core.os.on_data = [&core](const Write& w) { core.fw->handle_data_out(w.bytes); };
        cora_adapter* adapter = core.adapter;
        for (ULONG k = 0; k < kFramesEach; ++k) {
            for (ULONG bss = 0; bss < 2; ++bss) {
                // Interface 0 tags are 0x10 to 0x17 and interface 1 tags are 0x20 to 0x27, both
                // under 0x30. The high nibble identifies the sender.
                const auto tag = static_cast<UCHAR>(0x10 * (bss + 1) + k);
                cora_buffer* b = tx_buffer(core, eth_frame(kBssid, 10, tag), 0);
                b->bss_index = bss;
                // The k-th pair is scheduled for the same moment on processors 0 and 1, so the two
                // sends contend.
                core.machine.schedule_after(1000 * (k + 1), DISPATCH_LEVEL, static_cast<unsigned>(bss),
                                            "send on the interface's processor", [adapter, b] {
                                                EXPECT_EQ(cora_send_packet(adapter, b), CORA_STATUS_PENDING);
                                                // Each send is followed by its own main-process
                                                // call, so both processors may try to run a pass.
                                                cora_main_process(adapter);
                                            });
            }
        }
        core.run(50);
        // Counts how many times each tag was written. Any count other than 1 is a loss or a
        // duplicate.
        std::vector<int> written(0x30, 0);
        for (const Write& w : data_writes(core)) {
            ASSERT_FALSE(w.bytes.empty());
            const UCHAR tag = w.bytes.back();
            ASSERT_LT(size_t{tag}, written.size());
            // A tag with high nibble 1 must come from interface 0, and any other from interface 1,
            // so frames are never sent under the wrong interface.
            EXPECT_EQ(w.bytes[1], tag >> 4 == 1 ? 0 : 1) << "tag " << int(tag);  // the descriptor's bss_num
            ++written[tag];
        }
        for (ULONG bss = 0; bss < 2; ++bss)
            for (ULONG k = 0; k < kFramesEach; ++k) EXPECT_EQ(written[0x10 * (bss + 1) + k], 1) << bss << "/" << k;
        // Exactly 16 completions in total, each with success.
        ASSERT_EQ(core.os.sent.size(), 2 * kFramesEach);
        for (const auto& s : core.os.sent) EXPECT_EQ(s.status, CORA_STATUS_SUCCESS);
        EXPECT_TRUE(wlan_wmm_lists_empty(adapter));
    }
}

// ---- Completion paths -------------------------------------------------------------------------------------------

TEST(TxCompletion, EveryFrameComesBackOnceWithTheWritesStatus) {
    struct Case {
        cora_status answer;
        cora_status status;
        ULONG failures;
    };
    // Maps the first write's answer to the status the OS sees and to the failure counter. Only a
    // plain failure counts. PENDING and PENDING_NO_RESOURCE report success, and NO_SUCH_DEVICE
    // reports failure without counting.
    for (const Case& k : {Case{CORA_STATUS_PENDING, CORA_STATUS_SUCCESS, 0}, Case{CORA_STATUS_SUCCESS, CORA_STATUS_SUCCESS, 0},
                          Case{CORA_STATUS_FAILURE, CORA_STATUS_FAILURE, 1},
                          Case{CORA_STATUS_RESOURCE, CORA_STATUS_RESOURCE, 0},
                          Case{CORA_STATUS_PENDING_NO_RESOURCE, CORA_STATUS_SUCCESS, 0},
                          Case{CORA_STATUS_NO_SUCH_DEVICE, CORA_STATUS_FAILURE, 0}}) {
        SCOPED_TRACE(static_cast<int>(k.answer));
        auto core = connected_core();
        // The frames never reach the firmware. Only the write answers decide the outcome.
        core->os.on_data = nullptr;
        // Only the first write gets this answer; the second one gets the fake's default.
        core->os.write_answers.push_back(k.answer);
        // Measured as a difference, because the counter may already be nonzero.
        const ULONG before = core->adapter->dbg.num_data_h2c_failure;
        cora_buffer* first = queue(*core, eth_frame(kBssid, 10, 1), 0);
        cora_buffer* second = queue(*core, eth_frame(kBssid, 10, 2), 0);
        pump(*core);
        EXPECT_EQ(completions_of(*core, first), 1u);
        EXPECT_EQ(completions_of(*core, second), 1u);
        ASSERT_EQ(core->os.sent.size(), 2u);
        EXPECT_EQ(core->os.sent[0].buffer, first);
        EXPECT_EQ(core->os.sent[0].status, k.status);
        // The second frame succeeds whatever happened to the first, so one bad write does not
        // block the queue.
        EXPECT_EQ(core->os.sent[1].status, CORA_STATUS_SUCCESS);
        EXPECT_EQ(core->adapter->dbg.num_data_h2c_failure - before, k.failures);
        // No write is left shown in flight once both frames are completed.
        EXPECT_EQ(core->adapter->data_sent, 0);
    }
}

TEST(TxCompletion, AfterPendingWithoutResourcesNoFrameStartsUntilTheWriteCompletes) {
    auto core = connected_core();
    core->os.on_data = nullptr;
    // After this answer the core must not start another write until the first write's completion
    // runs.
    core->os.write_answers.push_back(CORA_STATUS_PENDING_NO_RESOURCE);
    queue(*core, eth_frame(kBssid, 10, 1), 0);
    queue(*core, eth_frame(kBssid, 10, 2), 0);
    // queue only queues: no write has started yet.
    EXPECT_EQ(core->adapter->data_sent, 0);
    // One pass starts the first write.
    cora_main_process(core->adapter);
    // While the completion is still on the scheduler no second frame starts; with processors interleaving it may
    // already have run on another one, and then the second frame may have gone too.
    if (core->adapter->data_sent == 1) {
        EXPECT_EQ(data_writes(*core).size(), 1u);
    } else {
        EXPECT_TRUE(core->machine.interleaving());
    }
    // Once the completion has run, the second frame goes out too.
    pump(*core);
    EXPECT_EQ(data_writes(*core).size(), 2u);
}

// The pass has found nothing left to send and is about to end when another processor queues a frame. That
// processor's kick starts a pass which finds this one running and is turned away, so this one looks again before
// it ends and the frame leaves in it. Writes come back inside the write call: no completion kicks for the frame.
TEST(TxCompletion, AFrameQueuedAsThePassEndsLeavesInThatPass) {
    auto core = connected_core();
    // Write completions run inside the write call, so no completion kicks a new pass.
    core->os.complete_writes_inline = true;
    cora_adapter* adapter = core->adapter;
    cora_buffer* first = queue(*core, eth_frame(kBssid, 10, 1), 0);
    cora_buffer* late = nullptr;
    // Runs just before any lock is taken, which lets the test act at the moment the pass takes its
    // own lock to end.
    core->os.before_lock = [&](void* lock) {
        // The only take of the pass lock while the pass runs is its end.
        if (lock != adapter->main_proc_lock || adapter->main_process_running == 0 || late != nullptr) return;
        // Built only once, because late is non-null afterwards.
        late = tx_buffer(*core, eth_frame(kBssid, 10, 2), 0);
        core->os.kick_scheduled = true;  // the main timer is already set: the queueing adds no pass of its own
        EXPECT_EQ(cora_send_packet(adapter, late), CORA_STATUS_PENDING);
        cora_main_process(adapter);  // the other processor's pass
        core->os.kick_scheduled = false;
    };
    // The pass sends the first frame, then, while ending, finds the late frame and sends it too.
    pump(*core);
    core->os.before_lock = nullptr;
    ASSERT_NE(late, nullptr);
    // Both frames left. No second pass was needed.
    EXPECT_EQ(data_writes(*core).size(), 2u);
    EXPECT_EQ(completions_of(*core, first), 1u);
    EXPECT_EQ(completions_of(*core, late), 1u);
}

TEST(TxCompletion, AFrameRefusedForRoomIsNotTouchedAfterItCameBack) {
    auto core = connected_core();
    core->os.on_data = nullptr;
    // The write answers inline with RESOURCE, so the frame comes back while the core is still
    // inside the write.
    core->os.complete_writes_inline = true;
    core->os.write_answers.push_back(CORA_STATUS_RESOURCE);
    // U-APSD with a sleep period makes the last-packet mark apply, which sets tx_blocked when the
    // descriptor is built.
    core->adapter->uapsd_ps_mode = 1;
    core->adapter->sleep_period = 20;
    cora_buffer* b = queue(*core, eth_frame(kBssid, 10, 1), 0);
    pump(*core);
    EXPECT_EQ(completions_of(*core, b), 1u);
    EXPECT_EQ(core->os.sent.back().status, CORA_STATUS_RESOURCE);
    // The frame came back unsent, so the hold is lifted; otherwise transmit would stay blocked.
    EXPECT_EQ(core->adapter->tx_blocked, 0);  // the hold the last-packet mark set is undone
    core->adapter->uapsd_ps_mode = 0;
    core->adapter->sleep_period = 0;
}

TEST(TxCompletion, AFrameWithoutRoomForItsDescriptorIsRefusedOnce) {
    auto core = connected_core();
    // Eight bytes of headroom, below the 25 TxDescriptorRules found necessary.
    cora_buffer* b = tx_buffer(*core, eth_frame(kBssid, 10, 1), 0, 8);
    ASSERT_EQ(cora_send_packet(core->adapter, b), CORA_STATUS_PENDING);
    pump(*core);
    // Refused at dequeue and completed once with failure.
    EXPECT_EQ(completions_of(*core, b), 1u);
    EXPECT_EQ(core->os.sent.back().status, CORA_STATUS_FAILURE);
    EXPECT_TRUE(data_writes(*core).empty());
}

TEST(TxCompletion, TheQueueingDelayCountsAClockWhoseMicrosecondsWentDown) {
    auto core = connected_core();
    cora_private* priv = core->priv();
    // Bring the clock to x.300000 s and stamp the frame at (x - 2).800000 s.
    const std::uint64_t now_us = core->machine.now_ns() / host::kNsPerUs;
    // Two whole seconds past the current one plus 0.3 s, always ahead of now, so the advance below
    // is positive.
    const std::uint64_t target = (now_us / 1000000 + 2) * 1000000 + 300000;
    // Moves the clock forward to exactly target.
    core->machine.advance((target - now_us) * host::kNsPerUs);
    cora_buffer* b = tx_buffer(*core, eth_frame(kBssid, 10, 1), 0);
    // Stamped at target seconds - 2 plus 0.8 s. The delay is 1.5 s, and computing it needs a
    // borrow because 300000 µs is less than 800000 µs.
    b->rx_time_sec = static_cast<ULONG>(target / 1000000 - 2);
    b->rx_time_usec = 800000;
    priv->wmm_max_pkt_delay = 510;
    // The measured 1500 ms exceeds the 510 ms cap, and 510 ms in 2 ms units is 255.
    EXPECT_EQ(wlan_wmm_compute_driver_packet_delay(priv, b), 255);  // capped, in 2 ms units
    // The log line confirms the uncapped measurement was 1500 ms and what was sent.
    EXPECT_EQ(core->os.count_lines("WMM: Pkt Delay: 1500 ms, 510 ms sent to FW"), 1u);
    priv->wmm_max_pkt_delay = 0;
    // A cap of 0 reports no delay at all.
    EXPECT_EQ(wlan_wmm_compute_driver_packet_delay(priv, b), 0);
    core_test::FakeOs::free_os_buffer(b);
}

// ---- Bypass queue -----------------------------------------------------------------------------------------------

TEST(BypassQueue, EapolLeavesAheadOfTheQueuesAndIsFlushedOnce) {
    auto core = connected_core();
    cora_private* priv = core->priv();
    // Holds the data frame in its queue so the bypass frame can overtake it.
    core->adapter->data_sent = 1;
    cora_buffer* data = queue(*core, eth_frame(kBssid, 10, 1), 0);
    cora_buffer* eapol = tx_buffer(*core, eth_frame(kBssid, 10, 0xE0), 0);
    // Marked as an OS send, so its completion goes back to the OS.
    eapol->flags = CORA_BUF_FLAG_OS_TX;
    // Adding to the bypass queue also sets the buffer type, checked just below.
    wlan_add_buf_bypass_txqueue(core->adapter, eapol);
    EXPECT_EQ(eapol->buffer_type, 2u);
    EXPECT_EQ(wlan_bypass_tx_list_empty(core->adapter), 1);  // port control off: not counted
    priv->role.port_ctrl_mode = 1;
    priv->role.port_open = 1;
    // With port control on and the port open, the bypass queue counts as non-empty.
    EXPECT_EQ(wlan_bypass_tx_list_empty(core->adapter), 0);
    core->adapter->data_sent = 0;
    pump(*core);
    const auto& received = core->fw->air_peer().received();
    ASSERT_EQ(received.size(), 2u);
    // The bypass frame left first, and the held data frame followed and was completed.
    EXPECT_EQ(received[0].frame.back(), 0xE0);
    EXPECT_EQ(completions_of(*core, data), 1u);
    // Clean-up completes what is left with failure, once.
    core->adapter->data_sent = 1;
    // A second bypass frame, held by data_sent, for the clean-up to find.
    cora_buffer* left = tx_buffer(*core, eth_frame(kBssid, 10, 0xE1), 0);
    left->flags = CORA_BUF_FLAG_OS_TX;
    wlan_add_buf_bypass_txqueue(core->adapter, left);
    // Completes whatever is still on the bypass queue with failure, exactly once.
    wlan_cleanup_bypass_txq(core->adapter);
    EXPECT_EQ(completions_of(*core, left), 1u);
    EXPECT_EQ(core->os.sent.back().status, CORA_STATUS_FAILURE);
    core->adapter->data_sent = 0;
}

// ---- Block-ack streams ------------------------------------------------------------------------------------------

// A connected 11n station: its lists may aggregate.
std::unique_ptr<SimCore> ht_core() {
    // Lists made here predate the HT flags. ht_core clears them and adds the list again.
    auto core = connected_core();
    cora_private* priv = core->priv();
    // Together with has_ht_cap, this lets a newly added list be 11n-enabled.
    core->adapter->config_bands |= 0x08;
    priv->role.curr_bss_params.has_ht_cap = 1;
    // Drops the old non-11n lists, so the list added below picks up the HT settings.
    wlan_clean_txrx(priv);
    wlan_spin_lock(core->adapter, priv->wmm_lock);
    wlan_ralist_add(priv, kBssid);
    wlan_spin_unlock(core->adapter, priv->wmm_lock);
    return core;
}

TEST(TxBlockAck, AStreamStartsOnlyOnceThePacketCountPassesTheThreshold) {
    auto core = ht_core();
    cora_private* priv = core->priv();
    ra_list* list = first_list(priv, 0);
    ASSERT_EQ(list->is_11n_enabled, 1u);
    // The threshold has to be exceeded, not just reached.
    list->ba_packet_threshold = 2;
    // Forget earlier commands, so last_command sees only this test's.
    core->fw->clear_commands();
    queue(*core, eth_frame(kBssid, 10, 1), 0);
    queue(*core, eth_frame(kBssid, 10, 2), 0);
    pump(*core);  // the count equals the threshold at each dequeue
    // Command 0x00CE is the ADDBA request. None was sent at a count of 2.
    EXPECT_EQ(core->last_command(0x00CE), nullptr);
    queue(*core, eth_frame(kBssid, 10, 3), 0);
    pump(*core);
    const wlan_fw::ReceivedCommand* addba = core->last_command(0x00CE);
    ASSERT_NE(addba, nullptr);
    // An 8-byte header and a 14-byte body. Body bytes 1 to 6 are the access point's address and
    // byte 7 is the dialog token.
    ASSERT_EQ(addba->bytes.size(), 22u);
    const std::vector<UCHAR> body(addba->bytes.begin() + 8, addba->bytes.end());
    // Bytes 8 and 9 are the parameter set 0x0802 little-endian: TID 0 with a buffer size of 32,
    // built the same way as in addba_answer.
    EXPECT_EQ(body, (std::vector<UCHAR>{0x00, 0x02, 0x50, 0x45, 0x45, 0x52, 0x01, body[7], 0x02, 0x08, 0xFF, 0xFF,
                                        0x00, 0x00}));
    EXPECT_NE(body[7], 0);  // the dialog token is never 0
    tx_ba_stream_tbl* stream = wlan_11n_get_txbastream_tbl(priv, 0, kBssid);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->ba_status, 2u);  // the peer accepted
    EXPECT_EQ(core->fw->air_peer().agreements().size(), 1u);
    EXPECT_EQ(core->fw->air_peer().received().size(), 3u);
}

TEST(TxBlockAck, AtTheLimitOfTwoALowerPriorityStreamGivesWay) {
    auto core = ht_core();
    cora_private* priv = core->priv();
    // Two accepted streams fill both slots before TID 0 asks for one.
    wlan_11n_create_txbastream_tbl(priv, kBssid, 1, 2);  // A-MPDU priority 0
    wlan_11n_create_txbastream_tbl(priv, kBssid, 2, 2);  // priority 1
    ra_list* list = first_list(priv, 0);                // TID 0: priority 2
    // A threshold of 0 lets the first frame start a request.
    list->ba_packet_threshold = 0;
    core->fw->clear_commands();
    queue(*core, eth_frame(kBssid, 10, 1), 0);
    pump(*core);
    // Command 0x00D0 is the DELBA. It goes to TID 1, the lowest-priority holder.
    const wlan_fw::ReceivedCommand* delba = core->last_command(0x00D0);
    ASSERT_NE(delba, nullptr);
    // Bytes 4 and 5 are taken from the command itself, since they vary. Bytes 9 to 14 are the
    // access point's address.
    EXPECT_EQ(delba->bytes, (std::vector<UCHAR>{0xD0, 0x00, 0x14, 0x00, delba->bytes[4], delba->bytes[5], 0x00, 0x00,
                                                0x00, 0x02, 0x50, 0x45, 0x45, 0x52, 0x01, 0x00, 0x18, 0x00, 0x00,
                                                0x00}));
    // The DELBA's answer removed TID 1 and sent the waiting TID 0's request.
    EXPECT_EQ(wlan_11n_get_txbastream_tbl(priv, 1, kBssid), nullptr);
    // The higher-priority TID 2 stream stays.
    EXPECT_NE(wlan_11n_get_txbastream_tbl(priv, 2, kBssid), nullptr);
    EXPECT_NE(core->last_command(0x00CE), nullptr);
    ASSERT_NE(wlan_11n_get_txbastream_tbl(priv, 0, kBssid), nullptr);
    EXPECT_EQ(wlan_11n_get_txbastream_tbl(priv, 0, kBssid)->ba_status, 2u);
}

std::vector<UCHAR> addba_answer(UCHAR result, USHORT status, UCHAR tid) {
    // A 24-byte ADDBA answer. Byte 8 is the result, bytes 9 to 14 the peer address, byte 16 the
    // status and bytes 18 to 19 the parameter set.
    std::vector<UCHAR> r(24, 0);
    r[0] = 0xCE;
    r[1] = 0x80;
    // The size field. TxBlockAck later lowers it to 23 to cut off the parameter set.
    r[2] = 24;
    r[8] = result;
    std::memcpy(r.data() + 9, kBssid, 6);
    r[15] = 1;
    r[16] = static_cast<UCHAR>(status);
    // Bit 1, the TID in bits 2 to 5 and a buffer size of 32 in bits 6 to 15. TID 0 gives 0x0802.
    // TIDs up to 15 still fit in the field.
    const USHORT param = static_cast<USHORT>(0x0002 | (tid << 2) | (32 << 6));
    r[18] = static_cast<UCHAR>(param);
    r[19] = static_cast<UCHAR>(param >> 8);
    return r;
}

TEST(TxBlockAck, ARefusalRetriesLaterOrClosesTheTid) {
    auto core = ht_core();
    cora_private* priv = core->priv();
    struct Case {
        UCHAR result;
        UCHAR prio_in_use;
    };
    // Result 2 keeps the TID open, so it retries later. Result 1 closes the TID by setting its
    // priority to 0xFF.
    for (const Case& k : {Case{2, 2}, Case{1, 0xFF}}) {
        wlan_11n_deleteall_txbastream_tbl(priv);
        wlan_11n_create_txbastream_tbl(priv, kBssid, 0, 1);
        // A nonzero count, to see whether the refusal resets it.
        first_list(priv, 0)->packet_count = 9;
        std::vector<UCHAR> answer = addba_answer(k.result, 37, 0);
        wlan_ret_11n_addba_req(priv, answer.data());
        // The refused stream is removed in both cases.
        EXPECT_EQ(wlan_11n_get_txbastream_tbl(priv, 0, kBssid), nullptr);
        EXPECT_EQ(priv->aggr_prio_tbl[0].ampdu_prio_in_use, k.prio_in_use);
        // Only the retry case resets the count to 0. After a close the count stays at 9.
        EXPECT_EQ(first_list(priv, 0)->packet_count, k.result == 2 ? 0 : 9);
    }
    // Clearing the table opens the TID again.
    wlan_11n_deleteall_txbastream_tbl(priv);
    // Deleting every stream restores TID 0's priority, 2, so it may ask again.
    EXPECT_EQ(priv->aggr_prio_tbl[0].ampdu_prio_in_use, 2);
}

TEST(TxBlockAck, AnswersAndEventsOutsideTheirBoundsChangeNothing) {
    auto core = ht_core();
    cora_private* priv = core->priv();
    // A copy of the whole table, to prove the bad answers touch no entry.
    const cora_aggr_prio before[8] = {priv->aggr_prio_tbl[0], priv->aggr_prio_tbl[1], priv->aggr_prio_tbl[2],
                                      priv->aggr_prio_tbl[3], priv->aggr_prio_tbl[4], priv->aggr_prio_tbl[5],
                                      priv->aggr_prio_tbl[6], priv->aggr_prio_tbl[7]};
    // A TID of 8 to 15 in the parameter set indexes no table.
    for (UCHAR tid : {8, 15}) {
        // Result 1 would close a TID, but TIDs 8 and 15 have no table entry to close.
        std::vector<UCHAR> answer = addba_answer(1, 37, tid);
        wlan_ret_11n_addba_req(priv, answer.data());
    }
    // An answer whose size field leaves out the parameter set is not read.
    wlan_11n_create_txbastream_tbl(priv, kBssid, 0, 1);
    std::vector<UCHAR> cut = addba_answer(0, 0, 0);
    // One byte short of the parameter set's end, so the answer is not read.
    cut[2] = 23;
    wlan_ret_11n_addba_req(priv, cut.data());
    // Still 1, the status it was created with, although the answer says success.
    EXPECT_EQ(wlan_11n_get_txbastream_tbl(priv, 0, kBssid)->ba_status, 1u);
    for (int t = 0; t < 8; ++t) EXPECT_EQ(priv->aggr_prio_tbl[t].ampdu_prio_in_use, before[t].ampdu_prio_in_use);
    // DELBA events: short, TID 9, and a good one for the stream.
    const UCHAR short_event[8] = {0, 0x02, 0x50, 0x45, 0x45, 0x52, 0x01, 0x00};
    // Eight bytes is too short to hold the TID.
    wlan_11n_delete_bastream(priv, short_event, sizeof(short_event));
    const UCHAR tid9[9] = {0, 0x02, 0x50, 0x45, 0x45, 0x52, 0x01, 0x00, 0x90};
    // The ninth byte 0x90 names TID 9, for which there is no stream, so nothing is removed.
    wlan_11n_delete_bastream(priv, tid9, sizeof(tid9));
    EXPECT_NE(wlan_11n_get_txbastream_tbl(priv, 0, kBssid), nullptr);
    // The peer, as recipient, tears our stream down.
    core->fw->raise_peer_delba(0, 0, {0x02, 0x50, 0x45, 0x45, 0x52, 0x01}, 0, false);
    // Delivers the firmware's event.
    core->run(5);
    const UCHAR ours[9] = {0, 0x02, 0x50, 0x45, 0x45, 0x52, 0x01, 0x00, 0x00};
    // The same event body for TID 0, handed in directly. It removes the stream.
    wlan_11n_delete_bastream(priv, ours, sizeof(ours));
    EXPECT_EQ(wlan_11n_get_txbastream_tbl(priv, 0, kBssid), nullptr);
}

TEST(TxBlockAck, AFlushSendsTwoDelbasAndHoldsNewRequestsBack) {
    auto core = ht_core();
    cora_private* priv = core->priv();
    // Three accepted streams, on TIDs 0, 1 and 2.
    for (ULONG tid : {0u, 1u, 2u}) wlan_11n_create_txbastream_tbl(priv, kBssid, tid, 2);
    core->fw->clear_commands();
    Req flush(0xC0000, 0xC000D, CORA_ACT_SET, 132);
    // The flush request is accepted and its DELBAs follow on the main process.
    EXPECT_EQ(core->issue(flush), CORA_STATUS_SUCCESS);
    core->run(20);
    // Exactly two DELBAs and no other command.
    EXPECT_EQ(core->codes(), (std::vector<std::uint16_t>{0x00D0, 0x00D0}));
    EXPECT_EQ(wlan_11n_get_txbastream_tbl(priv, 0, kBssid), nullptr);
    EXPECT_EQ(wlan_11n_get_txbastream_tbl(priv, 1, kBssid), nullptr);
    EXPECT_NE(wlan_11n_get_txbastream_tbl(priv, 2, kBssid), nullptr);
    // The flag stays set after the flush and holds back new requests.
    EXPECT_EQ(core->adapter->ba_flush_flag, 1);
    // While the flush holds, a list past its threshold starts nothing.
    first_list(priv, 4)->ba_packet_threshold = 0;
    // Two frames on TID 4 with a threshold of 0 would start a stream without the flag.
    queue(*core, eth_frame(kBssid, 10, 1), 4);
    queue(*core, eth_frame(kBssid, 10, 2), 4);
    pump(*core);
    EXPECT_EQ(core->last_command(0x00CE), nullptr);
}

TEST(TxBlockAck, RequestsKeepTheirBounds) {
    auto core = ht_core();
    struct Case {
        ULONG rx_win;
        cora_status status;
    };
    // The receive window must lie in 1 to 1023. Both ends and one step beyond each are checked.
    for (const Case& k : {Case{0, CORA_STATUS_FAILURE}, Case{1, CORA_STATUS_SUCCESS}, Case{1023, CORA_STATUS_SUCCESS},
                          Case{1024, CORA_STATUS_FAILURE}}) {
        Req set(0xC0000, 0xC0005, CORA_ACT_SET, 132);
        // The fields at offsets 4 and 8 keep valid values, so only the window decides each case.
        set.u32(4, 0xFFFF).u32(8, 16).u32(12, k.rx_win);
        EXPECT_EQ(cora_ioctl(core->adapter, &set.req), k.status) << k.rx_win;
        if (k.status == CORA_STATUS_FAILURE) {
            // Refused requests set this code in the status word.
            EXPECT_EQ(set.req.status_word, CORA_ERROR_BAD_REQUEST);
        }
    }
    Req get(0xC0000, 0xC0005, CORA_ACT_GET, 132);
    ASSERT_EQ(cora_ioctl(core->adapter, &get.req), CORA_STATUS_SUCCESS);
    EXPECT_EQ(get.get_u32(4), 0xFFFFu);
    EXPECT_EQ(get.get_u32(8), 16u);
    // 1023 was the last accepted set. Later refused sets left the stored values alone.
    EXPECT_EQ(get.get_u32(12), 1023u);
    // The reject table: refused while connected, then stopped at the first value above 1.
    Req reject(0xC0000, 0xC0003, CORA_ACT_SET, 132);
    // Entries 1, 0 and 2 for the first three TIDs.
    reject.u8(4, 1).u8(5, 0).u8(6, 2);
    EXPECT_EQ(cora_ioctl(core->adapter, &reject.req), CORA_STATUS_FAILURE);
    // While connected, the request is refused before any entry is checked.
    EXPECT_EQ(reject.req.status_word, CORA_ERROR_UNKNOWN_REQUEST);
    core->priv()->role.media_connected = 0;
    reject.req.status_word = 0;
    EXPECT_EQ(cora_ioctl(core->adapter, &reject.req), CORA_STATUS_FAILURE);
    // Refused for the value 2 once disconnected.
    EXPECT_EQ(reject.req.status_word, CORA_ERROR_BAD_REQUEST);
    // Entries before the 2 were already written, so the refusal leaves them set.
    EXPECT_EQ(core->priv()->addba_reject[0], 1);
    EXPECT_EQ(core->priv()->addba_reject[2], 0);
}

// ---- WMM commands -----------------------------------------------------------------------------------------------

TEST(WmmCommands, TrafficStreamAndQueueCommandsCarryTheirBytes) {
    auto core = connected_core();
    {
        Req addts(0xA0000, 0xA0003, CORA_ACT_SET, 340);
        // The TSPEC length, 3, is at payload offset 17 and the TSPEC bytes start at 18.
        addts.u32(8, 0x01020304).u8(16, 0x2A).u8(17, 3).u8(18, 0xC1).u8(19, 0xC2).u8(20, 0xC3);
        ASSERT_EQ(core->issue(addts), CORA_STATUS_PENDING);
        core->run(20);
        const auto* sent = core->last_command(0x006E);
        ASSERT_NE(sent, nullptr);
        // Size 0x15 is 21, that is 18 fixed bytes plus the 3-byte TSPEC. The 32-bit field lands in
        // bytes 12 to 15 and the TSPEC in 18 to 20.
        EXPECT_EQ(sent->bytes, (std::vector<std::uint8_t>{0x6E, 0x00, 0x15, 0x00, sent->bytes[4], sent->bytes[5], 0x00,
                                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x2A,
                                                          0x00, 0xC1, 0xC2, 0xC3}));
        ASSERT_EQ(core->completions_of(addts), 1u);
        EXPECT_EQ(addts.payload[17], 3);  // the TSPEC came back: 21 - 18 bytes
        EXPECT_EQ(addts.payload[20], 0xC3);
    }
    {
        Req delts(0xA0000, 0xA0004, CORA_ACT_SET, 340);
        // A TSPEC length of 2 at offset 12, followed by its two bytes.
        delts.u8(8, 37).u8(12, 2).u8(13, 0xD1).u8(14, 0xD2);
        ASSERT_EQ(core->issue(delts), CORA_STATUS_PENDING);
        core->run(20);
        const auto* sent = core->last_command(0x006F);
        ASSERT_NE(sent, nullptr);
        // Size 16 is 14 fixed bytes plus the 2-byte TSPEC. The byte from payload offset 8 goes to
        // byte 13.
        EXPECT_EQ(sent->bytes, (std::vector<std::uint8_t>{0x6F, 0x00, 0x10, 0x00, sent->bytes[4], sent->bytes[5], 0x00,
                                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 37, 0xD1, 0xD2}));
    }
    {
        Req config(0xA0000, 0xA0005, CORA_ACT_SET, 340);
        // Two 32-bit fields and one 16-bit field, copied little-endian into bytes 8 to 17 for a
        // size of 18.
        config.u32(4, 0x11121314).u32(8, 0x21222324).u16(12, 0x3132);
        ASSERT_EQ(core->issue(config), CORA_STATUS_PENDING);
        core->run(20);
        const auto* sent = core->last_command(0x0070);
        ASSERT_NE(sent, nullptr);
        EXPECT_EQ(sent->bytes, (std::vector<std::uint8_t>{0x70, 0x00, 0x12, 0x00, sent->bytes[4], sent->bytes[5], 0x00,
                                                          0x00, 0x14, 0x13, 0x12, 0x11, 0x24, 0x23, 0x22, 0x21, 0x32,
                                                          0x31}));
    }
    {
        Req stats(0xA0000, 0xA0006, CORA_ACT_GET, 340);
        // A one-byte selector at offset 8, then 16-bit fields at 10 and 12. The command packs them
        // with no gap after the selector.
        stats.u32(4, 0xA1A2A3A4).u8(8, 0x05).u16(10, 0xB1B2).u16(12, 0xB3B4).u32(16, 0xC1C2C3C4).u32(20, 0xD1D2D3D4);
        stats.u16(24, 0xE1E2).u16(26, 0xE3E4);
        for (int i = 0; i < 14; ++i) stats.u8(28 + i, static_cast<UCHAR>(0xF0 + i));
        ASSERT_EQ(core->issue(stats), CORA_STATUS_PENDING);
        core->run(20);
        const auto* sent = core->last_command(0x0081);
        ASSERT_NE(sent, nullptr);
        // The selector 0x05 goes out as 0x0B. Fourteen trailing bytes and two zero bytes bring the
        // size to 0x2D, that is 45.
        std::vector<std::uint8_t> expected = {0x81, 0x00, 0x2D, 0x00, sent->bytes[4], sent->bytes[5], 0x00, 0x00,
                                              0xA4, 0xA3, 0xA2, 0xA1, 0x0B, 0xB2, 0xB1, 0xB4, 0xB3, 0xC4, 0xC3, 0xC2,
                                              0xC1, 0xD4, 0xD3, 0xD2, 0xD1, 0xE2, 0xE1, 0xE4, 0xE3};
        for (int i = 0; i < 14; ++i) expected.push_back(static_cast<std::uint8_t>(0xF0 + i));
        // The last two bytes are zero; nothing from the request fills them.
        expected.push_back(0);
        expected.push_back(0);
        EXPECT_EQ(sent->bytes, expected);
        // The answer's handler brings the selector back as it was set.
        EXPECT_EQ(stats.payload[8], 0x05);  // the selector comes back shifted
    }
    {
        Req ts(0xA0000, 0xA0008, CORA_ACT_GET, 340);
        // Eight bytes from payload offset 4 go out verbatim in bytes 8 to 15.
        for (int i = 0; i < 8; ++i) ts.u8(4 + i, static_cast<UCHAR>(0x60 + i));
        ASSERT_EQ(core->issue(ts), CORA_STATUS_PENDING);
        core->run(20);
        const auto* sent = core->last_command(0x005D);
        ASSERT_NE(sent, nullptr);
        EXPECT_EQ(sent->bytes, (std::vector<std::uint8_t>{0x5D, 0x00, 0x10, 0x00, sent->bytes[4], sent->bytes[5], 0x00,
                                                          0x00, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67}));
    }
    // The firmware found nothing malformed in any of the commands.
    EXPECT_TRUE(core->fw->take_protocol_errors().empty());
}

std::vector<UCHAR> addts_answer(USHORT size, ULONG result) {
    // The buffer is at least 18 bytes long even when the size field says less, so the handler's
    // reads stay inside it. The rest is filled with 0xEE, the bytes that would become the TSPEC.
    std::vector<UCHAR> r(size > 18 ? size : 18, 0xEE);
    r[0] = 0x6E;
    r[1] = 0x80;
    r[2] = static_cast<UCHAR>(size);
    r[3] = static_cast<UCHAR>(size >> 8);
    r[6] = r[7] = 0;
    std::memset(r.data() + 8, 0, 4);
    // The 32-bit result, with only its low byte set.
    r[8] = static_cast<UCHAR>(result);
    r[16] = 0x2A;
    r[17] = 0x05;
    return r;
}

TEST(WmmCommands, TheAddtsAnswerReturnsWhatItsSizeLeavesAndNoMore) {
    auto core = connected_core();
    struct Case {
        USHORT size;
        ULONG result;
        UCHAR tspec_len;
        bool fields;  // the fixed fields are inside the answer
    };
    // Size 80 returns 62 TSPEC bytes, that is 80 - 18. Size 18 returns none. Size 10 does not even
    // reach the fixed fields. A nonzero result returns no TSPEC.
    for (const Case& k : {Case{80, 0, 62, true}, Case{18, 0, 0, true}, Case{10, 0, 0, false}, Case{80, 3, 0, true}}) {
        SCOPED_TRACE(k.size);
        Req r(0xA0000, 0xA0003, CORA_ACT_SET, 340);
        // A stale TSPEC length, which every case must overwrite.
        r.u8(17, 9);
        std::vector<UCHAR> answer = addts_answer(k.size, k.result);
        ASSERT_EQ(wlan_ret_wmm_addts_req(core->priv(), answer.data(), &r.req), CORA_STATUS_SUCCESS);
        EXPECT_EQ(r.payload[17], k.tspec_len);
        if (k.fields) {
            EXPECT_EQ(r.get_u32(4), k.result);
            // The one-byte status 0x05 from answer byte 17, widened to 32 bits.
            EXPECT_EQ(r.get_u32(12), 5u);  // IEEE status widened
            EXPECT_EQ(r.payload[16], 0x2A);
        }
        if (k.tspec_len == 62) {
            // The last TSPEC byte comes from the answer's fill, and nothing beyond byte 80 is
            // read.
            EXPECT_EQ(r.payload[18 + 61], 0xEE);
        }
    }
}

std::vector<UCHAR> tlv(USHORT type, const std::vector<UCHAR>& value, int len_override = -1) {
    // A negative override uses the value's real size. Otherwise the header can claim a length the
    // value does not have.
    const USHORT len = static_cast<USHORT>(len_override >= 0 ? len_override : static_cast<int>(value.size()));
    // A little-endian two-byte type and two-byte length, then the value.
    std::vector<UCHAR> t = {static_cast<UCHAR>(type), static_cast<UCHAR>(type >> 8), static_cast<UCHAR>(len),
                            static_cast<UCHAR>(len >> 8)};
    t.insert(t.end(), value.begin(), value.end());
    return t;
}

std::vector<UCHAR> action_value(ULONG category, ULONG action, UCHAR status, UCHAR tid, UCHAR up, size_t size = 45) {
    // A 45-byte action-frame value: category at 12, action at 16, status at 21, TID at 34 and user
    // priority at 44.
    std::vector<UCHAR> v(size, 0);
    v[12] = static_cast<UCHAR>(category);
    v[16] = static_cast<UCHAR>(action);
    // A shorter size leaves out the fields beyond it, which is used for truncated frames.
    if (size > 21) v[21] = status;
    if (size > 34) v[34] = tid;
    if (size > 44) v[44] = up;
    return v;
}

std::string event_text(const core_test::Event& e) { return std::string(e.body.begin(), e.body.end()); }

TEST(WmmStatus, QueueStatusAloneResetsTheOrderAndRaisesNoChangeEvent) {
    auto core = connected_core();
    cora_private* priv = core->priv();
    // Disturbs the order, so the check shows the queue-status TLV put it back.
    priv->wmm_queue_priority[0] = 0;
    // AC 1 (BE) with its first status byte set, meaning disabled.
    std::vector<UCHAR> status = tlv(0x0110, {1, 1, 0, 0, 0, 0});  // BE disabled
    const auto bk = tlv(0x0110, {0, 0, 0, 0, 0, 1});
    status.insert(status.end(), bk.begin(), bk.end());
    core->os.events.clear();
    wlan_ret_wmm_get_status(priv, status.data(), static_cast<ULONG>(status.size()));
    // Reset to the default order even though no parameter element came.
    EXPECT_EQ(std::vector<UCHAR>(priv->wmm_queue_priority, priv->wmm_queue_priority + 4),
              (std::vector<UCHAR>{3, 2, 1, 0}));
    EXPECT_EQ(priv->role.wmm_ac_status[1][0], 1);
    EXPECT_EQ(priv->role.wmm_ac_status[0][2], 1);
    // BE is now closed, so priority 0 falls to BK's first TID, 1.
    EXPECT_EQ(downgraded_tid(priv, 0), 1);
    EXPECT_TRUE(core->os.events.empty());
}

TEST(WmmStatus, TheParameterElementReordersAndIsAnnounced) {
    auto core = connected_core();
    cora_private* priv = core->priv();
    const UCHAR records[4][2] = {{0x03, 0}, {0x2C, 0}, {0x47, 0}, {0x62, 0}};
    std::vector<UCHAR> ie = wmm_element(records);
    // The TLV carries the element without its id and length bytes.
    const std::vector<UCHAR> body(ie.begin() + 2, ie.end());
    const std::vector<UCHAR> status = tlv(0x00DD, body);
    core->os.events.clear();
    wlan_ret_wmm_get_status(priv, status.data(), static_cast<ULONG>(status.size()));
    ASSERT_EQ(core->os.events.size(), 1u);
    EXPECT_EQ(core->os.events[0].id, 0x13u);
    // The event body is the new queue order: VO, BE, VI, BK.
    EXPECT_EQ(core->os.events[0].body, (std::vector<UCHAR>{3, 1, 2, 0}));
    // The stored element is the full 26 bytes, with its id and length put back in front.
    EXPECT_EQ(std::vector<UCHAR>(priv->role.curr_bss_params.wmm_ie, priv->role.curr_bss_params.wmm_ie + 26), ie);
}

TEST(WmmStatus, ActionFramesBecomeTextEvents) {
    auto core = connected_core();
    // Category 17 with action 1 becomes an ADDTS response event.
    std::vector<UCHAR> status = tlv(0x018C, action_value(17, 1, 5, 3, 6));
    // Action 2 becomes DELTS_RX. TID 0x13 prints as 3 and user priority 0x0D prints as 5, so only
    // the low four and low three bits are printed.
    const auto delts = tlv(0x018C, action_value(17, 2, 200, 0x13, 0x0D));
    // Category 3 raises no event.
    const auto other = tlv(0x018C, action_value(3, 1, 7, 1, 1));
    status.insert(status.end(), delts.begin(), delts.end());
    status.insert(status.end(), other.begin(), other.end());
    core->os.events.clear();
    wlan_ret_wmm_get_status(core->priv(), status.data(), static_cast<ULONG>(status.size()));
    ASSERT_EQ(core->os.events.size(), 2u);
    EXPECT_EQ(core->os.events[0].id, 0x80000009u);
    EXPECT_EQ(event_text(core->os.events[0]), "TSPEC:ADDTS_RSP:[5]:TID3:UP6");
    // The status byte is printed in brackets, in decimal.
    EXPECT_EQ(event_text(core->os.events[1]), "TSPEC:DELTS_RX:[200]:TID3:UP5");
}

TEST(WmmStatus, TlvsOutsideTheirBoundsAreSkippedOrEndTheWalk) {
    auto core = connected_core();
    cora_private* priv = core->priv();
    // Cleared first, so any write by a bad TLV would show.
    std::memset(priv->role.wmm_ac_status, 0, sizeof(priv->role.wmm_ac_status));
    const std::vector<UCHAR> before(priv->role.curr_bss_params.wmm_ie, priv->role.curr_bss_params.wmm_ie + 26);
    std::vector<UCHAR> status;
    // The first four TLVs are skipped one by one. The fifth claims 200 bytes past the end, so the
    // walk stops there.
    for (const auto& t : {tlv(0x0110, {4, 1, 0, 0, 1, 1}),           // a fifth AC
                          tlv(0x0110, {1, 1, 0, 0}),                 // too short
                          tlv(0x00DD, std::vector<UCHAR>(30, 0x77)),  // longer than the element
                          tlv(0x018C, action_value(17, 1, 5, 3, 6, 44)),  // short action frame
                          tlv(0x0110, {2, 1, 0, 0, 0, 0}, 200)}) {    // runs past the end: the walk stops
        status.insert(status.end(), t.begin(), t.end());
    }
    core->os.events.clear();
    // None of the TLVs may change the status, the stored element or the events.
    wlan_ret_wmm_get_status(priv, status.data(), static_cast<ULONG>(status.size()));
    for (int ac = 0; ac < 4; ++ac)
        for (int i = 0; i < 3; ++i) EXPECT_EQ(priv->role.wmm_ac_status[ac][i], 0) << ac;
    EXPECT_EQ(std::vector<UCHAR>(priv->role.curr_bss_params.wmm_ie, priv->role.curr_bss_params.wmm_ie + 26), before);
    EXPECT_TRUE(core->os.events.empty());
}

TEST(WmmStatus, TheFirmwaresAnswerToGetStatusIsTaken) {
    auto core = connected_core();
    cora_private* priv = core->priv();
    // The firmware will report VI (AC 2) as disabled.
    core->fw->state().wmm.ac_status[2].disabled = 1;
    ASSERT_EQ(wlan_wmm_request_status(priv), CORA_STATUS_SUCCESS);
    pump(*core);
    const auto* sent = core->last_command(0x0071);
    ASSERT_NE(sent, nullptr);
    // The status request is 92 bytes long.
    EXPECT_EQ(sent->bytes.size(), 92u);
    // The answer's VI status reached the role.
    EXPECT_EQ(priv->role.wmm_ac_status[2][0], 1);
    // With VI closed, its first TID, 4, falls to BE's first, 0. A priority keeps its place within
    // its pair.
    EXPECT_EQ(downgraded_tid(priv, 4), 0);  // VI closed: BE
    EXPECT_TRUE(core->fw->take_protocol_errors().empty());
}

// ---- Finishing buffers ------------------------------------------------------------------------------------------

TEST(DataPathGlue, AnAggregateGoesBackOnlyWithItsLastPacket) {
    SimCore core;
    cora_buffer* aggregate = core.os.new_os_buffer(64);
    // The aggregate goes back only after three children complete.
    aggregate->child_count = 3;
    cora_buffer* packets[3];
    for (cora_buffer*& p : packets) {
        // Child buffers come from the core's allocator and point to the aggregate as their parent.
        p = wlan_alloc_cora_buffer(core.adapter, 64, 0, CORA_ALLOC_FROM_MEMORY);
        ASSERT_NE(p, nullptr);
        p->parent_buffer = aggregate;
    }
    const size_t before = core.os.returned.size();
    // Children complete out of order; two are not enough to return the aggregate.
    EXPECT_EQ(cora_recv_packet_complete(core.adapter, packets[0], CORA_STATUS_SUCCESS), CORA_STATUS_SUCCESS);
    EXPECT_EQ(cora_recv_packet_complete(core.adapter, packets[2], CORA_STATUS_SUCCESS), CORA_STATUS_SUCCESS);
    EXPECT_EQ(core.os.returned.size(), before);
    // The third child, whichever it is, returns the aggregate.
    EXPECT_EQ(cora_recv_packet_complete(core.adapter, packets[1], CORA_STATUS_SUCCESS), CORA_STATUS_SUCCESS);
    ASSERT_EQ(core.os.returned.size(), before + 1);
    EXPECT_EQ(core.os.returned.back().buffer, aggregate);
    // Returned on port 2.
    EXPECT_EQ(core.os.returned.back().port, 2u);
}

TEST(DataPathGlue, AWriteCompletionForACommandBufferDoesNothing) {
    auto core = connected_core();
    cora_buffer* command = tx_buffer(*core, std::vector<UCHAR>(12, 0), 0);
    // Marked as a command buffer, so the data write completion ignores it.
    command->buffer_type = 1;
    command->flags = CORA_BUF_FLAG_OS_TX;
    core->adapter->data_sent = 1;
    // It reports success, but nothing reaches the OS.
    EXPECT_EQ(wlan_write_data_complete(core->adapter, command, CORA_STATUS_SUCCESS), CORA_STATUS_SUCCESS);
    EXPECT_TRUE(core->os.sent.empty());
    // The flag for the in-flight data write is left alone.
    EXPECT_EQ(core->adapter->data_sent, 1);
    core->adapter->data_sent = 0;
    core_test::FakeOs::free_os_buffer(command);
}

}  // namespace core_wmm_tx_test
