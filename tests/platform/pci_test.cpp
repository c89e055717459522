// PCI bus: configuration access bounds, register mappings that reach the device, and resource lists.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_pci.h"
#include "fixtures.h"
#include "host/pci_bus.h"
#include "platform/mmio.h"
#include "platform/pci.h"

namespace pci_test {

using platform_test::AttachedFunction;
using platform_test::MachineTest;

// Configuration space is 256 bytes, and get and set move only the part of a request inside it. At
// 0xFE a 4-byte request moves 2 bytes; at 0x100 and beyond, including an offset near the top of
// ULONG, it moves none.
TEST_F(MachineTest, BusDataMovesOnlyBytesInsideConfigurationSpace) {
    AttachedFunction function;
    struct Case {
        ULONG offset;
        ULONG length;
        ULONG moved;
    };
    const Case cases[] = {{0x00, 4, 4}, {0xFC, 4, 4}, {0xFE, 4, 2}, {0x100, 4, 0}, {0xFFFFFFF0, 4, 0}};
    for (const Case& c : cases) {
        UCHAR buffer[4] = {};
        EXPECT_EQ(NdisMGetBusData(function.adapter, PCI_WHICHSPACE_CONFIG, c.offset, buffer, c.length), c.moved)
            << "offset " << c.offset;
        EXPECT_EQ(NdisMSetBusData(function.adapter, PCI_WHICHSPACE_CONFIG, c.offset, buffer, c.length), c.moved)
            << "offset " << c.offset;
    }
    ULONG id = 0;
    // The first dword of configuration space reads 0x12345678.
    NdisMGetBusData(function.adapter, PCI_WHICHSPACE_CONFIG, 0, &id, 4);
    EXPECT_EQ(id, 0x12345678u);
    expect_clean();
}

// An injected fault makes one get return 0 bytes and the next succeed. A handle with no PCI
// function behind it returns 0 and is reported.
TEST_F(MachineTest, BusDataFailsOnRequestAndForAnUnknownAdapter) {
    AttachedFunction function;
    ULONG value = 0;
    machine.faults().fail_call("NdisMGetBusData");
    EXPECT_EQ(NdisMGetBusData(function.adapter, PCI_WHICHSPACE_CONFIG, 0, &value, 4), 0u);
    EXPECT_EQ(NdisMGetBusData(function.adapter, PCI_WHICHSPACE_CONFIG, 0, &value, 4), 4u);
    EXPECT_EQ(NdisMGetBusData(reinterpret_cast<NDIS_HANDLE>(0x77), PCI_WHICHSPACE_CONFIG, 0, &value, 4), 0u);
    expect_violation("NdisMGetBusData", "no PCI function");
}

// BAR0 and BAR2 are programmed at offsets 0x10 and 0x18 with distinct addresses, and bit 1 of the
// command register at 0x04, memory space enable, is set.
TEST_F(MachineTest, FirmwareGivesBarsAddressesAndTurnsMemoryDecodingOn) {
    AttachedFunction function(0x10000, 0x10000);
    EXPECT_EQ(function.device.config32(0x10), static_cast<std::uint32_t>(function.slot.bar_address(0)));
    EXPECT_EQ(function.device.config32(0x18), static_cast<std::uint32_t>(function.slot.bar_address(2)));
    EXPECT_NE(function.slot.bar_address(0), function.slot.bar_address(2));
    EXPECT_EQ(function.device.config32(0x04) & 0x2, 0x2u);
}

// Reads and writes through an NdisMMapIoSpace mapping reach the fake device with their width and
// offset, and each one is logged.
TEST_F(MachineTest, RegisterAccessesThroughAMappingReachTheDevice) {
    AttachedFunction function(0x1000);
    PVOID base = nullptr;
    NDIS_PHYSICAL_ADDRESS bar{};
    bar.QuadPart = static_cast<LONGLONG>(function.slot.bar_address(0));
    ASSERT_EQ(NdisMMapIoSpace(&base, function.adapter, bar, 0x1000), NDIS_STATUS_SUCCESS);
    auto* regs = static_cast<volatile UCHAR*>(base);
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(regs + 0x40), 0xA1B2C3D4);
    WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(regs + 0x46), 0x1122);
    // After these writes bytes 0x44..0x47 are 77 00 22 11, so the little-endian dword read at 0x44
    // below gives 0x11220077.
    WRITE_REGISTER_UCHAR(regs + 0x44, 0x77);
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(regs + 0x40)), 0xA1B2C3D4u);
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(regs + 0x44)), 0x11220077u);
    EXPECT_EQ(READ_REGISTER_UCHAR(regs + 0x47), 0x11);
    // Three writes and three reads in order; entry 1 is the 2-byte write, and entry 5 is the byte
    // read at 0x47.
    ASSERT_EQ(function.device.accesses.size(), 6u);
    EXPECT_TRUE(function.device.accesses[0].write);
    EXPECT_EQ(function.device.accesses[0].offset, 0x40u);
    EXPECT_EQ(function.device.accesses[1].width, 2u);
    EXPECT_EQ(function.device.accesses[5].offset, 0x47u);
    NdisMUnmapIoSpace(function.adapter, base, 0x1000);
    expect_clean();
}

