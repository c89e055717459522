// Fuzz target: the InformationBuffer of the Ethernet driver's OID requests as queries, sets and methods parse it,
// on a newer chip and on the chip with the IPsec engine and the management processor.
//
// Input: the board (byte 0; bit 1 turns virtual machine queues on), then requests until the input ends: kind (0 query, 1 set, 2 method, 3 direct query),
// an OID choice (an index into the supported list and a few more), the buffer length (u16), the method's output
// length (u16), then the set or method input of that length (shorter when the input ends). A query of a private
// OID also takes its buffer's content (the request header and fields) from the input.
#include <algorithm>

#include "eth_rig.h"
#include "oid_input.h"
#include "miniport/oid.h"

namespace {

constexpr std::uint16_t kDevices[] = {0x4700, 0x4730};
// Answered but not listed, and one nobody answers.
constexpr NDIS_OID kExtraOids[] = {OID_GEN_MAX_LINK_SPEED, OID_GEN_MEDIA_DUPLEX_STATE, OID_GEN_PROTOCOL_OPTIONS,
                                   0x00FFFF01};
constexpr std::size_t kOidChoices = SUPPORTED_OID_COUNT + sizeof(kExtraOids) / sizeof(kExtraOids[0]);

NDIS_OID oid_of(std::uint8_t choice) {
    const std::size_t index = choice % kOidChoices;
    return index < SUPPORTED_OID_COUNT ? supported_oid_list[index] : kExtraOids[index - SUPPORTED_OID_COUNT];
}

std::uint8_t choice_of(NDIS_OID oid) {
    for (std::size_t i = 0; i < SUPPORTED_OID_COUNT; ++i)
        if (supported_oid_list[i] == oid) return static_cast<std::uint8_t>(i);
    return 0;
}

void request(fuzz::Bytes& seed, std::uint8_t kind, NDIS_OID oid, const fuzz::Bytes& data, std::uint16_t length = 0,
             std::uint16_t output = 0) {
    fuzz::write_oid_request(seed, kind, choice_of(oid), data, length, output);
}

fuzz::Bytes rss() {
    fuzz::Bytes b(40 + 8 + 40, 0);
    b[0] = 0x89, b[1] = 2, b[2] = 40;
    fuzz::put32(b, 8, 0x301);
    fuzz::put16(b, 12, 8);
    fuzz::put32(b, 16, 40);
    fuzz::put16(b, 20, 40);
    fuzz::put32(b, 24, 48);
    b[42] = 1, b[46] = 2;
    return b;
}

bool private_oid(NDIS_OID oid) { return oid >= 0xFF000000 || (oid >= 0xACF && oid <= 0xAE1); }

bool raw_write(NDIS_OID oid) {
    constexpr NDIS_OID kRawWrites[] = {0xFF6B6801, 0xFF6B6803, 0xFF6B6805, 0xFF6B6807, 0xFF6B6822, 0xFF6B6860};
    return std::find(std::begin(kRawWrites), std::end(kRawWrites), oid) != std::end(kRawWrites);
}

// A private request: the signed header with its data length, then little-endian words at their offsets.
fuzz::Bytes private_request(std::size_t length, std::uint32_t data_length,
                            std::initializer_list<std::pair<std::size_t, std::uint32_t>> words = {}) {
    fuzz::Bytes b(length, 0);
    fuzz::put32(b, 0, 0x47414944);
    fuzz::put32(b, 4, 0x58565253);
    fuzz::put32(b, 8, data_length);
    for (auto [at, v] : words) fuzz::put32(b, at, v);
    return b;
}

// Writes a private query: its buffer's content follows the request as set data does.
void private_query(fuzz::Bytes& seed, NDIS_OID oid, const fuzz::Bytes& buffer) {
    request(seed, 0, oid, buffer);
}

fuzz::Bytes add_sa() {
    fuzz::Bytes e(179, 0);
    e[0] = 0x80, e[1] = 1, e[2] = 160;
    fuzz::put32(e, 8, 1);
    fuzz::put32(e, 60, 2);
    fuzz::put32(e, 80, 16);
    fuzz::put32(e, 84, 8);
    fuzz::put32(e, 88, 16);
    fuzz::put32(e, 152, 20);
    return e;
}

}  // namespace

