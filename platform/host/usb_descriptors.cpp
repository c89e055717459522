// Descriptors and configurations on the USB bus: descriptor reads and SELECT_CONFIGURATION.
#include "host/usb_bus.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "host/machine.h"
#include "host/usb_bus_internal.h"

namespace host {
namespace {

// Upper bound on the pipe count a client may claim for one interface. It is checked before
// GET_USBD_INTERFACE_SIZE is computed from that count, and a larger claim is refused as an invalid
// parameter.
constexpr ULONG kMaxPipesPerInterface = 30;

// One interface descriptor, meaning one alternate setting, with the endpoint descriptors that
// followed it, kept in descriptor order.
struct ParsedInterface {
    UCHAR number = 0;
    UCHAR alternate = 0;
    UCHAR interface_class = 0;
    UCHAR sub_class = 0;
    UCHAR protocol = 0;
    std::vector<USB_ENDPOINT_DESCRIPTOR> endpoints;
};

// The configuration value and its interfaces in descriptor order. The same interface number
// appears once for each of its alternate settings.
struct ParsedConfiguration {
    UCHAR value = 0;
    std::vector<ParsedInterface> interfaces;
};

// The bus's own reading of the device's configuration, bounded by the bytes the device gave.
std::optional<ParsedConfiguration> parse_configuration(const std::vector<std::uint8_t>& bytes) {
    // Too short to hold a configuration header. Rejecting it here keeps the header copy below
    // inside the bytes the device gave.
    if (bytes.size() < USB_CONFIGURATION_DESCRIPTOR_LENGTH) return std::nullopt;
    USB_CONFIGURATION_DESCRIPTOR header;
    std::memcpy(&header, bytes.data(), sizeof header);
    // A header shorter than the standard length, or of another descriptor type, is not taken as a
    // configuration at all.
    if (header.bLength < USB_CONFIGURATION_DESCRIPTOR_LENGTH ||
        header.bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        return std::nullopt;
    }
    // The walk stops at whichever ends first. For example, wTotalLength 32 with 25 bytes present
    // stops at 25, and wTotalLength 9 with 32 bytes present reads nothing past the header.
    const std::size_t limit = std::min<std::size_t>(header.wTotalLength, bytes.size());
    ParsedConfiguration parsed;
    parsed.value = header.bConfigurationValue;
    // The walk starts after the header's own bLength, so a header longer than 9 bytes has its
    // extra bytes skipped.
    std::size_t at = header.bLength;
    // At least the length and type bytes of the next descriptor must lie inside the limit.
    while (at + 2 <= limit) {
        const std::uint8_t length = bytes[at];
        const std::uint8_t type = bytes[at + 1];
        // A length under 2 could never advance the walk; a length of 0 would loop for ever. A
        // descriptor running past the limit rejects the whole configuration instead of truncating
        // it.
        if (length < 2 || at + length > limit) return std::nullopt;
        // Each interface descriptor opens a new entry. One shorter than the standard length is
        // passed over like any unknown descriptor.
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= USB_INTERFACE_DESCRIPTOR_LENGTH) {
            USB_INTERFACE_DESCRIPTOR descriptor;
            std::memcpy(&descriptor, &bytes[at], sizeof descriptor);
            parsed.interfaces.push_back({descriptor.bInterfaceNumber, descriptor.bAlternateSetting,
                                         descriptor.bInterfaceClass, descriptor.bInterfaceSubClass,
                                         descriptor.bInterfaceProtocol, {}});
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= USB_ENDPOINT_DESCRIPTOR_LENGTH &&
                   !parsed.interfaces.empty()) {
            // Endpoints attach to the most recent interface. Endpoints before any interface, and
            // class-specific or other descriptor types, are skipped.
            USB_ENDPOINT_DESCRIPTOR descriptor;
            std::memcpy(&descriptor, &bytes[at], sizeof descriptor);
            parsed.interfaces.back().endpoints.push_back(descriptor);
        }
        // Each step advances by the descriptor's own length, so unknown descriptors are passed
        // over whole.
        at += length;
    }
    return parsed;
}

}  // namespace

// Only index 0 of the device and configuration descriptors is served, and the language ID is
// ignored. Any other type or index, string descriptors included, answers with a STALL.
UsbInTransfer UsbDeviceModel::get_descriptor(UCHAR descriptor_type, UCHAR index, USHORT language_id) {
    (void)language_id;
    UsbInTransfer answer;
    if (index == 0 && descriptor_type == USB_DEVICE_DESCRIPTOR_TYPE) {
        answer.data = device_descriptor();
    } else if (index == 0 && descriptor_type == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        answer.data = configuration_descriptor();
    } else {
        answer.status = USBD_STATUS_STALL_PID;
    }
    return answer;
}

