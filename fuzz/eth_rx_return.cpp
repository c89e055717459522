// Fuzz target: the receive return descriptors the controller writes, as the running Ethernet driver's receive path
// takes them: lengths, flags, tags, error bits, hashes, return rings and the controller's bad descriptors (length 0,
// a runt, longer than the buffer, a cookie naming no buffer or out of range, a producer index beyond the ring).
//
// Input: the board (byte 0), then steps until the input ends. Step 0-5, a frame: the controller's bad-descriptor
// mode, the return ring, error bits (u16), a hash flag and type, the hash (u32), the IPsec bits, the destination
// (station, broadcast or from the input), a VLAN tag flag and tag (u16), the frame length (u16), the count of its
// leading bytes the input gives (at most 64) and those bytes; the rest is a counting pattern. Step 6 lets the controller and the driver run; step 7 also
// returns every list NDIS holds. Every descriptor goes through the controller model, so the driver sees only what
// a chip could write.
#include <algorithm>
#include <array>

#include "eth_rig.h"
#include "host/ndis_host.h"
#include "miniport/receive.h"

namespace {

constexpr std::uint16_t kBoards[] = {0x4700, 0x4630, 0x4660};
constexpr devices::EthHostile kModes[] = {devices::EthHostile::off,
                                          devices::EthHostile::zero_length,
                                          devices::EthHostile::runt,
                                          devices::EthHostile::longer_than_buffer,
                                          devices::EthHostile::unknown_cookie,
                                          devices::EthHostile::cookie_out_of_range,
                                          devices::EthHostile::index_out_of_range};
constexpr std::size_t kMostFrame = 9018;
constexpr std::size_t kLeading = 64;
constexpr std::size_t kRecordWindow = 8;

class RxRig : public fuzz::EthRig {
public:
    // The adapter restarted with its link up and directed and broadcast frames passing; false when it did not start.
    bool start(std::uint16_t device) {
        eth_test::default_keywords();
        eth_test::keywords().kw_GenTimeoutMs = 0;  // no watchdog re-arming itself: the scheduler can go idle
        auto board = devices::board_for(device);
        if (!board) return false;
        plug(*board);
        if (adapter == nullptr) return false;
        // A window of a few records, so that returned ones leave it within one input.
        adapter->record_limit = kRecordWindow;
        if (adapter->initialize() != NDIS_STATUS_SUCCESS) return false;
        nic->chip().datapath().connect([](std::span<const std::uint8_t>) {});
        if (adapter->restart() != NDIS_STATUS_SUCCESS) return false;
        const host::OidResult r = adapter->set_value(OID_GEN_CURRENT_PACKET_FILTER, ULONG{0x1 | 0x8});
        if (r.status != NDIS_STATUS_SUCCESS) return false;
        machine.run_until_idle();
        return context()->indicated_link_state == LINK_STATE_UP && context()->receive_enabled == 1;
    }

    std::size_t buffers_accounted() {
        AdapterContext* ctx = context();
        return ctx->rx_free_count + ctx->std_posted + ctx->jumbo_posted + adapter->held_receives();
    }

    // Every list NDIS holds describes one of the driver's receive buffers, and its data lies within that buffer.
    // The host keeps a window of records, oldest first by id: those indicated since the last check are the ones
    // past its id, at the window's end.
    void check_held() {
        AdapterContext* ctx = context();
        const auto& receives = adapter->receives();
        for (auto it = receives.rbegin(); it != receives.rend() && it->id > checked_id_; ++it) {
            const host::ReceiveRecord& r = *it;
            if (!r.held) continue;
            const RxBuffer* owner = nullptr;
            for (ULONG b = 0; b < ctx->rx_record_count && owner == nullptr; ++b) {
                const RxBuffer* candidate = rx_record_at(ctx, b);
                if (candidate->nbl == r.nbl) owner = candidate;
            }
            if (owner == nullptr || r.frames.size() != 1 || r.data_lengths.size() != 1) __builtin_trap();
            NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(r.nbl);
            const MDL* mdl = NET_BUFFER_FIRST_MDL(nb);
            if (mdl == nullptr) __builtin_trap();
            const auto* start = static_cast<const UCHAR*>(owner->virtual_address);
            const auto* data = static_cast<const UCHAR*>(MmGetMdlVirtualAddress(mdl)) + NET_BUFFER_DATA_OFFSET(nb);
            const std::size_t length = NET_BUFFER_DATA_LENGTH(nb);
            if (data < start || data + length > start + owner->size || r.frames[0].size() != length)
                __builtin_trap();
        }
        checked_id_ = adapter->receives_indicated();
    }

