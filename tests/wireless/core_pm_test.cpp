// Power save: the power-save command and its answers, the sleep-confirm exchange and waking, host sleep.
#include <gtest/gtest.h>

#include <memory>

#include "core/cora_internal.h"
#include "core/wlan_sta.h"
#include "core_fake_os.h"

namespace core_pm_test {

using namespace core_test;

// Fixture for the power-save tests: each test starts from one station interface, registered with
// init_cmd_mode set to 1, whose firmware initialisation has already succeeded.
class PowerSaveTest : public CoreFixture {
protected:
    // Fake firmware bound to the fixture's machine and OS. Tests read the commands it took through
    // received and last, and answer_sleep_confirm expects its newest entry to be the sleep
    // confirm.
    FakeFirmware firmware{machine, os};

    // The ASSERT_EQ on cora_init_fw aborts the test before its body runs if initialisation fails.
    void SetUp() override {
        register_core({row(CORA_BSS_TYPE_STA, 0)}, [](cora_registration& reg) { reg.init_cmd_mode = 1; });
        ASSERT_EQ(cora_init_fw(adapter), CORA_STATUS_SUCCESS);
    }
    // Moves the simulated clock forward by ms times host::kNsPerMs, which lets timers and queued
    // passes run. The default is 50 ms, and most steps use run(1).
    void run(std::uint64_t ms = 50) { machine.advance(ms * host::kNsPerMs); }

    // Builds one command through the station's dispatcher as the engine would.
    std::vector<UCHAR> build(USHORT code, USHORT action, ULONG oid, void* data, cora_status expected = CORA_STATUS_SUCCESS) {
        // The buffer starts zeroed, and the command code is placed at offset 0 before prepare_cmd,
        // so the dispatcher sees which command it is filling in.
        std::vector<UCHAR> cmd(CORA_CMD_BUF_SIZE, 0);
        put16(cmd, 0, code);
        EXPECT_EQ(adapter->priv[0]->ops.prepare_cmd(adapter->priv[0], code, action, oid, nullptr, data, cmd.data()),
                  expected);
        // The dispatcher writes the command's size into the word at offset 2, and the vector is
        // cut to that size. A header-only command keeps 12 bytes.
        cmd.resize(get16(cmd, 2));
        return cmd;
    }

