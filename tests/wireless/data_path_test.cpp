// The wireless data path against the simulated adapter: sends reach the air peer byte for byte, every
// NET_BUFFER_LIST completes once in every state, received frames are filtered, queued, indicated and returned.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "adapter_fixture.h"
#include "core/cora_internal.h"
#include "core/wlan_shared.h"
#include "frame/pavo_packet.h"
#include "frame/pavo_rx.h"
#include "frame/pavo_shim.h"
#include "frame/pavo_timer.h"
#include "frame/pavo_tx.h"
#include "platform/dot11.h"
#include "platform/ndis_nbl.h"
#include "platform/ndis_oid.h"
#include "roles/pavo_connect.h"
#include "interleave_seed.h"
#include "station_connect.h"
#include "wlan_capture.h"

namespace data_path_test {

using adapter_test::AdapterTest;

constexpr UCHAR kPeer[6] = {0x02, 0x50, 0x45, 0x45, 0x52, 0x01};
constexpr UCHAR kStation[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// An 802.11 data frame of `size` bytes (at least 32): To-DS, QoS when asked, LLC/SNAP with the EtherType, then a
// payload that numbers its bytes from `seed`.
host::Frame data_frame(std::size_t size, USHORT ether_type = 0x0800, UCHAR seed = 0, bool qos = false) {
    host::Frame frame(24 + (qos ? 2 : 0), 0);
    frame[0] = qos ? 0x88 : 0x08;
    frame[1] = 0x01;
    std::memcpy(&frame[4], kPeer, 6);
    std::memcpy(&frame[10], kStation, 6);
    std::memcpy(&frame[16], kPeer, 6);
    for (UCHAR b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00}) frame.push_back(b);
    frame.push_back(static_cast<UCHAR>(ether_type >> 8));
    frame.push_back(static_cast<UCHAR>(ether_type));
    for (UCHAR i = seed; frame.size() < size; ++i) frame.push_back(i);
    return frame;
}

// The WMM priority of a send list (bits 16-18 of its 802.1Q information word).
std::function<void(NET_BUFFER_LIST*)> with_priority(UCHAR priority) {
    return [priority](NET_BUFFER_LIST* nbl) {
        NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo) =
            reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(priority) << 16);
    };
}

class DataPathTest : public AdapterTest {
protected:
    // The adapter started and connected to the open access point at the air peer's address.
    host::Adapter& running(const host::KeywordStore& keywords = {}, bool connected = true) {
        firmware_config.neighbourhood = station_connect::peer_neighbourhood();
        host::Adapter& device = add_device(keywords);
        EXPECT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
        ppavo = pavo_global_adapter;
        EXPECT_NE(ppavo, nullptr);
        if (connected) {
            EXPECT_TRUE(station_connect::connect(device));
        }
        return device;
    }
    // Blocks the adapter holds, with each receive-buffer cache's block counted as the buffers cut from it that are
    // not on its free stack: a buffer that came back is either freed or kept, and one that did not is counted here.
    std::size_t blocks_in_use() {
        std::size_t blocks = live_blocks();
        if (pavo_packet_context* pcontext = pavo_packet_context_of(ppavo)) {
            for (const pavo_buffer_cache& cache : pcontext->rx_buffers) {
                if (cache.pblock == nullptr) continue;
                std::size_t free = 0;
                for (ULONG n = static_cast<ULONG>(cache.free_top & 0xFFFF); n != 0 && free <= cache.count;
                     n = cache.next_free[n - 1]) {
                    ++free;
                }
                blocks = blocks - 1 + (cache.count - free);
            }
        }
        return blocks;
    }
    wlan_fw::FirmwareSim& firmware() { return *device_of().firmware(); }
    const std::vector<wlan_fw::AirFrame>& air() { return firmware().air_peer().received(); }
    bool wait_for_air(std::size_t count) {
        return machine.run_until([&] { return air().size() >= count; });
    }
    // Every send completed exactly once (the host flags a second completion as a violation).
    static void expect_all_completed(host::Adapter& device, const std::vector<std::uint64_t>& ids,
                                     NDIS_STATUS status) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const host::SendRecord* record = device.send_record(ids[i]);
            ASSERT_NE(record, nullptr);
            EXPECT_TRUE(record->completed) << i;
            EXPECT_EQ(record->status, status) << i;
        }
    }

    // A received frame as the core hands it up: a core buffer of the interface, the frame behind some head room.
    cora_buffer* rx_buffer(const host::Frame& frame, ULONG bss_index = 0, UCHAR rx_flags = 1) {
        cora_buffer* pcbuf = nullptr;
        EXPECT_EQ(pavo_shim::pavo_alloc_cora_buffer(ppavo, static_cast<ULONG>(frame.size()) + 16, &pcbuf),
                  CORA_STATUS_SUCCESS);
        pcbuf->data_offset = 16;
        pcbuf->data_len = static_cast<ULONG>(frame.size());
        pcbuf->bss_index = bss_index;
        pcbuf->parent_buffer = nullptr;
        pcbuf->flags = 0;
        pcbuf->rx_flags = rx_flags;
        pcbuf->rx_freq = 2437;
        pcbuf->signal = -40;
        pcbuf->rx_rate = 11;
        std::memcpy(pcbuf->data + 16, frame.data(), frame.size());
        return pcbuf;
    }
    // Hands a frame to the receive slot at DISPATCH, as the main process does; true when it was queued.
    bool receive(cora_buffer* pcbuf) {
        cora_status cstatus = CORA_STATUS_FAILURE;
        machine.run_on(0, DISPATCH_LEVEL, [&] { cstatus = receive_packet(ppavo, pcbuf); });
        if (cstatus != CORA_STATUS_PENDING) pavo_shim::pavo_free_cora_buffer(ppavo, pcbuf);
        return cstatus == CORA_STATUS_PENDING;
    }
    void flush() {
        machine.run_on(0, DISPATCH_LEVEL, [&] { flush_packets(ppavo); });
    }
    void notify(const pavo_adapter_event& event) { ASSERT_EQ(pavo_adapter_notify(ppavo, &event), CORA_STATUS_SUCCESS); }

    pavo_adapter* ppavo = nullptr;
};

// ---- Sends ----

struct SendShape {
    const char* name;
    std::vector<std::size_t> sizes;  // one list per size, all in one call
    UCHAR priority;
    UCHAR air_priority;  // the descriptor's priority: the user priority
    ULONG mdl_size;      // 0: one MDL per frame
    ULONG backfill;
    bool mapped;
};

class SendShapeTest : public DataPathTest, public ::testing::WithParamInterface<SendShape> {};

TEST_P(SendShapeTest, EveryFrameReachesThePeerByteForByteAndEveryListCompletesOnceWithSuccess) {
    const SendShape& c = GetParam();
    host::Adapter& device = running();
    std::vector<host::Frame> frames;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) frames.push_back(data_frame(c.sizes[i], 0x0800, UCHAR(i * 7)));
    host::SendOptions options;
    options.prepare = with_priority(c.priority);
    options.mdl_size = c.mdl_size;
    options.backfill = c.backfill;
    options.mapped = c.mapped;
    const auto ids = device.send(frames, options);
    // Each list is completed as soon as its bytes are copied, before the device has them.
    expect_all_completed(device, ids, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wait_for_air(frames.size()));
    ASSERT_EQ(air().size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(air()[i].frame, frames[i]) << i;
        EXPECT_EQ(air()[i].priority, c.air_priority) << i;
        EXPECT_EQ(air()[i].bss_type, 0) << i;
    }
    EXPECT_EQ(ppavo->tx_failure_count, 0u);
    device.halt();
    expect_no_violations();
}

