// Private diagnostic OIDs: the requests at the buffer sizes that matter, queries refused for everything that changes
// the adapter, address checks, lengths against the buffer given, no stale or kernel bytes in answers, the proxy
// settings, and the WMI statistics GUID and block.
#include <cstring>
#include <map>

#include "datapath_fixture.h"
#include "platform/ndis_oid.h"

namespace private_oid_test {

using eth_test::Bytes;
using eth_test::DataPathTest;

constexpr ULONG kSig0 = 0x47414944, kSig1 = 0x58565253;  // the management tool's header signature

ULONG get32(const std::vector<UCHAR>& b, std::size_t at) {
    ULONG v = 0;
    std::memcpy(&v, &b.at(at), 4);
    return v;
}

// A private request: `length` bytes, the signed header with `data_length`, and little-endian words at offsets.
Bytes request(ULONG length, ULONG data_length, std::map<ULONG, ULONG> words = {}, bool signed_header = true) {
    Bytes b(length);
    auto put = [&](ULONG at, ULONG v) {
        if (at + 4 <= length) std::memcpy(&b[at], &v, 4);
    };
    if (signed_header) put(0, kSig0), put(4, kSig1);
    put(8, data_length);
    for (auto [at, v] : words) put(at, v);
    return b;
}

class PrivateOidTest : public DataPathTest {
protected:
    void run_adapter() {
        start(eth_test::board(eth_test::kVelka));
        context()->indicated_link_state = LINK_STATE_UP;
    }
    host::OidResult query(NDIS_OID oid, Bytes in) {
        host::OidRequestArgs args;
        args.type = NdisRequestQueryInformation;
        args.oid = oid;
        args.buffer_length = static_cast<ULONG>(in.size());
        args.input = std::move(in);
        return adapter->request(args);
    }
    host::OidResult set(NDIS_OID oid, Bytes in) { return adapter->set(oid, std::move(in)); }
};

struct Case {
    const char* name;
    NDIS_OID oid;
    Bytes buffer;
    NDIS_STATUS status;
    ULONG written;
    std::vector<UCHAR> bytes;  // the first answer bytes, when given
};

TEST_F(PrivateOidTest, QueriesAnswerExactlyAtEachBufferSize) {
    run_adapter();
    const Case cases[] = {
        {"identification", 0xFFA0FFA1, request(32, 0), NDIS_STATUS_SUCCESS, 8, {0x45, 0x43, 0x49, 0x4E, 2, 0, 0, 0}},
        {"identification, 31 bytes", 0xFFA0FFA1, request(31, 0), NDIS_STATUS_FAILURE, 0, {}},
        {"identification, wrong signature", 0xFFA0FFA1, request(32, 0, {}, false), NDIS_STATUS_FAILURE, 0, {}},
        {"extra slots", 0xFF6B6901, request(32, 0), NDIS_STATUS_SUCCESS, 4, {3, 0, 0, 0}},
        {"PHY read, 31 bytes", 0xFF6B6800, request(31, 4), NDIS_STATUS_FAILURE, 0, {}},
        // The register field lies beyond a 32-byte buffer even though the header claims it.
        {"PHY read, header only", 0xFF6B6800, request(32, 4), NDIS_STATUS_FAILURE, 0, {}},
        {"PHY read, data 3", 0xFF6B6800, request(36, 3), NDIS_STATUS_INVALID_LENGTH, 0, {}},
        {"PHY read, data longer than the buffer", 0xFF6B6800, request(36, 5), NDIS_STATUS_INVALID_LENGTH, 0, {}},
        {"PHY read", 0xFF6B6800, request(36, 4, {{32, 1}}), NDIS_STATUS_SUCCESS, 4, {}},
        {"NIC memory read, misaligned", 0xFF6B6802, request(36, 4, {{32, 0x102}}), NDIS_STATUS_NOT_SUPPORTED, 0, {}},
        {"register read, misaligned", 0xFF6B6804, request(36, 4, {{32, 0x402}}), NDIS_STATUS_NOT_SUPPORTED, 0, {}},
        {"adapter information, 100", 0xFF6B6808, request(100, 0), NDIS_STATUS_SUCCESS, 92, {1, 0, 0, 0}},
        {"adapter information, 179", 0xFF6B6808, request(179, 0), NDIS_STATUS_SUCCESS, 92, {1, 0, 0, 0}},
        {"adapter information, 200", 0xFF6B6808, request(200, 0), NDIS_STATUS_SUCCESS, 180, {2, 0, 0, 0}},
        {"settings, cut to 40", 0xFF6B680E, request(40, 0), NDIS_STATUS_SUCCESS, 40, {0, 0, 0, 0}},
        {"status block", 0xFF6B6811, request(100, 0), NDIS_STATUS_SUCCESS, 80, {}},
        {"interrupt test outside the diagnostic state", 0xFF6B680B, request(32, 0), NDIS_STATUS_SUCCESS, 4,
         {0, 0, 0, 0}},
        {"not offered", 0xFF6B6817, request(64, 0), NDIS_STATUS_NOT_SUPPORTED, 0, {}},
        // NVRAM read: the error flag at +296 ends at 300, and at most 256 bytes are read.
        {"NVRAM read, 268", 0xFF6B6813, request(268, 0), NDIS_STATUS_FAILURE, 0, {}},
        {"NVRAM read, 299", 0xFF6B6813, request(299, 0), NDIS_STATUS_FAILURE, 0, {}},
        {"NVRAM read, count 300", 0xFF6B6813, request(300, 0, {{292, 300}}), NDIS_STATUS_INVALID_LENGTH, 0, {}},
        {"NVRAM or OTP read, 303", 0xFF6B6823, request(303, 0), NDIS_STATUS_FAILURE, 0, {}},
        // The status-word group: its own statuses for size and signature.
        {"management memory, 43", 0xFF6B6821, request(43, 0), NDIS_STATUS_INVALID_LENGTH, 0, {}},
        {"management memory, wrong signature", 0xFF6B6821, request(44, 0, {}, false), NDIS_STATUS_NOT_SUPPORTED, 0,
         {}},
        // A refusal after the checks hands back the status word (1: misaligned).
        {"management memory, misaligned", 0xFF6B6821, request(44, 12, {{36, 2}}), NDIS_STATUS_NOT_SUPPORTED, 36,
         {}},
        {"keep-alive slot query, 39", 0x00000AD0, request(39, 0), NDIS_STATUS_FAILURE, 0, {}},
        {"keep-alive slot 3", 0x00000AD0, request(40, 8, {{32, 3}}), NDIS_STATUS_FAILURE, 0, {}},
        {"keep-alive slot 2, free", 0x00000AD0, request(40, 8, {{32, 2}}), NDIS_STATUS_SUCCESS, 40, {}},
        {"proxy address B, none", 0x00000AE0, request(38, 6), NDIS_STATUS_FAILURE, 0, {}},
        {"proxy address A valid", 0x00000AD3, request(36, 4), NDIS_STATUS_SUCCESS, 36, {}},
        {"extra addresses, none", 0xFF6B6900, request(32, 0), NDIS_STATUS_SUCCESS, 0, {}},
        {"EEE state, 55", 0xFF6B6908, request(55, 0), NDIS_STATUS_FAILURE, 0, {}},
        {"EEE state", 0xFF6B6908, request(56, 0), NDIS_STATUS_SUCCESS, 56, {}},
    };
    for (const Case& c : cases) {
        const host::OidResult r = query(c.oid, c.buffer);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.bytes_written, c.written) << c.name;
        for (std::size_t i = 0; i < c.bytes.size() && i < r.data.size(); ++i)
            EXPECT_EQ(r.data[i], c.bytes[i]) << c.name << " byte " << i;
    }
    finish();
}

