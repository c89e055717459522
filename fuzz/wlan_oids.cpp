// Fuzz target: the InformationBuffer of the wireless driver's OID requests as its query, set and method handlers
// parse it, through the miniport's OID entry on a started adapter running its firmware.
//
// Input: requests until the input ends: kind (0 query, 1 set, 2 method, 3 direct query), an OID choice (u8: an
// index into the driver's dispatch table, or one OID nobody answers), the buffer length (u16), the method's output
// length (u16), then the set or method input of that length (shorter when the input ends).
#include <algorithm>

#include "control/pavo_oid.h"
#include "platform/dot11.h"
#include "platform/ndis_oid.h"
#include "oid_input.h"
#include "wlan_rig.h"

namespace {

constexpr NDIS_OID kUnknownOid = 0x00FFFF01;
constexpr std::size_t kOidChoices = PAVO_OID_TABLE_ROWS + 1;

NDIS_OID oid_of(std::uint8_t choice) {
    const std::size_t index = choice % kOidChoices;
    return index < PAVO_OID_TABLE_ROWS ? pavo_oid_dispatch_table[index].oid : kUnknownOid;
}

std::uint8_t choice_of(NDIS_OID oid) {
    for (std::size_t i = 0; i < PAVO_OID_TABLE_ROWS; ++i)
        if (pavo_oid_dispatch_table[i].oid == oid) return static_cast<std::uint8_t>(i);
    return static_cast<std::uint8_t>(PAVO_OID_TABLE_ROWS);
}

void request(fuzz::Bytes& seed, std::uint8_t kind, NDIS_OID oid, const fuzz::Bytes& data, std::uint16_t length = 0,
             std::uint16_t output = 0) {
    fuzz::write_oid_request(seed, kind, choice_of(oid), data, length, output);
}

fuzz::Bytes u32(std::uint32_t value) {
    fuzz::Bytes b;
    fuzz::put32(b, 0, value);
    return b;
}

// An NDIS object header (type, revision, size) followed by zeros up to size.
fuzz::Bytes object(std::uint8_t type, std::uint8_t revision, std::uint16_t size) {
    fuzz::Bytes b(size, 0);
    b[0] = type, b[1] = revision;
    fuzz::put16(b, 2, size);
    return b;
}

}  // namespace

