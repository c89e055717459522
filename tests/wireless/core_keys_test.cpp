// Station keys: the key and rekey command bytes, what their answers leave, and the security requests that send them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cora_internal.h"
#include "core/wlan_sta.h"
#include "core_sim.h"
#include "core_sta_fixtures.h"

namespace core_keys_test {

using namespace core_test;
using Bytes = std::vector<UCHAR>;

// Tests for the station key path. The byte helpers build little-endian command headers and 80-byte
// key records. KeyCommandsTest passes these to wlan_ops_sta_prepare_cmd,
// wlan_ret_802_11_key_material and wlan_ret_ren_rekey_params directly, then compares the built
// bytes or the role fields they leave. SecurityRequestsTest sends requests through cora_ioctl on a
// command-mode station, runs the simulator, and checks which commands the simulated firmware
// received and what each request stored or completed. PortControlTest checks which of three
// registered interfaces a port-control request changes.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Code and size go in little-endian order, followed by four zero bytes for the sequence and result
// words. For example, header(0x005e, 52) gives 5e 00 34 00 00 00 00 00.
Bytes header(USHORT code, USHORT size) {
    return {static_cast<UCHAR>(code), static_cast<UCHAR>(code >> 8), static_cast<UCHAR>(size),
            static_cast<UCHAR>(size >> 8), 0, 0, 0, 0};
}
Bytes repeat(UCHAR b, size_t n) { return Bytes(n, b); }
// The UCHAR cast wraps past 0xFF. counting(0x40, 13) yields 0x40 through 0x4C.
Bytes counting(UCHAR first, size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<UCHAR>(first + i);
    return out;
}

// The 80-byte key record as the requests carry it.
struct KeyRecord {
    // Each field is written at a fixed offset by bytes(). Requests carry the record at payload
    // offset 4, so record offset N is payload offset 4 + N.
    ULONG disable = 0;
    ULONG index = 0;
    ULONG current = 0;
    ULONG length = 0;
    Bytes material = Bytes(32, 0);
    Bytes mac = Bytes(6, 0);
    ULONG wapi = 0;
    Bytes pn = Bytes(16, 0);
    ULONG group = 0;

    // Layout: four words at 0, 4, 8 and 12; up to 32 material bytes at 16; the address at 48; zero
    // padding at 54; wapi at 56; pn at 60; group at 76. Material shorter than 32 bytes leaves
    // zeros. The mac and pn loops read a fixed 6 and 16 bytes, so those vectors must be at least
    // that long.
    Bytes bytes() const {
        Bytes out(80, 0);
        put32(out, 0, disable);
        put32(out, 4, index);
        put32(out, 8, current);
        put32(out, 12, length);
        for (size_t i = 0; i < 32 && i < material.size(); ++i) out[16 + i] = material[i];
        for (size_t i = 0; i < 6; ++i) out[48 + i] = mac[i];
        put32(out, 56, wapi);
        for (size_t i = 0; i < 16; ++i) out[60 + i] = pn[i];
        put32(out, 76, group);
        return out;
    }
};

// Zero-pads a short key to the record's 32 material bytes. Compared cases therefore differ only in
// the bytes the test names.
Bytes key_with(Bytes material) {
    material.resize(32, 0);
    return material;
}

// Peer address for the single-key cases. In the commands it follows a MAC TLV header of type
// 0x0120 and length 6.
const Bytes kPeer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

class KeyCommandsTest : public CoreFixture {
protected:
    // Registers the core before each test, so priv() has a first interface to return.
    void SetUp() override { register_core(); }
    cora_private* priv() { return adapter->priv[0]; }

