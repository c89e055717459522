// Scan, BSS-list, PHY, rate, channel and regulatory OIDs on a scripted core: bytes, counts, confirmations, requests.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "control/pavo_mib.h"
#include "control/pavo_oid.h"
#include "core/cora_records.h"
#include "core/wlan_scan.h"
#include "fake_core.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_shim.h"
#include "roles/pavo_ap.h"
#include "roles/pavo_wfd.h"
#include "status_reader.h"
#include "wireless_fixture.h"

namespace scan_and_phy_oids_test {

using fake_core::Answer;
using fake_core::le32;
using fake_core::le32_words;
using fake_core::read_le32;
using fake_core::Script;

// Sentinel preloaded into every count an Outcome carries, so a handler that never writes a count
// leaves this value rather than zero; the client-port and device-port rows below expect exactly
// that.
constexpr ULONG kUntouched = 0xA5A5A5A5;

// Raw OID numbers handed straight to the query, set and method handlers; each test names the row
// it checks by these constants.
constexpr NDIS_OID kScanRequest = 0x0D01030B;
constexpr NDIS_OID kEnumBssList = 0x0E010179;
constexpr NDIS_OID kFlushBssList = 0x0E01017A;
constexpr NDIS_OID kCurrentPhyId = 0x0E010192;
constexpr NDIS_OID kSupportedPhyTypes = 0x0D010326;
constexpr NDIS_OID kDesiredPhyList = 0x0E010191;
constexpr NDIS_OID kActivePhyList = 0x0E010195;
constexpr NDIS_OID kOperationalRateSet = 0x0D01031A;
constexpr NDIS_OID kDataRateMappingTable = 0x0E010197;
constexpr NDIS_OID kSupportedDataRatesValue = 0x0D010341;
constexpr NDIS_OID kOfdmFrequencyList = 0x0D01036D;
constexpr NDIS_OID kCurrentChannel = 0x0D010335;
constexpr NDIS_OID kCurrentFrequency = 0x0D010342;
constexpr NDIS_OID kRegDomainsSupport = 0x0D01033D;
constexpr NDIS_OID kCurrentRegDomain = 0x0D010327;

// Selects the handler request() calls: query and set get one buffer and one length, while method
// gets the input length and the output length over the same buffer.
enum class Kind { query, set, method };

// Result of one request() call: the handler's status, its three counts (each starting at
// kUntouched) and a copy of the whole buffer after the call.
struct Outcome {
    NDIS_STATUS status;
    ULONG used;  // BytesWritten of a query or method, BytesRead of a set
    // BytesNeeded as the handler reported it, or kUntouched if it never wrote the count.
    ULONG needed;
    ULONG read;  // BytesRead of a method
    // Every byte of the buffer, not just the written ones, so tests can read past the reported
    // count (for example the receive rates at offset 255).
    std::vector<UCHAR> data;
};

// Ports 0-5 run in operation modes 0-5: station, access point (a micro-AP interface), network monitor, then three
// Wi-Fi Direct interfaces (device, group owner, client). A dual-band 802.11n device: PHYs ERP, HR/DSSS, OFDM, HT.
class ScanAndPhyOidsTest : public wireless_test::WirelessTest {
protected:
    // Gives each port i operation mode i, marks port 1 and ports 3-5 with their BSS types, opens
    // the adapter as running on the fake core, loads MIB defaults for all six ports, creates the
    // scan-table lock, scripts radio on and scan state 0, and takes the ledger count last so only
    // the test's own changes are measured.
    ScanAndPhyOidsTest() : ndis(machine), host_adapter(ndis.add_adapter()), adapter(6), core(adapter.get()) {
        ppavo = adapter.get();
        for (ULONG i = 0; i < 6; ++i) adapter.priv(i)->operation_mode = i;
        adapter.priv(1)->bss_type = 1;
        for (ULONG i = 3; i < 6; ++i) adapter.priv(i)->bss_type = 2;
        context.reset(new pavo_adapter_context());
        // The context must exist before this call because its address is passed in; the destructor
        // later closes its op_state_fsm.
        fake_core::open_as_running(ppavo, host_adapter.handle(), context.get(), core);
        for (NDIS_PORT_NUMBER port = 0; port < 6; ++port) {
            EXPECT_EQ(pavo_mib_set_defaults(ppavo, port, 1), CORA_STATUS_SUCCESS);
        }
        // The BSS-list path takes this lock around the scan table; the destructor frees it before
        // the MIB is closed.
        EXPECT_EQ(pavo_shim_init_lock(ppavo, &core.adapter()->scan_table_lock), CORA_STATUS_SUCCESS);
        // These two scripts are the idle defaults every test starts from; a later call scripts the
        // same request again to change the answer.
        radio(1);
        scan_state(0);
        baseline = machine.ledger().count();
    }
    // Fails the test if a core request is still pending or the ledger count differs from the
    // baseline, then frees the lock, closes the MIB and the state machine, and checks the machine
    // saw no violations.
    ~ScanAndPhyOidsTest() override {
        EXPECT_EQ(core.pending(), 0u);
        EXPECT_EQ(machine.ledger().count(), baseline);
        pavo_shim_free_lock(ppavo, core.adapter()->scan_table_lock);
        pavo_mib_close(ppavo);
        pavo_fsm_close(&context->op_state_fsm);
        expect_no_violations();
    }

    // Scripts an immediate successful GET answer carrying `on` as one little-endian word; the
    // "radio off" scan case passes 0 and expects the request to fail.
    void radio(ULONG on) { core.script(0x30000, 0x30001, CORA_ACT_GET, Script{Answer::now, CORA_STATUS_SUCCESS, 0, 4, le32(on)}); }
    // Same answer shape, but the data is the single byte `state`; with a nonzero state, channel
    // and frequency sets still succeed but store nothing.
    void scan_state(UCHAR state) {
        core.script(0x10000, 0x10008, CORA_ACT_GET, Script{Answer::now, CORA_STATUS_SUCCESS, 0, 4, {state}});
    }

    // One request with a buffer of exactly `length` bytes (input copied in front); the counts start at a sentinel.
    Outcome request(Kind kind, NDIS_OID oid, NDIS_PORT_NUMBER port, ULONG length, const std::vector<UCHAR>& input = {}) {
        // Zero-filled and exactly `length` long, so bytes the handler leaves alone read back as
        // zero and any write past the end falls outside the registered range.
        std::vector<UCHAR> buffer(length, 0);
        if (!input.empty() && length != 0) {
            // Input longer than the buffer is cut to `length`; shorter input leaves zeros after
            // it.
            std::memcpy(buffer.data(), input.data(), input.size() < length ? input.size() : length);
        }
        // Registers the buffer with the machine for the duration of the call; it is removed again
        // before the copy below.
        if (length != 0) machine.add_valid_range(buffer.data(), length);
        Outcome out{NDIS_STATUS_FAILURE, kUntouched, kUntouched, kUntouched, {}};
        // A zero length passes a null pointer, which is what the 0-byte BSS-list and flush cases
        // exercise.
        PVOID pbuffer = length != 0 ? buffer.data() : nullptr;
        switch (kind) {
            case Kind::query:
                out.status = query_information_handler(ppavo, port, oid, pbuffer, length, &out.used, &out.needed);
                break;
            case Kind::set:
                out.status = set_information_handler(ppavo, port, oid, pbuffer, length, &out.used, &out.needed);
                break;
            case Kind::method:
                // The input length is the input's own size while `length` is the output room, so a
                // method call with no input still has an output buffer; BytesRead lands in
                // out.read.
                out.status = method_handler(ppavo, port, oid, 1, pbuffer, static_cast<ULONG>(input.size()), length,
                                            &out.used, &out.read, &out.needed);
                break;
        }
        if (length != 0) machine.remove_valid_range(buffer.data());
        out.data = buffer;
        return out;
    }
    Outcome query(NDIS_OID oid, ULONG length, NDIS_PORT_NUMBER port = 0) { return request(Kind::query, oid, port, length); }
    // The buffer is sized to the input, so the set's length always equals the bytes supplied.
    Outcome set(NDIS_OID oid, const std::vector<UCHAR>& input, NDIS_PORT_NUMBER port = 0) {
        return request(Kind::set, oid, port, static_cast<ULONG>(input.size()), input);
    }
    // Reads the port's channel straight from the MIB, bypassing the OID, so a test can tell
    // whether a successful set actually stored the value.
    ULONG mib_channel(NDIS_PORT_NUMBER port = 0) {
        ULONG channel = 0;
        EXPECT_EQ(MIB::get_dot11_current_channel(ppavo, &channel, port), CORA_STATUS_SUCCESS);
        return channel;
    }
    // The requests of one class and sub-command the core saw.
    std::vector<fake_core::Seen> seen(ULONG req_id, ULONG sub_command) const {
        std::vector<fake_core::Seen> out;
        for (const auto& s : core.seen()) {
            if (s.req_id == req_id && s.sub_command == sub_command) out.push_back(s);
        }
        return out;
    }

