// Wi-Fi Direct in the core: the parameter, mode, action-frame and multi-channel commands byte for byte, their
// answers, the P2P element's attributes and the Wi-Fi Direct requests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/cora_internal.h"
#include "core/cora_wfd.h"
#include "core/wlan_scan.h"
#include "core/wlan_sta.h"
#include "core_sim.h"

namespace core_wfd_test {

using namespace core_test;
using Bytes = std::vector<UCHAR>;

// Joins byte pieces in order; used to assemble expected commands from their header and TLVs.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// An 8-byte command header: the code in bytes 0-1, then the total size including the header in
// bytes 2-3, each low byte first, then four zero bytes.
Bytes header(USHORT code, USHORT size) {
    return {static_cast<UCHAR>(code), static_cast<UCHAR>(code >> 8), static_cast<UCHAR>(size),
            static_cast<UCHAR>(size >> 8), 0, 0, 0, 0};
}
// Copies six bytes, so mac must hold at least that many.
void set_mac(UCHAR* out, const Bytes& mac) { std::memcpy(out, mac.data(), 6); }

// Builds single commands through wlan_ops_sta_prepare_cmd without sending them, then compares the
// bytes with hand-built expectations.
class WfdCommands : public CoreFixture {
protected:
    void SetUp() override { register_core(); }
    cora_private* priv() { return adapter->priv[0]; }

