// Fixture for the Ethernet data path: an adapter restarted into the running state with its link up and indicated,
// its controller's wire captured, and frame builders with an independent checksum check.
#pragma once

#include <span>

#include "eth_fixture.h"
#include "host/interrupt_host.h"
#include "miniport/receive.h"
#include "miniport/send.h"
#include "platform/interlocked.h"

namespace eth_test {

using Bytes = std::vector<UCHAR>;

inline void put16(Bytes& f, std::size_t at, unsigned v) {
    f[at] = static_cast<UCHAR>(v >> 8);
    f[at + 1] = static_cast<UCHAR>(v);
}
inline unsigned get16(const Bytes& f, std::size_t at) { return (f[at] << 8) | f[at + 1]; }
inline std::uint32_t get32(const Bytes& f, std::size_t at) { return (std::uint32_t{get16(f, at)} << 16) | get16(f, at + 2); }

// Ones-complement sum over bytes (RFC 1071), folded.
inline unsigned ones_sum(const UCHAR* p, std::size_t n, std::uint64_t sum = 0) {
    for (std::size_t i = 0; i < n; ++i) sum += (i % 2 == 0) ? (p[i] << 8) : p[i];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<unsigned>(sum);
}

// True when the IPv4 header (at 14) sums to 0xFFFF.
inline bool ipv4_header_ok(const Bytes& f) { return ones_sum(&f[14], (f[14] & 0xF) * 4u) == 0xFFFF; }

// True when the TCP or UDP checksum of an untagged IPv4 or IPv6 frame verifies with its pseudo-header.
inline bool l4_checksum_ok(const Bytes& f) {
    const bool v4 = get16(f, 12) == 0x0800;
    const std::size_t ip = 14;
    const std::size_t ihl = v4 ? (f[ip] & 0xF) * 4u : 40;
    const unsigned protocol = v4 ? f[ip + 9] : f[ip + 6];
    const std::size_t l4 = v4 ? get16(f, ip + 2) - ihl : get16(f, ip + 4);
    std::uint64_t pseudo = ones_sum(v4 ? &f[ip + 12] : &f[ip + 8], v4 ? 8 : 32);
    pseudo += protocol + l4;
    return ones_sum(&f[ip + ihl], l4, pseudo) == 0xFFFF;
}

// Fills the IPv4 header checksum and the TCP or UDP checksum of an untagged frame (independently of the driver).
inline void fill_checksums(Bytes& f) {
    const bool v4 = get16(f, 12) == 0x0800;
    const std::size_t ihl = v4 ? (f[14] & 0xF) * 4u : 40;
    if (v4) {
        put16(f, 24, 0);
        put16(f, 24, ~ones_sum(&f[14], ihl) & 0xFFFF);
    }
    const unsigned protocol = v4 ? f[23] : f[20];
    const std::size_t l4 = v4 ? get16(f, 16) - ihl : get16(f, 18);
    const std::size_t field = 14 + ihl + (protocol == 6 ? 16 : 6);
    put16(f, field, 0);
    std::uint64_t pseudo = ones_sum(v4 ? &f[26] : &f[22], v4 ? 8 : 32);
    pseudo += protocol + l4;
    put16(f, field, ~ones_sum(&f[14 + ihl], l4, pseudo) & 0xFFFF);
}

// An Ethernet frame of `size` bytes: unicast to dst, type 0x88B5 (local experimental), a counting payload.
inline Bytes plain_frame(std::size_t size, UCHAR seed = 0, const std::array<UCHAR, 6>& dst = {0x02, 0, 0, 0, 0, 9}) {
    Bytes f(size);
    for (std::size_t i = 0; i < 6; ++i) f[i] = dst[i];
    const UCHAR src[6] = {0x02, 0x1F, 0x3C, 0x00, 0x00, 0x01};
    for (std::size_t i = 0; i < 6; ++i) f[6 + i] = src[i];
    put16(f, 12, 0x88B5);
    for (std::size_t i = 14; i < size; ++i) f[i] = static_cast<UCHAR>(i * 7 + seed);
    return f;
}

// IPv4 (or IPv6) with TCP (protocol 6) or UDP (17) and `payload` bytes; checksum fields left 0.
inline Bytes ip_frame(bool v6, unsigned protocol, std::size_t payload, UCHAR seed = 0) {
    const std::size_t ip = v6 ? 40 : 20;
    const std::size_t l4 = protocol == 6 ? 20 : 8;
    Bytes f = plain_frame(14 + ip + l4 + payload, seed);
    put16(f, 12, v6 ? 0x86DD : 0x0800);
    UCHAR* h = &f[14];
    std::fill(h, h + ip + l4, 0);
    if (v6) {
        h[0] = 0x60;
        put16(f, 18, static_cast<unsigned>(l4 + payload));
        h[6] = static_cast<UCHAR>(protocol);
        h[7] = 64;
        for (int i = 0; i < 16; ++i) h[8 + i] = static_cast<UCHAR>(0x20 + i), h[24 + i] = static_cast<UCHAR>(0x40 + i);
    } else {
        h[0] = 0x45;
        put16(f, 16, static_cast<unsigned>(ip + l4 + payload));
        put16(f, 18, 0x1234);
        h[8] = 64;
        h[9] = static_cast<UCHAR>(protocol);
        const UCHAR addresses[8] = {10, 0, 0, 1, 10, 0, 0, 2};
        std::copy(addresses, addresses + 8, h + 12);
    }
    UCHAR* t = h + ip;
    put16(f, 14 + ip, 49152);
    put16(f, 14 + ip + 2, 80);
    if (protocol == 6) {
        t[4] = 0x10, t[5] = 0x20, t[6] = 0x30, t[7] = 0x40;  // sequence 0x10203040
        t[12] = 0x50;                                        // 20-byte header
        t[13] = 0x18;                                        // ACK | PSH
        put16(f, 14 + ip + 14, 0xFFFF);
    } else {
        put16(f, 14 + ip + 4, static_cast<unsigned>(8 + payload));
    }
    return f;
}

class DataPathTest : public EthTest {
protected:
    explicit DataPathTest(host::MachineConfig config = {}) : EthTest(config) {}

