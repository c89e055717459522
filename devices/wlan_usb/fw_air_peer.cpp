// The simulated air peer's block-ack agreements.
#include "devices/wlan_usb/fw_air_peer.h"

#include <algorithm>

namespace wlan_fw {

// Keeps at most one agreement per address and TID pair; repeating a request only updates its
// window.
void AirPeer::agree(const Agreement& agreement) {
    for (Agreement& a : agreements_) {
        if (a.address == agreement.address && a.tid == agreement.tid) {
            a.window = agreement.window;
            return;
        }
    }
    agreements_.push_back(agreement);
}

// Removes the agreement with this address and TID, if there is one.
void AirPeer::tear_down(const std::array<std::uint8_t, 6>& address, std::uint8_t tid) {
    std::erase_if(agreements_, [&](const Agreement& a) { return a.address == address && a.tid == tid; });
}

}  // namespace wlan_fw