    // One command as the engine builds it, up to its size field.
    Bytes build(USHORT code, USHORT action, const void* data, cora_status* result = nullptr) {
        Bytes buf(CORA_CMD_BUF_SIZE, 0);
        cmd_set_code(buf.data(), code);
        const cora_status s =
            wlan_ops_sta_prepare_cmd(priv(), code, action, 0, nullptr, const_cast<void*>(data), buf.data());
        if (result != nullptr) *result = s;
        if (s != CORA_STATUS_SUCCESS) return {};
        return Bytes(buf.begin(), buf.begin() + get16(buf, 2));
    }
};

// A parameter record with every group the command sends.
cora_p2p_ie_params full_params() {
    cora_p2p_ie_params p{};
    p.a_present = 1;
    p.a_values[0] = 0x0102;
    p.a_values[1] = 0x0304;
    p.b_present = 1;
    p.b_value = 0x05;
    p.c_present = 1;
    set_mac(p.c_address, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F});
    p.device_address_present = 1;
    set_mac(p.device_address, {0x02, 0x11, 0x22, 0x33, 0x44, 0x54});
    p.e_present = 1;
    p.e_first = 0x1111;
    const UCHAR middle[4] = {1, 2, 3, 4};
    std::memcpy(p.e_middle, middle, 4);
    p.e_last = 0x2222;
    p.f_present = 1;
    p.f_value = 0x3333;
    p.go_intent_present = 1;
    p.go_intent = 0x05;
    p.first_channel_present = 1;
    p.first_channel = 6;
    p.first_channel_class = 81;
    p.op_channel_present = 1;
    p.op_channel = 11;
    p.op_channel_class = 81;
    std::memcpy(p.op_channel_country, "US ", 3);
    p.j_present = 1;
    set_mac(p.j_address, {0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F});
    p.ext_listen_present = 1;
    p.ext_listen_period = 1000;
    p.ext_listen_interval = 1500;
    p.intended_address_present = 1;
    set_mac(p.intended_address, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
    p.device_info_present = 1;
    set_mac(p.info_device_address, {0x02, 0x11, 0x22, 0x33, 0x44, 0x54});
    p.primary_type = {1, {0x00, 0x50, 0xF2, 0x04}, 1};
    p.secondary_count = 1;
    p.secondary_types[0] = {7, {0x00, 0x50, 0xF2, 0x04}, 1};
    p.config_methods = 0x0188;
    p.name_length = 2;
    std::memcpy(p.name, "PC", 2);
    p.group_id_present = 1;
    set_mac(p.group_device_address, {0x02, 0x11, 0x22, 0x33, 0x44, 0x54});
    p.group_ssid_length = 12;
    std::memcpy(p.group_ssid, "DIRECT-xy-GO", 12);
    p.device_cap_present = 1;
    p.device_cap[2] = 1;
    p.device_cap[5] = 1;
    p.group_cap_present = 1;
    p.group_cap[0] = 1;
    p.group_cap[2] = 4;  // any non-zero flag byte sets its bit
    p.group_cap[6] = 1;
    p.beacon_period_present = 1;
    p.beacon_period = 100;
    return p;
}

// After the 8-byte header and the 2-byte action word, each TLV is a two-byte type written low byte
// first (0x7c 0x01 is 0x017c), a two-byte length and the value. Sixteen TLVs totalling 171 bytes
// plus those 10 make the size 181.
TEST_F(WfdCommands, ParameterSetWritesEveryPresentGroupInItsOrder) {
    adapter->region_code = 0x30;  // the first channel triple takes the region's country
    const cora_p2p_ie_params p = full_params();
    // Traced values: device_cap bytes 2 and 5 give 0x24, and group_cap bytes 0, 2 and 6 give 0x45.
    // Listen period 1000 and interval 1500 become E8 03 and DC 05. Device info is 6 address + 2
    // methods + 8 primary type + 1 count + 8 secondary + 4 name header + 2 name = 31 bytes, with
    // methods, type words and name header written high byte first.
    const Bytes expected = cat({
        header(0x00ea, 181),
        {0x01, 0x00},
        {0x7c, 0x01, 0x04, 0x00, 0x02, 0x01, 0x04, 0x03},
        {0x7d, 0x01, 0x01, 0x00, 0x05},
        {0x7e, 0x01, 0x06, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F},
        {0xa1, 0x01, 0x06, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x54},
        {0x7f, 0x01, 0x08, 0x00, 0x11, 0x11, 0x01, 0x02, 0x03, 0x04, 0x22, 0x22},
        {0x80, 0x01, 0x02, 0x00, 0x33, 0x33},
        {0x81, 0x01, 0x01, 0x00, 0x05},
        {0x86, 0x01, 0x05, 0x00, 'E', 'U', ' ', 81, 6},
        {0x87, 0x01, 0x05, 0x00, 'U', 'S', ' ', 81, 11},
        {0x85, 0x01, 0x06, 0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F},
        {0x8e, 0x01, 0x04, 0x00, 0xE8, 0x03, 0xDC, 0x05},
        {0xa2, 0x01, 0x06, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55},
        {0xa4, 0x01, 31, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x54, 0x01, 0x88, 0x00, 0x01, 0x00, 0x50, 0xF2, 0x04,
         0x00, 0x01, 0x01, 0x00, 0x07, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01, 0x10, 0x11, 0x00, 0x02, 'P', 'C'},
        {0xa0, 0x01, 18, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x54, 'D', 'I', 'R', 'E', 'C', 'T', '-', 'x', 'y', '-',
         'G', 'O'},
        {0x82, 0x01, 0x02, 0x00, 0x24, 0x45},
        {0x2c, 0x01, 0x02, 0x00, 0x64, 0x00},
    });
    EXPECT_EQ(build(0x00ea, 1, &p), expected);
    EXPECT_EQ(os.count_lines("Region string being filled"), 0u);  // the operating channel had its own country
    EXPECT_EQ(os.count_lines("P2P config Operating Channel params: Channel: 11, Class: 81, Region String: US"), 1u);
}

// Device names are cut to 32 bytes, secondary types to ten and group SSIDs to 32, and a
// zero-length name or SSID leaves its part out. Capability sends only the byte whose present flag
// is set. An operating channel without a country takes the region's.
TEST_F(WfdCommands, ParameterSetBoundsNamesTypesAndSsids) {
    struct Case {
        const char* name;
        void (*tweak)(cora_p2p_ie_params&);
        Bytes expected_tlvs;
    };
    const Case cases[] = {
        {"a name of 40 bytes is sent as 32",
         [](cora_p2p_ie_params& p) {
             p.device_info_present = 1;
             p.name_length = 40;
             std::memset(p.name, 'n', sizeof p.name);
         },
         cat({{0xa4, 0x01, 17 + 4 + 32, 0x00},
              Bytes(6, 0),
              {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0x11, 0x00, 0x20},
              Bytes(32, 'n')})},
        {"a name of 0 bytes leaves the name attribute out",
         [](cora_p2p_ie_params& p) { p.device_info_present = 1; },
         cat({{0xa4, 0x01, 17, 0x00}, Bytes(17, 0)})},
        {"twelve secondary types are sent as ten",
         [](cora_p2p_ie_params& p) {
             p.device_info_present = 1;
             p.secondary_count = 12;
             for (auto& t : p.secondary_types) t = {0x0102, {9, 9, 9, 9}, 0x0304};
         },
         [] {
             // Device info of 17 fixed bytes plus ten 8-byte secondary types after a count byte of
             // 10. Each type is written 01 02, the four OUI bytes, then 03 04.
             Bytes b = {0xa4, 0x01, 17 + 80, 0x00};
             b.resize(4 + 16, 0);
             b.push_back(10);
             for (int i = 0; i < 10; ++i) b.insert(b.end(), {0x01, 0x02, 9, 9, 9, 9, 0x03, 0x04});
             return b;
         }()},
        {"a group SSID of 0 bytes sends the device address alone",
         [](cora_p2p_ie_params& p) {
             p.group_id_present = 1;
             set_mac(p.group_device_address, {1, 2, 3, 4, 5, 6});
         },
         {0xa0, 0x01, 0x06, 0x00, 1, 2, 3, 4, 5, 6}},
        {"a group SSID of 40 bytes is sent as 32",
         [](cora_p2p_ie_params& p) {
             p.group_id_present = 1;
             p.group_ssid_length = 40;
             std::memset(p.group_ssid, 's', sizeof p.group_ssid);
         },
         cat({{0xa0, 0x01, 38, 0x00}, Bytes(6, 0), Bytes(32, 's')})},
        {"device capability alone leaves the group byte 0",
         [](cora_p2p_ie_params& p) {
             p.device_cap_present = 1;
             std::memset(p.device_cap, 1, 6);
             std::memset(p.group_cap, 1, 7);
         },
         {0x82, 0x01, 0x02, 0x00, 0x3f, 0x00}},
        {"group capability alone leaves the device byte 0",
         [](cora_p2p_ie_params& p) {
             p.group_cap_present = 1;
             std::memset(p.device_cap, 1, 6);
             std::memset(p.group_cap, 1, 7);
         },
         {0x82, 0x01, 0x02, 0x00, 0x00, 0x7f}},
        {"an operating channel without a country takes the region's",
         [](cora_p2p_ie_params& p) {
             p.op_channel_present = 1;
             p.op_channel = 36;
             p.op_channel_class = 115;
         },
         {0x87, 0x01, 0x05, 0x00, 'J', 'P', ' ', 115, 36}},
    };
    adapter->region_code = 0x40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cora_p2p_ie_params p{};
        c.tweak(p);
        // The size is 10 for header and action word plus the TLVs; every case is a set, with
        // action word 1.
        const Bytes expected = cat({header(0x00ea, static_cast<USHORT>(10 + c.expected_tlvs.size())), {1, 0},
                                    c.expected_tlvs});
        EXPECT_EQ(build(0x00ea, 1, &p), expected);
    }
    // Only the operating-channel case lacks a country, so the region fill logs once across all
    // cases.
    EXPECT_EQ(os.count_lines("Region string being filled as per current region code"), 1u);
}

