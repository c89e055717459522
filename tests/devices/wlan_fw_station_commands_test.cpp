// The simulated firmware's information, radio, power, maintenance and interface commands: answers from state,
// malformed commands refused, heart beats on the device period, debug records.
#include <string>

#include "wlan_fw_fixture.h"

namespace wlan_fw_test {
namespace wlan_fw_station_commands_test {

class StationCommandsTest : public FirmwareTest {
protected:
    void SetUp() override {
        FirmwareTest::SetUp();
        init();
    }
};

// Each answer below keeps the request body after 8 leading bytes, so u16(10) is the first word
// after a set's action word at 8.
TEST_F(StationCommandsTest, SetsAreAnsweredBackFromState) {
    // Radio, channel and antenna.
    EXPECT_EQ(send(0x001c, Bytes{}.u16(kActSet).u16(0)).u16(10), 0);
    EXPECT_EQ(send(0x001c, Bytes{}.u16(kActGet).u16(1)).u16(10), 0);  // the word a get carries is not taken
    // Channel 36 goes with band byte 0x11; the malformed cases refuse 36 with a band byte of 0 for
    // its RF type, so the band byte has to agree with the channel.
    EXPECT_EQ(send(0x001d, Bytes{}.u16(kActSet).u16(36).u16(0x11).zeros(34)).u16(10), 36);
    // A get sends the action and 38 zero bytes, the same 40-byte body a set uses, and the 48-byte
    // answer is that body after the 8 leading bytes.
    const Response channel = send(0x001d, Bytes{}.u16(kActGet).zeros(38));
    EXPECT_EQ(channel.size(), 48);
    // Offset 12 is the word after the channel, so the band byte from the set is kept with the
    // channel.
    EXPECT_EQ(channel.u16(12), 0x11);
    // Antenna commands take their own action constants; the malformed cases refuse the generic
    // action 1 here. 0xFFFF is echoed by the set and answered again by the later get.
    EXPECT_EQ(send(0x0020, Bytes{}.u16(kRfAntennaActSet).u16(0xFFFF)).u16(10), 0xFFFF);
    EXPECT_EQ(send(0x0020, Bytes{}.u16(kRfAntennaActGet).u16(0)).u16(10), 0xFFFF);
    // Byte registers of each kind are their own.
    EXPECT_EQ(send(0x001a, Bytes{}.u16(kActSet).u16(0x10).u8(0x5a).zeros(3)).u8(12), 0x5a);
    // Register 0x10 reads 0 through command 0x00ed just after 0x001a wrote 0x5a there; the byte
    // sits at 12, after the action at 8 and the register offset at 10.
    EXPECT_EQ(send(0x00ed, Bytes{}.u16(kActGet).u16(0x10).zeros(4)).u8(12), 0);
    EXPECT_EQ(send(0x001a, Bytes{}.u16(kActGet).u16(0x10).zeros(4)).u8(12), 0x5a);
    // Memory, time-outs, clocks, module, interface control.
    EXPECT_EQ(send(0x0086, Bytes{}.u16(kActSet).u16(0).u32(0x1000).u32(0xdeadbeef)).u32(16), 0xdeadbeefu);
    // The memory answer keeps action 8, a word at 10, the 32-bit address at 12 and the value at
    // 16; the get sends value 0 and still reads back what was written at 0x1000.
    EXPECT_EQ(send(0x0086, Bytes{}.u16(kActGet).u16(0).u32(0x1000).u32(0)).u32(16), 0xdeadbeefu);
    // The four time-outs follow the action at 10, 12, 14 and 16, so offset 16 carries the fourth,
    // 40.
    const Response timeouts = send(0x008a, Bytes{}.u16(kActSet).u16(10).u16(20).u16(30).u16(40).u16(0));
    EXPECT_EQ(timeouts.u16(16), 40);
    // After the action and two words, 6 at offset 14 is the byte length of the clock list: 6 bytes
    // hold the three 16-bit clocks 80, 160 and 320 at 16, 18 and 20. A length of 34 is refused in
    // the malformed cases.
    const Response clocks = send(0x0094, Bytes{}.u16(kActSet).u16(1).u16(2).u16(6).u16(80).u16(160).u16(320).zeros(26));
    EXPECT_EQ(clocks.u16(14), 6);
    // 802.11n configuration: transmit capability and information kept and read back.
    const Response n11 = send(0x00cd, Bytes{}.u16(kActSet).u16(0x0062).u16(0x0002).u16(0));
    // The 802.11n set succeeds, and the later get answers the two stored words: transmit
    // capability at 10 and information at 12.
    EXPECT_EQ(n11.result(), kResultSuccess);
    EXPECT_EQ(n11.u16(10), 0x0062);
    const Response n11_get = send(0x00cd, Bytes{}.u16(kActGet).zeros(6));
    EXPECT_EQ(n11_get.u16(10), 0x0062);
    EXPECT_EQ(n11_get.u16(12), 0x0002);
    // These check the clock answer from above: the last of the three clocks sits at 20, and state
    // keeps three entries, one for each 2 bytes of the 6-byte list.
    EXPECT_EQ(clocks.u16(20), 320);
    EXPECT_EQ(fw->state().clocks.size(), 3u);
    EXPECT_EQ(send(0x0099, Bytes{}.u16(kActSet).u16(0x0101)).u16(10), 0x0101);
    // 0x00ab has no action word, so its two words start at 8 and u16(10) is the second one, 6.
    EXPECT_EQ(send(0x00ab, Bytes{}.u16(5).u16(6)).u16(10), 6);
    EXPECT_EQ(send(0x00ab, Bytes{}.u16(0).u16(0)).u16(8), 5);  // zeros read the words in force
    // Network monitor on a 5 GHz channel.
    const Response monitor =
        send(0x0102, Bytes{}.u16(kActSet).u16(1).u16(3).u16(kTlvChannelBand).u16(2).u8(0x11).u8(36));
    // The monitor set lays out action 8, enable 10, a word 3 at 12, then a channel-band TLV: type
    // at 14, length 2 at 16, band byte at 18 and channel at 19.
    EXPECT_EQ(monitor.u8(18), 0x11);
    // The get answers channel 36 at the same offset, 19.
    EXPECT_EQ(send(0x0102, Bytes{}.u16(kActGet).zeros(10)).u8(19), 36);
    // Authorized devices.
    const MacAddress a{0x02, 1, 2, 3, 4, 5}, b{0x02, 6, 7, 8, 9, 10};
    // The count 2 is followed by exactly two unicast addresses. The malformed cases refuse a count
    // higher than the number of addresses sent, and an address with the group bit set.
    EXPECT_EQ(send(0x011f, Bytes{}.u16(kActSet).u16(2).raw(a).raw(b)).result(), kResultSuccess);
    const Response devices = send(0x011f, Bytes{}.u16(kActGet));
    // The get answers the count at 10 and the addresses from 12, six bytes each, so byte 19 is the
    // second byte of b, 6.
    EXPECT_EQ(devices.u16(10), 2);
    EXPECT_EQ(devices.u8(19), 6);
    // Power groups: set, then read back; automatic keeps the groups but reports mode 0.
    const Response set_power =
        send(0x00d1, Bytes{}.u16(kActSet).u16(0).u32(1).tlv(kTlvPowerGroups, Bytes{}.u8(8).u8(1).u8(1).u8(0).u8(15).u8(15).u8(1).u8(0)));
    // The power set carries the action, a zero word, a 32-bit 1 at 12 and one power-group TLV
    // whose 8 bytes follow its type and length.
    EXPECT_EQ(set_power.result(), kResultSuccess);
    const Response power = send(0x00d1, Bytes{}.u16(kActGet).zeros(6));
    // The get answers in the same layout: the 32-bit 1 at 12, TLV type at 16, length 8 at 18 and
    // the group bytes from 20. So 24 and 26 are the fifth and seventh bytes sent, 15 and 1.
    EXPECT_EQ(power.u32(12), 1u);
    EXPECT_EQ(power.u16(16), kTlvPowerGroups);
    EXPECT_EQ(power.u16(18), 8);
    EXPECT_EQ(power.u8(24), 15);
    EXPECT_EQ(power.u8(26), 1);
    // Heart-beat periods and the BSS mode byte.
    const Response beat = send(0x00da, Bytes{}.u16(kActSet).u16(20).u16(0).u16(5));
    // The heart-beat answer echoes the three words at 10, 12 and 14. The middle one is the device
    // period, 0 here, and the heart-beat test shows that 0 sends no beats.
    EXPECT_EQ(beat.u16(10), 20);
    EXPECT_EQ(beat.u16(14), 5);
    // The BSS mode command carries only the mode byte, with no action word; 2 is stored on
    // interface 0, while 3 is refused as malformed.
    EXPECT_EQ(send(0x00f7, Bytes{}.u8(2)).result(), kResultSuccess);
    EXPECT_EQ(fw->state().interfaces[0].bss_mode, 2);
}

// Each read is answered with a body the size of the request body, after the 8 leading bytes.
TEST_F(StationCommandsTest, ReadsAnswerTheFirmwaresFigures) {
    // Two slices of four figures each make the slice answer count 2 and hold two 16-byte entries.
    fw->state().timeslices.slices = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    const Response log = send(0x000b, Bytes{}.zeros(68));
    EXPECT_EQ(log.size(), 76);
    // Offset 8 + 4 * 16 is the seventeenth 32-bit word of the 68-byte log body.
    EXPECT_EQ(log.u32(8 + 4 * 16), 0x0110u);
    const Response stats = send(0x0014, Bytes{}.zeros(128));
    EXPECT_EQ(stats.size(), 136);
    // The statistics answer also holds ten 16-bit counters from 116 to 134, with 0x0300 at the
    // first and 0x0309 at the last.
    EXPECT_EQ(stats.u32(8), 0x0200u);
    EXPECT_EQ(stats.u16(116), 0x0300);  // the first EAPOL counter
    EXPECT_EQ(stats.u16(134), 0x0309);
    const Response link = send(0x00d3, Bytes{}.zeros(60));
    EXPECT_EQ(link.size(), 68);
    EXPECT_EQ(link.u8(8), 0x40);
    // The slice request has no body. Its answer is the 8 leading bytes, a 24-byte fixed part with
    // the count at 28, then one 16-byte entry per slice.
    const Response slices = send(0x011d);
    EXPECT_EQ(slices.size(), 8 + 24 + 32);
    EXPECT_EQ(slices.u16(28), 2);
    // 32 + 16 is the start of the second entry, and +12 is its fourth 32-bit figure, the 8 of {5,
    // 6, 7, 8}.
    EXPECT_EQ(slices.u32(32 + 16 + 12), 8u);
    // The EEPROM get sends action, offset 0x20, length 16 and a zero byte. The answer keeps
    // action, offset and length (14 bytes with the leading 8) and then the 16 data bytes.
    const Response eeprom = send(0x0059, Bytes{}.u16(kActGet).u16(0x20).u16(16).u8(0));
    EXPECT_EQ(eeprom.size(), 14 + 16);
    EXPECT_EQ(eeprom.u16(12), 16);
    // The first and last data bytes read 0x20 and 0x2f, the values of their own EEPROM offsets.
    EXPECT_EQ(eeprom.u8(14), 0x20);
    EXPECT_EQ(eeprom.u8(29), 0x2f);
    const Response signal = send(0x00a4, Bytes{}.u16(kActGet).zeros(30));
    // 40 is the 8 leading bytes plus the action and the 30 zero bytes sent.
    EXPECT_EQ(signal.size(), 40);
    EXPECT_EQ(static_cast<std::int16_t>(signal.u16(14)), -55);  // data RSSI last
    EXPECT_EQ(static_cast<std::int16_t>(signal.u16(24)), -90);  // beacon noise floor last
    // The upgrade command's two body bytes are echoed after the 8 leading bytes.
    const Response upgrade = send(0x006a, Bytes{}.u8(0xaa).u8(0xbb));
    EXPECT_EQ(upgrade.size(), 10);
    EXPECT_EQ(upgrade.u8(9), 0xbb);
}

// Boot status answers with 0x911f, the request code with bit 15 set, and a fixed 272-byte body.
// The body holds a zero-terminated name from offset 8, version words from 264 and a 32-bit zero at
// 272.
TEST_F(StationCommandsTest, BootStatusIsAnsweredWithItsOwnCodeAndLayout) {
    const Response boot = send(0x111f, Bytes{}.u16(kActGet));
    EXPECT_EQ(boot.code(), 0x911f);
    EXPECT_EQ(boot.size(), 8 + 272);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot.bytes.data() + 8)), "TV-WLAN-USB-2B02");
    EXPECT_EQ(boot.u16(264), 14);  // major version
    EXPECT_EQ(boot.u16(270), 16);  // revision
    EXPECT_EQ(boot.u32(272), 0u);
}

