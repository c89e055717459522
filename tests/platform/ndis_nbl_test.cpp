// NET_BUFFER_LIST, NET_BUFFER and MDL: information-slot layouts, pools, fragments, copies and data-start moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "host/ndis_objects.h"
#include "ndis_fixture.h"
#include "platform/ndis_nbl.h"

namespace ndis_nbl_test {

using platform_test::NdisTest;

constexpr ULONG kPoolTag = 0x6c6f6f50;  // "Pool"

// Each info union overlays its bitfields on the single pointer-sized Value, so reading Value back
// shows exactly which bits a field set.
TEST(NblInfoLayout, FieldsSitAtTheirBits) {
    NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO checksum{};
    checksum.Receive.IpChecksumSucceeded = 1;
    checksum.Receive.UdpChecksumFailed = 1;
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(checksum.Value),
              NDIS_CHECKSUM_RECEIVE_IP_SUCCEEDED | NDIS_CHECKSUM_RECEIVE_UDP_FAILED);
    // Receive and Transmit share the same word, so Value is cleared first; otherwise the two
    // receive bits set above would still be in the transmit check.
    checksum.Value = nullptr;
    checksum.Transmit.IsIPv4 = 1;
    checksum.Transmit.TcpChecksum = 1;
    checksum.Transmit.IpHeaderChecksum = 1;
    // IsIPv4, TcpChecksum and IpHeaderChecksum land on bits 0, 2 and 4, so the word reads 0x15.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(checksum.Value), 0x1u | 0x4u | 0x10u);

    NDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO lso{};
    lso.LsoV2Transmit.MSS = 1460;
    lso.LsoV2Transmit.TcpHeaderOffset = 34;
    lso.LsoV2Transmit.Type = NDIS_TCP_LARGE_SEND_OFFLOAD_V2_TYPE;
    lso.LsoV2Transmit.IPVersion = NDIS_TCP_LARGE_SEND_OFFLOAD_IPv6;
    // MSS fills the low bits, TcpHeaderOffset starts at bit 20, Type sits at bit 30 and IPVersion
    // at bit 31; the expected word takes both the V2 type and the IPv6 constant as 1.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(lso.Value), 1460u | (34u << 20) | (1u << 30) | (1u << 31));

    NDIS_NET_BUFFER_LIST_8021Q_INFO vlan{};
    vlan.TagHeader.UserPriority = 5;
    vlan.TagHeader.VlanId = 0xABC;
    // VlanId starts at bit 4, above the priority, so 0xABC becomes 0xABC0 and the word reads
    // 0xABC5.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(vlan.Value), 5u | (0xABCu << 4));
    vlan.Value = nullptr;
    vlan.WLanTagHeader.WMMInfo = 6;
    // WMMInfo overlays the same word from bit 16, so 6 reads as 0x60000.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(vlan.Value), 6u << 16);

    NDIS_IPSEC_OFFLOAD_V1_NET_BUFFER_LIST_INFO ipsec{};
    ipsec.Receive.CryptoDone = 1;
    ipsec.Receive.CryptoStatus = 0x1234;
    // CryptoDone is bit 1 and CryptoStatus fills the upper half from bit 16.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(ipsec.Value), 0x2u | (0x1234u << 16));

    NDIS_NET_BUFFER_LIST_FILTERING_INFO filtering{};
    filtering.FilteringInfo.QueueId = 3;
    filtering.FilteringInfo.FilterId = 9;
    // QueueId fills the low 16 bits and FilterId the next 16, so the word is 0x90003.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(filtering.Value), 3u | (9u << 16));

    NET_BUFFER_LIST nbl{};
    NET_BUFFER_LIST_SET_HASH_VALUE(&nbl, 0xDEADBEEF);
    NET_BUFFER_LIST_SET_HASH_FUNCTION(&nbl, NdisHashFunctionToeplitz);
    NET_BUFFER_LIST_SET_HASH_TYPE(&nbl, NDIS_HASH_TCP_IPV4);
    EXPECT_EQ(NET_BUFFER_LIST_GET_HASH_VALUE(&nbl), 0xDEADBEEFu);
    // The hash-info slot holds only function and type OR'd together (0x201 here); the 0xDEADBEEF
    // hash value is read back above from its own slot, not from this one.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(nbl.NetBufferListInfo[NetBufferListHashInfo]), 0x201u);
    EXPECT_EQ(NET_BUFFER_LIST_GET_HASH_TYPE(&nbl), NDIS_HASH_TCP_IPV4);
    // The filtering word from above is written straight into its slot, so the queue and filter
    // accessors must read back 3 and 9.
    NET_BUFFER_LIST_INFO(&nbl, NetBufferListFilteringInfo) = filtering.Value;
    EXPECT_EQ(NET_BUFFER_LIST_RECEIVE_QUEUE_ID(&nbl), 3);
    EXPECT_EQ(NET_BUFFER_LIST_RECEIVE_FILTER_ID(&nbl), 9);
}