    host::NdisHost ndis;
    host::Adapter& host_adapter;  // records the scan confirmations
    fake_core::TestAdapter adapter;
    fake_core::FakeCore core;
    // Raw pointer to the adapter's pavo_adapter, assigned at the start of the constructor body
    // before anything uses it.
    pavo_adapter* ppavo = nullptr;
    std::unique_ptr<pavo_adapter_context> context;
    // Ledger count the destructor requires at the end; the mapping-table test takes it again after
    // reopening the MIB.
    std::size_t baseline = 0;
};

// Copies `count` bytes starting at `offset`; the caller must keep offset + count within data,
// which the query loop checks with ASSERT_LE before calling.
std::vector<UCHAR> bytes_at(const std::vector<UCHAR>& data, std::size_t offset, std::size_t count) {
    return std::vector<UCHAR>(data.begin() + static_cast<std::ptrdiff_t>(offset),
                              data.begin() + static_cast<std::ptrdiff_t>(offset + count));
}

// --- PHY, rate, channel and regulatory queries ---------------------------------------------------------------------

struct QueryCase {
    const char* name;
    NDIS_OID oid;
    NDIS_PORT_NUMBER port;
    ULONG length;
    NDIS_STATUS status;
    ULONG written;
    ULONG needed;
    std::vector<UCHAR> prefix;  // the answer's first bytes
};

// Appends b to a copy of a, so headers, count words and payloads can be built in one expression.
std::vector<UCHAR> operator+(std::vector<UCHAR> a, const std::vector<UCHAR>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Header of every PHY-id list, answered or supplied; the "bad header type" case changes the first
// byte and "header too small" lowers the 16-bit size in the last two bytes from 16 to 15.
const std::vector<UCHAR> kPhyIdListHeader = {0x80, 0x01, 0x10, 0x00};

// Writes `number` into both count words after the header and then the ids; passing a number that
// differs from the ids given builds a deliberately inconsistent list, as in "ids past the buffer".
std::vector<UCHAR> phy_id_list(std::initializer_list<ULONG> ids, ULONG number) {
    return kPhyIdListHeader + le32_words({number, number}) + le32_words(ids);
}

TEST_F(ScanAndPhyOidsTest, PhyRateAndRegulatoryQueriesAnswerExactBytesAndSizes) {
    // Each row makes one query with an exact buffer length; short rows show the handler writes 0
    // and reports the full size, e.g. the supported PHY types need 24 bytes, two count words of 4
    // plus four type words, and the desired list at 12 bytes writes only header and counts 0 of 1
    // and asks for 12 + 4 = 16.
    const QueryCase cases[] = {
        {"current PHY id short", kCurrentPhyId, 0, 3, NDIS_STATUS_BUFFER_OVERFLOW, 0, 4, {}},
        {"current PHY id", kCurrentPhyId, 0, 4, NDIS_STATUS_SUCCESS, 4, 4, le32(0)},
        {"PHY types empty", kSupportedPhyTypes, 0, 0, NDIS_STATUS_BUFFER_OVERFLOW, 0, 24, {}},
        {"PHY types one short", kSupportedPhyTypes, 0, 23, NDIS_STATUS_BUFFER_OVERFLOW, 0, 24, {}},
        // ERP 6, HR/DSSS 5, OFDM 4, HT 7.
        {"PHY types", kSupportedPhyTypes, 0, 24, NDIS_STATUS_SUCCESS, 24, 24, le32_words({4, 4, 6, 5, 4, 7})},
        {"desired list short row", kDesiredPhyList, 0, 11, NDIS_STATUS_BUFFER_OVERFLOW, 0, 12, {}},
        {"desired list no room for the id", kDesiredPhyList, 0, 12, NDIS_STATUS_BUFFER_OVERFLOW, 0, 16,
         kPhyIdListHeader + le32_words({0, 1})},
        {"desired list", kDesiredPhyList, 0, 16, NDIS_STATUS_SUCCESS, 16, 16,
         kPhyIdListHeader + le32_words({1, 1, 0xFFFFFFFF})},
        {"active list no room", kActivePhyList, 0, 12, NDIS_STATUS_BUFFER_OVERFLOW, 0, 16,
         kPhyIdListHeader + le32_words({0, 1})},
        {"active list", kActivePhyList, 0, 16, NDIS_STATUS_SUCCESS, 16, 16, kPhyIdListHeader + le32_words({1, 1, 0})},
        {"rate set short", kOperationalRateSet, 0, 131, NDIS_STATUS_BUFFER_OVERFLOW, 0, 132, {}},
        {"rate set", kOperationalRateSet, 0, 132, NDIS_STATUS_SUCCESS, 132, 132,
         le32(4) + std::vector<UCHAR>{2, 4, 11, 22, 0}},
        {"mapping table short", kDataRateMappingTable, 0, 511, NDIS_STATUS_BUFFER_OVERFLOW, 0, 512, {}},
        {"mapping table", kDataRateMappingTable, 0, 512, NDIS_STATUS_SUCCESS, 512, 512, {0x80, 0x01, 0x00, 0x02}},
        {"data rates short", kSupportedDataRatesValue, 0, 509, NDIS_STATUS_BUFFER_OVERFLOW, 0, 510, {}},
        {"data rates", kSupportedDataRatesValue, 0, 510, NDIS_STATUS_SUCCESS, 510, 510, {2, 4, 11, 22, 0}},
        {"OFDM list on an ERP PHY", kOfdmFrequencyList, 0, 132, NDIS_STATUS_INVALID_DATA, 0, 8, {}},
        {"reg domains short row", kRegDomainsSupport, 0, 7, NDIS_STATUS_BUFFER_OVERFLOW, 0, 8, {}},
        {"reg domains row size", kRegDomainsSupport, 0, 8, NDIS_STATUS_BUFFER_OVERFLOW, 0, 64, {}},
        {"reg domains one short", kRegDomainsSupport, 0, 63, NDIS_STATUS_BUFFER_OVERFLOW, 0, 64, {}},
        {"reg domains", kRegDomainsSupport, 0, 64, NDIS_STATUS_SUCCESS, 64, 64,
         le32_words({7, 7, 0, 0x00, 1, 0x10, 2, 0x20, 3, 0x30, 4, 0x31, 5, 0x32, 6, 0x40})},
        {"current domain", kCurrentRegDomain, 0, 4, NDIS_STATUS_SUCCESS, 4, 4, le32(0x10)},
        {"current domain on the micro-AP", kCurrentRegDomain, 1, 4, NDIS_STATUS_SUCCESS, 4, 4, le32(0x10)},
        {"channel on the station", kCurrentChannel, 0, 4, NDIS_STATUS_SUCCESS, 4, 4, le32(11)},
        {"channel on the group owner", kCurrentChannel, 4, 4, NDIS_STATUS_SUCCESS, 4, 4, le32(11)},
        {"channel on a client", kCurrentChannel, 5, 4, NDIS_STATUS_INVALID_STATE, kUntouched, kUntouched, {}},
        {"frequency on an ERP PHY", kCurrentFrequency, 0, 4, NDIS_STATUS_INVALID_DATA, 0, 4, {}},
        {"frequency on a device port", kCurrentFrequency, 3, 4, NDIS_STATUS_INVALID_STATE, kUntouched, kUntouched, {}},
    };
    // SCOPED_TRACE names the failing row, because one test body runs every case.
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome got = query(c.oid, c.length, c.port);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.used, c.written);
        EXPECT_EQ(got.needed, c.needed);
        // Guards bytes_at below, which does no range check of its own.
        ASSERT_LE(c.prefix.size(), got.data.size());
        EXPECT_EQ(bytes_at(got.data, 0, c.prefix.size()), c.prefix);
    }
    // The receive list follows the 255 transmit bytes.
    const Outcome rates = query(kSupportedDataRatesValue, 510);
    EXPECT_EQ(bytes_at(rates.data, 255, 5), (std::vector<UCHAR>{2, 4, 11, 22, 0}));
}

