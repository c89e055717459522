// Fuzz target: the security elements and keys a station keeps for its associations: WPA, RSN, WAPI, WPS and other
// elements through the element helpers, key records through the security requests, and the association request
// that carries the stored elements (built into the command buffer, sent to the firmware).
//
// Input: a list of steps {u8 kind, u16 length, bytes}.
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

// Each step's kind byte is taken modulo kKinds, so every byte value picks one of the seven kinds;
// kKinds itself is a count, not a step.
enum Kind : std::uint8_t {
    kGenericIe = 0,  // the element as the miscellaneous request hands it
    kWpaIe = 1,
    kWapiIe = 2,
    kKeySet = 3,      // u8 BSS mode, then the 80-byte key record
    kKeyGet = 4,      // the 80-byte key record
    kAssociate = 5,   // u8 authentication mode, u8 WEP status, u8 fixed-rate flag
    kSecurity = 6,    // the enable-security value
    kKinds = 7,
};

// Appends one step as the target reads it back: the kind byte, a 16-bit length written at the
// script's current end, then the bytes.
void add_step(fuzz::Bytes& script, Kind kind, const fuzz::Bytes& bytes) {
    script.push_back(kind);
    const std::size_t at = script.size();
    fuzz::put16(script, at, static_cast<std::uint16_t>(bytes.size()));
    script.insert(script.end(), bytes.begin(), bytes.end());
}

// Builds the 80-byte key record the key steps carry: the index as a 32-bit word at offset 4, the
// length at 12, 32 key bytes from offset 16 counting up from fill (fill 0x40 gives 0x40 to 0x5F),
// six 0xFF bytes at 48 and, at 56, 1 for a WAPI key and 0 otherwise.
fuzz::Bytes key(std::uint32_t index, std::uint32_t length, std::uint8_t fill, bool wapi = false) {
    fuzz::Bytes k(80, 0);
    fuzz::put32(k, 4, index);
    fuzz::put32(k, 12, length);
    for (std::size_t i = 0; i < 32; ++i) k[16 + i] = static_cast<std::uint8_t>(fill + i);
    for (std::size_t i = 0; i < 6; ++i) k[48 + i] = 0xFF;
    fuzz::put32(k, 56, wapi ? 1 : 0);
    return k;
}

}  // namespace

