// The resource-requirements filter: message interrupts spread, removed or kept, checked byte for byte.
#include <algorithm>
#include <cstring>

#include "eth_fixture.h"
#include "host/processors_host.h"
#include "platform/resources.h"

namespace resource_filter_test {

using eth_test::EthTest;

// One alternative list, as the bus offers it to these tests.
struct Requirements {
    // Holds the requirements header together with the header of its first alternative list. The
    // descriptors live in the vector instead, so the helpers below can add or drop them freely.
    IO_RESOURCE_REQUIREMENTS_LIST header{};
    std::vector<IO_RESOURCE_DESCRIPTOR> descriptors;
};

// Reads only the first alternative list. It copies both headers, takes that list's Count, and then
// copies that many descriptors from right after the headers.
Requirements parse(const std::vector<std::byte>& bytes) {
    Requirements r;
    EXPECT_GE(bytes.size(), kIoRequirementsHeaderSize + kIoResourceListHeaderSize);
    std::memcpy(&r.header, bytes.data(), kIoRequirementsHeaderSize + kIoResourceListHeaderSize);
    const ULONG count = r.header.List[0].Count;
    // Checks that Count descriptors actually fit in the bytes the driver handed back.
    EXPECT_LE(kIoRequirementsHeaderSize + kIoResourceListHeaderSize + count * kIoResourceDescriptorSize, bytes.size());
    r.descriptors.resize(count);
    std::memcpy(r.descriptors.data(), bytes.data() + kIoRequirementsHeaderSize + kIoResourceListHeaderSize,
                count * kIoResourceDescriptorSize);
    return r;
}

// Takes its argument by value so it can rewrite ListSize and Count from the descriptor vector. For
// example, three descriptors give a size of both headers plus three descriptor sizes. Every other
// header field comes through as copied, so the result can be compared byte for byte with the
// driver's list.
std::vector<std::byte> build(Requirements r) {
    const std::size_t size =
        kIoRequirementsHeaderSize + kIoResourceListHeaderSize + r.descriptors.size() * kIoResourceDescriptorSize;
    r.header.ListSize = static_cast<ULONG>(size);
    r.header.List[0].Count = static_cast<ULONG>(r.descriptors.size());
    std::vector<std::byte> bytes(size);
    std::memcpy(bytes.data(), &r.header, kIoRequirementsHeaderSize + kIoResourceListHeaderSize);
    std::memcpy(bytes.data() + kIoRequirementsHeaderSize + kIoResourceListHeaderSize, r.descriptors.data(),
                r.descriptors.size() * kIoResourceDescriptorSize);
    return bytes;
}

// A line-based interrupt descriptor and every non-interrupt descriptor count as not a message.
bool is_message(const IO_RESOURCE_DESCRIPTOR& d) {
    return d.Type == CmResourceTypeInterrupt && (d.Flags & CM_RESOURCE_INTERRUPT_MESSAGE) != 0;
}

// The list a listed device gets: the default vector without affinity, vector j >= 1 on processor j - 1, and
// copies of the last message until every one of n processors has one.
std::vector<std::byte> expected_spread(const Requirements& offered, ULONG n, bool groups_known) {
    // Starts from a copy so the header fields survive, then rebuilds the descriptor list in the
    // offered order.
    Requirements expected = offered;
    expected.descriptors.clear();
    // Counts the message descriptors met so far, so the first one (j == 0) can be told apart from
    // the rest.
    ULONG j = 0;
    // Pins a copy to the single processor bit b. Group 0 and the policy-included flag are set only
    // when groups are known, which the NDIS 6.1 test below shows is not the case there.
    auto target = [&](IO_RESOURCE_DESCRIPTOR d, ULONG b) {
        d.u.Interrupt.AffinityPolicy = IrqPolicySpecifiedProcessors;
        d.u.Interrupt.TargetedProcessors = KAFFINITY{1} << b;
        if (groups_known) {
            d.u.Interrupt.Group = 0;
            d.Flags |= CM_RESOURCE_INTERRUPT_POLICY_INCLUDED;
        }
        return d;
    };
    // The total number of messages tells the loop which message is the last, after which the
    // copies are appended.
    const ULONG messages = static_cast<ULONG>(
        std::count_if(offered.descriptors.begin(), offered.descriptors.end(), is_message));
    // Iterates by value, so the changes made to each message never reach the offered list.
    for (IO_RESOURCE_DESCRIPTOR d : offered.descriptors) {
        if (!is_message(d)) {
            expected.descriptors.push_back(d);
            continue;
        }
        d.u.Interrupt.PriorityPolicy = IrqPriorityNormal;
        // With 3 offered messages, the first stays without affinity, the second goes to bit 0 and
        // the third to bit 1.
        expected.descriptors.push_back(j == 0 ? d : target(d, j - 1));
        if (++j == messages) {
            // Continues from processor messages - 1 up to n - 1. With 3 messages and n = 8, that
            // is b = 2..7, six copies and 9 messages in all. When there are at least as many
            // messages as processors, nothing is added.
            for (ULONG b = messages - 1; b < n; ++b) expected.descriptors.push_back(target(d, b));
        }
    }
    return build(expected);
}

// Drops every message descriptor and marks each remaining interrupt descriptor as preferred. All
// other descriptors keep their offered order and contents.
std::vector<std::byte> expected_without_messages(const Requirements& offered) {
    Requirements expected = offered;
    expected.descriptors.clear();
    for (IO_RESOURCE_DESCRIPTOR d : offered.descriptors) {
        if (is_message(d)) continue;
        if (d.Type == CmResourceTypeInterrupt) d.Option = IO_RESOURCE_PREFERRED;
        expected.descriptors.push_back(d);
    }
    return build(expected);
}

class ResourceFilterTest : public EthTest {
protected:
    // Puts every RSS processor into one group by making the group exactly as large as the RSS
    // count.
    void topology(ULONG rss_processors) {
        auto& t = host::ProcessorTopology::current();
        t.rss_processors = rss_processors;
        t.processors_per_group = rss_processors;
    }
    // Sets how many message descriptors the bus offers and whether the configuration IRPs pend
    // rather than complete at once.
    host::PciSlotSettings messages(int count, bool pend = false) {
        host::PciSlotSettings s;
        s.requirement_messages = count;
        s.config_irps_pend = pend;
        return s;
    }
    // Unplugs the device before unloading the driver, then checks that nothing was left behind.
    void finish() {
        host::unplug_pci_device(*adapter);
        driver->unload();
        expect_clean();
    }
};

TEST_F(ResourceFilterTest, AListedDeviceGetsOneMessagePerProcessorWithAffinities) {
    topology(8);
    // The result must be the same whether the configuration reads complete at once or pend. Each
    // pass unplugs its device, and the driver is unloaded only once at the end.
    for (bool pend : {false, true}) {
        plug(eth_test::board(eth_test::kVelka), messages(3, pend));
        const Requirements offered = parse(arrival.requirements_offered);
        EXPECT_EQ(arrival.requirements_filtered, expected_spread(offered, 8, true));
        // With 3 offered messages and 8 processors, the default vector plus one message per
        // processor makes 9, so six descriptors are added.
        EXPECT_EQ(parse(arrival.requirements_filtered).descriptors.size(), offered.descriptors.size() + 6);
        EXPECT_EQ(nic->slot().granted_messages(), 9u);
        host::unplug_pci_device(*adapter);
    }
    driver->unload();
    expect_clean();
}

TEST_F(ResourceFilterTest, BelowNdis620TheMaskWrapsAtTheProcessorCountAndNoGroupIsSet) {
    machine.set_ndis_version(6, 1);
    topology(4);
    plug(eth_test::board(0x4741), messages(6));  // list 4; more messages than processors: nothing is added
    const Requirements offered = parse(arrival.requirements_offered);
    const Requirements filtered = parse(arrival.requirements_filtered);
    // Six messages and four processors: the spread goes to processors 0 through 4. Processor 4
    // wraps onto bit 0, which gives the masks 0, 1, 2, 4, 8, 1.
    ASSERT_EQ(filtered.descriptors.size(), offered.descriptors.size());
    std::vector<KAFFINITY> masks;
    for (const auto& d : filtered.descriptors) {
        if (!is_message(d)) continue;
        EXPECT_EQ(d.Flags & CM_RESOURCE_INTERRUPT_POLICY_INCLUDED, 0);
        masks.push_back(d.u.Interrupt.TargetedProcessors);
    }
    EXPECT_EQ(masks, (std::vector<KAFFINITY>{0, 1, 2, 4, 8, 1}));
    finish();
}

// Seventy processors take messages 1 to 70. Shifting a 64-bit mask by 64 is undefined in C++, so
// the mask has to wrap instead.
TEST_F(ResourceFilterTest, MoreProcessorsThanAnAffinityMaskHoldsWrapInsteadOfShiftingOut) {
    machine.set_ndis_version(6, 1);
    topology(70);
    plug(eth_test::board(eth_test::kVelka), messages(2));
    std::vector<KAFFINITY> masks;
    for (const auto& d : parse(arrival.requirements_filtered).descriptors) {
        if (is_message(d)) masks.push_back(d.u.Interrupt.TargetedProcessors);
    }
    ASSERT_EQ(masks.size(), 71u);  // the default vector and one per processor
    EXPECT_EQ(masks[1], KAFFINITY{1});
    EXPECT_EQ(masks[64], KAFFINITY{1} << 63);
    EXPECT_EQ(masks[65], KAFFINITY{1});  // processor 64 wraps onto bit 0
    finish();
}

TEST_F(ResourceFilterTest, AChipWithoutMessageInterruptsLosesThemAndKeepsTheLinePreferred) {
    plug(eth_test::board(eth_test::kLegacy3), messages(2));
    const Requirements offered = parse(arrival.requirements_offered);
    EXPECT_EQ(arrival.requirements_filtered, expected_without_messages(offered));
    EXPECT_EQ(parse(arrival.requirements_filtered).header.ListSize,
              offered.header.ListSize - 2 * kIoResourceDescriptorSize);
    EXPECT_EQ(nic->slot().granted_messages(), 0u);
    EXPECT_TRUE(nic->slot().has_line());
    finish();
}

// name becomes the instantiated test's suffix, and minor is the NDIS minor version to run under.
struct UnchangedCase {
    const char* name;
    std::uint16_t device;
    USHORT minor;
    ULONG rss_processors;
    int messages;
};

// Every row expects the filtered list to equal the offered bytes exactly.
const UnchangedCase kUnchanged[] = {
    {"msi_capable_chip_on_no_list", eth_test::kLegacy6, 30, 8, 1},
    {"listed_device_with_one_rss_processor", eth_test::kVelka, 30, 1, 3},
    {"listed_device_with_no_rss_processor", eth_test::kVelka, 30, 0, 3},
    {"listed_device_on_ndis_6_0", eth_test::kVelka, 0, 8, 3},
    {"no_message_descriptors_at_all", eth_test::kLegacy3, 30, 8, 0},
};

class ResourceFilterUnchanged : public ResourceFilterTest, public ::testing::WithParamInterface<UnchangedCase> {};

TEST_P(ResourceFilterUnchanged, TheListPassesThroughAsOffered) {
    const UnchangedCase& c = GetParam();
    machine.set_ndis_version(6, c.minor);
    topology(c.rss_processors);
    plug(eth_test::board(c.device), messages(c.messages));
    EXPECT_EQ(arrival.requirements_filtered, arrival.requirements_offered);
    finish();
}

// gtest requires these suffixes to be unique and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ResourceFilterUnchanged, ::testing::ValuesIn(kUnchanged),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResourceFilterTest, AFailedConfigurationReadCountsAsUnlistedAndNotMessageCapable) {
    topology(8);
    // Every configuration read fails during the plug. The fault is cleared before unplug and
    // unload, so those run normally.
    machine.faults().fail_call_always("IRP_MN_READ_CONFIG", STATUS_UNSUCCESSFUL);
    plug(eth_test::board(eth_test::kVelka), messages(3));
    machine.faults().clear();
    // This device otherwise gets the spread, but with its configuration unread it loses its
    // messages instead.
    EXPECT_EQ(arrival.requirements_filtered, expected_without_messages(parse(arrival.requirements_offered)));
    finish();
}

