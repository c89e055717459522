// Scenario wlan_wfd: the adapter's Wi-Fi Direct device port: configured through its OIDs, a find phase that lists
// two peer devices by name and address, a GO negotiation with one and a provision discovery with the other, each
// frame's indication told by name; the probe and action frames go to an air capture. Then the groups: the adapter
// owns a group that the second peer joins (first for its WPS provisioning, then with its RSN element, keyed by the
// operating system's authenticator) and leaves, and the adapter joins the group the first peer owns (keyed by the
// operating system's supplicant), then leaves it; protected data goes both ways in each group, and the handshakes
// and data frames go to the air capture too.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "devices/wlan_usb/fw_bytes.h"
#include "devices/wlan_usb/wlan_usb_device.h"
#include "platform/dot11.h"
#include "platform/dot11_status.h"
#include "platform/dot11_wfd.h"
#include "scenario.h"
#include "wlan_authenticator.h"
#include "wlan_capture.h"
#include "wlan_device_options.h"
#include "wlan_station.h"
#include "wlan_supplicant.h"

namespace {

constexpr NDIS_OID kCreateMac = 0x0E040101;
constexpr NDIS_OID kOperationMode = 0x0D010308;
constexpr ULONG kModeWfdDevice = 0x00000010;
constexpr NDIS_STATUS kIndicationRequired = 0x40230001;
constexpr std::uint64_t kWithin = 2'000'000'000;

const wlan_fw::MacAddress kPeerOne = {0x02, 0x50, 0x2D, 0x50, 0x45, 0x01};
const wlan_fw::MacAddress kPeerTwo = {0x02, 0x50, 0x2D, 0x50, 0x45, 0x02};
// The second peer's interface address as a client of the adapter's group; the groups' names.
const wlan_fw::MacAddress kPeerTwoClient = {0x02, 0x50, 0x2D, 0x50, 0x45, 0x12};
const std::string kOwnGroup = "DIRECT-tv-tevwlan";
const std::string kPeerGroup = "DIRECT-P1-Peer-One";
// The passphrase the operating system holds for its group and hands the peer through WPS.
constexpr char kOwnGroupPassphrase[] = "tevwlan-group-pass";
// The passphrase of the first peer's group, which the adapter's operating system got through WPS.
constexpr char kPeerGroupPassphrase[] = "peer-one-group-pass";
constexpr std::uint64_t kHandshakeTimeoutNs = 10ull * 1000 * 1000 * 1000;
const std::vector<UCHAR> kLlcScenarioType = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};
constexpr NDIS_OID kDecision = 0x0E030106;
constexpr ULONG kAuthRsnaPsk = 7;
constexpr ULONG kCipherCcmp = 4;

// The indications of this scenario by name, with the fields the transcript shows.
struct WfdIndication {
    NDIS_STATUS code;
    const char* name;
    bool has_status;  // a send completion: the transmit status at 12
};
constexpr WfdIndication kIndications[] = {
    {NDIS_STATUS_DOT11_WFD_DISCOVER_COMPLETE, "NDIS_STATUS_DOT11_WFD_DISCOVER_COMPLETE", false},
    {NDIS_STATUS_DOT11_WFD_GO_NEGOTIATION_REQUEST_SEND_COMPLETE,
     "NDIS_STATUS_DOT11_WFD_GO_NEGOTIATION_REQUEST_SEND_COMPLETE", true},
    {NDIS_STATUS_DOT11_WFD_RECEIVED_GO_NEGOTIATION_RESPONSE, "NDIS_STATUS_DOT11_WFD_RECEIVED_GO_NEGOTIATION_RESPONSE",
     false},
    {NDIS_STATUS_DOT11_WFD_GO_NEGOTIATION_CONFIRMATION_SEND_COMPLETE,
     "NDIS_STATUS_DOT11_WFD_GO_NEGOTIATION_CONFIRMATION_SEND_COMPLETE", true},
    {NDIS_STATUS_DOT11_WFD_PROVISION_DISCOVERY_REQUEST_SEND_COMPLETE,
     "NDIS_STATUS_DOT11_WFD_PROVISION_DISCOVERY_REQUEST_SEND_COMPLETE", false},
    {NDIS_STATUS_DOT11_WFD_RECEIVED_PROVISION_DISCOVERY_RESPONSE,
     "NDIS_STATUS_DOT11_WFD_RECEIVED_PROVISION_DISCOVERY_RESPONSE", false},
};

std::vector<UCHAR> header(std::size_t size) {
    std::vector<UCHAR> b(size, 0);
    b[0] = 0x80;
    b[1] = 1;
    wlan_fw::put_u16(b, 2, static_cast<std::uint16_t>(size));
    return b;
}

template <typename T>
std::vector<UCHAR> record_bytes(const T& record) {
    std::vector<UCHAR> b(sizeof record);
    std::memcpy(b.data(), &record, sizeof record);
    return b;
}

void set_header(NDIS_OBJECT_HEADER& h, std::size_t size) {
    h.Type = 0x80;
    h.Revision = 1;
    h.Size = static_cast<USHORT>(size);
}

