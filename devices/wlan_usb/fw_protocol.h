// Wire formats of the running adapter firmware: type words, command and event headers, TLVs, descriptors.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace wlan_fw {

static_assert(std::endian::native == std::endian::little, "the records below are read and written in host order");

// Endpoints of the firmware-running personality.
constexpr std::uint8_t kCommandOutEndpoint = 0x01;
constexpr std::uint8_t kCommandInEndpoint = 0x81;
constexpr std::uint8_t kDataOutEndpoint = 0x02;
constexpr std::uint8_t kDataInEndpoint = 0x82;

// Type words in front of every transfer on the command endpoints.
constexpr std::uint32_t kTypeCommand = 0xF00DFACE;
constexpr std::uint32_t kTypeEvent = 0xBEEFFACE;
constexpr std::size_t kTypeWordSize = 4;

// Commands are built in a 2,048-byte buffer; receive data transfers are at most this long.
constexpr std::size_t kMaxCommandSize = 2048;
constexpr std::size_t kMaxDataInTransfer = 16388;
constexpr std::size_t kRxAggregateAlign = 512;

constexpr std::uint16_t kResponseBit = 0x8000;

// The host's command timer: after it, the host may give up on a command and send the next one.
constexpr std::uint64_t kHostCommandTimeoutNs = 10'000ull * 1000 * 1000;

// Result words the firmware puts into its responses.
constexpr std::uint16_t kResultSuccess = 0;
constexpr std::uint16_t kResultFailure = 1;      // well formed, refused in the present state
constexpr std::uint16_t kResultUnsupported = 2;  // unknown command, object or TLV
constexpr std::uint16_t kResultMalformed = 3;    // the command did not parse

// Host command header, in front of every command and response (behind the type word).
#pragma pack(push, 1)
struct HostCmdHeader {
    std::uint16_t code;
    std::uint16_t size;      // header plus body
    std::uint16_t sequence;  // bits 0-7 counter, 8-11 bss_num, 12-15 bss_type
    std::uint16_t result;
};
#pragma pack(pop)
constexpr std::size_t kHostCmdHeaderSize = 8;
constexpr std::size_t kHeaderCodeOffset = 0;
constexpr std::size_t kHeaderSizeOffset = 2;
constexpr std::size_t kHeaderSequenceOffset = 4;
constexpr std::size_t kHeaderResultOffset = 6;
static_assert(sizeof(HostCmdHeader) == kHostCmdHeaderSize);
static_assert(offsetof(HostCmdHeader, code) == kHeaderCodeOffset);
static_assert(offsetof(HostCmdHeader, size) == kHeaderSizeOffset);
static_assert(offsetof(HostCmdHeader, sequence) == kHeaderSequenceOffset);
static_assert(offsetof(HostCmdHeader, result) == kHeaderResultOffset);

constexpr std::uint8_t sequence_counter(std::uint16_t sequence) {
    return static_cast<std::uint8_t>(sequence & 0xFF);
}
constexpr std::uint8_t sequence_bss_num(std::uint16_t sequence) {
    return (sequence >> 8) & 0x0F;
}
constexpr std::uint8_t sequence_bss_type(std::uint16_t sequence) {
    return (sequence >> 12) & 0x0F;
}

// Event word behind the event type word: bits 0-15 id, 16-19 bss_num, 24-31 bss_type.
constexpr std::size_t kEventWordSize = 4;
constexpr std::size_t kEventBodyOffset = kTypeWordSize + kEventWordSize;
constexpr std::uint32_t event_word(std::uint16_t id, std::uint8_t bss_type, std::uint8_t bss_num) {
    return std::uint32_t{id} | (std::uint32_t{bss_num & 0x0Fu} << 16) | (std::uint32_t{bss_type} << 24);
}

// TLV: u16 type, u16 length of the value, the value.
#pragma pack(push, 1)
struct TlvHeader {
    std::uint16_t type;
    std::uint16_t length;
};
#pragma pack(pop)
constexpr std::size_t kTlvHeaderSize = 4;
static_assert(sizeof(TlvHeader) == kTlvHeaderSize);

