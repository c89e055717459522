// The start-up command chain against a scripted firmware: exact commands per setting and driver mode, one answer.
#include <gtest/gtest.h>

#include "core/cora_internal.h"
#include "core_fake_os.h"

namespace core_startup_test {

using namespace core_test;

std::vector<cora_bss_attr> driver_mode_4() {
    return {row(CORA_BSS_TYPE_STA, 0), row(CORA_BSS_TYPE_UAP, 0), row(CORA_BSS_TYPE_WFD, 0), row(CORA_BSS_TYPE_WFD, 1),
            row(CORA_BSS_TYPE_WFD, 2)};
}

class StartupTest : public CoreFixture {
protected:
    FakeFirmware firmware{machine, os};

    // Starts the firmware and lets the chain run to its end.
    cora_status start() {
        cora_status ret = cora_init_fw(adapter);
        machine.advance(2000 * host::kNsPerMs);
        return ret;
    }
};

TEST_F(StartupTest, EachSettingSendsItsExactChainAndEndsWithOneSuccess) {
    struct Case {
        const char* name;
        ULONG ps_mode_setting;
        ULONG cfg_11d;
        ULONG auto_deep_sleep_mode;
        std::vector<USHORT> codes;
    };
    const Case cases[] = {
        {"power save off, 802.11d off",
         2,
         0,
         1,
         {0xa9, 0x03, 0xd9, 0xd4, 0x19, 0x75, 0xd6, 0x1e, 0x83, 0xdf, 0x28, 0xe4, 0x119, 0x19}},
        {"power save on, 802.11d on",
         1,
         1,
         1,
         {0xa9, 0x03, 0xd9, 0x16, 0xe4, 0xd4, 0x19, 0x75, 0xd6, 0x1e, 0x83, 0xdf, 0x28, 0xe4, 0x119, 0x19}},
        {"no automatic deep sleep",
         2,
         2,
         2,
         {0xa9, 0x03, 0xd9, 0xd4, 0x19, 0x75, 0xd6, 0x1e, 0x83, 0xdf, 0x28, 0x119, 0x19}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        register_core({row(CORA_BSS_TYPE_STA, 0)}, [&](cora_registration& reg) {
            reg.ps_mode_setting = c.ps_mode_setting;
            reg.cfg_11d_setting = c.cfg_11d;
            reg.auto_deep_sleep_mode = c.auto_deep_sleep_mode;
        });
        firmware.received.clear();
        os.init_complete.clear();
        EXPECT_EQ(start(), CORA_STATUS_PENDING);
        EXPECT_EQ(firmware.codes(), c.codes);
        ASSERT_EQ(os.init_complete.size(), 1u);
        EXPECT_EQ(os.init_complete[0], CORA_STATUS_SUCCESS);
        EXPECT_EQ(adapter->hw_status, CORA_HW_READY);
        EXPECT_EQ(adapter->curr_cmd, nullptr);
        EXPECT_EQ(firmware.overlapping, 0u);
        // Every command names the station in its sequence word and counts up.
        for (size_t i = 0; i < firmware.received.size(); ++i) {
            const USHORT seq = get16(firmware.received[i], 4);
            EXPECT_EQ(seq >> 8, 0x00);
            if (i > 0) {
                EXPECT_EQ(seq & 0xff, (get16(firmware.received[i - 1], 4) + 1) & 0xff);
            }
        }
        os.adapter = nullptr;
        cora_shutdown_fw(adapter);
        cora_unregister(adapter);
        adapter = nullptr;
    }
}

// With power save on, the chain sends two power-save commands (0xe4): the start-up ends after the answer to the
// second, the chain's last, and not after the first while most of the chain is still to go.
TEST_F(StartupTest, TheStartUpEndsAfterTheAnswerToItsLastCommandNotAnEarlierOneWithItsCode) {
    register_core({row(CORA_BSS_TYPE_STA, 0)}, [&](cora_registration& reg) {
        reg.ps_mode_setting = 1;
        reg.cfg_11d_setting = 0;
        reg.auto_deep_sleep_mode = 1;
    });
    std::vector<std::size_t> reported_before;  // start-up answers the OS side had when each command arrived
    const auto note = [&](std::vector<UCHAR>&, const std::vector<UCHAR>&) {
        reported_before.push_back(os.init_complete.size());
    };
    for (USHORT code : {0xa9, 0x03, 0xd9, 0x16, 0xe4, 0xd4, 0x19, 0x75, 0xd6, 0x1e, 0x83, 0xdf, 0x28, 0x119})
        firmware.script[code].fill = note;
    EXPECT_EQ(start(), CORA_STATUS_PENDING);
    EXPECT_EQ(firmware.codes(), (std::vector<USHORT>{0xa9, 0x03, 0xd9, 0xe4, 0xd4, 0x19, 0x75, 0xd6, 0x1e, 0x83,
                                                     0xdf, 0x28, 0xe4, 0x119, 0x19}));
    // Reported once the second 0xe4 (the 13th command) was answered; only the two after it follow.
    std::vector<std::size_t> expected(13, 0u);
    expected.insert(expected.end(), {1u, 1u});
    EXPECT_EQ(reported_before, expected);
    ASSERT_EQ(os.init_complete.size(), 1u);
    EXPECT_EQ(os.init_complete[0], CORA_STATUS_SUCCESS);
}

TEST_F(StartupTest, TheChainCommandsCarryTheirBytes) {
    register_core({row(CORA_BSS_TYPE_STA, 0)}, [](cora_registration& reg) { reg.cfg_11d_setting = 1; });
    ASSERT_EQ(start(), CORA_STATUS_PENDING);
    // Hardware capabilities: size 63, the interface's (still unset) address at offset 16.
    const std::vector<UCHAR>* hw = firmware.last(0x0003);
    ASSERT_NE(hw, nullptr);
    EXPECT_EQ(hw->size(), 63u);
    for (int i = 16; i < 22; ++i) EXPECT_EQ((*hw)[i], 0xff);
    // Transmit buffer size: set, 0x800.
    const std::vector<UCHAR>* tx_buf = firmware.last(0x00d9);
    ASSERT_NE(tx_buf, nullptr);
    EXPECT_EQ(get16(*tx_buf, 8), 1);
    EXPECT_EQ(get16(*tx_buf, 10), 0x800);
    // 802.11d enable through the SNMP object 9.
    const std::vector<UCHAR>* snmp = firmware.last(0x0016);
    ASSERT_NE(snmp, nullptr);
    EXPECT_EQ(get16(*snmp, 2), 16);
    EXPECT_EQ(get16(*snmp, 10), 9);
    EXPECT_EQ(get16(*snmp, 14), 1);
    EXPECT_EQ(adapter->state_11d, 1u);
    // The subscription adds event 0x0008 with the value 30: one TLV 0x0107.
    const std::vector<UCHAR>* sub = firmware.last(0x0075);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->size(), 18u);
    EXPECT_EQ(get16(*sub, 8), 2);
    EXPECT_EQ(get16(*sub, 10), 0x0008);
    EXPECT_EQ(get16(*sub, 12), 0x0107);
    EXPECT_EQ((*sub)[16], 30);
    // The register 0x2188 is read, and written back without bit 19.
    ASSERT_GE(firmware.received.size(), 2u);
    const std::vector<UCHAR>& write_back = firmware.received.back();
    EXPECT_EQ(get16(write_back, 0), 0x19);
    EXPECT_EQ(get16(write_back, 8), 1);
    EXPECT_EQ(get16(write_back, 10), 0x2188);
    EXPECT_EQ(get32(write_back, 12), 0x00000001u);
    // Automatic deep sleep with its idle time of 100.
    const std::vector<UCHAR>* ds = firmware.last(0x00e4);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(get16(*ds, 8), 0xff);
    EXPECT_EQ(get16(*ds, 10), 0x0001);
    EXPECT_EQ(get16(*ds, 12), 0x0171);
    EXPECT_EQ(get16(*ds, 16), 100);
    EXPECT_EQ(adapter->auto_deep_sleep_enabled, 1);
    // 0x0119 with both flag bits.
    const std::vector<UCHAR>* cfg = firmware.last(0x0119);
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(get32(*cfg, 10), 0x5u);
    // What the hardware capabilities told the core.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(adapter->priv[0]->curr_addr[i], firmware.mac[i]);
    EXPECT_EQ(adapter->region_code, 0x10);
    EXPECT_EQ(adapter->fw_bands, 0x1f);
    EXPECT_EQ(adapter->tx_buf_size, 0x800);
    EXPECT_EQ(adapter->region_chan_tbl[0].num_cfp, 11);
    EXPECT_EQ(adapter->universal_chan[1].num_cfp, 31);
}

TEST_F(StartupTest, DriverMode4WalksEveryInterfaceInSlotOrder) {
    register_core(driver_mode_4());
    ASSERT_EQ(start(), CORA_STATUS_PENDING);
    const std::vector<USHORT> wfd = {0xd6, 0x1e, 0x83, 0xdf, 0x28, 0x119, 0x4d};
    std::vector<USHORT> expected = {0xa9, 0x03, 0xd9, 0xd4, 0x19, 0x75, 0xd6, 0x1e, 0x83, 0xdf,
                                    0x28, 0xe4, 0x119, 0x19, 0x28, 0xb0};
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), wfd.begin(), wfd.end());
    EXPECT_EQ(firmware.codes(), expected);
    ASSERT_EQ(os.init_complete.size(), 1u);
    EXPECT_EQ(os.init_complete[0], CORA_STATUS_SUCCESS);
    EXPECT_EQ(firmware.overlapping, 0u);
    // Each command went out for its interface; the answers set the addresses of the later interfaces.
    const std::vector<UCHAR>* sys = firmware.last(0xb0);
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(get16(*sys, 4) >> 8, 0x10);  // micro-AP, bss 0
    EXPECT_EQ(sys->size(), 20u);
    EXPECT_EQ(get16(*sys, 10), 0x012b);
    EXPECT_EQ(adapter->priv[1]->curr_addr[5], firmware.mac[5] + 2);
    for (int i = 2; i < 5; ++i) EXPECT_EQ(adapter->priv[i]->curr_addr[5], firmware.mac[5] + 1);
    const std::vector<UCHAR>* mac_control = nullptr;
    for (const auto& c : firmware.received)
        if (get16(c, 0) == 0x28 && (get16(c, 4) >> 8) == 0x10) mac_control = &c;
    ASSERT_NE(mac_control, nullptr);
    EXPECT_EQ(get16(*mac_control, 8), 0x1011);
}

