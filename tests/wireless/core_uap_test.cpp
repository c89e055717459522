// Micro-AP core: requests and the host commands they send, BSS configuration TLVs both ways, events and the
// station list, and the receive, bridge and transmit descriptor paths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/cora_internal.h"
#include "core/wlan_uap.h"
#include "core_fake_os.h"
#include "core_rx_fixture.h"
#include "core_sim.h"

namespace core_uap_test {

using namespace core_test;

// Tests of the micro-AP role of the core. Each test either issues ioctl requests, delivers
// firmware events, or feeds receive and transmit buffers to a micro-AP interface running against a
// scripted fake firmware. It then checks the command bytes the firmware got, the completions and
// events the fake OS recorded, and the station list. UapCore starts the interface in SetUp and
// advances the simulated clock after each request or event, so queued commands reach the firmware
// and their responses come back. UapConfig adds helpers for configuration-set commands and their
// TLVs. UapRx calls the receive, bridge and transmit-descriptor functions directly. Tests clear
// the shared recorded lists they compare before each case.
constexpr ULONG kSet = CORA_ACT_SET;
constexpr ULONG kGet = CORA_ACT_GET;
// Locally administered station addresses (first byte 0x02), used in event bodies, key records and
// frames; the last byte tells them apart in expected bytes.
const Mac kStaA = {0x02, 0x00, 0x00, 0x00, 0x00, 0xA1};
const Mac kStaB = {0x02, 0x00, 0x00, 0x00, 0x00, 0xB2};

// A micro-AP interface started through its start-up chain on the scripted firmware.
class UapCore : public CoreFixture {
protected:
    // Fake firmware bound to the simulated machine and OS: received keeps every command it got, in
    // order, and script holds per-command-code overrides of the result word or of the response
    // contents.
    FakeFirmware firmware{machine, os};

