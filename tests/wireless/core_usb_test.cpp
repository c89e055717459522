// The USB device protocol: classification of received transfers, de-aggregation of data transfers, firmware download.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/cora_internal.h"
#include "core_fake_os.h"
#include "devices/wlan_usb/boot_loader.h"
#include "devices/wlan_usb/fw_image.h"

namespace core_usb_test {

using namespace core_test;

// What the station role saw of each packet handed to it; it gives every packet back at once.
struct RxSeen {
    // Copies of each packet's data window. They are taken at once because record_rx hands the
    // buffer back before it returns, and after that its bytes may no longer be read.
    std::vector<std::vector<UCHAR>> bytes;
    // Pointers kept only for comparison with os.returned. They are not dereferenced after
    // record_rx returns.
    std::vector<cora_buffer*> buffers;
    // The flags as they were on arrival. They tell a per-packet copy (CORA_BUF_FLAG_AGGR_COPY)
    // from a transfer passed on whole.
    std::vector<ULONG> flags;
    // What record_rx reports to the core after completing the packet. Every test here leaves it at
    // success.
    cora_status answer = CORA_STATUS_SUCCESS;
};
// process_rx_packet takes no context pointer, so record_rx reaches the fixture's RxSeen through
// this global. SetUp points it at the fixture and TearDown clears it.
RxSeen* g_rx = nullptr;

// Records data_len bytes starting at data_offset, then completes the packet with success before
// returning. Each packet is therefore back with the OS side before the core moves on to the next.
cora_status record_rx(cora_adapter* adapter, cora_buffer* buffer) {
    const UCHAR* p = buffer->data + buffer->data_offset;
    g_rx->bytes.emplace_back(p, p + buffer->data_len);
    g_rx->buffers.push_back(buffer);
    g_rx->flags.push_back(buffer->flags);
    wlan_recv_packet_complete(adapter, buffer, CORA_STATUS_SUCCESS);
    return g_rx->answer;
}

// One packet of an aggregate. length is the payload size, offset is where the payload starts
// counted from the descriptor, and fill is the byte written over the whole span.
struct Packet {
    USHORT length;
    USHORT offset;
    UCHAR fill;
};

// Packets placed at 512-byte steps, each a descriptor (station, bss 0) with its length and offset.
std::vector<UCHAR> aggregate(const std::vector<Packet>& packets, size_t total = 0) {
    std::vector<UCHAR> out;
    size_t pos = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const Packet& p = packets[i];
        const size_t span = p.offset + p.length;
        // At least six bytes, so the descriptor fits even for a zero-length packet such as {0, 0,
        // 0}.
        out.resize(pos + std::max<size_t>(span, 6), 0);
        for (size_t k = 0; k < span; ++k) out[pos + k] = p.fill;
        out[pos + 0] = 0;
        out[pos + 1] = 0;
        put16(out, pos + 2, p.length);
        put16(out, pos + 4, p.offset);
        // Padding goes only between packets, so without a total the transfer ends exactly where
        // its last packet ends.
        if (i + 1 < packets.size()) {
            pos += (span + 511) / 512 * 512;
            out.resize(pos, 0);
        }
    }
    // A total smaller than the last span cuts that packet short, as with a 620-byte span in 300
    // bytes. A larger total adds zero bytes after it.
    if (total != 0) out.resize(total, 0);
    return out;
}

// Fixture with one station interface whose receive callback is replaced by record_rx, so each test
// sees exactly what the core delivers.
class UsbTest : public CoreFixture {
protected:
    void SetUp() override {
        // The station sits at BSS number 0, which is what the two leading zero bytes of every
        // descriptor from aggregate name.
        register_core({row(CORA_BSS_TYPE_STA, 0)}, [](cora_registration& reg) { reg.init_cmd_mode = 1; });
        ASSERT_EQ(cora_init_fw(adapter), CORA_STATUS_SUCCESS);
        // Installed only after cora_init_fw succeeds. From here on, every data packet routed to
        // interface 0 lands in record_rx.
        adapter->priv[0]->ops.process_rx_packet = record_rx;
        g_rx = &rx;
    }
    void TearDown() override {
        // Cleared first, so the global never points at a fixture that has gone once the next test
        // begins.
        g_rx = nullptr;
        CoreFixture::TearDown();
    }

