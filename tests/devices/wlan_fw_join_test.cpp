// Simulated firmware joining the neighbourhood: association answers of each access point, shared-key
// authentication, ad hoc cells, keys stored, read back and dropped on leaving, and data frames on a joined link
// (QoS with the frame's TID, protected with the installed keys, opened by the network's side and back).
#include <string>
#include <vector>

#include "devices/wlan_fw_fixture.h"
#include "devices/wlan_usb/fw_air_crypto.h"

namespace wlan_fw_test {
namespace wlan_fw_join_test {

namespace nb = neighbourhood;
using Frame = std::vector<std::uint8_t>;

constexpr std::uint16_t kAssociate = 0x0012;
constexpr std::uint16_t kAdHocStart = 0x002b;
constexpr std::uint16_t kAdHocJoin = 0x002c;
constexpr std::uint16_t kDeauthenticate = 0x0024;
constexpr std::uint16_t kAdHocStop = 0x0040;
constexpr std::uint16_t kKeyMaterial = 0x005e;
constexpr MacAddress kStation{0x02, 0x1e, 0x5a, 0x10, 0x00, 0x01};  // the station interface's address

Bytes mac(const std::array<std::uint8_t, 6>& m) { return Bytes{}.raw(m); }

// An ASSOCIATE body as the host builds it: peer, capability, listen interval, beacon interval, DTIM, then the
// SSID, DS, CF and rates TLVs, the caller's TLVs, and the TSF TLV last.
Bytes associate_body(const std::array<std::uint8_t, 6>& bssid, const std::string& ssid, std::uint8_t channel,
                     const Bytes& extra = {}) {
    Bytes b;
    b.raw(bssid).u16(0x0421).u16(10).u16(100).u8(0);
    b.tlv(0x0000, Bytes{}.raw(std::vector<std::uint8_t>(ssid.begin(), ssid.end())));
    b.tlv(0x0003, Bytes{}.u8(channel));
    b.tlv(0x0004, Bytes{}.zeros(6));
    b.tlv(0x0001, Bytes{}.u8(0x82).u8(0x84).u8(0x8B).u8(0x96).u8(0x0C).u8(0x12).u8(0x18).u8(0x24));
    b.raw(extra.get());
    b.tlv(0x0113, Bytes{}.zeros(16));
    return b;
}

const Bytes kRsnTlv = Bytes{}.tlv(0x0030, Bytes{}.u16(1).u8(0x00).u8(0x0F).u8(0xAC).u8(4).u16(1).u8(0x00).u8(0x0F)
                                                .u8(0xAC).u8(4).u16(1).u8(0x00).u8(0x0F).u8(0xAC).u8(2).u16(0));
const Bytes kWmmTlv = Bytes{}.tlv(0x00dd, Bytes{}.u8(0x00).u8(0x50).u8(0xF2).u8(0x02).u8(0x00).u8(0x01).u8(0x00));

// KEY_MATERIAL set of one WEP default key: TLV 0x0100 {type 0, info 7, length, index, default flag, key}.
Bytes wep_default_key(std::span<const std::uint8_t> key, std::uint8_t index, bool default_key) {
    Bytes value;
    value.u16(0).u16(7).u16(static_cast<std::uint16_t>(key.size())).u8(index).u8(default_key ? 1 : 0).raw(key);
    return Bytes{}.u16(1).tlv(0x0100, value);
}

// KEY_MATERIAL set of a TKIP (type 1) or CCMP (type 2) key with the peer's MAC TLV; info as the host gives it.
Bytes cipher_key(std::uint16_t type, std::uint16_t info, std::span<const std::uint8_t> key,
                 const std::array<std::uint8_t, 6>& peer) {
    Bytes value;
    value.u16(type).u16(info).u16(static_cast<std::uint16_t>(key.size())).raw(key);
    return Bytes{}.u16(1).tlv(0x0100, value).tlv(0x0120, mac(peer));
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 3);
    return out;
}

// A data frame the host sends to the access point: To DS, LLC/SNAP with a local EtherType, then the payload.
Frame host_data_frame(const std::array<std::uint8_t, 6>& bssid, std::span<const std::uint8_t> payload) {
    Bytes f;
    f.u8(0x08).u8(0x01).u16(0).raw(bssid).raw(kStation).u8(0x02).u8(0x99).u8(0x99).u8(0x00).u8(0x00).u8(0x01).u16(0);
    f.u8(0xAA).u8(0xAA).u8(0x03).zeros(3).u8(0x88).u8(0xB5).raw(payload);
    return f;
}

class JoinTest : public FirmwareTest {
protected:
    void SetUp() override {
        FirmwareConfig config;
        config.neighbourhood = connect_neighbourhood();
        make(std::move(config));
        init();
    }

