// Station firmware events: what each event raises and queues, the disconnect and awake paths, malformed events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/cora_internal.h"
#include "core/wlan_scan.h"
#include "core/wlan_sta.h"
#include "core_fake_os.h"
#include "core_sta_fixtures.h"

namespace core_sta_event_test {

using namespace core_test;

// Adds three helpers to the started station fixture: reading back the ids of raised events,
// writing a connected station state straight into the first private, and placing scan-table
// entries by hand.
class StaEventTest : public StartedStaFixture {
protected:
    // Keeps the order in which the fake OS recorded the events, so a test compares the whole
    // sequence. A vector with no ids means nothing was raised.
    std::vector<ULONG> raised() const {
        std::vector<ULONG> ids;
        for (const Event& e : os.events) ids.push_back(e.id);
        return ids;
    }

    // Each field gets a value that differs from its cleared value, so the disconnect tests can see
    // every one of them go back (most go to 0, is_rate_auto goes to 1). The BSSID ends in 0x01,
    // and put_entry(…, 0x01, …) uses that byte to mark the current BSS. Callers pass short SSIDs
    // such as "home" and "cell".
    void connect(const std::string& ssid) {
        cora_role_state& role = priv()->role;
        role.bss_mode = 1;
        role.media_connected = 1;
        role.port_ctrl_mode = 1;
        role.port_open = 1;
        role.scan_block = 1;
        role.data_rssi_last = -40;
        role.bcn_nf_avg = -90;
        role.rx_rate = 7;
        role.rx_rate_info = 1;
        role.is_rate_auto = 0;
        role.data_rate = 54;
        priv()->wpa2_enabled = 1;
        priv()->adhoc_aes_enabled = 1;
        priv()->conn_word = 0x1234;
        role.curr_bss_params.ssid_len = static_cast<ULONG>(ssid.size());
        std::memcpy(role.curr_bss_params.ssid, ssid.data(), ssid.size());
        const UCHAR bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
        std::memcpy(role.curr_bss_params.bssid, bssid, 6);
        role.curr_bss_params.channel = 6;
    }

    // Zeroes the entry first, so nothing is left over from an earlier test. Then it fills in a
    // BSSID that differs only in its last byte, mode 1, channel 6, band 2 and the SSID.
    void put_entry(ULONG index, UCHAR last_bssid_byte, const std::string& ssid) {
        bss_descriptor& entry = wlan_scan_table(adapter)[index];
        std::memset(&entry, 0, sizeof entry);
        const UCHAR bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, last_bssid_byte};
        std::memcpy(entry.bssid, bssid, 6);
        entry.bss_mode = 1;
        entry.channel = 6;  // a channel of the region, so the searches see the entry
        entry.bss_band = 2;
        entry.ssid.ssid_len = static_cast<ULONG>(ssid.size());
        std::memcpy(entry.ssid.ssid, ssid.data(), ssid.size());
        // The count only grows. For example, put_entry(3, …) on an empty table sets it to 4, and a
        // later put_entry(0, …) leaves it at 4.
        if (index + 1 > adapter->num_in_scan_table) adapter->num_in_scan_table = index + 1;
    }
    // Returns the last BSSID byte of each live entry in table order. This shows which entries a
    // deletion removed and how the rest were compacted.
    std::vector<UCHAR> table_bssid_tails() const {
        std::vector<UCHAR> out;
        for (ULONG i = 0; i < adapter->num_in_scan_table; ++i) out.push_back(wlan_scan_table(adapter)[i].bssid[5]);
        return out;
    }
};

