// Native 802.11 status indications, statistics filling, PMKID lists and association-request parsing over a MIB.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "control/pavo_mib.h"
#include "control/pavo_oid.h"
#include "fake_core.h"
#include "frame/pavo_main.h"
#include "frame/pavo_ndis.h"
#include "host/ndis_host.h"
#include "platform/dot11_status.h"
#include "platform/ndis_nbl.h"
#include "status_reader.h"
#include "wireless_fixture.h"

namespace dot11_status_test {

using fake_core::FakeCore;
using status_reader::le32;

// A station on port 0 and a micro-AP on port 1 over a dual-band 802.11n MIB (four PHYs), behind the scriptable
// core, with an NDIS host adapter that records what is indicated.
class Dot11StatusTest : public wireless_test::WirelessTest {
protected:
    // The core is scripted as a dual-band device before anything else, and the MIB is opened last,
    // once the adapter carries the host handle and port 1 is marked as the micro-AP; the open's
    // result is only checked, not asserted.
    Dot11StatusTest() : ndis(machine), host_adapter(ndis.add_adapter()), adapter(2), core(adapter.get()) {
        fake_core::script_dual_band_device(core);
        ppavo = adapter.get();
        ppavo->ndis_adapter_handle = host_adapter.handle();
        adapter.priv(1)->bss_type = PAVO_BSS_TYPE_UAP;
        EXPECT_EQ(pavo_mib_open(ppavo), CORA_STATUS_SUCCESS);
    }
    // Closes the MIB opened by the constructor, then runs the fixture's violation check after
    // every test of this class and of the statistics class below.
    ~Dot11StatusTest() override {
        pavo_mib_close(ppavo);
        expect_no_violations();
    }

    // Counts every status indication the host adapter has recorded; last() reads the newest one
    // and needs at least one to exist, since back() on an empty vector is undefined.
    std::size_t indications() const { return host_adapter.status_indications().size(); }
    const host::StatusRecord& last() const { return host_adapter.status_indications().back(); }