// Each slot entry is index, mask, data length and data, 2 + 2 + 2 + 2 bytes here, so two entries
// make the TLV length 16.
TEST_F(StationCommandsTest, CustomIeSlotsAreSetEntryByEntryAndReadAsOneList) {
    Bytes set;
    set.u16(kActSet).u16(kTlvMgmtIeList).u16(16).u16(0).u16(0x0100).u16(2).u8(0xdd).u8(0).u16(3).u16(0x0020).u16(2).u8(
        0x30).u8(0);
    EXPECT_EQ(send(0x00f2, set).result(), kResultSuccess);
    // The get sends the TLV type with length 0 and gets the whole list: length at 12, the first
    // slot index at 14, and the second entry's index 8 bytes later at 22.
    const Response list = send(0x00f2, Bytes{}.u16(kActGet).u16(kTlvMgmtIeList).u16(0));
    EXPECT_EQ(list.u16(12), 16);
    EXPECT_EQ(list.u16(14), 0);
    EXPECT_EQ(list.u16(22), 3);
    // Mask 0 with no bytes empties a slot.
    EXPECT_EQ(send(0x00f2, Bytes{}.u16(kActSet).u16(kTlvMgmtIeList).u16(6).u16(0).u16(0).u16(0)).result(),
              kResultSuccess);
    // Only slot 3's 8-byte entry is left, so the list length drops from 16 to 8.
    EXPECT_EQ(send(0x00f2, Bytes{}.u16(kActGet).u16(kTlvMgmtIeList).u16(0)).u16(12), 8);
}

