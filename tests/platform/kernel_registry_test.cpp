// Kernel registry: keys by path, value queries with their size rules, handles tracked until closed; views of
// physical memory.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures.h"
#include "host/firmware_host.h"
#include "host/kernel_registry.h"
#include "platform/firmware.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/routines.h"

namespace kernel_registry_test {

using platform_test::MachineTest;

// Opens a key for reading and reports the status through *status. key starts as nullptr, and a
// failed open returns that null, as the missing-key test shows.
HANDLE open_key(const char16_t* path, NTSTATUS* status) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    *status = ZwOpenKey(&key, KEY_READ, &attributes);
    return key;
}

constexpr const char16_t* kPath = u"\\REGISTRY\\MACHINE\\Hardware\\ResourceMap\\System Resources\\Physical Memory";

TEST_F(MachineTest, PhysicalMemoryMapReadsBackAsAResourceList) {
    // Two ranges: one ending below 1 MiB, and 1 GiB starting at 4 GiB, whose start needs the high
    // 32 bits.
    host::KernelRegistry::current().set_physical_memory({{0x1000, 0x9F000}, {0x1'0000'0000ull, 0x4000'0000}});
    NTSTATUS status;
    HANDLE key = open_key(kPath, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    UNICODE_STRING value_name;
    RtlInitUnicodeString(&value_name, u".Translated");
    ULONG needed = 0;
    // A null, zero-length buffer acts as a size probe and gets STATUS_BUFFER_TOO_SMALL.
    EXPECT_EQ(ZwQueryValueKey(key, &value_name, KeyValueFullInformation, nullptr, 0, &needed), STATUS_BUFFER_TOO_SMALL);
    alignas(8) UCHAR buffer[512];
    ASSERT_EQ(ZwQueryValueKey(key, &value_name, KeyValueFullInformation, buffer, sizeof(buffer), &needed),
              STATUS_SUCCESS);
    const auto* info = reinterpret_cast<const KEY_VALUE_FULL_INFORMATION*>(buffer);
    EXPECT_EQ(info->Type, REG_RESOURCE_LIST);
    // One full resource list whose partial list holds a descriptor per range, so its size is the
    // header plus two descriptors.
    EXPECT_EQ(info->DataLength, kCmResourceListHeaderSize + 2 * kCmPartialDescriptorSize);
    const auto* list = reinterpret_cast<const CM_RESOURCE_LIST*>(buffer + info->DataOffset);
    ASSERT_EQ(list->Count, 1u);
    const CM_PARTIAL_RESOURCE_LIST& partial = list->List[0].PartialResourceList;
    ASSERT_EQ(partial.Count, 2u);
    const CM_PARTIAL_RESOURCE_DESCRIPTOR* d = partial.PartialDescriptors;
    // The second range starts at 0x1'0000'0000, so its high part is 1.
    EXPECT_EQ(d[1].u.Memory.Start.HighPart, 1);
    EXPECT_EQ(d[1].u.Memory.Length, 0x4000'0000u);
    // A buffer ending exactly where the data begins holds the fixed part but not the data. That
    // yields STATUS_BUFFER_OVERFLOW rather than STATUS_BUFFER_TOO_SMALL.
    EXPECT_EQ(ZwQueryValueKey(key, &value_name, KeyValueFullInformation, buffer, info->DataOffset, &needed),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    expect_clean();
}

// A view holds the bytes placed inside its range at their offsets and zero elsewhere; bytes just outside stay out.
TEST_F(MachineTest, AViewOfPhysicalMemoryHoldsExactlyTheBytesOfItsRange) {
    auto& firmware = host::FirmwareData::current();
    firmware.set_physical(0xDFFFE, {0x11, 0x22, 0x33, 0x44});  // 0xDFFFE-0xE0001: straddles the start
    firmware.set_physical(0xE0800, {0x5A});
    firmware.set_physical(0xEFFFF, {0x66, 0x77});  // the last byte and the first one past the end
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\PhysicalMemory");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE section = nullptr;
    ASSERT_EQ(ZwOpenSection(&section, SECTION_MAP_READ, &attributes), STATUS_SUCCESS);
    PVOID base = nullptr;
    PHYSICAL_ADDRESS offset;
    offset.QuadPart = 0xE0000;
    SIZE_T size = 0x10000;
    // size serves as both the requested and the returned view size. The view covers physical
    // 0xE0000 up to 0xEFFFF.
    ASSERT_EQ(ZwMapViewOfSection(section, ZwCurrentProcess(), &base, 0, size, &offset, &size, VIEW_UNMAP, 0,
                                 PAGE_READONLY),
              STATUS_SUCCESS);
    // 0x11 and 0x22 lie before the start and 0x77 past the end. Only 0x33 and 0x44 at offsets 0
    // and 1, 0x5A at 0x800 (0xE0800 minus 0xE0000) and 0x66 at 0xFFFF appear; every other byte is
    // zero.
    std::vector<UCHAR> expected(0x10000, 0);
    expected[0] = 0x33;
    expected[1] = 0x44;
    expected[0x800] = 0x5A;
    expected[0xFFFF] = 0x66;
    const auto* view = static_cast<const UCHAR*>(base);
    EXPECT_EQ(std::vector<UCHAR>(view, view + 0x10000), expected);
    EXPECT_EQ(ZwUnmapViewOfSection(ZwCurrentProcess(), base), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(section), STATUS_SUCCESS);
    expect_clean();
}

TEST_F(MachineTest, MissingKeysAndValuesAreNotFoundAndOpenHandlesAreTracked) {
    NTSTATUS status;
    // Before the key is added, the open fails with STATUS_OBJECT_NAME_NOT_FOUND and the handle
    // stays null.
    EXPECT_EQ(open_key(kPath, &status), nullptr);
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
    // Spelled with different capitals from kPath. The open still succeeds because the attributes
    // ask for a case-insensitive lookup.
    host::KernelRegistry::current().add_key("\\Registry\\Machine\\Hardware\\ResourceMap\\System Resources\\Physical Memory");
    HANDLE key = open_key(kPath, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    // Each open handle is entered in the machine's ledger until it is closed.
    EXPECT_NE(machine.ledger().find(key), nullptr);
    UNICODE_STRING value_name;
    RtlInitUnicodeString(&value_name, u".Translated");
    ULONG needed = 0;
    UCHAR buffer[64];
    // The key exists but has no .Translated value, and that is reported as not found as well.
    EXPECT_EQ(ZwQueryValueKey(key, &value_name, KeyValueFullInformation, buffer, sizeof(buffer), &needed),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(key);
    // Closing the same handle a second time is the violation ZwClose reports.
    ZwClose(key);
    expect_violation("ZwClose", "not an open handle");
}

}  // namespace kernel_registry_test
