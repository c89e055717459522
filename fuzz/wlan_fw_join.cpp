// Fuzz target: the simulated firmware's reading of what the host sends to join a network (the association and ad
// hoc commands' fixed fields and TLVs) and of the station's EAPOL-Key frames at the access point's authenticator.
#include <string>

#include "devices/wlan_usb/firmware.h"
#include "fuzz_support.h"
#include "host/machine.h"

namespace {

using wlan_fw::FirmwareSim;

constexpr std::uint16_t kCodes[] = {0x0012, 0x002b, 0x002c};
const std::uint8_t kEapolLlc[] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};

fuzz::Bytes command(std::uint16_t code, const fuzz::Bytes& body, std::uint16_t sequence) {
    fuzz::Bytes t;
    fuzz::put32(t, 0, wlan_fw::kTypeCommand);
    fuzz::put16(t, 4, code);
    fuzz::put16(t, 6, static_cast<std::uint16_t>(8 + body.size()));
    fuzz::put16(t, 8, sequence);
    fuzz::put16(t, 10, 0);
    t.insert(t.end(), body.begin(), body.end());
    return t;
}

// An ASSOCIATE body for the WPA2 network of the connect neighbourhood, with its RSN element.
fuzz::Bytes wpa2_association() {
    const std::string ssid = "TV-WPA2";
    fuzz::Bytes b(wlan_fw::neighbourhood::kWpa2.begin(), wlan_fw::neighbourhood::kWpa2.end());
    b.insert(b.end(), {0x11, 0x04, 10, 0, 100, 0, 0});
    auto tlv = [&](std::uint16_t type, const fuzz::Bytes& value) {
        const std::size_t at = b.size();
        fuzz::put16(b, at, type);
        fuzz::put16(b, at + 2, static_cast<std::uint16_t>(value.size()));
        b.insert(b.end(), value.begin(), value.end());
    };
    tlv(0x0000, fuzz::Bytes(ssid.begin(), ssid.end()));
    tlv(0x0003, {11});
    tlv(0x0004, fuzz::Bytes(6, 0));
    tlv(0x0001, {0x82, 0x84, 0x8B, 0x96});
    tlv(0x0030, {0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F,
                 0xAC, 0x02, 0x00, 0x00});
    tlv(0x0113, fuzz::Bytes(16, 0));
    return b;
}

}  // namespace

// Input: one byte choosing the command (ASSOCIATE, AD_HOC_START, AD_HOC_JOIN) and a u16 body length, the body;
// then EAPOL bytes the station sends once associated with the WPA2 network.
std::vector<fuzz::Bytes> fuzz::seeds() {
    fuzz::Bytes associate{0, 0, 0};
    const fuzz::Bytes body = wpa2_association();
    fuzz::put16(associate, 1, static_cast<std::uint16_t>(body.size()));
    associate.insert(associate.end(), body.begin(), body.end());
    fuzz::Bytes with_eapol = associate;
    with_eapol.insert(with_eapol.end(), {0x01, 0x03, 0x00, 0x5F, 0x02, 0x01, 0x0A, 0x00, 0x10});
    with_eapol.resize(with_eapol.size() + 95, 0);
    fuzz::Bytes start{1, 77, 0};
    start.resize(3 + 77, 0);
    start[3 + 32] = 2;
    return {associate, with_eapol, start};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::trap_stand_in_reports();
    fuzz::Input input(data, size);
    host::Machine machine;
    wlan_fw::FirmwareConfig config;
    config.neighbourhood = wlan_fw::connect_neighbourhood();
    FirmwareSim fw(std::move(config), [](std::uint8_t, std::vector<std::uint8_t>) {});
    std::uint16_t sequence = 0;
    fw.handle_host_command(command(0x00a9, {}, ++sequence));
    const std::uint16_t code = kCodes[input.u8() % 3];
    const std::size_t length = input.u16();
    fw.handle_host_command(command(code, input.take(length), ++sequence));
    machine.run_until_idle();
    // Whatever came of it, the station now sends the rest as an EAPOL frame to the WPA2 network.
    fw.handle_host_command(command(0x0012, wpa2_association(), ++sequence));
    fuzz::Bytes frame(32, 0);
    frame[0] = 0x08;
    frame[1] = 0x01;
    std::copy(wlan_fw::neighbourhood::kWpa2.begin(), wlan_fw::neighbourhood::kWpa2.end(), frame.begin() + 4);
    std::copy(fw.state().interfaces[0].mac.begin(), fw.state().interfaces[0].mac.end(), frame.begin() + 10);
    std::copy(std::begin(kEapolLlc), std::end(kEapolLlc), frame.begin() + 24);
    const fuzz::Bytes rest = input.rest();
    frame.insert(frame.end(), rest.begin(), rest.end());
    fuzz::Bytes transfer(wlan_fw::kTxPdSize, 0);
    fuzz::put16(transfer, 2, static_cast<std::uint16_t>(frame.size()));
    fuzz::put16(transfer, 4, wlan_fw::kTxPdSize);
    transfer[15] = 1;
    transfer.insert(transfer.end(), frame.begin(), frame.end());
    fw.handle_data_out(transfer);
    machine.run_until_idle();
    fuzz::note("protocol errors: %zu, air frames: %zu", fw.protocol_errors().size(), fw.air_log().size());
    return 0;
}