TEST_F(ResourceFilterTest, WhenTheNewListCannotBeAllocatedTheOldOneStays) {
    topology(8);
    // With the list allocation tagged "lser" failing, message removal cannot build a new list, so
    // the offered bytes come back unchanged.
    machine.faults().fail_tag(make_tag("lser"));
    plug(eth_test::board(eth_test::kLegacy3), messages(2));
    EXPECT_EQ(arrival.requirements_filtered, arrival.requirements_offered);
    machine.faults().clear();
    host::unplug_pci_device(*adapter);

    // The affinity step keeps its in-place changes when the grown list cannot be had.
    machine.faults().fail_tag(make_tag("msix"));
    plug(eth_test::board(eth_test::kVelka), messages(2));
    const Requirements filtered = parse(arrival.requirements_filtered);
    EXPECT_EQ(filtered.descriptors.size(), parse(arrival.requirements_offered).descriptors.size());
    std::vector<KAFFINITY> masks;
    for (const auto& d : filtered.descriptors) {
        if (is_message(d)) masks.push_back(d.u.Interrupt.TargetedProcessors);
    }
    // Two offered messages: the default one has no affinity and the second is pinned to processor
    // 0.
    EXPECT_EQ(masks, (std::vector<KAFFINITY>{0, 1}));
    machine.faults().clear();
    finish();
}

