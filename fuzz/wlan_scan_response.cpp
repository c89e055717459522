// Fuzz target: the BSS records and TLVs of a scan response and a Wi-Fi Direct peer-detect payload, parsed into
// descriptors whose bodies are stored in the beacon buffer as the scan table keeps them.
//   input: u16 size of the record area, the records, then the TLV area (the rest); the whole input is also parsed as
//   one peer-detect payload.
#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <memory>

#include "core/wlan_scan.h"
#include "fuzz_support.h"

namespace {

// Adds `count` ULONG arguments in 64 bits and writes `*sum` only when the total fits in 32 bits.
// For example, 0xFFFFFFFF + 1 gives 0x100000000, so it fails and leaves `*sum` unchanged. The
// variadic arguments must really be ULONGs, because `va_arg` reads them by that type.
cora_status ulong_add(ULONG* sum, ULONG count, ...) {
    va_list args;
    va_start(args, count);
    std::uint64_t total = 0;
    for (ULONG i = 0; i < count; ++i) total += va_arg(args, ULONG);
    va_end(args);
    if (total > 0xFFFFFFFFull) return CORA_STATUS_FAILURE;
    *sum = static_cast<ULONG>(total);
    return CORA_STATUS_SUCCESS;
}

// A core device record with only what the parsers and the beacon store reach: the memory slots, the overflow
// check, one interface, the scan table and the beacon buffer.
struct BareCore {
    // Each memory callback ignores its first argument and forwards to the C library. The adapter
    // points at the scan table and the private record owned by this struct, and the private points
    // back at the adapter, so both stay valid for the BareCore's lifetime.
    BareCore() {
        adapter = std::make_unique<cora_adapter>();
        adapter->callbacks.os_memset = [](void*, void* d, int b, ULONG n) { return std::memset(d, b, n); };
        adapter->callbacks.os_memcpy = [](void*, void* d, const void* s, ULONG n) { return std::memcpy(d, s, n); };
        adapter->callbacks.os_memmove = [](void*, void* d, const void* s, ULONG n) { return std::memmove(d, s, n); };
        adapter->callbacks.os_memcmp = [](void*, const void* a, const void* b, ULONG n) {
            return static_cast<LONG>(std::memcmp(a, b, n));
        };
        adapter->callbacks.os_ulong_add = ulong_add;
        table = std::make_unique<cora_bss_descriptor[]>(CORA_MAX_SCAN_TABLE);
        adapter->scan_table = table.get();
        // The beacon store starts empty: its end equals its start.
        adapter->bcn_buf_end = adapter->bcn_buf;
        priv = std::make_unique<cora_private>();
        priv->adapter = adapter.get();
        adapter->priv[0] = priv.get();
        adapter->interface_count = 1;
    }
    std::unique_ptr<cora_adapter> adapter;
    std::unique_ptr<cora_bss_descriptor[]> table;
    std::unique_ptr<cora_private> priv;
};

// Checks what the store promises: every body lies inside bcn_buf below its end, and every reference inside its body.
void check_table(const BareCore& core, ULONG count) {
    // The table is read through `wlan_scan_table`, the same view the merge loop writes through, so
    // each check sees the entries just stored.
    const bss_descriptor* entries = wlan_scan_table(core.adapter.get());
    const UCHAR* start = core.adapter->bcn_buf;
    const UCHAR* end = core.adapter->bcn_buf_end;
    // The store's end must lie between `bcn_buf` and `bcn_buf + CORA_BCN_BUF_SIZE`.
    if (end < start || end > start + CORA_BCN_BUF_SIZE) __builtin_trap();
    for (ULONG i = 0; i < count; ++i) {
        const bss_descriptor& d = entries[i];
        // Entries without a stored body have nothing to check.
        if (d.pbeacon_buf == nullptr) continue;
        if (d.pbeacon_buf < start || d.pbeacon_buf + d.beacon_buf_size > end ||
            d.beacon_buf_size > d.beacon_buf_size_max)
            __builtin_trap();
        const bss_ie_ref* refs[] = {&d.wpa_ie, &d.rsn_ie, &d.wapi_ie, &d.ht_cap, &d.ht_info, &d.bss_co_2040,
                                    &d.ext_cap, &d.overlap_bss_scan_param};
        for (const bss_ie_ref* ref : refs) {
            if (ref->ptr == nullptr) continue;
            // A reference must point exactly `offset` bytes into its body, and the element's two
            // header bytes must fit. With `offset` 10, a body of 12 passes and a body of 11 traps.
            if (ref->ptr != d.pbeacon_buf + ref->offset || ref->offset + 2u > d.beacon_buf_size) __builtin_trap();
        }
    }
}

// Lays out an input as the target reads it: the record area's length in two bytes, the
// concatenated records, then the TLV area.
fuzz::Bytes response(std::initializer_list<fuzz::Bytes> records, const fuzz::Bytes& tlvs) {
    fuzz::Bytes area;
    for (const fuzz::Bytes& r : records) area.insert(area.end(), r.begin(), r.end());
    fuzz::Bytes input(2 + area.size() + tlvs.size());
    fuzz::put16(input, 0, static_cast<std::uint16_t>(area.size()));
    std::copy(area.begin(), area.end(), input.begin() + 2);
    std::copy(tlvs.begin(), tlvs.end(), input.begin() + 2 + static_cast<std::ptrdiff_t>(area.size()));
    return input;
}

// The first two fixed bytes are overwritten with the record's length minus those two bytes. With
// no elements, the 21-byte record carries 19. `last` changes one fixed byte, so records built with
// the same `last` differ only in their elements.
fuzz::Bytes record(std::uint8_t last, const fuzz::Bytes& elements) {
    const fuzz::Bytes fixed = {0, 0, 0x02, 0x11, 0x22, 0x33, 0x44, last, 0x40, 1, 2, 3, 4, 5, 6, 7, 8, 100, 0, 0x11, 0x01};
    fuzz::Bytes r(fixed.size() + elements.size());
    std::copy(fixed.begin(), fixed.end(), r.begin());
    std::copy(elements.begin(), elements.end(), r.begin() + static_cast<std::ptrdiff_t>(fixed.size()));
    fuzz::put16(r, 0, static_cast<std::uint16_t>(r.size() - 2));
    return r;
}

}  // namespace

