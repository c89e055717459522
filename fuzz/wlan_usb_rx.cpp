// Fuzz target: one transfer from the device on bulk IN 0x82 reaching a running adapter: the USB transport, the
// core's classification and de-aggregation, and the receive path behind them.
#include "devices/wlan_usb/firmware.h"
#include "wlan_rig.h"

std::vector<fuzz::Bytes> fuzz::seeds() {
    using wlan_fw::RxFrame;
    auto frame = [](std::uint16_t length, std::uint8_t fill) {
        RxFrame f;
        f.payload.assign(length, fill);
        return f;
    };
    const std::vector<std::vector<RxFrame>> transfers = {
        {frame(64, 0x11)},
        {frame(1500, 0x22), frame(60, 0x33)},
        {frame(300, 0x44), frame(300, 0x55), frame(300, 0x66)},
    };
    std::vector<Bytes> out;
    for (const auto& frames : transfers) out.push_back(wlan_fw::FirmwareSim::build_rx_transfer(frames));
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::WlanRig rig;
    host::Adapter& adapter = rig.plug();
    if (adapter.start() != NDIS_STATUS_SUCCESS) return 0;
    rig.device->queue_in(wlan_usb::kDataInEndpoint, fuzz::Bytes(data, data + size));
    rig.settle();
    return 0;
}