// The checks run in a fixed order: injected faults first, then a vanished device, then the model's
// answer, then the buffer check. Only after all of them are bytes copied into the client's buffer.
UsbBus::Outcome UsbBus::execute_get_descriptor(Enumeration& enumeration, Request& request) {
    Outcome outcome;
    // A `fail` fault reports its own status pair. A `stall` fault ignores the statuses it carries
    // and always reports STATUS_UNSUCCESSFUL with USBD_STATUS_STALL_PID.
    if (request.fault && (request.fault->action == UsbFaultAction::fail || request.fault->action == UsbFaultAction::stall)) {
        const bool stall = request.fault->action == UsbFaultAction::stall;
        outcome.status = stall ? STATUS_UNSUCCESSFUL : request.fault->status;
        outcome.usbd = stall ? USBD_STATUS_STALL_PID : request.fault->usbd_status;
        return outcome;
    }
    // A null model means the device behind this enumeration is gone.
    if (enumeration.model == nullptr) {
        outcome.status = STATUS_DEVICE_NOT_CONNECTED;
        outcome.usbd = USBD_STATUS_DEVICE_GONE;
        return outcome;
    }
    _URB_CONTROL_DESCRIPTOR_REQUEST& descriptor = request.urb->UrbControlDescriptorRequest;
    UsbInTransfer answer =
        enumeration.model->get_descriptor(descriptor.DescriptorType, descriptor.Index, descriptor.LanguageId);
    // A model refusal, such as a STALL, keeps the model's USBD status and maps it to
    // STATUS_UNSUCCESSFUL.
    if (!USBD_SUCCESS(answer.status)) {
        outcome.status = STATUS_UNSUCCESSFUL;
        outcome.usbd = answer.status;
        return outcome;
    }
    // The buffer is checked at execution time, not submission time, so a buffer freed while the
    // request was queued is caught here.
    if (!buffer_usable(request, "descriptor request")) {
        outcome.status = STATUS_UNSUCCESSFUL;
        outcome.usbd = USBD_STATUS_REQUEST_FAILED;
        return outcome;
    }
    // The byte count is the smaller of the two sizes. Asking 9 bytes of an 18-byte device
    // descriptor moves 9; asking 255 bytes of a 32-byte configuration moves 32.
    const std::size_t moved = std::min<std::size_t>(request.requested, answer.data.size());
    // The copy goes no further than the room the ledger found in the buffer's block, even when a
    // larger length was already reported at submission. The outcome still reports the full moved
    // count.
    const std::size_t writable = std::min(moved, request.witness.room);
    if (writable > 0) std::memcpy(descriptor.TransferBuffer, answer.data.data(), writable);
    outcome.moved = static_cast<ULONG>(moved);
    // The moved bytes are also kept in the outcome.
    outcome.data.assign(answer.data.begin(), answer.data.begin() + static_cast<std::ptrdiff_t>(moved));
    return outcome;
}