// With a 0x100-byte mapping, a read that runs past its end is reported, and so is a misaligned
// read. A read after unmapping returns all ones, and unmapping twice is reported.
TEST_F(MachineTest, RegisterMisuseIsReported) {
    AttachedFunction function(0x1000);
    PVOID base = nullptr;
    NDIS_PHYSICAL_ADDRESS bar{};
    bar.QuadPart = static_cast<LONGLONG>(function.slot.bar_address(0));
    ASSERT_EQ(NdisMMapIoSpace(&base, function.adapter, bar, 0x100), NDIS_STATUS_SUCCESS);
    auto* regs = static_cast<volatile UCHAR*>(base);

    READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(regs + 0x102));
    expect_violation("READ_REGISTER_ULONG", "beyond the 256-byte mapping");
    READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(regs + 0x2));
    expect_violation("READ_REGISTER_ULONG", "misaligned");

    NdisMUnmapIoSpace(function.adapter, base, 0x100);
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(regs)), 0xFFFFFFFFu);
    expect_violation("READ_REGISTER_ULONG", "already unmapped");
    NdisMUnmapIoSpace(function.adapter, base, 0x100);
    expect_violation("NdisMUnmapIoSpace", "no live register mapping");
}

// A range that runs past the BAR (0x800 + 0x1000 against a 0x1000 BAR) is refused and `base` is
// set to null. Another adapter cannot map this function's BAR, and an injected fault gives
// NDIS_STATUS_RESOURCES.
TEST_F(MachineTest, MappingsOutsideTheAdaptersBarsAreRefused) {
    AttachedFunction function(0x1000);
    AttachedFunction other(0x1000);
    PVOID base = reinterpret_cast<PVOID>(1);
    NDIS_PHYSICAL_ADDRESS address{};
    address.QuadPart = static_cast<LONGLONG>(function.slot.bar_address(0) + 0x800);
    EXPECT_EQ(NdisMMapIoSpace(&base, function.adapter, address, 0x1000), NDIS_STATUS_RESOURCE_CONFLICT);
    EXPECT_EQ(base, nullptr);
    address.QuadPart = static_cast<LONGLONG>(function.slot.bar_address(0));
    EXPECT_EQ(NdisMMapIoSpace(&base, other.adapter, address, 0x100), NDIS_STATUS_RESOURCE_CONFLICT);
    machine.faults().fail_call("NdisMMapIoSpace", 1, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(NdisMMapIoSpace(&base, function.adapter, address, 0x100), NDIS_STATUS_RESOURCES);
    expect_clean();
}

// Without the fixture, so the report raised when the machine is destroyed with a mapping still
// live can be captured here.
TEST(PciBusEnd, AMappingLeftBehindIsReported) {
    platform_test::CapturedFailures failures;
    {
        host::Machine machine;
        AttachedFunction function(0x1000);
        PVOID base = nullptr;
        NDIS_PHYSICAL_ADDRESS bar{};
        bar.QuadPart = static_cast<LONGLONG>(function.slot.bar_address(0));
        ASSERT_EQ(NdisMMapIoSpace(&base, function.adapter, bar, 0x1000), NDIS_STATUS_SUCCESS);
    }
    ASSERT_EQ(failures.messages.size(), 1u);
    EXPECT_NE(failures.messages[0].find("never unmapped"), std::string::npos) << failures.messages[0];
}

// MmMapIoSpace reaches a BAR at any offset and logs which BAR and offset each access hit. An
// address outside every BAR gives null.
TEST_F(MachineTest, MmMapIoSpaceReachesBarsAndNothingElse) {
    AttachedFunction function(0x1000, 0x1000);
    PHYSICAL_ADDRESS address{};
    address.QuadPart = static_cast<LONGLONG>(function.slot.bar_address(2) + 0x10);
    auto* window = static_cast<volatile ULONG*>(MmMapIoSpace(address, 8, MmCached));
    ASSERT_NE(window, nullptr);
    WRITE_REGISTER_ULONG(window, 5);
    ASSERT_EQ(function.device.accesses.size(), 1u);
    EXPECT_EQ(function.device.accesses[0].bar, 2u);
    EXPECT_EQ(function.device.accesses[0].offset, 0x10u);
    MmUnmapIoSpace(const_cast<ULONG*>(window), 8);
    address.QuadPart = 0x7000'0000;
    EXPECT_EQ(MmMapIoSpace(address, 8, MmCached), nullptr);
    expect_clean();
}

// With three requested messages the list's one alternative holds the BAR, three message interrupts
// and the line interrupt. The line is marked IO_RESOURCE_ALTERNATIVE, so it is offered in place of
// the messages.
TEST_F(MachineTest, RequirementsListOffersMessagesWithTheLineAsAlternative) {
    host::PciSlotSettings settings;
    settings.requirement_messages = 3;
    AttachedFunction function(0x10000, 0, 5, settings);
    const std::vector<std::byte> bytes = function.slot.requirements_list();
    const auto* list = reinterpret_cast<const IO_RESOURCE_REQUIREMENTS_LIST*>(bytes.data());
    // ListSize must match the bytes returned, which are one requirements header, one resource-list
    // header and five descriptors.
    ASSERT_EQ(list->ListSize, bytes.size());
    EXPECT_EQ(list->InterfaceType, PCIBus);
    EXPECT_EQ(list->AlternativeLists, 1u);
    ASSERT_EQ(list->List[0].Count, 5u);  // one BAR, three messages, the line
    EXPECT_EQ(bytes.size(), kIoRequirementsHeaderSize + kIoResourceListHeaderSize + 5 * kIoResourceDescriptorSize);
    const IO_RESOURCE_DESCRIPTOR* d = list->List[0].Descriptors;
    EXPECT_EQ(d[0].Type, CmResourceTypeMemory);
    EXPECT_EQ(d[0].u.Memory.Length, 0x10000u);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(d[i].Type, CmResourceTypeInterrupt);
        EXPECT_EQ(d[i].Flags & CM_RESOURCE_INTERRUPT_MESSAGE, CM_RESOURCE_INTERRUPT_MESSAGE);
        EXPECT_EQ(d[i].Option, 0);
    }
    EXPECT_EQ(d[4].Flags & CM_RESOURCE_INTERRUPT_MESSAGE, 0);
    EXPECT_EQ(d[4].Option, IO_RESOURCE_ALTERNATIVE);
}

