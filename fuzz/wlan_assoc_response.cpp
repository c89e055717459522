// Fuzz target: the firmware's answer to an association: its fixed fields and elements from the access point, on a
// first association and a re-association, with the retry of a full access point, the saved response, the
// connection events and the completion of the request that asked for it (exactly once).
//
// Input: byte 0 flags (bit 0 connected before, bit 1 WPA2 on, bit 2 WMM wanted, bit 3 port control, bit 4 the
// network announces HT), byte 1 the firmware's result word, then the answer's body (capability, status, AID,
// elements).
#include <cstring>

#include "core/cora_internal.h"
#include "core/wlan_scan.h"
#include "core/wlan_shared.h"
#include "core/wlan_sta.h"
#include "core_fake_os.h"
#include "fuzz_support.h"

namespace {

using core_test::FakeFirmware;
using core_test::FakeOs;

fuzz::Bytes input(std::uint8_t flags, std::uint8_t result, const fuzz::Bytes& body) {
    fuzz::Bytes out = {flags, result};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void network(bss_descriptor& d, bool ht, const UCHAR* ht_element) {
    std::memset(&d, 0, sizeof d);
    const UCHAR bssid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(d.bssid, bssid, 6);
    d.ssid.ssid_len = 4;
    std::memcpy(d.ssid.ssid, "home", 4);
    d.bss_mode = 1;
    d.channel = 6;
    d.phy_param_set[0] = 3;
    d.phy_param_set[1] = 1;
    d.phy_param_set[2] = 6;
    d.beacon_period = 100;
    d.cap_info = 0x0431;
    const UCHAR rates[] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
    std::memcpy(d.supported_rates, rates, sizeof rates);
    d.bss_band = BAND_G;
    const UCHAR wmm[] = {0xDD, 0x18, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x80};
    std::memcpy(d.wmm_ie, wmm, sizeof wmm);
    if (ht) d.ht_cap.ptr = const_cast<UCHAR*>(ht_element);
}

}  // namespace

std::vector<fuzz::Bytes> fuzz::seeds() {
    const Bytes rates = {0x01, 4, 0x82, 0x84, 0x8B, 0x96};
    const Bytes wmm = {0xDD, 0x18, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x80, 0x00, 0x03, 0xA4, 0x00, 0x00,
                       0x27, 0xA4, 0x00, 0x00, 0x42, 0x43, 0x5E, 0x00, 0x62, 0x32, 0x2F, 0x00};
    Bytes ok = {0x31, 0x04, 0x00, 0x00, 0x01, 0xC0};
    ok.insert(ok.end(), rates.begin(), rates.end());
    ok.insert(ok.end(), wmm.begin(), wmm.end());
    Bytes long_body = ok;
    long_body.resize(700, 0xAB);
    return {input(0x06, 0, ok),        input(0x1D, 0, ok),
            input(0x00, 0, {0x31, 0x04, 17, 0x00, 0, 0}), input(0x01, 0, {0x31, 0x04, 12, 0x00, 0, 0}),
            input(0x00, 0, {0x31, 0x04, 0}), input(0x02, 1, ok),
            input(0x08, 0, long_body)};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::trap_stand_in_reports();
    fuzz::Input in(data, size);
    const std::uint8_t flags = in.u8();
    const std::uint8_t result = in.u8();
    const fuzz::Bytes body = in.take(CORA_CMD_BUF_SIZE - HOST_CMD_HEADER_SIZE);

    host::Machine machine;
    FakeOs os{machine};
    FakeFirmware firmware{machine, os};
    cora_registration reg = os.registration({core_test::row(CORA_BSS_TYPE_STA, 0)});
    reg.init_cmd_mode = 1;
    cora_adapter* adapter = nullptr;
    if (cora_register(&reg, &adapter) != CORA_STATUS_SUCCESS) return 0;
    os.adapter = adapter;
    cora_init_fw(adapter);
    cora_private* priv = adapter->priv[0];
    adapter->config_bands = BAND_B | BAND_G | BAND_GN;
    adapter->fw_capability = 0x0F00;
    wlan_set_regiontable(priv, 0x10, BAND_B | BAND_G);
    priv->role.bss_mode = 1;
    priv->role.wmm_required = (flags & 0x04) != 0 ? 1 : 0;
    priv->role.port_ctrl_mode = (flags & 0x08) != 0 ? 1 : 0;
    if ((flags & 0x02) != 0) {
        const UCHAR rsn[] = {0x30, 0x14, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4,
                             1, 0, 0x00, 0x0F, 0xAC, 2, 0, 0};
        wlan_set_wpa_ie_helper(priv, rsn, sizeof rsn);
    }
    static const UCHAR ht_element[2 + 26] = {45, 26, 0x6E, 0x10, 0x1B, 0xFF, 0xFF};
    bss_descriptor& entry = wlan_scan_table(adapter)[0];
    network(entry, (flags & 0x10) != 0, ht_element);
    adapter->num_in_scan_table = 1;
    if ((flags & 0x01) != 0) {
        // Connected to another network of the table, which a failed re-association keeps.
        bss_descriptor& current = wlan_scan_table(adapter)[1];
        network(current, false, nullptr);
        current.bssid[5] = 0x66;
        adapter->num_in_scan_table = 2;
        std::memcpy(priv->role.curr_bss_params.bssid, current.bssid, 6);
        priv->role.media_connected = 1;
    }

    firmware.script[HostCmd_CMD_802_11_ASSOCIATE].result = result;
    firmware.script[HostCmd_CMD_802_11_ASSOCIATE].fill = [&body](std::vector<UCHAR>& resp, const std::vector<UCHAR>&) {
        resp.resize(HOST_CMD_HEADER_SIZE);
        resp.insert(resp.end(), body.begin(), body.end());
        core_test::put16(resp, 2, static_cast<USHORT>(resp.size()));
    };
    std::vector<UCHAR> payload(8, 0);
    cora_ioctl_req request{};
    request.request_id = CORA_IOCTL_BSS;
    request.action = CORA_ACT_SET;
    request.payload = payload.data();
    request.payload_len = static_cast<ULONG>(payload.size());
    if (wlan_associate(priv, &request, &entry) == CORA_STATUS_SUCCESS) {
        os.kick();
        machine.advance(200 * host::kNsPerMs);
        std::size_t completions = 0;
        for (const core_test::Completion& c : os.completions) completions += c.request == &request ? 1 : 0;
        // The request of an association ends exactly once, whatever the access point answered.
        if (completions != 1) __builtin_trap();
        if (priv->role.assoc_rsp_size > CORA_ASSOC_RSP_BUF_SIZE) __builtin_trap();
    }
    fuzz::note("status word %lu, connected %u", static_cast<unsigned long>(request.status_word),
               priv->role.media_connected);

    adapter->num_in_scan_table = 0;
    cora_shutdown_fw(adapter);
    machine.advance(100 * host::kNsPerMs);
    os.adapter = nullptr;
    cora_unregister(adapter);
    machine.run_until_idle();
    return 0;
}
