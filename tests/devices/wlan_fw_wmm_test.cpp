// Simulated firmware: block-ack requests answered for the air peer and the WMM commands.
#include <string>
#include <vector>

#include "devices/wlan_fw_fixture.h"

namespace wlan_fw_test {
namespace wlan_fw_wmm_test {

// The peer's MAC address, carried in every block-ack request and deletion.
const std::vector<std::uint8_t> kPeer{0x02, 0x50, 0x45, 0x45, 0x52, 0x01};

// The ADDBA body is a zero byte, the peer address, the dialog token, the parameter set, 0xFFFF and
// a zero word, 14 bytes in all; with the 8 leading bytes that is the 22 the size check expects.
std::vector<std::uint8_t> addba_body(std::uint8_t token, std::uint16_t param) {
    return Bytes{}.u8(0).raw(kPeer).u8(token).u16(param).u16(0xFFFF).u16(0);
}

TEST_F(FirmwareTest, AnAcceptedAddbaOpensAnAgreementAndADelbaEndsIt) {
    init();
    // 0x0002 | 5 << 2 | 32 << 6 = 0x0816: bit 1 set, 5 in bits 2-5 and 32 from bit 6. The
    // agreement records them as TID 5 and window 32.
    const Response r = send(0x00CE, addba_body(7, 0x0002 | (5 << 2) | (32 << 6)));
    EXPECT_EQ(r.code(), 0x80CE);
    EXPECT_EQ(r.size(), 24);
    EXPECT_EQ(r.u8(8), 0);                 // result
    // The answer lays out result at 8, the peer from 9, the token at 15, the status at 16 and the
    // parameter set at 18.
    EXPECT_EQ(r.u8(15), 7);                // token
    EXPECT_EQ(r.u16(16), 0);               // accepted
    EXPECT_EQ(r.u16(18), 0x0816);          // the parameter set back
    ASSERT_EQ(fw->air_peer().agreements().size(), 1u);
    EXPECT_EQ(fw->air_peer().agreements()[0].tid, 5);
    EXPECT_EQ(fw->air_peer().agreements()[0].window, 32);
    // The deletion names the same peer, and the top four bits of 0x5800 give 5, the agreement's
    // TID; the 20-byte answer has result 0 and the agreement is gone.
    const Response d = send(0x00D0, Bytes{}.u8(0).raw(kPeer).u16(0x5800).u16(0).u8(0));
    EXPECT_EQ(d.size(), 20);
    EXPECT_EQ(d.u8(8), 0);
    EXPECT_TRUE(fw->air_peer().agreements().empty());
}

TEST_F(FirmwareTest, ThePeersRefusalIsRelayed) {
    init();
    // With the peer refusing, the answer carries 2 as its result byte and 37 at offset 16, and no
    // agreement is kept. The following deletion answers result 1.
    fw->air_peer().block_ack = {37, 2, 1};
    const Response r = send(0x00CE, addba_body(1, 0x0002 | (32 << 6)));
    EXPECT_EQ(r.u8(8), 2);
    EXPECT_EQ(r.u16(16), 37);
    EXPECT_TRUE(fw->air_peer().agreements().empty());
    const Response d = send(0x00D0, Bytes{}.u8(0).raw(kPeer).u16(0x0800).u16(0).u8(0));
    EXPECT_EQ(d.u8(8), 1);
}

TEST_F(FirmwareTest, MalformedBlockAckRequestsAreProtocolErrors) {
    init();
    // Each malformed request is followed by expect_errors with its text: token 0, bit 0 set in the
    // parameter set, one extra byte, and a non-zero first byte on a deletion.
    send(0x00CE, addba_body(0, 0x0002));
    expect_errors({"dialog token 0"});
    send(0x00CE, addba_body(1, 0x0003));
    expect_errors({"is not immediate without A-MSDU"});
    send(0x00CE, Bytes{}.raw(addba_body(1, 0x0002)).u8(0));
    expect_errors({"size 23, expected 22"});
    send(0x00D0, Bytes{}.u8(1).raw(kPeer).u16(0x0800).u16(0).u8(0));
    expect_errors({"result byte set"});
}

TEST_F(FirmwareTest, WmmStatusCarriesEachCategoryAndTheElement) {
    init();
    // Categories 1 and 3 get status triples and the element is 24 bytes of 0x33. The answer then
    // holds four 10-byte category TLVs and a 28-byte element TLV.
    fw->state().wmm.ac_status[1] = {1, 0, 0};
    fw->state().wmm.ac_status[3] = {0, 1, 1};
    fw->state().wmm.param_ie.assign(24, 0x33);
    const Response r = send(0x0071, Bytes{}.zeros(84));
    ASSERT_EQ(r.size(), 8 + 4 * 10 + 28);
    // TLV of VO: type, length 6, {AC 3, disabled 0, 0, 0, flow required 1, flow created 1}
    const std::vector<std::uint8_t> vo(r.bytes.begin() + 8 + 30, r.bytes.begin() + 8 + 40);
    EXPECT_EQ(vo, (std::vector<std::uint8_t>{0x10, 0x01, 0x06, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x01}));
    // After 8 + 40 bytes comes the element TLV, with type 0x00DD and length 24.
    EXPECT_EQ(r.u16(48), 0x00DD);
    EXPECT_EQ(r.u16(50), 24);
    // Any non-zero byte in the 84-byte request body is reported.
    send(0x0071, Bytes{}.u8(1).zeros(83));
    expect_errors({"non-zero body"});
    // The event carries the same status, or nothing.
    in.clear();
    // With no status, the event is just its 8 bytes.
    fw->raise_wmm_status_changed(0, 0, false);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].bytes.size(), 8u);
}

TEST_F(FirmwareTest, TrafficStreamsAreKeptUntilDeleted) {
    init();
    const std::vector<std::uint8_t> tspec{0xA1, 0xA2, 0xA3};
    // The traffic-stream add sends two 32-bit words, the byte 9, a zero byte and the 3 tspec
    // bytes. The 21-byte answer echoes 9 at 16 and ends with the last tspec byte at 20.
    const Response r = send(0x006E, Bytes{}.u32(0).u32(500).u8(9).u8(0).raw(tspec));
    EXPECT_EQ(r.size(), 21);
    EXPECT_EQ(r.u8(16), 9);
    EXPECT_EQ(r.u8(20), 0xA3);
    ASSERT_EQ(fw->state().wmm.tspecs.size(), 1u);
    // Deleting with the same tspec empties the stored list.
    send(0x006F, Bytes{}.u32(0).u8(0).u8(37).raw(tspec));
    EXPECT_TRUE(fw->state().wmm.tspecs.empty());
    // A queue-stats selector byte without bit 0 is reported; with selector 1 at offset 4 the
    // request is counted.
    send(0x0081, Bytes{}.zeros(37));
    expect_errors({"selector without bit 0"});
    send(0x0081, Bytes{}.zeros(4).u8(1).zeros(32));
    EXPECT_EQ(fw->state().wmm.queue_stats_seen, 1u);
}

}  // namespace wlan_fw_wmm_test
}  // namespace wlan_fw_test
