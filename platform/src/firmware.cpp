// The physical-memory section (views are snapshots of the host's firmware bytes) and the firmware-table provider.
#include "platform/firmware.h"

#include <cstring>
#include <string>

#include "checks.h"
#include "object_open.h"
#include "host/firmware_host.h"

namespace host {

// Stores each byte under its own address in a sparse map. Later writes to the same address
// overwrite earlier ones.
void FirmwareData::set_physical(std::uint64_t address, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) physical_[address + i] = bytes[i];
}

// An address never set reads as 0.
std::uint8_t FirmwareData::physical_byte(std::uint64_t address) const {
    auto it = physical_.find(address);
    return it == physical_.end() ? 0 : it->second;
}

void FirmwareData::read_physical(std::uint64_t address, std::uint8_t* out, std::size_t size) const {
    // Only the bytes placed are visited: a view of low memory is large and mostly unset.
    std::memset(out, 0, size);
    // The map is sorted and starts at lower_bound, so it->first is at least address and the
    // unsigned difference stops the loop once past the end.
    for (auto it = physical_.lower_bound(address); it != physical_.end() && it->first - address < size; ++it)
        out[it->first - address] = it->second;
}

// Replaces any table already stored under the same signature.
void FirmwareData::set_acpi_table(std::uint32_t signature, std::vector<std::uint8_t> bytes) {
    acpi_[signature] = std::move(bytes);
}

// Points into the map and stays valid until that signature is set again.
const std::vector<std::uint8_t>* FirmwareData::acpi_table(std::uint32_t signature) const {
    auto it = acpi_.find(signature);
    return it == acpi_.end() ? nullptr : &it->second;
}

}  // namespace host

namespace {

using platform_checks::narrow;

constexpr ULONG kAcpiProvider = 0x41435049;  // "ACPI" as the provider writes it: 'A' in the top byte
constexpr const char* kSectionKind = "section";
constexpr const char* kViewKind = "section-view";
// Each section handle is a fresh int holding this token's value. The handle is identified by its
// address, not by the value.
int g_section_token;

// A ledger entry of the wrong kind does not count, so a view address is not accepted as a section
// and a section is not accepted as a view.
bool live(const void* address, std::string_view kind) {
    const host::LedgerEntry* entry = host::Machine::current().ledger().find(address);
    return entry != nullptr && entry->kind == kind;
}

}  // namespace

// Returns false with no violation when the handle is not a live section. Otherwise it removes the
// ledger entry and deletes the handle.
bool platform_close_section(HANDLE handle) {
    if (!live(handle, kSectionKind)) return false;
    host::Machine::current().ledger().remove(handle, kSectionKind);
    delete static_cast<int*>(handle);
    return true;
}

// Only the physical-memory device name opens. The desired access is ignored, and each open returns
// a new handle.
NTSTATUS ZwOpenSection(HANDLE* section_handle, ACCESS_MASK desired_access, OBJECT_ATTRIBUTES* object_attributes) {
    constexpr const char* kCall = "ZwOpenSection";
    (void)desired_access;
    if (auto status = platform_checks::open_checks(kCall, section_handle, object_attributes)) return *status;
    host::Machine& machine = host::Machine::current();
    if (narrow(object_attributes->ObjectName) != "\\Device\\PhysicalMemory") return STATUS_OBJECT_NAME_NOT_FOUND;
    auto* handle = new int(g_section_token);
    machine.ledger().add(handle, sizeof(int), 0, kSectionKind);
    *section_handle = handle;
    return STATUS_SUCCESS;
}

