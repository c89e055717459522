// Authentication, cipher, privacy, key and PMKID OIDs on a scripted core: MIB values, bytes, refusals, key requests.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "control/pavo_mib.h"
#include "control/pavo_oid.h"
#include "control/pavo_oid6.h"
#include "core/cora.h"
#include "fake_core.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_shim.h"
#include "roles/pavo_connect.h"
#include "wireless_fixture.h"

namespace security_oids_test {

using fake_core::Answer;
using fake_core::le32;
using fake_core::le32_words;
using fake_core::Script;
using Bytes = std::vector<UCHAR>;

constexpr NDIS_OID kAuthAlgorithm = 0x0E010185;
constexpr NDIS_OID kUnicastCipher = 0x0E010187;
constexpr NDIS_OID kMulticastCipher = 0x0E010189;
constexpr NDIS_OID kUnicastPairs = 0x0E010186;
constexpr NDIS_OID kMulticastPairs = 0x0E010188;
constexpr NDIS_OID kExcludeUnencrypted = 0x0E010182;
constexpr NDIS_OID kPrivacyExemptions = 0x0E010184;
constexpr NDIS_OID kUnicastUseGroup = 0x0E01018F;
constexpr NDIS_OID kDefaultKey = 0x0E01018B;
constexpr NDIS_OID kDefaultKeyId = 0x0E01018A;
constexpr NDIS_OID kKeyMappingKey = 0x0E01018C;
constexpr NDIS_OID kPmkidList = 0x0E010280;
constexpr NDIS_OID kDesiredSsidList = 0x0E01017C;
constexpr NDIS_OID kDesiredBssidList = 0x0E01017E;
constexpr NDIS_OID kNicPowerState = 0x0D010311;
constexpr NDIS_OID kHardwarePhyState = 0x0E010190;
constexpr NDIS_OID kIbssParams = 0x0E01019B;
constexpr NDIS_OID kExcludedMacs = 0x0E01017D;
constexpr NDIS_OID kAssociationParams = 0x0E01019F;
constexpr NDIS_OID kAutoConfig = 0x0E010178;
constexpr NDIS_OID kMediaStreaming = 0x0E010193;
constexpr NDIS_OID kHiddenNetwork = 0x0E01019E;
constexpr NDIS_OID kUnreachableThreshold = 0x0E010194;

// Takes the left buffer by value and appends the right one, so buffers are built as expressions
// without changing either operand; {1, 2} + {3} gives {1, 2, 3}.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Bytes first, first + 1, and so on; the cast wraps past 0xFF, and counting(0x31, 13) gives 0x31
// through 0x3D.
Bytes counting(UCHAR first, size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<UCHAR>(first + i);
    return out;
}
// The caller must keep from + count within v, since the iterators are formed directly; slice(v, 4,
// 8) yields the two count words that follow a header.
Bytes slice(const Bytes& v, size_t from, size_t count) {
    return Bytes(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + count));
}
// The third byte carries the size argument; each test passes the size its OID's handler is given,
// such as 16 for algorithm lists and 20 for address lists.
Bytes header(UCHAR size) { return {0x80, 0x01, size, 0x00}; }
// An algorithm list as NDIS sends it.
Bytes algo_list(const std::vector<ULONG>& values) {
    // Both count words hold the entry count, and each value follows as a 32-bit little-endian
    // word, so eleven values make 4 + 8 + 44 = 56 bytes and one value makes 16.
    Bytes out = header(16) + le32_words({static_cast<ULONG>(values.size()), static_cast<ULONG>(values.size())});
    for (ULONG v : values) out = out + le32(v);
    return out;
}

// The status, the used and needed byte counts the handler reported, and the whole buffer as it
// stood after the call.
struct Outcome {
    NDIS_STATUS status;
    ULONG used;
    ULONG needed;
    Bytes data;
};

// A station port on a scripted core, its MIB at the defaults.
class SecurityOidsTest : public wireless_test::WirelessTest {
protected:
    // Members are built in declaration order, so adapter exists before core is given its pointer,
    // and host_adapter refers into ndis. The encrypt-key request is scripted to pend, so key OIDs
    // come back NDIS_STATUS_PENDING and stay outstanding until the destructor. baseline is taken
    // after all setup, so only what a test leaves behind changes the ledger count.
    SecurityOidsTest() : ndis(machine), host_adapter(ndis.add_adapter()), adapter(1), core(adapter.get()) {
        ppavo = adapter.get();
        adapter.priv(0)->operation_mode = 0;
        context.reset(new pavo_adapter_context());
        fake_core::open_as_running(ppavo, host_adapter.handle(), context.get(), core);
        EXPECT_EQ(pavo_mib_set_defaults(ppavo, 0, 1), CORA_STATUS_SUCCESS);
        EXPECT_EQ(pavo_connect_open(ppavo), CORA_STATUS_SUCCESS);
        EXPECT_EQ(pavo_connect_map_port(ppavo, 0), CORA_STATUS_SUCCESS);
        core.script(CORA_IOCTL_SEC_CFG, CORA_OID_SEC_CFG_ENCRYPT_KEY, CORA_ACT_SET, Script{Answer::pend});
        core.script(CORA_IOCTL_SEC_CFG, CORA_OID_SEC_CFG_ENABLE_SECURITY, CORA_ACT_SET, Script{});
        baseline = machine.ledger().count();
    }
    // Outstanding core requests are completed with status 0 first so the ledger can return to
    // baseline; the connection, MIB and state machine are then closed in the reverse of the order
    // they were opened.
    ~SecurityOidsTest() override {
        while (core.pending() != 0) core.complete_next(0);
        EXPECT_EQ(machine.ledger().count(), baseline);
        pavo_connect_close(ppavo);
        pavo_mib_close(ppavo);
        pavo_fsm_close(&context->op_state_fsm);
        expect_no_violations();
    }