    // A command on the wire, so that a response has something to belong to.
    void put_command_on_the_wire() {
        // A MAC address get is queued and then sent by wlan_exec_next_cmd, which sets curr_cmd.
        // Responses are matched against this command through adapter->seq_num.
        ASSERT_EQ(wlan_prepare_cmd(adapter->priv[0], HostCmd_CMD_802_11_MAC_ADDRESS, HOST_CMD_ACT_GET, 0, nullptr, nullptr),
                  CORA_STATUS_SUCCESS);
        ASSERT_EQ(wlan_exec_next_cmd(adapter), CORA_STATUS_SUCCESS);
        ASSERT_NE(adapter->curr_cmd, nullptr);
    }

    RxSeen rx;
};

// Each case feeds one transfer to cora_recv on a port. Pending means the core kept the buffer and
// will return it; failure leaves the buffer with the caller and names the reason in error_word.
// The limits traced here: responses up to 2052 bytes, data transfers from 4 to 16388 bytes, and
// events at least as long as their type word.
TEST_F(UsbTest, ClassifiesEachTransferByPortTypeWordAndLength) {
    struct Case {
        const char* name;
        ULONG port;
        std::vector<UCHAR> bytes;
        bool command_current;
        cora_status expected;
        ULONG error_word;
        USHORT commands_back = 0;  // a response's counter: the command in flight's, or one sent that many before
    };
    // The payload is total minus 12 bytes so that the whole transfer comes to total;
    // sized_response(2052) carries 2040 payload bytes.
    auto sized_response = [](size_t total) {
        std::vector<UCHAR> t = response_transfer(0x804d, 0, 0, std::vector<UCHAR>(total - 12, 0));
        return t;
    };
    const Case cases[] = {
        {"control", CORA_USB_EP_CTRL, {1, 2, 3, 4}, false, CORA_STATUS_SUCCESS, 0},
        {"event of 8 bytes", CORA_USB_EP_CMD_EVENT, event_transfer(0x0a, 0, 0), false, CORA_STATUS_PENDING, 0},
        {"event of 1032 bytes", CORA_USB_EP_CMD_EVENT, event_transfer(0x0a, 0, 0, std::vector<UCHAR>(1024, 7)), false,
         CORA_STATUS_PENDING, 0},
        {"event shorter than its word", CORA_USB_EP_CMD_EVENT, {0xce, 0xfa, 0xef, 0xbe, 1}, false, CORA_STATUS_FAILURE,
         CORA_ERROR_BAD_LENGTH},
        {"response of 2052", CORA_USB_EP_CMD_EVENT, sized_response(2052), true, CORA_STATUS_PENDING, 0},
        {"response of 2053", CORA_USB_EP_CMD_EVENT, sized_response(2053), true, CORA_STATUS_FAILURE,
         CORA_ERROR_CMD_REJECTED},
        {"response without a command", CORA_USB_EP_CMD_EVENT, sized_response(20), false, CORA_STATUS_FAILURE,
         CORA_ERROR_CMD_REJECTED},
        {"response to an earlier command", CORA_USB_EP_CMD_EVENT, sized_response(20), true, CORA_STATUS_FAILURE,
         CORA_ERROR_CMD_REJECTED, 1},
        {"unknown type word", CORA_USB_EP_CMD_EVENT, {1, 2, 3, 4, 5, 6, 7, 8}, false, CORA_STATUS_FAILURE,
         CORA_ERROR_PACKET_REFUSED},
        {"data of 16388", CORA_USB_EP_DATA, std::vector<UCHAR>(16388, 0), false, CORA_STATUS_PENDING, 0},
        {"data of 16389", CORA_USB_EP_DATA, std::vector<UCHAR>(16389, 0), false, CORA_STATUS_FAILURE,
         CORA_ERROR_BAD_LENGTH},
        {"data shorter than 4", CORA_USB_EP_DATA, {1, 2}, false, CORA_STATUS_FAILURE, CORA_ERROR_BAD_LENGTH},
        {"unknown port", 3, {1, 2, 3, 4}, false, CORA_STATUS_FAILURE, CORA_ERROR_PACKET_REFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> bytes = c.bytes;
        // Only response cases set command_current, and every one of them is long enough to hold
        // the sequence bytes at 8 and 9.
        if (c.command_current) {
            put_command_on_the_wire();
            // The counter is cut to eight bits. With seq_num 0x105 and commands_back 1 the
            // transfer carries (0x105 - 1) & 0xff = 0x04 at byte 8.
            const USHORT seq = static_cast<USHORT>((adapter->seq_num - c.commands_back) & 0xff);
            bytes[8] = static_cast<UCHAR>(seq);
            bytes[9] = 0;
        }
        // os.transfer wraps the bytes in an OS-side buffer as a received transfer.
        cora_buffer* buffer = os.transfer(bytes);
        cora_status got = cora_recv(adapter, buffer, c.port);
        EXPECT_EQ(got, c.expected);
        // A pending transfer comes back only after os.kick lets the main process run and complete
        // it.
        if (got == CORA_STATUS_PENDING) {
            os.kick();
            machine.run_until_idle();  // the main process takes it and gives it back
            bool back = false;
            for (const Returned& r : os.returned) back = back || r.buffer == buffer;
            EXPECT_TRUE(back);
        } else {
            // On failure the buffer stays with the caller, error_word says why, and the test frees
            // it itself. The control case succeeds with error_word 0 and is freed the same way.
            EXPECT_EQ(buffer->error_word, c.error_word);
            FakeOs::free_os_buffer(buffer);
        }
        if (c.command_current && adapter->curr_cmd != nullptr) {
            // A refused answer leaves the command waiting: drop it as the time-out work would.
            os.cmd_read_posted = true;
            handle_cancel_cmd(adapter);
        }
        // Drains whatever the cancel or the completion queued. The returned list is then cleared
        // so the next case counts only its own buffers.
        machine.run_until_idle();
        os.returned.clear();
    }
}

// The first response consumes the command in flight. A second response with the same sequence
// number must fail at once with CMD_REJECTED rather than being taken and dropped later.
TEST_F(UsbTest, ASecondAnswerToTheSameCommandIsRefusedNotLost) {
    put_command_on_the_wire();
    // The low eight bits of seq_num, the counter of the command just put on the wire.
    const USHORT seq = static_cast<USHORT>(adapter->seq_num & 0xff);
    cora_buffer* first = os.transfer(response_transfer(0x804d, seq, 0, std::vector<UCHAR>(8, 0)));
    cora_buffer* second = os.transfer(response_transfer(0x804d, seq, 0, std::vector<UCHAR>(8, 0)));
    EXPECT_EQ(cora_recv(adapter, first, CORA_USB_EP_CMD_EVENT), CORA_STATUS_PENDING);
    EXPECT_EQ(cora_recv(adapter, second, CORA_USB_EP_CMD_EVENT), CORA_STATUS_FAILURE);
    EXPECT_EQ(second->error_word, CORA_ERROR_CMD_REJECTED);
    // The refused buffer was never taken by the core, so the test frees it.
    FakeOs::free_os_buffer(second);
    machine.run_until_idle();
    // The accepted response completed the command.
    EXPECT_EQ(adapter->curr_cmd, nullptr);
    // Only the accepted buffer comes back through the OS side.
    ASSERT_EQ(os.returned.size(), 1u);
    EXPECT_EQ(os.returned[0].buffer, first);
}

// The counter walks descriptors at 512-byte steps and counts the packets that fit inside the
// transfer. It stops at a zero length, and it counts zero for a transfer shorter than a descriptor
// or whose first packet overruns it.
TEST_F(UsbTest, PacketCountOfATransfer) {
    struct Case {
        const char* name;
        std::vector<UCHAR> bytes;
        ULONG count;
    };
    const Case cases[] = {
        {"one packet exactly", aggregate({{100, 20, 1}}), 1},
        {"three at 512 steps", aggregate({{300, 20, 1}, {100, 20, 2}, {40, 20, 3}}), 3},
        // A last packet followed by padding shorter than its 512-byte step.
        {"padding after the last packet", aggregate({{298, 20, 1}}, 400), 1},
        {"first packet longer than the transfer", aggregate({{600, 20, 1}}, 300), 0},
        {"too short for a descriptor", std::vector<UCHAR>(18, 0), 0},
        {"zero length ends", aggregate({{100, 20, 1}, {0, 0, 0}}, 1024), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wlan_usb_deaggr_rx_num_pkts(c.bytes.data(), static_cast<ULONG>(c.bytes.size())), c.count);
    }
}

// A transfer holding one packet goes to the role whole. With more packets, each is copied into its
// own buffer flagged CORA_BUF_FLAG_AGGR_COPY, and the aggregate is returned after its copies. Each
// copy holds offset plus length bytes, so {300,20},{100,20},{40,20} give 320, 120 and 60.
TEST_F(UsbTest, AggregatesAreCutIntoCopiesAndGivenBackOnce) {
    struct Case {
        const char* name;
        std::vector<UCHAR> bytes;
        std::vector<size_t> spans;  // the packets the role sees (empty: none)
        bool passed_whole;
        cora_status returned_status;
    };
    std::vector<UCHAR> zero_second = aggregate({{100, 20, 1}, {100, 20, 2}});
    // Zeroing 18 bytes at 512 wipes the second descriptor. Only the first packet counts, and the
    // whole 632-byte transfer (512 + 120) goes to the role.
    std::fill(zero_second.begin() + 512, zero_second.begin() + 512 + 18, 0);
    std::vector<UCHAR> overlong_second = aggregate({{100, 20, 1}, {100, 20, 2}});
    // A length of 4000 in the second descriptor runs past the 632-byte transfer, again leaving a
    // single packet.
    put16(overlong_second, 512 + 2, 4000);
    std::vector<UCHAR> third_overlong = aggregate({{100, 20, 1}, {100, 20, 2}, {100, 20, 3}});
    // With the third descriptor overrunning, the first two packets are still copied and the third
    // is dropped.
    put16(third_overlong, 1024 + 2, 4000);
    const Case cases[] = {
        {"single packet goes whole", aggregate({{100, 20, 1}}), {120}, true, CORA_STATUS_SUCCESS},
        {"three packets", aggregate({{300, 20, 1}, {100, 20, 2}, {40, 20, 3}}), {320, 120, 60}, false,
         CORA_STATUS_SUCCESS},
        // A second packet that is no packet leaves one: the transfer goes to the role whole.
        {"second packet begins with zeros", zero_second, {632}, true, CORA_STATUS_SUCCESS},
        {"second packet runs past the end", overlong_second, {632}, true, CORA_STATUS_SUCCESS},
        {"third packet runs past the end", third_overlong, {120, 120}, false, CORA_STATUS_SUCCESS},
        {"padding after one packet", aggregate({{298, 20, 1}}, 400), {400}, true, CORA_STATUS_SUCCESS},
        {"first packet longer than the transfer", aggregate({{600, 20, 1}}, 300), {}, false, CORA_STATUS_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rx = RxSeen{};
        os.returned.clear();
        // os.deliver submits the transfer on the data port; machine.run_until_idle lets the main
        // process walk it.
        ASSERT_EQ(os.deliver(c.bytes, CORA_USB_EP_DATA), CORA_STATUS_PENDING);
        machine.run_until_idle();
        ASSERT_EQ(rx.bytes.size(), c.spans.size());
        for (size_t i = 0; i < c.spans.size(); ++i) {
            EXPECT_EQ(rx.bytes[i].size(), c.spans[i]);
            // Byte 10 lies between the 6-byte descriptor and the payload offset of 20, so it still
            // holds the packet's fill, which is i + 1 for packet i.
            EXPECT_EQ(rx.bytes[i][10], static_cast<UCHAR>(i + 1));
            EXPECT_EQ((rx.flags[i] & CORA_BUF_FLAG_AGGR_COPY) != 0, !c.passed_whole);
        }
        // Each copy and the aggregate itself come back exactly once.
        const size_t expected_returns = c.passed_whole ? 1 : c.spans.size() + 1;
        ASSERT_EQ(os.returned.size(), expected_returns);
        // The aggregate is returned last. In these cases it carries success when passed whole or
        // when copies were made, and failure when no packet could be taken.
        EXPECT_EQ(os.returned.back().status, c.passed_whole ? CORA_STATUS_SUCCESS : c.returned_status);
        if (!c.spans.empty()) {
            // Every case that delivered a packet also caused at least one flush on the OS side.
            EXPECT_GT(os.flushes, 0u);
        }
    }
}

// Found by fuzzing: the OS side promises only a buffer's data fields, and a completed packet followed whatever
// aggregate link the descriptor held.
TEST_F(UsbTest, PacketsCompleteWhateverTheOsLeftInTheirDescriptors) {
    // The fake OS leaves leftover values in each buffer's fields other than its data fields, so
    // completion must not depend on them.
    os.stale_descriptors = true;
    for (const auto& bytes : {aggregate({{100, 20, 1}}), aggregate({{100, 20, 1}, {100, 20, 2}})}) {
        rx = RxSeen{};
        os.returned.clear();
        ASSERT_EQ(os.deliver(bytes, CORA_USB_EP_DATA), CORA_STATUS_PENDING);
        machine.run_until_idle();
        // One packet means only the transfer itself comes back; two packets mean two copies plus
        // the aggregate.
        EXPECT_EQ(os.returned.size(), rx.bytes.size() == 1 ? 1u : 3u) << "each copy and the transfer come back once";
    }
}

TEST_F(UsbTest, AFailedCopyEndsTheWalkAndReturnsTheAggregateWithFailure) {
    // The failing allocation is set before the kicked pass may run on another processor.
    cora_buffer* transfer = os.transfer(aggregate({{100, 20, 1}, {100, 20, 2}}));
    ASSERT_NE(transfer, nullptr);
    // Armed after os.transfer has built the transfer and before cora_recv, so the single failing
    // allocation is the first copy the walk tries to make.
    os.fail_buffer_allocs = 1;
    ASSERT_EQ(cora_recv(adapter, transfer, CORA_USB_EP_DATA), CORA_STATUS_PENDING);
    os.kick();
    machine.run_until_idle();
    // No copy was made, so the role sees nothing and the aggregate comes back alone, with failure.
    EXPECT_TRUE(rx.bytes.empty());
    ASSERT_EQ(os.returned.size(), 1u);
    EXPECT_EQ(os.returned[0].status, CORA_STATUS_FAILURE);
    EXPECT_EQ(os.count_lines("Error allocating [usb_rx] deaggr cora_buffer"), 1u);
}

// Descriptor bytes 0 and 1 carry the BSS type and number the packet is routed by. A descriptor
// that matches no interface goes to the first.
TEST_F(UsbTest, APacketIsRoutedToTheInterfaceItsDescriptorNames) {
    // A second interface; a descriptor naming no interface goes to the first.
    os.adapter = nullptr;
    cora_unregister(adapter);
    // Interface 0 is a station at BSS number 0; interface 1 is an access point at BSS number 1.
    register_core({row(CORA_BSS_TYPE_STA, 0), row(CORA_BSS_TYPE_UAP, 1)}, [](cora_registration& reg) { reg.init_cmd_mode = 1; });
    ASSERT_EQ(cora_init_fw(adapter), CORA_STATUS_SUCCESS);
    adapter->priv[0]->ops.process_rx_packet = record_rx;
    adapter->priv[1]->ops.process_rx_packet = record_rx;
    struct Case {
        UCHAR bss_type;
        UCHAR bss_num;
        ULONG index;
    };
    // Each case must reach exactly one role, whichever interface its descriptor names or fails to
    // name.
    for (const Case& c : {Case{1, 1, 1}, Case{0, 0, 0}, Case{1, 5, 0}}) {
        std::vector<UCHAR> packet = aggregate({{60, 20, 9}});
        packet[0] = c.bss_type;
        packet[1] = c.bss_num;
        packet[17] = 0x5a;
        rx = RxSeen{};
        ASSERT_EQ(os.deliver(packet, CORA_USB_EP_DATA), CORA_STATUS_PENDING);
        machine.run_until_idle();
        ASSERT_EQ(rx.buffers.size(), 1u);
        // The buffer has gone back; only what was recorded can be checked.
        EXPECT_EQ(rx.bytes[0][0], c.bss_type);
        // A single packet is passed whole, so the buffer the role saw is the transfer that comes
        // back.
        EXPECT_EQ(os.returned.back().buffer, rx.buffers[0]);
    }
}

// The firmware image as the boot loader expects it: blocks of a 16-byte header and their data.
struct Block {
    ULONG command;
    std::vector<UCHAR> data;
};
// Each header holds the command at 0, a per-block value 0x1000 + i at 4, the data length at 8 and
// a fixed word at 12. The data follows the header.
std::vector<UCHAR> image_of(const std::vector<Block>& blocks) {
    std::vector<UCHAR> image;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const size_t at = image.size();
        image.resize(at + 16);
        put32(image, at, blocks[i].command);
        put32(image, at + 4, 0x1000 + static_cast<ULONG>(i));
        put32(image, at + 8, static_cast<ULONG>(blocks[i].data.size()));
        put32(image, at + 12, 0xC0C0C0C0);
        image.insert(image.end(), blocks[i].data.begin(), blocks[i].data.end());
    }
    return image;
}

// Fixture with a plainly registered core whose synchronous writes and reads are recorded and
// scripted by the fake OS.
class DownloadTest : public CoreFixture {
protected:
    void SetUp() override { register_core(); }
    cora_status download(const std::vector<UCHAR>& image) {
        // The first two fields are zero, and the data pointer refers into the caller's vector,
        // which must outlive the call.
        cora_fw_image fw{0, 0, image.data(), static_cast<ULONG>(image.size())};
        return cora_dnld_fw(adapter, &fw);
    }
};

// The image holds a 600-byte block, a 3-byte block, an empty block with command 4 and one more
// block. The download stops after command 4, so three writes carry 616 + 19 + 16 = 651 image
// bytes, the count it logs.
TEST_F(DownloadTest, SendsEveryBlockWithItsSequenceUntilTheLastOne) {
    const std::vector<UCHAR> image = image_of({{1, std::vector<UCHAR>(600, 0xAA)}, {1, {1, 2, 3}}, {4, {}}, {1, {9}}});
    EXPECT_EQ(download(image), CORA_STATUS_SUCCESS);
    ASSERT_EQ(os.sync_writes.size(), 3u);  // nothing after the block with command 4
    size_t at = 0;
    for (ULONG i = 0; i < 3; ++i) {
        const std::vector<UCHAR>& sent = os.sync_writes[i].bytes;
        EXPECT_EQ(os.sync_writes[i].port, CORA_USB_EP_CMD_EVENT);
        const size_t data_len = get32(image, at + 8);
        // Each write is the 16-byte header, a 4-byte sequence number and the data, which is 20
        // bytes more than the data.
        ASSERT_EQ(sent.size(), 20 + data_len);
        EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + 16, image.begin() + static_cast<long>(at)));
        // The sequence number counts writes from 0.
        EXPECT_EQ(get32(sent, 16), i);
        EXPECT_TRUE(std::equal(sent.begin() + 20, sent.end(), image.begin() + static_cast<long>(at + 16)));
        at += 16 + data_len;
    }
    EXPECT_EQ(os.last_sync_ms, 100u);
    EXPECT_EQ(os.count_lines("fw_dnld: 651 bytes downloaded"), 1u);
}