// The view is a snapshot copy of the firmware bytes. Later set_physical calls do not reach it, and
// writes to it do not reach FirmwareData.
NTSTATUS ZwMapViewOfSection(HANDLE section_handle, HANDLE process_handle, PVOID* base_address, ULONG_PTR zero_bits,
                            SIZE_T commit_size, PHYSICAL_ADDRESS* section_offset, SIZE_T* view_size,
                            ULONG inherit_disposition, ULONG allocation_type, ULONG win32_protect) {
    constexpr const char* kCall = "ZwMapViewOfSection";
    (void)process_handle, (void)zero_bits, (void)commit_size, (void)inherit_disposition, (void)allocation_type,
        (void)win32_protect;
    if (!platform_checks::irql_at_most(kCall, PASSIVE_LEVEL)) return STATUS_INVALID_DEVICE_REQUEST;
    host::Machine& machine = host::Machine::current();
    if (!live(section_handle, kSectionKind) || base_address == nullptr || view_size == nullptr ||
        section_offset == nullptr || *view_size == 0) {
        machine.violation(kCall, "not an open section, or no base, offset or size");
        return STATUS_INVALID_PARAMETER;
    }
    if (auto failure = machine.faults().should_fail_call(kCall)) return *failure;
    // The size is used as given. *view_size and the offset are not rounded to pages.
    const SIZE_T size = *view_size;
    auto* view = new std::uint8_t[size];
    const auto start = static_cast<std::uint64_t>(section_offset->QuadPart);
    const host::FirmwareData& data = host::FirmwareData::current();
    data.read_physical(start, view, size);
    machine.ledger().add(view, size, 0, kViewKind);
    // The view is registered as a valid range, and the unmap call removes it.
    machine.add_valid_range(view, size);
    *base_address = view;
    return STATUS_SUCCESS;
}

// Accepts only a live view. It removes the ledger entry and the valid range, then frees the copy.
NTSTATUS ZwUnmapViewOfSection(HANDLE process_handle, PVOID base_address) {
    constexpr const char* kCall = "ZwUnmapViewOfSection";
    (void)process_handle;
    if (!platform_checks::irql_at_most(kCall, PASSIVE_LEVEL)) return STATUS_INVALID_DEVICE_REQUEST;
    host::Machine& machine = host::Machine::current();
    if (!live(base_address, kViewKind)) {
        machine.violation(kCall, "not a mapped view");
        return STATUS_INVALID_PARAMETER;
    }
    machine.ledger().remove(base_address, kViewKind);
    machine.remove_valid_range(base_address);
    delete[] static_cast<std::uint8_t*>(base_address);
    return STATUS_SUCCESS;
}

// Handles only the firmware-table class with the ACPI provider and the Get action. The table is
// looked up by TableID.
NTSTATUS ZwQuerySystemInformation(ULONG information_class, PVOID information, ULONG length, ULONG* return_length) {
    constexpr const char* kCall = "ZwQuerySystemInformation";
    if (!platform_checks::irql_at_most(kCall, PASSIVE_LEVEL)) return STATUS_INVALID_DEVICE_REQUEST;
    host::Machine& machine = host::Machine::current();
    if (information_class != SystemFirmwareTableInformation) return STATUS_INVALID_PARAMETER;
    if (information == nullptr || length < SYSTEM_FIRMWARE_TABLE_HEADER_SIZE) {
        machine.violation(kCall, "no firmware-table request header");
        return STATUS_INVALID_PARAMETER;
    }
    if (auto failure = machine.faults().should_fail_call(kCall)) return *failure;
    auto* request = static_cast<SYSTEM_FIRMWARE_TABLE_INFORMATION*>(information);
    if (request->ProviderSignature != kAcpiProvider || request->Action != SystemFirmwareTable_Get) {
        return STATUS_INVALID_PARAMETER;
    }
    const std::vector<std::uint8_t>* table = host::FirmwareData::current().acpi_table(request->TableID);
    if (table == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    const auto bytes = static_cast<ULONG>(table->size());
    // Always the header plus the table size, even when the buffer is too small. A 36-byte table
    // gives the header size plus 36.
    if (return_length != nullptr) *return_length = SYSTEM_FIRMWARE_TABLE_HEADER_SIZE + bytes;
    // The earlier check guarantees length is at least the header size, so this subtraction cannot
    // wrap.
    if (length - SYSTEM_FIRMWARE_TABLE_HEADER_SIZE < bytes) {
        // On a short buffer the needed table size is still reported through TableBufferLength.
        request->TableBufferLength = bytes;
        return STATUS_BUFFER_TOO_SMALL;
    }
    request->TableBufferLength = bytes;
    std::memcpy(request->TableBuffer, table->data(), bytes);
    return STATUS_SUCCESS;
}
