// USB identities of the simulated wireless adapter: one table; the driver's boot-loader table names the same pair.
#pragma once

#include <cstdint>

namespace wlan_usb {

struct UsbIdentity {
    std::uint16_t id_vendor;
    std::uint16_t id_product;
    std::uint16_t bcd_device;
};

constexpr std::uint16_t kVendorId = 0x3A5C;
// Until the firmware is downloaded the adapter shows its boot loader's identity...
constexpr UsbIdentity kBootLoaderIdentity{kVendorId, 0x2B01, 0x0100};
// ...and after the download it re-enumerates running the firmware.
constexpr UsbIdentity kFirmwareIdentity{kVendorId, 0x2B02, 0x0100};

}  // namespace wlan_usb