// For each event id, the test sends the body and then checks three things: the ids raised, the
// first raised event's BSS index and body, and the full list of commands the firmware received.
TEST_F(StaEventTest, EachEventRaisesItsCoreEventAndQueuesItsCommand) {
    struct Case {
        USHORT id;
        std::vector<UCHAR> body;
        std::vector<ULONG> raised;
        std::vector<UCHAR> raised_body;
        std::vector<USHORT> commands;
    };
    // The event body is 30 bytes (0xA0 upward), but the case expects only the first 24 in the
    // raised event. A longer WEP ICV body is therefore cut to its 24-byte fixed part.
    std::vector<UCHAR> icv(30);
    for (size_t i = 0; i < icv.size(); ++i) icv[i] = static_cast<UCHAR>(0xA0 + i);
    // The raised IBSS record drops the first two body bytes. This 8-byte body yields the 6 bytes
    // 02 AA BB CC DD 01.
    const std::vector<UCHAR> ibss = {0xEE, 0xFF, 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
    const Case cases[] = {
        {0x0001, {}, {}, {}, {}},
        {0x0004, {}, {0x02}, {}, {}},
        {0x0006, {}, {}, {}, {}},
        {0x0007, {}, {}, {}, {}},
        {0x000d, {}, {0x06}, {}, {}},
        {0x000e, {}, {0x05}, {}, {}},
        {0x0011, {}, {0x03}, {}, {}},
        {0x0013, {0x01}, {0x19}, {}, {}},
        {0x0014, {0x01}, {0x1a}, {}, {}},
        {0x0015, {}, {}, {}, {}},
        {0x001a, {}, {0x09}, {}, {}},
        {0x001b, {}, {0x0b}, {}, {}},
        {0x001c, {}, {0x08}, {}, {}},
        {0x001d, {}, {0x0a}, {}, {}},
        {0x001e, {}, {}, {}, {0x0083}},
        {0x0020, ibss, {0x1e}, {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01}, {}},
        {0x0021, ibss, {0x1f}, {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01}, {}},
        {0x0024, {}, {0x0c}, {}, {}},
        {0x0025, {}, {0x0e}, {}, {}},
        {0x0026, {}, {0x0d}, {}, {}},
        {0x0027, {}, {0x0f}, {}, {}},
        {0x0028, {}, {0x10}, {}, {}},
        {0x002b, {}, {0x11}, {}, {}},
        {0x0031, {}, {0x12}, {}, {}},
        {0x0035, {}, {0x17}, {}, {}},
        {0x0046, icv, {0x18}, std::vector<UCHAR>(icv.begin(), icv.begin() + 24), {}},
        {0x0048, {0x02}, {0x1c}, {0x02}, {}},
        {0x004a, {0x10, 0x20, 0x30}, {0x80000006}, {0x4a, 0x00, 0x00, 0x00, 0x10, 0x20, 0x30}, {}},
        {0x004d, {0x01, 0x02, 0x03, 0x04}, {0x1d}, {0x01, 0x02, 0x03, 0x04}, {}},
        {0x004f, {0x07}, {}, {}, {}},
        {0x0064, {}, {}, {}, {}},
        {0x0065, {}, {0x01}, {}, {}},
        // The query's answer then reports the background-scan result.
        {0x0018, {}, {0x8000000a, 0x16}, {}, {0x006c}},
    };
    // The 0x004a case shows the pass-through format: the raised body starts with the event id as
    // four little-endian bytes (4a 00 00 00), followed by the body. The 0x0018 case raises two
    // events and queues one query.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Resets the recorded events, log and commands, so each case sees only what its own event
        // caused.
        clear();
        event(c.id, c.body);
        EXPECT_EQ(raised(), c.raised);
        if (!c.raised.empty()) {
            // Only the first raised event is checked for its index and body. For 0x0018, the
            // second id (0x16) is checked only by its position in the list.
            EXPECT_EQ(os.events[0].bss_index, 0u);
            EXPECT_EQ(os.events[0].body, c.raised_body);
        }
        // The whole command list is compared, so a case that lists no commands also proves that
        // its event queued none.
        EXPECT_EQ(firmware.codes(), c.commands);
    }
    // The firmware's id 0x0064 leaves no trace; an unknown id is named.
    clear();
    event(0x0064);
    EXPECT_EQ(os.count_lines("EVENT: "), 0u);
    // The unknown id 0x0065 still raises core event 0x01, as the table above expects, and it is
    // logged by its number.
    event(0x0065);
    EXPECT_EQ(os.count_lines("EVENT: unknown event id: 0x65"), 1u);
}

