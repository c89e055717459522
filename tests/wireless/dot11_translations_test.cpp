// NDIS translations of the frame, every row as the native 802.11 interface numbers it, and the Wi-Fi Direct device
// list built from the core's scan table.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "core/wlan_scan.h"
#include "fake_core.h"
#include "frame/pavo_main.h"
#include "frame/pavo_ndis.h"
#include "frame/pavo_ndis6.h"
#include "platform/dot11_status.h"
#include "platform/time.h"
#include "translation_case.h"
#include "wireless_fixture.h"

namespace dot11_translations_test {

using translation_case::Translate;
// A row without an out value leaves the output as it held it.
using Row = translation_case::TranslationCase;

// Each translator has the shared Translate shape: it maps one ULONG input to one ULONG output and
// returns a cora_status, so every row below can be checked by a single loop.
const Translate kCipherToMib = pavo_ndis_xlat_cipher_to_mib;
const Translate kCipherFromMib = pavo_ndis_xlat_cipher_from_mib;
const Translate kPhyType = pavo_ndis_xlat_phy_type;
const Translate kOpModeToDot11 = pavo_ndis_xlat_op_mode_to_dot11;
const Translate kOpModeFromDot11 = pavo_ndis_xlat_op_mode_from_dot11;
// Wraps the network-monitor translator, whose output is a USHORT, so that it fits the ULONG-out
// shape of a row; the code is widened into *pout after the call.
const Translate kNetmon = [](ULONG filter, ULONG* pout) {
    // Preset so that a translator that writes nothing would show up as 0xEEEE in the row's output.
    USHORT code = 0xEEEE;
    const cora_status status = pavo_ndis_xlat_filter_to_netmon(filter, &code);
    *pout = code;
    return status;
};

// Each row gives a name, translator, input, expected status and expected output; the cipher rows
// are inverses of each other, for example NDIS 5 goes to MIB 2 and MIB 2 goes back to 5. The
// netmon rows show the code as an OR of bit 1 (management), 2 (control) and 4 (data): 0x20 |
// 0x2000000 | 0x200000 gives 4 | 2 | 1 = 7, and an all-ones filter also gives 7.
const Row kRows[] = {
    // Ciphers, NDIS to MIB.
    {"cipher none", kCipherToMib, 0, CORA_STATUS_SUCCESS, 0},
    {"cipher WEP40", kCipherToMib, 1, CORA_STATUS_SUCCESS, 1},
    {"cipher WEP104", kCipherToMib, 5, CORA_STATUS_SUCCESS, 2},
    {"cipher WEP", kCipherToMib, 0x101, CORA_STATUS_SUCCESS, 3},
    {"cipher TKIP", kCipherToMib, 2, CORA_STATUS_SUCCESS, 4},
    {"cipher CCMP", kCipherToMib, 4, CORA_STATUS_SUCCESS, 5},
    {"cipher WAPI", kCipherToMib, 0x8000000A, CORA_STATUS_SUCCESS, 6},
    {"cipher BIP", kCipherToMib, 6, CORA_STATUS_SUCCESS, 7},
    {"cipher MFP TKIP", kCipherToMib, 0x80000002, CORA_STATUS_SUCCESS, 8},
    {"cipher MFP CCMP", kCipherToMib, 0x80000001, CORA_STATUS_SUCCESS, 9},
    {"cipher NDIS 3", kCipherToMib, 3, CORA_STATUS_NOSUPPORT, std::nullopt},
    {"cipher NDIS use-group", kCipherToMib, 0x100, CORA_STATUS_NOSUPPORT, std::nullopt},
    // Ciphers, MIB to NDIS.
    {"MIB cipher 0", kCipherFromMib, 0, CORA_STATUS_SUCCESS, 0},
    {"MIB cipher 1", kCipherFromMib, 1, CORA_STATUS_SUCCESS, 1},
    {"MIB cipher 2", kCipherFromMib, 2, CORA_STATUS_SUCCESS, 5},
    {"MIB cipher 3", kCipherFromMib, 3, CORA_STATUS_SUCCESS, 0x101},
    {"MIB cipher 4", kCipherFromMib, 4, CORA_STATUS_SUCCESS, 2},
    {"MIB cipher 5", kCipherFromMib, 5, CORA_STATUS_SUCCESS, 4},
    {"MIB cipher 6", kCipherFromMib, 6, CORA_STATUS_SUCCESS, 0x8000000A},
    {"MIB cipher 7", kCipherFromMib, 7, CORA_STATUS_SUCCESS, 6},
    {"MIB cipher 8", kCipherFromMib, 8, CORA_STATUS_SUCCESS, 0x80000002},
    {"MIB cipher 9", kCipherFromMib, 9, CORA_STATUS_SUCCESS, 0x80000001},
    {"MIB cipher 10", kCipherFromMib, 10, CORA_STATUS_NOSUPPORT, std::nullopt},
    // PHY types, MIB to NDIS.
    {"PHY HR-DSSS", kPhyType, 0, CORA_STATUS_SUCCESS, 5},
    {"PHY ERP", kPhyType, 1, CORA_STATUS_SUCCESS, 6},
    {"PHY OFDM", kPhyType, 2, CORA_STATUS_SUCCESS, 4},
    {"PHY HT", kPhyType, 3, CORA_STATUS_SUCCESS, 7},
    {"PHY 4", kPhyType, 4, CORA_STATUS_NOSUPPORT, std::nullopt},
    // Operation modes.
    {"mode station", kOpModeToDot11, 0, CORA_STATUS_SUCCESS, 0x4},
    {"mode access point", kOpModeToDot11, 1, CORA_STATUS_SUCCESS, 0x8},
    {"mode network monitor", kOpModeToDot11, 2, CORA_STATUS_SUCCESS, 0x80000000},
    {"mode WFD device", kOpModeToDot11, 3, CORA_STATUS_SUCCESS, 0x10},
    {"mode WFD group owner", kOpModeToDot11, 4, CORA_STATUS_SUCCESS, 0x20},
    {"mode WFD client", kOpModeToDot11, 5, CORA_STATUS_SUCCESS, 0x40},
    {"mode 6", kOpModeToDot11, 6, CORA_STATUS_NOSUPPORT, std::nullopt},
    {"dot11 station", kOpModeFromDot11, 0x4, CORA_STATUS_SUCCESS, 0},
    {"dot11 access point", kOpModeFromDot11, 0x8, CORA_STATUS_SUCCESS, 1},
    {"dot11 network monitor", kOpModeFromDot11, 0x80000000, CORA_STATUS_SUCCESS, 2},
    {"dot11 WFD device", kOpModeFromDot11, 0x10, CORA_STATUS_SUCCESS, 3},
    {"dot11 WFD group owner", kOpModeFromDot11, 0x20, CORA_STATUS_SUCCESS, 4},
    {"dot11 WFD client", kOpModeFromDot11, 0x40, CORA_STATUS_SUCCESS, 5},
    {"dot11 station and AP", kOpModeFromDot11, 0xC, CORA_STATUS_NOSUPPORT, std::nullopt},
    // Network-monitor filter codes.
    {"netmon nothing", kNetmon, 0, CORA_STATUS_SUCCESS, 0},
    {"netmon promiscuous management", kNetmon, 0x200000, CORA_STATUS_SUCCESS, 1},
    {"netmon raw management", kNetmon, 0x400000, CORA_STATUS_SUCCESS, 1},
    {"netmon promiscuous control", kNetmon, 0x2000000, CORA_STATUS_SUCCESS, 2},
    {"netmon raw data", kNetmon, 0x10000, CORA_STATUS_SUCCESS, 4},
    {"netmon promiscuous", kNetmon, 0x20, CORA_STATUS_SUCCESS, 4},
    {"netmon data, control, management", kNetmon, 0x20 | 0x2000000 | 0x200000, CORA_STATUS_SUCCESS, 7},
    {"netmon every bit", kNetmon, 0xFFFFFFFF, CORA_STATUS_SUCCESS, 7},
};

// Checks every row in kRows in turn, then checks that each translator refuses a null output
// pointer.
TEST(NdisTranslations, EachRowTranslatesOrIsRefusedLeavingTheOutput) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        // Filled with a pattern no row expects, so a refused row that leaves the output alone is
        // told apart from one that writes zero.
        ULONG out = 0xA5A5A5A5;
        EXPECT_EQ(row.translate(row.in, &out), row.status);
        // With no out value in the row, value_or turns the expectation into the pattern itself,
        // which asserts that the output was not touched.
        EXPECT_EQ(out, row.out.value_or(0xA5A5A5A5));
    }
    // Input 0 is valid for these translators, so CORA_STATUS_INVAL here can only come from the
    // null output pointer.
    EXPECT_EQ(pavo_ndis_xlat_cipher_to_mib(0, nullptr), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_ndis_xlat_cipher_from_mib(0, nullptr), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_ndis_xlat_phy_type(0, nullptr), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_ndis_xlat_op_mode_to_dot11(0, nullptr), CORA_STATUS_INVAL);
    // Input 4 is a valid operation-mode value (station), so the refusal again comes only from the
    // null pointer.
    EXPECT_EQ(pavo_ndis_xlat_op_mode_from_dot11(4, nullptr), CORA_STATUS_INVAL);
}