    // The builder fills only the command it writes, and the returned slice stops at the size word
    // at offset 2. Any 0xEE left inside that length shows up as a mismatch against the expected
    // bytes. On a failed prepare the result is empty, and the status goes to *result when the
    // caller asks for it.
    Bytes build(USHORT code, USHORT action, ULONG oid, const void* data, cora_status* result = nullptr) {
        // Bytes the builder leaves alone show as 0xEE; the engine writes the sequence and result words.
        Bytes buf(CORA_CMD_BUF_SIZE, 0xEE);
        // Zeroes the sequence and result words up front, so a successful build matches header(),
        // which expects zeros there.
        for (size_t i = 4; i < 8; ++i) buf[i] = 0;
        cmd_set_code(buf.data(), code);
        cora_status s = wlan_ops_sta_prepare_cmd(priv(), code, action, oid, nullptr, const_cast<void*>(data), buf.data());
        if (result != nullptr) *result = s;
        if (s != CORA_STATUS_SUCCESS) return {};
        // Uses the size the builder itself wrote. A wrong size word shows as a length mismatch
        // rather than being hidden.
        return Bytes(buf.begin(), buf.begin() + get16(buf, 2));
    }
    Bytes key_cmd(const KeyRecord& k, ULONG oid, cora_status* result = nullptr) {
        Bytes record = k.bytes();
        // Action 1 is the set. In these tests the oid picks add (1) or remove (0).
        return build(0x005e, 1, oid, record.data(), result);
    }
    // Writes a slot directly, bypassing any request. A non-zero key_length marks the slot as
    // stored: the builder sends no TLV for slots 1 and 3 while they stay at length 0.
    void store_wep(ULONG slot, const Bytes& key) {
        cora_wep_key& w = priv()->role.wep_key[slot];
        w.key_index = slot;
        w.key_length = static_cast<ULONG>(key.size());
        for (size_t i = 0; i < key.size(); ++i) w.key_material[i] = key[i];
    }
    // A response to the key command: action, then one key TLV's type, info and length, then material.
    void answer(USHORT action, USHORT info, USHORT length, const Bytes& material, USHORT size = 0) {
        // Response code 0x805e is the command code with bit 15 set. Offsets: action at 8, TLV type
        // 0x0100 at 10, TLV length and key type zero at 12 and 14, info at 16, key length at 18,
        // material from 20.
        Bytes resp = cat(header(0x805e, 0), {static_cast<UCHAR>(action), 0, 0x00, 0x01, 0, 0, 0, 0,
                                             static_cast<UCHAR>(info), static_cast<UCHAR>(info >> 8),
                                             static_cast<UCHAR>(length), static_cast<UCHAR>(length >> 8)});
        resp = cat(resp, material);
        // Passing a size smaller than the bytes built makes the answer claim less than it carries.
        // Size 25 leaves only 5 key bytes past offset 20.
        put16(resp, 2, size != 0 ? size : static_cast<USHORT>(resp.size()));
        wlan_ret_802_11_key_material(priv(), resp.data(), nullptr);
    }
};

// This test stores slots 0 and 2 and makes slot 2 current. The record's own 13-byte length and
// zero material are not what gets sent: the WEP command carries the stored slots.
TEST_F(KeyCommandsTest, WepDefaultKeysGoOneTlvPerStoredSlotWithTheDefaultFlagOnTheKeyInUse) {
    const Bytes k0 = {1, 2, 3, 4, 5};
    const Bytes k2 = counting(0x40, 13);
    store_wep(0, k0);
    store_wep(2, k2);
    priv()->role.wep_key_curr_index = 2;
    KeyRecord k;
    k.length = 13;
    const Bytes add = key_cmd(k, 1);
    const Bytes tlv0 = cat({0x00, 0x01, 13, 0, 0, 0, 7, 0, 5, 0, 0, 0}, k0);
    // Each WEP TLV is type 0x0100, then length (2+2+2+2+key), key type 0, info 7 on add, key
    // length, the slot index and a default flag, then the key. Slot 2 is current, so its flag is
    // 1. The total is 8 + 2 + 17 + 25 = 52.
    const Bytes tlv2 = cat({0x00, 0x01, 21, 0, 0, 0, 7, 0, 13, 0, 2, 1}, k2);
    EXPECT_EQ(add, cat(cat(cat(header(0x005e, 52), {1, 0}), tlv0), tlv2));
    // Adding leaves the stored slots in place.
    EXPECT_EQ(priv()->role.wep_key[0].key_length, 5u);

    // Removing sends key info 3 and leaves every slot empty.
    const Bytes remove = key_cmd(k, 0);
    EXPECT_EQ(remove, cat(cat(cat(header(0x005e, 52), {1, 0}), cat({0x00, 0x01, 13, 0, 0, 0, 3, 0, 5, 0, 0, 0}, k0)),
                          cat({0x00, 0x01, 21, 0, 0, 0, 3, 0, 13, 0, 2, 1}, k2)));
    for (const cora_wep_key& slot : priv()->role.wep_key) EXPECT_EQ(slot.key_length, 0u);

    // A stored WEP key of a length WEP does not have fails the command; slots handled before it stay handled.
    store_wep(0, k0);
    store_wep(1, counting(1, 7));
    cora_status result = CORA_STATUS_SUCCESS;
    EXPECT_TRUE(key_cmd(k, 0, &result).empty());
    EXPECT_EQ(result, CORA_STATUS_FAILURE);
    EXPECT_EQ(priv()->role.wep_key[0].key_length, 0u);
    EXPECT_EQ(priv()->role.wep_key[1].key_length, 7u);
}

// In these cases the key length selects the key type: 16 gives 2, 32 gives 1, 13 gives 0, and an
// empty key with index 5 gives 4. Index bit 30 selects a pairwise info 0x06; otherwise a key added
// as group gets info 0x05 and a removed one 0x01. Key index 1 adds 0x4000 to the info. Every size
// is 8 + 2 + TLV + the 10-byte MAC TLV; for example 46 = 8 + 2 + (4 + 22) + 10.
TEST_F(KeyCommandsTest, SingleKeysTakeTheirTypeAndInfoFromLengthAndIndex) {
    const Bytes aes = counting(0xA0, 16);
    const Bytes tkip = counting(0x10, 32);
    const Bytes wep = counting(0x70, 13);
    const Bytes mac_tlv = cat({0x20, 0x01, 6, 0}, kPeer);
    struct Case {
        const char* name;
        ULONG index;
        Bytes key;
        ULONG oid;
        Bytes expected;
    };
    const Case cases[] = {
        {"pairwise AES added", 0x40000000, aes, 1,
         cat(cat(cat(header(0x005e, 46), {1, 0, 0x00, 0x01, 22, 0, 2, 0, 0x06, 0, 16, 0}), aes), mac_tlv)},
        {"group AES with key index 1 in bits 14-15", 1, aes, 1,
         cat(cat(cat(header(0x005e, 46), {1, 0, 0x00, 0x01, 22, 0, 2, 0, 0x05, 0x40, 16, 0}), aes), mac_tlv)},
        {"group TKIP removed: key bytes not sent", 0, tkip, 0,
         cat(cat(cat(header(0x005e, 62), {1, 0, 0x00, 0x01, 38, 0, 1, 0, 0x01, 0, 32, 0}), repeat(0, 32)), mac_tlv)},
        {"a 16-byte key with index 4 is AES, not BIP", 4, aes, 1,
         cat(cat(cat(header(0x005e, 46), {1, 0, 0x00, 0x01, 22, 0, 2, 0, 0x05, 0, 16, 0}), aes), mac_tlv)},
        {"WEP key-mapping key", 0x40000000, wep, 1,
         cat(cat(cat(header(0x005e, 45), {1, 0, 0x00, 0x01, 21, 0, 0, 0, 7, 0, 13, 0, 0, 1}), wep), mac_tlv)},
        {"BIP key of another length", 5, {}, 1,
         cat(header(0x005e, 30), cat({1, 0, 0x00, 0x01, 6, 0, 4, 0, 0, 0, 0, 0}, mac_tlv))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyRecord k;
        k.index = c.index;
        k.length = static_cast<ULONG>(c.key.size());
        k.material = key_with(c.key);
        k.mac = kPeer;
        EXPECT_EQ(key_cmd(k, c.oid), c.expected);
    }
    // A length beyond the record's 32 key bytes is never sent.
    KeyRecord long_key;
    // With index 4 and 33 bytes, no key type is tried: the command fails before any bytes are
    // returned.
    long_key.index = 4;
    long_key.length = 33;
    cora_status result = CORA_STATUS_SUCCESS;
    EXPECT_TRUE(key_cmd(long_key, 1, &result).empty());
    EXPECT_EQ(result, CORA_STATUS_FAILURE);
    // A get is the action alone.
    EXPECT_EQ(build(0x005e, 0, 0, nullptr), cat(header(0x005e, 10), {0, 0}));
}

// The TLV carries key type 3, group info 0x05 because of the broadcast address, and key length 50
// = 1 + 1 + 32 + 16. The byte after the fixed part is 1 on the first send and 0 once
// wapi_group_key_set has been set by that send.
TEST_F(KeyCommandsTest, WapiGroupKeyCarriesTheFirstGroupKeyByteOnlyTheFirstTime) {
    KeyRecord k;
    k.wapi = 1;
    k.index = 0x101;
    k.length = 32;
    k.material = counting(0x30, 32);
    k.pn = counting(0x90, 16);
    k.mac = repeat(0xFF, 6);
    // Size 70 = 8 header + 2 action + 4 TLV header + 56.
    const Bytes fixed = cat(header(0x005e, 70), {1, 0, 0x00, 0x01, 56, 0, 3, 0, 0x05, 0, 50, 0, 0x01});
    EXPECT_EQ(key_cmd(k, 1), cat(cat(cat(fixed, {1}), counting(0x30, 32)), counting(0x90, 16)));
    EXPECT_EQ(priv()->role.wapi_group_key_set, 1);
    EXPECT_EQ(key_cmd(k, 1), cat(cat(cat(fixed, {0}), counting(0x30, 32)), counting(0x90, 16)));
    // A pairwise WAPI key: bit 1, and removing clears the enabled bit.
    k.mac = kPeer;
    const Bytes removed = key_cmd(k, 0);
    ASSERT_EQ(removed.size(), 70u);
    // Offset 16 is the info word: 8 header, 2 action, 2 type, 2 length, 2 key type.
    EXPECT_EQ(get16(removed, 16), 0x0002);
}

// Port control is on and scans are blocked beforehand, so the group-key answer visibly opens the
// port and lifts the block.
TEST_F(KeyCommandsTest, AnswersRecordTheGroupKeyAndTheKeyReadBack) {
    cora_role_state& role = priv()->role;
    role.port_ctrl_mode = 1;
    role.scan_block = 1;
    answer(1, 0x0006, 16, repeat(0, 16));  // a pairwise key changes nothing
    EXPECT_EQ(role.gtk_set, 0);
    EXPECT_EQ(role.port_open, 0);
    EXPECT_EQ(role.scan_block, 1);
    // Info 0x4005 is a group key (0x05) with key index 1 in bits 14-15, as in the command cases.
    answer(1, 0x4005, 16, repeat(0, 16));
    EXPECT_EQ(role.gtk_set, 1);
    EXPECT_EQ(role.port_open, 1);
    EXPECT_EQ(role.scan_block, 0);

    // A read-back of 60 bytes keeps 50; one whose key runs past the answer keeps what arrived.
    answer(0, 0, 60, counting(1, 60));
    // 60 bytes are offered and 50 are kept, so 50 is the cap on the stored read-back.
    EXPECT_EQ(role.aes_key_len, 50);
    EXPECT_EQ(Bytes(role.aes_key, role.aes_key + 50), counting(1, 50));
    // The answer claims 25 bytes, which is 20 up to the material plus 5 key bytes, although its
    // length field says 16.
    answer(0, 0, 16, counting(9, 16), 20 + 5);
    EXPECT_EQ(role.aes_key_len, 5);
    // Byte 5 was set to 6 by the previous read-back and is now 0, so no earlier key byte is left
    // past the new length.
    EXPECT_EQ(Bytes(role.aes_key, role.aes_key + 6), cat(counting(9, 5), {0}));
}

TEST_F(KeyCommandsTest, RekeyOffloadCarriesItsKeysOnlyWhenSetAndAnswersTheReplayCounterToAGet) {
    // A 40-byte parameter record: two 16-byte keys followed by an 8-byte counter, in the order the
    // command carries them.
    Bytes record = cat(cat(counting(0x01, 16), counting(0x21, 16)), {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55});
    // Every form is 50 bytes (8 header + 2 action + 40). Only action 1 copies the record; action 4
    // and a get send zeros.
    EXPECT_EQ(build(0x010f, 1, 0, record.data()), cat(cat(header(0x010f, 50), {1, 0}), record));
    EXPECT_EQ(build(0x010f, 4, 0, record.data()), cat(cat(header(0x010f, 50), {4, 0}), repeat(0, 40)));
    EXPECT_EQ(build(0x010f, 0, 0, nullptr), cat(cat(header(0x010f, 50), {0, 0}), repeat(0, 40)));

    Bytes resp = cat(cat(header(0x810f, 50), {0, 0}), repeat(0, 40));
    // The replay counter sits at offsets 42 and 46, after 8 header, 2 action and 32 key bytes.
    put32(resp, 42, 0x11223344);
    put32(resp, 46, 0x55667788);
    Req get(0x200000, 0x20001C, CORA_ACT_GET, 3160);
    wlan_ret_ren_rekey_params(priv(), resp.data(), &get.req);
    EXPECT_EQ(get.get_u32(40), 0x11223344u);
    EXPECT_EQ(get.get_u32(44), 0x55667788u);
    // A set answered with the same counter leaves the request's counter words at zero. Only a get
    // copies them.
    Req set(0x200000, 0x20001C, CORA_ACT_SET, 3160);
    wlan_ret_ren_rekey_params(priv(), resp.data(), &set.req);
    EXPECT_EQ(set.get_u32(40), 0u);
    EXPECT_EQ(set.get_u32(44), 0u);
}

// Security requests on a station in command mode: what they store and which commands they send.
class SecurityRequestsTest : public CmdModeStaFixture {
protected:
    // Status comes from cora_ioctl before run() drains the simulator, so pending requests also get
    // their commands and completion.
    cora_status issue(Req& r) {
        cora_status s = cora_ioctl(adapter, &r.req);
        run();
        return s;
    }
    // The value goes at payload offset 4.
    Req value(ULONG sub, ULONG action, ULONG v = 0) {
        Req r(0x60000, sub, action, 84);
        r.u32(4, v);
        return r;
    }
    Req key(ULONG action, const KeyRecord& k) {
        Req r(0x60000, 0x60004, action, 84);
        const Bytes bytes = k.bytes();
        // Places the record at payload offset 4, where the request reads it.
        for (size_t i = 0; i < bytes.size(); ++i) r.payload[4 + i] = bytes[i];
        return r;
    }
    // Compares by address, so each Req counts only its own completions.
    size_t completions_of(const Req& r) const {
        size_t n = 0;
        for (const Completion& c : os.completions) n += c.request == &r.req ? 1 : 0;
        return n;
    }
};

TEST_F(SecurityRequestsTest, EnableSecuritySetsTheModesAndReadsThemBack) {
    struct Case {
        ULONG set;
        ULONG read;
        UCHAR wpa;
        UCHAR wpa2;
        ULONG wep_status;
    };
    // Each row gives the value set, the value read back, the expected wpa and wpa2 flags, and the
    // expected wep_status. 0x80 reads back as 0x01.
    const Case cases[] = {{0x28, 0x28, 1, 1, 1}, {0x08, 0x08, 1, 0, 1}, {0x68, 0x68, 1, 1, 1},
                          {0x02, 0x02, 0, 0, 0}, {0x01, 0x01, 0, 0, 1}, {0x80, 0x01, 0, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        Req set = value(0x60008, CORA_ACT_SET, c.set);
        EXPECT_EQ(issue(set), CORA_STATUS_SUCCESS);
        EXPECT_EQ(set.req.bytes_done, 8u);
        EXPECT_EQ(sta()->wpa_enabled, c.wpa);
        EXPECT_EQ(sta()->wpa2_enabled, c.wpa2);
        EXPECT_EQ(sta()->role.wep_status, c.wep_status);
        Req get = value(0x60008, CORA_ACT_GET);
        EXPECT_EQ(issue(get), CORA_STATUS_SUCCESS);
        EXPECT_EQ(get.get_u32(4), c.read);
    }
    // None of these requests reach the firmware; they only change driver state.
    EXPECT_TRUE(firmware.received.empty());
}

TEST_F(SecurityRequestsTest, AWepKeyMadeCurrentOnAnIdleStationSendsTheFilterThenTheKeyAndReadsBack) {
    const Bytes wep = counting(0x61, 13);
    KeyRecord k;
    k.index = 1;
    k.current = 1;
    k.length = 13;
    k.material = key_with(wep);
    Req set = key(CORA_ACT_SET, k);
    EXPECT_EQ(issue(set), CORA_STATUS_PENDING);
    run();
    // Two commands are sent: 0x0028 with bit 0x0008 in its word at offset 8, then 0x005e.
    ASSERT_EQ(firmware.received.size(), 2u);
    EXPECT_EQ(get16(firmware.received[0], 0), 0x0028);
    EXPECT_EQ(get16(firmware.received[0], 8) & 0x0008, 0x0008);  // the MAC control word: WEP on
    EXPECT_EQ(slice(firmware.received[1], 0, 2), (Bytes{0x5e, 0x00}));
    // The TLV starts at offset 10 after header and action. Its index byte 1 and default flag 1
    // come from index and current in the record.
    EXPECT_EQ(slice(firmware.received[1], 10, 12 + 13), cat({0x00, 0x01, 21, 0, 0, 0, 7, 0, 13, 0, 1, 1}, wep));
    EXPECT_EQ(completions_of(set), 1u);
    // A current WEP key leaves wep_status at 0, the same value the ad hoc test uses for a network
    // using WEP.
    EXPECT_EQ(sta()->role.wep_status, 0u);

    KeyRecord ask;
    ask.index = 0xFF;
    Req get = key(CORA_ACT_GET, ask);
    EXPECT_EQ(issue(get), CORA_STATUS_SUCCESS);
    // Read-back fields land at payload 4 + record offset: disable at 4, index at 8, length at 16,
    // material at 20.
    EXPECT_EQ(get.get_u32(4), 0u);   // a key is in use
    EXPECT_EQ(get.get_u32(8), 1u);   // its index
    EXPECT_EQ(get.get_u32(16), 13u);
    EXPECT_EQ(slice(get.payload, 20, 13), wep);

    // Enabling a slot that holds nothing is refused; the WEP key in use stays.
    KeyRecord empty;
    empty.index = 3;
    empty.current = 1;
    Req refused = key(CORA_ACT_SET, empty);
    // Slot 3 has no stored key, so the request is rejected and the current index set above remains
    // 1.
    EXPECT_EQ(issue(refused), CORA_STATUS_FAILURE);
    EXPECT_EQ(refused.req.status_word, CORA_ERROR_CMD_REJECTED);
    EXPECT_EQ(sta()->role.wep_key_curr_index, 1);
}

TEST_F(SecurityRequestsTest, WepKeysCannotBeDisabledOrSwitchedWhileInAnAdHocNetworkUsingWep) {
    // Ad hoc mode, connected, with WEP in use (wep_status 0). This is the only state the
    // rejections below depend on in this test.
    sta()->role.bss_mode = 2;
    sta()->role.media_connected = 1;
    sta()->role.wep_status = 0;
    KeyRecord off;
    off.disable = 1;
    off.length = 5;
    Req disable = key(CORA_ACT_SET, off);
    EXPECT_EQ(issue(disable), CORA_STATUS_FAILURE);
    EXPECT_EQ(disable.req.status_word, CORA_ERROR_CMD_REJECTED);
    KeyRecord on;
    on.index = 0;
    on.current = 1;
    on.length = 5;
    on.material = key_with({1, 2, 3, 4, 5});
    Req enable = key(CORA_ACT_SET, on);
    EXPECT_EQ(issue(enable), CORA_STATUS_FAILURE);
    EXPECT_EQ(enable.req.status_word, CORA_ERROR_CMD_REJECTED);
    EXPECT_TRUE(firmware.received.empty());
    EXPECT_EQ(sta()->role.wep_status, 0u);

    // Outside such a network disabling removes the keys, then sends the filter without the WEP bit.
    sta()->role.media_connected = 0;
    Req later = key(CORA_ACT_SET, off);
    EXPECT_EQ(issue(later), CORA_STATUS_PENDING);
    run();
    // One key command goes out, and the last command received is the 0x0028 filter with the WEP
    // bit clear.
    EXPECT_EQ(sent(0x005e).size(), 1u);
    ASSERT_EQ(sent(0x0028).size(), 1u);
    EXPECT_EQ(get16(sent(0x0028)[0], 8) & 0x0008, 0);
    EXPECT_EQ(get16(firmware.received.back(), 0), 0x0028);
}

TEST_F(SecurityRequestsTest, TkipAndAesKeysAreBoundedAndAnAllZeroAdHocAesKeyRemovesIt) {
    KeyRecord too_long;
    too_long.length = 33;
    // A 33-byte key is refused as a bad request before any command is sent.
    Req refused = key(CORA_ACT_SET, too_long);
    EXPECT_EQ(issue(refused), CORA_STATUS_FAILURE);
    EXPECT_EQ(refused.req.status_word, CORA_ERROR_BAD_REQUEST);
    EXPECT_TRUE(firmware.received.empty());

    KeyRecord tkip;
    tkip.length = 32;
    tkip.material = counting(1, 32);
    tkip.mac = kPeer;
    Req accepted = key(CORA_ACT_SET, tkip);
    EXPECT_EQ(issue(accepted), CORA_STATUS_PENDING);
    run();
    ASSERT_EQ(sent(0x005e).size(), 1u);
    EXPECT_EQ(get16(sent(0x005e)[0], 14), 1);       // TKIP
    // Index 0 lacks bit 30, so outside ad hoc the key goes as a group key despite the peer
    // address.
    EXPECT_EQ(get16(sent(0x005e)[0], 16), 0x0005);  // enabled group key

    // Ad hoc: an AES key of 16 zero bytes to the broadcast address removes it and clears both ad hoc flags; the
    // broadcast address becomes the station's own and the key a group key.
    sta()->role.bss_mode = 2;
    // The station's own address, expected in place of the broadcast address in the removal
    // command.
    const Bytes own = {0x00, 0x50, 0x43, 0x21, 0x00, 0x09};
    for (size_t i = 0; i < 6; ++i) sta()->curr_addr[i] = own[i];
    sta()->adhoc_aes_enabled = 1;
    sta()->ibss_wpa2_enabled = 1;
    KeyRecord zero;
    zero.length = 16;
    zero.mac = repeat(0xFF, 6);
    Req adhoc = key(CORA_ACT_SET, zero);
    EXPECT_EQ(issue(adhoc), CORA_STATUS_PENDING);
    run();
    EXPECT_EQ(sta()->adhoc_aes_enabled, 0);
    EXPECT_EQ(sta()->ibss_wpa2_enabled, 0);
    ASSERT_EQ(sent(0x005e).size(), 2u);
    const Bytes removed = sent(0x005e)[1];
    EXPECT_EQ(get16(removed, 14), 2);       // AES
    EXPECT_EQ(get16(removed, 16), 0x0001);  // not enabled: removed
    // Offset 40 is the address inside the MAC TLV: 8 + 2 + 26 for the AES TLV, plus 4 for the MAC
    // TLV header.
    EXPECT_EQ(slice(removed, 40, 6), own);
    // The request's group field (record offset 76) is set to 1 on return.
    EXPECT_EQ(adhoc.get_u32(4 + 76), 1u);

    // A non-zero ad hoc AES key to a peer is a pairwise key that turns the flags on.
    KeyRecord peer;
    peer.length = 16;
    peer.material = key_with(counting(7, 16));
    peer.mac = kPeer;
    Req pairwise = key(CORA_ACT_SET, peer);
    EXPECT_EQ(issue(pairwise), CORA_STATUS_PENDING);
    run();
    EXPECT_EQ(sta()->adhoc_aes_enabled, 1);
    EXPECT_EQ(sta()->ibss_wpa2_enabled, 1);
    // Info 0x0006 is an enabled pairwise key, even with index 0, because the station is ad hoc.
    EXPECT_EQ(get16(sent(0x005e)[2], 16), 0x0006);
}

TEST_F(SecurityRequestsTest, TheAdHocAesKeyReadsBackOnlyOnceSet) {
    KeyRecord ask;
    ask.index = 0x40000000;
    ask.length = 16;
    Req early = key(CORA_ACT_GET, ask);
    // Before any ad hoc AES key is set, the read-back is a bad request.
    EXPECT_EQ(issue(early), CORA_STATUS_FAILURE);
    EXPECT_EQ(early.req.status_word, CORA_ERROR_BAD_REQUEST);
    sta()->adhoc_aes_enabled = 1;
    sta()->role.aes_key_len = 16;
    for (ULONG i = 0; i < 16; ++i) sta()->role.aes_key[i] = static_cast<UCHAR>(0xC0 + i);
    Req get = key(CORA_ACT_GET, ask);
    EXPECT_EQ(issue(get), CORA_STATUS_SUCCESS);
    EXPECT_EQ(slice(get.payload, 20, 16), counting(0xC0, 16));
    // No key bytes reach the log.
    for (const Line& line : os.lines) {
        EXPECT_EQ(line.text.find("c0 c1 c2"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("c0c1c2"), std::string::npos) << line.text;
    }
}

TEST_F(SecurityRequestsTest, IeHelpersSortElementsAndTheWpsSessionFollowsThem) {
    const Bytes wps = {0xDD, 0x06, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A};
    const Bytes wpa = {0xDD, 0x06, 0x00, 0x50, 0xF2, 0x01, 0x01, 0x00};
    const Bytes rsn = {0x30, 0x02, 0x01, 0x00};
    const Bytes other = {0xDD, 0x03, 0x00, 0x10, 0x18};
    // The WPS vendor IE goes into the generic buffer and starts a WPS session.
    EXPECT_EQ(wlan_set_gen_ie_helper(sta(), wps.data(), static_cast<ULONG>(wps.size())), CORA_STATUS_SUCCESS);
    EXPECT_EQ(sta()->role.wps_session, 1);
    EXPECT_EQ(sta()->role.gen_ie_buf_len, 8u);
    // The WPA vendor IE ends the session and is stored as the WPA IE. The generic buffer stays at
    // 8 bytes.
    EXPECT_EQ(wlan_set_gen_ie_helper(sta(), wpa.data(), static_cast<ULONG>(wpa.size())), CORA_STATUS_SUCCESS);
    EXPECT_EQ(sta()->role.wps_session, 0);
    EXPECT_EQ(sta()->wpa_enabled, 1);
    EXPECT_EQ(sta()->role.wpa_ie_len, 8);
    EXPECT_EQ(wlan_set_gen_ie_helper(sta(), rsn.data(), static_cast<ULONG>(rsn.size())), CORA_STATUS_SUCCESS);
    EXPECT_EQ(sta()->wpa_enabled, 0);
    EXPECT_EQ(sta()->wpa2_enabled, 1);
    EXPECT_EQ(wlan_set_gen_ie_helper(sta(), other.data(), static_cast<ULONG>(other.size())), CORA_STATUS_SUCCESS);
    // Other vendor IEs are appended after the WPS one: 8 + 5 = 13.
    EXPECT_EQ(sta()->role.gen_ie_buf_len, 13u);
    EXPECT_EQ(Bytes(sta()->role.gen_ie_buf + 8, sta()->role.gen_ie_buf + 13), other);

    // The generic buffer takes IEs while they stay below its 256 bytes.
    Bytes big(256 - 13 - 1, 0xDD);
    big[1] = static_cast<UCHAR>(big.size() - 2);
    // Passing 243 would bring the buffer to 256 and is refused. 242 brings it to 255 and is
    // accepted.
    EXPECT_EQ(wlan_set_gen_ie_helper(sta(), big.data(), static_cast<ULONG>(big.size() + 1)), CORA_STATUS_FAILURE);
    EXPECT_EQ(wlan_set_gen_ie_helper(sta(), big.data(), static_cast<ULONG>(big.size())), CORA_STATUS_SUCCESS);
    EXPECT_EQ(sta()->role.gen_ie_buf_len, 255u);

    // A WPA IE as long as its buffer cannot be told by its one-byte length: refused.
    Bytes long_wpa(256, 0x30);
    EXPECT_EQ(wlan_set_wpa_ie_helper(sta(), long_wpa.data(), 256), CORA_STATUS_FAILURE);
    EXPECT_EQ(wlan_set_wpa_ie_helper(sta(), long_wpa.data(), 255), CORA_STATUS_SUCCESS);
    EXPECT_EQ(sta()->role.wpa_ie_len, 255);

    // Authentication mode 0x80 drops the stored WPA IE.
    Req auth = Req(0x60000, 0x60001, CORA_ACT_SET, 84).u32(4, 0x80);
    EXPECT_EQ(cora_ioctl(adapter, &auth.req), CORA_STATUS_SUCCESS);
    EXPECT_EQ(sta()->role.wpa_ie_len, 0);
    EXPECT_EQ(sta()->wpa2_enabled, 0);
}

// Port control acts on the first station-role interface, whichever interface the request names.
class PortControlTest : public CoreFixture {
protected:
    void SetUp() override {
        // Three interfaces: priv[0] is the uAP, priv[1] the station and priv[2] Wi-Fi Direct.
        register_core({row(CORA_BSS_TYPE_UAP, 0), row(CORA_BSS_TYPE_STA, 0), row(CORA_BSS_TYPE_WFD, 0)});
    }
};

TEST_F(PortControlTest, PortControlOnAWifiDirectRequestChangesTheStationInterface) {
    cora_private* uap = adapter->priv[0];
    cora_private* sta = adapter->priv[1];
    cora_private* wfd = adapter->priv[2];
    // Bit 0 of bss_role is set on the uAP and clear on the station. This shows which interface
    // counts as station-role.
    ASSERT_NE(uap->bss_role & 0x01, 0);
    ASSERT_EQ(sta->bss_role & 0x01, 0);
    auto request = [](ULONG action, ULONG value) {
        Req r(0x60000, 0x60006, action, 84);
        r.u32(4, value);
        r.req.bss_index = 2;  // the Wi-Fi Direct interface
        return r;
    };
    Req set = request(CORA_ACT_SET, 1);
    EXPECT_EQ(cora_ioctl(adapter, &set.req), CORA_STATUS_SUCCESS);
    EXPECT_EQ(sta->role.port_ctrl_mode, 1);
    // Turning port control on leaves the port closed until a group key answer opens it.
    EXPECT_EQ(sta->role.port_open, 0);
    EXPECT_EQ(wfd->role.port_ctrl_mode, 0);
    EXPECT_EQ(uap->role.port_ctrl_mode, 0);
    Req get = request(CORA_ACT_GET, 0);
    EXPECT_EQ(cora_ioctl(adapter, &get.req), CORA_STATUS_SUCCESS);
    // The get reads back the mode from the station interface, even though the request names the
    // Wi-Fi Direct interface.
    EXPECT_EQ(get.get_u32(4), 1u);
    Req clear = request(CORA_ACT_SET, 0);
    EXPECT_EQ(cora_ioctl(adapter, &clear.req), CORA_STATUS_SUCCESS);
    EXPECT_EQ(sta->role.port_ctrl_mode, 0);
}

}  // namespace core_keys_test