TEST_F(StaEventTest, EventsSetTheStateTheyName) {
    // Event 0x0004 sets link-sensed and event 0x0011 clears it.
    event(0x0004);
    EXPECT_EQ(priv()->adhoc_is_link_sensed, 1);
    event(0x0011);
    EXPECT_EQ(priv()->adhoc_is_link_sensed, 0);

    // With port control mode 1, event 0x002b opens the port, lifts the scan block and logs the new
    // status. With mode 0 and the port closed, the same event leaves the port closed.
    priv()->role.port_ctrl_mode = 1;
    priv()->role.scan_block = 1;
    event(0x002b);
    EXPECT_EQ(priv()->role.port_open, 1);
    EXPECT_EQ(priv()->role.scan_block, 0);
    EXPECT_EQ(os.count_lines("PORT_REL: port_status = OPEN"), 1u);
    priv()->role.port_ctrl_mode = 0;
    priv()->role.port_open = 0;
    event(0x002b);
    EXPECT_EQ(priv()->role.port_open, 0);

    // The smaller of the firmware's size and the current transmit buffer size.
    adapter->curr_tx_buf_size = 2048;
    // The two body bytes are read as a little-endian size. {0x00, 0x10} is 4096, and min(4096,
    // 2048) = 2048. Below, {0x00, 0x04} is 1024, and min(1024, 2048) = 1024.
    event(0x0042, {0x00, 0x10});
    EXPECT_EQ(adapter->tx_buf_size, 2048);
    event(0x0042, {0x00, 0x04});
    EXPECT_EQ(adapter->tx_buf_size, 1024);

    // A body too short to parse asks for the WMM status; a longer one is parsed as the status answer.
    clear();
    // A 4-byte body only triggers the status query 0x0071. The 5-byte body below is read in place,
    // so no command is queued and the status is logged.
    event(0x0017, {0x01, 0x02, 0x03, 0x04});
    EXPECT_EQ(firmware.codes(), std::vector<USHORT>{0x0071});
    EXPECT_EQ(os.count_lines("EVENT: WMM status changed\n"), 1u);
    clear();
    event(0x0017, {0x10, 0x01, 0x00, 0x00, 0x00});
    EXPECT_TRUE(firmware.codes().empty());
    EXPECT_EQ(os.count_lines("EVENT: WMM status changed: 9"), 1u);
}

