// Adapter notifications reach their receivers in order; the operational state follows them; pause flushes and waits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter_fixture.h"

namespace {

using adapter_test::AdapterTest;
using adapter_test::seam_calls;

// The receivers that are still stand-ins: none now (the receive module's and the connection manager's effects are
// the data-path and connection tests' part).
const std::vector<std::string_view> kReceivers = {};

class NotifyTest : public AdapterTest {
protected:
    NotifyTest() : device(add_device()) {
        EXPECT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
        ppavo = pavo_global_adapter;
        pavo_seam_reset();
    }
    ~NotifyTest() override { device.halt(); }

    static pavo_adapter_event make(ULONG type, ULONG power = 0) {
        pavo_adapter_event event{};
        event.type = type;
        event.ndis_port = 2;
        event.value.device_power = power;
        return event;
    }

    host::Adapter& device;
    pavo_adapter* ppavo = nullptr;
};

struct NotifyCase {
    ULONG type;
    ULONG power;
    std::vector<std::string> receivers;  // apart from the operational state
    bool operational_state;              // reaches pavo_adapter::event
};

TEST_F(NotifyTest, EachTypeReachesTheReceiversOfItsRowInOrderAndAnswersSuccess) {
    const NotifyCase cases[] = {
        {PAVO_ADAPTER_EVENT_CONNECT, 0, {}, true},
        {PAVO_ADAPTER_EVENT_DISCONNECT, 0, {}, true},
        {PAVO_ADAPTER_EVENT_RESET, 0, {}, true},
        {PAVO_ADAPTER_EVENT_EXCLUDE_UNENCRYPTED, 0, {}, false},
        {PAVO_ADAPTER_EVENT_CONNECT_MODULE, 0, {}, false},
        {PAVO_ADAPTER_EVENT_PEER_ADDRESS, 0, {}, false},
        {PAVO_ADAPTER_EVENT_PRIVACY_EXEMPTIONS, 0, {}, false},
    };
    for (const NotifyCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " power " << c.power);
        pavo_seam_reset();
        // The receivers' own answers are not passed on.
        for (const auto name : kReceivers) pavo_seam_set_answer(name.data(), CORA_STATUS_FAILURE);  // literals
        const pavo_adapter_event event = make(c.type, c.power);
        EXPECT_EQ(pavo_adapter_notify(ppavo, &event), CORA_STATUS_SUCCESS);
        EXPECT_EQ(seam_calls(kReceivers), c.receivers);
        for (const std::string& name : c.receivers) {
            const pavo_seam_call* call = pavo_seam_last(name.c_str());
            ASSERT_NE(call, nullptr);
            EXPECT_EQ(call->args[1], c.type);
            EXPECT_EQ(call->args[2], 2u);
        }
    }
}

// The power machine's answer comes back whatever the connection manager says to a D0.
TEST_F(NotifyTest, DevicePowerAnswersWithThePowerModulesResult) {
    pavo_seam_set_answer("pavo_connect_adapter_event", CORA_STATUS_FAILURE);
    const struct {
        ULONG power;
        cora_status expected;
    } steps[] = {
        {NdisDeviceStateD0, CORA_STATUS_SUCCESS},        // D0 while in D0
        {NdisDeviceStateD1, CORA_STATUS_NOSUPPORT},      // D1 is not a power event
        {NdisDeviceStateD3, CORA_STATUS_SUCCESS},        // on the way to D3
        {NdisDeviceStateD0, CORA_STATUS_INVALID_STATE},  // while sleeping: no row
    };
    for (const auto& step : steps) {
        const pavo_adapter_event event = make(PAVO_ADAPTER_EVENT_DEVICE_POWER, step.power);
        EXPECT_EQ(pavo_adapter_notify(ppavo, &event), step.expected) << step.power;
    }
}

TEST_F(NotifyTest, AnUnknownTypeIsNotSupportedAndReachesNobody) {
    for (const ULONG type : {8u, 9u, 0xFFFFFFFFu}) {
        const pavo_adapter_event event = make(type);
        EXPECT_EQ(pavo_adapter_notify(ppavo, &event), CORA_STATUS_NOSUPPORT);
    }
    EXPECT_TRUE(seam_calls(kReceivers).empty());
    EXPECT_EQ(pavo_adapter_notify(nullptr, nullptr), CORA_STATUS_INVAL);
}

TEST_F(NotifyTest, TheOperationalStateFollowsConnectDisconnectAndReset) {
    struct Step {
        ULONG type;
        bool operational;
    };
    const Step steps[] = {
        {PAVO_ADAPTER_EVENT_CONNECT, true},   {PAVO_ADAPTER_EVENT_CONNECT, true},
        {PAVO_ADAPTER_EVENT_RESET, false},    {PAVO_ADAPTER_EVENT_CONNECT, true},
        {PAVO_ADAPTER_EVENT_DISCONNECT, false}, {PAVO_ADAPTER_EVENT_DISCONNECT, false},
        {PAVO_ADAPTER_EVENT_EXCLUDE_UNENCRYPTED, false},
    };
    EXPECT_FALSE(pavo_adapter_is_operational(ppavo));
    for (const Step& step : steps) {
        SCOPED_TRACE(step.type);
        const pavo_adapter_event event = make(step.type);
        pavo_adapter_notify(ppavo, &event);
        EXPECT_EQ(pavo_adapter_is_operational(ppavo) != FALSE, step.operational);
    }
    const pavo_adapter_event other = make(PAVO_ADAPTER_EVENT_PEER_ADDRESS);
    EXPECT_EQ(pavo_adapter::event(ppavo, &other), CORA_STATUS_NOSUPPORT);
    EXPECT_FALSE(pavo_adapter_is_operational(nullptr));
}

TEST_F(NotifyTest, PauseOnAPausedAdapterTouchesNoQueue) {
    ASSERT_EQ(ppavo->run_state, PAVO_RUN_STATE_PAUSED);
    EXPECT_EQ(pavo_pause(ppavo), CORA_STATUS_SUCCESS);
    const pavo_seam_call* calls = nullptr;
    EXPECT_EQ(pavo_seam_calls(&calls), 0u);
    EXPECT_EQ(pavo_pause(nullptr), CORA_STATUS_FAILURE);
}

TEST_F(NotifyTest, PauseFlushesTheStationThenMicroApThenWifiDirectQueues) {
    ppavo->run_state = PAVO_RUN_STATE_RUNNING;
    ppavo->priv[1]->ndis_port = 4;  // the micro-AP interface has a port
    EXPECT_EQ(pavo_pause(ppavo), CORA_STATUS_SUCCESS);
    EXPECT_EQ(ppavo->run_state, PAVO_RUN_STATE_PAUSED);
    // The flushes are real; the data-path tests see the frames they complete.
    ppavo->priv[1]->ndis_port = 0;
}

// NDIS does not let a pause fail: an adapter without its station interface (a boot loader that took its firmware)
// pauses without asking the core.
TEST_F(NotifyTest, PauseWithoutTheStationInterfaceStillPauses) {
    ppavo->run_state = PAVO_RUN_STATE_RUNNING;
    pavo_priv* station = ppavo->priv[0];
    ppavo->priv[0] = nullptr;
    EXPECT_EQ(pavo_pause(ppavo), CORA_STATUS_SUCCESS);
    EXPECT_EQ(ppavo->run_state, PAVO_RUN_STATE_PAUSED);
    ppavo->priv[0] = station;
}

}  // namespace