// The boot loader receives each written block. When it answers, the first word of its answer is
// queued as the reply the download reads next.
TEST_F(DownloadTest, TheSimulatedBootLoaderTakesTheWholeBuiltInImage) {
    wlan_usb::BootLoader loader;
    os.on_sync_write = [&](const std::vector<UCHAR>& block) {
        if (auto ack = loader.receive(block)) os.sync_read_replies.push_back(get32(*ack, 0));
    };
    const std::vector<std::uint8_t> image = wlan_usb::make_firmware_image();
    EXPECT_EQ(download(image), CORA_STATUS_SUCCESS);
    EXPECT_TRUE(loader.complete());
    EXPECT_TRUE(loader.refusals().empty());
    EXPECT_EQ(loader.repeats(), 0u);
    // One write per accepted block, so no block needed a second try.
    EXPECT_EQ(os.sync_writes.size(), loader.blocks_accepted());
}

// Each block gets at most three tries. A try fails on a CRC error reply, on no reply or on a
// failed write, and an accepted block resets the count for the next block.
TEST_F(DownloadTest, RetriesARejectedBlockAndResetsTheTriesOnAcceptance) {
    struct Case {
        const char* name;
        std::vector<std::optional<ULONG>> replies;
        std::vector<cora_status> write_answers;
        cora_status expected;
        size_t writes;
    };
    // A reply word of 0 accepts the block; 0x11 is the CRC error the log reports.
    const std::optional<ULONG> ok = 0;
    const std::optional<ULONG> crc = 0x11;
    // No reply is queued for that read.
    const std::optional<ULONG> silent = std::nullopt;
    // In the first case each block is rejected twice and accepted on its third write, 3 + 3 = 6
    // writes. In the fourth case the failed write reads no reply, so the two ok replies confirm
    // the retry and the last block.
    const Case cases[] = {
        {"rejected twice then accepted, next block gets three tries", {crc, crc, ok, crc, crc, ok}, {}, CORA_STATUS_SUCCESS,
         6},
        {"rejected three times", {crc, crc, crc}, {}, CORA_STATUS_FAILURE, 3},
        {"no reply counts as a failed try", {silent, ok, ok}, {}, CORA_STATUS_SUCCESS, 3},
        {"a failed write is not confirmed by a stale reply", {ok, ok}, {CORA_STATUS_FAILURE}, CORA_STATUS_SUCCESS, 3},
        {"writes failing every time", {}, {CORA_STATUS_FAILURE, CORA_STATUS_FAILURE, CORA_STATUS_FAILURE},
         CORA_STATUS_FAILURE, 3},
    };
    const std::vector<UCHAR> image = image_of({{1, {1, 2, 3, 4}}, {4, {5}}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        os.sync_writes.clear();
        // Replies and write answers are consumed one per read and one per write.
        os.sync_read_replies.assign(c.replies.begin(), c.replies.end());
        os.sync_write_answers.assign(c.write_answers.begin(), c.write_answers.end());
        EXPECT_EQ(download(image), c.expected);
        EXPECT_EQ(os.sync_writes.size(), c.writes);
    }
    // Counted over all cases. Two CRC rejections in the first case plus three in the second make
    // seven, and each of the two failing cases logs the failure once.
    EXPECT_GE(os.count_lines("FW received Blk with CRC error 0x11"), 7u);
    EXPECT_GE(os.count_lines("wlan_dnld_fw fail ret=0xffffffff"), 2u);
}

// 600 data bytes were accepted earlier; 601 are refused before any write. An image that ends
// without a command-4 block, with its last block's data cut, or with fewer than 16 bytes left for
// a header fails after sending the complete blocks before it.
TEST_F(DownloadTest, MalformedImagesEndTheDownloadWithoutReadingPastTheImage) {
    std::vector<UCHAR> oversize = image_of({{4, std::vector<UCHAR>(601, 1)}});
    std::vector<UCHAR> truncated = image_of({{1, {1, 2, 3}}, {4, std::vector<UCHAR>(40, 2)}});
    // Cuts 10 of the last block's 40 data bytes, so its header claims more than remains.
    truncated.resize(truncated.size() - 10);
    std::vector<UCHAR> header_cut = image_of({{1, {1, 2, 3}}});
    // Eight bytes after a complete block, which is not enough for a 16-byte header.
    header_cut.resize(header_cut.size() + 8, 0);
    struct Case {
        const char* name;
        std::vector<UCHAR> image;
        size_t writes;
    };
    const Case cases[] = {
        {"block of 601 bytes", oversize, 0},
        {"no last block", image_of({{1, {1}}, {2, {2}}}), 2},
        {"last block cut short", truncated, 1},
        {"header cut short", header_cut, 1},
        {"empty image", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        os.sync_writes.clear();
        // The image lives in its own exact allocation so that any read past it is caught.
        std::vector<UCHAR> exact(c.image);
        EXPECT_EQ(download(exact), CORA_STATUS_FAILURE);
        EXPECT_EQ(os.sync_writes.size(), c.writes);
    }
}

// A null image means there is nothing to download, and that succeeds. An image with a null data
// pointer fails with a log. The block buffer is the first allocation and the reply buffer the
// second, so failing each in turn gives the two different logs.
TEST_F(DownloadTest, NothingToDownloadAndNoBuffersAreHandledCleanly) {
    EXPECT_EQ(cora_dnld_fw(adapter, nullptr), CORA_STATUS_SUCCESS);
    EXPECT_TRUE(os.sync_writes.empty());
    cora_fw_image no_image{0, 0, nullptr, 100};
    EXPECT_EQ(cora_dnld_fw(adapter, &no_image), CORA_STATUS_FAILURE);
    EXPECT_EQ(os.count_lines("No firmware image found! Terminating download"), 1u);
    const std::vector<UCHAR> image = image_of({{4, {1}}});
    machine.faults().fail_nth_allocation(2);
    EXPECT_EQ(download(image), CORA_STATUS_FAILURE);
    EXPECT_EQ(os.count_lines("Could not allocate buffer for FW download response"), 1u);
    machine.faults().fail_nth_allocation(1);
    EXPECT_EQ(download(image), CORA_STATUS_FAILURE);
    EXPECT_EQ(os.count_lines("Could not allocate buffer for FW download\n"), 1u);
    machine.faults().clear();
    // Neither allocation failure reached the wire.
    EXPECT_TRUE(os.sync_writes.empty());
    EXPECT_EQ(download(image), CORA_STATUS_SUCCESS);
}

}  // namespace core_usb_test
