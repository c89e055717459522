// Virtual MACs over the NDIS host: the create and delete OIDs, the ports NDIS hands out and the PnP events that
// activate and deactivate them.
#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "adapter_fixture.h"
#include "control/pavo_oid6.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_main.h"
#include "interleave_seed.h"
#include "roles/pavo_wfd.h"
#include "status_reader.h"
#include "wireless_fixture.h"

namespace virtual_mac_test {

using adapter_test::AdapterTest;
using Bytes = std::vector<UCHAR>;
using Event = std::pair<ULONG, NDIS_PORT_NUMBER>;

constexpr NDIS_OID kCreateMac = 0x0E040101;
constexpr NDIS_OID kDeleteMac = 0x0E040102;

class VirtualMacTest : public AdapterTest {
protected:
    VirtualMacTest() : device(add_device()) {
        EXPECT_EQ(device.initialize(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(device.restart(), NDIS_STATUS_SUCCESS);
        machine.advance(100'000'000);
        ppavo = pavo_global_adapter;
    }
    ~VirtualMacTest() override {
        if (!halted) device.halt();
    }

    host::OidResult create(const Bytes& input, ULONG output = 16) {
        host::OidResult result = device.method(kCreateMac, input, output);
        machine.advance(10'000'000);  // the activation work item
        return result;
    }
    static Bytes mask(ULONG value) { return {0x80, 1, 8, 0, static_cast<UCHAR>(value), 0, 0, 0}; }
    host::OidResult remove(NDIS_PORT_NUMBER port) {
        Bytes info(16, 0);
        info[4] = static_cast<UCHAR>(port);
        host::OidResult result = device.set(kDeleteMac, info);
        machine.advance(10'000'000);
        return result;
    }
    ULONG mode_of(NDIS_PORT_NUMBER port) {
        ULONG mode = 99;
        EXPECT_EQ(pavo_get_operation_mode(ppavo, &mode, port), CORA_STATUS_SUCCESS);
        return mode;
    }

    host::Adapter& device;
    pavo_adapter* ppavo = nullptr;
    bool halted = false;
};

// Without input the first MAC is the access point's, the second a Wi-Fi Direct device port in station mode; each
// answer names its port and address and the port is active once its work item ran.
TEST_F(VirtualMacTest, CreatesTheAccessPointThenAWifiDirectPort) {
    const host::OidResult ap = create({});
    ASSERT_EQ(ap.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ap.bytes_written, 16u);
    EXPECT_EQ(status_reader::le32(ap.data, 4), 1u);
    EXPECT_EQ(Bytes(ap.data.begin() + 8, ap.data.begin() + 14), Bytes(ppavo->current_mac, ppavo->current_mac + 6));
    EXPECT_EQ(pavo_get_priv(ppavo, 1)->ndis_port, 1u);
    EXPECT_EQ(mode_of(1), 1u);

    const host::OidResult wfd = create({});
    ASSERT_EQ(wfd.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(status_reader::le32(wfd.data, 4), 2u);
    EXPECT_EQ(pavo_get_priv_by_port(ppavo, 2)->bss_type, ULONG{PAVO_BSS_TYPE_WFD});
    EXPECT_EQ(mode_of(2), 0u);
    EXPECT_EQ(device.ports(), (std::map<NDIS_PORT_NUMBER, bool>{{1, true}, {2, true}}));
    EXPECT_EQ(device.port_events(), (std::vector<Event>{{10, 1}, {10, 2}}));
    expect_no_violations();
}

TEST_F(VirtualMacTest, TheMaskPicksTheWifiDirectRoleAndItsAddress) {
    struct Case {
        ULONG mask;
        ULONG mode;
    };
    NDIS_PORT_NUMBER expected_port = 1;
    for (const Case& c : {Case{0x20, 4}, Case{0x40, 5}, Case{0x10, 0}}) {
        SCOPED_TRACE(c.mask);
        const host::OidResult r = create(mask(c.mask));
        ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
        const NDIS_PORT_NUMBER port = status_reader::le32(r.data, 4);
        EXPECT_EQ(port, expected_port++);
        EXPECT_EQ(mode_of(port), c.mode);
        // A locally administered address whose last byte differs from the adapter's.
        EXPECT_EQ(r.data[8], ppavo->current_mac[0] | 0x02);
        EXPECT_NE(r.data[13], ppavo->current_mac[5]);
    }
    // A fourth Wi-Fi Direct port finds the port table full: refused, its NDIS port and interface hold given back.
    const host::OidResult fourth = create(mask(0x20));
    EXPECT_NE(fourth.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(device.ports().size(), 3u);
    expect_no_violations();
}

TEST_F(VirtualMacTest, ShortBuffersAndAFailedAllocationHoldNothing) {
    const host::OidResult four = create({0x80, 1, 8, 0});
    EXPECT_EQ(four.status, NDIS_STATUS_BUFFER_OVERFLOW);
    const host::OidResult short_output = create({}, 15);
    EXPECT_EQ(short_output.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(short_output.bytes_needed, 16u);
    faults().fail_call("NdisMAllocatePort", 1);
    EXPECT_EQ(create({}).status, NDIS_STATUS_RESOURCES);
    faults().clear();
    EXPECT_TRUE(device.ports().empty());
    EXPECT_EQ(pavo_get_priv(ppavo, 1)->ndis_port, 0u);
    EXPECT_EQ(remove(0).status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(remove(7).status, NDIS_STATUS_FAILURE);
    expect_no_violations();
}

// A deleted MAC is deactivated, then freed, and its interface can take a port again.
TEST_F(VirtualMacTest, DeleteDeactivatesFreesAndReleases) {
    ASSERT_EQ(create({}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(remove(1).status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(device.ports().empty());
    EXPECT_EQ(device.port_events(), (std::vector<Event>{{10, 1}, {11, 1}}));
    EXPECT_EQ(pavo_get_priv(ppavo, 1)->ndis_port, 0u);
    // The interface's work item is kept and serves the next create.
    EXPECT_NE(pavo_get_priv(ppavo, 1)->io_work_item, nullptr);
    ASSERT_EQ(create({}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(pavo_get_priv(ppavo, 1)->ndis_port, 1u);
    // A create right after a delete, with the delete's routine not yet run, still gets the access point's interface.
    Bytes info(16, 0);
    info[4] = 1;
    ASSERT_EQ(device.set(kDeleteMac, info).status, NDIS_STATUS_SUCCESS);
    const host::OidResult again = device.method(kCreateMac, {}, 16);
    ASSERT_EQ(again.status, NDIS_STATUS_SUCCESS);
    const pavo_priv* pagain = pavo_get_priv_by_port(ppavo, status_reader::le32(again.data, 4));
    ASSERT_NE(pagain, nullptr);
    EXPECT_EQ(pagain->bss_type, ULONG{PAVO_BSS_TYPE_UAP});
    machine.advance(10'000'000);
    EXPECT_EQ(device.ports().size(), 1u);
    expect_no_violations();
}

// Sends on the Wi-Fi Direct port on another processor while the access point's MAC is deleted: each send looks the
// interfaces' ports over while the delete's routine gives the access point's back; every send completes once and
// the Wi-Fi Direct port stays.
TEST(VirtualMacRace, SendsOnOnePortWhileAnotherPortsMacIsDeletedCompleteOnce) {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("interleave seed " + std::to_string(seed));
        test_support::InterleaveSeed interleaved(seed);
        struct Run : VirtualMacTest {
            void TestBody() override {}
            void race() {
                ASSERT_EQ(create({}).status, NDIS_STATUS_SUCCESS);
                ASSERT_EQ(create({}).status, NDIS_STATUS_SUCCESS);
                ASSERT_EQ(device.ports(), (std::map<NDIS_PORT_NUMBER, bool>{{1, true}, {2, true}}));
                host::SendOptions on_wfd;
                on_wfd.port = 2;
                on_wfd.irql = DISPATCH_LEVEL;
                for (int i = 0; i < 10; ++i) {
                    machine.schedule_after(500'000 * static_cast<std::uint64_t>(i), DISPATCH_LEVEL, 1,
                                           "send on the Wi-Fi Direct port", [this, i, on_wfd] {
                                               device.send({host::Frame(60, static_cast<UCHAR>(i))}, on_wfd);
                                           });
                }
                EXPECT_EQ(remove(1).status, NDIS_STATUS_SUCCESS);
                machine.advance(10'000'000);
                EXPECT_EQ(device.ports(), (std::map<NDIS_PORT_NUMBER, bool>{{2, true}}));
                EXPECT_EQ(pavo_get_priv(ppavo, 1)->ndis_port, 0u);
                EXPECT_EQ(pavo_get_priv(ppavo, 2)->ndis_port, 2u);
                EXPECT_EQ(device.sends().size(), 10u);
                for (const host::SendRecord& s : device.sends()) {
                    EXPECT_TRUE(s.completed) << "send " << s.id;
                    EXPECT_EQ(s.port, 2u);
                }
                expect_no_violations();
            }
        } run;
        run.race();
    }
}

// A group-owner step completing late for a Wi-Fi Direct port that is deleted meanwhile, and a create that reuses the
// port's table entry: the late step either lands before the delete or finds no entry, never in the new port's.
TEST(VirtualMacRace, ALateGroupOwnerStepForADeletedPortLeavesTheEntryACreateReusedAlone) {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("interleave seed " + std::to_string(seed));
        test_support::InterleaveSeed interleaved(seed);
        struct Run : VirtualMacTest {
            void TestBody() override {}
            void race() {
                ASSERT_EQ(create({}).status, NDIS_STATUS_SUCCESS);
                ASSERT_EQ(create({}).status, NDIS_STATUS_SUCCESS);
                pavo_priv* wfd = pavo_get_priv_by_port(ppavo, 2);
                ASSERT_NE(wfd, nullptr);
                wfd->operation_mode = OPERATION_MODE_WFD_GROUP_OWNER;
                // Each step ends by setting an event the test reads before the teardown, as the driver's own
                // completions end in what its halt waits on.
                KEVENT steps_done;
                KeInitializeEvent(&steps_done, NotificationEvent, FALSE);
                int steps = 0;
                for (int i = 0; i < 6; ++i) {
                    machine.schedule_after(100'000 * static_cast<std::uint64_t>(i), DISPATCH_LEVEL, 1,
                                           "late group-owner step", [this, &steps_done, &steps] {
                                               const cora_status s = pavo_wfd_set_go_state(ppavo, 2, 6);
                                               EXPECT_TRUE(s == CORA_STATUS_SUCCESS || s == CORA_STATUS_FAILURE ||
                                                           s == CORA_STATUS_NO_CONNECTION || s == CORA_STATUS_PERM)
                                                   << s;
                                               ++steps;
                                               KeSetEvent(&steps_done, 0, FALSE);
                                           },
                                           true);
                }
                EXPECT_EQ(remove(2).status, NDIS_STATUS_SUCCESS);
                const host::OidResult again = create({});
                ASSERT_EQ(again.status, NDIS_STATUS_SUCCESS);
                // NDIS hands the number out again: the port number alone cannot tell the old port from the new.
                const NDIS_PORT_NUMBER port = status_reader::le32(again.data, 4);
                machine.advance(10'000'000);
                PVOID pcontext = nullptr;
                ASSERT_EQ(pavo_get_module_handle(ppavo, PAVO_MODULE_ID_WFD, &pcontext), CORA_STATUS_SUCCESS);
                int entries = 0;
                for (const pavo_wfd_port_entry& entry : static_cast<pavo_wfd_context*>(pcontext)->port_table) {
                    if (entry.ndis_port != port) continue;
                    ++entries;
                    EXPECT_EQ(entry.role_state, 0u);
                }
                EXPECT_EQ(entries, 1);
                EXPECT_NE(KeReadStateEvent(&steps_done), 0);
                EXPECT_EQ(steps, 6);
                expect_no_violations();
            }
        } run;
        run.race();
    }
}

// A routine that finds its interface without a port does nothing, yet still tells the waiters it ran: a halt
// after it must not wait forever.
TEST_F(VirtualMacTest, ARoutineWithNothingToDoStillEndsTheWait) {
    pavo_priv* ppriv = pavo_get_priv(ppavo, 1);
    ASSERT_EQ(ppriv->ndis_port, 0u);
    ppriv->port_work_queued = 1;
    pavo_port_activation_work_item(ppriv, nullptr);
    EXPECT_EQ(ppriv->port_work_queued, 0);
    EXPECT_TRUE(device.port_events().empty());
}

// A halt or a removal that finds a create or delete still queued waits for its work item, and so does a delete that
// follows its create at once: the port is activated and deactivated once each, freed once, and the item is neither
// queued twice nor freed while queued. Sends on the default port that overlap the removal complete once each.
TEST_F(VirtualMacTest, AQueuedPortWorkItemRunsBeforeTheHaltOrTheNextQueueing) {
    device.halt();
    halted = true;
    enum class Delete { none, queued, at_once };
    struct Case {
        const char* name;
        Delete deletion;
        bool removal;  // a surprise removal instead of a halt
    };
    for (const Case& c : {Case{"create queued, halt", Delete::none, false},
                          Case{"delete queued, halt", Delete::queued, false},
                          Case{"create then delete at once, halt", Delete::at_once, false},
                          Case{"create queued, removal", Delete::none, true},
                          Case{"delete queued, removal", Delete::queued, true}}) {
        SCOPED_TRACE(c.name);
        host::Adapter& other = add_device();
        ASSERT_EQ(other.initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(other.restart(), NDIS_STATUS_SUCCESS);
        machine.advance(100'000'000);
        // Paused first, so that nothing the host does before the halt runs the queued item.
        if (!c.removal) other.pause();
        ASSERT_EQ(other.method(kCreateMac, {}, 16).status, NDIS_STATUS_SUCCESS);
        if (c.deletion != Delete::none) {
            if (c.deletion == Delete::queued) machine.advance(10'000'000);
            Bytes info(16, 0);
            info[4] = 1;
            ASSERT_EQ(other.set(kDeleteMac, info).status, NDIS_STATUS_SUCCESS);
        }
        std::vector<std::uint64_t> sent;
        for (int i = 0; i < 4 && c.removal; ++i) {
            host::Frame frame(60, static_cast<UCHAR>(i));
            for (std::uint64_t id : other.send({frame})) sent.push_back(id);
        }
        if (c.removal) {
            ndis.remove_adapter(other);
        } else {
            other.halt();
        }
        EXPECT_EQ(other.port_events(), (std::vector<Event>{{10, 1}, {11, 1}}));
        EXPECT_TRUE(other.ports().empty());
        for (std::uint64_t id : sent) {
            const host::SendRecord* record = other.send_record(id);
            ASSERT_NE(record, nullptr);
            EXPECT_TRUE(record->completed);
        }
        expect_no_violations();
    }
}

}  // namespace virtual_mac_test
