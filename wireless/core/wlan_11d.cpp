// 802.11d regulatory domain: the 802.11d state and the universal channel lists.
#include "cora_internal.h"
#include "wlan_shared.h"
#include "wlan_util.h"

namespace {

constexpr USHORT kUniversalPower = 10;

constexpr chan_freq_power u24(USHORT channel) {
    return chan_freq_power{channel, channel == 14 ? 2484U : 2407U + 5U * channel, kUniversalPower, 0};
}
constexpr chan_freq_power u5(USHORT channel) {
    return chan_freq_power{channel, 5000U + 5U * channel, kUniversalPower, 0};
}

constexpr chan_freq_power kUniversal24[] = {u24(1), u24(2),  u24(3),  u24(4),  u24(5),  u24(6),  u24(7),
                                            u24(8), u24(9),  u24(10), u24(11), u24(12), u24(13), u24(14)};
// The order matters: a country triplet names consecutive entries of this list.
constexpr chan_freq_power kUniversal5[] = {
    u5(8),   u5(12),  u5(16),  u5(34),  u5(38),  u5(42),  u5(46),  u5(36),  u5(40),  u5(44),  u5(48),
    u5(52),  u5(56),  u5(60),  u5(64),  u5(100), u5(104), u5(108), u5(112), u5(116), u5(120), u5(124),
    u5(128), u5(132), u5(136), u5(140), u5(149), u5(153), u5(157), u5(161), u5(165)};
constexpr UCHAR kUniversal24Count = sizeof(kUniversal24) / sizeof(kUniversal24[0]);
constexpr UCHAR kUniversal5Count = sizeof(kUniversal5) / sizeof(kUniversal5[0]);
static_assert(kUniversal24Count == 14 && kUniversal5Count == 31);

}  // namespace

void wlan_11d_init(cora_adapter* adapter) {
    adapter->state_11d = 0;
    adapter->enable_11d = adapter->cfg_11d_setting == 0 || adapter->cfg_11d_setting == 2 ? 0 : 1;
    wlan_memset(adapter, &adapter->universal_chan[0], 0, sizeof(adapter->universal_chan[0]));
}

cora_status wlan_11d_set_universaltable(cora_private* priv, UCHAR band) {
    cora_adapter* adapter = priv->adapter;
    wlan_memset(adapter, adapter->universal_chan, 0, sizeof(adapter->universal_chan));
    ULONG next = 0;
    if ((band & (BAND_B | BAND_G | BAND_GN)) != 0) {
        const UCHAR entry_band = (band & (BAND_GN | BAND_G)) != 0 ? BAND_G : BAND_B;
        adapter->universal_chan[next++] = region_chan{1, 0xFF, entry_band, kUniversal24Count, kUniversal24};
        PRINTM(CORA_PRINT_INFO, "11D: BG-band num_cfp=%d\n", kUniversal24Count);
    }
    if ((band & (BAND_A | BAND_AN)) != 0) {
        adapter->universal_chan[next] = region_chan{1, 0xFF, BAND_A, kUniversal5Count, kUniversal5};
        PRINTM(CORA_PRINT_INFO, "11D: AJ-band num_cfp=%d\n", kUniversal5Count);
    }
    return CORA_STATUS_SUCCESS;
}

namespace {

struct country_row {
    UCHAR country[3];
    UCHAR region;
};
constexpr country_row kCountryRegion[] = {
    {{'U', 'S', ' '}, 0x10}, {{'S', 'G', ' '}, 0x10}, {{'C', 'A', ' '}, 0x20}, {{'E', 'U', ' '}, 0x30},
    {{'K', 'R', ' '}, 0x30}, {{'F', 'R', ' '}, 0x32}, {{'A', 'U', ' '}, 0x33}, {{'J', 'P', ' '}, 0x40},
    {{'J', 'P', ' '}, 0x41}, {{'C', 'N', ' '}, 0x50}, {{'J', 'P', ' '}, 0xFF}, {{'T', 'W', ' '}, 0x51},
};
static_assert(sizeof(kCountryRegion) / sizeof(kCountryRegion[0]) == 12);

}  // namespace

const UCHAR* wlan_11d_code_2_region(cora_adapter*, UCHAR region) {
    for (const country_row& row : kCountryRegion)
        if (row.region == region) return row.country;
    return kCountryRegion[0].country;
}

cora_status wlan_11d_enable(cora_private* priv, cora_ioctl_req* request, ULONG flag) {
    UCHAR value[2];
    wr_le16(value, static_cast<USHORT>(flag));
    cora_status ret =
        wlan_prepare_cmd(priv, HostCmd_CMD_802_11_SNMP_MIB, HOST_CMD_ACT_SET, SNMP_OID_11D_ENABLE, request, value);
    if (ret != CORA_STATUS_SUCCESS) {
        PRINTM(CORA_PRINT_ERROR, "11D: Failed to %s 11D\n", flag != 0 ? "enable" : "disable");
        return ret;
    }
    wlan_memset(priv->adapter, &priv->adapter->parsed_region_chan, 0, sizeof(priv->adapter->parsed_region_chan));
    return ret;
}

cora_status wlan_11d_clear_parsedtable(cora_private* priv) {
    cora_adapter* adapter = priv->adapter;
    if (adapter->state_11d != 1) return CORA_STATUS_FAILURE;
    wlan_memset(adapter, &adapter->parsed_region_chan, 0, sizeof(adapter->parsed_region_chan));
    return CORA_STATUS_SUCCESS;
}

// The domain-information command comes with the 802.11d learning code; until then nothing is built.
cora_status wlan_cmd_802_11d_domain_info(cora_private*, UCHAR*, USHORT) { return CORA_STATUS_NOSUPPORT; }
cora_status wlan_ret_802_11d_domain_info(cora_private*, UCHAR*) { return CORA_STATUS_NOSUPPORT; }