    void settle() {
        machine.run_until_idle();
        check_held();
    }

private:
    std::uint64_t checked_id_ = 0;
};

fuzz::Bytes frame_step(std::uint8_t mode, std::uint8_t ring, std::uint16_t errors, std::uint16_t length,
                       std::uint8_t destination = 0, const fuzz::Bytes& leading = {}) {
    fuzz::Bytes s = {0, mode, ring};
    fuzz::put16(s, s.size(), errors);
    s.push_back(0);  // no hash
    s.push_back(0);
    fuzz::put32(s, s.size(), 0);
    s.push_back(0);  // no IPsec
    s.push_back(destination);
    s.push_back(0);  // untagged
    fuzz::put16(s, s.size(), 0);
    fuzz::put16(s, s.size(), length);
    s.push_back(static_cast<std::uint8_t>(leading.size()));
    s.insert(s.end(), leading.begin(), leading.end());
    return s;
}

fuzz::Bytes concat(std::initializer_list<fuzz::Bytes> parts) {
    fuzz::Bytes all;
    for (const fuzz::Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

}  // namespace

std::vector<fuzz::Bytes> fuzz::seeds() {
    const fuzz::Bytes run = {6};
    const fuzz::Bytes give_back = {7};
    // A TCP/IPv4 header behind the addresses, for the checksum and hash paths.
    fuzz::Bytes ipv4 = {0,    0,    0,    0, 0, 0, 0x02, 0x1F, 0x3C, 0, 0, 1, 0x08, 0x00, 0x45, 0, 0, 60, 0x12,
                        0x34, 0,    0,    64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 0xC0, 0, 0, 80};
    fuzz::Bytes hashed = frame_step(0, 1, 0, 74, 0, ipv4);
    hashed[5] = 1, hashed[6] = 1, hashed[7] = 0xEF, hashed[8] = 0xBE;
    fuzz::Bytes tagged = frame_step(0, 0, 0, 200, 1);
    tagged[13] = 1, tagged[14] = 0x05, tagged[15] = 0x60;  // priority 3, VLAN 5
    return {
        concat({{0}, frame_step(0, 0, 0, 60), frame_step(0, 0, 0, 1514, 1), run, give_back, frame_step(0, 0, 0, 61)}),
        concat({{0}, frame_step(1, 0, 0, 200), frame_step(2, 0, 0, 200), frame_step(3, 0, 0, 200), run,
                frame_step(4, 0, 0, 200), frame_step(5, 0, 0, 200), run, frame_step(0, 0, 0, 300), give_back}),
        concat({{0}, frame_step(6, 0, 0, 100), run, give_back, frame_step(0, 2, 0x011, 100), hashed, tagged, run}),
        concat({{1}, frame_step(0, 0, 0, 100), frame_step(3, 0, 0, 1000), run, frame_step(4, 0, 0, 64), give_back}),
        concat({{2}, frame_step(0, 0, 0x010, 128), hashed, frame_step(5, 0, 0, 70), give_back}),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::uint16_t device = kBoards[input.u8() % (sizeof kBoards / sizeof kBoards[0])];
    RxRig rig;
    if (!rig.start(device)) return 0;
    devices::EthDataPath& path = rig.nic->chip().datapath();
    const std::size_t total = rig.buffers_accounted();
    std::array<UCHAR, 6> station{};
    for (int i = 0; i < 6; ++i) station[i] = rig.context()->mac_addr[i];

    while (!input.empty()) {
        const std::uint8_t step = input.u8() % 8;
        if (step == 6 || step == 7) {
            rig.settle();
            if (step == 7) rig.adapter->return_receives();
            continue;
        }
        path.hostile = kModes[input.u8() % (sizeof kModes / sizeof kModes[0])];
        devices::EthRxMeta meta;
        meta.ring = input.u8() % 4;
        meta.error_bits = input.u16();
        const std::uint8_t hash = input.u8();
        meta.rss_type = input.u8();
        const std::uint32_t value = input.u32();
        if (hash & 1) meta.rss_hash = value;
        const std::uint8_t ipsec = input.u8();
        meta.ipsec = (ipsec & 1) != 0;
        meta.ipsec_processed = (ipsec & 2) != 0;
        const std::uint8_t destination = input.u8() % 3;
        const bool tagged = (input.u8() & 1) != 0;
        const std::uint16_t tag = input.u16();
        const std::size_t length = std::max<std::size_t>(input.u16() % (kMostFrame + 1), 14);
        const fuzz::Bytes leading = input.take(std::min<std::size_t>({kLeading, length, input.u8()}));

        fuzz::Bytes frame(length);
        for (std::size_t i = 0; i < length; ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
        std::copy(leading.begin(), leading.end(), frame.begin());
        // The destination, unless the input gives it: the station or broadcast, so that the filters pass it.
        if (destination == 0) std::copy(station.begin(), station.end(), frame.begin());
        if (destination == 1) std::fill(frame.begin(), frame.begin() + 6, std::uint8_t{0xFF});
        if (tagged) {
            const std::uint8_t header[4] = {0x81, 0x00, static_cast<std::uint8_t>(tag >> 8),
                                            static_cast<std::uint8_t>(tag)};
            frame.insert(frame.begin() + 12, header, header + 4);
        }
        const bool taken = path.receive(frame, meta);
        fuzz::note("frame %zu mode %d ring %u -> %s", frame.size(), static_cast<int>(path.hostile), meta.ring,
                   taken ? "written" : "dropped");
        path.hostile = devices::EthHostile::off;
    }

    rig.settle();
    rig.adapter->return_receives();
    rig.machine.run_until_idle();
    // Every list came back, and every buffer is on the free list, posted or held: none lost, none counted twice.
    if (rig.adapter->held_receives() != 0) __builtin_trap();
    for (const host::ReceiveRecord& r : rig.adapter->receives())
        if (!r.returned) __builtin_trap();
    if (rig.buffers_accounted() != total) __builtin_trap();
    return 0;
}