TEST_F(ScanAndPhyOidsTest, OnAnOfdmPhyTheFrequencyListAndFrequencyAnswerAndTheChannelDoesNot) {
    // PHY id 2 is the OFDM PHY, the only one of the four where the frequency query answers.
    ASSERT_EQ(set(kCurrentPhyId, le32(2)).status, NDIS_STATUS_SUCCESS);
    // An 8-byte buffer holds just the two count words: 0 returned and 31 available, with 132 = 8 +
    // 31 × 4 reported as needed.
    Outcome got = query(kOfdmFrequencyList, 8);
    EXPECT_EQ(got.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(got.used, 0u);
    EXPECT_EQ(got.needed, 132u);
    EXPECT_EQ(got.data, le32_words({0, 31}));
    got = query(kOfdmFrequencyList, 131);
    EXPECT_EQ(got.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(got.needed, 132u);
    got = query(kOfdmFrequencyList, 132);
    ASSERT_EQ(got.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(got.used, 132u);
    // With enough room both count words read 31: every frequency was returned.
    EXPECT_EQ(read_le32(got.data, 0), 31u);
    EXPECT_EQ(read_le32(got.data, 4), 31u);
    // 5000 + 5 n MHz for channels 8, 12, 16, 34, 36, ... 64, 100 ... 140, 149 ... 165.
    EXPECT_EQ(bytes_at(got.data, 8, 124),
              le32_words({5040, 5060, 5080, 5170, 5180, 5190, 5200, 5210, 5220, 5230, 5240, 5260, 5280, 5300, 5320, 5500,
                          5520, 5540, 5560, 5580, 5600, 5620, 5640, 5660, 5680, 5700, 5745, 5765, 5785, 5805, 5825}));

    // The channel query is refused on OFDM, the mirror image of the frequency query refused on ERP
    // in the table above.
    EXPECT_EQ(query(kCurrentChannel, 4).status, NDIS_STATUS_INVALID_DATA);
    // The frequency is set through the MIB directly, so the query is checked independently of the
    // set OID.
    ASSERT_EQ(MIB::set_dot11_current_frequency(ppavo, 149, 0), CORA_STATUS_SUCCESS);
    got = query(kCurrentFrequency, 4);
    ASSERT_EQ(got.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(got.data, le32(149));
    // HT answers both the frequency list and the channel, but not the frequency.
    ASSERT_EQ(set(kCurrentPhyId, le32(3)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query(kOfdmFrequencyList, 132).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query(kCurrentChannel, 4).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query(kCurrentFrequency, 4).status, NDIS_STATUS_INVALID_DATA);
}

// A port without an interface has no MIB: every PHY row refuses and writes nothing.
TEST_F(ScanAndPhyOidsTest, APortWithoutAnInterfaceIsRefusedWithNothingWritten) {
    // Every length is generous, so a refusal can only come from the port; port 9 lies beyond the
    // six ports the fixture creates.
    const std::pair<NDIS_OID, ULONG> rows[] = {
        {kCurrentPhyId, 4},        {kSupportedPhyTypes, 64},       {kDesiredPhyList, 32},
        {kOperationalRateSet, 132}, {kDataRateMappingTable, 512},  {kSupportedDataRatesValue, 510},
        {kOfdmFrequencyList, 132},
    };
    for (const auto& [oid, length] : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << oid);
        const Outcome got = query(oid, length, 9);
        EXPECT_NE(got.status, NDIS_STATUS_SUCCESS);
        // BytesWritten must be 0 whatever status is returned.
        EXPECT_EQ(got.used, 0u);
    }
    // The three settable PHY rows are refused on port 9 as well.
    EXPECT_NE(set(kCurrentPhyId, le32(0), 9).status, NDIS_STATUS_SUCCESS);
    EXPECT_NE(set(kDesiredPhyList, phy_id_list({0}, 1), 9).status, NDIS_STATUS_SUCCESS);
    EXPECT_NE(set(kOperationalRateSet, le32(1) + std::vector<UCHAR>(128, 2), 9).status, NDIS_STATUS_SUCCESS);
}

// Each PHY's mapping entries come from its own table's first entry on; the answer holds 126 entries at most.
TEST_F(ScanAndPhyOidsTest, TheMappingTableAppendsEachPhyFromItsFirstEntryAndStopsAt126) {
    // Rebuilds the expected answer from the MIB itself: PHY ids 0-3 in order, each rate entry as
    // index, flags and the value's low then high byte.
    const auto expected_table = [&] {
        std::vector<UCHAR> entries;
        for (ULONG id = 0; id < 4; ++id) {
            pavo_mib_phy_attr phy{};
            EXPECT_EQ(MIB::get_dot11_phy_attributes(ppavo, id, &phy, 0), CORA_STATUS_SUCCESS);
            for (ULONG j = 0; j < phy.rate_table.count; ++j) {
                const pavo_mib_rate_entry& e = phy.rate_table.entries[j];
                entries.insert(entries.end(), {e.index, e.flags, static_cast<UCHAR>(e.value), static_cast<UCHAR>(e.value >> 8)});
            }
        }
        return entries;
    };
    std::vector<UCHAR> entries = expected_table();
    // The default tables stay below the 126-entry cap, so this first half checks the untruncated
    // layout.
    ASSERT_LT(entries.size(), 126u * 4);
    Outcome got = query(kDataRateMappingTable, 512);
    ASSERT_EQ(got.status, NDIS_STATUS_SUCCESS);
    // The entry count sits at offset 4 and the entries start at offset 8.
    EXPECT_EQ(read_le32(got.data, 4), entries.size() / 4);
    EXPECT_EQ(bytes_at(got.data, 8, entries.size()), entries);
    // The four bytes after the last entry stay zero, so nothing is written past the count.
    EXPECT_EQ(bytes_at(got.data, 8 + entries.size(), 4), (std::vector<UCHAR>{0, 0, 0, 0}));

    // 32 legacy rates per band and every MCS: the sum passes 126 and is cut there.
    pavo_mib_close(ppavo);
    std::vector<UCHAR> legacy;
    for (UCHAR r = 1; r <= 32; ++r) legacy.push_back(r);
    core.script(0x70000, 0x70003, CORA_ACT_GET, Script{Answer::now, CORA_STATUS_SUCCESS, 0, 4, legacy});
    core.script(0xC0000, 0xC0008, CORA_ACT_GET, Script{Answer::now, CORA_STATUS_SUCCESS, 0, 4, std::vector<UCHAR>(16, 0xFF)});
    ASSERT_EQ(pavo_mib_open(ppavo), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_mib_set_defaults(ppavo, 0, 1), CORA_STATUS_SUCCESS);
    // The reopen changes the ledger count, so the baseline is taken again for the destructor's
    // check.
    baseline = machine.ledger().count();
    entries = expected_table();
    // The rebuilt tables now hold more than 126 entries in all.
    ASSERT_GT(entries.size(), 126u * 4);
    got = query(kDataRateMappingTable, 512);
    ASSERT_EQ(got.status, NDIS_STATUS_SUCCESS);
    // Capped at 126 entries: 8 + 126 × 4 = 512, exactly the buffer, and the kept entries are the
    // first 126 in PHY order.
    EXPECT_EQ(read_le32(got.data, 4), 126u);
    EXPECT_EQ(bytes_at(got.data, 8, 126 * 4), bytes_at(entries, 0, 126 * 4));
}

// --- PHY, rate, channel and frequency sets ---------------------------------------------------------------------


TEST_F(ScanAndPhyOidsTest, PhyIdDesiredListAndRateSetStoreOnlyWhatTheyAccept) {
    // Four PHYs: ids 0-3.
    EXPECT_EQ(set(kCurrentPhyId, le32(4)).status, NDIS_STATUS_INVALID_DATA);
    // The refused id 4 leaves the stored PHY id at its default 0.
    EXPECT_EQ(query(kCurrentPhyId, 4).data, le32(0));
    const Outcome accepted = set(kCurrentPhyId, le32(3));
    EXPECT_EQ(accepted.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(accepted.used, 4u);
    EXPECT_EQ(query(kCurrentPhyId, 4).data, le32(3));

    // One set of the desired PHY list, its status and counts, and the list a query answers
    // afterwards.
    struct ListCase {
        const char* name;
        std::vector<UCHAR> input;
        NDIS_STATUS status;
        ULONG read;
        ULONG needed;
        std::vector<UCHAR> stored;  // the query's answer after the set
    };
    // The stored list each case starts from: one id of 0xFFFFFFFF.
    const std::vector<UCHAR> any = kPhyIdListHeader + le32_words({1, 1, 0xFFFFFFFF});
    // Read and needed follow the list's size, e.g. two ids take 12 + 2 × 4 = 20 bytes; five ids
    // exceed the four PHYs and are refused as a bad length with 12 needed, and a refused list
    // leaves the "any" list stored.
    const ListCase cases[] = {
        {"any PHY", phy_id_list({0xFFFFFFFF}, 1), NDIS_STATUS_SUCCESS, 16, 16, any},
        {"two ids stored in order", phy_id_list({1, 0}, 2), NDIS_STATUS_SUCCESS, 20, 20,
         kPhyIdListHeader + le32_words({2, 2, 1, 0})},
        {"any with another id", phy_id_list({0xFFFFFFFF, 0}, 2), NDIS_STATUS_INVALID_DATA, 0, 20, any},
        {"an id past the PHYs", phy_id_list({4}, 1), NDIS_STATUS_INVALID_DATA, 0, 16, any},
        {"more ids than PHYs", phy_id_list({0, 1, 2, 3, 0}, 5), NDIS_STATUS_INVALID_LENGTH, 0, 12, any},
        {"no id", phy_id_list({}, 0), NDIS_STATUS_INVALID_DATA, 0, 12, any},
        {"ids past the buffer", phy_id_list({0}, 2), NDIS_STATUS_BUFFER_OVERFLOW, 0, 20, any},
        {"bad header type", std::vector<UCHAR>{0x81, 0x01, 0x10, 0x00} + le32_words({1, 1, 0}), NDIS_STATUS_INVALID_DATA,
         0, 12, any},
        {"header too small", std::vector<UCHAR>{0x80, 0x01, 0x0F, 0x00} + le32_words({1, 1, 0}), NDIS_STATUS_INVALID_DATA,
         0, 12, any},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Restoring "any" before every case lets the query below show whether a refused set
        // changed anything.
        ASSERT_EQ(set(kDesiredPhyList, phy_id_list({0xFFFFFFFF}, 1)).status, NDIS_STATUS_SUCCESS);
        const Outcome got = set(kDesiredPhyList, c.input);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.used, c.read);
        EXPECT_EQ(got.needed, c.needed);
        // 32 bytes is room for the header, counts and up to five ids.
        const Outcome stored = query(kDesiredPhyList, 32);
        EXPECT_EQ(bytes_at(stored.data, 0, c.stored.size()), c.stored);
    }

    // The rate set of the current PHY: 126 rates fit, 127 do not.
    std::vector<UCHAR> rates = le32(126);
    for (UCHAR r = 1; r <= 128; ++r) rates.push_back(r);
    ASSERT_EQ(set(kOperationalRateSet, rates).status, NDIS_STATUS_SUCCESS);
    Outcome got = query(kOperationalRateSet, 132);
    EXPECT_EQ(read_le32(got.data, 0), 126u);
    EXPECT_EQ(got.data[4], 1);
    EXPECT_EQ(got.data[129], 126);
    // Count 127 is refused with nothing read, and the stored count stays 126.
    rates[0] = 127;
    got = set(kOperationalRateSet, rates);
    EXPECT_EQ(got.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(got.used, 0u);
    EXPECT_EQ(read_le32(query(kOperationalRateSet, 132).data, 0), 126u);
    // A count of 0xFFFFFFFF is refused the same way.
    rates[0] = rates[1] = rates[2] = rates[3] = 0xFF;
    EXPECT_EQ(set(kOperationalRateSet, rates).status, NDIS_STATUS_INVALID_LENGTH);
}

TEST_F(ScanAndPhyOidsTest, ChannelSetsOnAStationStoreOnlyWhenIdleAndInRange) {
    core.script(0x200000, 0x200018, CORA_ACT_SET, Script{Answer::now});
    // 166 is refused and 165 accepted, so the accepted range ends at 165, and the refused value
    // leaves the default channel 11.
    EXPECT_EQ(set(kCurrentChannel, le32(166)).status, NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(mib_channel(), 11u);
    EXPECT_EQ(set(kCurrentChannel, le32(165)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(mib_channel(), 165u);
    // A nonzero scan state makes the set succeed but store nothing, so the channel stays 165.
    scan_state(1);
    EXPECT_EQ(set(kCurrentChannel, le32(6)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(mib_channel(), 165u);
    scan_state(0);
    // A software PHY state of 0 on port 0 has the same effect: success without a store.
    ASSERT_EQ(MIB::set_dot11_sw_phy_state(ppavo, 0, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(set(kCurrentChannel, le32(6)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(mib_channel(), 165u);
    // Only a network monitor retunes.
    EXPECT_TRUE(seen(0x200000, 0x200018).empty());
    // A scan state the core cannot answer refuses the set.
    ASSERT_EQ(MIB::set_dot11_sw_phy_state(ppavo, 1, 0), CORA_STATUS_SUCCESS);
    // The scan-state read now fails with not-supported, and both the channel set and, once the
    // desired BSS type is 2, the frequency set return NOT_SUPPORTED.
    core.script(0x10000, 0x10008, CORA_ACT_GET, Script{Answer::now, CORA_STATUS_NOSUPPORT, 0x8000000B});
    EXPECT_EQ(set(kCurrentChannel, le32(6)).status, NDIS_STATUS_NOT_SUPPORTED);
    ASSERT_EQ(MIB::set_dot11_desired_bss_type(ppavo, 2, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(set(kCurrentFrequency, le32(36)).status, NDIS_STATUS_NOT_SUPPORTED);
    // Neither refused set touched the stored channel.
    EXPECT_EQ(mib_channel(), 165u);
}

TEST_F(ScanAndPhyOidsTest, TheNetworkMonitorRetunesToTheStoredChannelAndBand) {
    // All cases run on port 2, the network monitor; each row sets the PHY, the port's packet
    // filter and a channel, and says whether a retune is sent and with which filter and band
    // words.
    core.script(0x200000, 0x200018, CORA_ACT_SET, Script{Answer::now});
    struct Case {
        const char* name;
        ULONG phy_id;
        ULONG packet_filter;
        ULONG channel;
        bool retuned;
        ULONG filter;
        ULONG band;
    };
    // As the rows show, filter bits 0x00200000, 0x02000000 and 0x00000020 become 0x01, 0x02 and
    // 0x04, so 0x02200020 becomes 0x07; the band word is 0x02 for ERP, 0x01 for HR/DSSS, and for
    // HT 0x08 on channel 14 but 0x10 on 36; the last three rows store the channel without a
    // retune.
    const Case cases[] = {
        {"ERP, promiscuous management", 0, 0x00200000, 6, true, 0x01, 0x02},
        {"HR/DSSS, promiscuous", 1, 0x00000020, 1, true, 0x04, 0x01},
        {"HT at 2.4 GHz, all three", 3, 0x02200020, 14, true, 0x07, 0x08},
        {"HT at 5 GHz, control", 3, 0x02000000, 36, true, 0x02, 0x10},
        {"ERP, raw management only", 0, 0x00400000, 6, false, 0, 0},
        {"ERP, directed only", 0, 0x00000001, 6, false, 0, 0},
        {"OFDM", 2, 0x00000020, 40, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(set(kCurrentPhyId, le32(c.phy_id), 2).status, NDIS_STATUS_SUCCESS);
        adapter.priv(2)->packet_filter = c.packet_filter;
        const std::size_t before = seen(0x200000, 0x200018).size();
        EXPECT_EQ(set(kCurrentChannel, le32(c.channel), 2).status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(mib_channel(2), c.channel);
        const auto retunes = seen(0x200000, 0x200018);
        // Exactly one new retune when one is expected, none otherwise.
        ASSERT_EQ(retunes.size(), before + (c.retuned ? 1 : 0));
        if (!c.retuned) continue;
        const auto& payload = retunes.back().payload;
        // Offsets 8, 12, 16 and 20 of the payload hold the enable word, filter, band and channel.
        EXPECT_EQ(read_le32(payload, 8), 1u);  // enable
        EXPECT_EQ(read_le32(payload, 12), c.filter);
        EXPECT_EQ(read_le32(payload, 16), c.band);
        EXPECT_EQ(read_le32(payload, 20), c.channel);
    }
    // A refused retune fails the set; the channel stays stored.
    ASSERT_EQ(set(kCurrentPhyId, le32(0), 2).status, NDIS_STATUS_SUCCESS);
    adapter.priv(2)->packet_filter = 0x20;
    // The retune is scripted to fail, so the set returns FAILURE; the channel was stored before
    // the retune was sent.
    core.script(0x200000, 0x200018, CORA_ACT_SET, Script{Answer::now, CORA_STATUS_FAILURE, 0x8000000B});
    EXPECT_EQ(set(kCurrentChannel, le32(3), 2).status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(mib_channel(2), 3u);
}

TEST_F(ScanAndPhyOidsTest, FrequencySetsStoreOutsideInfrastructureAndRetuneAMonitorOnOfdm) {
    core.script(0x200000, 0x200018, CORA_ACT_SET, Script{Answer::now});
    // Reads the port's frequency from the MIB, bypassing the OID.
    const auto frequency = [&](NDIS_PORT_NUMBER port) {
        ULONG value = 0;
        EXPECT_EQ(MIB::get_dot11_current_frequency(ppavo, &value, port), CORA_STATUS_SUCCESS);
        return value;
    };
    // A station that wants an infrastructure network keeps its frequency.
    EXPECT_EQ(set(kCurrentFrequency, le32(36)).status, NDIS_STATUS_SUCCESS);
    // The desired BSS type is still the default here, so the set succeeds but 0 stays stored.
    EXPECT_EQ(frequency(0), 0u);
    ASSERT_EQ(MIB::set_dot11_desired_bss_type(ppavo, 2, 0), CORA_STATUS_SUCCESS);
    // With the BSS type now 2, a busy scan state still blocks the store; only idle stores 36.
    scan_state(1);
    EXPECT_EQ(set(kCurrentFrequency, le32(36)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(frequency(0), 0u);
    scan_state(0);
    EXPECT_EQ(set(kCurrentFrequency, le32(36)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(frequency(0), 36u);
    // A station never sends the monitor's retune request.
    EXPECT_TRUE(seen(0x200000, 0x200018).empty());

    // The monitor on OFDM retunes with whatever filter the port has.
    ASSERT_EQ(set(kCurrentPhyId, le32(2), 2).status, NDIS_STATUS_SUCCESS);
    // A filter of 0 still retunes, with filter word 0 and band 0x04 for OFDM.
    adapter.priv(2)->packet_filter = 0;
    EXPECT_EQ(set(kCurrentFrequency, le32(149), 2).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(frequency(2), 149u);
    auto retunes = seen(0x200000, 0x200018);
    ASSERT_EQ(retunes.size(), 1u);
    EXPECT_EQ(read_le32(retunes[0].payload, 12), 0u);
    EXPECT_EQ(read_le32(retunes[0].payload, 16), 0x04u);
    EXPECT_EQ(read_le32(retunes[0].payload, 20), 149u);
    // On ERP the monitor stores the value and is not retuned.
    ASSERT_EQ(set(kCurrentPhyId, le32(0), 2).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(set(kCurrentFrequency, le32(6), 2).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(frequency(2), 6u);
    EXPECT_EQ(seen(0x200000, 0x200018).size(), 1u);
    // Radio off: nothing changes.
    ASSERT_EQ(MIB::set_dot11_sw_phy_state(ppavo, 0, 2), CORA_STATUS_SUCCESS);
    // With the software PHY state 0 on port 2 the set reports success but 6 stays stored.
    EXPECT_EQ(set(kCurrentFrequency, le32(40), 2).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(frequency(2), 6u);
}

// --- scan request ----------------------------------------------------------------------------------------------

struct ScanRequest {
    // Input for scan_request(); the ~0u fields mean "derive from the records", so tests only
    // override what a case distorts.
    ULONG bss_type = 1;
    ULONG scan_type = 1;
    std::vector<std::string> ssids = {};
    std::vector<ULONG> ssid_lengths = {};  // overrides the text lengths when given
    std::vector<UCHAR> ies = {};
    ULONG ssid_offset = 0;
    ULONG ssid_count = ~0u;  // the number of records unless given
    ULONG ie_offset = ~0u;   // after the SSIDs unless given
    ULONG ie_length = ~0u;   // the element bytes unless given
};

// DOT11_SCAN_REQUEST_V2: the 56 fixed bytes, then the SSID records (36 bytes each) and the elements.
std::vector<UCHAR> scan_request(const ScanRequest& r) {
    // The fixed part: BSS type at 0, six 0xFF bytes at 4, scan type at 12, SSID offset at 20, SSID
    // count at 24, element offset at 48 and element length at 52; offsets count from byte 56,
    // which is why the default element offset is 36 × the number of records.
    std::vector<UCHAR> bytes(56, 0);
    const auto put = [&](std::size_t offset, ULONG value) { std::memcpy(bytes.data() + offset, &value, 4); };
    put(0, r.bss_type);
    std::memset(bytes.data() + 4, 0xFF, 6);
    put(12, r.scan_type);
    put(20, r.ssid_offset);
    put(24, r.ssid_count != ~0u ? r.ssid_count : static_cast<ULONG>(r.ssids.size()));
    put(48, r.ie_offset != ~0u ? r.ie_offset : static_cast<ULONG>(36 * r.ssids.size()));
    put(52, r.ie_length != ~0u ? r.ie_length : static_cast<ULONG>(r.ies.size()));
    for (std::size_t i = 0; i < r.ssids.size(); ++i) {
        std::vector<UCHAR> record(36, 0);
        // A given length goes into the record unchanged, so a record can claim 33 bytes while
        // holding one character.
        const ULONG length = i < r.ssid_lengths.size() ? r.ssid_lengths[i] : static_cast<ULONG>(r.ssids[i].size());
        std::memcpy(record.data(), &length, 4);
        // The text is cut to the 32 bytes the record has room for.
        std::memcpy(record.data() + 4, r.ssids[i].data(), r.ssids[i].size() < 32 ? r.ssids[i].size() : 32);
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    bytes.insert(bytes.end(), r.ies.begin(), r.ies.end());
    // A request without records or elements is still padded to 60 bytes.
    if (bytes.size() < 60) bytes.resize(60, 0);
    return bytes;
}

// Builds `length` element bytes: first byte 0xDD, second the remaining length capped at 255 (so
// 257 bytes still say 255), then each byte equal to its index; `length` must be at least 2.
std::vector<UCHAR> element_bytes(std::size_t length) {
    std::vector<UCHAR> ies(length);
    ies[0] = 0xDD;
    ies[1] = static_cast<UCHAR>(length - 2 > 255 ? 255 : length - 2);
    for (std::size_t i = 2; i < length; ++i) ies[i] = static_cast<UCHAR>(i);
    return ies;
}

class ScanRequestOidTest : public ScanAndPhyOidsTest {
protected:
    ScanRequestOidTest() {
        // Three scan sub-commands pend until completed, and the element request answers at once,
        // unless a test scripts otherwise.
        for (ULONG sub : {0x10002u, 0x10003u, 0x10004u}) core.script(0x10000, sub, CORA_ACT_SET, Script{Answer::pend});
        core.script(0x200000, 0x20000C, CORA_ACT_SET, Script{Answer::now});
        // The AP handle points at the fixture's own `ap`, so tests steer the micro-AP state
        // through ap.ap_state.
        ppavo->module_handles[PAVO_MODULE_ID_AP] = &ap;
    }
    // `ap` dies with the fixture, so its handle is emptied first.
    ~ScanRequestOidTest() override { ppavo->module_handles[PAVO_MODULE_ID_AP] = PAVO_MODULE_HANDLE_EMPTY; }
    // The soft access point's context: only its state word is read here.
    pavo_ap_context ap{};
    // Scan confirmations (0x40030000) as NDIS received them since the case began: one status word each.
    void new_case() {
        // Confirmations are never cleared, so each case counts from the size recorded here.
        confirm_base = status_reader::of_code(host_adapter, 0x40030000).size();
    }
    ULONG confirms() const {
        return static_cast<ULONG>(status_reader::of_code(host_adapter, 0x40030000).size() - confirm_base);
    }
    std::size_t confirm_base = 0;
    // Reads the status word of the latest confirmation recorded at all, not only this case's;
    // PENDING stands for none.
    NDIS_STATUS last_confirm() const {
        const auto found = status_reader::of_code(host_adapter, 0x40030000);
        return found.empty() ? NDIS_STATUS_PENDING : static_cast<NDIS_STATUS>(status_reader::le32(found.back().buffer, 0));
    }
    // Every SET of request 0x10000, whatever its sub-command.
    std::vector<fake_core::Seen> scans() const {
        std::vector<fake_core::Seen> out;
        for (const auto& s : core.seen()) {
            if (s.req_id == 0x10000 && s.action == CORA_ACT_SET) out.push_back(s);
        }
        return out;
    }
};

// Requests that end before any scan: each is confirmed once, at once, with the OID's own status.
TEST_F(ScanRequestOidTest, RefusedAndSkippedRequestsConfirmOnceBeforeTheOidReturns) {
    // One request expected to end before any scan; radio, manufacturing mode, discovery and
    // micro-AP state default to the plain running station.
    struct Case {
        const char* name;
        ScanRequest request;
        NDIS_STATUS status;
        NDIS_STATUS confirm;
        ULONG radio = 1;
        ULONG mfg_mode = 0;
        ULONG discover_pending = 0;
        ULONG ap_state = 0;
    };
    // The rows bound the fields: five SSIDs fail where four are accepted below, a 33-byte SSID
    // fails where 32 is taken whole, 257 element bytes fail where 256 are accepted, and count 2
    // with one record would need 56 + 72 = 128 bytes of a 92-byte request; some skipped scans
    // still report success.
    const Case cases[] = {
        {"radio off", {.ssids = {"a"}}, NDIS_STATUS_FAILURE, NDIS_STATUS_FAILURE, 0},
        {"manufacturing mode", {.ssids = {"a"}}, NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS, 1, 1},
        {"BSS type 0", {.bss_type = 0, .ssids = {"a"}}, NDIS_STATUS_NOT_SUPPORTED, NDIS_STATUS_NOT_SUPPORTED},
        {"BSS type 4", {.bss_type = 4, .ssids = {"a"}}, NDIS_STATUS_NOT_SUPPORTED, NDIS_STATUS_NOT_SUPPORTED},
        {"scan type 4", {.scan_type = 4, .ssids = {"a"}}, NDIS_STATUS_NOT_SUPPORTED, NDIS_STATUS_NOT_SUPPORTED},
        {"scan type 0 forced", {.scan_type = 0x80000000, .ssids = {"a"}}, NDIS_STATUS_NOT_SUPPORTED,
         NDIS_STATUS_NOT_SUPPORTED},
        {"no SSID record", {}, NDIS_STATUS_INVALID_DATA, NDIS_STATUS_INVALID_DATA},
        {"five SSIDs", {.ssids = {"a", "b", "c", "d", "e"}}, NDIS_STATUS_FAILURE, NDIS_STATUS_FAILURE},
        {"a 33-byte SSID", {.ssids = {"a", "b"}, .ssid_lengths = {1, 33}}, NDIS_STATUS_FAILURE, NDIS_STATUS_FAILURE},
        {"SSID list past the buffer", {.ssids = {"a"}, .ssid_count = 2}, NDIS_STATUS_FAILURE, NDIS_STATUS_FAILURE},
        {"SSID offset wrapping", {.ssids = {"a"}, .ssid_offset = 0xFFFFFFF0}, NDIS_STATUS_FAILURE, NDIS_STATUS_FAILURE},
        {"elements past the buffer", {.ssids = {"a"}, .ies = element_bytes(8), .ie_length = 9}, NDIS_STATUS_FAILURE,
         NDIS_STATUS_FAILURE},
        {"element offset wrapping", {.ssids = {"a"}, .ies = element_bytes(8), .ie_offset = 0xFFFFFFFC},
         NDIS_STATUS_FAILURE, NDIS_STATUS_FAILURE},
        {"257 bytes of elements", {.ssids = {"a"}, .ies = element_bytes(257)}, NDIS_STATUS_INVALID_PARAMETER,
         NDIS_STATUS_INVALID_PARAMETER},
        {"discovery running", {.ssids = {"a"}}, NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS, 1, 0, 1},
        {"broadcast while the micro-AP runs", {.ssids = {""}}, NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS, 1, 0, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        new_case();
        radio(c.radio);
        // Each case sets the manufacturing mode anew, so one case's value does not leak into the
        // next.
        ppavo->reg.mfg_mode = c.mfg_mode;
        // A discovery runs while the Wi-Fi Direct context has its time-out set.
        pavo_wfd_context wfd{};
        // The Wi-Fi Direct context lives in the loop body, so its handle is emptied at the end of
        // each pass.
        wfd.discover_timeout_ms = c.discover_pending != 0 ? 6000 : 0;
        ASSERT_EQ(pavo_set_module_handle(ppavo, PAVO_MODULE_ID_WFD, &wfd), CORA_STATUS_SUCCESS);
        ap.ap_state = c.ap_state;
        const std::size_t scans_before = scans().size();
        const std::size_t ies_before = seen(0x200000, 0x20000C).size();
        const Outcome got = set(kScanRequest, scan_request(c.request));
        EXPECT_EQ(got.status, c.status);
        // Exactly one confirmation per refused or skipped request, carrying the status in
        // `confirm`.
        EXPECT_EQ(confirms(), 1u);
        EXPECT_EQ(last_confirm(), c.confirm);
        // Nothing reaches the core and the first custom element slot stays unclaimed.
        EXPECT_EQ(scans().size(), scans_before);
        EXPECT_EQ(seen(0x200000, 0x20000C).size(), ies_before);
        EXPECT_EQ(ppavo->custom_ie[0].mask, 0);
        pavo_set_module_handle(ppavo, PAVO_MODULE_ID_WFD, PAVO_MODULE_HANDLE_EMPTY);
    }
}

// Forms the core receives: combo for active scans naming SSIDs, the specific-SSID form for a passive scan of one,
// the user-configured form otherwise; named SSIDs in consecutive slots whatever empty records lie between.
TEST_F(ScanRequestOidTest, EachAcceptedRequestPendsAndConfirmsOnceWhenTheScanEnds) {
    // One accepted request: the sub-command it should issue, its SSID slots and the default scan
    // type word.
    struct Case {
        const char* name;
        ScanRequest request;
        ULONG sub_command;
        std::vector<std::string> slots;  // combo and user-configured forms: the SSID slots, 34 bytes from 14
        ULONG default_scan_type;
        ULONG ap_state = 0;
    };
    // Empty records are dropped and the rest move up, e.g. "a", "", "b" fills slots "a", "b", then
    // an empty slot; a passive scan naming one SSID uses 0x10002, while passive scans with two
    // SSIDs and broadcast scans use 0x10003.
    const Case cases[] = {
        {"active, one SSID", {.ssids = {"home"}}, 0x10004, {"home"}, 1},
        {"auto, four SSIDs", {.scan_type = 3, .ssids = {"a", "bb", "ccc", "dddd"}}, 0x10004, {"a", "bb", "ccc", "dddd"}, 1},
        {"empty then abc", {.ssids = {"", "abc"}}, 0x10004, {"abc", ""}, 1},
        {"a, empty, b", {.ssids = {"a", "", "b"}}, 0x10004, {"a", "b", ""}, 1},
        {"broadcast active", {.ssids = {""}}, 0x10003, {""}, 1},
        {"passive, empty then abc", {.scan_type = 2, .ssids = {"", "abc"}}, 0x10002, {}, 0},
        {"passive, two SSIDs", {.scan_type = 2, .ssids = {"x", "y"}}, 0x10003, {"x", "y"}, 2},
        {"forced broadcast while the micro-AP runs", {.scan_type = 0x80000001, .ssids = {""}}, 0x10003, {""}, 1, 2},
        // The longest SSID a record can name is taken whole (one byte more is refused above).
        {"a 32-byte SSID", {.ssids = {std::string(32, 's')}}, 0x10004, {std::string(32, 's')}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        new_case();
        ap.ap_state = c.ap_state;
        const std::size_t before = scans().size();
        const Outcome got = set(kScanRequest, scan_request(c.request));
        EXPECT_EQ(got.status, NDIS_STATUS_SUCCESS);
        // Accepted requests pend: no confirmation until the scan completes.
        EXPECT_EQ(confirms(), 0u);
        const auto issued = scans();
        ASSERT_EQ(issued.size(), before + 1);
        const auto& s = issued.back();
        EXPECT_EQ(s.sub_command, c.sub_command);
        // The specific-SSID form carries a length word at 4 and the text at 8.
        if (c.sub_command == 0x10002) {
            EXPECT_EQ(read_le32(s.payload, 4), 3u);
            EXPECT_EQ(bytes_at(s.payload, 8, 3), (std::vector<UCHAR>{'a', 'b', 'c'}));
        }
        for (std::size_t i = 0; i < c.slots.size(); ++i) {
            const std::size_t slot = 14 + 34 * i;
            std::vector<UCHAR> want(c.slots[i].begin(), c.slots[i].end());
            // The appended zero requires the byte after each name to be 0.
            want.push_back(0);
            EXPECT_EQ(bytes_at(s.payload, slot, want.size()), want) << "slot " << i;
        }
        if (c.sub_command != 0x10002) {
            // The combo and user-configured forms carry the default scan type word at offset 874.
            EXPECT_EQ(read_le32(s.payload, 874), c.default_scan_type);
        }
        // Completing the pending scan with status 0 yields the case's one confirmation.
        core.complete_next(0);
        EXPECT_EQ(confirms(), 1u);
        EXPECT_EQ(last_confirm(), NDIS_STATUS_SUCCESS);
    }
}

// A core that is already scanning counts as a scan done: success, confirmed at once.
TEST_F(ScanRequestOidTest, ABusyCoreIsASuccessfulScan) {
    // The core answers BUSY at once, yet the OID succeeds and the confirmation says success.
    core.script(0x10000, 0x10004, CORA_ACT_SET, Script{Answer::now, CORA_STATUS_BUSY, 2});
    EXPECT_EQ(set(kScanRequest, scan_request({.ssids = {"a"}})).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(confirms(), 1u);
    EXPECT_EQ(last_confirm(), NDIS_STATUS_SUCCESS);
    // The same from the completion of the element request.
    new_case();
    // The element request pends, so the scan is only issued from its completion, where the BUSY
    // script still applies.
    core.script(0x200000, 0x20000C, CORA_ACT_SET, Script{Answer::pend});
    EXPECT_EQ(set(kScanRequest, scan_request({.ssids = {"a"}, .ies = element_bytes(4)})).status, NDIS_STATUS_SUCCESS);
    core.script(0x200000, 0x20000C, CORA_ACT_SET, Script{Answer::now});
    core.complete_next(0);
    EXPECT_EQ(confirms(), 1u);
    EXPECT_EQ(last_confirm(), NDIS_STATUS_SUCCESS);
}

// The elements go to the station's probe requests first; the scan follows from that request's completion, and the
// confirmation comes once whether the element request pends, answers at once, or fails.
TEST_F(ScanRequestOidTest, ExtraElementsGoIntoACustomIeSlotBeforeTheScan) {
    // 256 element bytes, the most a request may carry.
    const std::vector<UCHAR> ies = element_bytes(256);
    // Pending element request, then a pending scan.
    core.script(0x200000, 0x20000C, CORA_ACT_SET, Script{Answer::pend});
    Outcome got = set(kScanRequest, scan_request({.ssids = {"a"}, .ies = ies}));
    EXPECT_EQ(got.status, NDIS_STATUS_SUCCESS);
    auto sets = seen(0x200000, 0x20000C);
    ASSERT_EQ(sets.size(), 1u);
    const auto& p = sets[0].payload;
    // The element request's payload begins at 8 with ten fixed bytes; the elements follow
    // unchanged at 18.
    EXPECT_EQ(bytes_at(p, 8, 10), (std::vector<UCHAR>{0x69, 0x01, 0x06, 0x01, 0x00, 0x00, 0x10, 0x00, 0x00, 0x01}));
    EXPECT_EQ(bytes_at(p, 18, 256), ies);
    // The first custom element slot is claimed with mask 0x0010 and the full length while the scan
    // is pending.
    EXPECT_EQ(ppavo->custom_ie[0].mask, 0x0010);
    EXPECT_EQ(ppavo->custom_ie[0].length, 256);
    EXPECT_TRUE(scans().empty());
    core.script(0x200000, 0x20000C, CORA_ACT_SET, Script{Answer::now});
    // Completing the element request issues the combo scan; the OID itself is still unconfirmed.
    core.complete_next(0);
    ASSERT_EQ(scans().size(), 1u);
    EXPECT_EQ(scans()[0].sub_command, 0x10004u);
    EXPECT_EQ(confirms(), 0u);
    core.complete_next(0);
    EXPECT_EQ(confirms(), 1u);
    EXPECT_EQ(last_confirm(), NDIS_STATUS_SUCCESS);
    // The slot is released once the scan ends.
    EXPECT_EQ(ppavo->custom_ie[0].mask, 0);  // freed by the scan's end

    // The element request answers at once and the scan too: one confirmation in all.
    new_case();
    // Both requests now answer at once, so the confirmation arrives before the OID returns.
    core.script(0x10000, 0x10004, CORA_ACT_SET, Script{Answer::now});
    got = set(kScanRequest, scan_request({.ssids = {"a"}, .ies = ies}));
    EXPECT_EQ(got.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(scans().size(), 2u);
    EXPECT_EQ(confirms(), 1u);
    EXPECT_EQ(last_confirm(), NDIS_STATUS_SUCCESS);

    // The element request fails at once: no scan, one failed confirmation.
    new_case();
    core.script(0x200000, 0x20000C, CORA_ACT_SET, Script{Answer::now, CORA_STATUS_FAILURE, 0x8000000B});
    got = set(kScanRequest, scan_request({.ssids = {"a"}, .ies = ies}));
    EXPECT_EQ(got.status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(scans().size(), 2u);
    EXPECT_EQ(confirms(), 1u);
    EXPECT_EQ(last_confirm(), NDIS_STATUS_FAILURE);

    // A busy element request is a failed one: the OID and its one confirmation say so alike.
    new_case();
    // BUSY on the element request: the OID returns MEDIA_IN_USE, the confirmation reports FAILURE,
    // and no scan is issued.
    core.script(0x200000, 0x20000C, CORA_ACT_SET, Script{Answer::now, CORA_STATUS_BUSY, 2});
    got = set(kScanRequest, scan_request({.ssids = {"a"}, .ies = ies}));
    EXPECT_EQ(got.status, NDIS_STATUS_DOT11_MEDIA_IN_USE);
    EXPECT_EQ(scans().size(), 2u);
    EXPECT_EQ(confirms(), 1u);
    EXPECT_EQ(last_confirm(), NDIS_STATUS_FAILURE);

    // The element request pends and then fails: no scan, one failed confirmation from the completion.
    new_case();
    core.script(0x200000, 0x20000C, CORA_ACT_SET, Script{Answer::pend});
    got = set(kScanRequest, scan_request({.ssids = {"a"}, .ies = ies}));
    EXPECT_EQ(got.status, NDIS_STATUS_SUCCESS);
    core.script(0x200000, 0x20000C, CORA_ACT_SET, Script{Answer::now});
    // A failing completion of the element request issues no scan, yields one failed confirmation
    // and still releases the slot.
    core.complete_next(0x8000000B);
    EXPECT_EQ(scans().size(), 2u);
    EXPECT_EQ(confirms(), 1u);
    EXPECT_EQ(last_confirm(), NDIS_STATUS_FAILURE);
    EXPECT_EQ(ppavo->custom_ie[0].mask, 0);
}

// --- BSS list and flush ----------------------------------------------------------------------------------------

// Scan-table entries with saved beacon bodies (12 fixed bytes, then the elements) lent to the core's answer.
class BssListTest : public ScanAndPhyOidsTest {
protected:
    // Zeroes four descriptors and fills them; C loses its body so the list skips it, and the core
    // reports all four entries, all four still live.
    BssListTest() : descriptors(4) {
        std::memset(descriptors.data(), 0, descriptors.size() * sizeof(bss_descriptor));
        // A: infrastructure, 8 element bytes.
        describe(0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 50, 2437, 1, 100, 0x0431, 1,
                 {0x00, 0x03, 'a', 'b', 'c', 0x01, 0x01, 0x82});
        // B: independent, 3 element bytes.
        describe(1, {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}, 90, 5180, 2, 200, 0x0002, 4, {0x00, 0x01, 'z'});
        // C: no saved body (skipped).
        describe(2, {0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, 60, 2412, 1, 100, 0x0001, 1, {});
        descriptors[2].pbeacon_buf = nullptr;
        descriptors[2].beacon_buf_size = 0;
        // D: any other mode, a body of 12 bytes (no elements).
        describe(3, {0x00, 0x00, 0x00, 0x00, 0x00, 0x02}, 30, 2462, 0, 50, 0x0010, 1, {});
        table(4, 4);
    }
    // Fills one descriptor; its time stamp bytes run from 0x10 × (i + 1), so A starts at 0x10, B
    // at 0x20 and D at 0x40, and its body is 12 bytes of 0xEE followed by the elements, owned by
    // bodies[i] for the fixture's lifetime.
    void describe(std::size_t i, std::vector<UCHAR> bssid, ULONG rssi, ULONG freq, ULONG mode, USHORT period,
                  USHORT cap, USHORT band, std::vector<UCHAR> ies) {
        bss_descriptor& d = descriptors[i];
        std::memcpy(d.bssid, bssid.data(), 6);
        d.rssi = rssi;
        d.freq = freq;
        d.bss_mode = mode;
        d.beacon_period = period;
        d.cap_info = cap;
        d.bss_band = band;
        for (UCHAR b = 0; b < 8; ++b) d.time_stamp[b] = static_cast<UCHAR>(0x10 * (i + 1) + b);
        bodies[i].assign(12, 0xEE);
        bodies[i].insert(bodies[i].end(), ies.begin(), ies.end());
        d.pbeacon_buf = bodies[i].data();
        d.beacon_buf_size = static_cast<ULONG>(bodies[i].size());
    }
    // The core answers `answered` entries; `live` are in its table when the lock is taken.
    void table(ULONG answered, ULONG live) {
        PVOID pointer = descriptors.data();
        std::vector<UCHAR> answer = le32(answered);
        const auto* raw = reinterpret_cast<const UCHAR*>(&pointer);
        answer.insert(answer.end(), raw, raw + sizeof(pointer));
        core.script(0x10000, 0x10001, CORA_ACT_GET, Script{Answer::now, CORA_STATUS_SUCCESS, 0, 4, answer});
        // Entries at or past `live` are not read even when the answer counts them.
        core.adapter()->num_in_scan_table = live;
    }
    // A method call with no input bytes and `output` bytes of room.
    Outcome enumerate(ULONG output, NDIS_PORT_NUMBER port = 0) { return request(Kind::method, kEnumBssList, port, output); }

    std::vector<bss_descriptor> descriptors;
    std::vector<UCHAR> bodies[4];
};

// Entries: A 64 + 8 = 72, B 64 + 3 = 67, D 64: 203 bytes, 215 with the array header.
TEST_F(BssListTest, EveryOutputSizeGetsExactCounts) {
    struct Case {
        ULONG output;
        NDIS_STATUS status;
        ULONG written;
        ULONG needed;
        ULONG read;
        ULONG number;  // of the array (when its header was written)
    };
    // Under 16 bytes only 16 is asked for; from 16 on the header is written and 215 asked for; the
    // count grows only by whole entries: 84 = 12 + 72 fits A, and 214 fits A and B, 12 + 139, but
    // not D's 64.
    const Case cases[] = {
        {0, NDIS_STATUS_BUFFER_OVERFLOW, 0, 16, 0, ~0u},
        {15, NDIS_STATUS_BUFFER_OVERFLOW, 0, 16, 0, ~0u},
        {16, NDIS_STATUS_BUFFER_OVERFLOW, 0, 215, 3, 0},
        {83, NDIS_STATUS_BUFFER_OVERFLOW, 0, 215, 3, 0},
        {84, NDIS_STATUS_BUFFER_OVERFLOW, 0, 215, 3, 72},
        {214, NDIS_STATUS_BUFFER_OVERFLOW, 0, 215, 3, 139},
        {215, NDIS_STATUS_SUCCESS, 215, 215, 3, 203},
        {400, NDIS_STATUS_SUCCESS, 215, 215, 3, 203},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "output " << c.output);
        const Outcome got = enumerate(c.output);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.used, c.written);
        EXPECT_EQ(got.needed, c.needed);
        EXPECT_EQ(got.read, c.read);
        if (c.number == ~0u) continue;
        // When written, the header is followed by the bytes filled at 4 and the total 203 at 8.
        EXPECT_EQ(bytes_at(got.data, 0, 4), (std::vector<UCHAR>{0x80, 0x01, 0x10, 0x00}));
        EXPECT_EQ(read_le32(got.data, 4), c.number);
        EXPECT_EQ(read_le32(got.data, 8), 203u);
    }
}

TEST_F(BssListTest, EntriesCarryTheDescriptorsFieldsAndElementsBackToBack) {
    const Outcome got = enumerate(215);
    ASSERT_EQ(got.status, NDIS_STATUS_SUCCESS);
    struct Entry {
        std::size_t at;
        ULONG freq;
        std::vector<UCHAR> bssid;
        ULONG bss_type;
        LONG rssi;
        ULONG quality;
        USHORT period;
        UCHAR stamp0;
        USHORT cap;
        std::vector<UCHAR> ies;
    };
    // Entries sit back to back at 12, 12 + 72 = 84 and 84 + 67 = 151; BSS modes 1, 2 and 0 become
    // types 1, 2 and 3; RSSI 50, 90 and 30 become -50, -90 and -30 with qualities 84, 22 and 100.
    const Entry entries[] = {
        {12, 2437, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 1, -50, 84, 100, 0x10, 0x0431, {0x00, 0x03, 'a', 'b', 'c', 0x01, 0x01, 0x82}},
        {84, 5180, {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}, 2, -90, 22, 200, 0x20, 0x0002, {0x00, 0x01, 'z'}},
        {151, 2462, {0x00, 0x00, 0x00, 0x00, 0x00, 0x02}, 3, -30, 100, 50, 0x40, 0x0010, {}},
    };
    for (const Entry& e : entries) {
        SCOPED_TRACE(testing::Message() << "entry at " << e.at);
        // Offsets inside an entry: PHY id 0, frequency 4, BSSID 16, type 24, RSSI 28, quality 32,
        // the flag byte 36, beacon period 38, time stamp 40, capability 56, element length 60,
        // elements 64.
        EXPECT_EQ(read_le32(got.data, e.at + 0), 0u);  // PHY id
        EXPECT_EQ(read_le32(got.data, e.at + 4), e.freq);
        EXPECT_EQ(bytes_at(got.data, e.at + 16, 6), e.bssid);
        EXPECT_EQ(read_le32(got.data, e.at + 24), e.bss_type);
        EXPECT_EQ(static_cast<LONG>(read_le32(got.data, e.at + 28)), e.rssi);
        EXPECT_EQ(read_le32(got.data, e.at + 32), e.quality);
        EXPECT_EQ(got.data[e.at + 36], 1);  // in the regulatory domain
        EXPECT_EQ(got.data[e.at + 38] | (got.data[e.at + 39] << 8), e.period);
        std::vector<UCHAR> stamp;
        for (UCHAR b = 0; b < 8; ++b) stamp.push_back(static_cast<UCHAR>(e.stamp0 + b));
        EXPECT_EQ(bytes_at(got.data, e.at + 40, 8), stamp);
        EXPECT_EQ(got.data[e.at + 56] | (got.data[e.at + 57] << 8), e.cap);
        EXPECT_EQ(read_le32(got.data, e.at + 60), e.ies.size());
        EXPECT_EQ(bytes_at(got.data, e.at + 64, e.ies.size()), e.ies);
    }
}

TEST_F(BssListTest, EntriesTheCoreDroppedBeforeTheLockAreNotRead) {
    // Only one entry is live, so only A is read: 12 + 72 = 84 bytes.
    table(4, 1);
    const Outcome got = enumerate(400);
    ASSERT_EQ(got.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(got.used, 84u);
    EXPECT_EQ(read_le32(got.data, 8), 72u);
    // No answered entries give just the 12-byte header, which fits the 16-byte buffer.
    table(0, 4);
    const Outcome empty = enumerate(16);
    ASSERT_EQ(empty.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(empty.used, 12u);
    EXPECT_EQ(empty.needed, 12u);
}

TEST_F(BssListTest, TheMicroApAndAGroupOwnerAnswerAnEmptyListAndAFailedTableFails) {
    // Port 1 is the micro-AP and port 4 the group owner; both answer the header with zero counts.
    for (NDIS_PORT_NUMBER port : {1u, 4u}) {
        const Outcome got = enumerate(64, port);
        EXPECT_EQ(got.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(got.used, 12u);
        EXPECT_EQ(bytes_at(got.data, 0, 12), kPhyIdListHeader + le32_words({0, 0}));
    }
    // A failed table read fails the OID with nothing written.
    core.script(0x10000, 0x10001, CORA_ACT_GET, Script{Answer::now, CORA_STATUS_FAILURE, 0x8000000B});
    const Outcome failed = enumerate(215);
    EXPECT_EQ(failed.status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(failed.used, 0u);
}

TEST_F(BssListTest, AFlushAsksTheCoreOnTheStationInterfaceAndMapsItsAnswer) {
    core.script(0x10000, 0x10007, CORA_ACT_SET, Script{Answer::now});
    // Sent from port 4 with no buffer, yet the core sees BSS index 0.
    Outcome got = request(Kind::set, kFlushBssList, 4, 0);
    EXPECT_EQ(got.status, NDIS_STATUS_SUCCESS);
    auto flushes = seen(0x10000, 0x10007);
    ASSERT_EQ(flushes.size(), 1u);
    EXPECT_EQ(flushes[0].bss_index, 0u);
    // The core's not-supported answer maps to NDIS_STATUS_NOT_SUPPORTED.
    core.script(0x10000, 0x10007, CORA_ACT_SET, Script{Answer::now, CORA_STATUS_NOSUPPORT, 0x8000000B});
    got = request(Kind::set, kFlushBssList, 0, 0);
    EXPECT_EQ(got.status, NDIS_STATUS_NOT_SUPPORTED);
}

}  // namespace scan_and_phy_oids_test

// --- the simulated adapter ---------------------------------------------------------------------------------------

namespace scan_and_phy_oids_test {

class SimulatedAdapterOidsTest : public adapter_test::AdapterTest {
protected:
    // Each test gets one device already initialized and restarted.
    SimulatedAdapterOidsTest() {
        device = &add_device();
        EXPECT_EQ(device->initialize(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(device->restart(), NDIS_STATUS_SUCCESS);
    }
    ~SimulatedAdapterOidsTest() override {
        // Halting only when still running lets a test halt the device itself.
        if (device->state() != host::AdapterState::Halted) device->halt();
        expect_no_violations();
    }
    host::Adapter* device = nullptr;
};

// A firmware offering every band: ERP, HR/DSSS, OFDM and HT, in that order; ERP current, on channel 11.
TEST_F(SimulatedAdapterOidsTest, TheFirmwaresBandsBecomeThePhyAnswers) {
    // One byte short of the 24 needed, as in the scripted-core table.
    host::OidResult got = device->query(kSupportedPhyTypes, 23);
    EXPECT_EQ(got.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(got.bytes_needed, 24u);
    got = device->query(kSupportedPhyTypes, 64);
    ASSERT_EQ(got.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(got.bytes_written, 24u);
    EXPECT_EQ(bytes_at(got.data, 0, 24), le32_words({4, 4, 6, 5, 4, 7}));
    got = device->query(kCurrentChannel, 4);
    ASSERT_EQ(got.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(got.data, le32(11));
    // The active list waits for the adapter to be operational (connected).
    EXPECT_EQ(device->query(kActivePhyList, 16).status, NDIS_STATUS_INVALID_STATE);
}

}  // namespace scan_and_phy_oids_test
