// The simulated wireless adapter: its firmware image format, the boot loader's checks and answers, a download
// driven by a host-side client with re-enumeration, the download fault plan, and the running firmware's transfers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>

#include "devices/wlan_usb/boot_loader.h"
#include "devices/wlan_usb/fw_image.h"
#include "devices/wlan_usb/wlan_usb_device.h"
#include "host/machine.h"
#include "host/usb_bus.h"
#include "usb_test_client.h"

namespace wlan_usb_test {

using namespace wlan_usb;

// Reads and writes 32-bit values in host byte order through memcpy, so any offset works. There is
// no bounds check, so at + 4 must stay within the vector.
std::uint32_t read32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

void write32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    std::memcpy(bytes.data() + at, &value, 4);
}

// The download transfer of one image block as the host frames it: header, sequence number, data.
std::vector<std::uint8_t> framed_block(const std::vector<std::uint8_t>& image, const ImageBlock& block,
                                       std::uint32_t sequence) {
    // Copies the block header from the image and grows the transfer to the download prefix with
    // zero fill. The sequence goes right after the header, then the block's data_length data bytes
    // follow.
    std::vector<std::uint8_t> transfer(image.begin() + static_cast<std::ptrdiff_t>(block.offset),
                                       image.begin() + static_cast<std::ptrdiff_t>(block.offset + kBlockHeaderLength));
    transfer.resize(kDownloadPrefixLength);
    write32(transfer, kBlockHeaderLength, sequence);
    const auto data_at = image.begin() + static_cast<std::ptrdiff_t>(block.offset + kBlockHeaderLength);
    transfer.insert(transfer.end(), data_at, data_at + block.header.data_length);
    return transfer;
}

// Recomputes the CRC over everything after the prefix and stores it at offset 12. A test can then
// change the data and still pass the CRC check, so a later check is the one that refuses.
void reseal(std::vector<std::uint8_t>& transfer) {
    const std::span<const std::uint8_t> data(transfer.data() + kDownloadPrefixLength,
                                             transfer.size() - kDownloadPrefixLength);
    write32(transfer, 12, crc32(data));
}

// ---- Image format ----

TEST(FirmwareImageTest, BuiltInImageIsWholeBlocksEndingInTheLastBlockAndDescribedByItsManifest) {
    // The built-in image is checked block by block. No block's data exceeds kMaxBlockData, load
    // addresses run on from 0 without gaps, only the final block carries the last command, and
    // each header CRC matches its data.
    const auto image = make_firmware_image();
    ASSERT_EQ(image.size(), kBuiltInImageLength);
    const auto blocks = parse_firmware_image(image);
    ASSERT_TRUE(blocks.has_value());
    EXPECT_EQ(blocks->size(), 746u);
    std::size_t loaded = 0;
    for (std::size_t i = 0; i < blocks->size(); ++i) {
        const FirmwareBlockHeader& header = (*blocks)[i].header;
        ASSERT_LE(header.data_length, kMaxBlockData);
        ASSERT_EQ(header.load_address, loaded);
        ASSERT_EQ(header.command, i + 1 == blocks->size() ? kBlockCommandLast : kBlockCommandData);
        ASSERT_EQ(header.data_crc,
                  crc32(std::span(image).subspan((*blocks)[i].offset + kBlockHeaderLength, header.data_length)));
        loaded += header.data_length;
    }
    // The last block ends exactly at the image's end, so nothing trails it.
    EXPECT_EQ(blocks->back().offset + kBlockHeaderLength + blocks->back().header.data_length, image.size());
    // The first block's data opens with a manifest: the magic, the block count 746 at +8 and the
    // total data bytes at +12.
    EXPECT_EQ(read32(image, kBlockHeaderLength), kManifestMagic);
    EXPECT_EQ(read32(image, kBlockHeaderLength + 8), 746u);
    EXPECT_EQ(read32(image, kBlockHeaderLength + 12), loaded);
    // The same arguments always build the same image, and a different second argument changes the
    // content.
    EXPECT_EQ(make_firmware_image(), image);
    EXPECT_NE(make_firmware_image(kBuiltInImageLength, 2), image);
}