// Tells each indication of this scenario since `from`: its name, the peer and dialog token, a send's status.
// Returns how many there were of `code`.
std::size_t tell_wfd_indications(tools::ScenarioContext& context, const host::Adapter& adapter, std::size_t from,
                                 NDIS_STATUS code) {
    std::size_t count = 0;
    const auto& statuses = adapter.status_indications();
    for (std::size_t i = from; i < statuses.size(); ++i) {
        const host::StatusRecord& record = statuses[i];
        for (const WfdIndication& known : kIndications) {
            if (known.code != record.code) continue;
            count += record.code == code;
            const wlan_fw::ByteReader in(record.buffer);
            std::string line = std::string("indication ") + known.name;
            if (record.code == NDIS_STATUS_DOT11_WFD_DISCOVER_COMPLETE) {
                if (in.has(4, 12))
                    line += ": status " + wlan_fw::hex_text(in.u32(4), 8) + ", " + std::to_string(in.u32(12)) +
                            " device(s)";
            } else if (record.code == NDIS_STATUS_DOT11_WFD_PROVISION_DISCOVERY_REQUEST_SEND_COMPLETE ||
                       record.code == NDIS_STATUS_DOT11_WFD_RECEIVED_PROVISION_DISCOVERY_RESPONSE) {
                // Peer and receiver (or transmitter and BSSID) addresses, then the token.
                if (in.has(4, 13)) line += ": " + tools::mac_text(record.buffer.data() + 4) +
                                           ", dialog token " + std::to_string(in.u8(16));
                if (record.code == NDIS_STATUS_DOT11_WFD_PROVISION_DISCOVERY_REQUEST_SEND_COMPLETE && in.has(20, 4))
                    line += ", status " + wlan_fw::hex_text(in.u32(20), 8);
            } else if (in.has(4, 7)) {
                line += ": " + tools::mac_text(record.buffer.data() + 4) + ", dialog token " +
                        std::to_string(in.u8(10));
                if (known.has_status && in.has(12, 4)) line += ", status " + wlan_fw::hex_text(in.u32(12), 8);
            }
            context.transcript.say(line);
        }
    }
    return count;
}

// The device name of a P2P element's device info attribute among `ies`; empty when there is none.
std::string device_name(const UCHAR* ies, std::size_t length) {
    static const UCHAR kP2p[] = {0x50, 0x6F, 0x9A, 0x09};
    for (std::size_t at = 0; at + 2 <= length && at + 2 + ies[at + 1] <= length; at += 2 + ies[at + 1]) {
        const std::size_t element = ies[at + 1];
        if (ies[at] != 0xDD || element < 4 || std::memcmp(ies + at + 2, kP2p, 4) != 0) continue;
        const UCHAR* attrs = ies + at + 6;
        const std::size_t attrs_length = element - 4;
        for (std::size_t a = 0; a + 3 <= attrs_length;) {
            const std::size_t body = attrs[a + 1] | (attrs[a + 2] << 8);
            if (a + 3 + body > attrs_length) break;
            // Device info: address 6, methods 2, primary type 8, secondary count (and 8 each), then the name.
            if (attrs[a] == 13 && body >= 17) {
                const UCHAR* info = attrs + a + 3;
                const std::size_t name_at = 17 + 8 * static_cast<std::size_t>(info[16]);
                if (name_at + 4 <= body) {
                    const std::size_t name_length = (info[name_at + 2] << 8) | info[name_at + 3];
                    if (name_at + 4 + name_length <= body)
                        return std::string(info + name_at + 4, info + name_at + 4 + name_length);
                }
            }
            a += 3 + body;
        }
    }
    return {};
}

// The device list as NDIS reads it: each entry's address and the name in its probe-response elements.
std::vector<std::pair<std::string, std::string>> device_list(const std::vector<UCHAR>& list) {
    std::vector<std::pair<std::string, std::string>> devices;
    const wlan_fw::ByteReader in(list);
    if (!in.has(4, 4)) return devices;
    const std::size_t end = 12 + static_cast<std::size_t>(in.u32(4));
    std::size_t at = 12;
    while (at + sizeof(DOT11_WFD_DEVICE_ENTRY) <= end && end <= list.size()) {
        const std::size_t ies = at + in.u32(at + 84);
        const std::size_t ies_length = in.u32(at + 88);
        if (ies > end || ies_length > end - ies) break;
        devices.emplace_back(tools::mac_text(list.data() + at + 16), device_name(list.data() + ies, ies_length));
        at = ies + ies_length;
    }
    return devices;
}

bool set_ok(tools::ScenarioContext& context, host::Adapter& adapter, const std::string& what, NDIS_OID oid,
            std::vector<UCHAR> buffer, NDIS_PORT_NUMBER port) {
    const host::OidResult result = adapter.set(oid, std::move(buffer), port);
    context.transcript.flush(context.ndis);
    return context.expect_status(what, NDIS_STATUS_SUCCESS, result.status);
}

// Capabilities, device information, secondary device types and the listen state of the device port.
bool configure(tools::ScenarioContext& context, host::Adapter& adapter, NDIS_PORT_NUMBER port) {
    std::vector<UCHAR> device_cap = header(16);
    device_cap[6] = 1;  // concurrent operation
    device_cap[9] = 1;  // invitation procedure
    bool ok = set_ok(context, adapter, "device capability", OID_DOT11_WFD_DEVICE_CAPABILITY, device_cap, port);
    std::vector<UCHAR> go_cap = header(16);
    go_cap[4] = 1;  // persistent group
    wlan_fw::put_u32(go_cap, 12, 1);
    ok &= set_ok(context, adapter, "group owner capability", OID_DOT11_WFD_GROUP_OWNER_CAPABILITY, go_cap, port);
    // Device info: the address is the driver's own; push button; computer (1), PC (1); the name.
    const std::string name = "tevwlan-direct";
    std::vector<UCHAR> info = header(56);
    wlan_fw::put_u16(info, 10, 0x0080);
    wlan_fw::put_u16(info, 12, 1);
    wlan_fw::put_u16(info, 14, 1);
    const UCHAR oui[4] = {0x00, 0x50, 0xF2, 0x04};
    std::memcpy(info.data() + 16, oui, 4);
    wlan_fw::put_u32(info, 20, static_cast<std::uint32_t>(name.size()));
    std::memcpy(info.data() + 24, name.data(), name.size());
    ok &= set_ok(context, adapter, "device info", OID_DOT11_WFD_DEVICE_INFO, info, port);
    // One secondary type: displays (7), a monitor (1).
    std::vector<UCHAR> secondary = header(12 + 8);
    wlan_fw::put_u16(secondary, 2, 12);
    wlan_fw::put_u32(secondary, 4, 1);
    wlan_fw::put_u32(secondary, 8, 1);
    wlan_fw::put_u16(secondary, 12, 7);
    std::memcpy(secondary.data() + 14, oui, 4);
    wlan_fw::put_u16(secondary, 18, 1);
    ok &= set_ok(context, adapter, "secondary device types", OID_DOT11_WFD_SECONDARY_DEVICE_TYPE_LIST, secondary,
                 port);
    std::vector<UCHAR> listen(4, 0);
    wlan_fw::put_u32(listen, 0, 16);  // auto availability
    ok &= set_ok(context, adapter, "listen state", OID_DOT11_WFD_LISTEN_STATE_DISCOVERABILITY, listen, port);
    if (ok) context.transcript.say("device \"" + name + "\" configured, listening with auto availability");
    return ok;
}

