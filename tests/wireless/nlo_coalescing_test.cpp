// Network list offload and D0 packet coalescing over a scripted core: the records the core gets, the busy retry,
// request checks, and one completion with the core's status for every pended OID; and a coalescing filter end to
// end, from the OID through the core to the simulated firmware that marks the peer's frames.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/pavo_mib.h"
#include "devices/wlan_usb/firmware.h"
#include "devices/wlan_usb/fw_rx_traffic.h"
#include "fake_core.h"
#include "oid_bytes.h"
#include "roles/pavo_connect.h"
#include "roles/pavo_connect_nlo.h"
#include "scripted_core_fixture.h"

namespace nlo_coalescing_test {

using oid_bytes::Bytes;
using oid_bytes::put32;
using oid_bytes::get32;
using fake_core::Answer;
using fake_core::Script;

constexpr ULONG kScan = 0x10000;
constexpr ULONG kNlo = 0x1000A;
constexpr ULONG kBss = 0x20000;
constexpr ULONG kCoalesce = 0x20015;
// The OIDs these tests drive: the offload network list is set, the receive filter is set through a
// method request and cleared through a set, and the packet coalescing match count is queried.
constexpr NDIS_OID kOffloadList = 0x0E070103;
constexpr NDIS_OID kSetFilter = 0x00010227;
constexpr NDIS_OID kClearFilter = 0x00010228;
constexpr NDIS_OID kMatchCount = 0x00010235;

// An offload list of `count` networks "net<i>" (RSNA-PSK, CCMP), first channel hint 6 + i, second 36.
Bytes offload_list(ULONG flags, ULONG count) {
    // The buffer is a 24-byte header followed by 76 bytes for each network. Every offset written
    // below already fits, so put32 never has to grow it.
    Bytes b(24 + 76 * count, 0);
    // Bytes 0 and 1 are the NDIS object header's type and revision. Its size bytes stay zero.
    b[0] = 0x80;
    b[1] = 1;
    // Flags go at offset 4. A value of 4 makes the first test store the list without sending it,
    // and 0 sends it. Offsets 8, 12 and 16 take 10, 3 and 60, which the core's record carries at
    // 4, 8 and 12. The network count goes at 20.
    put32(b, 4, flags);
    put32(b, 8, 10);
    put32(b, 12, 3);
    put32(b, 16, 60);
    put32(b, 20, count);
    for (ULONG i = 0; i < count; ++i) {
        // In each entry, the SSID length is at 0 and the SSID bytes run from 4 to 36. The cipher
        // is at 36, the authentication at 40, and the two channel hints at 48 and 56.
        const std::size_t e = 24 + 76 * i;
        put32(b, e, 4);
        b[e + 4] = 'n';
        b[e + 5] = 'e';
        b[e + 6] = 't';
        // '0' + i gives a digit only for i below 10. The eleven-network list in the check test
        // gets ':' as the last character of its final name.
        b[e + 7] = static_cast<UCHAR>('0' + i);
        put32(b, e + 36, 4);  // CCMP
        put32(b, e + 40, 7);  // RSNA-PSK
        // For example, net1 gets a first hint of 7, and that 7 appears in the channel entries of
        // the core's record.
        put32(b, e + 48, 6 + i);
        put32(b, e + 56, 36);
    }
    return b;
}

// Receive filter parameters: packet coalescing, maximum delay 300 ms, the given field parameters.
struct Field {
    // The header, test and name numbers are copied as given into the field's words at 8, 12 and
    // 16, and the value bytes go at 24.
    ULONG header;
    ULONG test;
    ULONG name;
    Bytes value;
};
// The type defaults to 2. The refusal test shows that type 1 is turned down with
// NDIS_STATUS_INVALID_PARAMETER.
Bytes filter_parameters(const std::vector<Field>& fields, ULONG type = 2) {
    // The buffer is a 44-byte parameter block followed by 56 bytes per field. Offsets 20 and 28
    // carry those same two numbers, 44 and 56, next to the field count at 24.
    Bytes b(44 + 56 * fields.size(), 0);
    b[0] = 0x80;
    b[1] = 2;
    put32(b, 8, type);
    put32(b, 12, 0);
    put32(b, 16, 9);
    put32(b, 20, 44);
    put32(b, 24, static_cast<ULONG>(fields.size()));
    put32(b, 28, 56);
    // The 300 at offset 36 is the maximum delay. It reaches both the core and the firmware as the
    // little-endian bytes 2C 01.
    put32(b, 36, 300);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::size_t f = 44 + 56 * i;
        put32(b, f + 8, fields[i].header);
        put32(b, f + 12, fields[i].test);
        put32(b, f + 16, fields[i].name);
        // A value must fit in the 32 bytes between f + 24 and the end of its 56-byte field. Every
        // value used here is at most 4 bytes.
        std::copy(fields[i].value.begin(), fields[i].value.end(), b.begin() + f + 24);
    }
    return b;
}