// Assignment follows the list as the test filters it. A pinned message gets its processors and the
// others the machine default; a list left with only the BAR and the line gets the line and no
// messages.
TEST_F(MachineTest, AssignmentFollowsTheFilteredList) {
    AttachedFunction function(0x10000, 0, 4);
    std::vector<std::byte> bytes = function.slot.requirements_list();
    auto* list = reinterpret_cast<IO_RESOURCE_REQUIREMENTS_LIST*>(bytes.data());
    IO_RESOURCE_DESCRIPTOR* d = list->List[0].Descriptors;
    // Message 1 is pinned to processor 1; message 0 keeps the machine default.
    d[2].u.Interrupt.AffinityPolicy = IrqPolicySpecifiedProcessors;
    // Only processor 1 (bit 1) for message 1; message 0 is checked below against the default mask
    // 0x3.
    d[2].u.Interrupt.TargetedProcessors = 0x2;
    function.slot.assign_resources(list);
    EXPECT_EQ(function.slot.granted_messages(), 4u);
    EXPECT_EQ(function.slot.message_affinity(1), 0x2u);
    EXPECT_EQ(function.slot.message_affinity(0), 0x3u);
    EXPECT_FALSE(function.slot.has_line());
    const auto* translated = reinterpret_cast<const CM_RESOURCE_LIST*>(function.slot.assigned_translated().data());
    // The translated list holds two descriptors; the first is the memory range at BAR0's address.
    ASSERT_EQ(translated->List[0].PartialResourceList.Count, 2u);
    EXPECT_EQ(translated->List[0].PartialResourceList.PartialDescriptors[0].u.Memory.Start.QuadPart,
              static_cast<LONGLONG>(function.slot.bar_address(0)));

    // A list with the messages removed and the line made preferred gives the line.
    std::vector<std::byte> line_only(kIoRequirementsHeaderSize + kIoResourceListHeaderSize +
                                     2 * kIoResourceDescriptorSize);
    // Copies the headers and the BAR descriptor, then appends the line descriptor from index 5,
    // after the BAR and four messages.
    std::memcpy(line_only.data(), bytes.data(), kIoRequirementsHeaderSize + kIoResourceListHeaderSize +
                                                    kIoResourceDescriptorSize);
    IO_RESOURCE_DESCRIPTOR line = d[5];
    line.Option = IO_RESOURCE_PREFERRED;
    std::memcpy(line_only.data() + kIoRequirementsHeaderSize + kIoResourceListHeaderSize + kIoResourceDescriptorSize,
                &line, sizeof(line));
    auto* small = reinterpret_cast<IO_RESOURCE_REQUIREMENTS_LIST*>(line_only.data());
    // ListSize and Count are corrected for the shortened list so it is read as two descriptors.
    small->ListSize = static_cast<ULONG>(line_only.size());
    small->List[0].Count = 2;
    function.slot.assign_resources(small);
    EXPECT_EQ(function.slot.granted_messages(), 0u);
    EXPECT_TRUE(function.slot.has_line());
}

