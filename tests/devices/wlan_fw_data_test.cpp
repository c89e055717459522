// Simulated firmware: events, received frames with their descriptors, and transmitted frames checked and recorded.
#include <string>
#include <vector>

#include "devices/wlan_fw_fixture.h"

namespace wlan_fw_test {
namespace wlan_fw_data_test {

// The event goes out on the command IN endpoint as soon as raise_event returns, with no run of the
// machine. The expected transfer is the event type word, then one 32-bit word holding 0x0008 in
// its low half, 0x0f in its third byte and 0x01 in its top byte, then the body unchanged.
TEST_F(FirmwareTest, EventCarriesTypeWordEventWordAndBody) {
    const std::vector<std::uint8_t> body{0x03, 0x00};
    fw->raise_event(0x0008, kBssTypeMicroAp, 0x0f, body);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].endpoint, kCommandInEndpoint);
    EXPECT_EQ(in[0].bytes, std::vector<std::uint8_t>(Bytes{}.u32(kTypeEvent).u32(0x010f0008).raw(body)));
}

TEST_F(FirmwareTest, RawTransfersPassUnchanged) {
    // The transfer is only scheduled 5 ms ahead, so nothing reaches the host until the machine
    // runs.
    fw->queue_raw_in(kCommandInEndpoint, {0xCE, 0xFA}, 5 * host::kNsPerMs);
    EXPECT_TRUE(in.empty());
    machine.run_until_idle();
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].bytes, (std::vector<std::uint8_t>{0xCE, 0xFA}));
}

// Each received frame starts on a 512-byte step. The first takes 618 bytes and so occupies
// 0..1023. The second starts at 1024, and the transfer ends right after its payload with no
// padding behind it.
TEST_F(FirmwareTest, ReceivedFramesAreAggregatedOn512ByteSteps) {
    RxFrame first;
    first.bss_type = kBssTypeWifiDirect;
    first.bss_num = 2;
    first.seq_num = 0x123;
    first.priority = 5;
    first.rx_rate = 9;
    first.snr = -40;
    first.nf = -90;
    first.ht_info = 0x3;
    first.flags = 0x08;
    first.byte_17 = 1;
    first.payload.assign(600, 0xA5);  // descriptor and payload take 618 bytes: the next frame starts at 1024
    RxFrame second;
    second.pkt_type = 0xE5;
    second.pkt_offset = 20;
    second.payload.assign(30, 0x5A);
    const RxFrame frames[] = {first, second};
    fw->inject_rx(frames);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].endpoint, kDataInEndpoint);
    const std::vector<std::uint8_t>& t = in[0].bytes;
    // 1024 for the first slot, plus the second frame's own offset 20, plus its 30 payload bytes
    // gives 1074.
    ASSERT_EQ(t.size(), 1024u + 20 + 30);
    const ByteReader r(t);
    // The descriptor fields read here sit at byte 0 (bss_type), 1 (bss_num), 2 (payload length), 4
    // (payload offset), 8 (sequence), 10 (priority), 11 (rate), 12 (snr), 13 (nf), 14 (ht_info),
    // 16 (flags) and 17 (byte_17).
    EXPECT_EQ(r.u8(0), kBssTypeWifiDirect);
    EXPECT_EQ(r.u8(1), 2);
    EXPECT_EQ(r.u16(2), 600);
    EXPECT_EQ(r.u16(4), kRxPdSize);
    EXPECT_EQ(r.u16(8), 0x123);
    EXPECT_EQ(r.u8(10), 5);
    EXPECT_EQ(r.u8(11), 9);
    // snr and nf travel as single bytes, so they are read back as signed to compare with -40 and
    // -90.
    EXPECT_EQ(static_cast<std::int8_t>(r.u8(12)), -40);
    EXPECT_EQ(static_cast<std::int8_t>(r.u8(13)), -90);
    EXPECT_EQ(r.u8(14), 0x3);
    EXPECT_EQ(r.u8(16), 0x08);
    EXPECT_EQ(r.u8(17), 1);
    EXPECT_EQ(r.u8(kRxPdSize), 0xA5);
    EXPECT_EQ(r.u8(kRxPdSize + 599), 0xA5);
    EXPECT_EQ(r.u8(kRxPdSize + 600), 0);  // the gap up to the next step is zero
    // The second frame's packet type sits at byte 6 of its slot and its offset 20 at byte 4, so
    // its payload starts at 1024 + 20 rather than right behind the descriptor.
    EXPECT_EQ(r.u16(1024 + 6), 0xE5);
    EXPECT_EQ(r.u16(1024 + 4), 20);
    EXPECT_EQ(r.u8(1024 + 20), 0x5A);
}