// A get sends action 0, adding a 0x0187 TLV with a zeroed value only when op_channel_present is
// set. Any action other than 0 or 1 trips an assertion and builds nothing.
TEST_F(WfdCommands, ParameterGetAsksForTheOperatingChannelOnlyWhenFlaggedAndOtherActionsAssert) {
    cora_p2p_ie_params p = full_params();
    EXPECT_EQ(build(0x00ea, 0, &p), cat({header(0x00ea, 19), {0, 0, 0x87, 0x01, 0x01, 0x00, 0, 0, 0, 0, 0}}));
    p.op_channel_present = 0;
    EXPECT_EQ(build(0x00ea, 0, &p), cat({header(0x00ea, 10), {0, 0}}));
    EXPECT_EQ(os.asserts, 0u);
    cora_status result = CORA_STATUS_SUCCESS;
    // Action 2 is neither get nor set.
    EXPECT_TRUE(build(0x00ea, 2, &p, &result).empty());
    EXPECT_EQ(result, 13);
    EXPECT_EQ(os.asserts, 1u);  // expected: the action 2 above
    EXPECT_EQ(os.count_lines("ASSERT: wlan_cmd_wfd_params_cfg"), 1u);
}

// Setting mode 5 also clears the search flag and the search target's mode and SSID length; mode 4
// leaves them alone. A get carries mode 0 whatever data it is given, and logs no mode.
TEST_F(WfdCommands, ModeCommandAndTheStopOfTheFindPhase) {
    const UCHAR mode5[2] = {5, 0};
    const UCHAR mode4[2] = {4, 0};
    adapter->wfd_search_flag = 1;
    adapter->wfd_search_target.mode = 1;
    adapter->wfd_search_target.ssid_len = 7;
    EXPECT_EQ(build(0x00eb, 1, mode4), cat({header(0x00eb, 12), {1, 0, 4, 0}}));
    EXPECT_EQ(adapter->wfd_search_flag, 1);
    EXPECT_EQ(build(0x00eb, 1, mode5), cat({header(0x00eb, 12), {1, 0, 5, 0}}));
    EXPECT_EQ(adapter->wfd_search_flag, 0);
    EXPECT_EQ(adapter->wfd_search_target.mode, 0);
    EXPECT_EQ(adapter->wfd_search_target.ssid_len, 0u);
    // A get carries mode 0.
    EXPECT_EQ(build(0x00eb, 0, mode5), cat({header(0x00eb, 12), {0, 0, 0, 0}}));
    EXPECT_EQ(os.count_lines("Set WFD Mode: 5"), 1u);
    EXPECT_EQ(os.count_lines("Set WFD Mode: 4"), 1u);
}

// The request's record: channel time, a word the command does not use, buffer weight.
TEST_F(WfdCommands, MultiChannelCommand) {
    // Channel time 0x2710 = 10000 fills bytes 0-3, 0x55 fills the unused word, and weight 3 sits
    // in byte 8. A set sends the four time bytes and the weight, 15 bytes in all; a get sends the
    // bare 10.
    const UCHAR record[9] = {0x10, 0x27, 0x00, 0x00, 0x55, 0x00, 0x00, 0x00, 0x03};
    EXPECT_EQ(build(0x011e, 1, record), cat({header(0x011e, 15), {1, 0, 0x10, 0x27, 0, 0, 0x03}}));
    EXPECT_EQ(build(0x011e, 0, record), cat({header(0x011e, 10), {0, 0}}));
    EXPECT_EQ(os.count_lines("Channel_time: 10000"), 1u);
    EXPECT_EQ(os.count_lines("Buffer_weight: 3"), 1u);
}

// Every field is filled; each subtype picks its own TLVs from these.
cora_wfd_action_frame full_frame(UCHAR subtype) {
    cora_wfd_action_frame f{};
    f.subtype = subtype;
    set_mac(f.peer_address, {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01});
    f.dialog_token = 0x21;
    f.send_timeout = 500;
    f.go_intent = 0x0F;
    f.go_config_timeout = 150;
    f.client_config_timeout = 100;
    set_mac(f.intended_interface_address, {0x02, 0x11, 0x22, 0x33, 0x45, 0x54});
    f.device_cap[0] = 1;
    f.device_cap[4] = 1;
    f.group_capability = 0x0A;
    set_mac(f.group_device_address, {0x02, 0x11, 0x22, 0x33, 0x44, 0x54});
    f.group_ssid_length = 9;
    std::memcpy(f.group_ssid, "DIRECT-ab", 9);
    f.invitation_flags = 1;
    set_mac(f.group_bssid, {0x02, 0x11, 0x22, 0x33, 0x46, 0x54});
    f.operating_channel = 6;
    f.operating_class = 81;
    std::memcpy(f.country, "DE ", 3);
    f.status = 7;
    return f;
}

// The frame body in front of the TLVs: receiver, category 4, action 9, OUI 50 6F 9A, type 9, subtype, token.
Bytes action_body(UCHAR subtype) {
    return {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01, 4, 9, 0x50, 0x6F, 0x9A, 9, subtype, 0x21};
}

