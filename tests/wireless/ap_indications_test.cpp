// The access point's native 802.11 indications: incoming association started, request received and completion,
// and the start channel, byte for byte as NDIS receives them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "control/pavo_mib.h"
#include "fake_core.h"
#include "frame/pavo_main.h"
#include "frame/pavo_ndis.h"
#include "host/ndis_host.h"
#include "wireless_fixture.h"

namespace ap_indications_test {

using fake_core::FakeCore;
using Bytes = std::vector<UCHAR>;

// Peer address used by every indication; bytes 4 to 9 of each recorded buffer below are these six
// bytes.
const UCHAR kPeer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0xA1};

// Reads four bytes at any byte offset through memcpy, so offsets that are not multiples of four
// can be read; the result is in host byte order.
ULONG u32_at(const Bytes& b, std::size_t at) {
    ULONG v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// A station on port 0 and a micro-AP on port 1 over a dual-band MIB, with an NDIS host adapter recording what is
// indicated.
class ApIndicationsTest : public wireless_test::WirelessTest {
protected:
    ApIndicationsTest() : ndis(machine), host_adapter(ndis.add_adapter()), adapter(2), core(adapter.get()) {
        fake_core::script_dual_band_device(core);
        ppavo = adapter.get();
        ppavo->ndis_adapter_handle = host_adapter.handle();
        adapter.priv(1)->bss_type = PAVO_BSS_TYPE_UAP;
        EXPECT_EQ(pavo_mib_open(ppavo), CORA_STATUS_SUCCESS);
        // Taken after the MIB is opened, so the destructor's comparison counts only blocks made by
        // the indications themselves.
        baseline = machine.ledger().count();
    }
    ~ApIndicationsTest() override {
        EXPECT_EQ(machine.ledger().count(), baseline);  // every variable-size block freed
        pavo_mib_close(ppavo);
        expect_no_violations();
    }
    std::size_t indications() const { return host_adapter.status_indications().size(); }
    const host::StatusRecord& last() const { return host_adapter.status_indications().back(); }

    host::NdisHost ndis;
    host::Adapter& host_adapter;
    fake_core::TestAdapter adapter;
    FakeCore core;
    pavo_adapter* ppavo = nullptr;
    std::size_t baseline = 0;
};

TEST_F(ApIndicationsTest, StartedAndRequestReceivedCarryThePeerAndTheRequest) {
    ASSERT_EQ(pavo_ndis_indicate_incoming_assoc_started(ppavo, 1, kPeer), CORA_STATUS_SUCCESS);
    EXPECT_EQ(last().code, 0x4003000Du);
    EXPECT_EQ(last().port, 1u);
    // A ten-byte buffer on port 1 whose last six bytes are the peer.
    EXPECT_EQ(last().buffer, (Bytes{0x80, 1, 10, 0, 0x02, 0, 0, 0, 0, 0xA1}));

    const Bytes request = {0x01, 0x00, 0x0a, 0x00, 0x00, 0x02, 'a', 'b'};
    ASSERT_EQ(pavo_ndis_indicate_incoming_assoc_request(ppavo, 1, kPeer, TRUE, request.data(),
                                                        static_cast<ULONG>(request.size())),
              CORA_STATUS_SUCCESS);
    EXPECT_EQ(last().code, 0x4003000Eu);
    // The fixed part is 20 bytes: offset 10 holds the TRUE flag as 1, offset 12 holds the
    // request's offset (20, right after the fixed part) and offset 16 its length (8), and the
    // request bytes follow.
    Bytes expect = {0x80, 1, 20, 0, 0x02, 0, 0, 0, 0, 0xA1, 1, 0, 20, 0, 0, 0, 8, 0, 0, 0};
    expect.insert(expect.end(), request.begin(), request.end());
    EXPECT_EQ(last().buffer, expect);

    // With no request pointer the length 99 is ignored: the offset and length stay zero and only
    // the fixed 20 bytes are sent.
    ASSERT_EQ(pavo_ndis_indicate_incoming_assoc_request(ppavo, 1, kPeer, FALSE, nullptr, 99), CORA_STATUS_SUCCESS);
    EXPECT_EQ(last().buffer, (Bytes{0x80, 1, 20, 0, 0x02, 0, 0, 0, 0, 0xA1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    EXPECT_EQ(pavo_ndis_indicate_incoming_assoc_started(ppavo, 1, nullptr), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_ndis_indicate_incoming_assoc_request(nullptr, 1, kPeer, FALSE, nullptr, 0), CORA_STATUS_INVAL);
    // The two invalid calls indicated nothing, which leaves only the three successful ones.
    EXPECT_EQ(indications(), 3u);
}

TEST_F(ApIndicationsTest, CompletionTakesItsStatusFromAResponseLongEnoughToHoldIt) {
    const Bytes request = {0x01, 0x00, 0x0a, 0x00};                      // open: no privacy bit
    // The status is read little-endian from bytes 2 and 3: 0x11, 0x00 gives 17.
    const Bytes response = {0x01, 0x00, 0x11, 0x00, 0x01, 0xC0, 0x01, 0x82};  // status 17
    const Bytes beacon = {0xAA, 0xBB, 0xCC};
    ASSERT_EQ(pavo_ndis_indicate_incoming_assoc_complete(ppavo, 1, kPeer, FALSE, request.data(), 4, response.data(),
                                                         static_cast<ULONG>(response.size()), beacon.data(), 3),
              CORA_STATUS_SUCCESS);
    const Bytes& b = last().buffer;
    EXPECT_EQ(last().code, 0x4003000Fu);
    // 68 fixed bytes, then 4 of request, 8 of response and 3 of beacon, packed in that order: 83
    // bytes in all.
    ASSERT_EQ(b.size(), 68u + 4 + 8 + 3);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 10), (Bytes{0x80, 1, 64, 0, 0x02, 0, 0, 0, 0, 0xA1}));
    EXPECT_EQ(u32_at(b, 12), 17u);
    EXPECT_EQ(b[16], 0);
    // Each offset follows from the block before it: request at 68, response at 68 + 4 = 72, beacon
    // at 72 + 8 = 80.
    EXPECT_EQ(u32_at(b, 20), 68u);  // request
    EXPECT_EQ(u32_at(b, 24), 4u);
    EXPECT_EQ(u32_at(b, 28), 72u);  // response
    EXPECT_EQ(u32_at(b, 32), 8u);
    EXPECT_EQ(u32_at(b, 36), 1u);   // open system
    EXPECT_EQ(u32_at(b, 40), 0u);
    EXPECT_EQ(u32_at(b, 44), 0u);
    // The active PHY list sits inside the fixed part, at offset 64 with 4 bytes, just before the
    // request.
    EXPECT_EQ(u32_at(b, 48), 64u);  // active PHY list
    EXPECT_EQ(u32_at(b, 52), 4u);
    EXPECT_EQ(u32_at(b, 56), 80u);  // beacon
    EXPECT_EQ(u32_at(b, 60), 3u);
    EXPECT_EQ(Bytes(b.begin() + 72, b.begin() + 80), response);
    EXPECT_EQ(Bytes(b.begin() + 80, b.end()), beacon);

    // A 4-byte response: status 1 from no one, and the response is not copied.
    const Bytes short_response = {0x01, 0x00, 0x00, 0x00};
    ASSERT_EQ(pavo_ndis_indicate_incoming_assoc_complete(ppavo, 1, kPeer, TRUE, nullptr, 0, short_response.data(), 4,
                                                         nullptr, 0),
              CORA_STATUS_SUCCESS);
    const Bytes& s = last().buffer;
    // With no request, a response that is not copied and no beacon, only the 68-byte fixed part
    // remains, and the response offset and length are zero.
    ASSERT_EQ(s.size(), 68u);
    EXPECT_EQ(u32_at(s, 12), 1u);
    EXPECT_EQ(s[16], 0xFF);
    EXPECT_EQ(s[17], 1);
    EXPECT_EQ(s[18], 1);
    EXPECT_EQ(u32_at(s, 28), 0u);
    EXPECT_EQ(u32_at(s, 32), 0u);
}

TEST_F(ApIndicationsTest, CompletionWhoseLengthsOverflowIndicatesNothing) {
    const Bytes one = {0};
    // 68 + 0xFFFFFFF0 already exceeds 32 bits (0x100000034), so the total size cannot be formed
    // and the call fails before indicating anything.
    EXPECT_EQ(pavo_ndis_indicate_incoming_assoc_complete(ppavo, 1, kPeer, FALSE, one.data(), 0xFFFFFFF0u, nullptr, 0,
                                                         one.data(), 0x20),
              CORA_STATUS_FAILURE);
    EXPECT_EQ(indications(), 0u);
}

TEST_F(ApIndicationsTest, StartChannelCarriesThePortsPhyAndChannel) {
    ASSERT_EQ(MIB::set_dot11_current_channel(ppavo, 36, 1), CORA_STATUS_SUCCESS);
    ASSERT_EQ(MIB::set_dot11_current_phy_id(ppavo, 2, 1), CORA_STATUS_SUCCESS);
    // Channel 36 and PHY 2, set for port 1, appear in the 12-byte buffer at offsets 8 and 4.
    ASSERT_EQ(pavo_ndis_indicate_ap_start_channel(ppavo, 1), CORA_STATUS_SUCCESS);
    EXPECT_EQ(last().code, 0x40030011u);
    EXPECT_EQ(last().port, 1u);
    EXPECT_EQ(last().buffer, (Bytes{0x80, 1, 12, 0, 2, 0, 0, 0, 36, 0, 0, 0}));
}

}  // namespace ap_indications_test