class NloCoalescingTest : public scripted_core::ScriptedCoreTest {
protected:
    // Returns an id rather than a result, so a test can watch a request that the core pends go
    // from pended to completed through device->oid(id).
    std::uint64_t issue_set(NDIS_OID oid, const Bytes& data) {
        host::OidRequestArgs args;
        args.type = NdisRequestSetInformation;
        args.oid = oid;
        args.input = data;
        return device->issue(args);
    }
    // The offload timer fires: stopped here, its callback run at DISPATCH as the timer runs it.
    void retry() {
        // The timer is stopped first and its callback is then run by hand. Whatever state the
        // timer is in afterwards was set by the callback itself, which is why the busy test can
        // see it armed again.
        pavo_timer_stop(ppavo->tm_nlo_offload);
        machine.run_on(machine.current_processor(), DISPATCH_LEVEL,
                       [&] { pavo_connect_nlo_offload_timer_cb(ppavo); });
    }
    // A method request with buffer_length equal to the input size. request() hands back the final
    // result, so this is used only where the core answers at once.
    host::OidResult set_filter(const Bytes& params) {
        host::OidRequestArgs args;
        args.type = NdisRequestMethod;
        args.oid = kSetFilter;
        args.input = params;
        args.buffer_length = static_cast<ULONG>(params.size());
        return device->request(args);
    }
};