// Interface types carried in sequence words, event words and descriptors.
constexpr std::uint8_t kBssTypeStation = 0;
constexpr std::uint8_t kBssTypeMicroAp = 1;
constexpr std::uint8_t kBssTypeWifiDirect = 2;
// BSS_MODE values: 2 the access-point mode (a Wi-Fi Direct interface then owns a group).
constexpr std::uint8_t kBssModeAp = 2;

// Host command codes the firmware answers.
enum class Cmd : std::uint16_t {
    get_hw_spec = 0x0003,
    get_log = 0x000b,
    multicast_adr = 0x0010,
    get_stats = 0x0014,
    snmp_mib = 0x0016,
    reg_access_1 = 0x0019,
    reg_access_2 = 0x001a,
    reg_access_3 = 0x001b,
    radio_control = 0x001c,
    rf_channel = 0x001d,
    rf_tx_power = 0x001e,
    rf_antenna = 0x0020,
    deauthenticate = 0x0024,
    associate = 0x0012,
    ad_hoc_start = 0x002b,
    ad_hoc_join = 0x002c,
    key_material = 0x005e,
    mac_control = 0x0028,
    leaky_ap_detection = 0x003f,
    ad_hoc_stop = 0x0040,
    mac_address = 0x004d,
    eeprom_read = 0x0059,
    sleep_params = 0x0066,
    sleep_period = 0x0068,
    code_upgrade = 0x006a,
    subscribe_event = 0x0075,
    tx_rate_query = 0x007f,
    ibss_coalescing_status = 0x0083,
    mem_access = 0x0086,
    inactivity_timeout = 0x008a,
    sysclock_cfg = 0x0094,
    ver_ext = 0x0097,
    module_type = 0x0099,
    mef_cfg = 0x009a,
    rssi_info = 0x00a4,
    init = 0x00a9,
    shutdown = 0x00aa,
    func_if_ctrl = 0x00ab,
    reg_access_4 = 0x00ad,
    uap_bss_reset = 0x00af,
    uap_sys_configure = 0x00b0,
    uap_bss_start = 0x00b1,
    uap_bss_stop = 0x00b2,
    uap_sta_list = 0x00b3,
    uap_sta_deauth = 0x00b5,
    n11_cfg = 0x00cd,
    tx_power_cfg = 0x00d1,
    get_link_stats = 0x00d3,
    association_timing = 0x00d4,
    soft_reset = 0x00d5,
    tx_rate_cfg = 0x00d6,
    recfg_tx_buf = 0x00d9,
    heart_beat = 0x00da,
    amsdu_aggr_ctrl = 0x00df,
    ps_mode_enh = 0x00e4,
    hs_cfg = 0x00e5,
    reg_access_5 = 0x00ed,
    mgmt_ie_list = 0x00f2,
    bss_mode = 0x00f7,
    net_monitor = 0x0102,
    uap_assoc_decision = 0x0105,
    mef_cfg_enh = 0x0109,
    coalesce_cfg = 0x010a,
    wowlan_pattern = 0x010b,
    cfg_0x119 = 0x0119,
    timeslice_stats = 0x011d,
    authorized_devices = 0x011f,
    get_device_boot_status = 0x111f,  // answered as 0x911f
    wmm_ts_status = 0x005d,
    wmm_addts = 0x006e,
    wmm_delts = 0x006f,
    wmm_queue_config = 0x0070,
    wmm_get_status = 0x0071,
    wmm_queue_stats = 0x0081,
    addba_req = 0x00ce,
    addba_rsp = 0x00cf,
    delba = 0x00d0,
    scan = 0x0006,
    domain_info = 0x005b,
    tpc_info = 0x005f,
    tpc_request = 0x0060,
    chan_sw_ann = 0x0061,
    meas_request = 0x0062,
    meas_get_report = 0x0063,
    bg_scan_config = 0x006b,
    bg_scan_query = 0x006c,
    coex_2040 = 0x00e9,
    tx_bf_cfg = 0x0104,
    wfd_params_config = 0x00ea,
    wfd_mode_cfg = 0x00eb,
    wfd_action_frame = 0x00f4,
    multi_chan_cfg = 0x011e,
};

