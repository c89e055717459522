// The Wi-Fi Direct OIDs over the driver and the simulated adapter: configuration records as the firmware receives
// them, the discover request and its parser, the dialog token, and the action frames with their indications.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "control/pavo_mib.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_timer.h"
#include "platform/dot11.h"
#include "platform/dot11_wfd.h"
#include "interleave_seed.h"
#include "roles/pavo_wfd.h"
#include "status_reader.h"
#include "wlan_capture.h"

namespace wfd_oids_test {

using adapter_test::AdapterTest;
using Bytes = std::vector<UCHAR>;

// Interface 2 is bound to this port in the fixture; device-level OIDs in these tests go here, and
// a discover request on port 0 is expected to fail.
constexpr NDIS_PORT_NUMBER kDevicePort = 3;
// Returned by discover and send OIDs whose result arrives later as a status indication.
constexpr NDIS_STATUS kIndicationRequired = 0x40230001;
// The peer address used throughout; named_peer(0x01, ...) yields the same six bytes.
const Bytes kPeer = {0x02, 0x50, 0x2D, 0x50, 0x45, 0x01};

// Writes v little-endian at `at`, first growing the buffer with zeros if it is too short; put32(b,
// 0, 16) on an empty vector gives 10 00 00 00.
void put32(Bytes& b, size_t at, ULONG v) {
    if (b.size() < at + 4) b.resize(at + 4, 0);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<UCHAR>(v >> (8 * i));
}
// The four-byte object header: type 0x80, revision 1, then the size low byte first, so header(56)
// is 80 01 38 00. Tests alter byte 0 to check that a wrong type is refused.
Bytes header(USHORT size) { return {0x80, 1, static_cast<UCHAR>(size), static_cast<UCHAR>(size >> 8)}; }

class WfdOidsTest : public AdapterTest {
protected:
    // Brings the simulated adapter up, lets 100'000'000 ns of simulated time pass, then binds
    // driver interface 2 to kDevicePort as the Wi-Fi Direct device. Clearing the command log last
    // means each test sees only the firmware commands its own OIDs cause.
    WfdOidsTest() : device(add_device()) {
        EXPECT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
        machine.advance(100'000'000);
        ppavo = pavo_global_adapter;
        pavo_priv* pdevice = pavo_get_priv(ppavo, 2);
        pdevice->ndis_port = kDevicePort;
        pdevice->operation_mode = OPERATION_MODE_WFD_DEVICE;
        fw().clear_commands();
    }
    // The port binding is undone before the halt, on the same interface the constructor bound.
    ~WfdOidsTest() override {
        pavo_get_priv(ppavo, 2)->ndis_port = 0;
        device.halt();
    }
    wlan_fw::FirmwareSim& fw() { return *device_of().firmware(); }
    // Scan commands the firmware has taken.
    std::size_t scans() {
        std::size_t n = 0;
        // Counts over the whole command log, so callers compare a count taken before a request
        // with one taken after, never an absolute number.
        for (const auto& c : fw().commands()) n += c.code == 0x0006;
        return n;
    }
    // The TLVs of the last Wi-Fi Direct parameter command, after its action word.
    Bytes last_params() {
        // Walks the log from the newest end, so a test that sends several parameter commands
        // always inspects the most recent one.
        const auto* sent = [&]() -> const wlan_fw::ReceivedCommand* {
            const auto& all = fw().commands();
            for (auto it = all.rbegin(); it != all.rend(); ++it)
                if (it->code == 0x00ea) return &*it;
            return nullptr;
        }();
        // An empty result means no parameter command was sent since the log was last cleared; the
        // group-start test relies on this for refused channels.
        if (sent == nullptr) return {};
        // The first ten bytes are dropped, so the result starts at the first TLV.
        return Bytes(sent->bytes.begin() + 10, sent->bytes.end());
    }
    // Reads the host's status log afresh on each call, so a count taken later includes every
    // indication raised since.
    std::vector<host::StatusRecord> of(NDIS_STATUS code) { return status_reader::of_code(device, code); }

