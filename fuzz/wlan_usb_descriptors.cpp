// Fuzz target: the device and configuration descriptors a device shows at attach, read by the USB stand-in and the
// driver's transport as the adapter initialises.
//
// Input: the device descriptor's length (byte 0), the device descriptor, then the whole configuration.
#include "devices/wlan_usb/usb_descriptors.h"
#include "devices/wlan_usb/wlan_usb_ids.h"
#include "wlan_rig.h"

namespace {

// The simulated adapter showing the input's descriptors in place of its own.
class DescriptorDevice : public wlan_usb::WlanUsbDevice {
public:
    DescriptorDevice(host::UsbBus& bus, wlan_usb::WlanUsbConfig config, fuzz::Bytes device, fuzz::Bytes configuration)
        : WlanUsbDevice(bus, std::move(config)), device_(std::move(device)), configuration_(std::move(configuration)) {}
    std::vector<std::uint8_t> device_descriptor() const override { return device_; }
    std::vector<std::uint8_t> configuration_descriptor() const override { return configuration_; }

private:
    fuzz::Bytes device_;
    fuzz::Bytes configuration_;
};

}  // namespace

std::vector<fuzz::Bytes> fuzz::seeds() {
    using wlan_usb::UsbLayout;
    std::vector<Bytes> out;
    auto add = [&out](const wlan_usb::UsbIdentity& identity, const UsbLayout& layout) {
        const Bytes device = wlan_usb::make_device_descriptor(identity, layout.speed);
        const Bytes configuration = wlan_usb::make_configuration_descriptor(layout);
        Bytes seed = {static_cast<std::uint8_t>(device.size())};
        seed.insert(seed.end(), device.begin(), device.end());
        seed.insert(seed.end(), configuration.begin(), configuration.end());
        out.push_back(seed);
    };
    add(wlan_usb::kFirmwareIdentity, UsbLayout{});
    add(wlan_usb::kBootLoaderIdentity, UsbLayout{});
    UsbLayout full_speed;
    full_speed.speed = wlan_usb::UsbSpeed::full;
    full_speed.interfaces = 2;
    add(wlan_usb::kFirmwareIdentity, full_speed);
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    fuzz::Bytes device = input.take(input.u8());
    fuzz::Bytes configuration = input.rest();
    fuzz::WlanRig rig;
    host::Adapter& adapter = rig.plug(std::make_unique<DescriptorDevice>(rig.bus, fuzz::WlanRig::firmware_config(),
                                                                         std::move(device), std::move(configuration)));
    fuzz::note("initialise: 0x%x", static_cast<unsigned>(adapter.initialize()));
    rig.settle();
    return 0;
}