// Each case sends one command, checks its result code, and then checks the reported protocol
// errors against the case's error text.
TEST_F(StationCommandsTest, MalformedCommandsAreRefusedAndReported) {
    struct Case {
        const char* name;
        std::uint16_t code;
        std::vector<std::uint8_t> body;
        std::uint16_t result;
        const char* error;  // nullptr: refused without a report (well formed, refused in this state)
    };
    // kResultFailure rows are requests the firmware cannot meet, such as antenna 3 of 2, EEPROM
    // offset 500 past its end or an unaligned memory address. The kResultMalformed and
    // kResultUnsupported rows name the text of their report.
    const Case cases[] = {
        {"log of the wrong size", 0x000b, Bytes{}.zeros(60), kResultMalformed, "size 68"},
        {"radio word 2", 0x001c, Bytes{}.u16(kActSet).u16(2), kResultMalformed, "radio word 2"},
        {"channel 15", 0x001d, Bytes{}.u16(kActSet).u16(15).u16(0).zeros(34), kResultMalformed, "channel 15"},
        {"5 GHz channel without the 5 GHz bit", 0x001d, Bytes{}.u16(kActSet).u16(36).u16(0).zeros(34),
         kResultMalformed, "RF type"},
        {"antenna with action 1", 0x0020, Bytes{}.u16(kActSet).u16(1), kResultMalformed, "action 1"},
        {"antenna 3 of 2", 0x0020, Bytes{}.u16(kRfAntennaActSet).u16(3), kResultFailure, nullptr},
        {"byte register written with a word", 0x001b, Bytes{}.u16(kActSet).u16(4).u32(0x100), kResultMalformed,
         "more than a byte"},
        {"EEPROM past its end", 0x0059, Bytes{}.u16(kActGet).u16(500).u16(16).u8(0), kResultFailure, nullptr},
        {"EEPROM set", 0x0059, Bytes{}.u16(kActSet).u16(0).u16(16).u8(0), kResultMalformed, "action 1"},
        {"unaligned memory word", 0x0086, Bytes{}.u16(kActGet).u16(0).u32(0x1002).u32(0), kResultFailure, nullptr},
        {"clock list of 34 bytes", 0x0094, Bytes{}.u16(kActSet).u16(1).u16(2).u16(34).zeros(32), kResultMalformed,
         "34 bytes"},
        {"power group of class 5", 0x00d1,
         Bytes{}.u16(kActSet).u16(0).u32(1).tlv(kTlvPowerGroups, Bytes{}.u8(5).u8(0).u8(1).u8(0).u8(1).u8(1).u8(0).u8(0)),
         kResultMalformed, "power group 0"},
        {"power above the device's range", 0x00d1,
         Bytes{}.u16(kActSet).u16(0).u32(1).tlv(kTlvPowerGroups, Bytes{}.u8(7).u8(0).u8(7).u8(0).u8(21).u8(21).u8(0).u8(0)),
         kResultFailure, nullptr},
        {"power get with a body", 0x00d1, Bytes{}.u16(kActGet).u16(0).u32(1), kResultMalformed, "get with a body"},
        {"heart-beat get with periods", 0x00da, Bytes{}.u16(kActGet).u16(1).u16(0).u16(0), kResultMalformed,
         "get with periods"},
        {"BSS mode 3", 0x00f7, Bytes{}.u8(3), kResultMalformed, "mode 3"},
        {"custom IE slot 12", 0x00f2, Bytes{}.u16(kActSet).u16(kTlvMgmtIeList).u16(6).u16(12).u16(1).u16(0),
         kResultMalformed, "slot index 12"},
        {"custom IE list of the wrong type", 0x00f2, Bytes{}.u16(kActGet).u16(0).u16(0), kResultUnsupported,
         "TLV type"},
        {"custom IE list longer than the command", 0x00f2, Bytes{}.u16(kActSet).u16(kTlvMgmtIeList).u16(20).zeros(6),
         kResultMalformed, "list of 20 bytes"},
        {"monitor enable 2", 0x0102, Bytes{}.u16(kActSet).u16(2).zeros(8), kResultMalformed, "enable word 2"},
        {"monitor off carrying settings", 0x0102, Bytes{}.u16(kActSet).u16(0).u16(3).zeros(6), kResultMalformed,
         "settings with enable 0"},
        {"three devices announced, two sent", 0x011f,
         Bytes{}.u16(kActSet).u16(3).raw(MacAddress{2, 1, 1, 1, 1, 1}).raw(MacAddress{2, 2, 2, 2, 2, 2}),
         kResultMalformed, "3 devices"},
        {"multicast device", 0x011f, Bytes{}.u16(kActSet).u16(1).raw(MacAddress{1, 0, 0, 0, 0, 1}), kResultMalformed,
         "not unicast"},
        {"boot status set", 0x111f, Bytes{}.u16(kActSet), kResultMalformed, "action 1"},
        {"leaky AP with a trailing byte", 0x003f, Bytes{}.u32(100).u8(1), kResultMalformed, "not 0"},
        {"deauthentication of a group address", 0x0024, Bytes{}.raw(MacAddress{1, 2, 3, 4, 5, 6}).u16(3),
         kResultMalformed, "not a unicast"},
        {"code upgrade without a block", 0x006a, {}, kResultMalformed, "no block"},
    };
    // SCOPED_TRACE puts the case name on any failure. expect_errors runs after every case, with an
    // empty list when the refusal carries no report.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send(c.code, c.body).result(), c.result);
        if (c.error != nullptr)
            expect_errors({c.error});
        else
            expect_errors({});
    }
}

