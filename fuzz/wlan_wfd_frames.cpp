// Fuzz target: a peer device's public action frames, transmit statuses and probe-response reports (peer-detect
// events) reaching the Wi-Fi Direct module through the simulated adapter, then the device list read back.
#include <cstring>

#include "devices/wlan_usb/fw_rx_traffic.h"
#include "frame/pavo_adapter.h"
#include "platform/dot11.h"
#include "roles/pavo_wfd.h"
#include "wlan_rig.h"

namespace {

constexpr NDIS_PORT_NUMBER kDevicePort = 3;
const wlan_fw::MacAddress kPeer{0x02, 0x50, 0x2D, 0x50, 0x45, 0x01};

// Records: kind (0 action frame body from the peer, 1 Wi-Fi Direct generic event body), u16 length, the bytes.
void add(fuzz::Bytes& script, UCHAR kind, const fuzz::Bytes& bytes) {
    script.push_back(kind);
    const std::size_t at = script.size();
    fuzz::put16(script, at, static_cast<std::uint16_t>(bytes.size()));
    script.insert(script.end(), bytes.begin(), bytes.end());
}

// Address 4 (unused), then a P2P public action frame with a P2P element.
fuzz::Bytes action(UCHAR subtype, const fuzz::Bytes& attributes) {
    fuzz::Bytes b(6, 0);
    const fuzz::Bytes head = {4, 9, 0x50, 0x6F, 0x9A, 0x09, subtype, 0x11};
    b.insert(b.end(), head.begin(), head.end());
    b.push_back(0xdd);
    b.push_back(static_cast<UCHAR>(4 + attributes.size()));
    const fuzz::Bytes oui = {0x50, 0x6F, 0x9A, 0x09};
    b.insert(b.end(), oui.begin(), oui.end());
    b.insert(b.end(), attributes.begin(), attributes.end());
    return b;
}

// A peer-detect body: u16 length, u16 type 14, u16 0, transmitter, BSSID, band, channel, signal, subtype, then
// the probe response's timestamp, beacon interval, capability and elements.
fuzz::Bytes peer_detected(const fuzz::Bytes& elements) {
    fuzz::Bytes b(6, 0);
    fuzz::put16(b, 2, 14);
    b.insert(b.end(), kPeer.begin(), kPeer.end());
    b.insert(b.end(), kPeer.begin(), kPeer.end());
    const fuzz::Bytes fixed = {0, 6, 40, 5, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x21, 0x04};
    b.insert(b.end(), fixed.begin(), fixed.end());
    b.insert(b.end(), elements.begin(), elements.end());
    fuzz::put16(b, 0, static_cast<std::uint16_t>(b.size()));
    return b;
}

}  // namespace

std::vector<fuzz::Bytes> fuzz::seeds() {
    const Bytes device_info = {0x0d, 17, 0x00, 0x02, 0x50, 0x2D, 0x50, 0x45, 0x01, 0x01, 0x88, 0x00, 0x0A,
                               0x00, 0x50, 0xF2, 0x04, 0x00, 0x05, 0x00};
    const Bytes channel = {0x11, 0x05, 0x00, 'U', 'S', 0x04, 81, 6};
    std::vector<Bytes> out;
    {
        Bytes s;
        Bytes attributes = {0x00, 0x01, 0x00, 0x00};
        attributes.insert(attributes.end(), device_info.begin(), device_info.end());
        add(s, 0, action(1, attributes));
        Bytes invite = device_info;
        invite.insert(invite.end(), channel.begin(), channel.end());
        add(s, 0, action(3, invite));
        add(s, 0, action(7, {}));
        Bytes status(12, 0);
        fuzz::put16(status, 0, 12);
        fuzz::put16(status, 2, 18);
        std::memcpy(status.data() + 6, kPeer.data(), 6);
        add(s, 1, status);
        out.push_back(s);
    }
    {
        Bytes s;
        Bytes p2p = {0xdd, static_cast<UCHAR>(4 + device_info.size()), 0x50, 0x6F, 0x9A, 0x09};
        p2p.insert(p2p.end(), device_info.begin(), device_info.end());
        const Bytes ssid = {0x00, 0x07, 'D', 'I', 'R', 'E', 'C', 'T', '-'};
        Bytes elements = ssid;
        elements.insert(elements.end(), p2p.begin(), p2p.end());
        add(s, 1, peer_detected(elements));
        Bytes bad = action(3, {0x0d, 0xF0, 0x00, 0x02});  // an attribute longer than its element
        add(s, 0, bad);
        out.push_back(s);
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::WlanRig rig;
    host::Adapter& adapter = rig.plug();
    if (adapter.initialize() != NDIS_STATUS_SUCCESS) return 0;
    adapter.restart();
    rig.settle();
    pavo_priv* pdevice = pavo_get_priv(pavo_global_adapter, 2);
    if (pdevice == nullptr) return 0;
    pdevice->ndis_port = kDevicePort;
    pdevice->operation_mode = OPERATION_MODE_WFD_DEVICE;
    wlan_fw::FirmwareSim& firmware = *rig.device->firmware();
    wlan_fw::AirPeerTraffic traffic(firmware, kPeer, kPeer, wlan_fw::kBssTypeWifiDirect, 0);
    const wlan_fw::MacAddress own = firmware.state().interfaces.size() > 2 ? firmware.state().interfaces[2].mac
                                                                            : wlan_fw::MacAddress{};
    fuzz::Input in(data, size);
    while (!in.empty()) {
        const UCHAR kind = in.u8();
        const fuzz::Bytes bytes = in.take(in.u16());
        if ((kind & 1) == 0) {
            traffic.send({traffic.management(13, own, bytes)});
        } else {
            firmware.raise_event(wlan_fw::kEventWfdGeneric, wlan_fw::kBssTypeWifiDirect, 0, bytes);
        }
        rig.settle(5);
    }
    // The device list the peers left behind, read as NDIS reads it, and a discovery's end that lists it.
    adapter.query(OID_DOT11_WFD_ENUM_DEVICE_LIST, 4096, kDevicePort);
    adapter.query(OID_DOT11_WFD_ENUM_DEVICE_LIST, 16, kDevicePort);
    pavo_ndis_indicate_wfd_discover_complete(pavo_global_adapter, CORA_STATUS_SUCCESS);
    UCHAR channel = 0;
    pavo_wfd_get_go_op_channel_for_device(pavo_global_adapter, kPeer.data(), &channel);
    fuzz::note("%zu indications, channel %d", adapter.status_indications().size(), channel);
    pdevice->ndis_port = 0;
    return 0;
}
