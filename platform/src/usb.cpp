// USB driver interface helpers: bounded descriptor walks, the select-configuration request and URB fill-ins.
#include "platform/usb.h"

#include <cstring>
#include <set>
#include <string>

#include "host/machine.h"
#include "platform/pool.h"

namespace {

// Pool tag passed with each URB allocation made by USBD_CreateConfigurationRequestEx.
constexpr ULONG kUsbdTag = make_tag("USBD");
// Upper bound on bNumEndpoints for a listed interface; a larger count fails the request before its
// size is added.
constexpr ULONG kMaxEndpointsPerInterface = 30;

// Forwards a complaint to the running machine; with no current machine the complaint is dropped
// and the caller carries on with its own result.
void report(const char* call, const std::string& message) {
    if (host::Machine* machine = host::Machine::current_or_null()) machine->violation(call, message);
}

// The bytes the walk may read: wTotalLength, cut to the live block that holds the descriptor when the
// ledger knows it (a wTotalLength beyond the caller's buffer is the caller's fault and is reported).
std::size_t walk_limit(const char* call, const USB_CONFIGURATION_DESCRIPTOR* configuration) {
    // Starts from the descriptor's own claim. Example: a 64-byte ledger block whose configuration
    // descriptor sits 16 bytes in leaves room 48, so a wTotalLength of 100 is reported and cut to
    // 48, while 40 passes unchanged.
    std::size_t limit = configuration->wTotalLength;
    host::Machine* machine = host::Machine::current_or_null();
    // Without a machine, or without a ledger block around the pointer, there is nothing to measure
    // against, so wTotalLength is used as is.
    if (machine == nullptr) return limit;
    const host::LedgerEntry* block = machine->ledger().containing(configuration);
    if (block == nullptr) return limit;
    const auto* block_start = static_cast<const UCHAR*>(block->address);
    const std::size_t room =
        block->size - static_cast<std::size_t>(reinterpret_cast<const UCHAR*>(configuration) - block_start);
    if (limit > room) {
        report(call, "wTotalLength " + std::to_string(limit) + " runs past the " + std::to_string(room) +
                         "-byte buffer that holds the configuration descriptor");
        limit = room;
    }
    return limit;
}

// The walk starts only when the limit covers a whole configuration descriptor, its bLength is at
// least that size, its type is the configuration type and its wTotalLength is not shorter than the
// header; both callers return null otherwise.
bool header_sound(const USB_CONFIGURATION_DESCRIPTOR* configuration, std::size_t limit) {
    return limit >= USB_CONFIGURATION_DESCRIPTOR_LENGTH &&
           configuration->bLength >= USB_CONFIGURATION_DESCRIPTOR_LENGTH &&
           configuration->bDescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE &&
           configuration->wTotalLength >= USB_CONFIGURATION_DESCRIPTOR_LENGTH;
}

// Offset of the first descriptor of a type at or after `from`; -1 at the end or on a malformed descriptor.
long next_descriptor(const UCHAR* bytes, std::size_t limit, std::size_t from, LONG type, bool* malformed) {
    std::size_t at = from;
    // at + 2 <= limit puts both bLength and bDescriptorType inside the limit before either is
    // read; a single trailing byte ends the walk without setting malformed.
    while (at + 2 <= limit) {
        const UCHAR length = bytes[at];
        // A length under 2 would never move the cursor, and one past the limit would step beyond
        // readable bytes; either ends the walk and sets *malformed.
        if (length < 2 || at + length > limit) {
            *malformed = true;
            return -1;
        }
        // Type -1 takes whatever descriptor sits at the cursor, so a search that starts on a
        // descriptor returns that same offset.
        if (type == -1 || bytes[at + 1] == type) return static_cast<long>(at);
        at += length;
    }
    return -1;
}

// -1 is the wildcard for each search field; any other value must equal the descriptor byte
// exactly.
bool matches(LONG wanted, UCHAR value) { return wanted == -1 || wanted == value; }

// Number of endpoint descriptors between an interface descriptor and the next interface descriptor; -1 when the
// walk meets a malformed descriptor.
long endpoints_following(const UCHAR* bytes, std::size_t limit, std::size_t interface_at) {
    // Skips the interface descriptor by its own bLength, then counts until the next interface or
    // the limit; other types, such as class-specific descriptors, are stepped over uncounted.
    // Example: interface, endpoint, class descriptor, endpoint, interface gives 2.
    std::size_t at = interface_at + bytes[interface_at];
    long count = 0;
    while (at + 2 <= limit) {
        const UCHAR length = bytes[at];
        if (length < 2 || at + length > limit) return -1;
        if (bytes[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) break;
        if (bytes[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            // An endpoint shorter than the standard endpoint length counts as malformed, as are
            // the same length faults next_descriptor catches.
            if (length < USB_ENDPOINT_DESCRIPTOR_LENGTH) return -1;
            ++count;
        }
        at += length;
    }
    return count;
}

}  // namespace

USB_COMMON_DESCRIPTOR* USBD_ParseDescriptors(PVOID descriptor_buffer, ULONG total_length, PVOID start_position,
                                             LONG descriptor_type) {
    // Walks with total_length exactly as given, with no ledger cut and no header check; start must
    // lie in [buffer, buffer + total_length), and a malformed descriptor on the way yields null
    // just as reaching the end does.
    if (descriptor_buffer == nullptr || start_position == nullptr) return nullptr;
    auto* bytes = static_cast<UCHAR*>(descriptor_buffer);
    auto* start = static_cast<UCHAR*>(start_position);
    if (start < bytes || start >= bytes + total_length) return nullptr;
    bool malformed = false;
    const long at = next_descriptor(bytes, total_length, static_cast<std::size_t>(start - bytes), descriptor_type,
                                    &malformed);
    return at < 0 ? nullptr : reinterpret_cast<USB_COMMON_DESCRIPTOR*>(bytes + at);
}

// Finds each next interface descriptor from start_position and tests five fields, -1 meaning any;
// a miss resumes just past the candidate, so passing a returned descriptor plus its bLength finds
// the next match.
USB_INTERFACE_DESCRIPTOR* USBD_ParseConfigurationDescriptorEx(USB_CONFIGURATION_DESCRIPTOR* configuration_descriptor,
                                                              PVOID start_position, LONG interface_number,
                                                              LONG alternate_setting, LONG interface_class,
                                                              LONG interface_sub_class, LONG interface_protocol) {
    if (configuration_descriptor == nullptr || start_position == nullptr) return nullptr;
    const std::size_t limit = walk_limit("USBD_ParseConfigurationDescriptorEx", configuration_descriptor);
    if (!header_sound(configuration_descriptor, limit)) return nullptr;
    auto* bytes = reinterpret_cast<UCHAR*>(configuration_descriptor);
    auto* start = static_cast<UCHAR*>(start_position);
    // A start outside the clamped walk range gives null instead of a read outside the buffer.
    if (start < bytes || start >= bytes + limit) return nullptr;

    bool malformed = false;
    std::size_t from = static_cast<std::size_t>(start - bytes);
    for (;;) {
        const long at = next_descriptor(bytes, limit, from, USB_INTERFACE_DESCRIPTOR_TYPE, &malformed);
        if (at < 0) return nullptr;
        auto* candidate = reinterpret_cast<USB_INTERFACE_DESCRIPTOR*>(bytes + at);
        // next_descriptor already kept the candidate within the limit, so a bLength of at least
        // the interface length makes every compared field readable; a shorter one ends the search
        // with null.
        if (candidate->bLength < USB_INTERFACE_DESCRIPTOR_LENGTH) return nullptr;
        if (matches(interface_number, candidate->bInterfaceNumber) &&
            matches(alternate_setting, candidate->bAlternateSetting) &&
            matches(interface_class, candidate->bInterfaceClass) &&
            matches(interface_sub_class, candidate->bInterfaceSubClass) &&
            matches(interface_protocol, candidate->bInterfaceProtocol)) {
            return candidate;
        }
        from = static_cast<std::size_t>(at) + candidate->bLength;
    }
}

URB* USBD_CreateConfigurationRequestEx(USB_CONFIGURATION_DESCRIPTOR* configuration_descriptor,
                                       USBD_INTERFACE_LIST_ENTRY* interface_list) {
    if (configuration_descriptor == nullptr || interface_list == nullptr) return nullptr;
    // Fault injection set on the current machine can make this call return null before any
    // validation, as an allocation failure would.
    if (host::Machine::current().faults().should_fail_call("USBD_CreateConfigurationRequestEx").has_value()) {
        return nullptr;
    }
    const std::size_t limit = walk_limit("USBD_CreateConfigurationRequestEx", configuration_descriptor);
    if (!header_sound(configuration_descriptor, limit)) return nullptr;
    const auto* bytes = reinterpret_cast<const UCHAR*>(configuration_descriptor);

    // The whole configuration must walk cleanly, and every listed interface must be one of its interface
    // descriptors, followed by as many endpoint descriptors as it announces.
    std::set<std::size_t> interface_offsets;
    // Walks every descriptor after the configuration header and records where each interface
    // descriptor starts; a malformed descriptor anywhere fails the whole request, even one no
    // listed interface uses.
    for (std::size_t at = configuration_descriptor->bLength; at < limit;) {
        if (at + 2 > limit || bytes[at] < 2 || at + bytes[at] > limit) return nullptr;
        if (bytes[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) interface_offsets.insert(at);
        at += bytes[at];
    }
    // The URB is the select-configuration header up to its Interface member, plus one
    // variable-size interface record per listed entry.
    std::size_t size = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    std::size_t interfaces = 0;
    // The list ends at the first entry whose InterfaceDescriptor is null; an empty list leaves
    // interfaces at 0 and fails below.
    for (USBD_INTERFACE_LIST_ENTRY* entry = interface_list; entry->InterfaceDescriptor != nullptr; ++entry) {
        const auto* at = reinterpret_cast<const UCHAR*>(entry->InterfaceDescriptor);
        // Each pointer must land exactly on a recorded interface start and leave room for a full
        // interface descriptor, so a pointer into the middle of another descriptor is refused.
        if (at < bytes || at >= bytes + limit ||
            interface_offsets.count(static_cast<std::size_t>(at - bytes)) == 0 ||
            at + USB_INTERFACE_DESCRIPTOR_LENGTH > bytes + limit) {
            return nullptr;
        }
        const USB_INTERFACE_DESCRIPTOR* descriptor = entry->InterfaceDescriptor;
        if (descriptor->bLength < USB_INTERFACE_DESCRIPTOR_LENGTH ||
            descriptor->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE ||
            descriptor->bNumEndpoints > kMaxEndpointsPerInterface) {
            return nullptr;
        }
        const long endpoints = endpoints_following(bytes, limit, static_cast<std::size_t>(at - bytes));
        // Fewer endpoint descriptors than bNumEndpoints announces, or a malformed one (-1), fails;
        // extra endpoints are accepted.
        if (endpoints < descriptor->bNumEndpoints) return nullptr;
        // Example: two interfaces with 2 and 0 endpoints add GET_USBD_INTERFACE_SIZE(2) and
        // GET_USBD_INTERFACE_SIZE(0) to the header size.
        size += GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints);
        ++interfaces;
    }
    // UrbHeader.Length is a USHORT, so a total above 0xFFFF is refused rather than truncated.
    if (interfaces == 0 || size > 0xFFFF) return nullptr;

    auto* urb = static_cast<URB*>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kUsbdTag));
    if (urb == nullptr) return nullptr;
    // Zeroing leaves pipe handles and every field not set below empty.
    std::memset(urb, 0, size);
    urb->UrbHeader.Length = static_cast<USHORT>(size);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = configuration_descriptor;

