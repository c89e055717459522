// Power-management OIDs over a scripted core: the wake bitmap both ways, the 4-way-handshake filter installed and
// removed with one completion, the offload tables and their filters, removal and the get method.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "control/pavo_mib.h"
#include "fake_core.h"
#include "oid_bytes.h"
#include "scripted_core_fixture.h"

namespace pm_oids_test {

using oid_bytes::Bytes;
using oid_bytes::put32;
using oid_bytes::get32;
using fake_core::Answer;
using fake_core::Script;

constexpr ULONG kMisc = 0x200000;
constexpr ULONG kBitmap = 0x20001F;
constexpr ULONG kFilter = 0x200021;
constexpr ULONG kRemove = 0x200022;
constexpr ULONG kRekey = 0x20001C;
constexpr ULONG kOffloadGet = 0x20001D;
constexpr ULONG kOffloadDelete = 0x20001E;

// Builds a 20-byte NDIS_PM_PARAMETERS buffer: a default object header with revision 2 and size 20,
// then the enabled pattern flags, protocol offload flags, wake-up flags and media-specific wake
// events as ULONGs at offsets 4, 8, 12 and 16.
Bytes pm_parameters(ULONG patterns, ULONG offloads, ULONG wake_flags, ULONG media) {
    Bytes b = {0x80, 2, 20, 0};
    put32(b, 4, patterns);
    put32(b, 8, offloads);
    put32(b, 12, wake_flags);
    put32(b, 16, media);
    return b;
}

// One NDIS_PM_PROTOCOL_OFFLOAD at `offset` of the list.
void put_offload(Bytes& b, std::size_t offset, ULONG type, ULONG id, ULONG next) {
    // Grows the buffer with zeros so that a 240-byte record fits at `offset`. A list can then be
    // built record by record, each at the offset named by the previous record's next field at 152.
    // The record's type goes at 12 and its id at 148.
    if (b.size() < offset + 240) b.resize(offset + 240, 0);
    b[offset] = 0x80;
    b[offset + 1] = 1;
    b[offset + 2] = 240;
    put32(b, offset + 12, type);
    put32(b, offset + 148, id);
    put32(b, offset + 152, next);
}

// A single record whose next offset is 0, so the list ends after it.
Bytes offload(ULONG type, ULONG id) {
    Bytes b;
    put_offload(b, 0, type, id, 0);
    return b;
}

class PmOidsTest : public scripted_core::ScriptedCoreTest {
protected:
    PmOidsTest() {
        // Gives each sub-command sent by the set OIDs a default Script. Tests override it where
        // they need a pend or a failure. kOffloadGet is scripted only by the test that reads the
        // rekey offload.
        for (ULONG sub : {kBitmap, kFilter, kRemove, kRekey, kOffloadDelete}) core->script(kMisc, sub, 1, Script{});
    }

