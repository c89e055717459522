// A started core with one interface whose receive upcall records what reaches the OS side, and byte builders for
// receive descriptors, 802.11 frames and A-MSDU subframes.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "core/cora_internal.h"
#include "core/wlan_shared.h"
#include "core/wlan_sta.h"
#include "core_fake_os.h"

namespace core_test {

using Bytes = std::vector<UCHAR>;
using Mac = std::array<UCHAR, 6>;

inline const Mac kOwn = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
inline const Mac kPeer = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
inline const Mac kBssid = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
inline const Mac kOther = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};

// A receive descriptor: the 18 bytes the core reads.
struct RxPd {
    UCHAR bss_type = 0;
    UCHAR bss_num = 0;
    USHORT length = 0;
    USHORT offset = 18;
    USHORT type = 0;
    USHORT seq = 0;
    UCHAR prio = 0;
    UCHAR rate = 0;
    UCHAR snr = 0;
    UCHAR nf = 0;
    UCHAR ht = 0;
    UCHAR flags = 0;
};

// Descriptor, padding up to its offset, then the frame; length from the frame unless given.
inline Bytes packet(RxPd pd, const Bytes& frame, bool keep_length = false) {
    if (!keep_length) pd.length = static_cast<USHORT>(frame.size());
    Bytes out(pd.offset > 18 ? pd.offset : 18, 0);
    out[0] = pd.bss_type;
    out[1] = pd.bss_num;
    put16(out, 2, pd.length);
    put16(out, 4, pd.offset);
    put16(out, 6, pd.type);
    put16(out, 8, pd.seq);
    out[10] = pd.prio;
    out[11] = pd.rate;
    out[12] = pd.snr;
    out[13] = pd.nf;
    out[14] = pd.ht;
    out[16] = pd.flags;
    if (out.size() < pd.offset + frame.size()) out.resize(pd.offset + frame.size(), 0);
    std::copy(frame.begin(), frame.end(), out.begin() + pd.offset);
    return out;
}

inline void put_mac(Bytes& b, size_t at, const Mac& m) { std::copy(m.begin(), m.end(), b.begin() + at); }

// A QoS data frame (subtype 8) with the given DS bits and addresses, then the body.
inline Bytes dot11_frame(UCHAR ds_bits, const Mac& a1, const Mac& a2, const Mac& a3, const Bytes& body,
                         UCHAR fc0 = 0x88) {
    const size_t header = ((ds_bits & 3) == 3 ? 30 : 24) + ((fc0 >> 4) == 8 ? 2 : 0);
    Bytes f(header, 0);
    f[0] = fc0;
    f[1] = ds_bits;
    put_mac(f, 4, a1);
    put_mac(f, 10, a2);
    put_mac(f, 16, a3);
    if ((ds_bits & 3) == 3) put_mac(f, 24, kOther);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// An A-MSDU subframe: DA, SA, big-endian length, data, padding to a multiple of 4 unless last.
inline Bytes subframe(const Mac& da, const Mac& sa, const Bytes& data, bool pad = true) {
    Bytes s(14, 0);
    put_mac(s, 0, da);
    put_mac(s, 6, sa);
    s[12] = static_cast<UCHAR>(data.size() >> 8);
    s[13] = static_cast<UCHAR>(data.size());
    s.insert(s.end(), data.begin(), data.end());
    while (pad && s.size() % 4 != 0) s.push_back(0);
    return s;
}

inline Bytes filled(size_t n, UCHAR first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<UCHAR>(first + i);
    return b;
}

// What reached the OS side's receive upcall.
struct Up {
    Bytes bytes;
    ULONG flags;
    UCHAR rate;
    LONG signal;
    ULONG freq;
    USHORT seq;  // from the descriptor still in front of the frame (rx_word), when there is one
    cora_buffer* buffer;
};

class RxCore : public CoreFixture {
protected:
    void start(ULONG frame_type = 2, ULONG bss_type = CORA_BSS_TYPE_STA) {
        register_core({row(bss_type, 0, frame_type)}, [](cora_registration& reg) { reg.init_cmd_mode = 1; });
        ASSERT_EQ(cora_init_fw(adapter), CORA_STATUS_SUCCESS);
        current_ = this;
        adapter->callbacks.os_recv_packet = [](void*, cora_buffer* b) {
            RxCore& self = *current_;
            Up up{Bytes(b->data + b->data_offset, b->data + b->data_offset + b->data_len), b->flags, b->rx_rate,
                  b->signal, b->rx_freq, 0, b};
            if (b->rx_word + 10 <= b->data_offset) up.seq = get16(Bytes(b->data + b->rx_word, b->data + b->rx_word + 10), 8);
            self.up.push_back(up);
            self.events_before_up.push_back(self.os.events.size());
            if (self.keep_next > 0) {
                --self.keep_next;
                self.kept.push_back(b);
                return CORA_STATUS_PENDING;
            }
            return self.upcall_answer;
        };
        adapter->callbacks.os_recv_complete = [](void* h, cora_buffer* b, ULONG port, cora_status s) {
            FakeOs::os(h).returned.push_back({b, port, s});
            current_->returned_errors.push_back(b->error_word);
            FakeOs::free_os_buffer(b);
            return CORA_STATUS_SUCCESS;
        };
        priv = adapter->priv[0];
        for (size_t i = 0; i < 6; ++i) priv->curr_addr[i] = kOwn[i];
        for (size_t i = 0; i < 6; ++i) priv->role.curr_bss_params.bssid[i] = kBssid[i];
        priv->role.curr_bss_params.freq = 2437;
    }
    void TearDown() override {
        for (cora_buffer* b : kept) cora_recv_packet_complete(adapter, b, CORA_STATUS_SUCCESS);
        kept.clear();
        CoreFixture::TearDown();
        current_ = nullptr;
    }

    // 11n in use on a connected infrastructure station with an HT BSS.
    void ht_station() {
        adapter->config_bands = BAND_B | BAND_G | BAND_GN;
        priv->role.curr_bss_params.has_ht_cap = 1;
        priv->role.media_connected = 1;
    }

    cora_buffer* buffer_of(const Bytes& bytes) {
        cora_buffer* b = os.transfer(bytes);
        b->bss_index = 0;
        b->buffer_type = CORA_BUF_TYPE_DATA;
        return b;
    }
    // One packet through the station's receive operation.
    cora_status receive(const Bytes& bytes) { return wlan_ops_sta_process_rx_packet(adapter, buffer_of(bytes)); }

    // Sequence numbers that reached the OS side, in order.
    std::vector<USHORT> seqs() const {
        std::vector<USHORT> out;
        for (const Up& u : up) out.push_back(u.seq);
        return out;
    }
    size_t returned_with(cora_status s) const {
        size_t n = 0;
        for (const Returned& r : os.returned) n += r.status == s ? 1 : 0;
        return n;
    }

    cora_private* priv = nullptr;
    std::vector<Up> up;
    std::vector<size_t> events_before_up;
    std::vector<ULONG> returned_errors;  // error word of each buffer given back, as it went
    cora_status upcall_answer = CORA_STATUS_SUCCESS;
    ULONG keep_next = 0;
    std::vector<cora_buffer*> kept;

private:
    static inline RxCore* current_ = nullptr;
};

}  // namespace core_test
