// The configuration and management requests of the request API against the scriptable core: EEPROM, code upgrade,
// Wi-Fi Direct, 20/40 report, statistics and status getters, subscriptions, rekey, wake filters, saved elements and
// the power-save adjustment.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "control/pavo_api.h"
#include "control/pavo_ioctl.h"
#include "control/pavo_mib.h"
#include "core/wlan_scan.h"
#include "fake_core.h"
#include "wireless_fixture.h"

namespace request_api_management_test {

using fake_core::Answer;
using fake_core::FakeCore;
using fake_core::read_le32;
using fake_core::Script;
using Bytes = std::vector<UCHAR>;

// Checks the configuration and management requests against a scriptable core. Each test scripts
// how the core answers a class, sub-command and action, either at once or pended. It then calls
// one request function and inspects the payload of the request the core saw, along with the
// caller's outputs. A pended answer runs the caller's callback only when the test calls
// complete_next, and the shared counter g_calls records those runs. The fixture's destructor
// compares the allocation ledger with its starting count, so every request path must free what it
// allocated by the end of each test. AdjustPsTest adds an open MIB and scripted power-save
// answers.
int g_calls = 0;
// A completion callback that only counts its runs in g_calls. Tests use it to tell whether a
// callback ran at all, for example never for an immediate answer and never for the upgrade reboot.
cora_status count_call(pavo_adapter*, ULONG, cora_status, PVOID, ULONG, PVOID) {
    ++g_calls;
    return CORA_STATUS_SUCCESS;
}

class ManagementRequestTest : public wireless_test::WirelessTest {
protected:
    // g_calls is a global shared by every test, so it is reset here. The baseline is taken after
    // the adapter and core exist, so only allocations made by the test body are checked.
    ManagementRequestTest() : core(adapter.get()) {
        g_calls = 0;
        baseline = machine.ledger().count();
    }
    // Fails the test if any request path kept an allocation past the test's end.
    ~ManagementRequestTest() override { EXPECT_EQ(machine.ledger().count(), baseline); }

    // Scripts an immediate success whose bytes are placed at the given payload offset. The default
    // of 4 puts them behind the leading sub-command word.
    void answer(ULONG req_id, ULONG sub, ULONG action, Bytes bytes = {}, ULONG offset = 4) {
        core.script(req_id, sub, action, Script{Answer::now, CORA_STATUS_SUCCESS, 0, offset, std::move(bytes)});
    }
    // Scripts an immediate failure with a nonzero firmware code for every matching request,
    // replacing any earlier script for it.
    void fail(ULONG req_id, ULONG sub, ULONG action) {
        core.script(req_id, sub, action, Script{Answer::now, CORA_STATUS_FAILURE, 0x8000000E});
    }
    // The most recent request the core saw. Callers must make sure one was issued, because back()
    // on an empty list is undefined.
    const fake_core::Seen& last() const { return core.seen().back(); }
    pavo_priv* priv() { return adapter.priv(); }

    fake_core::TestAdapter adapter;
    FakeCore core;
    std::size_t baseline = 0;
};

// The record is 132 bytes and carries the three channels behind it, so the payload is 135 bytes.
// After the sub-command word come the region at 4, the intolerant flag at 5, a 16-bit field at 6,
// and the channel count as a word at 8.
TEST_F(ManagementRequestTest, CoexistenceReportCarriesItsChannelsBehindTheFixedFields) {
    answer(0xC0000, 0xC000B, CORA_ACT_SET);
    const UCHAR channels[] = {1, 6, 11};
    ASSERT_EQ(pavo_send_2040coex_report(priv(), channels, 3, 1, 0x10, 0x186E, nullptr, nullptr), CORA_STATUS_SUCCESS);
    const Bytes& p = last().payload;
    ASSERT_EQ(p.size(), 132u + 3u);  // the class record plus the count
    EXPECT_EQ(p[4], 0x10);           // region
    EXPECT_EQ(p[5], 1);              // 40 MHz intolerant
    // The 16-bit value 0x186E is stored little-endian: 0x6E at byte 6 and 0x18 at byte 7.
    EXPECT_EQ(p[6], 0x6E);
    EXPECT_EQ(p[7], 0x18);
    EXPECT_EQ(read_le32(p, 8), 3u);
    EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 15), (Bytes{1, 6, 11}));
    // A null channel list with a nonzero count is refused.
    EXPECT_EQ(pavo_send_2040coex_report(priv(), nullptr, 2, 0, 0, 0, nullptr, nullptr), CORA_STATUS_INVAL);
}