// Fixture with one host adapter and one NET_BUFFER_LIST pool tagged kPoolTag; the helpers build
// host send chains and read back what a NET_BUFFER describes.
class NblTest : public NdisTest {
protected:
    NblTest() {
        // Header of default type, revision 1, size 16; protocol 0; TRUE so each list comes with a
        // NET_BUFFER; no context area; kPoolTag, which AllocationsFailOnRequest also uses to fail
        // allocations by tag; data size 0.
        NET_BUFFER_LIST_POOL_PARAMETERS parameters{{NDIS_OBJECT_TYPE_DEFAULT, 1, 16}, 0, TRUE, 0, kPoolTag, 0};
        // The pool may come back null; tests that need it assert on it, and the destructor checks
        // before freeing.
        pool = NdisAllocateNetBufferListPool(adapter.handle(), &parameters);
    }
    ~NblTest() override {
        if (pool != nullptr) NdisFreeNetBufferListPool(pool);
    }

    // A host-made list over `data` split into MDLs of `piece` bytes, `backfill` unused bytes in front.
    NET_BUFFER* sent_net_buffer(const host::Frame& data, ULONG piece, ULONG backfill = 0) {
        host::SendOptions options;
        options.mdl_size = piece;
        options.backfill = backfill;
        NET_BUFFER_LIST* nbl = adapter.make_send_chain({{data}}, options);
        // Only the first NET_BUFFER is returned; the list itself stays in the adapter's send
        // records until complete_all_sends completes it.
        return nbl->FirstNetBuffer;
    }

    // A failed read, such as an MDL chain shorter than DataLength, fails the calling test, but
    // whatever was read is still returned.
    static host::Frame data_of(const NET_BUFFER* nb) {
        host::Frame out;
        EXPECT_TRUE(host::read_net_buffer(nb, out));
        return out;
    }

    // Byte i holds i, wrapping every 256, so any offset in a copy shows where its bytes came from.
    static host::Frame counting(std::size_t n) {
        host::Frame frame(n);
        std::iota(frame.begin(), frame.end(), UCHAR{0});
        return frame;
    }

    // Completes every recorded send not yet completed, so expect_clean finds nothing outstanding;
    // flags 0 because the tests run at IRQL 0, where the dispatch flag is reported.
    void complete_all_sends() {
        for (const auto& record : adapter.sends())
            if (!record.completed) NdisMSendNetBufferListsComplete(adapter.handle(), record.nbl, 0);
    }

    // Member initialisers run before the constructor body, so the adapter handle already exists
    // when the pool is allocated.
    host::Adapter& adapter = ndis.add_adapter();
    NDIS_HANDLE pool = nullptr;
};

TEST_F(NblTest, ListsComeFromTheLedgerAndGoBack) {
    ASSERT_NE(pool, nullptr);
    std::vector<UCHAR> memory(64, 0x11);
    MDL* mdl = NdisAllocateMdl(adapter.handle(), memory.data(), 64);
    // Data offset 4 plus length 60 covers the 64-byte MDL exactly; no context and no backfill.
    NET_BUFFER_LIST* nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 4, 60);
    ASSERT_NE(nbl, nullptr);
    EXPECT_EQ(nbl->NdisPoolHandle, pool);
    EXPECT_EQ(nbl->FirstNetBuffer->CurrentMdl, mdl);
    EXPECT_EQ(nbl->FirstNetBuffer->CurrentMdlOffset, 4u);
    // The ledger tracks each live object by kind, so this counts what is still allocated.
    EXPECT_EQ(machine.ledger().live_of_kind("nbl").size(), 1u);
    EXPECT_EQ(machine.ledger().live_of_kind("mdl").size(), 1u);
    NdisFreeNetBufferList(nbl);
    NdisFreeMdl(mdl);
    // The second free of the same list is reported as a violation, and the live count stays at 0
    // rather than going below.
    NdisFreeNetBufferList(nbl);
    expect_violation("NdisFreeNetBufferList", "already freed");
    EXPECT_EQ(machine.ledger().live_of_kind("nbl").size(), 0u);
}

TEST_F(NblTest, AllocationsFailOnRequest) {
    struct Case {
        const char* call;
        bool by_tag;
    };
    // One case fails the call by name, the other fails every allocation carrying the pool's tag;
    // the empty name is unused in the tag case.
    for (const Case& c : {Case{"NdisAllocateNetBufferAndNetBufferList", false}, Case{"", true}}) {
        SCOPED_TRACE(c.call);
        if (c.by_tag)
            machine.faults().fail_tag(kPoolTag);
        else
            machine.faults().fail_call(c.call);
        // Both the null MDL chain and the zero length are accepted; only the injected fault makes
        // this return null.
        EXPECT_EQ(NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, nullptr, 0, 0), nullptr);
        // Faults are cleared each round so the first case cannot make the second one pass.
        machine.faults().clear();
    }
    machine.faults().fail_call("NdisAllocateMdl");
    UCHAR byte = 0;
    EXPECT_EQ(NdisAllocateMdl(adapter.handle(), &byte, 1), nullptr);
    // An injected allocation failure counts as no violation.
    expect_clean();
}