TEST(FirmwareImageTest, ImageCutShortOrWithoutALastBlockDoesNotParse) {
    auto image = make_firmware_image(5000);
    EXPECT_TRUE(parse_firmware_image(image).has_value());
    // Dropping the final byte leaves the last block short, and the image no longer parses.
    EXPECT_FALSE(parse_firmware_image(std::span(image).first(image.size() - 1)).has_value());
    const auto blocks = parse_firmware_image(image);
    // Rewriting the last block's command word at offset 0 to the data command leaves an image with
    // no last block.
    write32(image, blocks->back().offset, kBlockCommandData);  // the last block no longer says so
    EXPECT_FALSE(parse_firmware_image(image).has_value());
}

// ---- Boot loader checks ----

struct BadBlock {
    // Used by PrintTo and as the suffix of the test name.
    const char* name;
    // Builds the bad transfer from the 3000-byte image and its parsed blocks.
    std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>& image,
                                            const std::vector<ImageBlock>& blocks)>
        make;
    // The status word expected at offset 0 of the acknowledgement.
    std::uint32_t status;
    // Whether the loader records the refusal as a framing fault (length or sequence) rather than a
    // content fault.
    bool framing;
};

// Lets gtest print a case by its name.
void PrintTo(const BadBlock& bad, std::ostream* out) { *out << bad.name; }

class BootLoaderRefusalTest : public ::testing::TestWithParam<BadBlock> {};

// Every bad transfer gets a kAckLength acknowledgement, is recorded as one refusal and takes no
// block. The real first block with sequence 0 is still accepted afterwards, so a refusal does not
// move the expected sequence.
TEST_P(BootLoaderRefusalTest, RefusesTheBlockWithItsReasonAndTakesNothing) {
    const auto image = make_firmware_image(3000);
    const auto blocks = *parse_firmware_image(image);
    BootLoader loader;
    const auto answer = loader.receive(GetParam().make(image, blocks));
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->size(), kAckLength);
    EXPECT_EQ(read32(*answer, 0), GetParam().status);
    ASSERT_EQ(loader.refusals().size(), 1u);
    EXPECT_EQ(loader.refusals()[0].framing, GetParam().framing);
    EXPECT_EQ(loader.blocks_accepted(), 0u);
    // The genuine first block is still taken afterwards.
    EXPECT_EQ(read32(*loader.receive(framed_block(image, blocks[0], 0)), 0), kAckAccepted);
}

