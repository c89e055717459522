// Fuzz target: a firmware image from the file store ("tvfwusb.bin"), read block by block by the driver's download
// to a device in its boot loader as the adapter initialises.
#include "devices/wlan_usb/fw_image.h"
#include "wlan_rig.h"

std::vector<fuzz::Bytes> fuzz::seeds() {
    return {wlan_usb::make_firmware_image(700), wlan_usb::make_firmware_image(1900, 2),
            wlan_usb::make_firmware_image(3000, 3)};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::WlanRig rig;
    wlan_usb::WlanUsbConfig config;
    config.personality = wlan_usb::Personality::boot_loader;
    config.framing_faults_are_violations = false;  // the image may hold anything: the boot loader's refusals are its
                                                   // answers, not the driver's faults
    rig.ndis->files().put("tvfwusb.bin", fuzz::Bytes(data, data + size));
    host::Adapter& adapter = rig.plug(std::move(config));
    fuzz::note("initialise: 0x%x", static_cast<unsigned>(adapter.initialize()));
    rig.settle();
    return 0;
}
