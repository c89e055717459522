// OID requests through the NDIS host: serialisation, pended completion, direct requests and buffer bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ndis_fixture.h"
#include "platform/ndis_oid.h"
#include "scripted_miniport.h"

namespace ndis_oid_test {

using platform_test::bytes_of;
using platform_test::NdisTest;
using platform_test::Script;
using platform_test::ScriptScope;
using platform_test::ulong_of;

// Ordinary OID requests are serialised: the second reaches the miniport only after the first
// completes.
TEST_F(NdisTest, OrdinaryRequestsAreHandedDownOneAtATime) {
    host::Adapter& adapter = start_adapter();
    host::OidRequestArgs vendor{NdisRequestQueryInformation, OID_GEN_VENDOR_ID};
    vendor.buffer_length = 4;
    host::OidRequestArgs description{NdisRequestQueryInformation, OID_GEN_VENDOR_DESCRIPTION};
    description.buffer_length = 64;
    const auto first = adapter.issue(vendor);
    const auto second = adapter.issue(description);
    EXPECT_TRUE(adapter.oid(first).delivered);
    EXPECT_FALSE(adapter.oid(second).delivered);  // waits behind the pended first request
    // Waiting on the second also drives the first to completion, since it sits ahead in the queue.
    ASSERT_TRUE(adapter.wait_oid(second));
    EXPECT_EQ(ulong_of(adapter.oid(first).data), test_miniport::kVendorId);
    // The description comes back NUL-terminated, so it is read as a C string.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(adapter.oid(second).data.data())), "test miniport");
    // Completion times confirm the order in which the two requests finished.
    EXPECT_LE(adapter.oid(first).completed_at_ns, adapter.oid(second).completed_at_ns);
    expect_clean();
}

TEST_F(NdisTest, QueryAndSetResultsCarryTheirCounts) {
    host::Adapter& adapter = start_adapter();
    // A 2-byte buffer is too short for the 4-byte frame size: no data comes back, and bytes_needed
    // tells the size required.
    const auto short_query = adapter.query(OID_GEN_MAXIMUM_FRAME_SIZE, 2);
    EXPECT_EQ(short_query.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(short_query.bytes_needed, 4u);
    EXPECT_TRUE(short_query.data.empty());
    const auto set = adapter.set(OID_GEN_CURRENT_PACKET_FILTER, bytes_of(NDIS_PACKET_TYPE_DIRECTED));
    EXPECT_EQ(set.status, NDIS_STATUS_SUCCESS);
    // bytes_read shows the 4-byte filter was consumed; the miniport's observed value confirms it
    // arrived.
    EXPECT_EQ(set.bytes_read, 4u);
    EXPECT_EQ(test_miniport::observed.packet_filter, NDIS_PACKET_TYPE_DIRECTED);
    // This OID is not supported, and the direct path refuses the link speed query as well.
    EXPECT_EQ(adapter.query(OID_802_3_PERMANENT_ADDRESS, 6).status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(adapter.direct_query(OID_GEN_LINK_SPEED, 4).status, NDIS_STATUS_NOT_SUPPORTED);
    expect_clean();
}

TEST_F(NdisTest, RevisionOneCharacteristicsCarryNoDirectOidHandlers) {
    struct Case {
        bool revision_1;
        USHORT size;
        bool direct;
    };
    // A revision-1 registration gives 72-byte characteristics without direct OID handlers; the
    // other gives 80 bytes with both handlers.
    for (const Case c : {Case{true, 72, false}, Case{false, 80, true}}) {
        SCOPED_TRACE(c.size);
        // Set before loading so driver_entry registers the chosen revision.
        test_miniport::faults.revision_1 = c.revision_1;
        host::Driver& d = ndis.load(test_miniport::driver_entry, {"testmp"});
        ASSERT_TRUE(d.loaded());
        EXPECT_EQ(d.characteristics().Header.Size, c.size);
        EXPECT_EQ(d.characteristics().MinorNdisVersion, 30);
        EXPECT_EQ(d.characteristics().DirectOidRequestHandler != nullptr, c.direct);
        EXPECT_EQ(d.characteristics().CancelDirectOidRequestHandler != nullptr, c.direct);
        // Each round unloads its driver so the next load starts afresh.
        d.unload();
    }
    expect_clean();
}

using platform_test::ScriptedTest;

TEST_F(ScriptedTest, OutOfBoundsAnswersAreCaught) {
    // The vendor-ID query claims 8 bytes written into a 4-byte buffer; every other query writes
    // one byte past the buffer.
    script.oid = [](NDIS_OID_REQUEST* request) {
        auto& q = request->DATA.QUERY_INFORMATION;
        if (q.Oid == OID_GEN_VENDOR_ID) {
            std::memset(q.InformationBuffer, 0, q.InformationBufferLength);
            q.BytesWritten = q.InformationBufferLength + 4;  // claims more than the buffer holds
            return NDIS_STATUS_SUCCESS;
        }
        std::memset(q.InformationBuffer, 0x77, q.InformationBufferLength + 1);  // writes one byte past the end
        q.BytesWritten = q.InformationBufferLength;
        return NDIS_STATUS_SUCCESS;
    };
    host::Adapter& adapter = start();
    const auto claimed = adapter.query(OID_GEN_VENDOR_ID, 4);
    // The answer is cut to the 4 bytes the buffer holds, even though 8 were claimed.
    EXPECT_EQ(claimed.data.size(), 4u);
    expect_violation("NdisMOidRequestComplete", "8 bytes written into a buffer of 4");
#if defined(__SANITIZE_ADDRESS__)
    // Under the address sanitizer the guard bytes are poisoned: that write past the end stops the run at once.
    return;
#endif
    // The overrun lands in the guard bytes after the buffer, which the host checks on completion.
    adapter.query(OID_GEN_LINK_SPEED, 4);
    expect_violation("MiniportOidRequest", "wrote past the end of its information buffer");
}

// The buffer is not zero-filled: a query answer that reports bytes it never wrote shows them, whatever their place.
TEST_F(ScriptedTest, AQueryAnswerThatReportsBytesItNeverWroteIsCaught) {
    struct Case {
        ULONG written_from;  // the handler writes [written_from, written_to) and reports `reported`
        ULONG written_to;
        ULONG reported;
        const char* violation;  // null: clean
    };
    // In each case the handler zeroes a range and reports a count; a run of four or more stale
    // bytes inside the reported count is reported.
    const Case cases[] = {
        {0, 16, 16, nullptr},
        {0, 12, 16, "reports 16 bytes written, but bytes 12-15 still hold"},
        {4, 16, 16, "reports 16 bytes written, but bytes 0-3 still hold"},
        {0, 13, 16, nullptr},  // three stale bytes in a row could be data: four are not
        {0, 0, 0, nullptr},
    };
    // Points at the case in progress; the handler reads it through the reference capture, so it
    // must be set before each query.
    const Case* current = nullptr;
    script.oid = [&current](NDIS_OID_REQUEST* request) {
        auto& q = request->DATA.QUERY_INFORMATION;
        auto* bytes = static_cast<UCHAR*>(q.InformationBuffer);
        for (ULONG i = current->written_from; i < current->written_to; ++i) bytes[i] = 0;
        q.BytesWritten = current->reported;
        return NDIS_STATUS_SUCCESS;
    };
    host::Adapter& adapter = start();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.written_from) + "-" + std::to_string(c.written_to));
        current = &c;
        // The same 16-byte query runs for every case.
        adapter.query(OID_GEN_VENDOR_ID, 16);
        if (c.violation != nullptr) {
            expect_violation("MiniportOidRequest", c.violation);
        } else {
            expect_clean();
        }
    }
}