TEST_F(ResourceFilterTest, AMalformedListIsLeftAlone) {
    load();
    host::Adapter& a = driver->add_adapter();
    // A list whose count runs past its own size.
    std::vector<std::byte> bytes(kIoRequirementsHeaderSize + kIoResourceListHeaderSize + kIoResourceDescriptorSize);
    auto* list = static_cast<IO_RESOURCE_REQUIREMENTS_LIST*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes.size(), 1));
    std::memset(list, 0, bytes.size());
    list->ListSize = static_cast<ULONG>(bytes.size());
    list->AlternativeLists = 1;
    list->List[0].Count = 50;
    IO_RESOURCE_DESCRIPTOR* d = list->List[0].Descriptors;
    d->Type = CmResourceTypeInterrupt;
    d->Flags = CM_RESOURCE_INTERRUPT_MESSAGE;
    // The IRP only carries the list pointer in IoStatus.Information, which is how both filter
    // steps find their input.
    IRP* irp = IoAllocateIrp(2, FALSE);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
    msi_descriptors_remove(irp);
    // Only adapter_handle is set on this context.
    AddDeviceContext device{};
    device.adapter_handle = a.handle();
    msi_affinity_assign(&device, irp);
    // An unchanged Information pointer shows that neither step replaced the list. Because the list
    // is still the test's own, the test frees it afterwards.
    EXPECT_EQ(irp->IoStatus.Information, reinterpret_cast<ULONG_PTR>(list));
    IoFreeIrp(irp);
    ExFreePool(list);
    driver->unload();
    expect_clean();
}

}  // namespace resource_filter_test