// Network-list offload security: key management, security mode and cipher by authentication and cipher.
TEST(NdisTranslations, OffloadSecurityByAuthenticationAndCipher) {
    // One case: the authentication and cipher going in, the expected status, and the three
    // expected outputs.
    struct Case {
        ULONG auth;
        ULONG cipher;
        cora_status status;
        USHORT key_mgmt;
        USHORT security;
        UCHAR core_cipher;
    };
    // Open or shared authentication (1, 2) accepts no cipher (security 1) or the WEP ciphers
    // (security 2, or 6 for 0x101). Authentications 3/4 give key management 1/2 with security 8,
    // and 6/7 give the same key management with security 32. TKIP (2) maps to core cipher 4 and
    // CCMP (4) to 8. Refused pairings expect all three outputs to be zero even though they start
    // at 0xEE.
    const Case cases[] = {
        {1, 0, CORA_STATUS_SUCCESS, 0, 1, 0},       {1, 1, CORA_STATUS_SUCCESS, 0, 2, 1},
        {1, 5, CORA_STATUS_SUCCESS, 0, 2, 2},       {1, 0x101, CORA_STATUS_SUCCESS, 0, 6, 3},
        {2, 0, CORA_STATUS_SUCCESS, 0, 1, 0},       {2, 0x101, CORA_STATUS_SUCCESS, 0, 6, 3},
        {3, 2, CORA_STATUS_SUCCESS, 1, 8, 4},       {3, 4, CORA_STATUS_SUCCESS, 1, 8, 8},
        {4, 2, CORA_STATUS_SUCCESS, 2, 8, 4},       {4, 4, CORA_STATUS_SUCCESS, 2, 8, 8},
        {6, 2, CORA_STATUS_SUCCESS, 1, 32, 4},      {6, 4, CORA_STATUS_SUCCESS, 1, 32, 8},
        {7, 2, CORA_STATUS_SUCCESS, 2, 32, 4},      {7, 4, CORA_STATUS_SUCCESS, 2, 32, 8},
        {1, 2, CORA_STATUS_NOSUPPORT, 0, 0, 0},     {3, 0x101, CORA_STATUS_NOSUPPORT, 0, 0, 0},
        {7, 0, CORA_STATUS_NOSUPPORT, 0, 0, 0},     {5, 0, CORA_STATUS_NOSUPPORT, 0, 0, 0},
        {0x80000001, 4, CORA_STATUS_NOSUPPORT, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "auth " << c.auth << " cipher " << c.cipher);
        USHORT key_mgmt = 0xEEEE;
        USHORT security = 0xEEEE;
        UCHAR cipher = 0xEE;
        // The cipher argument comes before the authentication argument, the reverse of the Case
        // field order.
        EXPECT_EQ(pavo_ndis_xlat_auth_to_core(c.cipher, c.auth, &key_mgmt, &security, &cipher), c.status);
        EXPECT_EQ(key_mgmt, c.key_mgmt);
        EXPECT_EQ(security, c.security);
        EXPECT_EQ(cipher, c.core_cipher);
    }
    USHORT word = 0;
    // key_mgmt and security alias one word; only the cipher output is null, and that alone makes
    // the call refuse with INVAL.
    EXPECT_EQ(pavo_ndis_xlat_auth_to_core(0, 1, &word, &word, nullptr), CORA_STATUS_INVAL);
}

