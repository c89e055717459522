// Virtual machine queues and receive filters: queues allocated, started, steered to by MAC address and VLAN,
// moderated and freed while frames flow, with the bounds of their ids, arrays and filter elements.
#include <cstring>
#include <optional>

#include "datapath_fixture.h"
#include "miniport/vm_queues.h"

namespace vm_queues_test {

using eth_test::Bytes;

void put32(Bytes& b, std::size_t at, ULONG v) { std::memcpy(&b[at], &v, 4); }
void put16le(Bytes& b, std::size_t at, USHORT v) { std::memcpy(&b[at], &v, 2); }
ULONG get32le(const std::vector<UCHAR>& b, std::size_t at) {
    ULONG v = 0;
    std::memcpy(&v, &b[at], 4);
    return v;
}

using Mac = std::array<UCHAR, 6>;
constexpr Mac kMacA = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x0A};
constexpr Mac kMacB = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x0B};
constexpr Mac kMacC = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x0C};

// A frame to dst, tagged with `vlan` when it is non-zero.
Bytes frame_to(const Mac& dst, USHORT vlan = 0, UCHAR seed = 0) {
    Bytes f = eth_test::plain_frame(96, seed, dst);
    if (vlan != 0) {
        const UCHAR tag[4] = {0x81, 0x00, static_cast<UCHAR>(vlan >> 8), static_cast<UCHAR>(vlan)};
        f.insert(f.begin() + 12, tag, tag + 4);
    }
    return f;
}

// One filter element (NDIS_RECEIVE_FILTER_FIELD_PARAMETERS, 56 bytes).
struct Element {
    ULONG header_field;  // 1 destination address, 4 VLAN id
    Mac mac{};
    USHORT vlan = 0;
    ULONG flags = 0;     // bit 0: untagged or VLAN 0
};
Element mac_element(const Mac& mac, ULONG flags = 0) { return {1, mac, 0, flags}; }
Element vlan_element(USHORT vlan) { return {4, {}, vlan, 0}; }

// NDIS_RECEIVE_FILTER_PARAMETERS with its elements right behind it.
Bytes filter_parameters(ULONG queue, ULONG filter_id, const std::vector<Element>& elements, ULONG size = 56) {
    Bytes p(36 + elements.size() * size, 0);
    p[0] = 0x80, p[1] = 1;
    put16le(p, 2, 36);
    put32(p, 12, queue);
    put32(p, 16, filter_id);
    put32(p, 20, 36);
    put32(p, 24, static_cast<ULONG>(elements.size()));
    put32(p, 28, size);
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const std::size_t at = 36 + i * size;
        put32(p, at + 4, elements[i].flags);
        put32(p, at + 16, elements[i].header_field);
        if (elements[i].header_field == 1) std::copy(elements[i].mac.begin(), elements[i].mac.end(), &p[at + 24]);
        if (elements[i].header_field == 4) put16le(p, at + 24, elements[i].vlan);
    }
    return p;
}

// A board of the multi-function family on an eight-processor machine, its message table on and queues enabled.
class VmQueueTest : public eth_test::DataPathTest {
protected:
    VmQueueTest() : DataPathTest(eight_processors()) {}
    static host::MachineConfig eight_processors() {
        host::MachineConfig config;
        config.processors = 8;
        return config;
    }

    void start_queues(bool vlan_filtering = true, bool send_rings = false) {
        auto& k = eth_test::keywords();
        k.kw_TSS = send_rings ? 1 : 0;
        k.kw_VMQ = 1;
        k.kw_RssOrVmqPreference = 1;
        k.kw_VMQVlanFiltering = vlan_filtering ? 1 : 0;
        k.kw_GenTimeoutMs = 0;
        plug(eth_test::board(eth_test::kVelka));
        nic->set_config_dword(0xA0, nic->config_dword(0xA0) | 0x80000000u);
        ASSERT_NO_FATAL_FAILURE(bring_up());
        ASSERT_EQ(context()->multi_vector, 1);
        ASSERT_EQ(context()->vmq_active, 1);
    }

    NDIS_STATUS allocate(ULONG q, ULONG64 mask, ULONG flags = 0, ULONG lookahead = 0) {
        Bytes p(1088, 0);
        p[0] = 0x80, p[1] = 2;
        put16le(p, 2, 1088);
        put32(p, 4, flags);
        put32(p, 12, q);
        std::memcpy(&p[24], &mask, 8);
        put32(p, 48, lookahead);
        return adapter->method(OID_RECEIVE_FILTER_ALLOCATE_QUEUE, p, 1088).status;
    }

    struct Completion {
        NDIS_STATUS overall;
        std::vector<NDIS_STATUS> each;
    };
    Completion complete(const std::vector<ULONG>& ids, ULONG element_size = 16, UCHAR revision = 1,
                        std::size_t cut = 0) {
        Bytes a(16 + ids.size() * 16, 0);
        a[0] = 0x80, a[1] = revision;
        put32(a, 8, static_cast<ULONG>(ids.size()));
        put32(a, 12, element_size);
        for (std::size_t i = 0; i < ids.size(); ++i) put32(a, 16 + 16 * i + 8, ids[i]);
        a.resize(a.size() - cut);
        const host::OidResult r = adapter->method(OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE, a,
                                                  static_cast<ULONG>(a.size()));
        Completion c{r.status, {}};
        for (std::size_t i = 0; i < ids.size() && 16 + 16 * i + 16 <= r.data.size(); ++i) {
            c.each.push_back(get32le(r.data, 16 + 16 * i + 12));
        }
        return c;
    }