std::vector<fuzz::Bytes> fuzz::seeds() {
    std::vector<fuzz::Bytes> seeds;
    fuzz::Bytes general;
    request(general, 0, OID_GEN_SUPPORTED_LIST, {}, 700);
    request(general, 1, OID_GEN_CURRENT_PACKET_FILTER, u32(0x0B));
    request(general, 1, OID_802_3_MULTICAST_LIST, {1, 0, 0x5E, 0, 0, 1, 1, 0, 0x5E, 0, 0, 2});
    request(general, 0, OID_GEN_STATISTICS, {}, 152);
    request(general, 1, OID_GEN_CURRENT_LOOKAHEAD, u32(256));
    request(general, 3, OID_GEN_VENDOR_DESCRIPTION, {}, 64);
    seeds.push_back(general);

    fuzz::Bytes station;
    // DOT11_SSID_LIST (object 0x80, revision 1): one entry of one element, "home".
    fuzz::Bytes ssids = object(0x80, 1, 12);
    fuzz::put32(ssids, 4, 1);
    fuzz::put32(ssids, 8, 1);
    ssids.resize(12 + 36, 0);
    fuzz::put32(ssids, 12, 4);
    ssids[16] = 'h', ssids[17] = 'o', ssids[18] = 'm', ssids[19] = 'e';
    request(station, 1, OID_DOT11_DESIRED_SSID_LIST, ssids);
    request(station, 1, OID_DOT11_DESIRED_BSS_TYPE, u32(1));
    fuzz::Bytes algorithms = object(0x80, 1, 12);
    fuzz::put32(algorithms, 4, 1);
    fuzz::put32(algorithms, 8, 1);
    algorithms.resize(16, 0);
    fuzz::put32(algorithms, 12, 1);
    request(station, 1, OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, algorithms);
    request(station, 0, OID_DOT11_CURRENT_CHANNEL, {}, 4);
    request(station, 1, OID_DOT11_FRAGMENTATION_THRESHOLD, u32(2346));
    request(station, 0, OID_DOT11_OPERATIONAL_RATE_SET, {}, 132);
    seeds.push_back(station);

    fuzz::Bytes scan;
    fuzz::Bytes scan_request(60, 0);
    fuzz::put32(scan_request, 0, 3);  // any BSS type
    for (int i = 4; i < 10; ++i) scan_request[i] = 0xFF;
    request(scan, 1, OID_DOT11_SCAN_REQUEST, scan_request);
    request(scan, 2, OID_DOT11_ENUM_BSS_LIST, {}, 0, 2048);
    request(scan, 1, OID_DOT11_FLUSH_BSS_LIST, {}, 0);
    // Two SSIDs (the first empty) and a vendor element after them.
    fuzz::Bytes directed(56 + 72 + 6, 0);
    fuzz::put32(directed, 0, 1);
    fuzz::put32(directed, 12, 1);
    fuzz::put32(directed, 24, 2);
    fuzz::put32(directed, 48, 72);
    fuzz::put32(directed, 52, 6);
    fuzz::put32(directed, 56 + 36, 3);
    directed[56 + 40] = 'a', directed[56 + 41] = 'b', directed[56 + 42] = 'c';
    directed[56 + 72] = 0xDD, directed[56 + 73] = 4;
    request(scan, 1, OID_DOT11_SCAN_REQUEST, directed);
    request(scan, 2, OID_DOT11_ENUM_BSS_LIST, {}, 0, 16);
    seeds.push_back(scan);


    fuzz::Bytes power;
    fuzz::Bytes pattern = object(0x80, 1, 196);
    fuzz::put32(pattern, 148, 1);
    request(power, 1, OID_PM_ADD_WOL_PATTERN, pattern);
    request(power, 1, OID_PM_REMOVE_WOL_PATTERN, u32(1));
    fuzz::Bytes parameters = object(0x80, 1, 20);
    request(power, 1, OID_PM_PARAMETERS, parameters);
    request(power, 0, OID_PNP_CAPABILITIES, {}, 16);
    request(power, 2, OID_PM_GET_PROTOCOL_OFFLOAD, {}, 0, 512);
    seeds.push_back(power);

    fuzz::Bytes keys;
    fuzz::Bytes key(40, 0);
    fuzz::put32(key, 0, 0);         // key index 0
    fuzz::put32(key, 4, 0x101);     // WEP104
    key[8] = 0, key[12] = 13;
    key.resize(40 + 13, 0x42);
    request(keys, 1, OID_DOT11_CIPHER_DEFAULT_KEY, key);
    request(keys, 1, OID_DOT11_CIPHER_DEFAULT_KEY_ID, u32(0));
    request(keys, 0, OID_DOT11_PMKID_LIST, {}, 64);
    request(keys, 2, OID_DOT11_NIC_SPECIFIC_EXTENSION, {0, 0, 0, 0, 8, 0, 0, 0, 1, 2, 3, 4}, 0, 64);
    seeds.push_back(keys);

    fuzz::Bytes phy;
    request(phy, 0, OID_DOT11_SUPPORTED_PHY_TYPES, {}, 64);
    request(phy, 1, OID_DOT11_CURRENT_PHY_ID, u32(2));
    request(phy, 0, OID_DOT11_SUPPORTED_OFDM_FREQUENCY_LIST, {}, 132);
    fuzz::Bytes desired = object(0x80, 1, 16);
    desired.resize(20, 0);
    fuzz::put32(desired, 4, 2);
    fuzz::put32(desired, 8, 2);
    fuzz::put32(desired, 12, 1);
    request(phy, 1, OID_DOT11_DESIRED_PHY_LIST, desired);
    fuzz::Bytes rates(132, 0);
    fuzz::put32(rates, 0, 4);
    rates[4] = 2, rates[5] = 4, rates[6] = 11, rates[7] = 22;
    request(phy, 1, OID_DOT11_OPERATIONAL_RATE_SET, rates);
    request(phy, 1, OID_DOT11_CURRENT_CHANNEL, u32(6));
    request(phy, 1, OID_DOT11_CURRENT_FREQUENCY, u32(36));
    request(phy, 0, OID_DOT11_DATA_RATE_MAPPING_TABLE, {}, 512);
    request(phy, 0, OID_DOT11_SUPPORTED_DATA_RATES_VALUE, {}, 510);
    request(phy, 0, OID_DOT11_REG_DOMAINS_SUPPORT_VALUE, {}, 64);
    seeds.push_back(phy);
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    fuzz::WlanRig rig;
    host::Adapter& adapter = rig.plug();
    if (adapter.start() != NDIS_STATUS_SUCCESS) return 0;
    rig.settle();
    while (!input.empty()) {
        const fuzz::OidInput request = fuzz::read_oid_request(input, oid_of);
        const host::OidRequestArgs& args = request.args;
        const std::uint8_t kind = request.kind;
        const std::size_t length = request.length;
        // A set of the power state takes the adapter out of D0 for the rest of the input.
        if (args.oid == OID_PNP_SET_POWER) continue;
        const host::OidResult r = adapter.request(args);
        fuzz::note("oid 0x%08x kind %u length %zu -> 0x%08x", static_cast<unsigned>(args.oid), kind, length,
                   static_cast<unsigned>(r.status));
        // Completed (a second completion is a stand-in violation), and never more written or read than was there.
        if (!r.completed) __builtin_trap();
        if (r.bytes_written > std::max(args.buffer_length, args.output_length)) __builtin_trap();
        if (r.bytes_read > args.buffer_length) __builtin_trap();
        rig.settle(5);
    }
    rig.settle();
    for (const host::OidResult& r : adapter.oid_results())
        if (!r.completed) __builtin_trap();
    return 0;
}