TEST_F(ManagementRequestTest, EepromReadCopiesTheAnsweredBytesOrNone) {
    // Answer: offset 0x20, count 4, then the bytes.
    answer(0xE0000, 0xE0002, CORA_ACT_GET, {0x20, 0, 4, 0, 0xDE, 0xAD, 0xBE, 0xEF});
    UCHAR buffer[8] = {};
    ULONG length = 8;
    ASSERT_EQ(pavo_read_eeprom(priv(), 0x20, &length, buffer, nullptr, nullptr), CORA_STATUS_SUCCESS);
    // The request word packs the offset in its low half and the asked byte count in its high half:
    // 0x20 | 8 << 16 = 0x00080020.
    EXPECT_EQ(read_le32(last().payload, 4), 0x00080020u);  // offset 0x20, byte count 8 as asked
    // The caller's count becomes the answered count of 4, not the 8 it asked for.
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    // An answer that claims more than the caller's buffer: only what the buffer holds.
    answer(0xE0000, 0xE0002, CORA_ACT_GET, {0x20, 0, 0xFF, 0xFF});
    length = 2;
    ASSERT_EQ(pavo_read_eeprom(priv(), 0x20, &length, buffer, nullptr, nullptr), CORA_STATUS_SUCCESS);
    // The answer claims 0xFFFF bytes but the caller offered 2, so only 2 are copied and reported.
    EXPECT_EQ(length, 2u);
    fail(0xE0000, 0xE0002, CORA_ACT_GET);
    length = 8;
    EXPECT_EQ(pavo_read_eeprom(priv(), 0x20, &length, buffer, nullptr, nullptr), CORA_STATUS_FAILURE);
    // A failed read reports a count of 0.
    EXPECT_EQ(length, 0u);
}

ULONG g_eeprom_len = 0;
// Stores the completion's result length on success, or the sentinel 0xFFFFFFFF on failure, so a
// failing completion stays visible to the test.
cora_status keep_eeprom_length(pavo_adapter*, ULONG, cora_status cstatus, PVOID, ULONG result_len, PVOID) {
    ++g_calls;
    g_eeprom_len = cstatus == CORA_STATUS_SUCCESS ? result_len : 0xFFFFFFFF;
    return CORA_STATUS_SUCCESS;
}

// A read the firmware answers later hands its bytes over at the completion, never more than the caller's buffer.
TEST_F(ManagementRequestTest, APendedEepromReadDeliversTheAnsweredBytesAtItsCompletion) {
    core.script(0xE0000, 0xE0002, CORA_ACT_GET, Script{Answer::pend});
    // Room 8 takes all 4 answered bytes, while room 2 takes only the first 2 of them.
    for (const ULONG room : {8u, 2u}) {
        SCOPED_TRACE(room);
        UCHAR buffer[8] = {};
        ULONG length = room;
        ASSERT_EQ(pavo_read_eeprom(priv(), 0x20, &length, buffer, keep_eeprom_length, nullptr), CORA_STATUS_PENDING);
        core.complete_next(0, {0x20, 0, 4, 0, 0xDE, 0xAD, 0xBE, 0xEF});
        // The delivered count is min(room, 4): 8 gives 4 and 2 gives 2.
        const ULONG expected = room < 4 ? room : 4;
        EXPECT_EQ(g_eeprom_len, expected);
        EXPECT_EQ(length, expected);
        const Bytes answered{0xDE, 0xAD, 0xBE, 0xEF};
        EXPECT_EQ(Bytes(buffer, buffer + expected), Bytes(answered.begin(), answered.begin() + expected));
        // Bytes past the delivered count stay zero, so the completion never writes beyond the
        // count it reports.
        EXPECT_EQ(Bytes(buffer + expected, buffer + 8), Bytes(8 - expected, 0));
    }
    // One callback per completion, two in all.
    EXPECT_EQ(g_calls, 2);
}

// The caller's count of a pended read is 0 while the read is out and becomes the answered count at the
// completion, before the callback runs; a read the firmware fails leaves it at 0.
ULONG* g_seen_length = nullptr;
// The sentinel shows whether the callback ran at all.
ULONG g_length_in_callback = 0xFFFFFFFF;
// Reads the caller's count through g_seen_length while the callback runs. This proves the count is
// set before the callback, not after it.
cora_status note_caller_length(pavo_adapter*, ULONG, cora_status, PVOID, ULONG, PVOID) {
    ++g_calls;
    g_length_in_callback = *g_seen_length;
    return CORA_STATUS_SUCCESS;
}