// Each action-frame command is the 8-byte header, 14 bytes of frame body and the subtype's TLVs,
// with the 0x01b3 transmit TLV always last. Capability byte 0x11 comes from device_cap bytes 0 and
// 4, and 0x0A is group_capability as given. F4 01 is send_timeout 500.
TEST_F(WfdCommands, ActionFramesCarryTheTlvsOfTheirSubtype) {
    const Bytes status = {0xa3, 0x01, 0x01, 0x00, 7};
    const Bytes intent = {0x81, 0x01, 0x01, 0x00, 0x0F};
    const Bytes timeouts = {0xa5, 0x01, 0x02, 0x00, 150, 100};
    const Bytes intended = {0xa2, 0x01, 0x06, 0x00, 0x02, 0x11, 0x22, 0x33, 0x45, 0x54};
    const Bytes capability = {0x82, 0x01, 0x02, 0x00, 0x11, 0x0A};
    const Bytes group_id = {0xa0, 0x01, 15, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x54,
                            'D', 'I', 'R', 'E', 'C', 'T', '-', 'a', 'b'};
    const Bytes flags = {0xa6, 0x01, 0x01, 0x00, 1};
    const Bytes bssid = {0xa7, 0x01, 0x06, 0x00, 0x02, 0x11, 0x22, 0x33, 0x46, 0x54};
    const Bytes channel = {0x87, 0x01, 0x05, 0x00, 'D', 'E', ' ', 81, 6};
    const Bytes tx = {0xb3, 0x01, 0x04, 0x00, 0xF4, 0x01, 30, 0};
    struct Case {
        UCHAR subtype;
        Bytes tlvs;
    };
    const Case cases[] = {
        {0, cat({intent, timeouts, intended, capability, tx})},
        {1, cat({status, intent, timeouts, intended, capability, group_id, tx})},
        {2, cat({status, capability, group_id, tx})},
        {3, cat({timeouts, flags, bssid, channel, group_id, tx})},
        {4, cat({status, timeouts, bssid, channel, tx})},
        {7, cat({capability, group_id, tx})},
        {8, tx},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.subtype));
        const cora_wfd_action_frame f = full_frame(c.subtype);
        const Bytes expected =
            cat({header(0x00f4, static_cast<USHORT>(22 + c.tlvs.size())), action_body(c.subtype), c.tlvs});
        EXPECT_EQ(build(0x00f4, c.subtype, &f), expected);
    }
    // Only subtypes 3 and 4 carry the operating channel, and only the first of them logs its
    // country.
    EXPECT_EQ(os.count_lines("Inv Req Action Frame Operating Channel Params: Channel: 6, Class: 81, Region String: DE"),
              1u);
    EXPECT_EQ(os.count_lines("Inv Resp Action Frame Operating Channel Params: Channel: 6, Class: 81"), 1u);
    EXPECT_EQ(os.count_lines("Unsupported Command Action"), 0u);
}

// For subtype 3, an empty SSID, an all-zero BSSID and channel 0 leave their TLVs out. Extra
// elements come first, in a 0x0169 TLV.
TEST_F(WfdCommands, ActionFrameOptionalTlvsExtraElementsAndUnknownSubtypes) {
    cora_wfd_action_frame f = full_frame(3);
    f.group_ssid_length = 0;
    std::memset(f.group_bssid, 0, 6);
    f.operating_channel = 0;
    f.ie_length = 4;
    const UCHAR extra[4] = {0xdd, 0x02, 0xab, 0xcd};
    std::memcpy(f.ies, extra, 4);
    const Bytes tlvs = {0x69, 0x01, 0x04, 0x00, 0xdd, 0x02, 0xab, 0xcd,  // extra elements first
                        0xa5, 0x01, 0x02, 0x00, 150,  100,              // timeouts
                        0xa6, 0x01, 0x01, 0x00, 1,                      // invitation flags
                        0xb3, 0x01, 0x04, 0x00, 0xF4, 0x01, 30,   0};
    EXPECT_EQ(build(0x00f4, 3, &f), cat({header(0x00f4, static_cast<USHORT>(22 + tlvs.size())), action_body(3), tlvs}));

    // Extra elements longer than the record's room are cut to it.
    cora_wfd_action_frame big = full_frame(8);
    // 300 bytes are asked for, but the extra elements are cut to 256, so 22 + 4 + 256 + 8 bytes
    // are sent. The IE TLV's length field at 24 reads 256, its last byte is at 22 + 4 + 255, and
    // the transmit TLV's type starts right after.
    big.ie_length = 300;
    std::memset(big.ies, 0x77, sizeof big.ies);
    const Bytes sent = build(0x00f4, 8, &big);
    ASSERT_EQ(sent.size(), 22u + 4 + 256 + 8);
    EXPECT_EQ(get16(sent, 24), 256u);
    EXPECT_EQ(sent[22 + 4 + 255], 0x77);
    EXPECT_EQ(get16(sent, 22 + 4 + 256), 0x01b3u);

    // An unknown subtype still sends the bare frame body.
    cora_wfd_action_frame odd = full_frame(5);
    // Subtype 5 gets no TLVs; even its extra elements are left out.
    odd.ie_length = 4;
    EXPECT_EQ(build(0x00f4, 5, &odd), cat({header(0x00f4, 22), action_body(5)}));
    EXPECT_EQ(os.count_lines("Unsupported Command Action"), 1u);
}

// A request whose payload is the WFD group's 1,244 bytes.
struct WfdReq {
    // The sub-request id fills bytes 0-3, and the request's record starts at byte 4.
    Bytes payload = Bytes(CORA_WFD_PAYLOAD_MIN, 0);
    cora_ioctl_req req{};
    WfdReq(ULONG sub, ULONG action) {
        put32(payload, 0, sub);
        req.request_id = CORA_IOCTL_WFD_CFG;
        req.action = action;
        // req.payload points into this object's own vector, so a WfdReq is used where it was
        // built.
        req.payload = payload.data();
        req.payload_len = static_cast<ULONG>(payload.size());
    }
    // The record viewed as parameters, at payload offset 4.
    cora_p2p_ie_params* params() { return reinterpret_cast<cora_p2p_ie_params*>(payload.data() + 4); }
};

