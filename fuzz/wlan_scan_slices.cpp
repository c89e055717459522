// Fuzz target: scan responses (BSS records, their elements and the trailing TLVs) through the USB transport, the
// command engine and the scan-response handler while the driver's scan slices are in flight, then the
// background-scan query's response after a background-scan report, and the scan table read back, also as NDIS
// reads it (the BSS list OID into buffers of several sizes).
//
// Input: flags (bit 0: a scan for one SSID, whose slices group channels; bit 1: a background-scan report follows),
// then response bodies as {u16 length, bytes}: each answers the next scan slice (code 0x0006) or background-scan
// query (0x006c) in place of the simulated firmware, with the slice's own sequence number; slices left over are
// answered by the firmware from its neighbourhood.
#include <array>
#include <cstring>
#include <deque>

#include "control/pavo_api.h"
#include "devices/wlan_usb/firmware.h"
#include "frame/pavo_adapter.h"
#include "frame/pavo_main.h"
#include "platform/dot11.h"
#include "wlan_rig.h"

namespace {

constexpr std::size_t kCodeAt = wlan_fw::kTypeWordSize;
constexpr std::size_t kSequenceAt = wlan_fw::kTypeWordSize + 4;

fuzz::Bytes with_length(const fuzz::Bytes& body) {
    fuzz::Bytes out;
    fuzz::put16(out, 0, static_cast<std::uint16_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A neighbourhood over both bands whose elements cover what the scan parser decodes.
std::vector<wlan_fw::RadioNetwork> neighbourhood() {
    using namespace wlan_fw;
    const std::uint8_t ccmp[] = {4};
    const std::uint8_t tkip[] = {2};
    const std::uint8_t psk[] = {2};
    const std::array<std::uint8_t, 3> us24[] = {{1, 11, 20}};
    const std::array<std::uint8_t, 3> us5[] = {{36, 4, 17}, {52, 4, 20}};
    const std::uint8_t wps_oui[] = {0x00, 0x50, 0xF2, 0x04};
    const std::uint8_t wps[] = {0x10, 0x4A, 0x00, 0x01, 0x10, 0x10, 0x41, 0x00, 0x01, 0x01};
    const std::uint8_t p2p_oui[] = {0x50, 0x6F, 0x9A, 0x09};
    const std::uint8_t p2p[] = {0x02, 0x02, 0x00, 0x25, 0x00, 0x11, 0x05, 0x00, 'U', 'S', 0x04, 0x51, 0x06};
    std::vector<RadioNetwork> out;
    RadioNetwork a = make_network({0x00, 0x11, 0x22, 0x33, 0x44, 0x01}, "home", kRadio24GHz, 1, 40);
    a.capability |= kCapPrivacy;
    a.elements = {country_element("US", us24), rsn_element(4, ccmp, psk), ht_capabilities_element(0x016E),
                  ht_operation_element(1, 1), wmm_element(true), vendor_element(wps_oui, wps)};
    out.push_back(a);
    RadioNetwork b = make_network({0x00, 0x11, 0x22, 0x33, 0x44, 0x02}, "legacy", kRadio24GHz, 6, 62);
    b.capability |= kCapPrivacy;
    b.elements = {wpa_element(2, tkip, psk), wmm_element(false)};
    out.push_back(b);
    RadioNetwork c = make_network({0x00, 0x11, 0x22, 0x33, 0x44, 0x03}, "five", kRadio5GHz, 52, 70);
    c.capability |= kCapSpectrumMgmt;
    c.ds_element = false;
    c.elements = {country_element("US", us5), power_constraint_element(3), quiet_element(1, 10, 20, 0),
                  channel_switch_element(1, 40, 5), ht_capabilities_element(0x0062)};
    out.push_back(c);
    RadioNetwork d = make_network({0x02, 0xAD, 0x40, 0xC0, 0x00, 0x01}, "cell", kRadio24GHz, 11, 55, true);
    out.push_back(d);
    RadioNetwork e = make_network({0x02, 0xD1, 0x00, 0x00, 0x00, 0x06}, "DIRECT-xy", kRadio24GHz, 6, 45);
    e.elements = {vendor_element(p2p_oui, p2p)};
    out.push_back(e);
    RadioNetwork h = make_network({0x00, 0x11, 0x22, 0x33, 0x44, 0x0B}, std::string(32, 's'), kRadio5GHz, 36, 66);
    h.hidden = true;
    out.push_back(h);
    return out;
}

// A response body as the simulated firmware makes it for the channels given, with the faults given.
fuzz::Bytes body(std::vector<wlan_fw::ScanChannel> channels, const wlan_fw::ScanFaults& faults = {},
                 bool background = false) {
    const auto networks = neighbourhood();
    wlan_fw::ScanAsk ask;
    ask.channels = std::move(channels);
    std::vector<std::array<std::uint8_t, 6>> reported;
    fuzz::Bytes out;
    if (background) fuzz::put32(out, 0, 1);
    const auto records = wlan_fw::scan_response_body(wlan_fw::hear(networks, ask), faults, 123456, 2040, reported);
    out.insert(out.end(), records.begin(), records.end());
    return out;
}

}  // namespace

std::vector<fuzz::Bytes> fuzz::seeds() {
    using wlan_fw::ScanChannel;
    std::vector<Bytes> out;
    const std::vector<ScanChannel> both = {{0, 1, 0, 0, 100}, {0, 6, 0, 0, 100}, {0, 11, 0, 0, 100},
                                           {1, 36, 0, 0, 100}, {1, 52, 1, 0, 110}};
    Bytes all = {0};
    for (const ScanChannel& ch : both) {
        const Bytes b = with_length(body({ch}));
        all.insert(all.end(), b.begin(), b.end());
    }
    out.push_back(all);
    Bytes grouped = {1};
    const Bytes g = with_length(body(both));
    grouped.insert(grouped.end(), g.begin(), g.end());
    out.push_back(grouped);
    for (int fault = 0; fault < 5; ++fault) {
        wlan_fw::ScanFaults faults;
        faults.element_past_record = fault == 0;
        faults.record_past_response = fault == 1;
        faults.descript_size_past_response = fault == 2;
        faults.tlv_past_response = fault == 3;
        faults.claimed_sets = fault == 4 ? 101 : 0;
        Bytes seed = {1};
        const Bytes b = with_length(body(both, faults));
        seed.insert(seed.end(), b.begin(), b.end());
        out.push_back(seed);
    }
    Bytes background = {2};
    const Bytes first = with_length(body({{0, 1, 0, 0, 100}}));
    const Bytes query = with_length(body({{0, 6, 0, 0, 10}, {0, 11, 0, 0, 10}}, {}, true));
    background.insert(background.end(), first.begin(), first.end());
    background.insert(background.end(), query.begin(), query.end());
    out.push_back(background);
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::uint8_t flags = input.u8();
    std::deque<fuzz::Bytes> bodies;
    while (!input.empty()) bodies.push_back(input.take(input.u16()));

    // The halt in the rig's destructor still sends commands through the handler below: what it reads outlives the rig.
    std::uint16_t answered = 0;
    auto config = fuzz::WlanRig::firmware_config();
    config.firmware.neighbourhood = neighbourhood();
    fuzz::WlanRig rig;
    host::Adapter& adapter = rig.plug(config);
    rig.device->set_out_handler([&](UCHAR endpoint, std::span<const std::uint8_t> bytes) {
        const fuzz::Bytes out(bytes.begin(), bytes.end());
        const std::uint16_t code = fuzz::get16(out, kCodeAt);
        const bool scan = code == 0x0006 || code == 0x006c;
        if (endpoint == wlan_usb::kCommandOutEndpoint && scan && !bodies.empty()) {
            fuzz::Bytes transfer;
            fuzz::put32(transfer, 0, wlan_fw::kTypeCommand);
            const auto answer = wlan_usb::WlanUsbDevice::make_command_response(code, fuzz::get16(out, kSequenceAt), 0,
                                                                               bodies.front());
            transfer.insert(transfer.end(), answer.begin(), answer.end());
            bodies.pop_front();
            ++answered;
            rig.device->queue_in(wlan_usb::kCommandInEndpoint, std::move(transfer));
        } else if (rig.device->firmware() != nullptr) {
            rig.device->firmware()->handle_bulk_out(endpoint, bytes);
        }
        return USBD_STATUS_SUCCESS;
    });
    fuzz::note("start: 0x%x", static_cast<unsigned>(adapter.start()));
    rig.settle();

    auto* ppavo = static_cast<pavo_adapter*>(adapter.context());
    pavo_priv* station = ppavo != nullptr ? pavo_get_priv(ppavo, 0) : nullptr;
    if (station != nullptr) {
        pavo_api_ssid ssid{};
        ssid.length = 4;
        std::memcpy(ssid.ssid, "home", 4);
        const bool named = (flags & 1) != 0;
        fuzz::note("scan: 0x%x", static_cast<unsigned>(pavo_request_scan(station, named ? &ssid : nullptr,
                                                                          named ? 1 : 0, nullptr, 0, nullptr, 1, 0,
                                                                          nullptr, nullptr)));
        rig.settle(12'000);  // every slice, or past a slice's time-out
        if ((flags & 2) != 0 && rig.device->firmware() != nullptr) {
            rig.device->firmware()->raise_bg_scan_report(wlan_fw::kBssTypeStation, 0);
            rig.settle(12'000);
        }
        pavo_scan_table table{};
        fuzz::note("table: 0x%x, %lu entries", static_cast<unsigned>(pavo_get_scan_table(station, &table)),
                   static_cast<unsigned long>(table.count));
        for (ULONG room : {0u, 16u, 100u, 16384u}) {
            const host::OidResult list = adapter.method(OID_DOT11_ENUM_BSS_LIST, {}, room);
            fuzz::note("BSS list into %lu: 0x%x, %lu written, %lu needed", static_cast<unsigned long>(room),
                       static_cast<unsigned>(list.status), static_cast<unsigned long>(list.bytes_written),
                       static_cast<unsigned long>(list.bytes_needed));
        }
    }
    fuzz::note("responses replaced: %u", static_cast<unsigned>(answered));
    return 0;
}