TEST_F(ManagementRequestTest, APendedEepromReadSetsTheCallersCountAtItsCompletion) {
    core.script(0xE0000, 0xE0002, CORA_ACT_GET, Script{Answer::pend});
    UCHAR buffer[20];
    // The 0xCC fill exposes any write past the 16 bytes asked for.
    std::memset(buffer, 0xCC, sizeof(buffer));
    ULONG length = 16;
    g_seen_length = &length;
    ASSERT_EQ(pavo_read_eeprom(priv(), 0x40, &length, buffer, note_caller_length, nullptr), CORA_STATUS_PENDING);
    // 0x40 | 16 << 16 = 0x00100040.
    EXPECT_EQ(read_le32(last().payload, 4), 0x00100040u);  // offset 0x40, 16 bytes asked
    // The caller's count is 0 while the read is outstanding.
    EXPECT_EQ(length, 0u);
    const Bytes answer{0x40, 0,    16,   0,    0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                       0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
    core.complete_next(0, answer);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(g_length_in_callback, 16u);
    // The last four bytes keep their 0xCC fill: exactly 16 were written.
    EXPECT_EQ(Bytes(buffer, buffer + 20), (Bytes{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA,
                                                 0xCB, 0xDC, 0xED, 0xFE, 0x0F, 0xCC, 0xCC, 0xCC, 0xCC}));

    // The firmware answers more than the caller's 6 bytes: the count is what the buffer took.
    length = 6;
    ASSERT_EQ(pavo_read_eeprom(priv(), 0x40, &length, buffer, note_caller_length, nullptr), CORA_STATUS_PENDING);
    core.complete_next(0, answer);
    // The answer carries 16 bytes, but the caller's 6 bytes of room cap the count at 6.
    EXPECT_EQ(length, 6u);

    // A failed read: no count.
    length = 16;
    ASSERT_EQ(pavo_read_eeprom(priv(), 0x40, &length, buffer, note_caller_length, nullptr), CORA_STATUS_PENDING);
    core.complete_next(0x8000000E, answer);
    // The callback still runs for the failed completion, which makes three runs, and it already
    // sees the count at 0.
    EXPECT_EQ(g_calls, 3);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(g_length_in_callback, 0u);
}

TEST_F(ManagementRequestTest, UpgradeActionSevenIsASetWithoutCallbackEveryOtherAGetWithIt) {
    core.script(0x130000, 0x130001, CORA_ACT_SET, Script{Answer::pend});
    core.script(0x130000, 0x130001, CORA_ACT_GET, Script{Answer::pend});
    UCHAR reboot[4] = {7, 0, 0, 0};
    // An action word of 7 at the start of the data makes the request a SET. The payload carries a
    // word of 4 at offset 4 and the action 7 at offset 8.
    ASSERT_EQ(pavo_firmware_upgrade(priv(), 4, 4, reboot, count_call, nullptr), CORA_STATUS_PENDING);
    EXPECT_EQ(last().action, static_cast<ULONG>(CORA_ACT_SET));
    EXPECT_EQ(read_le32(last().payload, 4), 4u);
    EXPECT_EQ(read_le32(last().payload, 8), 7u);
    core.complete_next(0);
    // The reboot's completion runs no callback, even though one was passed.
    EXPECT_EQ(g_calls, 0);
    UCHAR query[8] = {1, 0, 9, 9, 0, 0, 0, 0};
    // Any other action word, here 1, makes a GET whose completion does run the callback.
    ASSERT_EQ(pavo_firmware_upgrade(priv(), 8, 4, query, count_call, nullptr), CORA_STATUS_PENDING);
    EXPECT_EQ(last().action, static_cast<ULONG>(CORA_ACT_GET));
    core.complete_next(0, fake_core::le32_words({4, 0x00050001}), 4);
    EXPECT_EQ(g_calls, 1);
    // The answered word 0x00050001 lands little-endian as 1, 0, 5, 0 in the caller's first four
    // bytes.
    EXPECT_EQ(Bytes(query, query + 4), (Bytes{1, 0, 5, 0}));  // the answer copied into the caller's buffer
    // Data the class record cannot carry is refused.
    std::vector<UCHAR> big(2049, 0);
    // 2049 bytes of data are refused.
    EXPECT_EQ(pavo_firmware_upgrade(priv(), 4, 2049, big.data(), nullptr, nullptr), CORA_STATUS_INVAL);
}

TEST_F(ManagementRequestTest, WiFiDirectRequestsPassTheirRecordsAndReadTheirAnswers) {
    answer(0x120000, 0x120003, CORA_ACT_SET);
    ASSERT_EQ(pavo_set_wfd_mode(priv(), 5, nullptr, nullptr), CORA_STATUS_SUCCESS);
    // The mode request is 1244 bytes, and the mode byte sits right behind the sub-command word.
    EXPECT_EQ(last().payload.size(), 1244u);
    EXPECT_EQ(last().payload[4], 5);

    // P2P element parameters: only the answer part (from 980 of the record on) comes back.
    Bytes answer_bytes(1240 - 980, 0);
    answer_bytes[0] = 3;
    answer_bytes[2] = 0x02;
    // The offset 4 + 980 places the answer at record offset 980, which is the only part copied
    // back.
    answer(0x120000, 0x120001, CORA_ACT_GET, answer_bytes, 4 + 980);
    std::vector<UCHAR> params(1240, 0x77);
    ASSERT_EQ(pavo_get_wfd_p2p_ie_params(priv(), params.data(), 1240, nullptr, nullptr), CORA_STATUS_SUCCESS);
    // Byte 979 keeps its 0x77 fill, so the copy starts at 980. Byte 1239, the last, comes from the
    // answer's zeros, so the copy runs to the end of the record.
    EXPECT_EQ(params[979], 0x77);
    EXPECT_EQ(params[980], 3);
    EXPECT_EQ(params[982], 0x02);
    EXPECT_EQ(params[1239], 0);

    // Group-owner parameters: the element behind the answer fields, the allocation grown by its length.
    answer(0x120000, 0x120005, CORA_ACT_GET, {2, 1, 2, 3, 4, 5, 2, 9, 9, 9, 9, 9, 149});
    const UCHAR ie[] = {221, 4, 0x50, 0x6F, 0x9A, 0x09};
    UCHAR device[6] = {}, bssid[6] = {}, channel = 0;
    ASSERT_EQ(pavo_get_go_op_params(priv(), ie, sizeof ie, device, bssid, &channel), CORA_STATUS_SUCCESS);
    // The element's 6 bytes are appended to the 1244-byte record and are placed from payload
    // offset 16 on.
    EXPECT_EQ(last().payload.size(), 1244u + 6u);
    EXPECT_EQ(Bytes(last().payload.begin() + 16, last().payload.begin() + 22), Bytes(ie, ie + 6));
    EXPECT_EQ(device[5], 5);
    EXPECT_EQ(bssid[1], 9);
    EXPECT_EQ(channel, 149);
    // A null BSSID output is refused.
    EXPECT_EQ(pavo_get_go_op_params(priv(), ie, sizeof ie, device, nullptr, &channel), CORA_STATUS_INVAL);
}

TEST_F(ManagementRequestTest, StatusRecordsAreCopiedOnlyIntoOutputsThatHoldThem) {
    struct Case {
        const char* what;
        ULONG sub;
        ULONG size;
        cora_status (*get)(pavo_priv*, void*, ULONG, pavo_ioctl_completion, PVOID);
    };
    const Case cases[] = {
        {"802.11 statistics", 0x20000D, 368, pavo_get_dot11_statistics},
        {"EAPOL statistics", 0x20000E, 40, pavo_get_eapol_statistics},
        {"link statistics", 0x20000F, 60, pavo_get_link_statistics},
        {"boot status", 0x200013, 272, pavo_get_device_boot_status},
    };
    for (const Case& c : cases) {
        Bytes record(c.size);
        // Filling each record with 1, 2, 3 and so on (wrapping past 255) makes a shifted or
        // partial copy show up.
        for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<UCHAR>(i + 1);
        answer(0x200000, c.sub, CORA_ACT_GET, record, 8);
        std::vector<UCHAR> out(c.size + 4, 0xEE);
        const size_t seen = core.seen().size();
        // Output room one byte short of the record is refused, and no request is issued.
        EXPECT_EQ(c.get(priv(), out.data(), c.size - 1, nullptr, nullptr), CORA_STATUS_INVAL) << c.what;
        EXPECT_EQ(core.seen().size(), seen) << c.what;
        ASSERT_EQ(c.get(priv(), out.data(), c.size, nullptr, nullptr), CORA_STATUS_SUCCESS) << c.what;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + c.size), record) << c.what;
        // The byte just past the record keeps its 0xEE fill.
        EXPECT_EQ(out[c.size], 0xEE) << c.what;
        // A null output with zero room is accepted with success.
        EXPECT_EQ(c.get(priv(), nullptr, 0, nullptr, nullptr), CORA_STATUS_SUCCESS) << c.what;
    }

    // Timeslice statistics: the fixed part and as many 16-byte entries as the output holds; the copy's count says so.
    Bytes timeslices(24 + 3 * 16, 0x11);
    timeslices[20] = 3;
    timeslices[21] = 0;
    answer(0x200000, 0x200010, CORA_ACT_GET, timeslices, 8);
    std::vector<UCHAR> out(24 + 2 * 16 + 1, 0xEE);
    // 57 bytes hold the 24-byte fixed part and two whole entries, with one byte to spare, so two
    // of the three entries are copied.
    ASSERT_EQ(pavo_get_timeslice_statistics(priv(), out.data(), 24 + 2 * 16 + 1, nullptr, nullptr), CORA_STATUS_SUCCESS);
    EXPECT_EQ(out[20], 2);
    EXPECT_EQ(out[24 + 2 * 16 - 1], 0x11);
    // The spare byte stays at 0xEE: no part of a third entry is copied.
    EXPECT_EQ(out[24 + 2 * 16], 0xEE);

    // Authorised devices: a count above 32 in the answer is cut to 32 and to the output.
    Bytes devices(2 + 6 * 40, 0x22);
    devices[0] = 40;
    devices[1] = 0;
    answer(0x200000, 0x200012, CORA_ACT_GET, devices, 8);
    std::vector<UCHAR> list(2 + 6 * 2, 0);
    ASSERT_EQ(pavo_get_authorized_device_list(priv(), list.data(), static_cast<ULONG>(list.size()), nullptr, nullptr),
              CORA_STATUS_SUCCESS);
    // The 14-byte output holds 2 + 6 × 2 bytes, so the count is rewritten to 2. Byte 13 is the
    // last byte of the second device.
    EXPECT_EQ(list[0], 2);
    EXPECT_EQ(list[13], 0x22);
}

