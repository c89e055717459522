// The micro-AP's answer to a station the host decided on: its (re)association response and the beacon that
// follows it, each passed up to the host as a management-frame event.
#include "devices/wlan_usb/firmware.h"
#include "devices/wlan_usb/fw_bytes.h"
#include "devices/wlan_usb/fw_rx_traffic.h"

namespace wlan_fw {

namespace {

constexpr std::uint8_t kSubtypeReassocRequest = 0x20;
constexpr std::uint8_t kFcAssocResponse = 0x10;
constexpr std::uint8_t kFcReassocResponse = 0x30;
constexpr std::uint8_t kFcBeacon = 0x80;
constexpr std::uint16_t kCapabilityEss = 0x0001;
constexpr std::uint16_t kAidBits = 0xC000;
constexpr std::uint16_t kDefaultBeaconPeriod = 100;
constexpr std::uint16_t kTlvUapBeaconPeriod = 0x012c;
constexpr MacAddress kBroadcastAddress{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr std::uint8_t kRates[] = {0x01, 0x08, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};

// The TLV value of a management frame as this firmware passes it up: frame control, then the frame body.
std::vector<std::uint8_t> frame_of(std::uint8_t frame_control, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> frame = {frame_control, 0};
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

}  // namespace

void FirmwareSim::uap_answer_station(InterfaceState& iface, const MacAddress& station,
                                     std::span<const std::uint8_t> request, std::uint16_t status, std::uint16_t aid) {
    const UapState& uap = iface.uap;
    const bool reassoc = !request.empty() && (request[0] & 0xF0) == kSubtypeReassocRequest;
    std::vector<std::uint8_t> response;
    put_u16(response, 0, kCapabilityEss);
    put_u16(response, 2, status);
    put_u16(response, 4, status == 0 ? static_cast<std::uint16_t>(kAidBits | aid) : 0);
    response.insert(response.end(), std::begin(kRates), std::end(kRates));

    std::vector<std::uint8_t> beacon(8, 0);  // timestamp
    const auto period = uap.config.find(std::uint32_t{kTlvUapBeaconPeriod} << 16);
    put_u16(beacon, 8, period != uap.config.end() ? ByteReader(period->second).u16(0) : kDefaultBeaconPeriod);
    put_u16(beacon, 10, kCapabilityEss);
    const std::vector<std::uint8_t> ssid = uap_ssid(iface);
    beacon.push_back(0);
    beacon.push_back(static_cast<std::uint8_t>(ssid.size()));
    beacon.insert(beacon.end(), ssid.begin(), ssid.end());
    beacon.insert(beacon.end(), std::begin(kRates), std::end(kRates));
    const std::vector<std::uint8_t> security = uap_security_element(uap);
    beacon.insert(beacon.end(), security.begin(), security.end());

    if (iface.bss_type == kBssTypeWifiDirect) {
        // A group passes its frames up as received management frames: the response to the station, the beacon.
        wfd_group_frame(iface, reassoc ? kFcReassocResponse : kFcAssocResponse, station, iface.mac, response,
                        iface.uap.frame_sequence++);
        wfd_group_frame(iface, kFcBeacon, kBroadcastAddress, iface.mac, beacon, iface.uap.frame_sequence++);
        return;
    }

    for (const auto& frame : {frame_of(reassoc ? kFcReassocResponse : kFcAssocResponse, response),
                              frame_of(kFcBeacon, beacon)}) {
        std::vector<std::uint8_t> body;
        put_u16(body, 0, 0);
        put_bytes(body, 2, station);
        put_tlv(body, body.size(), kTlvUapMgmtFrame, frame);
        raise_event(kEventUapMgmtFrame, iface.bss_type, iface.bss_num, body);
    }
}

void FirmwareSim::wfd_group_frame(InterfaceState& iface, std::uint8_t fc, const MacAddress& da, const MacAddress& sa,
                                  std::span<const std::uint8_t> body, std::uint16_t sequence) {
    AirPeerTraffic traffic(*this, sa, iface.mac, iface.bss_type, iface.bss_num);
    std::vector<std::uint8_t> with_address_4(6, 0);  // the host takes the four-address form
    with_address_4.insert(with_address_4.end(), body.begin(), body.end());
    PeerFrame frame = traffic.management(static_cast<std::uint8_t>(fc >> 4), da, with_address_4);
    put_u16(frame.frame.payload, 2 + 22, static_cast<std::uint16_t>(sequence << 4));
    traffic.send({frame});
}

}  // namespace wlan_fw