TEST_F(PrivateOidTest, RequestsThatChangeTheAdapterAreRefusedAsQueriesAndReadsAsSets) {
    run_adapter();
    const ULONG led_before = nic->register_value(0x40C);
    const NDIS_OID set_only[] = {0xFF6B6801, 0xFF6B6803, 0xFF6B6805, 0xFF6B6807, 0xFF6B6809, 0xFF6B680A,
                                 0xFF6B680C, 0xFF6B6812, 0xFF6B6814, 0xFF6B6816, 0xFF6B6818, 0xFF6B6819,
                                 0xFF6B681B, 0xFF6B681D, 0xFF6B681E, 0xFF6B6820, 0xFF6B6822, 0xFF6B6824,
                                 0xFF6B6860, 0xFFA0FFA2, 0x00000ACF, 0x00000AD1, 0x00000AD2, 0x00000ADF,
                                 0x00000AE1};
    for (NDIS_OID oid : set_only) {
        const host::OidResult r = query(oid, request(320, 16, {{32, 0x40C}, {36, 0x1234}}));
        EXPECT_EQ(r.status, NDIS_STATUS_NOT_SUPPORTED) << std::hex << oid;
        EXPECT_EQ(r.bytes_written, 0u) << std::hex << oid;
    }
    EXPECT_EQ(nic->register_value(0x40C), led_before);
    const NDIS_OID query_only[] = {0xFF6B6800, 0xFF6B6802, 0xFF6B6804, 0xFF6B6808, 0xFF6B6813, 0xFF6B6821,
                                   0xFFA0FFA1, 0x00000AD0, 0x00000AE0};
    for (NDIS_OID oid : query_only) {
        EXPECT_EQ(set(oid, request(320, 8, {{32, 0}})).status, NDIS_STATUS_NOT_SUPPORTED) << std::hex << oid;
    }
    // As sets they run: the LED toggles and comes back, a NIC memory word goes out and reads back.
    EXPECT_EQ(set(0xFF6B681B, request(32, 0)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nic->register_value(0x40C), 0x8FF80178u);
    EXPECT_EQ(get32(query(0xFF6B681C, request(32, 0)).data, 0), 1u);
    EXPECT_EQ(set(0xFF6B681B, request(32, 0)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nic->register_value(0x40C), led_before);
    EXPECT_EQ(set(0xFF6B6803, request(40, 8, {{32, 0x3F00}, {36, 0xCAFEF00D}})).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nic->nic_memory(0x3F00), 0xCAFEF00Du);
    EXPECT_EQ(get32(query(0xFF6B6802, request(36, 4, {{32, 0x3F00}})).data, 0), 0xCAFEF00Du);
    // Registers: a mailbox directly, any other through the register window; both read back.
    nic->set_register(0x36C8, 0x0BADCAFE);
    EXPECT_EQ(get32(query(0xFF6B6804, request(36, 4, {{32, 0x36C8}})).data, 0), 0x0BADCAFEu);
    EXPECT_EQ(set(0xFF6B6805, request(40, 8, {{32, 0x36CC}, {36, 0x600D}})).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nic->register_value(0x36CC), 0x600Du);
    const auto window_writes = nic->write_trace();
    ASSERT_FALSE(window_writes.empty());
    EXPECT_EQ(window_writes.back().path, devices::RegisterPath::RegisterWindow);
    EXPECT_EQ(set(0xFF6B6805, request(40, 8, {{32, 0x2A4}, {36, 7}})).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nic->write_trace().back().offset, 0x2A4u);
    EXPECT_EQ(nic->write_trace().back().path, devices::RegisterPath::Mmio);
    // A write whose value lies beyond the buffer is refused, and nothing is written.
    EXPECT_EQ(set(0xFF6B6803, request(36, 8, {{32, 0x3F04}})).status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(set(0xFF6B6803, request(40, 12, {{32, 0x3F04}, {36, 7}})).status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(nic->nic_memory(0x3F04), 0u);
    finish();
}

TEST_F(PrivateOidTest, WhileThePortIsOutOfServiceThePhyIsLeftAlone) {
    run_adapter();
    const host::OidResult id = query(0xFF6B6800, request(36, 4, {{32, 2}}));
    ASSERT_EQ(id.bytes_written, 4u);
    EXPECT_NE(get32(id.data, 0), 0u) << "the PHY identifier";
    context()->link_setup_hold = 1;
    const std::size_t mi_writes = nic->writes_to(0x44C).size();
    const host::OidResult held = query(0xFF6B6800, request(36, 4, {{32, 2}}));
    ASSERT_EQ(held.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(get32(held.data, 0), 0u);
    EXPECT_EQ(set(0xFF6B6801, request(40, 8, {{32, 4}, {36, 0x01E1}})).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nic->writes_to(0x44C).size(), mi_writes) << "no MI command while the port is held";
    // The hold flag answers in place at +0.
    const host::OidResult flag = query(0xFF6B681A, request(32, 0));
    EXPECT_EQ(flag.status, NDIS_STATUS_SUCCESS);
    context()->link_setup_hold = 0;
    finish();
}

TEST_F(PrivateOidTest, StationAndExtraAddressesPassTheRegistryChecks) {
    run_adapter();
    const UCHAR good[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    struct AddressCase {
        const char* name;
        Bytes buffer;
        NDIS_STATUS status;
    };
    const AddressCase station[] = {
        {"7 bytes", Bytes{2, 0x11, 0x22, 0x33, 0x44, 0x55, 0}, NDIS_STATUS_INVALID_LENGTH},
        {"5 bytes", Bytes{2, 0x11, 0x22, 0x33, 0x44}, NDIS_STATUS_INVALID_LENGTH},
        {"multicast", Bytes{1, 0x11, 0x22, 0x33, 0x44, 0x55}, NDIS_STATUS_INVALID_DATA},
        {"all zero", Bytes{0, 0, 0, 0, 0, 0}, NDIS_STATUS_INVALID_DATA},
    };
    const std::vector<UCHAR> before(context()->mac_addr, context()->mac_addr + 6);
    for (const AddressCase& c : station) {
        EXPECT_EQ(set(0xFFA0FFA2, c.buffer).status, c.status) << c.name;
        EXPECT_EQ(std::vector<UCHAR>(context()->mac_addr, context()->mac_addr + 6), before) << c.name;
    }
    EXPECT_EQ(set(0xFFA0FFA2, Bytes(good, good + 6)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(context()->mac_addr, good, 6), 0);
    EXPECT_EQ(nic->register_value(0x410), 0x0211u);
    EXPECT_EQ(nic->register_value(0x414), 0x22334455u);

    auto extra = [](std::vector<std::array<UCHAR, 6>> addresses, ULONG length = 0) {
        Bytes b = request(length != 0 ? length : 32 + 6 * static_cast<ULONG>(addresses.size()),
                          6 * static_cast<ULONG>(addresses.size()));
        for (std::size_t i = 0; i < addresses.size(); ++i)
            for (std::size_t j = 0; j < 6; ++j)
                if (32 + 6 * i + j < b.size()) b[32 + 6 * i + j] = addresses[i][j];
        return b;
    };
    const std::array<UCHAR, 6> a{0x02, 1, 2, 3, 4, 5}, b{0x06, 6, 7, 8, 9, 10}, m{0x01, 0, 0x5E, 0, 0, 1};
    EXPECT_EQ(set(0xFF6B6900, extra({a, b})).status, NDIS_STATUS_SUCCESS);
    const Bytes two{0x02, 1, 2, 3, 4, 5, 0x06, 6, 7, 8, 9, 10};
    EXPECT_EQ(query(0xFF6B6900, request(32, 0)).data, two);
    EXPECT_EQ(set(0xFF6B6900, extra({a, m})).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(set(0xFF6B6900, extra({a, {}})).status, NDIS_STATUS_INVALID_DATA);
    // 12 bytes of addresses claimed in a 38-byte buffer.
    EXPECT_EQ(set(0xFF6B6900, extra({a, b}, 38)).status, NDIS_STATUS_INVALID_LENGTH);
    Bytes odd = request(39, 7);
    EXPECT_EQ(set(0xFF6B6900, odd).status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(query(0xFF6B6900, request(32, 0)).data, two) << "a refused set changes nothing";
    EXPECT_EQ(set(0xFF6B6900, request(32, 0)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query(0xFF6B6900, request(32, 0)).bytes_written, 0u);
    finish();
}

TEST_F(PrivateOidTest, AnswersCarryNoStaleOrKernelBytes) {
    run_adapter();
    const host::OidResult info = query(0xFF6B6808, request(200, 0));
    ASSERT_EQ(info.bytes_written, 180u);
    EXPECT_EQ(get32(info.data, 48), 0u) << "no kernel address of the register mapping";
    EXPECT_EQ(get32(info.data, 4), 0x00000001u) << "bus 1 (the stand-in's), device 0 (its first slot), function 0";
    EXPECT_EQ(get32(info.data, 36), context()->chip_rev_id);
    EXPECT_EQ(info.data[76], 15);
    EXPECT_EQ(info.data[78], 6);
    // The transmit-counter snapshot writes nothing here: none of the adapter information may show through.
    const host::OidResult counters = query(0xFF6B680F, request(64, 0));
    ASSERT_EQ(counters.bytes_written, 36u);
    for (std::size_t i = 0; i < 36; ++i) EXPECT_EQ(counters.data[i], 0) << i;
    // The statistics block: fields it does not write are zero, not what the caller's buffer held.
    context()->kw_EnablePerfmon = 1;
    host::OidRequestArgs args;
    args.oid = 0xFFCAA101;
    args.buffer_length = 488;
    args.input.assign(488, 0xAA);
    const host::OidResult wmi = adapter->request(args);
    ASSERT_EQ(wmi.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(wmi.bytes_written, 488u);
    for (std::size_t at = 108; at < 120; ++at) EXPECT_EQ(wmi.data[at], 0) << at;
    for (std::size_t at = 232; at < 488; ++at) EXPECT_EQ(wmi.data[at], 0) << at;
    finish();
}

// The four PCI identifiers of a board whose subsystem vendor and identifier are its own: each in its place.
TEST_F(PrivateOidTest, AdapterInformationNamesTheFourPciIdentifiersApart) {
    start(eth_test::board_with_own_subsystem());
    const host::OidResult info = query(0xFF6B6808, request(100, 0));
    ASSERT_EQ(info.bytes_written, 92u);
    EXPECT_EQ(Bytes(info.data.begin() + 8, info.data.begin() + 16),
              (Bytes{0x3C, 0x1F, 0x00, 0x47, 0x3E, 0x1F, 0x23, 0x91}));
    finish();
}

TEST_F(PrivateOidTest, TheStatisticsGuidIsRegisteredReadOnly) {
    run_adapter();
    context()->kw_EnablePerfmon = 1;
    const host::OidResult short_guid = adapter->query(OID_GEN_SUPPORTED_GUIDS, 27);
    EXPECT_EQ(short_guid.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(short_guid.bytes_needed, 28u);
    const host::OidResult guid = adapter->query(OID_GEN_SUPPORTED_GUIDS, 28);
    ASSERT_EQ(guid.status, NDIS_STATUS_SUCCESS);
    const Bytes expected{0xE6, 0x48, 0xF0, 0x03, 0x79, 0xBE, 0x79, 0x43, 0x89, 0x30, 0xD2, 0xB6, 0xCC, 0x00,
                         0xC2, 0xCA, 0x01, 0xA1, 0xCA, 0xFF, 0xE8, 0x01, 0, 0, 0x21, 0, 0, 0};
    EXPECT_EQ(guid.data, expected);
    const host::OidResult short_block = adapter->query(0xFFCAA101, 400);
    EXPECT_EQ(short_block.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(short_block.bytes_needed, 488u);
    finish();
}

TEST_F(PrivateOidTest, KeepAliveTemplatesStayInsideTheirSlot) {
    run_adapter();
    auto keepalive = [](ULONG slot, ULONG interval, std::vector<UCHAR> frame) {
        Bytes b = request(124, 92, {{32, slot}, {36, interval}, {40, static_cast<ULONG>(frame.size())}});
        std::copy(frame.begin(), frame.end(), b.begin() + 44);
        return b;
    };
    std::vector<UCHAR> plain(20, 0x11);
    Bytes short_buffer = keepalive(1, 1000, plain);
    short_buffer.resize(123);
    std::vector<UCHAR> ipv4(72, 0x22);
    ipv4[6] = 0x45;
    std::vector<UCHAR> ipv4_long(73, 0x22);
    ipv4_long[6] = 0x45;
    struct KaCase {
        const char* name;
        Bytes buffer;
        NDIS_STATUS status;
        ULONG slot_in_use;  // AD0 for the slot afterwards
    };
    const KaCase cases[] = {
        {"slot 3", keepalive(3, 1000, plain), NDIS_STATUS_FAILURE, 0},
        {"interval 3,600,001", keepalive(0, 3'600'001, plain), NDIS_STATUS_FAILURE, 0},
        {"interval 3,600,000", keepalive(0, 3'600'000, plain), NDIS_STATUS_SUCCESS, 1},
        {"all-zero frame clears", keepalive(0, 1000, std::vector<UCHAR>(20, 0)), NDIS_STATUS_SUCCESS, 0},
        {"IPv4 form, 72 bytes", keepalive(2, 1000, ipv4), NDIS_STATUS_SUCCESS, 1},
        {"IPv4 form, 73 bytes", keepalive(1, 1000, ipv4_long), NDIS_STATUS_FAILURE, 0},
        {"123-byte buffer", short_buffer, NDIS_STATUS_FAILURE, 0},
    };
    for (const KaCase& c : cases) {
        EXPECT_EQ(set(0x00000ACF, c.buffer).status, c.status) << c.name;
        const ULONG slot = get32(c.buffer, 32) < 3 ? get32(c.buffer, 32) : 2;
        const host::OidResult in_use = query(0x00000AD0, request(40, 8, {{32, slot}}));
        ASSERT_EQ(in_use.status, NDIS_STATUS_SUCCESS) << c.name;
        EXPECT_EQ(get32(in_use.data, 36), c.slot_in_use) << c.name;
    }
    // The IPv4 form: destination, station address, EtherType 0x0800, then the rest; 80 bytes, nothing beyond.
    const KeepAliveSlot& s = context()->private_oid.proxy.keepalive[2];
    EXPECT_EQ(s.length, 80u);
    EXPECT_EQ(s.frame[0], 0x22);
    EXPECT_EQ(std::memcmp(s.frame + 6, context()->mac_addr, 6), 0);
    EXPECT_EQ(s.frame[12], 0x08);
    EXPECT_EQ(s.frame[13], 0x00);
    EXPECT_EQ(s.frame[14], 0x45);
    EXPECT_EQ(s.frame[79], 0x22);
    // Proxy addresses: B answers once set, and AD2 clears both and the slot mask.
    Bytes proxy = request(38, 6);
    const UCHAR addr[6] = {0x02, 9, 8, 7, 6, 5};
    std::copy(addr, addr + 6, proxy.begin() + 32);
    EXPECT_EQ(set(0x00000ADF, proxy).status, NDIS_STATUS_SUCCESS);
    const host::OidResult b = query(0x00000AE0, request(38, 6));
    ASSERT_EQ(b.bytes_written, 38u);
    EXPECT_EQ(std::memcmp(&b.data[32], addr, 6), 0);
    EXPECT_EQ(set(0x00000AD2, request(32, 0)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query(0x00000AE0, request(38, 6)).status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(get32(query(0x00000AD0, request(40, 8, {{32, 2}})).data, 36), 0u);
    finish();
}


// NVRAM through the private requests: a directory entry of type 12 (4 words at NVRAM 0x1000) and plain words.
class PrivateNvramTest : public PrivateOidTest {
protected:
    void run_with_nvram() {
        auto b = eth_test::board(eth_test::kVelka);
        b.chip.nic_memory[0xb58] |= 1u << 21;  // the boot code enables the management processor
        b.chip.nvram_words[0x14] = 0x00008000;
        b.chip.nvram_words[0x18] = 0x0C000004;
        b.chip.nvram_words[0x1C] = 0x00001000;
        for (std::uint32_t i = 0; i < 6; ++i) b.chip.nvram_words[0x1000 + 4 * i] = 0xA0B0C000 + i;
        start(b);
    }
    std::uint32_t nvram_word(std::uint32_t address) { return nic->chip().nvram().word(address); }
    Bytes directory(ULONG length, ULONG offset, ULONG count, std::map<ULONG, ULONG> data = {}) {
        std::map<ULONG, ULONG> words{{36, offset}, {40, count}};
        for (auto [at, v] : data) words[at] = v;
        return request(length, length - 32, words);
    }
};

TEST_F(PrivateNvramTest, DirectoryEntryReadsAndWritesStayInsideTheEntry) {
    run_with_nvram();
    struct DirCase {
        const char* name;
        bool write;
        Bytes buffer;
        NDIS_STATUS status;
        ULONG status_word;
        ULONG written;  // a refused read still hands back its status word
    };
    const DirCase cases[] = {
        {"read the whole entry", false, directory(64, 0, 16), NDIS_STATUS_SUCCESS, 0, 64},
        {"read its last two words", false, directory(64, 8, 8), NDIS_STATUS_SUCCESS, 0, 64},
        {"read one word past the end", false, directory(64, 12, 8), NDIS_STATUS_INVALID_LENGTH, 4, 36},
        {"read five words", false, directory(64, 0, 20), NDIS_STATUS_INVALID_LENGTH, 4, 36},
        {"count beyond the buffer", false, directory(60, 0, 20), NDIS_STATUS_INVALID_LENGTH, 4, 36},
        // The count is measured against what is left after the data's offset 44, not the whole buffer.
        {"count ends at the buffer's end", false, directory(60, 0, 16), NDIS_STATUS_SUCCESS, 0, 60},
        {"count four past the buffer's end", false, directory(56, 0, 16), NDIS_STATUS_INVALID_LENGTH, 4, 36},
        {"data length one past the buffer", false, request(64, 33, {{36, 0}, {40, 16}}), NDIS_STATUS_INVALID_LENGTH,
         4, 36},
        {"misaligned offset", false, directory(64, 2, 8), NDIS_STATUS_NOT_SUPPORTED, 1, 36},
        {"47 bytes", false, Bytes(request(47, 15)), NDIS_STATUS_INVALID_LENGTH, 0, 0},
        {"write past the end", true, directory(64, 12, 8, {{44, 0x11111111}, {48, 0x22222222}}),
         NDIS_STATUS_INVALID_LENGTH, 4, 0},
        {"write its last two words", true, directory(64, 8, 8, {{44, 0x33333333}, {48, 0x44444444}}),
         NDIS_STATUS_SUCCESS, 0, 0},
    };
    for (const DirCase& c : cases) {
        const host::OidResult r = c.write ? set(0xFF6B6820, c.buffer) : query(0xFF6B681F, c.buffer);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.bytes_written, c.written) << c.name;
        if (!c.write && r.data.size() >= 36) {
            EXPECT_EQ(get32(r.data, 32), c.status_word) << c.name;
        }
    }
    const host::OidResult whole = query(0xFF6B681F, directory(64, 0, 16));
    ASSERT_EQ(whole.bytes_written, 64u);
    EXPECT_EQ(get32(whole.data, 44), 0xA0B0C000u);
    EXPECT_EQ(get32(whole.data, 48), 0xA0B0C001u);
    EXPECT_EQ(get32(whole.data, 52), 0x33333333u);
    EXPECT_EQ(get32(whole.data, 56), 0x44444444u);
    // Nothing past the entry was written.
    EXPECT_EQ(nvram_word(0x1010), 0xA0B0C004u);
    // Only at PASSIVE level.
    host::OidRequestArgs args;
    args.oid = 0xFF6B681F;
    args.input = directory(64, 0, 16);
    args.buffer_length = 64;
    args.irql = DISPATCH_LEVEL;
    EXPECT_EQ(adapter->request(args).status, NDIS_STATUS_INVALID_DEVICE_REQUEST);
    finish();
}

// The management memory read and the event to the management processor measure their lengths from the offset their
// data starts at: the data length from 32, the event's data from 44. Status word 4 names the refusal.
TEST_F(PrivateNvramTest, ManagementRequestsCountTheirDataFromItsOffset) {
    run_with_nvram();
    struct MgmtCase {
        const char* name;
        bool set;
        NDIS_OID oid;
        Bytes buffer;
        bool refused;
        ULONG status_at;
    };
    const MgmtCase cases[] = {
        {"memory read, data length fills the buffer", false, 0xFF6B6821, request(44, 12, {{36, 0}}), false, 32},
        {"memory read, data length one past", false, 0xFF6B6821, request(44, 13, {{36, 0}}), true, 32},
        {"event, data ends at the buffer's end", true, 0xFF6B681E, request(48, 16, {{40, 4}}), false, 36},
        {"event, data one past", true, 0xFF6B681E, request(48, 16, {{40, 5}}), true, 36},
        {"event, data length one past", true, 0xFF6B681E, request(48, 17, {{40, 4}}), true, 36},
    };
    for (const MgmtCase& c : cases) {
        SCOPED_TRACE(c.name);
        host::OidRequestArgs args;
        args.type = c.set ? NdisRequestSetInformation : NdisRequestQueryInformation;
        args.oid = c.oid;
        args.buffer_length = static_cast<ULONG>(c.buffer.size());
        args.input = c.buffer;
        const host::OidResult r = adapter->request(args);
        if (c.refused) {
            EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
        } else {
            EXPECT_NE(r.status, NDIS_STATUS_INVALID_LENGTH);
        }
        if (!c.set) {
            ASSERT_GE(r.data.size(), c.status_at + 4);
            EXPECT_EQ(get32(r.data, c.status_at), c.refused ? 4u : 0u);
        }
    }
    finish();
}

TEST_F(PrivateNvramTest, WordsAreReadAndWrittenWithTheErrorFlagAtTheEndOfTheRequest) {
    run_with_nvram();
    const host::OidResult read = query(0xFF6B6813, request(300, 268, {{32, 0x1000}, {292, 8}}));
    ASSERT_EQ(read.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(read.bytes_written, 300u);
    EXPECT_EQ(get32(read.data, 36), 0xA0B0C000u);
    EXPECT_EQ(get32(read.data, 40), 0xA0B0C001u);
    EXPECT_EQ(get32(read.data, 44), 0u) << "only the words asked for";
    EXPECT_EQ(get32(read.data, 296), 0u);
    EXPECT_EQ(query(0xFF6B6813, request(300, 268, {{32, 0x1002}, {292, 8}})).status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(set(0xFF6B6814, request(300, 268, {{32, 0x1014}, {36, 0x55667788}, {292, 4}})).status,
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nvram_word(0x1014), 0x55667788u);
    EXPECT_EQ(set(0xFF6B6814, request(300, 268, {{32, 0x1014}, {292, 260}})).status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(set(0xFF6B6814, request(299, 267, {{32, 0x1014}, {292, 4}})).status, NDIS_STATUS_FAILURE);
    // An NVRAM that stops answering: a read fails with the flag set.
    nic->chip().nvram().set_stalled(true);
    const host::OidResult stalled = query(0xFF6B6813, request(300, 268, {{32, 0x1000}, {292, 4}}));
    EXPECT_EQ(stalled.status, NDIS_STATUS_FAILURE);
    nic->chip().nvram().set_stalled(false);
    finish();
}


// The diagnostic state and the link controls: entering drains the data path and takes the link down, the interrupt
// test raises a real interrupt, leaving brings the adapter back; the port goes out of and back into service.
class PrivateDiagnosticTest : public PrivateOidTest {
protected:
    NDIS_STATUS send_set(NDIS_OID oid, std::map<ULONG, ULONG> words = {}, ULONG length = 40) {
        return set(oid, request(length, length - 32, std::move(words))).status;
    }
    ULONG interrupt_test() {
        const host::OidResult r = query(0xFF6B680B, request(32, 0));
        EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(r.bytes_written, 4u);
        return r.data.size() >= 4 ? get32(r.data, 0) : 0xFFFFFFFF;
    }
};

TEST_F(PrivateDiagnosticTest, EnterTestAndLeaveTheDiagnosticState) {
    run_adapter();
    AdapterContext* ctx = context();
    // Leaving while running succeeds and changes nothing.
    EXPECT_EQ(send_set(0xFF6B680A), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx->AdapterState, 0u);
    EXPECT_EQ(ctx->diagnostic_mode, 0);
    EXPECT_EQ(interrupt_test(), 0u) << "no test outside the diagnostic state";

    EXPECT_EQ(send_set(0xFF6B6809), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx->AdapterState, 5u);
    EXPECT_EQ(ctx->diagnostic_mode, 1);
    EXPECT_EQ(ctx->indicated_link_state, 5u);
    EXPECT_EQ(ctx->receive_enabled, 0);
    EXPECT_EQ(send_set(0xFF6B6809), NDIS_STATUS_SUCCESS) << "already in it";
    EXPECT_EQ(ctx->AdapterState, 5u);

    // The interrupt arrives, and the interrupts are off again afterwards.
    const ULONG isr_before = ctx->vector_isr_count[0];
    EXPECT_EQ(interrupt_test(), 1u);
    EXPECT_EQ(ctx->vector_isr_count[0], isr_before + 1);
    EXPECT_EQ(ctx->interrupts_enabled, 0);

    EXPECT_EQ(send_set(0xFF6B680A), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx->AdapterState, 0u);
    EXPECT_EQ(ctx->diagnostic_mode, 0);
    EXPECT_EQ(ctx->link_timers_running, 1);
    EXPECT_EQ(send_set(0xFF6B680A), NDIS_STATUS_SUCCESS) << "running already";
    machine.run_until_idle();
    EXPECT_EQ(ctx->indicated_link_state, 4u) << "the link comes back";
    finish();
}

TEST_F(PrivateDiagnosticTest, EnteringFailsBackToRunningWhileReceivesAreHeld) {
    run_adapter();
    AdapterContext* ctx = context();
    // A received list NDIS has not returned: the count stays above the base and running references.
    InterlockedIncrement(&ctx->receive_indication_count);
    EXPECT_EQ(send_set(0xFF6B6809), NDIS_STATUS_FAILURE);
    EXPECT_EQ(ctx->AdapterState, 0u);
    EXPECT_EQ(ctx->diagnostic_mode, 0);
    EXPECT_EQ(ctx->receive_enabled, 1);
    EXPECT_EQ(ctx->indicated_link_state, 4u);
    InterlockedDecrement(&ctx->receive_indication_count);
    // Only from running: a paused adapter is refused.
    ASSERT_EQ(adapter->pause(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(send_set(0xFF6B6809), NDIS_STATUS_FAILURE);
    EXPECT_EQ(ctx->diagnostic_mode, 0);
    EXPECT_EQ(send_set(0xFF6B680A), NDIS_STATUS_FAILURE) << "not in the diagnostic state";
    finish();
}

TEST_F(PrivateDiagnosticTest, ThePortGoesOutOfServiceAndBack) {
    run_adapter();
    AdapterContext* ctx = context();
    EXPECT_EQ(send_set(0xFF6B6818), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx->link_setup_hold, 1u);
    EXPECT_EQ(ctx->indicated_link_state, 5u);
    EXPECT_EQ(nic->register_value(0x400) & 0x8, 0x8u);
    EXPECT_TRUE(nic->chip().phy().powered_down());
    EXPECT_EQ(send_set(0xFF6B6819), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx->link_setup_hold, 0u);
    EXPECT_EQ(ctx->AdapterState, 0u);
    EXPECT_FALSE(nic->chip().phy().powered_down());
    machine.run_until_idle();
    EXPECT_EQ(ctx->indicated_link_state, 4u);
    finish();
}

TEST_F(PrivateDiagnosticTest, SpeedAndDuplexSettings) {
    run_adapter();
    AdapterContext* ctx = context();
    struct SpeedCase {
        const char* name;
        ULONG value;
        ULONG media;
        ULONG no_autoneg;
        UCHAR loopback;
    };
    const SpeedCase cases[] = {
        {"forced 100 full", 0x80000004, 4, 1, 0},
        {"auto 100 full", 0x00000004, 4, 0, 0},
        {"forced auto", 0x80000000, 0, 0, 0},
        {"forced setting 2", 0x80000002, 2, 0, 0},
        {"PHY loopback", 0x0000FFFF, 0xFFFF, 0, 1},
        {"MAC loopback", 0x0000FFFE, 0xFFFE, 0, 1},
        {"auto", 0, 0, 0, 0},
    };
    for (const SpeedCase& c : cases) {
        EXPECT_EQ(send_set(0xFF6B680C, {{32, c.value}}, 36), NDIS_STATUS_SUCCESS) << c.name;
        EXPECT_EQ(ctx->kw_RequestedMediaType, c.media) << c.name;
        EXPECT_EQ(ctx->speed_duplex_setting, c.media) << c.name;
        EXPECT_EQ(ctx->kw_DisableAutoNeg, c.no_autoneg) << c.name;
        EXPECT_EQ(ctx->loopback_speed, c.loopback) << c.name;
        if (c.loopback) {
            EXPECT_EQ(ctx->receive_enabled, 1) << c.name;
        }
    }
    // The value must lie inside the data the request carries.
    EXPECT_EQ(set(0xFF6B680C, request(36, 3, {{32, 0x80000004}})).status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(ctx->kw_RequestedMediaType, 0u);
    machine.run_until_idle();
    finish();
}

TEST_F(PrivateDiagnosticTest, ReverseAutoNegotiationAndTheLinkMonitor) {
    run_adapter();
    AdapterContext* ctx = context();
    EXPECT_EQ(send_set(0xFF6B6816, {{36, 0}}), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx->reverse_autoneg, 0u);
    const host::OidResult r = query(0xFF6B6815, request(32, 0));
    EXPECT_EQ(r.bytes_written, 4u);
    // The value lies at +36: a request of 8 data bytes that stops at +36 is refused.
    EXPECT_EQ(set(0xFF6B6816, request(40, 7, {{36, 1}})).status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(ctx->reverse_autoneg, 0u);
    // With "CQ39763" the request only toggles the link monitor.
    ctx->kw_CQ39763 = 1;
    EXPECT_EQ(send_set(0xFF6B6816, {{36, 1}}), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx->cq39763_armed, 1);
    EXPECT_EQ(ctx->reverse_autoneg, 0u);
    EXPECT_EQ(send_set(0xFF6B6816, {{36, 1}}), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx->cq39763_armed, 0);
    ctx->kw_CQ39763 = 0;
    machine.run_until_idle();
    finish();
}

// Reverse auto-negotiation switched on with a value other than 1 on a chip with RSS: the link interrupts that follow
// set the link up in the DPC, each set-up milliseconds of PHY work at DISPATCH. One DPC must not chain two of them
// (the newer change waits for the interrupt its older acknowledgement raises again), or it stays at DISPATCH past
// the 10 ms a stretch may take.
TEST_F(PrivateDiagnosticTest, LinkChangesAfterReverseAutoNegotiationStayWithinADispatchStretch) {
    eth_test::keywords().kw_RSS = 1;
    start(eth_test::board(0x4730));
    AdapterContext* ctx = context();
    EXPECT_EQ(send_set(0xFF6B6818, {}, 32), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(send_set(0xFF6B6819, {}, 32), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(send_set(0xFF6B680C, {{32, 0x80000004}}, 36), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(send_set(0xFF6B6816, {{36, 0x23000000}}), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx->reverse_autoneg, 0x23000000u);
    machine.advance(host::kNsPerMs);
    EXPECT_EQ(violation_lines(), std::vector<std::string>{});
    machine.run_until_idle();
    EXPECT_EQ(violation_lines(), std::vector<std::string>{});
    EXPECT_EQ(ctx->indicated_link_state, 4u) << "the link still comes up";
    finish();
}

// Reverse auto-negotiation switched on while the port is out of service: the set-up it starts leaves the link
// down, and the state update at the end of that set-up must not start another one (each would end in the same
// update, until the stack runs out).
TEST_F(PrivateDiagnosticTest, ReverseAutoNegotiationWithTheLinkDownStartsOneSetUp) {
    start(eth_test::board(0x4730));
    AdapterContext* ctx = context();
    EXPECT_EQ(send_set(0xFF6B6818, {}, 32), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(send_set(0xFF6B680C, {{32, 0x80000004}}, 36), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(send_set(0xFF6B6816, {{36, 0x23000000}}), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ctx->reverse_autoneg, 0x23000000u);
    machine.advance(host::kNsPerMs);
    EXPECT_EQ(send_set(0xFF6B6819, {}, 32), NDIS_STATUS_SUCCESS);
    machine.run_until_idle();
    EXPECT_EQ(violation_lines(), std::vector<std::string>{});
    EXPECT_EQ(ctx->indicated_link_state, 4u) << "back in service, the link comes up";
    finish();
}

// The management records of a multi-function chip: the four fields of each valid record, their sum, and the data
// areas back to back.
TEST_F(PrivateDiagnosticTest, ManagementRecordsAndTheirData) {
    run_adapter();
    AdapterContext* ctx = context();
    EXPECT_EQ(query(0xFF6B6906, request(116, 84)).status, NDIS_STATUS_FAILURE) << "no records read";
    // Record 0 (area B only) and record 2 valid; record 1 not.
    UCHAR area_b0[6] = {1, 2, 3, 4, 5, 6};
    UCHAR area_a2[4] = {0xA1, 0xA2, 0xA3, 0xA4};
    UCHAR area_b2[2] = {0xB1, 0xB2};
    auto put16 = [](UCHAR* r, ULONG at, USHORT v) { r[at] = static_cast<UCHAR>(v), r[at + 1] = static_cast<UCHAR>(v >> 8); };
    std::memset(ctx->mgmt_record, 0, sizeof(ctx->mgmt_record));
    put16(ctx->mgmt_record[0], 0x16, 3);   // area A length (not mapped for record 0)
    put16(ctx->mgmt_record[0], 0x1A, 6);   // area B length
    put16(ctx->mgmt_record[0], 0x1C, 0x40);
    put16(ctx->mgmt_record[0], 0x1E, 0x80);
    put16(ctx->mgmt_record[1], 0x16, 0x100);
    put16(ctx->mgmt_record[2], 0x16, 4);
    put16(ctx->mgmt_record[2], 0x1A, 2);
    put16(ctx->mgmt_record[2], 0x1C, 0x10);
    put16(ctx->mgmt_record[2], 0x1E, 0x20);
    ctx->mgmt_records_found = 1;
    ctx->mgmt_record_valid[0] = 1;
    ctx->mgmt_record_valid[2] = 1;
    ctx->mgmt_area_b[0] = area_b0, ctx->mgmt_area_b_length[0] = 6;
    ctx->mgmt_area_a[2] = area_a2, ctx->mgmt_area_a_length[2] = 4;
    ctx->mgmt_area_b[2] = area_b2, ctx->mgmt_area_b_length[2] = 2;

    EXPECT_EQ(query(0xFF6B6906, request(115, 83)).status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(query(0xFF6B6906, request(116, 83)).status, NDIS_STATUS_INVALID_LENGTH);
    const host::OidResult records = query(0xFF6B6906, request(116, 84));
    ASSERT_EQ(records.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(records.bytes_written, 84u);
    EXPECT_EQ(get32(records.data, 32), 15u) << "3 + 6 + 4 + 2";
    const ULONG expected[12] = {3, 0x40, 6, 0x80, 0, 0, 0, 0, 4, 0x10, 2, 0x20};
    for (ULONG i = 0; i < 12; ++i) EXPECT_EQ(get32(records.data, 36 + 16 * (i / 4) + 4 * (i % 4)), expected[i]) << i;

    const host::OidResult data = query(0xFF6B6907, request(40, 8));
    ASSERT_EQ(data.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(data.bytes_written, 15u);
    const Bytes areas{0, 0, 0, 1, 2, 3, 4, 5, 6, 0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2};
    EXPECT_EQ(data.data, areas);
    // 15 bytes of data do not fit a 14-byte buffer (below the header, refused before the data are looked at).
    EXPECT_EQ(query(0xFF6B6907, request(14, 0)).status, NDIS_STATUS_FAILURE);
    ctx->mgmt_area_b[0] = ctx->mgmt_area_a[2] = ctx->mgmt_area_b[2] = nullptr;
    ctx->mgmt_area_b_length[0] = ctx->mgmt_area_a_length[2] = ctx->mgmt_area_b_length[2] = 0;
    finish();
}

// The transmit counters after frames went out, and the VM queue fields of the statistics block.
TEST_F(PrivateDiagnosticTest, TransmitCountersAndQueueStatistics) {
    run_adapter();
    AdapterContext* ctx = context();
    for (int i = 0; i < 3; ++i) adapter->send({eth_test::plain_frame(200, static_cast<UCHAR>(i))});
    machine.run_until_idle();
    const host::OidResult counters = query(0xFF6B680F, request(64, 0));
    ASSERT_EQ(counters.bytes_written, 36u);
    EXPECT_EQ(get32(counters.data, 0), 0u) << "no scatter-gather failure";
    EXPECT_EQ(get32(counters.data, 16), 3u) << "three scatter-gather callbacks";
    // One descriptor per fragment: as many as the ring's producer moved (a frame may lie in two fragments).
    EXPECT_GE(get32(counters.data, 32), 3u);
    EXPECT_EQ(get32(counters.data, 32), ctx->tx_rings[0].producer);
    EXPECT_EQ(get32(counters.data, 28), 0u) << "ring 0 never ran out of records";
    EXPECT_EQ(query(0xFF6B680F, request(40, 0)).bytes_written, 36u);
    // One received frame indicated alone: the count it saw is the base and running references, the frame, and the
    // batch added again (4).
    datapath().receive(eth_test::plain_frame(200, 9));
    machine.run_until_idle();
    const host::OidResult rings = query(0xFF6B6810, request(64, 0));
    ASSERT_EQ(rings.bytes_written, 40u);
    EXPECT_EQ(get32(rings.data, 4), 4u);

    // Queue 2 on processor 3; its chip counters at 0xA30, 0xA38 and 0xA3C.
    ctx->kw_EnablePerfmon = 1;
    VmQueue queue{};
    queue.queue_id = 2;
    queue.processor_key = 3;
    NdisAcquireSpinLock(&ctx->vmq_lock);
    ctx->vmq_active = 1;
    ctx->vmq_queues[2] = &queue;
    ctx->vmq_queue_count = 1;
    NdisReleaseSpinLock(&ctx->vmq_lock);
    nic->set_register(0xA30, 1000);
    nic->set_register(0xA38, 7);
    nic->set_register(0xA3C, 5);
    // The interrupt count: the folded 64-bit total plus the vector's count since the last fold.
    ctx->total_interrupts = 0x100000000ull;
    ctx->vector_interrupts[0] = 7;
    host::OidRequestArgs args;
    args.oid = 0xFFCAA101;
    args.buffer_length = 488;
    const host::OidResult wmi = adapter->request(args);
    ASSERT_EQ(wmi.bytes_written, 488u);
    auto get64 = [&](std::size_t at) { return get32(wmi.data, at) | (ULONG64{get32(wmi.data, at + 4)} << 32); };
    EXPECT_EQ(get32(wmi.data, 16), 3u) << "three lists walked";
    EXPECT_EQ(get64(128), 0x100000007ull);
    EXPECT_EQ(get32(wmi.data, 164), 1u);
    EXPECT_EQ(get32(wmi.data, 168), 0u) << "queue 1 does not exist";
    EXPECT_EQ(get32(wmi.data, 172), 1'000'003u);
    EXPECT_EQ(get64(232), 0u);
    EXPECT_EQ(get64(248), 12u) << "packets: 7 + 5";
    EXPECT_EQ(get64(256), 1000u) << "octets";
    // The totals grow by what the counters read next time.
    const host::OidResult again = adapter->request(args);
    EXPECT_EQ(get32(again.data, 248), 24u);
    EXPECT_EQ(get32(again.data, 256), 2000u);
    NdisAcquireSpinLock(&ctx->vmq_lock);
    ctx->vmq_queues[2] = nullptr;
    ctx->vmq_queue_count = 0;
    ctx->vmq_active = 0;
    NdisReleaseSpinLock(&ctx->vmq_lock);
    finish();
}

}  // namespace private_oid_test
