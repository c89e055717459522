// The kernel registry calls over the keys a test gave the machine; key handles are tracked like any other block.
#include "platform/registry.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "checks.h"
#include "object_open.h"
#include "platform/firmware.h"
#include "host/kernel_registry.h"
#include "platform/resources.h"

namespace host {

// Lowercases byte by byte, and every key and value name passes through here on store and on
// look-up, so names match regardless of case.
std::string KernelRegistry::fold(std::string_view text) {
    std::string folded(text);
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return folded;
}

void KernelRegistry::set_value(std::string_view key, std::string_view name, std::uint32_t type,
                               std::vector<std::uint8_t> data) {
    // Creates the key if needed and replaces any value already stored under the same folded name.
    keys_[fold(key)][fold(name)] = Value{type, std::move(data)};
}

// operator[] inserts an empty key and leaves any existing values untouched.
void KernelRegistry::add_key(std::string_view key) { keys_[fold(key)]; }
void KernelRegistry::remove_key(std::string_view key) { keys_.erase(fold(key)); }
bool KernelRegistry::has_key(std::string_view key) const { return keys_.count(fold(key)) != 0; }

const KernelRegistry::Value* KernelRegistry::find(std::string_view key, std::string_view name) const {
    auto k = keys_.find(fold(key));
    if (k == keys_.end()) return nullptr;
    auto v = k->second.find(fold(name));
    return v == k->second.end() ? nullptr : &v->second;
}

// Builds a resource list of one full descriptor holding one partial memory descriptor per range.
// The data is the header size plus n descriptor sizes; for example, two ranges give the header
// plus two descriptors.
void KernelRegistry::set_physical_memory(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
    std::vector<std::uint8_t> data(kCmResourceListHeaderSize + ranges.size() * kCmPartialDescriptorSize, 0);
    auto put32 = [&](std::size_t offset, std::uint32_t value) { std::memcpy(data.data() + offset, &value, 4); };
    put32(0, 1);                                      // one full descriptor
    put32(4, static_cast<std::uint32_t>(Internal));   // interface type
    put32(8, 0);                                      // bus number
    put32(12, 0x00010001);                            // partial list version 1, revision 1
    // The count of partial descriptors follows the fixed header fields.
    put32(16, static_cast<std::uint32_t>(ranges.size()));
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR partial{};
        partial.Type = CmResourceTypeMemory;
        partial.ShareDisposition = CmResourceShareDeviceExclusive;
        partial.u.Memory.Start.QuadPart = static_cast<LONGLONG>(ranges[i].first);
        // Lengths are capped at 0xFFFFF000 so they fit the 32-bit Length field; larger ranges are
        // stored with the cap.
        partial.u.Memory.Length = static_cast<ULONG>(std::min<std::uint64_t>(ranges[i].second, 0xFFFFF000ull));
        std::memcpy(data.data() + kCmResourceListHeaderSize + i * kCmPartialDescriptorSize, &partial,
                    kCmPartialDescriptorSize);
    }
    // Replaces any list stored earlier.
    set_value(kPhysicalMemoryKey, ".Translated", 8, std::move(data));
}

}  // namespace host

namespace {

using platform_checks::narrow;

// A key handle is a pointer to one of these heap objects. Its validity comes from the ledger kind,
// not from the magic.
struct KeyHandle {
    static constexpr std::uint32_t kMagic = 0x4B455948;  // "KEYH"
    std::uint32_t magic = kMagic;
    std::string path;
};

// Only a handle the ledger holds with kind "key" is accepted; a closed or foreign handle gives
// null.
KeyHandle* live_key(HANDLE handle) {
    const host::LedgerEntry* entry = host::Machine::current().ledger().find(handle);
    if (entry == nullptr || entry->kind != "key") return nullptr;
    return static_cast<KeyHandle*>(handle);
}

}  // namespace