TEST_F(ScriptedTest, CompletionInsideTheHandlerIsFineWhenItReturnsPendingAndCaughtOtherwise) {
    // The handler completes the request itself and then returns; only the link-speed query returns
    // PENDING, as the rule requires.
    script.oid = [this](NDIS_OID_REQUEST* request) {
        NdisMOidRequestComplete(script.adapter_handle, request, NDIS_STATUS_SUCCESS);
        return request->DATA.QUERY_INFORMATION.Oid == OID_GEN_LINK_SPEED ? NDIS_STATUS_PENDING : NDIS_STATUS_SUCCESS;
    };
    host::Adapter& adapter = start();
    const auto pended = adapter.query(OID_GEN_LINK_SPEED, 4);
    // The request counts as pended, with the status given at completion.
    EXPECT_TRUE(pended.pended);
    EXPECT_EQ(pended.status, NDIS_STATUS_SUCCESS);
    expect_clean();
    // Completing inside the handler and then returning SUCCESS is reported.
    adapter.query(OID_GEN_VENDOR_ID, 4);
    expect_violation("NdisMOidRequestComplete", "although its handler returned NDIS_STATUS_SUCCESS");
}

TEST_F(ScriptedTest, RequestNeverCompletedIsReportedWhileWaitingAndAtHalt) {
    script.oid = [](NDIS_OID_REQUEST*) { return NDIS_STATUS_PENDING; };
    host::Adapter& adapter = start();
    // The query waits, finds no completion, and reports it as never completed.
    const auto result = adapter.query(OID_GEN_LINK_SPEED, 4);
    EXPECT_FALSE(result.completed);
    expect_violation("NdisMOidRequestComplete", "never completed");
    // At halt, the request still pending is reported again, by name.
    adapter.halt();
    expect_violation("MiniportHaltEx", "OID_GEN_LINK_SPEED is still pending");
}