// A host command's name as the enumeration spells it ("mac_control"); null for a code it does not name.
const char* command_name(std::uint16_t code);

// Scan, 802.11d/h/n extras and background-scan sizes (header included), TLVs and events.
constexpr std::size_t kScanFixedSize = 15;  // BSS mode, BSSID
constexpr std::size_t kDomainInfoGetSize = 10;
constexpr std::size_t kDomainInfoFixedSize = 14;  // up to the country
constexpr std::uint16_t kTlvCountryInfo = 7;
constexpr std::size_t kMaxSubBands = 83;
constexpr std::size_t kTpcInfoSize = 20;
constexpr std::size_t kTpcRequestSize = 17;
constexpr std::size_t kChanSwAnnSize = 11;
constexpr std::size_t kMeasRequestSize = 31;
constexpr std::size_t kMeasRequestRecordSize = 23;
constexpr std::size_t kMeasGetReportSize = 39;
constexpr std::size_t kMeasReportRecordSize = 31;
constexpr std::size_t kBgScanFixedSize = 30;
constexpr std::size_t kBgScanQuerySize = 9;
constexpr std::size_t kTxBfCfgSize = 23;
constexpr std::uint16_t kTlvWildcardSsid = 0x0112;
constexpr std::uint16_t kTlvNumProbes = 0x0102;
constexpr std::uint16_t kTlvRates = 0x0001;
constexpr std::uint16_t kTlvHtCapabilities = 0x002d;
constexpr std::uint16_t kTlvVendorIe = 0x010a;
constexpr std::uint16_t kTlvChannelList = 0x0101;
constexpr std::uint16_t kTlvNloProfiles = 0x019b;
constexpr std::uint16_t kTlvBgFilter = 0x019e;
constexpr std::size_t kChannelEntrySize = 7;
constexpr std::uint16_t kEventLinkLost = 0x0003;
constexpr std::uint16_t kEventDeauthenticated = 0x0008;
constexpr std::uint16_t kEventDisassociated = 0x0009;
constexpr std::uint16_t kEventStopTx = 0x0013;
constexpr std::uint16_t kEventStartTx = 0x0014;
constexpr std::uint16_t kEventChannelSwitch = 0x0015;
constexpr std::uint16_t kEventMeasReportReady = 0x0016;
constexpr std::uint16_t kEventBgScanReport = 0x0018;
constexpr std::uint16_t kEventBeaconRssiLow = 0x0019;
constexpr std::uint16_t kEventMicErrMulticast = 0x000d;
constexpr std::uint16_t kEventMicErrUnicast = 0x000e;
constexpr std::uint16_t kEventWfdGeneric = 0x0049;
constexpr std::uint16_t kEventChanSwitchAnn = 0x0050;

// The WMM and block-ack commands' sizes (header included) and the events about them.
constexpr std::size_t kWmmTsStatusSize = 16;
constexpr std::size_t kWmmAddtsFixedSize = 18;
constexpr std::size_t kWmmDeltsFixedSize = 14;
constexpr std::size_t kWmmQueueConfigSize = 18;
constexpr std::size_t kWmmGetStatusSize = 92;
constexpr std::size_t kWmmQueueStatsSize = 45;
constexpr std::size_t kAddbaReqSize = 22;
constexpr std::size_t kAddbaRspSize = 24;
constexpr std::size_t kDelbaSize = 20;
constexpr std::uint16_t kTlvWmmQueueStatus = 0x0110;
constexpr std::uint16_t kTlvWmmParamIe = 0x00dd;
constexpr std::uint16_t kTlvIeeeAction = 0x018c;
constexpr std::uint16_t kEventWmmStatusChanged = 0x0017;
constexpr std::uint16_t kEventDelba = 0x0034;

// Host action words.
constexpr std::uint16_t kActGet = 0;
constexpr std::uint16_t kActSet = 1;

// Command sizes (header included) and field offsets (from the start of the header).
constexpr std::size_t kHwSpecSize = 63;
constexpr std::size_t kHwSpecMacOffset = 16;