    host::NdisHost ndis;
    host::Adapter& host_adapter;
    fake_core::TestAdapter adapter;
    FakeCore core;
    pavo_adapter* ppavo = nullptr;
};

// --- Indications ---------------------------------------------------------------------------------------------------

TEST_F(Dot11StatusTest, AScanConfirmCarriesTheScanStatusOnPortZero) {
    // The indication's buffer is the NDIS status itself, little-endian: 0xC0000001 becomes the
    // bytes 01 00 00 C0.
    ASSERT_EQ(pavo_ndis_indicate_scan_confirm(ppavo, static_cast<NDIS_STATUS>(0xC0000001)), CORA_STATUS_SUCCESS);
    ASSERT_EQ(indications(), 1u);
    EXPECT_EQ(last().code, 0x40030000u);
    EXPECT_EQ(last().port, 0u);
    EXPECT_EQ(last().buffer, (std::vector<UCHAR>{0x01, 0x00, 0x00, 0xC0}));
    // A null adapter is refused with INVAL, and the following count shows nothing was indicated
    // for it.
    EXPECT_EQ(pavo_ndis_indicate_scan_confirm(nullptr, 0), CORA_STATUS_INVAL);
    EXPECT_EQ(indications(), 1u);
}

TEST_F(Dot11StatusTest, LinkQualityIsOneEntryForNoPeerTwentyBytesLong) {
    struct Case {
        LONG rssi;
        UCHAR quality;
    };
    // The quality scale runs from -104 dBm (0) to -39 dBm (100) and stops at its ends.
    const Case cases[] = {{-39, 100}, {-20, 100}, {-104, 0}, {-120, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rssi);
        // The indication goes to the port passed in (1 here); the buffer is a 12-byte header and
        // list part, then one 8-byte entry whose six-byte peer address is all zeros and whose
        // quality byte is followed by one pad byte.
        ASSERT_EQ(pavo_ndis_indicate_link_quality(ppavo, 1, c.rssi, 0), CORA_STATUS_SUCCESS);
        EXPECT_EQ(last().code, 0x4003000Cu);
        EXPECT_EQ(last().port, 1u);
        EXPECT_EQ(last().buffer, (std::vector<UCHAR>{0x80, 1, 12, 0, 1, 0, 0, 0, 12, 0, 0, 0,  // header, size, offset
                                                     0, 0, 0, 0, 0, 0, c.quality, 0}));         // peer, quality, pad
    }
    // The null adapter is refused before the RSSI is looked at.
    EXPECT_EQ(pavo_ndis_indicate_link_quality(nullptr, 0, -50, 0), CORA_STATUS_INVAL);
}

TEST_F(Dot11StatusTest, AllPhysAtOnceUseTheAnyPhyIdAndTheHardwareStateOfThePort) {
    // The arguments run (adapter, state, port): port 1's hardware state is set to 1.
    ASSERT_EQ(MIB::set_dot11_hardware_phy_state(ppavo, 1, 1), CORA_STATUS_SUCCESS);
    // Here the arguments run (adapter, software state, port), so software is 0 and the indication
    // goes to port 1.
    ASSERT_EQ(pavo_ndis_indicate_all_phy_states(ppavo, 0, 1), CORA_STATUS_SUCCESS);
    ASSERT_EQ(indications(), 1u);
    EXPECT_EQ(last().code, 0x4003000Bu);
    EXPECT_EQ(last().port, 1u);
    // After the header come the phy id 0xFFFFFFFF, then one byte of hardware state (1, set above)
    // and one of software state (0), then two pad bytes.
    EXPECT_EQ(last().buffer, (std::vector<UCHAR>{0x80, 1, 12, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}));

    // Port 0's hardware state is 0; the software state 1 passed next shows up in the second state
    // byte, so the two bytes cannot be swapped unnoticed.
    ASSERT_EQ(MIB::set_dot11_hardware_phy_state(ppavo, 0, 0), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_ndis_indicate_all_phy_states(ppavo, 1, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(last().port, 0u);
    EXPECT_EQ(last().buffer, (std::vector<UCHAR>{0x80, 1, 12, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 0, 0}));
}

TEST_F(Dot11StatusTest, OnePhyStateIndicationPerSupportedPhy) {
    ASSERT_EQ(MIB::set_dot11_hardware_phy_state(ppavo, 1, 0), CORA_STATUS_SUCCESS);
    // The dual-band MIB has four PHYs, so one call yields four indications with phy ids 0 to 3,
    // each with port 0's hardware state 1 and the software state 1 passed in.
    ASSERT_EQ(pavo_ndis_indicate_phy_state(ppavo, 1, 0), CORA_STATUS_SUCCESS);
    const auto states = status_reader::phy_states(host_adapter);
    ASSERT_EQ(states.size(), 4u);
    for (std::uint32_t id = 0; id < 4; ++id) {
        EXPECT_EQ(states[id].phy_id, id);
        EXPECT_EQ(states[id].hw, 1u);
        EXPECT_EQ(states[id].sw, 1u);
        EXPECT_EQ(states[id].port, 0u);
    }
}

// Nothing reaches NDIS when the state cannot be told: a software state that is neither off nor on, a hardware state
// the MIB cannot translate, a port without a MIB block.
TEST_F(Dot11StatusTest, PhyStatesThatCannotBeToldAreNotIndicated) {
    // Software state 2 is neither off nor on, so both kinds of indication return INVAL.
    EXPECT_EQ(pavo_ndis_indicate_all_phy_states(ppavo, 2, 0), CORA_STATUS_INVAL);
    EXPECT_EQ(pavo_ndis_indicate_phy_state(ppavo, 2, 0), CORA_STATUS_INVAL);
    // Filling one state directly with a 2 in either state position fails as well.
    EXPECT_NE(pavo_ndis_fill_phy_state(ppavo, 0, 2, 1, 0), CORA_STATUS_SUCCESS);
    EXPECT_NE(pavo_ndis_fill_phy_state(ppavo, 0, 1, 2, 0), CORA_STATUS_SUCCESS);
    // Port 9 has no MIB block, so the calls fail for a valid software state too.
    EXPECT_NE(pavo_ndis_indicate_all_phy_states(ppavo, 1, 9), CORA_STATUS_SUCCESS);
    EXPECT_NE(pavo_ndis_indicate_phy_state(ppavo, 1, 9), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_ndis_indicate_all_phy_states(nullptr, 1, 0), CORA_STATUS_INVAL);
    // Setting hardware state 3 is accepted by the MIB; only turning it into an indication fails.
    ASSERT_EQ(MIB::set_dot11_hardware_phy_state(ppavo, 3, 0), CORA_STATUS_SUCCESS);
    EXPECT_NE(pavo_ndis_indicate_all_phy_states(ppavo, 1, 0), CORA_STATUS_SUCCESS);
    EXPECT_NE(pavo_ndis_indicate_phy_state(ppavo, 1, 0), CORA_STATUS_SUCCESS);
    // None of the refused calls, including those refused after the MIB was read, left an
    // indication behind.
    EXPECT_EQ(indications(), 0u);
}

// --- The data-path calls into NDIS -----------------------------------------------------------------------------------

TEST_F(Dot11StatusTest, ASentBufferCompletesOnlyItsOwnListWithTheNdisFormOfTheStatus) {
    // Two chained lists with one 60-byte frame each; completion is checked per list, so neither
    // may complete with the other.
    NET_BUFFER_LIST* first = host_adapter.make_send_chain({{host::Frame(60, 1)}, {host::Frame(60, 2)}});
    NET_BUFFER_LIST* second = NET_BUFFER_LIST_NEXT_NBL(first);
    ASSERT_NE(second, nullptr);
    NET_BUFFER* first_nb = NET_BUFFER_LIST_FIRST_NB(first);
    NET_BUFFER* second_nb = NET_BUFFER_LIST_FIRST_NB(second);
    // A buffer whose owner the send path never recorded is refused.
    EXPECT_EQ(pavo_ndis_send_complete(ppavo, second_nb, CORA_STATUS_SUCCESS), NDIS_STATUS_FAILURE);
    EXPECT_EQ(pavo_ndis_send_complete(ppavo, nullptr, CORA_STATUS_SUCCESS), NDIS_STATUS_FAILURE);
    EXPECT_FALSE(host_adapter.send_record(second)->completed);

    // Send completion finds a buffer's owning list in slot 2 of its miniport-reserved area; the
    // test writes it there as the send path would.
    NET_BUFFER_MINIPORT_RESERVED(second_nb)[2] = second;
    // The core's NOSUPPORT is translated, so the host sees 0xC00000BB rather than a core status,
    // while the call itself still reports success.
    EXPECT_EQ(pavo_ndis_send_complete(ppavo, second_nb, CORA_STATUS_NOSUPPORT), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(host_adapter.send_record(second)->completed);
    EXPECT_EQ(host_adapter.send_record(second)->status, static_cast<NDIS_STATUS>(0xC00000BB));
    // The first list, chained right before the second, is still not completed.
    EXPECT_FALSE(host_adapter.send_record(first)->completed);

    NET_BUFFER_MINIPORT_RESERVED(first_nb)[2] = first;
    EXPECT_EQ(pavo_ndis_send_complete(ppavo, first_nb, CORA_STATUS_SUCCESS), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(host_adapter.send_record(first)->completed);
    // CORA_STATUS_SUCCESS reaches the host as status 0.
    EXPECT_EQ(host_adapter.send_record(first)->status, static_cast<NDIS_STATUS>(0));
}

// --- Statistics ----------------------------------------------------------------------------------------------------

// The core's 368-byte record with a distinct value at each counter place the driver reads, and the adapter's own
// counters; the query's buffer is pre-filled with 0xCB and followed by guard bytes.
class Dot11StatisticsTest : public Dot11StatusTest {
protected:
    // The record starts as all 0xEE, so a counter read from a wrong place shows up as
    // 0xEEEEEEEEEEEEEEEE; the chosen places are 9 counters from 40, 5 from 224, 5 from 280, and
    // single ones at 336, 344 and 360.
    Dot11StatisticsTest() : record(368, 0xEE) {
        for (ULONG i = 0; i < 9; ++i) put(40 + 8 * i, 0x100 + i);
        for (ULONG i = 0; i < 5; ++i) put(224 + 8 * i, 0x200 + i);
        for (ULONG i = 0; i < 5; ++i) put(280 + 8 * i, 0x300 + i);
        put(336, 0x400);
        put(344, 0x401);
        put(360, 0x500);
        // The adapter's own five counters, 11 to 15, are kept apart from the core's values so each
        // source can be told.
        ppavo->tx_ok_count = 11;
        ppavo->rx_ok_count = 12;
        ppavo->tx_failure_count = 13;
        ppavo->rx_error_count = 14;
        ppavo->rx_excluded_unencrypted_count = 15;
    }
    // Counters are written and read as eight raw bytes at a byte offset, in host order.
    void put(std::size_t offset, ULONGLONG value) { std::memcpy(record.data() + offset, &value, 8); }
    static ULONGLONG at(const std::vector<UCHAR>& bytes, std::size_t offset) {
        ULONGLONG value = 0;
        std::memcpy(&value, bytes.data() + offset, 8);
        return value;
    }
    // The statistics query pending on `port` with a buffer of `length` bytes.
    void pend(ULONG length, NDIS_OID oid = 0x0E020183, NDIS_PORT_NUMBER port = 0) {
        // The buffer holds 16 more bytes than the query declares, all 0xCB, so a write past the
        // declared length lands in these guard bytes and is caught.
        buffer.assign(length + 16, 0xCB);
        // Clearing the pending OID first keeps fields of an earlier case from leaking into this
        // one.
        ppavo->pending_oid = {};
        ppavo->pending_oid.oid = oid;
        ppavo->pending_oid.oid_type = 1;
        ppavo->pending_oid.info_buffer = buffer.data();
        ppavo->pending_oid.info_buffer_length = length;
        ppavo->pending_oid.pbytes_used = &bytes_used;
        ppavo->pending_oid.pbytes_needed = &bytes_needed;
        ppavo->pending_oid.port = port;
        // 0xA5A5 marks both counts as unwritten; the tests compare against it to see which ones a
        // call set.
        bytes_used = 0xA5A5;
        bytes_needed = 0xA5A5;
    }
    // Checks the half-open range [from, to) still holds the 0xCB fill.
    bool untouched(std::size_t from, std::size_t to) const {
        for (std::size_t i = from; i < to; ++i) {
            if (buffer[i] != 0xCB) return false;
        }
        return true;
    }

    std::vector<UCHAR> record;
    std::vector<UCHAR> buffer;
    ULONG bytes_used = 0;
    ULONG bytes_needed = 0;
};

TEST_F(Dot11StatisticsTest, TheCountersLandInTheBlockOfTheCurrentPhyAndNowhereElse) {
    ASSERT_EQ(MIB::set_dot11_current_phy_id(ppavo, 2, 0), CORA_STATUS_SUCCESS);
    // Four PHYs: 256 bytes of fixed part and MAC counters, 144 per PHY.
    pend(832);
    ASSERT_EQ(pavo_ndis_update_dot11_stats(ppavo, CORA_STATUS_SUCCESS, record.data(), 368, 0), CORA_STATUS_SUCCESS);
    // The whole block is reported used, though only the MAC counters and one PHY block are
    // written.
    EXPECT_EQ(bytes_used, 832u);
    EXPECT_TRUE(untouched(0, 32));  // header, handshake failures, countermeasures, reserved: the caller's
    // Two MAC counter blocks of 112 bytes each, at 32 and 144, get the same values: the adapter's
    // five counters first, then the core's nine from offset 40 of the record.
    for (std::size_t mac : {32u, 144u}) {
        SCOPED_TRACE(mac);
        const ULONGLONG own[] = {11, 12, 13, 14, 15};
        for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(at(buffer, mac + 8 * i), own[i]) << i;
        for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(at(buffer, mac + 40 + 8 * i), 0x100u + i) << i;
    }
    // PHY 2's block starts at 256 + 2 × 144 = 544.
    const std::size_t phy = 256 + 2 * 144;
    // The core's counters at 224-256 fill slots 0 to 4 and those at 280-312 slots 7 to 11; 336 and
    // 344 go to slots 14 and 15 and 360 to slot 17, while slots 5, 6, 12, 13 and 16 are written as
    // 0 rather than copied from the 0xEE bytes.
    const ULONGLONG expected[18] = {0x200, 0x201, 0x202, 0x203, 0x204, 0,     0,     0x300, 0x301,
                                    0x302, 0x303, 0x304, 0,     0,     0x400, 0x401, 0,     0x500};
    for (std::size_t i = 0; i < 18; ++i) EXPECT_EQ(at(buffer, phy + 8 * i), expected[i]) << i;
    // The blocks of PHYs 0 and 1 stay as the caller left them.
    EXPECT_TRUE(untouched(256, phy));
    // PHY 3's block and the 16 guard bytes stay untouched too.
    EXPECT_TRUE(untouched(phy + 144, buffer.size()));
}

// The block for the port's PHYs must fit the query's buffer; what is refused leaves the buffer as it was.
TEST_F(Dot11StatisticsTest, AnswersOnlyWithinTheQuerysBuffer) {
    struct Case {
        const char* name;
        ULONG length;
        NDIS_OID oid;
        cora_status core_status;
        ULONG record_length;
        cora_status expected;
        ULONG needed;  // 0xA5A5: not written
    };
    // A length refusal reports the 832 needed; refusals for another OID, a failed core answer or a
    // core record one byte under 368 write no sizes.
    const Case cases[] = {
        {"one_byte_short", 831, 0x0E020183, CORA_STATUS_SUCCESS, 368, CORA_STATUS_INVALID_LENGTH, 832},
        {"one_phy_block", 400, 0x0E020183, CORA_STATUS_SUCCESS, 368, CORA_STATUS_INVALID_LENGTH, 832},
        {"another_oid_pending", 832, 0x0E010185, CORA_STATUS_SUCCESS, 368, CORA_STATUS_FAILURE, 0xA5A5},
        {"core_failed", 832, 0x0E020183, CORA_STATUS_TIMEOUT, 368, CORA_STATUS_FAILURE, 0xA5A5},
        {"core_record_short", 832, 0x0E020183, CORA_STATUS_SUCCESS, 367, CORA_STATUS_FAILURE, 0xA5A5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pend(c.length, c.oid);
        EXPECT_EQ(pavo_ndis_update_dot11_stats(ppavo, c.core_status, record.data(), c.record_length, 0), c.expected);
        EXPECT_EQ(bytes_needed, c.needed);
        // Bytes used is set to 0 only together with the length refusal; other failures leave both
        // counts alone.
        EXPECT_EQ(bytes_used, c.expected == CORA_STATUS_INVALID_LENGTH ? 0u : 0xA5A5u);
        EXPECT_TRUE(untouched(0, buffer.size()));
    }
    pend(832);
    // A pending query without a buffer fails, and so does a missing core record in the next call.
    ppavo->pending_oid.info_buffer = nullptr;
    EXPECT_EQ(pavo_ndis_update_dot11_stats(ppavo, CORA_STATUS_SUCCESS, record.data(), 368, 0), CORA_STATUS_FAILURE);
    EXPECT_EQ(pavo_ndis_update_dot11_stats(ppavo, CORA_STATUS_SUCCESS, nullptr, 368, 0), CORA_STATUS_FAILURE);
    // A zeroed pending OID means no query is pending, which is refused as INVAL rather than
    // FAILURE.
    ppavo->pending_oid = {};
    EXPECT_EQ(pavo_ndis_update_dot11_stats(ppavo, CORA_STATUS_SUCCESS, record.data(), 368, 0), CORA_STATUS_INVAL);
}

TEST_F(Dot11StatisticsTest, ACurrentPhyOutsideTheSupportedOnesFillsNothing) {
    // The four PHYs have ids 0 to 3, so current PHY 4 has no block to fill.
    ASSERT_EQ(MIB::set_dot11_current_phy_id(ppavo, 4, 0), CORA_STATUS_SUCCESS);
    pend(832);
    EXPECT_EQ(pavo_ndis_fill_dot11_stats(ppavo, reinterpret_cast<DOT11_STATISTICS*>(buffer.data()), 832,
                                         record.data(), 368, 0),
              CORA_STATUS_FAILURE);
    EXPECT_TRUE(untouched(0, buffer.size()));
    // A block one byte short of the port's four PHY blocks is refused by the filling itself too.
    ASSERT_EQ(MIB::set_dot11_current_phy_id(ppavo, 0, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(pavo_ndis_fill_dot11_stats(ppavo, reinterpret_cast<DOT11_STATISTICS*>(buffer.data()), 831,
                                         record.data(), 368, 0),
              CORA_STATUS_INVALID_LENGTH);
    // Unlike the update call, which reports a 367-byte core record as FAILURE, the fill itself
    // reports it as INVALID_LENGTH.
    EXPECT_EQ(pavo_ndis_fill_dot11_stats(ppavo, reinterpret_cast<DOT11_STATISTICS*>(buffer.data()), 832,
                                         record.data(), 367, 0),
              CORA_STATUS_INVALID_LENGTH);
    EXPECT_TRUE(untouched(0, buffer.size()));
}

// --- PMKID lists ---------------------------------------------------------------------------------------------------

constexpr UCHAR kBssA[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
// kBssB differs from kBssA only in its last byte, so a match that compared fewer bytes would be
// caught.
constexpr UCHAR kBssB[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
constexpr UCHAR kBssC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// An NDIS PMKID list: 12 bytes of header and counts, then 28-byte entries (BSSID, PMKID, flags at 24).
std::vector<UCHAR> ndis_pmkid_list(const std::vector<const UCHAR*>& bssids, ULONG count_field) {
    // The size field (bytes 2-3) is left 0; count_field is written to both count places and may
    // differ from the number of entries given, which lets tests claim more entries than the buffer
    // holds.
    std::vector<UCHAR> list(12 + 28 * bssids.size(), 0);
    list[0] = 0x80;
    list[1] = 1;
    std::memcpy(list.data() + 4, &count_field, 4);
    std::memcpy(list.data() + 8, &count_field, 4);
    for (std::size_t i = 0; i < bssids.size(); ++i) {
        std::memcpy(list.data() + 12 + 28 * i, bssids[i], 6);
        // Entry i's PMKID runs 0x10·(i+1) to 0x10·(i+1)+15, e.g. 0x20 to 0x2F for entry 1; the
        // flags at 24 stay 0.
        for (std::size_t k = 0; k < 16; ++k) list[12 + 28 * i + 6 + k] = static_cast<UCHAR>(0x10 * (i + 1) + k);
    }
    return list;
}

pavo_mib_mac_list mac_list(const std::vector<const UCHAR*>& addresses) {
    pavo_mib_mac_list list{};
    list.count = static_cast<ULONG>(addresses.size());
    // The caller must pass no more addresses than list.addresses has slots, since the copy is not
    // bounded here.
    for (std::size_t i = 0; i < addresses.size(); ++i) std::memcpy(list.addresses[i], addresses[i], 6);
    return list;
}

TEST(BssidListMatch, BroadcastAloneTakesEveryBssidOtherwiseAnEqualEntry) {
    constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const pavo_mib_mac_list broadcast = mac_list({kBroadcast});
    const pavo_mib_mac_list two = mac_list({kBssA, kBssB});
    const pavo_mib_mac_list broadcast_and_a = mac_list({kBroadcast, kBssA});
    const pavo_mib_mac_list none = mac_list({});
    EXPECT_TRUE(pavo_ndis_match_bssid_list(&broadcast, kBssC));
    EXPECT_TRUE(pavo_ndis_match_bssid_list(&two, kBssB));
    EXPECT_FALSE(pavo_ndis_match_bssid_list(&two, kBssC));
    // Broadcast acts as a wildcard only when it is the sole entry: next to kBssA it matches
    // nothing but equal addresses.
    EXPECT_FALSE(pavo_ndis_match_bssid_list(&broadcast_and_a, kBssC));
    // An empty list matches no BSSID.
    EXPECT_FALSE(pavo_ndis_match_bssid_list(&none, kBssA));
    // A count beyond the list's four slots reads only the slots.
    pavo_mib_mac_list wild = mac_list({kBssA});
    wild.count = 0xFFFFFFFF;
    EXPECT_TRUE(pavo_ndis_match_bssid_list(&wild, kBssA));
    EXPECT_FALSE(pavo_ndis_match_bssid_list(&wild, kBssC));
}

TEST_F(Dot11StatusTest, OnlyDesiredPmkidsReachTheCoreRecord) {
    constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(MIB::set_dot11_desired_bssid_list(ppavo, mac_list({kBroadcast}), 0), CORA_STATUS_SUCCESS);
    pavo_core_pmkid_record record{};
    // A desired list of the broadcast address alone keeps every entry.
    auto list = ndis_pmkid_list({kBssA, kBssB}, 2);
    // The record is overwritten by each call; results of one call do not carry into the next.
    ASSERT_EQ(pavo_ndis_match_desired_bssid(ppavo, reinterpret_cast<DOT11_PMKID_LIST*>(list.data()),
                                            static_cast<ULONG>(list.size()), 0, &record),
              CORA_STATUS_SUCCESS);
    ASSERT_EQ(record.count, 2u);
    EXPECT_EQ(std::memcmp(record.entries[1].bssid, kBssB, 6), 0);
    EXPECT_EQ(record.entries[1].pmkid[0], 0x20);
    EXPECT_EQ(record.entries[1].pmkid[15], 0x2F);

    ASSERT_EQ(MIB::set_dot11_desired_bssid_list(ppavo, mac_list({kBssB}), 0), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_ndis_match_desired_bssid(ppavo, reinterpret_cast<DOT11_PMKID_LIST*>(list.data()),
                                            static_cast<ULONG>(list.size()), 0, &record),
              CORA_STATUS_SUCCESS);
    // Filtered entries are packed from index 0, so kBssB's entry moves from place 1 to place 0
    // with its own PMKID.
    ASSERT_EQ(record.count, 1u);
    EXPECT_EQ(std::memcmp(record.entries[0].bssid, kBssB, 6), 0);
    EXPECT_EQ(record.entries[0].pmkid[0], 0x20);

    auto other = ndis_pmkid_list({kBssA}, 1);
    // When every entry is filtered out the call returns EMPTY and still writes a count of 0.
    EXPECT_EQ(pavo_ndis_match_desired_bssid(ppavo, reinterpret_cast<DOT11_PMKID_LIST*>(other.data()),
                                            static_cast<ULONG>(other.size()), 0, &record),
              CORA_STATUS_EMPTY);
    EXPECT_EQ(record.count, 0u);
    auto empty = ndis_pmkid_list({}, 0);
    // An input list with no entries is success, not EMPTY.
    EXPECT_EQ(pavo_ndis_match_desired_bssid(ppavo, reinterpret_cast<DOT11_PMKID_LIST*>(empty.data()),
                                            static_cast<ULONG>(empty.size()), 0, &record),
              CORA_STATUS_SUCCESS);
    EXPECT_EQ(record.count, 0u);
}

// The entry count comes from the OID buffer: more than the eight the record holds, or than the buffer carries, is
// refused before anything is copied.
TEST_F(Dot11StatusTest, APmkidListLongerThanTheRecordOrItsBufferIsRefused) {
    constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(MIB::set_dot11_desired_bssid_list(ppavo, mac_list({kBroadcast}), 0), CORA_STATUS_SUCCESS);
    pavo_core_pmkid_record record{};
    // Seven marks the record as untouched; no refusal below may change it.
    record.count = 7;
    const std::vector<const UCHAR*> nine(9, kBssA);
    auto long_list = ndis_pmkid_list(nine, 9);
    EXPECT_EQ(pavo_ndis_match_desired_bssid(ppavo, reinterpret_cast<DOT11_PMKID_LIST*>(long_list.data()),
                                            static_cast<ULONG>(long_list.size()), 0, &record),
              CORA_STATUS_INVALID_LENGTH);
    const std::vector<const UCHAR*> eight(8, kBssA);
    auto full = ndis_pmkid_list(eight, 8);
    // Eight entries need 12 + 8 × 28 = 236 bytes; 235 is refused.
    EXPECT_EQ(pavo_ndis_match_desired_bssid(ppavo, reinterpret_cast<DOT11_PMKID_LIST*>(full.data()),
                                            static_cast<ULONG>(full.size()) - 1, 0, &record),
              CORA_STATUS_INVALID_LENGTH);
    // Eleven bytes cannot even hold the 12-byte header and counts.
    EXPECT_EQ(pavo_ndis_match_desired_bssid(ppavo, reinterpret_cast<DOT11_PMKID_LIST*>(full.data()), 11, 0, &record),
              CORA_STATUS_INVALID_LENGTH);
    EXPECT_EQ(record.count, 7u);
    ASSERT_EQ(pavo_ndis_match_desired_bssid(ppavo, reinterpret_cast<DOT11_PMKID_LIST*>(full.data()),
                                            static_cast<ULONG>(full.size()), 0, &record),
              CORA_STATUS_SUCCESS);
    EXPECT_EQ(record.count, 8u);
    // A null list is refused as INVAL, apart from the length refusals.
    EXPECT_EQ(pavo_ndis_match_desired_bssid(ppavo, nullptr, 0, 0, &record), CORA_STATUS_INVAL);
}

TEST(PmkidListFill, EntriesTwentyEightBytesApartWithFlagsZero) {
    pavo_core_pmkid_record record{};
    record.count = 2;
    std::memcpy(record.entries[0].bssid, kBssA, 6);
    std::memcpy(record.entries[1].bssid, kBssB, 6);
    for (UCHAR k = 0; k < 16; ++k) {
        record.entries[0].pmkid[k] = static_cast<UCHAR>(0xA0 + k);
        record.entries[1].pmkid[k] = static_cast<UCHAR>(0xB0 + k);
    }
    // The output is exactly 68 bytes, prefilled with 0xCB, and compared whole, so padding and
    // flags must be written as zeros.
    std::vector<UCHAR> out(12 + 2 * 28, 0xCB);
    ASSERT_EQ(pavo_ndis_fill_pmkid_list(&record, reinterpret_cast<DOT11_PMKID_LIST*>(out.data())), CORA_STATUS_SUCCESS);
    // The fill writes its own size field, 40, where the input builder left 0; the count 2 goes to
    // both count places.
    std::vector<UCHAR> expected = {0x80, 1, 40, 0, 2, 0, 0, 0, 2, 0, 0, 0};
    for (int e = 0; e < 2; ++e) {
        const UCHAR* bssid = e == 0 ? kBssA : kBssB;
        expected.insert(expected.end(), bssid, bssid + 6);
        for (UCHAR k = 0; k < 16; ++k) expected.push_back(static_cast<UCHAR>((e == 0 ? 0xA0 : 0xB0) + k));
        expected.insert(expected.end(), {0, 0, 0, 0, 0, 0});  // padding, then flags 0
    }
    EXPECT_EQ(out, expected);
    // A null output list is refused.
    EXPECT_EQ(pavo_ndis_fill_pmkid_list(&record, nullptr), CORA_STATUS_INVAL);
}

// --- Association requests to the soft access point -----------------------------------------------------------------

TEST_F(Dot11StatusTest, AnAssociationRequestGivesTheAlgorithmsItsPrivacyAndRsnElementSay) {
    // The access point's port is configured for RSNA-PSK (MIB 6) with TKIP (MIB 4) both ways.
    ASSERT_EQ(MIB::set_dot11_auth_algo_list(ppavo, pavo_mib_auth_algo_list{1, {6}}, 1), CORA_STATUS_SUCCESS);
    // Port 1 is the access point configured by these MIB calls; the last argument is the port.
    ASSERT_EQ(MIB::set_dot11_unicast_cipher_algo_list(ppavo, pavo_mib_cipher_algo_list{1, {4}}, 1), CORA_STATUS_SUCCESS);
    ASSERT_EQ(MIB::set_dot11_multicast_cipher_algo_list(ppavo, pavo_mib_cipher_algo_list{1, {4}}, 1),
              CORA_STATUS_SUCCESS);
    struct Case {
        const char* name;
        std::vector<UCHAR> body;
        ULONG auth;
        ULONG unicast;
        ULONG multicast;
    };
    const Case cases[] = {
        {"open", {0x01, 0x00, 0x0A, 0x00, 0x00, 0x01, 'a'}, 1, 0, 0},
        {"privacy_without_elements", {0x11, 0x00, 0x0A, 0x00}, 1, 0x101, 0x101},
        {"privacy_without_rsn", {0x11, 0x00, 0x0A, 0x00, 0x00, 0x01, 'a', 0x01, 0x01, 0x82}, 1, 0x101, 0x101},
        {"rsn", {0x11, 0x00, 0x0A, 0x00, 0x00, 0x01, 'a', 48, 2, 0x01, 0x00}, 7, 2, 2},
        // An element running past the body ends the walk: the RSN element behind it is never reached.
        {"element_past_the_body", {0x11, 0x00, 0x0A, 0x00, 0x00, 9, 'a', 48, 2, 0x01, 0x00}, 1, 0x101, 0x101},
        {"lone_id_byte", {0x11, 0x00, 0x0A, 0x00, 48}, 1, 0x101, 0x101},
        {"rsn_one_byte_short", {0x11, 0x00, 0x0A, 0x00, 48, 3, 0x01, 0x00}, 1, 0x101, 0x101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 0xEE marks show that a successful parse writes all three results, even the zeros of
        // the open case.
        ULONG auth = 0xEE;
        ULONG unicast = 0xEE;
        ULONG multicast = 0xEE;
        // Without privacy the result is 1/0/0; with privacy but no usable RSN element
        // 1/0x101/0x101; with a complete RSN element 7/2/2.
        ASSERT_EQ(pavo_ndis_parse_assoc_request(ppavo, c.body.data(), static_cast<ULONG>(c.body.size()), 1, &auth,
                                                &unicast, &multicast),
                  CORA_STATUS_SUCCESS);
        EXPECT_EQ(auth, c.auth);
        EXPECT_EQ(unicast, c.unicast);
        EXPECT_EQ(multicast, c.multicast);
    }
}

// A body without its four fixed bytes is no request: refused, nothing written, nothing read past it.
TEST_F(Dot11StatusTest, AnAssociationRequestShorterThanItsFixedFieldsIsRefused) {
    const UCHAR body[4] = {0x11, 0x00, 0x0A, 0x00};
    // Every length below the four fixed bytes is tried, including 0.
    for (ULONG length : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(length);
        std::vector<UCHAR> copy(body, body + length);  // exactly `length` bytes, so a read past them shows
        ULONG auth = 0xEE;
        ULONG unicast = 0xEE;
        ULONG multicast = 0xEE;
        // For length 0 the empty vector's data() may be null, so the fixed array is passed instead
        // to test length alone.
        EXPECT_EQ(pavo_ndis_parse_assoc_request(ppavo, length != 0 ? copy.data() : body, length, 1, &auth, &unicast,
                                                &multicast),
                  CORA_STATUS_FAILURE);
        EXPECT_EQ(auth, 0xEEu);
        EXPECT_EQ(unicast, 0xEEu);
        EXPECT_EQ(multicast, 0xEEu);
    }
    ULONG out = 0;
    // A null body fails even with a length of four; all three results share one variable because
    // none should be written.
    EXPECT_EQ(pavo_ndis_parse_assoc_request(ppavo, nullptr, 4, 1, &out, &out, &out), CORA_STATUS_FAILURE);
}

}  // namespace dot11_status_test
