// The micro-AP BSS (or a Wi-Fi Direct group owner's) on the simulated air: frames between the access point and its
// stations protected with the keys the host installed on its interface, logged as a monitor hears them, and the simulated stations that
// protect their link: each answers the host's 4-way handshake as supplicant and then sends and opens with its keys.
#include <algorithm>
#include <memory>

#include "devices/wlan_usb/firmware.h"
#include "devices/wlan_usb/fw_bytes.h"

namespace wlan_fw {

namespace {

constexpr std::uint8_t kFcData = 0x08;
constexpr std::uint8_t kFcToDs = 0x01;
constexpr std::uint8_t kFcFromDs = 0x02;
constexpr std::uint8_t kFcDsBits = 0x03;
constexpr std::size_t kAddress1 = 4;
constexpr std::size_t kEthHeader = 14;
constexpr std::uint8_t kLlcSnap[] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
constexpr std::uint8_t kEapolType[] = {0x88, 0x8E};
// Request fields in front of the elements: frame control, capability, listen interval, and for a reassociation
// the current access point.
constexpr std::size_t kAssocRequestFixed = 6;
constexpr std::size_t kReassocRequestFixed = 12;
constexpr std::uint8_t kSubtypeReassocRequest = 0x20;
// Security configuration the host sends: protocol bits (0x20 WPA2), the pairwise cipher of a protocol (protocol
// u16, cipher u8), the group cipher, or both ciphers in one TLV; cipher bit 0x08 CCMP, else TKIP (0x04).
constexpr std::uint16_t kTlvProtocol = 0x0140;
constexpr std::uint16_t kTlvCipher = 0x0142;
constexpr std::uint16_t kTlvPairwiseCipher = 0x0191;
constexpr std::uint16_t kTlvGroupCipher = 0x0192;
constexpr std::uint16_t kProtocolWpa2 = 0x0020;
constexpr std::uint8_t kCipherCcmp = 0x08;
// RSN element: version 1, group suite, one pairwise suite, one AKM (PSK), no capabilities.
constexpr std::uint8_t kElementRsn = 48;
constexpr std::uint8_t kSuiteOui[] = {0x00, 0x0F, 0xAC};
constexpr std::uint8_t kSuiteTkip = 2;
constexpr std::uint8_t kSuiteCcmp = 4;
constexpr std::uint8_t kAkmPsk = 2;

bool is_group(const MacAddress& mac) { return (mac[0] & 0x01) != 0; }

// The EAPOL body of a plain 802.11 data frame, empty for any other frame.
std::span<const std::uint8_t> eapol_of(std::span<const std::uint8_t> frame) {
    const std::size_t header = dot11_header_length(frame);
    const std::size_t llc = sizeof kLlcSnap + sizeof kEapolType;
    if (header == 0 || frame.size() < header + llc) return {};
    const auto at = frame.subspan(header);
    if (!std::equal(std::begin(kLlcSnap), std::end(kLlcSnap), at.begin()) ||
        !std::equal(std::begin(kEapolType), std::end(kEapolType), at.begin() + sizeof kLlcSnap))
        return {};
    return at.subspan(llc);
}

std::uint8_t suite_of(std::uint8_t cipher_bits) { return (cipher_bits & kCipherCcmp) != 0 ? kSuiteCcmp : kSuiteTkip; }

std::optional<AirKey> key_of(const InstalledKey& k, bool pairwise_tx_first) {
    if (k.type != 1 && k.type != 2) return std::nullopt;
    const AirCipher cipher = k.type == 1 ? AirCipher::tkip : AirCipher::ccmp;
    // TKIP's Michael keys: the authenticator sends with the first, the supplicant with the second.
    return pairwise_tx_first ? AirKey{cipher, k.key, 0, 16, 24} : AirKey{cipher, k.key, k.index, 16, 16};
}

AirKey supplicant_key(const wpa::SupplicantKey& key) {
    const AirCipher cipher = key.cipher == wpa::Cipher::Tkip ? AirCipher::tkip : AirCipher::ccmp;
    return key.pairwise ? AirKey{cipher, key.key, 0, 24, 16} : AirKey{cipher, key.key, key.key_id, 16, 16};
}

}  // namespace

std::vector<std::uint8_t> FirmwareSim::uap_security_element(const UapState& uap) const {
    const auto protocol = uap.config.find(std::uint32_t{kTlvProtocol} << 16);
    if (protocol == uap.config.end() || (ByteReader(protocol->second).u16(0) & kProtocolWpa2) == 0) return {};
    std::uint8_t pairwise = kCipherCcmp;
    std::uint8_t group = kCipherCcmp;
    const auto both = uap.config.find(std::uint32_t{kTlvCipher} << 16);
    if (both != uap.config.end()) {
        pairwise = both->second[0];
        group = both->second[1];
    }
    const auto rsn_pairwise = uap.config.find(std::uint32_t{kTlvPairwiseCipher} << 16 | kProtocolWpa2);
    if (rsn_pairwise != uap.config.end()) pairwise = rsn_pairwise->second[2];
    const auto group_tlv = uap.config.find(std::uint32_t{kTlvGroupCipher} << 16);
    if (group_tlv != uap.config.end()) group = group_tlv->second[0];
    std::vector<std::uint8_t> e = {kElementRsn, 20, 1, 0};
    const auto suite = [&e](std::uint8_t type) {
        e.insert(e.end(), std::begin(kSuiteOui), std::end(kSuiteOui));
        e.push_back(type);
    };
    suite(suite_of(group));
    e.insert(e.end(), {1, 0});
    suite(suite_of(pairwise));
    e.insert(e.end(), {1, 0});
    suite(kAkmPsk);
    e.insert(e.end(), {0, 0});
    return e;
}

// The host took a station: one that protects its link starts its supplicant, with the element of its request and
// the one the BSS advertises.
void FirmwareSim::uap_station_taken(InterfaceState& iface, const MacAddress& station,
                                    std::span<const std::uint8_t> request) {
    UapState& uap = iface.uap;
    const auto found = uap.links.find(station);
    if (found == uap.links.end()) return;
    UapStationLink& link = found->second;
    const std::vector<std::uint8_t> ssid = uap_ssid(iface);
    if (ssid.empty()) return;
    link.supplicant.reset();
    auto core = wpa::SupplicantCore::make(link.passphrase, ssid, station,
                                          static_cast<std::uint32_t>(uap.stations.size()));
    if (!core) return;  // a passphrase that makes no key: the station never answers
    link.supplicant = std::make_shared<wpa::SupplicantCore>(std::move(*core));
    const bool reassoc = !request.empty() && (request[0] & 0xF0) == kSubtypeReassocRequest;
    const std::size_t fixed = reassoc ? kReassocRequestFixed : kAssocRequestFixed;
    const auto elements = request.size() > fixed ? request.subspan(fixed) : std::span<const std::uint8_t>{};
    link.supplicant->associated(iface.mac, wpa::security_element(elements), uap_security_element(uap));
    link.pairwise.reset();
    link.group.reset();
}

// A frame the host sent into the BSS (802.11, or 802.3 to be framed): protected with the host's key for its
// receiver, logged, and opened by its station (every keyed station for a group frame).
void FirmwareSim::uap_air_send(InterfaceState& iface, std::span<const std::uint8_t> frame, bool is_80211) {
    UapState& uap = iface.uap;
    std::vector<std::uint8_t> air;
    if (is_80211) {
        if (dot11_header_length(frame) == 0) return;
        air.assign(frame.begin(), frame.end());
    } else {
        if (frame.size() < kEthHeader) return;
        const MacAddress da = mac_at(frame, 0);
        const MacAddress sa = mac_at(frame, 6);
        air = header_frame(kFcData, kFcFromDs, da, iface.mac, sa, uap.sequence++);
        air.insert(air.end(), std::begin(kLlcSnap), std::end(kLlcSnap));
        air.insert(air.end(), frame.begin() + 12, frame.end());
    }
    const MacAddress receiver = mac_at(air, kAddress1);
    std::optional<AirKey> key;
    for (const InstalledKey& k : iface.keys) {
        if (!is_group(receiver) && k.pairwise() && k.peer == receiver) key = key_of(k, true);
        if (is_group(receiver) && !k.pairwise() && k.type != 0) key = key_of(k, false);
        if (key) break;
    }
    if (key) {
        const auto sealed = protect(air, *key, ++uap.tx_pn);
        if (sealed.empty()) return;
        air = sealed;
    }
    log_air(true, air);
    if (!is_group(receiver)) {
        const auto link = uap.links.find(receiver);
        if (link != uap.links.end()) uap_station_opens(iface, receiver, link->second, air);
        return;
    }
    for (auto& [station, link] : uap.links)
        if (std::find(uap.stations.begin(), uap.stations.end(), station) != uap.stations.end())
            uap_station_opens(iface, station, link, air);
}

// A station opens what the access point sent it; EAPOL goes to its supplicant, whose answers go back through the
// access point and whose keys the station takes.
void FirmwareSim::uap_station_opens(InterfaceState& iface, const MacAddress& station, UapStationLink& link,
                                    std::span<const std::uint8_t> air) {
    std::vector<std::uint8_t> plain(air.begin(), air.end());
    if (air.size() > 1 && (air[1] & kFcProtected) != 0) {
        const auto key_id = protected_key_id(air);
        const bool group = is_group(mac_at(air, kAddress1));
        const std::optional<AirKey>& key = group ? link.group : link.pairwise;
        const auto opened = key && key_id && (!group || *key_id == key->key_id) ? unprotect(air, *key) : std::nullopt;
        if (!opened) {
            ++link.undecryptable;
            return;
        }
        plain = opened->frame;
    }
    const auto eapol = eapol_of(plain);
    if (eapol.empty() || !link.supplicant) {
        link.received.push_back(std::move(plain));
        return;
    }
    const wpa::SupplicantActions actions = link.supplicant->receive(eapol);
    for (const auto& answer : actions.send) {
        std::vector<std::uint8_t> msdu(std::begin(kLlcSnap), std::end(kLlcSnap));
        msdu.insert(msdu.end(), std::begin(kEapolType), std::end(kEapolType));
        msdu.insert(msdu.end(), answer.begin(), answer.end());
        bss_station_send(iface, station, iface.mac, msdu, 0);
    }
    for (const wpa::SupplicantKey& key : actions.install) {
        if (key.pairwise) link.pairwise = supplicant_key(key);
        else link.group = supplicant_key(key);
    }
}

bool FirmwareSim::uap_station_send(std::uint8_t bss_num, const MacAddress& station, const MacAddress& da,
                                   std::span<const std::uint8_t> msdu, std::uint64_t delay_ns) {
    InterfaceState* iface = find_interface(kBssTypeMicroAp, bss_num);
    return iface != nullptr && bss_station_send(*iface, station, da, msdu, delay_ns);
}

bool FirmwareSim::wfd_station_send(std::uint8_t bss_num, const MacAddress& station, const MacAddress& da,
                                   std::span<const std::uint8_t> msdu, std::uint64_t delay_ns) {
    InterfaceState* iface = find_interface(kBssTypeWifiDirect, bss_num);
    return iface != nullptr && runs_bss(*iface) && bss_station_send(*iface, station, da, msdu, delay_ns);
}

bool FirmwareSim::bss_station_send(InterfaceState& iface, const MacAddress& station, const MacAddress& da,
                                   std::span<const std::uint8_t> msdu, std::uint64_t delay_ns) {
    if (!iface.uap.started) return false;
    UapState& uap = iface.uap;
    if (std::find(uap.stations.begin(), uap.stations.end(), station) == uap.stations.end()) return false;
    const auto link = uap.links.find(station);
    std::uint16_t sequence = 0;
    if (link != uap.links.end()) sequence = link->second.sequence++;
    std::vector<std::uint8_t> air = header_frame(kFcData, kFcToDs, iface.mac, station, da, sequence);
    air.insert(air.end(), msdu.begin(), msdu.end());
    if (link != uap.links.end() && link->second.pairwise) {
        const auto sealed = protect(air, *link->second.pairwise, ++link->second.tx_pn);
        if (sealed.empty()) return false;
        air = sealed;
    }
    log_air(false, air);
    // The access point's side: open with the key the host installed for the station; plain data is taken only
    // while the host holds no key for it, and EAPOL always.
    std::vector<std::uint8_t> plain = air;
    if ((air[1] & kFcProtected) != 0) {
        const std::optional<AirKey> key = station_rx_key(iface, air);
        const auto opened = key ? unprotect(air, *key) : std::nullopt;
        if (!opened) {
            ++uap.rx_undecryptable;
            return false;
        }
        plain = opened->frame;
    } else if (eapol_of(air).empty()) {
        const bool keyed = std::any_of(iface.keys.begin(), iface.keys.end(),
                                       [&](const InstalledKey& k) { return k.pairwise() && k.peer == station; });
        if (keyed) {
            ++uap.unprotected_refused;
            return false;
        }
    }
    plain[1] = static_cast<std::uint8_t>((plain[1] & ~kFcDsBits) | kFcToDs);
    RxFrame rx;
    rx.bss_type = iface.bss_type;
    rx.bss_num = iface.bss_num;
    rx.seq_num = sequence & 0xFFF;
    rx.payload = std::move(plain);
    inject_rx(std::vector<RxFrame>{std::move(rx)}, delay_ns);
    return true;
}

}  // namespace wlan_fw