    NDIS_STATUS set_filter(ULONG q, ULONG filter_id, const std::vector<Element>& elements) {
        Bytes p = filter_parameters(q, filter_id, elements);
        return adapter->method(OID_RECEIVE_FILTER_SET_FILTER, p, static_cast<ULONG>(p.size())).status;
    }
    NDIS_STATUS clear_filter(ULONG q, ULONG filter_id) {
        Bytes p(16, 0);
        p[0] = 0x80, p[1] = 1;
        put32(p, 8, q);
        put32(p, 12, filter_id);
        return adapter->set(OID_RECEIVE_FILTER_CLEAR_FILTER, p).status;
    }
    NDIS_STATUS free_queue(ULONG q) {
        Bytes p(12, 0);
        p[0] = 0x80, p[1] = 1;
        put32(p, 8, q);
        return adapter->set(OID_RECEIVE_FILTER_FREE_QUEUE, p).status;
    }

    // Queue q allocated on processor `processor`, started and given a filter.
    void queue_with_filter(ULONG q, ULONG processor, ULONG filter_id, const std::vector<Element>& elements) {
        ASSERT_EQ(allocate(q, ULONG64{1} << processor), NDIS_STATUS_SUCCESS);
        const Completion c = complete({q});
        ASSERT_EQ(c.overall, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(set_filter(q, filter_id, elements), NDIS_STATUS_SUCCESS);
    }

    // The queue id each indicated list carried, with its frame.
    struct Seen {
        USHORT queue;
        Bytes frame;
    };
    std::vector<Seen> seen(std::size_t from = 0) {
        std::vector<Seen> out;
        for (std::size_t i = from; i < adapter->receives().size(); ++i) {
            const auto& r = adapter->receives()[i];
            NDIS_NET_BUFFER_LIST_FILTERING_INFO info{};
            info.Value = r.info[NetBufferListFilteringInfo];
            out.push_back({info.FilteringInfo.QueueId, r.frames.empty() ? Bytes{} : Bytes(r.frames[0])});
        }
        return out;
    }

    std::uint32_t reg(std::uint32_t offset) { return nic->register_value(offset); }
};

TEST_F(VmQueueTest, WithoutTheMessageTableNoQueueIsAllocated) {
    auto& k = eth_test::keywords();
    k.kw_VMQ = 1;
    k.kw_RssOrVmqPreference = 1;
    k.kw_GenTimeoutMs = 0;
    host::PciSlotSettings line_only;
    line_only.messages_allowed = false;  // MSI-X stays off, so the keywords alone give no message table
    plug(eth_test::board(eth_test::kVelka), line_only);
    ASSERT_NO_FATAL_FAILURE(bring_up());
    ASSERT_EQ(context()->multi_vector, 0);
    EXPECT_EQ(allocate(1, 0x1), NDIS_STATUS_FAILURE);
    EXPECT_EQ(context()->vmq_queue_count, 0u);
    finish();
}

// With the message table on for receive scaling but the queues never advertised, queue 2's standard producer mailbox
// is send ring 11's: a queue allocated anyway would write that ring's producer.
TEST_F(VmQueueTest, QueuesNeverAdvertisedAreNeitherAllocatedNorStarted) {
    auto& k = eth_test::keywords();
    k.kw_RSS = 1;
    k.kw_VMQ = 0;
    k.kw_GenTimeoutMs = 0;
    plug(eth_test::board(0x4700));
    nic->set_config_dword(0xA0, nic->config_dword(0xA0) | 0x80000000u);
    ASSERT_NO_FATAL_FAILURE(bring_up());
    ASSERT_EQ(context()->multi_vector, 1);
    ASSERT_EQ(context()->vmq_active, 0);
    EXPECT_EQ(allocate(2, 0x1), NDIS_STATUS_FAILURE);
    EXPECT_EQ(context()->vmq_queue_count, 0u);
    const Completion c = complete({2});
    EXPECT_EQ(c.overall, NDIS_STATUS_INVALID_DATA);
    ASSERT_EQ(c.each.size(), 1u);
    EXPECT_EQ(c.each[0], static_cast<NDIS_STATUS>(0xC0010015));  // NDIS_STATUS_INVALID_DATA
    finish();
}

// ---- Steering ----

TEST_F(VmQueueTest, EachFrameReachesTheQueueItsFilterNames) {
    start_queues();
    // Queue 2: address B on VLAN 7 (the first filter of the queue); queue 5: address A, untagged only.
    ASSERT_NO_FATAL_FAILURE(queue_with_filter(2, 1, 21, {mac_element(kMacB), vlan_element(7)}));
    ASSERT_NO_FATAL_FAILURE(queue_with_filter(5, 3, 51, {mac_element(kMacA, 1)}));
    AdapterContext* ctx = context();

    // Queue 2's first filter: MAC slot k (from 1) and VLAN rule s in lane 0 of 0x5610 and 0x5614.
    const std::uint32_t k = reg(0x5610) & 0xFF, s = reg(0x5614) & 0xFF;
    EXPECT_EQ(k & 0x20, 0x20u);
    EXPECT_GE(k & 0x1F, 1u) << "a queue's slot is never the station slot";
    EXPECT_EQ(s & 0xE0, 0xA0u);
    EXPECT_GE(s & 0x1F, 1u) << "VLAN rule 0 is never handed out";
    EXPECT_EQ(reg(0x5480 + 4 * (s & 0x1F)), (7u << 16) | 0xFFF);
    EXPECT_EQ(reg(0x5400 + 4 * (s & 0x1F)), 0x8000E000u);
    EXPECT_EQ(reg(0x5500 + 4 * (s & 0x1F)), 1u << (s & 0x1F));
    EXPECT_EQ(reg(0x560) & 0x24u, 0x24u) << "both queues receive";

    struct Case {
        const char* name;
        Bytes frame;
        USHORT queue;  // 0: the default queue; 0xFFFF: dropped
    };
    const Case cases[] = {
        {"B on VLAN 7", frame_to(kMacB, 7, 1), 2},
        {"B on VLAN 8", frame_to(kMacB, 8, 2), 0},
        {"B untagged", frame_to(kMacB, 0, 3), 0},
        {"A untagged", frame_to(kMacA, 0, 4), 5},
        {"A on VLAN 7 (queue 5 takes untagged frames only)", frame_to(kMacA, 7, 5), 0xFFFF},
        {"C", frame_to(kMacC, 0, 6), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = adapter->receives().size();
        datapath().receive(c.frame);
        machine.run_until_idle();
        const auto got = seen(before);
        if (c.queue == 0xFFFF) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].queue, c.queue);
        Bytes expected = c.frame;
        if (c.queue != 0 && expected.size() > 18 && expected[12] == 0x81) expected.erase(expected.begin() + 12, expected.begin() + 16);
        if (c.queue != 0) {
            EXPECT_EQ(got[0].frame, expected);
        }
    }
    EXPECT_EQ(nic->chip().queues().frames(2), 1u);
    EXPECT_EQ(nic->chip().queues().frames(5), 2u) << "the tagged frame reached the queue and was dropped there";
    // Queue 5's vector went to processor 3: MSI-X entry 5 to message 4.
    EXPECT_EQ(nic->slot().message_of_table_entry(5), 4u);
    EXPECT_EQ(ctx->processor_map[3] & (1u << 5), 1u << 5);
    adapter->return_receives();
    ASSERT_EQ(clear_filter(2, 21), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(clear_filter(5, 51), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(free_queue(2), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(free_queue(5), NDIS_STATUS_SUCCESS);
    finish();
}

// A queue's whole ring of frames it drops, twice over: each buffer goes back to the chip, so the queue still
// receives after them.
TEST_F(VmQueueTest, AQueuesRingOfDroppedFramesGivesEveryBufferBack) {
    start_queues();
    ASSERT_NO_FATAL_FAILURE(queue_with_filter(5, 3, 51, {mac_element(kMacA, 1)}));
    VmQueue* queue = vmq_queue_of(context(), 5);
    ASSERT_NE(queue, nullptr);
    const ULONG posted = queue->std_posted;
    ASSERT_GT(posted, 0u);
    devices::EthRxMeta bad;
    bad.error_bits = 0x011;
    for (int round = 0; round < 2; ++round) {
        // Tagged frames (the queue takes untagged ones only) and frames with error bits, a ring's worth at once.
        for (ULONG i = 0; i < posted; ++i) {
            const bool tagged = i % 2 == 0;
            ASSERT_TRUE(datapath().receive(frame_to(kMacA, tagged ? 7 : 0, static_cast<UCHAR>(i)),
                                           tagged ? devices::EthRxMeta{} : bad))
                << "frame " << i;
        }
        machine.run_until_idle();
        EXPECT_EQ(queue->std_posted, posted) << "round " << round;
        EXPECT_EQ(queue->free_count + queue->std_posted + queue->jumbo_posted, queue->buffer_count);
    }
    EXPECT_EQ(nic->chip().queues().frames(5), 2u * posted);
    EXPECT_TRUE(seen().empty());
    ASSERT_TRUE(datapath().receive(frame_to(kMacA, 0, 0xEE)));
    machine.run_until_idle();
    const auto got = seen();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].queue, 5u);
    adapter->return_receives();
    ASSERT_EQ(clear_filter(5, 51), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(free_queue(5), NDIS_STATUS_SUCCESS);
    finish();
}

// The most standard buffers a queue may have (511 of its 512-entry ring) are all posted, and its indications
// carry exactly the batch size (8 / 2 = 4 lists) each.
TEST_F(VmQueueTest, AQueueFilledToItsRingPostsEveryBufferAndIndicatesInWholeBatches) {
    eth_test::keywords().kw_ReceiveBuffers = 511;
    eth_test::keywords().kw_RxPacketDescLowWaterMark = 8;
    start_queues();
    ASSERT_NO_FATAL_FAILURE(queue_with_filter(5, 3, 51, {mac_element(kMacA, 1)}));
    VmQueue* queue = vmq_queue_of(context(), 5);
    ASSERT_NE(queue, nullptr);
    ASSERT_EQ(queue->std_buffer_count, 511u);
    EXPECT_EQ(queue->std_posted, 511u);
    for (UCHAR i = 0; i < 10; ++i) ASSERT_TRUE(datapath().receive(frame_to(kMacA, 0, i))) << int{i};
    machine.run_until_idle();
    ASSERT_EQ(seen().size(), 10u);
    EXPECT_EQ(indication_batches(), (std::vector<std::size_t>{4, 4, 2}));
    adapter->return_receives();
    EXPECT_EQ(queue->std_posted, 511u);
    ASSERT_EQ(clear_filter(5, 51), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(free_queue(5), NDIS_STATUS_SUCCESS);
    finish();
}

TEST_F(VmQueueTest, QueueAllocatedOnItsOwnIndexProcessorRoutesNothingBackWhenFreed) {
    start_queues();
    ASSERT_EQ(allocate(3, 0x4), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nic->slot().message_of_table_entry(3), 3u) << "key 2: message 3";
    EXPECT_EQ(context()->processor_map[2], 1u << 3);
    ASSERT_EQ(complete({3}).overall, NDIS_STATUS_SUCCESS);
    // A marker route: freeing must leave it, as the key already equals queue id - 1.
    nic->slot().route_table_entry(3, 7);
    EXPECT_EQ(free_queue(3), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nic->slot().message_of_table_entry(3), 7u);
    EXPECT_EQ(context()->processor_map[2], 0u);
    finish();
}

TEST_F(VmQueueTest, AffinityMoveReroutesTheVectorAndTheProcessorMap) {
    start_queues();
    ASSERT_EQ(allocate(2, 0x2), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(complete({2}).overall, NDIS_STATUS_SUCCESS);
    AdapterContext* ctx = context();
    EXPECT_EQ(ctx->processor_map[1], 1u << 2);
    Bytes p(1088, 0);
    p[0] = 0x80, p[1] = 2;
    put32(p, 4, 0x20000);  // affinity changed
    put32(p, 12, 2);
    p[24] = 0x20;          // processor 5 of group 0
    p[32] = 9;  // group 9: beyond the processor map
    EXPECT_EQ(adapter->set(OID_RECEIVE_FILTER_QUEUE_PARAMETERS, p).status, NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ctx->processor_map[1], 1u << 2) << "a refused move leaves the queue where it was";
    p[32] = 0;
    ASSERT_EQ(adapter->set(OID_RECEIVE_FILTER_QUEUE_PARAMETERS, p).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx->processor_map[1], 0u);
    EXPECT_EQ(ctx->processor_map[5], 1u << 2);
    EXPECT_EQ(nic->slot().message_of_table_entry(2), 6u);
    // Frames still reach the queue through its new vector.
    ASSERT_EQ(set_filter(2, 9, {mac_element(kMacA, 1)}), NDIS_STATUS_SUCCESS);
    datapath().receive(frame_to(kMacA));
    machine.run_until_idle();
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].queue, 2);
    adapter->return_receives();
    EXPECT_EQ(clear_filter(2, 9), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(free_queue(2), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nic->slot().message_of_table_entry(2), 2u) << "routed back to message = queue id";
    finish();
}

TEST_F(VmQueueTest, LookaheadSplitPutsTheFrontOfAFrameInItsOwnArea) {
    start_queues();
    ASSERT_EQ(allocate(3, 0x4, 0x2, 64), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(reg(0x2400) & 0x1FE0u, (64u << 6) | 0x20u) << "size in bits 6-12, bit 5 on";
    ASSERT_EQ(complete({3}).overall, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(set_filter(3, 33, {mac_element(kMacC, 1)}), NDIS_STATUS_SUCCESS);
    Bytes f = eth_test::plain_frame(300, 5, kMacC);
    datapath().receive(f);
    datapath().receive(eth_test::plain_frame(40, 6, kMacC));
    machine.run_until_idle();
    ASSERT_EQ(seen().size(), 2u);
    EXPECT_EQ(seen()[0].queue, 3);
    EXPECT_EQ(seen()[0].frame, f);
    EXPECT_EQ(seen()[1].frame, eth_test::plain_frame(40, 6, kMacC)) << "shorter than the lookahead";
    adapter->return_receives();
    ASSERT_EQ(clear_filter(3, 33), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(free_queue(3), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(reg(0x2400) & 0x1FE0u, 0u) << "the last queue took the split with it";
    finish();
}

TEST_F(VmQueueTest, WithSendRingsAQueuesSendsCompleteThroughItsOwnVector) {
    start_queues(true, true);
    AdapterContext* ctx = context();
    ASSERT_EQ(ctx->multiple_send_rings, 1);
    ASSERT_NO_FATAL_FAILURE(queue_with_filter(2, 1, 22, {mac_element(kMacA, 1)}));
    const std::uint64_t updates = nic->chip().rings().vector_updates(2);
    host::SendOptions options;
    options.prepare = [](NET_BUFFER_LIST* nbl) {
        NDIS_NET_BUFFER_LIST_FILTERING_INFO info{};
        info.FilteringInfo.QueueId = 2;
        NET_BUFFER_LIST_INFO(nbl, NetBufferListFilteringInfo) = info.Value;
    };
    adapter->send({eth_test::plain_frame(120, 1), eth_test::plain_frame(130, 2)}, options);
    datapath().receive(frame_to(kMacA, 0, 3));
    machine.run_until_idle();
    ASSERT_EQ(wire.size(), 2u);
    expect_all_completed();
    EXPECT_NE(datapath().send_consumer(1), 0u) << "queue 2 sends on ring 1";
    EXPECT_EQ(ctx->vmq_ring_tx_bytes[1], 250u) << "counted for the queue's moderation";
    EXPECT_GT(nic->chip().rings().vector_updates(2), updates);
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].queue, 2);
    EXPECT_FALSE(nic->chip().vector_masked(2)) << "the vector was acknowledged and unmasked";
    adapter->return_receives();
    ASSERT_EQ(clear_filter(2, 22), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(free_queue(2), NDIS_STATUS_SUCCESS);
    finish();
}

// ---- Freeing while frames flow ----

TEST_F(VmQueueTest, FreeingAQueueWhileFramesFlowLosesNothingAndCompletesNothingTwice) {
    start_queues();
    ASSERT_NO_FATAL_FAILURE(queue_with_filter(4, 2, 44, {mac_element(kMacA, 1)}));
    AdapterContext* ctx = context();
    constexpr int kFrames = 24;
    for (int i = 0; i < kFrames; ++i) datapath().receive(frame_to(kMacA, 0, static_cast<UCHAR>(i)));
    machine.run_until_idle();
    ASSERT_EQ(seen().size(), static_cast<std::size_t>(kFrames));
    for (const Seen& s : seen()) EXPECT_EQ(s.queue, 4);
    // NDIS still holds half of them.
    adapter->return_receives(kFrames / 2);

    EXPECT_EQ(free_queue(4), NDIS_STATUS_FAILURE) << "a queue with a filter stays";
    EXPECT_NE(ctx->vmq_queues[4], nullptr);
    datapath().receive(frame_to(kMacA, 0, 99));
    machine.run_until_idle();
    EXPECT_EQ(seen().size(), static_cast<std::size_t>(kFrames + 1)) << "and keeps receiving";

    ASSERT_EQ(clear_filter(4, 44), NDIS_STATUS_SUCCESS);
    // The rest comes back while the free waits for it.
    machine.schedule_after(200'000, DISPATCH_LEVEL, 1, "protocols return", [this] { adapter->return_receives(); });
    const std::size_t statuses = adapter->status_indications().size();
    EXPECT_EQ(free_queue(4), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->held_receives(), 0u);
    EXPECT_EQ(ctx->vmq_queues[4], nullptr);
    EXPECT_EQ(ctx->vmq_queue_count, 0u);
    // Queue stopped, released and reset in the chip.
    EXPECT_EQ(reg(0x24F8 + 32 * 4), 2u);
    EXPECT_EQ(reg(0x24E8 + 32 * 4), 2u);
    EXPECT_EQ(reg(0x560) & (1u << 4), 0u);
    EXPECT_EQ(nic->writes_to(0x3C28).back(), 1u << 4);
    EXPECT_EQ(nic->writes_to(0x2410).back(), (~(1u << 4) << 15) | 0x10Fu);
    // DMA stopped (3) indicated for queue 4.
    bool indicated = false;
    for (std::size_t i = statuses; i < adapter->status_indications().size(); ++i) {
        const auto& s = adapter->status_indications()[i];
        if (s.code != 0x4002000D) continue;
        ASSERT_GE(s.buffer.size(), 16u);
        EXPECT_EQ(get32le(s.buffer, 8), 4u);
        EXPECT_EQ(get32le(s.buffer, 12), 3u);
        indicated = true;
    }
    EXPECT_TRUE(indicated);
    // Frames for the address now go to the default queue.
    const std::size_t before = adapter->receives().size();
    datapath().receive(frame_to(kMacA, 0, 7));
    machine.run_until_idle();
    ASSERT_EQ(seen(before).size(), 1u);
    EXPECT_EQ(seen(before)[0].queue, 0);
    finish();
}

// A free asked for at DISPATCH_LEVEL cannot wait there for the queue's lists: it pends, and a work item frees the
// queue at PASSIVE_LEVEL once NDIS gave them back and completes the request once. What the free refuses is refused
// at once, and no stretch at DISPATCH_LEVEL exceeds 100 us meanwhile.
class VmQueueFreeAtDispatchTest : public VmQueueTest {
protected:
    std::uint64_t issue_free(ULONG q) {
        host::OidRequestArgs args;
        args.type = NdisRequestSetInformation;
        args.oid = OID_RECEIVE_FILTER_FREE_QUEUE;
        args.input = Bytes(12, 0);
        args.input[0] = 0x80, args.input[1] = 1;
        put32(args.input, 8, q);
        args.irql = DISPATCH_LEVEL;
        return adapter->issue(args);
    }
    // Queue 4 with a filter and frames NDIS still holds, its filter then cleared.
    void queue_holding_lists() {
        start_queues();
        ASSERT_NO_FATAL_FAILURE(queue_with_filter(4, 2, 44, {mac_element(kMacA, 1)}));
        for (int i = 0; i < 6; ++i) datapath().receive(frame_to(kMacA, 0, static_cast<UCHAR>(i)));
        machine.run_until_idle();
        ASSERT_EQ(adapter->held_receives(), 6u);
    }
    // Scheduled before the request: the work item may run, and wait, before the request returns. `waited`: the free
    // is still waiting for the lists then.
    void protocols_return_after(std::uint64_t ms, bool waited) {
        machine.schedule_after(ms * host::kNsPerMs, DISPATCH_LEVEL, 1, "protocols return", [this, waited] {
            if (waited) {
                EXPECT_FALSE(adapter->oid_results().back().completed) << "NDIS still holds the queue's lists";
                EXPECT_NE(context()->vmq_queues[4], nullptr);
            }
            if (adapter->state() != host::AdapterState::Halted) adapter->return_receives();
        });
    }
    void expect_completed(std::uint64_t id) {
        const host::OidResult& r = adapter->oid(id);
        EXPECT_TRUE(r.completed);
        EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    }
    void expect_freed(std::uint64_t id) {
        expect_completed(id);
        EXPECT_EQ(context()->vmq_queues[4], nullptr);
        EXPECT_EQ(context()->vmq_queue_count, 0u);
        EXPECT_EQ(context()->vmq_free_work, nullptr);
    }
    void expect_dispatch_within_budget() {
        for (const host::DispatchTime& time : machine.dispatch_times()) {
            EXPECT_LE(time.longest_ns, 100 * host::kNsPerUs) << time.routine;
        }
    }
};

TEST_F(VmQueueFreeAtDispatchTest, PendsUntilTheListsAreBackAndCompletesOnce) {
    ASSERT_NO_FATAL_FAILURE(queue_holding_lists());
    const std::uint64_t refused = issue_free(4);
    EXPECT_TRUE(adapter->oid(refused).completed);
    EXPECT_EQ(adapter->oid(refused).status, NDIS_STATUS_FAILURE) << "a queue with a filter stays";
    EXPECT_NE(context()->vmq_queues[4], nullptr);

    ASSERT_EQ(clear_filter(4, 44), NDIS_STATUS_SUCCESS);
    const std::size_t statuses = adapter->status_indications().size();
    // The protocols give the lists back 20 ms later, while the work item waits for them.
    protocols_return_after(20, true);
    const std::uint64_t id = issue_free(4);
    EXPECT_TRUE(adapter->oid(id).pended);
    ASSERT_TRUE(adapter->wait_oid(id));
    EXPECT_EQ(adapter->held_receives(), 0u);
    expect_freed(id);
    EXPECT_EQ(nic->writes_to(0x3C28).back(), 1u << 4);
    std::size_t queue_states = 0;
    for (std::size_t i = statuses; i < adapter->status_indications().size(); ++i) {
        if (adapter->status_indications()[i].code == 0x4002000D) ++queue_states;
    }
    EXPECT_EQ(queue_states, 1u);
    // Frames keep flowing to the default queue, and the next request is served.
    datapath().receive(frame_to(kMacA, 0, 9));
    machine.run_until_idle();
    EXPECT_EQ(seen().back().queue, 0);
    EXPECT_EQ(free_queue(4), NDIS_STATUS_INVALID_PARAMETER) << "the queue is gone";
    expect_dispatch_within_budget();
    finish();
}

// The adapter stops while a free is pending: halt (NDIS gives the lists back before it) with the work item queued,
// and surprise removal before the item runs or while it waits for the lists, then halt. Each time the request is
// completed once, before the halt returns; a removed device's queue is left for the halt to release, and lists
// NDIS gives back after the removal are not waited for. (Under interleaving seeds the item may run within the
// request: the protocols then give the lists back while it waits.)
TEST_F(VmQueueFreeAtDispatchTest, HaltAndRemovalLetAPendedFreeCompleteOnce) {
    enum class Stop { halt, removal_before_item, removal_while_waiting };
    for (const Stop stop : {Stop::halt, Stop::removal_before_item, Stop::removal_while_waiting}) {
        SCOPED_TRACE(static_cast<int>(stop));
        ASSERT_NO_FATAL_FAILURE(queue_holding_lists());
        ASSERT_EQ(clear_filter(4, 44), NDIS_STATUS_SUCCESS);
        if (stop == Stop::removal_while_waiting) {
            machine.schedule_after(5 * host::kNsPerMs, PASSIVE_LEVEL, 1, "surprise removal",
                                   [this] { adapter->pnp_event(NdisDevicePnPEventSurpriseRemoved); });
        } else {
            protocols_return_after(5, false);
        }
        const std::uint64_t id = issue_free(4);
        ASSERT_TRUE(adapter->oid(id).pended);
        if (stop == Stop::removal_before_item) adapter->pnp_event(NdisDevicePnPEventSurpriseRemoved);
        if (stop == Stop::removal_while_waiting) {
            ASSERT_TRUE(adapter->wait_oid(id)) << "the removal ends the wait";
            EXPECT_EQ(adapter->held_receives(), 6u);
            EXPECT_NE(context()->vmq_queues[4], nullptr) << "left for the halt";
        }
        adapter->halt();
        expect_completed(id);
        expect_dispatch_within_budget();
        finish();
    }
}

// A reset asked for while a pended free waits on its work item for the queue's lists: the reset's drain and its
// re-initialisation (which programs the started queues into the chip again) read the queue's records, which the free
// takes apart and releases. The reset waits for the free: each completes once, the queue is gone from the chip and
// the driver, and frames flow to the default queue after both.
TEST_F(VmQueueFreeAtDispatchTest, AResetWaitsForAFreeUnderWay) {
    ASSERT_NO_FATAL_FAILURE(queue_holding_lists());
    ASSERT_EQ(clear_filter(4, 44), NDIS_STATUS_SUCCESS);
    const int resets = adapter->reset_completions();
    protocols_return_after(5, false);
    const std::size_t writes_before = nic->write_trace().size();
    const std::uint64_t id = issue_free(4);
    ASSERT_TRUE(adapter->oid(id).pended);
    EXPECT_EQ(adapter->reset(), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(adapter->wait_oid(id));
    machine.run_until_idle();
    expect_freed(id);
    EXPECT_EQ(adapter->reset_completions(), resets + 1);
    EXPECT_EQ(nic->register_value(0x560) & (1u << 4), 0u) << "queue 4 is not receiving in the chip";
    // The free let the queue's rings go (0x3C28, bit 4) before the reset's stop pulsed the queue reset (0x5C00).
    std::optional<std::size_t> released, stopped;
    const auto& trace = nic->write_trace();
    for (std::size_t i = writes_before; i < trace.size(); ++i) {
        if (!released && trace[i].offset == 0x3C28 && trace[i].value == 1u << 4) released = i;
        if (!stopped && trace[i].offset == 0x5C00 && trace[i].value == 0xFFFFFFFF) stopped = i;
    }
    ASSERT_TRUE(released.has_value());
    ASSERT_TRUE(stopped.has_value());
    EXPECT_LT(*released, *stopped) << "the reset waited for the free";
    datapath().receive(frame_to(kMacA, 0, 9));
    machine.run_until_idle();
    EXPECT_EQ(seen().back().queue, 0);
    finish();
}

TEST_F(VmQueueTest, PauseWaitsForTheListsAQueueIndicated) {
    start_queues();
    ASSERT_NO_FATAL_FAILURE(queue_with_filter(3, 2, 31, {mac_element(kMacA, 1)}));
    for (int i = 0; i < 3; ++i) datapath().receive(frame_to(kMacA, 0, static_cast<UCHAR>(i)));
    machine.run_until_idle();
    ASSERT_EQ(adapter->held_receives(), 3u);
    // The protocols give them back while the pause waits; it completes only once they are back.
    EXPECT_EQ(adapter->pause(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->held_receives(), 0u) << "back before the pause completed";
    machine.run_until_idle();
    EXPECT_EQ(context()->vmq_queues[3]->receive_count, 1);
    ASSERT_EQ(adapter->restart(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(clear_filter(3, 31), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(free_queue(3), NDIS_STATUS_SUCCESS);
    finish();
}

// ---- Bounds ----

TEST_F(VmQueueTest, QueueIdsArraysAndFilterElementsAreBoundedAtBothEdges) {
    start_queues();
    struct IdCase {
        ULONG id;
        NDIS_STATUS status;
    };
    for (const IdCase& c : {IdCase{0, NDIS_STATUS_INVALID_PARAMETER}, IdCase{1, NDIS_STATUS_SUCCESS},
                            IdCase{16, NDIS_STATUS_SUCCESS}, IdCase{17, NDIS_STATUS_INVALID_PARAMETER}}) {
        EXPECT_EQ(allocate(c.id, 0x1), c.status) << c.id;
    }
    struct ArrayCase {
        const char* name;
        std::vector<ULONG> ids;
        ULONG element_size;
        UCHAR revision;
        std::size_t cut;
        NDIS_STATUS overall;
        std::vector<NDIS_STATUS> each;
    };
    const ArrayCase arrays[] = {
        {"element size 12", {1}, 12, 1, 0, NDIS_STATUS_INVALID_LENGTH, {}},
        {"revision 2", {1}, 16, 2, 0, NDIS_STATUS_NOT_SUPPORTED, {}},
        {"one element beyond the buffer", {1, 16}, 16, 1, 1, NDIS_STATUS_INVALID_LENGTH, {}},
        {"ids 0, 17 and a free 2", {0, 17, 2}, 16, 1, 0, NDIS_STATUS_INVALID_DATA,
         {NDIS_STATUS_INVALID_DATA, NDIS_STATUS_INVALID_DATA, NDIS_STATUS_INVALID_DATA}},
        {"ids 1 and 16", {1, 16}, 16, 1, 0, NDIS_STATUS_SUCCESS, {NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS}},
    };
    for (const ArrayCase& c : arrays) {
        SCOPED_TRACE(c.name);
        const Completion got = complete(c.ids, c.element_size, c.revision, c.cut);
        EXPECT_EQ(got.overall, c.overall);
        if (!c.each.empty()) {
            EXPECT_EQ(got.each, c.each);
        }
    }

    // Filter elements: the array must lie inside the request, elements are at least 56 bytes, VLAN ids 0-4095.
    struct FilterCase {
        const char* name;
        Bytes parameters;
        NDIS_STATUS status;
    };
    Bytes short_array = filter_parameters(1, 1, {mac_element(kMacA, 1)});
    short_array.pop_back();
    Bytes small_elements = filter_parameters(1, 2, {mac_element(kMacA, 1)}, 55);
    const FilterCase filters[] = {
        {"array one byte beyond", short_array, NDIS_STATUS_INVALID_LENGTH},
        {"55-byte elements", small_elements, NDIS_STATUS_INVALID_LENGTH},
        {"VLAN 4096", filter_parameters(1, 3, {mac_element(kMacA), vlan_element(4096)}),
         NDIS_STATUS_INVALID_PARAMETER},
        {"three elements", filter_parameters(1, 4, {mac_element(kMacA), vlan_element(1), vlan_element(2)}),
         NDIS_STATUS_FAILURE},
        {"MAC alone without untagged while VLAN filtering", filter_parameters(1, 5, {mac_element(kMacA)}),
         NDIS_STATUS_FAILURE},
        {"VLAN 4095", filter_parameters(1, 6, {mac_element(kMacA), vlan_element(4095)}), NDIS_STATUS_SUCCESS},
        {"same FilterId again", filter_parameters(1, 6, {mac_element(kMacB), vlan_element(5)}),
         NDIS_STATUS_INVALID_PARAMETER},
        {"second", filter_parameters(1, 7, {mac_element(kMacB), vlan_element(5)}), NDIS_STATUS_SUCCESS},
        {"third", filter_parameters(1, 8, {mac_element(kMacC), vlan_element(5)}), NDIS_STATUS_SUCCESS},
        {"fourth", filter_parameters(1, 9, {mac_element(kMacA, 1)}), NDIS_STATUS_SUCCESS},
        {"fifth", filter_parameters(1, 10, {mac_element(kMacB, 1)}), NDIS_STATUS_FAILURE},
    };
    for (const FilterCase& c : filters) {
        SCOPED_TRACE(c.name);
        Bytes p = c.parameters;
        EXPECT_EQ(adapter->method(OID_RECEIVE_FILTER_SET_FILTER, p, static_cast<ULONG>(p.size())).status, c.status);
    }
    EXPECT_EQ(context()->vmq_queues[1]->group_count, 4u);
    EXPECT_EQ(set_filter(0, 11, {mac_element(kMacA)}), NDIS_STATUS_FAILURE)
        << "the default queue too refuses a lone MAC element without untagged while VLAN filtering";
    EXPECT_EQ(context()->mac_slot_mask & 1u, 0u) << "the refused group took no slot";
    EXPECT_EQ(clear_filter(1, 77), NDIS_STATUS_INVALID_PARAMETER) << "a FilterId never set";
    EXPECT_EQ(clear_filter(16, 6), NDIS_STATUS_INVALID_PARAMETER) << "a filter of another queue";
    for (ULONG id : {6u, 7u, 8u, 9u}) EXPECT_EQ(clear_filter(1, id), NDIS_STATUS_SUCCESS) << id;
    EXPECT_EQ(reg(0x5608), 0u) << "the last group took the steering with it";
    EXPECT_EQ(reg(0x560C), 0u);
    EXPECT_EQ(context()->mac_slot_mask, 0u);
    EXPECT_EQ(context()->vlan_rule_mask, 0u);
    for (ULONG id : {1u, 16u}) EXPECT_EQ(free_queue(id), NDIS_STATUS_SUCCESS) << id;
    finish();
}

// ---- Default-queue filters ----

TEST_F(VmQueueTest, ClearingADefaultQueueFilterLeavesTheStationAddressWhereItBelongs) {
    start_queues(false);
    AdapterContext* ctx = context();
    const UCHAR* station = ctx->mac_addr;
    const std::uint32_t station_high = (std::uint32_t{station[0]} << 8) | station[1];
    const std::uint32_t station_low = (std::uint32_t{station[2]} << 24) | (std::uint32_t{station[3]} << 16) |
                                      (std::uint32_t{station[4]} << 8) | station[5];
    ASSERT_EQ(reg(0x410), station_high);
    // The first default filter takes slot 0, the second slot 1.
    ASSERT_EQ(set_filter(0, 1, {mac_element(kMacA)}), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(set_filter(0, 2, {mac_element(kMacB)}), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(reg(0x410), 0x0200u);
    EXPECT_EQ(reg(0x414), 0x5E10000Au);
    EXPECT_EQ(reg(0x418), 0x0200u);
    EXPECT_EQ(reg(0x41C), 0x5E10000Bu);
    // Clearing slot 1's filter empties slot 1 and leaves slot 0 alone.
    ASSERT_EQ(clear_filter(0, 2), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(reg(0x418), 0u);
    EXPECT_EQ(reg(0x41C), 0u);
    EXPECT_EQ(reg(0x414), 0x5E10000Au);
    // Clearing slot 0's filter gives slot 0 back to the station address.
    ASSERT_EQ(clear_filter(0, 1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(reg(0x410), station_high);
    EXPECT_EQ(reg(0x414), station_low);

    // "DropVlanPkt": on with an untagged-only default filter, off again when it goes; a plain one leaves it.
    ctx->kw_DropVlanPkt = 0;
    ASSERT_EQ(set_filter(0, 3, {mac_element(kMacC)}), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx->kw_DropVlanPkt, 0u);
    ASSERT_EQ(set_filter(0, 4, {mac_element(kMacA, 1)}), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx->kw_DropVlanPkt, 1u);
    ASSERT_EQ(clear_filter(0, 4), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx->kw_DropVlanPkt, 0u);
    EXPECT_EQ(set_filter(0, 5, {mac_element(kMacA, 1), vlan_element(3)}), NDIS_STATUS_FAILURE)
        << "untagged only with a VLAN id";
    ASSERT_EQ(clear_filter(0, 3), NDIS_STATUS_SUCCESS);
    finish();
}

// ---- Moderation ----

TEST_F(VmQueueTest, FixedModerationWritesItsProfileOnceAndAdaptiveSwitchesOnTraffic) {
    start_queues();
    ASSERT_NO_FATAL_FAILURE(queue_with_filter(6, 4, 61, {mac_element(kMacA, 1)}));
    AdapterContext* ctx = context();
    // Profile 0 (moderation off): ticks 1, frames 1, frames during interrupt 0 at 0x3D68 + 24 q.
    ctx->kw_InterruptModerationMode = 0;
    vmq_moderation_apply(ctx, 1000);
    EXPECT_EQ(reg(0x3D68 + 24 * 6), 1u);
    EXPECT_EQ(reg(0x3D70 + 24 * 6), 1u);
    EXPECT_EQ(reg(0x3D78 + 24 * 6), 0u);
    const std::size_t writes = nic->writes_to(0x3D68 + 24 * 6).size();
    vmq_moderation_apply(ctx, 1000);
    EXPECT_EQ(nic->writes_to(0x3D68 + 24 * 6).size(), writes) << "written once";

    // Adaptive: a window of heavy traffic with many interrupts switches to the alternate profile.
    ctx->kw_InterruptModerationMode = 1;
    ctx->kw_RxAltCoalescingTicks = 77;
    ctx->kw_RxAltMaxCoalescedFrames = 33;
    ctx->kw_RxCoalescingTicks = 11;
    ctx->kw_RxMaxCoalescedFrames = 5;
    VmQueue* queue = ctx->vmq_queues[6];
    // r = 25,000,000 with one queue (at the threshold): half received, half sent on the queue's ring 5.
    queue->received_bytes = 3ull * 12'500'000;
    ctx->vmq_ring_tx_bytes[5] = 3ull * 12'500'000;
    ctx->vmq_interrupts[6] = ctx->moderation_rate_threshold + 1;
    vmq_moderation_apply(ctx, 2999);
    EXPECT_EQ(queue->mode, 0u) << "the window is not full below 3000";
    vmq_moderation_apply(ctx, 1);
    EXPECT_EQ(queue->mode, 1u);
    EXPECT_EQ(reg(0x3D68 + 24 * 6), 77u);
    EXPECT_EQ(reg(0x3D70 + 24 * 6), 33u);
    // A quiet window brings the normal profile back.
    queue->received_bytes = 0;
    vmq_moderation_apply(ctx, 3000);
    EXPECT_EQ(queue->mode, 0u);
    EXPECT_EQ(reg(0x3D68 + 24 * 6), 11u);
    EXPECT_EQ(reg(0x3D70 + 24 * 6), 5u);

    ASSERT_EQ(clear_filter(6, 61), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(free_queue(6), NDIS_STATUS_SUCCESS);
    finish();
}

// ---- Reset ----

TEST_F(VmQueueTest, AfterAChipResetFramesForAFilteredAddressReachTheSameQueue) {
    start_queues();
    ASSERT_NO_FATAL_FAILURE(queue_with_filter(7, 5, 71, {mac_element(kMacB), vlan_element(12)}));
    datapath().receive(frame_to(kMacB, 12, 1));
    machine.run_until_idle();
    ASSERT_EQ(seen().size(), 1u);
    adapter->return_receives();
    ASSERT_EQ(adapter->reset(), NDIS_STATUS_SUCCESS);
    machine.run_until_idle();
    const std::size_t before = adapter->receives().size();
    datapath().receive(frame_to(kMacB, 12, 2));
    machine.run_until_idle();
    ASSERT_EQ(seen(before).size(), 1u);
    EXPECT_EQ(seen(before)[0].queue, 7);
    adapter->return_receives();
    ASSERT_EQ(clear_filter(7, 71), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(free_queue(7), NDIS_STATUS_SUCCESS);
    finish();
}

}  // namespace vm_queues_test
