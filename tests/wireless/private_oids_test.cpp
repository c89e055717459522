// The private OIDs of management tools through NDIS, against the simulated firmware: raw host commands bounded by
// their own size, register and memory reads answered in place, deep sleep's idle time capped, signal, OBSS switch,
// transmit power, time slices, firmware upgrade, leaky-AP detection and the WAPI key.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "control/pavo_mib.h"
#include "core/cora_internal.h"
#include "frame/pavo_adapter.h"
#include "platform/ndis_oid.h"

namespace private_oids_test {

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
    static std::vector<UCHAR> halves(std::initializer_list<std::int16_t> values) {
        std::vector<UCHAR> bytes;
        for (std::int16_t v : values) {
            bytes.push_back(static_cast<UCHAR>(v));
            bytes.push_back(static_cast<UCHAR>(static_cast<std::uint16_t>(v) >> 8));
        }
        return bytes;
    }
    wlan_fw::FirmwareSim& firmware() { return *device_of().firmware(); }
    std::size_t commands_sent() { return firmware().commands().size(); }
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

// The signal report answers the twelve figures the firmware reports (SNR as RSSI minus noise floor) behind the
// all-fields selector, whatever selector the caller gave; a core that is not connected fails it.
TEST_F(PrivateOidTest, TheSignalReportAnswersTwelveFiguresOnlyWhileConnected) {
    host::Adapter& device = running();
    pavo_adapter_event event{};
    event.type = PAVO_ADAPTER_EVENT_CONNECT;
    ASSERT_EQ(pavo_adapter::event(pavo_global_adapter, &event), CORA_STATUS_SUCCESS);

    const std::vector<UCHAR> asked = halves({0x0003, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    const host::OidResult unconnected = query(device, 0xFFFF0006, asked);
    EXPECT_NE(unconnected.status, NDIS_STATUS_SUCCESS);

    static_cast<cora_adapter*>(pavo_global_adapter->pcora)->priv[0]->role.media_connected = 1;
    firmware().state().signal = {-55, -92, -57, -91, -50, -90, -52, -90};
    const host::OidResult report = query(device, 0xFFFF0006, asked);
    EXPECT_EQ(report.status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(report.pended);
    EXPECT_EQ(report.bytes_written, 26u);
    EXPECT_EQ(report.data, halves({0x0FFF, -50, -52, -55, -57, 40, 38, 37, 34, -90, -90, -92, -91}));
    device.halt();
    expect_no_violations();
}

// Any byte switches OBSS scanning and reads back as set (the roam tests cover the timer it starts).
TEST_F(PrivateOidTest, TheObssSwitchKeepsItsByte) {
    host::Adapter& device = running();
    EXPECT_EQ(device.set(0xFFFF0008, {5}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query(device, 0xFFFF0008, {0}).data, std::vector<UCHAR>{5});
    EXPECT_EQ(device.set(0xFFFF0008, {0}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query(device, 0xFFFF0008, {0xEE}).data, std::vector<UCHAR>{0});
    device.halt();
    expect_no_violations();
}

// Transmit power words: a set the rules refuse (wrong count, auto with limits, 128 words) sends nothing; automatic
// power reaches the firmware; the query answers words, never more than its buffer holds.
TEST_F(PrivateOidTest, TransmitPowerWordsAreValidatedAndTheQueryStaysInItsBuffer) {
    host::Adapter& device = running();
    struct Case {
        const char* what;
        std::vector<UCHAR> words;
        NDIS_STATUS expected;
    };
    const Case cases[] = {
        {"one word, not automatic", words({5}), NDIS_STATUS_INVALID_PARAMETER},
        {"three words", words({1, 2, 3}), NDIS_STATUS_INVALID_PARAMETER},
        {"automatic with limits", words({0xFF, 2}), NDIS_STATUS_INVALID_PARAMETER},
        {"128 words", std::vector<UCHAR>(4 * 128, 0), NDIS_STATUS_INVALID_PARAMETER},
        {"no word", std::vector<UCHAR>(3, 0xFF), NDIS_STATUS_INVALID_PARAMETER},
        {"automatic", words({0xFF}), NDIS_STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t sent = commands_sent();
        const host::OidResult result = device.set(0xFFFF000C, c.words);
        EXPECT_EQ(result.status, c.expected);
        EXPECT_EQ(commands_sent() > sent, c.expected == NDIS_STATUS_SUCCESS);
    }
    for (ULONG room : {4u, 64u}) {
        SCOPED_TRACE(room);
        const host::OidResult words_now = query(device, 0xFFFF000C, std::vector<UCHAR>(room, 0xEE));
        EXPECT_EQ(words_now.status, NDIS_STATUS_SUCCESS);
        EXPECT_GE(words_now.bytes_written, 4u);
        EXPECT_LE(words_now.bytes_written, room);
        EXPECT_EQ(words_now.bytes_written % 4, 0u);
    }
    device.halt();
    expect_no_violations();
}

// Timeslice statistics: the 24-byte figures and as many 16-byte entries as the buffer takes, the count saying how
// many; a buffer under 40 bytes is refused.
TEST_F(PrivateOidTest, TimesliceStatisticsCarryTheEntriesTheBufferTakes) {
    host::Adapter& device = running();
    auto& slices = firmware().state().timeslices;
    slices.switches = 9;
    slices.slices = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    EXPECT_EQ(query(device, 0xFFFF0010, std::vector<UCHAR>(39, 0)).status, NDIS_STATUS_INVALID_PARAMETER);
    struct Case {
        ULONG room;
        ULONG entries;
    };
    for (const Case& c : {Case{40, 1}, Case{55, 1}, Case{56, 2}, Case{200, 2}}) {
        SCOPED_TRACE(c.room);
        const host::OidResult stats = query(device, 0xFFFF0010, std::vector<UCHAR>(c.room, 0xEE));
        EXPECT_EQ(stats.status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(stats.bytes_written, 24 + 16 * c.entries);
        EXPECT_EQ(std::vector<UCHAR>(stats.data.begin() + 16, stats.data.begin() + 20), words({9}));
        EXPECT_EQ(stats.data[20], c.entries);
        EXPECT_EQ(std::vector<UCHAR>(stats.data.begin() + 24, stats.data.begin() + 40), words({1, 2, 3, 4}));
    }
    device.halt();
    expect_no_violations();
}

// Timeslice settings go out last entry first, each to its BSS type's interface with buffer weight 1. The OID
// completes exactly once even when its first entry is skipped; a buffer short of its entries, or entries none of
// which is usable, sends nothing.
TEST_F(PrivateOidTest, TimesliceSettingsGoOutLastFirstAndCompleteOnceEvenWhenTheFirstIsSkipped) {
    host::Adapter& device = running();
    auto settings = [](std::initializer_list<std::array<std::uint32_t, 2>> entries) {
        std::vector<UCHAR> buffer = words({0, static_cast<std::uint32_t>(entries.size())});
        for (const auto& e : entries) {
            const std::vector<UCHAR> entry = words({0, e[0], e[1], 77});
            buffer.insert(buffer.end(), entry.begin(), entry.end());
        }
        return buffer;
    };
    struct Case {
        const char* what;
        std::vector<UCHAR> buffer;
        NDIS_STATUS expected;
        std::vector<std::uint32_t> times;  // channel times the firmware saw, in order
    };
    std::vector<UCHAR> short_two = settings({{1, 10}, {2, 20}});
    short_two.resize(39);
    const Case cases[] = {
        {"two entries in 39 bytes", short_two, NDIS_STATUS_INVALID_PARAMETER, {}},
        {"no entry", settings({}), NDIS_STATUS_SUCCESS, {}},
        {"no usable entry", settings({{3, 10}, {0, 20}}), NDIS_STATUS_INVALID_PARAMETER, {}},
        {"two entries", settings({{1, 10}, {2, 20}}), NDIS_STATUS_SUCCESS, {20, 10}},
        {"first entry skipped", settings({{7, 10}, {2, 30}, {1, 40}}), NDIS_STATUS_SUCCESS, {40, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        firmware().state().wfd.multi_chan.clear();
        const host::OidResult result = device.set(0xFFFF0011, c.buffer);
        EXPECT_TRUE(result.completed);
        EXPECT_EQ(result.status, c.expected);
        std::vector<std::uint32_t> times;
        for (const auto& setting : firmware().state().wfd.multi_chan) {
            times.push_back(setting.channel_time);
            EXPECT_EQ(setting.buffer_weight, 1);
        }
        EXPECT_EQ(times, c.times);
    }
    device.halt();
    expect_no_violations();  // a second completion of one OID would be a violation
}

// Firmware upgrade: each action's minimum buffer and the leading bytes it sends; an unknown action, or data larger
// than the request record holds, is refused before anything is sent; the reboot succeeds at once; action 32 reads
// the EEPROM into the buffer, never more than the buffer holds.
TEST_F(PrivateOidTest, FirmwareUpgradeActionsSendTheirBytesAndAreBounded) {
    host::Adapter& device = running();
    auto action = [](USHORT code, std::size_t length) {
        std::vector<UCHAR> buffer(length);
        for (std::size_t i = 0; i < length; ++i) buffer[i] = static_cast<UCHAR>(0x40 + i);
        buffer[0] = static_cast<UCHAR>(code);
        buffer[1] = static_cast<UCHAR>(code >> 8);
        return buffer;
    };
    struct Case {
        USHORT action;
        std::size_t length;
        NDIS_STATUS expected;
        ULONG needed;           // for a short buffer
        std::size_t sent_bytes;  // the block the firmware received, 0 for none
    };
    const Case cases[] = {
        {2, 64, NDIS_STATUS_INVALID_PARAMETER, 0, 0},  {1, 20, NDIS_STATUS_BUFFER_OVERFLOW, 36, 0},
        {1, 35, NDIS_STATUS_BUFFER_OVERFLOW, 36, 0},   {1, 36, NDIS_STATUS_SUCCESS, 0, 4},
        {3, 8, NDIS_STATUS_SUCCESS, 0, 4},             {9, 23, NDIS_STATUS_BUFFER_OVERFLOW, 24, 0},
        {8, 5, NDIS_STATUS_SUCCESS, 0, 5},             {4, 100, NDIS_STATUS_SUCCESS, 0, 100},
        {4, 2000, NDIS_STATUS_SUCCESS, 0, 2000},       {4, 2049, NDIS_STATUS_INVALID_PARAMETER, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "action " << c.action << " length " << c.length);
        const std::size_t blocks = firmware().state().code_upgrade_blocks.size();
        const std::vector<UCHAR> buffer = action(c.action, c.length);
        const host::OidResult result = query(device, 0xFFFF0013, buffer);
        EXPECT_EQ(result.status, c.expected);
        if (c.expected == NDIS_STATUS_BUFFER_OVERFLOW) {
            EXPECT_EQ(result.bytes_needed, c.needed);
        }
        const auto& sent = firmware().state().code_upgrade_blocks;
        ASSERT_EQ(sent.size(), blocks + (c.sent_bytes != 0 ? 1 : 0));
        if (c.sent_bytes != 0) {
            EXPECT_EQ(sent.back(), std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + c.sent_bytes));
        }
    }

    // The reboot: no answer is awaited.
    const host::OidResult reboot = query(device, 0xFFFF0013, action(7, 5));
    EXPECT_EQ(reboot.status, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(reboot.pended);

    // The u16 at 6 is both the EEPROM offset and the count; the low byte of each address comes back.
    std::vector<UCHAR> read = action(32, 24);
    read[6] = 16;
    read[7] = 0;
    const host::OidResult eeprom = query(device, 0xFFFF0013, read);
    EXPECT_EQ(eeprom.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(eeprom.bytes_written, 16u);
    for (UCHAR i = 0; i < 16; ++i) EXPECT_EQ(eeprom.data[i], 16 + i) << int(i);
    read[6] = 25;
    const std::size_t sent = commands_sent();
    const host::OidResult past = query(device, 0xFFFF0013, read);
    EXPECT_EQ(past.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(past.bytes_needed, 25u);
    EXPECT_EQ(commands_sent(), sent);
    device.halt();
    expect_no_violations();
}

// Leaky-AP detection: the core takes the period and answers at once, query or set, with nothing for the firmware.
TEST_F(PrivateOidTest, LeakyApDetectionIsAnsweredAtOnce) {
    host::Adapter& device = running();
    const std::size_t sent = commands_sent();
    const host::OidResult detected = query(device, 0xFFFF0015, words({0, 600, 0}));
    EXPECT_EQ(detected.status, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(detected.pended);
    EXPECT_EQ(device.set(0xFFFF0015, words({0, 900, 0})).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(commands_sent(), sent);
    device.halt();
    expect_no_violations();
}

// WAPI keys: a bad type, index or key length is invalid data and sends nothing; a group key sets the default key
// id and is held under its index, a pairwise key as the pairwise one; no key byte reaches the trace.
TEST_F(PrivateOidTest, WapiKeysAreCheckedAndReachTheFirmwareWithoutBeingLogged) {
    host::Adapter& device = running();
    std::vector<UCHAR> encryption(16), integrity(16);
    for (int i = 0; i < 16; ++i) {
        encryption[i] = static_cast<UCHAR>(0xB0 + i);
        integrity[i] = static_cast<UCHAR>(0xD0 + i);
    }
    auto key = [&](std::uint32_t type, UCHAR index, std::uint32_t encryption_length, std::uint32_t integrity_length) {
        std::vector<UCHAR> buffer(557, 0);
        auto put = [&](std::size_t at, const std::vector<UCHAR>& bytes) {
            std::copy(bytes.begin(), bytes.end(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
        };
        put(0, words({type}));
        buffer[8] = index;
        put(15, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
        put(21, words({encryption_length}));
        put(25, encryption);
        put(281, words({integrity_length}));
        put(285, integrity);
        return buffer;
    };
    struct Refused {
        const char* what;
        std::vector<UCHAR> buffer;
    };
    const Refused refused[] = {
        {"type 2", key(2, 0, 16, 16)},
        {"group index 2", key(1, 2, 16, 16)},
        {"encryption key of 17", key(1, 0, 17, 16)},
        {"integrity key of 17", key(0, 0, 16, 17)},
    };
    const std::size_t sent = commands_sent();
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(device.set(0xFF30000A, r.buffer).status, NDIS_STATUS_INVALID_DATA);
    }
    EXPECT_EQ(commands_sent(), sent);

    start_tracing(0xFFFFFFFF);
    const host::OidResult group = device.set(0xFF30000A, key(1, 1, 16, 16));
    EXPECT_EQ(group.status, NDIS_STATUS_SUCCESS);
    ULONG default_key = 0;
    ASSERT_EQ(MIB::get_dot11_cipher_default_key_id(pavo_global_adapter, &default_key, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(default_key, 1u);
    const host::OidResult pairwise = device.set(0xFF30000A, key(0, 0, 16, 16));
    EXPECT_EQ(pairwise.status, NDIS_STATUS_SUCCESS);
    const auto& keys = firmware().state().interfaces.at(0).keys;
    bool group_held = false, pairwise_held = false;
    for (const wlan_fw::InstalledKey& held : keys) {
        ASSERT_GE(held.key.size(), 32u);
        EXPECT_EQ(std::vector<UCHAR>(held.key.begin(), held.key.begin() + 16), encryption);
        EXPECT_EQ(std::vector<UCHAR>(held.key.begin() + 16, held.key.begin() + 32), integrity);
        if (held.pairwise()) {
            pairwise_held = true;
        } else {
            group_held = true;
            EXPECT_EQ(held.index, 1);
        }
    }
    EXPECT_TRUE(group_held);
    EXPECT_TRUE(pairwise_held);
    for (const std::string& line : wireless_test::take_trace_lines()) {
        EXPECT_EQ(line.find("b0b1b2b3"), std::string::npos) << line;
        EXPECT_EQ(line.find("b0 b1 b2 b3"), std::string::npos) << line;
        EXPECT_EQ(line.find("d0d1d2d3"), std::string::npos) << line;
        EXPECT_EQ(line.find("d0 d1 d2 d3"), std::string::npos) << line;
    }
    device.halt();
    expect_no_violations();
}

}  // namespace private_oids_test