// The response TLV's channel sits at offset 18: 8 header + 2 action + 4 TLV header + 3 country + 1
// class. It is stored at record offset 47.
TEST_F(WfdCommands, AnswersFillTheRequestRecordOnlyForGets) {
    // The parameter get: the channel of the 0x0187 TLV (response offset 18) becomes the record's.
    WfdReq params(CORA_OID_WFD_CONFIG_PARAMS, CORA_ACT_GET);
    params.params()->op_channel_present = 1;
    Bytes resp = cat({header(0x80ea, 19), {0, 0, 0x87, 0x01, 0x01, 0x00, 'U', 'S', ' ', 81, 149}});
    EXPECT_EQ(wlan_ret_wfd_cfg_param(priv(), resp.data(), &params.req), CORA_STATUS_SUCCESS);
    EXPECT_EQ(params.payload[4 + 47], 149);
    // A set answer, a record without the flag and an answer too short for the channel change nothing.
    resp[18] = 44;
    // Byte 8 is the action word; 1 makes this a set answer.
    resp[8] = 1;
    EXPECT_EQ(wlan_ret_wfd_cfg_param(priv(), resp.data(), &params.req), CORA_STATUS_SUCCESS);
    resp[8] = 0;
    Bytes short_resp = cat({header(0x80ea, 10), {0, 0}});
    EXPECT_EQ(wlan_ret_wfd_cfg_param(priv(), short_resp.data(), &params.req), CORA_STATUS_SUCCESS);
    params.params()->op_channel_present = 0;
    EXPECT_EQ(wlan_ret_wfd_cfg_param(priv(), resp.data(), &params.req), CORA_STATUS_SUCCESS);
    EXPECT_EQ(params.payload[4 + 47], 149);
    // A missing request is accepted and nothing is written.
    EXPECT_EQ(wlan_ret_wfd_cfg_param(priv(), resp.data(), nullptr), CORA_STATUS_SUCCESS);

    // The mode get: the mode from response offset 10 at request offset 4.
    WfdReq mode(CORA_OID_WFD_MODE_CONFIG, CORA_ACT_GET);
    Bytes mode_resp = cat({header(0x80eb, 12), {0, 0, 29, 0}});
    EXPECT_EQ(wlan_ret_wfd_mode_cfg(priv(), mode_resp.data(), &mode.req), CORA_STATUS_SUCCESS);
    EXPECT_EQ(get16(mode.payload, 4), 29u);
    // A set answer carrying mode 13 leaves the stored 29.
    mode_resp[8] = 1;
    mode_resp[10] = 13;
    EXPECT_EQ(wlan_ret_wfd_mode_cfg(priv(), mode_resp.data(), &mode.req), CORA_STATUS_SUCCESS);
    EXPECT_EQ(get16(mode.payload, 4), 29u);
}

// Requests go through cora_ioctl, as a caller would issue them.
class WfdRequests : public WfdCommands {
protected:
    cora_status ask(WfdReq& r) { return cora_ioctl(adapter, &r.req); }
};

// The answer of a P2P element request with the mandatory attributes only.
TEST_F(WfdRequests, P2pElementWithTheMandatoryAttributesOnly) {
    WfdReq r(CORA_OID_WFD_P2P_IE_PARAMS, CORA_ACT_GET);
    cora_p2p_ie_params& p = *r.params();
    std::memset(p.device_cap, 1, 6);
    p.group_cap[2] = 1;  // group limit: bit 2
    set_mac(p.device_id, {0x02, 0x11, 0x22, 0x33, 0x44, 0x54});
    std::memcpy(p.listen_country, "US\x04", 3);
    p.listen_class = 81;
    p.listen_channel = 11;
    std::memcpy(p.channel_list_country, "US\x04", 3);
    p.channel_entry_count = 2;
    p.channel_entries[0] = {81, 3, {1, 6, 11}};
    p.channel_entries[1] = {115, 2, {36, 40}};
    set_mac(p.info_device_address, {0x02, 0x11, 0x22, 0x33, 0x44, 0x54});
    p.config_methods = 0x0100;
    p.primary_type = {1, {0x00, 0x50, 0xF2, 0x04}, 1};
    std::memcpy(p.oper_country, "US\x04", 3);
    p.oper_class = 81;
    p.oper_channel = 11;
    set_mac(p.p2p_intended_address, {0x02, 0x11, 0x22, 0x33, 0x45, 0x54});
    ASSERT_EQ(ask(r), CORA_STATUS_SUCCESS);
    // Each attribute is an id byte, a length written low byte first, and the value. Capability
    // 0x3f sets the six device flags and 0x04 sets group bit 2. The channel list is 3 country + (1
    // + 1 + 3) + (1 + 1 + 2) = 12 bytes. Device info is 6 + 2 + 8 + 1 + 4 = 21, ending in a name
    // attribute of length 0.
    const Bytes expected = {
        0x02, 0x02, 0x00, 0x3f, 0x04,                                            // capability
        0x03, 0x06, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x54,                    // device ID
        0x06, 0x05, 0x00, 'U', 'S', 0x04, 81, 11,                                // listen channel
        0x09, 0x06, 0x00, 0x02, 0x11, 0x22, 0x33, 0x45, 0x54,                    // intended interface address
        0x0b, 0x0c, 0x00, 'U', 'S', 0x04, 81, 3, 1, 6, 11, 115, 2, 36, 40,       // channel list
        0x0d, 21, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x54, 0x01, 0x00,          // device info: address, methods
        0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01, 0x00, 0x10, 0x11, 0x00, 0x00,  // type, count, empty name
        0x11, 0x05, 0x00, 'U', 'S', 0x04, 81, 11,                                // operating channel
    };
    // answer_length is set to exactly the bytes written.
    EXPECT_EQ(p.answer_length, expected.size());
    EXPECT_EQ(Bytes(p.answer, p.answer + expected.size()), expected);
}