// A find phase: discover complete, then the device list by name and address.
bool discover(tools::ScenarioContext& context, host::Adapter& adapter, NDIS_PORT_NUMBER port) {
    const std::size_t from = adapter.status_indications().size();
    std::vector<UCHAR> request = header(36);
    wlan_fw::put_u32(request, 4, 2);    // find only
    wlan_fw::put_u32(request, 8, 1);    // active
    wlan_fw::put_u32(request, 12, 500);  // milliseconds
    const host::OidResult r = adapter.set(OID_DOT11_WFD_DISCOVER_REQUEST, request, port);
    context.transcript.flush(context.ndis);
    bool ok = context.expect_status("discover request", kIndicationRequired, r.status);
    std::size_t completes = 0;
    ok &= context.wait_for(
        "discover complete",
        [&] {
            completes = 0;
            for (std::size_t i = from; i < adapter.status_indications().size(); ++i)
                completes += adapter.status_indications()[i].code == NDIS_STATUS_DOT11_WFD_DISCOVER_COMPLETE;
            return completes != 0;
        },
        kWithin);
    context.transcript.flush(context.ndis);
    ok &= context.expect_equal<std::size_t>(
        "discover completes", 1, tell_wfd_indications(context, adapter, from, NDIS_STATUS_DOT11_WFD_DISCOVER_COMPLETE));
    const host::OidResult list = adapter.query(OID_DOT11_WFD_ENUM_DEVICE_LIST, 8192, port);
    context.transcript.flush(context.ndis);
    ok &= context.expect_status("device list", NDIS_STATUS_SUCCESS, list.status);
    const auto devices = device_list(list.data);
    for (const auto& [address, name] : devices) context.transcript.say("device " + address + " \"" + name + "\"");
    const std::vector<std::pair<std::string, std::string>> expected = {{tools::mac_text(kPeerOne.data()), "Peer-One"},
                                                                      {tools::mac_text(kPeerTwo.data()), "Peer-Two"}};
    ok &= context.expect_true("both peers listed by name and address", devices == expected, "listed",
                              std::to_string(devices.size()) + " listed otherwise");
    return ok;
}

// Waits until `code` was indicated once since `from`; false (told) when it was not, or more than once.
bool indicated_once(tools::ScenarioContext& context, host::Adapter& adapter, std::size_t from, NDIS_STATUS code,
                    const std::string& what) {
    const auto count = [&] {
        std::size_t n = 0;
        for (std::size_t i = from; i < adapter.status_indications().size(); ++i)
            n += adapter.status_indications()[i].code == code;
        return n;
    };
    bool ok = context.wait_for(what, [&] { return count() != 0; }, kWithin);
    context.machine.advance(50'000'000);  // nothing further follows
    return ok && context.expect_equal<std::size_t>(what, 1, count());
}

// The dialog token the driver hands out for the next request frame, as NDIS asks for it.
UCHAR dialog_token(tools::ScenarioContext& context, host::Adapter& adapter, NDIS_PORT_NUMBER port) {
    const host::OidResult token = adapter.query(OID_DOT11_WFD_GET_DIALOG_TOKEN, 1, port);
    context.transcript.flush(context.ndis);
    return token.status == NDIS_STATUS_SUCCESS && !token.data.empty() ? token.data[0] : 0;
}

bool go_negotiation(tools::ScenarioContext& context, host::Adapter& adapter, NDIS_PORT_NUMBER port,
                    const wlan_fw::MacAddress& mac) {
    const UCHAR token = dialog_token(context, adapter, port);
    const std::size_t from = adapter.status_indications().size();
    DOT11_SEND_GO_NEGOTIATION_REQUEST_PARAMETERS request{};
    set_header(request.Header, sizeof request);
    std::memcpy(request.PeerDeviceAddress, kPeerOne.data(), 6);
    request.DialogToken = token;
    request.uSendTimeout = 500;
    request.GroupOwnerIntent = 0x0E;  // intent 7
    request.MinimumConfigTimeout.GOTimeout = 100;
    request.MinimumConfigTimeout.ClientTimeout = 20;
    std::memcpy(request.IntendedInterfaceAddress, mac.data(), 6);
    bool ok = context.expect_status(
        "GO negotiation request", kIndicationRequired,
        adapter.set(OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, record_bytes(request), port).status);
    ok &= indicated_once(context, adapter, from, NDIS_STATUS_DOT11_WFD_GO_NEGOTIATION_REQUEST_SEND_COMPLETE,
                         "GO negotiation request sent");
    ok &= indicated_once(context, adapter, from, NDIS_STATUS_DOT11_WFD_RECEIVED_GO_NEGOTIATION_RESPONSE,
                         "GO negotiation response received");
    context.transcript.flush(context.ndis);

    DOT11_SEND_GO_NEGOTIATION_CONFIRMATION_PARAMETERS confirmation{};
    set_header(confirmation.Header, sizeof confirmation);
    std::memcpy(confirmation.PeerDeviceAddress, kPeerOne.data(), 6);
    confirmation.DialogToken = token;
    confirmation.uSendTimeout = 500;
    ok &= context.expect_status(
        "GO negotiation confirmation", kIndicationRequired,
        adapter.set(OID_DOT11_WFD_SEND_GO_NEGOTIATION_CONFIRMATION, record_bytes(confirmation), port).status);
    ok &= indicated_once(context, adapter, from, NDIS_STATUS_DOT11_WFD_GO_NEGOTIATION_CONFIRMATION_SEND_COMPLETE,
                         "GO negotiation confirmation sent");
    context.transcript.flush(context.ndis);
    tell_wfd_indications(context, adapter, from, 0);
    return ok;
}

