// Simulated firmware inside the USB device model: commands, answers, events and frames through the bus, and a
// fresh firmware after each download.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "devices/wlan_fw_fixture.h"
#include "devices/wlan_usb/fw_image.h"
#include "devices/wlan_usb/wlan_usb_device.h"
#include "host/usb_bus.h"
#include "usb_test_client.h"

namespace wlan_fw_test {
namespace wlan_fw_usb_test {

// Builds a WlanUsbDevice on its own bus and plugs it at construction. By default the device starts
// with the firmware personality, so commands go straight to the simulated firmware.
class FirmwareOnBusTest : public ::testing::Test {
protected:
    static wlan_usb::WlanUsbConfig running() {
        wlan_usb::WlanUsbConfig config;
        config.personality = wlan_usb::Personality::firmware;
        return config;
    }
    // The config parameter lets a subclass start the device in another personality. Members are
    // built in declaration order, so machine and bus exist before device is built.
    explicit FirmwareOnBusTest(wlan_usb::WlanUsbConfig config = running()) : device(bus, std::move(config)) {
        device.plug();
    }
    // Every protocol error the firmware logged during the test becomes a failure; a device that
    // never got firmware has nothing to check.
    void TearDown() override {
        if (device.firmware() != nullptr)
            for (const ProtocolError& e : device.firmware()->protocol_errors()) ADD_FAILURE() << e.what;
    }
    DEVICE_OBJECT* pdo() { return bus.physical_device_object(); }
    void configure() { ASSERT_TRUE(usb_test::configure(pdo(), &pipes)); }

    usb_test::SyncResult write(UCHAR endpoint, const std::vector<std::uint8_t>& bytes) {
        usb_test::PoolBuffer buffer(bytes.size());
        std::memcpy(buffer.data(), bytes.data(), bytes.size());
        return usb_test::transfer_sync(pdo(), pipes.pipe(endpoint), false, buffer.data(),
                                       static_cast<ULONG>(bytes.size()), 100);
    }
    std::vector<std::uint8_t> read(UCHAR endpoint, ULONG length) {
        usb_test::PoolBuffer buffer(length);
        const auto result = usb_test::transfer_sync(pdo(), pipes.pipe(endpoint), true, buffer.data(), length, 100);
        EXPECT_TRUE(result.completed_in_time);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        return buffer.bytes(result.moved);
    }
    // Frames a host command: type word, code, size of header plus body, a sequence from counter
    // and a zero word. counter is a byte, so sequences wrap after 255.
    std::vector<std::uint8_t> command(std::uint16_t code, const std::vector<std::uint8_t>& body) {
        return Bytes{}
            .u32(kTypeCommand)
            .u16(code)
            .u16(static_cast<std::uint16_t>(kHostCmdHeaderSize + body.size()))
            .u16(++counter)
            .u16(0)
            .raw(body);
    }

    host::Machine machine;
    host::UsbBus bus;
    wlan_usb::WlanUsbDevice device;
    usb_test::Configuration pipes;
    std::uint8_t counter = 0;
};

TEST_F(FirmwareOnBusTest, CommandsEventsAndFramesTravelTheEndpoints) {
    configure();
    ASSERT_NE(device.firmware(), nullptr);
    // Init with no body is answered with the type word and header alone, and the code comes back
    // with bit 15 set.
    EXPECT_EQ(write(kCommandOutEndpoint, command(0x00a9, {})).status, STATUS_SUCCESS);
    const auto init = read(kCommandInEndpoint, 2048);
    ASSERT_EQ(init.size(), kTypeWordSize + kHostCmdHeaderSize);
    EXPECT_EQ(ByteReader(init).u16(4), 0x80a9);

    EXPECT_EQ(write(kCommandOutEndpoint, command(0x0003, Bytes{}.zeros(kHwSpecSize - kHostCmdHeaderSize))).status,
              STATUS_SUCCESS);
    const auto answer = read(kCommandInEndpoint, 2048);
    ASSERT_EQ(answer.size(), kTypeWordSize + kHwSpecSize);
    // The hardware-spec answer carries the firmware config's region code 22 bytes past the type
    // word.
    EXPECT_EQ(ByteReader(answer).u16(kTypeWordSize + 22), device.firmware()->config().region_code);

    // The event reaches the command IN endpoint as just two 32-bit words, the event type and the
    // event word, with no body.
    device.firmware()->raise_event(0x0035, kBssTypeStation, 0);
    EXPECT_EQ(read(kCommandInEndpoint, 2048), std::vector<std::uint8_t>(Bytes{}.u32(kTypeEvent).u32(0x00000035)));

    // The transfer opens with a descriptor holding the length 3 and kTxPdSize; the firmware
    // records only the three payload bytes 1, 2, 3 as the transmitted frame.
    Bytes frame;
    frame.u8(0).u8(0).u16(3).u16(kTxPdSize).u16(0).u32(0).u8(0).u8(0).u8(0).u8(1).u8(0).u8(1).u8(2).u8(3);
    EXPECT_EQ(write(kDataOutEndpoint, frame).status, STATUS_SUCCESS);
    ASSERT_EQ(device.firmware()->transmitted().size(), 1u);
    EXPECT_EQ(device.firmware()->transmitted()[0].frame, (std::vector<std::uint8_t>{1, 2, 3}));

    // The received frame comes out on the data IN endpoint behind a kRxPdSize descriptor, with its
    // first payload byte right after it.
    RxFrame received;
    received.payload = {9, 8, 7};
    device.firmware()->inject_rx(std::span(&received, 1));
    const auto data = read(kDataInEndpoint, 16384);
    ASSERT_EQ(data.size(), kRxPdSize + 3);
    EXPECT_EQ(data[kRxPdSize], 9);

    // Only the two host commands are logged, in order; the event and the frames add no codes.
    EXPECT_EQ(device.firmware()->command_codes(), (std::vector<std::uint16_t>{0x00a9, 0x0003}));
}

// An empty config starts the device as the boot loader, so firmware exists only once a download
// completes.
class FirmwareAfterDownloadTest : public FirmwareOnBusTest {
protected:
    FirmwareAfterDownloadTest() : FirmwareOnBusTest(wlan_usb::WlanUsbConfig{}) {}
};

TEST_F(FirmwareAfterDownloadTest, BootLoaderHasNoFirmwareUntilTheDownloadEnds) {
    EXPECT_EQ(device.firmware(), nullptr);
    configure();
    ASSERT_TRUE(usb_test::download(pdo(), pipes, wlan_usb::make_firmware_image(3000)).success);
    // run_until_idle lets the device come back after the download with the firmware personality.
    machine.run_until_idle();
    ASSERT_EQ(device.personality(), wlan_usb::Personality::firmware);
    ASSERT_NE(device.firmware(), nullptr);
    // The new firmware starts uninitialised with an empty command log. It needs configuring again,
    // because the device came back on the bus as a new device.
    EXPECT_FALSE(device.firmware()->state().initialised);
    EXPECT_TRUE(device.firmware()->commands().empty());
    configure();
    write(kCommandOutEndpoint, command(0x00a9, {}));
    EXPECT_EQ(ByteReader(read(kCommandInEndpoint, 2048)).u16(4), 0x80a9);
    EXPECT_TRUE(device.firmware()->state().initialised);
}

}  // namespace wlan_fw_usb_test
}  // namespace wlan_fw_test