TEST_F(ManagementRequestTest, AuthorisedDeviceListsAreBoundedBeforeTheyAreSent) {
    answer(0x200000, 0x200012, CORA_ACT_SET);
    Bytes two = {2, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2};
    ASSERT_EQ(pavo_set_authorized_device_list(priv(), two.data(), static_cast<ULONG>(two.size()), nullptr),
              CORA_STATUS_SUCCESS);
    // The list's 14 bytes are sent unchanged from payload offset 8.
    EXPECT_EQ(Bytes(last().payload.begin() + 8, last().payload.begin() + 22), two);
    EXPECT_EQ(pavo_set_authorized_device_list(priv(), two.data(), 13, nullptr), CORA_STATUS_INVAL);  // count past it
    // 33 devices are refused even when the buffer holds all of them, one past the 32 the get also
    // caps at.
    Bytes many(2 + 6 * 33, 0);
    many[0] = 33;
    EXPECT_EQ(pavo_set_authorized_device_list(priv(), many.data(), static_cast<ULONG>(many.size()), nullptr),
              CORA_STATUS_INVAL);
}

TEST_F(ManagementRequestTest, SubscriptionActionsAndEmptyBitmapsAreRefusedAfterAllocation) {
    answer(0x200000, 0x200019, CORA_ACT_GET);
    answer(0x200000, 0x200019, CORA_ACT_SET);
    struct Case {
        ULONG action;
        USHORT events;
        cora_status status;
        ULONG issued_action;  // 0: nothing issued
    };
    // Action 0 issues a GET and action 1 a SET. Action 2 needs a nonzero event bitmap and then
    // issues a SET. Actions 3 and 4 are refused whatever the bitmap.
    const Case cases[] = {{0, 0, CORA_STATUS_SUCCESS, CORA_ACT_GET}, {1, 0, CORA_STATUS_SUCCESS, CORA_ACT_SET},
                          {2, 0, CORA_STATUS_INVAL, 0},                 {3, 0, CORA_STATUS_INVAL, 0},
                          {2, 0x0001, CORA_STATUS_SUCCESS, CORA_ACT_SET}, {4, 0x0001, CORA_STATUS_INVAL, 0}};
    for (const Case& c : cases) {
        const size_t before = core.seen().size();
        pavo_subscribe_event_record record{c.action, c.events, 70, 1, {}};
        EXPECT_EQ(pavo_subscribe_event(priv(), &record, nullptr, nullptr), c.status) << c.action;
        // A refused case must issue no request at all.
        if (c.issued_action == 0) {
            EXPECT_EQ(core.seen().size(), before) << c.action;
            continue;
        }
        ASSERT_EQ(core.seen().size(), before + 1) << c.action;
        EXPECT_EQ(last().action, c.issued_action);
        // The caller's action goes out as a word at offset 8, the low byte of the events at 12,
        // and the third record field at 14.
        EXPECT_EQ(read_le32(last().payload, 8), c.action);
        EXPECT_EQ(last().payload[12], static_cast<UCHAR>(c.events));
        EXPECT_EQ(last().payload[14], 70);
    }
}

