// The general, 802.3 and power OIDs through NDIS on the simulated adapter: exact answers, sizes and the counts kept.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "scripted_core_fixture.h"
#include "devices/wlan_usb/firmware.h"
#include "control/pavo_private.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_driver.h"
#include "frame/pavo_ndis6.h"
#include "platform/dot11.h"
#include "platform/ndis_oid.h"

namespace general_oids_test {

std::vector<UCHAR> u32(ULONG value) {
    std::vector<UCHAR> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

ULONG read_u32(const std::vector<UCHAR>& bytes, std::size_t offset = 0) {
    ULONG value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

// An NDIS_PM_WOL_PATTERN (revision 1, 196 bytes) with its id and the offset of the next pattern of the chain.
void put_pattern(std::vector<UCHAR>& buffer, std::size_t offset, ULONG id, ULONG next) {
    if (buffer.size() < offset + 196) buffer.resize(offset + 196, 0);
    buffer[offset] = 0x80;
    buffer[offset + 1] = 1;
    buffer[offset + 2] = 196;
    buffer[offset + 3] = 0;
    std::memcpy(buffer.data() + offset + 148, &id, 4);
    std::memcpy(buffer.data() + offset + 152, &next, 4);
    buffer[offset + 12] = 2;  // a magic packet
}

using GeneralOidsTest = scripted_core::RestartedAdapterTest;

struct FixedAnswer {
    NDIS_OID oid;
    ULONG length;
    ULONG written;
    ULONG value;
};

TEST_F(GeneralOidsTest, FixedQueriesAnswerTheirValueAndSize) {
    const FixedAnswer cases[] = {
        {OID_GEN_HARDWARE_STATUS, 4, 4, 0},
        {OID_GEN_TRANSMIT_BUFFER_SPACE, 4, 4, 256 * 1024},  // "NumOfTxBuffer" 256 by default
        {OID_GEN_RECEIVE_BUFFER_SPACE, 4, 4, 256 * 4096},
        {OID_GEN_TRANSMIT_BLOCK_SIZE, 4, 4, 1510},
        {OID_GEN_RECEIVE_BLOCK_SIZE, 4, 4, 1510},
        {OID_GEN_MAXIMUM_TOTAL_SIZE, 4, 4, 1510},
        {OID_GEN_CURRENT_LOOKAHEAD, 4, 4, 1484},
        {OID_GEN_MAXIMUM_LOOKAHEAD, 4, 4, 1484},
        {OID_GEN_MAXIMUM_FRAME_SIZE, 4, 4, 1484},
        {OID_GEN_VENDOR_DRIVER_VERSION, 4, 4, 0x0006001E},
        {OID_802_3_MAXIMUM_LIST_SIZE, 4, 4, 32},
        {OID_GEN_XMIT_OK, 4, 4, 0},
        {OID_GEN_RCV_OK, 8, 8, 0},
        {OID_GEN_VENDOR_DESCRIPTION, 16, 0, 0},
    };
    for (const FixedAnswer& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.oid);
        const host::OidResult result = device->query(c.oid, c.length);
        ASSERT_EQ(result.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(result.bytes_written, c.written);
        if (c.written >= 4) {
            EXPECT_EQ(read_u32(result.data), c.value);
        }
        if (c.written == 8) {
            EXPECT_EQ(read_u32(result.data, 4), 0u);
        }
    }
    const host::OidResult pnp = device->query(OID_PNP_CAPABILITIES, 16);
    ASSERT_EQ(pnp.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(pnp.bytes_written, 16u);
    EXPECT_EQ(read_u32(pnp.data, 0), 0u);
    for (std::size_t offset : {4, 8, 12}) EXPECT_EQ(read_u32(pnp.data, offset), 4u);  // D3
}

TEST_F(GeneralOidsTest, AddressesAndVendorIdComeFromTheDevice) {
    const host::OidResult permanent = device->query(OID_802_3_PERMANENT_ADDRESS, 6);
    ASSERT_EQ(permanent.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(permanent.data, (std::vector<UCHAR>{0x02, 0x1e, 0x5a, 0x10, 0x00, 0x01}));
    const host::OidResult current = device->query(OID_802_3_CURRENT_ADDRESS, 6);
    EXPECT_EQ(current.data, permanent.data);
    host::OidRequestArgs args;
    args.oid = OID_GEN_VENDOR_ID;
    args.buffer_length = 4;
    args.input = {0, 0, 0, 0x7C};
    const host::OidResult vendor = device->request(args);
    ASSERT_EQ(vendor.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(vendor.bytes_written, 4u);
    EXPECT_EQ(std::vector<UCHAR>(vendor.data.begin(), vendor.data.begin() + 3), (std::vector<UCHAR>{0x02, 0x1e, 0x5a}));
    EXPECT_EQ(vendor.data[3], 0x7C);  // left as the caller gave it
}

TEST_F(GeneralOidsTest, TheSupportedListNeedsAllOfIts604Bytes) {
    const host::OidResult short_buffer = device->query(OID_GEN_SUPPORTED_LIST, 603);
    EXPECT_EQ(short_buffer.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(short_buffer.bytes_needed, 604u);
    EXPECT_EQ(short_buffer.bytes_written, 0u);
    const host::OidResult list = device->query(OID_GEN_SUPPORTED_LIST, 700);
    ASSERT_EQ(list.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(list.bytes_written, 604u);
    EXPECT_EQ(read_u32(list.data, 0), OID_GEN_SUPPORTED_LIST);
}

TEST_F(GeneralOidsTest, QueryPowerAcceptsD0AndD3Only) {
    const std::pair<ULONG, NDIS_STATUS> cases[] = {{1, NDIS_STATUS_SUCCESS},       {2, NDIS_STATUS_NOT_SUPPORTED},
                                                   {3, NDIS_STATUS_NOT_SUPPORTED}, {4, NDIS_STATUS_SUCCESS},
                                                   {5, NDIS_STATUS_INVALID_DATA},  {0, NDIS_STATUS_INVALID_DATA}};
    for (const auto& [state, expected] : cases) {
        host::OidRequestArgs args;
        args.type = NdisRequestQueryInformation;
        args.oid = OID_PNP_QUERY_POWER;
        args.input = u32(state);
        args.buffer_length = 4;
        EXPECT_EQ(device->request(args).status, expected) << state;
    }
}

TEST_F(GeneralOidsTest, SetPowerUnderSelectiveSuspendAnswersAtOnceOtherwiseThePowerModuleFinishesIt) {
    ppavo->device_power_state = 1;
    EXPECT_EQ(device->set(OID_PNP_SET_POWER, u32(4)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ppavo->device_power_state, 2u);
    EXPECT_EQ(device->set(OID_PNP_SET_POWER, u32(1)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ppavo->device_power_state, 0u);

    EXPECT_EQ(device->set(OID_PNP_SET_POWER, u32(2)).status, NDIS_STATUS_NOT_SUPPORTED);  // D1
    host::OidRequestArgs args;
    args.type = NdisRequestSetInformation;
    args.oid = OID_PNP_SET_POWER;
    args.input = u32(4);
    const std::uint64_t id = device->issue(args);
    ASSERT_TRUE(device->oid(id).pended);
    EXPECT_FALSE(device->oid(id).completed);  // until the sleeping work item has run
    ASSERT_TRUE(device->wait_oid(id));
    EXPECT_EQ(device->oid(id).status, NDIS_STATUS_SUCCESS);

    ppavo->priv[0]->operation_mode = 2;  // network monitor
    EXPECT_EQ(device->set(OID_PNP_SET_POWER, u32(1)).status, NDIS_STATUS_NOT_SUPPORTED);
    ppavo->priv[0]->operation_mode = 0;
}

std::vector<UCHAR> addresses(ULONG count, UCHAR tag) {
    std::vector<UCHAR> bytes;
    for (ULONG i = 0; i < count; ++i) {
        for (UCHAR b : {UCHAR{0x01}, UCHAR{0x00}, UCHAR{0x5e}, UCHAR{0x00}, tag, static_cast<UCHAR>(i)}) {
            bytes.push_back(b);
        }
    }
    return bytes;
}

// The station role of the core does not take multicast lists yet, nor wake filters built by the stand-in builder:
// a scriptable core stands in for it while the rest of the adapter runs (its main-process timer parked, so nothing
// kicks the real core meanwhile).
class ScriptedCoreTest : public scripted_core::ScriptedCoreTest {
protected:
    void answer(fake_core::Answer kind) {
        core->script(0x20000, 0x20007, 1, fake_core::Script{kind});
    }
    // The answer to a wake filter (the miscellaneous class, enhanced match-expression filter, set).
    void mef(fake_core::Script script) { core->script(0x200000, 0x200021, 1, std::move(script)); }
    // The answers to a removal's wake-bitmap sets and to the filter removal.
    void removal(fake_core::Script script) {
        core->script(0x200000, 0x20001F, 1, script);
        core->script(0x200000, 0x200022, 1, std::move(script));
    }
    std::vector<UCHAR> saved_list() { return device->query(OID_802_3_MULTICAST_LIST, 256).data; }
};

TEST_F(ScriptedCoreTest, TheListIsKeptWholeOnEveryFailure) {
    answer(fake_core::Answer::now);
    std::vector<UCHAR> two = addresses(2, 1);
    two.push_back(0xEE);  // 13 bytes: two addresses, the odd byte ignored
    const std::size_t before = live_blocks();
    const host::OidResult set = device->set(OID_802_3_MULTICAST_LIST, two);
    ASSERT_EQ(set.status, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(set.pended);  // answered at once: no callback, the request already freed
    EXPECT_EQ(live_blocks(), before);
    EXPECT_EQ(set.bytes_read, 12u);
    ASSERT_EQ(core->seen().size(), 1u);
    EXPECT_EQ(fake_core::read_le32(core->seen()[0].payload, 8), 2u);  // the merged count
    host::OidResult query = device->query(OID_802_3_MULTICAST_LIST, 64);
    ASSERT_EQ(query.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query.bytes_written, 12u);
    EXPECT_EQ(query.data, addresses(2, 1));
    const host::OidResult short_query = device->query(OID_DOT11_MULTICAST_LIST, 11);
    EXPECT_EQ(short_query.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(short_query.bytes_needed, 12u);

    // 33 addresses: refused, the stored list stays and the core is not asked.
    EXPECT_EQ(device->set(OID_802_3_MULTICAST_LIST, addresses(33, 2)).status, NDIS_STATUS_MULTICAST_FULL);
    EXPECT_EQ(saved_list(), addresses(2, 1));
    EXPECT_EQ(core->seen().size(), 1u);

    // The merge record cannot be allocated: a resource failure, the stored list stays.
    machine.faults().fail_nth_allocation(1);
    EXPECT_EQ(device->set(OID_802_3_MULTICAST_LIST, addresses(3, 3)).status, NDIS_STATUS_RESOURCES);
    machine.faults().clear();
    EXPECT_EQ(saved_list(), addresses(2, 1));

    // The core refuses at once: the OID fails and the previous list is back.
    core->script(0x20000, 0x20007, 1, fake_core::Script{fake_core::Answer::now, CORA_STATUS_FAILURE, 0x8000000B});
    EXPECT_EQ(device->set(OID_802_3_MULTICAST_LIST, addresses(4, 4)).status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(saved_list(), addresses(2, 1));
}

// A set the firmware works on completes exactly once with the mapped status, whether the answer is success, an
// error, the command time-out (the answer that never came) or a cancellation; a failure clears the saved list.
TEST_F(ScriptedCoreTest, APendedSetCompletesOnceWithTheMappedStatus) {
    struct Case {
        const char* name;
        ULONG status_word;
        bool cancel_first;
        NDIS_STATUS expected;
        std::size_t saved_bytes;
    };
    const Case cases[] = {
        {"success", 0, false, NDIS_STATUS_SUCCESS, 6},
        {"error", 1, false, NDIS_STATUS_NOT_ACCEPTED, 0},
        {"time_out", 0x80000005, false, NDIS_STATUS_FAILURE, 0},
        {"cancelled", 0x80000007, true, NDIS_STATUS_SEND_ABORTED, 0},
    };
    answer(fake_core::Answer::pend);
    const std::size_t before = live_blocks();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::OidRequestArgs args;
        args.type = NdisRequestSetInformation;
        args.oid = OID_802_3_MULTICAST_LIST;
        args.input = addresses(1, 9);
        const std::uint64_t id = device->issue(args);
        ASSERT_TRUE(device->oid(id).pended);
        EXPECT_EQ(ppavo->pending_oid.oid, OID_802_3_MULTICAST_LIST);
        if (c.cancel_first) device->cancel_oid(id);  // the driver does not cancel: the answer completes it
        EXPECT_FALSE(device->oid(id).completed);
        core->complete_next(c.status_word);
        ASSERT_TRUE(device->oid(id).completed);
        EXPECT_EQ(device->oid(id).status, c.expected);
        EXPECT_EQ(ppavo->pending_oid.oid, 0u);
        EXPECT_EQ(saved_list().size(), c.saved_bytes);
        EXPECT_EQ(live_blocks(), before);
    }
}

// With the fault plan failing each allocation of the set once, it fails cleanly and nothing stays behind.
TEST_F(ScriptedCoreTest, EachAllocationOfTheSetFailingOnceLeavesNothing) {
    answer(fake_core::Answer::now);
    const std::size_t before = live_blocks();
    for (std::uint64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        const std::uint64_t seen = machine.faults().allocations_seen();
        machine.faults().fail_nth_allocation(n);
        const host::OidResult result = device->set(OID_802_3_MULTICAST_LIST, addresses(2, 5));
        const bool failed = machine.faults().allocations_seen() - seen >= n;
        machine.faults().clear();
        EXPECT_EQ(live_blocks(), before);
        if (!failed) {
            EXPECT_EQ(result.status, NDIS_STATUS_SUCCESS);
            break;
        }
        EXPECT_EQ(result.status, NDIS_STATUS_RESOURCES);
        EXPECT_EQ(saved_list().size(), 0u);
        ASSERT_LT(n, 50u);
    }
}

TEST_F(ScriptedCoreTest, WakePatternCountsStayWithinTheFirmwaresSixteen) {
    mef(fake_core::Script{});
    std::vector<UCHAR> one;
    put_pattern(one, 0, 1, 0);
    EXPECT_EQ(device->set(OID_PM_ADD_WOL_PATTERN, one, 1).status, NDIS_STATUS_NOT_SUPPORTED);  // not the station port
    std::vector<UCHAR> bad = one;
    bad[1] = 0;  // revision 0
    EXPECT_EQ(device->set(OID_PM_ADD_WOL_PATTERN, bad).status, NDIS_STATUS_INVALID_DATA);
    std::vector<UCHAR> looping;
    put_pattern(looping, 0, 2, 196);
    put_pattern(looping, 196, 3, 196);  // points at itself
    EXPECT_EQ(device->set(OID_PM_ADD_WOL_PATTERN, looping).status, NDIS_STATUS_INVALID_DATA);
    std::vector<UCHAR> outside;
    put_pattern(outside, 0, 4, 200);  // the next record would run past the buffer
    EXPECT_EQ(device->set(OID_PM_ADD_WOL_PATTERN, outside).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(ppavo->wol_num_entries, 0u);

    for (ULONG id = 10; id < 25; ++id) {
        std::vector<UCHAR> pattern;
        put_pattern(pattern, 0, id, 0);
        ASSERT_EQ(device->set(OID_PM_ADD_WOL_PATTERN, pattern).status, NDIS_STATUS_SUCCESS) << id;
    }
    EXPECT_EQ(ppavo->wol_num_entries, 15u);
    std::vector<UCHAR> chain;
    put_pattern(chain, 0, 30, 196);
    put_pattern(chain, 196, 31, 0);
    EXPECT_EQ(device->set(OID_PM_ADD_WOL_PATTERN, chain).status, NDIS_STATUS_PM_WOL_PATTERN_LIST_FULL);
    EXPECT_EQ(ppavo->wol_num_entries, 15u);
    // The core refuses a pattern, or the firmware refuses it later: the count stays.
    mef(fake_core::Script{fake_core::Answer::now, CORA_STATUS_FAILURE, 0x8000000B});
    std::vector<UCHAR> refused;
    put_pattern(refused, 0, 40, 0);
    EXPECT_EQ(device->set(PAVO_OID_WOL_PATTERN, refused).status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(ppavo->wol_num_entries, 15u);
    mef(fake_core::Script{});
    std::vector<UCHAR> sixteenth;
    put_pattern(sixteenth, 0, 41, 0);
    EXPECT_EQ(device->set(OID_PM_ADD_WOL_PATTERN, sixteenth).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(device->set(OID_PM_ADD_WOL_PATTERN, sixteenth).status, NDIS_STATUS_PM_WOL_PATTERN_LIST_FULL);

    // Removals: an unknown id or a failed removal leaves the count; a removal under way lowers it.
    EXPECT_EQ(device->set(OID_PM_REMOVE_WOL_PATTERN, u32(99)).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(ppavo->wol_num_entries, 16u);
    removal(fake_core::Script{fake_core::Answer::now, CORA_STATUS_FAILURE, 0x8000000B});
    EXPECT_EQ(device->set(OID_PM_REMOVE_WOL_PATTERN, u32(12)).status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(ppavo->wol_num_entries, 16u);
    removal(fake_core::Script{});
    EXPECT_EQ(device->set(OID_PM_REMOVE_WOL_PATTERN, u32(12)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ppavo->wol_num_entries, 15u);
    EXPECT_EQ(device->set(OID_PM_REMOVE_WOL_PATTERN, u32(12)).status, NDIS_STATUS_INVALID_DATA);
}

TEST_F(GeneralOidsTest, MibRowsStoreWhatTheyAreGivenAndRefuseUntranslatableValues) {
    EXPECT_EQ(device->set(OID_DOT11_RTS_THRESHOLD, u32(5000)).status, NDIS_STATUS_SUCCESS);  // no range check
    EXPECT_EQ(read_u32(device->query(OID_DOT11_RTS_THRESHOLD, 4).data), 5000u);
    EXPECT_EQ(device->set(OID_DOT11_FRAGMENTATION_THRESHOLD, u32(700)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(read_u32(device->query(OID_DOT11_FRAGMENTATION_THRESHOLD, 4).data), 700u);
    ppavo->priv[0]->operation_mode = 3;  // a Wi-Fi Direct device port: the row's mode gate refuses
    EXPECT_EQ(device->set(OID_DOT11_RTS_THRESHOLD, u32(100)).status, NDIS_STATUS_INVALID_STATE);
    ppavo->priv[0]->operation_mode = 0;

    EXPECT_EQ(device->set(OID_DOT11_POWER_MGMT_REQUEST, u32(16)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(read_u32(device->query(OID_DOT11_POWER_MGMT_REQUEST, 4).data), 16u);
    EXPECT_EQ(device->set(OID_DOT11_POWER_MGMT_REQUEST, u32(12)).status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(read_u32(device->query(OID_DOT11_POWER_MGMT_REQUEST, 4).data), 16u);

    EXPECT_EQ(device->set(OID_DOT11_DESIRED_BSS_TYPE, u32(2)).status, NDIS_STATUS_SUCCESS);  // independent
    EXPECT_EQ(read_u32(device->query(OID_DOT11_DESIRED_BSS_TYPE, 4).data), 2u);
    EXPECT_EQ(device->set(OID_DOT11_DESIRED_BSS_TYPE, u32(7)).status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(read_u32(device->query(OID_DOT11_DESIRED_BSS_TYPE, 4).data), 2u);
}

// With the fault plan failing each allocation of these OIDs once, each fails cleanly and nothing stays behind.
TEST_F(ScriptedCoreTest, EachAllocationOfAPatternAddFailingOnceLeavesNothing) {
    mef(fake_core::Script{});
    removal(fake_core::Script{});
    const std::size_t before = live_blocks();
    std::vector<UCHAR> pattern;
    put_pattern(pattern, 0, 77, 0);
    struct Step {
        NDIS_OID oid;
        std::vector<UCHAR> data;
    };
    const Step steps[] = {{OID_PM_ADD_WOL_PATTERN, pattern}};
    for (const Step& step : steps) {
        for (std::uint64_t n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << std::hex << step.oid << std::dec << " allocation " << n);
            const std::uint64_t seen = machine.faults().allocations_seen();
            machine.faults().fail_nth_allocation(n);
            const host::OidResult result = device->set(step.oid, step.data);
            const bool failed = machine.faults().allocations_seen() - seen >= n;
            machine.faults().clear();
            if (!failed) {
                EXPECT_EQ(result.status, NDIS_STATUS_SUCCESS);
                break;
            }
            EXPECT_EQ(result.status, NDIS_STATUS_RESOURCES);
            EXPECT_EQ(live_blocks(), before);
            ASSERT_LT(n, 50u);
        }
        if (step.oid == OID_PM_ADD_WOL_PATTERN) {
            EXPECT_EQ(ppavo->wol_num_entries, 1u);
            ASSERT_EQ(device->set(OID_PM_REMOVE_WOL_PATTERN, u32(77)).status, NDIS_STATUS_SUCCESS);
        }
    }
    EXPECT_EQ(live_blocks(), before);
}

}  // namespace general_oids_test
