// The multicast, coalescing, memory-efficient filter and wake-pattern commands: their bytes, their bounds, and what
// their answers give back.
#include <gtest/gtest.h>

#include "core_rx_fixture.h"
#include "core_sim.h"

namespace core_filter_cmds_test {

using namespace core_test;

// Each case builds its command into the shared cmd buffer after start(). The largest sizes
// accepted below come to at most these 2048 bytes, and the next size up is refused.
class FilterCmdTest : public RxCore {
protected:
    void SetUp() override { start(); }
    UCHAR cmd[2048] = {};
    // Reads the command's own size from the 16-bit word at offset 2 of its header and returns that
    // many bytes, so bytes the builder did not count are left out. A multicast command of size 204
    // gives 204 bytes.
    Bytes cmd_bytes() const { return Bytes(cmd, cmd + get16(Bytes(cmd, cmd + 4), 2)); }
};

TEST_F(FilterCmdTest, TheMulticastListIsAlways204BytesAndHoldsAtMost32Addresses) {
    struct Case {
        ULONG count;
        bool built;
    };
    for (const Case& c : {Case{0, true}, Case{2, true}, Case{32, true}, Case{33, false}, Case{0xFFFFFFFF, false}}) {
        SCOPED_TRACE(c.count);
        // The record has the count at offset 4 and 33 addresses' worth of bytes from offset 8. A
        // builder that copied past the count would leave nonzero bytes where zeros are expected.
        Bytes record(8 + 33 * 6, 0);
        put32(record, 4, c.count);
        // Each byte holds its own index, so copied address bytes differ from the zero padding and
        // from the 0xEE fill.
        for (size_t i = 8; i < record.size(); ++i) record[i] = static_cast<UCHAR>(i);
        // Prefilling with 0xEE proves that every zero checked below was written by the builder.
        std::fill(std::begin(cmd), std::end(cmd), 0xEE);
        const cora_status s = wlan_cmd_mac_multicast_adr(priv, cmd, 1, record.data());
        if (!c.built) {
            EXPECT_NE(s, CORA_STATUS_SUCCESS);
            continue;
        }
        ASSERT_EQ(s, CORA_STATUS_SUCCESS);
        const Bytes b = cmd_bytes();
        // The 8-byte header, the action word, the count word and room for 32 addresses give 8 + 2
        // + 2 + 32 x 6 = 204, whatever the count.
        ASSERT_EQ(b.size(), 204u);
        EXPECT_EQ(get16(b, 0), 0x0010);
        EXPECT_EQ(get16(b, 8), 1);
        EXPECT_EQ(get16(b, 10), c.count);
        // With a count of 2, bytes 12 to 23 match record[8..19] and the remaining 180 bytes are
        // zero.
        for (size_t i = 0; i < 192; ++i)
            EXPECT_EQ(b[12 + i], i < c.count * 6 ? record[8 + i] : 0) << i;
    }
    // The answer's own length word says 12. Even so, the request is told that 204 bytes were done,
    // the full size of the list.
    Req r(CORA_IOCTL_BSS, CORA_OID_BSS_MULTICAST_LIST, CORA_ACT_SET, 300);
    UCHAR resp[16] = {0x10, 0x80, 0x0C, 0x00};
    wlan_ret_mac_multicast_adr(priv, resp, &r.req);
    EXPECT_EQ(r.req.bytes_done, 204u);
}

// A coalescing rule table entry (44 bytes): delay at 2, parameter count at 4, packet type at 5, parameters from 6.
Bytes rule(USHORT delay, UCHAR type, std::vector<std::array<UCHAR, 8>> params) {
    Bytes e(44, 0);
    put16(e, 2, delay);
    e[4] = static_cast<UCHAR>(params.size());
    e[5] = type;
    // At most four 8-byte parameters are copied, at offsets 6 to 38 of the 44-byte entry. The
    // count byte at 4 keeps the full number given.
    for (size_t k = 0; k < params.size() && k < 4; ++k) std::copy(params[k].begin(), params[k].end(), e.begin() + 6 + 8 * static_cast<long>(k));
    return e;
}

// Each rule becomes a TLV of type 0x019A. Its 20-byte value holds the parameter count, the packet
// type, the delay in little-endian order and two 8-byte parameters, so 12 + 2 x 24 = 60. A
// parameter keeps only as many operand bytes as its second byte gives: the 0x99 bytes of rule 1
// and the 0x77 bytes of rule 2 come out zero.
TEST_F(FilterCmdTest, CoalescingRulesBecomeOneTlvEach) {
    Bytes table = rule(0x0102, 1, {{1, 2, 0x0C, 0x00, 0x08, 0x00, 0x99, 0x99}, {2, 4, 0x1E, 0x00, 1, 2, 3, 4}});
    Bytes second = rule(0x0304, 2, {{3, 1, 0x00, 0x01, 0xAB, 0x77, 0x77, 0x77}, {4, 0, 0x02, 0x00, 9, 9, 9, 9}});
    table.insert(table.end(), second.begin(), second.end());
    // The table's first word is the rule count. It lands on the first rule's zero bytes at offsets
    // 0 and 1, and the rules are read at a stride of 44 bytes.
    put16(table, 0, 2);
    ASSERT_EQ(wlan_cmd_receive_filter_coalesceing_cfg(priv, cmd, 1, table.data()), CORA_STATUS_SUCCESS);
    const Bytes b = cmd_bytes();
    ASSERT_EQ(b.size(), 60u);
    const Bytes expected{
        0x0A, 0x01, 0x3C, 0x00, 0, 0, 0, 0,  // header
        0x01, 0x00, 0x02, 0x00,              // action, rules
        0x9A, 0x01, 0x14, 0x00, 0x02, 0x01, 0x02, 0x01,  // rule 1: TLV, 2 parameters, type 1, delay
        0x01, 0x02, 0x0C, 0x00, 0x08, 0x00, 0x00, 0x00,  // operand of 2 bytes, the rest zero
        0x02, 0x04, 0x1E, 0x00, 0x01, 0x02, 0x03, 0x04,
        0x9A, 0x01, 0x14, 0x00, 0x02, 0x02, 0x04, 0x03,  // rule 2, 24 bytes after rule 1
        0x03, 0x01, 0x00, 0x01, 0xAB, 0x00, 0x00, 0x00,
        0x04, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
    EXPECT_EQ(b, expected);
}

TEST_F(FilterCmdTest, CoalescingRulesBeyondTheirLimitsAreRefused) {
    struct Case {
        const char* name;
        UCHAR params;
        UCHAR operand_len;
        USHORT rules;
    };
    // A rule takes at most four parameters and four operand bytes. 51 full rules would need 12 +
    // 51 x 40 = 2,052 bytes, past the 2048-byte buffer.
    for (const Case& c : {Case{"five parameters", 5, 4, 1}, Case{"five-byte operand", 1, 5, 1},
                          Case{"more rules than the command holds", 4, 4, 51}}) {
        SCOPED_TRACE(c.name);
        Bytes table;
        for (USHORT i = 0; i < c.rules; ++i) {
            Bytes e = rule(1, 1, {});
            e[4] = c.params;
            // The operand length goes into all four parameter slots, whatever the parameter count.
            for (int k = 0; k < 4; ++k) e[6 + 8 * k + 1] = c.operand_len;
            table.insert(table.end(), e.begin(), e.end());
        }
        // Zero padding after the last entry keeps any read past it inside the vector.
        table.resize(table.size() + 64, 0);
        put16(table, 0, c.rules);
        EXPECT_NE(wlan_cmd_receive_filter_coalesceing_cfg(priv, cmd, 1, table.data()), CORA_STATUS_SUCCESS);
    }
    // 50 rules of four parameters fill 12 + 50 x 40 = 2,012 bytes: still built.
    Bytes table;
    for (int i = 0; i < 50; ++i) {
        // Four parameters with four operand bytes each make a TLV of 4 + 4 + 32 = 40 bytes.
        Bytes e = rule(1, 1, {{1, 4, 0, 0, 1, 2, 3, 4}, {1, 4, 0, 0, 1, 2, 3, 4}, {1, 4, 0, 0, 1, 2, 3, 4}, {1, 4, 0, 0, 1, 2, 3, 4}});
        table.insert(table.end(), e.begin(), e.end());
    }
    put16(table, 0, 50);
    ASSERT_EQ(wlan_cmd_receive_filter_coalesceing_cfg(priv, cmd, 1, table.data()), CORA_STATUS_SUCCESS);
    EXPECT_EQ(cmd_bytes().size(), 2012u);
}

TEST_F(FilterCmdTest, MemoryEfficientFiltersCarryTheirBlockAsItStands) {
    Bytes block{0x05, 0x00, 1, 2, 3, 4, 5};
    // The plain form drops the block's length word and sends the block's bytes after the header: 8
    // + 5 = 13.
    ASSERT_EQ(wlan_cmd_mef_cfg(priv, cmd, 1, block.data()), CORA_STATUS_SUCCESS);
    EXPECT_EQ(cmd_bytes(), (Bytes{0x9A, 0x00, 0x0D, 0x00, 0, 0, 0, 0, 1, 2, 3, 4, 5}));
    const ULONG asserts = os.asserts;
    // Action 0 is refused by the plain form, and the refusal also counts one assertion.
    EXPECT_EQ(wlan_cmd_mef_cfg(priv, cmd, 0, block.data()), CORA_STATUS_NOSUPPORT);
    EXPECT_EQ(os.asserts, asserts + 1);

    // The enhanced form puts the action word before the block: 8 + 2 + 5 = 15, for action 1 and
    // action 4 alike.
    for (USHORT action : {1, 4}) {
        std::fill(std::begin(cmd), std::end(cmd), 0);
        ASSERT_EQ(wlan_cmd_mef_cfg_enh(priv, cmd, action, block.data()), CORA_STATUS_SUCCESS);
        EXPECT_EQ(cmd_bytes(), (Bytes{0x09, 0x01, 0x0F, 0x00, 0, 0, 0, 0, static_cast<UCHAR>(action), 0, 1, 2, 3, 4, 5}));
    }
    ASSERT_EQ(wlan_cmd_mef_cfg_enh(priv, cmd, 0, nullptr), CORA_STATUS_SUCCESS);
    EXPECT_EQ(cmd_bytes(), (Bytes{0x09, 0x01, 0x0A, 0x00, 0, 0, 0, 0, 0, 0}));  // a get is the action word alone

    // The largest blocks taken are 8 + 2040 for the plain form and 8 + 2 + 2038 for the enhanced
    // one, each exactly 2048 bytes. One byte more is refused.
    Bytes huge(2 + 2041, 0);
    put16(huge, 0, 2041);
    EXPECT_NE(wlan_cmd_mef_cfg(priv, cmd, 1, huge.data()), CORA_STATUS_SUCCESS);
    put16(huge, 0, 2040);
    EXPECT_EQ(wlan_cmd_mef_cfg(priv, cmd, 1, huge.data()), CORA_STATUS_SUCCESS);
    put16(huge, 0, 2039);
    EXPECT_NE(wlan_cmd_mef_cfg_enh(priv, cmd, 1, huge.data()), CORA_STATUS_SUCCESS);
    put16(huge, 0, 2038);
    EXPECT_EQ(wlan_cmd_mef_cfg_enh(priv, cmd, 1, huge.data()), CORA_STATUS_SUCCESS);
}

TEST_F(FilterCmdTest, WakePatternsAndTheWakeReason) {
    const Bytes bitmap{0x0F, 0x00, 0x00, 0x80};
    ASSERT_EQ(wlan_cmd_wowlan_pattern_enable(priv, cmd, 1, const_cast<UCHAR*>(bitmap.data())), CORA_STATUS_SUCCESS);
    // The header is code 0x010B with size 26, then action 1 at offset 8 and the four-byte bitmap
    // from offset 10. Zeros follow up to byte 26.
    Bytes expected{0x0B, 0x01, 0x1A, 0x00, 0, 0, 0, 0, 0x01, 0x00, 0x0F, 0x00, 0x00, 0x80};
    expected.resize(26, 0);
    EXPECT_EQ(cmd_bytes(), expected);
    // A get with no bitmap keeps the same size of 26, with everything after the header zero.
    ASSERT_EQ(wlan_cmd_wowlan_pattern_enable(priv, cmd, 0, nullptr), CORA_STATUS_SUCCESS);
    expected = Bytes{0x0B, 0x01, 0x1A, 0x00, 0, 0, 0, 0};
    expected.resize(26, 0);
    EXPECT_EQ(cmd_bytes(), expected);

    // The answer is 26 bytes with three 32-bit values at offsets 14, 18 and 22; the last value
    // ends exactly at 26.
    Bytes resp(26, 0);
    put16(resp, 0, 0x810B);
    put16(resp, 2, 26);
    put32(resp, 14, 0x00000004);
    put32(resp, 18, 0x00000002);
    put32(resp, 22, 0x00000009);
    for (ULONG action : {CORA_ACT_SET, CORA_ACT_GET}) {
        SCOPED_TRACE(action);
        // Events are cleared for each action, so the set case's check sees only its own events.
        os.events.clear();
        Req r(CORA_IOCTL_MISC_CFG, CORA_OID_MISC_WOWLAN_PATTERN_ENABLE, action, 64);
        EXPECT_EQ(wlan_ret_wowlan_pattern_en(priv, resp.data(), &r.req), CORA_STATUS_SUCCESS);
        if (action == CORA_ACT_SET) {
            EXPECT_TRUE(os.events.empty());
            continue;
        }
        // A get returns the first value, 4, in the request at offset 8. It also raises one event
        // that carries all three values as 12 bytes.
        EXPECT_EQ(r.get_u32(8), 4u);
        ASSERT_EQ(os.events.size(), 1u);
        EXPECT_EQ(os.events[0].body, (Bytes{4, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0}));
    }
    // A response too short for the reason fields reads nothing and raises nothing.
    os.events.clear();
    // A size of 20 ends before the fields at offsets 14 to 26, so the reason is not read.
    put16(resp, 2, 20);
    Req r(CORA_IOCTL_MISC_CFG, CORA_OID_MISC_WOWLAN_PATTERN_ENABLE, CORA_ACT_GET, 64);
    wlan_ret_wowlan_pattern_en(priv, resp.data(), &r.req);
    EXPECT_TRUE(os.events.empty());
}

}  // namespace core_filter_cmds_test