TEST_F(ManagementRequestTest, WakeFiltersCopyTheirLengthPlusFourAtMost276) {
    answer(0x200000, 0x200021, CORA_ACT_SET);
    answer(0x200000, 0x200022, CORA_ACT_SET);
    std::vector<UCHAR> filter(400, 0x33);
    filter[0] = 0x01;
    filter[1] = 0x00;
    // The filter's 16-bit length field at bytes 2-3 claims 300.
    filter[2] = static_cast<UCHAR>(300);
    filter[3] = static_cast<UCHAR>(300 >> 8);
    ASSERT_EQ(pavo_set_wol_pattern(priv(), CORA_ACT_SET, filter.data(), 400, nullptr, nullptr), CORA_STATUS_SUCCESS);
    const Bytes& p = last().payload;
    // The copied length is the field plus 4, capped at 276: min(300 + 4, 276) = 276. It is written
    // at payload offset 8, with the filter starting at offset 10.
    EXPECT_EQ(p[8] | (p[9] << 8), 276);
    EXPECT_EQ(p[10 + 275], 0x33);
    // Nothing past the 276 copied bytes is sent.
    EXPECT_EQ(p[10 + 276], 0);
    filter[2] = 8;
    filter[3] = 0;
    ASSERT_EQ(pavo_remove_wol_pattern(priv(), filter.data(), 400, nullptr, nullptr), CORA_STATUS_SUCCESS);
    EXPECT_EQ(last().sub_command, 0x200022u);
    // With the field set to 8, the copy is 8 + 4 = 12 bytes.
    EXPECT_EQ(last().payload[8], 12);
    EXPECT_EQ(last().payload[10 + 12], 0);
    // A filter whose length field runs past what the caller handed over is cut to what it has.
    ASSERT_EQ(pavo_set_wol_pattern(priv(), CORA_ACT_SET, filter.data(), 10, nullptr, nullptr), CORA_STATUS_SUCCESS);
    // The field asks for 12 but the caller handed over only 10, so 10 are copied.
    EXPECT_EQ(last().payload[8], 10);
}