// Framing cases (length, limit, sequence) come first, then content cases (command, CRC, load
// address, manifest, early last block).
INSTANTIATE_TEST_SUITE_P(
    Blocks, BootLoaderRefusalTest,
    ::testing::Values(
        BadBlock{"shorter_than_prefix", [](auto&, auto&) { return std::vector<std::uint8_t>(10, 1); }, kAckBadLength,
                 true},
        BadBlock{"data_above_limit",
                 [](auto& image, auto& blocks) {
                     // The length field at offset 8 and the data both say 601, so size above the
                     // limit is the only framing fault. The answer is kAckBadLength even though
                     // the CRC would no longer match either.
                     auto transfer = framed_block(image, blocks[0], 0);
                     write32(transfer, 8, 601);
                     transfer.resize(kDownloadPrefixLength + 601);
                     return transfer;
                 },
                 kAckBadLength, true},
        BadBlock{"length_disagrees",
                 [](auto& image, auto& blocks) {
                     // The transfer is one data byte short of what its header announces.
                     auto transfer = framed_block(image, blocks[0], 0);
                     transfer.pop_back();
                     return transfer;
                 },
                 kAckBadLength, true},
        BadBlock{"out_of_turn", [](auto& image, auto& blocks) { return framed_block(image, blocks[0], 3); },
                 kAckBadSequence, true},
        BadBlock{"unknown_command",
                 [](auto& image, auto& blocks) {
                     auto transfer = framed_block(image, blocks[0], 0);
                     // Offset 0 is the command word, and 9 is neither the data nor the last
                     // command.
                     write32(transfer, 0, 9);
                     return transfer;
                 },
                 kAckBadCommand, false},
        BadBlock{"data_damaged",
                 [](auto& image, auto& blocks) {
                     auto transfer = framed_block(image, blocks[0], 0);
                     // One flipped data bit means the data no longer matches the header's CRC.
                     transfer[kDownloadPrefixLength + 100] ^= 0x01;
                     return transfer;
                 },
                 kAckBadCrc, false},
        BadBlock{"wrong_load_address",
                 [](auto& image, auto& blocks) {
                     auto transfer = framed_block(image, blocks[0], 0);
                     // Offset 4 is the load address, and the first block must load at 0.
                     write32(transfer, 4, 600);
                     return transfer;
                 },
                 kAckBadAddress, false},
        BadBlock{"no_manifest",
                 [](auto& image, auto& blocks) {
                     auto transfer = framed_block(image, blocks[0], 0);
                     // The manifest magic, the first data word, is overwritten and the CRC
                     // recomputed, so only the manifest check fails.
                     write32(transfer, kDownloadPrefixLength, 0x12345678);
                     reseal(transfer);
                     return transfer;
                 },
                 kAckBadManifest, false},
        BadBlock{"last_block_too_early",
                 [](auto& image, auto& blocks) {
                     auto transfer = framed_block(image, blocks[0], 0);
                     // The first block claims to be the last, which leaves the image incomplete.
                     write32(transfer, 0, kBlockCommandLast);
                     return transfer;
                 },
                 kAckIncomplete, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BootLoaderTest, TakesAWholeImageAnswersRepeatsAndIgnoresZeroLengthTransfers) {
    const auto image = make_firmware_image(3000);
    const auto blocks = *parse_firmware_image(image);
    BootLoader loader;
    // A zero-length transfer gets no answer at all.
    EXPECT_FALSE(loader.receive({}).has_value());
    // Every block is sent twice. The repeat is answered with its sequence at offset 4 and counted,
    // but it is not loaded again.
    for (std::uint32_t sequence = 0; sequence < blocks.size(); ++sequence) {
        const auto transfer = framed_block(image, blocks[sequence], sequence);
        ASSERT_EQ(read32(*loader.receive(transfer), 0), kAckAccepted);
        ASSERT_EQ(read32(*loader.receive(transfer), 4), sequence);  // a repeat is answered again, not taken again
    }
    EXPECT_TRUE(loader.complete());
    // Accepted blocks and repeats each equal the block count, and the loaded bytes equal the
    // manifest total at +12.
    EXPECT_EQ(loader.blocks_accepted(), blocks.size());
    EXPECT_EQ(loader.repeats(), blocks.size());
    EXPECT_EQ(loader.bytes_loaded(), read32(image, kBlockHeaderLength + 12));
    // Joins each block's data once, to compare with the loader's running CRC.
    std::vector<std::uint8_t> loaded;
    for (const ImageBlock& block : blocks) {
        const auto data = std::span(image).subspan(block.offset + kBlockHeaderLength, block.header.data_length);
        loaded.insert(loaded.end(), data.begin(), data.end());
    }
    EXPECT_EQ(loader.image_crc(), crc32(loaded));  // the running CRC covers every block once, repeats not again
    EXPECT_TRUE(loader.refusals().empty());
    // Nothing more after the last block.
    EXPECT_EQ(read32(*loader.receive(framed_block(image, blocks[0], static_cast<std::uint32_t>(blocks.size()))), 0),
              kAckBadSequence);
}

// ---- The device on the bus ----

class Listener : public host::UsbBusListener {
public:
    // Records each arrival (true) and removal (false) with the device object involved.
    void device_arrived(host::UsbBus&, DEVICE_OBJECT* pdo) override { events.push_back({true, pdo}); }
    void device_removed(host::UsbBus&, DEVICE_OBJECT* pdo) override { events.push_back({false, pdo}); }
    std::vector<std::pair<bool, DEVICE_OBJECT*>> events;
};

class WlanUsbTest : public ::testing::Test {
protected:
    // The listener is added before plug(), so the boot loader's own arrival is events[0].
    explicit WlanUsbTest(WlanUsbConfig config = {}) : device(bus, std::move(config)) {
        bus.add_listener(&listener);
        device.plug();
    }
    DEVICE_OBJECT* pdo() { return bus.physical_device_object(); }
    void configure() { ASSERT_TRUE(usb_test::configure(pdo(), &pipes)); }
    // Reads the 18-byte device descriptor of the given device object into the struct.
    USB_DEVICE_DESCRIPTOR read_device_descriptor(DEVICE_OBJECT* target) {
        usb_test::PoolBuffer buffer(18);
        ULONG moved = 0;
        EXPECT_EQ(usb_test::get_descriptor(target, USB_DEVICE_DESCRIPTOR_TYPE, buffer, 18, &moved), STATUS_SUCCESS);
        USB_DEVICE_DESCRIPTOR descriptor{};
        std::memcpy(&descriptor, buffer.data(), sizeof descriptor);
        return descriptor;
    }
    // Takes the machine's violations as "call: message" strings.
    std::vector<std::string> violations() {
        std::vector<std::string> texts;
        for (const auto& v : machine.take_violations()) texts.push_back(v.call + ": " + v.message);
        return texts;
    }

    host::Machine machine;
    host::UsbBus bus;
    Listener listener;
    WlanUsbDevice device;
    usb_test::Configuration pipes;
};

TEST_F(WlanUsbTest, BootLoaderShowsItsIdentityAndOneInterfaceWithTheFourBulkEndpoints) {
    const USB_DEVICE_DESCRIPTOR descriptor = read_device_descriptor(pdo());
    EXPECT_EQ(descriptor.idVendor, kBootLoaderIdentity.id_vendor);
    EXPECT_EQ(descriptor.idProduct, kBootLoaderIdentity.id_product);
    const auto configuration = device.configuration_descriptor();
    // A 9-byte configuration, one 9-byte interface and four 7-byte endpoint descriptors.
    ASSERT_EQ(configuration.size(), 9u + 9u + 4u * 7u);
    EXPECT_EQ(configuration[4], 1);  // bNumInterfaces
    configure();
    ASSERT_EQ(pipes.pipes.size(), 4u);
    // Each of the four addresses is a bulk pipe with 512-byte packets.
    for (UCHAR address : {kCommandInEndpoint, kCommandOutEndpoint, kDataInEndpoint, kDataOutEndpoint}) {
        ASSERT_TRUE(pipes.pipes.count(address)) << int{address};
        EXPECT_EQ(pipes.pipes.at(address).PipeType, UsbdPipeTypeBulk);
        EXPECT_EQ(pipes.pipes.at(address).MaximumPacketSize, 512);
    }
    // The order the configuration lists them in.
    EXPECT_EQ(configuration[18 + 2], kCommandInEndpoint);
    // Endpoint descriptors start at 18 and follow every 7 bytes, and +2 within each is
    // bEndpointAddress.
    EXPECT_EQ(configuration[25 + 2], kCommandOutEndpoint);
    EXPECT_EQ(configuration[32 + 2], kDataInEndpoint);
    EXPECT_EQ(configuration[39 + 2], kDataOutEndpoint);
}

TEST_F(WlanUsbTest, LayoutVariantsShowInTheDescriptors) {
    device.layout().speed = UsbSpeed::full;
    device.layout().endpoints.push_back({0x83, USB_ENDPOINT_TYPE_BULK});
    device.layout().endpoints.push_back({0x84, USB_ENDPOINT_TYPE_INTERRUPT, 16, 4});
    device.layout().interfaces = 2;
    device.layout().stated_total_length = 200;
    const auto configuration = device.configuration_descriptor();
    // Six endpoints and a second interface descriptor make the real length 9 + 9 + 42 + 9, while
    // wTotalLength in bytes 2-3 reports the stated 200.
    EXPECT_EQ(configuration.size(), 9u + 9u + 6u * 7u + 9u);
    EXPECT_EQ(configuration[2] | configuration[3] << 8, 200);
    EXPECT_EQ(configuration[4], 2);
    // At full speed, the first endpoint's packet size field at +4 is 64.
    EXPECT_EQ(configuration[18 + 4], 64);  // full-speed bulk packets
    // sent_length cuts what is sent to 20 bytes, whatever the full length is.
    device.layout().sent_length = 20;
    EXPECT_EQ(device.configuration_descriptor().size(), 20u);
}

TEST_F(WlanUsbTest, FailedDescriptorReadComesFromTheFaultPlanOnce) {
    // The fault fails only the next device-descriptor read; the one after it succeeds.
    device.faults().fail_descriptor_read(USB_DEVICE_DESCRIPTOR_TYPE);
    usb_test::PoolBuffer buffer(18);
    ULONG moved = 0;
    EXPECT_EQ(usb_test::get_descriptor(pdo(), USB_DEVICE_DESCRIPTOR_TYPE, buffer, 18, &moved), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(usb_test::get_descriptor(pdo(), USB_DEVICE_DESCRIPTOR_TYPE, buffer, 18, &moved), STATUS_SUCCESS);
}

TEST_F(WlanUsbTest, GoodImageIsTakenBlockByBlockAndTheDeviceComesBackRunningTheFirmware) {
    configure();
    const auto image = make_firmware_image();
    // With no faults, the 746-block image goes in with one try per block, and the device is left
    // restarting with nothing reported.
    const usb_test::DownloadResult result = usb_test::download(pdo(), pipes, image);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.blocks_sent, 746u);
    EXPECT_EQ(result.tries, 746u);
    EXPECT_TRUE(device.boot_loader().complete());
    EXPECT_TRUE(device.restarting());
    EXPECT_TRUE(device.reports().empty());

    DEVICE_OBJECT* boot_loader_pdo = pdo();
    // run_until_idle carries out the restart: the boot loader's device object is removed and a new
    // one arrives with the firmware identity.
    machine.run_until_idle();
    ASSERT_EQ(listener.events.size(), 3u);  // arrival, removal, arrival
    EXPECT_FALSE(listener.events[1].first);
    EXPECT_EQ(listener.events[1].second, boot_loader_pdo);
    EXPECT_TRUE(listener.events[2].first);
    EXPECT_NE(listener.events[2].second, boot_loader_pdo);
    EXPECT_EQ(device.personality(), Personality::firmware);
    EXPECT_FALSE(device.restarting());

    const USB_DEVICE_DESCRIPTOR running = read_device_descriptor(pdo());
    EXPECT_EQ(running.idVendor, kFirmwareIdentity.id_vendor);
    EXPECT_EQ(running.idProduct, kFirmwareIdentity.id_product);
    usb_test::PoolBuffer buffer(18);
    ULONG moved = 0;
    // The old boot loader device object no longer answers.
    EXPECT_EQ(usb_test::get_descriptor(boot_loader_pdo, USB_DEVICE_DESCRIPTOR_TYPE, buffer, 18, &moved),
              STATUS_UNSUCCESSFUL);
}

TEST_F(WlanUsbTest, BlockWithDamagedDataIsRefusedOnEveryTryAndTheDownloadFails) {
    configure();
    auto image = make_firmware_image(5000);
    image[kBlockHeaderLength + 616 + 50] ^= 0x80;  // data of the second block
    // The host tries block 1 three times, is refused each time with kAckBadCrc, and gives up with
    // only block 0 taken.
    const auto result = usb_test::download(pdo(), pipes, image);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.rejections, (std::vector<std::uint32_t>{kAckBadCrc, kAckBadCrc, kAckBadCrc}));
    EXPECT_EQ(device.boot_loader().blocks_accepted(), 1u);
    // Each refusal adds a device report but no machine violation, and the device stays the boot
    // loader.
    EXPECT_EQ(device.reports().size(), 3u);
    EXPECT_TRUE(violations().empty());  // a damaged image is content, not a host fault
    machine.run_until_idle();
    EXPECT_EQ(device.personality(), Personality::boot_loader);
}

TEST_F(WlanUsbTest, MisframedBlockIsReportedAsAHostFaultAndRefused) {
    configure();
    const auto image = make_firmware_image(3000);
    const auto blocks = *parse_firmware_image(image);
    auto transfer = framed_block(image, blocks[0], 0);
    transfer.resize(transfer.size() - 4);  // the host sent less data than its header announces
    // The short transfer goes out on pipe 0x01 and the acknowledgement is read on 0x81, without
    // the download helper.
    usb_test::PoolBuffer send(transfer.size()), reply(2048);
    std::memcpy(send.data(), transfer.data(), transfer.size());
    // The bus transfer itself succeeds; the refusal shows only in the acknowledgement.
    EXPECT_EQ(usb_test::transfer_sync(pdo(), pipes.pipe(0x01), false, send.data(),
                                      static_cast<ULONG>(transfer.size()), 100)
                  .status,
              STATUS_SUCCESS);
    const auto read = usb_test::transfer_sync(pdo(), pipes.pipe(0x81), true, reply.data(), 2048, 100);
    EXPECT_EQ(read.moved, kAckLength);
    EXPECT_EQ(read32(reply.bytes(8), 0), kAckBadLength);
    // The framing refusal is also raised as one machine violation naming the device.
    const auto found = violations();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find("wlan_usb_device: boot loader refused a block"), std::string::npos) << found[0];
    EXPECT_EQ(device.boot_loader().blocks_accepted(), 0u);
}