// Maps a reason to an association status and requires the output to be zero on entry.
TEST(NdisTranslations, AssociationStatusByReason) {
    struct Case {
        ULONG reason;
        USHORT code;
        cora_status status;
        ULONG out;
    };
    // Reasons 0 to 9 pass through, and 10 to 12 shift up by one. Reasons 13 to 15 put (reason −
    // 12) in the upper half-word and the status code in the lower, so 15 with code 30 gives
    // 0x3001E. Reason 16 is refused and the output stays 0.
    const Case cases[] = {
        {0, 0, CORA_STATUS_SUCCESS, 0},
        {9, 0, CORA_STATUS_SUCCESS, 9},
        {10, 0, CORA_STATUS_SUCCESS, 11},
        {11, 0, CORA_STATUS_SUCCESS, 12},
        {12, 0, CORA_STATUS_SUCCESS, 13},
        {13, 3, CORA_STATUS_SUCCESS, 0x10003},
        {14, 8, CORA_STATUS_SUCCESS, 0x20008},
        {15, 30, CORA_STATUS_SUCCESS, 0x3001E},
        {16, 1, CORA_STATUS_NOSUPPORT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        ULONG out = 0;
        EXPECT_EQ(pavo_ndis_xlat_assoc_status(c.reason, &out, c.code), c.status);
        EXPECT_EQ(out, c.out);
    }
    // The output must be clear on entry.
    ULONG used = 5;
    // A nonzero output on entry is refused and left as 5, not overwritten.
    EXPECT_EQ(pavo_ndis_xlat_assoc_status(1, &used, 0), CORA_STATUS_INVAL);
    EXPECT_EQ(used, 5u);
    EXPECT_EQ(pavo_ndis_xlat_assoc_status(1, nullptr, 0), CORA_STATUS_INVAL);
}

// Converts privacy exemptions from NDIS to the core form and back, and checks that a refusal in
// either direction writes nothing.
TEST(NdisTranslations, PrivacyExemptionsBothWays) {
    struct Case {
        ULONG action;
        ULONG ndis_packet;
        cora_status status;
        ULONG core_packet;
    };
    const Case cases[] = {
        {0, 1, CORA_STATUS_SUCCESS, 0}, {1, 2, CORA_STATUS_SUCCESS, 1}, {2, 3, CORA_STATUS_SUCCESS, 2},
        {3, 1, CORA_STATUS_NOSUPPORT, 0}, {1, 0, CORA_STATUS_NOSUPPORT, 0}, {1, 4, CORA_STATUS_NOSUPPORT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "action " << c.action << " packet " << c.ndis_packet);
        // Preset with marker values so a refused conversion can be seen to leave all three fields
        // unchanged.
        pavo_core_privacy_exemption core{0x1111, 0, 0xEE, 0xEE};
        // The first argument packs the action into the upper 16 bits and the ether type into the
        // lower 16. NDIS packet types 1 to 3 become core types 0 to 2; action 3 and packet types 0
        // and 4 are refused.
        EXPECT_EQ(pavo_ndis_set_privacy_exemption_from_ndis((c.action << 16) | 0x888E, c.ndis_packet, &core),
                  c.status);
        if (c.status == CORA_STATUS_SUCCESS) {
            EXPECT_EQ(core.ether_type, 0x888E);
            EXPECT_EQ(core.action, c.action);
            EXPECT_EQ(core.packet_type, c.core_packet);
            // The reverse direction must give back the NDIS packet type the forward direction
            // started from.
            DOT11_PRIVACY_EXEMPTION ndis{0x1111, 0xEE, 0xEE};
            ASSERT_EQ(pavo_ndis_get_privacy_exemption_for_ndis(0x888E, c.action, c.core_packet, &ndis),
                      CORA_STATUS_SUCCESS);
            EXPECT_EQ(ndis.usEtherType, 0x888E);
            EXPECT_EQ(ndis.usExemptionActionType, c.action);
            EXPECT_EQ(ndis.usExemptionPacketType, c.ndis_packet);
        } else {
            // Refused cases must leave the core structure exactly as it was preset.
            EXPECT_EQ(core.ether_type, 0x1111);
            EXPECT_EQ(core.action, 0xEEu);
            EXPECT_EQ(core.packet_type, 0xEEu);
        }
    }
    DOT11_PRIVACY_EXEMPTION ndis{0x1111, 0xEE, 0xEE};
    // Core packet type 3 and action 3 have no NDIS form, and the NDIS structure keeps its marker
    // ether type.
    EXPECT_EQ(pavo_ndis_get_privacy_exemption_for_ndis(0x888E, 1, 3, &ndis), CORA_STATUS_NOSUPPORT);
    EXPECT_EQ(pavo_ndis_get_privacy_exemption_for_ndis(0x888E, 3, 0, &ndis), CORA_STATUS_NOSUPPORT);
    EXPECT_EQ(ndis.usEtherType, 0x1111);
    EXPECT_EQ(pavo_ndis_set_privacy_exemption_from_ndis(0x888E, 1, nullptr), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_ndis_get_privacy_exemption_for_ndis(0x888E, 0, 0, nullptr), CORA_STATUS_INVAL);
}

// The 44-byte core filter: type at 0, device id at 1, SSID length at 8 and its bytes at 12.
TEST(NdisTranslations, DiscoveryFilterToTheCoresForm) {
    // Pairs an NDIS bitmask with the core filter type it should become: 0x1 gives 1, 0x2 gives 2,
    // 0xF gives 4 and 0x3 gives 0.
    struct Case {
        UCHAR bitmask;
        UCHAR type;
    };
    for (const Case c : {Case{0x1, 1}, Case{0x2, 2}, Case{0xF, 4}, Case{0x3, 0}}) {
        SCOPED_TRACE(static_cast<int>(c.bitmask));
        DOT11_WFD_DISCOVER_DEVICE_FILTER filter{};
        const UCHAR id[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        std::memcpy(filter.DeviceID, id, 6);
        filter.ucBitmask = c.bitmask;
        filter.GroupSSID.uSSIDLength = 9;
        std::memcpy(filter.GroupSSID.ucSSID, "DIRECT-xy", 9);
        // Prefilled with 0xCB, so matching a buffer that is zero after the SSID shows the
        // translator writes all 44 bytes, including the padding.
        std::vector<UCHAR> core(44, 0xCB);
        ASSERT_EQ(pavo_ndis_xlat_wfd_device_filter(&filter, reinterpret_cast<pavo_wfd_core_filter*>(core.data())),
                  NDIS_STATUS_SUCCESS);
        // Byte 7 is a zero pad after the 6-byte device id, bytes 8 to 11 hold the length 9
        // little-endian, and the SSID starts at 12. 12 + 32 = 44 fills the record.
        std::vector<UCHAR> expected = {c.type, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 9, 0, 0, 0,
                                       'D', 'I', 'R', 'E', 'C', 'T', '-', 'x', 'y'};
        expected.resize(44, 0);
        EXPECT_EQ(core, expected);
    }
}

// The SSID length comes from the OID buffer: one the 32-byte field cannot hold is refused and nothing written.
TEST(NdisTranslations, ADiscoveryFilterWithAnOverlongSsidIsRefused) {
    DOT11_WFD_DISCOVER_DEVICE_FILTER filter{};
    filter.ucBitmask = 0x1;
    std::vector<UCHAR> core(44, 0xCB);
    // 33 is one past the field and 0xFFFFFFFF tests a length that would wrap if added to an
    // offset; both must leave the prefill untouched.
    for (ULONG length : {33u, 0xFFFFFFFFu}) {
        filter.GroupSSID.uSSIDLength = length;
        EXPECT_EQ(pavo_ndis_xlat_wfd_device_filter(&filter, reinterpret_cast<pavo_wfd_core_filter*>(core.data())),
                  NDIS_STATUS_INVALID_DATA);
        EXPECT_EQ(core, std::vector<UCHAR>(44, 0xCB));
    }
    // 32 is the largest length accepted, and it lands in byte 8.
    filter.GroupSSID.uSSIDLength = 32;
    EXPECT_EQ(pavo_ndis_xlat_wfd_device_filter(&filter, reinterpret_cast<pavo_wfd_core_filter*>(core.data())),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(core[8], 32);
    // A null source or a null destination fails with NDIS_STATUS_FAILURE, not INVALID_DATA.
    EXPECT_EQ(pavo_ndis_xlat_wfd_device_filter(nullptr, reinterpret_cast<pavo_wfd_core_filter*>(core.data())),
              NDIS_STATUS_FAILURE);
    EXPECT_EQ(pavo_ndis_xlat_wfd_device_filter(&filter, nullptr), NDIS_STATUS_FAILURE);
}

// --- Wi-Fi Direct device list ----------------------------------------------------------------------------------------

// A station on slot 0 and the Wi-Fi Direct interface on slot 1; the core lends a scan table the test builds.
class WfdDeviceListTest : public wireless_test::WirelessTest {
protected:
    // Two interface slots on both the adapter and the fake core; slot 1 is marked as the Wi-Fi
    // Direct interface, which the device list needs.
    WfdDeviceListTest() : adapter(2), core(adapter.get(), 2) {
        ppavo = adapter.get();
        adapter.priv(1)->bss_type = PAVO_BSS_TYPE_WFD;
    }

    // Adds a scan entry whose saved frame is the 12 fixed bytes and `ie_length` element bytes.
    void add(ULONG ie_length, ULONG bss_mode, UCHAR tag, ULONG frame_length = 0) {
        // A nonzero frame_length overrides the usual length, so an entry can be given a frame too
        // short for its fixed part.
        frames.emplace_back(frame_length != 0 ? frame_length : 12 + ie_length);
        // Frame byte i is tag + i, so the element bytes copied from offset 12 onward can be
        // predicted exactly.
        for (std::size_t i = 0; i < frames.back().size(); ++i) frames.back()[i] = static_cast<UCHAR>(tag + i);
        bss_descriptor desc{};
        const UCHAR bssid[6] = {0x02, 0x10, 0x20, 0x30, 0x40, tag};
        const UCHAR transmitter[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, tag};
        std::memcpy(desc.bssid, bssid, 6);
        std::memcpy(desc.transmitter_address, transmitter, 6);
        desc.freq = 2437;
        desc.bss_mode = bss_mode;
        desc.rssi = 39;
        desc.bss_band = 1;
        desc.beacon_period = 100;
        for (UCHAR i = 0; i < 8; ++i) desc.time_stamp[i] = static_cast<UCHAR>(i + 1);
        desc.cap_info = 0x0431;
        // The descriptor records the frame's size; its pointer is set only in lend_table.
        desc.beacon_buf_size = static_cast<ULONG>(frames.back().size());
        descriptors.push_back(desc);
    }
    // The core answers the scan-table read with the entries built so far.
    void lend_table() {
        // Pointers are set here, after all adds, so each descriptor points at its own frame's
        // storage as it stands when the table is lent.
        for (std::size_t i = 0; i < descriptors.size(); ++i) descriptors[i].pbeacon_buf = frames[i].data();
        // The answer record holds the entry count as a little-endian 32-bit value, followed by the
        // table's address in native pointer width.
        std::vector<UCHAR> answer = fake_core::le32(static_cast<ULONG>(descriptors.size()));
        // The count at byte 4 of the record, the table's address at byte 8.
        answer.resize(4 + sizeof(void*), 0);
        const void* table = descriptors.data();
        std::memcpy(answer.data() + 4, &table, sizeof(table));
        core.script(0x10000, 0x10001, CORA_ACT_GET, fake_core::Script{fake_core::Answer::now, CORA_STATUS_SUCCESS, 0, 4,
                                                                      answer});
    }

    // The status plus the four counts the call reports: bytes written, bytes needed, entries
    // written and entries walked.
    struct Result {
        NDIS_STATUS status;
        ULONG written, needed, entries, total;
    };
    Result list(UCHAR* buffer, ULONG room, ULONG max_entries = 100) {
        // Counts start at 0xEE so an output the call never sets stays visible.
        Result r{0, 0xEE, 0xEE, 0xEE, 0xEE};
        r.status = pavo_ndis_get_wfd_device_list(ppavo, buffer, &r.written, &r.needed, &r.entries, &r.total, room,
                                                 max_entries, FALSE);
        return r;
    }

    fake_core::TestAdapter adapter;
    fake_core::FakeCore core;
    pavo_adapter* ppavo = nullptr;
    std::vector<std::vector<UCHAR>> frames;
    std::vector<bss_descriptor> descriptors;
};

// Each entry with 20 element bytes takes 96 fixed bytes plus two 20-byte copies, which is 136
// bytes. Three need 408 bytes, and 300 bytes of room hold only two (272).
TEST_F(WfdDeviceListTest, ThreeDevicesInThreeHundredBytesWriteTwoAndAskForAll) {
    add(20, 1, 0x01);
    add(20, 2, 0x02);
    add(20, 1, 0x03);
    lend_table();
    // Sixteen guard bytes beyond the stated room catch any write past it.
    std::vector<UCHAR> buffer(300 + 16, 0xCB);
    const Result r = list(buffer.data(), 300);
    EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_OVERFLOW);
    // Everything from byte 272 on, the guard bytes included, must still be 0xCB.
    EXPECT_EQ(r.written, 272u);
    EXPECT_EQ(r.needed, 408u);
    EXPECT_EQ(r.entries, 2u);
    EXPECT_EQ(r.total, 3u);
    for (std::size_t i = 272; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xCB) << i;

    // The first entry, byte for byte; the two host time stamps are the system time when it was written.
    LARGE_INTEGER now{};
    KeQuerySystemTime(&now);
    // The expected header is 16 + 12 + 12 + 16 bytes. Then come the two 8-byte time stamps and a
    // 24-byte tail, which brings the fixed part to 96. The frequency 2437 is 0x0985 little-endian,
    // and RSSI 39 is stored negated as 0xFFFFFFD9.
    std::vector<UCHAR> expected = {
        0, 0, 0, 0,  0x85, 0x09, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,             // PHY id, centre frequency 2437
        0x02, 0x10, 0x20, 0x30, 0x40, 0x01, 0, 0,  1, 0, 0, 0,                // BSSID, infrastructure
        0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0, 0,  0xD9, 0xFF, 0xFF, 0xFF,    // transmitter, RSSI -39
        100, 0, 0, 0,  100, 0, 0, 0,  1, 2, 3, 4, 5, 6, 7, 8,                 // quality, beacon period, timestamp
    };
    for (int copy = 0; copy < 2; ++copy) {
        for (int i = 0; i < 8; ++i) expected.push_back(static_cast<UCHAR>(static_cast<ULONGLONG>(now.QuadPart) >> (8 * i)));
    }
    // The tail starts with capability 0x0431, then the offset and length of the first element copy
    // (96, 20) and of the second (116 = 96 + 20, 20), then four zero bytes.
    const std::vector<UCHAR> tail = {0x31, 0x04, 0, 0,  96, 0, 0, 0,  20, 0, 0, 0,  116, 0, 0, 0,  20, 0, 0, 0,
                                     0, 0, 0, 0};
    expected.insert(expected.end(), tail.begin(), tail.end());
    // Both copies are frame bytes 12 to 31 of tag 0x01, that is 0x01 + i, so they fill bytes 96 to
    // 135.
    for (int copy = 0; copy < 2; ++copy) {
        for (UCHAR i = 12; i < 32; ++i) expected.push_back(static_cast<UCHAR>(0x01 + i));
    }
    EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.begin() + 136), expected);
    // The second entry starts right behind, with its BSS type independent.
    EXPECT_EQ(buffer[136 + 16 + 5], 0x02);
    EXPECT_EQ(buffer[136 + 24], 2);

    // Room for exactly two entries takes both; one byte less takes one.
    for (const auto& [room, entries] : {std::pair<ULONG, ULONG>{272, 2}, {271, 1}}) {
        SCOPED_TRACE(room);
        // With 272 bytes both entries fit exactly; with 271 only the first fits, and needed stays
        // 408 either way.
        std::vector<UCHAR> exact(room + 16, 0xCB);
        const Result e = list(exact.data(), room);
        EXPECT_EQ(e.status, NDIS_STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(e.entries, entries);
        EXPECT_EQ(e.written, 136 * entries);
        EXPECT_EQ(e.needed, 408u);
        for (std::size_t i = 136 * entries; i < exact.size(); ++i) ASSERT_EQ(exact[i], 0xCB) << i;
    }
}

// With no buffer, every entry is walked and its size counted, so the call reports overflow with
// nothing written.
TEST_F(WfdDeviceListTest, WithoutABufferEveryEntryIsOnlyCounted) {
    add(20, 1, 0x01);
    add(20, 1, 0x02);
    add(20, 1, 0x03);
    lend_table();
    const Result r = list(nullptr, 1000);
    EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.written, 0u);
    EXPECT_EQ(r.needed, 408u);
    EXPECT_EQ(r.entries, 0u);
    EXPECT_EQ(r.total, 3u);
}