TEST_F(ManagementRequestTest, RekeyDataGoesOutWholeAndTheOffloadGetAndDeleteCarryNothing) {
    answer(0x200000, 0x20001C, CORA_ACT_SET);
    answer(0x200000, 0x20001E, CORA_ACT_SET);
    core.script(0x200000, 0x20001D, CORA_ACT_GET, Script{Answer::pend});
    UCHAR rekey[PAVO_REKEY_DATA_SIZE];
    for (ULONG i = 0; i < PAVO_REKEY_DATA_SIZE; ++i) rekey[i] = static_cast<UCHAR>(0x80 + i);
    ASSERT_EQ(pavo_set_rsn_rekey_offload(priv(), rekey, nullptr), CORA_STATUS_SUCCESS);
    // All 40 rekey bytes go out from payload offset 8.
    EXPECT_EQ(Bytes(last().payload.begin() + 8, last().payload.begin() + 48), Bytes(rekey, rekey + 40));
    ASSERT_EQ(pavo_set_proto_offload_params(priv(), 9, nullptr), CORA_STATUS_SUCCESS);
    // The offload id of 9 is not sent, and the word stays 0.
    EXPECT_EQ(read_le32(last().payload, 8), 0u);  // the offload id is not sent
    UCHAR out[PAVO_REKEY_DATA_SIZE] = {};
    ASSERT_EQ(pavo_get_proto_offload_params(priv(), out, count_call), CORA_STATUS_PENDING);
    std::vector<UCHAR> answer_bytes(40, 0);
    // The answer is placed at offset 8, so its byte 32 is at payload offset 40. That becomes the
    // adapter's replay counter once the pended get completes.
    answer_bytes[32] = 0x44;  // the replay counter's low word lands at payload offset 40
    core.complete_next(0, answer_bytes, 8);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(adapter.get()->replay_counter, 0x44u);
}

TEST_F(ManagementRequestTest, SavedElementsAreTheBodyAfterItsTwelveFixedBytes) {
    bss_descriptor entry{};
    ULONG size = 99;
    // An entry with no beacon buffer gives -1, while a null entry is refused outright.
    EXPECT_EQ(pavo_get_saved_ies_size(&entry, &size), -1);
    EXPECT_EQ(pavo_get_saved_ies_size(nullptr, &size), CORA_STATUS_INVAL);
    UCHAR body[20] = {};
    for (UCHAR i = 0; i < 20; ++i) body[i] = i;
    entry.pbeacon_buf = body;
    entry.beacon_buf_size = 11;
    // A buffer shorter than the 12 fixed bytes gives -1.
    EXPECT_EQ(pavo_get_saved_ies_size(&entry, &size), -1);
    entry.beacon_buf_size = 12;
    ASSERT_EQ(pavo_get_saved_ies_size(&entry, &size), 0);
    // Exactly 12 bytes means an empty body, of size 0.
    EXPECT_EQ(size, 0u);
    UCHAR out[8];
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(pavo_copy_saved_ies(&entry, out, &size), 0);
    // Copying an empty body writes nothing.
    EXPECT_EQ(out[0], 0xEE);
    entry.beacon_buf_size = 20;
    ASSERT_EQ(pavo_copy_saved_ies(&entry, out, &size), 0);
    EXPECT_EQ(size, 8u);
    // A 20-byte buffer has an 8-byte body, the bytes at 12 through 19.
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{12, 13, 14, 15, 16, 17, 18, 19}));
}