bool provision_discovery(tools::ScenarioContext& context, host::Adapter& adapter, NDIS_PORT_NUMBER port) {
    const UCHAR token = dialog_token(context, adapter, port);
    const std::size_t from = adapter.status_indications().size();
    DOT11_SEND_PROVISION_DISCOVERY_REQUEST_PARAMETERS request{};
    set_header(request.Header, sizeof request);
    request.DialogToken = token;
    std::memcpy(request.PeerDeviceAddress, kPeerTwo.data(), 6);
    request.uSendTimeout = 500;
    bool ok = context.expect_status(
        "provision discovery request", kIndicationRequired,
        adapter.set(OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_REQUEST, record_bytes(request), port).status);
    ok &= indicated_once(context, adapter, from, NDIS_STATUS_DOT11_WFD_PROVISION_DISCOVERY_REQUEST_SEND_COMPLETE,
                         "provision discovery request sent");
    ok &= indicated_once(context, adapter, from, NDIS_STATUS_DOT11_WFD_RECEIVED_PROVISION_DISCOVERY_RESPONSE,
                         "provision discovery response received");
    context.transcript.flush(context.ndis);
    tell_wfd_indications(context, adapter, from, 0);
    return ok;
}

// A role port: a created MAC for a group owner or a client, in that operation mode; 0 when refused.
NDIS_PORT_NUMBER role_port(tools::ScenarioContext& context, host::Adapter& adapter, ULONG mode, const std::string& what) {
    std::vector<UCHAR> mac_params = header(8);
    wlan_fw::put_u32(mac_params, 4, mode);
    const host::OidResult created = adapter.method(kCreateMac, mac_params, 16);
    context.machine.advance(10'000'000);
    context.transcript.flush(context.ndis);
    if (!context.expect_status("create MAC for the " + what, NDIS_STATUS_SUCCESS, created.status) ||
        created.data.size() < 14)
        return 0;
    const NDIS_PORT_NUMBER port = wlan_fw::ByteReader(created.data).u32(4);
    std::vector<UCHAR> op_mode(8, 0);
    wlan_fw::put_u32(op_mode, 4, mode);
    if (!set_ok(context, adapter, "operation mode " + what, kOperationMode, op_mode, port)) return 0;
    context.transcript.say(what + " port " + std::to_string(port) + ", interface address " +
                           tools::mac_text(created.data.data() + 8));
    return port;
}

// The group's name (the desired group id: the adapter's device address, the SSID) and its security.
bool group_profile(tools::ScenarioContext& context, host::Adapter& adapter, NDIS_PORT_NUMBER port,
                   const std::string& ssid, ULONG auth, ULONG cipher) {
    std::vector<UCHAR> group(44, 0);
    const UCHAR device[6] = {0x02, 0xA0, 0xC6, 0x00, 0x00, 0x01};
    std::memcpy(group.data(), device, 6);
    wlan_fw::put_u32(group, 8, static_cast<std::uint32_t>(ssid.size()));
    std::memcpy(group.data() + 12, ssid.data(), ssid.size());
    bool ok = set_ok(context, adapter, "desired group id", OID_DOT11_WFD_DESIRED_GROUP_ID, group, port);
    ok &= set_ok(context, adapter, "authentication algorithm", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM,
                 tools::algorithm_list_buffer(auth), port);
    ok &= set_ok(context, adapter, "unicast cipher", OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM,
                 tools::algorithm_list_buffer(cipher), port);
    ok &= set_ok(context, adapter, "multicast cipher", OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM,
                 tools::algorithm_list_buffer(cipher), port);
    return ok;
}

// Tells the group owner's incoming-association indications from `from` on by name, and the disassociations.
void tell_group_indications(tools::ScenarioContext& context, const host::Adapter& adapter, std::size_t from) {
    const auto& statuses = adapter.status_indications();
    for (std::size_t i = from; i < statuses.size(); ++i) {
        const host::StatusRecord& record = statuses[i];
        const char* name = nullptr;
        switch (record.code) {
        case NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED: name = "NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED"; break;
        case NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED:
            name = "NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED";
            break;
        case NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION: name = "NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION"; break;
        case NDIS_STATUS_DOT11_WFD_GROUP_OPERATING_CHANNEL:
            name = "NDIS_STATUS_DOT11_WFD_GROUP_OPERATING_CHANNEL";
            break;
        default: break;
        }
        if (name == nullptr) continue;
        std::string line = std::string("indication ") + name + " on port " + std::to_string(record.port);
        if (record.code != NDIS_STATUS_DOT11_WFD_GROUP_OPERATING_CHANNEL && record.buffer.size() >= 10)
            line += ": " + tools::mac_text(record.buffer.data() + 4);
        context.transcript.say(line);
    }
    tools::tell_indications(context, adapter, from);
}

std::size_t count_since(const host::Adapter& adapter, std::size_t from, NDIS_STATUS code) {
    std::size_t n = 0;
    for (std::size_t i = from; i < adapter.status_indications().size(); ++i)
        n += adapter.status_indications()[i].code == code;
    return n;
}

// An association request of the second peer: capability, listen interval, the group's SSID, OFDM rates, then its
// WPS element (provisioning) or its RSN element (WPA2-PSK with CCMP).
std::vector<std::uint8_t> peer_request(bool rsn) {
    std::vector<std::uint8_t> r = {0x00, 0x00, 0x31, 0x04, 0x0A, 0x00, 0x00, static_cast<UCHAR>(kOwnGroup.size())};
    for (char ch : kOwnGroup) r.push_back(static_cast<UCHAR>(ch));
    for (UCHAR b : {0x01, 0x04, 0x8C, 0x12, 0x98, 0x24}) r.push_back(b);
    if (rsn) {
        for (UCHAR b : {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00,
                        0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00})
            r.push_back(b);
    } else {
        // WPS: version 1.0, request type 1 (enrollee, open 802.1X).
        for (UCHAR b : {0xDD, 0x0E, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x10, 0x10, 0x3A, 0x00, 0x01, 0x01})
            r.push_back(b);
    }
    return r;
}