std::vector<fuzz::Bytes> fuzz::seeds() {
    std::vector<fuzz::Bytes> seeds;
    fuzz::Bytes basic = {0};
    request(basic, 0, OID_GEN_SUPPORTED_LIST, {}, 600);
    request(basic, 1, OID_GEN_CURRENT_PACKET_FILTER, {0x0B, 0, 0, 0});
    request(basic, 1, OID_802_3_MULTICAST_LIST, {1, 0, 0x5E, 0, 0, 1, 1, 0, 0x5E, 0, 0, 2});
    request(basic, 0, OID_GEN_STATISTICS, {}, 152);
    request(basic, 1, OID_GEN_RECEIVE_SCALE_PARAMETERS, rss());
    request(basic, 0, OID_GEN_RECEIVE_SCALE_PARAMETERS, {}, 200);
    seeds.push_back(basic);

    fuzz::Bytes offloads = {0};
    fuzz::Bytes parameters(26, 0);
    parameters[0] = 0x80, parameters[1] = 3, parameters[2] = 26, parameters[5] = 3;
    request(offloads, 1, OID_TCP_OFFLOAD_PARAMETERS, parameters);
    fuzz::Bytes encapsulation(28, 0);
    encapsulation[0] = 0xA8, encapsulation[1] = 1, encapsulation[2] = 28, encapsulation[4] = 2, encapsulation[16] = 1;
    request(offloads, 1, OID_OFFLOAD_ENCAPSULATION, encapsulation);
    fuzz::Bytes moderation(12, 0);
    moderation[0] = 0x80, moderation[1] = 1, moderation[2] = 12, moderation[8] = 3;
    request(offloads, 1, OID_GEN_INTERRUPT_MODERATION, moderation);
    seeds.push_back(offloads);

    fuzz::Bytes ipsec = {1};
    request(ipsec, 1, OID_TCP_TASK_IPSEC_OFFLOAD_V2_ADD_SA, add_sa());
    fuzz::Bytes remove(12, 0);
    remove[0] = 0x80, remove[1] = 1, remove[2] = 12, remove[10] = 1;
    request(ipsec, 1, OID_TCP_TASK_IPSEC_OFFLOAD_V2_DELETE_SA, remove);
    seeds.push_back(ipsec);

    fuzz::Bytes methods = {0};
    fuzz::Bytes queue(1080, 0);
    queue[0] = 0x80, queue[1] = 1, queue[12] = 1, queue[24] = 1;
    request(methods, 2, OID_RECEIVE_FILTER_ALLOCATE_QUEUE, queue, 0, 1080);
    fuzz::Bytes filter(92, 0);
    filter[0] = 0x80, filter[1] = 1, filter[20] = 36, filter[24] = 1, filter[28] = 56;
    request(methods, 2, OID_RECEIVE_FILTER_SET_FILTER, filter, 0, 92);
    request(methods, 3, OID_GEN_SUPPORTED_GUIDS, {}, 64);
    seeds.push_back(methods);

    // Queues on: allocate queue 2, start it, steer an address on a VLAN to it, move it, clear and free it.
    fuzz::Bytes vmq = {2};
    fuzz::Bytes allocate(1088, 0);
    allocate[0] = 0x80, allocate[1] = 2, allocate[12] = 2, allocate[24] = 2;
    request(vmq, 2, OID_RECEIVE_FILTER_ALLOCATE_QUEUE, allocate, 0, 1088);
    fuzz::Bytes complete(32, 0);
    complete[0] = 0x80, complete[1] = 1, complete[8] = 1, complete[12] = 16, complete[24] = 2;
    request(vmq, 2, OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE, complete, 0, 32);
    fuzz::Bytes steer(36 + 2 * 56, 0);
    steer[0] = 0x80, steer[1] = 1, steer[12] = 2, steer[16] = 5, steer[20] = 36, steer[24] = 2, steer[28] = 56;
    steer[36 + 16] = 1, steer[36 + 24] = 2, steer[36 + 29] = 0xB;
    steer[92 + 16] = 4, steer[92 + 24] = 7;
    request(vmq, 2, OID_RECEIVE_FILTER_SET_FILTER, steer, 0, static_cast<std::uint16_t>(steer.size()));
    fuzz::Bytes move(1088, 0);
    move[0] = 0x80, move[1] = 2, move[6] = 2, move[12] = 2, move[24] = 1;
    request(vmq, 1, OID_RECEIVE_FILTER_QUEUE_PARAMETERS, move);
    fuzz::Bytes clear(16, 0);
    clear[0] = 0x80, clear[1] = 1, clear[8] = 2, clear[12] = 5;
    request(vmq, 1, OID_RECEIVE_FILTER_CLEAR_FILTER, clear);
    fuzz::Bytes release(12, 0);
    release[0] = 0x80, release[1] = 1, release[8] = 2;
    request(vmq, 1, OID_RECEIVE_FILTER_FREE_QUEUE, release);
    seeds.push_back(vmq);

    // The private requests: reads as queries, changes as sets, at and around their sizes.
    fuzz::Bytes diagnostics = {0};
    private_query(diagnostics, 0xFFA0FFA1, private_request(32, 0));
    private_query(diagnostics, 0xFF6B6800, private_request(36, 4, {{32, 1}}));
    private_query(diagnostics, 0xFF6B6802, private_request(36, 4, {{32, 0xB00}}));
    private_query(diagnostics, 0xFF6B6808, private_request(200, 0));
    private_query(diagnostics, 0xFF6B680D, private_request(1600, 0));
    private_query(diagnostics, 0xFF6B6810, private_request(64, 0));
    private_query(diagnostics, 0xFF6B6811, private_request(100, 0));
    private_query(diagnostics, 0xFF6B6813, private_request(300, 268, {{32, 0x100}, {292, 16}}));
    private_query(diagnostics, 0xFF6B6823, private_request(304, 272, {{32, 2}, {36, 4}, {296, 8}}));
    private_query(diagnostics, 0xFF6B681F, private_request(64, 32, {{36, 0}, {40, 16}}));
    private_query(diagnostics, 0xFF6B6821, private_request(44, 12, {{36, 0x4000}}));
    private_query(diagnostics, 0xFF6B6900, private_request(32, 0));
    private_query(diagnostics, 0x00000AD0, private_request(40, 8, {{32, 1}}));
    private_query(diagnostics, 0x00000ADE, private_request(52, 20));
    private_query(diagnostics, 0xFF6B6805, private_request(40, 8, {{32, 0x400}}));  // refused as a query
    request(diagnostics, 0, OID_GEN_SUPPORTED_GUIDS, {}, 28);
    request(diagnostics, 0, 0xFFCAA101, {}, 488);
    seeds.push_back(diagnostics);

    fuzz::Bytes changes = {1};
    fuzz::Bytes extra = private_request(44, 12);
    const std::uint8_t addresses[12] = {0x02, 1, 2, 3, 4, 5, 0x02, 6, 7, 8, 9, 10};
    std::copy(addresses, addresses + 12, extra.begin() + 32);
    request(changes, 1, 0xFF6B6900, extra);
    request(changes, 1, 0xFFA0FFA2, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
    fuzz::Bytes keepalive = private_request(124, 92, {{32, 2}, {36, 1000}, {40, 72}});
    std::fill(keepalive.begin() + 44, keepalive.begin() + 116, std::uint8_t{0x22});
    keepalive[50] = 0x45;
    request(changes, 1, 0x00000ACF, keepalive);
    request(changes, 1, 0x00000AD1, private_request(38, 6, {{32, 0x04030202}}));
    request(changes, 1, 0xFF6B681B, private_request(32, 0));
    request(changes, 1, 0xFF6B681D, private_request(32, 0));
    request(changes, 1, 0xFF6B6814, private_request(300, 268, {{32, 0x200}, {36, 0x12345678}, {292, 4}}));
    request(changes, 1, 0xFF6B6820, private_request(52, 20, {{36, 0}, {40, 8}}));
    request(changes, 1, 0x00000AD2, private_request(32, 0));
    seeds.push_back(changes);

    // The diagnostic state: in, the interrupt test, the management records and transmit counters, out; the port out
    // of service and back; speed and duplex; reverse auto-negotiation.
    fuzz::Bytes diagnostic = {1};
    request(diagnostic, 1, 0xFF6B6809, private_request(32, 0));
    private_query(diagnostic, 0xFF6B680B, private_request(32, 0));
    private_query(diagnostic, 0xFF6B6906, private_request(116, 84));
    private_query(diagnostic, 0xFF6B6907, private_request(64, 0));
    private_query(diagnostic, 0xFF6B680F, private_request(64, 0));
    request(diagnostic, 1, 0xFF6B680A, private_request(32, 0));
    request(diagnostic, 1, 0xFF6B6818, private_request(32, 0));
    request(diagnostic, 1, 0xFF6B6819, private_request(32, 0));
    request(diagnostic, 1, 0xFF6B680C, private_request(36, 4, {{32, 0x80000004}}));
    request(diagnostic, 1, 0xFF6B6816, private_request(40, 8, {{36, 1}}));
    seeds.push_back(diagnostic);
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::uint8_t board_byte = input.u8();
    const std::uint16_t device = kDevices[board_byte % 2];
    const bool queues = (board_byte & 2) != 0;  // virtual machine queues on, the message table enabled
    fuzz::EthRig rig;  // starts from the default keywords
    eth_test::keywords().kw_GenTimeoutMs = 0;  // no watchdog re-arming itself: the scheduler can go idle
    eth_test::keywords().kw_RSS = 1;
    eth_test::keywords().kw_IPsecOffloadV2 = 3;
    if (queues) {
        eth_test::keywords().kw_VMQ = 1;
        eth_test::keywords().kw_RssOrVmqPreference = 1;
        eth_test::keywords().kw_VMQVlanFiltering = 1;
    }
    eth_test::keywords().kw_EnablePerfmon = 1;
    auto board = devices::board_for(device);
    if (!board) return 0;
    rig.plug(*board);
    if (queues && rig.nic != nullptr) rig.nic->set_config_dword(0xA0, rig.nic->config_dword(0xA0) | 0x80000000u);
    if (rig.adapter == nullptr || rig.adapter->initialize() != NDIS_STATUS_SUCCESS) return 0;
    // The link settled: no query waits for the reset recovery.
    rig.context()->reset_recovery_armed = 0;
    rig.context()->indicated_link_state = LINK_STATE_UP;
    while (!input.empty()) {
        fuzz::OidInput request = fuzz::read_oid_request(input, oid_of);
        host::OidRequestArgs& args = request.args;
        if (request.kind == 0 && private_oid(args.oid)) {
            args.input = input.take(request.length);
            args.buffer_length = static_cast<ULONG>(args.input.size());
        }
        const std::uint8_t kind = request.kind;
        // A set of the power state would take the adapter out of D0 for the rest of the input; the private writes of
        // raw registers, NIC memory, configuration space and the PHY would stop the controller at random.
        if (args.oid == OID_PNP_SET_POWER) continue;
        if (request.kind == 1 && raw_write(args.oid)) continue;
        const host::OidResult r = rig.adapter->request(args);
        fuzz::note("oid 0x%08x kind %u -> 0x%08x", static_cast<unsigned>(args.oid), kind,
                   static_cast<unsigned>(r.status));
        if (r.bytes_written > std::max(args.buffer_length, args.output_length)) __builtin_trap();
        rig.machine.advance(host::kNsPerMs);
    }
    return 0;
}