    // The read is checked with EXPECT, so a failed read is reported and the helper returns 0.
    ULONG stored_bitmap() {
        ULONG bitmap = 0;
        EXPECT_EQ(MIB::get_dot11_wol_pattern_bitmap(ppavo, &bitmap, 0), CORA_STATUS_SUCCESS);
        return bitmap;
    }
    // Sends OID_PM_GET_PROTOCOL_OFFLOAD as a method request with the 4-byte id as input. The
    // buffer is kept at 4 bytes or more so the input id still fits when the output length asked
    // for is shorter.
    host::OidResult get_offload(ULONG id, ULONG output_length) {
        host::OidRequestArgs args;
        args.type = NdisRequestMethod;
        args.oid = OID_PM_GET_PROTOCOL_OFFLOAD;
        Bytes input;
        put32(input, 0, id);
        args.input = input;
        args.output_length = output_length;
        args.buffer_length = output_length < 4 ? 4 : output_length;
        return device->request(args);
    }
};

TEST_F(PmOidsTest, TheWakeBitmapIsStoredSentAndReportedBack) {
    // Pattern flags 0x10A03 with offload flags 0x83 and wake flag 0x1 are expected to give bitmap
    // 0x7E7, both in the MIB and in the message sent to the core.
    ASSERT_EQ(device->set(OID_PM_PARAMETERS, pm_parameters(0x10A03, 0x83, 0x1, 0)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(stored_bitmap(), 0x7E7u);
    const auto sent = seen(kBitmap);
    ASSERT_EQ(sent.size(), 1u);
    // The bitmap word sits at offset 8 of the sub-command payload.
    EXPECT_EQ(fake_core::read_le32(sent[0].payload, 8), 0x7E7u);

    // The query is not a copy of the set: patterns come back as 0x10A01, offloads as 0x83, wake
    // flags as 2 and media events as 0.
    const host::OidResult query = device->query(OID_PM_PARAMETERS, 20);
    ASSERT_EQ(query.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query.data, (Bytes{0x80, 0x02, 0x14, 0x00, 0x01, 0x0A, 0x01, 0x00, 0x83, 0x00, 0x00, 0x00, 0x02, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));

    // A flag the driver does not translate changes nothing.
    EXPECT_EQ(device->set(OID_PM_PARAMETERS, pm_parameters(0x10, 0, 0, 0)).status, NDIS_STATUS_NOT_SUPPORTED);
    // The rejected set leaves the stored bitmap as it was and sends no second bitmap message.
    EXPECT_EQ(stored_bitmap(), 0x7E7u);
    EXPECT_EQ(seen(kBitmap).size(), 1u);

    // Media events: NLO and GTK error are kept, association lost is not.
    ASSERT_EQ(device->set(OID_PM_PARAMETERS, pm_parameters(0, 0, 0, 0x2)).status, NDIS_STATUS_SUCCESS);
    // Media event 0x2 on its own maps to no bit, so the bitmap drops to 0.
    EXPECT_EQ(stored_bitmap(), 0u);
    ASSERT_EQ(device->set(OID_PM_PARAMETERS, pm_parameters(0, 0, 0x2, 0x5)).status, NDIS_STATUS_SUCCESS);
    // Wake flag 0x2 with media events 0x5 gives 0x1C00, and the query reports the 0x5 back at
    // offset 16.
    EXPECT_EQ(stored_bitmap(), 0x1C00u);
    EXPECT_EQ(get32(device->query(OID_PM_PARAMETERS, 20).data, 16), 0x5u);

    // The firmware refusing the bitmap fails the OID with its status (the MIB keeps the new bitmap).
    core->script(kMisc, kBitmap, 1, Script{Answer::now, CORA_STATUS_FAILURE, 1});
    // The scripted failure status from the core becomes the OID's NDIS status.
    EXPECT_EQ(device->set(OID_PM_PARAMETERS, pm_parameters(0x1, 0, 0, 0)).status, NDIS_STATUS_FAILURE);
}

TEST_F(PmOidsTest, TheFourWayFilterComesWithItsBitAndGoesWithItOnce) {
    // Only the bitmap message pends. The filter sent before it answers at once, so a single
    // completion later finishes the OID.
    core->script(kMisc, kBitmap, 1, Script{Answer::pend});
    host::OidRequestArgs args;
    args.type = NdisRequestSetInformation;
    args.oid = OID_PM_PARAMETERS;
    args.input = pm_parameters(0, 0, 0, 0x8);
    std::uint64_t id = device->issue(args);
    ASSERT_TRUE(device->oid(id).pended);
    ASSERT_EQ(core->seen().size(), 2u);
    EXPECT_EQ(core->seen()[0].sub_command, kFilter);  // the filter goes first
    // Compares the 12-byte slice at offset 10 of the filter payload.
    EXPECT_EQ(Bytes(core->seen()[0].payload.begin() + 10, core->seen()[0].payload.begin() + 22),
              (Bytes{0x9D, 0x01, 0x4E, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x20, 0x00, 0x00}));
    EXPECT_EQ(core->seen()[1].sub_command, kBitmap);
    // Media event 0x8 alone gives bitmap 0x2000.
    EXPECT_EQ(fake_core::read_le32(core->seen()[1].payload, 8), 0x2000u);
    core->complete_next(0);
    ASSERT_TRUE(device->oid(id).completed);
    EXPECT_EQ(device->oid(id).status, NDIS_STATUS_SUCCESS);

    // The same set again installs nothing more.
    id = device->issue(args);
    core->complete_next(0);
    ASSERT_TRUE(device->oid(id).completed);
    EXPECT_EQ(seen(kFilter).size(), 1u);

    // Without the bit: the removal chain clears, removes and restores the new bitmap, and completes the OID once.
    core->script(kMisc, kRemove, 1, Script{Answer::pend});
    args.input = pm_parameters(0x1, 0, 0, 0);
    id = device->issue(args);
    ASSERT_TRUE(device->oid(id).pended);
    core->complete_next(0);
    core->complete_next(0);
    EXPECT_FALSE(device->oid(id).completed);
    core->complete_next(0);
    ASSERT_TRUE(device->oid(id).completed);
    EXPECT_EQ(device->oid(id).status, NDIS_STATUS_SUCCESS);
    const auto bitmaps = seen(kBitmap);
    // Two bitmaps come from the earlier sets, then the clearing 0 and the restored 0x1.
    ASSERT_EQ(bitmaps.size(), 4u);
    EXPECT_EQ(fake_core::read_le32(bitmaps[2].payload, 8), 0u);
    EXPECT_EQ(fake_core::read_le32(bitmaps[3].payload, 8), 0x1u);
    const auto removals = seen(kRemove);
    ASSERT_EQ(removals.size(), 1u);
    // Compares the 8-byte slice at offset 10 of the removal payload.
    EXPECT_EQ(Bytes(removals[0].payload.begin() + 10, removals[0].payload.begin() + 18),
              (Bytes{0x9D, 0x01, 0x04, 0x00, 0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(stored_bitmap(), 0x1u);
}

TEST_F(PmOidsTest, OffloadTablesHoldOneArpTwoNsAndOneRekey) {
    Bytes arp = offload(1, 11);
    const Bytes host = {10, 1, 2, 3};
    // The ARP host IPv4 address sits at offset 164 of the record.
    std::copy(host.begin(), host.end(), arp.begin() + 164);
    ASSERT_EQ(device->set(OID_PM_ADD_PROTOCOL_OFFLOAD, arp).status, NDIS_STATUS_SUCCESS);
    auto filters = seen(kFilter);
    ASSERT_EQ(filters.size(), 1u);
    // The filter carries the offload id with bit 31 set: 11 is 0xB, giving 0x8000000B.
    EXPECT_EQ(get32(filters[0].payload, 14), 0x8000000Bu);  // pattern id
    EXPECT_EQ(get32(filters[0].payload, 18), 0x80u);        // wake bit
    // A second ARP offload is refused because the table holds one.
    EXPECT_EQ(device->set(OID_PM_ADD_PROTOCOL_OFFLOAD, offload(1, 12)).status, NDIS_STATUS_NOT_SUPPORTED);

    Bytes ns_one = offload(2, 21);
    ASSERT_EQ(device->set(OID_PM_ADD_PROTOCOL_OFFLOAD, ns_one).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(seen(kFilter).size(), 3u);  // one target address: two filters
    Bytes ns_two = offload(2, 22);
    // A nonzero byte at 218 gives the record a second target address. That means four filters,
    // each carrying id 22 with bit 31 set (0x80000016).
    ns_two[218] = 0xFE;  // a second target address
    ASSERT_EQ(device->set(OID_PM_ADD_PROTOCOL_OFFLOAD, ns_two).status, NDIS_STATUS_SUCCESS);
    filters = seen(kFilter);
    ASSERT_EQ(filters.size(), 7u);
    for (std::size_t i = 3; i < 7; ++i) EXPECT_EQ(get32(filters[i].payload, 14), 0x80000016u);
    // A third NS record is refused, and so is type 0.
    EXPECT_EQ(device->set(OID_PM_ADD_PROTOCOL_OFFLOAD, offload(2, 23)).status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(device->set(OID_PM_ADD_PROTOCOL_OFFLOAD, offload(0, 24)).status, NDIS_STATUS_NOT_SUPPORTED);

    // Rekey: the core gets KCK, KEK and the counter; a second replaces the first.
    Bytes rekey = offload(3, 31);
    // 32 key bytes 0x40..0x5F at offset 164 and the replay counter at 200. The core payload
    // carries them from offset 8, with the counter at 8+32.
    for (UCHAR i = 0; i < 32; ++i) rekey[164 + i] = static_cast<UCHAR>(0x40 + i);
    put32(rekey, 200, 0x01020304);
    ASSERT_EQ(device->set(OID_PM_ADD_PROTOCOL_OFFLOAD, rekey).status, NDIS_STATUS_SUCCESS);
    const auto rekeys = seen(kRekey);
    ASSERT_EQ(rekeys.size(), 1u);
    EXPECT_EQ(rekeys[0].payload[8], 0x40);
    EXPECT_EQ(rekeys[0].payload[8 + 31], 0x5F);
    EXPECT_EQ(get32(rekeys[0].payload, 8 + 32), 0x01020304u);
    // Changing the id at 148 to 32 checks that the second rekey replaces the first in the MIB
    // record. There the id sits at 20, the keys at 28 and the counter at 64.
    put32(rekey, 148, 32);
    ASSERT_EQ(device->set(OID_PM_ADD_PROTOCOL_OFFLOAD, rekey).status, NDIS_STATUS_SUCCESS);
    pavo_mib_rekey_offload stored{};
    ASSERT_EQ(MIB::get_dot11_rsn_rekey_offload(ppavo, &stored, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(stored.bytes[0], 1);
    EXPECT_EQ(get32(Bytes(stored.bytes, stored.bytes + 72), 20), 32u);
    EXPECT_EQ(stored.bytes[28], 0x40);
    EXPECT_EQ(get32(Bytes(stored.bytes, stored.bytes + 72), 64), 0x01020304u);
}

TEST_F(PmOidsTest, AListIsWalkedWithinItsBufferAndTheLastRecordCarriesTheCompletion) {
    core->script(kMisc, kFilter, 1, Script{Answer::pend});
    Bytes list;
    // An ARP record whose next offset 240 points at an NS record that ends the list.
    put_offload(list, 0, 1, 41, 240);
    put_offload(list, 240, 2, 42, 0);
    host::OidRequestArgs args;
    args.type = NdisRequestSetInformation;
    args.oid = OID_PM_ADD_PROTOCOL_OFFLOAD;
    args.input = list;
    const std::uint64_t id = device->issue(args);
    ASSERT_TRUE(device->oid(id).pended);
    // Every filter pends: one for ARP and two for the NS target, and only the last completion
    // finishes the OID.
    ASSERT_EQ(core->pending(), 3u);  // ARP, then the two NS filters
    core->complete_next(0);
    core->complete_next(0);
    EXPECT_FALSE(device->oid(id).completed);
    core->complete_next(0);
    ASSERT_TRUE(device->oid(id).completed);
    EXPECT_EQ(device->oid(id).status, NDIS_STATUS_SUCCESS);

    Bytes leaving;
    // A next offset of 100 would place a 240-byte record overlapping this one and running past the
    // 240-byte buffer.
    put_offload(leaving, 0, 1, 43, 100);  // the next record would overlap and leave the buffer
    EXPECT_EQ(device->set(OID_PM_ADD_PROTOCOL_OFFLOAD, leaving).status, NDIS_STATUS_INVALID_DATA);
    Bytes looping;
    put_offload(looping, 0, 1, 44, 240);
    // The second record's next offset points back to itself.
    put_offload(looping, 240, 1, 45, 240);
    EXPECT_EQ(device->set(OID_PM_ADD_PROTOCOL_OFFLOAD, looping).status, NDIS_STATUS_INVALID_DATA);
}

TEST_F(PmOidsTest, RemovalAndTheGetMethodFindEachTable) {
    Bytes arp = offload(1, 51);
    // A byte outside the parsed fields, used to check the get method returns the stored record
    // unchanged.
    arp[20] = 0x77;  // part of the friendly name
    ASSERT_EQ(device->set(OID_PM_ADD_PROTOCOL_OFFLOAD, arp).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(device->set(OID_PM_ADD_PROTOCOL_OFFLOAD, offload(2, 52)).status, NDIS_STATUS_SUCCESS);
    Bytes rekey = offload(3, 53);
    ASSERT_EQ(device->set(OID_PM_ADD_PROTOCOL_OFFLOAD, rekey).status, NDIS_STATUS_SUCCESS);

    // One byte short of the 240-byte record: the request overflows and asks for 240.
    const host::OidResult short_get = get_offload(51, 239);
    EXPECT_EQ(short_get.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(short_get.bytes_needed, 240u);
    const host::OidResult got = get_offload(51, 240);
    ASSERT_EQ(got.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(got.data.size(), 240u);
    EXPECT_EQ(got.data[20], 0x77);
    EXPECT_EQ(get32(got.data, 148), 51u);
    // The returned single record has its next offset cleared to 0.
    EXPECT_EQ(get32(got.data, 152), 0u);
    EXPECT_EQ(get_offload(52, 240).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(get_offload(99, 240).status, NDIS_STATUS_FAILURE);

    // The rekey offload is read from the firmware: its counter comes back with the stored id.
    core->script(kMisc, kOffloadGet, 2, Script{Answer::pend});
    host::OidRequestArgs args;
    args.type = NdisRequestMethod;
    args.oid = OID_PM_GET_PROTOCOL_OFFLOAD;
    args.input = {53, 0, 0, 0};
    args.output_length = 240;
    args.buffer_length = 240;
    const std::uint64_t id = device->issue(args);
    ASSERT_TRUE(device->oid(id).pended);
    // The two answered words land at offsets 200 and 204 of a 240-byte record. That record also
    // has a revision-1 header, type 3 and the stored id 53.
    core->complete_next(0, fake_core::le32_words({0x55667788, 0x11}), 40);
    ASSERT_TRUE(device->oid(id).completed);
    const host::OidResult& answer = device->oid(id);
    EXPECT_EQ(answer.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(answer.data.size(), 240u);
    EXPECT_EQ(Bytes(answer.data.begin(), answer.data.begin() + 4), (Bytes{0x80, 0x01, 0xF0, 0x00}));
    EXPECT_EQ(get32(answer.data, 8), 0x10000000u);
    EXPECT_EQ(get32(answer.data, 12), 3u);
    EXPECT_EQ(get32(answer.data, 148), 53u);
    EXPECT_EQ(get32(answer.data, 200), 0x55667788u);
    EXPECT_EQ(get32(answer.data, 204), 0x11u);

    // Removing: an unknown id fails; the rekey id asks the firmware and keeps the MIB record.
    EXPECT_EQ(device->set(OID_PM_REMOVE_PROTOCOL_OFFLOAD, {99, 0, 0, 0}).status, NDIS_STATUS_FAILURE);
    // Removing the rekey id sends one kOffloadDelete.
    EXPECT_EQ(device->set(OID_PM_REMOVE_PROTOCOL_OFFLOAD, {53, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(seen(kOffloadDelete).size(), 1u);
    // The get still answers for id 53 because the MIB record is kept.
    const std::uint64_t again = device->issue(args);
    core->complete_next(0, fake_core::le32_words({1, 0}), 40);
    ASSERT_TRUE(device->oid(again).completed);
    EXPECT_EQ(get32(device->oid(again).data, 148), 53u);

    // The ARP entry goes from the MIB and its filter through the removal chain (id with bit 31).
    ASSERT_EQ(device->set(OID_PM_REMOVE_PROTOCOL_OFFLOAD, {51, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
    const auto removals = seen(kRemove);
    ASSERT_EQ(removals.size(), 1u);
    // The removal carries 51 with bit 31 set, which is 0x80000033.
    EXPECT_EQ(get32(removals[0].payload, 14), 0x80000033u);
    EXPECT_EQ(get_offload(51, 240).status, NDIS_STATUS_FAILURE);
    // The NS entry is removed the same way, after which its get fails.
    ASSERT_EQ(device->set(OID_PM_REMOVE_PROTOCOL_OFFLOAD, {52, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(get_offload(52, 240).status, NDIS_STATUS_FAILURE);
}

}  // namespace pm_oids_test