    Response associate(const std::array<std::uint8_t, 6>& bssid, const std::string& ssid, std::uint8_t channel,
                       const Bytes& extra = {}) {
        return send(kAssociate, associate_body(bssid, ssid, channel, extra));
    }
    InterfaceState& station() { return fw->state().interfaces[0]; }

    // Sends a frame on the data endpoint behind a station descriptor.
    void send_data(const Frame& frame, std::uint8_t priority = 0, std::uint8_t tx_option = 0) {
        Bytes t;
        t.u8(0).u8(0).u16(static_cast<std::uint16_t>(frame.size())).u16(kTxPdSize).u16(0).u32(0).u8(priority).u8(0);
        t.u8(0).u8(1).u8(tx_option).raw(frame);
        fw->handle_data_out(t.get());
    }

    // Frames of the air log with this first frame-control byte.
    std::vector<AirRecord> air_of(std::uint8_t fc0) const {
        std::vector<AirRecord> out;
        for (const AirRecord& r : fw->air_log())
            if (r.frame[0] == fc0) out.push_back(r);
        return out;
    }
};

TEST_F(JoinTest, AnOpenAccessPointAssociatesWithItsRatesAndAnAid) {
    const Response r = associate(nb::kOpen, "TV-Open", 1);
    EXPECT_EQ(r.code(), 0x8012);
    EXPECT_EQ(r.result(), 0);
    EXPECT_EQ(r.u16(8), 0x0001);   // the access point's capability
    EXPECT_EQ(r.u16(10), 0);       // status: success
    EXPECT_EQ(r.u16(12), 0xC001);  // AID 1 with its two top bits
    const Frame elements(r.bytes.begin() + 14, r.bytes.end());
    EXPECT_EQ(elements, (Frame{0x01, 0x08, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x32, 0x04, 0x30, 0x48,
                               0x60, 0x6C}));
    EXPECT_EQ(r.size(), 8 + 6 + elements.size());
    EXPECT_EQ(station().link.kind, StationLink::Kind::infrastructure);
    EXPECT_EQ(station().link.bssid, nb::kOpen);
    EXPECT_FALSE(station().link.qos);

    // On the air: the beacon heard, authentication both ways (open system), request and response.
    std::vector<std::uint8_t> kinds;
    for (const AirRecord& a : fw->air_log()) kinds.push_back(a.frame[0]);
    EXPECT_EQ(kinds, (std::vector<std::uint8_t>{0x80, 0xB0, 0xB0, 0x00, 0x10}));
    const auto auth = air_of(0xB0);
    EXPECT_EQ(Frame(auth[0].frame.begin() + 24, auth[0].frame.end()), (Frame{0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(Frame(auth[1].frame.begin() + 24, auth[1].frame.end()), (Frame{0, 0, 2, 0, 0, 0}));
    // The request frame carries capability, listen interval and the elements rebuilt from the TLVs.
    const Frame request = air_of(0x00)[0].frame;
    EXPECT_EQ(Frame(request.begin() + 24, request.begin() + 37),
              (Frame{0x21, 0x04, 10, 0, 0x00, 7, 'T', 'V', '-', 'O', 'p', 'e', 'n'}));
    EXPECT_EQ(request[37], 0x01);  // rates
}

struct RefusalCase {
    const char* name;
    std::array<std::uint8_t, 6> bssid;
    std::string ssid;
    std::uint8_t channel;
    Bytes extra;
    std::uint16_t status;
};

TEST_F(JoinTest, RefusalsCarryTheAccessPointsStatusAndLeaveNoLink) {
    const RefusalCase cases[] = {
        {"refusing access point", nb::kRefusing, "TV-Refuse", 1, {}, 17},
        {"WPA2 without its RSN element", nb::kWpa2, "TV-WPA2", 11, {}, 40},
        {"WPA without its WPA element", nb::kWpaTkip, "TV-WPA", 11, kRsnTlv, 40},
        {"SSID of another network", nb::kOpen, "TV-Other", 1, {}, 1},
        {"shared key at an open network", nb::kOpen, "TV-Open", 1, Bytes{}.tlv(0x011f, Bytes{}.u16(1)), 13},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Response r = associate(c.bssid, c.ssid, c.channel, c.extra);
        EXPECT_EQ(r.result(), 0);
        EXPECT_EQ(r.u16(10), c.status);
        EXPECT_EQ(station().link.kind, StationLink::Kind::none);
    }
}

TEST_F(JoinTest, ARefusalCountRunsOutAndTheNextAttemptIsAccepted) {
    fw->state().radio.networks[5].answer.refusals = 4;  // the refusing access point: four refusals, as a full AP
    for (int i = 0; i < 4; ++i) EXPECT_EQ(associate(nb::kRefusing, "TV-Refuse", 1).u16(10), 17);
    EXPECT_EQ(associate(nb::kRefusing, "TV-Refuse", 1).u16(10), 0);
    EXPECT_TRUE(station().link.connected());
}

TEST_F(JoinTest, NobodyAnswersASilentAccessPointOrOneOnAnotherChannel) {
    for (const auto& [bssid, ssid, channel] : {std::tuple{nb::kSilent, std::string("TV-Silent"), std::uint8_t{6}},
                                               std::tuple{nb::kOpen, std::string("TV-Open"), std::uint8_t{6}}}) {
        fw->clear_air_log();
        in.clear();
        fw->handle_host_command(frame(kAssociate, associate_body(bssid, ssid, channel)));
        machine.advance(599 * host::kNsPerMs);
        EXPECT_TRUE(in.empty()) << "answered before the firmware's three authentication tries ran out";
        machine.advance(1 * host::kNsPerMs);
        ASSERT_EQ(in.size(), 1u);
        const Response r = take_response(in[0]);
        EXPECT_EQ(r.result(), 0);
        EXPECT_EQ(r.u16(10), 0xFFFF);
        EXPECT_EQ(air_of(0xB0).size(), 3u);
        EXPECT_EQ(fw->air_log().size(), 3u);  // nothing from the access point
        EXPECT_FALSE(station().link.connected());
    }
}

TEST_F(JoinTest, AMalformedAnswerIsAssociatedButItsLastElementRunsPastTheEnd) {
    const Response r = associate(nb::kMalformed, "TV-Malformed", 11);
    EXPECT_EQ(r.u16(10), 0);
    const std::size_t last = r.bytes.size() - 6;
    EXPECT_EQ(r.u8(last), 0xDD);
    EXPECT_EQ(r.u8(last + 1), 0xFF);  // 255 bytes claimed, 4 follow

    fw->state().radio.networks[7].answer.malformed = JoinAnswer::Malformed::fixed_fields_cut;
    const Response cut = associate(nb::kMalformed, "TV-Malformed", 11);
    EXPECT_EQ(cut.size(), 8 + 3);  // capability and one byte of the status
}

TEST_F(JoinTest, AWmmAccessPointAnswersWithItsParameterElementWhenAsked) {
    const Response plain = associate(nb::kWmm, "TV-WMM", 1);
    EXPECT_EQ(plain.size(), 8 + 6 + 16);
    EXPECT_FALSE(station().link.qos);
    const Response asked = associate(nb::kWmm, "TV-WMM", 1, kWmmTlv);
    ASSERT_EQ(asked.size(), 8 + 6 + 16 + 26);
    EXPECT_EQ(asked.u8(30), 0xDD);
    EXPECT_EQ(asked.u8(31), 24);
    EXPECT_EQ(Frame(asked.bytes.begin() + 32, asked.bytes.begin() + 37), (Frame{0x00, 0x50, 0xF2, 0x02, 0x01}));
    EXPECT_TRUE(station().link.qos);
}

TEST_F(JoinTest, SharedKeyAuthenticationAnswersTheChallengeWithTheDefaultWepKey) {
    const Bytes shared = Bytes{}.tlv(0x011f, Bytes{}.u16(1));
    // No key to answer with, then a wrong key, then the network's.
    EXPECT_EQ(associate(nb::kWep40, "TV-WEP40", 6, shared).u16(10), 15);
    const std::uint8_t wrong[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(send(kKeyMaterial, wep_default_key(wrong, 0, true)).result(), 0);
    EXPECT_EQ(associate(nb::kWep40, "TV-WEP40", 6, shared).u16(10), 15);
    ASSERT_EQ(send(kKeyMaterial, wep_default_key(nb::kWep40Key, 0, true)).result(), 0);
    fw->clear_air_log();
    EXPECT_EQ(associate(nb::kWep40, "TV-WEP40", 6, shared).u16(10), 0);
    // Request, challenge, the answer to it (protected with the key), the verdict.
    const auto auth = air_of(0xB0);
    ASSERT_EQ(auth.size(), 4u);
    EXPECT_EQ(auth[1].frame.size(), 24u + 6 + 2 + 128);  // the challenge element: id 16, 128 bytes
    EXPECT_EQ(auth[1].frame[30], 16);
    EXPECT_EQ(auth[2].frame[1], 0x40);
    EXPECT_EQ(auth[2].frame.size(), 24u + 4 + 6 + 2 + 128 + 4);  // WEP IV and ICV around the body
    EXPECT_EQ(Frame(auth.back().frame.begin() + 24, auth.back().frame.end()), (Frame{1, 0, 4, 0, 0, 0}));
}

TEST_F(JoinTest, AdHocCellsAreStartedWithTheirBssidAndJoinedWhenHeard) {
    // AD_HOC_START: SSID (32), BSS type 2, beacon period, DTIM, IBSS and DS parameter sets, reserved, capability,
    // rates (14), then the BSSID TLV.
    Bytes start;
    start.raw(std::vector<std::uint8_t>{'c', 'e', 'l', 'l'}).zeros(28).u8(2).u16(100).u8(0);
    start.u8(6).u8(2).u16(0).zeros(4).u8(3).u8(1).u8(6).zeros(4).u16(0).u16(0x0002);
    start.u8(0x82).u8(0x84).zeros(12);
    const std::array<std::uint8_t, 6> chosen{0x02, 0xCE, 0x11, 0x00, 0x00, 0x07};
    Bytes with_bssid = start;
    with_bssid.tlv(0x0123, mac(chosen));
    const Response started = send(kAdHocStart, with_bssid);
    EXPECT_EQ(started.code(), 0x802B);
    EXPECT_EQ(started.size(), 8 + 3 + 6);
    EXPECT_EQ(Frame(started.bytes.begin() + 11, started.bytes.end()), Frame(chosen.begin(), chosen.end()));
    EXPECT_EQ(station().link.kind, StationLink::Kind::ad_hoc_started);
    EXPECT_EQ(station().link.ssid, "cell");
    EXPECT_EQ(send(kAdHocStop).result(), 0);
    EXPECT_FALSE(station().link.connected());
    const Response own = send(kAdHocStart, start);  // no BSSID TLV: one of the firmware's own, locally administered
    EXPECT_EQ(own.u8(11) & 0x03, 0x02);

    // AD_HOC_JOIN: BSSID, SSID (32), BSS type 2, beacon period, DTIM, time stamp, local time, PHY set, SS set,
    // capability, rates (14), reserved (4).
    auto join = [&](const std::array<std::uint8_t, 6>& bssid, std::uint8_t channel) {
        Bytes j;
        j.raw(bssid).raw(std::vector<std::uint8_t>{'T', 'V', '-', 'A', 'd', 'H', 'o', 'c'}).zeros(24).u8(2).u16(100);
        j.u8(0).zeros(16).u8(3).u8(1).u8(channel).zeros(4).zeros(8).u16(0x0002).u8(0x82).zeros(13).zeros(4);
        return send(kAdHocJoin, j);
    };
    const Response joined = join(nb::kAdHoc, 6);
    EXPECT_EQ(joined.result(), 0);
    EXPECT_EQ(Frame(joined.bytes.begin() + 11, joined.bytes.end()), Frame(nb::kAdHoc.begin(), nb::kAdHoc.end()));
    EXPECT_EQ(station().link.kind, StationLink::Kind::ad_hoc_joined);
    // A station of the cell sends: no DS bits, address 3 the cell's BSSID.
    in.clear();
    const MacAddress peer{0x02, 0xAD, 0x40, 0x00, 0x00, 0x02};
    ASSERT_TRUE(fw->network_send(0, kStation, peer, Bytes{}.u8(0xAA).u8(0xAA).u8(0x03).zeros(5).get()));
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].bytes[kRxPdSize + 1], 0x00);
    EXPECT_EQ(Frame(in[0].bytes.begin() + kRxPdSize + 10, in[0].bytes.begin() + kRxPdSize + 16), Frame(peer.begin(), peer.end()));
    EXPECT_EQ(Frame(in[0].bytes.begin() + kRxPdSize + 16, in[0].bytes.begin() + kRxPdSize + 22),
              Frame(nb::kAdHoc.begin(), nb::kAdHoc.end()));
    EXPECT_EQ(join(nb::kAdHoc, 1).result(), kResultFailure);  // not heard on that channel
    EXPECT_EQ(join(nb::kOpen, 1).result(), kResultFailure);   // an access point is no cell
}

TEST_F(JoinTest, KeysAreStoredPerCommandReadBackAndDroppedOnLeaving) {
    ASSERT_EQ(associate(nb::kWpa2, "TV-WPA2", 11, kRsnTlv).u16(10), 0);
    const std::vector<std::uint8_t> ptk = pattern(16, 0x10);
    const std::vector<std::uint8_t> gtk = pattern(16, 0x80);
    ASSERT_EQ(send(kKeyMaterial, cipher_key(2, 0x0006, ptk, nb::kWpa2)).result(), 0);
    ASSERT_EQ(send(kKeyMaterial, cipher_key(2, 0x4005, gtk, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})).result(), 0);
    ASSERT_EQ(send(kKeyMaterial, wep_default_key(nb::kWep40Key, 2, false)).result(), 0);
    EXPECT_EQ(fw->installed_key_list(0, 0),
              (std::vector<std::string>{"AES-CCMP pairwise key for 02:4e:42:00:00:05, 16 bytes",
                                        "AES-CCMP group key 1, 16 bytes", "WEP default key 2, 5 bytes"}));
    // A get answers the group key: TLV type at 10, key length at 18, the key from 20.
    const Response get = send(kKeyMaterial, Bytes{}.u16(0));
    EXPECT_EQ(get.u16(10), 0x0100);
    EXPECT_EQ(get.u16(16), 0x4005);
    EXPECT_EQ(get.u16(18), 16);
    EXPECT_EQ(Frame(get.bytes.begin() + 20, get.bytes.begin() + 36), gtk);

    // Removing the pairwise key (info without the enabled bit, key zeros) leaves the others.
    ASSERT_EQ(send(kKeyMaterial, cipher_key(2, 0x0002, std::vector<std::uint8_t>(16, 0), nb::kWpa2)).result(), 0);
    EXPECT_EQ(fw->installed_key_list(0, 0).size(), 2u);
    // Deauthenticating the access point ends the link and drops its keys; the WEP default key stays for the host.
    ASSERT_EQ(send(kDeauthenticate, Bytes{}.raw(nb::kWpa2).u16(3)).result(), 0);
    EXPECT_FALSE(station().link.connected());
    EXPECT_EQ(fw->installed_key_list(0, 0), (std::vector<std::string>{"WEP default key 2, 5 bytes"}));
    EXPECT_EQ(air_of(0xC0).size(), 1u);
}

TEST_F(JoinTest, TheHostsKeyFlushNamesNoPeerAndRemovesTheKeysOfTheLink) {
    ASSERT_EQ(associate(nb::kWpa2, "TV-WPA2", 11, kRsnTlv).u16(10), 0);
    const std::array<std::uint8_t, 6> none{};
    const std::array<std::uint8_t, 6> all{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(send(kKeyMaterial, cipher_key(2, 0x0006, pattern(16, 1), nb::kWpa2)).result(), 0);
    ASSERT_EQ(send(kKeyMaterial, cipher_key(2, 0x4005, pattern(16, 2), all)).result(), 0);
    ASSERT_EQ(send(kKeyMaterial, cipher_key(2, 0x0005, pattern(16, 3), all)).result(), 0);
    // WEP: default key 0 (it takes key index 0 from the group key there) and a key-mapping key (type 0, info 7, index 0, the peer's MAC TLV).
    ASSERT_EQ(send(kKeyMaterial, wep_default_key(nb::kWep40Key, 0, true)).result(), 0);
    Bytes mapping = wep_default_key(nb::kWep40Key, 0, false);
    mapping.tlv(0x0120, mac(nb::kWpa2));
    ASSERT_EQ(send(kKeyMaterial, mapping).result(), 0);
    ASSERT_EQ(fw->installed_key_list(0, 0).size(), 4u) << ::testing::PrintToString(fw->installed_key_list(0, 0));
    // The WEP key-mapping flush (info 3, zero MAC) removes the key-mapping key, not default key 0.
    Bytes flush_mapping;
    flush_mapping.u16(1).tlv(0x0100, Bytes{}.u16(0).u16(3).u16(5).u8(0).u8(0).zeros(5)).tlv(0x0120, mac(none));
    ASSERT_EQ(send(kKeyMaterial, flush_mapping).result(), 0);
    EXPECT_EQ(fw->installed_key_list(0, 0),
              (std::vector<std::string>{"AES-CCMP pairwise key for 02:4e:42:00:00:05, 16 bytes",
                                        "AES-CCMP group key 1, 16 bytes", "WEP default key 0 (sends), 5 bytes"}));
    // The flush of the default key and of the pairwise key: AES form, zero key, zero MAC TLV. Key index 0 is one
    // slot for WEP and group keys, so the default key goes; group key 1 stays until the link ends.
    ASSERT_EQ(send(kKeyMaterial, cipher_key(2, 0x0001, std::vector<std::uint8_t>(16, 0), none)).result(), 0);
    ASSERT_EQ(send(kKeyMaterial, cipher_key(2, 0x0002, std::vector<std::uint8_t>(16, 0), none)).result(), 0);
    EXPECT_EQ(fw->installed_key_list(0, 0), (std::vector<std::string>{"AES-CCMP group key 1, 16 bytes"}));
}

TEST_F(JoinTest, TheAccessPointLeavingRaisesItsEventAndEndsTheLink) {
    ASSERT_EQ(associate(nb::kOpen, "TV-Open", 1).u16(10), 0);
    in.clear();
    EXPECT_TRUE(fw->network_leave(0, 7, true));
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].bytes, Frame(Bytes{}.u32(kTypeEvent).u32(0x00000009).u16(7)));
    EXPECT_FALSE(station().link.connected());
    EXPECT_FALSE(fw->network_leave(0, 7));  // nothing left to leave
}

struct CipherCase {
    const char* name;
    std::array<std::uint8_t, 6> bssid;
    std::string ssid;
    std::uint8_t channel;
    Bytes extra;
    Bytes pairwise_command;          // installs the station's key
    AirKey ap_key;                   // the access point's matching key
    std::size_t overhead;            // bytes the protection adds on the air
    std::uint8_t iv_flags;           // bits of the fourth IV byte: key id and Ext IV
};

std::vector<CipherCase> cipher_cases() {
    const std::vector<std::uint8_t> tk = pattern(16, 0x21);
    std::vector<std::uint8_t> tkip = pattern(32, 0x41);
    const std::vector<std::uint8_t> wep(nb::kWep104Key.begin(), nb::kWep104Key.end());
    const Bytes wpa_tlv = Bytes{}.tlv(0x00dd, Bytes{}.u8(0x00).u8(0x50).u8(0xF2).u8(0x01).u16(1).u8(0x00).u8(0x50)
                                                  .u8(0xF2).u8(2).u16(1).u8(0x00).u8(0x50).u8(0xF2).u8(2).u16(1)
                                                  .u8(0x00).u8(0x50).u8(0xF2).u8(2));
    return {
        {"CCMP", nb::kWpa2, "TV-WPA2", 11, kRsnTlv, cipher_key(2, 0x0006, tk, nb::kWpa2),
         AirKey{AirCipher::ccmp, tk, 0, 16, 24}, 16, 0x20},
        {"TKIP", nb::kWpaTkip, "TV-WPA", 11, wpa_tlv, cipher_key(1, 0x0006, tkip, nb::kWpaTkip),
         AirKey{AirCipher::tkip, tkip, 0, 16, 24}, 20, 0x20},
        {"WEP-104 key 1", nb::kWep104, "TV-WEP104", 6, {}, wep_default_key(wep, 1, true),
         AirKey{AirCipher::wep, wep, 1}, 8, 0x40},
    };
}

TEST_F(JoinTest, DataOnAProtectedLinkIsEncryptedOnTheAirAndOpenedOnEachSide) {
    for (const CipherCase& c : cipher_cases()) {
        SCOPED_TRACE(c.name);
        SetUp();
        fw->state().radio.networks[2].wep_key_id = 1;  // the WEP-104 network sends with key id 1 as well
        ASSERT_EQ(associate(c.bssid, c.ssid, c.channel, c.extra).u16(10), 0);
        // Before a key is installed the access point refuses plain data but takes EAPOL.
        const Frame early = host_data_frame(c.bssid, pattern(40, 1));
        send_data(early);
        EXPECT_EQ(station().ap.unprotected_refused, 1u);
        ASSERT_EQ(send(kKeyMaterial, c.pairwise_command).result(), 0);
        station().ap.pairwise = c.ap_key;
        station().ap.group = c.ap_key;
        fw->clear_air_log();

        const std::vector<std::uint8_t> payload = pattern(300, 7);
        const Frame sent = host_data_frame(c.bssid, payload);
        send_data(sent, 5);
        ASSERT_EQ(fw->air_log().size(), 1u);
        const Frame& air = fw->air_log()[0].frame;
        ASSERT_EQ(air.size(), sent.size() + c.overhead);
        EXPECT_EQ(air[1], 0x41);                    // To DS, Protected
        EXPECT_EQ(air[24 + 3], c.iv_flags);
        EXPECT_EQ(fw->air_peer().received().back().air, air);
        EXPECT_EQ(fw->air_peer().received().back().frame, sent);
        EXPECT_EQ(std::search(air.begin(), air.end(), payload.begin(), payload.begin() + 16), air.end())
            << "payload in the clear on the air";
        ASSERT_EQ(station().ap.received.size(), 1u);
        Frame expected = sent;
        expected[22] = station().ap.received[0][22];  // the firmware numbers the frames itself
        expected[23] = station().ap.received[0][23];
        EXPECT_EQ(station().ap.received[0], expected);

        // The access point's frame to the station arrives opened, in 802.11 form with the Protected bit off.
        in.clear();
        const std::vector<std::uint8_t> msdu = Bytes{}.u8(0xAA).u8(0xAA).u8(0x03).zeros(3).u8(0x88).u8(0xB5)
                                                   .raw(pattern(64, 9));
        const MacAddress far{0x02, 0x99, 0x99, 0x00, 0x00, 0x02};
        ASSERT_TRUE(fw->network_send(0, kStation, far, msdu, 0));
        ASSERT_EQ(in.size(), 1u);
        const ByteReader rx(in[0].bytes);
        const std::size_t length = rx.u16(2);
        const Frame delivered(in[0].bytes.begin() + kRxPdSize, in[0].bytes.begin() + kRxPdSize + length);
        EXPECT_EQ(delivered[0], 0x08);
        EXPECT_EQ(delivered[1], 0x02);  // From DS, no longer protected
        EXPECT_EQ(Frame(delivered.begin() + 24, delivered.end()), msdu);
        EXPECT_EQ(fw->air_log().back().frame[1], 0x42);

        // A frame the station's key does not open is dropped and counted.
        station().ap.pairwise->key[0] ^= 0xFF;
        in.clear();
        EXPECT_FALSE(fw->network_send(0, kStation, far, msdu, 0));
        EXPECT_TRUE(in.empty());
        EXPECT_EQ(station().link.rx_undecryptable, 1u);
        // And the station's frames no longer open at the access point.
        send_data(sent);
        EXPECT_EQ(station().ap.undecryptable, 1u);
        EXPECT_EQ(station().ap.received.size(), 1u);
    }
}

TEST_F(JoinTest, EapolAndExemptFramesTravelInTheClear) {
    ASSERT_EQ(associate(nb::kWpa2, "TV-WPA2", 11, kRsnTlv).u16(10), 0);
    ASSERT_EQ(send(kKeyMaterial, cipher_key(2, 0x0006, pattern(16, 3), nb::kWpa2)).result(), 0);
    Frame eapol = host_data_frame(nb::kWpa2, pattern(20, 0));
    eapol[30] = 0x88;
    eapol[31] = 0x8E;
    send_data(eapol, 0, 3);  // tx option 3: exempt from encryption
    EXPECT_EQ(fw->air_log().back().frame[1], 0x01);
    ASSERT_EQ(station().ap.received.size(), 1u);
}

// Before its handshake a protected network's access point sends the station EAPOL only: its other data, unicast or
// group, never goes on the air, let alone in the clear; once it holds the key the same frame goes protected. The
// receive descriptor tells the host which of the two ways each frame came.
TEST_F(JoinTest, TheAccessPointSendsNoDataBeforeItsKeyButEapol) {
    ASSERT_EQ(associate(nb::kWpa2, "TV-WPA2", 11, kRsnTlv).u16(10), 0);
    fw->clear_air_log();
    in.clear();
    const MacAddress far{0x02, 0x99, 0x99, 0x00, 0x00, 0x02};
    const std::vector<std::uint8_t> msdu = Bytes{}.u8(0xAA).u8(0xAA).u8(0x03).zeros(3).u8(0x88).u8(0xB5)
                                               .raw(pattern(64, 9));
    EXPECT_FALSE(fw->network_send(0, kStation, far, msdu, 0));
    EXPECT_FALSE(fw->network_send(0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, far, msdu, 0));
    EXPECT_TRUE(fw->air_log().empty());
    EXPECT_TRUE(in.empty());
    const std::vector<std::uint8_t> eapol = Bytes{}.u8(0xAA).u8(0xAA).u8(0x03).zeros(3).u8(0x88).u8(0x8E)
                                                .raw(pattern(20, 3));
    EXPECT_TRUE(fw->network_send(0, kStation, nb::kWpa2, eapol, 0));
    ASSERT_EQ(fw->air_log().size(), 1u);
    EXPECT_EQ(fw->air_log()[0].frame[1], 0x02);  // From DS, not protected
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].bytes[17], 1);  // the descriptor says: received in the clear

    const std::vector<std::uint8_t> tk = pattern(16, 0x21);
    ASSERT_EQ(send(kKeyMaterial, cipher_key(2, 0x0006, tk, nb::kWpa2)).result(), 0);
    station().ap.pairwise = AirKey{AirCipher::ccmp, tk, 0, 16, 24};
    in.clear();
    EXPECT_TRUE(fw->network_send(0, kStation, far, msdu, 0));
    ASSERT_EQ(fw->air_log().size(), 2u);
    EXPECT_EQ(fw->air_log()[1].frame[1], 0x42);  // From DS, protected
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].bytes[17], 0);  // received protected
}