    // The simulated host adapter the OIDs are sent to; ppavo is the driver's global adapter,
    // captured only after restart.
    host::Adapter& device;
    pavo_adapter* ppavo = nullptr;
};

TEST_F(WfdOidsTest, DeviceInfoReachesTheFirmwareAsItsDeviceInfoAttribute) {
    // The header claims 56 bytes, but the buffer holds 64: 24 bytes of fixed fields, then 40 name
    // bytes from offset 24.
    Bytes info = header(56);
    info.resize(56 + 8, 0);
    std::copy(kPeer.begin(), kPeer.end(), info.begin() + 4);  // any address: the request's own is sent
    info[10] = 0x80;  // NDIS push button (0x0080) translates to WPS push button 0x0080
    info[12] = 1;     // category 1, sub-category 3, OUI 00 50 F2 04
    info[14] = 3;
    const UCHAR oui[4] = {0x00, 0x50, 0xF2, 0x04};
    std::memcpy(info.data() + 16, oui, 4);
    put32(info, 20, 40);  // a name of 40 bytes is cut to 32
    for (int i = 0; i < 40; ++i) info[24 + i] = static_cast<UCHAR>('a' + i % 26);
    info.resize(64);
    const host::OidResult r = device.set(OID_DOT11_WFD_DEVICE_INFO, info, kDevicePort);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    Bytes name(32);
    for (int i = 0; i < 32; ++i) name[i] = static_cast<UCHAR>('a' + i % 26);
    // Two TLVs, each with a type byte, a second byte of 1 and a 16-bit length. In the second, 17
    // counts 6 address bytes, 2 config-method bytes, 8 primary-type bytes and 1 secondary count; 4
    // more cover the name attribute's header, whose length 0x0020 is big-endian, and 32 are the
    // truncated name.
    Bytes expected = {0xa1, 0x01, 0x06, 0x00, 0x02, 0x50, 0x2D, 0x50, 0x45, 0x01,   // device address
                      0xa4, 0x01, 17 + 4 + 32, 0x00, 0x02, 0x50, 0x2D, 0x50, 0x45, 0x01,
                      0x00, 0x80,                                               // config methods, big-endian
                      0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x03, 0x00,     // primary type, no secondary
                      0x10, 0x11, 0x00, 0x20};
    expected.insert(expected.end(), name.begin(), name.end());
    // The whole payload is compared, so any extra or reordered TLV fails the test.
    EXPECT_EQ(last_params(), expected);
    // The simulator recorded no malformed command while parsing what the driver sent.
    EXPECT_TRUE(fw().protocol_errors().empty());
}

TEST_F(WfdOidsTest, CapabilitiesAreSentAsTheTwoBitmaps) {
    Bytes device_cap = header(16);
    device_cap.resize(16, 0);
    // Byte 4 and byte 9 are the two device flags set; the expected device bitmap 0x21 has bits 0
    // and 5 set.
    device_cap[4] = 1;  // service discovery
    device_cap[9] = 1;  // invitation procedure
    ASSERT_EQ(device.set(OID_DOT11_WFD_DEVICE_CAPABILITY, device_cap, kDevicePort).status, NDIS_STATUS_SUCCESS);
    // No group limit set yet (0): group limit bit 2 is set.
    EXPECT_EQ(last_params(), (Bytes{0x82, 0x01, 0x02, 0x00, 0x21, 0x04}));
    Bytes go_cap = header(16);
    go_cap.resize(16, 0);
    go_cap[4] = 1;  // persistent group
    go_cap[8] = 1;  // group formation
    // A group limit of 4 at offset 12; with a nonzero limit, the group bitmap's bit 2 is no longer
    // set.
    put32(go_cap, 12, 4);
    ASSERT_EQ(device.set(OID_DOT11_WFD_GROUP_OWNER_CAPABILITY, go_cap, kDevicePort).status, NDIS_STATUS_SUCCESS);
    // Both bitmaps go out in one TLV, so the device bitmap 0x21 from the first set is sent again
    // unchanged, and the group bitmap becomes 0x42: bits 1 and 6 for the two flags, without bit 2.
    EXPECT_EQ(last_params(), (Bytes{0x82, 0x01, 0x02, 0x00, 0x21, 0x42}));
    // A header of the wrong type is refused.
    go_cap[0] = 0x81;
    EXPECT_EQ(device.set(OID_DOT11_WFD_GROUP_OWNER_CAPABILITY, go_cap, kDevicePort).status, NDIS_STATUS_INVALID_DATA);
}

TEST_F(WfdOidsTest, ListenStateSetsTheListenModes) {
    struct Case {
        ULONG state;
        NDIS_STATUS status;
        std::uint16_t mode;
    };
    // The cases run in order. The refused state 8 leaves no new mode, so the last mode recorded is
    // still 14 from the preceding case 0, which is why that case expects 14.
    for (const Case& c : {Case{16, NDIS_STATUS_SUCCESS, 13}, Case{24, NDIS_STATUS_SUCCESS, 29},
                          Case{0, NDIS_STATUS_SUCCESS, 14}, Case{8, NDIS_STATUS_NOT_SUPPORTED, 14}}) {
        SCOPED_TRACE(c.state);
        Bytes b;
        put32(b, 0, c.state);
        EXPECT_EQ(device.set(OID_DOT11_WFD_LISTEN_STATE_DISCOVERABILITY, b, kDevicePort).status, c.status);
        EXPECT_EQ(fw().state().wfd.modes_set.back(), c.mode);
    }
    // The query returns 0, the last state accepted; the refused 8 was not stored.
    const host::OidResult q = device.query(OID_DOT11_WFD_LISTEN_STATE_DISCOVERABILITY, 4, kDevicePort);
    ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(status_reader::le32(q.data, 0), 0u);
}

TEST_F(WfdOidsTest, AdditionalElementsGoToTheFirmwareAndComeBack) {
    const Bytes beacon = {0xdd, 0x03, 0x01, 0x02, 0x03};
    const Bytes request = {0xdd, 0x02, 0x0A, 0x0B};
    // The header has 28 bytes of fixed fields: the beacon offset and length at 4 and 8, the probe
    // response pair at 12 and 16 (left zero), and the request pair at 20 and 24. The blocks then
    // sit at 28 and 33.
    Bytes set = header(28);
    set.resize(28, 0);
    put32(set, 4, 28);
    put32(set, 8, 5);
    put32(set, 20, 33);
    put32(set, 24, 4);
    set.insert(set.end(), beacon.begin(), beacon.end());
    set.insert(set.end(), request.begin(), request.end());
    ASSERT_EQ(device.set(OID_DOT11_WFD_ADDITIONAL_IE, set, kDevicePort).status, NDIS_STATUS_SUCCESS);
    const auto& ies = pavo_get_priv(ppavo, 2) != nullptr ? fw().state().interfaces[2].custom_ies
                                                         : fw().state().interfaces[0].custom_ies;
    bool beacon_seen = false;
    bool request_seen = false;
    // Any slot may hold either element, so the loop only asks whether some slot has the beacon
    // under mask 0x0100 and some slot has the request under mask 0x0010.
    for (const auto& [slot, ie] : ies) {
        beacon_seen = beacon_seen || (ie.mask == 0x0100 && ie.ie == beacon);
        request_seen = request_seen || (ie.mask == 0x0010 && ie.ie == request);
    }
    EXPECT_TRUE(beacon_seen);
    EXPECT_TRUE(request_seen);
    // Read back: the header, offsets from 28 in the order beacon, probe response, request.
    const host::OidResult q = device.query(OID_DOT11_WFD_ADDITIONAL_IE, 64, kDevicePort);
    ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
    Bytes expected = header(28);
    expected.resize(28, 0);
    put32(expected, 4, 28);
    put32(expected, 8, 5);
    put32(expected, 20, 33);
    put32(expected, 24, 4);
    expected.insert(expected.end(), beacon.begin(), beacon.end());
    expected.insert(expected.end(), request.begin(), request.end());
    // The query buffer holds 64 bytes, but only the first 37 are compared: 28 of header, 5 of
    // beacon and 4 of request.
    EXPECT_EQ(Bytes(q.data.begin(), q.data.begin() + 37), expected);
    // A 30-byte buffer cannot hold the 37 bytes, so the query fails and reports 37 as
    // bytes_needed.
    const host::OidResult short_query = device.query(OID_DOT11_WFD_ADDITIONAL_IE, 30, kDevicePort);
    EXPECT_EQ(short_query.status, static_cast<NDIS_STATUS>(0xC0010016));
    EXPECT_EQ(short_query.bytes_needed, 37u);
    // A block past the buffer, or one that fits only by wrapping, is refused.
    put32(set, 24, 5);
    const host::OidResult overflow = device.set(OID_DOT11_WFD_ADDITIONAL_IE, set, kDevicePort);
    EXPECT_EQ(overflow.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(overflow.bytes_needed, 38u);
    // 0xFFFFFFFE + 5 wraps to 3 in 32 bits, an end inside the buffer, but the set still must not
    // succeed.
    put32(set, 20, 0xFFFFFFFE);
    EXPECT_NE(device.set(OID_DOT11_WFD_ADDITIONAL_IE, set, kDevicePort).status, NDIS_STATUS_SUCCESS);
}

// A discover request: type, scan type, time-out, filters and elements as given.
Bytes discover(ULONG type, ULONG scan_type, ULONG timeout, ULONG filter_offset = 0, ULONG filters = 0) {
    // The element offset and length at 24 and 28 stay zero unless a caller writes them with put32.
    Bytes b = header(36);
    b.resize(36, 0);
    put32(b, 4, type);
    put32(b, 8, scan_type);
    put32(b, 12, timeout);
    put32(b, 16, filter_offset);
    put32(b, 20, filters);
    return b;
}

TEST_F(WfdOidsTest, TheDiscoverRequestIsCheckedThenRunsUntilItsTimeOut) {
    struct Case {
        const char* name;
        Bytes request;
        NDIS_STATUS status;
        ULONG needed;
    };
    // Three 44-byte filters are fully present in the buffer, so the INVALID_LENGTH refusal comes
    // from the count alone.
    Bytes three_filters = discover(1, 1, 100, 36, 3);
    three_filters.resize(36 + 3 * 44, 0);
    // The list would end at 36 + 44 = 80 in a 36-byte buffer, so 80 is the bytes_needed expected.
    Bytes short_list = discover(1, 1, 100, 36, 1);  // the filter's 44 bytes are missing
    // 0xFFFFFFF0 + 44 wraps past 2^32 to a small end value, and the request is refused as a bad
    // length rather than as an overflow.
    Bytes wrapping = discover(1, 1, 100, 0xFFFFFFF0, 1);
    Bytes long_ies = discover(2, 1, 100);  // a find phase, whose record holds 256 bytes of elements
    // The elements start right after the 36-byte fixed part and run 257 bytes, one more than the
    // record holds, and are all present in the buffer.
    put32(long_ies, 24, 36);
    put32(long_ies, 28, 257);
    long_ies.resize(36 + 257, 0xdd);
    const Case refused[] = {
        {"discover type 5", discover(5, 1, 100), NDIS_STATUS_NOT_SUPPORTED, 0},
        {"scan type 0", discover(1, 0, 100), NDIS_STATUS_NOT_SUPPORTED, 0},
        {"three filters", three_filters, NDIS_STATUS_INVALID_LENGTH, 0},
        {"a filter past the buffer", short_list, NDIS_STATUS_BUFFER_OVERFLOW, 80},
        {"a filter list that wraps", wrapping, NDIS_STATUS_INVALID_LENGTH, 0},
        {"257 bytes of elements", long_ies, NDIS_STATUS_INVALID_LENGTH, 0},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const host::OidResult r = device.set(OID_DOT11_WFD_DISCOVER_REQUEST, c.request, kDevicePort);
        EXPECT_EQ(r.status, c.status);
        // A zero in the table means bytes_needed is not checked for that case.
        if (c.needed != 0) {
            EXPECT_EQ(r.bytes_needed, c.needed);
        }
        // A refused request must leave no discovery pending, or a later request in the loop would
        // meet one still running.
        EXPECT_FALSE(pavo_wfd_is_discover_pending(ppavo));
    }
    // None of the refusals raised the discover-complete indication, code 0x40030013.
    EXPECT_TRUE(of(0x40030013).empty());
    // On a port that is not the Wi-Fi Direct device's, the row's mode gate refuses it.
    EXPECT_NE(device.set(OID_DOT11_WFD_DISCOVER_REQUEST, discover(1, 1, 100), 0).status, NDIS_STATUS_SUCCESS);

    // A forced scan-only discovery: the OID completes when the scan is accepted, the indication at the time-out.
    const host::OidResult scan = device.set(OID_DOT11_WFD_DISCOVER_REQUEST, discover(0x80000001, 1, 300), kDevicePort);
    EXPECT_EQ(scan.status, kIndicationRequired);
    EXPECT_TRUE(pavo_wfd_is_discover_pending(ppavo));
    machine.advance(400'000'000);
    EXPECT_FALSE(pavo_wfd_is_discover_pending(ppavo));
    ASSERT_EQ(of(0x40030013).size(), 1u);
    EXPECT_EQ(of(0x40030013)[0].port, kDevicePort);
    // Stop discovery with none running: the timer was not pending.
    EXPECT_EQ(device.set(OID_DOT11_WFD_STOP_DISCOVERY, {}, kDevicePort).status, NDIS_STATUS_INVALID_STATE);
    EXPECT_EQ(of(0x40030013).size(), 1u);
}

// A station scan of every network on the station's port (DOT11_SCAN_REQUEST_V2 with one empty SSID record).
Bytes station_scan() {
    // A fixed part followed by one all-zero SSID record of 36 bytes.
    Bytes b(56 + 36, 0);
    put32(b, 0, 3);   // any BSS type
    put32(b, 12, 1);  // active
    put32(b, 24, 1);
    return b;
}

// While a discovery runs a station scan is held back; however the discovery ends, the next one reaches the firmware.
TEST_F(WfdOidsTest, EveryWayADiscoveryEndsLetsTheNextStationScanReachTheFirmware) {
    // Makes the firmware answer the given command code with an error result; it stays in force
    // until clear_faults.
    const auto refuse = [&](std::uint16_t code) {
        wlan_fw::CommandFault fault;
        fault.code = code;
        fault.kind = wlan_fw::FaultKind::error_result;
        fw().add_fault(fault);
    };
    struct End {
        const char* name;
        ULONG discover_type;
        std::uint16_t refused_command;  // 0: none
        bool stop;                      // OID_DOT11_WFD_STOP_DISCOVERY, else its time-out
        NDIS_STATUS completed_with;
    };
    // Four cases end after a time-out or a stop, with the OID returning kIndicationRequired. In
    // the two others, one firmware command of the discovery is refused and the OID fails at once,
    // so nothing runs to hold a scan back.
    const End ends[] = {
        {"find phase, time-out", 2, 0, false, kIndicationRequired},
        {"find phase, stopped", 2, 0, true, kIndicationRequired},
        {"scan, time-out", 1, 0, false, kIndicationRequired},
        {"scan, stopped", 1, 0, true, kIndicationRequired},
        {"background scan refused", 2, 0x006b, false, NDIS_STATUS_FAILURE},
        {"find mode refused", 2, 0x00eb, false, NDIS_STATUS_FAILURE},
    };
    for (const End& e : ends) {
        SCOPED_TRACE(e.name);
        // Faults are cleared each round, so a refusal set for one case cannot reach the next.
        fw().clear_faults();
        if (e.refused_command != 0) refuse(e.refused_command);
        const host::OidResult r = device.set(OID_DOT11_WFD_DISCOVER_REQUEST, discover(e.discover_type, 1, 300), kDevicePort);
        EXPECT_EQ(r.status, e.completed_with);
        // 20 ms in, well before the 300 time-out, the discovery is still running.
        machine.advance(20'000'000);
        if (e.refused_command == 0) {
            // The scan OID itself succeeds, but no scan command reaches the firmware while the
            // discovery runs.
            const size_t before = scans();
            EXPECT_EQ(device.set(OID_DOT11_SCAN_REQUEST, station_scan(), 0).status, NDIS_STATUS_SUCCESS);
            machine.advance(20'000'000);
            EXPECT_EQ(scans(), before);
            if (e.stop) {
                // Unlike the stop tried with no discovery pending in the test above, this stop
                // succeeds because one is running.
                EXPECT_EQ(device.set(OID_DOT11_WFD_STOP_DISCOVERY, {}, kDevicePort).status, NDIS_STATUS_SUCCESS);
            }
        }
        // 500 ms covers the 300 time-out in the cases that were not stopped, so every discovery
        // has ended before the next scan.
        machine.advance(500'000'000);
        const size_t before = scans();
        EXPECT_EQ(device.set(OID_DOT11_SCAN_REQUEST, station_scan(), 0).status, NDIS_STATUS_SUCCESS);
        machine.advance(500'000'000);
        // At least one new scan must reach the firmware; the scan held back earlier may go out
        // too, so the count is not exact.
        EXPECT_GT(scans(), before);
    }
    EXPECT_TRUE(fw().protocol_errors().empty());
}

// A find phase's discover timer expires on one processor, stopped in the middle of its end, while a station scan
// request on another asks whether a discovery still runs. The discovery words are written by the timer and read by
// the request with no lock in common: each access is whole, and the scan goes to the firmware.
TEST(WfdOidsRace, ADiscoveryEndingOnItsTimerWhileAStationScanAsksAboutIt) {
    // Each seed sets up a different interleaving of the simulated processors for the lifetime of
    // `interleaved`.
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("interleave seed " + std::to_string(seed));
        test_support::InterleaveSeed interleaved(seed);
        // A local subclass with an empty TestBody lets the fixture be built and torn down once per
        // seed inside a plain TEST.
        struct Run : WfdOidsTest {
            void TestBody() override {}
            void race() {
                PVOID pmodule = nullptr;
                ASSERT_EQ(pavo_get_module_handle(ppavo, PAVO_MODULE_ID_WFD, &pmodule), CORA_STATUS_SUCCESS);
                const pavo_timer* discover_timer = static_cast<pavo_wfd_context*>(pmodule)->discover_timer;
                ASSERT_NE(discover_timer, nullptr);
                unsigned held_on = 0;
                bool scanned = false;
                host::HoldPoint hold;
                // The field holds the processor number plus one while the timer's callback runs,
                // so this fires only on the processor currently inside the discover timer, and it
                // records which processor that is.
                hold.when = [&] {
                    const LONG running_on = __atomic_load_n(&discover_timer->callback_processor, __ATOMIC_RELAXED);
                    if (running_on != static_cast<LONG>(machine.current_processor()) + 1) return false;
                    held_on = machine.current_processor();
                    return true;
                };
                // The held processor is released once the scan has been issued, or after at most
                // 50 ms.
                hold.until = [&] { return scanned; };
                hold.longest_ns = 50 * host::kNsPerMs;
                machine.hold_once(hold);
                ASSERT_EQ(device.set(OID_DOT11_WFD_DISCOVER_REQUEST, discover(2, 1, 300), kDevicePort).status,
                          kIndicationRequired);
                // Waits up to 2000 ms of simulated time for the hold; the 300 time-out should let
                // the timer run well before that.
                const std::uint64_t deadline = machine.now_ns() + 2000 * host::kNsPerMs;
                machine.run_until([&] { return machine.hold_taken() || machine.now_ns() > deadline; });
                ASSERT_TRUE(machine.hold_taken()) << "the discover timer never ran";
                const std::size_t before = scans();
                // The scan runs at passive level on whichever of processors 0 and 1 is not held,
                // so it overlaps the timer's unfinished end.
                machine.run_on(held_on == 0 ? 1 : 0, PASSIVE_LEVEL, [&] {
                    EXPECT_EQ(device.set(OID_DOT11_SCAN_REQUEST, station_scan(), 0).status, NDIS_STATUS_SUCCESS);
                });
                // Setting this releases the held timer callback, letting the discovery finish
                // after the scan request has looked at it.
                scanned = true;
                // Even though the discovery was still ending when the scan was asked for, a scan
                // command must reach the firmware within 500 ms.
                machine.advance(500 * host::kNsPerMs);
                EXPECT_GT(scans(), before);
                EXPECT_TRUE(fw().protocol_errors().empty());
            }
        } run;
        run.race();
    }
}

TEST_F(WfdOidsTest, DialogTokensChangeFromOneQueryToTheNext) {
    // Each query takes one byte, so the token is a single byte.
    const host::OidResult first = device.query(OID_DOT11_WFD_GET_DIALOG_TOKEN, 1, kDevicePort);
    const host::OidResult second = device.query(OID_DOT11_WFD_GET_DIALOG_TOKEN, 1, kDevicePort);
    ASSERT_EQ(first.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(second.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(first.data.size(), 1u);
    EXPECT_NE(first.data[0], 0);
    EXPECT_NE(second.data[0], first.data[0]);
    // After 255 comes 1: a token is never 0.
    PVOID pmodule = nullptr;
    ASSERT_EQ(pavo_get_module_handle(ppavo, PAVO_MODULE_ID_WFD, &pmodule), CORA_STATUS_SUCCESS);
    // With the field at 254, the next query yields 255 and the one after yields 1, so 0 is skipped
    // when the counter wraps.
    static_cast<pavo_wfd_context*>(pmodule)->next_dialog_token = 254;
    EXPECT_EQ(device.query(OID_DOT11_WFD_GET_DIALOG_TOKEN, 1, kDevicePort).data, Bytes{255});
    EXPECT_EQ(device.query(OID_DOT11_WFD_GET_DIALOG_TOKEN, 1, kDevicePort).data, Bytes{1});
}

TEST_F(WfdOidsTest, AGoNegotiationRequestIsAnsweredByThePeerAndASilentPeerOnlyGetsTheSendComplete) {
    wlan_fw::WfdPeer peer;
    std::copy(kPeer.begin(), kPeer.end(), peer.device_address.begin());
    peer.name = "Peer-One";
    // The simulated peer answers frames sent to its device address.
    fw().state().wfd.peers.push_back(peer);
    Bytes request = header(36);
    request.resize(36, 0);
    // Peer address at 4, dialog token at 10, send time-out at 12, and the intent byte at 16.
    std::copy(kPeer.begin(), kPeer.end(), request.begin() + 4);
    request[10] = 7;   // dialog token
    put32(request, 12, 500);
    request[16] = 0x0E;  // intent 7
    const host::OidResult r = device.set(OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, request, kDevicePort);
    EXPECT_EQ(r.status, kIndicationRequired);
    machine.advance(50'000'000);
    // The find phase filters on the peer and runs (mode 4); the frame went out and the peer answered.
    EXPECT_EQ(fw().state().wfd.modes_set.back(), 4);
    // Two frames were on the air: the request and then the peer's response, subtype 1.
    ASSERT_EQ(fw().state().wfd.air.size(), 2u);
    EXPECT_EQ(fw().state().wfd.air[1].subtype, 1);
    ASSERT_EQ(of(0x40030014).size(), 1u);
    // The send complete carries status 0 at offset 12.
    EXPECT_EQ(status_reader::le32(of(0x40030014)[0].buffer, 12), 0u);
    ASSERT_EQ(of(0x40030017).size(), 1u);
    // The peer's answer is indicated separately, with the request's token 7 at byte 10.
    EXPECT_EQ(of(0x40030017)[0].buffer[10], 7);

    // A peer that never answers: the send completes, no response is indicated.
    fw().state().wfd.peers.back().answer = wlan_fw::WfdPeerAnswer::silent;
    request[10] = 8;
    EXPECT_EQ(device.set(OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_REQUEST,
                         [&] {
                             // A provision discovery request: token 9 at byte 4, the peer address
                             // from byte 5.
                             Bytes pd = header(76);
                             pd.resize(76, 0);
                             pd[4] = 9;
                             std::copy(kPeer.begin(), kPeer.end(), pd.begin() + 5);
                             return pd;
                         }(),
                         kDevicePort)
                  .status,
              kIndicationRequired);
    machine.advance(50'000'000);
    // The send-complete code for this request arrives once, even though no answer comes back.
    EXPECT_EQ(of(0x4003001E).size(), 1u);
    // Nothing was indicated under code 0x40030021, the code this test treats as the response.
    EXPECT_TRUE(of(0x40030021).empty());
    EXPECT_TRUE(fw().protocol_errors().empty());
}

// A peer device on a social channel: its probe response names it "DIRECT-" and carries its P2P device info.
wlan_fw::WfdPeer named_peer(UCHAR last, const std::string& name) {
    wlan_fw::WfdPeer peer;
    // Only the last byte varies, so named_peer(0x01, ...) gives the address in kPeer.
    peer.device_address = {0x02, 0x50, 0x2D, 0x50, 0x45, last};
    peer.name = name;
    return peer;
}

// A send request as NDIS lays it out, its header sized as the record, then `extra` bytes (the elements).
template <typename T>
Bytes request_of(T record, const Bytes& extra = {}) {
    // The header size is set to the record's size, so the appended elements lie past the size the
    // header claims. A record's uIEsOffset of sizeof record then points at the first appended
    // byte.
    record.Header.Type = 0x80;
    record.Header.Revision = 1;
    record.Header.Size = sizeof record;
    Bytes b(sizeof record);
    std::memcpy(b.data(), &record, sizeof record);
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
}

template <typename T>
T to(const Bytes& peer, UCHAR token, T record = {}) {
    // Resolved at compile time: records with a PeerDeviceAddress take the peer there, and the
    // others take it in ReceiverDeviceAddress. `peer` must hold at least six bytes.
    if constexpr (requires { record.PeerDeviceAddress; }) {
        std::memcpy(record.PeerDeviceAddress, peer.data(), 6);
    } else {
        std::memcpy(record.ReceiverDeviceAddress, peer.data(), 6);
    }
    record.DialogToken = token;
    // A send time-out of 200 for every frame, unless the caller overrides it afterwards.
    record.uSendTimeout = 200;
    return record;
}

// The seven send-complete codes, in the same order as the frames table below; a test sums them to
// show that exactly one completion arrives per send.
constexpr NDIS_STATUS kSendCompletes[] = {0x40030014, 0x40030016, 0x40030018, 0x4003001A,
                                          0x4003001C, 0x4003001E, 0x40030020};

TEST_F(WfdOidsTest, EachActionFrameOidEndsInOneSendCompleteWithItsTransmitStatus) {
    wlan_fw::WfdPeer peer = named_peer(0x01, "Peer-One");
    fw().state().wfd.peers.push_back(peer);
    struct Frame {
        const char* name;
        NDIS_OID oid;
        Bytes request;
        UCHAR subtype;  // on the air
        NDIS_STATUS send_complete;
        size_t token_at;
        size_t status_at;
    };
    // The tokens 11 to 17 follow table order. The two frames whose records have the token and
    // status at 16 and 20 (invitation request and provision discovery request) lay out their
    // indications differently from the rest.
    const Frame frames[] = {
        {"GO negotiation request", OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST,
         request_of(to<DOT11_SEND_GO_NEGOTIATION_REQUEST_PARAMETERS>(kPeer, 11)), 0, 0x40030014, 10, 12},
        {"GO negotiation response", OID_DOT11_WFD_SEND_GO_NEGOTIATION_RESPONSE,
         request_of(to<DOT11_SEND_GO_NEGOTIATION_RESPONSE_PARAMETERS>(kPeer, 12)), 1, 0x40030016, 10, 12},
        {"GO negotiation confirmation", OID_DOT11_WFD_SEND_GO_NEGOTIATION_CONFIRMATION,
         request_of(to<DOT11_SEND_GO_NEGOTIATION_CONFIRMATION_PARAMETERS>(kPeer, 13)), 2, 0x40030018, 10, 12},
        {"invitation request", OID_DOT11_WFD_SEND_INVITATION_REQUEST,
         request_of(to<DOT11_SEND_INVITATION_REQUEST_PARAMETERS>(kPeer, 14)), 3, 0x4003001A, 16, 20},
        {"invitation response", OID_DOT11_WFD_SEND_INVITATION_RESPONSE,
         request_of(to<DOT11_SEND_INVITATION_RESPONSE_PARAMETERS>(kPeer, 15)), 4, 0x4003001C, 10, 12},
        {"provision discovery request", OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_REQUEST,
         request_of(to<DOT11_SEND_PROVISION_DISCOVERY_REQUEST_PARAMETERS>(kPeer, 16)), 7, 0x4003001E, 16, 20},
        {"provision discovery response", OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_RESPONSE,
         request_of(to<DOT11_SEND_PROVISION_DISCOVERY_RESPONSE_PARAMETERS>(kPeer, 17)), 8, 0x40030020, 10, 12},
    };
    const auto send_completes = [&] {
        size_t n = 0;
        for (NDIS_STATUS code : kSendCompletes) n += of(code).size();
        return n;
    };
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.name);
        const size_t before = send_completes();
        const size_t on_air = fw().state().wfd.air.size();
        EXPECT_EQ(device.set(f.oid, f.request, kDevicePort).status, kIndicationRequired);
        machine.advance(100'000'000);
        // The first frame added since on_air is this OID's own; the peer's answer may follow it.
        ASSERT_GT(fw().state().wfd.air.size(), on_air);
        EXPECT_EQ(fw().state().wfd.air[on_air].subtype, f.subtype);
        // Across all seven codes, exactly one completion arrives, so no frame raises a second or a
        // wrong one.
        EXPECT_EQ(send_completes(), before + 1);
        const auto completes = of(f.send_complete);
        ASSERT_FALSE(completes.empty());
        const Bytes& b = completes.back().buffer;
        ASSERT_GE(b.size(), f.status_at + 4);
        // Every completion echoes the peer address at bytes 4 to 9, whatever its layout after
        // that.
        EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 10), kPeer);
        // The frame's index in the table is &f - frames, so the token expected is 11 plus that
        // index, matching the tokens given to `to`.
        EXPECT_EQ(b[f.token_at], 11 + (&f - frames));
        EXPECT_EQ(status_reader::le32(b, f.status_at), 0u);
    }

    // Nobody at the address: the firmware gives up at the send time-out, and the send completes once, failed.
    const Bytes absent = {0x02, 0x50, 0x2D, 0x50, 0x45, 0x7F};
    // No simulated peer has the address ending 0x7F, so nothing acknowledges the frame.
    auto lost = to<DOT11_SEND_GO_NEGOTIATION_REQUEST_PARAMETERS>(absent, 21);
    lost.uSendTimeout = 300;
    const size_t before = send_completes();
    EXPECT_EQ(device.set(OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, request_of(lost), kDevicePort).status,
              kIndicationRequired);
    // 250 ms is short of the 300 time-out, so no completion has arrived yet.
    machine.advance(250'000'000);
    EXPECT_EQ(send_completes(), before);
    // By 350 ms the time-out has passed, and exactly one completion has arrived.
    machine.advance(100'000'000);
    EXPECT_EQ(send_completes(), before + 1);
    const Bytes failed = of(0x40030014).back().buffer;
    EXPECT_EQ(Bytes(failed.begin() + 4, failed.begin() + 10), absent);
    // The failed completion names the absent address and carries status 0xC0000001 rather than 0.
    EXPECT_EQ(status_reader::le32(failed, 12), 0xC0000001u);
    // A further second of simulated time brings no retry completion.
    machine.advance(1'000'000'000);
    EXPECT_EQ(send_completes(), before + 1);
    EXPECT_TRUE(of(0x40030017).size() <= 1u);  // only the first peer's answer, none from the absent one
    EXPECT_TRUE(fw().protocol_errors().empty());
}

