// Wake-on-WLAN filters: the expressions and records built from patterns, offloads and the 4-way wake, their size
// bounds, and the removal chain's requests and single completion.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "control/pavo_mib.h"
#include "fake_core.h"
#include "oid_bytes.h"
#include "roles/pavo_wol.h"
#include "scripted_core_fixture.h"

namespace wol_filter_test {

using oid_bytes::Bytes;
using oid_bytes::put32;

// One NDIS_PM_WOL_PATTERN of `type` at `offset` of the buffer.
void put_pattern(Bytes& b, std::size_t offset, ULONG type, ULONG id, ULONG next) {
    // Grows the buffer zero-filled to hold a 196-byte record at `offset` and never shrinks it, so
    // records written earlier stay intact; three records at 0, 196 and 392 make a 588-byte chain.
    if (b.size() < offset + 196) b.resize(offset + 196, 0);
    b[offset] = 0x80;
    b[offset + 1] = 1;
    // Bytes 2-3 hold the record's 16-bit size of 196; the high byte stays zero from the resize.
    b[offset + 2] = 196;
    put32(b, offset + 12, type);
    put32(b, offset + 148, id);
    // `next` is an absolute offset into the whole buffer, not one relative to this record; 0 ends
    // the chain.
    put32(b, offset + 152, next);
}

// A bitmap pattern whose mask and pattern bytes follow the record (offsets from the record's start).
Bytes bitmap_pattern(ULONG id, const Bytes& mask, const Bytes& pattern) {
    Bytes b;
    put_pattern(b, 0, 1, id, 0);
    // The mask starts right after the 196-byte record and the pattern right after the mask, so a
    // single record at offset 0 reads these offsets as buffer offsets too.
    put32(b, 160, 196);
    put32(b, 164, static_cast<ULONG>(mask.size()));
    put32(b, 168, static_cast<ULONG>(196 + mask.size()));
    put32(b, 172, static_cast<ULONG>(pattern.size()));
    b.insert(b.end(), mask.begin(), mask.end());
    b.insert(b.end(), pattern.begin(), pattern.end());
    return b;
}

// The 4 bytes ahead of `length` are not counted by it: the magic-packet record below has length
// 0x1F (31) and compares 35 bytes.
Bytes record_bytes(const pavo_mef_cmd& cmd) {
    const auto* p = reinterpret_cast<const UCHAR*>(&cmd);
    return Bytes(p, p + 4 + cmd.length);
}

Bytes expression(const pavo_mef_cmd& cmd) { return Bytes(cmd.expression, cmd.expression + cmd.expression_length); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

class WolBuilderTest : public wireless_test::WirelessTest {
protected:
    cora_status build(const Bytes& patterns, ULONG slots = 16) {
        // The 0xCC fill lets tests tell slots and bytes the builder never wrote, such as a
        // `command_id` of 0xCCCC.
        std::memset(records, 0xCC, sizeof(records));
        return pavo_wol::mef_cmd_from_wol_pattern(&adapter, patterns.data(), static_cast<ULONG>(patterns.size()),
                                                  records, slots, scratch, sizeof(scratch));
    }

    pavo_adapter adapter{};
    pavo_mef_cmd records[16];
    // Working space handed to the builder; the chain test shows that a null scratch pointer is
    // refused with INVAL.
    UCHAR scratch[1024] = {};
};

TEST_F(WolBuilderTest, AMagicPacketIsTheEthertypeAloneInA31ByteRecord) {
    Bytes b;
    put_pattern(b, 0, 2, 9, 0);
    ASSERT_EQ(build(b), CORA_STATUS_SUCCESS);
    // Id 9 appears little-endian at record offset 4; offset 18 holds the expression length 0x0F
    // (15), and 15 + 16 gives the length 0x1F.
    EXPECT_EQ(record_bytes(records[0]),
              (Bytes{0x9D, 0x01, 0x1F, 0x00, 0x09, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00,
                     0x00, 0x01, 0x03, 0x0F, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x42, 0x02, 0x02, 0x14,
                     0x00, 0x00, 0x00, 0x01, 0x41}));
}

TEST_F(WolBuilderTest, ItemPatternsJoinTheirItemsWithTheAndOperator) {
    struct Case {
        const char* name;
        ULONG type;
        ULONG wake_bit;
        Bytes expected;
    };
    Bytes ipv4;
    put_pattern(ipv4, 0, 3, 1, 0);
    const Bytes v4_params = {0, 0, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 0x34, 0x12, 0x90, 0x1F};
    std::copy(v4_params.begin(), v4_params.end(), ipv4.begin() + 156);
    Bytes ipv6;
    put_pattern(ipv6, 0, 4, 1, 0);
    // Two 16-byte addresses at offset 160: the first runs 0xA0-0xAF, the second 0xB0-0xBF.
    for (UCHAR i = 0; i < 32; ++i) ipv6[160 + i] = static_cast<UCHAR>(0xA0 + i);
    const Case cases[] = {
        {"eapol request identity", 5, 0x4,
         concat({{1, 0, 0, 0, 1, 0x88, 0x8E, 2, 2, 0x14, 0, 0, 0, 1, 0x41},
                 {1, 0, 0, 0, 1, 0x02, 1, 2, 0x16, 0, 0, 0, 1, 0x41, 0x44},
                 {1, 0, 0, 0, 1, 0x00, 1, 2, 0x17, 0, 0, 0, 1, 0x41, 0x44},
                 {1, 0, 0, 0, 1, 0x01, 1, 2, 0x1A, 0, 0, 0, 1, 0x41, 0x44}})},
        {"ipv4 tcp syn", 3, 0x8,
         concat({{1, 0, 0, 0, 1, 10, 0, 0, 1, 4, 2, 0x22, 0, 0, 0, 1, 0x41},
                 {1, 0, 0, 0, 1, 10, 0, 0, 2, 4, 2, 0x26, 0, 0, 0, 1, 0x41, 0x44},
                 {6, 0, 0, 0, 1, 0x1F, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0x42, 0x44},
                 {0x90, 0x1F, 0, 0, 1, 0x2C, 0, 0, 0, 1, 2, 0, 0, 0, 1, 0x42, 0x44},
                 {2, 0, 0, 0, 1, 0x37, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0x42, 0x44}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only type 3 needs the parameters written above; the other types use a bare record with
        // id 1.
        Bytes b = c.type == 3 ? ipv4 : Bytes{};
        if (c.type != 3) put_pattern(b, 0, c.type, 1, 0);
        ASSERT_EQ(build(b), CORA_STATUS_SUCCESS);
        EXPECT_EQ(records[0].pattern_type, c.wake_bit);
        EXPECT_EQ(expression(records[0]), c.expected);
        // The record length is always the expression plus 16: the EAPOL expression of 15 + 3 × 16
        // = 63 bytes gives 79.
        EXPECT_EQ(records[0].length, c.expected.size() + 16);
    }
    // IPv6: the two addresses in 6-, 6- and 4-byte pieces, then the SYN flag: 132 bytes.
    ASSERT_EQ(build(ipv6), CORA_STATUS_SUCCESS);
    EXPECT_EQ(records[0].pattern_type, 0x10u);
    const Bytes v6 = expression(records[0]);
    // 132 = 19 + 20 + 18 for the first address (its opening item has no trailing 0x44), 20 + 20 +
    // 18 for the second, and 17 for the flag item.
    ASSERT_EQ(v6.size(), 132u);
    EXPECT_EQ(Bytes(v6.begin(), v6.begin() + 19),
              (Bytes{1, 0, 0, 0, 1, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 6, 2, 0x1E, 0, 0, 0, 1, 0x41}));
    // Bytes 39-56 are the third item. Its offset byte 0x2A is 12 past the first item's 0x1E, after
    // the two 6-byte pieces.
    EXPECT_EQ(Bytes(v6.begin() + 39, v6.begin() + 57),
              (Bytes{1, 0, 0, 0, 1, 0xAC, 0xAD, 0xAE, 0xAF, 4, 2, 0x2A, 0, 0, 0, 1, 0x41, 0x44}));
    EXPECT_EQ(Bytes(v6.end() - 17, v6.end()), (Bytes{2, 0, 0, 0, 1, 0x4B, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0x42, 0x44}));
}

// The block holds 128 expected and 128 mask bytes after the 12 address bytes: a pattern beyond it, one that matches
// nothing past the addresses, a mask over 16 bytes, or bytes outside the request are refused and no record grows.
TEST_F(WolBuilderTest, BitmapPatternsAtAndBeyondEveryBound) {
    struct Case {
        ULONG mask_size;
        ULONG pattern_size;
        cora_status expected;
    };
    // Traced through the bounds: 16 + 128 = 140 fills the block exactly; 13 leaves one compared
    // byte; a 1-byte mask covers only frame bytes 0-7, all inside the addresses, so nothing is
    // compared; a 2-byte mask over 20 bytes compares frame bytes 12-15.
    const Case cases[] = {
        {16, 140, CORA_STATUS_SUCCESS}, {17, 140, CORA_STATUS_NOSUPPORT}, {16, 141, CORA_STATUS_NOSUPPORT},
        {16, 13, CORA_STATUS_SUCCESS},  {16, 12, CORA_STATUS_NOSUPPORT},  {2, 20, CORA_STATUS_SUCCESS},
        {1, 20, CORA_STATUS_NOSUPPORT}, {2, 140, CORA_STATUS_SUCCESS},  {16, 30, CORA_STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mask " << c.mask_size << " pattern " << c.pattern_size);
        Bytes pattern(c.pattern_size);
        for (ULONG i = 0; i < c.pattern_size; ++i) pattern[i] = static_cast<UCHAR>(i);
        ASSERT_EQ(build(bitmap_pattern(3, Bytes(c.mask_size, 0xFF), pattern)), c.expected);
        if (c.expected != CORA_STATUS_SUCCESS) {
            // A refused build leaves `expression_length` at zero, while expression bytes at both
            // ends keep the 0xCC fill, so nothing was copied.
            EXPECT_EQ(records[0].expression_length, 0u);
            EXPECT_EQ(records[0].expression[0], 0xCC);
            EXPECT_EQ(records[0].expression[275], 0xCC);
            continue;
        }
        EXPECT_EQ(records[0].expression_length, 256u);
        // 256 = 128 expected bytes + 128 mask bytes; 272 adds the usual 16.
        EXPECT_EQ(records[0].length, 272u);
        EXPECT_EQ(records[0].pattern_type, 0x1u);
        // Every pattern byte after the addresses is copied; mask bytes stop at the mask's bits or the pattern's
        // end, whichever comes first (bytes past them are ignored).
        const ULONG copied = c.pattern_size - 12;
        // Only successful cases reach this line, and each has min() at least 13, so the unsigned
        // subtraction cannot wrap. Example: mask 16 over pattern 30 copies 18 bytes and compares
        // 18 of them.
        const ULONG covered = std::min(c.pattern_size, c.mask_size * 8) - 12;
        for (ULONG i = 0; i < 128; ++i) {
            // pattern[i] == i, so block byte i holds frame byte i + 12; block bytes past the
            // copied ones read zero.
            ASSERT_EQ(records[0].expression[i], i < copied ? i + 12 : 0) << i;
            ASSERT_EQ(records[0].expression[128 + i], i < covered ? 0xFF : 0x00) << i;
        }
    }
    // Mask bits pick the compared bytes: bits 12-15 and 16 of the frame.
    Bytes pattern(24, 0x5A);
    // Mask bits are taken least significant first: 0xF0 in mask byte 1 sets bits 12-15 and 0x01 in
    // byte 2 sets bit 16, so block bytes 0-4 are compared.
    ASSERT_EQ(build(bitmap_pattern(3, {0x00, 0xF0, 0x01}, pattern)), CORA_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(records[0].expression + 128, records[0].expression + 134),
              (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
    // A 20-byte pattern under a mask of bits 12 and 13: its 8 bytes after the addresses go in, two compared.
    Bytes twenty;
    for (UCHAR b = 0x30; b < 0x44; ++b) twenty.push_back(b);
    // Frame bytes 12-19 of 0x30..0x43 are 0x3C..0x43; bits 12 and 13 (0x30 in mask byte 1) mark
    // only the first two of them.
    ASSERT_EQ(build(bitmap_pattern(3, {0x00, 0x30}, twenty)), CORA_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(records[0].expression, records[0].expression + 10),
              (Bytes{0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x00, 0x00}));
    EXPECT_EQ(Bytes(records[0].expression + 128, records[0].expression + 138),
              (Bytes{0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // A mask of 24 bits over a 16-byte pattern compares the pattern's last 4 bytes and nothing after them.
    ASSERT_EQ(build(bitmap_pattern(3, {0xFF, 0xFF, 0xFF}, Bytes(twenty.begin(), twenty.begin() + 16))),
              CORA_STATUS_SUCCESS);
    // Mask bits 16-23 fall past the 16-byte pattern's end, so only frame bytes 12-15 are compared.
    EXPECT_EQ(Bytes(records[0].expression, records[0].expression + 6), (Bytes{0x3C, 0x3D, 0x3E, 0x3F, 0x00, 0x00}));
    EXPECT_EQ(Bytes(records[0].expression + 128, records[0].expression + 142),
              (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // Mask or pattern bytes reaching past the request.
    Bytes outside = bitmap_pattern(3, Bytes(16, 0xFF), Bytes(100, 1));
    // The record is 196 + 16 + 100 = 312 bytes; a pattern offset of 213 makes its 100 bytes end
    // one byte beyond the request.
    put32(outside, 168, static_cast<ULONG>(outside.size()) - 99);
    EXPECT_EQ(build(outside), CORA_STATUS_INVAL);
    Bytes far_mask = bitmap_pattern(3, Bytes(16, 0xFF), Bytes(100, 1));
    // 0xFFFFFFF8 plus the 16-byte mask wraps to 8 in 32 bits, and the builder still returns INVAL.
    put32(far_mask, 160, 0xFFFFFFF8);
    EXPECT_EQ(build(far_mask), CORA_STATUS_INVAL);
}

TEST_F(WolBuilderTest, AChainFillsConsecutiveSlotsAndStopsAtItsFirstFailure) {
    Bytes chain;
    put_pattern(chain, 0, 2, 21, 196);
    put_pattern(chain, 196, 5, 22, 392);
    put_pattern(chain, 392, 2, 23, 0);
    ASSERT_EQ(build(chain), CORA_STATUS_SUCCESS);
    EXPECT_EQ(records[0].pattern_id, 21u);
    EXPECT_EQ(records[1].pattern_id, 22u);
    EXPECT_EQ(records[1].pattern_type, 0x4u);
    EXPECT_EQ(records[2].pattern_id, 23u);
    // Three patterns fill slots 0-2; slot 3 keeps the 0xCCCC fill.
    EXPECT_EQ(records[3].command_id, 0xCCCC);

    // With two slots for a three-pattern chain the build is refused, and slot 2 is never written.
    EXPECT_EQ(build(chain, 2), CORA_STATUS_NOSUPPORT);  // more patterns than slots
    EXPECT_EQ(records[2].command_id, 0xCCCC);

    Bytes failing = chain;
    // Changes the second record's type to 7: the first record is already built and stays, and the
    // third slot is never reached.
    put32(failing, 196 + 12, 7);  // no such packet type
    EXPECT_EQ(build(failing), CORA_STATUS_FAILURE);
    EXPECT_EQ(records[0].pattern_id, 21u);
    EXPECT_EQ(records[2].command_id, 0xCCCC);

    Bytes looping = chain;
    // The last record points back to the second, which would form a loop.
    put32(looping, 392 + 152, 196);
    EXPECT_EQ(build(looping), CORA_STATUS_INVAL);
    Bytes leaving = chain;
    // A record at 400 would need bytes up to 596, past the 588-byte request.
    put32(leaving, 392 + 152, 400);
    EXPECT_EQ(build(leaving), CORA_STATUS_INVAL);
    // One byte short of a single 196-byte record.
    EXPECT_EQ(build(Bytes(195, 0)), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_wol::mef_cmd_from_wol_pattern(&adapter, chain.data(), 588, records, 16, nullptr, 1024),
              CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_wol::mef_cmd_from_wol_pattern(&adapter, nullptr, 588, records, 16, scratch, 1024),
              CORA_STATUS_INVAL);
}

TEST_F(WolBuilderTest, OnlyTheFourWayWakeFlagBuildsTheHandshakeFilter) {
    pavo_mef_cmd cmd{};
    // Flags of 0x7 do not include 0x8 and fail; with 0x8 a zero-sized scratch gives INVAL instead.
    EXPECT_EQ(pavo_wol::mef_cmd_from_wake_event(&adapter, 0x7, &cmd, scratch, sizeof(scratch)), CORA_STATUS_FAILURE);
    EXPECT_EQ(pavo_wol::mef_cmd_from_wake_event(&adapter, 0x8, &cmd, scratch, 0), CORA_STATUS_INVAL);
    ASSERT_EQ(pavo_wol::mef_cmd_from_wake_event(&adapter, 0x8, &cmd, scratch, sizeof(scratch)), CORA_STATUS_SUCCESS);
    const Bytes record = record_bytes(cmd);
    // Length 0x4E (78) is the expression's 15 + 16 + 15 + 16 = 62 bytes (0x3E at offset 18) plus
    // 16, as in every record built here.
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 20),
              (Bytes{0x9D, 0x01, 0x4E, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x20, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00,
                     0x01, 0x03, 0x3E, 0x00}));
    EXPECT_EQ(expression(cmd), concat({{1, 0, 0, 0, 1, 0x88, 0x8E, 2, 2, 0x14, 0, 0, 0, 1, 0x41},
                                       {1, 0, 0, 0, 1, 0x02, 0x03, 2, 2, 0x16, 0, 0, 0, 1, 0x41, 0x44},
                                       {1, 0, 0, 0, 1, 0x02, 1, 2, 0x1A, 0, 0, 0, 1, 0x41, 0x44},
                                       {1, 0, 0, 0, 1, 0x00, 0x8A, 2, 2, 0x1B, 0, 0, 0, 1, 0x41, 0x44}}));
}

// An offload record is 240 bytes with its type at offset 12 and its id at 148; every other byte is
// zero unless a test sets it.
Bytes offload(ULONG type, ULONG id) {
    Bytes b(240, 0);
    b[0] = 0x80;
    b[1] = 1;
    b[2] = 240;
    put32(b, 12, type);
    put32(b, 148, id);
    return b;
}

TEST_F(WolBuilderTest, AnArpOffloadMatchesBroadcastArpForTheHostAddress) {
    Bytes arp = offload(1, 0x42);
    const Bytes host = {192, 168, 7, 9};
    std::copy(host.begin(), host.end(), arp.begin() + 164);
    pavo_mef_cmd cmd{};
    ASSERT_EQ(pavo_wol::mef_cmd(&adapter, arp.data(), 0xFF, &cmd, scratch, sizeof(scratch)), CORA_STATUS_SUCCESS);
    // The offload id comes back with bit 31 set: 0x42 becomes 0x80000042, and the NS test shows
    // the same for 7.
    EXPECT_EQ(cmd.pattern_id, 0x80000042u);
    EXPECT_EQ(cmd.pattern_type, 0x80u);
    EXPECT_EQ(cmd.filter_kind, 11u);
    EXPECT_EQ(cmd.expression_kind, 16);
    EXPECT_EQ(expression(cmd),
              concat({{1, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 6, 2, 0, 0, 0, 0, 1, 0x41},
                      {1, 0, 0, 0, 1, 0x08, 0x06, 2, 2, 0x14, 0, 0, 0, 1, 0x41, 0x44},
                      {1, 0, 0, 0, 1, 192, 168, 7, 9, 4, 2, 0x2E, 0, 0, 0, 1, 0x41, 0x44}}));
    // Offload type 3 has no filter and fails.
    EXPECT_EQ(pavo_wol::mef_cmd(&adapter, offload(3, 1).data(), 0xFF, &cmd, scratch, sizeof(scratch)),
              CORA_STATUS_FAILURE);
}

TEST_F(WolBuilderTest, NeighbourSolicitationVariantsPickDestinationAndTarget) {
    Bytes ns = offload(2, 7);
    for (UCHAR i = 0; i < 16; ++i) {
        ns[180 + i] = static_cast<UCHAR>(0x10 + i);  // solicited-node
        ns[202 + i] = static_cast<UCHAR>(0x20 + i);  // first target
        ns[218 + i] = static_cast<UCHAR>(0x30 + i);  // second target
    }
    const struct {
        UCHAR index;
        UCHAR dest;
        UCHAR target;
    } cases[] = {{1, 0x10, 0x20}, {2, 0x20, 0x20}, {3, 0x10, 0x30}, {4, 0x30, 0x30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.index));
        pavo_mef_cmd cmd{};
        ASSERT_EQ(pavo_wol::mef_cmd(&adapter, ns.data(), c.index, &cmd, scratch, sizeof(scratch)), CORA_STATUS_SUCCESS);
        EXPECT_EQ(cmd.pattern_id, 0x80000007u);
        EXPECT_EQ(cmd.pattern_type, 0x100u);
        EXPECT_EQ(cmd.expression_kind, 64);
        // Like a bitmap record: 128 expected and 128 mask bytes, 256 + 16 = 272.
        EXPECT_EQ(cmd.length, 272u);
        const UCHAR* e = cmd.expression;
        EXPECT_EQ(Bytes(e, e + 3), (Bytes{0x86, 0xDD, 0x60}));
        // Mask byte 0xF0 compares only the high nibble of expression byte 2.
        EXPECT_EQ(Bytes(e + 128, e + 131), (Bytes{0xFF, 0xFF, 0xF0}));
        EXPECT_EQ(e[8], 58);
        EXPECT_EQ(e[42], 135);
        EXPECT_EQ(e[128 + 42], 0xFF);
        for (UCHAR i = 0; i < 16; ++i) {
            EXPECT_EQ(e[26 + i], c.dest + i);
            EXPECT_EQ(e[50 + i], c.target + i);
            EXPECT_EQ(e[128 + 26 + i], 0xFF);
            EXPECT_EQ(e[128 + 50 + i], 0xFF);
        }
        EXPECT_EQ(e[3], 0);
        EXPECT_EQ(e[128 + 3], 0);
        // Bytes the variant does not set stay zero in both halves of the block.
        EXPECT_EQ(e[127], 0);
    }
    pavo_mef_cmd cmd{};
    EXPECT_EQ(pavo_wol::mef_cmd(&adapter, ns.data(), 5, &cmd, scratch, sizeof(scratch)), CORA_STATUS_FAILURE);
}

// ---- The removal chain, over a scripted core ----

class WolRemovalTest : public scripted_core::ScriptedCoreTest {
protected:
    WolRemovalTest() {
        // The script for 0x200021 must be in place before the add OID is issued, so each test
        // starts with one pattern of id 5.
        core->script(0x200000, 0x200021, 1, fake_core::Script{});
        Bytes pattern;
        put_pattern(pattern, 0, 2, 5, 0);
        EXPECT_EQ(device->set(OID_PM_ADD_WOL_PATTERN, pattern).status, NDIS_STATUS_SUCCESS);
    }
    void script_bitmap(fake_core::Script s) { core->script(0x200000, 0x20001F, 1, std::move(s)); }
    void script_remove(fake_core::Script s) { core->script(0x200000, 0x200022, 1, std::move(s)); }
    // Keeps only the two sub-commands the removal chain issues, leaving out the add done in the
    // constructor.
    std::vector<fake_core::Seen> removal_requests() const {
        std::vector<fake_core::Seen> seen;
        for (const auto& s : core->seen()) {
            if (s.sub_command == 0x20001F || s.sub_command == 0x200022) seen.push_back(s);
        }
        return seen;
    }
};

// Bitmap cleared, the 8-byte removal record, the MIB's bitmap restored; only the restore decides the status.
TEST_F(WolRemovalTest, TheChainClearsRemovesAndRestoresThenCompletesOnce) {
    // 0x83 is the bitmap the chain must send back as its third request.
    ASSERT_EQ(MIB::set_dot11_wol_pattern_bitmap(ppavo, 0x83, 0), CORA_STATUS_SUCCESS);
    const fake_core::Script pend{fake_core::Answer::pend};
    // Both steps pend, so the test decides when each completes and in which order.
    script_bitmap(pend);
    script_remove(pend);
    host::OidRequestArgs args;
    args.type = NdisRequestSetInformation;
    args.oid = OID_PM_REMOVE_WOL_PATTERN;
    // Pattern id 5 as a 32-bit little-endian value.
    args.input = {5, 0, 0, 0};
    const std::uint64_t id = device->issue(args);
    ASSERT_TRUE(device->oid(id).pended);
    core->complete_next(1);  // the firmware refuses the cleared bitmap: the chain goes on
    core->complete_next(0);
    // After two of the three completions, the OID is still pending: it completes only when the
    // restore does.
    EXPECT_FALSE(device->oid(id).completed);
    core->complete_next(0);
    ASSERT_TRUE(device->oid(id).completed);
    EXPECT_EQ(device->oid(id).status, NDIS_STATUS_SUCCESS);

    const auto seen = removal_requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].sub_command, 0x20001Fu);
    EXPECT_EQ(fake_core::read_le32(seen[0].payload, 8), 0u);
    EXPECT_EQ(seen[1].sub_command, 0x200022u);
    EXPECT_EQ(Bytes(seen[1].payload.begin() + 8, seen[1].payload.begin() + 18),
              (Bytes{0x08, 0x00, 0x9D, 0x01, 0x04, 0x00, 0x05, 0x00, 0x00, 0x00}));
    EXPECT_EQ(seen[2].sub_command, 0x20001Fu);
    EXPECT_EQ(fake_core::read_le32(seen[2].payload, 8), 0x83u);
    // The removal also drops the entry the constructor added.
    EXPECT_EQ(ppavo->wol_num_entries, 0u);
}

TEST_F(WolRemovalTest, AFailedStepCompletesTheOidWithItsStatus) {
    struct Case {
        const char* name;
        ULONG remove_word;   // 0 success
        ULONG restore_word;  // 0 success
        bool remove_refused_at_once;
        ULONG expected;
    };
    const Case cases[] = {
        {"restore timed out", 0, 0x80000002, false, 0xC0000001},
        {"removal refused, restore fine", 1, 0, false, 0},
        {"removal request refused at once", 0, 0, true, 0xC0000001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Re-adds id 5 only when an earlier case's removal took it out, so every case removes an
        // existing pattern.
        if (ppavo->wol_num_entries == 0) {
            Bytes pattern;
            put_pattern(pattern, 0, 2, 5, 0);
            ASSERT_EQ(device->set(OID_PM_ADD_WOL_PATTERN, pattern).status, NDIS_STATUS_SUCCESS);
        }
        script_bitmap(fake_core::Script{fake_core::Answer::pend});
        script_remove(c.remove_refused_at_once ? fake_core::Script{fake_core::Answer::now, CORA_STATUS_FAILURE, 1}
                                               : fake_core::Script{fake_core::Answer::pend});
        host::OidRequestArgs args;
        args.type = NdisRequestSetInformation;
        args.oid = OID_PM_REMOVE_WOL_PATTERN;
        args.input = {5, 0, 0, 0};
        const std::uint64_t id = device->issue(args);
        ASSERT_TRUE(device->oid(id).pended);
        core->complete_next(0);
        // A removal refused at once ends the chain after the first completion, so no restore
        // request is completed.
        if (!c.remove_refused_at_once) {
            core->complete_next(c.remove_word);
            core->complete_next(c.restore_word);
        }
        ASSERT_TRUE(device->oid(id).completed);
        EXPECT_EQ(static_cast<ULONG>(device->oid(id).status), c.expected);
        // Each case leaves no request outstanding, whichever step ended it.
        EXPECT_EQ(core->pending(), 0u);
    }
}

}  // namespace wol_filter_test