// Beats are counted over every IN transfer seen so far, so each check below is cumulative.
TEST_F(StationCommandsTest, HeartBeatsFollowTheDevicePeriodUntilStoppedOrSilent) {
    auto beats = [&] {
        std::size_t n = 0;
        // A beat is a transfer of at least 8 bytes whose first 32-bit word is the event type and
        // whose second word has the heart-beat code in its low 16 bits.
        for (const InTransfer& t : in)
            n += t.bytes.size() >= 8 && ByteReader(t.bytes).u32(0) == kTypeEvent &&
                 (ByteReader(t.bytes).u32(4) & 0xFFFF) == kEventHeartBeat;
        return n;
    };
    send(0x00da, Bytes{}.u16(kActSet).u16(10).u16(2).u16(0));  // the device beats every 200 ms
    // At a device period of 2, 1000 ms gives 5 beats.
    machine.advance(1000 * host::kNsPerMs);
    EXPECT_EQ(beats(), 5u);
    // While silent, the next 1000 ms add no beats, so the count stays at 5.
    fw->set_heart_beat_silent(true);
    machine.advance(1000 * host::kNsPerMs);
    EXPECT_EQ(beats(), 5u);
    // Once speaking again, 250 ms is enough for exactly one more beat, making 6.
    fw->set_heart_beat_silent(false);
    machine.advance(250 * host::kNsPerMs);
    EXPECT_EQ(beats(), 6u);
    // 0xFFFF keeps the period; 0 ends the beats.
    send(0x00da, Bytes{}.u16(kActSet).u16(10).u16(0xFFFF).u16(0));
    // The period is still 2 after the 0xFFFF set.
    EXPECT_EQ(fw->state().heart_beat.device_period, 2u);
    send(0x00da, Bytes{}.u16(kActSet).u16(10).u16(0).u16(0));
    // With period 0, the next 1000 ms bring no beat and the count stays at 6.
    machine.advance(1000 * host::kNsPerMs);
    EXPECT_EQ(beats(), 6u);
    // A shutdown ends them too.
    send(0x00da, Bytes{}.u16(kActSet).u16(10).u16(1).u16(0));
    // Period 1 was set first so that a beat is scheduled; after the 0x00aa command and 1000 ms, no
    // transfer remains scheduled.
    EXPECT_EQ(send(0x00aa).result(), kResultSuccess);
    machine.advance(1000 * host::kNsPerMs);
    EXPECT_EQ(fw->scheduled_transfers(), 0u);
}