TEST_F(NblTest, MappingAnUnmappedMdlCanFailAndThenSucceeds) {
    std::vector<UCHAR> memory(16, 0x22);
    // A bare MDL on the stack has no MDL_MAPPED_TO_SYSTEM_VA flag, so getting its system address
    // has to go through mapping.
    MDL mdl{};
    mdl.StartVa = memory.data();
    mdl.ByteCount = 16;
    machine.faults().fail_call("MmMapLockedPagesSpecifyCache");
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(&mdl, NormalPagePriority), nullptr);
    // With the one-shot fault used up, mapping succeeds and returns StartVa itself, since
    // ByteOffset is 0, and sets the mapped flag.
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(&mdl, NormalPagePriority), memory.data());
    EXPECT_NE(mdl.MdlFlags & MDL_MAPPED_TO_SYSTEM_VA, 0);
    expect_clean();
}

TEST_F(NblTest, GetDataBufferPointsIntoOneMdlOrCopiesAcrossSeveral) {
    const host::Frame frame = counting(20);
    // 2 unused bytes plus 20 of data make 22 bytes, cut into MDLs of 8, 8 and 6, so the first MDL
    // holds data bytes 0-5.
    NET_BUFFER* nb = sent_net_buffer(frame, 8, 2);  // MDLs of 8 bytes; data starts 2 bytes into the first
    EXPECT_TRUE(MmIsAddressValid(MmGetMdlVirtualAddress(nb->MdlChain->Next)));
    UCHAR storage[20] = {};
    // 6 bytes from offset 2 end exactly at the end of the first MDL, so a pointer into that MDL's
    // memory comes back, not storage.
    auto* direct = static_cast<UCHAR*>(NdisGetDataBuffer(nb, 6, storage, 1, 0));
    ASSERT_NE(direct, nullptr);
    EXPECT_NE(direct, storage);
    EXPECT_EQ(direct[0], 0);
    // 12 bytes cross into the second MDL, so they are copied into storage, which is returned.
    auto* copied = static_cast<UCHAR*>(NdisGetDataBuffer(nb, 12, storage, 1, 0));
    EXPECT_EQ(copied, storage);
    EXPECT_TRUE(std::equal(storage, storage + 12, frame.begin()));
    // Without storage, a request that spans MDLs cannot be served and yields null.
    EXPECT_EQ(NdisGetDataBuffer(nb, 12, nullptr, 1, 0), nullptr);
    // 21 bytes exceed the 20 of data, so the request fails.
    EXPECT_EQ(NdisGetDataBuffer(nb, 21, storage, 1, 0), nullptr);
    complete_all_sends();
    expect_clean();
}