    // Copies at most length bytes of input into a zeroed buffer and registers it as a valid range
    // only for the call; a zero length passes a null pointer. used and needed start at 0xA5A5A5A5
    // so a handler that leaves them unwritten shows it. The pending OID is cleared afterwards so
    // each request begins with none outstanding.
    Outcome request(bool is_set, NDIS_OID oid, ULONG length, const Bytes& input = {}) {
        Bytes buffer(length, 0);
        if (!input.empty() && length != 0) std::memcpy(buffer.data(), input.data(), input.size() < length ? input.size() : length);
        if (length != 0) machine.add_valid_range(buffer.data(), length);
        Outcome out{NDIS_STATUS_FAILURE, 0xA5A5A5A5, 0xA5A5A5A5, {}};
        PVOID pbuffer = length != 0 ? buffer.data() : nullptr;
        out.status = is_set ? set_information_handler(ppavo, 0, oid, pbuffer, length, &out.used, &out.needed)
                            : query_information_handler(ppavo, 0, oid, pbuffer, length, &out.used, &out.needed);
        pavo_clear_pending_oid(ppavo);
        if (length != 0) machine.remove_valid_range(buffer.data());
        out.data = buffer;
        return out;
    }
    // A query hands over a zeroed buffer of the given length; a set uses the input's own size as
    // its length.
    Outcome query(NDIS_OID oid, ULONG length) { return request(false, oid, length); }
    Outcome set(NDIS_OID oid, const Bytes& input) { return request(true, oid, static_cast<ULONG>(input.size()), input); }
    // The key records the core received, as issued (sub-command first).
    std::vector<Bytes> keys() const {
        std::vector<Bytes> out;
        for (const auto& s : core.seen())
            if (s.req_id == CORA_IOCTL_SEC_CFG && s.sub_command == CORA_OID_SEC_CFG_ENCRYPT_KEY) out.push_back(s.payload);
        return out;
    }

    // host_adapter is a reference into ndis and must stay declared after it; context is owned here
    // and its state machine is closed in the destructor.
    host::NdisHost ndis;
    host::Adapter& host_adapter;
    fake_core::TestAdapter adapter;
    fake_core::FakeCore core;
    pavo_adapter* ppavo = nullptr;
    std::unique_ptr<pavo_adapter_context> context;
    std::size_t baseline = 0;
};

