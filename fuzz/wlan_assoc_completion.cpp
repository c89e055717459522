// Fuzz target: the association completion the driver indicates from the frames it kept for an attempt: the
// association request, the response (HT capabilities, the timeout interval of a temporary refusal) and the beacon
// (ERP), with the network's stored security element, then the PMKID candidate record.
//
// Input: byte 0 flags (bit 0 the peer protects management frames, bit 1 band G else A, bits 2-3 authentication:
// open, WPA-PSK, RSNA-PSK), byte 1 the status (0 success, else a refusal), then {u16 length, bytes} for the request,
// the response, the beacon message and the stored element, the rest the PMKID candidate record.
#include <algorithm>

#include "frame/pavo_adapter.h"
#include "roles/pavo_connect.h"
#include "wlan_rig.h"

namespace {

using fuzz::Bytes;

constexpr ULONG kAuth[4] = {1, 3, 6, 1};  // open, WPA-PSK, RSNA-PSK
constexpr std::size_t kBeaconMessageHeader = 30;

Bytes chunk(const Bytes& bytes) {
    Bytes out;
    fuzz::put16(out, 0, static_cast<std::uint16_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

Bytes input(std::uint8_t flags, std::uint8_t status, const Bytes& request, const Bytes& response,
            const Bytes& beacon_elements, const Bytes& stored, const Bytes& candidates) {
    Bytes out = {flags, status};
    for (const Bytes* part : {&request, &response}) {
        const Bytes c = chunk(*part);
        out.insert(out.end(), c.begin(), c.end());
    }
    Bytes beacon(kBeaconMessageHeader + 12, std::uint8_t{0});  // message header, then timestamp, interval, capability
    beacon.insert(beacon.end(), beacon_elements.begin(), beacon_elements.end());
    for (const Bytes* part : {static_cast<const Bytes*>(&beacon), &stored}) {
        const Bytes c = chunk(*part);
        out.insert(out.end(), c.begin(), c.end());
    }
    out.insert(out.end(), candidates.begin(), candidates.end());
    return out;
}

}  // namespace

std::vector<fuzz::Bytes> fuzz::seeds() {
    const Bytes request = {0x31, 0x04, 0x0a, 0x00, 0x00, 0x04, 'h', 'o', 'm', 'e', 0x01, 0x02, 0x82, 0x84};
    const Bytes ht = {0x2d, 0x1a, 0x6e, 0x10, 0x1b, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    Bytes ok_response = {0x31, 0x04, 0x00, 0x00, 0x01, 0xc0, 0x01, 0x02, 0x82, 0x84};
    ok_response.insert(ok_response.end(), ht.begin(), ht.end());
    // Refused for now, come back after 0x400 time units: the timeout interval element.
    const Bytes comeback = {0x31, 0x04, 0x1e, 0x00, 0x00, 0x00, 0x38, 0x05, 0x03, 0x00, 0x04, 0x00, 0x00};
    const Bytes short_timeout = {0x31, 0x04, 0x1e, 0x00, 0x00, 0x00, 0x38, 0x03, 0x03, 0x00, 0x04};
    const Bytes erp = {0x00, 0x04, 'h', 'o', 'm', 'e', 0x2a, 0x01, 0x00};
    const Bytes rsn = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0f, 0xac, 0x02, 0x01, 0x00, 0x00, 0x0f,
                       0xac, 0x04, 0x01, 0x00, 0x00, 0x0f, 0xac, 0x02, 0x8c, 0x00};
    const Bytes runs_past = {0x00, 0x04, 'h', 'o', 0x2a, 0xff};
    const Bytes candidates = {0x02, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0x00,
                              0x01, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff};
    return {
        input(0x02, 0, request, ok_response, erp, {}, {}),
        input(0x08 | 0x02, 0, request, ok_response, erp, rsn, candidates),
        input(0x09, 1, request, comeback, erp, rsn, {}),
        input(0x09, 1, request, short_timeout, runs_past, rsn, {}),
        input(0x04, 0, request, {0x31}, runs_past, {0xdd, 0x02, 0x00}, {0x09, 0x00, 0x00, 0x00}),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::WlanRig rig;
    host::Adapter& adapter = rig.plug();
    if (adapter.initialize() != NDIS_STATUS_SUCCESS) return 0;
    adapter.restart();
    rig.settle();
    pavo_adapter* ppavo = pavo_global_adapter;
    pavo_connection_context* precord = nullptr;
    if (ppavo == nullptr || pavo_connect_get_context(ppavo, 0, &precord) != CORA_STATUS_SUCCESS) return 0;

    fuzz::Input in(data, size);
    const std::uint8_t flags = in.u8();
    const ULONG status = in.u8() == 0 ? 0 : 0xC0000001;
    const Bytes request = in.take(in.u16());
    const Bytes response = in.take(in.u16());
    const Bytes beacon = in.take(in.u16());
    const Bytes stored = in.take(in.u16());
    const Bytes candidates = in.rest();

    precord->peer_mfp_capable = flags & 1;
    precord->bss_info.bss_band = (flags & 2) != 0 ? 0x02 : 0x04;
    precord->auth_algo = kAuth[(flags >> 2) & 3];
    UCHAR* element = precord->auth_algo == 3 ? precord->wpa_ie : precord->rsn_ie;
    std::fill_n(element, sizeof precord->rsn_ie, UCHAR{0});
    std::copy_n(stored.begin(), std::min(stored.size(), sizeof precord->rsn_ie), element);
    if (!request.empty()) pavo_connect_save_assoc_request(precord, request.data(), static_cast<ULONG>(request.size()));
    if (!response.empty())
        pavo_connect_save_assoc_response(ppavo, 0, precord, response.data(), static_cast<ULONG>(response.size()));
    if (!beacon.empty()) pavo_connect_save_beacon(precord, beacon.data(), static_cast<ULONG>(beacon.size()));
    pavo_ndis_indicate_assoc_complete(ppavo, 0, &precord->ssid_bssid, status, precord);

    std::copy_n(candidates.begin(), std::min(candidates.size(), sizeof ppavo->last_pmkid_candidates),
                ppavo->last_pmkid_candidates);
    pavo_ndis_indicate_pmkid_candidates(ppavo);
    fuzz::note("%zu indications", adapter.status_indications().size());
    return 0;
}