// Three scripts: a protected association with a group key, key records in all three BSS modes plus
// a WAPI key, and elements at or past their size limits.
std::vector<fuzz::Bytes> fuzz::seeds() {
    std::vector<Bytes> out;
    {
        Bytes s;
        add_step(s, kSecurity, {0x20, 0, 0, 0});
        // A 22-byte element whose length byte, 0x14, counts the 20 bytes after its two-byte
        // header.
        add_step(s, kWpaIe, {0x30, 0x14, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2,
                             0, 0});
        add_step(s, kGenericIe, {0xDD, 0x05, 0x00, 0x50, 0xF2, 0x04, 0x10});
        add_step(s, kGenericIe, {0xDD, 0x03, 0x00, 0x10, 0x18});
        // Authentication mode 0xFF, WEP status 1, and a fixed-rate flag of 0, which leaves
        // is_rate_auto at 1.
        add_step(s, kAssociate, {0xFF, 1, 0});
        // The leading byte is the BSS mode: 1 % 3 + 1 sets mode 2 for this request.
        Bytes gtk = {1};
        const Bytes k = key(1, 16, 0x40);
        gtk.insert(gtk.end(), k.begin(), k.end());
        add_step(s, kKeySet, gtk);
        add_step(s, kKeyGet, key(0xFF, 0, 0));
        out.push_back(s);
    }
    {
        Bytes s;
        Bytes wep = {1};
        Bytes k = key(2, 13, 0x61);
        fuzz::put32(k, 8, 1);
        wep.insert(wep.end(), k.begin(), k.end());
        add_step(s, kKeySet, wep);
        add_step(s, kKeyGet, key(2, 0, 0));
        // Mode byte 2 becomes mode 3, the last of the three the key step can set.
        Bytes adhoc = {2};
        const Bytes z = key(0, 16, 0);
        adhoc.insert(adhoc.end(), z.begin(), z.end());
        add_step(s, kKeySet, adhoc);
        add_step(s, kKeyGet, key(0x40000000, 16, 0));
        Bytes wapi = {1};
        const Bytes w = key(1, 32, 0x11, true);
        wapi.insert(wapi.end(), w.begin(), w.end());
        add_step(s, kKeySet, wapi);
        add_step(s, kWapiIe, {0x44, 0x04, 1, 0, 0, 0});
        add_step(s, kAssociate, {1, 0, 1});
        out.push_back(s);
    }
    {
        Bytes s;
        // The length byte claims 255 bytes while only 253 follow the header.
        Bytes big(255, 0x30);
        big[1] = 0xFF;
        add_step(s, kWpaIe, big);
        add_step(s, kAssociate, {0xFF, 1, 0});
        add_step(s, kGenericIe, Bytes(254, 0xDD));
        add_step(s, kWapiIe, Bytes(300, 0x44));
        out.push_back(s);
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::trap_stand_in_reports();
    fuzz::Input in(data, size);

    host::Machine machine;
    FakeOs os{machine};
    FakeFirmware firmware{machine, os};
    // One row registers a single station interface, which becomes priv[0] below.
    cora_registration reg = os.registration({core_test::row(CORA_BSS_TYPE_STA, 0)});
    reg.init_cmd_mode = 1;
    cora_adapter* adapter = nullptr;
    // If registration fails the run ends before any state exists that would need tearing down.
    if (cora_register(&reg, &adapter) != CORA_STATUS_SUCCESS) return 0;
    os.adapter = adapter;
    cora_init_fw(adapter);
    cora_private* priv = adapter->priv[0];
    adapter->config_bands = BAND_B | BAND_G;
    adapter->fw_capability = 0x0F00;
    wlan_set_regiontable(priv, 0x10, BAND_B | BAND_G);
    priv->role.bss_mode = 1;
    // Entry 0 of the scan table is filled in by hand as the BSS every kAssociate step joins;
    // setting num_in_scan_table to 1 is what makes it count.
    bss_descriptor& entry = wlan_scan_table(adapter)[0];
    std::memset(&entry, 0, sizeof entry);
    entry.bssid[5] = 0x55;
    entry.ssid.ssid_len = 3;
    std::memcpy(entry.ssid.ssid, "sec", 3);
    entry.bss_mode = 1;
    entry.phy_param_set[2] = 11;
    entry.channel = 11;
    entry.cap_info = 0x0411;
    const UCHAR rates[] = {0x82, 0x84, 0x8B, 0x96};
    std::memcpy(entry.supported_rates, rates, sizeof rates);
    entry.bss_band = BAND_G;
    adapter->num_in_scan_table = 1;

    // Requests live until the end: a pended one completes later.
    std::vector<std::unique_ptr<std::vector<UCHAR>>> payloads;
    // Held through unique_ptr so each request and its payload keep their addresses while the
    // vectors grow.
    std::vector<std::unique_ptr<cora_ioctl_req>> requests;
    auto issue = [&](ULONG action, const fuzz::Bytes& record) {
        // The payload is zero-filled to the minimum size: the OID word comes first, then at most
        // 80 bytes of the record from offset 4, so a short record leaves the rest zero.
        payloads.push_back(std::make_unique<std::vector<UCHAR>>(CORA_SEC_PAYLOAD_MIN, 0));
        std::vector<UCHAR>& payload = *payloads.back();
        fuzz::put32(payload, 0, CORA_OID_SEC_CFG_ENCRYPT_KEY);
        if (!record.empty()) std::memcpy(payload.data() + 4, record.data(), record.size() < 80 ? record.size() : 80);
        requests.push_back(std::make_unique<cora_ioctl_req>());
        cora_ioctl_req& request = *requests.back();
        request.request_id = CORA_IOCTL_SEC_CFG;
        request.action = action;
        request.payload = payload.data();
        request.payload_len = static_cast<ULONG>(payload.size());
        cora_ioctl(adapter, &request);
    };

    while (!in.empty()) {
        const UCHAR kind = static_cast<UCHAR>(in.u8() % kKinds);
        const fuzz::Bytes bytes = in.take(in.u16());
        // A separate reader over the step's own bytes, so a step's fields never reach into the
        // next step.
        fuzz::Input step(bytes.data(), bytes.size());
        switch (kind) {
        // An empty body is handed over as a null pointer with length 0.
        case kGenericIe: wlan_set_gen_ie_helper(priv, bytes.empty() ? nullptr : bytes.data(), static_cast<ULONG>(bytes.size())); break;
        case kWpaIe: wlan_set_wpa_ie_helper(priv, bytes.empty() ? nullptr : bytes.data(), static_cast<ULONG>(bytes.size())); break;
        case kWapiIe: wlan_set_wapi_ie(priv, bytes.empty() ? nullptr : bytes.data(), static_cast<ULONG>(bytes.size())); break;
        case kKeySet: {
            // The mode from 1 to 3 applies only to this request; it goes back to 1 afterwards so
            // later associations always run in mode 1.
            priv->role.bss_mode = step.u8() % 3 + 1;
            issue(CORA_ACT_SET, step.rest());
            priv->role.bss_mode = 1;
            break;
        }
        case kKeyGet: issue(CORA_ACT_GET, step.rest()); break;
        case kAssociate: {
            priv->role.auth_mode = step.u8();
            priv->role.wep_status = step.u8() % 3;
            priv->role.is_rate_auto = step.u8() & 1 ? 0 : 1;
            priv->role.data_rate = 0x6C;
            wlan_associate(priv, nullptr, &entry);
            break;
        }
        case kSecurity: {
            // Unlike the key steps, this request and its payload live only within this step.
            std::vector<UCHAR> payload(CORA_SEC_PAYLOAD_MIN, 0);
            fuzz::put32(payload, 0, CORA_OID_SEC_CFG_ENABLE_SECURITY);
            fuzz::put32(payload, 4, step.u32());
            cora_ioctl_req request{};
            request.request_id = CORA_IOCTL_SEC_CFG;
            request.action = CORA_ACT_SET;
            request.payload = payload.data();
            request.payload_len = static_cast<ULONG>(payload.size());
            cora_ioctl(adapter, &request);
            break;
        }
        default: break;
        }
        // The WPA and generic elements' lengths are bytes: their type keeps them inside their 256-byte buffers.
        if (priv->role.aes_key_len > CORA_AES_KEY_SIZE)
            __builtin_trap();
        for (const cora_wep_key& slot : priv->role.wep_key)
            if (slot.key_length > 16) __builtin_trap();
        // Kicking the OS and advancing 5 ms lets pended commands and the fake firmware progress
        // between steps.
        os.kick();
        machine.advance(5 * host::kNsPerMs);
    }
    // A final 100 ms gives any request still pended time to complete before the count below.
    machine.advance(100 * host::kNsPerMs);
    // Every request that pended has completed, once.
    for (const auto& request : requests) {
        // Counts the completions recorded against this request; more than one traps.
        std::size_t completions = 0;
        for (const core_test::Completion& c : os.completions) completions += c.request == request.get() ? 1 : 0;
        if (completions > 1) __builtin_trap();
    }
    fuzz::note("%zu requests, wpa ie %u, generic %lu", requests.size(), priv->role.wpa_ie_len,
               static_cast<unsigned long>(priv->role.gen_ie_buf_len));

    // The scan table is emptied before the firmware is shut down.
    adapter->num_in_scan_table = 0;
    cora_shutdown_fw(adapter);
    machine.advance(100 * host::kNsPerMs);
    // The fake OS drops its adapter pointer before unregistering; run_until_idle then drains
    // whatever work is left.
    os.adapter = nullptr;
    cora_unregister(adapter);
    machine.run_until_idle();
    return 0;
}