    void SetUp() override {
        // One interface of micro-AP type; the lambda sets registration fields before the core is
        // registered.
        register_core({row(CORA_BSS_TYPE_UAP, 0, 0)}, [](cora_registration& reg) {
            reg.ps_mode_setting = 2;
            reg.cfg_11d_setting = 0;
            reg.auto_deep_sleep_mode = 2;
        });
        // Firmware start-up is asynchronous: it returns pending and reports through
        // os.init_complete once the simulated start-up commands have been answered, which is why
        // the clock is run for 2000 ms and exactly one success is required.
        ASSERT_EQ(cora_init_fw(adapter), CORA_STATUS_PENDING);
        run(2000);
        ASSERT_EQ(os.init_complete, std::vector<cora_status>{CORA_STATUS_SUCCESS});
        // Start-up traffic is dropped so that sent(), raised() and the line checks in tests see
        // only what the test itself caused.
        os.events.clear();
        os.lines.clear();
        firmware.received.clear();
    }
    void TearDown() override {
        // Any assertion the core raised through the fake OS during the test fails it, even if
        // every expectation held.
        EXPECT_EQ(os.asserts, 0u);
        CoreFixture::TearDown();
    }
    // Kicks the fake OS so it processes pending work, then advances the simulated clock by ms
    // milliseconds (50 by default), converted to nanoseconds with kNsPerMs.
    void run(std::uint64_t ms = 50) {
        os.kick();
        machine.advance(ms * host::kNsPerMs);
    }
    // The single interface registered in SetUp.
    cora_private* uap() { return adapter->priv[0]; }
    // Returns what cora_ioctl answered synchronously (pending, success or a failure) and only then
    // runs the clock, so a test sees both the immediate status and the effect of any queued
    // command.
    cora_status issue(Req& r) {
        const cora_status s = cora_ioctl(adapter, &r.req);
        run();
        return s;
    }
    // Copies of the received commands whose first 16-bit word, the command code, equals code, in
    // the order the firmware got them; tests use .at() on the result so a missing command fails
    // instead of reading out of range.
    std::vector<Bytes> sent(USHORT code) const {
        std::vector<Bytes> out;
        for (const Bytes& c : firmware.received)
            if (get16(c, 0) == code) out.push_back(c);
        return out;
    }
    // Matches completions by the address of the request structure, so the Req must stay alive
    // until checked and completions of other requests are not counted.
    size_t completions_of(const Req& r) const {
        size_t n = 0;
        for (const Completion& c : os.completions) n += c.request == &r.req ? 1 : 0;
        return n;
    }
    // A firmware event on the micro-AP interface: event word (bss type 1), then the body.
    void event(USHORT id, const Bytes& body) {
        // Delivered on the command/event endpoint, the transfer must be accepted as pending; the
        // clock is then run so the core handles it before the test looks.
        ASSERT_EQ(os.deliver(event_transfer(id, 0, 1, body), CORA_USB_EP_CMD_EVENT), CORA_STATUS_PENDING);
        run();
    }
    std::vector<ULONG> raised() const {
        std::vector<ULONG> ids;
        for (const Event& e : os.events) ids.push_back(e.id);
        return ids;
    }
    // A copy of v from index from to its end; from must not exceed v.size().
    static Bytes tail(const Bytes& v, size_t from) { return Bytes(v.begin() + static_cast<long>(from), v.end()); }
};

// Body of a station event: u16, the station address, then TLVs.
Bytes sta_event_body(const Mac& sta, const Bytes& tlvs = {}) {
    // Eight bytes: a 16-bit word at 0 (left zero here, set to a reason by the deauthentication
    // test), then the six address bytes at 2..7; e.g. sta_event_body(kStaA) is 00 00 02 00 00 00
    // 00 A1.
    Bytes b(8, 0);
    put_mac(b, 2, sta);
    b.insert(b.end(), tlvs.begin(), tlvs.end());
    return b;
}
// a is taken by value, so the caller's vector is left unchanged.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Four-byte header of type and value length as 16-bit words, then the value; e.g. tlv(0x0136,
// {0x01}) gives 36 01 01 00 01. The length is cast to 16 bits.
Bytes tlv(USHORT type, const Bytes& value) {
    Bytes t(4, 0);
    put16(t, 0, type);
    put16(t, 2, static_cast<USHORT>(value.size()));
    t.insert(t.end(), value.begin(), value.end());
    return t;
}
// A (re)association request as the firmware carries it: frame control, then the body's fixed fields, then elements.
Bytes assoc_request(UCHAR fc0, size_t fixed, const Bytes& elements) {
    // fc0 is the first frame-control byte and the second is zero; the fixed fields are filled with
    // 0x11 so elements start at 2 + fixed, e.g. at 6 for an association request (4 fixed bytes)
    // and at 12 for a reassociation request (10).
    Bytes f = {fc0, 0x00};
    f.resize(2 + fixed, 0x11);
    f.insert(f.end(), elements.begin(), elements.end());
    return f;
}

// For every case exactly one command must reach the firmware, match the expected bytes outside the
// sequence and result words, and be followed by exactly one completion of that request.
TEST_F(UapCore, EachRequestQueuesItsHostCommandAndCompletesOnce) {
    struct Case {
        const char* name;
        ULONG group;
        ULONG sub;
        ULONG action;
        Bytes record;  // behind the sub-command id
        Bytes command;  // the command as the firmware receives it, from its code
    };
    // Expected commands start with code and size; e.g. deauthenticate is 16 bytes: the 8-byte
    // header, four zero bytes, the station address and the reason word 3, while BSS start is the
    // bare 8-byte header. Only the code is compared for the DTIM power mode, which is checked
    // further below.
    const Case cases[] = {
        {"BSS start", 0x20000, 0x20001, kSet, {}, {0xb1, 0x00, 0x08, 0x00}},
        {"BSS stop", 0x20000, 0x20002, kSet, {}, {0xb2, 0x00, 0x08, 0x00}},
        {"BSS reset", 0x20000, 0x2000E, kSet, {}, {0xaf, 0x00, 0x08, 0x00}},
        {"station list", 0x50000, 0x50008, kGet, {}, {0xb3, 0x00, 0x08, 0x00}},
        {"deauthenticate", 0x20000, 0x2000D, kSet, {0x02, 0, 0, 0, 0, 0xA1, 0x03, 0x00},
         {0xb5, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0xA1, 0x03, 0x00}},
        {"MIC error report", 0x60000, 0x60007, kSet, {0x02, 0, 0, 0, 0, 0xB2},
         {0xee, 0x00, 0x0e, 0x00, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0xB2}},
        {"configuration get", 0x20000, 0x2000C, kGet, {}, {0xb0, 0x00, 0x0a, 0x00, 0, 0, 0, 0, 0x00, 0x00}},
        {"power mode DTIM", 0x90000, 0x90008, kSet, {0, 0, 1, 0}, {0xe4, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        firmware.received.clear();
        // The payload is large enough for any record in the table; the record is copied behind the
        // 4-byte sub-command id.
        Req r(c.group, c.sub, c.action, 4 + sizeof(uap_bss_param));
        std::copy(c.record.begin(), c.record.end(), r.payload.begin() + 4);
        os.completions.clear();
        ASSERT_EQ(issue(r), CORA_STATUS_PENDING);
        // Twenty more milliseconds on top of issue()'s 50 so the response is handled and the
        // completion reported.
        run(20);
        ASSERT_EQ(firmware.received.size(), 1u);
        const Bytes& cmd = firmware.received[0];
        ASSERT_GE(cmd.size(), c.command.size());
        for (size_t i = 0; i < c.command.size(); ++i)
            if (i < 4 || i >= 8) {  // the sequence and result words are not compared
                EXPECT_EQ(cmd[i], c.command[i]) << "byte " << i;
            }
        EXPECT_EQ(completions_of(r), 1u);
    }
    // The DTIM power mode: enable with the micro-AP DTIM bitmap.
    const Bytes ps = sent(0x00e4).at(0);
    EXPECT_EQ(get16(ps, 8), 0x00ff);
    EXPECT_EQ(get16(ps, 10), 0x0200);
}

// Every case must be refused inside cora_ioctl: the immediate status, the error word and
// bytes_needed are checked, no command reaches the firmware and no completion follows, since the
// request never went pending. Short buffers report the size needed, e.g. 12 for deauthenticate:
// the 4-byte id, the 6-byte address and a 2-byte reason.
TEST_F(UapCore, RequestsTheRoleDoesNotAnswerFailAtOnceWithTheirErrorWord) {
    struct Case {
        const char* name;
        ULONG group;
        ULONG sub;
        ULONG action;
        size_t size;
        cora_status result;
        ULONG status_word;
        ULONG needed;
    };
    const Case cases[] = {
        {"scan group", 0x10000, 0x10001, kSet, 1024, CORA_STATUS_FAILURE, 0x8000000B, 0},
        {"adapter busy", 0x50007, 0x50007, kGet, 8, CORA_STATUS_FAILURE, 0x8000000B, 0},
        {"BSS sub-command not listed", 0x20000, 0x20008, kGet, 135216, CORA_STATUS_FAILURE, 0x8000000B, 0},
        {"information sub-command not listed", 0x50000, 0x50002, kGet, 4548, CORA_STATUS_FAILURE, 0x8000000B, 0},
        {"encryption key read", 0x60000, 0x60004, kGet, 84, CORA_STATUS_FAILURE, 0x8000000B, 0},
        {"deep sleep of 31 bytes", 0x90000, 0x90004, kSet, 31, CORA_STATUS_RESOURCE, 0x8000000E, 32},
        {"deauthenticate without its reason", 0x20000, 0x2000D, kSet, 11, CORA_STATUS_RESOURCE, 0x8000000E, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        firmware.received.clear();
        Req r(c.group, c.sub, c.action, c.size);
        EXPECT_EQ(issue(r), c.result);
        EXPECT_EQ(r.req.status_word, c.status_word);
        EXPECT_EQ(r.req.bytes_needed, c.needed);
        EXPECT_TRUE(firmware.received.empty());
        EXPECT_EQ(completions_of(r), 0u);
    }
}

TEST_F(UapCore, FirmwareAndBssInformationAreAnsweredAtOnce) {
    // State set straight on the adapter and the interface; both requests below are answered from
    // it with success and without any firmware command.
    adapter->fw_release_number = 0x0E0A0003;
    adapter->hw_dev_mcs_support = 0x11;
    const UCHAR own[6] = {0x02, 0x50, 0x43, 0x21, 0x00, 0x07};
    std::memcpy(uap()->curr_addr, own, 6);
    uap()->role.media_connected = 1;
    adapter->hs_configured = 1;

    Req fw(0x50000, 0x50003, kGet, 4548);
    EXPECT_EQ(issue(fw), CORA_STATUS_SUCCESS);
    // Sixteen bytes in all: release number at 4, own address at 8..13 and the MCS support byte at
    // 14.
    EXPECT_EQ(fw.req.bytes_done, 16u);
    EXPECT_EQ(fw.get_u32(4), 0x0E0A0003u);
    EXPECT_EQ(Bytes(fw.payload.begin() + 8, fw.payload.begin() + 14), Bytes(own, own + 6));
    EXPECT_EQ(fw.payload[14], 0x11);

    Req info(0x50000, 0x50005, kGet, 4548);
    EXPECT_EQ(issue(info), CORA_STATUS_SUCCESS);
    // 148 bytes; the connected flag at 68, host-sleep configured at 96 and the own address at
    // 104..109.
    EXPECT_EQ(info.req.bytes_done, 148u);
    EXPECT_EQ(info.get_u32(68), 1u);   // connected
    EXPECT_EQ(info.get_u32(96), 1u);   // host sleep configured
    EXPECT_EQ(Bytes(info.payload.begin() + 104, info.payload.begin() + 110), Bytes(own, own + 6));
    EXPECT_TRUE(firmware.received.empty());
}

// A set stores the address in curr_addr before any command is answered, then sends a configuration
// command; a refusing result is reported in the completion but the stored address is not rolled
// back. A get sends the same TLV with action 0 and a zeroed address.
TEST_F(UapCore, MacAddressSetIsStoredAtOnceAndSentGetAsksTheFirmware) {
    Req set(0x20000, 0x20006, kSet, 135216);
    const Bytes mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::copy(mac.begin(), mac.end(), set.payload.begin() + 4);
    firmware.script[0x00b0].result = 2;  // the firmware refuses: the address stays stored
    // cora_ioctl is called directly, not through issue(), so curr_addr can be checked before the
    // clock runs.
    EXPECT_EQ(cora_ioctl(adapter, &set.req), CORA_STATUS_PENDING);
    EXPECT_EQ(Bytes(uap()->curr_addr, uap()->curr_addr + 6), mac);
    run();
    const Bytes cmd = sent(0x00b0).at(0);
    // From offset 8: action word 1 (set), then TLV type 0x012b, length 6 and the address.
    EXPECT_EQ(tail(cmd, 8), (Bytes{0x01, 0x00, 0x2b, 0x01, 0x06, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    ASSERT_EQ(completions_of(set), 1u);
    EXPECT_EQ(os.completions.back().status_word, 2u);
    EXPECT_EQ(Bytes(uap()->curr_addr, uap()->curr_addr + 6), mac);

    // Clearing the script makes the following get answered with the default result.
    firmware.script.clear();
    Req get(0x20000, 0x20006, kGet, 135216);
    EXPECT_EQ(issue(get), CORA_STATUS_PENDING);
    // at(1): received was not cleared, so the set's command is still first.
    EXPECT_EQ(tail(sent(0x00b0).at(1), 8), (Bytes{0x00, 0x00, 0x2b, 0x01, 0x06, 0x00, 0, 0, 0, 0, 0, 0}));
}

TEST_F(UapCore, PowerModeOffQueuesTheDisableThenAPlainRead) {
    Req r(0x90000, 0x90008, kSet, 32);
    // Offset 6 of the payload is zeroed, which the test name calls power mode off; it leads to two
    // power-mode commands.
    r.u16(6, 0);
    EXPECT_EQ(issue(r), CORA_STATUS_PENDING);
    run(20);
    const std::vector<Bytes> ps = sent(0x00e4);
    ASSERT_EQ(ps.size(), 2u);
    // First command: the two words after the header are 0x00fe and 0x0300; the second command has
    // both zero, the plain read.
    EXPECT_EQ(get16(ps[0], 8), 0x00fe);
    EXPECT_EQ(get16(ps[0], 10), 0x0300);
    EXPECT_EQ(get16(ps[1], 8), 0x0000);
    EXPECT_EQ(get16(ps[1], 10), 0x0000);
    EXPECT_EQ(completions_of(r), 1u);

    Req ds(0x90000, 0x90004, kGet, 32);
    // The deep-sleep get is answered at once from this adapter flag, written as a 16-bit word at
    // offset 4.
    adapter->auto_deep_sleep_enabled = 1;
    EXPECT_EQ(issue(ds), CORA_STATUS_SUCCESS);
    EXPECT_EQ(ds.get_u16(4), 1u);
}

// The key record behind the sub-command id: remove, index, (unused), length, key, station, WAPI flag.
Req key_request(ULONG remove, ULONG index, const Bytes& key, const Mac& sta, ULONG wapi) {
    // Layout behind the sub-command id: remove flag at 4, index at 8, key length at 16, key bytes
    // from 20 (room up to 52), station address at 52 and the WAPI flag at 60, in an 84-byte
    // payload.
    Req r(0x60000, 0x60004, kSet, 84);
    r.u32(4, remove).u32(8, index).u32(16, static_cast<ULONG>(key.size()));
    std::copy(key.begin(), key.end(), r.payload.begin() + 20);
    put_mac(r.payload, 52, sta);
    r.u32(60, wapi);
    return r;
}

// For a 16-byte key the command is 46 bytes: header 8, action word 1 at 8, then from 10 a key TLV
// of type 0x0100 and length 22 (key type 2, info word, key length 16, key) and a 0x0120 station
// TLV of length 6. Only the info word differs between pairwise, group and removal.
TEST_F(UapCore, KeyMaterialCarriesTypeInfoAndStationOfEachKey) {
    const Mac group = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const Bytes aes = filled(16, 0x40);
    struct Case {
        const char* name;
        ULONG remove;
        ULONG index;
        Mac sta;
        USHORT info;
    };
    const Case cases[] = {
        {"pairwise AES, index 1", 0, 1, kStaA, 0x4006},
        {"group AES, index 1", 0, 1, group, 0x4005},
        {"pairwise AES removed", 5, 0, kStaA, 0x0002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        firmware.received.clear();
        Req r = key_request(c.remove, c.index, aes, c.sta, 0);
        EXPECT_EQ(issue(r), CORA_STATUS_PENDING);
        const Bytes cmd = sent(0x005e).at(0);
        EXPECT_EQ(get16(cmd, 2), 46u);
        EXPECT_EQ(get16(cmd, 8), 1u);
        Bytes expect = {0x00, 0x01, 0x16, 0x00, 0x02, 0x00, static_cast<UCHAR>(c.info), static_cast<UCHAR>(c.info >> 8),
                        0x10, 0x00};
        expect.insert(expect.end(), aes.begin(), aes.end());
        expect.insert(expect.end(), {0x20, 0x01, 0x06, 0x00});
        expect.insert(expect.end(), c.sta.begin(), c.sta.end());
        EXPECT_EQ(Bytes(cmd.begin() + 10, cmd.begin() + 46), expect);
    }
    // TKIP: 32 bytes, key type 1.
    firmware.received.clear();
    // A 32-byte key: the command grows by 16 bytes to 62, the key TLV's length to 38, and key type
    // 1 appears at offset 14.
    Req tkip = key_request(0, 0, filled(32, 1), kStaA, 0);
    EXPECT_EQ(issue(tkip), CORA_STATUS_PENDING);
    const Bytes t = sent(0x005e).at(0);
    EXPECT_EQ(get16(t, 2), 62u);
    EXPECT_EQ(get16(t, 14), 1u);
    EXPECT_EQ(get16(t, 12), 38u);
}

TEST_F(UapCore, AKeyOfAnotherLengthIsRefusedAloneAndLeavesOtherRequestsQueued) {
    // A 20-byte key is refused inside cora_ioctl; the station-list request issued after it must
    // still be sent and completed with success, while no key command goes out.
    Req bad = key_request(0, 0, filled(20, 1), kStaA, 0);
    Req list(0x50000, 0x50008, kGet, 4548);
    EXPECT_NE(cora_ioctl(adapter, &bad.req), CORA_STATUS_PENDING);
    EXPECT_EQ(issue(list), CORA_STATUS_PENDING);
    run(20);
    EXPECT_TRUE(sent(0x005e).empty());
    ASSERT_EQ(completions_of(list), 1u);
    EXPECT_EQ(os.completions.back().status, CORA_STATUS_SUCCESS);
}

// The first WAPI key with the broadcast address sets wapi_group_key_set, and the next WAPI key
// then has its first-key byte cleared.
TEST_F(UapCore, AWapiGroupKeyIsMarkedAndTheNextWapiKeyIsNoLongerTheFirst) {
    const Mac group = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    Req first = key_request(0, 1, filled(32, 0x80), group, 1);
    EXPECT_EQ(issue(first), CORA_STATUS_PENDING);
    EXPECT_EQ(uap()->role.wapi_group_key_set, 1);
    Req second = key_request(0, 0, filled(32, 0x90), kStaA, 1);
    EXPECT_EQ(issue(second), CORA_STATUS_PENDING);
    const std::vector<Bytes> keys = sent(0x005e);
    ASSERT_EQ(keys.size(), 2u);
    // size 80; type 3, info 4|1, length 50, index 1, first-key byte 1; then the station TLV at 70
    EXPECT_EQ(get16(keys[0], 2), 80u);
    // From offset 10: TLV type 0x0100 and length 56, key type 3, info 5, key length 50, then index
    // 1 at 20 and the first-key byte at 21; 10 + 4 + 56 puts the station TLV at 70 and the command
    // ends at 80.
    EXPECT_EQ(tail(Bytes(keys[0].begin(), keys[0].begin() + 22), 10),
              (Bytes{0x00, 0x01, 0x38, 0x00, 0x03, 0x00, 0x05, 0x00, 0x32, 0x00, 0x01, 0x01}));
    EXPECT_EQ(Bytes(keys[0].begin() + 70, keys[0].begin() + 80),
              (Bytes{0x20, 0x01, 0x06, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
    EXPECT_EQ(keys[1][21], 0x00);
    // For the pairwise WAPI key the info word at 16 is 6 instead of 5.
    EXPECT_EQ(get16(keys[1], 16), 0x0006);
}

// The decision's status and station address are always sent; the frame is appended as a 0x0168 TLV
// only when frame_len is not zero, so the command is 16 bytes for 0 and 16 + 4 + 20 = 40 for a
// 20-byte frame.
TEST_F(UapCore, AssociationDecisionCarriesTheFrameBytesWhenThereAreAny) {
    const Bytes frame = filled(20, 0x30);
    for (USHORT len : {USHORT{0}, USHORT{20}}) {
        SCOPED_TRACE(len);
        firmware.received.clear();
        Req r(0x20000, 0x2000F, kSet, 135216);
        uap_assoc_decision d{};
        d.status_code = 1;
        std::memcpy(d.mac_addr, kStaB.data(), 6);
        // The record holds a pointer to frame, which stays alive for the whole loop while the core
        // reads through it.
        d.frame = frame.data();
        d.frame_len = len;
        std::memcpy(r.payload.data() + 4, &d, sizeof d);
        EXPECT_EQ(issue(r), CORA_STATUS_PENDING);
        const Bytes cmd = sent(0x0105).at(0);
        Bytes expect = {0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0xB2};
        if (len != 0) {
            expect.insert(expect.end(), {0x68, 0x01, 0x14, 0x00});
            expect.insert(expect.end(), frame.begin(), frame.end());
        }
        EXPECT_EQ(get16(cmd, 2), len == 0 ? 16u : 40u);
        EXPECT_EQ(tail(cmd, 8), expect);
    }
}

TEST_F(UapCore, StatisticsAskNineteenObjectsAndStoreOnlyThoseAnswered) {
    // The scripted response keeps its 10-byte header and appends four 8-byte TLVs (object id,
    // length 4, 32-bit value); 0x10 is one the command never asks for.
    firmware.script[0x0016].fill = [](Bytes& resp, const Bytes&) {
        resp.assign(resp.begin(), resp.begin() + 10);
        for (const auto& [oid, value] : std::vector<std::pair<USHORT, ULONG>>{{0x10, 5}, {0x0b, 7}, {0x1f, 8}, {0x1e, 9}}) {
            Bytes t(8, 0);
            put16(t, 0, oid);
            put16(t, 2, 4);
            put32(t, 4, value);
            resp.insert(resp.end(), t.begin(), t.end());
        }
        // The size word at 2 is rewritten to the new length so the core reads the appended TLVs.
        put16(resp, 2, static_cast<USHORT>(resp.size()));
    };
    Req r(0x50000, 0x50001, kGet, 4548);
    // The 19 result slots are filled with 0xEE so slots the response did not answer can be told
    // apart.
    for (size_t i = 4; i < 4 + 19 * 4; ++i) r.payload[i] = 0xEE;
    EXPECT_EQ(issue(r), CORA_STATUS_PENDING);
    run(20);
    const Bytes cmd = sent(0x0016).at(0);
    // 10 + 19 × 8 = 162 bytes: header, action word 0, then one 8-byte entry per object id in the
    // order listed below.
    EXPECT_EQ(cmd.size(), 162u);
    EXPECT_EQ(get16(cmd, 2), 162u);
    EXPECT_EQ(get16(cmd, 8), 0u);
    const USHORT oids[19] = {0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x1f, 0x12, 0x13, 0x14, 0x15,
                             0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e};
    for (size_t i = 0; i < 19; ++i) {
        EXPECT_EQ(get16(cmd, 10 + 8 * i), oids[i]) << i;
        EXPECT_EQ(get16(cmd, 12 + 8 * i), 4u);
    }
    ASSERT_EQ(completions_of(r), 1u);
    // Each answer lands at 4 + 4 × its id's position in the asked list, whatever its position in
    // the response: 0x0b is first, 0x1f sixth and 0x1e last.
    EXPECT_EQ(r.get_u32(4), 7u);           // 0x0b first
    EXPECT_EQ(r.get_u32(4 + 5 * 4), 8u);   // 0x1f sixth
    EXPECT_EQ(r.get_u32(4 + 18 * 4), 9u);  // 0x1e last
    EXPECT_EQ(r.get_u32(4 + 1 * 4), 0xEEEEEEEEu);  // not answered (0x10 is not asked)
}

TEST_F(UapCore, AnErrorResultWritesItIntoTheRequest) {
    // A non-zero result word from the firmware becomes the completion's status word, and the
    // status is not success.
    firmware.script[0x00b1].result = 3;
    Req r(0x20000, 0x20001, kSet, 135216);
    EXPECT_EQ(issue(r), CORA_STATUS_PENDING);
    run(20);
    ASSERT_EQ(completions_of(r), 1u);
    EXPECT_EQ(os.completions.back().status_word, 3u);
    EXPECT_NE(os.completions.back().status, CORA_STATUS_SUCCESS);
}

// ----- BSS configuration TLVs -----

class UapConfig : public UapCore {
protected:
    // Sends the record as a configuration set; the command the firmware received.
    Bytes configure(const uap_bss_param& p, cora_status expect = CORA_STATUS_PENDING, ULONG status_word = 0) {
        firmware.received.clear();
        Req r(0x20000, 0x2000C, kSet, 4 + sizeof(uap_bss_param));
        std::memcpy(r.payload.data() + 4, &p, sizeof p);
        EXPECT_EQ(issue(r), expect);
        EXPECT_EQ(r.req.status_word, status_word);
        const std::vector<Bytes> cmds = sent(0x00b0);
        return cmds.empty() ? Bytes{} : cmds[0];
    }
    // Every field out of range or empty: nothing is sent but the action word.
    static uap_bss_param nothing() {
        // Each field not set here stays zero; tests change one field of this record so exactly one
        // TLV, or none, is expected.
        uap_bss_param p{};
        p.tx_data_rate = p.mcbc_data_rate = 109;
        p.tx_power_level = 21;
        p.bcast_ssid_ctl = 2;
        p.tx_antenna = p.rx_antenna = 2;
        p.pkt_forward_ctl = 2;
        p.max_sta_count = 11;
        // 299 is refused while 0 and 300 are accepted (see the range test), so zero is a case of
        // its own.
        p.sta_ageout_timer = p.ps_sta_ageout_timer = 299;
        p.rts_threshold = 2348;
        p.retry_limit = 15;
        p.filter_mode = 3;
        p.auth_mode = 2;
        p.radio_ctl = 2;
        p.tlv_0164_value = 2;
        p.group_rekey_time = 86400;
        return p;
    }
    // The TLV types of a command, in order.
    static std::vector<USHORT> types(const Bytes& cmd) {
        std::vector<USHORT> out;
        // Starts after the 8-byte header and the 2-byte action word and steps by 4 + each TLV's
        // length; it stops when fewer than 4 bytes remain, without checking that the last value
        // fits. An empty command gives no types.
        for (size_t at = 10; at + 4 <= cmd.size(); at += 4 + get16(cmd, at + 2)) out.push_back(get16(cmd, at));
        return out;
    }
};

// A zeroed record still sends every field whose zero is in range, in a fixed order; the SSID and
// beacon period are the only non-zero inputs.
TEST_F(UapConfig, AMostlyZeroRecordSendsItsInRangeFieldsInOrder) {
    uap_bss_param p{};
    p.ssid_len = 2;
    p.ssid[0] = 'a';
    p.ssid[1] = 'b';
    p.beacon_period = 100;
    const Bytes cmd = configure(p);
    const Bytes expect = {
        0xb0, 0x00, 0x6e, 0x00,                                   // code, size 110
        0x01, 0x00,                                               // action set (after the sequence and result)
        0x00, 0x00, 0x02, 0x00, 'a', 'b',                         // SSID
        0x2c, 0x01, 0x02, 0x00, 0x64, 0x00,                       // beacon period 100
        0x35, 0x01, 0x02, 0x00, 0x00, 0x00,                       // transmit data rate
        0x62, 0x01, 0x02, 0x00, 0x00, 0x00,                       // multicast rate
        0x2f, 0x01, 0x01, 0x00, 0x00,                             // transmit power
        0x30, 0x01, 0x01, 0x00, 0x00,                             // broadcast SSID control
        0x32, 0x01, 0x02, 0x00, 0x01, 0x00,                       // transmit antenna
        0x32, 0x01, 0x02, 0x00, 0x00, 0x00,                       // receive antenna
        0x36, 0x01, 0x01, 0x00, 0x00,                             // packet forwarding
        0x55, 0x01, 0x02, 0x00, 0x00, 0x00,                       // maximum stations
        0x39, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,           // station age-out
        0x7b, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,           // power-save station age-out
        0x33, 0x01, 0x02, 0x00, 0x00, 0x00,                       // RTS threshold
        0x5d, 0x01, 0x01, 0x00, 0x00,                             // retry limit
        0x38, 0x01, 0x02, 0x00, 0x00, 0x00,                       // MAC filter
        0x1f, 0x01, 0x01, 0x00, 0x00,                             // authentication mode
        0x34, 0x01, 0x01, 0x00, 0x00,                             // radio control
    };
    ASSERT_EQ(cmd.size(), expect.size() + 4);
    EXPECT_EQ(Bytes(cmd.begin(), cmd.begin() + 4), Bytes(expect.begin(), expect.begin() + 4));
    EXPECT_EQ(tail(cmd, 8), tail(expect, 4));
}

// Each case changes one field of nothing() and checks which TLV types appear and, when one does,
// the value of the first TLV at offset 14 (10 + its 4-byte header).
TEST_F(UapConfig, RangeEdgesDecideWhatIsSent) {
    struct Case {
        const char* name;
        void (*set)(uap_bss_param&);
        std::vector<USHORT> types;
        Bytes first_value;
    };
    const Case cases[] = {
        {"beacon 49", [](uap_bss_param& p) { p.beacon_period = 49; }, {}, {}},
        {"beacon 50", [](uap_bss_param& p) { p.beacon_period = 50; }, {0x012c}, {0x32, 0x00}},
        {"beacon 4000", [](uap_bss_param& p) { p.beacon_period = 4000; }, {0x012c}, {0xa0, 0x0f}},
        {"beacon 4001", [](uap_bss_param& p) { p.beacon_period = 4001; }, {}, {}},
        {"DTIM 1", [](uap_bss_param& p) { p.dtim_period = 1; }, {0x012d}, {0x01}},
        {"DTIM 101", [](uap_bss_param& p) { p.dtim_period = 101; }, {}, {}},
        {"age-out 300", [](uap_bss_param& p) { p.sta_ageout_timer = 300; }, {0x0139}, {0x2c, 0x01, 0x00, 0x00}},
        {"age-out 0", [](uap_bss_param& p) { p.sta_ageout_timer = 0; }, {0x0139}, {0, 0, 0, 0}},
        {"age-out 864001", [](uap_bss_param& p) { p.sta_ageout_timer = 864001; }, {}, {}},
        {"fragmentation 255", [](uap_bss_param& p) { p.frag_threshold = 255; }, {}, {}},
        {"fragmentation 2346", [](uap_bss_param& p) { p.frag_threshold = 2346; }, {0x0146}, {0x2a, 0x09}},
        {"RTS 2347", [](uap_bss_param& p) { p.rts_threshold = 2347; }, {0x0133}, {0x2b, 0x09}},
        {"channel 0, firmware chooses", [](uap_bss_param& p) { p.band_cfg = 0x40; }, {0x012a}, {0x40, 0x00}},
        {"channel 0", [](uap_bss_param& p) { p.channel = 0; }, {}, {}},
        {"channel 165", [](uap_bss_param& p) { p.channel = 165; }, {0x012a}, {0x00, 0xa5}},
        {"channel 166", [](uap_bss_param& p) { p.channel = 166; }, {}, {}},
        {"maximum stations 10", [](uap_bss_param& p) { p.max_sta_count = 10; }, {0x0155}, {0x0a, 0x00}},
        {"rates up to the first zero", [](uap_bss_param& p) { p.rates[0] = 0x82; p.rates[1] = 0x84; },
         {0x0001}, {0x82, 0x84}},
        {"pairwise update timeout", [](uap_bss_param& p) { p.pairwise_update_timeout = 100; }, {0x0175},
         {0x64, 0, 0, 0}},
        {"channel list of two", [](uap_bss_param& p) { p.num_of_chan = 2; p.chan_list[0].chan_number = 1; p.chan_list[1].chan_number = 6; },
         {0x0101}, {0, 1, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0}},
        {"HT capabilities", [](uap_bss_param& p) { p.ht_cap_info = 0x012c; p.ampdu_param = 3; p.asel = 9; },
         {0x002d}, {0x2c, 0x01, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x09}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uap_bss_param p = nothing();
        c.set(p);
        const Bytes cmd = configure(p);
        EXPECT_EQ(types(cmd), c.types);
        // Skips the value check when no command or too short a command came back; the type list
        // mismatch already reports that.
        if (!c.first_value.empty() && cmd.size() >= 14 + c.first_value.size()) {
            EXPECT_EQ(Bytes(cmd.begin() + 14, cmd.begin() + 14 + static_cast<long>(c.first_value.size())), c.first_value);
        }
    }
}

// With protocol 0x20 the WEP key is left out; protocol, key management, the combined cipher pair,
// the WPA2 pairwise cipher (protocol then cipher), the group cipher, the 0x0164 flag and the rekey
// interval follow in that order.
TEST_F(UapConfig, WpaTwoSecuritySendsKeyManagementCiphersAndRekeyInOrder) {
    uap_bss_param p = nothing();
    p.protocol = 0x20;
    p.rsn_pairwise_cipher = 0x08;
    p.group_cipher = 0x08;
    p.tlv_0164_value = 0;
    p.group_rekey_time = 0;
    p.wep_key[0].length = 5;  // not sent with key management
    const Bytes cmd = configure(p);
    const Bytes expect = {0x40, 0x01, 0x02, 0x00, 0x20, 0x00,              // protocol
                          0x41, 0x01, 0x02, 0x00, 0x00, 0x00,              // key management 0
                          0x42, 0x01, 0x02, 0x00, 0x08, 0x08,              // cipher
                          0x91, 0x01, 0x04, 0x00, 0x20, 0x00, 0x08, 0x00,  // pairwise cipher of WPA2
                          0x92, 0x01, 0x02, 0x00, 0x08, 0x00,              // group cipher
                          0x64, 0x01, 0x01, 0x00, 0x00,                    // key-management flag
                          0x47, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}; // rekey interval
    // From offset 10 the command holds only these TLVs, since every other field of nothing() is
    // out of range.
    EXPECT_EQ(tail(cmd, 10), expect);

    uap_bss_param wep = nothing();
    // A WEP key of length 5 is sent as TLV 0x013b with length 7: two bytes taken from the record's
    // first two members, then the five key bytes; the key of length 6 is skipped.
    wep.wep_key[1] = {1, 1, 5, {'h', 'e', 'l', 'l', 'o'}};
    wep.wep_key[2].length = 6;  // not a WEP length
    EXPECT_EQ(tail(configure(wep), 10), (Bytes{0x3b, 0x01, 0x07, 0x00, 0x01, 0x01, 'h', 'e', 'l', 'l', 'o'}));
}

TEST_F(UapConfig, ARecordThatCannotFitTheCommandIsRefusedNotTruncated) {
    uap_bss_param p{};
    p.ssid_len = 32;
    p.filter_count = 16;
    p.num_of_chan = 165;
    for (ULONG i = 0; i < 165; ++i) p.chan_list[i].chan_number = static_cast<UCHAR>(i + 1);
    p.beacon_ie_len = 256;
    p.probe_resp_ie_len = 256;
    p.protocol = 0x20;
    p.passphrase_len = 64;
    for (UCHAR& r : p.rates) r = 0x82;
    p.ht_cap_info = 1;
    p.rsn_pairwise_cipher = p.wpa_pairwise_cipher = p.group_cipher = 0x08;
    // Every variable-length part at its largest cannot fit one command: the set fails with error
    // word 0x80000006 and nothing is sent.
    EXPECT_TRUE(configure(p, CORA_STATUS_FAILURE, 0x80000006).empty());

    uap_bss_param long_ssid{};
    long_ssid.ssid_len = 33;
    // An SSID length of 33 is refused the same way.
    EXPECT_TRUE(configure(long_ssid, CORA_STATUS_FAILURE, 0x80000006).empty());
}

TEST_F(UapConfig, AGetFillsTheRecordFromTheTlvsWithinTheirFields) {
    // The response carries six TLVs, then a beacon-period TLV whose declared 16-byte value runs
    // past the response end.
    firmware.script[0x00b0].fill = [](Bytes& resp, const Bytes&) {
        resp.resize(10);
        const std::vector<Bytes> tlvs = {
            tlv(0x0142, {0x08, 0x04}),
            tlv(0x0101, Bytes(20, 0)),
            tlv(0x0000, filled(40, 'A')),  // longer than the SSID field: clipped
            tlv(0x0132, {0x01, 0x01}),
            tlv(0x015d, {0x07}),
            tlv(0x0155, {0x08, 0x00}),
        };
        for (const Bytes& t : tlvs) resp.insert(resp.end(), t.begin(), t.end());
        resp.insert(resp.end(), {0x2c, 0x01, 0x10, 0x00, 0x01});  // runs past the end: not read
        put16(resp, 2, static_cast<USHORT>(resp.size()));
    };
    Req r(0x20000, 0x2000C, kGet, 4 + sizeof(uap_bss_param));
    uap_bss_param before{};
    before.beacon_period = 77;
    std::memcpy(r.payload.data() + 4, &before, sizeof before);
    EXPECT_EQ(issue(r), CORA_STATUS_PENDING);
    run(20);
    ASSERT_EQ(completions_of(r), 1u);
    uap_bss_param got{};
    std::memcpy(&got, r.payload.data() + 4, sizeof got);
    // The 0x0142 value fills both pairwise ciphers from its first byte and the group cipher from
    // its second.
    EXPECT_EQ(got.wpa_pairwise_cipher, 0x08);
    EXPECT_EQ(got.rsn_pairwise_cipher, 0x08);
    EXPECT_EQ(got.group_cipher, 0x04);
    EXPECT_EQ(got.num_of_chan, 2u);
    // The 40-byte SSID is clipped to the 32-byte field.
    EXPECT_EQ(got.ssid_len, 32u);
    EXPECT_EQ(got.tx_antenna, 1);
    EXPECT_EQ(got.retry_limit, 7);
    EXPECT_EQ(got.max_sta_count, 8);
    // Fields with no whole TLV in the response keep what the caller put in the record, here the
    // beacon period 77.
    EXPECT_EQ(got.beacon_period, 77);  // no whole TLV for it: kept
}

// ----- events and the station list -----

TEST_F(UapCore, BssActiveAndIdleFollowTheConnectedFlagAndEmptyTheStationList) {
    // BSS active sets media_connected and raises 0x21 with the 4-byte event word as delivered (id
    // 0x0044, then 00 01), followed by the body.
    event(0x0044, {0x01, 0x02});
    EXPECT_EQ(uap()->role.media_connected, 1);
    ASSERT_EQ(raised(), (std::vector<ULONG>{0x21}));
    EXPECT_EQ(os.events[0].body, (Bytes{0x44, 0x00, 0x00, 0x01, 0x01, 0x02}));
    event(0x002d, sta_event_body(kStaA));
    event(0x002d, sta_event_body(kStaB));
    ASSERT_NE(wlan_get_station_entry(uap(), kStaA.data()), nullptr);
    os.events.clear();
    // BSS idle clears media_connected, raises 0x22 and deletes every station node added above.
    event(0x0043, {});
    EXPECT_EQ(uap()->role.media_connected, 0);
    EXPECT_EQ(raised(), (std::vector<ULONG>{0x22}));
    EXPECT_EQ(wlan_get_station_entry(uap(), kStaA.data()), nullptr);
    EXPECT_EQ(wlan_get_station_entry(uap(), kStaB.data()), nullptr);
}

TEST_F(UapCore, AssociationAndDeauthenticationKeepTheStationListAndRaiseTheirEvents) {
    const Bytes ht = {45, 2, 0xAB, 0xCD};
    // An association event carrying, in TLV 0x0168, an association request with 4 fixed bytes and
    // two elements.
    const Bytes body = sta_event_body(kStaA, tlv(0x0168, assoc_request(0x00, 4, cat({0, 1, 'x'}, ht))));
    event(0x002d, body);
    // 0x27 carries the station address followed by the request's elements, the frame control and
    // fixed fields stripped; 0x80000006 passes the whole event, its 4-byte word plus the body.
    ASSERT_EQ(raised(), (std::vector<ULONG>{0x27, 0x80000006}));
    Bytes connect(kStaA.begin(), kStaA.end());
    connect.insert(connect.end(), {0, 1, 'x', 45, 2, 0xAB, 0xCD});
    EXPECT_EQ(os.events[0].body, connect);
    EXPECT_EQ(os.events[1].body.size(), 4 + body.size());
    sta_node* node = wlan_get_station_entry(uap(), kStaA.data());
    ASSERT_NE(node, nullptr);
    // Repeating the event reuses the node: the list still holds exactly one entry, as its head's
    // next's next is the head again.
    event(0x002d, body);  // again: the same node
    EXPECT_EQ(wlan_get_station_entry(uap(), kStaA.data()), node);
    EXPECT_EQ(uap()->sta_list.link.next->next, &uap()->sta_list.link);

    os.events.clear();
    Bytes deauth = sta_event_body(kStaA);
    // Reason 3 in the word at offset 0 of a deauthentication body.
    put16(deauth, 0, 3);
    event(0x002c, deauth);
    // Deauthentication raises 0x28 with the body as it arrived and a pass-through starting with id
    // 0x002c, then removes the node.
    ASSERT_EQ(raised(), (std::vector<ULONG>{0x28, 0x80000006}));
    EXPECT_EQ(os.events[0].body, deauth);
    EXPECT_EQ(os.events[1].body.size(), 4 + deauth.size());
    EXPECT_EQ(get16(os.events[1].body, 0), 0x002c);
    EXPECT_EQ(wlan_get_station_entry(uap(), kStaA.data()), nullptr);
}

// Element 45 is looked for only in association (subtype 0x00) and reassociation (0x20) requests,
// after their 4 or 10 fixed bytes; probe requests and frames shorter than their fixed fields leave
// HT off. A-MPDU priorities come from aggr_prio_tbl only for HT stations, otherwise 0xFF, while
// the sequence slot always starts at 0xFFFF.
TEST_F(UapCore, HtCapabilityOfAnAssociatingStationIsReadFromItsRequestOnly) {
    struct Case {
        const char* name;
        Bytes value;
        UCHAR expect;
    };
    const Bytes ht = {45, 2, 0xAB, 0xCD};
    const Case cases[] = {
        {"association request with HT", assoc_request(0x00, 4, ht), 1},
        {"reassociation request with HT", assoc_request(0x20, 10, ht), 1},
        {"without element 45", assoc_request(0x00, 4, {0, 1, 'x'}), 0},
        {"a probe request", assoc_request(0x40, 4, ht), 0},
        {"shorter than its fixed fields", {0x20, 0x00, 1, 2, 3}, 0},
    };
    // HT of a station is only considered while the interface has 802.11n enabled.
    uap()->role.ap_11n_enabled = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        os.lines.clear();
        event(0x002d, sta_event_body(kStaB, tlv(0x0168, c.value)));
        sta_node* node = wlan_get_station_entry(uap(), kStaB.data());
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->is_11n_enabled, c.expect);
        EXPECT_EQ(node->rx_seq[3], 0xFFFF);
        EXPECT_EQ(node->ampdu_sta[0], c.expect ? uap()->aggr_prio_tbl[0].ampdu_prio : 0xFF);
        // Deleting the node makes the next case create a fresh one instead of reusing this one.
        wlan_delete_station_entry(uap(), kStaB.data());
    }
}

TEST_F(UapCore, BssStartRaisesItsChannelBandAndCountry) {
    // The start event's address becomes curr_addr; its channel TLV (band 1, channel 36) and the
    // country code mapped from region_code 0x10 are raised as 0x20 with body 36, 4 and three
    // country bytes.
    adapter->region_code = 0x10;
    uap()->role.wmm_enabled = 1;
    const Bytes addr = {0x02, 0x50, 0x43, 0x00, 0x00, 0x09};
    Bytes body(8, 0);
    std::copy(addr.begin(), addr.end(), body.begin() + 2);
    const Bytes chan = tlv(0x012a, {0x01, 36});
    const Bytes pkt_fwd = tlv(0x0136, {0x01});
    const Bytes htcap = tlv(0x002d, Bytes(26, 0));
    Bytes with = body;
    for (const Bytes* t : {&chan, &pkt_fwd, &htcap}) with.insert(with.end(), t->begin(), t->end());
    event(0x002e, with);
    ASSERT_EQ(raised(), (std::vector<ULONG>{0x20}));
    const Bytes country(wlan_11d_code_2_region(adapter, 0x10), wlan_11d_code_2_region(adapter, 0x10) + 3);
    EXPECT_EQ(os.events[0].body, (Bytes{36, 4, country[0], country[1], country[2]}));
    EXPECT_EQ(Bytes(uap()->curr_addr, uap()->curr_addr + 6), addr);
    // The forwarding TLV value 1 leaves role.pkt_fwd at 0; the HT capability TLV enables 802.11n,
    // and wmm_enabled is cleared since this body carries no WMM TLV.
    EXPECT_EQ(uap()->role.pkt_fwd, 0);
    EXPECT_EQ(uap()->role.ap_11n_enabled, 1);
    EXPECT_EQ(uap()->role.wmm_enabled, 0);

    os.events.clear();
    Bytes bad = body;
    // Band byte 2 is refused: one "Invalid Band" line, no event, and with no HT capability TLV in
    // this body ap_11n_enabled ends 0.
    const Bytes band2 = tlv(0x012a, {0x02, 36});
    bad.insert(bad.end(), band2.begin(), band2.end());
    event(0x002e, bad);
    EXPECT_TRUE(raised().empty());
    EXPECT_EQ(os.count_lines("Invalid Band"), 1u);
    EXPECT_EQ(uap()->role.ap_11n_enabled, 0);
}

// Exactly one 0x0168 TLV is passed up, with the id chosen by the frame's subtype; a probe request
// is raised as id 0, while another TLV type or two TLVs raise nothing. The body is the six address
// bytes followed by the 30-byte frame, so 36 bytes with frame byte 1 at index 7.
TEST_F(UapCore, ManagementFrameEventsPassTheFrameUpByItsSubtype) {
    struct Case {
        const char* name;
        Bytes tlvs;
        std::vector<ULONG> raised;
    };
    auto with_fc = [](UCHAR fc0) {
        Bytes f(30, 0x5A);
        f[0] = fc0;
        return f;
    };
    const Case cases[] = {
        {"association request", tlv(0x0168, with_fc(0x00)), {0x24}},
        {"reassociation response", tlv(0x0168, with_fc(0x30)), {0x25}},
        {"beacon", tlv(0x0168, with_fc(0x80)), {0x26}},
        {"probe request", tlv(0x0168, with_fc(0x40)), {0}},
        {"another TLV type", tlv(0x0169, with_fc(0x00)), {}},
        {"two TLVs", cat(tlv(0x0168, with_fc(0x00)), tlv(0x0168, with_fc(0x00))), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        os.events.clear();
        event(0x0065, sta_event_body(kStaA, c.tlvs));
        EXPECT_EQ(raised(), c.raised);
        if (!c.raised.empty()) {
            const Bytes& b = os.events[0].body;
            ASSERT_EQ(b.size(), 36u);
            EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), Bytes(kStaA.begin(), kStaA.end()));
            EXPECT_EQ(b[7], 0x5A);
        }
    }
}

TEST_F(UapCore, AnUnknownEventIsPassedThroughWhole) {
    // An unknown event id is raised as 0x80000006 with its event word and body unchanged.
    event(0x0077, {1, 2, 3});
    ASSERT_EQ(raised(), (std::vector<ULONG>{0x80000006}));
    EXPECT_EQ(os.events[0].body, (Bytes{0x77, 0x00, 0x00, 0x01, 1, 2, 3}));
}

// The core copies at most 16 entries even when the count word says 20, and only whole 8-byte TLVs
// when the answer ends in a 3-byte fragment: the count of 3 yields 2.
TEST_F(UapCore, StationListAnswersAtMostSixteenWholeEntries) {
    for (const USHORT stations : {USHORT{20}, USHORT{3}}) {
        SCOPED_TRACE(stations);
        const size_t present = stations == 3 ? 2 : stations;  // the short answer holds two whole TLVs
        firmware.script[0x00b3].fill = [stations, present](Bytes& resp, const Bytes&) {
            resp.resize(10);
            put16(resp, 8, stations);
            for (size_t i = 0; i < present; ++i) {
                // TLV 0x013c of length 8; its value's sixth byte is i and its last byte 0x40 + i,
                // so entries can be matched by position.
                Bytes t = {0x3c, 0x01, 0x08, 0x00, 0x02, 0, 0, 0, 0, static_cast<UCHAR>(i), 0x01, static_cast<UCHAR>(0x40 + i)};
                resp.insert(resp.end(), t.begin(), t.end());
            }
            if (stations == 3) resp.insert(resp.end(), {0x3c, 0x01, 0x08});
            put16(resp, 2, static_cast<USHORT>(resp.size()));
        };
        Req r(0x50000, 0x50008, kGet, 4548);
        os.completions.clear();
        EXPECT_EQ(issue(r), CORA_STATUS_PENDING);
        run(20);
        ASSERT_EQ(completions_of(r), 1u);
        const size_t expect = stations == 20 ? 16 : 2;
        // The answer: a 16-bit count at 4 followed by 8-byte entries from 6.
        EXPECT_EQ(r.get_u16(4), expect);
        for (size_t i = 0; i < expect; ++i)
            EXPECT_EQ(Bytes(r.payload.begin() + 6 + 8 * i, r.payload.begin() + 14 + 8 * i),
                      (Bytes{0x02, 0, 0, 0, 0, static_cast<UCHAR>(i), 0x01, static_cast<UCHAR>(0x40 + i)}));
        // The byte after the last counted entry stays 0.
        EXPECT_EQ(r.payload[6 + 8 * expect], 0);
    }
}

// ----- data path -----

class UapRx : public RxCore {
protected:
    // Starts the receive fixture with one micro-AP interface.
    void SetUp() override { start(0, CORA_BSS_TYPE_UAP); }
    void TearDown() override {
        EXPECT_EQ(os.asserts, 0u);
        RxCore::TearDown();
    }
    // Wraps the bytes in a buffer and passes it to the micro-AP receive entry; frames sent up land
    // in up, and buffers given back with an error in returned_errors.
    cora_status receive(const Bytes& bytes) { return wlan_ops_uap_process_rx_packet(adapter, buffer_of(bytes)); }
    // 14-byte Ethernet header: destination at 0, source at 6, type 0x0800 at 12.
    static Bytes eth(const Mac& da, const Mac& sa, const Bytes& body) {
        Bytes f(14, 0);
        put_mac(f, 0, da);
        put_mac(f, 6, sa);
        f[12] = 0x08;
        f.insert(f.end(), body.begin(), body.end());
        return f;
    }
    // Bridged frames on the air: data writes whose flags say bridged.
    size_t data_writes() const {
        // Counts every write to the data endpoint, by port only.
        size_t n = 0;
        for (const Write& w : os.writes) n += w.port == CORA_USB_EP_DATA ? 1 : 0;
        return n;
    }
};

TEST_F(UapRx, ADescriptorReachingPastTheTransferIsGivenBackBeforeAnyFieldIsRead) {
    RxPd pd;
    pd.offset = 8;
    // Offset 8 plus length 100 needs 108 bytes, one more than the 107 kept, so the buffer is
    // refused with 0x80000001 and nothing goes up.
    pd.length = 100;
    Bytes bytes = packet(pd, filled(89, 1), true);
    bytes.resize(107);
    EXPECT_EQ(receive(bytes), CORA_STATUS_FAILURE);
    EXPECT_TRUE(up.empty());
    ASSERT_EQ(returned_errors, std::vector<ULONG>{0x80000001});

    returned_errors.clear();
    // Seventeen zero bytes are refused the same way.
    EXPECT_EQ(receive(Bytes(17, 0)), CORA_STATUS_FAILURE);
    EXPECT_EQ(returned_errors, std::vector<ULONG>{0x80000001});

    returned_errors.clear();
    RxPd tiny;
    // An 11-byte frame ends before its 6-byte source address at 6..11 is complete.
    EXPECT_EQ(receive(packet(tiny, filled(11, 1))), CORA_STATUS_FAILURE);  // no room for the source address
    EXPECT_EQ(returned_errors, std::vector<ULONG>{0x80000001});
}

TEST_F(UapRx, DataFramesReachTheOsSideByteForByteAndRecordTheStationsSequence) {
    sta_node* node = wlan_add_station_entry(priv, kStaA.data());
    ASSERT_NE(node, nullptr);
    const Bytes frame = eth(kOwn, kStaA, filled(64, 0x10));
    RxPd pd;
    pd.bss_type = 1;
    pd.seq = 0x123;
    pd.prio = 5;
    // The frame goes up unchanged whether packet forwarding is on or off.
    priv->role.pkt_fwd = 1;
    EXPECT_EQ(receive(packet(pd, frame)), CORA_STATUS_SUCCESS);
    // TIDs run 0..7, so priority 8 records nothing and rx_seq[5] keeps 0x123 from the first frame.
    pd.prio = 8;  // no TID: not recorded
    pd.seq = 0x456;
    priv->role.pkt_fwd = 0;
    EXPECT_EQ(receive(packet(pd, frame)), CORA_STATUS_SUCCESS);
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(up[0].bytes, frame);
    EXPECT_EQ(up[1].bytes, frame);
    EXPECT_EQ(node->rx_seq[5], 0x123);
    EXPECT_EQ(returned_with(CORA_STATUS_SUCCESS), 2u);

    // When the OS side refuses the frame, receive fails and the buffer is given back with
    // 0x80000003.
    upcall_answer = CORA_STATUS_FAILURE;
    EXPECT_EQ(receive(packet(pd, frame)), CORA_STATUS_FAILURE);
    EXPECT_EQ(returned_errors.back(), 0x80000003u);
}

// A native 802.11 frame names its station in address 2: its sequence is recorded there, not at the Ethernet
// source's place (which would be the middle of address 1).
TEST_F(UapRx, ANativeFrameRecordsTheSequenceOfItsTransmitter) {
    sta_node* node = wlan_add_station_entry(priv, kStaA.data());
    ASSERT_NE(node, nullptr);
    priv->frame_type = 2;
    // QoS data to the DS: address 1 is this BSS, address 2 the station, address 3 this BSS again,
    // then sequence control and QoS control.
    Bytes frame = {0x88, 0x01, 0x00, 0x00};
    frame.insert(frame.end(), kOwn.begin(), kOwn.end());
    frame.insert(frame.end(), kStaA.begin(), kStaA.end());
    frame.insert(frame.end(), kOwn.begin(), kOwn.end());
    frame.insert(frame.end(), {0x10, 0x00, 0x03, 0x00});
    const Bytes body = filled(20, 0x40);
    frame.insert(frame.end(), body.begin(), body.end());
    RxPd pd;
    pd.seq = 0x2A1;
    pd.prio = 3;
    EXPECT_EQ(receive(packet(pd, frame)), CORA_STATUS_SUCCESS);
    EXPECT_EQ(node->rx_seq[3], 0x2A1);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].bytes, frame);
    // Shorter than its second address: given back before it is read.
    returned_errors.clear();
    // Fifteen bytes end one byte inside address 2 (bytes 10..15).
    EXPECT_EQ(receive(packet(pd, Bytes(frame.begin(), frame.begin() + 15))), CORA_STATUS_FAILURE);
    EXPECT_EQ(returned_errors, std::vector<ULONG>{0x80000001});
    // Ending exactly with its second address: it is read.
    pd.seq = 0x2A2;
    receive(packet(pd, Bytes(frame.begin(), frame.begin() + 16)));
    EXPECT_EQ(node->rx_seq[3], 0x2A2);
}

TEST_F(UapRx, SixtyPendingBridgedFramesPauseReceiveOnce) {
    // The counter starts at 60 so the receives cross the limit; exactly one 0x0101 command is sent
    // and rx_pause_flag is set.
    adapter->pending_bridged_pkts = 60;
    RxPd pd;
    const Bytes frame = eth(kOwn, kStaA, filled(20, 0));
    receive(packet(pd, frame));
    receive(packet(pd, frame));
    os.kick();
    machine.advance(20 * host::kNsPerMs);
    size_t pauses = 0;
    for (USHORT code : os.command_codes()) pauses += code == 0x0101 ? 1 : 0;
    EXPECT_EQ(pauses, 1u);
    EXPECT_EQ(adapter->rx_pause_flag, 1);
}

// An Ethernet subframe from kStaA is bridged only while connected and only to a known station or
// as broadcast; broadcasts and frames not bridged also go up. pending_bridged_pkts grows by one
// per bridged copy and the WMM lists are non-empty exactly then.
TEST_F(UapRx, AmsduSubframesAreBridgedToStationsAndGroupFramesAlsoGoUp) {
    wlan_add_station_entry(priv, kStaB.data());
    struct Case {
        const char* name;
        UCHAR connected;
        Mac da;
        size_t up;
        size_t bridged;
    };
    const Mac bcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const Case cases[] = {
        {"to an associated station", 1, kStaB, 0, 1},
        {"broadcast", 1, bcast, 1, 1},
        {"to an unknown station", 1, kOther, 1, 0},
        {"to a station while idle", 0, kStaB, 1, 0},
        {"broadcast while idle", 0, bcast, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        priv->role.media_connected = c.connected;
        up.clear();
        const ULONG before = adapter->pending_bridged_pkts;
        const Bytes data = filled(40, 0x20);
        cora_buffer* sub = buffer_of(eth(c.da, kStaA, data));
        const cora_status s = wlan_uap_recv_packet(priv, sub);
        EXPECT_EQ(up.size(), c.up);
        EXPECT_EQ(adapter->pending_bridged_pkts - before, c.bridged);
        // When the call did not keep the buffer (not pending), the test still owns it and frees
        // it.
        if (s != CORA_STATUS_PENDING) FakeOs::free_os_buffer(sub);
        EXPECT_EQ(wlan_wmm_lists_empty(adapter) == 0, c.bridged == 1);
        // Queued frames and the counter are reset so each case starts from empty lists.
        wlan_clean_txrx(priv);
        adapter->pending_bridged_pkts = 0;
    }
}

// With native 802.11 frames a subframe names its destination in address 3 of the station's frame to the DS; the
// bridged copy leaves from the DS (destination, this BSS, source) as one MSDU, the aggregate bit cleared.
TEST_F(UapRx, NativeSubframesAreBridgedByTheirAddressThreeAndLeaveFromTheDs) {
    wlan_add_station_entry(priv, kStaB.data());
    priv->frame_type = 2;
    priv->role.media_connected = 1;
    const Mac bcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // 26-byte QoS data header: type byte 0x88, the DS byte, addresses at 4, 10 and 16, sequence
    // control 0x0130 at 22 and the QoS byte at 24, where 0x85 has the A-MSDU-present bit (0x80)
    // set.
    const auto header = [](UCHAR ds, const Mac& a1, const Mac& a2, const Mac& a3, UCHAR qos) {
        Bytes h(26, 0);
        h[0] = 0x88, h[1] = ds;
        put_mac(h, 4, a1);
        put_mac(h, 10, a2);
        put_mac(h, 16, a3);
        h[22] = 0x30, h[23] = 0x01;
        h[24] = qos;
        return h;
    };
    struct Case {
        const char* name;
        Bytes frame;
        size_t up;
        Bytes air;  // empty: not bridged
    };
    const Bytes body = filled(40, 0x20);
    const auto with_body = [&](Bytes h) {
        h.insert(h.end(), body.begin(), body.end());
        return h;
    };
    const Case cases[] = {
        {"to an associated station", with_body(header(0x01, kOwn, kStaA, kStaB, 0x85)), 0,
         with_body(header(0x02, kStaB, kOwn, kStaA, 0x05))},
        {"broadcast", with_body(header(0x01, kOwn, kStaA, bcast, 0x85)), 1,
         with_body(header(0x02, bcast, kOwn, kStaA, 0x05))},
        // Address 1 of a frame to the DS is the BSS; reading the destination there would bridge nothing.
        {"to an unknown station", with_body(header(0x01, kOwn, kStaA, kOther, 0x85)), 1, {}},
        {"not to the DS", with_body(header(0x00, kStaB, kStaA, kOwn, 0x85)), 1, {}},
        {"shorter than a header", Bytes(20, 0x01), 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        up.clear();
        os.writes.clear();
        cora_buffer* sub = buffer_of(c.frame);
        const cora_status s = wlan_uap_recv_packet(priv, sub);
        EXPECT_EQ(up.size(), c.up);
        if (s != CORA_STATUS_PENDING) FakeOs::free_os_buffer(sub);
        os.kick();
        machine.advance(20 * host::kNsPerMs);
        std::vector<Bytes> air;
        for (const Write& w : os.writes) {
            // Data writes under 20 bytes are skipped; the frame starts at the offset held in bytes
            // 4 and 5 of the transmit descriptor.
            if (w.port != CORA_USB_EP_DATA || w.bytes.size() < 20) continue;
            const size_t offset = static_cast<size_t>(w.bytes[4] | w.bytes[5] << 8);
            air.emplace_back(w.bytes.begin() + static_cast<std::ptrdiff_t>(offset), w.bytes.end());
        }
        EXPECT_EQ(air, c.air.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{c.air});
        wlan_clean_txrx(priv);
        adapter->pending_bridged_pkts = 0;
    }
}

// A 20-byte descriptor is written at the 8-byte boundary at or below frame − 20, and data_offset
// and data_len are widened to cover it; a frame at offset 27 is refused with 0x80000001. Prefixed
// buffers lose their 8-byte prefix: its first word gives the packet type and its second the
// control word, except that a native 802.11 interface gets type 1 and byte 15 set.
TEST_F(UapRx, TheTransmitDescriptorSitsOnTheEightByteBoundaryBelowTheFrame) {
    struct Case {
        const char* name;
        ULONG type;
        ULONG offset;
        UCHAR frame_type;
        bool built;
        USHORT pkt_type;
        ULONG control;
    };
    const Case cases[] = {
        {"offset 27", CORA_BUF_TYPE_DATA, 27, 0, false, 0, 0},
        {"offset 28", CORA_BUF_TYPE_DATA, 28, 0, true, 0, 0},
        {"prefixed {5, 7}", CORA_BUF_TYPE_PREFIXED_DATA, 28, 0, true, 5, 7},
        {"prefixed on a native 802.11 interface", CORA_BUF_TYPE_PREFIXED_DATA, 28, 2, true, 1, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cora_buffer* b = wlan_alloc_cora_buffer(adapter, 256, 0, CORA_ALLOC_FROM_MEMORY);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(reinterpret_cast<ULONG_PTR>(b->data) % 8, 0u);
        const ULONG prefix = c.type == CORA_BUF_TYPE_PREFIXED_DATA ? 8 : 0;
        b->buffer_type = c.type;
        // The prefix sits just below c.offset, so the frame itself starts at c.offset once the
        // prefix is consumed.
        b->data_offset = c.offset - prefix;
        b->data_len = 60 + prefix;
        b->tx_control = 3;
        if (prefix != 0) {
            // Low 16 bits 5 give the packet type; the second word, 7, the control.
            wr_le32(b->data + b->data_offset, 0x00010005);
            wr_le32(b->data + b->data_offset + 4, 7);
        }
        priv->frame_type = c.frame_type;
        priv->bss_num = 0;
        UCHAR* txpd = wlan_ops_uap_process_txpd(priv, b);
        if (!c.built) {
            EXPECT_EQ(txpd, nullptr);
            EXPECT_EQ(b->error_word, 0x80000001u);
        } else {
            ASSERT_NE(txpd, nullptr);
            // frame at data + 28 (a multiple of 4, not of 8): the boundary below frame - 20 is data + 8
            EXPECT_EQ(txpd, b->data + 8);
            EXPECT_EQ(b->data_offset, 8u);
            // 60 frame bytes plus 20 descriptor bytes; the prefix is no longer counted.
            EXPECT_EQ(b->data_len, 80u);
            const Bytes pd(txpd, txpd + 20);
            // Frame length 60 at 2, offset 20 from descriptor to frame at 4, packet type at 6,
            // control at 8, the native flag at 15, and 3 at 16, the value of tx_control.
            EXPECT_EQ(pd, (Bytes{0x01, 0x00, 60, 0x00, 20, 0x00, static_cast<UCHAR>(c.pkt_type), 0x00,
                                 static_cast<UCHAR>(c.control), 0, 0, 0, 0, 0, 0, static_cast<UCHAR>(c.frame_type == 2 ? 1 : 0),
                                 0x03, 0, 0, 0}));
        }
        wlan_free_cora_buffer(adapter, b);
    }
    cora_buffer* aligned = wlan_alloc_cora_buffer(adapter, 256, 0, CORA_ALLOC_FROM_MEMORY);
    aligned->buffer_type = CORA_BUF_TYPE_DATA;
    // 32 − 20 = 12 rounds down to 8, so the offset field reads 24.
    aligned->data_offset = 32;  // the frame on an 8-byte boundary: the descriptor 24 bytes before it
    aligned->data_len = 10;
    UCHAR* txpd = wlan_ops_uap_process_txpd(priv, aligned);
    EXPECT_EQ(txpd, aligned->data + 8);
    EXPECT_EQ(get16(Bytes(txpd, txpd + 6), 4), 24u);
    wlan_free_cora_buffer(adapter, aligned);
}

}  // namespace core_uap_test