    // Second pass over the list the first pass validated; the cursor steps by each record's
    // Length, so records sit back to back in list order.
    auto* cursor = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
    for (USBD_INTERFACE_LIST_ENTRY* entry = interface_list; entry->InterfaceDescriptor != nullptr; ++entry) {
        const USB_INTERFACE_DESCRIPTOR* descriptor = entry->InterfaceDescriptor;
        auto* information = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(cursor);
        information->Length = GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints);
        information->InterfaceNumber = descriptor->bInterfaceNumber;
        information->AlternateSetting = descriptor->bAlternateSetting;
        information->NumberOfPipes = descriptor->bNumEndpoints;
        for (ULONG pipe = 0; pipe < descriptor->bNumEndpoints; ++pipe) {
            // Each pipe starts with the default maximum transfer size.
            information->Pipes[pipe].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        }
        // Hands the caller a pointer to its interface's record inside the returned URB, valid only
        // while the URB is.
        entry->Interface = information;
        cursor += information->Length;
    }
    return urb;
}

void UsbBuildGetDescriptorRequest(URB* urb, USHORT length, UCHAR descriptor_type, UCHAR descriptor_index,
                                  USHORT language_id, PVOID transfer_buffer, MDL* transfer_buffer_mdl,
                                  ULONG transfer_buffer_length, URB* link) {
    // Fills only these fields, with Hdr.Length taken from the caller; the rest of the URB keeps
    // what it held.
    _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
    request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    request.Hdr.Length = length;
    request.TransferBufferLength = transfer_buffer_length;
    request.TransferBufferMDL = transfer_buffer_mdl;
    request.TransferBuffer = transfer_buffer;
    request.DescriptorType = descriptor_type;
    request.Index = descriptor_index;
    request.LanguageId = language_id;
    request.UrbLink = link;
}

void UsbBuildInterruptOrBulkTransferRequest(URB* urb, USHORT length, USBD_PIPE_HANDLE pipe_handle,
                                            PVOID transfer_buffer, MDL* transfer_buffer_mdl,
                                            ULONG transfer_buffer_length, ULONG transfer_flags, URB* link) {
    _URB_BULK_OR_INTERRUPT_TRANSFER& request = urb->UrbBulkOrInterruptTransfer;
    request.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    request.Hdr.Length = length;
    request.PipeHandle = pipe_handle;
    request.TransferBufferLength = transfer_buffer_length;
    request.TransferBufferMDL = transfer_buffer_mdl;
    request.TransferBuffer = transfer_buffer;
    request.TransferFlags = transfer_flags;
    request.UrbLink = link;
}

void UsbBuildPipeRequest(URB* urb, USHORT function, USBD_PIPE_HANDLE pipe_handle) {
    // Unlike the other builders, the header length is fixed to the pipe-request size, not taken
    // from the caller.
    _URB_PIPE_REQUEST& request = urb->UrbPipeRequest;
    request.Hdr.Function = function;
    request.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
    request.PipeHandle = pipe_handle;
}
