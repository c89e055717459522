// Fuzz target: received transfers of frames, block-ack requests, management frames and A-MSDUs reaching the core's
// station or micro-AP receive operation, with a reorder window in place, through the USB de-aggregation and the
// timers; on the micro-AP, subframes for its stations are bridged back onto the air.
#include <cstring>

#include "core/cora_internal.h"
#include "core/wlan_shared.h"
#include "core/wlan_uap.h"
#include "core_fake_os.h"
#include "fuzz_support.h"

namespace {

using core_test::FakeOs;

const UCHAR kOwn[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kBssid[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
const UCHAR kBridged[6] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};  // a station of the micro-AP's BSS
constexpr UCHAR kModeMicroAp = 8;
constexpr UCHAR kModeForward = 16;

// Script: frame type, mode bits (1 ad hoc, 2 no-drop, 4 table for TID 1 too, 8 a micro-AP, 16 its forwarding
// upload), window size, window start, last
// sequence, TID; then transfers, each a u16 length, that many bytes and a u8 of milliseconds to let pass after it.
struct Script {
    UCHAR frame_type;
    UCHAR mode;
    UCHAR win;
    USHORT start;
    USHORT last_seq;
    UCHAR tid;
};

fuzz::Bytes header(const Script& s) {
    fuzz::Bytes b{s.frame_type, s.mode, s.win};
    fuzz::put16(b, 3, s.start);
    fuzz::put16(b, 5, s.last_seq);
    b.push_back(s.tid);
    return b;
}

void add_transfer(fuzz::Bytes& script, const fuzz::Bytes& transfer, UCHAR wait_ms) {
    const std::size_t at = script.size();
    fuzz::put16(script, at, static_cast<std::uint16_t>(transfer.size()));
    script.insert(script.end(), transfer.begin(), transfer.end());
    script.push_back(wait_ms);
}

// Descriptor (18 bytes, frame at offset 18) and frame.
fuzz::Bytes rx_packet(USHORT type, USHORT seq, UCHAR tid, const fuzz::Bytes& frame) {
    fuzz::Bytes b(18, 0);
    fuzz::put16(b, 2, static_cast<std::uint16_t>(frame.size()));
    fuzz::put16(b, 4, 18);
    fuzz::put16(b, 6, type);
    fuzz::put16(b, 8, seq);
    b[10] = tid;
    b.insert(b.end(), frame.begin(), frame.end());
    return b;
}

fuzz::Bytes qos_frame(std::size_t body) {
    fuzz::Bytes f(26, 0);
    f[0] = 0x88;
    f[1] = 0x02;
    std::memcpy(&f[4], kOwn, 6);
    std::memcpy(&f[10], kBssid, 6);
    std::memcpy(&f[16], kBssid, 6);
    for (std::size_t i = 0; i < body; ++i) f.push_back(static_cast<UCHAR>(i));
    return f;
}

fuzz::Bytes amsdu_body(std::initializer_list<std::size_t> lengths) {
    fuzz::Bytes b;
    for (std::size_t len : lengths) {
        fuzz::Bytes s(14, 0x5A);
        s[12] = static_cast<UCHAR>(len >> 8);
        s[13] = static_cast<UCHAR>(len);
        for (std::size_t i = 0; i < len; ++i) s.push_back(static_cast<UCHAR>(i));
        while (s.size() % 4 != 0) s.push_back(0);
        b.insert(b.end(), s.begin(), s.end());
    }
    return b;
}

}  // namespace

std::vector<fuzz::Bytes> fuzz::seeds() {
    std::vector<Bytes> out;
    {
        Bytes s = header({2, 0, 16, 100, 0xFFFF, 0});
        for (USHORT seq : {102, 101, 100, 120, 4000}) add_transfer(s, rx_packet(0, seq, 0, qos_frame(40)), 1);
        add_transfer(s, rx_packet(0xE7, 130, 0, qos_frame(4)), 1);
        add_transfer(s, rx_packet(0, 140, 0, qos_frame(40)), 250);
        out.push_back(s);
    }
    {
        Bytes s = header({2, 4, 8, 4090, 4089, 1});
        Bytes amsdu = qos_frame(0);
        Bytes body = amsdu_body({100, 60, 2});
        amsdu.insert(amsdu.end(), body.begin(), body.end());
        add_transfer(s, rx_packet(0xE6, 4091, 1, amsdu), 1);
        for (USHORT seq : {4095, 3, 4090}) add_transfer(s, rx_packet(0, seq, 1, qos_frame(10)), 1);
        out.push_back(s);
    }
    {
        Bytes s = header({0, 1, 4, 10, 0xFFFF, 0});
        add_transfer(s, rx_packet(0xE6, 0, 0, amsdu_body({20, 30})), 1);
        Bytes mgmt(2 + 24 + 10, 0);
        fuzz::put16(mgmt, 0, 4);
        mgmt[2] = 0x40;
        std::memcpy(&mgmt[2 + 16], kBssid, 6);
        add_transfer(s, rx_packet(0xE5, 0, 0, mgmt), 1);
        add_transfer(s, rx_packet(0xEF, 0, 0, Bytes{2, 0, 0, 0, 'x'}), 1);
        out.push_back(s);
    }
    {
        // A micro-AP: an A-MSDU whose subframes go to one of its stations (bridged), data from a station through
        // the reorder window, a block-ack request, a frame too short for its source address.
        Bytes s = header({0, kModeMicroAp, 8, 50, 49, 0});
        add_transfer(s, rx_packet(0xE6, 0, 0, amsdu_body({64, 1500, 2})), 1);
        for (USHORT seq : {51, 50}) add_transfer(s, rx_packet(0, seq, 0, qos_frame(30)), 1);
        add_transfer(s, rx_packet(0xE7, 60, 0, qos_frame(4)), 1);
        add_transfer(s, rx_packet(0, 61, 0, Bytes(11, 1)), 1);
        out.push_back(s);
        Bytes forward = header({0, kModeMicroAp | kModeForward, 4, 0, 0xFFFF, 3});
        add_transfer(forward, rx_packet(0, 0, 9, qos_frame(20)), 1);
        out.push_back(forward);
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::trap_stand_in_reports();
    fuzz::Input in(data, size);
    Script s{};
    s.frame_type = static_cast<UCHAR>(in.u8() % 3);
    s.mode = in.u8();
    s.win = in.u8();
    s.start = in.u16();
    s.last_seq = in.u16();
    s.tid = static_cast<UCHAR>(in.u8() % CORA_MAX_TID);

    host::Machine machine;
    FakeOs os{machine};
    const bool micro_ap = (s.mode & kModeMicroAp) != 0;
    cora_registration reg =
        os.registration({core_test::row(micro_ap ? CORA_BSS_TYPE_UAP : CORA_BSS_TYPE_STA, 0, s.frame_type)});
    reg.init_cmd_mode = 1;
    cora_adapter* adapter = nullptr;
    if (cora_register(&reg, &adapter) != CORA_STATUS_SUCCESS) return 0;
    os.adapter = adapter;
    cora_init_fw(adapter);
    cora_private* priv = adapter->priv[0];
    std::memcpy(priv->curr_addr, kOwn, 6);
    std::memcpy(priv->role.curr_bss_params.bssid, kBssid, 6);
    adapter->config_bands = BAND_B | BAND_G | BAND_GN;
    priv->role.curr_bss_params.has_ht_cap = 1;
    priv->role.media_connected = 1;
    priv->role.bss_mode = (s.mode & 1) != 0 ? 2 : 1;
    priv->rx_ba.rx_seq[s.tid] = s.last_seq;
    if (micro_ap) {
        priv->role.ap_11n_enabled = 1;
        priv->role.pkt_fwd = (s.mode & kModeForward) != 0 ? 1 : 0;
        wlan_add_station_entry(priv, kBssid);
        wlan_add_station_entry(priv, kBridged);
    }
    wlan_11n_create_rxreorder_tbl(priv, kBssid, s.tid, s.win, s.start);
    if ((s.mode & 4) != 0) wlan_11n_create_rxreorder_tbl(priv, kBssid, (s.tid + 1) % CORA_MAX_TID, s.win, s.start);
    if ((s.mode & 2) != 0) wlan_set_no_drop_all_bss(adapter, 1);

    while (!in.empty()) {
        const std::size_t length = in.u16();
        fuzz::Bytes transfer = in.take(length);
        const UCHAR wait_ms = in.u8();
        if (transfer.empty()) continue;
        os.deliver(transfer, CORA_USB_EP_DATA);
        machine.advance((1 + static_cast<std::uint64_t>(wait_ms) * 20) * host::kNsPerMs);
    }
    fuzz::note("%zu frames up, %zu returned", os.received_packets.size(), os.returned.size());

    cora_shutdown_fw(adapter);
    machine.advance(100 * host::kNsPerMs);
    os.adapter = nullptr;
    cora_unregister(adapter);
    machine.run_until_idle();
    return 0;
}