// GET_HW_SPEC response.
#pragma pack(push, 1)
struct HwSpecResponse {
    HostCmdHeader header;
    std::uint16_t hw_if_version;    // 8
    std::uint16_t version;          // 10
    std::uint8_t reserved_12[4];    // 12
    std::uint8_t permanent_mac[6];  // 16
    std::uint16_t region_code;      // 22
    std::uint16_t antennas;         // 24
    std::uint32_t fw_release;       // 26
    std::uint8_t reserved_30[12];   // 30
    std::uint32_t fw_capability;    // 42
    std::uint32_t ht_capability;    // 46
    std::uint8_t mcs_support;       // 50
    std::uint8_t reserved_51[8];    // 51
    std::uint8_t extra;             // 59
    std::uint8_t reserved_60[3];    // 60
};
#pragma pack(pop)
static_assert(sizeof(HwSpecResponse) == kHwSpecSize);
static_assert(offsetof(HwSpecResponse, hw_if_version) == 8);
static_assert(offsetof(HwSpecResponse, version) == 10);
static_assert(offsetof(HwSpecResponse, permanent_mac) == kHwSpecMacOffset);
static_assert(offsetof(HwSpecResponse, region_code) == 22);
static_assert(offsetof(HwSpecResponse, antennas) == 24);
static_assert(offsetof(HwSpecResponse, fw_release) == 26);
static_assert(offsetof(HwSpecResponse, fw_capability) == 42);
static_assert(offsetof(HwSpecResponse, ht_capability) == 46);
static_assert(offsetof(HwSpecResponse, mcs_support) == 50);
static_assert(offsetof(HwSpecResponse, extra) == 59);

// SNMP MIB: action, object, value size, value.
constexpr std::size_t kSnmpHeaderSize = 14;  // up to the value
constexpr std::size_t kSnmpSetSize = 16;
constexpr std::size_t kSnmpGetSize = 142;
constexpr std::size_t kSnmpGetValueSize = 128;
constexpr std::uint16_t kSnmpRtsThreshold = 5;
constexpr std::uint16_t kSnmpRetryCount = 6;
constexpr std::uint16_t kSnmpFragThreshold = 8;
constexpr std::uint16_t kSnmp11dEnable = 9;
constexpr std::uint16_t kSnmp11hEnable = 10;
constexpr std::uint16_t kSnmpWwsConfig = 0x11;

// REG_ACCESS_1: action, offset u16, value u32.
constexpr std::size_t kRegAccessSize = 16;

constexpr std::size_t kRfTxPowerSize = 14;
constexpr std::size_t kMacControlSize = 12;
constexpr std::size_t kMacAddressSize = 16;
constexpr std::size_t kSleepParamsSize = 20;
constexpr std::size_t kSleepPeriodSize = 12;
constexpr std::size_t kTxRateQuerySize = 10;
constexpr std::size_t kIbssCoalescingSize = 24;
constexpr std::size_t kVerExtSize = 137;
constexpr std::size_t kVerExtTextSize = 128;
constexpr std::size_t kAssociationTimingSize = 36;
constexpr std::size_t kRecfgTxBufSize = 12;
constexpr std::size_t kAmsduAggrCtrlSize = 14;
constexpr std::size_t kCfg0x119Size = 14;
constexpr std::uint32_t kCfg0x119Bits = 0x00000005;  // bit 0 and bit 2 carry meaning

// SUBSCRIBE_EVENT: action u16, bitmap u16, TLVs.
constexpr std::size_t kSubscribeFixedSize = 12;
constexpr std::uint16_t kSubscribeGet = 0;
constexpr std::uint16_t kSubscribeSet = 1;
constexpr std::uint16_t kSubscribeAdd = 2;
constexpr std::uint16_t kSubscribeRemove = 3;
constexpr std::uint16_t kEventBitBeaconLowRssi = 0x0001;
constexpr std::uint16_t kEventBit0008 = 0x0008;
constexpr std::uint16_t kTlvBeaconLowRssi = 0x0104;
constexpr std::uint16_t kTlvEvent0008 = 0x0107;

