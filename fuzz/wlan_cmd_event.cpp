// Fuzz target: command responses and firmware events on bulk IN 0x81 while a command is in flight, through the USB
// transport, the core's classification and the main process that matches responses and handles events.
//
// Input: which start-up command goes unanswered by the firmware (byte 0), whether a response carries that
// command's sequence number (byte 1 bit 0), then transfers as {u16 length, bytes}, queued while it is in flight.
#include "devices/wlan_usb/firmware.h"
#include "wlan_rig.h"

namespace {

constexpr std::size_t kSequenceAt = wlan_fw::kTypeWordSize + 4;  // behind the code and size words

fuzz::Bytes with_length(const fuzz::Bytes& transfer) {
    fuzz::Bytes out;
    fuzz::put16(out, 0, static_cast<std::uint16_t>(transfer.size()));
    out.insert(out.end(), transfer.begin(), transfer.end());
    return out;
}

fuzz::Bytes response(std::uint16_t code, std::vector<std::uint8_t> body) {
    fuzz::Bytes transfer;
    fuzz::put32(transfer, 0, wlan_fw::kTypeCommand);
    const auto answer = wlan_usb::WlanUsbDevice::make_command_response(code, 0, 0, body);
    transfer.insert(transfer.end(), answer.begin(), answer.end());
    return transfer;
}

fuzz::Bytes event(std::uint16_t id, std::vector<std::uint8_t> body, std::uint8_t bss_type = 0) {
    fuzz::Bytes transfer;
    fuzz::put32(transfer, 0, wlan_fw::kTypeEvent);
    fuzz::put32(transfer, 4, wlan_usb::WlanUsbDevice::make_event_word(id, 0, bss_type));
    transfer.insert(transfer.end(), body.begin(), body.end());
    return transfer;
}

}  // namespace