TEST_F(NblTest, AdvanceAndRetreatMoveTheDataStartAndRetreatAddsRoomWhenNeeded) {
    const host::Frame frame = counting(10);
    // 2 unused bytes plus 10 of data cut into three MDLs of 4, so the data starts at offset 2.
    NET_BUFFER* nb = sent_net_buffer(frame, 4, 2);
    // The data start moves to offset 7, leaving 5 bytes; FALSE keeps any MDL it passes.
    NdisAdvanceNetBufferDataStart(nb, 5, FALSE, nullptr);
    EXPECT_EQ(nb->DataLength, 5u);
    EXPECT_EQ(data_of(nb), host::Frame(frame.begin() + 5, frame.end()));
    // Back by 7: 5 bytes of data plus the 2 unused in front fit without a new MDL.
    ASSERT_EQ(NdisRetreatNetBufferDataStart(nb, 7, 0, nullptr), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nb->DataOffset, 0u);
    EXPECT_EQ(nb->DataLength, 12u);
    // Another 6 need a new MDL in front, with 10 more bytes of room.
    ASSERT_EQ(NdisRetreatNetBufferDataStart(nb, 6, 10, nullptr), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nb->DataOffset, 10u);
    EXPECT_EQ(nb->DataLength, 18u);
    // The one MDL counted is the one this retreat allocated; the host's own send MDLs are not in
    // the ledger, as the 0 after the advance below shows.
    EXPECT_EQ(machine.ledger().live_of_kind("mdl").size(), 1u);
    UCHAR header[6] = {0xA, 0xB, 0xC, 0xD, 0xE, 0xF};
    ULONG copied = 0;
    NET_BUFFER* source = sent_net_buffer(host::Frame(header, header + 6), 0);
    // The 6 header bytes fill exactly the 6 bytes the second retreat added in front.
    ASSERT_EQ(NdisCopyFromNetBufferToNetBuffer(nb, 0, 6, source, 0, &copied), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(copied, 6u);
    const host::Frame data = data_of(nb);
    EXPECT_EQ(host::Frame(data.begin(), data.begin() + 6), host::Frame(header, header + 6));
    // Bytes 6 and 7 are the former unused bytes, with unspecified contents, so only the original
    // 10 from byte 8 on are compared.
    EXPECT_EQ(host::Frame(data.begin() + 8, data.end()), frame);
    // Advancing past the added MDL with FreeMdl gives it back.
    NdisAdvanceNetBufferDataStart(nb, 13, TRUE, nullptr);
    EXPECT_EQ(machine.ledger().live_of_kind("mdl").size(), 0u);
    EXPECT_EQ(data_of(nb), host::Frame(frame.begin() + 5, frame.end()));
    complete_all_sends();
    expect_clean();
}

// Advancing by more than the data, or asking for an alignment that is not a power of two with a smaller offset,
// is caught; the call then does what it safely can (advance to the end, return no buffer).
TEST_F(NblTest, AdvancePastTheDataAndAnImpossibleAlignmentAreCaught) {
    // 10 bytes cut into 4-byte MDLs with no unused bytes in front.
    NET_BUFFER* nb = sent_net_buffer(counting(10), 4);
    NdisAdvanceNetBufferDataStart(nb, 10, FALSE, nullptr);  // exactly the data: allowed
    EXPECT_EQ(nb->DataLength, 0u);
    expect_clean();
    // Retreating the full 10 stays within the existing MDLs, so no new one is needed and the
    // status is success.
    ASSERT_EQ(NdisRetreatNetBufferDataStart(nb, 10, 0, nullptr), NDIS_STATUS_SUCCESS);
    // One byte too many: the violation is reported and the data start is still moved to the end,
    // so DataLength is 0.
    NdisAdvanceNetBufferDataStart(nb, 11, FALSE, nullptr);
    expect_violation("NdisAdvanceNetBufferDataStart", "advance of 11 bytes past the 10 bytes of data");
    EXPECT_EQ(nb->DataLength, 0u);
    ASSERT_EQ(NdisRetreatNetBufferDataStart(nb, 10, 0, nullptr), NDIS_STATUS_SUCCESS);
    UCHAR storage[8] = {};
    // Alignment multiple 4 with offset 3 is legal, so a buffer comes back, whether direct or
    // copied.
    EXPECT_NE(NdisGetDataBuffer(nb, 4, storage, 4, 3), nullptr);  // offset just below the multiple
    expect_clean();
    struct Alignment {
        ULONG multiple, offset;
    };
    // 0 and 6 are not powers of two, 3 is not either, and 4 with offset 4 has no smaller offset;
    // each returns null and is reported.
    for (const Alignment a : {Alignment{0, 0}, Alignment{3, 0}, Alignment{4, 4}, Alignment{6, 1}}) {
        SCOPED_TRACE(std::to_string(a.multiple) + "/" + std::to_string(a.offset));
        EXPECT_EQ(NdisGetDataBuffer(nb, 4, storage, a.multiple, a.offset), nullptr);
        expect_violation("NdisGetDataBuffer", "alignment must be a power of two with a smaller offset");
    }
    complete_all_sends();
    expect_clean();
}

TEST_F(NblTest, CopyReportsAShortCopyThroughItsCount) {
    // Source of 10 counting bytes in 3-byte MDLs; destination of 6 zero bytes in one piece.
    NET_BUFFER* source = sent_net_buffer(counting(10), 3);
    NET_BUFFER* destination = sent_net_buffer(host::Frame(6, 0), 0);
    // Starting at 99 proves the call writes the count.
    ULONG copied = 99;
    // Copying 10 bytes from source offset 1 to destination offset 2 leaves room for only 4, bytes
    // 1-4, yet the status is still success; only the count shows the short copy.
    ASSERT_EQ(NdisCopyFromNetBufferToNetBuffer(destination, 2, 10, source, 1, &copied), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(copied, 4u);
    EXPECT_EQ(data_of(destination), (host::Frame{0, 0, 1, 2, 3, 4}));
    complete_all_sends();
    expect_clean();
}

TEST_F(NblTest, FragmentsSplitTheParentSharingItsMemoryWithRoomInFront) {
    // Counting bytes wrap at 256 over the 2554, which is enough to tell the fragments apart.
    const host::Frame frame = counting(54 + 2500);  // 54 header bytes, then 2500 of payload
    NET_BUFFER_LIST* parent = adapter.make_send_chain({{frame}}, host::SendOptions{.mdl_size = 1000});
    // Fragments start at byte 54, carry at most 1000 bytes of payload each, get 54 bytes of room
    // in front (DataOffsetDelta) and 8 more of backfill.
    NET_BUFFER_LIST* fragment = NdisAllocateFragmentNetBufferList(parent, pool, nullptr, 54, 1000, 54, 8, 0);
    ASSERT_NE(fragment, nullptr);
    EXPECT_EQ(fragment->ParentNetBufferList, parent);
    EXPECT_EQ(parent->ChildRefCount, 1);
    std::vector<ULONG> lengths;
    // Offset into the parent frame of the next fragment's payload; it starts after the 54 header
    // bytes.
    ULONG payload = 54;
    for (NET_BUFFER* nb = fragment->FirstNetBuffer; nb != nullptr; nb = nb->Next) {
        lengths.push_back(nb->DataLength);
        ULONG copied = 0;
        // The parent's headers are copied into the 54 bytes of room added in front of each
        // fragment.
        ASSERT_EQ(NdisCopyFromNetBufferToNetBuffer(nb, 0, 54, parent->FirstNetBuffer, 0, &copied),
                  NDIS_STATUS_SUCCESS);
        EXPECT_EQ(copied, 54u);
        const host::Frame data = data_of(nb);
        EXPECT_EQ(host::Frame(data.begin(), data.begin() + 54), host::Frame(frame.begin(), frame.begin() + 54));
        EXPECT_EQ(host::Frame(data.begin() + 54, data.end()),
                  host::Frame(frame.begin() + payload, frame.begin() + payload + nb->DataLength - 54));
        // Each fragment advances the offset by its payload length: 1000, 1000, then 500.
        payload += nb->DataLength - 54;
    }
    // 2500 bytes of payload in pieces of at most 1000 give 1000, 1000 and 500, each plus 54 bytes
    // of header room.
    EXPECT_EQ(lengths, (std::vector<ULONG>{1054, 1054, 554}));
    // The parent's memory is shared, not copied; its headers are untouched.
    EXPECT_EQ(data_of(parent->FirstNetBuffer), frame);

    // The parent cannot complete while a fragment lives; the fragment is freed by its own call and delta.
    NdisMSendNetBufferListsComplete(adapter.handle(), parent, 0);
    expect_violation("NdisMSendNetBufferListsComplete", "fragment list(s) made from it are live");
    NdisFreeNetBufferList(fragment);
    // A fragment has to be freed through NdisFreeFragmentNetBufferList, so the plain free is
    // reported.
    expect_violation("NdisFreeNetBufferList", "NdisFreeFragmentNetBufferList");
    NdisFreeFragmentNetBufferList(fragment, 40, 0);
    // The delta passed (40) differs from the 54 used at allocation and is reported, yet the
    // fragment is still freed and the parent's count drops.
    expect_violation("NdisFreeFragmentNetBufferList", "made with 54");
    EXPECT_EQ(parent->ChildRefCount, 0);
}

TEST_F(NblTest, SendCompletionChecksTheChainAndTheLevelFlag) {
    // Two lists of one byte each, chained by the host.
    NET_BUFFER_LIST* chain = adapter.make_send_chain({{{1}}, {{2}}});
    chain->Status = NDIS_STATUS_SUCCESS;
    chain->Next->Status = NDIS_STATUS_FAILURE;
    // The dispatch-level flag at IRQL 0 is reported, but both lists are still completed and
    // recorded with their own status.
    NdisMSendNetBufferListsComplete(adapter.handle(), chain, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    expect_violation("NdisMSendNetBufferListsComplete", "DISPATCH_LEVEL given at IRQL 0");
    ASSERT_EQ(adapter.sends().size(), 2u);
    EXPECT_EQ(adapter.sends()[0].status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter.sends()[1].status, NDIS_STATUS_FAILURE);

    NET_BUFFER_LIST* looped = adapter.make_send_chain({{{3}}, {{4}}});
    // The second list points back at the first, closing a loop of two.
    looped->Next->Next = looped;
    NdisMSendNetBufferListsComplete(adapter.handle(), looped, 0);
    expect_violation("NdisMSendNetBufferListsComplete", "loops back");
    // Each list of the loop was completed once before the walk stopped.
    EXPECT_TRUE(adapter.sends()[2].completed);
    EXPECT_TRUE(adapter.sends()[3].completed);
}

// The chain walks find a loop wherever it closes, without a set of what they saw.
TEST(DistinctLinks, CountsEachLinkOnceAndTellsALoop) {
    struct Link {
        Link* Next = nullptr;
    };
    struct Case {
        const char* name;
        int links;
        // Index of the link the last one points back at; -1 ends the chain with null.
        int back_to;  // the link the last one points back at; -1: the chain ends
        std::size_t distinct;
        bool loops;
    };
    const Case cases[] = {
        {"empty", 0, -1, 0, false},          {"one", 1, -1, 1, false},
        {"five", 5, -1, 5, false},           {"one onto itself", 1, 0, 1, true},
        {"back to the head", 4, 0, 4, true}, {"back to the middle", 6, 3, 6, true},
        {"last onto itself", 7, 6, 7, true}, {"long lead, short loop", 40, 37, 40, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Link> links(static_cast<std::size_t>(c.links));
        for (int i = 0; i + 1 < c.links; ++i) links[i].Next = &links[i + 1];
        if (c.back_to >= 0) links.back().Next = &links[c.back_to];
        // Set to the opposite of the expected answer so the check proves distinct_links writes the
        // flag both ways.
        bool loops = !c.loops;
        // An empty case passes a null head.
        EXPECT_EQ(host::distinct_links(links.empty() ? nullptr : &links[0], loops), c.distinct);
        EXPECT_EQ(loops, c.loops);
    }
}

TEST_F(NblTest, LoopsInAReceiveChainOrItsBuffersAreCaughtAndEachListRecordedOnce) {
    std::vector<UCHAR> memory = {1, 2, 3, 4};
    // Both lists share this MDL: the first uses all 4 bytes, the second bytes 1-3.
    MDL* mdl = NdisAllocateMdl(adapter.handle(), memory.data(), 4);
    NET_BUFFER_LIST* first = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, 4);
    NET_BUFFER_LIST* second = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 1, 3);
    first->SourceHandle = second->SourceHandle = adapter.handle();
    first->Next = second;
    second->Next = first;
    // Count 2 matches the two distinct lists; the resources flag hands both back at once, which is
    // why they can be freed at the end.
    NdisMIndicateReceiveNetBufferLists(adapter.handle(), first, 0, 2, NDIS_RECEIVE_FLAGS_RESOURCES);
    expect_violation("NdisMIndicateReceiveNetBufferLists", "the chain loops back");
    ASSERT_EQ(adapter.receives().size(), 2u);
    // Each list was recorded once despite the loop; the second one holds bytes 1-3 of the memory.
    EXPECT_EQ(adapter.receives()[1].frames.at(0), (host::Frame{2, 3, 4}));
    // The loop is broken before the next indication so only the NET_BUFFER loop is tested there.
    second->Next = nullptr;

    // A NET_BUFFER pointing back at itself.
    NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(second);
    nb->Next = nb;
    NdisMIndicateReceiveNetBufferLists(adapter.handle(), second, 0, 1, NDIS_RECEIVE_FLAGS_RESOURCES);
    expect_violation("NdisMIndicateReceiveNetBufferLists", "NET_BUFFER chain loops back");
    // The looping NET_BUFFER is recorded as one frame, not repeated.
    EXPECT_EQ(adapter.receives().back().frames.size(), 1u);
    nb->Next = nullptr;

    // An MDL chain that loops reads as a chain holding fewer bytes than claimed.
    mdl->Next = mdl;
    // The 8 bytes claimed exceed the 4 the single MDL holds; visiting the looping MDL only once
    // makes the read come up short and fail.
    NET_BUFFER_DATA_LENGTH(nb) = 8;
    host::Frame out;
    EXPECT_FALSE(host::read_net_buffer(nb, out));
    mdl->Next = nullptr;
    // Both lists are freed before the MDL they reference.
    NdisFreeNetBufferList(first);
    NdisFreeNetBufferList(second);
    NdisFreeMdl(mdl);
}

// A long run keeps a window of records: finished ones beyond record_limit go, ids keep counting, and nothing NDIS
// still holds or the miniport has not completed leaves.
TEST_F(NblTest, RecordsStayWithinTheirWindowWithoutLosingWhatIsInFlight) {
    // Up to 3 finished records are kept behind whatever is still in flight.
    adapter.record_limit = 3;
    // Gets id 1 and stays unfinished until completed below.
    const NET_BUFFER_LIST* stuck = adapter.make_send_chain({{{0xAA}}});  // never completed
    for (UCHAR i = 1; i <= 6; ++i) {
        // Send i carries i bytes of value i and gets id i + 1.
        NET_BUFFER_LIST* nbl = adapter.make_send_chain({{host::Frame(i, i)}});
        NdisMSendNetBufferListsComplete(adapter.handle(), nbl, 0);
    }
    adapter.release_completed_sends();
    // The unfinished send at the front holds every record behind it.
    EXPECT_EQ(adapter.sends().size(), 7u);
    NdisMSendNetBufferListsComplete(adapter.handle(), const_cast<NET_BUFFER_LIST*>(stuck), 0);
    adapter.release_completed_sends();
    // With nothing in flight, only the last 3 records, ids 5-7, remain.
    ASSERT_EQ(adapter.sends().size(), 3u);
    EXPECT_EQ(adapter.sends_made(), 7u);
    EXPECT_EQ(adapter.send_record(4), nullptr);
    ASSERT_NE(adapter.send_record(5), nullptr);
    // Id 5 is the loop's fourth send, hence 4 bytes of value 4.
    EXPECT_EQ(adapter.send_record(5)->frames.at(0), host::Frame(4, 4));
    EXPECT_EQ(adapter.sends().back().id, 7u);
    // A fresh chain of one list comes back unlinked, and its id continues from 7 to 8.
    EXPECT_EQ(adapter.make_send_chain({{{7}}})->Next, nullptr);
    EXPECT_EQ(adapter.sends().back().id, 8u);
    expect_clean();

    // Receives: a recycled record holds only the new list's data, however much the old one held.
    adapter.record_limit = 2;
    std::vector<UCHAR> memory = counting(64);
    MDL* mdl = NdisAllocateMdl(adapter.handle(), memory.data(), 64);
    NET_BUFFER_LIST* held = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, 1);
    held->SourceHandle = adapter.handle();
    // Flags 0 leaves this list with NDIS, so its record (id 1) is held.
    NdisMIndicateReceiveNetBufferLists(adapter.handle(), held, 0, 1, 0);
    for (ULONG length : {64u, 40u, 5u, 2u}) {
        // Each list describes the last `length` bytes of the 64, so the 64-byte record is followed
        // by shorter ones that reuse records.
        NET_BUFFER_LIST* lent = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 64 - length, length);
        lent->SourceHandle = adapter.handle();
        NdisMIndicateReceiveNetBufferLists(adapter.handle(), lent, 0, 1, NDIS_RECEIVE_FLAGS_RESOURCES);
        NdisFreeNetBufferList(lent);
    }
    // The held one stays at the front until it comes back.
    EXPECT_EQ(adapter.receives().size(), 5u);
    // The one held receive is handed back, freeing the window behind it.
    EXPECT_EQ(adapter.return_receives(), 1u);
    // Bytes 10-12 of the counting memory.
    NET_BUFFER_LIST* last = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 10, 3);
    last->SourceHandle = adapter.handle();
    NdisMIndicateReceiveNetBufferLists(adapter.handle(), last, 0, 1, NDIS_RECEIVE_FLAGS_RESOURCES);
    NdisFreeNetBufferList(last);
    EXPECT_EQ(adapter.receives_indicated(), 6u);
    EXPECT_LE(adapter.receives().size(), 5u);
    // After the return, the window trimmed away record 1.
    EXPECT_EQ(adapter.receive_record(1), nullptr);
    ASSERT_NE(adapter.receive_record(6), nullptr);
    EXPECT_EQ(adapter.receive_record(6)->frames, (std::vector<host::Frame>{{10, 11, 12}}));
    // Record 6 may reuse a slot that held 64 bytes, yet it holds only its own 3.
    EXPECT_EQ(adapter.receive_record(6)->data_lengths, (std::vector<ULONG>{3}));
    // Record 5 came from the 2-byte list at offset 62.
    EXPECT_EQ(adapter.receive_record(5)->frames, (std::vector<host::Frame>{{62, 63}}));
    // Receive 1 was already returned, so returning it again fails and is reported.
    EXPECT_FALSE(adapter.return_receive(1));
    expect_violation("host", "receive 1 is not held");
    // Freed only after its return, so no hold violation is reported.
    NdisFreeNetBufferList(held);
    NdisFreeMdl(mdl);
}

