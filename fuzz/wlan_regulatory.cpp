// Fuzz target: the 802.11d, 802.11h, 802.11n and measurement code on bytes from the air and the firmware: country
// elements learnt from a scan, spectrum-management elements kept and sent back in join TLVs, and the answers to the
// beamforming, domain-information and measurement-report commands and the channel switch event.
//
// Input: a list of steps {u8 kind, u16 length, bytes}; the bytes are the element, response body or event.
#include <cstring>

#include "core/cora_internal.h"
#include "core/cora_ioctl.h"
#include "core/wlan_scan.h"
#include "core/wlan_shared.h"
#include "core_fake_os.h"
#include "fuzz_support.h"

namespace {

using core_test::FakeOs;

enum Kind : std::uint8_t {
    kScanEntry = 0,   // channel, band, then the country element as heard
    kBssElement = 1,  // room for the join TLVs, then an 802.11h element
    kTxBfAnswer = 2,  // beamforming action, then the answer's body from its byte 10
    kDomainAnswer = 3,
    kReportAnswer = 4,
    kChannelSwitch = 5,  // the event from its code on
    kKinds = 6,
};

void add_step(fuzz::Bytes& script, Kind kind, const fuzz::Bytes& bytes) {
    script.push_back(kind);
    const std::size_t at = script.size();
    fuzz::put16(script, at, static_cast<std::uint16_t>(bytes.size()));
    script.insert(script.end(), bytes.begin(), bytes.end());
}

// A response exactly as long as its size field says, in a buffer of that size.
fuzz::Bytes response(USHORT code, const fuzz::Bytes& body) {
    fuzz::Bytes r(8, 0);
    fuzz::put16(r, 0, static_cast<std::uint16_t>(code | 0x8000));
    r.insert(r.end(), body.begin(), body.end());
    fuzz::put16(r, 2, static_cast<std::uint16_t>(r.size()));
    return r;
}

}  // namespace