// ---- The download under the fault plan ----

struct DownloadFault {
    const char* name;
    // Sets up the device's fault plan before the download.
    std::function<void(WlanUsbFaults&)> arrange;
    bool success;
    std::uint32_t tries;  // for the 9-block image (5000 bytes)
    // Status words of the refusals the host saw, in order.
    std::vector<std::uint32_t> rejections;
    // Out transfers that failed or stalled, counted apart from refusals.
    std::uint32_t write_failures;
    // Acknowledgement reads that failed or came back unusable, counted apart from refusals.
    std::uint32_t read_failures;
};

void PrintTo(const DownloadFault& fault, std::ostream* out) { *out << fault.name; }

class DownloadFaultTest : public WlanUsbTest, public ::testing::WithParamInterface<DownloadFault> {};

// For each plan, the download helper's outcome and counters are compared and no violation may be
// raised. After run_until_idle the device runs firmware only if the download succeeded.
TEST_P(DownloadFaultTest, EndsTheDownloadAsTheHostsRetriesAllow) {
    configure();
    GetParam().arrange(device.faults());
    const auto image = make_firmware_image(5000);
    ASSERT_EQ(parse_firmware_image(image)->size(), 9u);
    const auto result = usb_test::download(pdo(), pipes, image);
    EXPECT_EQ(result.success, GetParam().success);
    EXPECT_EQ(result.tries, GetParam().tries);
    EXPECT_EQ(result.rejections, GetParam().rejections);
    EXPECT_EQ(result.write_failures, GetParam().write_failures);
    EXPECT_EQ(result.read_failures, GetParam().read_failures);
    EXPECT_TRUE(violations().empty());
    machine.run_until_idle();
    EXPECT_EQ(device.personality(), GetParam().success ? Personality::firmware : Personality::boot_loader);
}