// Mandatory attributes appear even when their fields are zero, and all attributes come in
// ascending id order. Device info grows to 38 with one 8-byte secondary type and a 9-byte name.
// The group ID is 6 + 32 after the SSID cut, and the interface attribute is 6 + 1 count + 6 = 13.
TEST_F(WfdRequests, P2pElementWithEveryOptionalAttribute) {
    WfdReq r(CORA_OID_WFD_P2P_IE_PARAMS, CORA_ACT_GET);
    cora_p2p_ie_params& p = *r.params();
    p.go_intent_present = 1;
    p.go_intent = 5;
    p.config_timeout_present = 1;
    p.go_config_timeout = 150;
    p.client_config_timeout = 100;
    p.group_bssid_present = 1;
    set_mac(p.group_bssid, {0xB0, 1, 2, 3, 4, 5});
    p.ext_listen_present = 1;
    p.ext_listen_period = 1000;
    p.ext_listen_interval = 1500;
    p.manageability_present = 1;
    p.manageability = 0x01;
    p.group_id_present = 1;
    set_mac(p.group_device_address, {0xC0, 1, 2, 3, 4, 5});
    p.group_ssid_length = 40;  // cut to 32
    std::memset(p.group_ssid, 'g', sizeof p.group_ssid);
    p.interface_present = 1;
    set_mac(p.interface_device_address, {0xD0, 1, 2, 3, 4, 5});
    p.interface_count = 1;
    set_mac(p.interface_address, {0xE0, 1, 2, 3, 4, 5});
    p.secondary_count = 1;
    p.secondary_types[0] = {3, {0x00, 0x50, 0xF2, 0x04}, 5};
    p.name_length = 9;
    std::memcpy(p.name, "My-WFD-PC", 9);
    ASSERT_EQ(ask(r), CORA_STATUS_SUCCESS);
    const Bytes expected = cat({
        {0x02, 0x02, 0x00, 0x00, 0x00},
        {0x03, 0x06, 0x00, 0, 0, 0, 0, 0, 0},
        {0x04, 0x01, 0x00, 5},
        {0x05, 0x02, 0x00, 150, 100},
        {0x06, 0x05, 0x00, 0, 0, 0, 0, 0},
        {0x07, 0x06, 0x00, 0xB0, 1, 2, 3, 4, 5},
        {0x08, 0x04, 0x00, 0xE8, 0x03, 0xDC, 0x05},
        {0x09, 0x06, 0x00, 0, 0, 0, 0, 0, 0},
        {0x0a, 0x01, 0x00, 0x01},
        {0x0b, 0x03, 0x00, 0, 0, 0},
        {0x0d, 38, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x03, 0x00, 0x50, 0xF2, 0x04,
         0x00, 0x05, 0x10, 0x11, 0x00, 0x09, 'M', 'y', '-', 'W', 'F', 'D', '-', 'P', 'C'},
        cat({{0x0f, 38, 0x00, 0xC0, 1, 2, 3, 4, 5}, Bytes(32, 'g')}),
        {0x10, 13, 0x00, 0xD0, 1, 2, 3, 4, 5, 1, 0xE0, 1, 2, 3, 4, 5},
        {0x11, 0x05, 0x00, 0, 0, 0, 0, 0},
    });
    EXPECT_EQ(p.answer_length, expected.size());
    EXPECT_EQ(Bytes(p.answer, p.answer + expected.size()), expected);
}