std::vector<fuzz::Bytes> fuzz::seeds() {
    std::vector<Bytes> out;
    {
        Bytes s;
        add_step(s, kScanEntry, {6, 2, 7, 9, 'U', 'S', ' ', 1, 13, 30, 14, 1, 20});
        add_step(s, kScanEntry, {36, 4, 7, 6, 'U', 'S', ' ', 36, 8, 23});
        add_step(s, kBssElement, {96, 41, 9, 1, 2, 3, 4, 5, 6, 50, 36, 0x01});
        add_step(s, kBssElement, {96, 40, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        add_step(s, kBssElement, {30, 32, 1, 3});
        out.push_back(s);
    }
    {
        Bytes s;
        Bytes peers = {3, 0, 0, 0, 0, 4};  // action 3, second word, 4 peers
        for (int i = 0; i < 4 * 11; ++i) peers.push_back(static_cast<UCHAR>(i));
        add_step(s, kTxBfAnswer, peers);
        add_step(s, kTxBfAnswer, {4, 0, 0, 0, 0, 200, 1, 2, 3, 4, 5, 6, 7});
        add_step(s, kDomainAnswer, {1, 0, 7, 0, 9, 0, 'U', 'S', ' ', 1, 11, 20, 36, 1, 17});
        add_step(s, kReportAnswer, Bytes(31, 1));
        add_step(s, kChannelSwitch, {0x50, 0, 0, 0, 0, 0, 40, 5});
        out.push_back(s);
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::trap_stand_in_reports();
    fuzz::Input in(data, size);

    host::Machine machine;
    FakeOs os{machine};
    cora_registration reg = os.registration({core_test::row(CORA_BSS_TYPE_STA, 0)});
    reg.init_cmd_mode = 1;
    cora_adapter* adapter = nullptr;
    if (cora_register(&reg, &adapter) != CORA_STATUS_SUCCESS) return 0;
    os.adapter = adapter;
    cora_init_fw(adapter);
    cora_private* priv = adapter->priv[0];
    wlan_set_regiontable(priv, 0x10, BAND_B | BAND_G | BAND_A);
    adapter->region_code = 0x10;
    adapter->state_11d = 1;
    adapter->hw_ht_capability = 0xFFFFFFFF;
    priv->role.media_connected = 1;
    priv->role.bss_mode = 2;
    priv->role.curr_bss_params.beacon_period = 100;
    bss_11h_info info{};
    ULONG entries = 0;

    while (!in.empty()) {
        const UCHAR kind = static_cast<UCHAR>(in.u8() % kKinds);
        const fuzz::Bytes bytes = in.take(in.u16());
        fuzz::Input step(bytes.data(), bytes.size());
        switch (kind) {
        case kScanEntry: {
            if (entries >= CORA_MAX_SCAN_TABLE) break;
            bss_descriptor& d = wlan_scan_table(adapter)[entries];
            std::memset(&d, 0, sizeof d);
            d.channel = step.u8();
            d.bss_band = step.u8();
            // The descriptor keeps at most 254 bytes of the element, its length byte as heard.
            const fuzz::Bytes element = step.take(BSS_COUNTRY_INFO_SIZE);
            if (!element.empty()) std::memcpy(d.country_info, element.data(), element.size());
            adapter->num_in_scan_table = ++entries;
            parsed_region_chan_11d parsed{};
            wlan_11d_parse_domain_info(adapter, d.country_info, static_cast<UCHAR>(d.bss_band), &parsed);
            wlan_11d_prepare_dnld_domain_info_cmd(priv);
            break;
        }
        case kBssElement: {
            const ULONG room = step.u8();
            fuzz::Bytes element = step.rest();
            if (element.size() < 2) break;
            element.resize(2 + static_cast<std::size_t>(element[1]), 0);  // an element as the parser hands it
            wlan_11h_process_bss_elem(adapter, &info, element.data());
            fuzz::Bytes out(room);
            UCHAR* pos = out.data();
            USHORT cap = 0x0002;
            priv->role.media_connected = 0;
            wlan_11h_process_join(priv, &pos, room, &cap, 4, 36, &info);
            priv->role.media_connected = 1;
            break;
        }
        case kTxBfAnswer: {
            fuzz::Bytes body = step.rest();
            fuzz::Bytes payload(132, 0);
            fuzz::put32(payload, 0, CORA_OID_11N_TX_BF_CFG);
            cora_ioctl_req request{};
            request.request_id = 0xC0000;
            request.payload = payload.data();
            request.payload_len = static_cast<ULONG>(payload.size());
            fuzz::Bytes resp = response(HostCmd_CMD_TX_BF_CFG, body);
            wlan_ret_tx_bf_cfg(priv, resp.data(), &request);
            break;
        }
        case kDomainAnswer: {
            fuzz::Bytes resp = response(HostCmd_CMD_802_11D_DOMAIN_INFO, step.rest());
            wlan_ret_802_11d_domain_info(priv, resp.data());
            break;
        }
        case kReportAnswer: {
            adapter->meas_pending_token = bytes.size() > 6 ? bytes[6] : 1;
            fuzz::Bytes resp = response(HostCmd_CMD_MEAS_GET_REPORT, step.rest());
            wlan_meas_cmdresp_process(priv, resp.data());
            break;
        }
        case kChannelSwitch: {
            const fuzz::Bytes event = step.take(CORA_EVENT_BODY_AREA);
            cora_buffer* buffer = os.new_os_buffer(static_cast<ULONG>(event.size()));
            if (buffer == nullptr) break;
            std::memset(adapter->current_event_body, 0, sizeof adapter->current_event_body);
            if (event.size() > 4) std::memcpy(adapter->current_event_body, event.data() + 4, event.size() - 4);
            adapter->current_event_buf = buffer;
            wlan_11h_handle_event_chanswann(priv);
            adapter->current_event_buf = nullptr;
            FakeOs::free_os_buffer(buffer);
            break;
        }
        default: break;
        }
        os.kick();
        machine.advance(5 * host::kNsPerMs);
    }
    fuzz::note("%lu entries, %u learnt channels", static_cast<unsigned long>(entries),
               adapter->parsed_region_chan.no_of_chan);

    adapter->num_in_scan_table = 0;
    cora_shutdown_fw(adapter);
    machine.advance(100 * host::kNsPerMs);
    os.adapter = nullptr;
    cora_unregister(adapter);
    machine.run_until_idle();
    return 0;
}