// The status word the host records for a garbled acknowledgement.
constexpr std::uint32_t kGarbled = 0xA5A5A5A5;

// The tries follow from three tries per block. Blocks 0-3 once plus block 4 refused three times
// make 7; two refusals then acceptance make 9 + 2 = 11; a garbled answer to block 5 three times
// makes 5 + 3 = 8. Truncated answers and a lost block count as read failures, and failed or
// stalled writes and removal count as write failures, not as rejections.
INSTANTIATE_TEST_SUITE_P(
    Faults, DownloadFaultTest,
    ::testing::Values(
        DownloadFault{"rejected_twice_then_taken", [](auto& f) { f.reject_block(4, 2); }, true, 11,
                      {kAckBadCrc, kAckBadCrc}, 0, 0},
        DownloadFault{"rejected_three_times", [](auto& f) { f.reject_block(4, 3, 0x77); }, false, 7,
                      {0x77, 0x77, 0x77}, 0, 0},
        // The boot loader took block 5 but its answers arrive garbled: the host gives up although it was taken.
        DownloadFault{"answer_garbled", [](auto& f) { f.corrupt_ack(5, 3); }, false, 8,
                      {kGarbled, kGarbled, kGarbled}, 0, 0},
        DownloadFault{"answer_garbled_once", [](auto& f) { f.corrupt_ack(5, 1); }, true, 10, {kGarbled}, 0, 0},
        DownloadFault{"answer_truncated", [](auto& f) { f.corrupt_ack(0, 3, AckCorruption::truncated); }, false, 3,
                      {}, 0, 3},
        DownloadFault{"block_lost_once", [](auto& f) { f.silence_block(2); }, true, 10, {}, 0, 1},
        DownloadFault{"write_fails", [](auto& f) { f.fail_transfer(kCommandOutEndpoint, 4, USBD_STATUS_XACT_ERROR,
                                                                   STATUS_UNSUCCESSFUL, 3); },
                      false, 6, {}, 3, 0},
        DownloadFault{"read_fails_once", [](auto& f) { f.fail_transfer(kCommandInEndpoint, 2); }, true, 10, {}, 0, 1},
        DownloadFault{"endpoint_stalls", [](auto& f) { f.stall_transfer(kCommandOutEndpoint, 2); }, false, 4, {}, 3,
                      0},
        DownloadFault{"removed_mid_download", [](auto& f) { f.remove_on_block(3); }, false, 6, {}, 3, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WlanUsbTest, RemovalDuringTheDownloadTellsTheListenersAndFailsLaterRequests) {
    configure();
    // After removal on block 1, the listener sees the arrival and one removal and the bus reports
    // unplugged. No new arrival comes even after the machine runs idle.
    device.faults().remove_on_block(1);
    const auto result = usb_test::download(pdo(), pipes, make_firmware_image(5000));
    EXPECT_FALSE(result.success);
    ASSERT_EQ(listener.events.size(), 2u);
    EXPECT_FALSE(listener.events[1].first);
    EXPECT_FALSE(bus.plugged());
    machine.run_until_idle();
    EXPECT_EQ(listener.events.size(), 2u);  // it does not come back by itself
}

// ---- The running firmware's transfers ----

class RunningFirmwareTest : public WlanUsbTest {
protected:
    // Starts the device with the firmware personality, and SetUp configures its pipes before each
    // test.
    RunningFirmwareTest() : WlanUsbTest(running()) {}
    static WlanUsbConfig running() {
        WlanUsbConfig config;
        config.personality = Personality::firmware;
        return config;
    }
    void SetUp() override { configure(); }
};

TEST_F(RunningFirmwareTest, EventsAndResponsesArriveOnTheCommandEndpointWithTheirTypeWords) {
    const USB_DEVICE_DESCRIPTOR descriptor = read_device_descriptor(pdo());
    EXPECT_EQ(descriptor.idProduct, kFirmwareIdentity.id_product);

    usb_test::PoolBuffer buffer(2048);
    const std::vector<std::uint8_t> body = {0xAA, 0xBB};
    // make_event_word(0x0008, 2, 1) puts the code in the low 16 bits, 2 in byte 2 and 1 in byte 3:
    // 0x01020008. The transfer is type word, event word and the 2 body bytes, 10 in all.
    device.queue_event(WlanUsbDevice::make_event_word(0x0008, 2, 1), body);
    auto read = usb_test::transfer_sync(pdo(), pipes.pipe(0x81), true, buffer.data(), 2048, 100);
    ASSERT_EQ(read.moved, 10u);
    EXPECT_EQ(read32(buffer.bytes(10), 0), kTypeEvent);
    EXPECT_EQ(read32(buffer.bytes(10), 4), 0x01020008u);
    EXPECT_EQ(buffer.data()[8], 0xAA);

    // A command response is the type word, an 8-byte header and the body: 4 + 8 + 2 = 14. Its size
    // word counts header and body only.
    device.queue_command_response(WlanUsbDevice::make_command_response(0x00a9, 0x0105, 0, body));
    read = usb_test::transfer_sync(pdo(), pipes.pipe(0x81), true, buffer.data(), 2048, 100);
    ASSERT_EQ(read.moved, 14u);
    const auto bytes = buffer.bytes(14);
    EXPECT_EQ(read32(bytes, 0), kTypeCommand);
    EXPECT_EQ(bytes[4] | bytes[5] << 8, 0x80a9);  // code with bit 15
    EXPECT_EQ(bytes[6] | bytes[7] << 8, 10);      // header and body
    EXPECT_EQ(bytes[8] | bytes[9] << 8, 0x0105);  // sequence echoed
}

// Each packet starts at the next multiple of 512: 300 bytes at 0, 600 at 512 and 40 at 1536. The
// read moves 2048 + 18 bytes, and the byte at 2048 is 0.
TEST_F(RunningFirmwareTest, AggregatePlacesEachPacketOnTheNextAlignedStart) {
    device.queue_aggregate({std::vector<std::uint8_t>(300, 1), std::vector<std::uint8_t>(600, 2),
                            std::vector<std::uint8_t>(40, 3)},
                           true);
    usb_test::PoolBuffer buffer(16384);
    const auto read = usb_test::transfer_sync(pdo(), pipes.pipe(0x82), true, buffer.data(), 16384, 100);
    ASSERT_EQ(read.moved, 512u + 1024u + 512u + 18u);
    EXPECT_EQ(buffer.data()[0], 1);
    EXPECT_EQ(buffer.data()[300], 0);  // padding to the next start
    EXPECT_EQ(buffer.data()[512], 2);
    EXPECT_EQ(buffer.data()[1536], 3);
    EXPECT_EQ(buffer.data()[2048], 0);
}

TEST_F(RunningFirmwareTest, ReceivedCommandsAreCheckedAndHandedToTheFirmwareZeroLengthOnesOnlyCounted) {
    std::vector<std::pair<UCHAR, std::size_t>> handled;
    // The handler records every transfer the device hands it and accepts each one.
    device.set_out_handler([&](UCHAR endpoint, std::span<const std::uint8_t> bytes) {
        handled.emplace_back(endpoint, bytes.size());
        return USBD_STATUS_SUCCESS;
    });
    // Sends the bytes as one OUT transfer; an empty vector makes a zero-length transfer.
    const auto send = [&](UCHAR endpoint, std::vector<std::uint8_t> bytes) {
        usb_test::PoolBuffer buffer(bytes.size());
        if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), bytes.size());
        return usb_test::transfer_sync(pdo(), pipes.pipe(endpoint), false, buffer.data(),
                                       static_cast<ULONG>(bytes.size()), 100);
    };
    // A minimal command: the type word, then code 0x00a9 and size 10 in a 10-byte header.
    std::vector<std::uint8_t> command(4 + 10, 0);
    write32(command, 0, kTypeCommand);
    command[4] = 0xa9;
    command[6] = 10;
    EXPECT_EQ(send(kCommandOutEndpoint, command).status, STATUS_SUCCESS);
    EXPECT_TRUE(device.reports().empty());

    write32(command, 0, kTypeEvent);  // a host never sends this type word
    send(kCommandOutEndpoint, command);
    // The wrong type word is reported, but the transfer is still handed on, which is why the
    // handler shows two 14-byte commands.
    ASSERT_EQ(device.reports().size(), 1u);
    EXPECT_NE(device.reports()[0].what.find("type word"), std::string::npos);

    // The zero-length transfer is only counted: it is neither recorded on the endpoint nor handed
    // to the handler.
    send(kDataOutEndpoint, {});
    send(kDataOutEndpoint, std::vector<std::uint8_t>(1535, 7));
    EXPECT_EQ(device.zero_length_packets(kDataOutEndpoint), 1u);
    ASSERT_EQ(device.received_on(kDataOutEndpoint).size(), 1u);
    EXPECT_EQ(handled, (std::vector<std::pair<UCHAR, std::size_t>>{{kCommandOutEndpoint, 14},
                                                                    {kCommandOutEndpoint, 14},
                                                                    {kDataOutEndpoint, 1535}}));
}

TEST_F(RunningFirmwareTest, ReceivedTransfersKeepOnlyTheLatestWindow) {
    device.set_out_handler([](UCHAR, std::span<const std::uint8_t>) { return USBD_STATUS_SUCCESS; });
    // With record_limit 2, only the last two of three 64-byte transfers stay, oldest first.
    device.record_limit = 2;
    for (std::uint8_t fill : {1, 2, 3}) {
        usb_test::PoolBuffer buffer(64);
        std::memset(buffer.data(), fill, 64);
        usb_test::transfer_sync(pdo(), pipes.pipe(kDataOutEndpoint), false, buffer.data(), 64, 100);
    }
    ASSERT_EQ(device.received().size(), 2u);
    EXPECT_EQ(device.received()[0].bytes[0], 2);
    EXPECT_EQ(device.received()[1].bytes[0], 3);
}

}  // namespace wlan_usb_test