TEST_F(WfdOidsTest, ActionFrameElementsAndGroupSsidsThatDoNotFitAreRefusedBeforeAnythingIsSent) {
    fw().state().wfd.peers.push_back(named_peer(0x01, "Peer-One"));
    // Appends `present` bytes after the record and points offset and length at them. When there
    // are at least two, they form one vendor element: 256 present bytes give dd FE followed by 254
    // zeros.
    const auto with_ies = [](auto record, ULONG offset, ULONG length, size_t present) {
        record.uIEsOffset = offset;
        record.uIEsLength = length;
        Bytes ies(present, 0x00);
        if (present >= 2) ies[0] = 0xdd, ies[1] = static_cast<UCHAR>(present - 2);
        return request_of(record, ies);
    };
    const auto go_request = to<DOT11_SEND_GO_NEGOTIATION_REQUEST_PARAMETERS>(kPeer, 31);
    // The elements begin right after the record, because request_of appends them there.
    const ULONG at = sizeof go_request;
    auto long_ssid = to<DOT11_SEND_GO_NEGOTIATION_CONFIRMATION_PARAMETERS>(kPeer, 32);
    long_ssid.bUseGroupID = 1;
    // One byte longer than the 32 a group SSID may hold; bUseGroupID makes the driver read it.
    long_ssid.GroupID.SSID.uSSIDLength = 33;
    const ULONG response_at = sizeof(DOT11_SEND_INVITATION_RESPONSE_PARAMETERS);
    struct Case {
        const char* name;
        NDIS_OID oid;
        Bytes request;
    };
    // Each case breaks one bound: 257 bytes of elements against a limit of 256, a length of 8 with
    // only 4 present, an offset 0xFFFFFFF0 plus 0x20 that wraps to 0x10, the same length limit on
    // an invitation response, and a 33-byte SSID.
    const Case refused[] = {
        {"257 bytes of elements", OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, with_ies(go_request, at, 257, 257)},
        {"elements past the buffer", OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, with_ies(go_request, at, 8, 4)},
        {"elements that fit only by wrapping", OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST,
         with_ies(go_request, 0xFFFFFFF0, 0x20, 16)},
        {"a response's 257 bytes of elements", OID_DOT11_WFD_SEND_INVITATION_RESPONSE,
         with_ies(to<DOT11_SEND_INVITATION_RESPONSE_PARAMETERS>(kPeer, 33), response_at, 257, 257)},
        {"a group SSID of 33 bytes", OID_DOT11_WFD_SEND_GO_NEGOTIATION_CONFIRMATION, request_of(long_ssid)},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const size_t on_air = fw().state().wfd.air.size();
        EXPECT_EQ(device.set(c.oid, c.request, kDevicePort).status, NDIS_STATUS_INVALID_LENGTH);
        // Even after 100 ms, the refused request has put nothing on the air.
        machine.advance(100'000'000);
        EXPECT_EQ(fw().state().wfd.air.size(), on_air);
        if (c.oid == OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST) {
            // A GO negotiation request starts a find phase before it is refused, so the last mode
            // recorded is 1, not 4.
            EXPECT_EQ(fw().state().wfd.modes_set.back(), 1);  // the find phase the request began is left
        }
    }
    // No refusal raised a send complete under any of the seven codes.
    for (NDIS_STATUS code : kSendCompletes) EXPECT_TRUE(of(code).empty()) << std::hex << code;

    // 256 bytes fit: they follow the P2P element on the air.
    const Bytes fits = with_ies(go_request, at, 256, 256);
    EXPECT_EQ(device.set(OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, fits, kDevicePort).status, kIndicationRequired);
    machine.advance(100'000'000);
    ASSERT_FALSE(fw().state().wfd.air.empty());
    // The refusals sent nothing, so the first frame on the air is this request's.
    const Bytes& frame = fw().state().wfd.air.front().frame;
    ASSERT_GE(frame.size(), 256u);
    // The 256 bytes close the frame, byte for byte as given after the record.
    EXPECT_EQ(Bytes(frame.end() - 256, frame.end()), Bytes(fits.begin() + at, fits.end()));
    EXPECT_EQ(of(0x40030014).size(), 1u);
    EXPECT_TRUE(fw().protocol_errors().empty());
}