TEST_F(StartupTest, AMicroApAloneSendsTheShortChain) {
    register_core({row(CORA_BSS_TYPE_UAP, 0)});
    ASSERT_EQ(start(), CORA_STATUS_PENDING);
    EXPECT_EQ(firmware.codes(), (std::vector<USHORT>{0xa9, 0x03, 0xd9, 0x28, 0xb0}));
    ASSERT_EQ(os.init_complete.size(), 1u);
    EXPECT_EQ(os.init_complete[0], CORA_STATUS_SUCCESS);
}

TEST_F(StartupTest, AFailedOrSilentStartUpCommandEndsTheStartUpWithOneFailure) {
    struct Case {
        const char* name;
        FakeFirmware::Answer answer;
        bool read_posted;
    };
    const Case cases[] = {
        {"error result", FakeFirmware::Answer{USHORT{1}}, true},
        {"answer too short", FakeFirmware::Answer{std::nullopt, false,
                                                  [](std::vector<UCHAR>& r, const std::vector<UCHAR>&) { r.resize(40); put16(r, 2, 40); }},
         true},
        {"no answer, read still posted", FakeFirmware::Answer{std::nullopt, true, {}}, true},
        {"no answer, no read posted", FakeFirmware::Answer{std::nullopt, true, {}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        register_core();
        firmware.script[0x0003] = c.answer;
        os.cmd_read_posted = c.read_posted;
        os.init_complete.clear();
        os.events.clear();
        cora_init_fw(adapter);
        machine.advance(11000 * host::kNsPerMs);
        ASSERT_EQ(os.init_complete.size(), 1u);
        EXPECT_EQ(os.init_complete[0], CORA_STATUS_FAILURE);
        if (c.answer.silent) {
            ASSERT_FALSE(os.events.empty());
            EXPECT_EQ(os.events.back().id, CORA_EVENT_ID_DRV_DBG_DUMP);
            ASSERT_EQ(os.events.back().body.size(), 1u);
            EXPECT_EQ(os.events.back().body[0], c.read_posted ? 1 : 0);
            // The OS side's time-out work drops what is still current; the start-up is not reported twice.
            handle_cancel_cmd(adapter);
            EXPECT_EQ(adapter->curr_cmd, nullptr);
            machine.advance(20 * host::kNsPerMs);
            EXPECT_EQ(os.init_complete.size(), 1u);
        }
        firmware.script.clear();
        os.adapter = nullptr;
        cora_shutdown_fw(adapter);
        cora_unregister(adapter);
        adapter = nullptr;
        machine.advance(20 * host::kNsPerMs);
    }
}

}  // namespace core_startup_test
