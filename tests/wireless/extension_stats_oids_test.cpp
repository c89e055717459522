// The NIC-specific extension (a query or set wrapped in one method, its inner length bounded) and the general and
// native 802.11 statistics queries.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "adapter_fixture.h"
#include "oid_bytes.h"

namespace extension_stats_oids_test {

using oid_bytes::Bytes;
using oid_bytes::put32;
using oid_bytes::get32;

// OIDs used as raw 32-bit values: the extension method, the two inner targets it wraps, and the
// two statistics queries.
constexpr NDIS_OID kExtension = 0x0D01035C;
constexpr NDIS_OID kCurrentChannel = 0x0D010335;
constexpr NDIS_OID kRtsThreshold = 0x0D01031F;
constexpr NDIS_OID kGenStatistics = 0x00020106;
constexpr NDIS_OID kDot11Statistics = 0x0E020183;

class ExtensionStatsTest : public adapter_test::AdapterTest {
protected:
    ExtensionStatsTest() : device(add_device()) {
        EXPECT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
    }
    ~ExtensionStatsTest() override {
        device.halt();
        expect_no_violations();
    }
    // Builds the extension's input: the type at offset 0, the inner OID at 4, the inner length at
    // 12, zero-filled to a 24-byte fixed part, then the inner bytes. `room` is the output length
    // the handler may fill.
    host::OidResult extension(ULONG type, NDIS_OID oid, ULONG inner_length, const Bytes& inner, ULONG room = 64) {
        Bytes request;
        put32(request, 0, type);
        put32(request, 4, oid);
        put32(request, 12, inner_length);
        request.resize(24, 0);
        request.insert(request.end(), inner.begin(), inner.end());
        host::OidRequestArgs args;
        args.type = NdisRequestMethod;
        args.oid = kExtension;
        args.input = request;
        args.output_length = room;
        // A method request uses one buffer for input and output, so the buffer must hold the whole
        // input even when `room` is smaller.
        args.buffer_length = std::max<ULONG>(room, static_cast<ULONG>(request.size()));
        return device.request(args);
    }
    host::Adapter& device;
};

TEST_F(ExtensionStatsTest, TheExtensionRunsTheInnerRequestThroughTheEntryAndBoundsItsLength) {
    const ULONG channel = get32(device.query(kCurrentChannel, 4).data, 0);
    const host::OidResult query = extension(0, kCurrentChannel, 4, Bytes(4, 0));
    ASSERT_EQ(query.status, NDIS_STATUS_SUCCESS);
    // The 24-byte fixed part plus the 4-byte inner answer; the written count lands at offset 16
    // and the channel at offset 24.
    ASSERT_GE(query.data.size(), 28u);
    EXPECT_EQ(get32(query.data, 16), 4u);  // the inner bytes written
    EXPECT_EQ(get32(query.data, 24), channel);

    Bytes value;
    put32(value, 0, 1234);
    EXPECT_EQ(extension(1, kRtsThreshold, 4, value).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(get32(device.query(kRtsThreshold, 4).data, 0), 1234u);

    // Only type 0 (query) and type 1 (set) are accepted; types 2 and 7 are refused as invalid
    // data.
    EXPECT_EQ(extension(2, kRtsThreshold, 4, value).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(extension(7, kRtsThreshold, 4, value).status, NDIS_STATUS_INVALID_DATA);
    // An inner length past the extension's buffer (64 bytes: 40 after the fixed part) is refused.
    EXPECT_EQ(extension(0, kCurrentChannel, 41, Bytes(4, 0)).status, NDIS_STATUS_INVALID_LENGTH);
    // A length near the 32-bit limit is refused too, and the threshold read back still being 1234
    // shows no part of the set was applied.
    EXPECT_EQ(extension(1, kRtsThreshold, 0xFFFFFFF0, value).status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(get32(device.query(kRtsThreshold, 4).data, 0), 1234u);
}

TEST_F(ExtensionStatsTest, StatisticsAnswerTheirHeadersAndTheSupportedMask) {
    const host::OidResult general = device.query(kGenStatistics, 152);
    ASSERT_EQ(general.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(general.data.size(), 152u);
    EXPECT_EQ(Bytes(general.data.begin(), general.data.begin() + 4), (Bytes{0x80, 0x01, 0x98, 0x00}));
    EXPECT_EQ(get32(general.data, 4), 0x0839FFECu);
    // Past the 8-byte header, every byte of the general statistics is zero.
    for (std::size_t i = 8; i < 152; ++i) ASSERT_EQ(general.data[i], 0) << i;

    // The dual-band device lists four PHYs: 256 bytes and 144 per PHY.
    const host::OidResult short_query = device.query(kDot11Statistics, 831);
    // Four PHYs give 256 + 4 × 144 = 832 bytes, so 831 is one short and the answer reports exactly
    // 832 needed.
    EXPECT_EQ(short_query.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(short_query.bytes_needed, 832u);
    const host::OidResult dot11 = device.query(kDot11Statistics, 832);
    ASSERT_EQ(dot11.status, NDIS_STATUS_SUCCESS);
    ASSERT_GE(dot11.data.size(), 4u);
    EXPECT_EQ(Bytes(dot11.data.begin(), dot11.data.begin() + 4), (Bytes{0x80, 0x01, 0x90, 0x01}));
}

}  // namespace extension_stats_oids_test