    // Initialises a board, restarts it and waits for the link-up indication; the packet filter takes directed
    // and broadcast frames.
    void start(const devices::EthBoard& b, host::PciSlotSettings settings = {}) {
        // The watchdog re-arms itself for as long as the link is up: these tests run the scheduler until it is idle.
        keywords().kw_GenTimeoutMs = 0;
        plug(b, settings);
        bring_up();
    }

    // Initialises and restarts the plugged board and waits for the link-up indication, as start does.
    void bring_up() {
        ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
        datapath().connect([this](std::span<const std::uint8_t> f) { wire.emplace_back(f.begin(), f.end()); });
        ASSERT_EQ(adapter->restart(), NDIS_STATUS_SUCCESS);
        set_packet_filter(0x1 | 0x8);
        machine.run_until_idle();
        ASSERT_EQ(context()->indicated_link_state, LINK_STATE_UP);
        ASSERT_EQ(context()->receive_enabled, 1);
    }

    // OID_GEN_CURRENT_PACKET_FILTER; until the OID is answered the filter is written where the set leaves it.
    void set_packet_filter(ULONG filter) {
        const host::OidResult r = adapter->set_value(OID_GEN_CURRENT_PACKET_FILTER, filter);
        if (r.status == NDIS_STATUS_NOT_SUPPORTED) {
            context()->ndis_packet_filter = context()->applied_packet_filter = filter;
            if (context()->indicated_link_state == LINK_STATE_UP) context()->receive_enabled = filter != 0;
        }
    }

    void finish() {
        if (adapter->state() != host::AdapterState::Halted) adapter->halt();
        host::unplug_pci_device(*adapter);
        expect_clean();
    }

    devices::EthDataPath& datapath() { return nic->chip().datapath(); }
    host::InterruptRegistration* interrupt() { return nic->slot().interrupt(); }

    // Every list the host sent was completed, exactly once (the host refuses a second completion as a violation).
    void expect_all_completed(NDIS_STATUS status = NDIS_STATUS_SUCCESS) {
        for (const auto& s : adapter->sends()) {
            EXPECT_TRUE(s.completed) << "send " << s.id;
            EXPECT_EQ(s.status, status) << "send " << s.id;
        }
        EXPECT_EQ(adapter->outstanding_sends(), 0u);
        EXPECT_EQ(context()->tx_outstanding, 0);
    }

    // The lists of each receive indication so far, by count. While NDIS holds them the lists keep their chain
    // links: each indication's chain ends in a null link.
    std::vector<std::size_t> indication_batches() {
        std::vector<std::size_t> batches(1, 0);
        for (const auto& r : adapter->receives()) {
            ++batches.back();
            if (NET_BUFFER_LIST_NEXT_NBL(r.nbl) == nullptr) batches.push_back(0);
        }
        batches.pop_back();
        return batches;
    }

    // Buffers accounted for: on the free list, posted to the chip, or held by NDIS.
    std::size_t buffers_accounted() {
        AdapterContext* ctx = context();
        return ctx->rx_free_count + ctx->std_posted + ctx->jumbo_posted + adapter->held_receives();
    }

    std::vector<Bytes> wire;
};

}  // namespace eth_test