TEST_F(WfdOidsTest, AFindPhaseListsTwoPeersByNameAndAddress) {
    fw().state().radio.networks = {wlan_fw::wfd_peer_network(named_peer(0x01, "Peer-One")),
                                   wlan_fw::wfd_peer_network(named_peer(0x02, "Peer-Two"))};
    // The simulated radio reports both peers from the background scan 20 ms after it starts.
    fw().state().radio.bg_peer_reports = true;
    fw().state().radio.bg_report_delay_ns = 20'000'000;
    const host::OidResult r = device.set(OID_DOT11_WFD_DISCOVER_REQUEST, discover(2, 1, 500), kDevicePort);
    EXPECT_EQ(r.status, kIndicationRequired);
    EXPECT_EQ(fw().state().wfd.modes_set.back(), 4);  // the find phase runs
    // 600 ms covers the 500 time-out; mode 5 marks the find phase being stopped.
    machine.advance(600'000'000);
    EXPECT_EQ(fw().state().wfd.modes_set.back(), 5);  // and was stopped at the time-out
    const auto complete = of(0x40030013);
    ASSERT_EQ(complete.size(), 1u);
    // Discover complete: status 0, two entries listed from offset 24.
    EXPECT_EQ(status_reader::le32(complete[0].buffer, 4), 0u);
    EXPECT_EQ(status_reader::le32(complete[0].buffer, 8), 2u);
    EXPECT_EQ(status_reader::le32(complete[0].buffer, 12), 2u);
    // The fields at 8 and 12 are both 2 for the two peers, and the entries begin at offset 24 of
    // the indication.
    EXPECT_EQ(status_reader::le32(complete[0].buffer, 16), 24u);
    // The device list as NDIS reads it: each peer by its address, its name in its P2P element.
    const host::OidResult list = device.query(OID_DOT11_WFD_ENUM_DEVICE_LIST, 4096, kDevicePort);
    ASSERT_EQ(list.status, NDIS_STATUS_SUCCESS);
    const std::string bytes(list.data.begin(), list.data.end());
    EXPECT_NE(bytes.find("Peer-One"), std::string::npos);
    EXPECT_NE(bytes.find("Peer-Two"), std::string::npos);
    const Bytes first = {0x02, 0x50, 0x2D, 0x50, 0x45, 0x01};
    // Entry 0 begins at byte 12 of the list, and its BSSID is 16 bytes further in. It is expected
    // to be the first peer's device address.
    EXPECT_EQ(Bytes(list.data.begin() + 12 + 16, list.data.begin() + 12 + 22), first);  // dot11BSSID of entry 0
    // A 16-byte buffer: the header with zero counts and the size of every entry needed.
    const host::OidResult short_list = device.query(OID_DOT11_WFD_ENUM_DEVICE_LIST, 16, kDevicePort);
    EXPECT_EQ(short_list.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(short_list.bytes_needed, list.bytes_written);
    EXPECT_TRUE(fw().protocol_errors().empty());
}

// The group owner's and the client's ports: operation modes 4 and 5 on the role interfaces.
class WfdGroupOidsTest : public WfdOidsTest {
protected:
    // Interfaces with BSS indices 3 and 4 become the group owner on port 4 and the client on port
    // 5, and both ports are registered with the Wi-Fi Direct module, so OIDs on those ports reach
    // these interfaces.
    WfdGroupOidsTest() {
        go = pavo_get_priv_by_bss_index(ppavo, 3);
        client = pavo_get_priv_by_bss_index(ppavo, 4);
        go->ndis_port = kGoPort;
        go->operation_mode = OPERATION_MODE_WFD_GROUP_OWNER;
        client->ndis_port = kClientPort;
        client->operation_mode = OPERATION_MODE_WFD_CLIENT;
        EXPECT_EQ(pavo_wfd_add_port(ppavo, kGoPort), CORA_STATUS_SUCCESS);
        EXPECT_EQ(pavo_wfd_add_port(ppavo, kClientPort), CORA_STATUS_SUCCESS);
    }
    // Runs before the base destructor, so both role ports are unbound before the device port is
    // unbound and the adapter halted.
    ~WfdGroupOidsTest() override {
        go->ndis_port = 0;
        client->ndis_port = 0;
    }
    // Returns the current channel recorded for the port, or 0 after a failed read, which the
    // EXPECT reports.
    ULONG channel_of(NDIS_PORT_NUMBER port) {
        ULONG channel = 0;
        EXPECT_EQ(MIB::get_dot11_current_channel(ppavo, &channel, port), CORA_STATUS_SUCCESS);
        return channel;
    }
    static constexpr NDIS_PORT_NUMBER kGoPort = 4;
    static constexpr NDIS_PORT_NUMBER kClientPort = 5;
    pavo_priv* go = nullptr;
    pavo_priv* client = nullptr;
};

// A group start or join record: country, class and channel at 4, 7 and 8.
Bytes channel_record(USHORT size, UCHAR channel) {
    // Country 'U','S' at 4 and 5, byte 6 set to 0x04, operating class 115 above channel 14 or 81
    // otherwise at 7, and the channel at 8; `size` is 10 for group start and 20 for join.
    Bytes b = header(size);
    b.resize(size, 0);
    b[4] = 'U';
    b[5] = 'S';
    b[6] = 0x04;
    b[7] = channel > 14 ? 115 : 81;
    b[8] = channel;
    return b;
}

TEST_F(WfdGroupOidsTest, GroupStartChannelsAreBoundedAndSentAsTheOperatingChannel) {
    struct Case {
        UCHAR channel;
        bool sent;
    };
    // Channels 0, 165 and 200 are ignored without an error, while 164 and 6 are used. Clearing the
    // log each round makes an empty last_params mean that nothing was sent in this round.
    for (const Case& c : {Case{0, false}, Case{165, false}, Case{200, false}, Case{164, true}, Case{6, true}}) {
        SCOPED_TRACE(static_cast<int>(c.channel));
        fw().clear_commands();
        const ULONG before = channel_of(kGoPort);
        ASSERT_EQ(device.set(OID_DOT11_WFD_GROUP_START_PARAMETERS, channel_record(10, c.channel), kGoPort).status,
                  NDIS_STATUS_SUCCESS);
        // An accepted channel both sets the port's current channel and goes out as TLV 0x87 of 5
        // bytes, copied from bytes 4 to 8 of the record.
        if (c.sent) {
            EXPECT_EQ(channel_of(kGoPort), c.channel);
            EXPECT_EQ(last_params(), (Bytes{0x87, 0x01, 0x05, 0x00, 'U', 'S', 0x04, static_cast<UCHAR>(c.channel > 14 ? 115 : 81),
                                            c.channel}));
        } else {
            EXPECT_EQ(channel_of(kGoPort), before);
            EXPECT_TRUE(last_params().empty());
        }
    }
    // While the group owner runs its start parameters and group ID stay.
    ASSERT_EQ(pavo_wfd_set_go_state(ppavo, kGoPort, 7), CORA_STATUS_SUCCESS);
    EXPECT_EQ(device.set(OID_DOT11_WFD_GROUP_START_PARAMETERS, channel_record(10, 11), kGoPort).status,
              NDIS_STATUS_INVALID_STATE);
    // The group record: a device address from byte 0, the SSID length at 8 and the SSID from 12.
    Bytes group(44, 0);
    put32(group, 8, 9);
    std::memcpy(group.data() + 12, "DIRECT-xy", 9);
    EXPECT_EQ(device.set(OID_DOT11_WFD_DESIRED_GROUP_ID, group, kGoPort).status, NDIS_STATUS_INVALID_STATE);
    ASSERT_EQ(pavo_wfd_set_go_state(ppavo, kGoPort, 0), CORA_STATUS_SUCCESS);
}

TEST_F(WfdGroupOidsTest, TheDesiredGroupIdTakesTheAdaptersOwnDeviceAddress) {
    Bytes group(44, 0);
    // The query below returns the adapter's own device address here, not kPeer.
    std::copy(kPeer.begin(), kPeer.end(), group.begin());  // not stored: the adapter's own address is
    put32(group, 8, 9);
    std::memcpy(group.data() + 12, "DIRECT-xy", 9);
    ASSERT_EQ(device.set(OID_DOT11_WFD_DESIRED_GROUP_ID, group, kGoPort).status, NDIS_STATUS_SUCCESS);
    const host::OidResult q = device.query(OID_DOT11_WFD_DESIRED_GROUP_ID, 44, kGoPort);
    ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
    UCHAR own[6] = {};
    ASSERT_EQ(pavo_wfd_get_device_address(ppavo, own), CORA_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(q.data.begin(), q.data.begin() + 6), Bytes(own, own + 6));
    EXPECT_EQ(status_reader::le32(q.data, 8), 9u);
    EXPECT_EQ(std::string(q.data.begin() + 12, q.data.begin() + 21), "DIRECT-xy");
    // A zero-length SSID and a 33-byte one are refused with different statuses: FAILURE for 0,
    // INVALID_DATA for 33.
    put32(group, 8, 0);
    EXPECT_EQ(device.set(OID_DOT11_WFD_DESIRED_GROUP_ID, group, kGoPort).status, NDIS_STATUS_FAILURE);
    put32(group, 8, 33);
    EXPECT_EQ(device.set(OID_DOT11_WFD_DESIRED_GROUP_ID, group, kGoPort).status, NDIS_STATUS_INVALID_DATA);
}

TEST_F(WfdGroupOidsTest, JoinParametersStoreTheChannelAndTheFormationFlags) {
    // Channel 200 is not stored, yet the two formation flags at 16 and 17 still are.
    Bytes join = channel_record(20, 200);  // no channel stored, the flags still are
    join[16] = 1;
    join[17] = 1;
    const ULONG before = channel_of(kClientPort);
    ASSERT_EQ(device.set(OID_DOT11_WFD_GROUP_JOIN_PARAMETERS, join, kClientPort).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(channel_of(kClientPort), before);
    UCHAR flag = 0;
    ASSERT_EQ(MIB::get_dot11_wfd_group_formation_enabled(ppavo, &flag, kClientPort), CORA_STATUS_SUCCESS);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(MIB::get_dot11_wfd_in_group_formation(ppavo, &flag, kClientPort), CORA_STATUS_SUCCESS);
    EXPECT_EQ(flag, 1);
    // Channel 36 is stored on the client port, with operating class 115 from channel_record.
    join = channel_record(20, 36);
    ASSERT_EQ(device.set(OID_DOT11_WFD_GROUP_JOIN_PARAMETERS, join, kClientPort).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(channel_of(kClientPort), 36u);
    // With the client's state at 5, join parameters are refused with INVALID_STATE.
    ASSERT_EQ(pavo_wfd_set_client_state(ppavo, kClientPort, 5), CORA_STATUS_SUCCESS);
    EXPECT_EQ(device.set(OID_DOT11_WFD_GROUP_JOIN_PARAMETERS, join, kClientPort).status, NDIS_STATUS_INVALID_STATE);
}

// What the command-line analyser prints for a capture.
std::string analyse(const std::string& arguments) {
    std::string out;
    // tshark's error output is discarded; only what it prints on standard output is returned, and
    // an empty string if the pipe cannot be opened.
    FILE* pipe = popen(("tshark " + arguments + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return out;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) out += line;
    pclose(pipe);
    return out;
}

TEST_F(WfdOidsTest, TheActionFramesOnTheAirDecodeWithoutErrors) {
    // The test is skipped rather than failed when tshark is not on the path.
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    wlan_fw::WfdPeer negotiating;
    std::copy(kPeer.begin(), kPeer.end(), negotiating.device_address.begin());
    negotiating.name = "Peer-One";
    fw().state().wfd.peers.push_back(negotiating);
    // A GO negotiation request with its extra element, an invitation with group BSSID, channel and group ID, and a
    // provision discovery request: each answered by the peer.
    Bytes go = header(36);
    go.resize(36, 0);
    std::copy(kPeer.begin(), kPeer.end(), go.begin() + 4);
    go[10] = 1;
    go[16] = 0x0D;
    go[17] = 100;
    go[18] = 10;
    ASSERT_EQ(device.set(OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, go, kDevicePort).status, kIndicationRequired);
    machine.advance(50'000'000);
    // An 88-byte invitation record whose header overwrites its first four bytes, followed by the
    // fields marked below.
    Bytes invite(88, 0);
    const Bytes invite_header = header(88);
    std::copy(invite_header.begin(), invite_header.end(), invite.begin());
    invite[4] = 2;
    std::copy(kPeer.begin(), kPeer.end(), invite.begin() + 5);
    invite[18] = 1;                                             // persistent group
    invite[19] = 0x02;                                          // group BSSID
    invite[25] = 1;
    const Bytes channel = {'U', 'S', 0x04, 81, 6};
    std::copy(channel.begin(), channel.end(), invite.begin() + 26);
    invite[31] = 1;
    std::copy(kPeer.begin(), kPeer.end(), invite.begin() + 32);  // group ID
    put32(invite, 40, 9);
    const char ssid[] = "DIRECT-ab";
    std::memcpy(invite.data() + 44, ssid, 9);
    ASSERT_EQ(device.set(OID_DOT11_WFD_SEND_INVITATION_REQUEST, invite, kDevicePort).status, kIndicationRequired);
    machine.advance(50'000'000);
    Bytes pd = header(76);
    pd.resize(76, 0);
    pd[4] = 3;
    std::copy(kPeer.begin(), kPeer.end(), pd.begin() + 5);
    ASSERT_EQ(device.set(OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_REQUEST, pd, kDevicePort).status, kIndicationRequired);
    machine.advance(50'000'000);
    const auto& air = fw().state().wfd.air;
    // Six frames: the three requests, each followed by the peer's answer.
    ASSERT_EQ(air.size(), 6u);

    const std::string path = ::testing::TempDir() + "wlan_wfd_air.pcap";
    {
        tools::CaptureFile file(path, tools::kLinkTypeIeee80211);
        ASSERT_TRUE(file.is_open());
        for (const auto& frame : air) file.write(frame.time_ns, frame.frame);
    }
    const std::string protocols = analyse("-r '" + path + "' -T fields -e frame.protocols");
    // tshark prints one protocol line per frame, so six lines means it read all six frames.
    EXPECT_EQ(std::count(protocols.begin(), protocols.end(), '\n'), 6);
    // Each a public action frame whose vendor content decodes as P2P.
    const std::string subtypes = analyse("-r '" + path + "' -T fields -e wifi_p2p.public_action.subtype");
    // The subtypes interleave each request with its answer: 0 and 1, 3 and 4, 7 and 8.
    EXPECT_EQ(subtypes, "0\n1\n3\n4\n7\n8\n");
    // The expert summary at warning level and above must name no malformed packet, error or
    // warning.
    const std::string expert = analyse("-r '" + path + "' -q -z expert,warn");
    EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;
    EXPECT_EQ(expert.find("Error"), std::string::npos) << expert;
    EXPECT_EQ(expert.find("Warning"), std::string::npos) << expert;
}

}  // namespace wfd_oids_test