std::vector<fuzz::Bytes> fuzz::seeds() {
    // Hardware capabilities as the first command's answer: interface version, MAC, region, bands.
    std::vector<std::uint8_t> capabilities(55, 0);
    fuzz::put16(capabilities, 0, 0x0002);
    fuzz::put16(capabilities, 2, 0x0014);
    for (int i = 0; i < 6; ++i) capabilities[8 + i] = static_cast<std::uint8_t>(0x10 + i);
    fuzz::put16(capabilities, 14, 0x10);
    fuzz::put32(capabilities, 34, 0x0F00);
    std::vector<Bytes> out;
    for (std::uint8_t nth : {0, 1, 2, 5}) {
        Bytes seed = {nth, 1};
        const Bytes first = with_length(nth == 0 ? response(0x0003, capabilities) : response(0x00a9, {1, 0, 0, 0}));
        seed.insert(seed.end(), first.begin(), first.end());
        const Bytes awake = with_length(event(wlan_fw::kEventAwake, {}));
        seed.insert(seed.end(), awake.begin(), awake.end());
        out.push_back(seed);
    }
    Bytes events_only = {0xff, 0};
    for (std::uint16_t id : {0x0003, 0x000a, 0x0017, 0x0030}) {
        const Bytes e = with_length(event(id, std::vector<std::uint8_t>(12, 0x5a)));
        events_only.insert(events_only.end(), e.begin(), e.end());
    }
    out.push_back(events_only);
    // Station events with and without their bodies: disconnects, IBSS peers, Wi-Fi Direct reports (a peer-detect
    // report whose length runs past what arrived among them), the background-scan report.
    std::vector<std::uint8_t> peer = {40, 0, 14, 0, 0, 0};
    for (int i = 0; i < 12; ++i) peer.push_back(static_cast<std::uint8_t>(0x02 + i));
    peer.insert(peer.end(), {0, 6, 0xC0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0x64, 0, 0x21, 0, 0, 4, 'D', 'I', 'R', 'E'});
    std::vector<std::uint8_t> peer_past_end = peer;
    peer_past_end[0] = 200;
    Bytes station = {0xff, 0};
    const std::pair<std::uint16_t, std::vector<std::uint8_t>> station_events[] = {
        {0x0008, {0x03, 0x00}}, {0x0009, {}},  {0x0020, {0x01}},      {0x0021, std::vector<std::uint8_t>(1012, 0x11)},
        {0x0046, {0x01, 0x02}}, {0x0049, peer}, {0x0049, peer_past_end}, {0x0049, {0x08, 0x00, 22, 0x00, 1, 2, 3, 4}},
        {0x004a, std::vector<std::uint8_t>(1012, 0x22)},      {0x0018, {}}, {0x0042, {0x00}}, {0x0065, {}},
    };
    for (const auto& [id, body] : station_events) {
        const Bytes e = with_length(event(id, body));
        station.insert(station.end(), e.begin(), e.end());
    }
    out.push_back(station);
    // Micro-AP events: stations joining (an association request TLV, one shorter than its fixed fields) and
    // leaving, BSS start with its channel, WMM, HT and forwarding TLVs (and one running past the event), management
    // frames, idle and active, an unknown event of the longest body.
    const std::vector<std::uint8_t> sta = {0, 0, 0x02, 0, 0, 0, 0, 0xA1};
    auto with = [](std::vector<std::uint8_t> head, std::initializer_list<std::uint8_t> tail) {
        head.insert(head.end(), tail);
        return head;
    };
    Bytes micro_ap = {0xff, 0};
    const std::pair<std::uint16_t, std::vector<std::uint8_t>> uap_events[] = {
        {0x002d, with(sta, {0x68, 0x01, 0x0b, 0x00, 0x00, 0x00, 0x11, 0x04, 0x0a, 0x00, 45, 2, 0xAB, 0xCD, 0x00})},
        {0x002d, with(sta, {0x68, 0x01, 0x03, 0x00, 0x20, 0x00, 0x01})},
        {0x002e, with(sta, {0x2a, 0x01, 0x02, 0x00, 0x01, 36, 0xdd, 0x00, 0x06, 0x00, 0x00, 0x50, 0xF2, 0x02, 0x00,
                            0x01, 0x2d, 0x00, 0x01, 0x00, 0x00, 0x36, 0x01, 0x01, 0x00, 0x01})},
        {0x002e, with(sta, {0x2a, 0x01, 0x40, 0x00, 0x01})},
        {0x0065, with(sta, {0x68, 0x01, 0x04, 0x00, 0x80, 0x00, 0x00, 0x00})},
        {0x0065, with(sta, {0x68, 0x01, 0x02, 0x00, 0x10, 0x00, 0x68, 0x01})},
        {0x0044, {}},
        {0x002c, {0x03, 0x00, 0x02, 0, 0, 0, 0, 0xA1}},
        {0x002c, {0x03}},
        {0x0043, {}},
        {0x0077, std::vector<std::uint8_t>(1012, 0x33)},
    };
    for (const auto& [id, body] : uap_events) {
        const Bytes e = with_length(event(id, body, wlan_fw::kBssTypeMicroAp));
        micro_ap.insert(micro_ap.end(), e.begin(), e.end());
    }
    out.push_back(micro_ap);
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const unsigned unanswered = input.u8();
    const bool match_sequence = (input.u8() & 1) != 0;
    std::vector<fuzz::Bytes> transfers;
    while (!input.empty()) transfers.push_back(input.take(input.u16()));

    // The halt in the rig's destructor still sends commands through the handler below: what it reads outlives the rig.
    unsigned commands = 0;
    bool delivered = false;
    fuzz::WlanRig rig;
    host::Adapter& adapter = rig.plug();
    auto deliver = [&](std::uint16_t sequence) {
        delivered = true;
        for (fuzz::Bytes transfer : transfers) {
            if (match_sequence && transfer.size() >= kSequenceAt + 2 && fuzz::get16(transfer, 0) == 0xFACE)
                fuzz::put16(transfer, kSequenceAt, sequence);
            rig.device->queue_in(wlan_usb::kCommandInEndpoint, std::move(transfer));
        }
    };
    rig.device->set_out_handler([&](UCHAR endpoint, std::span<const std::uint8_t> bytes) {
        const fuzz::Bytes out(bytes.begin(), bytes.end());
        if (endpoint == wlan_usb::kCommandOutEndpoint && !delivered && commands++ == unanswered) {
            deliver(fuzz::get16(out, kSequenceAt));
        } else if (rig.device->firmware() != nullptr) {
            rig.device->firmware()->handle_bulk_out(endpoint, bytes);
        }
        return USBD_STATUS_SUCCESS;
    });
    fuzz::note("start: 0x%x", static_cast<unsigned>(adapter.start()));
    if (!delivered) deliver(0);
    rig.settle(12'000);  // past a command's time-out
    return 0;
}