// A selection first tears down the current configuration. It then checks every interface entry of
// the client's URB against the model's own descriptor and fills in class codes and pipe
// information. Only when every entry passes are the new pipes published.
UsbBus::Outcome UsbBus::execute_select(Enumeration& enumeration, Request& request) {
    // Built once, because most checks below return it.
    Outcome invalid;
    invalid.status = STATUS_INVALID_PARAMETER;
    invalid.usbd = USBD_STATUS_INVALID_PARAMETER;
    // Unlike a descriptor request, a stall here keeps the fault's NTSTATUS and overrides only the
    // USBD status.
    if (request.fault && (request.fault->action == UsbFaultAction::fail || request.fault->action == UsbFaultAction::stall)) {
        Outcome failed;
        failed.status = request.fault->status;
        failed.usbd = request.fault->action == UsbFaultAction::stall ? USBD_STATUS_STALL_PID : request.fault->usbd_status;
        return failed;
    }
    if (enumeration.model == nullptr) {
        Outcome gone;
        gone.status = STATUS_DEVICE_NOT_CONNECTED;
        gone.usbd = USBD_STATUS_DEVICE_GONE;
        return gone;
    }
    _URB_SELECT_CONFIGURATION& select = request.urb->UrbSelectConfiguration;
    // Every endpoint except the default control pipe is cancelled, since this request itself runs
    // on that pipe. Pipes and the configured flag are reset before any check, so a selection
    // rejected below leaves the device unconfigured.
    for (auto& [address, endpoint] : enumeration.endpoints) {
        if (address != 0x00) cancel_transfers_on(enumeration, endpoint);
    }
    enumeration.pipes.clear();
    enumeration.configured = false;
    // A null configuration descriptor means deconfigure. The model is told configuration 0 and the
    // request succeeds.
    if (select.ConfigurationDescriptor == nullptr) {
        enumeration.model->configured(0);
        return Outcome{};
    }
    // Interfaces and endpoints come from the model's own descriptor. Of the client's descriptor,
    // only bNumInterfaces is read.
    const std::optional<ParsedConfiguration> parsed = parse_configuration(enumeration.model->configuration_descriptor());
    if (!parsed) return invalid;

    // Every interface entry must lie within the URB length the client declared, because the
    // Interface array is variable-length.
    const std::size_t urb_length = select.Hdr.Length;
    std::size_t offset = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    auto* base = reinterpret_cast<std::uint8_t*>(request.urb);
    std::set<const void*> pipes;
    const unsigned interfaces = select.ConfigurationDescriptor->bNumInterfaces;
    for (unsigned index = 0; index < interfaces; ++index) {
        // The fixed part of the entry, up to Pipes, must fit before any of its fields are read.
        if (offset + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > urb_length) return invalid;
        auto* information = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(base + offset);
        // The entry's Length must cover its claimed pipes, and the entry must end inside the URB.
        // For example, NumberOfPipes 2 needs Length of at least GET_USBD_INTERFACE_SIZE(2).
        if (information->NumberOfPipes > kMaxPipesPerInterface ||
            information->Length < GET_USBD_INTERFACE_SIZE(information->NumberOfPipes) ||
            offset + information->Length > urb_length) {
            return invalid;
        }
        // The entry is matched on both interface number and alternate setting.
        const auto found = std::find_if(parsed->interfaces.begin(), parsed->interfaces.end(), [&](const auto& candidate) {
            return candidate.number == information->InterfaceNumber &&
                   candidate.alternate == information->AlternateSetting;
        });
        // The client must have sized the entry for exactly the endpoint count of that alternate
        // setting.
        if (found == parsed->interfaces.end() || found->endpoints.size() != information->NumberOfPipes) return invalid;
        // These are output fields filled from the device's descriptor. The handle after them is,
        // for example, 0x10000 + (1 << 8) + 2 = 0x10102 for interface 1, alternate 2.
        information->Class = found->interface_class;
        information->SubClass = found->sub_class;
        information->Protocol = found->protocol;
        // Opaque to the client: a value per interface of this configuration.
        information->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(
            static_cast<std::uintptr_t>(0x10000 + (information->InterfaceNumber << 8) + information->AlternateSetting));
        for (std::size_t pipe_index = 0; pipe_index < found->endpoints.size(); ++pipe_index) {
            const USB_ENDPOINT_DESCRIPTOR& descriptor = found->endpoints[pipe_index];
            // operator[] creates the endpoint on first use and reuses it afterwards. A
            // re-selection of the same address therefore keeps the same Endpoint object, and with
            // it the same PipeHandle.
            Endpoint& endpoint = enumeration.endpoints[descriptor.bEndpointAddress];
            endpoint.address = descriptor.bEndpointAddress;
            endpoint.attributes = descriptor.bmAttributes;
            // Only the low 11 bits give the packet size; the extra-transaction bits above them are
            // dropped. For example, 0x1400 becomes 0x400, which is 1024.
            endpoint.max_packet = static_cast<USHORT>(descriptor.wMaxPacketSize & 0x07FF);
            endpoint.interval = descriptor.bInterval;
            // A fresh selection clears any halt on the endpoint.
            endpoint.halted = false;
            USBD_PIPE_INFORMATION& pipe_information = information->Pipes[pipe_index];
            pipe_information.MaximumPacketSize = endpoint.max_packet;
            pipe_information.EndpointAddress = endpoint.address;
            pipe_information.Interval = endpoint.interval;
            pipe_information.PipeType = static_cast<USBD_PIPE_TYPE>(endpoint.attributes & USB_ENDPOINT_TYPE_MASK);
            // The handle is the Endpoint's own address. The set filled below records which handles
            // this configuration issued.
            pipe_information.PipeHandle = &endpoint;
            pipes.insert(&endpoint);
        }
        // The offset advances by the client's Length, not the computed size, so any extra room the
        // client left is skipped.
        offset += information->Length;
    }
    // The pipes are published only after every interface has passed. An early return above leaves
    // the set empty and the device unconfigured.
    enumeration.pipes = std::move(pipes);
    enumeration.configured = true;
    // The configuration handle the client gets back is the enumeration itself.
    select.ConfigurationHandle = &enumeration;
    // The model is told the configuration value from its own descriptor, not from the client's.
    enumeration.model->configured(parsed->value);
    return Outcome{};
}

}  // namespace host