// The 11-byte frame cannot hold its 12 fixed bytes, so that entry counts in total but adds nothing
// to needed.
TEST_F(WfdDeviceListTest, AnEntryWithoutAUsableFrameIsCountedButNotListed) {
    add(0, 1, 0x01, 11);  // shorter than the 12 fixed bytes
    add(4, 0, 0x02);      // neither infrastructure nor independent
    lend_table();
    std::vector<UCHAR> buffer(200, 0xCB);
    const Result r = list(buffer.data(), 200);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.entries, 1u);
    EXPECT_EQ(r.total, 2u);
    // The second entry is 96 + 4 + 4 = 104 bytes and lands at offset 0, which is why its BSSID
    // byte is 21.
    EXPECT_EQ(r.written, 104u);
    EXPECT_EQ(r.needed, 104u);
    EXPECT_EQ(buffer[21], 0x02);  // the second entry's BSSID
    // bss_mode 0 gives BSS type 3 here, not a refusal.
    EXPECT_EQ(buffer[24], 3);     // any BSS type
    EXPECT_EQ(buffer[104], 0xCB);
}

// With max_entries at 2 the walk stops after two entries, so even total is 2, not 3.
TEST_F(WfdDeviceListTest, TheWalkStopsAtTheMaximumNumberOfEntries) {
    add(0, 1, 0x01);
    add(0, 1, 0x02);
    add(0, 1, 0x03);
    lend_table();
    std::vector<UCHAR> buffer(400, 0xCB);
    const Result r = list(buffer.data(), 400, 2);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.entries, 2u);
    // Entries with no element bytes are 96 bytes each, so two fill 192 and byte 192 keeps its
    // fill.
    EXPECT_EQ(r.total, 2u);
    EXPECT_EQ(r.written, 192u);
    EXPECT_EQ(buffer[192], 0xCB);
}