TEST_F(StationCommandsTest, DebugRecordsTravelOnTheDataEndpoint) {
    // The record goes out as one transfer on the data IN endpoint, not the command endpoint.
    fw->inject_debug_record("fw: hello");
    ASSERT_FALSE(in.empty());
    const InTransfer& t = in.back();
    EXPECT_EQ(t.endpoint, kDataInEndpoint);
    const ByteReader rx(t.bytes);
    EXPECT_EQ(rx.u16(6), kRxPktTypeDebug);
    // Offset 4 gives where the record starts and offset 2 its length: a 4-byte head plus the 9
    // bytes of the text.
    const std::uint16_t offset = rx.u16(4);
    EXPECT_EQ(rx.u16(2), 4u + 9u);
    // The record opens with the byte 2, and its text follows the 4-byte head.
    EXPECT_EQ(rx.u8(offset), 2);
    EXPECT_EQ(std::string(t.bytes.begin() + offset + 4, t.bytes.begin() + offset + 13), "fw: hello");
}

TEST_F(StationCommandsTest, TheFaultPlanReachesTheNewCommands) {
    // This fault applies to 0x111f and, as too_short, cuts its answer to kTypeWordSize + 20 bytes.
    // handle_host_command takes the framed command directly instead of going through send.
    fw->add_fault({std::uint16_t{0x111f}, 1, 1, FaultKind::too_short, 0, kResultFailure, kTypeWordSize + 20});
    fw->handle_host_command(frame(0x111f, Bytes{}.u16(kActGet)));
    ASSERT_FALSE(in.empty());
    EXPECT_EQ(in.back().bytes.size(), kTypeWordSize + 20);
    // An error_result fault answers the next log read with result 7. The read after it succeeds
    // again, so this fault is used up after one answer.
    fw->add_fault({std::uint16_t{0x000b}, 1, 1, FaultKind::error_result, 0, 7});
    EXPECT_EQ(send(0x000b, Bytes{}.zeros(68)).result(), 7);
    EXPECT_EQ(send(0x000b, Bytes{}.zeros(68)).result(), kResultSuccess);
}

}  // namespace wlan_fw_station_commands_test
}  // namespace wlan_fw_test