// The power-save adjustment: the QoS byte and sleep period from the registry's protocol and the MIB's flag.
class AdjustPsTest : public ManagementRequestTest {
protected:
    // The QoS requests are answered at once, while the sleep-period (0x90005) and power-save
    // (0x90001) requests are pended so that each run can see what was issued before anything
    // completes.
    AdjustPsTest() {
        fake_core::script_dual_band_device(core);
        ppavo = adapter.get();
        ppavo->reg.sleep_period = 30;
        EXPECT_EQ(pavo_mib_open(ppavo), CORA_STATUS_SUCCESS);
        answer(0xA0000, 0xA0001, CORA_ACT_SET);
        answer(0xA0000, 0xA0002, CORA_ACT_SET);
        core.script(0x90000, 0x90005, CORA_ACT_SET, Script{Answer::pend});
        core.script(0x90000, 0x90001, CORA_ACT_SET, Script{Answer::pend});
    }
    // Pended requests are completed before the MIB closes, and all of this happens before the base
    // destructor checks the ledger.
    ~AdjustPsTest() override {
        while (core.pending() != 0) core.complete_next(0);
        pavo_mib_close(ppavo);
    }
    // The QoS byte, the sleep period (or -1 when none was sent) and the power-save word of one run.
    struct Sent {
        // -1 marks a request that was not sent in the run.
        int qos = -1;
        long period = -1;
        long ps = -1;
    };
    // The loop sees only requests issued before any pended one completes, and the trailing drain
    // frees them before the next run.
    Sent run(ULONG proto, UCHAR automatic, cora_status* status) {
        ppavo->reg.ps_proto = proto;
        EXPECT_EQ(MIB::set_dot11_auto_power_mgmt_enabled(ppavo, automatic, adapter.priv()->ndis_port),
                  CORA_STATUS_SUCCESS);
        const size_t before = core.seen().size();
        *status = pavo_adjust_ps_config(adapter.priv(), nullptr, nullptr);
        Sent sent;
        for (size_t i = before; i < core.seen().size(); ++i) {
            const auto& seen = core.seen()[i];
            if (seen.sub_command == 0xA0002) sent.qos = seen.payload[4];
            if (seen.sub_command == 0x90005) sent.period = static_cast<long>(read_le32(seen.payload, 4));
            if (seen.sub_command == 0x90001) sent.ps = static_cast<long>(read_le32(seen.payload, 4));
        }
        while (core.pending() != 0) core.complete_next(0);
        return sent;
    }
    pavo_adapter* ppavo = nullptr;
};

TEST_F(AdjustPsTest, EachProtocolSendsItsQosAndPeriod) {
    struct Case {
        ULONG proto;
        UCHAR automatic;
        int qos;
        long period;
        long ps;
    };
    // Protocols 0 and 7 send a QoS byte of 0 and no period. Protocol 1 sends the registry's period
    // of 30 only in automatic mode. Protocol 2 changes the QoS byte only in automatic mode.
    // Protocol 3 does both in automatic mode and sends its own QoS byte in manual mode. The
    // power-save word always follows the MIB flag.
    const Case cases[] = {
        {0, 1, 0x00, -1, 1}, {0, 0, 0x00, -1, 0}, {1, 1, 0x00, 30, 1}, {1, 0, 0x00, -1, 0},
        {2, 1, 0x2F, -1, 1}, {2, 0, 0x00, -1, 0}, {3, 1, 0x2F, 30, 1}, {3, 0, 0x0F, -1, 0},
        {7, 1, 0x00, -1, 1},
    };
    for (const Case& c : cases) {
        cora_status status = CORA_STATUS_FAILURE;
        const Sent sent = run(c.proto, c.automatic, &status);
        EXPECT_EQ(status, CORA_STATUS_PENDING) << c.proto << "/" << int(c.automatic);
        EXPECT_EQ(sent.qos, c.qos) << c.proto << "/" << int(c.automatic);
        EXPECT_EQ(sent.period, c.period) << c.proto << "/" << int(c.automatic);
        EXPECT_EQ(sent.ps, c.ps) << c.proto << "/" << int(c.automatic);
    }
    // A sleep period the core takes at once still goes on to power save.
    answer(0x90000, 0x90005, CORA_ACT_SET);
    {
        cora_status status = CORA_STATUS_FAILURE;
        const Sent sent = run(1, 1, &status);
        EXPECT_EQ(sent.period, 30);
        EXPECT_EQ(sent.ps, 1);
        EXPECT_EQ(status, CORA_STATUS_PENDING);
    }
    // A QoS refusal ends the chain with its status.
    fail(0xA0000, 0xA0002, CORA_ACT_SET);
    cora_status status = CORA_STATUS_SUCCESS;
    const Sent sent = run(3, 1, &status);
    EXPECT_EQ(status, CORA_STATUS_FAILURE);
    EXPECT_EQ(sent.period, -1);
    EXPECT_EQ(sent.ps, -1);
}