    // The sleep-confirm answer the firmware gives when no command is in flight.
    void answer_sleep_confirm(USHORT result) {
        // Answers the newest command the firmware took, which must be the sleep confirm (0x00e4).
        const std::vector<UCHAR>& cfm = firmware.received.back();
        ASSERT_EQ(get16(cfm, 0), 0x00e4);
        // Uses code 0x00e4 with its top bit set, and echoes the confirm's word at offset 4. The
        // body words 5 and 1 match the action and response-wanted words that the confirm itself
        // carries at offsets 12 and 14.
        os.deliver(response_transfer(0x80e4, get16(cfm, 4), result, {0x05, 0x00, 0x01, 0x00}), CORA_USB_EP_CMD_EVENT);
    }
};

// Building the station command (bitmap 0x0011) gives a 12-byte header, an 18-byte TLV 0x0172 (4
// header bytes plus length 14) and a 6-byte TLV 0x0171. The fields of the first TLV start at
// offset 16, so delay_to_ps lands at 16 + 12 = 28. The idle time follows the second TLV's header
// at 30 + 4 = 34.
TEST_F(PowerSaveTest, ThePowerSaveCommandCarriesItsTlvsInOrder) {
    // These adapter fields feed TLV 0x0172, while record.idle_time feeds TLV 0x0171.
    adapter->null_pkt_interval = 3;
    adapter->multiple_dtim = 1;
    adapter->bcn_miss_time_out = 5;
    adapter->delay_to_ps = 1000;
    ps_param_record record{};
    record.idle_time = 100;
    const std::vector<UCHAR> both = build(0x00e4, EN_PS, 0x0011, &record);
    ASSERT_EQ(both.size(), 12u + 18u + 6u);
    EXPECT_EQ(get16(both, 8), 0xff);
    EXPECT_EQ(get16(both, 10), 0x0011);
    EXPECT_EQ(get16(both, 12), 0x0172);
    EXPECT_EQ(get16(both, 14), 14);
    EXPECT_EQ(get16(both, 16), 3);      // null-packet interval first
    EXPECT_EQ(get16(both, 16 + 12), 1000);  // delay to power save last
    EXPECT_EQ(get16(both, 30), 0x0171);
    EXPECT_EQ(get16(both, 34), 100);

    // Flags 0x06 with bitmap 0x0100 select two 16-byte TLVs, each with three 32-bit words. These
    // are 0x016a at 12, whose first word is at 16, and 0x016b at 28, whose third word is at 28 + 4
    // + 8 = 40.
    record.flags = 0x06;
    record.sleep_param[0] = 0x11111111;
    record.inact_param[2] = 0x22222222;
    const std::vector<UCHAR> uap = build(0x00e4, EN_PS, 0x0100, &record);
    ASSERT_EQ(uap.size(), 12u + 16u + 16u);
    EXPECT_EQ(get16(uap, 12), 0x016a);
    EXPECT_EQ(get32(uap, 16), 0x11111111u);
    EXPECT_EQ(get16(uap, 28), 0x016b);
    EXPECT_EQ(get32(uap, 40), 0x22222222u);

    // Disable and get carry only the 12-byte header, and action 0x0042 is refused by the
    // dispatcher.
    EXPECT_EQ(build(0x00e4, DIS_PS, 0x0010, nullptr).size(), 12u);
    EXPECT_EQ(build(0x00e4, GET_PS, 0, nullptr).size(), 12u);
    build(0x00e4, 0x0042, 0x0010, nullptr, CORA_STATUS_FAILURE);
}

// Table-driven test of wlan_ret_ps_mode: one response body per case, with the mode, deep-sleep
// flag and request payload checked afterwards.
TEST_F(PowerSaveTest, ThePowerSaveAnswerUpdatesTheModeAndTheRequest) {
    struct Case {
        const char* name;
        USHORT action;
        USHORT bitmap;
        ULONG sub;
        std::vector<UCHAR> tlvs;
        USHORT ps_mode;
        UCHAR deep_sleep;
        ULONG request_word4;
        USHORT request_mode;
    };
    // A 16-byte TLV 0x016a of length 12, whose first word 0xAABBCCDD must be copied into the
    // request.
    std::vector<UCHAR> sleep_tlv(16, 0);
    put16(sleep_tlv, 0, 0x016a);
    put16(sleep_tlv, 2, 12);
    put32(sleep_tlv, 4, 0xAABBCCDD);
    const Case cases[] = {
        {"enable deep sleep", EN_PS, 0x0001, 0, {}, 0, 1, 0, 0},
        {"disable deep sleep", DIS_PS, 0x0001, 0, {}, 0, 0, 0, 0},
        {"get, station power save on", GET_PS, 0x0010, 0x90001, {}, 1, 0, 1, 0},
        {"get, micro-AP DTIM power save", GET_PS, 0x0200, 0x90008, sleep_tlv, 1, 0, 0, 1},
        {"get, micro-AP both kinds", GET_PS, 0x0300, 0x90008, {}, 1, 0, 0, 2},
        {"get, nothing on", GET_PS, 0x0000, 0x90001, {}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The response body is the action word, then the bitmap word, then any TLVs.
        std::vector<UCHAR> body(4, 0);
        put16(body, 0, c.action);
        put16(body, 2, c.bitmap);
        body.insert(body.end(), c.tlvs.begin(), c.tlvs.end());
        std::vector<UCHAR> resp = response_transfer(0x00e4, 0, 0, body);
        // Strips the 4-byte type word that starts each transfer, so the handler gets the command
        // code at offset 0.
        resp.erase(resp.begin(), resp.begin() + 4);
        std::vector<UCHAR> payload(40, 0);
        put32(payload, 0, c.sub);
        // The payload's first word selects the sub-request. Cases whose sub is 0 pass no request
        // at all.
        cora_ioctl_req req{0, 0, 0x90000, CORA_ACT_GET, payload.data(), static_cast<ULONG>(payload.size()), 0, 0, nullptr};
        EXPECT_EQ(wlan_ret_ps_mode(adapter->priv[0], resp.data(), c.sub != 0 ? &req : nullptr), CORA_STATUS_SUCCESS);
        // ps_mode is checked only for GET, while auto_deep_sleep_enabled follows bitmap 0x0001
        // with EN_PS (1) or DIS_PS (0).
        if (c.action == GET_PS) {
            EXPECT_EQ(adapter->ps_mode, c.ps_mode);
        }
        EXPECT_EQ(adapter->auto_deep_sleep_enabled, c.deep_sleep);
        // For 0x90001, the word at 4 becomes 1 only when bitmap 0x0010 is set.
        if (c.sub == 0x90001) {
            EXPECT_EQ(get32(payload, 4), c.request_word4);
        }
        // For 0x90008, the mode word at 6 is 1 for bitmap 0x0200 and 2 for 0x0300. Bit 0x02 at
        // offset 4 and the copied word at 8 appear only when the sleep TLV came.
        if (c.sub == 0x90008) {
            EXPECT_EQ(get16(payload, 6), c.request_mode);
            EXPECT_EQ(get16(payload, 4) & 0x02, c.tlvs.empty() ? 0 : 0x02);
            if (!c.tlvs.empty()) {
                EXPECT_EQ(get32(payload, 8), 0xAABBCCDDu);
            }
        }
    }
}

TEST_F(PowerSaveTest, ADeviceConfirmsSleepAndWakesForTheNextCommandInTheSamePass) {
    // Pre-sleep is confirmed by the pass that handles the next thing the device sends.
    adapter->ps_state = PS_STATE_PRE_SLEEP;
    // With nothing from the device, a kicked pass writes nothing, even in pre-sleep.
    os.kick();
    run(1);
    EXPECT_TRUE(os.writes.empty());
    // Event 0x0006 makes a pass run, and that pass sends the confirm.
    os.deliver(event_transfer(0x0006, 0, 0), CORA_USB_EP_CMD_EVENT);
    run(1);
    ASSERT_EQ(os.command_codes(), std::vector<USHORT>{0x00e4});
    const std::vector<UCHAR> cfm = os.commands().back().bytes;
    // The confirm is 16 bytes: size 12 at 6, action 5 at 12, response wanted 1 at 14, and a zero
    // high byte in the word at 8.
    ASSERT_EQ(cfm.size(), 16u);
    EXPECT_EQ(get16(cfm, 6), 12);
    EXPECT_EQ(get16(cfm, 12), 5);
    EXPECT_EQ(get16(cfm, 14), 1);
    EXPECT_EQ(get16(cfm, 8) >> 8, 0x00);
    EXPECT_EQ(adapter->ps_state, PS_STATE_SLEEP_CFM);
    // Entering SLEEP_CFM logs exactly one "+" line.
    EXPECT_EQ(os.count_lines("+"), 1u);
    // The firmware confirms: asleep, and a wake-up is wanted.
    answer_sleep_confirm(0);
    run(1);
    EXPECT_EQ(adapter->ps_state, PS_STATE_SLEEP);
    EXPECT_EQ(adapter->wakeup_requested, 1);
    EXPECT_EQ(os.count_lines("Sleep Confirm cmd response result: 0"), 1u);
    // Work for the device wakes it and leaves in the same pass.
    ASSERT_EQ(wlan_prepare_cmd(adapter->priv[0], 0x004d, HOST_CMD_ACT_GET, 0, nullptr, nullptr), CORA_STATUS_SUCCESS);
    // Counts the earlier writes, so only this direct pass's transfer is checked.
    const size_t writes = os.writes.size();
    // Called directly: the pending command wakes the device, and the same pass writes exactly that
    // command.
    cora_main_process(adapter);
    EXPECT_EQ(adapter->ps_state, PS_STATE_AWAKE);
    EXPECT_EQ(os.count_lines("Wakeup device..."), 1u);
    ASSERT_EQ(os.writes.size(), writes + 1);
    EXPECT_EQ(get16(os.writes.back().bytes, 4), 0x004d);
}

TEST_F(PowerSaveTest, SleepConfirmIsDelayedRefusedOrRetried) {
    // Delayed by a transfer still queued.
    adapter->ps_state = PS_STATE_PRE_SLEEP;
    // A data transfer accepted as pending stays queued, and while it is queued the power-save
    // check only logs the delay.
    cora_buffer* queued = os.transfer(std::vector<UCHAR>(64, 0));
    ASSERT_EQ(cora_recv(adapter, queued, CORA_USB_EP_DATA), CORA_STATUS_PENDING);
    wlan_check_ps_cond(adapter);
    EXPECT_EQ(os.count_lines("Delay Sleep Confirm (R)"), 1u);
    EXPECT_TRUE(os.writes.empty());
    os.kick();
    run(1);  // the pass takes the transfer, then confirms
    ASSERT_EQ(os.command_codes(), std::vector<USHORT>{0x00e4});
    // Refused by the firmware: awake again.
    answer_sleep_confirm(1);
    run(1);
    EXPECT_EQ(adapter->ps_state, PS_STATE_AWAKE);
    EXPECT_EQ(adapter->wakeup_requested, 0);
    EXPECT_EQ(os.count_lines("Sleep confirm command failed"), 1u);
    // A write that does not go out leaves the device in pre-sleep for the next pass.
    for (cora_status answer : {CORA_STATUS_FAILURE, static_cast<cora_status>(5)}) {
        adapter->ps_state = PS_STATE_PRE_SLEEP;
        os.write_answers.push_back(answer);
        os.deliver(event_transfer(0x0006, 0, 0), CORA_USB_EP_CMD_EVENT);
        run(1);
        EXPECT_EQ(adapter->ps_state, PS_STATE_PRE_SLEEP);
    }
    EXPECT_EQ(adapter->dbg.num_sleep_cfm_failure, 2u);
    EXPECT_EQ(os.count_lines("SLEEP_CFM: failed"), 2u);
    adapter->ps_state = PS_STATE_AWAKE;
    // An answer for another command while waiting for the confirm is only reported.
    adapter->ps_state = PS_STATE_SLEEP_CFM;
    EXPECT_EQ(os.deliver(response_transfer(0x804d, 0, 0, std::vector<UCHAR>(8, 0)), CORA_USB_EP_CMD_EVENT),
              CORA_STATUS_SUCCESS);
    run(1);
    EXPECT_EQ(os.count_lines("Received unexpected response for command 4d"), 1u);
    EXPECT_EQ(adapter->ps_state, PS_STATE_SLEEP_CFM);
    adapter->ps_state = PS_STATE_AWAKE;
}

TEST_F(PowerSaveTest, HostSleepActivatesOnConfigurationAndEndsWhenTheFirmwareSpeaks) {
    // Clearing armed first means the next assertion proves that cora_start_timers armed the
    // command timer.
    adapter->cmd_timer.armed = 0;
    cora_start_timers(adapter);
    ASSERT_TRUE(adapter->cmd_timer.armed);
    struct {
        ULONG conditions;
        UCHAR gpio;
        UCHAR gap;
    } hs{0x0000000f, 0x11, 0xff};
    UCHAR record[6];
    // The record is 6 bytes: the conditions in host byte order, then the GPIO byte, then the gap
    // byte.
    std::memcpy(record, &hs.conditions, 4);
    record[4] = hs.gpio;
    record[5] = hs.gap;
    ASSERT_EQ(wlan_prepare_cmd(adapter->priv[0], 0x00e5, 1, 0, nullptr, record), CORA_STATUS_SUCCESS);
    os.kick();
    run();
    const std::vector<UCHAR>* sent = firmware.last(0x00e5);
    ASSERT_NE(sent, nullptr);
    // The 28-byte command carries the conditions at 10 and TLV 0x01b5 at 16.
    EXPECT_EQ(sent->size(), 28u);
    EXPECT_EQ(get32(*sent, 10), 0x0fu);
    EXPECT_EQ(get16(*sent, 16), 0x01b5);
    EXPECT_EQ(adapter->hs_configured, 1);
    EXPECT_EQ(adapter->hs_activated, 1);
    EXPECT_EQ(adapter->hw_status, CORA_HW_HS_STANDBY);
    ASSERT_FALSE(os.events.empty());
    EXPECT_EQ(os.events.back().id, CORA_EVENT_ID_DRV_HS_ACTIVATED);
    EXPECT_FALSE(adapter->cmd_timer.armed);  // the core's timers stop while the host sleeps
    // Only the host-sleep command is taken now.
    EXPECT_EQ(wlan_prepare_cmd(adapter->priv[0], 0x004d, 0, 0, nullptr, nullptr), CORA_STATUS_FAILURE);
    // Anything from the firmware cancels host sleep (in the pass it asks for).
    os.deliver(event_transfer(0x0014, 0, 0), CORA_USB_EP_CMD_EVENT);
    run(1);
    EXPECT_EQ(adapter->hs_activated, 0);
    EXPECT_EQ(adapter->hs_configured, 0);
    EXPECT_EQ(os.events.back().id, CORA_EVENT_ID_DRV_HS_DEACTIVATED);
    EXPECT_TRUE(adapter->cmd_timer.armed);
    EXPECT_EQ(os.count_lines("Auto canceling host sleep"), 1u);
    // Undoes what activation left behind: the timers that were re-armed, and the standby hardware
    // status.
    cora_stop_timers(adapter);
    adapter->hw_status = CORA_HW_READY;
}

// A sleep-confirm answer that arrives while host sleep is on: the cancel it brings wakes the device first, so the
// answer no longer puts it to sleep, in this pass or a later one.
TEST_F(PowerSaveTest, ASleepConfirmAnswerThatEndsHostSleepLeavesTheDeviceAwake) {
    // Sets up activated host sleep with a sleep confirm outstanding, as if the confirm had gone
    // out before host sleep began.
    adapter->hs_configured = 1;
    adapter->hs_activated = 1;
    adapter->hs_gap = 0xff;
    adapter->ps_state = PS_STATE_SLEEP_CFM;
    adapter->hw_status = CORA_HW_HS_STANDBY;
    // Kept for the pass, or refused when a pass on another processor ran the cancel before the answer was looked at.
    (void)os.deliver(response_transfer(0x80e4, 0, 0, {0x05, 0x00, 0x01, 0x00}), CORA_USB_EP_CMD_EVENT);
    run(1);
    EXPECT_EQ(adapter->hs_activated, 0);
    EXPECT_EQ(adapter->ps_state, PS_STATE_AWAKE);
    // A second pass must still find the device awake with no wake-up requested. No "Sleep Confirm
    // cmd response result" line shows that the answer was never handled as a confirm.
    adapter->hw_status = CORA_HW_READY;
    os.kick();
    run(1);
    EXPECT_EQ(adapter->ps_state, PS_STATE_AWAKE);
    EXPECT_EQ(adapter->wakeup_requested, 0);
    EXPECT_EQ(os.count_lines("Sleep Confirm cmd response result"), 0u);
    cora_stop_timers(adapter);
}

// All-ones conditions mean cancel. A cancel reports deactivation only if host sleep was active,
// while a real condition set configures and activates.
TEST_F(PowerSaveTest, TheHostSleepAnswerActivatesOrCancels) {
    struct Case {
        const char* name;
        ULONG conditions;
        UCHAR activated_before;
        UCHAR configured_after;
        UCHAR activated_after;
        std::vector<ULONG> events;
    };
    const Case cases[] = {
        {"configure", 0x2, 0, 1, 1, {CORA_EVENT_ID_DRV_HS_ACTIVATED}},
        {"cancel while not activated", 0xFFFFFFFF, 0, 0, 0, {}},
        {"cancel while activated", 0xFFFFFFFF, 1, 0, 0, {CORA_EVENT_ID_DRV_HS_DEACTIVATED}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        os.events.clear();
        // Both flags start equal, as they do after an activation.
        adapter->hs_activated = c.activated_before;
        adapter->hs_configured = c.activated_before;
        std::vector<UCHAR> body(8, 0);
        // Action 1 at offset 0, conditions at offset 2.
        put16(body, 0, 1);
        put32(body, 2, c.conditions);
        std::vector<UCHAR> resp = response_transfer(0x00e5, 0, 0, body);
        resp.erase(resp.begin(), resp.begin() + 4);
        EXPECT_EQ(wlan_ret_802_11_hs_cfg(adapter->priv[0], resp.data(), nullptr), CORA_STATUS_SUCCESS);
        EXPECT_EQ(adapter->hs_configured, c.configured_after);
        EXPECT_EQ(adapter->hs_activated, c.activated_after);
        std::vector<ULONG> ids;
        for (const Event& e : os.events) ids.push_back(e.id);
        EXPECT_EQ(ids, c.events);
        // Activation stops timers and puts the hardware in standby, so each case resets both for
        // the next one.
        cora_stop_timers(adapter);
        adapter->hw_status = CORA_HW_READY;
    }
    // Activation without configuration is refused with a warning.
    adapter->hs_configured = 0;
    // An activation event with hs_configured 0 leaves hs_activated at 0.
    wlan_host_sleep_activated_event(adapter->priv[0], 1);
    EXPECT_EQ(adapter->hs_activated, 0);
    EXPECT_EQ(os.count_lines("hs_activated: HS not configured !!!"), 1u);
    // The activation timer only raises the debug dump.
    os.events.clear();
    // After 10001 ms the 10-second hs_timer has fired once. Its only output is a single debug-dump
    // event with an empty body.
    wlan_start_timer(adapter, &adapter->hs_timer, 0, 10000);
    run(10001);
    ASSERT_EQ(os.events.size(), 1u);
    EXPECT_EQ(os.events[0].id, CORA_EVENT_ID_DRV_DBG_DUMP);
    EXPECT_TRUE(os.events[0].body.empty());
}

TEST_F(PowerSaveTest, TheHostSleepCommandPlacesTheArpFilterBehindItsTlv) {
    // Twenty distinct bytes make it easy to see where the filter lands in the command.
    const UCHAR filter[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    std::memcpy(adapter->hs_arp_filter, filter, sizeof filter);
    adapter->hs_arp_filter_len = sizeof filter;
    UCHAR record[6] = {0x0f, 0, 0, 0, 0x01, 0x02};
    // The filter is appended after the 28-byte command. The words 500 and 10 follow TLV 0x01b5 at
    // offsets 20 and 24.
    const std::vector<UCHAR> with = build(0x00e5, 1, 0, record);
    ASSERT_EQ(with.size(), 28u + sizeof filter);
    EXPECT_EQ(get16(with, 16), 0x01b5);
    EXPECT_EQ(get32(with, 20), 500u);
    EXPECT_EQ(get32(with, 24), 10u);
    EXPECT_TRUE(std::equal(with.begin() + 28, with.end(), filter));
    // A cancel (all-ones conditions) carries no filter.
    UCHAR cancel[6] = {0xff, 0xff, 0xff, 0xff, 0, 0};
    EXPECT_EQ(build(0x00e5, 1, 0, cancel).size(), 28u);
    // A null record yields the 16-byte activate form, with 2 at offset 8 and 1 at offset 10.
    const std::vector<UCHAR> activate = build(0x00e5, 1, 0, nullptr);
    ASSERT_EQ(activate.size(), 16u);
    EXPECT_EQ(get16(activate, 8), 2);
    EXPECT_EQ(get16(activate, 10), 1);
    // With length 200 the filter is left out, and the command stays 28 bytes.
    adapter->hs_arp_filter_len = 200;  // a length that does not fit the filter is not sent
    EXPECT_EQ(build(0x00e5, 1, 0, record).size(), 28u);
}

}  // namespace core_pm_test
