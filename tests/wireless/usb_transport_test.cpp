// The USB transport against the simulated adapter: posted reads, writes, synchronous transfers, close and removal.
#include <algorithm>
#include <map>

#include "core/cora_internal.h"
#include "fake_core.h"
#include "interleave_seed.h"
#include "usb_fixture.h"

namespace usb_transport_test {

using namespace usb_fixture;
using wlan_usb::kCommandInEndpoint;
using wlan_usb::kCommandOutEndpoint;
using wlan_usb::kDataInEndpoint;
using wlan_usb::kDataOutEndpoint;

constexpr std::uint32_t kTypeCommand = 0xF00DFACE;

// First data byte of every transfer the core has queued for the main process, in queue order.
std::vector<std::uint8_t> core_rx_queue(cora_adapter* core) {
    std::vector<std::uint8_t> firsts;
    for (cora_list_node* node = core->rx_data_q.link.next; node != &core->rx_data_q.link; node = node->next) {
        cora_buffer* buffer = cora_container<cora_buffer>(node);
        firsts.push_back(cora_buffer_bytes(buffer)[0]);
    }
    return firsts;
}

// First byte of every event transfer the core has queued (the event id's low byte), in queue order.
std::vector<std::uint8_t> core_event_queue(cora_adapter* core) {
    std::vector<std::uint8_t> firsts;
    for (cora_list_node* node = core->event_q.link.next; node != &core->event_q.link; node = node->next) {
        firsts.push_back(cora_buffer_bytes(cora_container<cora_buffer>(node))[0]);
    }
    return firsts;
}

// A data transfer whose every byte is `mark`.
std::vector<std::uint8_t> data_transfer(std::uint8_t mark, std::size_t length = 64) {
    return std::vector<std::uint8_t>(length, mark);
}

class UsbReadTest : public UsbTransportTest {
protected:
    void SetUp() override {
        open_with_core();
        ASSERT_EQ(pavo_hid::start(ppavo), CORA_STATUS_SUCCESS);
    }
};

TEST_F(UsbReadTest, StartPostsOneCommandReadAndSixDataReadsOfTheirSizes) {
    EXPECT_EQ(dev()->rx_cmd_urb_pending, 1);
    EXPECT_EQ(dev()->rx_data_urb_pending, 6);
    EXPECT_EQ(bus.pending_transfers(kCommandInEndpoint), 1u);
    EXPECT_EQ(bus.pending_transfers(kDataInEndpoint), 6u);
    // The sizes show in what the device can deliver: a 2,048-byte answer fits the command read, 2,049 would not.
    device_sends(kDataInEndpoint, data_transfer(0x11, PAVO_USB_DATA_RX_SIZE));
    machine.run_until_idle();
    EXPECT_EQ(core_rx_queue(core()), std::vector<std::uint8_t>{0x11});
}

TEST_F(UsbReadTest, EachTransferReachesTheCoreOnlyAfterItsReplacementReadIsPosted) {
    // The replacement read of the first event is answered inside its submission: the second event overtakes the
    // first into the core's queue only because the read was posted before the first went to the core.
    device->faults().complete_immediately(kCommandInEndpoint, 1);
    device->queue_event(0xA1, {});
    device->queue_event(0xB2, {});
    machine.run_until_idle();
    EXPECT_EQ(core_event_queue(core()), (std::vector<std::uint8_t>{0xB2, 0xA1}));
    EXPECT_EQ(dev()->rx_cmd_urb_pending, 1);
    EXPECT_EQ(bus.pending_transfers(kCommandInEndpoint), 1u);
    EXPECT_GE(main_passes, 1);  // the core was kicked for what it took
}

TEST_F(UsbReadTest, DataTransfersGoToTheCoreWithTheirLengthAndTheReadsStaySix) {
    device_sends(kDataInEndpoint, data_transfer(0xC3, 700));
    device_sends(kDataInEndpoint, data_transfer(0xD4, 1200));
    machine.run_until_idle();
    EXPECT_EQ(core_rx_queue(core()), (std::vector<std::uint8_t>{0xC3, 0xD4}));
    EXPECT_EQ(cora_container<cora_buffer>(core()->rx_data_q.link.next)->data_len, 700u);
    EXPECT_EQ(dev()->rx_data_urb_pending, 6);
    EXPECT_EQ(bus.pending_transfers(kDataInEndpoint), 6u);
}

TEST_F(UsbReadTest, ATransferTheCoreRefusesIsFreedByTheTransportAndTheReadStaysPosted) {
    device_sends(kCommandInEndpoint, typed(0x12345678, {1, 2, 3, 4}));  // no such type word
    machine.run_until_idle();
    EXPECT_EQ(dev()->rx_cmd_urb_pending, 1);
    EXPECT_EQ(main_passes, 0);
    // The refused buffer went back at once: only the posted reads hold buffers now.
    EXPECT_TRUE(core_rx_queue(core()).empty());
}

struct EndedRead {
    const char* name;
    UCHAR endpoint;
    std::vector<std::uint8_t> bytes;
    USBD_STATUS status;
};

class UsbEndedReadTest : public UsbReadTest, public ::testing::WithParamInterface<EndedRead> {};

// A read that fails or brings nothing is posted again at once: as many reads stay posted, nothing reaches the core.
TEST_P(UsbEndedReadTest, IsPostedAgainAndItsBufferIsFreed) {
    const EndedRead& read = GetParam();
    const std::size_t submitted = bus.transfers_on(read.endpoint).size();
    device_sends(read.endpoint, read.bytes, read.status);
    machine.run_until_idle();
    const bool command = read.endpoint == kCommandInEndpoint;
    EXPECT_EQ(bus.transfers_on(read.endpoint).size(), submitted + 1);  // the one that ended
    EXPECT_EQ(dev()->rx_cmd_urb_pending, 1);
    EXPECT_EQ(dev()->rx_data_urb_pending, 6);
    EXPECT_EQ(bus.pending_transfers(read.endpoint), command ? 1u : 6u);
    EXPECT_TRUE(core_rx_queue(core()).empty());
    EXPECT_TRUE(core_event_queue(core()).empty());
    EXPECT_EQ(main_passes, 0);
    EXPECT_EQ(host_adapter->failure_reports(), 0);
    // The reposted read still brings what the device sends next.
    if (command) {
        device->queue_event(0x5E, {});
    } else {
        device_sends(read.endpoint, data_transfer(0x5E));
    }
    machine.run_until_idle();
    EXPECT_EQ(command ? core_event_queue(core()) : core_rx_queue(core()), std::vector<std::uint8_t>{0x5E});
}

INSTANTIATE_TEST_SUITE_P(
    Reads, UsbEndedReadTest,
    ::testing::Values(EndedRead{"empty_data", kDataInEndpoint, {}, USBD_STATUS_SUCCESS},
                      EndedRead{"empty_command", kCommandInEndpoint, {}, USBD_STATUS_SUCCESS},
                      EndedRead{"failed_data", kDataInEndpoint, {}, USBD_STATUS_XACT_ERROR},
                      EndedRead{"failed_command", kCommandInEndpoint, {}, USBD_STATUS_XACT_ERROR}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailingEndpoint {
    const char* name;
    UCHAR endpoint;
    LONG posted;  // reads the transport keeps posted there
};

class UsbFailingReadsTest : public UsbReadTest, public ::testing::WithParamInterface<FailingEndpoint> {
protected:
    void fail_reads(int count) {
        for (int i = 0; i < count; ++i) device_sends(GetParam().endpoint, {}, USBD_STATUS_XACT_ERROR);
        machine.run_until_idle();
    }
    void good_read() {
        if (GetParam().endpoint == kCommandInEndpoint) {
            device->queue_event(0x61, {});
        } else {
            device_sends(GetParam().endpoint, data_transfer(0x61));
        }
        machine.run_until_idle();
    }
    LONG posted() {
        return GetParam().endpoint == kCommandInEndpoint ? dev()->rx_cmd_urb_pending : dev()->rx_data_urb_pending;
    }
};

// Ten failed reads in a row on one endpoint: the device has failed. Nine, or a run broken by a read with data, are
// read again; the tenth is reported to NDIS once and that endpoint is read no more.
TEST_P(UsbFailingReadsTest, TheTenthFailureInARowIsReportedOnceAndEndsTheReads) {
    fail_reads(9);
    good_read();
    fail_reads(9);
    EXPECT_EQ(host_adapter->failure_reports(), 0);
    EXPECT_EQ(posted(), GetParam().posted);
    EXPECT_EQ(bus.pending_transfers(GetParam().endpoint), static_cast<std::size_t>(GetParam().posted));

    fail_reads(1);
    EXPECT_EQ(host_adapter->failure_reports(), 1);
    EXPECT_EQ(posted(), GetParam().posted - 1);
    fail_reads(1);
    EXPECT_EQ(host_adapter->failure_reports(), 1);
    EXPECT_EQ(posted(), GetParam().posted - 2 < 0 ? 0 : GetParam().posted - 2);
    // The other endpoint is still read.
    const bool command = GetParam().endpoint == kCommandInEndpoint;
    EXPECT_EQ(command ? dev()->rx_data_urb_pending : dev()->rx_cmd_urb_pending, command ? 6 : 1);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, UsbFailingReadsTest,
                         ::testing::Values(FailingEndpoint{"command", kCommandInEndpoint, 1},
                                           FailingEndpoint{"data", kDataInEndpoint, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stall halts the pipe: every read on it ends until the pipe is reset. The transport resets it at PASSIVE and
// posts again each read the halt ended; only a pipe that stalls again after three resets without data in between
// has failed.
std::size_t stalls_on(const host::UsbBus& bus, UCHAR endpoint) {
    std::size_t count = 0;
    for (const host::UsbTransferRecord& record : bus.transfers_on(endpoint))
        count += record.usbd_status == USBD_STATUS_STALL_PID ? 1 : 0;
    return count;
}

TEST_P(UsbFailingReadsTest, AStalledPipeIsResetAndItsReadsPostedAgain) {
    const UCHAR endpoint = GetParam().endpoint;
    const bool command = endpoint == kCommandInEndpoint;
    // The next read posted stalls once it reaches the head of the pipe, behind the reads posted before it.
    device->faults().stall_transfer(endpoint, 1);
    for (LONG i = 0; i < GetParam().posted; ++i) good_read();
    EXPECT_EQ(stalls_on(bus, endpoint), 1u);
    EXPECT_FALSE(bus.halted(endpoint));
    EXPECT_EQ(posted(), GetParam().posted);
    EXPECT_EQ(bus.pending_transfers(endpoint), static_cast<std::size_t>(GetParam().posted));
    EXPECT_EQ(host_adapter->failure_reports(), 0);
    // And the pipe brings data again.
    good_read();
    const auto queued = command ? core_event_queue(core()) : core_rx_queue(core());
    EXPECT_EQ(queued, std::vector<std::uint8_t>(static_cast<std::size_t>(GetParam().posted) + 1, 0x61));
}

// Up to three stalls in a row are reset; the fourth without data in between means the device has failed.
TEST_F(UsbReadTest, APipeThatKeepsStallingAfterThreeResetsIsReportedFailedOnce) {
    const auto command_stalls = [&](std::uint64_t stalls) {
        for (std::uint64_t nth = 1; nth <= stalls; ++nth) device->faults().stall_transfer(kCommandInEndpoint, nth);
        device->queue_event(0x61, {});
        machine.run_until_idle();
    };
    command_stalls(3);
    EXPECT_EQ(stalls_on(bus, kCommandInEndpoint), 3u);
    EXPECT_EQ(core_event_queue(core()), std::vector<std::uint8_t>{0x61});
    EXPECT_EQ(dev()->rx_cmd_urb_pending, 1);
    EXPECT_EQ(host_adapter->failure_reports(), 0);
    command_stalls(4);
    EXPECT_EQ(stalls_on(bus, kCommandInEndpoint), 7u);
    EXPECT_EQ(host_adapter->failure_reports(), 1);
    EXPECT_EQ(dev()->rx_cmd_urb_pending, 0);
    EXPECT_EQ(dev()->rx_data_urb_pending, 6);  // the data pipe is still read
}

// A device that leaves ends every read with its removal statuses: none is posted again and no failure is reported,
// whether or not the removal was announced first.
TEST_F(UsbReadTest, ReadsEndedByTheDevicesRemovalAreNotPostedAgain) {
    device->remove();
    machine.run_until_idle();
    EXPECT_EQ(dev()->rx_cmd_urb_pending, 0);
    EXPECT_EQ(dev()->rx_data_urb_pending, 0);
    EXPECT_EQ(dev()->inflight, 0);
    EXPECT_EQ(bus.outstanding_requests(), 0u);
    for (UCHAR endpoint : {kCommandInEndpoint, kDataInEndpoint}) {
        for (const host::UsbTransferRecord& record : bus.transfers_on(endpoint))
            EXPECT_NE(record.status, STATUS_NO_SUCH_DEVICE) << "a read was posted after the removal";
    }
    EXPECT_EQ(host_adapter->failure_reports(), 0);
}

TEST_F(UsbReadTest, AFailedCommandReadCancelsTheCommandInFlightAtOnce) {
    ppavo->hardware_status = PAVO_HW_STATUS_FW_INIT_PENDING;
    NdisResetEvent(&ppavo->fw_ready_event);
    ASSERT_EQ(cora_init_fw(core()), CORA_STATUS_PENDING);
    ASSERT_EQ(cora_is_cmd_downloaded(core()), 1);
    // The read that would carry the answer fails (its pipe is aborted under it) before the answer arrives.
    const std::uint64_t before = machine.now_ns();
    URB abort{};
    UsbBuildPipeRequest(&abort, URB_FUNCTION_ABORT_PIPE, dev()->ep[CORA_USB_EP_CMD_EVENT][PAVO_USB_DIR_IN].ppipe);
    ASSERT_EQ(UsbDevCallUSBD(dev(), &abort), CORA_STATUS_SUCCESS);
    EXPECT_EQ(cora_is_cmd_downloaded(core()), 0);
    EXPECT_EQ(dev()->rx_cmd_urb_pending, 1);  // posted again
    // Long before the command's own ten-second time-out: the start-up is told it failed.
    EXPECT_LT(machine.now_ns() - before, 1'000'000'000u);
    EXPECT_NE(KeReadStateEvent(&ppavo->fw_ready_event.Event), 0);
    EXPECT_NE(ppavo->hardware_status, PAVO_HW_STATUS_READY);
    pavo_shutdown_cora(ppavo);
}

// ---- Writes ----

class UsbWriteTest : public UsbTransportTest {
protected:
    void SetUp() override {
        plug(Personality::firmware, layout());
        ASSERT_EQ(pavo_hid::open(ppavo), CORA_STATUS_SUCCESS);
        count_main_passes();
        ASSERT_EQ(pavo_init_sw(ppavo), CORA_STATUS_SUCCESS);
        ASSERT_EQ(pavo_register_cora(ppavo), CORA_STATUS_SUCCESS);
        // These buffers belong to no transmit packet: the send-complete slot records them instead.
        send_completions().clear();
        core()->callbacks.os_send_packet_complete = [](void*, cora_buffer* pcbuf, cora_status cstatus) {
            send_completions().emplace_back(pcbuf, cstatus);
            return CORA_STATUS_SUCCESS;
        };
        device->set_out_handler([this](UCHAR endpoint, std::span<const std::uint8_t> bytes) {
            sent[endpoint].emplace_back(bytes.begin(), bytes.end());
            return USBD_STATUS_SUCCESS;
        });
    }
    virtual UsbLayout layout() { return {}; }

    // A transmit buffer of the OS: the core hands it back through the send-complete slot.
    cora_buffer* tx_buffer(ULONG capacity, ULONG length, UCHAR fill = 0x5A) {
        cora_buffer* pcbuf = buffer(capacity, fill);
        pcbuf->data_len = length;
        pcbuf->flags |= CORA_BUF_FLAG_OS_TX;
        owned.push_back(pcbuf);
        return pcbuf;
    }
    // How often the core reported each of our buffers back, and with which status.
    std::map<cora_buffer*, std::vector<cora_status>> reports() {
        std::map<cora_buffer*, std::vector<cora_status>> seen;
        for (const auto& [pcbuf, cstatus] : send_completions()) seen[pcbuf].push_back(cstatus);
        return seen;
    }
    static std::vector<std::pair<cora_buffer*, cora_status>>& send_completions() {
        static std::vector<std::pair<cora_buffer*, cora_status>> completions;
        return completions;
    }
    void TearDown() override {
        release();
        for (cora_buffer* pcbuf : owned) pavo_free_memory(pcbuf);
    }

    std::map<UCHAR, std::vector<std::vector<std::uint8_t>>> sent;
    std::vector<cora_buffer*> owned;
};

struct Padding {
    const char* name;
    ULONG port;
    ULONG capacity;
    ULONG length;
    ULONG on_the_wire;
};

class UsbPaddingTest : public UsbWriteTest, public ::testing::WithParamInterface<Padding> {};

// Short data writes go out as 1,535 bytes, the added bytes zero and taken only from the buffer's own room.
TEST_P(UsbPaddingTest, SendsTheLengthAndNeverReadsPastTheBuffer) {
    const Padding& p = GetParam();
    cora_buffer* pcbuf = tx_buffer(p.capacity, p.length, 0x77);
    if (p.port == CORA_USB_EP_CMD_EVENT) pcbuf->flags &= ~CORA_BUF_FLAG_OS_TX;
    const cora_status cstatus = pavo_write_data_async(ppavo, pcbuf, p.port);
    EXPECT_TRUE(cstatus == CORA_STATUS_PENDING || cstatus == CORA_STATUS_SUCCESS) << cstatus;
    machine.run_until_idle();
    const UCHAR endpoint = p.port == CORA_USB_EP_DATA ? kDataOutEndpoint : kCommandOutEndpoint;
    ASSERT_EQ(sent[endpoint].size(), 1u);
    const std::vector<std::uint8_t>& wire = sent[endpoint][0];
    ASSERT_EQ(wire.size(), p.on_the_wire);
    EXPECT_TRUE(std::all_of(wire.begin(), wire.begin() + p.length, [](std::uint8_t b) { return b == 0x77; }));
    EXPECT_TRUE(std::all_of(wire.begin() + p.length, wire.end(), [](std::uint8_t b) { return b == 0; }));
    if (p.port == CORA_USB_EP_CMD_EVENT) owned.pop_back();  // command buffers are the core's to free
}

INSTANTIATE_TEST_SUITE_P(
    Writes, UsbPaddingTest,
    ::testing::Values(Padding{"one_byte", CORA_USB_EP_DATA, 2048, 1, 1535},
                      Padding{"just_short", CORA_USB_EP_DATA, 2048, 1534, 1535},
                      Padding{"exactly_the_minimum", CORA_USB_EP_DATA, 2048, 1535, 1535},
                      Padding{"longer", CORA_USB_EP_DATA, 2048, 1600, 1600},
                      Padding{"room_exactly", CORA_USB_EP_DATA, 1535, 100, 1535},
                      Padding{"no_room_to_pad", CORA_USB_EP_DATA, 1534, 100, 100},
                      Padding{"tight_buffer", CORA_USB_EP_DATA, 1, 1, 1},
                      Padding{"command_not_padded", CORA_USB_EP_CMD_EVENT, 2048, 10, 10}),
    [](const auto& info) { return std::string(info.param.name); });

struct ZeroLengthRule {
    const char* name;
    wlan_usb::UsbSpeed speed;
    ULONG length;
    bool at_once;
    std::size_t zero_length_packets;
};

class UsbZeroLengthTest : public UsbWriteTest, public ::testing::WithParamInterface<ZeroLengthRule> {
protected:
    UsbLayout layout() override {
        UsbLayout l;
        l.speed = GetParam().speed;
        return l;
    }
};

TEST_P(UsbZeroLengthTest, FollowsAWholeNumberOfPacketsOnlyWhenTheWritePended) {
    const ZeroLengthRule& rule = GetParam();
    if (rule.at_once) device->faults().complete_immediately(kDataOutEndpoint, 1);
    cora_buffer* pcbuf = tx_buffer(4096, rule.length);
    const cora_status cstatus = pavo_write_data_async(ppavo, pcbuf, CORA_USB_EP_DATA);
    EXPECT_EQ(cstatus, rule.at_once ? CORA_STATUS_SUCCESS : CORA_STATUS_PENDING);
    machine.run_until_idle();
    EXPECT_EQ(device->zero_length_packets(kDataOutEndpoint), rule.zero_length_packets);
    EXPECT_EQ(reports()[pcbuf], std::vector<cora_status>{CORA_STATUS_SUCCESS});
    EXPECT_EQ(dev()->tx_data_urb_pending, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, UsbZeroLengthTest,
    ::testing::Values(ZeroLengthRule{"high_speed_2048", wlan_usb::UsbSpeed::high, 2048, false, 1},
                      ZeroLengthRule{"high_speed_1535", wlan_usb::UsbSpeed::high, 1535, false, 0},
                      ZeroLengthRule{"full_speed_1535", wlan_usb::UsbSpeed::full, 1535, false, 0},
                      ZeroLengthRule{"full_speed_1536", wlan_usb::UsbSpeed::full, 1536, false, 1},
                      ZeroLengthRule{"finished_at_once", wlan_usb::UsbSpeed::high, 2048, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbWriteTest, EachWriteIsReportedBackExactlyOnceWithItsOutcome) {
    start_tracing();
    device->faults().fail_transfer(kDataOutEndpoint, 2, USBD_STATUS_XACT_ERROR);
    cora_buffer* good = tx_buffer(2048, 1600);
    cora_buffer* failed = tx_buffer(2048, 1600);
    EXPECT_EQ(pavo_write_data_async(ppavo, good, CORA_USB_EP_DATA), CORA_STATUS_PENDING);
    EXPECT_EQ(pavo_write_data_async(ppavo, failed, CORA_USB_EP_DATA), CORA_STATUS_PENDING);
    machine.run_until_idle();
    auto seen = reports();
    EXPECT_EQ(seen[good], std::vector<cora_status>{CORA_STATUS_SUCCESS});
    EXPECT_EQ(seen[failed], std::vector<cora_status>{CORA_STATUS_FAILURE});
    EXPECT_EQ(dev()->tx_data_urb_pending, 0);
    EXPECT_EQ(main_passes, 0);  // the core had nothing left for a pass
    // The device's status is input: a failed write is handled, never asserted on.
    const auto lines = wireless_test::take_trace_lines();
    EXPECT_TRUE(wireless_test::any_line_contains(lines, "Tx data URB in failure status"));
    EXPECT_FALSE(wireless_test::any_line_contains(lines, "PASSERT"));
}

// A command write's end always asks for a pass (the next command may go); a data write's end only when the core
// has work left, as with frames held back while six writes were in flight.
TEST_F(UsbWriteTest, ADataWritesEndAsksForAPassOnlyWhenTheCoreHasWork) {
    struct Case {
        const char* name;
        UCHAR cora_adapter::*flag;
        int passes;
    };
    const Case cases[] = {{"idle", nullptr, 0},
                          {"response received", &cora_adapter::cmd_resp_received, 1},
                          {"null packet due", &cora_adapter::null_packet_due, 1},
                          {"reorder flush due", &cora_adapter::reorder_flush_due, 1},
                          {"event received", &cora_adapter::event_received, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        main_passes = 0;
        if (c.flag != nullptr) core()->*c.flag = 1;
        EXPECT_EQ(pavo_write_data_async(ppavo, tx_buffer(2048, 1600), CORA_USB_EP_DATA), CORA_STATUS_PENDING);
        machine.run_until_idle();
        EXPECT_EQ(main_passes, c.passes);
        if (c.flag != nullptr) core()->*c.flag = 0;
    }
    main_passes = 0;
    cora_buffer* command = buffer(64);
    command->data_len = 16;
    EXPECT_EQ(pavo_write_data_async(ppavo, command, CORA_USB_EP_CMD_EVENT), CORA_STATUS_PENDING);
    machine.run_until_idle();
    EXPECT_EQ(main_passes, 1);
}

TEST_F(UsbWriteTest, TheSixthDataWriteInFlightAsksTheCoreToPauseCommandWritesNever) {
    device->faults().hold_transfer(kDataOutEndpoint, 1, 0);
    device->faults().hold_transfer(kCommandOutEndpoint, 1, 0);
    std::vector<cora_status> data_results;
    for (int i = 0; i < 7; ++i) data_results.push_back(pavo_write_data_async(ppavo, tx_buffer(2048, 1600), CORA_USB_EP_DATA));
    EXPECT_EQ(data_results,
              (std::vector<cora_status>{CORA_STATUS_PENDING, CORA_STATUS_PENDING, CORA_STATUS_PENDING,
                                        CORA_STATUS_PENDING, CORA_STATUS_PENDING, CORA_STATUS_PENDING_NO_RESOURCE,
                                        CORA_STATUS_PENDING_NO_RESOURCE}));
    for (int i = 0; i < 7; ++i) {
        cora_buffer* command = buffer(64);
        command->buffer_type = CORA_BUF_TYPE_CMD;
        EXPECT_EQ(pavo_write_data_async(ppavo, command, CORA_USB_EP_CMD_EVENT), CORA_STATUS_PENDING);
    }
    UCHAR busy = 0;
    pavo_priv priv{};
    priv.phandle = ppavo;
    ppavo->priv[0] = &priv;
    PVOID const core_before = ppavo->pcora;
    {
        fake_core::FakeCore core(ppavo);
        core.script(CORA_IOCTL_ADAPTER_BUSY, 0, CORA_ACT_GET, fake_core::Script{fake_core::Answer::now,
                                                                                CORA_STATUS_SUCCESS, 0, 0, {0}});
        EXPECT_EQ(pavo_usb_is_adapter_busy(ppavo, &busy), CORA_STATUS_SUCCESS);
        EXPECT_NE(busy, 0);  // the core is idle, the writes in flight make it busy
        EXPECT_EQ(core.seen().size(), 1u);
    }
    ppavo->pcora = core_before;
    ppavo->priv[0] = nullptr;
}

TEST_F(UsbWriteTest, WithEveryDescriptorTakenAWriteIsReportedFailedOnceBeforeItReturns) {
    device->faults().hold_transfer(kDataOutEndpoint, 1, 0);
    for (ULONG i = 0; i < PAVO_USB_IOREQ_POOL_SIZE; ++i) pavo_write_data_async(ppavo, tx_buffer(2048, 1600), CORA_USB_EP_DATA);
    cora_buffer* refused = tx_buffer(2048, 1600);
    EXPECT_EQ(pavo_write_data_async(ppavo, refused, CORA_USB_EP_DATA), CORA_STATUS_RESOURCE);
    EXPECT_EQ(reports()[refused], std::vector<cora_status>{CORA_STATUS_FAILURE});
    // Close cancels the held ones: each reported once, the refused one not again.
    release();
    auto seen = reports();
    EXPECT_EQ(seen.size(), PAVO_USB_IOREQ_POOL_SIZE + 1);
    for (const auto& [pcbuf, statuses] : seen) EXPECT_EQ(statuses, std::vector<cora_status>{CORA_STATUS_FAILURE});
}

TEST_F(UsbWriteTest, WritesInFlightWhenTheDeviceIsRemovedComeBackFailedOnceEach) {
    device->faults().hold_transfer(kDataOutEndpoint, 1, 0);
    std::vector<cora_buffer*> written;
    for (int i = 0; i < 2; ++i) {
        written.push_back(tx_buffer(4096, 2048));  // each followed by a zero-length packet
        EXPECT_EQ(pavo_write_data_async(ppavo, written.back(), CORA_USB_EP_DATA), CORA_STATUS_PENDING);
    }
    ppavo->surprise_removed = 1;
    device->remove();
    machine.run_until_idle();
    auto seen = reports();
    ASSERT_EQ(seen.size(), written.size());
    for (cora_buffer* pcbuf : written) EXPECT_EQ(seen[pcbuf], std::vector<cora_status>{CORA_STATUS_FAILURE});
    EXPECT_EQ(dev()->tx_data_urb_pending, 0);
    EXPECT_EQ(dev()->inflight, 0);
    // A write after the removal fails at once and is still reported exactly once.
    cora_buffer* late = tx_buffer(2048, 1600);
    EXPECT_EQ(pavo_write_data_async(ppavo, late, CORA_USB_EP_DATA), CORA_STATUS_FAILURE);
    EXPECT_EQ(reports()[late], std::vector<cora_status>{CORA_STATUS_FAILURE});
}

TEST_F(UsbWriteTest, CallsOnAnInvalidPortOrAnUnattachedDeviceAreRefusedWithoutTakingTheBuffer) {
    cora_buffer* pcbuf = tx_buffer(2048, 100);
    EXPECT_EQ(pavo_write_data_async(ppavo, pcbuf, 3), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_write_data_async(nullptr, pcbuf, CORA_USB_EP_DATA), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_write_data_sync(ppavo, pcbuf, 3, 100), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_read_data_sync(ppavo, nullptr, 1, 100), CORA_STATUS_INVAL);
    dev()->attached = 0;
    EXPECT_EQ(pavo_write_data_async(ppavo, pcbuf, CORA_USB_EP_DATA), CORA_STATUS_AGAIN);
    UCHAR posted = 9;
    EXPECT_EQ(pavo_usb_get_cmd_urb_pending(ppavo, &posted, 0), CORA_STATUS_FAILURE);
    EXPECT_EQ(pavo_hid::start(ppavo), CORA_STATUS_AGAIN);
    dev()->attached = 1;
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(pavo_usb_get_cmd_urb_pending(ppavo, &posted, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(posted, 0);
}

// ---- Synchronous transfers ----

TEST_F(UsbTransportTest, SynchronousTransfersWaitNoLongerThanTheirTimeOut) {
    open_with_core();
    cora_buffer* reply = buffer(2048);
    const std::uint64_t start = machine.now_ns();
    EXPECT_EQ(pavo_read_data_sync(ppavo, reply, CORA_USB_EP_CMD_EVENT, 100), CORA_STATUS_TIMEOUT);
    const std::uint64_t waited = machine.now_ns() - start;
    EXPECT_GE(waited, 100'000'000u);
    EXPECT_LT(waited, 101'000'000u);
    EXPECT_EQ(bus.outstanding_requests(), 0u);  // the read was called back before the call returned

    device->faults().hold_transfer(kCommandOutEndpoint, 1);
    EXPECT_EQ(pavo_write_data_sync(ppavo, reply, CORA_USB_EP_CMD_EVENT, 50), CORA_STATUS_TIMEOUT);
    EXPECT_EQ(bus.outstanding_requests(), 0u);

    // An answer in time is read; the buffer's length is left as the caller set it.
    device_sends(kCommandInEndpoint, {1, 0, 0, 0, 7, 0, 0, 0});
    EXPECT_EQ(pavo_read_data_sync(ppavo, reply, CORA_USB_EP_CMD_EVENT, 100), CORA_STATUS_SUCCESS);
    EXPECT_EQ(reply->data[4], 7);
    EXPECT_EQ(reply->data_len, 2048u);
    pavo_free_memory(reply);
}

// ---- Close and removal at every point ----

struct ClosePoint {
    const char* name;
    std::function<void(UsbTransportTest&)> arrange;
};

class UsbCloseTest : public UsbTransportTest, public ::testing::WithParamInterface<ClosePoint> {};

// Whatever is in flight, close returns only after every completion has run, and every buffer goes once.
TEST_P(UsbCloseTest, ReturnsAfterEveryRequestCameBackAndFreesEachBufferOnce) {
    open_with_core();
    ASSERT_EQ(pavo_hid::start(ppavo), CORA_STATUS_SUCCESS);
    GetParam().arrange(*this);
    ASSERT_EQ(pavo_hid::close(ppavo), CORA_STATUS_SUCCESS);
    EXPECT_EQ(bus.outstanding_requests(), 0u);
    EXPECT_FALSE(transport_open());
    // Nothing of the transport is left to run, and nothing it freed is touched later.
    machine.run_until_idle();
    EXPECT_EQ(bus.outstanding_requests(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Close, UsbCloseTest,
    ::testing::Values(
        ClosePoint{"reads_posted", [](UsbTransportTest&) {}},
        ClosePoint{"read_completion_due", [](UsbTransportTest& t) {
                       t.device->queue_in(kDataInEndpoint, data_transfer(0x33));
                   }},
        ClosePoint{"writes_held",
                   [](UsbTransportTest& t) {
                       t.device->faults().hold_transfer(kDataOutEndpoint, 1, 0);
                       for (int i = 0; i < 4; ++i) pavo_write_data_async(t.ppavo, t.frame(4096, 2048), CORA_USB_EP_DATA);
                   }},
        ClosePoint{"writes_on_the_wire",
                   [](UsbTransportTest& t) {
                       t.device->set_out_handler([](UCHAR, std::span<const std::uint8_t>) { return USBD_STATUS_SUCCESS; });
                       for (int i = 0; i < 3; ++i) pavo_write_data_async(t.ppavo, t.frame(2048, 1000), CORA_USB_EP_DATA);
                   }},
        ClosePoint{"surprise_removed",
                   [](UsbTransportTest& t) {
                       t.device->faults().hold_transfer(kDataOutEndpoint, 1, 0);
                       pavo_write_data_async(t.ppavo, t.frame(2048, 1000), CORA_USB_EP_DATA);
                       t.ppavo->surprise_removed = 1;
                       t.device->remove();
                   }},
        ClosePoint{"removed_unannounced",
                   [](UsbTransportTest& t) {
                       t.device->remove();
                       t.machine.run_until_idle();
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// Close on one processor while completions run on another. Seeds 1 and 2 had close cancel an IRP that the write's
// completion, running between close's mark and its cancel, had already freed.
TEST(UsbCloseRace, CloseAndACompletionOnAnotherProcessorReleaseEachRequestOnce) {
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("interleave seed " + std::to_string(seed));
        test_support::InterleaveSeed interleaved(seed);
        struct Run : UsbTransportTest {
            void TestBody() override {}
        } run;
        run.open_with_core();
        ASSERT_EQ(pavo_hid::start(run.ppavo), CORA_STATUS_SUCCESS);
        run.device->queue_in(kDataInEndpoint, data_transfer(0x33));
        run.device->faults().hold_transfer(kDataOutEndpoint, 1, 0);
        pavo_write_data_async(run.ppavo, run.frame(2048, 1000), CORA_USB_EP_DATA);
        run.ppavo->surprise_removed = 1;
        run.device->remove();
        ASSERT_EQ(pavo_hid::close(run.ppavo), CORA_STATUS_SUCCESS);
        run.machine.run_until_idle();
        EXPECT_EQ(run.bus.outstanding_requests(), 0u);
        EXPECT_GT(run.machine.context_switches(), 0u);
    }
}

TEST_F(UsbTransportTest, CloseOfAnUnopenedTransportIsRefused) {
    plug();
    EXPECT_EQ(pavo_hid::close(ppavo), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_hid::start(ppavo), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_hid::close(nullptr), CORA_STATUS_INVAL);
}

// ---- Allocation failures ----

// Open, start, a read, a write and close, with one allocation or IRP failing each time: a clean error or a clean
// run, and nothing left behind either way.
TEST(UsbTransportFaults, EachAllocationFailingOnceEndsCleanly) {
    for (const char* what : {"allocation", "IoAllocateIrp", "IoBuildDeviceIoControlRequest"}) {
        bool reached_end = false;
        for (std::uint64_t n = 1; n <= 200 && !reached_end; ++n) {
            SCOPED_TRACE(std::string(what) + " " + std::to_string(n));
            struct Run : UsbTransportTest {
                void TestBody() override {}
            } run;
            run.plug();
            if (std::string(what) == "allocation") {
                run.machine.faults().fail_nth_allocation(n);
            } else {
                run.machine.faults().fail_call(what, n);
            }
            if (pavo_hid::open(run.ppavo) == CORA_STATUS_SUCCESS && pavo_init_sw(run.ppavo) == CORA_STATUS_SUCCESS &&
                pavo_register_cora(run.ppavo) == CORA_STATUS_SUCCESS) {
                pavo_hid::start(run.ppavo);
                run.device->queue_in(kDataInEndpoint, data_transfer(0x44));
                if (cora_buffer* pcbuf = run.frame(2048, 1000)) {
                    pavo_write_data_async(run.ppavo, pcbuf, CORA_USB_EP_DATA);
                }
                run.machine.run_until_idle();
            }
            const std::uint64_t seen = std::string(what) == "allocation" ? run.machine.faults().allocations_seen()
                                                                        : run.machine.faults().calls_seen(what);
            reached_end = seen < n;
            run.release();
            run.machine.faults().clear();
            EXPECT_EQ(run.machine.ledger().count(), 0u);
        }
        EXPECT_TRUE(reached_end) << what;
    }
}

}  // namespace usb_transport_test