// TX_RATE_CFG: action, zero u16, TLV 0x0153 (ten bitmaps), TLV 0x0151 (u32).
constexpr std::size_t kTxRateCfgSize = 44;
constexpr std::size_t kRateBitmapCount = 10;
constexpr std::uint16_t kTlvRateScope = 0x0153;
constexpr std::uint16_t kTlvRateDrop = 0x0151;
#pragma pack(push, 1)
struct TxRateCfgCommand {
    HostCmdHeader header;
    std::uint16_t action;                     // 8
    std::uint16_t reserved_10;                // 10
    TlvHeader scope_tlv;                      // 12
    std::uint16_t bitmaps[kRateBitmapCount];  // 16: HR/DSSS, OFDM, eight HT
    TlvHeader drop_tlv;                       // 36
    std::uint32_t drop_value;                 // 40
};
#pragma pack(pop)
static_assert(sizeof(TxRateCfgCommand) == kTxRateCfgSize);
static_assert(offsetof(TxRateCfgCommand, scope_tlv) == 12);
static_assert(offsetof(TxRateCfgCommand, bitmaps) == 16);
static_assert(offsetof(TxRateCfgCommand, drop_tlv) == 36);
static_assert(offsetof(TxRateCfgCommand, drop_value) == 40);

// PS_MODE_ENH: action u16, bitmap u16, TLVs (enable only).
constexpr std::size_t kPsModeFixedSize = 12;
constexpr std::uint16_t kPsActEnable = 0x00ff;
constexpr std::uint16_t kPsActDisable = 0x00fe;
constexpr std::uint16_t kPsActGet = 0x0000;
constexpr std::uint16_t kPsActSleepConfirm = 0x0005;
constexpr std::uint16_t kPsBitAutoDeepSleep = 0x0001;
constexpr std::uint16_t kPsBitStation = 0x0010;
constexpr std::uint16_t kPsBitMicroAp = 0x0300;
constexpr std::uint16_t kPsKnownBits = kPsBitAutoDeepSleep | kPsBitStation | kPsBitMicroAp;
constexpr std::uint16_t kTlvPsParams = 0x0172;        // seven u16
constexpr std::uint16_t kTlvAutoDeepSleep = 0x0171;   // u16 idle time
constexpr std::uint16_t kTlvUapSleepParams = 0x016a;  // three u32
constexpr std::uint16_t kTlvUapInactivity = 0x016b;   // three u32
constexpr std::size_t kPsParamsLength = 14;
constexpr std::size_t kAutoDeepSleepLength = 2;
constexpr std::size_t kUapPsParamsLength = 12;

// HS_CFG: action u16; activate: u16 1; configure: conditions u32, GPIO u8, gap u8, [TLV 0x01b5, ARP filter].
constexpr std::size_t kHsCfgShortSize = 16;
constexpr std::size_t kHsCfgSize = 28;
constexpr std::uint16_t kHsActConfigure = 1;
constexpr std::uint16_t kHsActActivate = 2;
constexpr std::uint32_t kHsConditionsCancel = 0xFFFFFFFF;
constexpr std::uint16_t kTlvHsWakeParams = 0x01b5;
constexpr std::size_t kHsWakeParamsLength = 8;
constexpr std::size_t kMaxArpFilterSize = 68;

// UAP_SYS_CONFIGURE: action u16, TLVs.
constexpr std::size_t kUapSysConfigFixedSize = 10;
constexpr std::uint16_t kTlvUapMacAddress = 0x012b;
// The micro-AP BSS: its events and the TLVs the firmware reads to run it.
constexpr std::uint16_t kEventUapStaDeauth = 0x002c;
constexpr std::uint16_t kEventUapStaAssoc = 0x002d;
constexpr std::uint16_t kEventUapBssStart = 0x002e;
constexpr std::uint16_t kEventUapBssIdle = 0x0043;
constexpr std::uint16_t kEventUapBssActive = 0x0044;
constexpr std::uint16_t kEventUapMgmtFrame = 0x0065;
constexpr std::uint16_t kTlvUapSsid = 0x0000;
constexpr std::uint16_t kTlvUapChannel = 0x012a;
constexpr std::uint16_t kTlvUapMaxStations = 0x0155;
constexpr std::uint16_t kTlvUapMgmtFrame = 0x0168;
constexpr std::uint16_t kTlvWfdGroupId = 0x01a0;  // device address, then the group's SSID
constexpr std::uint16_t kTlvUapStaInfo = 0x0123;
constexpr std::size_t kUapAssocDecisionFixedSize = 16;
constexpr std::size_t kUapStaDeauthSize = 16;
constexpr std::uint16_t kUapDefaultMaxStations = 10;