// Builds a transmit descriptor of 17 bytes: bss_type, bss_num 0, length, offset, packet type 0,
// tx_control 0x11223344, priority 6, flags, delay 2, the 802.11 byte 1 and tx_option 3. Zeros
// follow up to offset, then length payload bytes counting 0, 1, 2 and so on. padded_to then
// extends the transfer with 0xEE filler. offset must not be below kTxPdSize, because the zero
// count is computed as offset - kTxPdSize.
std::vector<std::uint8_t> station_frame(std::uint16_t offset, std::uint16_t length, std::uint8_t flags = 0,
                                        std::size_t padded_to = 0, std::uint8_t bss_type = kBssTypeStation) {
    Bytes b;
    b.u8(bss_type).u8(0).u16(length).u16(offset).u16(0).u32(0x11223344).u8(6).u8(flags).u8(2).u8(1).u8(3);
    b.zeros(offset - kTxPdSize);
    for (std::uint16_t i = 0; i < length; ++i) b.u8(static_cast<std::uint8_t>(i));
    std::vector<std::uint8_t> out = b;
    if (out.size() < padded_to) out.resize(padded_to, 0xEE);
    return out;
}

TEST_F(FirmwareTest, TransmittedFrameTakesItsLengthFromTheDescriptor) {
    // The transfer is padded to 1535 bytes, but only the 100 bytes named by the length field,
    // taken from offset 21, end up in the recorded frame.
    fw->handle_bulk_out(kDataOutEndpoint, station_frame(21, 100, 0, 1535));
    ASSERT_EQ(fw->transmitted().size(), 1u);
    const TransmittedFrame& f = fw->transmitted()[0];
    EXPECT_EQ(f.frame.size(), 100u);
    // Payload byte i holds i, so byte 99 being 99 shows the frame was cut at the descriptor's
    // offset and not at byte 17.
    EXPECT_EQ(f.frame[99], 99);
    EXPECT_EQ(f.tx_control, 0x11223344u);
    EXPECT_EQ(f.priority, 6);
    EXPECT_EQ(f.pkt_delay_2ms, 2);
    EXPECT_EQ(f.is_80211_frame, 1);
    EXPECT_EQ(f.tx_option, 3);
    EXPECT_FALSE(f.null_packet());
}