TEST_F(ScriptedTest, DirectRequestsAreNotQueuedBehindAPendedOrdinaryOne) {
    NDIS_OID_REQUEST* held = nullptr;
    // The ordinary request is kept pending and stored so the test can complete it later by hand.
    script.oid = [&](NDIS_OID_REQUEST* request) {
        held = request;
        return NDIS_STATUS_PENDING;
    };
    script.direct_oid = [](NDIS_OID_REQUEST* request) {
        request->DATA.SET_INFORMATION.BytesRead = request->DATA.SET_INFORMATION.InformationBufferLength;
        return NDIS_STATUS_SUCCESS;
    };
    host::Adapter& adapter = start();
    // Query type, OID, no input data, 4-byte buffer.
    const auto ordinary = adapter.issue({NdisRequestQueryInformation, OID_GEN_LINK_SPEED, {}, 4});
    // The direct set completes even while the ordinary request is still pending.
    const auto direct = adapter.direct_set(OID_GEN_CURRENT_PACKET_FILTER, bytes_of(1));
    EXPECT_EQ(direct.status, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(adapter.oid(ordinary).completed);
    // The ordinary request completes only once the stored request is completed by hand.
    NdisMOidRequestComplete(adapter.handle(), held, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(adapter.oid(ordinary).completed);
    expect_clean();
}

TEST_F(ScriptedTest, MethodRequestsCarryInputAndOutputLengths) {
    // A method request shares one InformationBuffer for input and output: the handler reads the
    // two input bytes and writes their sum just after them.
    script.oid = [](NDIS_OID_REQUEST* request) {
        auto& m = request->DATA.METHOD_INFORMATION;
        EXPECT_EQ(request->RequestType, NdisRequestMethod);
        EXPECT_EQ(m.InputBufferLength, 2u);
        EXPECT_EQ(m.OutputBufferLength, 16u);
        EXPECT_EQ(m.MethodId, 3u);
        auto* bytes = static_cast<UCHAR*>(m.InformationBuffer);
        bytes[2] = static_cast<UCHAR>(bytes[0] + bytes[1]);
        m.BytesRead = 2;
        m.BytesWritten = 3;
        return NDIS_STATUS_SUCCESS;
    };
    host::Adapter& adapter = start();
    // Input {4, 5}, 16 bytes of output room, method id 3.
    const auto result = adapter.method(OID_RECEIVE_FILTER_SET_FILTER, {4, 5}, 16, 3);
    EXPECT_EQ(result.status, NDIS_STATUS_SUCCESS);
    // BytesWritten 3 returns the first three buffer bytes: the input 4 and 5, then their sum 9.
    EXPECT_EQ(result.data, (std::vector<UCHAR>{4, 5, 9}));
    EXPECT_EQ(result.bytes_read, 2u);
    expect_clean();
}

TEST_F(NdisTest, RequestsToAnAdapterThatIsNotInitialisedAreRefused) {
    // The adapter is only added, never initialised.
    host::Adapter& adapter = load_adapter();
    const auto result = adapter.query(OID_GEN_LINK_SPEED, 4);
    // The query is refused with ADAPTER_NOT_READY, and the host reports that the adapter is only
    // added.
    EXPECT_EQ(result.status, NDIS_STATUS_ADAPTER_NOT_READY);
    expect_violation("host", "which is added");
}

}  // namespace ndis_oid_test
