// Core registration and teardown, the records it builds, its settings, timers, priority table and entry checks.
#include <gtest/gtest.h>

#include "core/cora_internal.h"
#include "core_fake_os.h"

namespace core_register_test {

using namespace core_test;

// Five rows: one station, one micro-AP and three Wi-Fi Direct rows numbered 0 to 2. Other tests
// reuse this as a many-interface registration.
std::vector<cora_bss_attr> driver_mode_4() {
    return {row(CORA_BSS_TYPE_STA, 0), row(CORA_BSS_TYPE_UAP, 0), row(CORA_BSS_TYPE_WFD, 0), row(CORA_BSS_TYPE_WFD, 1),
            row(CORA_BSS_TYPE_WFD, 2)};
}

std::vector<cora_bss_attr> sixteen_rows() {
    std::vector<cora_bss_attr> rows;
    // Fills every slot up to CORA_MAX_BSS_NUM, with type i % 3, number i, frame type i % 3 and
    // priority i % 4. Each field therefore varies independently of the slot index.
    for (ULONG i = 0; i < CORA_MAX_BSS_NUM; ++i) rows.push_back(row(i % 3, i, i % 3, i % 4));
    return rows;
}

using RegisterTest = CoreFixture;

// Each case registers, checks each slot against its row, then unregisters and demands that the
// ledger shows no live allocation.
TEST_F(RegisterTest, BuildsOneInterfacePerActiveRowWithItsRoleAndUnregisterFreesAll) {
    struct Case {
        const char* name;
        std::vector<cora_bss_attr> rows;
    };
    const Case cases[] = {{"one station", {row(CORA_BSS_TYPE_STA, 0)}}, {"driver mode 4", driver_mode_4()},
                          {"sixteen", sixteen_rows()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        register_core(c.rows);
        ASSERT_EQ(adapter->interface_count, c.rows.size());
        for (ULONG i = 0; i < c.rows.size(); ++i) {
            const cora_private* priv = adapter->priv[i];
            ASSERT_NE(priv, nullptr);
            EXPECT_EQ(priv->adapter, adapter);
            EXPECT_EQ(priv->bss_index, i);
            EXPECT_EQ(priv->bss_type, c.rows[i].bss_type);
            EXPECT_EQ(priv->bss_num, c.rows[i].bss_num);
            EXPECT_EQ(priv->frame_type, c.rows[i].frame_type);
            EXPECT_EQ(priv->bss_priority, c.rows[i].bss_priority);
            EXPECT_EQ(priv->data_endpoint, CORA_USB_EP_DATA);
            // Only micro-AP rows get role 1. The private record and its ops must agree.
            const ULONG role = c.rows[i].bss_type == CORA_BSS_TYPE_UAP ? 1 : 0;
            EXPECT_EQ(priv->bss_role, role);
            EXPECT_EQ(priv->ops.bss_role, role);
            EXPECT_NE(priv->wmm_lock, nullptr);
            // The transmit queue shares the interface's WMM lock rather than owning one.
            EXPECT_EQ(priv->tx_pkt_queued.lock, priv->wmm_lock);
            EXPECT_EQ(priv->highest_queued_prio.value, 7);
        }
        // Slots past the row count stay null.
        for (ULONG i = c.rows.size(); i < CORA_MAX_BSS_NUM; ++i) EXPECT_EQ(adapter->priv[i], nullptr);
        // Registration creates six OS timers whatever the number of rows.
        EXPECT_EQ(os.timers.size(), 6u);
        EXPECT_EQ(os.asserts, 0u);
        // Both the fake OS's and the fixture's handle are cleared, so nothing after unregistering
        // reaches the freed adapter.
        os.adapter = nullptr;
        EXPECT_EQ(cora_unregister(adapter), CORA_STATUS_SUCCESS);
        adapter = nullptr;
        EXPECT_EQ(machine.ledger().count(), 0u) << machine.ledger().describe_live();
    }
}

// Each required callback, when cleared, raises exactly one assert and one "ASSERT: cora_register:"
// line, yet registration still completes.
TEST_F(RegisterTest, ReportsEachMissingSlotTheOsSideMustFillAndStillRegisters) {
    struct Case {
        const char* name;
        void (*clear)(cora_callbacks&);
    };
    const Case cases[] = {
        {"init complete", [](cora_callbacks& cb) { cb.os_init_fw_complete = nullptr; }},
        {"ioctl complete", [](cora_callbacks& cb) { cb.os_ioctl_complete = nullptr; }},
        {"async write", [](cora_callbacks& cb) { cb.os_write_data_async = nullptr; }},
        {"ulong add", [](cora_callbacks& cb) { cb.os_ulong_add = nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        os.asserts = 0;
        os.lines.clear();
        // The lambda captures c by reference, which is safe because register_core runs it before
        // the loop moves on.
        register_core({row(CORA_BSS_TYPE_STA, 0)}, [&](cora_registration& reg) { c.clear(reg.callbacks); });
        EXPECT_EQ(os.asserts, 1u);
        EXPECT_EQ(os.count_lines("ASSERT: cora_register:"), 1u);
        os.adapter = nullptr;
        cora_unregister(adapter);
        adapter = nullptr;
    }
    // Optional slots are not reported.
    os.asserts = 0;
    // Clearing these three optional callbacks raises no assert.
    register_core({row(CORA_BSS_TYPE_STA, 0)}, [](cora_registration& reg) {
        reg.callbacks.os_recv_flush = nullptr;
        reg.callbacks.os_main_process_kick = nullptr;
        reg.callbacks.os_get_cmd_urb_pending = nullptr;
    });
    EXPECT_EQ(os.asserts, 0u);
}

// The OS side's print filter only spares calls: a message whose level the OS side's mask holds while its output is
// on still reaches the slot, read as the mask stands at that message; a registration clears the filter.
TEST_F(RegisterTest, ThePrintFilterPassesWhatTheOsSideWouldWriteAndARegistrationClearsIt) {
    // With mask 0 the entry line still appears, so the registration cleared the filter before it
    // printed.
    ULONG levels = 0;
    ULONG enabled = 1;
    cora_set_print_filter(&levels, &enabled);
    os.lines.clear();
    register_core({row(CORA_BSS_TYPE_STA, 0)});
    EXPECT_EQ(os.count_lines("Enter: cora_register"), 1u);

    // Installed again because the registration cleared it. The loop then only changes levels and
    // enabled, which are read at each message.
    cora_set_print_filter(&levels, &enabled);
    struct Case {
        ULONG levels;
        ULONG enabled;
        ULONG level;
        bool reaches;
    };
    // Cases in order: the level in the mask passes; another bit is blocked; output off blocks; an
    // all-ones mask passes; a zero mask blocks; a dump of an enabled level passes; the dump bit
    // alone is blocked.
    const Case cases[] = {
        {0x00000004, 1, 0x00000004, true},   {0x00000004, 1, 0x00000008, false},
        {0x00000004, 0, 0x00000004, false},  {0xFFFFFFFF, 1, 0x40000000, true},
        {0x00000000, 1, 0x00000004, false},  {0x00000004, 1, 0x80000004, true},  // a dump of an enabled level
        {0x80000000, 1, 0x80000008, false},  // the dump bit alone enables nothing
    };
    for (const Case& c : cases) {
        levels = c.levels;
        enabled = c.enabled;
        os.lines.clear();
        os.dumps.clear();
        const UCHAR bytes[2] = {1, 2};
        // Dump levels go through DBG_HEXDUMP with the dump bit removed from the level given. The
        // check adds lines and dumps, so either path counts.
        if ((c.level & CORA_PRINT_HEXDUMP) != 0) {
            DBG_HEXDUMP(c.level & ~CORA_PRINT_HEXDUMP, "label", bytes, 2);
        } else {
            PRINTM(c.level, "filtered %u\n", 7u);
        }
        EXPECT_EQ(os.lines.size() + os.dumps.size(), c.reaches ? 1u : 0u)
            << std::hex << c.levels << " " << c.enabled << " " << c.level;
    }
    // The filter takes no adapter, so it is cleared here to keep it out of later tests.
    cora_set_print_filter(nullptr, nullptr);
}

// Without os_malloc, a null registration or a null out pointer, registration fails. Out stays null
// and nothing is left allocated.
TEST_F(RegisterTest, RefusesWithoutTheSlotsItBuildsItsRecordWith) {
    cora_registration reg = os.registration();
    reg.callbacks.os_malloc = nullptr;
    cora_adapter* out = nullptr;
    EXPECT_EQ(cora_register(&reg, &out), CORA_STATUS_FAILURE);
    EXPECT_EQ(out, nullptr);
    EXPECT_GE(os.asserts, 1u);
    EXPECT_EQ(cora_register(nullptr, &out), CORA_STATUS_FAILURE);
    reg = os.registration();
    EXPECT_EQ(cora_register(&reg, nullptr), CORA_STATUS_FAILURE);
    EXPECT_EQ(machine.ledger().count(), 0u);
}

TEST_F(RegisterTest, EveryFailedAllocationOrTimerRollsBackCompletely) {
    // Count the allocations of one registration, then fail each in turn.
    ULONG allocations = 0;
    {
        // The fault counter's growth over one driver-mode-4 registration gives the number of
        // allocations to fail in turn.
        const std::uint64_t before = machine.faults().allocations_seen();
        register_core(driver_mode_4());
        allocations = static_cast<ULONG>(machine.faults().allocations_seen() - before);
        os.adapter = nullptr;
        cora_unregister(adapter);
        adapter = nullptr;
    }
    ASSERT_GT(allocations, 20u);
    // Failing the nth allocation for each n must give a failure, a null out and an empty ledger
    // each time.
    for (ULONG n = 1; n <= allocations; ++n) {
        SCOPED_TRACE(n);
        machine.faults().fail_nth_allocation(n);
        cora_registration reg = os.registration(driver_mode_4());
        cora_adapter* out = nullptr;
        EXPECT_EQ(cora_register(&reg, &out), CORA_STATUS_FAILURE);
        EXPECT_EQ(out, nullptr);
        machine.faults().clear();
        EXPECT_EQ(machine.ledger().count(), 0u) << machine.ledger().describe_live();
    }
    os.fail_timer_create = true;
    cora_registration reg = os.registration();
    cora_adapter* out = nullptr;
    EXPECT_EQ(cora_register(&reg, &out), CORA_STATUS_FAILURE);
    // os.lines is never cleared here. The loop logs allocations - 1 lines, because failing the
    // first allocation logs none, and the timer failure adds one, for a total of allocations.
    EXPECT_EQ(os.count_lines("Leave cora_register with error"), allocations);  // all but the record itself
    EXPECT_EQ(machine.ledger().count(), 0u) << machine.ledger().describe_live();
    os.fail_timer_create = false;
    // A clean registration must still succeed after all the injected failures.
    register_core();  // the next registration works
}

TEST_F(RegisterTest, SettingsAreCopiedAsTheRecordSays) {
    struct Case {
        ULONG max_tx_buf;
        USHORT expected_max;
        USHORT ps_param_mode;
        USHORT expected_ps_param;
        ULONG cfg_11d;
        ULONG expected_11d;
        ULONG ps_setting;
        USHORT expected_ps_mode;
        ULONG asserts;
    };
    // Observed mappings: a max of 0x1800 becomes 0x800 while 0x800, 0x1000 and 0x2000 are kept;
    // ps_param_mode 0 becomes 1; cfg_11d 2 gives 0 and 7 gives 1; a ps setting of 2 gives mode 0.
    // Only the last row raises an assert.
    const Case cases[] = {
        {0x1800, 0x800, 0, 1, 0, 0, 2, 0, 0},  {0x1000, 0x1000, 3, 3, 2, 0, 1, 1, 0},
        {0x2000, 0x2000, 1, 1, 1, 1, 0, 1, 0}, {0x800, 0x800, 4, 4, 7, 1, 2, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max_tx_buf);
        os.asserts = 0;
        register_core({row(CORA_BSS_TYPE_STA, 0)}, [&](cora_registration& reg) {
            reg.max_tx_buf_setting = c.max_tx_buf;
            reg.ps_param_mode = c.ps_param_mode;
            reg.cfg_11d_setting = c.cfg_11d;
            reg.ps_mode_setting = c.ps_setting;
            reg.tx_bf_cap_setting = 0xFFFFFFFF;
            reg.init_cmd_mode = 1;
        });
        EXPECT_EQ(os.asserts, c.asserts);
        EXPECT_EQ(cora_init_fw(adapter), CORA_STATUS_SUCCESS);
        EXPECT_EQ(adapter->max_tx_buf_size, c.expected_max);
        // tx_buf_size starts at 0x800 whatever the maximum is.
        EXPECT_EQ(adapter->tx_buf_size, 0x800);
        EXPECT_EQ(adapter->ps_param_mode, c.expected_ps_param);
        EXPECT_EQ(adapter->enable_11d, c.expected_11d);
        EXPECT_EQ(adapter->ps_mode, c.expected_ps_mode);
        EXPECT_EQ(adapter->priv[0]->tx_bf_cap, 0xFFFFFFFFu);
        os.adapter = nullptr;
        cora_unregister(adapter);
        adapter = nullptr;
    }
}

TEST_F(RegisterTest, InitialisationSetsTheInterfaceDefaults) {
    register_core({row(CORA_BSS_TYPE_STA, 0, 0), row(CORA_BSS_TYPE_UAP, 0, 1), row(CORA_BSS_TYPE_WFD, 0, 2)},
                  [](cora_registration& reg) { reg.init_cmd_mode = 1; });
    ASSERT_EQ(cora_init_fw(adapter), CORA_STATUS_SUCCESS);
    // Default packet filters by role: station 0x0011, micro-AP 0x0001, Wi-Fi Direct 0x1011.
    const USHORT filters[] = {0x0011, 0x0001, 0x1011};
    for (ULONG i = 0; i < 3; ++i) {
        const cora_private* priv = adapter->priv[i];
        EXPECT_EQ(priv->curr_pkt_filter, filters[i]);
        for (UCHAR b : priv->curr_addr) EXPECT_EQ(b, 0xff);
        EXPECT_EQ(priv->role.auth_mode, 0xffu);
        EXPECT_EQ(priv->role.wep_status, 1u);
        EXPECT_EQ(priv->role.adhoc_channel, 6);
        EXPECT_EQ(priv->role.adhoc_beacon_period, 100);
        EXPECT_EQ(priv->role.rssi_avg_factor_1, 8);
        EXPECT_EQ(priv->role.wmm_enabled, 1);
    }
    // The sleep confirm is prepared once: type word, PS_MODE_ENH, size 12, action 5, a response wanted.
    const UCHAR* cfm = adapter->sleep_cfm_buf->data + adapter->sleep_cfm_buf->data_offset;
    const std::vector<UCHAR> bytes(cfm, cfm + adapter->sleep_cfm_buf->data_len);
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(get32(bytes, 0), 0xF00DFACEu);
    EXPECT_EQ(get16(bytes, 4), 0x00e4);
    EXPECT_EQ(get16(bytes, 6), 12);
    EXPECT_EQ(get16(bytes, 12), 5);
    EXPECT_EQ(get16(bytes, 14), 1);
}

TEST_F(RegisterTest, StartWithoutCommandsOrWithoutInterfacesEndsAtOnce) {
    // With no rows, or with init_cmd_mode 1, initialisation reports READY at once. In the
    // following millisecond nothing is written and no init-complete callback comes.
    for (bool without_interfaces : {false, true}) {
        SCOPED_TRACE(without_interfaces);
        if (without_interfaces) register_core({});
        else register_core({row(CORA_BSS_TYPE_STA, 0)}, [](cora_registration& reg) { reg.init_cmd_mode = 1; });
        EXPECT_EQ(cora_init_fw(adapter), CORA_STATUS_SUCCESS);
        EXPECT_EQ(adapter->hw_status, CORA_HW_READY);
        machine.advance(host::kNsPerMs);
        EXPECT_TRUE(os.writes.empty());
        EXPECT_TRUE(os.init_complete.empty());
        os.adapter = nullptr;
        cora_unregister(adapter);
        adapter = nullptr;
    }
}

TEST_F(RegisterTest, PriorityRowsKeepTheirFirstNodeAndResetToTheHeadOnDelete) {
    // Both interfaces share priority row 3, so it holds two nodes.
    register_core({row(CORA_BSS_TYPE_STA, 0, 2, 3), row(CORA_BSS_TYPE_UAP, 0, 2, 3)},
                  [](cora_registration& reg) { reg.init_cmd_mode = 1; });
    ASSERT_EQ(cora_init_fw(adapter), CORA_STATUS_SUCCESS);
    cora_bss_prio_row& prio = adapter->bss_prio_tbl[3];
    ASSERT_NE(prio.current, nullptr);
    // After initialisation, current points at the first node, which belongs to priv[0].
    EXPECT_EQ(cora_container<cora_bss_prio_node>(prio.current)->priv, adapter->priv[0]);
    EXPECT_EQ(prio.head.link.next, prio.current);
    // Deleting priv[1]'s node resets current to the head link, and priv[0]'s node remains first.
    wlan_delete_bsspriotbl(adapter->priv[1]);
    EXPECT_EQ(prio.current, &prio.head.link);
    ASSERT_NE(prio.head.link.next, &prio.head.link);
    EXPECT_EQ(cora_container<cora_bss_prio_node>(prio.head.link.next)->priv, adapter->priv[0]);
    // A row beyond the interface count is usable too.
    EXPECT_EQ(adapter->bss_prio_tbl[15].current, nullptr);
}

TEST_F(RegisterTest, TimersArmAndDisarmAsTheStartAndStopRulesSay) {
    register_core(driver_mode_4(), [](cora_registration& reg) { reg.init_cmd_mode = 1; });
    ASSERT_EQ(cora_init_fw(adapter), CORA_STATUS_SUCCESS);
    auto fake = [](cora_timer& t) { return static_cast<FakeTimer*>(t.handle); };
    // The interface with bss_num 2 starts the Wi-Fi Direct age-out timer.
    EXPECT_TRUE(adapter->wfd_ageout_timer.armed);
    // The Wi-Fi Direct row with bss_num 2 arms a periodic 6000 ms age-out timer during
    // initialisation.
    EXPECT_EQ(fake(adapter->wfd_ageout_timer)->last_periodic, 1);
    EXPECT_EQ(fake(adapter->wfd_ageout_timer)->last_ms, 6000u);
    cora_start_timers(adapter);
    EXPECT_TRUE(adapter->cmd_timer.armed);
    EXPECT_EQ(fake(adapter->cmd_timer)->last_ms, 60000u);
    // The host heartbeat timer stays unarmed.
    EXPECT_FALSE(adapter->host_hb_timer.armed);  // period 0: switched off
    wlan_start_timer(adapter, &adapter->scan_timer, 0, 300);
    wlan_start_timer(adapter, &adapter->hs_timer, 0, 10000);
    // cora_stop_timers disarms the command, age-out and host-sleep timers, but leaves the scan
    // timer armed and scheduled.
    cora_stop_timers(adapter);
    EXPECT_FALSE(adapter->cmd_timer.armed);
    EXPECT_FALSE(adapter->wfd_ageout_timer.armed);
    EXPECT_FALSE(adapter->hs_timer.armed);
    EXPECT_TRUE(adapter->scan_timer.armed);
    EXPECT_TRUE(fake(adapter->scan_timer)->scheduled);
    // The 60-second command timer with nothing in flight only reports it.
    cora_start_timers(adapter);
    // When the command timer fires with no command in flight, it logs "CurCmd Empty" and is not
    // re-armed.
    machine.advance(60001 * host::kNsPerMs);
    EXPECT_EQ(os.count_lines("CurCmd Empty"), 1u);
    EXPECT_FALSE(adapter->cmd_timer.armed);
}

TEST_F(RegisterTest, ShutdownDrainsTheReceiveQueueAndCompletesOnce) {
    register_core({row(CORA_BSS_TYPE_STA, 0)}, [](cora_registration& reg) { reg.init_cmd_mode = 1; });
    ASSERT_EQ(cora_init_fw(adapter), CORA_STATUS_SUCCESS);
    std::vector<UCHAR> data(64, 0x11);
    cora_buffer* queued = os.transfer(data);
    // The queued data transfer must come back through the return callback on the data endpoint
    // with a failure status.
    ASSERT_EQ(cora_recv(adapter, queued, CORA_USB_EP_DATA), CORA_STATUS_PENDING);
    EXPECT_EQ(cora_shutdown_fw(adapter), CORA_STATUS_SUCCESS);
    ASSERT_EQ(os.shutdown_complete.size(), 1u);
    EXPECT_EQ(adapter->hw_status, CORA_HW_SHUT_DOWN);
    ASSERT_EQ(os.returned.size(), 1u);
    EXPECT_EQ(os.returned[0].buffer, queued);
    EXPECT_EQ(os.returned[0].port, CORA_USB_EP_DATA);
    EXPECT_EQ(os.returned[0].status, CORA_STATUS_FAILURE);
    // A second shutdown succeeds without a second completion.
    EXPECT_EQ(cora_shutdown_fw(adapter), CORA_STATUS_SUCCESS);
    EXPECT_EQ(os.shutdown_complete.size(), 1u);
    // No pass runs any more.
    EXPECT_EQ(cora_main_process(adapter), CORA_STATUS_SUCCESS);
}

TEST_F(RegisterTest, ShutdownDuringAPassIsCarriedOutWhenThePassEnds) {
    register_core({row(CORA_BSS_TYPE_STA, 0)}, [](cora_registration& reg) { reg.init_cmd_mode = 1; });
    ASSERT_EQ(cora_init_fw(adapter), CORA_STATUS_SUCCESS);
    // A data transfer reaches the station role, which gives it back; the flush then asks for the shutdown.
    cora_status during = CORA_STATUS_FAILURE;
    // The flush hook runs inside the pass. A shutdown asked for there returns PENDING, and
    // completion waits until the outer pass ends.
    os.on_flush = [&] {
        during = cora_shutdown_fw(adapter);
        EXPECT_TRUE(os.shutdown_complete.empty());
        // A second pass started now returns at once but runs the shutdown check.
        EXPECT_EQ(cora_main_process(adapter), CORA_STATUS_SUCCESS);
        EXPECT_TRUE(os.shutdown_complete.empty());
    };
    std::vector<UCHAR> packet(64, 0);
    put16(packet, 2, 20);
    put16(packet, 4, 20);
    // The packet is accepted as pending, and run_until_idle then runs the pass that calls the
    // flush hook.
    ASSERT_EQ(os.deliver(packet, CORA_USB_EP_DATA), CORA_STATUS_PENDING);
    machine.run_until_idle();
    EXPECT_EQ(during, CORA_STATUS_PENDING);
    EXPECT_EQ(os.shutdown_complete.size(), 1u);
    EXPECT_EQ(adapter->hw_status, CORA_HW_SHUT_DOWN);
}

TEST_F(RegisterTest, EntryPointsRefuseWhatTheyCannotUse) {
    register_core({row(CORA_BSS_TYPE_STA, 0)}, [](cora_registration& reg) { reg.init_cmd_mode = 1; });
    ASSERT_EQ(cora_init_fw(adapter), CORA_STATUS_SUCCESS);

    // A null request fails and logs before any other check.
    EXPECT_EQ(cora_ioctl(adapter, nullptr), CORA_STATUS_FAILURE);
    EXPECT_EQ(os.count_lines("CORA IOCTL information buffer is NULL"), 1u);
    ULONG payload[8] = {0x100FF};  // no such scan request
    // bss_index 5 names no interface and gives a bad-request error. With index 0, sub-request
    // 0x100FF gives an unknown-request error, and neither calls the completion callback.
    cora_ioctl_req request{0, 5, 0x10000, CORA_ACT_SET, reinterpret_cast<UCHAR*>(payload), sizeof payload, 0, 0, nullptr};
    EXPECT_EQ(cora_ioctl(adapter, &request), CORA_STATUS_FAILURE);
    EXPECT_EQ(request.status_word, CORA_ERROR_BAD_REQUEST);
    request.bss_index = 0;
    request.status_word = 0;
    EXPECT_EQ(cora_ioctl(adapter, &request), CORA_STATUS_FAILURE);
    EXPECT_EQ(request.status_word, CORA_ERROR_UNKNOWN_REQUEST);
    EXPECT_TRUE(os.completions.empty());

    // A frame for an interface that does not exist stays the caller's.
    cora_buffer* frame = os.new_os_buffer(60);
    // An out-of-range interface index refuses the frame and sets its error word, leaving the
    // buffer with the caller.
    frame->bss_index = 3;
    EXPECT_EQ(cora_send_packet(adapter, frame), CORA_STATUS_FAILURE);
    EXPECT_EQ(frame->error_word, CORA_ERROR_PACKET_REFUSED);
    // A frame for the station goes on (and, with no transmit queue yet, comes back failed through slot 3).
    frame->bss_index = 0;
    EXPECT_EQ(cora_send_packet(adapter, frame), CORA_STATUS_PENDING);
    EXPECT_EQ(frame->flags, CORA_BUF_FLAG_OS_TX);
    ASSERT_EQ(os.sent.size(), 1u);
    EXPECT_EQ(os.sent[0].buffer, frame);
    EXPECT_EQ(os.sent[0].status, CORA_STATUS_FAILURE);
    // The frame has come back through the send callback, so the test frees it itself.
    FakeOs::free_os_buffer(frame);

    // A returned receive buffer goes straight back through slot 5.
    cora_buffer* rx = os.new_os_buffer(32);
    // The returned receive buffer is handed back at once on the data endpoint.
    EXPECT_EQ(cora_recv_packet_complete(adapter, rx, CORA_STATUS_SUCCESS), CORA_STATUS_SUCCESS);
    ASSERT_EQ(os.returned.size(), 1u);
    EXPECT_EQ(os.returned[0].port, CORA_USB_EP_DATA);

    ULONG size = 0;
    // The first argument is not dereferenced here, and the size reported is sizeof(cora_adapter).
    EXPECT_EQ(cora_get_adapter_size(reinterpret_cast<void*>(0x1234), &size), CORA_STATUS_SUCCESS);
    EXPECT_EQ(size, sizeof(cora_adapter));
    // Both a null adapter and a freshly initialised one report 0.
    EXPECT_EQ(cora_is_cmd_downloaded(nullptr), 0);
    EXPECT_EQ(cora_is_cmd_downloaded(adapter), 0);
    EXPECT_EQ(cora_report_fw_running(adapter), CORA_STATUS_SUCCESS);
    EXPECT_EQ(os.count_lines("WLAN FW already running!"), 1u);
}

}  // namespace core_register_test