// An empty table succeeds with nothing needed. A failed table read, a slot 1 that is not Wi-Fi
// Direct, or a null adapter or count pointer each fail.
TEST_F(WfdDeviceListTest, AnEmptyTableListsNothingAndAMissingInterfaceOrTableFails) {
    lend_table();
    Result r = list(nullptr, 0);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.total, 0u);
    EXPECT_EQ(r.needed, 0u);

    // The scan-table read is rescripted to fail; the call still writes zero into needed and total
    // before returning failure.
    core.script(0x10000, 0x10001, CORA_ACT_GET, fake_core::Script{fake_core::Answer::now, CORA_STATUS_FAILURE, 1});
    r = list(nullptr, 0);
    EXPECT_EQ(r.status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(r.needed, 0u);
    EXPECT_EQ(r.total, 0u);

    // With slot 1 no longer a Wi-Fi Direct interface the list fails, and written and entries are
    // set to zero.
    adapter.priv(1)->bss_type = PAVO_BSS_TYPE_UAP;
    r = list(nullptr, 0);
    EXPECT_EQ(r.status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(r.written, 0u);
    EXPECT_EQ(r.entries, 0u);

    // One counter stands in for several outputs; only the entries pointer is null in the first
    // call, and only the adapter in the second.
    ULONG count = 0;
    EXPECT_EQ(pavo_ndis_get_wfd_device_list(ppavo, nullptr, &count, &count, nullptr, &count, 0, 100, FALSE),
              NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(pavo_ndis_get_wfd_device_list(nullptr, nullptr, &count, &count, &count, &count, 0, 100, FALSE),
              NDIS_STATUS_INVALID_DATA);
}

}  // namespace dot11_translations_test
