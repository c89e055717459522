// Byte images of the adapter's device and configuration descriptors.
#include "devices/wlan_usb/usb_descriptors.h"

#include <cstring>

namespace wlan_usb {
namespace {

constexpr UCHAR kVendorSpecificClass = 0xFF;
constexpr UCHAR kConfigurationValue = 1;
constexpr UCHAR kMaxPower500mA = 250;  // in units of 2 mA

// Appends the descriptor struct's in-memory bytes unchanged, so the struct's layout is the byte
// image that gets sent.
template <class Descriptor>
void append(std::vector<std::uint8_t>& out, const Descriptor& descriptor) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&descriptor);
    out.insert(out.end(), bytes, bytes + sizeof descriptor);
}

}  // namespace

// Reports USB 2.00 at high speed and 1.10 at full speed. String indexes 1 to 3 and a single
// configuration are fixed. Only the vendor, product and device release come from the identity.
std::vector<std::uint8_t> make_device_descriptor(const UsbIdentity& identity, UsbSpeed speed) {
    USB_DEVICE_DESCRIPTOR descriptor{};
    descriptor.bLength = USB_DEVICE_DESCRIPTOR_LENGTH;
    descriptor.bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
    descriptor.bcdUSB = speed == UsbSpeed::high ? 0x0200 : 0x0110;
    descriptor.bMaxPacketSize0 = 64;
    descriptor.idVendor = identity.id_vendor;
    descriptor.idProduct = identity.id_product;
    descriptor.bcdDevice = identity.bcd_device;
    descriptor.iManufacturer = 1;
    descriptor.iProduct = 2;
    descriptor.iSerialNumber = 3;
    descriptor.bNumConfigurations = 1;
    std::vector<std::uint8_t> out;
    append(out, descriptor);
    return out;
}

// Appends the configuration header, then each interface, with interface 0 followed by every
// endpoint. After all of that, it patches wTotalLength and may cut the image short.
std::vector<std::uint8_t> make_configuration_descriptor(const UsbLayout& layout) {
    std::vector<std::uint8_t> out;
    USB_CONFIGURATION_DESCRIPTOR configuration{};
    configuration.bLength = USB_CONFIGURATION_DESCRIPTOR_LENGTH;
    configuration.bDescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
    configuration.bNumInterfaces = static_cast<UCHAR>(layout.interfaces);
    configuration.bConfigurationValue = kConfigurationValue;
    configuration.bmAttributes = USB_CONFIG_BUS_POWERED | USB_CONFIG_REMOTE_WAKEUP;
    configuration.MaxPower = kMaxPower500mA;
    append(out, configuration);

    for (unsigned number = 0; number < layout.interfaces; ++number) {
        USB_INTERFACE_DESCRIPTOR interface_descriptor{};
        interface_descriptor.bLength = USB_INTERFACE_DESCRIPTOR_LENGTH;
        interface_descriptor.bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE;
        interface_descriptor.bInterfaceNumber = static_cast<UCHAR>(number);
        // Only interface 0 carries endpoints. For example, with interfaces = 2 and the four
        // default endpoints, interface 0 states 4 endpoints and interface 1 states 0.
        interface_descriptor.bNumEndpoints = number == 0 ? static_cast<UCHAR>(layout.endpoints.size()) : 0;
        interface_descriptor.bInterfaceClass = kVendorSpecificClass;
        interface_descriptor.bInterfaceSubClass = kVendorSpecificClass;
        interface_descriptor.bInterfaceProtocol = kVendorSpecificClass;
        append(out, interface_descriptor);
        if (number != 0) continue;
        for (const EndpointShape& shape : layout.endpoints) {
            USB_ENDPOINT_DESCRIPTOR endpoint{};
            endpoint.bLength = USB_ENDPOINT_DESCRIPTOR_LENGTH;
            endpoint.bDescriptorType = USB_ENDPOINT_DESCRIPTOR_TYPE;
            endpoint.bEndpointAddress = shape.address;
            endpoint.bmAttributes = shape.attributes;
            // A max_packet of 0 takes the speed's bulk size: 512 at high speed, 64 at full speed.
            endpoint.wMaxPacketSize = shape.max_packet != 0 ? shape.max_packet : max_packet_for(layout.speed);
            endpoint.bInterval = shape.interval;
            append(out, endpoint);
        }
    }
    // The true length is known only once every descriptor has been appended, so wTotalLength is
    // written last. With the default layout it is 9 + 9 + 4 × 7 = 46 bytes, unless
    // stated_total_length overrides it.
    const auto total = static_cast<std::uint16_t>(layout.stated_total_length.value_or(out.size()));
    std::memcpy(&out[offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength)], &total, sizeof total);
    // The cut comes after the patch, so a shortened image still states the full (or stated) total.
    // A sent_length at or above the image size changes nothing.
    if (layout.sent_length && *layout.sent_length < out.size()) out.resize(*layout.sent_length);
    return out;
}

}  // namespace wlan_usb