// A list made after others were released starts as a fresh one: nothing a driver left on a completed list, no
// link to the chain it came in, only its own bytes; and memory released is no longer an address a driver may use.
TEST_F(NblTest, ListsMadeAfterAReleaseStartFreshAndReleasedMemoryIsGone) {
    host::SendOptions split;
    split.mdl_size = 4;
    split.backfill = 2;
    // One list with a 10-byte NET_BUFFER, a second with 7- and 3-byte ones; each gets 2 unused
    // bytes in front and 4-byte MDLs.
    NET_BUFFER_LIST* first = adapter.make_send_chain({{counting(10)}, {counting(7), counting(3)}}, split);
    ASSERT_NE(first->Next, nullptr);
    std::vector<void*> released;
    for (NET_BUFFER_LIST* nbl = first; nbl != nullptr; nbl = nbl->Next) {
        // Marks a reserved slot and an info slot so the checks below can show neither carries into
        // a later list.
        nbl->MiniportReserved[0] = nbl;
        NET_BUFFER_LIST_INFO(nbl, TcpIpChecksumNetBufferListInfo) = reinterpret_cast<PVOID>(0x11);
        for (NET_BUFFER* nb = nbl->FirstNetBuffer; nb != nullptr; nb = nb->Next)
            for (MDL* mdl = nb->MdlChain; mdl != nullptr; mdl = mdl->Next) released.push_back(mdl->StartVa);
    }
    ASSERT_EQ(released.size(), 8u);  // 2 + 10 bytes, 2 + 7 and 2 + 3, in pieces of 4
    complete_all_sends();
    adapter.release_completed_sends();
    // Released host memory is no longer a valid address.
    for (void* address : released) EXPECT_FALSE(MmIsAddressValid(address));

    // Two rounds so a list is also checked after records were released twice.
    for (int round = 0; round < 2; ++round) {
        NET_BUFFER_LIST* next = adapter.make_send_chain({{host::Frame{0xA1, 0xB2, 0xC3}}});
        EXPECT_EQ(next->Next, nullptr);
        EXPECT_EQ(next->MiniportReserved[0], nullptr);
        EXPECT_EQ(NET_BUFFER_LIST_INFO(next, TcpIpChecksumNetBufferListInfo), nullptr);
        NET_BUFFER* nb = next->FirstNetBuffer;
        ASSERT_NE(nb, nullptr);
        EXPECT_EQ(nb->Next, nullptr);
        EXPECT_EQ(data_of(nb), (host::Frame{0xA1, 0xB2, 0xC3}));
        ASSERT_NE(nb->MdlChain, nullptr);
        EXPECT_EQ(nb->MdlChain->Next, nullptr);
        // The single 3-byte frame fits one MDL of exactly 3 bytes, with nothing left from the
        // larger earlier chains.
        EXPECT_EQ(MmGetMdlByteCount(nb->MdlChain), 3u);
        EXPECT_TRUE(MmIsAddressValid(nb->MdlChain->StartVa));
        complete_all_sends();
        adapter.release_completed_sends();
    }
    expect_clean();
}