NTSTATUS ZwOpenKey(HANDLE* key_handle, ACCESS_MASK desired_access, OBJECT_ATTRIBUTES* object_attributes) {
    constexpr const char* kCall = "ZwOpenKey";
    (void)desired_access;
    if (auto status = platform_checks::open_checks(kCall, key_handle, object_attributes)) return *status;
    host::Machine& machine = host::Machine::current();
    const std::string path = narrow(object_attributes->ObjectName);
    // The key's existence is checked only here. If a key is removed while a handle is open, later
    // queries return STATUS_OBJECT_NAME_NOT_FOUND.
    if (!host::KernelRegistry::current().has_key(path)) return STATUS_OBJECT_NAME_NOT_FOUND;
    auto* handle = new KeyHandle{KeyHandle::kMagic, path};
    // ZwClose removes this ledger entry and deletes the object; a handle that is never closed
    // stays in the ledger.
    machine.ledger().add(handle, sizeof(KeyHandle), 0, "key");
    *key_handle = handle;
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE key_handle, UNICODE_STRING* value_name, KEY_VALUE_INFORMATION_CLASS information_class,
                         PVOID information, ULONG length, ULONG* result_length) {
    constexpr const char* kCall = "ZwQueryValueKey";
    if (!platform_checks::irql_at_most(kCall, PASSIVE_LEVEL)) return STATUS_INVALID_DEVICE_REQUEST;
    host::Machine& machine = host::Machine::current();
    KeyHandle* key = live_key(key_handle);
    if (key == nullptr || result_length == nullptr) {
        machine.violation(kCall, "not an open key handle, or no result length");
        return STATUS_INVALID_PARAMETER;
    }
    // The fault plan is consulted only after the handle and result pointer pass.
    if (auto failure = machine.faults().should_fail_call(kCall)) return *failure;
    const std::string name = narrow(value_name);
    const host::KernelRegistry::Value* value = host::KernelRegistry::current().find(key->path, name);
    if (value == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    const auto data_length = static_cast<ULONG>(value->data.size());
    // Each narrowed character becomes one WCHAR, so "Speed" takes 10 bytes.
    const auto name_bytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    ULONG fixed = 0;
    ULONG needed = 0;
    ULONG data_offset = 0;
    switch (information_class) {
        case KeyValueFullInformation:
            fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
            // Data starts at the next multiple of 8 after the name. For example, if the header and
            // name end at byte 30, the data starts at 32.
            data_offset = (fixed + name_bytes + 7) & ~7u;
            needed = data_offset + data_length;
            break;
        case KeyValuePartialInformation:
            fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
            data_offset = fixed;
            needed = fixed + data_length;
            break;
        default:
            return STATUS_INVALID_PARAMETER;
    }
    *result_length = needed;
    // A buffer smaller than the fixed header gets nothing written.
    if (information == nullptr || length < fixed) return STATUS_BUFFER_TOO_SMALL;
    auto* bytes = static_cast<UCHAR*>(information);
    if (information_class == KeyValueFullInformation) {
        auto* full = static_cast<KEY_VALUE_FULL_INFORMATION*>(information);
        full->TitleIndex = 0;
        full->Type = value->type;
        full->DataOffset = data_offset;
        full->DataLength = data_length;
        full->NameLength = name_bytes;
    } else {
        auto* partial = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(information);
        partial->TitleIndex = 0;
        partial->Type = value->type;
        partial->DataLength = data_length;
    }
    // If the header fits but the whole result does not, the header is filled and
    // STATUS_BUFFER_OVERFLOW is returned, so the caller sees the type and lengths.
    if (length < needed) return STATUS_BUFFER_OVERFLOW;
    if (information_class == KeyValueFullInformation) {
        for (std::size_t i = 0; i < name.size(); ++i) {
            // Each byte is widened with zero extension. The name is written without a terminator;
            // NameLength gives its size.
            const WCHAR c = static_cast<unsigned char>(name[i]);
            std::memcpy(bytes + fixed + i * sizeof(WCHAR), &c, sizeof(WCHAR));
        }
    }
    if (data_length != 0) std::memcpy(bytes + data_offset, value->data.data(), data_length);
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) {
    constexpr const char* kCall = "ZwClose";
    if (!platform_checks::irql_at_most(kCall, PASSIVE_LEVEL)) return STATUS_INVALID_DEVICE_REQUEST;
    KeyHandle* key = live_key(handle);
    // A handle that is not a key is offered to the section close. Only if that also refuses it is
    // the close a violation.
    if (key == nullptr && platform_close_section(handle)) return STATUS_SUCCESS;
    if (key == nullptr) {
        host::Machine::current().violation(kCall, "not an open handle");
        return STATUS_INVALID_PARAMETER;
    }
    host::Machine::current().ledger().remove(key, "key");
    delete key;
    return STATUS_SUCCESS;
}
