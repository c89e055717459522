// Operation-mode, capability and address OIDs through NDIS on the simulated adapter, and the port-mode gates of the
// OID table before and after a port changes mode.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "adapter_fixture.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_driver.h"
#include "platform/dot11.h"
#include "platform/ndis_oid.h"

namespace operation_mode_oids_test {

using adapter_test::AdapterTest;

constexpr NDIS_OID kCurrentOperationMode = 0x0D010308;
constexpr NDIS_OID kOperationModeCapability = 0x0D010307;
constexpr NDIS_OID kExtStaCapability = 0x0E010196;
constexpr NDIS_OID kPermanentAddress = 0x0D010703;
constexpr NDIS_OID kCurrentAddress = 0x0D010702;
constexpr NDIS_OID kAvailableChannelList = 0x0E030103;  // access point only
constexpr NDIS_OID kPmkidList = 0x0E010280;             // station only

// The caller must keep offset + 4 within bytes. The value is taken in host byte order.
ULONG read_u32(const std::vector<UCHAR>& bytes, std::size_t offset) {
    ULONG value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

// Builds the 8-byte set buffer: the first four bytes stay zero and the mode goes at offset 4.
std::vector<UCHAR> op_mode(ULONG value) {
    std::vector<UCHAR> bytes(8, 0);
    std::memcpy(bytes.data() + 4, &value, 4);
    return bytes;
}

class OperationModeOidsTest : public AdapterTest {
protected:
    // Adds the device and brings it up; initialize must succeed before restart is tried. An ASSERT
    // here leaves only this helper, so the calling test goes on even if start-up failed.
    void start(const host::KeywordStore& keywords = {}) {
        device = &add_device(keywords);
        ASSERT_EQ(device->initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(device->restart(), NDIS_STATUS_SUCCESS);
    }
    // Halts only a device that is not already halted, so a test may halt it itself. Every test
    // then ends with the fixture's violation check.
    ~OperationModeOidsTest() override {
        if (device != nullptr && device->state() != host::AdapterState::Halted) device->halt();
        expect_no_violations();
    }
    // Queries port 0's mode with an 8-byte buffer. The mode is read at offset 4, the same place
    // op_mode writes it.
    ULONG mode_of_port0() {
        const host::OidResult r = device->query(kCurrentOperationMode, 8);
        EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(r.bytes_written, 8u);
        // A short answer yields 0 instead of reading past the data. 0 is also a refused mode, so
        // it never matches a value the tests expect.
        return r.data.size() >= 8 ? read_u32(r.data, 4) : 0;
    }

    // Stays null until start runs, which is why the destructor tests it.
    host::Adapter* device = nullptr;
};

TEST_F(OperationModeOidsTest, EachOfTheSixModesIsSetAndReadBackAndAnyOtherIsRefused) {
    start();
    // Right after start the port reports 0x4.
    EXPECT_EQ(mode_of_port0(), 0x00000004u);
    // The list ends with 0x4, so the port is back in its starting mode before the refusal loop
    // below expects 0x4.
    for (ULONG value : {0x00000008u, 0x80000000u, 0x00000010u, 0x00000020u, 0x00000040u, 0x00000004u}) {
        SCOPED_TRACE(testing::Message() << std::hex << value);
        EXPECT_EQ(device->set(kCurrentOperationMode, op_mode(value)).status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(mode_of_port0(), value);
    }
    for (ULONG value : {0x00000002u, 0x00000000u, 0x0000000Cu}) {
        SCOPED_TRACE(testing::Message() << std::hex << value);
        // A refused value answers BAD_VERSION and leaves the mode as it was.
        EXPECT_EQ(device->set(kCurrentOperationMode, op_mode(value)).status, NDIS_STATUS_BAD_VERSION);
        EXPECT_EQ(mode_of_port0(), 0x00000004u);
    }
}

TEST_F(OperationModeOidsTest, TheModeOfThePortDecidesWhichRowsItAnswers) {
    start();
    // Before the switch to 0x8, the access-point row is stopped by the mode gate.
    EXPECT_EQ(device->query(kAvailableChannelList, 16).status, NDIS_STATUS_INVALID_STATE);
    ASSERT_EQ(device->set(kCurrentOperationMode, op_mode(0x00000008)).status, NDIS_STATUS_SUCCESS);
    // The access-point row now reaches its handler; the station-only row is refused by the gate.
    EXPECT_EQ(device->query(kAvailableChannelList, 16).status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(device->query(kPmkidList, 12).status, NDIS_STATUS_INVALID_STATE);
    ASSERT_EQ(device->set(kCurrentOperationMode, op_mode(0x00000004)).status, NDIS_STATUS_SUCCESS);
    // Switching back to 0x4 closes the access-point row again.
    EXPECT_EQ(device->query(kAvailableChannelList, 16).status, NDIS_STATUS_INVALID_STATE);
}

TEST_F(OperationModeOidsTest, AccessPointChannelListsAreNotSupportedAndPortStateIsOnlyNoted) {
    start();
    ASSERT_EQ(device->set(kCurrentOperationMode, op_mode(0x00000008)).status, NDIS_STATUS_SUCCESS);
    // Both channel-list OIDs answer NOT_SUPPORTED for query and for set once the port is in mode
    // 0x8.
    for (NDIS_OID oid : {kAvailableChannelList, NDIS_OID{0x0E030104}}) {
        SCOPED_TRACE(testing::Message() << std::hex << oid);
        EXPECT_EQ(device->query(oid, 16).status, NDIS_STATUS_NOT_SUPPORTED);
        EXPECT_EQ(device->set(oid, std::vector<UCHAR>(16, 0)).status, NDIS_STATUS_NOT_SUPPORTED);
    }
    // Bytes 0 to 3 carry the same 0x80, 1, size header checked in the ExtSta block, with size 12
    // equal to the buffer length.
    std::vector<UCHAR> notification(12, 0);
    notification[0] = 0x80;
    notification[1] = 1;
    notification[2] = 12;
    notification[4] = 0x02;
    notification[10] = 1;
    const host::OidResult noted = device->set(0x0E01029A, notification);
    EXPECT_EQ(noted.status, NDIS_STATUS_SUCCESS);
    // The set consumes the whole 12 bytes.
    EXPECT_EQ(noted.bytes_read, 12u);
}

TEST_F(OperationModeOidsTest, CapabilityCarriesTheBufferCountsAndAllSixModes) {
    host::KeywordStore keywords;
    keywords.set_int("NumOfRxBuffer", 128);
    keywords.set_int("NumOfTxBuffer", 64);
    start(keywords);
    const host::OidResult r = device->query(kOperationModeCapability, 24);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(r.bytes_written, 24u);
    // The buffer-count keywords come back in the opposite order from how they were set: Tx 64 at
    // offset 12, then Rx 128 at offset 16.
    EXPECT_EQ(read_u32(r.data, 4), 2u);
    EXPECT_EQ(read_u32(r.data, 8), 0u);
    EXPECT_EQ(read_u32(r.data, 12), 64u);
    EXPECT_EQ(read_u32(r.data, 16), 128u);
    // 0x8000007C is the OR of the six accepted mode values: 0x4|0x8|0x10|0x20|0x40 = 0x7C, plus
    // 0x80000000.
    EXPECT_EQ(read_u32(r.data, 20), 0x8000007Cu);
}

TEST_F(OperationModeOidsTest, ExtStaCapabilityIsTheFortyFourByteBlock) {
    start();
    const host::OidResult r = device->query(kExtStaCapability, 44);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    // 44 = a 4-byte header + ten 4-byte fields.
    ASSERT_EQ(r.bytes_written, 44u);
    EXPECT_EQ(r.data[0], 0x80);
    EXPECT_EQ(r.data[1], 1);
    EXPECT_EQ(r.data[2] | (r.data[3] << 8), 44);
    const ULONG sizes[10] = {4, 4, 1, 4, 1, 32, 4, 13, 8, 32};
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(read_u32(r.data, 4 + 4 * i), sizes[i]) << i;
}

TEST_F(OperationModeOidsTest, NativeAddressQueriesAnswerAsTheGeneralOnes) {
    start();
    const host::OidResult permanent = device->query(kPermanentAddress, 6);
    const host::OidResult current = device->query(kCurrentAddress, 6);
    ASSERT_EQ(permanent.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(current.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(permanent.data, (std::vector<UCHAR>{0x02, 0x1e, 0x5a, 0x10, 0x00, 0x01}));
    // Both address queries return the same six bytes on the simulated adapter.
    EXPECT_EQ(current.data, permanent.data);
}

}  // namespace operation_mode_oids_test
