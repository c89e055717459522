// Descriptors of the simulated adapter: the device descriptor and the configuration with its one interface and
// bulk endpoints, with the variants tests need (more interfaces or endpoints, lying or cut-short lengths).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "devices/wlan_usb/wlan_usb_ids.h"
#include "platform/usb.h"

namespace wlan_usb {

enum class UsbSpeed { full, high };

constexpr std::uint16_t max_packet_for(UsbSpeed speed) { return speed == UsbSpeed::high ? 512 : 64; }

// Endpoints of the adapter: 1 carries commands, responses, events and download blocks; 2 carries data.
constexpr UCHAR kCommandOutEndpoint = 0x01;
constexpr UCHAR kCommandInEndpoint = 0x81;
constexpr UCHAR kDataOutEndpoint = 0x02;
constexpr UCHAR kDataInEndpoint = 0x82;

struct EndpointShape {
    UCHAR address;
    UCHAR attributes;  // transfer type in bits 0-1
    std::uint16_t max_packet = 0;  // 0: the speed's bulk packet size
    UCHAR interval = 0;
};

struct UsbLayout {
    UsbSpeed speed = UsbSpeed::high;
    // In the order the configuration lists them.
    std::vector<EndpointShape> endpoints = {
        {kCommandInEndpoint, USB_ENDPOINT_TYPE_BULK},
        {kCommandOutEndpoint, USB_ENDPOINT_TYPE_BULK},
        {kDataInEndpoint, USB_ENDPOINT_TYPE_BULK},
        {kDataOutEndpoint, USB_ENDPOINT_TYPE_BULK},
    };
    unsigned interfaces = 1;  // interfaces after the first carry no endpoints
    std::optional<std::uint16_t> stated_total_length;  // wTotalLength as stated (default: the true length)
    std::optional<std::size_t> sent_length;             // bytes the device returns (default: all)
};

std::vector<std::uint8_t> make_device_descriptor(const UsbIdentity& identity, UsbSpeed speed);
std::vector<std::uint8_t> make_configuration_descriptor(const UsbLayout& layout);

}  // namespace wlan_usb
