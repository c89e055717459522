// The 802.11n configuration requests and the beacon-interval and ATIM-window requests the core answers today.
#include <gtest/gtest.h>

#include "core_sim.h"

namespace core_11n_requests_test {

using core_test::Req;
using core_test::SimCore;

constexpr ULONG kSet = CORA_ACT_SET;
constexpr ULONG kGet = CORA_ACT_GET;
// The group ID passed as each 11n request's first argument, ahead of the sub-request.
constexpr ULONG k11n = 0xC0000;

// Reads a 32-bit payload word in host byte order; memcpy avoids an unaligned load.
ULONG get32(const Req& r, size_t at) {
    ULONG v = 0;
    std::memcpy(&v, r.payload.data() + at, 4);
    return v;
}

// One byte short of 132: the handler reports 132 as needed and marks the request bad instead of
// running it.
TEST(Core11nRequests, AShortPayloadIsAnsweredWithTheBytesNeeded) {
    SimCore core;
    Req r(k11n, 0xC0002, kSet, 131);
    EXPECT_EQ(cora_ioctl(core.adapter, &r.req), CORA_STATUS_RESOURCE);
    EXPECT_EQ(r.req.bytes_needed, 132u);
    EXPECT_EQ(r.req.status_word, CORA_ERROR_BAD_REQUEST);
}

// A set may use only bits of the device word 0x05810000, with bit 8 as the exception. 0x14000000
// fails on bit 28, while 0x04000100 passes because 0x04000000 is in the device word and bit 8 is
// always allowed.
TEST(Core11nRequests, UserCapabilitiesMustBeTheDevicesOwn) {
    SimCore core([](wlan_fw::FirmwareConfig& c) { c.ht_capability = 0x05810000; });
    Req refused(k11n, 0xC0002, kSet, 132);
    refused.u32(4, 0x14000000).u32(8, 0);  // bit 28 is not the device's
    EXPECT_EQ(cora_ioctl(core.adapter, &refused.req), CORA_STATUS_FAILURE);
    EXPECT_EQ(refused.req.status_word, CORA_ERROR_BAD_REQUEST);
    Req taken(k11n, 0xC0002, kSet, 132);
    taken.u32(4, 0x04000100).u32(8, 2);  // bit 8 may always be asked for; selector 2: 5 GHz only
    ASSERT_EQ(cora_ioctl(core.adapter, &taken.req), CORA_STATUS_SUCCESS);
    Req a(k11n, 0xC0002, kGet, 132);
    a.u32(8, 2);
    ASSERT_EQ(cora_ioctl(core.adapter, &a.req), CORA_STATUS_SUCCESS);
    EXPECT_EQ(get32(a, 4), 0x04000100u);
    Req device(k11n, 0xC0002, kGet, 132);
    // With 1 at offset 12, the get answers the device word instead of a user word.
    device.u32(8, 1).u32(12, 1);
    ASSERT_EQ(cora_ioctl(core.adapter, &device.req), CORA_STATUS_SUCCESS);
    EXPECT_EQ(get32(device, 4), 0x05810000u);
}

// The defaults are priorities 2, 0, 1, 3, 4, 5 and 0xFF for TIDs 6 and 7, with 0xFF throughout the
// second table. A set stores values in TID order until the first bad one, so TIDs 0-2 become 7
// while TID 3 keeps 3, although the request fails.
TEST(Core11nRequests, AggregationPrioritiesStopAtTheFirstBadValue) {
    SimCore core;
    Req get(k11n, 0xC0004, kGet, 132);
    ASSERT_EQ(cora_ioctl(core.adapter, &get.req), CORA_STATUS_SUCCESS);
    const UCHAR defaults[8] = {2, 0, 1, 3, 4, 5, 0xFF, 0xFF};
    for (int tid = 0; tid < 8; ++tid) {
        EXPECT_EQ(get.payload[4 + tid], defaults[tid]) << tid;
        EXPECT_EQ(get.payload[12 + tid], 0xFF) << tid;
    }
    Req set(k11n, 0xC0004, kSet, 132);
    for (int tid = 0; tid < 8; ++tid) {
        set.payload[4 + tid] = 7;
        set.payload[12 + tid] = 0xFF;
    }
    set.payload[4 + 3] = 8;  // TID 3 stops the store
    EXPECT_EQ(cora_ioctl(core.adapter, &set.req), CORA_STATUS_FAILURE);
    EXPECT_EQ(set.req.status_word, CORA_ERROR_BAD_REQUEST);
    Req after(k11n, 0xC0004, kGet, 132);
    ASSERT_EQ(cora_ioctl(core.adapter, &after.req), CORA_STATUS_SUCCESS);
    EXPECT_EQ(after.payload[4 + 2], 7);
    EXPECT_EQ(after.payload[4 + 3], 3);
}

TEST(Core11nRequests, BufferSizesStreamsAndTheMcsSet) {
    SimCore core;
    for (ULONG size : {2048u, 4096u, 8192u}) {
        Req r(k11n, 0xC0006, kSet, 132);
        r.u32(4, size);
        EXPECT_EQ(cora_ioctl(core.adapter, &r.req), CORA_STATUS_SUCCESS) << size;
        // bytes_done counts 8: the sub-request word and the size word.
        EXPECT_EQ(r.req.bytes_done, 8u);
    }
    // Sizes other than 2048, 4096 and 8192 are refused.
    Req odd(k11n, 0xC0006, kSet, 132);
    odd.u32(4, 3000);
    EXPECT_EQ(cora_ioctl(core.adapter, &odd.req), CORA_STATUS_FAILURE);
    Req stream(k11n, 0xC000C, kSet, 132);
    stream.payload[4] = 0x12;
    EXPECT_EQ(cora_ioctl(core.adapter, &stream.req), CORA_STATUS_FAILURE);
    EXPECT_EQ(stream.req.status_word, CORA_ERROR_BAD_REQUEST);
    // After 0x12 is refused, 0x11 is accepted once the status word is cleared.
    stream.payload[4] = 0x11;
    stream.req.status_word = 0;
    ASSERT_EQ(cora_ioctl(core.adapter, &stream.req), CORA_STATUS_SUCCESS);
    Req mcs(k11n, 0xC0008, kGet, 132);
    ASSERT_EQ(cora_ioctl(core.adapter, &mcs.req), CORA_STATUS_SUCCESS);
    EXPECT_EQ(mcs.payload[4], 0xFF);  // one stream
    EXPECT_EQ(mcs.payload[5], 0x00);
    Req mcs_set(k11n, 0xC0008, kSet, 132);
    // The MCS set can only be read.
    EXPECT_EQ(cora_ioctl(core.adapter, &mcs_set.req), CORA_STATUS_FAILURE);
    EXPECT_EQ(mcs_set.req.status_word, CORA_ERROR_UNKNOWN_REQUEST);
}

// The set is answered pending. run(50) delivers the 16-byte command 0x00CD with 0x62 at 10 and 1
// at 12, and the single completion carries status 0.
TEST(Core11nRequests, TheTransmitConfigurationGoesToTheFirmware) {
    SimCore core;
    Req r(k11n, 0xC0001, kSet, 132);
    r.u16(4, 0x0062).u16(6, 1);
    ASSERT_EQ(core.issue(r), CORA_STATUS_PENDING);
    core.run(50);
    // The firmware takes the command as it is built: no protocol error.
    EXPECT_TRUE(core.fw->take_protocol_errors().empty());
    const wlan_fw::ReceivedCommand* sent = core.last_command(0x00CD);
    ASSERT_NE(sent, nullptr);
    ASSERT_EQ(sent->bytes.size(), 16u);
    EXPECT_EQ(sent->bytes[2], 16);  // size
    EXPECT_EQ(sent->bytes[8], 1);   // action set
    EXPECT_EQ(sent->bytes[10], 0x62);
    EXPECT_EQ(sent->bytes[12], 1);
    ASSERT_EQ(core.completions_of(r), 1u);
    EXPECT_EQ(core.completion_of(r)->status_word, 0u);
    EXPECT_EQ(r.payload[4], 0x62);  // the answer read back into the request
}

TEST(CoreBssRequests, TheAtimWindowAndBeaconIntervalAreKeptAsSixteenBits) {
    SimCore core;
    Req set(0x20000, 0x2000A, kSet, 135216);
    set.u32(4, 0x10004);
    // The ATIM window keeps only the low 16 bits, so 0x10004 reads back as 4; a beacon interval of
    // 200 fits and comes back unchanged.
    ASSERT_EQ(cora_ioctl(core.adapter, &set.req), CORA_STATUS_SUCCESS);
    EXPECT_EQ(set.req.bytes_done, 8u);
    Req get(0x20000, 0x2000A, kGet, 135216);
    ASSERT_EQ(cora_ioctl(core.adapter, &get.req), CORA_STATUS_SUCCESS);
    EXPECT_EQ(get32(get, 4), 4u);
    Req beacon(0x20000, 0x20009, kSet, 135216);
    beacon.u32(4, 200);
    ASSERT_EQ(cora_ioctl(core.adapter, &beacon.req), CORA_STATUS_SUCCESS);
    Req beacon_get(0x20000, 0x20009, kGet, 135216);
    ASSERT_EQ(cora_ioctl(core.adapter, &beacon_get.req), CORA_STATUS_SUCCESS);
    EXPECT_EQ(get32(beacon_get, 4), 200u);
}

}  // namespace core_11n_requests_test
