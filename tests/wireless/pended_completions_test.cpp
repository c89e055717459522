// The completions of pended OIDs: which OID each finishes, with what status and byte count, and what it copies.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "adapter_fixture.h"
#include "control/pavo_oid.h"
#include "control/pavo_oid_complete.h"
#include "control/pavo_private.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_driver.h"
#include "frame/pavo_main.h"
#include "frame/pavo_ndis6.h"
#include "frame/pavo_rx.h"
#include "platform/ndis_oid.h"
#include "platform/dot11.h"
#include "status_reader.h"

namespace pended_completions_test {

using adapter_test::AdapterTest;

// A running adapter with one OID pended through NDIS; the test then makes the record look as the OID under test
// leaves it (its OID, type and information buffer), keeping NDIS's request and its byte-count fields.
class PendedCompletionsTest : public AdapterTest {
protected:
    PendedCompletionsTest() {
        device = &add_device();
        EXPECT_EQ(device->initialize(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(device->restart(), NDIS_STATUS_SUCCESS);
        ppavo = pavo_global_adapter;
    }
    ~PendedCompletionsTest() override {
        if (ppavo != nullptr && ppavo->pending_oid.oid != 0) pavo_ndis_complete_pending_oid(ppavo, NDIS_STATUS_FAILURE);
        device->halt();
        expect_no_violations();
    }

    // Pends a set; the record then names `oid` of `type` with `buffer` (null: none) of `length` bytes.
    void pend(NDIS_OID oid, ULONG type, UCHAR* buffer, ULONG length) {
        id = adapter_test::issue_pending_wake(*device, 600);
        ASSERT_TRUE(device->oid(id).pended);
        ppavo->pending_oid.oid = oid;
        ppavo->pending_oid.oid_type = type;
        ppavo->pending_oid.info_buffer = buffer;
        ppavo->pending_oid.info_buffer_length = length;
        *ppavo->pending_oid.pbytes_used = 0xA5A5;
    }

    const host::OidResult& result() { return device->oid(id); }

    host::Adapter* device = nullptr;
    pavo_adapter* ppavo = nullptr;
    std::uint64_t id = 0;
};

TEST_F(PendedCompletionsTest, TheGenericCompletionFinishesWhateverIsPendingWithTheMappedStatus) {
    pend(OID_DOT11_WFD_DEVICE_INFO, PAVO_OID_TYPE_SET, nullptr, 0);
    EXPECT_EQ(oid_generic_complete_handler(ppavo, 0, CORA_STATUS_NOSUPPORT, nullptr, 0, nullptr), CORA_STATUS_SUCCESS);
    ASSERT_TRUE(result().completed);
    EXPECT_EQ(result().status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(result().bytes_read, 0xA5A5u);  // counts untouched
    // Nothing pending any more: only a log, no second completion.
    EXPECT_EQ(oid_generic_complete_handler(ppavo, 0, CORA_STATUS_SUCCESS, nullptr, 0, nullptr), CORA_STATUS_SUCCESS);
}

TEST_F(PendedCompletionsTest, AGuardedCompletionLeavesAnotherOidPendingAndUntouched) {
    pend(PAVO_OID_TX_POWER_CFG, PAVO_OID_TYPE_SET, nullptr, 0);
    EXPECT_EQ(pavo_get_txpwr_complete(ppavo, 0, CORA_STATUS_SUCCESS, nullptr, 8, nullptr), CORA_STATUS_FAILURE);
    EXPECT_FALSE(result().completed);
    EXPECT_EQ(ppavo->pending_oid.oid, 0xFFFF000Cu);
    EXPECT_EQ(pavo_set_txpwr_complete(ppavo, 0, CORA_STATUS_SUCCESS, nullptr, 8, nullptr), CORA_STATUS_SUCCESS);
    ASSERT_TRUE(result().completed);
    EXPECT_EQ(result().status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(result().bytes_read, 8u);
}

// A core request carries the OID it was issued for: when it completes after that OID was finished (and another
// pended with the same OID), it neither writes its count into the new request nor completes it.
TEST_F(PendedCompletionsTest, ALateCoreCompletionLeavesTheNextOidAlone) {
    pend(PAVO_OID_HOST_FW_CMD, PAVO_OID_TYPE_SET, nullptr, 0);
    const std::uint64_t first = id;
    UCHAR eeprom[16] = {};
    ULONG length = sizeof(eeprom);
    ASSERT_EQ(pavo_read_eeprom(ppavo->priv[0], 0, &length, eeprom, pavo_host_fw_cmd_complete, nullptr),
              CORA_STATUS_PENDING);
    // The first OID ends before its core request does.
    ASSERT_EQ(pavo_ndis_complete_pending_oid(ppavo, NDIS_STATUS_REQUEST_ABORTED), CORA_STATUS_SUCCESS);
    ASSERT_TRUE(device->oid(first).completed);
    pend(PAVO_OID_HOST_FW_CMD, PAVO_OID_TYPE_SET, nullptr, 0);
    ASSERT_NE(id, first);
    machine.advance(100'000'000);  // the firmware answers the late request
    // Completed by the wrong answer, the record is cleared: nothing after this may read it.
    ASSERT_FALSE(result().completed);
    EXPECT_EQ(ppavo->pending_oid.oid, 0xFFFF0001u);
    EXPECT_EQ(*ppavo->pending_oid.pbytes_used, 0xA5A5u);
    EXPECT_EQ(device->oid(first).status, NDIS_STATUS_REQUEST_ABORTED);
    // Its own completion still finishes it.
    EXPECT_EQ(pavo_host_fw_cmd_complete(ppavo, 0, CORA_STATUS_SUCCESS, nullptr, 6, nullptr), CORA_STATUS_SUCCESS);
    ASSERT_TRUE(result().completed);
    EXPECT_EQ(result().bytes_read, 6u);
}

TEST_F(PendedCompletionsTest, AFailedFirmwareUpgradeIsReportedAsTheFailure) {
    pend(PAVO_OID_QELT_FIRMWARE_UPGRADE, PAVO_OID_TYPE_SET, nullptr, 0);
    EXPECT_EQ(pavo_firmware_update_complete(ppavo, 0, CORA_STATUS_TIMEOUT, nullptr, 4, nullptr), CORA_STATUS_SUCCESS);
    ASSERT_TRUE(result().completed);
    EXPECT_EQ(result().status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(result().bytes_read, 4u);
}

TEST_F(PendedCompletionsTest, RegisterCompletionsCountTwelveForAQueryAndLeaveASetsCount) {
    pend(PAVO_OID_REG_CMD, PAVO_OID_TYPE_SET, nullptr, 0);
    pavo_reg_cmd_complete(ppavo, 0, CORA_STATUS_SUCCESS, nullptr, 40, nullptr);
    EXPECT_EQ(result().bytes_read, 0xA5A5u);
    pend(PAVO_OID_REG_CMD, PAVO_OID_TYPE_QUERY, nullptr, 0);
    pavo_reg_cmd_complete(ppavo, 0, CORA_STATUS_SUCCESS, nullptr, 40, nullptr);
    EXPECT_EQ(result().bytes_read, 12u);
}

// A statistics answer lands only inside the pending OID's buffer; the count says what was copied (0 on failure).
struct StatsCase {
    const char* name;
    cora_status (*complete)(pavo_adapter*, ULONG, cora_status, PVOID, ULONG, PVOID);
    ULONG answer_length;
    ULONG buffer_length;
    cora_status status;
    NDIS_STATUS expected_status;
    ULONG expected_count;
    ULONG copy_from;  // answer offset
    ULONG copy_to;    // buffer offset
    ULONG copied;
};

const StatsCase kStatsCases[] = {
    {"link_whole", pavo_link_stats_complete, 60, 60, CORA_STATUS_SUCCESS, NDIS_STATUS_SUCCESS, 60, 0, 0, 60},
    {"link_cut_to_buffer", pavo_link_stats_complete, 60, 40, CORA_STATUS_SUCCESS, NDIS_STATUS_SUCCESS, 40, 0, 0, 40},
    {"link_short_answer", pavo_link_stats_complete, 59, 60, CORA_STATUS_SUCCESS, NDIS_STATUS_INVALID_PARAMETER, 0, 0,
     0, 0},
    {"link_failed", pavo_link_stats_complete, 60, 60, CORA_STATUS_TIMEOUT, NDIS_STATUS_FAILURE, 0, 0, 0, 0},
    {"devices_three", pavo_get_authorized_devices_complete, 20, 198, CORA_STATUS_SUCCESS, NDIS_STATUS_SUCCESS, 24, 0,
     4, 20},
    {"devices_cut", pavo_get_authorized_devices_complete, 20, 10, CORA_STATUS_SUCCESS, NDIS_STATUS_SUCCESS, 10, 0, 4,
     6},
    {"boot_status", pavo_device_boot_status_complete, 272, 532, CORA_STATUS_SUCCESS, NDIS_STATUS_SUCCESS, 276, 0, 4,
     272},
    // An answer that would fit the whole buffer but not what is left after offset 4.
    {"devices_as_long_as_the_buffer", pavo_get_authorized_devices_complete, 10, 10, CORA_STATUS_SUCCESS,
     NDIS_STATUS_SUCCESS, 10, 0, 4, 6},
    {"boot_status_cut", pavo_device_boot_status_complete, 272, 274, CORA_STATUS_SUCCESS, NDIS_STATUS_SUCCESS, 274, 0,
     4, 270},
    {"timeslice_short", pavo_timeslice_statistics_complete, 23, 64, CORA_STATUS_SUCCESS,
     NDIS_STATUS_INVALID_PARAMETER, 0, 0, 0, 0},
    {"leaky_ap", pavo_leaky_ap_request_complete, 5, 12, CORA_STATUS_SUCCESS, NDIS_STATUS_SUCCESS, 9, 4, 8, 1},
    {"leaky_ap_no_room", pavo_leaky_ap_request_complete, 5, 8, CORA_STATUS_SUCCESS, NDIS_STATUS_SUCCESS, 0, 4, 8, 0},
};

class StatsCompletionTest : public PendedCompletionsTest, public ::testing::WithParamInterface<StatsCase> {};

TEST_P(StatsCompletionTest, CopiesOnlyWithinTheBufferAndCountsWhatItCopied) {
    const StatsCase& c = GetParam();
    std::vector<UCHAR> answer(c.answer_length);
    for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<UCHAR>(0x10 + i);
    std::vector<UCHAR> buffer(c.buffer_length + 16, 0xCB);  // 16 guard bytes behind the OID's buffer
    pend(PAVO_OID_LINK_STATS, PAVO_OID_TYPE_QUERY, buffer.data(), c.buffer_length);
    c.complete(ppavo, 0, c.status, answer.data(), c.answer_length, nullptr);
    ASSERT_TRUE(result().completed);
    EXPECT_EQ(result().status, c.expected_status);
    EXPECT_EQ(result().bytes_read, c.expected_count);
    for (ULONG i = 0; i < c.copied; ++i) ASSERT_EQ(buffer[c.copy_to + i], answer[c.copy_from + i]) << i;
    for (std::size_t i = c.buffer_length; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xCB) << i;
    if (c.copied == 0) {
        for (ULONG i = 0; i < c.buffer_length; ++i) ASSERT_EQ(buffer[i], 0xCB) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Completions, StatsCompletionTest, ::testing::ValuesIn(kStatsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A pending statistics OID that has no buffer to copy into is failed, never written through.
TEST_F(PendedCompletionsTest, AStatisticsAnswerWithoutABufferFailsTheOid) {
    std::vector<UCHAR> answer(60, 0x11);
    pend(PAVO_OID_LINK_STATS, PAVO_OID_TYPE_QUERY, nullptr, 60);
    pavo_link_stats_complete(ppavo, 0, CORA_STATUS_SUCCESS, answer.data(), 60, nullptr);
    ASSERT_TRUE(result().completed);
    EXPECT_EQ(result().status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(result().bytes_read, 0u);
}

// Time-slice entries go whole: a buffer that ends inside an entry takes the entries before it, an answer that
// holds fewer than its count says only those, and the count in the buffer says how many arrived.
TEST_F(PendedCompletionsTest, TimesliceStatisticsCopyWholeEntriesAndSayHowMany) {
    struct Case {
        USHORT count;         // as the answer says
        ULONG answer_length;  // 24 + 16 per entry present
        ULONG buffer_length;
        ULONG entries;        // whole entries the buffer receives
    };
    for (const Case& c : {Case{2, 56, 40, 1}, Case{2, 56, 55, 1}, Case{2, 56, 56, 2}, Case{3, 56, 200, 2},
                          Case{1, 56, 200, 1}, Case{2, 56, 39, 0}}) {
        SCOPED_TRACE(testing::Message() << c.count << " " << c.buffer_length);
        std::vector<UCHAR> answer(c.answer_length);
        for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<UCHAR>(0x10 + i);
        answer[20] = static_cast<UCHAR>(c.count);
        answer[21] = 0;
        std::vector<UCHAR> buffer(c.buffer_length + 16, 0xCB);
        pend(PAVO_OID_QELT_TIMESLICE_STATISTICS, PAVO_OID_TYPE_QUERY, buffer.data(), c.buffer_length);
        pavo_timeslice_statistics_complete(ppavo, 0, CORA_STATUS_SUCCESS, answer.data(), c.answer_length, nullptr);
        ASSERT_TRUE(result().completed);
        EXPECT_EQ(result().status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(result().bytes_read, 24 + 16 * c.entries);
        EXPECT_EQ(buffer[20], c.entries);
        EXPECT_EQ(buffer[21], 0);
        for (ULONG i = 24; i < 24 + 16 * c.entries; ++i) ASSERT_EQ(buffer[i], answer[i]) << i;
        for (std::size_t i = c.buffer_length; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xCB) << i;
    }
}

TEST_F(PendedCompletionsTest, EapolStatisticsAddTheInterfacesOwnCounters) {
    ppavo->priv[0]->eapol_tx_frames_from_ndis = 0x0102;
    ppavo->priv[0]->eapol_rx_frames_from_fw = 0x0304;
    std::vector<UCHAR> answer(40, 0x77);
    std::vector<UCHAR> buffer(44, 0);
    pend(PAVO_OID_EAPOL_STATS, PAVO_OID_TYPE_QUERY, buffer.data(), 44);
    pavo_eapol_stats_complete(ppavo, 0, CORA_STATUS_SUCCESS, answer.data(), 40, nullptr);
    EXPECT_EQ(result().bytes_read, 44u);
    EXPECT_EQ(buffer[39], 0x77);
    EXPECT_EQ((std::vector<UCHAR>(buffer.begin() + 40, buffer.end())), (std::vector<UCHAR>{0x02, 0x01, 0x04, 0x03}));
}

TEST_F(PendedCompletionsTest, AMissingInterfaceStillCompletesTheOidWithAFailure) {
    std::vector<UCHAR> answer(60, 1);
    std::vector<UCHAR> buffer(60, 0);
    pend(PAVO_OID_LINK_STATS, PAVO_OID_TYPE_QUERY, buffer.data(), 60);
    EXPECT_EQ(pavo_link_stats_complete(ppavo, 9, CORA_STATUS_SUCCESS, answer.data(), 60, nullptr), CORA_STATUS_FAILURE);
    ASSERT_TRUE(result().completed);
    EXPECT_EQ(result().status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(result().bytes_read, 0u);
}

TEST_F(PendedCompletionsTest, AFailedMulticastSetClearsThePortsSavedList) {
    const UCHAR list[12] = {1, 0, 0x5e, 0, 0, 1, 1, 0, 0x5e, 0, 0, 2};
    ASSERT_EQ(pavo_rx_set_multicast_list(ppavo, 2, list, 0), CORA_STATUS_SUCCESS);
    pend(OID_802_3_MULTICAST_LIST, PAVO_OID_TYPE_SET, nullptr, 0);
    pavo_multicast_list_complete(ppavo, 0, CORA_STATUS_FAILURE, nullptr, 0, nullptr);
    EXPECT_EQ(result().status, NDIS_STATUS_FAILURE);
    ULONG count = 9;
    UCHAR saved[32 * 6];
    ASSERT_EQ(pavo_rx_get_multicast_list(ppavo, &count, saved, 0), CORA_STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
}

// The statistics block of the station port (four PHYs: 256 bytes and 144 per PHY) lands only in a buffer that
// holds it; a shorter one hears how many bytes it needs.
TEST_F(PendedCompletionsTest, Dot11StatisticsCompleteWithinTheBufferOrAskForMore) {
    std::vector<UCHAR> record(368, 0x01);
    for (ULONG length : {831u, 832u}) {
        SCOPED_TRACE(length);
        std::vector<UCHAR> buffer(length + 16, 0xCB);
        pend(OID_DOT11_STATISTICS, PAVO_OID_TYPE_QUERY, buffer.data(), length);
        pavo_dot11_statistics_complete(ppavo, 0, CORA_STATUS_SUCCESS, record.data(), 368, nullptr);
        ASSERT_TRUE(result().completed);
        if (length == 831) {
            EXPECT_EQ(result().status, NDIS_STATUS_BUFFER_TOO_SHORT);
            EXPECT_EQ(result().bytes_needed, 832u);
            EXPECT_EQ(result().bytes_read, 0u);
            EXPECT_EQ(buffer, std::vector<UCHAR>(length + 16, 0xCB));
        } else {
            EXPECT_EQ(result().status, NDIS_STATUS_SUCCESS);
            EXPECT_EQ(result().bytes_read, 832u);
            EXPECT_EQ(buffer[32 + 40], 0x01);  // the first security counter of the unicast MAC block
            for (std::size_t i = length; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xCB) << i;
        }
    }
}

// A scan ends with one confirmation: success for a cancelled scan, the scan's own status otherwise; the extra
// probe-request element is released whether the scan succeeded or not.
TEST_F(PendedCompletionsTest, AScanConfirmsOnceAndReleasesItsExtraElement) {
    struct Case {
        const char* name;
        cora_status status;
        bool extra_element;
        NDIS_STATUS confirmed;
    };
    const Case cases[] = {
        {"cancelled", CORA_STATUS_ABORTED, false, NDIS_STATUS_SUCCESS},
        {"failed_without_element", CORA_STATUS_TIMEOUT, false, NDIS_STATUS_FAILURE},
        {"done_with_element", CORA_STATUS_SUCCESS, true, NDIS_STATUS_SUCCESS},
    };
    const UCHAR element[] = {221, 4, 0x00, 0x11, 0x22, 0x33};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ULONG index = 99;
        if (c.extra_element) {
            ASSERT_EQ(pavo_alloc_custom_ie_index(ppavo, 0, 0x0010, sizeof(element), element, &index),
                      CORA_STATUS_SUCCESS);
        }
        const std::size_t before = status_reader::of_code(*device, 0x40030000).size();
        pavo_scan_complete_handler(ppavo, 0, c.status, nullptr, 0, nullptr);
        const auto confirms = status_reader::of_code(*device, 0x40030000);
        ASSERT_EQ(confirms.size(), before + 1);
        EXPECT_EQ(confirms.back().port, 0u);
        ASSERT_EQ(confirms.back().buffer.size(), 4u);
        EXPECT_EQ(static_cast<NDIS_STATUS>(status_reader::le32(confirms.back().buffer, 0)), c.confirmed);
        if (c.extra_element) {
            EXPECT_EQ(ppavo->custom_ie[index].mask, 0u);  // the slot is free again
            EXPECT_EQ(pavo_free_additional_scan_ie(ppavo), CORA_STATUS_EMPTY);
        }
    }
}

TEST(CopyOut, TakesTheRangeOneBufferAtATime) {
    const UCHAR source[4] = {1, 2, 3, 4};
    UCHAR destination[8] = {};
    ULONG skip = 10;
    const ULONG wanted = 5;
    EXPECT_EQ(pavo_copy_out(&skip, source, 4, destination, &wanted), 0u);
    EXPECT_EQ(skip, 6u);
    skip = 2;
    EXPECT_EQ(pavo_copy_out(&skip, source, 4, destination, &wanted), 2u);
    EXPECT_EQ(skip, 0u);
    EXPECT_EQ(destination[0], 3);
    EXPECT_EQ(destination[1], 4);
    const ULONG none = 0;
    EXPECT_EQ(pavo_copy_out(&skip, source, 4, destination, &none), 0u);
}

}  // namespace pended_completions_test