// The operating system's 4-way handshake with the peer that joined with its RSN element, then protected data both
// ways: the peer to NDIS, NDIS to the peer, each opened by the other side with its key.
bool protected_traffic(tools::ScenarioContext& context, host::Adapter& adapter, NDIS_PORT_NUMBER port,
                       tools::WlanAuthenticator& authenticator, wlan_fw::FirmwareSim& firmware,
                       const wlan_fw::InterfaceState& group) {
    bool ok = context.expect_equal<std::size_t>("handshakes started", 1, authenticator.start_associated());
    authenticator.run(kHandshakeTimeoutNs);
    context.machine.advance(20'000'000);
    context.transcript.flush(context.ndis);
    for (const std::string& line : authenticator.events()) context.transcript.say("authenticator: " + line);
    ok &= context.expect_true("the peer keyed by the authenticator",
                              authenticator.peers().size() == 1 && authenticator.peers()[0]->keyed, "keyed",
                              "not keyed");
    const auto link = group.uap.links.find(kPeerTwoClient);
    ok &= context.expect_true("the peer keyed on its side",
                              link != group.uap.links.end() && link->second.pairwise && link->second.group, "keyed",
                              "not keyed");
    if (!ok) return false;

    // The peer to NDIS: protected on the air, opened by the firmware, on the group owner's port as the peer sent it.
    const std::size_t received_before = adapter.receives().size();
    std::vector<UCHAR> to_owner = kLlcScenarioType;
    for (std::size_t i = 0; i < 64; ++i) to_owner.push_back(static_cast<UCHAR>(0x10 + i));
    ok &= context.expect_true("the peer sends",
                              firmware.wfd_station_send(group.bss_num, kPeerTwoClient, group.mac, to_owner),
                              "sent", "not taken");
    // Bounded: a device fault may keep the frame back for good.
    ok &= context.wait_for("the peer's frame indicated", [&] { return adapter.receives().size() > received_before; },
                           1'000'000'000);
    context.transcript.flush(context.ndis);
    const std::size_t identical =
        tools::indicated_from_station(adapter, received_before, port, kPeerTwoClient, to_owner);
    context.transcript.say("the peer to NDIS: " + std::to_string(identical) + " frame(s) indicated on port " +
                           std::to_string(port) + " byte for byte");
    ok &= context.expect_equal<std::size_t>("frames indicated byte for byte", 1, identical);
    adapter.return_receives();

    // NDIS to the peer: the send completes and the peer opens the frame with its own key.
    host::SendOptions options;
    options.port = port;
    const host::Frame to_peer = tools::native_data_frame(0x02, kPeerTwoClient.data(), group.mac.data(), group.mac.data(),
                                                           100, 0x20);
    const auto sent = adapter.send({to_peer}, options);
    context.machine.advance(20'000'000);
    context.transcript.flush(context.ndis);
    const std::size_t completed = tools::sends_succeeded(adapter, sent);
    const std::size_t opened = tools::opened_as(link->second.received, to_peer);
    context.transcript.say("NDIS to the peer: " + std::to_string(completed) + " send(s) completed, " +
                           std::to_string(opened) + " opened by the peer with its key");
    ok &= context.expect_equal<std::size_t>("sends completed", 1, completed);
    ok &= context.expect_equal<std::size_t>("frames the peer opened", 1, opened);
    return ok;
}

// The adapter owns a group: WPA2-PSK with CCMP and WPS on. The second peer joins it for its WPS provisioning, leaves,
// joins again with its RSN element, and is sent away at the end.
bool own_group(tools::ScenarioContext& context, host::Adapter& adapter, wlan_fw::FirmwareSim& firmware) {
    const NDIS_PORT_NUMBER port = role_port(context, adapter, DOT11_OPERATION_MODE_WFD_GROUP_OWNER, "group owner");
    if (port == 0) return false;
    bool ok = group_profile(context, adapter, port, kOwnGroup, kAuthRsnaPsk, kCipherCcmp);
    ok &= set_ok(context, adapter, "WPS enabled", OID_DOT11_WPS_ENABLED, {1}, port);
    std::size_t from = adapter.status_indications().size();
    const host::OidResult started = adapter.set(OID_DOT11_WFD_START_GO_REQUEST, {}, port);
    context.machine.advance(50'000'000);
    context.transcript.flush(context.ndis);
    ok &= context.expect_status("start group owner", NDIS_STATUS_SUCCESS, started.status);
    const wlan_fw::InterfaceState* group = nullptr;
    for (const auto& i : firmware.state().interfaces)
        if (i.bss_type == wlan_fw::kBssTypeWifiDirect && i.bss_mode == wlan_fw::kBssModeAp && i.uap.started) group = &i;
    ok &= context.expect_true("the group's BSS runs", group != nullptr, "running", "not running");
    if (!ok) return false;
    context.transcript.say("group \"" + kOwnGroup + "\" runs on firmware interface " + std::to_string(group->bss_num));
    tell_group_indications(context, adapter, from);

    // The host accepts every request at once.
    adapter.set_status_observer([&adapter, port](const host::StatusRecord& record) {
        if (record.code != NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED || record.buffer.size() < 10) return;
        std::vector<UCHAR> decision = header(24);
        std::memcpy(decision.data() + 4, record.buffer.data() + 4, 6);
        decision[10] = 1;
        host::OidRequestArgs args;
        args.type = NdisRequestSetInformation;
        args.oid = kDecision;
        args.input = decision;
        args.port = port;
        adapter.issue(args);
    });
    const std::uint8_t bss_num = group->bss_num;
    std::optional<tools::WlanAuthenticator> authenticator;
    struct Step {
        const char* what;
        bool rsn;
        std::uint16_t sequence;
    };
    for (const Step& step : {Step{"WPS provisioning", false, 1}, Step{"association with its RSN element", true, 2}}) {
        from = adapter.status_indications().size();
        context.transcript.say(std::string("peer ") + tools::mac_text(kPeerTwoClient.data()) + ": " + step.what);
        // Provisioned, the peer comes back with the group's passphrase; the operating system's authenticator hears
        // of that association.
        if (step.rsn)
            authenticator.emplace(context.machine, adapter, port, kOwnGroupPassphrase,
                                  std::vector<std::uint8_t>(kOwnGroup.begin(), kOwnGroup.end()), group->mac,
                                  tools::rsn_psk_ccmp_element());
        ok &= context.expect_true("the peer's request reaches the group",
                                  firmware.wfd_station_request(bss_num, kPeerTwoClient, peer_request(step.rsn),
                                                               step.sequence, step.rsn ? kOwnGroupPassphrase : ""),
                                  "reached", "refused");
        context.machine.advance(50'000'000);
        context.transcript.flush(context.ndis);
        tell_group_indications(context, adapter, from);
        ok &= context.expect_equal<std::size_t>(std::string(step.what) + ": completions", 1,
                                                count_since(adapter, from, NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION));
        if (!step.rsn) {
            // Provisioned, the peer leaves to come back with the credentials.
            from = adapter.status_indications().size();
            ok &= context.expect_true("the peer leaves", firmware.wfd_station_leaves(bss_num, kPeerTwoClient, 3),
                                      "left", "not in the group");
            context.machine.advance(20'000'000);
            context.transcript.flush(context.ndis);
            tell_group_indications(context, adapter, from);
            ok &= context.expect_equal<std::size_t>("its disassociation", 1,
                                                    count_since(adapter, from, NDIS_STATUS_DOT11_DISASSOCIATION));
        }
    }
    adapter.set_status_observer(nullptr);
    ok = ok && authenticator && protected_traffic(context, adapter, port, *authenticator, firmware, *group);
    const host::OidResult peers = adapter.query(OID_DOT11_ENUM_PEER_INFO, 16 + 352 * 4, port);
    context.transcript.flush(context.ndis);
    ok &= context.expect_status("peer list", NDIS_STATUS_SUCCESS, peers.status);
    const wlan_fw::ByteReader in(peers.data);
    ok &= context.expect_true("the peer is the group's one member",
                              in.has(16, 6) && in.u32(4) == 1 &&
                                  std::memcmp(peers.data.data() + 16, kPeerTwoClient.data(), 6) == 0,
                              "listed", "not listed alone");
    // Every peer sent away: the BSS restarts.
    from = adapter.status_indications().size();
    std::vector<UCHAR> all = header(12);
    std::memset(all.data() + 4, 0xFF, 6);
    const host::OidResult gone = adapter.set(OID_DOT11_DISASSOCIATE_PEER_REQUEST, all, port);
    context.machine.advance(50'000'000);
    context.transcript.flush(context.ndis);
    ok &= context.expect_status("disassociate every peer", NDIS_STATUS_SUCCESS, gone.status);
    tell_group_indications(context, adapter, from);
    ok &= context.expect_true("the group runs again", group->uap.started, "running", "stopped");
    // NDIS ends the group with a MAC reset of its port: the group owner stops (BSS reset, device mode, station role).
    ok &= tools::reset_port(context, adapter, port, "group owner's");
    ok &= context.expect_true("the group stopped", !group->uap.started && group->bss_mode != wlan_fw::kBssModeAp,
                              "stopped", "still running");
    return ok;
}

// The operating system's supplicant keys the client's link to the peer's group, then protected data both ways:
// NDIS to the group owner, the group owner to NDIS, each opened by the other side.
bool client_traffic(tools::ScenarioContext& context, host::Adapter& adapter, NDIS_PORT_NUMBER port,
                    wlan_fw::FirmwareSim& firmware, const wlan_fw::InterfaceState& client) {
    auto core = tools::SupplicantCore::make(kPeerGroupPassphrase,
                                            std::vector<std::uint8_t>(kPeerGroup.begin(), kPeerGroup.end()), client.mac);
    bool ok = context.expect_true("supplicant keyed", core.has_value(), "keyed", "refused the passphrase");
    if (!ok) return false;
    tools::WlanSupplicant supplicant(context.machine, adapter, std::move(*core), port);
    ok &= context.expect_true("supplicant associated", supplicant.associated(), "associated", "no association");
    const bool handshake = supplicant.run_handshake(kHandshakeTimeoutNs);
    context.transcript.flush(context.ndis);
    for (const std::string& line : supplicant.core().events()) context.transcript.say("supplicant: " + line);
    ok &= context.expect_true("handshake", handshake, "complete", tools::to_string(supplicant.core().state()));
    if (!ok) return false;

    // NDIS to the group owner: protected on the air, opened by the group owner.
    const wlan_fw::MacAddress owner = client.link.bssid;
    host::SendOptions options;
    options.port = port;
    const host::Frame to_owner = tools::native_data_frame(0x01, owner.data(), client.mac.data(), owner.data(), 64, 0x30);
    const std::size_t opened_before = client.ap.received.size();
    const auto sent = adapter.send({to_owner}, options);
    context.machine.advance(20'000'000);
    context.transcript.flush(context.ndis);
    std::size_t opened = 0;
    for (std::size_t i = opened_before; i < client.ap.received.size(); ++i) {
        const auto& frame = client.ap.received[i];
        opened += frame.size() == to_owner.size() && std::equal(to_owner.begin() + 24, to_owner.end(), frame.begin() + 24);
    }
    const std::size_t completed = tools::sends_succeeded(adapter, sent);
    context.transcript.say("NDIS to the group owner: " + std::to_string(completed) + " send(s) completed, " +
                           std::to_string(opened) + " opened by the group owner");
    ok &= context.expect_equal<std::size_t>("sends completed", 1, completed);
    ok &= context.expect_equal<std::size_t>("frames the group owner opened", 1, opened);

    // The group owner to NDIS: protected on the air, opened by the firmware with the installed keys.
    std::vector<UCHAR> to_client = kLlcScenarioType;
    for (std::size_t i = 0; i < 80; ++i) to_client.push_back(static_cast<UCHAR>(0x50 + i));
    const std::size_t received_before = adapter.receives().size();
    ok &= context.expect_true("the group owner sends",
                              firmware.wfd_network_send(client.bss_num, client.mac, owner, to_client), "sent",
                              "not taken");
    // Bounded: a device fault may keep the frame back for good.
    ok &= context.wait_for("the peer's frame indicated", [&] { return adapter.receives().size() > received_before; },
                           1'000'000'000);
    context.transcript.flush(context.ndis);
    std::size_t indicated = 0;
    for (std::size_t i = received_before; i < adapter.receives().size(); ++i) {
        const auto& r = adapter.receives()[i];
        for (const host::Frame& f : r.frames)
            indicated += r.port == port && f.size() == 24 + to_client.size() && (f[1] & 0x43) == 0x02 &&
                         std::equal(to_client.begin(), to_client.end(), f.begin() + 24);
    }
    adapter.return_receives();
    context.transcript.say("the group owner to NDIS: " + std::to_string(indicated) + " frame(s) indicated on port " +
                           std::to_string(port) + " byte for byte");
    ok &= context.expect_equal<std::size_t>("frames indicated byte for byte", 1, indicated);
    return ok;
}

// The adapter joins the group the first peer owns (WPA2-PSK with CCMP), then leaves it.
bool peer_group(tools::ScenarioContext& context, host::Adapter& adapter, wlan_fw::FirmwareSim& firmware) {
    const NDIS_PORT_NUMBER port = role_port(context, adapter, DOT11_OPERATION_MODE_WFD_CLIENT, "client");
    if (port == 0) return false;
    const bool ok_reset = tools::reset_port(context, adapter, port, "client");
    // The first peer has started its group (after the discovery, which it would otherwise join).
    wlan_fw::WfdPeer owner;
    owner.device_address = kPeerOne;
    owner.name = "Peer-One";
    firmware.state().radio.networks.push_back(wlan_fw::wfd_peer_group(owner, kPeerGroup, 6, kPeerGroupPassphrase));
    bool ok = ok_reset && group_profile(context, adapter, port, kPeerGroup, kAuthRsnaPsk, kCipherCcmp);
    std::vector<UCHAR> any_bssid = header(20);
    wlan_fw::put_u32(any_bssid, 4, 1);
    wlan_fw::put_u32(any_bssid, 8, 1);
    std::memset(any_bssid.data() + 12, 0xFF, 6);
    ok &= set_ok(context, adapter, "desired BSSID list", OID_DOT11_DESIRED_BSSID_LIST, any_bssid, port);
    // The group's operating channel as the invitation or negotiation gave it: US, class 81, channel 6.
    std::vector<UCHAR> join = header(20);
    join[4] = 'U', join[5] = 'S', join[6] = ' ', join[7] = 81, join[8] = 6;
    wlan_fw::put_u32(join, 12, 100);
    ok &= set_ok(context, adapter, "group join parameters", OID_DOT11_WFD_GROUP_JOIN_PARAMETERS, join, port);
    std::size_t from = adapter.status_indications().size();
    const host::OidResult joined = adapter.set(OID_DOT11_WFD_CONNECT_TO_GROUP_REQUEST, {}, port);
    context.machine.advance(100'000'000);
    context.transcript.flush(context.ndis);
    ok &= context.expect_status("connect to group", NDIS_STATUS_SUCCESS, joined.status);
    tell_group_indications(context, adapter, from);
    ok &= context.expect_equal<std::size_t>("the group's operating channel", 1,
                                            count_since(adapter, from, NDIS_STATUS_DOT11_WFD_GROUP_OPERATING_CHANNEL));
    const wlan_fw::InterfaceState* client = nullptr;
    for (const auto& i : firmware.state().interfaces)
        if (i.bss_type == wlan_fw::kBssTypeWifiDirect && i.link.connected()) {
            client = &i;
            context.transcript.say("firmware interface " + std::to_string(i.bss_num) + " joined \"" + kPeerGroup +
                                   "\" at " + tools::mac_text(i.link.bssid.data()));
        }
    ok &= context.expect_true("joined the peer's group", client != nullptr, "joined", "not joined");
    ok = ok && client_traffic(context, adapter, port, firmware, *client);
    from = adapter.status_indications().size();
    const host::OidResult left = adapter.set(OID_DOT11_WFD_DISCONNECT_FROM_GROUP_REQUEST, {}, port);
    context.machine.advance(50'000'000);
    context.transcript.flush(context.ndis);
    ok &= context.expect_status("disconnect from group", NDIS_STATUS_SUCCESS, left.status);
    tell_group_indications(context, adapter, from);
    for (const auto& i : firmware.state().interfaces)
        if (i.bss_type == wlan_fw::kBssTypeWifiDirect) ok &= context.expect_true("left the group", !i.link.connected(),
                                                                                "left", "still joined");
    return ok;
}

bool run_steps(tools::ScenarioContext& context, host::Adapter& adapter, wlan_fw::FirmwareSim& firmware) {
    // The device port: a created MAC in Wi-Fi Direct device mode, active once the driver's work item ran.
    std::vector<UCHAR> mac_params = header(8);
    wlan_fw::put_u32(mac_params, 4, kModeWfdDevice);
    const host::OidResult created = adapter.method(kCreateMac, mac_params, 16);
    context.machine.advance(10'000'000);
    context.transcript.flush(context.ndis);
    bool ok = context.expect_status("create MAC", NDIS_STATUS_SUCCESS, created.status);
    if (!ok || created.data.size() < 14) return false;
    const NDIS_PORT_NUMBER port = wlan_fw::ByteReader(created.data).u32(4);
    wlan_fw::MacAddress mac{};
    std::memcpy(mac.data(), created.data.data() + 8, 6);
    ok &= context.expect_true("port active", adapter.ports().count(port) != 0 && adapter.ports().at(port), "active",
                              "not active");
    context.transcript.say("Wi-Fi Direct device port " + std::to_string(port) + ", interface address " +
                           tools::mac_text(mac.data()));
    std::vector<UCHAR> mode(8, 0);
    wlan_fw::put_u32(mode, 4, kModeWfdDevice);
    ok &= set_ok(context, adapter, "operation mode Wi-Fi Direct device", kOperationMode, mode, port);
    if (!ok) return false;

    ok &= configure(context, adapter, port);
    ok = ok && discover(context, adapter, port);
    ok = ok && go_negotiation(context, adapter, port, mac);
    ok = ok && provision_discovery(context, adapter, port);
    ok = ok && own_group(context, adapter, firmware);
    ok = ok && peer_group(context, adapter, firmware);

    // The air as a monitor heard it: the find phase's probes, then the action frames.
    const std::string air_path = context.capture_path("air", "wlan_wfd_air.pcap");
    tools::CaptureFile air(air_path, tools::kLinkTypeIeee80211);
    ok &= context.expect_true("capture file open", air.is_open(), "open",
                              "not open (is the packet-capture library there?)");
    std::size_t probes = 0;
    std::size_t actions = 0;
    // In the order heard: a peer's answer is logged with the frame it answers but heard later.
    std::vector<wlan_fw::WfdAirFrame> heard = firmware.state().wfd.air;
    std::stable_sort(heard.begin(), heard.end(),
                     [](const wlan_fw::WfdAirFrame& a, const wlan_fw::WfdAirFrame& b) { return a.time_ns < b.time_ns; });
    for (const wlan_fw::WfdAirFrame& frame : heard) {
        probes += frame.management_subtype != wlan_fw::kMgmtAction;
        actions += frame.management_subtype == wlan_fw::kMgmtAction;
    }
    // With them, the groups' frames: the handshake and the protected data.
    std::vector<wlan_fw::AirRecord> records;
    for (const wlan_fw::WfdAirFrame& frame : heard) records.push_back({frame.time_ns, false, frame.frame});
    records.insert(records.end(), firmware.air_log().begin(), firmware.air_log().end());
    std::stable_sort(records.begin(), records.end(),
                     [](const wlan_fw::AirRecord& a, const wlan_fw::AirRecord& b) { return a.time_ns < b.time_ns; });
    for (const wlan_fw::AirRecord& record : records) air.write(record.time_ns, record.frame);
    context.transcript.say("capture file: " + air_path + " (" + std::to_string(probes) + " probe frame(s), " +
                           std::to_string(actions) + " action frame(s), " +
                           std::to_string(firmware.air_log().size()) + " group frame(s))");
    // Three find phases (the discovery and one before each request frame): a probe request and two responses each.
    ok &= context.expect_equal<std::size_t>("probe requests and responses on the air", 9, probes);
    ok &= context.expect_equal<std::size_t>("action frames on the air", 5, actions);
    ok &= context.expect_true("firmware saw no protocol error", firmware.protocol_errors().empty(), "none",
                              firmware.protocol_errors().empty() ? "none" : firmware.protocol_errors().front().what);
    return ok;
}

[[maybe_unused]] const bool wlan_wfd_captures = tools::register_capture_kinds("wlan_wfd", {"air"});

}  // namespace

NDIS_HOST_SCENARIO(wlan_wfd, "tevwlan",
                   "Wi-Fi Direct: configure the device port, find two peers, a GO negotiation and a provision "
                   "discovery, the probe and action frames captured; a group the adapter owns, which a peer joins "
                   "and leaves, and a peer's group the adapter joins and leaves, each keyed by WPA2 with protected "
                   "data both ways") {
    tools::expect_connect_errors(context);
    context.transcript.expect_error("returning status= NDIS_STATUS_INDICATION_REQUIRED",
                                    "an action frame's OID finishes so, and every result but success is logged at "
                                    "error level");
    context.transcript.expect_error("Listen mode: ", "the listen mode is logged at error level");
    context.transcript.expect_error("CORA_EVENT_ID_DRV_NLO_STATE_CHANGED",
                                    "each background-scan report of a find phase is logged at error level");
    context.transcript.expect_error("Cannot get Connection context for Port: 1.",
                                    "the report reaches the connection manager for the device port, which has no "
                                    "connection record");
    context.transcript.expect_error("Failed to get the connection context",
                                    "a role port's MAC reset asks the connection manager for a record the port has "
                                    "not had yet");
    context.transcript.expect_error("Current bss type is not extsta.",
                                    "the rate-upkeep timer is the station port's; the group's client is a Wi-Fi "
                                    "Direct port");
    host::Driver* driver = tools::load_wlan_driver(context);
    if (driver == nullptr) return false;

    wlan_usb::WlanUsbConfig device_config;
    if (!tools::wlan_device_config(context, wlan_usb::Personality::firmware, device_config)) return false;
    wlan_fw::WfdPeer one;
    one.device_address = kPeerOne;
    one.name = "Peer-One";
    wlan_fw::WfdPeer two;
    two.device_address = kPeerTwo;
    two.name = "Peer-Two";
    device_config.firmware.neighbourhood = {wlan_fw::wfd_peer_network(one), wlan_fw::wfd_peer_network(two)};
    tools::WlanRig rig(context, device_config);
    host::Adapter* started = rig.start(*driver, {{"NetworkAddress", "02A0C6000001"}});
    if (started == nullptr) return false;
    host::Adapter& adapter = *started;
    wlan_fw::FirmwareSim& firmware = *rig.device.firmware();
    // Peers answer the find phase as it runs, and the action frames addressed to them.
    firmware.state().radio.bg_peer_reports = true;
    firmware.state().radio.bg_report_delay_ns = 20'000'000;
    firmware.state().wfd.peers = {one, two};
    const bool ok = run_steps(context, adapter, firmware);
    tools::unload_wlan_driver(context, *driver, adapter);
    return ok;
}