// Per-frame journal lines are written only while someone follows the journal; what it keeps is bounded.
TEST_F(NblTest, FrameLinesAreJournalledOnlyWhenFollowedAndTheJournalStaysBounded) {
    // Counts journal entries that are per-frame lines.
    const auto frame_lines = [&] {
        return std::count_if(ndis.journal().begin(), ndis.journal().end(),
                             [](const host::JournalEntry& e) { return e.text.find("frame of") != std::string::npos; });
    };
    std::vector<UCHAR> memory = {5, 6, 7};
    MDL* mdl = NdisAllocateMdl(adapter.handle(), memory.data(), 3);
    const auto indicate = [&] {
        NET_BUFFER_LIST* nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, 3);
        nbl->SourceHandle = adapter.handle();
        NdisMIndicateReceiveNetBufferLists(adapter.handle(), nbl, 0, 1, NDIS_RECEIVE_FLAGS_RESOURCES);
        NdisFreeNetBufferList(nbl);
    };
    indicate();
    // With no observer, the summary line may be journalled but no frame line is.
    EXPECT_EQ(frame_lines(), 0);
    std::vector<std::string> seen;
    ndis.set_journal_observer([&](const host::JournalEntry& e) { seen.push_back(e.text); });
    indicate();
    ndis.set_journal_observer(nullptr);
    // With an observer, the indication yields its summary line and then one line per frame, with
    // the bytes in hex.
    EXPECT_EQ(seen, (std::vector<std::string>{"receive 1 list(s), 3 bytes, port 0 (resources flag)",
                                              "  frame of 3 bytes: 05 06 07"}));

    // Only the newest 4 entries are kept; older ones, earlier lines included, are dropped.
    ndis.journal_limit = 4;
    for (int i = 0; i < 10; ++i) ndis.add_journal("adapter0", "line " + std::to_string(i));
    ASSERT_EQ(ndis.journal().size(), 4u);
    EXPECT_EQ(ndis.journal().back().text, "line 9");
    EXPECT_EQ(ndis.journal().front().text, "line 6");
    NdisFreeMdl(mdl);
}