TEST_F(JoinTest, OnAWmmLinkDataGoesAsQosDataWithTheTidOfItsPriority) {
    ASSERT_EQ(associate(nb::kWmm, "TV-WMM", 1, kWmmTlv).u16(10), 0);
    fw->clear_air_log();
    const Frame sent = host_data_frame(nb::kWmm, pattern(50, 1));
    for (std::uint8_t priority = 0; priority < 8; ++priority) send_data(sent, priority);
    ASSERT_EQ(fw->air_log().size(), 8u);
    for (std::uint8_t priority = 0; priority < 8; ++priority) {
        const Frame& air = fw->air_log()[priority].frame;
        ASSERT_EQ(air.size(), sent.size() + 2);
        EXPECT_EQ(air[0], 0x88);              // QoS data
        EXPECT_EQ(air[24], priority);         // QoS control: the TID
        EXPECT_EQ(air[25], 0);
        EXPECT_EQ(Frame(air.begin() + 26, air.end()), Frame(sent.begin() + 24, sent.end()));
    }
    // The access point's frames come as QoS data too, with the TID in the descriptor's priority.
    in.clear();
    const std::vector<std::uint8_t> msdu = Bytes{}.u8(0xAA).u8(0xAA).u8(0x03).zeros(3).u8(0x88).u8(0xB5).zeros(20);
    ASSERT_TRUE(fw->network_send(0, kStation, {0x02, 0x99, 0x99, 0, 0, 2}, msdu, 5));
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(ByteReader(in[0].bytes).u8(10), 5);
    EXPECT_EQ(in[0].bytes[kRxPdSize], 0x88);
    EXPECT_EQ(in[0].bytes[kRxPdSize + 24], 5);
    // A link without WMM sends plain data.
    ASSERT_EQ(associate(nb::kOpen, "TV-Open", 1, kWmmTlv).u16(10), 0);
    fw->clear_air_log();
    send_data(host_data_frame(nb::kOpen, pattern(50, 1)), 6);
    EXPECT_EQ(fw->air_log()[0].frame[0], 0x08);
}

}  // namespace wlan_fw_join_test
}  // namespace wlan_fw_test
