// NDIS file access over the host's file store: open, map, unmap and close, each checked against the handle's state.
#include "platform/ndis_file.h"

#include "checks.h"
#include "host/ndis_calls.h"
#include "host/ndis_objects.h"

using platform_checks::irql_at_most;
using platform_checks::machine;

namespace {

// Kind label under which open files enter and leave machine()'s ledger; the add in NdisOpenFile
// and the remove in NdisCloseFile must use the same label.
constexpr const char* kKind = "file";
constexpr ULONG kFileTag = 0x6946444e;  // "NDFi"

// The handle callers hold is the FileObject's own address, which is also the key of the host's
// files map. A handle absent from the map, whether never opened or already closed, is reported and
// gives null.
host::FileObject* find_file(const char* call, NDIS_HANDLE handle) {
    host::NdisHost* host = host::require_ndis_host(call);
    if (host == nullptr) return nullptr;
    auto& files = host->objects().files;
    auto it = files.find(handle);
    if (it == files.end()) {
        machine().violation(call, "not an open file handle");
        return nullptr;
    }
    return it->second.get();
}

}  // namespace

void NdisOpenFile(NDIS_STATUS* Status, NDIS_HANDLE* FileHandle, ULONG* FileLength, NDIS_STRING* FileName,
                  NDIS_PHYSICAL_ADDRESS HighestAcceptableAddress) {
    UNREFERENCED_PARAMETER(HighestAcceptableAddress);
    constexpr const char* kCall = "NdisOpenFile";
    // Without these three pointers there is nowhere to put a result, so this is reported and
    // nothing is written. From here on the outputs are preset to failure, null and 0, so every
    // later early return leaves them defined.
    if (Status == nullptr || FileHandle == nullptr || FileLength == nullptr) {
        machine().violation(kCall, "null result pointer");
        return;
    }
    *Status = NDIS_STATUS_FAILURE;
    *FileHandle = nullptr;
    *FileLength = 0;
    if (!irql_at_most(kCall, PASSIVE_LEVEL)) return;
    host::NdisHost* host = host::require_ndis_host(kCall);
    if (host == nullptr) return;
    // Length counts bytes of UTF-16, so it must be even and no more than MaximumLength; for
    // example, Length 10 is five WCHARs. An empty name with a null buffer passes and is looked up
    // as an empty name.
    if (FileName == nullptr || (FileName->Length != 0 && FileName->Buffer == nullptr) || FileName->Length % 2 != 0 ||
        FileName->Length > FileName->MaximumLength) {
        machine().violation(kCall, "malformed file name");
        return;
    }
    if (auto failure = machine().faults().should_fail_call(kCall)) {
        *Status = *failure;
        return;
    }
    const std::u16string_view name(FileName->Buffer, FileName->Length / sizeof(WCHAR));
    auto contents = host->files().load(name);
    if (!contents) {
        *Status = NDIS_STATUS_FILE_NOT_FOUND;
        return;
    }
    auto file = std::make_unique<host::FileObject>();
    // The file is owned by whichever adapter and driver the host reports as current during this
    // call.
    file->owner = host::OwnerRef{host->current_adapter(), host->current_driver()};
    file->name = host::narrow(name);
    file->data = std::move(*contents);
    const void* handle = file.get();
    // The ledger records the file under its data size until close. FileLength is that size
    // narrowed to ULONG.
    machine().ledger().add(handle, file->data.size(), kFileTag, kKind);
    *FileLength = static_cast<ULONG>(file->data.size());
    host->objects().files[handle] = std::move(file);
    *FileHandle = const_cast<void*>(handle);
    *Status = NDIS_STATUS_SUCCESS;
}

void NdisCloseFile(NDIS_HANDLE FileHandle) {
    constexpr const char* kCall = "NdisCloseFile";
    irql_at_most(kCall, PASSIVE_LEVEL);
    host::FileObject* file = find_file(kCall, FileHandle);
    if (file == nullptr) return;
    // Closing a mapped file is reported. Its valid range is withdrawn before erasing the object
    // frees the bytes the mapping pointed at.
    if (file->mapped) {
        machine().violation(kCall, "file '" + file->name + "' closed while still mapped");
        if (!file->data.empty()) machine().remove_valid_range(file->data.data());
    }
    machine().ledger().remove(FileHandle, kKind);
    host::NdisHost::current_or_null()->objects().files.erase(FileHandle);
}

void NdisMapFile(NDIS_STATUS* Status, PVOID* MappedBuffer, NDIS_HANDLE FileHandle) {
    constexpr const char* kCall = "NdisMapFile";
    if (Status == nullptr || MappedBuffer == nullptr) {
        machine().violation(kCall, "null result pointer");
        return;
    }
    *Status = NDIS_STATUS_FAILURE;
    *MappedBuffer = nullptr;
    irql_at_most(kCall, PASSIVE_LEVEL);
    host::FileObject* file = find_file(kCall, FileHandle);
    if (file == nullptr) return;
    // A second map without an unmap gives ALREADY_MAPPED and changes nothing.
    if (file->mapped) {
        *Status = NDIS_STATUS_ALREADY_MAPPED;
        return;
    }
    if (auto failure = machine().faults().should_fail_call(kCall)) {
        *Status = *failure;
        return;
    }
    // The mapped buffer is the FileObject's own data vector, not a copy. Its range is registered
    // with machine() only when non-empty, and unmap and close withdraw it under the same
    // condition.
    file->mapped = true;
    *MappedBuffer = file->data.data();
    if (!file->data.empty()) machine().add_valid_range(file->data.data(), file->data.size());
    *Status = NDIS_STATUS_SUCCESS;
}

void NdisUnmapFile(NDIS_HANDLE FileHandle) {
    constexpr const char* kCall = "NdisUnmapFile";
    irql_at_most(kCall, PASSIVE_LEVEL);
    host::FileObject* file = find_file(kCall, FileHandle);
    if (file == nullptr) return;
    // Unmapping a file that is not mapped is reported and leaves its state alone.
    if (!file->mapped) {
        machine().violation(kCall, "file '" + file->name + "' is not mapped");
        return;
    }
    file->mapped = false;
    if (!file->data.empty()) machine().remove_valid_range(file->data.data());
}