// Information, maintenance and interface commands (sizes include the header).
constexpr std::size_t kGetLogSize = 76;
constexpr std::size_t kLogCounters = 17;
constexpr std::size_t kGetStatsSize = 136;
constexpr std::size_t kStatsPayloadSize = 128;
constexpr std::size_t kStatsCounters = 27;  // u32 counters at payload offsets 0 to 104
constexpr std::size_t kEapolCounters = 10;  // u16 counters at payload offset 108
constexpr std::size_t kStatsEapolOffset = 108;
constexpr std::size_t kRadioControlSize = 12;
constexpr std::size_t kRfChannelSize = 48;
constexpr std::size_t kRfAntennaSize = 12;
constexpr std::uint16_t kRfAntennaActSet = 0x0003;
constexpr std::uint16_t kRfAntennaActGet = 0x000c;
constexpr std::uint16_t kAntennaBoth = 0xFFFF;
constexpr std::size_t kDeauthenticateSize = 16;
constexpr std::size_t kLeakyApSize = 13;
constexpr std::size_t kEepromReadFixedSize = 14;  // up to the data of the answer
constexpr std::size_t kEepromReadSize = 15;
constexpr std::size_t kMemAccessSize = 20;
constexpr std::size_t kInactivityTimeoutSize = 20;
constexpr std::size_t k11nCfgSize = 16;  // action, transmit capability, transmit information, reserved
constexpr std::size_t kSysclockCfgSize = 48;
constexpr std::size_t kSysclockMaxClocks = 16;
constexpr std::size_t kModuleTypeSize = 12;
constexpr std::size_t kRssiInfoSize = 40;
constexpr std::size_t kFuncIfCtrlSize = 12;
constexpr std::size_t kTxPowerCfgSize = 16;  // without power groups
constexpr std::uint16_t kTlvPowerGroups = 0x0154;
constexpr std::size_t kPowerGroupSize = 8;
constexpr std::uint8_t kModClassHrDsss = 3;
constexpr std::uint8_t kModClassOfdm = 7;
constexpr std::uint8_t kModClassHt = 8;
constexpr std::size_t kGetLinkStatsSize = 68;
constexpr std::size_t kLinkStatsPayloadSize = 60;
constexpr std::size_t kHeartBeatSize = 16;
constexpr std::uint16_t kHeartBeatPeriodUnchanged = 0xFFFF;
constexpr std::uint64_t kHeartBeatUnitNs = 100ull * 1000 * 1000;  // periods count 100 ms
constexpr std::size_t kBssModeSize = 9;
constexpr std::size_t kMgmtIeListFixedSize = 14;  // action, TLV header
constexpr std::uint16_t kTlvMgmtIeList = 0x0169;
constexpr std::size_t kCustomIeSlots = 12;
constexpr std::size_t kCustomIeMaxLength = 256;
constexpr std::size_t kNetMonitorSize = 20;
constexpr std::uint16_t kTlvChannelBand = 0x012a;
constexpr std::size_t kTimesliceStatsSize = 8;
constexpr std::size_t kTimesliceEntrySize = 16;
constexpr std::size_t kAuthorizedDevicesGetSize = 10;
constexpr std::size_t kAuthorizedDevicesSetFixedSize = 12;
constexpr std::size_t kBootStatusSize = 10;
constexpr std::size_t kBootStatusPayloadSize = 272;
constexpr std::size_t kBootHardwareIdSize = 256;

// Firmware event ids raised by name.
constexpr std::uint16_t kEventAwake = 0x000a;
constexpr std::uint16_t kEventHeartBeat = 0x0035;

// Receive packet type of a firmware debug record; a record of kind 2 carries text from its fifth byte.
constexpr std::uint16_t kRxPktTypeDebug = 0x00ef;
constexpr std::uint8_t kDebugRecordText = 2;
constexpr std::size_t kDebugRecordTextOffset = 4;