TEST_F(NloCoalescingTest, AListForResumeIsOnlyStoredAndOtherwiseSentFromItsScanPeriods) {
    // With flags 4 the set succeeds, nothing goes to the core, and the NLO-enabled MIB value
    // becomes 1.
    ASSERT_EQ(device->set(kOffloadList, offload_list(4, 2)).status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(seen(kNlo).empty());
    // The stored copy has the flags at 0 and the count at 16, which is 4 bytes earlier than in the
    // request, so the object header is not kept.
    Bytes stored(592);
    ASSERT_EQ(MIB::get_dot11_nlo_offload_list(ppavo, stored.data(), 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(get32(stored, 0), 4u);
    EXPECT_EQ(get32(stored, 16), 2u);
    UCHAR enabled = 0;
    ASSERT_EQ(MIB::get_dot11_nlo_enabled(ppavo, &enabled, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(enabled, 1);

    // The core is scripted to pend the next list, so the OID stays pended until complete_next
    // runs.
    core->script(kScan, kNlo, 1, Script{Answer::pend});
    const std::uint64_t id = issue_set(kOffloadList, offload_list(0, 2));
    ASSERT_TRUE(device->oid(id).pended);
    const auto sent = seen(kNlo);
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& p = sent[0].payload;
    EXPECT_EQ(get32(p, 4), 10u);  // fast scan period first
    EXPECT_EQ(get32(p, 8), 3u);
    EXPECT_EQ(get32(p, 12), 60u);
    EXPECT_EQ(get32(p, 16), 2u);
    // Profile 1: SSID, key management 2, RSN 32, CCMP 8, channel entries {radio type, channel}.
    const std::size_t profile = 20 + 52;
    EXPECT_EQ(get32(p, profile), 4u);
    EXPECT_EQ(Bytes(p.begin() + profile + 4, p.begin() + profile + 8), (Bytes{'n', 'e', 't', '1'}));
    // The last four bytes are the two channel entries {0, 7} and {0, 0x24}: net1's first hint, 6 +
    // 1, and its second hint, 36.
    EXPECT_EQ(Bytes(p.begin() + profile + 36, p.begin() + profile + 46),
              (Bytes{0x02, 0x00, 0x20, 0x00, 0x08, 0x00, 0x00, 0x07, 0x00, 0x24}));
    core->complete_next(1);
    ASSERT_TRUE(device->oid(id).completed);
    EXPECT_EQ(static_cast<ULONG>(device->oid(id).status), 0x00010003u);  // the firmware's refusal, mapped
}

// The retry timer is armed for a second; its callback runs here as the timer would run it (at DISPATCH), so no
// second of the scripted core's time passes with the device talking to nobody.
TEST_F(NloCoalescingTest, ABusyCoreIsRetriedEverySecondUntilItTakesTheList) {
    // The core answers busy at once. Both sends made before the script changes get that answer.
    core->script(kScan, kNlo, 1, Script{Answer::now, CORA_STATUS_BUSY, 2});
    const std::uint64_t id = issue_set(kOffloadList, offload_list(0, 1));
    ASSERT_TRUE(device->oid(id).pended);
    EXPECT_EQ(seen(kNlo).size(), 1u);
    // A busy answer leaves the OID pended and arms the offload timer for 1000 ms, with no
    // completion yet.
    ASSERT_EQ(ppavo->tm_nlo_offload->state, PAVO_TIMER_STATE_STARTED);
    EXPECT_EQ(ppavo->tm_nlo_offload->due_ms, 1000u);
    retry();
    EXPECT_EQ(seen(kNlo).size(), 2u);
    EXPECT_EQ(ppavo->tm_nlo_offload->state, PAVO_TIMER_STATE_STARTED);  // still busy: armed again
    EXPECT_FALSE(device->oid(id).completed);
    // After this rescript the third send is taken but not finished. The OID completes only when
    // complete_next runs.
    core->script(kScan, kNlo, 1, Script{Answer::pend});
    retry();
    EXPECT_EQ(seen(kNlo).size(), 3u);
    EXPECT_FALSE(device->oid(id).completed);
    core->complete_next(0);
    ASSERT_TRUE(device->oid(id).completed);
    EXPECT_EQ(device->oid(id).status, NDIS_STATUS_SUCCESS);
}

TEST_F(NloCoalescingTest, ARetriedListThatIsDisabledMeanwhileStillCompletesItsOid) {
    // CORA_STATUS_AGAIN pends the OID and arms the timer, just as busy does.
    core->script(kScan, kNlo, 1, Script{Answer::now, CORA_STATUS_AGAIN, 2});
    const std::uint64_t id = issue_set(kOffloadList, offload_list(0, 1));
    ASSERT_TRUE(device->oid(id).pended);
    // NLO is disabled before the timer fires. The callback then completes the OID with success and
    // sends nothing further.
    ASSERT_EQ(MIB::set_dot11_nlo_enabled(ppavo, 0, 0), CORA_STATUS_SUCCESS);
    retry();
    ASSERT_TRUE(device->oid(id).completed);
    EXPECT_EQ(device->oid(id).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(seen(kNlo).size(), 1u);
}

TEST_F(NloCoalescingTest, OffloadRequestsAreCheckedBeforeAnythingIsStored) {
    core->script(kScan, kNlo, 1, Script{});
    // Eleven networks are accepted, and the twelve-network list below is refused.
    EXPECT_EQ(device->set(kOffloadList, offload_list(0, 11)).status, NDIS_STATUS_SUCCESS);
    Bytes twelve = offload_list(0, 11);
    // Only the count is raised to 12. The resize gives the buffer room for twelve full entries, so
    // the count is the only thing out of range.
    put32(twelve, 20, 12);
    twelve.resize(24 + 76 * 12, 0);
    EXPECT_EQ(device->set(kOffloadList, twelve).status, NDIS_STATUS_FAILURE);
    Bytes no_hint = offload_list(0, 2);
    put32(no_hint, 24 + 76 + 48, 0);  // second network: first hint 0, second hint still 36
    // A first hint of zero is refused even though the network's second hint is a valid 36.
    EXPECT_EQ(device->set(kOffloadList, no_hint).status, NDIS_STATUS_FAILURE);
    // Both an empty SSID and 33 bytes, one more than the 32-byte SSID field holds, are refused.
    for (ULONG ssid_len : {0u, 33u}) {
        Bytes bad = offload_list(0, 1);
        put32(bad, 24, ssid_len);
        EXPECT_EQ(device->set(kOffloadList, bad).status, NDIS_STATUS_FAILURE) << ssid_len;
    }
    Bytes cut = offload_list(0, 3);
    // The buffer is one byte short of three full entries.
    cut.resize(24 + 76 * 3 - 1);
    EXPECT_EQ(device->set(kOffloadList, cut).status, NDIS_STATUS_FAILURE);
    // Only the eleven-network list reached the core, so each refusal above came before anything
    // was sent.
    EXPECT_EQ(seen(kNlo).size(), 1u);
    EXPECT_EQ(device->set(kOffloadList, offload_list(0, 0)).status, NDIS_STATUS_SUCCESS);  // an empty list is valid
}

TEST_F(NloCoalescingTest, ACoalescingFilterBecomesOneRuleOfFieldTests) {
    core->script(kBss, kCoalesce, 1, Script{});
    const host::OidResult set = set_filter(filter_parameters({
        {1, 1, 6, {0x03}},        // packet type
        {1, 1, 3, {0x08, 0x00}},  // ether type IPv4
        {5, 2, 1, {0x00, 0x89}},  // UDP destination port, masked equal
    }));
    ASSERT_EQ(set.status, NDIS_STATUS_SUCCESS);
    auto sent = seen(kCoalesce);
    ASSERT_EQ(sent.size(), 1u);
    // Bytes 6 and 7 are 300 little-endian. Byte 8 is 2 for two field tests, since the packet type
    // takes none, and byte 9 is packet type 3. The port value 00 89 sits at 22 and 23.
    EXPECT_EQ(Bytes(sent[0].payload.begin() + 4, sent[0].payload.begin() + 26),
              (Bytes{0x01, 0x00, 0x2C, 0x01, 0x02, 0x03, 0x80, 0x02, 0x26, 0x00, 0x08, 0x00, 0x00, 0x00, 0x81, 0x02,
                     0x3E, 0x00, 0x00, 0x89, 0x00, 0x00}));

    // The packet type is listed second here, yet its value 1 still lands at byte 9, after the
    // single field test's count at byte 8.
    ASSERT_EQ(set_filter(filter_parameters({{2, 3, 2, {192, 168, 1, 20}}, {1, 1, 6, {0x01}}})).status,
              NDIS_STATUS_SUCCESS);
    sent = seen(kCoalesce);
    EXPECT_EQ(Bytes(sent[1].payload.begin() + 8, sent[1].payload.begin() + 18),
              (Bytes{0x01, 0x01, 0x82, 0x04, 0x36, 0x00, 192, 168, 1, 20}));

    // IPv6 ether type: the UDP port sits 20 bytes further.
    ASSERT_EQ(set_filter(filter_parameters({{1, 1, 3, {0x86, 0xDD}}, {5, 1, 1, {0x02, 0x22}}})).status,
              NDIS_STATUS_SUCCESS);
    // The word at offset 20 is 0x3E (62) with the IPv4 ether type and 82, that is 62 + 20, with
    // IPv6.
    EXPECT_EQ(fake_core::read_le32(seen(kCoalesce)[2].payload, 20) & 0xFFFF, 82u);
}

TEST_F(NloCoalescingTest, FiltersBeyondTheRuleOrWithoutPlaceAreRefusedBeforeAnythingIsSent) {
    core->script(kBss, kCoalesce, 1, Script{});
    const Field ipv4 = {3, 1, 1, {17}};
    // Five field tests are the most one rule accepts. A sixth makes the request invalid.
    EXPECT_EQ(set_filter(filter_parameters({ipv4, ipv4, ipv4, ipv4, ipv4})).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(set_filter(filter_parameters({ipv4, ipv4, ipv4, ipv4, ipv4, ipv4})).status,
              NDIS_STATUS_INVALID_PARAMETER);
    // Six fields still pass when one of them is the packet type, because it does not count toward
    // the five.
    EXPECT_EQ(set_filter(filter_parameters({{1, 1, 6, {1}}, ipv4, ipv4, ipv4, ipv4, ipv4})).status,
              NDIS_STATUS_SUCCESS);  // the packet type takes no field test
    EXPECT_EQ(set_filter(filter_parameters({})).status, NDIS_STATUS_INVALID_PARAMETER);
    // A UDP port test with no ether type field to place it is refused.
    EXPECT_EQ(set_filter(filter_parameters({{5, 1, 1, {0, 53}}})).status, NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(set_filter(filter_parameters({ipv4}, 1)).status, NDIS_STATUS_INVALID_PARAMETER);
    Bytes cut = filter_parameters({ipv4, ipv4});
    cut.resize(cut.size() - 1);
    // A truncated buffer fails with plain NDIS_STATUS_FAILURE rather than invalid parameter.
    EXPECT_EQ(set_filter(cut).status, NDIS_STATUS_FAILURE);
    // The two successful sets are the only requests that reached the core.
    EXPECT_EQ(seen(kCoalesce).size(), 2u);
}

TEST_F(NloCoalescingTest, SetAndClearCompleteWithTheCoresStatusAndTheMatchCountIsThePorts) {
    core->script(kBss, kCoalesce, 1, Script{Answer::pend});
    host::OidRequestArgs args;
    args.type = NdisRequestMethod;
    args.oid = kSetFilter;
    args.input = filter_parameters({{3, 1, 1, {17}}});
    args.buffer_length = static_cast<ULONG>(args.input.size());
    const std::uint64_t set = device->issue(args);
    ASSERT_TRUE(device->oid(set).pended);
    // The core's 0x80000002 comes back on the OID as 0xC0000001, which is NDIS_STATUS_FAILURE.
    core->complete_next(0x80000002);  // timed out
    ASSERT_TRUE(device->oid(set).completed);
    EXPECT_EQ(static_cast<ULONG>(device->oid(set).status), 0xC0000001u);

    Bytes clear(16, 0);
    // The clear buffer is 16 bytes with 9 at offset 12. The table row for this OID fixes its size
    // at 16.
    put32(clear, 12, 9);
    const std::uint64_t cleared = issue_set(kClearFilter, clear);
    ASSERT_TRUE(device->oid(cleared).pended);
    core->complete_next(0x80000002);
    ASSERT_TRUE(device->oid(cleared).completed);
    EXPECT_EQ(static_cast<ULONG>(device->oid(cleared).status), 0xC0000001u);
    // A clear that failed does not block the next one, which completes with the core's success.
    const std::uint64_t again = issue_set(kClearFilter, clear);
    core->complete_next(0);
    EXPECT_EQ(device->oid(again).status, NDIS_STATUS_SUCCESS);

    // Two counted matches on port 0 come back from the query as 2 in an 8-byte little-endian
    // value.
    ASSERT_EQ(pavo_connect_count_coalesced(ppavo, 0), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_connect_count_coalesced(ppavo, 0), CORA_STATUS_SUCCESS);
    const host::OidResult count = device->query(kMatchCount, 8);
    ASSERT_EQ(count.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(count.data, (Bytes{2, 0, 0, 0, 0, 0, 0, 0}));
}

// ---- End to end through the OIDs, the core and the simulated firmware ----

class OffloadFirmwareTest : public adapter_test::AdapterTest {
protected:
    // The device is initialized and restarted before each test body. An EXPECT failure here is
    // recorded, but the body still runs.
    OffloadFirmwareTest() : device(add_device()) {
        EXPECT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
    }
    ~OffloadFirmwareTest() override {
        // Halting comes before expect_no_violations, so anything raised while halting is checked
        // too.
        device.halt();
        expect_no_violations();
    }
    wlan_fw::FirmwareSim& firmware() { return *device_of().firmware(); }
    // Unicast frames from the peer to the station, each an IPv4 header of this protocol; waits for them to arrive.
    void peer_sends(const std::vector<UCHAR>& protocols) {
        // Both peer addresses are the same MAC.
        wlan_fw::AirPeerTraffic peer{firmware(), {0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E}, {0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E}};
        const wlan_fw::MacAddress own = firmware().state().interfaces[0].mac;
        std::vector<wlan_fw::PeerFrame> frames;
        for (UCHAR protocol : protocols) {
            Bytes ip(28, 0);
            // 0x45 is IPv4 version 4 with a 20-byte header, and byte 9 is the IPv4 protocol field.
            // The remaining 8 bytes stay zero.
            ip[0] = 0x45;
            ip[9] = protocol;
            // The second argument counts up 0, 1, 2 and so on across the frames.
            frames.push_back(peer.data(own, static_cast<std::uint16_t>(frames.size()), 0, ip, false));
        }
        // The wait is for every frame, including those the filter matched. Held frames still reach
        // the host, so matching delays them without dropping them.
        const std::size_t expected = device.receives().size() + frames.size();
        ASSERT_EQ(peer.send(frames), protocols.size());
        ASSERT_TRUE(machine.run_until([&] { return device.receives().size() >= expected; }));
        // Received frames go back to the device so the next call starts from the current count.
        device.return_receives();
    }
    Bytes match_count() {
        const host::OidResult count = device.query(kMatchCount, 8);
        EXPECT_EQ(count.status, NDIS_STATUS_SUCCESS);
        return count.data;
    }
    host::Adapter& device;
};

TEST_F(OffloadFirmwareTest, AFilterSetThroughTheOidHoldsBackItsFramesInTheFirmwareAndIsCounted) {
    host::OidRequestArgs args;
    args.type = NdisRequestMethod;
    args.oid = kSetFilter;
    args.input = filter_parameters({{1, 1, 6, {0x01}}, {1, 1, 3, {0x08, 0x00}}, {3, 1, 1, {17}}});
    args.buffer_length = static_cast<ULONG>(args.input.size());
    ASSERT_EQ(device.request(args).status, NDIS_STATUS_SUCCESS);
    // The rule bytes include 2C 01 (300 ms) and 0x11, which is the protocol value 17.
    const auto& rules = firmware().state().rx_filter.coalesce_rules;
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0], (std::vector<std::uint8_t>{0x02, 0x01, 0x2C, 0x01, 0x80, 0x02, 0x26, 0x00, 0x08, 0x00, 0x00,
                                                   0x00, 0x80, 0x01, 0x31, 0x00, 0x11, 0x00, 0x00, 0x00}));

    // Only the two UDP frames match the rule, so the count becomes 2.
    peer_sends({17, 6, 17, 1});  // UDP, TCP, UDP, ICMP
    EXPECT_EQ(match_count(), (Bytes{2, 0, 0, 0, 0, 0, 0, 0}));

    Bytes clear(16, 0);
    put32(clear, 12, 9);
    ASSERT_EQ(device.set(kClearFilter, clear).status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(firmware().state().rx_filter.coalesce_rules.empty());
    peer_sends({17});
    // Clearing the filter does not reset the count. The UDP frame sent after the clear is not
    // counted and the count stays at 2.
    EXPECT_EQ(match_count(), (Bytes{2, 0, 0, 0, 0, 0, 0, 0}));
}

// The offload list reaches the simulated firmware as its background scan for the listed networks.
TEST_F(OffloadFirmwareTest, AnOffloadListReachesTheFirmwaresBackgroundScan) {
    // With flags 0 the list is sent. The firmware's background scan is enabled and asks for both
    // SSIDs in list order.
    ASSERT_EQ(device.set(kOffloadList, offload_list(0, 2)).status, NDIS_STATUS_SUCCESS);
    const auto& radio = firmware().state().radio;
    EXPECT_TRUE(radio.bg_enabled);
    ASSERT_TRUE(radio.bg_ask.has_value());
    std::vector<std::string> ssids;
    for (const auto& ssid : radio.bg_ask->ssids) ssids.push_back(ssid.ssid);
    EXPECT_EQ(ssids, (std::vector<std::string>{"net0", "net1"}));
    EXPECT_TRUE(firmware().protocol_errors().empty());
}

}  // namespace nlo_coalescing_test