// The answer 0x00cf is built from the request bytes. The six bytes 02 11 22 33 44 55 (request
// offsets 1 to 6) appear at answer offsets 9 to 14. The last two request bytes 0x40 0x01 come back
// as the little-endian 0x0140 at answer offset 22.
TEST_F(StaEventTest, AnAddbaRequestIsAnsweredFromItsBody) {
    const std::vector<UCHAR> request = {0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x07,
                                        0x02, 0x10, 0x00, 0x00, 0x40, 0x01};
    event(0x0033, request);
    ASSERT_EQ(firmware.codes(), std::vector<USHORT>{0x00cf});
    const std::vector<UCHAR>& rsp = *firmware.last(0x00cf);
    EXPECT_EQ(std::vector<UCHAR>(rsp.begin() + 9, rsp.begin() + 15),
              (std::vector<UCHAR>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(get16(rsp, 22), 0x0140);  // the starting sequence number
}

// The raised info is two little-endian words: a kind (1 link lost, 2 deauth, 3 disassociation) and
// a reason. The reason is taken only from a body of at least two bytes. Link lost always reports
// 0. During a channel switch any disconnect is reported as kind 1 with reason 0. Every case queues
// the statistics command 0x0014.
TEST_F(StaEventTest, ADisconnectEventReportsItsReasonAndClearsTheConnection) {
    struct Case {
        const char* name;
        USHORT id;
        std::vector<UCHAR> body;
        UCHAR in_chan_switch;
        std::vector<UCHAR> info;
    };
    const Case cases[] = {
        {"deauth with a reason code", 0x0008, {0x03, 0x00}, 0, {0x02, 0x00, 0x03, 0x00}},
        {"deauth without a body", 0x0008, {}, 0, {0x02, 0x00, 0x00, 0x00}},
        {"deauth with one body byte", 0x0008, {0x05}, 0, {0x02, 0x00, 0x00, 0x00}},
        {"disassociation", 0x0009, {0x08, 0x00}, 0, {0x03, 0x00, 0x08, 0x00}},
        {"link lost", 0x0003, {0x04, 0x00}, 0, {0x01, 0x00, 0x00, 0x00}},
        {"link lost during a channel switch", 0x0003, {}, 1, {0x01, 0x00, 0x00, 0x00}},
        {"deauth during a channel switch", 0x0008, {0x03, 0x00}, 1, {0x01, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect("home");
        priv()->role.in_chan_switch = c.in_chan_switch;
        // Takes a snapshot of the counters, so each case checks which single counter went up by
        // one.
        const cora_debug_info before = adapter->dbg;
        clear();
        event(c.id, c.body);
        ASSERT_EQ(raised(), std::vector<ULONG>{0x04});
        EXPECT_EQ(os.events[0].body, c.info);
        EXPECT_EQ(firmware.codes(), std::vector<USHORT>{0x0014});
        EXPECT_EQ(priv()->role.in_chan_switch, 0);
        // The counters follow the event id, not the reported kind. A deauth during a channel
        // switch is reported as link lost but still counts as a deauth.
        EXPECT_EQ(adapter->dbg.num_event_link_lost - before.num_event_link_lost, c.id == 0x0003 ? 1u : 0u);
        EXPECT_EQ(adapter->dbg.num_event_deauth - before.num_event_deauth, c.id == 0x0008 ? 1u : 0u);
        EXPECT_EQ(adapter->dbg.num_event_disassoc - before.num_event_disassoc, c.id == 0x0009 ? 1u : 0u);
        // Every field that connect() set is expected back at its cleared value. This includes the
        // current BSS's SSID length and channel.
        const cora_role_state& role = priv()->role;
        EXPECT_EQ(role.media_connected, 0);
        EXPECT_EQ(role.port_open, 0);
        EXPECT_EQ(role.scan_block, 0);
        EXPECT_EQ(role.data_rssi_last, 0);
        EXPECT_EQ(role.bcn_nf_avg, 0);
        EXPECT_EQ(role.rx_rate, 0);
        EXPECT_EQ(role.rx_rate_info, 0);
        EXPECT_EQ(role.is_rate_auto, 1);
        EXPECT_EQ(role.data_rate, 0u);
        EXPECT_EQ(priv()->wpa2_enabled, 0);
        EXPECT_EQ(priv()->adhoc_aes_enabled, 0);
        EXPECT_EQ(priv()->conn_word, 0);
        EXPECT_EQ(role.curr_bss_params.ssid_len, 0u);
        EXPECT_EQ(role.curr_bss_params.channel, 0u);
    }
    // Already disconnected: the statistics command and the count still happen, nothing is raised.
    clear();
    // The last case above left the station disconnected, so this deauth finds no connection to
    // report.
    const ULONG deauths = adapter->dbg.num_event_deauth;
    event(0x0008, {0x03, 0x00});
    EXPECT_TRUE(raised().empty());
    EXPECT_EQ(firmware.codes(), std::vector<USHORT>{0x0014});
    EXPECT_EQ(adapter->dbg.num_event_deauth, deauths + 1);
}

// The test disconnects from an ad hoc cell with cfg_11d_setting 0. This resets the ad hoc state
// and link sensing, lifts U-APSD and the transmit block, and turns 802.11d off by sending SNMP
// command 0x0016 after the statistics command.
TEST_F(StaEventTest, ADisconnectLeavesAnAdHocCellAndGivesUp802_11dWhenTheSettingSaysSo) {
    connect("cell");
    priv()->role.bss_mode = 2;
    priv()->role.adhoc_state = 2;
    priv()->role.adhoc_auto_sel = 0;
    priv()->adhoc_is_link_sensed = 1;
    adapter->state_11d = 1;
    adapter->cfg_11d_setting = 0;
    adapter->uapsd_ps_mode = 1;
    adapter->tx_blocked = 1;
    event(0x0009, {0x01, 0x00});
    EXPECT_EQ(priv()->role.adhoc_state, 0);
    EXPECT_EQ(priv()->role.adhoc_auto_sel, 1);
    EXPECT_EQ(priv()->adhoc_is_link_sensed, 0);
    EXPECT_EQ(adapter->uapsd_ps_mode, 0);
    EXPECT_EQ(adapter->tx_blocked, 0);
    EXPECT_EQ(adapter->state_11d, 0u);
    ASSERT_EQ(firmware.codes(), (std::vector<USHORT>{0x0014, 0x0016}));
    const std::vector<UCHAR>& snmp = *firmware.last(0x0016);
    EXPECT_EQ(get16(snmp, 8), 1);   // set
    EXPECT_EQ(get16(snmp, 10), 9);  // the 802.11d object

    // A setting other than 0 keeps 802.11d on.
    connect("cell");
    adapter->state_11d = 1;
    adapter->cfg_11d_setting = 1;
    clear();
    event(0x0009, {0x01, 0x00});
    EXPECT_EQ(adapter->state_11d, 1u);
    EXPECT_EQ(firmware.codes(), std::vector<USHORT>{0x0014});
}

// Scripting 0x0014 as silent keeps the statistics command from event 0x0003 as the current
// command. Stopping its timer and setting a time-out count then stage a command that timed out and
// still hangs.
TEST_F(StaEventTest, ADisconnectWhileATimedOutCommandHangsUpdatesTheStateButRaisesNothing) {
    // A command on the wire that is never answered, its timer gone after a time-out.
    firmware.script[0x0014].silent = true;
    event(0x0003);
    ASSERT_NE(adapter->curr_cmd, nullptr);
    wlan_stop_timer(adapter, &adapter->cmd_timer);
    adapter->cmd_timeout_count = 1;
    connect("home");
    clear();
    event(0x0008, {0x03, 0x00});
    EXPECT_EQ(priv()->role.media_connected, 0);
    EXPECT_EQ(priv()->role.port_open, 0);
    EXPECT_TRUE(raised().empty());
    // With its timer still running the disconnect is reported.
    adapter->cmd_timer.armed = 1;
    connect("home");
    event(0x0008, {0x03, 0x00});
    EXPECT_EQ(raised(), std::vector<ULONG>{0x04});
    adapter->cmd_timer.armed = 0;
    adapter->cmd_timeout_count = 0;
}

// Calls the reset directly with no current event id, so the raised info is four zero bytes. The
// reset also clears the encryption mode.
TEST_F(StaEventTest, ADisconnectOutsideAnEventCarriesNoReason) {
    // As the deauthentication answer calls it: no current firmware event.
    connect("home");
    priv()->role.encryption_mode = 2;
    wlan_reset_connect_state(priv(), 1);
    ASSERT_EQ(raised(), std::vector<ULONG>{0x04});
    EXPECT_EQ(os.events[0].body, (std::vector<UCHAR>{0, 0, 0, 0}));
    EXPECT_EQ(priv()->role.encryption_mode, 0u);
    EXPECT_EQ(priv()->role.curr_bss_params.ssid_len, 0u);
    // Without the driver's own disconnect the current network's record stays.
    connect("home");
    clear();
    // With a second argument of 0, the disconnect is still raised, but the "home" record keeps its
    // 4-byte SSID length.
    wlan_reset_connect_state(priv(), 0);
    EXPECT_EQ(raised(), std::vector<ULONG>{0x04});
    EXPECT_EQ(priv()->role.curr_bss_params.ssid_len, 4u);
    // Not connected: nothing at all.
    clear();
    // The previous call already cleared media_connected, so this reset raises nothing.
    wlan_reset_connect_state(priv(), 1);
    EXPECT_TRUE(raised().empty());
}

// Low signal (0x0019) raises 0x07 and deletes every entry with the current SSID except the current
// BSS. The table 01 home, 02 home, 03 other, 04 home becomes 01, 03.
TEST_F(StaEventTest, LinkLossAndLowSignalDeleteTheCurrentNetworksEntries) {
    connect("home");
    put_entry(0, 0x01, "home");  // the current BSS
    put_entry(1, 0x02, "home");
    put_entry(2, 0x03, "other");
    put_entry(3, 0x04, "home");
    event(0x0019);
    EXPECT_EQ(raised(), std::vector<ULONG>{0x07});
    EXPECT_EQ(table_bssid_tails(), (std::vector<UCHAR>{0x01, 0x03}));
    // The table count grows to 3, giving 01, 03, 05. Link lost (0x0003) then deletes 05 and also
    // the current BSS 01, leaving only 03.
    put_entry(2, 0x05, "home");
    event(0x0003);
    EXPECT_EQ(table_bssid_tails(), std::vector<UCHAR>{0x03});
}

// Event 0x0018 zeroes the first two descriptors, sets the count to 0 and rewinds the beacon buffer
// end before sending query 0x006c. The query is checked at 9 bytes, with 9 in its size field at
// offset 2 and 1 in its last byte.
TEST_F(StaEventTest, ABackgroundScanReportEmptiesTheTableBeforeTheQuery) {
    put_entry(0, 0x01, "one");
    put_entry(1, 0x02, "two");
    adapter->bcn_buf_end = adapter->bcn_buf + 300;
    firmware.script[0x006c].silent = true;  // the answer would refill the table
    event(0x0018);
    EXPECT_EQ(adapter->num_in_scan_table, 0u);
    EXPECT_EQ(adapter->bcn_buf_end, adapter->bcn_buf);
    const auto* bytes = reinterpret_cast<const UCHAR*>(adapter->scan_table);
    EXPECT_EQ(std::count(bytes, bytes + 2 * CORA_BSS_DESCRIPTOR_SIZE, 0), static_cast<long>(2 * CORA_BSS_DESCRIPTOR_SIZE));
    ASSERT_EQ(firmware.codes(), std::vector<USHORT>{0x006c});
    const std::vector<UCHAR>& query = *firmware.last(0x006c);
    EXPECT_EQ(query.size(), 9u);
    EXPECT_EQ(get16(query, 2), 9);
    EXPECT_EQ(query[8], 1);
    EXPECT_EQ(raised(), std::vector<ULONG>{0x8000000a});
}

TEST_F(StaEventTest, TheAwakeEventEndsTheSleepCycleUnlessTheDeviceIsNotAsleep) {
    // The operation itself, as the main process calls it (which wakes a sleeping adapter on any transfer first).
    auto awake = [this] {
        adapter->current_event_id = 0x000a;
        EXPECT_EQ(wlan_ops_sta_process_event(priv()), CORA_STATUS_SUCCESS);
        adapter->current_event_id = 0;
    };
    struct Case {
        const char* name;
        ULONG ps_state;
        ULONG expected_state;
        bool ignored;
    };
    const Case cases[] = {
        {"pre-sleep: ignored", 1, 1, true},
        {"sleep confirm sent: ignored", 2, 2, true},
        {"asleep: awake", 3, 0, false},
    };
    // In states 1 and 2 the event is logged and ignored, leaving the wakeup fields and transmit
    // block as staged. In state 3 it sets the state to 0, clears both wakeup fields and unblocks
    // transmit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        adapter->ps_state = c.ps_state;
        adapter->wakeup_requested = 1;
        adapter->wakeup_attempted = 3;
        adapter->tx_blocked = 1;
        awake();
        EXPECT_EQ(adapter->ps_state, c.expected_state);
        EXPECT_EQ(adapter->wakeup_requested, c.ignored ? 1 : 0);
        EXPECT_EQ(adapter->wakeup_attempted, c.ignored ? 3u : 0u);
        EXPECT_EQ(adapter->tx_blocked, c.ignored ? 1 : 0);
        EXPECT_EQ(os.count_lines("AWAKE event in non-sleep state (" + std::to_string(c.ps_state) + ")! Ignored..."),
                  c.ignored ? 1u : 0u);
    }
    adapter->wakeup_requested = 0;
    adapter->wakeup_attempted = 0;
    // Connected with a sleep period: the power-save mode with unscheduled delivery starts.
    connect("home");
    adapter->sleep_period = 20;
    adapter->uapsd_ps_mode = 0;
    adapter->ps_state = 3;
    awake();
    EXPECT_EQ(adapter->uapsd_ps_mode, 1);
    EXPECT_EQ(adapter->ps_state, 0u);
    EXPECT_EQ(os.count_lines("PPS/UAPSD mode activated"), 1u);
    // Without a sleep period it stays off.
    adapter->sleep_period = 0;
    adapter->uapsd_ps_mode = 0;
    adapter->ps_state = 3;
    awake();
    EXPECT_EQ(adapter->uapsd_ps_mode, 0);
}

TEST_F(StaEventTest, EventsShorterThanTheirFixedPartAreDroppedAndLongBodiesCut) {
    struct Case {
        const char* name;
        USHORT id;
        std::vector<UCHAR> body;
    };
    // Each body here is one byte short of what its event needs, for example 23 of 24 ICV bytes or
    // 13 bytes for the ADDBA request.
    const Case dropped[] = {
        {"IBSS connect with one body byte", 0x0020, {0x01}},
        {"IBSS disconnect with no body", 0x0021, {}},
        {"WEP ICV error of 23 bytes", 0x0046, std::vector<UCHAR>(23, 0x11)},
        {"bandwidth change without its byte", 0x0048, {}},
        {"host-wake element of 3 bytes", 0x004d, {0x01, 0x02, 0x03}},
        {"ADDBA request of 13 bytes", 0x0033, std::vector<UCHAR>(13, 0x01)},
        {"A-MSDU control of one byte", 0x0042, {0x10}},
        {"BA timeout of 7 bytes", 0x0037, std::vector<UCHAR>(7, 0x01)},
        {"Wi-Fi Direct event without its type", 0x0049, {0x06, 0x00, 0x16}},
    };
    // A known buffer size that survives the loop shows that the one-byte 0x0042 event changed
    // nothing.
    adapter->tx_buf_size = 0x0600;
    for (const Case& c : dropped) {
        SCOPED_TRACE(c.name);
        clear();
        event(c.id, c.body);
        EXPECT_TRUE(raised().empty());
        EXPECT_TRUE(firmware.codes().empty());
    }
    EXPECT_EQ(adapter->tx_buf_size, 0x0600);
    // Exactly the fixed part is enough.
    clear();
    event(0x0046, std::vector<UCHAR>(24, 0x11));
    ASSERT_EQ(raised(), std::vector<ULONG>{0x18});
    EXPECT_EQ(os.events[0].body, std::vector<UCHAR>(24, 0x11));
    // The IBSS record is the body after its first two bytes: an event of exactly 6 bytes raises an empty one.
    clear();
    event(0x0020, {0x01, 0x02});
    ASSERT_EQ(raised(), std::vector<ULONG>{0x1e});
    EXPECT_TRUE(os.events[0].body.empty());
    // The pass-through copy holds the event word too: a 1,012-byte body is cut to the 1,012 bytes a record holds.
    clear();
    // Each body byte is its index mod 256. For 0x004a, the record is the 4-byte event word plus
    // the body, cut to 1012 bytes. Record byte 4 is body byte 0 (value 0), and record byte 1011 is
    // body byte 1007, which is 1007 mod 256 = 239.
    std::vector<UCHAR> longest(1012);
    for (size_t i = 0; i < longest.size(); ++i) longest[i] = static_cast<UCHAR>(i);
    event(0x004a, longest);
    ASSERT_EQ(raised(), std::vector<ULONG>{0x80000006});
    ASSERT_EQ(os.events[0].body.size(), 1012u);
    EXPECT_EQ(os.events[0].body[4], 0x00);
    EXPECT_EQ(os.events[0].body[1011], static_cast<UCHAR>(1007));
    // Every IBSS body byte fits: 1,010 bytes after the first two.
    clear();
    // The IBSS record starts at body byte 2 (value 0x02) and keeps all of the remaining 1010
    // bytes.
    event(0x0021, longest);
    ASSERT_EQ(raised(), std::vector<ULONG>{0x1f});
    EXPECT_EQ(os.events[0].body.size(), 1010u);
    EXPECT_EQ(os.events[0].body[0], 0x02);
}

// The type is the little-endian word at body offset 2. Of the listed types, 9, 10, 18, 20 and 22
// raise 0x2a with the whole body. The others listed are logged as not supported and raise nothing.
TEST_F(StaEventTest, WiFiDirectGenericEventsByType) {
    struct Case {
        USHORT type;
        bool raised;
    };
    const Case cases[] = {{0, false},  {8, false},  {9, true},   {10, true},  {11, false}, {13, false},
                          {15, false}, {17, false}, {18, true},  {20, true},  {22, true},  {23, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        clear();
        std::vector<UCHAR> body = {0x0a, 0x00, static_cast<UCHAR>(c.type), 0x00, 0x5a, 0x5b, 0x5c, 0x5d};
        event(0x0049, body);
        if (c.raised) {
            ASSERT_EQ(raised(), std::vector<ULONG>{0x2a});
            EXPECT_EQ(os.events[0].body, body);
        } else {
            EXPECT_TRUE(raised().empty());
            EXPECT_EQ(os.count_lines("Not Supported event type " + std::to_string(c.type)), 1u);
        }
    }
}

TEST_F(StaEventTest, TheOverlappingBssNoticeCarriesTheElementData) {
    connect("home");
    // Entry 0 shares the SSID but has a different BSSID and no element pointer. The notice is
    // expected only if the current BSS is found at index 1.
    put_entry(0, 0x09, "home");
    put_entry(1, 0x01, "home");  // the current BSS
    // The element has id 74 and length 14, then 14 data bytes (0x30 upward), then a trailing 0x3e.
    // The raised body is just the 14 data bytes.
    std::vector<UCHAR> element = {74, 14};
    for (UCHAR i = 0; i < 14; ++i) element.push_back(static_cast<UCHAR>(0x30 + i));
    element.push_back(0x3e);
    std::memcpy(adapter->bcn_buf, element.data(), element.size());
    bss_descriptor& current = wlan_scan_table(adapter)[1];
    current.overlap_bss_scan_param.ptr = adapter->bcn_buf;
    wlan_2040_coex_event(priv());
    ASSERT_EQ(raised(), std::vector<ULONG>{0x80000005});
    EXPECT_EQ(os.events[0].body, std::vector<UCHAR>(element.begin() + 2, element.begin() + 16));
    // A longer element than the parser keeps, or none, raises nothing.
    clear();
    // Element length 15 and a null element pointer are both tried. The clear() before them lets
    // one empty check cover both calls.
    adapter->bcn_buf[1] = 15;
    wlan_2040_coex_event(priv());
    current.overlap_bss_scan_param.ptr = nullptr;
    wlan_2040_coex_event(priv());
    EXPECT_TRUE(raised().empty());
}

}  // namespace core_sta_event_test