// With two messages the list holds four descriptors. A Count of 40 is reported as going beyond the
// room for 4, and assignment still reads only those four, granting two messages.
TEST_F(MachineTest, AListThatCountsMoreThanItHoldsIsReadOnlyWithinItsSize) {
    AttachedFunction function(0x10000, 0, 2);
    std::vector<std::byte> bytes = function.slot.requirements_list();
    auto* list = reinterpret_cast<IO_RESOURCE_REQUIREMENTS_LIST*>(bytes.data());
    list->List[0].Count = 40;
    function.slot.assign_resources(list);
    expect_violation("IRP_MN_FILTER_RESOURCE_REQUIREMENTS", "room for 4");
    EXPECT_EQ(function.slot.granted_messages(), 2u);
}

// first_alternative_descriptors returns only whole descriptors inside the given bytes, and reports
// in `claimed` the Count the header states. With headers cut short, or with no alternative list,
// it returns nothing and claims 0.
TEST_F(MachineTest, DescriptorsOfAListStayWithinItsBytes) {
    AttachedFunction function(0x10000, 0, 2);
    const std::vector<std::byte> offered = function.slot.requirements_list();  // BAR, two messages, the line
    struct Case {
        const char* name;
        std::size_t size;
        ULONG alternative_lists;
        ULONG count;
        std::size_t expected;
        std::size_t expected_claimed;
        std::size_t expected_messages;
    };
    constexpr std::size_t kHeaders = kIoRequirementsHeaderSize + kIoResourceListHeaderSize;
    const Case cases[] = {
        {"whole list", offered.size(), 1, 4, 4, 4, 2},
        {"count beyond the bytes", kHeaders + 2 * kIoResourceDescriptorSize, 1, 40, 2, 40, 1},
        {"partial last descriptor", kHeaders + kIoResourceDescriptorSize + 1, 1, 4, 1, 4, 0},
        {"headers cut short", kHeaders - 1, 1, 4, 0, 0, 0},
        {"no alternative list", offered.size(), 0, 4, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly `size` bytes on the heap, so a read past them is caught by the sanitizer build.
        std::vector<std::byte> bytes(offered.begin(), offered.begin() + static_cast<std::ptrdiff_t>(c.size));
        // Header fields are written only when the headers fit; for the cut-short case the bytes
        // stay as copied.
        if (c.size >= kHeaders) {
            auto* list = reinterpret_cast<IO_RESOURCE_REQUIREMENTS_LIST*>(bytes.data());
            list->AlternativeLists = c.alternative_lists;
            list->List[0].Count = c.count;
        }
        // Starts at 99 so the check shows the function always writes `claimed`, including 0 for
        // lists it rejects.
        std::size_t claimed = 99;
        const auto descriptors = host::first_alternative_descriptors(bytes, &claimed);
        EXPECT_EQ(descriptors.size(), c.expected);
        EXPECT_EQ(claimed, c.expected_claimed);
        std::size_t messages = 0;
        for (const IO_RESOURCE_DESCRIPTOR& d : descriptors)
            if (d.Type == CmResourceTypeInterrupt && (d.Flags & CM_RESOURCE_INTERRUPT_MESSAGE) != 0) ++messages;
        EXPECT_EQ(messages, c.expected_messages);
    }
}

// The bus number and address properties come from the slot's settings and its position. A buffer
// that is too small gets nothing and reports the 4 bytes needed, and an object that is not a PCI
// device is refused.
TEST_F(MachineTest, BusAndDeviceNumberOfAFunctionAreAnswered) {
    AttachedFunction first;
    host::PciSlotSettings settings;
    settings.bus_number = 3;
    AttachedFunction second(0x1000, 0, 0, settings);
    DEVICE_OBJECT* pdo = second.slot.physical_device_object();
    ULONG value = 0xFFFFFFFF;
    ULONG length = 0;
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyBusNumber, 4, &value, &length), STATUS_SUCCESS);
    EXPECT_EQ(value, 3u);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyAddress, 4, &value, &length), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x00010000u);  // device 1 (the second slot), function 0
    EXPECT_EQ(IoGetDeviceProperty(first.slot.physical_device_object(), DevicePropertyBusNumber, 4, &value, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 1u);

    value = 0xAAAAAAAA;
    // Length is 3, one byte short of a ULONG, so STATUS_BUFFER_TOO_SMALL comes back with the
    // required 4 bytes.
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyBusNumber, 3, &value, &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(value, 0xAAAAAAAAu);  // nothing written into a buffer too small
    EXPECT_EQ(IoGetDeviceProperty(pdo, static_cast<DEVICE_REGISTRY_PROPERTY>(15), 4, &value, &length),
              STATUS_INVALID_PARAMETER_2);
    // A zeroed device object that no slot created, so it has no PCI function behind it.
    DEVICE_OBJECT not_pci{};
    EXPECT_EQ(IoGetDeviceProperty(&not_pci, DevicePropertyBusNumber, 4, &value, &length),
              STATUS_INVALID_DEVICE_REQUEST);
    expect_clean();
}

}  // namespace pci_test