// Station transmit descriptor (host to firmware), 17 bytes.
#pragma pack(push, 1)
struct TxPD {
    std::uint8_t bss_type;
    std::uint8_t bss_num;
    std::uint16_t tx_pkt_length;
    std::uint16_t tx_pkt_offset;
    std::uint16_t tx_pkt_type;
    std::uint32_t tx_control;
    std::uint8_t priority;
    std::uint8_t flags;
    std::uint8_t pkt_delay_2ms;
    std::uint8_t is_80211_frame;
    std::uint8_t tx_option;
};
#pragma pack(pop)
constexpr std::size_t kTxPdSize = 17;
constexpr std::size_t kTxPdMaxOffset = kTxPdSize + 7;  // placed on an 8-byte boundary in front of the frame
static_assert(sizeof(TxPD) == kTxPdSize);
static_assert(offsetof(TxPD, tx_pkt_length) == 2);
static_assert(offsetof(TxPD, tx_pkt_offset) == 4);
static_assert(offsetof(TxPD, tx_pkt_type) == 6);
static_assert(offsetof(TxPD, tx_control) == 8);
static_assert(offsetof(TxPD, priority) == 12);
static_assert(offsetof(TxPD, flags) == 13);
static_assert(offsetof(TxPD, pkt_delay_2ms) == 14);
static_assert(offsetof(TxPD, is_80211_frame) == 15);
static_assert(offsetof(TxPD, tx_option) == 16);
constexpr std::uint8_t kTxPdFlagNullPacket = 0x01;
constexpr std::uint8_t kTxPdFlagLastPacket = 0x08;

// Micro-AP transmit descriptor, 20 bytes.
#pragma pack(push, 1)
struct UapTxPD {
    std::uint8_t bss_type;
    std::uint8_t bss_num;
    std::uint16_t tx_pkt_length;
    std::uint16_t tx_pkt_offset;
    std::uint16_t tx_pkt_type;
    std::uint32_t tx_control;
    std::uint8_t priority;
    std::uint8_t flags;
    std::uint8_t pkt_delay_2ms;
    std::uint8_t is_80211_frame;
    std::uint8_t tx_flags;
    std::uint8_t reserved[3];
};
#pragma pack(pop)
constexpr std::size_t kUapTxPdSize = 20;
constexpr std::size_t kUapTxPdMaxOffset = kUapTxPdSize + 7;
static_assert(sizeof(UapTxPD) == kUapTxPdSize);
static_assert(offsetof(UapTxPD, tx_control) == 8);
static_assert(offsetof(UapTxPD, is_80211_frame) == 15);
static_assert(offsetof(UapTxPD, tx_flags) == 16);

// Receive descriptor (firmware to host), 18 bytes.
#pragma pack(push, 1)
struct RxPD {
    std::uint8_t bss_type;
    std::uint8_t bss_num;
    std::uint16_t rx_pkt_length;
    std::uint16_t rx_pkt_offset;
    std::uint16_t rx_pkt_type;
    std::uint16_t seq_num;
    std::uint8_t priority;
    std::uint8_t rx_rate;
    std::int8_t snr;
    std::int8_t nf;
    std::uint8_t ht_info;
    std::uint8_t reserved_15;
    std::uint8_t flags;
    std::uint8_t byte_17;
};
#pragma pack(pop)
constexpr std::size_t kRxPdSize = 18;
static_assert(sizeof(RxPD) == kRxPdSize);
static_assert(offsetof(RxPD, rx_pkt_length) == 2);
static_assert(offsetof(RxPD, rx_pkt_offset) == 4);
static_assert(offsetof(RxPD, rx_pkt_type) == 6);
static_assert(offsetof(RxPD, seq_num) == 8);
static_assert(offsetof(RxPD, priority) == 10);
static_assert(offsetof(RxPD, rx_rate) == 11);
static_assert(offsetof(RxPD, snr) == 12);
static_assert(offsetof(RxPD, nf) == 13);
static_assert(offsetof(RxPD, ht_info) == 14);
static_assert(offsetof(RxPD, flags) == 16);
static_assert(offsetof(RxPD, byte_17) == 17);

}  // namespace wlan_fw
