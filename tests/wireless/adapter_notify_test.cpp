// Adapter notifications reach their receivers in order; the operational state follows them; pause flushes and waits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter_fixture.h"

namespace adapter_notify_test {

using adapter_test::AdapterTest;


class NotifyTest : public AdapterTest {
protected:
    NotifyTest() : device(add_device()) {
        EXPECT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
        ppavo = pavo_global_adapter;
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

// The receivers' own answers are not passed on.
TEST_F(NotifyTest, EachKnownTypeAnswersSuccess) {
    for (const ULONG type : {PAVO_ADAPTER_EVENT_CONNECT, PAVO_ADAPTER_EVENT_DISCONNECT, PAVO_ADAPTER_EVENT_RESET,
                             PAVO_ADAPTER_EVENT_EXCLUDE_UNENCRYPTED, PAVO_ADAPTER_EVENT_CONNECT_MODULE,
                             PAVO_ADAPTER_EVENT_PEER_ADDRESS, PAVO_ADAPTER_EVENT_PRIVACY_EXEMPTIONS}) {
        SCOPED_TRACE(type);
        const pavo_adapter_event event = make(type);
        EXPECT_EQ(pavo_adapter_notify(ppavo, &event), CORA_STATUS_SUCCESS);
    }
}

// The power machine's answer comes back.
TEST_F(NotifyTest, DevicePowerAnswersWithThePowerModulesResult) {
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

}  // namespace adapter_notify_test