TEST_F(FirmwareTest, NullPacketAndMicroApFramesAreRecorded) {
    // A zero-length frame is accepted when it carries the NULL packet flag, and it is recorded
    // with an empty frame.
    fw->handle_data_out(station_frame(kTxPdSize, 0, kTxPdFlagNullPacket | kTxPdFlagLastPacket));
    Bytes uap;
    // The micro AP descriptor is 20 bytes long. After its 17 station-layout fields come 3 zero
    // bytes, and 4 more zeros bring the payload to offset 24. Packet type 1 and tx_option 0x10 sit
    // where station_frame puts packet type 0 and tx_option 3.
    uap.u8(kBssTypeMicroAp).u8(0).u16(4).u16(24).u16(1).u32(0).u8(0).u8(0).u8(0).u8(1).u8(0x10).zeros(3).zeros(4);
    uap.u8(0xDE).u8(0xAD).u8(0xBE).u8(0xEF);
    fw->handle_data_out(uap.get());
    ASSERT_EQ(fw->transmitted().size(), 2u);
    EXPECT_TRUE(fw->transmitted()[0].null_packet());
    EXPECT_TRUE(fw->transmitted()[0].frame.empty());
    EXPECT_EQ(fw->transmitted()[1].bss_type, kBssTypeMicroAp);
    EXPECT_EQ(fw->transmitted()[1].pkt_type, 1);
    EXPECT_EQ(fw->transmitted()[1].tx_option, 0x10);
    EXPECT_EQ(fw->transmitted()[1].frame, (std::vector<std::uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
}

TEST_F(FirmwareTest, TransmittedFramesKeepOnlyTheLatestWindow) {
    // With a limit of 2, recording the third frame drops the oldest one, the 10-byte frame.
    fw->record_limit = 2;
    for (std::uint16_t length : {10, 20, 30}) fw->handle_data_out(station_frame(kTxPdSize, length));
    ASSERT_EQ(fw->transmitted().size(), 2u);
    EXPECT_EQ(fw->transmitted()[0].frame.size(), 20u);
    EXPECT_EQ(fw->transmitted()[1].frame.size(), 30u);
}

// The NULL packet is recorded as transmitted but is not passed to the air peer. The data frame
// reaches the peer with its payload and priority.
TEST_F(FirmwareTest, ThePeerReceivesEveryDataFrameButNoNullPacket) {
    fw->handle_data_out(station_frame(kTxPdSize, 0, kTxPdFlagNullPacket | kTxPdFlagLastPacket));
    fw->handle_data_out(station_frame(21, 100, 0, 1535));
    ASSERT_EQ(fw->air_peer().received().size(), 1u);
    const AirFrame& f = fw->air_peer().received()[0];
    EXPECT_EQ(f.frame.size(), 100u);
    EXPECT_EQ(f.frame[99], 99);
    EXPECT_EQ(f.priority, 6);
}

// error is a piece of text that must appear in the single protocol error the transfer raises.
struct BadDataCase {
    const char* name;
    std::vector<std::uint8_t> transfer;
    const char* error;
};

class FirmwareBadDataTest : public FirmwareTest, public ::testing::WithParamInterface<BadDataCase> {};

TEST_P(FirmwareBadDataTest, IsReportedAndNotRecorded) {
    fw->handle_data_out(GetParam().transfer);
    EXPECT_TRUE(fw->transmitted().empty());
    expect_errors({GetParam().error});
}

// Overwrites the little-endian packet type at bytes 6-7 and leaves the rest of the descriptor as
// station_frame built it.
std::vector<std::uint8_t> with_type(std::vector<std::uint8_t> transfer, std::uint16_t type) {
    transfer[6] = static_cast<std::uint8_t>(type);
    transfer[7] = static_cast<std::uint8_t>(type >> 8);
    return transfer;
}

// Overwrites the offset field at bytes 4-5. This lets a descriptor claim an offset below 17, which
// station_frame itself cannot build.
std::vector<std::uint8_t> with_offset(std::vector<std::uint8_t> transfer, std::uint16_t offset) {
    transfer[4] = static_cast<std::uint8_t>(offset);
    transfer[5] = static_cast<std::uint8_t>(offset >> 8);
    return transfer;
}

// As the error texts show, station offsets must lie in 17-24 and micro AP offsets in 20-27. A
// 17-byte micro AP descriptor, a bss_type of 4, a NULL packet carrying data, a zero length and a
// station packet type of 5 are each rejected.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, FirmwareBadDataTest,
    ::testing::Values(
        BadDataCase{"one_byte", {0x00}, "no descriptor"},
        BadDataCase{"short_descriptor", std::vector<std::uint8_t>(16, 0), "shorter than the station descriptor"},
        BadDataCase{"micro_ap_short", station_frame(17, 4, 0, 0, kBssTypeMicroAp), "frame offset 17 outside 20-27"},
        BadDataCase{"unknown_interface", std::vector<std::uint8_t>{0x04, 0x00, 0, 0}, "names no interface (bss_type 4"},
        BadDataCase{"offset_inside_descriptor", with_offset(station_frame(17, 4), 16), "frame offset 16 outside 17-24"},
        BadDataCase{"offset_too_far", station_frame(25, 10), "frame offset 25 outside 17-24"},
        BadDataCase{"frame_past_transfer",
                    [] {
                        // This transfer is 20 + 10 = 30 bytes long. Cutting it to 29 leaves the
                        // frame's last byte outside the transfer.
                        auto t = station_frame(20, 10);
                        t.resize(29);
                        return t;
                    }(),
                    "runs past the transfer"},
        BadDataCase{"null_packet_with_data", station_frame(17, 4, kTxPdFlagNullPacket), "NULL packet carrying 4 bytes"},
        BadDataCase{"empty_frame", station_frame(17, 0), "empty frame"},
        BadDataCase{"station_packet_type", with_type(station_frame(17, 4), 5), "packet type 0x0005"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FirmwareTest, TransferOnAnEndpointThatCarriesNothing) {
    // 0x03 is neither data nor command endpoint here, so the transfer is only reported as an
    // error.
    fw->handle_bulk_out(0x03, std::vector<std::uint8_t>{1, 2, 3});
    expect_errors({"endpoint 0x03"});
}

}  // namespace wlan_fw_data_test
}  // namespace wlan_fw_test