// Each allocation of a request path failing once: the operation reports the failure, nothing is issued half-built,
// and nothing leaks (the fixture's destructor compares the ledger).
TEST_F(AdjustPsTest, EachAllocationFailingOnceFailsTheRequestCleanly) {
    // Each request path gets its own scripts: the scan's radio read answers 1 at once, and the
    // other requests either pend or answer at once.
    core.script(0x30000, 0x30001, CORA_ACT_GET, Script{Answer::now, CORA_STATUS_SUCCESS, 0, 4, fake_core::le32(1)});
    core.script(0x10000, 0x10003, CORA_ACT_SET, Script{Answer::pend});
    core.script(0xC0000, 0xC000B, CORA_ACT_SET, Script{Answer::pend});
    core.script(0x200000, 0x200010, CORA_ACT_GET, Script{Answer::now});
    core.script(0x200000, 0x200019, CORA_ACT_SET, Script{Answer::pend});
    core.script(0xE0000, 0xE0002, CORA_ACT_GET, Script{Answer::pend});
    core.script(0x120000, 0x120005, CORA_ACT_GET, Script{Answer::now});
    const pavo_scan_chan_entry ch1 = {1, 0, 1, 0};
    // These live outside the lambda because the pended EEPROM read writes them at its completion,
    // after the lambda has returned.
    static UCHAR eeprom[16];
    static ULONG eeprom_len;
    static UCHAR out[PAVO_TIMESLICE_FIXED_SIZE];
    constexpr cora_status kNoMem = CORA_STATUS_NOMEM;
    constexpr cora_status kPend = CORA_STATUS_PENDING;
    constexpr cora_status kDone = CORA_STATUS_SUCCESS;
    struct Case {
        const char* what;
        std::function<cora_status()> run;
        // For the scan, the first and second allocation failing give NOMEM, while the third
        // failing still pends. For the power-save adjustment, the first failing still pends, as
        // the case's comment says the WMM enable result is not checked.
        cora_status when_failing[3];  // the result with the first, second, third allocation failing
    };
    const Case cases[] = {
        // The radio read, then the scan request.
        {"scan", [&] { return pavo_request_scan(adapter.priv(), nullptr, 0, &ch1, 1, nullptr, 1, 0, count_call, nullptr); },
         {kNoMem, kNoMem, kPend}},
        // WMM enable (its result not checked), QoS, IEEE power save.
        {"power-save adjustment", [&] { return pavo_adjust_ps_config(adapter.priv(), count_call, nullptr); },
         {kPend, kNoMem, kNoMem}},
        {"20/40 report", [&] {
             const UCHAR ch[2] = {1, 6};
             return pavo_send_2040coex_report(adapter.priv(), ch, 2, 0, 0x10, 0, count_call, nullptr);
         }, {kNoMem, kPend, kPend}},
        {"timeslice statistics",
         [&] { return pavo_get_timeslice_statistics(adapter.priv(), out, sizeof out, nullptr, nullptr); },
         {kNoMem, kDone, kDone}},
        {"subscription", [&] {
             pavo_subscribe_event_record record{1, 1, 0, 0, {}};
             return pavo_subscribe_event(adapter.priv(), &record, count_call, nullptr);
         }, {kNoMem, kPend, kPend}},
        {"EEPROM", [&] {
             eeprom_len = sizeof eeprom;
             return pavo_read_eeprom(adapter.priv(), 0, &eeprom_len, eeprom, count_call, nullptr);
         }, {kNoMem, kPend, kPend}},
        {"group-owner parameters", [&] {
             const UCHAR ie[] = {221, 4, 0x50, 0x6F, 0x9A, 0x09};
             UCHAR a[6], b[6], ch = 0;
             return pavo_get_go_op_params(adapter.priv(), ie, sizeof ie, a, b, &ch);
         }, {kNoMem, kDone, kDone}},
    };
    for (const Case& c : cases) {
        for (std::uint64_t n = 1; n <= 3; ++n) {
            SCOPED_TRACE(std::string(c.what) + " allocation " + std::to_string(n));
            const size_t before = machine.ledger().count();
            // Only the nth allocation fails. The fault is cleared before the pended requests are
            // drained, so the completions allocate normally.
            machine.faults().fail_nth_allocation(n);
            const cora_status status = c.run();
            machine.faults().clear();
            while (core.pending() != 0) core.complete_next(0);
            EXPECT_EQ(status, c.when_failing[n - 1]);
            EXPECT_EQ(machine.ledger().count(), before);
        }
    }
}

}  // namespace request_api_management_test