// The seeds are two two-record responses sharing TLVs, a bare record with no TLVs, and a
// peer-detect payload.
std::vector<fuzz::Bytes> fuzz::seeds() {
    const fuzz::Bytes tlvs = {0x13, 0x01, 16, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,
                              0x2A, 0x01, 4, 0, 0x40, 6, 0x81, 36};
    const fuzz::Bytes ssid = {0, 4, 'h', 'o', 'm', 'e'};
    const fuzz::Bytes rates = {1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 50, 4, 0x30, 0x48, 0x60, 0x6C};
    const fuzz::Bytes ds = {3, 1, 6};
    const fuzz::Bytes rsn = {48, 20, 1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, 2, 0, 0};
    const fuzz::Bytes ht = {45, 26, 0x6E, 0x10, 0x1B, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const fuzz::Bytes wmm = {221, 7, 0x00, 0x50, 0xF2, 0x02, 0x00, 0x01, 0x00};
    const fuzz::Bytes wps = {221, 9, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x10};
    const fuzz::Bytes p2p = {221, 9, 0x50, 0x6F, 0x9A, 0x09, 0x02, 0x02, 0x00, 0x25, 0x00};
    const fuzz::Bytes country = {7, 6, 'U', 'S', ' ', 1, 11, 20};
    fuzz::Bytes full;
    for (const fuzz::Bytes* part : {&ssid, &rates, &ds, &rsn, &ht, &wmm, &wps, &country}) {
        full.insert(full.end(), part->begin(), part->end());
    }
    fuzz::Bytes peer = {0x02, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0x02, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0x00, 6, 50, 5,
                        1, 2, 3, 4, 5, 6, 7, 8, 100, 0, 0x01, 0x00};
    peer.insert(peer.end(), p2p.begin(), p2p.end());
    return {response({record(1, full), record(2, ssid)}, tlvs), response({record(1, full), record(1, rates)}, tlvs),
            response({record(3, {})}, {}), peer};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    BareCore core;
    // Each area lives in its own block of its exact size, so that a read past it is caught.
    const std::size_t declared = size >= 2 ? static_cast<std::size_t>(data[0] | (data[1] << 8)) : 0;
    // The declared size is clamped to the bytes after the header. For example, a size of 10
    // declaring 50 gives 8 record bytes. An input shorter than two bytes gives 0, and its TLV
    // offset equals its size.
    const std::size_t records_size = declared <= size - (size >= 2 ? 2 : size) ? declared : (size >= 2 ? size - 2 : 0);
    const std::size_t tlv_offset = (size >= 2 ? 2 : size) + records_size;
    // The block is one byte larger than what is copied, so an empty area still gets its own
    // allocation; that spare byte is never written.
    std::unique_ptr<UCHAR[]> records(new UCHAR[records_size + 1]);
    if (records_size != 0) std::memcpy(records.get(), data + 2, records_size);
    const std::size_t tlv_size = size - tlv_offset;
    std::unique_ptr<UCHAR[]> tlvs(new UCHAR[tlv_size + 1]);
    if (tlv_size != 0) std::memcpy(tlvs.get(), data + tlv_offset, tlv_size);

    const UCHAR* tsf_tlv = nullptr;
    const UCHAR* band_tlv = nullptr;
    // Both lookups scan the same TLV area, once per type. Their results are then consulted by
    // record index for band and TSF.
    wlan_ret_802_11_scan_get_tlv_ptrs(core.adapter.get(), tlvs.get(), static_cast<ULONG>(tlv_size),
                                      TLV_TYPE_TSFTIMESTAMP, &tsf_tlv);
    wlan_ret_802_11_scan_get_tlv_ptrs(core.adapter.get(), tlvs.get(), static_cast<ULONG>(tlv_size),
                                      TLV_TYPE_CHANNELBANDLIST, &band_tlv);

    // The records, merged into the table by BSSID as the scan-response handler does.
    UCHAR* cursor = records.get();
    ULONG left = static_cast<ULONG>(records_size);
    ULONG count = 0;
    bss_descriptor* table = wlan_scan_table(core.adapter.get());
    // `index` advances even when a record fails to parse. The 4 × CORA_MAX_SCAN_TABLE bound
    // therefore ends the loop when failures leave `left` unchanged.
    for (ULONG index = 0; left != 0 && index < 4 * CORA_MAX_SCAN_TABLE; ++index) {
        auto desc = std::make_unique<bss_descriptor>();
        UCHAR band = 0;
        UCHAR channel = 0;
        const bool has_band = wlan_scan_tlv_chan_band(band_tlv, index, &band, &channel);
        // The band looked up for this record's index picks the subtype: 8 when bit 0x40 is set,
        // otherwise 5, including when no band is found.
        desc->frame_subtype = has_band && (band & 0x40) != 0 ? 8 : 5;
        if (wlan_interpret_bss_desc_with_ie(core.adapter.get(), desc.get(), &cursor, &left) != CORA_STATUS_SUCCESS)
            continue;
        std::uint64_t tsf = 0;
        if (wlan_scan_tlv_tsf(tsf_tlv, index, &tsf)) desc->network_tsf = tsf;
        // A new BSSID is appended at `count`. If the BSSID is already present, its last match is
        // replaced.
        ULONG slot = count;
        for (ULONG i = 0; i < count; ++i) {
            if (std::memcmp(table[i].bssid, desc->bssid, 6) == 0) slot = i;
        }
        // With the table full and no match, the last entry is overwritten. `slot` then differs
        // from `count`, so `count` stays at CORA_MAX_SCAN_TABLE.
        if (slot == CORA_MAX_SCAN_TABLE) slot = CORA_MAX_SCAN_TABLE - 1;
        // The WPS element kept by an entry is passed only when that entry is being replaced (`slot
        // < count`) and has a non-empty one. A new slot passes null.
        const UCHAR* extra = table[slot].wps_present != 0 && table[slot].beacon_wps_ie[0] != 0 && slot < count
                                 ? table[slot].beacon_wps_ie
                                 : nullptr;
        // The body is stored from `desc` first, and then the whole descriptor is copied into the
        // table. The checks below therefore see the references and body that the store set.
        wlan_ret_802_11_scan_store_beacon(core.priv.get(), slot, count, extra, desc.get());
        table[slot] = *desc;
        if (slot == count) ++count;
        check_table(core, count);
    }

    // The whole input as one peer-detect payload.
    std::unique_ptr<UCHAR[]> payload(new UCHAR[size + 1]);
    // The peer payload gets its own block, sized like the record area's block, with the same one
    // spare byte.
    if (size != 0) std::memcpy(payload.get(), data, size);
    auto peer = std::make_unique<bss_descriptor>();
    UCHAR* p = payload.get();
    // It is passed by pointer together with the cursor, as the length left to parse.
    ULONG peer_count = static_cast<ULONG>(size);
    fuzz::note("peer detect: %d",
               static_cast<int>(wlan_interpret_wfd_peer_desc_with_ie(core.adapter.get(), peer.get(), &p, &peer_count)));
    return 0;
}
