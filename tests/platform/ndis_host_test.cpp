// The NDIS host driving the test miniport through its whole life: load, initialise, OIDs, data, pause, halt, unload.
#include <gtest/gtest.h>

#include <cstring>

#include "ndis_fixture.h"
#include "platform/ndis_oid.h"
#include "platform/ndis_status.h"

namespace ndis_host_test {

using platform_test::bytes_of;
using platform_test::NdisTest;
using platform_test::ulong_of;

TEST_F(NdisTest, MiniportRunsItsWholeLifeAndLeavesNothingBehind) {
    host::Adapter& adapter = load_adapter();
    adapter.keywords().set_network_address(std::vector<UCHAR>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
    ndis.files().put("TESTFW.BIN", {0x5A, 1, 2, 3});
    ASSERT_TRUE(driver->loaded());
    EXPECT_EQ(adapter.start(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter.state(), host::AdapterState::Running);

    // Configuration and files as the miniport read them.
    EXPECT_EQ(test_miniport::observed.test_value, 41u);
    EXPECT_EQ(adapter.keywords().get_int("TestWritten"), 42u);
    ASSERT_EQ(adapter.keywords().writes().size(), 1u);
    EXPECT_EQ(adapter.keywords().writes()[0].keyword, "TestWritten");
    EXPECT_EQ(test_miniport::observed.network_address_length, 6u);
    EXPECT_EQ(test_miniport::observed.network_address[5], 0x55);
    EXPECT_EQ(test_miniport::observed.firmware_length, 4u);
    EXPECT_EQ(test_miniport::observed.firmware_first_byte, 0x5A);

    // Attributes were deep-copied: the supported-OID list lives in the record.
    ASSERT_NE(adapter.registration_attributes(), nullptr);
    EXPECT_EQ(adapter.context(), adapter.registration_attributes()->MiniportAdapterContext);
    EXPECT_EQ(adapter.supported_oids().size(), 5u);
    EXPECT_EQ(adapter.general_attributes()->MtuSize, test_miniport::kMaximumFrameSize);

    // Restart indicated the link state.
    ASSERT_EQ(adapter.status_indications().size(), 1u);
    const auto& status = adapter.status_indications()[0];
    EXPECT_EQ(status.code, NDIS_STATUS_LINK_STATE);
    ASSERT_EQ(status.buffer.size(), sizeof(NDIS_LINK_STATE));
    NDIS_LINK_STATE link;
    std::memcpy(&link, status.buffer.data(), sizeof(link));
    EXPECT_EQ(link.MediaConnectState, static_cast<ULONG>(MediaConnectStateConnected));

    // An OID answered at once and one pended and completed from a timer.
    const auto speed = adapter.query(OID_GEN_LINK_SPEED, 4);
    EXPECT_EQ(speed.status, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(speed.pended);
    EXPECT_EQ(ulong_of(speed.data), test_miniport::kLinkSpeed);
    const auto vendor = adapter.query(OID_GEN_VENDOR_ID, 4);
    EXPECT_TRUE(vendor.pended);
    EXPECT_EQ(vendor.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ulong_of(vendor.data), test_miniport::kVendorId);

    // A frame sent comes back as a receive; the host holds it until the test returns it.
    const host::Frame frame = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4, 5, 6, 0x08, 0x00, 0xAB};
    const auto ids = adapter.send({frame});
    ASSERT_EQ(ids.size(), 1u);
    const host::SendRecord* sent = adapter.send_record(ids[0]);
    ASSERT_TRUE(sent->completed);
    EXPECT_EQ(sent->status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(adapter.receives().size(), 1u);
    EXPECT_EQ(adapter.receives()[0].frames.at(0), frame);
    EXPECT_TRUE(adapter.receives()[0].held);
    EXPECT_EQ(adapter.held_receives(), 1u);

    // Pause pends until the receive comes back, which the host arranges while pausing.
    EXPECT_EQ(adapter.pause(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter.pause_completions(), 1);
    EXPECT_EQ(adapter.held_receives(), 0u);
    EXPECT_TRUE(adapter.receives()[0].returned);

    adapter.halt();
    driver->unload();
    EXPECT_EQ(test_miniport::observed.unloads, 1u);
    EXPECT_FALSE(driver->registered());
    EXPECT_EQ(machine.ledger().count(), 0u) << machine.ledger().describe_live();
    expect_clean();
}

TEST_F(NdisTest, ImageLoadsThroughTheLoaderAndRunsLikeTheLinkedDriver) {
    host::Driver* image = ndis.load_image(TEST_MINIPORT_IMAGE);
    ASSERT_NE(image, nullptr);
    ASSERT_TRUE(image->loaded());
    EXPECT_EQ(image->name(), "test_miniport_image");
    host::AdapterConfig config;
    config.keywords.set_int("TestValue", 7);
    host::Adapter& adapter = image->add_adapter(std::move(config));
    ASSERT_EQ(adapter.start(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter.keywords().get_int("TestWritten"), 8u);
    adapter.send({{1, 2, 3}});
    EXPECT_EQ(adapter.receives().size(), 1u);
    adapter.halt();
    image->unload();
    EXPECT_EQ(machine.ledger().count(), 0u) << machine.ledger().describe_live();
    expect_clean();
}

TEST_F(NdisTest, MissingImageIsReportedByTheLoader) {
    EXPECT_EQ(ndis.load_image("/nonexistent/driver.so"), nullptr);
    expect_violation("loader", "cannot open driver image");
}

// Status buffers in the journal: NDIS_LINK_STATE and NDIS_PM_WAKE_REASON in words, bounded by the buffer; others
// in hex.

std::vector<UCHAR> le_words(std::initializer_list<std::pair<std::size_t, ULONG>> words, std::size_t size) {
    std::vector<UCHAR> b(size, 0);
    for (const auto& [at, value] : words)
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<UCHAR>(value >> (8 * i));
    return b;
}

TEST(StatusBufferText, LinkStateAndWakeReasonReadInWordsWithinTheirBuffer) {
    // 100 Mb/s (100,000,000 = 0x05f5e100) half duplex, connected, receive pause, no auto-negotiation.
    const auto link = le_words({{4, 1}, {8, 1}, {16, 0x05f5e100}, {24, 0x05f5e100}, {32, 2}}, 40);
    EXPECT_EQ(host::status_buffer_text(NDIS_STATUS_LINK_STATE, link),
              "connected, half duplex, 100 Mb/s transmit / 100 Mb/s receive, pause receive only");
    auto flags = link;
    flags[36] = 0x3;
    EXPECT_EQ(host::status_buffer_text(NDIS_STATUS_LINK_STATE, flags),
              "connected, half duplex, 100 Mb/s transmit / 100 Mb/s receive, pause receive only, auto-negotiation "
              "flags 0x00000003");
    EXPECT_EQ(host::status_buffer_text(NDIS_STATUS_LINK_STATE, std::vector<UCHAR>(39, 0)),
              "(short link state: 39 bytes) "
              "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                  "... (+7)");

    // A packet wake: the reason record, the wake packet at 24 (pattern 5, 6 bytes of 6 saved at 160), the bytes.
    auto wake = le_words({{8, 1}, {12, 24}, {16, 166}, {24 + 8, 5}, {24 + 144, 6}, {24 + 148, 6}, {24 + 152, 160}},
                         190);
    for (int i = 0; i < 6; ++i) wake[184 + i] = static_cast<UCHAR>(0xA0 + i);
    EXPECT_EQ(host::status_buffer_text(NDIS_STATUS_PM_WAKE_REASON, wake),
              "wake reason packet (1), pattern id 5, packet of 6 bytes, 6 saved: a0 a1 a2 a3 a4 a5");
    // One byte short of the saved packet; a record that runs past the buffer; a reason without a packet.
    auto short_packet = wake;
    short_packet.pop_back();
    EXPECT_EQ(host::status_buffer_text(NDIS_STATUS_PM_WAKE_REASON, short_packet),
              "wake reason packet (1), wake packet record out of the buffer (offset 24, size 166)");
    auto past = wake;
    past[24 + 148] = 7;
    EXPECT_EQ(host::status_buffer_text(NDIS_STATUS_PM_WAKE_REASON, past),
              "wake reason packet (1), pattern id 5, packet of 6 bytes, 7 saved (saved bytes out of the buffer)");
    auto small = wake;
    small[16] = 155;
    EXPECT_EQ(host::status_buffer_text(NDIS_STATUS_PM_WAKE_REASON, small),
              "wake reason packet (1), wake packet record out of the buffer (offset 24, size 155)");
    auto far = wake;
    far[12] = 0xFF;
    far[15] = 0xFF;
    EXPECT_EQ(host::status_buffer_text(NDIS_STATUS_PM_WAKE_REASON, far),
              "wake reason packet (1), wake packet record out of the buffer (offset 4278190335, size 166)");
    EXPECT_EQ(host::status_buffer_text(NDIS_STATUS_PM_WAKE_REASON, le_words({{8, 3}}, 20)),
              "wake reason media connect (3)");
    EXPECT_EQ(host::status_buffer_text(NDIS_STATUS_PM_WAKE_REASON, std::vector<UCHAR>(19, 1)),
              "(short wake reason: 19 bytes) 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01");
    EXPECT_EQ(host::status_buffer_text(0x40010000, std::vector<UCHAR>{1, 2, 0xff}), "01 02 ff");
}

}  // namespace ndis_host_test
