// The private OIDs of management tools through NDIS, against the simulated firmware: raw host commands bounded by
// their own size, register and memory reads answered in place, deep sleep's idle time capped.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "adapter_fixture.h"
#include "platform/ndis_oid.h"

namespace {

using adapter_test::AdapterTest;

class PrivateOidTest : public AdapterTest {
protected:
    host::Adapter& running() {
        host::Adapter& device = add_device();
        EXPECT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
        return device;
    }
    static std::vector<UCHAR> words(std::initializer_list<std::uint32_t> values) {
        std::vector<UCHAR> bytes;
        for (std::uint32_t v : values) {
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<UCHAR>(v >> (8 * i)));
        }
        return bytes;
    }
    host::OidResult query(host::Adapter& device, NDIS_OID oid, std::vector<UCHAR> input) {
        host::OidRequestArgs args;
        args.type = NdisRequestQueryInformation;
        args.oid = oid;
        args.input = std::move(input);
        args.buffer_length = static_cast<ULONG>(args.input.size());
        return device.request(args);
    }
};

// A host command's size field must cover its 8-byte header and lie inside the buffer; nothing reaches the firmware
// otherwise.
TEST_F(PrivateOidTest, AHostCommandWhoseSizeDoesNotFitItsHeaderOrItsBufferIsRefused) {
    host::Adapter& device = running();
    const std::size_t sent = device_of().firmware()->commands().size();
    struct Case {
        USHORT size;
        ULONG length;
    };
    for (const Case& c : {Case{0, 16}, Case{7, 16}, Case{17, 16}, Case{2049, 2100}}) {
        SCOPED_TRACE(c.size);
        std::vector<UCHAR> command(c.length, 0);
        command[0] = 0x03;  // the hardware description read
        command[2] = static_cast<UCHAR>(c.size);
        command[3] = static_cast<UCHAR>(c.size >> 8);
        const host::OidResult result = query(device, 0xFFFF0001, command);
        EXPECT_EQ(result.status, NDIS_STATUS_INVALID_PARAMETER);
        EXPECT_FALSE(result.pended);
    }
    EXPECT_EQ(device_of().firmware()->commands().size(), sent);
    device.halt();
    expect_no_violations();
}

// {type, offset, value} and {address, value}: the value comes back in place, and the count is 12 and 8.
TEST_F(PrivateOidTest, RegisterAndMemoryReadsAnswerInPlaceWithTheirCounts) {
    host::Adapter& device = running();
    const host::OidResult reg = query(device, 0xFFFF0003, words({1, 0x20, 0xA5A5A5A5}));
    EXPECT_EQ(reg.status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(reg.pended);
    ASSERT_EQ(reg.bytes_written, 12u);
    EXPECT_EQ(std::vector<UCHAR>(reg.data.begin(), reg.data.begin() + 8), words({1, 0x20}));
    EXPECT_NE(std::vector<UCHAR>(reg.data.begin() + 8, reg.data.end()), words({0xA5A5A5A5}));

    const host::OidResult mem = query(device, 0xFFFF000F, words({0x00001000, 0xA5A5A5A5}));
    EXPECT_EQ(mem.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(mem.bytes_written, 8u);
    EXPECT_EQ(std::vector<UCHAR>(mem.data.begin(), mem.data.begin() + 4), words({0x00001000}));
    device.halt();
    expect_no_violations();
}

// The firmware's four release bytes, then the driver version words 14, 69, 17064, 93; 20 bytes, at once.
TEST_F(PrivateOidTest, TheVersionsComeBackAtOnceInTwentyBytes) {
    host::Adapter& device = running();
    const host::OidResult result = query(device, 0xFFFF0007, std::vector<UCHAR>(20, 0xEE));
    EXPECT_EQ(result.status, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(result.pended);
    ASSERT_EQ(result.bytes_written, 20u);
    EXPECT_EQ(std::vector<UCHAR>(result.data.begin() + 4, result.data.end()), words({14, 69, 17064, 93}));
    device.halt();
    expect_no_violations();
}

// An authorized-device list of more than 32 devices is refused before anything is sent; 32 go to the firmware,
// and the OID waits for its answer.
TEST_F(PrivateOidTest, AnAuthorizedDeviceListOfMoreThanThirtyTwoIsRefused) {
    host::Adapter& device = running();
    struct Case {
        USHORT count;
        NDIS_STATUS expected;
    };
    for (const Case& c : {Case{33, NDIS_STATUS_INVALID_LENGTH}, Case{0xFFFF, NDIS_STATUS_INVALID_LENGTH},
                          Case{32, NDIS_STATUS_SUCCESS}}) {
        SCOPED_TRACE(c.count);
        std::vector<UCHAR> list(6 + 6 * 33, 0x11);
        list[4] = static_cast<UCHAR>(c.count);
        list[5] = static_cast<UCHAR>(c.count >> 8);
        const std::size_t sent = device_of().firmware()->commands().size();
        host::OidRequestArgs args;
        args.type = NdisRequestSetInformation;
        args.oid = 0xFFFF0012;
        args.input = list;
        const host::OidResult result = device.request(args);
        const bool accepted = c.expected == NDIS_STATUS_SUCCESS;
        if (!accepted) {
            EXPECT_EQ(result.status, c.expected);
        }
        EXPECT_TRUE(result.completed);
        EXPECT_EQ(result.pended, accepted);  // an accepted list waits for the firmware's answer
        EXPECT_EQ(device_of().firmware()->commands().size() > sent, accepted);
    }
    device.halt();
    expect_no_violations();
}

// The WAPI mode round-trips through the MIB; a vendor IE slot the core refuses (slot 9, or an IE over 256 bytes)
// fails the OID at once.
TEST_F(PrivateOidTest, TheWapiModeIsKeptAndARefusedVendorIeSlotFails) {
    host::Adapter& device = running();
    EXPECT_EQ(device.set(0xFF300003, words({2})).status, NDIS_STATUS_SUCCESS);
    const host::OidResult mode = query(device, 0xFF300003, words({0}));
    EXPECT_EQ(mode.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(mode.data, words({2}));

    struct Case {
        std::uint32_t slot;
        std::size_t ie_length;
        NDIS_STATUS expected;
    };
    for (const Case& c : {Case{9, 4, NDIS_STATUS_FAILURE}, Case{0, 257, NDIS_STATUS_FAILURE},
                          Case{0, 4, NDIS_STATUS_SUCCESS}}) {
        SCOPED_TRACE(c.slot);
        std::vector<UCHAR> buffer = words({c.slot, 0x1});
        buffer.push_back(0xDD);
        buffer.push_back(static_cast<UCHAR>(c.ie_length - 2));
        buffer.resize(8 + c.ie_length, 0x50);
        EXPECT_EQ(device.set(0xFFFF000B, buffer).status, c.expected);
    }
    device.halt();
    expect_no_violations();
}

}  // namespace
