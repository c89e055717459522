// Link work off DISPATCH: link changes, forced speeds and reverse auto-negotiation keep every stretch at DISPATCH
// within 100 us on a board of each family, and the operations that stop the adapter wait for the link work item.
#include <cstring>
#include <map>
#include <optional>

#include "datapath_fixture.h"
#include "miniport/link_work.h"

namespace link_work_test {

using eth_test::Bytes;

// A private request: the signed header with its data length, then little-endian words at their offsets.
Bytes private_request(ULONG length, std::map<ULONG, ULONG> words) {
    Bytes b(length, 0);
    const ULONG header[3] = {0x47414944, 0x58565253, length - 32};
    std::memcpy(b.data(), header, sizeof(header));
    for (auto [at, v] : words) std::memcpy(&b[at], &v, 4);
    return b;
}

class LinkWorkTest : public eth_test::DataPathTest {
protected:
    void cable(bool plugged) {
        devices::EthCopperPartner partner{};
        partner.cable = plugged;
        nic->chip().set_partner(partner);
    }
    NDIS_STATUS private_set(NDIS_OID oid, ULONG length, std::map<ULONG, ULONG> words) {
        return adapter->set(oid, private_request(length, std::move(words))).status;
    }
    // What the DPC and the timers do: ask for link work at DISPATCH_LEVEL.
    void ask_for_link_work() {
        machine.run_on(0, DISPATCH_LEVEL, [&] { link_work_request(context(), LINK_WORK_SETUP | LINK_WORK_INDICATION); });
        ASSERT_EQ(context()->link_work_queued, 1);
    }
};

class LinkWorkBudgetTest : public LinkWorkTest, public ::testing::WithParamInterface<std::uint16_t> {
protected:
    void settle() {
        machine.advance(1000 * host::kNsPerMs);
        machine.run_until_idle();
    }
    // DPCs, timers and the spin-lock sections of PASSIVE routines ("(raised)") alike.
    void expect_every_stretch_within_budget() {
        for (const host::DispatchTime& time : machine.dispatch_times()) {
            EXPECT_LE(time.longest_ns, 100 * host::kNsPerUs) << time.routine;
        }
    }
};

// Every DPC, timer and spin-lock stretch stays within 100 us, initialise and halt included; the link, PHY and
// re-initialisation work they ask for runs on the link work item at PASSIVE_LEVEL. PHY access with auto-polling
// suspended (0x4680, 0x4690), the auto-power-down sequences (0x4640) and the core reset and power switch under the
// chip lock of paired chips (0x4620, 0x4680, 0x4690) once ran 105 to 900 us under spin locks. The combination of a forced speed (0xFF6B680C, 10 Mb/s full duplex without
// auto-negotiation) and reverse auto-negotiation (0xFF6B6816) once kept the link-indication timer at DISPATCH for
// about 10 ms.
TEST_P(LinkWorkBudgetTest, LinkChangesKeepDpcsAndTimersWithinOneHundredMicroseconds) {
    start(eth_test::board(GetParam()));
    cable(false);
    settle();
    EXPECT_NE(context()->indicated_link_state, LINK_STATE_UP);
    cable(true);
    settle();
    EXPECT_EQ(context()->indicated_link_state, LINK_STATE_UP) << "the link came back";
    for (const ULONG reverse : {1u, 0x23000000u, 0u}) {
        SCOPED_TRACE(reverse);
        EXPECT_EQ(private_set(0xFF6B680C, 36, {{32, 0x80000004}}), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(private_set(0xFF6B6816, 40, {{36, reverse}}), NDIS_STATUS_SUCCESS);
        settle();
    }
    EXPECT_EQ(private_set(0xFF6B680C, 36, {{32, 0}}), NDIS_STATUS_SUCCESS);
    settle();
    EXPECT_EQ(context()->indicated_link_state, LINK_STATE_UP) << "auto-negotiation again brings the link up";
    finish();
    expect_every_stretch_within_budget();
}

std::string board_name(const ::testing::TestParamInfo<std::uint16_t>& info) {
    char text[16];
    std::snprintf(text, sizeof(text), "Device%04X", info.param);
    return text;
}

// The first board of each family.
INSTANTIATE_TEST_SUITE_P(Families, LinkWorkBudgetTest,
                         ::testing::Values(0x4600, 0x4610, 0x4620, 0x4630, 0x4640, 0x4650, 0x4660, 0x4670,
                                           0x4680, 0x4690, 0x46A0, 0x46B0, 0x46C0, 0x4700, 0x4710, 0x4720, 0x4730,
                                           0x4740, 0x4750, 0x4760, 0x4770, 0x4780, 0x4790),
                         board_name);
// The second boards of the families whose PHY, auto-power-down or chip-lock work once ran too long under a lock.
INSTANTIATE_TEST_SUITE_P(LongSections, LinkWorkBudgetTest, ::testing::Values(0x4642, 0x4682, 0x4692), board_name);

// With "PollTbiLink" on (the fibre boards' default) the link-poll timer re-arms for as long as the adapter runs:
// time advances, and the machine never idles.
class FibreBudgetTest : public LinkWorkBudgetTest {
protected:
    void settle() { machine.advance(1000 * host::kNsPerMs); }
    // for_lom: "PollTbiLinkForLOM" (1 reads the link from register 0x40C, 0 from PHY register 1); unset, the board
    // decides.
    void start_polling(const devices::EthBoard& b, std::optional<ULONG> for_lom) {
        plug(b, {});
        if (for_lom) adapter->keywords().set_int("PollTbiLinkForLOM", *for_lom);
        ASSERT_EQ(adapter->initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(adapter->restart(), NDIS_STATUS_SUCCESS);
    }
};

// The fibre boards of those families: the link-poll timer's PHY fix-up on families 8 and 9 once kept the timer for
// 350 us, and with "PollTbiLinkForLOM" 0 its two reads of PHY register 1 kept it for some 140 us. Forced speeds and
// auto-negotiation again, then halt, with every stretch within 100 us and the link up again at the end.
TEST_P(FibreBudgetTest, LinkWorkKeepsEveryStretchWithinOneHundredMicroseconds) {
    for (const std::optional<ULONG> for_lom : {std::optional<ULONG>{}, std::optional<ULONG>{0}}) {
        SCOPED_TRACE(for_lom.value_or(KEYWORD_NOT_SET));
        start_polling(eth_test::board(GetParam()), for_lom);
        settle();
        EXPECT_EQ(context()->indicated_link_state, LINK_STATE_UP);
        EXPECT_EQ(private_set(0xFF6B680C, 36, {{32, 0x80000004}}), NDIS_STATUS_SUCCESS);
        settle();
        EXPECT_EQ(private_set(0xFF6B680C, 36, {{32, 0}}), NDIS_STATUS_SUCCESS);
        settle();
        settle();
        EXPECT_EQ(context()->indicated_link_state, LINK_STATE_UP) << "auto-negotiation again brings the link up";
        finish();
        expect_every_stretch_within_budget();
    }
}

INSTANTIATE_TEST_SUITE_P(LongSections, FibreBudgetTest, ::testing::Values(0x4622, 0x4681, 0x4691), board_name);

// Statistics requests keep their spin-lock sections within 100 us: on the boards whose PHY counts the receive CRC
// errors the MI transactions that read it once ran under the adapter lock for about 245 us.
TEST_P(LinkWorkBudgetTest, CounterRequestsKeepRaisedSectionsWithinOneHundredMicroseconds) {
    start(eth_test::board(GetParam()));
    for (int round = 0; round < 3; ++round) {
        for (const NDIS_OID oid : {OID_GEN_RCV_CRC_ERROR, OID_GEN_STATISTICS, OID_GEN_RCV_ERROR}) {
            SCOPED_TRACE(oid);
            const host::OidResult r = adapter->query(oid, oid == OID_GEN_STATISTICS ? 152 : 8);
            EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
        }
    }
    bool measured = false;
    for (const host::DispatchTime& time : machine.dispatch_times()) {
        if (time.routine.find("OidRequest") == std::string::npos) continue;
        measured = true;
        EXPECT_LE(time.longest_ns, 100 * host::kNsPerUs) << time.routine;
    }
    EXPECT_TRUE(measured) << "the requests took the adapter lock";
    finish();
}

// Link work asked for just before the adapter stops: halt waits for the item before it frees it and the memory it
// uses (freeing a queued item is a violation, and nothing of the driver runs after the halt); pause and surprise
// removal return with nothing asked for and the item idle.
TEST_F(LinkWorkTest, StoppingOperationsWaitForQueuedLinkWork) {
    start(eth_test::board(eth_test::kVelka));
    ask_for_link_work();
    ASSERT_EQ(adapter->pause(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(context()->link_work_queued, 0);
    EXPECT_EQ(context()->link_work_requests, 0u);
    ASSERT_EQ(adapter->restart(), NDIS_STATUS_SUCCESS);
    machine.run_until_idle();

    ask_for_link_work();
    adapter->halt();
    EXPECT_EQ(violation_lines(), std::vector<std::string>{});
    machine.run_until_idle();
    host::unplug_pci_device(*adapter);
    expect_clean();
}

TEST_F(LinkWorkTest, SurpriseRemovalWaitsForQueuedLinkWork) {
    start(eth_test::board(eth_test::kVelka));
    ask_for_link_work();
    adapter->pnp_event(NdisDevicePnPEventSurpriseRemoved);
    EXPECT_EQ(context()->link_work_queued, 0);
    EXPECT_EQ(context()->link_indication_pending, 0) << "the indication a removed device no longer makes is not due";
    finish();
}

// A protocol that answers the link work item's indications at once with a private request (the MAC statistics, a
// forced speed): the request comes on the thread that holds the link serialisation, so it cannot wait for it; it
// completes once the item lets go, and link work runs on. Once the item slept for good waiting for itself.
TEST_F(LinkWorkTest, PrivateRequestsFromInsideTheLinkIndicationComplete) {
    start(eth_test::board(eth_test::kVelka));
    std::vector<std::uint64_t> issued;
    adapter->set_status_observer([&](const host::StatusRecord& record) {
        if (record.code != NDIS_STATUS_LINK_STATE) return;
        host::OidRequestArgs statistics;
        statistics.oid = 0xFF6B680D;
        statistics.buffer_length = 32 + 1472;
        statistics.input = private_request(32 + 1472, {});
        issued.push_back(adapter->issue(statistics));
    });
    cable(false);
    machine.advance(1000 * host::kNsPerMs);
    machine.run_until_idle();
    ASSERT_EQ(issued.size(), 1u) << "the link went down once";
    EXPECT_NE(context()->indicated_link_state, LINK_STATE_UP);
    cable(true);
    machine.advance(1000 * host::kNsPerMs);
    machine.run_until_idle();
    ASSERT_EQ(issued.size(), 2u) << "and came back once";
    EXPECT_EQ(context()->indicated_link_state, LINK_STATE_UP) << "link work ran after the first request";
    adapter->set_status_observer(nullptr);
    for (const std::uint64_t id : issued) {
        EXPECT_TRUE(adapter->oid(id).completed) << id;
        EXPECT_EQ(adapter->oid(id).status, NDIS_STATUS_SUCCESS) << id;
        EXPECT_EQ(adapter->oid(id).bytes_written, 1472u) << id;
    }
    EXPECT_EQ(context()->link_serialised, 0);
    // A forced speed from a later indication sets the link up on the item after the indication.
    adapter->set_status_observer([&](const host::StatusRecord& record) {
        if (record.code == NDIS_STATUS_LINK_STATE && issued.size() == 2)
            issued.push_back(adapter->issue({.type = NdisRequestSetInformation, .oid = 0xFF6B680C,
                                             .input = private_request(36, {{32, 0x80000004}})}));
    });
    cable(false);
    machine.advance(1000 * host::kNsPerMs);
    cable(true);
    machine.advance(1000 * host::kNsPerMs);
    machine.run_until_idle();
    adapter->set_status_observer(nullptr);
    ASSERT_EQ(issued.size(), 3u);
    EXPECT_TRUE(adapter->oid(issued[2]).completed);
    EXPECT_EQ(adapter->oid(issued[2]).status, NDIS_STATUS_SUCCESS);
    finish();
}

// A reset asked for while link work is queued completes once, after the item ran the re-initialisation.
TEST_F(LinkWorkTest, AResetWithLinkWorkQueuedCompletesOnce) {
    start(eth_test::board(eth_test::kVelka));
    const int resets = adapter->reset_completions();
    ask_for_link_work();
    EXPECT_EQ(adapter->reset(), NDIS_STATUS_SUCCESS);
    machine.run_until_idle();
    EXPECT_EQ(adapter->reset_completions(), resets + 1);
    EXPECT_EQ(context()->AdapterState, 0u);
    EXPECT_EQ(context()->indicated_link_state, LINK_STATE_UP);
    finish();
}

}  // namespace link_work_test