INSTANTIATE_TEST_SUITE_P(
    Sends, SendShapeTest,
    ::testing::Values(SendShape{"one_small_best_effort", {40}, 0, 0, 0, 0, true},
                      SendShape{"one_64_voice", {64}, 7, 7, 0, 0, true},
                      SendShape{"one_1500_video", {1500}, 5, 5, 0, 0, true},
                      SendShape{"three_mixed_background", {64, 1500, 300}, 1, 1, 0, 0, true},
                      SendShape{"eight_lists_one_call", {64, 65, 66, 67, 512, 1024, 1499, 1500}, 3, 3, 0, 0, true},
                      SendShape{"split_over_small_mdls", {64, 1500}, 6, 6, 7, 0, true},
                      SendShape{"data_offset_into_the_mdl", {64, 1500}, 4, 4, 0, 5, true},
                      SendShape{"unmapped_mdls_split", {64, 1500}, 2, 2, 100, 3, false},
                      // The largest frame that fits behind the 40 bytes of head room of a 2,048-byte buffer.
                      SendShape{"largest_that_fits", {2008}, 0, 0, 0, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DataPathTest, AFrameLargerThanTheTransmitBufferCompletesOnceWithFailureAndNothingGoesOnTheAir) {
    host::Adapter& device = running();
    const auto ids = device.send({data_frame(2009), data_frame(100)});
    expect_all_completed(device, {ids[0]}, NDIS_STATUS_FAILURE);
    expect_all_completed(device, {ids[1]}, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wait_for_air(1));
    machine.advance(200'000'000);
    ASSERT_EQ(air().size(), 1u);
    EXPECT_EQ(air()[0].frame, data_frame(100));
    device.halt();
    expect_no_violations();
}

// The core's per-frame messages are written by the debug mask and the tracing switch as they stand when each is
// printed, not as they stood when the core was registered.
TEST_F(DataPathTest, TheCoresDataMessagesFollowTheDebugMaskAndTracingSwitchOfTheMoment) {
    host::Adapter& device = running();
    constexpr char kQueued[] = "Adding pkt to ra_list";
    struct Step {
        ULONG mask;
        ULONG tracing;
        bool written;
    };
    const Step steps[] = {
        {0x68400017, 1, false},               // the default mask has no data bit (bit 3)
        {0x68400017 | 0x00000008, 1, true},   // data bit set after the core was registered
        {0x68400017 | 0x00000008, 0, false},  // tracing off
        {0x60400017 | 0x00000008, 1, false},  // bit 27 clear: none of the core's messages
        {0x00000008 | 0x08000000, 1, true},   // only the data bit and the core's switch
    };
    std::size_t sent = 0;
    for (const Step& step : steps) {
        start_tracing(step.mask);
        pavo_tracing_enabled = step.tracing;
        wireless_test::take_trace_lines();
        device.send({data_frame(100)});
        ASSERT_TRUE(wait_for_air(++sent));
        EXPECT_EQ(wireless_test::any_line_contains(wireless_test::take_trace_lines(), kQueued), step.written)
            << std::hex << step.mask << " tracing " << step.tracing;
    }
    pavo_debug_mask = PAVO_DEFAULT_DEBUG_MASK;
    pavo_tracing_enabled = 0;
    device.halt();
    expect_no_violations();
}

// An MDL that cannot be mapped stops the copy: that list fails alone and the next one still goes.
TEST_F(DataPathTest, AnUnmappableFrameCompletesOnceWithFailureInsteadOfBeingReadThroughNull) {
    host::Adapter& device = running();
    machine.faults().fail_call("MmMapLockedPagesSpecifyCache", 1);
    host::SendOptions options;
    options.mapped = false;
    const auto ids = device.send({data_frame(200), data_frame(300)}, options);
    machine.faults().clear();
    expect_all_completed(device, {ids[0]}, NDIS_STATUS_FAILURE);
    expect_all_completed(device, {ids[1]}, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wait_for_air(1));
    EXPECT_EQ(air()[0].frame, data_frame(300));
    device.halt();
    expect_no_violations();
}

TEST_F(DataPathTest, VoiceQueuedBesideBackgroundLeavesFirstAndExemptFramesCarryTheirTransmitControl) {
    host::Adapter& device = running();
    // Two lists queued together, background (1) first, then voice (6), exempt always.
    DOT11_EXTSTA_SEND_CONTEXT exempt{};
    exempt.usExemptionActionType = DOT11_EXEMPT_ALWAYS;
    NET_BUFFER_LIST* background = device.make_send_chain({{data_frame(80, 0x0800, 1)}}, {.prepare = with_priority(1)});
    NET_BUFFER_LIST* voice = device.make_send_chain({{data_frame(90, 0x0800, 2)}}, {.prepare = with_priority(6)});
    NET_BUFFER_LIST_INFO(voice, MediaSpecificInformation) = &exempt;
    for (NET_BUFFER_LIST* nbl : {background, voice}) {
        NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(nbl);
        NET_BUFFER_MINIPORT_RESERVED(nb)[2] = nbl;
        NET_BUFFER_MINIPORT_RESERVED(nb)[3] = nullptr;
        ASSERT_EQ(pavo_tx_queue_packet(ppavo, nb, 0), CORA_STATUS_SUCCESS);
    }
    ASSERT_EQ(pavo_tx_dispatch(ppavo), CORA_STATUS_SUCCESS);
    NET_BUFFER_LIST_INFO(voice, MediaSpecificInformation) = nullptr;
    EXPECT_TRUE(device.send_record(background)->completed);
    EXPECT_TRUE(device.send_record(voice)->completed);
    ASSERT_TRUE(wait_for_air(2));
    EXPECT_EQ(air()[0].frame, data_frame(90, 0x0800, 2));
    EXPECT_EQ(air()[0].priority, 6);
    EXPECT_EQ(air()[0].tx_option, 3);
    EXPECT_EQ(air()[1].frame, data_frame(80, 0x0800, 1));
    EXPECT_EQ(air()[1].tx_option, 0);
    device.halt();
    expect_no_violations();
}

TEST_F(DataPathTest, ANetworkMonitorPortRefusesFramesAtQueueing) {
    host::Adapter& device = running();
    ASSERT_EQ(pavo_set_operation_mode(ppavo, OPERATION_MODE_NETMON, 0), CORA_STATUS_SUCCESS);
    // Entering the monitor disconnected the station; connected again, only the monitor mode stands in the way.
    ULONG state = 0;
    ASSERT_TRUE(machine.run_until([&] {
        return pavo_connect_get_state(ppavo, 0, &state) == CORA_STATUS_SUCCESS && state == PAVO_CONNECT_STATE_DISCONNECTED;
    }));
    ASSERT_TRUE(station_connect::connect(device));
    const auto ids = device.send({data_frame(64)});
    expect_all_completed(device, ids, NDIS_STATUS_INVALID_STATE);
    EXPECT_TRUE(air().empty());
    pavo_set_operation_mode(ppavo, OPERATION_MODE_STA, 0);
    machine.advance(200'000'000);
    device.halt();
    expect_no_violations();
}

// With the core holding every transmit packet (its main process has not run), further frames wait on their queues;
// then the state changes. Each list is completed exactly once: at once with success when copied, or with the
// state's status when its queue is flushed or refused.
struct HeldCase {
    const char* name;
    int action;  // 0 pause, 1 halt, 2 surprise removal, 3 disconnect then dispatch
};

class HeldFramesTest : public DataPathTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldFramesTest, QueuedFramesCompleteOnceWithFailureAndCopiedOnesOnceWithSuccess) {
    host::KeywordStore keywords;
    keywords.set_int("NumOfTxBuffer", 32);
    const std::size_t blocks = live_blocks();
    host::Adapter& device = running(keywords);
    std::vector<host::Frame> frames;
    for (int i = 0; i < 40; ++i) frames.push_back(data_frame(100, 0x0800, UCHAR(i)));
    const auto ids = device.send(frames);
    ASSERT_EQ(ids.size(), 40u);
    std::size_t done = 0;
    for (auto id : ids) done += device.send_record(id)->completed ? 1 : 0;
    EXPECT_EQ(done, 32u);  // one per transmit packet
    switch (GetParam().action) {
        case 0: ASSERT_EQ(device.pause(), NDIS_STATUS_SUCCESS); break;
        case 1: device.halt(); break;
        case 2: ndis.remove_adapter(device); break;
        case 3:
            ASSERT_TRUE(station_connect::disconnect(device));
            machine.advance(200'000'000);  // the core gives the packets back and resumes the dispatcher
            break;
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const host::SendRecord* record = device.send_record(ids[i]);
        EXPECT_TRUE(record->completed) << i;
        EXPECT_EQ(record->status, i < 32 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE) << i;
    }
    if (GetParam().action == 0 || GetParam().action == 3) device.halt();
    // The transmit packets the core still held at the halt were released with the rest.
    EXPECT_EQ(live_blocks(), blocks);
    expect_no_violations();
}

INSTANTIATE_TEST_SUITE_P(States, HeldFramesTest,
                         ::testing::Values(HeldCase{"pause", 0}, HeldCase{"halt", 1}, HeldCase{"surprise_removal", 2},
                                           HeldCase{"port_no_longer_connected", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DataPathTest, FramesHeldByTheCoreGoOutWhenItRunsAndTheQueuedRestFollows) {
    host::KeywordStore keywords;
    keywords.set_int("NumOfTxBuffer", 32);
    host::Adapter& device = running(keywords);
    std::vector<host::Frame> frames;
    for (int i = 0; i < 40; ++i) frames.push_back(data_frame(64 + i, 0x0800, UCHAR(i)));
    const auto ids = device.send(frames);
    ASSERT_TRUE(wait_for_air(40));
    expect_all_completed(device, ids, NDIS_STATUS_SUCCESS);
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(air()[i].frame, frames[i]) << i;
    device.halt();
    expect_no_violations();
}

// ---- Receives ----

TEST_F(DataPathTest, ReceivedFramesAreIndicatedInPlaceOncePerFlushAndTheirBuffersComeBackOnReturn) {
    host::Adapter& device = running();
    const std::size_t blocks = blocks_in_use();
    const std::vector<std::size_t> sizes = {40, 64, 1500, 3000};
    for (std::size_t i = 0; i < sizes.size(); ++i) ASSERT_TRUE(receive(rx_buffer(data_frame(sizes[i], 0x0800, UCHAR(i)))));
    EXPECT_TRUE(device.receives().empty());
    flush();
    ASSERT_EQ(device.receives().size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const host::ReceiveRecord& record = device.receives()[i];
        ASSERT_EQ(record.frames.size(), 1u);
        EXPECT_EQ(record.frames[0], data_frame(sizes[i], 0x0800, UCHAR(i))) << i;
        EXPECT_EQ(record.port, 0u);
        EXPECT_EQ(record.source_handle, device.handle());
        const auto* context = static_cast<const DOT11_EXTSTA_RECV_CONTEXT*>(record.info[MediaSpecificInformation]);
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(context->Header.Type, 0x80);
        EXPECT_EQ(context->Header.Revision, 1);
        EXPECT_EQ(context->Header.Size, 48);
        EXPECT_EQ(context->uChCenterFrequency, 2437u);
        EXPECT_EQ(context->lRSSI, -40);
        EXPECT_EQ(context->ucDataRate, 11);
        EXPECT_EQ(context->usNumberOfMPDUsReceived, 1);
    }
    // One returned with failure is counted as an error.
    EXPECT_EQ(device.return_receives(1, NDIS_STATUS_FAILURE), 1u);
    EXPECT_EQ(device.return_receives(), 3u);
    EXPECT_EQ(ppavo->rx_error_count, 1u);
    EXPECT_EQ(ppavo->rx_ok_count, 3u);
    // Every buffer went back to the core and was freed; the packets are free again.
    EXPECT_LE(blocks_in_use(), blocks);
    device.halt();
    expect_no_violations();
}

TEST_F(DataPathTest, AFrameInEveryStoppedStateIsDroppedAndStaysTheCores) {
    host::Adapter& device = running();
    struct Stop {
        const char* name;
        void (*apply)(pavo_adapter*, bool on);
    };
    const Stop stops[] = {
        {"surprise_removed", [](pavo_adapter* p, bool on) { p->surprise_removed = on ? 1 : 0; }},
        {"paused", [](pavo_adapter* p, bool on) { p->run_state = on ? PAVO_RUN_STATE_PAUSED : 0; }},
        {"pausing", [](pavo_adapter* p, bool on) { p->run_state = on ? PAVO_RUN_STATE_PAUSING : 0; }},
        {"going_to_d3", [](pavo_adapter* p, bool on) { p->power_transition = on ? PAVO_POWER_TRANSITION_D3 : 0; }},
    };
    for (const Stop& stop : stops) {
        SCOPED_TRACE(stop.name);
        stop.apply(ppavo, true);
        EXPECT_FALSE(receive(rx_buffer(data_frame(64))));
        stop.apply(ppavo, false);
    }
    // A frame that woke the host is still taken while the device goes to D3.
    ppavo->power_transition = PAVO_POWER_TRANSITION_D3;
    cora_buffer* wake = rx_buffer(data_frame(64));
    wake->flags = CORA_BUF_FLAG_WAKEUP_PACKET;
    EXPECT_TRUE(receive(wake));
    ppavo->power_transition = 0;
    // An interface that does not exist.
    EXPECT_FALSE(receive(rx_buffer(data_frame(64), 9)));
    flush();
    EXPECT_EQ(device.receives().size(), 1u);
    device.return_receives();
    device.halt();
    expect_no_violations();
}

TEST_F(DataPathTest, PauseWithReceivesOutstandingFlushesWhatIsQueuedAndTakesTheIndicatedBackOnceEach) {
    host::Adapter& device = running();
    const std::size_t blocks = blocks_in_use();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(receive(rx_buffer(data_frame(64 + i))));
    flush();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(receive(rx_buffer(data_frame(128 + i))));  // queued, not indicated
    ASSERT_EQ(device.held_receives(), 3u);
    ASSERT_EQ(device.pause(), NDIS_STATUS_SUCCESS);
    // The queued five went back to the core, never to NDIS; the pause does not wait for the indicated three. With
    // processors interleaving a pause that pends lets the protocols return what they hold meanwhile, as NDIS does.
    EXPECT_EQ(device.receives().size(), 3u);
    const std::size_t returned_after = device.return_receives();
    if (machine.interleaving()) {
        EXPECT_LE(returned_after, 3u);
    } else {
        EXPECT_EQ(returned_after, 3u);
    }
    for (const auto& record : device.receives()) EXPECT_TRUE(record.returned);
    EXPECT_LE(blocks_in_use(), blocks);
    EXPECT_EQ(ppavo->rx_ok_count, 3u);
    // After the restart the queue starts empty.
    ASSERT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
    flush();
    EXPECT_EQ(device.receives().size(), 3u);
    device.halt();
    expect_no_violations();
}

// A reset alone (as a disconnect runs it after frames were queued since the last flush) gives them back too.
TEST_F(DataPathTest, FlushingOrResettingAPortGivesEveryQueuedFrameBackToTheCore) {
    host::Adapter& device = running();
    const std::size_t blocks = blocks_in_use();
    const std::pair<const char*, cora_status (*)(pavo_adapter*, NDIS_PORT_NUMBER)> cases[] = {
        {"flush and reset", pavo_rx_flush_and_reset_port},
        {"reset alone", pavo_rx_reset_port},
    };
    for (const auto& [name, drop] : cases) {
        SCOPED_TRACE(name);
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(receive(rx_buffer(data_frame(64))));
        EXPECT_GT(blocks_in_use(), blocks);
        EXPECT_EQ(drop(ppavo, 0), CORA_STATUS_SUCCESS);
        EXPECT_EQ(blocks_in_use(), blocks);
        flush();
        EXPECT_TRUE(device.receives().empty());
    }
    device.halt();
    expect_no_violations();
}

TEST_F(DataPathTest, AnEapolFrameOnAnUnconnectedPortHoldsItsQueueUntilTheConnectionFlushes) {
    host::Adapter& device = running({}, false);
    // The connect request pends on its scan: the port is connecting while the frames arrive.
    const std::uint64_t connect = station_connect::issue_connect(device);
    ASSERT_NE(connect, 0u);
    ASSERT_TRUE(machine.run_until([] { return station_connect::station_state() == PAVO_CONNECT_STATE_CONNECTING; }));
    ASSERT_TRUE(receive(rx_buffer(data_frame(64, 0x0800))));
    ASSERT_TRUE(receive(rx_buffer(data_frame(64, 0x888E))));  // EtherType at offset 30
    ASSERT_TRUE(receive(rx_buffer(data_frame(64, 0x0800))));
    flush();
    EXPECT_TRUE(device.receives().empty());
    ASSERT_TRUE(device.wait_oid(connect));
    ASSERT_EQ(station_connect::station_state(), PAVO_CONNECT_STATE_CONNECTED);
    flush();
    ASSERT_EQ(device.receives().size(), 3u);
    EXPECT_EQ(device.receives()[1].frames[0], data_frame(64, 0x888E));
    device.return_receives();
    device.halt();
    expect_no_violations();
}

// The 802.11 receive rules, one frame each on the station port.
struct RxRule {
    const char* name;
    UCHAR first_byte;      // frame control byte 0 (0x08 data, 0x80 beacon)
    UCHAR destination0;    // first byte of address 1 (bit 0: group)
    bool broadcast;
    USHORT ether_type;
    UCHAR rx_flags;        // 0: received encrypted
    UCHAR exclude;         // exclude-unencrypted flag of the station role
    ULONG exemption_count; // 0: no exemption record
    ULONG action;
    ULONG packet_type;
    ULONG packet_filter;
    ULONG multicast_count; // addresses on the list (the first is 01:00:5E:00:00:01)
    bool accepted;
    bool counted;          // dropped by the exclude-unencrypted rule
};

const RxRule kRxRules[] = {
    {"unicast_unencrypted_excluded", 0x08, 0x02, false, 0x0800, 1, 1, 0, 0, 0, 0x0B, 0, false, true},
    {"unicast_encrypted_excluded", 0x08, 0x02, false, 0x0800, 0, 1, 0, 0, 0, 0x0B, 0, true, false},
    {"unicast_unencrypted_exempt_no_key", 0x08, 0x02, false, 0x888E, 1, 1, 1, 2, 0, 0x0B, 0, true, false},
    {"multicast_unencrypted_unicast_only_exemption", 0x08, 0x01, false, 0x888E, 1, 1, 1, 2, 0, 0x04, 0, false, true},
    {"encrypted_exempt_always", 0x08, 0x02, false, 0x888E, 0, 0, 1, 1, 2, 0x0B, 0, false, false},
    {"multicast_all_multicast_empty_list", 0x08, 0x01, false, 0x0800, 0, 0, 0, 0, 0, 0x04, 0, true, false},
    {"multicast_not_on_list", 0x08, 0x01, false, 0x0800, 0, 0, 0, 0, 0, 0x02, 0, false, false},
    {"multicast_on_list", 0x08, 0x01, false, 0x0800, 0, 0, 0, 0, 0, 0x02, 1, true, false},
    {"multicast_filter_without_multicast", 0x08, 0x01, false, 0x0800, 0, 0, 0, 0, 0, 0x01, 1, false, false},
    {"broadcast_never_checked_against_list", 0x08, 0xFF, true, 0x0800, 0, 0, 0, 0, 0, 0x01, 0, true, false},
    {"management_passes_untouched", 0x80, 0x01, false, 0x0800, 1, 1, 0, 0, 0, 0x00, 0, true, false},
};

class RxRuleTest : public DataPathTest, public ::testing::WithParamInterface<RxRule> {};

TEST_P(RxRuleTest, TakesOrDropsTheFrame) {
    const RxRule& c = GetParam();
    host::Adapter& device = running();
    pavo_adapter_event exclude{};
    exclude.type = PAVO_ADAPTER_EVENT_EXCLUDE_UNENCRYPTED;
    exclude.value.exclude_unencrypted = c.exclude;
    notify(exclude);
    if (c.exemption_count != 0) {
        pavo_adapter_event exemptions{};
        exemptions.type = PAVO_ADAPTER_EVENT_PRIVACY_EXEMPTIONS;
        const UCHAR record[16] = {UCHAR(c.exemption_count), 0, 0, 0, UCHAR(c.ether_type >> 8), UCHAR(c.ether_type),
                                  0, 0, UCHAR(c.action), 0, 0, 0, UCHAR(c.packet_type), 0, 0, 0};
        std::memcpy(exemptions.value.privacy_exemptions, record, 16);
        notify(exemptions);
    }
    ppavo->priv[0]->packet_filter = c.packet_filter;
    const UCHAR listed[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    ASSERT_EQ(pavo_rx_set_multicast_list(ppavo, c.multicast_count, listed, 0), CORA_STATUS_SUCCESS);
    host::Frame frame = data_frame(64, c.ether_type);
    frame[0] = c.first_byte;
    frame[1] = 0x02;  // From-DS: the source is address 3
    if (c.broadcast) {
        std::fill(frame.begin() + 4, frame.begin() + 10, 0xFF);
    } else if ((c.destination0 & 1) != 0) {
        const UCHAR other[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
        std::memcpy(&frame[4], other, 6);
        if (c.multicast_count == 0 && c.packet_filter == 0x02) frame[9] = 0x02;  // not the listed one
    } else {
        frame[4] = c.destination0;
    }
    const ULONG64 dropped = ppavo->rx_excluded_unencrypted_count;
    EXPECT_EQ(receive(rx_buffer(frame, 0, c.rx_flags)), c.accepted);
    EXPECT_EQ(ppavo->rx_excluded_unencrypted_count, dropped + (c.counted ? 1 : 0));
    flush();
    EXPECT_EQ(device.receives().size(), c.accepted ? 1u : 0u);
    device.return_receives();
    device.halt();
    expect_no_violations();
}

INSTANTIATE_TEST_SUITE_P(Filter, RxRuleTest, ::testing::ValuesIn(kRxRules),
                         [](const auto& info) { return std::string(info.param.name); });

// The filter reads a source address and the 8 bytes of the SNAP header only of a data frame: a data frame too short
// for them is dropped, a management frame of the same length passes; no frame shorter than its destination does.
TEST_F(DataPathTest, TheFilterNeedsTheSourceAndSnapHeaderOfADataFrameOnly) {
    struct Case {
        const char* name;
        UCHAR fc0;
        UCHAR fc1;
        std::size_t length;
        bool accepted;
    };
    const Case cases[] = {
        {"beacon of 20 bytes", 0x80, 0x00, 20, true},
        {"beacon of 10 bytes", 0x80, 0x00, 10, true},
        {"beacon of 9 bytes", 0x80, 0x00, 9, false},
        {"data of 9 bytes", 0x08, 0x02, 9, false},
        {"data from the DS, SNAP header one short", 0x08, 0x02, 31, false},
        {"data from the DS, SNAP header fits", 0x08, 0x02, 32, true},
        {"QoS data, SNAP header one short", 0x88, 0x02, 33, false},
        {"QoS data, SNAP header fits", 0x88, 0x02, 34, true},
        {"four addresses, SNAP header one short", 0x08, 0x03, 37, false},
        {"four addresses, SNAP header fits", 0x08, 0x03, 38, true},
    };
    host::Adapter& device = running();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::Frame frame = data_frame(64);
        frame[0] = c.fc0;
        frame[1] = c.fc1;
        frame.resize(c.length);
        EXPECT_EQ(receive(rx_buffer(frame)), c.accepted);
    }
    flush();
    std::size_t accepted = 0;
    for (const Case& c : cases) accepted += c.accepted ? 1 : 0;
    EXPECT_EQ(device.receives().size(), accepted);
    device.return_receives();
    device.halt();
    expect_no_violations();
}

TEST_F(DataPathTest, OnANetworkMonitorPortRawFiltersMarkIndicatedFramesRaw) {
    host::Adapter& device = running();
    ASSERT_EQ(pavo_set_operation_mode(ppavo, OPERATION_MODE_NETMON, 0), CORA_STATUS_SUCCESS);
    for (const auto& [filter, flags] : {std::pair{0x00010000u, 1u}, std::pair{0x00400000u, 1u}, std::pair{0x00000001u, 0u}}) {
        SCOPED_TRACE(filter);
        ppavo->priv[0]->packet_filter = filter;
        ASSERT_TRUE(receive(rx_buffer(data_frame(64))));
        flush();
        const auto* context =
            static_cast<const DOT11_EXTSTA_RECV_CONTEXT*>(device.receives().back().info[MediaSpecificInformation]);
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(context->uReceiveFlags, flags);
        device.return_receives();
    }
    pavo_set_operation_mode(ppavo, OPERATION_MODE_STA, 0);
    machine.advance(200'000'000);
    device.halt();
    expect_no_violations();
}

TEST_F(DataPathTest, AKeyMappingKeyForTheSourceDropsItsUnencryptedExemptFrames) {
    host::Adapter& device = running();
    pavo_adapter_event exemptions{};
    exemptions.type = PAVO_ADAPTER_EVENT_PRIVACY_EXEMPTIONS;
    const UCHAR record[16] = {1, 0, 0, 0, 0x88, 0x8E, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(exemptions.value.privacy_exemptions, record, 16);
    notify(exemptions);
    pavo_adapter_event peer{};
    peer.type = PAVO_ADAPTER_EVENT_PEER_ADDRESS;
    std::memcpy(peer.value.peer.mac, kPeer, 6);
    notify(peer);
    host::Frame frame = data_frame(64, 0x888E);
    frame[1] = 0x02;  // From-DS: the source is address 3, the peer
    EXPECT_FALSE(receive(rx_buffer(frame, 0, 1)));
    peer.value.peer.clear = 1;
    notify(peer);
    EXPECT_TRUE(receive(rx_buffer(frame, 0, 1)));
    flush();
    device.return_receives();
    device.halt();
    expect_no_violations();
}

// ---- Receive filter configuration ----

TEST(RxFilterTranslation, NdisFiltersBecomeTheCoresWordAndTheMonitorFilter) {
    struct Case {
        ULONG ndis;
        USHORT cora;
        UCHAR netmon;
    };
    const Case cases[] = {
        {0x0000000B, 0x0063, 0},        {0x00000024, 0x0181, 4},        {0x00020000, 0x4001, 0},
        {0x00000000, 0x0000, 0},        {0x00000020, 0x0081, 4},        {0x00200020, 0x4081, 5},
        {0x02200020, 0x4081, 7},        {0x00010000, 0x0001, 4},        {0x00400000, 0x0001, 1},
        {0x02000000, 0x0001, 2},        {0x00000010, 0x0001, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ndis);
        USHORT cora = 0xFFFF;
        ASSERT_EQ(pavo_rx_xlat_ndis_filter_to_cora(c.ndis, &cora), CORA_STATUS_SUCCESS);
        EXPECT_EQ(cora, c.cora);
        EXPECT_EQ(pavo_rx_netmon_filter(c.ndis), c.netmon);
    }
    EXPECT_EQ(pavo_rx_xlat_ndis_filter_to_cora(1, nullptr), CORA_STATUS_INVAL);
}

TEST_F(DataPathTest, TheMulticastListIsBoundedAndAnEmptySetClearsIt) {
    running();
    UCHAR addresses[33][6] = {};
    for (int i = 0; i < 33; ++i) addresses[i][0] = 0x01, addresses[i][5] = UCHAR(i);
    EXPECT_EQ(pavo_rx_set_multicast_list(ppavo, 33, &addresses[0][0], 0), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_rx_set_multicast_list(ppavo, 32, &addresses[0][0], 0), CORA_STATUS_SUCCESS);
    ULONG count = 0;
    UCHAR read[32][6] = {};
    ASSERT_EQ(pavo_rx_get_multicast_list(ppavo, &count, &read[0][0], 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(count, 32u);
    EXPECT_EQ(read[31][5], 31);
    EXPECT_EQ(pavo_rx_set_multicast_list(ppavo, 1, nullptr, 0), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_rx_set_multicast_list(ppavo, 0, nullptr, 0), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_rx_get_multicast_list(ppavo, &count, &read[0][0], 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(pavo_rx_set_multicast_list(ppavo, 1, &addresses[0][0], 9), CORA_STATUS_FAILURE);  // no such port
}

TEST_F(DataPathTest, ThePacketFilterOidProgramsTheFirmwareAndARefusalFailsTheOid) {
    host::Adapter& device = running();
    auto set_filter = [&](ULONG filter) {
        std::vector<UCHAR> value(4);
        std::memcpy(value.data(), &filter, 4);
        return device.set(0x0001010E, value);  // OID_GEN_CURRENT_PACKET_FILTER
    };
    // Directed, multicast, broadcast: the core word 0x0063 in the MAC-control command.
    const host::OidResult set = set_filter(0x0000000B);
    EXPECT_TRUE(set.completed);
    EXPECT_EQ(set.status, NDIS_STATUS_SUCCESS);
    ULONG stored = 0;
    ASSERT_EQ(pavo_rx_get_packet_filter(ppavo, &stored, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(stored, 0x0000000Bu);
    ASSERT_TRUE(firmware().state().interfaces[0].mac_control.has_value());
    EXPECT_EQ(*firmware().state().interfaces[0].mac_control & 0x41E3, 0x0063);
    // The firmware refuses the next MAC-control command: the OID fails rather than reporting success.
    wlan_fw::CommandFault fault;
    fault.code = 0x0028;
    fault.kind = wlan_fw::FaultKind::error_result;
    firmware().add_fault(fault);
    const host::OidResult refused = set_filter(0x00000024);
    EXPECT_TRUE(refused.completed);
    EXPECT_NE(refused.status, NDIS_STATUS_SUCCESS);
    firmware().clear_faults();
    device.halt();
    expect_no_violations();
}

// The packet-filter request's completion finishes the pending OID with what the request came to: a refusal is not
// reported as success.
TEST_F(DataPathTest, ThePacketFilterCompletionReportsTheRequestsOutcome) {
    host::Adapter& device = running();
    for (const auto& [cstatus, expected] : {std::pair{CORA_STATUS_FAILURE, NDIS_STATUS_FAILURE},
                                            std::pair{CORA_STATUS_SUCCESS, NDIS_STATUS_SUCCESS}}) {
        // Pends with the power module; stands for the pending filter set.
        const std::uint64_t id = adapter_test::issue_pending_wake(device);
        ASSERT_TRUE(device.oid(id).pended);
        EXPECT_EQ(pavo_rx_set_filter_complete(ppavo, 0, cstatus, nullptr, 0, nullptr), CORA_STATUS_SUCCESS);
        ASSERT_TRUE(device.oid(id).completed);
        EXPECT_EQ(device.oid(id).status, expected);
    }
    device.halt();
    expect_no_violations();
}

// ---- Connection manager records ----

TEST_F(DataPathTest, TheConnectionRecordsAndTheConnectState) {
    host::Adapter& device = running();
    // Open: the visiting order 3, 2, 1, 0 and port 0 in slot 0, the others free.
    pavo_connect_context* pcontext = nullptr;
    ASSERT_EQ(pavo_get_module_handle(ppavo, PAVO_MODULE_ID_CONNECT, reinterpret_cast<PVOID*>(&pcontext)),
              CORA_STATUS_SUCCESS);
    EXPECT_EQ(pcontext->port_map[0], 0u);
    EXPECT_EQ(pcontext->port_map[1], 0xFFFFFFFFu);
    EXPECT_EQ(pcontext->port_map[2], 0xFFFFFFFFu);
    for (const auto& record : pcontext->records) {
        EXPECT_EQ(std::vector<UCHAR>(record.wmm_priority, record.wmm_priority + 4), (std::vector<UCHAR>{3, 2, 1, 0}));
    }
    // Two ports map, a third finds no slot; unmapping frees one.
    EXPECT_EQ(pavo_connect_map_port(ppavo, 5), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_connect_map_port(ppavo, 6), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_connect_map_port(ppavo, 7), CORA_STATUS_NOSUPPORT);
    EXPECT_EQ(pavo_connect_unmap_port(ppavo, 5), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_connect_unmap_port(ppavo, 5), CORA_STATUS_PERM);
    pavo_connection_context* precord = nullptr;
    EXPECT_EQ(pavo_connect_get_context(ppavo, 5, &precord), CORA_STATUS_NO_CONNECTION);
    ULONG state = 9;
    EXPECT_EQ(pavo_connect_get_state(ppavo, 5, &state), CORA_STATUS_SUCCESS);
    EXPECT_EQ(state, 0u);
    // Disconnected while going to D3 keeps the mapping; otherwise the port is unmapped.
    ASSERT_EQ(pavo_connect_set_state(ppavo, 6, PAVO_CONNECT_STATE_CONNECTED), CORA_STATUS_SUCCESS);
    ppavo->power_transition = PAVO_POWER_TRANSITION_D3;
    ASSERT_EQ(pavo_connect_set_state(ppavo, 6, PAVO_CONNECT_STATE_DISCONNECTED), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_connect_get_context(ppavo, 6, &precord), CORA_STATUS_SUCCESS);
    ppavo->power_transition = 0;
    ASSERT_EQ(pavo_connect_set_state(ppavo, 6, PAVO_CONNECT_STATE_CONNECTED), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_connect_set_state(ppavo, 6, PAVO_CONNECT_STATE_DISCONNECTED), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_connect_get_context(ppavo, 6, &precord), CORA_STATUS_NO_CONNECTION);
    // The station is connected; the micro-AP interface counts from AP state 2 on; include_first 0 skips slot 0.
    EXPECT_EQ(get_connect_state(ppavo, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_connect_any_port_connected(ppavo, 1), CORA_STATUS_SUCCESS);
    EXPECT_NE(pavo_connect_any_port_connected(ppavo, 0), CORA_STATUS_SUCCESS);
    ppavo->priv[1]->ndis_port = 3;
    adapter_test::ap_state_of(ppavo) = 1;
    EXPECT_EQ(get_connect_state(ppavo, 3), CORA_STATUS_NO_CONNECTION);
    adapter_test::ap_state_of(ppavo) = 2;
    EXPECT_EQ(get_connect_state(ppavo, 3), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_connect_any_port_connected(ppavo, 0), CORA_STATUS_SUCCESS);
    adapter_test::ap_state_of(ppavo) = 0;
    ppavo->priv[1]->ndis_port = 0;
    device.halt();
    expect_no_violations();
}

TEST_F(DataPathTest, AKeyIsPendingOnlyForAConnectedWpaOrRsnaStationWithoutOne) {
    host::Adapter& device = running();
    pavo_connection_context* precord = nullptr;
    ASSERT_EQ(pavo_connect_get_context(ppavo, 0, &precord), CORA_STATUS_SUCCESS);
    struct Case {
        ULONG auth_algo;
        ULONG state;
        UCHAR key_state;
        bool pending;
    };
    const Case cases[] = {
        {6, PAVO_CONNECT_STATE_CONNECTING, 0, false}, {6, PAVO_CONNECT_STATE_CONNECTED, 0, true},
        {2, PAVO_CONNECT_STATE_CONNECTED, 0, true},    {1, PAVO_CONNECT_STATE_CONNECTED, 0, false},
        {7, PAVO_CONNECT_STATE_CONNECTED, 0, false},   {8, PAVO_CONNECT_STATE_CONNECTED, 0, false},
        {6, PAVO_CONNECT_STATE_CONNECTED, 1, false},   {9, PAVO_CONNECT_STATE_CONNECTED, 0, true},
        {10, PAVO_CONNECT_STATE_CONNECTED, 0, true},   {10, PAVO_CONNECT_STATE_CONNECTED, 1, false},
        {11, PAVO_CONNECT_STATE_CONNECTED, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.auth_algo << " " << c.state << " " << int(c.key_state));
        precord->auth_algo = c.auth_algo;
        precord->key_state = c.key_state;
        ASSERT_EQ(pavo_connect_set_state(ppavo, 0, c.state), CORA_STATUS_SUCCESS);
        EXPECT_EQ(pavo_connect_is_key_pending(ppavo, 0) != FALSE, c.pending);
    }
    // Default keys: without `all` the static ones stay.
    pavo_default_key key{};
    key.key_length = 5;
    key.static_key = 1;
    ASSERT_EQ(pavo_connect_save_default_key(ppavo, 0, &key, 0), CORA_STATUS_SUCCESS);
    key.static_key = 0;
    ASSERT_EQ(pavo_connect_save_default_key(ppavo, 0, &key, 1), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_connect_save_default_key(ppavo, 0, &key, 4), CORA_STATUS_INVAL);
    ASSERT_EQ(pavo_connect_clear_default_keys(ppavo, 0, FALSE), CORA_STATUS_SUCCESS);
    pavo_default_key read{};
    ASSERT_EQ(pavo_connect_get_default_key(ppavo, 0, &read, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(read.key_length, 5u);
    ASSERT_EQ(pavo_connect_get_default_key(ppavo, 0, &read, 1), CORA_STATUS_SUCCESS);
    EXPECT_EQ(read.key_length, 0u);
    ASSERT_EQ(pavo_connect_clear_default_keys(ppavo, 0, TRUE), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_connect_get_default_key(ppavo, 0, &read, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(read.key_length, 0u);
    device.halt();
    expect_no_violations();
}

TEST_F(DataPathTest, EnumeratingPeersIntoTooSmallAnArrayCopiesNothingUsable) {
    host::Adapter& device = running();
    pavo_connection_context* precord = nullptr;
    ASSERT_EQ(pavo_connect_get_context(ppavo, 0, &precord), CORA_STATUS_SUCCESS);
    std::vector<pavo_connect_peer> peers(2);
    peers[0].mac[5] = 1;
    peers[1].mac[5] = 2;
    for (auto& peer : peers) ASSERT_EQ(pavo_list_insert_tail(&precord->peer_list, &peer.link), CORA_STATUS_SUCCESS);
    ULONG count = 1;
    UCHAR macs[2][6] = {};
    EXPECT_EQ(pavo_connect_enum_peers(ppavo, 0, &count, &macs[0][0]), CORA_STATUS_INVALID_LENGTH);
    EXPECT_EQ(count, 0u);
    count = 2;
    EXPECT_EQ(pavo_connect_enum_peers(ppavo, 0, &count, &macs[0][0]), CORA_STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(macs[1][5], 2);
    count = 0;
    EXPECT_EQ(pavo_connect_enum_peers(ppavo, 0, &count, nullptr), CORA_STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    for (auto& peer : peers) ASSERT_EQ(pavo_list_remove_node(&precord->peer_list, &peer.link), CORA_STATUS_SUCCESS);
    device.halt();
    expect_no_violations();
}

// ---- Packet helpers ----

// The counters' frame tests: EAPOL on receive at 28..36, on transmit not at 32; DHCP on receive either way at
// 50..58, on transmit client to server only and never at 54; each mark wholly inside the frame.
TEST(PacketHelpers, TheEapolAndDhcpTestsOfBothDirections) {
    struct Case {
        const char* name;
        ULONG offset;
        std::vector<UCHAR> mark;
        ULONG length;  // the frame's length
        bool rx_eapol, tx_eapol, rx_dhcp, tx_dhcp;
    };
    const std::vector<UCHAR> eapol = {0x88, 0x8E};
    const std::vector<UCHAR> to_server = {0x00, 0x44, 0x00, 0x43};
    const std::vector<UCHAR> to_client = {0x00, 0x43, 0x00, 0x44};
    const Case cases[] = {
        {"eapol at 26", 26, eapol, 64, false, false, false, false},
        {"eapol at 28, just fits", 28, eapol, 30, true, true, false, false},
        {"eapol at 28, one short", 28, eapol, 29, false, false, false, false},
        {"eapol at 29", 29, eapol, 64, false, false, false, false},
        {"eapol at 30, just fits", 30, eapol, 32, true, true, false, false},
        {"eapol at 32: receive only", 32, eapol, 34, true, false, false, false},
        {"eapol at 34, just fits", 34, eapol, 36, true, true, false, false},
        {"eapol at 36, just fits", 36, eapol, 38, true, true, false, false},
        {"eapol at 36, one short", 36, eapol, 37, false, false, false, false},
        {"eapol at 38", 38, eapol, 64, false, false, false, false},
        {"eapol reversed", 30, {0x8E, 0x88}, 64, false, false, false, false},
        {"to server at 48", 48, to_server, 64, false, false, false, false},
        {"to server at 50, just fits", 50, to_server, 54, false, false, true, true},
        {"to server at 50, one short", 50, to_server, 53, false, false, false, false},
        {"to server at 52", 52, to_server, 56, false, false, true, true},
        {"to server at 54: receive only", 54, to_server, 58, false, false, true, false},
        {"to server at 56", 56, to_server, 60, false, false, true, true},
        {"to server at 58, just fits", 58, to_server, 62, false, false, true, true},
        {"to server at 58, one short", 58, to_server, 61, false, false, false, false},
        {"to server at 60", 60, to_server, 64, false, false, false, false},
        {"to client at 50: receive only", 50, to_client, 62, false, false, true, false},
        {"to client at 58: receive only", 58, to_client, 62, false, false, true, false},
        {"ports 68 to 68", 50, {0x00, 0x44, 0x00, 0x44}, 62, false, false, false, false},
        {"high byte of the source port set", 50, {0x01, 0x44, 0x00, 0x43}, 62, false, false, false, false},
        {"high byte of the destination port set", 50, {0x00, 0x44, 0x01, 0x43}, 62, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole mark is in the buffer even when the frame's length ends inside it: only the bound refuses it.
        std::vector<UCHAR> frame(64, 0);
        std::copy(c.mark.begin(), c.mark.end(), frame.begin() + c.offset);
        EXPECT_EQ(is_eapol_frame(frame.data(), c.length) != FALSE, c.rx_eapol);
        EXPECT_EQ(pavo_tx_is_eapol(frame.data(), c.length) != FALSE, c.tx_eapol);
        EXPECT_EQ(is_dhcp_frame(frame.data(), c.length) != FALSE, c.rx_dhcp);
        EXPECT_EQ(pavo_tx_is_dhcp(frame.data(), c.length) != FALSE, c.tx_dhcp);
    }
    const UCHAR one = 0x88;
    EXPECT_FALSE(is_eapol_frame(nullptr, 40));
    EXPECT_FALSE(pavo_tx_is_dhcp(nullptr, 62));
    EXPECT_FALSE(is_dhcp_frame(&one, 0));
}

TEST_F(DataPathTest, SourceAndPayloadOffsetsAndTheAddressClasses) {
    running();
    struct Case {
        UCHAR fc0;
        UCHAR fc1;
        ULONG sa;
        ULONG payload;
    };
    const Case cases[] = {
        {0x08, 0x00, 10, 24}, {0x08, 0x01, 10, 24}, {0x08, 0x02, 16, 24}, {0x08, 0x03, 24, 30},
        {0x88, 0x03, 24, 32}, {0x88, 0x00, 10, 26}, {0x80, 0x00, 10, 26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.fc0) << " " << int(c.fc1));
        host::Frame frame = data_frame(64);
        frame[0] = c.fc0;
        frame[1] = c.fc1;
        cora_buffer* pcbuf = rx_buffer(frame);
        ULONG sa = 0;
        ULONG payload = 0;
        ASSERT_EQ(pavo_packet6_get_sa_and_payload_offset(ppavo, pcbuf, &sa, &payload), CORA_STATUS_SUCCESS);
        EXPECT_EQ(sa, c.sa);
        EXPECT_EQ(payload, c.payload);
        pavo_shim::pavo_free_cora_buffer(ppavo, pcbuf);
    }
    // A 9-byte frame: an address fits at 3 but not at 4; a peek to the end (count 0) fits at 9 but not at 10.
    cora_buffer* tiny = rx_buffer(host::Frame(9, 0x08));
    struct Peek {
        ULONG offset;
        ULONG count;
        cora_status status;
    };
    for (const Peek& p : {Peek{3, 6, CORA_STATUS_SUCCESS}, Peek{4, 6, CORA_STATUS_INVALID_LENGTH},
                          Peek{9, 0, CORA_STATUS_SUCCESS}, Peek{10, 0, CORA_STATUS_INVALID_LENGTH},
                          Peek{0, 10, CORA_STATUS_INVALID_LENGTH}}) {
        SCOPED_TRACE(testing::Message() << p.offset << " " << p.count);
        UCHAR* pda = nullptr;
        EXPECT_EQ(pavo_peek_packet_data(ppavo, tiny, &pda, p.offset, p.count), p.status);
        EXPECT_EQ(pda, p.status == CORA_STATUS_SUCCESS ? tiny->data + tiny->data_offset + p.offset : nullptr);
    }
    pavo_shim::pavo_free_cora_buffer(ppavo, tiny);
    struct Address {
        UCHAR da[6];
        UCHAR multicast;
        UCHAR broadcast;
    };
    const Address addresses[] = {{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 1},
                                 {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, 1, 0},
                                 {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, 0, 0}};
    for (const Address& a : addresses) {
        host::Frame frame = data_frame(64);
        std::memcpy(&frame[4], a.da, 6);
        cora_buffer* pcbuf = rx_buffer(frame);
        UCHAR unicast = 9, multicast = 9, broadcast = 9;
        ASSERT_EQ(pavo_get_packet_info(ppavo, pcbuf, nullptr, nullptr, &unicast, &multicast, &broadcast, nullptr,
                                       nullptr, nullptr),
                  CORA_STATUS_SUCCESS);
        EXPECT_EQ(multicast, a.multicast);
        EXPECT_EQ(broadcast, a.broadcast);
        EXPECT_EQ(unicast, a.multicast == 0 && a.broadcast == 0 ? 1 : 0);
        pavo_shim::pavo_free_cora_buffer(ppavo, pcbuf);
    }
}

// ---- Both ways through the simulated adapter, with capture files ----

// What the command-line analyser makes of a capture: one line of protocol names per record.
std::vector<std::string> decoded_protocols(const std::string& path) {
    std::vector<std::string> lines;
    const std::string command = "tshark -r '" + path + "' -T fields -e frame.protocols 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return lines;
    char line[512];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        lines.push_back(text);
    }
    pclose(pipe);
    return lines;
}

TEST_F(DataPathTest, FramesCrossBothWaysAndTheUsbAndAirCapturesDecode) {
    host::Adapter& device = running();
    // Names of this process's own: other runs on the machine write theirs at the same time.
    const std::string stem = ::testing::TempDir() + "wlan_data_path_" + std::to_string(::getpid());
    const std::string usb_path = stem + "_usb.pcap";
    const std::string air_path = stem + "_air.pcap";
    std::size_t usb_transfers = 0;
    std::size_t air_frames = 0;
    {
        tools::UsbCapture usb(usb_path);
        tools::CaptureFile air_file(air_path, tools::kLinkTypeIeee80211);
        ASSERT_TRUE(usb.is_open());
        ASSERT_TRUE(air_file.is_open());
        device_of().bus().set_transfer_observer([&](const host::UsbTransferRecord& record) { usb.take(record); });

        // The peer sends five frames to the station (From-DS), aggregated in one transfer.
        std::vector<wlan_fw::RxFrame> incoming;
        std::vector<host::Frame> expected;
        for (int i = 0; i < 5; ++i) {
            host::Frame frame = data_frame(64 + 300 * i, 0x0800, UCHAR(0x40 + i));
            frame[1] = 0x02;
            expected.push_back(frame);
            wlan_fw::RxFrame rx;
            rx.payload = frame;
            rx.seq_num = static_cast<std::uint16_t>(i);
            incoming.push_back(rx);
            air_file.write(machine.now_ns(), frame);
        }
        firmware().inject_rx(incoming);
        ASSERT_TRUE(machine.run_until([&] { return device.receives().size() >= 5; }));
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(device.receives()[i].frames.size(), 1u);
            EXPECT_EQ(device.receives()[i].frames[0], expected[i]) << i;
        }
        EXPECT_EQ(device.return_receives(), 5u);

        // The station sends five frames to the peer.
        std::vector<host::Frame> outgoing;
        for (int i = 0; i < 5; ++i) outgoing.push_back(data_frame(100 + 200 * i, 0x0800, UCHAR(i)));
        const auto ids = device.send(outgoing);
        expect_all_completed(device, ids, NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(wait_for_air(5));
        for (std::size_t i = 0; i < outgoing.size(); ++i) {
            EXPECT_EQ(air()[i].frame, outgoing[i]) << i;
            air_file.write(air()[i].time_ns, air()[i].frame);
        }
        device_of().bus().set_transfer_observer({});
        usb_transfers = usb.transfers();
        air_frames = air_file.records();
    }
    EXPECT_EQ(air_frames, 10u);
    const auto usb_lines = decoded_protocols(usb_path);
    const auto air_lines = decoded_protocols(air_path);
    // Two usbmon records (submission and completion) per request; every record decodes as USB, every frame as 802.11.
    EXPECT_EQ(usb_lines.size(), 2 * usb_transfers);
    for (const auto& line : usb_lines) EXPECT_EQ(line.rfind("usb", 0), 0u) << line;
    ASSERT_EQ(air_lines.size(), 10u);
    for (const auto& line : air_lines) EXPECT_EQ(line.rfind("wlan", 0), 0u) << line;
    std::remove(usb_path.c_str());
    std::remove(air_path.c_str());
    device.halt();
    expect_no_violations();
}

// Once traffic runs, frames both ways take no memory from the pool and no new IRP: reads and the frames copied out
// of an aggregate reuse their buffers, and every USB write reuses the IRP its descriptor got at open. Every frame
// still arrives byte for byte, and the halt gives every kept buffer and IRP back.
TEST_F(DataPathTest, SteadyTrafficTakesNoPoolMemoryAndNoNewIrpOrMdlPerFrame) {
    host::Adapter& device = running();
    auto round = [&](int n) {
        std::vector<wlan_fw::RxFrame> incoming;
        std::vector<host::Frame> expected;
        for (int i = 0; i < 8; ++i) {
            host::Frame frame = data_frame(i % 2 == 0 ? 64 : 1500, 0x0800, UCHAR(n * 8 + i));
            frame[1] = 0x02;
            expected.push_back(frame);
            wlan_fw::RxFrame rx;
            rx.payload = frame;
            rx.seq_num = static_cast<std::uint16_t>(n * 8 + i);
            incoming.push_back(rx);
        }
        const std::size_t before = device.receives().size();  // the record keeps every indication
        firmware().inject_rx(incoming);
        ASSERT_TRUE(machine.run_until([&] { return device.receives().size() >= before + expected.size(); }));
        ASSERT_EQ(device.receives().size(), before + expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(device.receives()[before + i].frames[0], expected[i]) << "round " << n << " frame " << i;
        }
        EXPECT_EQ(device.return_receives(), expected.size());

        std::vector<host::Frame> outgoing;
        for (int i = 0; i < 8; ++i) outgoing.push_back(data_frame(i % 2 == 0 ? 1500 : 64, 0x0800, UCHAR(n + i)));
        const auto ids = device.send(outgoing);
        expect_all_completed(device, ids, NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(wait_for_air(outgoing.size()));
        for (std::size_t i = 0; i < outgoing.size(); ++i) EXPECT_EQ(air()[i].frame, outgoing[i]) << i;
        firmware().air_peer().clear_received();
        device.release_completed_sends();
    };
    for (int n = 0; n < 2; ++n) round(n);  // the caches fill up to what the traffic holds at once
    const std::uint64_t allocations = machine.faults().allocations_seen();
    const std::uint64_t irps = machine.faults().calls_seen("IoAllocateIrp");
    const std::uint64_t mdls = machine.faults().calls_seen("NdisAllocateMdl");
    for (int n = 2; n < 10; ++n) round(n);
    EXPECT_EQ(machine.faults().allocations_seen(), allocations);
    EXPECT_EQ(machine.faults().calls_seen("IoAllocateIrp"), irps);
    // A received frame is described by its cached buffer's MDL and its offset into it.
    EXPECT_EQ(machine.faults().calls_seen("NdisAllocateMdl"), mdls);
    device.halt();
    expect_no_violations();
}

// Buffers cut from the receive caches whose own MDL could not be made at open: each frame gets an MDL of its own,
// and the NET_BUFFER describes exactly the frame received, from its first byte.
TEST_F(DataPathTest, ACachedBufferWithoutItsMdlIndicatesTheFrameReceived) {
    firmware_config.neighbourhood = station_connect::peer_neighbourhood();
    host::Adapter& device = add_device({});
    machine.faults().fail_call_always("NdisAllocateMdl");
    ASSERT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
    machine.faults().clear();
    ppavo = pavo_global_adapter;
    ASSERT_NE(ppavo, nullptr);
    pavo_packet_context* pcontext = pavo_packet_context_of(ppavo);
    ASSERT_NE(pcontext, nullptr);
    for (const pavo_buffer_cache& cache : pcontext->rx_buffers) {
        ASSERT_NE(cache.pblock, nullptr);
        ASSERT_NE(cache.count, 0u);
        for (ULONG i = 0; i < cache.count; ++i) ASSERT_EQ(cache.mdls[i], nullptr) << i;
    }
    ASSERT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(station_connect::connect(device));

    std::vector<wlan_fw::RxFrame> incoming;
    std::vector<host::Frame> expected;
    const std::size_t sizes[] = {224, 64, 1500, 33, 700};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        host::Frame frame = data_frame(sizes[i], 0x0800, UCHAR(0x40 + i));
        frame[1] = 0x02;
        expected.push_back(frame);
        wlan_fw::RxFrame rx;
        rx.payload = frame;
        rx.seq_num = static_cast<std::uint16_t>(i);
        incoming.push_back(rx);
    }
    const std::size_t before = device.receives().size();
    firmware().inject_rx(incoming);
    ASSERT_TRUE(machine.run_until([&] { return device.receives().size() >= before + expected.size(); }));
    ASSERT_EQ(device.receives().size(), before + expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const host::Frame& got = device.receives()[before + i].frames[0];
        EXPECT_EQ(got.size(), sizes[i]) << i;
        EXPECT_EQ(got, expected[i]) << i;
    }
    EXPECT_EQ(device.return_receives(), expected.size());
    device.halt();
    expect_no_violations();
}

// Pause while frames arrive and lists are sent, with the processors interleaved: the pause sets its state under
// the locks the send and receive paths queue under, and waits for a dispatch or an indication already under way.
// After it returns nothing more is indicated, every send list has completed and none is held, under every seed.
TEST(DataPathRace, PauseLeavesNothingIndicatedOrHeldAfterItReturns) {
    for (std::uint64_t seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE("interleave seed " + std::to_string(seed));
        test_support::InterleaveSeed interleaved(seed);
        struct Run : DataPathTest {
            void TestBody() override {}
            void race() {
                host::Adapter& device = running();
                std::vector<wlan_fw::RxFrame> incoming;
                for (int i = 0; i < 4; ++i) {
                    host::Frame frame = data_frame(64 + 100 * i, 0x0800, UCHAR(0x20 + i));
                    frame[1] = 0x02;
                    wlan_fw::RxFrame rx;
                    rx.payload = frame;
                    rx.seq_num = static_cast<std::uint16_t>(i);
                    incoming.push_back(rx);
                }
                firmware().inject_rx(incoming);
                const auto ids = device.send({data_frame(100), data_frame(200), data_frame(300)});
                ASSERT_EQ(device.pause(), NDIS_STATUS_SUCCESS);
                const std::size_t indicated = device.receives().size();
                for (std::size_t i = 0; i < ids.size(); ++i) {
                    const host::SendRecord* record = device.send_record(ids[i]);
                    ASSERT_NE(record, nullptr);
                    EXPECT_TRUE(record->completed) << i;
                }
                EXPECT_EQ(device.outstanding_sends(), 0u);
                machine.advance(50 * host::kNsPerMs);  // what was on its way has landed
                EXPECT_EQ(device.receives().size(), indicated);
                device.halt();
                for (const auto& v : machine.take_violations()) ADD_FAILURE() << v.call << ": " << v.message;
            }
        } run;
        run.race();
    }
}

// Lists sent on processor 1 while processor 0 pauses and then halts, each due at another moment of the pause: a
// send that finds the adapter running is queued before the pause flushes, one that finds it pausing completes at
// once, and the pause returns only once no send call is still in the driver. Seeds 9 and 24 had a send call that
// queued its list before the pause go on into the dispatcher after the pause had flushed and completed the list,
// while the halt freed the transmit module.
TEST(DataPathRace, ListsSentDuringThePauseAreNeitherHeldAcrossItNorLost) {
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("interleave seed " + std::to_string(seed));
        test_support::InterleaveSeed interleaved(seed);
        struct Run : DataPathTest {
            void TestBody() override {}
            void race() {
                host::Adapter& device = running();
                host::SendOptions at_dispatch;
                at_dispatch.irql = DISPATCH_LEVEL;
                for (int i = 0; i < 12; ++i) {
                    machine.schedule_after(5'000 * i, DISPATCH_LEVEL, 1, "send during the pause",
                                           [&device, i, at_dispatch] {
                                               device.send({data_frame(100 + 40 * i, 0x0800, UCHAR(i))}, at_dispatch);
                                           });
                }
                ASSERT_EQ(device.pause(), NDIS_STATUS_SUCCESS);
                EXPECT_EQ(device.outstanding_sends(), 0u) << "a list is held across the pause";
                machine.advance(50 * host::kNsPerMs);
                EXPECT_EQ(device.sends().size(), 12u);
                for (const auto& s : device.sends()) {
                    EXPECT_TRUE(s.completed) << "send " << s.id;
                    // Sent, refused as paused, or flushed by the pause.
                    EXPECT_TRUE(s.status == NDIS_STATUS_SUCCESS || s.status == NDIS_STATUS_PAUSED ||
                                s.status == NDIS_STATUS_FAILURE)
                        << "send " << s.id << " status " << std::hex << s.status;
                }
                device.halt();
                for (const auto& v : machine.take_violations()) ADD_FAILURE() << v.call << ": " << v.message;
            }
        } run;
        run.race();
    }
}

// Received lists returned by the protocols on two processors at once, some with failure: each return is counted
// once, as received or as an error, whatever the interleaving.
TEST(DataPathRace, ReceivesReturnedOnTwoProcessorsAtOnceAreEachCountedOnce) {
    for (std::uint64_t seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE("interleave seed " + std::to_string(seed));
        test_support::InterleaveSeed interleaved(seed);
        struct Run : DataPathTest {
            void TestBody() override {}
            void race() {
                host::Adapter& device = running();
                for (int i = 0; i < 8; ++i) ASSERT_TRUE(receive(rx_buffer(data_frame(64 + 10 * i, 0x0800, UCHAR(i)))));
                flush();
                ASSERT_EQ(device.receives().size(), 8u);
                const std::uint64_t first = device.receives().front().id;
                for (std::uint64_t k = 0; k < 8; ++k) {
                    const unsigned processor = static_cast<unsigned>(k % 2);
                    const std::optional<NDIS_STATUS> status =
                        k < 2 ? std::optional<NDIS_STATUS>(NDIS_STATUS_FAILURE) : std::nullopt;
                    machine.schedule_after(1000, DISPATCH_LEVEL, processor, "return a receive",
                                           [&device, id = first + k, status] { device.return_receive(id, status); });
                }
                machine.advance(host::kNsPerMs);
                EXPECT_EQ(device.held_receives(), 0u);
                EXPECT_EQ(ppavo->rx_ok_count, 6u);
                EXPECT_EQ(ppavo->rx_error_count, 2u);
                device.halt();
                for (const auto& v : machine.take_violations()) ADD_FAILURE() << v.call << ": " << v.message;
            }
        } run;
        run.race();
    }
}

// NDIS moves the adapter to running only once the restart handler has returned; a frame the driver hands up on
// another processor after its handler readied the receive path, but before NDIS recorded the return, is indicated
// while the adapter is still restarting. NDIS takes it (nothing orders a DPC after a return on another processor);
// the driver's part is to indicate nothing before its own receive path runs. Frames arriving while paused stay the
// core's; those of the restart's last stretch come up once each, intact, under every seed.
TEST(DataPathRace, ReceivesInTheRestartsLastStretchComeOnlyOnceTheDriverRuns) {
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE("interleave seed " + std::to_string(seed));
        test_support::InterleaveSeed interleaved(seed);
        struct Run : DataPathTest {
            void TestBody() override {}
            std::vector<wlan_fw::RxFrame> frames(UCHAR mark, std::vector<host::Frame>* expected) {
                std::vector<wlan_fw::RxFrame> incoming;
                for (int i = 0; i < 4; ++i) {
                    host::Frame frame = data_frame(80 + 200 * i, 0x0800, UCHAR(mark + i));
                    frame[1] = 0x02;
                    if (expected != nullptr) expected->push_back(frame);
                    wlan_fw::RxFrame rx;
                    rx.payload = frame;
                    rx.seq_num = static_cast<std::uint16_t>(mark + i);
                    incoming.push_back(rx);
                }
                return incoming;
            }
            void race() {
                host::Adapter& device = running();
                ASSERT_EQ(device.pause(), NDIS_STATUS_SUCCESS);
                firmware().inject_rx(frames(0x10, nullptr));
                machine.advance(20 * host::kNsPerMs);
                ASSERT_EQ(device.receives().size(), 0u);

                struct Seen {
                    host::AdapterState state;
                    ULONG run_state;
                };
                std::vector<Seen> seen;
                std::vector<host::Frame> expected;
                bool stretch = false;
                ndis.set_journal_observer([&](const host::JournalEntry& entry) {
                    if (entry.text.rfind("receive ", 0) == 0) {
                        seen.push_back({device.state(), static_cast<ULONG>(ppavo->run_state)});
                    }
                    // The handler has returned; NDIS has not yet recorded it.
                    if (entry.text.rfind("restart -> ", 0) == 0 && !stretch) {
                        stretch = true;
                        firmware().inject_rx(frames(0x40, &expected));
                        EXPECT_TRUE(machine.run_until([&] { return device.receives().size() >= 4; }));
                    }
                });
                ASSERT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
                ndis.set_journal_observer({});
                ASSERT_TRUE(stretch);
                ASSERT_EQ(device.receives().size(), 4u);
                ASSERT_FALSE(seen.empty());
                for (const Seen& s : seen) {
                    EXPECT_EQ(s.state, host::AdapterState::Restarting);
                    EXPECT_EQ(s.run_state, 0u);  // running
                }
                for (std::size_t i = 0; i < 4; ++i) {
                    ASSERT_EQ(device.receives()[i].frames.size(), 1u) << i;
                    EXPECT_EQ(device.receives()[i].frames[0], expected[i]) << i;
                }
                EXPECT_EQ(device.return_receives(), 4u);
                machine.advance(20 * host::kNsPerMs);
                EXPECT_EQ(device.receives().size(), 4u);
                device.halt();
                for (const auto& v : machine.take_violations()) ADD_FAILURE() << v.call << ": " << v.message;
            }
        } run;
        run.race();
    }
}

// Frames arriving and lists sent on several processors while the adapter pauses, restarts and is surprise-removed,
// with the processors interleaved: when the pause and the removal return, no main-process pass started before them
// is still under way, under every seed.
TEST(DataPathRace, PauseAndRemovalReturnOnlyOnceNoMainProcessPassRuns) {
    for (std::uint64_t seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE("interleave seed " + std::to_string(seed));
        test_support::InterleaveSeed interleaved(seed);
        struct Run : DataPathTest {
            void TestBody() override {}
            void traffic(host::Adapter& device, UCHAR mark) {
                std::vector<wlan_fw::RxFrame> incoming;
                for (int i = 0; i < 6; ++i) {
                    host::Frame frame = data_frame(64 + 150 * i, 0x0800, UCHAR(mark + i));
                    frame[1] = 0x02;
                    wlan_fw::RxFrame rx;
                    rx.payload = frame;
                    rx.seq_num = static_cast<std::uint16_t>(mark + i);
                    incoming.push_back(rx);
                }
                firmware().inject_rx(incoming);
                device.send({data_frame(100), data_frame(700), data_frame(1400)});
            }
            void race() {
                host::Adapter& device = running();
                std::vector<std::string> running_at_return;
                ndis.set_journal_observer([&](const host::JournalEntry& entry) {
                    const bool stop = entry.text.rfind("pause -> ", 0) == 0 ||
                                      entry.text.rfind("PnP event NdisDevicePnPEventSurpriseRemoved", 0) == 0;
                    if (stop && ppavo->main_passes != 0) running_at_return.push_back(entry.text);
                });
                traffic(device, 0x20);
                ASSERT_EQ(device.pause(), NDIS_STATUS_SUCCESS);
                ASSERT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
                traffic(device, 0x40);
                device.pnp_event(NdisDevicePnPEventSurpriseRemoved);
                ndis.set_journal_observer({});
                EXPECT_TRUE(running_at_return.empty()) << running_at_return.front();
                device.halt();
                for (const auto& v : machine.take_violations()) ADD_FAILURE() << v.call << ": " << v.message;
            }
        } run;
        run.race();
    }
}

// One processor is stopped inside the driver (a send's dispatcher handing its frame to USB, an indication, a
// main-process pass) while the other pauses, surprise-removes or halts the adapter, or asks for an 802.11 reset.
// The operation must wait for the held work: when its handler returns (the reset request completes) nothing is
// still held, no send is outstanding after a pause and nothing is indicated once the adapter is paused (the host
// reports either). The reset's chain runs in a main pass, so it waits for a pass and the indications inside it;
// a dispatcher's frame already taken off its queue is in flight, which the reset's flush of the queue leaves to
// complete on its own.
TEST(DataPathRace, PauseRemovalAndHaltWaitForWorkHeldInsideTheDriver) {
    enum class Held { Dispatch, Indication, MainPass };
    enum class Stop { Pause, Removal, Halt, Reset };
    struct Case {
        const char* name;
        Held held;
        Stop stop;
    };
    static constexpr Case kCases[] = {
        {"pause, dispatcher", Held::Dispatch, Stop::Pause},
        {"pause, indication", Held::Indication, Stop::Pause},
        {"pause, main pass", Held::MainPass, Stop::Pause},
        {"removal, dispatcher", Held::Dispatch, Stop::Removal},
        {"removal, indication", Held::Indication, Stop::Removal},
        {"removal, main pass", Held::MainPass, Stop::Removal},
        {"halt, dispatcher", Held::Dispatch, Stop::Halt},
        {"halt, main pass", Held::MainPass, Stop::Halt},
        {"reset, indication", Held::Indication, Stop::Reset},
        {"reset, main pass", Held::MainPass, Stop::Reset},
    };
    for (const Case& c : kCases) {
        for (std::uint64_t seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(std::string(c.name) + ", interleave seed " + std::to_string(seed));
            test_support::InterleaveSeed interleaved(seed);
            struct Run : DataPathTest {
                void TestBody() override {}
                void race(const Case& c) {
                    host::Adapter& device = running();
                    unsigned held_on = 0;
                    bool held_across = false;
                    std::uint64_t returns_before = UINT64_MAX;
                    host::HoldPoint hold;
                    hold.call = c.held == Held::Indication ? "NdisMIndicateReceiveNetBufferLists" : "";
                    // The send call's dispatcher, once it has taken the frame off its queue.
                    auto dispatching_a_dequeued_frame = [&] {
                        const auto* ptx = static_cast<const pavo_tx_context*>(ppavo->module_handles[PAVO_MODULE_ID_TX]);
                        if (machine.current_routine() != "MiniportSendNetBufferLists" || ptx == nullptr ||
                            ptx->dispatch_flag == 0)
                            return false;
                        for (const pavo_list& queue : ptx->sta_queues)
                            if (queue.count != 0) return false;
                        return true;
                    };
                    hold.when = [&] {
                        const bool here = c.held == Held::Dispatch ? dispatching_a_dequeued_frame()
                                          : c.held == Held::MainPass
                                              ? machine.current_routine().rfind("NDIS timer", 0) == 0 &&
                                                    InterlockedCompareExchange(&ppavo->main_passes, 0, 0) != 0
                                              : true;
                        if (here) held_on = machine.current_processor();
                        return here;
                    };
                    std::uint64_t reset_id = 0;
                    hold.until = [&] {
                        if (c.stop == Stop::Reset) {
                            if (reset_id == 0 || !device.oid(reset_id).completed) return false;
                            held_across = true;
                            return true;
                        }
                        if (device.stop_handler_returns() <= returns_before) return false;
                        held_across = true;
                        return true;
                    };
                    // The reset request's chain takes longer than the default hold: the work stays held throughout.
                    if (c.stop == Stop::Reset) hold.longest_ns = 1000 * host::kNsPerMs;
                    machine.hold_once(hold);
                    // Traffic in rounds, until one round's work runs on a processor's own thread and is held.
                    for (int round = 0; round < 16; ++round) {
                        machine.schedule_after(20'000 * round, DISPATCH_LEVEL, 1, "traffic", [this, &device, &c, round] {
                            if (c.held == Held::Dispatch) {
                                host::SendOptions at_dispatch;
                                at_dispatch.irql = DISPATCH_LEVEL;
                                device.send({data_frame(300, 0x0800, UCHAR(round))}, at_dispatch);
                                return;
                            }
                            wlan_fw::RxFrame rx;
                            rx.payload = data_frame(64 + 10 * round, 0x0800, UCHAR(0x50 + round));
                            rx.payload[1] = 0x02;  // From-DS: the peer to the station
                            rx.seq_num = static_cast<std::uint16_t>(round);
                            firmware().inject_rx(std::vector<wlan_fw::RxFrame>{rx});
                        });
                    }
                    ASSERT_TRUE(machine.run_until([&] { return machine.hold_taken(); })) << "nothing reached the hold";
                    returns_before = device.stop_handler_returns();
                    machine.run_on(held_on == 0 ? 1 : 0, PASSIVE_LEVEL, [&] {
                        if (c.stop == Stop::Pause) {
                            EXPECT_EQ(device.pause(), NDIS_STATUS_SUCCESS);
                        } else if (c.stop == Stop::Removal) {
                            device_of().remove();
                            device.pnp_event(NdisDevicePnPEventSurpriseRemoved);
                        } else if (c.stop == Stop::Reset) {
                            host::OidRequestArgs reset;
                            reset.type = NdisRequestMethod;
                            reset.oid = 0x0D010310;  // OID_DOT11_RESET_REQUEST
                            reset.input = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};  // MAC reset, default MIB
                            reset.output_length = 12;
                            reset_id = device.issue(reset);
                            ASSERT_TRUE(device.wait_oid(reset_id));
                        } else {
                            device.halt();
                        }
                    });
                    if (c.stop == Stop::Reset) {
                        EXPECT_EQ(device.oid(reset_id).status, NDIS_STATUS_SUCCESS);
                    }
                    EXPECT_FALSE(held_across) << "the stop returned while the driver still held its work";
                    if (c.stop == Stop::Pause) {
                        const std::size_t indicated = device.receives().size();
                        EXPECT_EQ(device.outstanding_sends(), 0u);
                        machine.advance(50 * host::kNsPerMs);
                        EXPECT_EQ(device.receives().size(), indicated) << "indicated after the pause";
                    }
                    if (c.stop != Stop::Halt) device.halt();
                    for (const auto& v : machine.take_violations()) ADD_FAILURE() << v.call << ": " << v.message;
                }
            } run;
            run.race(c);
        }
    }
}

// Lists sent at DISPATCH on both processors onto one queue (one port, one priority), in bursts larger than the 32
// transmit packets, so that frames wait there and the write completions dispatch them too. Once per seed a
// dispatcher holding the gate (a send call's, or one outside a send call such as a write completion's) is held
// until a send on the other processor has returned, so the two meet on the queue and the gate. Every list
// completes once with success and every frame reaches the air once, under every seed.
TEST(DataPathRace, SendsFromTwoProcessorsOntoOneQueueReachTheAirOnceEach) {
    constexpr int kRounds = 4;
    constexpr int kFramesPerSend = 24;
    for (const bool hold_a_send_call : {true, false}) {
        for (std::uint64_t seed = 1; seed <= 6; ++seed) {
            SCOPED_TRACE(std::string(hold_a_send_call ? "a send call's" : "another") +
                         " dispatcher held, interleave seed " + std::to_string(seed));
            test_support::InterleaveSeed interleaved(seed);
            struct Run : DataPathTest {
                void TestBody() override {}
                void race(bool hold_a_send_call) {
                    host::KeywordStore keywords;
                    keywords.set_int("NumOfTxBuffer", 32);
                    host::Adapter& device = running(keywords);
                    int returned = 0;
                    int returned_at_hold = -1;
                    host::HoldPoint hold;
                    hold.when = [&] {
                        const auto* ptx = static_cast<const pavo_tx_context*>(ppavo->module_handles[PAVO_MODULE_ID_TX]);
                        const bool in_a_send_call = machine.current_routine() == "MiniportSendNetBufferLists";
                        if (ptx == nullptr || ptx->dispatch_flag == 0 || in_a_send_call != hold_a_send_call)
                            return false;
                        returned_at_hold = returned;
                        return true;
                    };
                    hold.until = [&] { return returned_at_hold >= 0 && returned > returned_at_hold; };
                    machine.hold_once(hold);
                    std::vector<host::Frame> sent;
                    host::SendOptions at_dispatch;
                    at_dispatch.irql = DISPATCH_LEVEL;
                    for (int round = 0; round < kRounds; ++round) {
                        for (unsigned processor = 0; processor < 2; ++processor) {
                            std::vector<host::Frame> frames;
                            for (int i = 0; i < kFramesPerSend; ++i) {
                                const int n = (round * 2 + static_cast<int>(processor)) * kFramesPerSend + i;
                                const std::size_t size = 64 + 37 * static_cast<std::size_t>(n % 40);
                                frames.push_back(data_frame(size, 0x0800, UCHAR(n)));
                            }
                            sent.insert(sent.end(), frames.begin(), frames.end());
                            machine.schedule_after(30'000 * round, DISPATCH_LEVEL, processor, "send onto one queue",
                                                   [&device, &returned, frames, at_dispatch] {
                                                       device.send(frames, at_dispatch);
                                                       ++returned;
                                                   });
                        }
                    }
                    ASSERT_TRUE(machine.run_until(
                        [&] { return returned == 2 * kRounds && air().size() >= sent.size(); }))
                        << returned << " sends returned, " << air().size() << " frames on the air";
                    machine.advance(20 * host::kNsPerMs);
                    EXPECT_TRUE(machine.hold_taken()) << "no dispatcher was held with the gate taken";
                    EXPECT_EQ(device.sends().size(), sent.size());
                    for (const auto& s : device.sends()) {
                        EXPECT_TRUE(s.completed) << "send " << s.id;
                        EXPECT_EQ(s.status, NDIS_STATUS_SUCCESS) << "send " << s.id;
                    }
                    EXPECT_EQ(device.outstanding_sends(), 0u);
                    ASSERT_EQ(air().size(), sent.size());
                    for (std::size_t i = 0; i < sent.size(); ++i) {
                        const auto times = std::count_if(air().begin(), air().end(), [&](const wlan_fw::AirFrame& f) {
                            return f.frame == sent[i];
                        });
                        EXPECT_EQ(times, 1) << "frame " << i;
                    }
                    // A dispatcher whose queue another emptied meanwhile ends with a counted failure: not checked.
                    device.halt();
                    for (const auto& v : machine.take_violations()) ADD_FAILURE() << v.call << ": " << v.message;
                }
            } run;
            run.race(hold_a_send_call);
        }
    }
}

// A core timer's callback runs on one processor (the Wi-Fi Direct age-out, stopped where it takes the scan table's
// lock, the table already in hand) while the other halts the adapter. The core's teardown must destroy its timers,
// which waits for a callback under way, before it frees the scan table and the command pool the callbacks read.
TEST(DataPathRace, HaltWaitsForACoreTimerCallbackBeforeFreeingWhatItReads) {
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("interleave seed " + std::to_string(seed));
        test_support::InterleaveSeed interleaved(seed);
        struct Run : DataPathTest {
            void TestBody() override {}
            void race() {
                host::Adapter& device = running();
                auto* pcora = static_cast<cora_adapter*>(ppavo->pcora);
                ASSERT_NE(pcora, nullptr);
                ASSERT_GT(pcora->num_in_scan_table, 0u) << "the age-out reads nothing of an empty table";
                const auto* ageout = static_cast<const pavo_timer*>(pcora->wfd_ageout_timer.handle);
                ASSERT_NE(ageout, nullptr);
                unsigned held_on = 0;
                host::HoldPoint hold;
                hold.when = [&] {
                    const LONG running_on = __atomic_load_n(&ageout->callback_processor, __ATOMIC_RELAXED);
                    if (running_on != static_cast<LONG>(machine.current_processor()) + 1) return false;
                    held_on = machine.current_processor();
                    return true;
                };
                // Held until the table is gone (the halt then waits for nothing) or long enough for a halt that
                // waits for the callback to give up on it.
                hold.until = [pcora] { return __atomic_load_n(&pcora->scan_table, __ATOMIC_RELAXED) == nullptr; };
                hold.longest_ns = 20 * host::kNsPerMs;
                machine.hold_once(hold);
                ASSERT_TRUE(machine.run_until([&] { return machine.hold_taken(); })) << "the age-out never ran";
                machine.run_on(held_on == 0 ? 1 : 0, PASSIVE_LEVEL, [&] { device.halt(); });
                for (const auto& v : machine.take_violations()) ADD_FAILURE() << v.call << ": " << v.message;
            }
        } run;
        run.race();
    }
}

// A block-ack reorder window's flush timer expires on one processor while a main-process pass on another, stopped
// with a frame of the window received and not yet stored, goes on to store it. The window belongs to the main
// process: the expiry only marks it and kicks the main process, which releases what the window holds and indicates
// it, in sequence order, each frame once.
TEST(DataPathRace, AReorderWindowFlushedDuringAReceiveRoundIsReleasedByTheMainProcess) {
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("interleave seed " + std::to_string(seed));
        test_support::InterleaveSeed interleaved(seed);
        struct Run : DataPathTest {
            void TestBody() override {}
            // A data frame of TID 0 from the access point to the station, its payload marked.
            static wlan_fw::RxFrame from_peer(const UCHAR* station, USHORT seq, UCHAR mark) {
                host::Frame frame = data_frame(120, 0x0800, mark);
                frame[1] = 0x02;  // From-DS
                std::memcpy(&frame[4], station, 6);
                std::memcpy(&frame[10], kPeer, 6);
                wlan_fw::RxFrame rx;
                rx.payload = frame;
                rx.seq_num = seq;
                return rx;
            }
            void race() {
                wlan_fw::RadioNetwork network = station_connect::peer_neighbourhood().front();
                network.elements.push_back(wlan_fw::ht_capabilities_element(0x012C));
                firmware_config.neighbourhood = {network};
                host::Adapter& device = add_device({});
                ASSERT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
                ASSERT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
                ppavo = pavo_global_adapter;
                ASSERT_TRUE(station_connect::connect(device));
                auto* pcora = static_cast<cora_adapter*>(ppavo->pcora);
                cora_private* priv = pcora->priv[0];
                ASSERT_EQ(priv->role.curr_bss_params.has_ht_cap, 1) << "joined without HT: nothing is reordered";
                // The access point's ADDBA request for TID 0, window 64, starting at sequence number 20.
                const std::vector<std::uint8_t> addba = {0x00, kPeer[0], kPeer[1], kPeer[2], kPeer[3], kPeer[4],
                                                         kPeer[5], 0x07, 0x02, 0x10, 0x00, 0x00, 0x14, 0x00};
                firmware().raise_event(0x0033, wlan_fw::kBssTypeStation, 0, addba);
                machine.advance(50 * host::kNsPerMs);
                ASSERT_NE(priv->rx_reorder_tbl.link.next, &priv->rx_reorder_tbl.link) << "no reorder window made";
                const auto* tbl = cora_container<rx_reorder_tbl>(priv->rx_reorder_tbl.link.next);
                ASSERT_EQ(tbl->start_win, 20u);
                // Frame 20 never comes: 21 waits in the window and arms its flush timer.
                firmware().inject_rx(std::vector<wlan_fw::RxFrame>{from_peer(priv->curr_addr, 21, 0x21)});
                machine.advance(5 * host::kNsPerMs);
                ASSERT_TRUE(device.receives().empty());
                // The pass that takes frame 23 is held until the window's timer has expired.
                host::HoldPoint hold;
                hold.when = [&] {
                    return machine.current_routine().rfind("NDIS timer", 0) == 0 &&
                           InterlockedCompareExchange(&ppavo->main_passes, 0, 0) != 0 &&
                           pcora->rx_data_q.link.next != &pcora->rx_data_q.link;
                };
                bool expired_while_held = false;
                hold.until = [&] {
                    expired_while_held = __atomic_load_n(&tbl->timer_context.timer_is_set, __ATOMIC_RELAXED) == 0;
                    return expired_while_held;
                };
                hold.longest_ns = 3000 * host::kNsPerMs;
                machine.hold_once(hold);
                firmware().inject_rx(std::vector<wlan_fw::RxFrame>{from_peer(priv->curr_addr, 23, 0x23)});
                const std::uint64_t deadline = machine.now_ns() + 100 * host::kNsPerMs;
                machine.run_until([&] { return machine.hold_taken() || machine.now_ns() > deadline; });
                ASSERT_TRUE(machine.hold_taken()) << "no pass took frame 23";
                machine.advance(4000 * host::kNsPerMs);
                EXPECT_TRUE(expired_while_held);
                // Both released once, in sequence order: the first payload byte behind the 802.11 and LLC/SNAP
                // headers is each frame's mark.
                std::vector<UCHAR> marks;
                for (const host::ReceiveRecord& r : device.receives())
                    for (const host::Frame& f : r.frames) marks.push_back(f.size() > 32 ? f[32] : 0);
                EXPECT_EQ(marks, (std::vector<UCHAR>{0x21, 0x23}));
                device.halt();
                for (const auto& v : machine.take_violations()) ADD_FAILURE() << v.call << ": " << v.message;
            }
        } run;
        run.race();
    }
}

// ---- Concurrency ----

// The whole data path with the processors interleaving: sends on processor 1 at DISPATCH and frames from the peer
// while pause and restart, a pended OID and its cancel, a reset, a surprise removal and the halt happen. At the end
// every list, request and buffer is accounted for once; the stress run repeats it per seed.
TEST_F(DataPathTest, ConcurrencyScenarioAccountsForEveryListRequestAndBufferOnce) {
    host::Adapter& device = running();
    const std::size_t blocks = live_blocks();
    auto traffic = [&](int round) {
        host::SendOptions at_dispatch;
        at_dispatch.irql = DISPATCH_LEVEL;
        machine.schedule_after(3000, DISPATCH_LEVEL, 1, "send on processor 1", [&device, round, at_dispatch] {
            device.send({data_frame(100 + round, 0x0800, UCHAR(round)), data_frame(600, 0x0800, UCHAR(round + 1))},
                        at_dispatch);
        });
        std::vector<wlan_fw::RxFrame> incoming;
        for (int i = 0; i < 3; ++i) {
            wlan_fw::RxFrame rx;
            rx.payload = data_frame(64 + 100 * i, 0x0800, UCHAR(0x40 + round * 4 + i));
            rx.payload[1] = 0x02;  // From-DS: the peer to the station
            rx.seq_num = static_cast<std::uint16_t>(round * 4 + i);
            incoming.push_back(rx);
        }
        firmware().inject_rx(incoming);
        machine.advance(2'000'000);
        device.return_receives();
    };

    traffic(0);
    ASSERT_EQ(device.pause(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(device.outstanding_sends(), 0u) << "the pause returned with lists outstanding";
    ASSERT_EQ(device.restart(), NDIS_STATUS_SUCCESS);

    // A query the firmware answers later, cancelled at once: it completes exactly once either way.
    traffic(1);
    host::OidRequestArgs statistics{NdisRequestQueryInformation, OID_DOT11_STATISTICS};
    statistics.buffer_length = 832;  // four PHYs
    const std::uint64_t oid = device.issue(statistics);
    device.cancel_oid(oid);
    EXPECT_TRUE(device.wait_oid(oid));

    traffic(2);
    // The driver registers no reset handler (the native 802.11 reset is a request of its own): nothing to race.
    EXPECT_EQ(device.reset(), NDIS_STATUS_NOT_SUPPORTED);
    machine.advance(50'000'000);

    traffic(3);
    device_of().remove();
    device.pnp_event(NdisDevicePnPEventSurpriseRemoved);
    traffic(4);
    device.halt(NdisHaltDeviceSurpriseRemoved);

    EXPECT_EQ(device.sends().size(), 10u);  // five rounds of two lists
    for (const auto& s : device.sends()) {
        EXPECT_TRUE(s.completed) << "send " << s.id;
        EXPECT_TRUE(s.status == NDIS_STATUS_SUCCESS || s.status == NDIS_STATUS_PAUSED ||
                    s.status == NDIS_STATUS_RESET_IN_PROGRESS || s.status == NDIS_STATUS_MEDIA_DISCONNECTED ||
                    s.status == NDIS_STATUS_CLOSING || s.status == NDIS_STATUS_FAILURE)
            << "send " << s.id << " status " << std::hex << s.status;
    }
    EXPECT_EQ(device.outstanding_sends(), 0u);
    EXPECT_GE(device.receives().size(), 6u) << "frames from the peer indicated before the reset";
    EXPECT_EQ(device.held_receives(), 0u);
    for (const auto& o : device.oid_results()) EXPECT_TRUE(o.completed) << "OID " << o.id;
    EXPECT_LE(live_blocks(), blocks) << "the halt left blocks behind";
    expect_no_violations();
}

}  // namespace data_path_test