TEST_F(SecurityOidsTest, AlgorithmListsAreBoundedTranslatedAndReadBack) {
    // 11 authentication algorithms are taken, 12 refused; the list reads back in NDIS values.
    const std::vector<ULONG> eleven = {1, 2, 3, 4, 6, 7, 1, 2, 3, 4, 6};
    // Values may repeat; only the number of entries is bounded here.
    EXPECT_EQ(set(kAuthAlgorithm, algo_list(eleven)).status, NDIS_STATUS_SUCCESS);
    std::vector<ULONG> twelve = eleven;
    twelve.push_back(7);
    EXPECT_EQ(set(kAuthAlgorithm, algo_list(twelve)).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(set(kAuthAlgorithm, algo_list({})).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(set(kAuthAlgorithm, algo_list({5})).status, NDIS_STATUS_NOT_SUPPORTED);  // 5 has no MIB value
    // 12 bytes of header and counts plus eleven 4-byte entries is 56 bytes, exactly the list set
    // above.
    const Outcome auth = query(kAuthAlgorithm, 12 + 4 * 11);
    EXPECT_EQ(auth.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(auth.data, algo_list(eleven));
    // Too small for the list: number 0, total 11, the size it needs.
    const Outcome short_auth = query(kAuthAlgorithm, 12 + 4 * 10);
    EXPECT_EQ(short_auth.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(short_auth.needed, 56u);
    // Offsets 4 to 11 hold the two count words: none written, eleven in total.
    EXPECT_EQ(slice(short_auth.data, 4, 8), le32_words({0, 11}));

    // Ten unicast ciphers are taken, eleven refused; a new authentication list puts CCMP back.
    const std::vector<ULONG> ten = {4, 2, 1, 5, 0x101, 4, 2, 1, 5, 0x101};
    // A 52-byte query, 12 + 4 × 10, reads back the ten entries in the order they were set.
    EXPECT_EQ(set(kUnicastCipher, algo_list(ten)).status, NDIS_STATUS_SUCCESS);
    std::vector<ULONG> eleven_ciphers = ten;
    eleven_ciphers.push_back(4);
    EXPECT_EQ(set(kUnicastCipher, algo_list(eleven_ciphers)).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(set(kMulticastCipher, algo_list({2})).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query(kUnicastCipher, 52).data, algo_list(ten));
    EXPECT_EQ(query(kMulticastCipher, 16).data, algo_list({2}));
    // A 16-byte query, 12 + 4, holds exactly one entry, and both cipher lists then read back {4}.
    EXPECT_EQ(set(kAuthAlgorithm, algo_list({7})).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query(kUnicastCipher, 16).data, algo_list({4}));
    EXPECT_EQ(query(kMulticastCipher, 16).data, algo_list({4}));
}

TEST_F(SecurityOidsTest, AWepUnicastCipherAsksTheCoreForWepSecurity) {
    // Two cipher sets are made, but only one enable-security request is expected, which the loops
    // below count and inspect.
    EXPECT_EQ(set(kUnicastCipher, algo_list({5})).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(set(kUnicastCipher, algo_list({4})).status, NDIS_STATUS_SUCCESS);
    size_t asked = 0;
    for (const auto& s : core.seen()) asked += s.sub_command == CORA_OID_SEC_CFG_ENABLE_SECURITY ? 1 : 0;
    ASSERT_EQ(asked, 1u);
    for (const auto& s : core.seen()) {
        if (s.sub_command == CORA_OID_SEC_CFG_ENABLE_SECURITY) {
            // The second 32-bit word of the request payload is 2.
            EXPECT_EQ(slice(s.payload, 4, 4), le32(2));
        }
    }
}

TEST_F(SecurityOidsTest, SupportedPairsFollowTheDesiredBssType) {
    // 12 + 8 × 22 = 188 bytes: the header carries size 20 and both counts are 22, each pair being
    // two 32-bit words.
    const Outcome unicast = query(kUnicastPairs, 12 + 8 * 22);
    EXPECT_EQ(unicast.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(slice(unicast.data, 0, 12), header(20) + le32_words({22, 22}));
    // The first two pairs are (1, 0) and (1, 1).
    EXPECT_EQ(slice(unicast.data, 12, 16), le32_words({1, 0, 1, 1}));
    EXPECT_EQ(slice(unicast.data, 12 + 8 * 21, 8), le32_words({0x8000000A, 0x8000000A}));
    // One byte short of 188 gives overflow with needed set to the full 188.
    const Outcome short_unicast = query(kUnicastPairs, 187);
    EXPECT_EQ(short_unicast.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(short_unicast.needed, 188u);
    // Eighteen multicast pairs fill 12 + 144 bytes; the last pair matches the unicast list's last.
    const Outcome multicast = query(kMulticastPairs, 12 + 8 * 18);
    EXPECT_EQ(slice(multicast.data, 4, 8), le32_words({18, 18}));
    EXPECT_EQ(slice(multicast.data, 12 + 8 * 17, 8), le32_words({0x8000000A, 0x8000000A}));
    // With the desired BSS type changed to 2 in the MIB, the unicast list shrinks to eight pairs
    // ending in (7, 4).
    ASSERT_EQ(MIB::set_dot11_desired_bss_type(ppavo, 2, 0), CORA_STATUS_SUCCESS);
    const Outcome adhoc = query(kUnicastPairs, 12 + 8 * 8);
    EXPECT_EQ(slice(adhoc.data, 4, 8), le32_words({8, 8}));
    EXPECT_EQ(slice(adhoc.data, 12 + 8 * 7, 8), le32_words({7, 4}));
}

TEST_F(SecurityOidsTest, ByteSettingsAndThePrivacyExemptionListKeepToTheirMibRecords) {
    // These settings are one byte each, so a 1-byte query reads the value back.
    EXPECT_EQ(set(kExcludeUnencrypted, {1}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query(kExcludeUnencrypted, 1).data, Bytes{1});
    EXPECT_EQ(set(kUnicastUseGroup, {0}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query(kUnicastUseGroup, 1).data, Bytes{0});

    // One exemption: EAPOL (0x888E), exempt always, unicast.
    const Bytes one = header(20) + le32_words({1, 1}) + Bytes{0x88, 0x8E, 1, 0, 1, 0};
    // 12 bytes of header and counts plus one 6-byte entry is the 18-byte read below.
    EXPECT_EQ(set(kPrivacyExemptions, one).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query(kPrivacyExemptions, 18).data, one);
    const Bytes two = header(20) + le32_words({2, 2}) + Bytes{0x88, 0x8E, 1, 0, 1, 0, 0x88, 0xC7, 2, 0, 3, 0};
    // A second entry is refused by length, and the read that follows shows the stored single entry
    // is unchanged.
    EXPECT_EQ(set(kPrivacyExemptions, two).status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(query(kPrivacyExemptions, 18).data, one);
    // An action without a meaning (3) is refused; the stored entry stays.
    const Bytes odd = header(20) + le32_words({1, 1}) + Bytes{0x88, 0x8E, 3, 0, 1, 0};
    EXPECT_EQ(set(kPrivacyExemptions, odd).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(query(kPrivacyExemptions, 18).data, one);
    // A zero-count list is taken and its counts read back as 0 and 0.
    const Bytes none = header(20) + le32_words({0, 0});
    EXPECT_EQ(set(kPrivacyExemptions, none).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(slice(query(kPrivacyExemptions, 18).data, 4, 8), le32_words({0, 0}));
}

// A default key value of the NDIS buffer: index, cipher, MAC, delete, static, length, data.
Bytes default_key(ULONG index, ULONG cipher, bool remove, const Bytes& data, USHORT length) {
    // Layout: 4-byte header, index, cipher, 6 zero MAC bytes, then delete flag, static byte and
    // length; length is written in its low byte only, so callers keep it below 256. The data
    // follows at offset 22.
    Bytes out = header(24) + le32(index) + le32(cipher) + Bytes{0, 0, 0, 0, 0, 0} +
                Bytes{static_cast<UCHAR>(remove ? 1 : 0), 0, static_cast<UCHAR>(length), 0};
    return out + data;
}

TEST_F(SecurityOidsTest, DefaultKeysReachTheCoreAsKeyRecords) {
    const Bytes wep = counting(0x31, 13);
    // Index 2, cipher 5, a 13-byte key; the scripted core holds the request, hence pending.
    const Outcome added = set(kDefaultKey, default_key(2, 5, false, wep, 13));
    EXPECT_EQ(added.status, NDIS_STATUS_PENDING);
    ASSERT_EQ(keys().size(), 1u);
    // Remove 0, index 2, a WEP key made current, 13 bytes, then the broadcast address and a group key.
    const Bytes rec = keys()[0];
    // Record words after the 4-byte sub-command: remove 0, index 2, 1, length 13.
    EXPECT_EQ(slice(rec, 4, 16), le32_words({0, 2, 1, 13}));
    EXPECT_EQ(slice(rec, 20, 13), wep);
    EXPECT_EQ(slice(rec, 52, 6), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // The word at offset 80 is 1 here; a key-mapping record below has 0 there.
    EXPECT_EQ(slice(rec, 80, 4), le32(1));
    pavo_default_key saved{};
    // Besides the core request, the port keeps the key, readable by index.
    ASSERT_EQ(pavo_connect_get_default_key(ppavo, 0, &saved, 2), CORA_STATUS_SUCCESS);
    EXPECT_EQ(saved.key_length, 13u);
    EXPECT_EQ(Bytes(saved.key, saved.key + 13), wep);

    // A WEP40 key of 13 bytes is refused before anything reaches the core, with the key routine's assertion.
    start_tracing();
    // Cipher 1 with 13 key bytes fails, and the trace must carry the key routine's assertion text.
    EXPECT_EQ(set(kDefaultKey, default_key(0, 1, false, wep, 13)).status, NDIS_STATUS_FAILURE);
    EXPECT_TRUE(wireless_test::any_line_contains(wireless_test::take_trace_lines(),
                                                 "!!! PASSERT !!! ( PAVO_WEP40_KEY_SIZE == key_info_len )"));
    // A CCMP group key: the 16 key bytes from data offset 12; a CCMP length past its data is refused.
    const Bytes ccmp = Bytes{1, 2, 3, 4, 5, 6, 0, 0} + le32(16) + counting(0xA0, 16);
    // Data is 8 counter bytes, a 32-bit length of 16 and the 16 key bytes, 28 in all; the record
    // says index 1, word 0 and length 16.
    EXPECT_EQ(set(kDefaultKey, default_key(1, 4, false, ccmp, 28)).status, NDIS_STATUS_PENDING);
    ASSERT_EQ(keys().size(), 2u);
    EXPECT_EQ(slice(keys()[1], 4, 16), le32_words({0, 1, 0, 16}));
    EXPECT_EQ(slice(keys()[1], 20, 16), counting(0xA0, 16));
    // The trace shows the packet number and the length, never the key.
    for (const std::string& line : wireless_test::take_trace_lines()) {
        EXPECT_EQ(line.find("a0-a1"), std::string::npos) << line;
        EXPECT_EQ(line.find("a0 a1"), std::string::npos) << line;
    }
    const Bytes long_ccmp = Bytes{1, 2, 3, 4, 5, 6, 0, 0} + le32(17) + counting(0xA0, 17);
    // The inner length 17 is one past the 16 a CCMP key may hold, so the request fails.
    EXPECT_EQ(set(kDefaultKey, default_key(1, 4, false, long_ccmp, 29)).status, NDIS_STATUS_FAILURE);
    // A CCMP buffer without its 28 data bytes.
    EXPECT_EQ(set(kDefaultKey, default_key(1, 4, false, slice(ccmp, 0, 27), 28)).status, NDIS_STATUS_FAILURE);
    // Deleting a WEP key clears the port's stored default key of that index.
    EXPECT_EQ(set(kDefaultKey, default_key(2, 5, true, {}, 13)).status, NDIS_STATUS_PENDING);
    ASSERT_EQ(keys().size(), 3u);
    EXPECT_EQ(slice(keys()[2], 4, 16), le32_words({1, 2, 1, 13}));
    ASSERT_EQ(pavo_connect_get_default_key(ppavo, 0, &saved, 2), CORA_STATUS_SUCCESS);
    EXPECT_EQ(saved.key_length, 0u);
    // Only four default keys exist.
    EXPECT_EQ(set(kDefaultKey, default_key(4, 5, false, wep, 13)).status, NDIS_STATUS_INVALID_DATA);
    // The refused index sends no record, so three remain.
    EXPECT_EQ(keys().size(), 3u);
}

TEST_F(SecurityOidsTest, AKeyMappingTkipKeySwapsItsMicHalvesAndMarksThePeer) {
    const Bytes peer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    // Counter, TKIP length 16, MIC length 16, key 16 bytes, MIC keys 32-39 (receive) and 40-47 (transmit).
    const Bytes data = Bytes{9, 8, 7, 6, 5, 4, 0, 0} + le32(16) + le32(16) + counting(0x10, 16) + counting(0x20, 8) +
                       counting(0x30, 8);
    // Offsets: header 0, two zero words 4, peer 12, two pad bytes 18, words 2 and 0 at 20 and 24,
    // delete/static/length at 28, data from 32.
    const Bytes mapping = header(16) + le32_words({0, 0}) + peer + Bytes{0, 0} + le32(2) + le32(0) +
                          Bytes{0, 0, 48, 0} + data;
    EXPECT_EQ(set(kKeyMappingKey, mapping).status, NDIS_STATUS_PENDING);
    ASSERT_EQ(keys().size(), 1u);
    const Bytes rec = keys()[0];
    // Index word 0x40000000 and length 32 for the 16-byte key plus both 8-byte MIC keys.
    EXPECT_EQ(slice(rec, 4, 16), le32_words({0, 0x40000000, 0, 32}));
    // The transmit MIC half (0x30…) comes before the receive half (0x20…) in the record, the
    // reverse of the input.
    EXPECT_EQ(slice(rec, 20, 32), counting(0x10, 16) + counting(0x30, 8) + counting(0x20, 8));
    EXPECT_EQ(slice(rec, 52, 6), peer);
    // The peer address replaces broadcast, and offset 80 holds 0 rather than the 1 a default key
    // gets.
    EXPECT_EQ(slice(rec, 80, 4), le32(0));
    UCHAR state = 0;
    ASSERT_EQ(pavo_connect_get_key_state(ppavo, 0, &state), CORA_STATUS_SUCCESS);
    EXPECT_EQ(state, 1);
    // Deleting it names its length and clears the key state.
    const Bytes removal = header(16) + le32_words({0, 0}) + peer + Bytes{0, 0} + le32(2) + le32(0) + Bytes{1, 0, 0, 0};
    EXPECT_EQ(set(kKeyMappingKey, removal).status, NDIS_STATUS_PENDING);
    ASSERT_EQ(keys().size(), 2u);
    EXPECT_EQ(slice(keys()[1], 4, 16), le32_words({1, 0x40000000, 0, 32}));
    ASSERT_EQ(pavo_connect_get_key_state(ppavo, 0, &state), CORA_STATUS_SUCCESS);
    EXPECT_EQ(state, 0);
    // MIC keys of another length than 16 are refused.
    Bytes short_mic = mapping;
    // Data offset 12 is the low byte of the MIC length, after 8 counter bytes and the 4-byte key
    // length.
    short_mic[32 + 12] = 8;
    EXPECT_EQ(set(kKeyMappingKey, short_mic).status, NDIS_STATUS_FAILURE);
    // A TKIP buffer short of its 48 data bytes never reaches the core.
    EXPECT_EQ(set(kKeyMappingKey, slice(mapping, 0, mapping.size() - 1)).status, NDIS_STATUS_FAILURE);
    // Neither the short-MIC nor the truncated buffer produced a key record.
    EXPECT_EQ(keys().size(), 2u);
}

TEST_F(SecurityOidsTest, TheDefaultKeyIndexAndThePmkidListAreBounded) {
    // Index 4 is refused and the earlier 3 still reads back.
    EXPECT_EQ(set(kDefaultKeyId, le32(3)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query(kDefaultKeyId, 4).data, le32(3));
    EXPECT_EQ(set(kDefaultKeyId, le32(4)).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(query(kDefaultKeyId, 4).data, le32(3));

    // Each entry is 28 bytes: a BSSID ending in last, 16 PMKID bytes from 0x50 + last, 2 pad bytes
    // and a zero word.
    auto entry = [](UCHAR last) {
        return Bytes{0x00, 0x11, 0x22, 0x33, 0x44, last} + counting(static_cast<UCHAR>(0x50 + last), 16) + Bytes{0, 0} + le32(0);
    };
    // 12 + 2 × 28 = 68 bytes, matching the query length below.
    Bytes list = header(40) + le32_words({2, 2}) + entry(1) + entry(2);
    EXPECT_EQ(set(kPmkidList, list).status, NDIS_STATUS_SUCCESS);  // the broadcast desired BSSID keeps every entry
    const Outcome read = query(kPmkidList, 12 + 56);
    EXPECT_EQ(read.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(read.data, list);
    // A 12-byte buffer holds no entries, so it reports 0 written of 2.
    const Outcome short_read = query(kPmkidList, 12);
    EXPECT_EQ(short_read.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(slice(short_read.data, 4, 8), le32_words({0, 2}));

    // Nine entries, 12 + 9 × 28 = 264 bytes, are refused as data.
    Bytes nine = header(40) + le32_words({9, 9});
    for (UCHAR i = 0; i < 9; ++i) nine = nine + entry(i);
    EXPECT_EQ(set(kPmkidList, nine).status, NDIS_STATUS_INVALID_DATA);
    // A list whose BSSIDs are all outside the desired list is refused.
    pavo_mib_mac_list desired{2, {}};
    desired.addresses[0][5] = 7;
    desired.addresses[1][5] = 8;
    ASSERT_EQ(MIB::set_dot11_desired_bssid_list(ppavo, desired, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(set(kPmkidList, list).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(query(kPmkidList, 12 + 56).data, list);
    // A count the buffer does not carry.
    EXPECT_EQ(set(kPmkidList, slice(list, 0, list.size() - 1)).status, NDIS_STATUS_BUFFER_OVERFLOW);
}

TEST_F(SecurityOidsTest, DesiredListsAreBoundedAndReadBack) {
    // One SSID record of 36 bytes: length, then 32 bytes.
    Bytes record = le32(4) + Bytes{'h', 'o', 'm', 'e'};
    record.resize(36, 0);
    const Bytes one = header(48) + le32_words({1, 1}) + record;
    EXPECT_EQ(set(kDesiredSsidList, one).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query(kDesiredSsidList, 48).data, one);
    const Outcome short_ssids = query(kDesiredSsidList, 47);
    EXPECT_EQ(short_ssids.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(short_ssids.needed, 48u);
    EXPECT_EQ(slice(short_ssids.data, 4, 8), le32_words({0, 1}));
    // Two records, 84 bytes, are refused by length; a zero count with a record is refused as data.
    EXPECT_EQ(set(kDesiredSsidList, header(48) + le32_words({2, 2}) + record + record).status,
              NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(set(kDesiredSsidList, header(48) + le32_words({0, 0}) + record).status, NDIS_STATUS_INVALID_DATA);
    // An SSID length beyond the 32 bytes of its record is refused; the stored list stays.
    Bytes long_record = record;
    long_record[0] = 33;
    EXPECT_EQ(set(kDesiredSsidList, header(48) + le32_words({1, 1}) + long_record).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(query(kDesiredSsidList, 48).data, one);

    const Bytes broadcast = header(20) + le32_words({1, 1}) + Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The broadcast address alone is taken, but paired with another address it is refused.
    EXPECT_EQ(set(kDesiredBssidList, broadcast).status, NDIS_STATUS_SUCCESS);
    const Bytes two = header(20) + le32_words({2, 2}) + Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 2, 3, 4, 5};
    EXPECT_EQ(set(kDesiredBssidList, two).status, NDIS_STATUS_INVALID_DATA);
    const Bytes four = header(20) + le32_words({4, 4}) + Bytes{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 6, 0, 1, 2, 3, 4, 7,
                                                               0, 1, 2, 3, 4, 8};
    // Four addresses fill 12 + 24 = 36 bytes and read back whole; five are refused by length.
    EXPECT_EQ(set(kDesiredBssidList, four).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query(kDesiredBssidList, 36).data, four);
    // Bytes 12 to 35 of four are its four addresses, to which a fifth is added.
    Bytes five = header(20) + le32_words({5, 5}) + slice(four, 12, 24) + Bytes{0, 1, 2, 3, 4, 9};
    EXPECT_EQ(set(kDesiredBssidList, five).status, NDIS_STATUS_INVALID_LENGTH);
    const Bytes none = header(20) + le32_words({0, 0});
    // An empty list is taken, and a 12-byte query reads back just its header and zero counts.
    EXPECT_EQ(set(kDesiredBssidList, none).status, NDIS_STATUS_SUCCESS);
    const Outcome empty = query(kDesiredBssidList, 12);
    EXPECT_EQ(empty.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(empty.data, none);

    // Excluded addresses: at most four, the broadcast address alone; the list reads back.
    const Bytes excluded = header(20) + le32_words({2, 2}) + Bytes{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 6};
    // Two addresses fill 24 bytes; a 23-byte query reports 0 written of 2.
    EXPECT_EQ(set(kExcludedMacs, excluded).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query(kExcludedMacs, 24).data, excluded);
    const Outcome short_excluded = query(kExcludedMacs, 23);
    EXPECT_EQ(short_excluded.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(slice(short_excluded.data, 4, 8), le32_words({0, 2}));
    // Five addresses (30 bytes) are refused by length, and the broadcast address beside another as
    // data.
    EXPECT_EQ(set(kExcludedMacs, header(20) + le32_words({5, 5}) + Bytes(30, 1)).status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(set(kExcludedMacs, header(20) + le32_words({2, 2}) + Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF} +
                                     Bytes{0, 1, 2, 3, 4, 5})
                  .status,
              NDIS_STATUS_INVALID_DATA);
    // Counts of three with only 12 address bytes report overflow, and the stored pair stays.
    EXPECT_EQ(set(kExcludedMacs, header(20) + le32_words({3, 3}) + Bytes(12, 1)).status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(query(kExcludedMacs, 24).data, excluded);

    // The radio states read as one byte each.
    ASSERT_EQ(MIB::set_dot11_sw_phy_state(ppavo, 1, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(query(kNicPowerState, 1).data, Bytes{1});
    ASSERT_EQ(MIB::set_dot11_hardware_phy_state(ppavo, 0, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(query(kHardwarePhyState, 1).data, Bytes{0});
}

TEST_F(SecurityOidsTest, StationAndAdHocParametersKeepToTheirMibAttributes) {
    EXPECT_EQ(set(kMediaStreaming, {1}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query(kMediaStreaming, 1).data, Bytes{1});
    // The hidden-network value is checked through the MIB getter rather than a query.
    EXPECT_EQ(set(kHiddenNetwork, {1}).status, NDIS_STATUS_SUCCESS);
    UCHAR hidden = 0;  // the query row answers only before the adapter is operational
    ASSERT_EQ(MIB::get_dot11_hidden_network_enabled(ppavo, &hidden, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(hidden, 1);
    // A 32-bit threshold of 2000 reads back as the same little-endian word.
    EXPECT_EQ(set(kUnreachableThreshold, le32(2000)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query(kUnreachableThreshold, 4).data, le32(2000));

    // IBSS parameters: join-only, then 5 element bytes placed at offset 20 of the set buffer.
    const Bytes ies = {0xDD, 0x03, 0x00, 0x10, 0x18};
    // The fixed part is header, join flag, offset, length and 4 zero bytes, 20 in all, so offset
    // 20 points at the 5 element bytes.
    const Bytes params = header(16) + Bytes{1, 0, 0, 0} + le32(20) + le32(5) + Bytes{0, 0, 0, 0} + ies;
    EXPECT_EQ(set(kIbssParams, params).status, NDIS_STATUS_SUCCESS);
    const Outcome read = query(kIbssParams, 21);
    EXPECT_EQ(read.status, NDIS_STATUS_SUCCESS);
    // The read-back places the elements right after a 16-byte fixed part and rewrites the offset
    // to 16: 16 + 5 = 21 bytes.
    EXPECT_EQ(read.data, (header(16) + Bytes{1, 0, 0, 0} + le32(16) + le32(5) + ies));
    const Outcome short_read = query(kIbssParams, 20);
    EXPECT_EQ(short_read.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(short_read.needed, 21u);
    // Elements said to run past the buffer, or an offset that wraps, are refused and the stored ones stay.
    Bytes past = params;
    // Offset 12 is the element length: 6 from offset 20 runs one byte past the 25-byte buffer.
    past[12] = 6;
    EXPECT_EQ(set(kIbssParams, past).status, NDIS_STATUS_FAILURE);
    // 0xFFFFFFF0 + 0x20 passes 2^32 and wraps to 0x10, inside the buffer, yet the set is refused.
    Bytes wrapping = header(16) + Bytes{0, 0, 0, 0} + le32(0xFFFFFFF0) + le32(0x20) + Bytes{0, 0, 0, 0};
    EXPECT_EQ(set(kIbssParams, wrapping).status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(query(kIbssParams, 21).data, read.data);
    // Without elements they are cleared.
    EXPECT_EQ(set(kIbssParams, header(16) + Bytes{0, 0, 0, 0} + le32(0) + le32(0)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query(kIbssParams, 16).data, (header(16) + Bytes{0, 0, 0, 0} + le32(0) + le32(0)));
}

// --- the security elements of an association attempt ------------------------------------------------------------

class SecurityIesTest : public SecurityOidsTest {
protected:
    // Generic-IE sets are answered with an empty script; the connection record is infrastructure
    // (type 1) with a fixed BSSID, and the candidate starts zeroed.
    SecurityIesTest() {
        core.script(CORA_IOCTL_MISC_CFG, CORA_OID_MISC_GEN_IE, CORA_ACT_SET, Script{});
        record = std::make_unique<pavo_connection_context>();
        record->bss_type = 1;
        const Bytes bssid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
        std::memcpy(record->ssid_bssid.bssid, bssid.data(), 6);
        candidate = std::make_unique<pavo_bss_candidate>();
    }
    // Copies an element into the candidate's core fields at a byte offset; these tests put WPA at
    // 0, RSN at 256 and WAPI at 768.
    void network(size_t field, const Bytes& element) {
        std::memcpy(candidate->core_fields + field, element.data(), element.size());
    }
    // The elements handed to the core as generic IEs.
    std::vector<Bytes> sent_ies() const {
        std::vector<Bytes> out;
        for (const auto& s : core.seen()) {
            if (s.sub_command != CORA_OID_MISC_GEN_IE) continue;
            // Each generic-IE request carries the element length at payload offset 12 and the
            // element from offset 16.
            const ULONG length = fake_core::read_le32(s.payload, 12);
            out.push_back(slice(s.payload, 16, length));
        }
        return out;
    }
    // Runs the element setup for port 0's private data against the candidate and connection
    // record.
    cora_status setup() { return pavo_connect_setup_security_ies(adapter.priv(0), candidate.get(), record.get()); }

    std::unique_ptr<pavo_connection_context> record;
    std::unique_ptr<pavo_bss_candidate> candidate;
};

// RSN element of a network: group suite, pairwise suites, AKM suites, capabilities.
Bytes rsn_element(UCHAR group, std::vector<UCHAR> pairwise, std::vector<UCHAR> akms, USHORT caps) {
    // Version 1, then the group suite under OUI 00-0F-AC, then the pairwise count, whose low byte
    // alone is written.
    Bytes body = {1, 0, 0x00, 0x0F, 0xAC, group, static_cast<UCHAR>(pairwise.size()), 0};
    for (UCHAR p : pairwise) body = body + Bytes{0x00, 0x0F, 0xAC, p};
    body = body + Bytes{static_cast<UCHAR>(akms.size()), 0};
    for (UCHAR a : akms) body = body + Bytes{0x00, 0x0F, 0xAC, a};
    body = body + Bytes{static_cast<UCHAR>(caps), static_cast<UCHAR>(caps >> 8)};
    // Tag 48 and the body length lead; rsn_element(4, {4}, {2}, 0) has a 20-byte body, 22 bytes in
    // all.
    return Bytes{48, static_cast<UCHAR>(body.size())} + body;
}

TEST_F(SecurityIesTest, AnRsnElementFollowsTheProfileThePmkidCacheAndProtectedManagementFrames) {
    struct Case {
        const char* name;
        ULONG auth_algo;
        Bytes network;
        bool cached;
        Bytes expected;
        ULONG auth_after;
        UCHAR mfp;
    };
    // The cached case expects these 16 bytes appended after a PMKID count of 1, making length 38.
    const Bytes pmkid = counting(0x70, 16);
    const Bytes psk_body = {1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2, 0x28, 0};
    // Protected cases expect capabilities 0xA8, the 0x28 of plain cases plus 0x80, a zero PMKID
    // count and a trailing 00-0F-AC-6 suite: 20 + 2 + 4 = 26.
    const Case cases[] = {
        {"WPA2-PSK with a CCMP network: length 20, capabilities 0x0028", 6, rsn_element(4, {4}, {2}, 0), false,
         Bytes{48, 20} + psk_body, 6, 0},
        {"RSNA whose network is in the PMKID cache: length 38", 5, rsn_element(4, {4}, {1}, 0), true,
         Bytes{48, 38, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 1, 0x28, 0, 1, 0} +
             pmkid,
         5, 0},
        {"a PSK network protecting management frames: SHA-256 PSK adopted, length 26", 6,
         rsn_element(4, {4}, {6}, 0x0080), false,
         Bytes{48, 26, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 6, 0xA8, 0, 0, 0,
               0x00, 0x0F, 0xAC, 6},
         10, 1},
        {"two pairwise suites: the capabilities are found behind both", 6, rsn_element(2, {2, 4}, {6}, 0x0080), false,
         Bytes{48, 26, 1, 0, 0x00, 0x0F, 0xAC, 2, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 6, 0xA8, 0, 0, 0,
               0x00, 0x0F, 0xAC, 6},
         10, 1},
        {"two pairwise suites without protection: nothing adopted", 6, rsn_element(4, {2, 4}, {2}, 0x0000), false,
         Bytes{48, 20} + psk_body, 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The generic-IE request is scripted again for every case before the request count is
        // taken.
        core.script(CORA_IOCTL_MISC_CFG, CORA_OID_MISC_GEN_IE, CORA_ACT_SET, Script{});
        const size_t before = sent_ies().size();
        // The profile fields are reset each pass because setup may rewrite auth_algo, as the
        // protected cases expect.
        record->security_mode = 32;
        record->auth_algo = c.auth_algo;
        record->unicast_cipher = 5;
        record->multicast_cipher = 0;
        std::memset(candidate->core_fields, 0, sizeof candidate->core_fields);
        network(256, c.network);
        pavo_mib_pmkid_list cache{};
        if (c.cached) {
            // Cache layout: entry count at byte 0, BSSID at 4, PMKID at 10; uncached cases store
            // an all-empty list.
            cache.bytes[0] = 1;
            std::memcpy(cache.bytes + 4, record->ssid_bssid.bssid, 6);
            std::memcpy(cache.bytes + 10, pmkid.data(), 16);
        }
        ASSERT_EQ(MIB::set_dot11_pmkid_list(ppavo, cache, 0), CORA_STATUS_SUCCESS);
        EXPECT_EQ(setup(), CORA_STATUS_SUCCESS);
        ASSERT_EQ(sent_ies().size(), before + 1);
        EXPECT_EQ(sent_ies().back(), c.expected);
        EXPECT_EQ(record->auth_algo, c.auth_after);
        EXPECT_EQ(record->peer_mfp_capable, c.mfp);
    }
}

TEST_F(SecurityIesTest, WpaAndWapiElementsAndTheRefusalsOfMalformedOnes) {
    // A CCKM profile against a network with only a WPA element: the key management OUI is 00-40-96.
    const Bytes wpa = {221, 22, 0x00, 0x50, 0xF2, 1, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, 2,
                       1, 0, 0x00, 0x50, 0xF2, 2};
    record->security_mode = 64;
    record->auth_algo = 8;
    record->unicast_cipher = 4;
    // A 24-byte WPA element: OUI 00-50-F2 type 1, a group suite, one pairwise suite and one
    // key-management suite.
    network(0, wpa);
    EXPECT_EQ(setup(), CORA_STATUS_SUCCESS);
    ASSERT_EQ(sent_ies().size(), 1u);
    // Only the last four bytes change, to 00-40-96 and 0, and the record's multicast cipher
    // becomes 4.
    EXPECT_EQ(sent_ies()[0], (Bytes{221, 22, 0x00, 0x50, 0xF2, 1, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, 2,
                                    1, 0, 0x00, 0x40, 0x96, 0}));
    EXPECT_EQ(record->multicast_cipher, 4u);

    // A WPA element of length 21 is refused and nothing is sent.
    Bytes short_wpa = wpa;
    // Declaring 21 bytes leaves the element short of its suites, so setup fails and the sent count
    // stays 1.
    short_wpa[1] = 21;
    network(0, short_wpa);
    EXPECT_EQ(setup(), CORA_STATUS_INVAL);
    EXPECT_EQ(sent_ies().size(), 1u);

    // A WAPI element of length 20 goes out with length 22.
    std::memset(candidate->core_fields, 0, sizeof candidate->core_fields);
    // The sent element grows from 20 to 22 bytes by two zero bytes at its end.
    Bytes wapi = Bytes{68, 20} + counting(1, 20);
    network(768, wapi);
    record->security_mode = 128;
    EXPECT_EQ(setup(), CORA_STATUS_SUCCESS);
    ASSERT_EQ(sent_ies().size(), 2u);
    EXPECT_EQ(sent_ies()[1], (Bytes{68, 22} + counting(1, 20) + Bytes{0, 0}));

    // An RSN element too short for its fixed fields is refused.
    std::memset(candidate->core_fields, 0, sizeof candidate->core_fields);
    // A declared length of 19 is one short of the 20 a single-suite RSN body needs, so nothing is
    // sent.
    network(256, Bytes{48, 19, 1, 0, 0x00, 0x0F, 0xAC, 4} + Bytes(15, 0));
    record->security_mode = 32;
    record->auth_algo = 6;
    EXPECT_EQ(setup(), CORA_STATUS_INVAL);
    EXPECT_EQ(sent_ies().size(), 2u);
}

// --- connection and association start and completion indications ------------------------------------------------

TEST_F(SecurityOidsTest, ConnectionAndAssociationIndicationsCarryTheirTargetAndStatus) {
    // The port's own connection record is changed below to switch the indication between BSS
    // types.
    pavo_connection_context* record = nullptr;
    ASSERT_EQ(pavo_connect_get_context(ppavo, 0, &record), CORA_STATUS_SUCCESS);
    pavo_ssid_bssid target{};
    target.ssid_len = 4;
    std::memcpy(target.ssid, "cell", 4);
    const Bytes bssid = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(target.bssid, bssid.data(), 6);
    // The 36-byte SSID field is the length word then 32 bytes, matching the indication layout.
    Bytes ssid_field = le32(4) + Bytes{'c', 'e', 'l', 'l'};
    ssid_field.resize(36, 0);
    const auto& statuses = host_adapter.status_indications();

    // Infrastructure: no ad hoc fields.
    record->bss_type = 1;
    ASSERT_EQ(pavo_ndis_indicate_connect_start(ppavo, 0, &target), CORA_STATUS_SUCCESS);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses.back().code, 0x40030004u);
    // 4 header + 4 type + 44 zeros = 52; infrastructure leaves the BSSID and SSID fields zeroed.
    EXPECT_EQ(statuses.back().buffer, (header(52) + le32(1) + Bytes(44, 0)));
    // Independent: the target's BSSID and SSID.
    record->bss_type = 2;
    ASSERT_EQ(pavo_ndis_indicate_connect_start(ppavo, 0, &target), CORA_STATUS_SUCCESS);
    // Type 2, BSSID, 2 pad bytes and the 36-byte SSID field make the same 52 bytes.
    EXPECT_EQ(statuses.back().buffer, (header(52) + le32(2) + bssid + Bytes{0, 0} + ssid_field));
    // An SSID length beyond 32 is cut to the field.
    target.ssid_len = 40;
    ASSERT_EQ(pavo_ndis_indicate_connect_start(ppavo, 0, &target), CORA_STATUS_SUCCESS);
    // Offset 16 is the SSID length word, clamped from 40 to 32.
    EXPECT_EQ(slice(statuses.back().buffer, 16, 4), le32(32));
    target.ssid_len = 4;

    // The completion carries the given status as its single word after an 8-byte header.
    ASSERT_EQ(pavo_ndis_indicate_connect_complete(ppavo, 0, 0xC0000001), CORA_STATUS_SUCCESS);
    EXPECT_EQ(statuses.back().code, 0x40030005u);
    EXPECT_EQ(statuses.back().buffer, (header(8) + le32(0xC0000001)));

    ASSERT_EQ(pavo_ndis_indicate_assoc_start(ppavo, 0, &target), CORA_STATUS_SUCCESS);
    EXPECT_EQ(statuses.back().code, 0x40030002u);
    // BSSID, pad, SSID field and two zero words, 56 bytes; five indications so far: three starts,
    // one completion, one association start.
    EXPECT_EQ(statuses.back().buffer, (header(56) + bssid + Bytes{0, 0} + ssid_field + le32(0) + le32(0)));
    EXPECT_EQ(statuses.size(), 5u);

    // A port without a connection record indicates nothing.
    EXPECT_NE(pavo_ndis_indicate_connect_start(ppavo, 5, &target), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_ndis_indicate_assoc_start(ppavo, 0, nullptr), CORA_STATUS_INVAL);
    EXPECT_EQ(statuses.size(), 5u);
}

TEST_F(SecurityOidsTest, AssociationParametersAndAutoConfiguration) {
    // NDIS bit 0 (PHY) and bit 1 (MAC) are kept swapped in the MIB.
    EXPECT_EQ(set(kAutoConfig, le32(1)).status, NDIS_STATUS_SUCCESS);
    ULONG mib_bits = 0;
    ASSERT_EQ(MIB::get_dot11_auto_config(ppavo, &mib_bits, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(mib_bits, 2u);
    EXPECT_EQ(query(kAutoConfig, 4).data, le32(1));
    EXPECT_EQ(set(kAutoConfig, le32(4)).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(query(kAutoConfig, 4).data, le32(1));

    const Bytes bssid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    const Bytes ies = {0xDD, 0x02, 0xAB, 0xCD};
    // Header, BSSID, 2 pad bytes, offset 20 and length 4 make a 20-byte fixed part, followed by
    // the 4 element bytes: 24 in all.
    const Bytes params = header(20) + bssid + Bytes{0, 0} + le32(20) + le32(4) + ies;
    EXPECT_EQ(set(kAssociationParams, params).status, NDIS_STATUS_SUCCESS);
    // The query row answers only before the adapter is operational: the handler is asked directly.
    Bytes answer(24, 0xEE);
    ULONG used = 0;
    ULONG needed = 0;
    machine.add_valid_range(answer.data(), 24);
    EXPECT_EQ(query_dot11_association_params(ppavo, 0, answer.data(), 24, &used, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(answer, params);
    // 23 bytes is one short; needed reports the full 24.
    EXPECT_EQ(query_dot11_association_params(ppavo, 0, answer.data(), 23, &used, &needed), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(needed, 24u);
    machine.remove_valid_range(answer.data());
    // Elements said to run past the buffer are refused; the stored ones stay.
    Bytes past = params;
    // Offset 16 is the element length: 5 from offset 20 runs one byte past the buffer.
    past[16] = 5;
    EXPECT_EQ(set(kAssociationParams, past).status, NDIS_STATUS_INVALID_LENGTH);
    pavo_mib_assoc_ies stored{};
    // Into a zeroed record the getter returns NOMEM yet sets length 4, showing the earlier
    // elements are still stored.
    EXPECT_EQ(MIB::get_dot11_assoc_request_ies(ppavo, &stored, 0), CORA_STATUS_NOMEM);
    EXPECT_EQ(stored.length, 4u);
    // Without elements they are cleared.
    EXPECT_EQ(set(kAssociationParams, header(20) + Bytes(16, 0)).status, NDIS_STATUS_SUCCESS);
    stored = pavo_mib_assoc_ies{};
    MIB::get_dot11_assoc_request_ies(ppavo, &stored, 0);
    EXPECT_EQ(stored.length, 0u);
}

}  // namespace security_oids_test