TEST_F(WfdRequests, P2pElementThatOutgrowsItsRoomIsRefusedAndSetIsUnknown) {
    WfdReq r(CORA_OID_WFD_P2P_IE_PARAMS, CORA_ACT_GET);
    cora_p2p_ie_params& p = *r.params();
    p.channel_entry_count = 9;  // cut to 5 entries of at most 128 channels: far beyond the element's room
    for (auto& e : p.channel_entries) e.count = 200;
    p.answer_length = 0xBEEF;
    // The element would not fit, so the request fails with RESOURCE. answer_length and the payload
    // size are left as they were.
    EXPECT_EQ(ask(r), CORA_STATUS_RESOURCE);
    EXPECT_EQ(p.answer_length, 0xBEEFu);
    EXPECT_EQ(r.payload.size(), CORA_WFD_PAYLOAD_MIN);

    WfdReq set(CORA_OID_WFD_P2P_IE_PARAMS, CORA_ACT_SET);
    // Only a get is known for the P2P element request.
    EXPECT_EQ(ask(set), CORA_STATUS_INVAL);
    EXPECT_EQ(set.req.status_word, CORA_ERROR_UNKNOWN_REQUEST);

    // The builders refuse missing pointers and a room too small, writing nothing.
    UCHAR dest[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    ULONG length = 99;
    EXPECT_EQ(wlan_wfd_build_p2p_ie_dev_id_tlv(priv(), nullptr, dest, 8, &length), CORA_STATUS_INVAL);
    EXPECT_EQ(wlan_wfd_build_p2p_ie_dev_id_tlv(priv(), &p, nullptr, 8, &length), CORA_STATUS_INVAL);
    EXPECT_EQ(wlan_wfd_build_p2p_ie_dev_id_tlv(priv(), &p, dest, 8, nullptr), CORA_STATUS_INVAL);
    // A device ID attribute needs 3 + 6 = 9 bytes, more than the room of 8. Nothing is written and
    // length keeps 99.
    EXPECT_EQ(wlan_wfd_build_p2p_ie_dev_id_tlv(priv(), &p, dest, 8, &length), CORA_STATUS_RESOURCE);
    EXPECT_EQ(length, 99u);
    EXPECT_EQ(dest[0], 0xAA);
    // The GO intent attribute is 3 + 1 = 4 bytes and fits a room of exactly 4.
    EXPECT_EQ(wlan_wfd_build_p2p_ie_go_intent_tlv(priv(), &p, dest, 4, &length), CORA_STATUS_SUCCESS);
    EXPECT_EQ(length, 4u);
}

// The request reads a P2P element from payload offset 16. It writes back 13 bytes from offset 4:
// the device info's address, the group BSSID and the operating channel number.
TEST_F(WfdRequests, GoOperatingParametersFromTheElement) {
    WfdReq r(CORA_OID_WFD_GO_OP_PARAMS, CORA_ACT_GET);
    // The length byte, 41, covers the OUI and type (4) and the three attributes with their 3-byte
    // headers.
    const Bytes element = {0xdd, 4 + 3 + 17 + 3 + 6 + 3 + 5, 0x50, 0x6F, 0x9A, 0x09,
                           0x0d, 17, 0x00, 0x02, 0x77, 0x66, 0x55, 0x44, 0x33, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                           0x07, 0x06, 0x00, 0x02, 0x77, 0x66, 0x55, 0x44, 0x34,
                           0x11, 0x05, 0x00, 'U', 'S', 0x04, 81, 6};
    std::copy(element.begin(), element.end(), r.payload.begin() + 16);
    ASSERT_EQ(ask(r), CORA_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(r.payload.begin() + 4, r.payload.begin() + 17),
              (Bytes{0x02, 0x77, 0x66, 0x55, 0x44, 0x33, 0x02, 0x77, 0x66, 0x55, 0x44, 0x34, 6}));
    EXPECT_EQ(r.req.bytes_done, 28u);

    WfdReq set(CORA_OID_WFD_GO_OP_PARAMS, CORA_ACT_SET);
    // The GO parameters request supports only a get, and the action-frame request only a set.
    EXPECT_EQ(ask(set), CORA_STATUS_NOSUPPORT);
    WfdReq action(CORA_OID_WFD_SEND_ACTION_FRAME, CORA_ACT_GET);
    EXPECT_EQ(ask(action), CORA_STATUS_NOSUPPORT);
}

// Extra elements beyond 256 bytes, or an SSID beyond 32, are refused before anything is built,
// matching the limits the command builder cuts to.
TEST_F(WfdRequests, ActionFramesWithElementsOrSsidsBeyondTheirRoomAreRefused) {
    struct Case {
        ULONG ie_length;
        ULONG ssid_length;
    };
    for (const Case c : {Case{257, 0}, Case{0, 33}}) {
        WfdReq r(CORA_OID_WFD_SEND_ACTION_FRAME, CORA_ACT_SET);
        auto* f = reinterpret_cast<cora_wfd_action_frame*>(r.payload.data() + 4);
        f->ie_length = c.ie_length;
        f->group_ssid_length = c.ssid_length;
        EXPECT_EQ(ask(r), CORA_STATUS_INVAL);
        EXPECT_EQ(r.req.status_word, CORA_ERROR_BAD_REQUEST);
    }
}

// Only scan-table entries flagged P2P are compared, and only among the first num_in_scan_table
// entries.
TEST_F(WfdRequests, DevicePresenceLooksOnlyAtP2pEntries) {
    bss_descriptor* table = wlan_scan_table(adapter);
    const UCHAR peer[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
    std::memcpy(table[0].bssid, peer, 6);  // same address, not a P2P device
    table[0].p2p_present = 0;
    std::memcpy(table[1].bssid, peer, 6);
    table[1].p2p_present = 1;
    // Exposes entry 0 alone: it has the same address but is not P2P, so the answer is 0.
    adapter->num_in_scan_table = 1;

    Bytes payload(16, 0);
    put32(payload, 0, CORA_OID_SCAN_P2P_DEVICE_PRESENT);
    // Preset so that a written 0 is visible.
    payload[4] = 0xEE;
    std::memcpy(payload.data() + 5, peer, 6);
    cora_ioctl_req req{};
    req.request_id = CORA_IOCTL_SCAN;
    req.action = CORA_ACT_GET;
    req.payload = payload.data();
    req.payload_len = static_cast<ULONG>(payload.size());
    ASSERT_EQ(cora_ioctl(adapter, &req), CORA_STATUS_SUCCESS);
    EXPECT_EQ(payload[4], 0);
    // Sub-request id, answer byte and address: 4 + 1 + 6 bytes.
    EXPECT_EQ(req.bytes_done, 11u);
    // Entry 1 is now searched too, and it matches.
    adapter->num_in_scan_table = 2;
    ASSERT_EQ(cora_ioctl(adapter, &req), CORA_STATUS_SUCCESS);
    EXPECT_EQ(payload[4], 1);
    EXPECT_EQ(os.count_lines("Match found at index: 1"), 1u);
    req.action = CORA_ACT_SET;
    // The presence request accepts only a get.
    EXPECT_EQ(cora_ioctl(adapter, &req), CORA_STATUS_INVAL);
    adapter->num_in_scan_table = 0;
}


// The core over the simulated firmware with a Wi-Fi Direct interface at BSS index 1.
class WfdOnTheAir : public ::testing::Test {
protected:
    // The registration hook adds a Wi-Fi Direct interface at BSS index 1, which requests below
    // name through bss_index.
    SimCore core{{}, [](cora_registration& reg) { reg.bss_attr[1] = row(CORA_BSS_TYPE_WFD, 0); }};
    const Bytes peer_address = {0x02, 0x50, 0x2D, 0x50, 0x45, 0x01};

    // Gives the simulated firmware one peer at peer_address whose behaviour follows answer. A
    // refusing peer answers with status 1.
    void add_peer(wlan_fw::WfdPeerAnswer answer) {
        wlan_fw::WfdPeer peer;
        std::copy(peer_address.begin(), peer_address.end(), peer.device_address.begin());
        peer.name = "Peer-One";
        peer.answer = answer;
        peer.refusal_status = 1;
        core.fw->state().wfd.peers.push_back(peer);
    }
    // Sends one action frame of this subtype through the action-frame request; the request's status.
    cora_status send(UCHAR subtype, UCHAR token, Req& r) {
        r = Req(CORA_IOCTL_WFD_CFG, CORA_OID_WFD_SEND_ACTION_FRAME, CORA_ACT_SET, CORA_WFD_PAYLOAD_MIN);
        r.req.bss_index = 1;
        auto* f = reinterpret_cast<cora_wfd_action_frame*>(r.payload.data() + 4);
        f->subtype = subtype;
        std::memcpy(f->peer_address, peer_address.data(), 6);
        f->dialog_token = token;
        f->go_intent = 0x0F;
        return core.issue(r);
    }
    // The events the OS side saw with this id, in arrival order.
    std::vector<Event> events(ULONG id) const {
        std::vector<Event> out;
        for (const Event& e : core.os.events)
            if (e.id == id) out.push_back(e);
        return out;
    }
};

TEST_F(WfdOnTheAir, TheFrameGoesOutItsStatusComesBackAndThePeerAnswers) {
    add_peer(wlan_fw::WfdPeerAnswer::answers);
    Req r(0, 0, 0, 0);
    ASSERT_EQ(send(0, 0x31, r), CORA_STATUS_PENDING);
    core.run(50);
    ASSERT_EQ(core.completions_of(r), 1u);
    EXPECT_EQ(core.completion_of(r)->status, CORA_STATUS_SUCCESS);

    const auto& air = core.fw->state().wfd.air;
    // The air log holds the adapter's frame, then the peer's answer with subtype 1.
    ASSERT_EQ(air.size(), 2u);
    EXPECT_TRUE(air[0].from_adapter);
    // Action frame from the adapter's Wi-Fi Direct interface: category 4, action 9, P2P OUI, subtype 0, token.
    EXPECT_EQ(Bytes(air[0].frame.begin() + 24, air[0].frame.begin() + 32),
              (Bytes{4, 9, 0x50, 0x6F, 0x9A, 0x09, 0, 0x31}));
    // 0xD0 is the 802.11 frame-control byte of an action frame, whose body begins after the
    // 24-byte management header.
    EXPECT_EQ(air[0].frame[0], 0xD0);
    EXPECT_FALSE(air[1].from_adapter);
    EXPECT_EQ(air[1].subtype, 1);

    // The transmit status: type 18 (GO negotiation request sent), status 0, the peer.
    const auto sent = events(CORA_EVENT_ID_WFD_TX_SENT);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(get16(sent[0].body, 2), 18u);
    EXPECT_EQ(get16(sent[0].body, 4), 0u);
    EXPECT_EQ(Bytes(sent[0].body.begin() + 6, sent[0].body.begin() + 12), peer_address);
    // The peer's GO negotiation response as the module reads it: header from 2, body from 32.
    const auto received = events(CORA_EVENT_ID_WFD_RX_RECEIVED);
    ASSERT_EQ(received.size(), 1u);
    const Bytes& body = received[0].body;
    ASSERT_GE(body.size(), 40u);
    // The event's bytes from offset 2 are the frame, so body offset 12 is frame offset 10, the
    // transmitter address.
    EXPECT_EQ(body[2] & 0xF0, 0xD0);
    EXPECT_EQ(Bytes(body.begin() + 12, body.begin() + 18), peer_address);
    EXPECT_EQ(Bytes(body.begin() + 32, body.begin() + 40), (Bytes{4, 9, 0x50, 0x6F, 0x9A, 0x09, 1, 0x31}));
}

// A silent peer produces only the transmit status. A refusing peer answers, and its answer carries
// its refusal_status.
TEST_F(WfdOnTheAir, ASilentPeerNeverAnswersAndARefusingOneSaysWhy) {
    add_peer(wlan_fw::WfdPeerAnswer::silent);
    Req r(0, 0, 0, 0);
    ASSERT_EQ(send(7, 2, r), CORA_STATUS_PENDING);
    core.run(50);
    EXPECT_EQ(events(CORA_EVENT_ID_WFD_TX_SENT).size(), 1u);
    EXPECT_TRUE(events(CORA_EVENT_ID_WFD_RX_RECEIVED).empty());

    core.fw->state().wfd.peers.back().answer = wlan_fw::WfdPeerAnswer::refuses;
    ASSERT_EQ(send(0, 3, r), CORA_STATUS_PENDING);
    core.run(50);
    const auto received = events(CORA_EVENT_ID_WFD_RX_RECEIVED);
    ASSERT_EQ(received.size(), 1u);
    // The P2P element follows the action header: DD len 50 6F 9A 09, then the status attribute {0, 1, 0, status}.
    const Bytes& body = received[0].body;
    ASSERT_GE(body.size(), 50u);
    // Offset 40 is 32 plus the 8 action-header bytes, where the P2P element begins. Its six-byte
    // element header ends at 46, where the status attribute holds id 0, length 1 and status 1.
    EXPECT_EQ(body[40], 0xdd);
    EXPECT_EQ(Bytes(body.begin() + 46, body.begin() + 50), (Bytes{0, 1, 0, 1}));
}

}  // namespace core_wfd_test