TEST_F(NblTest, IndicatedListsStayWithNdisUntilReturnedUnlessTheResourcesFlagIsSet) {
    std::vector<UCHAR> memory = {9, 8, 7};
    MDL* mdl = NdisAllocateMdl(adapter.handle(), memory.data(), 3);
    NET_BUFFER_LIST* held = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, 3);
    // The second list covers bytes 1-2 of the shared memory.
    NET_BUFFER_LIST* lent = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 1, 2);
    held->SourceHandle = lent->SourceHandle = adapter.handle();
    // Flags 0 leaves this list held by NDIS.
    NdisMIndicateReceiveNetBufferLists(adapter.handle(), held, 0, 1, 0);
    // The resources flag returns this list at once, so it can be freed right after.
    NdisMIndicateReceiveNetBufferLists(adapter.handle(), lent, 0, 1, NDIS_RECEIVE_FLAGS_RESOURCES);
    ASSERT_EQ(adapter.receives().size(), 2u);
    EXPECT_TRUE(adapter.receives()[0].held);
    EXPECT_TRUE(adapter.receives()[1].returned);
    EXPECT_EQ(adapter.receives()[1].frames.at(0), (host::Frame{8, 7}));
    NdisFreeNetBufferList(lent);
    expect_clean();

    // Freeing a list NDIS still holds is caught; indicating it again too.
    NdisMIndicateReceiveNetBufferLists(adapter.handle(), held, 0, 1, 0);
    expect_violation("NdisMIndicateReceiveNetBufferLists", "indicated again");
    // Freeing a held list is reported; after it the host no longer counts it as held.
    NdisFreeNetBufferList(held);
    expect_violation("NdisFreeNetBufferList", "while NDIS holds it");
    EXPECT_EQ(adapter.held_receives(), 0u);
    NdisFreeMdl(mdl);
}

TEST_F(NblTest, IndicationCountMustMatchTheChain) {
    NET_BUFFER_LIST* first = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, nullptr, 0, 0);
    NET_BUFFER_LIST* second = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, nullptr, 0, 0);
    first->SourceHandle = second->SourceHandle = adapter.handle();
    first->Next = second;
    // Count 1 understates the two-list chain and is reported.
    NdisMIndicateReceiveNetBufferLists(adapter.handle(), first, 0, 1, NDIS_RECEIVE_FLAGS_RESOURCES);
    expect_violation("NdisMIndicateReceiveNetBufferLists", "NumberOfNetBufferLists is 1 but the chain holds 2");
    NdisFreeNetBufferList(first);
    NdisFreeNetBufferList(second);
}

}  // namespace ndis_nbl_test
